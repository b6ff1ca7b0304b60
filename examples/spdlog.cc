// A program that logs through spdlog into a circular log: the only line that
// differs from logging into a plain file is the one making the logger. Then
// it reads the log back through the C++ interface.
//
//   example_spdlog [path]
#include "clog_spdlog.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

int main(int argc, char **argv) {
    const std::string path = argc > 1 ? argv[1] : "spdlog.log";
    try {
        // Instead of spdlog::basic_logger_mt("example", path): the log keeps
        // the newest 1000 lines of up to 120 bytes, whatever the number of
        // processes writing to it.
        auto logger = clog::spdlog_logger_mt("example", path, 1000, 120);

        logger->info("started, pid {}", 4242);
        logger->warn("a message of two lines:\nthe second one follows the first");
        logger->error("done");

        clog::Log log = clog::Log::open(path);
        for (const clog::Line &l : log.lines())
            std::printf("%u %s\n", l.seq, l.text.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
