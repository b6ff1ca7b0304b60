// Runs the built ringsyslogd on sockets in a scratch folder and feeds it
// with the real logger(1), with glibc's syslog(3) (through a client in a
// private mount namespace), and with hand-made datagrams: framing of both
// kinds, malformed input, floods from several clients, UDP drops the kernel
// reports, signals, and logs replaced under the daemon.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <random>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kDaemon = RINGSYSLOGD_PATH;
const std::string kClient = SYSLOG_CLIENT_PATH;

// The time at the start of a stored line, in seconds since the epoch, or -1
// when it is not an RFC 3339 UTC time with microseconds followed by a space;
// *rest gets what follows the space.
long long lineTime(const std::string &line, std::string *rest) {
    static const std::regex re("(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{6}Z");
    std::smatch m;
    const std::string head = line.substr(0, 27);
    if (line.size() < 28 || line[27] != ' ' || !std::regex_match(head, m, re)) return -1;
    struct tm tm = {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    *rest = line.substr(28);
    return static_cast<long long>(timegm(&tm));
}

// A socket of the given type bound to the source address (127.0.0.x).
int boundSocket(int type, const char *source) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct sockaddr_in loopbackPort(int port) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

bool sendUdpFrom(const char *source, int port, const std::string &bytes) {
    const struct sockaddr_in to = loopbackPort(port);
    return sendDatagram(boundSocket(SOCK_DGRAM, source), reinterpret_cast<const struct sockaddr *>(&to), sizeof to,
                        bytes);
}

// A TCP connection from the source address to 127.0.0.1:port, tried for a
// while (the daemon opens its TCP sockets last); -1 when none came.
int tcpFrom(const char *source, int port) {
    const struct sockaddr_in to = loopbackPort(port);
    for (int i = 0; i < 200; ++i) {
        const int fd = boundSocket(SOCK_STREAM, source);
        if (fd >= 0 && connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) == 0) return fd;
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool sendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The message part of each stored line: what follows "TAG: ".
std::vector<std::string> messagesOf(const std::vector<std::string> &lines) {
    std::vector<std::string> m;
    for (const std::string &l : lines) {
        const size_t at = l.find(": ", 28);
        m.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return m;
}

// Whether a stored line continues the record before it: its priority, the
// third word, ends with the continuation mark.
bool continues(const std::string &line) {
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) return false;
    const size_t c = line.find(' ', b + 1);
    return line[(c == std::string::npos ? line.size() : c) - 1] == '+';
}

// The messages of the records the lines make, a record's lines joined by
// newlines.
std::vector<std::string> recordMessagesOf(const std::vector<std::string> &lines) {
    std::vector<std::string> m;
    const std::vector<std::string> each = messagesOf(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (continues(lines[i]) && !m.empty()) m.back() += "\n" + each[i];
        else m.push_back(each[i]);
    }
    return m;
}

class RingsyslogdTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_.file("sys.log");
        Log log;
        ASSERT_TRUE(log.create(log_, 6000, 120));
        sock_ = dir_.file("log");
    }

    // Starts the daemon on the given extra arguments plus -u sock_ and the
    // log, and waits until its socket is there.
    void start(std::vector<std::string> extra = {}) {
        extra.push_back("-u");
        extra.push_back(sock_);
        extra.push_back(log_);
        daemon_ = std::make_unique<Process>(kDaemon, extra, false);
        ASSERT_TRUE(waitForPath(sock_)) << "the daemon made no socket";
    }

    // SIGTERM, and the exit status.
    int stop() {
        kill(daemon_->pid(), SIGTERM);
        return daemon_->finish(5000);
    }

    // The stored texts once at least n are there (or after 5 s).
    std::vector<std::string> waitForLines(size_t n, const std::string &path = std::string()) {
        std::vector<std::string> texts;
        waitUntil(
            [&] {
                texts = storedTexts(path.empty() ? log_ : path);
                return texts.size() >= n;
            },
            5000, 10);
        return texts;
    }

    void requireLogger() {
        logger_ = findProgram("logger");
        if (logger_.empty()) GTEST_SKIP() << "logger(1) is not installed (util-linux bsdutils); skipped";
    }

    TempDir dir_;
    std::string log_, sock_, logger_;
    std::unique_ptr<Process> daemon_;
};

TEST_F(RingsyslogdTest, MessagesFromLogger) {
    requireLogger();
    start();
    const std::string h = hostName();
    struct Case {
        std::vector<std::string> args;
        std::string expect; // regular expression for the line after its time
    };
    const std::vector<Case> cases = {
        {{"-t", "mytag", "-p", "local3.warning", "hello local"}, h + " local3\\.warning mytag: hello local"},
        {{"-i", "-t", "mytag", "-p", "auth.info", "with pid"}, h + " auth\\.info mytag\\[[0-9]+\\]: with pid"},
        // The BSD form with logger's host name after the time: on a local
        // socket that word is the tag, as rsyslogd's local input reads it.
        {{"--rfc3164", "-t", "mytag", "-p", "local3.warning", "hello 3164"},
         h + " local3\\.warning " + h + ": mytag: hello 3164"},
        {{"--rfc5424", "-t", "app", "-p", "daemon.err", "hello 5424"}, h + " daemon\\.err app: hello 5424"},
        {{"--rfc5424", "-i", "--msgid", "ID47", "--sd-id", "zoo@123", "--sd-param", "tiger=\"hungry\"", "-t", "app",
          "-p", "local7.debug", "with data"},
         h + " local7\\.debug app\\[[0-9]+\\]: \\[zoo@123 tiger=\"hungry\"\\] with data"},
        {{"--rfc5424=notq,notime,nohost", "-t", "bare", "-p", "user.crit", "no time, no host"},
         h + " user\\.crit bare: no time, no host"},
        {{"-t", "sp", "-p", "mail.notice", "  spaces  kept  "}, h + " mail\\.notice sp:   spaces  kept  "},
        // A message with newlines: one record, its further lines continuation
        // lines with the same fields (one regular expression a line).
        {{"-i", "-t", "tb", "-p", "user.err", "failed:\n\n  at step 2"},
         h + " user\\.err tb\\[[0-9]+\\]: failed:\n" + h + " user\\.err\\+ tb\\[[0-9]+\\]: \n" + h +
             " user\\.err\\+ tb\\[[0-9]+\\]:   at step 2"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases)
        for (size_t at = 0;;) {
            const size_t nl = c.expect.find('\n', at);
            expected.push_back(c.expect.substr(at, nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
    const time_t before = time(nullptr);
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-u", sock_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(logger_, args);
        ASSERT_EQ(r.status, 0) << "logger" << quoted(args) << ": " << r.err;
    }
    const std::vector<std::string> lines = waitForLines(expected.size());
    const time_t after = time(nullptr);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::string rest;
        const long long t = lineTime(lines[i], &rest);
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, after + 1);
        EXPECT_TRUE(std::regex_match(rest, std::regex(expected[i]))) << "expected " << expected[i];
    }
    // The record's lines carry one time.
    EXPECT_EQ(lines[lines.size() - 1].substr(0, 27), lines[lines.size() - 3].substr(0, 27));
    EXPECT_EQ(stop(), 0);
}

TEST_F(RingsyslogdTest, HandMadeDatagrams) {
    // A BSD time with a year is read in the local zone.
    setenv("TZ", "UTC0", 1);
    start();
    unsetenv("TZ");
    const std::string h = hostName();
    const std::string bom = "\xef\xbb\xbf";
    struct Case {
        std::string datagram;
        std::string line; // exact; "@" stands for the time of receipt
    };
    const std::vector<Case> cases = {
        // The message's own time, converted to UTC; on a local socket the
        // host is always this one's.
        {"<165>1 2003-10-11T22:14:15.003+02:00 mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"] " + bom + "An application event",
         "2003-10-11T20:14:15.003000Z " + h + " local4.notice evntslog: "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"] An application event"},
        {"<34>1 2003-10-11T22:14:15Z mymachine su - ID47 - " + bom + "'su root' failed",
         "2003-10-11T22:14:15.000000Z " + h + " auth.crit su: 'su root' failed"},
        {"<13>1 2026-02-28T23:59:59.1234567-01:30 - - 42 - - late", "2026-03-01T01:29:59.123456Z " + h +
                                                                       " user.notice -[42]: late"},
        {"<13>1 - - - - - [a@1 x=\"q\\]\\\"\"][b@2]", "@ " + h + " user.notice [a@1 x=\"q\\]\\\"\"][b@2]"},
        // glibc's form, without a host.
        {"<11>Dec 24 09:25:38 cron[123]: job done", "@ " + h + " user.err cron[123]: job done"},
        // No host field on a local socket: the tag follows the time, and
        // ends at a colon or a space.
        {"<30>Jan  5 01:02:03 myhost ntpd: sync", "@ " + h + " daemon.info myhost: ntpd: sync"},
        {"<13>Dec 24 09:25:38 first word as tag", "@ " + h + " user.notice first: word as tag"},
        {"<13>Dec 24 09:25:38 tag:text", "@ " + h + " user.notice tag: text"},
        {"<13>2003-10-11T22:14:15.5Z tag: iso in bsd", "2003-10-11T22:14:15.500000Z " + h + " user.notice tag: iso in bsd"},
        {"<13>May 21 2017 00:00:00: %ASA-5-111008: with a year", "2017-05-21T00:00:00.000000Z " + h +
                                                                 " user.notice %ASA-5-111008: with a year"},
        // A time a line cannot hold is none.
        {"<13>1 0000-01-01T00:00:00+01:00 h a - - - before year 0", "@ " + h + " user.notice a: before year 0"},
        {"<13>1 9999-12-31T23:59:59-01:00 h a - - - after year 9999", "@ " + h + " user.notice a: after year 9999"},
        // Without a time only a tag with its colon is one.
        {"<13>no time, no tag", "@ " + h + " user.notice no time, no tag"},
        {"<13>app: no time", "@ " + h + " user.notice app: no time"},
        {"<191>x", "@ " + h + " local7.debug x"},
        {"<0>y", "@ " + h + " kern.emerg y"},
        // Malformed: stored whole as the message, as user.notice.
        {"no priority at all", "@ " + h + " user.notice no priority at all"},
        {"<192>too high", "@ " + h + " user.notice <192>too high"},
        {"<013>leading zero", "@ " + h + " user.notice <013>leading zero"},
        {"<13", "@ " + h + " user.notice <13"},
        {"<>", "@ " + h + " user.notice <>"},
        {"<13>1 2003-13-11T22:14:15Z h a - - - bad month", "@ " + h + " user.notice 1 2003-13-11T22:14:15Z h a - - - bad month"},
        // Malformed structured data: the header is kept, the rest whole.
        {"<13>1 - h a - - [unclosed", "@ " + h + " user.notice a: [unclosed"},
        {"<13>1 - h a - - [x y=\"z] more", "@ " + h + " user.notice a: [x y=\"z] more"},
        // A message that would read as a tag in the line is marked tag-less.
        {"<13>1 - h - - - - key: value", "@ " + h + " user.notice -: key: value"},
        // Newlines make a record of several lines; NUL bytes are spaces.
        {std::string("<13>a\nb\0c\n", 11), "@ " + h + " user.notice a\n@ " + h + " user.notice+ b c"},
        {"<13>crlf\r\n", "@ " + h + " user.notice crlf"},
        {std::string("\xff\xfe\x01 bytes", 9), "@ " + h + " user.notice \xff\xfe\x01 bytes"},
        {"", "@ " + h + " user.notice "},
    };
    const time_t before = time(nullptr);
    for (const Case &c : cases) ASSERT_TRUE(sendUnix(sock_, c.datagram));
    // A datagram longer than a line of the log can be: cut, never lost.
    ASSERT_TRUE(sendUnix(sock_, "<13>long: " + std::string(70000, 'x')));
    // A case of several lines expects each.
    std::vector<std::string> expected;
    for (const Case &c : cases)
        for (size_t at = 0;;) {
            const size_t nl = c.line.find('\n', at);
            expected.push_back(c.line.substr(at, nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
    std::vector<std::string> lines = waitForLines(expected.size() + 1);
    const time_t after = time(nullptr);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        std::string expect = expected[i];
        if (expect[0] == '@') {
            std::string rest;
            const long long t = lineTime(lines[i], &rest);
            EXPECT_GE(t, before - 1);
            EXPECT_LE(t, after + 1);
            EXPECT_EQ(rest, expect.substr(2));
        } else {
            EXPECT_EQ(lines[i], expect);
        }
    }
    const std::string &cut = lines.back();
    EXPECT_NE(cut.find(" user.notice long: xxxx"), std::string::npos);
    EXPECT_NE(cut.find(" bytes]"), std::string::npos) << cut.substr(0, 200);
    EXPECT_EQ(stop(), 0);
}

// Random bytes, some behind the start of real framing: each datagram is one
// record (a line, and a continuation line after each newline inside it),
// and the daemon lives on.
TEST_F(RingsyslogdTest, RandomDatagramsEachMakeOneLine) {
    start();
    std::mt19937 rng(17);
    const std::vector<std::string> heads = {"", "<13>", "<13>1 ", "<13>1 2003-10-11T22:14:15Z ", "<13>1 - h a - - [",
                                            "<13>Dec 24 09:25:38 ", "<13>1 - h a p m [x y=\""};
    constexpr int kCount = 600;
    for (int i = 0; i < kCount; ++i) {
        std::string d = heads[rng() % heads.size()];
        const size_t len = rng() % 200;
        for (size_t k = 0; k < len; ++k) {
            // Mostly the characters the parsers look for.
            static const char special[] = " <>[]\"\\:-T.Z+0123456789\n";
            d += rng() % 2 ? special[rng() % (sizeof special - 1)] : static_cast<char>(rng() % 256);
        }
        ASSERT_TRUE(sendUnix(sock_, d));
    }
    const std::vector<Stored> lines = [&] {
        waitUntil(
            [&] {
                size_t records = 0;
                for (const Stored &l : storedLines(log_)) records += !continues(l.text);
                return records >= static_cast<size_t>(kCount);
            },
            5000, 10);
        return storedLines(log_);
    }();
    size_t records = 0;
    for (const Stored &l : lines) records += !continues(l.text);
    ASSERT_EQ(records, static_cast<size_t>(kCount));
    for (const Stored &l : lines) {
        std::string rest;
        EXPECT_GE(lineTime(l.text, &rest), 0) << l.text;
        EXPECT_EQ(l.flags, 0);
    }
    EXPECT_EQ(stop(), 0);
}

// While another process keeps the log locked, messages cannot be stored:
// the daemon says so on standard error, and in the log once it can.
TEST_F(RingsyslogdTest, MessagesThatCouldNotBeStoredAreReported) {
    start();
    LockHolder holder(log_, F_WRLCK);
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(sendUnix(sock_, "<13>t: while locked"));
    // The daemon waits a second for the lock, then gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.release();
    ASSERT_TRUE(sendUnix(sock_, "<13>t: after"));
    const std::vector<std::string> lines = waitForLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" syslog.warning ringsyslogd: lost 1 message that could not be stored ("), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" user.notice t: after"), std::string::npos) << lines[1];
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err(), "ringsyslogd: " + log_ + ": " + clog_error_str(CLOG_ERR_LOCK) + "; 1 message not stored\n");
}

TEST_F(RingsyslogdTest, SyslogOfGlibcAndAFloodOfClients) {
    start();
    constexpr int kClients = 4, kEach = 500;
    std::vector<std::unique_ptr<Process>> clients;
    for (int k = 0; k < kClients; ++k)
        clients.push_back(std::make_unique<Process>(
            kClient, std::vector<std::string>{dir_.path(), "c" + std::to_string(k), std::to_string(kEach)}, false));
    for (auto &c : clients) {
        const int st = c->finish(10000);
        if (st == 77) GTEST_SKIP() << "no private mount namespace here (needs root): syslog(3) not tested";
        ASSERT_EQ(st, 0) << c->err();
    }
    const std::vector<std::string> lines = waitForLines(kClients * (kEach + 1));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kClients * (kEach + 1)));
    // Each client's messages arrive whole, once, and in the order sent.
    const std::string h = hostName();
    const std::regex withPid(h + " local4\\.err (c\\d)\\[(\\d+)\\]: message (\\d+) of (c\\d)");
    const std::regex noPid(h + " local4\\.info (c\\d): done, no pid");
    std::map<std::string, int> next;
    std::map<std::string, bool> done;
    for (const std::string &line : lines) {
        std::string rest;
        ASSERT_GE(lineTime(line, &rest), 0) << line;
        std::smatch m;
        if (std::regex_match(rest, m, withPid)) {
            ASSERT_EQ(m[1], m[4]) << line;
            ASSERT_EQ(std::stoi(m[3]), ++next[m[1]]) << line;
            ASSERT_FALSE(done[m[1]]) << line;
        } else {
            ASSERT_TRUE(std::regex_match(rest, m, noPid)) << line;
            done[m[1]] = true;
        }
    }
    for (int k = 0; k < kClients; ++k) {
        EXPECT_EQ(next["c" + std::to_string(k)], kEach);
        EXPECT_TRUE(done["c" + std::to_string(k)]);
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(RingsyslogdTest, FloodOfLoggers) {
    requireLogger();
    start();
    constexpr int kLoggers = 4, kEach = 1000;
    std::string input;
    for (int i = 1; i <= kEach; ++i) input += "line " + std::to_string(i) + "\n";
    writeFile(dir_.file("input"), input);
    std::vector<std::unique_ptr<Process>> loggers;
    for (int k = 0; k < kLoggers; ++k)
        loggers.push_back(std::make_unique<Process>(
            logger_, std::vector<std::string>{"-u", sock_, "-t", "f" + std::to_string(k), "-f", dir_.file("input")},
            false));
    for (auto &l : loggers) ASSERT_EQ(l->finish(10000), 0) << l->err();
    const std::vector<std::string> lines = waitForLines(kLoggers * kEach);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLoggers * kEach));
    std::map<std::string, int> next;
    const std::regex re(".* user\\.notice (f\\d): line (\\d+)");
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        ASSERT_EQ(std::stoi(m[2]), ++next[m[1]]) << line;
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(RingsyslogdTest, UdpAndWhatTheKernelDropped) {
    const int port = freeUdpPort();
    start({"--udp", "127.0.0.1:" + std::to_string(port)});
    // The daemon binds the port after it made its socket.
    ASSERT_TRUE(waitUntil([port] { return loopbackPortTaken(SOCK_DGRAM, port); })) << "the daemon took no UDP port";
    auto send = [port](const std::string &m) { return sendUdp(port, m); };
    ASSERT_TRUE(send("<14>udp: no host in it"));
    std::vector<std::string> lines = waitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    std::string rest;
    ASSERT_GE(lineTime(lines[0], &rest), 0);
    EXPECT_EQ(rest, "127.0.0.1 user.info udp: no host in it");

    // A stopped daemon cannot read: the kernel drops what its buffer cannot
    // hold, and the daemon says how many once it runs again.
    ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
    // More than the daemon's socket buffer holds, each message one slot.
    constexpr int kSent = 8000;
    const std::string pad(80, 'p');
    for (int i = 0; i < kSent; ++i) ASSERT_TRUE(send("<14>flood: " + std::to_string(i) + " " + pad));
    ASSERT_EQ(kill(daemon_->pid(), SIGCONT), 0);
    // The kernel tells the count with the next datagram it queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send("<14>after: the flood"));
    // Wait until the daemon has gone quiet.
    size_t seen = 0;
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t n = storedTexts(log_).size();
        quiet = n == seen ? quiet + 1 : 0;
        seen = n;
    }
    lines = storedTexts(log_);
    long long received = 0, dropped = 0;
    int last = -1;
    const std::regex flood(".* user\\.info flood: (\\d+) p+");
    const std::regex drop(".* syslog\\.warning ringsyslogd: the kernel dropped (\\d+) messages on 127\\.0\\.0\\.1:\\d+ "
                          "before they were read");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.back().find(" user.info after: the flood"), std::string::npos) << lines.back();
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, flood)) {
            ASSERT_GT(std::stoi(m[1]), last);
            last = std::stoi(m[1]);
            ++received;
        } else {
            ASSERT_TRUE(std::regex_match(lines[i], m, drop)) << lines[i].substr(0, 200);
            dropped += std::stoll(m[1]);
        }
    }
    EXPECT_GT(dropped, 0) << "the kernel's buffer held all " << kSent << " datagrams";
    EXPECT_EQ(received + dropped, kSent);
    EXPECT_EQ(stop(), 0);
}

TEST_F(RingsyslogdTest, SocketsPermissionsAndSigterm) {
    const std::string second = dir_.file("second");
    // A socket file left by a daemon that is gone is taken over.
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", second.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        close(fd);
    }
    const mode_t old = umask(077);
    start({"-u", second});
    umask(old);
    for (const std::string &s : {sock_, second}) {
        struct stat st;
        ASSERT_EQ(stat(s.c_str(), &st), 0) << s;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0666u) << s;
    }
    ASSERT_TRUE(sendUnix(second, "<13>t: on the second socket"));
    ASSERT_EQ(waitForLines(1).size(), 1u);

    // A socket some daemon receives on is not taken.
    const Result r = run(kDaemon, {"-u", sock_, log_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ringsyslogd: " + sock_ + ": another program receives on this socket\n");

    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err(), "");
    struct stat st;
    EXPECT_NE(stat(sock_.c_str(), &st), 0);
    EXPECT_NE(stat(second.c_str(), &st), 0);
}

TEST_F(RingsyslogdTest, Refusals) {
    writeFile(dir_.file("plain"), "not a log\n");
    writeFile(dir_.file("file"), "");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string kHint = "Try 'ringsyslogd --help'.\n";
    const std::vector<Case> cases = {
        {{"-u", sock_, dir_.file("missing")}, "ringsyslogd: " + dir_.file("missing") + ": No such file or directory\n"},
        {{"-u", sock_, dir_.file("plain")}, "ringsyslogd: " + dir_.file("plain") + ": " + "not a circular log (or damaged header)\n"},
        {{"-u", dir_.file("file"), log_}, "ringsyslogd: " + dir_.file("file") + ": exists and is not a socket\n"},
        {{"-u", sock_, "--udp", "127.0.0.1", log_},
         "ringsyslogd: invalid UDP address '127.0.0.1': ADDR:PORT expected\n" + kHint},
        {{"-u", sock_, "-x", log_}, "ringsyslogd: unknown option -x\n" + kHint},
        {{"-u"}, "ringsyslogd: option -u needs a value\n" + kHint},
        {{"-u", sock_, log_, log_}, "ringsyslogd: only one LOG can be given\n" + kHint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ringsyslogd" + quoted(c.args));
        const Result r = run(kDaemon, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        struct stat st;
        EXPECT_NE(stat(sock_.c_str(), &st), 0) << "socket left behind";
    }
    const Result usage = run(kDaemon, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.rfind("Usage: ringsyslogd [-u SOCKET]... [--udp ADDR:PORT]... [--tcp ADDR:PORT]... [--allow CIDR]...\n", 0), 0u) << usage.err;
    // Help on standard output, as the other commands give it.
    for (const char *word : {"-h", "--help"}) {
        const Result help = run(kDaemon, {word});
        EXPECT_EQ(help.status, 0) << word;
        EXPECT_EQ(help.out.rfind("Usage: ringsyslogd ", 0), 0u) << word;
        EXPECT_EQ(help.err, "") << word;
    }
    const Result version = run(kDaemon, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ringsyslogd (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." +
                               std::to_string(CLOG_VERSION_MINOR) + "." + std::to_string(CLOG_VERSION_PATCH) + "\n");
}

// A log replaced under its name, by rename or by SIGHUP after it, is
// followed: later messages go to the new file.
TEST_F(RingsyslogdTest, FollowsALogReplacedUnderItsName) {
    start();
    ASSERT_TRUE(sendUnix(sock_, "<13>t: before"));
    ASSERT_EQ(waitForLines(1).size(), 1u);
    const std::string old = dir_.file("old.log");
    ASSERT_EQ(rename(log_.c_str(), old.c_str()), 0);
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(dir_.file("new.log"), 100, 80));
    }
    ASSERT_EQ(rename(dir_.file("new.log").c_str(), log_.c_str()), 0);
    // Within about a second the daemon notices by itself.
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && lines.empty(); ++i) {
        ASSERT_TRUE(sendUnix(sock_, "<13>t: after " + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = storedTexts(log_);
    }
    ASSERT_FALSE(lines.empty()) << "the replaced log got nothing";
    const size_t inOld = storedTexts(old).size();
    EXPECT_GE(inOld, 1u);
    EXPECT_LT(inOld, 302u);

    // SIGHUP: at once.
    ASSERT_EQ(rename(log_.c_str(), old.c_str()), 0);
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(dir_.file("new.log"), 100, 80));
    }
    ASSERT_EQ(rename(dir_.file("new.log").c_str(), log_.c_str()), 0);
    ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sendUnix(sock_, "<13>t: after hangup"));
    lines = waitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("t: after hangup"), std::string::npos);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err(), "");
}

// A log created again in place, larger: the library answers the old handle
// with "not a circular log" and the daemon opens the new one.
TEST_F(RingsyslogdTest, FollowsALogRecreatedLargerInPlace) {
    start();
    ASSERT_TRUE(sendUnix(sock_, "<13>t: before"));
    ASSERT_EQ(waitForLines(1).size(), 1u);
    {
        Log again;
        ASSERT_TRUE(again.create(log_, 8000, 120));
    }
    ASSERT_TRUE(sendUnix(sock_, "<13>t: after"));
    const std::vector<std::string> lines = waitForLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("t: after"), std::string::npos);
    EXPECT_EQ(stop(), 0);
}

// The same with the file size kept but the slots longer: only the library
// can tell (its answer for a log re-created in place).
TEST_F(RingsyslogdTest, FollowsALogRecreatedInPlaceWithTheSameSize) {
    start();
    ASSERT_TRUE(sendUnix(sock_, "<13>t: before"));
    ASSERT_EQ(waitForLines(1).size(), 1u);
    {
        // 6000 slots of 137 bytes, then 5480 of 150, holding lines already.
        Log again;
        ASSERT_TRUE(again.create(log_, 5480, 133));
        for (const char *l : {"one", "two", "three"}) ASSERT_EQ(again.append(l), CLOG_OK);
    }
    ASSERT_TRUE(sendUnix(sock_, "<13>t: after"));
    const std::vector<std::string> lines = waitForLines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[2], "three");
    EXPECT_NE(lines[3].find("t: after"), std::string::npos);
    EXPECT_EQ(stop(), 0);
}

} // namespace

namespace {

// A datagram socket of the test's own at path: -1 on failure.
int boundUnixSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The next datagram on fd within ms, or "" when none came.
std::string receiveWithin(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

} // namespace

// On exit the daemon removes the socket it made, and not one that another
// daemon put under the name meanwhile.
TEST_F(RingsyslogdTest, RemovesOnlyTheSocketItMade) {
    start();
    const std::string successor = dir_.file("successor");
    const int fd = boundUnixSocket(successor);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(successor.c_str(), sock_.c_str()), 0);
    EXPECT_EQ(stop(), 0);
    struct stat st;
    ASSERT_EQ(lstat(sock_.c_str(), &st), 0) << "the successor's socket was removed";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // It is the successor's still: a datagram sent there reaches it.
    ASSERT_TRUE(sendUnix(sock_, "<13>t: to the successor"));
    EXPECT_EQ(receiveWithin(fd, 2000), "<13>t: to the successor");
    close(fd);
}

// Under a service manager: readiness is told on NOTIFY_SOCKET (a path or an
// abstract name) once the sockets receive, and the stop when it begins.
TEST_F(RingsyslogdTest, TellsTheServiceManagerWhenReady) {
    for (const std::string &name : {dir_.file("notify"), "@ringsyslogd-test-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        int fd;
        if (name[0] == '@') {
            fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            std::memcpy(sa.sun_path + 1, name.c_str() + 1, name.size() - 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa),
                           static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size())),
                      0);
        } else {
            fd = boundUnixSocket(name);
        }
        ASSERT_GE(fd, 0);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        daemon_ = std::make_unique<Process>(kDaemon, std::vector<std::string>{"-u", sock_, log_}, false);
        unsetenv("NOTIFY_SOCKET");
        ASSERT_EQ(receiveWithin(fd, 5000), "READY=1");
        // Ready means receiving: at once, without waiting for the socket.
        ASSERT_TRUE(sendUnix(sock_, "<13>t: right after ready"));
        const std::vector<std::string> lines = waitForLines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" t: right after ready"), std::string::npos) << lines[0];
        kill(daemon_->pid(), SIGTERM);
        EXPECT_EQ(receiveWithin(fd, 5000), "STOPPING=1");
        EXPECT_EQ(daemon_->finish(5000), 0);
        EXPECT_EQ(daemon_->err(), "");
        close(fd);
        Log log;
        ASSERT_TRUE(log.create(log_, 100, 120));
    }
}

// Socket activation as systemd does it: systemd-socket-activate binds a
// Unix and a UDP datagram socket, starts the daemon at the first datagram
// and hands both over; the daemon tells which is which, opens no socket of
// its own and leaves the manager's socket file in place.
TEST_F(RingsyslogdTest, SocketsHandedOverByTheServiceManager) {
    const std::string activate = findProgram("systemd-socket-activate");
    if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed (Debian package systemd); skipped";
    const std::string unixSock = dir_.file("activated");
    const int port = freeUdpPort();
    daemon_ = std::make_unique<Process>(
        activate, std::vector<std::string>{"--datagram", "-l", unixSock, "-l", "127.0.0.1:" + std::to_string(port),
                                           kDaemon, log_},
        false);
    ASSERT_TRUE(waitForPath(unixSock));
    ASSERT_TRUE(waitUntil([port] { return loopbackPortTaken(SOCK_DGRAM, port); }));
    // The first datagram starts the daemon, which then reads it.
    ASSERT_TRUE(sendUnix(unixSock, "<13>Dec 24 09:25:38 otherhost app: local"));
    ASSERT_EQ(waitForLines(1).size(), 1u);
    ASSERT_TRUE(sendUdp(port, "<13>Dec 24 09:25:38 otherhost app: from the network"));
    const std::vector<std::string> lines = waitForLines(2);
    ASSERT_EQ(lines.size(), 2u);
    std::string rest;
    ASSERT_GE(lineTime(lines[0], &rest), 0);
    EXPECT_EQ(rest, hostName() + " user.notice otherhost: app: local");
    ASSERT_GE(lineTime(lines[1], &rest), 0);
    EXPECT_EQ(rest, "otherhost user.notice app: from the network");
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err().find("ringsyslogd:"), std::string::npos) << daemon_->err();
    struct stat st;
    EXPECT_EQ(lstat(unixSock.c_str(), &st), 0) << "the manager's socket was removed";
    EXPECT_NE(stat(sock_.c_str(), &st), 0);
}

// The units as installed, with the commands of this build, pass
// systemd-analyze verify.
TEST_F(RingsyslogdTest, SystemdUnitsVerify) {
    const std::string analyze = findProgram("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); skipped";
    const std::string bin = kDaemon.substr(0, kDaemon.rfind('/'));
    const std::string units = dir_.file("units");
    mkdir(units.c_str(), 0755);
    // A unit known to be sound first: where verify cannot run at all
    // (no manager can be set up here), the test is skipped.
    writeFile(units + "/probe.service", "[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n");
    const Result probe = run(analyze, {"verify", "--man=no", units + "/probe.service"});
    if (probe.status != 0 || !probe.err.empty() || !probe.out.empty())
        GTEST_SKIP() << "systemd-analyze verify does not run here; skipped: " << probe.err;
    unlink((units + "/probe.service").c_str());
    for (const std::string &name : {std::string("ringsyslogd.socket"), std::string("ringsyslogd.service"),
                                    std::string("ringship@.service")}) {
        std::string text = readFile(std::string(UNITS_DIR) + "/" + name);
        if (text.empty()) text = readFile(std::string(UNITS_DIR) + "/" + name + ".in");
        ASSERT_FALSE(text.empty()) << name;
        for (size_t at; (at = text.find("@CMAKE_INSTALL_FULL_BINDIR@")) != std::string::npos;)
            text.replace(at, std::strlen("@CMAKE_INSTALL_FULL_BINDIR@"), bin);
        writeFile(units + "/" + name, text);
    }
    const Result r = run(analyze, {"verify", "--man=no", units + "/ringsyslogd.socket", units + "/ringsyslogd.service",
                                   units + "/ringship@sys.service"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

namespace {

struct Retirement {
    std::string fresh, name;
    std::vector<std::string> old; // the retired log's lines, read at the end
};

int collectText(void *ctx, uint32_t, const char *text, size_t len, int) {
    static_cast<std::vector<std::string> *>(ctx)->emplace_back(text, len);
    return 0;
}

// Under the old log's write lock: its last lines, then the new log into
// place.
int readAndReplace(void *ctx, ClogObject *h) {
    auto &r = *static_cast<Retirement *>(ctx);
    uint32_t first = 0;
    if (clog_first_abs_rec(h, &first) == CLOG_OK) clog_read_range(h, first, UINT32_MAX, collectText, &r.old);
    return rename(r.fresh.c_str(), r.name.c_str()) == 0 ? 0 : -1;
}

// A selector file routes each message to every log whose selector takes
// it; the LOG operand beside it takes them all.
TEST_F(RingsyslogdTest, SelectorFileSendsEachMessageToEveryLogThatTakesIt) {
    const std::string a = dir_.file("auth.log"), m = dir_.file("messages.log"), u = dir_.file("urgent.log");
    for (const std::string *p : {&a, &m, &u}) {
        Log l;
        ASSERT_TRUE(l.create(*p, 200, 120));
    }
    const std::string conf = dir_.file("routes.conf");
    writeFile(conf, "# who logs in, and the rest\n"
                    "auth,authpriv.*            " + a + "\n"
                    "*.info;auth,authpriv.none  " + m + "  # not the logins\n"
                    "\n"
                    "*.crit                     " + u + "\n");
    daemon_ = std::make_unique<Process>(kDaemon, std::vector<std::string>{"-u", sock_, "-f", conf, log_}, false);
    ASSERT_TRUE(waitForPath(sock_));
    const std::vector<std::string> sent = {"<38>su: auth info", "<14>app: user info", "<15>app: user debug",
                                           "<10>app: user crit", "<34>su: auth crit", "<86>sshd: authpriv info"};
    for (const std::string &d : sent) ASSERT_TRUE(sendUnix(sock_, d));
    EXPECT_EQ(messagesOf(waitForLines(sent.size())),
              (std::vector<std::string>{"auth info", "user info", "user debug", "user crit", "auth crit",
                                        "authpriv info"}));
    EXPECT_EQ(messagesOf(waitForLines(3, a)), (std::vector<std::string>{"auth info", "auth crit", "authpriv info"}));
    EXPECT_EQ(messagesOf(waitForLines(2, m)), (std::vector<std::string>{"user info", "user crit"}));
    EXPECT_EQ(messagesOf(waitForLines(2, u)), (std::vector<std::string>{"user crit", "auth crit"}));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err(), "");

    // Without the operand, only the file's logs; a wrong line is named.
    writeFile(conf, "*.info " + m + "\nuser.loud " + u + "\n");
    const Result bad = run(kDaemon, {"-u", sock_, "-f", conf});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "ringsyslogd: " + conf + ": line 2: unknown severity 'loud'\n");
    const Result missing = run(kDaemon, {"-u", sock_, "-f", dir_.file("none.conf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ringsyslogd: " + dir_.file("none.conf") + ": No such file or directory\n");
}

// The rate limit holds one process to its burst while another goes on;
// how many were suppressed is told when the process is let through again,
// and at the stop.
TEST_F(RingsyslogdTest, RateLimitPerProcess) {
    // An interval of two seconds: a loaded machine must not take the flood
    // into a second interval.
    start({"--rate-limit", "5/2s"});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendUnix(sock_, "<14>flood: " + std::to_string(i)));
    const pid_t other = fork();
    if (other == 0) {
        for (int i = 0; i < 3; ++i) sendUnix(sock_, "<14>quiet: " + std::to_string(i));
        _exit(0);
    }
    int st = 0;
    waitpid(other, &st, 0);
    std::vector<std::string> got = messagesOf(waitForLines(8));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "0", "1", "2"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sendUnix(sock_, "<14>flood: again " + std::to_string(i)));
    waitForLines(14);
    EXPECT_EQ(stop(), 0);
    got = messagesOf(storedTexts(log_));
    const std::string who = "from process " + std::to_string(getpid()) + " (";
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got[8].rfind("suppressed 15 messages " + who, 0), 0u) << got[8];
    EXPECT_NE(got[8].find(") past the rate limit of 5/2s"), std::string::npos) << got[8];
    EXPECT_EQ(got[9], "again 0");
    EXPECT_EQ(got[13], "again 4");
    EXPECT_EQ(got[14].rfind("suppressed 3 messages " + who, 0), 0u) << got[14];
}

// TCP: logger's two framings, a connection by hand mixing them with a
// message longer than the bound and a last one without its newline, and
// several connections at once; datagrams from logger -d beside them.
TEST_F(RingsyslogdTest, TcpFramingsAndSeveralConnections) {
    requireLogger();
    const int tcp = freeTcpPort(), udp = freeUdpPort();
    start({"--tcp", "127.0.0.1:" + std::to_string(tcp), "--udp", "127.0.0.1:" + std::to_string(udp)});
    const int first = tcpFrom("127.0.0.1", tcp);
    ASSERT_GE(first, 0);
    const std::string counted = "<13>a: two\nlines";
    const std::string big(70000, 'b');
    ASSERT_TRUE(sendAll(first, "<13>a: newline\n" + std::to_string(counted.size()) + " " + counted +
                                   std::to_string(big.size() + 7) + " <13>a: " + big + "<13>a: last"));
    std::vector<int> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(tcpFrom("127.0.0.1", tcp));
        ASSERT_GE(more.back(), 0);
        ASSERT_TRUE(sendAll(more.back(), "<13>c: conn " + std::to_string(i) + " part"));
    }
    for (size_t i = 0; i < more.size(); ++i) {
        ASSERT_TRUE(sendAll(more[i], " two\n"));
        close(more[i]);
    }
    shutdown(first, SHUT_WR);
    const std::string port = std::to_string(tcp);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-T", "-n", "127.0.0.1", "-P", port, "-t", "l", "by logger -T"},
          std::vector<std::string>{"-T", "--octet-count", "-n", "127.0.0.1", "-P", port, "-t", "l", "by logger --octet-count"},
          std::vector<std::string>{"-d", "-n", "127.0.0.1", "-P", std::to_string(udp), "-t", "l", "by logger -d"}}) {
        const Result r = run(logger_, args);
        ASSERT_EQ(r.status, 0) << quoted(args) << r.err;
    }
    std::vector<std::string> got = recordMessagesOf(waitForLines(11));
    close(first);
    EXPECT_EQ(stop(), 0);
    // The long one, cut at the bound (and the line again, to fit a slot
    // chain), told by its marks so that a failure stays readable.
    for (std::string &m : got)
        if (m.size() > 60000 && m.find_first_not_of('b') > 60000 && m.find(" [cut ") != std::string::npos) m = "long, cut";
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"by logger --octet-count", "by logger -T", "by logger -d",
                                             "conn 0 part two", "conn 1 part two", "conn 2 part two", "last",
                                             "long, cut", "newline", "two\nlines"}));
}

// Only the allowed addresses are heard, over UDP and TCP; the rest are
// counted, and the count told on SIGUSR1.
TEST_F(RingsyslogdTest, OnlyAllowedAddresses) {
    const int tcp = freeTcpPort(), udp = freeUdpPort();
    start({"--tcp", "127.0.0.1:" + std::to_string(tcp), "--udp", "127.0.0.1:" + std::to_string(udp), "--allow",
           "127.0.0.2/32"});
    const int allowed = tcpFrom("127.0.0.2", tcp);
    ASSERT_GE(allowed, 0);
    ASSERT_TRUE(sendAll(allowed, "<13>t: tcp from .2\n"));
    close(allowed);
    ASSERT_TRUE(sendUdpFrom("127.0.0.1", udp, "<13>u: udp from .1"));
    ASSERT_TRUE(sendUdpFrom("127.0.0.2", udp, "<13>u: udp from .2"));
    const int refused = tcpFrom("127.0.0.1", tcp);
    ASSERT_GE(refused, 0);
    sendAll(refused, "<13>t: tcp from .1\n");
    char c;
    EXPECT_LE(recv(refused, &c, 1, 0), 0) << "the connection was not closed";
    close(refused);
    waitForLines(2);
    kill(daemon_->pid(), SIGUSR1);
    std::vector<std::string> got = messagesOf(waitForLines(3));
    EXPECT_EQ(stop(), 0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"refused 1 message and 1 TCP connection from addresses not allowed since "
                                             "the start",
                                             "tcp from .2", "udp from .2"}));
}

// Connections past the bound are closed at once and counted; the open ones
// go on.
TEST_F(RingsyslogdTest, TcpConnectionsPastTheBoundAreTurnedAway) {
    const int tcp = freeTcpPort();
    start({"--tcp", "127.0.0.1:" + std::to_string(tcp)});
    std::vector<int> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(tcpFrom("127.0.0.1", tcp));
        ASSERT_GE(open.back(), 0);
    }
    ASSERT_TRUE(sendAll(open[0], "<13>t: first\n"));
    waitForLines(1);
    const int extra = tcpFrom("127.0.0.1", tcp);
    ASSERT_GE(extra, 0);
    char c;
    EXPECT_EQ(recv(extra, &c, 1, 0), 0) << "the connection past the bound was not closed";
    close(extra);
    ASSERT_TRUE(sendAll(open[63], "<13>t: last\n"));
    waitForLines(2);
    kill(daemon_->pid(), SIGUSR1);
    const std::vector<std::string> got = messagesOf(waitForLines(3));
    for (int fd : open) close(fd);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "last", "turned away 1 TCP connection while 64 were open"}));
}

// The number of data syncs in an strace output file.
int syncsIn(const std::string &trace) {
    const std::string text = readFile(trace);
    int n = 0;
    for (size_t at = 0; (at = text.find("fdatasync(", at)) != std::string::npos; ++at) ++n;
    return n;
}

// Lines reach the disk by the policy, seen from outside through strace: a
// message of severity crit at once, others within the interval, or only at
// the stop when it is off.
TEST_F(RingsyslogdTest, SyncsCritAtOnceAndTheRestWithinTheInterval) {
    const std::string strace = findProgram("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (Debian package strace); skipped";
    struct Row {
        std::string interval;
        bool syncedSoon; // an info message synced without a crit one
    };
    // A leak checker built into the daemon cannot run under a tracer.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const ScopedEnv noLeakCheck("ASAN_OPTIONS", (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
    for (const Row &row : {Row{"off", false}, Row{"0.3", true}}) {
        SCOPED_TRACE(row.interval);
        const std::string trace = dir_.file("trace." + row.interval);
        Process p(strace, {"-f", "-qq", "-e", "trace=fdatasync", "-o", trace, kDaemon, "--sync-interval",
                           row.interval, "-u", sock_, log_},
                  false);
        if (!waitForPath(sock_)) {
            p.finish(5000);
            GTEST_SKIP() << "strace cannot trace here: " << p.err();
        }
        const size_t before = storedTexts(log_).size();
        ASSERT_TRUE(sendUnix(sock_, "<14>app: info"));
        waitForLines(before + 1);
        if (row.syncedSoon) {
            EXPECT_TRUE(waitUntil([&] { return syncsIn(trace) == 1; }, 3000, 10)) << syncsIn(trace);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_EQ(syncsIn(trace), 0);
        }
        const int synced = syncsIn(trace);
        ASSERT_TRUE(sendUnix(sock_, "<10>app: crit"));
        EXPECT_TRUE(waitUntil([&] { return syncsIn(trace) == synced + 1; }, 3000, 10)) << syncsIn(trace);
        // The daemon is strace's child.
        const std::string children = readFile("/proc/" + std::to_string(p.pid()) + "/task/" +
                                              std::to_string(p.pid()) + "/children");
        ASSERT_FALSE(children.empty());
        kill(static_cast<pid_t>(std::stol(children)), SIGTERM);
        EXPECT_EQ(p.finish(5000), 0);
    }
}

} // namespace

// A command that replaces the log retires the old one: the daemon's next
// append is refused, it reopens by name and stores the message there.
// Every message is in one of the two, once.
TEST_F(RingsyslogdTest, ALogRetiredUnderItGoesOnInTheNewOne) {
    start();
    constexpr int kCount = 300;
    std::thread sender([this] {
        for (int i = 0; i < kCount; ++i) {
            sendUnix(sock_, "<13>t: m" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Retirement r{dir_.file("fresh.log"), log_, {}};
    {
        Log fresh;
        ASSERT_TRUE(fresh.create(r.fresh, 6000, 120));
    }
    Log old;
    ASSERT_TRUE(old.open(log_, 1));
    ASSERT_EQ(clog_retire(old.h, readAndReplace, &r), CLOG_OK);
    sender.join();
    std::vector<std::string> fresh;
    waitUntil([&] {
        fresh = storedTexts(log_);
        return r.old.size() + fresh.size() >= static_cast<size_t>(kCount);
    });
    EXPECT_GT(r.old.size(), 0u);
    EXPECT_GT(fresh.size(), 0u);
    std::vector<std::string> all = r.old;
    all.insert(all.end(), fresh.begin(), fresh.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_NE(all[static_cast<size_t>(i)].find(" t: m" + std::to_string(i)), std::string::npos) << all[static_cast<size_t>(i)];
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon_->err(), "");
}

// A stream socket handed over is refused, with the unit setting it needs.
TEST_F(RingsyslogdTest, AStreamSocketHandedOverIsRefused) {
    const std::string activate = findProgram("systemd-socket-activate");
    if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed (Debian package systemd); skipped";
    const int port = freeTcpPort();
    daemon_ = std::make_unique<Process>(
        activate, std::vector<std::string>{"-l", "127.0.0.1:" + std::to_string(port), kDaemon, log_}, false);
    ASSERT_TRUE(waitUntil([port] { return loopbackPortTaken(SOCK_STREAM, port); }));
    // A connection starts the daemon.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(daemon_->finish(5000), 1);
    close(fd);
    EXPECT_NE(daemon_->err().find("ringsyslogd: socket passed as descriptor 3: not a datagram socket "
                                  "(ListenDatagram= is needed)\n"),
              std::string::npos)
        << daemon_->err();
}
