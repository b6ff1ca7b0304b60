// Putting a new log in the place of an old one, as ringmake and ringresize
// do: a private scratch folder beside the log to build the new one in,
// removed on SIGINT and SIGTERM and, when a killed run left it, by the next
// run; the processes that hold the old log; the file systems where logs
// take no locks.
#ifndef CLOGTOOLS_REPLACING_H
#define CLOGTOOLS_REPLACING_H

#include "clogtools.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace clogtools {

// "dir/" (or "") and the last component of path.
inline void splitPath(const std::string &path, std::string *dir, std::string *base) {
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder that holds path, as a name that can be opened.
inline std::string folderOf(const std::string &path) {
    std::string dir, base;
    splitPath(path, &dir, &base);
    return dir.empty() ? "." : dir;
}

// The name of a new log inside a scratch folder.
constexpr char kScratchLog[] = "log";

// What the signal handler removes: plain buffers, filled while the
// signals are blocked.
inline char scratchLogPath[4096];
inline char scratchDirPath[4096];

inline void removeScratchAndDie(int sig) {
    if (scratchLogPath[0]) unlink(scratchLogPath);
    if (scratchDirPath[0]) rmdir(scratchDirPath);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks SIGINT and SIGTERM for as long as it lives: what it guards is
// done whole, or not begun.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

// A folder of this user's, mode 0700, beside a log: ".NAME.TAG.XXXXXX".
// Nobody else can put a name into it, so the new log is made there by
// name and renamed into place. It holds an flock on the folder while it
// lives, so that a sweep by another run leaves it alone.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder() { remove(); }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // False, with errno, when the folder could not be made.
    bool make(const std::string &target, const char *tag) {
        std::string dir, base;
        splitPath(target, &dir, &base);
        std::string templ = dir + "." + base + "." + tag + ".XXXXXX";
        SignalsHeld held;
        if (!mkdtemp(&templ[0])) return false;
        dir_ = templ;
        log_ = dir_ + "/" + kScratchLog;
        fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0) flock(fd_, LOCK_EX | LOCK_NB);
        if (log_.size() < sizeof scratchLogPath) {
            std::memcpy(scratchLogPath, log_.c_str(), log_.size() + 1);
            std::memcpy(scratchDirPath, dir_.c_str(), dir_.size() + 1);
            struct sigaction sa = {};
            sa.sa_handler = removeScratchAndDie;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
            sigaction(SIGTERM, &sa, nullptr);
        }
        return true;
    }

    const std::string &logPath() const { return log_; }
    const std::string &dirPath() const { return dir_; }
    // The new log once it is ready to take the name (swapIn).
    void setReady(const std::string &path) { ready_ = path; }

    // Leaves the folder and what it holds for the next run, which ends
    // the swap it was made for.
    void keep() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        dir_.clear();
        ready_.clear();
        scratchLogPath[0] = scratchDirPath[0] = '\0';
    }

    // Removes what is left of the folder: the new log once renamed away is
    // not there any more.
    void remove() {
        if (dir_.empty()) return;
        SignalsHeld held;
        unlink(log_.c_str());
        if (!ready_.empty()) unlink(ready_.c_str());
        rmdir(dir_.c_str());
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        dir_.clear();
        ready_.clear();
        scratchLogPath[0] = scratchDirPath[0] = '\0';
    }

private:
    std::string dir_, log_, ready_;
    int fd_ = -1;
};

// ---- Putting the new log in place ----
//
// The order, so that a kill at any instant loses no line a writer was told
// is stored:
//   1. the new log, whole in the scratch folder, reaches the disk;
//   2. under the old log's write lock: its last lines go over (a resize),
//      the new log reaches the disk again and is renamed, inside the scratch
//      folder, to "ready-DEV-INO" (the old file's device and inode), and the
//      scratch folder reaches the disk; then the old log is retired, still
//      under the lock: from here on writers are refused, never let into a
//      file that is about to lose its name;
//   3. the ready log is renamed over the name, and the folder synced.
// A kill before the retirement leaves the old log live at the name and a
// scratch folder the next run removes; a kill after it leaves a retired
// log at the name, refusing writers, and beside it the ready log made for
// it, which the next run renames into place (finishHalfDoneSwaps).

// The steps of a swap, in order, for a test that stops it at each.
enum class SwapStep { Begun, Ready, Retired, Named, Synced };
// Called at each step when not null; nothing in the commands sets it.
extern void (*swapStepHook)(SwapStep);

struct SwapOutcome {
    bool ok = false;
    bool named = false;        // the new log took the name
    bool renameFailed = false; // the new log could not take the name (err)
    int err = 0;               // errno of the failure, when a system call failed
    std::string why;           // what went wrong, for the message
};

// Puts the new log, whole and closed at scratch.logPath(), in place of the
// one at target (a path whose last component is no link for `old`). old:
// the log at target, open read-write, retired by the swap (null: nothing
// to retire: the name is free, a link or no log); oldSt: its lstat, so
// that a log replaced meanwhile by someone else is left alone: the swap
// fails then, or, whateverIsThere, puts the new log at the name without
// retiring anything (ringmake replaces what the name holds). lastLines,
// when given, runs under old's write lock first: false, with *why, stops
// the swap and leaves everything as it was. A failed sync of the folder
// after the rename is a failure too: the swap is done, but may not be
// after a power cut.
SwapOutcome swapIn(ScratchFolder &scratch, const std::string &target, ClogObject *old, const struct stat *oldSt,
                   bool (*lastLines)(void *ctx, std::string *why) = nullptr, void *ctx = nullptr,
                   bool whateverIsThere = false);

// Looks at the scratch folders a killed ringmake or ringresize left beside
// target (named as ScratchFolder names them, real folders of this user's
// that no running command holds): a ready log made for the retired log now
// at target is renamed into place, finishing that swap; anything else of
// theirs is removed, undoing a swap that had not retired its old log.
// Entries of other kinds are left alone. True when a swap was finished.
bool finishHalfDoneSwaps(const std::string &target);

// Fsyncs the folder that holds path; false, with errno, on a failure.
bool syncFolderOf(const std::string &path);

// ---- Who holds a log ----

struct Holder {
    long pid;
    std::string name; // its command name, as /proc/PID/comm gives it
    bool writing;     // a descriptor open for writing
};

// Whether name is one of the project's commands, which follow a replaced
// log by name.
inline bool reopensByName(const std::string &name) {
    static const char *const ours[] = {"ringlog", "ringcat", "ringship", "ringsyslogd",
                                       "ringinfo", "ringverify", "ringresize", "ringmake"};
    for (const char *n : ours)
        if (name == n) return true;
    return false;
}

// Whether descriptor fd of process pid is open for writing.
inline bool openForWriting(const std::string &procDir, const char *fd) {
    FILE *info = std::fopen((procDir + "/fdinfo/" + fd).c_str(), "r");
    if (!info) return false;
    char line[128];
    bool writing = false;
    while (std::fgets(line, sizeof line, info))
        if (std::strncmp(line, "flags:", 6) == 0) writing = (std::strtoul(line + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
    std::fclose(info);
    return writing;
}

// The processes other than this one with a descriptor on the file (dev,
// ino), as far as /proc lets this user see.
inline std::vector<Holder> holders(dev_t dev, ino_t ino) {
    std::vector<Holder> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    const long self = static_cast<long>(getpid());
    while (const struct dirent *e = readdir(proc)) {
        char *end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string procDir = std::string("/proc/") + e->d_name;
        DIR *fds = opendir((procDir + "/fd").c_str());
        if (!fds) continue;
        bool holds = false, writing = false;
        while (const struct dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st;
            if (stat((procDir + "/fd/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
                holds = true;
                writing = writing || openForWriting(procDir, f->d_name);
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::string name;
        if (FILE *comm = std::fopen((procDir + "/comm").c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, comm)) name = buf;
            std::fclose(comm);
            if (!name.empty() && name.back() == '\n') name.pop_back();
        }
        found.push_back({pid, name, writing});
    }
    closedir(proc);
    return found;
}

// The holders that are not the project's commands.
inline std::vector<Holder> strangers(const struct stat &st) {
    std::vector<Holder> out;
    for (Holder &h : holders(st.st_dev, st.st_ino))
        if (!reopensByName(h.name)) out.push_back(std::move(h));
    return out;
}

// "process 4711 (python3)"
inline std::string describe(const Holder &h) {
    std::string s = "process " + std::to_string(h.pid);
    if (!h.name.empty()) s += " (" + h.name + ")";
    return s;
}

// Names each holder on standard error, with what follows for it.
inline void nameHolders(const char *file, const std::vector<Holder> &hs) {
    for (const Holder &h : hs)
        failFile(file, (h.writing ? "open for writing in " : "open in ") + describe(h) +
                           (h.writing ? ", which goes on writing to the old log unless it opens the log again"
                                      : ", which goes on reading the old log unless it opens the log again"));
}

// Logs on nfs take no record locks: nothing keeps a writer out while the
// log is replaced there. Says so, and gives whether it is so.
inline bool warnIfUnlocked(const char *file, int fd) {
    constexpr long kNfsMagic = 0x6969;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) != kNfsMagic) return false;
    failFile(file, "on nfs logs take no locks: lines written to it while it is replaced may be lost");
    return true;
}

} // namespace clogtools

#endif
