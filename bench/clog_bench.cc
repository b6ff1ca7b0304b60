// Benchmarks of the clog library, side by side with the system calls that
// each operation cannot do without (the floor) and with what a program would
// use instead of a circular log. After the runs a summary table gives ns per
// line and the ratios; --benchmark_out=FILE writes every run as JSON.
//
// Logs and scratch files go to a fresh directory under $CLOG_BENCH_DIR, or
// $TMPDIR, or /tmp, removed at the end.
#include "clog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#ifdef CLOG_BENCH_SPDLOG
#include "clog_spdlog.hpp"
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#endif

namespace {

constexpr uint32_t kLineLen = 80;          // text bytes per line
constexpr uint32_t kAppendSlots = 100000;  // logs appended to
constexpr uint32_t kDumpSlots = 100000;    // the log read and dumped
constexpr uint32_t kOpenSlots = 1000000;   // the log opened
constexpr uint32_t kBatch = 1000;          // lines per call in the batch runs
constexpr int kContenders = 3;             // processes appending beside us
constexpr int kContendedAppends = 20000;   // appends timed under contention

// Set once in main before any benchmark runs; pathOf puts it before each file name, so every log
// and scratch file is made inside the one directory that main removes.
std::string gDir;
// Lines per iteration of each benchmark, for the summary.
std::map<std::string, double> gLinesPerIter;

// Built on the first call and kept until the program ends, so the c_str() pointers that the timed
// loops take once stay valid. The literal has 75 characters and the loop adds five dots to reach
// 80.
const std::string &line80() {
    static const std::string s = [] {
        std::string t = "clog benchmark line: the quick brown fox jumps over the lazy dog 0123456789";
        while (t.size() < kLineLen) t += '.';
        // Changes nothing at the present length; it cuts the text if the literal is ever made
        // longer than kLineLen, so that the result is exactly kLineLen bytes either way.
        t.resize(kLineLen);
        return t;
    }();
    return s;
}

// kBatch lines, each followed by a newline.
const std::string &batch() {
    // 1000 lines of 81 bytes, newline included, make 81,000 bytes. newLog relies on the equal line
    // length to cut a shorter batch from the front.
    static const std::string s = [] {
        std::string t;
        for (uint32_t i = 0; i < kBatch; ++i) t += line80() + "\n";
        return t;
    }();
    return s;
}

// The name is joined to gDir without a check for clashes, so two benchmarks that must not share a
// file need different names.
std::string pathOf(const std::string &name) { return gDir + "/" + name; }

// CLOCK_MONOTONIC is one clock for the whole system, so times noted in different processes can be
// compared and subtracted, which appendNonstop and callNonstop depend on. A double holds whole
// nanoseconds exactly up to 2^53, about 104 days of clock time; beyond that the step grows to 2
// ns.
double nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A new log of `slots` slots of kLineLen bytes holding `lines` lines.
std::string newLog(const std::string &name, uint32_t slots, uint64_t lines) {
    // Only the path is handed back: the file is made anew, filled in batches and its handle
    // destroyed, so callers open it in whatever way they want to measure.
    const std::string path = pathOf(name);
    // Removes what an earlier run under the same name left, since benchmarks are entered several
    // times while the iteration count is being found. A missing file is no error here.
    unlink(path.c_str());
    ClogObject *h = clog_create();
    int rc = clog_new_file_nl(h, path.c_str(), slots, kLineLen);
    if (rc != 0) {
        std::fprintf(stderr, "clog_new_file_nl %s: %s\n", path.c_str(), clog_error_str(rc));
        std::exit(1);
    }
    // Asking for more lines than slots makes the log wrap. With lines at 0 the loop is skipped and
    // the log stays empty, as the append benchmarks want it.
    for (uint64_t done = 0; done < lines;) {
        // For 1500 lines the first pass writes 1000 and the second 500, the second being the first
        // 500 * 81 = 40,500 bytes of the batch. The temporary string made for that lives until the
        // call returns.
        const uint64_t n = std::min<uint64_t>(kBatch, lines - done);
        rc = n == kBatch ? clog_write_rec(h, batch().c_str())
                         : clog_write_rec(h, batch().substr(0, n * (kLineLen + 1)).c_str());
        if (rc != 0) {
            std::fprintf(stderr, "clog_write_rec: %s\n", clog_error_str(rc));
            std::exit(1);
        }
        done += n;
    }
    clog_destroy(h);
    return path;
}

// Logs shared by several read benchmarks, made on first use.
const std::string &dumpLog() {
    // 150,000 lines go into 100,000 slots, so the log has wrapped, its first line is no longer
    // number one, and a dump has to cross the end of the file. Callers fetch the path before their
    // timed loop, which keeps the filling off the clock.
    static const std::string p = newLog("dump.log", kDumpSlots, kDumpSlots + kDumpSlots / 2);
    return p;
}
const std::string &openLog() {
    // 1,300,000 lines in 1,000,000 slots leave the newest line well inside the file and not at its
    // end, so opening has to deal with a wrapped log.
    static const std::string p = newLog("open.log", kOpenSlots, kOpenSlots + kOpenSlots * 3 / 10);
    return p;
}

// An open handle; method 1 = stream, 2 = mapping.
struct Log {
    // The initializer runs before the constructor's body, so the handle exists by the time the
    // access mode is set.
    ClogObject *h = clog_create();
    // The mode is 1 where the benchmarks append and 0 where they only read. The constructor either
    // gives an open log or ends the program, so users of the struct need no check of their own.
    Log(const std::string &path, int method, int mode) {
        // The access mode has to be chosen before the file is opened. Any method but 1 leaves the
        // handle as clog_create made it.
        if (method == 1) clog_setAccessMode(h, 1);
        int rc = clog_open_file(h, path.c_str(), mode);
        if (rc != 0) {
            std::fprintf(stderr, "clog_open_file %s: %s\n", path.c_str(), clog_error_str(rc));
            std::exit(1);
        }
    }
    ~Log() { clog_destroy(h); }
    // The destructor destroys the handle, so a copy would destroy the same one twice.
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
};

// A whole-file lock; with `cover`, a lock from that many bytes before the
// end on, which the kernel refuses on a shorter file (the size check the
// library's lock makes).
int setLock(int fd, short type, off_t cover = 0) {
    // Zeroing the struct first leaves no field undefined; only type and range matter to F_SETLK.
    struct flock fl = {};
    fl.l_type = type;
    // With cover equal to the expected size the range starts at byte 0 of a file of that size.
    // Example: cover 1000 on a 1000-byte file starts at 0, but on a 900-byte file it would start
    // at -100, and fcntl fails with EINVAL, so a single call both locks and checks the size.
    fl.l_whence = cover ? SEEK_END : SEEK_SET;
    fl.l_start = -cover;
    // A length of zero means up to the end of the file, however far it grows. An unlock with no
    // cover therefore releases a lock that was taken with one.
    fl.l_len = 0;
    // F_SETLK does not wait: when another process holds a conflicting lock the call returns -1 at
    // once, which the floors count as a failed call. Their files are private to them, so there is
    // no one to conflict with.
    return fcntl(fd, F_SETLK, &fl);
}

// ---- The library ------------------------------------------------------

void appendOne(benchmark::State &st, int method) {
    // Making and opening the log happens before the loop, so only the appends are timed. The one
    // handle stays open throughout, and once 100,000 appends are done the log simply goes round
    // again.
    Log log(newLog("append1.log", kAppendSlots, 0), method, 1);
    const char *line = line80().c_str();
    for (auto _ : st) {
        if (clog_write_rec(log.h, line) != 0) {
            // SkipWithError only marks the run as failed; a range-for loop over the state has to
            // be left explicitly, hence the break here and in the other loops.
            st.SkipWithError("clog_write_rec failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}

// One iteration hands over 1000 newline-separated lines in a single call. The reported time is
// thus per call, and the summary divides it by the kBatch that was registered with the name.
void appendBatch(benchmark::State &st, int method) {
    Log log(newLog("append1000.log", kAppendSlots, 0), method, 1);
    const char *buf = batch().c_str();
    for (auto _ : st) {
        if (clog_write_rec(log.h, buf) != 0) {
            st.SkipWithError("clog_write_rec failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * kBatch);
}

// Where a dump goes: a buffer written out to /dev/null when full, as a
// program that copies the log to its output would do.
struct Sink {
    int fd = open("/dev/null", O_WRONLY);
    // 64 KiB, the same block size catRead uses, so both dumps make write calls of similar size.
    std::vector<char> buf = std::vector<char>(1 << 16);
    size_t used = 0;
    // Closes without draining: whoever uses the sink must call drain at the end of an iteration,
    // or its last lines are never written and the next iteration pays for them.
    ~Sink() { close(fd); }
    void put(const char *p, size_t n) {
        // The extra 1 is the newline added below. Lines of 80 bytes take 81, so 809 of them fill
        // 65,529 of the 65,536 bytes and the 810th drains first. The buffer does not grow, so n
        // must stay below its size.
        if (used + n + 1 > buf.size()) drain();
        std::memcpy(buf.data() + used, p, n);
        used += n;
        buf[used++] = '\n';
    }
    void drain() {
        // An empty buffer makes no system call, so draining twice costs nothing. A failed write
        // ends the program, since a dump timed without its output would mean nothing.
        if (used && write(fd, buf.data(), used) < 0) std::abort();
        used = 0;
    }
};

// The callback readRange gives to the library: ctx must be the Sink passed along with it. The
// length comes as an argument, so no strlen is needed per line, unlike in readEach.
int sinkLine(void *ctx, uint32_t, const char *text, size_t len, int) {
    static_cast<Sink *>(ctx)->put(text, len);
    return 0;
}

void readRandom(benchmark::State &st, int method) {
    Log log(dumpLog(), method, 0);
    uint32_t first = 0, last = 0;
    // The log has wrapped, so the valid numbers do not start at a fixed value; both ends are asked
    // for before timing.
    clog_first_abs_rec(log.h, &first);
    clog_last_abs_rec(log.h, &last);
    // The fixed seed gives the mapping and the stream runs, and repeated runs, the same order of
    // records.
    std::mt19937 rng(12345);
    // The numbers are drawn in advance so that the generator's cost is not part of the timing.
    std::vector<uint32_t> seqs(4096);
    // Both ends are included, hence the + 1: with 100,000 records the remainder is 0 to 99,999 and
    // the result runs from first to last.
    for (auto &s : seqs) s = first + rng() % (last - first + 1);
    size_t i = 0;
    for (auto _ : st) {
        char *out = nullptr;
        // Masking with 4095 works as a remainder because the table has 4096 entries, a power of
        // two: read 4096 uses entry 0 again. Changing the table's size means changing the mask
        // with it.
        if (clog_read_abs_rec(log.h, seqs[i++ & 4095], &out) != 0) {
            st.SkipWithError("clog_read_abs_rec failed");
            break;
        }
        // Each read hands back a buffer that the caller frees, so the timing includes the
        // allocation and its release.
        std::free(out);
    }
    st.SetItemsProcessed(st.iterations());
}

// The whole log goes through one library call and a callback per line; readEach does the same dump
// with one call per line, so the pair shows what the range call saves.
void readRange(benchmark::State &st) {
    Log log(dumpLog(), 2, 0);
    uint32_t first = 0;
    clog_first_abs_rec(log.h, &first);
    Sink sink;
    for (auto _ : st) {
        // UINT32_MAX as the upper number asks for everything from first on without looking up the
        // last one.
        if (clog_read_range(log.h, first, UINT32_MAX, sinkLine, &sink) != 0) {
            st.SkipWithError("clog_read_range failed");
            break;
        }
        // Draining inside the iteration charges each dump with all of its own output.
        sink.drain();
    }
    st.SetItemsProcessed(st.iterations() * kDumpSlots);
}

void readEach(benchmark::State &st) {
    Log log(dumpLog(), 2, 0);
    uint32_t first = 0, last = 0;
    clog_first_abs_rec(log.h, &first);
    clog_last_abs_rec(log.h, &last);
    Sink sink;
    for (auto _ : st) {
        // The test for the last record stands at the end of the body and not in the loop's
        // condition, so the loop also ends properly if last is UINT32_MAX, where s <= last would
        // hold forever.
        for (uint32_t s = first;; ++s) {
            char *out = nullptr;
            if (clog_read_abs_rec(log.h, s, &out) != 0) {
                st.SkipWithError("clog_read_abs_rec failed");
                // A break would leave only the inner loop, so the function returns; the
                // destructors of the sink and the log clean up.
                return;
            }
            // The text's last byte is left off because put adds a newline of its own. This needs a
            // text of at least one byte, or the length would wrap around.
            sink.put(out, std::strlen(out) - 1);
            std::free(out);
            if (s == last) break;
        }
        sink.drain();
    }
    st.SetItemsProcessed(st.iterations() * kDumpSlots);
}

void openWrapped(benchmark::State &st, int method) {
    // Fetched before the loop, so that filling the million slots on first use is not timed.
    const std::string &path = openLog();
    // One handle is opened and closed over and over, so creating and destroying it is not part of
    // the figure.
    ClogObject *h = clog_create();
    for (auto _ : st) {
        // Set again before every open and therefore timed with it, in the stream runs only.
        if (method == 1) clog_setAccessMode(h, 1);
        if (clog_open_file(h, path.c_str(), 0) != 0) {
            st.SkipWithError("clog_open_file failed");
            break;
        }
        clog_close_file(h);
    }
    clog_destroy(h);
}

// One append timed while kContenders other processes append to the same
// log: without pause, or pausing `pause` microseconds after each append (the
// measured process too, off the clock), so that the lock is mostly free.
struct Shared {
    // Lies in an anonymous shared mapping that the children inherit through fork. Atomics work
    // between processes there as long as they are lock-free. ready counts the children that have
    // opened the log.
    std::atomic<int> ready;
    std::atomic<int> stop;
    std::atomic<uint64_t> appends;
    // Counts only appends given up with CLOG_ERR_LOCK, the outcome the summary wants to see at
    // zero.
    std::atomic<uint64_t> failures;
};

void sleepMicros(long us) {
    // The whole pause goes into the nanosecond field, which must stay below one second, so us has
    // to be under 1,000,000. A pause of 100 becomes 100,000 ns.
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

// Processes appending nonstop, each timing every one of its own appends:
// `procs` of them at once, or one alone for the rate and the tail they are
// held against. Every latency goes into shared memory, so that the
// percentiles are those of all appends made.
constexpr int kNonstopAppends = 50000; // appends per process

struct NonstopShared {
    // Children count themselves in here once their log is open; the parent raises go when all
    // have, so process start and opening stay out of the measured span.
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<uint64_t> failures;
    std::atomic<uint64_t> others;
    // Each process writes only its own entry, so plain doubles do. Eight entries limit procs to 8,
    // the largest number registered.
    double start[8], end[8];
    // Followed by procs * kNonstopAppends latencies in microseconds (floats).
};

void appendNonstop(benchmark::State &st, int procs) {
    // One mapping holds the header and then a block of 50,000 floats per process; eight processes
    // need 1.6 MB for the latencies.
    const size_t bytes = sizeof(NonstopShared) + sizeof(float) * size_t(procs) * kNonstopAppends;
    for (auto _ : st) {
        // Every iteration starts on a new log; the benchmarks are registered with a single
        // iteration, as one already holds all the appends.
        const std::string path = newLog("nonstop.log", kAppendSlots, 0);
        void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            st.SkipWithError("mmap failed");
            return;
        }
        // Placement new with empty braces sets counters and flags to zero, which must happen
        // before the first fork.
        auto *sh = new (mem) NonstopShared{};
        auto *latencies = reinterpret_cast<float *>(static_cast<char *>(mem) + sizeof(NonstopShared));
        std::vector<pid_t> kids;
        for (int k = 0; k < procs; ++k) {
            const pid_t pid = fork();
            // The parent notes the child and goes on forking. A child falls through to the code
            // below and leaves by _exit, so it never gets back into this loop or the benchmark's.
            if (pid != 0) {
                kids.push_back(pid);
                continue;
            }
            // Each child opens the log after the fork, so the processes share only the file, as
            // separate programs would, and no handle state.
            ClogObject *h = clog_create();
            // _exit skips the exit handlers and stdio buffers copied from the parent; with exit,
            // console output still buffered at the fork could be printed a second time.
            if (clog_open_file(h, path.c_str(), 1) != 0) _exit(1);
            const char *line = line80().c_str();
            // Process k has its own stretch of the array: k = 2 starts at float 100,000. No two
            // processes write the same element, so no atomics are needed.
            float *lat = latencies + size_t(k) * kNonstopAppends;
            sh->ready.fetch_add(1);
            // Spinning, not sleeping, lets the processes start within a very short time of each
            // other once go is set.
            while (!sh->go.load()) {
            }
            sh->start[k] = nowNs();
            for (int i = 0; i < kNonstopAppends; ++i) {
                const double a = nowNs();
                const int rc = clog_write_rec(h, line);
                // The time of a failed append is kept too, so waits that ended in a lost lock show
                // up in the percentiles. Dividing by 1e3 turns nanoseconds into microseconds.
                lat[i] = static_cast<float>((nowNs() - a) / 1e3);
                // A lock given up is a result to report, while any other error makes the whole run
                // invalid. Relaxed order is enough because the parent reads the totals only after
                // the children have ended.
                if (rc == CLOG_ERR_LOCK) sh->failures.fetch_add(1, std::memory_order_relaxed);
                else if (rc != 0) sh->others.fetch_add(1, std::memory_order_relaxed);
            }
            sh->end[k] = nowNs();
            clog_destroy(h);
            _exit(0);
        }
        while (sh->ready.load() < procs) usleep(100);
        sh->go.store(1);
        // Everything below reads what the children wrote without further synchronisation, so all
        // of them must have ended first.
        for (pid_t p : kids) waitpid(p, nullptr, 0);
        // The span runs from the earliest start to the latest end, so the combined rate also pays
        // for stretches in which some processes had already finished.
        double t0 = sh->start[0], t1 = sh->end[0];
        for (int k = 1; k < procs; ++k) {
            t0 = std::min(t0, sh->start[k]);
            t1 = std::max(t1, sh->end[k]);
        }
        // Copied out, like the two counts, before the mapping goes away.
        std::vector<float> lat(latencies, latencies + size_t(procs) * kNonstopAppends);
        const uint64_t failures = sh->failures.load(), others = sh->others.load();
        munmap(mem, bytes);
        if (others) st.SkipWithError("clog_write_rec failed");
        // Registered with manual time, so this span in seconds is the iteration's time; the
        // forking, waiting and sorting around it are not counted.
        st.SetIterationTime((t1 - t0) / 1e9);
        std::sort(lat.begin(), lat.end());
        // Takes the element at the rounded-down rank of the sorted list. With 50,000 latencies the
        // 99th percentile is 0.99 * 49,999 = 49,499.01, so element 49,499.
        auto pct = [&](double q) { return double(lat[static_cast<size_t>(q * double(lat.size() - 1))]); };
        st.counters["median_us"] = pct(0.5);
        st.counters["p99_us"] = pct(0.99);
        st.counters["p999_us"] = pct(0.999);
        st.counters["max_us"] = lat.back();
        st.counters["lock_failures"] = static_cast<double>(failures);
        // Only appends that were stored count towards the rate.
        st.counters["per_s"] = double(lat.size() - failures) / ((t1 - t0) / 1e9);
    }
}

void appendContended(benchmark::State &st, long pause) {
    // Order matters: the log is made, the children are forked and have it open, and only then does
    // this process open its own handle and start timing, so that every timed append meets the full
    // competition.
    const std::string path = newLog("contended.log", kAppendSlots, 0);
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        st.SkipWithError("mmap failed");
        return;
    }
    auto *sh = new (mem) Shared{};
    std::vector<pid_t> kids;
    for (int k = 0; k < kContenders; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            ClogObject *h = clog_create();
            if (clog_open_file(h, path.c_str(), 1) != 0) _exit(1);
            sh->ready.fetch_add(1);
            const char *line = line80().c_str();
            // Looked at once per append, so a child stops after at most one more append and pause.
            // Relaxed order will do, as no other data hangs on the flag.
            while (!sh->stop.load(std::memory_order_relaxed)) {
                const int rc = clog_write_rec(h, line);
                if (rc == 0) sh->appends.fetch_add(1, std::memory_order_relaxed);
                else if (rc == CLOG_ERR_LOCK) sh->failures.fetch_add(1, std::memory_order_relaxed);
                // The children pause like the measured process, so in the paced run all four leave
                // the lock alone for most of the time.
                if (pause) sleepMicros(pause);
            }
            clog_destroy(h);
            _exit(0);
        }
        kids.push_back(pid);
    }
    while (sh->ready.load() < kContenders) usleep(100);

    Log log(path, 2, 1);
    const char *line = line80().c_str();
    std::vector<double> lat;
    // Room for every iteration from the start, so that growing the vector does not put irregular
    // gaps between the appends.
    lat.reserve(static_cast<size_t>(st.max_iterations));
    uint64_t failures = 0, others = 0;
    // The children have been appending since they opened the log. Taking their counts now and
    // subtracting them later leaves only what fell between t0 and t1.
    const uint64_t kidsBefore = sh->appends.load();
    const uint64_t kidFailsBefore = sh->failures.load();
    const double t0 = nowNs();
    for (auto _ : st) {
        const double a = nowNs();
        const int rc = clog_write_rec(log.h, line);
        const double took = nowNs() - a;
        lat.push_back(took);
        // Only the append itself is reported as the iteration's time; storing the latency,
        // counting and pausing happen outside it.
        st.SetIterationTime(took / 1e9);
        if (rc == CLOG_ERR_LOCK) ++failures;
        else if (rc != 0) ++others;
        if (pause) sleepMicros(pause);
    }
    const double t1 = nowNs();
    // Read before stop is raised, so the counts belong to the same span as t1 and leave out the
    // children's last appends.
    const uint64_t kidAppends = sh->appends.load() - kidsBefore;
    const uint64_t kidFails = sh->failures.load() - kidFailsBefore;
    sh->stop.store(1);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    munmap(mem, sizeof(Shared));
    if (others) st.SkipWithError("clog_write_rec failed");

    std::sort(lat.begin(), lat.end());
    // An empty list, possible when no iteration ran, gives 0; without the test size() - 1 would
    // wrap to a huge index.
    auto pct = [&](double q) { return lat.empty() ? 0 : lat[static_cast<size_t>(q * (lat.size() - 1))]; };
    st.counters["median_us"] = pct(0.5) / 1e3;
    st.counters["p99_us"] = pct(0.99) / 1e3;
    st.counters["p999_us"] = pct(0.999) / 1e3;
    st.counters["max_us"] = lat.empty() ? 0 : lat.back() / 1e3;
    st.counters["lock_failures"] = static_cast<double>(failures);
    // This process's failures together with those of the children in the measured span; the
    // counter before it has this process's alone.
    st.counters["lock_failures_all"] = static_cast<double>(failures + kidFails);
    // Stored appends of all four processes over the wall-clock span, pauses included: 10,000 own
    // appends and 30,000 by the children in 2 s give 20,000 per second.
    st.counters["combined_per_s"] =
        static_cast<double>(st.iterations() - failures + kidAppends) / ((t1 - t0) / 1e9);
    st.SetItemsProcessed(st.iterations());
}

// ---- The floor: the system calls one operation must make ---------------

enum FloorPart {
    // The lock, msync, futimens and unlock without a size check, which is what the summary calls
    // the floor. The parts measured alone are compared with it as shares.
    kAll,
    kLockUnlock,
    kMsync,
    kFutimens,
    kFstat,
    kAllAndFstat,
    // Adds the memory an append has to touch to the five calls, so the summary can tell that cost
    // apart from the library's own work.
    kAllFstatAndSlot,
    kReadLock,
    kReadLockAndFstat
};

// A fresh log of kAppendSlots slots, open for writing and mapped, as the
// library holds one: what the floors make their calls on.
struct MappedLog {
    explicit MappedLog(const char *name) {
        // newLog has closed its handle by the time the file is opened here, so the descriptor and
        // the mapping below are the only ones the floors deal with.
        fd = open(newLog(name, kAppendSlots, 0).c_str(), O_RDWR);
        struct stat sb;
        // A constructor that stops here leaves map at MAP_FAILED, so ok() is false and the
        // destructor closes only what was opened.
        if (fd < 0 || fstat(fd, &sb) != 0) return;
        len = static_cast<size_t>(sb.st_size);
        // The whole file is mapped, since the floors call msync over all of it.
        map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ~MappedLog() {
        if (map != MAP_FAILED) munmap(map, len);
        if (fd >= 0) close(fd);
    }
    MappedLog(const MappedLog &) = delete;
    MappedLog &operator=(const MappedLog &) = delete;
    bool ok() const { return fd >= 0 && map != MAP_FAILED; }
    // These starting values are what ok() and the destructor test, so they must be in place before
    // the constructor can return early.
    int fd = -1;
    size_t len = 0;
    void *map = MAP_FAILED;
};

void floorCalls(benchmark::State &st, FloorPart part) {
    // Each entry makes its own new log. kAllFstatAndSlot writes raw bytes over its slots, so the
    // file must not be passed on as a readable log.
    const MappedLog log("floor.log");
    if (!log.ok()) {
        st.SkipWithError("open or mmap failed");
        return;
    }
    const int fd = log.fd;
    const size_t len = log.len;
    void *const map = log.map;
    struct stat sb;
    bool ok = true;
    // For kAllFstatAndSlot: the memory an append touches besides, the
    // newest slot's header and the next one's, and the next slot written.
    const size_t L = kLineLen + 17;
    char *slots = static_cast<char *>(map) + 85;
    char image[L], header[32];
    std::memset(image, 'x', L);
    size_t slot = 0;
    for (auto _ : st) {
        switch (part) {
        case kAllFstatAndSlot: {
            ok = setLock(fd, F_WRLCK) == 0 && fstat(fd, &sb) == 0;
            // After slot 99,999 the next one is 0, so the copies go round the mapping as appends
            // to a circular log do.
            const size_t next = slot + 1 == kAppendSlots ? 0 : slot + 1;
            std::memcpy(header, slots + slot * L, 16);
            std::memcpy(header + 16, slots + next * L, 16);
            // The headers are not used otherwise; without this the compiler could drop both copies
            // and the memory cost would vanish from the floor.
            benchmark::DoNotOptimize(header);
            std::memcpy(slots + next * L, image, L);
            // Makes the compiler treat the slot just written as read by someone, so the store is
            // neither dropped nor moved past this point.
            benchmark::ClobberMemory();
            slot = next;
            // Keeps the result of the lock and fstat above: if either failed, the remaining calls
            // are not made and the loop ends.
            ok = ok && msync(map, len, MS_ASYNC) == 0 && futimens(fd, nullptr) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        }
        case kAll:
            // The chain stops at the first call that fails, possibly with the lock held; closing
            // the descriptor in ~MappedLog drops it, as closing does for every lock of this kind.
            ok = setLock(fd, F_WRLCK) == 0 && msync(map, len, MS_ASYNC) == 0 &&
                 futimens(fd, nullptr) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kAllAndFstat:
            ok = setLock(fd, F_WRLCK) == 0 && fstat(fd, &sb) == 0 && msync(map, len, MS_ASYNC) == 0 &&
                 futimens(fd, nullptr) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kLockUnlock:
            ok = setLock(fd, F_WRLCK) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kReadLock:
            ok = setLock(fd, F_RDLCK) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kReadLockAndFstat:
            ok = setLock(fd, F_RDLCK) == 0 && fstat(fd, &sb) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kMsync:
            ok = msync(map, len, MS_ASYNC) == 0;
            break;
        case kFutimens:
            ok = futimens(fd, nullptr) == 0;
            break;
        case kFstat:
            ok = fstat(fd, &sb) == 0;
            break;
        }
        if (!ok) {
            st.SkipWithError("system call failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}

// Dumping the log file itself: read(2) into a buffer, written to /dev/null.
void catRead(benchmark::State &st) {
    const std::string &path = dumpLog();
    const int out = open("/dev/null", O_WRONLY);
    std::vector<char> buf(1 << 16);
    for (auto _ : st) {
        // Opening and closing the file belong to the iteration, as a program dumping the log would
        // do both.
        const int fd = open(path.c_str(), O_RDONLY);
        ssize_t n;
        // Copies the file's bytes in file order without locks and without looking at records. The
        // summary holds the other dumps against this run.
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            if (write(out, buf.data(), static_cast<size_t>(n)) < 0) std::abort();
        close(fd);
    }
    close(out);
    st.SetItemsProcessed(st.iterations() * kDumpSlots);
}

// The same with the cat program, process start included.
void catExec(benchmark::State &st) {
    const std::string &path = dumpLog();
    for (auto _ : st) {
        pid_t pid = fork();
        if (pid == 0) {
            const int out = open("/dev/null", O_WRONLY);
            // cat writes to descriptor 1, so that is pointed at /dev/null in the child before the
            // program is replaced.
            dup2(out, 1);
            execlp("cat", "cat", path.c_str(), static_cast<char *>(nullptr));
            // Reached only if cat could not be started. The status 127 is then seen by the parent,
            // which reports the run as failed.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The exit status means something only after a normal end, so a cat ended by a signal has
        // to be caught by the first test.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            st.SkipWithError("cat failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * kDumpSlots);
}

// ---- What a program would use instead -----------------------------------

// Files that only grow are cut back now and then, off the clock, so that a
// long run does not fill the disk.
constexpr off_t kCutAt = off_t{64} << 20;

void writeAppend(benchmark::State &st) {
    const std::string path = pathOf("oappend.txt");
    // O_APPEND puts every write at the current end, so after the cut below the next line lands at
    // byte 0 without a seek.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const std::string line = line80() + "\n";
    off_t size = 0;
    for (auto _ : st) {
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            st.SkipWithError("write failed");
            break;
        }
        if ((size += static_cast<off_t>(line.size())) > kCutAt) {
            st.PauseTiming();
            if (ftruncate(fd, 0) != 0) std::abort();
            size = 0;
            st.ResumeTiming();
        }
    }
    close(fd);
    unlink(path.c_str());
    st.SetItemsProcessed(st.iterations());
}

void fwriteLines(benchmark::State &st, bool flush) {
    const std::string path = pathOf("fwrite.txt");
    FILE *f = std::fopen(path.c_str(), "w");
    const std::string line = line80() + "\n";
    off_t size = 0;
    for (auto _ : st) {
        // With one element of the line's length, fwrite returns 1 or 0, never a partial count. The
        // flush is tried only when asked for and when the write went well.
        if (std::fwrite(line.data(), line.size(), 1, f) != 1 || (flush && std::fflush(f) != 0)) {
            st.SkipWithError("fwrite failed");
            break;
        }
        if ((size += static_cast<off_t>(line.size())) > kCutAt) {
            st.PauseTiming();
            // The buffer is emptied before the cut, or its old lines would be written after it.
            std::fflush(f);
            if (ftruncate(fileno(f), 0) != 0) std::abort();
            // Unlike O_APPEND, this stream keeps its own position. Without going back to the start
            // the next write would land at the old offset and leave a hole of 64 MiB before it.
            std::rewind(f);
            size = 0;
            st.ResumeTiming();
        }
    }
    // Closing writes out what is still buffered, after the timing has ended, so in the run without
    // flushes the last partial buffer is not charged.
    std::fclose(f);
    unlink(path.c_str());
    st.SetItemsProcessed(st.iterations());
}

#ifdef CLOG_BENCH_SPDLOG
// The rotating sink keeps two files of 64 MiB. `pattern` empty keeps the
// logger's default pattern (time, name and level before each line).
void spdlogRotating(benchmark::State &st, bool flush, const char *pattern) {
    const std::string path = pathOf("spdlog.txt");
    {
        // The last argument keeps one rotated file beside the current one, which is why two names
        // are removed at the end.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kCutAt, 1);
        spdlog::logger lg("bench", sink);
        // An empty string means no pattern is set at all, which is different from setting an empty
        // one.
        if (*pattern) lg.set_pattern(pattern);
        if (flush) lg.flush_on(spdlog::level::info);
        // Passed as a string view so that the logger takes the text as it is and does not parse it
        // as a format string.
        const spdlog::string_view_t line(line80().data(), line80().size());
        for (auto _ : st) lg.log(spdlog::level::info, line);
        // Runs after the loop and so off the clock. The block around the logger then closes the
        // file before its names are removed.
        lg.flush();
    }
    unlink(path.c_str());
    // Exists only if the run was long enough to rotate; otherwise unlink fails and the result is
    // ignored.
    unlink(pathOf("spdlog.1.txt").c_str());
    st.SetItemsProcessed(st.iterations());
}

// The same logger over the circular log's sink, default pattern: every
// message is stored (and visible to other processes) when the call returns,
// so its peer is the rotating sink flushed per line. Slots of 128 bytes
// hold the pattern's prefix and the line in one chunk.
void spdlogClogSink(benchmark::State &st) {
    const std::string path = pathOf("spdlog_sink.log");
    // A log left by an earlier entry of this benchmark is removed, so that the sink starts without
    // a file.
    unlink(path.c_str());
    {
        auto sink = std::make_shared<clog::spdlog_sink_mt>(path, kAppendSlots, 128);
        spdlog::logger lg("bench", sink);
        bool failed = false;
        // spdlog catches what a sink throws and passes it to this handler, and log() returns
        // nothing, so the flag is the only way for the loop to learn that a line was not stored.
        lg.set_error_handler([&](const std::string &) { failed = true; });
        const spdlog::string_view_t line(line80().data(), line80().size());
        for (auto _ : st) {
            lg.log(spdlog::level::info, line);
            if (failed) {
                st.SkipWithError("the sink failed");
                break;
            }
        }
    }
    unlink(path.c_str());
    st.SetItemsProcessed(st.iterations());
}
#endif

void syslogLines(benchmark::State &st) {
    // LOG_NDELAY connects at once, which keeps the connection out of the first timed call.
    openlog("clog_bench", LOG_NDELAY, LOG_USER);
    const char *line = line80().c_str();
    // The text goes through %s so that a percent sign in it could not be read as a format. syslog
    // returns nothing, so this run cannot report failures.
    for (auto _ : st) syslog(LOG_INFO, "%s", line);
    closelog();
    st.SetItemsProcessed(st.iterations());
}

// ---- The calls an append and a read make, and threads at once ------------

// The floors of the ways the size can be checked, without msync: with a
// seek to the end (kAppendSeek, kReadSeek), or by the lock's own range, as
// the library checks it on Linux (kAppendSized, kReadSized), the time update
// after the unlock as the library makes it. (floor/append+fstat are the five
// calls of an append that asks fstat and msync.)
// kAppendSizedEvent is what an append makes within a tick of the coarse
// clock: the time update is then a one-byte write of a header byte with its
// own value (the space after the creation time).
enum SizeCheckFloor { kAppendSeek, kReadSeek, kAppendSized, kAppendSizedEvent, kReadSized, kLseek };
constexpr off_t kHeaderSpaceAt = 29;

void floorSizeCheck(benchmark::State &st, SizeCheckFloor part) {
    const MappedLog log("floorsized.log");
    if (!log.ok()) {
        st.SkipWithError("open or mmap failed");
        return;
    }
    const int fd = log.fd;
    // Passed to setLock as cover. On a file of just this size the range starts at byte 0, so the
    // lock covers the whole file and checks its size at the same time.
    const off_t len = static_cast<off_t>(log.len);
    char space = 0;
    // The byte is read first so that the event floor can write the same value back and leave the
    // header unchanged. If it is not a space the offset does not fit the file's layout, and
    // nothing is measured.
    bool ok = pread(fd, &space, 1, kHeaderSpaceAt) == 1 && space == ' ';
    if (!ok) {
        st.SkipWithError("no header space to rewrite");
        return;
    }
    for (auto _ : st) {
        switch (part) {
        case kAppendSeek:
            ok = setLock(fd, F_WRLCK) == 0 && lseek(fd, 0, SEEK_END) >= 0 && futimens(fd, nullptr) == 0 &&
                 setLock(fd, F_UNLCK) == 0;
            break;
        case kReadSeek:
            ok = setLock(fd, F_RDLCK) == 0 && lseek(fd, 0, SEEK_END) >= 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kAppendSized:
            // The unlock comes before the time update, so another process could take the lock
            // while futimens is still running; the seek version above keeps the lock over both.
            ok = setLock(fd, F_WRLCK, len) == 0 && setLock(fd, F_UNLCK) == 0 && futimens(fd, nullptr) == 0;
            break;
        case kAppendSizedEvent:
            ok = setLock(fd, F_WRLCK, len) == 0 && setLock(fd, F_UNLCK) == 0 && pwrite(fd, &space, 1, kHeaderSpaceAt) == 1;
            break;
        case kReadSized:
            ok = setLock(fd, F_RDLCK, len) == 0 && setLock(fd, F_UNLCK) == 0;
            break;
        case kLseek:
            ok = lseek(fd, 0, SEEK_END) >= 0;
            break;
        }
        if (!ok) {
            st.SkipWithError("system call failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}

// Latencies of calls: 32 buckets per power of two of nanoseconds, so a
// percentile is known within about 3 %.
struct Histogram {
    static constexpr int kSub = 32;
    // Plain counters: every caller has a histogram of its own and they are added up only after the
    // callers have finished.
    uint64_t n[64 * kSub];

    // Below 32 each value has its own bucket. Above, e is the top bit's position and the next five
    // bits choose one of 32 steps. For v = 1000, e is 9, 1000 >> 4 is 62, and the index is 5 * 32
    // + 30 = 190. The largest 64-bit value gives 1919, inside the array.
    static int index(uint64_t v) {
        if (v < kSub) return static_cast<int>(v);
        const int e = 63 - __builtin_clzll(v);
        return (e - 4) * kSub + static_cast<int>((v >> (e - 5)) - kSub);
    }
    // The middle of bucket i.
    static double middle(int i) {
        if (i < kSub) return i;
        const int e = i / kSub + 4;
        const double lo = static_cast<double>(static_cast<uint64_t>(i % kSub + kSub) << (e - 5));
        return lo + static_cast<double>(uint64_t{1} << (e - 5)) / 2;
    }
    void add(uint64_t v) { ++n[index(v)]; }
};

double percentile(const std::vector<const Histogram *> &hs, double q) {
    uint64_t total = 0;
    for (const Histogram *h : hs)
        for (uint64_t c : h->n) total += c;
    if (total == 0) return 0;
    // A rank counted from zero: with 1000 calls and q = 0.99 it is 989, so the answer is the
    // bucket in which the running total first exceeds 989, the one holding the 990th shortest
    // call.
    const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (int i = 0; i < 64 * Histogram::kSub; ++i) {
        // Summing bucket by bucket over all histograms gives the percentile of all calls together,
        // which averaging each caller's own percentile would not.
        for (const Histogram *h : hs) seen += h->n[i];
        if (seen > want) return Histogram::middle(i);
    }
    return 0;
}

// What the threads of one process call back to back: call(t) for thread t,
// 0 when it succeeded, CLOG_ERR_LOCK for a lock given up, else a failure.
struct Caller {
    // The objects are deleted through a pointer to this base, so the destructor has to be virtual.
    virtual ~Caller() = default;
    // Called by all threads of a process at the same time on one object. thread counts from 0
    // within the process and is not the slot across all processes.
    virtual int call(int thread) = 0;
};
using MakeCaller = std::function<std::unique_ptr<Caller>(int threads)>;

constexpr double kThreadedSeconds = 0.4;
// Sets the size of the arrays below; threadedCalls refuses a run with more callers.
constexpr int kMaxThreadsAll = 64;

// Shared between the processes of one run. The last caller to be ready
// starts the clock; every caller stops at its first call that ends past
// kThreadedSeconds from there, and notes when that was.
struct ThreadedShared {
    // Shared between processes through a mapping, so these have to be lock-free to work, the
    // doubles included.
    std::atomic<int> ready, go;
    std::atomic<double> t0, t1;
    std::atomic<uint64_t> calls, lockFailures, failures;
    uint64_t callsOf[kMaxThreadsAll]; // each caller's own, for the fairness
    Histogram lat[kMaxThreadsAll];
};

// slot is the caller's place among all processes and picks its histogram and count; t is its
// number within its own process and is what call() gets.
void callNonstop(ThreadedShared *sh, Caller &caller, int slot, int t, int all) {
    Histogram &h = sh->lat[slot];
    uint64_t n = 0, lockFails = 0, fails = 0;
    // The caller that brings the count to all stores the start time first and then raises go. The
    // release store here and the acquire load in the wait make sure that whoever sees go also sees
    // t0.
    if (sh->ready.fetch_add(1) + 1 == all) {
        sh->t0.store(nowNs());
        sh->go.store(1, std::memory_order_release);
    }
    while (!sh->go.load(std::memory_order_acquire)) {
    }
    const double until = sh->t0.load() + kThreadedSeconds * 1e9;
    double b;
    // The test comes after the call, so every caller makes at least one, and a call under way when
    // the time runs out is finished and counted.
    do {
        const double a = nowNs();
        const int rc = caller.call(t);
        b = nowNs();
        h.add(static_cast<uint64_t>(b - a));
        if (rc == 0) ++n;
        else if (rc == CLOG_ERR_LOCK) ++lockFails;
        else ++fails;
    } while (b < until);
    // The counts are kept in local variables during the run and added once here, so that the
    // callers do not slow each other down by writing the same cache line.
    sh->calls.fetch_add(n);
    sh->callsOf[slot] = n;
    sh->lockFailures.fetch_add(lockFails);
    sh->failures.fetch_add(fails);
    // Raises t1 to the latest end. A failed exchange loads the current value into seen, and the
    // loop ends once this caller has stored its own time or finds one at least as late.
    for (double seen = sh->t1.load(); seen < b && !sh->t1.compare_exchange_weak(seen, b);) {
    }
}

// The callers of one process: thread 0 is the calling thread, so that one
// caller alone runs in a process of one thread, as a program would.
void runCallers(ThreadedShared *sh, int proc, int threads, int all, const MakeCaller &make) {
    // Made here, in the process that will use it, so with several processes each child opens its
    // own logs after the fork.
    std::unique_ptr<Caller> caller = make(threads);
    std::vector<std::thread> ts;
    for (int t = 1; t < threads; ++t)
        ts.emplace_back([=, &caller] { callNonstop(sh, *caller, proc * threads + t, t, all); });
    // Process 2 with 4 threads uses slots 8 to 11. The calling thread does its part only after the
    // others are started, because it would otherwise wait for them for good.
    callNonstop(sh, *caller, proc * threads, 0, all);
    // The threads refer to caller by reference, so they must have ended before it goes out of
    // scope. In the benchmark's own process their results are also read right after this returns.
    for (auto &t : ts) t.join();
}

// `procs` processes (the benchmark's own when 1) of `threads` threads each,
// every thread calling nonstop for kThreadedSeconds: calls per second of all
// together, and percentiles of one call.
void threadedCalls(benchmark::State &st, int procs, int threads, const MakeCaller &make) {
    if (procs * threads > kMaxThreadsAll) {
        st.SkipWithError("too many threads");
        return;
    }
    // One mapping serves all iterations; the placement new in the loop clears it before each run.
    void *mem = mmap(nullptr, sizeof(ThreadedShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        st.SkipWithError("mmap failed");
        return;
    }
    for (auto _ : st) {
        auto *sh = new (mem) ThreadedShared{};
        if (procs == 1) {
            runCallers(sh, 0, threads, threads, make);
        } else {
            std::vector<pid_t> kids;
            for (int p = 0; p < procs; ++p) {
                const pid_t pid = fork();
                if (pid == 0) {
                    runCallers(sh, p, threads, procs * threads, make);
                    // Leaves without the parent's exit handlers and buffered output. The caller
                    // and its logs were already released when runCallers returned.
                    _exit(0);
                }
                kids.push_back(pid);
            }
            for (pid_t p : kids) waitpid(p, nullptr, 0);
        }
        const double t0 = sh->t0.load(), t1 = sh->t1.load();
        // From the start signal to the end of the last call, a little over 0.4 s as the final
        // calls overrun it. The rate is taken over the same span.
        st.SetIterationTime((t1 - t0) / 1e9);

        std::vector<const Histogram *> hs;
        // Only the slots in use; the rest of the array is still zero.
        for (int i = 0; i < procs * threads; ++i) hs.push_back(&sh->lat[i]);
        st.counters["per_s"] = static_cast<double>(sh->calls.load()) / ((t1 - t0) / 1e9);
        st.counters["p50_us"] = percentile(hs, 0.5) / 1e3;
        st.counters["p99_us"] = percentile(hs, 0.99) / 1e3;
        st.counters["p999_us"] = percentile(hs, 0.999) / 1e3;
        st.counters["lock_failures"] = static_cast<double>(sh->lockFailures.load());
        st.counters["failures"] = static_cast<double>(sh->failures.load());
        // The caller served least against the mean of all: 1 when fair.
        const int all = procs * threads;
        const uint64_t least = *std::min_element(sh->callsOf, sh->callsOf + all);
        const double mean = static_cast<double>(sh->calls.load()) / all;
        // If the mean is 1000 calls and the caller served least made 800, the share is 0.80. The
        // guard covers a run in which no call succeeded.
        st.counters["least_share"] = mean > 0 ? static_cast<double>(least) / mean : 0;
        if (sh->failures.load()) st.SkipWithError("calls failed");
    }
    munmap(mem, sizeof(ThreadedShared));
}

// clog: all threads of a process through one handle, or each through its own.
MakeCaller clogCallers(const std::string &path, bool shared) {
    struct Clog : Caller {
        std::vector<std::unique_ptr<Log>> logs;
        bool shared;
        int call(int t) override {
            // With a shared handle every thread uses entry 0, so the calls meet inside one handle;
            // otherwise thread t uses the log at its own index.
            return clog_write_rec(logs[shared ? 0 : static_cast<size_t>(t)]->h, line80().c_str());
        }
    };
    // The path is captured by value because the returned function may outlive the reference it was
    // given.
    return [path, shared](int threads) {
        auto c = std::make_unique<Clog>();
        c->shared = shared;
        // Opens one log for the whole process or one per thread, before the threads start, so that
        // opening is not in the measured span.
        for (int t = 0; t < (shared ? 1 : threads); ++t) c->logs.push_back(std::make_unique<Log>(path, 2, 1));
        return std::unique_ptr<Caller>(std::move(c));
    };
}

void clogThreads(benchmark::State &st, int procs, int threads, bool shared) {
    const std::string path = newLog("threads.log", kAppendSlots, 0);
    threadedCalls(st, procs, threads, clogCallers(path, shared));
}

#ifdef CLOG_BENCH_SPDLOG
// One logger with the rotating sink shared by every thread.
void spdlogThreads(benchmark::State &st, int threads, bool flush) {
    const std::string path = pathOf("spdlog_mt.txt");
    struct Spd : Caller {
        std::shared_ptr<spdlog::logger> lg;
        int call(int) override {
            lg->log(spdlog::level::info, spdlog::string_view_t(line80().data(), line80().size()));
            // The logger gives no result, so this always counts as a success and the failure
            // counters of the spdlog runs stay at zero.
            return 0;
        }
    };
    // The thread count is ignored, since there is one logger for all. Capturing by reference is
    // fine because threadedCalls returns before path and flush go away.
    threadedCalls(st, 1, threads, [&](int) {
        auto c = std::make_unique<Spd>();
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kCutAt, 1);
        c->lg = std::make_shared<spdlog::logger>("bench_mt", sink);
        if (flush) c->lg->flush_on(spdlog::level::info);
        return std::unique_ptr<Caller>(std::move(c));
    });
    unlink(path.c_str());
    unlink(pathOf("spdlog_mt.1.txt").c_str());
}
#endif

// ---- Registration and the summary ---------------------------------------

// Real time, or the time the benchmark measures itself (`manual`).
template <class Fn>
benchmark::internal::Benchmark *add(const std::string &name, double linesPerIter, Fn fn, bool manual = false) {
    // Stored under the very name that is registered, because nsPerLine looks both up by it. Names
    // must therefore differ from each other.
    gLinesPerIter[name] = linesPerIter;
    auto *b = benchmark::RegisterBenchmark(name.c_str(), fn);
    // With manual time the benchmark has to call SetIterationTime in each iteration; the others
    // are timed by the wall clock around the loop.
    if (manual) b->UseManualTime();
    else b->UseRealTime();
    // With --benchmark_repetitions the minimum is reported beside the
    // median: on a busy machine it shows what the code itself costs.
    return b->ComputeStatistics(
        "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
}

void registerAll() {
    // Least seconds of measuring for each kind of benchmark, given to MinTime.
    const double kSyscalls = 0.3, kLib = 0.5, kDump = 0.4;
    add("floor/append: wrlock+msync+futimens+unlock", 1, [](benchmark::State &s) { floorCalls(s, kAll); })->MinTime(kSyscalls);
    add("floor/append+fstat", 1, [](benchmark::State &s) { floorCalls(s, kAllAndFstat); })->MinTime(kSyscalls);
    add("floor/append+fstat+slot", 1, [](benchmark::State &s) { floorCalls(s, kAllFstatAndSlot); })->MinTime(kSyscalls);
    add("floor/wrlock+unlock", 1, [](benchmark::State &s) { floorCalls(s, kLockUnlock); })->MinTime(kSyscalls);
    add("floor/msync_async", 1, [](benchmark::State &s) { floorCalls(s, kMsync); })->MinTime(kSyscalls);
    add("floor/futimens", 1, [](benchmark::State &s) { floorCalls(s, kFutimens); })->MinTime(kSyscalls);
    add("floor/fstat", 1, [](benchmark::State &s) { floorCalls(s, kFstat); })->MinTime(kSyscalls);
    add("floor/read: rdlock+unlock", 1, [](benchmark::State &s) { floorCalls(s, kReadLock); })->MinTime(kSyscalls);
    add("floor/read+fstat", 1, [](benchmark::State &s) { floorCalls(s, kReadLockAndFstat); })->MinTime(kSyscalls);

    add("clog/append_1/mapping", 1, [](benchmark::State &s) { appendOne(s, 2); })->MinTime(kLib);
    add("clog/append_1/stream", 1, [](benchmark::State &s) { appendOne(s, 1); })->MinTime(kLib);
    add("clog/append_1000/mapping", kBatch, [](benchmark::State &s) { appendBatch(s, 2); })->MinTime(kLib);
    add("clog/append_1000/stream", kBatch, [](benchmark::State &s) { appendBatch(s, 1); })->MinTime(kLib);
    add("clog/read_abs_rec_random/mapping", 1, [](benchmark::State &s) { readRandom(s, 2); })->MinTime(kLib);
    add("clog/read_abs_rec_random/stream", 1, [](benchmark::State &s) { readRandom(s, 1); })->MinTime(kLib);
    add("clog/dump_100k/read_range", kDumpSlots, readRange)->MinTime(kDump)->Unit(benchmark::kMillisecond);
    add("clog/dump_100k/read_abs_rec_each", kDumpSlots, readEach)->MinTime(kDump)->Unit(benchmark::kMillisecond);
    add("cat/dump_100k/read2", kDumpSlots, catRead)->MinTime(kDump)->Unit(benchmark::kMillisecond);
    add("cat/dump_100k/exec_cat", kDumpSlots, catExec)->MinTime(kDump)->Unit(benchmark::kMillisecond);
    add("clog/open_1M_wrapped/mapping", 1, [](benchmark::State &s) { openWrapped(s, 2); })->MinTime(kDump)->Unit(benchmark::kMicrosecond);
    add("clog/open_1M_wrapped/stream", 1, [](benchmark::State &s) { openWrapped(s, 1); })->MinTime(kDump)->Unit(benchmark::kMicrosecond);
    // One iteration is a complete run with its own processes, so the count is fixed at 1 instead
    // of being raised until a time is reached. The lines per iteration are procs *
    // kNonstopAppends.
    add("clog/append_1/nonstop_1_process", kNonstopAppends, [](benchmark::State &s) { appendNonstop(s, 1); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    add("clog/append_1/nonstop_4_processes", 4 * kNonstopAppends, [](benchmark::State &s) { appendNonstop(s, 4); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    add("clog/append_1/nonstop_8_processes", 8 * kNonstopAppends, [](benchmark::State &s) { appendNonstop(s, 8); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    add("clog/append_1/contended_4_processes", 1, [](benchmark::State &s) { appendContended(s, 0); }, true)
        ->Iterations(kContendedAppends)->Unit(benchmark::kMicrosecond);
    // Half the appends, 10,000, since each is followed by a pause of 100 us that makes the run
    // longer without being timed.
    add("clog/append_1/contended_4_processes_paced", 1, [](benchmark::State &s) { appendContended(s, 100); }, true)
        ->Iterations(kContendedAppends / 2)->Unit(benchmark::kMicrosecond);

    add("alt/write_O_APPEND", 1, writeAppend)->MinTime(kSyscalls);
    add("alt/fwrite+fflush", 1, [](benchmark::State &s) { fwriteLines(s, true); })->MinTime(kSyscalls);
    add("alt/fwrite", 1, [](benchmark::State &s) { fwriteLines(s, false); })->MinTime(kSyscalls);
#ifdef CLOG_BENCH_SPDLOG
    add("alt/spdlog_rotating+flush", 1, [](benchmark::State &s) { spdlogRotating(s, true, ""); })->MinTime(kSyscalls);
    add("alt/spdlog_rotating", 1, [](benchmark::State &s) { spdlogRotating(s, false, ""); })->MinTime(kSyscalls);
    add("alt/spdlog_rotating_msg_only", 1, [](benchmark::State &s) { spdlogRotating(s, false, "%v"); })->MinTime(kSyscalls);
    add("clog/spdlog_sink", 1, spdlogClogSink)->MinTime(kLib);
#endif
    // Registered only where the syslog socket can be written to; elsewhere the summary prints a
    // note in its place.
    if (access("/dev/log", W_OK) == 0)
        add("alt/syslog", 1, syslogLines)->MinTime(kSyscalls);
}


// The floors made the new way and the runs of threads at once.
void registerThreaded() {
    const double kSyscalls = 0.3;
    add("floor/append_seek: wrlock+lseek+futimens+unlock", 1, [](benchmark::State &s) { floorSizeCheck(s, kAppendSeek); })->MinTime(kSyscalls);
    add("floor/read_seek: rdlock+lseek+unlock", 1, [](benchmark::State &s) { floorSizeCheck(s, kReadSeek); })->MinTime(kSyscalls);
    add("floor/append_sized: sized wrlock+unlock+futimens", 1, [](benchmark::State &s) { floorSizeCheck(s, kAppendSized); })->MinTime(kSyscalls);
    add("floor/append_event: sized wrlock+unlock+1-byte write", 1, [](benchmark::State &s) { floorSizeCheck(s, kAppendSizedEvent); })->MinTime(kSyscalls);
    add("floor/read_sized: sized rdlock+unlock", 1, [](benchmark::State &s) { floorSizeCheck(s, kReadSized); })->MinTime(kSyscalls);
    add("floor/lseek_end", 1, [](benchmark::State &s) { floorSizeCheck(s, kLseek); })->MinTime(kSyscalls);
    // The same thread counts for the shared handle and for separate ones, so the summary can print
    // both on one line. It reads these runs through their counters, so the lines per iteration
    // play no part.
    for (int n : {1, 2, 4, 8, 12, 16}) {
        add("threads/clog_shared_handle/" + std::to_string(n), 1,
            [n](benchmark::State &s) { clogThreads(s, 1, n, true); }, true)->Iterations(1)->Unit(benchmark::kMillisecond);
        add("threads/clog_own_handles/" + std::to_string(n), 1,
            [n](benchmark::State &s) { clogThreads(s, 1, n, false); }, true)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    add("threads/clog_4_processes_x4_shared_handle", 1, [](benchmark::State &s) { clogThreads(s, 4, 4, true); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    add("threads/clog_4_processes_x4_own_handles", 1, [](benchmark::State &s) { clogThreads(s, 4, 4, false); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
#ifdef CLOG_BENCH_SPDLOG
    add("threads/spdlog_rotating/8", 1, [](benchmark::State &s) { spdlogThreads(s, 8, false); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    add("threads/spdlog_rotating+flush/8", 1, [](benchmark::State &s) { spdlogThreads(s, 8, true); }, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
}

struct Result {
    // Time of one iteration whatever unit the benchmark displays; nsPerLine divides it by the
    // registered lines.
    double nsPerIter = 0;
    std::map<std::string, double> counters;
};
// Results by statistic: "" for the runs themselves, "median" and "min" of
// repetitions (--benchmark_repetitions), and then by benchmark.
std::map<std::string, std::map<std::string, Result>> gStats;
// Points into gStats and must be set before summary() is called, as res() follows it without a
// check.
const std::map<std::string, Result> *gResults = nullptr; // the one summarised

// The console output as usual, and every result kept for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A failed benchmark leaves no entry, so the summary treats it like one that was not
            // run.
            if (r.error_occurred) continue;
            // Stays empty for the single runs. With repetitions each of them writes the same
            // entry, so the last one remains, and main then uses the median and min entries
            // instead.
            std::string stat;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median" && r.aggregate_name != "min") continue;
                stat = r.aggregate_name;
            }
            Result res;
            // The library gives the time per iteration in the benchmark's display unit: 2.5 with
            // kMillisecond becomes 2,500,000 ns.
            res.nsPerIter = r.GetAdjustedRealTime() * toNs(r.time_unit);
            for (const auto &c : r.counters) res.counters[c.first] = c.second.value;
            // function_name is the name as registered; the full run name also carries settings
            // such as the minimum time and would not match the lookups in the summary.
            gStats[stat][r.run_name.function_name] = res;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double toNs(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
};

// Null when the benchmark was filtered out, not registered or failed. The summary checks this to
// leave rows out, so a partial run still prints a sensible table.
const Result *res(const std::string &name) {
    auto it = gResults->find(name);
    return it == gResults->end() ? nullptr : &it->second;
}
double nsPerLine(const std::string &name) {
    // Gives 0 for a missing result, which over() and row() take as "no value". gLinesPerIter is
    // read only when there is a result, so its name is already in the map.
    const Result *r = res(name);
    return r ? r->nsPerIter / gLinesPerIter[name] : 0;
}

void row(const char *what, const std::string &name, const char *ratioText = "", double ratio = 0,
         const char *target = "", bool met = true) {
    // No result for the row's own benchmark, no row.
    if (!res(name)) return;
    std::printf("  %-44s %12.1f", what, nsPerLine(name));
    // A ratio of zero means that the benchmark compared with is missing: the time is still
    // printed, with a dash for the ratio and no verdict on the target.
    if (*ratioText && ratio <= 0) {
        std::printf("   %-26s %7s", ratioText, "-");
    } else if (*ratioText) {
        std::printf("   %-26s %7.2f", ratioText, ratio);
        if (*target) std::printf("   %s %s", target, ratio <= 0 ? "n/a" : met ? "met" : "MISSED");
    }
    std::printf("\n");
}


// Returns 0 both for a missing benchmark and for a missing counter, so callers that need to tell
// them apart ask res() first.
double counter(const std::string &name, const char *key) {
    const Result *r = res(name);
    if (!r) return 0;
    auto it = r->counters.find(key);
    return it == r->counters.end() ? 0 : it->second;
}

// Against the calls made back to back, for each way of checking the size,
// and the threads at once.
void summaryThreaded() {
    // Returns 0 instead of dividing by a missing time; row() then prints a dash.
    auto over = [](double a, double b) { return b > 0 ? a / b : 0; };
    const double five = nsPerLine("floor/append+fstat");
    const double seekA = nsPerLine("floor/append_seek: wrlock+lseek+futimens+unlock");
    const double sizedA = nsPerLine("floor/append_sized: sized wrlock+unlock+futimens");
    const double a1 = nsPerLine("clog/append_1/mapping");
    std::printf("\nOne append against its system calls made back to back\n");
    row("five calls: wrlock+fstat+msync+futimens+unlock", "floor/append+fstat");
    row("four: wrlock+lseek+futimens+unlock", "floor/append_seek: wrlock+lseek+futimens+unlock", "x five calls",
        over(seekA, five));
    row("  lseek(SEEK_END)", "floor/lseek_end", "share of five calls", over(nsPerLine("floor/lseek_end"), five));
    row("sized wrlock+unlock+futimens", "floor/append_sized: sized wrlock+unlock+futimens", "x five calls",
        over(sizedA, five));
    // Example: 900 ns against 1000 ns for the five calls is 0.90, which meets the target of 0.92;
    // the append can beat them because the library makes fewer calls.
    row("clog_write_rec, mapping", "clog/append_1/mapping", "x five calls", over(a1, five), "target <= 0.92x:",
        over(a1, five) <= 0.92);
    const double eventA = nsPerLine("floor/append_event: sized wrlock+unlock+1-byte write");
    row("sized wrlock+unlock+1-byte write", "floor/append_event: sized wrlock+unlock+1-byte write", "x five calls",
        over(eventA, five));
    row("clog_write_rec, mapping", "clog/append_1/mapping", "x the calls it makes", over(a1, eventA));
    row("clog_write_rec, mapping", "clog/append_1/mapping", "x them with futimens", over(a1, sizedA));

    const double fstatR = nsPerLine("floor/read+fstat");
    const double seekR = nsPerLine("floor/read_seek: rdlock+lseek+unlock");
    const double sizedR = nsPerLine("floor/read_sized: sized rdlock+unlock");
    const double r1 = nsPerLine("clog/read_abs_rec_random/mapping");
    std::printf("\nOne read by number against its system calls made back to back\n");
    row("rdlock+fstat+unlock", "floor/read+fstat");
    row("rdlock+lseek+unlock", "floor/read_seek: rdlock+lseek+unlock", "x rdlock+fstat+unlock", over(seekR, fstatR));
    row("sized rdlock+unlock", "floor/read_sized: sized rdlock+unlock", "x rdlock+lseek+unlock",
        over(sizedR, seekR));
    row("clog_read_abs_rec random, mapping", "clog/read_abs_rec_random/mapping", "x rdlock+lseek+unlock",
        over(r1, seekR), "target <= 1.05x:", over(r1, seekR) <= 1.05);
    row("clog_read_abs_rec random, mapping", "clog/read_abs_rec_random/mapping", "x the calls it makes", over(r1, sizedR));
    row("clog_read_abs_rec random, mapping", "clog/read_abs_rec_random/mapping", "x rdlock+fstat+unlock",
        over(r1, fstatR));

    const std::string shared = "threads/clog_shared_handle/", own = "threads/clog_own_handles/";
    // The ratios below are taken against one thread on a shared handle, so without that run the
    // whole table is left out.
    if (!res(shared + "1")) return;
    std::printf("\nThreads appending one 80-byte line a call nonstop: calls per second of all together, one call's "
                "percentiles in us\n");
    std::printf("  %-34s %12s %8s %8s %8s   %12s %8s %8s %8s\n", "threads", "one handle/s", "p50", "p99", "p99.9",
                "own handles/s", "p50", "p99", "p99.9");
    // Puts two benchmarks side by side, the shared handle on the left and own handles on the
    // right. A run that is missing shows as zeros.
    auto line = [&](const char *what, const std::string &a, const std::string &b) {
        std::printf("  %-34s %12.0f %8.1f %8.1f %8.1f   %12.0f %8.1f %8.1f %8.1f\n", what, counter(a, "per_s"),
                    counter(a, "p50_us"), counter(a, "p99_us"), counter(a, "p999_us"), counter(b, "per_s"),
                    counter(b, "p50_us"), counter(b, "p99_us"), counter(b, "p999_us"));
    };
    for (const char *n : {"1", "2", "4", "8", "12", "16"}) line(n, shared + n, own + n);
    line("4 processes x 4 threads", "threads/clog_4_processes_x4_shared_handle", "threads/clog_4_processes_x4_own_handles");
    const double one = counter(shared + "1", "per_s"), eight = counter(shared + "8", "per_s");
    std::printf("  %-34s %12.2f   target >= 5x: %s\n", "8 threads, one handle / 1 thread", over(eight, one),
                over(eight, one) >= 5 ? "met" : "MISSED");
    std::printf("  %-34s %12.1f   target < 100 us: %s\n", "8 threads, one handle: p99 us", counter(shared + "8", "p99_us"),
                counter(shared + "8", "p99_us") < 100 ? "met" : "MISSED");
    if (res("clog/append_1/mapping"))
        std::printf("  %-34s %12.2f   (one append alone: %.0f ns)\n", "8 threads, one handle / plain append",
                    over(eight, 1e9 / res("clog/append_1/mapping")->nsPerIter), res("clog/append_1/mapping")->nsPerIter);
    const double twelve = counter(shared + "12", "per_s");
    std::printf("  %-34s %12.2f   target >= 1: %s\n", "12 threads / 8 threads, one handle", over(twelve, eight),
                over(twelve, eight) >= 1 ? "met" : "MISSED");
    for (const char *n : {"8", "12"})
        std::printf("  %-34s %12.2f   target >= 0.5: %s\n", (std::string(n) + " threads: least served / mean").c_str(),
                    counter(shared + n, "least_share"), counter(shared + n, "least_share") >= 0.5 ? "met" : "MISSED");
    std::printf("  %-34s %12.2f\n", "16 threads, one handle / 1 thread", over(counter(shared + "16", "per_s"), one));
    std::printf("  %-34s %12.2f\n", "4 x 4, one handle each / 1 thread",
                over(counter("threads/clog_4_processes_x4_shared_handle", "per_s"), one));
    std::printf("  %-34s %12.0f %12.0f\n", "lock failures, 4 x 4 (one / own)",
                counter("threads/clog_4_processes_x4_shared_handle", "lock_failures"),
                counter("threads/clog_4_processes_x4_own_handles", "lock_failures"));
    for (const char *n : {"threads/spdlog_rotating/8", "threads/spdlog_rotating+flush/8"}) {
        if (!res(n)) continue;
        std::printf("  %-34s %12.0f %8.1f %8.1f %8.1f   clog one handle / this %.2f\n",
                    std::strstr(n, "flush") ? "spdlog rotating, flush, 8 threads" : "spdlog rotating, 8 threads",
                    counter(n, "per_s"), counter(n, "p50_us"), counter(n, "p99_us"), counter(n, "p999_us"),
                    over(eight, counter(n, "per_s")));
    }
}

void summary(const char *which) {
    const double floorA = nsPerLine("floor/append: wrlock+msync+futimens+unlock");
    const double floorR = nsPerLine("floor/read: rdlock+unlock");
    // Time of a whole dump and not of a line, because dumpRow compares whole dumps with it.
    const double cat = res("cat/dump_100k/read2") ? res("cat/dump_100k/read2")->nsPerIter : 0;
    const double spd = nsPerLine("alt/spdlog_rotating");
    const double spdMsg = nsPerLine("alt/spdlog_rotating_msg_only");
    auto over = [](double a, double b) { return b > 0 ? a / b : 0; };

    std::printf("\nSummary%s: ns per line (real time), ratios from this run\n", which);
    std::printf("\nAppending one 80-byte line per call\n");
    row("floor: wrlock+msync+futimens+unlock", "floor/append: wrlock+msync+futimens+unlock");
    row("  wrlock+unlock", "floor/wrlock+unlock", "share of the floor", over(nsPerLine("floor/wrlock+unlock"), floorA));
    row("  msync(MS_ASYNC)", "floor/msync_async", "share of the floor", over(nsPerLine("floor/msync_async"), floorA));
    row("  futimens", "floor/futimens", "share of the floor", over(nsPerLine("floor/futimens"), floorA));
    row("  fstat (the mapping's size check)", "floor/fstat", "share of the floor", over(nsPerLine("floor/fstat"), floorA));
    row("floor + fstat", "floor/append+fstat", "x floor", over(nsPerLine("floor/append+fstat"), floorA));
    row("floor + fstat + the slot's memory", "floor/append+fstat+slot", "x floor",
        over(nsPerLine("floor/append+fstat+slot"), floorA));
    const double a1 = nsPerLine("clog/append_1/mapping");
    row("clog_write_rec, mapping", "clog/append_1/mapping", "x floor", over(a1, floorA), "target <= 1.15x:", over(a1, floorA) <= 1.15);
    if (res("clog/append_1/mapping")) {
        // Differences in nanoseconds beside the ratios: what the library adds to its system calls,
        // then with the size check and the slot's memory taken off as well. They are printed only
        // when both sides were run.
        std::printf("  %-44s %12.1f\n", "  clog - floor", a1 - floorA);
        if (res("floor/append+fstat"))
            std::printf("  %-44s %12.1f\n", "  clog - (floor + fstat)", a1 - nsPerLine("floor/append+fstat"));
        if (res("floor/append+fstat+slot"))
            std::printf("  %-44s %12.1f\n", "  clog - (floor + fstat + memory)", a1 - nsPerLine("floor/append+fstat+slot"));
    }
    row("clog_write_rec, stream", "clog/append_1/stream", "x floor", over(nsPerLine("clog/append_1/stream"), floorA));
    row("write(2), O_APPEND", "alt/write_O_APPEND", "clog mapping / this", over(a1, nsPerLine("alt/write_O_APPEND")));
    row("fwrite + fflush", "alt/fwrite+fflush", "clog mapping / this", over(a1, nsPerLine("alt/fwrite+fflush")));
    row("spdlog rotating sink, flush per line", "alt/spdlog_rotating+flush", "clog mapping / this",
        over(a1, nsPerLine("alt/spdlog_rotating+flush")));
    row("spdlog logger, clog sink, default pattern", "clog/spdlog_sink", "this / rotating+flush",
        over(nsPerLine("clog/spdlog_sink"), nsPerLine("alt/spdlog_rotating+flush")));
    row("syslog(3)", "alt/syslog", "clog mapping / this", over(a1, nsPerLine("alt/syslog")));
    // row() has printed nothing in this case, so the line says why the figure is absent.
    if (!res("alt/syslog")) std::printf("  %-44s %12s\n", "syslog(3)", "no /dev/log");

    std::printf("\nAppending 1000 lines per call (per line)\n");
    const double b1 = nsPerLine("clog/append_1000/mapping");
    if (res("clog/append_1000/mapping"))
        std::printf("  %-44s %12.1f   %-26s %7s   target <= 25 ns: %s\n", "clog_write_rec x1000, mapping", b1, "", "",
                    b1 <= 25 ? "met" : "MISSED");
    row("clog_write_rec x1000, stream", "clog/append_1000/stream");
    row("fwrite, no flush", "alt/fwrite", "this / clog mapping", over(nsPerLine("alt/fwrite"), b1));
    // Here the other logger's time is on top, so a larger ratio is better and the target is a
    // lower bound: 175 ns against 25 ns is exactly 7.
    row("spdlog rotating sink, default pattern", "alt/spdlog_rotating", "this / clog mapping", over(spd, b1),
        "target >= 7x:", over(spd, b1) >= 7);
    row("spdlog rotating sink, pattern %v", "alt/spdlog_rotating_msg_only", "this / clog mapping", over(spdMsg, b1),
        "target >= 7x:", over(spdMsg, b1) >= 7);

    std::printf("\nReading\n");
    row("floor: rdlock+unlock", "floor/read: rdlock+unlock");
    row("floor + fstat", "floor/read+fstat", "x floor", over(nsPerLine("floor/read+fstat"), floorR));
    const double r1 = nsPerLine("clog/read_abs_rec_random/mapping");
    row("clog_read_abs_rec random, mapping", "clog/read_abs_rec_random/mapping", "x floor", over(r1, floorR),
        "target <= 1.3x:", over(r1, floorR) <= 1.3);
    row("clog_read_abs_rec random, stream", "clog/read_abs_rec_random/stream", "x floor",
        over(nsPerLine("clog/read_abs_rec_random/stream"), floorR));

    std::printf("\nDumping a 100,000-line log (ns per line; whole dump in ms)\n");
    auto dumpRow = [&](const char *what, const std::string &name, bool target) {
        const Result *r = res(name);
        if (!r) return;
        // The whole dump in milliseconds comes from the iteration time, while the first column is
        // divided by the lines: 10 ms for 100,000 lines is 100 ns per line.
        std::printf("  %-44s %12.1f   %8.2f ms   x cat read(2) %6.2f", what, nsPerLine(name), r->nsPerIter / 1e6,
                    over(r->nsPerIter, cat));
        if (target) std::printf("   target <= 3x: %s", over(r->nsPerIter, cat) <= 3 ? "met" : "MISSED");
        std::printf("\n");
    };
    dumpRow("cat: read(2) to /dev/null", "cat/dump_100k/read2", false);
    dumpRow("cat(1) program to /dev/null", "cat/dump_100k/exec_cat", false);
    dumpRow("clog_read_range", "clog/dump_100k/read_range", true);
    dumpRow("clog_read_abs_rec per line", "clog/dump_100k/read_abs_rec_each", false);

    std::printf("\nOpening a wrapped log of 1,000,000 slots (open + close)\n");
    for (const char *n : {"clog/open_1M_wrapped/mapping", "clog/open_1M_wrapped/stream"}) {
        const Result *r = res(n);
        if (!r) continue;
        // Adding 5 skips the leading "clog/", so both names in the list must begin with it.
        std::printf("  %-44s %10.1f us", n + 5, r->nsPerIter / 1e3);
        if (std::strstr(n, "mapping")) std::printf("   target < 1000 us: %s", r->nsPerIter < 1e6 ? "met" : "MISSED");
        std::printf("\n");
    }

    if (const Result *c = res("clog/append_1/contended_4_processes")) {
        auto get = [&](const char *k) {
            auto it = c->counters.find(k);
            return it == c->counters.end() ? 0.0 : it->second;
        };
        std::printf("\nOne append while 3 other processes append nonstop (all four nonstop)\n");
        // Rate of one process with the log to itself, 1e9 divided by ns per line; it stays 0, and
        // the comparison below is left out, if that benchmark was not run.
        const double single = a1 > 0 ? 1e9 / a1 : 0;
        std::printf("  %-44s %10.1f us   target < 50 us: %s\n", "median latency", get("median_us"),
                    get("median_us") < 50 ? "met" : "MISSED");
        std::printf("  %-44s %10.1f us   target < 2000 us: %s\n", "99th percentile", get("p99_us"),
                    get("p99_us") < 2000 ? "met" : "MISSED");
        std::printf("  %-44s %10.1f us\n", "99.9th percentile", get("p999_us"));
        std::printf("  %-44s %10.1f us\n", "mean latency", c->nsPerIter / 1e3);
        std::printf("  %-44s %10.1f us\n", "longest", get("max_us"));
        std::printf("  %-44s %10.0f      target 0: %s\n", "lock failures, all four processes",
                    get("lock_failures_all"), get("lock_failures_all") == 0 ? "met" : "MISSED");
        std::printf("  %-44s %10.0f /s\n", "combined rate, four processes", get("combined_per_s"));
        if (single > 0)
            std::printf("  %-44s %10.0f /s   combined / single %.2f   target >= 0.5: %s\n",
                        "single-process rate (append_1/mapping)", single, get("combined_per_s") / single,
                        get("combined_per_s") / single >= 0.5 ? "met" : "MISSED");
    }
    if (const Result *c = res("clog/append_1/contended_4_processes_paced")) {
        auto get = [&](const char *k) {
            auto it = c->counters.find(k);
            return it == c->counters.end() ? 0.0 : it->second;
        };
        std::printf("\nThe same, every process pausing 100 us after each append (the lock mostly free)\n");
        std::printf("  %-44s %10.1f us\n", "median latency", get("median_us"));
        std::printf("  %-44s %10.1f us\n", "mean latency", c->nsPerIter / 1e3);
        std::printf("  %-44s %10.1f us\n", "99th percentile", get("p99_us"));
        std::printf("  %-44s %10.1f us\n", "99.9th percentile", get("p999_us"));
        std::printf("  %-44s %10.1f us\n", "longest", get("max_us"));
        std::printf("  %-44s %10.0f\n", "lock failures, all four processes", get("lock_failures_all"));
    }
    const Result *alone = res("clog/append_1/nonstop_1_process");
    for (const auto &[name, what] : {std::make_pair("clog/append_1/nonstop_4_processes", "Four"),
                                     std::make_pair("clog/append_1/nonstop_8_processes", "Eight")}) {
        const Result *many = res(name);
        // The table needs the run with one process as well as the one with several, since each row
        // sets them side by side.
        if (!alone || !many) continue;
        auto get = [](const Result *r, const char *k) {
            auto it = r->counters.find(k);
            return it == r->counters.end() ? 0.0 : it->second;
        };
        std::printf("\n%s processes appending nonstop, every append of each timed, against one process alone\n", what);
        const double ratio = get(alone, "per_s") > 0 ? get(many, "per_s") / get(alone, "per_s") : 0;
        std::printf("  %-44s %10.0f /s\n", "one process alone", get(alone, "per_s"));
        std::printf("  %-44s %10.0f /s   x alone %.2f   target >= 1.0: %s\n", "all processes, combined",
                    get(many, "per_s"), ratio, ratio >= 1.0 ? "met" : "MISSED");
        // Each entry is a counter's name, its label and an upper limit in microseconds. A limit of
        // 0 means that the value is printed without a target.
        for (const auto &[key, label, target] : {std::make_tuple("median_us", "median latency", 0.0),
                                                 std::make_tuple("p99_us", "99th percentile", 100.0),
                                                 std::make_tuple("p999_us", "99.9th percentile", 1000.0),
                                                 std::make_tuple("max_us", "longest", 0.0)}) {
            std::printf("  %-44s %10.1f us   alone %.1f us", label, get(many, key), get(alone, key));
            if (target > 0) std::printf("   target < %.0f us: %s", target, get(many, key) < target ? "met" : "MISSED");
            std::printf("\n");
        }
        std::printf("  %-44s %10.0f      target 0: %s\n", "lock failures", get(many, "lock_failures"),
                    get(many, "lock_failures") == 0 ? "met" : "MISSED");
    }
    summaryThreaded();
    std::printf("\n");
}

// Called by nftw for each entry. remove() deletes files and empty directories alike; a result
// other than 0 makes nftw stop the walk.
int removeEntry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

} // namespace

int main(int argc, char **argv) {
    const char *base = std::getenv("CLOG_BENCH_DIR");
    // A variable that is set but empty counts as unset, so the directory never ends up directly
    // under the root by accident.
    if (!base || !*base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string templ = std::string(base) + "/clog_bench.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // memory, and templ then holds the real name.
    if (!mkdtemp(&templ[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    // Must be set before RunSpecifiedBenchmarks, as the benchmarks build their paths from it.
    gDir = templ;

    registerAll();
    registerThreaded();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    // The collector prints to the console as usual and fills gStats along the way; the summary can
    // only start once this has returned.
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // With repetitions: the medians, then the minima (what the code costs
    // when the machine is least disturbed).
    if (gStats.count("median")) {
        gResults = &gStats["median"];
        summary(" (medians of the repetitions)");
        gResults = &gStats["min"];
        summary(" (minima of the repetitions)");
    } else {
        // The index creates an empty map if nothing was run, so gResults is never null and the
        // summary simply leaves its rows out.
        gResults = &gStats[""];
        summary("");
    }
    // FTW_DEPTH visits the contents before the directory itself, which remove() needs since it
    // deletes only empty directories. FTW_PHYS keeps the walk from following symbolic links out of
    // the directory. At most 16 descriptors are used.
    nftw(gDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
