// The RFC 5424 message ringship sends for a line of the log.
//
// A line in the tools' form (lineform.h) goes with its own fields:
//   <PRI>1 TIME HOST TAG PID - - MESSAGE
// its priority, its time (UTC, microseconds), its host, its tag as the
// APP-NAME and its pid as the PROCID, the message alone; a field the line
// has not is the nil value "-"; the continuation lines of a record of
// several lines go with it, in one message whose lines are joined by
// newlines. Any other line goes whole as the message,
// with the priority and APP-NAME given by the options (user.info and
// "ringship" by default), this host's name and no time (the collector
// stamps it).
//
// Header fields hold printable US-ASCII only, at most 255 (HOSTNAME), 48
// (APP-NAME) and 128 (PROCID) characters: any other byte (a space, a control
// byte, each byte of a UTF-8 sequence) becomes '_', and what is longer is
// cut at the limit.
#ifndef RINGSHIP_RFC5424_H
#define RINGSHIP_RFC5424_H

#include <string>
#include <string_view>

namespace ringship {

// What a line that carries no fields is sent with.
struct Defaults {
    int facility = 1; // user
    int severity = 6; // info
    std::string appName = "ringship";
    std::string host; // this machine's name
};

constexpr size_t kHostMax = 255;
constexpr size_t kAppNameMax = 48;
constexpr size_t kProcIdMax = 128;

// A header field: the nil value for an empty one, else the bytes that may
// stand in one, cut at max.
std::string headerField(std::string_view value, size_t max);

// The message for the line.
std::string messageFor(std::string_view line, const Defaults &d);

// Whether line, read right after the line prev, continues prev's record (a
// continuation line of the same fields: lineform.h); then its message is
// appended to msg, the message of that record, after a newline.
bool continueMessage(std::string_view prev, std::string_view line, std::string *msg);

// A message of ringship's own, as from the defaults' host and "ringship".
std::string ownMessage(const Defaults &d, int pri, std::string_view text);

} // namespace ringship

#endif
