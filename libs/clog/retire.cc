// Retiring a log that another has replaced under its name: one byte of the
// header changes, so that every handle still on the file answers
// CLOG_ERR_NOTCLOG at its next operation and reopens by name.
#include "format.h"
#include "guard.h"
#include "robust.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written beside the storage method, which buffers no header bytes: the
// mapping sees the same page, the stream reads the header with pread.
int markRetired(int fd) { return clogsys::pwriteAll(fd, &clogfmt::kRetiredByte, 1, 0) ? CLOG_OK : -1; }

} // namespace

extern "C" int clog_retire(ClogObject *h, clog_retire_fn fn, void *ctx) {
    // A closed handle is read-only too.
    ClogGuard g(h, ClogNeeds::WritableLog, F_WRLCK);
    if (!g) return g.status();
    if (fn) {
        // The mark must land on the file the call started with: the
        // callback may not move the handle to another one.
        h->retiring = 1;
        const int rc = fn(ctx, h);
        h->retiring = 0;
        if (rc != CLOG_OK) return rc;
    }
    const int rc = markRetired(h->fd);
    g.releaseFile();
    if (rc != CLOG_OK) return rc;
    clogReleaseFile(h);
    clogInit(h);
    return CLOG_OK;
}
