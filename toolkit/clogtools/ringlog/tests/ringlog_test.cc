// Runs the built ringlog with arguments and with standard input from a
// pipe, then reads back through the library what it stored.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRinglog = RINGLOG_PATH;
const std::string kUsageLine = "Usage: ringlog [-p PRIORITY] [-t TAG] [-i | --id[=ID]] [-s] [--no-time] [--sync] FILE [TEXT...]\n";

// Eight slots of 20 bytes: a line of up to 128 bytes fits (in 7 slots),
// one of 129 bytes or more does not.
constexpr uint32_t kSlots = 8, kLineSize = 20;
const std::string kTooLong(129, 'z');
const std::string kLongest(128, 'y');

// Cases run with --no-time, so that what is stored can be written down;
// the time stamps have tests of their own.
struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::vector<std::string> stored;
    bool usage = false;
    std::string out = "";
};

class RinglogTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir_.file("notlog"), "not a log at all, just some text\n");
    }

    // Every case runs on a fresh log named "log".
    void runCases(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE("ringlog" + quoted(c.args) + " <<< '" + c.input.substr(0, 60) + "'");
            {
                Log log;
                ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
            }
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "--no-time");
            const Result r = run(kRinglog, args, c.input, dir_.path());
            EXPECT_EQ(r.status, c.status);
            if (c.usage) EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
            else EXPECT_EQ(r.out, c.out);
            if (c.usage && c.out.empty()) EXPECT_EQ(r.err.substr(0, kUsageLine.size()), kUsageLine);
            else EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(storedTexts(dir_.file("log")), c.stored);
        }
    }

    TempDir dir_;
};

TEST_F(RinglogTest, TextFromArguments) {
    const std::string refused = "ringlog: log: line too long for this log; not stored\n";
    runCases({
        {{"log", "hello"}, "", 0, "", {"hello"}},
        {{"log", "hello", "big", "world"}, "", 0, "", {"hello big world"}},
        {{"-t", "app", "log", "started", "ok"}, "", 0, "", {"app: started ok"}},
        // Options anywhere before "--", as logger takes them; after it every
        // word is text.
        {{"log", "-t", "x", "hello"}, "", 0, "", {"x: hello"}},
        {{"-t", "t", "log", "disk", "--tag=u", "full"}, "", 0, "", {"u: disk full"}},
        {{"log", "--tag", "v", "w"}, "", 0, "", {"v: w"}},
        {{"log", "x", "--", "-t", "y", "-h"}, "", 0, "", {"x -t y -h"}},
        {{"--", "log", "x"}, "", 0, "", {"x"}},
        {{"-t", "a", "--", "log", "-p", "err"}, "", 0, "", {"a: -p err"}},
        {{"-t", "a", "--id=4242", "log", "x"}, "", 0, "", {"a[4242]: x"}},
        {{"--id=", "log", "x"}, "", 1, "ringlog: invalid id ''\nTry 'ringlog --help'.\n", {}},
        {{"--id=12a", "log", "x"}, "", 1, "ringlog: invalid id '12a'\nTry 'ringlog --help'.\n", {}},
        {{"log", "x", "-q"}, "", 1, "ringlog: unknown option -q\nTry 'ringlog --help'.\n", {}},
        {{"log", "x", "-t"}, "", 1, "ringlog: option -t needs a value\nTry 'ringlog --help'.\n", {}},
        {{"log", "x", "--tag"}, "", 1, "ringlog: option --tag needs a value\nTry 'ringlog --help'.\n", {}},
        {{"--stderr=1", "log", "x"}, "", 1, "ringlog: unknown option --stderr=1\nTry 'ringlog --help'.\n", {}},
        // One line whatever the words hold.
        {{"log", "two\nlines", "here"}, "", 0, "", {"two lines here"}},
        {{"-t", "a\nb", "log", "x"}, "", 0, "", {"a b: x"}},
        {{"log", " spaced  out "}, "", 0, "", {" spaced  out "}},
        {{"log", kLongest}, "", 0, "", {kLongest}},
        {{"--sync", "log", "durable", "line"}, "", 0, "", {"durable line"}},
        // Nothing to store: the log keeps no empty line.
        {{"log", ""}, "", 0, "", {}},
        // The text arguments win over standard input.
        {{"log", "arg"}, "from input\n", 0, "", {"arg"}},
        {{"log", kTooLong}, "", 1, refused, {}},
        {{"-t", "tag", "log", kLongest}, "", 1, refused, {}},
        {{"log", std::string(70000, 'w')}, "", 1, refused, {}},
        // Refusals.
        {{}, "", 1, "", {}, true},
        {{"-t"}, "", 1, "ringlog: option -t needs a value\nTry 'ringlog --help'.\n", {}},
        {{"-x", "log", "hi"}, "", 1, "ringlog: unknown option -x\nTry 'ringlog --help'.\n", {}},
        {{"--bogus", "log", "hi"}, "", 1, "ringlog: unknown option --bogus\nTry 'ringlog --help'.\n", {}},
        {{"missing.log", "hi"}, "", 1, "ringlog: missing.log: No such file or directory\n", {}},
        {{"notlog", "hi"}, "", 1, "ringlog: notlog: not a circular log (or damaged header)\n", {}},
    });
}

TEST_F(RinglogTest, LinesFromStandardInput) {
    const std::string longLine(70000, 'q');
    runCases({
        {{"log"}, "one\ntwo\nthree\n", 0, "", {"one", "two", "three"}},
        {{"-t", "app", "log"}, "one\ntwo\n", 0, "", {"app: one", "app: two"}},
        {{"--sync", "log"}, "one\ntwo\n", 0, "", {"one", "two"}},
        // A last line without its newline counts; empty lines are skipped.
        {{"log"}, "\n\nfirst\n\n\nlast", 0, "", {"first", "last"}},
        {{"log"}, "", 0, "", {}},
        // NUL bytes become spaces; other bytes are kept.
        {{"log"}, std::string("a\0b\0\0c\n\0\n", 9), 0, "", {"a b  c", " "}},
        {{"log"}, "tab\there\r\n\x01\xff\n", 0, "", {"tab\there\r", "\x01\xff"}},
        {{"log"}, kLongest + "\n", 0, "", {kLongest}},
        // A line the log cannot hold is reported by its number and skipped;
        // the lines around it are stored.
        {{"log"},
         "one\n" + kTooLong + "\nthree\n",
         1,
         "ringlog: log: line 2 of standard input is too long for this log; skipped\n",
         {"one", "three"}},
        // -s shows what was stored, not the line left out.
        {{"-s", "log"},
         "one\n" + kTooLong + "\nthree\n",
         1,
         "one\nthree\nringlog: log: line 2 of standard input is too long for this log; skipped\n",
         {"one", "three"}},
        {{"-t", "t", "log"},
         "a\n\n" + kLongest + "\nb\n" + kTooLong,
         1,
         "ringlog: log: line 3 of standard input is too long for this log; skipped\n"
         "ringlog: log: line 5 of standard input is too long for this log; skipped\n",
         {"t: a", "t: b"}},
        // Longer than any log holds: dropped while it is read.
        {{"log"},
         longLine + "\nok\n" + longLine,
         1,
         "ringlog: log: line 1 of standard input is too long for this log; skipped\n"
         "ringlog: log: line 3 of standard input is too long for this log; skipped\n",
         {"ok"}},
    });
}

// Each line is stored as it arrives, not when the input ends; a partial
// line waits for its newline.
TEST_F(RinglogTest, StoresLinesAsTheyArrive) {
    const std::string path = dir_.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 16, 30));
    }
    Process p(kRinglog, {"--no-time", "-t", "p", path}, true);
    ASSERT_TRUE(p.write("first\n"));
    ASSERT_TRUE(waitForTexts(path, {"p: first"}));
    ASSERT_TRUE(p.write("second\nthi"));
    ASSERT_TRUE(waitForTexts(path, {"p: first", "p: second"}));
    // "thi" has no newline yet: stored on its own it would stand before
    // "third" in the log.
    ASSERT_TRUE(p.write("rd\nlast"));
    ASSERT_TRUE(waitForTexts(path, {"p: first", "p: second", "p: third"}));
    p.closeInput();
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(storedTexts(path), (std::vector<std::string>{"p: first", "p: second", "p: third", "p: last"}));
}

// Peak resident memory of a running process, in kB, -1 if unknown. Read
// while it runs: the peak of its own program, not of the test it was
// forked from.
long peakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return -1;
}

// Memory does not grow with the input: a huge line without a newline and
// a long stream of lines take about what a short input takes.
TEST_F(RinglogTest, MemoryStaysBounded) {
    const std::string path = dir_.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 64, 40));
    }
    // Feeds input, waits until `last` is the newest stored line, and gives
    // the peak memory of ringlog up to then.
    const auto peakAfter = [&](const std::string &input, const std::string &last) -> long {
        Process p(kRinglog, {"--no-time", path}, true);
        if (!p.write(input)) return -1;
        waitUntil(
            [&] {
                const std::vector<std::string> texts = storedTexts(path);
                return !texts.empty() && texts.back() == last;
            },
            10000);
        const long kb = peakKb(p.pid());
        p.closeInput();
        p.finish(5000);
        return kb;
    };
    const long small = peakAfter("x\n", "x");
    ASSERT_GT(small, 0);

    std::string input;
    for (int k = 0; input.size() < (16u << 20); ++k) input += "stream line " + std::to_string(k) + "\n";
    input += std::string(16u << 20, 'h') + "\nend\n";
    const long big = peakAfter(input, "end");
    ASSERT_GT(big, 0);
    EXPECT_LT(big - small, 8 * 1024) << "kB more than for a two-byte input";
}

// ---- Time stamps ----

// Microseconds since the epoch of a leading "YYYY-MM-DDTHH:MM:SS.uuuuuuZ "
// and the text after it; -1 when the line does not begin with one.
long long stampOf(const std::string &line, std::string *rest) {
    int Y, M, D, h, m, sec, us, n = 0;
    if (line.size() < 28 || line[10] != 'T' || line[26] != 'Z' || line[27] != ' ') return -1;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%n", &Y, &M, &D, &h, &m, &sec, &us, &n) != 7 || n != 26)
        return -1;
    struct tm tm = {};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    *rest = line.substr(28);
    return static_cast<long long>(timegm(&tm)) * 1000000 + us;
}

long long nowUs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The name of the user the test runs as: ringlog's tag when none is given.
std::string userName() {
    const struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

// Every stored line is in the tools' form: the time it was taken in (UTC
// with microseconds), this host, the priority (user.notice unless -p says
// otherwise), the tag (the user's name unless -t gives one) with the pid
// under -i, then the text. The whole line counts towards what a log can
// hold; -s shows each stored line on standard error too.
TEST_F(RinglogTest, LinesAreInTheToolsForm) {
    struct Stamped {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<std::string> texts; // after the stamp; "PID" stands for ringlog's pid
        bool echoed = false;
    };
    const std::string host = hostName(), user = userName();
    const std::string head = host + " user.notice " + user + ": ";
    const size_t room = 128 - 28 - head.size(); // what a line of 128 bytes leaves for the text
    if (host.size() + user.size() > 60) GTEST_SKIP() << "host and user names too long for these logs";
    const std::string fits(room, 'f'), tooLong(room + 1, 'g');
    const std::vector<Stamped> cases = {
        {{"log", "hello", "world"}, "", 0, {head + "hello world"}},
        {{"-t", "web", "log", "started"}, "", 0, {host + " user.notice web: started"}},
        {{"-t", "web", "log"}, "GET /\n\nGET /x\n", 0, {host + " user.notice web: GET /", host + " user.notice web: GET /x"}},
        {{"-p", "daemon.err", "-t", "db", "log", "down"}, "", 0, {host + " daemon.err db: down"}},
        {{"-p", "warning", "log", "low"}, "", 0, {host + " user.warning " + user + ": low"}},
        {{"-p", "16.7", "-t", "x", "log", "n"}, "", 0, {host + " local0.debug x: n"}},
        {{"-p", "auth.crit", "-i", "-t", "sshd", "log", "bad"}, "", 0, {host + " auth.crit sshd[PID]: bad"}},
        // Options after FILE and the text's first words, long forms, and one
        // number for the priority: facility * 8 + severity.
        {{"-t", "t", "log", "-p", "err", "disk full"}, "", 0, {host + " user.err t: disk full"}},
        {{"log", "--priority=local0.err", "--tag=q", "x"}, "", 0, {host + " local0.err q: x"}},
        {{"log", "--priority", "daemon.info", "--tag", "q", "x"}, "", 0, {host + " daemon.info q: x"}},
        {{"-p", "11", "-t", "x", "log", "n"}, "", 0, {host + " user.err x: n"}},
        {{"-p", "27", "-t", "x", "log", "n"}, "", 0, {host + " daemon.err x: n"}},
        {{"-p", "191", "-t", "x", "log", "n"}, "", 0, {host + " local7.debug x: n"}},
        {{"-p", "3", "-t", "x", "log", "n"}, "", 0, {host + " user.err x: n"}},
        // --id takes its value only after "=": without one it gives the pid.
        {{"-t", "a", "log", "--id", "4242", "x"}, "", 0, {host + " user.notice a[PID]: 4242 x"}},
        {{"-t", "a", "log", "--id=4242", "x"}, "", 0, {host + " user.notice a[4242]: x"}},
        {{"-i", "log"}, "a\nb\n", 0, {host + " user.notice " + user + "[PID]: a", host + " user.notice " + user + "[PID]: b"}},
        // A tag is one word of the form: what may not stand in it becomes '_'.
        {{"-t", "my app:1", "log", "x"}, "", 0, {host + " user.notice my_app_1: x"}},
        // No tag: a text that would read back as a tag gets "-: " before it.
        {{"-t", "", "log", "key: value"}, "", 0, {host + " user.notice -: key: value"}},
        {{"-s", "-t", "e", "log", "seen"}, "", 0, {host + " user.notice e: seen"}, true},
        {{"-s", "-t", "e", "log"}, "one\ntwo\n", 0, {host + " user.notice e: one", host + " user.notice e: two"}, true},
        {{"log", fits}, "", 0, {head + fits}},
        {{"log", tooLong}, "", 1, {}},
        {{"log"}, "a\n" + tooLong + "\nb\n", 1, {head + "a", head + "b"}},
    };
    for (const Stamped &c : cases) {
        SCOPED_TRACE("ringlog" + quoted(c.args));
        {
            Log log;
            ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
        }
        const long long before = nowUs();
        Process p(kRinglog, c.args, true, dir_.path());
        p.write(c.input);
        p.closeInput();
        const pid_t pid = p.pid();
        const int status = p.finish(10000);
        const long long after = nowUs();
        EXPECT_EQ(status, c.status) << p.err();
        const std::vector<std::string> stored = storedTexts(dir_.file("log"));
        ASSERT_EQ(stored.size(), c.texts.size());
        long long last = 0;
        std::string echo;
        for (size_t k = 0; k < stored.size(); ++k) {
            std::string rest, want = c.texts[k];
            const size_t at = want.find("[PID]");
            if (at != std::string::npos) want.replace(at, 5, "[" + std::to_string(pid) + "]");
            const long long t = stampOf(stored[k], &rest);
            EXPECT_GE(t, before) << stored[k];
            EXPECT_LE(t, after) << stored[k];
            EXPECT_GE(t, last) << "stamps go back";
            last = t;
            EXPECT_EQ(rest, want);
            echo += stored[k] + "\n";
        }
        if (c.echoed) {
            EXPECT_EQ(p.err(), echo);
        } else if (c.status == 0) {
            EXPECT_EQ(p.err(), "");
        }
    }
}

// Refused priorities.
TEST_F(RinglogTest, PriorityOutsideTheTables) {
    {
        Log log;
        ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
    }
    for (const std::string pri : {"bogus", "user.", ".err", "user.loud", "192", "1000", "-1", "daemon.8", "24.1", "user.err.x"}) {
        const Result r = run(kRinglog, {"-p", pri, "log", "x"}, "", dir_.path());
        EXPECT_EQ(r.status, 1) << pri;
        EXPECT_EQ(r.err, "ringlog: invalid priority '" + pri + "'\nTry 'ringlog --help'.\n");
    }
    EXPECT_EQ(storedTexts(dir_.file("log")), std::vector<std::string>{});
}

// --no-time stores the text alone, after "TAG: " with -t and "TAG[PID]: "
// with -i.
TEST_F(RinglogTest, WithoutTheTimeTheTextAlone) {
    runCases({
        {{"-p", "daemon.err", "log", "plain"}, "", 0, "", {"plain"}},
        {{"-s", "-t", "a", "log", "x"}, "", 0, "a: x\n", {"a: x"}},
    });
    {
        Log log;
        ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
    }
    Process p(kRinglog, {"--no-time", "-i", "-t", "a", "log", "x"}, false, dir_.path());
    const pid_t pid = p.pid();
    ASSERT_EQ(p.finish(10000), 0) << p.err();
    EXPECT_EQ(storedTexts(dir_.file("log")), std::vector<std::string>{"a[" + std::to_string(pid) + "]: x"});
}

TEST_F(RinglogTest, HelpAndVersion) {
    for (const char *help : {"-h", "--help"}) {
        const Result r = run(kRinglog, {help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, kUsageLine.size()), kUsageLine);
        EXPECT_EQ(r.err, "");
    }
    const Result v = run(kRinglog, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "ringlog (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." + std::to_string(CLOG_VERSION_MINOR) +
                         "." + std::to_string(CLOG_VERSION_PATCH) + "\n");
}

// ---- A log replaced under a running writer ----

// A new log moved in under the name: the writer looks at the name at every
// append here (once a second by default) and goes on in the new log;
// nothing goes into the file that no name leads to any more.
TEST_F(RinglogTest, WriterFollowsALogReplacedUnderItsName) {
    const NameCheckedEveryTime everyTime;
    const std::string path = dir_.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 16, 30));
    }
    Process p(kRinglog, {"--no-time", path}, true);
    ASSERT_TRUE(p.write("one\n"));
    ASSERT_TRUE(waitForTexts(path, {"one"}));
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(dir_.file("new"), 8, 20));
        ASSERT_EQ(fresh.append("new log"), CLOG_OK);
    }
    ASSERT_EQ(rename(dir_.file("new").c_str(), path.c_str()), 0);
    ASSERT_TRUE(p.write("two\n"));
    ASSERT_TRUE(waitForTexts(path, {"new log", "two"})) << p.err();
    // Removed and made again under the name.
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        Log again;
        ASSERT_TRUE(again.create(path, 8, 20));
    }
    ASSERT_TRUE(p.write("three\nfour\n"));
    ASSERT_TRUE(waitForTexts(path, {"three", "four"})) << p.err();
    p.closeInput();
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.err(), "");
}

// A log replaced and retired under a running writer, as the project's
// commands replace one: the append the old log refuses is made in the new
// one at once, not after the writer's next look at the name (once a second
// by default); the old log gets nothing more.
TEST_F(RinglogTest, WriterGoesOnInTheLogThatReplacedARetiredOne) {
    const std::string path = dir_.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 16, 30));
    }
    ASSERT_EQ(link(path.c_str(), dir_.file("old").c_str()), 0);
    Process p(kRinglog, {"--no-time", path}, true);
    ASSERT_TRUE(p.write("one\n"));
    ASSERT_TRUE(waitForTexts(path, {"one"}));
    const auto t0 = Clock::now();
    ASSERT_EQ(replaceLog(path, Replacement::Fresh, 8, 20), CLOG_OK);
    ASSERT_TRUE(p.write("two\n"));
    ASSERT_TRUE(waitForTexts(path, {"two"}, 800)) << p.err();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(800));
    EXPECT_EQ(retiredTexts(dir_.file("old")), std::vector<std::string>{"one"});
    p.closeInput();
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.err(), "");
}

// The library answers 7 for a log re-created in place under an open handle:
// the writer opens the new log by name and goes on.
TEST_F(RinglogTest, WriterFollowsALogRecreatedInPlace) {
    const std::string path = dir_.file("log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 10, 80));
    }
    Process p(kRinglog, {"--no-time", path}, true);
    ASSERT_TRUE(p.write("one\n"));
    ASSERT_TRUE(waitForTexts(path, {"one"}));
    {
        // Same file, same size, another geometry: 5 slots of 194 bytes.
        Log again;
        ASSERT_TRUE(again.create(path, 5, 177));
        ASSERT_EQ(again.append("a\nb"), CLOG_OK);
    }
    ASSERT_TRUE(p.write("two\n"));
    ASSERT_TRUE(waitForTexts(path, {"a", "b", "two"})) << p.err();
    p.closeInput();
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.err(), "");
}

// A value given to a long option that takes none: the word is named as
// typed, not as the code getopt keeps for the option.
TEST_F(RinglogTest, ValueGivenToAnOptionThatTakesNone) {
    for (const std::string word : {"--help=x", "--no-time=1"}) {
        const Result r = run(kRinglog, {word, "log", "hi"}, "", dir_.path());
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "ringlog: unknown option " + word + "\nTry 'ringlog --help'.\n");
    }
}

} // namespace

namespace {

// How many data syncs ringlog makes for `args`, counted by strace; -1 when
// it could not be traced.
int syncsOf(const std::string &strace, const TempDir &dir, const std::vector<std::string> &args,
            const std::string &input) {
    const std::string trace = dir.file("trace");
    std::vector<std::string> all = {"-f", "-e", "trace=fsync,fdatasync,msync", "-o", trace, kRinglog, "--no-time"};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = run(strace, all, input, dir.path());
    if (r.status != 0) return -1;
    std::istringstream lines(readFile(trace));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("sync(") != std::string::npos && line.find("= 0") != std::string::npos) ++n;
    return n;
}

// --sync: every store is followed by a sync before ringlog goes on or
// exits; without it ringlog makes none.
TEST_F(RinglogTest, SyncOption) {
    const std::string strace = findProgram("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    {
        Log log;
        ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
    }
    const int plain = syncsOf(strace, dir_, {"log", "a"}, "");
    if (plain < 0) GTEST_SKIP() << "strace cannot trace here";
    EXPECT_EQ(plain, 0);
    EXPECT_GE(syncsOf(strace, dir_, {"--sync", "log", "b"}, ""), 1);
    EXPECT_GE(syncsOf(strace, dir_, {"--sync", "log"}, "c\nd\n"), 1);
    EXPECT_EQ(storedTexts(dir_.file("log")).size(), 4u);
}

} // namespace

namespace {

// The syslog priority number of "FACILITY.SEVERITY" as the tools write it.
int priorityNumber(const std::string &pri) {
    static const char *const facilities[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                             "uucp", "cron", "authpriv", "ftp", "ntp", "audit", "alert", "clock",
                                             "local0", "local1", "local2", "local3", "local4", "local5", "local6",
                                             "local7"};
    static const char *const severities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    const size_t dot = pri.find('.');
    int f = -1, s = -1;
    for (int k = 0; k < 24; ++k)
        if (pri.substr(0, dot) == facilities[k]) f = k;
    for (int k = 0; k < 8; ++k)
        if (dot != std::string::npos && pri.substr(dot + 1) == severities[k]) s = k;
    return f < 0 || s < 0 ? -1 : f * 8 + s;
}

// What a record says, whoever wrote it: the priority, and "TAG[PID]: TEXT"
// with the writer's pid shown as PID.
struct Said {
    int pri = -1;
    std::string rest;
};

std::string pidAsWord(std::string rest, pid_t pid) {
    const std::string p = "[" + std::to_string(pid) + "]";
    const size_t at = rest.find(p);
    if (at != std::string::npos) rest.replace(at, p.size(), "[PID]");
    return rest;
}

} // namespace

// logger and ringlog read a command line alike: the same options, wherever
// they stand before "--", give the same priority and tag, and the same words
// become the text. The word logger takes as its text's first, "LOG", is
// ringlog's FILE. logger sends to a UDP socket of the test's on the loopback.
TEST_F(RinglogTest, ReadsTheCommandLineAsLoggerDoes) {
    const std::string logger = findProgram("logger");
    if (logger.empty()) GTEST_SKIP() << "logger (bsdutils) is not installed";
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const std::vector<std::vector<std::string>> lines = {
        {"-t", "t", "LOG", "-p", "err", "disk", "full"},
        {"LOG", "--tag=q", "--priority=local0.err", "x"},
        {"--tag", "q", "LOG", "--priority", "daemon.info", "x", "y"},
        {"-t", "a", "LOG", "--", "-p", "err"},
        {"-t", "a", "LOG", "x", "--", "-t", "c"},
        {"--id=77", "-t", "a", "LOG", "b"},
        {"-t", "a", "LOG", "--id", "77", "b"},
        {"-i", "-t", "z", "LOG", "-p", "auth.crit", "m"},
        {"-p", "3", "-t", "z", "LOG", "m"},
    };
    for (const std::vector<std::string> &words : lines) {
        SCOPED_TRACE("ringlog" + quoted(words));
        {
            Log log;
            ASSERT_TRUE(log.create(dir_.file("log"), 16, 60));
        }
        std::vector<std::string> args = {"-n", "127.0.0.1", "-P", port, "-d", "--rfc3164"};
        args.insert(args.end(), words.begin(), words.end());
        Process l(logger, args, false);
        const pid_t loggerPid = l.pid();
        ASSERT_EQ(l.finish(10000), 0) << l.err();
        struct pollfd pfd = {sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        char buf[2048];
        const ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        ASSERT_GT(n, 0);
        // "<PRI>Mmm dd hh:mm:ss HOST TAG: LOG TEXT"
        const std::string d(buf, static_cast<size_t>(n));
        const size_t gt = d.find('>'), hostEnd = d.find(' ', gt + 17);
        ASSERT_NE(hostEnd, std::string::npos) << d;
        const Said byLogger{std::stoi(d.substr(1, gt - 1)), pidAsWord(d.substr(hostEnd + 1), loggerPid)};

        std::vector<std::string> ours = words;
        for (std::string &w : ours)
            if (w == "LOG") w = "log";
        Process r(kRinglog, ours, false, dir_.path());
        const pid_t ringlogPid = r.pid();
        ASSERT_EQ(r.finish(10000), 0) << r.err();
        const std::vector<std::string> stored = storedTexts(dir_.file("log"));
        ASSERT_EQ(stored.size(), 1u);
        // "TIME HOST FACILITY.SEVERITY TAG: TEXT"
        const size_t hostAt = stored[0].find(' '), priAt = stored[0].find(' ', hostAt + 1);
        const size_t restAt = stored[0].find(' ', priAt + 1);
        ASSERT_NE(restAt, std::string::npos) << stored[0];
        const Said byRinglog{priorityNumber(stored[0].substr(priAt + 1, restAt - priAt - 1)),
                             pidAsWord(stored[0].substr(restAt + 1), ringlogPid)};

        EXPECT_EQ(byRinglog.pri, byLogger.pri);
        // logger's text begins with the word that is ringlog's FILE.
        const size_t colon = byLogger.rest.find(": ");
        ASSERT_NE(colon, std::string::npos) << byLogger.rest;
        std::string loggerRest = byLogger.rest;
        ASSERT_EQ(loggerRest.substr(colon + 2, 4), "LOG ") << loggerRest;
        loggerRest.erase(colon + 2, 4);
        EXPECT_EQ(byRinglog.rest, loggerRest);
    }
    close(sock);
}

// A log another process keeps locked as ringlog opens it is waited for, as
// each append waits for it (up to two seconds), not given up on at once.
TEST_F(RinglogTest, WaitsForALogBusyAtOpen) {
    {
        Log log;
        ASSERT_TRUE(log.create(dir_.file("log"), kSlots, kLineSize));
    }
    LockHolder holder(dir_.file("log"), F_WRLCK);
    ASSERT_TRUE(holder.held());
    Process r(kRinglog, {"--no-time", "log", "waited"}, false, dir_.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    holder.release();
    EXPECT_EQ(r.finish(10000), 0);
    EXPECT_EQ(r.err(), "");
    EXPECT_EQ(storedTexts(dir_.file("log")), std::vector<std::string>{"waited"});
}
