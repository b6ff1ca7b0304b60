// The spdlog sink beside spdlog's rotating file sink, with and without a
// flush after every message, and beside the library append the sink makes:
// 1, 4 and 8 threads logging through one logger, 20,000 messages a thread,
// the same pattern for every sink. Each row is the median of three runs (the
// runs of all rows interleaved, in a rotating order, so that a slow moment
// of the machine is shared out); the time of every call is taken, and the
// table gives messages a second and the 99th percentile of one call.
//
//   sink_bench [runs]
//
// Logs go to a fresh directory under $CLOG_BENCH_DIR, or $TMPDIR, or /tmp,
// removed at the end.
#include "clog_spdlog.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMessages = 20000; // per thread
constexpr uint32_t kSlots = 100000;
constexpr uint32_t kLineSize = 160; // the pattern's prefix and the text in one slot
constexpr size_t kRotateAt = size_t{256} << 20;
const char *const kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
const int kThreads[] = {1, 4, 8};

std::string gDir;

const std::string &text80() {
    static const std::string s = [] {
        std::string t = "sink benchmark line: the quick brown fox jumps over the lazy dog 0123456789";
        t.resize(80, '.');
        return t;
    }();
    return s;
}

using Clock = std::chrono::steady_clock;

// One logging call of a thread: message i.
using Call = std::function<void(int)>;

// What a row measures: made afresh for each run, its files removed after.
struct Row {
    const char *name;
    std::function<Call(const std::string &path)> make;
};

// A log opened as the sink opens it: a handle that opens an existing log
// maps it afresh, and pays a page fault at the first line of each page,
// which one made by creation does not.
clog::Log openOrCreate(const std::string &path) {
    clog::Log log(clog_create());
    const int rc = clog_open_or_create(log.native(), path.c_str(), kSlots, kLineSize);
    if (rc != CLOG_OK) throw clog::Error(rc, "clog_open_or_create", path);
    return log;
}

// A sink on spdlog's base_sink, whose mutex is held across the library
// call, so that one thread at a time is inside the library: what the clog
// sink gains by holding no lock of its own shows beside it.
class HeldSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit HeldSink(const std::string &path) : log_(openOrCreate(path)) {}

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        text.push_back('\0');
        if (clog_write_rec(log_.native(), text.data()) != CLOG_OK) std::abort();
    }
    void flush_() override {}

private:
    clog::Log log_;
};

Call viaLogger(std::shared_ptr<spdlog::sinks::sink> sink, bool flushEach) {
    auto lg = std::make_shared<spdlog::logger>("bench", std::move(sink));
    lg->set_pattern(kPattern);
    lg->set_error_handler([](const std::string &m) {
        std::fprintf(stderr, "sink_bench: %s\n", m.c_str());
        std::exit(1);
    });
    if (flushEach) lg->flush_on(spdlog::level::info);
    const spdlog::string_view_t text(text80().data(), text80().size());
    return [lg, text](int) { lg->log(spdlog::level::info, text); };
}

// The library call the sink makes, with the text the pattern gives.
Call libraryAppend(const std::string &path) {
    auto log = std::make_shared<clog::Log>(openOrCreate(path));
    spdlog::pattern_formatter f(kPattern);
    spdlog::memory_buf_t buf;
    f.format(spdlog::details::log_msg("bench", spdlog::level::info, text80()), buf);
    auto text = std::make_shared<std::string>(buf.data(), buf.size());
    return [log, text](int) {
        if (clog_write_rec(log->native(), text->c_str()) != CLOG_OK) std::abort();
    };
}

const Row kRows[] = {
    {"clog sink", [](const std::string &p) { return viaLogger(std::make_shared<clog::spdlog_sink_mt>(p, kSlots, kLineSize), false); }},
    {"clog sink, mutex across the append", [](const std::string &p) { return viaLogger(std::make_shared<HeldSink>(p), false); }},
    {"library append", libraryAppend},
    {"rotating_file_sink_mt", [](const std::string &p) { return viaLogger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(p, kRotateAt, 1), false); }},
    {"rotating_file_sink_mt, flush_on(info)", [](const std::string &p) { return viaLogger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(p, kRotateAt, 1), true); }},
};
constexpr int kNumRows = sizeof kRows / sizeof kRows[0];

struct Measure {
    double rate = 0;  // messages a second, all threads together
    double p99us = 0; // one call's 99th percentile
};

int removeEntry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }

Measure runOnce(const Row &row, int threads) {
    const std::string path = gDir + "/run.log";
    Measure m;
    // The earlier runs' writes go out first: their write-back and journal
    // would otherwise fall on this run.
    ::sync();
    {
        Call call = row.make(path);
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
                    call(i);
                    mine[static_cast<size_t>(i)] =
                        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
                }
            });
        while (ready.load() < threads) std::this_thread::yield();
        const Clock::time_point start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread &w : workers) w.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<uint32_t> all;
        for (const auto &v : lat) all.insert(all.end(), v.begin(), v.end());
        const size_t at = all.size() * 99 / 100;
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
        m.rate = threads * kMessages / secs;
        m.p99us = all[at] / 1000.0;
    }
    nftw(gDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    ::mkdir(gDir.c_str(), 0700);
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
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

    // got[row][threads index] holds one measure per run.
    constexpr int kNumThreads = sizeof kThreads / sizeof kThreads[0];
    std::vector<std::vector<std::vector<Measure>>> got(kNumRows, std::vector<std::vector<Measure>>(kNumThreads));
    // Each run starts at another row: no row always comes first, or after
    // the same one.
    for (int r = 0; r < runs; ++r)
        for (int ti = 0; ti < kNumThreads; ++ti)
            for (int k = 0; k < kNumRows; ++k) {
                const int row = (k + r) % kNumRows;
                got[row][ti].push_back(runOnce(kRows[row], kThreads[ti]));
            }
    ::rmdir(gDir.c_str());

    Measure med[kNumRows][kNumThreads];
    for (int row = 0; row < kNumRows; ++row)
        for (int ti = 0; ti < kNumThreads; ++ti) {
            std::vector<double> rate, p99;
            for (const Measure &m : got[row][ti]) {
                rate.push_back(m.rate);
                p99.push_back(m.p99us);
            }
            med[row][ti] = Measure{median(rate), median(p99)};
        }

    std::printf("%d messages a thread, medians of %d runs; pattern \"%s\"\n\n", kMessages, runs, kPattern);
    std::printf("| sink | threads | messages/s | ns/message | p99 us |\n|---|---|---|---|---|\n");
    for (int ti = 0; ti < kNumThreads; ++ti)
        for (int row = 0; row < kNumRows; ++row)
            std::printf("| %s | %d | %.0f | %.0f | %.1f |\n", kRows[row].name, kThreads[ti], med[row][ti].rate,
                        1e9 / med[row][ti].rate, med[row][ti].p99us);
    // Rows 0, 2 and 4: the sink, the library append, the rotating sink
    // flushing each message.
    std::printf("\n");
    for (int ti = 0; ti < kNumThreads; ++ti)
        std::printf("%d thread(s): the sink at %.2fx the rate of rotating_file_sink_mt flushing each message\n",
                    kThreads[ti], med[0][ti].rate / med[4][ti].rate);
    std::printf("1 thread: the sink takes %.1f%% more time per message than the library append it makes\n",
                (med[2][0].rate / med[0][0].rate - 1) * 100);
    return 0;
}
