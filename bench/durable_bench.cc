// Durable appends (CLOG_SYNC_EACH) side by side with their floor, and the
// default append side by side with an earlier build of the library, in one
// run. A plain timing program: each library is loaded with dlopen, so two
// builds of it can be measured in the same process.
//
//   durable_bench NEW_LIBCLOG.so [OLD_LIBCLOG.so] [DIR]
//
// DIR (default: the current directory) should be on the file system to be
// measured: a sync on tmpfs costs nothing.
//
// - floor: pwrite of one slot's bytes at consecutive slot offsets, then
//   fdatasync: what any durable line costs;
// - durable append, one thread: one-slot lines in consecutive slots, the
//   median of all calls and of those whose slot crosses a page;
// - durable appends, eight threads through one handle against one thread:
//   calls a second, the median of five alternating runs of each;
// - default append (no sync), this build against the old one: ns per call,
//   the median of alternating rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Lib {
    void *dl = nullptr;
    void *(*create)() = nullptr;
    void (*destroy)(void *) = nullptr;
    int (*newFile)(void *, const char *, uint32_t, uint32_t) = nullptr;
    int (*write)(void *, const char *) = nullptr;
    int (*setSync)(void *, int) = nullptr; // absent in old builds
    int (*setMode)(void *, int) = nullptr;

    bool load(const char *path) {
        dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!dl) {
            std::fprintf(stderr, "%s\n", dlerror());
            return false;
        }
        create = reinterpret_cast<void *(*)()>(dlsym(dl, "clog_create"));
        destroy = reinterpret_cast<void (*)(void *)>(dlsym(dl, "clog_destroy"));
        newFile = reinterpret_cast<int (*)(void *, const char *, uint32_t, uint32_t)>(dlsym(dl, "clog_new_file_nl"));
        write = reinterpret_cast<int (*)(void *, const char *)>(dlsym(dl, "clog_write_rec"));
        setSync = reinterpret_cast<int (*)(void *, int)>(dlsym(dl, "clog_set_sync"));
        setMode = reinterpret_cast<int (*)(void *, int)>(dlsym(dl, "clog_setAccessMode"));
        return create && destroy && newFile && write && setMode;
    }
};

double nowNs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr uint32_t kSlots = 4000, kText = 80, kL = kText + 17;
const char kLine[] = "2027-01-03T22:10:00 host app[123]: a line of a durable log, one slot long";

// Whether slot i of a text-form log of kL-byte slots crosses a page.
bool crossesPage(uint32_t i) {
    const uint64_t at = 85 + uint64_t{i} * kL;
    return at / 4096 != (at + kL - 1) / 4096;
}

double floorMedian(const std::string &dir, int calls) {
    const std::string path = dir + "/floor.dat";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string slot(kL, '.');
    std::memcpy(&slot[16], kLine, sizeof kLine - 1);
    slot[kL - 1] = '\n';
    if (ftruncate(fd, 85 + kSlots * kL) != 0) std::perror("ftruncate");
    fdatasync(fd);
    std::vector<double> t;
    for (int i = 0; i < calls; ++i) {
        const double a = nowNs();
        if (pwrite(fd, slot.data(), kL, 85 + static_cast<off_t>(i % kSlots) * kL) != static_cast<ssize_t>(kL) ||
            fdatasync(fd) != 0)
            std::perror("floor");
        t.push_back(nowNs() - a);
    }
    close(fd);
    unlink(path.c_str());
    return median(t);
}

void *newLog(const Lib &lib, const std::string &path, int method, int sync) {
    void *h = lib.create();
    lib.setMode(h, method);
    if (lib.newFile(h, path.c_str(), kSlots, kText) != 0) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    if (sync && lib.setSync(h, 1) != 0) std::exit(1);
    return h;
}

// One thread's durable calls: the median of all, and of those crossing a
// page.
void durableOne(const Lib &lib, const std::string &dir, int method, int calls, double *all, double *crossing) {
    void *h = newLog(lib, dir + "/durable.log", method, 1);
    std::vector<double> t, c;
    for (int i = 0; i < calls; ++i) {
        const double a = nowNs();
        if (lib.write(h, kLine) != 0) std::perror("durable append");
        const double d = nowNs() - a;
        t.push_back(d);
        if (crossesPage(static_cast<uint32_t>(i) % kSlots)) c.push_back(d);
    }
    lib.destroy(h);
    *all = median(t);
    *crossing = median(c);
}

// Calls a second of `threads` threads through one durable handle.
double durableRate(const Lib &lib, const std::string &dir, int method, int threads, double seconds) {
    void *h = newLog(lib, dir + "/rate.log", method, 1);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> ts;
    const double start = nowNs();
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (lib.write(h, kLine) != 0) break;
                ++n;
            }
            calls += n;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    const double elapsed = (nowNs() - start) / 1e9;
    lib.destroy(h);
    return static_cast<double>(calls.load()) / elapsed;
}

// ns per default append, one round of `calls`.
double defaultRound(const Lib &lib, const std::string &path, int method, int calls) {
    void *h = newLog(lib, path, method, 0);
    for (int i = 0; i < 1000; ++i) lib.write(h, kLine); // warm
    const double a = nowNs();
    for (int i = 0; i < calls; ++i) lib.write(h, kLine);
    const double d = (nowNs() - a) / calls;
    lib.destroy(h);
    return d;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NEW_LIBCLOG.so [OLD_LIBCLOG.so] [DIR]\n", argv[0]);
        return 2;
    }
    Lib cur, old;
    if (!cur.load(argv[1]) || !cur.setSync) return 1;
    const bool haveOld = argc > 2 && argv[2][0] && old.load(argv[2]);
    const std::string base = argc > 3 ? argv[3] : ".";
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/durable_bench.XXXXXX", base.c_str());
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::printf("cores: %u; load average: ", std::thread::hardware_concurrency());
    std::fflush(stdout);
    if (std::system("cut -d' ' -f1-3 /proc/loadavg") != 0) std::printf("\n");
    std::printf("directory: %s\n\n", dir.c_str());

    const int calls = 400;
    const double floor = floorMedian(dir, calls);
    std::printf("%-44s %12s %10s\n", "durable, one thread (median)", "us/call", "x floor");
    std::printf("%-44s %12.1f %10s\n", "floor: pwrite + fdatasync of one slot", floor / 1e3, "1.00");
    for (int method : {2, 1}) {
        double all, crossing;
        durableOne(cur, dir, method, calls, &all, &crossing);
        const char *m = method == 2 ? "mapping" : "stream";
        std::printf("%-44s %12.1f %10.2f\n", (std::string("clog EACH, ") + m + ", all slots").c_str(), all / 1e3,
                    all / floor);
        std::printf("%-44s %12.1f %10.2f\n", (std::string("clog EACH, ") + m + ", slots crossing a page").c_str(),
                    crossing / 1e3, crossing / floor);
    }

    std::printf("\n%-44s %12s %10s\n", "durable, calls a second (median of 5)", "calls/s", "x 1 thread");
    for (int method : {2, 1}) {
        // Alternating runs, the median of each: the disk's speed drifts.
        std::vector<double> ones, eights;
        for (int r = 0; r < 5; ++r) {
            ones.push_back(durableRate(cur, dir, method, 1, 0.6));
            eights.push_back(durableRate(cur, dir, method, 8, 0.6));
        }
        const double one = median(ones), eight = median(eights);
        const char *m = method == 2 ? "mapping" : "stream";
        std::printf("%-44s %12.0f %10s\n", (std::string("1 thread, ") + m).c_str(), one, "1.00");
        std::printf("%-44s %12.0f %10.2f\n", (std::string("8 threads, one handle, ") + m).c_str(), eight, eight / one);
    }

    if (haveOld) {
        std::printf("\n%-44s %12s %12s %8s\n", "default append (no sync), median of 7", "this ns", "old ns", "ratio");
        for (int method : {2, 1}) {
            std::vector<double> a, b;
            for (int r = 0; r < 7; ++r) {
                a.push_back(defaultRound(cur, dir + "/new.log", method, 100000));
                b.push_back(defaultRound(old, dir + "/old.log", method, 100000));
            }
            const double x = median(a), y = median(b);
            std::printf("%-44s %12.0f %12.0f %8.2f\n", method == 2 ? "mapping" : "stream", x, y, x / y);
        }
    }
    for (const char *f : {"/durable.log", "/rate.log", "/new.log", "/old.log"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return 0;
}
