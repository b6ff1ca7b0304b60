// Lines written through one handle come back byte for byte through others,
// in this process and in another, through both storage methods; and a
// randomized run against a model of which lines a small log still holds.
#include "testutil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace clogtest;

namespace {

// A line of n bytes mixing letters with the bytes the format uses itself:
// dots, brackets, spaces and backslashes, carriage returns, high bytes.
// Some end in the continuation marker, some in dots.
std::string lineOf(size_t n) {
    static const std::string alphabet = "abcXYZ019 .\\[]\r\t\x7f\x80\xfe\xff#!-";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[(i * 7 + n * 3) % alphabet.size()];
    if (n >= 2 && n % 3 == 0) s.replace(n - 2, 2, " \\");
    else if (n >= 3 && n % 5 == 0) s.replace(n - 3, 3, "...");
    return s;
}

// Slots a line of n > 0 bytes takes with F text bytes per slot.
uint32_t slotsFor(size_t n, size_t F) { return n <= F ? 1 : 1 + static_cast<uint32_t>((n - F + F - 3) / (F - 2)); }

struct Written {
    uint32_t seq;
    std::string text;
};

// The mismatches found reading `lines` through a new handle.
int mismatches(const std::string &path, int method, const std::vector<Written> &lines) {
    Handle h;
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), 0) != 0) return 1000;
    int bad = 0;
    for (const Written &w : lines) {
        int rc;
        if (readRec(h, w.seq, &rc) != w.text + "\n" || rc != 0) ++bad;
    }
    return bad;
}

TEST(RoundTrip, EveryLengthUpToThreeSlots) {
    for (uint32_t F : {80u, 7u}) { // L = 97 and L = 24
        std::string slotBytes[3];
        for (int writer : {1, 2}) {
            TempDir dir;
            const std::string path = dir.file("log");
            std::vector<Written> lines;
            uint32_t slots = 0;
            for (size_t n = 1; n <= 3 * F; ++n) slots += slotsFor(n, F);
            {
                Handle w;
                clog_setAccessMode(w, writer);
                ASSERT_EQ(clog_new_file_nl(w, path.c_str(), slots + 2, F), 0);
                for (size_t n = 0; n <= 3 * F; ++n) {
                    const std::string text = lineOf(n);
                    ASSERT_EQ(clog_write_rec(w, text.c_str()), 0) << n;
                    if (n > 0) lines.push_back({static_cast<uint32_t>(lines.size()), text});
                }
                uint32_t last = 0;
                ASSERT_EQ(clog_last_abs_rec(w, &last), 0);
                EXPECT_EQ(last, 3 * F - 1) << "an empty line took a number";
            }
            // Both methods store the same bytes.
            slotBytes[writer] = readFile(path).substr(85);
            if (writer == 2) {
                EXPECT_TRUE(slotBytes[1] == slotBytes[2]) << "F " << F << ": the methods' files differ";
            }

            for (int reader : {1, 2}) {
                SCOPED_TRACE("F " + std::to_string(F) + ", writer " + std::to_string(writer) + ", reader " +
                             std::to_string(reader));
                Handle h;
                clog_setAccessMode(h, reader);
                ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
                for (const Written &w : lines) {
                    int rc;
                    EXPECT_EQ(readRec(h, w.seq, &rc), w.text + "\n") << "length " << w.text.size();
                    EXPECT_EQ(rc, 0);
                }
                std::vector<Delivered> got;
                ASSERT_EQ(clog_read_range(h, 0, UINT32_MAX, collect, &got), 0);
                ASSERT_EQ(got.size(), lines.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].seq, lines[i].seq);
                    EXPECT_EQ(got[i].text, lines[i].text);
                    EXPECT_EQ(got[i].flags, 0);
                }

                // Another process reads the same bytes.
                const pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    const int bad = mismatches(path, reader, lines);
                    _exit(bad > 100 ? 100 : bad);
                }
                const int st = waitChild(pid);
                ASSERT_TRUE(WIFEXITED(st));
                EXPECT_EQ(WEXITSTATUS(st), 0) << "lines read wrongly in the other process";
            }
        }
    }
}

// Lines written by another process, read here while the writer still holds
// its handle open.
TEST(RoundTrip, WrittenInAnotherProcess) {
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        TempDir dir;
        const std::string path = dir.file("log");
        {
            Handle c;
            ASSERT_EQ(clog_new_file_nl(c, path.c_str(), 200, 20), 0);
        }
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            close(done[1]);
            alarm(20);
            ClogObject *w = clog_create();
            clog_setAccessMode(w, method);
            int rc = clog_open_file(w, path.c_str(), 1);
            for (size_t n = 1; rc == 0 && n <= 60; ++n) rc = clog_write_rec(w, lineOf(n).c_str());
            char c = rc == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            if (read(done[0], &c, 1) < 0) _exit(2); // keep the handle until the parent has read
            clog_destroy(w);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char c = 'n';
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        for (uint32_t seq = 0; seq < 60; ++seq) {
            int rc;
            EXPECT_EQ(readRec(h, seq, &rc), lineOf(seq + 1) + "\n") << seq;
        }
        close(done[1]);
        close(ready[0]);
        const int st = waitChild(pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

// ---- Randomized round trip against a model ----

// A line as the model sees it: its number, text, the running count of slots
// written before its first chunk, and the slots it takes.
struct Rec {
    uint32_t seq;
    std::string text;
    uint64_t at;
    uint32_t slots;
};

class Model {
public:
    Model(uint32_t N, size_t F) : N_(N), F_(F), K_(F - 2) {}

    void add(uint32_t seq, const std::string &text) {
        const uint32_t n = slotsFor(text.size(), F_);
        recs_.push_back({seq, text, written_, n});
        written_ += n;
        // Lines whose last chunk is overwritten are gone.
        while (!recs_.empty() && recs_.front().at + recs_.front().slots <= firstKept()) recs_.pop_front();
    }

    // What reading a line gives: its whole text, or for the oldest line
    // whose first chunks were overwritten, the text of the chunks left.
    std::string expected(const Rec &r) const {
        if (r.at >= firstKept()) return r.text + "\n";
        const uint64_t lost = firstKept() - r.at;
        return r.text.substr(static_cast<size_t>(lost) * K_) + "\n";
    }

    const std::deque<Rec> &recs() const { return recs_; }

private:
    uint64_t firstKept() const { return written_ > N_ ? written_ - N_ : 0; }

    uint32_t N_;
    size_t F_, K_;
    uint64_t written_ = 0;
    std::deque<Rec> recs_;
};

uint32_t seedFromEnv() {
    const char *s = std::getenv("CLOG_SEED");
    return s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20240611u;
}

void checkAgainstModel(ClogObject *h, const Model &m, std::mt19937 &rng) {
    const std::deque<Rec> &recs = m.recs();
    ASSERT_FALSE(recs.empty());
    uint32_t seq = 0;
    ASSERT_EQ(clog_first_abs_rec(h, &seq), 0);
    ASSERT_EQ(seq, recs.front().seq);
    ASSERT_EQ(clog_last_abs_rec(h, &seq), 0);
    ASSERT_EQ(seq, recs.back().seq);
    for (const Rec &r : recs) {
        int rc;
        ASSERT_EQ(readRec(h, r.seq, &rc), m.expected(r)) << "line " << r.seq;
        ASSERT_EQ(rc, 0);
    }
    int rc;
    readRec(h, recs.front().seq - 1, &rc);
    ASSERT_EQ(rc, CLOG_SOF);
    readRec(h, recs.back().seq + 1, &rc);
    ASSERT_EQ(rc, CLOG_EOF);

    const Rec &pick = recs[std::uniform_int_distribution<size_t>(0, recs.size() - 1)(rng)];
    char *out = nullptr;
    ASSERT_EQ(clog_read_rec(h, pick.seq - h->relBase, &out), 0);
    ASSERT_EQ(std::string(out), m.expected(pick));
    std::free(out);

    std::vector<Delivered> got;
    ASSERT_EQ(clog_read_range(h, recs.front().seq - 3, UINT32_MAX, collect, &got), 0);
    ASSERT_EQ(got.size(), recs.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].seq, recs[i].seq);
        ASSERT_EQ(got[i].text + "\n", m.expected(recs[i]));
        ASSERT_EQ(got[i].flags, 0);
    }
}

// 16 slots of L = 30, starting from one line numbered just below 2^32 so
// that the numbers go round on the way.
void randomRun(bool text, uint32_t seed) {
    const uint32_t N = 16;
    const uint16_t L = 30;
    const size_t F = text ? L - 17 : L - 9;
    const uint32_t start = 0xffffffc0u;
    TempDir dir;
    const std::string path = dir.file("log");
    if (text) {
        Handle c;
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), N, L - 17), 0);
        ASSERT_EQ(clog_get_num_lines(c), N);
        clog_close_file(c);
        patchFile(path, textSlotAt(L, 0), textLine(L, start, "start"));
    } else {
        std::string s = binHeader(12 + N * L, L) + binLine(L, start, "start");
        for (uint32_t i = 1; i < N; ++i) s += blankBinSlot(L);
        writeFile(path, s);
    }
    Model model(N, F);
    model.add(start, "start");
    uint32_t next = start + 1;

    std::mt19937 rng(seed);
    auto chance = [&rng](int in) { return std::uniform_int_distribution<int>(0, in - 1)(rng) == 0; };
    auto method = [&rng]() { return std::uniform_int_distribution<int>(1, 2)(rng); };
    const size_t maxLen = F + 5 * (F - 2); // six slots
    std::uniform_int_distribution<size_t> length(0, maxLen);
    std::uniform_int_distribution<int> byte(1, 255);

    Handle writer, reader;
    clog_setAccessMode(writer, method());
    ASSERT_EQ(clog_open_file(writer, path.c_str(), 1), 0);
    clog_setAccessMode(reader, method());
    ASSERT_EQ(clog_open_file(reader, path.c_str(), 0), 0);

    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::string buf;
        const int lines = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < lines; ++i) {
            // Short lines more often than long ones.
            const size_t n = chance(2) ? length(rng) % (F + 1) : length(rng);
            std::string line;
            for (size_t k = 0; k < n; ++k) {
                char c = static_cast<char>(byte(rng));
                line += c == '\n' ? '.' : c;
            }
            if (i > 0) buf += '\n';
            buf += line;
            if (n > 0) model.add(next++, line);
        }
        if (chance(3)) buf += '\n';
        ASSERT_EQ(clog_write_rec(writer, buf.c_str()), 0);

        if (chance(30)) {
            clog_close_file(writer);
            clog_setAccessMode(writer, method());
            ASSERT_EQ(clog_open_file(writer, path.c_str(), 1), 0);
        }
        if (chance(30)) {
            clog_close_file(reader);
            clog_setAccessMode(reader, method());
            ASSERT_EQ(clog_open_file(reader, path.c_str(), 0), 0);
        }
        ASSERT_NO_FATAL_FAILURE(checkAgainstModel(reader, model, rng));
        if (chance(10)) {
            ASSERT_NO_FATAL_FAILURE(checkAgainstModel(writer, model, rng));
        }
    }
    EXPECT_LT(next, start) << "the numbers did not go round";
}

TEST(RoundTrip, RandomizedAgainstAModel) {
    const uint32_t seed = seedFromEnv();
    for (bool text : {true, false}) {
        SCOPED_TRACE(std::string(text ? "text" : "binary") + " form, seed " + std::to_string(seed) +
                     " (set CLOG_SEED to repeat)");
        ASSERT_NO_FATAL_FAILURE(randomRun(text, seed));
    }
}

} // namespace
