// clog_spdlog.hpp: an spdlog sink that stores every message in a circular
// log, so that several processes (and their threads) can log into one file
// of bounded size. Header only, over clog.hpp; needs spdlog 1.x. Build flags:
// `pkg-config --cflags --libs clog-spdlog` (the library's and spdlog's).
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
//   stored when the logging call returns, and nothing is lost when the
//   process dies afterwards.
//
// Durability
//   A power cut may lose the lines stored since the last sync. flush() puts
//   every line stored so far on stable storage (clog_sync), so spdlog's own
//   settings choose when: logger->flush_on(spdlog::level::err) syncs after
//   each message of that level or worse, spdlog::flush_every(interval) at
//   most that long after a message. set_sync(clog::Sync::Each) makes every
//   message durable before the logging call returns. A failed sync reaches
//   the error handler as spdlog::spdlog_ex.
//
// Threads
//   spdlog_sink_mt may be shared by several loggers and threads. No lock of
//   the sink is held while the library stores a message: each thread formats
//   with a copy of the sink's formatter of its own (a new formatter or
//   pattern reaches every copy at its next message), and threads logging at
//   once reach the library together, which stores their messages in one go
//   (see clog_write_rec). spdlog stamps a message before it reaches the sink,
//   so two threads may store their messages in the other order than their
//   stamps': the lines of a log may go back in time by about as long as one
//   append takes, as with spdlog's own file sinks. spdlog_sink_st (no mutex)
//   is for one thread only. With spdlog built as a library (not header only),
//   only these two mutex types are available.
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
//   more. The sink follows the library's reopening policy (clog_write_kept,
//   over clog_reopen): when an append answers CLOG_ERR_NOTCLOG (the log was
//   re-created in place, or retired when a command put another log in its
//   place), it opens the log again by its name and stores the message again;
//   the first message so refused waits up to 2 s (CLOG_KEEP_WAIT_MS) for a
//   whole log there, and while none comes the next ones are refused at once.
//   About once a second (CLOG_KEEP_CHECK_MS) it also checks whether the name
//   now points to another file (a log replaced under the same name); if so
//   it opens that one, and when it cannot (the new file is not a log yet)
//   it keeps its log and tries again with the next message. While the name
//   points to nothing, the sink keeps its log. A message in
//   flight during a reopen is stored whole in one log, the old or the new.
//   The name is used as given: a relative path is relative to the working
//   directory at the time of the reopen.
//
// The tools' line form
//   TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE, TIME in RFC 3339 UTC with
//   microseconds (2026-12-25T08:16:30.768123Z), is what the commands write
//   and filter by severity and tag. spdlog_line_formatter gives it, for a
//   sink or for all the sinks of a logger:
//
//     sink->set_formatter(clog::spdlog_line_formatter("app"));          // user.*
//     logger->set_formatter(clog::spdlog_line_formatter("app", "local3"));
//
//   It is spdlog's pattern formatter on UTC time with the pattern below, the
//   host (gethostname) and the facility and tag put in as text, the flag %k
//   (spdlog_severity_flag) standing for the syslog severity of spdlog's
//   level: trace and debug "debug", info "info", warn "warning", err "err",
//   critical "crit" (spdlog's own name, %l, "critical", is no severity the
//   commands know), and %j (spdlog_record_flag) for the message with its
//   NUL bytes as spaces and each line after a newline written as a
//   continuation line, whose priority carries a '+' (user.err+), with the
//   first line's fields: one message, one record, so that no message can
//   pass for another record.
//
//     %Y-%m-%dT%H:%M:%S.%fZ HOST user.%k app[%P]: %j
//
//   The rules for each field are those of the tools (docs/LINEFORM.md).
#ifndef CLOG_SPDLOG_HPP
#define CLOG_SPDLOG_HPP

#include "clog.hpp"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/synchronous_factory.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace clog {

namespace detail {

// The log of a long-running writer, shared by the threads that append: it
// follows the log's name by the library's reopening policy. The handle itself
// is never replaced; clog_reopen changes the file under it within the
// library's own lock, so an append in flight finishes on the file it began
// with and the others see the new one.
class ReopeningWriter {
public:
    // Opens an existing log for appending.
    explicit ReopeningWriter(std::string path) : path_(std::move(path)) {
        log_ = Log::open(path_, Mode::ReadWrite);
        clog_keep_mark(log_.native()); // follows the rule from the start (clog.h)
    }

    // Opens the log, or creates it with this geometry when it does not exist.
    ReopeningWriter(std::string path, uint32_t lines, uint32_t lineSize) : path_(std::move(path)) {
        Log log(clog_create());
        if (!log) throw Error(CLOG_ERR_NOMEM, "clog_create");
        const int rc = clog_open_or_create(log.native(), path_.c_str(), lines, lineSize);
        if (rc != CLOG_OK) throw Error(rc, "clog_open_or_create", path_);
        log_ = std::move(log);
        clog_keep_mark(log_.native());
    }

    const std::string &path() const noexcept { return path_; }

    // Puts every line stored so far on stable storage.
    void sync() { log_.sync(); }

    void setSync(Sync policy) { log_.setSync(policy); }

    // Stores text, a NUL-terminated buffer, by one call of the library,
    // under its reopening policy (clog_write_kept). Safe from several threads
    // at once.
    void append(const char *text) {
        const int rc = clog_write_kept(log_.native(), &keep_, text, nullptr);
        if (rc != CLOG_OK) throw Error(rc, "clog_write_rec", path_);
    }

private:
    const std::string path_;
    Log log_;
    clog_keep keep_ = initialKeep();

    static clog_keep initialKeep() {
        clog_keep k;
        clog_keep_init(&k, CLOG_KEEP_CHECK_MS, CLOG_KEEP_WAIT_MS);
        return k;
    }
};

// The sink's formatter, shared by the threads that log at once: each
// formats with a copy of its own, taken from a few, so that none waits for
// another's formatting. A new formatter reaches each copy at its next use.
template <class Mutex>
class FormatterCopies {
public:
    FormatterCopies() : master_(new spdlog::pattern_formatter()) {}

    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) {
        Copy &c = take();
        std::lock_guard<Mutex> lock(c.mutex, std::adopt_lock);
        const uint64_t wanted = version_.load(std::memory_order_acquire);
        if (c.version != wanted) {
            std::lock_guard<Mutex> m(masterMutex_);
            c.formatter = master_->clone();
            c.version = version_.load(std::memory_order_relaxed);
        }
        c.formatter->format(msg, dest);
    }

    void set(std::unique_ptr<spdlog::formatter> formatter) {
        std::lock_guard<Mutex> m(masterMutex_);
        master_ = std::move(formatter);
        version_.fetch_add(1, std::memory_order_release);
    }

private:
    // Without a mutex (one thread), one copy.
    static constexpr unsigned kCopies = std::is_same<Mutex, spdlog::details::null_mutex>::value ? 1 : 16;

    struct alignas(64) Copy {
        Mutex mutex; // guards formatter and version
        std::unique_ptr<spdlog::formatter> formatter;
        uint64_t version = 0;
    };

    // A free copy, locked: the thread's own first, then any other; when all
    // are in use, the thread's own once it is free.
    Copy &take() {
        static std::atomic<unsigned> threads{0};
        static thread_local const unsigned own = threads.fetch_add(1, std::memory_order_relaxed);
        for (unsigned i = 0; i < kCopies; ++i) {
            Copy &c = copies_[(own + i) % kCopies];
            if (c.mutex.try_lock()) return c;
        }
        Copy &c = copies_[own % kCopies];
        c.mutex.lock();
        return c;
    }

    Mutex masterMutex_; // guards master_
    std::unique_ptr<spdlog::formatter> master_;
    std::atomic<uint64_t> version_{1}; // of master_, raised when it is set
    Copy copies_[kCopies];
};

} // namespace detail

// An spdlog sink storing each formatted message in the circular log at a
// path.
template <class Mutex>
class spdlog_sink final : public spdlog::sinks::sink {
public:
    // Opens an existing log for appending.
    explicit spdlog_sink(const std::string &path) : writer_(make([&] { return new detail::ReopeningWriter(path); })) {}

    // Opens the log, or creates it with `lines` slots of `line_size` text
    // bytes when it does not exist.
    spdlog_sink(const std::string &path, uint32_t lines, uint32_t line_size)
        : writer_(make([&] { return new detail::ReopeningWriter(path, lines, line_size); })) {}

    spdlog_sink(const spdlog_sink &) = delete;
    spdlog_sink &operator=(const spdlog_sink &) = delete;

    const std::string &filename() const noexcept { return writer_->path(); }

    void log(const spdlog::details::log_msg &msg) override {
        spdlog::memory_buf_t text;
        formatters_.format(msg, text);
        // The library stops at a NUL byte; storing the part before it would
        // lose the rest without a word.
        if (std::memchr(text.data(), '\0', text.size()))
            spdlog::throw_spdlog_ex("clog: clog_write_rec " + writer_->path() +
                                    ": the message holds a NUL byte");
        text.push_back('\0');
        try {
            writer_->append(text.data());
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    // Every message is stored when log() returns; flush() also puts it on
    // stable storage.
    void flush() override {
        try {
            writer_->sync();
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    // Sync::Each: every message is on stable storage when log() returns.
    void set_sync(Sync policy) {
        try {
            writer_->setSync(policy);
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    void set_pattern(const std::string &pattern) override {
        set_formatter(std::unique_ptr<spdlog::formatter>(new spdlog::pattern_formatter(pattern)));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { formatters_.set(std::move(formatter)); }

private:
    template <class F>
    static std::unique_ptr<detail::ReopeningWriter> make(F open) {
        try {
            return std::unique_ptr<detail::ReopeningWriter>(open());
        } catch (const Error &e) {
            spdlog::throw_spdlog_ex(std::string("clog: ") + e.what());
        }
    }

    detail::FormatterCopies<Mutex> formatters_;
    const std::unique_ptr<detail::ReopeningWriter> writer_;
};

using spdlog_sink_mt = spdlog_sink<std::mutex>;
using spdlog_sink_st = spdlog_sink<spdlog::details::null_mutex>;

// The syslog severity of a message's spdlog level, as a pattern flag.
class spdlog_severity_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const char *name = severity(msg.level);
        dest.append(name, name + std::strlen(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::unique_ptr<custom_flag_formatter>(new spdlog_severity_flag);
    }

    static const char *severity(spdlog::level::level_enum level) noexcept {
        switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "warning";
        case spdlog::level::err: return "err";
        case spdlog::level::critical: return "crit";
        default: return "notice";
        }
    }
};

// The message as one line: newlines and NUL bytes as spaces (for patterns
// of one's own; spdlog_line_formatter writes a message of several lines as
// continuation lines, with spdlog_record_flag).
class spdlog_one_line_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const char *p = msg.payload.data();
        const size_t n = msg.payload.size();
        const size_t at = dest.size();
        dest.append(p, p + n);
        for (size_t i = at; i < at + n; ++i)
            if (dest[i] == '\n' || dest[i] == '\0') dest[i] = ' ';
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::unique_ptr<custom_flag_formatter>(new spdlog_one_line_flag);
    }
};

// The message as the lines of one record in the tools' form: NUL bytes as
// spaces, and each line after a newline behind the record's head with the
// continuation mark, '+' after the severity. The head is taken from what
// spdlog_line_formatter's pattern wrote before the flag (TIME HOST
// FACILITY.SEVERITY TAG[PID]: , whose host and tag hold no spaces): the flag
// is for that pattern only.
class spdlog_record_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const size_t at = dest.size();
        // The head's first byte and the space after the priority: the
        // fourth and second spaces back, the stamp 27 bytes before the
        // fourth.
        size_t start = 0, priEnd = at, spaces = 0;
        for (size_t i = at; i-- > 0;) {
            if (dest[i] != ' ') continue;
            if (++spaces == 2) priEnd = i;
            if (spaces == 4) {
                start = i >= kStampLength ? i - kStampLength : 0;
                break;
            }
        }
        std::string_view rest(msg.payload.data(), msg.payload.size());
        // A final newline ends the last line.
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        size_t nl = rest.find('\n');
        appendText(rest.substr(0, nl), dest);
        if (nl == std::string_view::npos) return;
        std::string head(dest.data() + start, priEnd - start);
        head += '+';
        head.append(dest.data() + priEnd, at - priEnd);
        while (nl != std::string_view::npos) {
            rest.remove_prefix(nl + 1);
            nl = rest.find('\n');
            dest.push_back('\n');
            dest.append(head.data(), head.data() + head.size());
            appendText(rest.substr(0, nl), dest);
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::unique_ptr<custom_flag_formatter>(new spdlog_record_flag);
    }

private:
    static constexpr size_t kStampLength = 27; // 2026-12-25T08:16:30.768123Z

    static void appendText(std::string_view text, spdlog::memory_buf_t &dest) {
        const size_t from = dest.size();
        dest.append(text.data(), text.data() + text.size());
        for (size_t i = from; i < dest.size(); ++i)
            if (dest[i] == '\0') dest[i] = ' ';
    }
};

// A formatter writing the tools' line form, TIME HOST FACILITY.SEVERITY
// TAG[PID]: MESSAGE, for the given tag and facility name (kern ... local7;
// another name throws spdlog::spdlog_ex); the host is this machine's name
// unless given. Each byte the form does not allow in a host (the space,
// control bytes) or a tag (also ':', '[', ']' and bytes outside ASCII)
// becomes '_', and an empty one "-".
inline std::unique_ptr<spdlog::formatter> spdlog_line_formatter(const std::string &tag,
                                                                const std::string &facility = "user",
                                                                std::optional<std::string> host = std::nullopt) {
    static const char *const facilities[] = {
        "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv", "ftp",
        "ntp", "audit", "alert", "clock", "local0", "local1", "local2", "local3", "local4", "local5", "local6",
        "local7"};
    if (std::find(std::begin(facilities), std::end(facilities), facility) == std::end(facilities))
        spdlog::throw_spdlog_ex("clog: \"" + facility + "\" is not a syslog facility");
    if (!host) {
        host.emplace();
        char name[HOST_NAME_MAX + 1] = "";
        if (::gethostname(name, sizeof name - 1) == 0) *host = name;
    }
    // As text in a pattern, with '%' doubled.
    auto literal = [](const std::string &s, bool isTag) {
        std::string out = s.empty() ? "-" : "";
        for (const char c : s) {
            const unsigned char b = static_cast<unsigned char>(c);
            const bool bad = b <= ' ' || b == 0x7f || (isTag && (c == ':' || c == '[' || c == ']' || b > 0x7f));
            out += bad ? std::string("_") : c == '%' ? std::string("%%") : std::string(1, c);
        }
        return out;
    };
    auto f = std::unique_ptr<spdlog::pattern_formatter>(new spdlog::pattern_formatter(spdlog::pattern_time_type::utc));
    f->add_flag<spdlog_severity_flag>('k');
    f->add_flag<spdlog_record_flag>('j');
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ " + literal(*host, false) + ' ' + literal(facility, false) + ".%k " +
                   literal(tag, true) + "[%P]: %j");
    return f;
}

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
