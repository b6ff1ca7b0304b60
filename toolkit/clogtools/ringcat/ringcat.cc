// ringcat: prints the lines of a circular log, oldest first, and with -f
// keeps printing the lines other processes append.
#include "clog.h"
#include "clogtools.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-n COUNT] [-f] [-s] [--json] [--from SEQ] FILE\n"
                 "       -n COUNT    : print only the newest COUNT lines\n"
                 "       -f          : keep printing lines as they are appended, until interrupted\n"
                 "       -s          : begin each line with its sequence number and a space\n"
                 "       --json      : print each line as a JSON object\n"
                 "       --from SEQ  : start at the line numbered SEQ\n"
                 "       -h          : print this help\n",
                 progname());
}

// Lines are copied under the log's read lock and printed after it is
// released, so a slow reader of our output never holds up the writers.
// One read call takes at most this much; the rest comes in the next call.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kBatchLines = 4096;
// Fallback wake-up of -f, for changes that raise no file event.
constexpr int kPollMs = 200;

struct Options {
    bool follow = false;
    bool numbered = false;
    bool json = false;
    bool haveCount = false;
    uint32_t count = 0;
    bool haveFrom = false;
    uint32_t from = 0;
    const char *file = nullptr;
};

volatile sig_atomic_t stopRequested = 0;
int wakePipe[2] = {-1, -1};

void onStopSignal(int) {
    stopRequested = 1;
    const int saved = errno;
    const char c = 0;
    if (write(wakePipe[1], &c, 1) < 0) {
        // Full pipe: a wake-up is already pending.
    }
    errno = saved;
}

// Output through the descriptor: a stop signal interrupts a blocked write.
class Output {
public:
    std::string buf;

    // False when writing failed; a requested stop also ends it early.
    bool flush() {
        size_t done = 0;
        while (done < buf.size()) {
            const ssize_t n = write(STDOUT_FILENO, buf.data() + done, buf.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                if (stopRequested) break;
            } else {
                fail(std::string("write error: ") + std::strerror(errno));
                return false;
            }
        }
        buf.clear();
        return true;
    }
};

// What one read call collected, and where the next one starts.
struct Batch {
    const Options *opt;
    std::string *out;
    uint32_t next;        // number of the next line wanted
    uint64_t missed = 0;  // lines overwritten before they were read, not yet reported
    uint32_t missedFrom = 0;
    bool quietGap = false; // a gap before the first line is not reported
    size_t lines = 0;
    size_t bytes = 0;
};

void addMarker(Batch &b) {
    if (b.missed == 0) return;
    const uint32_t last = static_cast<uint32_t>(b.missedFrom + (b.missed - 1));
    char text[128];
    if (b.opt->json) {
        std::snprintf(text, sizeof text, "{\"missed\":%llu,\"first\":%lu,\"last\":%lu}\n",
                      static_cast<unsigned long long>(b.missed), static_cast<unsigned long>(b.missedFrom),
                      static_cast<unsigned long>(last));
    } else if (b.missed == 1) {
        std::snprintf(text, sizeof text, "[%s: missed 1 line, %lu]\n", progname(),
                      static_cast<unsigned long>(b.missedFrom));
    } else {
        std::snprintf(text, sizeof text, "[%s: missed %llu lines, %lu to %lu]\n", progname(),
                      static_cast<unsigned long long>(b.missed), static_cast<unsigned long>(b.missedFrom),
                      static_cast<unsigned long>(last));
    }
    *b.out += text;
    b.missed = 0;
}

void noteMissed(Batch &b, uint32_t upTo) {
    const uint32_t gap = upTo - b.next;
    if (gap == 0) return;
    if (!b.quietGap) {
        if (b.missed == 0) b.missedFrom = b.next;
        b.missed += gap;
    }
    b.next = upTo;
}

int collectLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Batch &b = *static_cast<Batch *>(ctx);
    noteMissed(b, seq);
    b.quietGap = false;
    addMarker(b);
    std::string &out = *b.out;
    const bool cut = (flags & CLOG_LINE_CUT) != 0;
    if (b.opt->json) {
        out += "{\"seq\":";
        out += std::to_string(seq);
        out += ",\"text\":";
        clogtools::appendJsonString(out, text, len);
        if (cut) out += ",\"cut\":true";
        out += "}\n";
    } else {
        if (b.opt->numbered) {
            out += std::to_string(seq);
            out += ' ';
        }
        out.append(text, len);
        if (cut) out += " [cut short]";
        out += '\n';
    }
    b.next = seq + 1;
    ++b.lines;
    b.bytes += len;
    return b.lines >= kBatchLines || b.bytes >= kBatchBytes;
}

// One read call from b.next on, at most `count` numbers. Returns the
// library's status; lines wholly overwritten before the call count as missed.
int readBatch(ClogObject *h, Batch &b, uint32_t count) {
    b.lines = b.bytes = 0;
    const int rc = clog_read_range(h, b.next, count, collectLine, &b);
    if (rc == CLOG_SOF) noteMissed(b, b.next + count);
    b.quietGap = false;
    return rc;
}

// Where to start: the oldest line, the newest `count`, or the given number.
// Also gives the newest number at start (*end), and whether the log had any
// line then.
int startPoint(ClogObject *h, const Options &opt, uint32_t *start, uint32_t *end, bool *any) {
    uint32_t first = 0, last = 0;
    int rc = clog_last_abs_rec(h, &last);
    if (rc == CLOG_NOLINES) {
        // The first line a log ever gets is numbered 0.
        *any = false;
        *start = opt.haveFrom ? opt.from : 0;
        return CLOG_OK;
    }
    if (rc != CLOG_OK) return rc;
    rc = clog_first_abs_rec(h, &first);
    if (rc != CLOG_OK && rc != CLOG_NOLINES) return rc;
    *any = true;
    *end = last;
    if (opt.haveFrom) {
        *start = opt.from;
    } else if (opt.haveCount) {
        const uint32_t stored = last - first + 1;
        *start = opt.count >= stored ? first : last - opt.count + 1;
    } else {
        *start = first;
    }
    return CLOG_OK;
}

bool parseArgs(int argc, char **argv, Options *opt) {
    enum { kJson = 1000, kFrom };
    static const struct option longOpts[] = {
        {"json", no_argument, nullptr, kJson},
        {"from", required_argument, nullptr, kFrom},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:fsh", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!clogtools::parseU32(optarg, &opt->count)) {
                fail(std::string("invalid line count '") + optarg + "'");
                return false;
            }
            opt->haveCount = true;
            break;
        case 'f': opt->follow = true; break;
        case 's': opt->numbered = true; break;
        case kJson: opt->json = true; break;
        case kFrom:
            if (!clogtools::parseU32(optarg, &opt->from)) {
                fail(std::string("invalid sequence number '") + optarg + "'");
                return false;
            }
            opt->haveFrom = true;
            break;
        case 'h':
            printUsage(stderr);
            std::exit(0);
        case ':':
            fail(std::string("option ") + argv[optind - 1] + " needs a value");
            return false;
        default:
            if (optopt) fail(std::string("unknown option -") + static_cast<char>(optopt));
            else fail(std::string("unknown option ") + argv[optind - 1]);
            return false;
        }
    }
    if (opt->haveCount && opt->haveFrom) {
        fail("-n and --from cannot be used together");
        return false;
    }
    if (optind == argc) {
        printUsage(stderr);
        return false;
    }
    if (argc - optind > 1) {
        fail("only one FILE can be given");
        return false;
    }
    opt->file = argv[optind];
    return true;
}

// Prints the lines up to the newest one at start. 0 or 1, the exit status.
int printSnapshot(ClogObject *h, const Options &opt, Batch &b, Output &out, uint32_t end) {
    // Numbers after the newest (in 32-bit circular order) are not there yet.
    while (static_cast<int32_t>(end - b.next) >= 0) {
        const uint32_t before = b.next;
        const int rc = readBatch(h, b, end - b.next + 1);
        if (rc == CLOG_EOF) break;
        if (rc != CLOG_OK && rc != CLOG_SOF) {
            if (!out.flush()) return 1;
            failFile(opt.file, clogtools::statusText(rc, false));
            return 1;
        }
        addMarker(b);
        if (!out.flush()) return 1;
        if (rc == CLOG_OK && b.next == before) break; // nothing could be read
    }
    return 0;
}

int follow(ClogObject *h, const Options &opt, Batch &b, Output &out, int watch) {
    for (;;) {
        if (stopRequested) return 0;
        const int rc = readBatch(h, b, UINT32_MAX);
        addMarker(b);
        if (!out.flush()) return 1;
        if (stopRequested) return 0;
        // A busy lock is waited out: the writer holding it is still at work.
        if (rc != CLOG_OK && rc != CLOG_EOF && rc != CLOG_SOF && rc != CLOG_ERR_LOCK) {
            failFile(opt.file, clogtools::statusText(rc, false));
            return 1;
        }
        if (rc == CLOG_OK && (b.lines >= kBatchLines || b.bytes >= kBatchBytes)) continue;

        struct pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {watch, POLLIN, 0}};
        const int n = poll(fds, watch >= 0 ? 2 : 1, kPollMs);
        if (n > 0 && watch >= 0 && (fds[1].revents & POLLIN)) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringcat");
    Options opt;
    if (!parseArgs(argc, argv, &opt)) return 1;

    int watch = -1;
    if (opt.follow) {
        if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            fail(std::string("pipe: ") + std::strerror(errno));
            return 1;
        }
        // No SA_RESTART: a write blocked on a full pipe ends at the signal.
        struct sigaction sa = {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    ClogObject *h = clogtools::openLog(opt.file, 0);
    if (!h) return 1;

    if (opt.follow) {
        // Set before the first read, so no append after it goes unnoticed.
        // Appends through the mapping raise no modify event, but the library
        // touches the file times after each one. Without inotify the poll
        // timeout alone drives the reads.
        watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 && inotify_add_watch(watch, opt.file, IN_MODIFY | IN_ATTRIB) < 0) {
            close(watch);
            watch = -1;
        }
    }

    uint32_t start = 0, end = 0;
    bool any = false;
    int rc = startPoint(h, opt, &start, &end, &any);
    if (rc != CLOG_OK) {
        failFile(opt.file, clogtools::statusText(rc, false));
        clog_destroy(h);
        return 1;
    }

    Output out;
    Batch b;
    b.opt = &opt;
    b.out = &out.buf;
    b.next = start;
    // Lines overwritten between finding the start and the first read were
    // not asked for by number; with --from every gap is reported.
    b.quietGap = !opt.haveFrom;

    int status = 0;
    if (opt.follow) {
        status = follow(h, opt, b, out, watch);
    } else if (any) {
        status = printSnapshot(h, opt, b, out, end);
    }
    if (watch >= 0) close(watch);
    clog_destroy(h);
    return status;
}
