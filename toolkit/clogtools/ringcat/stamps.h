// The stamps lines begin with, for --since and --until, and the levels some
// of those forms carry. Recognised at the start of a line:
//   2026-12-24T08:06:58.123456Z ...     RFC 3339, any zone (the tools' form)
//   [2026-12-25 08:16:30.768] ...       the spdlog sink's default pattern
//   2026-12-25 08:17:33,674 ...         Python logging's asctime
//   Dec 25 08:17:33 ...                 the BSD syslog form (no year)
//   {"time":1798185418123,...}          a JSON record (jsonrecord.h)
// The last three carry no zone: they are read in the local time zone (TZ),
// as the programs that wrote them did. Times are microseconds since the
// epoch, UTC.
#ifndef RINGCAT_STAMPS_H
#define RINGCAT_STAMPS_H

#include "jsonrecord.h"
#include "times.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace ringcat {

// "YYYY-MM-DD HH:MM:SS" then, after sep, up to `fracDigits` digits of a
// fraction (sep 0: none), read in local time.
inline bool localStamp(TimeParser &p, char sep, int64_t *us) {
    int y, mo, d, h, mi, s;
    if (!p.digits(4, &y) || !p.eat('-') || !p.digits(2, &mo) || !p.eat('-') || !p.digits(2, &d)) return false;
    if (!clogtools::validDate(y, mo, d) || !p.eat(' ')) return false;
    if (!p.digits(2, &h) || !p.eat(':') || !p.digits(2, &mi) || !p.eat(':') || !p.digits(2, &s)) return false;
    if (h > 23 || mi > 59 || s > 60) return false;
    int64_t frac = 0;
    if (sep != 0 && p.eat(sep)) {
        int64_t scale = 100000;
        int count = 0;
        while (p.peek() >= '0' && p.peek() <= '9') {
            int digit;
            p.digits(1, &digit);
            if (count++ < 6) frac += digit * scale, scale /= 10;
            if (count > 9) return false;
        }
        if (count == 0) return false;
    }
    return localToUtc(y, mo, d, h, mi, s, frac, us);
}

// Month from its English abbreviation, any case; 0 when it is none.
inline int monthOf(const char *s) {
    static const char names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    char low[3];
    for (int k = 0; k < 3; ++k) low[k] = static_cast<char>(s[k] | 0x20);
    for (int m = 0; m < 12; ++m)
        if (std::memcmp(names + 3 * m, low, 3) == 0) return m + 1;
    return 0;
}

// "Mmm dd hh:mm:ss" (the day may be padded with a space), in local time. The
// year is the latest that puts the stamp no more than a day after now (the
// sender's clock may run ahead of ours): "Jan  1 00:00:01" read a minute
// before the new year is next year's, "Dec 25" read on Dec 23 last year's.
inline bool bsdStamp(const char *text, size_t len, int64_t nowUs, int64_t *us) {
    if (len < 15) return false;
    const int mon = monthOf(text);
    if (mon == 0 || text[3] != ' ') return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!(text[4] == ' ' || digit(text[4])) || !digit(text[5]) || text[6] != ' ') return false;
    const int day = (text[4] == ' ' ? 0 : (text[4] - '0') * 10) + (text[5] - '0');
    TimeParser p(text + 7, 8);
    int64_t clock;
    if (!p.clock(&clock, true) || !p.atEnd()) return false;
    if (len > 15 && text[15] != ' ') return false;
    const time_t now = static_cast<time_t>(nowUs / 1000000);
    struct tm local;
    if (!localtime_r(&now, &local)) return false;
    const int h = static_cast<int>(clock / 3600000000LL), mi = static_cast<int>(clock / 60000000 % 60),
              s = static_cast<int>(clock / 1000000 % 60);
    for (int64_t y = local.tm_year + 1900 + 1; y >= local.tm_year + 1900 - 1; --y) {
        if (!clogtools::validDate(y, mon, day)) continue;
        if (localToUtc(y, mon, day, h, mi, s, 0, us) && *us <= nowUs + 86400000000LL) return true;
    }
    return false;
}

// The severity (0 emerg .. 7 debug) a line written with the spdlog sink's
// or Python logging's usual formats carries: spdlog's "[stamp] [name]
// [level] " (the name may be absent), Python's "stamp LEVEL ...", "stamp -
// name - LEVEL - ..." and "LEVEL:name:...". -1 when there is none.
inline int levelWord(const char *w, size_t n, bool upper) {
    struct Level {
        const char *name;
        int severity;
    };
    static const Level lower[] = {{"trace", 7}, {"debug", 7}, {"info", 6},     {"warning", 4},
                                  {"warn", 4},  {"error", 3}, {"critical", 2}};
    static const Level caps[] = {{"DEBUG", 7}, {"INFO", 6},     {"WARNING", 4}, {"WARN", 4},
                                 {"ERROR", 3}, {"CRITICAL", 2}, {"FATAL", 2}};
    for (const Level &l : upper ? caps : lower)
        if (std::strlen(l.name) == n && std::memcmp(l.name, w, n) == 0) return l.severity;
    return -1;
}

inline int foreignSeverity(const char *text, size_t len) {
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    int64_t us;
    if (len > 0 && text[0] == '[') {
        TimeParser p(text + 1, len - 1 < 32 ? len - 1 : 32);
        if (!localStamp(p, '.', &us) || !p.eat(']')) return -1;
        size_t at = 1 + p.pos();
        // Up to two bracketed words: the logger's name, then the level.
        for (int k = 0; k < 2 && at + 2 < len && text[at] == ' ' && text[at + 1] == '['; ++k) {
            const char *w = text + at + 2;
            const char *close = static_cast<const char *>(std::memchr(w, ']', len - at - 2));
            if (!close) return -1;
            const int sev = levelWord(w, static_cast<size_t>(close - w), false);
            if (sev >= 0) return sev;
            at = static_cast<size_t>(close - text) + 1;
        }
        return -1;
    }
    size_t at = 0;
    if (len > 0 && text[0] >= '0' && text[0] <= '9') {
        TimeParser p(text, len < 32 ? len : 32);
        if (!localStamp(p, ',', &us)) return -1;
        at = p.pos();
        // The first upper-case word of the next four: "INFO", "- app - INFO -".
        for (int k = 0; k < 4 && at < len; ++k) {
            while (at < len && (text[at] == ' ' || text[at] == '-' || text[at] == ':')) ++at;
            size_t end = at;
            while (end < len && text[end] != ' ' && text[end] != ':') ++end;
            const int sev = levelWord(text + at, end - at, true);
            if (sev >= 0) return sev;
            at = end;
        }
        return -1;
    }
    // "ERROR:name:message", logging.basicConfig's form.
    size_t end = 0;
    while (end < len && end < 9 && isUpper(text[end])) ++end;
    if (end < len && text[end] == ':') return levelWord(text, end, true);
    return -1;
}

// The time a line is stamped with, in any of the forms above; false when it
// begins with none. nowUs places a yearless stamp.
inline bool lineStamp(const char *text, size_t len, int64_t nowUs, int64_t *us) {
    if (len == 0) return false;
    if (lineTime(text, len, us)) return true;
    if (text[0] == '{') {
        JsonRecord rec;
        if (!readJsonRecord(text, len, &rec) || !rec.haveTime) return false;
        *us = rec.timeUs;
        return true;
    }
    if (text[0] == '[') {
        TimeParser p(text + 1, len - 1 < 32 ? len - 1 : 32);
        return localStamp(p, '.', us) && p.eat(']');
    }
    if (text[0] >= '0' && text[0] <= '9') {
        TimeParser p(text, len < 32 ? len : 32);
        return localStamp(p, ',', us) && (p.atEnd() || p.peek() == ' ');
    }
    return bsdStamp(text, len, nowUs, us);
}

} // namespace ringcat

#endif
