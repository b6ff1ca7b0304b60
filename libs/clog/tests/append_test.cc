// Appending lines: the slot images written, the numbering and the slot
// chosen, splitting over consecutive slots, refusals, and the two storage
// methods writing the same bytes.
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

using namespace clogtest;

namespace {

std::string dots(size_t n) { return std::string(n, '.'); }

// Line text of n bytes that shows where each byte went.
std::string pattern(size_t n, char base = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
    return s;
}

// The slot i of a text-form log file.
std::string slotOf(const std::string &file, uint32_t L, uint32_t i) { return file.substr(textSlotAt(L, i), L); }

// Sets the file's times far into the past, so that an update shows.
void ageFile(const std::string &path) {
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}
time_t mtimeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The line numbered seq, as the reader hands it back (without the newline).
std::string readBack(ClogObject *h, uint32_t seq) {
    std::string s = readOrStatus(h, seq);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

struct Placed {
    uint32_t slot;
    std::string image;
};

struct Case {
    const char *name;
    uint32_t L, N;
    std::vector<Placed> before; // slot images patched into the new log
    const char *buf;            // nullptr: NULL buffer
    std::string bufText;        // used when buf is "" and bufText is not empty
    std::vector<Placed> after;  // slots that change; all others stay as they were
    int64_t lastSlot;           // -1: no slot written (lastSlot stays as the lookup left it)
    std::vector<std::pair<uint32_t, std::string>> lines; // read back afterwards
};

} // namespace

TEST(Append, SlotImagesTable) {
    const std::string l80 = pattern(80), l81 = pattern(81), l158 = pattern(158, 'A'), l159 = pattern(159);
    // A split line whose first chunk's text ends like the marker, and whose
    // last chunk ends in dots.
    const std::string tricky = pattern(76) + " \\" + "xy....";
    const Case cases[] = {
        {"short line into an empty log", 97, 5, {}, "hello", "",
         {{0, "[00000000 0006 ]hello" + dots(75) + "\n"}}, 0, {{0, "hello"}}},
        {"exactly one slot of text", 97, 5, {}, "", l80,
         {{0, "[00000000 0051 ]" + l80 + "\n"}}, 0, {{0, l80}}},
        {"one byte more than a slot", 97, 5, {}, "", l81,
         {{0, "[00000000 0052 ]" + l81.substr(0, 78) + " \\\n"},
          {1, "[00000000 0004 ]" + l81.substr(78) + dots(77) + "\n"}},
         1, {{0, l81}}},
        {"two full chunks", 97, 5, {}, "", l158,
         {{0, "[00000000 009f ]" + l158.substr(0, 78) + " \\\n"}, {1, "[00000000 0051 ]" + l158.substr(78) + "\n"}},
         1, {{0, l158}}},
        {"three chunks", 97, 5, {}, "", l159,
         {{0, "[00000000 00a0 ]" + l159.substr(0, 78) + " \\\n"},
          {1, "[00000000 0052 ]" + l159.substr(78, 78) + " \\\n"},
          {2, "[00000000 0004 ]" + l159.substr(156) + dots(77) + "\n"}},
         2, {{0, l159}}},
        {"text that looks like fill and marker", 97, 5, {}, "..x.. \\\n. \\\n...", "",
         {{0, "[00000000 0008 ]..x.. \\" + dots(73) + "\n"},
          {1, "[00000001 0004 ]. \\" + dots(77) + "\n"},
          {2, "[00000002 0004 ]..." + dots(77) + "\n"}},
         2, {{0, "..x.. \\"}, {1, ". \\"}, {2, "..."}}},
        {"split line with marker-like text at the cut", 97, 5, {}, "", tricky,
         {{0, "[00000000 0055 ]" + tricky.substr(0, 78) + " \\\n"},
          {1, "[00000000 0007 ]" + tricky.substr(78) + dots(74) + "\n"}},
         1, {{0, tricky}}},
        {"number after ffffffff is 0", 97, 5,
         {{0, textLine(97, 0xfffffffeu, "p")}, {1, textLine(97, 0xffffffffu, "q")}}, "next", "",
         {{2, "[00000000 0005 ]next" + dots(76) + "\n"}}, 2, {{0xffffffffu, "q"}, {0, "next"}}},
        {"two lines after record 41 in slot 5", 40, 10,
         {{0, textLine(40, 36, "r36")}, {1, textLine(40, 37, "r37")}, {2, textLine(40, 38, "r38")},
          {3, textLine(40, 39, "r39")}, {4, textLine(40, 40, "r40")}, {5, textLine(40, 41, "r41")}},
         "one\ntwo\n", "",
         {{6, "[0000002a 0004 ]one" + dots(20) + "\n"}, {7, "[0000002b 0004 ]two" + dots(20) + "\n"}}, 7,
         {{42, "one"}, {43, "two"}}},
        {"empty lines are skipped", 40, 10, {{0, textLine(40, 0, "z")}}, "\na\n\n\nb\n\n", "",
         {{1, "[00000001 0002 ]a" + dots(22) + "\n"}, {2, "[00000002 0002 ]b" + dots(22) + "\n"}}, 2,
         {{1, "a"}, {2, "b"}}},
        {"empty buffer", 40, 4, {{0, textLine(40, 0, "z")}}, "", "", {}, -1, {{0, "z"}}},
        {"only newlines", 40, 4, {{0, textLine(40, 0, "z")}}, "\n\n", "", {}, -1, {{0, "z"}}},
        {"NULL buffer", 40, 4, {{0, textLine(40, 0, "z")}}, nullptr, "", {}, -1, {{0, "z"}}},
        {"wrap from slot N-1 to slot 0", 40, 4,
         {{0, textLine(40, 10, "r10")}, {1, textLine(40, 11, "r11")}, {2, textLine(40, 12, "r12")},
          {3, textLine(40, 13, "r13")}},
         "r14", "", {{0, "[0000000e 0004 ]r14" + dots(20) + "\n"}}, 0, {{11, "r11"}, {14, "r14"}}},
        {"split line across slot N-1 and slot 0", 40, 4,
         {{0, textLine(40, 11, "r11")}, {1, textLine(40, 12, "r12")}, {2, textLine(40, 13, "r13")},
          {3, textLine(40, 10, "r10")}},
         "", pattern(50),
         {{3, "[0000000e 0033 ]" + pattern(50).substr(0, 21) + " \\\n"},
          {0, "[0000000e 001e ]" + pattern(50).substr(21, 21) + " \\\n"},
          {1, "[0000000e 0009 ]" + pattern(50).substr(42) + dots(15) + "\n"}},
         1, {{13, "r13"}, {14, pattern(50)}}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), c.N, c.L - 17), 0);
        ASSERT_EQ(h->numLines, c.N);
        for (const Placed &p : c.before) patchFile(path, textSlotAt(c.L, p.slot), p.image);
        ageFile(path);
        std::string want = readFile(path);
        for (const Placed &p : c.after) {
            ASSERT_EQ(p.image.size(), c.L) << "slot " << p.slot;
            want.replace(textSlotAt(c.L, p.slot), c.L, p.image);
        }

        const std::string text = c.bufText.empty() ? (c.buf ? c.buf : "") : c.bufText;
        const time_t start = time(nullptr);
        EXPECT_EQ(clog_write_rec(h, c.buf ? text.c_str() : nullptr), 0);
        const std::string got = readFile(path);
        EXPECT_EQ(got.size(), want.size());
        for (uint32_t i = 0; i < c.N; ++i) EXPECT_EQ(slotOf(got, c.L, i), slotOf(want, c.L, i)) << "slot " << i;
        EXPECT_EQ(got, want);
        if (c.lastSlot >= 0) {
            EXPECT_EQ(h->lastSlot, static_cast<uint32_t>(c.lastSlot));
            EXPECT_EQ(h->isEmpty, 0);
        }
        EXPECT_GE(mtimeOf(path), start - 1) << "the file times are set, also when nothing was stored";
        EXPECT_EQ(h->lockDepth, 0);
        EXPECT_EQ(lockSeenByOther(path), F_UNLCK);
        for (const auto &line : c.lines) EXPECT_EQ(readBack(h, line.first), line.second) << line.first;
    }
}

// Around the number of lines whose lengths the scan before writing notes
// (1024): the lines before the edge, at it and after it go where they
// belong, with split lines and an empty one close to the edge, with and
// without a newline at the end of the buffer.
TEST(Append, ManyLinesInOneCall) {
    const uint32_t L = 40, N = 1100; // F = 23, K = 21
    const size_t F = 23, K = 21;
    const struct {
        size_t lines;
        bool newlineAtEnd;
    } rows[] = {{1023, true}, {1023, false}, {1024, true}, {1024, false}, {1025, true}, {1025, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.lines) + " lines" + (r.newlineAtEnd ? ", newline at the end" : ""));
        std::vector<std::string> lines;
        for (size_t i = 0; i < r.lines; ++i) {
            if (i == 1000) lines.push_back("");
            else if (i + 3 >= r.lines || (i >= 1021 && i <= 1025)) lines.push_back(pattern(40 + i % 13));
            else lines.push_back("line " + std::to_string(i));
        }
        std::string buf;
        for (size_t i = 0; i < lines.size(); ++i) buf += lines[i] + (i + 1 < lines.size() || r.newlineAtEnd ? "\n" : "");

        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), N, L - 17), 0);
        std::string want = readFile(path);
        ASSERT_EQ(clog_write_rec(h, buf.c_str()), 0);

        // Where each chunk goes: the next slot, numbered like its line.
        uint32_t slot = 0, seq = 0;
        std::vector<std::string> stored;
        for (const std::string &line : lines) {
            if (line.empty()) continue;
            for (size_t at = 0; at < line.size();) {
                const size_t remaining = line.size() - at, take = remaining <= F ? remaining : K;
                want.replace(textSlotAt(L, slot++), L,
                             textSlot(L, seq, static_cast<uint16_t>(remaining + 1), line.substr(at, take), take < remaining));
                at += take;
            }
            stored.push_back(line);
            ++seq;
        }
        const std::string got = readFile(path);
        ASSERT_EQ(got.size(), want.size());
        for (uint32_t i = 0; i < N; ++i) {
            ASSERT_EQ(slotOf(got, L, i), slotOf(want, L, i)) << "slot " << i;
        }
        EXPECT_EQ(h->lastSlot, slot - 1);

        std::vector<Delivered> back;
        ASSERT_EQ(clog_read_range(h, 0, N, collect, &back), 0);
        ASSERT_EQ(back.size(), stored.size());
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].seq, i);
            EXPECT_EQ(back[i].text, stored[i]) << "line " << i;
        }
    }
}

TEST(Append, NullHandle) { EXPECT_EQ(clog_write_rec(nullptr, "x"), CLOG_ERR_NULL); }

// Lines the format cannot hold are refused with 6 before anything is
// written, also when other lines of the buffer would fit.
TEST(Append, RefusedLinesStoreNothing) {
    const struct {
        const char *name;
        uint32_t lineSize, N; // of the log
        size_t lineLen;
        bool fits;
        const char *before; // lines in the same buffer, before the long one
    } cases[] = {
        {"65534 bytes fit the length field", 65518, 3, 65534, true, ""},
        {"65535 bytes do not", 65518, 3, 65535, false, ""},
        {"65536 bytes (0 in 16 bits)", 65518, 3, 65536, false, ""},
        {"70000 bytes", 65518, 3, 70000, false, ""},
        {"three slots of four", 80, 4, 236, true, ""},
        {"four slots of four", 80, 4, 237, false, ""},
        {"four slots of four, after a good line", 80, 4, 237, false, "good\n"},
        {"many slots of four", 80, 4, 2000, false, "a\nb\n"},
        {"L = 19 holds two bytes", 2, 8, 2, true, ""},
        {"L = 19 cannot split", 2, 8, 3, false, ""},
        {"L = 17 holds no text", 0, 8, 1, false, ""},
        {"L = 20 splits one byte a chunk", 3, 8, 7, true, ""},
        {"L = 20, too many one-byte chunks", 3, 8, 11, false, "x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), c.N, c.lineSize), 0);
        ASSERT_EQ(h->numLines, c.N);
        // Slots of 17 bytes hold no text at all.
        const bool noText = c.lineSize == 0;
        if (!noText) {
            ASSERT_EQ(clog_write_rec(h, "f"), 0);
        }
        const std::string line = pattern(c.lineLen);
        const std::string buf = std::string(c.before) + line + "\nt\n";
        const std::string before = readFile(path);
        const int rc = clog_write_rec(h, buf.c_str());
        if (c.fits) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(readBack(h, 1) == line);
            EXPECT_EQ(readBack(h, 2), "t");
        } else {
            EXPECT_EQ(rc, CLOG_ERR_TOOLONG);
            EXPECT_TRUE(readFile(path) == before) << "the log changed";
            EXPECT_EQ(h->lastSlot, 0u);
            // The refused call leaves the log open to the next one.
            EXPECT_EQ(clog_write_rec(h, "s"), noText ? CLOG_ERR_TOOLONG : 0);
            if (!noText) {
                EXPECT_EQ(readBack(h, 1), "s");
            }
        }
        EXPECT_EQ(h->lockDepth, 0);
    }
}

// Read-only and closed handles are refused at once: no file lock is asked
// for, so another process's write lock cannot make them wait or fail with 10.
TEST(Append, ReadOnlyAndClosedHandlesGiveWritePerm) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle c;
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), 5, 40), 0);
        ASSERT_EQ(clog_write_rec(c, "kept"), 0);
    }
    Handle ro, closed, fresh, rw;
    ASSERT_EQ(clog_open_file(ro, path.c_str(), 0), 0);
    ASSERT_EQ(clog_open_file(closed, path.c_str(), 1), 0);
    clog_close_file(closed);
    ASSERT_EQ(clog_open_file(rw, path.c_str(), 1), 0);
    const std::string before = readFile(path);

    LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.held());
    // With the default budget a lock request would take 200 ms and give 10.
    for (ClogObject *h : {ro.h, closed.h, fresh.h}) {
        EXPECT_EQ(clog_write_rec(h, "new"), CLOG_ERR_WRITEPERM);
        EXPECT_EQ(clog_write_rec(h, nullptr), CLOG_ERR_WRITEPERM);
        EXPECT_EQ(h->lockDepth, 0);
    }
    clog_set_num_retries(rw, 5);
    EXPECT_EQ(clog_write_rec(rw, "new"), CLOG_ERR_LOCK);
    holder.release();
    EXPECT_TRUE(readFile(path) == before);

    // A handle whose log is not usable, but is open for writing.
    rw->isValid = 0;
    EXPECT_EQ(clog_write_rec(rw, "new"), CLOG_ERR_NOTCLOG);
    rw->isValid = 1;
    EXPECT_EQ(clog_write_rec(rw, "new"), 0);
    EXPECT_EQ(readBack(ro, 1), "new");
}

// Each call finds the newest record afresh, so appends through different
// handles continue one numbering, also through a handle that found the log
// empty before.
TEST(Append, ContinuesAfterOtherHandles) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle a, b;
    ASSERT_EQ(clog_new_file_nl(a, path.c_str(), 5, 40), 0);
    ASSERT_EQ(clog_open_file(b, path.c_str(), 1), 0);
    ASSERT_EQ(b->isEmpty, 1);
    ASSERT_EQ(clog_write_rec(a, "r0\nr1\nr2\nr3"), 0);
    ASSERT_EQ(clog_write_rec(b, "r4"), 0);
    EXPECT_EQ(slotOf(readFile(path), 57, 4), textLine(57, 4, "r4"));
    EXPECT_EQ(b->lastSlot, 4u);
    ASSERT_EQ(clog_write_rec(a, "r5"), 0);
    EXPECT_EQ(slotOf(readFile(path), 57, 0), textLine(57, 5, "r5"));
    EXPECT_EQ(a->lastSlot, 0u);
}

// The file times are set through the descriptor: a file put in the log's
// place afterwards is not touched.
TEST(Append, TimesSetOnTheOpenFileNotThePath) {
    TempDir dir;
    const std::string path = dir.file("log"), moved = dir.file("moved");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 5, 40), 0);
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    writeFile(path, "not a log\n");
    ageFile(path);
    ageFile(moved);
    const time_t start = time(nullptr);
    ASSERT_EQ(clog_write_rec(h, "x"), 0);
    EXPECT_GE(mtimeOf(moved), start - 1);
    EXPECT_EQ(mtimeOf(path), 1000000000);
    EXPECT_EQ(readFile(path), "not a log\n");
}

// A failed slot write ends the call: the slots before it stay, later lines
// are not tried, the times are not set; the next call numbers on from the
// interrupted line. A failed flush comes after every line was written.
TEST(Append, StorageFailures) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 40; // F = 23, K = 21
    Handle h;
    // Created without its syncs: the kernel dates a file at the first store
    // through a mapping after its pages were written back, which would hide
    // whether the append set the times.
    {
        const BarrierSeam noSync;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 6, L - 17), 0);
    }
    // Slot writes can fail only where slots are transferred.
    TestMethod m(h, TestMethod::ViewIs::Withheld);

    const std::string longLine = pattern(30);
    m.failNth(TestMethod::Write, 3, ENOSPC); // the second chunk of the long line
    ageFile(path);
    errno = 0;
    EXPECT_EQ(clog_write_rec(h, ("one\n" + longLine + "\nthree").c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::string file = readFile(path);
    EXPECT_EQ(slotOf(file, L, 0), textLine(L, 0, "one"));
    EXPECT_EQ(slotOf(file, L, 1), textSlot(L, 1, 31, longLine.substr(0, 21), true));
    EXPECT_EQ(slotOf(file, L, 2), blankTextSlot(L));
    EXPECT_EQ(h->lastSlot, 1u);
    EXPECT_EQ(h->isEmpty, 0);
    EXPECT_EQ(mtimeOf(path), 1000000000);
    EXPECT_EQ(h->lockDepth, 0);

    m.heal();
    EXPECT_EQ(clog_write_rec(h, "four"), 0);
    EXPECT_EQ(slotOf(readFile(path), L, 2), textLine(L, 2, "four"));

    m.failWhen([](TestMethod::Call c, uint32_t) { return c == TestMethod::Flush; });
    ageFile(path);
    EXPECT_EQ(clog_write_rec(h, "five\nsix"), -1);
    EXPECT_EQ(errno, EIO);
    file = readFile(path);
    EXPECT_EQ(slotOf(file, L, 3), textLine(L, 3, "five"));
    EXPECT_EQ(slotOf(file, L, 4), textLine(L, 4, "six"));
    EXPECT_EQ(mtimeOf(path), 1000000000);
    EXPECT_EQ(h->lockDepth, 0);
}

// A newest lookup that cannot read a header stops the append before it
// writes anything: starting again at slot 0 would overwrite records.
TEST(Append, UnreadableHeaderStoresNothing) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 40;
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), 0);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 6, L - 17), 0);
        ASSERT_EQ(clog_write_rec(h, "a\nb\nc"), 0);
        const std::string before = readFile(path);
        // The newest walk reads slot 2, then slot 3: the second read fails.
        // (Reads fail only where slots are transferred.)
        TestMethod m(h, TestMethod::ViewIs::Withheld);
        m.failNth(TestMethod::Read, 2);
        EXPECT_EQ(clog_write_rec(h, "d"), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(readFile(path) == before);
        EXPECT_EQ(h->lastSlot, 2u);
        EXPECT_EQ(h->lockDepth, 0);
        m.heal();
        EXPECT_EQ(clog_write_rec(h, "d"), 0);
        EXPECT_EQ(slotOf(readFile(path), L, 3), textLine(L, 3, "d"));
    }
}

// A file cut short behind the handle's back is refused before it is
// touched, through either method.
TEST(Append, ShortenedFileIsRefused) {
    TempDir dir;
    const uint32_t L = 40;
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const std::string path = dir.file("log" + std::to_string(method));
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), 0);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 6, L - 17), 0);
        ASSERT_EQ(clog_write_rec(h, "a\nb\nc"), 0);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(textSlotAt(L, 3) + 4)), 0);
        const std::string before = readFile(path);
        EXPECT_EQ(clog_write_rec(h, "d"), CLOG_ERR_NOTCLOG);
        EXPECT_TRUE(readFile(path) == before);
        EXPECT_EQ(h->lastSlot, 2u);
        EXPECT_EQ(h->lockDepth, 0);
    }
}

// The same appends through the stream-backed and the mapping-backed method
// leave the same bytes, apart from the creation time in the header.
TEST(Append, BothMethodsWriteTheSameBytes) {
    TempDir dir;
    const std::vector<std::string> bufs = {
        "first",
        "a\nb\n\nc\n",
        pattern(45) + "\nshort",
        pattern(66, 'A'),
        "",
        "x \\\n...\n" + pattern(21) + "\n" + pattern(22),
        pattern(23) + "\n" + pattern(24),
        "last one",
    };
    std::string files[2];
    for (int mode : {1, 2}) {
        const std::string path = dir.file("log" + std::to_string(mode));
        {
            Handle h;
            ASSERT_EQ(clog_setAccessMode(h, mode), 0);
            ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 7, 23), 0);
            ASSERT_EQ(h->delegator.accessMode, mode);
            for (size_t i = 0; i < bufs.size() / 2; ++i) ASSERT_EQ(clog_write_rec(h, bufs[i].c_str()), 0) << i;
        }
        // Go on through a handle that opened the log.
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, mode), 0);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
        for (size_t i = bufs.size() / 2; i < bufs.size(); ++i) ASSERT_EQ(clog_write_rec(h, bufs[i].c_str()), 0) << i;
        files[mode - 1] = readFile(path);
        ASSERT_GT(files[mode - 1].size(), 30u);
        files[mode - 1].replace(21, 8, "00000000");
    }
    EXPECT_EQ(files[0], files[1]);
    // The appends went round the log: slot 0 holds record 9, 21 bytes.
    EXPECT_EQ(files[0].substr(textSlotAt(40, 0), 16), "[00000009 0016 ]");
}
