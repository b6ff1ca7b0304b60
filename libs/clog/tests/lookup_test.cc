// Finding the oldest and newest records: the walks over record headers, the
// cached positions they start from and leave behind, and relative numbers.
#include "testutil.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kL = 30; // 13 text bytes per final chunk, 11 per continued one

// One slot of a table row, as the walks see it.
struct Slot {
    enum Kind { Blank, Line, Continued, Final } kind;
    uint32_t seq;
    uint16_t len;
};
Slot B() { return {Slot::Blank, 0, 0}; }
Slot S(uint32_t seq) { return {Slot::Line, seq, 0}; }
Slot C(uint32_t seq, uint16_t len) { return {Slot::Continued, seq, len}; }
Slot F(uint32_t seq, uint16_t len) { return {Slot::Final, seq, len}; }

std::string image(const Slot &s) {
    switch (s.kind) {
    case Slot::Blank: return blankTextSlot(kL);
    case Slot::Line: return textLine(kL, s.seq, "rec " + hex(s.seq, 8));
    case Slot::Continued: return textSlot(kL, s.seq, s.len, std::string(kL - 19, 'c'), true);
    case Slot::Final: return textSlot(kL, s.seq, s.len, std::string(s.len - 1u, 'f'));
    }
    return {};
}

// The cached positions; `known` says whether a walk found firstSeq in slot
// firstSlot (only then may the oldest lookup answer from one header).
struct Cache {
    uint32_t firstSlot, firstSeq, lastSlot;
    int known;
};

constexpr int64_t kAnySlot = -1; // the walk may record any slot

// What one lookup answers: its status and out value.
struct Answer {
    int status;
    uint32_t out;
};

// What it leaves in the handle's cached positions for the next lookup, and
// what it may cost: the next lookups start from these.
struct Left {
    int64_t firstSlot;
    uint32_t firstSeq;
    int64_t lastSlot;
};

struct Outcome {
    Answer answer;
    Left left;
    int maxReads; // record headers the lookup may read
};

enum class Kind {
    Abs,          // clog_first_abs_rec / clog_last_abs_rec
    Rel,          // clog_first_rec / clog_last_rec with relBase as given
    RelAfterReset // clog_reset_recs first (must return resetStatus), then Rel
};

struct Row {
    const char *name;
    std::vector<Slot> slots; // also gives N
    const char *appendedByOther; // lines another handle appends after creation
    Cache init;
    Kind kind;
    uint32_t relBase; // before the lookup (and before the reset)
    int resetStatus;
    uint32_t relBaseAfter;
    Outcome first, last;
};

void setCache(ClogObject *h, const Cache &c) {
    h->firstSlot = c.firstSlot;
    h->firstSeq = c.firstSeq;
    h->lastSlot = c.lastSlot;
    h->firstKnown = c.known;
}

// A created log of the row's slot count with the row's slot images patched in.
void makeLog(const std::string &path, ClogObject *h, const std::vector<Slot> &slots) {
    const uint32_t N = static_cast<uint32_t>(slots.size());
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), N, kL - 17), 0);
    ASSERT_EQ(h->numLines, N);
    ASSERT_EQ(h->lineLength, kL);
    for (uint32_t i = 0; i < N; ++i) patchFile(path, textSlotAt(kL, i), image(slots[i]));
}

} // namespace

TEST(Lookup, OldestAndNewestTable) {
    const uint32_t M = 0xffffffffu;
    // Record 7 of 27 bytes in slots 3, 4 and 0: 11 + 11 + 5 text bytes.
    const std::vector<Slot> chunked = {F(7, 6), S(5), S(6), C(7, 28), C(7, 17)};
    // Columns: name, slots, lines another handle appends, initial caches
    // {firstSlot, firstSeq, lastSlot, known}, kind, relBase, reset status,
    // relBase after, then for each lookup {{status, out}, {firstSlot,
    // firstSeq, lastSlot left behind}, most header reads}. Caches of
    // {0, 0, 0, 0} are what creation and opening leave before any walk; the
    // others stand for what an earlier lookup found. Every blank slot a walk
    // meets costs a read more: the slot after it tells whether the blank is
    // damage, which the walks step over.
    const Row rows[] = {
        {"not wrapped, as opened", {S(0), S(1), S(2), B(), B()}, nullptr, {0, 0, 0, 0}, Kind::Abs, 0, 0, 0,
         {{0, 0}, {0, 0, 0}, 5}, {{0, 2}, {0, 0, 2}, 5}},
        {"not wrapped, oldest known", {S(0), S(1), S(2), B(), B()}, nullptr, {0, 0, 2, 1}, Kind::Abs, 0, 0, 0,
         {{0, 0}, {0, 0, 2}, 1}, {{0, 2}, {0, 0, 2}, 3}},
        {"not wrapped, stale oldest cache", {S(0), S(1), S(2), B(), B()}, nullptr, {1, 9, 0, 1}, Kind::Abs, 0, 0, 0,
         {{0, 0}, {0, 0, 0}, 5}, {{0, 2}, {1, 9, 2}, 5}},
        {"wrapped", {S(5), S(6), S(2), S(3), S(4)}, nullptr, {0, 0, 0, 0}, Kind::Abs, 0, 0, 0,
         {{0, 2}, {2, 2, 0}, 3}, {{0, 6}, {0, 0, 1}, 3}},
        {"record 7 appended by this handle", {S(5), S(6), S(7), S(3), S(4)}, nullptr, {2, 2, 2, 1}, Kind::Abs, 0, 0,
         0, {{0, 3}, {3, 3, 2}, 2}, {{0, 7}, {2, 2, 2}, 2}},
        {"record 7 appended by another handle", {S(5), S(6), S(7), S(3), S(4)}, nullptr, {2, 2, 1, 1}, Kind::Abs, 0,
         0, 0, {{0, 3}, {3, 3, 1}, 2}, {{0, 7}, {2, 2, 2}, 3}},
        {"several chunks across slot N-1 and slot 0", chunked, nullptr, {1, 5, 2, 1}, Kind::Abs, 0, 0, 0,
         {{0, 5}, {1, 5, 2}, 1}, {{0, 7}, {1, 5, 0}, 5}},
        {"several chunks, stale oldest cache", chunked, nullptr, {0, 0, 2, 1}, Kind::Abs, 0, 0, 0,
         {{0, 5}, {1, 5, 2}, 2}, {{0, 7}, {0, 0, 0}, 5}},
        {"oldest record's first chunk overwritten", {S(9), F(7, 5), C(8, 30), C(8, 19), F(8, 8)}, nullptr,
         {0, 7, 4, 1}, Kind::Abs, 0, 0, 0, {{0, 7}, {1, 7, 4}, 2}, {{0, 9}, {0, 7, 0}, 3}},
        {"wrapped exactly at slot 0", {S(5), S(6), S(7), S(8), S(9)}, nullptr, {0, 0, 0, 0}, Kind::Abs, 0, 0, 0,
         {{0, 5}, {0, 5, 0}, 5}, {{0, 9}, {0, 0, 4}, 5}},
        {"wrapped exactly at slot 0, stale caches", {S(5), S(6), S(7), S(8), S(9)}, nullptr, {2, 3, 2, 1}, Kind::Abs,
         0, 0, 0, {{0, 5}, {0, 5, 2}, 4}, {{0, 9}, {2, 3, 4}, 4}},
        {"numbers crossing 2^32", {S(M), S(0), S(M - 1)}, nullptr, {0, 5, 0, 1}, Kind::Abs, 0, 0, 0,
         {{0, M - 1}, {2, M - 1, 0}, 3}, {{0, 0}, {0, 5, 1}, 3}},
        // Slot 0 carries 0 again, but the oldest is elsewhere.
        {"numbers crossing 2^32, as opened", {S(0), S(1), S(M - 2), S(M - 1), S(M)}, nullptr, {0, 0, 0, 0},
         Kind::Abs, 0, 0, 0, {{0, M - 2}, {2, M - 2, 0}, 3}, {{0, 1}, {0, 0, 1}, 3}},
        {"all slots one number", {S(9), S(9), S(9), S(9), S(9)}, nullptr, {0, 0, 2, 0}, Kind::Abs, 0, 0, 0,
         {{0, 9}, {kAnySlot, 9, 2}, 5}, {{0, 9}, {0, 0, kAnySlot}, 5}},
        {"all slots one number, oldest known", {S(9), S(9), S(9), S(9), S(9)}, nullptr, {3, 9, 3, 1}, Kind::Abs, 0,
         0, 0, {{0, 9}, {3, 9, 3}, 1}, {{0, 9}, {3, 9, kAnySlot}, 5}},
        {"all slots one number, not known", {S(9), S(9), S(9), S(9), S(9)}, nullptr, {3, 9, 3, 0}, Kind::Abs, 0, 0,
         0, {{0, 9}, {kAnySlot, 9, 3}, 5}, {{0, 9}, {3, 9, kAnySlot}, 5}},
        {"empty", {B(), B(), B(), B(), B()}, nullptr, {0, 0, 0, 0}, Kind::Abs, 0, 0, 0,
         {{CLOG_NOLINES, 0}, {0, 0, 0}, 2}, {{CLOG_NOLINES, 0}, {0, 0, 0}, 2}},
        {"empty, stale caches", {B(), B(), B(), B(), B()}, nullptr, {3, 7, 2, 1}, Kind::Abs, 0, 0, 0,
         {{CLOG_NOLINES, 0}, {0, 0, 2}, 4}, {{CLOG_NOLINES, 0}, {3, 7, 0}, 4}},
        {"laid out anew behind the caches", {S(0), S(1), B(), B(), B()}, nullptr, {3, 8, 3, 1}, Kind::Abs, 0, 0, 0,
         {{0, 0}, {0, 0, 3}, 6}, {{0, 1}, {3, 8, 1}, 6}},
        {"stale empty handle, another appended 0..3", {B(), B(), B(), B(), B()}, "r0\nr1\nr2\nr3\n",
         {0, 0, 0, 0}, Kind::Abs, 0, 0, 0, {{0, 0}, {0, 0, 0}, 5}, {{0, 3}, {0, 0, 3}, 5}},
        // Relative numbers: the relative lookups answer 0 whatever they find.
        {"relative, after reset", {S(5), S(6), S(2), S(3), S(4)}, nullptr, {0, 0, 0, 0}, Kind::RelAfterReset, 9, 0,
         2, {{0, 0}, {2, 2, 0}, 1}, {{0, 4}, {2, 2, 1}, 3}},
        {"relative, records 7 and 8 since the reset", {S(5), S(6), S(7), S(8), S(4)}, nullptr, {2, 2, 3, 1},
         Kind::Rel, 2, 0, 2, {{0, 2}, {4, 4, 3}, 3}, {{0, 6}, {2, 2, 3}, 2}},
        {"relative, crossing 2^32", {S(M), S(0), S(M - 1)}, nullptr, {2, M - 1, 0, 0}, Kind::RelAfterReset, 0, 0,
         M - 1, {{0, 0}, {2, M - 1, 0}, 1}, {{0, 2}, {2, M - 1, 1}, 3}},
        {"relative, empty after reset", {B(), B(), B(), B(), B()}, nullptr, {0, 0, 0, 0}, Kind::RelAfterReset, 7,
         CLOG_NOLINES, 0, {{0, 0}, {0, 0, 0}, 2}, {{0, 0}, {0, 0, 0}, 2}},
    };

    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        makeLog(path, h, r.slots);
        if (HasFatalFailure()) return;
        if (r.appendedByOther) {
            Handle other;
            ASSERT_EQ(clog_open_file(other, path.c_str(), 1), 0);
            ASSERT_EQ(clog_write_rec(other, r.appendedByOther), 0);
        }
        const uint32_t N = static_cast<uint32_t>(r.slots.size());
        // Header reads are counted where they pass through the method.
        TestMethod m(h, TestMethod::ViewIs::Withheld);

        for (int which = 0; which < 2; ++which) {
            const bool first = which == 0;
            SCOPED_TRACE(first ? "oldest" : "newest");
            const Outcome &want = first ? r.first : r.last;
            const bool empty = r.kind == Kind::Abs ? want.answer.status == CLOG_NOLINES : r.resetStatus == CLOG_NOLINES;
            setCache(h, r.init);
            h->isEmpty = empty ? 0 : 1; // the lookup must set it either way
            h->relBase = r.relBase;
            if (r.kind == Kind::RelAfterReset) {
                EXPECT_EQ(clog_reset_recs(h), r.resetStatus);
                EXPECT_EQ(h->relBase, r.relBaseAfter);
            }
            m.resetCounts();
            uint32_t out = 0xdeadbeefu;
            int rc;
            if (r.kind == Kind::Abs)
                rc = first ? clog_first_abs_rec(h, &out) : clog_last_abs_rec(h, &out);
            else
                rc = first ? clog_first_rec(h, &out) : clog_last_rec(h, &out);
            // The answer.
            EXPECT_EQ(rc, want.answer.status);
            EXPECT_EQ(out, want.answer.out);
            // What the next lookups start from.
            const Left &left = want.left;
            if (left.firstSlot == kAnySlot) EXPECT_LT(h->firstSlot, N);
            else EXPECT_EQ(h->firstSlot, static_cast<uint32_t>(left.firstSlot));
            EXPECT_EQ(h->firstSeq, left.firstSeq);
            if (left.lastSlot == kAnySlot) EXPECT_LT(h->lastSlot, N);
            else EXPECT_EQ(h->lastSlot, static_cast<uint32_t>(left.lastSlot));
            EXPECT_EQ(h->isEmpty, empty ? 1 : 0);
            EXPECT_EQ(h->relBase, r.kind == Kind::Abs ? r.relBase : r.relBaseAfter);
            EXPECT_LE(m.count(TestMethod::Read), want.maxReads);
            EXPECT_GE(m.count(TestMethod::Read), 1);
            EXPECT_EQ(h->lockDepth, 0);
        }
    }
}

TEST(Lookup, NullHandleGivesOneFromAllFive) {
    uint32_t out = 77;
    EXPECT_EQ(clog_first_abs_rec(nullptr, &out), CLOG_ERR_NULL);
    EXPECT_EQ(clog_last_abs_rec(nullptr, &out), CLOG_ERR_NULL);
    EXPECT_EQ(clog_first_rec(nullptr, &out), CLOG_ERR_NULL);
    EXPECT_EQ(clog_last_rec(nullptr, &out), CLOG_ERR_NULL);
    EXPECT_EQ(clog_reset_recs(nullptr), CLOG_ERR_NULL);
    EXPECT_EQ(out, 77u);
}

// No log to look at: 7 from every lookup, also from the relative ones, and
// the out value is left alone.
TEST(Lookup, HandleWithoutLogGivesNotClog) {
    TempDir dir;
    Handle fresh, closed;
    ASSERT_EQ(clog_new_file_nl(closed, dir.file("log").c_str(), 5, kL - 17), 0);
    ASSERT_EQ(clog_write_rec(closed, "a\nb"), 0);
    clog_close_file(closed);
    for (ClogObject *h : {fresh.h, closed.h}) {
        uint32_t out = 77;
        EXPECT_EQ(clog_first_abs_rec(h, &out), CLOG_ERR_NOTCLOG);
        EXPECT_EQ(clog_last_abs_rec(h, &out), CLOG_ERR_NOTCLOG);
        EXPECT_EQ(clog_first_rec(h, &out), CLOG_ERR_NOTCLOG);
        EXPECT_EQ(clog_last_rec(h, &out), CLOG_ERR_NOTCLOG);
        EXPECT_EQ(clog_reset_recs(h), CLOG_ERR_NOTCLOG);
        EXPECT_EQ(out, 77u);
        EXPECT_EQ(h->lockDepth, 0);
    }
}

// Another process holds the write lock for longer than the budget.
TEST(Lookup, BusyLockLeavesOutAndHandleAlone) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    makeLog(path, h, {S(5), S(6), S(2), S(3), S(4)});
    setCache(h, {0, 0, 0, 0});
    h->relBase = 9;
    h->isEmpty = 1;
    LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.held());
    clog_set_num_retries(h, 5);

    uint32_t out = 77;
    EXPECT_EQ(clog_first_abs_rec(h, &out), CLOG_ERR_LOCK);
    EXPECT_EQ(clog_last_abs_rec(h, &out), CLOG_ERR_LOCK);
    EXPECT_EQ(clog_reset_recs(h), CLOG_ERR_LOCK);
    EXPECT_EQ(clog_first_rec(h, &out), 0);
    EXPECT_EQ(clog_last_rec(h, &out), 0);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(h->firstSlot, 0u);
    EXPECT_EQ(h->firstSeq, 0u);
    EXPECT_EQ(h->lastSlot, 0u);
    EXPECT_EQ(h->relBase, 9u);
    EXPECT_EQ(h->isEmpty, 1);
    EXPECT_EQ(h->lockDepth, 0);

    holder.release();
    EXPECT_EQ(clog_first_abs_rec(h, &out), 0);
    EXPECT_EQ(out, 2u);
}

// A header read that fails, at the starting slot or during the walk: the
// storage status comes back, the cached positions stay, the locks are gone.
TEST(Lookup, UnreadableHeaderKeepsCachedPositions) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    makeLog(path, h, {S(5), S(6), S(2), S(3), S(4)});
    const Cache init = {0, 0, 0, 0};
    TestMethod m(h, TestMethod::ViewIs::Withheld);
    for (int failAt : {1, 2, 3}) {
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(std::string(which == 0 ? "oldest" : "newest") + ", read " + std::to_string(failAt));
            setCache(h, init);
            h->relBase = 1;
            m.failNth(TestMethod::Read, failAt);
            uint32_t out = 77;
            errno = 0;
            const int rc = which == 0 ? clog_first_abs_rec(h, &out) : clog_last_abs_rec(h, &out);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(h->firstSlot, init.firstSlot);
            EXPECT_EQ(h->firstSeq, init.firstSeq);
            EXPECT_EQ(h->lastSlot, init.lastSlot);
            EXPECT_EQ(h->lockDepth, 0);
            EXPECT_EQ(lockSeenByOther(path), F_UNLCK);

            setCache(h, init);
            m.failNth(TestMethod::Read, failAt);
            EXPECT_EQ(clog_reset_recs(h), -1);
            EXPECT_EQ(h->relBase, 1u);
        }
    }
    m.heal();
    uint32_t out = 0;
    EXPECT_EQ(clog_last_abs_rec(h, &out), 0);
    EXPECT_EQ(out, 6u);
}

// The stream-backed method on a file cut short behind its back: the file is
// refused before any slot is read, and the cached positions stay.
TEST(Lookup, StreamBackedOnShortenedFile) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_setAccessMode(h, 1), 0);
    makeLog(path, h, {S(0), S(1), S(2), S(3), B()});
    uint32_t out = 0;
    ASSERT_EQ(clog_last_abs_rec(h, &out), 0);
    ASSERT_EQ(out, 3u);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(textSlotAt(kL, 2) + 5)), 0);

    setCache(h, {3, 3, 3, 1});
    out = 77;
    EXPECT_EQ(clog_first_abs_rec(h, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_last_abs_rec(h, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(h->firstSlot, 3u);
    EXPECT_EQ(h->firstSeq, 3u);
    EXPECT_EQ(h->lastSlot, 3u);
    EXPECT_EQ(h->lockDepth, 0);
}

// The stream-backed method drops what it buffered at every lookup, so slots
// changed since the last one are seen.
TEST(Lookup, StreamBackedSeesSlotsChangedBetweenLookups) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_setAccessMode(h, 1), 0);
    makeLog(path, h, {S(0), S(1), B(), B(), B()});
    uint32_t out = 0;
    ASSERT_EQ(clog_last_abs_rec(h, &out), 0);
    ASSERT_EQ(out, 1u);
    patchFile(path, textSlotAt(kL, 2), image(S(2)));
    patchFile(path, textSlotAt(kL, 3), image(S(3)));
    EXPECT_EQ(clog_last_abs_rec(h, &out), 0);
    EXPECT_EQ(out, 3u);
    EXPECT_EQ(h->lastSlot, 3u);

    // Laid out anew with other numbers: the oldest moves too.
    for (uint32_t i = 0; i < 5; ++i) patchFile(path, textSlotAt(kL, i), image(S(20 + i)));
    patchFile(path, textSlotAt(kL, 0), image(S(25)));
    EXPECT_EQ(clog_first_abs_rec(h, &out), 0);
    EXPECT_EQ(out, 21u);
    EXPECT_EQ(h->firstSlot, 1u);
}
