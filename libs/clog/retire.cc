// Retiring a log that another has replaced under its name: one byte of the
// header changes, so that every handle still on the file answers
// CLOG_ERR_NOTCLOG at its next operation and reopens by name.
#include "format.h"
#include "handle.h"
#include "locks.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written beside the storage method, which buffers no header bytes: the
// mapping sees the same page, the stream reads the header with pread.
int markRetired(int fd) {
    ssize_t n;
    do {
        n = ::pwrite(fd, &clogfmt::kRetiredByte, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? CLOG_OK : -1;
}

} // namespace

extern "C" int clog_retire(ClogObject *h, clog_retire_fn fn, void *ctx) {
    if (!h) return CLOG_ERR_NULL;
    ClogProcessLock pl;
    // A closed handle is read-only too.
    if (h->openMode != O_RDWR) return CLOG_ERR_WRITEPERM;
    if (!clogHasLog(h)) return CLOG_ERR_NOTCLOG;
    int rc;
    {
        ClogFileLock fl(h, F_WRLCK);
        if ((rc = fl.status()) != CLOG_OK) return rc;
        if (fn) {
            // The mark must land on the file the call started with: the
            // callback may not move the handle to another one.
            h->retiring = 1;
            rc = fn(ctx, h);
            h->retiring = 0;
            if (rc != CLOG_OK) return rc;
        }
        rc = markRetired(h->fd);
    }
    if (rc != CLOG_OK) return rc;
    clogReleaseFile(h);
    clogInit(h);
    return CLOG_OK;
}
