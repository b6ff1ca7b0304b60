// Stream-backed storage method: a buffered stream over the descriptor.
//
// Other processes write the file between our operations, and the stream
// would otherwise serve bytes it buffered before (it keeps its buffer across
// a seek that lands inside it) or write our bytes out after the record lock
// is gone. So the buffer lives only while the handle holds its file lock:
// it is dropped at the outermost acquisition and written out and dropped at
// the outermost release.
#include "delegator.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

namespace {

FILE *stream(Delegator *d) { return static_cast<FILE *>(d->handle); }

enum Transfer { kNone, kRead, kWrite };

// Forward steps up to this far are read past while reading: within the
// stream's buffer that costs no system call, where a seek always costs one.
constexpr long long kReadPast = 4096;

// Where the stream stands is not known any more (after a failure, a flush
// or a purge): the next transfer seeks.
void forgetPosition(Delegator *d) {
    d->streamAt = -1;
    d->lastTransfer = kNone;
}

// Brings the stream to the offset last sought before a transfer. The seek is
// left out where the stream already stands there and goes on in the same
// direction (the stream would write out or drop its buffer for it).
int place(Delegator *d, Transfer transfer) {
    if (!d->seekPending) return 0;
    d->seekPending = 0;
    const long long want = d->cursor;
    if (d->lastTransfer == transfer && d->streamAt == want) return 0;
    if (transfer == kRead && d->lastTransfer == kRead && d->streamAt >= 0 && want > d->streamAt &&
        want - d->streamAt <= kReadPast) {
        char skip[512];
        for (long long left = want - d->streamAt; left > 0;) {
            const size_t n = left < static_cast<long long>(sizeof skip) ? static_cast<size_t>(left) : sizeof skip;
            if (fread(skip, n, 1, stream(d)) != 1) {
                forgetPosition(d);
                return -1;
            }
            left -= static_cast<long long>(n);
        }
        d->streamAt = want;
        return 0;
    }
    if (fseeko(stream(d), static_cast<off_t>(want), SEEK_SET) != 0) {
        forgetPosition(d);
        return -1;
    }
    d->streamAt = want;
    d->lastTransfer = kNone;
    return 0;
}

// Notes a transfer of len bytes that succeeded (or not).
int noteTransfer(Delegator *d, Transfer transfer, uint32_t len, bool ok) {
    if (!ok) {
        forgetPosition(d);
        return -1;
    }
    d->streamAt += len;
    d->lastTransfer = transfer;
    return 0;
}

int _fmWrite(Delegator *d, const void *buf, uint32_t len) {
    if (len == 0) return 0;
    if (place(d, kWrite) != 0) return -1;
    return noteTransfer(d, kWrite, len, fwrite(buf, len, 1, stream(d)) == 1);
}

int _fmWriteChar(Delegator *d, int ch, uint32_t count) {
    if (count == 0) return 0;
    if (place(d, kWrite) != 0) return -1;
    char run[512];
    std::memset(run, ch, sizeof run);
    for (uint32_t left = count; left > 0;) {
        uint32_t n = left < sizeof run ? left : static_cast<uint32_t>(sizeof run);
        if (fwrite(run, n, 1, stream(d)) != 1) return noteTransfer(d, kWrite, 0, false);
        left -= n;
    }
    return noteTransfer(d, kWrite, count, true);
}

int _fmRead(Delegator *d, void *buf, uint32_t len) {
    if (len == 0) return 0;
    if (place(d, kRead) != 0) return -1;
    return noteTransfer(d, kRead, len, fread(buf, len, 1, stream(d)) == 1);
}

// The stream is moved by the next transfer (place above).
int _fmSeek(Delegator *d, uint32_t offset) {
    d->cursor = offset;
    d->seekPending = 1;
    return 0;
}

int _fmFlush(Delegator *d) {
    forgetPosition(d);
    return fflush(stream(d)) == 0 ? 0 : -1;
}

int _fmBegin(Delegator *d) {
    __fpurge(stream(d));
    forgetPosition(d);
    return clogCheckCovered(d);
}

void _fmEnd(Delegator *d) {
    // A failed flush leaves bytes behind; they must not reach the file
    // after the lock is released.
    fflush(stream(d));
    __fpurge(stream(d));
    forgetPosition(d);
}

int _fmClose(Delegator *d) {
    int rc = fclose(stream(d)) == 0 ? 0 : -1;
    d->handle = nullptr;
    clogClearSlots(d);
    return rc;
}

} // namespace

extern "C" int fileOpen(Delegator *d, int fd, int mode) {
    // "r+" rather than "w+": the same access, and it can never truncate.
    FILE *f = fdopen(fd, mode == 1 ? "r+" : "r");
    if (!f) return -1;
    d->handle = f;
    d->accessMode = 1;
    d->mapLength = 0; // set by the caller once the log's size is known
    d->fd = fd;
    d->ownsFd = 1;
    d->seekPending = 0;
    forgetPosition(d);
    d->write = _fmWrite;
    d->writeChar = _fmWriteChar;
    d->read = _fmRead;
    d->seek = _fmSeek;
    d->flush = _fmFlush;
    d->close = _fmClose;
    d->begin = _fmBegin;
    d->end = _fmEnd;
    d->view = nullptr;
    return 0;
}
