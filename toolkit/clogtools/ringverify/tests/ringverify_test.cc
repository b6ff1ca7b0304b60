// Runs the built ringverify on a table of logs: sound ones, the states an
// overrun leaves (which are not damage), and each kind of damage made by
// hand in the bytes of a slot or the header; then on a log that is written
// while it is checked.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRingverify = RINGVERIFY_PATH;
const std::string kRinglog = RINGLOG_PATH;

// Six slots of 10 text bytes: L = 27, F = 10, K = 8.
constexpr uint32_t kSlots = 6, kLineSize = 10, L = kLineSize + 17;

size_t slotAt(uint32_t slot) { return 85 + size_t{slot} * L; }

std::string hex(uint32_t v, int digits) {
    char s[9];
    std::snprintf(s, sizeof s, "%0*" PRIx32, digits, v);
    return s;
}

// A text-form slot image as the appender writes it: a final chunk of text,
// or a continued chunk (len > F + 1) of K text bytes and the marker.
std::string textSlot(uint32_t seq, uint32_t len, const std::string &text, bool marked = false) {
    std::string s = std::string(marked ? "{" : "[") + hex(seq, 8) + " " + hex(len, 4) + " " + (marked ? "}" : "]");
    s += text;
    if (len > kLineSize + 1) {
        s.resize(L - 3, '?');
        s += " \\";
    } else {
        s.resize(L - 1, '.');
    }
    return s + "\n";
}

std::string blankSlot() {
    std::string s = "[              ]";
    s.resize(L - 1, '.');
    return s + "\n";
}

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

struct Fixture {
    std::string name;
    std::function<void(const std::string &path)> make;
    int status;
    std::vector<std::string> findings; // the lines before the summary
    std::string summary;               // after "<name>: "
};

class RingverifyTest : public ::testing::Test {
protected:
    // The base log: lines 0 and 1 in slots 0 and 1, line 2 of 20 bytes in
    // slots 2 to 4 (8 + 8 + 4), slot 5 blank.
    static void base(const std::string &path) {
        Log log;
        ASSERT_TRUE(log.create(path, kSlots, kLineSize));
        ASSERT_EQ(log.append("zero\none\n0123456789ABCDEFGHIJ"), CLOG_OK);
    }
    // The base log gone round: line 3 in slot 5, line 4 over slot 0 and
    // line 5 over slots 1 and 2, the first chunk of line 2. The oldest
    // slot, 3, holds the tail of line 2, without a mark, as a writer that
    // does not mark such lines leaves it.
    static void wrapped(const std::string &path) {
        base(path);
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("two\nthree\nsixteen-byte-txt"), CLOG_OK);
        patchFile(path, slotAt(3), "[");
        patchFile(path, slotAt(3) + 15, "]");
    }

    void runTable(const std::vector<Fixture> &fixtures) {
        for (const Fixture &fx : fixtures) {
            SCOPED_TRACE(fx.name);
            const std::string path = dir_.file(fx.name);
            fx.make(path);
            if (::testing::Test::HasFatalFailure()) return;
            const Result r = run(kRingverify, {fx.name}, "", dir_.path());
            EXPECT_EQ(r.status, fx.status) << r.out << r.err;
            std::string want;
            for (const std::string &f : fx.findings) want += f + "\n";
            want += fx.name + ": " + fx.summary + "\n";
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(r.err, "");
        }
    }

    TempDir dir_;
};

TEST_F(RingverifyTest, SoundLogsAndWhatOverrunsLeave) {
    runTable({
        {"fresh", [](const std::string &p) { Log log; ASSERT_TRUE(log.create(p, kSlots, kLineSize)); }, 0, {},
         "sound: 6 slots of 27 bytes, 0 used, no lines"},
        {"base", base, 0, {}, "sound: 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // Every slot used, nothing overwritten yet.
        {"full",
         [](const std::string &p) {
             Log log;
             ASSERT_TRUE(log.create(p, kSlots, kLineSize));
             ASSERT_EQ(log.append("a\nb\nc\nd\ne\nf"), CLOG_OK);
         },
         0, {}, "sound: 6 slots of 27 bytes, 6 used, lines 0 to 5"},
        // The tail of line 2 left by the overrun, without a mark: the
        // format cannot tell it from a whole line, and it is no damage.
        {"wrapped", wrapped, 0, {}, "sound: 6 slots of 27 bytes, 6 used, lines 2 to 5"},
        // The same tail marked by a writer that marks such lines.
        {"headless",
         [](const std::string &p) {
             wrapped(p);
             patchFile(p, slotAt(3), "{");
             patchFile(p, slotAt(3) + 15, "}");
         },
         0, {"slot 3, line 2: note: the line's beginning was overwritten"},
         "sound: 1 note; 6 slots of 27 bytes, 6 used, lines 2 to 5"},
        // A writer killed after it marked the second chunk of the oldest
        // line and before it overwrote the first: the line is still whole.
        {"killed-marker",
         [](const std::string &p) {
             Log log;
             ASSERT_TRUE(log.create(p, kSlots, kLineSize));
             ASSERT_EQ(log.append("0123456789ABCDEFGHIJ\na\nb\nc"), CLOG_OK);
             patchFile(p, slotAt(1), "{");
             patchFile(p, slotAt(1) + 15, "}");
             ASSERT_EQ(storedTexts(p).front(), "0123456789ABCDEFGHIJ");
         },
         0, {"slot 1, line 0: note: marked, but the line is whole: a writer stopped before it overwrote its beginning"},
         "sound: 1 note; 6 slots of 27 bytes, 6 used, lines 0 to 3"},
        // A writer died between the chunks of line 2: slot 4 never written.
        {"cut",
         [](const std::string &p) {
             base(p);
             patchFile(p, slotAt(4), blankSlot());
         },
         0, {"slot 2, line 2: note: the line's later chunks are missing"},
         "sound: 1 note; 6 slots of 27 bytes, 4 used, lines 0 to 2"},
        // A writer stopped while it stored slot 1 in place, and one stopped
        // at the second chunk of line 2: numbers over empty length fields.
        {"stopped", [](const std::string &p) { base(p); patchFile(p, slotAt(1) + 10, " "); }, 0,
         {"slot 1, line 1: note: a chunk without text: its writer was stopped while it stored the slot"},
         "sound: 1 note; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"stopped-in-line",
         [](const std::string &p) {
             base(p);
             patchFile(p, slotAt(3) + 10, "    ");
             patchFile(p, slotAt(4), blankSlot());
         },
         0,
         {"slot 3, line 2: note: a chunk without text: its writer was stopped while it stored the slot",
          "slot 2, line 2: note: the line's later chunks are missing"},
         "sound: 2 notes; 6 slots of 27 bytes, 4 used, lines 0 to 2"},
        // Numbers that pass 2^32 - 1 and go on at 0.
        {"wrap32",
         [](const std::string &p) {
             Log log;
             ASSERT_TRUE(log.create(p, kSlots, kLineSize));
             ASSERT_EQ(log.append("a\nb"), CLOG_OK);
             patchFile(p, slotAt(0), textSlot(0xfffffffe, 2, "a"));
             patchFile(p, slotAt(1), textSlot(0xffffffff, 2, "b"));
             Log again;
             ASSERT_TRUE(again.open(p, 1));
             ASSERT_EQ(again.append("c\nd\ne\nf\ng"), CLOG_OK);
         },
         0, {}, "sound: 6 slots of 27 bytes, 6 used, lines 4294967295 to 4"},
    });
}

TEST_F(RingverifyTest, DamageOfEachKind) {
    runTable({
        // The appender never skips a number: 3 after 1 in a log that has
        // not gone round is no overrun.
        {"jump", [](const std::string &p) { base(p); patchFile(p, slotAt(1), textSlot(3, 4, "one")); }, 1,
         {"slot 1, line 3: number out of sequence between 0 and 2"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // Two neighbouring numbers damaged: no single slot to blame.
        {"jump2",
         [](const std::string &p) {
             base(p);
             patchFile(p, slotAt(0), textSlot(7, 5, "zero"));
             patchFile(p, slotAt(1), textSlot(8, 4, "one"));
         },
         1, {"slot 2, line 2: number 2 does not follow 8 in slot 1"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 7 to 2"},
        {"repeated", [](const std::string &p) { base(p); patchFile(p, slotAt(1), textSlot(0, 4, "one")); }, 1,
         {"slot 1, line 0: number repeated after the last chunk of its line in slot 0",
          "slot 2, line 2: number 2 does not follow 0 in slot 1"},
         "damaged: 2 problems; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // A chain whose second length field is not the first minus K.
        {"chain", [](const std::string &p) { base(p); patchFile(p, slotAt(3), textSlot(2, 0x10, "89ABCDEF")); }, 1,
         {"slot 3, line 2: the length field 16 does not go on from 21 in slot 2 (expected 13)"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"zero-length", [](const std::string &p) { base(p); patchFile(p, slotAt(1) + 10, "0000"); }, 1,
         {"slot 1, line 1: the length field is 0"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // A length field past F without the continuation marker.
        {"no-marker", [](const std::string &p) { base(p); patchFile(p, slotAt(1) + 10, "0020"); }, 1,
         {"slot 1, line 1: the length field 32 says the line goes on, but the slot has no continuation marker"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"fill", [](const std::string &p) { base(p); patchFile(p, slotAt(0) + 16 + 6, "x"); }, 1,
         {"slot 0, line 0: text bytes where the fill should be"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"newline-in-text", [](const std::string &p) { base(p); patchFile(p, slotAt(0) + 17, "\n"); }, 1,
         {"slot 0, line 0: the text holds a newline"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"brackets", [](const std::string &p) { base(p); patchFile(p, slotAt(1) + 15, ")"); }, 1,
         {"slot 1: the record header is not enclosed in brackets"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"digits", [](const std::string &p) { base(p); patchFile(p, slotAt(1) + 3, "G"); }, 1,
         {"slot 1: the record header does not hold a number and a length field"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // Half a mark, and a mark on a line that is not the oldest.
        {"half-mark", [](const std::string &p) { wrapped(p); patchFile(p, slotAt(3), "{"); }, 1,
         {"slot 3: the record header is not enclosed in brackets"},
         "damaged: 1 problem; 6 slots of 27 bytes, 6 used, lines 2 to 5"},
        {"mark-not-oldest",
         [](const std::string &p) {
             wrapped(p);
             patchFile(p, slotAt(5), "{");
             patchFile(p, slotAt(5) + 15, "}");
         },
         1, {"slot 5, line 3: marked as overwritten at its beginning, but it is not the oldest line"},
         "damaged: 1 problem; 6 slots of 27 bytes, 6 used, lines 2 to 5"},
        {"blank-inside", [](const std::string &p) { base(p); patchFile(p, slotAt(1), blankSlot()); }, 1,
         {"slot 1: a blank slot lies among written slots"},
         "damaged: 1 problem; 6 slots of 27 bytes, 1 used, lines 0 to 0"},
        {"blank-fill", [](const std::string &p) { base(p); patchFile(p, slotAt(5) + 20, "x"); }, 1,
         {"slot 5: a blank slot holds bytes other than its fill"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // A damaged number in a log that has gone round, next to the wrap.
        {"wrapped-jump",
         [](const std::string &p) {
             wrapped(p);
             patchFile(p, slotAt(5), textSlot(9, 4, "two"));
         },
         1, {"slot 5, line 9: number out of sequence between 2 and 4"},
         "damaged: 1 problem; 6 slots of 27 bytes, 6 used, lines 2 to 5"},
        // The header: a size that does not match the file, the filler.
        {"short",
         [](const std::string &p) {
             base(p);
             ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(slotAt(5))), 0);
         },
         1, {"header: the file is 27 bytes shorter than its header states"},
         "damaged: 1 problem; 5 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"long",
         [](const std::string &p) {
             base(p);
             std::string all = readFile(p);
             writeFile(p, all + "appended by hand\n");
         },
         1, {"header: the file is 17 bytes longer than its header states"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        // A size that leaves 13 bytes after the slots: the filler.
        {"filler",
         [](const std::string &p) {
             Log log;
             ASSERT_EQ(clog_new_file(log.h, p.c_str(), static_cast<uint32_t>(slotAt(6) + 13), kLineSize), CLOG_OK);
             ASSERT_EQ(readFile(p).substr(slotAt(6)), "[           \n");
             patchFile(p, slotAt(6) + 1, "x");
         },
         1, {"header: the 13 bytes after the last slot are not the filler"},
         "damaged: 1 problem; 6 slots of 27 bytes, 0 used, no lines"},
        {"header-field", [](const std::string &p) { base(p); patchFile(p, 21, "zzzzzzzz"); }, 1,
         {"header: the creation time field is not 8 hexadecimal digits"},
         "damaged: 1 problem; 6 slots of 27 bytes, 5 used, lines 0 to 2"},
        {"slot-length", [](const std::string &p) { base(p); patchFile(p, 16, "0010"); }, 1,
         {"header: slot length 16 is below 17"}, "damaged: 1 problem"},
    });
}

TEST_F(RingverifyTest, BinaryForm) {
    const uint32_t BL = 16; // F = 7, K = 5
    auto slot = [&](uint32_t seq, uint16_t len, const std::string &text, bool marked = false) {
        std::string s = be32(seq) + be16(len) + (marked ? std::string("{}") : std::string(2, '\0')) + text;
        if (len > 8) {
            s.resize(BL - 3, '?');
            s += " \\\n";
        } else {
            s += "\n";
            s.resize(BL, '\0');
        }
        return s;
    };
    auto file = [&](const std::vector<std::string> &slots) {
        std::string s = be32(0x18675309u) + be32(12 + 4 * BL) + be16(BL) + std::string(2, '\0');
        for (const std::string &x : slots) s += x;
        return s;
    };
    const std::string blank(BL, '\0');
    struct BinCase {
        std::string name;
        std::vector<std::string> slots;
        int status;
        std::string out;
    };
    const std::vector<BinCase> cases = {
        {"bin-sound", {slot(41, 6, "first"), slot(42, 10, "secon"), slot(42, 5, "d-2x"), blank}, 0,
         "bin-sound: sound: 4 slots of 16 bytes, 3 used, lines 41 to 42\n"},
        {"bin-headless", {slot(42, 5, "d-2x", true), slot(43, 2, "x"), slot(44, 2, "y"), slot(45, 2, "z")}, 0,
         "slot 0, line 42: note: the line's beginning was overwritten\n"
         "bin-headless: sound: 1 note; 4 slots of 16 bytes, 4 used, lines 42 to 45\n"},
        {"bin-fill", {slot(41, 6, "first"), slot(42, 2, "x") .replace(12, 1, "!"), blank, blank}, 1,
         "slot 1, line 42: text bytes where the fill should be\n"
         "bin-fill: damaged: 1 problem; 4 slots of 16 bytes, 2 used, lines 41 to 42\n"},
        {"bin-zero-bytes", {slot(41, 6, "first").replace(6, 1, "\x01"), blank, blank, blank}, 1,
         "slot 0: bytes 6 and 7 of the record header are neither zero nor a mark\n"
         "bin-zero-bytes: damaged: 1 problem; 4 slots of 16 bytes, 1 used, no lines\n"},
    };
    for (const BinCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_.file(c.name), file(c.slots));
        const Result r = run(kRingverify, {c.name}, "", dir_.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(RingverifyTest, JsonAndRefusals) {
    wrapped(dir_.file("log"));
    patchFile(dir_.file("log"), slotAt(3), "{");
    patchFile(dir_.file("log"), slotAt(3) + 15, "}");
    patchFile(dir_.file("log"), slotAt(0) + 16 + 7, "x");
    writeFile(dir_.file("notlog"), "just some text, long enough to be a header of a log, but it is not one\n");
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string usage = "Usage: ringverify [--json] LOG\n";
    const std::vector<Case> cases = {
        {{"--json", "log"},
         1,
         "{\"file\":\"log\",\"sound\":false,\"form\":\"text\",\"slots\":6,\"slot_size\":27,\"slots_used\":6,"
         "\"oldest\":2,\"newest\":5,\"problems\":1,\"notes\":1,\"findings\":["
         "{\"slot\":0,\"seq\":4,\"kind\":\"problem\",\"check\":\"fill\",\"text\":\"text bytes where the fill should be\"},"
         "{\"slot\":3,\"seq\":2,\"kind\":\"note\",\"check\":\"headless\",\"text\":\"the line's beginning was overwritten\"}],\"unlisted\":0}\n",
         ""},
        {{"notlog"}, 2, "", "ringverify: notlog: not a circular log (or damaged header)\n"},
        {{"missing"}, 2, "", "ringverify: missing: No such file or directory\n"},
        {{"dir"}, 2, "", "ringverify: dir: Is a directory\n"},
        {{}, 2, "", usage},
        {{"-x", "log"}, 2, "", "ringverify: unknown option -x\nTry 'ringverify --help'.\n"},
        {{"log", "log"}, 2, "", "ringverify: only one LOG can be given\nTry 'ringverify --help'.\n"},
        {{"--version"}, 0, "ringverify (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." +
                               std::to_string(CLOG_VERSION_MINOR) + "." + std::to_string(CLOG_VERSION_PATCH) + "\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ringverify" + quoted(c.args));
        const Result r = run(kRingverify, c.args, "", dir_.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err == usage) EXPECT_EQ(r.err.substr(0, usage.size()), usage);
        else EXPECT_EQ(r.err, c.err);
    }
    for (const char *help : {"-h", "--help"}) {
        const Result r = run(kRingverify, {help}, "", dir_.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, usage.size()), usage);
        EXPECT_EQ(r.err, "");
    }
}

// A log bigger than one read batch, checked again and again while another
// process appends to it without pause: never reported damaged.
TEST_F(RingverifyTest, LogWrittenWhileChecked) {
    const std::string path = dir_.file("busy.log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 40000, 40)); // 57 bytes a slot: 2.3 MB
        std::string lines;
        for (int k = 0; k < 45000; ++k) lines += "line " + std::to_string(k) + (k % 7 ? "\n" : " is long enough for two slots, really\n");
        ASSERT_EQ(log.append(lines), CLOG_OK);
    }
    Process writer(kRinglog, {"--no-time", path}, true);
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (int k = 0; !stop; ++k)
            if (!writer.write("busy " + std::to_string(k) + (k % 3 ? "\n" : " and a longer line across slots\n"))) break;
    });
    for (int round = 0; round < 6; ++round) {
        const Result r = run(kRingverify, {path});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A line the writer was storing across the end of the ring is
        // seen half-written by one reading only.
        EXPECT_EQ(r.out.find("later chunks are missing"), std::string::npos) << r.out;
    }
    stop = true;
    feed.join();
    writer.closeInput();
    EXPECT_EQ(writer.finish(10000), 0) << writer.err();
}

// The same size, still: a damaged number far from the ends is found in the
// second of its read batches.
TEST_F(RingverifyTest, DamageInALogOfSeveralBatches) {
    const std::string path = dir_.file("big.log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 40000, 40));
        std::string lines;
        for (int k = 0; k < 30000; ++k) lines += "line " + std::to_string(k) + "\n";
        ASSERT_EQ(log.append(lines), CLOG_OK);
    }
    const size_t at = 85 + size_t{25000} * 57;
    ASSERT_EQ(readFile(path).substr(at, 16), "[" + hex(25000, 8) + " 000b ]");
    patchFile(path, at + 1, hex(7, 8));
    const Result r = run(kRingverify, {path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "slot 25000, line 7: number out of sequence between 24999 and 25001\n" + path +
                         ": damaged: 1 problem; 40000 slots of 57 bytes, 30000 used, lines 0 to 29999\n");
}

// Damage next to where read batches meet, where the judging of a sound
// batch goes by its ends. 40000 slots of 57 bytes (F = 40, K = 38), every
// one used: a 1 MiB batch holds 18396 slots. One line a slot, but for line
// 18390 of ten chunks (slots 18390 to 18399) across the first batch's end;
// from slot 18400 on, slot i holds line i - 9.
TEST_F(RingverifyTest, DamageWhereBatchesMeet) {
    auto big = [](const std::string &p) {
        Log log;
        ASSERT_TRUE(log.create(p, 40000, 40));
        std::string lines;
        for (int k = 0; k < 39991; ++k)
            lines += k == 18390 ? std::string(9 * 38 + 10, 'w') + "\n" : "line " + std::to_string(k) + "\n";
        ASSERT_EQ(log.append(lines), CLOG_OK);
        ASSERT_EQ(readFile(p).substr(85 + size_t{18399} * 57, 16), "[" + hex(18390, 8) + " 000b ]");
    };
    auto patched = [&](uint32_t slot, size_t byte, const std::string &bytes) {
        return [=](const std::string &p) {
            big(p);
            patchFile(p, 85 + size_t{slot} * 57 + byte, bytes);
        };
    };
    const std::string geometry = "40000 slots of 57 bytes, 40000 used, lines 0 to 39990";
    runTable({
        {"sound", big, 0, {}, "sound: " + geometry},
        // The last slot of a batch and the first of the next, each next to
        // a sound batch; a slot inside a batch.
        {"number-last-of-first", patched(18395, 1, hex(7, 8)), 1,
         {"slot 18395, line 7: number out of sequence between 18390 and 18390"}, "damaged: 1 problem; " + geometry},
        {"length-first-of-second", patched(18396, 10, "00ff"), 1,
         {"slot 18396, line 18390: the length field 255 does not go on from 163 in slot 18395 (expected 125)"},
         "damaged: 1 problem; " + geometry},
        {"number-last-of-second", patched(36791, 1, hex(7, 8)), 1,
         {"slot 36791, line 7: number out of sequence between 36781 and 36783"}, "damaged: 1 problem; " + geometry},
        {"number-first-of-third", patched(36792, 1, hex(7, 8)), 1,
         {"slot 36792, line 7: number out of sequence between 36782 and 36784"}, "damaged: 1 problem; " + geometry},
        {"number-inside-second", patched(27000, 1, hex(7, 8)), 1,
         {"slot 27000, line 7: number out of sequence between 26990 and 26992"}, "damaged: 1 problem; " + geometry},
        {"mark-near-end-of-first", patched(18393, 0, "{"), 1,
         {"slot 18393: the record header is not enclosed in brackets"}, "damaged: 1 problem; " + geometry},
        // A writer stopped while it stored the ninth chunk: the line, begun
        // in the first batch, ends cut in the second.
        {"cut-in-second", patched(18398, 10, " "), 1,
         {"slot 18398, line 18390: note: a chunk without text: its writer was stopped while it stored the slot",
          "slot 18390, line 18390: note: the line's later chunks are missing",
          "slot 18399, line 18390: number repeated after the last chunk of its line in slot 18398"},
         "damaged: 1 problem, 2 notes; " + geometry},
    });
}

// A hole punched in a sparse log, over eight batches after eleven sound
// ones (352 slots of 65535 bytes, 16 a batch): every slot it touches is
// reported, those wholly in it as the zeros a hole reads as.
TEST_F(RingverifyTest, HoleAfterSoundBatches) {
    constexpr size_t SL = 65535;
    const std::string path = dir_.file("holed.log");
    {
        Log log;
        ASSERT_TRUE(log.create(path, 352, SL - 17));
        std::string lines;
        for (int k = 0; k < 352; ++k) lines += "line " + std::to_string(k) + "\n";
        ASSERT_EQ(log.append(lines), CLOG_OK);
    }
    // Slots 192 to 319, rounded out to whole pages: the last bytes of slot
    // 191 and the first of slot 320 go too.
    const off_t from = (85 + 192 * SL) / 4096 * 4096, to = (85 + 320 * SL + 4095) / 4096 * 4096;
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const int punched = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
    close(fd);
    if (punched != 0) GTEST_SKIP() << "the file system cannot punch holes";
    std::string want = "slot 191, line 191: text bytes where the fill should be\n";
    for (int k = 192; k < 291; ++k) want += "slot " + std::to_string(k) + ": the record header is not enclosed in brackets\n";
    want += "... and 30 more findings\n" + path + ": damaged: 130 problems; 352 slots of 65535 bytes, 352 used, lines 0 to 351\n";
    const Result r = run(kRingverify, {path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs ringverify on path in a child whose address space is limited (the
// sanitizers' shadow memory does not fit such a limit: there only the
// resident size is looked at). The exit status, the last line of its
// output, and its largest resident size.
struct Limited {
    int status = -1;
    std::string lastLine;
    long maxRssKb = 0;
};

Limited runLimited(const std::string &path, rlim_t bytes) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit lim = {bytes, bytes};
        if (!kSanitized) setrlimit(RLIMIT_AS, &lim);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        alarm(120);
        execl(kRingverify.c_str(), kRingverify.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    Limited r;
    int ws = 0;
    struct rusage ru = {};
    while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.maxRssKb = ru.ru_maxrss;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    r.lastLine = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return r;
}

std::string textHeader(uint32_t size, uint16_t slot) {
    return "#!clog " + hex(size, 8) + " " + hex(slot, 4) + " 00000000 \n" +
           "This file is a fixed-size circular log - DO NOT EDIT \n";
}

// Headers that state many small slots: the check takes memory that does
// not grow with them, and lists a bounded number of findings.
TEST_F(RingverifyTest, HostileSizesInBoundedMemory) {
    const std::string xs = dir_.file("xs.log"), sparse = dir_.file("sparse.log");
    writeFile(xs, textHeader(85 + 200000 * 17, 17) + std::string(200000 * 17, 'X'));
    writeFile(sparse, textHeader(0xffffffffu, 17));
    ASSERT_EQ(truncate(sparse.c_str(), 0xffffffffu), 0);
    struct Case {
        std::string path, last;
    };
    const std::vector<Case> cases = {
        {xs, xs + ": damaged: 200000 problems; 200000 slots of 17 bytes, 200000 used, no lines"},
        {sparse, sparse + ": damaged: 252645130 problems; 252645130 slots of 17 bytes, 252645130 used, no lines"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Limited r = runLimited(c.path, rlim_t{256} << 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.lastLine, c.last);
        EXPECT_LT(r.maxRssKb, 200 * 1024);
    }
    const Result listed = run(kRingverify, {xs});
    EXPECT_EQ(listed.out.rfind("slot 0: the record header is not enclosed in brackets\nslot 1: ", 0), 0u);
    EXPECT_NE(listed.out.find("\n... and 199900 more findings\n"), std::string::npos);
}

} // namespace
