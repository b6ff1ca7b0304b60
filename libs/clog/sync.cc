// Putting stored lines on stable storage: the sync call and the per-handle
// policy.
#include "handle.h"
#include "locks.h"

#include <cerrno>
#include <unistd.h>

int clogSyncFile(ClogObject *h) {
    // Every writer's lines are in the file's pages, whether stored through a
    // mapping or by positioned writes: one data sync of the descriptor
    // covers them all.
    int rc;
    do rc = ::fdatasync(h->fd);
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : CLOG_OK;
}

extern "C" int clog_sync(ClogObject *h) {
    if (!h) return CLOG_ERR_NULL;
    ClogProcessLock pl;
    if (!clogHasLog(h) || h->fd < 0) return CLOG_ERR_NOTCLOG;
    return clogSyncFile(h);
}

extern "C" int clog_set_sync(ClogObject *h, int policy) {
    if (!h) return CLOG_ERR_NULL;
    if (policy != CLOG_SYNC_NONE && policy != CLOG_SYNC_EACH) {
        errno = EINVAL;
        return -1;
    }
    ClogProcessLock pl;
    h->syncPolicy = policy;
    return CLOG_OK;
}
