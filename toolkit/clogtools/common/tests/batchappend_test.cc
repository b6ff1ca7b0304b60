// The batching appender: several logs, a line too long for its log cut to
// fit, and the sync policy (urgent lines at once, the rest within the
// interval).
#include "batchappend.h"
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cmdtest;

namespace {

clogtools::BatchAppender::Settings every(long long syncMs) {
    clogtools::BatchAppender::Settings s;
    s.syncIntervalMs = syncMs;
    return s;
}

std::string report(const std::string &text) { return "own: " + text; }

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

} // namespace
