// Time for the commands: the wall clock, a monotonic clock for intervals,
// RFC 3339 text in UTC with microseconds, and the calendar arithmetic that
// reading such a time needs.
#ifndef CLOGTOOLS_CLOGTIME_H
#define CLOGTOOLS_CLOGTIME_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace clogtools {

inline struct timespec wallClock() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Microseconds since the epoch.
inline int64_t wallClockUs() {
    const struct timespec t = wallClock();
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Milliseconds on a clock that setting the time does not move.
inline long long monotonicMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// "2026-12-24T09:25:38.422417Z".
inline std::string rfc3339Us(time_t seconds, long micros) {
    struct tm tm;
    char buf[64];
    if (!gmtime_r(&seconds, &tm)) return "1970-01-01T00:00:00.000000Z";
    const int year = tm.tm_year + 1900;
    if (year < 0 || year > 9999 || micros < 0 || micros > 999999) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", year, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        return buf;
    }
    // By hand: a daemon stamps every message it stores, and the formatted
    // print costs more than the rest of the stamp.
    auto put = [](char *at, long value, int width) {
        for (int k = width - 1; k >= 0; --k, value /= 10) at[k] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(buf, "0000-00-00T00:00:00.000000Z", 28);
    put(buf, year, 4);
    put(buf + 5, tm.tm_mon + 1, 2);
    put(buf + 8, tm.tm_mday, 2);
    put(buf + 11, tm.tm_hour, 2);
    put(buf + 14, tm.tm_min, 2);
    put(buf + 17, tm.tm_sec, 2);
    put(buf + 20, micros, 6);
    return std::string(buf, 27);
}

inline bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether y-m-d is a date of the calendar.
inline bool validDate(int64_t y, int m, int d) {
    static const int inMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m >= 1 && m <= 12 && d >= 1 && d <= inMonth[m - 1] + (m == 2 && isLeapYear(y));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace clogtools

#endif
