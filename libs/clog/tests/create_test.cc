// Creating a text-form log: the bytes of the file, its geometry and the
// state of the handle afterwards, through both storage methods.
#include "testutil.h"

#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

using namespace clogtest;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

const int kMethods[] = {1, 2}; // stream-backed, mapping-backed
const char *methodName(int m) { return m == 1 ? "stream" : "mapping"; }

constexpr size_t kTimeAt = 21, kBannerAt = 31, kBannerLen = 52;

// The banner's words are not ours to fix: it must lie at 31..82, end with
// "DO NOT EDIT" and be one line of printable text.
void expectBanner(const std::string &file) {
    ASSERT_GE(file.size(), 85u);
    EXPECT_EQ(file[30], '\n');
    EXPECT_EQ(file.substr(72, 11), "DO NOT EDIT");
    for (size_t i = kBannerAt; i < kBannerAt + kBannerLen; ++i)
        EXPECT_TRUE(file[i] >= ' ' && file[i] <= '~') << "banner byte " << i;
    EXPECT_EQ(file.substr(83, 2), " \n");
}

// The file with its banner replaced by '?', for comparing against
// expectedLog.
std::string maskBanner(std::string file) {
    if (file.size() >= kBannerAt + kBannerLen) file.replace(kBannerAt, kBannerLen, kBannerLen, '?');
    return file;
}

// A freshly created log of stated size S and slot length L, created at t,
// banner masked: header, its newline, as many blank slots as fit in S, and
// a blank slot cut short to fill up to S.
std::string expectedLog(uint32_t S, uint32_t L, uint32_t t) {
    std::string s = "#!clog " + hex(S, 8) + " " + hex(L, 4) + " " + hex(t, 8) + " \n" +
                    std::string(kBannerLen, '?') + " \n";
    const uint32_t N = (S - 84) / L;
    for (uint32_t i = 0; i < N; ++i) s += blankTextSlot(L);
    if (s.size() < S) {
        const size_t r = S - s.size();
        s += blankTextSlot(L).substr(0, r - 1) + "\n";
    }
    return s;
}

uint32_t timeField(const std::string &file) {
    return static_cast<uint32_t>(std::stoul(file.substr(kTimeAt, 8), nullptr, 16));
}

std::string maskTime(std::string file) {
    if (file.size() >= kTimeAt + 8) file.replace(kTimeAt, 8, 8, 't');
    return file;
}

struct Created {
    std::string bytes;
    uint32_t before, after; // the clock around the creation
};

// Creates a log with clog_new_file and checks the handle it leaves.
Created create(const std::string &path, int method, uint32_t size, uint32_t lineSize, uint32_t wantL) {
    Handle h;
    Created c;
    EXPECT_EQ(clog_setAccessMode(h, method), CLOG_OK);
    c.before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(clog_new_file(h, path.c_str(), size, lineSize), CLOG_OK);
    c.after = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(h->lineLength, wantL);
    EXPECT_EQ(clog_get_line_length(h), wantL - 17);
    EXPECT_EQ(h->delegator.accessMode, method);
    EXPECT_GT(h->numLines, 0u);
    c.bytes = readFile(path);
    // Every slot lies inside the file.
    EXPECT_LE(size_t{clogAbsLineToPos(h, h->numLines - 1)} + wantL, c.bytes.size());
    EXPECT_EQ(h->numLines, (c.bytes.size() - 84) / wantL);
    return c;
}

} // namespace

TEST(Create, DefaultLogBytesAndHandle) {
    for (int method : kMethods) {
        SCOPED_TRACE(methodName(method));
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), CLOG_OK);
        clog_set_num_retries(h, 5); // creation sets its own budget
        const uint32_t before = static_cast<uint32_t>(time(nullptr));
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 1000, 80), CLOG_OK);
        const uint32_t after = static_cast<uint32_t>(time(nullptr));

        const std::string file = readFile(path);
        ASSERT_EQ(file.size(), 97085u);
        EXPECT_EQ(file.substr(0, 21), "#!clog 00017b3d 0061 ");
        EXPECT_EQ(file[29], ' ');
        const uint32_t t = timeField(file);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        expectBanner(file);
        EXPECT_EQ(maskBanner(file), expectedLog(97085, 97, t));
        EXPECT_EQ(file.substr(85, 97), "[              ]" + std::string(80, '.') + "\n");

        // The handle: open read-write on the file, empty, no lock left.
        EXPECT_EQ(clog_get_createtime(h), t);
        EXPECT_EQ(clog_get_line_length(h), 80);
        EXPECT_GE(clog_get_fd(h), 0);
        EXPECT_STREQ(h->fileName, path.c_str());
        EXPECT_EQ(h->openMode, O_RDWR);
        EXPECT_EQ(h->isValid, 1);
        EXPECT_EQ(h->isTextFormat, 1);
        EXPECT_EQ(h->isEmpty, 1);
        EXPECT_EQ(h->lineLength, 97);
        EXPECT_EQ(h->numLines, 1000u);
        EXPECT_EQ(clog_get_num_retries(h), 200);
        EXPECT_EQ(h->lockDepth, 0);
        EXPECT_EQ(lockSeenByOther(path), F_UNLCK);
        uint32_t seq = 123;
        EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_NOLINES);
        EXPECT_EQ(seq, 0u);
        seq = 123;
        EXPECT_EQ(clog_last_abs_rec(h, &seq), CLOG_NOLINES);
        EXPECT_EQ(seq, 0u);
    }
}

// Slot lengths from line sizes, sizes raised to two slots, the filler after
// the last slot, and sizes that leave no room for one: both methods lay
// out the same bytes.
TEST(Create, GeometryAndFillerThroughBothMethods) {
    const struct {
        uint32_t lineSize, size;
        uint32_t L, S; // expected slot length and stated size
    } cases[] = {
        // Line sizes; a size of 0 asks for the smallest log, two slots.
        {0, 0, 17, 2 * 17 + 85},
        {2, 0, 19, 2 * 19 + 85},
        {65517, 0, 65534, 2 * 65534 + 85},
        {65518, 0, 65535, 2 * 65535 + 85},
        {65534, 0, 65535, 2 * 65535 + 85},
        {65535, 0, 17, 2 * 17 + 85},
        {65536, 0, 17, 2 * 17 + 85},
        {65536 + 80, 0, 97, 2 * 97 + 85},
        // Sizes below and around the minimum 2L + 84.
        {80, 100, 97, 279},
        {80, 277, 97, 279},
        {80, 278, 97, 279},
        {80, 279, 97, 279},
        {80, 280, 97, 280},         // one byte of filler: a newline
        {80, 84 + 3 * 97, 97, 85 + 3 * 97}, // a multiple of L: one byte more
        // Filler of a blank slot cut short.
        {10, 85 + 3 * 27 + 10, 27, 85 + 3 * 27 + 10},
        {10, 85 + 3 * 27 + 16, 27, 85 + 3 * 27 + 16},
        {10, 85 + 3 * 27 + 17, 27, 85 + 3 * 27 + 17},
        {10, 85 + 3 * 27 + 20, 27, 85 + 3 * 27 + 20},
        {10, 85 + 3 * 27 + 25, 27, 85 + 3 * 27 + 25},
        {10, 84 + 4 * 27, 27, 85 + 4 * 27},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("lineSize " + std::to_string(c.lineSize) + " size " + std::to_string(c.size));
        TempDir dir;
        Created made[2];
        for (int method : kMethods) {
            SCOPED_TRACE(methodName(method));
            const std::string path = dir.file(methodName(method));
            Created &m = made[method - 1];
            m = create(path, method, c.size, c.lineSize, c.L);
            ASSERT_EQ(m.bytes.size(), c.S);
            EXPECT_EQ(m.bytes.substr(7, 8), hex(c.S, 8));
            EXPECT_EQ(m.bytes.substr(16, 4), hex(c.L, 4));
            const uint32_t t = timeField(m.bytes);
            EXPECT_GE(t, m.before);
            EXPECT_LE(t, m.after);
            expectBanner(m.bytes);
            EXPECT_TRUE(maskBanner(m.bytes) == expectedLog(c.S, c.L, t)) << "unexpected bytes";
        }
        EXPECT_TRUE(maskTime(made[0].bytes) == maskTime(made[1].bytes)) << "the methods differ";
    }
}

TEST(Create, SizeFromNumberOfLines) {
    const struct {
        uint32_t numLines, lineSize;
        uint32_t L, S;
    } cases[] = {
        {1000, 80, 97, 97085},
        {3, 65536 + 5, 22, 3 * 22 + 85},
        {1, 80, 97, 2 * 97 + 85},       // one line asks for less than the minimum
        {0, 80, 97, 2 * 97 + 85},
        {0x10000000u, 15, 32, 2 * 32 + 85}, // 2^28 * 32 wraps to 0 in 32 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.numLines) + " x " + std::to_string(c.lineSize));
        TempDir dir;
        const std::string path = dir.file("log");
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), c.numLines, c.lineSize), CLOG_OK);
        const std::string file = readFile(path);
        ASSERT_EQ(file.size(), c.S);
        EXPECT_EQ(h->lineLength, c.L);
        EXPECT_EQ(maskBanner(file), expectedLog(c.S, c.L, timeField(file)));
    }
}

// Replacing a longer file: nothing of it survives past the new size.
TEST(Create, ReplacesAnExistingFile) {
    for (int method : kMethods) {
        SCOPED_TRACE(methodName(method));
        TempDir dir;
        const std::string path = dir.file("log");
        writeFile(path, std::string(200000, 'x'));
        const Created m = create(path, method, 0, 20, 37);
        ASSERT_EQ(m.bytes.size(), 2u * 37 + 85);
        EXPECT_EQ(maskBanner(m.bytes), expectedLog(2 * 37 + 85, 37, timeField(m.bytes)));
    }
}

TEST(Create, PermissionsFollowTheCreationMask) {
    TempDir dir;
    const std::string path = dir.file("log");
    const mode_t old = umask(027);
    Handle h;
    const int rc = clog_new_file_nl(h, path.c_str(), 2, 10);
    umask(old);
    ASSERT_EQ(rc, CLOG_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

namespace {

// Whether this process still holds `path` open, through a descriptor or a
// mapping.
bool processHolds(const std::string &path) {
    if (readFile("/proc/self/maps").find(path) != std::string::npos) return true;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return true;
    bool held = false;
    while (const dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) held = true;
    }
    closedir(d);
    return held;
}

} // namespace

// Creating on a handle that holds a log closes that log first and keeps the
// storage method chosen for it.
TEST(Create, OnAnOpenHandleReplacesItsLog) {
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempDir dir;
        const std::string first = dir.file("first"), second = dir.file("second");
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_new_file_nl(h, first.c_str(), 4, 10), CLOG_OK);
        ASSERT_TRUE(processHolds(first));
        const std::string firstBytes = readFile(first);
        ASSERT_EQ(clog_new_file_nl(h, second.c_str(), 5, 12), CLOG_OK);
        EXPECT_STREQ(h->fileName, second.c_str());
        EXPECT_EQ(h->delegator.accessMode, method);
        EXPECT_EQ(clog_get_line_length(h), 12);
        EXPECT_EQ(readFile(first), firstBytes);
        const std::string secondBytes = readFile(second);
        EXPECT_EQ(maskBanner(secondBytes), expectedLog(5 * 29 + 85, 29, timeField(secondBytes)));
        // The first log's descriptor and mapping were released.
        EXPECT_FALSE(processHolds(first));
        EXPECT_TRUE(processHolds(second));
    }
}

TEST(Create, Failures) {
    EXPECT_EQ(clog_new_file(nullptr, "/tmp/never", 1000, 80), CLOG_ERR_NULL);
    EXPECT_EQ(clog_new_file_nl(nullptr, "/tmp/never", 10, 80), CLOG_ERR_NULL);

    TempDir dir;
    const struct {
        const char *name;
        std::string path;
        int err;
    } cases[] = {
        {"missing directory", dir.file("missing/log"), ENOENT},
        {"a directory", dir.path(), EISDIR},
    };
    for (const auto &c : cases) {
        for (int method : kMethods) {
            SCOPED_TRACE(std::string(c.name) + ", " + methodName(method));
            Handle h;
            clog_setAccessMode(h, method);
            errno = 0;
            EXPECT_EQ(clog_new_file_nl(h, c.path.c_str(), 10, 80), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(h->fileName, nullptr);
            EXPECT_EQ(clog_get_fd(h), -1);
            EXPECT_EQ(h->isValid, 0);
            EXPECT_EQ(clog_get_line_length(h), 0);
        }
    }
}

// Another process holds a lock on the file: creation gives up after its
// budget of 200, leaves the file as it was and the handle open on it; once
// the lock is gone the same handle creates the log.
TEST(Create, BusyFileIsLeftAlone) {
    for (short held : {F_WRLCK, F_RDLCK}) {
        for (int method : kMethods) {
            SCOPED_TRACE(std::string(held == F_WRLCK ? "write" : "read") + " lock held, " + methodName(method));
            TempDir dir;
            const std::string path = dir.file("log");
            const std::string precious = "precious contents\n";
            writeFile(path, precious);
            LockHolder other(path, held);
            ASSERT_TRUE(other.held());

            Handle h;
            clog_setAccessMode(h, method);
            clog_set_num_retries(h, 5); // creation waits with its own budget of 200
            const auto t0 = Clock::now();
            const int rc = clog_new_file_nl(h, path.c_str(), 1000, 80);
            const long long ms = msSince(t0);
            EXPECT_EQ(rc, CLOG_ERR_LOCK);
            EXPECT_STREQ(clog_error_str(rc), "Could not lock file for writing.");
            // 200 ms from the first refusal, and little more.
            EXPECT_GE(ms, 200);
            EXPECT_LT(ms, 300);
            EXPECT_EQ(readFile(path), precious);
            EXPECT_GE(clog_get_fd(h), 0);
            EXPECT_STREQ(h->fileName, path.c_str());
            EXPECT_EQ(h->lockDepth, 0);

            other.release();
            ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 1000, 80), CLOG_OK);
            const std::string file = readFile(path);
            ASSERT_EQ(file.size(), 97085u);
            EXPECT_EQ(maskBanner(file), expectedLog(97085, 97, timeField(file)));
        }
    }
}
