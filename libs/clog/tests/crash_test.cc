// Test labels: stress
// A process appending to a log is killed with SIGKILL at random moments,
// many times over. After every kill the log must open, its lookups must agree
// with its slots, every line must read back as it was written (or, for a line
// the kill cut short, as the part that was stored, flagged as cut and never
// with another line's text glued on), no record lock may be left behind, and
// appending must go on with the next number.
//
// The moments come from a seeded generator: CLOG_CRASH_SEED=<n> repeats a
// run's choices (the scheduler still decides where exactly a kill lands).
#include "testutil.h"

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kLineSize = 40; // L = 57: F = 40, K = 38
constexpr uint32_t kL = kLineSize + 17;
constexpr size_t kF = 40, kK = 38;
constexpr uint32_t kSlots = 50;
constexpr int kKills = 60;

// The text of line `seq`: 40 to 140 bytes (one to four slots), its number
// first, then bytes that depend on the number and on their position.
std::string lineText(uint32_t seq) {
    const uint32_t h = mix(seq + 0x9e3779b9U);
    const size_t n = 40 + h % 101;
    std::string s = "#" + hex(seq, 8) + ":";
    for (size_t i = 0; s.size() < n; ++i) s += char('A' + (h + i * 11) % 26 + (i % 3 == 0 ? 32 : 0));
    return s;
}

// ---- The child ----

std::mt19937 childRng;

[[noreturn]] void appendForever(const std::string &path, int method, bool slow, uint32_t seed, int readyFd) {
    alarm(20); // never outlive a broken test
    childRng.seed(seed);
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), 1) != 0) _exit(3);
    // Slow: each slot written through the method, then a pause, so that a
    // kill often lands between two chunks of a line.
    std::unique_ptr<TestMethod> slowMethod;
    if (slow) {
        slowMethod.reset(new TestMethod(h, TestMethod::ViewIs::Withheld));
        slowMethod->after([](TestMethod::Call c) {
            if (c != TestMethod::Write) return;
            struct timespec ts = {0, long(50000 + childRng() % 350000)};
            nanosleep(&ts, nullptr);
        });
    }
    const char ready = 'r';
    if (write(readyFd, &ready, 1) != 1) _exit(4);
    for (;;) {
        // The only writer: the next number is the one after the newest.
        uint32_t last = 0;
        const int rc = clog_last_abs_rec(h, &last);
        if (rc != 0 && rc != CLOG_NOLINES) _exit(5);
        const uint32_t next = rc == CLOG_NOLINES ? 0 : last + 1;
        if (clog_write_rec(h, lineText(next).c_str()) != 0) _exit(6);
    }
}

// ---- The parent's checks ----

struct Slot {
    bool blank = false;
    bool lengthless = false; // a number over an empty length field
    uint32_t seq = 0;
    uint16_t len = 0;
};

// Decodes every slot of the file and checks that each is a blank slot or a
// chunk of the line its header names, byte for byte.
std::vector<Slot> slotsOf(const std::string &bytes, std::vector<std::string> &errors) {
    std::vector<Slot> slots;
    const std::string blank = blankTextSlot(kL);
    for (uint32_t i = 0; i < kSlots; ++i) {
        const size_t at = textSlotAt(kL, i);
        if (bytes.size() < at + kL) {
            errors.push_back("file ends before slot " + std::to_string(i));
            break;
        }
        std::string img = bytes.substr(at, kL);
        Slot s;
        // A chunk that is not its line's first may carry the mark of a line
        // whose first chunks were overwritten: braces for the brackets.
        const bool marked = img[0] == '{' && img[15] == '}';
        if (marked) {
            img[0] = '[';
            img[15] = ']';
        }
        if (img == blank) {
            s.blank = true;
            slots.push_back(s);
            continue;
        }
        s.seq = uint32_t(std::strtoul(img.substr(1, 8).c_str(), nullptr, 16));
        // A kill inside the store of a slot in place may leave the new
        // number over an empty length, with any text: a chunk without text,
        // which must be the newest line's (checked by the caller).
        if (img[10] == ' ') {
            s.lengthless = true;
            slots.push_back(s);
            continue;
        }
        s.len = uint16_t(std::strtoul(img.substr(10, 4).c_str(), nullptr, 16));
        const std::string text = lineText(s.seq);
        const size_t r = s.len - 1u;
        std::string want;
        if (s.len >= 1 && r <= text.size() && (text.size() - r) % kK == 0)
            want = textSlot(kL, s.seq, s.len, text.substr(text.size() - r, r <= kF ? r : kK), r > kF);
        if (img != want) errors.push_back("slot " + std::to_string(i) + " is not a chunk of line " +
                                          std::to_string(s.seq) + ": " + img);
        if (marked && r >= text.size())
            errors.push_back("slot " + std::to_string(i) + " marks the first chunk of line " + std::to_string(s.seq));
        slots.push_back(s);
    }
    return slots;
}

// Lines cut short by earlier kills, with the length that was stored.
using Cuts = std::map<uint32_t, size_t>;

std::string stored(uint32_t seq, const Cuts &cuts) {
    auto it = cuts.find(seq);
    const std::string t = lineText(seq);
    return it == cuts.end() ? t : t.substr(0, it->second);
}

// Everything the log must show after a kill. Returns the newest number, and
// records a newest line that the kill cut short.
uint32_t checkAfterKill(const std::string &path, Cuts &cuts, int *tailsRead) {
    EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock outlived the killed process";

    std::vector<std::string> errors;
    const std::vector<Slot> slots = slotsOf(readFile(path), errors);
    for (const auto &e : errors) ADD_FAILURE() << e;
    uint32_t lo = UINT32_MAX, hi = 0, used = 0;
    for (const Slot &s : slots)
        if (!s.blank) {
            lo = std::min(lo, s.seq);
            hi = std::max(hi, s.seq);
            ++used;
        }
    if (used == 0) return UINT32_MAX; // killed before its first line
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].lengthless && slots[i].seq != hi)
            ADD_FAILURE() << "slot " << i << " holds line " << slots[i].seq << " without text, not the newest line " << hi;

    for (int method : {2, 1}) {
        SCOPED_TRACE("reading through method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        EXPECT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        uint32_t first = 0, last = 0, inUse = 0;
        EXPECT_EQ(clog_first_abs_rec(h, &first), 0);
        EXPECT_EQ(clog_last_abs_rec(h, &last), 0);
        EXPECT_EQ(clog_get_slots_used(h, &inUse), 0);
        // The numbers never reach 2^32 here: the oldest is the lowest.
        EXPECT_EQ(first, lo);
        EXPECT_EQ(last, hi);
        EXPECT_EQ(inUse, used);

        std::vector<Delivered> got;
        EXPECT_EQ(clog_read_range(h, lo, hi - lo + 1, collect, &got), 0);
        EXPECT_EQ(got.size(), size_t(hi - lo + 1));
        for (size_t i = 0; i < got.size(); ++i) {
            const Delivered &d = got[i];
            EXPECT_EQ(d.seq, lo + i);
            const std::string full = lineText(d.seq);
            std::string want;
            int wantFlags = 0;
            if (d.seq == hi && !cuts.count(d.seq)) {
                // The newest: whole, or cut after a whole number of chunks.
                const bool whole = d.text == full && d.flags == 0;
                const bool cut = d.flags == CLOG_LINE_CUT && d.text.size() < full.size() &&
                                 d.text.size() % kK == 0 && d.text.size() > 0 && full.compare(0, d.text.size(), d.text) == 0;
                EXPECT_TRUE(whole || cut) << "newest line " << d.seq << " flags " << d.flags << ": " << d.text;
                if (cut) cuts[d.seq] = d.text.size();
                want = d.text;
                wantFlags = d.flags;
            } else {
                want = stored(d.seq, cuts);
                wantFlags = cuts.count(d.seq) ? CLOG_LINE_CUT : 0;
                // The oldest may have lost its first chunks to newer lines:
                // then it is flagged as such.
                if (d.seq == lo && d.text != want && d.text.size() < want.size() &&
                    (want.size() - d.text.size()) % kK == 0) {
                    want = want.substr(want.size() - d.text.size());
                    wantFlags |= CLOG_LINE_HEADLESS;
                }
            }
            EXPECT_EQ(d.text, want) << "line " << d.seq;
            EXPECT_EQ(d.flags, wantFlags) << "line " << d.seq << ": " << d.text;
            // Every line, a flagged tail too, reads back by its number.
            char *out = nullptr;
            EXPECT_EQ(clog_read_abs_rec(h, d.seq, &out), 0);
            if (out) {
                EXPECT_EQ(std::string(out), d.text + "\n") << "line " << d.seq;
                if (d.flags & CLOG_LINE_HEADLESS) ++*tailsRead;
            }
            std::free(out);
        }
    }
    return hi;
}

// Appending after the kill goes on with the next number.
void appendNext(const std::string &path, uint32_t newest, int method) {
    const uint32_t next = newest + 1; // 0 after an empty log
    Handle h;
    clog_setAccessMode(h, method);
    ASSERT_EQ(clog_open_file(h, path.c_str(), 1), 0);
    ASSERT_EQ(clog_write_rec(h, lineText(next).c_str()), 0);
    uint32_t last = 0;
    EXPECT_EQ(clog_last_abs_rec(h, &last), 0);
    EXPECT_EQ(last, next);
    std::vector<Delivered> got;
    EXPECT_EQ(clog_read_range(h, next, 1, collect, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, lineText(next));
    EXPECT_EQ(got[0].flags, 0);
}

uint32_t seedFromEnv() {
    const char *s = std::getenv("CLOG_CRASH_SEED");
    return s && *s ? uint32_t(std::strtoul(s, nullptr, 0)) : 20240611u;
}

} // namespace

TEST(Crash, KilledAppenderLeavesAConsistentLog) {
    const uint32_t seed = seedFromEnv();
    SCOPED_TRACE("CLOG_CRASH_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle h;
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), kSlots, kLineSize), 0);
        ASSERT_EQ(clog_get_num_lines(h), kSlots);
    }
    Cuts cuts;
    int killedMidway = 0, tailsRead = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        const int method = round % 4 < 2 ? 2 : 1;
        const bool slow = round % 2 == 0;
        // Now and then the kill may land while the child is still opening.
        const bool early = round % 5 == 4;
        int pipeFd[2];
        ASSERT_EQ(pipe(pipeFd), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFd[0]);
            appendForever(path, method, slow, rng(), pipeFd[1]);
        }
        close(pipeFd[1]);
        if (!early) {
            struct pollfd p = {pipeFd[0], POLLIN, 0};
            char c;
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "the child never started appending";
            ASSERT_EQ(read(pipeFd[0], &c, 1), 1) << "the child failed to open the log";
        }
        const uint32_t delayUs = early ? rng() % 1500 : rng() % 20000;
        struct timespec ts = {0, long(delayUs) * 1000};
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        const int st = waitChild(pid);
        close(pipeFd[0]);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
            << "the child ended by itself, wait status " << st;

        const size_t cutsBefore = cuts.size();
        const uint32_t newest = checkAfterKill(path, cuts, &tailsRead);
        if (cuts.size() > cutsBefore) ++killedMidway;
        if (::testing::Test::HasFailure()) return;
        appendNext(path, newest, round % 3 == 0 ? 1 : 2);
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("[   info   ] %d of %d kills cut a line short; %d flagged tails read back\n", killedMidway,
                kKills, tailsRead);
    // The pauses between chunks make cut lines all but certain; lines of up
    // to four slots in a log that wraps, tails of lines.
    EXPECT_GT(killedMidway, 0);
    EXPECT_GT(tailsRead, 0);
}
