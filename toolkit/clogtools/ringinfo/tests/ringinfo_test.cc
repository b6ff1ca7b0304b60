// Runs the built ringinfo on logs in several states, in both output forms.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using namespace cmdtest;

namespace {

// Both paths come in as macros, so the tests start the programs as separate processes and judge
// them by exit status, stdout and stderr.
const std::string kRinginfo = RINGINFO_PATH;
const std::string kRingmake = RINGMAKE_PATH;
// Compared as a prefix, so it has to match the first line printUsage writes, program name
// included, while the option lines below it can change freely.
const std::string kUsageLine = "Usage: ringinfo [--json] LOG\n";

// 1600000000 seconds after the epoch.
const std::string kTimeHex = "5f5e1000";
// The same instant as kTimeHex. The expected reports also spell it out as 1600000000, so all three
// have to change together.
const std::string kTimeIso = "2020-09-13T12:26:40Z";

// The highest byte goes first: i = 0 shifts by 24 and i = 3 by 0, so 41 gives the bytes 0, 0, 0,
// 41 whatever the byte order of the host.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// The braces make a string of these two characters; with parentheses the same arguments would mean
// a count and a fill character.
std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A binary-form slot of L bytes holding a whole short line.
std::string binSlot(uint32_t L, uint32_t seq, const std::string &text) {
    // The length field counts the added newline: "second" is stored as 7. With 8 bytes in front of
    // the text and the newline after it, a text may have at most L - 9 bytes, which is 7 for L =
    // 16.
    std::string s = be32(seq) + be16(static_cast<uint16_t>(text.size() + 1)) + std::string(2, '\0') + text + "\n";
    // Pads the slot with zero bytes, but would cut a longer one short without notice, so callers
    // keep the text within L - 9.
    s.resize(L, '\0');
    return s;
}

// One run of ringinfo and what it must give. With usage set, the stream that gets the help is
// checked by its first line alone, and out or err for that stream is ignored.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool usage = false;
};

class RinginfoTest : public ::testing::Test {
protected:
    // A text-form log with a fixed creation time, so that the expected
    // output can be written down.
    void makeLog(const std::string &name, uint32_t slots, uint32_t lineSize, const std::string &lines) {
        // An ASSERT that fails in this helper leaves the helper, not the test that called it, so
        // the cases still run and fail as well.
        const std::string path = dir_.file(name);
        {
            // The inner block ends the life of the Log before the file is patched from outside.
            Log log;
            ASSERT_TRUE(log.create(path, slots, lineSize));
            // Without an append the log holds no lines at all, the state in which oldest and
            // newest are "none".
            if (!lines.empty()) {
                ASSERT_EQ(log.append(lines), CLOG_OK);
            }
        }
        patchFile(path, 21, kTimeHex);
    }

    void runCases(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // Adds the arguments to a failure message, since every case fails at the same source
            // lines.
            SCOPED_TRACE("ringinfo" + quoted(c.args));
            const Result r = run(kRinginfo, c.args, "", dir_.path());
            EXPECT_EQ(r.status, c.status);
            // Help that was asked for (status 0) belongs on stdout, help after a mistake on
            // stderr; the other stream is still compared in full.
            if (c.usage && c.status == 0) EXPECT_EQ(r.out.substr(0, kUsageLine.size()), kUsageLine);
            else EXPECT_EQ(r.out, c.out);
            if (c.usage && c.status != 0) EXPECT_EQ(r.err.substr(0, kUsageLine.size()), kUsageLine);
            else EXPECT_EQ(r.err, c.err);
        }
    }

    TempDir dir_;
};

// Builds the report printText should give, in the same line order. The creation time and both line
// numbers are strings so that "none" can be passed, and full and wrapped are stated by the test
// rather than derived.
std::string text(const std::string &file, const std::string &form, uint32_t slots, uint32_t slotSize,
                 uint32_t capacity, const std::string &created, const std::string &oldest,
                 const std::string &newest, uint32_t lines, uint32_t used, bool full, bool wrapped) {
    return "file: " + file + "\nform: " + form + "\nslots: " + std::to_string(slots) +
           "\nslot size: " + std::to_string(slotSize) + "\nline capacity: " + std::to_string(capacity) +
           "\ncreated: " + created + "\noldest: " + oldest + "\nnewest: " + newest +
           "\nlines: " + std::to_string(lines) + "\nslots used: " + std::to_string(used) +
           "\nfull: " + (full ? "yes" : "no") + "\nwrapped: " + (wrapped ? "yes" : "no") + "\n";
}

TEST_F(RinginfoTest, LogsInEveryState) {
    makeLog("empty.log", 5, 20, "");
    makeLog("some.log", 5, 20, "one\ntwo\nthree");
    // 30 bytes in slots of 20: one line over two slots.
    makeLog("split.log", 5, 20, "one\n" + std::string(30, 's'));
    // Seven lines into four slots: 0 to 2 overwritten.
    makeLog("wrapped.log", 4, 10, "l0\nl1\nl2\nl3\nl4\nl5\nl6");
    // Three lines in three slots: every slot used, none overwritten.
    makeLog("full.log", 3, 10, "l0\nl1\nl2");
    // Eight lines in four slots: the oldest, 4, is in slot 0 again.
    makeLog("round.log", 4, 10, "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7");
    const std::string created = kTimeIso + " (1600000000)";

    // Slots are 17 bytes longer than the line size: 20 gives 37 and 10 gives 27. In split.log
    // lines and slots differ: numbers 0 to 1 make two lines, in 1 + 2 = 3 slots.
    runCases({
        {{"empty.log"}, 0, text("empty.log", "text", 5, 37, 20, created, "none", "none", 0, 0, false, false), ""},
        {{"some.log"}, 0, text("some.log", "text", 5, 37, 20, created, "0", "2", 3, 3, false, false), ""},
        {{"split.log"}, 0, text("split.log", "text", 5, 37, 20, created, "0", "1", 2, 3, false, false), ""},
        {{"wrapped.log"}, 0, text("wrapped.log", "text", 4, 27, 10, created, "3", "6", 4, 4, true, true), ""},
        {{"full.log"}, 0, text("full.log", "text", 3, 27, 10, created, "0", "2", 3, 3, true, false), ""},
        {{"round.log"}, 0, text("round.log", "text", 4, 27, 10, created, "4", "7", 4, 4, true, true), ""},
        {{"--json", "empty.log"},
         0,
         "{\"file\":\"empty.log\",\"form\":\"text\",\"slots\":5,\"slot_size\":37,\"line_capacity\":20,"
         "\"created\":1600000000,\"created_utc\":\"" + kTimeIso + "\",\"oldest\":null,\"newest\":null,"
         "\"lines\":0,\"slots_used\":0,\"full\":false,\"wrapped\":false}\n",
         ""},
        {{"wrapped.log", "--json"},
         0,
         "{\"file\":\"wrapped.log\",\"form\":\"text\",\"slots\":4,\"slot_size\":27,\"line_capacity\":10,"
         "\"created\":1600000000,\"created_utc\":\"" + kTimeIso + "\",\"oldest\":3,\"newest\":6,"
         "\"lines\":4,\"slots_used\":4,\"full\":true,\"wrapped\":true}\n",
         ""},
    });
}

// The binary form has no creation time.
TEST_F(RinginfoTest, BinaryForm) {
    const uint32_t L = 16, slots = 3;
    // The header takes 12 bytes and its second field is the length of the whole file, 12 + 3 * 16
    // = 60. The last slot is all zeros and must count as unused, so the log is not wrapped
    // although its oldest number is 41.
    writeFile(dir_.file("bin.log"), be32(0x18675309u) + be32(12 + slots * L) + be16(L) + std::string(2, '\0') +
                                        binSlot(L, 41, "first") + binSlot(L, 42, "second") +
                                        std::string(L, '\0'));
    runCases({
        {{"bin.log"}, 0, text("bin.log", "binary", 3, 16, 7, "none", "41", "42", 2, 2, false, false), ""},
        {{"--json", "bin.log"},
         0,
         "{\"file\":\"bin.log\",\"form\":\"binary\",\"slots\":3,\"slot_size\":16,\"line_capacity\":7,"
         "\"created\":0,\"created_utc\":null,\"oldest\":41,\"newest\":42,\"lines\":2,\"slots_used\":2,"
         "\"full\":false,\"wrapped\":false}\n",
         ""},
    });
}

// A log just made by ringmake, under a name that needs escaping in JSON.
TEST_F(RinginfoTest, LogMadeByRingmake) {
    const std::string name = "odd \"name\"\\.log";
    const Result made = run(kRingmake, {name, "-n", "3", "-s", "10"}, "", dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const Result r = run(kRinginfo, {"--json", name}, "", dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "{\"file\":\"odd \\\"name\\\"\\\\.log\",\"form\":\"text\",\"slots\":3,"
                             "\"slot_size\":27,\"line_capacity\":10,\"created\":";
    // The creation time is not patched here, so the output is compared up to it and again after
    // created_utc.
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail =
        "\"oldest\":null,\"newest\":null,\"lines\":0,\"slots_used\":0,\"full\":false,\"wrapped\":false}\n";
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap round
    // and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Line 0 lost its first chunk, so the log has gone round although its
// oldest line is numbered 0.
TEST_F(RinginfoTest, OldestLineThatLostItsBeginning) {
    // Twenty characters at ten to a slot take two slots, and a and b one each, so all four are
    // used. The patched offsets below rest on the slot size of 27 and move with the line size.
    makeLog("log", 4, 10, "0123456789ABCDEFGHIJ\na\nb");
    patchFile(dir_.file("log"), 85 + 27, "{");
    patchFile(dir_.file("log"), 85 + 27 + 15, "}");
    runCases({{{"log"}, 0, text("log", "text", 4, 27, 10, kTimeIso + " (1600000000)", "0", "2", 3, 4, true, true), ""}});
}

TEST_F(RinginfoTest, Refusals) {
    // A valid log, so that the cases naming it can fail on their arguments alone.
    makeLog("a.log", 2, 10, "");
    writeFile(dir_.file("notlog"), "hello, this is not a log file\n");
    writeFile(dir_.file("tiny"), "#!clog");
    // Had this failed, the last case would meet a missing file and report a different error.
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);
    runCases({
        {{}, 1, "", "", true},
        {{"-h"}, 0, "", "", true},
        {{"--help"}, 0, "", "", true},
        {{"--version"}, 0, "ringinfo (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." +
                               std::to_string(CLOG_VERSION_MINOR) + "." + std::to_string(CLOG_VERSION_PATCH) + "\n", ""},
        {{"-x", "a.log"}, 1, "", "ringinfo: unknown option -x\nTry 'ringinfo --help'.\n"},
        {{"--jsn", "a.log"}, 1, "", "ringinfo: unknown option --jsn\nTry 'ringinfo --help'.\n"},
        {{"a.log", "a.log"}, 1, "", "ringinfo: only one LOG can be given\nTry 'ringinfo --help'.\n"},
        {{"missing.log"}, 1, "", "ringinfo: missing.log: No such file or directory\n"},
        {{"--json", "notlog"}, 1, "", "ringinfo: notlog: not a circular log (or damaged header)\n"},
        {{"tiny"}, 1, "", "ringinfo: tiny: not a circular log (or damaged header)\n"},
        {{"dir"}, 1, "", "ringinfo: dir: Is a directory\n"},
    });
}

} // namespace
