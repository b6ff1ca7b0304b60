#include "batchappend.h"

#include "clogtime.h"
#include "clogtools.h"

#include <utility>

namespace clogtools {

namespace {
std::string countOf(uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }
} // namespace

struct BatchAppender::Log {
    explicit Log(long long nameCheckMs) : names(nameCheckMs) {}
    ~Log() { clog_destroy(h); }

    std::string path;
    ClogObject *h = nullptr;
    NameWatch names;
    std::string batch;         // lines, each ended by a newline
    std::vector<size_t> ends;  // end of each line in batch, past its newline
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
    l->path = path;
    l->h = openLog(path.c_str(), 1);
    if (!l->h) return -1;
    clog_set_num_retries(l->h, s_.lockBudgetMs);
    clog_keep_mark(l->h); // it appends by the reopening policy (appendByRule)
    l->names.restart();
    logs_.push_back(std::move(l));
    return static_cast<int>(logs_.size() - 1);
}

const std::string &BatchAppender::path(size_t i) const { return logs_[i]->path; }

void BatchAppender::add(size_t i, const std::string &line, bool urgent) {
    Log &l = *logs_[i];
    l.batch += line;
    l.batch += '\n';
    l.ends.push_back(l.batch.size());
    l.urgent = l.urgent || urgent;
}

bool BatchAppender::full() const {
    for (const auto &l : logs_)
        if (l->ends.size() >= s_.maxLines || l->batch.size() >= s_.maxBytes) return true;
    return false;
}

void BatchAppender::store() {
    for (auto &l : logs_) storeOne(*l);
    const long long now = monotonicMs();
    for (auto &l : logs_) {
        const bool due = l->unsyncedSince >= 0 && s_.syncIntervalMs >= 0 && now - l->unsyncedSince >= s_.syncIntervalMs;
        if (l->urgent || due) sync(*l);
        l->urgent = false;
    }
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

void BatchAppender::syncAll() {
    for (auto &l : logs_)
        if (l->unsyncedSince >= 0) sync(*l);
}

void BatchAppender::sync(Log &l) {
    if (l.unsyncedSince < 0) return;
    const int rc = clog_sync(l.h);
    const std::string text = rc == CLOG_OK ? std::string() : "cannot sync: " + statusText(rc, true);
    if (!text.empty() && text != l.syncFailure) failFile(l.path.c_str(), text);
    l.syncFailure = text;
    if (rc == CLOG_OK) l.unsyncedSince = -1;
}

void BatchAppender::storeOne(Log &l) {
    if (l.batch.empty()) return;
    // Lines lost earlier are told before the ones that follow them.
    const uint64_t reported = l.lost;
    if (reported > 0) {
        l.lost = 0;
        std::string pending;
        pending.swap(l.batch);
        std::vector<size_t> ends;
        ends.swap(l.ends);
        l.batch = report_("lost " + countOf(reported) + " that could not be stored (" + l.lostWhy + ")");
        l.batch += '\n';
        l.ends.push_back(l.batch.size());
        const size_t shift = l.batch.size();
        l.batch += pending;
        for (size_t e : ends) l.ends.push_back(e + shift);
    }
    int rc = appendByRule(l.h, l.batch.c_str(), l.names);
    size_t stored = rc == CLOG_OK ? l.ends.size() : 0;
    if (rc == CLOG_ERR_TOOLONG) rc = storeOneByOne(l, &stored);
    if (stored > 0 && l.unsyncedSince < 0) l.unsyncedSince = monotonicMs();
    if (rc != CLOG_OK) {
        // The report, when there was one, came first.
        const size_t mine = reported > 0 && stored == 0 ? 1 : 0;
        const size_t failed = l.ends.size() - stored - mine;
        l.lostWhy = statusText(rc, true);
        failFile(l.path.c_str(), l.lostWhy + "; " + countOf(failed) + " not stored");
        l.lost = (mine ? reported : 0) + failed;
    }
    l.batch.clear();
    l.ends.clear();
}

// A line the log refuses (longer than it can hold) is cut until it fits,
// so that no message goes missing without a trace.
int BatchAppender::storeOneByOne(Log &l, size_t *stored) {
    size_t from = 0;
    for (size_t end : l.ends) {
        const std::string line = l.batch.substr(from, end - from - 1);
        from = end;
        int rc = appendByRule(l.h, line.c_str(), l.names);
        size_t keep = line.size();
        while (rc == CLOG_ERR_TOOLONG && keep > 64) {
            keep = keep > 65000 ? 65000 : keep / 2;
            const std::string cut = line.substr(0, keep) + " [cut from " + std::to_string(line.size()) + " bytes]";
            rc = appendByRule(l.h, cut.c_str(), l.names);
        }
        if (rc != CLOG_OK) return rc;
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
