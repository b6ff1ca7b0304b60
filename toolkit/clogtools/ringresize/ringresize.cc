// ringresize: gives a circular log a new geometry, keeping the newest lines
// that fit with their numbers. The new log is built beside the old one in a
// private scratch folder: the lines are copied under read locks while
// writers go on, then, under the old log's write lock, the lines appended
// meanwhile are copied too, the new log is made ready and the old one is
// retired, so that every writer still on it opens the new one, which then
// takes the name (replacing.h). A crash leaves one log or the other under
// the name, never neither, and no writer in a file that lost its name.
#include "clog.h"
#include "clogtools.h"
#include "format.h"
#include "ringbuild.h"
#include "slotimage.h"
#include "budgets.h"
#include "replacing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <memory>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-n LINES] [-s SIZE] [--force] LOG\n"
                 "       -n LINES   : number of slots of the new log (default: as now)\n"
                 "       -s SIZE    : text bytes of each slot (default: as now)\n"
                 "       --force    : resize even while programs that do not reopen it write to it\n"
                 "       -h, --help : print this help\n"
                 "       --version  : print the version\n",
                 progname());
}

constexpr uint32_t kSlotOverhead = clogfmt::kTextMinSlot;
constexpr uint32_t kMaxLineSize = clogfmt::kMaxSlot - kSlotOverhead;
constexpr uint64_t kMaxFileSize = UINT32_MAX;
// Lines read under one read lock, so that writers wait little.
constexpr uint32_t kBatchLines = 131072;
constexpr auto kLetWritersIn = std::chrono::microseconds(clogtools::budgets::kLetWritersInUs);
// Copies made before the last one, while writers go on: the last, under the
// write lock, then has only what came in during the one before.
constexpr int kCatchUps = 4;
constexpr int kLockBudgetMs = clogtools::budgets::kReplaceLockMs;

// ---- Arguments ----

struct Options {
    bool haveLines = false, haveSize = false, force = false;
    uint32_t lines = 0, size = 0;
    const char *file = nullptr;
};

bool parseArgs(int argc, char **argv, Options *opt) {
    enum { kForce = 1000, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"force", no_argument, nullptr, kForce},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:s:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!clogtools::parseU32(optarg, &opt->lines) || opt->lines == 0) {
                clogtools::failUsage(std::string("invalid number of lines '") + optarg + "'");
                return false;
            }
            opt->haveLines = true;
            break;
        case 's':
            if (!clogtools::parseU32(optarg, &opt->size) || opt->size == 0 || opt->size > kMaxLineSize) {
                clogtools::failUsage(std::string("invalid line size '") + optarg + "': it must be between 1 and " +
                                     std::to_string(kMaxLineSize));
                return false;
            }
            opt->haveSize = true;
            break;
        case kForce: opt->force = true; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default:
            clogtools::failUsage(clogtools::optionError(c, argv));
            return false;
        }
    }
    opt->file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!opt->file) return false;
    if (!opt->haveLines && !opt->haveSize) {
        clogtools::failUsage("give the new number of lines (-n), the new line size (-s), or both");
        return false;
    }
    return true;
}

// ---- Lines read from the old log ----

// What the first reading keeps of a line: enough to choose the lines that
// fit. Eight bytes, as a log may hold hundreds of millions of lines.
struct Seen {
    uint32_t seq;
    uint16_t len; // at most the longest line, 65534
    uint16_t flags;
};

// Receives the lines of one clog_read_range call; `take` handles each.
class Reader {
public:
    virtual ~Reader() = default;
    // False stops the range (a failure).
    virtual bool take(uint32_t seq, const char *text, size_t len, int flags) = 0;
    // After each batch, with the lock released; false stops.
    virtual bool afterBatch() { return true; }
    uint32_t lastSeq = 0;
    size_t count = 0;
    bool stopped = false;
};

int handOver(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    auto *r = static_cast<Reader *>(ctx);
    if (!r->take(seq, text, len, flags)) {
        r->stopped = true;
        return 1;
    }
    r->lastSeq = seq;
    ++r->count;
    return 0;
}

// Hands the lines from number *next on, up to `count` of them or the
// newest, to r, a batch a call; *next becomes the number after the last one
// read. Lines overwritten before they were read are passed over. Ends early
// when r stops. The library's range read lets writers in between its turns
// of the read lock. With `pause` (writers may be appending), the reading
// ends at the newest line a batch found rather than chase them; without, it
// goes on until there is no line after the last one read.
int readFrom(ClogObject *h, uint32_t *next, uint64_t count, Reader *r, bool pause = true) {
    while (count > 0) {
        const size_t had = r->count;
        const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(count, kBatchLines));
        int rc = clog_read_range(h, *next, ask, handOver, r);
        if (!r->stopped && !r->afterBatch()) r->stopped = true;
        if (rc == CLOG_SOF) {
            // Overrun while it was read: go on from the oldest.
            if ((rc = clog_first_abs_rec(h, next)) != CLOG_OK) return rc;
            continue;
        }
        if (rc == CLOG_EOF || rc == CLOG_NOLINES) return CLOG_OK;
        if (rc != CLOG_OK || r->stopped || r->count == had) return rc;
        const uint32_t advanced = r->lastSeq + 1 - *next;
        *next = r->lastSeq + 1;
        if (pause && advanced < ask) return CLOG_OK;
        count = count > advanced ? count - advanced : 0;
    }
    return CLOG_OK;
}

// ---- The new log ----

struct Geometry {
    uint32_t lines; // N
    uint32_t size;  // text bytes of a final chunk, F
    uint32_t L() const { return size + kSlotOverhead; }
};

// Slots a line of n bytes takes in the new log; 0 when no slot holds it.
uint64_t slotsFor(const Geometry &g, size_t n) { return clogfmt::slotsForLine(n, g.L(), true); }

// ---- Whole slot ranges ----

// Where the old log is in the text form and keeps its slot length, its
// slots are the new log's as they are: they are copied whole, a range under
// each read lock, from its oldest slot (or, where not every line fits, from
// the first of the newest lines that do) round to its newest, their numbers
// and the chains of their lines checked on the way.
class SlotCopy {
public:
    // At most `limit` slots go over: the new log's room before it would go
    // round, which the lines appended meanwhile get, line by line. With
    // `window`, only the lines that lie wholly in the newest `window` slots
    // are kept: the new log's slots, which the lines take as they take the
    // old log's.
    SlotCopy(ClogObject *old, clogfmt::RingBuilder *log, uint32_t L, uint32_t limit, uint32_t window = 0)
        : fd_(clog_get_fd(old)), N_(clog_get_num_lines(old)), L_(L), limit_(std::min(limit, N_)), window_(window),
          log_(log), F_(clogfmt::finalCapacity(L, true)), K_(clogfmt::continuedCapacity(L, true)) {}

    // Copies every slot from the oldest on (or from the first line kept).
    // False when the slots are not as the format lays them out (damage, or
    // writers that went round the whole log meanwhile), or when the newest
    // line alone would fill the window: the caller copies line by line then.
    bool run(uint32_t *next) {
        if (!findStart()) return false;
        for (;;) {
            // Written with the lock released.
            const uint32_t got = static_cast<uint32_t>(seqs_.size());
            if (!log_->appendSlots(buf_.data() + size_t{skip_} * L_, seqs_.data(), got)) return false;
            copied_ += got;
            skipped_ += skip_;
            at_ = (at_ + skip_ + got) % N_;
            if (done_ || skipped_ + copied_ == N_) break;
            std::this_thread::sleep_for(kLetWritersIn);
            if (!readBatch(false)) return false;
        }
        // Round the whole ring: the newest line ends there too.
        if (!done_ && expectLen_ != 0) return false;
        *next = lines_ > 0 ? lastAppended_ + 1 : haveFrom_ ? from_ : oldest_;
        return true;
    }

    // The lines copied: how many, the first and the last.
    size_t lines() const { return lines_; }
    uint32_t firstLine() const { return firstLine_; }
    uint32_t lastLine() const { return lastSeq_; }
    // The older lines left out, by their numbers.
    uint32_t dropped() const { return haveFrom_ ? from_ - logOldest_ : 0; }

private:
    // Slots read under one read lock: a few milliseconds of copying.
    static constexpr size_t kBatchBytes = size_t{24} << 20;

    off_t offset(uint32_t slot) const { return static_cast<off_t>(clogfmt::slotOffset(true, L_, slot)); }

    // Record headers read as the shared search asks for them, each under a
    // read lock of its own.
    clogfmt::SlotRead readHeader(uint32_t i, uint32_t *seq) const {
        char h[clogfmt::kTextRecHeader];
        clog_raw_range r{static_cast<uint64_t>(offset(i)), sizeof h, h, 0};
        if (clog_read_raw(fd_, &r, 1, kLockBudgetMs) != CLOG_OK) return clogfmt::SlotRead::Failed;
        if (clogfmt::writtenSeq(h, true, seq)) return clogfmt::SlotRead::Number;
        return std::memcmp(h, clogfmt::kBlankRecHeader, sizeof h) == 0 ? clogfmt::SlotRead::Blank
                                                                        : clogfmt::SlotRead::Failed;
    }

    // The oldest slot, by the format module's search, or, with a window
    // smaller than the slots in use, the first slot of the window that ends
    // at the newest one; then, under one read lock, the slot before it and
    // the first range from it, which confirm it: a writer could have gone on
    // in between.
    bool findStart() {
        auto read = [this](uint32_t i, uint32_t *seq) { return readHeader(i, seq); };
        if (window_ > 0) {
            uint32_t s;
            const clogfmt::SlotRead last = read(N_ - 1, &s);
            const clogfmt::SlotGuess newest = clogfmt::guessNewest(N_, read);
            if (last == clogfmt::SlotRead::Failed || !newest.found) return false;
            const uint32_t used = last == clogfmt::SlotRead::Number ? N_ : newest.slot + 1;
            const uint32_t oldestSlot = last == clogfmt::SlotRead::Number ? (newest.slot + 1) % N_ : 0;
            if (read(oldestSlot, &logOldest_) != clogfmt::SlotRead::Number) return false;
            // One line in every slot of the window: it may not fit at all.
            if (used == window_ && logOldest_ == newest.seq) return false;
            if (used > window_) {
                at_ = (newest.slot + 1 + N_ - window_) % N_;
                newestSeq_ = newest.seq;
                inWindow_ = true;
                return readBatch(true);
            }
        }
        const clogfmt::SlotGuess g = clogfmt::guessOldest(N_, read);
        if (!g.found) return false;
        at_ = g.slot;
        return readBatch(true);
    }

    // Whether a slot whose record header `h` carries number s goes on the
    // chain of slots before it as the library's reading follows it: a later
    // chunk of a line carries the length of the one before less K, a line
    // begins only after a final chunk, and a final chunk's fill and newline
    // fit its length. Anything else reads as a line cut short, or worse.
    bool chains(const char *h, uint32_t s, bool first) {
        uint32_t len;
        if (!clogfmt::writtenHex<4>(h + clogfmt::kTextLenAt, &len) || h[clogfmt::kTextLenSpaceAt] != ' ' || len == 0)
            return false;
        if (!first) {
            if (s == lastSeq_ ? expectLen_ == 0 || len != expectLen_ : expectLen_ != 0) return false;
        }
        if (static_cast<long>(len) <= F_ + 1) {
            expectLen_ = 0;
            const char *end = h + L_ - 1;
            if (*end != '\n') return false;
            for (const char *p = h + clogfmt::kTextRecHeader + (len - 1); p < end; ++p)
                if (*p != clogfmt::kTextFill) return false;
            return true;
        }
        if (K_ < 1) return false;
        expectLen_ = len - static_cast<uint32_t>(K_);
        return true;
    }

    // Reads the next range of slots, up to the end of the file, the first
    // blank slot or the whole ring; each slot goes on the number before it
    // or the next. The first range comes with the record header of the
    // slot before it: the oldest slot is where the run breaks (or slot 0,
    // after a blank last slot); a window's first slot goes on from it, and
    // a line that began before the window is left out.
    bool readBatch(bool first) {
        const uint32_t perBatch = static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / L_));
        const uint32_t n = std::min({perBatch, N_ - at_, N_ - copied_ - skipped_});
        buf_.resize(size_t{n} * L_);
        char before[clogfmt::kTextRecHeader];
        clog_raw_range r[2] = {{static_cast<uint64_t>(offset((at_ + N_ - 1) % N_)), sizeof before, before, 0},
                               {static_cast<uint64_t>(offset(at_)), buf_.size(), &buf_[0], 0}};
        if (clog_read_raw(fd_, first ? r : r + 1, first ? 2 : 1, kLockBudgetMs) != CLOG_OK) return false;
        seqs_.clear();
        skip_ = 0;
        if (first) {
            uint32_t s, b;
            if (!clogfmt::writtenSeq(buf_.data(), true, &s)) return false;
            const bool numbered = clogfmt::writtenSeq(before, true, &b);
            if (inWindow_) {
                // Only the newest line in the window: it may not fit at all.
                if (!numbered || !clogfmt::continuesRun(b, s) || s == newestSeq_) return false;
                haveFrom_ = true;
                from_ = b == s ? s + 1 : s;
            } else if (numbered ? clogfmt::continuesRun(b, s)
                                : at_ != 0 || std::memcmp(before, clogfmt::kBlankRecHeader, sizeof before) != 0) {
                return false;
            }
            oldest_ = lastSeq_ = s;
        }
        for (uint32_t k = 0; k < n; ++k) {
            const char *slot = &buf_[size_t{k} * L_];
            uint32_t s;
            if (!clogfmt::writtenSeq(slot, true, &s)) {
                // Blank: the newest is behind, and ends with its final chunk
                // (else it reads as cut short: copied line by line, it is
                // stored as the text it had).
                if (expectLen_ != 0) return false;
                done_ = true;
                break;
            }
            const bool firstSlot = read_ + k == 0;
            if (!firstSlot && !clogfmt::continuesRun(lastSeq_, s)) {
                // Past the window, which ended at the newest slot: the oldest
                // slots follow, unless writers went on meanwhile.
                if (!inWindow_ || read_ + k < window_ || expectLen_ != 0) return false;
                done_ = true;
                break;
            }
            if (!chains(slot, s, firstSlot)) return false;
            // Numbers counted from the oldest line's come in order.
            if (haveFrom_ && s - oldest_ < from_ - oldest_) {
                lastSeq_ = s;
                ++skip_;
                continue;
            }
            if (copied_ + seqs_.size() == limit_) {
                // No room for slot s: a line it goes on is left to be copied
                // line by line with those appended meanwhile.
                done_ = true;
                if (lines_ > 0 && s == lastAppended_ && !dropLast()) return false;
                break;
            }
            const bool fresh = copied_ + seqs_.size() == 0;
            if (fresh) firstLine_ = s;
            if (fresh || s != lastAppended_) ++lines_;
            seqs_.push_back(s);
            lastSeq_ = lastAppended_ = s;
        }
        read_ += n;
        return true;
    }

    // Takes back the last line appended in this batch; false when it began
    // in a batch already written.
    bool dropLast() {
        const uint32_t last = lastAppended_;
        while (!seqs_.empty() && seqs_.back() == last) seqs_.pop_back();
        if (copied_ > 0 && seqs_.empty()) return false;
        --lines_;
        lastSeq_ = lastAppended_ = last - 1;
        return true;
    }

    int fd_;
    uint32_t N_, L_, limit_, window_;
    clogfmt::RingBuilder *log_;
    long F_, K_;
    bool haveFrom_ = false, inWindow_ = false;
    uint32_t from_ = 0, oldest_ = 0;
    uint32_t logOldest_ = 0, newestSeq_ = 0; // the numbers at the old log's ends, as the window was found
    uint32_t expectLen_ = 0;                 // the length field the next chunk of a line carries; 0 after a final one
    uint32_t skip_ = 0, skipped_ = 0; // slots passed over: in this batch, before it
    uint64_t read_ = 0;               // slots read
    uint32_t lastAppended_ = 0;
    size_t lines_ = 0;
    uint32_t firstLine_ = 0;
    bool done_ = false;
    uint32_t at_ = 0, copied_ = 0, lastSeq_ = 0;
    std::string buf_;
    std::vector<uint32_t> seqs_;
};

// ---- Resizing ----

// Everything one resize works with.
struct Resize {
    const Options &opt;
    const char *file;            // as given, for the messages
    std::string path;            // the log itself: where a link at the name leads
    struct stat st{};            // the old log, as first found
    ClogObject *old = nullptr;   // read-write, for the retirement
    Geometry g{};
    bool allFit = false;         // every line fits: nothing to choose
    bool wholeSlots = false;     // same form and slot length: slots copied whole
    uint32_t created = 0;        // the old log's creation time (text form)
    clogtools::ScratchFolder scratch;
    int fd = -1;                 // the new log
    std::unique_ptr<clogfmt::RingBuilder> log;
    std::vector<Seen> seen;      // every line of the old log, where they are looked at first
    size_t from = 0;             // the first of them kept: how many older lines are dropped
    std::string lastText;        // the text of the last line the bulk copy copied line by line
    bool said = false;           // the failure's message was said where it was found
    uint32_t next = 0;           // the number after the last line copied
    uint32_t first = 0, newest = 0; // the oldest line kept, the newest copied
    bool any = false;
    std::string why;             // what went wrong, for the message

    explicit Resize(const Options &o) : opt(o), file(o.file) {}
    ~Resize() {
        log.reset();
        if (fd >= 0) close(fd);
        clog_destroy(old);
    }
    Resize(const Resize &) = delete;
    Resize &operator=(const Resize &) = delete;
};

bool allFit(const Resize &r, const Geometry &now);

// The old log, its new geometry, and what holds it. False, with the
// message said, when it cannot be resized.
bool validate(Resize *r) {
    const char *file = r->file;
    if (lstat(r->path.c_str(), &r->st) != 0) {
        failFile(file, std::strerror(errno));
        return false;
    }
    r->old = clogtools::openLog(r->path.c_str(), 1);
    if (!r->old) return false;
    clog_set_num_retries(r->old, kLockBudgetMs);
    const Geometry now{clog_get_num_lines(r->old), clog_get_line_length(r->old)};
    r->created = clog_get_form(r->old) == 1 ? clog_get_createtime(r->old) : 0;
    r->g = {r->opt.haveLines ? r->opt.lines : now.lines, r->opt.haveSize ? r->opt.size : now.size};
    // As creation does: a log has at least two slots.
    r->g.lines = std::max<uint32_t>(r->g.lines, 2);
    if (r->g.size == 0 || r->g.size > kMaxLineSize) {
        failFile(file, "its slots hold " + std::to_string(r->g.size) + " text bytes; give a line size with -s");
        return false;
    }
    const uint64_t maxLines = (kMaxFileSize - clogfmt::kTextSlotsAt) / r->g.L();
    if (r->g.lines > maxLines) {
        failFile(file, "a log of " + std::to_string(r->g.lines) + " lines of " + std::to_string(r->g.size) +
                           " bytes would not fit in 4 GiB");
        return false;
    }
    r->allFit = allFit(*r, now);
    r->wholeSlots = clog_get_form(r->old) == 1 && r->g.size == now.size;
    return true;
}

// Holders that do not show they follow a replaced log are named; one that
// may write to it would go on writing to the old file, so it is refused
// without --force.
bool holdersAllow(const Resize &r) {
    const std::vector<clogtools::Holder> hs = clogtools::strangers(r.st);
    for (const clogtools::Holder &h : hs) {
        const std::string why = clogtools::refusal(h);
        if (!why.empty() && !r.opt.force) {
            failFile(r.file, why);
            return false;
        }
    }
    clogtools::nameHolders(r.file, hs);
    clogtools::warnIfUnlocked(r.file, clog_get_fd(r.old));
    return true;
}

// Numbers, lengths and flags of every line, under read locks while writers
// go on.
class Survey : public Reader {
public:
    explicit Survey(std::vector<Seen> *out) : out_(out) {}
    bool take(uint32_t seq, const char *, size_t len, int flags) override {
        out_->push_back({seq, static_cast<uint16_t>(len), static_cast<uint16_t>(flags)});
        return true;
    }

private:
    std::vector<Seen> *out_;
};

// Whether every line the old log holds fits in the new one as it is: its
// slots no shorter, and more of them than the old log uses, or as many as
// it has (where no line takes every slot).
bool allFit(const Resize &r, const Geometry &now) {
    uint32_t used = 0;
    const int rc = clog_get_slots_used(r.old, &used);
    return (rc == CLOG_OK || rc == CLOG_NOLINES) && r.g.size >= now.size &&
           (r.g.lines > used || r.g.lines == now.lines);
}

bool survey(Resize *r) {
    Survey s(&r->seen);
    int rc = clog_first_abs_rec(r->old, &r->next);
    if (rc == CLOG_OK) rc = readFrom(r->old, &r->next, uint64_t{1} << 32, &s);
    if (rc == CLOG_NOLINES) rc = CLOG_OK;
    if (rc != CLOG_OK) failFile(r->file, clogtools::statusText(rc, false));
    return rc == CLOG_OK;
}

// The newest lines that fit, oldest first. A line may not take every slot,
// as the appender would refuse it. False, with the message said, when not
// even the newest fits.
bool choose(Resize *r) {
    const std::vector<Seen> &all = r->seen;
    size_t from = all.size();
    uint64_t used = 0;
    while (from > 0) {
        const uint64_t need = slotsFor(r->g, all[from - 1].len);
        if (need == 0 || need >= r->g.lines || used + need > r->g.lines) break;
        used += need;
        --from;
    }
    if (from == all.size() && !all.empty()) {
        failFile(r->file, "its newest line does not fit in slots of " + std::to_string(r->g.size) + " bytes");
        return false;
    }
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].flags & CLOG_LINE_CUT)
            failFile(r->file, "line " + std::to_string(all[k].seq) + " was cut short; it is kept as the text it had");
    r->from = from;
    return true;
}

// The new log in the scratch folder, laid out by the format module's
// builder as the appender lays a log out: its header, with the old log's
// creation time, and the size it states; the old log's mode and (where
// allowed) its owner. Its slots follow.
bool createNew(Resize *r) {
    if (!r->scratch.make(r->path, "ringresize")) {
        r->why = std::strerror(errno);
        return false;
    }
    // Inside a folder only this user can enter, made anew: no link is
    // followed, and nobody else's file is reached.
    r->fd = open(r->scratch.logPath().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r->fd >= 0) r->log.reset(new clogfmt::RingBuilder(r->fd, r->g.lines, r->g.L()));
    // The old log's creation time, 0 for the binary form's (which has
    // none): followers and shippers take the new log for the same one.
    if (r->fd < 0 || !r->log->writeHeader(r->created) || fchmod(r->fd, r->st.st_mode & 07777) != 0) {
        r->why = std::strerror(errno);
        return false;
    }
    if (fchown(r->fd, r->st.st_uid, r->st.st_gid) != 0) {
        // Only root may give a file away; the new log is then ours.
    }
    return true;
}

// Copies each line it is handed into the new log.
class Copier : public Reader {
public:
    // The bulk copy stops before a line the new log has no room for: lines
    // appended meanwhile may be more than it holds, and go over with the
    // catch-up, after the bulk is checked.
    Copier(Resize *r, bool bulk) : r_(r), bulk_(bulk) {}
    bool full = false;
    uint32_t resumeAt = 0; // the first line not copied, when full
    // The lines are taken as they are under the lock, and written after it.
    bool take(uint32_t seq, const char *text, size_t len, int flags) override {
        batch_.push_back({seq, flags, text_.size(), len});
        text_.append(text, len);
        return true;
    }
    bool afterBatch() override {
        bool ok = true;
        const Taken *last = nullptr;
        for (const Taken &e : batch_) {
            if (!(ok = copy(e.seq, text_.data() + e.at, e.len, e.flags))) break;
            last = &e;
        }
        if (bulk_ && last) r_->lastText.assign(text_, last->at, last->len);
        batch_.clear();
        text_.clear();
        return ok;
    }

private:
    bool copy(uint32_t seq, const char *text, size_t len, int flags) {
        if (bulk_ && slotsFor(r_->g, len) > r_->log->room()) {
            full = true;
            resumeAt = seq;
            return false;
        }
        bool tooLong;
        if (!r_->log->append(seq, text, len, (flags & CLOG_LINE_HEADLESS) != 0, &tooLong)) {
            r_->why = tooLong ? "line " + std::to_string(seq) + ", appended meanwhile, does not fit in slots of " +
                                    std::to_string(r_->g.size) + " bytes"
                              : std::strerror(errno);
            return false;
        }
        if (!r_->any) r_->first = seq;
        r_->newest = seq;
        r_->any = true;
        return true;
    }

    Resize *r_;
    bool bulk_;
    struct Taken {
        uint32_t seq;
        int flags;
        size_t at, len; // the text in text_
    };
    std::vector<Taken> batch_;
    std::string text_;
};

// Copies the lines from number r->next on, up to count numbers; false, with
// r->why, on a failure.
bool copyFrom(Resize *r, uint64_t count, bool bulk, bool pause = true) {
    Copier c(r, bulk);
    const int rc = readFrom(r->old, &r->next, count, &c, pause);
    if (c.full) {
        r->next = c.resumeAt;
        return r->log->flush() || (r->why = std::strerror(errno), false);
    }
    if (c.stopped) return false;
    if (rc != CLOG_OK) {
        r->why = clogtools::statusText(rc, false);
        return false;
    }
    if (r->log->flush()) return true;
    r->why = std::strerror(errno);
    return false;
}

// The bulk copy: the lines chosen, read again while writers go on, then
// blank slots to the end. Slots copied whole choose the lines that fit
// themselves; where they cannot go over whole, every line is looked at
// first and the newest that fit are copied line by line.
bool copyChosen(Resize *r) {
    if (r->wholeSlots) {
        SlotCopy c(r->old, r->log.get(), r->g.L(), r->log->room(), r->allFit ? 0 : r->g.lines);
        if (c.run(&r->next)) {
            if (c.lines() > 0) {
                r->any = true;
                r->first = c.firstLine();
                r->newest = c.lastLine();
            }
            r->from = c.dropped();
            return r->log->blankTheRest() || (r->why = std::strerror(errno), false);
        }
        // Line by line instead, from the start.
        r->log.reset(new clogfmt::RingBuilder(r->fd, r->g.lines, r->g.L()));
        r->wholeSlots = false;
        if (!r->allFit && (!survey(r) || !choose(r))) {
            r->said = true;
            return false;
        }
    }
    if (r->allFit) {
        int rc = clog_first_abs_rec(r->old, &r->next);
        if (rc == CLOG_NOLINES) return r->log->blankTheRest() || (r->why = std::strerror(errno), false);
        if (rc != CLOG_OK) {
            r->why = clogtools::statusText(rc, false);
            return false;
        }
        if (!copyFrom(r, uint64_t{1} << 32, true)) return false;
    } else if (r->from < r->seen.size()) {
        r->next = r->seen[r->from].seq;
        if (!copyFrom(r, uint64_t{r->seen.back().seq - r->next} + 1, true)) return false;
    }
    if (r->log->blankTheRest()) return true;
    r->why = std::strerror(errno);
    return false;
}

// The new log as the library reads it: its oldest and newest lines are the
// first and the last copied, and a newest line copied line by line reads as
// the text it was given. Its bytes were read back as each write went out
// (ringbuild.h), and slots copied whole were checked to chain into lines as
// they were read.
bool endsRead(Resize *r) {
    ClogObject *h = clog_create();
    if (!h) {
        r->why = std::strerror(ENOMEM);
        return false;
    }
    // By the stream: nothing but a few slots is read.
    clog_setAccessMode(h, 1);
    const int rc = clog_open_file(h, r->scratch.logPath().c_str(), 0);
    uint32_t first = 0, newest = 0;
    const int frc = rc == CLOG_OK ? clog_first_abs_rec(h, &first) : rc;
    const int lrc = rc == CLOG_OK ? clog_last_abs_rec(h, &newest) : rc;
    char *text = nullptr;
    const int trc = lrc == CLOG_OK && !r->wholeSlots ? clog_read_abs_rec(h, newest, &text) : CLOG_OK;
    clog_destroy(h);
    if (rc != CLOG_OK) {
        r->why = clogtools::statusText(rc, false);
        std::free(text);
        return false;
    }
    bool same = r->any ? frc == CLOG_OK && lrc == CLOG_OK && first == r->first && newest == r->newest
                       : frc == CLOG_NOLINES && lrc == CLOG_NOLINES;
    if (same && r->any && !r->wholeSlots) {
        const size_t n = r->lastText.size();
        same = trc == CLOG_OK && text && std::memcmp(text, r->lastText.data(), n) == 0 && text[n] == '\n' &&
               text[n + 1] == '\0';
    }
    std::free(text);
    if (!same) r->why = "the new log does not read back as written";
    return same;
}

// The lines appended to the old log since the last copy.
// Under the write lock (`locked`) no writer waits for a pause.
bool catchUp(Resize *r, bool locked = false) { return copyFrom(r, uint64_t{1} << 32, false, !locked); }

// Under the old log's write lock: the lines appended since the last copy.
bool lastLines(void *ctx, std::string *why) {
    auto *r = static_cast<Resize *>(ctx);
    if (catchUp(r, true)) return true;
    *why = r->why;
    return false;
}

// Copies the lines appended while the copy before was made, until few
// remain, then swaps the new log in (replacing.h): the last lines go over
// under the old log's write lock, and the old log is retired.
bool swap(Resize *r, bool *named) {
    for (int k = 0; k < kCatchUps; ++k) {
        const uint32_t before = r->next;
        if (!catchUp(r)) return false;
        if (r->next - before < kBatchLines / 64) break;
    }
    // The new log is written through r->fd; the swap syncs it by name, once
    // before the old log's write lock is taken and once under it.
    const clogtools::SwapOutcome out = clogtools::swapIn(r->scratch, r->path, r->old, &r->st, lastLines, r);
    *named = out.named;
    if (!out.ok) r->why = out.why;
    return out.ok;
}

void report(const Resize &r) {
    std::string s = std::string(r.file) + ": " + std::to_string(r.g.lines) + " slots of " + std::to_string(r.g.size) +
                    " bytes; ";
    if (r.any) s += "kept lines " + std::to_string(r.first) + " to " + std::to_string(r.newest);
    else s += "no lines to keep";
    if (r.from > 0) s += ", dropped " + std::to_string(r.from) + (r.from == 1 ? " older line" : " older lines");
    std::printf("%s\n", s.c_str());
}

// The log a link at the name leads to is resized in its own folder, and the
// link kept.
std::string logItself(const char *file) {
    struct stat st;
    if (lstat(file, &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    char *real = realpath(file, nullptr);
    if (!real) return file;
    std::string path = real;
    std::free(real);
    return path;
}

int resize(const Options &opt) {
    Resize r(opt);
    r.path = logItself(opt.file);
    clogtools::finishHalfDoneSwaps(r.path);
    if (!validate(&r) || !holdersAllow(r)) return 1;
    // Slots copied whole find the lines that fit as they go.
    if (!r.allFit && !r.wholeSlots && (!survey(&r) || !choose(&r))) return 1;
    bool named = false;
    const bool ok = createNew(&r) && copyChosen(&r) && endsRead(&r) && swap(&r, &named);
    if (!ok) {
        if (!r.said) failFile(r.file, r.why + (named ? "; the log is resized" : "; the log is left as it was"));
        return 1;
    }
    report(r);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringresize");
    Options opt;
    if (!parseArgs(argc, argv, &opt)) return 1;
    const int status = resize(opt);
    if (!clogtools::flushOutput()) return 1;
    return status;
}
