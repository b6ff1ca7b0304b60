// The batching appender: several logs, a line too long for its log cut to
// fit or left out, failures told in the log or handed to the caller, the
// echo of what is stored, and the sync policy (urgent lines at once, the
// rest within the interval, or within each append).
#include "batchappend.h"
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace cmdtest;

namespace {

clogtools::BatchAppender::Settings every(long long syncMs) {
    clogtools::BatchAppender::Settings s;
    s.syncIntervalMs = syncMs;
    return s;
}

std::string report(const std::string &text) {
    return "own: " + text;
}

TEST(BatchAppender, SeveralLogsEachInOrder) {
    TempDir dir;
    const std::string a = dir.file("a.log"), b = dir.file("b.log");
    for (const std::string *p : {&a, &b}) {
        Log l;
        ASSERT_TRUE(l.create(*p, 100, 64));
    }
    clogtools::BatchAppender out(every(-1), report);
    ASSERT_EQ(out.open(a), 0);
    ASSERT_EQ(out.open(b), 1);
    EXPECT_EQ(out.open(dir.file("missing.log")), -1);
    EXPECT_EQ(out.count(), 2u);
    out.add(0, "a1");
    out.add(1, "b1");
    out.add(0, "a2");
    EXPECT_EQ(storedTexts(a), std::vector<std::string>{});
    out.store();
    out.add(1, "b2");
    out.store();
    EXPECT_EQ(storedTexts(a), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(storedTexts(b), (std::vector<std::string>{"b1", "b2"}));
}

TEST(BatchAppender, ALineTooLongIsCutAndTheOthersStay) {
    TempDir dir;
    const std::string a = dir.file("a.log");
    {
        Log l;
        ASSERT_TRUE(l.create(a, 8, 40));
    }
    clogtools::BatchAppender out(every(-1), report);
    ASSERT_EQ(out.open(a), 0);
    out.add(0, "before");
    out.add(0, std::string(1000, 'x'));
    out.add(0, "after");
    out.store();
    const std::vector<std::string> got = storedTexts(a);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "before");
    EXPECT_EQ(got[1].rfind("xxxx", 0), 0u);
    EXPECT_NE(got[1].find(" [cut from 1000 bytes]"), std::string::npos) << got[1];
    EXPECT_EQ(got[2], "after");
}

TEST(BatchAppender, SyncPolicy) {
    TempDir dir;
    const std::string a = dir.file("a.log");
    {
        Log l;
        ASSERT_TRUE(l.create(a, 100, 64));
    }
    {
        clogtools::BatchAppender out(every(60000), report);
        ASSERT_EQ(out.open(a), 0);
        EXPECT_EQ(out.msUntilSync(), -1); // nothing stored, nothing due
        out.add(0, "plain");
        out.store();
        const long long due = out.msUntilSync();
        EXPECT_GT(due, 50000);
        EXPECT_LE(due, 60000);
        // An urgent line is synced with everything before it.
        out.add(0, "urgent", true);
        out.store();
        EXPECT_EQ(out.msUntilSync(), -1);
        out.add(0, "plain again");
        out.store();
        EXPECT_GT(out.msUntilSync(), 0);
        out.syncAll();
        EXPECT_EQ(out.msUntilSync(), -1);
    }
    {
        // 0: synced right after each store.
        clogtools::BatchAppender out(every(0), report);
        ASSERT_EQ(out.open(a), 0);
        out.add(0, "x");
        out.store();
        EXPECT_EQ(out.msUntilSync(), -1);
    }
}

// Holds the write lock of the log at path from another process (record
// locks do not keep out their own process) until released.
class LockHolder {
public:
    explicit LockHolder(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            const int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            alarm(20);
            while (read(release_[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char ok = 'n';
        held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

// What each setting changes: lines refused as too long, a log another
// process keeps locked past the budget, the echo and the sync within each
// append. Every row stores "before" (id 1), a line of 1000 bytes (id 2)
// and "after" (id 3) into a log of 40-byte lines, then "next" (id 4).
TEST(BatchAppender, WhatEachSettingDoes) {
    using Failure = std::pair<uint64_t, int>; // id, status
    struct Row {
        const char *name;
        std::function<void(clogtools::BatchAppender::Settings &)> set;
        bool locked;                     // the first store meets a busy log
        bool firstFine;                  // what the first store() says
        std::vector<Failure> failures;   // the first store's
        std::vector<std::string> stored; // after both stores; "LOST N" a report, "CUT" a cut line
        std::string echoed;
        long long untilSyncAfter; // msUntilSync() after the second store; 1: some later
    };
    const std::string lost = "own: lost ";
    const std::vector<Row> rows = {
        {"the defaults: cut, told, synced when asked",
         [](auto &) {},
         false,
         true,
         {},
         {"before", "CUT", "after", "next"},
         "",
         -1},
        {"left out, reported to the caller",
         [](auto &s) {
             s.cutTooLong = false;
             s.tellFailures = false;
         },
         false,
         false,
         {{2, CLOG_ERR_TOOLONG}},
         {"before", "after", "next"},
         "",
         -1},
        {"left out and told in the log",
         [](auto &s) { s.cutTooLong = false; },
         false,
         false,
         {},
         {"before", "after", "LOST 1", "next"},
         "",
         -1},
        {"a busy log, told in the log",
         [](auto &s) { s.lockBudgetMs = 20; },
         true,
         false,
         {},
         {"LOST 3", "next"},
         "",
         -1},
        {"a busy log, reported from the first line not stored",
         [](auto &s) {
             s.lockBudgetMs = 20;
             s.tellFailures = false;
         },
         true,
         false,
         {{1, CLOG_ERR_LOCK}},
         {"next"},
         "",
         -1},
        {"echo of what is stored, cut lines as cut",
         [](auto &s) { s.echo = stdout; },
         false,
         true,
         {},
         {"before", "CUT", "after", "next"},
         "before\nCUT\nafter\nnext\n",
         -1},
        {"echo without the lines left out",
         [](auto &s) {
             s.echo = stdout;
             s.cutTooLong = false;
             s.tellFailures = false;
         },
         false,
         false,
         {{2, CLOG_ERR_TOOLONG}},
         {"before", "after", "next"},
         "before\nafter\nnext\n",
         -1},
        {"a sync due within the interval",
         [](auto &s) { s.syncIntervalMs = 60000; },
         false,
         true,
         {},
         {"before", "CUT", "after", "next"},
         "",
         1},
        {"synced within each append: none due",
         [](auto &s) {
             s.syncIntervalMs = 60000;
             s.syncEachAppend = true;
         },
         false,
         true,
         {},
         {"before", "CUT", "after", "next"},
         "",
         -1},
    };
    // A cut line and the report of lines lost, as the rows name them.
    const auto shown = [&](const std::string &text) {
        if (text.rfind("xxxx", 0) == 0 && text.find(" [cut from 1000 bytes]") != std::string::npos)
            return std::string("CUT");
        if (text.rfind(lost, 0) == 0 && text.find(" that could not be stored (") != std::string::npos)
            return "LOST " + text.substr(lost.size(), text.find(' ', lost.size()) - lost.size());
        return text;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string a = dir.file("a.log");
        {
            Log l;
            ASSERT_TRUE(l.create(a, 8, 40));
        }
        char *echoBuf = nullptr;
        size_t echoLen = 0;
        FILE *echo = open_memstream(&echoBuf, &echoLen);
        ASSERT_NE(echo, nullptr);
        clogtools::BatchAppender::Settings s = every(-1);
        r.set(s);
        if (s.echo) s.echo = echo;
        {
            clogtools::BatchAppender out(s, report);
            ASSERT_EQ(out.open(a), 0);
            out.add(0, "before", false, 1);
            out.add(0, std::string(1000, 'x'), false, 2);
            out.add(0, "after", false, 3);
            {
                std::unique_ptr<LockHolder> holder;
                if (r.locked) holder = std::make_unique<LockHolder>(a);
                if (holder) {
                    ASSERT_TRUE(holder->held());
                }
                EXPECT_EQ(out.store(), r.firstFine);
            }
            std::vector<Failure> failures;
            for (const auto &f : out.failures()) {
                EXPECT_EQ(f.log, 0u);
                EXPECT_FALSE(f.sync);
                failures.emplace_back(f.id, f.status);
            }
            EXPECT_EQ(failures, r.failures);
            out.add(0, "next", false, 4);
            EXPECT_TRUE(out.store());
            EXPECT_TRUE(out.failures().empty());
            const long long until = out.msUntilSync();
            if (r.untilSyncAfter > 0) {
                EXPECT_GT(until, 0);
            } else {
                EXPECT_EQ(until, r.untilSyncAfter);
            }
        }
        std::fclose(echo);
        std::string echoed(echoBuf, echoLen);
        std::free(echoBuf);
        std::vector<std::string> stored;
        for (const std::string &t : storedTexts(a)) stored.push_back(shown(t));
        EXPECT_EQ(stored, r.stored);
        std::string echoShown;
        for (size_t from = 0; from < echoed.size();) {
            const size_t nl = echoed.find('\n', from);
            if (nl == std::string::npos) break;
            echoShown += shown(echoed.substr(from, nl - from)) + "\n";
            from = nl + 1;
        }
        EXPECT_EQ(echoShown, r.echoed);
    }
}

} // namespace
