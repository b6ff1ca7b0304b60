// The handle's life cycle, its accessors, the status messages and the two
// storage methods seen through their operation slots.
#include "testutil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

// Only EBADF means the number names no open descriptor; a failure of any other kind still counts
// as open. The kernel hands freed numbers out again, so check right after the close, before
// anything else opens a file and takes the same number.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// True while the process has part of `path` mapped.
bool isMapped(const std::string &path) {
    // The maps file lists the path behind each file mapping. This is a plain substring search, so
    // a mapped file whose path merely begins with `path` would match too; the tests avoid that by
    // their choice of file names.
    return readFile("/proc/self/maps").find(path) != std::string::npos;
}

} // namespace

TEST(ErrorStr, FixedMessagesForLibraryCodes) {
    static const char *const expected[] = {
        "No Error.",
        "Circular Log object is NULL (malloc error?).",
        "UNIX System Error.",
        "Ran out of memory.",
        "Circular logging EOF.",
        "Circular logging SOF.",
        "Line too long.",
        "File is not Circular Log file.",
        "Tried to open a file which doesn't exist.",
        "No lines are available.",
        "Could not lock file for writing.",
        "Write permission denied.",
        "Read permission denied.",
    };
    // The code is the index into the table, so the bound must stay at the last of its 13 entries.
    // A message added to the library needs a row here, a higher bound, and a change to the first
    // code tried in the next test.
    for (int code = 0; code <= 12; ++code) EXPECT_STREQ(clog_error_str(code), expected[code]) << code;
    // The loop above works with bare numbers. These two checks tie the named constants to their
    // texts, and so to rows 10 and 9 of the table.
    EXPECT_STREQ(clog_error_str(CLOG_ERR_LOCK), "Could not lock file for writing.");
    EXPECT_STREQ(clog_error_str(CLOG_NOLINES), "No lines are available.");
}

TEST(ErrorStr, UnknownAboveTheTable) {
    // 13 is the first code past the table, where an off-by-one in the bounds check would show;
    // INT_MAX is the far end.
    for (int code : {13, 14, 100, 65536, INT_MAX}) EXPECT_STREQ(clog_error_str(code), "Unknown Error.") << code;
}

TEST(ErrorStr, NegativeGivesTheTextOfTheCurrentErrno) {
    // The value of a negative code does not matter, only its sign: all three must give the same
    // text for the same errno.
    for (int code : {-1, -7, INT_MIN}) {
        for (int e : {ENOENT, EACCES, EBADF}) {
            // The text is copied before the call because strerror may reuse its buffer, and errno
            // is set after it because strerror may change errno.
            const std::string want = std::strerror(e);
            errno = e;
            EXPECT_EQ(clog_error_str(code), want) << code << " errno " << e;
        }
    }
}

TEST(Handle, FreshHandleIsClosedWithDefaults) {
    Handle h;
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(h->fileName, nullptr);
    EXPECT_EQ(clog_get_fd(h), -1);
    EXPECT_EQ(clog_get_num_retries(h), 200);
    EXPECT_EQ(clog_get_line_length(h), 0);
    // Mode 2 is the mapping and mode 1 the stream; the close tests below tell them apart by
    // whether the log's path shows up among the process's mappings.
    EXPECT_EQ(h->delegator.accessMode, 2);
    EXPECT_EQ(h->isValid, 0);
    EXPECT_EQ(h->isEmpty, 1);
    EXPECT_EQ(h->lockDepth, 0);
    EXPECT_EQ(h->openMode, 0);
    // The operation slots stay null until a storage method is installed, and closing must bring
    // them back to null.
    EXPECT_EQ(h->delegator.read, nullptr);
    EXPECT_EQ(h->delegator.close, nullptr);
}

TEST(Handle, NumRetriesStoresCountsAndZeroForNegative) {
    Handle h;
    // Negative counts are stored as 0, down to INT_MIN, while INT_MAX comes back unchanged, so
    // there is a lower bound but no upper one.
    const struct {
        int set, want;
    } cases[] = {{5, 5}, {0, 0}, {-3, 0}, {INT_MIN, 0}, {INT_MAX, INT_MAX}, {200, 200}};
    for (const auto &c : cases) {
        clog_set_num_retries(h, c.set);
        EXPECT_EQ(clog_get_num_retries(h), c.want) << c.set;
    }
}

TEST(Handle, SetAccessMode) {
    EXPECT_EQ(clog_setAccessMode(nullptr, 1), CLOG_ERR_NULL);
    Handle h;
    EXPECT_EQ(clog_setAccessMode(h, 1), CLOG_OK);
    EXPECT_EQ(h->delegator.accessMode, 1);
    // The setter does not check the value: 7 names neither storage method, yet it is stored and
    // reported as success.
    EXPECT_EQ(clog_setAccessMode(h, 7), CLOG_OK);
    EXPECT_EQ(h->delegator.accessMode, 7);
}

// The text capacity of a slot, for either form and for slots too small to
// hold any text.
TEST(Handle, LineLengthIsTheTextCapacity) {
    // The text form spends 17 bytes of a slot and the other form 9: 97 gives 80 or 88, and 65535
    // gives 65518 or 65526. A text slot of 10 must give 0 rather than wrap around in the unsigned
    // result, and a handle that is not valid gives 0 whatever its slot length.
    const struct {
        int valid, text;
        uint16_t L;
        uint16_t want;
    } cases[] = {
        {1, 1, 97, 80}, {1, 1, 17, 0},     {1, 1, 65535, 65518}, {1, 0, 97, 88},
        {1, 0, 9, 0},   {1, 0, 65535, 65526}, {1, 1, 10, 0},     {0, 1, 97, 0},
    };
    for (const auto &c : cases) {
        Handle h;
        // The fields are set by hand, with no log opened, so that slot lengths can be tried
        // without creating a file for each.
        h->isValid = c.valid;
        h->isTextFormat = c.text;
        h->lineLength = c.L;
        EXPECT_EQ(clog_get_line_length(h), c.want) << "valid " << c.valid << " text " << c.text << " L " << c.L;
    }
}

TEST(Handle, NullAcceptedByCloseAndDestroy) {
    // There is nothing to compare here; the test passes if both calls return.
    clog_close_file(nullptr);
    clog_destroy(nullptr);
}

namespace {

// What a handle answers without a log, through every call that takes one;
// the out values show whether the calls left them alone.
std::string answersWithoutLog(ClogObject *h) {
    // 77 is a marker: a call that writes to its out value although it has no log changes the
    // "outs" part of the result.
    uint32_t seq = 77, rel = 77, used = 77;
    char *line = nullptr;
    std::vector<Delivered> got;
    // A braced list is evaluated from left to right, so the calls run in the order written. The
    // first two sequence calls share `seq`, and a write by either one shows.
    const int answers[] = {
        clog_get_fd(h),
        clog_get_num_retries(h),
        clog_get_line_length(h),
        static_cast<int>(clog_get_num_lines(h)),
        clog_get_slot_length(h),
        clog_get_form(h),
        clog_first_abs_rec(h, &seq),
        clog_last_abs_rec(h, &seq),
        clog_first_rec(h, &rel),
        clog_get_slots_used(h, &used),
        clog_reset_recs(h),
        clog_write_rec(h, "x"),
        clog_read_abs_rec(h, 0, &line),
        clog_read_range(h, 0, 5, collect, &got),
    };
    // All answers go into one string, so two handles can be compared with a single check and a
    // failure prints both in full.
    std::string s;
    for (int a : answers) s += std::to_string(a) + " ";
    s += "outs " + std::to_string(seq) + "/" + std::to_string(rel) + "/" + std::to_string(used);
    s += line ? " line" : "";
    s += got.empty() ? "" : " lines";
    return s;
}

// What a handle finds in an open log: both ends, relative numbers, the slots
// used and every line.
std::string answersOnLog(ClogObject *h) {
    uint32_t first = 0, last = 0, rel = 0, used = 0;
    const int rcFirst = clog_first_abs_rec(h, &first);
    const int rcLast = clog_last_abs_rec(h, &last);
    const int rcRel = clog_first_rec(h, &rel);
    const int rcUsed = clog_get_slots_used(h, &used);
    std::vector<Delivered> got;
    // Both ends are inclusive, hence the + 1: a log from 0 to 2 asks for 3 lines.
    const int rcRange = clog_read_range(h, first, last - first + 1, collect, &got);
    std::string s = std::to_string(rcFirst) + ":" + std::to_string(first) + " " + std::to_string(rcLast) + ":" +
                    std::to_string(last) + " " + std::to_string(rcRel) + ":" + std::to_string(rel) + " " +
                    std::to_string(rcUsed) + ":" + std::to_string(used) + " " + std::to_string(rcRange);
    for (const auto &d : got) s += " " + std::to_string(d.seq) + "=" + d.text;
    return s;
}

} // namespace

// A handle that has worked on a log and was closed behaves like a fresh
// one: the same answers without a log, the defaults back (the mapping, a
// budget of 200), and nothing of the old log's positions in what it finds
// in the next one.
TEST(Handle, ClosedAfterUseBehavesLikeFresh) {
    TempDir dir;
    const std::string used = dir.file("used"), next = dir.file("next");
    {
        // A wrapped log, so that the handle's cached positions move away
        // from slot 0.
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, used.c_str(), 6, 20), 0);
        // Fifteen one-slot lines in 6 slots get the numbers 0 to 14 and go round the log more than
        // once.
        for (int i = 0; i < 15; ++i) ASSERT_EQ(clog_write_rec(w, ("old " + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(clog_new_file_nl(w, next.c_str(), 6, 20), 0);
        // One append of three lines, which take the numbers 0 to 2 in the new log.
        ASSERT_EQ(clog_write_rec(w, "new 0\nnew 1\nnew 2"), 0);
    }
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle fresh, reused;
        // Taken before `fresh` opens anything, as the yardstick for the closed handle further
        // down.
        const std::string freshAnswers = answersWithoutLog(fresh);
        clog_setAccessMode(reused, method);
        ASSERT_EQ(clog_open_file(reused, used.c_str(), 1), 0);
        // Moved off the default of 200, so that a budget surviving the close would show in the
        // answers.
        clog_set_num_retries(reused, 5);
        ASSERT_EQ(clog_write_rec(reused, "one more"), 0);
        ASSERT_EQ(clog_reset_recs(reused), 0);
        uint32_t oldest = 0, newest = 0;
        ASSERT_EQ(clog_first_abs_rec(reused, &oldest), 0);
        ASSERT_EQ(clog_last_abs_rec(reused, &newest), 0);
        // Two checks on the set-up: the reset left more than one line in place, and "one more" got
        // number 15, after 0 to 14. Without them the handle might hold no positions worth
        // forgetting.
        ASSERT_GT(newest - oldest, 0u);
        ASSERT_GE(newest, 15u) << "the log wrapped";
        clog_close_file(reused);

        EXPECT_EQ(answersWithoutLog(reused), freshAnswers);
        ASSERT_EQ(clog_open_file(fresh, next.c_str(), 0), 0);
        ASSERT_EQ(clog_open_file(reused, next.c_str(), 0), 0);
        EXPECT_TRUE(isMapped(next)) << "the mapping is the default again";
        EXPECT_EQ(clog_get_num_retries(reused), 200);
        EXPECT_EQ(answersOnLog(reused), answersOnLog(fresh));
        EXPECT_EQ(answersOnLog(reused), "0:0 0:2 0:0 0:3 0 0=new 0 1=new 1 2=new 2");
    }
}

// Closing releases the descriptor, the mapping and the path, and puts the
// caller's settings back to their defaults, for both storage methods.
TEST(Handle, CloseReleasesTheLogAndResetsSettings) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, mode), CLOG_OK);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 10, 20), CLOG_OK);
        EXPECT_EQ(h->delegator.accessMode, mode);
        clog_set_num_retries(h, 5);
        // Kept in a local because the handle answers -1 once closed, and the old number is needed
        // to see that the descriptor itself is gone.
        const int fd = clog_get_fd(h);
        ASSERT_GE(fd, 0);
        EXPECT_STREQ(h->fileName, path.c_str());
        EXPECT_EQ(isMapped(path), mode == 2);

        clog_close_file(h);
        EXPECT_FALSE(fdIsOpen(fd));
        EXPECT_FALSE(isMapped(path));
        EXPECT_EQ(h->fileName, nullptr);
        EXPECT_EQ(clog_get_fd(h), -1);
        EXPECT_EQ(clog_get_num_retries(h), 200);
        EXPECT_EQ(clog_get_line_length(h), 0);
        EXPECT_EQ(h->delegator.accessMode, 2);
        EXPECT_EQ(h->delegator.read, nullptr);

        // Closing twice is harmless.
        clog_close_file(h);
        EXPECT_EQ(clog_get_fd(h), -1);
    }
}

TEST(Handle, DestroyReleasesAnOpenLog) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.file("log");
        // Created directly instead of through Handle, so that the test itself calls clog_destroy
        // while the log is still open.
        ClogObject *h = clog_create();
        ASSERT_NE(h, nullptr);
        clog_setAccessMode(h, mode);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 10, 20), CLOG_OK);
        const int fd = clog_get_fd(h);
        clog_destroy(h);
        EXPECT_FALSE(fdIsOpen(fd));
        EXPECT_FALSE(isMapped(path));
    }
}

// ---- Storage methods through their slots ----

namespace {

// Gives both installers one signature, so that the same test body can run over either storage
// method.
struct Method {
    const char *name;
    int (*install)(Delegator *d, int fd, int mode, uint32_t length);
};

// fileOpen takes no length, so this adapter drops it; mmapOpen already fits the signature.
int installStream(Delegator *d, int fd, int mode, uint32_t) { return fileOpen(d, fd, mode); }

const Method kMethods[] = {{"stream", installStream}, {"mapping", mmapOpen}};

} // namespace

TEST(Delegator, WriteCharRunsAndZeroCounts) {
    for (const Method &m : kMethods) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        const std::string path = dir.file("f");
        // Room for every byte the mapping is asked to write.
        writeFile(path, std::string(2000, '-'));
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        Delegator d{};
        ASSERT_EQ(m.install(&d, fd, 1, 2000), 0);

        ASSERT_EQ(d.seek(&d, 0), 0);
        EXPECT_EQ(d.writeChar(&d, '.', 80), 0);
        // A count of zero must succeed without moving the position; if either of these two calls
        // did move it, the "|" would not land at offset 80.
        EXPECT_EQ(d.writeChar(&d, 'x', 0), 0);
        EXPECT_EQ(d.write(&d, "unused", 0), 0);
        EXPECT_EQ(d.write(&d, "|", 1), 0);
        // Longer than any internal run buffer.
        EXPECT_EQ(d.writeChar(&d, '#', 1300), 0);
        EXPECT_EQ(d.write(&d, "end", 3), 0);
        EXPECT_EQ(d.flush(&d), 0);

        // Reading back through the same method.
        char back[4] = {};
        // Offset 79 is the last of the 80 dots, so three bytes span the dot run, the "|" and the
        // start of the "#" run. The fourth byte of `back` stays zero and ends the string.
        ASSERT_EQ(d.seek(&d, 79), 0);
        ASSERT_EQ(d.read(&d, back, 3), 0);
        EXPECT_STREQ(back, ".|#");

        EXPECT_EQ(d.close(&d), 0);
        EXPECT_EQ(d.handle, nullptr);
        EXPECT_EQ(d.write, nullptr);
        EXPECT_EQ(d.seek, nullptr);
        // Ownership of the descriptor differs: closing the stream closes it too, while the mapping
        // leaves it open, so only that branch closes it here. Closing it in both could hit a
        // number already reused.
        if (!fdIsOpen(fd)) {
            EXPECT_STREQ(m.name, "stream"); // the stream closes the descriptor with it
        } else {
            EXPECT_STREQ(m.name, "mapping");
            close(fd);
        }

        // 80 + 1 + 1300 + 3 = 1384 bytes were written; the 616 dashes after them must be untouched
        // and the file still 2000 bytes long.
        const std::string want = std::string(80, '.') + "|" + std::string(1300, '#') + "end" +
                                 std::string(2000 - 1384, '-');
        EXPECT_EQ(readFile(path), want);
    }
}

// The stream never truncates, and in write mode it writes in place.
TEST(Delegator, StreamWritesInPlaceWithoutTruncating) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "abcdefgh");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Delegator d{};
    ASSERT_EQ(fileOpen(&d, fd, 1), 0);
    EXPECT_EQ(d.accessMode, 1);
    EXPECT_EQ(d.seek(&d, 2), 0);
    EXPECT_EQ(d.write(&d, "XY", 2), 0);
    // No flush comes before this, so the two bytes must have reached the file by the time close
    // returns.
    EXPECT_EQ(d.close(&d), 0);
    EXPECT_EQ(readFile(path), "abXYefgh");
}

TEST(Delegator, StreamReadPastTheEndFails) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "0123456789");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Delegator d{};
    ASSERT_EQ(fileOpen(&d, fd, 0), 0);
    char buf[8];
    EXPECT_EQ(d.seek(&d, 6), 0);
    EXPECT_EQ(d.read(&d, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The read moved the position, so it is set again. From 6, four bytes end exactly at the
    // file's end, while five need one byte more than there is, which must be a failure and not a
    // short read.
    EXPECT_EQ(d.seek(&d, 6), 0);
    EXPECT_EQ(d.read(&d, buf, 5), -1);
    EXPECT_EQ(d.close(&d), 0);
}

TEST(Delegator, MappingRecordsItsGeometry) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(100, 'z'));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Delegator d{};
    // Preset to the stream's mode, to show that mmapOpen itself records 2.
    d.accessMode = 1;
    ASSERT_EQ(mmapOpen(&d, fd, 0, 100), 0);
    EXPECT_EQ(d.accessMode, 2);
    EXPECT_EQ(d.mapLength, 100u);
    EXPECT_NE(d.handle, nullptr);
    char c = 0;
    // The last valid offset of a mapping of 100 bytes.
    EXPECT_EQ(d.seek(&d, 99), 0);
    EXPECT_EQ(d.read(&d, &c, 1), 0);
    EXPECT_EQ(c, 'z');
    EXPECT_EQ(d.close(&d), 0);
    EXPECT_TRUE(fdIsOpen(fd)); // the mapping leaves the descriptor to its owner
    close(fd);
}

TEST(Delegator, InstallersFailOnABadDescriptorAndInstallNothing) {
    for (const Method &m : kMethods) {
        SCOPED_TRACE(m.name);
        Delegator d{};
        // Neither installer records 7 on success, so finding it unchanged shows that a failed
        // install left the caller's setting alone.
        d.accessMode = 7;
        EXPECT_EQ(m.install(&d, -1, 1, 100), -1);
        EXPECT_EQ(d.write, nullptr);
        EXPECT_EQ(d.handle, nullptr);
        EXPECT_EQ(d.accessMode, 7);
    }
}
