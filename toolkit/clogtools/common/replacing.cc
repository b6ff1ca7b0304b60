/*
 * Puts a finished new log in the place of an old one by renames, and ends or undoes such a swap
 * when an earlier run was killed midway. swapIn syncs the new log, then gives clog_retire a
 * callback that renames it after the old file's device and inode; a last rename puts it at the
 * target. finishHalfDoneSwaps builds that name again from what is at the target now, so both
 * depend on readyName.
 */
#include "replacing.h"

#include "format.h"

#include <cinttypes>

namespace clogtools {

void (*swapStepHook)(SwapStep) = nullptr;

namespace {

void step(SwapStep s) {
    if (swapStepHook) swapStepHook(s);
}

// The commands whose scratch folders hold a new log for a name.
const char *const kReplacers[] = {"ringmake", "ringresize"};

constexpr char kReadyPrefix[] = "ready-";

// Device 2049 and inode 131 give "ready-2049-131". The prefix, two numbers of up to 20 digits, the
// dash and the final null take at most 48 bytes.
std::string readyName(const struct stat &st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%" PRIuMAX "-%" PRIuMAX, kReadyPrefix, static_cast<uintmax_t>(st.st_dev),
                  static_cast<uintmax_t>(st.st_ino));
    return buf;
}

bool syncPath(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    // close may overwrite errno, which callers read after a false answer.
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// Whether path is, itself, the regular file st names, retired.
bool isRetired(const std::string &path, const struct stat &want) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != want.st_dev ||
        st.st_ino != want.st_ino)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char first = 0;
    // An empty file gives 0 bytes here and counts as not retired.
    const bool retired = pread(fd, &first, 1, 0) == 1 && first == clogfmt::kRetiredByte;
    close(fd);
    return retired;
}

struct UnderLock {
    ScratchFolder *scratch;
    const std::string *target;
    const struct stat *oldSt;
    bool (*lastLines)(void *, std::string *);
    void *ctx;
    SwapOutcome *out;
};

// readyUnderLock's own answers, which come back through clog_retire. They must differ from the
// library's statuses: for these two swapIn does not ask statusText, as the callback has already
// written why.
constexpr int kSwapStopped = 1001;
constexpr int kNotAtName = 1002;

int fail(SwapOutcome *out, const std::string &why, int err) {
    out->why = why;
    out->err = err;
    return kSwapStopped;
}

// Under the old log's write lock: no append goes into it from here on. When
// this answers 0 the library retires it, still under the lock.
int readyUnderLock(void *p, ClogObject *) {
    UnderLock &u = *static_cast<UnderLock *>(p);
    // Runs before the sync, so that lines it adds to the new log are on the disk before the old
    // one is retired.
    if (u.lastLines && !u.lastLines(u.ctx, &u.out->why)) return kSwapStopped;
    if (!syncPath(u.scratch->logPath(), O_RDONLY)) return fail(u.out, std::strerror(errno), errno);
    struct stat now;
    // Checked before the rename below: on kNotAtName the new log still has its first name, where
    // swapIn expects it.
    if (lstat(u.target->c_str(), &now) != 0 || now.st_dev != u.oldSt->st_dev || now.st_ino != u.oldSt->st_ino) {
        fail(u.out, "it was replaced meanwhile", 0);
        return kNotAtName;
    }
    const std::string ready = u.scratch->dirPath() + "/" + readyName(*u.oldSt);
    if (rename(u.scratch->logPath().c_str(), ready.c_str()) != 0) return fail(u.out, std::strerror(errno), errno);
    u.scratch->setReady(ready);
    // A power cut must not find the old log retired and the ready log unnamed.
    if (!syncPath(u.scratch->dirPath(), O_RDONLY | O_DIRECTORY)) return fail(u.out, std::strerror(errno), errno);
    step(SwapStep::Ready);
    return CLOG_OK;
}

} // namespace

bool syncFolderOf(const std::string &path) { return syncPath(folderOf(path), O_RDONLY | O_DIRECTORY); }

SwapOutcome swapIn(ScratchFolder &scratch, const std::string &target, ClogObject *old, const struct stat *oldSt,
                   bool (*lastLines)(void *ctx, std::string *why), void *ctx, bool whateverIsThere) {
    SwapOutcome out;
    step(SwapStep::Begun);
    // The new log is on the disk before any name leads to it.
    if (!syncPath(scratch.logPath(), O_RDONLY)) {
        out.err = errno;
        out.why = std::strerror(errno);
        return out;
    }
    // Held until return: the signal handler knows the new log only by its first name, so it could
    // not clear the folder once the log has its ready name.
    SignalsHeld held;
    std::string from = scratch.logPath();
    bool retired = false;
    if (old) {
        UnderLock u{&scratch, &target, oldSt, lastLines, ctx, &out};
        const int rc = clog_retire(old, readyUnderLock, &u);
        if (rc == kNotAtName && whateverIsThere) {
            // The log opened is no longer at the name: it is not ours to
            // retire, and what is there now is replaced as it is.
            out.why.clear();
        } else if (rc != CLOG_OK) {
            if (rc != kSwapStopped && rc != kNotAtName) out.why = statusText(rc, true);
            return out;
        } else {
            retired = true;
            step(SwapStep::Retired);
            from = scratch.dirPath() + "/" + readyName(*oldSt);
        }
    }
    if (rename(from.c_str(), target.c_str()) != 0) {
        // A retired old log stays at the name with its ready log beside it:
        // the next run finishes the swap.
        out.err = errno;
        // Without this the destructor would delete the new log while the old one refuses writers.
        if (retired) scratch.keep();
        out.renameFailed = true;
        out.why = std::strerror(errno);
        return out;
    }
    // Set before the sync: named without ok means the swap happened but the folder sync failed.
    out.named = true;
    step(SwapStep::Named);
    if (!syncFolderOf(target)) {
        out.err = errno;
        out.why = std::string("the folder could not be synced: ") + std::strerror(errno);
        return out;
    }
    step(SwapStep::Synced);
    out.ok = true;
    return out;
}

bool finishHalfDoneSwaps(const std::string &target) {
    std::string dir, base;
    splitPath(target, &dir, &base);
    const int parent = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    // closedir closes the descriptor it is given, so it gets a copy; parent is still needed below.
    DIR *d = fdopendir(dup(parent));
    if (!d) {
        close(parent);
        return false;
    }
    std::vector<std::string> stale;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        for (const char *tag : kReplacers) {
            const std::string prefix = "." + base + "." + tag + ".";
            // The 6 is mkdtemp's random suffix. For "app.log" and ringmake the prefix
            // ".app.log.ringmake." has 18 characters, so only names of 24 match.
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
                stale.push_back(name);
        }
    }
    closedir(d);
    bool finished = false;
    for (const std::string &name : stale) {
        const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A running command holds this lock, so its folder is skipped; a killed one lost it with
        // its process. Taken here, it lasts until fd is closed.
        if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        std::vector<std::string> inside;
        if (DIR *sd = fdopendir(dup(fd))) {
            while (const struct dirent *e = readdir(sd))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) inside.push_back(e->d_name);
            closedir(sd);
        }
        struct stat at;
        // Looked up anew for each folder, as an earlier one may have just replaced the target.
        const bool targetThere = lstat(target.c_str(), &at) == 0;
        for (const std::string &entry : inside) {
            struct stat es;
            if (fstatat(fd, entry.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(es.st_mode)) continue;
            const std::string path = dir + name + "/" + entry;
            // With inode 131 on device 2049 at the target, only "ready-2049-131" can match. If
            // that log is not retired, the kill came before the retirement: the old log is still
            // live, and the ready one is deleted below.
            if (entry.compare(0, sizeof kReadyPrefix - 1, kReadyPrefix) == 0 && targetThere &&
                entry == readyName(at) && isRetired(target, at)) {
                SignalsHeld held;
                if (rename(path.c_str(), target.c_str()) == 0) {
                    syncFolderOf(target);
                    finished = true;
                }
            } else if (entry == kScratchLog || entry.compare(0, sizeof kReadyPrefix - 1, kReadyPrefix) == 0) {
                unlinkat(fd, entry.c_str(), 0);
            }
        }
        // Removes only an empty folder: one with other entries, or with a ready log whose rename
        // failed, stays.
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        close(fd);
    }
    close(parent);
    return finished;
}

} // namespace clogtools
