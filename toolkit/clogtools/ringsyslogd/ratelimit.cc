/*
 * Limits each sender by a fixed window that opens with its first message and counts what is
 * refused. admit() finds or creates the sender's bucket and take() charges it; refusals become a
 * report when the bucket's next window opens or a sweep erases it. Reports gather in one list
 * until the caller collects them. Times must come from one clock that doesn't run backwards.
 */
#include "ratelimit.h"

#include <cerrno>
#include <cstdlib>

namespace ringsyslogd {

long long parseDurationMs(const std::string &text) {
    // A leading digit is required because strtod would also accept blanks, signs, "inf" and "nan".
    if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || v < 0 || v > 1e9) return -1;
    const std::string unit(end);
    double ms;
    if (unit.empty() || unit == "s") ms = v * 1000;
    else if (unit == "ms") ms = v;
    else if (unit == "m" || unit == "min") ms = v * 60000;
    else if (unit == "h") ms = v * 3600000;
    else return -1;
    // Rounds to the nearest millisecond: "1.5s" gives 1500, "0.4ms" gives 0, which parse() refuses
    // as an interval.
    return static_cast<long long>(ms + 0.5);
}

RateLimiter::RateLimiter(uint32_t burst, long long intervalMs, size_t maxSenders)
    : burst_(burst), intervalMs_(intervalMs), maxSenders_(maxSenders) {
    shared_.who = "other senders (past " + std::to_string(maxSenders) + " senders, they share one limit)";
}

bool RateLimiter::parse(const std::string &text, uint32_t *burst, long long *intervalMs, std::string *why) {
    const size_t slash = text.find('/');
    *why = "invalid rate limit '" + text + "': BURST/INTERVAL expected, as 100/10s, or off";
    if (slash == std::string::npos || slash == 0) return false;
    const std::string b = text.substr(0, slash);
    // Nine digits always fit in uint32_t, so the conversion can neither throw nor wrap.
    if (b.find_first_not_of("0123456789") != std::string::npos || b.size() > 9) return false;
    *burst = static_cast<uint32_t>(std::stoul(b));
    *intervalMs = parseDurationMs(text.substr(slash + 1));
    if (*burst == 0 || *intervalMs <= 0) return false;
    return true;
}

bool RateLimiter::take(Bucket &b, long long nowMs) {
    // With 100/10s and a first message at 5000, the 101st before 15000 is refused; one at 15000
    // opens a new window and reports the refusals.
    if (nowMs - b.start >= intervalMs_ || b.count == 0) {
        b.start = nowMs;
        b.count = 0;
        if (b.suppressed > 0) {
            reports_.push_back({b.who, b.suppressed});
            b.suppressed = 0;
        }
    }
    if (b.count >= burst_) {
        ++b.suppressed;
        return false;
    }
    ++b.count;
    return true;
}

// Senders whose interval is over hold nothing worth keeping but their
// count, which is told now.
void RateLimiter::sweep(long long nowMs) {
    // At most one walk per interval, or a flood of new keys against a full table would scan it for
    // each message.
    if (lastSweep_ >= 0 && nowMs - lastSweep_ < intervalMs_) return;
    lastSweep_ = nowMs;
    for (auto it = table_.begin(); it != table_.end();) {
        if (nowMs - it->second.start >= intervalMs_) {
            if (it->second.suppressed > 0) reports_.push_back({it->second.who, it->second.suppressed});
            it = table_.erase(it);
        } else {
            ++it;
        }
    }
}

bool RateLimiter::admit(const std::string &key, long long nowMs, const std::function<std::string()> &describe) {
    auto it = table_.find(key);
    if (it == table_.end()) {
        if (table_.size() >= maxSenders_) sweep(nowMs);
        if (table_.size() >= maxSenders_) return take(shared_, nowMs);
        it = table_.emplace(key, Bucket()).first;
        it->second.who = describe();
    }
    return take(it->second, nowMs);
}

std::vector<RateLimiter::Suppressed> RateLimiter::takeReports() {
    std::vector<Suppressed> r;
    r.swap(reports_);
    return r;
}

std::vector<RateLimiter::Suppressed> RateLimiter::takeAll() {
    // Counts already queued come first; those still in buckets are zeroed once copied, so none is
    // told twice.
    std::vector<Suppressed> r = takeReports();
    for (auto &e : table_) {
        if (e.second.suppressed > 0) r.push_back({e.second.who, e.second.suppressed});
        e.second.suppressed = 0;
    }
    if (shared_.suppressed > 0) r.push_back({shared_.who, shared_.suppressed});
    shared_.suppressed = 0;
    return r;
}

} // namespace ringsyslogd
