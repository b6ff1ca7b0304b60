// Finding the oldest and newest records, and keeping the ends a read found.
// Every function here is called with both locks held.
#ifndef CLOG_LOOKUP_H
#define CLOG_LOOKUP_H

#include "handle.h"

#include <cstdint>

// Whether a blank slot is damage: one followed by a slot that holds a
// record, which the appender never leaves (slots fill from slot 0 on). A
// writer stopped at the first store of a slot whose line was numbered 0
// leaves one, and so may a power cut during a durable store (FORMAT.md). The
// walks step over such a slot, and a log is not empty while the next slot
// holds a record.
// For a slot whose header read as blank: CLOG_NOLINES when it is blank,
// kClogDamagedBlank when it is damage, or the method's failure status.
constexpr int kClogDamagedBlank = 100;
int clogJudgeBlank(ClogObject *h, uint32_t slot);
inline bool clogBlankIsDamage(ClogObject *h, uint32_t slot) { return clogJudgeBlank(h, slot) == kClogDamagedBlank; }
int clogFindFirst(ClogObject *h, uint32_t *seq);
int clogFindLast(ClogObject *h, uint32_t *seq);
// Before the first lookups of a freshly opened log (cached positions 0):
// points the caches next to the newest record, found by bisection, so that
// the lookups' walks confirm it in a few header reads. On a log the
// appender did not write the guess may be wrong: the walks then decide.
void clogGuessEnds(ClogObject *h);
// The ends a read found are kept with the record header of the slot after
// the newest record: every append, by any writer, first writes that slot,
// with a number it did not hold. While the header reads as it did, nothing
// was appended and the ends stand. clogNoteEnds keeps them after both
// lookups succeeded on a log holding lines (newest: the newest's number);
// clogForgetEnds wherever the cached positions are set anew.
void clogNoteEnds(ClogObject *h, uint32_t newest);
inline void clogForgetEnds(ClogObject *h) { h->endsSeen.valid = false; }
// true, with the ends, when the ends noted still stand; false when they must
// be looked up, or with *rc the method's status when the header could not be
// read.
bool clogEndsStand(ClogObject *h, uint32_t *first, uint32_t *last, int *rc);
// Whether the oldest record begins at firstSlot as a fresh lookup would find
// it there: where the run of numbers breaks, the slot before carrying
// neither firstSeq nor the number before it (or being blank). The ends a
// read trusts, and the oldest lookup's shortcut (its slot still carries its
// number), both take firstSlot without looking at the slot before; once the
// numbers went round 2^32, a log can hold both that slot and the one after
// the newest byte for byte as they were while the line there now begins
// earlier. false with *rc the method's status when the header cannot be
// read.
bool clogFirstStands(ClogObject *h, int *rc);

#endif
