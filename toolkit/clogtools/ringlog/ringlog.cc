// ringlog: appends one line made of its arguments to a circular log, or
// every line of standard input as it arrives, each in the tools' line form
// (lineform.h): the time, this host, the priority, the tag and the text.
#include "batchappend.h"
#include "budgets.h"
#include "clog.h"
#include "clogtime.h"
#include "clogtools.h"
#include "lineform.h"
#include "robust.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-p PRIORITY] [-t TAG] [-i | --id[=ID]] [-s] [--no-time] [--sync] FILE [TEXT...]\n"
                 "       -p, --priority PRIORITY : FACILITY.SEVERITY or SEVERITY, by name or number,\n"
                 "                     or facility * 8 + severity (default user.notice)\n"
                 "       -t, --tag TAG : the tag of the line (default the user's name)\n"
                 "       -i          : give the process id of ringlog after the tag\n"
                 "       --id[=ID]   : give ID (without one, ringlog's process id) after the tag\n"
                 "       -s, --stderr : print each line on standard error too\n"
                 "       --no-time   : store the text alone, after \"TAG: \" when -t or -i is given\n"
                 "       --sync      : the lines stored reach stable storage before more are read\n"
                 "       TEXT        : the words, joined by spaces, make one line;\n"
                 "                     without TEXT every line of standard input is appended\n"
                 "       Options may come anywhere before \"--\"; every word after it is text.\n"
                 "       -h, --help  : print this help\n"
                 "       --version   : print the version\n"
                 "Lines: TIME HOST FACILITY.SEVERITY TAG[PID]: TEXT\n",
                 progname());
}

// No log takes a line of this many bytes or more; a longer input line is
// dropped as it comes in rather than held in memory.
constexpr size_t kUnstorable = 65535;
// A logger waits for a busy log rather than lose lines.
constexpr int kLockBudgetMs = clogtools::budgets::kWriterLockMs;
constexpr size_t kReadSize = 1 << 16;
// How often a long-running writer looks whether its file name has come to
// name another file (a log replaced under it); CLOG_NAME_CHECK_MS (follow.h)
// sets it for tests.
constexpr long long kNameCheckMs = clogtools::budgets::kWriterNameCheckMs;

// How each line is made: the fields of the form but the time and the
// message, or (with --no-time) a fixed prefix before the text.
struct LineMaker {
    bool stamped = true;
    std::string host, tag, pid;
    int facility = 1, severity = 5; // user.notice
    std::string prefix;             // without the time: "TAG: ", "TAG[PID]: " or none

    // Appends the line for text (the record's lines for a text of several),
    // stamped with the time now.
    void append(std::string &out, std::string_view text) const {
        if (!stamped) {
            // Not the form: no continuation lines, a message is one line.
            out += prefix;
            for (const char c : text) out += c == '\n' ? ' ' : c;
            return;
        }
        const struct timespec ts = clogtools::wallClock();
        clogtools::LineFields f;
        f.seconds = ts.tv_sec;
        f.micros = static_cast<long>(ts.tv_nsec / 1000);
        f.host = host;
        f.facility = facility;
        f.severity = severity;
        f.tag = tag;
        f.pid = pid;
        f.message = text;
        clogtools::appendLine(out, f);
    }

    // The bytes a line takes besides its text (the longest a stamp, host,
    // priority and tag make).
    size_t overhead() const {
        if (!stamped) return prefix.size();
        std::string probe;
        append(probe, std::string_view());
        return probe.size();
    }
};

// Hands ringlog's lines to the batching appender: the lines that arrive
// together go in with one append; a line the log refuses is reported by its
// number and left out, the others stored; any other failure ends the
// command.
class Logger {
public:
    Logger(const LineMaker &maker, bool echo, bool sync)
        : out_(settings(echo, sync), [](const std::string &text) { return text; }), maker_(maker),
          overhead_(maker_.overhead()) {}
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Opens the log; false, the reason said, when it cannot be.
    bool open(const char *file) {
        file_ = file;
        return out_.open(file) == 0;
    }

    bool skipped() const { return skipped_; }

    // Appends one line given on the command line. False on a failure that
    // stops the command.
    bool logArguments(const std::string &text) {
        // A message of several lines is one record: a first line and
        // continuation lines, stored by one call.
        if (text.empty()) return true;
        std::string line;
        maker_.append(line, text);
        if (line.size() >= kUnstorable) {
            tooLong(0);
            return true;
        }
        out_.add(0, line);
        return store();
    }

    // Appends the lines of standard input until its end. False on a failure
    // that stops the command.
    bool logInput() {
        std::vector<char> buf(kReadSize);
        for (;;) {
            const ssize_t n = clogsys::readSome(STDIN_FILENO, buf.data(), buf.size());
            if (n < 0) {
                fail(std::string("standard input: ") + std::strerror(errno));
                return false;
            }
            if (n == 0) break;
            for (ssize_t i = 0; i < n; ++i) take(buf[static_cast<size_t>(i)]);
            if (!store()) return false;
        }
        // A last line without its newline is a line all the same.
        if (!pending_.empty() || discarding_) endLine();
        return store();
    }

private:
    static clogtools::BatchAppender::Settings settings(bool echo, bool sync) {
        clogtools::BatchAppender::Settings s;
        // The open waits for a busy log as long as each append does.
        s.lockBudgetMs = kLockBudgetMs;
        s.openLockMs = kLockBudgetMs;
        s.nameCheckMs = kNameCheckMs;
        // Synced within each append, in the order a power cut cannot tear.
        s.syncEachAppend = sync;
        // Its messages name the lines left out, by their numbers.
        s.cutTooLong = false;
        s.tellFailures = false;
        s.echo = echo ? stderr : nullptr;
        return s;
    }

    void take(char c) {
        if (c == '\n') {
            endLine();
            return;
        }
        if (discarding_) return;
        // The library reads a line up to its first NUL.
        pending_ += c == '\0' ? ' ' : c;
        if (overhead_ + pending_.size() >= kUnstorable) {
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
            line_.clear();
            maker_.append(line_, pending_);
            out_.add(0, line_, false, lineNo_);
        }
        pending_.clear();
    }

    // Stores the complete lines gathered so far. A log replaced under the
    // name gets the lines from the first one refused by the old log on.
    bool store() {
        if (out_.store()) return true;
        for (const clogtools::BatchAppender::Failure &f : out_.failures()) {
            if (f.status == CLOG_ERR_TOOLONG) {
                tooLong(f.id);
                continue;
            }
            errno = f.error; // the text of status -1
            failFile(file_, clogtools::statusText(f.status, true));
            return false;
        }
        return true;
    }

    // lineNo 0: the line of the arguments.
    void tooLong(uint64_t lineNo) {
        skipped_ = true;
        if (lineNo == 0) {
            failFile(file_, "line too long for this log; not stored");
        } else {
            failFile(file_, "line " + std::to_string(lineNo) + " of standard input is too long for this log; skipped");
        }
    }

    clogtools::BatchAppender out_;
    const char *file_ = nullptr;
    const LineMaker maker_;
    const size_t overhead_;
    std::string pending_;     // the line being read, without its prefix
    std::string line_;        // the line being handed over, in its form
    bool discarding_ = false; // inside a line too long to store
    uint64_t lineNo_ = 0;     // input lines ended so far
    bool skipped_ = false;
};

// The name of the user ringlog runs as, the tag when none is given; its
// number when the user has no name.
std::string userName() {
    const struct passwd *pw = getpwuid(geteuid());
    if (pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return std::to_string(static_cast<unsigned long>(geteuid()));
}

// What the command line asks for.
struct Settings {
    LineMaker maker;
    bool echo = false;
    bool sync = false;
    const char *file = nullptr;
    std::vector<const char *> text; // the TEXT words; none: standard input
};

// A priority as -p takes it: FACILITY.SEVERITY or SEVERITY by name or
// number, or one number facility * 8 + severity (11: user.err); 0 to 7 are
// severities of the facility user.
bool parseRingPriority(const char *word, int *facility, int *severity) {
    const size_t n = std::strlen(word);
    if (n > 0 && n <= 3 && std::strspn(word, "0123456789") == n) {
        const int v = std::atoi(word);
        if (v >= 8 && v < 24 * 8) {
            *facility = v / 8;
            *severity = v % 8;
            return true;
        }
    }
    return clogtools::parsePriority(word, facility, severity);
}

// Whether id is a process id as --id=ID takes it: digits, at most ten.
bool validId(const char *id) {
    const size_t n = std::strlen(id);
    return n > 0 && n <= 10 && std::strspn(id, "0123456789") == n;
}

// False, with the message said, on a bad command line. Options may stand
// anywhere before "--"; the first other word is FILE, the rest TEXT.
bool parseArgs(int argc, char **argv, Settings *s) {
    LineMaker &maker = s->maker;
    bool haveTag = false, withPid = false;
    std::string givenId; // --id=ID; empty: ringlog's own
    // Long forms have codes of their own, so that a refusal names them as
    // typed (optionError).
    enum { kNoTime = 1000, kSync, kHelp, kVersion, kId, kPriority, kTag, kStderr };
    static const struct option longOpts[] = {
        {"priority", required_argument, nullptr, kPriority},
        {"tag", required_argument, nullptr, kTag},
        // Optional, as for -i: "--id 42" leaves 42 a word of the text.
        {"id", optional_argument, nullptr, kId},
        {"stderr", no_argument, nullptr, kStderr},
        {"no-time", no_argument, nullptr, kNoTime},
        {"sync", no_argument, nullptr, kSync},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    std::vector<char *> words;
    int c;
    // '-': the words that are no options come back in their order, whatever
    // POSIXLY_CORRECT says; "--" ends the options.
    while ((c = getopt_long(argc, argv, "-:p:t:ish", longOpts, nullptr)) != -1) {
        switch (c) {
        case 1: words.push_back(optarg); break;
        case 'p':
        case kPriority:
            if (!parseRingPriority(optarg, &maker.facility, &maker.severity)) {
                clogtools::failUsage(std::string("invalid priority '") + optarg + "'");
                return false;
            }
            break;
        case 't':
        case kTag:
            maker.tag = optarg;
            haveTag = true;
            break;
        case 'i':
            withPid = true;
            givenId.clear();
            break;
        case kId:
            withPid = true;
            givenId = optarg ? optarg : "";
            if (optarg && !validId(optarg)) {
                clogtools::failUsage(std::string("invalid id '") + optarg + "'");
                return false;
            }
            break;
        case 's':
        case kStderr: s->echo = true; break;
        case kNoTime: maker.stamped = false; break;
        case kSync: s->sync = true; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default:
            clogtools::failUsage(clogtools::optionError(c, argv));
            return false;
        }
    }
    for (int k = optind; k < argc; ++k) words.push_back(argv[k]);
    if (words.empty()) {
        printUsage(stderr);
        return false;
    }
    s->file = words.front();
    s->text.assign(words.begin() + 1, words.end());
    if (!haveTag) maker.tag = userName();
    if (withPid) maker.pid = givenId.empty() ? std::to_string(static_cast<long>(getpid())) : givenId;
    if (maker.stamped) {
        maker.host = clogtools::localHostName();
    } else if (haveTag || withPid) {
        for (char &ch : maker.tag)
            if (ch == '\n') ch = ' ';
        maker.prefix = maker.tag + (withPid ? "[" + maker.pid + "]" : std::string()) + ": ";
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringlog");
    Settings s;
    if (!parseArgs(argc, argv, &s)) return 1;
    Logger logger(s.maker, s.echo, s.sync);
    if (!logger.open(s.file)) return 1;
    bool fine;
    if (!s.text.empty()) {
        std::string text = s.text.front();
        for (size_t k = 1; k < s.text.size(); ++k) {
            text += ' ';
            text += s.text[k];
        }
        fine = logger.logArguments(text);
    } else {
        fine = logger.logInput();
    }
    return fine && !logger.skipped() ? 0 : 1;
}
