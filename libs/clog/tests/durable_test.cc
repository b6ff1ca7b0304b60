// Durable appends (CLOG_SYNC_EACH) against a model of a power cut: between
// two barriers each 4 KiB page of the file may hold what it held at the
// first barrier or what it holds at the second, in any mix. The barrier
// seam takes an image of the file at every barrier; every mix of two
// consecutive images (all of them where few pages differ, else a sample
// with a fixed seed) is read back through the library and must show every
// line whole with its own text, cut, or absent, and every line whole before
// the call and after it whole in between too.
#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace clogtest;

namespace {

constexpr size_t kPage = 4096;

std::string imageOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

struct Line {
    std::string text;
    int flags;
};
using Lines = std::map<uint32_t, Line>;

int collect(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    (*static_cast<Lines *>(ctx))[seq] = Line{std::string(text, len), flags};
    return 0;
}

// Every line the library reads from the file bytes (written to path).
Lines readAll(const std::string &path, const std::string &bytes) {
    writeFile(path, bytes);
    Lines lines;
    Handle h;
    if (clog_open_file(h, path.c_str(), 0) != CLOG_OK) return lines;
    clog_read_range(h, 0, UINT32_MAX, collect, &lines);
    return lines;
}

// The record headers of the slots, for a failure's message.
std::string headers(const std::string &file, uint32_t L, uint32_t N, bool text) {
    std::string out = "\nslots:";
    const size_t at = text ? 85 : 12;
    for (uint32_t i = 0; i < N; ++i) {
        const char *p = file.data() + at + size_t{i} * L;
        const ClogRecHeader rh = clogfmt::decodeRecHeader(p, text);
        out += " " + std::to_string(i) + ":" + std::to_string(rh.seq) + "/" + std::to_string(rh.len);
    }
    return out;
}

struct Config {
    const char *name;
    int method;
    bool text;
};

class Durable : public ::testing::TestWithParam<Config> {};

// The line of number i in the workload: lengths that make lines of one to
// four slots, mostly one.
std::string lineFor(uint32_t i, long F) {
    static const size_t shapes[] = {5, 40, 0, 17, 0, 60, 1, 0, 3, 0, 29, 0};
    size_t n = shapes[i % (sizeof shapes / sizeof shapes[0])];
    if (n == 0) n = static_cast<size_t>(F) + 5 + (i * 37) % static_cast<size_t>(3 * F);
    std::string s;
    for (size_t k = 0; k < n; ++k) s += static_cast<char>('a' + (i * 7 + k * 3) % 26);
    return s + "#" + std::to_string(i);
}

TEST_P(Durable, PowerCutAtAnyBarrierLeavesLinesWholeCutOrAbsent) {
    const Config cfg = GetParam();
    TempDir dir;
    const std::string path = dir.file("log"), mixPath = dir.file("mix");
    const uint32_t L = 100, N = 90;
    Handle h;
    if (cfg.text) {
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), N, L - 17), 0);
        clog_close_file(h);
    } else {
        writeFile(path, binHeader(12 + N * L, L) + std::string(N * L, '\0'));
    }
    ASSERT_EQ(clog_setAccessMode(h, cfg.method), 0);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    ASSERT_EQ(clog_set_sync(h, CLOG_SYNC_EACH), 0);
    const long F = cfg.text ? L - 17 : L - 9;

    std::vector<std::string> images;
    const BarrierSeam seam([&](int fd, ClogBarrierKind) {
        images.push_back(imageOf(fd));
        return 0;
    });

    std::map<uint32_t, std::string> expected;
    std::mt19937 rng(31);
    uint32_t next = 0, mixes = 0;
    size_t mostBarriers = 0;
    // Enough calls to wrap the log twice over.
    for (int call = 0; call < 150; ++call) {
        const std::string before = imageOf(h->fd);
        // One to three lines a call.
        const int count = 1 + (call % 5 == 4 ? 2 : 0);
        std::string buf;
        for (int k = 0; k < count; ++k) {
            const std::string line = lineFor(next, F);
            expected[next++] = line;
            buf += (k ? "\n" : "") + line;
        }
        images.clear();
        ASSERT_EQ(clog_write_rec(h, buf.c_str()), 0) << "call " << call;
        ASSERT_FALSE(images.empty()) << "a durable call took no barrier";
        ASSERT_EQ(images.back(), imageOf(h->fd)) << "bytes stored after the last barrier";
        mostBarriers = std::max(mostBarriers, images.size());

        const Lines was = readAll(mixPath, before), now = readAll(mixPath, images.back());
        // Whole before and after the call: never lost in between.
        std::set<uint32_t> kept;
        for (const auto &[seq, line] : was) {
            auto it = now.find(seq);
            if (line.flags == 0 && it != now.end() && it->second.flags == 0 && it->second.text == line.text)
                kept.insert(seq);
        }
        // Every line the call stored is whole once it returned.
        for (uint32_t s = next - static_cast<uint32_t>(count); s != next; ++s) {
            ASSERT_TRUE(now.count(s) && now.at(s).flags == 0 && now.at(s).text == expected[s]) << "line " << s;
        }

        std::vector<std::string> states{before};
        states.insert(states.end(), images.begin(), images.end());
        for (size_t j = 1; j < states.size(); ++j) {
            const std::string &a = states[j - 1], &b = states[j];
            ASSERT_EQ(a.size(), b.size());
            std::vector<size_t> differ;
            for (size_t p = 0; p * kPage < a.size(); ++p)
                if (a.compare(p * kPage, kPage, b, p * kPage, kPage) != 0) differ.push_back(p);
            const size_t n = differ.size();
            const bool all = n <= 10;
            const uint64_t tries = all ? (uint64_t{1} << n) : 1024;
            for (uint64_t t = 0; t < tries; ++t) {
                const uint64_t pick = all ? t : rng();
                std::string mix = a;
                for (size_t k = 0; k < n; ++k)
                    if (pick >> k & 1) mix.replace(differ[k] * kPage, kPage, b, differ[k] * kPage, kPage);
                const Lines got = readAll(mixPath, mix);
                ++mixes;
                for (uint32_t s : kept)
                    ASSERT_TRUE(got.count(s) && got.at(s).flags == 0 && got.at(s).text == expected[s])
                        << "call " << call << ", step " << j << ", mix " << pick << ": line " << s << " lost"
                        << headers(mix, L, N, cfg.text);
                for (const auto &[seq, line] : got) {
                    if (line.flags & CLOG_LINE_CUT) continue;
                    ASSERT_TRUE(expected.count(seq)) << "call " << call << ": a line numbered " << seq;
                    const std::string &want = expected[seq];
                    if (line.flags & CLOG_LINE_HEADLESS) {
                        ASSERT_TRUE(line.text.size() <= want.size() &&
                                    want.compare(want.size() - line.text.size(), line.text.size(), line.text) == 0)
                            << "call " << call << ", step " << j << ": tail of " << seq << " is \"" << line.text
                            << "\"";
                    } else {
                        ASSERT_EQ(line.text, want) << "call " << call << ", step " << j << ", mix " << pick
                                                   << ": line " << seq << " read whole";
                    }
                }
            }
        }
    }
    // The workload crossed pages (more than one barrier) and was checked.
    EXPECT_GE(mostBarriers, 3u);
    EXPECT_GT(mixes, 300u);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndForms, Durable,
                         ::testing::Values(Config{"StreamText", 1, true}, Config{"MappingText", 2, true},
                                           Config{"StreamBinary", 1, false}, Config{"MappingBinary", 2, false}),
                         [](const ::testing::TestParamInfo<Config> &i) { return std::string(i.param.name); });

// A one-slot line inside one page costs one barrier; one whose slot a page
// boundary crosses takes three. Without the policy an append takes none.
TEST(DurableBarriers, OnePageOneBarrierCrossingThree) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t L = 100; // slot i at 85 + 100 i: slot 40 spans 4085..4185
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), 0);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 60, L - 17), 0);
        int barriers = 0;
        const BarrierSeam seam([&](int, ClogBarrierKind kind) {
            barriers += kind == ClogBarrierKind::Data;
            return 0;
        });
        ASSERT_EQ(clog_write_rec(h, "plain"), 0);
        EXPECT_EQ(barriers, 0);
        ASSERT_EQ(clog_set_sync(h, CLOG_SYNC_EACH), 0);
        for (int i = 1; i < 40; ++i) ASSERT_EQ(clog_write_rec(h, "x"), 0);
        EXPECT_EQ(barriers, 39);
        barriers = 0;
        ASSERT_EQ(clog_write_rec(h, "slot 40 crosses"), 0);
        EXPECT_EQ(barriers, 3);
        // The policy survives a reopen and goes with a close.
        barriers = 0;
        ASSERT_EQ(clog_write_rec(h, "y"), 0);
        EXPECT_EQ(barriers, 1);
        clog_close_file(h);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
        barriers = 0;
        ASSERT_EQ(clog_write_rec(h, "z"), 0);
        EXPECT_EQ(barriers, 0);
    }
}

// A failed barrier fails the call although its line may be read back.
TEST(DurableBarriers, FailedBarrierFailsTheCall) {
    TempDir dir;
    const std::string path = dir.file("log");
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), 0);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 60, 83), 0);
        ASSERT_EQ(clog_set_sync(h, CLOG_SYNC_EACH), 0);
        const BarrierSeam seam([](int, ClogBarrierKind) {
            errno = EIO;
            return -1;
        });
        errno = 0;
        EXPECT_EQ(clog_write_rec(h, "lost to the disk"), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(clog_sync(h), -1);
        EXPECT_EQ(readOrStatus(h, 0), "lost to the disk\n");
    }
}

// Creation syncs the new file and then its folder, and reports a failed
// sync; clog_open_or_create syncs the file before it takes the name.
TEST(DurableCreation, FileThenFolderAndFailuresReported) {
    TempDir dir;
    const std::string path = dir.file("log");
    std::vector<std::pair<ClogBarrierKind, std::string>> seen;
    {
        const BarrierSeam seam([&](int fd, ClogBarrierKind kind) {
            struct stat st;
            fstat(fd, &st);
            seen.emplace_back(kind, S_ISDIR(st.st_mode) ? "dir" : std::to_string(st.st_size));
            return 0;
        });
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 10, 20), 0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, ClogBarrierKind::File);
        EXPECT_EQ(seen[0].second, std::to_string(85 + 10 * 37));
        EXPECT_EQ(seen[1].first, ClogBarrierKind::Folder);
        EXPECT_EQ(seen[1].second, "dir");

        seen.clear();
        Handle o;
        const std::string other = dir.file("other");
        ASSERT_EQ(clog_open_or_create(o, other.c_str(), 10, 20), 0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, ClogBarrierKind::File);
        EXPECT_EQ(seen[1].first, ClogBarrierKind::Folder);
    }
    for (ClogBarrierKind failing : {ClogBarrierKind::File, ClogBarrierKind::Folder}) {
        const BarrierSeam seam([failing](int, ClogBarrierKind kind) {
            if (kind != failing) return 0;
            errno = EIO;
            return -1;
        });
        Handle h;
        errno = 0;
        EXPECT_EQ(clog_new_file_nl(h, path.c_str(), 10, 20), -1);
        EXPECT_EQ(errno, EIO);
        Handle o;
        EXPECT_EQ(clog_open_or_create(o, dir.file(failing == ClogBarrierKind::File ? "f" : "g").c_str(), 10, 20), -1);
    }
}

// The last barrier is taken outside the write lock: while a durable writer
// waits for the disk, another process appends and reads at the default
// budget.
TEST(DurableBarriers, OtherProcessesAreNotKeptWaiting) {
    TempDir dir;
    const std::string path = dir.file("log");
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        Handle h;
        ASSERT_EQ(clog_setAccessMode(h, method), 0);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 60, 83), 0);
        ASSERT_EQ(clog_set_sync(h, CLOG_SYNC_EACH), 0);
        int go[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            clogSetBarrierSeam(nullptr, nullptr);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(3);
            ClogObject *o = clog_create();
            int rc = clog_open_file(o, path.c_str(), 1);
            if (rc == 0) rc = clog_write_rec(o, "from the other process");
            char *line = nullptr;
            if (rc == 0) rc = clog_read_abs_rec(o, 0, &line);
            free(line);
            clog_destroy(o);
            const char r = static_cast<char>(rc == 0 ? 0 : 1);
            if (write(done[1], &r, 1) != 1) _exit(4);
            _exit(rc == 0 ? 0 : 1);
        }
        char answer = 2;
        {
            // The disk takes as long as the other process needs, well past
            // its 200 ms budget if it had to wait for the lock.
            const BarrierSeam seam([&](int, ClogBarrierKind) {
                char c = 'g';
                if (write(go[1], &c, 1) == 1 && read(done[0], &answer, 1) != 1) answer = 5;
                return 0;
            });
            EXPECT_EQ(clog_write_rec(h, "durable"), 0);
        }
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(waitChild(child), 0);
        EXPECT_EQ(readOrStatus(h, 1), "from the other process\n");
        for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
    }
}

// Threads through one handle share the barriers of their round, and every
// call is told only once its round's last barrier is taken.
TEST(DurableBarriers, ThreadsShareBarriers) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle h;
    ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 400, 20), 0);
    ASSERT_EQ(clog_set_sync(h, CLOG_SYNC_EACH), 0);
    std::atomic<int> barriers{0};
    const BarrierSeam seam([&](int, ClogBarrierKind) {
        ++barriers;
        // Slow enough that the other threads queue up meanwhile.
        usleep(2000);
        return 0;
    });
    constexpr int kThreads = 8, kCalls = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                if (clog_write_rec(h, ("t" + std::to_string(t) + " " + std::to_string(i)).c_str()) != 0) ++failures;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(barriers.load(), kThreads * kCalls / 2);
    uint32_t last = 0;
    ASSERT_EQ(clog_last_abs_rec(h, &last), 0);
    EXPECT_EQ(last, uint32_t{kThreads * kCalls - 1});
}

} // namespace
