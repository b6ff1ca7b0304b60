// The spdlog sink against the distribution's spdlog: several processes and
// threads into one log, messages of several lines, messages the log cannot
// hold, failures, and a log that changes under a running sink.
#include "clog_spdlog.hpp"
#include "testfiles.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using clogtest::TempDir;

std::vector<clog::Line> linesOf(const std::string &path) {
    std::vector<clog::Line> v;
    clog::Log log = clog::Log::open(path);
    for (const clog::Line &l : log.lines()) v.push_back(l);
    return v;
}

std::vector<std::string> textsOf(const std::string &path) {
    std::vector<std::string> v;
    for (const clog::Line &l : linesOf(path)) v.push_back(l.text);
    return v;
}

// A logger printing the bare message, whose error handler keeps what it gets.
struct Logged {
    std::shared_ptr<clog::spdlog_sink_mt> sink;
    spdlog::logger logger;
    std::vector<std::string> errors;

    explicit Logged(std::shared_ptr<clog::spdlog_sink_mt> s) : sink(s), logger("test", s) {
        logger.set_pattern("%v");
        logger.set_error_handler([this](const std::string &m) { errors.push_back(m); });
    }
};

void sleepPastCheck() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST(SpdlogSink, FourProcessesOfFourThreadsIntoOneLog) {
    TempDir dir;
    const std::string path = dir.file("shared.log");
    constexpr int kProcs = 4, kThreads = 4, kMessages = 150;
    // Every seventh message has a second line, which must follow its first.
    constexpr uint32_t kSlots = kProcs * kThreads * kMessages * 2;

    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            try {
                // All four find no log and create it at once: none may
                // replace a log another has already written to.
                auto sink = std::make_shared<clog::spdlog_sink_mt>(path, kSlots, 60);
                spdlog::logger lg("p" + std::to_string(p), sink);
                lg.set_pattern("%n %l %v");
                std::atomic<int> errors{0};
                lg.set_error_handler([&](const std::string &) { ++errors; });
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([&, t] {
                        for (int m = 0; m < kMessages; ++m) {
                            if (m % 7 == 0)
                                lg.info("t{} m{} first\nsecond of p{} t{} m{}", t, m, p, t, m);
                            else
                                lg.info("t{} m{}", t, m);
                        }
                    });
                for (std::thread &t : threads) t.join();
                failures = errors;
            } catch (...) {
                failures = 1;
            }
            _exit(failures ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }

    // seen[{p, t, m}] = the number of the message's (first) line.
    std::map<std::tuple<int, int, int>, uint32_t> seen;
    const std::vector<clog::Line> lines = linesOf(path);
    for (size_t i = 0; i < lines.size(); ++i) {
        const clog::Line &l = lines[i];
        ASSERT_FALSE(l.cut || l.headless) << l.seq;
        int p = -1, t = -1, m = -1, end = 0;
        char word[16] = "";
        ASSERT_EQ(std::sscanf(l.text.c_str(), "p%d info t%d m%d%n %15s", &p, &t, &m, &end, word) >= 3, true)
            << "line " << l.seq << ": " << l.text;
        const bool twoLines = m % 7 == 0;
        ASSERT_EQ(l.text.substr(static_cast<size_t>(end)), twoLines ? " first" : "") << l.text;
        ASSERT_TRUE(seen.emplace(std::make_tuple(p, t, m), l.seq).second) << "twice: " << l.text;
        if (twoLines) {
            ASSERT_LT(i + 1, lines.size());
            const std::string second = "second of p" + std::to_string(p) + " t" + std::to_string(t) +
                                       " m" + std::to_string(m);
            EXPECT_EQ(lines[i + 1].seq, l.seq + 1);
            EXPECT_EQ(lines[i + 1].text, second);
            ++i;
        }
    }
    ASSERT_EQ(seen.size(), size_t{kProcs} * kThreads * kMessages);
    for (int p = 0; p < kProcs; ++p)
        for (int t = 0; t < kThreads; ++t)
            for (int m = 1; m < kMessages; ++m)
                EXPECT_LT(seen.at({p, t, m - 1}), seen.at({p, t, m})) << p << ' ' << t << ' ' << m;
}

TEST(SpdlogSink, MessageOfSeveralLinesIsStoredAsConsecutiveLines) {
    TempDir dir;
    const std::string path = dir.file("lines.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 8, 12));
    lg.logger.set_pattern("[%l] %v");
    // The second line is longer than a slot: its chunks stay together too.
    lg.logger.warn("one\nthe second line, in three chunks\nthree");
    lg.logger.info("after");
    EXPECT_TRUE(lg.errors.empty());
    const std::vector<clog::Line> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 4u);
    const char *want[] = {"[warning] one", "the second line, in three chunks", "three", "[info] after"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].seq, i);
        EXPECT_EQ(lines[i].text, want[i]);
    }
}

TEST(SpdlogSink, MessageTheLogCannotHoldGoesToTheErrorHandler) {
    TempDir dir;
    const std::string path = dir.file("small.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 2, 8));
    struct Case {
        std::string message, reason;
    } cases[] = {
        {"a line of more than two slots", clog_error_str(CLOG_ERR_TOOLONG)},
        {std::string("before\0after", 12), "NUL byte"},
    };
    for (const Case &c : cases) {
        lg.errors.clear();
        lg.logger.info(c.message);
        ASSERT_EQ(lg.errors.size(), 1u) << c.reason;
        EXPECT_NE(lg.errors[0].find("clog: clog_write_rec " + path + ": "), std::string::npos) << lg.errors[0];
        EXPECT_NE(lg.errors[0].find(c.reason), std::string::npos) << lg.errors[0];
        EXPECT_FALSE(clog::Log::open(path).newest()) << "stored part of: " << c.reason;
    }
    lg.errors.clear();
    lg.logger.info("fits");
    EXPECT_TRUE(lg.errors.empty());
    EXPECT_EQ(textsOf(path), std::vector<std::string>{"fits"});
}

TEST(SpdlogSink, ConstructorsThrowTheLibrarysMessage) {
    TempDir dir;
    clogtest::writeFile(dir.file("text.txt"), "not a log at all, just some text\n");
    struct Case {
        std::string path;
        bool create;
        std::string message;
    } cases[] = {
        {dir.file("missing.log"), false, "No such file or directory"},
        {dir.file("text.txt"), false, clog_error_str(CLOG_ERR_NOTCLOG)},
        {dir.file("text.txt"), true, clog_error_str(CLOG_ERR_NOTCLOG)},
        {dir.file("no-dir/new.log"), true, "No such file or directory"},
    };
    for (const Case &c : cases) {
        try {
            if (c.create) clog::spdlog_sink_st(c.path, 10, 40);
            else clog::spdlog_sink_st{c.path};
            ADD_FAILURE() << c.path << " opened";
        } catch (const spdlog::spdlog_ex &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("clog: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    // The failed creations left the file alone and nothing behind.
    EXPECT_EQ(clogtest::readFile(dir.file("text.txt")), "not a log at all, just some text\n");
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.path().c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"text.txt"});
}

TEST(SpdlogSink, ExistingLogIsOpenedNotReplaced) {
    TempDir dir;
    const std::string path = dir.file("kept.log");
    clog::Log::create(path, 5, 30).append("written before");
    auto logger = clog::spdlog_logger_st("kept", path, 100, 10);
    logger->set_pattern("%v");
    logger->info("and after");
    spdlog::drop("kept");
    clog::Log log = clog::Log::open(path);
    EXPECT_EQ(log.numLines(), 5u);
    EXPECT_EQ(textsOf(path), (std::vector<std::string>{"written before", "and after"}));
}

// Replacing the log under its name: the sink notices within about a second.
enum class Replace { RenameOver, RemoveAndCreate };

void PrintTo(Replace r, std::ostream *os) { *os << (r == Replace::RenameOver ? "rename over" : "remove and create"); }

class SpdlogSinkReplaced : public ::testing::TestWithParam<Replace> {};

TEST_P(SpdlogSinkReplaced, FollowsTheName) {
    TempDir dir;
    const std::string path = dir.file("app.log"), old = dir.file("old.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 10, 40));
    lg.logger.info("one");
    ASSERT_EQ(link(path.c_str(), old.c_str()), 0);
    if (GetParam() == Replace::RenameOver) {
        clog::Log::create(dir.file("next.log"), 6, 30).append("fresh");
        ASSERT_EQ(rename(dir.file("next.log").c_str(), path.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
        clog::Log::create(path, 6, 30).append("fresh");
    }
    sleepPastCheck();
    lg.logger.info("two");
    EXPECT_TRUE(lg.errors.empty());
    EXPECT_EQ(textsOf(path), (std::vector<std::string>{"fresh", "two"}));
    EXPECT_EQ(textsOf(old), std::vector<std::string>{"one"});
}

INSTANTIATE_TEST_SUITE_P(Ways, SpdlogSinkReplaced,
                         ::testing::Values(Replace::RenameOver, Replace::RemoveAndCreate),
                         [](const ::testing::TestParamInfo<Replace> &i) {
                             return i.param == Replace::RenameOver ? "RenameOver" : "RemoveAndCreate";
                         });

// A name that points to a file that is not a log yet: the sink keeps its log
// and takes the new one with the first message after it became a log.
TEST(SpdlogSink, KeepsItsLogUntilTheNewFileIsALog) {
    TempDir dir;
    const std::string path = dir.file("app.log"), old = dir.file("old.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 10, 40));
    lg.logger.info("one");
    ASSERT_EQ(link(path.c_str(), old.c_str()), 0);
    clogtest::writeFile(dir.file("empty"), "");
    ASSERT_EQ(rename(dir.file("empty").c_str(), path.c_str()), 0);
    sleepPastCheck();
    lg.logger.info("two");
    clog::Log::create(path, 6, 30).close();
    lg.logger.info("three");
    EXPECT_TRUE(lg.errors.empty());
    EXPECT_EQ(textsOf(old), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(textsOf(path), std::vector<std::string>{"three"});
}

// Enable once the library answers CLOG_ERR_NOTCLOG to a handle whose log was re-created in place.
TEST(SpdlogSink, DISABLED_ReopensLogRecreatedInPlace) {
    TempDir dir;
    const std::string path = dir.file("app.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 10, 80));
    lg.logger.info("one");
    // The same file, the same size, other slots: 5 of 177 bytes.
    clog::Log other = clog::Log::create(path, 5, 177);
    other.append("theirs");
    lg.logger.info("two");
    EXPECT_TRUE(lg.errors.empty());
    EXPECT_EQ(textsOf(path), (std::vector<std::string>{"theirs", "two"}));
}

} // namespace
