// ringmake: creates one circular log file of a given number of lines and
// line size, asking before it replaces an existing file. The new log is
// built beside the name in a private scratch folder and renamed into place:
// the name always leads to a whole log, and a link at the name is replaced
// itself, never followed.
#include "clog.h"
#include "clogtools.h"
#include "format.h"
#include "budgets.h"
#include "replacing.h"
#include "robust.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using clogtools::fail;
using clogtools::progname;

namespace {

constexpr long long kDefaultLines = 1000;
constexpr uint16_t kDefaultLineSize = 80;
// A log of N lines of S bytes takes N * (S + 17) + 85 bytes, and its size
// is stored in 32 bits.
constexpr uint64_t kSlotOverhead = clogfmt::kTextMinSlot;
constexpr uint64_t kHeaderBytes = clogfmt::kTextSlotsAt;
constexpr uint64_t kMaxFileSize = UINT32_MAX;
constexpr uint16_t kMaxLineSize = clogfmt::kMaxSlot - clogfmt::kTextMinSlot;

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

struct Settings {
    const char *fileName = nullptr;
    long long numLines = 0; // 0: not given
    long long rawSize = 0;  // as given, before the modulo
    uint16_t lineSize = 0;  // 0: not given
    bool force = false;
};

// Base-detecting conversion ("0x" hex, "0" octal) that stops at the first
// character that is not a digit; text without digits gives 0. Values past
// the range of long long come back as its limits, far outside 32 bits.
long long toNumber(const char *arg) { return std::strtoll(arg, nullptr, 0); }

// Options and the file name in any order; a repeated option replaces the
// earlier value. Ends the process on what the usage text answers. False,
// with the message said, on a line size outside 32 bits or an unknown
// option.
bool parseArgs(int argc, char **argv, Settings *s) {
    if (argc < 2) printUsage();
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (optionsDone || arg[0] != '-') {
            if (s->fileName) printUsage();
            s->fileName = arg;
        } else if (std::strcmp(arg, "--") == 0) {
            optionsDone = true;
        } else if (std::strcmp(arg, "-h") == 0) {
            printUsage();
        } else if (std::strcmp(arg, "--help") == 0) {
            printHelp();
        } else if (std::strcmp(arg, "--version") == 0) {
            clogtools::showVersion();
        } else if (std::strcmp(arg, "-f") == 0) {
            s->force = true;
        } else if (std::strcmp(arg, "-n") == 0) {
            if (++i == argc) printUsage();
            // Kept whole: counts that do not fit are refused later, not wrapped.
            s->numLines = toNumber(argv[i]);
            if (s->numLines == 0) printUsage();
        } else if (std::strcmp(arg, "-s") == 0) {
            if (++i == argc) printUsage();
            const long long v = toNumber(argv[i]);
            if (v < INT32_MIN || v > INT32_MAX) {
                fail(std::string("line size ") + argv[i] + " does not fit in 32 bits");
                return false;
            }
            s->rawSize = v;
            s->lineSize = static_cast<uint16_t>(v); // modulo 65536
            if (s->lineSize == 0) printUsage();
        } else {
            // A mistyped option must not become the name of a new log.
            clogtools::unknownOption(arg);
            return false;
        }
    }
    if (!s->fileName) printUsage();
    if (s->numLines == 0) s->numLines = kDefaultLines;
    if (s->lineSize == 0) s->lineSize = kDefaultLineSize;
    return true;
}

// Refused before anything on disk is touched. Larger line sizes would not
// give slots of that size: the slot length field has 16 bits, and the
// modulo would turn 65537 into 1.
bool geometryFits(const Settings &s) {
    if (s.rawSize > kMaxLineSize || s.lineSize > kMaxLineSize) {
        std::fprintf(stderr, "%s: line size must be between 1 and %u\n", progname(),
                     static_cast<unsigned>(kMaxLineSize));
        return false;
    }
    const uint64_t maxLines = (kMaxFileSize - kHeaderBytes) / (s.lineSize + kSlotOverhead);
    if (s.numLines < 1 || static_cast<uint64_t>(s.numLines) > maxLines) {
        std::fprintf(stderr, "%s: number of lines must be between 1 and %llu for lines of %u bytes\n", progname(),
                     static_cast<unsigned long long>(maxLines), static_cast<unsigned>(s.lineSize));
        return false;
    }
    return true;
}

enum class Name { Free, Taken, Dangling };

// What the name is now. A link that leads nowhere is neither free nor a
// file to replace: creating through it would create a file elsewhere.
Name lookAt(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return Name::Free;
    if (S_ISLNK(st.st_mode) && stat(path, &st) != 0 && errno == ENOENT) return Name::Dangling;
    return Name::Taken;
}

// Whether the file that would be replaced holds something else than a log.
bool notALog(const char *path) {
    int rc;
    clog_destroy(clogtools::tryOpenLog(path, 0, &rc));
    return rc == CLOG_ERR_NOTCLOG;
}

// The question before an existing file is replaced; true on a lower-case y.
bool mayReplace(const char *fileName) {
    if (notALog(fileName)) std::fprintf(stderr, "%s: %s is not a circular log\n", progname(), fileName);
    std::printf("ringmake: overwrite %s (y/n)? ", fileName);
    std::fflush(stdout);
    // One byte straight from the descriptor: the rest of the answer stays
    // unread for whoever reads standard input next.
    char answer = 0;
    return clogsys::readSome(STDIN_FILENO, &answer, 1) == 1 && answer == 'y';
}

void notRemoved(const char *fileName) {
    std::fprintf(stderr, "%s: %s not removed: Permission denied\n", progname(), fileName);
}

// The new log in the scratch folder; false, with the message said, when it
// could not be made. A folder where no file can be made is, for a name
// that is taken, one where it cannot be removed either.
bool build(ClogObject *h, const Settings &s, bool taken, clogtools::ScratchFolder *scratch) {
    if (!scratch->make(s.fileName, "ringmake")) {
        if (taken && (errno == EACCES || errno == EPERM || errno == EROFS)) notRemoved(s.fileName);
        else fail(std::strerror(errno));
        return false;
    }
    const int status = clog_new_file_nl(h, scratch->logPath().c_str(), static_cast<uint32_t>(s.numLines), s.lineSize);
    if (status != CLOG_OK) {
        // Before clog_close_file: the message of -1 comes from errno.
        fail(clog_error_str(status));
        return false;
    }
    clog_close_file(h);
    return true;
}

// Puts the new log in place. An old log is retired as it gives up the name
// (replacing.h), so that every writer still on it opens the new one; the
// lines it held are dropped with it. A link at the name is replaced itself:
// the file it leads to is neither touched nor retired. Programs that do not
// open a replaced log again are named. False, with the message said.
bool putInPlace(const Settings &s, bool taken, clogtools::ScratchFolder &scratch) {
    struct stat st;
    const bool link = lstat(s.fileName, &st) == 0 && S_ISLNK(st.st_mode);
    int rc;
    ClogObject *old = taken && !link ? clogtools::tryOpenLog(s.fileName, 1, &rc) : nullptr;
    if (old) {
        // The file opened is the one at the name: otherwise nothing is retired.
        struct stat opened;
        if (fstat(clog_get_fd(old), &opened) != 0 || lstat(s.fileName, &st) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino) {
            clog_destroy(old);
            old = nullptr;
        } else {
            clogtools::nameHolders(s.fileName, clogtools::strangers(st));
            clogtools::warnIfUnlocked(s.fileName, clog_get_fd(old));
            clog_set_num_retries(old, clogtools::budgets::kReplaceLockMs);
        }
    }
    const clogtools::SwapOutcome out =
        clogtools::swapIn(scratch, s.fileName, old, old ? &st : nullptr, nullptr, nullptr, true);
    clog_destroy(old);
    if (out.ok) return true;
    if (out.renameFailed && taken) notRemoved(s.fileName);
    else fail(out.why);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringmake");
    Settings s;
    if (!parseArgs(argc, argv, &s) || !geometryFits(s)) return 1;

    ClogObject *h = clog_create();
    if (!h) {
        fail("malloc error");
        return 1;
    }
    // A replacement a killed run left half done is ended first: the name
    // then leads to a whole log again, or to what it held before.
    clogtools::finishHalfDoneSwaps(s.fileName);
    const Name name = lookAt(s.fileName);
    if (name == Name::Dangling) {
        std::fprintf(stderr, "%s: %s is a link to a file that does not exist; not created\n", progname(), s.fileName);
        clog_destroy(h);
        return 1;
    }
    const bool taken = name == Name::Taken;
    if (taken && !s.force && !mayReplace(s.fileName)) {
        clog_destroy(h);
        return 1;
    }
    clogtools::ScratchFolder scratch;
    const bool done = build(h, s, taken, &scratch) && putInPlace(s, taken, scratch);
    clog_destroy(h);
    return done ? 0 : 1;
}
