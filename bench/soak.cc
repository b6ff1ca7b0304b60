// A long soak of one log under the load of a busy host, measuring the share
// each writer process gets and checking afterwards that nothing was lost,
// doubled or garbled:
//
//   soak [minutes, default 10] [folder of ringcat, ringresize, ringmake]
//
// Four writer processes of three threads each append numbered lines nonstop
// by the reopening policy (clog_write_kept), two through the mapping and two
// through the stream. Three followers read: ringcat -f -s (every line it
// prints is checked), a library reader reading to the end in a loop as
// ringcat does, and ringcat -f -s --cursor-file, killed with SIGKILL every
// minute and started again (what it prints again is counted). Every 150 s
// the log is resized (ringresize) or replaced by a new one (ringmake -f),
// in turn (a short run does both more often). The commands' folder defaults
// to this program's own, then ../bin beside it.
// Linked with the library's objects, to read its count of lock attempts.
#include "clog.h"
#include "locks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Writers are numbered 0 to 11 as process * kThreads + thread, so thread 2 of process 1 is writer
// 5.
constexpr int kProcs = 4, kThreads = 3, kWriters = kProcs * kThreads;
// The length of the per-second tables. main caps the run at 600 s less, 13800 s, so that calls
// returning after the stop still fall inside them.
constexpr int kMaxSeconds = 4 * 3600;
// Without the closing zero. All lines have this one length, so a cut or joined line fails
// parseLine at once.
constexpr int kLineLen = 72;
constexpr uint32_t kSlots = 200000;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Memory shared with the children.
struct Shared {
    // Set by main to end the writers and the library reader. The ringcat followers know nothing of
    // it and are stopped by signals.
    std::atomic<int> stop;
    // Used twice: the library reader raises it to 1, main sets it back to 0, then the writers
    // count themselves up to kProcs.
    std::atomic<int> ready;
    // Plain, since main writes it before it forks the writers, the only children that read it.
    long long t0;
    // Appends that returned 0, by the second after t0 in which the call returned.
    std::atomic<long long> perSecond[kProcs][kMaxSeconds];
    std::atomic<long long> status[kProcs][16]; // by status + 1: -1, 0, 1, ...
    std::atomic<long long> reopens[kProcs];
    std::atomic<long long> slowest[kProcs]; // the longest call, ns
    std::atomic<long long> readerLines, readerBad, readerReopens;
    // Plain as well: each writer process fills its own entry just before it ends, and main reads
    // them after waiting for it.
    ClogLockCounts locks[kProcs];
};

// Set before the first fork, so the children inherit the mapping at the same address.
Shared *S;

// The text of writer w's line n: its numbers, then letters that follow from
// them, so that a garbled or mixed line shows.
int lineText(char *buf, int w, uint32_t n) {
    // The numbers take at most 14 characters ("11 4294967295 "), so the limit of 32 never cuts
    // them.
    int len = std::snprintf(buf, 32, "%d %u ", w, n);
    for (; len < kLineLen; ++len)
        buf[len] =
            static_cast<char>('a' + (n * 7u + static_cast<unsigned>(len) * 13u + static_cast<unsigned>(w) * 3u) % 26u);
    buf[len] = 0;
    return len;
}

// Parses "W N letters" at p (len bytes); the writer and number, or false.
bool parseLine(const char *p, size_t len, int &w, uint32_t &n) {
    // w and n are set only when the whole line passes, so a caller must not use them after false.
    if (len != kLineLen) return false;
    char buf[kLineLen + 1];
    std::memcpy(buf, p, len);
    // The input is a slice of a larger buffer with no closing zero, and strtoul needs one to stop
    // at.
    buf[len] = 0;
    unsigned long wn, nn;
    char *end;
    wn = std::strtoul(buf, &end, 10);
    if (*end != ' ' || wn >= kWriters) return false;
    nn = std::strtoul(end + 1, &end, 10);
    // Checked before the narrowing below: a number of more than 32 bits would otherwise be cut to
    // a different, valid one.
    if (*end != ' ' || nn > UINT32_MAX) return false;
    char want[kLineLen + 1];
    lineText(want, static_cast<int>(wn), static_cast<uint32_t>(nn));
    // The line is built anew from its two numbers and compared whole. This also catches forms
    // strtoul accepts but lineText never writes, such as a sign or leading zeros.
    if (std::memcmp(want, buf, len) != 0) return false;
    w = static_cast<int>(wn);
    n = static_cast<uint32_t>(nn);
    return true;
}

// Set in main before any fork; the children work from their inherited copies.
std::string dir, logPath, tools;
double runSeconds = 600;

// ---- The writers ----

void writerProcess(int p) {
    // The log is opened here, after the fork, so each writer process has a handle of its own,
    // which its three threads share together with keep.
    ClogObject *h = clog_create();
    // Processes 0 and 1 use mode 2, the others mode 1; the table in main names them "mapping" and
    // "stream" by the same test, p < 2.
    clog_setAccessMode(h, p < 2 ? 2 : 1);
    // _exit ends the child without flushing output buffers copied from the parent. main prints any
    // status but 0.
    if (clog_open_file(h, logPath.c_str(), 1) != 0) _exit(3);
    clog_keep keep;
    clog_keep_init(&keep, -1, -1);
    // A starting line: no process appends until all four have the log open, so that their shares
    // are measured over the same time.
    ++S->ready;
    while (S->ready.load() < kProcs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clogLockCounts = {}; // counted from here: a child starts with its parent's
    // Sized before the threads start and never resized, so each thread's reference to its own
    // element stays valid.
    std::vector<std::vector<uint8_t>> stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([h, &keep, p, t, &stored] {
            const int w = p * kThreads + t;
            std::vector<uint8_t> &mine = stored[t];
            // Room for 67 million calls at a byte each, so that the vector does not stop to copy
            // itself while calls are being timed.
            mine.reserve(1 << 26);
            char buf[kLineLen + 1];
            long long slowest = 0;
            // n goes up whether the call succeeded or not: a refused line is not tried again, and
            // its number stays as a gap that the final check knows of.
            for (uint32_t n = 0; !S->stop.load(std::memory_order_relaxed); ++n) {
                lineText(buf, w, n);
                int reopened = 0;
                // Only the call itself is timed; building the text stays outside.
                const long long a = nowNs();
                const int rc = clog_write_kept(h, &keep, buf, &reopened);
                const long long e = nowNs();
                slowest = std::max(slowest, e - a);
                // Byte n of mine tells whether line n was answered 0. This is the record the
                // followers' output is held against.
                mine.push_back(rc == 0);
                // Status 0 lands at index 1. The ends are clamped: anything below -1 counts at
                // index 0, and 14 or more at index 15.
                S->status[p][std::min(std::max(rc + 1, 0), 15)].fetch_add(1, std::memory_order_relaxed);
                if (reopened) S->reopens[p].fetch_add(1, std::memory_order_relaxed);
                if (rc == 0) {
                    // Whole seconds since t0 at the call's return: 2.7 s counts in second 2. The
                    // range test keeps a late call from writing past the table.
                    const long long sec = (e - S->t0) / 1000000000;
                    if (sec >= 0 && sec < kMaxSeconds) S->perSecond[p][sec].fetch_add(1, std::memory_order_relaxed);
                }
            }
            // The three threads merge their maxima. A failed exchange loads the present value into
            // old, so the loop ends once slowest is stored or a value at least as large is there.
            long long old = S->slowest[p].load();
            while (slowest > old && !S->slowest[p].compare_exchange_weak(old, slowest)) {
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // Taken after the joins, when no thread of this process is appending any more.
    S->locks[p] = clogLockCounts;
    clog_destroy(h);
    for (int t = 0; t < kThreads; ++t) {
        // One file a writer, a byte a line. main opens them only after waiting for this process,
        // so it reads them complete.
        const std::string f = dir + "/stored." + std::to_string(p * kThreads + t);
        FILE *out = std::fopen(f.c_str(), "wb");
        if (!out || std::fwrite(stored[t].data(), 1, stored[t].size(), out) != stored[t].size()) _exit(4);
        std::fclose(out);
    }
}

// ---- The library follower ----

void libraryReader() {
    ClogObject *h = clog_create();
    clog_setAccessMode(h, 2);
    if (clog_open_file(h, logPath.c_str(), 0) != 0) _exit(3);
    const int in = inotify_init1(IN_CLOEXEC);
    // An inotify watch follows the file, not its name, so it stays with the old log when a new one
    // takes the name; hence the second call after a reopen. IN_ATTRIB also reports a change of the
    // link count, as when the old file is unlinked.
    inotify_add_watch(in, logPath.c_str(), IN_MODIFY | IN_ATTRIB);
    uint32_t next = 0;
    // Starts behind the last line there is; if there is no number to be had, next stays 0.
    if (clog_last_abs_rec(h, &next) == 0) ++next;
    // Only now, with the position taken and the watch set: main forks the writers after this, so
    // their first lines are still ahead of the reader.
    ++S->ready;
    while (!S->stop.load(std::memory_order_relaxed)) {
        char *out = nullptr;
        size_t len;
        uint32_t count = 0, after;
        const int rc = clog_read_batch(h, next, 1000, 256 << 10, &out, &len, &count, &after);
        if (rc == 0 && count > 0) {
            for (size_t off = 0; off < len;) {
                // Each record is three 32-bit words, the third being the text's length, then the
                // text padded to a multiple of 4. A text of 72 bytes steps 12 + 72 = 84 bytes; one
                // of 73 would step 12 + 76 = 88.
                uint32_t head[3];
                std::memcpy(head, out + off, sizeof head);
                int w;
                uint32_t n;
                if (!parseLine(out + off + 12, head[2], w, n)) S->readerBad.fetch_add(1, std::memory_order_relaxed);
                off += 12 + ((head[2] + 3u) & ~3u);
            }
            S->readerLines.fetch_add(count, std::memory_order_relaxed);
            next = after;
            std::free(out);
            // Reads again at once while lines keep coming; the wait below is reached only when a
            // read brought nothing.
            continue;
        }
        if (rc == CLOG_ERR_NOTCLOG) {
            // Replaced or resized: go on by name, from the new log's oldest
            // line when its numbers start again.
            int reopened = 0;
            if (clog_reopen(h, 2000, &reopened) == 0 && reopened) {
                S->readerReopens.fetch_add(1, std::memory_order_relaxed);
                inotify_add_watch(in, logPath.c_str(), IN_MODIFY | IN_ATTRIB);
                uint32_t last = 0, first = 0;
                // With next at 5001 and a new log ending at 40, 5001 > 41 shows that the numbers
                // began again, so reading goes on from its first line. With next exactly last + 1
                // the reader is merely up to date and keeps its place.
                if (clog_last_abs_rec(h, &last) == 0 && next > last + 1 && clog_first_abs_rec(h, &first) == 0)
                    next = first;
            }
            continue;
        }
        struct pollfd pfd = {in, POLLIN, 0};
        // The timeout bounds how long a stop can go unnoticed on a quiet log, and leads to another
        // read even when no event came.
        if (poll(&pfd, 1, 200) == 1) {
            char buf[4096];
            // The events' content does not matter, but they must be taken out, or the next poll
            // would return at once.
            if (read(in, buf, sizeof buf) < 0) break;
        }
    }
    clog_destroy(h);
}

// ---- ringcat followers, read and checked through a pipe ----

struct Seen {
    // times[w][n] is how often line n of writer w was printed. A follower's Seen outlives its
    // restarts, so a line printed before a kill and again after it counts as a repeat.
    std::vector<std::vector<uint8_t>> times = std::vector<std::vector<uint8_t>>(kWriters);
    long long lines = 0, bad = 0, missedMarked = 0, markers = 0, repeats = 0;
    std::string firstBad;
    // Counts one line; true when it had been seen before.
    bool add(int w, uint32_t n) {
        std::vector<uint8_t> &v = times[w];
        // Grows at least twofold, so that numbers arriving in order do not cause a copy for each
        // line: n = 8 in a vector of 8 makes it 16.
        if (v.size() <= n) v.resize(std::max<size_t>(n + 1, v.size() * 2), 0);
        const bool again = v[n] > 0;
        // Stops at 255 instead of wrapping to 0, which would read as never printed.
        if (v[n] < 255) ++v[n];
        return again;
    }
};

struct Follower {
    pid_t pid = -1;
    std::thread reader;
    // Atomic because main watches it while the thread runs. The plain counters in Seen may be read
    // only after the thread is joined.
    std::atomic<long long> lines{0};
};

// Starts ringcat with args, its output read into seen by a thread.
void startRingcat(Follower &f, Seen &seen, const std::vector<std::string> &args, const std::string &errFile) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    f.pid = fork();
    if (f.pid == 0) {
        dup2(fds[1], 1);
        // Appending keeps the messages of earlier runs when a follower is started again.
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        const std::string prog = tools + "/ringcat";
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only if execv failed; endedItself then hands 127 to main, which lists it among
        // the changes.
        _exit(127);
    }
    // The parent's copy must go, or the pipe would stay open after ringcat's death, read would
    // never return 0 and the join in stopRingcat would hang.
    close(fds[1]);
    const int rd = fds[0];
    f.reader = std::thread([rd, &seen, &f] {
        std::vector<char> buf(1 << 20);
        // The start of a line whose end has not come yet, carried over to the next read. What is
        // left at the end of the pipe is dropped, so a line cut short by a kill does not count as
        // garbled.
        std::string part;
        for (;;) {
            const ssize_t got = read(rd, buf.data(), buf.size());
            if (got <= 0) break;
            size_t start = 0;
            for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
                if (buf[i] != '\n') continue;
                std::string line = part;
                line.append(buf.data() + start, i - start);
                part.clear();
                start = i + 1;
                ++seen.lines;
                f.lines.fetch_add(1, std::memory_order_relaxed);
                // Tested before the general "[ringcat:" below, which would match it too. The
                // prefix is 17 characters long, so the number starts at offset 17.
                if (line.rfind("[ringcat: missed ", 0) == 0) {
                    seen.missedMarked += std::atoll(line.c_str() + 17);
                    ++seen.markers;
                    continue;
                }
                if (line.rfind("[ringcat:", 0) == 0) {
                    ++seen.markers;
                    continue;
                }
                // In "57 1 2 rere..." the first blank is at 2, and the text from 3 on goes to
                // parseLine.
                const size_t sp = line.find(' '); // after the sequence number
                int w;
                uint32_t n;
                if (sp == std::string::npos || !parseLine(line.data() + sp + 1, line.size() - sp - 1, w, n)) {
                    if (seen.bad++ == 0) seen.firstBad = line.substr(0, 120);
                    continue;
                }
                if (seen.add(w, n)) ++seen.repeats;
            }
            part.append(buf.data() + start, static_cast<size_t>(got) - start);
        }
        close(rd);
    });
}

void stopRingcat(Follower &f, int sig) {
    // The test matters: kill with a pid of -1 would signal every process the user may signal.
    if (f.pid > 0) {
        kill(f.pid, sig);
        int st;
        while (waitpid(f.pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // The thread ends at the pipe's end, after reading what ringcat had already written. After the
    // join those lines are counted and seen may be read.
    if (f.reader.joinable()) f.reader.join();
    f.pid = -1;
}

// Whether f's ringcat has ended by itself; its status in st.
bool endedItself(Follower &f, int &st) {
    // WNOHANG makes this a look, not a wait. On true the process has been reaped and its pid
    // forgotten, so that no later signal goes to a number the system may have given away again.
    if (f.pid <= 0 || waitpid(f.pid, &st, WNOHANG) != f.pid) return false;
    if (f.reader.joinable()) f.reader.join();
    f.pid = -1;
    return true;
}

template <class Work>
pid_t child(Work work) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        work();
        // Without this the child would return into main and carry on as a second parent.
        _exit(0);
    }
    return pid;
}

int run(const std::string &cmd) {
    const int rc = std::system((cmd + " >>'" + dir + "/commands.log' 2>&1 </dev/null").c_str());
    // 128 stands for a command that did not exit normally, and for a failure of system itself.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) runSeconds = std::atof(argv[1]) * 60;
    // Also the way for an argument that is not a number, as atof gives 0 for it. Fractions work:
    // 0.5 is 30 s.
    if (runSeconds <= 0) runSeconds = 600;
    if (runSeconds > kMaxSeconds - 600) runSeconds = kMaxSeconds - 600;
    if (argc > 2) {
        tools = argv[2];
    } else {
        char self[PATH_MAX];
        // readlink writes no closing zero, so one byte is kept back for it.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        self[n] = 0;
        tools = std::string(self).substr(0, std::string(self).rfind('/'));
        if (access((tools + "/ringcat").c_str(), X_OK) != 0) tools += "/../bin";
    }
    if (access((tools + "/ringcat").c_str(), X_OK) != 0) {
        std::fprintf(stderr, "soak: no ringcat in %s\n", tools.c_str());
        return 2;
    }
    const char *base = std::getenv("CLOG_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string templ = std::string(base) + "/soak.XXXXXX";
    if (!mkdtemp(&templ[0])) return 1;
    // Only after mkdtemp, which replaces the X's in templ itself.
    dir = templ;
    logPath = dir + "/soak.log";
    // An ignored signal stays ignored through fork and exec, so the children start out this way
    // too.
    std::signal(SIGPIPE, SIG_IGN);

    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    // Built before the first fork: a mapping made later would not be shared with children already
    // running.
    S = new (mem) Shared();
    {
        ClogObject *h = clog_create();
        if (clog_new_file_nl(h, logPath.c_str(), kSlots, 80) != 0) return 1;
        clog_destroy(h);
    }
    double load = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    std::printf("soak: %u cores, load %.2f at the start, %.0f s, %u slots of 80 bytes, in %s\n",
                std::thread::hardware_concurrency(), load, runSeconds, kSlots, dir.c_str());
    std::fflush(stdout);

    // Declared before anything that uses them: the reader threads hold references to these until
    // they are joined.
    Seen plainSeen, cursorSeen;
    Follower plain, cursor;
    const std::string cursorFile = dir + "/cursor";
    startRingcat(plain, plainSeen, {"-f", "-s", logPath}, dir + "/ringcat.plain.err");
    startRingcat(cursor, cursorSeen, {"-f", "-s", "--cursor-file", cursorFile, logPath}, dir + "/ringcat.cursor.err");
    const pid_t reader = child(libraryReader);
    while (S->ready.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the ringcats at their first wait
    // The library reader has counted itself here. Without the reset the writers' starting line
    // would open after only three of them.
    S->ready = 0;
    S->t0 = nowNs();
    std::vector<pid_t> writers;
    for (int p = 0; p < kProcs; ++p) writers.push_back(child([p] { writerProcess(p); }));

    // Kills and restarts of the cursor follower, and the log's changes.
    struct Kill {
        double at;
        long long repeatsBefore;
    };
    std::vector<Kill> kills;
    // A kill's repeats are known only later, so its entry is added at the next kill, or after the
    // loop for the last one.
    std::vector<long long> repeatsAfter;
    std::vector<std::string> changes;
    const long long start = S->t0;
    // Ten minutes give a kill every 60 s and a change every 150 s; two minutes give 30 s and 40 s.
    const double killEvery = std::min(60.0, runSeconds / 4), changeEvery = std::min(150.0, runSeconds / 3);
    double nextKill = killEvery, nextChange = changeEvery;
    int changeNo = 0;
    for (;;) {
        const double t = static_cast<double>(nowNs() - start) / 1e9;
        if (t >= runSeconds) break;
        int st;
        char ended[160];
        if (endedItself(plain, st)) {
            std::snprintf(ended, sizeof ended, "%6.0f s  ringcat -f -s ended by itself, status %d; started again", t,
                          WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            changes.push_back(ended);
            startRingcat(plain, plainSeen, {"-f", "-s", logPath}, dir + "/ringcat.plain.err");
        }
        if (endedItself(cursor, st)) {
            std::snprintf(ended, sizeof ended,
                          "%6.0f s  ringcat --cursor-file ended by itself, status %d; started again", t,
                          WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            changes.push_back(ended);
            startRingcat(cursor, cursorSeen, {"-f", "-s", "--cursor-file", cursorFile, logPath},
                         dir + "/ringcat.cursor.err");
        }
        if (t >= nextKill) {
            // Comes first, as it joins the reader thread; only then is cursorSeen.repeats settled
            // and free to read.
            stopRingcat(cursor, SIGKILL);
            if (!kills.empty()) repeatsAfter.push_back(cursorSeen.repeats - kills.back().repeatsBefore);
            kills.push_back({t, cursorSeen.repeats});
            startRingcat(cursor, cursorSeen, {"-f", "-s", "--cursor-file", cursorFile, logPath},
                         dir + "/ringcat.cursor.err");
            // Counted on from the planned time, not from now, so that delays do not add up.
            nextKill += killEvery;
        }
        if (t >= nextChange) {
            const long long a = nowNs();
            std::string what;
            int rc;
            // The order is: resize to 150000, new log of 200000, resize to 200000, new log again,
            // then from the start.
            if (changeNo % 2 == 0) {
                const unsigned lines = changeNo % 4 == 0 ? 150000 : kSlots;
                what = "ringresize -n " + std::to_string(lines);
                rc = run("'" + tools + "/ringresize' -n " + std::to_string(lines) + " '" + logPath + "'");
            } else {
                what = "ringmake -f -n " + std::to_string(kSlots);
                rc = run("'" + tools + "/ringmake' -f -n " + std::to_string(kSlots) + " -s 80 '" + logPath + "'");
            }
            char line[160];
            std::snprintf(line, sizeof line, "%6.0f s  %-24s status %d, %.2f s", t, what.c_str(), rc,
                          static_cast<double>(nowNs() - a) / 1e9);
            changes.push_back(line);
            ++changeNo;
            nextChange += changeEvery;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    S->stop = 1;
    std::map<pid_t, struct rusage> usage;
    for (pid_t p : writers) {
        int st;
        struct rusage ru;
        // wait4 rather than waitpid, as it gives the processor time of this one child, for the
        // table's last column.
        while (wait4(p, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        usage[p] = ru;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("soak: writer %d ended with status %d\n", p, st);
    }
    const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
    // Followers at the end: until neither prints more for two seconds.
    for (int i = 0; i < 60; ++i) {
        // At most 60 rounds of 2 s, so a follower that never falls quiet cannot hold up the end
        // for more than about two minutes.
        const long long a = plain.lines.load() + cursor.lines.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (plain.lines.load() + cursor.lines.load() == a) break;
    }
    stopRingcat(plain, SIGTERM);
    stopRingcat(cursor, SIGKILL);
    if (!kills.empty()) repeatsAfter.push_back(cursorSeen.repeats - kills.back().repeatsBefore);
    // A clean stop, then a run after it: it must print nothing again.
    startRingcat(cursor, cursorSeen, {"-f", "-s", "--cursor-file", cursorFile, logPath}, dir + "/ringcat.cursor.err");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stopRingcat(cursor, SIGTERM);
    // Repeats up to here come from the SIGKILL above and are kept out of the count for the clean
    // stop.
    const long long beforeClean = cursorSeen.repeats;
    startRingcat(cursor, cursorSeen, {"-f", "-s", "--cursor-file", cursorFile, logPath}, dir + "/ringcat.cursor.err");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stopRingcat(cursor, SIGTERM);
    const long long afterClean = cursorSeen.repeats - beforeClean;
    {
        int st;
        // The reader's counters are final only once it has ended.
        waitpid(reader, &st, 0);
    }

    // ---- What was stored, against what the followers printed ----
    long long stored = 0, refusedCalls = 0, lost = 0, doubled = 0, phantom = 0, cursorLost = 0;
    for (int w = 0; w < kWriters; ++w) {
        const std::string f = dir + "/stored." + std::to_string(w);
        FILE *in = std::fopen(f.c_str(), "rb");
        std::vector<uint8_t> ok;
        if (in) {
            int c;
            while ((c = std::fgetc(in)) != EOF) ok.push_back(static_cast<uint8_t>(c));
            std::fclose(in);
        }
        std::vector<uint8_t> &a = plainSeen.times[w], &c = cursorSeen.times[w];
        // Lines never printed may lie beyond the end of a follower's vector; padded with 0 they
        // count as not printed.
        a.resize(std::max(a.size(), ok.size()), 0);
        c.resize(std::max(c.size(), ok.size()), 0);
        for (size_t n = 0; n < a.size(); ++n) {
            const bool s = n < ok.size() && ok[n];
            // For example, a stored line printed twice by the plain follower adds to stored and
            // doubled; a refused line that was printed adds to refusedCalls and phantom.
            stored += s;
            refusedCalls += n < ok.size() && !ok[n];
            if (s && a[n] == 0) ++lost;
            // Only the plain follower is held to this; the cursor follower may print lines again
            // after a kill, which is counted separately.
            if (a[n] > 1) ++doubled;
            if (!s && (a[n] > 0 || c[n] > 0)) ++phantom;
            if (s && c[n] == 0) ++cursorLost;
        }
    }

    // ---- The table ----
    double mean = 0, rate[kProcs];
    for (int p = 0; p < kProcs; ++p) {
        long long n = 0;
        for (int s = 0; s < kMaxSeconds; ++s) n += S->perSecond[p][s].load();
        rate[p] = static_cast<double>(n) / elapsed;
        mean += rate[p] / kProcs;
    }
    // Whole minutes only: 605 s give 10, and the rest counts just in the rates of the whole run.
    const int minutes = static_cast<int>(elapsed / 60);
    std::vector<std::vector<double>> perMinute(static_cast<size_t>(minutes), std::vector<double>(kProcs, 0));
    int worst = -1;
    double worstRatio = 1e9;
    for (int m = 0; m < minutes; ++m) {
        double mm = 0;
        for (int p = 0; p < kProcs; ++p) {
            long long n = 0;
            for (int s = m * 60; s < m * 60 + 60; ++s) n += S->perSecond[p][s].load();
            perMinute[m][p] = static_cast<double>(n) / 60;
            mm += perMinute[m][p] / kProcs;
        }
        const double lo = *std::min_element(perMinute[m].begin(), perMinute[m].end());
        // Shares of 900, 1000, 1000 and 1100 have a mean of 1000 and a ratio of 0.90; the minute
        // with the smallest ratio is kept. A minute with no lines at all is passed over, as its
        // mean is 0.
        if (mm > 0 && lo / mm < worstRatio) {
            worstRatio = lo / mm;
            worst = m;
        }
    }
    std::printf("\nelapsed %.1f s; load at the end: ", elapsed);
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        char l[128];
        if (std::fgets(l, sizeof l, f)) std::printf("%s", l);
        std::fclose(f);
    }
    std::printf("\n  %-10s %-8s %10s %8s %10s %8s %9s %9s %9s %8s %10s\n", "process", "method", "lines/s", "x mean",
                "worst min", "x mean", "refused", "status", "longest", "reopens", "cpu s");
    for (int p = 0; p < kProcs; ++p) {
        long long refused = 0;
        std::string statuses;
        for (int k = 0; k < 16; ++k) {
            // Index 1 is status 0, the appends that worked. The others are listed as status:count,
            // so 5 calls that returned 2 show as "2:5".
            if (k == 1) continue;
            const long long c = S->status[p][k].load();
            if (!c) continue;
            refused += c;
            statuses += (statuses.empty() ? "" : ",") + std::to_string(k - 1) + ":" + std::to_string(c);
        }
        const struct rusage &ru = usage[writers[p]];
        const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        const double wm = worst >= 0 ? perMinute[worst][p] : 0;
        double wmMean = 0;
        if (worst >= 0)
            for (int q = 0; q < kProcs; ++q) wmMean += perMinute[worst][q] / kProcs;
        std::printf("  writer %-3d %-8s %10.0f %8.2f %10.0f %8.2f %9lld %9s %8.0fms %8lld %10.1f\n", p + 1,
                    p < 2 ? "mapping" : "stream", rate[p], mean > 0 ? rate[p] / mean : 0, wm,
                    wmMean > 0 ? wm / wmMean : 0, refused, statuses.empty() ? "-" : statuses.c_str(),
                    static_cast<double>(S->slowest[p].load()) / 1e6, S->reopens[p].load(), cpu);
    }
    double lowest = 1e18;
    for (double r : rate) lowest = std::min(lowest, r);
    std::printf("  whole run: mean %.0f lines/s a process, lowest/mean %.2f; worst minute (%d): lowest/mean %.2f\n",
                mean, mean > 0 ? lowest / mean : 0, worst + 1, worst >= 0 ? worstRatio : 0);
    std::printf("\n  lock calls a line stored (library count): tries, refusals, yields, sleeps, flock calls, "
                "hold-backs\n");
    for (int p = 0; p < kProcs; ++p) {
        const ClogLockCounts &k = S->locks[p];
        long long n = 0;
        for (int s = 0; s < kMaxSeconds; ++s) n += S->perSecond[p][s].load();
        // Divided by lines stored, not by calls made, so attempts spent on refused calls count as
        // part of the cost of the stored ones.
        const double per = n ? 1.0 / static_cast<double>(n) : 0;
        std::printf("  writer %d  %6.3f %6.3f %6.3f %6.3f %6.3f %6.3f\n", p + 1, static_cast<double>(k.attempts) * per,
                    static_cast<double>(k.refusals) * per, static_cast<double>(k.yields) * per,
                    static_cast<double>(k.sleeps) * per, static_cast<double>(k.flockCalls) * per,
                    static_cast<double>(k.holdBacks) * per);
    }
    std::printf("\n  lines/s by minute    writer 1  writer 2  writer 3  writer 4  lowest/mean\n");
    for (int m = 0; m < minutes; ++m) {
        double mm = 0;
        for (double r : perMinute[m]) mm += r / kProcs;
        std::printf("  minute %-3d         %9.0f %9.0f %9.0f %9.0f  %10.2f\n", m + 1, perMinute[m][0], perMinute[m][1],
                    perMinute[m][2], perMinute[m][3],
                    mm > 0 ? *std::min_element(perMinute[m].begin(), perMinute[m].end()) / mm : 0);
    }
    std::printf("\n  log changes, and followers that ended by themselves (their standard error in %s)\n",
                std::getenv("SOAK_KEEP") ? dir.c_str() : "the folder, kept with SOAK_KEEP=1");
    for (const std::string &c : changes) std::printf("  %s\n", c.c_str());
    std::printf("\n  appends answered 0: %lld; refused: %lld\n", stored, refusedCalls);
    std::printf(
        "  ringcat -f -s: %lld lines, %lld stored lines not printed (%lld reported missed), %lld printed twice, "
        "%lld garbled%s%s\n",
        plainSeen.lines, lost, plainSeen.missedMarked, doubled, plainSeen.bad, plainSeen.bad ? ", first: " : "",
        plainSeen.firstBad.c_str());
    std::printf("  lines printed that no call reported stored: %lld\n", phantom);
    std::printf("  library reader: %lld lines, %lld garbled, %lld reopens\n", S->readerLines.load(),
                S->readerBad.load(), S->readerReopens.load());
    std::printf("  ringcat -f --cursor-file: %lld lines, %lld garbled, %lld stored lines never printed (%lld reported "
                "missed); %zu kills, printed again after each:",
                cursorSeen.lines, cursorSeen.bad, cursorLost, cursorSeen.missedMarked, kills.size());
    long long most = 0;
    for (long long r : repeatsAfter) {
        std::printf(" %lld", r);
        most = std::max(most, r);
    }
    std::printf("\n  most printed again after a kill: %lld (bound: one batch, 1000); after a clean stop: %lld\n", most,
                afterClean);
    // In a run shorter than a minute worstRatio keeps its starting 1e9, so the whole-run share
    // alone decides.
    const bool fair = mean > 0 && lowest / mean >= 0.5 && worstRatio >= 0.5;
    long long refusedLock = 0;
    // The same shift by one as where the writers count their statuses.
    for (int p = 0; p < kProcs; ++p) refusedLock += S->status[p][CLOG_ERR_LOCK + 1].load();
    // Lines not printed are allowed as far as ringcat itself reported them missed: 120 lost with
    // 120 reported is sound, 121 is a fault. Doubled, garbled or unexplained lines are not allowed
    // at all.
    const bool sound = lost <= plainSeen.missedMarked && doubled == 0 && plainSeen.bad == 0 && phantom == 0 &&
                       S->readerBad.load() == 0 && cursorSeen.bad == 0 && cursorLost <= cursorSeen.missedMarked &&
                       most <= 1000 && afterClean == 0;
    std::printf("\n  fair shares (every process and minute at 0.5 of the mean or more): %s; CLOG_ERR_LOCK: %lld; "
                "lines: %s\n",
                fair ? "yes" : "NO", refusedLock, sound ? "sound" : "FAULT");
    std::fflush(stdout);
    // The variable's presence is what counts, even with an empty value. Otherwise the folder goes,
    // with the log, the records and the commands' output.
    if (!std::getenv("SOAK_KEEP")) {
        const std::string rm = "rm -rf '" + dir + "'";
        if (std::system(rm.c_str()) != 0) return 1;
    }
    // 0 only when all three verdicts are good, so that a script can go by the exit status.
    return fair && refusedLock == 0 && sound ? 0 : 1;
}
