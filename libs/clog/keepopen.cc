// Keeping a log open by its name for a long-running writer: the one policy
// of when to look at the name and how long a refused append waits for a log
// under it, built on clog_reopen.
#include "clog.h"

#include "guard.h"
#include "handle.h"
#include "locks.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The state is shared by the threads appending through one handle. Its
// fields are read and written atomically, never under the process lock: a
// thread storing a round of appends for the others holds that lock, and a
// policy that waited for it would keep the others from joining the round.
// next_check < 0 stands for -next_check with the mark not placed yet.
int64_t loadNext(const clog_keep *k) { return __atomic_load_n(&k->next_check, __ATOMIC_RELAXED); }
void storeNext(clog_keep *k, int64_t v) { __atomic_store_n(&k->next_check, v, __ATOMIC_RELAXED); }

// Whether the name is due for a look: at most one of the threads sharing k
// is told so in a period. Also places h's mark at the first append: a
// handle that appends by the policy carries it; a failure only leaves it
// unmarked, which the replacing commands warn about.
bool lookDue(ClogObject *h, clog_keep *k) {
    int64_t next = loadNext(k);
    if (next < 0) {
        {
            ClogProcessLock process;
            if (h->reopenMark == -1) clogPlaceMark(h);
        }
        if (__atomic_compare_exchange_n(&k->next_check, &next, -next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            next = -next;
        else
            next = loadNext(k);
    }
    const int64_t now = nowMs();
    if (now < next) return false;
    return __atomic_compare_exchange_n(&k->next_check, &next, now + k->check_ms, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
}

int refusedWait(const clog_keep *k) { return __atomic_load_n(&k->lost, __ATOMIC_RELAXED) ? 0 : k->wait_ms; }

// The look found a file under the name that is not a whole log yet: its
// maker may be writing it, so the next append looks again.
void lookSoon(clog_keep *k) { storeNext(k, 0); }

void settle(clog_keep *k, bool reopenedOk, bool refusedAgain) {
    if (reopenedOk) storeNext(k, nowMs() + k->check_ms);
    // Mostly nothing changes: no store to the line the threads share.
    if ((__atomic_load_n(&k->lost, __ATOMIC_RELAXED) != 0) != refusedAgain)
        __atomic_store_n(&k->lost, refusedAgain ? 1 : 0, __ATOMIC_RELAXED);
}

} // namespace

// Under the process lock. The mark is opened through the handle's own
// descriptor, never by name, so it is on the very file the handle holds.
// An O_PATH descriptor takes no part in record locks: closing it leaves the
// process's locks on the file alone, where closing any other descriptor of
// the file would drop them.
int clogPlaceMark(ClogObject *h) {
    if (!h->fileName || h->fd < 0) return CLOG_ERR_NOTCLOG;
    if (h->openMode != O_RDWR) return CLOG_ERR_WRITEPERM;
    if (h->reopenMark >= 0) return CLOG_OK;
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", h->fd);
    const int mark = open(self, O_PATH | O_CLOEXEC);
    // -2: not tried again at every append (clog_keep_mark tries again).
    if (mark < 0) {
        if (h->reopenMark == -1) h->reopenMark = -2;
        return -1;
    }
    struct stat byMark, byFd;
    if (fstat(mark, &byMark) != 0 || fstat(h->fd, &byFd) != 0 || byMark.st_dev != byFd.st_dev ||
        byMark.st_ino != byFd.st_ino) {
        close(mark);
        h->reopenMark = -2;
        errno = ESTALE;
        return -1;
    }
    h->reopenMark = mark;
    return CLOG_OK;
}

int clog_keep_mark(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return g.status();
    return clogPlaceMark(h);
}

void clog_keep_init(clog_keep *k, int checkMs, int waitMs) {
    if (!k) return;
    k->check_ms = checkMs < 0 ? CLOG_KEEP_CHECK_MS : checkMs;
    k->wait_ms = waitMs < 0 ? CLOG_KEEP_WAIT_MS : waitMs;
    k->next_check = -(nowMs() + k->check_ms); // the mark comes with the first append
    k->lost = 0;
}

int clog_write_kept(ClogObject *h, clog_keep *k, const char *buf, int *reopened) {
    if (reopened) *reopened = 0;
    if (!h || !k) return CLOG_ERR_NULL;
    int moved = 0, again = 0;
    // While the name holds no whole log the lines go on into the log the
    // handle holds.
    if (lookDue(h, k)) {
        const int looked = clog_reopen(h, 0, &moved);
        if (looked == CLOG_ERR_NOTCLOG || looked == CLOG_ERR_READPERM) lookSoon(k);
    }
    int rc = clog_write_rec(h, buf);
    if (rc == CLOG_ERR_NOTCLOG) {
        const int r = clog_reopen(h, refusedWait(k), &again);
        settle(k, r == CLOG_OK, r != CLOG_OK);
        rc = r == CLOG_OK ? clog_write_rec(h, buf) : r;
    } else if (rc == CLOG_OK) {
        settle(k, false, false);
    }
    if (reopened) *reopened = moved || again;
    return rc;
}
