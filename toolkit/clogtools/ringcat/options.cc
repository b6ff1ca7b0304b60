/*
 * Turns ringcat's argument vector into an Options value and refuses combinations that cannot work
 * together. parseArgs walks the options with getopt_long: simple flags are stored at once, the
 * words of -p, -t, -g and --facility go to the Filter, and those of --since and --until are only
 * remembered. After the loop it converts these words, tests the options against each other, takes
 * the log names and last settles the defaults that depend on all the rest. On failure it returns
 * false with *opt partly filled, so the caller must not go on with it.
 */
#include "options.h"

#include "clogtime.h"
#include "clogtools.h"
#include "times.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace ringcat {

namespace {

// The newest lines -f and -F start with unless told otherwise.
constexpr uint32_t kFollowLines = 10;

// COUNT, or +N: from the N-th oldest record on (+0 as +1, as tail takes it).
bool parseCount(const char *word, Options *opt) {
    uint32_t n;
    if (word[0] == '+') {
        if (!clogtools::parseU32(word + 1, &n)) return false;
        opt->haveOldest = true;
        // Turns the N counted from one into a number of records to pass over: +3 gives 2, so
        // reading starts at the third oldest. The test keeps +0 from wrapping round to 4294967295.
        opt->oldest = n > 0 ? n - 1 : 0;
        // The two forms of -n replace each other and the last one given wins: after "-n 5 -n +3"
        // haveCount is false and oldest is 2.
        opt->haveCount = false;
        return true;
    }
    if (!clogtools::parseU32(word, &n)) return false;
    opt->haveCount = true;
    opt->count = n;
    opt->haveOldest = false;
    return true;
}

// Returns false so that parseArgs can report a mistake and leave in a single return statement.
bool refuse(const std::string &message) {
    clogtools::failUsage(message);
    return false;
}

} // namespace

// The stream is a parameter because parseArgs prints this to stderr when no log is named and also
// hands the function to clogtools::showHelp. The text is a printf format whose one %s takes
// progname(), so a percent sign added to it must be doubled.
void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-n COUNT] [-f|-F] [-s] [--json] [--from SEQ] [--since TIME] [--until TIME]\n"
                 "              [-p PRIORITY] [-t TAG]... [-g PATTERN] [--facility LIST] [-r] [--utc]\n"
                 "              [--local-time] [--no-color] [--cursor-file FILE] LOG...\n"
                 "       -n, --lines COUNT  : print only the newest COUNT records (-f, -F: 10 unless told);\n"
                 "                            +N: from the N-th oldest stored record on\n"
                 "       -f                 : keep printing lines as they are appended, until interrupted\n"
                 "       -F                 : like -f, wait for a log not there yet, and go on with a new\n"
                 "                            log put under the same name\n"
                 "       -r, --reverse      : newest lines first\n"
                 "       -s                 : begin each line with its sequence number (LOG:SEQ with several)\n"
                 "       --json             : print each line as a JSON object, with the fields of the form\n"
                 "       --from SEQ         : start at the line numbered SEQ\n"
                 "       -S, --since TIME   : only lines stamped TIME or later\n"
                 "       -U, --until TIME   : only lines stamped TIME or earlier\n"
                 "       -p PRIORITY        : only lines of this severity or more severe, or FROM..TO\n"
                 "       -t TAG             : only lines with this tag (may be repeated)\n"
                 "       -g PATTERN         : only lines whose message matches this extended regular\n"
                 "                            expression (ignoring case when it has no capital letter)\n"
                 "       --facility LIST    : only lines of these facilities (auth,daemon,...)\n"
                 "       --utc              : times typed without a zone are UTC, not local time\n"
                 "       --local-time       : show the tools' UTC stamps in local time\n"
                 "       --no-color         : no colours on a terminal\n"
                 "       --cursor-file FILE : start after the number FILE holds; keep the last one printed in it\n"
                 "       -h, --help         : print this help\n"
                 "       --version          : print the version\n"
                 "TIME: 2026-12-24T08:06:58Z (RFC 3339), 2026-12-24 08:06[:58] (local time), 2026-12-24,\n"
                 "      now, today, yesterday, tomorrow, @EPOCH (seconds), or before or after now:\n"
                 "      -30s, -10min, -1h30min, -2h, -1d, -1w, +5min\n"
                 "PRIORITY: emerg alert crit err warning notice info debug, or 0 to 7\n",
                 clogtools::progname());
}

bool parseArgs(int argc, char **argv, Options *opt) {
    // Options without a letter are numbered from 1000 on, above every character code, so they
    // cannot collide with the letters in the switch below.
    enum { kJson = 1000, kFrom, kCursor, kUtc, kLocal, kNoColor, kFacility, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"json", no_argument, nullptr, kJson},
        {"from", required_argument, nullptr, kFrom},
        {"since", required_argument, nullptr, 'S'},
        {"until", required_argument, nullptr, 'U'},
        {"lines", required_argument, nullptr, 'n'},
        {"reverse", no_argument, nullptr, 'r'},
        {"cursor-file", required_argument, nullptr, kCursor},
        {"priority", required_argument, nullptr, 'p'},
        {"tag", required_argument, nullptr, 't'},
        {"grep", required_argument, nullptr, 'g'},
        {"facility", required_argument, nullptr, kFacility},
        {"utc", no_argument, nullptr, kUtc},
        {"local-time", no_argument, nullptr, kLocal},
        {"no-color", no_argument, nullptr, kNoColor},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // The clock is read once, before any option, so that --since and --until words relative to now
    // are measured from the same instant.
    opt->now = clogtools::wallClockUs();
    const char *since = nullptr, *until = nullptr;
    bool utc = false, noColour = false;
    // Silences getopt's own messages. The ':' that begins the option string makes a missing
    // argument come back as ':' and an unknown option as '?'; both reach the default case, where
    // optionError words the message.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:fFrsS:U:p:t:g:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            if (!parseCount(optarg, opt)) return refuse(std::string("invalid line count '") + optarg + "'");
            break;
        case 'f': opt->follow = true; break;
        // Sets follow as well, and -f leaves byName alone, so -f and -F together mean -F in either
        // order.
        case 'F': opt->follow = opt->byName = true; break;
        case 'r': opt->reverse = true; break;
        case 's': opt->numbered = true; break;
        case 'p':
            if (!opt->filter.setPriority(optarg)) return refuse(std::string("invalid priority '") + optarg + "'");
            break;
        case 't': opt->filter.addTag(optarg); break;
        case 'g': {
            std::string why;
            if (!opt->filter.setPattern(optarg, &why))
                return refuse(std::string("invalid pattern '") + optarg + "': " + why);
            break;
        }
        case kFacility:
            if (!opt->filter.setFacilities(optarg)) return refuse(std::string("invalid facility '") + optarg + "'");
            break;
        case kJson: opt->json = true; break;
        case kFrom:
            if (!clogtools::parseU32(optarg, &opt->from))
                return refuse(std::string("invalid sequence number '") + optarg + "'");
            opt->haveFrom = true;
            break;
        // Only the pointer is kept, so a repeated --since replaces the earlier one, and a word
        // that is replaced is not even tested for being a time.
        case 'S': since = optarg; break;
        case 'U': until = optarg; break;
        // Points into argv, as the names in files do, so argv must outlive the Options.
        case kCursor: opt->cursorFile = optarg; break;
        case kUtc: utc = true; break;
        case kLocal: opt->localTime = true; break;
        case kNoColor: noColour = true; break;
        case 'h':
        // Neither this case nor the next has a break: the code relies on showHelp and showVersion
        // not returning.
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: return refuse(clogtools::optionError(c, argv));
        }
    }
    // Read once all options are known: --utc may come after them.
    for (const char *word : {since, until}) {
        if (!word) continue;
        int64_t t;
        if (!userTime(word, opt->now, &t, utc)) return refuse(std::string("invalid time '") + word + "'");
        // Compares pointers, not text: each word lies in its own place in argv, so "-S now -U now"
        // still fills both ends of the range.
        if (word == since) opt->since = t, opt->haveSince = true;
        else opt->until = t, opt->haveUntil = true;
    }
    // An empty range is a mistake, not a question with no answer.
    if (opt->haveSince && opt->haveUntil && opt->since > opt->until)
        return refuse(std::string("--since '") + since + "' is after --until '" + until + "'");
    // Each of these two names a place to start. "-n COUNT" with --cursor-file is let through: the
    // lines after the saved number are then counted, and all but the newest COUNT passed over.
    if ((opt->haveCount || opt->haveOldest) && opt->haveFrom) return refuse("-n and --from cannot be used together");
    if (opt->cursorFile && opt->haveFrom) return refuse("--from and --cursor-file cannot be used together");
    // utc is not stored in Options, since its work was done in userTime above; it is tested here
    // only for the conflict.
    if (utc && opt->localTime) return refuse("--utc and --local-time cannot be used together");
    // Newest first has no end to start from while lines keep coming, and
    // leaves no last line printed for a cursor.
    if (opt->reverse && opt->follow) return refuse(std::string("-r and ") + (opt->byName ? "-F" : "-f") +
                                                   " cannot be used together");
    if (opt->reverse && opt->cursorFile) return refuse("-r and --cursor-file cannot be used together");
    // getopt_long leaves optind at the first word that is not an option, so nothing is left here
    // when no log was named. The whole usage then stands in for a message from refuse.
    if (optind >= argc) {
        printUsage(stderr);
        return false;
    }
    // Must come before the next test, because several() looks at the size of files.
    opt->files.assign(argv + optind, argv + argc);
    // Numbers belong to one log.
    if (opt->several() && (opt->haveFrom || opt->cursorFile))
        return refuse(std::string(opt->haveFrom ? "--from" : "--cursor-file") + " cannot be used with several logs");
    // As tail -f: the newest lines first, unless a start is given.
    if (opt->follow && !opt->haveCount && !opt->haveOldest && !opt->haveFrom && !opt->haveSince && !opt->cursorFile) {
        // Neither --until nor a filter counts as a start, so "-f -p err" begins with the ten
        // newest records that pass. With several logs it is ten in all, not ten of each.
        opt->haveCount = true;
        opt->count = kFollowLines;
    }
    opt->terminal = isatty(STDOUT_FILENO) == 1;
    const char *noColourEnv = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, while any other value, even 0, turns colours off.
    opt->colour = opt->terminal && !noColour && !(noColourEnv && *noColourEnv);
    return true;
}

} // namespace ringcat
