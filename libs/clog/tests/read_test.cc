// Reading lines by absolute and relative number, and ranges of lines, from
// logs laid out slot by slot in both forms.
#include "testutil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

// The form sets the header size and the overhead of a slot, so an offset worked out for one form
// is wrong for the other. The case table is written once and laid out in both.
enum class Form { Text, Binary };

const char *formName(Form f) { return f == Form::Text ? "text" : "binary"; }

// One slot of a fixture: blank, or a chunk of a line.
struct Chunk {
    // A default-constructed Chunk is a blank slot; for such a slot slotImage looks at no other
    // field.
    bool blank = true;
    uint32_t seq = 0;
    // Holds the text bytes left from this chunk to the end of the line, plus one, not the size of
    // this chunk alone. The damaged fixtures set it by hand to values that break this rule.
    uint16_t len = 0;
    std::string text;
    bool continued = false;
};

Chunk blank() { return Chunk{}; }

Chunk chunk(uint32_t seq, uint16_t len, const std::string &text, bool continued) {
    Chunk c;
    c.blank = false;
    c.seq = seq;
    c.len = len;
    c.text = text;
    c.continued = continued;
    return c;
}

// A line that fits one slot.
Chunk line(uint32_t seq, const std::string &text) {
    // The plus one keeps to the length rule of split: "line four" has 9 bytes and is stored with
    // length 10. An empty text gives length 1, so length 0 can only come from a direct call of
    // chunk.
    return chunk(seq, static_cast<uint16_t>(text.size() + 1), text, false);
}

// The chunks a writer makes of a line in slots of F text bytes: continued
// chunks of F - 2 bytes, each with the count of bytes left plus one.
std::vector<Chunk> split(uint32_t F, uint32_t seq, const std::string &text) {
    // For 24 bytes at F = 10 the chunks hold 8, 8 and 8 bytes with lengths 25, 17 and 9, the first
    // two continued. F must be above 2, or a continued chunk would take no bytes and the loop
    // would not advance. An empty text gives no chunks at all; use line for that.
    std::vector<Chunk> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t left = text.size() - at;
        // A rest of exactly F bytes still fits one slot whole. Only a longer rest is continued,
        // which costs two text bytes: 10 bytes at F = 10 make one chunk, 12 make chunks of 8 and
        // 4.
        const bool cont = left > F;
        const size_t take = cont ? F - 2 : left;
        out.push_back(chunk(seq, static_cast<uint16_t>(left + 1), text.substr(at, take), cont));
        at += take;
    }
    return out;
}

// At F = 10 a slot is 27 bytes in text form and 19 in binary form.
uint32_t slotLength(Form f, uint32_t F) { return F + (f == Form::Text ? 17 : 9); }

std::string slotImage(Form f, uint32_t F, const Chunk &c) {
    const uint32_t L = slotLength(f, F);
    if (c.blank) return f == Form::Text ? blankTextSlot(L) : blankBinSlot(L);
    return f == Form::Text ? textSlot(L, c.seq, c.len, c.text, c.continued)
                           : binSlot(L, c.seq, c.len, c.text, c.continued);
}

// A whole log file: header, then one image per slot, nothing after them.
std::string logImage(Form f, uint32_t F, const std::vector<Chunk> &slots) {
    const uint32_t L = slotLength(f, F);
    const uint32_t N = static_cast<uint32_t>(slots.size());
    // The first argument is the size of the whole file, so it must agree with the slots appended
    // below. Four slots at F = 10 give 85 + 4 * 27 = 193 bytes in text form and 12 + 4 * 19 = 88
    // in binary form.
    std::string s = f == Form::Text ? textFileHeader(85 + N * L, static_cast<uint16_t>(L), 0x5f5e1000)
                                    : binHeader(12 + N * L, static_cast<uint16_t>(L));
    for (const Chunk &c : slots) s += slotImage(f, F, c);
    return s;
}

// What a read must give.
enum Check {
    Exact,   // the text, then a newline
    Cut,     // the same, and the range marks the line cut short
    Damaged, // a prefix of the text, at most `limit` bytes, then a newline
};

// For a status other than 0 only the status counts and no text is compared. The limit is looked at
// for Damaged alone.
struct Probe {
    bool rel;
    uint32_t num;
    int status;
    std::string text = {};
    Check check = Exact;
    size_t limit = 0;
};

Probe byNum(uint32_t num, int status, const std::string &text = {}, Check check = Exact, size_t limit = 0) {
    return Probe{false, num, status, text, check, limit};
}
// The check is left at Exact, so a damaged or cut line has to be probed by its absolute number.
Probe byRel(uint32_t num, int status, const std::string &text = {}) { return Probe{true, num, status, text}; }

struct ReadCase {
    const char *name;
    // Lengths, chunk borders and the number of chunks in the fixtures follow from this value; the
    // texts are chosen for 10, so changing it means recounting them.
    uint32_t F; // text bytes of a slot
    std::vector<Chunk> slots;
    // When not empty: what the slots are rewritten to after the open and
    // the reset, before the probes.
    std::vector<Chunk> later;
    std::vector<Probe> probes;
    // The range starts at the oldest line the handle reports, so it is 0 unless the log is such
    // that even this line cannot be found.
    int rangeStatus = 0; // of a range from the oldest line on
};

// The left operand is taken by value and grown, so neither operand of the caller changes and
// several fragments can be chained in one expression.
template <class T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<ReadCase> readCases() {
    const std::string across = "abcdefghIJKLMNOP";          // 8 + 8 at F = 10
    const std::string three = "first...second..third...";   // 8 + 8 + 8 at F = 10
    const std::string thirty = "0123456789abcdefghijklmnopqrst"; // 8 + 8 + 8 + 6
    const std::vector<Chunk> a3 = split(10, 5, across), t3 = split(10, 1, three);
    const std::vector<Chunk> cut1 = split(10, 1, thirty), cut3 = split(10, 3, thirty), cut4 = split(10, 4, thirty);
    const std::vector<Chunk> m1 = split(10, 1, three), m3 = split(10, 3, "0123456789AB");

    std::vector<ReadCase> cases;
    cases.push_back({"six lines through four slots",
                     10,
                     {line(4, "line four"), line(5, "line five"), line(2, "line two"), line(3, "line three")},
                     {},
                     {byNum(2, 0, "line two"), byNum(3, 0, "line three"), byNum(4, 0, "line four"),
                      byNum(5, 0, "line five"), byNum(0, CLOG_SOF), byNum(1, CLOG_SOF), byNum(6, CLOG_EOF),
                      byNum(7, CLOG_EOF),
                      // About 2^31 away: after the newest up to newest + 2^31 - 1.
                      byNum(5 + 0x7fffffffu, CLOG_EOF), byNum(5 + 0x80000000u, CLOG_SOF),
                      byNum(2 - 0x80000000u, CLOG_EOF), byNum(2 - 0x7fffffffu, CLOG_EOF),
                      byNum(5 - 0x7fffffffu, CLOG_SOF),
                      // The reset put relative 0 on line 2.
                      byRel(0, 0, "line two"), byRel(3, 0, "line five"), byRel(4, CLOG_EOF), byRel(0xffffffffu, CLOG_SOF)}});
    cases.push_back({"a line across slot N-1 and slot 0",
                     10,
                     {a3[1], line(6, "six"), line(4, "four"), a3[0]},
                     {},
                     {byNum(5, 0, across), byNum(4, 0, "four"), byNum(6, 0, "six"), byNum(3, CLOG_SOF), byNum(7, CLOG_EOF),
                      byRel(1, 0, across)}});
    cases.push_back({"the first chunk overwritten",
                     10,
                     {line(3, "three"), t3[1], t3[2], line(2, "two")},
                     {},
                     {byNum(1, 0, three.substr(8)), byNum(2, 0, "two"), byNum(3, 0, "three"), byNum(0, CLOG_SOF),
                      byRel(0, 0, three.substr(8))}});
    cases.push_back({"the first two chunks overwritten",
                     10,
                     {line(3, "three"), line(4, "four"), t3[2], line(2, "two")},
                     {},
                     {byNum(1, 0, three.substr(16)), byNum(4, 0, "four"), byNum(5, CLOG_EOF)}});
    cases.push_back({"numbers passing 2^32",
                     10,
                     {line(0xffffffffu, "ffffffff"), line(0, "zero"), line(1, "one"), line(0xfffffffeu, "fffffffe")},
                     {},
                     {byNum(0xffffffffu, 0, "ffffffff"), byNum(0, 0, "zero"), byNum(0xfffffffeu, 0, "fffffffe"),
                      byNum(1, 0, "one"), byNum(0xfffffffdu, CLOG_SOF), byNum(2, CLOG_EOF), byRel(0, 0, "fffffffe"),
                      byRel(2, 0, "zero"), byRel(3, 0, "one"), byRel(4, CLOG_EOF)}});
    cases.push_back({"relative numbers below the oldest, where the absolute number lies after",
                     10,
                     {line(2, "two"), line(3, "three"), line(4, "four"), line(5, "five")},
                     {line(0x80000004u, "a"), line(0x80000005u, "b"), line(0x80000006u, "c"), line(0x80000007u, "d")},
                     {byNum(2, CLOG_EOF), byRel(0, CLOG_SOF), byRel(1, CLOG_SOF), byRel(0x80000001u, CLOG_SOF),
                      byRel(0x80000002u, 0, "a"), byRel(0x80000005u, 0, "d"), byRel(0x80000006u, CLOG_EOF),
                      byNum(0x80000004u, 0, "a")}});
    cases.push_back({"numbers without a slot",
                     10,
                     {line(10, "ten"), line(11, "eleven"), line(5, "five"), line(6, "six")},
                     {},
                     {byNum(5, 0, "five"), byNum(6, 0, "six"), byNum(10, 0, "ten"), byNum(11, 0, "eleven"), byNum(7, CLOG_EOF),
                      byNum(8, CLOG_EOF), byNum(9, CLOG_EOF), byNum(4, CLOG_SOF), byNum(12, CLOG_EOF)}});
    cases.push_back({"an empty log",
                     10,
                     {blank(), blank(), blank()},
                     {},
                     {byNum(0, CLOG_EOF), byNum(1, CLOG_EOF), byNum(0xffffffffu, CLOG_EOF), byRel(0, CLOG_EOF)}});
    cases.push_back({"lines of several slots, not wrapped",
                     10,
                     std::vector<Chunk>{line(0, "zero")} + m1 + std::vector<Chunk>{line(2, "dots......")} + m3 +
                         std::vector<Chunk>{line(4, "ends \\"), line(5, "[00 03]x"), blank(), blank()},
                     {},
                     {byNum(0, 0, "zero"), byNum(1, 0, three), byNum(2, 0, "dots......"), byNum(3, 0, "0123456789AB"),
                      byNum(4, 0, "ends \\"), byNum(5, 0, "[00 03]x"), byNum(6, CLOG_EOF)}});
    cases.push_back({"lines of several slots, wrapped",
                     10,
                     std::vector<Chunk>{m3[1], line(4, "four"), line(5, "five"), t3[2]} +
                         split(10, 2, "two is longer") + std::vector<Chunk>{m3[0]},
                     {},
                     {byNum(1, 0, "third..."), byNum(2, 0, "two is longer"), byNum(3, 0, "0123456789AB"), byNum(4, 0, "four"),
                      byNum(5, 0, "five"), byNum(0, CLOG_SOF), byNum(6, CLOG_EOF)}});
    cases.push_back({"a line cut short, then the next",
                     10,
                     {line(2, "two"), cut3[0], cut3[1], line(4, "four"), blank(), blank()},
                     {},
                     {byNum(3, 0, thirty.substr(0, 16), Cut), byNum(2, 0, "two"), byNum(4, 0, "four"), byNum(5, CLOG_EOF)}});
    cases.push_back({"a line cut short across the end, then the next",
                     10,
                     {cut4[1], line(5, "five"), line(1, "one"), line(2, "two"), line(3, "three"), cut4[0]},
                     {},
                     {byNum(4, 0, thirty.substr(0, 16), Cut), byNum(5, 0, "five"), byNum(3, 0, "three"),
                      byNum(1, 0, "one"), byNum(6, CLOG_EOF)}});
    cases.push_back({"a line cut short by a blank slot",
                     10,
                     {line(0, "zero"), cut1[0], blank(), blank()},
                     {},
                     {byNum(1, 0, thirty.substr(0, 8), Cut), byNum(0, 0, "zero"), byNum(2, CLOG_EOF)}});
    cases.push_back({"a later length larger than the first states",
                     10,
                     {chunk(0, 20, "AAAAAAAA", true), chunk(0, 200, "BBBBBBBB", true), chunk(0, 11, "CCCCCCCCCC", false),
                      line(1, "one"), blank()},
                     {},
                     {byNum(0, 0, "AAAAAAAABBBBBBBBCCCCCCCCCC", Damaged, 19), byNum(1, 0, "one")}});
    cases.push_back({"continued chunks in every slot",
                     10,
                     {chunk(7, 0x100, "XXXXXXXX", true), chunk(7, 0x100, "YYYYYYYY", true),
                      chunk(7, 0x100, "ZZZZZZZZ", true), chunk(7, 0x100, "WWWWWWWW", true)},
                     {},
                     {byNum(7, 0, "XXXXXXXXYYYYYYYYZZZZZZZZWWWWWWWW", Damaged, 0xff), byNum(6, CLOG_SOF), byNum(8, CLOG_EOF)}});
    cases.push_back({"a first chunk with length 0",
                     10,
                     {line(1, "one"), chunk(2, 0, "", false), line(3, "three"), blank()},
                     {},
                     {byNum(2, 0, "", Damaged, 0), byNum(3, 0, "three")}});
    // The open leaves the oldest line cached as 6 in slot 2 and the newest
    // in slot 1; the log is then rewritten with a blank slot between 5 and
    // 6, which the appender never leaves (a writer stopped at the first
    // store of a slot that held line 0 leaves one): the walks step over it,
    // and the cached oldest, still in its slot, is not taken for the oldest.
    cases.push_back({"a blank slot between two lines is stepped over",
                     10,
                     split(10, 8, "0123456789AB") + std::vector<Chunk>{line(6, "six"), line(7, "seven")},
                     {line(5, "five"), blank(), line(6, "six"), blank()},
                     {byNum(5, CLOG_OK, "five"), byNum(6, CLOG_OK, "six"), byNum(7, CLOG_EOF), byNum(4, CLOG_SOF),
                      byNum(6 + 0x7fffffffu, CLOG_EOF), byNum(6 + 0x80000000u, CLOG_SOF), byRel(0, CLOG_OK, "six")}});
    return cases;
}

// Each case runs four times, in both forms and with both access methods, and has to give the same
// answers each time. Single reads come first, and what they gave is then held against one range
// over the window.
TEST(Read, Cases) {
    for (const ReadCase &c : readCases()) {
        for (Form form : {Form::Text, Form::Binary}) {
            for (int method : {1, 2}) {
                SCOPED_TRACE(std::string(c.name) + ", " + formName(form) + " form, method " + std::to_string(method));
                TempDir dir;
                const std::string path = dir.file("log");
                writeFile(path, logImage(form, c.F, c.slots));
                Handle h;
                clog_setAccessMode(h, method);
                ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
                // Must come before the rewrite below: the relative probes count from the oldest
                // line of the first layout, not of the later one.
                clog_reset_recs(h);
                // The image written over the file has as many slots as the first one, so header
                // and file size stay the same and only the lines change under the open handle.
                if (!c.later.empty()) patchFile(path, 0, logImage(form, c.F, c.later));

                std::map<uint32_t, Probe> lines; // absolute number -> what was read
                // A copy, since its text is replaced further down by what the read gave.
                for (Probe p : c.probes) {
                    SCOPED_TRACE((p.rel ? "relative " : "absolute ") + std::to_string(p.num));
                    char sentinel = 0;
                    // Pointing at a local byte shows whether the call stored anything: a failed
                    // read on an open log has to set null, not leave the pointer as it was.
                    char *out = &sentinel;
                    const int rc = p.rel ? clog_read_rec(h, p.num, &out) : clog_read_abs_rec(h, p.num, &out);
                    EXPECT_EQ(rc, p.status);
                    if (rc != 0) {
                        EXPECT_EQ(out, nullptr);
                        // The sentinel is not heap memory and must not be freed. Freeing null does
                        // nothing, so the usual failure needs no test of its own.
                        if (out != &sentinel) std::free(out);
                        continue;
                    }
                    ASSERT_NE(out, nullptr);
                    ASSERT_NE(out, &sentinel);
                    std::string got(out);
                    std::free(out);
                    // An assertion, since back and pop_back below are undefined on an empty
                    // string.
                    ASSERT_FALSE(got.empty());
                    EXPECT_EQ(got.back(), '\n');
                    got.pop_back();
                    if (p.check == Damaged) {
                        EXPECT_LE(got.size(), p.limit);
                        // The comparison covers at most as many bytes as were read, so it gives 0
                        // just when they are a prefix; a result longer than the text fails too.
                        EXPECT_EQ(p.text.compare(0, got.size(), got), 0) << "not a prefix: " << got;
                    } else {
                        EXPECT_EQ(got, p.text);
                    }
                    if (!p.rel) {
                        // For a damaged line the table only bounds the result, so the range is
                        // compared with the text that the single read really gave.
                        p.text = got;
                        lines[p.num] = p;
                    }
                }

                // The range over the whole window gives the same lines,
                // oldest first, and none that a read could not find.
                uint32_t first = 0;
                // A log without an oldest line gives no place to start the range from.
                if (clog_first_abs_rec(h, &first) != 0) continue;
                std::vector<Delivered> got;
                ASSERT_EQ(clog_read_range(h, first, UINT32_MAX, collect, &got), c.rangeStatus);
                for (size_t i = 0; i < got.size(); ++i) {
                    SCOPED_TRACE("range line " + std::to_string(got[i].seq));
                    if (i > 0) {
                        // The signed difference keeps the order across 2^32: from 0xffffffff to 0
                        // it is -1, where a plain comparison would report the lines as out of
                        // order.
                        EXPECT_LT(static_cast<int32_t>(got[i - 1].seq - got[i].seq), 0) << "out of order";
                    }
                    for (const Probe &p : c.probes) {
                        if (!p.rel && p.num == got[i].seq) {
                            // A line handed over must not be one that a single read answered with
                            // CLOG_SOF or CLOG_EOF.
                            EXPECT_EQ(p.status, 0) << "delivered, but a read gives " << p.status;
                        }
                    }
                    auto it = lines.find(got[i].seq);
                    if (it == lines.end()) continue;
                    EXPECT_EQ(got[i].text, it->second.text);
                    if (it->second.check != Damaged) {
                        // The cut mark is seen only through the range; the single read of the same
                        // line returns 0 either way.
                        EXPECT_EQ(got[i].flags, it->second.check == Cut ? CLOG_LINE_CUT : 0);
                    }
                }
                // The opposite direction: without this loop a range that left out lines, or handed
                // over none, would pass the checks above.
                for (const auto &kv : lines) {
                    bool seen = false;
                    for (const Delivered &d : got) seen = seen || d.seq == kv.first;
                    EXPECT_TRUE(seen) << "line " << kv.first << " missing from the range";
                }
            }
        }
    }
}

// Four slots holding lines 4, 5, 2, 3.
class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("log");
        writeFile(path_, logImage(Form::Text, 10,
                                  {line(4, "four"), line(5, "five"), line(2, "two"), line(3, "three")}));
        ASSERT_EQ(clog_open_file(h_, path_.c_str(), 0), 0);
    }
    std::vector<uint32_t> range(uint32_t from, uint32_t count, int want) {
        std::vector<Delivered> got;
        // An ASSERT macro returns without a value and so cannot stand in a function that returns
        // one; a wrong status is recorded and the numbers are still returned.
        EXPECT_EQ(clog_read_range(h_, from, count, collect, &got), want) << from << "+" << count;
        std::vector<uint32_t> seqs;
        for (const Delivered &d : got) seqs.push_back(d.seq);
        return seqs;
    }
    // Declared before the handle: members are destroyed in reverse order, so the handle goes
    // before the directory with its file.
    TempDir dir_;
    std::string path_;
    Handle h_;
};

using Seqs = std::vector<uint32_t>;

TEST_F(RangeTest, DeliversTheStoredPartOfTheRange) {
    const struct {
        uint32_t from, count;
        int status;
        Seqs seqs;
    } cases[] = {
        {2, 4, 0, {2, 3, 4, 5}},
        {3, 2, 0, {3, 4}},
        {5, 1, 0, {5}},
        {0, 10, 0, {2, 3, 4, 5}},         // lines before the oldest are skipped
        {0, 3, 0, {2}},
        {0, 2, CLOG_SOF, {}},             // the whole range lies before the oldest
        {0x80000006u, 4, CLOG_SOF, {}},   // far before
        {0x80000006u, UINT32_MAX, 0, {2, 3, 4, 5}},
        {4, UINT32_MAX, 0, {4, 5}},       // count beyond the newest
        {6, 5, CLOG_EOF, {}},
        {6 + 0x7ffffff0u, 5, CLOG_EOF, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(range(c.from, c.count, c.status), c.seqs) << c.from << "+" << c.count;
}

TEST_F(RangeTest, TextsAndStopping) {
    std::vector<Delivered> got;
    ASSERT_EQ(clog_read_range(h_, 2, 4, collect, &got), 0);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "two");
    EXPECT_EQ(got[1].text, "three");
    EXPECT_EQ(got[2].text, "four");
    EXPECT_EQ(got[3].text, "five");
    for (const Delivered &d : got) EXPECT_EQ(d.flags, 0);

    // A non-zero answer stops the range after that line.
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the count has to travel
    // through ctx.
    auto stopAtSecond = [](void *ctx, uint32_t, const char *, size_t, int) -> int {
        return ++*static_cast<int *>(ctx) == 2;
    };
    // Stopping by the callback is not an error: the range still returns 0 after two of the four
    // lines.
    EXPECT_EQ(clog_read_range(h_, 2, 4, stopAtSecond, &calls), 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(RangeTest, SeesLinesAppendedElsewhere) {
    Handle w;
    ASSERT_EQ(clog_open_file(w, path_.c_str(), 1), 0);
    ASSERT_EQ(clog_write_rec(w, "six\nseven\n"), 0);
    EXPECT_EQ(range(0, 100, 0), (Seqs{4, 5, 6, 7}));
    EXPECT_EQ(range(2, 2, CLOG_SOF), Seqs{});
}

// Numbers that jump (a damaged header) are passed over, not walked through
// one by one under the lock: the range hands over what the slots hold.
TEST(Range, NumbersThatJumpArePassedOver) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 27;
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 10, L - 17), 0);
        ASSERT_EQ(clog_write_rec(h, "l0\nl1\nl2\nl3\nl4"), 0);
        patchFile(path, textSlotAt(L, 4), textLine(L, 0x7fffffffu, "l4"));
        // Starting at 5 puts the first number inside the gap, where no slot matches. The range
        // must then begin with the next line stored.
        for (uint32_t from : {0u, 2u, 5u}) {
            SCOPED_TRACE("from " + std::to_string(from));
            std::vector<Delivered> got;
            ASSERT_EQ(clog_read_range(h, from, UINT32_MAX, collect, &got), 0);
            std::vector<uint32_t> seqs;
            for (const Delivered &d : got) seqs.push_back(d.seq);
            std::vector<uint32_t> want;
            // Gives 0 to 3 when starting at 0, 2 and 3 when starting at 2, and nothing when
            // starting at 5; the line after the jump follows in each case.
            for (uint32_t s = from; s < 4; ++s) want.push_back(s);
            want.push_back(0x7fffffffu);
            EXPECT_EQ(seqs, want);
            EXPECT_EQ(got.back().text, "l4");
        }
        std::vector<Delivered> none;
        EXPECT_EQ(clog_read_range(h, 1, 0, collect, &none), 0);
        EXPECT_TRUE(none.empty());
    }
}

TEST(Range, EmptyLogAndNoLog) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 4, 10), 0);
    std::vector<Delivered> got;
    EXPECT_EQ(clog_read_range(h, 0, 10, collect, &got), CLOG_EOF);
    // This range passes 2^32; an empty log gives the same answer as for a range that does not.
    EXPECT_EQ(clog_read_range(h, 0xfffffff0u, 100, collect, &got), CLOG_EOF);
    // A handle with no log open and a null handle have separate status codes, and in neither case
    // may the callback have added anything to got.
    Handle fresh;
    EXPECT_EQ(clog_read_range(fresh, 0, 10, collect, &got), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_read_range(nullptr, 0, 10, collect, &got), CLOG_ERR_NULL);
    EXPECT_TRUE(got.empty());
}

// Unlike a read that fails on an open log, which sets the result to null, a call refused for lack
// of a handle or a log leaves the pointer alone. The caller therefore cannot use null as the only
// sign of failure.
TEST(Read, WithoutALogTheResultIsUntouched) {
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(clog_read_abs_rec(nullptr, 0, &out), CLOG_ERR_NULL);
    EXPECT_EQ(clog_read_rec(nullptr, 0, &out), CLOG_ERR_NULL);
    EXPECT_EQ(out, &sentinel);

    Handle fresh;
    EXPECT_EQ(clog_read_abs_rec(fresh, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_read_rec(fresh, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(out, &sentinel);

    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 4, 10), 0);
    ASSERT_EQ(clog_write_rec(h, "one"), 0);
    clog_close_file(h);
    EXPECT_EQ(clog_read_abs_rec(h, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_read_rec(h, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(out, &sentinel);
}

TEST(Read, ResultIsOwnedByTheCallerAndNeverFreed) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 4, 10), 0);
    ASSERT_EQ(clog_write_rec(h, "one\ntwo"), 0);
    // A pointer the caller left there is overwritten: were it freed, the
    // allocator (or a sanitizer) would catch the static buffer.
    static char left[] = "left";
    char *out = left;
    ASSERT_EQ(clog_read_abs_rec(h, 0, &out), 0);
    ASSERT_NE(out, left);
    EXPECT_STREQ(out, "one\n");
    // Kept so that the second read shows that each result has its own memory: a shared buffer
    // would turn this text into "two".
    char *first = out;
    ASSERT_EQ(clog_read_rec(h, 1, &out), 0);
    EXPECT_STREQ(out, "two\n");
    EXPECT_STREQ(first, "one\n"); // the earlier result is still the caller's
    std::free(first);
    std::free(out);
    EXPECT_STREQ(left, "left");
}

// Default geometry: F = 80, K = 78.
TEST(Read, ResultSizes) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 10, 80), 0);
    // 80 bytes just fill one slot. 81 bytes are split into 78 and 3, so the second line checks a
    // result joined from two chunks where the first one sits right at the border.
    const std::string eighty(80, 'e'), eightyOne = std::string(80, 'f') + "g";
    ASSERT_EQ(clog_write_rec(h, (eighty + "\n" + eightyOne).c_str()), 0);
    char *out = nullptr;
    ASSERT_EQ(clog_read_abs_rec(h, 0, &out), 0);
    EXPECT_EQ(std::string(out), eighty + "\n");
    std::free(out);
    ASSERT_EQ(clog_read_abs_rec(h, 1, &out), 0);
    EXPECT_EQ(std::string(out), eightyOne + "\n");
    std::free(out);
}

// Reads of len bytes fail once `after` of them succeeded.
void breakReads(TestMethod &m, uint32_t len, int after) {
    // The lambda keeps its own countdown, so each call of breakReads starts a new one. Reads of
    // other sizes do not use it up, as the size is tested first. With after = 1 the first matching
    // read succeeds and the later ones fail.
    m.failWhen([len, after](TestMethod::Call c, uint32_t n) mutable {
        return c == TestMethod::Read && n == len && after-- <= 0;
    });
}

// Reads can fail only where slots are transferred: the mapping-backed
// method's view is withheld.
TEST(Read, StorageFailures) {
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempDir dir;
        const std::string path = dir.file("log");
        const uint32_t L = 27; // F = 10
        writeFile(path, logImage(Form::Text, 10,
                                 std::vector<Chunk>{line(0, "zero")} + split(10, 1, "first...second..third...") +
                                     std::vector<Chunk>{blank()}));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        // Without a view the mapping-backed method has to go through Read as well, so the failures
        // set up below reach both methods.
        TestMethod m(h, TestMethod::ViewIs::Withheld);
        std::vector<Delivered> got;

        // A record header that cannot be read while the ends are looked up.
        breakReads(m, 16, 0);
        char sentinel = 0;
        char *out = &sentinel;
        EXPECT_EQ(clog_read_abs_rec(h, 0, &out), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(clog_read_rec(h, 0, &out), -1);
        EXPECT_EQ(clog_read_range(h, 0, 2, collect, &got), -1);

        // The first chunk cannot be read: no result.
        breakReads(m, L, 0);
        out = &sentinel;
        EXPECT_EQ(clog_read_abs_rec(h, 1, &out), -1);
        EXPECT_EQ(out, nullptr);

        // A later chunk cannot be read: a partial result, the caller's.
        breakReads(m, L, 1);
        out = &sentinel;
        EXPECT_EQ(clog_read_abs_rec(h, 1, &out), -1);
        // The storage error is reported although part of the text was read. The pointer has been
        // replaced, so the caller has to free it even on status -1.
        EXPECT_NE(out, &sentinel);
        std::free(out);
        // Set up anew, as the read above used up the one success. The range must not hand the
        // partial line to the callback.
        breakReads(m, L, 1);
        EXPECT_EQ(clog_read_range(h, 1, 1, collect, &got), -1);
        EXPECT_TRUE(got.empty());

        m.heal();
        // The earlier failures must leave nothing behind in the handle: the same line now reads in
        // full without a new open.
        ASSERT_EQ(clog_read_abs_rec(h, 1, &out), 0);
        EXPECT_STREQ(out, "first...second..third...\n");
        std::free(out);
    }
}

// A file cut short under an open handle is refused before it is touched.
TEST(Read, LogTruncatedUnderTheHandle) {
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempDir dir;
        const std::string path = dir.file("log");
        writeFile(path, logImage(Form::Text, 10, {line(0, "zero"), line(1, "one"), blank()}));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        char *out = nullptr;
        EXPECT_EQ(clog_read_abs_rec(h, 1, &out), CLOG_ERR_NOTCLOG);
        std::free(out);
    }
}

// A reader keeps the ends it found and trusts them while the slot after the
// newest line is unchanged. Whatever another writer appends meanwhile (one
// line, enough to come round to the same slots, a line of several chunks),
// the reader must answer every number as a handle opened afresh does.
TEST(Read, AppendsByAnotherWriterAfterAReadAreSeen) {
    // The fixtures below list six slots each and must keep to N, since the numbers of appended
    // lines are chosen to come round exactly. F = 12 makes continued chunks of 10 bytes, so the
    // 28-byte line takes three slots.
    const uint32_t F = 12, N = 6;
    const struct {
        const char *name;
        std::vector<std::string> lines;
    } cases[] = {
        {"one line", {"new"}},
        {"N - 1 lines", {"n1", "n2", "n3", "n4", "n5"}},
        {"N lines: the newest ends where it ended", {"n1", "n2", "n3", "n4", "n5", "n6"}},
        {"2N + 1 lines", std::vector<std::string>(2 * N + 1, "again")},
        {"a line of three chunks", {"abcdefghij0123456789ABCDEFGH"}},
    };
    for (Form form : {Form::Text, Form::Binary}) {
        for (bool wrapped : {false, true}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(formName(form)) + (wrapped ? ", wrapped, " : ", not wrapped, ") + c.name);
                TempDir dir;
                const std::string path = dir.file("log");
                // Lines 0-3 in slots 0-3; or 4-9 from slot 2 on, round to slot 1.
                const std::vector<Chunk> slots =
                    wrapped ? std::vector<Chunk>{line(8, "eight"), line(9, "nine"), line(4, "four"), line(5, "five"),
                                                 line(6, "six"), line(7, "seven")}
                            : std::vector<Chunk>{line(0, "zero"), line(1, "one"), line(2, "two"), line(3, "three"),
                                                 blank(), blank()};
                writeFile(path, logImage(form, F, slots));
                Handle r, w;
                ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
                uint32_t newest = 0;
                ASSERT_EQ(clog_last_abs_rec(r, &newest), 0);
                char *out = nullptr;
                // Without this read the handle would have no ends to trust, and the comparison
                // below would not test them.
                ASSERT_EQ(clog_read_abs_rec(r, newest, &out), 0); // the ends are noted
                std::free(out);

                ASSERT_EQ(clog_open_file(w, path.c_str(), 1), 0);
                std::string buf;
                for (const std::string &l : c.lines) buf += l + "\n";
                ASSERT_EQ(clog_write_rec(w, buf.c_str()), 0);

                Handle fresh;
                // Opened after the append, so its answers come from the log as it now stands and
                // serve as the expected ones.
                ASSERT_EQ(clog_open_file(fresh, path.c_str(), 0), 0);
                // Goes past the newest line after the longest append: from 9 with 13 lines added
                // the log ends at 22, and numbers up to 24 are asked for. Starting at 0 also
                // covers the lines that were overwritten.
                for (uint32_t seq = 0; seq < newest + 2 * N + 4; ++seq) {
                    char *want = nullptr, *got = nullptr;
                    const int wantRc = clog_read_abs_rec(fresh, seq, &want);
                    EXPECT_EQ(clog_read_abs_rec(r, seq, &got), wantRc) << "line " << seq;
                    EXPECT_STREQ(got ? got : "", want ? want : "") << "line " << seq;
                    std::free(want);
                    std::free(got);
                }
                std::vector<Delivered> want, got;
                EXPECT_EQ(clog_read_range(fresh, 0, UINT32_MAX, collect, &want), 0);
                EXPECT_EQ(clog_read_range(r, 0, UINT32_MAX, collect, &got), 0);
                // Stops here on a difference, since the loop below indexes both lists by the size
                // of one.
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].seq, want[i].seq);
                    EXPECT_EQ(got[i].text, want[i].text);
                }
            }
        }
    }
}

// The numbers went round 2^32 since a reader noted its ends: the slot after
// the newest it saw (here the oldest's, as the log had wrapped) holds a
// record header byte for byte as it was, but the line there now begins two
// slots earlier. The reader must not take the oldest it cached as the
// line's first slot: it answers as a handle opened afresh does.
TEST(Read, TrustedEndsConfirmTheOldestOnceTheNumbersWentRound) {
    const uint32_t F = 10;
    const std::string whole = "HHHHHHHHHHHHHHHHten-B"; // 8 + 8 + 5 at F = 10
    const std::vector<Chunk> before = {line(10, "ten-B"), line(11, "eleven"), line(12, "twelve"),
                                       line(13, "thirteen"), line(14, "fourteen"), line(15, "fifteen")};
    const std::vector<Chunk> tail = split(F, 10, whole);
    ASSERT_EQ(tail.size(), 3u);
    // Lines 7 to 9, then line 10 from slot 4 round to slot 0.
    const std::vector<Chunk> after = {tail[2], line(7, "seven"), line(8, "eight"), line(9, "nine"), tail[0], tail[1]};
    for (Form form : {Form::Text, Form::Binary}) {
        // The last chunk of the long line has length 6, the same as the short line "ten-B", so
        // both images of slot 0 agree. If they did not, the reader could see the change from that
        // slot alone.
        ASSERT_EQ(slotImage(form, F, before[0]), slotImage(form, F, after[0])) << "the fixture shows nothing";
        for (int method : {1, 2}) {
            SCOPED_TRACE(std::string(formName(form)) + (method == 1 ? ", stream" : ", mapping"));
            TempDir dir;
            const std::string path = dir.file("log");
            writeFile(path, logImage(form, F, before));
            Handle r;
            clog_setAccessMode(r, method);
            ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
            char *out = nullptr;
            ASSERT_EQ(clog_read_abs_rec(r, 10, &out), 0); // the ends are noted
            EXPECT_STREQ(out, "ten-B\n");
            std::free(out);

            std::string slots;
            // Starts at 1 so that slot 0, the one the reader checks, is not written at all.
            for (size_t i = 1; i < after.size(); ++i) slots += slotImage(form, F, after[i]);
            // The offset skips the header and slot 0: 85 + 27 = 112 in text form, 12 + 19 = 31 in
            // binary form.
            patchFile(path, (form == Form::Text ? 85 : 12) + slotLength(form, F), slots);

            Handle fresh;
            ASSERT_EQ(clog_open_file(fresh, path.c_str(), 0), 0);
            for (uint32_t seq = 6; seq <= 16; ++seq) {
                char *want = nullptr, *got = nullptr;
                const int wantRc = clog_read_abs_rec(fresh, seq, &want);
                EXPECT_EQ(clog_read_abs_rec(r, seq, &got), wantRc) << "line " << seq;
                EXPECT_STREQ(got ? got : "", want ? want : "") << "line " << seq;
                // A fixed expectation beside the comparison: if both handles gave only "ten-B",
                // they would agree with each other and still be wrong.
                if (seq == 10) {
                    EXPECT_STREQ(got ? got : "", (whole + "\n").c_str());
                }
                std::free(want);
                std::free(got);
            }
        }
    }
}

} // namespace

namespace {

// A slot of a final chunk whose length names fewer bytes than its text
// holds, as a power cut leaves a header over another line's page: the
// header's bytes, then the text and the fill as they were.
std::string tornText(uint32_t L, uint32_t seq, const std::string &named, const std::string &held) {
    std::string s = textSlot(L, seq, static_cast<uint16_t>(named.size() + 1), named);
    s.replace(16, held.size(), held);
    return s;
}
std::string tornBin(uint32_t L, uint32_t seq, const std::string &named, const std::string &held) {
    std::string s = binSlot(L, seq, static_cast<uint16_t>(named.size() + 1), named);
    s.replace(8, held.size(), held);
    return s;
}

} // namespace

// Where a strict look can tell (a final chunk's fill does not fit its
// length; a chain's lengths do not step down by K), the range and the batch
// pass the line as cut; the single-line read keeps the line as Part of the
// format reads it, but ends a damaged chain where it breaks.
TEST(Read, StrictLookAtTornSlots) {
    const uint32_t L = 40; // text: F = 23, K = 21; binary: F = 31, K = 29
    struct Row {
        const char *name;
        bool text;
        std::vector<std::string> slots; // after the first slot's line 0
        uint32_t seq;
        std::string abs;  // what clog_read_abs_rec gives (with the newline)
        std::string range; // the range's text
        int flags;        // the range's flags
    };
    const std::string longText(40, 'q');
    const Row rows[] = {
        {"text, fill holds text", true, {tornText(L, 1, "short", "short and then more")}, 1, "short\n", "short",
         CLOG_LINE_CUT},
        {"text, newline missing", true,
         {[&] {
             std::string s = textLine(L, 1, "fine");
             s[L - 1] = 'x';
             return s;
         }()},
         1, "fine\n", "fine", CLOG_LINE_CUT},
        {"text, sound slot", true, {textLine(L, 1, "fine")}, 1, "fine\n", "fine", 0},
        {"text, chain does not step down", true,
         {textSlot(L, 1, 41, longText.substr(0, 21), true), textSlot(L, 1, 17, longText.substr(21, 16))}, 1,
         longText.substr(0, 21) + "\n", longText.substr(0, 21), CLOG_LINE_CUT},
        {"text, sound chain", true,
         {textSlot(L, 1, 41, longText.substr(0, 21), true), textSlot(L, 1, 20, longText.substr(21, 19))}, 1,
         longText + "\n", longText, 0},
        {"binary, fill holds text", false, {tornBin(L, 1, "short", "short and then more")}, 1, "short\n", "short",
         CLOG_LINE_CUT},
        {"binary, sound slot", false, {binLine(L, 1, "fine")}, 1, "fine\n", "fine", 0},
        {"binary, chain does not step down", false,
         {binSlot(L, 1, 61, std::string(29, 'q'), true), binSlot(L, 1, 20, std::string(19, 'q'))}, 1,
         std::string(29, 'q') + "\n", std::string(29, 'q'), CLOG_LINE_CUT},
    };
    for (const Row &r : rows) {
        for (int method : {1, 2}) {
            SCOPED_TRACE(std::string(r.name) + ", method " + std::to_string(method));
            TempDir dir;
            const std::string path = dir.file("log");
            const uint32_t N = 6;
            std::string bytes = r.text ? textFileHeader(85 + N * L, L, 1000) : binHeader(12 + N * L, L);
            bytes += r.text ? textLine(L, 0, "zero") : binLine(L, 0, "zero");
            for (const std::string &s : r.slots) bytes += s;
            for (size_t i = 1 + r.slots.size(); i < N; ++i) bytes += r.text ? blankTextSlot(L) : blankBinSlot(L);
            writeFile(path, bytes);
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
            int rc;
            EXPECT_EQ(readRec(h, r.seq, &rc), r.abs);
            EXPECT_EQ(rc, 0);
            std::vector<Delivered> got;
            ASSERT_EQ(clog_read_range(h, 0, 10, collect, &got), 0);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1].text, r.range);
            EXPECT_EQ(got[1].flags, r.flags);
            EXPECT_EQ(got[0].flags, 0);
            // The batch passes the same flags.
            char *out = nullptr;
            size_t len = 0;
            uint32_t count = 0, next = 0;
            ASSERT_EQ(clog_read_batch(h, 1, 1, 4096, &out, &len, &count, &next), 0);
            ASSERT_EQ(count, 1u);
            uint32_t head[3];
            std::memcpy(head, out, sizeof head);
            EXPECT_EQ(static_cast<int>(head[1]), r.flags);
            std::free(out);
        }
    }
}
