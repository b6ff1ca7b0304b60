// Raw byte ranges of a log's file read under its read lock, for the commands
// that judge or copy a log's bytes themselves (a damaged log that no handle
// would open included).
#include "clog.h"

#include "locks.h"
#include "robust.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int setLock(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return clogsys::retry([&] { return fcntl(fd, F_SETLK, &fl); });
}

// The whole-file read lock, retried 1 ms apart within the budget. false with
// *rc CLOG_ERR_LOCK when it stayed busy; a file whose system has no record
// locks is read without (true, *locked false).
bool takeReadLock(int fd, int budgetMs, bool *locked, int *rc) {
    *locked = false;
    const int64_t start = nowMs();
    for (;;) {
        if (setLock(fd, F_RDLCK) == 0) {
            *locked = true;
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) return true;
        if (nowMs() - start >= budgetMs) {
            *rc = CLOG_ERR_LOCK;
            return false;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Whether the n bytes at offset lie in a hole of a sparse file.
bool holeAt(int fd, off_t at, size_t n) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO; // no data from there to the end
    return data >= at + static_cast<off_t>(n);
}

} // namespace

int clog_read_raw(int fd, clog_raw_range *ranges, size_t count, int budgetMs) {
    if (!ranges && count > 0) return CLOG_ERR_NULL;
    // Inside the library (a callback) this thread may hold a handle's lock
    // on the file, which releasing ours would release too.
    if (clogHoldsProcessLock()) return CLOG_ERR_LOCK;
    // No handle of the process works on a file meanwhile: a record lock is
    // the process's, and ours released would release theirs.
    ClogProcessLock process;
    bool locked;
    int rc = CLOG_OK;
    if (!takeReadLock(fd, budgetMs > 0 ? budgetMs : CLOG_RAW_LOCK_MS, &locked, &rc)) return rc;
    for (size_t i = 0; i < count && rc == CLOG_OK; ++i) {
        clog_raw_range &r = ranges[i];
        r.hole = 0;
        if (r.length == 0) continue;
        if (!r.buf) {
            rc = CLOG_ERR_NULL;
        } else if (holeAt(fd, static_cast<off_t>(r.offset), r.length)) {
            std::memset(r.buf, 0, r.length);
            r.hole = 1;
        } else if (!clogsys::preadAll(fd, r.buf, r.length, static_cast<off_t>(r.offset))) {
            rc = -1;
        }
    }
    const int e = errno;
    if (locked) setLock(fd, F_UNLCK);
    errno = e;
    return rc;
}
