// ringlog: appends one line made of its arguments to a circular log, or
// every line of standard input as it arrives, each stamped with the time.
#include "clog.h"
#include "clogtime.h"
#include "clogtools.h"
#include "follow.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-t TAG] [--no-time] FILE [TEXT...]\n"
                 "       -t TAG     : begin the line with \"TAG: \"\n"
                 "       --no-time  : do not begin the line with the time\n"
                 "       TEXT       : the words, joined by spaces, make one line;\n"
                 "                    without TEXT every line of standard input is appended\n"
                 "       -h, --help : print this help\n"
                 "       --version  : print the version\n",
                 progname());
}

// No log takes a line of this many bytes or more; a longer input line is
// dropped as it comes in rather than held in memory.
constexpr size_t kUnstorable = 65535;
// Generous lock budget (milliseconds): a logger waits for a busy log
// rather than lose lines.
constexpr int kLockBudgetMs = 2000;
constexpr size_t kReadSize = 1 << 16;
// How often a long-running writer looks whether its file name has come to
// name another file (a log replaced under it); CLOG_NAME_CHECK_MS (follow.h)
// sets it for tests.
constexpr long long kNameCheckMs = 1000;

// "2026-12-24T08:06:58.123456Z ": the time now, UTC, with microseconds.
std::string timeStamp() {
    const struct timespec ts = clogtools::wallClock();
    return clogtools::rfc3339Us(ts.tv_sec, static_cast<long>(ts.tv_nsec / 1000)) + " ";
}
constexpr size_t kStampLength = 28;

class Logger {
public:
    Logger(ClogObject *h, const char *file, std::string tag, bool stamped)
        : h_(h), file_(file), prefix_(std::move(tag)), stamped_(stamped), names_(kNameCheckMs) {}
    ~Logger() { clog_destroy(h_); }
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    bool skipped() const { return skipped_; }

    // Appends one line given on the command line. False on a failure that
    // stops the command.
    bool logArguments(std::string text) {
        for (char &c : text)
            if (c == '\n') c = ' ';
        if (text.empty()) return true;
        const std::string line = (stamped_ ? timeStamp() : std::string()) + prefix_ + text;
        if (line.size() >= kUnstorable) {
            tooLong(0);
            return true;
        }
        const int rc = clogtools::appendByRule(h_, line.c_str(), names_);
        if (rc == CLOG_ERR_TOOLONG) {
            tooLong(0);
            return true;
        }
        return ok(rc);
    }

    // Appends the lines of standard input until its end. False on a failure
    // that stops the command.
    bool logInput() {
        std::vector<char> buf(kReadSize);
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail(std::string("standard input: ") + std::strerror(errno));
                return false;
            }
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) take(buf[static_cast<size_t>(i)]);
            if (!storeBatch()) return false;
        }
        // A last line without its newline is a line all the same.
        if (!pending_.empty() || discarding_) endLine();
        return storeBatch();
    }

private:
    void take(char c) {
        if (c == '\n') {
            endLine();
            return;
        }
        if (discarding_) return;
        // The library reads a line up to its first NUL.
        pending_ += c == '\0' ? ' ' : c;
        if (prefixLength() + pending_.size() >= kUnstorable) {
            discarding_ = true;
            pending_.clear();
            pending_.shrink_to_fit();
        }
    }

    void endLine() {
        ++lineNo_;
        if (discarding_) {
            tooLong(lineNo_);
            discarding_ = false;
        } else if (!pending_.empty()) {
            starts_.emplace_back(batch_.size(), lineNo_);
            if (stamped_) batch_ += timeStamp();
            batch_ += prefix_;
            batch_ += pending_;
            batch_ += '\n';
        }
        pending_.clear();
    }

    // Stores the complete lines read so far in one call. When the log
    // refuses one of them the call stores nothing, so they are stored one
    // by one and only the refused ones are dropped.
    bool storeBatch() {
        if (batch_.empty()) return true;
        // A log replaced under the name gets the lines from the first one
        // refused by the old log on.
        int rc = clogtools::appendByRule(h_, batch_.c_str(), names_);
        if (rc == CLOG_ERR_TOOLONG) {
            rc = CLOG_OK;
            for (size_t k = 0; k < starts_.size() && rc == CLOG_OK; ++k) {
                const size_t from = starts_[k].first;
                const size_t to = k + 1 < starts_.size() ? starts_[k + 1].first : batch_.size();
                const std::string line = batch_.substr(from, to - from);
                rc = clogtools::appendByRule(h_, line.c_str(), names_);
                if (rc == CLOG_ERR_TOOLONG) {
                    tooLong(starts_[k].second);
                    rc = CLOG_OK;
                }
            }
        }
        batch_.clear();
        starts_.clear();
        return ok(rc);
    }

    size_t prefixLength() const { return (stamped_ ? kStampLength : 0) + prefix_.size(); }

    void tooLong(uint64_t lineNo) {
        skipped_ = true;
        if (lineNo == 0) {
            failFile(file_, "line too long for this log; not stored");
        } else {
            failFile(file_, "line " + std::to_string(lineNo) + " of standard input is too long for this log; skipped");
        }
    }

    bool ok(int rc) {
        if (rc == CLOG_OK) return true;
        failFile(file_, clogtools::statusText(rc, true));
        return false;
    }

    ClogObject *h_;
    const char *file_;
    const std::string prefix_; // the tag and its colon; the time goes before it
    const bool stamped_;
    clogtools::NameWatch names_;
    std::string pending_;  // the line being read, without its prefix
    bool discarding_ = false; // inside a line too long to store
    uint64_t lineNo_ = 0;     // input lines ended so far
    std::string batch_;       // complete lines, each with its newline
    std::vector<std::pair<size_t, uint64_t>> starts_; // offset and number of each batch line
    bool skipped_ = false;
};

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringlog");
    std::string tag;
    bool haveTag = false;
    bool stamped = true;
    enum { kNoTime = 1000, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"no-time", no_argument, nullptr, kNoTime},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    // '+': the options end at FILE, so the text may hold words like "-t".
    while ((c = getopt_long(argc, argv, "+:t:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 't':
            tag = optarg;
            haveTag = true;
            break;
        case kNoTime: stamped = false; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default:
            clogtools::failUsage(clogtools::optionError(c, argv));
            return 1;
        }
    }
    if (optind == argc) {
        printUsage(stderr);
        return 1;
    }
    const char *file = argv[optind++];
    for (char &ch : tag)
        if (ch == '\n') ch = ' ';

    ClogObject *h = clogtools::openLog(file, 1);
    if (!h) return 1;
    clog_set_num_retries(h, kLockBudgetMs);

    Logger logger(h, file, haveTag ? tag + ": " : std::string(), stamped);
    bool fine;
    if (optind < argc) {
        std::string text = argv[optind++];
        for (; optind < argc; ++optind) {
            text += ' ';
            text += argv[optind];
        }
        fine = logger.logArguments(std::move(text));
    } else {
        fine = logger.logInput();
    }
    return fine && !logger.skipped() ? 0 : 1;
}
