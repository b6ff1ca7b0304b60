// Lines read from one log into JSON items for a reply or an event: the
// fields ringcat --json gives, the time each line is merged by, the gaps
// told as items of their own.
#ifndef RINGWEB_COLLECT_H
#define RINGWEB_COLLECT_H

#include "follower.h"
#include "selection.h"

#include <cstdint>
#include <deque>
#include <string>

namespace ringweb {

// A line without a stamp before it in its log counts as the earliest.
constexpr int64_t kNoTime = INT64_MIN;
// One read call takes at most this much; the rest comes in the next call,
// under a lock of its own.
constexpr size_t kBatchLines = 1024;
constexpr size_t kBatchBytes = 256 * 1024;

struct Item {
    int64_t key;      // the time it is merged by
    std::string json; // one object, no newline
    uint32_t seq;     // the number of the line, or the last one a gap covers
    bool line;        // a line of the log, not a notice of ours
};

class Collector : public clogtools::LineSink {
public:
    // label: the log's name, given with several logs; NULL with one.
    Collector(const Selection &sel, const char *label) : sel_(sel), label_(label) {}

    std::deque<Item> items;
    bool quietGap = false;  // a gap met now is not told (before the first line wanted)
    bool pastUntil = false; // a line stamped well after `until` was met
    size_t lines = 0, bytes = 0; // read by the current call

    bool full() const { return lines >= kBatchLines || bytes >= kBatchBytes; }
    void startBatch() { lines = bytes = 0; }
    // The gap not yet told, as an item.
    void flushGap();
    // A notice that the log was replaced, or another item of ours.
    void addNotice(std::string json);
    const char *label() const { return label_; }

    void gap(uint32_t from, uint64_t count) override;
    // The old log of a replacement could not be read to its end: told as
    // {"unread":FROM}.
    void unread(const char *path, uint32_t from) override;
    clogtools::Take line(uint32_t seq, const char *text, size_t len, int flags) override;

private:
    std::string labelMember() const;

    const Selection &sel_;
    const char *label_;
    int64_t key_ = kNoTime; // the stamp of the last stamped line read
    uint64_t missed_ = 0;
    uint32_t missedFrom_ = 0;
};

} // namespace ringweb

#endif
