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

// The largest fall of a stamp below an earlier one among lines sampled
// evenly across first..last (a couple of thousand of them): a clock stepped
// back, the hour that repeats when summer time ends. The library's status.
int stampFall(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t *fall);

// Where reading for lines of time `t` on must start among first..last:
// before the line findTime finds, as far back as stamps go back (by `fall`,
// or by more where the stamps read before that line fall further), at a
// stamped line that lies below `t` by more than that. Lines in order cost a
// stretch of a few hundred lines. The library's status.
int findSince(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, int64_t fall,
              uint32_t *out);

// The same towards the end: the number after the last line that can carry
// a time up to `t`, past the first line stamped later than `t` as far as
// the stamps after it fall back; last + 1 when that is the end.
int findUntil(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, int64_t fall,
              uint32_t *out);

} // namespace ringcat

#endif
