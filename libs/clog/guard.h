// The one preamble of the public operations on a handle, and its undoing.
//
// In this order: the handle (CLOG_ERR_NULL for NULL), the process lock, what
// the operation needs of the handle (a writable one: CLOG_ERR_WRITEPERM,
// which a closed handle answers too; a log: CLOG_ERR_NOTCLOG), then the
// file lock for reading or writing (its status: CLOG_ERR_LOCK, -1, or
// CLOG_ERR_NOTCLOG for a log replaced behind the handle). A step that fails
// ends the preamble there; the operation then returns status() and writes
// none of its out values. What was taken is released when the guard goes:
// the file lock first, then the process lock; their results are not
// reported.
#ifndef CLOG_GUARD_H
#define CLOG_GUARD_H

#include "handle.h"
#include "locks.h"

#include <fcntl.h>

enum class ClogNeeds {
    Handle,      // any handle, with or without a log
    Log,         // a handle holding a log
    WritableLog, // a handle holding a log opened for writing
};

// No file lock taken by the constructor (F_RDLCK is 0 on Linux).
constexpr short kClogNoFileLock = -1;

class ClogGuard {
public:
    ClogGuard(ClogObject *h, ClogNeeds needs, short lockType = kClogNoFileLock) : h_(h) {
        if (!h) {
            status_ = CLOG_ERR_NULL;
            return;
        }
        clogSafeMutexLock();
        processLocked_ = true;
        if (needs == ClogNeeds::WritableLog && h->openMode != O_RDWR) status_ = CLOG_ERR_WRITEPERM;
        else if (needs != ClogNeeds::Handle && !clogHasLog(h)) status_ = CLOG_ERR_NOTCLOG;
        else if (lockType != kClogNoFileLock) lockFile(lockType);
    }
    ~ClogGuard() {
        releaseFile();
        if (processLocked_) clogSafeMutexUnlock();
    }
    ClogGuard(const ClogGuard &) = delete;
    ClogGuard &operator=(const ClogGuard &) = delete;

    // true while every step so far succeeded.
    explicit operator bool() const { return status_ == CLOG_OK; }
    int status() const { return status_; }

    // The file lock, where an operation takes it after work of its own under
    // the process lock alone, or takes it again after releaseFile(): its
    // status, which becomes the guard's. Only after the checks succeeded.
    int lockFile(short type, ClogLockFor purpose = ClogLockFor::Log) {
        status_ = clogSafeFileLock(h_, type, purpose);
        fileLocked_ = status_ == CLOG_OK;
        return status_;
    }
    // Lets the file lock go before the guard does (work left to do under the
    // process lock alone).
    void releaseFile() {
        if (!fileLocked_) return;
        fileLocked_ = false;
        clogSafeFileUnlock(h_);
    }

private:
    ClogObject *h_;
    int status_ = CLOG_OK;
    bool processLocked_ = false;
    bool fileLocked_ = false;
};

#endif
