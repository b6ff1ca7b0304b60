// The reopening policy of long-running writers (clog_write_kept): where the
// lines go when the log's name is replaced, retired or removed, and how long
// a refused append waits.
#include "testutil.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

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
