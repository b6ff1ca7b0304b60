// ringcat: prints the lines of circular logs, oldest first (several logs
// merged in time order); selects them by number, count, time, priority, tag
// or pattern; with -f keeps printing the lines other processes append, and
// with -F follows the log's name to a new log.
#include "clog.h"
#include "clogtime.h"
#include "clogtools.h"
#include "cursorfile.h"
#include "follower.h"
#include "lineinfo.h"
#include "options.h"
#include "records.h"
#include "stamps.h"
#include "stopping.h"
#include "termtext.h"
#include "times.h"
#include "timesearch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using clogtools::fail;
using clogtools::failFile;
using clogtools::later;
using clogtools::progname;
using clogtools::stopRequested;
using ringcat::Options;

namespace {

// Lines are copied under the log's read lock and printed after it is
// released, so a slow reader of our output never holds up the writers.
// One read call takes at most this much; the rest comes in the next call.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kBatchLines = 4096;
// With a cursor file, output goes out in batches of at most this much, the
// cursor saved after each: what a kill can make the next run print again.
constexpr size_t kCursorBatchBytes = 256 << 10;
constexpr size_t kCursorBatchLines = 1000;
// How long a stop waits for the reader to take the rest of a line begun.
constexpr long long kFinishLineMs = clogtools::budgets::kStopFinishLineMs;
// Fallback wake-up of -f, for changes that raise no file event, and how
// often -F looks for a log that is not there yet.
constexpr int kPollMs = clogtools::budgets::kFollowPollMs;
// How far stamps may go back and a follower of an --until range still
// read on: threads that stamp before they store, a clock stepped back, the
// hour that repeats when summer time ends. A snapshot is bounded by what its
// stamps show (findSince, findUntil).
constexpr int64_t kSlackUs = 75 * 60 * int64_t{1000000};
// A line without a stamp before it in its log counts as the earliest.
constexpr int64_t kNoTime = INT64_MIN;

// Output through the descriptor: a stop signal interrupts a blocked write.
// Each line ends at a mark that says which number comes after it, so that a
// write cut short tells how far the output really went. Lines go out in
// writes of at most a batch, and the cursor is saved after each: a run
// killed at any moment repeats at most the lines of the last batch.
class Output {
public:
    Output(bool reverse, bool cursor)
        : reverse_(reverse), maxLines_(cursor ? kCursorBatchLines : kBatchLines),
          maxBytes_(cursor ? kCursorBatchBytes : kBatchBytes) {}

    uint32_t settled = 0; // the number after the last line written whole

    // One item's text, after which the output stands at `next`.
    void add(const char *text, size_t len, uint32_t next) {
        if (reverse_) lines_.emplace_back(text, len);
        else buf_.append(text, len);
        marks_.emplace_back(buf_.size(), next);
    }
    // Newest first, everything is held until the end.
    bool full() const { return !reverse_ && (marks_.size() >= maxLines_ || buf_.size() >= maxBytes_); }

    // Writes the buffer; `next` is the number after all of it. False when
    // writing failed; a requested stop also ends it early, but not inside
    // a line while the reader takes it.
    bool flush(uint32_t next) {
        if (reverse_) {
            for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) buf_ += *it;
            lines_.clear();
        }
        size_t done = 0;
        bool fine = true;
        while (done < buf_.size() && !stopRequested) {
            const ssize_t n = write(STDOUT_FILENO, buf_.data() + done, buf_.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                fail(std::string("write error: ") + std::strerror(errno));
                fine = false;
                break;
            }
        }
        if (fine && done < buf_.size()) finishLine(&done);
        if (done == buf_.size()) {
            settled = next;
        } else {
            for (const auto &m : marks_)
                if (m.first <= done) settled = m.second;
        }
        buf_.clear();
        marks_.clear();
        return fine;
    }

private:
    // After a stop inside a line, the rest of that line, for as long as the
    // reader takes it within a bound: a clean stop leaves no line half
    // printed, to be printed again whole by the next run.
    void finishLine(size_t *done) {
        size_t end = buf_.size();
        bool between = *done == 0;
        for (const auto &m : marks_) {
            if (m.first == *done) between = true;
            if (m.first > *done) {
                end = m.first;
                break;
            }
        }
        if (between || reverse_) return;
        const long long deadline = clogtools::monotonicMs() + kFinishLineMs;
        while (*done < end) {
            const long long left = deadline - clogtools::monotonicMs();
            if (left <= 0) return;
            struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !(p.revents & POLLOUT)) return;
            // No more than a pipe takes at once once it says it has room.
            const size_t chunk = end - *done < PIPE_BUF ? end - *done : PIPE_BUF;
            const ssize_t n = write(STDOUT_FILENO, buf_.data() + *done, chunk);
            if (n > 0) *done += static_cast<size_t>(n);
            else if (!(n < 0 && errno == EINTR)) return;
        }
    }

    bool reverse_;
    size_t maxLines_, maxBytes_;
    std::string buf_;
    std::vector<std::string> lines_; // newest first: every item, in the order read
    std::vector<std::pair<size_t, uint32_t>> marks_;
};

// One line or marker ready to print, with the time it is merged by. Its
// text lies in its batch's arena: one buffer for a whole read rather than
// an allocation for each line.
struct Item {
    int64_t key;
    size_t at, len; // the text in the arena
    uint32_t next;  // the number after it in its log
    bool line;      // a line of the log, not a marker of ours
};

// Items waiting in order: a queue that keeps its room from one read to the
// next (a deque gets and frees a block every few lines).
class ItemQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    Item &front() { return items_[head_]; }
    const Item &front() const { return items_[head_]; }
    void push_back(const Item &it) { items_.push_back(it); }
    Item &back() { return items_.back(); }
    void pop_back() {
        items_.pop_back();
        if (head_ == items_.size()) head_ = 0, items_.clear();
    }
    void pop_front() {
        if (++head_ == items_.size()) head_ = 0, items_.clear();
    }

private:
    std::vector<Item> items_;
    size_t head_ = 0;
};

// What the reads of one log collected and where they stand: the lines
// formatted into items, the gaps counted until a line follows them.
class Batch : public clogtools::LineSink {
public:
    // label: the log's name, shown with several logs; NULL with one.
    Batch(const Options &opt, const char *label)
        : opt_(opt), label_(label),
          asStored_(!opt.described() && !opt.numbered && !opt.localTime && !opt.terminal && !opt.haveSince &&
                    !opt.haveUntil) {}

    ItemQueue items;
    std::string arena; // the items' texts; emptied with them
    uint64_t missed = 0; // lines overwritten before they were read, not yet reported
    uint32_t missedFrom = 0;
    bool quietGap = false;  // a gap before the first line is not reported
    bool pastUntil = false; // a line stamped well after --until was met
    bool countOnly = false; // lines are counted, not formatted
    uint64_t selected = 0;  // lines taken
    size_t lines = 0;
    size_t bytes = 0;
    uint32_t next = 0; // the number after the last line dealt with

    bool full() const { return lines >= kBatchLines || bytes >= kBatchBytes; }

    // The gaps not yet told, as one marker.
    void addMarker() {
        if (missed == 0) return;
        std::string text;
        if (opt_.json) {
            char nums[128];
            std::snprintf(nums, sizeof nums, "\"missed\":%llu,\"first\":%lu,\"last\":%lu}\n",
                          static_cast<unsigned long long>(missed), static_cast<unsigned long>(missedFrom),
                          static_cast<unsigned long>(static_cast<uint32_t>(missedFrom + (missed - 1))));
            text = "{" + jsonLabel() + nums;
        } else {
            text = std::string("[") + progname() + ": " + (label_ ? std::string(label_) + ": " : std::string()) +
                   clogtools::missedText(missedFrom, missed) + "]\n";
        }
        push(text, false);
        missed = 0;
    }

    // A log opened anew by name, said on one marker. With another log the
    // lines go on from its oldest, and the gap before it is not reported.
    void addReplaced(clogtools::Reopened r, const char *file, uint32_t nextNumber) {
        if (r == clogtools::Reopened::OtherLog) quietGap = true;
        next = nextNumber;
        missed = 0;
        std::string text;
        if (opt_.json) {
            text = "{\"replaced\":";
            clogtools::appendJsonString(text, file, std::strlen(file));
            text += "}\n";
        } else {
            text = std::string("[") + progname() + ": " + file + " was replaced; following the new log]\n";
        }
        push(text, false);
    }

    void gap(uint32_t from, uint64_t count) override {
        finishHeld();
        next = static_cast<uint32_t>(from + count);
        if (quietGap) return;
        if (missed == 0) missedFrom = from;
        missed += count;
    }

    clogtools::Take line(uint32_t seq, const char *text, size_t len, int flags) override;

    // The record whose lines were read last, whole once a line of another
    // or the end of a read comes (a writer stores a record by one call):
    // selected and formatted.
    void finishHeld();

private:
    std::string jsonLabel() const {
        if (!label_) return std::string();
        std::string s = "\"log\":";
        clogtools::appendJsonString(s, label_, std::strlen(label_));
        return s + ",";
    }
    void push(const std::string &text, bool isLine) {
        const size_t at = arena.size();
        arena += text;
        pushFrom(at, isLine);
    }
    // The item whose text the arena holds from `at` on.
    void pushFrom(size_t at, bool isLine) { items.push_back(Item{key_, at, arena.size() - at, next, isLine}); }
    // A record in the range: filtered, counted and formatted.
    void select(const ringcat::LineInfo &info);
    // A first line shown as stored, at once: most records are one line, and
    // copying each into held_ to wait for the next is a dump's dearest step.
    void showNow(uint32_t seq, const char *text, size_t len);
    // The record showNow showed back in held_, when the line seq may
    // continue it.
    void takeBack(uint32_t seq, std::string_view line, int flags);
    void format(const ringcat::Record &r, const ringcat::LineInfo &info);

    const Options &opt_;
    const char *label_;
    int64_t key_ = kNoTime; // the stamp of the last stamped line dealt with
    ringcat::Record held_;
    // Every record selected, and shown as its lines are stored.
    const bool asStored_;
    bool shown_ = false; // the last item is the record of line shownSeq_ alone, shown by showNow
    uint32_t shownSeq_ = 0;
    int shownFlags_ = 0;
};

// A line whose first chunks were overwritten carries no time of its own:
// what looks like one is the middle of its text.
bool stampOf(const Options &opt, const char *text, size_t len, int flags, int64_t *us) {
    return !(flags & CLOG_LINE_HEADLESS) && ringcat::lineStamp(text, len, opt.now, us);
}

// Each record is taken by the time of its first line (that of the nearest
// stamped line before it when it has none), so a record inside the range is
// never left out because a neighbour's stamp is out of order; reading ends
// only at a line stamped well after the range. A read ends between records.
clogtools::Take Batch::line(uint32_t seq, const char *text, size_t len, int flags) {
    const std::string_view sv(text, len);
    if (shown_) takeBack(seq, sv, flags);
    if (held_.continuedBy(seq, sv, flags)) {
        held_.add(seq, sv, flags);
        next = seq + 1;
        ++lines;
        bytes += len;
        return clogtools::Take::Line;
    }
    finishHeld();
    if (full()) return clogtools::Take::StopBefore;
    int64_t t;
    // Stamps are read only where times matter: a range, or the merging.
    const bool stamped = opt_.timed() && stampOf(opt_, text, len, flags, &t);
    if (opt_.haveUntil && stamped && t - kSlackUs > opt_.until) {
        pastUntil = true;
        return clogtools::Take::StopBefore;
    }
    if (stamped) key_ = t;
    next = seq + 1;
    quietGap = false;
    ++lines;
    bytes += len;
    if (asStored_ && !countOnly && !(flags & (CLOG_LINE_CUT | CLOG_LINE_HEADLESS))) {
        showNow(seq, text, len);
        shownFlags_ = flags;
        return clogtools::Take::Line;
    }
    held_.start(seq, sv, flags);
    held_.key = key_;
    return clogtools::Take::Line;
}

void Batch::showNow(uint32_t seq, const char *text, size_t len) {
    ++selected;
    addMarker();
    const size_t at = arena.size();
    arena.append(text, len);
    arena += '\n';
    pushFrom(at, true);
    shown_ = true;
    shownSeq_ = seq;
}

void Batch::takeBack(uint32_t seq, std::string_view line, int flags) {
    shown_ = false;
    // A continuation line holds the '+' of its priority: one search passes
    // over most lines, which hold none, before the closer look.
    if (seq != shownSeq_ + 1 || (flags & CLOG_LINE_HEADLESS) || !std::memchr(line.data(), '+', line.size()) ||
        !clogtools::mayContinue(line))
        return;
    const Item &it = items.back();
    held_.start(shownSeq_, std::string_view(arena).substr(it.at, it.len - 1), shownFlags_);
    held_.key = it.key;
    arena.resize(it.at);
    items.pop_back();
    --selected;
}

void Batch::finishHeld() {
    shown_ = false;
    if (held_.empty()) return;
    const int64_t key = held_.key;
    if (opt_.haveSince && (key == kNoTime || key < opt_.since)) {
        // What was missed before the range is nothing the range misses.
        missed = 0;
        held_.clear();
        return;
    }
    if (opt_.haveUntil && key != kNoTime && key > opt_.until) {
        held_.clear();
        return;
    }
    // What a record says about itself is built only where it is looked at:
    // its fields are strings, dear to make for every line of a dump.
    static const ringcat::LineInfo kNothing;
    if (!opt_.described()) {
        select(kNothing);
        return;
    }
    const std::string &text = held_.text();
    // A run every match holds lies within one line's message, so a record
    // whose lines all lack it cannot match as a whole either.
    if (!opt_.filter.mayPass(text.data(), text.size())) {
        held_.clear();
        return;
    }
    ringcat::LineInfo info = ringcat::describe(text.data(), held_.lines() > 1 ? text.find('\n') : text.size(),
                                               (held_.flags() & CLOG_LINE_HEADLESS) != 0);
    // The filters and JSON see the whole message of a record of lines.
    std::string message;
    if (info.inForm && held_.lines() > 1) {
        message = held_.message();
        info.fields.message = message;
    }
    select(info);
}

void Batch::select(const ringcat::LineInfo &info) {
    const std::string &text = held_.text();
    if (!opt_.filter.active() || opt_.filter.pass(info, text.data(), text.size())) {
        ++selected;
        if (!countOnly) {
            addMarker();
            format(held_, info);
        }
    }
    held_.clear();
}

// Colours of a terminal: err and more severe stand out, warnings are marked.
const char *colourOf(int severity) {
    if (severity >= 0 && severity <= 3) return "\x1b[1;31m";
    if (severity == 4) return "\x1b[33m";
    return nullptr;
}

void Batch::format(const ringcat::Record &r, const ringcat::LineInfo &info) {
    std::string &out = arena;
    const size_t at = out.size();
    const uint32_t seq = r.seq();
    const int flags = r.flags();
    const std::string &whole = r.text();
    const bool cut = (flags & CLOG_LINE_CUT) != 0;
    const bool headless = (flags & CLOG_LINE_HEADLESS) != 0;
    if (opt_.json) {
        out += "{" + jsonLabel() + "\"seq\":";
        out += std::to_string(seq);
        out += ",\"text\":";
        clogtools::appendJsonString(out, whole.data(), whole.size());
        ringcat::appendJsonFields(out, info, whole.data(), whole.size());
        if (cut) out += ",\"cut\":true";
        if (headless) out += ",\"headless\":true";
        out += "}\n";
        pushFrom(at, true);
        return;
    }
    const char *colour = opt_.colour ? colourOf(info.severity) : nullptr;
    if (colour) out += colour;
    const size_t lineStart = out.size();
    if (opt_.numbered) {
        if (label_) out += std::string(label_) + ":";
        out += std::to_string(seq);
        out += ' ';
    }
    if (headless) out += "[start overwritten] ";
    const size_t firstLen = r.lines() > 1 ? whole.find('\n') : whole.size();
    const char *text = whole.data();
    size_t len = firstLen;
    int64_t us;
    const size_t stampLen = opt_.localTime && !headless ? ringcat::lineTimeLength(text, len, &us) : 0;
    if (stampLen > 0) {
        out += ringcat::localRfc3339(us);
        text += stampLen;
        len -= stampLen;
    }
    auto show = [this](std::string &to, std::string_view t) {
        if (opt_.terminal) clogtools::appendForTerminal(to, t.data(), t.size());
        else to.append(t.data(), t.size());
    };
    if (r.lines() == 1) {
        show(out, std::string_view(text, len));
    } else {
        // The further lines under the first one's message, as journalctl
        // shows a message of several lines; it starts where the head ends.
        clogtools::LineFields f;
        size_t messageAt = len;
        if (clogtools::parseLine(std::string_view(whole.data(), firstLen), &f))
            messageAt = static_cast<size_t>(f.message.data() - text);
        show(out, std::string_view(text, messageAt));
        const size_t width = ringcat::columns(std::string_view(out).substr(lineStart));
        show(out, std::string_view(text + messageAt, len - messageAt));
        ringcat::appendContinuations(out, whole, width, show);
    }
    if (cut) out += " [cut short]";
    if (colour) out += "\x1b[0m";
    out += '\n';
    pushFrom(at, true);
}

// One read call from the follower's next number on, at most `count`
// numbers. The library's status.
int readBatch(clogtools::LogFollower &log, Batch &b, uint32_t count) {
    if (b.items.empty()) b.arena.clear();
    b.lines = b.bytes = 0;
    const int rc = log.read(count, b);
    b.finishHeld();
    b.next = log.next();
    b.quietGap = false;
    return rc;
}

// One round of following (the follower's read, name check and reopening).
// The status of its read.
int followRound(clogtools::LogFollower &log, Batch &b, clogtools::Reopened *r) {
    if (b.items.empty()) b.arena.clear();
    b.lines = b.bytes = 0;
    const int rc = log.round(UINT32_MAX, b, r);
    b.finishHeld();
    b.next = log.next();
    b.quietGap = false;
    return rc;
}

// ---- One log ----

struct Window {
    bool any = false;
    uint32_t start = 0;         // first number to read
    uint32_t end = 0;           // last number of the snapshot, when any
    bool explicitStart = false; // asked for by number: every gap is reported
    uint32_t records = 0;       // -n alone: the records from start to end
};

struct Source {
    Source(const char *path, const Options &opt) : log(path, opt.byName), batch(opt, opt.several() ? path : nullptr) {}

    clogtools::LogFollower log;
    Batch batch;
    Window w;
    bool open = false; // -F: false while the log is not there yet
    bool done = false; // the snapshot is read
    uint64_t count = 0; // lines the snapshot selects
};

// A cursor can only lie past the end of the log it was taken from when that
// log has been made anew: then the new one is read from its start.
void staleCursor(const Options &opt, uint32_t saved) {
    failFile(opt.cursorFile, "line " + std::to_string(saved) +
                                 " is past the end of the log; it was made anew, so reading starts at its oldest line");
}

int chooseWindow(ClogObject *h, const Options &opt, const clogtools::CursorFile &cursor, Window *w) {
    uint32_t first = 0, last = 0;
    int rc = clog_last_abs_rec(h, &last);
    bool haveNumber = opt.haveFrom || cursor.have();
    const uint32_t number = opt.haveFrom ? opt.from : cursor.last() + 1;
    if (rc == CLOG_NOLINES) {
        // The first line a log ever gets is numbered 0.
        if (!opt.haveFrom && cursor.have() && number != 0) {
            staleCursor(opt, cursor.last());
            haveNumber = false;
        }
        w->any = false;
        w->start = haveNumber ? number : 0;
        w->explicitStart = haveNumber;
        return CLOG_OK;
    }
    if (rc != CLOG_OK) return rc;
    rc = clog_first_abs_rec(h, &first);
    if (rc != CLOG_OK && rc != CLOG_NOLINES) return rc;
    w->any = true;
    if (!opt.haveFrom && cursor.have() && later(number, last + 1)) {
        staleCursor(opt, cursor.last());
        haveNumber = false;
    }

    uint32_t lo = first, hi = last;
    // The range is read from and to where the stamps show lines of it can
    // lie, however far back they go.
    if (opt.haveSince && (rc = ringcat::findSince(h, opt.now, first, last, opt.since, &lo)) != CLOG_OK) return rc;
    if (opt.haveUntil) {
        uint32_t after;
        if ((rc = ringcat::findUntil(h, opt.now, first, last, opt.until, &after)) != CLOG_OK) return rc;
        hi = after - 1;
    }
    // -n +N: the N-th oldest stored record on, counted from the oldest.
    if (opt.haveOldest) {
        uint32_t from;
        if ((rc = ringcat::afterOldestRecords(h, first, last, opt.oldest, &from)) != CLOG_OK) return rc;
        if (later(from, lo)) lo = from;
    }
    // Picked by number alone, the newest records are found reading back
    // from the newest line only.
    if (opt.haveCount && !opt.selecting() && !later(lo, hi)) {
        uint32_t from, records;
        if ((rc = ringcat::newestRecords(h, lo, hi, opt.count, &from, &records)) != CLOG_OK) return rc;
        lo = from;
        w->records = records;
    }
    w->start = lo;
    w->end = hi;
    if (haveNumber && (!opt.haveSince || later(number, lo))) {
        w->start = number;
        w->explicitStart = true;
    }
    return CLOG_OK;
}

// How many lines the snapshot of s selects, read through once. The
// library's status.
int countSelected(Source &s, const Options &opt) {
    if (!s.w.any || later(s.w.start, s.w.end)) return CLOG_OK;
    if (!opt.selecting() && !s.w.explicitStart) {
        s.count = s.w.records;
        return CLOG_OK;
    }
    Batch counter(opt, nullptr);
    counter.countOnly = true;
    s.log.setNext(s.w.start);
    int rc = CLOG_OK;
    while (!later(s.log.next(), s.w.end) && !counter.pastUntil) {
        const uint32_t before = s.log.next();
        rc = readBatch(s.log, counter, s.w.end - s.log.next() + 1);
        if (rc == CLOG_EOF || (rc == CLOG_OK && s.log.next() == before)) break;
        if (rc != CLOG_OK && rc != CLOG_SOF) return rc;
        rc = CLOG_OK;
    }
    s.log.setNext(s.w.start);
    s.count = counter.selected;
    return rc == CLOG_EOF ? CLOG_OK : rc;
}

// -F on a name that leads to no log yet: whether the log is there now and
// opened. False, with a message, when it cannot become a log in time.
bool appeared(Source &s, const Options &opt, const clogtools::CursorFile &cursor, bool *failed) {
    if (!s.log.openWhenThere(failed)) return false;
    s.open = s.done = true;
    // All of a log that came to be is new, but for what a cursor says was
    // dealt with.
    if (cursor.have()) {
        const uint32_t oldest = s.log.next();
        bool empty;
        uint32_t newest;
        s.log.setNext(cursor.last() + 1);
        if (s.log.pastNewest(&empty, &newest)) {
            staleCursor(opt, cursor.last());
            s.log.setNext(oldest);
        }
    }
    s.batch.next = s.log.next();
    s.batch.quietGap = !cursor.have();
    return true;
}

// ---- Printing ----

using Sources = std::vector<std::unique_ptr<Source>>;

// The source whose next item comes first in time (the first given on a
// tie); NULL when no items wait.
Source *firstInTime(const Sources &all) {
    Source *best = nullptr;
    for (const auto &s : all)
        if (!s->batch.items.empty() && (!best || s->batch.items.front().key < best->batch.items.front().key))
            best = s.get();
    return best;
}

// Hands one item to the output (the first `skip` lines are passed over),
// writing a batch and saving the cursor when the output is full. False when
// that failed.
bool take(Output &out, const Batch &b, const Item &it, clogtools::CursorFile &cursor, uint64_t *skip) {
    if (*skip == 0) out.add(b.arena.data() + it.at, it.len, it.next);
    else if (it.line) --*skip, out.add("", 0, it.next);
    else out.add("", 0, it.next);
    if (!out.full()) return true;
    return out.flush(it.next) && cursor.save(out.settled - 1);
}

// Prints what the batches collected, and keeps the cursor (of the one
// log there can be one for). False when that failed.
bool emit(Sources &all, Output &out, clogtools::CursorFile &cursor, uint64_t *skip) {
    for (auto &s : all) s->batch.addMarker();
    bool fine = true, dropped = false;
    uint32_t taken = out.settled; // the number after the last item handed over
    while (Source *s = firstInTime(all)) {
        Item &it = s->batch.items.front();
        // After a stop, what is left is for the next run.
        if (fine && !stopRequested) {
            fine = take(out, s->batch, it, cursor, skip);
            taken = it.next;
        } else {
            dropped = true;
        }
        s->batch.items.pop_front();
    }
    fine = out.flush(dropped ? taken : all.front()->batch.next) && fine;
    // After a write cut short by a stop, the next run repeats the lines
    // that did not get out whole rather than lose them.
    return cursor.save(out.settled - 1) && fine;
}

// Fills the batches of the logs whose snapshot is not read through, each
// with as much as waits merged. The exit status when a read failed.
int fillSnapshots(Sources &all, bool *any) {
    *any = false;
    for (auto &sp : all) {
        Source &s = *sp;
        if (!s.open || s.done || !s.batch.items.empty()) continue;
        if (!s.w.any || later(s.log.next(), s.w.end) || s.batch.pastUntil) {
            s.done = true;
            continue;
        }
        const uint32_t before = s.log.next();
        const int rc = readBatch(s.log, s.batch, s.w.end - s.log.next() + 1);
        if (rc != CLOG_OK && rc != CLOG_SOF && rc != CLOG_EOF) {
            failFile(s.log.path(), clogtools::statusText(rc, false));
            return 1;
        }
        // Nothing could be read: the snapshot ends here.
        if (rc == CLOG_EOF || (rc == CLOG_OK && s.log.next() == before)) s.done = true;
        *any = true;
    }
    return 0;
}

// Prints the lines of every snapshot, merged in time order; the first
// `skip` lines are passed over. 0 or 1, the exit status.
int printSnapshots(Sources &all, Output &out, clogtools::CursorFile &cursor, uint64_t *skip) {
    for (;;) {
        bool any;
        if (fillSnapshots(all, &any) != 0) {
            emit(all, out, cursor, skip);
            return 1;
        }
        // Each log's items are merged while every log that is not read
        // through has one waiting.
        bool ready = true;
        for (const auto &s : all)
            if (s->open && !s->done && s->batch.items.empty()) ready = false;
        if (!ready) continue;
        Source *s = firstInTime(all);
        if (!s) {
            if (!any) break;
            continue;
        }
        const Item it = s->batch.items.front();
        s->batch.items.pop_front();
        if (!take(out, s->batch, it, cursor, skip)) return 1;
        if (stopRequested) break;
    }
    return emit(all, out, cursor, skip) ? 0 : 1;
}

// ---- Following ----

// Prints lines as they are appended until a stop, the end of the --until
// range or the end of our reader. 0 or 1, the exit status.
int follow(Sources &all, const Options &opt, Output &out, clogtools::CursorFile &cursor, uint64_t *skip) {
    for (;;) {
        if (stopRequested) return 0;
        // finished: every log is past the --until range.
        bool again = false, finished = true;
        for (auto &sp : all) {
            Source &s = *sp;
            bool failed;
            if (!s.open && !appeared(s, opt, cursor, &failed)) {
                if (failed) return 1;
                finished = false;
                continue;
            }
            if (s.batch.pastUntil) continue;
            finished = false;
            clogtools::Reopened r;
            const int rc = followRound(s.log, s.batch, &r);
            // A busy lock is waited out: the writer holding it is still at
            // work. A refused log whose name gives none yet is tried again.
            if (rc != CLOG_OK && rc != CLOG_EOF && rc != CLOG_SOF && rc != CLOG_ERR_LOCK && rc != CLOG_ERR_NOTCLOG) {
                emit(all, out, cursor, skip);
                failFile(s.log.path(), clogtools::statusText(rc, false));
                return 1;
            }
            if (r != clogtools::Reopened::No) {
                s.batch.addReplaced(r, s.log.path(), s.log.next());
                again = true;
            } else if ((rc == CLOG_OK && s.batch.full()) || s.batch.pastUntil) {
                // More to read, or the log is done with: no wait for it.
                again = true;
            }
        }
        if (!emit(all, out, cursor, skip)) return 1;
        if (stopRequested || finished) return 0;
        if (again) continue;

        struct pollfd output = {STDOUT_FILENO, 0, 0};
        std::vector<clogtools::LogFollower *> logs;
        // Logs whose changes are all told are waited on without a timeout:
        // an idle follower is woken by the log alone.
        bool quiet = true;
        for (auto &sp : all) {
            logs.push_back(&sp->log);
            quiet = quiet && sp->open && sp->log.quiet();
        }
        // The reader of our output went away (or there is no output):
        // nobody will read more.
        const int n = clogtools::LogFollower::waitAny(logs.data(), logs.size(), quiet ? -1 : kPollMs, &output, 1);
        if (n > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
    }
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringcat");
    Options opt;
    if (!ringcat::parseArgs(argc, argv, &opt)) return 1;

    clogtools::CursorFile cursor(opt.cursorFile);
    // A cursor that cannot be kept is told before anything is printed: a
    // job started again would read the same lines again.
    if (!cursor.load() || !cursor.checkWritable()) return 1;

    if (opt.follow || opt.cursorFile) {
        // A write blocked on a full pipe ends at the signal. A stop leaves
        // the cursor at the last line printed whole.
        if (!clogtools::catchStopSignals()) return 1;
    }

    Sources all;
    uint64_t total = 0;
    for (const char *file : opt.files) {
        all.push_back(std::make_unique<Source>(file, opt));
        Source &s = *all.back();
        struct stat st;
        if (opt.byName && stat(file, &st) != 0 && errno == ENOENT) {
            // As tail -F: a log that is not there yet is waited for.
            failFile(file, std::string(std::strerror(ENOENT)) + "; waiting for it");
            s.done = true;
            // The cursor keeps its number meanwhile.
            s.batch.next = cursor.have() ? cursor.last() + 1 : 0;
            continue;
        }
        if (!s.log.open(opt.follow)) return 1;
        s.open = true;
        int rc;
        // A log replaced between its opening and its first lookup (retired
        // by ringmake -f or ringresize) is left for the one at the name.
        for (int again = 0;; ++again) {
            rc = chooseWindow(s.log.handle(), opt, cursor, &s.w);
            if (rc == CLOG_OK && opt.haveCount) rc = countSelected(s, opt);
            if (rc != CLOG_ERR_NOTCLOG || again == 3 || !s.log.openAgain(opt.follow)) break;
        }
        if (rc != CLOG_OK) {
            failFile(file, clogtools::statusText(rc, false));
            return 1;
        }
        total += s.count;
        s.log.setNext(s.w.start);
        s.batch.next = s.w.start;
        // Lines overwritten between finding the start and the first read
        // were not asked for by number; with --from every gap is reported.
        s.batch.quietGap = !s.w.explicitStart;
    }
    Output out(opt.reverse, opt.cursorFile != nullptr);
    out.settled = all.front()->batch.next;
    // -n: the newest COUNT of the records selected in all the logs.
    uint64_t skip = opt.haveCount && total > opt.count ? total - opt.count : 0;
    int status = printSnapshots(all, out, cursor, &skip);
    // Lines overwritten before the snapshot got to them leave nothing to
    // pass over in what follows.
    skip = 0;
    if (status == 0 && opt.follow && !stopRequested) status = follow(all, opt, out, cursor, &skip);
    // Nothing printed still settles where the next run starts.
    if (status == 0 && !cursor.save(out.settled - 1)) status = 1;
    return status;
}
