#include "batchappend.h"

#include "clogtime.h"
#include "clogtools.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace clogtools {

namespace {
std::string countOf(uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }
} // namespace

struct BatchAppender::Log {
    explicit Log(long long nameCheckMs) : names(nameCheckMs) {}
    ~Log() { clog_destroy(h); }

    size_t index = 0;
    std::string path;
    ClogObject *h = nullptr;
    NameWatch names;
    std::string batch;         // lines, each ended by a newline
    std::vector<size_t> ends;  // end of each line in batch, past its newline
    std::vector<uint64_t> ids; // the caller's id of each line (0: the appender's own)
    bool urgent = false;       // a line of the batch wants a sync at once
    uint64_t lost = 0;         // lines not stored, not yet told in the log
    std::string lostWhy;
    long long unsyncedSince = -1; // when the oldest line not yet synced was stored
    std::string syncFailure, reopenFailure;
};

BatchAppender::BatchAppender(const Settings &s, Report report) : s_(s), report_(std::move(report)) {}

BatchAppender::~BatchAppender() = default;

int BatchAppender::open(const std::string &path) {
    auto l = std::make_unique<Log>(s_.nameCheckMs);
    l->index = logs_.size();
    l->path = path;
    l->h = openLog(path.c_str(), 1, s_.openLockMs);
    if (!l->h) return -1;
    clog_set_num_retries(l->h, s_.lockBudgetMs);
    // Kept by every reopening of the handle (clog.h).
    if (s_.syncEachAppend) clog_set_sync(l->h, CLOG_SYNC_EACH);
    // It appends by the reopening policy from the start (appendByRule): a
    // replacement of the log while it waits for lines goes ahead.
    clog_keep_mark(l->h);
    l->names.restart();
    logs_.push_back(std::move(l));
    return static_cast<int>(logs_.size() - 1);
}

const std::string &BatchAppender::path(size_t i) const { return logs_[i]->path; }

void BatchAppender::add(size_t i, const std::string &line, bool urgent, uint64_t id) {
    Log &l = *logs_[i];
    l.batch += line;
    l.batch += '\n';
    l.ends.push_back(l.batch.size());
    l.ids.push_back(id);
    l.urgent = l.urgent || urgent;
}

bool BatchAppender::full() const {
    for (const auto &l : logs_)
        if (l->ends.size() >= s_.maxLines || l->batch.size() >= s_.maxBytes) return true;
    return false;
}

bool BatchAppender::store() {
    failures_.clear();
    bool all = true;
    for (auto &l : logs_) all = storeOne(*l) && all;
    const long long now = monotonicMs();
    for (auto &l : logs_) {
        const bool due = l->unsyncedSince >= 0 && s_.syncIntervalMs >= 0 && now - l->unsyncedSince >= s_.syncIntervalMs;
        if (l->urgent || due) all = sync(*l) && all;
        l->urgent = false;
    }
    return all;
}

long long BatchAppender::msUntilSync() const {
    if (s_.syncIntervalMs < 0) return -1;
    long long soonest = -1;
    const long long now = monotonicMs();
    for (const auto &l : logs_) {
        if (l->unsyncedSince < 0) continue;
        const long long left = l->unsyncedSince + s_.syncIntervalMs - now;
        const long long wait = left > 0 ? left : 0;
        if (soonest < 0 || wait < soonest) soonest = wait;
    }
    return soonest;
}

bool BatchAppender::syncAll() {
    failures_.clear();
    bool all = true;
    for (auto &l : logs_)
        if (l->unsyncedSince >= 0) all = sync(*l) && all;
    return all;
}

bool BatchAppender::sync(Log &l) {
    if (l.unsyncedSince < 0) return true;
    const int rc = clog_sync(l.h);
    const int error = errno;
    if (rc == CLOG_OK) {
        l.unsyncedSince = -1;
        l.syncFailure.clear();
        return true;
    }
    if (!s_.tellFailures) {
        failures_.push_back({l.index, 0, rc, true, error});
        return false;
    }
    const std::string text = "cannot sync: " + statusText(rc, true);
    if (text != l.syncFailure) failFile(l.path.c_str(), text);
    l.syncFailure = text;
    return false;
}

void BatchAppender::echo(const char *data, size_t n) const {
    if (s_.echo) std::fwrite(data, 1, n, s_.echo);
}

bool BatchAppender::storeOne(Log &l) {
    if (l.batch.empty()) return true;
    // Lines lost earlier are told before the ones that follow them.
    const uint64_t reported = l.lost;
    if (reported > 0) {
        l.lost = 0;
        std::string pending;
        pending.swap(l.batch);
        std::vector<size_t> ends;
        ends.swap(l.ends);
        std::vector<uint64_t> ids;
        ids.swap(l.ids);
        l.batch = report_("lost " + countOf(reported) + " that could not be stored (" + l.lostWhy + ")");
        l.batch += '\n';
        l.ends.push_back(l.batch.size());
        l.ids.push_back(0);
        const size_t shift = l.batch.size();
        l.batch += pending;
        for (size_t e : ends) l.ends.push_back(e + shift);
        l.ids.insert(l.ids.end(), ids.begin(), ids.end());
    }
    int rc = appendByRule(l.h, l.batch.c_str(), l.names);
    size_t stored = 0;
    if (rc == CLOG_OK) {
        stored = l.ends.size();
        echo(l.batch.data(), l.batch.size());
    } else if (rc == CLOG_ERR_TOOLONG) {
        rc = storeOneByOne(l, &stored);
    }
    const int error = errno; // for status -1
    // Under CLOG_SYNC_EACH the append itself synced them.
    if (stored > 0 && l.unsyncedSince < 0 && !s_.syncEachAppend) l.unsyncedSince = monotonicMs();
    const bool fine = rc == CLOG_OK;
    if (!fine && !s_.tellFailures) {
        failures_.push_back({l.index, l.ids[stored], rc, false, error});
    } else if (!fine) {
        // The report, when there was one, came first.
        const size_t mine = reported > 0 && stored == 0 ? 1 : 0;
        const size_t failed = l.ends.size() - stored - mine;
        l.lostWhy = statusText(rc, true);
        failFile(l.path.c_str(), l.lostWhy + "; " + countOf(failed) + " not stored");
        l.lost += (mine ? reported : 0) + failed;
    }
    const bool refused =
        std::any_of(failures_.begin(), failures_.end(), [&](const Failure &f) { return f.log == l.index && !f.sync; });
    l.batch.clear();
    l.ends.clear();
    l.ids.clear();
    // A line left out and told later was not stored either.
    return fine && !refused && l.lost == 0;
}

// A line the log refuses (longer than it can hold) is cut until it fits,
// so that no message goes missing without a trace; or, when the caller
// reports such lines itself, left out. *stored counts the lines done with
// (stored, cut or left out); a failure of another kind stops there.
int BatchAppender::storeOneByOne(Log &l, size_t *stored) {
    size_t from = 0;
    for (size_t k = 0; k < l.ends.size(); ++k) {
        const size_t end = l.ends[k];
        const std::string line = l.batch.substr(from, end - from - 1);
        from = end;
        int rc = appendByRule(l.h, line.c_str(), l.names);
        std::string kept = line;
        size_t keep = line.size();
        while (rc == CLOG_ERR_TOOLONG && s_.cutTooLong && keep > 64) {
            keep = keep > 65000 ? 65000 : keep / 2;
            kept = line.substr(0, keep) + " [cut from " + std::to_string(line.size()) + " bytes]";
            rc = appendByRule(l.h, kept.c_str(), l.names);
        }
        if (rc == CLOG_ERR_TOOLONG && !s_.tellFailures) {
            failures_.push_back({l.index, l.ids[k], rc, false, 0});
        } else if (rc == CLOG_ERR_TOOLONG && !s_.cutTooLong) {
            // Lost like any line not stored, and told in the log.
            l.lostWhy = statusText(rc, true);
            failFile(l.path.c_str(), l.lostWhy + "; " + countOf(1) + " not stored");
            ++l.lost;
        } else if (rc != CLOG_OK) {
            return rc;
        } else {
            kept += '\n';
            echo(kept.data(), kept.size());
        }
        ++*stored;
    }
    return CLOG_OK;
}

void BatchAppender::reopen() {
    for (auto &l : logs_) {
        const int rc = clog_reopen(l->h, 0, nullptr);
        const std::string text = rc == CLOG_OK ? std::string() : statusText(rc, false);
        if (!text.empty() && text != l->reopenFailure) failFile(l->path.c_str(), "cannot reopen: " + text);
        l->reopenFailure = text;
    }
}

} // namespace clogtools
