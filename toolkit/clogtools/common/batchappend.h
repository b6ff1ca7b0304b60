// Appending lines to one or more logs in batches: the lines gathered for a
// log go in with one append, a line the log refuses as too long is cut
// until it fits (or left out and reported to the caller), lines that could
// not be stored are counted and told in the log before the next ones (or
// reported to the caller, line by line), and each log is synced by a
// policy. ringsyslogd and ringlog write through it.
#ifndef CLOGTOOLS_BATCHAPPEND_H
#define CLOGTOOLS_BATCHAPPEND_H

#include "clog.h"
#include "follow.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
        // Milliseconds the opening waits for it (negative: the library's
        // default).
        int openLockMs = -1;
        // How often each log's name is looked at for a replaced file.
        long long nameCheckMs = 1000;
        // Lines stored reach stable storage at most this many milliseconds
        // later (0: right after each store); negative: only when asked
        // (urgent lines, syncAll).
        long long syncIntervalMs = -1;
        // Each append returns once its lines are on stable storage, in the
        // library's order that a power cut cannot tear (CLOG_SYNC_EACH):
        // what store() stored is synced when it returns.
        bool syncEachAppend = false;
        // A line its log refuses as too long is cut until it fits; false:
        // it is left out, and reported in failures().
        bool cutTooLong = true;
        // The appender says its failures on standard error and tells the
        // lines lost in the log before the next ones; false: it says
        // nothing, and each failure is reported in failures() for the
        // caller to say.
        bool tellFailures = true;
        // Each line stored is written here too, with its newline, as it is
        // stored (nullptr: nowhere).
        FILE *echo = nullptr;
        // What one log gathers before full() says it is time to store.
        size_t maxLines = 2048;
        size_t maxBytes = 1 << 20;
    };
    // Makes the whole line, in the caller's form, of a report of the
    // appender's own ("lost 3 messages that could not be stored (...)").
    using Report = std::function<std::string(const std::string &text)>;

    // What a round left undone, when tellFailures is off.
    struct Failure {
        size_t log;  // the log's index
        uint64_t id; // the id add() was given for the line
        int status;  // CLOG_ERR_TOOLONG: this line alone was left out
                     // (cutTooLong off); another: this line and the rest of
                     // the log's batch were not stored
        bool sync;   // the sync of the log failed (id 0): stored, maybe
                     // not on stable storage
        int error;   // errno for status -1, to tell why
    };

    BatchAppender(const Settings &s, Report report);
    ~BatchAppender();
    BatchAppender(const BatchAppender &) = delete;
    BatchAppender &operator=(const BatchAppender &) = delete;

    // Opens the log at path for appending; its index, or -1 when it cannot
    // be opened (the reason said on standard error).
    int open(const std::string &path);
    size_t count() const { return logs_.size(); }
    const std::string &path(size_t i) const;

    // Queues a line (without its newline; a record's continuation lines
    // after newlines inside it) for log i; an urgent one is synced right
    // after it is stored. id names the line in failures().
    void add(size_t i, const std::string &line, bool urgent = false, uint64_t id = 0);
    // Whether some log gathered a batch's worth.
    bool full() const;
    // Stores what each log gathered, one append a log, then syncs the logs
    // whose policy says so. Failures are said on standard error and the
    // lines lost told in the log later, or (tellFailures off) listed in
    // failures(). True when every line was stored (and synced when due).
    bool store();
    // The failures of the last store() or syncAll(), in the order met
    // (always empty when tellFailures is on).
    const std::vector<Failure> &failures() const { return failures_; }
    // Milliseconds until a sync falls due (0: now); -1 when none is pending.
    long long msUntilSync() const;
    // Syncs every log holding lines not yet synced; true when all were.
    bool syncAll();
    // Each log reopened by the rule when another file is under its name.
    void reopen();

private:
    struct Log;
    bool storeOne(Log &l);
    int storeOneByOne(Log &l, size_t *stored);
    bool sync(Log &l);
    void echo(const char *data, size_t n) const;

    Settings s_;
    Report report_;
    std::vector<std::unique_ptr<Log>> logs_;
    std::vector<Failure> failures_;
};

} // namespace clogtools

#endif
