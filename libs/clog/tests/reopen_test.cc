// Test labels: threads
// Following a log's name: clog_open_or_create, which never shows a partial
// log under the name and makes exactly one log of several creators, and
// clog_reopen, which moves a handle to the log now at its name.
#include "testutil.h"

#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace clogtest;

namespace {

// Names come back in readdir order, which is unspecified, so comparing the result with a list is
// dependable only for a single name. A directory that can't be opened gives an empty list.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

// Follows symbolic links, as stat does, and answers 0 when the path can't be examined.
ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The umask belongs to the whole process, so the old one is put back at scope end, even when an
// ASSERT leaves the test early.
class UmaskFor {
public:
    explicit UmaskFor(mode_t m) : old_(umask(m)) {}
    ~UmaskFor() { umask(old_); }

private:
    mode_t old_;
};

TEST(OpenOrCreate, CreatesAMissingLogWithTheMaskedModeAndLeavesNoTemporaryFile) {
    for (const int method : {1, 2}) {
        TempDir dir;
        const std::string path = dir.file("app.log");
        UmaskFor mask(027);
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_or_create(h, path.c_str(), 50, 80), 0);
        EXPECT_EQ(h->delegator.accessMode, method);
        EXPECT_EQ(clog_get_num_lines(h), 50u);
        EXPECT_EQ(clog_get_line_length(h), 80u);
        EXPECT_EQ(clog_write_rec(h, "first\n"), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask 07777 drops the file type bits from st_mode. A mode of 0666 under umask 027
        // gives 0640; a file left at 0600 would fail here.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // A second hard link to the log, left under a temporary name, would make this 2.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"app.log"});
        Handle reader;
        ASSERT_EQ(clog_open_file(reader, path.c_str(), 0), 0);
        EXPECT_EQ(readOrStatus(reader, 0), "first\n");
    }
}

TEST(OpenOrCreate, OpensWhatIsThereAsItIs) {
    TempDir dir;
    const std::string log = dir.file("app.log"), other = dir.file("other");
    {
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, log.c_str(), 10, 30), 0);
        ASSERT_EQ(clog_write_rec(h, "kept\n"), 0);
    }
    Handle h;
    // The 500 lines of 200 asked for apply only to a log that has to be created; the existing one
    // keeps its 10 lines and its record.
    ASSERT_EQ(clog_open_or_create(h, log.c_str(), 500, 200), 0);
    EXPECT_EQ(clog_get_num_lines(h), 10u);
    EXPECT_EQ(readOrStatus(h, 0), "kept\n");

    writeFile(other, "not a log at all, and long enough\n");
    Handle n;
    EXPECT_EQ(clog_open_or_create(n, other.c_str(), 10, 30), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(readFile(other), "not a log at all, and long enough\n");
    EXPECT_EQ(clog_open_or_create(nullptr, log.c_str(), 10, 30), CLOG_ERR_NULL);
    EXPECT_EQ(clog_open_or_create(n, nullptr, 10, 30), CLOG_ERR_NULL);
}

TEST(OpenOrCreate, NeverCreatesThroughALinkLeadingNowhere) {
    TempDir dir;
    const std::string path = dir.file("app.log"), target = dir.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    Handle h;
    // The name exists as a link, yet opening it fails with ENOENT because the target is missing.
    // That must not be taken as leave to create the target.
    EXPECT_EQ(clog_open_or_create(h, path.c_str(), 10, 30), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    // readdir lists the link itself, so the one name expected here is the link, with no temporary
    // file beside it.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"app.log"});
}

// Processes started at once on a missing name: one log, which every one of
// them opens and appends to.
TEST(OpenOrCreate, ProcessesCreatingAtOnceAllOpenTheOneLog) {
    constexpr int kProcs = 12;
    TempDir dir;
    const std::string path = dir.file("app.log");
    // Nothing is ever written to go: its closing is the start signal. Through report each child
    // sends one row of results.
    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child that hangs is killed by the alarm, which closes its end of report and lets
            // the parent's read loop finish.
            alarm(20);
            // Each child inherits a write end of go. While any copy is open, read can't see end of
            // file, so no child starts before all of them have closed theirs and the parent its
            // own.
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(2); // released when the write end closes
            ClogObject *h = clog_create();
            clog_setAccessMode(h, i % 2 ? 1 : 2);
            const int rc = clog_open_or_create(h, path.c_str(), 40, 60);
            struct stat st = {};
            if (rc == 0) fstat(clog_get_fd(h), &st);
            const std::string line = "proc-" + std::to_string(i) + "\n";
            const int wrote = rc == 0 ? clog_write_rec(h, line.c_str()) : -2;
            // A negative result turns into a huge unsigned value, so the parent's comparison with
            // 0 still catches it. The row is smaller than PIPE_BUF, so rows from several children
            // never mix in the pipe.
            const unsigned long long row[3] = {static_cast<unsigned long long>(rc),
                                               static_cast<unsigned long long>(st.st_ino),
                                               static_cast<unsigned long long>(wrote)};
            // _exit runs no destructors, so the child's copies of the parent's objects, the
            // TempDir among them, are left alone.
            _exit(write(report[1], row, sizeof row) == static_cast<ssize_t>(sizeof row) ? 0 : 2);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // The parent must drop its own write end, or the read loop below would never reach end of
    // file.
    close(report[1]);
    close(go[1]);
    std::set<unsigned long long> inodes;
    int rows = 0;
    unsigned long long row[3];
    while (read(report[0], row, sizeof row) == static_cast<ssize_t>(sizeof row)) {
        ++rows;
        EXPECT_EQ(row[0], 0u) << "open_or_create";
        EXPECT_EQ(row[2], 0u) << "append";
        inodes.insert(row[1]);
    }
    close(report[0]);
    for (pid_t p : pids) waitChild(p);
    EXPECT_EQ(rows, kProcs);
    // A child that had opened a log other than the one finally at the name would add a second
    // inode to the set.
    EXPECT_EQ(inodes, std::set<unsigned long long>{static_cast<unsigned long long>(inodeOf(path))});
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"app.log"});
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    uint32_t used = 0;
    EXPECT_EQ(clog_get_slots_used(h, &used), 0);
    // 12 appends fit in the 40 slots, so nothing is overwritten and each child's line takes a slot
    // of its own.
    EXPECT_EQ(used, static_cast<uint32_t>(kProcs));
}

// A log of 8 slots at path holding `line`, made under another name and
// renamed over whatever path held.
void replaceWith(const TempDir &dir, const std::string &path, const char *line) {
    // The scratch file is in the same directory, so rename stays within one file system and swaps
    // the name in one step. Handles on the replaced file keep its old inode.
    const std::string scratch = dir.file("scratch");
    Handle n;
    ASSERT_EQ(clog_new_file_nl(n, scratch.c_str(), 8, 40), 0);
    ASSERT_EQ(clog_write_rec(n, line), 0);
    ASSERT_EQ(std::rename(scratch.c_str(), path.c_str()), 0);
}

// Member order matters: path is built from dir, and h is destroyed before the directory it has a
// file in.
struct ReopenFixture : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("app.log");
    Handle h;
    // h open on a log holding "one", with the method and open mode given,
    // and a lock budget of its own.
    void openOld(int method, int mode) {
        replaceWith(dir, path, "one\n");
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), mode), 0);
        clog_set_num_retries(h, 77);
    }
};

TEST_F(ReopenFixture, ChangesNothingWhileTheNameLeadsToTheHandlesLog) {
    openOld(2, 1);
    const int fd = clog_get_fd(h);
    // Starting at -1 shows that the call itself stored the 0.
    int reopened = -1;
    EXPECT_EQ(clog_reopen(h, 0, &reopened), 0);
    EXPECT_EQ(reopened, 0);
    EXPECT_EQ(clog_get_fd(h), fd);
    EXPECT_EQ(clog_reopen(h, 0, nullptr), 0);
    EXPECT_EQ(readOrStatus(h, 0), "one\n");

    Handle closed;
    EXPECT_EQ(clog_reopen(closed, 0, &reopened), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_reopen(nullptr, 0, &reopened), CLOG_ERR_NULL);
}

// The ways a handle's log goes away, each followed by one reopen that keeps
// the handle's open mode, storage method and lock budget.
TEST_F(ReopenFixture, FollowsTheNameKeepingModeMethodAndBudget) {
    struct Way {
        const char *name;
        void (*apply)(ReopenFixture &);
        int answerBefore; // what a read on the old handle answers first
    };
    // The lambdas capture nothing, so they convert to plain function pointers and get the fixture
    // as an argument. After a rename the old inode still holds "one" and reads well; after
    // creation in place the old handle's read answers CLOG_ERR_NOTCLOG.
    const Way ways[] = {
        {"renamed over", [](ReopenFixture &f) { replaceWith(f.dir, f.path, "two\n"); }, 0},
        {"created again in place",
         [](ReopenFixture &f) {
             Handle n;
             ASSERT_EQ(clog_new_file_nl(n, f.path.c_str(), 8, 40), 0);
             ASSERT_EQ(clog_write_rec(n, "two\n"), 0);
         },
         CLOG_ERR_NOTCLOG},
    };
    for (const Way &w : ways) {
        for (const int method : {1, 2}) {
            for (const int mode : {0, 1}) {
                SCOPED_TRACE(std::string(w.name) + " method " + std::to_string(method) + " mode " +
                             std::to_string(mode));
                // The handle serves all eight rounds, so the previous round's log is closed before
                // openOld puts a fresh "one" at the name.
                clog_close_file(h);
                openOld(method, mode);
                w.apply(*this);
                char *out = nullptr;
                const int rc = clog_read_abs_rec(h, 0, &out);
                std::free(out);
                EXPECT_EQ(rc, w.answerBefore);
                int reopened = -1;
                ASSERT_EQ(clog_reopen(h, 0, &reopened), 0);
                EXPECT_EQ(reopened, 1);
                EXPECT_EQ(readOrStatus(h, 0), "two\n");
                EXPECT_EQ(h->delegator.accessMode, method);
                EXPECT_EQ(clog_get_num_retries(h), 77);
                // The append reveals the open mode kept: mode 1 takes the line, mode 0 refuses it
                // with CLOG_ERR_WRITEPERM.
                EXPECT_EQ(clog_write_rec(h, "three\n"), mode == 1 ? 0 : CLOG_ERR_WRITEPERM);
            }
        }
    }
}

TEST_F(ReopenFixture, WaitsABoundedTimeForAMissingName) {
    openOld(2, 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    int reopened = -1;
    EXPECT_EQ(clog_reopen(h, 0, &reopened), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(reopened, 0);
    // An unlinked file lives on while a descriptor holds it, so a failed reopen leaves the old log
    // readable.
    EXPECT_EQ(readOrStatus(h, 0), "one\n") << "the handle keeps its log";

    // A name that holds no whole log yet: waited for, then given up.
    writeFile(path, "");
    EXPECT_EQ(clog_reopen(h, 30, &reopened), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(reopened, 0);

    // The log appears while the call waits.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The 40 ms pause lets the reopen most likely begin while the name is missing. As replaceWith
    // renames a finished log into place, the waiting call can't meet a half-made one.
    std::thread maker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        replaceWith(dir, path, "late\n");
    });
    // EXPECT rather than ASSERT: returning here would destroy a thread not yet joined, which
    // terminates the program.
    EXPECT_EQ(clog_reopen(h, 5000, &reopened), 0);
    maker.join();
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(readOrStatus(h, 0), "late\n");
}

} // namespace
