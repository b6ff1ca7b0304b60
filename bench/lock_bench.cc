// The lock wait between processes and the time update, measured: a writer
// among busy readers, four processes appending at once (with what their
// waits cost in calls), writer processes of both storage methods sharing a
// log with followers reading, and the ways of dating an append.
//
//   lock_bench [seconds per run, default 2] [runs: any of t r a f, default all]
//
// t the time update, r a writer among readers, a four appenders, f fair shares.
//
// Each contended run is made without the writers' turn and with it (the
// library's default), in that order, in the same program. Linked with the
// library's objects, to read its count of lock attempts.
#include "clog.h"
#include "locks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set once by main before any fork, so each child inherits the same run length. main replaces zero
// or less by 2.
double seconds = 2;
// Set by main before the first run. Forked children inherit it, so parent and child build the same
// file names from it.
std::string dir;

// A steady clock, so a change of the wall clock can't stretch or shorten a run that ends at a time
// computed from it.
long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// As long as the line size of 80 that makeLog gives its logs.
const std::string kLine(80, 'x');

// Any log left under the same name by the previous pass is removed first, so both settings of the
// writers' turn start from the same state. The handle is closed before returning, and whoever uses
// the log opens its own.
std::string makeLog(const std::string &name, uint32_t lines, uint32_t fill) {
    const std::string path = dir + "/" + name;
    unlink(path.c_str());
    ClogObject *h = clog_create();
    if (clog_new_file_nl(h, path.c_str(), lines, 80) != 0) std::abort();
    for (uint32_t i = 0; i < fill; ++i) clog_write_rec(h, kLine.c_str());
    clog_destroy(h);
    return path;
}

// The access method has to be chosen before the open. Method 2 is the mapping and 1 the stream;
// the callers pass mode 0 for readers and 1 for writers. Children call this after the fork, so no
// handle is shared between processes.
ClogObject *openLog(const std::string &path, int method, int mode) {
    ClogObject *h = clog_create();
    clog_setAccessMode(h, method);
    if (clog_open_file(h, path.c_str(), mode) != 0) std::abort();
    return h;
}

// Memory shared with the children: a stop flag and a few counters.
struct Shared {
    // Ends readers and followers, which have no deadline of their own. Writers stop by the clock
    // instead.
    std::atomic<int> stop;
    // Each child adds one when its log is open. Waiting for the expected number keeps process
    // start and opening out of the timed part.
    std::atomic<int> ready;
    // Whole passes over the log in writerAmongReaders, but lines in fairShares.
    std::atomic<long long> reads;
    // Indexed by writer process, as are the two arrays below, so a run can have at most 16 writer
    // processes.
    std::atomic<long long> counts[16];
    std::atomic<long long> refused[16];
    // Not atomic: each child fills only its own slot, and the parent reads it after waiting for
    // that child to exit.
    ClogLockCounts locks[16];
};

// The first call must come before the first fork, since a child that made the mapping itself would
// get memory nobody else sees. The resetShared at the start of each contended run sees to that.
// The mapping stays for the life of the program.
Shared *shared() {
    static Shared *s = [] {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return new (p) Shared();
    }();
    return s;
}

// Call it only between runs, with the earlier children gone and the new ones not yet forked. A
// leftover ready count would let the next start gate open too early.
void resetShared() {
    Shared *s = shared();
    s->stop = 0;
    s->ready = 0;
    s->reads = 0;
    for (int i = 0; i < 16; ++i) {
        s->counts[i] = 0;
        s->refused[i] = 0;
        s->locks[i] = {};
    }
}

// Runs work in a forked process and returns its pid to the parent, which must pass it to waitAll.
// The child works on a copy of the parent's memory, so lambdas may capture the parent's locals by
// reference, but results come back only through shared() or files.
template <class Work>
pid_t child(Work work) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // Ends a stuck child, so that waitAll can't block forever: with runs of 2 s the limit is 2
        // * 10 + 60 = 80 s.
        alarm(static_cast<unsigned>(seconds * 10 + 60));
        work();
        // Leaves without flushing stdio, or table text still buffered in the parent at the fork
        // would be printed once more by each child.
        _exit(0);
    }
    return pid;
}

// Waits for each process in turn and empties the list, ready for the next run.
void waitAll(std::vector<pid_t> &pids) {
    for (pid_t p : pids) {
        int st;
        // Only an interrupted wait is repeated. Any other error moves on to the next pid, which
        // fairShares relies on: its writers are already reaped when they come up a second time,
        // and waitpid then fails with ECHILD.
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pids.clear();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the count,
// cut to a whole number and held to the last element: of 1,000 samples, 0.5 picks index 500 and
// 1.0 picks 999, the longest. No samples give 0.
double pct(std::vector<long long> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

// The ctx is the caller's long, raised once a call. The text is left alone, so a reader's time
// goes to the library and not to work on the lines.
int countLine(void *ctx, uint32_t, const char *, size_t, int) {
    ++*static_cast<long *>(ctx);
    return 0;
}

// Readers reading the whole log in a loop, half through clog_read_range and
// half through clog_read_batch, until stopped.
void startReaders(const std::string &path, int n, bool turn, std::vector<pid_t> &pids) {
    for (int i = 0; i < n; ++i) {
        pids.push_back(child([&path, i, turn] {
            clogSetWriterTurn(turn);
            ClogObject *h = openLog(path, 2, 0);
            Shared *s = shared();
            long lines = 0;
            ++s->ready;
            while (!s->stop.load(std::memory_order_relaxed)) {
                if (i % 2 == 0) {
                    clog_read_range(h, 0, UINT32_MAX, countLine, &lines);
                } else {
                    char *out = nullptr;
                    size_t len;
                    uint32_t count, next;
                    // A successful call hands over a buffer this loop has to free; without that,
                    // memory would grow with every pass.
                    if (clog_read_batch(h, 0, UINT32_MAX, SIZE_MAX, &out, &len, &count, &next) == 0) std::free(out);
                }
                s->reads.fetch_add(1, std::memory_order_relaxed);
            }
            clog_destroy(h);
        }));
    }
    while (shared()->ready.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- A writer among four busy readers ----

void writerAmongReaders() {
    std::printf("\nOne writer appending one line a millisecond (default budget, 200 ms) while 4 processes read a\n"
                "1,000-line log in a loop; every append timed, in us\n");
    std::printf("  %-22s %8s %8s %9s %9s %9s %10s\n", "", "appends", "refused", "p50", "p99", "longest", "reads/s");
    for (bool turn : {false, true}) {
        // Filled to its 1,000 lines beforehand, so the readers have a full log to go through from
        // the first timed append on.
        const std::string path = makeLog("readers", 1000, 1000);
        resetShared();
        std::vector<pid_t> pids;
        // Returns once all four readers are in their loops. The writer's handle is opened only
        // afterwards, so the readers don't inherit it.
        startReaders(path, 4, turn, pids);
        clogSetWriterTurn(turn);
        ClogObject *h = openLog(path, 2, 1);
        std::vector<long long> waits;
        int refused = 0;
        // The readers have been running since before this point, so their passes so far are taken
        // off the total later.
        const long long r0 = shared()->reads.load(), t0 = nowNs();
        const long long until = t0 + static_cast<long long>(seconds * 1e9);
        while (nowNs() < until) {
            const long long a = nowNs();
            // The comparison adds 1 for an append refused for want of the lock. Its time is
            // recorded like that of a stored one, so the percentiles include the waits that ended
            // in refusal.
            refused += clog_write_rec(h, kLine.c_str()) == CLOG_ERR_LOCK;
            waits.push_back((nowNs() - a) / 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Taken before the stop, over the time that really passed, so the winding down of the
        // readers counts in neither number.
        const double reads = static_cast<double>(shared()->reads.load() - r0) / (static_cast<double>(nowNs() - t0) / 1e9);
        // Has to come before the wait: the readers loop until they see it.
        shared()->stop = 1;
        waitAll(pids);
        clog_destroy(h);
        // Here the parent itself is the writer and changed its own setting, so it goes back to the
        // default before the next log is made.
        clogSetWriterTurn(true);
        std::printf("  %-22s %8zu %8d %9.0f %9.0f %9.0f %10.0f\n", turn ? "with the writers' turn" : "without",
                    waits.size(), refused, pct(waits, 0.5), pct(waits, 0.99), pct(waits, 1.0), reads);
    }
}

// ---- Four processes appending nonstop ----

// Each child appends nonstop for the run, timing every call into a file of
// its own, and leaves its lock counts in the shared memory.
void fourAppenders() {
    std::printf("\nFour processes appending one 80-byte line a call nonstop (mapping), every call timed; lock\n"
                "calls per record from the library's own count\n");
    std::printf("  %-22s %10s %7s %7s %7s %8s %8s %8s %8s %8s %7s\n", "", "lines/s", "p50 us", "p99 us", "p99.9",
                "longest", "tries/r", "refus/r", "yield/r", "sleep/r", "flock/r");
    for (bool turn : {false, true}) {
        const std::string path = makeLog("four", 100000, 0);
        resetShared();
        std::vector<pid_t> pids;
        for (int p = 0; p < 4; ++p) {
            pids.push_back(child([&path, p, turn] {
                clogSetWriterTurn(turn);
                ClogObject *h = openLog(path, 2, 1);
                Shared *s = shared();
                std::vector<long long> lat;
                // Room for the samples up front. The store of one sample falls into the time of
                // the next call, so a vector that grew and copied itself would show up as a long
                // append.
                lat.reserve(4000000);
                ++s->ready;
                // Spins without sleeping, so that the four start as close together as they can.
                while (s->ready.load() < 4) {
                }
                clogLockCounts = {}; // counted from here: a child starts with its parent's
                const long long until = nowNs() + static_cast<long long>(seconds * 1e9);
                long long n = 0, refused = 0;
                for (long long t = nowNs(); t < until;) {
                    refused += clog_write_rec(h, kLine.c_str()) == CLOG_ERR_LOCK;
                    const long long e = nowNs();
                    lat.push_back(e - t);
                    // The end of one call is the start of the next, which takes one clock reading
                    // a call and leaves no gap between samples.
                    t = e;
                    ++n;
                }
                s->locks[p] = clogLockCounts;
                s->counts[p] = n;
                s->refused[p] = refused;
                // The samples are too many for the shared block, so they go through a file of raw
                // long long values that the parent reads back. The second pass overwrites the
                // files of the first.
                const std::string f = dir + "/lat" + std::to_string(p);
                FILE *out = std::fopen(f.c_str(), "wb");
                std::fwrite(lat.data(), sizeof(long long), lat.size(), out);
                std::fclose(out);
                clog_destroy(h);
            }));
        }
        waitAll(pids);
        std::vector<long long> all;
        long long n = 0, refused = 0;
        ClogLockCounts c = {};
        for (int p = 0; p < 4; ++p) {
            const std::string f = dir + "/lat" + std::to_string(p);
            FILE *in = std::fopen(f.c_str(), "rb");
            long long v;
            while (in && std::fread(&v, sizeof v, 1, in) == 1) all.push_back(v);
            if (in) std::fclose(in);
            n += shared()->counts[p];
            refused += shared()->refused[p];
            const ClogLockCounts &k = shared()->locks[p];
            c.attempts += k.attempts;
            c.refusals += k.refusals;
            c.yields += k.yields;
            c.sleeps += k.sleeps;
            c.flockCalls += k.flockCalls;
        }
        // Turns sums into shares of one call: 3,000,000 attempts over 2,000,000 calls print as
        // 1.50. With no calls the shares are 0, not a division by zero.
        const double per = n ? 1.0 / static_cast<double>(n) : 0;
        std::printf("  %-22s %10.0f %7.1f %7.1f %7.1f %8.1f %8.2f %8.2f %8.2f %8.2f %7.2f%s\n",
                    turn ? "with the writers' turn" : "without", static_cast<double>(n) / seconds,
                    pct(all, 0.5) / 1000, pct(all, 0.99) / 1000, pct(all, 0.999) / 1000, pct(all, 1.0) / 1000,
                    static_cast<double>(c.attempts) * per, static_cast<double>(c.refusals) * per,
                    static_cast<double>(c.yields) * per, static_cast<double>(c.sleeps) * per,
                    static_cast<double>(c.flockCalls) * per,
                    refused ? (" refused " + std::to_string(refused)).c_str() : "");
    }
}

// ---- Fair shares ----

// Four writer processes of three threads each, two through the mapping and
// two through the stream, with three followers reading what is new and
// waiting on inotify in between, as ringcat -f does.
void fairShares() {
    std::printf("\nFair shares: 4 writer processes x 3 threads appending nonstop (2 mapping, 2 stream), 3 followers\n"
                "reading new lines and waiting on inotify in between; lines/s of each writer process\n");
    std::printf("  %-22s %9s %9s %9s %9s %11s %8s %8s\n", "", "mapping 1", "mapping 2", "stream 1", "stream 2",
                "lowest/mean", "refused", "followed");
    for (bool turn : {false, true}) {
        const std::string path = makeLog("shares", 100000, 0);
        resetShared();
        std::vector<pid_t> pids;
        // The followers are forked first and so hold the first three places in pids, which the
        // split into writers further down depends on.
        for (int f = 0; f < 3; ++f) {
            pids.push_back(child([&path, turn] {
                clogSetWriterTurn(turn);
                ClogObject *h = openLog(path, 2, 0);
                Shared *s = shared();
                const int in = inotify_init1(IN_CLOEXEC);
                // The watch is set before the newest record is looked up, so a line appended in
                // between still leaves an event to wake on. Both kinds are needed because an
                // append may date the file by a write (IN_MODIFY) or by futimens (IN_ATTRIB), and
                // stores through a mapping raise no event themselves.
                inotify_add_watch(in, path.c_str(), IN_MODIFY | IN_ATTRIB);
                uint32_t next = 0;
                clog_last_abs_rec(h, &next);
                ++s->ready;
                while (!s->stop.load(std::memory_order_relaxed)) {
                    char *out = nullptr;
                    size_t len;
                    uint32_t count = 0, after;
                    const int rc = clog_read_batch(h, next, 4096, 1 << 20, &out, &len, &count, &after);
                    if (rc == 0 && count > 0) {
                        s->reads.fetch_add(count, std::memory_order_relaxed);
                        // Goes straight on to the next batch while there are new lines; only an
                        // attempt that brings none leads to the wait.
                        next = after;
                        std::free(out);
                        continue;
                    }
                    struct pollfd p = {in, POLLIN, 0};
                    // The timeout bounds how long a follower can miss the stop flag once the
                    // writers are done and no more events come.
                    if (poll(&p, 1, 100) == 1) {
                        char buf[4096];
                        // The events themselves don't matter, but they must be taken off the
                        // queue, or the next poll would return at once.
                        if (read(in, buf, sizeof buf) < 0) break;
                    }
                }
                clog_destroy(h);
            }));
        }
        while (shared()->ready.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int p = 0; p < 4; ++p) {
            pids.push_back(child([&path, p, turn] {
                clogSetWriterTurn(turn);
                // Writers 0 and 1 use the mapping, 2 and 3 the stream, in the order of the table's
                // columns.
                ClogObject *h = openLog(path, p < 2 ? 2 : 1, 1);
                Shared *s = shared();
                ++s->ready;
                // Seven is the three followers, already counted, and the four writers.
                while (s->ready.load() < 7) {
                }
                clogLockCounts = {}; // counted from here: a child starts with its parent's
                const long long until = nowNs() + static_cast<long long>(seconds * 1e9);
                std::vector<std::thread> threads;
                for (int t = 0; t < 3; ++t) {
                    // The three threads share the process's one handle and one deadline, and add
                    // to the same slot, hence the atomic additions. Relaxed order is enough, as
                    // the parent reads the sums after the process has ended.
                    threads.emplace_back([h, s, p, until] {
                        while (nowNs() < until) {
                            const int rc = clog_write_rec(h, kLine.c_str());
                            if (rc == 0) s->counts[p].fetch_add(1, std::memory_order_relaxed);
                            else if (rc == CLOG_ERR_LOCK) s->refused[p].fetch_add(1, std::memory_order_relaxed);
                        }
                    });
                }
                for (std::thread &t : threads) t.join();
                // Copied after the joins, when no thread can add to the counts any more.
                s->locks[p] = clogLockCounts;
                clog_destroy(h);
            }));
        }
        // The writers are waited for on their own, while the followers still run. Only then is the
        // stop flag set, so the followers keep reading as long as anything is being appended.
        std::vector<pid_t> writers(pids.begin() + 3, pids.end());
        waitAll(writers);
        shared()->stop = 1;
        waitAll(pids);
        double rate[4], mean = 0;
        long long refused = 0;
        for (int p = 0; p < 4; ++p) {
            rate[p] = static_cast<double>(shared()->counts[p]) / seconds;
            mean += rate[p] / 4;
            refused += shared()->refused[p];
        }
        // Set against the mean, 1.00 is an even split: rates of 100, 100, 100 and 60 have a mean
        // of 90 and give 0.67.
        const double lowest = *std::min_element(rate, rate + 4);
        std::printf("  %-22s %9.0f %9.0f %9.0f %9.0f %11.2f %8lld %8.0f\n", turn ? "with the writers' turn" : "without",
                    rate[0], rate[1], rate[2], rate[3], mean > 0 ? lowest / mean : 0, refused,
                    static_cast<double>(shared()->reads.load()) / seconds / 3);
        // How each waited: lines stored a lock taken, refusals and sleeps a lock taken.
        std::printf("  %-22s", "  lines/refusals/sleeps a lock");
        for (int p = 0; p < 4; ++p) {
            const ClogLockCounts &k = shared()->locks[p];
            // Attempts that were not refused took the lock: 500 attempts with 300 refusals are 200
            // locks, so 1,000 stored lines print as 5.0 lines and 1.5 refusals a lock.
            const double taken = static_cast<double>(k.attempts - k.refusals);
            std::printf(" %4.1f/%4.1f/%4.2f", taken > 0 ? static_cast<double>(shared()->counts[p]) / taken : 0,
                        taken > 0 ? static_cast<double>(k.refusals) / taken : 0,
                        taken > 0 ? static_cast<double>(k.sleeps) / taken : 0);
        }
        std::printf("\n");
    }
}

// ---- The time update ----

long long coarseTick() {
    // This clock moves only with the kernel's tick, so calls within one tick return the same
    // value. The chosen way of dating below tests for exactly that.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The best loop is the one least disturbed by other work on the machine. The figure includes the
// call of op and the loop around it, which counts for something only with the cheapest operations.
template <class Op>
double nsPerCall(Op op) {
    const int n = 100000;
    double best = 1e18;
    for (int rep = 0; rep < 3; ++rep) {
        const long long t0 = nowNs();
        for (int i = 0; i < n; ++i) op(i);
        best = std::min(best, static_cast<double>(nowNs() - t0) / n);
    }
    return best;
}

void timeUpdate() {
    std::printf("\nThe time update of one append, ns per call (best of 3 loops of 100,000); what each gives\n");
    const std::string path = makeLog("times", 1000, 0);
    const int fd = open(path.c_str(), O_RDWR);
    char byte;
    // Read once so that the pwrites below put the same value back: they change the file's times
    // but not its contents.
    if (pread(fd, &byte, 1, 29) != 1) std::abort();
    // The tick of the last futimens. Zero matches no current time, so the first call takes the
    // futimens.
    long long dated = 0;
    struct stat st;
    const double futimensNs = nsPerCall([fd](int) { futimens(fd, nullptr); });
    const double pwriteNs = nsPerCall([fd, byte](int) {
        if (pwrite(fd, &byte, 1, 29) != 1) std::abort();
    });
    const double fstatNs = nsPerCall([fd, &st](int) { fstat(fd, &st); });
    const double tickNs = nsPerCall([](int) { coarseTick(); });
    const double chosenNs = nsPerCall([fd, byte, &dated](int) {
        // The clock is read before the futimens. If the tick moves in between, the older value is
        // remembered and the next call dates the file again, so the error is one futimens too many
        // and not a missed tick.
        const long long t = coarseTick();
        // With a tick of 4 ms and calls of 1 us, about one call in 4,000 gets past this line. A
        // pwrite that fails gets past it too.
        if (t == dated && pwrite(fd, &byte, 1, 29) == 1) return;
        futimens(fd, nullptr);
        dated = t;
    });
    struct timespec res;
    clock_getres(CLOCK_REALTIME_COARSE, &res);
    std::printf("  futimens(fd, NULL)                       %7.0f   both times, ctime; IN_ATTRIB\n", futimensNs);
    std::printf("  pwrite of one unchanged header byte      %7.0f   mtime, ctime (when the tick moved); IN_MODIFY\n",
                pwriteNs);
    std::printf("  fstat (to compare the times first)       %7.0f   nothing; a call more\n", fstatNs);
    std::printf("  the coarse clock (vDSO)                  %7.1f   the tick, %ld us here\n", tickNs,
                res.tv_nsec / 1000);
    std::printf("  futimens once a tick, else the pwrite    %7.0f   both times to the tick; an event every call "
                "(chosen)\n",
                chosenNs);
    close(fd);
    ClogObject *h = openLog(path, 2, 1);
    // The loops append 300,000 lines to a log of 1,000, so nearly all of the calls work on a log
    // that is already full.
    const double appendNs = nsPerCall([h](int) { clog_write_rec(h, kLine.c_str()); });
    // The descriptor is fetched once, outside the timed loop. It belongs to the handle, so it is
    // not closed here.
    const double appendFutimensNs = nsPerCall([h, fd = clog_get_fd(h)](int) {
        clog_write_rec(h, kLine.c_str());
        futimens(fd, nullptr);
    });
    std::printf("  clog_write_rec, mapping                  %7.0f\n", appendNs);
    std::printf("  clog_write_rec + a futimens more         %7.0f   x clog_write_rec %.2f\n", appendFutimensNs,
                appendFutimensNs / appendNs);
    clog_destroy(h);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) seconds = std::atof(argv[1]);
    // Text that is no number reads as 0 and also ends up here.
    if (seconds <= 0) seconds = 2;
    const char *base = std::getenv("CLOG_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string templ = std::string(base) + "/lock_bench.XXXXXX";
    // mkdtemp writes the final name over the X's in place, so dir can be set only after it.
    if (!mkdtemp(&templ[0])) return 1;
    dir = templ;
    double load[1] = {0};
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load[0]) != 1) load[0] = -1;
        std::fclose(f);
    }
    std::printf("lock_bench: %u cores, load %.2f, %.1f s a run, logs in %s\n", std::thread::hardware_concurrency(),
                load[0], seconds, dir.c_str());
    // Only the presence of a letter counts: the order of the runs is fixed, and "fr" still
    // measures the readers first. Letters that name no run are ignored.
    const std::string runs = argc > 2 ? argv[2] : "traf";
    if (runs.find('t') != std::string::npos) timeUpdate();
    if (runs.find('r') != std::string::npos) writerAmongReaders();
    if (runs.find('a') != std::string::npos) fourAppenders();
    if (runs.find('f') != std::string::npos) fairShares();
    std::string rm = "rm -rf '" + dir + "'";
    // The exit status tells whether the directory could be removed, not how the runs went.
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
