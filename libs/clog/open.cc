// Opening an existing log in either form and rebuilding the handle's cached
// positions from its slots.
#include "guard.h"
#include "layout.h"
#include "lookup.h"
#include "robust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace clogfmt;

namespace {

// The slot count of a header, or 0 when its geometry cannot be used safely:
// slots too short for a record header and the newline, a stated size below
// the header or beyond the end of the file, or no whole slot. Only slots
// that lie wholly inside the stated size count.
uint32_t usableSlots(const ClogFileHeader &hdr, int isText, off_t realSize) {
    const uint32_t L = hdr.lineLength;
    const uint32_t minSlot = isText ? kTextMinSlot : kBinMinSlot;
    const uint32_t slotsAt = isText ? kTextSlotsAt : kBinHeader;
    if (L < minSlot) return 0;
    if (isText && realSize < static_cast<off_t>(kTextHeader)) return 0;
    if (static_cast<off_t>(hdr.fileSize) > realSize) return 0;
    if (hdr.fileSize < slotsAt) return 0;
    return (hdr.fileSize - slotsAt) / L;
}

// A regular file, or a directory (whose header read fails, answered 12); a
// FIFO, a device or a socket is no log and could block the open or the
// reads.
bool openable(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Opens without blocking, so that a path that has come to name a FIFO or a
// device since the caller's stat() does not hang the caller, and keeps only
// what can be a log: -1 (errno set) when the open fails, -2 when the path
// names something else.
int openFd(const char *path, int flags) {
    const int fd = clogsys::openFile(path, flags | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !openable(st)) {
        ::close(fd);
        return -2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Reserves the blocks of the log's stated size, as creation does: a store
// through the mapping into a hole of a sparse file on a full file system
// would kill the process instead of failing. The size is kept (a file
// shortened meanwhile is the begin hook's to find). On a file system that
// cannot reserve, the log is used unreserved.
int reserveBlocks(int fd, uint32_t size) {
    const int rc = clogsys::retry([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) return 0;
    return rc;
}

// What the header says, judged under the first read lock.
struct Geometry {
    ClogFileHeader hdr;
    uint32_t createTime = 0;
    int isText = 0;
    uint32_t numLines = 0;
    bool exactSize = false; // the file ends where the log does
};

// Reads and judges the header under a read lock. The size may have changed
// since the caller's stat(): the file is judged as it is under the lock.
int readGeometry(ClogObject *h, ClogGuard &guard, Geometry *g) {
    int rc = guard.lockFile(F_RDLCK);
    if (rc == CLOG_OK) rc = clogGetHeader(h, &g->hdr, &g->createTime, &g->isText);
    struct stat st;
    if (rc == CLOG_OK && fstat(h->fd, &st) != 0) rc = -1;
    if (rc == CLOG_OK) {
        g->numLines = usableSlots(g->hdr, g->isText, st.st_size);
        g->exactSize = st.st_size == static_cast<off_t>(g->hdr.fileSize);
        if (g->numLines == 0) rc = CLOG_ERR_NOTCLOG;
    }
    guard.releaseFile();
    return rc;
}

// The handle takes the path and the descriptor. -1 (fd closed) when the path
// cannot be copied.
int attachFile(ClogObject *h, const char *path, int fd, int access) {
    clogDropLog(h);
    h->fileName = strdup(path);
    if (!h->fileName) {
        clogsys::closeOnce(fd);
        return -1;
    }
    h->fd = fd;
    h->openMode = access;
    h->isLocalFile = clogIsLocalFile(h);
    return 0;
}

// Installs the method and the geometry read under the first lock (the method
// goes in between the two read locks).
int installLog(ClogObject *h, const Geometry &g, int mode) {
    Delegator &d = h->delegator;
    if (d.accessMode != kClogStreamAccess && mode == 1 && reserveBlocks(h->fd, g.hdr.fileSize) != 0) return -1;
    const int rc = d.accessMode == kClogStreamAccess ? fileOpen(&d, h->fd, mode) : mmapOpen(&d, h->fd, mode, g.hdr.fileSize);
    d.mapLength = g.hdr.fileSize;
    if (rc != CLOG_OK) return rc;
    h->isValid = 1;
    h->lineLength = g.hdr.lineLength;
    h->numLines = g.numLines;
    h->isTextFormat = g.isText;
    h->sizedLock = g.exactSize && clogKernelKeepsSize(h);
    h->createTime = g.createTime;
    return CLOG_OK;
}

// Fills the handle's cached positions and relBase under the second read
// lock (clogPrimeEnds); the budget is the default again.
int primeCaches(ClogObject *h, ClogGuard &guard) {
    if (guard.lockFile(F_RDLCK) != CLOG_OK) return guard.status();
    clogPrimeEnds(h);
    h->numRetries = kClogDefaultRetries;
    guard.releaseFile();
    return CLOG_OK;
}

// A log retired while it was being opened is left for the one now at the
// name, this many times at most (each time the name moved on).
constexpr int kReplacedRetries = 8;

// One attempt at opening the log at path; *opened is the file it opened
// (st_ino 0 when it opened none).
int openOnce(ClogObject *h, const char *path, int mode, struct stat *opened) {
    opened->st_ino = 0;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (!openable(st) || st.st_size < 16) return CLOG_ERR_NOTCLOG;
    const int access = mode == 1 ? O_RDWR : O_RDONLY;
    const int fd = openFd(path, access);
    if (fd == -2) return CLOG_ERR_NOTCLOG;
    if (fd < 0) return -1;
    if (fstat(fd, opened) != 0) opened->st_ino = 0;

    ClogGuard guard(h, ClogNeeds::Handle);
    if (attachFile(h, path, fd, access) != 0) return -1;
    Geometry g;
    int rc = readGeometry(h, guard, &g);
    if (rc == CLOG_OK) rc = installLog(h, g, mode);
    if (rc == CLOG_OK) rc = primeCaches(h, guard);
    if (rc == CLOG_OK) return CLOG_OK;
    const int e = errno;
    clogReleaseFile(h);
    clogInit(h);
    errno = e;
    return rc;
}

// Whether the name has come to lead to another file than the one opened:
// a command put a new log in its place (and retired the old one) meanwhile.
bool nameMoved(const char *path, const struct stat &opened) {
    struct stat now;
    return opened.st_ino != 0 && stat(path, &now) == 0 &&
           (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino);
}

} // namespace

extern "C" int clog_open_file(ClogObject *h, const char *path, int mode) {
    if (!h) return CLOG_ERR_NULL;
    // The storage method chosen for this open survives a failed attempt.
    const int accessMode = h->delegator.accessMode;
    for (int attempt = 0;; ++attempt) {
        struct stat opened;
        const int rc = openOnce(h, path, mode, &opened);
        if (rc != CLOG_ERR_NOTCLOG || attempt == kReplacedRetries || !nameMoved(path, opened)) return rc;
        h->delegator.accessMode = accessMode;
    }
}
