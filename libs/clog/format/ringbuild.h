// The ring's rules for the commands that lay out or copy a log themselves:
// a builder that writes a new text-form log as the appender would have
// written it, and the search for the oldest slot that the library's lookups
// start from too.
#ifndef CLOG_RINGBUILD_H
#define CLOG_RINGBUILD_H

#include "format.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/types.h>

namespace clogfmt {

// ---- The run of numbers ----

// Along the slots the numbers form a run: each slot carries the number of
// the slot before it (a later chunk of the same line) or one more (the next
// line). Only where the newest line meets the oldest does the run break.
inline bool continuesRun(uint32_t before, uint32_t after) { return after == before || after == before + 1; }

// ---- The oldest slot ----

// What reading one slot's record header gave.
enum class SlotRead { Number, Blank, Failed };

struct SlotGuess {
    bool found = false;
    uint32_t slot = 0;
    uint32_t seq = 0; // the number the slot carries
};

// The newest slot of a log of N slots, by bisection: on a log the appender
// wrote the numbers rise along the slots, by 0 or 1 from slot to slot, up to
// the newest line's last slot; then either blank slots follow (the log has
// not wrapped) or, after one drop, the oldest lines up to slot N - 1. The
// last slots may carry slot 0's number, where its line began and went on at
// slot 0: they are passed over first. read(slot, &seq) reads one header.
// Only a guess on a log the appender did not write: callers confirm it.
// Nothing found for a single slot, a blank slot 0, one number everywhere,
// or a header that could not be read.
template <class Read>
SlotGuess guessNewest(uint32_t N, Read &&read) {
    SlotGuess g;
    uint32_t head, s;
    if (N < 2 || read(0u, &head) != SlotRead::Number) return g;
    uint32_t lo = 0, hi = N - 1, atLo = head; // the newest slot lies in [lo, hi)
    SlotRead r = read(hi, &s);
    if (r == SlotRead::Blank) {
        while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            r = read(mid, &s);
            if (r == SlotRead::Blank) {
                hi = mid;
            } else if (r == SlotRead::Number) {
                lo = mid;
                atLo = s;
            } else {
                return g;
            }
        }
    } else if (r == SlotRead::Number) {
        // Numbers are taken relative to slot 0's: up to the newest slot 0
        // or more, after it below 0.
        auto fromHead = [head](uint32_t v) { return static_cast<int32_t>(v - head); };
        while (fromHead(s) == 0) {
            if (--hi == 0) return g;
            if (read(hi, &s) != SlotRead::Number) return g;
        }
        if (fromHead(s) > 0) {
            // The oldest line starts at slot 0.
            lo = hi;
            atLo = s;
        }
        while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (read(mid, &s) != SlotRead::Number) return g;
            if (fromHead(s) < 0) {
                hi = mid;
            } else {
                lo = mid;
                atLo = s;
            }
        }
    } else {
        return g;
    }
    g.found = true;
    g.slot = lo;
    g.seq = atLo;
    return g;
}

// The oldest slot, where the oldest line's surviving chunks begin: slot 0
// while the last slot is blank (the log has not wrapped), else the slot
// after the newest one. The same guess, and the same confirming.
template <class Read>
SlotGuess guessOldest(uint32_t N, Read &&read) {
    SlotGuess g;
    uint32_t s;
    if (N == 0) return g;
    const SlotRead last = read(N - 1, &s);
    if (last == SlotRead::Failed) return g;
    if (N == 1 || last == SlotRead::Blank) {
        if (read(0u, &s) != SlotRead::Number) return g;
        g.found = true;
        g.seq = s;
        return g;
    }
    const SlotGuess newest = guessNewest(N, read);
    if (!newest.found) return g;
    g.slot = (newest.slot + 1) % N;
    if (read(g.slot, &s) != SlotRead::Number) return SlotGuess();
    g.found = true;
    g.seq = s;
    return g;
}

// ---- Building a new log ----

// A new text-form log of N slots of L bytes laid out on a file (an empty
// one, open for reading and writing), its slots written as the appender writes them:
// each line after the newest, the oldest lines overwritten once every slot
// is used, and the first surviving chunk of a line that lost its first
// chunks marked. Consecutive slots go out together, in writes of about
// 1 MB (larger ones cost the page cache more than they save in calls), into
// a file whose blocks were allocated up front. Each write is read back and
// compared with what was meant (a difference fails it, EIO), and started on
// its way to the disk, so that the caller's sync finds little left to write.
// The file holds exactly the header and the slots (no filler): 85 + N * L
// bytes.
class RingBuilder {
public:
    RingBuilder(int fd, uint32_t N, uint32_t L);

    // The size the header states.
    uint32_t fileSize() const { return kTextSlotsAt + N_ * L_; }

    // Sizes the file, its blocks allocated where the file system can, and
    // writes the header with this creation time (an old log's, to keep it).
    // False when a call failed (errno).
    bool writeHeader(uint32_t createTime);

    // Appends one line of n bytes numbered seq, marked when `headless`.
    // False when the line can never be stored here (*tooLong: it needs no
    // slot this small can give, or every slot) or a write failed (errno).
    bool append(uint32_t seq, const char *text, size_t n, bool headless, bool *tooLong);

    // Slots copied whole from a log of the same slot length, in the order of
    // its ring, seqs[k] the number slot k carries: written as they are. Only
    // while the log has room for them before it goes round (room()).
    bool appendSlots(const char *slots, const uint32_t *seqs, uint32_t count);

    // Blank slots after the newest line, up to the end: the log then reads
    // as one that has not gone round. Only before it has; else a flush.
    bool blankTheRest();

    // Slots free before the log goes round.
    uint32_t room() const { return N_ - used_; }

    // Writes the slots not written yet.
    bool flush();

private:
    struct Placed {
        uint32_t first, slots;
    };

    off_t slotOffset(uint32_t slot) const { return static_cast<off_t>(clogfmt::slotOffset(true, L_, slot)); }
    bool makeRoom(uint32_t k);
    bool writeRun();
    bool reserve(size_t n);
    bool advance(uint32_t k);
    bool mark(uint32_t slot);
    bool writeAt(const char *p, size_t n, off_t at);
    bool readsBack(const char *p, size_t n, off_t at);
    void startWriteback(off_t at, size_t n);

    int fd_;
    uint32_t N_, L_;
    std::deque<Placed> placed_; // the lines in the log, oldest first
    uint32_t next_ = 0, used_ = 0;
    bool wrapped_ = false;
    uint32_t lastRaw_ = 0;        // the number of the last slot copied whole
    std::unique_ptr<char[]> run_; // slots from runAt_ not yet written
    size_t runLen_ = 0, cap_ = 0;
    uint32_t runAt_ = 0;
    off_t dirtyAt_ = 0, dirtyLen_ = 0; // written, not yet started to the disk
    std::unique_ptr<char[]> check_;    // a write read back
};

} // namespace clogfmt

#endif
