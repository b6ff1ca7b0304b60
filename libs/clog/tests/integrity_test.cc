// What a log promises at the edges where it changes under an open handle:
// a line whose first chunks were overwritten is marked and read back as such,
// a log re-created or never laid out under a handle is refused by it without
// a byte written, opening neither blocks on what is not a file nor leaves a
// sparse mapping to die on, a range read of a damaged log stays linear, and a
// child forked at any moment can use the library.
#include "readturns.h"
#include "testutil.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

using namespace clogtest;

namespace {

// ---- Marking: a model of the slots, as the format lays them down ----

enum class Form { Text, Binary };

// Both forms with the same capacities: F = 10, K = 8.
constexpr uint32_t kSlots = 6;
constexpr uint16_t kTextL = 27, kBinL = 19;
constexpr size_t kF = 10, kK = 8;

class SlotModel {
public:
    explicit SlotModel(Form f) : form_(f), L_(f == Form::Text ? kTextL : kBinL) {
        for (uint32_t i = 0; i < kSlots; ++i) slots_.push_back(form_ == Form::Text ? blankTextSlot(L_) : blankBinSlot(L_));
    }
    // Lays down a line as the appender does, chunk after chunk.
    void add(const std::string &text) {
        for (size_t pos = 0; pos < text.size();) {
            const size_t rem = text.size() - pos, take = rem <= kF ? rem : kK;
            const uint16_t len = static_cast<uint16_t>(rem + 1);
            const std::string chunk = text.substr(pos, take);
            slots_[next_] = form_ == Form::Text ? textSlot(L_, seq_, len, chunk, take < rem)
                                                : binSlot(L_, seq_, len, chunk, take < rem);
            next_ = (next_ + 1) % kSlots;
            pos += take;
        }
        ++seq_;
    }
    // The mark of a line's first surviving chunk.
    void mark(uint32_t slot) {
        std::string &s = slots_[slot];
        if (form_ == Form::Text) {
            s[0] = '{';
            s[15] = '}';
        } else {
            s[6] = '{';
            s[7] = '}';
        }
    }
    std::string bytes() const {
        std::string all;
        for (const std::string &s : slots_) all += s;
        return all;
    }
    uint32_t nextSeq() const { return seq_; }

private:
    Form form_;
    uint16_t L_;
    std::vector<std::string> slots_;
    uint32_t next_ = 0, seq_ = 0;
};

std::string slotsOfFile(const std::string &path, Form f) {
    return readFile(path).substr(f == Form::Text ? 85 : 12, size_t{kSlots} * (f == Form::Text ? kTextL : kBinL));
}

// An empty log of kSlots slots in the form.
void makeEmptyLog(const std::string &path, Form f) {
    if (f == Form::Text) {
        Handle c;
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), kSlots, kTextL - 17), 0);
        ASSERT_EQ(clog_get_num_lines(c), kSlots);
    } else {
        writeFile(path, binHeader(12 + kSlots * kBinL, kBinL) + std::string(kSlots * kBinL, '\0'));
    }
}

std::string oneSlotLine(uint32_t i) { return "w" + std::to_string(i); }

// How the chunks that overwrite the old line come: one one-slot line per
// call, one line of that many chunks, or that many one-slot lines in one call.
enum class Over { OneByOne, OneLine, OneCall };

struct MarkCase {
    uint32_t xStart;  // the slot of the four-chunk line's first chunk
    uint32_t k;       // how many of its chunks are overwritten
    Over how;
};

std::string caseName(const MarkCase &c) {
    const char *how = c.how == Over::OneByOne ? "one by one" : c.how == Over::OneLine ? "one line" : "one call";
    return "line at slot " + std::to_string(c.xStart) + ", " + std::to_string(c.k) + " chunks overwritten " + how;
}

// A four-chunk line X is laid down from slot xStart (across slot N-1 to 0
// where it starts late), then two one-slot lines overwrite the two whole
// lines after it, then k chunks overwrite X's first k. X's first surviving
// chunk, in slot xStart + k, and only it, carries the mark; once all four
// are overwritten nothing does. Every other byte is as the format lays it.
void runMarkCase(const MarkCase &c, Form f, int method) {
    TempDir dir;
    const std::string path = dir.file("log");
    makeEmptyLog(path, f);
    Handle h;
    clog_setAccessMode(h, method);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    SlotModel model(f);
    auto append = [&](const std::string &buf, const std::vector<std::string> &lines) {
        ASSERT_EQ(clog_write_rec(h, buf.c_str()), 0) << buf;
        for (const std::string &l : lines) model.add(l);
    };

    uint32_t n = 0;
    for (uint32_t i = 0; i < c.xStart; ++i, ++n) append(oneSlotLine(n), {oneSlotLine(n)});
    const std::string x = "AAAAAAAABBBBBBBBCCCCCCCCddddd"; // 8 + 8 + 8 + 5
    const uint32_t xSeq = model.nextSeq();
    append(x, {x});
    for (int i = 0; i < 2; ++i, ++n) append(oneSlotLine(n), {oneSlotLine(n)});
    ASSERT_EQ(slotsOfFile(path, f), model.bytes()) << "nothing is marked while whole lines are overwritten";

    if (c.how == Over::OneByOne) {
        for (uint32_t i = 0; i < c.k; ++i, ++n) append(oneSlotLine(n), {oneSlotLine(n)});
    } else if (c.how == Over::OneLine) {
        // k chunks: k - 1 continued ones and a final one of 3 bytes.
        std::string line(size_t{c.k - 1} * kK, '=');
        line += c.k == 1 ? "one" : "end";
        append(line, {line});
    } else {
        std::string buf;
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < c.k; ++i, ++n) {
            buf += oneSlotLine(n) + "\n";
            lines.push_back(oneSlotLine(n));
        }
        append(buf, lines);
    }
    const bool survives = c.k < 4;
    if (survives) model.mark((c.xStart + c.k) % kSlots);
    EXPECT_EQ(slotsOfFile(path, f), model.bytes());

    // The range read flags the tail; nothing else is flagged.
    std::vector<Delivered> got;
    ASSERT_EQ(clog_read_range(h, 0, UINT32_MAX, collect, &got), 0);
    bool sawX = false;
    for (const Delivered &d : got) {
        if (d.seq == xSeq) {
            sawX = true;
            EXPECT_EQ(d.text, x.substr(c.k * kK));
            EXPECT_EQ(d.flags, CLOG_LINE_HEADLESS);
        } else {
            EXPECT_EQ(d.flags, 0) << "line " << d.seq << ": " << d.text;
        }
    }
    EXPECT_EQ(sawX, survives);
    // By number the tail reads back as it always has: status 0, its text.
    int rc;
    const std::string byNumber = readRec(h, xSeq, &rc);
    if (survives) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(byNumber, x.substr(c.k * kK) + "\n");
    } else {
        EXPECT_EQ(rc, CLOG_SOF);
    }
}

} // namespace

TEST(Integrity, OverwrittenFirstChunksMarkTheFirstSurvivingChunk) {
    std::vector<MarkCase> cases;
    for (uint32_t xStart : {2u, 3u, 5u})
        for (uint32_t k = 1; k <= 4; ++k)
            for (Over how : {Over::OneByOne, Over::OneLine, Over::OneCall}) cases.push_back({xStart, k, how});
    for (Form f : {Form::Text, Form::Binary})
        for (int method : {2, 1})
            for (const MarkCase &c : cases) {
                SCOPED_TRACE(std::string(f == Form::Text ? "text" : "binary") + ", method " + std::to_string(method) +
                             ", " + caseName(c));
                runMarkCase(c, f, method);
                if (HasFatalFailure()) return;
            }
}

// Lines overwritten exactly along their boundaries, whatever their sizes and
// however the overwriting lines are cut, leave nothing marked.
TEST(Integrity, WholeLinesOverwrittenAreNeverMarked) {
    // 1, 2, 1 and 3 slots: the last wraps to slot 0 over the first. Then
    // the two-slot line, the one-slot line and the three-slot line are
    // overwritten exactly: by lines of the same sizes, or by lines of other
    // sizes that end on the same boundaries.
    const std::vector<std::string> first = {"a", std::string(11, 'b'), "c", std::string(19, 'd')};
    const std::vector<std::vector<std::string>> overs = {
        {std::string(11, 'x'), "y", std::string(19, 'z')},
        {"1", "2", "3", "4", std::string(11, '5')},
    };
    for (Form f : {Form::Text, Form::Binary})
        for (int method : {2, 1})
            for (size_t v = 0; v < overs.size(); ++v) {
                SCOPED_TRACE(std::string(f == Form::Text ? "text" : "binary") + ", method " + std::to_string(method) +
                             ", overwritten by set " + std::to_string(v));
                TempDir dir;
                const std::string path = dir.file("log");
                makeEmptyLog(path, f);
                Handle h;
                clog_setAccessMode(h, method);
                ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
                SlotModel model(f);
                for (const auto *lines : {&first, &overs[v]})
                    for (const std::string &l : *lines) {
                        ASSERT_EQ(clog_write_rec(h, l.c_str()), 0);
                        model.add(l);
                    }
                EXPECT_EQ(slotsOfFile(path, f), model.bytes());
                std::vector<Delivered> got;
                ASSERT_EQ(clog_read_range(h, 0, UINT32_MAX, collect, &got), 0);
                ASSERT_EQ(got.size(), overs[v].size());
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].text, overs[v][i]);
                    EXPECT_EQ(got[i].flags, 0);
                }
            }
}

// ---- A log re-created under an open handle ----

namespace {

// Every operation of a handle whose log is gone answers 7 and writes
// nothing; the relative lookups answer 0 without writing their result.
void expectRefused(ClogObject *h, const std::string &path) {
    const std::string before = readFile(path);
    EXPECT_EQ(clog_write_rec(h, "from the stale handle\nand another line long enough for two slots"),
              CLOG_ERR_NOTCLOG);
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(clog_read_abs_rec(h, 0, &out), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(clog_read_rec(h, 0, &out), CLOG_ERR_NOTCLOG);
    uint32_t seq = 12345;
    EXPECT_EQ(clog_first_abs_rec(h, &seq), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_last_abs_rec(h, &seq), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_get_slots_used(h, &seq), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_reset_recs(h), CLOG_ERR_NOTCLOG);
    EXPECT_EQ(clog_last_rec(h, &seq), 0);
    EXPECT_EQ(seq, 12345u);
    std::vector<Delivered> got;
    EXPECT_EQ(clog_read_range(h, 0, 100, collect, &got), CLOG_ERR_NOTCLOG);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(readFile(path), before) << "a byte of the file was touched";
}

std::vector<std::string> textsOf(ClogObject *h) {
    std::vector<Delivered> got;
    EXPECT_EQ(clog_read_range(h, 0, UINT32_MAX, collect, &got), 0);
    std::vector<std::string> texts;
    for (const Delivered &d : got) texts.push_back(d.text);
    return texts;
}

void setCreateTime(const std::string &path, uint32_t t) { patchFile(path, 21, hex(t, 8)); }

} // namespace

TEST(Integrity, LogRecreatedInPlaceIsRefusedByHandlesOfTheOldOne) {
    struct Geometry {
        uint32_t lines, lineSize;
    };
    // The same file size (1055 bytes) with other slots, and the same geometry.
    const Geometry other = {5, 177}, same = {10, 80};
    for (const Geometry &g : {other, same})
        for (int methodA : {2, 1})
            for (int methodB : {2, 1}) {
                SCOPED_TRACE(std::to_string(g.lines) + "x" + std::to_string(g.lineSize) + ", stale handle method " +
                             std::to_string(methodA) + ", creator method " + std::to_string(methodB));
                TempDir dir;
                const std::string path = dir.file("log");
                {
                    Handle c;
                    ASSERT_EQ(clog_new_file_nl(c, path.c_str(), 10, 80), 0);
                    ASSERT_EQ(clog_write_rec(c, "old 1\nold 2"), 0);
                }
                // Stamped ahead of the clock: a re-creation within the same
                // second as the old one's is then certain.
                const uint32_t stamp = static_cast<uint32_t>(time(nullptr)) + 100;
                setCreateTime(path, stamp);
                Handle a;
                clog_setAccessMode(a, methodA);
                ASSERT_EQ(clog_open_file(a, path.c_str(), 1), 0);
                ASSERT_EQ(clog_write_rec(a, "old 3"), 0);

                Handle b;
                clog_setAccessMode(b, methodB);
                ASSERT_EQ(clog_new_file_nl(b, path.c_str(), g.lines, g.lineSize), 0);
                EXPECT_EQ(clog_get_createtime(b), stamp + 1) << "the replaced header's time is never written again";
                ASSERT_EQ(clog_write_rec(b, "new 1\nnew 2\nnew 3"), 0);

                expectRefused(a, path);
                EXPECT_EQ(textsOf(b), (std::vector<std::string>{"new 1", "new 2", "new 3"}));
                // Opened again, the handle works on the new log.
                clog_close_file(a);
                clog_setAccessMode(a, methodA);
                ASSERT_EQ(clog_open_file(a, path.c_str(), 1), 0);
                ASSERT_EQ(clog_write_rec(a, "new 4"), 0);
                EXPECT_EQ(textsOf(b), (std::vector<std::string>{"new 1", "new 2", "new 3", "new 4"}));
            }
}

// Re-created at once, as a program replacing a log does: within the same
// second as a rule, and never with the header it replaced.
TEST(Integrity, ImmediateRecreationNeverRepeatsTheHeader) {
    TempDir dir;
    const std::string path = dir.file("log");
    Handle a, b;
    ASSERT_EQ(clog_new_file_nl(a, path.c_str(), 10, 80), 0);
    const std::string header = readFile(path).substr(0, 84);
    ASSERT_EQ(clog_new_file_nl(b, path.c_str(), 10, 80), 0);
    EXPECT_NE(readFile(path).substr(0, 84), header);
    EXPECT_NE(clog_get_createtime(b), clog_get_createtime(a));
    expectRefused(a, path);
    EXPECT_EQ(clog_write_rec(b, "new"), 0);
}

// A binary-form log, which has no creation time, re-created as a text-form
// log of the same size: the form differs.
TEST(Integrity, BinaryLogRecreatedAsTextIsRefused) {
    TempDir dir;
    const std::string path = dir.file("log");
    const uint32_t size = 10 * 97 + 85;
    writeFile(path, binHeader(size, 97) + std::string(size - 12, '\0'));
    Handle a, b;
    ASSERT_EQ(clog_open_file(a, path.c_str(), 1), 0);
    ASSERT_EQ(clog_write_rec(a, "binary"), 0);
    ASSERT_EQ(clog_new_file_nl(b, path.c_str(), 10, 80), 0);
    expectRefused(a, path);
}

// A creation that did not get the write lock left the old log untouched; the
// handle it leaves open refuses to work on it.
TEST(Integrity, BusyCreationLeavesAHandleThatTouchesNothing) {
    for (int method : {2, 1}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempDir dir;
        const std::string path = dir.file("log");
        {
            Handle c;
            ASSERT_EQ(clog_new_file_nl(c, path.c_str(), 10, 80), 0);
            ASSERT_EQ(clog_write_rec(c, "old 1\nold 2\nold 3"), 0);
        }
        const std::string before = readFile(path);
        Handle h;
        clog_setAccessMode(h, method);
        {
            LockHolder reader(path, F_RDLCK);
            ASSERT_TRUE(reader.held());
            ASSERT_EQ(clog_new_file_nl(h, path.c_str(), 5, 177), CLOG_ERR_LOCK);
            EXPECT_EQ(readFile(path), before);
        }
        // The lock is free now; the handle still does not hold the log.
        expectRefused(h, path);
        EXPECT_EQ(readFile(path), before);
        Handle r;
        ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
        EXPECT_EQ(textsOf(r), (std::vector<std::string>{"old 1", "old 2", "old 3"}));
    }
}

// ---- Opening what cannot be mapped safely, or is no file ----

namespace {

// Codes the sparse-log child reports.
enum : int { kPass = 0, kSkip = 77 };

// In a private mount namespace: a small tmpfs holding a sparse binary log,
// then filled up. Only a process of its own may mount.
int sparseLogOnFullFileSystem(const std::string &dir) {
    alarm(20);
    if (unshare(CLONE_NEWNS) != 0) return kSkip;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    if (mount("clogtest", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return kSkip;
    const std::string path = dir + "/log";
    // L = 64; slots 0 to 62 hold lines and lie in the first page, with the
    // header; slot 63 reaches into the second page, a hole.
    const uint16_t L = 64;
    const uint32_t N = 2000, size = 12 + N * L;
    std::string bytes = binHeader(size, L);
    for (uint32_t i = 0; i < 63; ++i) bytes += binLine(L, i, "line " + std::to_string(i));
    writeFile(path, bytes);
    if (truncate(path.c_str(), size) != 0) return 10;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_blocks * 512 > 8192) return 11; // not sparse
    // Fill the file system.
    {
        const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    {
        ClogObject *h = clog_create();
        errno = 0;
        const int rc = clog_open_file(h, path.c_str(), 1);
        const int e = errno;
        if (rc != -1) {
            // Appending would now store into the hole through the mapping.
            clog_destroy(h);
            return 20;
        }
        if (e != ENOSPC) return 21;
        if (clog_get_fd(h) != -1) return 22;
        clog_destroy(h);
    }
    {
        // Reading needs no block. (Through the stream: on this file system
        // even a read fault of a hole takes a block.)
        ClogObject *h = clog_create();
        clog_setAccessMode(h, 1);
        uint32_t last = 0;
        if (clog_open_file(h, path.c_str(), 0) != 0) return 30;
        if (clog_last_abs_rec(h, &last) != 0 || last != 62) return 31;
        clog_destroy(h);
    }
    {
        // The stream reports the full file system when it writes.
        ClogObject *h = clog_create();
        clog_setAccessMode(h, 1);
        if (clog_open_file(h, path.c_str(), 1) != 0) return 40;
        errno = 0;
        if (clog_write_rec(h, "into the hole") != -1) return 41;
        if (errno != ENOSPC) return 42;
        clog_destroy(h);
    }
    // With room again, the mapping opens and appends.
    if (unlink((dir + "/filler").c_str()) != 0) return 50;
    ClogObject *h = clog_create();
    if (clog_open_file(h, path.c_str(), 1) != 0) return 51;
    if (clog_write_rec(h, "into reserved blocks") != 0) return 52;
    // (The stream's failed write may have left the part of slot 63 that
    // lies in the first page: the line then comes after it.)
    uint32_t last = 0;
    if (clog_last_abs_rec(h, &last) != 0 || last < 63) return 53;
    char *out = nullptr;
    if (clog_read_abs_rec(h, last, &out) != 0 || std::string(out) != "into reserved blocks\n") return 54;
    std::free(out);
    clog_destroy(h);
    return kPass;
}

} // namespace

TEST(Integrity, SparseLogOnAFullFileSystemIsRefusedBeforeTheMappingCanFault) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a private tmpfs needs root";
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(sparseLogOnFullFileSystem(mnt));
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(WIFSIGNALED(st)) << "the child died of signal " << WTERMSIG(st);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == kSkip) GTEST_SKIP() << "no private tmpfs could be mounted";
    EXPECT_EQ(WEXITSTATUS(st), kPass) << "step that failed (see the child's codes)";
}

TEST(Integrity, OpeningAFifoOrADeviceDoesNotBlock) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10); // a blocked open ends the child with SIGALRM
        int bad = 0;
        for (const std::string &path : {fifo, std::string("/dev/null"), std::string("/dev/zero")})
            for (int method : {2, 1})
                for (int mode : {0, 1}) {
                    ClogObject *h = clog_create();
                    clog_setAccessMode(h, method);
                    if (clog_open_file(h, path.c_str(), mode) != CLOG_ERR_NOTCLOG || clog_get_fd(h) != -1) ++bad;
                    clog_destroy(h);
                }
        _exit(bad);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(WIFSIGNALED(st)) << "the open blocked (signal " << WTERMSIG(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "opens that did not answer 7";
}

// ---- A range read of a damaged log ----

namespace {

// 2m one-slot lines whose numbers interleave: slot 2j holds j, slot 2j + 1
// holds m + j.
void makeInterleaved(const std::string &path, uint32_t m) {
    const uint16_t L = 25;
    const uint32_t N = 2 * m;
    std::string bytes = textFileHeader(85 + N * L, L, 1);
    bytes.reserve(85 + size_t{N} * L);
    for (uint32_t j = 0; j < m; ++j) {
        bytes += textLine(L, j, "e" + std::to_string(j % 10));
        bytes += textLine(L, m + j, "o" + std::to_string(j % 10));
    }
    writeFile(path, bytes);
}

struct RangeRun {
    double seconds;
    size_t lines;
};

RangeRun timeRange(const std::string &path, uint32_t slots) {
    Handle h;
    EXPECT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    uint32_t first = 0;
    clog_first_abs_rec(h, &first);
    RangeRun best = {1e9, 0};
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<Delivered> got;
        got.reserve(slots);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(clog_read_range(h, first, UINT32_MAX, collect, &got), 0);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LE(got.size(), slots);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].seq, got[i].seq) << "numbers out of order";
        if (s < best.seconds) best = {s, got.size()};
    }
    return best;
}

} // namespace

TEST(Integrity, RangeReadOfAnInterleavedLogIsLinear) {
    TempDir dir;
    const uint32_t m = 10000;
    makeInterleaved(dir.file("small"), m);
    makeInterleaved(dir.file("large"), 4 * m);
    // In one turn of the read lock, and in many short turns: a turn that
    // searched the damaged log again for its first line would make the
    // read quadratic.
    for (uint32_t turnLines : {0u, 100u}) {
        SCOPED_TRACE("turns of " + std::to_string(turnLines) + " lines");
        clogSetReadTurns(turnLines, nullptr, nullptr);
        const RangeRun small = timeRange(dir.file("small"), 2 * m);
        const RangeRun large = timeRange(dir.file("large"), 8 * m);
        clogSetReadTurns(0, nullptr, nullptr);
        EXPECT_GT(small.lines, 0u);
        EXPECT_GT(large.lines, 0u);
        // Four times the slots: about four times the time (quadratic work
        // would take sixteen); loose, for a busy machine.
        EXPECT_LT(large.seconds, 10 * small.seconds + 0.005)
            << "small " << small.seconds << " s, large " << large.seconds << " s";
    }
}
