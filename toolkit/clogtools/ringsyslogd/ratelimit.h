// Keeping one sender from drowning the rest: each sender may have BURST
// messages stored in an interval, and what it sends past that is counted
// instead. The table of senders is bounded, since network addresses can be
// forged: past its bound, new senders share one bucket.
#ifndef RINGSYSLOGD_RATELIMIT_H
#define RINGSYSLOGD_RATELIMIT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ringsyslogd {

class RateLimiter {
public:
    struct Suppressed {
        std::string who;
        uint64_t count;
    };

    RateLimiter(uint32_t burst, long long intervalMs, size_t maxSenders = 4096);

    // Whether a message of the sender keyed `key` may be stored at nowMs.
    // `describe` names the sender in words, asked once when it is new.
    // Senders let through again after messages of theirs were suppressed
    // are put in reports().
    bool admit(const std::string &key, long long nowMs, const std::function<std::string()> &describe);
    // The counts of senders let through again since the last call.
    std::vector<Suppressed> takeReports();
    // Every count still held (at a stop).
    std::vector<Suppressed> takeAll();
    size_t senders() const { return table_.size(); }

    // "BURST/INTERVAL", the interval as 10s, 500ms, 1m or a number of
    // seconds. False, with *why, when it is not.
    static bool parse(const std::string &text, uint32_t *burst, long long *intervalMs, std::string *why);

private:
    struct Bucket {
        std::string who;
        long long start = 0;
        uint32_t count = 0;
        uint64_t suppressed = 0;
    };
    bool take(Bucket &b, long long nowMs);
    void sweep(long long nowMs);

    uint32_t burst_;
    long long intervalMs_;
    size_t maxSenders_;
    long long lastSweep_ = -1;
    std::unordered_map<std::string, Bucket> table_;
    Bucket shared_;
    std::vector<Suppressed> reports_;
};

// A duration: a number followed by ms, s, m or h, or nothing for seconds.
// -1 when text is not one.
long long parseDurationMs(const std::string &text);

} // namespace ringsyslogd

#endif
