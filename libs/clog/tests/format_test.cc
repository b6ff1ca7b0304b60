// The format module on its own: whole lines of slot images, the headers it
// builds, and the strict check of one slot, against images written out by
// hand from the format's tables.
#include "slotcheck.h"
#include "testutil.h"

#include <string>
#include <vector>

using namespace clogtest;
using namespace clogfmt;

namespace {

// The slot images of one line as the format's tables describe them: the
// first chunks hold K bytes and the marker, the last the rest.
std::string handLine(bool text, uint32_t L, uint32_t seq, const std::string &line, bool headless) {
    const size_t F = L - (text ? 17 : 9), K = F - 2;
    std::string out;
    size_t pos = 0;
    do {
        const size_t left = line.size() - pos;
        const bool fin = left <= F;
        const std::string part = line.substr(pos, fin ? left : K);
        const uint16_t len = static_cast<uint16_t>(left + 1);
        out += text ? textSlot(L, seq, len, part, !fin) : binSlot(L, seq, len, part, !fin);
        pos += part.size();
    } while (pos < line.size());
    if (headless) {
        out[text ? 0 : 6] = '{';
        out[text ? 15 : 7] = '}';
    }
    return out;
}

std::string built(bool text, uint32_t L, uint32_t seq, const std::string &line, bool headless, uint64_t *slots) {
    std::string out(size_t{L} * (slotsForLine(line.size(), L, text) + 1), '#');
    *slots = buildLineSlots(&out[0], L, text, seq, line.data(), line.size(), headless);
    out.resize(size_t{L} * *slots);
    return out;
}

} // namespace

TEST(Format, LineSlotsAreTheImagesOfTheTables) {
    const struct {
        bool text;
        uint32_t L;
        size_t n;
        uint32_t seq;
        bool headless;
    } cases[] = {
        {true, 97, 0, 0, false},      {true, 97, 80, 0xffffffff, false}, {true, 97, 81, 7, false},
        {true, 97, 78 * 3 + 5, 0x12345678, true}, {true, 20, 3, 1, false}, {true, 20, 4, 1, true},
        {false, 40, 0, 0, false},     {false, 40, 31, 0xabcdef01, false}, {false, 40, 32, 2, true},
        {false, 12, 3, 9, false},     {false, 12, 4, 9, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text ? "text" : "binary") + " L " + std::to_string(c.L) + " n " +
                     std::to_string(c.n));
        std::string line;
        for (size_t i = 0; i < c.n; ++i) line += static_cast<char>('a' + i % 26);
        uint64_t slots = 0;
        const std::string got = built(c.text, c.L, c.seq, line, c.headless, &slots);
        const std::string want = handLine(c.text, c.L, c.seq, line, c.headless);
        EXPECT_EQ(got, want);
        EXPECT_EQ(slots, want.size() / c.L);
    }
    // Slots that hold no continued text (F = 2 leaves K = 0): a longer line
    // cannot be stored.
    char room[64];
    EXPECT_EQ(buildLineSlots(room, 19, true, 0, "abc", 3, false), 0u);
    EXPECT_EQ(slotsForLine(3, 19, true), 0u);
}

TEST(Format, HeadersBuiltDecodeToWhatWasGiven) {
    char text[kTextHeader + 1] = {};
    buildTextHeader(text, 97085, 97, 0x5f5e1000);
    EXPECT_EQ(std::string(text, kTextHeader),
              "#!clog 00017b3d 0061 5f5e1000 \nThis file is a fixed-size circular log - DO NOT EDIT ");
    unsigned char bin[kBinHeader];
    buildBinHeader(bin, 4012, 40);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bin), kBinHeader), binHeader(4012, 40));

    ClogFileHeader hdr;
    uint32_t created = 1;
    int isText = -1;
    ASSERT_EQ(decodeHeader(reinterpret_cast<unsigned char *>(text), kTextHeader, &hdr, &created, &isText), CLOG_OK);
    EXPECT_EQ(hdr.fileSize, 97085u);
    EXPECT_EQ(hdr.lineLength, 97u);
    EXPECT_EQ(created, 0x5f5e1000u);
    EXPECT_EQ(isText, 1);
    ASSERT_EQ(decodeHeader(bin, kBinHeader, &hdr, &created, &isText), CLOG_OK);
    EXPECT_EQ(hdr.fileSize, 4012u);
    EXPECT_EQ(hdr.lineLength, 40u);
    EXPECT_EQ(created, 0u);
    EXPECT_EQ(isText, 0);
}

TEST(Format, CheckOfOneSlotTellsItsKindAndWhatIsWrong) {
    constexpr uint32_t L = 30; // text F 13, K 11; binary F 21, K 19
    auto put = [](std::string s, size_t at, const std::string &bytes) { return s.replace(at, bytes.size(), bytes); };
    const std::string fin = textSlot(L, 0x2a, 6, "hello"), cont = textSlot(L, 0x2a, 20, "abcdefghijk", true);
    const std::string bfin = binSlot(L, 0x2a, 6, "hello"), bcont = binSlot(L, 0x2a, 23, std::string(19, 'x'), true);
    const struct {
        const char *name;
        bool text;
        std::string slot;
        SlotKind kind;
        unsigned faults;
        bool marked;
    } cases[] = {
        {"final", true, fin, SlotKind::Final, 0, false},
        {"continued", true, cont, SlotKind::Continued, 0, false},
        {"blank", true, blankTextSlot(L), SlotKind::Blank, 0, false},
        {"marked final", true, put(put(fin, 0, "{"), 15, "}"), SlotKind::Final, 0, true},
        {"half a mark", true, put(fin, 0, "{"), SlotKind::Damaged, kFaultBrackets, false},
        {"upper-case digits", true, put(fin, 7, "2A"), SlotKind::Damaged, kFaultFields, false},
        {"no space after the number", true, put(fin, 9, "0"), SlotKind::Damaged, kFaultFields, false},
        {"marked blank, text in its fill", true, put(put(put(blankTextSlot(L), 0, "{"), 15, "}"), 20, "x"),
         SlotKind::Blank, kFaultBlankMark | kFaultBlankFill, true},
        {"zero length", true, textSlot(L, 3, 0, ""), SlotKind::Damaged, kFaultZeroLength, false},
        {"newline in the text", true, put(fin, 18, "\n"), SlotKind::Final, kFaultTextNewline, false},
        {"text in the fill", true, put(fin, 25, "x"), SlotKind::Final, kFaultFill, false},
        {"no final newline", true, put(fin, L - 1, "."), SlotKind::Final, kFaultFill, false},
        {"goes on without the marker", true, put(cont, L - 2, "."), SlotKind::Damaged, kFaultNoMarker, false},
        {"binary final", false, bfin, SlotKind::Final, 0, false},
        {"binary continued", false, bcont, SlotKind::Continued, 0, false},
        {"binary blank", false, blankBinSlot(L), SlotKind::Blank, 0, false},
        {"binary marked", false, put(bfin, 6, "{}"), SlotKind::Final, 0, true},
        {"binary bytes 6 and 7", false, put(bfin, 6, "x"), SlotKind::Damaged, kFaultBrackets, false},
        {"binary text after the newline", false, put(bfin, 20, "x"), SlotKind::Final, kFaultFill, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.slot.size(), L);
        const SlotCheck s = checkSlot(c.slot.data(), L, c.text);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.faults, c.faults);
        EXPECT_EQ(s.marked, c.marked);
        if (c.kind == SlotKind::Final || c.kind == SlotKind::Continued) {
            EXPECT_TRUE(s.haveFields);
            EXPECT_EQ(s.seq, 0x2au);
        }
        for (unsigned bit = 1; bit <= kFaultNoMarker; bit <<= 1) {
            if (!(c.faults & bit)) continue;
            EXPECT_STRNE(slotFaultName(static_cast<SlotFault>(bit)), "slot");
            EXPECT_FALSE(slotFaultText(static_cast<SlotFault>(bit), s, c.text).empty());
        }
    }
    // Slots too small for a continued chunk's text: its length cannot be met.
    const std::string tiny = textSlot(19, 1, 9, "ab");
    const SlotCheck s = checkSlot(tiny.data(), 19, true);
    EXPECT_EQ(s.kind, SlotKind::Damaged);
    EXPECT_EQ(s.faults, unsigned{kFaultTooSmall});
    EXPECT_EQ(slotFaultText(kFaultTooSmall, s, true), "the length field 9 does not fit a slot this small");
}

// What the appender writes, through both storage methods, the check finds
// sound: every slot of a log after every append, as lines of many lengths
// wrap it several times and mark the tails they leave.
TEST(Format, EverySlotTheAppenderWritesIsSound) {
    for (const int method : {1, 2}) {
        SCOPED_TRACE(method == 1 ? "stream" : "mapping");
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 13, 20), CLOG_OK);
        const uint32_t L = 37;
        int marked = 0;
        for (int i = 0; i < 60; ++i) {
            const std::string line(static_cast<size_t>(i * 7 % 61), static_cast<char>('a' + i % 26));
            ASSERT_EQ(clog_write_rec(h, line.empty() ? "x" : line.c_str()), CLOG_OK);
            const std::string file = readFile(path);
            for (uint32_t k = 0; k < 13; ++k) {
                const SlotCheck s = checkSlot(file.data() + textSlotAt(L, k), L, true);
                EXPECT_EQ(s.faults, 0u) << "slot " << k << " after line " << i;
                EXPECT_NE(s.kind, SlotKind::Damaged) << "slot " << k << " after line " << i;
                marked += s.marked;
            }
        }
        EXPECT_GT(marked, 0) << "no overwritten tail was marked: the fixture shows nothing";
    }
}

TEST(Format, StrictCheckOfTheFileHeader) {
    const std::string text = textFileHeader(85 + 4 * 40, 40, 0x5f5e1000);
    auto patched = [&](size_t at, const std::string &bytes) { return std::string(text).replace(at, bytes.size(), bytes); };
    const std::string bin = binHeader(12 + 4 * 40, 40);
    const struct {
        const char *name;
        std::string bytes;
        bool isLog, isText, usable;
        unsigned faults;
    } cases[] = {
        {"sound text", text, true, true, true, 0},
        {"sound binary", bin, true, false, true, 0},
        {"neither magic", "#!clogX" + text.substr(7), false, true, false, 0},
        {"cut inside the header", text.substr(0, 60), true, true, false, kHeaderCut},
        {"upper-case size digit", patched(kTextSizeAt + 7, "D"), true, true, false, kHeaderSizeField},
        {"slot length not hex", patched(kTextLineLenAt, "x"), true, true, false, kHeaderSlotField},
        {"creation time not hex", patched(kTextTimeAt + 2, " "), true, true, true, kHeaderTimeField},
        {"a separator missing", patched(kTextLineLenSpaceAt, "_"), true, true, true, kHeaderSeparators},
        {"the banner's space missing", patched(kTextBannerSpaceAt, "."), true, true, true, kHeaderSeparators},
        {"no newline after the header", patched(kTextHeader, " "), true, true, true, kHeaderSeparators},
        {"text slot too small", patched(kTextLineLenAt, "0010"), true, true, false, kHeaderSmallSlot},
        {"binary slot too small", binHeader(100, 8), true, false, false, kHeaderSmallSlot},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderCheck h = checkHeader(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(h.isLog, c.isLog);
        if (!c.isLog) continue;
        EXPECT_EQ(h.isText, c.isText);
        EXPECT_EQ(h.faults, c.faults);
        EXPECT_EQ(h.usable(), c.usable);
        if (c.usable) {
            EXPECT_EQ(h.L, 40u);
        }
    }
}
