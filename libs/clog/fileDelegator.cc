// Stream-backed storage method: a buffered stream over the descriptor.
//
// Other processes write the file between our operations, and the stream
// would otherwise serve bytes it buffered before (it keeps its buffer across
// a seek that lands inside it) or write our bytes out after the record lock
// is gone. So the buffer lives only while the handle holds its file lock:
// it is dropped at the outermost acquisition and written out and dropped at
// the outermost release.
#include "clog_internal.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

namespace {

FILE *stream(Delegator *d) { return static_cast<FILE *>(d->handle); }

int _fmWrite(Delegator *d, const void *buf, uint32_t len) {
    if (len == 0) return 0;
    return fwrite(buf, len, 1, stream(d)) == 1 ? 0 : -1;
}

int _fmWriteChar(Delegator *d, int ch, uint32_t count) {
    char run[512];
    std::memset(run, ch, sizeof run);
    while (count > 0) {
        uint32_t n = count < sizeof run ? count : static_cast<uint32_t>(sizeof run);
        if (fwrite(run, n, 1, stream(d)) != 1) return -1;
        count -= n;
    }
    return 0;
}

int _fmRead(Delegator *d, void *buf, uint32_t len) {
    if (len == 0) return 0;
    return fread(buf, len, 1, stream(d)) == 1 ? 0 : -1;
}

int _fmSeek(Delegator *d, uint32_t offset) {
    return fseeko(stream(d), static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int _fmFlush(Delegator *d) { return fflush(stream(d)) == 0 ? 0 : -1; }

int _fmBegin(Delegator *d) {
    __fpurge(stream(d));
    return 0;
}

void _fmEnd(Delegator *d) {
    // A failed flush leaves bytes behind; they must not reach the file
    // after the lock is released.
    fflush(stream(d));
    __fpurge(stream(d));
}

int _fmClose(Delegator *d) {
    int rc = fclose(stream(d)) == 0 ? 0 : -1;
    d->handle = nullptr;
    d->write = nullptr;
    d->writeChar = nullptr;
    d->read = nullptr;
    d->seek = nullptr;
    d->flush = nullptr;
    d->close = nullptr;
    d->begin = nullptr;
    d->end = nullptr;
    d->view = nullptr;
    return rc;
}

} // namespace

extern "C" int fileOpen(Delegator *d, int fd, int mode) {
    // "r+" rather than "w+": the same access, and it can never truncate.
    FILE *f = fdopen(fd, mode == 1 ? "r+" : "r");
    if (!f) return -1;
    d->handle = f;
    d->accessMode = 1;
    d->fd = fd;
    d->ownsFd = 1;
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
