// The cursor file of a command that goes on where it stopped: one decimal
// line number and a newline, replaced whole, so that a command stopped at
// any moment leaves either the old number or the new one.
#ifndef CLOGTOOLS_CURSORFILE_H
#define CLOGTOOLS_CURSORFILE_H

#include "clogtools.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace clogtools {

enum class CursorRead { Missing, Number, Unreadable, NotANumber };

// Reads the number at path. Unreadable leaves errno telling why.
inline CursorRead readCursorFile(const char *path, uint32_t *value) {
    FILE *f = std::fopen(path, "r");
    if (!f) return errno == ENOENT ? CursorRead::Missing : CursorRead::Unreadable;
    char buf[32] = "";
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return parseU32(s.c_str(), value) ? CursorRead::Number : CursorRead::NotANumber;
}

// Puts value at path: written to tmp, flushed to the disk and renamed over
// path. 0, or the errno of the step that failed, with tmp removed.
inline int saveCursorFile(const char *path, const std::string &tmp, uint32_t value, mode_t mode) {
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    const std::string text = std::to_string(value) + "\n";
    int e = 0;
    for (size_t done = 0; e == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n == 0) e = EIO;
        else if (errno != EINTR) e = errno;
    }
    if (e == 0 && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && rename(tmp.c_str(), path) != 0) e = errno;
    if (e != 0) unlink(tmp.c_str());
    return e;
}

} // namespace clogtools

#endif
