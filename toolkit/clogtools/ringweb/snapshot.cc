#include "snapshot.h"

#include "clogtools.h"
#include "collect.h"
#include "eventid.h"
#include "timesearch.h"

#include <memory>

using clogtools::later;

namespace ringweb {

std::string errorJson(const std::string &why) {
    std::string s = "{\"error\":";
    clogtools::appendJsonString(s, why.data(), why.size());
    return s + "}";
}

namespace {

struct Source {
    Source(const std::string &path, const Selection &sel, bool several)
        : follower(path.c_str(), false), collector(sel, several ? path.c_str() : nullptr) {}
    clogtools::LogFollower follower;
    Collector collector;
    size_t lineItems = 0, bytes = 0;
};

// A failed read or lookup as the reply's status.
int failure(int rc, const std::string &path, std::string *body) {
    *body = errorJson(path + ": " + clogtools::statusText(rc, false));
    return rc == CLOG_ERR_LOCK ? 503 : 500;
}

// The first and last numbers to read; *any false for an empty log.
int chooseWindow(ClogObject *h, const Selection &sel, bool *any, uint32_t *lo, uint32_t *hi) {
    uint32_t first = 0, last = 0;
    int rc = clog_last_abs_rec(h, &last);
    *any = rc == CLOG_OK;
    if (rc == CLOG_NOLINES) {
        *hi = UINT32_MAX; // the first line a log gets is numbered 0
        return CLOG_OK;
    }
    if (rc != CLOG_OK || (rc = clog_first_abs_rec(h, &first)) != CLOG_OK) return rc;
    *lo = first;
    *hi = last;
    if (sel.haveSince && (rc = ringcat::findTime(h, sel.now, first, last, sel.since - kSlackUs, false, lo)) != CLOG_OK)
        return rc;
    if (sel.haveUntil) {
        uint32_t after;
        if ((rc = ringcat::findTime(h, sel.now, first, last, sel.until + kSlackUs, true, &after)) != CLOG_OK) return rc;
        *hi = after - 1;
    }
    // Picked by number alone, the newest lines are found without reading.
    if (!sel.selecting() && !later(*lo, *hi) && sel.count < *hi - *lo + 1) *lo = *hi - sel.count + 1;
    return CLOG_OK;
}

// Keeps the newest `count` lines of a log and what fits a reply: older ones
// can never be among the newest of the merge.
void trim(Source &s, const Selection &sel, bool *truncated) {
    auto &items = s.collector.items;
    while (!items.empty() && (s.lineItems > sel.count || s.bytes > kMostReplyBytes)) {
        if (s.lineItems <= sel.count) *truncated = true;
        if (items.front().line) --s.lineItems;
        s.bytes -= items.front().json.size();
        items.pop_front();
    }
}

void account(Source &s, size_t from) {
    for (size_t k = from; k < s.collector.items.size(); ++k) {
        s.lineItems += s.collector.items[k].line;
        s.bytes += s.collector.items[k].json.size();
    }
}

} // namespace

int linesReply(const std::vector<std::string> &logs, const Selection &sel, std::string *body) {
    std::vector<std::unique_ptr<Source>> all;
    std::vector<Position> ends;
    bool truncated = false;
    for (const std::string &path : logs) {
        all.push_back(std::make_unique<Source>(path, sel, logs.size() > 1));
        Source &s = *all.back();
        if (!s.follower.open(false)) {
            *body = errorJson(path + ": cannot be opened");
            return 500;
        }
        ClogObject *h = s.follower.handle();
        bool any = false;
        uint32_t lo = 0, hi = 0;
        int rc = chooseWindow(h, sel, &any, &lo, &hi);
        if (rc != CLOG_OK) return failure(rc, path, body);
        ends.push_back(Position{clog_get_createtime(h), hi});
        if (!any) continue;
        s.follower.setNext(lo);
        // Lines overwritten between finding the start and the first read
        // were not asked for by number.
        s.collector.quietGap = true;
        while (!later(s.follower.next(), hi) && !s.collector.pastUntil) {
            const uint32_t before = s.follower.next();
            const size_t had = s.collector.items.size();
            s.collector.startBatch();
            rc = s.follower.read(hi - s.follower.next() + 1, s.collector);
            if (rc == CLOG_EOF) break;
            if (rc != CLOG_OK && rc != CLOG_SOF) return failure(rc, path, body);
            account(s, had);
            trim(s, sel, &truncated);
            if (s.follower.next() == before) break;
        }
        const size_t had = s.collector.items.size();
        s.collector.flushGap();
        account(s, had);
    }
    // Merged as ringcat merges: the log whose next item comes first in time,
    // the first given on a tie.
    std::vector<Item *> merged;
    std::vector<size_t> at(all.size(), 0);
    for (;;) {
        int best = -1;
        for (size_t k = 0; k < all.size(); ++k) {
            const auto &items = all[k]->collector.items;
            if (at[k] < items.size() && (best < 0 || items[at[k]].key < all[best]->collector.items[at[best]].key))
                best = static_cast<int>(k);
        }
        if (best < 0) break;
        merged.push_back(&all[best]->collector.items[at[best]++]);
    }
    // The newest `count` lines of the merge, within the size of a reply.
    size_t start = merged.size(), lines = 0, bytes = 0;
    while (start > 0) {
        const Item &it = *merged[start - 1];
        if (it.line && lines == sel.count) break;
        if (bytes + it.json.size() > kMostReplyBytes) {
            truncated = true;
            break;
        }
        lines += it.line;
        bytes += it.json.size() + 1;
        --start;
    }
    std::string out = "{\"lines\":[";
    out.reserve(bytes + 128);
    for (size_t k = start; k < merged.size(); ++k) {
        if (k > start) out += ',';
        out += merged[k]->json;
    }
    const std::string next = formatId(ends);
    out += "],\"next\":";
    clogtools::appendJsonString(out, next.data(), next.size());
    out += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
    out += ",\"logs\":[";
    for (size_t k = 0; k < logs.size(); ++k) {
        if (k > 0) out += ',';
        clogtools::appendJsonString(out, logs[k].data(), logs[k].size());
    }
    out += "]}";
    *body = std::move(out);
    return 200;
}

} // namespace ringweb
