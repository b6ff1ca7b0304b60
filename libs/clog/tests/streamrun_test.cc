// The stream method's writes of a run of slots, cut as a killed process's
// writes are cut (at any page boundary inside a write, or between writes):
// every state read back through the library shows the slots before the cut
// whole, the slot at the cut blank or without text, and the rest as they
// were; never a line with another line's bytes.
#include "streamrun.h"
#include "testutil.h"

#include <string>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kL = 97;    // 4096 mod 97 = 22, prime to 97: the page
constexpr uint32_t kN = 4300;  // boundaries cross the slots at every offset
constexpr uint32_t kFirstNew = kN;

std::string text(uint32_t seq) { return "line " + hex(seq, 8) + " " + std::string(seq % 60, char('a' + seq % 26)); }

struct Write {
    uint32_t off;
    std::string bytes;
};

int record(void *ctx, const char *buf, uint32_t len, uint32_t off) {
    static_cast<std::vector<Write> *>(ctx)->push_back({off, std::string(buf, len)});
    return 0;
}

struct Form {
    const char *name;
    int form;
    uint32_t slotsAt;
    std::string (*line)(uint32_t L, uint32_t seq, const std::string &text);
    std::string (*header)(uint32_t N);
};

std::string textHeaderFor(uint32_t N) { return textFileHeader(85 + N * kL, kL, 0x5f000000); }
std::string binHeaderFor(uint32_t N) { return binHeader(12 + N * kL, kL); }

// What the library reads from the log image: bad lines (whole with text not
// their own, cut with text) and how many lines were cut.
struct Seen {
    int bad = 0, cut = 0;
    size_t lines = 0;
};
Seen readBack(const std::string &path, const std::string &image) {
    writeFile(path, image);
    Seen seen;
    Handle h;
    if (clog_open_file(h, path.c_str(), 0) != 0) return {1, 0, 0};
    uint32_t first = 0, last = 0;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) return {1, 0, 0};
    std::vector<Delivered> got;
    if (clog_read_range(h, first, last - first + 1, collect, &got) != 0) return {1, 0, 0};
    for (const Delivered &d : got) {
        if (d.flags == CLOG_LINE_CUT) {
            ++seen.cut;
            if (!d.text.empty()) ++seen.bad;
        } else if (d.flags != 0 || d.seq >= kFirstNew + kN || d.text != text(d.seq)) {
            ++seen.bad;
        }
    }
    seen.lines = got.size();
    return seen;
}

void applyUpTo(std::string *image, const Write &w, size_t n) { image->replace(w.off, n, w.bytes, 0, n); }

class StreamRunTest : public ::testing::TestWithParam<Form> {};

TEST_P(StreamRunTest, EveryCutLeavesWholeSlotsThenOneWithoutTextThenTheOldOnes) {
    const Form f = GetParam();
    TempDir dir;
    const std::string path = dir.file("log");
    std::string image = f.header(kN), run;
    std::vector<uint32_t> starts;
    for (uint32_t i = 0; i < kN; ++i) {
        image += f.line(kL, i, text(i));
        starts.push_back(static_cast<uint32_t>(run.size()));
        run += f.line(kL, kFirstNew + i, text(kFirstNew + i));
    }
    std::vector<Write> plan;
    const ClogRunSink sink{record, &plan};
    ASSERT_EQ(clogWriteRunInSlots(f.form, &run[0], f.slotsAt, static_cast<uint32_t>(run.size()), starts.data(),
                                  kN, sink),
              0);

    // Every state a kill can leave: before each write, and each write cut at
    // each page boundary inside it.
    int states = 0, bad = 0, cutTooMany = 0, crossings = 0;
    for (const Write &w : plan) {
        for (uint64_t b = (w.off / kClogCutEvery + 1) * kClogCutEvery; b < w.off + w.bytes.size(); b += kClogCutEvery) {
            std::string cutShort = image;
            applyUpTo(&cutShort, w, static_cast<size_t>(b - w.off));
            const Seen s = readBack(path, cutShort);
            ++states;
            bad += s.bad;
            cutTooMany += s.cut > 1;
            ++crossings;
        }
        applyUpTo(&image, w, w.bytes.size());
        const Seen s = readBack(path, image);
        ++states;
        bad += s.bad;
        cutTooMany += s.cut > 1;
    }
    EXPECT_EQ(bad, 0) << "of " << states << " states";
    EXPECT_EQ(cutTooMany, 0);
    EXPECT_GT(crossings, 90) << "the boundaries cross the slots at every offset";
    // At the end: the new lines, exactly.
    std::string want = f.header(kN);
    for (uint32_t i = 0; i < kN; ++i) want += f.line(kL, kFirstNew + i, text(kFirstNew + i));
    EXPECT_EQ(image, want);
    EXPECT_EQ(readBack(path, image).lines, kN);
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamRunTest,
                         ::testing::Values(Form{"text", 1, 85, textLine, textHeaderFor},
                                           Form{"binary", 0, 12, binLine, binHeaderFor}),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

} // namespace
