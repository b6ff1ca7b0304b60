// Small pieces shared by the commands: the program name, one-line failure
// messages, the habits of --help, --version and unknown options, strict
// number parsing, opening a log, the end of the output, the local host name
// and JSON string escaping.
#ifndef CLOGTOOLS_H
#define CLOGTOOLS_H

#include "budgets.h"
#include "clog.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace clogtools {

inline const char *&progname() {
    static const char *name = "clogtool";
    return name;
}

// The last component of argv[0], for messages.
inline void setProgname(int argc, char **argv, const char *fallback) {
    progname() = fallback;
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        progname() = slash ? slash + 1 : argv[0];
    }
}

// What the commands say of a file that holds no log (the library's fixed
// text for CLOG_ERR_NOTCLOG reads as if the file's name were wrong).
inline constexpr const char *kNotALog = "not a circular log (or damaged header)";

// Text for a library status. The library's message for a busy lock speaks
// of writing; a reader that gives up is told what really happened. Must be
// called before anything else can change errno.
inline std::string statusText(int status, bool writing) {
    if (status == CLOG_ERR_LOCK && !writing)
        return "Could not lock file for reading: another process kept it locked.";
    if (status == CLOG_ERR_NOTCLOG) return kNotALog;
    return clog_error_str(status);
}

// "prog: file: message" on standard error.
inline void failFile(const char *file, const std::string &message) {
    std::fprintf(stderr, "%s: %s: %s\n", progname(), file, message.c_str());
}

inline void fail(const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", progname(), message.c_str());
}

// A wrong word on the command line: what was wrong, then where to look.
inline void failUsage(const std::string &message) {
    fail(message);
    std::fprintf(stderr, "Try '%s --help'.\n", progname());
}

inline void unknownOption(const char *word) { failUsage(std::string("unknown option ") + word); }

// The one LOG operand left after the options: the usage text when there is
// none, a complaint when there are more; NULL then.
inline const char *theLog(int argc, char *const *argv, int first, void (*printUsage)(FILE *)) {
    if (first >= argc) {
        printUsage(stderr);
        return nullptr;
    }
    if (argc - first > 1) {
        failUsage("only one LOG can be given");
        return nullptr;
    }
    return argv[first];
}

// "ringcat (clog) 1.0.0"
inline void printVersion() {
    std::printf("%s (clog) %d.%d.%d\n", progname(), CLOG_VERSION_MAJOR, CLOG_VERSION_MINOR, CLOG_VERSION_PATCH);
}

// The end of --help and --version: status 0, or 1 when standard output
// could not be written.
[[noreturn]] inline void exitAfterHelp() {
    std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

// --help and --version: the text on standard output, then the end.
[[noreturn]] inline void showHelp(void (*printUsage)(FILE *)) {
    printUsage(stdout);
    exitAfterHelp();
}

[[noreturn]] inline void showVersion() {
    printVersion();
    exitAfterHelp();
}

// What was wrong with the word getopt_long stopped at, when it returned c:
// ':' for an option without its value, anything else for an option it does
// not know. A long option given a value it takes none of comes back with
// its own code in optopt, not a letter: then the word itself is named.
inline std::string optionError(int c, char *const *argv) {
    if (c == ':') return std::string("option ") + argv[optind - 1] + " needs a value";
    if (optopt > 0 && optopt < 256) return std::string("unknown option -") + static_cast<char>(optopt);
    return std::string("unknown option ") + argv[optind - 1];
}

// A decimal number of 0 to 4294967295, digits only: a count or a sequence
// number typed wrong must not be taken as something else.
inline bool parseU32(const char *s, uint32_t *out) {
    if (!s || *s < '0' || *s > '9') return false;
    uint64_t v = 0;
    for (const char *p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Opens the log at path (mode 1 read-write, 0 read-only) into a new handle,
// saying nothing: NULL and the status when that fails, with errno kept for
// the text of a system error.
inline ClogObject *tryOpenLog(const char *path, int mode, int *status, int lockMs = -1) {
    ClogObject *h = clog_create();
    if (!h) {
        *status = CLOG_ERR_NOMEM;
        return nullptr;
    }
    // The open's own lock waits (the library's default otherwise).
    if (lockMs >= 0) clog_set_num_retries(h, lockMs);
    *status = clog_open_file(h, path, mode);
    if (*status == CLOG_OK) return h;
    const int e = errno;
    clog_destroy(h);
    errno = e;
    return nullptr;
}

// How long an opening waits for a log being replaced to take the name, and
// how often it looks (as clog_reopen does).
constexpr int kRetiredWaitMs = budgets::kReopenWaitMs;
constexpr int kRetiredPollMs = 5;

// Whether the file at path is a retired log (FORMAT.md, "Retired logs").
inline bool isRetiredFile(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char first = 0;
    // The format module's kRetiredByte: not every command links that module.
    const bool retired = pread(fd, &first, 1, 0) == 1 && first == 'R';
    close(fd);
    return retired;
}

// Opens the log at path (mode 1 read-write, 0 read-only) into a new handle,
// its open waiting up to lockMs for a busy log (negative: the library's
// default); on failure prints "prog: path: why" and returns NULL.
inline ClogObject *openLog(const char *path, int mode, int lockMs = -1) {
    // The library would only say it cannot read the header.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        failFile(path, std::strerror(EISDIR));
        return nullptr;
    }
    int rc;
    ClogObject *h = tryOpenLog(path, mode, &rc, lockMs);
    // A retired log at the name is one being replaced (ringmake -f,
    // ringresize): the new one takes the name in a moment.
    // The file refused may have given up the name since: one more try then.
    bool triedAgain = false;
    for (int waited = 0; !h && rc == CLOG_ERR_NOTCLOG && waited < kRetiredWaitMs;) {
        if (isRetiredFile(path)) {
            usleep(kRetiredPollMs * 1000);
            waited += kRetiredPollMs;
        } else if (triedAgain) {
            break;
        } else {
            triedAgain = true;
        }
        h = tryOpenLog(path, mode, &rc, lockMs);
    }
    if (!h) failFile(path, statusText(rc, false));
    return h;
}

// Flushes standard output at the end of a command; false, with "write
// error: why" said, when it could not be written.
inline bool flushOutput() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    fail(std::string("write error: ") + std::strerror(errno));
    return false;
}

// This machine's name, or "localhost" when it has none.
inline std::string localHostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when
// the bytes there are not one: overlong forms, surrogates, code points past
// U+10FFFF and truncated sequences are all refused.
inline size_t utf8SequenceLength(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;      // overlong
        else if (c == 0xed) hi = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;      // overlong
        else if (c == 0xf4) hi = 0x8f; // past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return len;
}

// Appends text as a JSON string, quotes included. Well-formed UTF-8 is
// copied; '"' and '\' are escaped with a backslash; control bytes (below
// 0x20, and 0x7f) and every byte that is not part of well-formed UTF-8 are
// written as \u00XX with XX the byte's value, so the result is valid JSON
// whatever the bytes.
inline void appendJsonString(std::string &out, const char *text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    out += '"';
    for (size_t i = 0; i < len;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = utf8SequenceLength(p + i, len - i);
            if (n > 0) {
                out.append(text + i, n);
                i += n;
                continue;
            }
        }
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
        ++i;
    }
    out += '"';
}

} // namespace clogtools

#endif
