// Stopping a command that waits: SIGINT and SIGTERM set a flag and write a
// byte to a pipe that every wait of the command watches, so that a stop is
// seen at once wherever the command waits.
#ifndef CLOGTOOLS_STOPPING_H
#define CLOGTOOLS_STOPPING_H

#include "clogtools.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace clogtools {

inline volatile sig_atomic_t stopRequested = 0;
inline int wakePipe[2] = {-1, -1};

// Ends the waits on wakePipe[0]; safe in a signal handler.
inline void wake() {
    const int saved = errno;
    const char c = 0;
    if (write(wakePipe[1], &c, 1) < 0) {
        // Full pipe: a wake-up is already pending.
    }
    errno = saved;
}

inline void requestStop(int) {
    stopRequested = 1;
    wake();
}

// Makes the pipe and hands SIGINT and SIGTERM to `handler`. No SA_RESTART:
// a write or a wait blocked at the signal ends there. False, with a
// message, when there is no pipe.
inline bool catchStopSignals(void (*handler)(int) = requestStop) {
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
        return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
}

} // namespace clogtools

#endif
