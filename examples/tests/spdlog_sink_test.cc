// Test labels: threads
// The spdlog sink against the distribution's spdlog: several processes and
// threads into one log, threads in the library together, messages of several
// lines, messages the log cannot hold, failures, a log that changes under
// running threads, and the tools' line form.
#include "clog_spdlog.hpp"
#include "lineform.h"
#include "lineform_cases.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// The library's data syncs, seen by the tests: this definition stands in
// for the C library's in libclog (the program's own symbols come first), so
// the tests can count syncs and make them fail.
namespace {
std::atomic<int> syncCalls{0};
std::atomic<int> syncFailure{0}; // an errno to fail with, 0 to sync
} // namespace

extern "C" int fdatasync(int fd) {
    syncCalls.fetch_add(1);
    if (const int e = syncFailure.load()) {
        errno = e;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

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

// Waits up to five seconds for a flag.
bool waitFor(const std::atomic<bool> &flag) {
    for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// A pattern flag that writes nothing and calls a function with the message:
// a way to see when, and in which order, messages are formatted.
class HookFlag final : public spdlog::custom_flag_formatter {
public:
    using Hook = std::function<void(const std::string &)>;
    explicit HookFlag(std::shared_ptr<Hook> hook) : hook_(std::move(hook)) {}
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &) override {
        (*hook_)(std::string(msg.payload.data(), msg.payload.size()));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::unique_ptr<custom_flag_formatter>(new HookFlag(hook_));
    }

private:
    std::shared_ptr<Hook> hook_;
};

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

// A thread waiting in the library for a busy file lock keeps no other thread
// from formatting its message and joining it there.
TEST(SpdlogSinkThreads, FormatsWhileAnotherThreadIsInTheLibrary) {
    TempDir dir;
    const std::string path = dir.file("busy.log");
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, 10, 40));
    std::atomic<bool> aFormatted{false}, aReturned{false}, bFormatted{false}, bAfterA{false};
    auto hook = std::make_shared<HookFlag::Hook>([&](const std::string &text) {
        if (text == "a") aFormatted = true;
        if (text == "b") {
            bAfterA = aReturned.load();
            bFormatted = true;
        }
    });
    auto f = std::unique_ptr<spdlog::pattern_formatter>(new spdlog::pattern_formatter());
    f->add_flag<HookFlag>('j', hook);
    f->set_pattern("%v%j");
    lg.sink->set_formatter(std::move(f));

    // Another process holds the file lock until told to let it go.
    clogtest::LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.held());

    std::thread a([&] {
        lg.logger.info("a");
        aReturned = true;
    });
    ASSERT_TRUE(waitFor(aFormatted));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a is waiting for the lock
    std::thread b([&] { lg.logger.info("b"); });
    const bool formatted = waitFor(bFormatted);
    holder.release();
    a.join();
    b.join();

    ASSERT_TRUE(formatted);
    EXPECT_FALSE(bAfterA) << "the second message was formatted only after the first was stored";
    EXPECT_TRUE(lg.errors.empty()) << lg.errors[0];
    const std::vector<std::string> texts = textsOf(path);
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(texts.size(), 2u);
}

// Threads logging through one sink while the log is replaced under them:
// retired by the program that puts another log in its place, or created
// again in place. Every message is stored whole, and once: the messages
// before the replacement in the old log (read when it is retired; a log
// created again in place keeps none), every message begun after it in the
// new one. The pattern is set again meanwhile, as a program may at any time.
enum class Change { Retired, RecreatedInPlace };

void PrintTo(Change c, std::ostream *os) { *os << (c == Change::Retired ? "retired" : "re-created in place"); }

class SpdlogSinkThreadsReplaced : public ::testing::TestWithParam<Change> {};

TEST_P(SpdlogSinkThreadsReplaced, EveryMessageStoredOnce) {
    TempDir dir;
    const std::string path = dir.file("app.log"), next = dir.file("next.log");
    constexpr int kThreads = 4, kAfter = 150, kMost = 5000;
    constexpr uint32_t kSlots = kThreads * kMost;
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(path, kSlots, 40));
    std::mutex errorsMutex;
    lg.logger.set_error_handler([&](const std::string &m) {
        std::lock_guard<std::mutex> g(errorsMutex);
        lg.errors.push_back(m);
    });

    std::atomic<int> logged{0};
    std::atomic<bool> replaced{false};
    std::vector<int> sent(kThreads, 0), firstAfter(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Until kAfter messages begun after the replacement are logged.
            for (int m = 0; m < kMost; ++m) {
                // A thread that has used up its share before the replacement
                // waits for it: kAfter messages after it must still fit.
                if (m == kMost - kAfter)
                    while (!replaced.load()) std::this_thread::yield();
                const bool after = replaced.load();
                if (after && firstAfter[t] < 0) firstAfter[t] = m;
                if (after && m - firstAfter[t] == kAfter) break;
                lg.logger.info("t{} m{}", t, m);
                ++sent[t];
                ++logged;
            }
        });

    while (logged.load() < 200) std::this_thread::yield();
    lg.sink->set_pattern("%v");
    std::vector<std::string> before; // the old log's texts, read as it is retired
    if (GetParam() == Change::Retired) {
        clog::Log::create(next, kSlots, 40).close();
        clog::Log old = clog::Log::open(path, clog::Mode::ReadWrite);
        struct Ctx {
            std::vector<std::string> *texts;
            const std::string *from, *to;
        } ctx{&before, &next, &path};
        const int rc = clog_retire(
            old.native(),
            [](void *p, ClogObject *h) -> int {
                auto *c = static_cast<Ctx *>(p);
                uint32_t first = 0, last = 0;
                if (clog_first_abs_rec(h, &first) == CLOG_OK && clog_last_abs_rec(h, &last) == CLOG_OK)
                    for (uint32_t from = first; from - first <= last - first;) {
                        uint32_t seen = from;
                        auto keep = [](void *v, uint32_t seq, const char *text, size_t len, int flags) -> int {
                            auto *pair = static_cast<std::pair<std::vector<std::string> *, uint32_t *> *>(v);
                            pair->first->push_back(flags ? "cut: " + std::string(text, len) : std::string(text, len));
                            *pair->second = seq + 1;
                            return 0;
                        };
                        std::pair<std::vector<std::string> *, uint32_t *> into{c->texts, &seen};
                        if (clog_read_range(h, from, last - from + 1, keep, &into) != CLOG_OK || seen == from) return 1;
                        from = seen;
                    }
                return rename(c->from->c_str(), c->to->c_str());
            },
            &ctx);
        ASSERT_EQ(rc, CLOG_OK);
    } else {
        clog::Log::create(path, kSlots, 40).close();
    }
    replaced = true;
    for (std::thread &t : threads) t.join();
    EXPECT_TRUE(lg.errors.empty()) << lg.errors.size() << " errors, the first: " << lg.errors[0];

    // where[{t, m}]: 0 in the old log, 1 in the new one.
    std::map<std::pair<int, int>, int> where;
    auto note = [&](const std::string &text, int which) {
        int t = -1, m = -1, end = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "t%d m%d%n", &t, &m, &end), 2) << text;
        ASSERT_EQ(static_cast<size_t>(end), text.size()) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads && m >= 0 && m < sent[t]) << text;
        ASSERT_TRUE(where.emplace(std::make_pair(t, m), which).second) << "twice: " << text;
    };
    for (const std::string &text : before) note(text, 0);
    for (const clog::Line &l : linesOf(path)) {
        ASSERT_FALSE(l.cut || l.headless) << l.text;
        note(l.text, 1);
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_GE(firstAfter[t], 0);
        for (int m = 0; m < sent[t]; ++m) {
            const auto it = where.find({t, m});
            if (GetParam() == Change::Retired || m >= firstAfter[t]) {
                ASSERT_NE(it, where.end()) << "lost: t" << t << " m" << m;
            }
            if (m >= firstAfter[t] && it != where.end()) {
                EXPECT_EQ(it->second, 1) << "t" << t << " m" << m;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, SpdlogSinkThreadsReplaced, ::testing::Values(Change::Retired, Change::RecreatedInPlace),
                         [](const ::testing::TestParamInfo<Change> &i) {
                             return i.param == Change::Retired ? "Retired" : "RecreatedInPlace";
                         });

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

// The library answers CLOG_ERR_NOTCLOG to a handle whose log was re-created
// in place: the sink opens the new log by name.
TEST(SpdlogSink, ReopensLogRecreatedInPlace) {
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

// The tools' line form, read back by the tools' own reader: UTC stamps
// whatever the zone, the severity of each level, host, facility and tag as
// given (a '%' in them is no pattern flag, a space no end of the tag), the
// pid.
TEST(SpdlogLineForm, WritesTheToolsForm) {
    const char *zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: local time would show
    tzset();
    TempDir dir;
    const std::string path = dir.file("form.log");
    auto sink = std::make_shared<clog::spdlog_sink_st>(path, 20, 120);
    spdlog::logger lg("form", sink);
    lg.set_level(spdlog::level::trace);
    struct Case {
        spdlog::level::level_enum level;
        int severity;
    } cases[] = {
        {spdlog::level::trace, 7}, {spdlog::level::debug, 7}, {spdlog::level::info, 6},
        {spdlog::level::warn, 4},  {spdlog::level::err, 3},   {spdlog::level::critical, 2},
    };
    sink->set_formatter(clog::spdlog_line_formatter("my app%v", "local3", "web-1"));
    const std::time_t start = std::time(nullptr);
    for (const Case &c : cases) lg.log(c.level, "message at {}", c.severity);
    const std::time_t end = std::time(nullptr);
    sink->set_formatter(clog::spdlog_line_formatter("app"));
    lg.info("on this host");
    if (zone) setenv("TZ", savedZone.c_str(), 1);
    else unsetenv("TZ");
    tzset();

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::vector<std::string> texts = textsOf(path);
    ASSERT_EQ(texts.size(), std::size(cases) + 1);
    for (size_t i = 0; i <= std::size(cases); ++i) {
        clogtools::LineFields f;
        ASSERT_TRUE(clogtools::parseLine(texts[i], &f)) << texts[i];
        EXPECT_TRUE(f.seconds >= start && f.seconds <= end + 1) << texts[i] << " is not the time in UTC";
        EXPECT_EQ(f.pid, std::to_string(getpid()));
        const bool last = i == std::size(cases);
        EXPECT_EQ(f.host, last ? host : "web-1");
        EXPECT_EQ(f.facility, last ? 1 : 19) << texts[i];
        EXPECT_EQ(f.severity, last ? 6 : cases[i].severity) << texts[i];
        EXPECT_EQ(f.tag, last ? "app" : "my_app%v");
        EXPECT_EQ(f.message, last ? "on this host" : "message at " + std::to_string(cases[i].severity));
    }
}

// A message with newlines through the sink is one record: its lines stored
// by one call, each after the first a continuation line with its fields,
// a blank line inside kept; the next message is a record of its own.
TEST(SpdlogLineForm, AMessageOfSeveralLinesIsOneRecord) {
    TempDir dir;
    const std::string path = dir.file("lines.log");
    auto sink = std::make_shared<clog::spdlog_sink_st>(path, 20, 120);
    spdlog::logger lg("lines", sink);
    sink->set_formatter(clog::spdlog_line_formatter("app", "daemon", "h"));
    lg.error("failed:\n\n  at step {}\n", 2);
    lg.warn("next");
    const std::vector<std::string> texts = textsOf(path);
    ASSERT_EQ(texts.size(), 4u);
    std::vector<clogtools::LineFields> f(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(clogtools::parseLine(texts[i], &f[i])) << texts[i];
    EXPECT_FALSE(f[0].continued);
    EXPECT_TRUE(clogtools::continues(f[0], f[1]));
    EXPECT_TRUE(clogtools::continues(f[1], f[2]));
    EXPECT_FALSE(f[3].continued);
    EXPECT_FALSE(clogtools::continues(f[2], f[3]));
    EXPECT_EQ(f[0].message, "failed:");
    EXPECT_EQ(f[1].message, "");
    EXPECT_EQ(f[2].message, "  at step 2");
    EXPECT_EQ(f[3].message, "next");
    EXPECT_EQ(f[2].tag, "app");
    EXPECT_EQ(f[2].pid, std::to_string(getpid()));
    EXPECT_EQ(f[2].severity, 3);
    EXPECT_EQ(f[2].facility, 3);
    EXPECT_EQ(texts[2].substr(0, 27), texts[0].substr(0, 27));
}

// The spdlog settings for durability: flush() syncs the log, so flush_on
// syncs after the messages of its level and worse only, and a failed sync
// reaches the error handler; set_sync(Each) syncs every message.
TEST(SpdlogSink, FlushSyncsTheLog) {
    TempDir dir;
    Logged lg(std::make_shared<clog::spdlog_sink_mt>(dir.file("durable.log"), 10, 40));
    lg.logger.flush_on(spdlog::level::err);
    const int before = syncCalls.load();
    lg.logger.info("not yet");
    lg.logger.warn("nor this");
    EXPECT_EQ(syncCalls.load(), before);
    lg.logger.error("synced");
    EXPECT_EQ(syncCalls.load(), before + 1);
    lg.logger.flush();
    EXPECT_EQ(syncCalls.load(), before + 2);

    syncFailure = EIO;
    lg.logger.critical("the sync fails");
    syncFailure = 0;
    ASSERT_EQ(lg.errors.size(), 1u);
    EXPECT_NE(lg.errors[0].find("clog: clog_sync"), std::string::npos) << lg.errors[0];
    EXPECT_NE(lg.errors[0].find(std::strerror(EIO)), std::string::npos) << lg.errors[0];

    lg.logger.flush_on(spdlog::level::off);
    lg.sink->set_sync(clog::Sync::Each);
    const int each = syncCalls.load();
    lg.logger.info("one");
    lg.logger.info("two");
    EXPECT_GE(syncCalls.load(), each + 2);
    EXPECT_EQ(textsOf(dir.file("durable.log")),
              (std::vector<std::string>{"not yet", "nor this", "synced", "the sync fails", "one", "two"}));
}

// The line form's one table of cases, which the tools' formatter and both
// bindings are tested against too. The pid is the process's own: rows with
// another numeric pid expect this one, rows with other pids are skipped.
TEST(SpdlogLineForm, TheSharedTableOfCases) {
    const std::vector<clogtest::LineFormCase> rows = clogtest::readLineFormCases(CLOG_LINEFORM_CASES);
    ASSERT_GT(rows.size(), 30u);
    const std::map<std::string, spdlog::level::level_enum> levels = {
        {"crit", spdlog::level::critical}, {"err", spdlog::level::err}, {"warning", spdlog::level::warn},
        {"info", spdlog::level::info},     {"debug", spdlog::level::debug}};
    int checked = 0;
    for (const clogtest::LineFormCase &c : rows) {
        SCOPED_TRACE(c.name);
        if (c.pid.empty() || c.pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto f = clog::spdlog_line_formatter(c.tag, c.facility, c.host);
        spdlog::details::log_msg msg("app", levels.at(c.severity), spdlog::string_view_t(c.message.data(), c.message.size()));
        msg.time = std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds) +
                                                         std::chrono::microseconds(c.micros));
        spdlog::memory_buf_t out;
        f->format(msg, out);
        std::string got(out.data(), out.size());
        ASSERT_FALSE(got.empty());
        if (got.back() == '\n') got.pop_back();
        std::string want = c.line;
        const std::string from = "[" + c.pid + "]: ", to = "[" + std::to_string(getpid()) + "]: ";
        size_t at = want.find(from);
        ASSERT_NE(at, std::string::npos);
        // On every line of a record of several.
        for (; at != std::string::npos; at = want.find(from, at + to.size())) want.replace(at, from.size(), to);
        EXPECT_EQ(got, want);
        ++checked;
    }
    EXPECT_GT(checked, 30);
    EXPECT_THROW(clog::spdlog_line_formatter("app", "nowhere"), spdlog::spdlog_ex);
}

} // namespace
