// Mapping-backed storage method: a shared mapping of the file. Other
// processes' writes are visible through it at once, so it buffers nothing.
#include "delegator.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>

namespace {

char *base(Delegator *d) { return static_cast<char *>(d->handle); }

// The callers never address bytes outside the mapping; refuse it anyway
// rather than touch memory that is not ours.
bool inMapping(const Delegator *d, uint32_t len) {
    if (len <= d->mapLength && d->cursor <= d->mapLength - len) return true;
    errno = EINVAL;
    return false;
}

int _mmWrite(Delegator *d, const void *buf, uint32_t len) {
    if (!inMapping(d, len)) return -1;
    std::memcpy(base(d) + d->cursor, buf, len);
    d->cursor += len;
    return 0;
}

int _mmWriteChar(Delegator *d, int ch, uint32_t count) {
    if (!inMapping(d, count)) return -1;
    std::memset(base(d) + d->cursor, ch, count);
    d->cursor += count;
    return 0;
}

int _mmRead(Delegator *d, void *buf, uint32_t len) {
    if (!inMapping(d, len)) return -1;
    std::memcpy(buf, base(d) + d->cursor, len);
    d->cursor += len;
    return 0;
}

int _mmSeek(Delegator *d, uint32_t offset) {
    if (offset > d->mapLength) {
        errno = EINVAL;
        return -1;
    }
    d->cursor = offset;
    return 0;
}

// Asynchronous: visibility to other processes comes from the shared mapping.
// Linux tracks and writes back dirty shared pages by itself and documents
// MS_ASYNC as doing nothing, so the call is left out there.
int _mmFlush(Delegator *d) {
#if defined(__linux__)
    (void)d;
    return 0;
#else
    return msync(d->handle, d->mapLength, MS_ASYNC);
#endif
}

// Checked under the file lock, before the mapping is touched.
int _mmBegin(Delegator *d) { return clogCheckCovered(d); }

// The slot access reads and builds slots here instead of through the other
// slots, at no call per slot.
char *_mmView(Delegator *d, uint32_t offset, uint32_t len) {
    if (len > d->mapLength || offset > d->mapLength - len) return nullptr;
    return base(d) + offset;
}

int _mmClose(Delegator *d) {
    int rc = munmap(d->handle, d->mapLength);
    d->handle = nullptr;
    clogClearSlots(d);
    return rc;
}

} // namespace

extern "C" int mmapOpen(Delegator *d, int fd, int mode, uint32_t length) {
    int prot = PROT_READ | (mode == 1 ? PROT_WRITE : 0);
    void *p = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -1;
    d->handle = p;
    d->queued = d->stored = 0;
#if defined(__linux__)
    d->viewStoresFinal = 1;
#else
    d->viewStoresFinal = 0;
#endif
    d->accessMode = kClogMappingAccess;
    d->mapLength = length;
    d->cursor = 0;
    d->fd = fd;
    d->ownsFd = 0;
    d->write = _mmWrite;
    d->writeChar = _mmWriteChar;
    d->read = _mmRead;
    d->seek = _mmSeek;
    d->flush = _mmFlush;
    d->close = _mmClose;
    d->begin = _mmBegin;
    d->end = nullptr;
    d->view = _mmView;
    return 0;
}
