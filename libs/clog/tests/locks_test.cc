// Test labels: threads
// The process lock (recursive per thread) and the handle's whole-file record
// lock (non-waiting attempts retried within a budget, nested per handle).
#include "testutil.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

using namespace clogtest;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits up to 5 s for a flag; true when it was set.
bool waitFor(const std::atomic<bool> &flag) {
    const auto t0 = Clock::now();
    while (!flag.load() && msSince(t0) < 5000) sleepMs(1);
    return flag.load();
}

const char *lockName(short type) { return type == F_RDLCK ? "read" : "write"; }

// A freshly created log and its handle.
struct Log {
    TempDir dir;
    std::string path = dir.file("log");
    Handle h;
    Log() { EXPECT_EQ(clog_new_file_nl(h, path.c_str(), 10, 20), CLOG_OK); }
};

} // namespace

// ---- Process lock ----

TEST(ProcessLock, RecursiveInOneThread) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clogSafeMutexLock(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clogSafeMutexUnlock(), 0);
    // Free again: another thread takes it.
    std::atomic<bool> got{false};
    std::thread t([&] {
        clogSafeMutexLock();
        got = true;
        clogSafeMutexUnlock();
    });
    EXPECT_TRUE(waitFor(got));
    t.join();
}

// A thread holding the lock twice keeps another out until its outermost
// unlock; an unlock from a thread that does not hold it changes nothing.
TEST(ProcessLock, HeldRecursivelyBlocksOtherThreadsUntilOutermostUnlock) {
    std::atomic<bool> started{false}, got{false};
    clogSafeMutexLock();
    clogSafeMutexLock();
    std::thread other([&] {
        EXPECT_EQ(clogSafeMutexUnlock(), 0); // not the owner: ignored
        started = true;
        clogSafeMutexLock();
        got = true;
        clogSafeMutexUnlock();
    });
    ASSERT_TRUE(waitFor(started));
    sleepMs(50);
    EXPECT_FALSE(got.load());
    clogSafeMutexUnlock();
    sleepMs(50);
    EXPECT_FALSE(got.load()) << "released by the inner unlock";
    clogSafeMutexUnlock();
    EXPECT_TRUE(waitFor(got));
    other.join();
}

TEST(ProcessLock, AccessorsWaitForIt) {
    Handle h;
    std::atomic<bool> done{false};
    clogSafeMutexLock();
    std::thread other([&] {
        clog_set_num_retries(h, 7);
        done = true;
    });
    sleepMs(50);
    EXPECT_FALSE(done.load());
    clogSafeMutexUnlock();
    EXPECT_TRUE(waitFor(done));
    other.join();
    EXPECT_EQ(clog_get_num_retries(h), 7);
}

// ---- File lock: nesting ----

TEST(FileLock, NestedLocksTouchTheFileOnlyAtTheOutermostLevel) {
    for (short type : {F_RDLCK, F_WRLCK}) {
        SCOPED_TRACE(lockName(type));
        Log log;
        ClogObject *h = log.h;
        ASSERT_EQ(h->isLocalFile, 1);
        ASSERT_EQ(lockSeenByOther(log.path), F_UNLCK);

        ASSERT_EQ(clogSafeFileLock(h, type), 0);
        EXPECT_EQ(h->lockDepth, 1);
        EXPECT_EQ(h->lockType, type);
        EXPECT_EQ(lockSeenByOther(log.path), type);

        ASSERT_EQ(clogSafeFileLock(h, type), 0);
        ASSERT_EQ(clogSafeFileLock(h, type), 0);
        EXPECT_EQ(h->lockDepth, 3);
        EXPECT_EQ(clogSafeFileUnlock(h), 0);
        EXPECT_EQ(clogSafeFileUnlock(h), 0);
        EXPECT_EQ(h->lockDepth, 1);
        EXPECT_EQ(lockSeenByOther(log.path), type) << "released by an inner unlock";

        EXPECT_EQ(clogSafeFileUnlock(h), 0);
        EXPECT_EQ(h->lockDepth, 0);
        EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
    }
}

TEST(FileLock, NestedWriteRequestConvertsAReadLock) {
    Log log;
    ClogObject *h = log.h;
    ASSERT_EQ(clogSafeFileLock(h, F_RDLCK), 0);
    ASSERT_EQ(clogSafeFileLock(h, F_WRLCK), 0);
    EXPECT_EQ(h->lockDepth, 2);
    EXPECT_EQ(h->lockType, F_WRLCK);
    // Even a reader is now kept out.
    EXPECT_EQ(lockSeenByOther(log.path, F_RDLCK), F_WRLCK);
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
}

// The conversion is one attempt: when another reader is in the way the
// request is refused at once, and the read lock stays as it was.
TEST(FileLock, NestedWriteRequestIsRefusedAtOnceWhileAnotherReaderHoldsOn) {
    Log log;
    ClogObject *h = log.h;
    LockHolder reader(log.path, F_RDLCK);
    ASSERT_TRUE(reader.held());
    clog_set_num_retries(h, 3000);
    ASSERT_EQ(clogSafeFileLock(h, F_RDLCK), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(clogSafeFileLock(h, F_WRLCK), CLOG_ERR_LOCK);
    EXPECT_LT(msSince(t0), 100);
    EXPECT_EQ(h->lockDepth, 1);
    EXPECT_EQ(h->lockType, F_RDLCK);
    EXPECT_EQ(lockSeenByOther(log.path, F_WRLCK), F_RDLCK);
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(h->lockDepth, 0);
}

TEST(FileLock, UnlockWithoutALockLeavesDepthNegativeUntilTheNextLock) {
    Log log;
    ClogObject *h = log.h;
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(h->lockDepth, -1);
    ASSERT_EQ(clogSafeFileLock(h, F_WRLCK), 0);
    EXPECT_EQ(h->lockDepth, 1);
    EXPECT_EQ(lockSeenByOther(log.path), F_WRLCK);
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
}

// ---- File lock: contention with another process ----

TEST(FileLock, BusyLockGivesUpWithinTheBudget) {
    const struct {
        short held, wanted;
        int rc;
    } cases[] = {
        {F_WRLCK, F_WRLCK, CLOG_ERR_LOCK},
        {F_WRLCK, F_RDLCK, CLOG_ERR_LOCK},
        {F_RDLCK, F_WRLCK, CLOG_ERR_LOCK},
        {F_RDLCK, F_RDLCK, CLOG_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(lockName(c.held)) + " held, " + lockName(c.wanted) + " wanted");
        Log log;
        ClogObject *h = log.h;
        LockHolder other(log.path, c.held);
        ASSERT_TRUE(other.held());
        clog_set_num_retries(h, 100);

        const auto t0 = Clock::now();
        const int rc = clogSafeFileLock(h, c.wanted);
        const long long ms = msSince(t0);
        EXPECT_EQ(rc, c.rc);
        if (rc == CLOG_ERR_LOCK) {
            EXPECT_STREQ(clog_error_str(rc), "Could not lock file for writing.");
            // The budget is 100 ms from the first refusal, overrun by at most
            // the last pause (1 ms) and the scheduler's delays.
            EXPECT_GE(ms, 100);
            EXPECT_LT(ms, 200);
            EXPECT_EQ(h->lockDepth, 0);
        } else {
            EXPECT_EQ(h->lockDepth, 1);
            EXPECT_EQ(clogSafeFileUnlock(h), 0);
        }
    }
}

#if defined(__linux__)
// The wait lowers the thread's timer slack for its pauses only: whether it
// gives up or gets the lock, the caller's slack is as it was.
TEST(FileLock, WaitLeavesTheCallersTimerSlackAsItWas) {
    const int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_GT(before, 1000);
    for (bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "obtained" : "given up");
        Log log;
        ClogObject *h = log.h;
        LockHolder other(log.path, F_WRLCK);
        ASSERT_TRUE(other.held());
        clog_set_num_retries(h, letGo ? 5000 : 20);
        std::thread release;
        if (letGo) release = std::thread([&] {
            sleepMs(30);
            other.release();
        });
        const int rc = clogSafeFileLock(h, F_WRLCK);
        if (release.joinable()) release.join();
        EXPECT_EQ(rc, letGo ? CLOG_OK : CLOG_ERR_LOCK);
        if (rc == CLOG_OK) clogSafeFileUnlock(h);
        EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
    }
}
#endif

// The other process lets go during the wait: the lock is obtained. This
// holds for the unlimited budget (0) and for budgets whose limit does not
// fit 32 bits of microseconds.
TEST(FileLock, WaitsUntilTheOtherProcessLetsGo) {
    for (int budget : {1000, 0, 2147484, 3000000, INT_MAX}) {
        SCOPED_TRACE(budget);
        Log log;
        ClogObject *h = log.h;
        LockHolder other(log.path, F_WRLCK);
        ASSERT_TRUE(other.held());
        clog_set_num_retries(h, budget);
        const auto t0 = Clock::now();
        std::thread releaser([&] {
            sleepMs(150);
            other.release();
        });
        EXPECT_EQ(clogSafeFileLock(h, F_WRLCK), CLOG_OK);
        const long long ms = msSince(t0);
        releaser.join();
        // Pauses are at most 1 ms: the lock is had soon after the release.
        EXPECT_GE(ms, 150);
        EXPECT_LT(ms, 250);
        EXPECT_EQ(h->lockDepth, 1);
        EXPECT_EQ(lockSeenByOther(log.path), F_WRLCK);
        EXPECT_EQ(clogSafeFileUnlock(h), 0);
    }
}

// The outermost lock on a log may take a range counted from the end of the
// file, as long as the log, so that the lock call itself refuses a file cut
// short. It must still cover the file from its first byte, and on a file
// made longer behind the handle's back (bytes added after the log), where
// such a range would start past the first byte, still exclude and be
// excluded by the whole-file locks of other processes. A file one byte
// short of the log is refused and left alone.
TEST(FileLock, CoversTheWholeFileAndRefusesOneCutShort) {
    const struct {
        const char *name;
        bool longer, reopen;
    } cases[] = {
        {"exact size", false, false},
        {"made longer under the handle", true, false},
        {"longer when opened", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        if (c.longer) {
            const int fd = open(log.path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "trailing bytes\n", 15), 15);
            close(fd);
        }
        Handle reopened;
        if (c.reopen) {
            ASSERT_EQ(clog_open_file(reopened, log.path.c_str(), 1), 0);
        }
        ClogObject *h = c.reopen ? reopened.h : log.h;
        clog_set_num_retries(h, 20);
        {
            LockHolder other(log.path, F_WRLCK);
            ASSERT_TRUE(other.held());
            uint32_t seq;
            EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_ERR_LOCK);
            EXPECT_EQ(clog_write_rec(h, "x"), CLOG_ERR_LOCK);
        }
        {
            LockHolder other(log.path, F_RDLCK);
            ASSERT_TRUE(other.held());
            EXPECT_EQ(clog_write_rec(h, "x"), CLOG_ERR_LOCK);
        }
        for (short type : {F_RDLCK, F_WRLCK}) {
            SCOPED_TRACE(lockName(type));
            ASSERT_EQ(clogSafeFileLock(h, type), CLOG_OK);
            const auto seen = lockInTheWay(log.path, type == F_RDLCK ? F_WRLCK : F_RDLCK);
            EXPECT_EQ(seen.first, type);
            if (!(c.longer && !c.reopen)) {
                EXPECT_EQ(seen.second, 0) << "the lock starts past the first byte";
            }
            EXPECT_EQ(clogSafeFileUnlock(h), 0);
            EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
        }
    }
    Log log;
    struct stat st;
    ASSERT_EQ(stat(log.path.c_str(), &st), 0);
    const off_t shortened = st.st_size - 1;
    ASSERT_EQ(truncate(log.path.c_str(), shortened), 0);
    uint32_t seq;
    EXPECT_EQ(clog_first_abs_rec(log.h, &seq), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_write_rec(log.h, "x"), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(log.h->lockDepth, 0);
    EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
    ASSERT_EQ(stat(log.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, shortened);
}

// A refusal that waiting cannot cure (here EBADF: a write lock on a
// read-only descriptor, or no descriptor) gives -1 at once.
TEST(FileLock, OtherRefusalsFailAtOnce) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "data");
    const int rdonly = open(path.c_str(), O_RDONLY);
    ASSERT_GE(rdonly, 0);
    for (int fd : {rdonly, -1}) {
        SCOPED_TRACE(fd);
        Handle h;
        h->fd = fd;
        h->isLocalFile = 1;
        h->numRetries = 5000;
        const auto t0 = Clock::now();
        errno = 0;
        EXPECT_EQ(clogSafeFileLock(h, F_WRLCK), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_LT(msSince(t0), 100);
        EXPECT_EQ(h->lockDepth, 0);
        h->fd = -1;
    }
    close(rdonly);
}

// Files on nfs are used without record locks: locking succeeds at once
// whoever holds the file, and leaves the file alone.
TEST(FileLock, WithoutRecordLocksNothingIsLockedOrAwaited) {
    Log log;
    ClogObject *h = log.h;
    h->isLocalFile = 0;
    h->numRetries = 3000;
    {
        LockHolder other(log.path, F_WRLCK);
        ASSERT_TRUE(other.held());
        const auto t0 = Clock::now();
        EXPECT_EQ(clogSafeFileLock(h, F_WRLCK), 0);
        EXPECT_LT(msSince(t0), 100);
        EXPECT_EQ(clogSafeFileUnlock(h), 0);
    }
    EXPECT_EQ(clogSafeFileLock(h, F_WRLCK), 0);
    EXPECT_EQ(lockSeenByOther(log.path), F_UNLCK);
    EXPECT_EQ(clogSafeFileUnlock(h), 0);
    EXPECT_EQ(h->lockDepth, 0);

    // Not even the descriptor is looked at.
    Handle bare;
    bare->fd = -1;
    bare->isLocalFile = 0;
    EXPECT_EQ(clogSafeFileLock(bare, F_WRLCK), 0);
    EXPECT_EQ(clogSafeFileUnlock(bare), 0);
}

TEST(FileLock, IsLocalFile) {
    Log log;
    struct statfs sfs;
    ASSERT_EQ(fstatfs(clog_get_fd(log.h), &sfs), 0);
    if (sfs.f_type == 0x6969) GTEST_SKIP() << "the scratch directory is on nfs";
    EXPECT_EQ(clogIsLocalFile(log.h), 1);
    EXPECT_EQ(log.h->isLocalFile, 1);

    Handle bare;
    bare->fd = -1;
    EXPECT_EQ(clogIsLocalFile(bare), 0);
}

// ---- Process lock across fork ----

namespace {

// Whether a line with this text is among the newest quarter of the log's
// slots (which outlast what the other writers append meanwhile): a read of
// the whole log lets the parent's thread in between its turns, and its
// appends may overwrite the line before the read comes to it.
bool inLog(ClogObject *h, const std::string &text) {
    uint32_t first = 0, last = 0;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) return false;
    const uint32_t quarter = clog_get_num_lines(h) / 4;
    const uint32_t from = last - first > quarter ? last - quarter : first;
    std::vector<Delivered> got;
    if (clog_read_range(h, from, UINT32_MAX, collect, &got) != 0) return false;
    for (const Delivered &d : got)
        if (d.text == text && d.flags == 0) return true;
    return false;
}

// A child of a process whose other thread appends without pause: it opens the
// log, appends and reads with a handle of its own and with the one it
// inherited (the parent's thread goes on appending meanwhile). 0 when all
// went well.
int childWork(const std::string &path, ClogObject *inherited, int i) {
    alarm(5); // a lock inherited held would hang the child
    ClogObject *h = clog_create();
    clog_setAccessMode(h, i % 2 == 0 ? 2 : 1);
    if (clog_open_file(h, path.c_str(), 1) != 0) return 1;
    const std::string mine = "child " + std::to_string(i);
    if (clog_write_rec(h, mine.c_str()) != 0) return 2;
    if (!inLog(h, mine)) return 3;
    clog_destroy(h);
    // The inherited handle takes its own record locks.
    if (clog_write_rec(inherited, (mine + " inherited").c_str()) != 0) return 4;
    if (!inLog(inherited, mine + " inherited")) return 5;
    return 0;
}

} // namespace

TEST(ProcessLock, ChildrenForkedWhileAThreadAppendsUseTheLibrary) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 8192, 80), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> appended{0};
    std::thread appender([&] {
        while (!stop.load()) {
            if (clog_write_rec(h, "from the parent's thread") != 0)
                failures.fetch_add(1);
            appended.fetch_add(1);
        }
    });
    while (appended.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(childWork(path, h, i));
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(st)) << "the child hung or died (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
        if (WIFEXITED(st)) {
            EXPECT_EQ(WEXITSTATUS(st), 0) << "step that failed in the child";
        }
    }
    stop.store(true);
    appender.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(otherProcessLocksAtOnce(path));
}

// ---- An append from inside a read ----

namespace {

// A range read's callback that appends one line through the reading handle.
struct CallbackAppend {
    ClogObject *h;
    std::string text;
    int status = -2;
};

int appendFromCallback(void *ctx, uint32_t, const char *, size_t, int) {
    auto *c = static_cast<CallbackAppend *>(ctx);
    c->status = clog_write_rec(c->h, c->text.c_str());
    return 1; // one line is enough
}

} // namespace

// The append raises the read's lock to a write lock with one attempt: while
// another process reads, it is refused at once and stores nothing; once the
// other lets go, it stores.
TEST(FileLock, AppendFromAReadCallbackIsRefusedWhileAnotherProcessReads) {
    Log log;
    ASSERT_EQ(clog_write_rec(log.h, "first"), 0);
    clog_set_num_retries(log.h, 3000);
    const std::string before = readFile(log.path);
    {
        LockHolder reader(log.path, F_RDLCK);
        ASSERT_TRUE(reader.held());
        CallbackAppend c{log.h, "inside"};
        const auto t0 = Clock::now();
        EXPECT_EQ(clog_read_range(log.h, 0, 1, appendFromCallback, &c), 0);
        EXPECT_EQ(c.status, CLOG_ERR_LOCK);
        EXPECT_LT(msSince(t0), 1000) << "the refused upgrade waited";
        EXPECT_TRUE(readFile(log.path) == before) << "a refused append stored something";
    }
    CallbackAppend c{log.h, "inside"};
    EXPECT_EQ(clog_read_range(log.h, 0, 1, appendFromCallback, &c), 0);
    EXPECT_EQ(c.status, 0);
    char *out = nullptr;
    ASSERT_EQ(clog_read_abs_rec(log.h, 1, &out), 0);
    EXPECT_STREQ(out, "inside\n");
    std::free(out);
}

// Two processes append from inside their reads at the same time, so that
// each raises its read lock while the other may hold one: every line a call
// reported stored is in the log, once.
TEST(FileLock, CallbackAppendsOfTwoProcessesLoseNoLineReportedStored) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 4096, 30), 0);
        ASSERT_EQ(clog_write_rec(h, "first"), 0);
    }
    constexpr int kCalls = 1000;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] != 0) continue;
        alarm(30);
        close(start[1]);
        char go;
        if (read(start[0], &go, 1) != 0) _exit(3);
        ClogObject *h = clog_create();
        if (clog_open_file(h, path.c_str(), 1) != 0) _exit(2);
        std::string results;
        for (int i = 0; i < kCalls; ++i) {
            CallbackAppend c{h, "p" + std::to_string(p) + " " + std::to_string(i)};
            const int rc = clog_read_range(h, 0, 1, appendFromCallback, &c);
            results += rc != 0 ? 'r' : c.status == 0 ? 's' : c.status == CLOG_ERR_LOCK ? 'l' : 'x';
        }
        clog_destroy(h);
        writeFile(dir.file("results" + std::to_string(p)), results);
        _exit(0);
    }
    close(start[0]);
    close(start[1]); // both start
    for (pid_t pid : pids) {
        const int st = waitChild(pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    std::vector<Delivered> got;
    ASSERT_EQ(clog_read_range(h, 0, UINT32_MAX, collect, &got), 0);
    std::map<std::string, int> seen;
    for (const Delivered &d : got) ++seen[d.text];
    int stored = 0;
    for (int p = 0; p < 2; ++p) {
        const std::string results = readFile(dir.file("results" + std::to_string(p)));
        ASSERT_EQ(results.size(), size_t{kCalls});
        for (int i = 0; i < kCalls; ++i) {
            const std::string text = "p" + std::to_string(p) + " " + std::to_string(i);
            ASSERT_TRUE(results[i] == 's' || results[i] == 'l') << text << ": " << results[i];
            if (results[i] != 's') continue;
            ++stored;
            EXPECT_EQ(seen[text], 1) << text << " was reported stored";
        }
    }
    EXPECT_EQ(got.size(), size_t(stored) + 1) << "lines stored that no call reported";
}

// ---- The writers' turn ----

namespace {

int countLine(void *ctx, uint32_t, const char *, size_t, int) {
    ++*static_cast<long *>(ctx);
    return 0;
}

// Processes that read a whole log in a loop, as fast as they can, until
// stopped: their whole-file read locks overlap one another.
class BusyReaders {
public:
    BusyReaders(const std::string &path, int n) {
        shared_ = static_cast<std::atomic<long> *>(
            mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (shared_ == MAP_FAILED) std::abort();
        new (&shared_[0]) std::atomic<long>(0); // stop
        new (&shared_[1]) std::atomic<long>(0); // reads made
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid < 0) std::abort();
            if (pid == 0) {
                alarm(30); // never outlive a broken test
                ClogObject *h = clog_create();
                if (clog_open_file(h, path.c_str(), 0) != 0) _exit(2);
                long lines = 0;
                while (shared_[0].load() == 0) {
                    // Half read through a callback, half into a batch.
                    if (i % 2 == 0) {
                        if (clog_read_range(h, 0, UINT32_MAX, countLine, &lines) != 0) _exit(3);
                    } else {
                        char *out = nullptr;
                        size_t len;
                        uint32_t count, next;
                        if (clog_read_batch(h, 0, UINT32_MAX, SIZE_MAX, &out, &len, &count, &next) != 0) _exit(3);
                        std::free(out);
                    }
                    shared_[1].fetch_add(1);
                }
                clog_destroy(h);
                _exit(0);
            }
            pids_.push_back(pid);
        }
    }
    ~BusyReaders() {
        stop();
        munmap(shared_, 2 * sizeof(std::atomic<long>));
    }
    long reads() const { return shared_[1].load(); }
    // Stops them; true when every one ended well.
    bool stop() {
        shared_[0].store(1);
        bool ok = true;
        for (pid_t pid : pids_) {
            const int st = waitChild(pid);
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        pids_.clear();
        return ok;
    }

private:
    std::atomic<long> *shared_;
    std::vector<pid_t> pids_;
};

} // namespace

// Four processes reading a log of 1,000 lines in a loop keep some read lock
// taken at every moment: a writer waiting with the default budget gets in
// all the same, every time.
TEST(WriterTurn, BusyReadersDoNotShutAWriterOut) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 1000, 80), 0);
    if (!h->turn.usable) GTEST_SKIP() << "the scratch folder's file system keeps no flock locks of its own";
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(clog_write_rec(h, ("line " + std::to_string(i)).c_str()), 0);
    BusyReaders readers(path, 4);
    const auto t0 = Clock::now();
    while (readers.reads() < 100 && msSince(t0) < 5000) sleepMs(1);
    ASSERT_GE(readers.reads(), 100) << "the readers did not get going";
    // At most 100 appends, one a millisecond, and at most 3 s of them: each
    // refusal costs the whole budget.
    int appends = 0, refused = 0, failed = 0;
    const auto start = Clock::now();
    for (; appends < 100 && msSince(start) < 3000; ++appends) {
        const int rc = clog_write_rec(h, "while they read");
        refused += rc == CLOG_ERR_LOCK;
        failed += rc != 0 && rc != CLOG_ERR_LOCK;
        sleepMs(1);
    }
    const long reads = readers.reads();
    EXPECT_TRUE(readers.stop());
    EXPECT_EQ(refused, 0) << "of " << appends << " appends, while the readers made " << reads << " reads";
    EXPECT_EQ(failed, 0);
    EXPECT_GE(appends, 20);
}

namespace {

// A child process that holds an exclusive flock on path until destroyed.
class FlockHolder {
public:
    explicit FlockHolder(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(ctl_) != 0) std::abort();
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            alarm(30);
            close(ready[0]);
            close(ctl_[1]);
            const int fd = open(path.c_str(), O_RDONLY);
            const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c;
            while (read(ctl_[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(ctl_[0]);
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1) ok = 'n';
        close(ready[0]);
        held_ = ok == 'y';
    }
    ~FlockHolder() {
        close(ctl_[1]);
        waitChild(pid_);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int ctl_[2];
    bool held_ = false;
};

} // namespace

// Another program holding a flock on the log looks like a writer waiting for
// ever: readers hold back at each look for a while (longer than a writer
// keeps the turn), read all the same, and then stop looking.
TEST(WriterTurn, AForeignFlockHoldsReadersBackOnlyForAWhile) {
    Log log;
    if (!log.h->turn.usable) GTEST_SKIP() << "the scratch folder's file system keeps no flock locks of its own";
    ASSERT_EQ(clog_write_rec(log.h, "a line"), 0);
    FlockHolder other(log.path);
    ASSERT_TRUE(other.held());
    const ClogLockCounts before = clogLockCounts;
    const auto t0 = Clock::now();
    int reads = 0;
    // At most 400 reads, or 3 s of them: each held back costs 10 ms.
    for (; reads < 400 && msSince(t0) < 3000; ++reads) {
        EXPECT_EQ(readOrStatus(log.h, 0), "a line\n") << "read " << reads;
        sleepMs(2); // past the time between two looks
    }
    const unsigned long long heldBack = clogLockCounts.holdBacks - before.holdBacks;
    EXPECT_GT(heldBack, 0u) << "the reader never saw the flock";
    // About 300 ms of reads held back, 10 ms each, and then none.
    EXPECT_EQ(reads, 400);
    EXPECT_LE(heldBack, 100u) << "of " << reads << " reads";
}
