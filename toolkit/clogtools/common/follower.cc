#include "follower.h"

#include "clogtools.h"
#include "format.h"
#include "stopping.h"

#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace clogtools {

std::string missedText(uint32_t from, uint64_t count) {
    if (count == 1) return "missed 1 line, " + std::to_string(from);
    const uint32_t last = static_cast<uint32_t>(from + (count - 1));
    return "missed " + std::to_string(count) + " lines, " + std::to_string(from) + " to " + std::to_string(last);
}

using budgets::kFollowNameCheckMs;

LogFollower::LogFollower(const char *path, bool byName)
    : path_(path), byName_(byName), names_(kFollowNameCheckMs) {}

LogFollower::~LogFollower() {
    if (inotify_ >= 0) close(inotify_);
    clog_destroy(h_);
    if (copyFd_ >= 0) close(copyFd_);
}

void LineSink::unread(const char *path, uint32_t from) {
    failFile(path, "the replaced log could not be read to its end: lines from " + std::to_string(from) +
                       " on may be missed");
}

bool LogFollower::open(bool watched) {
    h_ = openLog(path_, 0);
    if (!h_) return false;
    if (watched) watch();
    return true;
}

bool LogFollower::openAgain(bool watched) {
    int moved = 0;
    if (clog_reopen(h_, budgets::kReopenWaitMs, &moved) != CLOG_OK || !moved) return false;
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
    const bool same = rc == CLOG_OK && len > 0 && lastText_.compare(0, std::string::npos, text, len - 1) == 0;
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
    if (take != Take::Line) f.stopped_ = true;
    if (take != Take::StopBefore) {
        f.next_ = seq + 1;
        f.lastSeq_ = seq;
        // Only the last line's text is ever looked at: a copy into the
        // room the one before it left is far cheaper than hashing each.
        f.lastText_.assign(text, len);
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

Reopened LogFollower::applyRule(int status, LineSink &sink) {
    if (status == CLOG_ERR_NOTCLOG || pending_) return reopen(sink);
    if (byName_ && names_.due()) {
        // A name that still leads to the file held is left alone: an
        // operation finds a log made again in place.
        struct stat held, named;
        if (copyFd_ < 0 && fstat(clog_get_fd(h_), &held) == 0 && stat(path_, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return Reopened::No;
        return reopen(sink);
    }
    return Reopened::No;
}

int LogFollower::round(uint32_t count, LineSink &sink, Reopened *r) {
    lastRc_ = CLOG_OK;
    *r = applyRule(CLOG_OK, sink);
    if (*r != Reopened::No || pending_) return CLOG_OK;
    const int rc = read(count, sink);
    lastRc_ = rc;
    if (rc != CLOG_ERR_NOTCLOG) return rc;
    *r = applyRule(rc, sink);
    return *r != Reopened::No || pending_ ? CLOG_OK : rc;
}

bool LogFollower::quiet() const {
    return h_ && inotify_ >= 0 && wd_ >= 0 && !byName_ && !pending_ && copyFd_ < 0 &&
           (lastRc_ == CLOG_OK || lastRc_ == CLOG_EOF || lastRc_ == CLOG_SOF || lastRc_ == CLOG_NOLINES);
}

// Reads the log held to its end; false when that end is not reached yet
// (the sink stopped, or the lock stayed busy): the next round goes on.
bool LogFollower::readToEnd(LineSink &sink) {
    // Bounded: a writer that goes on into the old log is followed a round
    // at a time.
    constexpr int kReadsPerRound = 64;
    for (int k = 0; k < kReadsPerRound; ++k) {
        stopped_ = false;
        const int rc = read(UINT32_MAX, sink);
        if (stopped_) return false;
        if (rc == CLOG_OK || rc == CLOG_SOF) continue;
        if (rc == CLOG_EOF || rc == CLOG_NOLINES) return true;
        if (rc == CLOG_ERR_LOCK) return false;
        if (rc == CLOG_ERR_NOTCLOG && copyFd_ < 0) {
            unsigned char first = 0;
            // A log made again in place has nothing left of the old one.
            if (pread(clog_get_fd(h_), &first, 1, 0) != 1 || first != clogfmt::kRetiredByte) return true;
            if (readRetiredCopy()) continue;
        }
        sink.unread(path_, next_);
        return true;
    }
    return false;
}

// A retired log can no longer be opened: its lines are read from a copy
// with its first byte put back, in memory. False when that cannot be made.
bool LogFollower::readRetiredCopy() {
    const int fd = clog_get_fd(h_);
    struct stat st;
    unsigned char head[2];
    // Held in memory while it is read: a larger log is said to be missed.
    constexpr off_t kLargestCopy = off_t{1} << 30;
    if (fstat(fd, &st) != 0 || st.st_size > kLargestCopy || pread(fd, head, 2, 0) != 2) return false;
    const int copy = memfd_create("clog-retired", MFD_CLOEXEC);
    if (copy < 0) return false;
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    bool ok = true;
    while (ok && at < st.st_size) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), at);
        ok = n > 0 && pwrite(copy, buf.data(), static_cast<size_t>(n), at) == n;
        at += n > 0 ? n : 0;
    }
    // The text form's magic begins "#!", the binary form's 0x18 0x67.
    const unsigned char magic = head[1] == static_cast<unsigned char>(clogfmt::kTextMagic[1])
                                    ? static_cast<unsigned char>(clogfmt::kTextMagic[0])
                                    : static_cast<unsigned char>(clogfmt::kBinMagic >> 24);
    ok = ok && pwrite(copy, &magic, 1, 0) == 1;
    ClogObject *h = ok ? clog_create() : nullptr;
    const std::string name = "/proc/self/fd/" + std::to_string(copy);
    // The copy must be the log the handle held, not one made since.
    if (!h || clog_open_file(h, name.c_str(), 0) != CLOG_OK || clog_get_createtime(h) != clog_get_createtime(h_) ||
        clog_get_num_lines(h) != clog_get_num_lines(h_) || clog_get_line_length(h) != clog_get_line_length(h_) ||
        clog_get_form(h) != clog_get_form(h_)) {
        clog_destroy(h);
        close(copy);
        return false;
    }
    clog_destroy(h_);
    h_ = h;
    copyFd_ = copy;
    return true;
}

Reopened LogFollower::reopen(LineSink &sink) {
    pending_ = !readToEnd(sink);
    if (pending_) return Reopened::No;
    const uint32_t created = clog_get_createtime(h_);
    int moved = 0;
    if (copyFd_ >= 0) {
        // The new log, once the name gives it.
        int rc;
        ClogObject *h = tryOpenLog(path_, 0, &rc);
        if (!h) {
            pending_ = true;
            return Reopened::No;
        }
        clog_destroy(h_);
        h_ = h;
        close(copyFd_);
        copyFd_ = -1;
    } else if (clog_reopen(h_, 0, &moved) != CLOG_OK || !moved) {
        return Reopened::No;
    }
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

bool LogFollower::openWhenThere(bool *failed) {
    *failed = false;
    struct stat st;
    if (stat(path_, &st) != 0) return false;
    const long long now = monotonicMs();
    if (appearedMs_ < 0) appearedMs_ = now;
    int rc;
    ClogObject *h = tryOpenLog(path_, 0, &rc);
    if (!h && now - appearedMs_ < budgets::kReopenWaitMs) return false;
    clog_destroy(h);
    if (!open(true)) {
        *failed = true;
        return false;
    }
    startAtOldest();
    return true;
}

void LogFollower::drainChanges() {
    char events[4096];
    while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
    }
}

int LogFollower::wait(int ms, struct pollfd *extra, nfds_t nExtra) {
    LogFollower *self = this;
    return waitAny(&self, 1, ms, extra, nExtra);
}

int LogFollower::waitAny(LogFollower *const *logs, size_t n, int ms, struct pollfd *extra, nfds_t nExtra) {
    std::vector<struct pollfd> fds = {{wakePipe[0], POLLIN, 0}};
    for (size_t k = 0; k < n; ++k) fds.push_back({logs[k]->inotify_, POLLIN, 0});
    fds.insert(fds.end(), extra, extra + nExtra);
    const int got = poll(fds.data(), fds.size(), ms);
    for (nfds_t k = 0; k < nExtra; ++k) extra[k].revents = fds[1 + n + k].revents;
    for (size_t k = 0; got > 0 && k < n; ++k)
        if (fds[1 + k].revents & POLLIN) logs[k]->drainChanges();
    return got;
}

} // namespace clogtools
