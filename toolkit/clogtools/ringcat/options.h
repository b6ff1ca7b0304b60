// ringcat's command line: what it asks for, read apart from the work.
#ifndef RINGCAT_OPTIONS_H
#define RINGCAT_OPTIONS_H

#include "lineinfo.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ringcat {

struct Options {
    bool follow = false;
    bool byName = false; // -F
    bool numbered = false;
    bool json = false;
    bool reverse = false;  // -r: newest first
    bool terminal = false; // standard output is a terminal: stored text is shown escaped
    bool colour = false;
    bool localTime = false;
    bool haveCount = false;
    uint32_t count = 0;
    bool haveOldest = false; // -n +N
    uint32_t oldest = 0;     // records of each log passed over before the N-th oldest
    bool haveFrom = false;
    uint32_t from = 0;
    bool haveSince = false, haveUntil = false;
    int64_t since = 0, until = 0;
    int64_t now = 0; // places stamps without a year
    Filter filter;
    const char *cursorFile = nullptr;
    std::vector<const char *> files;

    bool several() const { return files.size() > 1; }
    // Whether lines are picked one by one rather than by number alone.
    bool selecting() const { return haveSince || haveUntil || filter.active(); }
    // Whether each line's time is needed, and what it says about itself.
    bool timed() const { return haveSince || haveUntil || several(); }
    bool described() const { return filter.active() || json || colour; }
};

void printUsage(FILE *to);

// Reads the command line into *opt. False, with the message or the usage
// given, when it asks for nothing that can be done.
bool parseArgs(int argc, char **argv, Options *opt);

} // namespace ringcat

#endif
