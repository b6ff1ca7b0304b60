// Runs the built ringlog with arguments and with standard input from a
// pipe, then reads back through the library what it stored.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRinglog = RINGLOG_PATH;
const std::string kUsageLine = "Usage: ringlog [-t TAG] FILE [TEXT...]\n";

// Eight slots of 20 bytes: a line of up to 128 bytes fits (in 7 slots),
// one of 129 bytes or more does not.
constexpr uint32_t kSlots = 8, kLineSize = 20;
const std::string kTooLong(129, 'z');
const std::string kLongest(128, 'y');

struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::vector<std::string> stored;
    bool usage = false;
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
            const Result r = run(kRinglog, c.args, c.input, dir_.path());
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            if (c.usage) EXPECT_EQ(r.err.substr(0, kUsageLine.size()), kUsageLine);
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
        // After FILE every word is text, options included.
        {{"log", "-t", "x", "-h"}, "", 0, "", {"-t x -h"}},
        {{"--", "log", "x"}, "", 0, "", {"x"}},
        // One line whatever the words hold.
        {{"log", "two\nlines", "here"}, "", 0, "", {"two lines here"}},
        {{"-t", "a\nb", "log", "x"}, "", 0, "", {"a b: x"}},
        {{"log", " spaced  out "}, "", 0, "", {" spaced  out "}},
        {{"log", kLongest}, "", 0, "", {kLongest}},
        // Nothing to store: the log keeps no empty line.
        {{"log", ""}, "", 0, "", {}},
        // The text arguments win over standard input.
        {{"log", "arg"}, "from input\n", 0, "", {"arg"}},
        {{"log", kTooLong}, "", 1, refused, {}},
        {{"-t", "tag", "log", kLongest}, "", 1, refused, {}},
        {{"log", std::string(70000, 'w')}, "", 1, refused, {}},
        // Refusals.
        {{}, "", 1, "", {}, true},
        {{"-h"}, "", 0, "", {}, true},
        {{"-t"}, "", 1, "ringlog: option -t needs a value\n", {}},
        {{"-x", "log", "hi"}, "", 1, "ringlog: unknown option -x\n", {}},
        {{"missing.log", "hi"}, "", 1, "ringlog: missing.log: No such file or directory\n", {}},
        {{"notlog", "hi"}, "", 1, "ringlog: notlog: File is not Circular Log file.\n", {}},
    });
}

TEST_F(RinglogTest, LinesFromStandardInput) {
    const std::string longLine(70000, 'q');
    runCases({
        {{"log"}, "one\ntwo\nthree\n", 0, "", {"one", "two", "three"}},
        {{"-t", "app", "log"}, "one\ntwo\n", 0, "", {"app: one", "app: two"}},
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
    Process p(kRinglog, {"-t", "p", path}, true);
    const auto waitFor = [&](const std::vector<std::string> &want) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (storedTexts(path) != want && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return storedTexts(path) == want;
    };
    ASSERT_TRUE(p.write("first\n"));
    ASSERT_TRUE(waitFor({"p: first"}));
    ASSERT_TRUE(p.write("second\nthi"));
    ASSERT_TRUE(waitFor({"p: first", "p: second"}));
    // "thi" has no newline yet: it is not stored on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(storedTexts(path), (std::vector<std::string>{"p: first", "p: second"}));
    ASSERT_TRUE(p.write("rd\nlast"));
    ASSERT_TRUE(waitFor({"p: first", "p: second", "p: third"}));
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
        Process p(kRinglog, {path}, true);
        if (!p.write(input)) return -1;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const std::vector<std::string> texts = storedTexts(path);
            if (!texts.empty() && texts.back() == last) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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

} // namespace
