// Which network addresses may send: a list of CIDR blocks.
#ifndef RINGSYSLOGD_NETALLOW_H
#define RINGSYSLOGD_NETALLOW_H

#include <string>
#include <sys/socket.h>
#include <vector>

namespace ringsyslogd {

struct Cidr {
    int family = 0;              // AF_INET or AF_INET6
    unsigned char addr[16] = {}; // network byte order
    int bits = 0;
};

// "192.0.2.0/24", "2001:db8::/32", or an address alone (all its bits).
bool parseCidr(const std::string &text, Cidr *out);
// Whether the address is in one of the blocks; an IPv4 address reached
// through an IPv6 socket (::ffff:a.b.c.d) counts as the IPv4 one.
bool allowedAddress(const std::vector<Cidr> &allow, const struct sockaddr *sa, socklen_t len);
// Whether a listening address takes only this machine's own traffic.
bool isLoopback(const struct sockaddr *sa);

} // namespace ringsyslogd

#endif
