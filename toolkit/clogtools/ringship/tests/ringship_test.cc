// Runs the built ringship against a real rsyslogd started here on
// 127.0.0.1 with a configuration of its own (a RELP or TCP input, the
// message alone written to a file): shipping across a SIGKILL, a collector
// stopped and started again, lines overwritten before they were sent, plain
// TCP, stopping, and refused invocations.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kShip = RINGSHIP_PATH;
// RELP messages ringship keeps in flight, and lines per read: a restart
// repeats at most this many.
constexpr size_t kMaxRepeat = 128 + 512;

// A socket bound to a port of 127.0.0.1 that it never listens on: while it
// is open, connections to the port are refused and no one else can take it.
// -1 on failure.
int boundTcpSocket(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// The inodes of the sockets listening on 127.0.0.1:port.
std::set<unsigned long> loopbackListeners(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                  static_cast<unsigned>(port));
    std::set<unsigned long> inodes;
    std::istringstream in(readFile("/proc/net/tcp"));
    std::string row;
    std::getline(in, row); // the column names
    while (std::getline(in, row)) {
        std::istringstream f(row);
        std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if ((f >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) &&
            addr == local && state == "0A")
            inodes.insert(inode);
    }
    return inodes;
}

// Whether process pid holds the socket with this inode.
bool holdsSocket(pid_t pid, unsigned long inode) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) found = true;
    }
    closedir(d);
    return found;
}

std::vector<std::string> fileLines(const std::string &path) {
    std::vector<std::string> lines;
    const std::string all = readFile(path);
    size_t from = 0;
    for (size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(all.substr(from, nl - from));
    return lines;
}

// An rsyslogd of the test's own: one input (imrelp or imtcp) on 127.0.0.1,
// its messages written to out.txt with nothing but the message, and to
// fields.txt with the fields it read, separated by tabs: facility,
// severity, host, app-name, procid, the reported time and the message. The port is
// free when chosen, but another test running at the same time may take it
// before rsyslogd binds it; rsyslogd then runs on without its input while
// the other's collector answers on the port, and the lines of both tests
// meet in one file. So the collector counts as started only once the
// listening socket is its own rsyslogd's, and a first start moves to
// another port when it is not.
class Collector {
public:
    // tls: words added to the global(), module() and input() statements,
    // for a collector in TLS; skipWhy: what the skip names when rsyslogd
    // refuses the configuration.
    struct Extra {
        std::string global, module, input, skipWhy;
    };
    Collector(const TempDir &dir, const std::string &input, Extra extra = Extra())
        : dir_(dir), input_(input), extra_(std::move(extra)), port_(freeTcpPort()) {}
    ~Collector() { stop(); }

    const std::string &skipReason() const { return skip_; }
    pid_t pid() const { return p_ ? p_->pid() : -1; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string out() const { return dir_.file("out.txt"); }
    std::vector<std::string> lines() const { return fileLines(out()); }
    std::vector<std::string> fields() const { return fileLines(dir_.file("fields.txt")); }

    // False, with skipReason() set, when rsyslogd or its module is missing;
    // false with no reason when it did not come to listen on the port. A
    // restart keeps the port: a shipper is sending to it.
    bool start() {
        const int attempts = started_ ? 1 : 5;
        for (int i = 0; i < attempts; ++i) {
            if (i > 0) port_ = freeTcpPort();
            if (startOnce()) {
                started_ = true;
                return true;
            }
            if (!skip_.empty()) return false;
        }
        return false;
    }

    void stop() {
        if (!p_) return;
        kill(p_->pid(), SIGTERM);
        p_->finish(5000);
        p_.reset();
    }

    // The lines of out.txt once `done` holds for them, or after 8 s.
    template <class Pred>
    std::vector<std::string> waitFor(Pred done) const {
        std::vector<std::string> l;
        waitUntil(
            [&] {
                l = lines();
                return done(l);
            },
            8000, 10);
        return l;
    }

private:
    bool startOnce() {
        const std::string rsyslogd = findProgram("rsyslogd");
        if (rsyslogd.empty()) {
            skip_ = "rsyslogd is not installed (Debian package rsyslog); skipped";
            return false;
        }
        const std::string work = dir_.file("work");
        mkdir(work.c_str(), 0700);
        const std::string conf = dir_.file("rsyslog.conf");
        writeFile(conf, "global(workDirectory=\"" + work + "\" " + extra_.global + ")\n"
                        "main_queue(queue.type=\"direct\")\n"
                        "module(load=\"" + input_ + "\" " + extra_.module + ")\n"
                        "input(type=\"" + input_ + "\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) +
                            "\" ruleset=\"in\" " + extra_.input + ")\n"
                        "template(name=\"msgonly\" type=\"string\" string=\"%msg%\\n\")\n"
                        "template(name=\"fields\" type=\"string\" string=\"%syslogfacility-text%\\t"
                        "%syslogseverity-text%\\t%hostname%\\t%app-name%\\t%procid%\\t"
                        "%timereported:::date-rfc3339%\\t%msg%\\n\")\n"
                        "ruleset(name=\"in\") {\n"
                        "  action(type=\"omfile\" file=\"" + out() + "\" template=\"msgonly\")\n"
                        "  action(type=\"omfile\" file=\"" + dir_.file("fields.txt") + "\" template=\"fields\")\n"
                        "}\n");
        if (run(rsyslogd, {"-N1", "-f", conf}).status != 0) {
            skip_ = "rsyslogd cannot load " + input_ + " " +
                    (extra_.skipWhy.empty() ? "(Debian package rsyslog-relp for imrelp)" : extra_.skipWhy) +
                    "; skipped";
            return false;
        }
        p_ = std::make_unique<Process>(rsyslogd,
                                       std::vector<std::string>{"-n", "-f", conf, "-i", dir_.file("rsyslogd.pid")},
                                       false);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            const std::set<unsigned long> l = loopbackListeners(port_);
            // At most one socket listens on the address and port.
            if (!l.empty()) {
                if (holdsSocket(p_->pid(), *l.begin())) return true;
                break; // another program's
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return false;
    }

    const TempDir &dir_;
    std::string input_;
    Extra extra_;
    int port_;
    std::string skip_;
    bool started_ = false;
    std::unique_ptr<Process> p_;
};

std::string line(int i) { return "line " + std::to_string(i) + " of the log"; }

void appendLines(const std::string &log, int from, int to) {
    Log l;
    ASSERT_TRUE(l.open(log, 1));
    std::string batch;
    for (int i = from; i < to; ++i) batch += line(i) + "\n";
    ASSERT_EQ(l.append(batch), CLOG_OK);
}

// The messages in order of first arrival, and how many came again.
std::vector<std::string> firstArrivals(const std::vector<std::string> &lines, size_t *repeats) {
    std::set<std::string> seen;
    std::vector<std::string> first;
    *repeats = 0;
    for (const std::string &l : lines) {
        if (seen.insert(l).second) first.push_back(l);
        else ++*repeats;
    }
    return first;
}

std::vector<std::string> expected(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(line(i));
    return v;
}

// The number in a cursor file; -1 when it holds none.
long long cursorValue(const std::string &path) {
    const std::string text = readFile(path);
    if (text.empty() || text.back() != '\n' || text.find_first_not_of("0123456789\n") != std::string::npos) return -1;
    return std::stoll(text);
}

#ifdef RINGSHIP_RELP
constexpr bool kHaveRelp = true;
#else
constexpr bool kHaveRelp = false;
#endif

// Skips the test, from the test's own body, when ringship has no RELP.
#define REQUIRE_RELP()                                                                                       \
    do {                                                                                                     \
        if (!kHaveRelp) GTEST_SKIP() << "ringship was built without librelp; RELP not tested";               \
    } while (0)

// Starts the collector, or skips the test when rsyslogd cannot run here.
#define START_COLLECTOR(c)                                                                                   \
    do {                                                                                                     \
        if (!(c).start()) {                                                                                  \
            if (!(c).skipReason().empty()) GTEST_SKIP() << (c).skipReason();                                 \
            FAIL() << "rsyslogd did not come to listen on a port of its own";                                \
        }                                                                                                    \
    } while (0)

class RingshipTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_.file("app.log");
        cursor_ = dir_.file("cursor");
        Log log;
        ASSERT_TRUE(log.create(log_, 12000, 40));
    }

    std::unique_ptr<Process> ship(const std::string &mode, const Collector &c) {
        return std::make_unique<Process>(
            kShip, std::vector<std::string>{mode, c.address(), "--cursor-file", cursor_, log_}, false);
    }

    int stopShip(std::unique_ptr<Process> &p) { return stopShip(*p); }
    int stopShip(Process &p) {
        kill(p.pid(), SIGTERM);
        return p.finish(5000);
    }

    // Lines 0 to count - 1 shipped over RELP, then a graceful stop, after
    // which the cursor names the last of them.
    void shipAndStop(Collector &c, int count) {
        appendLines(log_, 0, count);
        auto p = ship("--relp", c);
        c.waitFor([count](const std::vector<std::string> &l) { return l.size() >= static_cast<size_t>(count); });
        EXPECT_EQ(stopShip(p), 0);
        EXPECT_EQ(p->err(), "");
        ASSERT_EQ(cursorValue(cursor_), count - 1);
    }

    TempDir dir_;
    std::string log_, cursor_;
};

TEST_F(RingshipTest, EveryLineArrivesAcrossASigkill) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    appendLines(log_, 0, 6000);
    auto p = ship("--relp", c);
    // Killed while shipping.
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 2000; });
    kill(p->pid(), SIGKILL);
    p->finish(5000);
    const size_t before = c.lines().size();

    // The cursor names only lines the collector has.
    struct stat st;
    if (stat(cursor_.c_str(), &st) == 0) {
        const long long cur = cursorValue(cursor_);
        ASSERT_GE(cur, 0) << readFile(cursor_);
        const std::vector<std::string> got = c.lines();
        const std::set<std::string> have(got.begin(), got.end());
        for (long long i = 0; i <= cur; ++i) ASSERT_TRUE(have.count(line(static_cast<int>(i)))) << i;
    }

    appendLines(log_, 6000, 8000);
    p = ship("--relp", c);
    const auto all = c.waitFor([](const std::vector<std::string> &l) {
        size_t r;
        return firstArrivals(l, &r).size() >= 8000;
    });
    size_t repeats = 0;
    EXPECT_EQ(firstArrivals(all, &repeats), expected(0, 8000));
    EXPECT_LE(repeats, kMaxRepeat) << "killed after " << before << " lines had arrived";
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(p->err(), "");
}

TEST_F(RingshipTest, CollectorStoppedAndStartedAgain) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    appendLines(log_, 0, 6000);
    auto p = ship("--relp", c);
    // Stopped while shipping.
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 2000; });
    c.stop();
    // Lines appended while the collector is away are sent once it is back.
    appendLines(log_, 6000, 7000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.start());
    const auto all = c.waitFor([](const std::vector<std::string> &l) {
        size_t r;
        return firstArrivals(l, &r).size() >= 7000;
    });
    size_t repeats = 0;
    EXPECT_EQ(firstArrivals(all, &repeats), expected(0, 7000));
    EXPECT_LE(repeats, kMaxRepeat);
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_NE(p->err().find("ringship: " + c.address() + ": cannot connect: "), std::string::npos) << p->err();
    EXPECT_NE(p->err().find("ringship: " + c.address() + ": connected\n"), std::string::npos) << p->err();
}

TEST_F(RingshipTest, CursorAtOverwrittenLines) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    // 100 slots: lines 0 to 199 are gone; the cursor says 49 was the last
    // delivered.
    log_ = dir_.file("small.log");
    {
        Log l;
        ASSERT_TRUE(l.create(log_, 100, 40));
    }
    appendLines(log_, 0, 300);
    writeFile(cursor_, "49\n");
    auto p = ship("--relp", c);
    const std::string report =
        "ringship: " + log_ + ": missed 150 lines, 50 to 199 (overwritten before they were sent)";
    const auto all = c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 101; });
    std::vector<std::string> want = {report};
    for (const std::string &s : expected(200, 300)) want.push_back(s);
    EXPECT_EQ(all, want);
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(p->err(), report + "\n");
}

// The whole road: logger(1) to ringsyslogd into the log, ringship from the
// log to rsyslogd, every message once and in order.
TEST_F(RingshipTest, FromLoggerThroughTheLogToTheCollector) {
    REQUIRE_RELP();
    const std::string logger = findProgram("logger");
    if (logger.empty()) GTEST_SKIP() << "logger(1) is not installed (util-linux bsdutils); skipped";
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    const std::string sock = dir_.file("log");
    Process daemon(RINGSYSLOGD_PATH, {"-u", sock, log_}, false);
    ASSERT_TRUE(waitForPath(sock));
    auto p = ship("--relp", c);

    std::string input;
    for (int i = 0; i < 300; ++i) input += "event " + std::to_string(i) + "\n";
    writeFile(dir_.file("input"), input);
    ASSERT_EQ(run(logger, {"-u", sock, "--rfc5424", "-t", "app", "-p", "local2.info", "-f", dir_.file("input")}).status,
              0);
    const auto all = c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 300; });
    ASSERT_EQ(all.size(), 300u);
    // The collector has each message with the fields logger gave it, and
    // the time ringsyslogd stored.
    const std::vector<std::string> stored = storedTexts(log_);
    ASSERT_EQ(stored.size(), 300u);
    std::vector<std::string> fields;
    waitUntil([&] { return (fields = c.fields()).size() >= 300; });
    ASSERT_EQ(fields.size(), 300u);
    const std::string host = hostName();
    for (size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(all[i], "event " + std::to_string(i));
        EXPECT_EQ(fields[i], "local2\tinfo\t" + host + "\tapp\t-\t" + stored[i].substr(0, 27) + "\tevent " +
                                 std::to_string(i));
    }
    EXPECT_EQ(stopShip(p), 0);
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.finish(5000), 0);
}

// Numbers that belong to another log: a cursor past the newest line, and a
// log created anew under the name. Each is shipped from its oldest line.
TEST_F(RingshipTest, ALogStartedAgainIsShippedFromItsOldestLine) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    appendLines(log_, 0, 10);
    writeFile(cursor_, "500\n");
    auto p = ship("--relp", c);
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 10; });

    // A new log, 30 lines, created at another time than the first.
    const std::string fresh = dir_.file("fresh.log");
    {
        Log l;
        ASSERT_TRUE(l.create(fresh, 100, 40));
        std::string batch;
        for (int i = 0; i < 30; ++i) batch += "new " + std::to_string(i) + "\n";
        ASSERT_EQ(l.append(batch), CLOG_OK);
    }
    // The creation time is the third header field, 8 hex digits at byte 21.
    ASSERT_EQ(readFile(fresh).substr(0, 7), "#!clog ");
    patchFile(fresh, 21, "00000001");
    ASSERT_EQ(rename(fresh.c_str(), log_.c_str()), 0);
    const auto all = c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 40; });
    std::vector<std::string> want = expected(0, 10);
    for (int i = 0; i < 30; ++i) want.push_back("new " + std::to_string(i));
    EXPECT_EQ(all, want);
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(p->err(), "ringship: " + log_ + ": line 501 was due next, but the newest is 9; starting at its oldest line\n"
                        "ringship: " + log_ + ": another log is under this name; starting at its oldest line\n");
}

// A writer (ringlog reading its input) appends all the time while the log
// is replaced and the old one retired: every line of a log that goes on
// from the old one (a resize) arrives once; of a log made anew, the old
// one's lines up to where ringship had read, then every line of the new.
TEST_F(RingshipTest, ShipsAcrossALogReplacedUnderIt) {
    constexpr int kLines = 400, kReplaceAt = 150;
    Collector c(dir_, "imtcp");
    START_COLLECTOR(c);
    size_t shipped = 0; // lines the collector had from the cases before
    for (const Replacement kind : {Replacement::GoesOn, Replacement::Fresh}) {
        const bool goesOn = kind == Replacement::GoesOn;
        SCOPED_TRACE(goesOn ? "goes on" : "fresh");
        const std::string path = dir_.file(goesOn ? "resized.log" : "renewed.log");
        {
            Log l;
            ASSERT_TRUE(l.create(path, 1000, 20));
        }
        Process p(kShip, {"--tcp", c.address(), path}, false);
        // The log open and watched before it is replaced.
        ASSERT_TRUE(waitUntil([&] { return inotifyWatches(p.pid()) == 1; }));
        std::vector<std::string> want;
        for (int i = 0; i < kLines; ++i) want.push_back(std::string(goesOn ? "g" : "f") + std::to_string(i));
        const Replaced r = appendWhileReplacing(RINGLOG_PATH, path, kind, want, kReplaceAt);
        ASSERT_EQ(r.failure, "");
        ASSERT_EQ(r.all(), want);
        const std::vector<std::string> &before = r.before, &now = r.now;

        std::vector<std::string> got = c.waitFor([&](const std::vector<std::string> &l) {
            return l.size() > shipped && l.back() == want.back();
        });
        EXPECT_EQ(stopShip(p), 0);
        got.erase(got.begin(), got.begin() + static_cast<long>(shipped));
        shipped += got.size();
        if (goesOn) {
            EXPECT_EQ(got, want);
            EXPECT_EQ(p.err(), "");
            continue;
        }
        ASSERT_GE(got.size(), now.size());
        const size_t read = got.size() - now.size();
        ASSERT_LE(read, before.size());
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(read), got.end()), now);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(read)),
                  std::vector<std::string>(before.begin(), before.begin() + static_cast<long>(read)));
        EXPECT_EQ(p.err(), "ringship: " + path + ": another log is under this name; starting at its oldest line\n");
    }
}

// A cursor taken from an earlier log, over a log made anew and still empty:
// the new log's lines are shipped from its first, numbered 0.
TEST_F(RingshipTest, ACursorOverAnEmptyLogOfItsOwn) {
    Collector c(dir_, "imtcp");
    START_COLLECTOR(c);
    writeFile(cursor_, "5\n");
    auto p = ship("--tcp", c);
    // Seen as another log's numbers, the cursor goes until a line is sent.
    struct stat st;
    ASSERT_TRUE(waitUntil([&] { return stat(cursor_.c_str(), &st) != 0; }));
    appendLines(log_, 0, 3);
    EXPECT_EQ(c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 3; }), expected(0, 3));
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(p->err(), "ringship: " + log_ + ": line 6 was due next, but the log is empty; starting at its oldest line\n");
}

TEST_F(RingshipTest, PlainTcp) {
    Collector c(dir_, "imtcp");
    START_COLLECTOR(c);
    appendLines(log_, 0, 500);
    {
        Log l;
        ASSERT_TRUE(l.open(log_, 1));
        ASSERT_EQ(l.append("odd bytes: <13> [x] \"q\" 12 34 \xc3\xa9"), CLOG_OK);
    }
    auto p = ship("--tcp", c);
    const auto all = c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 501; });
    std::vector<std::string> want = expected(0, 500);
    want.push_back("odd bytes: <13> [x] \"q\" 12 34 \xc3\xa9");
    EXPECT_EQ(all, want);
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(p->err(), "");
    // Without acknowledgements a written line counts as delivered.
    EXPECT_EQ(cursorValue(cursor_), 500);
}

TEST_F(RingshipTest, SigtermWhileTheCollectorIsAway) {
    // Nobody listens on this port, held here for the test: ringship keeps
    // retrying until stopped.
    int port = 0;
    const int held = boundTcpSocket(&port);
    ASSERT_GE(held, 0) << std::strerror(errno);
    appendLines(log_, 0, 10);
    Process p(kShip, {"--tcp", "127.0.0.1:" + std::to_string(port), log_}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto t0 = Clock::now();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(p.err(), "ringship: 127.0.0.1:" + std::to_string(port) + ": cannot connect: Connection refused; retrying\n");
    close(held);
}

TEST_F(RingshipTest, Refusals) {
    writeFile(dir_.file("badcursor"), "twelve\n");
    writeFile(dir_.file("plain"), "not a log\n");
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string kHint = "Try 'ringship --help'.\n";
    const std::vector<Case> cases = {
        {{"--tcp", "127.0.0.1:1", "--relp", "127.0.0.1:1", log_}, "ringship: give one of --relp and --tcp\n" + kHint},
        {{log_}, "ringship: give one of --relp and --tcp\n" + kHint},
        {{"--tcp", "127.0.0.1", log_}, "ringship: invalid address '127.0.0.1': HOST:PORT expected\n" + kHint},
        {{"--tcp", "127.0.0.1:x1", log_}, "ringship: invalid address '127.0.0.1:x1': HOST:PORT expected\n" + kHint},
        {{"--tcp", "127.0.0.1:1", "--cursor-file", dir_.file("badcursor"), log_},
         "ringship: " + dir_.file("badcursor") + ": the cursor file does not hold a line number\n"},
        // Refused at once, not waited on.
        {{"--tcp", "127.0.0.1:1", "--cursor-file", dir_.file("fifo"), log_},
         "ringship: " + dir_.file("fifo") + ": the cursor file is not a regular file\n"},
        // Found out before anything is sent, not at the first save.
        {{"--tcp", "127.0.0.1:1", "--cursor-file", dir_.file("no/such/cur"), log_},
         "ringship: " + dir_.file("no/such/cur") + ": cannot save the cursor: No such file or directory\n"},
        {{"--tcp", "127.0.0.1:1", dir_.file("missing")},
         "ringship: " + dir_.file("missing") + ": No such file or directory\n"},
        {{"--tcp", "127.0.0.1:1", dir_.file("plain")},
         "ringship: " + dir_.file("plain") + ": " + "not a circular log (or damaged header)\n"},
        {{"--tcp", "127.0.0.1:1", log_, log_}, "ringship: only one LOG can be given\n" + kHint},
        {{"--bogus", log_}, "ringship: unknown option --bogus\n" + kHint},
        {{"--tcp"}, "ringship: option --tcp needs a value\n" + kHint},
        {{"--tcp", "127.0.0.1:1", "--facility", "local8", log_}, "ringship: unknown facility 'local8'\n" + kHint},
        {{"--tcp", "127.0.0.1:1", "--priority", "user.loud", log_},
         "ringship: unknown priority 'user.loud': FACILITY.SEVERITY or SEVERITY expected\n" + kHint},
        {{"--tcp", "127.0.0.1:1", "--tag", "", log_}, "ringship: the tag is empty\n" + kHint},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ringship" + quoted(c.args));
        const Result r = run(kShip, c.args, "", "", 2000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    const Result usage = run(kShip, {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err.rfind("Usage: ringship (--relp HOST:PORT | --tcp HOST:PORT) [--cursor-file FILE] [--tag TAG]\n", 0),
              0u);
    // Help on standard output, as the other commands give it.
    for (const char *word : {"-h", "--help"}) {
        const Result help = run(kShip, {word});
        EXPECT_EQ(help.status, 0) << word;
        EXPECT_EQ(help.out.rfind("Usage: ringship ", 0), 0u) << word;
        EXPECT_EQ(help.err, "") << word;
    }
    const Result version = run(kShip, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ringship (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." +
                               std::to_string(CLOG_VERSION_MINOR) + "." + std::to_string(CLOG_VERSION_PATCH) + "\n");
}

// Each line goes with the fields it carries; a line not in the tools' form
// with those of the options; what an RFC 5424 header field cannot hold is
// cut or replaced.
TEST_F(RingshipTest, EachLineGoesWithItsFields) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    struct Case {
        std::string line;
        std::string fields; // facility, severity, host, app-name, procid, time ("@": any), message
    };
    const std::string h = hostName();
    const std::vector<Case> cases = {
        {"2026-12-24T09:25:38.422417Z web1 daemon.err nginx[812]: upstream timed out",
         "daemon\terr\tweb1\tnginx\t812\t2026-12-24T09:25:38.422417Z\tupstream timed out"},
        {"2026-12-24T09:25:38.000001Z db2 local7.debug pg: no pid",
         "local7\tdebug\tdb2\tpg\t-\t2026-12-24T09:25:38.000001Z\tno pid"},
        {"2026-12-24T09:25:38.000000Z fw kern.emerg -[42]: a pid alone",
         "kern\temerg\tfw\t-\t42\t2026-12-24T09:25:38.000000Z\ta pid alone"},
        {"2026-12-24T09:25:38.000000Z fw auth.info no tag at all",
         "auth\tinfo\tfw\t-\t-\t2026-12-24T09:25:38.000000Z\tno tag at all"},
        {"2026-12-24T09:25:38.000000Z fw auth.info -: key: value",
         "auth\tinfo\tfw\t-\t-\t2026-12-24T09:25:38.000000Z\tkey: value"},
        {"2026-12-24T09:25:38.000000Z h\xc3\xb4te user.notice " + std::string(60, 'a') + "[" + std::string(130, '9') +
             "]: cut",
         "user\tnotice\th__te\t" + std::string(48, 'a') + "\t" + std::string(128, '9') +
             "\t2026-12-24T09:25:38.000000Z\tcut"},
        // A record of several lines goes as one message (the collector
        // writes its newlines as #012), a blank line in it kept; the same
        // first line again is another record.
        {"2026-12-24T09:25:38.500000Z web1 user.err app[7]: failed\n"
         "2026-12-24T09:25:38.500000Z web1 user.err+ app[7]: \n"
         "2026-12-24T09:25:38.500000Z web1 user.err+ app[7]:   at x",
         "user\terr\tweb1\tapp\t7\t2026-12-24T09:25:38.500000Z\tfailed#012#012  at x"},
        {"2026-12-24T09:25:38.500000Z web1 user.err app[7]: failed",
         "user\terr\tweb1\tapp\t7\t2026-12-24T09:25:38.500000Z\tfailed"},
        // Not in the form: whole, with the options' fields.
        {"plain text, not in the form", "local3\twarning\t" + h + "\tmy_app__" + std::string(40, 'x') + "\t-\t@\t"
                                        "plain text, not in the form"},
        {"2026-12-24T09:25:38.000000Z web: the form ringlog wrote before",
         "local3\twarning\t" + h + "\tmy_app__" + std::string(40, 'x') +
             "\t-\t@\t2026-12-24T09:25:38.000000Z web: the form ringlog wrote before"},
    };
    {
        Log l;
        ASSERT_TRUE(l.open(log_, 1));
        for (const Case &k : cases) ASSERT_EQ(l.append(k.line), CLOG_OK);
    }
    // 50 bytes: cut to 48, the space and the two bytes of the e with its
    // accent replaced.
    const std::string tag = "my app\xc3\xa9" + std::string(42, 'x');
    Process p(kShip, {"--relp", c.address(), "--tag", tag, "--priority", "local3.warning", log_}, false);
    std::vector<std::string> got;
    waitUntil([&] { return (got = c.fields()).size() >= cases.size(); }, 8000, 10);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        std::string want = cases[i].fields;
        const size_t at = want.find("\t@\t");
        if (at != std::string::npos) {
            // The collector's own time of receipt.
            const size_t end = got[i].find('\t', at + 1);
            ASSERT_NE(end, std::string::npos) << got[i];
            want.replace(at + 1, 1, got[i].substr(at + 1, end - at - 1));
        }
        EXPECT_EQ(got[i], want);
    }
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish(8000), 0);
    EXPECT_EQ(p.err(), "");
}

// A graceful stop waits for the collector's answers to what was sent and
// saves the cursor then: stopping and starting on a quiet log sends nothing
// twice.
TEST_F(RingshipTest, AStopAndRestartOnAQuietLogSendsNothingTwice) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    ASSERT_NO_FATAL_FAILURE(shipAndStop(c, 50));
    std::unique_ptr<Process> p;
    for (int round = 0; round < 2; ++round) {
        p = ship("--relp", c);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stopShip(p), 0);
        EXPECT_EQ(p->err(), "");
        EXPECT_EQ(cursorValue(cursor_), 49);
    }
    // A line appended now is the next to arrive.
    appendLines(log_, 50, 51);
    p = ship("--relp", c);
    const auto all = c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 51; });
    EXPECT_EQ(all, expected(0, 51));
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(cursorValue(cursor_), 50);
}

// A collector that stops answering: the stop waits a few seconds, no more,
// keeps the cursor at what was answered, and says what will be sent again.
TEST_F(RingshipTest, AGracefulStopWaitsABoundedTime) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    ASSERT_NO_FATAL_FAILURE(shipAndStop(c, 50));
    auto p = ship("--relp", c);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(c.pid(), SIGSTOP), 0);
    appendLines(log_, 50, 60);
    // Sent, not answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto t0 = Clock::now();
    kill(p->pid(), SIGTERM);
    const int status = p->finish(15000);
    const auto took = Clock::now() - t0;
    kill(c.pid(), SIGCONT);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, std::chrono::seconds(7));
    EXPECT_EQ(cursorValue(cursor_), 49);
    EXPECT_NE(p->err().find("; the last 10 lines sent will be sent again\n"), std::string::npos) << p->err();
}

// Failures to reach the collector are told in words.
TEST_F(RingshipTest, ConnectionFailuresInWords) {
    REQUIRE_RELP();
    int port = 0;
    const int held = boundTcpSocket(&port);
    ASSERT_GE(held, 0) << std::strerror(errno);
    appendLines(log_, 0, 1);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    {
        Process p(kShip, {"--relp", at, log_}, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.finish(5000), 0);
        EXPECT_EQ(p.err(), "ringship: " + at + ": cannot connect: Connection refused; retrying\n");
    }
    // Something that takes connections and closes them at once: no RELP.
    ASSERT_EQ(listen(held, 8), 0);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done) {
            struct pollfd pf = {held, POLLIN, 0};
            if (poll(&pf, 1, 50) == 1) close(accept(held, nullptr, nullptr));
        }
    });
    {
        Process p(kShip, {"--relp", at, log_}, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.finish(8000), 0);
        EXPECT_EQ(p.err().rfind("ringship: " + at + ": cannot connect: no RELP session: ", 0), 0u) << p.err();
        EXPECT_EQ(p.err().find("RELP error"), std::string::npos) << p.err();
    }
    done = true;
    closer.join();
    close(held);
}

// Acknowledgements are read while the log is quiet too: the cursor follows
// the collector within about a second, so that neither a collector's
// restart nor a SIGKILL of ringship on a quiet log sends a line twice.
TEST_F(RingshipTest, NothingTwiceAcrossACollectorRestartOrAKillOnAQuietLog) {
    REQUIRE_RELP();
    Collector c(dir_, "imrelp");
    START_COLLECTOR(c);
    appendLines(log_, 0, 10);
    auto p = ship("--relp", c);
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 10; });
    const auto arrived = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return cursorValue(cursor_) == 9; }, 5000, 10)) << cursorValue(cursor_);
    EXPECT_LT(Clock::now() - arrived, std::chrono::milliseconds(1500));

    c.stop();
    ASSERT_TRUE(c.start());
    appendLines(log_, 10, 11);
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 11; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.lines(), expected(0, 11));

    ASSERT_TRUE(waitUntil([&] { return cursorValue(cursor_) == 10; }, 5000, 10)) << cursorValue(cursor_);
    kill(p->pid(), SIGKILL);
    p->finish(5000);
    p = ship("--relp", c);
    appendLines(log_, 11, 12);
    c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 12; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(c.lines(), expected(0, 12));
    EXPECT_EQ(stopShip(p), 0);
    EXPECT_EQ(cursorValue(cursor_), 11);
}

// A CA, a certificate for the collector (localhost, 127.0.0.1), one for
// the client (client.test), and a second CA that signed none of them, made
// with openssl in dir.
struct Certificates {
    std::string skip, error;
    std::string ca, otherCa, serverCert, serverKey, clientCert, clientKey;

    explicit Certificates(const TempDir &dir) {
        const std::string openssl = findProgram("openssl");
        if (openssl.empty()) {
            skip = "openssl is not installed (Debian package openssl); TLS not tested";
            return;
        }
        auto ok = [&](const std::vector<std::string> &args) {
            const Result r = run(openssl, args);
            if (r.status != 0 && error.empty()) error = "openssl" + quoted(args) + " failed: " + r.err;
            return r.status == 0;
        };
        ca = dir.file("ca.pem");
        otherCa = dir.file("other-ca.pem");
        for (const std::string *c : {&ca, &otherCa})
            if (!ok({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", *c + ".key", "-out", *c, "-days", "2",
                     "-subj", c == &ca ? "/CN=test CA" : "/CN=another test CA"}))
                return;
        auto issue = [&](const std::string &name, const std::string &cn, const std::string &san) {
            const std::string ext = dir.file(name + ".ext");
            writeFile(ext, "subjectAltName=" + san + "\n");
            return ok({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.file(name + ".key"), "-out",
                       dir.file(name + ".csr"), "-subj", "/CN=" + cn}) &&
                   ok({"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", ca, "-CAkey", ca + ".key",
                       "-CAcreateserial", "-out", dir.file(name + ".pem"), "-days", "2", "-extfile", ext});
        };
        if (!issue("server", "localhost", "DNS:localhost,IP:127.0.0.1") ||
            !issue("client", "client.test", "DNS:client.test"))
            return;
        serverCert = dir.file("server.pem");
        serverKey = dir.file("server.key");
        clientCert = dir.file("client.pem");
        clientKey = dir.file("client.key");
    }
};

// TLS to a real rsyslogd, RELP (imrelp) and TCP (imtcp on its gtls
// driver), both asking for the client's certificate: lines arrive with the
// right CA and name; a certificate that does not match is refused in words
// and nothing is sent.
TEST_F(RingshipTest, TlsToTheCollector) {
    const Certificates certs(dir_);
    if (!certs.skip.empty()) GTEST_SKIP() << certs.skip;
    ASSERT_EQ(certs.error, "");
    appendLines(log_, 0, 3);
    struct Row {
        std::string input;
        std::vector<std::string> args;
        std::string err; // the start of the complaint; empty when the lines arrive
    };
    const std::vector<std::string> client = {"--tls-cert", certs.clientCert, "--tls-key", certs.clientKey};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), client.begin(), client.end());
        return a;
    };
    const std::string refused = ": cannot connect: the collector's certificate was refused: ";
    // The RELP library keeps a few bytes of each TLS client's permitted
    // names after the client is destroyed, and the TLS session of an
    // attempt it refuses (ringship makes that once a streak): a leak
    // checker built into ringship is told to let those pass, over RELP.
    const std::string suppressions = dir_.file("lsan.supp");
    writeFile(suppressions, "leak:librelp.so\nleak:libgnutls.so\nleak:libtasn1.so\n");
    const char *lsan = std::getenv("LSAN_OPTIONS");
    const std::string relpLeaks =
        (lsan ? std::string(lsan) + ":" : std::string()) + "print_suppressions=0:suppressions=" + suppressions;
    const std::vector<Row> rows = {
        {"imrelp", with({"--tls-ca", certs.ca, "--tls-name", "localhost"}), ""},
        {"imrelp", with({"--tls-ca", certs.ca, "--tls-name", "collector.example"}), refused},
        {"imrelp", with({"--tls-ca", certs.otherCa, "--tls-name", "localhost"}), refused},
        {"imtcp", with({"--tls-ca", certs.ca}), ""},
        {"imtcp", with({"--tls-ca", certs.ca, "--tls-name", "collector.example"}),
         refused + "The certificate is NOT trusted. The name in the certificate does not match the expected."},
        {"imtcp", with({"--tls-ca", certs.otherCa}), refused + "The certificate is NOT trusted."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.input + quoted(row.args));
        if (row.input == "imrelp" && !kHaveRelp) continue;
        TempDir work;
        Collector::Extra tls;
        if (row.input == "imrelp") {
            tls.input = "tls=\"on\" tls.cacert=\"" + certs.ca + "\" tls.mycert=\"" + certs.serverCert +
                        "\" tls.myprivkey=\"" + certs.serverKey +
                        "\" tls.authmode=\"name\" tls.permittedpeer=[\"client.test\"]";
        } else {
            tls.global = "DefaultNetstreamDriverCAFile=\"" + certs.ca + "\" DefaultNetstreamDriverCertFile=\"" +
                         certs.serverCert + "\" DefaultNetstreamDriverKeyFile=\"" + certs.serverKey + "\"";
            tls.module = "StreamDriver.Name=\"gtls\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"x509/certvalid\"";
            tls.skipWhy = "with its gtls driver (Debian package rsyslog-gnutls)";
        }
        Collector c(work, row.input, tls);
        START_COLLECTOR(c);
        const ScopedEnv leaks("LSAN_OPTIONS", row.input == "imrelp" ? relpLeaks : (lsan ? lsan : ""));
        std::vector<std::string> args = {row.input == "imrelp" ? "--relp" : "--tcp", c.address()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(log_);
        Process p(kShip, args, false);
        if (row.err.empty()) {
            EXPECT_EQ(c.waitFor([](const std::vector<std::string> &l) { return l.size() >= 3; }), expected(0, 3));
        } else {
            // The first attempt is refused at once; the next comes after
            // the back-off.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_TRUE(c.lines().empty());
        }
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.finish(8000), 0);
        if (row.err.empty()) {
            EXPECT_EQ(p.err(), "");
        } else {
            EXPECT_EQ(p.err().rfind("ringship: " + c.address() + row.err, 0), 0u) << p.err();
        }
    }
}

// TLS files that cannot be read, and TLS words without a CA.
TEST_F(RingshipTest, TlsRefusals) {
    const std::string missing = dir_.file("missing.pem");
    const Result r = run(kShip, {"--tcp", "127.0.0.1:1", "--tls-ca", missing, log_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ringship: " + missing + ": No such file or directory\n");
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string ca = dir_.file("ca.pem");
    writeFile(ca, "");
    const std::vector<Row> rows = {
        {{"--tcp", "127.0.0.1:1", "--tls-name", "x"}, "--tls-name, --tls-cert and --tls-key need --tls-ca"},
        {{"--tcp", "127.0.0.1:1", "--tls-ca", ca, "--tls-cert", ca}, "give --tls-cert and --tls-key together"},
        {{"--relp", "127.0.0.1:1", "--tls-ca", ca},
         "--relp to an address in TLS needs --tls-name: the name in the collector's certificate"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = row.args;
        args.push_back(log_);
        const Result n = run(kShip, args);
        EXPECT_EQ(n.status, 1) << quoted(args);
        EXPECT_EQ(n.err, "ringship: " + row.err + "\nTry 'ringship --help'.\n") << quoted(args);
    }
    // A CA file with no certificate in it.
    const Result empty = run(kShip, {"--tcp", "127.0.0.1:1", "--tls-ca", ca, log_});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "ringship: " + ca + ": no CA certificate in it\n");
}

} // namespace
