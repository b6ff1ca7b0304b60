// The C++ interface (clog.hpp): ownership of the handle, errors as
// exceptions and answers as values, and iteration over stored lines, with
// both storage methods. Only the public headers are used.
#include "clog.hpp"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using clogtest::TempDir;

// Copies what the range yields into a vector, in the order it comes, so tests can check count,
// order and contents after the loop. The batch size goes straight to lines().
std::vector<clog::Line> collect(const clog::Log &log, uint32_t batch = 64) {
    std::vector<clog::Line> out;
    for (const clog::Line &l : log.lines(batch)) out.push_back(l);
    return out;
}

// Runs body and hands back the clog::Error it throws (a failure if none).
template <class Body>
clog::Error errorOf(Body body) {
    // Only clog::Error is caught. Any other exception type leaves this function and fails the
    // calling test there.
    try {
        body();
    } catch (const clog::Error &e) {
        return e;
    }
    ADD_FAILURE() << "no clog::Error thrown";
    // ADD_FAILURE does not leave the function, so something must be returned. CLOG_OK also makes a
    // caller's comparison with an error status fail.
    return clog::Error(CLOG_OK);
}

// Each TEST_P on this fixture runs once per storage method, with GetParam() giving the method.
class CppApi : public ::testing::TestWithParam<clog::Method> {
protected:
    TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this initialiser uses
    // dir.
    std::string path = dir.file("log");
};

TEST_P(CppApi, CreateAppendReadAndReopen) {
    {
        // Lives in its own block so that the log is closed before the file is opened again below.
        clog::Log log = clog::Log::create(path, 10, 20, GetParam());
        EXPECT_EQ(log.numLines(), 10u);
        EXPECT_EQ(log.lineCapacity(), 20u);
        EXPECT_FALSE(log.oldest());
        EXPECT_FALSE(log.newest());
        EXPECT_EQ(log.read(0).status(), CLOG_EOF);
        EXPECT_TRUE(collect(log).empty());

        // Two lines in one call, and one that takes three slots.
        log.append("first line\nsecond line");
        log.append(std::string(45, 'x') + "end");
        EXPECT_EQ(log.oldest(), 0u);
        EXPECT_EQ(log.newest(), 2u);
        EXPECT_EQ(log.read(0).value(), "first line");
        EXPECT_EQ(log.read(1).value(), "second line");
        EXPECT_EQ(log.read(2).value(), std::string(45, 'x') + "end");
    }
    clog::Log log = clog::Log::open(path, clog::Mode::ReadOnly, GetParam());
    EXPECT_EQ(log.read(1).value(), "second line");
    const std::vector<clog::Line> lines = collect(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "first line");
    EXPECT_EQ(lines[2].text, std::string(45, 'x') + "end");
    for (const clog::Line &l : lines) EXPECT_FALSE(l.cut);

    const clog::Error e = errorOf([&] { log.append("refused"); });
    EXPECT_EQ(e.status(), CLOG_ERR_WRITEPERM);
    EXPECT_EQ(e.message(), "Write permission denied.");
    EXPECT_EQ(log.newest(), 2u);

    clog::Log rw = clog::Log::open(path, clog::Mode::ReadWrite, GetParam());
    rw.append("third");
    EXPECT_EQ(rw.read(3).value(), "third");
}

TEST_P(CppApi, ReadOutsideTheStoredLinesGivesStatus) {
    clog::Log log = clog::Log::create(path, 5, 20, GetParam());
    for (int i = 0; i < 12; ++i) log.append("line " + std::to_string(i));

    // The two numbers just outside the stored range 7 to 11: 12 is one past the newest, 6 one
    // before the oldest.
    const clog::Result<std::string> past = log.read(12), before = log.read(6);
    EXPECT_FALSE(past);
    EXPECT_EQ(past.status(), CLOG_EOF);
    EXPECT_STREQ(past.message(), clog_error_str(CLOG_EOF));
    EXPECT_EQ(before.status(), CLOG_SOF);
    EXPECT_EQ(past.value_or("none"), "none");
    // Asking a failed result for its value throws an error with the result's own status, whereas
    // value_or returns the fallback.
    EXPECT_EQ(errorOf([&] { (void)past.value(); }).status(), CLOG_EOF);
    EXPECT_EQ(log.read(7).value_or("none"), "line 7");
}

TEST_P(CppApi, IteratesAWrappedLogOldestFirstInAnyBatchSize) {
    clog::Log log = clog::Log::create(path, 5, 20, GetParam());
    for (int i = 0; i < 12; ++i) log.append("line " + std::to_string(i));
    ASSERT_EQ(log.oldest(), 7u);
    ASSERT_EQ(log.newest(), 11u);

    // The sizes cover zero, one, two that do not divide the five lines evenly, an exact fit and
    // one larger than the log. None may change what is delivered.
    for (uint32_t batch : {0u, 1u, 2u, 3u, 5u, 64u}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const std::vector<clog::Line> lines = collect(log, batch);
        ASSERT_EQ(lines.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(lines[i].seq, 7 + i);
            EXPECT_EQ(lines[i].text, "line " + std::to_string(7 + i));
            EXPECT_FALSE(lines[i].cut);
        }
    }
}

// Lines of several chunks wrapping round the end of the slots: iteration
// agrees with reading line by line, and with what was appended.
TEST_P(CppApi, IterationMatchesReadsOverMultiSlotLines) {
    clog::Log log = clog::Log::create(path, 7, 10, GetParam());
    auto text = [](uint32_t seq) {
        return std::to_string(seq) + ":" + std::string(seq * 5 % 23, static_cast<char>('a' + seq % 26));
    };
    for (uint32_t s = 0; s < 25; ++s) log.append(text(s));

    const std::optional<uint32_t> first = log.oldest(), last = log.newest();
    ASSERT_TRUE(first && last);
    EXPECT_EQ(*last, 24u);
    const std::vector<clog::Line> lines = collect(log, 2);
    ASSERT_EQ(lines.size(), *last - *first + 1);
    for (size_t i = 0; i < lines.size(); ++i) {
        const clog::Line &l = lines[i];
        SCOPED_TRACE("seq " + std::to_string(l.seq));
        EXPECT_EQ(l.seq, *first + i);
        EXPECT_EQ(l.text, text(l.seq));
        EXPECT_EQ(log.read(l.seq).value(), l.text);
    }
}

TEST_P(CppApi, RangeStopsAtTheNewestLineItStartedWith) {
    clog::Log log = clog::Log::create(path, 100, 20, GetParam());
    for (int i = 0; i < 5; ++i) log.append("old " + std::to_string(i));
    std::vector<uint32_t> seen;
    // Each pass appends a line, so a range that followed the newest line would keep feeding
    // itself. The 100 slots leave room for all ten lines, so nothing is overwritten meanwhile.
    for (const clog::Line &l : log.lines(2)) {
        seen.push_back(l.seq);
        log.append("new");
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(log.newest(), 9u);
}

// A line whose writer stopped after its first chunk: the slot after it is
// blank, as a fresh log leaves it.
TEST_P(CppApi, CutLineIsFlaggedInIteration) {
    const uint32_t lineSize = 20, L = lineSize + 17;
    const std::string whole = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The temporary log is closed at the end of this statement, before the file is patched. The 36
    // bytes do not fit one slot of 20, so they spill into slot 1.
    clog::Log::create(path, 4, lineSize, GetParam()).append(whole);
    // A bracketed header of 16 bytes, the 20 dots and a newline make up the 37 bytes of L.
    std::string blank = "[              ]" + std::string(lineSize, '.') + "\n";
    ASSERT_EQ(blank.size(), L);
    // Slots begin at byte 85, so slot 1 is at 85 + 37 = 122.
    clogtest::patchFile(path, 85 + L, blank); // slot 1, the line's second chunk

    clog::Log log = clog::Log::open(path, clog::Mode::ReadOnly, GetParam());
    const std::vector<clog::Line> lines = collect(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].seq, 0u);
    EXPECT_TRUE(lines[0].cut);
    EXPECT_FALSE(lines[0].text.empty());
    EXPECT_LT(lines[0].text.size(), whole.size());
    EXPECT_EQ(whole.compare(0, lines[0].text.size(), lines[0].text), 0);
    // Reading by number also succeeds with the partial text instead of reporting an error.
    EXPECT_EQ(log.read(0).value(), lines[0].text);
}

TEST_P(CppApi, RefusedAppendsStoreNothing) {
    clog::Log log = clog::Log::create(path, 4, 20, GetParam());
    // The length is given because a plain literal would end at the NUL: 6 + 1 + 5 = 12 bytes.
    const std::string withNul("before\0after", 12);
    EXPECT_THROW(log.append(withNul), std::invalid_argument);
    // More than every slot holds.
    EXPECT_EQ(errorOf([&] { log.append("ok\n" + std::string(200, 'y')); }).status(),
              CLOG_ERR_TOOLONG);
    // The "ok" before the overlong line would have fitted, but the call is refused as a whole.
    EXPECT_FALSE(log.newest());
    // A view that is not terminated where it ends.
    const std::string longer = "short and then more";
    // The byte after the view is a space, not a NUL, so the append must go by the view's length.
    log.append(std::string_view(longer).substr(0, 5));
    // A text too long for the stack buffer goes through a string.
    clog::Log wide = clog::Log::create(dir.file("wide"), 4, 400, GetParam());
    wide.append(std::string(300, 'w'));
    // Number 0 also shows that the refused appends used up no line number.
    EXPECT_EQ(log.read(0).value(), "short");
    EXPECT_EQ(wide.read(0).value(), std::string(300, 'w'));
}

INSTANTIATE_TEST_SUITE_P(Methods, CppApi,
                         ::testing::Values(clog::Method::Stream, clog::Method::Mapping),
                         [](const ::testing::TestParamInfo<clog::Method> &p) {
                             // These become part of the test names, so they must be unique and
                             // free of spaces and punctuation.
                             return p.param == clog::Method::Stream ? "Stream" : "Mapping";
                         });

TEST(CppApiErrors, OpeningAMissingFileCarriesTheSystemMessage) {
    TempDir dir;
    const std::string path = dir.file("missing");
    const clog::Error e = errorOf([&] { clog::Log::open(path); });
    // A status of -1 marks a failed system call, with the cause in sysErrno(). A status of the
    // library's own comes with sysErrno() 0, as the next test checks.
    EXPECT_EQ(e.status(), -1);
    EXPECT_EQ(e.sysErrno(), ENOENT);
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
    // The message stays the one of the failure, whatever errno is later.
    errno = EACCES;
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
}

TEST(CppApiErrors, OpeningAFileThatIsNotALog) {
    TempDir dir;
    const std::string path = dir.file("plain");
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before the open.
    std::ofstream(path) << "just some text\n";
    const clog::Error e = errorOf([&] { clog::Log::open(path, clog::Mode::ReadWrite); });
    EXPECT_EQ(e.status(), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(e.sysErrno(), 0);
    EXPECT_EQ(e.message(), clog_error_str(CLOG_ERR_NOTCLOG));
}

TEST(CppApiMove, MovedFromLogIsEmptyAndTheHandleIsClosedOnce) {
    TempDir dir;
    clog::Log a = clog::Log::create(dir.file("a"), 4, 20);
    a.append("from a");
    // Kept to follow one handle by identity through the moves from a to b to c and out through
    // release().
    ClogObject *const handle = a.native();

    clog::Log b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.native(), nullptr);
    EXPECT_EQ(b.native(), handle);
    // Calls on an empty log must throw CLOG_ERR_NULL. std::function gives the differently typed
    // lambdas one element type.
    for (auto call : std::vector<std::function<void()>>{
             [&] { a.append("x"); }, [&] { (void)a.read(0); }, [&] { (void)a.oldest(); },
             [&] { (void)a.newest(); }, [&] { (void)a.lines(); }, [&] { (void)a.numLines(); }}) {
        EXPECT_EQ(errorOf(call).status(), CLOG_ERR_NULL);
    }

    clog::Log c = clog::Log::create(dir.file("c"), 4, 20);
    c.append("from c");
    c = std::move(b); // closes c's own log
    EXPECT_FALSE(b);
    EXPECT_EQ(c.read(0).value(), "from a");
    clog::Log &alias = c;
    // Through the reference this moves c onto itself, which must neither close the handle nor
    // empty c.
    c = std::move(alias);
    EXPECT_EQ(c.read(0).value(), "from a");

    // The log c held before is closed and intact.
    EXPECT_EQ(clog::Log::open(dir.file("c")).read(0).value(), "from c");

    // release() gives up the handle without closing it, so raw must be closed by someone else;
    // adopted takes that over.
    ClogObject *raw = c.release();
    EXPECT_FALSE(c);
    EXPECT_EQ(raw, handle);
    clog::Log adopted(raw);
    adopted.close();
    EXPECT_FALSE(adopted);
    clog::Log none;
    EXPECT_FALSE(none);
}

} // namespace
