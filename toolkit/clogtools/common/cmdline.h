// The command line of the commands that report on one log:
// "[--json] LOG", with -h, --help and --version.
#ifndef CLOGTOOLS_CMDLINE_H
#define CLOGTOOLS_CMDLINE_H

#include "clogtools.h"

#include <cstdio>
#include <getopt.h>
#include <string>

namespace clogtools {

// What a command that reports on one log is asked for.
struct ReportArgs {
    bool json = false;
    const char *file = nullptr;
};

// Parses "[--json] LOG" with -h, --help and --version, which end the
// process. False, with the message said, on a wrong word.
inline bool parseReportArgs(int argc, char **argv, void (*printUsage)(FILE *), ReportArgs *args) {
    enum { kJson = 1000, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"json", no_argument, nullptr, kJson},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        switch (c) {
        case kJson: args->json = true; break;
        case 'h':
        case kHelp: showHelp(printUsage);
        case kVersion: showVersion();
        default:
            failUsage(optionError(c, argv));
            return false;
        }
    }
    args->file = theLog(argc, argv, optind, printUsage);
    return args->file != nullptr;
}

} // namespace clogtools

#endif
