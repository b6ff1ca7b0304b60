// Several threads append to one log through the C++ interface; then the log
// is read back and every line must be there exactly once, with consecutive
// numbers.
//
//   example_threads [path [threads [lines-per-thread]]]
#include "clog.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// The exit status is 0 when the check passes, 1 when it finds problems or the library throws, and
// 2 for unusable arguments.
int main(int argc, char **argv) {
    const std::string path = argc > 1 ? argv[1] : "threads.log";
    // atoi returns 0 for text that is no number, so such an argument ends in the usage message
    // below.
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int perThread = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (threads < 1 || perThread < 1) {
        std::fprintf(stderr, "usage: %s [path [threads [lines-per-thread]]]\n", argv[0]);
        return 2;
    }
    const uint32_t total = static_cast<uint32_t>(threads) * static_cast<uint32_t>(perThread);

    try {
        // Room for every line, so that none is overwritten.
        clog::Log log = clog::Log::create(path, total, 40);

        // One handle shared by all threads: the library serialises calls.
        std::vector<std::thread> workers;
        // Each worker copies t, because the loop goes on changing it while the threads run.
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&log, t, perThread] {
                for (int i = 0; i < perThread; ++i)
                    log.append("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        // The read-back has to wait for every append, or it would report lines as missing.
        for (std::thread &w : workers) w.join();

        // seen[t][i] counts the lines "thread t line i".
        std::vector<std::vector<int>> seen(threads, std::vector<int>(perThread, 0));
        uint32_t count = 0, first = 0, expected = 0;
        int problems = 0;
        for (const clog::Line &l : log.lines()) {
            // The first line read sets the starting number, so the check demands no gaps but no
            // particular start.
            if (count == 0) first = expected = l.seq;
            if (l.seq != expected) {
                std::fprintf(stderr, "line %u follows line %u\n", l.seq, expected - 1);
                ++problems;
            }
            expected = l.seq + 1;
            ++count;
            int t = -1, i = -1, end = 0;
            if (std::sscanf(l.text.c_str(), "thread %d line %d%n", &t, &i, &end) != 2 ||
                static_cast<size_t>(end) != l.text.size() || t < 0 || t >= threads || i < 0 ||
                i >= perThread || l.cut) {
                std::fprintf(stderr, "line %u is unexpected: \"%s\"\n", l.seq, l.text.c_str());
                ++problems;
                continue;
            }
            ++seen[t][i];
        }
        // One line lost and another doubled would leave the total right, so each is checked by
        // itself.
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < perThread; ++i)
                if (seen[t][i] != 1) {
                    std::fprintf(stderr, "thread %d line %d found %d times\n", t, i, seen[t][i]);
                    ++problems;
                }
        if (count != total) {
            std::fprintf(stderr, "%u lines read back, %u expected\n", count, total);
            ++problems;
        }
        if (problems) {
            std::fprintf(stderr, "%s: %d problems\n", path.c_str(), problems);
            return 1;
        }
        std::printf("%d threads x %d lines into %s: %u lines read back, numbers %u..%u, "
                    "each line exactly once\n",
                    threads, perThread, path.c_str(), count, first, expected - 1);
        return 0;
    } catch (const clog::Error &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
