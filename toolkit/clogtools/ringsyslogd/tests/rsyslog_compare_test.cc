// ringsyslogd beside a real rsyslogd: both started here, on loopback UDP
// and on Unix sockets in a scratch folder, are sent the same datagrams of
// real devices' messages (routers, firewalls, appliances, hypervisors, both
// framings, malformed ones), and their fields are compared one by one:
// host, program name, process id, priority, message and, where the message
// carries a full time, that time. Where ringsyslogd chooses differently, the
// row says what it stores instead, and why.
#include "cmdtest.h"
#include "lineform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kDaemon = RINGSYSLOGD_PATH;

enum Field { kHost, kTag, kPid, kPri, kMsg, kFieldCount };
const char *const kFieldNames[kFieldCount] = {"host", "program", "pid", "pri", "message"};

struct Fields {
    std::string f[kFieldCount];
    long long time = 0; // seconds since the epoch
};

// What ringsyslogd stores for a datagram where it does not agree with
// rsyslogd.
struct Differs {
    Field field;
    std::string ours;
};

struct Row {
    std::string datagram;
    bool ownTime;                // the line's time is the message's own
    std::vector<Differs> differs; // none: every field as rsyslogd has it
};

const std::string kBom = "\xef\xbb\xbf";

// Sent over UDP. The times without a zone are read in the local zone by
// both (TZ is set far from UTC).
const std::vector<Row> &networkRows() {
    static const std::vector<Row> rows = {
        // The host after the time, with or without a tag after it.
        {"<129>Mar 10 01:00:00 Hostname3 tag msgnum:3", false, {}},
        {"<167>Mar  6 16:57:54 172.20.245.8 %PIX-7-710005: UDP request discarded from SERVER1/2741 to "
         "test_app:255.255.255.255/61601",
         false, {}},
        {"<28>Mar 10 01:00:00 router1 mgd[1234]: UI_COMMIT: User 'admin' requested 'commit' operation", false, {}},
        {"<30>Dec 24 09:25:38 esx01.example.com Hostd: info hostd[2099B70] [Originator@6876 sub=Vimsvc] session "
         "opened",
         false, {}},
        {"<14>Nov 21 13:24:26 192.168.1.1 dnsmasq-dhcp[1234]: DHCPACK(br0) 192.168.1.100 aa:bb:cc:dd:ee:ff client",
         false, {}},
        {"<4>Jun 21 14:45:00 ubnt kernel: [WAN_IN-default-D]IN=eth0 OUT= MAC=00:00 SRC=1.2.3.4", false, {}},
        {"<134>Feb 10 10:10:10 pfsense filterlog[123]: 5,,,1000000103,em0,match,block,in,4,0x0", false, {}},
        {"<30>Feb 10 10:10:10 nas01 smbd[4321]:   [2023/02/10 10:10:10.123456,  0] ../source3/smbd/server.c:1234",
         false, {}},
        {"<190>Nov 21 13:24:26 fw01 CEF:0|Check Point|VPN-1 & FireWall-1|Check Point|Log|https|Unknown|act=Accept",
         false, {}},

        {"<30>Dec 24 09:25:38 MikroTik system,info,account user admin logged in from 10.0.0.2 via ssh", false, {}},
        {"<13>Nov 21 13:24:26 host_name app: underscore host", false, {}},
        {"<13>Nov 21 13:24:26 -host app: leading dash", false, {}},
        {"<13>Nov 21 13:24:26 host- app: a trailing dash is no host", false, {}},
        {"<13>Nov 21 13:24:26 hostonly", false, {}},
        {"<13>Nov 21 13:24:26 host tagonly:", false, {}},
        {"<14>Nov 21 13:24:26 HOST.EXAMPLE.COM UPPER: case", false, {}},
        {"<14>Nov 21 13:24:26 2017 host app: a year after the time is a host", false, {}},
        {"<14>Nov 21 13:24:26 host.x(y) app: parens make no host", false, {}},
        // No host: the sender's address.
        {"<13>Nov 21 13:24:26 tag: no host", false, {}},
        {"<13>Nov 21 13:24:26 a:b:c message", false, {}},
        {"<189>Mar 7 19:06:53: %SYS-5-CONFIG_I: Configured from console by vty0 (10.0.0.1)", false, {}},
        // The time forms of devices.
        {"<189>May 21 2017 00:00:00: %ASA-5-111008: User 'enable_15' executed the 'write memory' command.", true, {}},
        {"<166>Oct 11 2023 22:14:15 asa01 : %ASA-6-302013: Built outbound TCP connection", true, {}},
        {"<13>Jan  6 2009 15:22:26 localhost sshd[123]: year after the day", true, {}},
        {"<14>Nov 21 2017 13:24:26 host app: year before the time", true, {}},
        {"<13>mar 10 01:00:00 host1 app: lower case month", false, {}},
        {"<14>NOV 21 13:24:26 host app: upper case month", false, {}},
        {"<13>Jan  6 15:22:26.123456 myhost app[1]: fraction", false, {}},
        {"<14>Nov 21 13:24:26: host app: colon after the time", false, {}},
        {"<14>Nov 21 13:24:26.123: host app: fraction and colon", false, {}},
        {"<166>2023-01-05T10:11:12.345Z esxi7.lab Hostd[2101254]: info hostd[2101254] [Originator@6876 "
         "sub=Vimsvc.ha-eventmgr] Event 123",
         true, {}},
        {"<13>2003-10-11T22:14:15.5+02:00 box tag: RFC 3339 in the BSD form", true, {}},
        // Tags: where one ends.
        {"<13>Jan  6 15:22:26 myhost tag:text without space", false, {}},
        {"<13>Jan  6 15:22:26 myhost app[12]:text", false, {}},
        {"<13>Oct 11 22:14:15 mymachine app[12] no colon", false, {}},
        {"<13>Oct 11 22:14:15 mymachine very.long.tag.name.that.is.way.longer.than.thirty.two.characters: msg",
         false, {}},
        {"<14>Nov 21 13:24:26 host app: trailing spaces   ", false, {}},
        {"<14>Nov 21 13:24:26 host app:: double colon", false, {}},
        {"<14>Nov 21 13:24:26 host app%x: percent", false, {}},
        {"<14>Nov 21 13:24:26 host app=x: equals", false, {}},
        {"<189>1234: Mar  7 19:06:53.123: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to up", false,
         {}},
        {"<189>58: *Mar  1 00:04:12.331: %SYS-5-CONFIG_I: Configured from console by console", false, {}},
        // RFC 5424.
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
         "eventSource=\"Application\" eventID=\"1011\"] An application event log entry",
         true, {}},
        {"<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed for lonvick on /dev/pts/8",
         true, {}},
        {"<134>1 2023-01-05T10:11:12.345Z esxi7.lab Hostd 2101254 - - info hostd message", true, {}},
        {"<14>1 2023-02-10T10:10:10.123456+01:00 pve01 pvedaemon 1234 - - <root@pam> starting task", true, {}},
        {"<14>1 2023-12-24T09:25:38+01:00 DiskStation WinFileService - - - Event: write, Path: /a", true, {}},
        {"<13>1 2003-10-11T22:14:15.003Z host app 123 msgid [a@1 x=\"y\"][b@2] two elements", true, {}},
        {"<13>1 2003-10-11T22:14:15.003Z host app 123 msgid [a@1 x=\"y\\]\"] escaped", true, {}},
        {"<13>1 2003-10-11T22:14:15.003Z host app 123 msgid [a@1 x=y] unquoted", true, {}},
        {"<13>1 2023-02-10T10:10:10+01:00 host app - - [meta sequenceId=\"1\"]", true, {}},
        {"<13>1 2023-02-10T10:10:10+01:00 host aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa - - - "
         "app-name longer than 48",
         true, {}},
        // Malformed structured data: the header's fields are kept; rsyslogd
        // keeps only the message's last byte, ringsyslogd the text from the
        // structured data on.
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" broken "
         "An application event",
         true, {{kMsg, "[exampleSDID@32473 iut=\"3\" broken An application event"}}},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [unclosed", true,
         {{kMsg, "[unclosed"}}},
        // rsyslogd puts the MSGID where the structured data should be.
        {"<13>1 2003-10-11T22:14:15.003Z mymachine evntslog - ID47 nosd message", true, {{kMsg, "nosd message"}}},
        // The byte order mark is not part of the text.
        {"<13>1 2023-02-10T10:10:10+01:00 host app - - [meta sequenceId=\"1\"] " + kBom + "BOM", true,
         {{kMsg, "[meta sequenceId=\"1\"] BOM"}}},
        // RFC 5424's nil value means "none": the sender's address, no tag.
        {"<13>1 - - - - - -", false, {{kHost, "127.0.0.1"}, {kTag, ""}}},
        // An IPv6 address is a host; rsyslogd cuts it at its first colon
        // as a tag.
        {"<14>Nov 21 13:24:26 fe80::1 kernel: [12345.678] eth0: link up", false,
         {{kHost, "fe80::1"}, {kTag, "kernel"}, {kMsg, "[12345.678] eth0: link up"}}},
        // The tag keeps a slash ("postfix/smtpd"); rsyslogd's program name
        // ends there.
        {"<13>Nov 21 13:24:26 host.with.dots app/sub[1]: slash tag", false, {{kTag, "app/sub"}}},
        {"<22>Nov 21 13:24:26 mx1 postfix/smtpd[4242]: connect from unknown[10.1.2.3]", false,
         {{kTag, "postfix/smtpd"}}},
        {"<14>Dec 24 09:25:38 PA-220 1,2023/12/24 09:25:38,012801000000,TRAFFIC,end,2049", false,
         {{kTag, "1,2023/12/24"}}},
        // A tag that is not well formed stays in the message.
        {"<13>Oct 11 22:14:15 mymachine app[pid: broken pid", false, {{kTag, ""}, {kMsg, "app[pid: broken pid"}}},
        {"<14>Nov 21 13:24:26 host [app]: bracket tag", false, {{kPid, "-"}, {kMsg, "[app]: bracket tag"}}},
        {"<14>Nov 21 13:24:26 host app[1][2]: two brackets", false,
         {{kTag, ""}, {kPid, "-"}, {kMsg, "app[1][2]: two brackets"}}},
        {"<14>Nov 21 13:24:26 host app[1]x: junk after pid", false,
         {{kTag, ""}, {kPid, "-"}, {kMsg, "app[1]x: junk after pid"}}},
        {"<13>Oct 11 22:14:15 mymachine app[]: empty pid", false, {{kPid, "-"}}},
        // Without a valid time nothing marks a BSD header: rsyslogd takes
        // the first word as the host (and a day or hour out of range makes
        // the month one); ringsyslogd keeps the sender's address, and takes
        // a tag only when its colon follows.
        {"<13>no time at all", false, {{kHost, "127.0.0.1"}, {kTag, ""}, {kMsg, "no time at all"}}},
        {"<189>date=2017-11-15 time=11:44:16 devname=FG100D devid=FG100D3G13800000 logid=0000000013 type=traffic",
         false,
         {{kTag, ""},
          {kMsg, "date=2017-11-15 time=11:44:16 devname=FG100D devid=FG100D3G13800000 logid=0000000013 type=traffic"}}},
        {"<13>Oct 32 22:14:15 host app: bad day", false,
         {{kHost, "127.0.0.1"}, {kTag, ""}, {kMsg, "Oct 32 22:14:15 host app: bad day"}}},
        {"<13>Oct 11 25:14:15 host app: bad hour", false,
         {{kHost, "127.0.0.1"}, {kTag, ""}, {kMsg, "Oct 11 25:14:15 host app: bad hour"}}},
        {"<14>Dec 24 09:25:38 10.0.0.5  00076 ports: port 1 is now on-line", false, {}},
        {"<13>", false, {}},
        {"<13>Oct 11 22:14:15", false, {}},
        {"<13>  Nov 21 13:24:26 host app: spaces before the time", false, {}},
        // No valid framing: stored whole, as user.notice from the sender.
        {"plain text no pri", false, {{kHost, "127.0.0.1"}, {kTag, ""}, {kMsg, "plain text no pri"}}},
        {"<999>Nov 21 13:24:26 host app: pri too big", false, {{kPri, "13"}}},
        {"<013>Nov 21 13:24:26 host app: leading zero", false,
         {{kHost, "127.0.0.1"}, {kTag, ""}, {kMsg, "<013>Nov 21 13:24:26 host app: leading zero"}}},
        // A broken RFC 5424 header is kept whole, version included.
        {"<13>1 2003-13-11T22:14:15Z host app 1 m - bad month", false,
         {{kMsg, "1 2003-13-11T22:14:15Z host app 1 m - bad month"}}},
        {"<13>1 2003-10-11T22:14:15Z  app 1 m - empty host field", false,
         {{kHost, "127.0.0.1"}, {kTag, ""}, {kPid, "-"}, {kMsg, "1 2003-10-11T22:14:15Z  app 1 m - empty host field"}}},
    };
    return rows;
}

// Sent on the Unix sockets, where the host is always this machine's and
// the tag follows the time.
const std::vector<Row> &localRows() {
    static const std::vector<Row> rows = {
        {"<11>Dec 24 09:25:38 cron[123]: job done", false, {}},
        {"<38>Dec  4 09:25:38 sshd[99]: Accepted publickey for root from 10.0.0.2 port 50022", false, {}},
        {"<13>Dec 24 09:25:38 su: (to root) admin on pts/0", false, {}},
        {"<13>Dec 24 09:25:38 otherhost app: a host named by a local user is not taken", false, {}},
        {"<13>Dec 24 09:25:38 word then text", false, {}},
        {"<13>Dec 24 09:25:38 app:", false, {}},
        // RFC 5424 on a local socket (logger --rfc5424): rsyslogd's local
        // input reads it as BSD, the version as the tag; ringsyslogd reads
        // its fields, but the host.
        {"<13>1 2003-10-11T22:14:15.003Z otherhost app 123 - - 5424 locally", true,
         {{kTag, "app"}, {kPid, "123"}, {kMsg, "5424 locally"}}},
        {"<13>no time: local", false, {{kTag, ""}, {kMsg, "no time: local"}}},
    };
    return rows;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1) parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

// Sent to rsyslogd until one arrives: its UDP input then listens.
const std::string kProbe = "<13>Jan  1 00:00:00 probehost probe: ringsyslogd-test-probe";

// rsyslogd's lines but the probes.
std::vector<std::string> theirLines(const std::string &path) {
    std::vector<std::string> lines;
    for (const std::string &l : split(readFile(path), '\n'))
        if (!l.empty() && l.find("ringsyslogd-test-probe") == std::string::npos) lines.push_back(l);
    return lines;
}

// rsyslogd's line: HOSTNAME programname syslogtag procid pri time SD msg,
// separated by tabs.
bool theirs(const std::string &line, Fields *out) {
    const std::vector<std::string> p = split(line, '\t');
    if (p.size() != 8) return false;
    out->f[kHost] = p[0];
    out->f[kTag] = p[1];
    out->f[kPid] = p[3];
    out->f[kPri] = p[4];
    out->time = std::atoll(p[5].c_str());
    // The message without the space after the tag, which a line puts in
    // its separator; structured data before it, as a line keeps it.
    std::string msg = p[7];
    if (!p[2].empty() && !msg.empty() && msg[0] == ' ') msg.erase(0, 1);
    out->f[kMsg] = p[6] == "-" ? msg : p[6] + (msg.empty() ? "" : " ") + msg;
    return true;
}

bool ours(const std::string &line, Fields *out) {
    clogtools::LineFields l;
    if (!clogtools::parseLine(line, &l)) return false;
    out->f[kHost] = std::string(l.host);
    out->f[kTag] = std::string(l.tag);
    out->f[kPid] = l.pid.empty() ? "-" : std::string(l.pid);
    out->f[kPri] = std::to_string(l.facility * 8 + l.severity);
    out->f[kMsg] = std::string(l.message);
    out->time = l.seconds;
    return true;
}

class RsyslogCompare : public ::testing::Test {
protected:
    void SetUp() override {
        rsyslogd_ = findProgram("rsyslogd");
        if (rsyslogd_.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog); skipped";
        // Local times far from UTC, read the same way by both.
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
        udpTheirs_ = freeUdpPort();
        udpOurs_ = freeUdpPort();
        const std::string work = dir_.file("work");
        mkdir(work.c_str(), 0700);
        const std::string conf = dir_.file("rsyslog.conf");
        writeFile(conf,
                  "global(workDirectory=\"" + work + "\" net.enableDNS=\"off\" preserveFQDN=\"on\")\n"
                  "main_queue(queue.type=\"direct\")\n"
                  "module(load=\"imudp\")\n"
                  "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                  "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(udpTheirs_) +
                      "\" ruleset=\"in\")\n"
                  "input(type=\"imuxsock\" socket=\"" + dir_.file("theirs.sock") + "\" ruleset=\"in\")\n"
                  "template(name=\"fields\" type=\"string\" string=\"%HOSTNAME%\\t%programname%\\t%syslogtag%\\t"
                  "%procid%\\t%pri%\\t%timereported:::date-unixtimestamp%\\t%structured-data%\\t%msg%\\n\")\n"
                  "ruleset(name=\"in\") { action(type=\"omfile\" file=\"" + dir_.file("theirs.txt") +
                      "\" template=\"fields\") }\n");
        const Result check = run(rsyslogd_, {"-N1", "-f", conf});
        if (check.status != 0) GTEST_SKIP() << "rsyslogd refuses the test's configuration; skipped: " << check.err;
        theirs_ = std::make_unique<Process>(
            rsyslogd_, std::vector<std::string>{"-n", "-f", conf, "-i", dir_.file("rsyslogd.pid")}, false);
        ASSERT_TRUE(waitForPath(dir_.file("theirs.sock"))) << "rsyslogd made no socket";
        // Its UDP input listens once a datagram gets through.
        ASSERT_TRUE(waitUntil([&] {
            sendUdp(udpTheirs_, kProbe);
            return !readFile(dir_.file("theirs.txt")).empty();
        }, 5000, 50)) << "rsyslogd receives nothing on UDP";

        log_ = dir_.file("sys.log");
        Log log;
        ASSERT_TRUE(log.create(log_, 400, 400));
        ours_ = std::make_unique<Process>(
            kDaemon,
            std::vector<std::string>{"-u", dir_.file("ours.sock"), "--udp", "127.0.0.1:" + std::to_string(udpOurs_),
                                     log_},
            false);
        ASSERT_TRUE(waitForPath(dir_.file("ours.sock"))) << "ringsyslogd made no socket";
        ASSERT_TRUE(waitUntil([&] { return loopbackPortTaken(SOCK_DGRAM, udpOurs_); })) << "no UDP port taken";
    }

    void TearDown() override { unsetenv("TZ"); }

    // Sends the rows to both, one at a time, and compares what each stored.
    void compare(const std::vector<Row> &rows, bool network) {
        const time_t before = time(nullptr);
        for (const Row &r : rows) {
            if (network) {
                ASSERT_TRUE(sendUdp(udpTheirs_, r.datagram));
                ASSERT_TRUE(sendUdp(udpOurs_, r.datagram));
            } else {
                ASSERT_TRUE(sendUnix(dir_.file("theirs.sock"), r.datagram));
                ASSERT_TRUE(sendUnix(dir_.file("ours.sock"), r.datagram));
            }
        }
        std::vector<std::string> their, ourLines;
        waitUntil([&] {
            their = theirLines(dir_.file("theirs.txt"));
            ourLines = storedTexts(log_);
            return their.size() >= rows.size() && ourLines.size() >= rows.size();
        }, 8000, 20);
        const time_t after = time(nullptr);
        ASSERT_EQ(their.size(), rows.size());
        ASSERT_EQ(ourLines.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            SCOPED_TRACE("datagram " + r.datagram + "\n  rsyslogd:    " + their[i] + "\n  ringsyslogd: " + ourLines[i]);
            Fields t, o;
            ASSERT_TRUE(theirs(their[i], &t));
            ASSERT_TRUE(ours(ourLines[i], &o));
            Fields want = t;
            for (const Differs &d : r.differs) {
                EXPECT_NE(t.f[d.field], d.ours) << kFieldNames[d.field] << ": listed as different, but is the same";
                want.f[d.field] = d.ours;
            }
            for (int k = 0; k < kFieldCount; ++k) EXPECT_EQ(o.f[k], want.f[k]) << kFieldNames[k];
            if (r.ownTime && network) {
                EXPECT_EQ(o.time, t.time) << "the message's own time";
            } else if (!r.ownTime) {
                EXPECT_GE(o.time, before - 1) << "the time of receipt";
                EXPECT_LE(o.time, after + 1) << "the time of receipt";
            }
        }
    }

    TempDir dir_;
    std::string rsyslogd_, log_;
    int udpTheirs_ = 0, udpOurs_ = 0;
    std::unique_ptr<Process> theirs_, ours_;
};

TEST_F(RsyslogCompare, MessagesFromTheNetwork) { compare(networkRows(), true); }

TEST_F(RsyslogCompare, MessagesOnALocalSocket) { compare(localRows(), false); }

} // namespace
