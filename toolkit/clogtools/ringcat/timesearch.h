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

// Where reading for lines of time `t` on must start among first..last:
// before the line findTime finds, as far back as the stamps show they go
// back (the largest fall of a stamp below an earlier one, among lines
// looked at around that line at distances that double and among the lines
// read back from it), at a stamped line below `t` by more than that. Lines
// in order cost a few dozen lines looked at and a stretch of a few hundred
// read. The library's status.
int findSince(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, uint32_t *out);

// The same towards the end: the number after the last line that can carry
// a time up to `t`, past the first line stamped later than `t` as far as
// the stamps after it fall back; last + 1 when that is the end.
int findUntil(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, uint32_t *out);

} // namespace ringcat

#endif
