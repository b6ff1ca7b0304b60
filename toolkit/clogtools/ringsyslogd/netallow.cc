/*
 * Turns CIDR text into address bytes and a prefix length, and tests socket addresses against lists
 * of such blocks. Both sides stay in network byte order, so a prefix compares byte by byte from
 * the front. IPv4-mapped IPv6 addresses are reduced to their last four bytes first, and thus match
 * IPv4 blocks only.
 */
#include "netallow.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace ringsyslogd {

bool parseCidr(const std::string &text, Cidr *out) {
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    Cidr c;
    if (inet_pton(AF_INET, addr.c_str(), c.addr) == 1) c.family = AF_INET;
    else if (inet_pton(AF_INET6, addr.c_str(), c.addr) == 1) c.family = AF_INET6;
    else return false;
    const int most = c.family == AF_INET ? 32 : 128;
    c.bits = most;
    if (slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        // Three digits at most keep std::stoi from throwing; *out is untouched on failure.
        if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
        c.bits = std::stoi(b);
        if (c.bits > most) return false;
    }
    *out = c;
    return true;
}

namespace {
bool inBlock(const Cidr &c, const unsigned char *a) {
    const int whole = c.bits / 8, rest = c.bits % 8;
    if (std::memcmp(c.addr, a, static_cast<size_t>(whole)) != 0) return false;
    // Also keeps a full-length prefix from reading past the address: /128 gives whole = 16.
    if (rest == 0) return true;
    // For /20, whole is 2 and rest 4, so the mask 0xf0 compares the third byte's upper half.
    // Masking both sides lets a block be written with host bits set.
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (c.addr[whole] & mask) == (a[whole] & mask);
}
} // namespace

bool allowedAddress(const std::vector<Cidr> &allow, const struct sockaddr *sa, socklen_t len) {
    unsigned char a[16];
    int family;
    if (sa->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        family = AF_INET;
        std::memcpy(a, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        const auto *in6 = &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
            family = AF_INET;
            std::memcpy(a, in6->s6_addr + 12, 4);
        } else {
            family = AF_INET6;
            std::memcpy(a, in6->s6_addr, 16);
        }
    } else {
        return false;
    }
    for (const Cidr &c : allow)
        if (c.family == family && inBlock(c, a)) return true;
    return false;
}

bool isLoopback(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(in6) ||
               (IN6_IS_ADDR_V4MAPPED(in6) && in6->s6_addr[12] == 127);
    }
    // Other families, such as Unix sockets, count as local.
    return true;
}

} // namespace ringsyslogd
