#include "cursorfile.h"

#include "clogtools.h"
#include "replacing.h"
#include "robust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clogtools {

namespace {

// A temporary name: "." NAME ".tmp." and random characters.
constexpr const char *kTempInfix = ".tmp.";
constexpr size_t kTempRandom = 6;

// The prefix of the cursor file's temporary names, the folder included.
std::string tempPrefix(const char *path) {
    std::string dir, base;
    splitPath(path, &dir, &base);
    return dir + "." + base + kTempInfix;
}

mode_t creationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool writeAll(int fd, const std::string &text, int *e) {
    if (clogsys::writeAll(fd, text.data(), text.size())) return true;
    *e = errno;
    return false;
}

// Removes the temporary files of this cursor file that a killed run left
// behind: regular files of this user under the temporary names, not locked
// by a writer at work (which holds its lock from creation to rename).
void removeStaleTemps(const char *path) {
    std::string dir, base;
    splitPath(path, &dir, &base);
    const std::string prefix = "." + base + kTempInfix;
    DIR *d = opendir(folderOf(path).c_str());
    if (!d) return;
    const int dfd = dirfd(d);
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st, now;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        const int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlinkat(dfd, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// Reads the file at path, of at most n - 1 bytes, into buf: 0, ENOENT for a
// missing file, ENODEV for one that is not a regular file, or the errno of
// the step that failed. A FIFO or a device is never opened to wait on it.
int readSmallFile(const char *path, char *buf, size_t n, size_t *got, mode_t *mode) {
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENODEV;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = 0;
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = ENODEV;
    *got = 0;
    if (e == 0) {
        const ssize_t r = clogsys::readUpTo(fd, buf, n - 1);
        if (r < 0) e = errno;
        else *got = static_cast<size_t>(r);
    }
    close(fd);
    *mode = st.st_mode & 07777;
    return e;
}

} // namespace

bool CursorFile::load() {
    if (!path_) return true;
    removeStaleTemps(path_);
    char buf[32];
    size_t n = 0;
    mode_t mode = 0;
    const int e = readSmallFile(path_, buf, sizeof buf, &n, &mode);
    if (e == ENOENT) return true;
    if (e != 0) {
        failFile(path_, e == ENODEV ? "the cursor file is not a regular file" : std::strerror(e));
        return false;
    }
    mode_ = mode;
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (!parseU32(s.c_str(), &last_)) {
        failFile(path_, "the cursor file does not hold a line number");
        return false;
    }
    have_ = true;
    return true;
}

// Puts value in the file: 0, or the errno of the step that failed, with the
// temporary file removed. A temporary file that another run's clean-up took
// away before this one locked it is made again.
int CursorFile::write(uint32_t value) {
    for (int attempt = 0;; ++attempt) {
        std::string name = tempPrefix(path_) + std::string(kTempRandom, 'X');
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            if (attempt < 3) continue;
            return EAGAIN;
        }
        int e = 0;
        if (fchmod(fd, mode_ ? mode_ : creationMode()) != 0) e = errno;
        if (e == 0 && writeAll(fd, std::to_string(value) + "\n", &e) && fsync(fd) != 0) e = errno;
        if (e == 0 && rename(name.c_str(), path_) != 0) e = errno;
        if (e != 0) unlink(name.c_str());
        // Closed after the rename: the lock keeps the clean-up away until then.
        if (close(fd) != 0 && e == 0) e = errno;
        return e;
    }
}

bool CursorFile::save(uint32_t last) {
    if (!path_ || (have_ && last == last_)) return true;
    const int e = write(last);
    if (e != 0) {
        if (!failing_) failFile(path_, std::string("cannot save the cursor: ") + std::strerror(e));
        failing_ = true;
        return false;
    }
    failing_ = false;
    last_ = last;
    have_ = true;
    return true;
}

bool CursorFile::checkWritable() {
    if (!path_) return true;
    std::string name = tempPrefix(path_) + std::string(kTempRandom, 'X');
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        failFile(path_, std::string("cannot save the cursor: ") + std::strerror(errno));
        failing_ = true;
        return false;
    }
    unlink(name.c_str());
    close(fd);
    return true;
}

void CursorFile::clear() {
    if (path_ && unlink(path_) != 0 && errno != ENOENT)
        failFile(path_, std::string("cannot remove the cursor: ") + std::strerror(errno));
    have_ = false;
}

} // namespace clogtools
