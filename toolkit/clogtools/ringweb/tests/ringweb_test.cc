// Runs the built ringweb on a free port of 127.0.0.1 and talks HTTP to it:
// /api/lines by table (filters, times, counts, several logs merged, checked
// against ringcat --json), bad parameters, users and their 401s, the
// refusals of the command line, a client that stops reading, and the event
// stream: resuming after its id, gaps, replaced logs, several logs. The
// server runs a thread a connection.
// Test labels: threads
#include "webtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace cmdtest;
using namespace webtest;

namespace {

const std::string kWeb = RINGWEB_PATH;
const std::string kCat = RINGCAT_PATH;

// Lines in the tools' form at fixed times on 2026-12-24, and foreign ones.
std::string formLine(const char *clock, const char *pri, const char *tag, const char *msg) {
    // Date, fraction, zone and host are fixed, so a test varies only what it is about. The clock
    // "08:00:00" with "daemon.err", "db" and "x" gives "2026-12-24T08:00:00.000000Z host1
    // daemon.err db: x".
    return std::string("2026-12-24T") + clock + ".000000Z host1 " + pri + " " + tag + ": " + msg;
}

// The lines are numbered from 0 in the order given, and the tests rely on it. A failed assertion
// leaves only this helper: the calling test runs on.
void makeLog(const std::string &path, const std::vector<std::string> &lines, uint32_t slots = 200,
             uint32_t lineSize = 200) {
    Log log;
    ASSERT_TRUE(log.create(path, slots, lineSize));
    for (const std::string &l : lines) ASSERT_EQ(log.append(l), CLOG_OK);
}

// Numbering goes on where the log stopped, so after two lines made by makeLog the first one
// appended here is number 2.
void appendLines(const std::string &path, const std::vector<std::string> &lines) {
    Log log;
    ASSERT_TRUE(log.open(path, 1));
    for (const std::string &l : lines) ASSERT_EQ(log.append(l), CLOG_OK);
}

const std::vector<std::string> kLines = {
    formLine("08:00:00", "daemon.err", "web[12]", "upstream timed out"),         // 0
    formLine("08:10:00", "daemon.info", "db", "query ok"),                      // 1
    "plain text without a stamp",                                               // 2
    formLine("08:20:00", "daemon.warning", "web", "slow TimeOut"),              // 3
    formLine("08:30:00", "cron.notice", "cron", "job started"),                 // 4
    formLine("08:40:00", "kern.crit", "web", "disk failing"),                   // 5
    "[2026-12-24 08:45:00.000] [app] [error] written by the spdlog sink",       // 6
};

// The order of the reply is kept, so comparing the result checks the sorting of the lines as well
// as their choice.
std::vector<long long> seqsOf(const Json &reply) {
    std::vector<long long> out;
    for (const Json &l : reply["lines"].items) out.push_back(l["seq"].integer());
    return out;
}

// What ringcat --json prints for these arguments, one object a line.
std::vector<Json> ringcatJson(const std::vector<std::string> &args) {
    // The caller's arguments follow --json as they are, options first and then the logs, in the
    // order the merge is to use on a tie.
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    const Result r = run(kCat, all);
    std::vector<Json> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        bool ok;
        // A line that does not parse still takes its place in the list: the failure is noted with
        // its text, and the lines after it are read as well.
        out.push_back(parseJson(line, &ok));
        EXPECT_TRUE(ok) << line;
    }
    return out;
}

// Three bytes make 24 bits, written as four digits of six bits each. "a:b" is 0x613a62, which
// splits into 24, 19, 41 and 34 and gives "YTpi".
std::string base64(const std::string &s) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be negative and would fill the bits above
        // its place. Bytes past the end count as zero.
        const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                           (i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) << 8 : 0) |
                           (i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        // The last two digits stand for the second and third byte, and "=" takes their place where
        // those bytes do not exist: "a" alone gives "YQ==".
        out += i + 1 < s.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? abc[v & 63] : '=';
    }
    return out;
}

// The first colon ends the user name for the server, which is why --add-user must refuse a name
// like "a:b".
std::string basic(const std::string &user, const std::string &password) {
    return "Authorization: Basic " + base64(user + ":" + password);
}

class RingwebTest : public ::testing::Test {
protected:
    // Stamps without a zone (the spdlog sink's) are local time.
    ScopedEnv tz{"TZ", "UTC"};
    TempDir dir;
};

// ---- /api/lines ----

TEST_F(RingwebTest, LinesByFilterTimeAndCount) {
    const std::string log = dir.file("a.log");
    makeLog(log, kLines);
    Server web({log});
    ASSERT_GT(web.port(), 0) << web.process().err();
    struct Row {
        const char *query;
        std::vector<long long> seqs;
    };
    const Row rows[] = {
        {"", {0, 1, 2, 3, 4, 5, 6}},
        {"p=err", {0, 5, 6}},
        {"p=warning..err", {0, 3, 6}},
        {"p=2", {5}},
        {"t=web", {0, 3, 5}},
        {"t=web&t=cron", {0, 3, 4, 5}},
        {"facility=cron", {4}},
        {"facility=daemon,kern&p=err", {0, 5}},
        {"g=timed", {0}},
        {"g=timeout", {3}},          // no capital letter: any case
        {"g=Timeout", {}},           // a capital letter: this case
        {"g=plain%7Cjob", {2, 4}},   // the whole text of a line not in the form
        {"g=%5Etime", {}},           // the message alone, not the stamp
        {"g=(a%2B)%2B%24", {}},      // a pattern that backtracks badly elsewhere
        {"n=2", {5, 6}},
        {"p=err&n=1", {6}},
        {"t=web&g=slow", {3}},
        {"since=2026-12-24T08:15:00Z", {3, 4, 5, 6}},
        {"until=2026-12-24T08:15:00Z", {0, 1, 2}}, // the stamp-less line takes its neighbour's time
        {"since=2026-12-24T08:05:00Z&until=2026-12-24T08:35:00Z", {1, 2, 3, 4}},
        {"since=2026-12-24%2008:05&until=2026-12-24%2008:35", {1, 2, 3, 4}},
        {"since=2026-12-24T09:00:00Z", {}},
    };
    for (const Row &row : rows) {
        // The first row sends a bare "?" with nothing after it, which has to mean no parameters at
        // all.
        const Reply r = get(web.port(), std::string("/api/lines?") + row.query);
        EXPECT_EQ(r.status, 200) << row.query << ": " << r.body;
        EXPECT_EQ(r.headers.at("content-type"), "application/json") << row.query;
        bool ok;
        const Json j = parseJson(r.body, &ok);
        ASSERT_TRUE(ok) << row.query << ": " << r.body;
        EXPECT_EQ(seqsOf(j), row.seqs) << row.query;
        // This flag tells of lines dropped for the size of the reply. Those left out by n=2 are
        // what was asked for and do not set it.
        EXPECT_FALSE(j["truncated"].b) << row.query;
        EXPECT_EQ(j["next"].str, "6") << row.query;
    }
}

// Each line has the fields ringcat --json gives it, and several logs come
// merged in the order ringcat merges them, lines without a time included.
TEST_F(RingwebTest, FieldsAndMergeAsRingcat) {
    const std::string a = dir.file("a.log"), b = dir.file("b.log");
    makeLog(a, kLines);
    makeLog(b, {"no stamp before anything", formLine("08:05:00", "user.err", "b", "second log <b>\"quoted\"</b>"),
                formLine("08:25:00", "user.info", "b", "later"), "\x01 control \xff bytes",
                formLine("08:42:00", "user.warning", "b", "last of b")});
    // A line cut to its slot and one whose start was overwritten.
    {
        // With one log the collector is given no path to name, so the objects of this case are
        // compared separately from those of two logs.
        Server one({a});
        ASSERT_GT(one.port(), 0);
        const Reply r = get(one.port(), "/api/lines");
        const std::vector<Json> want = ringcatJson({a});
        ASSERT_EQ(r.json()["lines"].items, want);
    }
    Server web({a, b});
    ASSERT_GT(web.port(), 0) << web.process().err();
    // Each query is paired with the ringcat options that mean the same. With n=4 the count is
    // taken on the merge, not on each log.
    for (const std::string &q : {std::string(), std::string("p=err"), std::string("n=4"), std::string("t=b")}) {
        std::vector<std::string> args;
        if (q == "p=err") args = {"-p", "err"};
        if (q == "n=4") args = {"-n", "4"};
        if (q == "t=b") args = {"-t", "b"};
        // The logs go in the same order as on the server's command line, since the first one given
        // wins when two items have the same time.
        args.push_back(a);
        args.push_back(b);
        const Reply r = get(web.port(), "/api/lines?" + q);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json j = r.json();
        // Whole objects are compared in order, so a field that is missing, added or spelled
        // otherwise fails here, as does a different merge.
        EXPECT_EQ(j["lines"].items, ringcatJson(args)) << q << ": " << r.body;
        for (const Json &l : j["lines"].items) EXPECT_TRUE(l["log"].str == a || l["log"].str == b) << q;
    }
    // The names tell which logs are served, not where the lines shown came from: one line is asked
    // for and both are still listed.
    const Json names = get(web.port(), "/api/lines?n=1").json()["logs"];
    ASSERT_EQ(names.items.size(), 2u);
    EXPECT_EQ(names.items[0].str, a);
    EXPECT_EQ(names.items[1].str, b);
    // The id to follow from names both logs.
    Log la, lb;
    // These handles serve only to read the creation times that the expected id is built from.
    ASSERT_TRUE(la.open(a, 0));
    ASSERT_TRUE(lb.open(b, 0));
    // With several logs each has its creation time and last number, in command line order. Log a
    // holds seven lines and ends at 6, log b holds five and ends at 4.
    EXPECT_EQ(get(web.port(), "/api/lines").json()["next"].str,
              std::to_string(clog_get_createtime(la.h)) + ":6," + std::to_string(clog_get_createtime(lb.h)) + ":4");
}

TEST_F(RingwebTest, BadParametersAre400WithAJsonError) {
    const std::string log = dir.file("a.log");
    makeLog(log, kLines);
    Server web({log});
    ASSERT_GT(web.port(), 0);
    const std::string longPattern(600, 'a');
    struct Row {
        std::string target;
        std::vector<std::string> headers;
        std::string says;
    };
    // The last column is a part of the error text. A second p is refused although t may be
    // repeated. The bad ids for /api/follow must be answered with a plain 400 before any stream
    // begins, which works because start() checks the id first.
    const Row rows[] = {
        {"/api/lines?x=1", {}, "unknown parameter 'x'"},
        {"/api/lines?p=loud", {}, "invalid priority 'loud'"},
        {"/api/lines?p=err&p=info", {}, "given twice"},
        {"/api/lines?facility=nope", {}, "invalid facility 'nope'"},
        {"/api/lines?n=0", {}, "invalid line count"},
        {"/api/lines?n=10001", {}, "invalid line count"},
        {"/api/lines?n=12abc", {}, "invalid line count"},
        {"/api/lines?n=", {}, "is empty"},
        {"/api/lines?since=soonish", {}, "invalid time 'soonish'"},
        {"/api/lines?until=2026-13-01", {}, "invalid time"},
        {"/api/lines?g=(unclosed", {}, "invalid pattern"},
        {"/api/lines?g=" + longPattern, {}, "pattern longer than"},
        {"/api/lines?g=(a)%5C1", {}, "invalid pattern"}, // back-references cannot be matched in linear time
        {"/api/lines?t=%01", {}, "invalid value"},
        {"/api/lines?after=3", {}, "not taken by /api/lines"},
        {"/api/follow?n=3", {}, "not taken by /api/follow"},
        {"/api/follow?since=-1h", {}, "not taken by /api/follow"},
        {"/api/follow?after=x", {}, "invalid event id"},
        {"/api/follow", {"Last-Event-ID: 1:2"}, "invalid event id"},
    };
    for (const Row &row : rows) {
        const Reply r = get(web.port(), row.target, row.headers);
        EXPECT_EQ(r.status, 400) << row.target << ": " << r.body;
        bool ok;
        const Json j = parseJson(r.body, &ok);
        EXPECT_TRUE(ok && j.has("error")) << row.target << ": " << r.body;
        EXPECT_NE(j["error"].str.find(row.says), std::string::npos) << row.target << ": " << r.body;
    }
    EXPECT_EQ(get(web.port(), "/nothing").status, 404);
    // A name a page elsewhere could point at the loopback address.
    EXPECT_EQ(get(web.port(), "/api/lines", {}, "logs.example.com").status, 403);
    // The name in the Host header is what counts. Its port need not be the one the server listens
    // on, which here is a free port picked for the test.
    EXPECT_EQ(get(web.port(), "/api/lines", {}, "localhost:8514").status, 200);
}

// ---- Users ----

TEST_F(RingwebTest, UsersFileHoldsSaltedHashesOnly) {
    const std::string users = dir.file("users");
    // With no terminal the password is read as a line of standard input. The first run also has to
    // create the file.
    Result r = run(kWeb, {"--add-user", users, "alice"}, "correct horse\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(kWeb, {"--add-user", users, "bob"}, "correct horse\n");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = readFile(users);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    ASSERT_EQ(text.rfind("alice:$y$", 0), 0u) << text;
    // The same password, salted apart.
    const std::string aliceHash = text.substr(6, text.find('\n') - 6);
    // The hash of alice is the text after the six characters of "alice:" up to the end of her
    // line. As many characters are taken after "bob:" to compare with it.
    const size_t bobAt = text.find("bob:");
    ASSERT_NE(bobAt, std::string::npos);
    EXPECT_NE(text.substr(bobAt + 4, aliceHash.size()), aliceHash);
    // A new password replaces the user's line.
    ASSERT_EQ(run(kWeb, {"--add-user", users, "alice"}, "battery staple\n").status, 0);
    text = readFile(users);
    // The first and the last match are the same one, so the old line was replaced and not left
    // beside the new.
    EXPECT_EQ(text.find("alice:"), text.rfind("alice:")) << text;
    EXPECT_EQ(text.find(aliceHash), std::string::npos);
    // Refused: a bad name, no password.
    EXPECT_EQ(run(kWeb, {"--add-user", users, "a:b"}, "x\n").status, 1);
    // Input that ends at once and an empty line are two ways to give no password, and neither may
    // add a user.
    EXPECT_EQ(run(kWeb, {"--add-user", users, "carol"}, "").status, 1);
    EXPECT_EQ(run(kWeb, {"--add-user", users, "carol"}, "\n").status, 1);
    // The file is compared whole, so a refused run may not even rewrite the lines of the others.
    EXPECT_EQ(readFile(users), text);
}

// ringweb --add-user on a terminal: what it wrote there, and its status.
Result addUserOnTerminal(const std::string &users, const std::string &name, const std::vector<std::string> &answers) {
    Result r;
    // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps the master end
    // out of the program started below.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) std::abort();
    // Copied before the fork, as ptsname returns a buffer that a later call may overwrite.
    const std::string slaveName = ptsname(master);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // A new session has no controlling terminal, so on Linux the slave opened next becomes it.
        // The command then finds a real terminal on its three standard descriptors.
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(127);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        execl(kWeb.c_str(), kWeb.c_str(), "--add-user", users.c_str(), name.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves the buffers and exit handlers copied from
        // the test process alone.
        _exit(127);
    }
    // One limit for the whole exchange: each poll gets only what is left of the ten seconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(10000);
    size_t answered = 0, prompts = 0;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        // On Linux the read fails once the child has closed its end, so this is the usual way out
        // of the loop.
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
        // Each prompt gets its answer once it is shown, echo already off.
        size_t at = 0, seen = 0;
        while ((at = r.out.find("Password", at)) != std::string::npos) ++seen, ++at;
        // Prompts are counted over all the output so far, because one may arrive split between two
        // reads. After "Password again: " two are seen and one is answered, so the second answer
        // goes out. The message "the passwords differ" has a small p and is not taken for a
        // prompt.
        for (prompts = seen; answered < prompts && answered < answers.size(); ++answered) {
            const std::string line = answers[answered] + "\n";
            if (write(master, line.data(), line.size()) < 0) break;
        }
    }
    // Closed before the wait: the hangup reaches a child still sitting at a prompt, which would
    // otherwise keep waitpid from returning.
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child ended by a signal gives -1, which matches neither of the statuses the tests expect.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

TEST_F(RingwebTest, AddUserAsksTwiceOnTheTerminalWithoutEcho) {
    const std::string users = dir.file("users");
    Result r = addUserOnTerminal(users, "alice", {"tty pass", "tty pass"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Password: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Password again: "), std::string::npos) << r.out;
    // The master end receives whatever the terminal echoes, so the password missing from it shows
    // that echo was off.
    EXPECT_EQ(r.out.find("tty pass"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(users).rfind("alice:$y$", 0), 0u);
    // Two answers that differ change nothing.
    const std::string before = readFile(users);
    r = addUserOnTerminal(users, "alice", {"one", "other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the passwords differ"), std::string::npos) << r.out;
    // The first password must still be the valid one, and the request at the end of the test
    // depends on that.
    EXPECT_EQ(readFile(users), before);
    // The password set on the terminal is the one a request needs.
    const std::string log = dir.file("a.log");
    makeLog(log, kLines);
    Server web({"--users", users, log});
    ASSERT_GT(web.port(), 0);
    EXPECT_EQ(get(web.port(), "/api/lines", {basic("alice", "tty pass")}).status, 200);
}

TEST_F(RingwebTest, EveryRequestNeedsAUser) {
    const std::string log = dir.file("a.log"), users = dir.file("users");
    makeLog(log, kLines);
    ASSERT_EQ(run(kWeb, {"--add-user", users, "alice"}, "s3cret\n").status, 0);
    Server web({"--users", users, log});
    ASSERT_GT(web.port(), 0) << web.process().err();
    struct Row {
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // The order and number of the rows matter: the wrong password, the unknown user and the
    // password with a space after it are the three failures counted below. Another failing row
    // would bring the 429 sooner.
    const Row rows[] = {
        {"/api/lines", {}, 401},
        {"/", {}, 401},
        {"/api/follow", {}, 401},
        {"/api/lines", {"Authorization: Bearer s3cret"}, 401},
        {"/api/lines", {basic("alice", "wrong")}, 401},
        {"/api/lines", {basic("mallory", "s3cret")}, 401},
        {"/api/lines", {basic("alice", "s3cret ")}, 401},
        {"/api/lines", {basic("alice", "s3cret")}, 200},
        {"/api/lines", {basic("alice", "s3cret")}, 200}, // again, from the cache
        {"/", {basic("alice", "s3cret")}, 200},
    };
    for (const Row &row : rows) {
        const Reply r = get(web.port(), row.target, row.headers);
        EXPECT_EQ(r.status, row.status) << row.target << " " << (row.headers.empty() ? "" : row.headers[0]);
        if (row.status == 401) {
            EXPECT_EQ(r.headers.count("www-authenticate"), 1u);
            // The header is looked up only if it is there, as at() would throw and hide which row
            // failed.
            EXPECT_NE(r.headers.count("www-authenticate") ? r.headers.at("www-authenticate").find("Basic") : std::string::npos, std::string::npos);
            EXPECT_EQ(r.body.find("upstream"), std::string::npos);
        }
    }
    // Three failures so far (a request without Basic credentials is none);
    // at ten the address waits, whatever it sends.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(get(web.port(), "/api/lines", {basic("alice", "guess")}).status, 401);
    // Three failures and seven more make ten, and the successful requests in between did not clear
    // them. Now even the right password has to wait.
    const Reply blocked = get(web.port(), "/api/lines", {basic("alice", "s3cret")});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.headers.count("retry-after"), 1u);
}

TEST_F(RingwebTest, CommandLineRefusals) {
    const std::string log = dir.file("a.log"), users = dir.file("users");
    makeLog(log, kLines);
    writeFile(dir.file("cert.pem"), "not a certificate");
    struct Row {
        std::vector<std::string> args;
        std::string says;
    };
    // An address beyond loopback needs both users and TLS, so each one alone is refused. The users
    // file does not exist and cert.pem holds no certificate, yet it is the address that must be
    // complained of. Names such as localhost are not taken, and 99999 is past the last port.
    const Row rows[] = {
        {{"--listen", "0.0.0.0:0", log}, "refusing to serve 0.0.0.0:0"},
        {{"--listen", "0.0.0.0:0", "--users", users, log}, "refusing"},
        {{"--listen", "[::]:0", "--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("cert.pem"), log},
         "refusing"},
        {{"--tls-cert", dir.file("cert.pem"), log}, "go together"},
        {{"--listen", "127.0.0.1", log}, "invalid address"},
        {{"--listen", "127.0.0.1:99999", log}, "invalid address"},
        {{"--listen", "localhost:0", log}, "invalid address"},
        {{"--listen", "127.0.0.1:0", dir.file("none.log")}, "none.log"},
        {{"--listen", "127.0.0.1:0", "--users", dir.file("no-users"), log}, "no-users"},
        {{"--add-user", users}, "--add-user takes"},
        {{}, "Usage: ringweb"},
    };
    for (const Row &row : rows) {
        const Result r = run(kWeb, row.args, "", "", 5000);
        EXPECT_EQ(r.status, 1) << row.says;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

TEST_F(RingwebTest, ServesHttpsToAUser) {
    const std::string openssl = findProgram("openssl"), curl = findProgram("curl");
    if (openssl.empty() || curl.empty()) GTEST_SKIP() << "openssl or curl is not installed";
    const std::string log = dir.file("a.log"), users = dir.file("users");
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    makeLog(log, kLines);
    ASSERT_EQ(run(kWeb, {"--add-user", users, "alice"}, "s3cret\n").status, 0);
    // The certificate signs itself, so curl can be given it as its own authority. The address has
    // to stand in subjectAltName because curl checks the host of the URL against it.
    ASSERT_EQ(run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                            "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})
                  .status,
              0);
    Server web({"--users", users, "--tls-cert", cert, "--tls-key", key, log});
    ASSERT_GT(web.port(), 0) << web.process().err();
    EXPECT_NE(web.process().out().find("https://127.0.0.1:"), std::string::npos);
    const std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/api/lines?p=crit";
    Result r = run(curl, {"-s", "--cacert", cert, "-u", "alice:s3cret", url});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seqsOf(parseJson(r.out)), std::vector<long long>{5}) << r.out;
    // The same request without a user: the body is thrown away and only the status is printed.
    r = run(curl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert, url});
    EXPECT_EQ(r.out, "401");
    // Plain HTTP gets no lines.
    EXPECT_EQ(get(web.port(), "/api/lines", {basic("alice", "s3cret")}).status, 0);
}

// ---- A client that stops reading ----

TEST_F(RingwebTest, StalledClientsHoldNoLockAndLittleMemory) {
    const std::string log = dir.file("a.log");
    // 2000 slots of 1000 bytes make the 2 MB log that the writer below goes round sixteen times.
    makeLog(log, {"first"}, 2000, 1000);
    Server web({log});
    ASSERT_GT(web.port(), 0);
    // One stream and one big reply that nobody reads.
    EventReader stalled(web.port(), "/api/follow", {}, 4096);
    ASSERT_TRUE(stalled.waitHead());
    const int quiet = connectLoopback(web.port());
    ASSERT_GE(quiet, 0);
    ASSERT_TRUE(sendAll(quiet, request("/api/lines?n=10000", {})));
    // Gives the server time to take up both connections, so that their threads and buffers are
    // already in the first measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = residentKb(web.pid());
    // Some 30 MB through a 2 MB log: every append gets the lock in its
    // budget, so no read is held across the stalled writes.
    const std::string filler(900, 'x');
    {
        Log writer;
        ASSERT_TRUE(writer.open(log, 1));
        for (int k = 0; k < 32000; ++k) ASSERT_EQ(writer.append(std::to_string(k) + " " + filler), CLOG_OK) << k;
    }
    const long after = residentKb(web.pid());
    // AddressSanitizer keeps freed memory aside a while: no measure then.
#if defined(__SANITIZE_ADDRESS__)
    (void)before;
    (void)after;
#else
    // About 29 MB are written, some 28000 KiB, so a server that kept them all for the stalled
    // client would go past these 24576 KiB.
    EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " after";
#endif
    close(quiet);
    // When it reads again, it is told what it missed.
    bool toldMissed = false;
    // The notice need not come first: events that were already on their way when the client
    // stopped reading are delivered before it.
    for (const Event &e : stalled.read(4000, 8000)) {
        // Replaced logs and read errors are notices too, and only a gap has "missed".
        if (e.type == "notice" && e.json().has("missed")) {
            toldMissed = true;
            break;
        }
    }
    EXPECT_TRUE(toldMissed);
}

// A stop ends the streams and the server, which exits 0.
TEST_F(RingwebTest, StopsOnSigtermWithStreamsOpen) {
    const std::string log = dir.file("a.log");
    makeLog(log, kLines);
    Server web({log});
    ASSERT_GT(web.port(), 0);
    EventReader a(web.port(), "/api/follow"), b(web.port(), "/api/follow?p=err");
    ASSERT_TRUE(a.waitHead());
    ASSERT_TRUE(b.waitHead());
    ASSERT_EQ(a.head().status, 200);
    ASSERT_EQ(b.head().headers.at("content-type"), "text/event-stream; charset=utf-8");
    ASSERT_EQ(kill(web.pid(), SIGTERM), 0);
    // Three seconds are far less than the 15 of a keep-alive, so the quiet streams have to see the
    // stop while they wait for lines.
    EXPECT_EQ(web.process().finish(3000), 0) << web.process().err();
    // Read-only: the log is as it was.
    EXPECT_EQ(storedTexts(log), kLines);
}

// ---- The event stream ----

// The stream is placed once its reply has begun.
std::unique_ptr<EventReader> follow(int port, const std::string &target, const std::vector<std::string> &headers = {}) {
    // Without an id, start() places the stream after the newest line. A line appended before the
    // reply has begun could be taken for an old one and never be sent, so callers append only
    // after this returns. EXPECT is used because ASSERT cannot leave a function that returns a
    // value.
    auto r = std::make_unique<EventReader>(port, target, headers);
    EXPECT_TRUE(r->waitHead());
    return r;
}

TEST_F(RingwebTest, StreamResumesAfterItsIdWithNothingLostOrRepeated) {
    const std::string log = dir.file("a.log");
    makeLog(log, {"old 0", "old 1"}, 100, 100);
    Server web({log});
    ASSERT_GT(web.port(), 0);
    std::vector<std::string> batch;
    for (int k = 0; k < 5; ++k) batch.push_back("line " + std::to_string(k));
    std::string lastId;
    {
        EventReader first(web.port(), "/api/follow");
        ASSERT_TRUE(first.connected());
        // Nothing before the stream began; only new lines.
        ASSERT_TRUE(first.read(1, 300).empty());
        appendLines(log, batch);
        // Five lines were appended but only three are taken, and then the client leaves. The log
        // began with two lines, so these have the ids 2, 3 and 4.
        const auto got = first.read(3);
        ASSERT_EQ(got.size(), 3u);
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].json()["text"].str, batch[k]);
            EXPECT_EQ(got[k].id, std::to_string(2 + k));
        }
        lastId = got.back().id;
    }
    // Appended while no one follows.
    appendLines(log, {"line 5", "line 6"});
    {
        EventReader again(web.port(), "/api/follow", {"Last-Event-ID: " + lastId});
        // Going on after 4 gives 5 to 8: two lines the first client never took and two appended
        // while it was away.
        const auto got = again.read(4);
        ASSERT_EQ(got.size(), 4u);
        std::vector<std::string> texts;
        for (const Event &e : got) texts.push_back(e.json()["text"].str);
        EXPECT_EQ(texts, (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6"}));
        EXPECT_TRUE(again.read(1, 300).empty());
        lastId = again.lastId();
    }
    EXPECT_EQ(lastId, "8");
    // The id of the reply of /api/lines, in the URL; the header, newer, wins.
    {
        const Reply lines = get(web.port(), "/api/lines?n=1");
        EXPECT_EQ(lines.json()["next"].str, "8");
        auto r = follow(web.port(), "/api/follow?after=6", {"Last-Event-ID: 7"});
        const auto got = r->read(2, 500);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].json()["seq"].integer(), 8);
        r = follow(web.port(), "/api/follow?after=6&p=err");
        EXPECT_TRUE(r->read(1, 300).empty());
        // Filtered lines move the id on.
        appendLines(log, {"line 9", formLine("09:00:00", "user.err", "x", "bad")});
        const auto bad = r->read(1);
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0].id, "10");
        EXPECT_EQ(bad[0].json()["message"].str, "bad");
    }
    // Overwritten before it could be sent: told, then the lines kept.
    std::vector<std::string> many;
    // These take the numbers 11 to 260 in a log of 100 slots, so the lines next after id 10 are
    // gone.
    for (int k = 0; k < 250; ++k) many.push_back("many " + std::to_string(k));
    appendLines(log, many);
    EventReader late(web.port(), "/api/follow", {"Last-Event-ID: 10"});
    // One notice and at most the 100 lines the log still holds.
    const auto got = late.read(101);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].type, "notice");
    const Json gap = got[0].json();
    ASSERT_TRUE(gap.has("missed")) << got[0].data;
    EXPECT_EQ(gap["first"].integer(), 11);
    EXPECT_EQ(got[1].type, "message");
    // The gap ends right before the first line sent, so no line is missing without being told of.
    EXPECT_EQ(got[1].json()["seq"].integer(), gap["last"].integer() + 1);
    EXPECT_EQ(got.back().json()["text"].str, "many 249");
    EXPECT_EQ(got.back().id, "260");
}

TEST_F(RingwebTest, StreamOfSeveralLogsResumesEachAndTellsAReplacement) {
    NameCheckedEveryTime names;
    const std::string a = dir.file("a.log"), b = dir.file("b.log");
    makeLog(a, {formLine("08:00:00", "user.info", "a", "a0")}, 100, 120);
    makeLog(b, {formLine("08:00:01", "user.info", "b", "b0")}, 100, 120);
    Server web({a, b});
    ASSERT_GT(web.port(), 0);
    const std::string start = get(web.port(), "/api/lines").json()["next"].str;
    appendLines(a, {formLine("08:01:00", "user.info", "a", "a1")});
    appendLines(b, {formLine("08:01:30", "user.info", "b", "b1")});
    std::string lastId;
    {
        EventReader r(web.port(), "/api/follow?after=" + start);
        // Both lines are waiting when the stream opens, and they are merged by time: a1 at
        // 08:01:00 comes before b1 at 08:01:30.
        const auto got = r.read(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].json()["message"].str, "a1");
        EXPECT_EQ(got[0].json()["log"].str, a);
        EXPECT_EQ(got[1].json()["message"].str, "b1");
        EXPECT_EQ(got[1].json()["log"].str, b);
        lastId = got[0].id; // b1 is taken as not sent
    }
    appendLines(b, {formLine("08:02:00", "user.info", "b", "b2")});
    {
        EventReader r(web.port(), "/api/follow", {"Last-Event-ID: " + lastId});
        // One more event is asked for than should come, which shows that a1 is not sent again: the
        // id after it already had a moved on and b still before b1.
        const auto got = r.read(3, 800);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].json()["message"].str, "b1");
        EXPECT_EQ(got[1].json()["message"].str, "b2");
        lastId = got[1].id;
    }
    // b made anew while no one followed: the id's creation time tells.
    ASSERT_EQ(replaceLog(b, Replacement::Fresh, 100, 120), CLOG_OK);
    appendLines(b, {formLine("08:03:00", "user.info", "b", "new b0")});
    {
        EventReader r(web.port(), "/api/follow", {"Last-Event-ID: " + lastId});
        // The creation time in the id is not that of the new b, so start() goes to its oldest line
        // and queues the notice ahead of all lines.
        const auto got = r.read(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, "notice");
        EXPECT_EQ(got[0].json()["replaced"].str, b);
        EXPECT_EQ(got[1].json()["message"].str, "new b0");
        // Numbers begin again in a new log, so a number alone could not tell it from the old one.
        EXPECT_EQ(got[1].json()["seq"].integer(), 0);
        lastId = got[1].id;
        // And replaced while followed.
        ASSERT_EQ(replaceLog(a, Replacement::Fresh, 100, 120), CLOG_OK);
        appendLines(a, {formLine("08:04:00", "user.info", "a", "new a0")});
        // readRound sends the notice when it finds the new log and reads its lines in a later
        // round, so the order is fixed. The position of b is not touched by this.
        const auto more = r.read(2);
        ASSERT_EQ(more.size(), 2u);
        EXPECT_EQ(more[0].type, "notice");
        EXPECT_EQ(more[0].json()["replaced"].str, a);
        EXPECT_EQ(more[1].json()["message"].str, "new a0");
    }
}

} // namespace
