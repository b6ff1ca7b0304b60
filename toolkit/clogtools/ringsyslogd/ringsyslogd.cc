// ringsyslogd: receives syslog messages on Unix sockets (and UDP and TCP)
// and stores each message as one line of one or more circular logs.
#include "clog.h"
#include "clogtime.h"
#include "activation.h"
#include "batchappend.h"
#include "budgets.h"
#include "clogtools.h"
#include "lineform.h"
#include "netallow.h"
#include "ratelimit.h"
#include "selectors.h"
#include "stopping.h"
#include "syslogparse.h"
#include "tcpframe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <list>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

using clogtools::fail;
using clogtools::failFile;
using clogtools::progname;
using clogtools::stopRequested;
using clogtools::wakePipe;

namespace {

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [-u SOCKET]... [--udp ADDR:PORT]... [--tcp ADDR:PORT]... [--allow CIDR]...\n"
                 "                   [--rate-limit BURST/INTERVAL] [--sync-interval SECONDS] [-f FILE] [LOG]\n"
                 "       -u SOCKET          : receive on this Unix datagram socket (default /dev/log)\n"
                 "       --udp ADDR:PORT    : also receive datagrams on this UDP address\n"
                 "       --tcp ADDR:PORT    : also take TCP connections on this address (RFC 6587)\n"
                 "       --allow CIDR       : take network messages only from these addresses\n"
                 "       --rate-limit B/I   : store at most B messages of a sender in I (as 100/10s; off)\n"
                 "       --sync-interval S  : put stored lines on disk within S seconds (1; off)\n"
                 "       -f FILE            : selectors and logs, one a line, in syslog.conf's form\n"
                 "       -h, --help         : print this help\n"
                 "       --version          : print the version\n",
                 progname());
}

// A datagram, or a message of a TCP stream, is taken up to this size;
// longer ones are cut.
constexpr size_t kMaxDatagram = 65536;
// What one round takes at most before it is stored.
constexpr size_t kBatchMessages = 2048;
// Datagrams taken from a socket in one call, as a syslog daemon's UDP input
// usually batches them: a call for each costs about as much as the rest of
// its handling.
constexpr size_t kReceiveBatch = 32;
// Kernel buffer asked for on each socket, to ride out bursts (the kernel
// doubles it, within net.core.rmem_max).
constexpr int kReceiveBuffer = 1 << 20;
// Milliseconds an append waits for a log another process keeps locked, and
// how often the log's name is checked for a replaced file.
constexpr int kLockBudgetMs = clogtools::budgets::kDaemonLockMs;
constexpr long kNameCheckMs = clogtools::budgets::kWriterNameCheckMs;
// TCP: connections open at once, and how long one may stay silent.
constexpr size_t kMaxConnections = 64;
constexpr long long kIdleTimeoutMs = 300 * 1000;
// Bytes read from one connection in a round, so that no sender holds the
// others up.
constexpr size_t kReadChunk = 65536;
// Senders the rate limit tells apart.
constexpr size_t kMaxSenders = 4096;
// Lines are synced within this many milliseconds of being stored.
constexpr long long kDefaultSyncIntervalMs = 1000;
// Severity crit (2) and worse is synced as soon as it is stored.
constexpr int kSyncAtOnceSeverity = 2;

volatile sig_atomic_t reopenRequested = 0;
volatile sig_atomic_t countsRequested = 0;

void onHangup(int) {
    reopenRequested = 1;
    clogtools::wake();
}

void onUsr1(int) {
    countsRequested = 1;
    clogtools::wake();
}

enum class Kind { Unix, Udp, TcpListen };

struct Source {
    int fd = -1;
    std::string name;    // for messages: the path or ADDR:PORT
    std::string path;    // the Unix socket's file made here, removed on exit
    dev_t dev = 0;       // and which file it is: another one put under
    ino_t ino = 0;       // the name meanwhile is left alone
    Kind kind = Kind::Unix;
    uint32_t dropped = 0; // the kernel's count of drops seen so far
};

// Removes the socket file s made, when the name still leads to it.
void removeOwnSocket(const Source &s) {
    struct stat st;
    if (s.path.empty() || lstat(s.path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_dev == s.dev && st.st_ino == s.ino) unlink(s.path.c_str());
}

std::string messages(uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// Asks the kernel to tell how many datagrams it dropped for want of room.
void countDrops(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

// Each datagram of a Unix socket comes with its sender's process.
void askCredentials(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

void setCommonOptions(int fd) {
    int size = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    countDrops(fd);
}

// Binds a Unix datagram socket at path, readable and writable by everyone
// like /dev/log: the mode comes from the creation mask at bind, since a
// chmod by name afterwards would follow whatever the name leads to by
// then. A socket file left behind by a daemon that is gone is replaced; one
// that answers is not.
bool openUnix(const std::string &path, Source *out) {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        failFile(path.c_str(), "socket path too long");
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failFile(path.c_str(), std::string("socket: ") + std::strerror(errno));
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            failFile(path.c_str(), "exists and is not a socket");
            close(fd);
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool alive = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            failFile(path.c_str(), "another program receives on this socket");
            close(fd);
            return false;
        }
        unlink(path.c_str());
    }
    const mode_t mask = umask(0111);
    const int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    const int e = errno;
    umask(mask);
    if (rc != 0) {
        failFile(path.c_str(), std::string("bind: ") + std::strerror(e));
        close(fd);
        return false;
    }
    if (lstat(path.c_str(), &st) == 0) {
        out->dev = st.st_dev;
        out->ino = st.st_ino;
        out->path = path;
    }
    setCommonOptions(fd);
    askCredentials(fd);
    out->fd = fd;
    out->name = path;
    return true;
}

// ADDR:PORT, with an IPv6 address in brackets: "127.0.0.1:514", "[::1]:514".
// A UDP socket, or a TCP one listening.
bool openInet(const std::string &address, bool tcp, Source *out) {
    const std::string kind = tcp ? "TCP" : "UDP";
    std::string host, port;
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        clogtools::failUsage("invalid " + kind + " address '" + address + "': ADDR:PORT expected");
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai);
    if (rc != 0) {
        fail("invalid " + kind + " address '" + address + "': " + gai_strerror(rc));
        return false;
    }
    const int fd = socket(ai->ai_family, hints.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd >= 0 && tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || (tcp && listen(fd, 64) != 0)) {
        fail(kind + " " + address + ": " + std::strerror(errno));
        if (fd >= 0) close(fd);
        freeaddrinfo(ai);
        return false;
    }
    freeaddrinfo(ai);
    if (!tcp) setCommonOptions(fd);
    out->fd = fd;
    out->name = address;
    out->kind = tcp ? Kind::TcpListen : Kind::Udp;
    return true;
}

// A datagram socket handed over by the service manager: a Unix one
// receives local messages, an IPv4 or IPv6 one the network's. Its file, if
// any, is the manager's and stays.
bool adoptPassed(int fd, Source *out) {
    const std::string which = "socket passed as descriptor " + std::to_string(fd);
    int type = 0;
    socklen_t tlen = sizeof type;
    struct sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        fail(which + ": " + std::strerror(errno));
        return false;
    }
    if (type != SOCK_DGRAM) {
        fail(which + ": not a datagram socket (ListenDatagram= is needed)");
        return false;
    }
    if (sa.ss_family == AF_UNIX) {
        askCredentials(fd);
        const auto &un = reinterpret_cast<const struct sockaddr_un &>(sa);
        const size_t n = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
        out->name = n > 0 && un.sun_path[0] == '\0' ? "@" + std::string(un.sun_path + 1, n - 1)
                                                     : std::string(un.sun_path, strnlen(un.sun_path, n));
    } else if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), len, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            host[0] = '?';
            host[1] = port[0] = '\0';
        }
        out->name = sa.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
        out->kind = Kind::Udp;
    } else {
        fail(which + ": neither a Unix nor an IP socket");
        return false;
    }
    // Its buffer is the manager's to set (ReceiveBuffer=).
    countDrops(fd);
    out->fd = fd;
    return true;
}


std::string numericHost(const struct sockaddr_storage &from, socklen_t len) {
    char host[NI_MAXHOST];
    if (len == 0 || getnameinfo(reinterpret_cast<const struct sockaddr *>(&from), len, host, sizeof host, nullptr,
                                0, NI_NUMERICHOST) != 0)
        return "-";
    // An IPv4 sender reached through an IPv6 socket, by its IPv4 address.
    if (std::strncmp(host, "::ffff:", 7) == 0 && std::strchr(host + 7, '.')) return host + 7;
    return host;
}

// What the command line asks for.
struct Options {
    std::vector<std::string> unixPaths, udp, tcp;
    std::vector<ringsyslogd::Cidr> allow;
    std::string log;          // the positional LOG: every message goes there
    std::string selectorFile; // -f
    bool rateLimit = false;
    uint32_t burst = 0;
    long long intervalMs = 0;
    std::string rateText;
    long long syncIntervalMs = kDefaultSyncIntervalMs;
};

// Parses the command line into *o; false, with the message said, on a
// wrong one. -h, --help and --version end the process.
bool parseArgs(int argc, char **argv, Options *o) {
    enum { kUdp = 1000, kTcp, kAllow, kRate, kSync, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"udp", required_argument, nullptr, kUdp},
        {"tcp", required_argument, nullptr, kTcp},
        {"allow", required_argument, nullptr, kAllow},
        {"rate-limit", required_argument, nullptr, kRate},
        {"sync-interval", required_argument, nullptr, kSync},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":u:f:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'u': o->unixPaths.push_back(optarg); break;
        case 'f': o->selectorFile = optarg; break;
        case kUdp: o->udp.push_back(optarg); break;
        case kTcp: o->tcp.push_back(optarg); break;
        case kAllow: {
            ringsyslogd::Cidr cidr;
            if (!ringsyslogd::parseCidr(optarg, &cidr)) {
                clogtools::failUsage(std::string("invalid address block '") + optarg + "': ADDRESS[/BITS] expected");
                return false;
            }
            o->allow.push_back(cidr);
            break;
        }
        case kRate: {
            std::string why;
            o->rateText = optarg;
            if (o->rateText == "off") {
                o->rateLimit = false;
                break;
            }
            if (!ringsyslogd::RateLimiter::parse(optarg, &o->burst, &o->intervalMs, &why)) {
                clogtools::failUsage(why);
                return false;
            }
            o->rateLimit = true;
            break;
        }
        case kSync:
            o->syncIntervalMs = std::strcmp(optarg, "off") == 0 ? -1 : ringsyslogd::parseDurationMs(optarg);
            if (o->syncIntervalMs < 0 && std::strcmp(optarg, "off") != 0) {
                clogtools::failUsage(std::string("invalid sync interval '") + optarg + "': SECONDS or off expected");
                return false;
            }
            break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: clogtools::failUsage(clogtools::optionError(c, argv)); return false;
        }
    }
    // With a selector file, the LOG operand may go (it then takes every
    // message besides).
    if (!o->selectorFile.empty() && optind == argc) return true;
    const char *file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!file) return false;
    o->log = file;
    return true;
}

bool readWhole(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return !in.bad();
}

// The name of process pid, for a line about it.
std::string processName(pid_t pid) {
    std::string comm;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, comm);
    return "process " + std::to_string(pid) + (comm.empty() ? std::string() : " (" + comm + ")");
}

// A TCP connection and the part of a message it sent so far.
struct Connection {
    Connection(int f, std::string p) : fd(f), peer(std::move(p)), framer(kMaxDatagram) {}
    int fd;
    std::string peer;
    ringsyslogd::StreamFramer framer;
    long long lastActive = clogtools::monotonicMs();
};

class Daemon {
public:
    explicit Daemon(const Options &o)
        : o_(o), host_(clogtools::localHostName()), buf_(kMaxDatagram + 1),
          out_(settings(o), [this](const std::string &text) { return ownText(clogtools::wallClock(), text); }) {
        if (o.rateLimit) limiter_ = std::make_unique<ringsyslogd::RateLimiter>(o.burst, o.intervalMs, kMaxSenders);
    }

    ~Daemon() {
        for (Connection &c : conns_) close(c.fd);
    }

    // The logs, from the selector file and the LOG operand. False, with a
    // message, when one cannot be had.
    bool open() {
        std::vector<ringsyslogd::Route> routes;
        if (!o_.selectorFile.empty()) {
            std::string text, why;
            if (!readWhole(o_.selectorFile, &text)) {
                failFile(o_.selectorFile.c_str(), std::strerror(errno));
                return false;
            }
            if (!ringsyslogd::parseRoutes(text, &routes, &why)) {
                failFile(o_.selectorFile.c_str(), why);
                return false;
            }
            if (routes.empty() && o_.log.empty()) {
                failFile(o_.selectorFile.c_str(), "names no log");
                return false;
            }
        }
        if (!o_.log.empty()) routes.push_back({ringsyslogd::Selector::all(), o_.log});
        std::map<std::string, int> opened;
        for (const ringsyslogd::Route &r : routes) {
            auto it = opened.find(r.log);
            if (it == opened.end()) {
                const int i = out_.open(r.log);
                if (i < 0) return false;
                it = opened.emplace(r.log, i).first;
            }
            routes_.push_back({r.selector, static_cast<size_t>(it->second)});
        }
        return true;
    }

    int run(const std::vector<Source> &sources) {
        sources_ = sources;
        std::vector<struct pollfd> fds;
        bool more = false;
        while (!stopRequested) {
            fds.clear();
            fds.push_back({wakePipe[0], POLLIN, 0});
            // Listeners too: past the bound, a connection is taken and
            // closed at once rather than left waiting.
            for (const Source &s : sources_) fds.push_back({s.fd, POLLIN, 0});
            for (const Connection &c : conns_) fds.push_back({c.fd, POLLIN, 0});
            long long wait = kNameCheckMs;
            const long long sync = out_.msUntilSync();
            if (sync >= 0 && sync < wait) wait = sync;
            const int n = poll(fds.data(), fds.size(), more ? 0 : static_cast<int>(wait));
            if (n < 0 && errno != EINTR) {
                fail(std::string("poll: ") + std::strerror(errno));
                return 1;
            }
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (read(wakePipe[0], drain, sizeof drain) > 0) {
                }
            }
            if (reopenRequested) {
                reopenRequested = 0;
                out_.reopen();
            }
            for (size_t i = 0; i < sources_.size(); ++i)
                if (sources_[i].kind == Kind::TcpListen && (fds[1 + i].revents & POLLIN)) accept(sources_[i]);
            more = receive();
            if (countsRequested) {
                countsRequested = 0;
                tellCounts(true);
            }
            out_.store();
            closeIdle();
        }
        // What the sockets hold already was sent before the stop: keep it.
        for (int round = 0; round < 16 && receive(); ++round) out_.store();
        for (Connection &c : conns_) {
            int got = 1;
            for (int round = 0; round < 1024 && got > 0; ++round) got = readSome(c);
            if (got >= 0) finishConnection(c);
            close(c.fd);
        }
        conns_.clear();
        reportSuppressed(limiter_ ? limiter_->takeAll() : std::vector<ringsyslogd::RateLimiter::Suppressed>());
        tellCounts(false);
        out_.store();
        out_.syncAll();
        return 0;
    }

private:
    static clogtools::BatchAppender::Settings settings(const Options &o) {
        clogtools::BatchAppender::Settings s;
        s.lockBudgetMs = kLockBudgetMs;
        s.nameCheckMs = kNameCheckMs;
        s.syncIntervalMs = o.syncIntervalMs;
        s.maxLines = kBatchMessages;
        return s;
    }

    // Reads what the sockets hold now, up to one batch. True when the batch
    // is full and more may be waiting.
    bool receive() {
        size_t count = 0;
        bool progress = true;
        // A socket that gave less than asked for is empty for this round.
        drained_.assign(sources_.size(), false);
        while (progress && count < kBatchMessages && !out_.full()) {
            progress = false;
            for (size_t i = 0; i < sources_.size(); ++i) {
                Source &s = sources_[i];
                if (count >= kBatchMessages || out_.full()) break;
                if (s.kind == Kind::TcpListen || drained_[i]) continue;
                const size_t want = std::min(kReceiveBatch, kBatchMessages - count);
                const size_t got = receiveSome(s, want);
                if (got < want) drained_[i] = true;
                if (got > 0) {
                    count += got;
                    progress = true;
                }
            }
            for (auto it = conns_.begin(); it != conns_.end() && count < kBatchMessages && !out_.full();) {
                const size_t before = read_;
                const int got = readSome(*it);
                if (got > 0) progress = true;
                count += read_ - before;
                if (got >= 0) {
                    ++it;
                } else {
                    close(it->fd);
                    it = conns_.erase(it);
                }
            }
        }
        return count >= kBatchMessages || out_.full();
    }

    // Room for one datagram: its bytes, sender and control messages.
    struct Slot {
        struct sockaddr_storage from;
        struct iovec iov;
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(struct ucred))];
    };

    void prepare(Slot &slot, struct msghdr &msg, char *bytes, bool udp) {
        slot.iov = {bytes, kMaxDatagram};
        msg = {};
        msg.msg_name = &slot.from;
        msg.msg_namelen = udp ? sizeof slot.from : 0;
        msg.msg_iov = &slot.iov;
        msg.msg_iovlen = 1;
        msg.msg_control = slot.control;
        msg.msg_controllen = sizeof slot.control;
    }

    // Takes up to `most` datagrams waiting on s; how many there were.
    size_t receiveSome(Source &s, size_t most) {
        const bool udp = s.kind == Kind::Udp;
#if defined(__linux__) && !defined(CLOG_PORTABLE)
        // All of them in one call.
        if (slots_.empty()) {
            slots_.resize(kReceiveBatch);
            msgs_.resize(kReceiveBatch);
            batchBuf_.resize(kReceiveBatch * (kMaxDatagram + 1));
        }
        for (size_t k = 0; k < most; ++k) {
            prepare(slots_[k], msgs_[k].msg_hdr, batchBuf_.data() + k * (kMaxDatagram + 1), udp);
            msgs_[k].msg_len = 0;
        }
        const int n = recvmmsg(s.fd, msgs_.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
        if (n <= 0) return 0;
        const struct timespec t = clogtools::wallClock();
        for (int k = 0; k < n; ++k)
            handle(s, t, slots_[static_cast<size_t>(k)].from, msgs_[static_cast<size_t>(k)].msg_hdr,
                   batchBuf_.data() + static_cast<size_t>(k) * (kMaxDatagram + 1), msgs_[static_cast<size_t>(k)].msg_len);
        return static_cast<size_t>(n);
#else
        size_t got = 0;
        for (; got < most; ++got) {
            Slot slot;
            struct msghdr msg;
            prepare(slot, msg, buf_.data(), udp);
            const ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT);
            if (n < 0) break;
            handle(s, clogtools::wallClock(), slot.from, msg, buf_.data(), static_cast<size_t>(n));
        }
        return got;
#endif
    }

    // One datagram received at t.
    void handle(Source &s, const struct timespec &t, const struct sockaddr_storage &from, struct msghdr &msg,
                const char *bytes, size_t n) {
        const bool udp = s.kind == Kind::Udp;
        pid_t pid = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t total;
                std::memcpy(&total, CMSG_DATA(c), sizeof total);
                if (total != s.dropped) {
                    ownLine(t, "the kernel dropped " + messages(total - s.dropped) + " on " + s.name +
                                   " before they were read");
                    s.dropped = total;
                }
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            }
        }
        ++read_;
        if (udp && !o_.allow.empty() &&
            !ringsyslogd::allowedAddress(o_.allow, reinterpret_cast<const struct sockaddr *>(&from), msg.msg_namelen)) {
            ++refusedDatagrams_;
            return;
        }
        ringsyslogd::Origin origin;
        origin.network = udp;
        origin.host = udp ? senderHost(from, msg.msg_namelen) : host_;
        origin.received = t;
        if (!admit(udp ? "a " + origin.host : "p " + std::to_string(pid), [&] {
                return udp ? origin.host : pid > 0 ? processName(pid) : std::string("an unknown local process");
            }))
            return;
        take(bytes, n, origin, (msg.msg_flags & MSG_TRUNC) != 0);
    }

    // The sender's address as text, kept for the next datagram from the
    // same address (whatever its port).
    const std::string &senderHost(const struct sockaddr_storage &from, socklen_t len) {
        struct sockaddr_storage key = {};
        std::memcpy(&key, &from, std::min<size_t>(len, sizeof key));
        if (key.ss_family == AF_INET) reinterpret_cast<struct sockaddr_in &>(key).sin_port = 0;
        if (key.ss_family == AF_INET6) {
            auto &six = reinterpret_cast<struct sockaddr_in6 &>(key);
            six.sin6_port = 0;
            six.sin6_flowinfo = 0;
        }
        if (len != lastFromLen_ || std::memcmp(&key, &lastFrom_, sizeof key) != 0) {
            lastHost_ = numericHost(from, len);
            lastFrom_ = key;
            lastFromLen_ = len;
        }
        return lastHost_;
    }

    // Whether the rate limit lets a message of this sender through; the
    // counts of senders let through again are told first.
    template <class Describe>
    bool admit(const std::string &key, const Describe &describe) {
        if (!limiter_) return true;
        const bool ok = limiter_->admit(key, clogtools::monotonicMs(), describe);
        reportSuppressed(limiter_->takeReports());
        return ok;
    }

    void take(const char *bytes, size_t len, const ringsyslogd::Origin &origin, bool cut) {
        int pri = 0;
        std::string line = ringsyslogd::lineFor(bytes, len, origin, &pri);
        if (cut) line += " [cut at " + std::to_string(kMaxDatagram) + " bytes]";
        deliver(line, pri);
    }

    // Into every log whose selector takes the priority, once into each.
    bool deliver(const std::string &line, int pri) {
        bool stored = false;
        taken_.assign(out_.count(), false);
        for (const auto &r : routes_) {
            if (taken_[r.second] || !r.first.matches(pri)) continue;
            taken_[r.second] = true;
            out_.add(r.second, line, (pri & 7) <= kSyncAtOnceSeverity);
            stored = true;
        }
        return stored;
    }

    void reportSuppressed(const std::vector<ringsyslogd::RateLimiter::Suppressed> &r) {
        for (const auto &s : r)
            ownLine(clogtools::wallClock(), "suppressed " + messages(s.count) + " from " + s.who +
                                                " past the rate limit of " + o_.rateText);
    }

    // The counts of what was refused: at a stop when there is any, and on
    // SIGUSR1 always when addresses are limited.
    void tellCounts(bool asked) {
        const bool limited = !o_.allow.empty();
        if (!(asked && limited) && refusedDatagrams_ == 0 && refusedConnections_ == 0 && tooMany_ == 0) return;
        std::string text;
        if (limited || refusedDatagrams_ > 0 || refusedConnections_ > 0)
            text = "refused " + messages(refusedDatagrams_) + " and " + std::to_string(refusedConnections_) +
                   (refusedConnections_ == 1 ? " TCP connection" : " TCP connections") +
                   " from addresses not allowed since the start";
        if (tooMany_ > 0)
            text += (text.empty() ? "" : "; ") + std::string("turned away ") + std::to_string(tooMany_) +
                    (tooMany_ == 1 ? " TCP connection" : " TCP connections") + " while " +
                    std::to_string(kMaxConnections) + " were open";
        ownLine(clogtools::wallClock(), text);
    }

    void accept(const Source &s) {
        for (int round = 0; round < 64; ++round) {
            struct sockaddr_storage from = {};
            socklen_t len = sizeof from;
            const int fd = accept4(s.fd, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            if (!o_.allow.empty() &&
                !ringsyslogd::allowedAddress(o_.allow, reinterpret_cast<const struct sockaddr *>(&from), len)) {
                ++refusedConnections_;
                close(fd);
                continue;
            }
            if (conns_.size() >= kMaxConnections) {
                ++tooMany_;
                close(fd);
                continue;
            }
            conns_.emplace_back(fd, numericHost(from, len));
        }
    }

    // A message of a connection, through the rate limit of its address.
    void takeFrom(const Connection &c, const std::string &m, bool cut) {
        ++read_;
        ringsyslogd::Origin origin;
        origin.network = true;
        origin.host = c.peer;
        origin.received = clogtools::wallClock();
        if (!admit("a " + c.peer, [&] { return c.peer; })) return;
        take(m.data(), m.size(), origin, cut);
    }

    // What a connection's last message holds so far, as a message: it is
    // closed, or closed here.
    void finishConnection(Connection &c) {
        c.framer.finish([&](const std::string &m, bool cut) { takeFrom(c, m, cut); });
    }

    // One read of a connection, its messages taken: 1 when it sent some,
    // 0 when it has nothing now, -1 once it is closed.
    int readSome(Connection &c) {
        const ssize_t n = recv(c.fd, buf_.data(), kReadChunk, MSG_DONTWAIT);
        if (n > 0) {
            c.lastActive = clogtools::monotonicMs();
            c.framer.feed(buf_.data(), static_cast<size_t>(n),
                          [&](const std::string &m, bool cut) { takeFrom(c, m, cut); });
            return 1;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        // Closed, cleanly or not: what it sent is kept.
        finishConnection(c);
        return -1;
    }

    void closeIdle() {
        const long long now = clogtools::monotonicMs();
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (now - it->lastActive >= kIdleTimeoutMs) {
                finishConnection(*it);
                close(it->fd);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::string ownText(const struct timespec &t, const std::string &text) const {
        clogtools::LineFields f;
        f.seconds = t.tv_sec;
        f.micros = t.tv_nsec / 1000;
        f.host = host_;
        f.facility = 5; // syslog
        f.severity = 4; // warning
        f.tag = progname();
        f.message = text;
        return clogtools::formatLine(f);
    }

    // A line of the daemon's own, as from syslog.warning: where the
    // selectors send that, or else to every log.
    void ownLine(const struct timespec &t, const std::string &text) {
        const std::string line = ownText(t, text);
        if (deliver(line, 5 * 8 + 4)) return;
        for (size_t i = 0; i < out_.count(); ++i) out_.add(i, line);
    }

    const Options &o_;
    std::vector<Source> sources_;
    std::string host_;
    std::vector<char> buf_;
    std::vector<Slot> slots_;          // batched receiving
    std::vector<struct mmsghdr> msgs_;
    std::vector<char> batchBuf_;       // a datagram's room for each slot
    std::vector<bool> drained_;        // the sockets emptied in this round
    struct sockaddr_storage lastFrom_ = {};
    socklen_t lastFromLen_ = 0;
    std::string lastHost_;
    clogtools::BatchAppender out_;
    std::vector<std::pair<ringsyslogd::Selector, size_t>> routes_; // selector, log
    std::vector<bool> taken_;                                      // logs a message went to
    std::unique_ptr<ringsyslogd::RateLimiter> limiter_;
    std::list<Connection> conns_;
    size_t read_ = 0; // messages read so far, refused ones too
    uint64_t refusedDatagrams_ = 0, refusedConnections_ = 0, tooMany_ = 0;
};

// A network socket on an address beyond this machine, open to anyone.
void warnWhenOpen(const Source &s, const Options &o) {
    if (s.kind == Kind::Unix || !o.allow.empty()) return;
    struct sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    if (getsockname(s.fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) return;
    if (ringsyslogd::isLoopback(reinterpret_cast<const struct sockaddr *>(&sa))) return;
    fail("warning: " + std::string(s.kind == Kind::Udp ? "UDP " : "TCP ") + s.name +
         " takes messages from any address; --allow limits them");
}

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringsyslogd");
    Options o;
    if (!parseArgs(argc, argv, &o)) return 1;
    if (!clogtools::catchStopSignals()) return 1;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onHangup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Source> sources;
    auto closeAll = [&sources]() {
        for (const Source &s : sources) {
            close(s.fd);
            removeOwnSocket(s);
        }
    };

    // Sockets handed over by a service manager come instead of /dev/log.
    const std::vector<int> passed = ringsyslogd::passedSockets();
    if (o.unixPaths.empty() && passed.empty()) o.unixPaths.push_back("/dev/log");

    // The logs first: a daemon that cannot store anything should not take
    // the sockets.
    Daemon d(o);
    if (!d.open()) return 1;
    bool fine = true;
    for (int fd : passed) {
        Source s;
        if (!(fine = adoptPassed(fd, &s))) break;
        sources.push_back(s);
    }
    for (size_t i = 0; fine && i < o.unixPaths.size(); ++i) {
        Source s;
        if (!(fine = openUnix(o.unixPaths[i], &s))) break;
        sources.push_back(s);
    }
    for (size_t i = 0; fine && i < o.udp.size(); ++i) {
        Source s;
        if (!(fine = openInet(o.udp[i], false, &s))) break;
        sources.push_back(s);
    }
    for (size_t i = 0; fine && i < o.tcp.size(); ++i) {
        Source s;
        if (!(fine = openInet(o.tcp[i], true, &s))) break;
        sources.push_back(s);
    }
    if (fine)
        for (const Source &s : sources) warnWhenOpen(s, o);
    if (fine && !ringsyslogd::notifyManager("READY=1")) fail("cannot tell the service manager that it is ready");
    const int status = fine ? d.run(sources) : 1;
    if (fine) ringsyslogd::notifyManager("STOPPING=1");
    closeAll();
    return status;
}
