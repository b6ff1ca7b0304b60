/*
 * Collects the listening sockets a service manager passed in through the environment, and sends
 * state text back to that manager as a single datagram; the two halves share nothing but the
 * environment.
 */
#include "activation.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ringsyslogd {

namespace {

// The first descriptor passed.
constexpr int kFirstPassed = 3;

// A decimal number of the environment, or -1.
long envNumber(const char *name) {
    const char *v = std::getenv(name);
    if (!v || !*v) return -1;
    char *end = nullptr;
    // strtol leaves errno alone on success, so a stale value would make a good number look bad.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    return errno == 0 && *end == '\0' && n >= 0 ? n : -1;
}

} // namespace

std::vector<int> passedSockets() {
    const long pid = envNumber("LISTEN_PID");
    const long count = envNumber("LISTEN_FDS");
    // The values are already parsed; clearing them keeps child processes from claiming the
    // descriptors, and makes a second call return an empty list.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    std::vector<int> fds;
    if (pid != static_cast<long>(getpid()) || count <= 0) return fds;
    for (int fd = kFirstPassed; fd < kFirstPassed + count; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        // A number that isn't open is skipped, so the result can be shorter than count.
        if (flags < 0) continue;
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fds.push_back(fd);
    }
    return fds;
}

bool notifyManager(const std::string &state) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    // With no manager listening there is nothing to report, which counts as success.
    if (!name || !*name) return true;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, name, len);
    if (name[0] == '@') sa.sun_path[0] = '\0'; // an abstract socket
    // Every byte within the length belongs to an abstract name, so padding must stay out: "@foo"
    // gives the offset plus 4.
    const socklen_t salen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&sa), salen);
    close(fd);
    return n == static_cast<ssize_t>(state.size());
}

} // namespace ringsyslogd
