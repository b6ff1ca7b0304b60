// ringship: follows a circular log and sends every line to a central
// collector, over RELP (acknowledged) or TCP, either of them in TLS when
// asked, keeping in a cursor file the number of the last line the collector
// has.
#include "clog.h"
#include "clogtime.h"
#include "budgets.h"
#include "clogtools.h"
#include "cursorfile.h"
#include "follower.h"
#include "lineform.h"
#include "rfc5424.h"
#include "stopping.h"
#ifdef RINGSHIP_TLS
#include "tlsclient.h"
#endif

#include <arpa/inet.h>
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
                 "Usage: %s (--relp HOST:PORT | --tcp HOST:PORT) [--cursor-file FILE] [--tag TAG]\n"
                 "                [--facility FACILITY] [--priority [FACILITY.]SEVERITY]\n"
                 "                [--tls-ca FILE [--tls-name NAME] [--tls-cert FILE --tls-key FILE]] LOG\n"
                 "       --relp HOST:PORT   : send over RELP; the collector acknowledges every line\n"
                 "       --tcp HOST:PORT    : send RFC 5424 messages over TCP, without acknowledgement\n"
                 "       --tls-ca FILE      : in TLS: the collector's certificate must come from this CA\n"
                 "       --tls-name NAME    : and be made out to NAME (the HOST of the address)\n"
                 "       --tls-cert FILE    : the client's own certificate, and its key:\n"
                 "       --tls-key FILE     :   for a collector that asks for one\n"
                 "       --cursor-file FILE : keep the number of the last line delivered in FILE\n"
                 "       --tag TAG          : the application name of lines not in the tools' form (ringship)\n"
                 "       --facility FACILITY: their facility (user)\n"
                 "       --priority PRI     : their priority, as daemon.err or err (user.info)\n"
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
// Fallback wake-up when the log raises no file event: a follower's.
constexpr int kPollMs = clogtools::budgets::kFollowPollMs;
// Seconds a graceful stop waits for the collector's answers to what was
// sent; a second SIGTERM or SIGINT ends the wait at once.
constexpr unsigned kStopWaitSec = 4;
// Milliseconds a RELP session with lines in flight may stay quiet before
// it is closed, which brings the collector's answers to all of them and
// so the cursor up to date; the next line opens a session again.
constexpr long long kSettleMs = 300;

// TLS, when asked: the files and the name the collector's certificate
// must carry.
struct TlsFiles {
    bool on = false;
    std::string ca, name, cert, key;
};

int stopNow = 0; // seen by the RELP library, to give up a wait at once

void giveUpWaits(int) {
    stopNow = 1;
    clogtools::wake();
}

// The first stop lets what was sent be answered, within kStopWaitSec.
void onStop(int sig) {
    if (stopRequested) {
        giveUpWaits(sig);
        return;
    }
    clogtools::requestStop(sig);
    alarm(kStopWaitSec);
}

// Waits up to ms for a stop; false when one came.
bool pause(int ms) {
    struct pollfd p = {wakePipe[0], POLLIN, 0};
    if (!stopRequested) poll(&p, 1, ms);
    return !stopRequested;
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
    // Closes the connection once the collector has answered every message
    // sent, waiting until a stop gives up the waits; true when it answered
    // them all, false (*why tells) when that is not known.
    virtual bool finish(std::string *why) = 0;
};

// A TCP connection to host:port, non-blocking, within kIoTimeoutSec; -1
// and *why in words when there is none.
int tcpConnect(const std::string &host, const std::string &port, std::string *why) {
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return -1;
    }
    *why = "no address";
    int connected = -1;
    for (struct addrinfo *a = ai; a && connected < 0; a = a->ai_next) {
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
        connected = fd;
    }
    freeaddrinfo(ai);
    return connected;
}

// RFC 5424 over TCP with octet counting (RFC 6587): "LEN SP MESSAGE".
class TcpTransport : public Transport {
public:
    TcpTransport(std::string host, std::string port, TlsFiles tls)
        : host_(std::move(host)), port_(std::move(port)), tls_(std::move(tls)) {}
    ~TcpTransport() override { disconnect(); }

    // False, with *why, when the TLS files cannot be used.
    bool setup(std::string *why) {
        if (!tls_.on) return true;
#ifdef RINGSHIP_TLS
        clogtools::TlsSettings s;
        s.caFile = tls_.ca;
        s.name = tls_.name;
        s.certFile = tls_.cert;
        s.keyFile = tls_.key;
        tlsClient_ = std::make_unique<clogtools::TlsClient>();
        return tlsClient_->setup(s, why);
#else
        *why = "built without TLS (GnuTLS)";
        return false;
#endif
    }

    bool connect(std::string *why) override {
        fd_ = tcpConnect(host_, port_, why);
#ifdef RINGSHIP_TLS
        if (fd_ >= 0 && tlsClient_ && !tlsClient_->start(fd_, kIoTimeoutSec * 1000, wakePipe[0], why)) {
            close(fd_);
            fd_ = -1;
        }
#endif
        return fd_ >= 0;
    }

    bool send(const std::string &msg, std::string *why) override {
        const std::string frame = std::to_string(msg.size()) + " " + msg;
#ifdef RINGSHIP_TLS
        if (tlsClient_) {
            if (!tlsClient_->send(frame.data(), frame.size(), kIoTimeoutSec * 1000, wakePipe[0], why)) return false;
            return !tlsClient_->closedByPeer(why);
        }
#endif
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
#ifdef RINGSHIP_TLS
        if (tlsClient_ && fd_ >= 0) tlsClient_->end();
#endif
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    size_t window() const override { return 0; }

    bool finish(std::string *) override {
        disconnect();
        return true;
    }

private:
    std::string host_, port_;
    TlsFiles tls_;
#ifdef RINGSHIP_TLS
    std::unique_ptr<clogtools::TlsClient> tlsClient_;
#endif
    int fd_ = -1;
};

#ifdef RINGSHIP_RELP
void relpQuiet(char *, ...) {}

// What a RELP status means, in words.
std::string relpText(relpRetVal rc) {
    switch (rc) {
    case RELP_RET_OUT_OF_MEMORY: return "out of memory";
    case RELP_RET_INVALID_FRAME:
    case RELP_RET_INVALID_RSPHDR:
    case RELP_RET_INVALID_TXNR:
    case RELP_RET_INVALID_DATALEN: return "the collector sent what is not RELP";
    case RELP_RET_INVALID_PORT: return "invalid port";
    case RELP_RET_SESSION_BROKEN: return "the RELP session broke";
    case RELP_RET_SESSION_CLOSED: return "the collector closed the RELP session";
    case RELP_RET_DATA_TOO_LONG: return "a message is longer than the collector takes";
    case RELP_RET_IO_ERR: return "input/output error";
    case RELP_RET_TIMED_OUT: return "the collector did not answer in time";
    case RELP_RET_RSP_STATE_ERR: return "the collector refused a message";
    case RELP_RET_INVALID_OFFER:
    case RELP_RET_INCOMPAT_OFFERS: return "the collector's RELP offers do not fit";
    case RELP_RET_RQD_FEAT_MISSING:
    case RELP_RET_CMD_DISABLED:
    case RELP_RET_UNKNOWN_CMD: return "the collector does not take syslog messages over RELP";
    case RELP_RET_ERR_TLS_SETUP:
    case RELP_RET_ERR_TLS_HANDS:
    case RELP_RET_ERR_TLS: return "TLS failed";
    case RELP_RET_AUTH_ERR_FP:
    case RELP_RET_AUTH_ERR_NAME:
    case RELP_RET_AUTH_NO_CERT:
    case RELP_RET_AUTH_CERT_INVL: return "the collector's certificate was refused";
    case RELP_RET_ADDR_UNKNOWN:
    case RELP_RET_INVALID_HNAME: return "the collector's address cannot be had";
    default: return "RELP error " + std::to_string(rc);
    }
}

// RELP through librelp. The library keeps at most window() messages
// unacknowledged: a send waits until fewer are outstanding, and a collector
// acknowledges in order, so once a send returns, every message but the
// last window() has been acknowledged.
class RelpTransport : public Transport {
public:
    RelpTransport(std::string host, std::string port, TlsFiles tls)
        : host_(std::move(host)), port_(std::move(port)), tls_(std::move(tls)) {
        if (relpEngineConstruct(&engine_) != RELP_RET_OK) {
            engine_ = nullptr;
            return;
        }
        relpEngineSetDbgprint(engine_, relpQuiet);
        relpEngineSetOnErr(engine_, onError);
        relpEngineSetOnAuthErr(engine_, onAuthError);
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
        if (certRefused_ && !certificateFits(why)) return false;
        if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
            client_ = nullptr;
            *why = "out of memory";
            return false;
        }
        relpCltSetTimeout(client_, kIoTimeoutSec);
        relpCltSetConnTimeout(client_, kIoTimeoutSec);
        relpCltSetWindowSize(client_, kWindow);
        relpCltSetUsrPtr(client_, this);
        troubled_ = false;
        problem_.clear();
        authProblem_.clear();
        if (tls_.on && !enableTls(why)) {
            disconnect();
            return false;
        }
        const relpRetVal rc = relpCltConnect(client_, AF_UNSPEC, reinterpret_cast<unsigned char *>(&port_[0]),
                                             reinterpret_cast<unsigned char *>(&host_[0]));
        if (rc != RELP_RET_OK) {
            disconnect();
            *why = whyNoSession(rc);
            certRefused_ = !authProblem_.empty();
            return false;
        }
        certRefused_ = false;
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

    // The library's close waits for the collector's answer to it, which
    // comes after its answers to every message before; a session in which
    // the library reported trouble, or a wait given up, proves nothing.
    bool finish(std::string *why) override {
        if (!client_) {
            *why = "not connected";
            return false;
        }
        relpEngineCltDestruct(engine_, &client_);
        client_ = nullptr;
        if (stopNow) {
            *why = "the wait for the collector's answers ended";
            return false;
        }
        if (troubled_) {
            *why = problem_.empty() ? "the RELP session broke" : problem_;
            return false;
        }
        return true;
    }

private:
    // The library's report of trouble in a session, in its own words.
    static void onError(void *usr, char *, char *message, relpRetVal) {
        auto *self = static_cast<RelpTransport *>(usr);
        if (!self) return;
        self->troubled_ = true;
        self->problem_ = message ? message : "";
    }

    // A refused certificate, in the library's words.
    static void onAuthError(void *usr, char *authinfo, char *message, relpRetVal) {
        auto *self = static_cast<RelpTransport *>(usr);
        if (!self) return;
        self->authProblem_ = message ? message : "";
        if (authinfo && *authinfo) self->authProblem_ += std::string(" (") + authinfo + ")";
    }

    // After a refused certificate, the next attempts look at the
    // collector's certificate with a handshake of their own first: the
    // RELP library keeps the memory of every TLS session it refuses, and
    // a collector refused for days would grow the process without end.
    // True when the certificate now fits (or cannot be looked at here).
    bool certificateFits(std::string *why) {
#ifdef RINGSHIP_TLS
        clogtools::TlsSettings s;
        s.caFile = tls_.ca;
        s.name = tls_.name;
        s.certFile = tls_.cert;
        s.keyFile = tls_.key;
        clogtools::TlsClient probe;
        if (!probe.setup(s, why)) return false;
        const int fd = tcpConnect(host_, port_, why);
        if (fd < 0) return false;
        const bool fits = probe.start(fd, kIoTimeoutSec * 1000, wakePipe[0], why);
        probe.end();
        close(fd);
        return fits;
#else
        (void)why;
        return true;
#endif
    }

    // TLS on the session: the collector's certificate checked against the
    // CA and, by name, against the name asked for.
    bool enableTls(std::string *why) {
        auto text = [](const std::string &s) { return const_cast<char *>(s.c_str()); };
        relpRetVal rc = relpCltEnableTLS(client_);
        if (rc == RELP_RET_OK) rc = relpCltSetAuthMode(client_, text("name"));
        if (rc == RELP_RET_OK) rc = relpCltSetCACert(client_, text(tls_.ca));
        if (rc == RELP_RET_OK && !tls_.cert.empty()) rc = relpCltSetOwnCert(client_, text(tls_.cert));
        if (rc == RELP_RET_OK && !tls_.key.empty()) rc = relpCltSetPrivKey(client_, text(tls_.key));
        if (rc == RELP_RET_OK) rc = relpCltAddPermittedPeer(client_, text(tls_.name));
        if (rc != RELP_RET_OK) {
            *why = rc == RELP_RET_ERR_NO_TLS ? "the RELP library was built without TLS" : "TLS: " + relpText(rc);
            return false;
        }
        return true;
    }

    // Why no session came up: a plain connection tells refusals and
    // unreachable hosts in the system's words; one that succeeds means the
    // collector did not speak RELP as asked, or refused TLS.
    std::string whyNoSession(relpRetVal rc) const {
        std::string why;
        const int fd = tcpConnect(host_, port_, &why);
        if (fd < 0) return why;
        close(fd);
        if (!authProblem_.empty()) return "the collector's certificate was refused: " + authProblem_;
        if (tls_.on && !problem_.empty()) return "no RELP session in TLS: " + problem_;
        return "no RELP session: " + relpText(rc);
    }

    std::string host_, port_;
    TlsFiles tls_;
    std::string authProblem_;
    bool certRefused_ = false; // the last attempt ended on the collector's certificate
    relpEngine_t *engine_ = nullptr;
    relpClt_t *client_ = nullptr;
    bool troubled_ = false;
    std::string problem_;
};
#endif

// ---- Shipping ----

// One message to send, and the cursor value it stands for once delivered.
struct Item {
    uint32_t upTo;
    std::string msg;
};

// The lines of one read as messages, and the gaps before them: a gap goes
// to the collector as a message of its own, and to standard error once the
// read lock is released.
class Batch : public clogtools::LineSink {
public:
    Batch(const char *file, const ringship::Defaults &d) : file_(file), d_(d) {}

    std::vector<Item> items;
    std::vector<std::string> gaps;

    void gap(uint32_t from, uint64_t count) override {
        haveLast_ = false;
        gaps.push_back(clogtools::missedText(from, count) + " (overwritten before they were sent)");
        items.push_back({static_cast<uint32_t>(from + (count - 1)),
                         ringship::ownMessage(d_, 12, std::string(progname()) + ": " + file_ + ": " + gaps.back())});
    }

    // A record of several lines goes as one message; a read ends between
    // records.
    clogtools::Take line(uint32_t seq, const char *text, size_t len, int) override {
        const std::string_view line(text, len);
        if (haveLast_ && seq == lastSeq_ + 1 && ringship::continueMessage(last_, line, &items.back().msg)) {
            items.back().upTo = seq;
        } else {
            if (lines_ >= kBatchLines || bytes_ >= kBatchBytes) return clogtools::Take::StopBefore;
            items.push_back({seq, ringship::messageFor(line, d_)});
        }
        haveLast_ = true;
        lastSeq_ = seq;
        last_.assign(text, len);
        bytes_ += len;
        ++lines_;
        return clogtools::Take::Line;
    }

private:
    const char *file_;
    const ringship::Defaults &d_;
    size_t bytes_ = 0;
    uint32_t lines_ = 0;
    bool haveLast_ = false; // the last item is a line's, last_ and lastSeq_
    uint32_t lastSeq_ = 0;
    std::string last_;
};

class Shipper {
public:
    Shipper(const char *file, const std::string &target, Transport *t, clogtools::CursorFile *cursor,
            ringship::Defaults d)
        : log_(file, true), file_(file), target_(target), t_(t), cursor_(cursor), defaults_(std::move(d)) {}

    bool open() { return log_.open(); }

    // Where to start: after the saved number, or at the oldest line. False,
    // with a message, when the oldest cannot be had.
    bool start() {
        haveConfirmed_ = cursor_->have();
        confirmed_ = cursor_->last();
        int rc = CLOG_OK;
        if (haveConfirmed_) log_.setNext(confirmed_ + 1);
        else rc = log_.startAtOldest();
        start_ = log_.next();
        if (rc == CLOG_OK || rc == CLOG_NOLINES) return true;
        failFile(file_, clogtools::statusText(rc, false));
        return false;
    }

    int run() {
        while (!stopRequested) {
            if (!connected_ && !connect()) continue;
            std::vector<Item> items;
            if (!readSome(&items)) {
                saveCursor();
                return 1;
            }
            if (items.empty()) {
                if (settleWhenQuiet()) continue;
                log_.wait(kPollMs);
                continue;
            }
            quietSince_ = -1;
            send(items);
            saveCursor();
            if (!connected_) resendUnconfirmed();
        }
        if (connected_) finishDelivery();
        saveCursor();
        t_->disconnect();
        return 0;
    }

private:
    // One attempt to reach the collector, after the back-off delay when
    // the attempt before failed. False when it failed or a stop came.
    bool connect() {
        if (waitFirst_) {
            pause(backoff_);
            backoff_ = backoff_ * 2 > kMaxBackoffMs ? kMaxBackoffMs : backoff_ * 2;
            if (stopRequested) return false;
        }
        waitFirst_ = true;
        std::string why;
        if (!t_->connect(&why)) {
            if (stopRequested) return false;
            if (why != lastFailure_) fail(target_ + ": cannot connect: " + why + "; retrying");
            lastFailure_ = why;
            return false;
        }
        if (!lastFailure_.empty()) fail(target_ + ": connected");
        lastFailure_.clear();
        connected_ = true;
        return true;
    }

    // Sends the messages in order until one fails or a stop comes; what went
    // out is in flight, and what the window has left behind is confirmed.
    void send(const std::vector<Item> &items) {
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
            backoff_ = kFirstBackoffMs;
            inFlight_.push_back(it.upTo);
            while (inFlight_.size() > t_->window()) {
                confirmed_ = inFlight_.front();
                haveConfirmed_ = true;
                inFlight_.pop_front();
            }
        }
    }

    // A quiet log with lines in flight: once it has been quiet for
    // kSettleMs, the session is closed, which waits for the collector's
    // answers to them all, and the cursor saved. True when it was, or
    // when the wait for it is shorter than a poll.
    bool settleWhenQuiet() {
        if (inFlight_.empty() || t_->window() == 0) {
            quietSince_ = -1;
            return false;
        }
        const long long now = clogtools::monotonicMs();
        if (quietSince_ < 0) quietSince_ = now;
        const long long left = quietSince_ + kSettleMs - now;
        if (left > 0) {
            log_.wait(static_cast<int>(left < kPollMs ? left : kPollMs));
            return true;
        }
        quietSince_ = -1;
        if (finishDelivery()) {
            // Nothing is wrong with the collector: the next session comes
            // at once.
            waitFirst_ = false;
        } else {
            resendUnconfirmed();
        }
        saveCursor();
        return true;
    }

    // At a stop, or on a quiet log: the collector's answers to what is in
    // flight, so that a restart sends none of it again. False when they
    // are not known to have come.
    bool finishDelivery() {
        std::string why;
        const size_t waiting = inFlight_.size();
        if (t_->finish(&why)) {
            if (waiting > 0) {
                confirmed_ = inFlight_.back();
                haveConfirmed_ = true;
            }
            inFlight_.clear();
            connected_ = false;
            return true;
        }
        if (waiting > 0)
            fail(target_ + ": " + why + "; the last " + std::to_string(waiting) +
                 (waiting == 1 ? " line" : " lines") + " sent will be sent again");
        connected_ = false;
        return false;
    }

    void saveCursor() {
        if (haveConfirmed_) cursor_->save(confirmed_);
    }

    // What was in flight goes again, in order, from the first line not known
    // to be delivered.
    void resendUnconfirmed() {
        log_.setNext(haveConfirmed_ ? confirmed_ + 1 : start_);
        inFlight_.clear();
    }

    // The next lines as messages, with a report of the numbers overwritten
    // before they could be read. False on a failure that ends the command.
    bool readSome(std::vector<Item> *items) {
        Batch b(file_, defaults_);
        clogtools::Reopened r;
        // The old log's last lines, read before a new one, are in b.
        const int rc = log_.round(UINT32_MAX, b, &r);
        followName(r);
        for (const std::string &g : b.gaps) failFile(file_, g);
        items->swap(b.items);
        bool empty = false;
        uint32_t newest = 0;
        if (rc == CLOG_EOF && log_.pastNewest(&empty, &newest))
            restartAtOldest("line " + std::to_string(log_.next()) + " was due next, but " +
                            (empty ? std::string("the log is empty") : "the newest is " + std::to_string(newest)));
        // A refused log whose name gives none yet, and a busy lock (a writer
        // at work), are tried again in the next round.
        if (rc == CLOG_OK || rc == CLOG_EOF || rc == CLOG_SOF || rc == CLOG_ERR_LOCK || rc == CLOG_ERR_NOTCLOG)
            return true;
        failFile(file_, clogtools::statusText(rc, false));
        return false;
    }

    void followName(clogtools::Reopened r) {
        if (r == clogtools::Reopened::OtherLog) restartAtOldest("another log is under this name");
    }

    // A log whose numbers have nothing to do with the ones shipped so far.
    void restartAtOldest(const std::string &why) {
        failFile(file_, why + "; starting at its oldest line");
        log_.startAtOldest();
        start_ = log_.next();
        haveConfirmed_ = false;
        cursor_->clear();
        // In flight are lines of the old log: none of them stands for a line
        // of this one.
        inFlight_.clear();
    }

    clogtools::LogFollower log_;
    const char *file_;
    std::string target_;
    Transport *t_;
    clogtools::CursorFile *cursor_;
    ringship::Defaults defaults_;
    bool connected_ = false;
    // The delay before the next connection attempt; back to the first once
    // a message went through.
    int backoff_ = kFirstBackoffMs;
    bool waitFirst_ = false;
    std::string lastFailure_;
    uint32_t start_ = 0;     // where shipping began, when nothing is confirmed yet
    bool haveConfirmed_ = false;
    uint32_t confirmed_ = 0; // the last number delivered
    std::deque<uint32_t> inFlight_;
    long long quietSince_ = -1; // when the log was first seen quiet with lines in flight
};

// What the command line asks for.
struct Options {
    const char *relp = nullptr, *tcp = nullptr, *cursorFile = nullptr, *file = nullptr;
    std::string host, port, target;
    ringship::Defaults defaults;
    TlsFiles tls;
};

// Parses the command line into *o; false, with the message said, on a
// wrong one. -h, --help and --version end the process.
bool parseArgs(int argc, char **argv, Options *o) {
    enum { kRelp = 1000, kTcp, kCursor, kTag, kFacility, kPriority, kTlsCa, kTlsName, kTlsCert, kTlsKey, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {"relp", required_argument, nullptr, kRelp},
        {"tcp", required_argument, nullptr, kTcp},
        {"cursor-file", required_argument, nullptr, kCursor},
        {"tag", required_argument, nullptr, kTag},
        {"facility", required_argument, nullptr, kFacility},
        {"priority", required_argument, nullptr, kPriority},
        {"tls-ca", required_argument, nullptr, kTlsCa},
        {"tls-name", required_argument, nullptr, kTlsName},
        {"tls-cert", required_argument, nullptr, kTlsCert},
        {"tls-key", required_argument, nullptr, kTlsKey},
        {nullptr, 0, nullptr, 0},
    };
    ringship::Defaults &defaults = o->defaults;
    defaults.host = clogtools::localHostName();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        switch (c) {
        case kRelp: o->relp = optarg; break;
        case kTcp: o->tcp = optarg; break;
        case kCursor: o->cursorFile = optarg; break;
        case kTlsCa: o->tls.ca = optarg; break;
        case kTlsName: o->tls.name = optarg; break;
        case kTlsCert: o->tls.cert = optarg; break;
        case kTlsKey: o->tls.key = optarg; break;
        case kTag:
            if (!*optarg) {
                clogtools::failUsage("the tag is empty");
                return false;
            }
            defaults.appName = optarg;
            break;
        case kFacility:
            defaults.facility = clogtools::facilityNumber(optarg);
            if (defaults.facility < 0) {
                clogtools::failUsage(std::string("unknown facility '") + optarg + "'");
                return false;
            }
            break;
        case kPriority:
            if (!clogtools::parsePriority(optarg, &defaults.facility, &defaults.severity)) {
                clogtools::failUsage(std::string("unknown priority '") + optarg + "': FACILITY.SEVERITY or SEVERITY expected");
                return false;
            }
            break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: clogtools::failUsage(clogtools::optionError(c, argv)); return false;
        }
    }
    o->file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!o->file) return false;
    if (!o->relp == !o->tcp) {
        clogtools::failUsage("give one of --relp and --tcp");
        return false;
    }
    o->target = o->relp ? o->relp : o->tcp;
    if (!splitAddress(o->target, &o->host, &o->port)) {
        clogtools::failUsage("invalid address '" + o->target + "': HOST:PORT expected");
        return false;
    }
    o->tls.on = !o->tls.ca.empty();
    if (!o->tls.on && (!o->tls.name.empty() || !o->tls.cert.empty() || !o->tls.key.empty())) {
        clogtools::failUsage("--tls-name, --tls-cert and --tls-key need --tls-ca");
        return false;
    }
    if (o->tls.cert.empty() != o->tls.key.empty()) {
        clogtools::failUsage("give --tls-cert and --tls-key together");
        return false;
    }
    if (o->tls.name.empty()) {
        // The RELP library matches certificates by DNS name only: an
        // address would refuse every collector.
        unsigned char probe[16];
        if (o->relp && o->tls.on &&
            (inet_pton(AF_INET, o->host.c_str(), probe) == 1 || inet_pton(AF_INET6, o->host.c_str(), probe) == 1)) {
            clogtools::failUsage("--relp to an address in TLS needs --tls-name: the name in the collector's certificate");
            return false;
        }
        o->tls.name = o->host;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringship");
    Options o;
    if (!parseArgs(argc, argv, &o)) return 1;
#ifndef RINGSHIP_RELP
    if (o.relp) {
        fail("built without RELP (librelp); use --tcp");
        return 1;
    }
#endif

    if (!clogtools::catchStopSignals(onStop)) return 1;
    struct sigaction alarmAction = {};
    alarmAction.sa_handler = giveUpWaits;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A file that cannot be read would fail every connection: said now.
    for (const std::string *f : {&o.tls.ca, &o.tls.cert, &o.tls.key})
        if (!f->empty() && access(f->c_str(), R_OK) != 0) {
            failFile(f->c_str(), std::strerror(errno));
            return 1;
        }

    clogtools::CursorFile cursor(o.cursorFile);
    if (!cursor.load() || !cursor.checkWritable()) return 1;

    std::unique_ptr<Transport> transport;
#ifdef RINGSHIP_RELP
    if (o.relp) transport.reset(new RelpTransport(o.host, o.port, o.tls));
#endif
    if (o.tcp) {
        auto t = std::make_unique<TcpTransport>(o.host, o.port, o.tls);
        std::string why;
        if (!t->setup(&why)) {
            fail(why);
            return 1;
        }
        transport = std::move(t);
    }

    Shipper shipper(o.file, o.target, transport.get(), &cursor, std::move(o.defaults));
    if (!shipper.open() || !shipper.start()) return 1;
    return shipper.run();
}
