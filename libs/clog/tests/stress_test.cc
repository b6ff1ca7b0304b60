// Test labels: stress threads
// Several processes, each with several threads and two handles, append to
// one log while other processes and threads read it. Every line carries its
// writer's identity at both ends, so a reader can tell a line (or the
// surviving tail of the oldest one) from anything else it might get back.
//
// With a log large enough for everything, every line must be there once and
// intact, numbered 0, 1, 2, ... without gap. With a log that wraps many
// times, every line a reader got back must be one some writer wrote, and the
// window that survives must be consecutive and intact.
#include "testutil.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace clogtest;

namespace {

using Clock = std::chrono::steady_clock;

// Text bytes per slot 40: a final chunk holds up to 40, a continued one 38.
constexpr uint32_t kLineSize = 40;
constexpr size_t kF = 40, kK = 38;
constexpr size_t kTagLen = 10; // "<" 8 hex digits ">"

// A writer thread's line k is identified by (process, thread, k).
uint32_t lineId(int proc, int thread, uint32_t k) {
    return (uint32_t(proc) << 24) | (uint32_t(thread) << 16) | k;
}

size_t slotsFor(size_t n) { return n <= kF ? 1 : 1 + (n - kF + kK - 1) / kK; }
size_t finalChunk(size_t n) { return n - (slotsFor(n) - 1) * kK; }

// 20 to about 160 bytes (one to five slots), the identity tag at both ends,
// and a final chunk that always holds the whole closing tag.
std::string lineText(uint32_t id) {
    const uint32_t h = mix(id);
    size_t n = 20 + h % 141;
    while (finalChunk(n) < kTagLen) ++n;
    const std::string tag = "<" + hex(id, 8) + ">";
    std::string s = tag;
    for (size_t i = 0; s.size() < n - kTagLen; ++i) s += char('a' + (h + i * 7) % 26);
    return s + tag;
}

bool parseTag(const std::string &s, size_t at, uint32_t *id) {
    if (s.size() < at + kTagLen || s[at] != '<' || s[at + kTagLen - 1] != '>') return false;
    uint32_t v = 0;
    for (size_t i = at + 1; i < at + kTagLen - 1; ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') v = v * 16 + uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + uint32_t(c - 'a' + 10);
        else return false;
    }
    *id = v;
    return true;
}

// A whole line as some writer wrote it: its identity, or false.
bool wholeLine(const std::string &s, uint32_t *id) {
    return parseTag(s, 0, id) && lineText(*id) == s;
}

// The surviving tail of a line whose first chunks were overwritten: the line
// less a whole number of continued chunks (possibly none).
bool tailOfLine(const std::string &s, uint32_t *id) {
    if (s.size() < kTagLen || !parseTag(s, s.size() - kTagLen, id)) return false;
    const std::string t = lineText(*id);
    return t.size() >= s.size() && (t.size() - s.size()) % kK == 0 &&
           t.compare(t.size() - s.size(), s.size(), s) == 0;
}

// Whether writer thread (proc, thread) appends line k together with k + 1.
bool inPair(uint32_t id, uint32_t k, uint32_t maxK) { return mix(id * 3 + 1) % 4 == 0 && k + 1 < maxK; }

struct Config {
    int writerProcs;    // processes (or, in process, writer groups)
    int threadsPerProc; // writer threads per process, over two handles
    int readerProcs;    // reading processes
    uint32_t numLines;  // 0: large enough for every line
    uint32_t maxPerThread;
    double capSeconds;  // writers stop early once this much time has passed
    bool inProcess;     // threads only: no fork
};

// Process-shared: the stop flag for readers.
struct Shared {
    std::atomic<int> writersDone;
};

// Collects what a process (or thread) found wrong, and what it read.
struct Findings {
    std::vector<std::string> errors;
    std::map<uint32_t, uint32_t> seen; // seq -> line id
    uint64_t lockRetries = 0;
    uint64_t linesRead = 0;

    void fail(const std::string &what) {
        if (errors.size() < 20) errors.push_back(what);
    }
    void saw(uint32_t seq, uint32_t id) {
        note(seq, id);
        ++linesRead;
    }
    void note(uint32_t seq, uint32_t id) {
        auto it = seen.find(seq);
        if (it == seen.end()) seen.emplace(seq, id);
        else if (it->second != id)
            fail("line " + std::to_string(seq) + " read as " + hex(it->second, 8) + " and as " + hex(id, 8));
    }
    void merge(const Findings &o) {
        for (const auto &e : o.errors) fail(e);
        for (const auto &[seq, id] : o.seen) note(seq, id);
        lockRetries += o.lockRetries;
        linesRead += o.linesRead;
    }
    // Written to a file by a child, read back by the parent.
    void save(const std::string &path) const {
        std::string out = std::to_string(lockRetries) + " " + std::to_string(linesRead) + " " +
                          std::to_string(seen.size()) + " " + std::to_string(errors.size()) + "\n";
        for (const auto &[seq, id] : seen) out += std::to_string(seq) + " " + std::to_string(id) + "\n";
        for (const auto &e : errors) out += e + "\n";
        writeFile(path, out);
    }
    bool load(const std::string &path) {
        std::istringstream in(readFile(path));
        size_t nSeen = 0, nErr = 0;
        uint64_t retries = 0, read = 0;
        if (!(in >> retries >> read >> nSeen >> nErr)) return false;
        Findings f;
        for (size_t i = 0; i < nSeen; ++i) {
            uint32_t seq, id;
            if (!(in >> seq >> id)) return false;
            f.seen.emplace(seq, id);
        }
        in.ignore(1);
        for (size_t i = 0; i < nErr; ++i) {
            std::string line;
            std::getline(in, line);
            f.errors.push_back(line);
        }
        f.lockRetries = retries;
        f.linesRead = read;
        merge(f);
        return true;
    }
};

// Checks one line that a read returned with status 0: a whole line, or, when
// `mayBeTail` (the oldest line of a wrapped log), the tail of one.
void checkLine(Findings &f, uint32_t seq, const std::string &text, int flags, bool mayBeTail, const char *how) {
    uint32_t id;
    if ((flags & CLOG_LINE_CUT) == 0 && wholeLine(text, &id)) {
        f.saw(seq, id);
        return;
    }
    if (mayBeTail && tailOfLine(text, &id)) {
        f.saw(seq, id);
        return;
    }
    f.fail(std::string(how) + ": line " + std::to_string(seq) + " flags " + std::to_string(flags) + " is not a line written: \"" +
           text + "\"");
}

// A consistent look at the log under its read lock: both ends, then lines
// inside, at and outside them, by number and by relative number.
void snapshotRead(ClogObject *h, Findings &f, std::mt19937 &rng, bool wraps) {
    ClogProcessLock pl;
    ClogFileLock fl(h, F_RDLCK);
    if (fl.status() == CLOG_ERR_LOCK) {
        ++f.lockRetries;
        return;
    }
    if (fl.status() != 0) return f.fail("read lock: status " + std::to_string(fl.status()));
    uint32_t first = 0, last = 0;
    int rf = clog_first_abs_rec(h, &first), rl = clog_last_abs_rec(h, &last);
    if (rf == CLOG_NOLINES && rl == CLOG_NOLINES) return;
    if (rf != 0 || rl != 0) return f.fail("lookups: " + std::to_string(rf) + " " + std::to_string(rl));
    if (!wraps && first != 0) return f.fail("oldest line of a log that never wraps: " + std::to_string(first));
    if (clog_reset_recs(h) != 0) return f.fail("reset_recs failed");
    const uint32_t span = last - first + 1;
    for (int i = 0; i < 6; ++i) {
        const uint32_t seq = first - 3 + rng() % (span + 6);
        char *out = nullptr;
        const int rc = i % 2 ? clog_read_rec(h, seq - first, &out) : clog_read_abs_rec(h, seq, &out);
        const bool inside = seq - first < span;
        const int want = inside ? CLOG_OK : (static_cast<int32_t>(seq - first) < 0 ? CLOG_SOF : CLOG_EOF);
        if (rc != want) {
            f.fail("read " + std::to_string(seq) + " of " + std::to_string(first) + ".." + std::to_string(last) +
                   ": status " + std::to_string(rc) + ", not " + std::to_string(want));
        } else if (rc == CLOG_OK) {
            std::string text(out ? out : "");
            if (text.empty() || text.back() != '\n') f.fail("read " + std::to_string(seq) + ": no newline");
            else text.pop_back();
            checkLine(f, seq, text, 0, wraps && seq == first, i % 2 ? "read_rec" : "read_abs_rec");
        }
        std::free(out);
    }
}

// A run of lines in one call: consecutive numbers, every one whole but the
// first, which may be the tail of the oldest line in a wrapped log.
void rangeRead(ClogObject *h, Findings &f, std::mt19937 &rng, bool wraps) {
    uint32_t first = 0, last = 0;
    if (clog_first_abs_rec(h, &first) != 0 || clog_last_abs_rec(h, &last) != 0) return;
    const uint32_t span = last - first + 1;
    // From before the oldest line, or from somewhere inside.
    const uint32_t from = rng() % 3 == 0 ? first - 50 : first + rng() % span;
    std::vector<Delivered> got;
    const int rc = clog_read_range(h, from, 40, collect, &got);
    if (rc == CLOG_ERR_LOCK) {
        ++f.lockRetries;
        return;
    }
    if (rc != CLOG_OK && rc != CLOG_SOF && rc != CLOG_EOF) return f.fail("read_range: status " + std::to_string(rc));
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i].seq != got[i - 1].seq + 1)
            f.fail("read_range from " + std::to_string(from) + ": " + std::to_string(got[i].seq) + " after " +
                   std::to_string(got[i - 1].seq));
        checkLine(f, got[i].seq, got[i].text, got[i].flags, wraps && i == 0, "read_range");
    }
}

ClogObject *openLog(const std::string &path, int method, int mode, Findings &f) {
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    const int rc = clog_open_file(h, path.c_str(), mode);
    if (rc != 0) {
        f.fail("open: status " + std::to_string(rc));
        clog_destroy(h);
        return nullptr;
    }
    // Readers that keep coming back can keep a writer out for a while.
    clog_set_num_retries(h, 2000);
    return h;
}

void readUntilDone(ClogObject *h, Findings &f, const Shared *sh, uint32_t seed, bool wraps) {
    std::mt19937 rng(seed);
    while (!sh->writersDone.load()) {
        if (rng() % 2) snapshotRead(h, f, rng, wraps);
        else rangeRead(h, f, rng, wraps);
        // Leave the writers a moment between two read locks.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// One writer process: threads over two handles (one of each method), and a
// reader thread on the first handle. counts[t] gets how many lines thread t
// wrote.
void writerProcess(const std::string &path, int proc, const Config &c, Findings &f,
                   std::vector<uint32_t> &counts, std::atomic<int> &threadsLeft) {
    const int methods[2] = {proc % 2 ? 1 : 2, proc % 2 ? 2 : 1};
    ClogObject *hs[2] = {openLog(path, methods[0], 1, f), openLog(path, methods[1], 1, f)};
    counts.assign(size_t(c.threadsPerProc), 0);
    if (hs[0] && hs[1]) {
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        std::vector<Findings> tf(size_t(c.threadsPerProc) + 1);
        for (int t = 0; t < c.threadsPerProc; ++t) {
            threads.emplace_back([&, t] {
                ClogObject *h = hs[t == c.threadsPerProc - 1 ? 1 : 0];
                uint32_t k = 0;
                while (k < c.maxPerThread &&
                       std::chrono::duration<double>(Clock::now() - t0).count() < c.capSeconds) {
                    const uint32_t id = lineId(proc, t, k);
                    const bool pair = inPair(id, k, c.maxPerThread);
                    std::string buf = lineText(id);
                    if (pair) buf += "\n" + lineText(id + 1);
                    if (mix(id) % 3 == 0) buf += "\n";
                    int rc;
                    // A busy lock stores nothing: try again.
                    while ((rc = clog_write_rec(h, buf.c_str())) == CLOG_ERR_LOCK) ++tf[size_t(t)].lockRetries;
                    if (rc != 0) {
                        tf[size_t(t)].fail("append " + hex(id, 8) + ": status " + std::to_string(rc));
                        break;
                    }
                    k += pair ? 2 : 1;
                }
                counts[size_t(t)] = k;
                threadsLeft.fetch_sub(1);
            });
        }
        threads.emplace_back([&] {
            std::mt19937 rng(uint32_t(proc) * 77 + 5);
            while (threadsLeft.load() > 0) {
                rangeRead(hs[0], tf.back(), rng, c.numLines != 0);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        for (auto &t : threads) t.join();
        for (const auto &x : tf) f.merge(x);
    }
    clog_destroy(hs[0]);
    clog_destroy(hs[1]);
}

struct Outcome {
    Findings found;
    std::vector<std::vector<uint32_t>> counts; // [proc][thread]
};

void saveCounts(const std::string &path, const std::vector<uint32_t> &counts) {
    std::string s;
    for (uint32_t n : counts) s += std::to_string(n) + " ";
    writeFile(path, s);
}

std::vector<uint32_t> loadCounts(const std::string &path) {
    std::istringstream in(readFile(path));
    std::vector<uint32_t> v;
    for (uint32_t n; in >> n;) v.push_back(n);
    return v;
}

// Creates the log and runs writers and readers to the end; the parent stays
// single-threaded while it forks.
Outcome runStress(const TempDir &dir, const std::string &path, const Config &c) {
    Outcome o;
    auto *sh = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sh == MAP_FAILED) {
        o.found.fail("shared memory");
        return o;
    }
    new (sh) Shared();
    sh->writersDone = 0;

    if (c.inProcess) {
        std::atomic<int> threadsLeft{c.threadsPerProc};
        std::vector<uint32_t> counts;
        std::vector<Findings> rf(size_t(c.readerProcs));
        std::vector<std::thread> readers;
        std::vector<ClogObject *> rh;
        for (int r = 0; r < c.readerProcs; ++r) rh.push_back(openLog(path, r % 2 + 1, 0, o.found));
        for (int r = 0; r < c.readerProcs; ++r)
            if (rh[size_t(r)])
                readers.emplace_back(readUntilDone, rh[size_t(r)], std::ref(rf[size_t(r)]), sh, 1000u + uint32_t(r),
                                     c.numLines != 0);
        writerProcess(path, 0, c, o.found, counts, threadsLeft);
        sh->writersDone = 1;
        for (auto &t : readers) t.join();
        for (auto &x : rf) o.found.merge(x);
        for (ClogObject *h : rh) clog_destroy(h);
        o.counts.push_back(counts);
        munmap(sh, sizeof(Shared));
        return o;
    }

    auto spawn = [&](const std::string &name, auto body) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(120); // never outlive a broken test
            Findings f;
            body(f);
            f.save(dir.file(name + ".found"));
            _exit(f.errors.empty() ? 0 : 1);
        }
        return pid;
    };
    std::vector<pid_t> readers, writers;
    for (int r = 0; r < c.readerProcs; ++r)
        readers.push_back(spawn("reader" + std::to_string(r), [&, r](Findings &f) {
            ClogObject *h = openLog(path, r % 2 + 1, 0, f);
            if (h) readUntilDone(h, f, sh, 2000u + uint32_t(r), c.numLines != 0);
            clog_destroy(h);
        }));
    for (int p = 0; p < c.writerProcs; ++p)
        writers.push_back(spawn("writer" + std::to_string(p), [&, p](Findings &f) {
            std::vector<uint32_t> counts;
            std::atomic<int> threadsLeft{c.threadsPerProc};
            writerProcess(path, p, c, f, counts, threadsLeft);
            saveCounts(dir.file("writer" + std::to_string(p) + ".counts"), counts);
        }));

    auto reap = [&](pid_t pid, const std::string &name) {
        const int st = waitChild(pid);
        if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 1))
            o.found.fail(name + " ended abnormally (wait status " + std::to_string(st) + ")");
        if (!o.found.load(dir.file(name + ".found"))) o.found.fail(name + " left no findings");
    };
    for (int p = 0; p < c.writerProcs; ++p) {
        reap(writers[size_t(p)], "writer" + std::to_string(p));
        o.counts.push_back(loadCounts(dir.file("writer" + std::to_string(p) + ".counts")));
    }
    sh->writersDone = 1;
    for (int r = 0; r < c.readerProcs; ++r) reap(readers[size_t(r)], "reader" + std::to_string(r));
    munmap(sh, sizeof(Shared));
    return o;
}

// Every line each writer thread wrote, with the seq it must have, checked
// against what the log holds at the end and what the readers saw meanwhile.
void checkOutcome(const std::string &path, const Config &c, const Outcome &o) {
    for (const auto &e : o.found.errors) ADD_FAILURE() << e;
    ASSERT_EQ(o.counts.size(), size_t(c.writerProcs));
    uint64_t total = 0;
    std::set<uint32_t> written;
    for (int p = 0; p < c.writerProcs; ++p) {
        ASSERT_EQ(o.counts[size_t(p)].size(), size_t(c.threadsPerProc)) << "writer " << p;
        for (int t = 0; t < c.threadsPerProc; ++t) {
            const uint32_t n = o.counts[size_t(p)][size_t(t)];
            EXPECT_GT(n, 0u) << "writer " << p << " thread " << t << " wrote nothing";
            for (uint32_t k = 0; k < n; ++k) written.insert(lineId(p, t, k));
            total += n;
        }
    }

    for (int method : {1, 2}) {
        SCOPED_TRACE("final look, method " + std::to_string(method));
        Handle h;
        clog_setAccessMode(h, method);
        ASSERT_EQ(clog_open_file(h, path.c_str(), 0), 0);
        uint32_t first = 0, last = 0;
        ASSERT_EQ(clog_last_abs_rec(h, &last), 0);
        ASSERT_EQ(clog_first_abs_rec(h, &first), 0);
        // Numbers start at 0 and go up by one per line.
        EXPECT_EQ(uint64_t(last) + 1, total);
        std::vector<Delivered> got;
        ASSERT_EQ(clog_read_range(h, first, last - first + 1, collect, &got), 0);
        ASSERT_EQ(got.size(), size_t(last - first + 1));

        std::map<uint32_t, uint32_t> seqOf; // id -> seq
        std::map<uint32_t, uint32_t> idAt;  // seq -> id
        for (size_t i = 0; i < got.size(); ++i) {
            const Delivered &d = got[i];
            ASSERT_EQ(d.seq, first + i);
            uint32_t id = 0;
            const bool whole = d.flags == 0 && wholeLine(d.text, &id);
            const bool tail = c.numLines != 0 && i == 0 && tailOfLine(d.text, &id);
            ASSERT_TRUE(whole || tail) << "line " << d.seq << " flags " << d.flags << ": " << d.text;
            EXPECT_TRUE(written.count(id)) << "line " << d.seq << " was never written: " << hex(id, 8);
            EXPECT_TRUE(seqOf.emplace(id, d.seq).second) << hex(id, 8) << " stored twice";
            idAt[d.seq] = id;
            // By number too: every line through the mapping, a sample
            // through the stream, whose seeks cost a system call each.
            if (method == 1 && i % 16 != 0) continue;
            char *out = nullptr;
            ASSERT_EQ(clog_read_abs_rec(h, d.seq, &out), 0);
            EXPECT_EQ(std::string(out), d.text + "\n");
            std::free(out);
        }
        if (c.numLines == 0) {
            EXPECT_EQ(first, 0u);
            EXPECT_EQ(seqOf.size(), written.size()) << "lines lost";
        } else {
            uint32_t used = 0;
            EXPECT_EQ(clog_get_slots_used(h, &used), 0);
            EXPECT_EQ(used, c.numLines) << "a log that wrapped has every slot in use";
            EXPECT_GT(total, uint64_t(got.size()) * 10) << "the log did not wrap many times";
        }
        // What the readers saw along the way agrees with the numbering.
        for (const auto &[seq, id] : o.found.seen) {
            EXPECT_TRUE(written.count(id)) << "a reader got line " << hex(id, 8) << " that was never written";
            auto it = idAt.find(seq);
            if (it != idAt.end()) {
                EXPECT_EQ(it->second, id) << "line " << seq << " changed";
            } else {
                EXPECT_TRUE(seqOf.emplace(id, seq).second || seqOf[id] == seq) << hex(id, 8) << " seen at two numbers";
            }
        }
        // Each thread's lines in the order it wrote them, pairs together.
        for (int p = 0; p < c.writerProcs; ++p)
            for (int t = 0; t < c.threadsPerProc; ++t) {
                const uint32_t n = o.counts[size_t(p)][size_t(t)];
                uint32_t prevK = 0, prevSeq = 0;
                bool any = false;
                for (uint32_t k = 0; k < n; ++k) {
                    auto it = seqOf.find(lineId(p, t, k));
                    if (it == seqOf.end()) continue;
                    if (any) {
                        EXPECT_LT(prevSeq, it->second) << "thread " << p << "." << t << ": line " << k
                                                        << " stored before line " << prevK;
                    }
                    any = true;
                    prevK = k;
                    prevSeq = it->second;
                }
                for (uint32_t k = 0; k < n;) {
                    const uint32_t id = lineId(p, t, k);
                    const bool pair = inPair(id, k, c.maxPerThread);
                    auto a = seqOf.find(id), b = seqOf.find(id + 1);
                    if (pair && a != seqOf.end() && b != seqOf.end()) {
                        EXPECT_EQ(a->second + 1, b->second) << "the lines of one call were split: " << hex(id, 8);
                    }
                    k += pair ? 2 : 1;
                }
            }
        if (::testing::Test::HasFailure()) return;
    }
}

// Slots needed if every thread wrote all its lines, with room to spare.
uint32_t slotsForAll(const Config &c) {
    uint64_t slots = 0;
    for (int p = 0; p < c.writerProcs; ++p)
        for (int t = 0; t < c.threadsPerProc; ++t)
            for (uint32_t k = 0; k < c.maxPerThread; ++k) slots += slotsFor(lineText(lineId(p, t, k)).size());
    return uint32_t(slots + 16);
}

uint64_t linesWritten(const Outcome &o) {
    uint64_t n = 0;
    for (const auto &v : o.counts)
        for (uint32_t k : v) n += k;
    return n;
}

void runAndCheck(const Config &c) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle h;
        const uint32_t n = c.numLines ? c.numLines : slotsForAll(c);
        ASSERT_EQ(clog_new_file_nl(h, path.c_str(), n, kLineSize), 0);
        ASSERT_EQ(clog_get_num_lines(h), n);
    }
    const Outcome o = runStress(dir, path, c);
    checkOutcome(path, c, o);
    EXPECT_TRUE(otherProcessLocksAtOnce(path)) << "a record lock outlived the processes";
    std::printf("[   info   ] %llu lines written, %llu read by readers, %llu busy-lock retries\n",
                static_cast<unsigned long long>(linesWritten(o)), static_cast<unsigned long long>(o.found.linesRead),
                static_cast<unsigned long long>(o.found.lockRetries));
}

} // namespace

TEST(Stress, ProcessesAndThreadsFillALargeLog) {
    runAndCheck({3, 3, 2, 0, 4000, 3.0, false});
}

TEST(Stress, ProcessesAndThreadsWrapASmallLog) {
    runAndCheck({3, 3, 2, 48, 6000, 3.0, false});
}

TEST(Stress, ThreadsOfOneProcessShareHandles) {
    runAndCheck({1, 4, 2, 40, 6000, 2.0, true});
}
