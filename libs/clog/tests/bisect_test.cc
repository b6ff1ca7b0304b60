// Opening a log guesses its ends by bisection and lets the lookups confirm
// them. On logs written by the appender the result must be exactly that of
// the plain walks from slot 0, and the guess itself must be right (or the
// open would walk the whole log); on damaged logs the walks still decide.
#include "testutil.h"

#include <random>
#include <vector>

using namespace clogtest;

namespace {

// What opening leaves in the handle.
struct Ends {
    uint32_t firstSeq, firstSlot, lastSlot, relBase;
    int isEmpty;
};

Ends endsOf(const ClogObject *h) {
    return {h->firstSeq, h->firstSlot, h->lastSlot, h->relBase, h->isEmpty};
}

void expectSame(const Ends &got, const Ends &want) {
    EXPECT_EQ(got.isEmpty, want.isEmpty);
    EXPECT_EQ(got.firstSeq, want.firstSeq);
    EXPECT_EQ(got.firstSlot, want.firstSlot);
    EXPECT_EQ(got.lastSlot, want.lastSlot);
    EXPECT_EQ(got.relBase, want.relBase);
}

// The reference: the lookups as opening runs them, from the cached
// positions opening starts with, without a guess.
Ends plainWalks(ClogObject *h) {
    ClogProcessLock pl;
    ClogFileLock fl(h, F_RDLCK);
    EXPECT_EQ(fl.status(), 0);
    h->firstSeq = h->firstSlot = h->lastSlot = 0;
    h->firstKnown = 0;
    h->isEmpty = 1;
    uint32_t seq;
    clogFindFirst(h, &seq);
    clogFindLast(h, &seq);
    h->relBase = clogFindFirst(h, &seq) == CLOG_OK ? h->firstSeq : 0;
    return endsOf(h);
}

// The guess alone, from the same starting point.
uint32_t guessedNewest(ClogObject *h) {
    ClogProcessLock pl;
    ClogFileLock fl(h, F_RDLCK);
    h->firstSeq = h->firstSlot = h->lastSlot = 0;
    h->firstKnown = 0;
    h->isEmpty = 1;
    clogGuessEnds(h);
    return h->lastSlot;
}

std::string randomLine(std::mt19937 &rng, size_t n) {
    std::string s(n, 'a');
    for (auto &c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Puts `seq` into the record header of slot 0 of a text-form log (its
// digits follow the bracket).
void patchSlot0(const std::string &path, uint32_t seq) { patchFile(path, textSlotAt(1, 0) + 1, hex(seq, 8)); }

// Opens path with the method, compares the open's result with the plain
// walks and the guess with the newest slot they find.
void checkOpen(const std::string &path, int method, bool appenderWritten) {
    Handle h;
    if (method == 1) clog_setAccessMode(h, 1);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    const Ends opened = endsOf(h);
    uint32_t first = 0, last = 0;
    const int firstRc = clog_first_abs_rec(h, &first), lastRc = clog_last_abs_rec(h, &last);
    const Ends after = endsOf(h);

    const uint32_t newest = guessedNewest(h);
    const Ends plain = plainWalks(h);
    if (appenderWritten) {
        expectSame(opened, plain);
        if (!plain.isEmpty) {
            EXPECT_EQ(newest, plain.lastSlot);
        }
        uint32_t pFirst = 0, pLast = 0;
        EXPECT_EQ(clog_first_abs_rec(h, &pFirst), firstRc);
        EXPECT_EQ(clog_last_abs_rec(h, &pLast), lastRc);
        EXPECT_EQ(pFirst, first);
        EXPECT_EQ(pLast, last);
    } else {
        // Whatever the guess, the cached ends are where the lookups stay.
        expectSame(after, opened);
        EXPECT_LT(opened.firstSlot, h->numLines);
        EXPECT_LT(opened.lastSlot, h->numLines);
    }
}

} // namespace

// Many random logs: random slot counts and line sizes, random numbers of
// appends of random lengths (lines of several slots too, and lines too long
// to store), logs that wrapped and logs that did not, numbers that cross
// 2^32, both storage methods.
TEST(Bisect, OpenFindsWhatThePlainWalksFind) {
    TempDir dir;
    std::mt19937 rng(20240613);
    for (int round = 0; round < 400; ++round) {
        const uint32_t N = round % 50 == 0 ? 2000 + rng() % 3000 : 2 + rng() % (round % 3 == 0 ? 8 : 300);
        const uint32_t lineSize = 3 + rng() % 40;
        const int method = rng() % 2 ? 1 : 2;
        const std::string path = dir.file("log" + std::to_string(round));
        SCOPED_TRACE("round " + std::to_string(round) + ", N " + std::to_string(N) + ", line size " +
                     std::to_string(lineSize) + ", method " + std::to_string(method));

        Handle w;
        if (method == 1) clog_setAccessMode(w, 1);
        ASSERT_EQ(clog_new_file_nl(w, path.c_str(), N, lineSize), 0);
        if (rng() % 3 == 0) {
            // Numbers that pass 2^32 - 1 and go on at 0.
            ASSERT_EQ(clog_write_rec(w, "x"), 0);
            patchSlot0(path, 0xffffffffu - rng() % (3 * N));
        }
        // Up to about three times round the log, sometimes not once.
        const uint64_t slotsWanted = rng() % (rng() % 2 ? N : 3 * N + 1);
        uint64_t slotsWritten = 0;
        while (slotsWritten < slotsWanted) {
            std::string buf;
            const int lines = 1 + static_cast<int>(rng() % 5);
            for (int i = 0; i < lines; ++i) {
                const uint32_t r = rng() % 10;
                const size_t n = r < 6 ? 1 + rng() % lineSize : r < 9 ? lineSize + rng() % (3 * lineSize) : 0;
                buf += randomLine(rng, n) + "\n";
            }
            const int rc = clog_write_rec(w, buf.c_str());
            ASSERT_TRUE(rc == CLOG_OK || rc == CLOG_ERR_TOOLONG) << rc;
            slotsWritten += rc == CLOG_OK ? lines : 1;
        }
        checkOpen(path, method, true);
        unlink(path.c_str());
    }
}

// Logs whose ends sit exactly where a bisection goes wrong most easily.
TEST(Bisect, EdgesOfTheRun) {
    TempDir dir;
    const uint32_t N = 10, lineSize = 10;
    const std::string line(lineSize, 'x'), twoSlots(lineSize + 5, 'y');
    struct Case {
        const char *what;
        uint32_t startSeq; // patched into the first record, 0 for none
        int lines;         // one-slot lines after it
        bool splitLast;    // one more line of two slots
    };
    const Case cases[] = {
        {"one record", 0, 0, false},
        {"full, not wrapped", 0, 9, false},
        {"one short of full", 0, 8, false},
        {"newest in slot N - 1, oldest in slot 0", 0, 19, false},
        {"a line across slot N - 1 and slot 0", 0, 8, true},
        {"wrapped once plus one", 0, 10, false},
        {"number 0 back in slot 0 after 2^32", 0xffffffffu - N + 1, N, false},
        {"crossing 2^32 mid-log", 0xfffffffcu, 6, false},
        {"crossing 2^32 and wrapped", 0xfffffffau, 14, true},
    };
    for (const auto &c : cases) {
        for (int method : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", method " + std::to_string(method));
            const std::string path = dir.file("log");
            Handle w;
            if (method == 1) clog_setAccessMode(w, 1);
            ASSERT_EQ(clog_new_file_nl(w, path.c_str(), N, lineSize), 0);
            ASSERT_EQ(clog_write_rec(w, line.c_str()), 0);
            if (c.startSeq) patchSlot0(path, c.startSeq);
            for (int i = 0; i < c.lines; ++i) ASSERT_EQ(clog_write_rec(w, line.c_str()), 0);
            if (c.splitLast) {
                ASSERT_EQ(clog_write_rec(w, twoSlots.c_str()), 0);
            }
            checkOpen(path, method, true);
        }
    }
    // An empty log.
    const std::string path = dir.file("empty");
    Handle w;
    ASSERT_EQ(clog_new_file_nl(w, path.c_str(), N, lineSize), 0);
    checkOpen(path, 2, true);
}

// A header may state a single slot (creation never makes one): there is
// nothing to bisect, and the open must not go looking.
TEST(Bisect, OneSlotLog) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 30;
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        {
            Handle w;
            ASSERT_EQ(clog_new_file_nl(w, path.c_str(), 2, L - 17), 0);
            ASSERT_EQ(clog_write_rec(w, "only"), 0);
        }
        patchFile(path, 7, hex(85 + L, 8)); // the stated size: one slot
        Handle h;
        if (method == 1) clog_setAccessMode(h, 1);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        EXPECT_EQ(clog_get_num_lines(h), 1u);
        EXPECT_EQ(h->lastSlot, 0u);
        EXPECT_EQ(h->firstSlot, 0u);
        EXPECT_EQ(h->isEmpty, 0);
    }
}

// Damaged logs: random numbers, blank slots and duplicated runs written
// over an appender's log. The open must end, and leave ends at which the
// lookups stay.
TEST(Bisect, DamagedLogsStillOpen) {
    TempDir dir;
    std::mt19937 rng(7);
    for (int round = 0; round < 100; ++round) {
        const uint32_t N = 3 + rng() % 200, L = 27;
        const std::string path = dir.file("log");
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Handle w;
            ASSERT_EQ(clog_new_file_nl(w, path.c_str(), N, L - 17), 0);
            const std::string batch = "line\nline\nline\n";
            for (uint32_t i = 0, n = rng() % (2 * N); i < n; i += 3) ASSERT_EQ(clog_write_rec(w, batch.c_str()), 0);
        }
        for (uint32_t k = 0, n = 1 + rng() % 4; k < n; ++k) {
            const uint32_t slot = rng() % N;
            const uint32_t r = rng() % 3;
            patchFile(path, textSlotAt(L, slot),
                      r == 0 ? blankTextSlot(L) : textLine(L, r == 1 ? rng() : rng() % 8, "dmg"));
        }
        checkOpen(path, rng() % 2 ? 1 : 2, false);
    }
}
