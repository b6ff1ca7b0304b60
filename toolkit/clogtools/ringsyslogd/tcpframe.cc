#include "tcpframe.h"

namespace ringsyslogd {

void StreamFramer::feed(const char *p, size_t n, const Out &out) {
    while (n > 0) {
        if (skip_ > 0) {
            const size_t drop = n < skip_ ? n : skip_;
            skip_ -= drop;
            p += drop;
            n -= drop;
            continue;
        }
        if (skipLine_) {
            size_t i = 0;
            while (i < n && p[i] != '\n') ++i;
            if (i == n) return;
            skipLine_ = false;
            p += i + 1;
            n -= i + 1;
            continue;
        }
        // Take only what keeps the buffer within its bound, then frame it.
        const size_t room = max_ + 16 > buf_.size() ? max_ + 16 - buf_.size() : 0;
        const size_t take = n < room ? n : room;
        buf_.append(p, take);
        p += take;
        n -= take;
        while (!buf_.empty() && skip_ == 0 && !skipLine_ && step(out)) {
        }
        if (take == 0 && skip_ == 0 && !skipLine_) break; // a full buffer always frames
    }
}

// Frames one message off the front of the buffer; false when more bytes
// are needed first.
bool StreamFramer::step(const Out &out) {
    if (buf_[0] >= '1' && buf_[0] <= '9') {
        size_t i = 0;
        size_t len = 0;
        while (i < buf_.size() && i < 10 && buf_[i] >= '0' && buf_[i] <= '9') len = len * 10 + static_cast<size_t>(buf_[i++] - '0');
        if (i == buf_.size()) return false;
        if (buf_[i] == ' ') {
            const size_t start = i + 1;
            if (len <= max_) {
                if (buf_.size() - start < len) return false;
                out(buf_.substr(start, len), false);
                buf_.erase(0, start + len);
                return true;
            }
            if (buf_.size() - start < max_) return false;
            out(buf_.substr(start, max_), true);
            skip_ = len - max_;
            // What of the rest is already here is dropped at once.
            const size_t here = buf_.size() - start - max_;
            const size_t drop = here < skip_ ? here : skip_;
            skip_ -= drop;
            const std::string rest = buf_.substr(start + max_ + drop);
            buf_ = rest;
            return true;
        }
        // Digits not followed by a space: not a count, so a line.
    }
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
        std::string m = buf_.substr(0, nl);
        if (!m.empty() && m.back() == '\r') m.pop_back();
        buf_.erase(0, nl + 1);
        if (!m.empty()) out(m, false);
        return true;
    }
    if (buf_.size() < max_) return false;
    out(buf_.substr(0, max_), true);
    // The rest of the line goes, as far as it is here already.
    const size_t end = buf_.find('\n', max_);
    if (end != std::string::npos) {
        buf_.erase(0, end + 1);
    } else {
        buf_.clear();
        skipLine_ = true;
    }
    return true;
}

void StreamFramer::finish(const Out &out) {
    while (!buf_.empty() && skip_ == 0 && !skipLine_ && step(out)) {
    }
    if (skip_ == 0 && !skipLine_ && !buf_.empty()) {
        // A last message without its newline, or a count cut short.
        std::string m;
        m.swap(buf_);
        while (!m.empty() && (m.back() == '\r' || m.back() == '\n')) m.pop_back();
        if (!m.empty()) out(m, false);
    }
    buf_.clear();
}

} // namespace ringsyslogd
