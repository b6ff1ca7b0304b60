// The reopening rule: a handle follows its name to the log now there when
// the file it holds is no longer the one the name leads to, or no longer
// holds the handle's log (re-created in place, or retired).
#include "guard.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

// Pause between attempts while the name is missing or holds no whole log.
constexpr long kRetryPauseMs = 5;

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Standing { Same, Gone };

// Under the process lock: whether the name still leads to the handle's file
// and the file still holds the handle's log, as an operation's lock finds
// it. *rc is the lock's status when it could not be had.
Standing standing(ClogObject *h, ClogGuard &guard, int *rc) {
    *rc = CLOG_OK;
    struct stat byName, byFd;
    if (stat(h->fileName, &byName) != 0 || fstat(h->fd, &byFd) != 0) return Standing::Gone;
    if (byName.st_dev != byFd.st_dev || byName.st_ino != byFd.st_ino || !clogHasLog(h)) return Standing::Gone;
    *rc = guard.lockFile(F_RDLCK);
    guard.releaseFile();
    if (*rc == CLOG_ERR_NOTCLOG) {
        *rc = CLOG_OK;
        return Standing::Gone;
    }
    return Standing::Same;
}

// What a reopen keeps of the handle.
struct Settings {
    std::unique_ptr<char, void (*)(void *)> name{nullptr, std::free};
    int mode = 0;
    int accessMode = 2;
    int numRetries = 200;
    int syncPolicy = CLOG_SYNC_NONE;
    bool marked = false; // the reopening policy's mark moves to the new file
};

// One attempt at opening the name as the handle was set up; on success the
// handle takes the new log in place of its own.
int openInto(ClogObject *h, const Settings &s) {
    ClogObject *n = clog_create();
    if (!n) {
        errno = ENOMEM;
        return -1;
    }
    clog_setAccessMode(n, s.accessMode);
    clog_set_num_retries(n, s.numRetries); // for the open's own lock waits
    clog_set_sync(n, s.syncPolicy);
    const int rc = clog_open_file(n, s.name.get(), s.mode);
    if (rc != CLOG_OK) {
        const int e = errno;
        clog_destroy(n);
        errno = e;
        return rc;
    }
    ClogProcessLock pl;
    if (!h->fileName) { // closed by another thread meanwhile
        clog_destroy(n);
        return CLOG_ERR_NOTCLOG;
    }
    clogReleaseFile(h);
    // The handle is a plain record: the new one's fields move over whole, and
    // its shell goes without closing what now is h's. All but the sync
    // policy, the handle's own setting, which appending threads read without
    // the process lock (atomically): a plain copy over it would race them.
    constexpr size_t policyAt = offsetof(ClogObject, syncPolicy), policyEnd = policyAt + sizeof h->syncPolicy;
    auto *to = reinterpret_cast<unsigned char *>(h);
    const auto *from = reinterpret_cast<const unsigned char *>(n);
    std::memcpy(to, from, policyAt);
    std::memcpy(to + policyEnd, from + policyEnd, sizeof *h - policyEnd);
    std::free(n);
    h->numRetries = s.numRetries;
    if (s.marked) clogPlaceMark(h);
    return CLOG_OK;
}

// The name is missing, or holds no whole log yet: worth waiting for.
bool worthWaiting(int rc, int err) { return rc == CLOG_ERR_NOTCLOG || (rc == -1 && err == ENOENT); }

} // namespace

extern "C" int clog_reopen(ClogObject *h, int waitMs, int *reopened) {
    if (reopened) *reopened = 0;
    Settings s;
    {
        ClogGuard guard(h, ClogNeeds::Handle);
        if (!guard) return guard.status();
        if (!h->fileName) return CLOG_ERR_NOTCLOG;
        if (h->retiring) {
            errno = EBUSY;
            return -1;
        }
        int rc;
        if (standing(h, guard, &rc) == Standing::Same) return rc;
        s.name.reset(strdup(h->fileName));
        if (!s.name) return -1;
        s.mode = h->openMode == O_RDWR ? 1 : 0;
        s.accessMode = h->delegator.accessMode;
        s.numRetries = h->numRetries;
        s.syncPolicy = h->syncPolicy;
        s.marked = h->reopenMark >= 0;
    }
    // Between attempts the process lock is free: the other threads go on
    // (and are told CLOG_ERR_NOTCLOG by the log the handle still holds).
    const long long deadline = nowMs() + (waitMs > 0 ? waitMs : 0);
    for (;;) {
        const int rc = openInto(h, s);
        if (rc == CLOG_OK) {
            if (reopened) *reopened = 1;
            return CLOG_OK;
        }
        const int e = errno;
        if (!worthWaiting(rc, e) || nowMs() >= deadline) {
            errno = e;
            return rc;
        }
        struct timespec pause = {0, kRetryPauseMs * 1000000};
        nanosleep(&pause, nullptr);
    }
}
