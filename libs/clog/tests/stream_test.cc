// The stream method with real processes: readers sharing an inherited handle
// never see each other's position, an appender killed in the middle of a
// large call never leaves a line made of two lines' bytes, and its bytes are
// those of the mapping method.
#include "testutil.h"

#include <csignal>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

using namespace clogtest;

namespace {

constexpr int kStream = 1, kMapping = 2;

// A line that checks itself: its number, then bytes derived from it, then a
// hash of all that. 30 to 90 bytes.
std::string selfChecked(uint32_t id) {
    const uint32_t h = mix(id);
    std::string s = "id" + hex(id, 8) + ":";
    const size_t n = 20 + h % 61;
    for (size_t i = 0; i < n; ++i) s += char('A' + (h >> (i % 24)) % 26);
    uint32_t sum = 2166136261u;
    for (char c : s) sum = (sum ^ static_cast<unsigned char>(c)) * 16777619u;
    return s + ":" + hex(sum, 8);
}

bool checksOut(const std::string &line) {
    if (line.size() < 10 || line.compare(0, 2, "id") != 0) return false;
    const uint32_t id = static_cast<uint32_t>(std::strtoul(line.substr(2, 8).c_str(), nullptr, 16));
    return line == selfChecked(id);
}

// A log of `slots` slots of 100 text bytes at path.
void makeLog(const std::string &path, uint32_t slots) {
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), slots, 100), 0);
}

// One batch of lines numbered from `first`, newline-separated.
std::string batch(uint32_t first, uint32_t count) {
    std::string b;
    for (uint32_t i = 0; i < count; ++i) b += selfChecked(first + i) + "\n";
    return b;
}

// Parent and child read at once, at random, through the one stream-backed
// handle the child inherited: every line read with status 0 is the line of
// that number.
TEST(StreamMethod, ForkedReadersOfOneHandleNeverGetAWrongLine) {
    constexpr uint32_t kLines = 3000, kReads = 20000;
    TempDir dir;
    const std::string path = dir.file("log");
    makeLog(path, kLines);
    {
        Handle w;
        ASSERT_EQ(clog_open_file(w, path.c_str(), 1), 0);
        ASSERT_EQ(clog_write_rec(w, batch(0, kLines).c_str()), 0);
    }
    Handle h;
    ASSERT_EQ(clog_setAccessMode(h, kStream), 0);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);

    // Wrong lines and failed reads, one process's count.
    auto readAtRandom = [&h](uint32_t seed, int *wrong, int *failed) {
        std::mt19937 rng(seed);
        *wrong = *failed = 0;
        for (uint32_t i = 0; i < kReads; ++i) {
            const uint32_t seq = rng() % kLines;
            int rc;
            const std::string got = readRec(h, seq, &rc);
            if (rc != 0) ++*failed;
            else if (got != selfChecked(seq) + "\n") ++*wrong;
        }
    };
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30);
        int counts[2];
        readAtRandom(2, &counts[0], &counts[1]);
        _exit(write(report[1], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts) ? 0 : 1);
    }
    close(report[1]);
    int wrong, failed, child[2] = {-1, -1};
    readAtRandom(1, &wrong, &failed);
    EXPECT_EQ(read(report[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(report[0]);
    waitChild(pid);
    EXPECT_EQ(wrong, 0) << "parent";
    EXPECT_EQ(failed, 0) << "parent";
    EXPECT_EQ(child[0], 0) << "child";
    EXPECT_EQ(child[1], 0) << "child";
}

// Appends calls of 2000 lines, numbered on from where the log stands, until
// killed; tells readyFd once its first call is stored, so that however slow
// the machine, every kill lands in a later call and the log fills.
[[noreturn]] void appendUntilKilled(const std::string &path, int method, int readyFd) {
    alarm(20);
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    uint32_t last = 0;
    if (clog_open_file(h, path.c_str(), 1) != 0) _exit(3);
    uint32_t next = clog_last_abs_rec(h, &last) == 0 ? last + 1 : 0;
    std::string b = batch(next, 2000);
    for (bool told = false;; told = true) {
        if (clog_write_rec(h, b.c_str()) != 0) _exit(4);
        const char c = 'r';
        if (!told && write(readyFd, &c, 1) != 1) _exit(3);
        next += 2000;
        b = batch(next, 2000);
    }
}

// Reads the whole log back: how many lines read whole carry another line's
// bytes, and how many lines there are.
std::pair<int, size_t> tornLines(const std::string &path, int method) {
    Handle h;
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), 0) != 0) return {-1, 0};
    uint32_t first = 0, last = 0;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) return {0, 0};
    std::vector<Delivered> got;
    if (clog_read_range(h, first, last - first + 1, collect, &got) != 0) return {-1, 0};
    int torn = 0;
    for (const Delivered &d : got)
        if (d.flags == 0 && (!checksOut(d.text) || d.text.compare(2, 8, hex(d.seq, 8)) != 0)) ++torn;
    return {torn, got.size()};
}

TEST(StreamMethod, AppenderKilledInALargeCallLeavesNoTornLine) {
    constexpr int kKills = 60;
    for (const int method : {kStream, kMapping}) {
        SCOPED_TRACE(method == kStream ? "stream" : "mapping");
        TempDir dir;
        const std::string path = dir.file("log");
        makeLog(path, 5000);
        std::mt19937 rng(7u + static_cast<unsigned>(method));
        int torn = 0;
        size_t lines = 0;
        for (int k = 0; k < kKills; ++k) {
            ASSERT_TRUE(killedAtWork([&](int ready) { appendUntilKilled(path, method, ready); },
                                     static_cast<long>(2000 + rng() % 20000)));
            const auto found = tornLines(path, method);
            ASSERT_GE(found.first, 0);
            torn += found.first;
            lines = found.second;
        }
        EXPECT_EQ(torn, 0);
        EXPECT_GT(lines, 2000u) << "the appender got going";
    }
}

// A call of many lines of every length, wrapping round the log and cutting
// into lines of several slots, leaves the same bytes through both methods.
TEST(StreamMethod, LargeCallsWriteTheBytesOfTheMappingMethod) {
    TempDir dir;
    const std::string pristine = dir.file("pristine");
    {
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, pristine.c_str(), 700, 40), 0);
    }
    std::string b;
    for (uint32_t i = 0; i < 1500; ++i) b += std::string(mix(i) % 150, char('a' + i % 26)) + "\n";
    std::string files[2];
    for (const int method : {kStream, kMapping}) {
        const std::string path = dir.file("log" + std::to_string(method));
        writeFile(path, readFile(pristine));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
        ASSERT_EQ(clog_write_rec(h, b.c_str()), 0);
        ASSERT_EQ(clog_write_rec(h, "one more\n"), 0);
        ASSERT_EQ(clog_write_rec(h, b.c_str()), 0);
        files[method - 1] = readFile(path);
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_NE(files[0], readFile(pristine));
}

} // namespace
