// The handle's life cycle, its accessors and the status messages.
#include "handle.h"
#include "guard.h"
#include "robust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Takes a handle from allocation to release and answers questions about it. clogReleaseFile gives
// back what an open log owns and clogInit then marks the handle closed; closing and dropping a log
// run them in that order, as clogInit overwrites the descriptors and the path without releasing
// them. The entry points that work on an existing handle hold the process lock through a
// ClogGuard, while these three helpers take no lock and rely on their caller for it.
void clogInit(ClogObject *h) {
    h->fileName = nullptr;
    h->fd = -1;
    h->openMode = 0;
    h->isValid = 0;
    h->relBase = 0;
    h->firstSeq = 0;
    h->firstSlot = 0;
    h->firstKnown = 0;
    h->lastSlot = 0;
    h->endsSeen.valid = false;
    h->sizedLock = 0;
    h->lineLength = 0;
    h->numLines = 0;
    h->lockDepth = 0;
    h->isTextFormat = 0;
    h->isEmpty = 1;
    h->numRetries = kClogDefaultRetries;
    h->syncPolicy = CLOG_SYNC_NONE;
    h->retiring = 0;
    h->lastRoundCalls = 0;
    h->slotView = nullptr;
    h->headerLen = 0;
    h->reopenMark = -1;
    Delegator &d = h->delegator;
    d.accessMode = kClogMappingAccess;
    clogClearSlots(&d);
}

void clogReleaseFile(ClogObject *h) {
    if (h->reopenMark >= 0) ::close(h->reopenMark);
    h->reopenMark = -1;
    if (!h->fileName) return;
    Delegator &d = h->delegator;
    bool fdClosed = false;
    if (d.close) {
        // Read before the method's close runs: when the method owns the descriptor, closing the
        // same number again below could hit one that another thread has just opened.
        fdClosed = d.ownsFd != 0;
        d.close(&d);
    }
    if (!fdClosed && h->fd >= 0) clogsys::closeOnce(h->fd);
    h->fd = -1;
    std::free(h->fileName);
    h->fileName = nullptr;
}

// With no log open nothing is reset, so a lock budget set on a closed handle stays; otherwise
// clogInit puts it back to 200 ms.
void clogDropLog(ClogObject *h) {
    if (!h->fileName) return;
    const int mode = h->delegator.accessMode;
    const int policy = h->syncPolicy;
    clogReleaseFile(h);
    clogInit(h);
    h->delegator.accessMode = mode;
    h->syncPolicy = policy;
}

extern "C" {

ClogObject *clog_create(void) {
    // Zeroed because clogInit leaves some fields alone, createTime and turn among them.
    auto *h = static_cast<ClogObject *>(std::calloc(1, sizeof(ClogObject)));
    if (!h) return nullptr;
    clogInit(h);
    // The zero from calloc would be a valid descriptor number.
    h->delegator.fd = -1;
    return h;
}

void clog_close_file(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return;
    clogReleaseFile(h);
    clogInit(h);
}

void clog_destroy(ClogObject *h) {
    // Under the process lock: closing the descriptor drops every record lock
    // this process holds on the file, also one that another thread's call
    // on another handle of the file relies on.
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return;
    clogReleaseFile(h);
    // The guard outlives the handle here. That works because it took no file lock: its destructor
    // then only unlocks the process lock and does not touch h.
    std::free(h);
}

int clog_setAccessMode(ClogObject *h, int mode) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return g.status();
    h->delegator.accessMode = mode;
    return CLOG_OK;
}

// The accessors want a handle; a NULL one is answered harmlessly.
void clog_set_num_retries(ClogObject *h, int count) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return;
    // 0 stands for no limit, so a count of -5 gives the longest wait, not a single try.
    h->numRetries = count < 0 ? 0 : count;
}

int clog_get_num_retries(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return 0;
    return h->numRetries;
}

uint16_t clog_get_line_length(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return 0;
    if (!h->isValid) return 0;
    // Negative in tiny slots: a text form slot length of 10 gives 10 - 17 = -7, answered as 0
    // rather than wrapped to 65529.
    long f = clogFinalCapacity(h);
    return static_cast<uint16_t>(f > 0 ? f : 0);
}

uint32_t clog_get_createtime(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return 0;
    return h->createTime;
}

int clog_get_fd(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return -1;
    return h->fd;
}

uint32_t clog_get_num_lines(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return 0;
    return h->isValid ? h->numLines : 0;
}

uint16_t clog_get_slot_length(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return 0;
    return h->isValid ? h->lineLength : 0;
}

int clog_get_form(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return -1;
    return h->isValid ? (h->isTextFormat ? 1 : 0) : -1;
}

const char *clog_error_str(int status) {
    // Indexed by status code, so the order must follow the enum in clog.h: 9 gives "No lines are
    // available.", and 13 is past the end.
    static const char *const messages[] = {
        "No Error.",
        "Circular Log object is NULL (malloc error?).",
        "UNIX System Error.",
        "Ran out of memory.",
        "Circular logging EOF.",
        "Circular logging SOF.",
        "Line too long.",
        "File is not Circular Log file.",
        "Tried to open a file which doesn't exist.",
        "No lines are available.",
        "Could not lock file for writing.",
        "Write permission denied.",
        "Read permission denied.",
    };
    if (status < 0) return std::strerror(errno);
    if (static_cast<size_t>(status) < sizeof messages / sizeof messages[0]) return messages[status];
    return "Unknown Error.";
}

} // extern "C"
