// The swap that puts a new log in place of a live one (replacing.h), killed
// for real (SIGKILL) at each of its steps in a child process, with a writer
// on the old log in the parent: every line the writer was told is stored is
// in the log at the name once the next run has finished or undone the swap,
// and the writer is never let into a file that has lost its name.
#include "cmdtest.h"
#include "replacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace cmdtest;

namespace {

using clogtools::SwapStep;

int killAt = -1; // the step the child dies at; -1: none

void killHere(SwapStep s) {
    if (static_cast<int>(s) == killAt) raise(SIGKILL);
}

const std::vector<std::string> kOld = {"l0", "l1", "l2", "l3"};

std::string joined(const std::vector<std::string> &texts) {
    std::string all;
    for (const std::string &t : texts) all += t + "\n";
    return all;
}

// In the child: a new log beside path, holding the old lines when `copy`
// (a resize) or none (ringmake -f), swapped in with the kill armed.
[[noreturn]] void replaceInChild(const std::string &path, bool copy) {
    clogtools::swapStepHook = killHere;
    ClogObject *old = clog_create();
    struct stat st;
    if (clog_open_file(old, path.c_str(), 1) != CLOG_OK || lstat(path.c_str(), &st) != 0) _exit(2);
    clogtools::ScratchFolder scratch;
    if (!scratch.make(path, copy ? "ringresize" : "ringmake")) _exit(3);
    {
        Log fresh;
        if (!fresh.create(scratch.logPath(), 20, 10)) _exit(4);
        if (copy && fresh.append(joined(kOld)) != CLOG_OK) _exit(5);
    }
    const clogtools::SwapOutcome out = clogtools::swapIn(scratch, path, old, &st);
    _exit(out.ok ? 0 : 6);
}

// An append by the writers' rule, without waiting: the name looked at when
// byName (it is, once a period), and a refused append made again once in
// the log now at the name.
int appendByRule(ClogObject *h, const char *text, bool byName) {
    int moved = 0;
    if (byName) clog_reopen(h, 0, &moved);
    int rc = clog_write_rec(h, text);
    if (rc == CLOG_ERR_NOTCLOG && clog_reopen(h, 0, &moved) == CLOG_OK) rc = clog_write_rec(h, text);
    return rc;
}

struct KillRow {
    int step;  // -1: the swap runs to its end
    bool copy; // the new log holds the old lines (a resize)
};

class SwapKilled : public ::testing::TestWithParam<KillRow> {};

TEST_P(SwapKilled, LosesNoLineReportedStored) {
    const KillRow row = GetParam();
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 20, 10));
        ASSERT_EQ(log.append(joined(kOld)), CLOG_OK);
    }
    Log writer;
    ASSERT_TRUE(writer.open(path, 1));

    killAt = row.step;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) replaceInChild(path, row.copy);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    if (row.step < 0) {
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    } else {
        ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
    }

    // Between the kill and the next run: refused, or stored for good.
    // Before its next look at the name, as writers mostly are.
    const bool during = appendByRule(writer.h, "during", false) == CLOG_OK;
    const bool retiredLeft = row.step == static_cast<int>(SwapStep::Retired);
    if (retiredLeft) {
        EXPECT_FALSE(during) << "a write went into a log about to lose its name";
    }
    EXPECT_EQ(clogtools::finishHalfDoneSwaps(path), retiredLeft);
    EXPECT_EQ(namesIn(dir.path(), ".log."), std::vector<std::string>{});
    ASSERT_EQ(appendByRule(writer.h, "after", true), CLOG_OK);

    std::vector<std::string> want;
    // The old log stays when the kill came before it was retired.
    const bool oldStays = row.step == static_cast<int>(SwapStep::Begun) || row.step == static_cast<int>(SwapStep::Ready);
    if (row.copy || oldStays) want = kOld;
    if (during) want.push_back("during");
    want.push_back("after");
    EXPECT_EQ(storedTexts(path), want);
    // Nobody is locked out of the log at the name.
    Log reader;
    EXPECT_TRUE(reader.open(path, 0));
}

std::string rowName(const ::testing::TestParamInfo<KillRow> &info) {
    static const char *const names[] = {"Begun", "Ready", "Retired", "Named", "Synced"};
    const std::string at = info.param.step < 0 ? "Unkilled" : names[info.param.step];
    return at + (info.param.copy ? "Resize" : "Make");
}

INSTANTIATE_TEST_SUITE_P(EachStep, SwapKilled,
                         ::testing::Values(KillRow{-1, true}, KillRow{0, true}, KillRow{1, true}, KillRow{2, true},
                                           KillRow{3, true}, KillRow{4, true}, KillRow{-1, false}, KillRow{1, false},
                                           KillRow{2, false}, KillRow{3, false}),
                         rowName);

// What the next run finds beside a name and leaves alone or removes: a
// ready log made for another file is removed (the swap never retired its
// log); one made for a retired log at the name finishes that swap.
TEST(FinishHalfDoneSwaps, ReadyLogOnlyForTheRetiredLogItWasMadeFor) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 20, 10));
        ASSERT_EQ(log.append("live"), CLOG_OK);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    const std::string ready = "ready-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
    // The log is live: a ready log beside it is undone.
    ASSERT_EQ(mkdir(dir.file(".log.ringresize.AAAAAA").c_str(), 0700), 0);
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(dir.file(".log.ringresize.AAAAAA/" + ready), 20, 10));
        ASSERT_EQ(fresh.append("fresh"), CLOG_OK);
    }
    EXPECT_FALSE(clogtools::finishHalfDoneSwaps(path));
    EXPECT_EQ(storedTexts(path), std::vector<std::string>{"live"});
    EXPECT_EQ(namesIn(dir.path(), ".log."), std::vector<std::string>{});
    // Retired, with its ready log: the swap is finished.
    ASSERT_EQ(mkdir(dir.file(".log.ringmake.BBBBBB").c_str(), 0700), 0);
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(dir.file(".log.ringmake.BBBBBB/" + ready), 20, 10));
        ASSERT_EQ(fresh.append("fresh"), CLOG_OK);
    }
    patchFile(path, 0, "R");
    EXPECT_TRUE(clogtools::finishHalfDoneSwaps(path));
    EXPECT_EQ(storedTexts(path), std::vector<std::string>{"fresh"});
    EXPECT_EQ(namesIn(dir.path(), ".log."), std::vector<std::string>{});
}

} // namespace
