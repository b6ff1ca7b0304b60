// ringresize: gives a circular log a new geometry, keeping the newest lines
// that fit with their numbers. The new log is built beside the old one in a
// private scratch folder: the lines are copied under read locks while
// writers go on, then, under the old log's write lock, the lines appended
// meanwhile are copied too, the new log is renamed into place and the old
// one is retired, so that every writer still on it opens the new one. A
// crash leaves one log or the other under the name, never neither.
#include "clog.h"
#include "clogtools.h"
#include "format.h"
#include "replacing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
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
constexpr uint32_t kBatchLines = 16384;
// Copies made before the last one, while writers go on: the last, under the
// write lock, then has only what came in during the one before.
constexpr int kCatchUps = 4;
// A wait for the old log's write lock, in milliseconds: writers hold it
// for one append at a time.
constexpr int kLockBudgetMs = 2000;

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

// Lines in the order of their numbers, their texts in one buffer.
struct Lines {
    struct Entry {
        uint32_t seq;
        int flags;
        size_t at;
        size_t len;
    };
    std::vector<Entry> list;
    std::string text;

    const char *textOf(const Entry &e) const { return text.data() + e.at; }
    void clear() {
        list.clear();
        text.clear();
    }
};

int collect(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    auto *lines = static_cast<Lines *>(ctx);
    lines->list.push_back({seq, flags, lines->text.size(), len});
    lines->text.append(text, len);
    return 0;
}

// Reads the lines from number *next to the newest into `out`, a batch
// under each read lock; *next becomes the number after the last one read.
// Lines overwritten before they were read are passed over.
int readFrom(ClogObject *h, uint32_t *next, Lines *out) {
    for (;;) {
        const size_t had = out->list.size();
        int rc = clog_read_range(h, *next, kBatchLines, collect, out);
        if (rc == CLOG_SOF) {
            // Overrun while it was read: go on from the oldest.
            if ((rc = clog_first_abs_rec(h, next)) != CLOG_OK) return rc;
            continue;
        }
        if (rc == CLOG_EOF || rc == CLOG_NOLINES) return CLOG_OK;
        if (rc != CLOG_OK) return rc;
        if (out->list.size() == had) return CLOG_OK;
        *next = out->list.back().seq + 1;
    }
}

// ---- The new log ----

struct Geometry {
    uint32_t lines; // N
    uint32_t size;  // text bytes of a final chunk, F
    uint32_t L() const { return size + kSlotOverhead; }
};

// Slots a line of n bytes takes in the new log; 0 when no slot holds it.
uint64_t slotsFor(const Geometry &g, size_t n) { return clogfmt::slotsForLine(n, g.L(), true); }

// The new log's slots, written as the appender writes them: each line after
// the newest, the oldest lines overwritten once every slot is used, and the
// first surviving chunk of a line that lost its first chunks marked. Slot
// images come from the format module; consecutive slots go out in one
// write.
class NewLog {
public:
    NewLog(int fd, const Geometry &g) : fd_(fd), N_(g.lines), L_(g.L()) {}

    // False when the line can never be stored here (tooLong) or a write
    // failed (errno).
    bool append(uint32_t seq, const char *text, size_t n, bool headless, bool *tooLong) {
        const uint64_t k = clogfmt::slotsForLine(n, L_, true);
        *tooLong = k == 0 || k >= N_;
        if (*tooLong) return false;
        if (!makeRoom(static_cast<uint32_t>(k))) return false;
        image_.resize(size_t{k} * L_);
        clogfmt::buildLineSlots(&image_[0], L_, true, seq, text, n, headless);
        placed_.push_back({next_, static_cast<uint32_t>(k)});
        used_ += static_cast<uint32_t>(k);
        // Slot N - 1 is followed by slot 0: a run never wraps.
        size_t done = 0;
        while (done < image_.size()) {
            const size_t room = size_t{N_ - next_} * L_, part = std::min(room, image_.size() - done);
            run_.append(image_, done, part);
            done += part;
            next_ = static_cast<uint32_t>((next_ + part / L_) % N_);
            if (next_ == 0 && !flush()) return false;
        }
        return run_.size() < kRunBytes || flush();
    }

    // Writes the slots not written yet.
    bool flush() {
        const bool ok = writeAt(run_.data(), run_.size(), slotOffset(runAt_));
        run_.clear();
        runAt_ = next_;
        return ok;
    }

private:
    static constexpr size_t kRunBytes = 1 << 22;

    struct Placed {
        uint32_t first, slots;
    };

    off_t slotOffset(uint32_t slot) const { return clogfmt::kTextSlotsAt + off_t{slot} * L_; }

    // Frees k slots after the newest line by overwriting the oldest ones.
    bool makeRoom(uint32_t k) {
        if (N_ - used_ >= k) return true;
        uint32_t need = k - (N_ - used_);
        while (need > 0) {
            Placed &oldest = placed_.front();
            if (oldest.slots <= need) {
                need -= oldest.slots;
                used_ -= oldest.slots;
                placed_.pop_front();
                continue;
            }
            oldest.first = (oldest.first + need) % N_;
            oldest.slots -= need;
            used_ -= need;
            need = 0;
            if (!flush() || !mark(oldest.first)) return false;
        }
        return true;
    }

    bool mark(uint32_t slot) {
        char header[clogfmt::kTextRecHeader];
        if (pread(fd_, header, sizeof header, slotOffset(slot)) != static_cast<ssize_t>(sizeof header)) return false;
        clogfmt::setHeadlessMark(header, true);
        return writeAt(header, sizeof header, slotOffset(slot));
    }

    bool writeAt(const char *p, size_t n, off_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t w = pwrite(fd_, p + done, n - done, at + static_cast<off_t>(done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    int fd_;
    uint32_t N_, L_;
    std::deque<Placed> placed_; // the lines in the log, oldest first
    uint32_t next_ = 0, used_ = 0;
    std::string image_, run_;  // one line's slots; slots from runAt_ not yet written
    uint32_t runAt_ = 0;
};

// ---- Resizing ----

// Everything one resize works with.
struct Resize {
    const Options &opt;
    const char *file;
    struct stat st{};            // the old log, as first found
    ClogObject *old = nullptr;   // read-write, for the retirement
    Geometry g{};
    uint32_t created = 0;        // the old log's creation time (text form)
    clogtools::ScratchFolder scratch;
    int fd = -1;                 // the new log
    NewLog *log = nullptr;
    Lines lines;                 // the lines the copy keeps
    size_t from = 0;             // the first of them kept
    uint32_t next = 0;           // the number after the last line copied
    uint32_t newest = 0;         // the newest line in the new log
    bool any = false;
    std::string why;             // what went wrong, for the message

    explicit Resize(const Options &o) : opt(o), file(o.file) {}
    ~Resize() {
        delete log;
        if (fd >= 0) close(fd);
        clog_destroy(old);
    }
    Resize(const Resize &) = delete;
    Resize &operator=(const Resize &) = delete;
};

// The old log, its new geometry, and what holds it. False, with the
// message said, when it cannot be resized.
bool validate(Resize *r) {
    const char *file = r->file;
    if (stat(file, &r->st) != 0) {
        failFile(file, std::strerror(errno));
        return false;
    }
    r->old = clogtools::openLog(file, 1);
    if (!r->old) return false;
    clog_set_num_retries(r->old, kLockBudgetMs);
    const Geometry now{clog_get_num_lines(r->old), clog_get_line_length(r->old)};
    r->created = clog_get_form(r->old) == 1 ? clog_get_createtime(r->old) : 0;
    r->g = {r->opt.haveLines ? r->opt.lines : now.lines, r->opt.haveSize ? r->opt.size : now.size};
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
    return true;
}

// Programs that do not follow a replaced log by name are named; one that
// writes to it would go on writing to the old file, so it is refused
// without --force.
bool holdersAllow(const Resize &r) {
    const std::vector<clogtools::Holder> hs = clogtools::strangers(r.st);
    for (const clogtools::Holder &h : hs)
        if (h.writing && !r.opt.force) {
            failFile(r.file, "open for writing in " + clogtools::describe(h) +
                                 ", which does not open a replaced log again; stop it first, or use --force");
            return false;
        }
    clogtools::nameHolders(r.file, hs);
    clogtools::warnIfUnlocked(r.file, clog_get_fd(r.old));
    return true;
}

// The new log, empty, in the scratch folder, with the old one's creation
// time, mode and (where allowed) owner.
bool createNew(Resize *r) {
    if (!r->scratch.make(r->file, "ringresize")) {
        r->why = std::strerror(errno);
        return false;
    }
    const std::string &path = r->scratch.logPath();
    ClogObject *n = clog_create();
    int rc = n ? clog_new_file_nl(n, path.c_str(), r->g.lines, r->g.size) : CLOG_ERR_NOMEM;
    if (rc != CLOG_OK) {
        r->why = clog_error_str(rc);
        clog_destroy(n);
        return false;
    }
    r->g.lines = clog_get_num_lines(n); // creation makes at least two
    clog_destroy(n);
    // Inside a folder only this user can enter: the name leads to the file
    // just made.
    r->fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    if (r->fd < 0 || fstat(r->fd, &now) != 0) {
        r->why = std::strerror(errno);
        return false;
    }
    // The log is the same log: it keeps its creation time.
    if (r->created != 0) {
        char header[clogfmt::kTextHeader];
        clogfmt::buildTextHeader(header, static_cast<uint32_t>(now.st_size), static_cast<uint16_t>(r->g.L()),
                                 r->created);
        if (pwrite(r->fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            r->why = std::strerror(errno);
            return false;
        }
    }
    if (fchmod(r->fd, r->st.st_mode & 07777) != 0) {
        r->why = std::strerror(errno);
        return false;
    }
    if (fchown(r->fd, r->st.st_uid, r->st.st_gid) != 0) {
        // Only root may give a file away; the new log is then ours.
    }
    r->log = new NewLog(r->fd, r->g);
    return true;
}

// Every line, under read locks while writers go on.
bool readAll(Resize *r) {
    int rc = clog_first_abs_rec(r->old, &r->next);
    if (rc == CLOG_OK) rc = readFrom(r->old, &r->next, &r->lines);
    if (rc == CLOG_NOLINES) rc = CLOG_OK;
    if (rc != CLOG_OK) r->why = clogtools::statusText(rc, false);
    return rc == CLOG_OK;
}

// The newest lines that fit, oldest first. A line may not take every slot,
// as the appender would refuse it. False, with the message said, when not
// even the newest fits.
bool choose(Resize *r) {
    const std::vector<Lines::Entry> &all = r->lines.list;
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

// Copies lines [from, end) of `lines` into the new log.
bool copyLines(Resize *r, const Lines &lines, size_t from) {
    for (size_t k = from; k < lines.list.size(); ++k) {
        const Lines::Entry &e = lines.list[k];
        bool tooLong;
        if (!r->log->append(e.seq, lines.textOf(e), e.len, (e.flags & CLOG_LINE_HEADLESS) != 0, &tooLong)) {
            r->why = tooLong ? "line " + std::to_string(e.seq) + ", appended meanwhile, does not fit in slots of " +
                                   std::to_string(r->g.size) + " bytes"
                             : std::strerror(errno);
            return false;
        }
        r->newest = e.seq;
        r->any = true;
    }
    return r->log->flush() || (r->why = std::strerror(errno), false);
}

// Reads the new log back through the library: the kept lines, in order,
// with their numbers, and nothing else.
bool readsBack(Resize *r) {
    const std::vector<Lines::Entry> &kept = r->lines.list;
    ClogObject *h = clog_create();
    if (!h) return false;
    int rc = clog_open_file(h, r->scratch.logPath().c_str(), 0);
    Lines got;
    if (rc == CLOG_OK && r->from < kept.size())
        rc = clog_read_range(h, kept[r->from].seq, static_cast<uint32_t>(kept.size() - r->from), collect, &got);
    uint32_t newest = 0;
    const int lrc = rc == CLOG_OK ? clog_last_abs_rec(h, &newest) : rc;
    clog_destroy(h);
    if (rc != CLOG_OK) {
        r->why = clogtools::statusText(rc, false);
        return false;
    }
    bool same = got.list.size() == kept.size() - r->from;
    for (size_t k = 0; same && k < got.list.size(); ++k) {
        const Lines::Entry &a = got.list[k], &b = kept[r->from + k];
        same = a.seq == b.seq && a.len == b.len && !(a.flags & CLOG_LINE_CUT) &&
               std::memcmp(got.textOf(a), r->lines.textOf(b), a.len) == 0;
    }
    if (same) same = r->from < kept.size() ? lrc == CLOG_OK && newest == kept.back().seq : lrc == CLOG_NOLINES;
    if (!same) r->why = "the new log does not read back as written";
    return same;
}

// The lines appended to the old log since the last copy.
bool catchUp(Resize *r) {
    Lines more;
    const int rc = readFrom(r->old, &r->next, &more);
    if (rc != CLOG_OK) {
        r->why = clogtools::statusText(rc, false);
        return false;
    }
    return copyLines(r, more, 0);
}

bool syncNew(Resize *r) {
    if (fsync(r->fd) == 0) return true;
    r->why = std::strerror(errno);
    return false;
}

// Whether the name still leads to the old log.
bool stillNamed(const Resize &r) {
    struct stat now;
    return stat(r.file, &now) == 0 && now.st_dev == r.st.st_dev && now.st_ino == r.st.st_ino;
}

// Under the old log's write lock: nothing more is appended to it. The last
// lines go over, the new log reaches the disk and takes the name; the
// retirement follows when this answers 0.
constexpr int kSwapFailed = 1000;

int swapIn(void *ctx, ClogObject *) {
    auto *r = static_cast<Resize *>(ctx);
    if (!catchUp(r) || !syncNew(r)) return kSwapFailed;
    if (!stillNamed(*r)) {
        r->why = "it was replaced while it was being resized";
        return kSwapFailed;
    }
    if (rename(r->scratch.logPath().c_str(), r->file) != 0) {
        r->why = std::strerror(errno);
        return kSwapFailed;
    }
    return CLOG_OK;
}

// Copies the lines appended while the copy before was made, until few
// remain, then swaps the new log in under the write lock and retires the
// old one.
bool swap(Resize *r) {
    for (int k = 0; k < kCatchUps; ++k) {
        const uint32_t before = r->next;
        if (!catchUp(r)) return false;
        if (r->next - before < kBatchLines / 16) break;
    }
    if (!syncNew(r)) return false;
    int rc;
    {
        // A stop now would leave the new log in place and the old one
        // not retired, its writers writing into a removed file.
        clogtools::SignalsHeld held;
        rc = clog_retire(r->old, swapIn, r);
    }
    if (rc == CLOG_OK) return true; // the retirement closed the old handle
    if (rc != kSwapFailed) r->why = clogtools::statusText(rc, true);
    return false;
}

// The rename itself reaches the disk with the folder.
void syncFolder(const char *file) {
    const int dfd = open(clogtools::folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void report(const Resize &r) {
    const std::vector<Lines::Entry> &all = r.lines.list;
    std::string s = std::string(r.file) + ": " + std::to_string(r.g.lines) + " slots of " + std::to_string(r.g.size) +
                    " bytes; ";
    if (r.any) s += "kept lines " + std::to_string(all.size() > r.from ? all[r.from].seq : r.newest) + " to " +
                    std::to_string(r.newest);
    else s += "no lines to keep";
    if (r.from > 0) s += ", dropped " + std::to_string(r.from) + (r.from == 1 ? " older line" : " older lines");
    std::printf("%s\n", s.c_str());
}

int resize(const Options &opt) {
    clogtools::sweepScratchFolders(opt.file, "ringresize");
    Resize r(opt);
    if (!validate(&r) || !holdersAllow(r)) return 1;
    if (!readAll(&r)) {
        failFile(r.file, r.why);
        return 1;
    }
    if (!choose(&r)) return 1;
    const bool ok = createNew(&r) && copyLines(&r, r.lines, r.from) && readsBack(&r) && swap(&r);
    if (!ok) {
        failFile(r.file, r.why + "; the log is left as it was");
        return 1;
    }
    syncFolder(r.file);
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
