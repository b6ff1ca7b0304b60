// ringweb: serves circular logs to a browser, read-only: a page that shows
// the newest lines live with a chart of them, and the lines as JSON and as
// server-sent events. Loopback only, unless users and TLS are given.
#include "access.h"
#include "clog.h"
#include "clogtools.h"
#include "server.h"
#include "stop.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using clogtools::fail;
using clogtools::failUsage;
using clogtools::progname;

namespace {

// A loopback address, so that a plain start passes the test in main without users or TLS.
constexpr const char *kDefaultListen = "127.0.0.1:8514";

void printUsage(FILE *to) {
    std::fprintf(to,
                 "Usage: %s [--listen ADDR:PORT] [--users FILE] [--tls-cert FILE --tls-key FILE] LOG...\n"
                 "       %s --add-user FILE NAME\n"
                 "       --listen ADDR:PORT : where to serve (%s; [::1]:PORT for IPv6; PORT 0: any free one)\n"
                 "       --users FILE       : every request needs one of the users of FILE (HTTP Basic)\n"
                 "       --tls-cert FILE    : serve HTTPS with this certificate (PEM) ...\n"
                 "       --tls-key FILE     : ... and this key (PEM)\n"
                 "       --add-user FILE NAME : add NAME to the users FILE, or give it a new password\n"
                 "       -h, --help         : print this help\n"
                 "       --version          : print the version\n"
                 "An address other than the loopback one needs --users and the TLS options.\n",
                 progname(), progname(), kDefaultListen);
}

bool readWhole(const char *path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        clogtools::failFile(path, std::strerror(errno));
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    // serve() takes an empty tlsCert to mean plain HTTP, so an empty certificate has to fail here
    // instead of turning TLS off.
    if (out->empty()) {
        clogtools::failFile(path, "empty file");
        return false;
    }
    return true;
}

bool loopback(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        // Only ::1 matches; an IPv4 loopback address mapped into IPv6 is treated as an outside one
        // and so needs users and TLS.
        return IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

// ADDR:PORT or [ADDR]:PORT, numeric. False, with a message, when it is not
// one; *isLoopback tells where it leads.
bool parseListen(const std::string &word, struct sockaddr_storage *ss, socklen_t *len, bool *isLoopback) {
    std::string host, port;
    // The last colon divides the word, since an IPv6 address has colons of its own: "[::1]:8514"
    // becomes "[::1]" and "8514", and the brackets come off below.
    const size_t colon = word.rfind(':');
    if (colon == std::string::npos) {
        failUsage("invalid address '" + word + "' (ADDR:PORT)");
        return false;
    }
    host = word.substr(0, colon);
    port = word.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    uint32_t p;
    if (host.empty() || !clogtools::parseU32(port.c_str(), &p) || p > 65535) {
        failUsage("invalid address '" + word + "' (ADDR:PORT)");
        return false;
    }
    struct addrinfo hints = {}, *res = nullptr;
    // Numeric only, so no name is looked up: the address that loopback() judges is the very one
    // that is bound later.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        failUsage("invalid address '" + word + "' (a numeric address and port)");
        return false;
    }
    // The result belongs to getaddrinfo and goes with freeaddrinfo, so the address is copied out
    // first; sockaddr_storage has room for either family.
    std::memcpy(ss, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    *isLoopback = loopback(reinterpret_cast<struct sockaddr *>(ss));
    return true;
}

// The listening socket; -1, with a message, when it cannot be had. The URL
// it is reached at in *url.
int listenOn(const struct sockaddr_storage &ss, socklen_t len, bool tls, std::string *url) {
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The chain stops at the first call that fails, which leaves that call's errno for the
    // message. Both options have to be set before bind to have an effect on it. With IPV6_V6ONLY a
    // socket on [::] takes no IPv4 clients.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (ss.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        bind(fd, reinterpret_cast<const struct sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0) {
        // The message is made before close, which may change errno.
        fail(std::string("cannot listen: ") + std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    struct sockaddr_storage got = {};
    socklen_t gotLen = sizeof got;
    // With port 0 the system has chosen the port, so the URL is built from what the socket is
    // really bound to, not from what was asked for.
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&got), &gotLen);
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (got.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&got);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&got);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    // In a URL an IPv6 address stands in brackets, or its colons would run into the one before the
    // port.
    const std::string h = got.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
    *url = std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port) + "/";
    return fd;
}

} // namespace

// Checks run from the cheapest to the most binding: options, address, logs, users file,
// certificate, and only then the listening socket. Any refusal returns 1 before a client could
// connect.
int main(int argc, char **argv) {
    clogtools::setProgname(argc, argv, "ringweb");
    // Starting at 1000 keeps these values clear of the characters getopt_long returns itself, such
    // as 'h', ':' and '?'.
    enum { kListen = 1000, kUsers, kCert, kKey, kAddUser, kHelp, kVersion };
    static const struct option longOpts[] = {
        {"listen", required_argument, nullptr, kListen}, {"users", required_argument, nullptr, kUsers},
        {"tls-cert", required_argument, nullptr, kCert}, {"tls-key", required_argument, nullptr, kKey},
        {"add-user", required_argument, nullptr, kAddUser}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},     {nullptr, 0, nullptr, 0},
    };
    const char *listenWord = kDefaultListen, *users = nullptr, *cert = nullptr, *key = nullptr, *addTo = nullptr;
    // Silences getopt's own messages; the leading ':' in the option string below makes a missing
    // argument come back as ':' and an unknown option as '?', which optionError gets to word the
    // message.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", longOpts, nullptr)) != -1) {
        switch (c) {
        case kListen: listenWord = optarg; break;
        case kUsers: users = optarg; break;
        case kCert: cert = optarg; break;
        case kKey: key = optarg; break;
        case kAddUser: addTo = optarg; break;
        case 'h':
        case kHelp: clogtools::showHelp(printUsage);
        case kVersion: clogtools::showVersion();
        default: failUsage(clogtools::optionError(c, argv)); return 1;
        }
    }
    // Adding a user is a run of its own: FILE came in as the option's argument, NAME is the one
    // word left over, and nothing is served.
    if (addTo) {
        if (argc - optind != 1) {
            failUsage("--add-user takes the users FILE and one NAME, and nothing else");
            return 1;
        }
        return ringweb::addUser(addTo, argv[optind]);
    }
    if (optind >= argc) {
        printUsage(stderr);
        return 1;
    }
    // True when exactly one of the two is given: each ! turns a pointer into a bool, and the bools
    // differ only then.
    if (!cert != !key) {
        failUsage("--tls-cert and --tls-key go together");
        return 1;
    }
    struct sockaddr_storage ss = {};
    socklen_t len = 0;
    bool isLoopback = false;
    if (!parseListen(listenWord, &ss, &len, &isLoopback)) return 1;
    // Credentials over plain HTTP would cross the network in clear.
    if (!isLoopback && !(users && cert)) {
        failUsage(std::string("refusing to serve ") + listenWord +
                  ": an address other than the loopback one needs --users and --tls-cert/--tls-key");
        return 1;
    }

    ringweb::ServerConfig cfg;
    cfg.logs.assign(argv + optind, argv + argc);
    // Each log is opened once and closed again, so that one that cannot be opened is reported at
    // the start. Only the names stay in cfg.
    for (const std::string &log : cfg.logs) {
        ClogObject *h = clogtools::openLog(log.c_str(), 0);
        if (!h) return 1;
        clog_destroy(h);
    }
    // Without --users cfg.access stays null, and admitted() then goes by the Host header instead
    // of a password.
    if (users) {
        cfg.access = std::make_unique<ringweb::Access>();
        if (!cfg.access->load(users)) return 1;
    }
    if (cert && (!readWhole(cert, &cfg.tlsCert) || !readWhole(key, &cfg.tlsKey))) return 1;
    // Writing to a connection the browser has closed would otherwise end the whole process;
    // ignored, the signal becomes an error of that one write.
    std::signal(SIGPIPE, SIG_IGN);
    if (!clogtools::catchStopSignals(ringweb::askStop)) return 1;
    std::string url;
    cfg.listenFd = listenOn(ss, len, cert != nullptr, &url);
    if (cfg.listenFd < 0) return 1;
    // serve() is handed a finished socket and has to tell the library its family.
    cfg.ipv6 = ss.ss_family == AF_INET6;
    std::printf("%s: serving %s\n", progname(), url.c_str());
    // Into a pipe or file stdout is buffered in full, and serve() returns only at the stop;
    // unflushed, the URL would not be seen until then.
    std::fflush(stdout);
    return ringweb::serve(cfg);
}
