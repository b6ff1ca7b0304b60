// Opening a log by name, creating it first when the name is missing: the new
// log is laid out under an exclusive temporary name beside it and linked
// into place only while the name is free, so the name never shows a partial
// log and of several creators exactly one wins.
#include "create.h"
#include "handle.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/random.h>

namespace {

// Attempts at a free temporary name, and at opening a log that other
// processes keep removing under us.
constexpr int kNameTries = 64;
constexpr int kOpenTries = 8;

// "DIR/.NAME.XXXXXXXXXXXX" beside path, with 48 random bits in hex.
std::string tempNameFor(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // Room for the dot and the suffix within a name's 255 bytes.
    const std::string base = path.substr(dir.size()).substr(0, 200);
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        static unsigned counter = 0;
        r = (uint64_t{static_cast<uint32_t>(getpid())} << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^ ++counter;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%012llx", static_cast<unsigned long long>(r & 0xffffffffffffull));
    return dir + "." + base + suffix;
}

// A new file under a fresh temporary name, never following a link planted
// there. Mode 0666 less the creation mask, as clog_new_file's files get: the
// kernel applies the mask (and a folder's default ACL) without our reading
// it. -1 (errno) on failure.
int createTemp(const std::string &path, std::string *tmp) {
    for (int i = 0; i < kNameTries; ++i) {
        *tmp = tempNameFor(path);
        int fd;
        do {
            fd = ::open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Puts tmp in place at path unless path exists. 0 when placed, kNameTaken
// when another file holds the name, -1 (errno) on failure. A file system
// without hard links gets the rename that refuses to replace; where that is
// missing too, -1: the log is never put in place by a rename that could
// replace another process's log.
constexpr int kNameTaken = 1;
int placeUnlessTaken(const std::string &tmp, const std::string &path) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return 0;
    if (errno == EEXIST) return kNameTaken;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno == EEXIST ? kNameTaken : -1;
}

// Lays out a new log under a temporary name and puts it at path while the
// name is free. 0 when it was placed or another process's file holds the
// name (either way path is to be opened), else the creation's status. The
// temporary name is gone afterwards.
int createInPlace(int accessMode, const std::string &path, uint32_t numLines, uint32_t lineSize) {
    std::string tmp;
    const int fd = createTemp(path, &tmp);
    if (fd < 0) return -1;
    ClogObject *n = clog_create();
    if (!n) {
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = ENOMEM;
        return -1;
    }
    clog_setAccessMode(n, accessMode);
    int rc = clogNewFileNlOnFd(n, tmp.c_str(), fd, numLines, lineSize);
    clog_destroy(n);
    if (rc == CLOG_OK) rc = placeUnlessTaken(tmp, path);
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return rc == kNameTaken ? CLOG_OK : rc;
}

} // namespace

extern "C" int clog_open_or_create(ClogObject *h, const char *path, uint32_t numLines, uint32_t lineSize) {
    if (!h || !path) return CLOG_ERR_NULL;
    const int accessMode = h->delegator.accessMode;
    for (int i = 1;; ++i) {
        // A failed open resets the handle: the caller's method is set again.
        clog_setAccessMode(h, accessMode);
        const int rc = clog_open_file(h, path, 1);
        if (rc != -1 || errno != ENOENT || i == kOpenTries) return rc;
        if (const int made = createInPlace(accessMode, path, numLines, lineSize); made != CLOG_OK) return made;
    }
}
