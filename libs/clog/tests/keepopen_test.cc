// The reopening policy of long-running writers (clog_write_kept): where the
// lines go when the log's name is replaced, retired or removed, and how long
// a refused append waits.
#include "testutil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace clogtest;

namespace {

// The newest line of the log at path, or "" when it holds none.
std::string newestAt(const std::string &path) {
    ClogObject *h = clog_create();
    std::string text;
    uint32_t last;
    if (clog_open_file(h, path.c_str(), 0) == CLOG_OK && clog_last_abs_rec(h, &last) == CLOG_OK) {
        int rc;
        text = readRec(h, last, &rc);
        if (!text.empty() && text.back() == '\n') text.pop_back();
    }
    clog_destroy(h);
    return text;
}

// A new log put in place of the one at path, by rename.
void replace(const TempDir &dir, const std::string &path) {
    const std::string fresh = dir.file("fresh.log");
    ClogObject *h = clog_create();
    ASSERT_EQ(clog_new_file_nl(h, fresh.c_str(), 16, 40), CLOG_OK);
    clog_destroy(h);
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
}

// Retires the log at path; with `andReplace` a new log takes the name first,
// else the name is removed.
void retire(const TempDir &dir, const std::string &path, bool andReplace) {
    ClogObject *h = clog_create();
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), CLOG_OK);
    if (andReplace) replace(dir, path);
    else ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(clog_retire(h, nullptr, nullptr), CLOG_OK);
    clog_destroy(h);
}

// The inodes of the O_PATH descriptors this process holds on files (the
// reopening marks, by what /proc/self/fdinfo shows of each descriptor).
std::vector<ino_t> marksHeld() {
    std::vector<ino_t> marks;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return marks;
    while (const struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string fd = e->d_name;
        FILE *info = std::fopen(("/proc/self/fdinfo/" + fd).c_str(), "r");
        if (!info) continue;
        char line[128];
        long flags = 0;
        while (std::fgets(line, sizeof line, info))
            if (std::strncmp(line, "flags:", 6) == 0) flags = std::strtol(line + 6, nullptr, 8);
        std::fclose(info);
        struct stat st;
        if ((flags & O_PATH) && stat(("/proc/self/fd/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            marks.push_back(st.st_ino);
    }
    closedir(d);
    return marks;
}

ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether another process finds a write lock on the file's first byte.
bool lockedForOthers(const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        _exit(fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

TEST(KeepOpen, WhereTheLinesGo) {
    enum class Event { None, Replaced, Retired, NameRemoved };
    const struct {
        const char *name;
        Event event;
        int checkMs;
        int status;
        bool reopened;
        bool inNew; // the line went into the log now under the name
    } cases[] = {
        {"nothing happened", Event::None, 0, CLOG_OK, false, true},
        {"name replaced, look due", Event::Replaced, 0, CLOG_OK, true, true},
        {"name replaced, look not due", Event::Replaced, 60000, CLOG_OK, false, false},
        {"retired and replaced", Event::Retired, 60000, CLOG_OK, true, true},
        {"name removed, look due", Event::NameRemoved, 0, CLOG_OK, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("app.log"), held = dir.file("held.log");
        ClogObject *h = clog_create();
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 16, 40), CLOG_OK);
        // A second name of the first log, to read it after it lost its own.
        ASSERT_EQ(link(path.c_str(), held.c_str()), 0);
        clog_keep k;
        clog_keep_init(&k, c.checkMs, 100);
        ASSERT_EQ(clog_write_kept(h, &k, "before", nullptr), CLOG_OK);
        switch (c.event) {
        case Event::None: break;
        case Event::Replaced: replace(dir, path); break;
        case Event::Retired: retire(dir, path, true); break;
        case Event::NameRemoved: ASSERT_EQ(unlink(path.c_str()), 0); break;
        }
        int reopened = -1;
        EXPECT_EQ(clog_write_kept(h, &k, "after", &reopened), c.status);
        EXPECT_EQ(reopened != 0, c.reopened);
        if (c.inNew) EXPECT_EQ(newestAt(path), "after");
        else EXPECT_EQ(newestAt(held), "after");
        clog_destroy(h);
    }
}

TEST(KeepOpen, OnlyTheFirstRefusalOfAStreakWaits) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    ClogObject *h = clog_create();
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 16, 40), CLOG_OK);
    clog_keep k;
    clog_keep_init(&k, 60000, 400);
    retire(dir, path, false);

    // The first refusal waits for a log under the name, the next ones not.
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(clog_write_kept(h, &k, "one", nullptr), -1);
    EXPECT_GE(msSince(t), 350);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(clog_write_kept(h, &k, "two", nullptr), -1);
    EXPECT_EQ(clog_write_kept(h, &k, "three", nullptr), -1);
    EXPECT_LT(msSince(t), 300);

    // A log under the name again ends the streak: it takes the line, and
    // the next refusal waits again.
    replace(dir, path);
    int reopened = 0;
    EXPECT_EQ(clog_write_kept(h, &k, "four", &reopened), CLOG_OK);
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(newestAt(path), "four");
    retire(dir, path, false);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(clog_write_kept(h, &k, "five", nullptr), -1);
    EXPECT_GE(msSince(t), 350);
    clog_destroy(h);
}

TEST(KeepOpen, SettingsAndRefusedArguments) {
    clog_keep k;
    clog_keep_init(&k, -1, -1);
    EXPECT_EQ(k.check_ms, CLOG_KEEP_CHECK_MS);
    EXPECT_EQ(k.wait_ms, CLOG_KEEP_WAIT_MS);
    clog_keep_init(nullptr, 0, 0);
    EXPECT_EQ(clog_write_kept(nullptr, &k, "x", nullptr), CLOG_ERR_NULL);
    ClogObject *h = clog_create();
    int reopened = 7;
    EXPECT_EQ(clog_write_kept(h, nullptr, "x", &reopened), CLOG_ERR_NULL);
    EXPECT_EQ(reopened, 0);
    // A closed handle answers as clog_write_rec does.
    EXPECT_EQ(clog_write_kept(h, &k, "x", nullptr), clog_write_rec(h, "x"));
    clog_destroy(h);
}

TEST(KeepOpen, ANameNotYetALogIsLookedAtAgainAtTheNextAppend) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "name missing" : "name holds a file not yet a log");
        TempDir dir;
        const std::string path = dir.file("app.log"), held = dir.file("held.log");
        ClogObject *h = clog_create();
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 16, 40), CLOG_OK);
        ASSERT_EQ(link(path.c_str(), held.c_str()), 0);
        clog_keep k;
        clog_keep_init(&k, 300, 100);
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (!missing) writeFile(path, "a log being written");
        usleep(350 * 1000);
        // The look is due: nothing to take yet, the line goes into the log held.
        int reopened = -1;
        EXPECT_EQ(clog_write_kept(h, &k, "one", &reopened), CLOG_OK);
        EXPECT_EQ(reopened, 0);
        EXPECT_EQ(newestAt(held), "one");
        // The log is whole now: a file being written is looked at again at
        // once, a missing name only a period later.
        ASSERT_EQ(unlink(path.c_str()) == 0, !missing);
        replace(dir, path);
        EXPECT_EQ(clog_write_kept(h, &k, "two", &reopened), CLOG_OK);
        EXPECT_EQ(reopened != 0, !missing);
        EXPECT_EQ(newestAt(missing ? held : path), "two");
        clog_destroy(h);
    }
}

// The mark: an O_PATH descriptor of the handle's own file, placed by the
// policy's first append or by clog_keep_mark on a writable handle only,
// moved to the new file by a reopen, dropped when the handle closes.
TEST(KeepOpen, TheMarkOfAWriterThatReopens) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    ClogObject *w = clog_create();
    ASSERT_EQ(clog_new_file_nl(w, path.c_str(), 16, 40), CLOG_OK);
    clog_destroy(w);
    ASSERT_TRUE(marksHeld().empty());

    ClogObject *reader = clog_create();
    ASSERT_EQ(clog_open_file(reader, path.c_str(), 0), CLOG_OK);
    EXPECT_EQ(clog_keep_mark(reader), CLOG_ERR_WRITEPERM);
    EXPECT_EQ(clog_keep_mark(nullptr), CLOG_ERR_NULL);
    ClogObject *closed = clog_create();
    EXPECT_EQ(clog_keep_mark(closed), CLOG_ERR_NOTCLOG);
    clog_destroy(closed);

    // A plain writer carries none; one appending by the policy does, once.
    ClogObject *plain = clog_create();
    ASSERT_EQ(clog_open_file(plain, path.c_str(), 1), CLOG_OK);
    ASSERT_EQ(clog_write_rec(plain, "plain"), CLOG_OK);
    EXPECT_TRUE(marksHeld().empty());
    ClogObject *h = clog_create();
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), CLOG_OK);
    clog_keep k;
    clog_keep_init(&k, 0, 100);
    ASSERT_EQ(clog_write_kept(h, &k, "one", nullptr), CLOG_OK);
    ASSERT_EQ(clog_write_kept(h, &k, "two", nullptr), CLOG_OK);
    EXPECT_EQ(marksHeld(), std::vector<ino_t>{inodeOf(path)});
    EXPECT_EQ(clog_keep_mark(h), CLOG_OK);
    EXPECT_EQ(marksHeld().size(), 1u);

    // Why the mark is an O_PATH descriptor: closing one leaves the
    // process's record locks on the file alone, where closing a descriptor
    // of any other kind drops them.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(clog_get_fd(plain), F_SETLK, &fl), 0);
    ASSERT_TRUE(lockedForOthers(path));
    close(open(path.c_str(), O_PATH | O_CLOEXEC));
    EXPECT_TRUE(lockedForOthers(path));
    close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(lockedForOthers(path));

    // A new log under the name: the mark moves to it with the handle.
    replace(dir, path);
    int reopened = 0;
    ASSERT_EQ(clog_write_kept(h, &k, "three", &reopened), CLOG_OK);
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(marksHeld(), std::vector<ino_t>{inodeOf(path)});
    ASSERT_EQ(clog_reopen(h, 0, &reopened), CLOG_OK);
    EXPECT_EQ(reopened, 0);
    replace(dir, path);
    ASSERT_EQ(clog_reopen(h, 0, &reopened), CLOG_OK);
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(marksHeld(), std::vector<ino_t>{inodeOf(path)});

    clog_destroy(h);
    EXPECT_TRUE(marksHeld().empty());
    clog_destroy(plain);
    clog_destroy(reader);
}
