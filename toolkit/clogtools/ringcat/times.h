// Times for ringcat --since and --until: the stamp the tools put at the
// start of a line, and the forms a user types. All in microseconds since the
// epoch, UTC.
#ifndef RINGCAT_TIMES_H
#define RINGCAT_TIMES_H

#include "clogtime.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <ctime>

namespace ringcat {

class TimeParser {
public:
    TimeParser(const char *s, size_t n) : s_(s), n_(n) {}

    bool digits(int count, int *out) {
        int v = 0;
        for (int k = 0; k < count; ++k) {
            if (i_ >= n_ || s_[i_] < '0' || s_[i_] > '9') return false;
            v = v * 10 + (s_[i_++] - '0');
        }
        *out = v;
        return true;
    }
    bool eat(char c) {
        if (i_ < n_ && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool eatAny(const char *set) {
        if (i_ < n_ && s_[i_] != '\0' && std::strchr(set, s_[i_])) {
            ++i_;
            return true;
        }
        return false;
    }
    bool atEnd() const { return i_ == n_; }
    char peek() const { return i_ < n_ ? s_[i_] : '\0'; }

    // YYYY-MM-DD, checked as a calendar date.
    bool date(int64_t *days) {
        int y, m, d;
        if (!digits(4, &y) || !eat('-') || !digits(2, &m) || !eat('-') || !digits(2, &d)) return false;
        if (!clogtools::validDate(y, m, d)) return false;
        *days = clogtools::daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
        return true;
    }
    // HH:MM, then :SS, which may be left out unless needSeconds.
    bool clock(int64_t *us, bool needSeconds) {
        int h, m, sec = 0;
        if (!digits(2, &h) || !eat(':') || !digits(2, &m)) return false;
        if (needSeconds || peek() == ':') {
            if (!eat(':') || !digits(2, &sec)) return false;
        }
        if (h > 23 || m > 59 || sec > 60) return false;
        *us = ((h * 60 + m) * 60 + static_cast<int64_t>(sec)) * 1000000;
        return true;
    }
    // A fraction of a second after '.': up to 9 digits, kept to the
    // microsecond.
    bool fraction(int64_t *us) {
        *us = 0;
        if (!eat('.')) return true;
        int count = 0;
        int64_t scale = 100000;
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
            if (count < 6) *us += (s_[i_] - '0') * scale;
            scale /= 10;
            ++i_;
            if (++count > 9) return false;
        }
        return count > 0;
    }
    // Z, or an offset +HH:MM / -HH:MM, given as the correction to UTC.
    bool zone(int64_t *offsetUs) {
        *offsetUs = 0;
        if (eatAny("Zz")) return true;
        const char sign = peek();
        if (sign != '+' && sign != '-') return false;
        ++i_;
        int h, m;
        if (!digits(2, &h) || !eat(':') || !digits(2, &m) || h > 23 || m > 59) return false;
        *offsetUs = (h * 60 + m) * 60 * int64_t{1000000};
        if (sign == '+') *offsetUs = -*offsetUs;
        return true;
    }
    size_t pos() const { return i_; }

private:
    const char *s_;
    size_t n_;
    size_t i_ = 0;
};

// A local wall-clock time to UTC, by the zone's rules (TZ, through mktime).
// In the hour that repeats when summer time ends, the zone library picks one
// of the two readings; the search in time tolerates either.
inline bool localToUtc(int64_t y, int mon, int d, int h, int mi, int s, int64_t frac, int64_t *us) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *us = static_cast<int64_t>(t) * 1000000 + frac;
    return true;
}

// An RFC 3339 time at the start of text, as ringlog writes it
// ("2026-12-24T08:06:58.123456Z web: ..."), followed by a space or by the
// end of the text: its length, 0 when there is none.
inline size_t lineTimeLength(const char *text, size_t len, int64_t *us) {
    TimeParser p(text, len < 40 ? len : 40);
    int64_t days, clock, frac, zone;
    if (!p.date(&days) || !p.eatAny("Tt") || !p.clock(&clock, true) || !p.fraction(&frac) || !p.zone(&zone))
        return 0;
    if (p.pos() < len && text[p.pos()] != ' ') return 0;
    *us = days * 86400 * int64_t{1000000} + clock + frac + zone;
    return p.pos();
}

inline bool lineTime(const char *text, size_t len, int64_t *us) { return lineTimeLength(text, len, us) > 0; }

// "2026-12-24T09:06:58.123456+01:00": a time in the local zone (TZ).
inline std::string localRfc3339(int64_t us) {
    const int64_t micros = ((us % 1000000) + 1000000) % 1000000;
    const time_t t = static_cast<time_t>((us - micros) / 1000000);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return clogtools::rfc3339Us(t, static_cast<long>(micros));
    const long off = tm.tm_gmtoff / 60, a = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros),
                  off < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// The midnight that begins the day `back` days before the one now falls
// in, local or UTC.
inline bool midnight(int64_t nowUs, int back, bool utc, int64_t *us) {
    const time_t now = static_cast<time_t>(nowUs / 1000000);
    if (utc) {
        const int64_t day = (nowUs >= 0 ? nowUs : nowUs - 86399999999LL) / 86400000000LL;
        *us = (day - back) * 86400000000LL;
        return true;
    }
    struct tm tm;
    if (!localtime_r(&now, &tm)) return false;
    // mktime normalises the day of the month and finds the zone's offset.
    return localToUtc(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday - back, 0, 0, 0, 0, us);
}

// "-1h30min", "-2d 3h", "+10min": a sum of counts of units, before (-) or
// after (+) now.
inline bool relativeTime(const char *s, int64_t nowUs, int64_t *us) {
    struct Unit {
        const char *name;
        int64_t us;
    };
    static const Unit units[] = {
        {"us", 1},
        {"usec", 1},
        {"ms", 1000},
        {"msec", 1000},
        {"s", 1000000},
        {"sec", 1000000},
        {"secs", 1000000},
        {"second", 1000000},
        {"seconds", 1000000},
        {"m", 60000000},
        {"min", 60000000},
        {"mins", 60000000},
        {"minute", 60000000},
        {"minutes", 60000000},
        {"h", 3600000000LL},
        {"hr", 3600000000LL},
        {"hour", 3600000000LL},
        {"hours", 3600000000LL},
        {"d", 86400000000LL},
        {"day", 86400000000LL},
        {"days", 86400000000LL},
        {"w", 604800000000LL},
        {"week", 604800000000LL},
        {"weeks", 604800000000LL},
        {"M", 2629800000000LL}, // a month of 30.44 days
        {"month", 2629800000000LL},
        {"months", 2629800000000LL},
        {"y", 31557600000000LL}, // a year of 365.25 days
        {"year", 31557600000000LL},
        {"years", 31557600000000LL},
    };
    // At most ten thousand years either way, so that the time and the slack
    // searched around it stay in range.
    constexpr int64_t kMostUs = int64_t{10000} * 366 * 86400000000LL;
    const bool before = s[0] == '-';
    const char *p = s + 1;
    int64_t total = 0;
    int terms = 0;
    while (*p) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        char *end;
        const long long count = std::strtoll(p, &end, 10);
        if (count < 0 || count > 100000000) return false;
        p = end;
        while (*p == ' ') ++p;
        size_t len = 0;
        while ((p[len] >= 'a' && p[len] <= 'z') || (p[len] >= 'A' && p[len] <= 'Z')) ++len;
        const Unit *unit = nullptr;
        for (const Unit &u : units)
            if (std::strlen(u.name) == len && std::strncmp(p, u.name, len) == 0) unit = &u;
        // "M" is the month; other capitals are not units.
        if (!unit) return false;
        if (count > kMostUs / unit->us || total + count * unit->us > kMostUs) return false;
        total += count * unit->us;
        p += len;
        ++terms;
        while (*p == ' ') ++p;
    }
    if (terms == 0) return false;
    *us = before ? nowUs - total : nowUs + total;
    return true;
}

// "@1798185418" or "@1798185418.5": seconds since the epoch.
inline bool epochTime(const char *s, int64_t *us) {
    TimeParser p(s + 1, std::strlen(s + 1));
    int64_t secs = 0;
    int digits = 0, d;
    while (p.peek() >= '0' && p.peek() <= '9') {
        p.digits(1, &d);
        secs = secs * 10 + d;
        if (++digits > 12) return false;
    }
    int64_t frac;
    if (digits == 0 || !p.fraction(&frac) || !p.atEnd()) return false;
    *us = secs * 1000000 + frac;
    return true;
}

// What a user may give: an RFC 3339 time; "YYYY-MM-DD", "YYYY-MM-DD HH:MM"
// or "YYYY-MM-DD HH:MM:SS" in local time, or in UTC with utc set (T may
// stand for the space); "now", "today", "yesterday", "tomorrow" (their
// midnight); "@EPOCH" (seconds); or a time before or after now: "-30s",
// "-10min", "-1h30min", "-2d 3h", "+5min" (also "sec", "m", "hour", "day",
// "week", "M" or "month", "y" or "year" and plurals).
inline bool userTime(const char *s, int64_t nowUs, int64_t *us, bool utc = false) {
    const size_t n = std::strlen(s);
    if (std::strcmp(s, "now") == 0) {
        *us = nowUs;
        return true;
    }
    if (std::strcmp(s, "today") == 0) return midnight(nowUs, 0, utc, us);
    if (std::strcmp(s, "yesterday") == 0) return midnight(nowUs, 1, utc, us);
    if (std::strcmp(s, "tomorrow") == 0) return midnight(nowUs, -1, utc, us);
    if (s[0] == '@') return epochTime(s, us);
    if (s[0] == '-' || s[0] == '+') return relativeTime(s, nowUs, us);
    TimeParser p(s, n);
    int64_t days, clock = 0, frac = 0, zone = 0;
    if (!p.date(&days)) return false;
    bool zoned = false;
    if (!p.atEnd()) {
        if (!p.eatAny(" Tt") || !p.clock(&clock, false)) return false;
        if (!p.atEnd()) {
            // Only a full RFC 3339 time carries a fraction or a zone.
            if (!p.fraction(&frac) || !p.zone(&zone) || !p.atEnd()) return false;
            zoned = true;
        }
    }
    if (zoned || utc) {
        *us = days * 86400 * int64_t{1000000} + clock + frac + zone;
        return true;
    }
    // The calendar date back from the day count, then the zone's rules.
    const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1), m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    return localToUtc(y, m, d, static_cast<int>(clock / 3600000000LL), static_cast<int>(clock / 60000000 % 60),
                      static_cast<int>(clock / 1000000 % 60), 0, us);
}

} // namespace ringcat

#endif
