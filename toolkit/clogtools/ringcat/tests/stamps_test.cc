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

class Zone {
public:
    explicit Zone(const char *tz) {
        const char *old = std::getenv("TZ");
        if (old) old_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

struct StampCase {
    const char *tz;
    const char *line;
    int64_t nowUs;  // where a yearless stamp is placed
    bool found;
    int64_t us;
};

constexpr int64_t kXmas2026NY = 1798204653000000;  // 2026-12-25 08:17:33 New York

TEST(Stamps, EachFormInItsZone) {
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
        int64_t us = -1;
        EXPECT_EQ(ringcat::lineStamp(c.line, std::strlen(c.line), c.nowUs, &us), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(us, c.us) << c.line;
        }
    }
}

TEST(Stamps, UserTimesWithoutAZoneAreLocal) {
    Zone zone("Asia/Tokyo");
    int64_t us = 0;
    ASSERT_TRUE(ringcat::userTime("2026-12-25", 0, &us));
    EXPECT_EQ(us, 1798124400000000);
    ASSERT_TRUE(ringcat::userTime("2026-12-25 08:00", 0, &us));
    EXPECT_EQ(us, 1798153200000000);
    ASSERT_TRUE(ringcat::userTime("2026-12-25 08:00", 0, &us, true));
    EXPECT_EQ(us, 1798185600000000);
    ASSERT_TRUE(ringcat::userTime("2026-12-25T08:00:00Z", 0, &us));
    EXPECT_EQ(us, 1798185600000000);
}

// A time typed as a span before now: at most ten thousand years back, never
// a number too large to hold.
TEST(Stamps, TimesBeforeNowStayInRange) {
    int64_t us = 0;
    ASSERT_TRUE(ringcat::userTime("-2h", kXmas2026NY, &us));
    EXPECT_EQ(us, kXmas2026NY - 7200000000LL);
    ASSERT_TRUE(ringcat::userTime("-520000w", kXmas2026NY, &us));
    EXPECT_EQ(us, kXmas2026NY - 520000 * 604800000000LL);
    for (const char *far : {"-100000000w", "-100000000d", "-4000000days"}) {
        EXPECT_FALSE(ringcat::userTime(far, kXmas2026NY, &us)) << far;
    }
}

TEST(Stamps, LevelsOfTheSinksUsualFormats) {
    Zone zone("UTC");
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
