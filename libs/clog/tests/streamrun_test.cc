// The stream method's writes of a run of slots, cut as a killed process's
// writes are cut (at any page boundary inside a write, or between writes;
// a store across a boundary whole or not at all): in every state the slots
// before the cut are whole, the slot at the cut holds its old chunk, its new
// one or a chunk without text, and the rest are as they were. A fresh
// handle, a handle trusting the ends it saw, and one more append find no bad
// line and no hidden one.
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

// One write, or one store across a page boundary (whole: never cut).
struct Write {
    uint32_t off;
    std::string bytes;
    bool whole;
};

int record(void *ctx, const char *buf, uint32_t len, uint32_t off) {
    static_cast<std::vector<Write> *>(ctx)->push_back({off, std::string(buf, len), false});
    return 0;
}
int recordAcross(void *ctx, const char *buf, uint32_t len, uint32_t off) {
    static_cast<std::vector<Write> *>(ctx)->push_back({off, std::string(buf, len), true});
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

// What a handle reads: bad lines (whole with text not their own or a number
// never written, cut with text), lines hidden (each slot holds a line, so
// all kN are there), and states with more than one cut line.
struct Seen {
    int bad = 0, hidden = 0, cutTooMany = 0;
    void add(const Seen &o) {
        bad += o.bad;
        hidden += o.hidden;
        cutTooMany += o.cutTooMany;
    }
};
Seen readAll(ClogObject *h, uint32_t appended = 0, bool haveAppended = false) {
    uint32_t first = 0, last = 0;
    std::vector<Delivered> got;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0 ||
        clog_read_range(h, first, last - first + 1, collect, &got) != 0)
        return {1, 0, 0};
    Seen seen;
    int cut = 0;
    for (const Delivered &d : got) {
        if (haveAppended && d.seq == appended) {
            seen.bad += d.flags != 0 || d.text != "next line";
        } else if (d.flags == CLOG_LINE_CUT) {
            ++cut;
            seen.bad += !d.text.empty();
        } else if (d.flags != 0 || d.seq >= kFirstNew + kN || d.text != text(d.seq)) {
            ++seen.bad;
        }
    }
    seen.hidden = got.size() < kN ? static_cast<int>(kN - got.size()) : 0;
    seen.cutTooMany = cut > 1;
    return seen;
}

// One state read three ways: by trusting (a handle kept open across the
// states), by a fresh handle, and after one more append by a fresh writer.
Seen checkState(const std::string &path, const std::string &image, ClogObject *trusting) {
    writeFile(path, image);
    Seen seen = readAll(trusting);
    {
        Handle fresh;
        if (clog_open_file(fresh, path.c_str(), 0) != 0) return {1, 0, 0};
        seen.add(readAll(fresh));
    }
    Handle writer;
    clog_setAccessMode(writer, 1);
    uint32_t last = 0;
    if (clog_open_file(writer, path.c_str(), 1) != 0 || clog_write_rec(writer, "next line") != 0 ||
        clog_last_abs_rec(writer, &last) != 0) {
        ++seen.bad;
        return seen;
    }
    seen.add(readAll(writer, last, true));
    return seen;
}

void applyUpTo(std::string *image, const Write &w, size_t n) { image->replace(w.off, n, w.bytes, 0, n); }

class StreamRunTest : public ::testing::TestWithParam<Form> {};

TEST_P(StreamRunTest, EveryCutLeavesNoBadLineAndNoHiddenOne) {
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
    const ClogRunSink sink{record, recordAcross, &plan};
    ASSERT_EQ(clogWriteRunInSlots(f.form, &run[0], f.slotsAt, static_cast<uint32_t>(run.size()), starts.data(),
                                  kN, sink),
              0);

    // Every state a kill can leave: before each write, and each write cut at
    // each page boundary inside it.
    writeFile(path, image);
    Handle trusting;
    ASSERT_EQ(clog_open_file(trusting, path.c_str(), 0), 0);
    Seen seen;
    int states = 0, crossings = 0;
    for (const Write &w : plan) {
        for (uint64_t b = (w.off / kClogCutEvery + 1) * kClogCutEvery; !w.whole && b < w.off + w.bytes.size();
             b += kClogCutEvery) {
            std::string cutShort = image;
            applyUpTo(&cutShort, w, static_cast<size_t>(b - w.off));
            seen.add(checkState(path, cutShort, trusting));
            ++states;
            ++crossings;
        }
        applyUpTo(&image, w, w.bytes.size());
        seen.add(checkState(path, image, trusting));
        ++states;
    }
    EXPECT_EQ(seen.bad, 0) << "of " << states << " states";
    EXPECT_EQ(seen.hidden, 0) << "lines hidden, in " << states << " states";
    EXPECT_EQ(seen.cutTooMany, 0);
    EXPECT_GT(crossings, 90) << "the boundaries cross the slots at every offset";
    // At the end: the new lines, exactly.
    std::string want = f.header(kN);
    for (uint32_t i = 0; i < kN; ++i) want += f.line(kL, kFirstNew + i, text(kFirstNew + i));
    EXPECT_EQ(image, want);
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamRunTest,
                         ::testing::Values(Form{"text", 1, 85, textLine, textHeaderFor},
                                           Form{"binary", 0, 12, binLine, binHeaderFor}),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

} // namespace
