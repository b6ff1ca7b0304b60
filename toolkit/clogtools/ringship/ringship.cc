// ringship: follows a circular log and sends every line to a central
// collector, over RELP (acknowledged) or plain TCP, keeping in a cursor file
// the number of the last line the collector has.
#include "clog.h"
#include "clogtools.h"
#include "cursorfile.h"
#include "follow.h"
#include "stopping.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef RINGSHIP_RELP
#include <stddef.h> // librelp.h uses size_t without it
extern "C" { // and declares its functions without C linkage
#include <librelp.h>
}
#endif

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;
using clogtools::stopRequested;
using clogtools::wakePipe;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s (--relp HOST:PORT | --tcp HOST:PORT) [--cursor-file FILE] LOG\n"
                 "       --relp HOST:PORT   : send over RELP; the collector acknowledges every line\n"
                 "       --tcp HOST:PORT    : send RFC 5424 messages over plain TCP, without acknowledgement\n"
                 "       --cursor-file FILE : keep the number of the last line delivered in FILE\n"
                 "       -h, --help         : print this help\n"
                 "       --version          : print the version\n",
                 progname());
}

// Lines read from the log per call, and sent before the cursor is saved.
constexpr uint32_t kBatchLines = 512;
constexpr size_t kBatchBytes = 1 << 20;
// RELP messages in flight, not yet acknowledged.
constexpr int kWindow = 128;
// Seconds a RELP or TCP operation may take before the connection counts as
// broken.
constexpr int kIoTimeoutSec = 5;
// Reconnection delays: doubling from the first to the last, in milliseconds.
constexpr int kFirstBackoffMs = 200;
constexpr int kMaxBackoffMs = 10000;
// Fallback wake-up when the log raises no file event.
constexpr int kPollMs = 200;
// How often the log's name is checked for a replaced file.
constexpr int kNameCheckMs = 1000;

int stopNow = 0; // seen by the RELP library, to give up a wait at once

void onStop(int sig) {
    stopNow = 1;
    clogtools::requestStop(sig);
}

// Waits up to ms for a stop; false when one came.
bool pause(int ms) {
    struct pollfd p = {wakePipe[0], POLLIN, 0};
    if (!stopRequested) poll(&p, 1, ms);
    return !stopRequested;
}

// The local host name as one RFC 5424 header field: printable, no spaces.
std::string hostField() {
    std::string host = clogtools::localHostName();
    for (char &c : host)
        if (c <= ' ' || c >= 0x7f) c = '_';
    return host;
}

// HOST:PORT, with an IPv6 address in brackets.
bool splitAddress(const std::string &address, std::string *host, std::string *port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    for (char c : *port)
        if (c < '0' || c > '9') return false;
    return !host->empty();
}

// ---- Cursor file ----

// The number of the last line delivered: decimal, on a line of its own.
class Cursor {
public:
    explicit Cursor(const char *path) : path_(path) {}

    // False on a file that exists but does not hold a number.
    bool load(bool *have, uint32_t *seq) {
        *have = false;
        if (!path_) return true;
        switch (clogtools::readCursorFile(path_, seq)) {
        case clogtools::CursorRead::Missing: return true;
        case clogtools::CursorRead::Unreadable: failFile(path_, std::strerror(errno)); return false;
        case clogtools::CursorRead::NotANumber:
            failFile(path_, "not a cursor file (a line number expected)");
            return false;
        case clogtools::CursorRead::Number: break;
        }
        *have = true;
        saved_ = *seq;
        haveSaved_ = true;
        return true;
    }

    // Replaces the file in one step: a crash leaves the old number or the
    // new one, never a mix.
    bool save(uint32_t seq) {
        if (!path_ || (haveSaved_ && saved_ == seq)) return true;
        const int e = clogtools::saveCursorFile(path_, std::string(path_) + ".tmp", seq, 0644);
        if (e != 0) {
            if (!failing_) failFile(path_, std::string("cannot save the cursor: ") + std::strerror(e));
            failing_ = true;
            return false;
        }
        failing_ = false;
        saved_ = seq;
        haveSaved_ = true;
        return true;
    }

    // Nothing of the log under the name is delivered yet: a restart begins
    // at its oldest line.
    void clear() {
        if (path_ && unlink(path_) != 0 && errno != ENOENT)
            failFile(path_, std::string("cannot remove the cursor: ") + std::strerror(errno));
        haveSaved_ = false;
    }

private:
    const char *path_;
    uint32_t saved_ = 0;
    bool haveSaved_ = false;
    bool failing_ = false;
};

// ---- Transports ----

class Transport {
public:
    virtual ~Transport() = default;
    // False when the collector cannot be reached; *why tells.
    virtual bool connect(std::string *why) = 0;
    // Sends one message; false when the connection broke.
    virtual bool send(const std::string &msg, std::string *why) = 0;
    virtual void disconnect() = 0;
    // How many messages sent may still be unacknowledged after send()
    // returns: every earlier one has been acknowledged (0: none are ever
    // acknowledged, a written message counts as delivered).
    virtual size_t window() const = 0;
};

// RFC 5424 over TCP with octet counting (RFC 6587): "LEN SP MESSAGE".
class TcpTransport : public Transport {
public:
    TcpTransport(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
    ~TcpTransport() override { disconnect(); }

    bool connect(std::string *why) override {
        struct addrinfo hints = {}, *ai = nullptr;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &ai);
        if (rc != 0) {
            *why = gai_strerror(rc);
            return false;
        }
        *why = "no address";
        for (struct addrinfo *a = ai; a && fd_ < 0; a = a->ai_next) {
            const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
                *why = std::strerror(errno);
                close(fd);
                continue;
            }
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {wakePipe[0], POLLIN, 0}};
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (poll(p, 2, kIoTimeoutSec * 1000) > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                *why = std::strerror(err);
                close(fd);
                continue;
            }
            fd_ = fd;
        }
        freeaddrinfo(ai);
        return fd_ >= 0;
    }

    bool send(const std::string &msg, std::string *why) override {
        const std::string frame = std::to_string(msg.size()) + " " + msg;
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                struct pollfd p[2] = {{fd_, POLLOUT, 0}, {wakePipe[0], POLLIN, 0}};
                if (stopRequested || poll(p, 2, kIoTimeoutSec * 1000) <= 0 || !(p[0].revents & POLLOUT)) {
                    *why = stopRequested ? "stopped" : "timed out";
                    return false;
                }
                continue;
            }
            *why = std::strerror(errno);
            return false;
        }
        // A collector that closed the connection shows it on the next read.
        char c;
        const ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            *why = r == 0 ? "the collector closed the connection" : std::strerror(errno);
            return false;
        }
        return true;
    }

    void disconnect() override {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    size_t window() const override { return 0; }

private:
    std::string host_, port_;
    int fd_ = -1;
};

#ifdef RINGSHIP_RELP
void relpQuiet(char *, ...) {}

std::string relpText(relpRetVal rc) {
    switch (rc) {
    case RELP_RET_SESSION_BROKEN: return "the RELP session broke";
    case RELP_RET_TIMED_OUT: return "timed out";
    case RELP_RET_IO_ERR: return "input/output error";
    case RELP_RET_RSP_STATE_ERR: return "the collector refused";
    case RELP_RET_INVALID_PORT: return "invalid port";
    default: return "RELP error " + std::to_string(rc);
    }
}

// RELP through librelp. The library keeps at most window() messages
// unacknowledged: a send waits until fewer are outstanding, and a collector
// acknowledges in order, so once a send returns, every message but the
// last window() has been acknowledged.
class RelpTransport : public Transport {
public:
    RelpTransport(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
        if (relpEngineConstruct(&engine_) != RELP_RET_OK) {
            engine_ = nullptr;
            return;
        }
        relpEngineSetDbgprint(engine_, relpQuiet);
        relpEngineSetDnsLookupMode(engine_, 0);
        relpEngineSetEnableCmd(engine_, reinterpret_cast<unsigned char *>(const_cast<char *>("syslog")),
                               eRelpCmdState_Required);
        relpEngineSetShutdownImmdtPtr(engine_, &stopNow);
    }
    ~RelpTransport() override {
        disconnect();
        if (engine_) relpEngineDestruct(&engine_);
    }

    bool connect(std::string *why) override {
        if (!engine_) {
            *why = "out of memory";
            return false;
        }
        if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
            client_ = nullptr;
            *why = "out of memory";
            return false;
        }
        relpCltSetTimeout(client_, kIoTimeoutSec);
        relpCltSetConnTimeout(client_, kIoTimeoutSec);
        relpCltSetWindowSize(client_, kWindow);
        const relpRetVal rc = relpCltConnect(client_, AF_UNSPEC, reinterpret_cast<unsigned char *>(&port_[0]),
                                             reinterpret_cast<unsigned char *>(&host_[0]));
        if (rc != RELP_RET_OK) {
            *why = rc == RELP_RET_SESSION_BROKEN || rc == RELP_RET_IO_ERR ? "connection refused or broken"
                                                                             : relpText(rc);
            disconnect();
            return false;
        }
        return true;
    }

    bool send(const std::string &msg, std::string *why) override {
        std::string copy = msg;
        const relpRetVal rc =
            relpCltSendSyslog(client_, reinterpret_cast<unsigned char *>(&copy[0]), copy.size());
        if (rc != RELP_RET_OK) {
            *why = relpText(rc);
            return false;
        }
        return true;
    }

    void disconnect() override {
        if (client_) relpEngineCltDestruct(engine_, &client_);
        client_ = nullptr;
    }

    size_t window() const override { return kWindow; }

private:
    std::string host_, port_;
    relpEngine_t *engine_ = nullptr;
    relpClt_t *client_ = nullptr;
};
#endif

// ---- Shipping ----

// One message to send, and the cursor value it stands for once delivered.
struct Item {
    uint32_t upTo;
    std::string msg;
};

struct Reader {
    std::vector<std::pair<uint32_t, std::string>> lines;
    size_t bytes = 0;
};

int collect(void *ctx, uint32_t seq, const char *text, size_t len, int) {
    auto &r = *static_cast<Reader *>(ctx);
    r.lines.emplace_back(seq, std::string(text, len));
    r.bytes += len;
    return r.lines.size() >= kBatchLines || r.bytes >= kBatchBytes;
}

class Shipper {
public:
    Shipper(const char *file, const std::string &target, Transport *t, Cursor *cursor)
        : file_(file), target_(target), t_(t), cursor_(cursor), host_(hostField()) {}
    ~Shipper() { clog_destroy(h_); }

    bool open() {
        h_ = clogtools::openLog(file_, 0);
        return h_ != nullptr;
    }

    // Where to start: after the saved number, or at the oldest line.
    bool start(bool haveCursor, uint32_t cursor) {
        haveConfirmed_ = haveCursor;
        confirmed_ = cursor;
        if (haveCursor) {
            next_ = start_ = cursor + 1;
            return true;
        }
        uint32_t first = 0;
        const int rc = clog_first_abs_rec(h_, &first);
        if (rc != CLOG_OK && rc != CLOG_NOLINES) {
            failFile(file_, clogtools::statusText(rc, false));
            return false;
        }
        next_ = start_ = first; // 0 for an empty log: its first line will be 0
        return true;
    }

    int run() {
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, file_, IN_MODIFY | IN_ATTRIB) < 0) {
            close(watch_);
            watch_ = -1;
        }
        // The delay before the next connection attempt; back to the first
        // once a message went through.
        int backoff = kFirstBackoffMs;
        bool waitFirst = false;
        names_.restart();
        while (!stopRequested) {
            if (!connected_) {
                if (waitFirst) {
                    pause(backoff);
                    backoff = backoff * 2 > kMaxBackoffMs ? kMaxBackoffMs : backoff * 2;
                    if (stopRequested) break;
                }
                waitFirst = true;
                std::string why;
                if (!t_->connect(&why)) {
                    if (stopRequested) break;
                    if (why != lastFailure_) fail(target_ + ": cannot connect: " + why + "; retrying");
                    lastFailure_ = why;
                    continue;
                }
                if (!lastFailure_.empty()) fail(target_ + ": connected");
                lastFailure_.clear();
                connected_ = true;
            }
            std::vector<Item> items;
            if (readSome(&items) < 0) {
                if (haveConfirmed_) cursor_->save(confirmed_);
                return 1;
            }
            if (items.empty()) {
                waitForChange();
                continue;
            }
            for (const Item &it : items) {
                std::string why;
                if (stopRequested) break;
                if (!t_->send(it.msg, &why)) {
                    if (stopRequested) break;
                    fail(target_ + ": " + why + "; reconnecting");
                    lastFailure_ = why;
                    t_->disconnect();
                    connected_ = false;
                    break;
                }
                backoff = kFirstBackoffMs;
                inFlight_.push_back(it.upTo);
                while (inFlight_.size() > t_->window()) {
                    confirmed_ = inFlight_.front();
                    haveConfirmed_ = true;
                    inFlight_.pop_front();
                }
            }
            if (haveConfirmed_) cursor_->save(confirmed_);
            if (!connected_) {
                // What was in flight goes again, in order, from the first
                // line not known to be delivered.
                next_ = resumePoint();
                inFlight_.clear();
            }
        }
        if (haveConfirmed_) cursor_->save(confirmed_);
        t_->disconnect();
        if (watch_ >= 0) close(watch_);
        return 0;
    }

private:
    uint32_t resumePoint() const { return haveConfirmed_ ? confirmed_ + 1 : start_; }

    // The next lines as messages, with a report of the numbers overwritten
    // before they could be read. -1 on a failure that ends the command.
    int readSome(std::vector<Item> *items) {
        maybeReopen();
        Reader r;
        int rc = clog_read_range(h_, next_, kBatchLines, collect, &r);
        if (rc == CLOG_ERR_NOTCLOG && reopen()) rc = clog_read_range(h_, next_, kBatchLines, collect, &r);
        if (rc == CLOG_EOF) {
            // Past the newest line, or an empty log. A number more than one
            // past the newest belongs to an earlier log of this name.
            uint32_t last = 0;
            if (clog_last_abs_rec(h_, &last) == CLOG_OK && static_cast<int32_t>(next_ - (last + 1)) > 0)
                restartAtOldest("line " + std::to_string(next_) + " was due next, but the newest is " +
                                std::to_string(last));
            return 0;
        }
        if (rc == CLOG_SOF) {
            uint32_t first = 0;
            if (clog_first_abs_rec(h_, &first) != CLOG_OK) return 0;
            missed(items, next_, first - 1);
            next_ = first;
            return 0;
        }
        if (rc == CLOG_ERR_LOCK) return 0; // a writer at work: next round
        if (rc != CLOG_OK) {
            failFile(file_, clogtools::statusText(rc, false));
            return -1;
        }
        for (auto &l : r.lines) {
            if (l.first != next_) missed(items, next_, l.first - 1);
            items->push_back({l.first, message(14, l.second)});
            next_ = l.first + 1;
        }
        return 0;
    }

    void missed(std::vector<Item> *items, uint32_t from, uint32_t to) {
        const uint32_t count = to - from + 1;
        std::string text = count == 1 ? "missed 1 line, " + std::to_string(from)
                                      : "missed " + std::to_string(count) + " lines, " + std::to_string(from) +
                                            " to " + std::to_string(to);
        text += " (overwritten before they were sent)";
        failFile(file_, text);
        items->push_back({to, message(12, std::string(progname()) + ": " + file_ + ": " + text)});
    }

    // RFC 5424 with no time of its own (the collector stamps it) and the
    // line as the message.
    std::string message(int pri, const std::string &text) const {
        return "<" + std::to_string(pri) + ">1 - " + host_ + " ringship - - - " + text;
    }

    void waitForChange() {
        struct pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {watch_, POLLIN, 0}};
        const int n = poll(fds, watch_ >= 0 ? 2 : 1, kPollMs);
        if (n > 0 && watch_ >= 0 && (fds[1].revents & POLLIN)) {
            char events[4096];
            while (read(watch_, events, sizeof events) > 0) {
            }
        }
    }

    void maybeReopen() {
        if (names_.replaced(h_)) reopen();
    }

    bool reopen() {
        int rc;
        ClogObject *h = clogtools::tryOpenLog(file_, 0, &rc);
        if (!h) return false;
        const bool another = clog_get_createtime(h) != clog_get_createtime(h_);
        clog_destroy(h_);
        h_ = h;
        if (watch_ >= 0) inotify_add_watch(watch_, file_, IN_MODIFY | IN_ATTRIB);
        if (another) restartAtOldest("another log (created at another time) is under this name");
        return true;
    }

    // A log whose numbers have nothing to do with the ones shipped so far.
    void restartAtOldest(const std::string &why) {
        failFile(file_, why + "; starting at its oldest line");
        uint32_t first = 0;
        clog_first_abs_rec(h_, &first); // 0 for an empty log
        next_ = start_ = first;
        haveConfirmed_ = false;
        cursor_->clear();
        // In flight are lines of the old log: none of them stands for a line
        // of this one.
        inFlight_.clear();
    }

    const char *file_;
    std::string target_;
    Transport *t_;
    Cursor *cursor_;
    std::string host_;
    ClogObject *h_ = nullptr;
    int watch_ = -1;
    bool connected_ = false;
    std::string lastFailure_;
    uint32_t next_ = 0;      // the next number to read
    uint32_t start_ = 0;     // where shipping began, when nothing is confirmed yet
    bool haveConfirmed_ = false;
    uint32_t confirmed_ = 0; // the last number delivered
    std::deque<uint32_t> inFlight_;
    clogtools::NameWatch names_{file_, kNameCheckMs};
};

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringship");
    enum { kRelp = 1000, kTcp, kCursor, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {"relp", required_argument, nullptr, kRelp},
        {"tcp", required_argument, nullptr, kTcp},
        {"cursor-file", required_argument, nullptr, kCursor},
        {nullptr, 0, nullptr, 0},
    };
    const char *relp = nullptr, *tcp = nullptr, *cursorFile = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        switch (c) {
        case kRelp: relp = optarg; break;
        case kTcp: tcp = optarg; break;
        case kCursor: cursorFile = optarg; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: clogtools::failUsage(clogtools::optionError(c, argv)); return 1;
        }
    }
    const char *file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!file) return 1;
    if (!relp == !tcp) {
        clogtools::failUsage("give one of --relp and --tcp");
        return 1;
    }
    const std::string target = relp ? relp : tcp;
    std::string host, port;
    if (!splitAddress(target, &host, &port)) {
        clogtools::failUsage("invalid address '" + target + "': HOST:PORT expected");
        return 1;
    }
#ifndef RINGSHIP_RELP
    if (relp) {
        fail("built without RELP (librelp); use --tcp");
        return 1;
    }
#endif

    if (!clogtools::catchStopSignals(onStop)) return 1;
    signal(SIGPIPE, SIG_IGN);

    Cursor cursor(cursorFile);
    bool haveCursor = false;
    uint32_t saved = 0;
    if (!cursor.load(&haveCursor, &saved)) return 1;

    std::unique_ptr<Transport> transport;
#ifdef RINGSHIP_RELP
    if (relp) transport.reset(new RelpTransport(host, port));
#endif
    if (tcp) transport.reset(new TcpTransport(host, port));

    Shipper shipper(file, target, transport.get(), &cursor);
    if (!shipper.open() || !shipper.start(haveCursor, saved)) return 1;
    return shipper.run();
}
