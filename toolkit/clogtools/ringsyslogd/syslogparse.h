// Turning one syslog datagram into one log line:
//
//   TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE
//
// TIME is RFC 3339 in UTC with microseconds. Datagrams in RFC 5424 form and
// in the older BSD form (as logger(1) and syslog(3) send them) are parsed;
// anything else is kept whole as the message.
#ifndef RINGSYSLOGD_SYSLOGPARSE_H
#define RINGSYSLOGD_SYSLOGPARSE_H

#include <cstddef>
#include <ctime>
#include <string>

namespace ringsyslogd {

// The line for the datagram bytes[0, len). `host` stands in when the
// message names no host of its own; `received` is the time of receipt,
// used when the message carries no full time of its own. The line holds no
// newline and no NUL byte.
std::string formatLine(const char *bytes, size_t len, const std::string &host, const struct timespec &received);

} // namespace ringsyslogd

#endif
