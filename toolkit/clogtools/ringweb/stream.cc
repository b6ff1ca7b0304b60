#include "stream.h"

#include "clogtime.h"
#include "clogtools.h"
#include "snapshot.h"
#include "stop.h"

#include <cstring>
#include <poll.h>
#include <unistd.h>

using clogtools::later;

namespace ringweb {

struct EventStream::Source {
    Source(const std::string &path, const Selection &sel, bool several)
        : follower(path.c_str(), true), collector(sel, several ? path.c_str() : nullptr) {}
    clogtools::LogFollower follower;
    Collector collector;
};

EventStream::EventStream(const std::vector<std::string> &logs, Selection sel) : logs_(logs), sel_(std::move(sel)) {}

EventStream::~EventStream() = default;

namespace {

std::string replacedJson(const std::string &path) {
    std::string s = "{\"replaced\":";
    clogtools::appendJsonString(s, path.data(), path.size());
    return s + "}";
}

} // namespace

void EventStream::event(const char *kind, const std::string &json) {
    if (kind) out_ += std::string("event: ") + kind + "\n";
    out_ += "id: " + formatId(pos_) + "\ndata: " + json + "\n\n";
}

bool EventStream::start(const std::string &lastId, int *status, std::string *body) {
    std::vector<Position> asked;
    bool identified = false;
    if (!lastId.empty() && !parseId(lastId, logs_.size(), &asked, &identified)) {
        *status = 400;
        *body = errorJson("invalid event id '" + lastId.substr(0, kMostWord) + "'");
        return false;
    }
    out_ = "retry: 2000\n\n";
    std::vector<std::string> notices;
    for (size_t k = 0; k < logs_.size(); ++k) {
        all_.push_back(std::make_unique<Source>(logs_[k], sel_, logs_.size() > 1));
        Source &s = *all_.back();
        if (!s.follower.open(true)) {
            *status = 500;
            *body = errorJson(logs_[k] + ": cannot be opened");
            return false;
        }
        ClogObject *h = s.follower.handle();
        const uint32_t created = clog_get_createtime(h);
        bool empty;
        uint32_t newest;
        if (lastId.empty()) {
            // New lines only: after the newest one.
            s.follower.setNext(clog_last_abs_rec(h, &newest) == CLOG_OK ? newest + 1 : 0);
            s.collector.quietGap = true;
        } else {
            s.follower.setNext(asked[k].last + 1);
            // An id of another log under the name, or past this one's end:
            // the log was made anew, and all of it is new.
            if ((identified && asked[k].created != created) || s.follower.pastNewest(&empty, &newest)) {
                s.follower.startAtOldest();
                s.collector.quietGap = true;
                notices.push_back(replacedJson(logs_[k]));
            }
        }
        pos_.push_back(Position{created, s.follower.next() - 1});
    }
    for (const std::string &n : notices) event("notice", n);
    return true;
}

// Every item the sources hold, in time order, the first log given on a tie.
void EventStream::emitMerged() {
    for (auto &s : all_) s->collector.flushGap();
    for (;;) {
        int best = -1;
        for (size_t k = 0; k < all_.size(); ++k) {
            const auto &items = all_[k]->collector.items;
            if (!items.empty() &&
                (best < 0 || items.front().key < all_[best]->collector.items.front().key))
                best = static_cast<int>(k);
        }
        if (best < 0) break;
        Item &it = all_[best]->collector.items.front();
        pos_[best].last = it.seq;
        event(it.line ? nullptr : "notice", it.json);
        all_[best]->collector.items.pop_front();
    }
    // Lines passed over by the filters are dealt with too.
    for (size_t k = 0; k < all_.size(); ++k) pos_[k].last = all_[k]->follower.next() - 1;
}

// One bounded read of each log, its lines turned into events. False when a
// log cannot be read any more.
bool EventStream::readRound(bool *again) {
    *again = false;
    for (size_t k = 0; k < all_.size(); ++k) {
        Source &s = *all_[k];
        s.collector.startBatch();
        clogtools::Reopened r;
        // The follower's round: the lines, the name looked at when due, a
        // refused log reopened; the old log read to its end first.
        const int rc = s.follower.round(static_cast<uint32_t>(kBatchLines), s.collector, &r);
        // A busy lock is waited out; a refused log is reopened by the rule.
        if (rc != CLOG_OK && rc != CLOG_EOF && rc != CLOG_SOF && rc != CLOG_ERR_LOCK && rc != CLOG_ERR_NOTCLOG) {
            emitMerged();
            event("notice", errorJson(logs_[k] + ": " + clogtools::statusText(rc, false)));
            return false;
        }
        if (rc == CLOG_OK && s.collector.full()) *again = true;
        if (r == clogtools::Reopened::No) continue;
        // What was read from the old log goes first, under its identity.
        emitMerged();
        pos_[k] = Position{clog_get_createtime(s.follower.handle()), s.follower.next() - 1};
        if (r == clogtools::Reopened::OtherLog) s.collector.quietGap = true;
        event("notice", replacedJson(logs_[k]));
        *again = true;
    }
    emitMerged();
    return true;
}

// Waits for a change of any log, a stop, or the client to go away (false).
bool EventStream::waitForChange(int ms) {
    struct pollfd client = {clientFd_, POLLRDHUP, 0};
    std::vector<clogtools::LogFollower *> logs;
    for (auto &s : all_) logs.push_back(&s->follower);
    const int n = clogtools::LogFollower::waitAny(logs.data(), logs.size(), ms, &client, 1);
    return !(n > 0 && clientFd_ >= 0 && (client.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

ssize_t EventStream::fill(char *buf, size_t max) {
    // A name is looked at this often, as ringcat -F does.
    constexpr int kPollMs = 200;
    const long long quietUntil = clogtools::monotonicMs() + kKeepAliveMs;
    while (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
        if (ended_ || stopAsked.load()) return -1;
        bool again;
        if (!readRound(&again)) ended_ = true;
        if (!out_.empty() || again) continue;
        const long long left = quietUntil - clogtools::monotonicMs();
        if (left <= 0) {
            out_ = ": keep-alive\n\n";
            break;
        }
        if (!waitForChange(left < kPollMs ? static_cast<int>(left) : kPollMs)) return -2;
    }
    const size_t n = std::min(max, out_.size() - sent_);
    std::memcpy(buf, out_.data() + sent_, n);
    sent_ += n;
    return static_cast<ssize_t>(n);
}

} // namespace ringweb
