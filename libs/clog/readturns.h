// Reading a range in turns of the read lock. A range read that has held the
// read lock for a turn (about a millisecond) lets it go between two lines and
// takes it again, so that a long range (a big log, a slow callback) keeps a
// writer waiting for that long at most. Each turn places its first line in
// the log as it then stands: lines overwritten meanwhile are passed over as
// any range read passes over numbers without a line, no line is handed over
// twice, and the range ends where the log ended when the call began.
#ifndef CLOG_READTURNS_H
#define CLOG_READTURNS_H

#include "clog.h"
#include "handle.h"
#include "locks.h"

#include <cstdint>
#include <fcntl.h>

// For the tests: turns of `lines` lines at most (0: the default, time
// only), and `between(ctx)` called between two turns, with no file lock
// held; NULL for none.
void clogSetReadTurns(uint32_t lines, void (*between)(void *), void *ctx);

// One call's turns: where a turn ends, and the line the next one starts at.
class ClogTurn {
public:
    explicit ClogTurn(ClogObject *h) : h_(h) {}

    // At the start of a turn, with the lock held.
    void begin();
    // Asked by the read before it hands over line seq: true when the turn is
    // over, the line left to the next turn. A look at the clock every few
    // lines; nothing else.
    bool endsBefore(uint32_t seq, uint32_t slot) {
        if (--untilLook_ != 0 || !over()) return false;
        cut_ = everCut_ = true;
        next_ = seq;
        nextSlot_ = slot;
        return true;
    }
    // The turn ended before the line numbered next(): another is due.
    bool cut() const { return cut_; }
    uint32_t next() const { return next_; }
    // Where the line numbered next() began when the turn ended: the next
    // turn looks there first, so that a damaged log, where a search walks
    // far, is not searched again at every turn. False before any cut.
    bool resumeSlot(uint32_t seq, uint32_t *slot) const {
        if (!everCut_ || seq != next_) return false;
        *slot = nextSlot_;
        return true;
    }
    // Between two turns, with no file lock held.
    static void between();

private:
    // Whether the turn has lasted long enough; sets when to look again.
    bool over();

    ClogObject *h_;
    long long start_ = 0;
    uint32_t untilLook_ = 0;
    uint32_t next_ = 0, nextSlot_ = 0;
    bool mayCut_ = false, cut_ = false, everCut_ = false;
};

// Under the process lock: reads the lines numbered from..from+count-1 in
// turns of the read lock. turn(&from, &count, &t), called with the read lock
// held, clips the range to the log as it stands (from and count changed in
// place) and hands its lines over, asking t.endsBefore before each, or
// returns the status that ends it; the range of the first turn is the
// call's.
template <class Turn>
int clogReadInTurns(ClogObject *h, uint32_t from, uint32_t count, Turn turn) {
    ClogTurn t(h);
    uint32_t end = 0;
    for (bool first = true;; first = false) {
        int rc;
        {
            const ClogFileLock fl(h, F_RDLCK);
            if (fl.status() != 0) return fl.status();
            t.begin();
            rc = turn(&from, &count, &t);
        }
        if (!first && (rc == CLOG_EOF || rc == CLOG_SOF)) return CLOG_OK; // the rest was overwritten
        if (rc != CLOG_OK || count == 0) return rc;
        if (first) end = from + count - 1;
        if (!t.cut()) return CLOG_OK; // read to its end, or stopped by the caller
        from = t.next();
        count = end - from + 1;
        ClogTurn::between();
    }
}

#endif
