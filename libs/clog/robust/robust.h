// System calls made robust, once, for the library and the commands: opened
// close-on-exec, retried after EINTR (a signal caught during the call), and
// whole transfers that go on after short reads and writes. close is never
// retried: on Linux the descriptor is gone even when close reports EINTR,
// and closing it again could close one another thread has just been given.
#ifndef CLOG_ROBUST_H
#define CLOG_ROBUST_H

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace clogsys {

// Calls `call` again for as long as it fails with EINTR; its last result
// (-1 with errno on another failure).
template <class Call>
auto retry(Call call) -> decltype(call()) {
    decltype(call()) rc;
    do rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

// open(2), close-on-exec: the descriptor, or -1 (errno).
inline int openFile(const char *path, int flags, mode_t mode = 0) {
    return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// Closes fd once, keeping errno for the failure being reported.
inline void closeOnce(int fd) {
    const int e = errno;
    ::close(fd);
    errno = e;
}

// What one read(2) gives: the bytes read, 0 at the end, or -1 (errno).
inline ssize_t readSome(int fd, void *buf, size_t n) { return retry([&] { return ::read(fd, buf, n); }); }

// Reads up to n bytes from the descriptor's offset (read) or from `at`
// (pread), stopping early only at the end of the file: the count read, or
// -1 (errno).
inline ssize_t readUpTo(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    size_t have = 0;
    while (have < n) {
        const ssize_t got = readSome(fd, p + have, n - have);
        if (got < 0) return -1;
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(have);
}
inline ssize_t preadUpTo(int fd, void *buf, size_t n, off_t at) {
    char *p = static_cast<char *>(buf);
    size_t have = 0;
    while (have < n) {
        const ssize_t got = retry([&] { return ::pread(fd, p + have, n - have, at + static_cast<off_t>(have)); });
        if (got < 0) return -1;
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(have);
}

// Reads exactly n bytes at `at`: true, or false with errno (EIO where the
// file ends first).
inline bool preadAll(int fd, void *buf, size_t n, off_t at) {
    const ssize_t got = preadUpTo(fd, buf, n, at);
    if (got < 0) return false;
    if (static_cast<size_t>(got) < n) {
        errno = EIO;
        return false;
    }
    return true;
}

// Writes all n bytes, from the descriptor's offset (write) or at `at`
// (pwrite): true, or false with errno (EIO for a write that took nothing)
// and *done, when given, the bytes that did go out.
inline bool writeAll(int fd, const void *buf, size_t n, size_t *done = nullptr) {
    const char *p = static_cast<const char *>(buf);
    for (size_t out = 0; out < n;) {
        const ssize_t w = retry([&] { return ::write(fd, p + out, n - out); });
        if (w <= 0) {
            if (w == 0) errno = EIO;
            if (done) *done = out;
            return false;
        }
        out += static_cast<size_t>(w);
    }
    if (done) *done = n;
    return true;
}
inline bool pwriteAll(int fd, const void *buf, size_t n, off_t at, size_t *done = nullptr) {
    const char *p = static_cast<const char *>(buf);
    for (size_t out = 0; out < n;) {
        const ssize_t w = retry([&] { return ::pwrite(fd, p + out, n - out, at + static_cast<off_t>(out)); });
        if (w <= 0) {
            if (w == 0) errno = EIO;
            if (done) *done = out;
            return false;
        }
        out += static_cast<size_t>(w);
    }
    if (done) *done = n;
    return true;
}

} // namespace clogsys

#endif
