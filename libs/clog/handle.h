// The log handle: its fields, its life cycle, and the geometry of the log it
// holds.
#ifndef CLOG_HANDLE_H
#define CLOG_HANDLE_H

#include "clog.h"
#include "delegator.h"
#include "format.h"

#include <cstdint>

// The lock budget a handle starts with and gets back at every creation and
// open: milliseconds of waiting for a busy record lock.
constexpr int kClogDefaultRetries = 200;

// The log handle. Every field is written only while the calling thread
// holds the process lock, and read under it too, but for syncPolicy, which
// calls waiting to join another thread's append read atomically (that
// thread holds the process lock meanwhile). The slot bytes are read and
// written only while the handle also holds its file lock. Locks are taken in
// the order process lock, then file lock, and released in the reverse order;
// a wait for a busy file lock holds the process lock, so every other thread
// of the process waits as long.
struct ClogObject {
    char *fileName;      // owned copy of the path; NULL when no log is open
    int fd;              // -1 when closed
    Delegator delegator;
    int openMode;        // O_RDONLY or O_RDWR; O_RDONLY (0) when closed
    int isValid;         // 1 once the geometry is known
    // relBase, firstSeq, firstSlot, firstKnown, lastSlot, endsSeen and
    // isEmpty are written by the lookups alone (lookup.h), after clogInit.
    uint32_t relBase;    // sequence number of relative record 0
    uint32_t firstSeq;   // oldest record, as last found
    uint32_t firstSlot;  // slot of the oldest record's first surviving chunk
    int firstKnown;      // 1 once firstSeq at firstSlot is known to be the oldest
    uint32_t lastSlot;   // slot of the newest record's last chunk
    // Both ends as a read last found them, and the record header then in the
    // slot after the newest record's last chunk (see clogEndsStand); slots:
    // where the slots lay in place then (NULL through the method), for hints
    // to the processor only.
    struct {
        uint32_t firstSlot, firstSeq, lastSlot, lastSeq;
        unsigned char after[clogfmt::kTextRecHeader];
        const char *slots;
        bool valid;
    } endsSeen;
    // The slot length L (record header, text and newline), not the text
    // capacity clog_get_line_length returns (L - 17 in the text form).
    uint16_t lineLength;
    uint32_t numLines;   // the slot count N, not a count of lines stored
    int isTextFormat;    // 1 text form, 0 binary form
    int isEmpty;         // 1 while this handle last found no record
    int isLocalFile;     // 0: record locks are skipped (nfs)
    // 1 when the file ended where the log does as the handle opened or laid
    // it out, on a file system that keeps sizes in the kernel: its locks may
    // then check the size with their range (clogSafeFileLock) and still start
    // at the first byte.
    int sizedLock;
    int lockDepth;       // nesting of this handle's file lock
    short lockType;      // F_RDLCK or F_WRLCK while held
    int numRetries;      // lock budget in milliseconds (0: no limit)
    // The writers' turn beside the record lock (locks.cc): usable where the
    // file system keeps flock(2) locks apart from record locks; held while
    // this handle waits to write; when this handle last looked at it before
    // a read, and since when it found it taken at every look (monotonic
    // microseconds).
    struct {
        int usable;
        int held;
        long long lookedAt, takenSince;
    } turn;
    long long datedTick; // the file's times last set by this handle (dating.cc)
    // How often the handle's record lock was refused of late (locks.cc).
    int refusedOfLate;
    int syncPolicy;      // CLOG_SYNC_NONE or CLOG_SYNC_EACH; kept across opens
    int retiring;        // 1 while clog_retire's callback runs (no reopen then)
    int lastRoundCalls;  // calls of the last round stored through the handle
    uint32_t createTime;
    // While the file lock is held: slot 0 in the storage method's view when
    // the view covers every slot, else NULL (the slots go through the
    // method's transfers). Chosen at the outermost acquisition.
    char *slotView;
    // The header bytes that name this log (form, size, slot length and, in
    // the text form, the creation time), as the handle found or wrote them;
    // headerLen 0 when the handle never laid the file out (a creation that
    // did not get the write lock). Every operation's outermost file lock
    // compares them with the file's.
    unsigned char headerImage[clogfmt::kTextHeaderId];
    uint8_t headerLen;
    int reopenMark;      // the reopening policy's mark (keepopen.cc): an O_PATH descriptor of the file; -1 none, -2 none to be had
};

// Sets every field of a closed handle to its start: no log, the mapping,
// the default budget.
void clogInit(ClogObject *h);
// Releases everything an open handle owns: the method, the descriptor and
// the path. Leaves the other fields alone.
void clogReleaseFile(ClogObject *h);
// Closes a log the handle still holds before another is created or opened
// on it, keeping the caller's choice of storage method.
void clogDropLog(ClogObject *h);
// Puts the reopening policy's mark on a writable handle's file (clog_keep_mark).
int clogPlaceMark(ClogObject *h);
// One data sync of the handle's file: 0 or -1 (errno).
int clogSyncFile(ClogObject *h);
// 1 while the handle holds a log that operations can work on.
inline bool clogHasLog(const ClogObject *h) { return h->isValid && h->numLines > 0; }

// Geometry of the handle's form.
inline uint32_t clogRecHeaderSize(const ClogObject *h) { return clogfmt::recHeaderSize(h->isTextFormat != 0); }
// F: text bytes of a final chunk; K: text bytes of a continued chunk. Both
// may be zero or negative in tiny slots.
inline long clogFinalCapacity(const ClogObject *h) { return clogfmt::finalCapacity(h->lineLength, h->isTextFormat != 0); }
inline long clogContinuedCapacity(const ClogObject *h) { return clogFinalCapacity(h) - 2; }

#endif
