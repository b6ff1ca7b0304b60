// ringsyslogd: receives syslog datagrams on Unix sockets (and UDP) and
// stores each message as one line of a circular log.
#include "clog.h"
#include "clogtime.h"
#include "activation.h"
#include "clogtools.h"
#include "follow.h"
#include "lineform.h"
#include "stopping.h"
#include "syslogparse.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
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
                 "Usage: %s [-u SOCKET]... [--udp ADDR:PORT] LOG\n"
                 "       -u SOCKET       : receive on this Unix datagram socket (default /dev/log)\n"
                 "       --udp ADDR:PORT : also receive on this UDP address\n"
                 "       -h, --help      : print this help\n"
                 "       --version       : print the version\n",
                 progname());
}

// A datagram is read whole into a buffer this large; longer ones are cut.
constexpr size_t kMaxDatagram = 65536;
// What one append takes at most; the rest waits for the next round.
constexpr size_t kBatchMessages = 2048;
constexpr size_t kBatchBytes = 1 << 20;
// Kernel buffer asked for on each socket, to ride out bursts (the kernel
// doubles it, within net.core.rmem_max).
constexpr int kReceiveBuffer = 1 << 20;
// Milliseconds an append waits for a log another process keeps locked.
constexpr int kLockBudgetMs = 1000;
// How often the log's name is checked for a replaced file.
constexpr long kNameCheckMs = 1000;

volatile sig_atomic_t reopenRequested = 0;

void onHangup(int) {
    reopenRequested = 1;
    clogtools::wake();
}

struct Source {
    int fd = -1;
    std::string name;    // for messages: the path or ADDR:PORT
    std::string path;    // the Unix socket's file made here, removed on exit
    dev_t dev = 0;       // and which file it is: another one put under
    ino_t ino = 0;       // the name meanwhile is left alone
    bool udp = false;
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
    out->fd = fd;
    out->name = path;
    return true;
}

// ADDR:PORT, with an IPv6 address in brackets: "127.0.0.1:514", "[::1]:514".
bool openUdp(const std::string &address, Source *out) {
    std::string host, port;
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        clogtools::failUsage("invalid UDP address '" + address + "': ADDR:PORT expected");
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai);
    if (rc != 0) {
        fail("invalid UDP address '" + address + "': " + gai_strerror(rc));
        return false;
    }
    const int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        fail("UDP " + address + ": " + std::strerror(errno));
        if (fd >= 0) close(fd);
        freeaddrinfo(ai);
        return false;
    }
    freeaddrinfo(ai);
    setCommonOptions(fd);
    out->fd = fd;
    out->name = address;
    out->udp = true;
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
        out->udp = true;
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
    return host;
}

class Daemon {
public:
    explicit Daemon(const char *file) : file_(file), host_(clogtools::localHostName()), buf_(kMaxDatagram + 1) {}

    ~Daemon() { clog_destroy(h_); }

    bool open() {
        h_ = clogtools::openLog(file_, 1);
        if (!h_) return false;
        clog_set_num_retries(h_, kLockBudgetMs);
        clog_keep_mark(h_); // it appends by the reopening policy (appendByRule)
        return true;
    }

    int run(const std::vector<Source> &sources) {
        sources_ = sources;
        names_.restart();
        std::vector<struct pollfd> fds;
        fds.push_back({wakePipe[0], POLLIN, 0});
        for (const Source &s : sources_) fds.push_back({s.fd, POLLIN, 0});
        bool more = false;
        while (!stopRequested) {
            const int n = poll(fds.data(), fds.size(), more ? 0 : static_cast<int>(kNameCheckMs));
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
                reopen();
            }
            more = receive();
            store();
        }
        // What the sockets hold already was sent before the stop: keep it.
        for (int round = 0; round < 16 && receive(); ++round) store();
        store();
        return 0;
    }

private:
    // Reads what the sockets hold now, up to one batch. True when the batch
    // is full and more may be waiting.
    bool receive() {
        size_t count = 0;
        bool progress = true;
        while (progress && count < kBatchMessages && batch_.size() < kBatchBytes) {
            progress = false;
            for (Source &s : sources_) {
                if (count >= kBatchMessages || batch_.size() >= kBatchBytes) break;
                if (receiveOne(s)) {
                    ++count;
                    progress = true;
                }
            }
        }
        return count >= kBatchMessages || batch_.size() >= kBatchBytes;
    }

    bool receiveOne(Source &s) {
        struct sockaddr_storage from = {};
        struct iovec iov = {buf_.data(), kMaxDatagram};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = s.udp ? sizeof from : 0;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT);
        if (n < 0) return false;
        const struct timespec t = clogtools::wallClock();
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t total;
                std::memcpy(&total, CMSG_DATA(c), sizeof total);
                if (total != s.dropped) {
                    ownLine(t, "the kernel dropped " + messages(total - s.dropped) + " on " + s.name +
                                   " before they were read");
                    s.dropped = total;
                }
            }
        }
        ringsyslogd::Origin origin;
        origin.network = s.udp;
        origin.host = s.udp ? numericHost(from, msg.msg_namelen) : host_;
        origin.received = t;
        std::string line = ringsyslogd::lineFor(buf_.data(), static_cast<size_t>(n), origin);
        if (msg.msg_flags & MSG_TRUNC) line += " [cut at " + std::to_string(kMaxDatagram) + " bytes]";
        add(line);
        return true;
    }

    void add(const std::string &line) {
        batch_ += line;
        batch_ += '\n';
        lines_.push_back(batch_.size());
    }

    // A line of the daemon's own, as from the syslog facility.
    void ownLine(const struct timespec &t, const std::string &text) {
        clogtools::LineFields f;
        f.seconds = t.tv_sec;
        f.micros = t.tv_nsec / 1000;
        f.host = host_;
        f.facility = 5; // syslog
        f.severity = 4; // warning
        f.tag = progname();
        f.message = text;
        add(clogtools::formatLine(f));
    }

    // One append for the whole batch.
    void store() {
        if (batch_.empty()) return;
        // Messages lost earlier are told before the ones that follow them.
        const uint64_t reported = lost_;
        if (reported > 0) {
            lost_ = 0;
            std::string pending;
            pending.swap(batch_);
            std::vector<size_t> ends;
            ends.swap(lines_);
            ownLine(clogtools::wallClock(), "lost " + messages(reported) + " that could not be stored (" + lostWhy_ + ")");
            const size_t shift = batch_.size();
            batch_ += pending;
            for (size_t e : ends) lines_.push_back(e + shift);
        }
        int rc = clogtools::appendByRule(h_, batch_.c_str(), names_);
        size_t stored = 0;
        if (rc == CLOG_ERR_TOOLONG) rc = storeOneByOne(&stored);
        if (rc != CLOG_OK) {
            // The report, when there was one, came first.
            const size_t mine = reported > 0 && stored == 0 ? 1 : 0;
            const size_t failed = lines_.size() - stored - mine;
            lostWhy_ = clogtools::statusText(rc, true);
            failFile(file_, lostWhy_ + "; " + messages(failed) + " not stored");
            lost_ = (mine ? reported : 0) + failed;
        }
        batch_.clear();
        lines_.clear();
    }

    // A line the log refuses (longer than it can hold) is cut until it fits,
    // so that no message goes missing without a trace.
    int storeOneByOne(size_t *stored) {
        size_t from = 0;
        for (size_t end : lines_) {
            std::string line = batch_.substr(from, end - from - 1);
            from = end;
            int rc = clogtools::appendByRule(h_, line.c_str(), names_);
            size_t keep = line.size();
            while (rc == CLOG_ERR_TOOLONG && keep > 64) {
                keep = keep > 65000 ? 65000 : keep / 2;
                const std::string cut =
                    line.substr(0, keep) + " [cut from " + std::to_string(line.size()) + " bytes]";
                rc = clogtools::appendByRule(h_, cut.c_str(), names_);
            }
            if (rc != CLOG_OK) return rc;
            ++*stored;
        }
        return CLOG_OK;
    }

    // SIGHUP: the log under the name, when it is another than the one
    // open, by the reopening rule; the old one stays in use when that fails.
    void reopen() {
        const int rc = clog_reopen(h_, 0, nullptr);
        const std::string text = rc == CLOG_OK ? std::string() : clogtools::statusText(rc, false);
        if (!text.empty() && text != reopenFailure_) failFile(file_, "cannot reopen: " + text);
        reopenFailure_ = text;
    }

    const char *file_;
    std::vector<Source> sources_;
    std::string host_;
    std::vector<char> buf_;
    ClogObject *h_ = nullptr;
    std::string batch_;         // lines, each ended by a newline
    std::vector<size_t> lines_; // end of each line in batch_, past its newline
    uint64_t lost_ = 0;
    std::string lostWhy_;
    std::string reopenFailure_;
    clogtools::NameWatch names_{kNameCheckMs};
};

} // namespace

int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringsyslogd");
    enum { kUdp = 1000, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"udp", required_argument, nullptr, kUdp},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::string> paths, udp;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":u:h", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'u': paths.push_back(optarg); break;
        case kUdp: udp.push_back(optarg); break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: clogtools::failUsage(clogtools::optionError(c, argv)); return 1;
        }
    }
    const char *file = clogtools::theLog(argc, argv, optind, printUsage);
    if (!file) return 1;
    if (!clogtools::catchStopSignals()) return 1;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onHangup;
    sigaction(SIGHUP, &sa, nullptr);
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
    if (paths.empty() && passed.empty()) paths.push_back("/dev/log");

    // The log first: a daemon that cannot store anything should not take
    // the sockets.
    Daemon d(file);
    if (!d.open()) return 1;
    bool fine = true;
    for (int fd : passed) {
        Source s;
        if (!(fine = adoptPassed(fd, &s))) break;
        sources.push_back(s);
    }
    for (size_t i = 0; fine && i < paths.size(); ++i) {
        const std::string &p = paths[i];
        Source s;
        if (!(fine = openUnix(p, &s))) break;
        sources.push_back(s);
    }
    for (size_t i = 0; fine && i < udp.size(); ++i) {
        Source s;
        if (!(fine = openUdp(udp[i], &s))) break;
        sources.push_back(s);
    }
    if (fine && !ringsyslogd::notifyManager("READY=1")) fail("cannot tell the service manager that it is ready");
    const int status = fine ? d.run(sources) : 1;
    if (fine) ringsyslogd::notifyManager("STOPPING=1");
    closeAll();
    return status;
}
