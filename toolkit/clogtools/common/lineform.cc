/*
 * Turns a log record into the one-line text form and back, with the names and numbers of
 * facilities and severities looked up in fixed tables. appendLine builds the stamp, host, priority
 * and tag part once, then writes one output line for each line of the message. parseLine walks the
 * same fields from left to right, each step starting where the one before it ended, and its string
 * views point into the caller's text, which must outlive them. Both directions share the character
 * tests and parseTagPrefix, so a change to either affects what is written and what is read back.
 */
#include "lineform.h"

#include "clogtime.h"

#include <cstdio>
#include <vector>

namespace clogtools {

namespace {

// A name's position is its number, as lookUp returns the index and facilityName indexes by it: the
// order must not change.
const char *const kFacilities[kFacilityCount] = {
    "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
    "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "audit",  "alert",  "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7",
};
const char *const kSeverities[kSeverityCount] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

struct Alias {
    const char *name;
    int value;
};
const Alias kFacilityAliases[] = {{"security", 4}};
const Alias kSeverityAliases[] = {{"panic", 0}, {"error", 3}, {"warn", 4}};

// What a continuation line's priority ends with.
constexpr char kContinuationMark = '+';

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A small decimal number, digits only.
int smallNumber(std::string_view w, int limit) {
    // At most three digits, so the sum cannot overflow. Leading zeros pass: "003" is 3.
    if (w.empty() || w.size() > 3) return -1;
    int v = 0;
    for (char c : w) {
        if (!isDigit(c)) return -1;
        v = v * 10 + (c - '0');
    }
    return v < limit ? v : -1;
}

// Names go first, then aliases, then decimal numbers below the table's size: for severities "err"
// and "error" both give 3, "7" gives 7 and "8" gives -1.
template <size_t N, size_t A>
int lookUp(std::string_view w, const char *const (&names)[N], const Alias (&aliases)[A]) {
    for (size_t i = 0; i < N; ++i)
        if (w == names[i]) return static_cast<int>(i);
    for (const Alias &a : aliases)
        if (w == a.name) return a.value;
    return smallNumber(w, static_cast<int>(N));
}

// Compared unsigned, since a byte from 0x80 up may be negative as a char and would then fail the
// test against the space. Such bytes, as in UTF-8 names, are kept in a host.
bool isHostChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7f;
}

bool isPidChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7f && c != ']';
}

// Appends text with each byte for which keep() fails replaced by `with`.
template <class Keep>
void appendMapped(std::string &out, std::string_view text, Keep keep, char with) {
    // Replaced byte by byte, so the length stays the same: a two-byte UTF-8 character in a tag
    // becomes "__".
    for (char c : text) out += keep(c) ? c : with;
}

// Reads exactly n digits at `at`; *out is set only on success. The bounds are checked here, so a
// caller may ask beyond the end of s.
bool digits(std::string_view s, size_t at, size_t n, int *out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!isDigit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// "2026-12-24T09:25:38.422417Z" at the start of s: its length, 0 when s does
// not start with such a stamp.
size_t parseStamp(std::string_view s, int64_t *seconds, long *micros) {
    int Y, M, D, h, m, sec;
    // The shortest stamp, without a fraction, has 20 characters. The size is tested before s[4],
    // so the fixed positions up to 18 can be indexed without further checks.
    if (!digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &M) || s[7] != '-' ||
        !digits(s, 8, 2, &D) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &m) ||
        s[16] != ':' || !digits(s, 17, 2, &sec))
        return 0;
    // Second 60, a leap second, is accepted and counted below as 59, so that it does not run into
    // the next minute.
    if (!validDate(Y, M, D) || h > 23 || m > 59 || sec > 60) return 0;
    size_t i = 19;
    long us = 0;
    if (i < s.size() && s[i] == '.') {
        size_t n = 0;
        // Digits after the sixth are counted but dropped, not rounded: ".1234567" gives 123456.
        for (++i; i < s.size() && isDigit(s[i]); ++i, ++n)
            if (n < 6) us = us * 10 + (s[i] - '0');
        if (n == 0 || n > 9) return 0;
        // A short fraction is scaled up to microseconds: ".5" has n = 1 and is multiplied by 10
        // five times, giving 500000.
        for (; n < 6; ++n) us *= 10;
    }
    if (i >= s.size() || s[i] != 'Z') return 0;
    *seconds = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 +
               (sec == 60 ? 59 : sec);
    *micros = us;
    return i + 1;
}

// The word of s from `at` up to the next space (or the end).
std::string_view word(std::string_view s, size_t at) {
    // `at` may equal s.size(), which gives an empty word; beyond that substr would throw, so
    // callers check the position first.
    const size_t sp = s.find(' ', at);
    return s.substr(at, (sp == std::string_view::npos ? s.size() : sp) - at);
}

} // namespace

const char *facilityName(int facility) {
    return facility >= 0 && facility < kFacilityCount ? kFacilities[facility] : nullptr;
}

const char *severityName(int severity) {
    return severity >= 0 && severity < kSeverityCount ? kSeverities[severity] : nullptr;
}

int facilityNumber(std::string_view word) { return lookUp(word, kFacilities, kFacilityAliases); }

int severityNumber(std::string_view word) { return lookUp(word, kSeverities, kSeverityAliases); }

bool parsePriority(std::string_view word, int *facility, int *severity) {
    const size_t dot = word.find('.');
    if (dot == std::string_view::npos) {
        const int s = severityNumber(word);
        if (s < 0) return false;
        *severity = s;
        return true;
    }
    // Both halves are looked up before either result is stored, so a bad severity leaves *facility
    // unchanged too.
    const int f = facilityNumber(word.substr(0, dot));
    const int s = severityNumber(word.substr(dot + 1));
    if (f < 0 || s < 0) return false;
    *facility = f;
    *severity = s;
    return true;
}

// *tag and *pid are set only when a prefix is found; on 0 they keep what they held, so a caller
// that reads them then must clear them first.
size_t parseTagPrefix(std::string_view text, std::string_view *tag, std::string_view *pid) {
    size_t i = 0;
    while (i < text.size() && isTagChar(text[i])) ++i;
    const size_t tagEnd = i;
    if (tagEnd == 0) return 0;
    size_t pidStart = 0, pidEnd = 0;
    if (i < text.size() && text[i] == '[') {
        pidStart = ++i;
        while (i < text.size() && isPidChar(text[i])) ++i;
        // An unclosed or empty bracket, as in "app[]: x", makes the whole text a message.
        if (i >= text.size() || text[i] != ']' || i == pidStart) return 0;
        pidEnd = i++;
    }
    if (i >= text.size() || text[i] != ':') return 0;
    ++i;
    if (i < text.size()) {
        if (text[i] != ' ') return 0;
        ++i;
    }
    *tag = text.substr(0, tagEnd);
    *pid = text.substr(pidStart, pidEnd - pidStart);
    // Only the tag is emptied, the returned length still covers the dash: "-: key: value" gives 3,
    // and "key: value" is left as the message.
    if (*tag == "-") *tag = std::string_view();
    return i;
}

namespace {

// One line of a record: head is "TIME HOST FACILITY.SEVERITY" (with the mark
// on continuation lines), tagged whether "TAG[PID]: " follows it.
void appendOneLine(std::string &out, std::string_view head, std::string_view tagPart, std::string_view text) {
    out += head;
    out += ' ';
    out += tagPart;
    const size_t start = out.size();
    for (char c : text) out += c == '\0' ? ' ' : c;
    // The message as written, not as given, is what would read as a tag.
    std::string_view t, p;
    // With NUL bytes already turned into spaces, "key:" NUL "value" has become "key: value" and
    // gets the "-: " in front. A message that itself starts with "-: " gets a second one, of which
    // reading removes just the first.
    if (tagPart.empty() && parseTagPrefix(std::string_view(out).substr(start), &t, &p) > 0)
        out.insert(start, "-: ");
}

} // namespace

void appendLine(std::string &out, const LineFields &f) {
    std::string head = rfc3339Us(static_cast<time_t>(f.seconds), f.micros);
    head += ' ';
    if (f.host.empty()) head += '-';
    else appendMapped(head, f.host, isHostChar, '_');
    head += ' ';
    const char *fac = facilityName(f.facility), *sev = severityName(f.severity);
    // A number outside its table is written as user or notice, so the line stays readable by
    // parseLine.
    head += fac ? fac : "user";
    head += '.';
    head += sev ? sev : "notice";
    std::string tagPart;
    if (!f.tag.empty() || !f.pid.empty()) {
        // The dash holds the tag's place when only a pid is given, because parseTagPrefix refuses
        // a text that starts with a bracket.
        if (f.tag.empty()) tagPart += '-';
        else appendMapped(tagPart, f.tag, isTagChar, '_');
        if (!f.pid.empty()) {
            tagPart += '[';
            appendMapped(tagPart, f.pid, isPidChar, '_');
            tagPart += ']';
        }
        tagPart += ": ";
    }
    std::string_view rest = f.message;
    // A final newline ends the last line, as in a text file.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    // Without a newline nl is npos, and substr then takes the whole rest.
    size_t nl = rest.find('\n');
    appendOneLine(out, head, tagPart, rest.substr(0, nl));
    if (nl == std::string_view::npos) return;
    // Added only after the first line is out, so that each further line carries the mark, right
    // behind the severity.
    head += kContinuationMark;
    while (nl != std::string_view::npos) {
        // nl counts from the start of rest, so this drops the line just written and its newline.
        // "a\n\nb" gives "a", an empty continuation line and "b".
        rest.remove_prefix(nl + 1);
        nl = rest.find('\n');
        out += '\n';
        appendOneLine(out, head, tagPart, rest.substr(0, nl));
    }
}

std::string formatLine(const LineFields &f) {
    std::string out;
    // Only a starting capacity to save reallocations; the string still grows when the record needs
    // more, as with many continuation lines.
    out.reserve(64 + f.host.size() + f.tag.size() + f.message.size());
    appendLine(out, f);
    return out;
}

bool parseLine(std::string_view line, LineFields *f) {
    size_t i = parseStamp(line, &f->seconds, &f->micros);
    if (i == 0 || i >= line.size() || line[i] != ' ') return false;
    f->time = line.substr(0, i);
    f->host = word(line, ++i);
    // Two spaces after the stamp give an empty word here, and the line is refused.
    if (f->host.empty()) return false;
    for (char c : f->host)
        if (!isHostChar(c)) return false;
    i += f->host.size();
    // The word ended at a space or at the line's end; at the end there is no priority, so the line
    // is not in the form.
    if (i >= line.size()) return false;
    const std::string_view pri = word(line, ++i);
    const size_t dot = pri.find('.');
    if (dot == std::string_view::npos) return false;
    // Names only: the form writes no numbers.
    const std::string_view fac = pri.substr(0, dot);
    std::string_view sev = pri.substr(dot + 1);
    f->continued = !sev.empty() && sev.back() == kContinuationMark;
    if (f->continued) sev.remove_suffix(1);
    // Cleared because the loops below run only while the field is negative: the defaults of
    // LineFields, or values from an earlier line, would skip the search.
    f->facility = f->severity = -1;
    // The names' lengths measured once: every line read is looked up here.
    static const std::vector<std::string_view> facilities(kFacilities, kFacilities + kFacilityCount),
        severities(kSeverities, kSeverities + kSeverityCount);
    // Aliases are not tried either: "daemon.error" is refused here, though parsePriority takes it.
    for (int k = 0; k < kFacilityCount && f->facility < 0; ++k)
        if (fac == facilities[static_cast<size_t>(k)]) f->facility = k;
    for (int k = 0; k < kSeverityCount && f->severity < 0; ++k)
        if (sev == severities[static_cast<size_t>(k)]) f->severity = k;
    if (f->facility < 0 || f->severity < 0) return false;
    i += pri.size();
    // A line may end right after the priority; its message is then empty.
    if (i < line.size()) {
        if (line[i] != ' ') return false;
        ++i;
    }
    std::string_view rest = line.substr(i);
    // Must come before parseTagPrefix, which leaves both alone when there is no tag; a reused *f
    // would otherwise keep the previous line's.
    f->tag = f->pid = std::string_view();
    rest.remove_prefix(parseTagPrefix(rest, &f->tag, &f->pid));
    f->message = rest;
    return true;
}

// Times are compared as text, so "38.4Z" and "38.400000Z" differ though they name the same
// instant. prev.continued is not asked for, which lets a record run over many lines when each is
// compared with the one before it.
bool continues(const LineFields &prev, const LineFields &next) {
    return next.continued && next.time == prev.time && next.host == prev.host && next.facility == prev.facility &&
           next.severity == prev.severity && next.tag == prev.tag && next.pid == prev.pid;
}

bool mayContinue(std::string_view line) {
    // The priority is the third word; the stamp and host hold no spaces.
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    const size_t c = line.find(' ', b + 1);
    const size_t end = c == std::string_view::npos ? line.size() : c;
    // The first test refuses an empty third word. True is only a hint: "a b c+" passes here, but
    // parseLine refuses it.
    return end > b + 1 && line[end - 1] == kContinuationMark;
}

} // namespace clogtools
