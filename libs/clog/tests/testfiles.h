// Scratch files for tests: a fresh directory removed with its files, and
// whole-file reads, writes and in-place patches; the wait for a child, and a
// child that holds a record lock.
#ifndef CLOG_TESTFILES_H
#define CLOG_TESTFILES_H

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace clogtest {

// A fresh directory under TMPDIR (or /tmp), removed with its files.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/clogtest.XXXXXX";
        char *p = mkdtemp(&templ[0]);
        if (!p) std::abort();
        path_ = p;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes of a file in place.
inline void patchFile(const std::string &path, size_t offset, const std::string &bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Waits for the child pid to end, through interruptions: its wait status,
// or -1 (neither exited nor signalled) when it could not be waited for.
inline int waitChild(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return st;
}

// A child process that holds a whole-file record lock of `type` on `path`
// until release() or destruction. held() tells whether the child got it.
class LockHolder {
public:
    LockHolder(const std::string &path, short type) {
        int ready[2], ctl[2];
        if (pipe(ready) != 0 || pipe(ctl) != 0) std::abort();
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            // Keep only the two pipe ends, so that no other holder's control
            // pipe stays open through this child.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != ctl[0]) close(fd);
            alarm(30); // never outlive a broken test
            const int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c;
            while (read(ctl[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(ctl[0]);
        ctl_ = ctl[1];
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1) ok = 'n';
        close(ready[0]);
        held_ = ok == 'y';
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    bool held() const { return held_; }
    // Lets the child drop its lock and waits for it to end.
    void release() {
        if (pid_ <= 0) return;
        close(ctl_);
        waitChild(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ctl_ = -1;
    bool held_ = false;
};

} // namespace clogtest

#endif
