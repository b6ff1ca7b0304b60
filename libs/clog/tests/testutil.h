// Small fixtures for the library's tests: a scratch directory, whole-file
// reads and writes, and slot images written straight into a log.
#ifndef CLOG_TESTUTIL_H
#define CLOG_TESTUTIL_H

#include "append.h"
#include "groupcommit.h"
#include "handle.h"
#include "layout.h"
#include "locks.h"
#include "lookup.h"
#include "slots.h"
#include "sync.h"
#include "testfiles.h"
#include "testmethod.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace clogtest {

// Stands in for the disk while it lives: every barrier of the library calls
// fn(fd, kind) instead of the system, or, without fn, succeeds at once.
class BarrierSeam {
public:
    using Fn = std::function<int(int fd, ClogBarrierKind kind)>;
    explicit BarrierSeam(Fn fn = nullptr) : fn_(std::move(fn)) { clogSetBarrierSeam(call, this); }
    ~BarrierSeam() { clogSetBarrierSeam(nullptr, nullptr); }
    BarrierSeam(const BarrierSeam &) = delete;
    BarrierSeam &operator=(const BarrierSeam &) = delete;

private:
    static int call(void *ctx, int fd, ClogBarrierKind kind) {
        auto *self = static_cast<BarrierSeam *>(ctx);
        return self->fn_ ? self->fn_(fd, kind) : 0;
    }
    Fn fn_;
};

inline std::string hex(uint32_t v, int digits) {
    static const char d[] = "0123456789abcdef";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = d[v & 0xf];
    return s;
}

// The text-form slot image of a chunk: header with seq and len, the text,
// then either the continuation marker or dots, and the newline.
inline std::string textSlot(uint32_t L, uint32_t seq, uint16_t len, const std::string &text,
                            bool continued = false) {
    std::string s = "[" + hex(seq, 8) + " " + hex(len, 4) + " ]" + text;
    if (continued) {
        s.resize(L - 3, '.');
        s += " \\\n";
    } else {
        s.resize(L - 1, '.');
        s += "\n";
    }
    return s;
}

// A final text-form chunk holding a whole short line.
inline std::string textLine(uint32_t L, uint32_t seq, const std::string &text) {
    return textSlot(L, seq, static_cast<uint16_t>(text.size() + 1), text);
}

inline std::string blankTextSlot(uint32_t L) {
    std::string s = "[              ]";
    s.resize(L - 1, '.');
    return s + "\n";
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
inline std::string be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// The 12-byte binary-form header.
inline std::string binHeader(uint32_t fileSize, uint16_t L) {
    return be32(0x18675309u) + be32(fileSize) + be16(L) + std::string(2, '\0');
}

// A binary-form slot image: header, text, newline right after the text of a
// final chunk (zeros after it), or the marker and newline of a continued one.
inline std::string binSlot(uint32_t L, uint32_t seq, uint16_t len, const std::string &text,
                           bool continued = false) {
    std::string s = be32(seq) + be16(len) + std::string(2, '\0') + text;
    if (continued) {
        s.resize(L - 3, '\0');
        s += " \\\n";
    } else {
        s += "\n";
        s.resize(L, '\0');
    }
    return s;
}

inline std::string binLine(uint32_t L, uint32_t seq, const std::string &text) {
    return binSlot(L, seq, static_cast<uint16_t>(text.size() + 1), text);
}

inline std::string blankBinSlot(uint32_t L) { return std::string(L, '\0'); }

// Byte offset of slot i.
inline size_t textSlotAt(uint32_t L, uint32_t i) { return 85 + size_t{i} * L; }
inline size_t binSlotAt(uint32_t L, uint32_t i) { return 12 + size_t{i} * L; }

// Closes and frees a handle at the end of a scope.
struct Handle {
    ClogObject *h = clog_create();
    Handle() = default;
    ~Handle() { clog_destroy(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator ClogObject *() const { return h; }
    ClogObject *operator->() const { return h; }
};

} // namespace clogtest

// ---- A writer killed at work ----

#include <csignal>
#include <ctime>
#include <functional>
#include <poll.h>
#include <sys/wait.h>

namespace clogtest {

// Forks a child that runs `work` (which never returns) with the write end of
// a pipe, waits until the child writes a byte there to say it is at work,
// lets it run delayUs more and kills it with SIGKILL: success when the kill
// is what ended it.
inline ::testing::AssertionResult killedAtWork(const std::function<void(int ready)> &work, long delayUs) {
    int ready[2];
    if (pipe(ready) != 0) return ::testing::AssertionFailure() << "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        close(ready[0]);
        work(ready[1]);
        _exit(99);
    }
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char c;
    const bool started = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (started) {
        struct timespec ts = {delayUs / 1000000, (delayUs % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    const int st = waitChild(pid);
    if (!started) return ::testing::AssertionFailure() << "the child did not get to work";
    if (!WIFSIGNALED(st)) return ::testing::AssertionFailure() << "the child ended by itself, wait status " << st;
    return ::testing::AssertionSuccess();
}

} // namespace clogtest

// ---- Record locks seen from other processes ----

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <utility>

namespace clogtest {

// The lock that another process finds in the way of a whole-file lock of
// `wanted` on `path`: its type (F_RDLCK or F_WRLCK; F_UNLCK when none is)
// and the offset where it starts; {-1, -1} when the probe itself failed.
inline std::pair<int, off_t> lockInTheWay(const std::string &path, short wanted) {
    int p[2];
    if (pipe(p) != 0) return {-1, -1};
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return {-1, -1};
    }
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = wanted;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(1);
        _exit(write(p[1], &fl, sizeof fl) == static_cast<ssize_t>(sizeof fl) ? 0 : 1);
    }
    close(p[1]);
    struct flock fl = {};
    const bool got = read(p[0], &fl, sizeof fl) == static_cast<ssize_t>(sizeof fl);
    close(p[0]);
    const int st = waitChild(pid);
    if (!got || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return {-1, -1};
    return {fl.l_type, fl.l_start};
}

// Only the type of that lock, or -1.
inline int lockSeenByOther(const std::string &path, short wanted = F_WRLCK) {
    return lockInTheWay(path, wanted).first;
}

} // namespace clogtest

// ---- Text-form file headers ----

namespace clogtest {

// The 85 bytes before a text-form log's first slot: "#!clog", the stated
// size, the slot length L and the creation time as hex fields, the banner,
// and the newline.
inline std::string textFileHeader(uint32_t fileSize, uint16_t L, uint32_t createTime) {
    return "#!clog " + hex(fileSize, 8) + " " + hex(L, 4) + " " + hex(createTime, 8) + " \n" +
           "This file is a fixed-size circular log - DO NOT EDIT \n";
}

} // namespace clogtest

// ---- Locks left behind ----

namespace clogtest {

// Whether another process gets a whole-file write lock on path at once, with
// a single non-waiting F_SETLK: then no process holds any record lock on it.
inline bool otherProcessLocksAtOnce(const std::string &path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    const int st = waitChild(pid);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One line handed over by clog_read_range; collect() gathers them into a
// std::vector<Delivered> passed as the context.
struct Delivered {
    uint32_t seq;
    std::string text;
    int flags;
};

inline int collect(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    static_cast<std::vector<Delivered> *>(ctx)->push_back({seq, std::string(text, len), flags});
    return 0;
}

// What clog_read_abs_rec hands back for seq, newline included: the line
// when the status (stored in *rc) is 0, else "".
inline std::string readRec(ClogObject *h, uint32_t seq, int *rc) {
    char *out = nullptr;
    *rc = clog_read_abs_rec(h, seq, &out);
    std::string s = *rc == 0 && out ? std::string(out) : std::string();
    std::free(out);
    return s;
}

// The line numbered seq, or "status N" when the read gives status N.
inline std::string readOrStatus(ClogObject *h, uint32_t seq) {
    int rc;
    std::string s = readRec(h, seq, &rc);
    return rc == 0 ? s : "status " + std::to_string(rc);
}

// A well-mixed 32-bit hash, to derive test text from a number.
inline uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

} // namespace clogtest

#endif
