// Range reads in turns of the read lock: every line of the range handed over
// once, in order, the lock let go between turns, and the log moving on
// between them.
#include "readturns.h"
#include "testutil.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

// A log of N slots holding lines 0..n-1, their text "line <number>".
struct Filled {
    TempDir dir;
    std::string path = dir.file("log");
    Handle h;
    Filled(uint32_t N, uint32_t n) {
        EXPECT_EQ(clog_new_file_nl(h, path.c_str(), N, 40), CLOG_OK);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(clog_write_rec(h, ("line " + std::to_string(i)).c_str()), CLOG_OK);
    }
};

// Turns of a few lines for one test, and what is done between them.
class ShortTurns {
public:
    ShortTurns(uint32_t lines, std::function<void()> between) : between_(std::move(between)) {
        clogSetReadTurns(lines, call, this);
    }
    ~ShortTurns() { clogSetReadTurns(0, nullptr, nullptr); }
    int turns() const { return turns_; }

private:
    static void call(void *self) {
        auto *t = static_cast<ShortTurns *>(self);
        ++t->turns_;
        if (t->between_) t->between_();
    }
    std::function<void()> between_;
    int turns_ = 0;
};

std::vector<uint32_t> seqs(const std::vector<Delivered> &got) {
    std::vector<uint32_t> s;
    for (const Delivered &d : got) s.push_back(d.seq);
    return s;
}

std::vector<uint32_t> iota(uint32_t from, uint32_t to) {
    std::vector<uint32_t> s;
    for (uint32_t i = from; i <= to; ++i) s.push_back(i);
    return s;
}

} // namespace

// Turns of 7 lines: each range, clipped or whole, comes whole and once, and
// between turns no record lock of this process stands in another's way.
TEST(ReadTurns, EveryLineOnceWithTheLockLetGoBetweenTurns) {
    Filled log(60, 50);
    std::vector<int> seenBetween;
    ShortTurns turns(7, [&] { seenBetween.push_back(lockSeenByOther(log.path, F_WRLCK)); });
    struct Case {
        uint32_t from, count, first, last;
    } cases[] = {{0, UINT32_MAX, 0, 49}, {10, 13, 10, 22}, {0, 7, 0, 6}, {43, 100, 43, 49}};
    for (const Case &c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from) + " count " + std::to_string(c.count));
        std::vector<Delivered> got;
        ASSERT_EQ(clog_read_range(log.h, c.from, c.count, collect, &got), CLOG_OK);
        EXPECT_EQ(seqs(got), iota(c.first, c.last));
        for (const Delivered &d : got) EXPECT_EQ(d.text, "line " + std::to_string(d.seq));
    }
    // 50 lines take 8 turns, 13 take 2, 7 one, 7 one: 7 + 1 breaks.
    EXPECT_EQ(turns.turns(), 8);
    for (int type : seenBetween) EXPECT_EQ(type, F_UNLCK) << "the read lock was kept between turns";

    // A batch reads in turns too, and stops where its caller said.
    char *out = nullptr;
    size_t len = 0;
    uint32_t count = 0, next = 0;
    ASSERT_EQ(clog_read_batch(log.h, 5, 20, SIZE_MAX, &out, &len, &count, &next), CLOG_OK);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(next, 25u);
    std::free(out);
}

// Between two turns another handle appends 15 lines into a log of 20 slots,
// overwriting lines not yet handed over: the read goes on at the oldest
// line left, hands over none twice, and ends at the line that was newest
// when it began.
TEST(ReadTurns, TheLogMovingOnBetweenTurnsSkipsOverwrittenLinesOnly) {
    for (int method : {kClogMappingAccess, 1}) {
        SCOPED_TRACE(method == 1 ? "stream" : "mapping");
        Filled log(20, 20);
        Handle other;
        ASSERT_EQ(clog_setAccessMode(other, method), CLOG_OK);
        ASSERT_EQ(clog_open_file(other, log.path.c_str(), 1), CLOG_OK);
        Handle reader;
        ASSERT_EQ(clog_setAccessMode(reader, method), CLOG_OK);
        ASSERT_EQ(clog_open_file(reader, log.path.c_str(), 0), CLOG_OK);
        bool appended = false;
        ShortTurns turns(5, [&] {
            if (appended) return;
            appended = true;
            for (int i = 20; i < 35; ++i) EXPECT_EQ(clog_write_rec(other, ("line " + std::to_string(i)).c_str()), 0);
        });
        std::vector<Delivered> got;
        ASSERT_EQ(clog_read_range(reader, 0, UINT32_MAX, collect, &got), CLOG_OK);
        std::vector<uint32_t> want = iota(0, 4);
        for (uint32_t s : iota(15, 19)) want.push_back(s);
        EXPECT_EQ(seqs(got), want);
        for (const Delivered &d : got) EXPECT_EQ(d.text, "line " + std::to_string(d.seq));

        // Everything before the next turn overwritten: the read ends there.
        appended = false;
        got.clear();
        ASSERT_EQ(clog_read_range(reader, 15, 10, collect, &got), CLOG_OK);
        EXPECT_EQ(seqs(got), iota(15, 19));
    }
}

// A caller's function that stops the range ends the call: no later turn.
TEST(ReadTurns, TheCallersStopEndsTheRange) {
    Filled log(30, 30);
    ShortTurns turns(4, nullptr);
    std::vector<uint32_t> got;
    auto stopAt9 = [](void *ctx, uint32_t seq, const char *, size_t, int) -> int {
        static_cast<std::vector<uint32_t> *>(ctx)->push_back(seq);
        return seq == 9 ? 1 : 0;
    };
    ASSERT_EQ(clog_read_range(log.h, 0, UINT32_MAX, stopAt9, &got), CLOG_OK);
    EXPECT_EQ(got, iota(0, 9));
    EXPECT_EQ(turns.turns(), 2);
}
