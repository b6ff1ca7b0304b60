// Reading a batch of lines into one buffer: where a batch stops, what its
// heads carry, and its statuses beside those of the range read.
#include "testutil.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

struct Got {
    uint32_t seq;
    int flags;
    std::string text;
    bool operator==(const Got &o) const { return seq == o.seq && flags == o.flags && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Got &g) {
    return os << "{" << g.seq << ", " << g.flags << ", \"" << g.text << "\"}";
}

struct Batch {
    int status;
    std::vector<Got> lines;
    size_t len;
    uint32_t count, next;
};

constexpr size_t kSentinelLen = 0x5a5a;
constexpr uint32_t kSentinel = 0xa5a5a5a5u;

// One call, its buffer decoded. The buffer's layout is checked on the way:
// heads on multiples of 4, zero padding, nothing after the last line; and
// the outputs are untouched unless the call answered 0.
Batch readBatch(ClogObject *h, uint32_t from, uint32_t maxLines, size_t maxBytes = SIZE_MAX) {
    char sentinel = 0;
    char *out = &sentinel;
    Batch b{0, {}, kSentinelLen, kSentinel, kSentinel};
    b.status = clog_read_batch(h, from, maxLines, maxBytes, &out, &b.len, &b.count, &b.next);
    if (b.status != CLOG_OK) {
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(b.len, kSentinelLen);
        EXPECT_EQ(b.count, kSentinel);
        EXPECT_EQ(b.next, kSentinel);
        return b;
    }
    if (b.count == 0) {
        EXPECT_EQ(out, nullptr);
    }
    size_t pos = 0;
    while (pos < b.len) {
        uint32_t head[3];
        if (b.len - pos < sizeof head) {
            ADD_FAILURE() << "a head cut short at " << pos;
            break;
        }
        std::memcpy(head, out + pos, sizeof head);
        pos += sizeof head;
        const size_t padded = (size_t{head[2]} + 3) / 4 * 4;
        if (b.len - pos < padded) {
            ADD_FAILURE() << "a text past the end at " << pos;
            break;
        }
        b.lines.push_back({head[0], static_cast<int>(head[1]), std::string(out + pos, head[2])});
        for (size_t i = head[2]; i < padded; ++i) EXPECT_EQ(out[pos + i], '\0') << "padding at " << pos + i;
        pos += padded;
    }
    EXPECT_EQ(b.lines.size(), b.count);
    std::free(out);
    return b;
}

std::vector<uint32_t> seqsOf(const Batch &b) {
    std::vector<uint32_t> s;
    for (const Got &g : b.lines) s.push_back(g.seq);
    return s;
}

// What clog_read_range hands over from `from` on, `max` lines at most.
std::vector<Got> rangeFrom(ClogObject *h, uint32_t from, size_t max, int *status) {
    struct Ctx {
        std::vector<Got> got;
        size_t max;
    } ctx{{}, max};
    auto fn = [](void *c, uint32_t seq, const char *text, size_t len, int flags) -> int {
        auto *x = static_cast<Ctx *>(c);
        x->got.push_back({seq, flags, std::string(text, len)});
        return x->got.size() == x->max;
    };
    *status = clog_read_range(h, from, UINT32_MAX, fn, &ctx);
    return ctx.got;
}

// A line's size in a batch: its head and its text padded to 4 bytes.
size_t sizeOf(const std::string &text) { return 12 + (text.size() + 3) / 4 * 4; }

// Eight slots of 10 text bytes, after nine lines: line 3 takes two slots,
// lines 0 and 1 were overwritten. The slots hold 7, 8, 2, 3, 3, 4, 5, 6.
const std::vector<std::string> kTexts = {"zero", "one", "two", "three-and-more", "four",
                                         "five", "six", "seven", "eight"};

class BatchTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        path_ = dir_.file("log");
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, path_.c_str(), 8, 10), 0);
        for (const std::string &t : kTexts) ASSERT_EQ(clog_write_rec(w, t.c_str()), 0);
        clog_setAccessMode(h_, GetParam());
        ASSERT_EQ(clog_open_file(h_, path_.c_str(), 0), 0);
    }
    TempDir dir_;
    std::string path_;
    Handle h_;
};

using Seqs = std::vector<uint32_t>;

TEST_P(BatchTest, StopsAtTheLimitsAndSaysWhereToGoOn) {
    const size_t two = sizeOf("two"), three = sizeOf("three-and-more");
    const struct {
        uint32_t from, maxLines;
        size_t maxBytes;
        int status;
        Seqs seqs;
        uint32_t next;
    } cases[] = {
        {2, 100, SIZE_MAX, 0, {2, 3, 4, 5, 6, 7, 8}, 9},
        {0, 100, SIZE_MAX, 0, {2, 3, 4, 5, 6, 7, 8}, 9},          // before the oldest: from the oldest
        {0x80000009u, 100, SIZE_MAX, 0, {2, 3, 4, 5, 6, 7, 8}, 9}, // far before
        {4, 2, SIZE_MAX, 0, {4, 5}, 6},
        {3, 1, SIZE_MAX, 0, {3}, 4},                               // a line of two slots
        {8, 100, SIZE_MAX, 0, {8}, 9},
        {6, UINT32_MAX, SIZE_MAX, 0, {6, 7, 8}, 9},
        {2, 100, two, 0, {2}, 3},                                  // exactly full
        {2, 100, 1, 0, {2}, 3},                                    // the first line always
        {2, 100, 0, 0, {2}, 3},
        {2, 100, two + three - 1, 0, {2}, 3},
        {2, 100, two + three, 0, {2, 3}, 4},
        {5, 0, SIZE_MAX, 0, {}, 5},                                // no line asked for
        {0, 0, SIZE_MAX, 0, {}, 0},
        {9, 100, SIZE_MAX, CLOG_EOF, {}, kSentinel},               // after the newest
        {9 + 0x7ffffff0u, 100, SIZE_MAX, CLOG_EOF, {}, kSentinel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from) + ", " + std::to_string(c.maxLines) + " lines, " +
                     std::to_string(c.maxBytes) + " bytes");
        const Batch b = readBatch(h_, c.from, c.maxLines, c.maxBytes);
        EXPECT_EQ(b.status, c.status);
        EXPECT_EQ(seqsOf(b), c.seqs);
        EXPECT_EQ(b.next, c.next);
        size_t bytes = 0;
        for (const Got &g : b.lines) {
            EXPECT_EQ(g.text, kTexts[g.seq]);
            EXPECT_EQ(g.flags, 0);
            bytes += sizeOf(g.text);
        }
        if (b.status == CLOG_OK) {
            EXPECT_EQ(b.len, bytes);
        }
    }
}

TEST_P(BatchTest, SeesLinesAppendedElsewhere) {
    Handle w;
    ASSERT_EQ(clog_open_file(w, path_.c_str(), 1), 0);
    EXPECT_EQ(readBatch(h_, 9, 10).status, CLOG_EOF);
    ASSERT_EQ(clog_write_rec(w, "nine\nten"), 0);
    EXPECT_EQ(seqsOf(readBatch(h_, 9, 10)), (Seqs{9, 10}));
    // 9 and 10 took the slots of 2 and of the first chunk of 3, whose tail
    // survives, marked.
    const Batch b = readBatch(h_, 2, 10);
    EXPECT_EQ(seqsOf(b), (Seqs{3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_FALSE(b.lines.empty());
    EXPECT_EQ(b.lines[0], (Got{3, CLOG_LINE_HEADLESS, "d-more"}));
}

INSTANTIATE_TEST_SUITE_P(Methods, BatchTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param ? "stream" : "mapping"; });

// A line longer than the byte limit comes alone and whole; going on from
// `next` reads every line once.
TEST(Batch, ALineLongerThanTheLimitComesAloneAndWhole) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 60, 10), 0);
    std::string longLine;
    for (int i = 0; longLine.size() < 300; ++i) longLine += std::to_string(i) + ",";
    const std::vector<std::string> texts = {"a", longLine, "b", "c"};
    for (const std::string &t : texts) ASSERT_EQ(clog_write_rec(h, t.c_str()), 0);

    std::vector<Seqs> batches;
    uint32_t from = 0;
    for (int i = 0; i < 10; ++i) {
        const Batch b = readBatch(h, from, 100, 64);
        if (b.status == CLOG_EOF) break;
        ASSERT_EQ(b.status, 0);
        for (const Got &g : b.lines) EXPECT_EQ(g.text, texts[g.seq]);
        batches.push_back(seqsOf(b));
        from = b.next;
    }
    EXPECT_EQ(batches, (std::vector<Seqs>{{0}, {1}, {2, 3}}));
}

// Flags as the range read passes them: the surviving tail of an overwritten
// line (marked) and a line whose later chunks are missing.
TEST(Batch, CutAndHeadlessFlagsPassThrough) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 10 + 17;
    // "0123456789abcdefghij" in 8 + 8 + 4 bytes; its first chunk is gone.
    std::string tail = textSlot(L, 1, 13, "89abcdef", true);
    tail[0] = '{';
    tail[15] = '}';
    std::string image = textFileHeader(85 + 6 * L, L, 0x5f5e1000) + tail + textSlot(L, 1, 5, "ghij") +
                        textLine(L, 2, "two") + textSlot(L, 3, 21, "cut here", true) + blankTextSlot(L) +
                        blankTextSlot(L);
    writeFile(path, image);
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    const Batch b = readBatch(h, 0, 10);
    ASSERT_EQ(b.status, 0);
    const std::vector<Got> want = {
        {1, CLOG_LINE_HEADLESS, "89abcdefghij"}, {2, 0, "two"}, {3, CLOG_LINE_CUT, "cut here"}};
    EXPECT_EQ(b.lines, want);
    int rangeStatus;
    EXPECT_EQ(rangeFrom(h, 0, 10, &rangeStatus), want);
}

// Numbers that pass 2^32 - 1 and go on at 0.
TEST(Batch, NumbersThatWrap) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 10 + 17;
    writeFile(path, textFileHeader(85 + 4 * L, L, 0x5f5e1000) + textLine(L, 0, "zero") + textLine(L, 1, "one") +
                        textLine(L, 0xfffffffeu, "-two") + textLine(L, 0xffffffffu, "-one"));
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    Batch b = readBatch(h, 0xfffffffeu, 3);
    EXPECT_EQ(seqsOf(b), (Seqs{0xfffffffeu, 0xffffffffu, 0}));
    EXPECT_EQ(b.next, 1u);
    b = readBatch(h, 0xffffffffu, 100);
    EXPECT_EQ(seqsOf(b), (Seqs{0xffffffffu, 0, 1}));
    EXPECT_EQ(b.next, 2u);
    EXPECT_EQ(seqsOf(readBatch(h, 0xfffffff0u, 100)), (Seqs{0xfffffffeu, 0xffffffffu, 0, 1}));
    EXPECT_EQ(readBatch(h, 2, 100).status, CLOG_EOF);
}

// Where the range read fails, the batch fails alike and hands nothing over.
TEST(Batch, StatusesAreThoseOfTheRangeRead) {
    TempDir dir;
    const std::string empty = dir.file("empty"), full = dir.file("full");
    {
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, empty.c_str(), 4, 10), 0);
        ASSERT_EQ(clog_new_file_nl(w, full.c_str(), 4, 10), 0);
        ASSERT_EQ(clog_write_rec(w, "one\ntwo"), 0);
    }
    Handle emptyLog, fresh, busy, replaced;
    ASSERT_EQ(clog_open_file(emptyLog, empty.c_str(), 0), 0);
    ASSERT_EQ(clog_open_file(busy, full.c_str(), 0), 0);
    {
        // The same file made again in place, with other slots.
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, (full + ".2").c_str(), 4, 10), 0);
        ASSERT_EQ(clog_open_file(replaced, (full + ".2").c_str(), 0), 0);
        ASSERT_EQ(clog_new_file_nl(w, (full + ".2").c_str(), 8, 3), 0);
    }
    LockHolder writer(full, F_WRLCK);
    ASSERT_TRUE(writer.held());
    clog_set_num_retries(busy, 5);

    const struct {
        const char *name;
        ClogObject *h;
        uint32_t from;
        int status;
    } cases[] = {
        {"NULL handle", nullptr, 0, CLOG_ERR_NULL},
        {"no log open", fresh, 0, CLOG_ERR_NOTCLOG},
        {"empty log", emptyLog, 0, CLOG_EOF},
        {"empty log, far on", emptyLog, 0xfffffff0u, CLOG_EOF},
        {"re-created in place", replaced, 0, CLOG_ERR_NOTCLOG},
        {"write lock held elsewhere", busy, 0, CLOG_ERR_LOCK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rangeStatus;
        EXPECT_TRUE(rangeFrom(c.h, c.from, 10, &rangeStatus).empty());
        EXPECT_EQ(rangeStatus, c.status);
        for (uint32_t maxLines : {0u, 1u, 100u}) EXPECT_EQ(readBatch(c.h, c.from, maxLines).status, c.status);
    }
}

} // namespace
