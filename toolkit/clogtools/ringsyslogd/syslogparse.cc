#include "syslogparse.h"

#include "clogtime.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ringsyslogd {

namespace {

const char *const kFacilities[24] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "audit",  "alert",  "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7",
};
const char *const kSeverities[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// RFC 3164: a message without a priority counts as user.notice.
constexpr int kDefaultPri = 13;

// A read position in the datagram.
struct Cursor {
    const char *p;
    const char *end;
    bool atEnd() const { return p >= end; }
    size_t left() const { return static_cast<size_t>(end - p); }
    bool take(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable US-ASCII without the space: the characters of a header field.
bool isFieldChar(char c) { return c > ' ' && c < 0x7f; }

// "<PRI>": one to three digits, no leading zero, at most 191.
bool parsePri(Cursor &c, int *pri) {
    Cursor t = c;
    if (!t.take('<')) return false;
    int v = 0, digits = 0;
    while (!t.atEnd() && isDigit(*t.p) && digits < 4) {
        v = v * 10 + (*t.p - '0');
        ++digits;
        ++t.p;
    }
    if (digits == 0 || digits > 3 || v > 191 || (digits > 1 && c.p[1] == '0')) return false;
    if (!t.take('>')) return false;
    *pri = v;
    c = t;
    return true;
}

bool digitsAt(Cursor &c, int n, int *out) {
    if (c.left() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isDigit(c.p[i])) return false;
        v = v * 10 + (c.p[i] - '0');
    }
    c.p += n;
    *out = v;
    return true;
}

// An RFC 3339 time with its offset ("2026-12-24T10:25:38.4224+01:00"),
// read up to the next space or the end; on success *seconds and *micros
// hold the UTC time.
bool parseRfc3339(Cursor &c, int64_t *seconds, long *micros) {
    Cursor t = c;
    int Y, M, D, h, m, s;
    if (!digitsAt(t, 4, &Y) || !t.take('-') || !digitsAt(t, 2, &M) || !t.take('-') || !digitsAt(t, 2, &D))
        return false;
    if (!t.take('T') && !t.take('t')) return false;
    if (!digitsAt(t, 2, &h) || !t.take(':') || !digitsAt(t, 2, &m) || !t.take(':') || !digitsAt(t, 2, &s))
        return false;
    if (!clogtools::validDate(Y, M, D) || h > 23 || m > 59 || s > 60) return false;
    long us = 0;
    if (t.take('.')) {
        int n = 0;
        while (!t.atEnd() && isDigit(*t.p)) {
            if (n < 6) us = us * 10 + (*t.p - '0');
            ++n;
            ++t.p;
        }
        if (n == 0) return false;
        for (; n < 6; ++n) us *= 10;
    }
    int offset = 0;
    if (t.take('Z') || t.take('z')) {
    } else if (!t.atEnd() && (*t.p == '+' || *t.p == '-')) {
        const int sign = *t.p == '-' ? -1 : 1;
        ++t.p;
        int oh, om;
        if (!digitsAt(t, 2, &oh) || !t.take(':') || !digitsAt(t, 2, &om) || oh > 23 || om > 59) return false;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (!t.atEnd() && *t.p != ' ') return false;
    // A leap second is kept as the last second of its minute.
    if (s == 60) s = 59;
    *seconds = clogtools::daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
               m * 60 + s - offset;
    *micros = us;
    c = t;
    return true;
}

// The BSD time stamp "Dec 24 09:25:38" (day padded with a space or not).
bool skipBsdTime(Cursor &c) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Cursor t = c;
    if (t.left() < 4) return false;
    bool month = false;
    for (int i = 0; i < 12; ++i)
        if (std::memcmp(t.p, months + 3 * i, 3) == 0) month = true;
    if (!month || t.p[3] != ' ') return false;
    t.p += 4;
    t.take(' ');
    int d, h, m, s;
    if (!digitsAt(t, 2, &d) && !digitsAt(t, 1, &d)) return false;
    if (!t.take(' ') || !digitsAt(t, 2, &h) || !t.take(':') || !digitsAt(t, 2, &m) || !t.take(':') ||
        !digitsAt(t, 2, &s))
        return false;
    if (d < 1 || d > 31 || h > 23 || m > 59 || s > 60) return false;
    if (!t.atEnd() && *t.p != ' ') return false;
    c = t;
    return true;
}

// A header field up to the next space; false when it is empty or holds a
// character a field cannot.
bool field(Cursor &c, std::string *out) {
    const char *start = c.p;
    while (!c.atEnd() && *c.p != ' ') {
        if (!isFieldChar(*c.p)) return false;
        ++c.p;
    }
    if (c.p == start) return false;
    out->assign(start, static_cast<size_t>(c.p - start));
    return true;
}

// RFC 5424 structured data: "-" or one or more "[ID name="value" ...]",
// values with \" \\ and \] escaped. *raw gets the text of the elements but
// timeQuality, which only describes the sender's clock.
bool structuredData(Cursor &c, std::string *raw) {
    raw->clear();
    if (c.take('-')) return c.atEnd() || *c.p == ' ';
    if (c.atEnd() || *c.p != '[') return false;
    static const char quality[] = "[timeQuality";
    const size_t qlen = sizeof quality - 1;
    while (!c.atEnd() && *c.p == '[') {
        const char *start = c.p;
        ++c.p;
        bool inValue = false;
        for (;;) {
            if (c.atEnd()) return false;
            const char ch = *c.p++;
            if (inValue) {
                if (ch == '\\' && !c.atEnd()) ++c.p;
                else if (ch == '"') inValue = false;
            } else if (ch == '"') {
                inValue = true;
            } else if (ch == ']') {
                break;
            }
        }
        const size_t n = static_cast<size_t>(c.p - start);
        if (!(n > qlen && std::memcmp(start, quality, qlen) == 0 && (start[qlen] == ' ' || start[qlen] == ']')))
            raw->append(start, n);
    }
    return c.atEnd() || *c.p == ' ';
}

// "name:" or "name[pid]:", the tag of a BSD message, followed by a space or
// the end. The name has no ':', '[' or space.
bool bsdTag(Cursor &c, std::string *tag, std::string *pid) {
    Cursor t = c;
    const char *start = t.p;
    while (!t.atEnd() && isFieldChar(*t.p) && *t.p != ':' && *t.p != '[') ++t.p;
    if (t.p == start || t.p - start > 48) return false;
    std::string name(start, static_cast<size_t>(t.p - start));
    std::string id;
    if (t.take('[')) {
        const char *ps = t.p;
        while (!t.atEnd() && isFieldChar(*t.p) && *t.p != ']') ++t.p;
        if (t.p == ps) return false;
        id.assign(ps, static_cast<size_t>(t.p - ps));
        if (!t.take(']')) return false;
    }
    if (!t.take(':') || (!t.atEnd() && *t.p != ' ')) return false;
    t.take(' ');
    *tag = name;
    *pid = id;
    c = t;
    return true;
}

// Text as it may stand in a line: newlines and NUL bytes become spaces.
void appendClean(std::string &out, const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) out += p[i] == '\n' || p[i] == '\0' ? ' ' : p[i];
}

void appendTime(std::string &out, int64_t seconds, long micros) {
    out += clogtools::rfc3339Us(static_cast<time_t>(seconds), micros);
}

struct Parsed {
    int pri = kDefaultPri;
    bool haveTime = false;
    int64_t seconds = 0;
    long micros = 0;
    std::string host, tag, pid, sd;
    const char *msg = nullptr;
    size_t msgLen = 0;
};

bool parse5424(Cursor c, Parsed &m) {
    if (!c.take('1') || !c.take(' ')) return false;
    std::string ts, msgid;
    if (c.take('-')) {
        if (!c.take(' ')) return false;
    } else {
        if (!parseRfc3339(c, &m.seconds, &m.micros) || !c.take(' ')) return false;
        m.haveTime = true;
    }
    if (!field(c, &m.host) || !c.take(' ') || !field(c, &m.tag) || !c.take(' ') || !field(c, &m.pid) ||
        !c.take(' ') || !field(c, &msgid) || !c.take(' ') || !structuredData(c, &m.sd))
        return false;
    if (m.host == "-") m.host.clear();
    if (m.tag == "-") m.tag.clear();
    if (m.pid == "-") m.pid.clear();
    c.take(' ');
    static const char bom[] = "\xef\xbb\xbf";
    if (c.left() >= 3 && std::memcmp(c.p, bom, 3) == 0) c.p += 3;
    m.msg = c.p;
    m.msgLen = c.left();
    return true;
}

void parseBsd(Cursor c, Parsed &m) {
    Cursor t = c;
    if (skipBsdTime(t)) {
        t.take(' ');
    } else if (parseRfc3339(t, &m.seconds, &m.micros)) {
        m.haveTime = true;
        t.take(' ');
    } else {
        t = c;
    }
    // "host tag: message", "tag: message" or just a message.
    Cursor afterHost = t;
    std::string host;
    if (!bsdTag(t, &m.tag, &m.pid) && field(afterHost, &host) && afterHost.take(' ') &&
        bsdTag(afterHost, &m.tag, &m.pid)) {
        m.host = host;
        t = afterHost;
    }
    m.msg = t.p;
    m.msgLen = t.left();
}

} // namespace

std::string formatLine(const char *bytes, size_t len, const std::string &host, const struct timespec &received) {
    // Senders often end a datagram with a newline or a NUL.
    while (len > 0 && (bytes[len - 1] == '\n' || bytes[len - 1] == '\0' || bytes[len - 1] == '\r')) --len;

    Parsed m;
    Cursor c{bytes, bytes + len};
    if (parsePri(c, &m.pri)) {
        if (!parse5424(c, m)) {
            const int pri = m.pri;
            m = Parsed();
            m.pri = pri;
            parseBsd(c, m);
        }
    } else {
        // Not syslog framing: the whole datagram is the message.
        m.msg = bytes;
        m.msgLen = len;
    }

    std::string out;
    out.reserve(len + 64);
    if (m.haveTime) appendTime(out, m.seconds, m.micros);
    else appendTime(out, received.tv_sec, received.tv_nsec / 1000);
    out += ' ';
    const std::string &h = m.host.empty() ? host : m.host;
    appendClean(out, h.data(), h.size());
    out += ' ';
    out += kFacilities[m.pri >> 3];
    out += '.';
    out += kSeverities[m.pri & 7];
    out += ' ';
    if (!m.tag.empty() || !m.pid.empty()) {
        out += m.tag.empty() ? std::string("-") : m.tag;
        if (!m.pid.empty()) out += '[' + m.pid + ']';
        out += ": ";
    }
    if (!m.sd.empty()) {
        appendClean(out, m.sd.data(), m.sd.size());
        if (m.msgLen > 0) out += ' ';
    }
    appendClean(out, m.msg, m.msgLen);
    return out;
}

} // namespace ringsyslogd
