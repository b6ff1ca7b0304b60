#include "syslogparse.h"

#include "clogtime.h"
#include "lineform.h"

#include <arpa/inet.h>
#include <cctype>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ringsyslogd {

namespace {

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

// A month's English abbreviation in any case: 1..12, 0 when it is none.
int monthAt(const char *p) {
    static const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    char m[3];
    for (int i = 0; i < 3; ++i) m[i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] - 'A' + 'a' : p[i]);
    for (int i = 0; i < 12; ++i)
        if (std::memcmp(m, months + 3 * i, 3) == 0) return i + 1;
    return 0;
}

// The BSD time stamp as devices send it: "Dec 24 09:25:38", the day padded
// with a space or not, the month in any case, perhaps a year after the day
// ("May 21 2017 00:00:00"), a fraction of a second ("09:25:38.123") and a
// colon after it ("Mar 7 19:06:53:"). With a year, *seconds and *micros
// hold the time read in the local time zone and *full is set.
bool parseBsdTime(Cursor &c, bool *full, int64_t *seconds, long *micros) {
    Cursor t = c;
    if (t.left() < 4) return false;
    const int month = monthAt(t.p);
    if (month == 0 || t.p[3] != ' ') return false;
    t.p += 4;
    t.take(' ');
    int d, y = -1, h, m, s;
    if (!digitsAt(t, 2, &d) && !digitsAt(t, 1, &d)) return false;
    if (!t.take(' ')) return false;
    Cursor year = t;
    if (digitsAt(year, 4, &y) && year.take(' ')) t = year;
    else y = -1;
    if (!digitsAt(t, 2, &h) || !t.take(':') || !digitsAt(t, 2, &m) || !t.take(':') || !digitsAt(t, 2, &s))
        return false;
    if (d < 1 || d > 31 || h > 23 || m > 59 || s > 60) return false;
    long us = 0;
    if (t.take('.')) {
        int n = 0;
        for (; !t.atEnd() && isDigit(*t.p); ++n, ++t.p)
            if (n < 6) us = us * 10 + (*t.p - '0');
        if (n == 0) return false;
        for (; n < 6; ++n) us *= 10;
    }
    t.take(':');
    if (!t.atEnd() && *t.p != ' ') return false;
    *full = false;
    if (y >= 0) {
        if (!clogtools::validDate(y, month, d)) return false;
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s == 60 ? 59 : s;
        tm.tm_isdst = -1;
        const time_t when = mktime(&tm);
        if (when == static_cast<time_t>(-1)) return false;
        *seconds = when;
        *micros = us;
        *full = true;
    }
    c = t;
    return true;
}

// A host name as devices put it after the time: letters, digits, dots,
// dashes and underscores, ending in a letter or digit; or an IPv4 or IPv6
// address.
bool isHostName(const std::string &w) {
    if (w.empty() || w.size() > 255) return false;
    bool plain = true;
    for (char c : w)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') plain = false;
    if (plain) return std::isalnum(static_cast<unsigned char>(w.back())) != 0;
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, w.c_str(), addr) == 1;
}

// The tag of a BSD message: "name", "name[pid]", each followed by a colon,
// a space or the end, or a colon alone; the name ends at the first character that cannot be
// in a tag. With `needColon`, only the forms with a colon count. The one
// space after the colon goes with the tag.
bool bsdTag(Cursor &c, bool needColon, std::string *tag, std::string *pid) {
    Cursor t = c;
    const char *start = t.p;
    while (!t.atEnd() && clogtools::isTagChar(*t.p)) ++t.p;
    // An empty tag before its colon ("asa01 : %ASA-6-302013: ...") is none.
    if (t.p == start && (t.atEnd() || *t.p != ':')) return false;
    std::string name(start, static_cast<size_t>(t.p - start));
    std::string id;
    if (t.take('[')) {
        const char *ps = t.p;
        while (!t.atEnd() && isFieldChar(*t.p) && *t.p != ']') ++t.p;
        id.assign(ps, static_cast<size_t>(t.p - ps));
        if (!t.take(']')) return false;
    }
    if (t.take(':')) {
        t.take(' ');
    } else if (needColon || !(t.atEnd() || t.take(' '))) {
        return false;
    }
    *tag = name;
    *pid = id;
    c = t;
    return true;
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

enum class Form { NotSyslog, Header, Whole };

// RFC 5424 after "<PRI>": "1 TIME HOST APP PROCID MSGID SD MSG". Header when
// the header read; Whole when the structured data is malformed, the message
// then being everything from it on; NotSyslog when the header is not one.
Form parse5424(Cursor c, Parsed &m) {
    if (!c.take('1') || !c.take(' ')) return Form::NotSyslog;
    std::string msgid;
    if (c.take('-')) {
        if (!c.take(' ')) return Form::NotSyslog;
    } else {
        if (!parseRfc3339(c, &m.seconds, &m.micros) || !c.take(' ')) return Form::NotSyslog;
        m.haveTime = true;
    }
    if (!field(c, &m.host) || !c.take(' ') || !field(c, &m.tag) || !c.take(' ') || !field(c, &m.pid) ||
        !c.take(' ') || !field(c, &msgid) || !c.take(' '))
        return Form::NotSyslog;
    if (m.host == "-") m.host.clear();
    if (m.tag == "-") m.tag.clear();
    if (m.pid == "-") m.pid.clear();
    const Cursor atSd = c;
    Form form = Form::Header;
    if (!structuredData(c, &m.sd)) {
        m.sd.clear();
        c = atSd;
        form = Form::Whole;
    }
    c.take(' ');
    static const char bom[] = "\xef\xbb\xbf";
    if (form == Form::Header && c.left() >= 3 && std::memcmp(c.p, bom, 3) == 0) c.p += 3;
    m.msg = c.p;
    m.msgLen = c.left();
    return form;
}

// The BSD form after "<PRI>": "TIME HOST TAG: MSG", each part optional. The
// host is looked for only after a time and only from the network. Without a
// time nothing marks a header, so only a tag with its colon is taken then.
void parseBsd(Cursor c, bool network, Parsed &m) {
    bool haveTime = false;
    if (parseRfc3339(c, &m.seconds, &m.micros)) {
        haveTime = m.haveTime = true;
    } else if (parseBsdTime(c, &m.haveTime, &m.seconds, &m.micros)) {
        haveTime = true;
    }
    if (haveTime) c.take(' ');
    if (haveTime && network) {
        Cursor t = c;
        std::string host;
        if (field(t, &host) && isHostName(host) && (t.atEnd() || t.take(' '))) {
            m.host = host;
            c = t;
        }
    }
    bsdTag(c, !haveTime, &m.tag, &m.pid);
    m.msg = c.p;
    m.msgLen = c.left();
}

} // namespace

std::string lineFor(const char *bytes, size_t len, const Origin &from, int *pri) {
    // Senders often end a datagram with a newline or a NUL.
    while (len > 0 && (bytes[len - 1] == '\n' || bytes[len - 1] == '\0' || bytes[len - 1] == '\r')) --len;

    Parsed m;
    Cursor c{bytes, bytes + len};
    if (!parsePri(c, &m.pri)) {
        // Not syslog framing: the whole datagram is the message.
        m.msg = bytes;
        m.msgLen = len;
    } else if (parse5424(c, m) == Form::NotSyslog) {
        const int pri = m.pri;
        m = Parsed();
        m.pri = pri;
        // A broken RFC 5424 header is kept whole rather than read as a tag.
        if (c.left() >= 2 && c.p[0] == '1' && c.p[1] == ' ') {
            m.msg = c.p;
            m.msgLen = c.left();
        } else {
            parseBsd(c, from.network, m);
        }
    }

    std::string message;
    if (!m.sd.empty()) {
        message = m.sd;
        if (m.msgLen > 0) message += ' ';
    }
    message.append(m.msg, m.msgLen);

    // A line holds the years 0000 to 9999 in UTC; a time an offset moves
    // beyond them is taken as none.
    static const int64_t first = clogtools::daysFromCivil(0, 1, 1) * 86400;
    static const int64_t last = clogtools::daysFromCivil(10000, 1, 1) * 86400 - 1;
    clogtools::LineFields f;
    if (m.haveTime && m.seconds >= first && m.seconds <= last) {
        f.seconds = m.seconds;
        f.micros = m.micros;
    } else {
        f.seconds = from.received.tv_sec;
        f.micros = from.received.tv_nsec / 1000;
    }
    f.host = from.network && !m.host.empty() ? m.host : from.host;
    f.facility = m.pri >> 3;
    f.severity = m.pri & 7;
    if (pri) *pri = m.pri;
    f.tag = m.tag;
    f.pid = m.pid;
    f.message = message;
    return clogtools::formatLine(f);
}

} // namespace ringsyslogd
