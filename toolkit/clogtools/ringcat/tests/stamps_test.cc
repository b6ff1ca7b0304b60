// The stamps and levels ringcat reads at the start of a line, in time zones
// far from UTC. The expected times were worked out apart, from the zones'
// published rules.
#include "stamps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Holds TZ at one value for as long as the object lives, then puts back what was there. TZ belongs
// to the whole process, so where two of these overlap, the later one must end first.
class Zone {
public:
    explicit Zone(const char *tz) {
        const char *old = std::getenv("TZ");
        // The text is copied before setenv runs, since that call may invalidate the pointer getenv
        // gave. hadOld_ keeps an unset TZ apart from one set to an empty string.
        if (old) old_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        // The C library caches the zone. mktime rereads TZ by itself, but localtime_r need not, so
        // without this call a conversion could still use the previous zone.
        tzset();
    }
    ~Zone() {
        // Unset and empty are different settings: unset means the system's default zone, so it has
        // to be restored by unsetenv.
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// One line of text read in zone tz. When found is false, us is only a filler and is not compared.
struct StampCase {
    const char *tz;
    const char *line;
    int64_t nowUs;  // where a yearless stamp is placed
    bool found;
    int64_t us;
};

// New York is at UTC-5 in December, so this is 13:17:33Z.
constexpr int64_t kXmas2026NY = 1798204653000000;  // 2026-12-25 08:17:33 New York

TEST(Stamps, EachFormInItsZone) {
    // The yearless rows fix how a year is chosen. With the clock at midnight on Dec 24, a Dec 25
    // 08:17:33 stamp would lie over 32 hours ahead, so it goes to 2025, exactly 365 days before
    // kXmas2026NY. At 23:59 on Dec 31, a stamp of Jan 1 00:00:01 is just 61 seconds ahead and goes
    // to the coming year. The July row needs the summer offset: 12:00 in New York is then 16:00Z,
    // not 17:00Z.
    const StampCase cases[] = {
        // The tools' own form carries its zone: TZ does not matter.
        {"Asia/Tokyo", "2026-12-25T08:17:33.674000Z web: x", 0, true, 1798186653674000},
        {"Asia/Tokyo", "2026-12-25T08:17:33+01:00 x", 0, true, 1798183053000000},
        // spdlog's default pattern, with and without a logger name.
        {"Asia/Tokyo", "[2026-12-25 08:16:30.768] [app] [error] boom", 0, true, 1798154190768000},
        {"Asia/Tokyo", "[2026-12-25 08:16:30.768] [info] up", 0, true, 1798154190768000},
        {"Asia/Tokyo", "[2026-12-25 08:16:30] x", 0, true, 1798154190000000},
        {"Asia/Tokyo", "[2026-12-25 08:16:30.768 x", 0, false, 0},
        // Python logging's asctime.
        {"America/New_York", "2026-12-25 08:17:33,674 ERROR disk full", 0, true, 1798204653674000},
        {"America/New_York", "2026-12-25 08:17:33,674", 0, true, 1798204653674000},
        {"America/New_York", "2026-07-04 12:00:00,000 - app - INFO - summer", 0, true, 1783180800000000},
        {"America/New_York", "2026-12-25 08:17:33,674x", 0, false, 0},
        // BSD syslog, the year from the clock.
        {"America/New_York", "Dec 25 08:17:33 host sshd[1]: hi", kXmas2026NY + 3600000000LL, true, kXmas2026NY},
        {"America/New_York", "dec 25 08:17:33 host x", kXmas2026NY, true, kXmas2026NY},
        {"America/New_York", "Dec 25 08:17:33 host x", 1798088400000000 /* Dec 24 */, true, 1766668653000000},
        {"America/New_York", "Jan  1 00:00:01 host x", 1798779540000000 /* Dec 31 23:59 */, true,
         1798779601000000},
        {"America/New_York", "Feb 30 00:00:01 host x", kXmas2026NY, false, 0},
        {"America/New_York", "Dec 25 8:17:33 host x", kXmas2026NY, false, 0},
        {"America/New_York", "plain text", kXmas2026NY, false, 0},
        {"America/New_York", "", kXmas2026NY, false, 0},
    };
    for (const StampCase &c : cases) {
        Zone zone(c.tz);
        // No row expects -1, so a call that reports a stamp without storing a time fails the
        // comparison below.
        int64_t us = -1;
        EXPECT_EQ(ringcat::lineStamp(c.line, std::strlen(c.line), c.nowUs, &us), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(us, c.us) << c.line;
        }
    }
}

TEST(Stamps, UserTimesWithoutAZoneAreLocal) {
    // Tokyo is nine hours ahead of UTC all year, so local midnight on the 25th is 15:00Z on the
    // 24th.
    Zone zone("Asia/Tokyo");
    int64_t us = 0;
    ASSERT_TRUE(ringcat::userTime("2026-12-25", 0, &us));
    EXPECT_EQ(us, 1798124400000000);
    ASSERT_TRUE(ringcat::userTime("2026-12-25 08:00", 0, &us));
    EXPECT_EQ(us, 1798153200000000);
    // With utc set, the same text means 08:00Z, which is 32400 seconds later than the Tokyo
    // reading above.
    ASSERT_TRUE(ringcat::userTime("2026-12-25 08:00", 0, &us, true));
    EXPECT_EQ(us, 1798185600000000);
    // A written zone wins over TZ, even with utc left false.
    ASSERT_TRUE(ringcat::userTime("2026-12-25T08:00:00Z", 0, &us));
    EXPECT_EQ(us, 1798185600000000);
}

// A time typed as a span before now: at most ten thousand years back, never
// a number too large to hold.
TEST(Stamps, TimesBeforeNowStayInRange) {
    int64_t us = 0;
    ASSERT_TRUE(ringcat::userTime("-2h", kXmas2026NY, &us));
    EXPECT_EQ(us, kXmas2026NY - 7200000000LL);
    // Just inside the limit: 520000 weeks are 3640000 days, and relativeTime allows 3660000. The
    // result is negative, long before the epoch.
    ASSERT_TRUE(ringcat::userTime("-520000w", kXmas2026NY, &us));
    EXPECT_EQ(us, kXmas2026NY - 520000 * 604800000000LL);
    // Each count passes the cap of 100000000 but exceeds what its unit allows, about 522857 weeks
    // or 3660000 days. That test divides the limit by the unit before anything is multiplied;
    // 100000000 weeks in microseconds would overflow int64_t.
    for (const char *far : {"-100000000w", "-100000000d", "-4000000days"}) {
        EXPECT_FALSE(ringcat::userTime(far, kXmas2026NY, &us)) << far;
    }
}

TEST(Stamps, LevelsOfTheSinksUsualFormats) {
    Zone zone("UTC");
    // Severities are syslog numbers, from 2 for critical to 7 for trace, and -1 means no level was
    // recognised. A level must be the whole word, so "errors" gives -1, and the tools' own line
    // form gives -1 even with "daemon.err" in it.
    const struct {
        const char *line;
        int severity;
    } cases[] = {
        {"[2026-12-25 08:16:30.768] [app] [error] boom", 3},
        {"[2026-12-25 08:16:30.768] [warning] low", 4},
        {"[2026-12-25 08:16:30.768] [app] [critical] down", 2},
        {"[2026-12-25 08:16:30.768] [app] [trace] t", 7},
        {"[2026-12-25 08:16:30.768] [app] [errors] x", -1},
        {"2026-12-25 08:17:33,674 ERROR disk full", 3},
        {"2026-12-25 08:17:33,674 - app - WARNING - low", 4},
        {"2026-12-25 08:17:33,674 app ERRORS", -1},
        {"CRITICAL:root:down", 2},
        {"INFO:app:up", 6},
        {"ERROR is a word", -1},
        {"2026-12-25T08:17:33.674000Z web1 daemon.err x: y", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(ringcat::foreignSeverity(c.line, std::strlen(c.line)), c.severity) << c.line;
}

} // namespace

namespace {

// Days and their midnights in zones on both sides of UTC, and the combined
// and epoch forms; the expected times worked out from the zones' rules.
TEST(Stamps, DaysEpochsAndCombinedSpans) {
    // 2026-12-25T03:30:00Z: in Tokyo (UTC+9) 12:30 on the 25th, in Los
    // Angeles (UTC-8) 19:30 on the 24th.
    const int64_t now = 1798169400000000;
    // Units are matched by case, so "-1M" is a month of 2629800 seconds, not a minute. Spaces may
    // stand after the sign, between count and unit, and between terms: "-2d 3h" is 172800 + 10800
    // = 183600 seconds.
    const struct {
        const char *tz, *word;
        bool utc;
        int64_t us;
    } cases[] = {
        {"Asia/Tokyo", "today", false, 1798124400000000},          // 2026-12-24T15:00:00Z
        {"Asia/Tokyo", "yesterday", false, 1798038000000000},      // 2026-12-23T15:00:00Z
        {"Asia/Tokyo", "tomorrow", false, 1798210800000000},       // 2026-12-25T15:00:00Z
        {"America/Los_Angeles", "today", false, 1798099200000000}, // 2026-12-24T08:00:00Z
        {"America/Los_Angeles", "today", true, 1798156800000000},  // 2026-12-25T00:00:00Z
        {"UTC", "yesterday", false, 1798070400000000},
        {"UTC", "@1798099500", false, 1798099500000000},
        {"UTC", "@1798099500.25", false, 1798099500250000},
        {"UTC", "-1h30min", false, now - 5400000000LL},
        {"UTC", "-2d 3h", false, now - 183600000000LL},
        {"UTC", "- 1 h 1 s", false, now - 3601000000LL},
        {"UTC", "+10min", false, now + 600000000LL},
        {"UTC", "-1M", false, now - 2629800000000LL},
        {"UTC", "-1y2w", false, now - 31557600000000LL - 1209600000000LL},
        {"UTC", "-250ms", false, now - 250000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.word);
        Zone zone(c.tz);
        int64_t us = 0;
        // A failed ASSERT leaves the whole test, but zone's destructor still runs and restores TZ.
        ASSERT_TRUE(ringcat::userTime(c.word, now, &us, c.utc));
        EXPECT_EQ(us, c.us);
    }
    int64_t us;
    // "-6000y5000y" is refused for its sum: each term fits alone, but together they make 4017750
    // days against the 3660000 allowed. "-1" and "-1h30" end in a count with no unit, "@1." has a
    // point with no digits after it, and "Today" fails because the words are matched by case.
    for (const char *bad : {"-", "+", "-1", "-h", "-1h30", "-1hh", "-1H", "@", "@12x", "@-5", "@1.", "Today",
                            "-6000y5000y", "-1h,30min"})
        EXPECT_FALSE(ringcat::userTime(bad, now, &us)) << bad;
}

// JSON records: only one whole, well-formed object in UTF-8 is one; its
// level, time and message as the loggers write them.
TEST(Stamps, JsonRecords) {
    // A numeric "level" runs on the loggers' own scale, where 30 is info and 35 still counts as
    // info, while a numeric "severity" is already a syslog number. "severity" outranks "level",
    // "time" outranks "timestamp", and "message" outranks "msg". Numeric times are milliseconds,
    // so 1798099500123.5 becomes 1798099500123500. Raw strings leave the escapes for the reader to
    // decode; the rows with bad bytes need ordinary literals to hold them.
    const struct {
        const char *text;
        bool record;
        int severity;
        int64_t us; // -1: no time
        const char *message;
    } cases[] = {
        {R"({"level":30,"time":1798099500123,"msg":"m"})", true, 6, 1798099500123000, "m"},
        {R"({"level":35,"time":1798099500123.5,"msg":"m"})", true, 6, 1798099500123500, "m"},
        {R"({"level":10})", true, 7, -1, nullptr},
        {R"({"level":45})", true, 4, -1, nullptr},
        {R"({"level":60})", true, 2, -1, nullptr},
        {R"({"level":"WARN","timestamp":"2026-12-24T08:05:00.5+01:00"})", true, 4, 1798095900500000, nullptr},
        {R"({"level":"silly"})", true, 7, -1, nullptr},
        {R"({"level":"notice"})", true, 5, -1, nullptr},
        {R"({"level":"3"})", true, -1, -1, nullptr},
        {R"({"level":"bogus"})", true, -1, -1, nullptr},
        {R"({"severity":"crit","level":30})", true, 2, -1, nullptr},
        {R"({"severity":3})", true, 3, -1, nullptr},
        {R"({"time":"2026-12-24T08:05:00Z","timestamp":1})", true, -1, 1798099500000000, nullptr},
        {R"({"time":"yesterday"})", true, -1, -1, nullptr},
        {R"({"msg":"a","message":"b"})", true, -1, -1, "b"},
        {R"({"msg":"tab\there \u00e9 \ud83d\ude00 \"q\" \\ \/"})", true, -1, -1, "tab\there \xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ /"},
        {R"( { "a" : [ { } , [ ] , -0.5e-3 , "x" ] , "msg" : "m" }  )", true, -1, -1, "m"},
        {R"({})", true, -1, -1, nullptr},
        // Not one whole object.
        {R"({"a":1} x)", false, 0, 0, nullptr},
        {R"({"a":1}{"b":2})", false, 0, 0, nullptr},
        {R"({"a":1,})", false, 0, 0, nullptr},
        {R"({"a":01})", false, 0, 0, nullptr},
        {R"({"a":"\ud83d"})", false, 0, 0, nullptr},
        {R"({"a":"\x"})", false, 0, 0, nullptr},
        {"{\"a\":\"\xc3\"}", false, 0, 0, nullptr},
        {"{\"a\":\"\xe0\x80\xaf\"}", false, 0, 0, nullptr},
        {"{\"a\":\"\x01\"}", false, 0, 0, nullptr},
        {R"({"a":tru})", false, 0, 0, nullptr},
        {R"([1,2])", false, 0, 0, nullptr},
        {R"({"a":1)", false, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh record for each row, so that no field set by an earlier row can satisfy a later
        // one.
        ringcat::JsonRecord r;
        ASSERT_EQ(ringcat::readJsonRecord(c.text, std::strlen(c.text), &r), c.record);
        // For refused text only the verdict is checked, so the other columns of those rows are
        // fillers.
        if (!c.record) continue;
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.haveTime, c.us >= 0);
        if (c.us >= 0) {
            EXPECT_EQ(r.timeUs, c.us);
        }
        EXPECT_EQ(r.haveMessage, c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(r.message, c.message);
        }
    }
    // Nesting as deep as no logger writes is refused, not recursed into.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance, so the text is well-formed JSON and only its depth of 100000 arrays
    // can be the ground for refusal. A reader that recursed once per level could exhaust the stack
    // here.
    EXPECT_FALSE(ringcat::readJsonRecord(deep.data(), deep.size(), nullptr));
}

} // namespace
