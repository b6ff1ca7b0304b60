#include "timesearch.h"

#include "stamps.h"

#include <algorithm>
#include <vector>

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

namespace {

// The stamped lines of a stretch, in order.
struct Stamp {
    uint32_t seq;
    int64_t us;
};

struct Stretch {
    int64_t nowUs = 0;
    std::vector<Stamp> stamps;
    uint32_t lastSeq = 0; // the last line handed over
    bool any = false;
};

int collectLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Stretch &s = *static_cast<Stretch *>(ctx);
    s.any = true;
    s.lastSeq = seq;
    int64_t us;
    if (!(flags & CLOG_LINE_HEADLESS) && lineStamp(text, len, s.nowUs, &us)) s.stamps.push_back(Stamp{seq, us});
    return 0;
}

// The stamps of lines from..to (to not before from). The library's status,
// CLOG_OK also when some or all of them were overwritten.
int readStretch(ClogObject *h, int64_t nowUs, uint32_t from, uint32_t to, std::vector<Stamp> *out) {
    Stretch s;
    s.nowUs = nowUs;
    uint32_t at = from;
    for (;;) {
        s.any = false;
        int rc = clog_read_range(h, at, to - at + 1, collectLine, &s);
        if (rc == CLOG_SOF || rc == CLOG_EOF) rc = CLOG_OK;
        if (rc != CLOG_OK) return rc;
        // One call hands over at most the slot count: go on after it.
        if (!s.any || s.lastSeq == to || static_cast<int32_t>(s.lastSeq - to) > 0) break;
        at = s.lastSeq + 1;
    }
    *out = std::move(s.stamps);
    return CLOG_OK;
}

// Lines read a stretch at a time when looking how far stamps go back.
constexpr uint32_t kStretch = 256;

// The largest fall of a stamp below an earlier one among lines looked at
// before and after `around` at distances that double (1, 2, 4, ... lines).
// A clock stepped back by D at the distance of x lines repeats the times
// around `around` only when x lines span less than D, and the two lines on
// either side of the step then show a fall: a few dozen lines find every
// step that matters, each at a slot's cost. The library's status.
int stampFall(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, uint32_t around, int64_t *fall) {
    std::vector<uint32_t> at; // offsets from first, in order
    const uint64_t a = uint64_t{around - first}, n = uint64_t{last - first} + 1;
    for (uint64_t d = uint64_t{1} << 32; d > 0; d >>= 1)
        if (d <= a) at.push_back(static_cast<uint32_t>(a - d));
    if (a < n) at.push_back(static_cast<uint32_t>(a));
    for (uint64_t d = 1; d < n; d <<= 1)
        if (a + d < n) at.push_back(static_cast<uint32_t>(a + d));
    *fall = 0;
    int64_t most = INT64_MIN;
    uint64_t done = 0; // the offset after the last line a probe got to
    for (const uint32_t k : at) {
        if (k < done) continue;
        Probe p;
        const int rc = probe(h, nowUs, first + k, last, &p);
        if (rc != CLOG_OK) return rc;
        if (!p.found) break; // no stamp from here on
        if (p.stamp < most) *fall = std::max(*fall, most - p.stamp);
        most = std::max(most, p.stamp);
        done = uint64_t{p.seq - first} + 1;
    }
    return CLOG_OK;
}

} // namespace

int findSince(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, uint32_t *out) {
    uint32_t p;
    int64_t fall;
    int rc = findTime(h, nowUs, first, last, t, false, &p);
    if (rc == CLOG_OK) rc = stampFall(h, nowUs, first, last, p, &fall);
    if (rc != CLOG_OK) return rc;
    // Read back from p, a stretch at a time: a stamp above one after it
    // (the least of those after it) shows how far back stamps go; reading
    // ends at a stretch whose stamps all lie below t by more than that.
    int64_t least = INT64_MAX;
    uint32_t end = p; // the stretches read lie before it
    std::vector<Stamp> stamps;
    // Numbers that hold no stamped line (a damaged log's numbers jump far)
    // are passed over in stretches that double.
    uint64_t stretch = kStretch;
    while (end != first) {
        const uint32_t span = end - first;
        const uint32_t from = end - static_cast<uint32_t>(span < stretch ? span : stretch);
        if ((rc = readStretch(h, nowUs, from, end - 1, &stamps)) != CLOG_OK) return rc;
        bool reaches = false; // a stamp of the stretch lies within the fall of t
        for (auto it = stamps.rbegin(); it != stamps.rend(); ++it) {
            if (it->us > least) fall = std::max(fall, it->us - least);
            least = std::min(least, it->us);
        }
        for (const Stamp &s : stamps) reaches = reaches || s.us >= t - fall;
        end = from;
        if (stamps.empty()) stretch *= 2;
        if (!reaches && !stamps.empty()) {
            // The last stamped line below: the lines after it take its time
            // until a stamp of their own.
            *out = stamps.back().seq;
            return CLOG_OK;
        }
    }
    *out = first;
    return CLOG_OK;
}

int findUntil(ClogObject *h, int64_t nowUs, uint32_t first, uint32_t last, int64_t t, uint32_t *out) {
    uint32_t q;
    int64_t fall;
    int rc = findTime(h, nowUs, first, last, t, true, &q);
    if (rc == CLOG_OK) rc = stampFall(h, nowUs, first, last, q, &fall);
    if (rc != CLOG_OK) return rc;
    // Read on from q: a stamp below one before it (the greatest of those
    // before it) shows how far back stamps go; reading ends at a stretch
    // whose stamps all lie above t by more than that, before its first
    // stamped line.
    int64_t most = INT64_MIN;
    uint32_t at = q;
    std::vector<Stamp> stamps;
    uint64_t stretch = kStretch; // doubled over numbers without a stamped line
    while (at != last + 1) {
        const uint64_t span = uint64_t{last - at} + 1;
        const uint32_t to = at + static_cast<uint32_t>((span < stretch ? span : stretch) - 1);
        if ((rc = readStretch(h, nowUs, at, to, &stamps)) != CLOG_OK) return rc;
        bool reaches = false; // a stamp of the stretch lies within the fall of t
        for (const Stamp &s : stamps) {
            if (s.us < most) fall = std::max(fall, most - s.us);
            most = std::max(most, s.us);
        }
        for (const Stamp &s : stamps) reaches = reaches || s.us <= t + fall;
        if (!reaches && !stamps.empty()) {
            *out = stamps.front().seq;
            return CLOG_OK;
        }
        if (stamps.empty()) stretch *= 2;
        at = to + 1;
    }
    *out = last + 1;
    return CLOG_OK;
}

} // namespace ringcat
