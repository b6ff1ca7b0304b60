// The format module's ring: the builder lays lines into a new log byte for
// byte as clog_write_rec appends them, and the search for the oldest slot
// finds where the library's lookups find the oldest line.
#include "ringbuild.h"
#include "slotimage.h"
#include "testutil.h"

#include <fcntl.h>
#include <string>
#include <vector>

using namespace clogtest;
using namespace clogfmt;

namespace {

struct Case {
    const char *name;
    uint32_t N, lineSize;        // slots, and text bytes of a final chunk
    bool seeded;                 // the log starts with one line numbered seed
    uint32_t seed;
    std::vector<std::string> lines;
};

std::string text(size_t n, char c) { return std::string(n, c); }

// The starting log of a seeded case, as the appender would have left it
// after one line numbered seed.
void writeSeeded(const std::string &path, const Case &c, uint32_t created) {
    const uint32_t L = c.lineSize + kTextMinSlot;
    std::string bytes = textFileHeader(kTextSlotsAt + c.N * L, static_cast<uint16_t>(L), created);
    bytes += textLine(L, c.seed, "seed");
    for (uint32_t i = 1; i < c.N; ++i) bytes += blankTextSlot(L);
    writeFile(path, bytes);
}

// The numbers of the slots' record headers, as a search reads them.
SlotRead readSeq(const std::string &bytes, uint32_t L, uint32_t slot, uint32_t *seq) {
    const char *h = bytes.data() + kTextSlotsAt + size_t{slot} * L;
    if (writtenSeq(h, true, seq)) return SlotRead::Number;
    *seq = 0;
    return std::string(h, kTextRecHeader) == kBlankRecHeader ? SlotRead::Blank : SlotRead::Failed;
}

} // namespace

TEST(RingBuild, BuilderWritesWhatAppendingWrites) {
    // F = lineSize; a continued chunk holds F - 2 bytes.
    const Case cases[] = {
        {"not wrapped", 8, 20, false, 0, {"one", "two", "three"}},
        {"exactly full", 4, 10, false, 0, {"a", "b", "c", "d"}},
        {"wrapped, one slot each", 5, 12, false, 0, {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11"}},
        {"multi-chunk lines", 10, 8, false, 0, {text(20, 'a'), "b", text(6, 'c'), text(7, 'd'), text(9, 'e')}},
        {"a line split over the end and slot 0", 6, 8, false, 0, {"x", "y", "z", "w", text(20, 'q'), "after"}},
        {"overwritten heads marked", 7, 8, false, 0,
         {text(20, 'a'), text(20, 'b'), "c", text(14, 'd'), "e", text(26, 'f'), "g", "h", text(20, 'i')}},
        {"numbers crossing 2^32", 6, 8, true, 0xfffffffdu,
         {"n1", text(15, 'm'), "n3", text(20, 'k'), "n5", "n6", text(9, 'p'), "n8"}},
        {"overwritten head across 2^32", 5, 8, true, 0xffffffffu, {text(26, 'a'), text(8, 'b'), text(13, 'c'), "d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const uint32_t L = c.lineSize + kTextMinSlot;
        const std::string appended = dir.file("appended.log"), built = dir.file("built.log");

        // Through the library.
        ClogObject *h = clog_create();
        ASSERT_NE(h, nullptr);
        uint32_t created = 0x12345678;
        if (c.seeded) {
            writeSeeded(appended, c, created);
            ASSERT_EQ(clog_open_file(h, appended.c_str(), 1), CLOG_OK);
        } else {
            ASSERT_EQ(clog_new_file_nl(h, appended.c_str(), c.N, c.lineSize), CLOG_OK);
            created = clog_get_createtime(h);
        }
        ASSERT_EQ(clog_get_num_lines(h), c.N);
        for (const std::string &line : c.lines) {
            ASSERT_EQ(clog_write_rec(h, line.c_str()), CLOG_OK) << line;
        }
        uint32_t first = 0;
        ASSERT_EQ(clog_first_abs_rec(h, &first), CLOG_OK);
        clog_destroy(h);

        // Through the builder, from the same start.
        const int fd = open(built.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            RingBuilder b(fd, c.N, L);
            ASSERT_TRUE(b.writeHeader(created));
            uint32_t seq = 0;
            bool tooLong = false;
            if (c.seeded) {
                ASSERT_TRUE(b.append(c.seed, "seed", 4, false, &tooLong));
                seq = c.seed + 1;
            }
            for (const std::string &line : c.lines) {
                ASSERT_TRUE(b.append(seq++, line.data(), line.size(), false, &tooLong));
            }
            ASSERT_TRUE(b.blankTheRest());
        }
        close(fd);

        const std::string want = readFile(appended), got = readFile(built);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "first difference at byte " << i << ", slot "
                                       << (i < kTextSlotsAt ? -1 : static_cast<long>((i - kTextSlotsAt) / L));
        }
        const std::string name = c.name;
        if (name.find("marked") != std::string::npos || name.find("head across") != std::string::npos) {
            EXPECT_NE(want.find('{', kTextSlotsAt), std::string::npos) << "the case overwrites no line's head";
        }

        // The search finds the slot where the library's oldest line lies.
        auto read = [&](uint32_t slot, uint32_t *seq) { return readSeq(want, L, slot, seq); };
        const SlotGuess g = guessOldest(c.N, read);
        ASSERT_TRUE(g.found);
        EXPECT_EQ(g.seq, first);
        uint32_t before;
        if (g.slot > 0 || read(c.N - 1, &before) == SlotRead::Number) {
            ASSERT_EQ(read((g.slot + c.N - 1) % c.N, &before), SlotRead::Number);
            EXPECT_NE(before, first) << "the oldest line goes on before slot " << g.slot;
        }
    }
}

TEST(RingBuild, BuilderRefusesWhatAppendingRefuses) {
    TempDir dir;
    const int fd = open(dir.file("b.log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    RingBuilder b(fd, 3, 8 + kTextMinSlot);
    ASSERT_TRUE(b.writeHeader(1));
    bool tooLong = false;
    // Three slots of 8 bytes: a line of 3 chunks would fill every slot.
    const std::string fills(8 + 6 + 6, 'x'), fits(8 + 6, 'y');
    EXPECT_FALSE(b.append(0, fills.data(), fills.size(), false, &tooLong));
    EXPECT_TRUE(tooLong);
    EXPECT_TRUE(b.append(0, fits.data(), fits.size(), false, &tooLong));
    EXPECT_FALSE(tooLong);
    close(fd);
}

TEST(RingBuild, SearchOnLogsTheAppenderDidNotLeave) {
    // Numbers along the slots, B for blank, F for a header that cannot be read.
    constexpr uint32_t B = 0xfffffff0u, F = 0xfffffff1u;
    const struct {
        const char *name;
        std::vector<uint32_t> slots;
        bool found;
        uint32_t slot;
    } cases[] = {
        {"empty", {B, B, B}, false, 0},
        {"one slot", {7}, true, 0},
        {"not wrapped", {4, 5, 5, B, B}, true, 0},
        {"wrapped", {9, 10, 6, 7, 8}, true, 2},
        {"wrapped at slot 0", {6, 7, 8, 9, 10}, true, 0},
        {"slot 0's line goes on from the last slots", {12, 12, 13, 10, 11, 12}, true, 3},
        {"one number everywhere", {5, 5, 5, 5}, false, 0},
        {"wrapped across 2^32", {0, 1, 0xfffffffeu, 0xffffffffu}, true, 2},
        {"unreadable header on the way", {9, F, 6, 7, 8}, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto read = [&](uint32_t slot, uint32_t *seq) {
            *seq = c.slots.at(slot);
            return *seq == B ? SlotRead::Blank : *seq == F ? SlotRead::Failed : SlotRead::Number;
        };
        const SlotGuess g = guessOldest(static_cast<uint32_t>(c.slots.size()), read);
        EXPECT_EQ(g.found, c.found);
        if (c.found && g.found) {
            EXPECT_EQ(g.slot, c.slot);
            EXPECT_EQ(g.seq, c.slots[c.slot]);
        }
    }
}
