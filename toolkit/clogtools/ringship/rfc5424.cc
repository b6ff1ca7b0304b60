/*
 * Builds each message as a header string with the text appended unchanged: messageFor starts a
 * record's message and continueMessage extends it, parsing both lines afresh, so no state is kept
 * here between calls.
 */
#include "rfc5424.h"

#include "clogtime.h"
#include "lineform.h"

namespace ringship {

std::string headerField(std::string_view value, size_t max) {
    if (value.empty()) return "-";
    std::string out(value.substr(0, max));
    for (char &c : out) {
        const auto u = static_cast<unsigned char>(c);
        // One byte in gives one byte out, so the cut made above still holds; a two-byte UTF-8
        // character becomes "__".
        if (u <= ' ' || u >= 0x7f) c = '_';
    }
    return out;
}

namespace {

std::string header(int pri, const std::string &time, std::string_view host, std::string_view app,
                   std::string_view procid) {
    return "<" + std::to_string(pri) + ">1 " + time + " " + headerField(host, kHostMax) + " " +
           headerField(app, kAppNameMax) + " " + headerField(procid, kProcIdMax) + " - - ";
}

} // namespace

std::string messageFor(std::string_view line, const Defaults &d) {
    clogtools::LineFields f;
    if (!clogtools::parseLine(line, &f)) {
        // PRI is facility * 8 + severity: the defaults 1 and 6 give <14>.
        std::string m = header(d.facility * 8 + d.severity, "-", d.host, d.appName, "");
        m.append(line);
        return m;
    }
    std::string m = header(f.facility * 8 + f.severity, clogtools::rfc3339Us(static_cast<time_t>(f.seconds), f.micros),
                           f.host == "-" ? std::string_view() : f.host, f.tag, f.pid);
    m.append(f.message);
    return m;
}

bool continueMessage(std::string_view prev, std::string_view line, std::string *msg) {
    if (!clogtools::mayContinue(line)) return false;
    clogtools::LineFields p, l;
    // msg is touched only after every check has passed, so on false the caller can start a new
    // message with this line.
    if (!clogtools::parseLine(line, &l) || !clogtools::parseLine(prev, &p) || !clogtools::continues(p, l)) return false;
    *msg += '\n';
    msg->append(l.message.data(), l.message.size());
    return true;
}

// pri is already the combined number: 12 means facility 1, severity 4.
std::string ownMessage(const Defaults &d, int pri, std::string_view text) {
    std::string m = header(pri, "-", d.host, "ringship", "");
    m.append(text);
    return m;
}

} // namespace ringship
