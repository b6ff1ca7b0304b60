// ringcat: prints the lines of a circular log, oldest first; selects them by
// number, count or time; with -f keeps printing the lines other processes
// append, and with -F follows the log's name to a new log.
#include "clog.h"
#include "clogtime.h"
#include "clogtools.h"
#include "cursorfile.h"
#include "follower.h"
#include "stopping.h"
#include "termtext.h"
#include "times.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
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

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-n COUNT] [-f|-F] [-s] [--json] [--from SEQ] [--since TIME] [--until TIME]\n"
                 "              [--cursor-file FILE] LOG\n"
                 "       -n COUNT           : print only the newest COUNT lines\n"
                 "       -f                 : keep printing lines as they are appended, until interrupted\n"
                 "       -F                 : like -f, and go on with a new log put under the same name\n"
                 "       -s                 : begin each line with its sequence number and a space\n"
                 "       --json             : print each line as a JSON object\n"
                 "       --from SEQ         : start at the line numbered SEQ\n"
                 "       --since TIME       : start at the first line stamped TIME or later\n"
                 "       --until TIME       : end with the last line stamped TIME or earlier\n"
                 "       --cursor-file FILE : start after the number FILE holds; keep the last one printed in it\n"
                 "       -h, --help         : print this help\n"
                 "       --version          : print the version\n"
                 "TIME: 2026-12-24T08:06:58Z (RFC 3339), 2026-12-24 08:06[:58] (UTC), 2026-12-24,\n"
                 "      now, or before now: -30s, -10min, -2h, -1d, -1w\n",
                 progname());
}

// Lines are copied under the log's read lock and printed after it is
// released, so a slow reader of our output never holds up the writers.
// One read call takes at most this much; the rest comes in the next call.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kBatchLines = 4096;
// Fallback wake-up of -f, for changes that raise no file event.
constexpr int kPollMs = 200;
// Lines read per probe of the time search; a probe goes on past lines
// without a time stamp.
constexpr uint32_t kProbeLines = 64;

struct Options {
    bool follow = false;
    bool byName = false; // -F
    bool numbered = false;
    bool json = false;
    bool terminal = false; // standard output is a terminal: stored text is shown escaped
    bool haveCount = false;
    uint32_t count = 0;
    bool haveFrom = false;
    uint32_t from = 0;
    bool haveSince = false, haveUntil = false;
    int64_t since = 0, until = 0;
    const char *cursorFile = nullptr;
    const char *file = nullptr;
};

// Output through the descriptor: a stop signal interrupts a blocked write.
// Each line ends at a mark that says which number comes after it, so that a
// write cut short tells how far the output really went.
class Output {
public:
    std::string buf;
    uint32_t settled = 0; // the number after the last line written whole

    void mark(uint32_t next) { marks_.emplace_back(buf.size(), next); }

    // Writes the buffer; `next` is the number after all of it. False when
    // writing failed; a requested stop also ends it early.
    bool flush(uint32_t next) {
        size_t done = 0;
        bool fine = true;
        while (done < buf.size()) {
            const ssize_t n = write(STDOUT_FILENO, buf.data() + done, buf.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                if (stopRequested) break;
            } else {
                fail(std::string("write error: ") + std::strerror(errno));
                fine = false;
                break;
            }
        }
        if (done == buf.size()) {
            settled = next;
        } else {
            for (const auto &m : marks_)
                if (m.first <= done) settled = m.second;
        }
        buf.clear();
        marks_.clear();
        return fine;
    }

private:
    std::vector<std::pair<size_t, uint32_t>> marks_;
};

// What the reads collected and where they stand: the lines formatted into
// out, the gaps counted until a line follows them.
class Batch : public clogtools::LineSink {
public:
    Batch(const Options &opt, Output &out) : opt_(opt), out_(out) {}

    uint64_t missed = 0;  // lines overwritten before they were read, not yet reported
    uint32_t missedFrom = 0;
    bool quietGap = false;  // a gap before the first line is not reported
    bool pastUntil = false; // a line stamped after --until was met
    // --since on a log that had no line to search: lines are passed over
    // until the first one stamped at that time or later.
    bool sinceReached = true;
    size_t lines = 0;
    size_t bytes = 0;
    uint32_t next = 0; // the number after the last line dealt with

    bool full() const { return lines >= kBatchLines || bytes >= kBatchBytes; }

    // The gaps not yet told, as one marker line.
    void addMarker() {
        if (missed == 0) return;
        if (opt_.json) {
            char text[128];
            std::snprintf(text, sizeof text, "{\"missed\":%llu,\"first\":%lu,\"last\":%lu}\n",
                          static_cast<unsigned long long>(missed), static_cast<unsigned long>(missedFrom),
                          static_cast<unsigned long>(static_cast<uint32_t>(missedFrom + (missed - 1))));
            out_.buf += text;
        } else {
            out_.buf += std::string("[") + progname() + ": " + clogtools::missedText(missedFrom, missed) + "]\n";
        }
        out_.mark(next);
        missed = 0;
    }

    void gap(uint32_t from, uint64_t count) override {
        next = static_cast<uint32_t>(from + count);
        if (quietGap) return;
        if (missed == 0) missedFrom = from;
        missed += count;
    }

    clogtools::Take line(uint32_t seq, const char *text, size_t len, int flags) override;

private:
    const Options &opt_;
    Output &out_;
};

// A line whose first chunks were overwritten carries no time of its own:
// what looks like one is the middle of its text.
bool stampOf(const char *text, size_t len, int flags, int64_t *us) {
    return !(flags & CLOG_LINE_HEADLESS) && ringcat::lineTime(text, len, us);
}

clogtools::Take Batch::line(uint32_t seq, const char *text, size_t len, int flags) {
    int64_t t;
    if (opt_.haveUntil && stampOf(text, len, flags, &t) && t > opt_.until) {
        pastUntil = true;
        return clogtools::Take::StopBefore;
    }
    next = seq + 1;
    if (!sinceReached) {
        if (!stampOf(text, len, flags, &t) || t < opt_.since) {
            quietGap = false;
            missed = 0;
            out_.mark(next);
            return clogtools::Take::Line;
        }
        sinceReached = true;
    }
    quietGap = false;
    addMarker();
    std::string &out = out_.buf;
    const bool cut = (flags & CLOG_LINE_CUT) != 0;
    const bool headless = (flags & CLOG_LINE_HEADLESS) != 0;
    if (opt_.json) {
        out += "{\"seq\":";
        out += std::to_string(seq);
        out += ",\"text\":";
        clogtools::appendJsonString(out, text, len);
        if (cut) out += ",\"cut\":true";
        if (headless) out += ",\"headless\":true";
        out += "}\n";
    } else {
        if (opt_.numbered) {
            out += std::to_string(seq);
            out += ' ';
        }
        if (headless) out += "[start overwritten] ";
        if (opt_.terminal) clogtools::appendForTerminal(out, text, len);
        else out.append(text, len);
        if (cut) out += " [cut short]";
        out += '\n';
    }
    out_.mark(next);
    ++lines;
    bytes += len;
    return full() ? clogtools::Take::LineAndStop : clogtools::Take::Line;
}

// One read call from the follower's next number on, at most `count`
// numbers. The library's status.
int readBatch(clogtools::LogFollower &log, Batch &b, uint32_t count) {
    b.lines = b.bytes = 0;
    const int rc = log.read(count, b);
    b.next = log.next();
    b.quietGap = false;
    return rc;
}

// ---- Selecting by time ----

// The first line with a time stamp at or after a number.
struct Probe {
    bool found = false;
    uint32_t seq = 0;
    int64_t stamp = 0;
};

int probeLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Probe &p = *static_cast<Probe *>(ctx);
    if (!stampOf(text, len, flags, &p.stamp)) return 0;
    p.found = true;
    p.seq = seq;
    return 1;
}

// Reads on from `at` to the first stamped line, up to `last`. 0 with the
// probe (found or not), or the library's failure status.
int probe(ClogObject *h, uint32_t at, uint32_t last, Probe *p) {
    *p = Probe();
    for (;;) {
        const uint32_t left = last - at + 1;
        const uint32_t count = left < kProbeLines ? left : kProbeLines;
        int rc = clog_read_range(h, at, count, probeLine, p);
        if (rc == CLOG_SOF) rc = CLOG_OK;
        if (rc == CLOG_EOF) return CLOG_OK;
        if (rc != CLOG_OK || p->found || count == left) return rc;
        at += count;
    }
}

// The number of the first stamped line whose time is at least `t` (more
// than `t` when strict) among first..last; last + 1 when there is none.
// Bisection over the numbers: a line's time is that of its own stamp or of
// the nearest stamped line before it, which never decreases, so a handful
// of probes find the place without reading the log through.
int findTime(ClogObject *h, uint32_t first, uint32_t last, int64_t t, bool strict, uint32_t *out) {
    uint64_t lo = 0, hi = uint64_t{last - first} + 1;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        Probe p;
        const int rc = probe(h, first + static_cast<uint32_t>(mid), last, &p);
        if (rc != CLOG_OK) return rc;
        // No stamp from here on: the lines take an earlier time.
        const bool later = !p.found || (strict ? p.stamp > t : p.stamp >= t);
        if (later) hi = mid;
        else lo = uint64_t{p.seq - first} + 1;
    }
    if (lo > uint64_t{last - first}) {
        *out = last + 1;
        return CLOG_OK;
    }
    Probe p;
    const int rc = probe(h, first + static_cast<uint32_t>(lo), last, &p);
    if (rc != CLOG_OK) return rc;
    *out = p.found ? p.seq : last + 1;
    return CLOG_OK;
}

// ---- Where to start ----

struct Window {
    bool any = false;
    uint32_t start = 0; // first number to print
    uint32_t end = 0;   // last number of the snapshot, when any
    bool explicitStart = false; // asked for by number: every gap is reported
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
    bool empty = false; // the selection holds no line yet
    if (opt.haveSince) {
        if ((rc = findTime(h, first, last, opt.since, false, &lo)) != CLOG_OK) return rc;
    }
    if (opt.haveUntil) {
        uint32_t after;
        if ((rc = findTime(h, first, last, opt.until, true, &after)) != CLOG_OK) return rc;
        hi = after - 1;
    }
    if (later(lo, hi)) empty = true;
    if (opt.haveCount && !empty) {
        const uint32_t inRange = hi - lo + 1;
        if (opt.count < inRange) lo = hi - opt.count + 1;
    }
    w->start = lo;
    w->end = hi;
    if (haveNumber && (!opt.haveSince || later(number, lo))) {
        w->start = number;
        w->explicitStart = true;
    }
    return CLOG_OK;
}

// ---- Arguments ----

bool parseArgs(int argc, char **argv, Options *opt) {
    enum { kJson = 1000, kFrom, kSince, kUntil, kCursor, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"json", no_argument, nullptr, kJson},
        {"from", required_argument, nullptr, kFrom},
        {"since", required_argument, nullptr, kSince},
        {"until", required_argument, nullptr, kUntil},
        {"cursor-file", required_argument, nullptr, kCursor},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    const int64_t now = clogtools::wallClockUs();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:fFsh", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!clogtools::parseU32(optarg, &opt->count)) {
                clogtools::failUsage(std::string("invalid line count '") + optarg + "'");
                return false;
            }
            opt->haveCount = true;
            break;
        case 'f': opt->follow = true; break;
        case 'F': opt->follow = opt->byName = true; break;
        case 's': opt->numbered = true; break;
        case kJson: opt->json = true; break;
        case kFrom:
            if (!clogtools::parseU32(optarg, &opt->from)) {
                clogtools::failUsage(std::string("invalid sequence number '") + optarg + "'");
                return false;
            }
            opt->haveFrom = true;
            break;
        case kSince:
        case kUntil: {
            int64_t t;
            if (!ringcat::userTime(optarg, now, &t)) {
                clogtools::failUsage(std::string("invalid time '") + optarg + "'");
                return false;
            }
            if (c == kSince) opt->since = t, opt->haveSince = true;
            else opt->until = t, opt->haveUntil = true;
            break;
        }
        case kCursor: opt->cursorFile = optarg; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default:
            clogtools::failUsage(clogtools::optionError(c, argv));
            return false;
        }
    }
    if (opt->haveCount && opt->haveFrom) {
        clogtools::failUsage("-n and --from cannot be used together");
        return false;
    }
    if (opt->cursorFile && opt->haveFrom) {
        clogtools::failUsage("--from and --cursor-file cannot be used together");
        return false;
    }
    opt->terminal = isatty(STDOUT_FILENO) == 1;
    opt->file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!opt->file) return false;
    return true;
}

// ---- Printing ----

// Prints what b collected, and keeps the cursor. False when that failed.
bool emit(Batch &b, Output &out, clogtools::CursorFile &cursor) {
    b.addMarker();
    const bool fine = out.flush(b.next);
    // After a write cut short by a stop, the next run repeats the lines
    // that did not get out whole rather than lose them.
    return cursor.save(out.settled - 1) && fine;
}

// Prints the lines up to the end of the window. 0 or 1, the exit status.
int printSnapshot(clogtools::LogFollower &log, Batch &b, Output &out, clogtools::CursorFile &cursor, uint32_t end) {
    // Numbers after the end (in 32-bit circular order) are not wanted.
    while (!later(log.next(), end) && !b.pastUntil) {
        const uint32_t before = log.next();
        const int rc = readBatch(log, b, end - log.next() + 1);
        if (rc == CLOG_EOF) break;
        if (rc != CLOG_OK && rc != CLOG_SOF) {
            if (!emit(b, out, cursor)) return 1;
            failFile(log.path(), clogtools::statusText(rc, false));
            return 1;
        }
        if (!emit(b, out, cursor)) return 1;
        if (stopRequested) return 0;
        if (rc == CLOG_OK && log.next() == before) break; // nothing could be read
    }
    return 0;
}

// ---- Following ----

// A log opened anew by name, said on one marker line. With another log the
// lines go on from its oldest, and the gap before it is not reported.
void sayReplaced(const Options &opt, clogtools::Reopened r, Batch &b, Output &out, clogtools::LogFollower &log) {
    if (r == clogtools::Reopened::OtherLog) b.quietGap = true;
    b.next = log.next();
    b.missed = 0;
    if (opt.json) {
        out.buf += "{\"replaced\":";
        clogtools::appendJsonString(out.buf, opt.file, std::strlen(opt.file));
        out.buf += "}\n";
    } else {
        out.buf += std::string("[") + progname() + ": " + opt.file + " was replaced; following the new log]\n";
    }
    out.mark(b.next);
}

// Prints lines as they are appended until a stop, the end of the --until
// range or the end of our reader. 0 or 1, the exit status.
int follow(clogtools::LogFollower &log, const Options &opt, Batch &b, Output &out, clogtools::CursorFile &cursor) {
    for (;;) {
        if (stopRequested) return 0;
        const int rc = readBatch(log, b, UINT32_MAX);
        if (!emit(b, out, cursor)) return 1;
        if (stopRequested || b.pastUntil) return 0;
        // A busy lock is waited out: the writer holding it is still at
        // work. A refused log whose name gives none yet is tried again.
        if (rc != CLOG_OK && rc != CLOG_EOF && rc != CLOG_SOF && rc != CLOG_ERR_LOCK && rc != CLOG_ERR_NOTCLOG) {
            failFile(opt.file, clogtools::statusText(rc, false));
            return 1;
        }
        const clogtools::Reopened r = log.applyRule(rc);
        if (r != clogtools::Reopened::No) {
            sayReplaced(opt, r, b, out, log);
            continue;
        }
        if (rc == CLOG_OK && b.full()) continue;

        struct pollfd output = {STDOUT_FILENO, 0, 0};
        // The reader of our output went away (or there is no output):
        // nobody will read more.
        if (log.wait(kPollMs, &output, 1) > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
    }
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringcat");
    Options opt;
    if (!parseArgs(argc, argv, &opt)) return 1;

    clogtools::CursorFile cursor(opt.cursorFile);
    if (!cursor.load()) return 1;

    if (opt.follow || opt.cursorFile) {
        // A write blocked on a full pipe ends at the signal. A stop leaves
        // the cursor at the last line printed whole.
        if (!clogtools::catchStopSignals()) return 1;
    }

    clogtools::LogFollower log(opt.file, opt.byName);
    if (!log.open(opt.follow)) return 1;

    Window w;
    const int rc = chooseWindow(log.handle(), opt, cursor, &w);
    if (rc != CLOG_OK) {
        failFile(opt.file, clogtools::statusText(rc, false));
        return 1;
    }
    Output out;
    Batch b(opt, out);
    log.setNext(w.start);
    b.next = out.settled = w.start;
    // Lines overwritten between finding the start and the first read were
    // not asked for by number; with --from every gap is reported.
    b.quietGap = !w.explicitStart;
    if (opt.follow) {
        b.sinceReached = !opt.haveSince || w.any;
        return follow(log, opt, b, out, cursor);
    }
    int status = 0;
    if (w.any) status = printSnapshot(log, b, out, cursor, w.end);
    // Nothing printed still settles where the next run starts.
    if (status == 0 && !cursor.save(out.settled - 1)) status = 1;
    return status;
}
