#include "follower.h"

#include "clogtools.h"
#include "stopping.h"

#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace clogtools {

std::string missedText(uint32_t from, uint64_t count) {
    if (count == 1) return "missed 1 line, " + std::to_string(from);
    const uint32_t last = static_cast<uint32_t>(from + (count - 1));
    return "missed " + std::to_string(count) + " lines, " + std::to_string(from) + " to " + std::to_string(last);
}

namespace {

// FNV-1a: the text of a line, to tell it again after a reopen.
uint64_t textHash(const char *text, size_t len) {
    uint64_t h = 1469598103934665603ull;
    for (size_t k = 0; k < len; ++k) h = (h ^ static_cast<unsigned char>(text[k])) * 1099511628211ull;
    return h;
}

} // namespace

using budgets::kFollowNameCheckMs;

LogFollower::LogFollower(const char *path, bool byName)
    : path_(path), byName_(byName), names_(kFollowNameCheckMs) {}

LogFollower::~LogFollower() {
    if (inotify_ >= 0) close(inotify_);
    clog_destroy(h_);
}

bool LogFollower::open(bool watched) {
    h_ = openLog(path_, 0);
    if (!h_) return false;
    if (watched) watch();
    return true;
}

// Set before the first read, so that no append after it goes unnoticed.
// Appends through a mapping raise no modify event, but the library touches
// the file's times after each one. A watch is moved, never added again, when
// the log is reopened. Without inotify the waits' timeout alone drives the
// reads.
void LogFollower::watch() {
    if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    if (wd_ >= 0) inotify_rm_watch(inotify_, wd_);
    wd_ = inotify_add_watch(inotify_, path_, IN_MODIFY | IN_ATTRIB);
}

int LogFollower::startAtOldest() {
    uint32_t first = 0;
    const int rc = clog_first_abs_rec(h_, &first);
    next_ = rc == CLOG_OK ? first : 0;
    lastValid_ = false;
    return rc;
}

// Whether the log now open holds the last line handed over, with its text;
// true when that cannot be told (no line handed over yet, or the line is
// no longer stored), so that the creation time decides alone.
bool LogFollower::holdsLastLine() {
    if (!lastValid_) return true;
    char *text = nullptr;
    const int rc = clog_read_abs_rec(h_, lastSeq_, &text);
    if (rc == CLOG_SOF) return true;
    // The copy ends with a newline the line did not have.
    const size_t len = text ? std::strlen(text) : 0;
    const bool same = rc == CLOG_OK && len > 0 && textHash(text, len - 1) == lastHash_;
    std::free(text);
    return same;
}

namespace {

struct Reading {
    LogFollower *follower;
    LineSink *sink;
};

} // namespace

int handOverLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Reading &r = *static_cast<Reading *>(ctx);
    LogFollower &f = *r.follower;
    if (seq != f.next_) {
        r.sink->gap(f.next_, seq - f.next_);
        f.next_ = seq;
    }
    const Take take = r.sink->line(seq, text, len, flags);
    if (take != Take::StopBefore) {
        f.next_ = seq + 1;
        f.lastSeq_ = seq;
        f.lastHash_ = textHash(text, len);
        f.lastValid_ = true;
    }
    return take != Take::Line;
}

int LogFollower::read(uint32_t count, LineSink &sink) {
    Reading r{this, &sink};
    const int rc = clog_read_range(h_, next_, count, handOverLine, &r);
    if (rc == CLOG_SOF) {
        // The gap ends at the oldest line when that lies within the range.
        uint32_t first = 0, skip = count;
        if (clog_first_abs_rec(h_, &first) == CLOG_OK && later(first, next_) && first - next_ < count)
            skip = first - next_;
        sink.gap(next_, skip);
        next_ += skip;
    }
    return rc;
}

Reopened LogFollower::applyRule(int status) {
    if (status == CLOG_ERR_NOTCLOG) return reopen();
    if (byName_ && names_.due()) return reopen();
    return Reopened::No;
}

Reopened LogFollower::reopen() {
    const uint32_t created = clog_get_createtime(h_);
    int moved = 0;
    if (clog_reopen(h_, 0, &moved) != CLOG_OK || !moved) return Reopened::No;
    names_.restart();
    if (inotify_ >= 0) watch();
    uint32_t newest = 0;
    // A log put in place by a resize keeps the creation time, the numbers
    // and the lines; a new one made within the same second shares only the
    // first.
    if (clog_last_abs_rec(h_, &newest) == CLOG_OK && clog_get_createtime(h_) == created &&
        !later(next_, newest + 1) && holdsLastLine())
        return Reopened::SameLog;
    startAtOldest();
    return Reopened::OtherLog;
}

bool LogFollower::pastNewest(bool *empty, uint32_t *newest) {
    const int rc = clog_last_abs_rec(h_, newest);
    *empty = rc == CLOG_NOLINES;
    // The first line a log ever gets is numbered 0.
    if (*empty) return next_ != 0;
    return rc == CLOG_OK && later(next_, *newest + 1);
}

int LogFollower::wait(int ms, struct pollfd *extra, nfds_t nExtra) {
    std::vector<struct pollfd> fds = {{wakePipe[0], POLLIN, 0}, {inotify_, POLLIN, 0}};
    fds.insert(fds.end(), extra, extra + nExtra);
    const int n = poll(fds.data(), fds.size(), ms);
    for (nfds_t k = 0; k < nExtra; ++k) extra[k].revents = fds[2 + k].revents;
    if (n > 0 && (fds[1].revents & POLLIN)) {
        char events[4096];
        while (::read(inotify_, events, sizeof events) > 0) {
        }
    }
    return n;
}

} // namespace clogtools
