// clog.hpp: a header-only C++17 interface over the clog C library (clog.h).
//
//   clog::Log log = clog::Log::create("app.log", 1000, 80);
//   log.append("started");
//   for (const clog::Line &l : log.lines())
//       std::cout << l.seq << ' ' << l.text << '\n';
//
// Error handling
//   The C library reports everything through int statuses; nothing is ever
//   thrown through it (the callback given to clog_read_range catches every
//   exception and stops the range, and the exception is rethrown once the
//   C call has returned). On the C++ side two kinds of outcome are kept apart:
//
//   - Answers about the log's contents are values, not errors: a number
//     outside the stored lines (CLOG_EOF after the newest, CLOG_SOF before
//     the oldest) comes back in a Result from read(); an empty log makes
//     oldest() and newest() return std::nullopt and lines() an empty range.
//   - Every other non-zero status is a failure and throws clog::Error, which
//     carries the status and the library's message for it, captured when
//     the error is made (for -1 the message and errno are those of the
//     failed system call); its what() names the call and the log's path
//     ("clog_write_rec app.log: ..."). This covers a missing or unreadable
//     file (-1), a file that is not a log (CLOG_ERR_NOTCLOG), a busy record
//     lock (CLOG_ERR_LOCK), a line the log cannot hold (CLOG_ERR_TOOLONG),
//     appending to a read-only log (CLOG_ERR_WRITEPERM), and any call on an
//     empty Log (CLOG_ERR_NULL).
//   - append() throws std::invalid_argument for text holding a NUL byte: the
//     C function would stop at it and drop the rest silently.
//
// A log replaced under its name
//   A program that replaces a log (ringmake -f, ringresize) retires the old
//   one, and a log may be created again in place: a Log still on the old
//   file then fails with CLOG_ERR_NOTCLOG. reopen() opens the name again
//   (clog_reopen); appendKept() is append() by the library's one reopening
//   policy (clog_write_kept), for a writer that runs as long as the program:
//
//     clog::Log log = clog::Log::openOrCreate("app.log", 10000, 200);
//     log.appendKept("still here");  // goes on in the log now at the name
//
// Threads
//   The library serialises all calls of a process, so one Log may be used by
//   several threads at once for append, appendKept, reopen, read, oldest,
//   newest and lines (each range object belongs to one thread; one begun
//   before a reopen goes on in the log the handle holds after it). Moving,
//   closing or destroying a Log, and setKeepPeriods, must not race with its
//   use.
#ifndef CLOG_HPP
#define CLOG_HPP

#include "clog.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// GCC knows clog as the complex logarithm and warns when the name first
// opens a namespace.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
namespace clog {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A failed library call: its status, the library's message for it, and for
// status -1 the errno of the failed system call. what() is
// "<operation> <path>: <message>".
class Error : public std::runtime_error {
public:
    explicit Error(int status, std::string_view operation = {}, std::string_view subject = {})
        : Error(Captured::now(status), operation, subject) {}

    int status() const noexcept { return status_; }
    // errno of the failed system call for status -1; 0 for other statuses.
    int sysErrno() const noexcept { return errno_; }
    // The text of clog_error_str(status) at the time of the failure.
    const std::string &message() const noexcept { return message_; }

private:
    // The message is taken before anything else can change errno.
    struct Captured {
        int status, err;
        std::string message;
        static Captured now(int status) {
            const int err = errno;
            const char *text = clog_error_str(status);
            return Captured{status, status < 0 ? err : 0, text ? text : ""};
        }
    };

    Error(Captured c, std::string_view operation, std::string_view subject)
        : std::runtime_error(describe(c.message, operation, subject)), status_(c.status),
          errno_(c.err), message_(std::move(c.message)) {}

    static std::string describe(const std::string &message, std::string_view operation,
                                std::string_view subject) {
        std::string s(operation);
        if (!subject.empty()) {
            if (!s.empty()) s += ' ';
            s += subject;
        }
        if (!s.empty()) s += ": ";
        return s + message;
    }

    int status_;
    int errno_;
    std::string message_;
};

// A value or the status that stands in for it. read() gives only CLOG_OK,
// CLOG_EOF or CLOG_SOF here; failures are thrown instead.
template <class T>
class Result {
public:
    Result(T value) : status_(CLOG_OK), value_(std::move(value)) {}
    static Result fromStatus(int status) { return Result(status); }

    bool ok() const noexcept { return status_ == CLOG_OK; }
    explicit operator bool() const noexcept { return ok(); }
    int status() const noexcept { return status_; }
    const char *message() const noexcept { return clog_error_str(status_); }

    // The value; throws Error with the status when there is none.
    const T &value() const & {
        check();
        return *value_;
    }
    T &value() & {
        check();
        return *value_;
    }
    T &&value() && {
        check();
        return std::move(*value_);
    }
    template <class U>
    T value_or(U &&fallback) const & {
        return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    // Unchecked access; only when ok().
    const T &operator*() const & noexcept { return *value_; }
    const T *operator->() const noexcept { return &*value_; }

private:
    explicit Result(int status) : status_(status) {}
    void check() const {
        if (!ok()) throw Error(status_);
    }

    int status_;
    std::optional<T> value_;
};

enum class Mode { ReadOnly, ReadWrite };
// When appends reach stable storage (clog_set_sync): when the kernel writes
// the file back (None, the default), or before each append returns (Each).
enum class Sync { None = CLOG_SYNC_NONE, Each = CLOG_SYNC_EACH };
// Storage method: buffered stream or shared mapping (the library's default).
enum class Method { Stream, Mapping };

// One stored line as iteration gives it: its sequence number, its text
// without the newline, and the library's flags: cut, when its end is missing
// or does not read true (its writer was interrupted, or the power failed
// before the line reached the disk), and headless, when its first chunks were
// overwritten.
struct Line {
    uint32_t seq = 0;
    std::string text;
    bool cut = false;
    bool headless = false; // its first chunks were overwritten
};

class Log;

// The lines of a log from the oldest to the newest, as the two stood when
// begin() was called; lines appended afterwards are not visited. Lines are
// fetched in batches (clog_read_range, which lets the read lock go between
// turns of about a millisecond). A line overwritten by another writer
// before it is fetched is skipped: the numbers show the gap. Failures throw Error from begin() or operator++. The range refers
// to the Log's handle, which must stay open while it is used.
class Lines {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Line;
        using difference_type = std::ptrdiff_t;
        using pointer = const Line *;
        using reference = const Line &;

        iterator() = default;
        reference operator*() const { return r_->buf_[r_->pos_]; }
        pointer operator->() const { return &r_->buf_[r_->pos_]; }
        iterator &operator++() {
            r_->advance();
            return *this;
        }
        void operator++(int) { ++*this; }
        // Only the end is meaningful to compare against, as for any input
        // iterator.
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.atEnd() == b.atEnd();
        }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return !(a == b); }

    private:
        friend class Lines;
        explicit iterator(Lines *r) : r_(r) {}
        bool atEnd() const noexcept { return !r_ || r_->done_; }
        Lines *r_ = nullptr;
    };

    iterator begin() {
        start();
        return iterator(this);
    }
    iterator end() noexcept { return iterator(); }

private:
    friend class Log;
    Lines(ClogObject *h, uint32_t batch, std::string path)
        : h_(h), batch_(batch ? batch : 1), path_(std::move(path)) {}

    void start() {
        done_ = true;
        n_ = pos_ = 0;
        if (!h_) throw Error(CLOG_ERR_NULL, "clog_first_abs_rec");
        // Oldest first: lines appended between the two lookups only lengthen
        // the range, they never put the newest before the oldest.
        uint32_t first = 0, last = 0;
        int rc = clog_first_abs_rec(h_, &first);
        if (rc == CLOG_NOLINES) return;
        if (rc != CLOG_OK) throw Error(rc, "clog_first_abs_rec", path_);
        rc = clog_last_abs_rec(h_, &last);
        if (rc == CLOG_NOLINES) return;
        if (rc != CLOG_OK) throw Error(rc, "clog_last_abs_rec", path_);
        next_ = first;
        remaining_ = uint64_t{static_cast<uint32_t>(last - first)} + 1;
        done_ = false;
        fill();
    }

    void advance() {
        if (++pos_ == n_) fill();
    }

    // Fetches the next batch that holds at least one line, or ends the range.
    void fill() {
        n_ = pos_ = 0;
        while (n_ == 0) {
            if (remaining_ == 0) {
                done_ = true;
                return;
            }
            const uint32_t count =
                static_cast<uint32_t>(remaining_ < batch_ ? remaining_ : batch_);
            failure_ = nullptr;
            const int rc = clog_read_range(h_, next_, count, &Lines::collect, this);
            if (failure_) {
                done_ = true;
                std::rethrow_exception(failure_);
            }
            if (rc == CLOG_OK) {
                // Numbers stay inside [next_, next_ + count): the library
                // skips lines it lost but never passes the end of the batch.
                const uint32_t used = n_ ? buf_[n_ - 1].seq - next_ + 1 : count;
                next_ += used;
                remaining_ -= used;
            } else if (rc == CLOG_SOF) {
                // The whole batch was overwritten meanwhile: go on from the
                // oldest line, if it still lies in the range.
                uint32_t first = 0;
                const int frc = clog_first_abs_rec(h_, &first);
                const uint32_t skip = first - next_;
                if (frc != CLOG_OK || skip >= remaining_) {
                    remaining_ = 0;
                } else {
                    next_ = first;
                    remaining_ -= skip;
                }
            } else if (rc == CLOG_EOF) {
                remaining_ = 0;
            } else {
                done_ = true;
                throw Error(rc, "clog_read_range", path_);
            }
        }
    }

    // Runs inside clog_read_range: nothing may escape into the C library.
    static int collect(void *ctx, uint32_t seq, const char *text, size_t len, int flags) noexcept {
        Lines *self = static_cast<Lines *>(ctx);
        try {
            if (self->n_ == self->buf_.size()) self->buf_.emplace_back();
            Line &l = self->buf_[self->n_];
            l.seq = seq;
            l.text.assign(text, len); // reuses the capacity of earlier batches
            l.cut = (flags & CLOG_LINE_CUT) != 0;
            l.headless = (flags & CLOG_LINE_HEADLESS) != 0;
            ++self->n_;
            return 0;
        } catch (...) {
            self->failure_ = std::current_exception();
            return 1;
        }
    }

    ClogObject *h_;
    uint32_t batch_;
    std::string path_; // for errors
    std::vector<Line> buf_; // entries [0, n_) hold the current batch
    size_t n_ = 0, pos_ = 0;
    uint32_t next_ = 0;      // first number of the next batch
    uint64_t remaining_ = 0; // numbers from next_ to the newest, inclusive
    bool done_ = true;
    std::exception_ptr failure_;
};

// An owned log handle: move-only, closes and frees the handle on
// destruction. A default-constructed or moved-from Log is empty; calls on it
// throw Error with CLOG_ERR_NULL.
class Log {
public:
    Log() noexcept = default;
    // Takes ownership of a handle from clog_create; path, when given, is the
    // name the handle's log was opened by, for errors.
    explicit Log(ClogObject *h) noexcept : h_(h) {}
    Log(ClogObject *h, std::string path) noexcept : h_(h), path_(std::move(path)) {}
    ~Log() { clog_destroy(h_); }

    Log(Log &&other) noexcept
        : h_(std::exchange(other.h_, nullptr)), path_(std::move(other.path_)), keep_(other.keep_) {
        other.path_.clear();
    }
    Log &operator=(Log &&other) noexcept {
        if (this != &other) {
            clog_destroy(h_);
            h_ = std::exchange(other.h_, nullptr);
            path_ = std::move(other.path_);
            other.path_.clear();
            keep_ = other.keep_;
        }
        return *this;
    }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    // Creates (or replaces) a text-form log of numLines slots holding
    // lineSize text bytes each, open for reading and appending.
    static Log create(const std::string &path, uint32_t numLines, uint32_t lineSize,
                      Method method = Method::Mapping) {
        Log log = fresh(method, path);
        const int rc = clog_new_file_nl(log.h_, path.c_str(), numLines, lineSize);
        if (rc != CLOG_OK) throw Error(rc, "clog_new_file_nl", path);
        return log;
    }

    // Opens an existing log, text or binary form.
    static Log open(const std::string &path, Mode mode = Mode::ReadOnly,
                    Method method = Method::Mapping) {
        Log log = fresh(method, path);
        const int rc = clog_open_file(log.h_, path.c_str(), mode == Mode::ReadWrite ? 1 : 0);
        if (rc != CLOG_OK) throw Error(rc, "clog_open_file", path);
        return log;
    }

    // Opens the log at path for reading and appending, creating it with
    // numLines slots of lineSize text bytes when the name is missing
    // (clog_open_or_create: several processes may do so at once, one log
    // wins and all of them open it). An existing log keeps its geometry.
    static Log openOrCreate(const std::string &path, uint32_t numLines, uint32_t lineSize,
                            Method method = Method::Mapping) {
        Log log = fresh(method, path);
        const int rc = clog_open_or_create(log.h_, path.c_str(), numLines, lineSize);
        if (rc != CLOG_OK) throw Error(rc, "clog_open_or_create", path);
        return log;
    }

    explicit operator bool() const noexcept { return h_ != nullptr; }
    // The C handle, for calls this interface does not wrap; still owned here.
    ClogObject *native() const noexcept { return h_; }
    // The name the log was opened or created by (empty for an adopted
    // handle given none).
    const std::string &path() const noexcept { return path_; }
    // Gives up ownership of the handle; the Log is empty afterwards.
    ClogObject *release() noexcept {
        path_.clear();
        return std::exchange(h_, nullptr);
    }
    // Closes the log and frees the handle now; the Log is empty afterwards.
    void close() noexcept { clog_destroy(release()); }

    // Appends text: one line per newline-separated part, empty parts
    // skipped, each numbered one above the newest. Text with a NUL byte is
    // refused with std::invalid_argument and nothing is stored. A log
    // retired or created again in place since it was opened throws Error
    // with CLOG_ERR_NOTCLOG: reopen() and append again, or use appendKept().
    void append(std::string_view text) {
        Terminated t(text, "clog::Log::append");
        const int rc = clog_write_rec(h_, t.c_str());
        if (rc != CLOG_OK) throw Error(rc, "clog_write_rec", path_);
    }

    // append() by the library's reopening policy (clog_write_kept): about
    // once a check period it looks whether the name now leads to another
    // log and goes on there; an append refused because the log was retired
    // or created again in place opens the name again (the first refusal of
    // a streak waiting for a log there) and is made once more. True when the
    // Log now holds another file than before the call. Safe from several
    // threads appending through this Log at once.
    bool appendKept(std::string_view text) {
        Terminated t(text, "clog::Log::appendKept");
        int reopened = 0;
        const int rc = clog_write_kept(handle(), &keep_, t.c_str(), &reopened);
        if (rc != CLOG_OK) throw Error(rc, "clog_write_kept", path_);
        return reopened != 0;
    }

    // The periods of appendKept()'s policy in milliseconds: how often the
    // name is looked at (0: at every append) and how long the first refused
    // append waits for a log under it. Negative takes the library's
    // settings (CLOG_KEEP_CHECK_MS, CLOG_KEEP_WAIT_MS), which a Log starts
    // with.
    void setKeepPeriods(int checkMs, int waitMs) noexcept { clog_keep_init(&keep_, checkMs, waitMs); }

    // Opens the log again by its name when the name now leads to another
    // file or the file no longer holds the log that was opened (retired, or
    // created again in place), with the same mode, method, lock budget and
    // sync policy (clog_reopen); true when it did. While the name is missing
    // or not a whole log yet it is tried again for up to waitMs
    // milliseconds. On failure it throws Error and the Log keeps its log.
    bool reopen(int waitMs = 0) {
        int reopened = 0;
        const int rc = clog_reopen(handle(), waitMs, &reopened);
        if (rc != CLOG_OK) throw Error(rc, "clog_reopen", path_);
        return reopened != 0;
    }

    // The text of line seq without its newline; CLOG_EOF past the newest
    // line (or in an empty log), CLOG_SOF before the oldest. The C call
    // hands back a terminated string, so a binary-form line holding a NUL
    // byte ends there; lines() gives such a line whole.
    [[nodiscard]] Result<std::string> read(uint32_t seq) const {
        char *raw = nullptr;
        const int rc = clog_read_abs_rec(h_, seq, &raw);
        const std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
        if (rc == CLOG_EOF || rc == CLOG_SOF) return Result<std::string>::fromStatus(rc);
        if (rc != CLOG_OK) throw Error(rc, "clog_read_abs_rec", path_);
        std::string text(owned ? owned.get() : "");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Sequence numbers of the oldest and the newest line; nullopt when the
    // log holds none.
    [[nodiscard]] std::optional<uint32_t> oldest() const {
        return lookup(&clog_first_abs_rec, "clog_first_abs_rec");
    }
    [[nodiscard]] std::optional<uint32_t> newest() const {
        return lookup(&clog_last_abs_rec, "clog_last_abs_rec");
    }

    // The stored lines, oldest first, fetched batchSize at a time.
    [[nodiscard]] Lines lines(uint32_t batchSize = 64) const {
        if (!h_) throw Error(CLOG_ERR_NULL, "clog::Log::lines");
        return Lines(h_, batchSize, path_);
    }

    // Geometry: slot count and the text bytes one slot holds.
    uint32_t numLines() const { return clog_get_num_lines(handle()); }
    uint16_t lineCapacity() const { return clog_get_line_length(handle()); }

    // Puts every line stored in the log so far, by any writer, on stable
    // storage (clog_sync); throws Error when that fails.
    void sync() {
        const int rc = clog_sync(handle());
        if (rc != CLOG_OK) throw Error(rc, "clog_sync", path_);
    }

    // The handle's sync policy; it survives reopening and ends with close().
    void setSync(Sync policy) {
        const int rc = clog_set_sync(handle(), static_cast<int>(policy));
        if (rc != CLOG_OK) throw Error(rc, "clog_set_sync", path_);
    }

    // Record lock budget in milliseconds (see clog.h).
    void setNumRetries(int count) { clog_set_num_retries(handle(), count); }
    int numRetries() const { return clog_get_num_retries(handle()); }

private:
    static Log fresh(Method method, const std::string &path) {
        Log log(clog_create(), path);
        if (!log.h_) throw Error(CLOG_ERR_NOMEM, "clog_create", path);
        clog_setAccessMode(log.h_, method == Method::Stream ? 1 : 2);
        return log;
    }

    // Text as the C functions want it, terminated: short texts on the
    // stack, longer ones in a string. Text with a NUL byte is refused: the
    // C function would stop there and drop the rest silently.
    class Terminated {
    public:
        Terminated(std::string_view text, const char *who) {
            if (text.find('\0') != std::string_view::npos)
                throw std::invalid_argument(std::string(who) + ": text holds a NUL byte");
            if (text.size() < sizeof small_) {
                std::memcpy(small_, text.data(), text.size());
                small_[text.size()] = '\0';
                buf_ = small_;
            } else {
                big_.assign(text);
                buf_ = big_.c_str();
            }
        }
        Terminated(const Terminated &) = delete;
        Terminated &operator=(const Terminated &) = delete;
        const char *c_str() const noexcept { return buf_; }

    private:
        char small_[256];
        std::string big_;
        const char *buf_;
    };

    static clog_keep initialKeep() noexcept {
        clog_keep k;
        clog_keep_init(&k, CLOG_KEEP_CHECK_MS, CLOG_KEEP_WAIT_MS);
        return k;
    }

    // The accessors of clog.h need a handle; refuse an empty Log here.
    ClogObject *handle() const {
        if (!h_) throw Error(CLOG_ERR_NULL);
        return h_;
    }

    std::optional<uint32_t> lookup(int (*fn)(ClogObject *, uint32_t *), const char *name) const {
        uint32_t seq = 0;
        const int rc = fn(h_, &seq);
        if (rc == CLOG_NOLINES) return std::nullopt;
        if (rc != CLOG_OK) throw Error(rc, name, path_);
        return seq;
    }

    ClogObject *h_ = nullptr;
    std::string path_;                // for errors and appendKept's reopening
    clog_keep keep_ = initialKeep(); // appendKept's state
};

} // namespace clog

#endif // CLOG_HPP
