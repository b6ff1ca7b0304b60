// Runs the built ringresize on logs made through the library, in both
// directions of resizing, and checks what the new log holds, that it goes
// on with the next number, that ringverify finds it sound, and that a log
// another process has open is left alone.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRingresize = RINGRESIZE_PATH;
const std::string kRingcat = RINGCAT_PATH;
const std::string kRingverify = RINGVERIFY_PATH;
const std::string kRinglog = RINGLOG_PATH;
const std::string kUsageLine = "Usage: ringresize [-n LINES] [-s SIZE] [--force] LOG\n";

class RingresizeTest : public ::testing::Test {
protected:
    // Six slots of 10 text bytes after lines "l0" to "l9": it holds 4 to 9.
    std::string makeLog(const std::string &name, uint32_t slots = 6, uint32_t size = 10,
                        const std::string &text = "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9") {
        const std::string path = dir_.file(name);
        Log log;
        EXPECT_TRUE(log.create(path, slots, size));
        EXPECT_EQ(log.append(text), CLOG_OK);
        return path;
    }

    static uint32_t slotsOf(const std::string &path) {
        Log log;
        return log.open(path, 0) ? clog_get_num_lines(log.h) : 0;
    }
    static uint32_t capacityOf(const std::string &path) {
        Log log;
        return log.open(path, 0) ? clog_get_line_length(log.h) : 0;
    }

    // A resize to `lines` slots while `who` writes to the log and does not
    // open a replaced log again: refused, the log untouched; with --force
    // made, and `who` named as writing on to the old log.
    static void expectRefusedUnlessForced(const std::string &path, const std::string &who, uint32_t lines) {
        const std::string before = readFile(path);
        const Result r = run(kRingresize, {"-n", std::to_string(lines), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ringresize: " + path + ": " + who +
                             ", which does not open a replaced log again; stop it first, or use --force\n");
        EXPECT_EQ(readFile(path), before);
        const Result forced = run(kRingresize, {"--force", "-n", std::to_string(lines), path});
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(forced.err, "ringresize: " + path + ": " + who +
                                  ", which goes on writing to the old log unless it opens the log again\n");
        EXPECT_EQ(slotsOf(path), lines);
    }

    TempDir dir_;
};

std::vector<Stored> numbered(uint32_t from, const std::vector<std::string> &texts) {
    std::vector<Stored> s;
    for (const std::string &t : texts) s.push_back({from++, t, 0});
    return s;
}

TEST_F(RingresizeTest, KeepsTheNewestLinesAndTheirNumbers) {
    const std::string longer = "0123456789abcdefghij"; // 20 bytes
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string text; // appended to a fresh 6 x 10 log
        uint32_t slots, size;
        std::vector<Stored> kept;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"shrink", {"-n", "3"}, "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9", 3, 10, numbered(7, {"l7", "l8", "l9"}),
         "shrink: 3 slots of 10 bytes; kept lines 7 to 9, dropped 3 older lines\n"},
        {"grow", {"-n", "10"}, "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9", 10, 10,
         numbered(4, {"l4", "l5", "l6", "l7", "l8", "l9"}), "grow: 10 slots of 10 bytes; kept lines 4 to 9\n"},
        // Longer slots: a line of two slots comes to take one.
        {"wider", {"-s", "20"}, "a\nb\n" + longer + "\nc", 6, 20, numbered(0, {"a", "b", longer, "c"}),
         "wider: 6 slots of 20 bytes; kept lines 0 to 3\n"},
        // Shorter slots: it takes three (8 + 8 + 4) and pushes out "a".
        {"narrower", {"-s", "10", "-n", "5"}, "a\nb\n" + longer + "\nc", 5, 10, numbered(1, {"b", longer, "c"}),
         "narrower: 5 slots of 10 bytes; kept lines 1 to 3, dropped 1 older line\n"},
        {"same", {"-n", "6"}, "x\ny", 6, 10, numbered(0, {"x", "y"}), "same: 6 slots of 10 bytes; kept lines 0 to 1\n"},
        // Shrinking by whole slots: a line that began before the newest
        // slots kept is left out whole, one that begins at the first is kept.
        {"shrink-across-a-line", {"-n", "4"}, "a\n" + longer + "\nb\nc", 4, 10, numbered(2, {"b", "c"}),
         "shrink-across-a-line: 4 slots of 10 bytes; kept lines 2 to 3, dropped 2 older lines\n"},
        {"shrink-to-a-line", {"-n", "5"}, "a\n" + longer + "\nb\nc", 5, 10, numbered(1, {longer, "b", "c"}),
         "shrink-to-a-line: 5 slots of 10 bytes; kept lines 1 to 3, dropped 1 older line\n"},
        // Gone round: the oldest line is what is left of line 1 (slots 2
        // and 3), then b to e from slot 4 round to slot 1.
        {"shrink-gone-round", {"-n", "4"}, "l0\n" + longer + "\nb\nc\nd\ne", 4, 10, numbered(2, {"b", "c", "d", "e"}),
         "shrink-gone-round: 4 slots of 10 bytes; kept lines 2 to 5, dropped 1 older line\n"},
        {"shrink-in-a-tail", {"-n", "5"}, "l0\n" + longer + "\nb\nc\nd\ne", 5, 10, numbered(2, {"b", "c", "d", "e"}),
         "shrink-in-a-tail: 5 slots of 10 bytes; kept lines 2 to 5, dropped 1 older line\n"},
        {"empty", {"-n", "4"}, "", 4, 10, {}, "empty: 4 slots of 10 bytes; no lines to keep\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        {
            Log log;
            ASSERT_TRUE(log.create(path, 6, 10));
            ASSERT_EQ(log.append(c.text), CLOG_OK);
        }
        std::vector<std::string> args = c.args;
        args.push_back(c.name);
        const Result r = run(kRingresize, args, "", dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slotsOf(path), c.slots);
        EXPECT_EQ(capacityOf(path), c.size);
        EXPECT_EQ(storedLines(path), c.kept);
        const Result v = run(kRingverify, {path});
        EXPECT_EQ(v.status, 0) << v.out;
        // Appending goes on with the next number.
        {
            Log log;
            ASSERT_TRUE(log.open(path, 1));
            ASSERT_EQ(log.append("next"), CLOG_OK);
        }
        const std::vector<Stored> after = storedLines(path);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().seq, c.kept.empty() ? 0u : c.kept.back().seq + 1);
        EXPECT_EQ(after.back().text, "next");
    }
}

// Both ways in turn on one log: the numbers survive every step.
TEST_F(RingresizeTest, NumbersSurviveResizingBackAndForth) {
    const std::string path = makeLog("log");
    uint32_t next = 10;
    for (const char *lines : {"3", "12", "4", "8"}) {
        SCOPED_TRACE(lines);
        ASSERT_EQ(run(kRingresize, {"-n", lines, path}).status, 0);
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("m" + std::to_string(next) + "\nm" + std::to_string(next + 1)), CLOG_OK);
        next += 2;
        const std::vector<Stored> s = storedLines(path);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back().seq, next - 1);
        for (size_t k = 1; k < s.size(); ++k) EXPECT_EQ(s[k].seq, s[k - 1].seq + 1);
    }
}

// The file keeps its mode and its creation time.
TEST_F(RingresizeTest, KeepsTheModeAndTheCreationTime) {
    const std::string path = makeLog("log");
    patchFile(path, 21, "5f5e1000");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(run(kRingresize, {"-n", "8", path}).status, 0);
    EXPECT_EQ(readFile(path).substr(21, 8), "5f5e1000");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A log with a damaged record header, grown and shrunk: the new log reads
// as the old one did, whether its slots went over whole or line by line.
TEST_F(RingresizeTest, DamagedLogReadsAsBefore) {
    for (const char *lines : {"8", "5"}) {
        SCOPED_TRACE(lines);
        const std::string path = makeLog(std::string("log") + lines);
        patchFile(path, 85 + 2 * 27 + 3, "G"); // slot 2: "l6"
        const std::vector<Stored> before = storedLines(path);
        ASSERT_EQ(before.size(), 5u);
        const Result r = run(kRingresize, {"-n", lines, path});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Stored> after = storedLines(path);
        const size_t keep = std::min<size_t>(before.size(), std::stoul(lines));
        // The unreadable line stays missing: the numbers keep their gap.
        EXPECT_EQ(after, std::vector<Stored>(before.end() - static_cast<long>(keep), before.end()));
    }
}

// A line whose fill was damaged reads as cut short; whether the slots went
// over whole or not, the new log stores it as the text it had, and is sound.
TEST_F(RingresizeTest, ALineReadAsCutIsStoredAsTheTextItHad) {
    for (const char *lines : {"8", "5"}) {
        SCOPED_TRACE(lines);
        const std::string path = makeLog(std::string("log") + lines);
        patchFile(path, 85 + 2 * 27 + 16 + 4, "x"); // slot 2: "l8", a dot after it
        std::vector<Stored> before = storedLines(path);
        ASSERT_EQ(before.size(), 6u);
        ASSERT_EQ(before[4].seq, 8u);
        ASSERT_EQ(before[4].flags, CLOG_LINE_CUT);
        const Result r = run(kRingresize, {"-n", lines, path});
        ASSERT_EQ(r.status, 0) << r.err;
        before[4].flags = 0;
        const size_t keep = std::min<size_t>(before.size(), std::stoul(lines));
        EXPECT_EQ(storedLines(path), std::vector<Stored>(before.end() - static_cast<long>(keep), before.end()));
        const Result v = run(kRingverify, {path});
        EXPECT_EQ(v.status, 0) << v.out;
    }
}

// The oldest line, whose beginning was overwritten and marked, stays marked.
TEST_F(RingresizeTest, KeepsTheMarkOfAnOverwrittenBeginning) {
    const uint32_t L = 27;
    // 20 bytes over slots 2 to 4, then lines that overwrite slots 5, 0, 1 and 2.
    const std::string path = makeLog("log", 6, 10, "zero\none\n0123456789ABCDEFGHIJ\na\nb\nc\nd");
    patchFile(path, 85 + 3 * L, "{");
    patchFile(path, 85 + 3 * L + 15, "}");
    ASSERT_EQ(storedLines(path).front().text, "89ABCDEFGHIJ");

    ASSERT_EQ(run(kRingresize, {"-n", "8", path}).status, 0);
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(85, 16), "{00000002 000d }");
    EXPECT_EQ(bytes.substr(85 + L, 16), "[00000002 0005 ]");
    const Result v = run(kRingverify, {path});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out.substr(0, 52), "slot 0, line 2: note: the line's beginning was overw");
}

// A process of another program holding the log open (a shell's descriptor
// kept by sleep), ready once it runs sleep.
struct Holding {
    Process p;
    Holding(const std::string &redirect)
        : p("/bin/sh", {"-c", "exec " + redirect + "; exec sleep 30"}, false) {
        const std::string comm = "/proc/" + std::to_string(p.pid()) + "/comm";
        EXPECT_TRUE(waitUntil([&] { return readFile(comm) == "sleep\n"; }));
    }
};

// The project's programs follow a replaced log by name and are let be;
// another program is named, and one that writes refuses the resize
// unless --force.
TEST_F(RingresizeTest, WhoHoldsTheLog) {
    const std::string path = makeLog("log");
    {
        Process reader(kRingcat, {"-f", path}, false);
        ASSERT_TRUE(reader.readUntilContains("l9\n", 5000));
        const Result r = run(kRingresize, {"-n", "8", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slotsOf(path), 8u);
    }
    {
        Holding reading("3<" + path);
        const Result r = run(kRingresize, {"-n", "7", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "ringresize: " + path + ": open in process " + std::to_string(reading.p.pid()) +
                             " (sleep), which goes on reading the old log unless it opens the log again\n");
        EXPECT_EQ(slotsOf(path), 7u);
    }
    Holding writing("3>>" + path);
    expectRefusedUnlessForced(path, "open for writing in process " + std::to_string(writing.p.pid()) + " (sleep)", 3);
}

// A writer of one of the project's kinds, holding the log: "ready" once it
// holds it; each line written to it is appended, answered by a line.
struct KindOfWriter {
    const char *name;
    std::string program;
    std::vector<std::string> args; // the log's path follows
    std::string absent;            // why it cannot run here, or ""
};

const char kPythonHandler[] = R"(
import logging, sys, clog
log = logging.getLogger("holder")
log.propagate = False
log.addHandler(clog.Handler(sys.argv[1]))
print("ready", flush=True)
for line in sys.stdin:
    log.warning(line.strip())
    print("0", flush=True)
)";

const char kPinoDestination[] = R"(
const [dir, file] = process.argv.slice(1);
const pino = require(dir + '/node_modules/pino');
const { destination } = require(dir + '/lib/pino.js');
const logger = pino(destination({ path: file }));
console.log('ready'); // before any record: the mark comes with the opening

require('node:readline').createInterface({ input: process.stdin }).on('line', (l) => {
  logger.info(l);
  console.log('0');
});
)";

std::vector<KindOfWriter> writersThatReopen() {
    const std::string python = findProgram("python3"), node = findProgram("node");
    const std::string pyDir = CLOG_PYTHON_DIR, nodeDir = CLOG_NODE_DIR, addon = CLOG_NODE_ADDON;
    std::string noPython = python.empty() ? "python3 is not installed" : "";
    // The interpreter would have to load the sanitizers' runtime first.
    if (noPython.empty() && CLOG_SANITIZED) noPython = "the library is built with sanitizers";
    if (noPython.empty() && access((pyDir + "/clog/__init__.py").c_str(), F_OK) != 0)
        noPython = "the Python package is not in the build tree";
    std::string noNode = node.empty() ? "node is not installed" : "";
    if (noNode.empty() && access(addon.c_str(), F_OK) != 0) noNode = "the Node addon is not built (node.build)";
    if (noNode.empty() && access((nodeDir + "/node_modules/pino").c_str(), F_OK) != 0)
        noNode = "pino is not installed in the Node package";
    return {
        {"C program", KEPTWRITER_PATH, {"kept"}, ""},
        {"Python handler", "/usr/bin/env",
         {"PYTHONPATH=" + pyDir, "PYTHONDONTWRITEBYTECODE=1", python, "-c", kPythonHandler}, noPython},
        {"pino destination", "/usr/bin/env", {"CLOG_NODE_ADDON=" + addon, node, "-e", kPinoDestination, nodeDir},
         noNode},
    };
}

// Writers that follow the reopening rule carry its mark: the resize goes
// ahead without a word, twice (the mark moved with the writer to the new
// log), and their next records go to the new log.
TEST_F(RingresizeTest, WritersThatReopenAreLetBe) {
    int ran = 0;
    for (const KindOfWriter &k : writersThatReopen()) {
        SCOPED_TRACE(k.name);
        if (!k.absent.empty()) {
            std::printf("skipped the %s: %s\n", k.name, k.absent.c_str());
            continue;
        }
        ++ran;
        const std::string path = makeLog("app.log", 20, 120, "l0");
        std::vector<std::string> args = k.args;
        args.push_back(path);
        Process w(k.program, args, true);
        ASSERT_TRUE(w.readUntilContains("ready\n", 10000)) << w.out() << w.err();
        std::string answers = "ready\n";
        for (const char *n : {"30", "25"}) {
            const Result r = run(kRingresize, {"-n", n, path});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(slotsOf(path), static_cast<uint32_t>(std::stoul(n)));
            const std::string record = std::string("after ") + n;
            ASSERT_TRUE(w.write(record + "\n"));
            answers += "0\n";
            ASSERT_TRUE(w.readUntilContains(answers, 5000)) << w.out() << w.err();
            const std::vector<std::string> stored = storedTexts(path);
            ASSERT_FALSE(stored.empty());
            EXPECT_NE(stored.back().find(record), std::string::npos) << stored.back();
        }
        w.closeInput();
        EXPECT_EQ(w.finish(5000), 0) << w.err();
    }
    if (ran < 3) GTEST_SKIP() << "ran " << ran << " of 3 kinds of writer (see above)";
}

// A writer without the mark (the same program appending by clog_write_rec
// alone) is refused without --force and named with it.
TEST_F(RingresizeTest, AWriterWithoutTheMarkIsRefused) {
    const std::string path = makeLog("app.log", 20, 40, "l0");
    Process w(KEPTWRITER_PATH, {"plain", path}, true);
    ASSERT_TRUE(w.readUntilContains("ready\n", 5000));
    expectRefusedUnlessForced(path, "open for writing in process " + std::to_string(w.pid()) + " (keptwriter)", 30);
}

// A process of another user, which this user cannot look into, that may
// write to the log (by the log's group here) is refused without --force as
// a writer without the mark is, and named with it. The test runs both as
// users of their own (setpriv, as root); no other process shares the group.
TEST_F(RingresizeTest, AnotherUsersProcessThatMayWriteIsRefused) {
    const std::string setpriv = findProgram("setpriv");
    if (geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv to run as two other users";
    const std::string path = makeLog("log", 20, 40, "l0");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    Process holder(setpriv, {"--reuid=65533", "--regid=65533", "--clear-groups", "/bin/sh", "-c",
                             "exec 3>>" + path + "; exec sleep 30"},
                   false);
    const std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
    ASSERT_TRUE(waitUntil([&] { return readFile(comm) == "sleep\n"; }));
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--groups=65533", kRingresize};
    auto resize = [&](std::vector<std::string> args) {
        args.insert(args.begin(), asNobody.begin(), asNobody.end());
        return run(setpriv, args);
    };
    const std::string who = "ringresize: " + path + ": process " + std::to_string(holder.pid()) +
                            " (sleep) of another user may have it open for writing";
    const Result r = resize({"-n", "30", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, who + ", and this user cannot see whether it opens a replaced log again; stop it first, or "
                           "use --force\n");
    EXPECT_EQ(slotsOf(path), 20u);
    const Result forced = resize({"--force", "-n", "30", path});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.err, who + "; if so, it goes on writing to the old log unless it opens the log again\n");
    EXPECT_EQ(slotsOf(path), 30u);
}

TEST_F(RingresizeTest, Refusals) {
    const std::string path = makeLog("log");
    const std::string before = readFile(path);
    writeFile(dir_.file("notlog"), "not a log, only some text that is long enough\n");
    // A line of three slots, as many as a shrink to 3 leaves, after "a"
    // and alone.
    const std::vector<std::string> others = {makeLog("alone", 6, 10, "0123456789abcdefghij"),
                                             makeLog("long", 6, 10, "a\n0123456789abcdefghij")};
    std::vector<std::string> othersBefore;
    for (const std::string &o : others) othersBefore.push_back(readFile(o));
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool usage = false;
    };
    const std::string hint = "Try 'ringresize --help'.\n";
    const std::vector<Case> cases = {
        {{}, "", true},
        {{"log"}, "ringresize: give the new number of lines (-n), the new line size (-s), or both\n" + hint},
        {{"-n", "0", "log"}, "ringresize: invalid number of lines '0'\n" + hint},
        {{"-n", "x", "log"}, "ringresize: invalid number of lines 'x'\n" + hint},
        {{"-s", "0", "log"}, "ringresize: invalid line size '0': it must be between 1 and 65518\n" + hint},
        {{"-s", "65519", "log"}, "ringresize: invalid line size '65519': it must be between 1 and 65518\n" + hint},
        {{"-q", "log"}, "ringresize: unknown option -q\n" + hint},
        {{"-n", "3", "log", "log"}, "ringresize: only one LOG can be given\n" + hint},
        {{"-n", "3", "missing"}, "ringresize: missing: No such file or directory\n"},
        {{"-n", "3", "notlog"}, "ringresize: notlog: not a circular log (or damaged header)\n"},
        {{"-n", "100000000", "-s", "65518", "log"}, "ringresize: log: a log of 100000000 lines of 65518 bytes would not fit in 4 GiB\n"},
        // No slot of one byte can hold the newest line, "l9".
        {{"-s", "1", "log"}, "ringresize: log: its newest line does not fit in slots of 1 bytes\n"},
        // A line may not take every slot.
        {{"-n", "3", "alone"}, "ringresize: alone: its newest line does not fit in slots of 10 bytes\n"},
        {{"-n", "3", "long"}, "ringresize: long: its newest line does not fit in slots of 10 bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ringresize" + quoted(c.args));
        const Result r = run(kRingresize, c.args, "", dir_.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.usage) EXPECT_EQ(r.err.substr(0, kUsageLine.size()), kUsageLine);
        else EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(path), before);
        for (size_t k = 0; k < others.size(); ++k) EXPECT_EQ(readFile(others[k]), othersBefore[k]);
    }
    // Nothing left beside the logs.
    const Result ls = run("/bin/ls", {"-A", dir_.path()});
    EXPECT_EQ(ls.out, "alone\nlog\nlong\nnotlog\n");
    for (const char *help : {"-h", "--help"}) {
        const Result r = run(kRingresize, {help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, kUsageLine.size()), kUsageLine);
    }
}

// A value given to a long option that takes none: the word is named as
// typed, not as the code getopt keeps for the option.
TEST_F(RingresizeTest, ValueGivenToAnOptionThatTakesNone) {
    const std::string path = makeLog("log");
    const std::string before = readFile(path);
    for (const std::string word : {"--help=x", "--force=1"}) {
        const Result r = run(kRingresize, {word, "-n", "3", "log"}, "", dir_.path());
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "ringresize: unknown option " + word + "\nTry 'ringresize --help'.\n");
    }
    EXPECT_EQ(readFile(path), before);
}

// Resizes the log again and again, to sizes that hold every line, while
// `write` runs; then every line written is in the log, in order.
void resizeWhileWriting(const std::string &path, const std::function<void()> &write,
                        const std::vector<const char *> &sizes) {
    std::thread writer(write);
    for (const char *n : sizes) {
        const Result r = run(kRingresize, {"-n", n, path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    writer.join();
}

// One ringlog process per line, several at once, while the log is resized
// under them: every line a ringlog was told was stored is there, and none
// failed for a lock or for a log retired as it opened it.
TEST_F(RingresizeTest, ShortLivedWritersLoseNothing) {
    const std::string path = makeLog("log", 2000, 20, "start");
    constexpr int kWriters = 4, kEach = 60;
    std::mutex m;
    std::set<std::string> accepted{"start"};
    std::vector<std::string> refusals;
    resizeWhileWriting(
        path,
        [&] {
            std::vector<std::thread> ts;
            for (int w = 0; w < kWriters; ++w)
                ts.emplace_back([&, w] {
                    for (int k = 0; k < kEach; ++k) {
                        const std::string text = "w" + std::to_string(w) + "-" + std::to_string(k);
                        const Result r = run(kRinglog, {"--no-time", path, text});
                        std::lock_guard<std::mutex> g(m);
                        if (r.status == 0 && r.err.empty()) accepted.insert(text);
                        else refusals.push_back(r.err);
                    }
                });
            for (std::thread &t : ts) t.join();
        },
        {"2500", "2100", "3000", "2200", "2600", "2300"});
    for (const std::string &e : refusals) ADD_FAILURE() << e;
    const std::vector<Stored> lines = storedLines(path);
    std::set<std::string> got;
    for (size_t k = 0; k < lines.size(); ++k) {
        got.insert(lines[k].text);
        if (k > 0) {
            EXPECT_EQ(lines[k].seq, lines[k - 1].seq + 1);
        }
    }
    EXPECT_EQ(got, accepted);
    EXPECT_EQ(lines.size(), accepted.size());
}

// One ringlog appending all the time, from its standard input, across
// resizes that grow and shrink the log: it sees every refused append
// through, and the log holds every line, in order.
TEST_F(RingresizeTest, LongRunningWriterLosesNothing) {
    const std::string path = makeLog("log", 20000, 30, "start");
    Process logger(kRinglog, {"--no-time", path}, true);
    std::vector<std::string> want{"start"};
    std::atomic<bool> stop{false};
    resizeWhileWriting(
        path,
        [&] {
            for (int k = 0; !stop && k < 15000; ++k) {
                want.push_back("line " + std::to_string(k) + (k % 5 ? "" : " long enough to take a second slot"));
                ASSERT_TRUE(logger.write(want.back() + "\n"));
                if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        {"30000", "24000", "19000", "22000", "25000", "19500"});
    logger.closeInput();
    EXPECT_EQ(logger.finish(20000), 0);
    EXPECT_EQ(logger.err(), "");
    const std::vector<std::string> got = storedTexts(path);
    for (size_t k = 0; k < want.size(); ++k)
        if (k >= got.size() || got[k] != want[k]) {
            ADD_FAILURE() << "line " << k << " of " << want.size() << ": want '" << want[k] << "', got '"
                          << (k < got.size() ? got[k] : std::string("nothing")) << "'";
            break;
        }
    EXPECT_EQ(got.size(), want.size());
    const Result v = run(kRingverify, {path});
    EXPECT_EQ(v.status, 0) << v.out;
}

// The scratch name of old was predictable: a link planted there, the
// command started in its place, must not be written through, and a link
// that looks like a scratch folder is not followed when scratch folders
// are swept.
TEST_F(RingresizeTest, PlantedLinksAreNotFollowed) {
    const std::string path = makeLog("log");
    writeFile(dir_.file("victim"), "someone else's file\n");
    ASSERT_EQ(mkdir(dir_.file("victimdir").c_str(), 0700), 0);
    writeFile(dir_.file("victimdir/log"), "kept\n");
    ASSERT_EQ(symlink("victimdir", dir_.file(".log.ringresize.zzzzzz").c_str()), 0);
    const Result r = run("/bin/sh", {"-c", "ln -s victim .log.ringresize.$$ && exec " + kRingresize + " -n 3 log"}, "",
                         dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir_.file("victim")), "someone else's file\n");
    EXPECT_EQ(readFile(dir_.file("victimdir/log")), "kept\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slotsOf(path), 3u);
}

// A log big enough that the copy takes a moment.
std::string bigLog(const TempDir &dir) {
    const std::string path = dir.file("big.log");
    Log log;
    EXPECT_TRUE(log.create(path, 200000, 60));
    std::string lines;
    for (int k = 0; k < 200000; ++k) lines += "line " + std::to_string(k) + " of a log that takes a moment to copy\n";
    EXPECT_EQ(log.append(lines), CLOG_OK);
    return path;
}

// Starts a resize of path and stops it with sig once its scratch folder is
// there; whether it was seen.
bool stopMidway(const std::string &dir, const std::string &path, int sig) {
    Process p(kRingresize, {"-n", "150000", path}, false);
    const bool seen = waitUntil([&] { return !namesIn(dir, ".big.log.ringresize.").empty(); }, 10000, 1);
    kill(p.pid(), sig);
    p.finish(10000);
    return seen;
}

// SIGINT and SIGTERM remove the scratch folder; SIGKILL leaves it, and the
// next run removes it. The log is left as it was each time.
TEST_F(RingresizeTest, ScratchOfAStoppedRun) {
    const std::string path = bigLog(dir_);
    const std::string before = readFile(path);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        ASSERT_TRUE(stopMidway(dir_.path(), path, sig));
        EXPECT_EQ(namesIn(dir_.path(), ".big.log."), std::vector<std::string>{});
    }
    ASSERT_TRUE(stopMidway(dir_.path(), path, SIGKILL));
    const std::vector<std::string> left = namesIn(dir_.path(), ".big.log.ringresize.");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(readFile(path) == before);
    const Result r = run(kRingresize, {"-n", "1000", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(namesIn(dir_.path(), ".big.log."), std::vector<std::string>{});
    EXPECT_EQ(slotsOf(path), 1000u);
}

} // namespace

namespace {

// A link at the name: the log it leads to is resized in its own folder, and
// the link stays, so that the log is still read and written by that name.
TEST_F(RingresizeTest, ThroughALinkResizesTheLogItLeadsTo) {
    ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0700), 0);
    const std::string real = makeLog("real/log");
    ASSERT_EQ(symlink("real/log", dir_.file("link").c_str()), 0);
    const Result r = run(kRingresize, {"-n", "8", dir_.file("link")});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir_.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slotsOf(real), 8u);
    EXPECT_EQ(storedLines(dir_.file("link")), numbered(4, {"l4", "l5", "l6", "l7", "l8", "l9"}));
    Log log;
    ASSERT_TRUE(log.open(dir_.file("link"), 1));
    EXPECT_EQ(log.append("l10"), CLOG_OK);
    EXPECT_EQ(storedTexts(real).back(), "l10");
    EXPECT_EQ(namesIn(dir_.path(), ".link."), std::vector<std::string>{});
    EXPECT_EQ(namesIn(dir_.file("real"), ".log."), std::vector<std::string>{});
}

// A binary-form log (which has no creation time) resized: the new log,
// text form, says 0 there, as the old one read, so that followers take it
// for the same log; ringcat -F goes on with the next line and prints none
// twice (another log would be printed from its oldest line).
TEST_F(RingresizeTest, BinaryFormKeepsItsIdentity) {
    const std::string path = dir_.file("bin.log");
    // 12-byte header (magic, size, slot length 24), 6 blank slots.
    std::string image(12 + 6 * 24, '\0');
    const unsigned char header[] = {0x18, 0x67, 0x53, 0x09, 0, 0, 0, 12 + 6 * 24, 0, 24, 0, 0};
    image.replace(0, sizeof header, reinterpret_cast<const char *>(header), sizeof header);
    writeFile(path, image);
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(clog_get_form(log.h), 0);
        ASSERT_EQ(log.append("b0\nb1\nb2"), CLOG_OK);
    }
    NameCheckedEveryTime every;
    Process cat(kRingcat, {"-F", path}, false);
    ASSERT_TRUE(cat.readUntilContains("b2\n", 5000)) << cat.out();
    const Result r = run(kRingresize, {"-n", "10", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path).substr(21, 8), "00000000");
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        EXPECT_EQ(clog_get_form(log.h), 1);
        EXPECT_EQ(clog_get_createtime(log.h), 0u);
        ASSERT_EQ(log.append("b3"), CLOG_OK);
    }
    ASSERT_TRUE(cat.readUntilContains("b3\n", 5000)) << cat.out();
    kill(cat.pid(), SIGTERM);
    cat.finish(5000);
    EXPECT_EQ(cat.out(), "b0\nb1\nb2\n[ringcat: " + path + " was replaced; following the new log]\nb3\n");
}

} // namespace

namespace {

// What a run killed after retiring the old log leaves: the old log retired
// at the name, refusing everyone, and beside it the new log, ready. The
// next run, of either command, puts the new log in place first; a ready log
// beside a log still in use (killed before the retirement) is dropped.
TEST_F(RingresizeTest, NextRunFinishesASwapAKilledRunLeftHalfDone) {
    for (const bool retired : {true, false}) {
        SCOPED_TRACE(retired ? "retired" : "still in use");
        const std::string path = makeLog("log");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        const std::string scratch = dir_.file(".log.ringmake.Xy12Zw");
        ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
        {
            Log fresh;
            ASSERT_TRUE(fresh.create(scratch + "/ready-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino),
                                     12, 10));
            ASSERT_EQ(fresh.append("n0\nn1"), CLOG_OK);
        }
        if (retired) patchFile(path, 0, "R");
        const Result r = run(kRingresize, {"-n", "6", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(namesIn(dir_.path(), ".log."), std::vector<std::string>{});
        EXPECT_EQ(slotsOf(path), 6u);
        const std::vector<std::string> want =
            retired ? std::vector<std::string>{"n0", "n1"} : std::vector<std::string>{"l4", "l5", "l6", "l7", "l8", "l9"};
        EXPECT_EQ(storedTexts(path), want);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

} // namespace
