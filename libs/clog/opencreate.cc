// Opening a log by name, creating it first when the name is missing: the new
// log is laid out under an exclusive temporary name beside it and linked
// into place only while the name is free, so the name never shows a partial
// log and of several creators exactly one wins.
#include "create.h"
#include "handle.h"
#include "robust.h"
#include "sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Attempts at a free temporary name, and at opening a log that other
// processes keep removing under us.
constexpr int kNameTries = 64;
constexpr int kOpenTries = 8;

// A leftover temporary file is this much older than any live creator's
// that is not holding its lock yet.
constexpr time_t kLeftoverAge = 60;
constexpr size_t kSuffixDigits = 12;

// The folder part of path ("" or ending in a slash) and the name part as
// temporary names carry it: room for the dot and the suffix within a name's
// 255 bytes.
std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string tempBaseOf(const std::string &path) { return path.substr(folderOf(path).size()).substr(0, 200); }

// Whether name is ".BASE." and 12 hex digits, as tempNameFor makes them.
bool isTempName(const char *name, const std::string &base) {
    const size_t n = std::strlen(name);
    if (n != base.size() + 2 + kSuffixDigits || name[0] != '.' || base.compare(0, base.size(), name + 1, base.size()) ||
        name[1 + base.size()] != '.')
        return false;
    for (size_t i = n - kSuffixDigits; i < n; ++i)
        if (!std::strchr("0123456789abcdef", name[i])) return false;
    return true;
}

// Removes the temporary files that creators killed inside
// clog_open_or_create left beside path: regular files (never through a
// link), the caller's own, older than a minute and locked by no creator (a
// live one holds its lock until the file is linked or removed). The lock is
// held over the removal, and the name checked to lead to the file locked.
void removeLeftovers(const std::string &path) {
    const std::string folder = folderOf(path), base = tempBaseOf(path);
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    const time_t now = time(nullptr);
    while (const struct dirent *e = ::readdir(dir)) {
        if (!isTempName(e->d_name, base)) continue;
        const std::string name = folder + e->d_name;
        struct stat st, opened;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            now - st.st_mtime < kLeftoverAge)
            continue;
        const int fd = clogsys::openFile(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(name.c_str(), &st) == 0 && st.st_dev == opened.st_dev &&
            st.st_ino == opened.st_ino)
            ::unlink(name.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

// "DIR/.NAME.XXXXXXXXXXXX" beside path, with 48 random bits in hex.
std::string tempNameFor(const std::string &path) {
    const std::string dir = folderOf(path);
    const std::string base = tempBaseOf(path);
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
        const int fd = clogsys::openFile(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        // Locked at once, so that no other creator takes it for a leftover.
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST) return fd;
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
    removeLeftovers(path);
    std::string tmp;
    const int fd = createTemp(path, &tmp);
    if (fd < 0) return -1;
    // The handle takes fd; this copy of it keeps the lock (which belongs to
    // the open file, not to one descriptor) until the name is dealt with.
    const int guard = ::dup(fd);
    ClogObject *n = clog_create();
    if (!n) {
        ::close(fd);
        ::unlink(tmp.c_str());
        if (guard >= 0) ::close(guard);
        errno = ENOMEM;
        return -1;
    }
    clog_setAccessMode(n, accessMode);
    // Synced before it takes the name; the folder once it has it.
    int rc = clogNewFileNlOnFd(n, tmp.c_str(), fd, numLines, lineSize);
    clog_destroy(n);
    if (rc == CLOG_OK) rc = placeUnlessTaken(tmp, path);
    if (rc == CLOG_OK && clogSyncFolderOf(path.c_str()) != 0) rc = -1;
    const int e = errno;
    ::unlink(tmp.c_str());
    if (guard >= 0) ::close(guard);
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
