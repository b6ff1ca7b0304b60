// clog_spdlog.hpp: an spdlog sink that stores every message in a circular
// log, so that several processes (and their threads) can log into one file
// of bounded size. Header only, over clog.hpp; needs spdlog 1.x.
//
//   auto log = clog::spdlog_logger_mt("app", "app.log", 10000, 200);
//   log->info("started");
//
// or, with a logger built by hand:
//
//   auto sink = std::make_shared<clog::spdlog_sink_mt>("app.log", 10000, 200);
//   spdlog::logger log("app", sink);
//
// Messages
//   Each message is formatted by the sink's formatter and stored by one call
//   of the library, under the log's write lock: a message holding newlines
//   becomes consecutive lines with consecutive numbers, never interleaved
//   with another writer's lines. Empty lines are not stored (the library
//   skips them), so the formatter's end of line costs nothing. A message is
//   stored when the logging call returns; flush() has nothing to do, and
//   nothing is lost when the process dies afterwards.
//
// Failures
//   The constructors throw spdlog::spdlog_ex. A message the library refuses
//   (a line too long for the log, a busy lock, a failed write) or one holding
//   a NUL byte throws spdlog::spdlog_ex from the sink, which the logger hands
//   to its error handler; the text is "clog: <operation> <path>: <message>"
//   with the library's message (clog_error_str). Nothing of such a message is
//   stored; later messages are stored as usual.
//
// A log that changes under the sink
//   A long-running writer must not go on writing into a log nobody reads any
//   more. When the library answers CLOG_ERR_NOTCLOG for an append (the log
//   was re-created in place), the sink opens the log again by its name and
//   retries the message once. At most about once a second it also checks
//   whether the name now points to another file (a log replaced under the
//   same name, as ringmake does); if so it opens that one, and when it cannot
//   (the new file is not a log yet) it keeps its log and tries again with the
//   next message. While the name points to nothing, the sink keeps its log.
//   The name is used as given: a relative path is relative to the working
//   directory at the time of the reopen.
//
// Mutex
//   spdlog_sink_mt (std::mutex) may be shared by several loggers and threads;
//   spdlog_sink_st (no mutex) by one thread only. With spdlog built as a
//   library (not header only), only these two mutex types are available.
#ifndef CLOG_SPDLOG_HPP
#define CLOG_SPDLOG_HPP

#include "clog.hpp"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/synchronous_factory.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace clog {

namespace detail {

// The log of a long-running writer: appends, and follows the log's name
// when the file behind it is re-created or replaced.
class ReopeningWriter {
public:
    // Opens an existing log for appending.
    explicit ReopeningWriter(std::string path) : path_(std::move(path)) {
        log_ = Log::open(path_, Mode::ReadWrite);
        nextCheck_ = Clock::now() + kCheckEvery;
    }

    // Opens the log, or creates it with this geometry when it does not exist.
    ReopeningWriter(std::string path, uint32_t lines, uint32_t lineSize) : path_(std::move(path)) {
        log_ = openOrCreate(path_, lines, lineSize);
        nextCheck_ = Clock::now() + kCheckEvery;
    }

    const std::string &path() const noexcept { return path_; }

    // Stores text, a NUL-terminated buffer, by one call of the library.
    void append(const char *text) {
        followName();
        int rc = clog_write_rec(log_.native(), text);
        if (rc == CLOG_ERR_NOTCLOG) {
            // Re-created in place: this handle no longer describes the file.
            log_ = Log::open(path_, Mode::ReadWrite);
            rc = clog_write_rec(log_.native(), text);
        }
        if (rc != CLOG_OK) throw Error(rc, "clog_write_rec", path_);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCheckEvery{1};

    // Reopens the log when its name has come to point to another file.
    void followName() {
        const Clock::time_point now = Clock::now();
        if (now < nextCheck_) return;
        nextCheck_ = now + kCheckEvery;
        struct stat byName, byFd;
        if (::stat(path_.c_str(), &byName) != 0) return;
        if (::fstat(clog_get_fd(log_.native()), &byFd) == 0 && byName.st_dev == byFd.st_dev &&
            byName.st_ino == byFd.st_ino)
            return;
        try {
            log_ = Log::open(path_, Mode::ReadWrite);
        } catch (const Error &) {
            // Not a log yet (its creator may be writing it): keep ours and
            // look again at the next message.
            nextCheck_ = now;
        }
    }

    // Creation under a temporary name, linked into place only when nothing
    // holds the name: processes that start together never replace a log
    // another one has just created (and written to).
    static Log openOrCreate(const std::string &path, uint32_t lines, uint32_t lineSize) {
        try {
            return Log::open(path, Mode::ReadWrite);
        } catch (const Error &e) {
            if (e.status() != -1 || e.sysErrno() != ENOENT) throw;
        }
        // A name of our own beside the log (O_EXCL: a stale one left by a
        // process that died, with our pid, is skipped).
        static std::atomic<unsigned> counter{0};
        std::string temp;
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            char suffix[64];
            std::snprintf(suffix, sizeof suffix, ".%ld.%u.new", static_cast<long>(::getpid()),
                          counter.fetch_add(1));
            temp = path + suffix;
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) throw Error(-1, "create", path);
        ::close(fd);
        try {
            Log::create(temp, lines, lineSize).close();
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            // A file system without hard links: rename, still only onto a
            // free name (a narrow race remains there).
            struct stat sb;
            if (::stat(path.c_str(), &sb) != 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
                const Error err(-1, "rename", temp);
                ::unlink(temp.c_str());
                throw err;
            }
        }
        ::unlink(temp.c_str());
        return Log::open(path, Mode::ReadWrite);
    }

    std::string path_;
    Log log_;
    Clock::time_point nextCheck_;
};

} // namespace detail

// An spdlog sink storing each formatted message in the circular log at a
// path.
template <class Mutex>
class spdlog_sink final : public spdlog::sinks::base_sink<Mutex> {
public:
    // Opens an existing log for appending.
    explicit spdlog_sink(const std::string &path) : writer_(make([&] { return detail::ReopeningWriter(path); })) {}

    // Opens the log, or creates it with `lines` slots of `line_size` text
    // bytes when it does not exist.
    spdlog_sink(const std::string &path, uint32_t lines, uint32_t line_size)
        : writer_(make([&] { return detail::ReopeningWriter(path, lines, line_size); })) {}

    const std::string &filename() const noexcept { return writer_.path(); }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        spdlog::memory_buf_t text;
        this->formatter_->format(msg, text);
        // The library stops at a NUL byte; storing the part before it would
        // lose the rest without a word.
        if (std::memchr(text.data(), '\0', text.size()))
            spdlog::throw_spdlog_ex("clog: clog_write_rec " + writer_.path() +
                                    ": the message holds a NUL byte");
        text.push_back('\0');
        try {
            writer_.append(text.data());
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    // Every message is stored when sink_it_ returns.
    void flush_() override {}

private:
    template <class F>
    static detail::ReopeningWriter make(F open) {
        try {
            return open();
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    detail::ReopeningWriter writer_;
};

using spdlog_sink_mt = spdlog_sink<std::mutex>;
using spdlog_sink_st = spdlog_sink<spdlog::details::null_mutex>;

// Loggers over one sink, registered with spdlog as its own factories do
// (spdlog::get(name) finds them).
template <class Factory = spdlog::synchronous_factory>
std::shared_ptr<spdlog::logger> spdlog_logger_mt(const std::string &logger_name, const std::string &path) {
    return Factory::template create<spdlog_sink_mt>(logger_name, path);
}
template <class Factory = spdlog::synchronous_factory>
std::shared_ptr<spdlog::logger> spdlog_logger_mt(const std::string &logger_name, const std::string &path,
                                                 uint32_t lines, uint32_t line_size) {
    return Factory::template create<spdlog_sink_mt>(logger_name, path, lines, line_size);
}
template <class Factory = spdlog::synchronous_factory>
std::shared_ptr<spdlog::logger> spdlog_logger_st(const std::string &logger_name, const std::string &path) {
    return Factory::template create<spdlog_sink_st>(logger_name, path);
}
template <class Factory = spdlog::synchronous_factory>
std::shared_ptr<spdlog::logger> spdlog_logger_st(const std::string &logger_name, const std::string &path,
                                                 uint32_t lines, uint32_t line_size) {
    return Factory::template create<spdlog_sink_st>(logger_name, path, lines, line_size);
}

} // namespace clog

#endif // CLOG_SPDLOG_HPP
