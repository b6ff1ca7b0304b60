// Putting a new log in the place of an old one, as ringmake and ringresize
// do: a private scratch folder beside the log to build the new one in,
// removed on SIGINT and SIGTERM and, when a killed run left it, by the next
// run; the processes that hold the old log; the file systems where logs
// take no locks.
#ifndef CLOGTOOLS_REPLACING_H
#define CLOGTOOLS_REPLACING_H

#include "budgets.h"
#include "clogtime.h"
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
//
// A writer that follows the reopening rule shows it by a mark (clog.h, "The
// reopening mark"): an O_PATH descriptor of the log beside each descriptor
// open for writing. Names prove nothing: a program embedding the library
// reopens or not. Readers are named only when they are not the project's
// commands, which follow a replaced log by name; a reader loses no line.

struct Holder {
    long pid;
    std::string name;      // its command name, as /proc/PID/comm gives it
    bool writing = false;  // a descriptor open for writing (or, not inspected, maybe)
    bool follows = false;  // every descriptor open for writing has its mark
    bool unseen = false;   // another user's process this user cannot look into
};

// Whether name is one of the project's commands, which follow a replaced
// log by name when they read it.
inline bool reopensByName(const std::string &name) {
    static const char *const ours[] = {"ringlog", "ringcat", "ringship", "ringsyslogd",
                                       "ringinfo", "ringverify", "ringresize", "ringmake"};
    for (const char *n : ours)
        if (name == n) return true;
    return false;
}

// The open flags of descriptor fd of a process, as its fdinfo gives them;
// -1 when they cannot be read.
inline long openFlags(const std::string &procDir, const char *fd) {
    FILE *info = std::fopen((procDir + "/fdinfo/" + fd).c_str(), "r");
    if (!info) return -1;
    char line[128];
    long flags = -1;
    while (std::fgets(line, sizeof line, info))
        if (std::strncmp(line, "flags:", 6) == 0) flags = static_cast<long>(std::strtoul(line + 6, nullptr, 8));
    std::fclose(info);
    return flags;
}

// A process's effective user and its groups, from /proc/PID/status, which
// every user can read.
struct Identity {
    long uid = -1;
    std::vector<long> groups;
};

inline Identity identityOf(const std::string &procDir) {
    Identity id;
    FILE *status = std::fopen((procDir + "/status").c_str(), "r");
    if (!status) return id;
    char line[4096];
    while (std::fgets(line, sizeof line, status)) {
        char *p = line;
        const bool uid = std::strncmp(line, "Uid:", 4) == 0, gid = std::strncmp(line, "Gid:", 4) == 0;
        const bool groups = std::strncmp(line, "Groups:", 7) == 0;
        if (!uid && !gid && !groups) continue;
        p += groups ? 7 : 4;
        // Uid and Gid: real, effective, saved, file system; the file system
        // ones decide access.
        std::vector<long> ids;
        char *end;
        for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
            ids.push_back(v);
            p = end;
        }
        if (uid && ids.size() == 4) id.uid = ids[3];
        if (gid && ids.size() == 4) id.groups.push_back(ids[3]);
        if (groups) id.groups.insert(id.groups.end(), ids.begin(), ids.end());
    }
    std::fclose(status);
    return id;
}

// Whether a process of another user may have the file st open for writing,
// by the file's owner, group and mode. Root's processes count for root's
// files only: otherwise every log would seem held by one of them.
inline bool mayWrite(const struct stat &st, const Identity &id) {
    if (id.uid < 0) return false;
    if (id.uid == 0) return st.st_uid == 0;
    if (static_cast<long>(st.st_uid) == id.uid) return (st.st_mode & S_IWUSR) != 0;
    for (long g : id.groups)
        if (static_cast<long>(st.st_gid) == g) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

// The processes other than this one with a descriptor on the file st, and
// the processes this user cannot look into that may write to it.
inline std::vector<Holder> holders(const struct stat &st) {
    std::vector<Holder> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    const long self = static_cast<long>(getpid());
    while (const struct dirent *e = readdir(proc)) {
        char *end;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string procDir = std::string("/proc/") + e->d_name;
        Holder h{pid, std::string()};
        DIR *fds = opendir((procDir + "/fd").c_str());
        if (!fds) {
            // Gone meanwhile, or another user's.
            if (errno != EACCES || !mayWrite(st, identityOf(procDir))) continue;
            h.unseen = h.writing = true;
        } else {
            long writable = 0, reading = 0, marks = 0;
            while (const struct dirent *f = readdir(fds)) {
                if (f->d_name[0] == '.') continue;
                struct stat fst;
                if (stat((procDir + "/fd/" + f->d_name).c_str(), &fst) != 0 || fst.st_dev != st.st_dev ||
                    fst.st_ino != st.st_ino)
                    continue;
                const long flags = openFlags(procDir, f->d_name);
                if (flags >= 0 && (flags & O_PATH)) ++marks;
                else if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) ++writable;
                else ++reading;
            }
            closedir(fds);
            // A mark alone neither reads nor writes.
            if (writable == 0 && reading == 0) continue;
            h.writing = writable > 0;
            h.follows = writable <= marks;
        }
        if (FILE *comm = std::fopen((procDir + "/comm").c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, comm)) h.name = buf;
            std::fclose(comm);
            if (!h.name.empty() && h.name.back() == '\n') h.name.pop_back();
        }
        found.push_back(std::move(h));
    }
    closedir(proc);
    return found;
}

// The holders to name before the log is replaced: writers without the mark,
// processes that cannot be looked into, and readers other than the
// project's commands. Writers that follow the rule are let be.
// A writer that follows the rule opens the log and then places its mark:
// one seen between the two is looked at again for a little while before it
// counts as one that does not.
inline std::vector<Holder> strangers(const struct stat &st) {
    const long long until = monotonicMs() + budgets::kMarkWaitMs;
    for (;;) {
        std::vector<Holder> out;
        bool unmarked = false;
        for (Holder &h : holders(st)) {
            if (h.writing ? h.follows && !h.unseen : reopensByName(h.name)) continue;
            unmarked = unmarked || (h.writing && !h.unseen);
            out.push_back(std::move(h));
        }
        if (!unmarked || monotonicMs() >= until) return out;
        usleep(10 * 1000);
    }
}

// "process 4711 (python3)"
inline std::string describe(const Holder &h) {
    std::string s = "process " + std::to_string(h.pid);
    if (!h.name.empty()) s += " (" + h.name + ")";
    return s;
}

// Why the holder refuses a replacement without --force, or "" when it does
// not: a writer that may go on writing to the old log.
inline std::string refusal(const Holder &h) {
    if (h.unseen)
        return describe(h) + " of another user may have it open for writing, and this user cannot see "
                             "whether it opens a replaced log again; stop it first, or use --force";
    if (h.writing && !h.follows)
        return "open for writing in " + describe(h) + ", which does not open a replaced log again; stop it "
                                                      "first, or use --force";
    return "";
}

// Names each holder on standard error, with what follows for it.
inline void nameHolders(const char *file, const std::vector<Holder> &hs) {
    for (const Holder &h : hs) {
        if (h.unseen)
            failFile(file, describe(h) + " of another user may have it open for writing; if so, it goes on "
                                         "writing to the old log unless it opens the log again");
        else
            failFile(file, (h.writing ? "open for writing in " : "open in ") + describe(h) +
                               (h.writing ? ", which goes on writing to the old log unless it opens the log again"
                                          : ", which goes on reading the old log unless it opens the log again"));
    }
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
