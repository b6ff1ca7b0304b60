// Finding the oldest and newest records by walking record headers.
//
// The appender numbers consecutive lines consecutively, so along the slots the
// numbers form a run (each slot carries the previous number or one more)
// that breaks only where the newest record meets the oldest. Each walk starts
// from the slot its handle found last time and reads at most N headers, so
// it ends even in a log whose slots all carry one number. A header that
// cannot be read ends a walk with the storage method's status and leaves the
// cached positions as they were.
#include "lookup.h"

#include "guard.h"
#include "ringbuild.h"
#include "slots.h"

#include <cstring>
#include <fcntl.h>

namespace {

bool continuesRun(uint32_t prev, uint32_t s) { return s == prev || s == prev + 1; }

// The header of slot, or of the slot after it where slot is a blank one that
// is damage (clogBlankIsDamage): *slot moves on to it.
int headerPastDamage(ClogObject *h, uint32_t *slot, ClogRecHeader *rh) {
    int rc = clogGetRecHeader(h, *slot, rh);
    if (rc != CLOG_NOLINES) return rc;
    rc = clogJudgeBlank(h, *slot);
    return rc == kClogDamagedBlank ? clogGetRecHeader(h, ++*slot, rh) : rc;
}

// Reads the header of the slot a walk starts from. A cached slot gone blank
// (the log was laid out anew) sends the walk back to slot 0, where a log that
// has not wrapped begins; a blank slot that is damage is stepped over.
int readStart(ClogObject *h, uint32_t *start, ClogRecHeader *rh) {
    int rc = headerPastDamage(h, start, rh);
    if (rc == CLOG_NOLINES && *start != 0) {
        *start = 0;
        rc = headerPastDamage(h, start, rh);
    }
    return rc;
}

// The start both lookups share: the header of the slot their walk starts
// from, `cached` reduced modulo N (or slot 0, above), and whether the log
// holds records, which each lookup notes whatever the handle thought.
// CLOG_OK, CLOG_NOLINES for an empty log, or the method's failure status
// (nothing noted).
int startWalk(ClogObject *h, uint32_t cached, uint32_t *start, ClogRecHeader *rh) {
    *start = cached % h->numLines;
    const int rc = readStart(h, start, rh);
    if (rc == CLOG_OK) h->isEmpty = 0;
    else if (rc == CLOG_NOLINES) h->isEmpty = 1;
    return rc;
}

// Walks on from `start`, which carries startSeq, to the slot that breaks the
// run: the oldest record begins there. At a blank slot the log has not
// wrapped and begins in slot 0. A run round every slot breaks where it
// started (or never breaks, when all slots carry one number): the oldest
// record starts there too.
int walkToOldest(ClogObject *h, uint32_t start, uint32_t startSeq, uint32_t *slotOut, uint32_t *seqOut) {
    const uint32_t N = h->numLines;
    ClogRecHeader rh;
    uint32_t slot = start, cur = startSeq;
    for (uint32_t step = 1; step < N; ++step) {
        const uint32_t next = (start + step) % N;
        int rc = clogGetRecHeader(h, next, &rh);
        if (rc == CLOG_NOLINES && (rc = clogJudgeBlank(h, next)) == kClogDamagedBlank) continue;
        if (rc == CLOG_NOLINES) {
            if (start != 0 && clogGetRecHeader(h, 0, &rh) == CLOG_OK) {
                *slotOut = 0;
                *seqOut = rh.seq;
            } else {
                *slotOut = start;
                *seqOut = startSeq;
            }
            return CLOG_OK;
        }
        if (rc != CLOG_OK) return rc;
        const bool cont = continuesRun(cur, rh.seq);
        cur = rh.seq;
        slot = next;
        if (!cont) {
            *slotOut = slot;
            *seqOut = cur;
            return CLOG_OK;
        }
    }
    *slotOut = start;
    *seqOut = startSeq;
    return CLOG_OK;
}

} // namespace

int clogJudgeBlank(ClogObject *h, uint32_t slot) {
    slot %= h->numLines;
    if (slot + 1 >= h->numLines) return CLOG_NOLINES;
    ClogRecHeader rh;
    const int rc = clogGetRecHeader(h, slot + 1, &rh);
    return rc == CLOG_OK ? kClogDamagedBlank : rc;
}

int clogFindFirst(ClogObject *h, uint32_t *seq) {
    uint32_t start;
    ClogRecHeader rh;
    const int rc = startWalk(h, h->firstSlot, &start, &rh);
    if (rc == CLOG_NOLINES) {
        h->firstSlot = 0;
        h->firstSeq = 0;
        // The first line an appender stores into an empty log is 0, in slot 0.
        h->firstKnown = 1;
        *seq = 0;
        return CLOG_NOLINES;
    }
    if (rc != CLOG_OK) return rc;

    uint32_t slot = start, cur = rh.seq;
    // The cached number proves nothing until a walk has found it (or the log
    // was seen empty): slot 0 of a freshly opened log may carry 0 long after
    // the numbers went round.
    if (!h->firstKnown || cur != h->firstSeq) {
        if (const int walked = walkToOldest(h, start, rh.seq, &slot, &cur); walked != CLOG_OK) return walked;
    }
    h->firstSlot = slot;
    h->firstSeq = cur;
    h->firstKnown = 1;
    *seq = cur;
    return CLOG_OK;
}

int clogFindLast(ClogObject *h, uint32_t *seq) {
    const uint32_t N = h->numLines;
    uint32_t start;
    ClogRecHeader rh;
    int rc = startWalk(h, h->lastSlot, &start, &rh);
    if (rc == CLOG_NOLINES) {
        h->lastSlot = 0;
        *seq = 0;
        return CLOG_NOLINES;
    }
    if (rc != CLOG_OK) return rc;

    // On along the run; the newest record ends at its last slot.
    uint32_t slot = start, cur = rh.seq;
    for (uint32_t step = 1; step < N; ++step) {
        const uint32_t next = (start + step) % N;
        rc = clogGetRecHeader(h, next, &rh);
        if (rc == CLOG_NOLINES && (rc = clogJudgeBlank(h, next)) == kClogDamagedBlank) continue;
        if (rc == CLOG_NOLINES) break;
        if (rc != CLOG_OK) return rc;
        if (!continuesRun(cur, rh.seq)) break;
        cur = rh.seq;
        slot = next;
    }
    h->lastSlot = slot;
    *seq = cur;
    return CLOG_OK;
}

// On a log written by the appender the newest record's last slot can be
// found by bisection (ringbuild.h, guessNewest). It is only a guess: the
// lookups start their walks there and decide, in a few steps on such a log,
// in as many as they need on another.
void clogGuessEnds(ClogObject *h) {
    const clogfmt::SlotGuess g = clogfmt::guessNewest(h->numLines, [h](uint32_t slot, uint32_t *seq) {
        ClogRecHeader rh;
        const int rc = clogGetRecHeader(h, slot, &rh);
        *seq = rh.seq;
        if (rc == CLOG_OK) return clogfmt::SlotRead::Number;
        return rc == CLOG_NOLINES ? clogfmt::SlotRead::Blank : clogfmt::SlotRead::Failed;
    });
    if (!g.found) return;
    h->lastSlot = g.slot;
    // The oldest walk starts from the newest slot too, and steps onto the
    // oldest record (a freshly opened log's cached number is not trusted).
    h->firstSlot = g.slot;
    h->firstSeq = g.seq + 1;
    h->firstKnown = 0;
}

namespace {

// Wherever the cached positions are set anew.
void forgetEnds(ClogObject *h) { h->endsSeen.valid = false; }

// The caches at the start of a log nothing is known of yet; `empty`: one
// just laid out, whose first line will be 0 in slot 0.
void startEnds(ClogObject *h, bool empty) {
    h->firstSeq = h->firstSlot = h->lastSlot = 0;
    h->firstKnown = empty ? 1 : 0;
    h->isEmpty = 1;
    forgetEnds(h);
}

// The ends a read found, kept after both lookups succeeded on a log holding
// lines (newest: the newest's number), with the record header then in the
// slot after the newest record's last chunk.
void noteEnds(ClogObject *h, uint32_t newest) {
    auto &e = h->endsSeen;
    e.valid = false;
    if (h->isEmpty || !h->firstKnown) return;
    char scratch[clogfmt::kTextRecHeader];
    int rc;
    const char *after = clogRecHeaderBytes(h, h->lastSlot + 1, scratch, &rc);
    if (rc != 0) return;
    std::memcpy(e.after, after, clogRecHeaderSize(h));
    e.firstSlot = h->firstSlot;
    e.firstSeq = h->firstSeq;
    e.lastSlot = h->lastSlot;
    e.lastSeq = newest;
    e.slots = h->slotView;
    e.valid = true;
}

// Record headers compared as words: 16 bytes in the text form, 8 in the
// binary form.
bool sameHeader(const char *a, const unsigned char *b, bool text) {
    uint64_t x[2], y[2];
    std::memcpy(x, a, 8);
    std::memcpy(y, b, 8);
    if (!text) return x[0] == y[0];
    std::memcpy(x + 1, a + 8, 8);
    std::memcpy(y + 1, b + 8, 8);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// true, with the ends, when the ends noted still stand; false when they must
// be looked up, or with *rc the method's status when the header could not be
// read.
bool endsStand(ClogObject *h, uint32_t *first, uint32_t *last, int *rc) {
    *rc = CLOG_OK;
    const auto &e = h->endsSeen;
    // The handle's own caches moved since (its appends, its lookups): the
    // ends are looked up, and noted anew.
    if (!e.valid || h->isEmpty || !h->firstKnown || h->firstSlot != e.firstSlot || h->firstSeq != e.firstSeq ||
        h->lastSlot != e.lastSlot)
        return false;
    char scratch[clogfmt::kTextRecHeader];
    const char *after = clogRecHeaderBytes(h, e.lastSlot + 1, scratch, rc);
    if (*rc != 0 || !sameHeader(after, e.after, h->isTextFormat != 0)) return false;
    *first = e.firstSeq;
    *last = e.lastSeq;
    return true;
}

// Whether the oldest record begins at firstSlot as a fresh lookup would find
// it there: where the run of numbers breaks, the slot before carrying
// neither firstSeq nor the number before it (or being blank). The ends a
// read trusts, and the oldest lookup's shortcut (its slot still carries its
// number), both take firstSlot without looking at the slot before; once the
// numbers went round 2^32, a log can hold both that slot and the one after
// the newest byte for byte as they were while the line there now begins
// earlier. false with *rc the method's status when the header cannot be
// read.
bool firstStands(ClogObject *h, int *rc) {
    *rc = CLOG_OK;
    const uint32_t N = h->numLines;
    if (N < 2) return true;
    char scratch[clogfmt::kTextRecHeader];
    uint32_t before = h->firstSlot == 0 ? N - 1 : h->firstSlot - 1;
    for (int k = 0; k < 2; ++k) {
        const char *bytes = clogRecHeaderBytes(h, before, scratch, rc);
        if (*rc != 0) return false;
        const ClogRecHeader rh = clogfmt::decodeRecHeader(bytes, h->isTextFormat != 0);
        if (rh.seq != 0 || rh.len != 0) return !continuesRun(rh.seq, h->firstSeq);
        // Blank: the log has not wrapped, unless the blank is damage (the
        // slot after it holds a record: it does, the oldest's), which the
        // walks step over to the slot before.
        if (k == 1 || before + 1 == N || before == 0) return true;
        --before;
    }
    return true;
}

} // namespace

void clogEndsOfNewLog(ClogObject *h) {
    startEnds(h, true);
    h->relBase = 0;
}

void clogPrimeEnds(ClogObject *h) {
    startEnds(h, false);
    // The lookups run in this order: oldest, newest, then the oldest once
    // more for the reset that moves relBase onto it. With the caches at 0,
    // the walks would start at slot 0 and could each cross the whole log;
    // so the bisection goes first and points both caches next to the newest
    // record: the oldest walk then steps from there onto the oldest, the
    // newest confirms the guess, and the reset finds the oldest known, in a
    // few header reads on a log the appender wrote.
    uint32_t seq;
    clogGuessEnds(h);
    clogFindFirst(h, &seq);
    clogFindLast(h, &seq);
    h->relBase = clogFindFirst(h, &seq) == CLOG_OK ? h->firstSeq : 0;
}

void clogNoteAppended(ClogObject *h, uint32_t last) {
    h->isEmpty = 0;
    h->lastSlot = last;
}

// The ends trusted, and the oldest lookup's shortcut, take the oldest as
// cached: it is confirmed where it begins (firstStands), and where it does
// not begin there the oldest walk decides.
int clogFindEnds(ClogObject *h, uint32_t *first, uint32_t *last) {
    int rc;
    const bool trusted = endsStand(h, first, last, &rc);
    if (rc != CLOG_OK) return rc;
    if (trusted && firstStands(h, &rc)) return CLOG_OK;
    if (rc != CLOG_OK) return rc;
    rc = clogFindLast(h, last);
    if (rc != CLOG_OK && rc != CLOG_NOLINES) return rc;
    rc = clogFindFirst(h, first);
    if (rc != CLOG_OK && rc != CLOG_NOLINES) return rc;
    if (h->isEmpty) return CLOG_EOF;
    if (!firstStands(h, &rc)) {
        if (rc != CLOG_OK) return rc;
        h->firstKnown = 0; // the walk decides
        if ((rc = clogFindFirst(h, first)) != CLOG_OK) return rc == CLOG_NOLINES ? CLOG_EOF : rc;
    }
    // The two ends disagree (a damaged log): no number can be placed.
    if (*last - *first + 1 == 0) return CLOG_EOF;
    noteEnds(h, *last);
    return CLOG_OK;
}

namespace {

enum class End { First, Last };

int absLookup(ClogObject *h, uint32_t *seq, End end) {
    const ClogGuard g(h, ClogNeeds::Log, F_RDLCK);
    if (!g) return g.status();
    return end == End::First ? clogFindFirst(h, seq) : clogFindLast(h, seq);
}

int relLookup(ClogObject *h, uint32_t *rel, End end) {
    const ClogGuard g(h, ClogNeeds::Log);
    if (!g) return g.status();
    // The lookup writes 0 for an empty log and nothing when it fails.
    if (absLookup(h, rel, end) == CLOG_OK) *rel -= h->relBase;
    return CLOG_OK;
}

} // namespace

extern "C" {

int clog_first_abs_rec(ClogObject *h, uint32_t *seq) { return absLookup(h, seq, End::First); }
int clog_last_abs_rec(ClogObject *h, uint32_t *seq) { return absLookup(h, seq, End::Last); }
int clog_first_rec(ClogObject *h, uint32_t *rel) { return relLookup(h, rel, End::First); }
int clog_last_rec(ClogObject *h, uint32_t *rel) { return relLookup(h, rel, End::Last); }

int clog_get_slots_used(ClogObject *h, uint32_t *used) {
    const ClogGuard g(h, ClogNeeds::Log, F_RDLCK);
    if (!g) return g.status();
    uint32_t seq;
    int rc = clogFindLast(h, &seq);
    if (rc == CLOG_NOLINES) *used = 0;
    if (rc != CLOG_OK) return rc;
    // Slots fill from 0 on until the log is full; after that none is blank.
    ClogRecHeader rh;
    const uint32_t after = (h->lastSlot + 1) % h->numLines;
    rc = after == 0 ? CLOG_OK : clogGetRecHeader(h, after, &rh);
    if (rc == CLOG_NOLINES && (rc = clogJudgeBlank(h, after)) == kClogDamagedBlank) rc = CLOG_OK;
    if (rc == CLOG_NOLINES) *used = h->lastSlot + 1;
    else if (rc == CLOG_OK) *used = h->numLines;
    else return rc;
    return CLOG_OK;
}

int clog_reset_recs(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Log, F_RDLCK);
    if (!g) return g.status();
    uint32_t seq;
    const int rc = clogFindFirst(h, &seq);
    if (rc == CLOG_OK) h->relBase = h->firstSeq;
    else if (rc == CLOG_NOLINES) h->relBase = 0;
    return rc;
}

} // extern "C"
