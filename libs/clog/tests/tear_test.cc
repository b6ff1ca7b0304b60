// A slot stored (in place, or by the stream method's writes) and a writer
// killed in the middle of it: whatever the kill leaves reads as the old
// chunk, the new chunk, or a line cut short (its own bytes only), never as a
// line holding another line's bytes. Real kills of a writer, and a replay of
// every state the steps of an append in place can leave.
#include "slotstore.h"
#include "testutil.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

constexpr int kStream = 1, kMapping = 2;

// The text of line seq, of up to `room` bytes: its number, then one letter
// over and over, another one for the next lines in the same slots (of 4), so
// that the lines sharing a slot differ at every byte.
std::string lineText(uint32_t seq, size_t room) {
    const std::string head = "id" + hex(seq, 8) + ":";
    return head + std::string(room - head.size() - seq % 7, char('a' + seq / 4 % 2));
}

// lineText(seq, room) as a C string, kept in one of two buffers of letters
// for a writer that makes one at every append: only the number and the end
// move.
class Lines {
public:
    explicit Lines(size_t room) : room_(room) {}
    const char *of(uint32_t seq) {
        const int k = seq / 4 % 2;
        std::string &b = buf_[k];
        if (b.empty()) b.assign(room_, char('a' + k));
        if (end_[k] < room_) b[end_[k]] = char('a' + k);
        const std::string head = "id" + hex(seq, 8) + ":";
        b.replace(0, head.size(), head);
        end_[k] = room_ - seq % 7;
        if (end_[k] < room_) b[end_[k]] = '\0';
        return b.c_str();
    }

private:
    size_t room_;
    std::string buf_[2];
    size_t end_[2] = {0, 0};
};

// What one read-back found: lines read whole with text not their own, or
// cut with text that is not the start of their own; and how many lines.
struct Seen {
    int torn = 0;
    size_t lines = 0;
};

Seen readBack(const std::string &path, int method, size_t room) {
    Seen seen;
    Handle h;
    clog_setAccessMode(h, method);
    uint32_t first = 0, last = 0;
    std::vector<Delivered> got;
    if (clog_open_file(h, path.c_str(), 0) != 0) return {-1, 0};
    const int rc = clog_first_abs_rec(h, &first);
    if (rc == CLOG_NOLINES) return seen;
    if (rc != 0 || clog_last_abs_rec(h, &last) != 0 || clog_read_range(h, first, last - first + 1, collect, &got) != 0)
        return {-1, 0};
    for (const Delivered &d : got) {
        const std::string want = lineText(d.seq, room);
        if (d.flags == 0 ? d.text != want : d.flags != CLOG_LINE_CUT || want.compare(0, d.text.size(), d.text) != 0)
            ++seen.torn;
    }
    seen.lines = got.size();
    return seen;
}

// Appends one line a call, each filling a whole slot, until killed: nearly
// all of an append is the copy of the slot into the file.
[[noreturn]] void appendUntilKilled(const std::string &path, int method, size_t room, int readyFd) {
    alarm(20);
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), 1) != 0) _exit(3);
    uint32_t last = 0;
    uint32_t next = clog_last_abs_rec(h, &last) == 0 ? last + 1 : 0;
    Lines lines(room);
    const char c = 'r';
    if (write(readyFd, &c, 1) != 1) _exit(3);
    for (;; ++next)
        if (clog_write_rec(h, lines.of(next)) != 0) _exit(4);
}

struct Case {
    const char *name;
    int method;
    bool text;
};

class KilledWriter : public ::testing::TestWithParam<Case> {};

// A log of 4 slots of 64 KB (the largest), in either form, written through
// either method and killed 100 times at random moments of its appends.
TEST_P(KilledWriter, LeavesNoLineWithAnotherLinesBytes) {
    constexpr uint32_t kSlots = 4, kL = 65535;
    constexpr int kKills = 100;
    const Case c = GetParam();
    TempDir dir;
    const std::string path = dir.file("log");
    if (c.text) {
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), kSlots, kL - 17), 0);
    } else {
        writeFile(path, binHeader(12 + kSlots * kL, kL) + std::string(size_t{kSlots} * kL, '\0'));
    }
    const size_t room = kL - (c.text ? 17 : 9);
    std::mt19937 rng(11u);
    // Once full, the log holds a line in every slot (one of them perhaps cut),
    // and every read-back finds them all.
    int torn = 0, hidden = 0;
    size_t lines = 0;
    for (int k = 0; k < kKills; ++k) {
        ASSERT_TRUE(killedAtWork([&](int ready) { appendUntilKilled(path, c.method, room, ready); },
                                 static_cast<long>(100 + rng() % 600)));
        const Seen s = readBack(path, c.method, room);
        ASSERT_GE(s.torn, 0) << "the log could not be read back";
        torn += s.torn;
        hidden += lines == kSlots && s.lines < kSlots;
        lines = std::max(lines, s.lines);
    }
    EXPECT_EQ(torn, 0) << "torn lines after " << kKills << " kills";
    EXPECT_EQ(hidden, 0) << "read-backs of the full log that missed lines";
    EXPECT_GE(lines, kSlots - 1) << "the appender got going";
}

INSTANTIATE_TEST_SUITE_P(Methods, KilledWriter,
                         ::testing::Values(Case{"mapping_text", kMapping, true}, Case{"mapping_binary", kMapping, false},
                                           Case{"stream_text", kStream, true}, Case{"stream_binary", kStream, false}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// ---- Every state an append's stores can leave ----

struct Geometry {
    bool text;
    uint32_t L, N;
    size_t slotsAt() const { return text ? 85 : 12; }
    size_t slotAt(uint32_t i) const { return slotsAt() + size_t{i} * L; }
    size_t H() const { return text ? 16 : 8; }
};

// One step of an append: a store a kill falls before or after (whole), or a
// copy a kill may leave with any of its bytes in place.
struct Step {
    bool whole;
    size_t at; // file offset
    std::string bytes;
};

// The stores of storeSlotImage, noted as steps at the slot's file offset.
struct Recorder {
    size_t base;
    std::vector<Step> *steps;
    template <size_t n>
    void store(size_t at, const char *b) {
        steps->push_back({true, base + at, std::string(b, n)});
    }
    void storeHeaderWithoutLength(const char *image) {
        steps->push_back({true, base, std::string(image, 10) + "    " + std::string(image + 14, 2)});
    }
    void copy(size_t at, const char *b, size_t n) { steps->push_back({false, base + at, std::string(b, n)}); }
    static void fence() {}
};

void applyStep(std::string *file, const Step &s) { file->replace(s.at, s.bytes.size(), s.bytes); }

// The steps by which an append of one line turns `before` into `after`: as
// the appender goes, for every slot of the line, the mark of the tail it
// leaves (in one store), then the slot's stores.
std::vector<Step> appendSteps(const Geometry &g, std::string before, const std::string &after, uint32_t firstSlot,
                              uint64_t slots, uint32_t seq, bool wide) {
    std::vector<Step> steps;
    const long F = clogfmt::finalCapacity(g.L, g.text), K = clogfmt::continuedCapacity(g.L, g.text);
    for (uint64_t j = 0; j < slots; ++j) {
        const uint32_t i = static_cast<uint32_t>((firstSlot + j) % g.N), next = (i + 1) % g.N;
        const ClogRecHeader old = clogfmt::decodeRecHeader(&before[g.slotAt(i)], g.text);
        const ClogRecHeader after1 = clogfmt::decodeRecHeader(&before[g.slotAt(next)], g.text);
        if (old.seq != seq && old.len > F + 1 && after1.seq == old.seq && after1.len + K == old.len) {
            std::string hdr = before.substr(g.slotAt(next), g.H());
            clogfmt::setHeadlessMark(&hdr[0], g.text);
            steps.push_back({true, g.slotAt(next), hdr});
            applyStep(&before, steps.back());
        }
        const size_t from = steps.size();
        Recorder rec{g.slotAt(i), &steps};
        clogslot::storeSlotImage<true>(rec, &after[g.slotAt(i)], g.L, g.text);
        if (!wide) {
            steps.resize(from);
            clogslot::storeSlotImage<false>(rec, &after[g.slotAt(i)], g.L, g.text);
        }
        for (size_t k = from; k < steps.size(); ++k) applyStep(&before, steps[k]);
    }
    EXPECT_EQ(before, after) << "the steps end in the bytes the appender wrote";
    return steps;
}

// The texts of the lines written, by number.
using Texts = std::vector<std::string>;

// Bad lines read from the log at path by h: whole with text not their own,
// cut with text that does not begin their own, headless with text that does
// not end it, or numbers never written.
int badLines(ClogObject *h, const Texts &texts) {
    uint32_t first = 0, last = 0;
    std::vector<Delivered> got;
    const int rc = clog_first_abs_rec(h, &first);
    if (rc == CLOG_NOLINES) return 0;
    if (rc != 0 || clog_last_abs_rec(h, &last) != 0 || clog_read_range(h, first, last - first + 1, collect, &got) != 0)
        return 1000;
    int bad = 0;
    for (const Delivered &d : got) {
        if (d.seq >= texts.size()) {
            ++bad;
            continue;
        }
        const std::string &want = texts[d.seq];
        const bool cut = d.flags & CLOG_LINE_CUT, headless = d.flags & CLOG_LINE_HEADLESS;
        if (d.text.size() > want.size()) ++bad;
        else if (!cut && !headless) bad += d.text != want;
        else if (cut && !headless) bad += want.compare(0, d.text.size(), d.text) != 0;
        else if (!cut) bad += want.compare(want.size() - d.text.size(), d.text.size(), d.text) != 0;
        else bad += want.find(d.text) == std::string::npos;
    }
    return bad;
}

std::string text(uint32_t seq, size_t n) {
    std::string t = "L" + hex(seq, 4) + "-" + std::string(n, char('a' + seq % 26));
    return t.substr(0, std::max<size_t>(n, 1));
}

struct Replay {
    const char *name;
    bool text, wide;
};

class EveryKilledState : public ::testing::TestWithParam<Replay> {};

// A log of 8 slots of 23 text bytes, filled and wrapped by lines of one to
// three slots, gets one more line; every state its stores can leave (each
// copy cut after any prefix, before any suffix, or in scattered bytes) is
// read by a fresh handle and by one that trusts the ends it saw before, and
// takes one more append: no bad line anywhere, and the next line whole.
TEST_P(EveryKilledState, ReadsAsTheOldOrNewChunkOrACutLine) {
    const Replay r = GetParam();
    const Geometry g{r.text, r.text ? 40u : 32u, 8};
    TempDir dir;
    const std::string path = dir.file("log");
    const std::string pristine = r.text ? std::string() : binHeader(12 + g.N * g.L, g.L) + std::string(g.N * g.L, '\0');
    const size_t lengths[] = {5, 30, 50, 12, 45, 20, 64, 3};
    std::mt19937 rng(3u);
    int states = 0, bad = 0, cuts = 0;
    // After 4 lines the next one's chunks reach slot 0, which holds line 0:
    // a kill at its first store leaves it blank (binary form).
    for (uint32_t old : {4u, 9u, 10u, 11u, 12u, 13u, 14u}) {
        for (const size_t newLen : {size_t{7}, size_t{50}}) {
            SCOPED_TRACE("after " + std::to_string(old) + " lines, one of " + std::to_string(newLen));
            Texts texts;
            {
                Handle h;
                if (r.text) {
                    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), g.N, g.L - 17), 0);
                } else {
                    writeFile(path, pristine);
                    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                }
                for (uint32_t i = 0; i < old; ++i) {
                    texts.push_back(text(i, lengths[i % 8]));
                    ASSERT_EQ(clog_write_rec(h, texts.back().c_str()), 0);
                }
            }
            const std::string before = readFile(path);
            uint32_t firstSlot;
            {
                Handle h;
                uint32_t last;
                ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
                ASSERT_EQ(clog_last_abs_rec(h, &last), 0);
                firstSlot = (h->lastSlot + 1) % g.N;
            }
            texts.push_back(text(old, newLen));
            {
                Handle h;
                ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                ASSERT_EQ(clog_write_rec(h, texts.back().c_str()), 0);
            }
            const std::string after = readFile(path);
            const std::vector<Step> steps = appendSteps(g, before, after, firstSlot,
                                                        clogfmt::slotsForLine(newLen, g.L, g.text), old, r.wide);

            // Each state, read three ways.
            Handle trusting;
            writeFile(path, before);
            ASSERT_EQ(clog_open_file(trusting, path.c_str(), 0), 0);
            ASSERT_EQ(badLines(trusting, texts), 0);
            auto check = [&](const std::string &state) {
                ++states;
                writeFile(path, state);
                bad += badLines(trusting, texts);
                Handle fresh;
                if (clog_open_file(fresh, path.c_str(), 1) != 0) {
                    ++bad;
                    return;
                }
                bad += badLines(fresh, texts);
                std::vector<Delivered> got;
                uint32_t last = 0;
                const std::string next = "next line";
                if (clog_write_rec(fresh, next.c_str()) != 0 || clog_last_abs_rec(fresh, &last) != 0 ||
                    clog_read_range(fresh, last, 1, collect, &got) != 0 || got.size() != 1 || got[0].text != next ||
                    got[0].flags != 0) {
                    ++bad;
                    return;
                }
                Texts more = texts;
                if (more.size() <= last) more.resize(last + 1);
                more[last] = next;
                bad += badLines(fresh, more);
                writeFile(path, state);
                Handle reader;
                std::vector<Delivered> all;
                if (clog_open_file(reader, path.c_str(), 0) == 0 && clog_first_abs_rec(reader, &last) == 0 &&
                    clog_read_range(reader, last, g.N, collect, &all) == 0)
                    for (const Delivered &d : all) cuts += (d.flags & CLOG_LINE_CUT) != 0;
            };
            std::string state = before;
            for (const Step &s : steps) {
                check(state);
                if (!s.whole) {
                    const size_t n = s.bytes.size();
                    for (size_t m = 1; m < n; ++m) {
                        std::string part = state;
                        part.replace(s.at, m, s.bytes, 0, m);
                        check(part);
                        part = state;
                        part.replace(s.at + n - m, m, s.bytes, n - m, m);
                        check(part);
                    }
                    for (int k = 0; k < 4; ++k) {
                        std::string part = state;
                        for (size_t b = 0; b < n; ++b)
                            if (rng() % 2) part[s.at + b] = s.bytes[b];
                        check(part);
                    }
                }
                applyStep(&state, s);
            }
            check(state);
        }
    }
    EXPECT_EQ(bad, 0) << "of " << states << " states";
    EXPECT_GT(cuts, 0) << "some states leave a line cut short";
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryKilledState,
                         ::testing::Values(Replay{"text_one_store", true, true}, Replay{"text_word_stores", true, false},
                                           Replay{"binary", false, true}),
                         [](const ::testing::TestParamInfo<Replay> &i) { return std::string(i.param.name); });

} // namespace
