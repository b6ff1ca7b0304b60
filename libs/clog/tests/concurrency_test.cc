// Test labels: stress threads
// Several processes and threads appending to one log, through either
// storage method: every line stored once, numbers consecutive, the lines of
// one call together; and a stream-backed reader seeing what others append.
#include "testutil.h"

#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace clogtest;

namespace {

constexpr uint32_t kL = 60; // 43 text bytes per final chunk, 41 per continued one
constexpr int kStream = 1, kMapping = 2;

// The line that writer (proc, thread) appends as line i of its call c. Some
// lengths fill a slot exactly, some split over two or three slots; the
// padding holds dots and continuation-like bytes.
std::string lineText(int proc, int thread, int call, int i) {
    std::string s = "p" + std::to_string(proc) + "t" + std::to_string(thread) + "c" + std::to_string(call) + "l" +
                    std::to_string(i) + "|";
    static const size_t lengths[] = {100, 43, 44, 12, 85};
    const size_t want = lengths[(call * 3 + i + proc + thread) % 5];
    const char pad[] = ". \\.x";
    while (s.size() < want) s += pad[s.size() % 5];
    return s;
}

struct Writer {
    int method;
    int threads;
};

// Appends `calls` buffers of `perCall` lines through its own handle. In turn
// mode it waits for the token on `turnIn` before each call and passes it on
// to `turnOut` after. 0 when every call succeeded.
int writerThread(const std::string &path, int method, int proc, int thread, int calls, int perCall, int turnIn,
                 int turnOut) {
    ClogObject *h = clog_create();
    if (!h) return 1;
    clog_setAccessMode(h, method);
    int bad = clog_open_file(h, path.c_str(), 1) == 0 ? 0 : 2;
    if (!bad) clog_set_num_retries(h, 20000);
    for (int c = 0; c < calls && !bad; ++c) {
        char token = 0;
        if (turnIn >= 0 && read(turnIn, &token, 1) != 1) bad = 3;
        std::string buf;
        for (int i = 0; i < perCall; ++i) buf += lineText(proc, thread, c, i) + "\n";
        if (!bad && clog_write_rec(h, buf.c_str()) != 0) bad = 4;
        // A lookup between appends: what a stream-backed handle reads here
        // must not serve the next append after other writers went on.
        uint32_t newest;
        if (!bad && clog_last_abs_rec(h, &newest) != 0) bad = 6;
        if (turnOut >= 0 && write(turnOut, &token, 1) != 1) bad = 5;
    }
    // Closing takes the process lock, so no other thread of this process is
    // inside a call (holding the process's record lock) while the descriptor
    // goes.
    clog_close_file(h);
    clog_destroy(h);
    return bad;
}

// Forks one process per writer; each runs its threads. All start at once,
// or, in turn mode (single-threaded writers), one call each in a ring.
void runWriters(const std::string &path, const std::vector<Writer> &writers, int calls, int perCall, bool inTurn) {
    const size_t P = writers.size();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<int> ring(2 * P, -1);
    for (size_t k = 0; inTurn && k < P; ++k) ASSERT_EQ(pipe(&ring[2 * k]), 0);
    std::vector<pid_t> pids;
    for (size_t k = 0; k < P; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20); // never outlive a broken test
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(10);
            const int turnIn = inTurn ? ring[2 * k] : -1;
            const int turnOut = inTurn ? ring[2 * ((k + 1) % P) + 1] : -1;
            std::vector<int> results(static_cast<size_t>(writers[k].threads), 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < writers[k].threads; ++t)
                threads.emplace_back([&, t] {
                    results[static_cast<size_t>(t)] = writerThread(path, writers[k].method, static_cast<int>(k), t,
                                                                   calls, perCall, turnIn, turnOut);
                });
            for (auto &th : threads) th.join();
            for (int r : results)
                if (r != 0) _exit(r);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); // all writers start now
    if (inTurn) {
        const char token = 't';
        ASSERT_EQ(write(ring[1], &token, 1), 1);
    }
    for (size_t k = 0; k < P; ++k) {
        const int st = waitChild(pids[k]);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "writer " << k << (WIFEXITED(st) ? " exited " : " killed by signal ")
            << (WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
    }
    for (int fd : ring)
        if (fd >= 0) close(fd);
}

struct Record {
    uint32_t seq;
    uint32_t slot;
    std::string text;
};

// Reads the records of a text-form log that has not wrapped, straight from
// its slots, checking every chunk chain on the way. An empty error means
// the slots are in order: numbers 0, 1, 2, ... with nothing after the last.
std::vector<Record> parseLog(const std::string &path, std::string *error) {
    const std::string f = readFile(path);
    std::vector<Record> out;
    const uint32_t L = std::stoul(f.substr(16, 4), nullptr, 16);
    const uint32_t S = std::stoul(f.substr(7, 8), nullptr, 16);
    const uint32_t N = (S - 84) / L, F = L - 17, K = L - 19;
    uint32_t slot = 0;
    const std::string blank = blankTextSlot(L);
    auto fail = [&](const std::string &what) {
        *error = "slot " + std::to_string(slot) + ": " + what;
        return out;
    };
    while (slot < N) {
        std::string img = f.substr(textSlotAt(L, slot), L);
        if (img == blank) break;
        Record r{static_cast<uint32_t>(std::stoul(img.substr(1, 8), nullptr, 16)), slot, ""};
        if (r.seq != out.size()) return fail("number " + std::to_string(r.seq) + " out of turn");
        uint32_t len = static_cast<uint32_t>(std::stoul(img.substr(10, 4), nullptr, 16));
        for (;;) {
            if (img[0] != '[' || img[15] != ']' || img[L - 1] != '\n') return fail("damaged slot");
            if (len - 1 <= F) {
                r.text += img.substr(16, len - 1);
                if (img.substr(16 + len - 1, L - 17 - (len - 1)) != std::string(L - 17 - (len - 1), '.'))
                    return fail("fill");
                ++slot;
                break;
            }
            if (img.compare(L - 3, 2, " \\") != 0) return fail("no marker");
            r.text += img.substr(16, K);
            if (++slot >= N) return fail("chain runs off the end");
            img = f.substr(textSlotAt(L, slot), L);
            const uint32_t seq = static_cast<uint32_t>(std::stoul(img.substr(1, 8), nullptr, 16));
            const uint32_t next = static_cast<uint32_t>(std::stoul(img.substr(10, 4), nullptr, 16));
            if (seq != r.seq || next != len - K) return fail("chunk of another line inside line " + std::to_string(r.seq));
            len = next;
        }
        out.push_back(r);
    }
    for (uint32_t s = slot; s < N; ++s)
        if (f.compare(textSlotAt(L, s), L, blank) != 0) {
            slot = s;
            return fail("written after the end");
        }
    return out;
}

// Every line the writers appended is stored exactly once, the lines of one
// call have consecutive numbers, and each writer's calls follow each other.
void checkLog(const std::string &path, const std::vector<Writer> &writers, int calls, int perCall) {
    std::string error;
    const std::vector<Record> recs = parseLog(path, &error);
    ASSERT_EQ(error, "");

    std::map<std::string, uint32_t> seqOf;
    for (const Record &r : recs) EXPECT_TRUE(seqOf.emplace(r.text, r.seq).second) << "stored twice: " << r.text;
    size_t expected = 0;
    for (size_t p = 0; p < writers.size(); ++p)
        for (int t = 0; t < writers[p].threads; ++t) {
            int64_t prev = -1;
            for (int c = 0; c < calls; ++c)
                for (int i = 0; i < perCall; ++i) {
                    ++expected;
                    const std::string text = lineText(static_cast<int>(p), t, c, i);
                    auto it = seqOf.find(text);
                    if (it == seqOf.end()) {
                        ADD_FAILURE() << "missing: " << text;
                        continue;
                    }
                    if (i == 0) EXPECT_GT(static_cast<int64_t>(it->second), prev) << text;
                    else EXPECT_EQ(static_cast<int64_t>(it->second), prev + 1) << text;
                    prev = it->second;
                }
        }
    EXPECT_EQ(recs.size(), expected);

    // The library's own view agrees.
    Handle h;
    ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
    uint32_t first = 1, last = 0;
    EXPECT_EQ(clog_first_abs_rec(h, &first), 0);
    EXPECT_EQ(clog_last_abs_rec(h, &last), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, expected - 1);
    for (size_t k = 0; k < recs.size(); k += 37) {
        char *p = nullptr;
        ASSERT_EQ(clog_read_abs_rec(h, recs[k].seq, &p), 0);
        EXPECT_EQ(std::string(p), recs[k].text + "\n");
        std::free(p);
    }
}

void appendConcurrently(const std::vector<Writer> &writers, int calls, int perCall, bool inTurn) {
    TempDir dir;
    const std::string path = dir.file("log");
    size_t lines = 0;
    for (const Writer &w : writers) lines += static_cast<size_t>(w.threads * calls * perCall);
    {
        Handle c;
        // Room for every line in three slots: the log must not wrap.
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), static_cast<uint32_t>(3 * lines + 10), kL - 17), 0);
    }
    runWriters(path, writers, calls, perCall, inTurn);
    checkLog(path, writers, calls, perCall);
}

} // namespace

TEST(Concurrency, ProcessesAndThreadsAppendAtOnce) {
    appendConcurrently({{kMapping, 3}, {kMapping, 3}, {kMapping, 3}}, 30, 3, false);
}

// The stream-backed method keeps its handle open across the other process's
// appends: it must neither serve what it buffered before nor write late.
TEST(Concurrency, StreamBackedProcessesInTurn) {
    appendConcurrently({{kStream, 1}, {kStream, 1}}, 40, 2, true);
}

TEST(Concurrency, StreamBackedProcessesAtOnce) {
    appendConcurrently({{kStream, 2}, {kStream, 2}}, 30, 3, false);
}

TEST(Concurrency, MixedMethodsAtOnce) {
    appendConcurrently({{kStream, 2}, {kMapping, 2}, {kStream, 1}, {kMapping, 1}}, 30, 2, false);
}

TEST(Concurrency, MixedMethodsInTurn) {
    appendConcurrently({{kStream, 1}, {kMapping, 1}, {kStream, 1}}, 20, 2, true);
}

namespace {

// Appends buf to path from another process, through the given method.
void appendFromChild(const std::string &path, int method, const std::string &buf) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        ClogObject *h = clog_create();
        clog_setAccessMode(h, method);
        int rc = clog_open_file(h, path.c_str(), 1);
        if (rc == 0) rc = clog_write_rec(h, buf.c_str());
        _exit(rc == 0 ? 0 : 1);
    }
    const int st = waitChild(pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace

// A small log lies in one stream buffer: a reader that read it once must
// read it afresh after another process appended.
TEST(Concurrency, StreamBackedReaderSeesOtherProcessesLines) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle c;
        ASSERT_EQ(clog_new_file_nl(c, path.c_str(), 8, 23), 0);
        ASSERT_EQ(clog_write_rec(c, "a0\na1\na2"), 0);
    }
    for (int writerMethod : {kStream, kMapping}) {
        SCOPED_TRACE(writerMethod == kStream ? "stream-backed writer" : "mapping-backed writer");
        Handle r;
        ASSERT_EQ(clog_setAccessMode(r, kStream), 0);
        ASSERT_EQ(clog_open_file(r, path.c_str(), 0), 0);
        uint32_t first = 0, last = 0;
        ASSERT_EQ(clog_last_abs_rec(r, &last), 0);
        int rc;
        const std::string newest = readRec(r, last, &rc);
        ASSERT_EQ(rc, 0);

        appendFromChild(path, writerMethod, "b" + std::to_string(last + 1) + "\nb" + std::to_string(last + 2));
        uint32_t now = 0;
        EXPECT_EQ(clog_last_abs_rec(r, &now), 0);
        EXPECT_EQ(now, last + 2);
        EXPECT_EQ(readRec(r, last + 2, &rc), "b" + std::to_string(last + 2) + "\n");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readRec(r, last, &rc), newest);

        // Round the log: the slots read before now hold other lines.
        ASSERT_EQ(clog_first_abs_rec(r, &first), 0);
        std::string more;
        for (uint32_t s = now + 1; s <= now + 8; ++s) more += "c" + std::to_string(s) + "\n";
        appendFromChild(path, writerMethod, more);
        EXPECT_EQ(clog_last_abs_rec(r, &last), 0);
        EXPECT_EQ(last, now + 8);
        EXPECT_EQ(clog_first_abs_rec(r, &first), 0);
        EXPECT_EQ(first, now + 1);
        for (uint32_t s = now + 1; s <= now + 8; ++s) {
            EXPECT_EQ(readRec(r, s, &rc), "c" + std::to_string(s) + "\n");
            EXPECT_EQ(rc, 0);
        }
        readRec(r, now, &rc);
        EXPECT_EQ(rc, CLOG_SOF);
    }
}
