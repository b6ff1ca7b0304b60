// Test support for the commands: a scratch directory, running a built
// command as a user would (arguments, standard input, captured output, exit
// status), a command left running in the background, logs made and read
// through the library, programs of the system and loopback ports for the
// other side, and waiting for a condition. Every wait has a deadline.
#ifndef CLOGTOOLS_CMDTEST_H
#define CLOGTOOLS_CMDTEST_H

#include "clog.h"
#include "testfiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cmdtest {

using clogtest::LockHolder;
using clogtest::patchFile;
using clogtest::readFile;
using clogtest::TempDir;
using clogtest::writeFile;

using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A started command: its standard input (a pipe the test writes, or
// /dev/null), its standard output and error as pipes the test reads.
class Process {
public:
    Process(const std::string &program, const std::vector<std::string> &args, bool pipeInput,
            const std::string &dir = std::string()) {
        int in[2] = {-1, -1}, out[2], err[2];
        if ((pipeInput && pipe(in) != 0) || pipe(out) != 0 || pipe(err) != 0) std::abort();
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            const int input = pipeInput ? in[0] : open("/dev/null", O_RDONLY);
            dup2(input, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            // Default dispositions and mask, whatever the test runner set.
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (pipeInput) {
            close(in[0]);
            in_ = in[1];
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeInput();
        for (int fd : {out_, err_})
            if (fd >= 0) close(fd);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &out() const { return outText_; }
    const std::string &err() const { return errText_; }
    // Resources the command used, known once finish() has returned.
    const struct rusage &usage() const { return usage_; }

    bool write(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Reads output until `done(out)` holds or the deadline passes; true
    // when it held.
    template <class Pred>
    bool readUntil(Pred done, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(outText_)) {
            if (!pump(msLeft(deadline))) return done(outText_);
        }
        return true;
    }

    bool readUntilContains(const std::string &text, int timeoutMs) {
        return readUntil([&](const std::string &o) { return o.find(text) != std::string::npos; }, timeoutMs);
    }

    // Reads until both outputs end and the command exits; SIGKILL at the
    // deadline. The exit status, or -1 when it did not exit by itself.
    int finish(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_ >= 0 || err_ >= 0) {
            if (msLeft(deadline) == 0 || !pump(msLeft(deadline))) {
                if (out_ < 0 && err_ < 0) break;
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
        }
        int ws = 0;
        while (wait4(pid_, &ws, 0, &usage_) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }

private:
    // One poll on both outputs; false at the deadline or when both ended.
    bool pump(int timeoutMs) {
        struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        const int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        int *fdp[2] = {&out_, &err_};
        std::string *sink[2] = {&outText_, &errText_};
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[65536];
            const ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sink[k]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(*fdp[k]);
                *fdp[k] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outText_, errText_;
    struct rusage usage_ = {};
};

struct Result {
    int status = -1; // exit status; -1 when killed at the deadline
    std::string out, err;
    long maxRssKb = 0;
};

// Runs a command to its end with `input` as its standard input (a pipe,
// written by a helper process so that a large input cannot deadlock).
inline Result run(const std::string &program, const std::vector<std::string> &args,
                  const std::string &input = std::string(), const std::string &dir = std::string(),
                  int timeoutMs = 10000) {
    Process p(program, args, true, dir);
    const pid_t writer = input.empty() ? 0 : fork();
    if (writer == 0 && !input.empty()) {
        p.write(input);
        _exit(0);
    }
    p.closeInput();
    Result r;
    r.status = p.finish(timeoutMs);
    if (writer > 0) waitpid(writer, nullptr, 0);
    r.out = p.out();
    r.err = p.err();
    r.maxRssKb = p.usage().ru_maxrss;
    return r;
}

// Runs a command with its standard output on a pseudo-terminal, raw (no
// newline translation), as a user's terminal would take it: what it wrote
// there, its standard error and its exit status.
inline Result runOnTerminal(const std::string &program, const std::vector<std::string> &args,
                            const std::string &dir = std::string(), int timeoutMs = 10000) {
    Result r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) std::abort();
    const std::string slaveName = ptsname(master);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        struct termios t;
        if (slave < 0 || tcgetattr(slave, &t) != 0) _exit(127);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(slave, 1);
        dup2(err[1], 2);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    // The terminal's side ends (EIO) once the command and its descriptors
    // are gone.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int fds[2] = {master, err[0]};
    std::string *sink[2] = {&r.out, &r.err};
    while ((fds[0] >= 0 || fds[1] >= 0) && msLeft(deadline) > 0) {
        struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, msLeft(deadline)) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k] < 0 || p[k].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[k], buf, sizeof buf);
            if (n > 0) {
                sink[k]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k]);
                fds[k] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) {
            kill(pid, SIGKILL);
            close(fd);
        }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// ---- Logs through the library ----

// A handle closed and freed at the end of a scope.
struct Log {
    ClogObject *h = clog_create();
    Log() = default;
    ~Log() { clog_destroy(h); }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    bool create(const std::string &path, uint32_t lines, uint32_t lineSize) {
        return clog_new_file_nl(h, path.c_str(), lines, lineSize) == CLOG_OK;
    }
    bool open(const std::string &path, int mode) { return clog_open_file(h, path.c_str(), mode) == CLOG_OK; }
    int append(const std::string &text) { return clog_write_rec(h, text.c_str()); }
};

struct Stored {
    uint32_t seq;
    std::string text;
    int flags;
    bool operator==(const Stored &o) const { return seq == o.seq && text == o.text && flags == o.flags; }
};

inline int collectStored(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    static_cast<std::vector<Stored> *>(ctx)->push_back({seq, std::string(text, len), flags});
    return 0;
}

// Every line the log at path holds, read through a fresh handle.
inline std::vector<Stored> storedLines(const std::string &path) {
    std::vector<Stored> lines;
    Log log;
    if (!log.open(path, 0)) return lines;
    uint32_t first = 0;
    if (clog_first_abs_rec(log.h, &first) != CLOG_OK) return lines;
    clog_read_range(log.h, first, UINT32_MAX, collectStored, &lines);
    return lines;
}

inline std::vector<std::string> storedTexts(const std::string &path) {
    std::vector<std::string> texts;
    for (const Stored &s : storedLines(path)) texts.push_back(s.text);
    return texts;
}

// ---- Replacing a log under its users ----

// How a new log is put in the place of an old one.
enum class Replacement {
    GoesOn, // the old one's lines with their numbers and its creation time (a resize)
    Fresh,  // empty, created at another time (a log made anew)
};

inline std::string hex8(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08x", static_cast<unsigned>(v));
    return s;
}

struct Replacing {
    Replacement kind;
    std::string path, fresh;
};

inline int collectTexts(void *ctx, uint32_t, const char *text, size_t len, int) {
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, len);
    return 0;
}

// Under the old log's write lock: the new log gets the old one's lines (for
// GoesOn) and takes the name.
inline int moveInTheNewLog(void *ctx, ClogObject *old) {
    const Replacing &r = *static_cast<Replacing *>(ctx);
    if (r.kind == Replacement::GoesOn) {
        uint32_t first = 0;
        std::vector<std::string> texts;
        // Numbered from 0 in the new log: the old one must not have wrapped.
        const int rc = clog_first_abs_rec(old, &first);
        if (rc == CLOG_OK && (first != 0 || clog_read_range(old, 0, UINT32_MAX, collectTexts, &texts) != CLOG_OK))
            return 100;
        std::string all;
        for (const std::string &t : texts) all += t + "\n";
        Log fresh;
        if (!fresh.open(r.fresh, 1) || fresh.append(all) != CLOG_OK) return 101;
    }
    return rename(r.fresh.c_str(), r.path.c_str()) == 0 ? 0 : 102;
}

// Puts a new log of `slots` slots of lineSize bytes under path as the
// project's commands replace one: built under another name, renamed into
// place under the old log's write lock, and the old log retired, so that
// every handle on it answers 7 and reopens by name. The status of
// clog_retire, or of what failed before it.
inline int replaceLog(const std::string &path, Replacement kind, uint32_t slots, uint32_t lineSize) {
    Replacing r{kind, path, path + ".new"};
    Log old;
    if (!old.open(path, 1)) return CLOG_ERR_NOTCLOG;
    {
        Log fresh;
        if (!fresh.create(r.fresh, slots, lineSize)) return -1;
    }
    // The creation time is the third header field, 8 hex digits at byte 21.
    const uint32_t created = clog_get_createtime(old.h);
    patchFile(r.fresh, 21, hex8(kind == Replacement::GoesOn ? created : created - 1000));
    return clog_retire(old.h, moveInTheNewLog, &r);
}

// The lines of a retired log, read from a copy with its first byte put back.
inline std::vector<std::string> retiredTexts(const std::string &path) {
    const std::string copy = path + ".unretired";
    writeFile(copy, readFile(path));
    patchFile(copy, 0, "#");
    return storedTexts(copy);
}

// The names in a folder that begin with prefix.
inline std::vector<std::string> namesIn(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// ---- Waiting ----

// Looks at `done` every stepMs until it holds or timeoutMs have passed;
// whether it held.
template <class Pred>
bool waitUntil(Pred done, int timeoutMs = 5000, int stepMs = 5) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// How many files the inotify instances of process pid watch; -1 when it
// has none.
inline int inotifyWatches(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    int watches = -1;
    for (int fd = 0; fd < 64; ++fd) {
        char target[64];
        const ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != "anon_inode:inotify") continue;
        std::istringstream info(readFile(proc + "/fdinfo/" + std::to_string(fd)));
        if (watches < 0) watches = 0;
        for (std::string row; std::getline(info, row);) watches += row.rfind("inotify wd:", 0) == 0;
    }
    return watches;
}

// Whether process pid has a handler of its own for signal sig (its SigCgt
// mask in /proc): a command stopped by a signal before it set its handlers
// up dies of it instead of stopping cleanly.
inline bool catchesSignal(pid_t pid, int sig) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string row; std::getline(status, row);) {
        if (row.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(row.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1u;
    }
    return false;
}

// Until a file (or socket) is there at path.
inline bool waitForPath(const std::string &path, int timeoutMs = 5000) {
    struct stat st;
    return waitUntil([&] { return stat(path.c_str(), &st) == 0; }, timeoutMs);
}

// Until the log at path holds exactly the texts `want`.
inline bool waitForTexts(const std::string &path, const std::vector<std::string> &want, int timeoutMs = 5000) {
    return waitUntil([&] { return storedTexts(path) == want; }, timeoutMs);
}

// What a writer stored while its log was replaced under it: the old log's
// lines (none when the new one goes on from it) and the new log's.
struct Replaced {
    std::string failure; // empty when the replacement and the writer went well
    std::vector<std::string> before, now;
    std::vector<std::string> all() const {
        std::vector<std::string> v = before;
        v.insert(v.end(), now.begin(), now.end());
        return v;
    }
};

// Feeds `lines` to a ringlog (the program at `ringlog`) appending to path, a
// few at a write and all the time, and replaces the log (replaceLog, the
// same geometry) once `replaceAt` of them are stored.
inline Replaced appendWhileReplacing(const std::string &ringlog, const std::string &path, Replacement kind,
                                     const std::vector<std::string> &lines, size_t replaceAt) {
    Replaced r;
    const std::string oldLink = path + ".old";
    Log probe;
    if (!probe.open(path, 0) || link(path.c_str(), oldLink.c_str()) != 0) {
        r.failure = "no log to replace at " + path;
        return r;
    }
    const uint32_t slots = clog_get_num_lines(probe.h), lineSize = clog_get_line_length(probe.h);
    Process writer(ringlog, {"--no-time", path}, true);
    // Some lines go in while the log is replaced; the last ones always come
    // after it, however slow the machine is to replace it.
    std::atomic<bool> replacedYet{false};
    const size_t holdAt = std::min(lines.size() - 1, replaceAt + 50);
    std::thread feed([&] {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == holdAt) waitUntil([&] { return replacedYet.load(); }, 10000);
            writer.write(lines[i] + "\n");
            if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer.closeInput();
    });
    const bool reached = waitUntil([&] { return storedTexts(path).size() >= replaceAt; });
    const int replaced = replaceLog(path, kind, slots, lineSize);
    replacedYet = true;
    feed.join();
    const int status = writer.finish(5000);
    if (!reached) r.failure = "the writer did not store " + std::to_string(replaceAt) + " lines";
    else if (replaced != CLOG_OK) r.failure = std::string("replacing: ") + clog_error_str(replaced);
    else if (status != 0) r.failure = "ringlog: " + writer.err();
    r.now = storedTexts(path);
    if (kind == Replacement::Fresh) r.before = retiredTexts(oldLink);
    return r;
}

// An environment variable set for the commands started while it lives, and
// put back as it was at its end.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        const char *was = std::getenv(name);
        if (was) old_ = was;
        had_ = was != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_;
};

// The commands look at a log's name at every operation instead of once a
// period (CLOG_NAME_CHECK_MS): a replacement is seen by the next one.
struct NameCheckedEveryTime : ScopedEnv {
    NameCheckedEveryTime() : ScopedEnv("CLOG_NAME_CHECK_MS", "0") {}
};

// ---- The system around ----

// The path of an installed program: on PATH, or in the usual folders (the
// sbin ones are often not on a user's PATH); "" when there is none.
inline std::string findProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    const std::string dirs =
        std::string(path ? path : "") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t colon = dirs.find(':', from);
        const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return "";
}

// A port on 127.0.0.1 of the socket type (SOCK_STREAM, SOCK_DGRAM) that was
// free a moment ago.
inline int freeLoopbackPort(int type) {
    const int fd = socket(AF_INET, type, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0)
        std::abort();
    close(fd);
    return ntohs(sa.sin_port);
}

// Whether some socket of `type` is bound to the loopback port: ours cannot be.
inline bool loopbackPortTaken(int type, int port) {
    const int fd = socket(AF_INET, type, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// Sends one datagram to a Unix datagram socket at path, or to a UDP port on
// 127.0.0.1: whether it went out whole.
inline bool sendDatagram(int fd, const struct sockaddr *to, socklen_t len, const std::string &bytes) {
    const bool ok = fd >= 0 && sendto(fd, bytes.data(), bytes.size(), 0, to, len) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return ok;
}
inline bool sendUnix(const std::string &path, const std::string &bytes) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    return sendDatagram(socket(AF_UNIX, SOCK_DGRAM, 0), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, bytes);
}
inline bool sendUdp(int port, const std::string &bytes) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendDatagram(socket(AF_INET, SOCK_DGRAM, 0), reinterpret_cast<struct sockaddr *>(&to), sizeof to, bytes);
}

inline int freeTcpPort() { return freeLoopbackPort(SOCK_STREAM); }
inline int freeUdpPort() { return freeLoopbackPort(SOCK_DGRAM); }

// This machine's name, as gethostname(2) gives it.
inline std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

inline std::string quoted(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += " '" + a + "'";
    return s;
}

} // namespace cmdtest

#endif
