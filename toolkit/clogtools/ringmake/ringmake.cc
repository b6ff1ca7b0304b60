// ringmake: creates one circular log file of a given number of lines and
// line size, asking before it replaces an existing file.
#include "clog.h"
#include "clogtools.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using clogtools::fail;
using clogtools::progname;

namespace {

constexpr long long kDefaultLines = 1000;
constexpr uint16_t kDefaultLineSize = 80;
// A log of N lines of S bytes takes N * (S + 17) + 85 bytes, and its size
// is stored in 32 bits.
constexpr uint64_t kSlotOverhead = 17;
constexpr uint64_t kHeaderBytes = 85;
constexpr uint64_t kMaxFileSize = UINT32_MAX;
constexpr uint16_t kMaxLineSize = 65535 - 17;

[[noreturn]] void printUsage() {
    std::fprintf(stderr,
                 "Usage: %s <filename> [-n NumOfLines] [-s LineSize]\n"
                 "       -n  : number of lines (default is 1000)\n"
                 "       -s  : size of each line (default is 80)\n\n",
                 progname());
    std::exit(1);
}

// --help: the usage text with the options it leaves out, on standard output.
[[noreturn]] void printHelp() {
    std::printf("Usage: %s <filename> [-n NumOfLines] [-s LineSize]\n"
                "       -n  : number of lines (default is 1000)\n"
                "       -s  : size of each line (default is 80)\n"
                "       -f  : replace an existing file without asking\n"
                "       --  : the next word is the file name, even if it begins with -\n"
                "       --help, --version\n",
                progname());
    clogtools::exitAfterHelp();
}

// Whether the file that would be replaced holds something else than a log.
bool notALog(const char *path) {
    int rc;
    clog_destroy(clogtools::tryOpenLog(path, 0, &rc));
    return rc == CLOG_ERR_NOTCLOG;
}

// Base-detecting conversion ("0x" hex, "0" octal) that stops at the first
// character that is not a digit; text without digits gives 0. Values past
// the range of long long come back as its limits, far outside 32 bits.
long long toNumber(const char *arg) { return std::strtoll(arg, nullptr, 0); }

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringmake");
    if (argc < 2) printUsage();

    const char *fileName = nullptr;
    long long numLines = 0;  // 0: not given
    long long rawSize = 0;   // as given, before the modulo
    uint16_t lineSize = 0;   // 0: not given
    bool force = false;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (optionsDone || arg[0] != '-') {
            if (fileName) printUsage();
            fileName = arg;
        } else if (std::strcmp(arg, "--") == 0) {
            optionsDone = true;
        } else if (std::strcmp(arg, "-h") == 0) {
            printUsage();
        } else if (std::strcmp(arg, "--help") == 0) {
            printHelp();
        } else if (std::strcmp(arg, "--version") == 0) {
            clogtools::showVersion();
        } else if (std::strcmp(arg, "-f") == 0) {
            force = true;
        } else if (std::strcmp(arg, "-n") == 0) {
            if (++i == argc) printUsage();
            // Kept whole: counts that do not fit are refused below, not wrapped.
            numLines = toNumber(argv[i]);
            if (numLines == 0) printUsage();
        } else if (std::strcmp(arg, "-s") == 0) {
            if (++i == argc) printUsage();
            const long long v = toNumber(argv[i]);
            if (v < INT32_MIN || v > INT32_MAX) {
                fail(std::string("line size ") + argv[i] + " does not fit in 32 bits");
                return 1;
            }
            rawSize = v;
            lineSize = static_cast<uint16_t>(v); // modulo 65536
            if (lineSize == 0) printUsage();
        } else {
            // A mistyped option must not become the name of a new log.
            clogtools::unknownOption(arg);
            return 1;
        }
    }
    if (!fileName) printUsage();
    if (numLines == 0) numLines = kDefaultLines;
    if (lineSize == 0) lineSize = kDefaultLineSize;

    // Refused before anything on disk is touched. Larger line sizes would
    // not give slots of that size: the slot length field has 16 bits, and
    // the modulo would turn 65537 into 1.
    if (rawSize > kMaxLineSize || lineSize > kMaxLineSize) {
        std::fprintf(stderr, "%s: line size must be between 1 and %u\n", progname(),
                     static_cast<unsigned>(kMaxLineSize));
        return 1;
    }
    const uint64_t maxLines = (kMaxFileSize - kHeaderBytes) / (lineSize + kSlotOverhead);
    if (numLines < 1 || static_cast<uint64_t>(numLines) > maxLines) {
        std::fprintf(stderr, "%s: number of lines must be between 1 and %llu for lines of %u bytes\n",
                     progname(), static_cast<unsigned long long>(maxLines), static_cast<unsigned>(lineSize));
        return 1;
    }

    ClogObject *h = clog_create();
    if (!h) {
        fail("malloc error");
        return 1;
    }

    if (access(fileName, F_OK) == 0 && !force) {
        if (notALog(fileName)) std::fprintf(stderr, "%s: %s is not a circular log\n", progname(), fileName);
        std::printf("ringmake: overwrite %s (y/n)? ", fileName);
        std::fflush(stdout);
        // One byte straight from the descriptor: the rest of the answer
        // stays unread for whoever reads standard input next.
        char answer = 0;
        ssize_t n;
        do {
            n = read(STDIN_FILENO, &answer, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1 || answer != 'y') {
            clog_destroy(h);
            return 1;
        }
    }
    if (access(fileName, F_OK) == 0) {
        // unlink, not remove: a directory of that name is never deleted.
        if (unlink(fileName) != 0) {
            std::fprintf(stderr, "%s: %s not removed: Permission denied\n", progname(), fileName);
            clog_destroy(h);
            return 1;
        }
    }

    const int status = clog_new_file_nl(h, fileName, static_cast<uint32_t>(numLines), lineSize);
    if (status != 0) {
        // Before clog_destroy: the message of -1 comes from errno.
        fail(clog_error_str(status));
        clog_destroy(h);
        return 1;
    }
    clog_close_file(h);
    clog_destroy(h);
    return 0;
}
