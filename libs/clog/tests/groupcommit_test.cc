// Test labels: threads
// Threads appending through one handle at once. The calls that come while
// one thread appends wait, and that thread stores them after its own, as one
// group under one lock. Every call still gets what it would get alone: its
// lines consecutive after those before, 6 and nothing stored for a line the
// log cannot hold, the storage failure when its lines were not all stored;
// and the log holds exactly what the calls, appended one after another in
// some order, would leave.
#include "testutil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <pthread.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kLineSize = 40; // text bytes of a final chunk; 38 of a continued one
constexpr size_t kF = 40, kK = 38;

// Waits (10 s at most) until `want` calls wait for the leader appending
// through h (-1: until no leader is at work).
bool waitForQueue(ClogObject *h, int want) {
    for (int i = 0; i < 20000; ++i) {
        if (clogGroupCommitWaiting(h) == want) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// The bytes of a text-form log after its header.
std::string slotsOf(const std::string &path) { return readFile(path).substr(85); }

// What a fresh log of the same geometry holds after the buffers are
// appended one after another by one thread.
std::string serialSlots(const TempDir &dir, uint32_t slots, const std::vector<std::string> &bufs) {
    const std::string path = dir.file("serial");
    unlink(path.c_str());
    Handle h;
    EXPECT_EQ(clog_new_file_nl(h, path.c_str(), slots, kLineSize), 0);
    for (const std::string &b : bufs) clog_write_rec(h, b.c_str());
    return slotsOf(path);
}

// The lines of a log from its oldest on.
std::vector<std::string> linesOf(const std::string &path) {
    Handle h;
    std::vector<Delivered> got;
    uint32_t first = 0;
    if (clog_open_file(h, path.c_str(), 0) != 0) return {"cannot open"};
    if (clog_first_abs_rec(h, &first) != 0) return {};
    clog_read_range(h, first, UINT32_MAX, collect, &got);
    std::vector<std::string> out;
    for (const Delivered &d : got) out.push_back(d.text);
    return out;
}

// The calls of `bufs` appended through h while another process holds the
// log's write lock: the first call's thread leads and waits for the lock,
// every further call waits behind it, in the order given. Then the lock is
// let go, and the leader stores them all.
struct HeldGroup {
    std::vector<int> status, error;

    void run(ClogObject *h, const std::string &path, const std::vector<std::string> &bufs) {
        LockHolder holder(path, F_WRLCK);
        EXPECT_TRUE(holder.held());
        status.assign(bufs.size(), 99);
        error.assign(bufs.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < bufs.size(); ++i) {
            threads.emplace_back([&, i] {
                errno = 0;
                status[i] = clog_write_rec(h, bufs[i].c_str());
                error[i] = errno;
            });
            EXPECT_TRUE(waitForQueue(h, static_cast<int>(i))) << "call " << i << " did not wait in turn";
        }
        holder.release();
        for (auto &t : threads) t.join();
    }
};

// A log of `slots` slots at path, opened on h for appending, with a lock
// budget that outlasts the holder of the tests.
void newLog(const std::string &path, uint32_t slots, ClogObject *h) {
    {
        Handle c;
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), slots, kLineSize), 0);
    }
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    clog_set_num_retries(h, 30000);
}

} // namespace

TEST(GroupCommit, StoresWaitingCallsInTheirOrderAndRefusesOnlyTheTooLong) {
    TempDir dir;
    const std::string path = dir.file("log");
    constexpr uint32_t kSlots = 64;
    Handle h;
    newLog(path, kSlots, h);
    const std::string twoSlots = "second b, long enough to take two slots of the log";
    // 70 slots' worth: more than the log holds.
    const std::string tooLong(kK * 70, 'x');
    const std::vector<std::string> bufs = {
        "leader", "second a\n" + twoSlots, "refused\n" + tooLong + "\nafter it", "", "fourth\n\nfifth\n"};
    TestMethod method(h);
    HeldGroup group;
    group.run(h, path, bufs);

    EXPECT_EQ(group.status, (std::vector<int>{0, 0, CLOG_ERR_TOOLONG, 0, 0}));
    // One group: one outermost lock, one flush.
    EXPECT_EQ(method.count(TestMethod::Begin), 1);
    EXPECT_EQ(method.count(TestMethod::Flush), 1);
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"leader", "second a", twoSlots, "fourth", "fifth"}));
    EXPECT_EQ(slotsOf(path), serialSlots(dir, kSlots, {bufs[0], bufs[1], bufs[3], bufs[4]}));
}

TEST(GroupCommit, StorageFailureReachesEveryCallNotAllStored) {
    // Every line takes one slot: writes 1 to 5 store one, two a, two b,
    // three and four.
    const std::vector<std::string> bufs = {"one", "two a\ntwo b", "three", "four"};
    struct Case {
        const char *what;
        TestMethod::Call call;
        long nth;
        std::vector<int> status;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"the second call's second line", TestMethod::Write, 3, {0, -1, -1, -1}, {"one", "two a"}},
        {"the third call's line", TestMethod::Write, 4, {0, 0, -1, -1}, {"one", "two a", "two b"}},
        {"the leader's own line", TestMethod::Write, 1, {-1, -1, -1, -1}, {}},
        {"the flush", TestMethod::Flush, 1, {-1, -1, -1, -1}, {"one", "two a", "two b", "three", "four"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        newLog(path, 16, h);
        {
            // Slots through the method's transfers, so that a write can fail.
            TestMethod method(h, TestMethod::ViewIs::Withheld);
            method.failNth(c.call, c.nth);
            HeldGroup group;
            group.run(h, path, bufs);
            EXPECT_EQ(group.status, c.status);
            for (size_t i = 0; i < bufs.size(); ++i)
                if (group.status[i] == -1) {
                    EXPECT_EQ(group.error[i], EIO) << "call " << i << ": errno tells why";
                }
            EXPECT_EQ(method.fired(), 1);
        }
        EXPECT_EQ(linesOf(path), c.stored);
    }
}

TEST(GroupCommit, LeavesCallsFromInsideTheLibraryAndOtherHandlesAlone) {
    TempDir dir;
    {
        SCOPED_TRACE("a call from a reader's callback, while a leader waits for the process lock it holds");
        const std::string path = dir.file("reentrant");
        Handle h;
        newLog(path, 16, h);
        ASSERT_EQ(clog_write_rec(h, "first"), 0);
        struct Ctx {
            ClogObject *h;
            std::thread other;
            int otherStatus = 99, inner = 99;
            bool leaderSeen = false;
        } ctx{h.h, {}};
        auto cb = [](void *p, uint32_t, const char *, size_t, int) -> int {
            auto *c = static_cast<Ctx *>(p);
            c->other = std::thread([c] { c->otherStatus = clog_write_rec(c->h, "from another thread"); });
            c->leaderSeen = waitForQueue(c->h, 0);
            c->inner = clog_write_rec(c->h, "from the callback");
            return 0;
        };
        EXPECT_EQ(clog_read_range(h, 0, 1, cb, &ctx), 0);
        ctx.other.join();
        EXPECT_TRUE(ctx.leaderSeen);
        EXPECT_EQ(ctx.inner, 0);
        EXPECT_EQ(ctx.otherStatus, 0);
        EXPECT_EQ(linesOf(path), (std::vector<std::string>{"first", "from the callback", "from another thread"}));
    }
    {
        SCOPED_TRACE("a call through another handle while a leader waits for a file lock");
        const std::string pathA = dir.file("a"), pathB = dir.file("b");
        Handle a, b;
        newLog(pathA, 16, a);
        newLog(pathB, 16, b);
        int statusA = 99, statusB = 99;
        std::thread ta, tb;
        {
            LockHolder holder(pathA, F_WRLCK);
            ASSERT_TRUE(holder.held());
            ta = std::thread([&] { statusA = clog_write_rec(a, "through a"); });
            EXPECT_TRUE(waitForQueue(a, 0));
            tb = std::thread([&] { statusB = clog_write_rec(b, "through b"); });
            // b's call leads a group of its own (and waits for the process
            // lock, as any call would); it does not wait behind a's leader.
            EXPECT_TRUE(waitForQueue(b, 0));
            EXPECT_EQ(clogGroupCommitWaiting(a), 0);
        }
        ta.join();
        tb.join();
        EXPECT_EQ(statusA, 0);
        EXPECT_EQ(statusB, 0);
        EXPECT_EQ(linesOf(pathA), std::vector<std::string>{"through a"});
        EXPECT_EQ(linesOf(pathB), std::vector<std::string>{"through b"});
        EXPECT_EQ(clogGroupCommitWaiting(a), -1);
        EXPECT_EQ(clogGroupCommitWaiting(b), -1);
    }
}

// A child forked while a leader and a waiting call are in a group: neither
// thread lives on in the child, which must append as if no group were there
// once the fork handler has reset the groups.
TEST(GroupCommit, ForkedChildForgetsTheParentsGroups) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    newLog(path, 16, h);
    // Held by this thread, the one that forks, so the leader waits for it.
    clogSafeMutexLock();
    int statusLeader = 99, statusWaiter = 99;
    std::thread leader([&] { statusLeader = clog_write_rec(h, "parent's leader"); });
    const bool led = waitForQueue(h, 0);
    std::thread waiter([&] { statusWaiter = clog_write_rec(h, "parent's waiter"); });
    const bool waited = waitForQueue(h, 1);

    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10); // a child that waits for the parent's group ends here
        clogGroupCommitAfterForkChild();
        clogSafeMutexUnlock();
        _exit(clogGroupCommitWaiting(h) == -1 && clog_write_rec(h, "child") == 0 ? 0 : 1);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    clogSafeMutexUnlock();
    leader.join();
    waiter.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(led);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFSIGNALED(st) ? "the child hung in the parent's group" : "the child's append failed");
    EXPECT_EQ(statusLeader, 0);
    EXPECT_EQ(statusWaiter, 0);
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"child", "parent's leader", "parent's waiter"}));
}

namespace {

// Line i of call c of thread t: its identity at the start, then letters, 0
// to 3 slots long (0: an empty line, which is not stored).
std::string gcLine(int t, int c, int i) {
    const uint32_t m = mix(static_cast<uint32_t>(t * 100003 + c * 31 + i));
    const size_t slots = m % 4;
    if (slots == 0) return "";
    const std::string tag = "<" + std::to_string(t) + "." + std::to_string(c) + "." + std::to_string(i) + ">";
    const size_t lo = slots == 1 ? 1 : kF + (slots - 2) * kK + 1, hi = kF + (slots - 1) * kK;
    size_t n = lo + (m >> 8) % (hi - lo + 1);
    if (n < tag.size()) n = tag.size();
    std::string s = tag;
    for (size_t k = 0; s.size() < n; ++k) s += static_cast<char>('a' + (m + k * 7) % 26);
    return s;
}

constexpr int kLinesPerCall = 3;

// The buffer of call c of thread t; now and then one the log cannot hold.
std::string gcBuffer(int t, int c, bool *refused) {
    *refused = mix(static_cast<uint32_t>(t * 7 + c * 13)) % 17 == 0;
    std::string buf;
    for (int i = 0; i < kLinesPerCall; ++i) buf += gcLine(t, c, i) + (i + 1 < kLinesPerCall ? "\n" : "");
    // Longer than a line can be (its first chunk's length field could not
    // tell it), whatever the size of the log.
    if (*refused) buf += "\n" + std::string(70000, 'z');
    return buf;
}

// Thread, call and line of a stored line, from its identity.
bool parseId(const std::string &s, int *t, int *c, int *i) {
    return std::sscanf(s.c_str(), "<%d.%d.%d>", t, c, i) == 3 && gcLine(*t, *c, *i) == s;
}

} // namespace

namespace {

// A leader's thread: one append, then a cancellation point of its own.
struct Leader {
    ClogObject *h;
    int status = 99;
    bool returned = false;
};

void *appendThenTestCancel(void *arg) {
    auto *l = static_cast<Leader *>(arg);
    l->status = clog_write_rec(l->h, "leader");
    l->returned = true;
    pthread_testcancel();
    return nullptr;
}

// The case in a child of its own, bounded in time: a leader cancelled at its
// wait would leave its waiter, and the child, hanging. Its exit status names
// the step that failed.
int cancelledLeader(const std::string &path) {
    alarm(10);
    Handle h;
    newLog(path, 64, h);
    LockHolder holder(path, F_WRLCK);
    if (!holder.held()) return 1;
    Leader leader{h};
    pthread_t t;
    if (pthread_create(&t, nullptr, appendThenTestCancel, &leader) != 0) return 2;
    if (!waitForQueue(h, 0)) return 3; // the leader waits for the lock
    int waiterStatus = 99;
    std::thread waiter([&] { waiterStatus = clog_write_rec(h, "waiter"); });
    if (!waitForQueue(h, 1)) return 4;
    pthread_cancel(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // pauses between attempts pass meanwhile
    holder.release();
    void *result = nullptr;
    pthread_join(t, &result);
    waiter.join();
    if (result != PTHREAD_CANCELED) return 5;
    if (!leader.returned || leader.status != 0) return 6;
    if (waiterStatus != 0) return 7;
    if (clogGroupCommitWaiting(h) != -1) return 8;
    if (clog_write_rec(h, "after") != 0) return 9;
    return 0;
}

} // namespace

// A leader cancelled while it waits for a busy record lock is cancelled only
// once out of the library: its group is stored, the call waiting behind it
// told, no group is left registered, and the handle appends on.
TEST(GroupCommit, CancelledLeaderLeavesNoGroupBehind) {
    TempDir dir;
    const std::string path = dir.file("log");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(cancelledLeader(path));
    const int st = waitChild(pid);
    ASSERT_TRUE(WIFEXITED(st)) << "the child hung or died (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
    ASSERT_EQ(WEXITSTATUS(st), 0) << "step that failed";
    EXPECT_EQ(linesOf(path), (std::vector<std::string>{"leader", "waiter", "after"}));
}

// More threads than processors append through two shared handles and one of
// their own, with lines of 0 to 3 slots and now and then a call the log
// cannot hold, while readers read. Every call accepted is stored whole and
// consecutive, each thread's calls in their order, and the log's bytes are
// those of the same calls appended one after another.
TEST(GroupCommitStress, ManyThreadsSharingHandles) {
    const int kThreads = static_cast<int>(std::thread::hardware_concurrency()) + 4;
    constexpr int kCalls = 300;
    TempDir dir;
    const std::string path = dir.file("log");
    // Room for everything: the log must not wrap.
    const uint32_t kSlots = static_cast<uint32_t>(kThreads * kCalls * kLinesPerCall * 3 + 16);
    Handle shared[2], reader;
    newLog(path, kSlots, shared[0]);
    ASSERT_EQ(clog_open_file(shared[1], path.c_str(), 1), 0);
    ASSERT_EQ(clog_open_file(reader, path.c_str(), 0), 0);

    std::atomic<int> writing{kThreads};
    std::vector<std::string> errors(static_cast<size_t>(kThreads) + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Handle own;
            ClogObject *h = t % 5 == 4 ? own.h : shared[t % 2].h;
            if (h == own.h && clog_open_file(own, path.c_str(), 1) != 0) errors[size_t(t)] = "open failed";
            for (int c = 0; c < kCalls && errors[size_t(t)].empty(); ++c) {
                bool refused;
                const int rc = clog_write_rec(h, gcBuffer(t, c, &refused).c_str());
                if (rc != (refused ? CLOG_ERR_TOOLONG : 0))
                    errors[size_t(t)] = "call " + std::to_string(c) + ": status " + std::to_string(rc);
            }
            writing.fetch_sub(1);
        });
    // Readers: one through a writer's handle, one through a handle of its own.
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            ClogObject *h = r == 0 ? shared[0].h : reader.h;
            std::string &err = errors[size_t(kThreads + r)];
            std::mt19937 rng(static_cast<uint32_t>(r));
            while (writing.load() > 0 && err.empty()) {
                uint32_t first = 0, last = 0;
                if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) continue;
                std::vector<Delivered> got;
                const uint32_t from = first + rng() % (last - first + 1);
                if (clog_read_range(h, from, 30, collect, &got) != 0) err = "read_range failed";
                for (const Delivered &d : got) {
                    int tt, cc, ii;
                    if (d.flags != 0 || !parseId(d.text, &tt, &cc, &ii)) err = "read a line never written: " + d.text.substr(0, 80);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    for (auto &th : threads) th.join();
    for (const std::string &e : errors) EXPECT_EQ(e, "");

    // Each call's stored lines together and in order; the calls in the
    // order found, and each thread's in the order it made them.
    const std::vector<std::string> lines = linesOf(path);
    std::vector<std::string> order;
    std::vector<int> nextCall(static_cast<size_t>(kThreads), 0);
    size_t at = 0;
    while (at < lines.size()) {
        int t, c, i;
        ASSERT_TRUE(parseId(lines[at], &t, &c, &i)) << "line " << at << ": " << lines[at].substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        bool refused;
        const std::string buf = gcBuffer(t, c, &refused);
        EXPECT_FALSE(refused) << "a refused call stored line " << at;
        EXPECT_GE(c, nextCall[size_t(t)]) << "thread " << t << ": call " << c << " stored after a later one";
        nextCall[size_t(t)] = c + 1;
        for (int k = 0; k < kLinesPerCall; ++k) {
            const std::string want = gcLine(t, c, k);
            if (want.empty()) continue;
            ASSERT_LT(at, lines.size());
            ASSERT_EQ(lines[at], want) << "line " << at << " is not the next line of its call";
            ++at;
        }
        order.push_back(buf);
    }
    // Every accepted call that has a line to store is there.
    size_t expected = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int c = 0; c < kCalls; ++c) {
            bool refused;
            const std::string buf = gcBuffer(t, c, &refused);
            bool any = false;
            for (int k = 0; k < kLinesPerCall; ++k) any = any || !gcLine(t, c, k).empty();
            if (!refused && any) ++expected;
        }
    EXPECT_EQ(order.size(), expected);
    EXPECT_EQ(slotsOf(path), serialSlots(dir, kSlots, order)) << "not the bytes of the calls one after another";
}

// More handles appended through by several threads at once than the process
// keeps groups for, in waves of new handles (whose groups are given over,
// and whose addresses may be an earlier handle's): every call's lines are
// stored whole, consecutive and in its own log, each thread's calls in
// their order, and every call gets its own status.
TEST(GroupCommitStress, MoreSharedHandlesThanGroups) {
    constexpr int kLogs = 40, kThreadsPerLog = 2, kCalls = 40, kWaves = 2;
    TempDir dir;
    for (int wave = 0; wave < kWaves; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        std::vector<std::string> paths;
        std::vector<std::unique_ptr<Handle>> handles;
        for (int l = 0; l < kLogs; ++l) {
            paths.push_back(dir.file("log" + std::to_string(wave) + "." + std::to_string(l)));
            handles.push_back(std::make_unique<Handle>());
            newLog(paths.back(), kThreadsPerLog * kCalls * 2 + 8, *handles.back());
        }
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int l = 0; l < kLogs; ++l)
            for (int t = 0; t < kThreadsPerLog; ++t)
                threads.emplace_back([&, l, t] {
                    for (int c = 0; c < kCalls; ++c) {
                        const std::string id = std::to_string(l) + "." + std::to_string(t) + "." + std::to_string(c);
                        // Every fifth call one the log cannot hold: refused alone.
                        const std::string buf =
                            c % 5 == 4 ? id + "\n" + std::string(70000, 'z') : "<" + id + ">a\n<" + id + ">b";
                        if (clog_write_rec(*handles[size_t(l)], buf.c_str()) != (c % 5 == 4 ? CLOG_ERR_TOOLONG : 0))
                            failures.fetch_add(1);
                    }
                });
        for (auto &th : threads) th.join();
        EXPECT_EQ(failures.load(), 0) << "calls with another's status";
        handles.clear(); // the next wave's handles are new ones
        for (int l = 0; l < kLogs; ++l) {
            const std::vector<std::string> lines = linesOf(paths[size_t(l)]);
            ASSERT_EQ(lines.size(), size_t(kThreadsPerLog * kCalls * 4 / 5 * 2)) << "log " << l;
            std::vector<int> next(kThreadsPerLog, 0);
            for (size_t at = 0; at + 1 < lines.size(); at += 2) {
                int ll = -1, t = -1, c = -1;
                ASSERT_EQ(std::sscanf(lines[at].c_str(), "<%d.%d.%d>", &ll, &t, &c), 3) << lines[at];
                const std::string id = std::to_string(ll) + "." + std::to_string(t) + "." + std::to_string(c);
                ASSERT_EQ(ll, l) << "a line of another log's call";
                ASSERT_EQ(lines[at], "<" + id + ">a");
                ASSERT_EQ(lines[at + 1], "<" + id + ">b") << "the call's lines are not consecutive";
                ASSERT_TRUE(t >= 0 && t < kThreadsPerLog);
                EXPECT_GE(c, next[size_t(t)]) << "a thread's calls out of order";
                next[size_t(t)] = c + 1;
            }
        }
    }
}

// A call is told done as soon as its lines are in the file, while the leader
// may still be storing the calls after it: the thread finds them there the
// moment its call returns, read from the file past the library and its locks.
TEST(GroupCommitStress, LinesAreInTheFileWhenTheCallReturns) {
    const int kThreads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    constexpr int kCalls = 1000;
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    newLog(path, static_cast<uint32_t>(kThreads * kCalls + 16), h);
    std::vector<std::string> errors(static_cast<size_t>(kThreads));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) errors[size_t(t)] = "cannot read the file";
            std::string bytes(fd < 0 ? 0 : static_cast<size_t>(st.st_size), '\0');
            for (int c = 0; c < kCalls && errors[size_t(t)].empty(); ++c) {
                char line[32];
                std::snprintf(line, sizeof line, "thread %03d call %04d.", t, c);
                if (clog_write_rec(h, line) != 0) errors[size_t(t)] = "call failed";
                const ssize_t got = ::pread(fd, &bytes[0], bytes.size(), 0);
                if (got <= 0 || std::string_view(bytes.data(), size_t(got)).find(line) == std::string_view::npos)
                    errors[size_t(t)] = std::string("not in the file on return: ") + line;
            }
            ::close(fd);
        });
    for (auto &th : threads) th.join();
    for (const std::string &e : errors) EXPECT_EQ(e, "");
}
