// The two locks: one recursive lock for the whole process, and each handle's
// whole-file record lock, nested per handle.
//
// Order: the process lock first, then the file lock; released in the reverse
// order. A wait for a busy record lock holds the process lock, so every other
// thread's call into the library waits with it.
#ifndef CLOG_LOCKS_H
#define CLOG_LOCKS_H

#include "clog.h"

#include <pthread.h>

int clogSafeMutexLock();
int clogSafeMutexUnlock();
// Whether the calling thread holds the process lock (is inside the library).
bool clogHoldsProcessLock();

// What a file lock is taken for: an operation on a log, or laying out a new
// file, which a laid-out log's checks (the file covers the mapping) would
// refuse as it is extended only under the lock.
enum class ClogLockFor { Log, Layout };
// Takes the handle's file lock for reading (F_RDLCK) or writing (F_WRLCK).
// Only the outermost acquisition waits, within the handle's budget, and
// begins the operation; a nested one only counts, and raises a read lock to
// a write lock with one attempt (CLOG_ERR_LOCK when that is refused).
int clogSafeFileLock(ClogObject *h, short type, ClogLockFor purpose = ClogLockFor::Log);
int clogSafeFileUnlock(ClogObject *h);
// 1 unless the file lies on nfs (no record locks). Also notes whether the
// writers' turn is used on the file's file system (locks.cc).
int clogIsLocalFile(ClogObject *h);
// 1 where the file lies on a file system whose sizes the kernel keeps itself
// (a disk or memory one), so that the file lock can check the size.
int clogKernelKeepsSize(ClogObject *h);

// What waiting for record locks cost this process so far, for the
// benchmarks and tests: record lock attempts and refusals, the yields and
// sleeps between them, the flock(2) calls of the writers' turn, and the
// looks of readers that found it taken and held back. Changed under the
// process lock.
struct ClogLockCounts {
    unsigned long long attempts, refusals, yields, sleeps, flockCalls, holdBacks;
};
extern ClogLockCounts clogLockCounts;
// For the benchmarks: the writers' turn used (the default) or not, in this
// process, from now on.
void clogSetWriterTurn(bool on);

// Defers the calling thread's cancellation while it is inside the library,
// as a thread cancelled at a lock wait (a cancellation point) would leave
// behind what it held: a group registered, waiting calls never told. A
// request made meanwhile acts at the thread's first cancellation point once
// it is out. The process lock defers it for as long as it is held; this
// guard covers what a call does before it takes it (group commit).
class ClogCancelDeferred {
public:
    ClogCancelDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~ClogCancelDeferred() { pthread_setcancelstate(old_, nullptr); }
    ClogCancelDeferred(const ClogCancelDeferred &) = delete;
    ClogCancelDeferred &operator=(const ClogCancelDeferred &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// Scoped process lock.
class ClogProcessLock {
public:
    ClogProcessLock() { clogSafeMutexLock(); }
    ~ClogProcessLock() { clogSafeMutexUnlock(); }
    ClogProcessLock(const ClogProcessLock &) = delete;
    ClogProcessLock &operator=(const ClogProcessLock &) = delete;
};

// Scoped file lock; released on destruction only when it was obtained.
// Declare it after the ClogProcessLock so that it is released first.
class ClogFileLock {
public:
    ClogFileLock(ClogObject *h, short type, ClogLockFor purpose = ClogLockFor::Log)
        : h_(h), status_(clogSafeFileLock(h, type, purpose)) {}
    ~ClogFileLock() {
        if (status_ == 0) clogSafeFileUnlock(h_);
    }
    int status() const { return status_; }
    ClogFileLock(const ClogFileLock &) = delete;
    ClogFileLock &operator=(const ClogFileLock &) = delete;

private:
    ClogObject *h_;
    int status_;
};

// Tells the processor the thread is spinning on a value another thread
// will change (a short wait in place, cheaper than a system call).
inline void clogCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

#endif
