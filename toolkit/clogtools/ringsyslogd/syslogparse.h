// Turning one syslog datagram into one line of the tools' form
// (lineform.h):
//
//   TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE
//
// Datagrams in RFC 5424 form and in the older BSD form (RFC 3164, as
// network devices, logger(1) and syslog(3) send it) are parsed; anything
// without a valid <PRI> is kept whole as the message.
#ifndef RINGSYSLOGD_SYSLOGPARSE_H
#define RINGSYSLOGD_SYSLOGPARSE_H

#include <cstddef>
#include <ctime>
#include <string>

namespace ringsyslogd {

// Where a datagram came from.
struct Origin {
    // This machine's name for a local socket, the sender's address for the
    // network: the host of a message that names none.
    std::string host;
    // From the network, a message may name its host; on a local socket the
    // host is always this machine's (a local user must not pose as another
    // host), and the BSD form has no host field: the tag follows the time.
    bool network = false;
    // When the datagram was received: the line's time when the message
    // carries no full time of its own.
    struct timespec received = {0, 0};
};

// The line for the datagram bytes[0, len): no newline, no NUL byte. *pri,
// when given, gets the message's priority (facility * 8 + severity).
std::string lineFor(const char *bytes, size_t len, const Origin &from, int *pri = nullptr);

} // namespace ringsyslogd

#endif
