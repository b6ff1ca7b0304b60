#include "cursorfile.h"

#include "clogtools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clogtools {

namespace {

// The folder and the last component of path ("." for a bare name).
void splitPath(const std::string &path, std::string *dir, std::string *base) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

// The prefix of the cursor file's temporary names, the folder included.
std::string tempPrefix(const char *path) {
    std::string dir, base;
    splitPath(path, &dir, &base);
    return dir + "/." + base + ".tmp.";
}

mode_t creationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool writeAll(int fd, const std::string &text, int *e) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            *e = EIO;
            return false;
        } else if (errno != EINTR) {
            *e = errno;
            return false;
        }
    }
    return true;
}

} // namespace

bool CursorFile::load() {
    if (!path_) return true;
    FILE *f = std::fopen(path_, "re");
    if (!f) {
        if (errno == ENOENT) return true;
        failFile(path_, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0) mode_ = st.st_mode & 07777;
    char buf[32] = "";
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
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
// temporary file removed.
int CursorFile::write(uint32_t value) {
    std::string name = tempPrefix(path_) + "XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return errno;
    int e = 0;
    if (fchmod(fd, mode_ ? mode_ : creationMode()) != 0) e = errno;
    if (e == 0 && writeAll(fd, std::to_string(value) + "\n", &e) && fsync(fd) != 0) e = errno;
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && rename(name.c_str(), path_) != 0) e = errno;
    if (e != 0) unlink(name.c_str());
    return e;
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

void CursorFile::clear() {
    if (path_ && unlink(path_) != 0 && errno != ENOENT)
        failFile(path_, std::string("cannot remove the cursor: ") + std::strerror(errno));
    have_ = false;
}

} // namespace clogtools
