// Opening existing logs in both forms: what the handle holds afterwards, the
// files and headers that are refused, and appending to binary-form logs.
#include "testutil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

// Whether this process has a descriptor open on `path`.
bool fdOpenOn(const std::string &path) {
    // On Linux this directory has one symbolic link for each open descriptor, pointing at the
    // file's resolved path. The comparison is by exact text, so `path` must be absolute and free
    // of links for a match.
    DIR *d = opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink does not end its result with a zero byte, so the string is built from the
        // returned length. The entries "." and ".." are no links; readlink gives -1 for them and
        // the n > 0 test drops them.
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) found = true;
    }
    closedir(d);
    return found;
}

bool isMapped(const std::string &path) {
    // A substring search over all mappings, so a mapped file whose path merely begins with `path`
    // would count as a hit. A test with two logs in one directory needs names where neither begins
    // with the other.
    return readFile("/proc/self/maps").find(path) != std::string::npos;
}

// A handle that holds nothing of the file: no descriptor, no mapping, no
// geometry, and reads answer that no log is open.
void expectHoldsNothing(ClogObject *h, const std::string &path) {
    EXPECT_EQ(h->fileName, nullptr);
    EXPECT_EQ(clog_get_fd(h), -1);
    EXPECT_EQ(h->isValid, 0);
    EXPECT_EQ(h->delegator.read, nullptr);
    EXPECT_EQ(h->lockDepth, 0);
    EXPECT_EQ(clog_get_num_lines(h), 0u);
    // -1 sets a closed handle apart from both real forms, which answer 0 for binary and 1 for
    // text.
    EXPECT_EQ(clog_get_form(h), -1);
    EXPECT_FALSE(fdOpenOn(path));
    EXPECT_FALSE(isMapped(path));
    // `out` starts at a real address instead of null, so the comparison after the read shows that
    // a refused read leaves the caller's pointer untouched and does not just clear it.
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(clog_read_abs_rec(h, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(out, &sentinel);
    // A write on a closed handle is refused for lack of write permission, unlike the read above,
    // which reports that there is no log.
    EXPECT_EQ(clog_write_rec(h, "x"), CLOG_ERR_WRITEPERM);
}

// An empty text-form log whose stated size equals its real size: 85 bytes come before the first
// slot, so 4 slots of 30 bytes give 85 + 120 = 205.
std::string textLog(uint32_t N, uint16_t L, uint32_t createTime = 0x5f5e1000) {
    std::string s = textFileHeader(85 + N * L, L, createTime);
    for (uint32_t i = 0; i < N; ++i) s += blankTextSlot(L);
    return s;
}

// The binary counterpart, with a 12-byte header: 4 slots of 30 bytes give 12 + 120 = 132.
std::string binLog(uint32_t N, uint16_t L) {
    std::string s = binHeader(12 + N * L, L);
    for (uint32_t i = 0; i < N; ++i) s += blankBinSlot(L);
    return s;
}

// What a refused open leaves of the caller's settings.
enum Left {
    Kept,  // the handle was not touched: its storage method and budget stay
    Reset, // the handle was closed and reset
};

// One file that clog_open_file must refuse, with what the caller sees afterwards. `missing` comes
// last and has a default, so rows for files that do exist can leave it out.
struct Refusal {
    std::string name;
    std::string bytes; // the file; no file at all when `missing`
    int status;
    int err; // errno after a -1
    Left left;
    bool missing = false;
};

// The rows differ in how far the open gets. A missing file or one under 16 bytes is refused with
// the caller's settings intact; from 16 bytes on, a refusal closes and resets the handle.
std::vector<Refusal> refusals() {
    std::vector<Refusal> r;
    const std::string good = textLog(4, 30);
    r.push_back({"missing file", "", -1, ENOENT, Kept, true});
    // Each prefix of a valid text log from 0 to 15 bytes, so the length alone is the ground for
    // refusal.
    for (size_t n = 0; n < 16; ++n) r.push_back({std::to_string(n) + "-byte file", good.substr(0, n), 7, 0, Kept});
    // The first length that counts as enough to look at, hence Reset. The header is whole here,
    // but it states 132 bytes and the file has 16.
    r.push_back({"16 bytes of a binary header", binLog(4, 30).substr(0, 16), 7, 0, Reset});

    // Files that are no log at all.
    r.push_back({"plain text", "this is not a circular log, only text\n" + std::string(100, 'x'), 7, 0, Reset});
    r.push_back({"first word longer", "#!clogs" + good.substr(6), 7, 0, Reset});
    // The replacement is as long as the six bytes it covers, so the rest of the header keeps its
    // place and just the word is wrong. In the row above, the longer word also shifts everything
    // after it by one byte.
    r.push_back({"first word shorter", "#!clo " + good.substr(6), 7, 0, Reset});
    // Bytes 4 onward are those of a valid binary log, so the refusal hangs on the order of the
    // first four bytes alone.
    r.push_back({"magic byte-swapped", be32(0x09536718u) + binLog(4, 30).substr(4), 7, 0, Reset});
    r.push_back({"all zeros", std::string(200, '\0'), 7, 0, Reset});

    // Text headers whose geometry cannot be used.
    const auto text = [](uint32_t size, uint16_t L, size_t real) {
        // The stated size and the real one are set apart: `size` goes into the header, then the
        // file is padded with dots or cut to `real` bytes.
        std::string s = textFileHeader(size, L, 1);
        s.resize(real, '.');
        return s;
    };
    // The slot count comes from dividing by the slot length, so a zero has to be caught before
    // that division.
    r.push_back({"text, slot length 0", text(85 + 4 * 30, 0, 85 + 4 * 30), 7, 0, Reset});
    // One byte under the smallest usable length: a text slot spends 17 bytes on things other than
    // text, and 17 itself is accepted in SmallestUsableGeometries.
    r.push_back({"text, slot length 16", text(85 + 4 * 16, 16, 85 + 4 * 16), 7, 0, Reset});
    r.push_back({"text, size below the header", text(83, 30, 500), 7, 0, Reset});
    r.push_back({"text, size of the header alone", text(84, 30, 500), 7, 0, Reset});
    // The header states 205 bytes and the file has 204. One missing byte is enough, since a
    // mapping of the stated size would reach past the end of the file.
    r.push_back({"text, size beyond the file", text(85 + 4 * 30, 30, 85 + 4 * 30 - 1), 7, 0, Reset});
    // The largest 32-bit size: adding to it in 32 bits would wrap round to a small number and
    // could slip past a comparison with the file's length.
    r.push_back({"text, size far beyond the file", text(0xffffffffu, 30, 500), 7, 0, Reset});
    // The sizes agree, but 29 bytes after the header hold no slot of 30, so the count would be 0.
    r.push_back({"text, no whole slot", text(85 + 29, 30, 85 + 29), 7, 0, Reset});
    r.push_back({"text, header cut at 83 bytes", textLog(4, 30).substr(0, 83), 7, 0, Reset});
    // The stated size of 40 equals the real one, so comparing the two finds nothing wrong; the
    // refusal must come from the file being shorter than a text header.
    r.push_back({"text, header cut at 40 bytes", textFileHeader(40, 17, 1).substr(0, 40), 7, 0, Reset});

    // Binary headers whose geometry cannot be used.
    const auto bin = [](uint32_t size, uint16_t L, size_t real) {
        std::string s = binHeader(size, L);
        s.resize(real, '\0');
        return s;
    };
    r.push_back({"binary, slot length 0", bin(12 + 4 * 30, 0, 12 + 4 * 30), 7, 0, Reset});
    // A binary slot needs 9 bytes besides its text, so 8 is one too few.
    r.push_back({"binary, slot length 8", bin(12 + 4 * 8, 8, 12 + 4 * 8), 7, 0, Reset});
    r.push_back({"binary, size below the header", bin(11, 30, 200), 7, 0, Reset});
    r.push_back({"binary, size beyond the file", bin(12 + 4 * 30, 30, 12 + 4 * 30 - 1), 7, 0, Reset});
    r.push_back({"binary, size far beyond the file", bin(0xffffffffu, 30, 200), 7, 0, Reset});
    // 41 bytes in all: 29 after the header, one short of a slot, so again the count would be 0.
    r.push_back({"binary, no whole slot", bin(12 + 29, 30, 12 + 29), 7, 0, Reset});
    return r;
}

TEST(Open, RefusedFiles) {
    for (const Refusal &c : refusals()) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
            TempDir dir;
            const std::string path = dir.file("log");
            if (!c.missing) writeFile(path, c.bytes);
            Handle h;
            // Method 1 and a budget of 7 both differ from the values after a reset, 2 and 200.
            // Without that, the checks below could not tell Kept from Reset.
            clog_setAccessMode(h, 1);
            clog_set_num_retries(h, 7);
            errno = 0;
            const int rc = clog_open_file(h, path.c_str(), mode);
            // Saved at once, because the checks that follow make system calls of their own that
            // may change errno.
            const int err = errno;
            EXPECT_EQ(rc, c.status);
            if (c.status == -1) {
                EXPECT_EQ(err, c.err);
            }
            expectHoldsNothing(h, path);
            EXPECT_EQ(h->delegator.accessMode, c.left == Kept ? 1 : 2);
            EXPECT_EQ(clog_get_num_retries(h), c.left == Kept ? 7 : 200);
            if (!c.missing) {
                // Holds for mode 1 too: opening for writing must not repair or mark a file that it
                // refuses.
                EXPECT_EQ(readFile(path), c.bytes) << "the file was changed";
            }
        }
    }
}

TEST(Open, NullHandle) {
    TempDir dir;
    const std::string path = dir.file("log");
    // The file is a valid log, so the null handle is the one thing wrong with this call.
    writeFile(path, textLog(3, 30));
    EXPECT_EQ(clog_open_file(nullptr, path.c_str(), 0), CLOG_ERR_NULL);
    EXPECT_FALSE(fdOpenOn(path));
}

// Headers at the edge of what can be used, and the slot counts they give:
// only slots that lie wholly inside the stated size count.
TEST(Open, SmallestUsableGeometries) {
    const struct {
        const char *name;
        std::string bytes;
        uint32_t N;
        uint16_t L;
        int form;
    } cases[] = {
        {"text, one slot of 17 bytes", textLog(1, 17), 1, 17, 1},
        {"text, size of 84 + 3 L", textFileHeader(84 + 3 * 20, 20, 0) + blankTextSlot(20) + blankTextSlot(20) +
                                        std::string(19, '.'), 2, 20, 1},
        {"text, size of 85 + 3 L", textLog(3, 20), 3, 20, 1},
        {"binary, one slot of 9 bytes", binLog(1, 9), 1, 9, 0},
        {"binary, size one byte short of a third slot",
         binHeader(12 + 3 * 20 - 1, 20) + blankBinSlot(20) + blankBinSlot(20) + std::string(19, '\0'), 2, 20, 0},
        {"binary, size of 12 + 3 L", binLog(3, 20), 3, 20, 0},
    };
    for (const auto &c : cases) {
        // Method 1 goes through a stream, method 2 through a mapping; both must take the same
        // geometry from the same bytes.
        for (int method : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
            TempDir dir;
            const std::string path = dir.file("log");
            writeFile(path, c.bytes);
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
            EXPECT_EQ(clog_get_num_lines(h), c.N);
            EXPECT_EQ(clog_get_slot_length(h), c.L);
            EXPECT_EQ(clog_get_form(h), c.form);
            uint32_t seq = 1;
            EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_NOLINES);
            char *out = nullptr;
            EXPECT_EQ(clog_read_abs_rec(h, 0, &out), CLOG_EOF);
            EXPECT_EQ(out, nullptr);
            // Where a line fits, it goes into slot 0 and reads back.
            if (c.L - (c.form ? 17 : 9) > 0) {
                // The smallest slots leave no room, 17 - 17 = 0 and 9 - 9 = 0, and skip this part.
                // With L = 20 there are 3 text bytes in text form and 11 in binary form.
                ASSERT_EQ(clog_write_rec(h, "z"), 0);
                ASSERT_EQ(clog_read_abs_rec(h, 0, &out), 0);
                EXPECT_STREQ(out, "z\n");
                // A successful read hands over an allocated string, which the caller frees.
                std::free(out);
            }
            // Closed before the file is read back, so that nothing the storage method still
            // buffers escapes the size check.
            clog_close_file(h);
            const std::string after = readFile(path);
            EXPECT_EQ(after.size(), c.bytes.size()) << "written past the stated size";
        }
    }
}

// A text-form log with lines, made the way a writer makes it.
class OpenTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.file("log"); }
    // A log of N slots of F text bytes holding `lines` lines numbered from 0.
    void make(uint32_t N, uint32_t F, int lines) {
        // A failing ASSERT in here leaves make alone, not the calling test, which then goes on
        // with whatever file there is.
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, path_.c_str(), N, F), 0);
        // Geometry and creation time are taken from the creating handle, so EmptyLogOpensAsCreated
        // compares an opened handle with what was really laid out.
        createTime_ = clog_get_createtime(w);
        lineLength_ = clog_get_line_length(w);
        numLines_ = clog_get_num_lines(w);
        for (int i = 0; i < lines; ++i) ASSERT_EQ(clog_write_rec(w, ("line " + std::to_string(i)).c_str()), 0);
    }
    std::string read(ClogObject *h, uint32_t seq) { return readOrStatus(h, seq); }
    TempDir dir_;
    std::string path_;
    uint32_t createTime_ = 0, numLines_ = 0;
    uint16_t lineLength_ = 0;
};

TEST_F(OpenTest, EmptyLogOpensAsCreated) {
    make(5, 20, 0);
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        clog_set_num_retries(h, 5);
        ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
        // The budget of 5 set above is gone even though the open succeeded, while the access
        // method survives, as the last check of this loop shows. A caller who wants another budget
        // must set it again after opening.
        EXPECT_EQ(clog_get_num_retries(h), 200);
        EXPECT_EQ(clog_get_line_length(h), lineLength_);
        EXPECT_EQ(clog_get_createtime(h), createTime_);
        EXPECT_EQ(clog_get_num_lines(h), numLines_);
        EXPECT_EQ(clog_get_form(h), 1);
        EXPECT_EQ(h->isEmpty, 1);
        EXPECT_EQ(h->firstSeq, 0u);
        EXPECT_EQ(h->firstSlot, 0u);
        EXPECT_EQ(h->lastSlot, 0u);
        EXPECT_EQ(h->relBase, 0u);
        EXPECT_EQ(h->lockDepth, 0);
        // Record locks do not conflict within their own process, so a leftover lock shows up just
        // when another process asks.
        EXPECT_EQ(lockSeenByOther(path_), F_UNLCK) << "a lock is left behind";
        uint32_t seq = 7;
        EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_NOLINES);
        // With no lines the lookup still writes its out value, turning the 7 into 0.
        EXPECT_EQ(seq, 0u);
        EXPECT_EQ(clog_last_abs_rec(h, &seq), CLOG_NOLINES);
        EXPECT_EQ(h->delegator.accessMode, method == 1 ? 1 : 2);
    }
}

TEST_F(OpenTest, WrappedLogOpensAtItsOldestLine) {
    make(5, 20, 8); // slots hold 5, 6, 7, 3, 4
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
        EXPECT_EQ(h->isEmpty, 0);
        EXPECT_EQ(h->firstSeq, 3u);
        EXPECT_EQ(h->firstSlot, 3u);
        EXPECT_EQ(h->lastSlot, 2u);
        EXPECT_EQ(h->relBase, 3u);
        uint32_t n = 99;
        EXPECT_EQ(clog_first_rec(h, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(clog_last_rec(h, &n), 0);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(clog_last_abs_rec(h, &n), 0);
        EXPECT_EQ(n, 7u);
        EXPECT_EQ(read(h, 3), "line 3\n");
        EXPECT_EQ(read(h, 7), "line 7\n");
        char *out = nullptr;
        ASSERT_EQ(clog_read_rec(h, 0, &out), 0);
        EXPECT_STREQ(out, "line 3\n");
        std::free(out);
    }
}

// Opening sets the oldest-line cache to number 0 in slot 0, which is also
// what slot 0 holds in a log whose numbers have gone round 2^32 when line 0
// happens to land there again; the open must still find the real oldest.
TEST_F(OpenTest, OldestFoundWhenSlot0HoldsLine0AfterTheNumbersWentRound) {
    // Four divides 2^32, so a log with one slot per line really ends up like this: fffffffe in
    // slot 2, ffffffff in slot 3, then 0 and 1 in slots 0 and 1. The oldest is where the numbers
    // stop running on, not the smallest.
    const uint16_t L = 30;
    std::string log = textFileHeader(85 + 4 * L, L, 0) + textLine(L, 0, "zero") + textLine(L, 1, "one") +
                      textLine(L, 0xfffffffeu, "fffffffe") + textLine(L, 0xffffffffu, "ffffffff");
    writeFile(path_, log);
    Handle h;
    ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
    uint32_t seq = 0;
    EXPECT_EQ(clog_first_abs_rec(h, &seq), 0);
    EXPECT_EQ(seq, 0xfffffffeu);
    EXPECT_EQ(h->relBase, 0xfffffffeu);
    EXPECT_EQ(read(h, 0xfffffffeu), "fffffffe\n");
    EXPECT_EQ(read(h, 0xffffffffu), "ffffffff\n");
}

TEST_F(OpenTest, OnlyMode1Writes) {
    make(6, 20, 2);
    for (int method : {1, 2}) {
        for (int mode : {0, 2, -1, INT_MAX, 1}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", mode " + std::to_string(mode));
            // Read anew in each round, because the mode 1 round of the first method has already
            // changed the file.
            const std::string before = readFile(path_);
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_open_file(h, path_.c_str(), mode), 0);
            // Asks the kernel how the descriptor was really opened; the handle's own record is
            // checked separately below.
            const int flags = fcntl(clog_get_fd(h), F_GETFL);
            EXPECT_EQ(flags & O_ACCMODE, mode == 1 ? O_RDWR : O_RDONLY);
            EXPECT_EQ(h->openMode, mode == 1 ? O_RDWR : O_RDONLY);
            EXPECT_EQ(read(h, 1), "line 1\n");
            uint32_t last = 0;
            ASSERT_EQ(clog_last_abs_rec(h, &last), 0);
            if (mode != 1) {
                EXPECT_EQ(clog_write_rec(h, "refused"), CLOG_ERR_WRITEPERM);
                EXPECT_EQ(readFile(path_), before);
            } else {
                ASSERT_EQ(clog_write_rec(h, "taken"), 0);
                EXPECT_EQ(read(h, last + 1), "taken\n");
            }
        }
    }
}

TEST_F(OpenTest, MappingCoversTheStatedSize) {
    make(4, 20, 1);
    const std::string before = readFile(path_);
    // Bytes after the stated size are no part of the log.
    writeFile(path_, before + std::string(5000, '#'));
    Handle h;
    ASSERT_EQ(clog_open_file(h, path_.c_str(), 1), 0);
    EXPECT_EQ(h->delegator.mapLength, before.size());
    EXPECT_EQ(clog_get_num_lines(h), 4u);
    // Seven lines in four slots go past the last slot and wrap. A writer that ran on instead of
    // wrapping would hit the '#' bytes.
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(clog_write_rec(h, "more"), 0);
    clog_close_file(h);
    const std::string after = readFile(path_);
    EXPECT_EQ(after.substr(before.size()), std::string(5000, '#'));
}

TEST_F(OpenTest, ReopeningReleasesTheFormerLog) {
    make(4, 20, 1);
    const std::string other = dir_.file("other");
    writeFile(other, textLog(3, 30));
    Handle h;
    ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
    // No close in between: the second open itself must drop both the descriptor and the mapping of
    // the first log.
    ASSERT_EQ(clog_open_file(h, other.c_str(), 0), 0);
    EXPECT_FALSE(fdOpenOn(path_));
    EXPECT_FALSE(isMapped(path_));
    EXPECT_EQ(clog_get_num_lines(h), 3u);
}

TEST_F(OpenTest, WriteLockHeldElsewhere) {
    make(4, 20, 1);
    {
        LockHolder other(path_, F_WRLCK);
        ASSERT_TRUE(other.held());
        Handle h;
        clog_setAccessMode(h, 1);
        // The open waits with the budget the caller set beforehand, so a small one makes it give
        // up soon. The refusal then resets the budget to 200.
        clog_set_num_retries(h, 20);
        EXPECT_EQ(clog_open_file(h, path_.c_str(), 0), CLOG_ERR_LOCK);
        expectHoldsNothing(h, path_);
        EXPECT_EQ(h->delegator.accessMode, 2);
        EXPECT_EQ(clog_get_num_retries(h), 200);
    }
    // Readers share: a read lock elsewhere does not keep the open out.
    LockHolder reader(path_, F_RDLCK);
    // Can succeed just when the write lock from the block above is gone, since the two exclude
    // each other.
    ASSERT_TRUE(reader.held());
    Handle h;
    clog_set_num_retries(h, 20);
    ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
    EXPECT_EQ(read(h, 0), "line 0\n");
}

// Run as another user when the tests run as root, whom permission bits do
// not stop.
TEST_F(OpenTest, Mode1WithoutWritePermission) {
    make(4, 20, 1);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    // The other user must be able to pass through the directory, or the open would fail for the
    // wrong reason.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // Giving up root cannot be undone, so it happens in a child. Expectations failing there would
    // not reach the parent's test result, so the child reports through its exit status.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        // Confirms that the file is readable but not writable for this user before judging the
        // library; otherwise 77 makes the parent skip the test.
        if (access(path_.c_str(), W_OK) == 0 || access(path_.c_str(), R_OK) != 0) _exit(77);
        ClogObject *h = clog_create();
        errno = 0;
        int rc = clog_open_file(h, path_.c_str(), 1);
        if (rc != -1) _exit(1);
        if (errno != EACCES) _exit(2);
        if (h->fileName != nullptr || clog_get_fd(h) != -1) _exit(3);
        // Reading only is allowed.
        if (clog_open_file(h, path_.c_str(), 0) != 0) _exit(4);
        clog_destroy(h);
        // _exit runs no destructors or exit handlers, so the child neither removes the directory
        // the parent still uses nor flushes output buffers copied by the fork.
        _exit(0);
    }
    const int st = waitChild(pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot run as a user without write permission";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: open did not give -1, 2: errno not EACCES, 3: handle not closed, "
                                     "4: the read-only open failed";
}

// ---- Binary form ----

// An empty binary-form log of 5 slots of L = 20 (F = 11, K = 9), its stated
// size 3 bytes past the last slot and the file 7 bytes past that.
class BinaryTest : public ::testing::Test {
protected:
    static constexpr uint16_t L = 20;
    static constexpr uint32_t N = 5;
    // 12 + 5 * 20 + 3 = 115. The 3 spare bytes make no further slot, and with the 7 letters of the
    // trailer the file has 122 bytes.
    static constexpr uint32_t kSize = 12 + N * L + 3;
    // AppendsExactSlotImages also calls this directly, to put the empty log back before its second
    // round.
    void SetUp() override {
        path_ = dir_.file("log");
        std::string s = binHeader(kSize, L);
        for (uint32_t i = 0; i < N; ++i) s += blankBinSlot(L);
        s += std::string(3, '\0') + "trailer";
        writeFile(path_, s);
    }
    // Takes the slot from the file, not through a handle, so it shows the stored bytes themselves.
    std::string slot(uint32_t i) { return readFile(path_).substr(binSlotAt(L, i), L); }
    std::string read(ClogObject *h, uint32_t seq) { return readOrStatus(h, seq); }
    TempDir dir_;
    std::string path_;
};

TEST_F(BinaryTest, OpensWithItsGeometry) {
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path_.c_str(), 0), 0);
        EXPECT_EQ(clog_get_form(h), 0);
        EXPECT_EQ(h->isTextFormat, 0);
        // The binary header has no creation time to offer, so the getter answers 0.
        EXPECT_EQ(clog_get_createtime(h), 0u);
        EXPECT_EQ(clog_get_num_lines(h), N);
        EXPECT_EQ(clog_get_slot_length(h), L);
        EXPECT_EQ(clog_get_line_length(h), L - 9);
        if (method != 1) {
            // 115, which takes in the 3 spare bytes but not the trailer. The stream method maps
            // nothing, so the check is left out there.
            EXPECT_EQ(h->delegator.mapLength, kSize);
        }
        uint32_t seq = 1;
        EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_NOLINES);
    }
}

TEST_F(BinaryTest, AppendsExactSlotImages) {
    const std::string eleven = "exactly 11.";          // F bytes: the newline ends the slot
    // A continued slot holds 9 text bytes, two fewer than a final one, because it ends in a blank,
    // a backslash and a newline instead of a newline alone: 8 + 9 + 3 = 20.
    const std::string split = "nine byte" "s, and th" "en 7 ..";  // 9 + 9 + 7
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        SetUp();
        const std::string before = readFile(path_);
        {
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_open_file(h, path_.c_str(), 1), 0);
            ASSERT_EQ(clog_write_rec(h, "hello"), 0);
            // One call, two lines: each newline ends a line, and the one at the very end does not
            // start an empty third. "hello" above had no newline and still became a line of its
            // own.
            ASSERT_EQ(clog_write_rec(h, (eleven + "\n" + split + "\n").c_str()), 0);
        }
        EXPECT_EQ(slot(0), binLine(L, 0, "hello"));
        EXPECT_EQ(slot(1), binLine(L, 1, eleven));
        EXPECT_EQ(slot(1).back(), '\n');
        // The length field counts what is left from this slot on, newline included: 25 + 1 = 26,
        // then 26 - 9 = 17, then 17 - 9 = 8.
        EXPECT_EQ(slot(2), binSlot(L, 2, 26, split.substr(0, 9), true));
        EXPECT_EQ(slot(2).substr(L - 3), " \\\n");
        EXPECT_EQ(slot(3), binSlot(L, 2, 17, split.substr(9, 9), true));
        EXPECT_EQ(slot(4), binSlot(L, 2, 8, split.substr(18), false));

        // The next line wraps round to slot 0; a new handle goes on from the
        // newest line it finds.
        {
            Handle h;
            clog_setAccessMode(h, method);
            ASSERT_EQ(clog_open_file(h, path_.c_str(), 1), 0);
            ASSERT_EQ(clog_write_rec(h, "wrap"), 0);
            EXPECT_EQ(read(h, 3), "wrap\n");
            EXPECT_EQ(read(h, 2), split + "\n");
            EXPECT_EQ(read(h, 1), eleven + "\n");
            EXPECT_EQ(read(h, 0), "status 5");
        }
        EXPECT_EQ(slot(0), binLine(L, 3, "wrap"));
        const std::string after = readFile(path_);
        EXPECT_EQ(after.substr(0, 12), before.substr(0, 12)) << "header changed";
        // From byte 112 on: the 3 spare bytes and the trailer, which the wrap must leave as they
        // were.
        EXPECT_EQ(after.substr(12 + N * L), before.substr(12 + N * L)) << "bytes after the slots changed";
    }
}

TEST_F(BinaryTest, ReadsAndContinuesStoredLines) {
    // Line 0x41 ends in slot 2 with a two-slot line; 0x3f and 0x40 before it.
    patchFile(path_, binSlotAt(L, 0),
              binLine(L, 0x3f, "older") + binLine(L, 0x40, "line\r\x01\xff") +
                  binSlot(L, 0x41, 16, "123456789", true) + binSlot(L, 0x41, 7, "abcdef"));
    Handle h;
    ASSERT_EQ(clog_open_file(h, path_.c_str(), 1), 0);
    // Numbering need not start at 0: the oldest stored number becomes the base.
    EXPECT_EQ(h->relBase, 0x3fu);
    // Control bytes and bytes above 0x7f come back as stored.
    EXPECT_EQ(read(h, 0x40), "line\r\x01\xff\n");
    EXPECT_EQ(read(h, 0x41), "123456789abcdef\n");
    // The two misses differ: a number before the oldest line gives status 5, one past the newest
    // gives status 4.
    EXPECT_EQ(read(h, 0x3e), "status 5");
    EXPECT_EQ(read(h, 0x42), "status 4");
    ASSERT_EQ(clog_write_rec(h, "one\ntwo\n"), 0);
    EXPECT_EQ(slot(4), binLine(L, 0x42, "one"));
    EXPECT_EQ(slot(0), binLine(L, 0x43, "two"));
    EXPECT_EQ(read(h, 0x3f), "status 5");
    EXPECT_EQ(read(h, 0x43), "two\n");
}

} // namespace
