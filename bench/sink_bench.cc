// The spdlog sink beside spdlog's own file sinks: the rotating file sink and
// the basic file sink, with and without a flush after every message
// (flush_on(info)), and beside the library append the sink makes. Each
// message is formatted by the logger from a format string and three numbers
// and laid out by spdlog's default pattern, for every sink alike; the clog
// sink is used as a program would (no flush_on: its flush is a disk sync, a
// promise none of the others makes).
//
// 1, 4 and 8 threads logging through one logger, and 4 processes of one
// thread each logging into one file, 20,000 messages a thread. The runs of
// all rows are interleaved, each repetition in another order, and each
// ratio is taken within one repetition; the table gives the medians, and
// the 99th percentile of one call (every call timed). After every run the
// files are read back and each message counted: lost (found nowhere) and
// torn (a line that is no whole message), summed over the repetitions.
//
//   sink_bench [repetitions]
//
// Logs go to a fresh directory under $CLOG_BENCH_DIR, or $TMPDIR, or /tmp,
// removed at the end.
#include "clog_spdlog.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMessages = 20000; // per thread
constexpr int kMostWriters = 8;  // threads or processes of the largest run
// Every message of a run fits: a missing one is a lost one.
constexpr uint32_t kSlots = kMessages * kMostWriters + 16;
constexpr uint32_t kLineSize = 160;
// The rotating sink rolls over during the larger runs, keeping every file.
constexpr size_t kRotateAt = size_t{8} << 20;
constexpr size_t kRotateFiles = 64;
const char *const kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
const char *const kLoggerName = "bench";

std::string gDir;

using Clock = std::chrono::steady_clock;

// One logging call: message i of writer `who` (a thread) of this process.
using Call = std::function<void(int i, int who)>;

struct Row {
    const char *name;
    bool clog; // the messages are in a circular log, not in text files
    std::function<Call(const std::string &path)> make;
};

clog::Log openOrCreate(const std::string &path) {
    clog::Log log(clog_create());
    const int rc = clog_open_or_create(log.native(), path.c_str(), kSlots, kLineSize);
    if (rc != CLOG_OK) throw clog::Error(rc, "clog_open_or_create", path);
    return log;
}

Call viaLogger(std::shared_ptr<spdlog::sinks::sink> sink, bool flushEach) {
    auto lg = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
    lg->set_pattern(kPattern);
    lg->set_error_handler([](const std::string &m) {
        std::fprintf(stderr, "sink_bench: %s\n", m.c_str());
        std::exit(1);
    });
    if (flushEach) lg->flush_on(spdlog::level::info);
    const int pid = static_cast<int>(::getpid());
    return [lg, pid](int i, int who) { lg->info("request {} served in {} ms by {}.{}", i, i % 97, pid, who); };
}

// The library call the sink makes, with the text the pattern gives: its
// head (time, name, level) made once, the message formatted at each call.
Call libraryAppend(const std::string &path) {
    auto log = std::make_shared<clog::Log>(openOrCreate(path));
    auto keep = std::make_shared<clog_keep>();
    clog_keep_init(keep.get(), -1, -1);
    spdlog::pattern_formatter f(kPattern, spdlog::pattern_time_type::local, "");
    spdlog::memory_buf_t head;
    f.format(spdlog::details::log_msg(kLoggerName, spdlog::level::info, ""), head);
    auto prefix = std::make_shared<std::string>(head.data(), head.size());
    const int pid = static_cast<int>(::getpid());
    return [log, keep, prefix, pid](int i, int who) {
        spdlog::memory_buf_t text;
        text.append(prefix->data(), prefix->data() + prefix->size());
        fmt::format_to(std::back_inserter(text), "request {} served in {} ms by {}.{}", i, i % 97, pid, who);
        text.push_back('\0');
        if (clog_write_kept(log->native(), keep.get(), text.data(), nullptr) != CLOG_OK) std::abort();
    };
}

using spdlog::sinks::basic_file_sink_mt;
using spdlog::sinks::rotating_file_sink_mt;

const Row kRows[] = {
    {"clog sink", true, [](const std::string &p) { return viaLogger(std::make_shared<clog::spdlog_sink_mt>(p, kSlots, kLineSize), false); }},
    {"library append", true, libraryAppend},
    {"rotating_file_sink_mt", false, [](const std::string &p) { return viaLogger(std::make_shared<rotating_file_sink_mt>(p, kRotateAt, kRotateFiles), false); }},
    {"rotating_file_sink_mt, flush_on(info)", false, [](const std::string &p) { return viaLogger(std::make_shared<rotating_file_sink_mt>(p, kRotateAt, kRotateFiles), true); }},
    {"basic_file_sink_mt", false, [](const std::string &p) { return viaLogger(std::make_shared<basic_file_sink_mt>(p), false); }},
    {"basic_file_sink_mt, flush_on(info)", false, [](const std::string &p) { return viaLogger(std::make_shared<basic_file_sink_mt>(p), true); }},
};
constexpr int kNumRows = sizeof kRows / sizeof kRows[0];
constexpr int kSink = 0, kRotatingFlush = 3, kBasic = 4, kBasicFlush = 5;

// A run: threads in this process, or processes of one thread each.
struct Shape {
    int writers;
    bool processes;
};
const Shape kShapes[] = {{1, false}, {4, false}, {8, false}, {4, true}};
constexpr int kNumShapes = sizeof kShapes / sizeof kShapes[0];

struct Measure {
    double rate = 0;  // messages a second, all writers together
    double p99us = 0; // one call's 99th percentile (processes: the worst one's)
    long lost = 0;
    long torn = 0;
};

double p99(std::vector<uint32_t> &lat) {
    const size_t at = lat.size() * 99 / 100;
    std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(at), lat.end());
    return lat[at] / 1000.0;
}

// `threads` threads of this process logging kMessages each through one
// call; the start, the end (once the logger and its sink are gone, so that
// a buffered sink has written everything) and the p99.
struct Timed {
    Clock::time_point start, end;
    double p99us;
};

Timed logThreads(Call call, int threads) {
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(threads), std::vector<uint32_t>(kMessages));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<uint32_t> &mine = lat[static_cast<size_t>(t)];
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) {
                const Clock::time_point t0 = Clock::now();
                call(i, t);
                mine[static_cast<size_t>(i)] =
                    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
            }
        });
    while (ready.load() < threads) std::this_thread::yield();
    Timed out;
    out.start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread &w : workers) w.join();
    call = nullptr;
    out.end = Clock::now();
    std::vector<uint32_t> all;
    for (const auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    out.p99us = p99(all);
    return out;
}

// Every line the row left in the directory: the log's, or every file's.
std::vector<std::string> storedLines(const Row &row, const std::string &path) {
    std::vector<std::string> lines;
    if (row.clog) {
        clog::Log log = clog::Log::open(path);
        for (const clog::Line &l : log.lines()) lines.push_back(l.cut || l.headless ? std::string() : l.text);
        return lines;
    }
    DIR *d = ::opendir(gDir.c_str());
    if (!d) std::abort();
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(gDir + "/" + e->d_name, std::ios::binary);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ::closedir(d);
    return lines;
}

// Lost and torn messages of writers (pid, thread) that logged kMessages each.
void count(const Row &row, const std::string &path, const std::vector<int> &pids, int threads, Measure &m) {
    std::map<std::pair<int, int>, std::vector<char>> seen;
    for (int pid : pids)
        for (int t = 0; t < threads; ++t) seen[{pid, t}].assign(kMessages, 0);
    long whole = 0;
    const std::string mark = std::string("] [") + kLoggerName + "] [info] request ";
    for (const std::string &line : storedLines(row, path)) {
        const size_t at = line.find(mark);
        int i = -1, ms = -1, pid = -1, who = -1, used = -1;
        if (line.empty() || line[0] != '[' || at == std::string::npos ||
            std::sscanf(line.c_str() + at + mark.size(), "%d served in %d ms by %d.%d%n", &i, &ms, &pid, &who, &used) != 4 ||
            at + mark.size() + static_cast<size_t>(used) != line.size()) {
            ++m.torn;
            continue;
        }
        auto got = seen.find({pid, who});
        if (got == seen.end() || i < 0 || i >= kMessages || ms != i % 97 || got->second[static_cast<size_t>(i)]) {
            ++m.torn;
            continue;
        }
        got->second[static_cast<size_t>(i)] = 1;
        ++whole;
    }
    m.lost = static_cast<long>(pids.size()) * threads * kMessages - whole;
}

int removeEntry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

void readAll(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) std::abort();
        p += got;
        n -= static_cast<size_t>(got);
    }
}

// What a process of a run reports: when it started and ended, its p99.
struct Report {
    int64_t startNs, endNs;
    double p99us;
};

int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Measure runOnce(const Row &row, const Shape &shape) {
    const std::string path = gDir + "/run.log";
    Measure m;
    // The earlier runs' writes go out first: their write-back and journal
    // would otherwise fall on this run.
    ::sync();
    std::vector<int> pids;
    if (!shape.processes) {
        const Timed t = logThreads(row.make(path), shape.writers);
        m.rate = shape.writers * kMessages / std::chrono::duration<double>(t.end - t.start).count();
        m.p99us = t.p99us;
        pids.push_back(static_cast<int>(::getpid()));
        count(row, path, pids, shape.writers, m);
    } else {
        // Each process makes its own sink on the one file, says so, waits
        // for the start, logs, and reports.
        int ready[2], go[2], report[2];
        if (::pipe(ready) || ::pipe(go) || ::pipe(report)) std::abort();
        for (int p = 0; p < shape.writers; ++p) {
            const pid_t pid = ::fork();
            if (pid < 0) std::abort();
            if (pid == 0) {
                Call call = row.make(path);
                char c = 'r';
                if (::write(ready[1], &c, 1) != 1) ::_exit(1);
                readAll(go[0], &c, 1);
                const Timed t = logThreads(std::move(call), 1);
                const Report r{ns(t.start), ns(t.end), t.p99us};
                if (::write(report[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(1);
                ::_exit(0);
            }
            pids.push_back(static_cast<int>(pid));
        }
        for (int p = 0; p < shape.writers; ++p) {
            char c;
            readAll(ready[0], &c, 1);
        }
        const std::string start(static_cast<size_t>(shape.writers), 'g');
        if (::write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) std::abort();
        int64_t first = INT64_MAX, last = INT64_MIN;
        for (int p = 0; p < shape.writers; ++p) {
            Report r;
            readAll(report[0], &r, sizeof r);
            first = std::min(first, r.startNs);
            last = std::max(last, r.endNs);
            m.p99us = std::max(m.p99us, r.p99us);
        }
        for (int pid : pids) {
            int status = 0;
            if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "sink_bench: a process of %s failed\n", row.name);
                std::exit(1);
            }
        }
        for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) ::close(fd);
        m.rate = shape.writers * kMessages / ((last - first) / 1e9);
        count(row, path, pids, 1, m);
    }
    nftw(gDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    ::mkdir(gDir.c_str(), 0700);
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string shapeName(const Shape &s) {
    return std::to_string(s.writers) + (s.processes ? " processes" : s.writers == 1 ? " thread" : " threads");
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [repetitions]\n", argv[0]);
        return 2;
    }
    const char *base = std::getenv("CLOG_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string templ = std::string(base) + "/sink_bench.XXXXXX";
    if (!mkdtemp(&templ[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    gDir = templ;

    // got[shape][row] holds one measure a repetition.
    std::vector<std::vector<std::vector<Measure>>> got(kNumShapes, std::vector<std::vector<Measure>>(kNumRows));
    // Each repetition starts at another row: no row always comes first, or
    // after the same one.
    for (int r = 0; r < runs; ++r)
        for (int si = 0; si < kNumShapes; ++si)
            for (int k = 0; k < kNumRows; ++k) {
                const int row = (k + r) % kNumRows;
                got[si][row].push_back(runOnce(kRows[row], kShapes[si]));
            }
    ::rmdir(gDir.c_str());

    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("%d messages a thread or process, medians of %d repetitions; pattern \"%s\"; %u cpus, load %.1f %.1f %.1f\n\n",
                kMessages, runs, kPattern, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    std::printf("| sink | writers | messages/s | ns/message | p99 us | lost | torn |\n|---|---|---|---|---|---|---|\n");
    for (int si = 0; si < kNumShapes; ++si)
        for (int row = 0; row < kNumRows; ++row) {
            std::vector<double> rate, p;
            long lost = 0, torn = 0;
            for (const Measure &m : got[si][row]) {
                rate.push_back(m.rate);
                p.push_back(m.p99us);
                lost += m.lost;
                torn += m.torn;
            }
            const double r = median(rate);
            std::printf("| %s | %s | %.0f | %.0f | %.1f | %ld | %ld |\n", kRows[row].name, shapeName(kShapes[si]).c_str(), r,
                        1e9 / r, median(p), lost, torn);
        }
    std::printf("\nlost and torn: all %d repetitions together\n", runs);
    const struct {
        int other;
        const char *name;
    } ratios[] = {{kRotatingFlush, "rotating_file_sink_mt, flush_on(info)"},
                  {kBasicFlush, "basic_file_sink_mt, flush_on(info)"},
                  {kBasic, "basic_file_sink_mt"}};
    for (int si = 0; si < kNumShapes; ++si)
        for (const auto &q : ratios) {
            std::vector<double> v;
            std::string each;
            for (int r = 0; r < runs; ++r) {
                v.push_back(got[si][kSink][static_cast<size_t>(r)].rate / got[si][q.other][static_cast<size_t>(r)].rate);
                char b[16];
                std::snprintf(b, sizeof b, " %.2f", v.back());
                each += b;
            }
            std::printf("%s: clog sink / %s %.2fx (repetitions%s)\n", shapeName(kShapes[si]).c_str(), q.name, median(v),
                        each.c_str());
        }
    return 0;
}
