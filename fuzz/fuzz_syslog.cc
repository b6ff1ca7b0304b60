// The parsers of what others send or store, on arbitrary bytes: a syslog
// datagram made into a line (from a local socket and from the network), the
// line read back, formatted again and read back once more; the bytes taken
// as a stored line and as fields to format; what ringship sends for each
// line, and that message received again; ringcat's stamp and level readers
// and its escaping for a terminal. Each result must keep what the headers
// promise; a broken promise names itself on standard error and aborts.
#include "lineform.h"
#include "rfc5424.h"
#include "stamps.h"
#include "syslogparse.h"
#include "termtext.h"
#include "times.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

#define CHECK(cond)                                                                                                \
    do {                                                                                                           \
        if (!(cond)) broken(#cond, __LINE__);                                                                      \
    } while (0)

[[noreturn]] void broken(const char *what, int line) {
    std::fprintf(stderr, "fuzz_syslog.cc:%d: broken: %s\n", line, what);
    std::abort();
}

// 2026-12-24T09:25:38.422417123Z, when every datagram arrives.
constexpr struct timespec kReceived = {1798104338, 422417123};
constexpr int64_t kNowUs = int64_t{1798104338} * 1000000 + 422417;
const char kLocalHost[] = "web1";
const char kSenderAddress[] = "192.0.2.7";
// The times a line can hold: years 0000 to 9999.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

struct Fields {
    int64_t seconds;
    long micros;
    std::string host;
    int facility, severity;
    std::string tag, pid, message;

    explicit Fields(const clogtools::LineFields &f)
        : seconds(f.seconds), micros(f.micros), host(f.host), facility(f.facility), severity(f.severity),
          tag(f.tag), pid(f.pid), message(f.message) {}
    bool operator==(const Fields &o) const {
        return seconds == o.seconds && micros == o.micros && host == o.host && facility == o.facility &&
               severity == o.severity && tag == o.tag && pid == o.pid && message == o.message;
    }
};

// The written rules of the line form, each byte that a field cannot hold
// replaced by '_'.
template <class Keep>
std::string mapped(std::string_view s, Keep keep) {
    std::string out(s);
    for (char &c : out)
        if (!keep(static_cast<unsigned char>(c))) c = '_';
    return out;
}
bool hostByte(unsigned char c) { return c > ' ' && c != 0x7f; }
bool tagByte(unsigned char c) { return c > ' ' && c < 0x7f && c != ':' && c != '[' && c != ']'; }
bool pidByte(unsigned char c) { return c > ' ' && c < 0x7f && c != ']'; }
bool asciiByte(unsigned char c) { return c > ' ' && c < 0x7f; }

// A message as a record of lines gives it back: NUL bytes as spaces, a
// final newline dropped.
std::string writtenMessage(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    std::string out(s);
    for (char &c : out)
        if (c == '\0') c = ' ';
    return out;
}

// A record as written: its first line, then continuation lines that each
// continue the line before. *first gets the first line's fields (views
// into text) with the message in *message, its lines' joined by newlines.
void readRecord(std::string_view text, clogtools::LineFields *first, std::string *message) {
    CHECK(text.find('\0') == std::string_view::npos);
    clogtools::LineFields prev;
    message->clear();
    for (bool isFirst = true;; isFirst = false) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        clogtools::LineFields f;
        CHECK(clogtools::parseLine(line, &f));
        CHECK(f.continued == !isFirst && clogtools::mayContinue(line) == !isFirst);
        if (isFirst) *first = f;
        else CHECK(clogtools::continues(prev, f));
        if (!isFirst) *message += '\n';
        message->append(f.message.data(), f.message.size());
        prev = f;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    first->message = *message;
}

// Each line of a record.
template <class Each>
void eachLine(std::string_view text, Each each) {
    for (;;) {
        const size_t nl = text.find('\n');
        each(text.substr(0, nl));
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// What the fields read back as once written.
Fields writtenFields(const clogtools::LineFields &f) {
    Fields w(f);
    w.host = f.host.empty() ? "-" : mapped(f.host, hostByte);
    w.tag = mapped(f.tag, tagByte);
    if (w.tag == "-") w.tag.clear();
    w.pid = mapped(f.pid, pidByte);
    w.message = writtenMessage(f.message);
    return w;
}

// The code point of the well-formed UTF-8 sequence at s[i], its length in
// *n; -1 when the bytes there are not one.
long codePoint(std::string_view s, size_t i, size_t *n) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return *n = 1, c;
    size_t len;
    long cp;
    if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
    else return -1;
    if (i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xc0) != 0x80) return -1;
        cp = cp << 6 | (b(k) & 0x3f);
    }
    static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    *n = len;
    return cp;
}

// Whether a terminal may be shown s as it is: well-formed UTF-8 without C0
// controls but the tab, DEL or C1 controls.
bool harmless(std::string_view s) {
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
        const long cp = codePoint(s, i, &n);
        if (cp < 0 || (cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp < 0xa0)) return false;
    }
    return true;
}

void checkTerminal(std::string_view text) {
    std::string out;
    clogtools::appendForTerminal(out, text.data(), text.size());
    CHECK(harmless(out));
    if (harmless(text)) CHECK(out == text);
}

// ringcat's readers of stamps and levels on any text.
void checkStamps(std::string_view text) {
    int64_t us = 0;
    const size_t n = ringcat::lineTimeLength(text.data(), text.size(), &us);
    CHECK(n <= text.size() && (n == 0 || n == text.size() || text[n] == ' '));
    if (n > 0) {
        int64_t again = 0;
        CHECK(ringcat::lineStamp(text.data(), text.size(), kNowUs, &again) && again == us);
    }
    if (ringcat::lineStamp(text.data(), text.size(), kNowUs, &us) && us > kFirstSecond * 1000000 + 86400000000LL &&
        us < kLastSecond * 1000000 - 86400000000LL) {
        // A time shown in the local zone reads back as itself.
        const std::string local = ringcat::localRfc3339(us);
        int64_t back = 0;
        CHECK(ringcat::lineTime(local.data(), local.size(), &back) && back == us);
    }
    const int sev = ringcat::foreignSeverity(text.data(), text.size());
    CHECK(sev >= -1 && sev <= 7);
    const std::string typed(text.substr(0, text.find('\0')));
    ringcat::userTime(typed.c_str(), kNowUs, &us, false);
    ringcat::userTime(typed.c_str(), kNowUs, &us, true);
}

void checkHeaderField(std::string_view field, size_t max) {
    CHECK(!field.empty() && field.size() <= max);
    for (char c : field) CHECK(asciiByte(static_cast<unsigned char>(c)));
}

// What ringship sends for the line, with defaults taken from the same bytes.
void checkShipped(std::string_view line, const ringship::Defaults &d) {
    const std::string m = ringship::messageFor(line, d);
    clogtools::LineFields f;
    const bool inForm = clogtools::parseLine(line, &f);

    // "<PRI>1 TIME HOST APP PROCID - - MESSAGE"
    CHECK(m.size() > 3 && m[0] == '<');
    const size_t gt = m.find('>');
    CHECK(gt != std::string::npos && gt >= 2 && gt <= 4);
    const int pri = std::atoi(m.substr(1, gt - 1).c_str());
    CHECK(pri == (inForm ? f.facility * 8 + f.severity : d.facility * 8 + d.severity));
    CHECK(m.compare(gt + 1, 2, "1 ") == 0);
    std::string_view head[6];
    size_t at = gt + 3;
    for (std::string_view &h : head) {
        const size_t sp = m.find(' ', at);
        CHECK(sp != std::string::npos);
        h = std::string_view(m).substr(at, sp - at);
        at = sp + 1;
    }
    const std::string_view time = head[0], host = head[1], app = head[2], procid = head[3];
    checkHeaderField(host, ringship::kHostMax);
    checkHeaderField(app, ringship::kAppNameMax);
    checkHeaderField(procid, ringship::kProcIdMax);
    CHECK(head[4] == "-" && head[5] == "-");
    const auto cut = [](std::string_view v, size_t max) {
        return v.empty() ? std::string("-") : mapped(v.substr(0, max), asciiByte);
    };
    if (inForm) {
        CHECK(time == clogtools::rfc3339Us(static_cast<time_t>(f.seconds), f.micros));
        CHECK(host == cut(f.host == "-" ? std::string_view() : f.host, ringship::kHostMax));
        CHECK(app == cut(f.tag, ringship::kAppNameMax));
        CHECK(procid == cut(f.pid, ringship::kProcIdMax));
        CHECK(std::string_view(m).substr(at) == f.message);
    } else {
        CHECK(time == "-" && host == cut(d.host, ringship::kHostMax) && app == cut(d.appName, ringship::kAppNameMax) &&
              procid == "-");
        CHECK(std::string_view(m).substr(at) == line);
        // Without a time of its own it is stamped when received.
        f.seconds = kReceived.tv_sec;
        f.micros = kReceived.tv_nsec / 1000;
        f.facility = d.facility;
        f.severity = d.severity;
        f.message = line;
    }

    // Received from the network, the message is the line again: its fields
    // as the header could carry them, the message as a datagram brings it.
    ringsyslogd::Origin from;
    from.host = kSenderAddress;
    from.network = true;
    from.received = kReceived;
    const std::string again = ringsyslogd::lineFor(m.data(), m.size(), from);
    clogtools::LineFields g;
    std::string message;
    readRecord(again, &g, &message);
    Fields want(f);
    want.host = host == "-" ? kSenderAddress : std::string(host);
    want.tag = app == "-" ? "" : mapped(app, tagByte);
    want.pid = procid == "-" ? "" : std::string(procid);
    std::string_view msg = f.message;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0' || msg.back() == '\r')) msg.remove_suffix(1);
    if (msg.substr(0, 3) == "\xef\xbb\xbf") msg.remove_prefix(3);
    want.message = writtenMessage(msg);
    CHECK(Fields(g) == want);
}

// A line of the form: read back, written again and read back as the same
// fields; its stamp as ringcat reads it; shipped.
void checkFormLine(std::string_view line, const ringship::Defaults &d) {
    clogtools::LineFields f;
    CHECK(clogtools::parseLine(line, &f));
    CHECK(f.facility >= 0 && f.facility < clogtools::kFacilityCount && f.severity >= 0 &&
          f.severity < clogtools::kSeverityCount && f.micros >= 0 && f.micros <= 999999);
    const std::string again = clogtools::formatLine(f);
    clogtools::LineFields g;
    std::string message;
    readRecord(again, &g, &message);
    CHECK(Fields(g) == writtenFields(f));

    int64_t us = 0;
    CHECK(ringcat::lineTimeLength(again.data(), again.size(), &us) == 27 && g.time.size() == 27);
    CHECK(us == g.seconds * 1000000 + g.micros);
    checkShipped(line, d);
}

// The record for a datagram: in the form (a line, and a continuation line
// for each newline inside it), with what the datagram could not change kept.
void checkDatagram(std::string_view bytes, bool network, const ringship::Defaults &d) {
    ringsyslogd::Origin from;
    from.host = network ? kSenderAddress : kLocalHost;
    from.network = network;
    from.received = kReceived;
    const std::string line = ringsyslogd::lineFor(bytes.data(), bytes.size(), from);
    clogtools::LineFields f;
    std::string message;
    readRecord(line, &f, &message);
    CHECK(f.time.size() == 27);
    if (!network) CHECK(f.host == kLocalHost);

    std::string_view rest = bytes;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0' || rest.back() == '\r')) rest.remove_suffix(1);
    // "<PRI>": one to three digits, no leading zero, at most 191.
    size_t gt = 1;
    while (gt < rest.size() && gt < 5 && rest[gt] >= '0' && rest[gt] <= '9') ++gt;
    const bool framed = rest.size() > gt && rest[0] == '<' && rest[gt] == '>' && gt > 1 && gt <= 4 &&
                        !(gt > 2 && rest[1] == '0') && std::atoi(std::string(rest.substr(1, gt - 1)).c_str()) <= 191;
    if (framed) {
        const int pri = std::atoi(std::string(rest.substr(1, gt - 1)).c_str());
        CHECK(f.facility == pri >> 3 && f.severity == (pri & 7));
    } else {
        // Kept whole, as user.notice at the time of receipt.
        CHECK(f.facility == 1 && f.severity == 5 && f.tag.empty() && f.pid.empty());
        CHECK(f.seconds == kReceived.tv_sec && f.micros == kReceived.tv_nsec / 1000);
        CHECK(f.message == writtenMessage(rest));
    }
    eachLine(line, [&](std::string_view l) {
        checkFormLine(l, d);
        checkTerminal(l);
    });
}

// The bytes as the fields of a line: lengths of host, tag and pid in the
// first bytes, the time from the next eight.
void checkFormatted(const uint8_t *data, size_t size) {
    if (size < 11) return;
    uint64_t t;
    std::memcpy(&t, data + 3, sizeof t);
    clogtools::LineFields f;
    f.seconds = kFirstSecond + static_cast<int64_t>(t % static_cast<uint64_t>(kLastSecond - kFirstSecond + 1));
    f.micros = static_cast<long>(t >> 40) % 1000000;
    f.facility = data[0] % clogtools::kFacilityCount;
    f.severity = data[1] % clogtools::kSeverityCount;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 11, size - 11);
    const size_t hostLen = std::min<size_t>(data[0] >> 5, rest.size());
    const size_t tagLen = std::min<size_t>(data[1] >> 3, rest.size() - hostLen);
    const size_t pidLen = std::min<size_t>(data[2] & 15, rest.size() - hostLen - tagLen);
    f.host = rest.substr(0, hostLen);
    f.tag = rest.substr(hostLen, tagLen);
    f.pid = rest.substr(hostLen + tagLen, pidLen);
    f.message = rest.substr(hostLen + tagLen + pidLen);
    const std::string line = clogtools::formatLine(f);
    clogtools::LineFields back;
    std::string message;
    readRecord(line, &back, &message);
    CHECK(Fields(back) == writtenFields(f));
    CHECK(back.time == clogtools::rfc3339Us(static_cast<time_t>(f.seconds), f.micros));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Stamps without a zone are read in a zone far from UTC (FUZZ_TZ for another).
    const char *tz = std::getenv("FUZZ_TZ");
    setenv("TZ", tz && *tz ? tz : "<+14>-14", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // ringship's options, from the first words of the same bytes.
    ringship::Defaults d;
    const size_t sp = bytes.find(' ');
    d.appName = std::string(bytes.substr(0, std::min<size_t>(sp, 64)));
    if (d.appName.empty()) d.appName = "ringship";
    d.host = std::string(bytes.substr(sp == std::string_view::npos ? size : sp + 1, 300));
    d.host = d.host.substr(0, d.host.find(' '));
    d.facility = size > 0 ? data[0] % clogtools::kFacilityCount : 1;
    d.severity = size > 1 ? data[1] % clogtools::kSeverityCount : 6;

    checkDatagram(bytes, false, d);
    checkDatagram(bytes, true, d);

    // The bytes as a line someone stored.
    clogtools::LineFields f;
    if (clogtools::parseLine(bytes, &f)) checkFormLine(bytes, d);
    else checkShipped(bytes, d);
    checkStamps(bytes);
    checkTerminal(bytes);
    checkFormatted(data, size);
    return 0;
}
