// Finding a time in a log by bisection over its line numbers, reading a few
// lines per step.
#ifndef RINGCAT_TIMESEARCH_H
#define RINGCAT_TIMESEARCH_H

#include "clog.h"

#include <cstdint>

namespace ringcat {

// The number of the first stamped line (lineStamp, nowUs placing stamps
// without a year) whose time is at least `t` (more than `t` when strict)
// among first..last; last + 1 when there is none. A line's time is that of
// its own stamp or of the nearest stamped line before it, which hardly ever
// decreases; callers search with a slack for the stamps that do go back.
// The library's status.
int findTime(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, bool strict, uint32_t *out);

} // namespace ringcat

#endif
