// The storage method: the table of operation slots through which the library
// moves bytes to and from the file, filled by an installer (fileOpen, the
// stream in fileDelegator.cc; mmapOpen, the mapping in mmapDelegator.cc).
#ifndef CLOG_DELEGATOR_H
#define CLOG_DELEGATOR_H

#include "clog.h"

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The values of Delegator::accessMode, as clog_setAccessMode takes them: 1
// installs the stream, anything else the mapping (2 is what a handle starts
// with).
constexpr int kClogStreamAccess = 1;
constexpr int kClogMappingAccess = 2;

// Storage method table. The nine operation slots are filled by an installer
// (fileOpen, mmapOpen); every slot takes the table itself first. The
// operations never call them for slot bytes directly: they go through the
// slot access (slots.h), which picks the view or the transfers.
struct Delegator {
    int (*write)(Delegator *d, const void *buf, uint32_t len);
    int (*writeChar)(Delegator *d, int ch, uint32_t count);
    int (*read)(Delegator *d, void *buf, uint32_t len);
    int (*seek)(Delegator *d, uint32_t offset);
    int (*flush)(Delegator *d);
    int (*close)(Delegator *d);
    // Called right after the outermost file lock acquisition and right
    // before the outermost release: a method keeps no data across them.
    // NULL when the method needs nothing.
    int (*begin)(Delegator *d);
    void (*end)(Delegator *d);
    // Where the method holds the file in memory (the mapping): the address of
    // the len bytes at offset, to build or read a slot in place, or NULL when
    // they lie outside. NULL when the method has no such view (the stream).
    char *(*view)(Delegator *d, uint32_t offset, uint32_t len);

    int accessMode;      // kClogStreamAccess = stream-backed, anything else = mapping-backed
    void *handle;        // the stream's own state, or the base of the mapping
    uint32_t mapLength;  // bytes the file must cover (the header's size); mapped bytes
    uint32_t cursor;     // the offset last sought (where the next transfer goes)
    int fd;              // descriptor under the method
    int ownsFd;          // 1 when close() also closes fd (the stream does)
    // 1 while the outermost file lock's own range proved that the file
    // covers mapLength bytes (clogSafeFileLock): begin need not ask again.
    int coverChecked;
    // Bytes handed to write and writeChar, and of those the ones known to be
    // in the file, counted since the method was installed: a method that
    // holds written bytes back (the stream) may lose them when it sends
    // them out, and the append fails the calls whose bytes were lost. Both
    // stay 0 for a method that stores at once (the mapping).
    uint64_t queued;
    uint64_t stored;
    // 1 when bytes stored through the view are in the file as they are
    // stored, so that flush has nothing to do for them (the mapping where
    // the kernel's page cache is the file).
    int viewStoresFinal;
};

// Empties the method table: no operation slot is left to call.
inline void clogClearSlots(Delegator *d) {
    d->write = nullptr;
    d->writeChar = nullptr;
    d->read = nullptr;
    d->seek = nullptr;
    d->flush = nullptr;
    d->close = nullptr;
    d->begin = nullptr;
    d->end = nullptr;
    d->view = nullptr;
}

// 0 while the file under d still covers d->mapLength bytes. A file shortened
// behind the handle's back (an in-place truncation, a copy-and-truncate
// rotation) is not the log any more: through the mapping, an access past its
// new end would kill the process.
//
// The size is read the cheapest exact way. Mostly the file lock's own range
// has checked it already (coverChecked). Otherwise a seek to the end
// reports it: neither method moves bytes through the descriptor's offset.
// fstat would report it too, but asking for the file's times makes the time
// update after the append take a slower path.
inline int clogCheckCovered(const Delegator *d) {
    if (d->coverChecked) return 0;
    const off_t size = lseek(d->fd, 0, SEEK_END);
    if (size < 0) return -1;
    return size < static_cast<off_t>(d->mapLength) ? CLOG_ERR_NOTCLOG : 0;
}

#endif
