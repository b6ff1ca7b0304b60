// Finding the oldest and newest records, and keeping what was found: the
// lookups own the handle's cached ends. Every function here is called with
// the process lock held, and those that read slots with the file lock too.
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

// The handle's cached ends (firstSeq, firstSlot, firstKnown, lastSlot,
// isEmpty, endsSeen) and relBase are written here alone, apart from the
// handle's own start (clogInit); the other modules tell the lookups what
// they did through these.
//
// A log just laid out: empty, its first line to be 0 in slot 0, relative
// numbers counted from 0.
void clogEndsOfNewLog(ClogObject *h);
// A log just opened, under its read lock: the caches set from its slots
// (the bisection, the oldest and newest lookups) and relBase moved onto the
// oldest record, 0 for an empty log. The lookups' statuses are not the
// open's: a log they cannot read yet is still opened.
void clogPrimeEnds(ClogObject *h);
// The appender stored chunks, the last of them in slot `last`.
void clogNoteAppended(ClogObject *h, uint32_t last);
// Both ends for a read: CLOG_OK with the oldest and newest numbers (never
// one below the other), CLOG_EOF for an empty log or ends that disagree (a
// damaged log), or the method's failure status. The ends a read found are
// kept, with the record header of the slot after the newest record: every
// append, by any writer, first writes that slot with a number it did not
// hold, so while the header reads as it did, nothing was appended and the
// ends stand without a walk.
int clogFindEnds(ClogObject *h, uint32_t *first, uint32_t *last);

#endif
