// Storage failures at every point of an operation. The method of an open
// handle is wrapped (TestMethod) so that its k-th call that can fail (begin,
// seek, read, write, fill or flush) fails with EIO; the operation is run once
// for every k up to the first run in which nothing failed. Each run must end with a failure status, keep no record
// lock, leak nothing, and leave a log that the same handle and a fresh one
// go on reading and appending to. Creation and opening are driven into real
// failures instead: a file system that runs out of space, a file whose
// mapping is refused, a header that cannot be read.
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <csignal>
#include <set>
#include <thread>
#include <sys/wait.h>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kLineSize = 40; // F = 40, K = 38
constexpr size_t kK = 38;

// The methods the faults are injected into: each as production uses it,
// and the mapping-backed one once more with its view withheld, so that its
// transfers fail too.
struct Variant {
    const char *name;
    int method;
    TestMethod::ViewIs view;
    bool inPlace; // slots are read and built in the mapping
};
const Variant kVariants[] = {
    {"mapping, in place", 2, TestMethod::ViewIs::Offered, true},
    {"mapping, through its transfers", 2, TestMethod::ViewIs::Withheld, false},
    {"stream", 1, TestMethod::ViewIs::Offered, false},
};

// ---- Lines and what a log holds ----

std::string lineText(const std::string &name, size_t n) {
    std::string s = name + ":";
    for (size_t i = 0; s.size() < n; ++i) s += char('a' + (i * 5 + name.size()) % 26);
    return s;
}

std::vector<Delivered> everything(ClogObject *h) {
    std::vector<Delivered> got;
    uint32_t first = 0, last = 0;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) return got;
    EXPECT_EQ(clog_read_range(h, first, last - first + 1, collect, &got), 0);
    return got;
}

size_t openFds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A log that already holds a few lines, one of them split.
const std::vector<std::string> kBefore = {lineText("zero", 12), lineText("one", 95), lineText("two", 30)};

void makeLog(const std::string &path, uint32_t slots) {
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), slots, kLineSize), 0);
    for (const auto &l : kBefore) ASSERT_EQ(clog_write_rec(h, l.c_str()), 0);
}

// ---- Appending ----

// Three split lines in one call: nine slots.
const std::vector<std::string> kAppended = {lineText("alpha", 100), lineText("beta", 60), lineText("gamma", 130)};

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// The lines a failed append left: the lines before it, the lines of the call
// before the failure, the failing line's first chunks flagged as cut, then
// `after`. Checked through both methods.
void expectAppendLeft(const std::vector<Delivered> &got, const std::string &after) {
    ASSERT_GE(got.size(), kBefore.size() + 1);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i) << "numbers go on without a gap";
        if (i < kBefore.size()) {
            EXPECT_EQ(got[i].text, kBefore[i]);
            EXPECT_EQ(got[i].flags, 0);
        } else if (i + 1 == got.size()) {
            EXPECT_EQ(got[i].text, after);
            EXPECT_EQ(got[i].flags, 0);
        } else {
            const std::string &want = kAppended[i - kBefore.size()];
            if (got[i].flags == CLOG_LINE_CUT) {
                // Cut after whole chunks, and only the last line of the call.
                EXPECT_EQ(i + 2, got.size()) << "a line cut short before the end";
                EXPECT_LT(got[i].text.size(), want.size());
                EXPECT_EQ(got[i].text.size() % kK, 0u);
                EXPECT_EQ(want.compare(0, got[i].text.size(), got[i].text), 0) << got[i].text;
            } else {
                EXPECT_EQ(got[i].text, want);
                EXPECT_EQ(got[i].flags, 0);
            }
        }
    }
}

} // namespace

TEST(Fault, AppendOfSplitLinesFailsAtEveryCall) {
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        const std::string pristine = dir.file("pristine"), path = dir.file("log");
        makeLog(pristine, 30);
        long k = 1;
        for (;; ++k) {
            SCOPED_TRACE("call " + std::to_string(k) + " fails");
            writeFile(path, readFile(pristine));
            const size_t fds = openFds();
            {
                Handle h;
                clog_setAccessMode(h, v.method);
                ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                int rc, err;
                {
                    TestMethod m(h, v.view);
                    m.failAt(k);
                    rc = clog_write_rec(h, joined(kAppended).c_str());
                    err = errno;
                    if (!m.fired()) {
                        EXPECT_EQ(rc, 0);
                        // In place, the slots cost no call through the method.
                        if (v.inPlace) {
                            EXPECT_EQ(m.transfers(), 0);
                        } else {
                            EXPECT_GE(m.count(TestMethod::Write), 9);
                        }
                        break;
                    }
                }
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(err, EIO) << "errno tells why";
                EXPECT_EQ(h->lockDepth, 0);
                EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock was left behind";
                // The same handle goes on after the interrupted line.
                ASSERT_EQ(clog_write_rec(h, "after"), 0);
                expectAppendLeft(everything(h), "after");
            }
            EXPECT_EQ(openFds(), fds) << "a descriptor was left open";
            // Fresh handles find the same, and append after it.
            for (int m : {1, 2}) {
                Handle h;
                clog_setAccessMode(h, m);
                ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
                expectAppendLeft(everything(h), "after");
            }
            {
                Handle h;
                ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                ASSERT_EQ(clog_write_rec(h, "later"), 0);
                const auto got = everything(h);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back().text, "later");
            }
            if (::testing::Test::HasFailure()) return;
        }
        // Through the transfers: lookups, nine seeks and writes, the flush;
        // in place: the begin hook and the flush. The loop went through all.
        if (v.inPlace) {
            EXPECT_EQ(k, 3);
        } else {
            EXPECT_GT(k, 20);
        }
    }
}

// ---- Reading and looking up ----

namespace {

struct Op {
    const char *name;
    // Runs the operation; returns its status and what it delivered.
    std::function<int(ClogObject *, std::string *)> run;
};

const std::vector<Op> &readOps() {
    static const std::vector<Op> ops = {
        {"first_abs_rec",
         [](ClogObject *h, std::string *out) {
             uint32_t s = 777;
             const int rc = clog_first_abs_rec(h, &s);
             *out = std::to_string(s);
             return rc;
         }},
        {"last_abs_rec",
         [](ClogObject *h, std::string *out) {
             uint32_t s = 777;
             const int rc = clog_last_abs_rec(h, &s);
             *out = std::to_string(s);
             return rc;
         }},
        {"slots_used",
         [](ClogObject *h, std::string *out) {
             uint32_t n = 777;
             const int rc = clog_get_slots_used(h, &n);
             *out = std::to_string(n);
             return rc;
         }},
        {"reset_recs", [](ClogObject *h, std::string *) { return clog_reset_recs(h); }},
        {"read_abs_rec",
         [](ClogObject *h, std::string *out) {
             char *line = nullptr;
             const int rc = clog_read_abs_rec(h, 1, &line); // the split line
             *out = line ? line : "";
             std::free(line);
             return rc;
         }},
        {"read_rec",
         [](ClogObject *h, std::string *out) {
             char *line = nullptr;
             const int rc = clog_read_rec(h, 2, &line);
             *out = line ? line : "";
             std::free(line);
             return rc;
         }},
        {"read_range",
         [](ClogObject *h, std::string *out) {
             std::vector<Delivered> got;
             const int rc = clog_read_range(h, 0, 10, collect, &got);
             for (const auto &d : got) *out += std::to_string(d.seq) + "/" + std::to_string(d.flags) + ":" + d.text + "\n";
             return rc;
         }},
    };
    return ops;
}

} // namespace

TEST(Fault, ReadsAndLookupsFailAtEveryCall) {
    for (const Variant &v : kVariants) {
        TempDir dir;
        const std::string path = dir.file("log");
        // A wrapped log, so that the lookups walk.
        {
            Handle h;
            ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 8, kLineSize), 0);
            for (int i = 0; i < 5; ++i) ASSERT_EQ(clog_write_rec(h, lineText("old" + std::to_string(i), 70).c_str()), 0);
        }
        const std::string bytes = readFile(path);
        for (const Op &op : readOps()) {
            SCOPED_TRACE(std::string(op.name) + ", " + v.name);
            Handle h;
            clog_setAccessMode(h, v.method);
            ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
            std::string clean;
            ASSERT_EQ(op.run(h, &clean), 0);
            bool fired = false;
            long k = 1;
            for (;; ++k) {
                SCOPED_TRACE("call " + std::to_string(k) + " fails");
                const size_t fds = openFds();
                std::string got;
                int rc, err;
                {
                    TestMethod m(h, v.view);
                    m.failAt(k);
                    rc = op.run(h, &got);
                    err = errno;
                    fired = m.fired() > 0;
                    if (!fired) {
                        EXPECT_EQ(rc, 0);
                        EXPECT_EQ(got, clean);
                        if (v.inPlace) {
                            EXPECT_EQ(m.transfers(), 0) << "slots read through the method";
                        }
                        break;
                    }
                }
                EXPECT_NE(rc, 0) << "a failed " << op.name << " reported success, delivering:\n" << got;
                if (rc == 0) break; // once is enough
                if (rc == -1) {
                    EXPECT_EQ(err, EIO) << "errno tells why";
                }
                EXPECT_EQ(h->lockDepth, 0);
                EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock was left behind";
                EXPECT_EQ(openFds(), fds);
                // The handle recovers, and the log was not touched.
                std::string again;
                EXPECT_EQ(op.run(h, &again), 0);
                EXPECT_EQ(again, clean);
                EXPECT_EQ(readFile(path), bytes);
            }
            EXPECT_TRUE(k > 1 || fired) << op.name << " made no call through the method";
        }
    }
}

// ---- Writes that the file itself refuses ----

namespace {

// A sealed memory file: it can be opened for writing, but nothing can be
// written to it, through a write or through a writable mapping.
struct SealedLog {
    int fd = -1;
    std::string path;
    explicit SealedLog(const std::string &bytes) {
        fd = memfd_create("clog-sealed", MFD_ALLOW_SEALING);
        if (fd < 0) return;
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
            fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~SealedLog() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

TEST(Fault, FileRefusesWrites) {
    TempDir dir;
    makeLog(dir.file("log"), 20);
    SealedLog sealed(readFile(dir.file("log")));
    if (sealed.fd < 0) GTEST_SKIP() << "no sealed memory files here";

    // The mapping cannot be made writable: the open fails and keeps nothing.
    {
        const size_t fds = openFds();
        Handle h;
        EXPECT_EQ(clog_open_file(h, sealed.path.c_str(), 1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(h->fileName, nullptr);
        EXPECT_EQ(clog_get_fd(h), -1);
        EXPECT_EQ(h->lockDepth, 0);
        EXPECT_EQ(openFds(), fds);
        EXPECT_EQ(readFile("/proc/self/maps").find("clog-sealed"), std::string::npos);
        // The handle serves the next open.
        EXPECT_EQ(clog_open_file(h, sealed.path.c_str(), 0), 0);
        EXPECT_EQ(everything(h).size(), kBefore.size());
    }
    // The stream opens, but its writes fail when they reach the file.
    {
        Handle h;
        clog_setAccessMode(h, 1);
        ASSERT_EQ(clog_open_file(h, sealed.path.c_str(), 1), 0);
        EXPECT_EQ(clog_write_rec(h, joined(kAppended).c_str()), -1);
        EXPECT_EQ(h->lockDepth, 0);
        // What could not be written does not turn up later either.
        EXPECT_EQ(clog_write_rec(h, "short"), -1);
        const auto got = everything(h);
        ASSERT_EQ(got.size(), kBefore.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, kBefore[i]);
    }
}

// ---- A header that cannot be read ----

TEST(Fault, OpenOfAnUnreadableHeader) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const size_t fds = openFds();
    Handle h;
    clog_setAccessMode(h, 1);
    clog_set_num_retries(h, 7);
    EXPECT_EQ(clog_open_file(h, sub.c_str(), 0), CLOG_ERR_READPERM);
    EXPECT_EQ(h->fileName, nullptr);
    EXPECT_EQ(clog_get_fd(h), -1);
    EXPECT_EQ(openFds(), fds);
    // Closed and reset: the next open gets the defaults back.
    EXPECT_EQ(h->delegator.accessMode, 2);
    EXPECT_EQ(clog_get_num_retries(h), 200);
    makeLog(dir.file("log"), 10);
    EXPECT_EQ(clog_open_file(h, dir.file("log").c_str(), 0), 0);
    EXPECT_EQ(everything(h).size(), kBefore.size());
}

// ---- Creation on a file system that runs out of space ----

namespace {

// A small file system of this process's own, in a mount namespace of its own
// (root only; skipped elsewhere).
class SmallFs {
public:
    SmallFs(const std::string &at, size_t bytes) : at_(at) {
        if (mkdir(at.c_str(), 0700) != 0) return;
        if (unshare(CLONE_NEWNS) != 0) return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        ok_ = mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallFs() {
        if (ok_) umount(at_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string at_;
    bool ok_ = false;
};

// Creates a log of `slots` slots with `method` where only `room` bytes are
// left; the handle is then closed. Returns the status.
int createIn(const std::string &path, int method, uint32_t slots) {
    Handle h;
    clog_setAccessMode(h, method);
    const int rc = clog_new_file_nl(h, path.c_str(), slots, kLineSize);
    EXPECT_EQ(h->lockDepth, 0);
    EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock was left behind";
    return rc;
}

} // namespace

TEST(Fault, CreateRunsOutOfSpace) {
    TempDir dir;
    const std::string mnt = dir.file("fs");
    constexpr size_t kPage = 4096, kFsPages = 24;
    SmallFs fs(mnt, kFsPages * kPage);
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a file system of our own here";
    const std::string log = mnt + "/log", filler = mnt + "/filler";
    constexpr uint32_t kSlots = 1000; // 57085 bytes: 14 pages
    for (int method : {1, 2}) {
        for (size_t used = 0; used <= kFsPages; used += 2) {
            SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(kFsPages - used) + " pages free");
            unlink(log.c_str());
            writeFile(filler, std::string(used * kPage, 'x'));
            const size_t fds = openFds();
            int rc = 0;
            if (method == 1) {
                rc = createIn(log, method, kSlots);
            } else {
                // A mapping whose pages cannot be had faults: keep that out
                // of this process.
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) _exit(createIn(log, method, kSlots) == 0 ? 0 : 1);
                const int st = waitChild(pid);
                ASSERT_TRUE(WIFEXITED(st)) << "creation with the mapping-backed method died of signal "
                                           << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << " (" << strsignal(WTERMSIG(st))
                                           << ")";
                rc = WEXITSTATUS(st) == 0 ? 0 : -1;
            }
            EXPECT_EQ(openFds(), fds);
            const size_t logPages = (kSlots * (kLineSize + 17) + 85 + kPage - 1) / kPage;
            const bool fits = used + logPages <= kFsPages;
            if (fits) {
                EXPECT_EQ(rc, 0);
            } else {
                EXPECT_EQ(rc, -1);
            }
            // With room again, the same path becomes a whole log.
            unlink(filler.c_str());
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_new_file_nl(h, log.c_str(), kSlots, kLineSize), 0);
            ASSERT_EQ(clog_write_rec(h, "fits now"), 0);
            char *out = nullptr;
            ASSERT_EQ(clog_read_abs_rec(h, 0, &out), 0);
            EXPECT_STREQ(out, "fits now\n");
            std::free(out);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The stream's write cut short inside a slot, by the file size limit (the
// kernel writes up to it and refuses the rest): the slot keeps the new
// header over part new, part old text. It must read as a line cut short or
// be absent, never as a whole line; the lines before it stay whole.
TEST(Fault, StreamWriteCutShortInsideASlotReadsAsCut) {
    const uint32_t L = 60, N = 6;
    for (bool text : {true, false}) {
        for (uint32_t into : {20u, 40u, 55u}) { // bytes of the slot that go out
            SCOPED_TRACE(std::string(text ? "text" : "binary") + ", cut " + std::to_string(into) + " bytes in");
            TempDir dir;
            const std::string path = dir.file("log");
            const size_t slotsAt = text ? 85 : 12;
            if (text) {
                Handle c;
                ASSERT_EQ(clog_new_file_nl(c, path.c_str(), N, L - 17), 0);
            } else {
                writeFile(path, binHeader(12 + N * L, L) + std::string(N * L, '\0'));
            }
            const std::string oldText(40, 'O'), newText(40, 'N');
            {
                Handle h;
                ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                for (uint32_t i = 0; i < N; ++i) ASSERT_EQ(clog_write_rec(h, oldText.c_str()), 0);
            }
            // Line 6 goes to slot 0, after line 5 written through the same
            // call into slot 5: the write of both is cut in slot 0.
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                signal(SIGXFSZ, SIG_IGN);
                const rlim_t limit = slotsAt + into;
                const struct rlimit rl = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
                ClogObject *h = clog_create();
                clog_setAccessMode(h, 1);
                if (clog_open_file(h, path.c_str(), 1) != 0) _exit(4);
                const int rc = clog_write_rec(h, newText.c_str());
                _exit(rc == -1 && errno == EFBIG ? 0 : 5);
            }
            ASSERT_EQ(waitChild(child), 0) << "the write was refused with EFBIG";
            Handle r;
            ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
            std::vector<Delivered> got;
            ASSERT_EQ(clog_read_range(r, 0, 100, collect, &got), 0);
            for (const Delivered &d : got) {
                SCOPED_TRACE("line " + std::to_string(d.seq));
                if (d.seq == 6) {
                    if (!(d.flags & CLOG_LINE_CUT)) {
                        EXPECT_EQ(d.text, newText);
                    } else {
                        EXPECT_EQ(newText.compare(0, d.text.size(), d.text), 0) << d.text;
                    }
                } else {
                    EXPECT_EQ(d.flags, 0);
                    EXPECT_EQ(d.text, oldText);
                }
            }
            int rc;
            const std::string six = readRec(r, 6, &rc);
            if (rc == 0) {
                EXPECT_EQ((newText + "\n").compare(0, six.size() - 1, six, 0, six.size() - 1), 0) << six;
            }
        }
    }
}

// Threads through one handle, the stream's run failing at the wrap (the file
// size limit inside the last slot, which the run before the wrap goes out
// with): a call answers 0 only when its line is in the log, and a call
// answering -1 stored none of it.
TEST(Fault, StreamRoundFailingAtTheWrapFailsExactlyTheLostCalls) {
    const uint32_t L = 60, N = 40;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        TempDir dir;
        const std::string path = dir.file("log"), results = dir.file("results");
        {
            Handle c;
            ASSERT_EQ(clog_new_file_nl(c, path.c_str(), N, L - 17), 0);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            // Inside the last slot's header, so that no write stores it:
            // every call from the round that reaches it on fails.
            const rlim_t limit = 85 + (N - 1) * L + 5;
            const struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
            ClogObject *h = clog_create();
            clog_setAccessMode(h, 1);
            if (clog_open_file(h, path.c_str(), 1) != 0) _exit(4);
            constexpr int kThreads = 8, kCalls = 12;
            std::vector<std::string> ok[kThreads], failed[kThreads];
            std::vector<std::thread> ts;
            for (int t = 0; t < kThreads; ++t)
                ts.emplace_back([&, t] {
                    for (int i = 0; i < kCalls; ++i) {
                        const std::string line = "t" + std::to_string(t) + "-" + std::to_string(i);
                        (clog_write_rec(h, line.c_str()) == 0 ? ok : failed)[t].push_back(line);
                    }
                });
            for (auto &th : ts) th.join();
            std::string out;
            for (int t = 0; t < kThreads; ++t) {
                for (const auto &l : ok[t]) out += "ok " + l + "\n";
                for (const auto &l : failed[t]) out += "failed " + l + "\n";
            }
            // The results go below the limit's reach: a new small file.
            const int fd = open(results.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            _exit(fd >= 0 && write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 5);
        }
        ASSERT_EQ(waitChild(child), 0);
        Handle r;
        ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
        std::vector<Delivered> got;
        ASSERT_EQ(clog_read_range(r, 0, 1000, collect, &got), 0);
        std::set<std::string> whole;
        for (const Delivered &d : got)
            if (d.flags == 0) whole.insert(d.text);
        std::istringstream in(readFile(results));
        std::string word, line;
        int oks = 0, fails = 0;
        while (in >> word >> line) {
            if (word == "ok") {
                ++oks;
                EXPECT_TRUE(whole.count(line)) << line << " answered 0 but is not in the log";
            } else {
                ++fails;
                EXPECT_FALSE(whole.count(line)) << line << " answered -1 but is in the log";
            }
        }
        EXPECT_GT(oks, 0);
        EXPECT_GT(fails, 0);
    }
}
