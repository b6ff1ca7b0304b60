// Reading lines: place the wanted number between the oldest and the newest
// record, estimate its slot by proportion, walk record headers to its first
// chunk, then join the text of its chunks.
#include "guard.h"
#include "lookup.h"
#include "readturns.h"
#include "slots.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

using namespace clogfmt;

namespace {

struct Window {
    uint32_t first, last, count; // count of numbers held; never 0
};

// Refreshes the handle's view of both ends (clogFindEnds). 0 with the
// window, CLOG_EOF for an empty log, or the lookups' failure status.
int refresh(ClogObject *h, Window *w) {
    const int rc = clogFindEnds(h, &w->first, &w->last);
    if (rc == CLOG_OK) w->count = w->last - w->first + 1;
    return rc;
}

// Outside the window: after the newest, or before the oldest.
int outside(const Window &w, uint32_t seq) {
    return static_cast<int32_t>(seq - w.last) > 0 ? CLOG_EOF : CLOG_SOF;
}

uint32_t stepBack(uint32_t slot, uint32_t N) { return slot == 0 ? N - 1 : slot - 1; }
uint32_t stepOn(uint32_t slot, uint32_t N) { return slot + 1 == N ? 0 : slot + 1; }

// Where line seq should begin, by its distance from the oldest line, in
// proportion to the slots the window's lines fill.
uint32_t guessSlot(uint32_t N, uint32_t firstSlot, uint32_t lastSlot, uint32_t firstSeq, uint32_t count,
                   uint32_t seq) {
    uint32_t U = lastSlot - firstSlot + 1;
    if (static_cast<int32_t>(U) <= 0) U = N; // wrapped
    const uint64_t d = seq - firstSeq;
    return static_cast<uint32_t>((uint64_t{firstSlot} + d * U / count) % N);
}

// The usual case, looked at in place in two headers: the guessed slot holds
// line seq, and it is the oldest slot or the slot before holds the line
// before. Anything else is left to the walk.
bool startsAt(ClogObject *h, uint32_t slot, uint32_t seq) {
    const char *at = clogSlotInView(h, slot);
    uint32_t s;
    if (!at || !writtenSeq(at, h->isTextFormat != 0, &s) || s != seq) return false;
    if (slot == h->firstSlot) return true;
    const char *before = clogSlotInView(h, stepBack(slot, h->numLines));
    return writtenSeq(before, h->isTextFormat != 0, &s) && s == seq - 1;
}

// Finds the slot of the first chunk of line seq, which lies in the window.
// Every walk moves one slot at a time towards a stop slot, so it reads fewer
// than N headers.
int locate(ClogObject *h, const Window &w, uint32_t seq, uint32_t *slotOut) {
    const uint32_t N = h->numLines;
    uint32_t slot = guessSlot(N, h->firstSlot, h->lastSlot, h->firstSeq, w.count, seq);
    if (startsAt(h, slot, seq)) {
        *slotOut = slot;
        return CLOG_OK;
    }

    // A blank slot inside the window ends the search like a missing number;
    // a header that cannot be read is the storage failure it is.
    auto header = [h](uint32_t at, ClogRecHeader *out) {
        const int rc = clogGetRecHeader(h, at, out);
        return rc == CLOG_NOLINES ? CLOG_EOF : rc;
    };
    // A blank slot that is damage is stepped over (clogBlankIsDamage).
    auto damaged = [h](uint32_t at, int rc) { return rc == CLOG_EOF && clogBlankIsDamage(h, at); };
    ClogRecHeader rh;
    int rc = header(slot, &rh);
    if (damaged(slot, rc)) rc = header(slot = stepOn(slot, N), &rh);
    if (rc != CLOG_OK) return rc;
    const bool backward = static_cast<int32_t>(rh.seq - seq) >= 0;
    const uint32_t stop = backward ? h->firstSlot : h->lastSlot;
    uint32_t seqHere = rh.seq; // the number carried by `slot`
    uint32_t carried = slot;   // the slot that carries it
    while (slot != stop) {
        const uint32_t prev = seqHere, prevSlot = carried;
        slot = backward ? stepBack(slot, N) : stepOn(slot, N);
        rc = header(slot, &rh);
        if (damaged(slot, rc) && slot != stop) continue;
        if (rc != CLOG_OK) return rc;
        seqHere = rh.seq;
        carried = slot;
        if (backward && static_cast<int32_t>(seqHere - seq) < 0) {
            // This slot holds an earlier line: the line starts at the slot
            // read before it.
            slot = prevSlot;
            seqHere = prev;
            break;
        }
        if (!backward && seqHere == seq) break;
    }
    if (seqHere != seq) {
        if (slot == stop) return backward ? CLOG_SOF : CLOG_EOF;
        return CLOG_EOF; // a number the log holds no slot for
    }
    *slotOut = slot;
    return CLOG_OK;
}

// The first slot, from the oldest on, that carries a number in [seq, end]:
// where a search for seq found no slot for it. 0 with the slot and its
// header, CLOG_EOF when there is none, or a storage failure.
int nextStored(ClogObject *h, uint32_t seq, uint32_t end, uint32_t *slotOut, ClogRecHeader *out) {
    const uint32_t N = h->numLines;
    for (uint32_t i = 0, slot = h->firstSlot % N; i < N; ++i, slot = stepOn(slot, N)) {
        ClogRecHeader rh;
        int rc = clogGetRecHeader(h, slot, &rh);
        if (rc == CLOG_NOLINES && (rc = clogJudgeBlank(h, slot)) == kClogDamagedBlank) continue;
        if (rc == CLOG_NOLINES) return CLOG_EOF;
        if (rc != CLOG_OK) return rc;
        if (rh.seq - seq <= end - seq) {
            *slotOut = slot;
            *out = rh;
            return CLOG_OK;
        }
    }
    return CLOG_EOF;
}

struct LineInfo {
    size_t textLen = 0;
    int flags = 0;
    uint32_t chunks = 0;
};

// Reads line seq from its first chunk in `slot` on, into the buffer that
// dest(cap) hands back, of cap + 2 bytes: the text (at most cap bytes, the
// capacity the first chunk's length field states), a newline and a NUL.
// The chain ends at its final chunk; at a slot that is blank or carries
// another number (the line was cut short: its writer died between chunks);
// when the text would overrun what the first chunk stated; or after N
// chunks. Whatever the length fields say, the copy stays inside the buffer.
// Whether a final chunk's fill and newline fit its length field (n text
// bytes): dots up to the newline at L - 1 (text form), a newline right after
// the text and zeros after it (binary form). A chunk whose page was torn
// from its header by a power cut mostly fails this; the format has no
// checksum to tell the rest.
bool fillFits(const char *src, uint32_t L, uint32_t H, size_t n, bool isText) {
    const size_t end = L - 1;
    if (isText) {
        if (src[end] != '\n') return false;
        for (size_t i = H + n; i < end; ++i)
            if (src[i] != kTextFill) return false;
        return true;
    }
    if (src[H + n] != '\n') return false;
    for (size_t i = H + n + 1; i < L; ++i)
        if (src[i] != 0) return false;
    return true;
}

// Reads the line whose first chunk (as read) is in slot. A chain ends where
// a chunk's length does not step down by K from the one before (a damaged
// chain): the line is then cut. strict: a final chunk whose fill does not
// fit its length (fillFits) leaves the line cut too.
template <class Dest>
int readLine(ClogObject *h, char *image, uint32_t slot, uint32_t seq, Dest dest, LineInfo *info,
             bool strict = false) {
    const uint32_t N = h->numLines, H = clogRecHeaderSize(h);
    const long F = clogFinalCapacity(h), K = clogContinuedCapacity(h);

    int rc;
    const char *src = clogSlotBytes(h, slot, image, &rc);
    if (rc != 0) return rc;
    ClogRecHeader rh = decodeRecHeader(src, h->isTextFormat != 0);

    const bool headless = isHeadlessMark(src, h->isTextFormat != 0);
    const size_t cap = rh.len > 0 ? rh.len - 1u : 0;
    char *out = dest(cap);
    if (!out) return CLOG_ERR_NOMEM;
    size_t pos = 0;
    bool whole = false;
    uint32_t prevLen = rh.len;
    for (uint32_t i = 0;; ++i) {
        if (i > 0) {
            src = clogSlotBytes(h, slot + i, image, &rc);
            if (rc != 0) break;
            rh = decodeRecHeader(src, h->isTextFormat != 0);
            if (rh.seq != seq || (rh.seq == 0 && rh.len == 0)) break;
            if (static_cast<long>(rh.len) + K != static_cast<long>(prevLen)) break;
            prevLen = rh.len;
        }
        info->chunks = i + 1;
        const size_t room = cap - pos;
        if (rh.len >= 1 && static_cast<long>(rh.len) <= F + 1) {
            const size_t n = rh.len - 1u;
            std::memcpy(out + pos, src + H, n <= room ? n : room);
            pos += n <= room ? n : room;
            whole = n <= room && (!strict || fillFits(src, h->lineLength, H, n, h->isTextFormat != 0));
            break;
        }
        // A continued chunk; none can carry text in slots this small.
        if (rh.len == 0 || K < 1 || static_cast<size_t>(K) > room) break;
        std::memcpy(out + pos, src + H, static_cast<size_t>(K));
        pos += static_cast<size_t>(K);
        if (i + 1 == N) break;
    }
    out[pos] = '\n';
    out[pos + 1] = '\0';
    info->textLen = pos;
    info->flags = (whole ? 0 : CLOG_LINE_CUT) | (headless ? CLOG_LINE_HEADLESS : 0);
    return rc;
}

int readAbs(ClogObject *h, uint32_t seq, char **out) {
    *out = nullptr;
    Window w;
    int rc = refresh(h, &w);
    if (rc != CLOG_OK) return rc;
    if (seq - w.first >= w.count) return outside(w, seq);
    uint32_t slot;
    if ((rc = locate(h, w, seq, &slot)) != CLOG_OK) return rc;

    // Unused where slots are read in place.
    const ClogSlotBuffer slotBuffer(h->lineLength);
    char *const image = slotBuffer.get();
    if (!image) return CLOG_ERR_NOMEM;
    LineInfo info;
    auto dest = [out](size_t cap) { return *out = static_cast<char *>(std::malloc(cap + 2)); };
    return readLine(h, image, slot, seq, dest, &info);
}

// Clips the range of `*count` numbers from `*from` on to the window. CLOG_OK
// with what is left of it (possibly nothing), CLOG_EOF when it starts after
// the newest line, CLOG_SOF when it ends before the oldest.
int clipRange(const Window &w, uint32_t *from, uint32_t *count) {
    if (*from - w.first >= w.count) {
        if (outside(w, *from) == CLOG_EOF) return CLOG_EOF;
        const uint32_t skip = w.first - *from;
        if (*count <= skip) return CLOG_SOF;
        *count -= skip;
        *from = w.first;
    }
    const uint32_t avail = w.last - *from + 1;
    if (*count > avail) *count = avail;
    return CLOG_OK;
}

// The walk of a range read over the lines numbered from..end. The first
// line is searched for; every later one is taken from the slot after the
// previous one's last chunk. Where that slot does not hold a number still in
// the range (a damaged log: a number without a slot, numbers out of order),
// the walk steps on over it, so a number without a slot is passed over to
// the next stored one. Every slot is stepped onto at most once: the work
// stays linear in the slots, however damaged the log.
class RangeWalk {
public:
    RangeWalk(ClogObject *h, const Window &w, uint32_t from, uint32_t end)
        : h_(h), w_(w), end_(end), seq_(from) {}

    // Places the walk on the next line in the range. CLOG_OK with seq() and
    // slot(), and *follows when it was found on the walk (*rh is then its
    // first chunk's header); CLOG_EOF when no line of the range is left; or
    // a storage failure.
    int find(ClogRecHeader *rh, bool *follows) {
        *follows = false;
        if (!placed_) return place(rh);
        const uint32_t N = h_->numLines;
        for (; visited_ < N; ++visited_, slot_ = stepOn(slot_, N)) {
            const int rc = clogGetRecHeader(h_, slot_, rh);
            if (rc < 0) return rc;
            if (rc == CLOG_OK && inRange(rh->seq)) {
                *follows = true;
                seq_ = rh->seq;
                return CLOG_OK;
            }
        }
        return CLOG_EOF;
    }

    // Steps past the line found, of `chunks` chunks (at most N); false after
    // the last number of the range.
    bool pass(uint32_t chunks) {
        slot_ += chunks;
        if (slot_ >= h_->numLines) slot_ -= h_->numLines;
        visited_ += chunks;
        if (seq_ == end_) return false;
        ++seq_;
        return true;
    }

    uint32_t seq() const { return seq_; }
    uint32_t slot() const { return slot_; }

    // Where the first line began when it was last seen: looked at before
    // the search.
    void resumeAt(uint32_t slot) {
        hint_ = slot;
        hinted_ = true;
    }

private:
    bool inRange(uint32_t s) const { return s - seq_ <= end_ - seq_; }

    // The first line: the slot of `from`, or of the first stored number
    // after it.
    int place(ClogRecHeader *rh) {
        if (hinted_ && clogGetRecHeader(h_, hint_, rh) == CLOG_OK && rh->seq == seq_) {
            slot_ = hint_;
            placed_ = true;
            return CLOG_OK;
        }
        int rc = locate(h_, w_, seq_, &slot_);
        if (rc == CLOG_OK) rh->seq = seq_;
        else if (rc >= 0) rc = nextStored(h_, seq_, end_, &slot_, rh);
        if (rc < 0) return rc;
        if (rc != CLOG_OK) return CLOG_EOF;
        seq_ = rh->seq;
        placed_ = true;
        return CLOG_OK;
    }

    ClogObject *h_;
    const Window &w_;
    const uint32_t end_;
    uint32_t seq_, slot_ = 0;
    uint32_t visited_ = 0; // slots the walk has stepped onto or past
    bool placed_ = false;  // the first line was found
    uint32_t hint_ = 0;
    bool hinted_ = false;
};

// Hands the lines numbered from `from` on, `count` of them at most, to fn,
// until the turn ends. Every line delivered moves on in the window, so at
// most N are.
int readRange(ClogObject *h, const Window &w, uint32_t from, uint32_t count, clog_line_fn fn, void *ctx,
              ClogTurn *turn) {
    const ClogSlotBuffer slotBuffer(h->lineLength);
    char *const image = slotBuffer.get();
    std::unique_ptr<char[]> line(new (std::nothrow) char[kMaxLine + 2]);
    if (!image || !line) return CLOG_ERR_NOMEM;
    auto dest = [&line](size_t) { return line.get(); };
    const uint32_t H = clogRecHeaderSize(h);
    const long F = clogFinalCapacity(h);

    RangeWalk walk(h, w, from, from + count - 1);
    uint32_t resume;
    if (turn->resumeSlot(from, &resume)) walk.resumeAt(resume);
    for (uint32_t n = 0; n < h->numLines; ++n) {
        ClogRecHeader rh{};
        bool follows;
        int rc = walk.find(&rh, &follows);
        if (rc == CLOG_EOF) break;
        if (rc != CLOG_OK) return rc;

        LineInfo info;
        const char *text = line.get();
        if (follows && rh.len >= 1 && rh.len <= F + 1) {
            // A line of one slot goes to fn straight from the slot's bytes.
            const char *bytes = clogSlotBytes(h, walk.slot(), image, &rc);
            if (rc != 0) return rc;
            text = bytes + H;
            info.textLen = rh.len - 1u;
            info.chunks = 1;
            if (isHeadlessMark(bytes, h->isTextFormat != 0)) info.flags = CLOG_LINE_HEADLESS;
            if (!fillFits(bytes, h->lineLength, H, info.textLen, h->isTextFormat != 0)) info.flags |= CLOG_LINE_CUT;
        } else if ((rc = readLine(h, image, walk.slot(), walk.seq(), dest, &info, true)) != CLOG_OK) {
            return rc;
        }
        if (turn->endsBefore(walk.seq(), walk.slot())) break;
        if (fn(ctx, walk.seq(), text, info.textLen, info.flags) != 0) break;
        if (!walk.pass(info.chunks)) break;
    }
    return CLOG_OK;
}

// Before the file lock's system calls: asks the processor for the bytes
// where line seq lies if the ends last seen still stand, so that they come
// from memory while the kernel works. A hint only: nothing is read, the
// mapping stays while the handle holds the log, and a prefetch never
// faults, even where the file was cut short meanwhile.
void foresee(const ClogObject *h, uint32_t seq) {
#if defined(__GNUC__)
    const auto &e = h->endsSeen;
    if (!e.valid || !e.slots || seq - e.firstSeq > e.lastSeq - e.firstSeq) return;
    const uint32_t L = h->lineLength;
    const uint32_t slot = guessSlot(h->numLines, e.firstSlot, e.lastSlot, e.firstSeq, e.lastSeq - e.firstSeq + 1, seq);
    const char *p = e.slots + size_t{slot} * L;
    // The slot, and the header before it, which the search reads too.
    if (slot > 0) __builtin_prefetch(p - L);
    __builtin_prefetch(p);
    __builtin_prefetch(p + L - 1);
#else
    (void)h;
    (void)seq;
#endif
}

} // namespace

extern "C" {

int clog_read_abs_rec(ClogObject *h, uint32_t seq, char **out) {
    ClogGuard g(h, ClogNeeds::Log);
    if (!g) return g.status();
    foresee(h, seq);
    if (g.lockFile(F_RDLCK) != CLOG_OK) return g.status();
    return readAbs(h, seq, out);
}

int clog_read_rec(ClogObject *h, uint32_t rel, char **out) {
    const ClogGuard g(h, ClogNeeds::Log, F_RDLCK);
    if (!g) return g.status();
    int rc = readAbs(h, rel + h->relBase, out);
    // A relative number below the oldest line's lies before the start, even
    // where its absolute number wrapped round past the end.
    if (rc == CLOG_EOF && !h->isEmpty && rel < h->firstSeq - h->relBase) rc = CLOG_SOF;
    return rc;
}

int clog_read_range(ClogObject *h, uint32_t from, uint32_t count, clog_line_fn fn, void *ctx) {
    const ClogGuard g(h, ClogNeeds::Log);
    if (!g) return g.status();
    // In turns of the read lock (readturns.h), each from where the last ended.
    return clogReadInTurns(h, from, count, [=](uint32_t *from, uint32_t *count, ClogTurn *turn) -> int {
        Window w;
        int rc = refresh(h, &w);
        if (rc == CLOG_OK) rc = clipRange(w, from, count);
        if (rc != CLOG_OK || *count == 0) return rc;
        return readRange(h, w, *from, *count, fn, ctx, turn);
    });
}

} // extern "C"
