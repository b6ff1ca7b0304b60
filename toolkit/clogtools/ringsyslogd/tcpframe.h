// Messages out of a syslog TCP stream (RFC 6587): octet-counted
// ("LEN SP MESSAGE") or ended by a newline, told apart message by message
// by the first byte (a digit starts a count). A message longer than the
// bound is cut there and the rest of it skipped, so that what one
// connection holds stays within the bound and a few bytes.
#ifndef RINGSYSLOGD_TCPFRAME_H
#define RINGSYSLOGD_TCPFRAME_H

#include <cstddef>
#include <functional>
#include <string>

namespace ringsyslogd {

class StreamFramer {
public:
    // A message, and whether it was cut at the bound.
    using Out = std::function<void(const std::string &message, bool cut)>;

    explicit StreamFramer(size_t maxMessage) : max_(maxMessage) {}

    void feed(const char *p, size_t n, const Out &out);
    // The connection was closed cleanly: what is left is its last message.
    void finish(const Out &out);
    size_t buffered() const { return buf_.size(); }

private:
    bool step(const Out &out);

    size_t max_;
    std::string buf_;
    size_t skip_ = 0;           // bytes of a cut counted message still to drop
    bool skipLine_ = false;     // dropping the rest of a cut newline-ended one
};

} // namespace ringsyslogd

#endif
