// Appending: the lines of one or more calls stored under both locks.
#ifndef CLOG_APPEND_H
#define CLOG_APPEND_H

#include "clog.h"

#include <cstddef>
#include <cstdint>

uint16_t clogParseBuffer(const char *buf, const char **next);
// clogParseBuffer without the 16-bit limit on the length.
size_t clogCutLine(const char *buf, const char **next);

// One clog_write_rec call in an append that may store several: its buffer,
// and what became of it (the status, and errno with a status of -1).
struct ClogCall {
    const char *buf = nullptr;
    int status = CLOG_OK;
    int error = 0;
    uint64_t end = 0;         // the method's bytes queued once it was stored
    ClogCall *next = nullptr; // the call stored after this one
};
// Where the calls of one append come from besides the first (group commit's
// leader): more(ctx, last) may link calls that came meanwhile after `last`,
// the end of the list; nextRound(ctx, first), asked once the calls from
// `first` on are stored and flushed and have their status, gives the
// first of another round of calls stored under the same locks, or NULL.
struct ClogCallSource {
    void (*more)(void *ctx, ClogCall *last);
    ClogCall *(*nextRound)(void *ctx, ClogCall *first);
    void *ctx;
    // When not NULL, told of each call whose lines are final in the file as
    // soon as they are stored (in place, no flush owed, no barrier), before
    // the rest of its round: its status is then its last.
    void (*stored)(void *ctx, ClogCall *c) = nullptr;
};
// Under both locks: stores the calls' lines one call after another, from the
// slot after the newest, with one newest lookup, and one flush for each
// round of calls; every call gets its status. A storage failure ends the
// append: the calls after it in its round get it too, and no further round
// is asked for. src may be NULL. true when a round was flushed: the file's
// times are then to be set, once the file lock is released.
// The last barrier of a durable round, owed once the file lock is released:
// the bytes [from, to) of the file, for the calls from `calls` on.
struct ClogOwedBarrier {
    uint32_t from = 0, to = 0;
    ClogCall *calls = nullptr;
};
// Under CLOG_SYNC_EACH one round only is stored (src's nextRound is never
// asked), in the steps of the durable store; its last barrier is left in
// owed when owed is not NULL, else taken before the call returns.
bool clogAppendLocked(ClogObject *h, ClogCall *first, const ClogCallSource *src, ClogOwedBarrier *owed = nullptr);
// Takes both locks and appends as clogAppendLocked, then, with the file lock
// released, sets the file's times once for every round; a durable round's
// last barrier is taken after both locks are released. When the handle
// cannot append or the file lock fails, only `first` gets that status
// (returned too), and src is never asked; otherwise returns 0.
int clogAppendUnderLocks(ClogObject *h, ClogCall *first, const ClogCallSource *src);
// One call appended on its own, as from a thread already inside the library.
int clogWriteAlone(ClogObject *h, const char *buf);

#endif
