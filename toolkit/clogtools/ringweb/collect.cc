#include "collect.h"

#include "clogtools.h"
#include "stamps.h"

#include <cstring>

namespace ringweb {

std::string Collector::labelMember() const {
    if (!label_) return std::string();
    std::string s = "\"log\":";
    clogtools::appendJsonString(s, label_, std::strlen(label_));
    return s + ",";
}

void Collector::flushGap() {
    if (missed_ == 0) return;
    const uint32_t last = static_cast<uint32_t>(missedFrom_ + (missed_ - 1));
    std::string json = "{" + labelMember() + "\"missed\":" + std::to_string(missed_) +
                       ",\"first\":" + std::to_string(missedFrom_) + ",\"last\":" + std::to_string(last) + "}";
    items.push_back(Item{key_, std::move(json), last, false});
    missed_ = 0;
}

void Collector::addNotice(std::string json) {
    flushGap();
    items.push_back(Item{key_, "{" + labelMember() + json.substr(1), 0, false});
}

void Collector::unread(const char *, uint32_t from) {
    flushGap();
    items.push_back(Item{key_, "{" + labelMember() + "\"unread\":" + std::to_string(from) + "}", from - 1, false});
}

void Collector::gap(uint32_t from, uint64_t count) {
    if (quietGap) return;
    if (missed_ == 0) missedFrom_ = from;
    missed_ += count;
}

// As ringcat takes lines by time: each by its own stamp, or that of the
// nearest stamped line before it; reading ends only at a line stamped well
// after the range, since stamps may go back a little.
clogtools::Take Collector::line(uint32_t seq, const char *text, size_t len, int flags) {
    const bool headless = (flags & CLOG_LINE_HEADLESS) != 0;
    int64_t t;
    const bool stamped = !headless && ringcat::lineStamp(text, len, sel_.now, &t);
    if (sel_.haveUntil && stamped && t - kSlackUs > sel_.until) {
        pastUntil = true;
        return clogtools::Take::StopBefore;
    }
    if (stamped) key_ = t;
    quietGap = false;
    ++lines;
    bytes += len;
    const auto next = full() ? clogtools::Take::LineAndStop : clogtools::Take::Line;
    if (sel_.haveSince && (key_ == kNoTime || key_ < sel_.since)) {
        missed_ = 0; // what was missed before the range is nothing the range misses
        return next;
    }
    if (sel_.haveUntil && key_ != kNoTime && key_ > sel_.until) return next;
    const ringcat::LineInfo info = ringcat::describe(text, len, headless);
    if (!sel_.pass(info, text, len)) return next;
    flushGap();
    std::string json = "{" + labelMember() + "\"seq\":" + std::to_string(seq) + ",\"text\":";
    clogtools::appendJsonString(json, text, len);
    ringcat::appendJsonFields(json, info, text, len);
    if (flags & CLOG_LINE_CUT) json += ",\"cut\":true";
    if (headless) json += ",\"headless\":true";
    json += "}";
    items.push_back(Item{key_, std::move(json), seq, true});
    return next;
}

} // namespace ringweb
