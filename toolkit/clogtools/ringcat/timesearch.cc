#include "timesearch.h"

#include "stamps.h"

namespace ringcat {

namespace {

// The first line with a time stamp at or after a number.
struct Probe {
    int64_t nowUs = 0;
    bool found = false;
    bool any = false; // a line was handed over
    uint32_t seq = 0; // the stamped line found, or the last line handed over
    int64_t stamp = 0;
};

int probeLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Probe &p = *static_cast<Probe *>(ctx);
    p.any = true;
    p.seq = seq;
    // A line whose first chunks were overwritten carries no time of its
    // own: what looks like one is the middle of its text.
    if ((flags & CLOG_LINE_HEADLESS) || !lineStamp(text, len, p.nowUs, &p.stamp)) return 0;
    p.found = true;
    p.seq = seq;
    return 1;
}

// Reads on from `at` to the first stamped line, up to `last`. 0 with the
// probe (found or not), or the library's failure status. The range is asked
// for whole: the library looks at each slot about once whatever numbers
// it spans, so numbers that jump far cost no more than the slots.
int probe(ClogObject *h, int64_t nowUs, uint32_t at, uint32_t last, Probe *p) {
    for (;;) {
        *p = Probe();
        p->nowUs = nowUs;
        int rc = clog_read_range(h, at, last - at + 1, probeLine, p);
        if (rc == CLOG_SOF) rc = CLOG_OK;
        if (rc == CLOG_EOF) return CLOG_OK;
        // One call hands over at most the slot count: go on after it.
        if (rc != CLOG_OK || p->found || !p->any || p->seq == last) {
            p->found = p->found && rc == CLOG_OK;
            return rc;
        }
        at = p->seq + 1;
    }
}

} // namespace

int findTime(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, bool strict, uint32_t *out) {
    uint64_t lo = 0, hi = uint64_t{last - first} + 1;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        Probe p;
        const int rc = probe(h, nowUs, first + static_cast<uint32_t>(mid), last, &p);
        if (rc != CLOG_OK) return rc;
        // No stamp from here on: the lines take an earlier time.
        const bool later = !p.found || (strict ? p.stamp > t : p.stamp >= t);
        if (later) hi = mid;
        else lo = uint64_t{p.seq - first} + 1;
    }
    if (lo > uint64_t{last - first}) {
        *out = last + 1;
        return CLOG_OK;
    }
    Probe p;
    const int rc = probe(h, nowUs, first + static_cast<uint32_t>(lo), last, &p);
    if (rc != CLOG_OK) return rc;
    *out = p.found ? p.seq : last + 1;
    return CLOG_OK;
}

} // namespace ringcat
