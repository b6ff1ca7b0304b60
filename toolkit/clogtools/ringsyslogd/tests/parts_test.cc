// The pieces of ringsyslogd that decide on each message: TCP framing,
// selectors, address blocks and the rate limit.
#include "netallow.h"
#include "ratelimit.h"
#include "selectors.h"
#include "tcpframe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <vector>

using namespace ringsyslogd;

namespace {

// The messages of a stream fed in pieces of `step` bytes, cut ones marked.
std::vector<std::string> frames(const std::string &stream, size_t max, size_t step, bool closed = true) {
    std::vector<std::string> got;
    StreamFramer f(max);
    const auto out = [&](const std::string &m, bool cut) { got.push_back(cut ? m + "|cut" : m); };
    // The last piece is shortened to what is left, so feed never reads past the stream: 16 bytes
    // by 3 go in as five pieces of 3 and one of 1.
    for (size_t i = 0; i < stream.size(); i += step) f.feed(stream.data() + i, std::min(step, stream.size() - i), out);
    // Has to come before finish, which empties the buffer. feed fills it to at most the bound plus
    // 16 bytes, whatever the size of the pieces.
    EXPECT_LE(f.buffered(), max + 16);
    if (closed) f.finish(out);
    return got;
}

TEST(StreamFramer, OctetCountedAndNewlineEnded) {
    struct Row {
        std::string stream;
        std::vector<std::string> want;
    };
    // At twice the bound of 20, this also exceeds the 36 bytes the buffer takes, so a newline
    // after it is still outside the buffer when the line is cut.
    const std::string big(40, 'x');
    // Counted messages follow each other with no separator: after "5 " exactly five bytes are
    // taken, and the 6 behind them starts the next count. For the count of 40 fed in one piece, 36
    // bytes are buffered and 20 handed out; of the 20 to skip, 13 are dropped from the buffer and
    // 7 from the input. Empty lines yield no message.
    const std::vector<Row> rows = {
        {"5 <13>a6 <13>bc", {"<13>a", "<13>bc"}},
        {"<13>one\n<13>two\r\n", {"<13>one", "<13>two"}},
        // Mixed, message by message; a count may hold newlines.
        {"<13>nl\n9 <13>a\nb c<13>z\n", {"<13>nl", "<13>a\nb c", "<13>z"}},
        // The last message of a cleanly closed connection has no newline.
        {"<13>first\n<13>last", {"<13>first", "<13>last"}},
        // Longer than the bound (20): cut there, the rest skipped.
        {"40 " + big + "5 <13>k", {std::string(20, 'x') + "|cut", "<13>k"}},
        {big + "\n<13>after\n", {std::string(20, 'x') + "|cut", "<13>after"}},
        // Digits not followed by a space are a line.
        {"12345678901234 x\n", {"12345678901234 x"}},
        {"\n\n<13>x\n", {"<13>x"}},
    };
    // Single bytes split every count and every "\r\n", pieces of 3 shift the split points, and
    // 1000 gives the whole stream in one call. The result must not depend on it.
    for (const Row &r : rows)
        for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
            SCOPED_TRACE(r.stream + " by " + std::to_string(step));
            EXPECT_EQ(frames(r.stream, 20, step), r.want);
        }
    // Nothing of a message not yet whole comes out before the close.
    EXPECT_EQ(frames("10 <13>abc", 20, 1, false), std::vector<std::string>{});
}

TEST(Selector, SyslogConfForms) {
    const int user = 1, mail = 2, auth = 4, authpriv = 10, local0 = 16;
    // A lower severity is more urgent: pri(auth, 7) is 4 * 8 + 7 = 39, the least urgent of its
    // facility.
    auto pri = [](int f, int s) { return f * 8 + s; };
    struct Row {
        std::string selector;
        std::vector<int> in, out;
    };
    // A severity takes itself and all lower numbers, so info (6) refuses 7. Parts apply from left
    // to right: in the mail row, none clears what err had taken, and crit then takes 0 to 2 again,
    // which leaves 3 out.
    const std::vector<Row> rows = {
        {"*.*", {pri(user, 7), pri(local0, 0)}, {}},
        {"*.info", {pri(user, 6), pri(mail, 0)}, {pri(user, 7)}},
        {"auth,authpriv.*", {pri(auth, 7), pri(authpriv, 0)}, {pri(user, 0)}},
        {"*.info;auth,authpriv.none", {pri(user, 6)}, {pri(auth, 0), pri(authpriv, 3), pri(user, 7)}},
        {"mail.err;mail.none;mail.crit", {pri(mail, 2)}, {pri(mail, 3)}},
        {"*.crit", {pri(user, 2), pri(local0, 0)}, {pri(user, 3)}},
        {"local0.warning", {pri(local0, 4)}, {pri(local0, 5), pri(user, 4)}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.selector);
        Selector s;
        std::string why;
        // Stops here on failure, since what matches says after a failed parse would mean nothing.
        ASSERT_TRUE(s.parse(r.selector, &why)) << why;
        for (int p : r.in) EXPECT_TRUE(s.matches(p)) << p;
        for (int p : r.out) EXPECT_FALSE(s.matches(p)) << p;
    }
    // Each lacks a part, has an empty one in its list or names an unknown word; a refusal must
    // also give its reason.
    for (const char *bad : {"", "user", "user.", ".info", "bogus.info", "user.bogus", "*.info;", "user,.info"}) {
        Selector s;
        std::string why;
        EXPECT_FALSE(s.parse(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(Selector, RoutesFile) {
    std::vector<Route> routes;
    std::string why;
    // The comment line and the blank line make no route, and spaces or a tab may separate selector
    // and log.
    ASSERT_TRUE(parseRoutes("# logs\n\nauth,authpriv.*  /var/a.log   # who logs in\n*.info\t/var/m.log\n", &routes, &why))
        << why;
    // Must hold before the elements are indexed below.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].log, "/var/a.log");
    EXPECT_TRUE(routes[0].selector.matches(4 * 8 + 7));
    EXPECT_EQ(routes[1].log, "/var/m.log");
    routes.clear();
    EXPECT_FALSE(parseRoutes("*.info /a\nuser.nonsense /b\n", &routes, &why));
    // Lines are counted from 1, and the valid first line does not hide the error in the second.
    EXPECT_EQ(why, "line 2: unknown severity 'nonsense'");
    EXPECT_FALSE(parseRoutes("*.info\n", &routes, &why));
    EXPECT_EQ(why, "line 1: a selector and a log expected");
    EXPECT_FALSE(parseRoutes("*.info /a /b\n", &routes, &why));
    EXPECT_EQ(why, "line 1: '/b' after the log");
}

bool allowed(const std::vector<std::string> &blocks, const std::string &addr) {
    std::vector<Cidr> allow;
    for (const std::string &b : blocks) {
        Cidr c;
        EXPECT_TRUE(parseCidr(b, &c)) << b;
        allow.push_back(c);
    }
    struct sockaddr_in in4 = {};
    struct sockaddr_in6 in6 = {};
    if (inet_pton(AF_INET, addr.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        return allowedAddress(allow, reinterpret_cast<struct sockaddr *>(&in4), sizeof in4);
    }
    EXPECT_EQ(inet_pton(AF_INET6, addr.c_str(), &in6.sin6_addr), 1) << addr;
    in6.sin6_family = AF_INET6;
    return allowedAddress(allow, reinterpret_cast<struct sockaddr *>(&in6), sizeof in6);
}

TEST(Cidr, Blocks) {
    EXPECT_TRUE(allowed({"192.0.2.0/24"}, "192.0.2.200"));
    EXPECT_FALSE(allowed({"192.0.2.0/24"}, "192.0.3.1"));
    EXPECT_TRUE(allowed({"10.0.0.0/8", "127.0.0.2"}, "127.0.0.2"));
    EXPECT_FALSE(allowed({"127.0.0.2"}, "127.0.0.1"));
    // A prefix that ends inside a byte: /25 compares the top bit of the last byte, which is set in
    // 129 and clear in 127.
    EXPECT_TRUE(allowed({"192.0.2.128/25"}, "192.0.2.129"));
    EXPECT_FALSE(allowed({"192.0.2.128/25"}, "192.0.2.127"));
    EXPECT_TRUE(allowed({"0.0.0.0/0"}, "203.0.113.9"));
    // An IPv4 sender on an IPv6 socket is taken by its IPv4 address.
    EXPECT_TRUE(allowed({"127.0.0.0/8"}, "::ffff:127.0.0.5"));
    // The mapped address counts as IPv4 only, so even the block of all IPv6 addresses does not
    // take it.
    EXPECT_FALSE(allowed({"::/0"}, "::ffff:127.0.0.5"));
    EXPECT_TRUE(allowed({"2001:db8::/32"}, "2001:db8:1::7"));
    // The 33rd bit is the top bit of the third group: set in 8000, clear in the block.
    EXPECT_FALSE(allowed({"2001:db8::/33"}, "2001:db8:8000::1"));
    // What gives the warning for a socket open to anyone.
    for (const auto &row : std::vector<std::pair<std::string, bool>>{
             {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
             {"0.0.0.0", false}, {"::", false}, {"192.0.2.1", false}, {"2001:db8::1", false}}) {
        // Both pointers below view this one storage, zeroed anew for each row; the family is set
        // only once the text has parsed.
        struct sockaddr_storage ss = {};
        auto *in4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        if (inet_pton(AF_INET, row.first.c_str(), &in4->sin_addr) == 1) in4->sin_family = AF_INET;
        else if (inet_pton(AF_INET6, row.first.c_str(), &in6->sin6_addr) == 1) in6->sin6_family = AF_INET6;
        EXPECT_EQ(isLoopback(reinterpret_cast<struct sockaddr *>(&ss)), row.second) << row.first;
    }
    Cidr c;
    for (const char *bad : {"", "127.0.0.1/33", "::1/129", "1.2.3/8", "host.example", "127.0.0.1/", "127.0.0.1/x"})
        EXPECT_FALSE(parseCidr(bad, &c)) << bad;
}

TEST(RateLimiter, BurstPerSenderAndOneBucketPastTheBound) {
    // A burst of 3 per interval of 1000 ms, with room for 2 senders of their own.
    RateLimiter r(3, 1000, 2);
    auto name = [](const char *n) { return [n] { return std::string(n); }; };
    int a = 0, b = 0;
    // Summing the results counts the messages let through: 3 of these 10, which leaves 7
    // suppressed.
    for (int i = 0; i < 10; ++i) a += r.admit("a", 0, name("A"));
    for (int i = 0; i < 2; ++i) b += r.admit("b", 10, name("B"));
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 2);
    EXPECT_TRUE(r.takeReports().empty());
    // Let through again in the next interval: its count is told then.
    EXPECT_TRUE(r.admit("a", 1000, name("A")));
    auto rep = r.takeReports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].who, "A");
    EXPECT_EQ(rep[0].count, 7u);
    // The table holds two: a third and fourth sender share one bucket.
    int shared = 0;
    // The senders alternate d, c, d, c. One shared bucket lets 3 of the 4 through; with a bucket
    // each, all 4 would pass.
    for (int i = 0; i < 4; ++i) shared += r.admit(i % 2 ? "c" : "d", 1005, name("?"));
    EXPECT_EQ(shared, 3);
    // The shared bucket is not counted as a sender.
    EXPECT_EQ(r.senders(), 2u);
    // At a stop, every count still held.
    for (int i = 0; i < 5; ++i) r.admit("a", 1005, name("A"));
    // Unlike takeReports, this does not wait for a sender to be let through again.
    auto all = r.takeAll();
    ASSERT_EQ(all.size(), 2u);
    uint64_t total = 0;
    for (const auto &s : all) total += s.count;
    // One from the shared bucket, and three from "a": it had used one of its burst at 1000, so two
    // of the five at 1005 pass. The 7 reported earlier are not told twice.
    EXPECT_EQ(total, 1u + 3u);
    EXPECT_TRUE(r.takeAll().empty());
}

TEST(RateLimiter, Parse) {
    uint32_t burst;
    long long ms;
    std::string why;
    ASSERT_TRUE(RateLimiter::parse("100/10s", &burst, &ms, &why));
    EXPECT_EQ(burst, 100u);
    EXPECT_EQ(ms, 10000);
    ASSERT_TRUE(RateLimiter::parse("5/500ms", &burst, &ms, &why));
    EXPECT_EQ(ms, 500);
    ASSERT_TRUE(RateLimiter::parse("20/2", &burst, &ms, &why));
    // A number without a unit is in seconds.
    EXPECT_EQ(ms, 2000);
    ASSERT_TRUE(RateLimiter::parse("1/1m", &burst, &ms, &why));
    EXPECT_EQ(ms, 60000);
    // Both numbers are required and must be above zero, without a sign, and the unit must be a
    // known one.
    for (const char *bad : {"100", "/10s", "0/10s", "100/0", "100/10x", "x/10s", "100/-1s", "-1/1s"})
        EXPECT_FALSE(RateLimiter::parse(bad, &burst, &ms, &why)) << bad;
}

} // namespace
