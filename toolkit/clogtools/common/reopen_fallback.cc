// clog_reopen for the commands while the library they are built with lacks
// it: the same answers, through the public calls and the handle's fields.
#include "clog.h"
#include "clog_internal.h"

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>

// Brings h back to the log its file name leads to now. Each round first checks whether h already
// holds that file, then tries the name on a spare handle, and opens h itself only after that try
// succeeds.
extern "C" int clog_reopen(ClogObject *h, int waitMs, int *reopened) {
    if (reopened) *reopened = 0;
    if (!h) return CLOG_ERR_NULL;
    if (!h->fileName) return CLOG_ERR_NOTCLOG;
    const std::string path = h->fileName;
    const int mode = h->openMode == O_RDWR ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
    for (;;) {
        struct stat byName, byFd;
        if (stat(path.c_str(), &byName) == 0 && fstat(h->fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
            byName.st_ino == byFd.st_ino) {
            // The number in seq is not used: only the return code matters, since the same file may
            // have stopped being a log.
            uint32_t seq;
            if (clog_last_abs_rec(h, &seq) != CLOG_ERR_NOTCLOG) return CLOG_OK;
        }
        ClogObject *probe = clog_create();
        if (!probe) return CLOG_ERR_NOMEM;
        int rc = clog_open_file(probe, path.c_str(), mode);
        clog_destroy(probe);
        if (rc == CLOG_OK) {
            // The retry count set on h is kept across the open, whether it succeeds or fails.
            const int budget = clog_get_num_retries(h);
            rc = clog_open_file(h, path.c_str(), mode);
            clog_set_num_retries(h, budget);
            if (rc == CLOG_OK && reopened) *reopened = 1;
            return rc;
        }
        // Checked after a try, so waitMs of 0 or less still gives one; 12 gives tries at about 0,
        // 5, 10 and 15 ms.
        if (std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
