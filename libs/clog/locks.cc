// The two locks: one recursive lock for the whole process, and each handle's
// whole-file record lock, taken without waiting and retried within a budget.
#include "locks.h"

#include "handle.h"
#include "layout.h"
#include "robust.h"
#include "slots.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/vfs.h>
#include <thread>

namespace {

// Process lock: mp is held by iMutexThread, iMutexLockCount times. The owner
// is read without holding mp to recognise re-entry, hence the atomic. While
// a thread holds it, its cancellation is deferred (ClogCancelDeferred);
// iMutexCancelState is the state it had before.
std::mutex mp;
std::atomic<std::thread::id> iMutexThread{std::thread::id()};
int iMutexLockCount = 0;                          // guarded by mp
int iMutexCancelState = PTHREAD_CANCEL_ENABLE;    // guarded by mp
bool bWriterTurnOff = false; // the benchmarks' rows without the writers' turn

} // namespace

ClogLockCounts clogLockCounts = {};

void clogSetWriterTurn(bool on) { bWriterTurnOff = !on; }

namespace {

constexpr long kNfsSuperMagic = 0x6969;
// The largest budget whose limit in microseconds fits a signed 32-bit int.
constexpr int kUnlimitedBudget = 2147483;

long long nowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Waiting for a busy record lock. An append holds it a few microseconds, and
// a writer appending nonstop takes it again a few microseconds after letting
// it go (after its time update, outside the lock). So a waiter first tries
// again soon, for about kSpinMicros: it takes the lock in such a gap rather
// than sleeping past many holds. Between those attempts it waits in place,
// and gives its processor away at every kYieldEvery-th (the holder may be
// waiting for it where processors are few). A refused attempt costs about
// what a hold does, inside the kernel, on the lock every holder's calls
// take too: where the lock is seldom free, waiters trying often slow the
// holders down (eight processes appending nonstop stored half of what one
// alone does with gaps of 0.5 to 2 us). So the gap starts at kFirstGapNs,
// or at kBusyGapNs where most of the handle's recent acquisitions were
// refused first (refusedOfLate, a moving average), and doubles up to
// kLongestGapNs: a writer gets a run of appends while the others wait. A
// waiter out for kLateMicros, though, tries every kLateGapNs, and so comes
// next. Where the lock is mostly free (writers busy between their appends)
// the short first gap finds it free as soon as the hold ends. Beyond
// kSpinMicros it sleeps, with pauses that start at kFirstPauseMicros and
// double up to a millisecond for a lock held long; its timer slack is
// lowered for the sleeps, so that the short ones are not stretched to the
// default 50 us, and set back before the wait ends.
constexpr long long kSpinMicros = 100;
constexpr long long kFirstGapNs = 500;
constexpr long long kBusyGapNs = 4000;
constexpr long long kLongestGapNs = 8000;
// refusedOfLate: 1024 times the share of acquisitions refused first, an
// average over about the last eight; busy above this.
constexpr int kBusyRefusedOfLate = 460;
constexpr long long kLateMicros = 40;
constexpr long long kLateGapNs = 500;
constexpr unsigned kYieldEvery = 8;
constexpr long kFirstPauseMicros = 20;
constexpr long kLongestPauseMicros = 1000;
constexpr unsigned long kWaitTimerSlackNs = 1000;

long long nowNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits about ns nanoseconds without a system call.
void waitInPlace(long long ns) {
    const long long until = nowNanos() + ns;
    do {
        for (int i = 0; i < 16; ++i) clogCpuRelax();
    } while (nowNanos() < until);
}

// 1 after pausing for `pause` microseconds, 0 once more than limit
// microseconds have passed since start.
int clogSleepWithCheck(long long start, long long limit, long pause) {
    if (nowMicros() - start > limit) return 0;
    struct timespec ts = {0, pause * 1000};
    nanosleep(&ts, nullptr);
    return 1;
}

// The calling thread's timer slack lowered while it sleeps for the lock,
// and set back as the wait ends.
class WaitTimerSlack {
public:
    void lower() {
#if defined(__linux__)
        if (lowered_) return;
        const int old = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (old <= 0 || static_cast<unsigned long>(old) <= kWaitTimerSlackNs) return;
        if (prctl(PR_SET_TIMERSLACK, kWaitTimerSlackNs, 0, 0, 0) == 0) {
            old_ = static_cast<unsigned long>(old);
            lowered_ = true;
        }
#endif
    }
    ~WaitTimerSlack() {
#if defined(__linux__)
        if (lowered_) prctl(PR_SET_TIMERSLACK, old_, 0, 0, 0);
#endif
    }

private:
    bool lowered_ = false;
    unsigned long old_ = 0;
};

// The lock reaches to the end of the file and beyond. It starts at the
// file's first byte, or, with `cover` bytes, that many bytes before the end:
// a range the kernel refuses (EINVAL) on a file shorter than that, so the
// lock call itself tells whether the file still covers the log, by the size
// it sees as it takes the lock, and no call of its own is needed for that.
// On a file as long as the log that range is the whole file. Were the file
// made longer behind the handle's back, the range would start past the first
// byte, but still overlap every lock on the file that reaches its end, as
// all locks taken on a log do, and exclude them the same.
int setLock(int fd, short type, uint32_t cover = 0) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = cover ? SEEK_END : SEEK_SET;
    fl.l_start = -static_cast<off_t>(cover);
    fl.l_len = 0;
    return clogsys::retry([&] { return fcntl(fd, F_SETLK, &fl); });
}

} // namespace

int clogSafeMutexLock() {
    const std::thread::id self = std::this_thread::get_id();
    if (iMutexThread.load(std::memory_order_relaxed) == self) {
        ++iMutexLockCount;
        return 0;
    }
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    mp.lock();
    iMutexThread.store(self, std::memory_order_relaxed);
    iMutexLockCount = 1;
    iMutexCancelState = cancelState;
    return 0;
}

int clogSafeMutexUnlock() {
    if (iMutexThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    if (--iMutexLockCount == 0) {
        const int cancelState = iMutexCancelState;
        iMutexThread.store(std::thread::id(), std::memory_order_relaxed);
        mp.unlock();
        pthread_setcancelstate(cancelState, nullptr);
    }
    return 0;
}

bool clogHoldsProcessLock() { return iMutexThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

namespace {

// fork(): the child gets a copy of the process lock as it stood, and only
// the forking thread. So fork waits for the lock (prepare takes it) and both
// sides let it go afterwards: the child starts with the lock free and every
// handle between operations (no record lock held; the child holds none of
// the parent's anyway). A thread that forks from inside a library call (a
// range read's callback) holds the lock already: nothing is taken, and the
// call goes on in both processes from where it was.
bool bForkTookLock = false; // written by the forking thread while it holds mp

void clogForkPrepare() noexcept {
    if (iMutexThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        bForkTookLock = false;
        return;
    }
    mp.lock();
    bForkTookLock = true;
}

void clogForkParent() noexcept {
    if (!bForkTookLock) return;
    bForkTookLock = false;
    mp.unlock();
}

// The child: the lock free, no owner, no count.
void clogForkChild() noexcept {
    if (!bForkTookLock) return;
    bForkTookLock = false;
    iMutexThread.store(std::thread::id(), std::memory_order_relaxed);
    iMutexLockCount = 0;
    mp.unlock();
}

const int iForkHandlers = pthread_atfork(clogForkPrepare, clogForkParent, clogForkChild);

} // namespace

namespace {

// This machine's own disk and memory file systems: the kernel keeps their
// files' sizes, and their flock(2) locks apart from record locks. Where
// flock is emulated with record locks (nfs, and cifs, fuse and cluster file
// systems may do so), a waiting writer's flock would be one more record
// lock over the whole file, so the writers' turn is not used there.
bool kernelOwnFileSystem(unsigned long type) {
    switch (type) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
        return true;
    default:
        return false;
    }
}

} // namespace

// Also notes, for the log the handle is opening, whether the writers' turn is
// used on its file system, and that the handle has not dated the file yet.
int clogIsLocalFile(ClogObject *h) {
    struct statfs sfs;
    h->turn = {};
    h->datedTick = 0;
    h->refusedOfLate = 0;
    if (fstatfs(h->fd, &sfs) != 0) return 0;
    if (sfs.f_type == kNfsSuperMagic) return 0;
    h->turn.usable = kernelOwnFileSystem(static_cast<unsigned long>(sfs.f_type)) ? 1 : 0;
    return 1;
}

// The file systems of this machine's own disks and memory, whose file sizes
// the kernel keeps itself, so that a lock range counted from the end of a
// file is placed by its size as it is. On a network file system the size
// the kernel holds may lag behind another machine's truncation; a seek to
// the end asks for it afresh.
int clogKernelKeepsSize(ClogObject *h) {
    struct statfs sfs;
    if (fstatfs(h->fd, &sfs) != 0) return 0;
    return kernelOwnFileSystem(static_cast<unsigned long>(sfs.f_type)) ? 1 : 0;
}

namespace {

// Whether a lock attempt that failed was refused for a lock another process
// holds; any other refusal (EACCES among them: access refused outright, a
// bad descriptor, no lock table) will not clear by waiting.
bool heldByAnother() { return errno == EAGAIN; }

// Nested acquisition: only a read lock raised to a write lock touches the
// file, with one attempt. A refusal is CLOG_ERR_LOCK at once: the caller
// holds the read lock meanwhile, and two processes each waiting to raise
// theirs would wait for each other.
int nestFileLock(ClogObject *h, short type) {
    if (type == F_WRLCK && h->lockType == F_RDLCK && h->isLocalFile) {
        if (setLock(h->fd, F_WRLCK) != 0) return heldByAnother() ? CLOG_ERR_LOCK : -1;
        h->lockType = F_WRLCK;
    }
    ++h->lockDepth;
    return 0;
}

// Where the lock call can check the file's size (Linux places a range
// counted from the end by the size it sees, and refuses one that would
// start before the first byte): the bytes the file must cover, else 0. Only
// for a log the handle holds whose file ended with the log, on a file system
// that keeps sizes in the kernel (sizedLock), and not while a file is laid
// out (it grows under the lock). The portable build checks the size apart,
// as other systems do.
uint32_t coverToCheck(const ClogObject *h, ClogLockFor purpose) {
#if defined(__linux__) && !defined(CLOG_PORTABLE)
    if (purpose == ClogLockFor::Log && clogHasLog(h) && h->sizedLock) return h->delegator.mapLength;
#else
    (void)h;
    (void)purpose;
#endif
    return 0;
}

// The budget's limit in microseconds.
long long budgetMicros(const ClogObject *h) {
    return (h->numRetries > 0 ? h->numRetries : kUnlimitedBudget) * 1000LL;
}

int tryFlock(int fd, int op) { return clogsys::retry([&] { return flock(fd, op | LOCK_NB); }); }

// The writers' turn. Record locks give a waiting writer no precedence: while
// readers' whole-file read locks overlap one another, as those of processes
// reading in a loop do, a write lock is never free to take. So a writer
// refused the lock takes an exclusive flock(2) on the log while it goes on
// trying, and readers look at that flock before they take their read locks:
// while it is held they hold back (ReaderLook), and the writer gets in as
// soon as the read locks already taken are let go. flock locks are apart
// from record locks on Linux, so the record locks stay as they are, and
// programs that take only those are kept apart from the library as before.
// The flock is taken only by a writer already refused: it costs nothing
// while nobody waits. Writers waiting together share one flock: one holds
// it, the others take it in turn as it comes free.
class WriterTurn {
public:
    explicit WriterTurn(ClogObject *h) : h_(h) {}
    ~WriterTurn() { leave(); }
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;

    // After a refusal: takes the turn when it is free.
    void claim() {
        if (h_->turn.held || !h_->turn.usable || bWriterTurnOff) return;
        ++clogLockCounts.flockCalls;
        if (tryFlock(h_->fd, LOCK_EX) == 0) h_->turn.held = 1;
    }
    // Lets the turn go: the wait is over, the record lock taken or given up.
    void leave() {
        if (!h_->turn.held) return;
        h_->turn.held = 0;
        ++clogLockCounts.flockCalls;
        flock(h_->fd, LOCK_UN);
    }

private:
    ClogObject *h_;
};

// Before a read lock, a look at the writers' turn, at most once every
// kLookEveryMicros for a handle: a writer that takes the turn keeps new
// readers out after that long at most, and readers pay two calls a
// millisecond while nobody waits. While the turn is held, the reader waits
// for it up to kLongestHoldBackMicros (or its budget, if less), and then
// takes its read lock whatever: writers that keep the turn taken, one
// after another, do not shut readers out either.
constexpr long long kLookEveryMicros = 1000;
constexpr long long kLongestHoldBackMicros = 10000;
constexpr long kHoldBackPauseMicros = 50;
// A writer lets the turn go once it is in, or after its budget. A turn
// found taken at every look for longer than kForeignAfterMicros (above the
// default budget) is taken to be another program's flock on the log: the
// handle then does not look for kNoLookMicros.
constexpr long long kForeignAfterMicros = 300000;
constexpr long long kNoLookMicros = 5000000;

void readerLook(ClogObject *h) {
    if (!h->turn.usable || bWriterTurnOff) return;
    const long long now = nowMicros();
    if (now - h->turn.lookedAt < kLookEveryMicros) return;
    h->turn.lookedAt = now;
    ++clogLockCounts.flockCalls;
    if (tryFlock(h->fd, LOCK_SH) != 0) {
        if (errno != EWOULDBLOCK) return; // no turn to look at: read as before
        ++clogLockCounts.holdBacks;
        if (!h->turn.takenSince) h->turn.takenSince = now;
        const long long limit = std::min(kLongestHoldBackMicros, budgetMicros(h));
        WaitTimerSlack slack;
        slack.lower();
        for (;;) {
            if (!clogSleepWithCheck(now, limit, kHoldBackPauseMicros)) {
                if (now - h->turn.takenSince > kForeignAfterMicros) {
                    h->turn.lookedAt = now + kNoLookMicros;
                    h->turn.takenSince = 0;
                }
                return;
            }
            ++clogLockCounts.flockCalls;
            if (tryFlock(h->fd, LOCK_SH) == 0) break;
            if (errno != EWOULDBLOCK) return;
        }
    }
    h->turn.takenSince = 0;
    ++clogLockCounts.flockCalls;
    flock(h->fd, LOCK_UN);
}

// Takes the record lock, waiting up to the budget: numRetries milliseconds
// from the first refusal. With `cover`, the lock's range also checks that the
// file covers that many bytes. 0, CLOG_ERR_LOCK, CLOG_ERR_NOTCLOG (shorter)
// or -1.
int waitForRecordLock(ClogObject *h, short type, uint32_t cover) {
    const long long limit = budgetMicros(h);
    long long start = 0;
    bool refused = false;
    long pause = kFirstPauseMicros;
    long long gap = h->refusedOfLate > kBusyRefusedOfLate ? kBusyGapNs : kFirstGapNs;
    unsigned spins = 0;
    WaitTimerSlack slack;
    WriterTurn turn(h);
    if (type == F_RDLCK) readerLook(h);
    for (;; ++clogLockCounts.refusals) {
        ++clogLockCounts.attempts;
        if (setLock(h->fd, type, cover) == 0) {
            h->refusedOfLate += (refused ? 128 : 0) - h->refusedOfLate / 8;
            break;
        }
        if (errno == EINVAL && cover) return CLOG_ERR_NOTCLOG;
        if (!heldByAnother()) return -1;
        if (!refused) {
            start = nowMicros();
            refused = true;
        }
        const long long waited = nowMicros() - start;
        // A writer out for longer than writers keep one another waiting is
        // kept out by readers: it takes the writers' turn (and tries to,
        // while another writer holds it, at each attempt from then on).
        if (type == F_WRLCK && waited >= kSpinMicros) turn.claim();
        if (waited < kSpinMicros && waited <= limit) {
            if (++spins % kYieldEvery == 0) {
                ++clogLockCounts.yields;
                sched_yield();
            } else {
                waitInPlace(waited >= kLateMicros ? kLateGapNs : gap);
                gap = gap * 2 < kLongestGapNs ? gap * 2 : kLongestGapNs;
            }
            continue;
        }
        slack.lower();
        ++clogLockCounts.sleeps;
        if (!clogSleepWithCheck(start, limit, pause)) return CLOG_ERR_LOCK;
        pause = pause * 2 < kLongestPauseMicros ? pause * 2 : kLongestPauseMicros;
    }
    return 0;
}

// The steps that begin an operation at the outermost acquisition, before it
// reads a byte, in the order clogSafeFileLock takes them.

// The record lock, waited for within the budget (none on nfs). Where the lock
// range checks the file's size, the method is told so.
int takeRecordLock(ClogObject *h, short type, ClogLockFor purpose) {
    Delegator &d = h->delegator;
    d.coverChecked = 0;
    if (!h->isLocalFile) return 0;
    const uint32_t cover = coverToCheck(h, purpose);
    if (const int rc = waitForRecordLock(h, type, cover); rc != 0) return rc;
    d.coverChecked = cover != 0;
    return 0;
}

// The method drops what it kept from before and checks that the file still
// covers the log; skipped while a new file is laid out, as it grows under
// the lock.
int runMethodHook(ClogObject *h, ClogLockFor purpose) {
    Delegator &d = h->delegator;
    if (purpose != ClogLockFor::Log || !d.begin) return 0;
    return d.begin(&d);
}

// The method's view of the whole file from its first byte, or NULL: asked
// for once, for the header check and the slot access.
char *wholeFileView(ClogObject *h) {
    Delegator &d = h->delegator;
    return d.view ? d.view(&d, 0, d.mapLength) : nullptr;
}

// The file's header must still name the log the handle holds; skipped while
// a new file is laid out, and while the handle holds no log yet (opening
// reads the header under this lock).
int checkHeaderStands(ClogObject *h, ClogLockFor purpose, const char *whole) {
    if (purpose != ClogLockFor::Log || !clogHasLog(h)) return 0;
    return clogCheckHeader(h, whole);
}

// Right before the outermost release.
void endOperation(ClogObject *h) {
    clogDropSlotAccess(h);
    Delegator &d = h->delegator;
    if (d.end) d.end(&d);
}

} // namespace

// Only the outermost acquisition touches the file. The nesting is counted
// even without record locks (nfs), so that the storage method still drops
// what it buffered at the outermost acquisition and release.
int clogSafeFileLock(ClogObject *h, short type, ClogLockFor purpose) {
    if (h->lockDepth > 0) return nestFileLock(h, type);
    if (const int rc = takeRecordLock(h, type, purpose); rc != 0) return rc;
    h->lockDepth = 1;
    h->lockType = type;
    int rc = runMethodHook(h, purpose);
    char *const whole = rc == 0 ? wholeFileView(h) : nullptr;
    if (rc == 0) rc = checkHeaderStands(h, purpose, whole);
    if (rc != 0) {
        h->lockDepth = 0;
        if (h->isLocalFile) setLock(h->fd, F_UNLCK);
        return rc;
    }
    clogChooseSlotAccess(h, whole);
    return 0;
}

int clogSafeFileUnlock(ClogObject *h) {
    if (--h->lockDepth > 0) return 0;
    endOperation(h);
    if (!h->isLocalFile) return 0;
    return setLock(h->fd, F_UNLCK) == 0 ? 0 : -1;
}
