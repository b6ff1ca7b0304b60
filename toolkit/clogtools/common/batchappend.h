// Appending lines to one or more logs in batches: the lines gathered for a
// log go in with one append, a line the log refuses as too long is cut
// until it fits, lines that could not be stored are counted and told in the
// log before the next ones, and each log is synced by a policy.
#ifndef CLOGTOOLS_BATCHAPPEND_H
#define CLOGTOOLS_BATCHAPPEND_H

#include "clog.h"
#include "follow.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace clogtools {

class BatchAppender {
public:
    struct Settings {
        // Milliseconds an append waits for a log another process keeps locked.
        int lockBudgetMs = 1000;
        // How often each log's name is looked at for a replaced file.
        long long nameCheckMs = 1000;
        // Lines stored reach stable storage at most this many milliseconds
        // later (0: right after each store); negative: only when asked
        // (urgent lines, syncAll).
        long long syncIntervalMs = -1;
        // What one log gathers before full() says it is time to store.
        size_t maxLines = 2048;
        size_t maxBytes = 1 << 20;
    };
    // Makes the whole line, in the caller's form, of a report of the
    // appender's own ("lost 3 messages that could not be stored (...)").
    using Report = std::function<std::string(const std::string &text)>;

    BatchAppender(const Settings &s, Report report);
    ~BatchAppender();
    BatchAppender(const BatchAppender &) = delete;
    BatchAppender &operator=(const BatchAppender &) = delete;

    // Opens the log at path for appending; its index, or -1 when it cannot
    // be opened (the reason said on standard error).
    int open(const std::string &path);
    size_t count() const { return logs_.size(); }
    const std::string &path(size_t i) const;

    // Queues a line (without its newline) for log i; an urgent one is
    // synced right after it is stored.
    void add(size_t i, const std::string &line, bool urgent = false);
    // Whether some log gathered a batch's worth.
    bool full() const;
    // Stores what each log gathered, one append a log, then syncs the logs
    // whose policy says so. Failures are said on standard error and the
    // lines lost told in the log later.
    void store();
    // Milliseconds until a sync falls due (0: now); -1 when none is pending.
    long long msUntilSync() const;
    // Syncs every log holding lines not yet synced.
    void syncAll();
    // Each log reopened by the rule when another file is under its name.
    void reopen();

private:
    struct Log;
    void storeOne(Log &l);
    int storeOneByOne(Log &l, size_t *stored);
    void sync(Log &l);

    Settings s_;
    Report report_;
    std::vector<std::unique_ptr<Log>> logs_;
};

} // namespace clogtools

#endif
