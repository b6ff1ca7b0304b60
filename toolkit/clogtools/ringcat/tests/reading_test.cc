// Runs the built ringcat as a reader of the tools' line form and of the
// sinks' own formats expects: filters by priority, tag and pattern, with
// the fields in JSON; where -f starts; several logs merged; times in the
// local zone and stamps that go back; -F waiting for a log; colour.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRingcat = RINGCAT_PATH;
const std::string kHint = "Try 'ringcat --help'.\n";

// "2026-12-24T08:MM:00.000000Z web1 FACILITY.SEVERITY TAG: MESSAGE"
std::string form(int minute, const std::string &priority, const std::string &tag, const std::string &message) {
    char s[40];
    std::snprintf(s, sizeof s, "2026-12-24T08:%02d:00.000000Z", minute);
    return std::string(s) + " web1 " + priority + (tag.empty() ? " " : " " + tag + ": ") + message;
}

// "2026-12-24T08:MM:SS.000000Z TEXT", the older ringlog form.
std::string stamped(int minute, int second, const std::string &text) {
    char s[40];
    std::snprintf(s, sizeof s, "2026-12-24T08:%02d:%02d.000000Z ", minute, second);
    return s + text;
}

class ReadingTest : public ::testing::Test {
protected:
    std::string makeLog(const std::string &name, const std::vector<std::string> &lines, uint32_t slots = 64) {
        const std::string path = dir_.file(name);
        Log log;
        EXPECT_TRUE(log.create(path, slots, 100));
        for (const std::string &l : lines) EXPECT_EQ(log.append(l), CLOG_OK) << l;
        return path;
    }
    Result cat(const std::vector<std::string> &args) { return run(kRingcat, args, "", dir_.path()); }

    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status = 0;
        std::string err = "";
    };
    void runTable(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE("ringcat" + quoted(c.args));
            const Result r = cat(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }

    TempDir dir_;
};

// The lines of the table below, by number.
const std::vector<std::string> kMixed = {
    form(0, "daemon.err", "nginx[812]", "upstream timed out"),          // 0
    form(1, "daemon.warning", "nginx", "slow upstream"),                // 1
    form(2, "auth.info", "sshd[9]", "Accepted key for root"),           // 2
    form(3, "kern.crit", "", "Temperature above threshold"),            // 3
    "[2026-12-24 08:04:00.123] [app] [error] connection timed out",    // 4: spdlog
    "2026-12-24 08:05:00,456 WARNING disk almost full",                 // 5: Python
    "plain words, timed out, no priority",                              // 6
    form(7, "local0.debug", "db", "nginx: query took 3 ms"),            // 7
    form(8, "user.emerg", "nginx", "all down"),                         // 8
};

std::string pick(const std::vector<int> &nums) {
    std::string s;
    for (int n : nums) s += std::to_string(n) + " " + kMixed[static_cast<size_t>(n)] + "\n";
    return s;
}

// Each filter alone and combined, with -n and --since/--until; lines not in
// the form have no priority or tag, but the levels of the sinks' formats
// count as severities, and -g reads their whole text.
TEST_F(ReadingTest, FiltersByPriorityTagAndPattern) {
    const ScopedEnv utc("TZ", "UTC");
    makeLog("log", kMixed);
    runTable({
        {{"-s", "-p", "err", "log"}, pick({0, 3, 4, 8})},
        {{"-s", "-p", "3", "log"}, pick({0, 3, 4, 8})},
        {{"-s", "-p", "crit", "log"}, pick({3, 8})},
        {{"-s", "-p", "warning..err", "log"}, pick({0, 1, 4, 5})},
        {{"-s", "-p", "err..warning", "log"}, pick({0, 1, 4, 5})},
        {{"-s", "-p", "debug..info", "log"}, pick({2, 7})},
        {{"-s", "-p", "emerg", "log"}, pick({8})},
        {{"-s", "-t", "nginx", "log"}, pick({0, 1, 8})},
        {{"-s", "-t", "nginx", "-t", "db", "log"}, pick({0, 1, 7, 8})},
        {{"-s", "-t", "app", "log"}, ""}, // a spdlog logger name is no tag
        {{"-s", "--tag", "sshd", "log"}, pick({2})},
        // Case-insensitive without a capital letter; on the message of a
        // line in the form, on the whole text of the others.
        {{"-s", "-g", "timed out", "log"}, pick({0, 4, 6})},
        {{"-s", "-g", "TEMPERATURE", "log"}, ""},
        {{"-s", "-g", "temperature", "log"}, pick({3})},
        {{"-s", "-g", "^Accepted", "log"}, pick({2})},
        {{"-s", "-g", "^nginx", "log"}, pick({7})},
        {{"-s", "-g", "(full|down)$", "log"}, pick({5, 8})},
        {{"-s", "-g", "web1", "log"}, ""},
        {{"-s", "-g", "\\[app\\]", "log"}, pick({4})},
        // What a pattern makes optional, an alternative, or an escaped
        // operator is no text a matching line must hold.
        {{"-s", "-g", "upstreams?", "log"}, pick({0, 1})},
        {{"-s", "-g", "tim(ed)? out", "log"}, pick({0, 4, 6})},
        {{"-s", "-g", "nginx|root", "log"}, pick({2, 7})},
        {{"-s", "-g", "x{0}all", "log"}, pick({8})},
        {{"-s", "-g", "x*all|nothing", "log"}, pick({8})},
        {{"-s", "-g", "\\<down", "log"}, pick({8})},
        {{"-s", "-g", "ful+$", "log"}, pick({5})},
        {{"-s", "-g", "[[:upper:]]ccepted", "log"}, pick({2})},
        // Combined with each other, with -n and with times.
        {{"-s", "-p", "err", "-t", "nginx", "log"}, pick({0, 8})},
        {{"-s", "-p", "err", "-g", "time", "log"}, pick({0, 4})},
        {{"-s", "-p", "err", "-n", "2", "log"}, pick({4, 8})},
        {{"-s", "-t", "nginx", "-n", "1", "log"}, pick({8})},
        {{"-s", "-p", "warning", "--since", "2026-12-24T08:01:00Z", "--until", "2026-12-24T08:07:00Z", "log"},
         pick({1, 3, 4, 5})},
        {{"-s", "-p", "err", "-n", "1", "--until", "2026-12-24T08:03:30Z", "log"}, pick({3})},
        // Facilities, by name or number; lines not in the form have none.
        {{"-s", "--facility", "daemon", "log"}, pick({0, 1})},
        {{"-s", "--facility=auth,kern", "log"}, pick({2, 3})},
        {{"-s", "--facility", "16,user", "-p", "emerg..err", "log"}, pick({8})},
        {{"--facility", "daemon,nope", "log"}, "", 1, "ringcat: invalid facility 'daemon,nope'\n" + kHint},
        {{"--facility", "auth,", "log"}, "", 1, "ringcat: invalid facility 'auth,'\n" + kHint},
    });
    const Result bad = cat({"-g", "a(", "log"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.substr(0, 30), "ringcat: invalid pattern 'a(':");
}

// The fields of the form beside seq and text; a sink's level as its
// severity; nothing more for other lines.
TEST_F(ReadingTest, JsonCarriesTheFields) {
    makeLog("log", {form(0, "daemon.err", "nginx[812]", "up \"x\""), form(1, "user.notice", "", "key: v"),
                    "[2026-12-24 08:04:00.123] [app] [warning] w", "plain",
                    form(2, "local3.info", "api", "{\"level\":50,\"msg\":\"m\"}"),
                    form(3, "local3.info", "api", "{\"level\":50} and more")});
    runTable({{{"--json", "log"},
               "{\"seq\":0,\"text\":\"2026-12-24T08:00:00.000000Z web1 daemon.err nginx[812]: up \\\"x\\\"\","
               "\"time\":\"2026-12-24T08:00:00.000000Z\",\"host\":\"web1\",\"facility\":\"daemon\","
               "\"severity\":\"err\",\"tag\":\"nginx\",\"pid\":\"812\",\"message\":\"up \\\"x\\\"\"}\n"
               "{\"seq\":1,\"text\":\"2026-12-24T08:01:00.000000Z web1 user.notice key: v\","
               "\"time\":\"2026-12-24T08:01:00.000000Z\",\"host\":\"web1\",\"facility\":\"user\","
               "\"severity\":\"notice\",\"tag\":\"key\",\"message\":\"v\"}\n"
               "{\"seq\":2,\"text\":\"[2026-12-24 08:04:00.123] [app] [warning] w\",\"severity\":\"warning\"}\n"
               "{\"seq\":3,\"text\":\"plain\"}\n"
               "{\"seq\":4,\"text\":\"2026-12-24T08:02:00.000000Z web1 local3.info api: {\\\"level\\\":50,\\\"msg\\\":\\\"m\\\"}\","
               "\"time\":\"2026-12-24T08:02:00.000000Z\",\"host\":\"web1\",\"facility\":\"local3\","
               "\"severity\":\"info\",\"tag\":\"api\",\"message\":\"{\\\"level\\\":50,\\\"msg\\\":\\\"m\\\"}\","
               "\"record\":{\"level\":50,\"msg\":\"m\"}}\n"
               "{\"seq\":5,\"text\":\"2026-12-24T08:03:00.000000Z web1 local3.info api: {\\\"level\\\":50} and more\","
               "\"time\":\"2026-12-24T08:03:00.000000Z\",\"host\":\"web1\",\"facility\":\"local3\","
               "\"severity\":\"info\",\"tag\":\"api\",\"message\":\"{\\\"level\\\":50} and more\"}\n"}});
}

// Records JSON loggers store as they are: pino's (numeric levels, epoch
// milliseconds), winston's (level names, ISO timestamps) and ringcat's own
// --json output are read as fields; anything not one whole JSON object
// stays text.
const std::vector<std::string> kJson = {
    // 0: pino, info at 08:01
    R"({"level":30,"time":1798099260000,"pid":4242,"hostname":"web1","name":"api","msg":"listening on 8080"})",
    // 1: pino, error at 08:02, with a nested error
    R"({"level":50,"time":1798099320000,"pid":4242,"hostname":"web1","name":"api","msg":"request failed",)"
    R"("err":{"type":"Error","stack":"Error: x\n    at y","codes":[1,2.5e3,null,true]}})",
    // 2: winston, warn at 08:03
    R"({"level":"warn","message":"disk almost full","timestamp":"2026-12-24T08:03:00.000Z"})",
    // 3: winston, error at 08:04
    R"({"message":"db down \u00e9\ud83d\ude00","level":"error","service":"db","timestamp":"2026-12-24T08:04:00.000Z"})",
    // 4: pino, fatal at 08:05
    R"({"level":60,"time":1798099500000,"msg":"out of memory"})",
    // 5: ringcat --json of a line in the tools' form, 08:06
    R"({"seq":3,"text":"x","time":"2026-12-24T08:06:00.000000Z","host":"web2","facility":"auth",)"
    R"("severity":"notice","tag":"sshd","pid":"9","message":"session opened"})",
    // 6: broken: text
    R"({"level":50, broken)",
    // 7: pino, debug at 08:07
    R"({"level":20,"time":1798099620000,"msg":"cache miss"} )",
    // 8: two objects: text
    R"({"level":50,"msg":"a"}{"level":50})",
};

std::string pickJson(const std::vector<int> &nums) {
    std::string s;
    for (int n : nums) s += std::to_string(n) + " " + kJson[static_cast<size_t>(n)] + "\n";
    return s;
}

// A JSON string's body for text.
std::string escaped(const std::string &t) {
    std::string s;
    for (char c : t) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s;
}

TEST_F(ReadingTest, JsonRecordsAreReadAsFields) {
    makeLog("log", kJson, 64);
    runTable({
        {{"-s", "-p", "err", "log"}, pickJson({1, 3, 4})},
        {{"-s", "-p", "crit", "log"}, pickJson({4})},
        {{"-s", "-p", "warning..err", "log"}, pickJson({1, 2, 3})},
        {{"-s", "-p", "notice..info", "log"}, pickJson({0, 5})},
        {{"-s", "-p", "debug", "log"}, pickJson({0, 1, 2, 3, 4, 5, 7})},
        {{"-s", "-p", "debug..debug", "log"}, pickJson({7})},
        {{"-s", "--since", "2026-12-24T08:03:00Z", "--until", "2026-12-24T08:05:00Z", "log"}, pickJson({2, 3, 4})},
        {{"-s", "--since", "2026-12-24T08:06:30Z", "log"}, pickJson({7, 8})},
        {{"-s", "--until", "2026-12-24T08:01:30Z", "log"}, pickJson({0})},
        // -g on the message; the whole text of what is no record.
        {{"-s", "-g", "full|down", "log"}, pickJson({2, 3})},
        {{"-s", "-g", "Full|DOWN", "log"}, ""},
        {{"-s", "-g", "^(disk|db)", "log"}, pickJson({2, 3})},
        {{"-s", "-g", "stack|level", "log"}, pickJson({6, 8})},
        {{"-s", "-t", "api", "log"}, pickJson({0, 1})},
        {{"-s", "-t", "sshd", "--facility", "auth", "log"}, pickJson({5})},
    });
    // The record's fields under the names the form's fields have, then the
    // record itself as JSON.
    const Result r = cat({"--json", "-p", "info..err", "--until", "2026-12-24T08:04:00Z", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"seq\":0,\"text\":\"" + escaped(kJson[0]) +
                         "\",\"time\":\"2026-12-24T08:01:00.000000Z\",\"host\":\"web1\",\"severity\":\"info\","
                         "\"tag\":\"api\",\"pid\":\"4242\",\"message\":\"listening on 8080\",\"record\":" +
                         kJson[0] + "}\n" + "{\"seq\":1,\"text\":\"" + escaped(kJson[1]) +
                         "\",\"time\":\"2026-12-24T08:02:00.000000Z\",\"host\":\"web1\",\"severity\":\"err\","
                         "\"tag\":\"api\",\"pid\":\"4242\",\"message\":\"request failed\",\"record\":" +
                         kJson[1] + "}\n" + "{\"seq\":2,\"text\":\"" + escaped(kJson[2]) +
                         "\",\"time\":\"2026-12-24T08:03:00.000000Z\",\"severity\":\"warning\","
                         "\"message\":\"disk almost full\",\"record\":" +
                         kJson[2] + "}\n" + "{\"seq\":3,\"text\":\"" + escaped(kJson[3]) +
                         "\",\"time\":\"2026-12-24T08:04:00.000000Z\",\"severity\":\"err\","
                         "\"message\":\"db down \xc3\xa9\xf0\x9f\x98\x80\",\"record\":" +
                         kJson[3] + "}\n");
}

// Newest first, from the N-th oldest on, and the long forms.
TEST_F(ReadingTest, NewestFirstAndFromTheOldest) {
    makeLog("log", kMixed);
    makeLog("a", {stamped(0, 0, "a0"), stamped(2, 0, "a2")});
    makeLog("b", {stamped(1, 0, "b1")});
    runTable({
        {{"-s", "-r", "-n", "3", "log"}, pick({8}) + pick({7}) + pick({6})},
        {{"-s", "--reverse", "-p", "err", "log"}, pick({8}) + pick({4}) + pick({3}) + pick({0})},
        {{"-s", "-n", "+7", "log"}, pick({6, 7, 8})},
        {{"-s", "--lines=+8", "log"}, pick({7, 8})},
        {{"-s", "--lines", "2", "log"}, pick({7, 8})},
        {{"-s", "-n", "+1", "-p", "err", "log"}, pick({0, 3, 4, 8})},
        {{"-s", "-n", "+2", "-p", "err", "log"}, pick({3, 4, 8})},
        {{"-s", "-n", "+0", "-g", "^nginx", "log"}, pick({7})},
        {{"-s", "-n", "+10", "log"}, ""},
        {{"-s", "-r", "-n", "+8", "log"}, pick({8}) + pick({7})},
        {{"-r", "a", "b"}, stamped(2, 0, "a2") + "\n" + stamped(1, 0, "b1") + "\n" + stamped(0, 0, "a0") + "\n"},
        // Of each log.
        {{"-n", "+2", "a", "b"}, stamped(2, 0, "a2") + "\n"},
        {{"-n", "+x", "log"}, "", 1, "ringcat: invalid line count '+x'\n" + kHint},
        {{"-r", "-f", "log"}, "", 1, "ringcat: -r and -f cannot be used together\n" + kHint},
        {{"-r", "-F", "log"}, "", 1, "ringcat: -r and -F cannot be used together\n" + kHint},
        {{"-r", "--cursor-file", "c", "log"}, "", 1, "ringcat: -r and --cursor-file cannot be used together\n" + kHint},
        {{"-n", "+2", "--from", "3", "log"}, "", 1, "ringcat: -n and --from cannot be used together\n" + kHint},
    });
}

// Records of several lines, as the writers of the form store them: a first
// line and continuation lines, each stored by one call.
const std::vector<std::string> kRecords = {
    // 0 to 2: one record, a blank line in it
    form(0, "daemon.err", "app[7]", "failed") + "\n" + form(0, "daemon.err+", "app[7]", "") + "\n" +
        form(0, "daemon.err+", "app[7]", "  at step 2"),
    // 3 and 4: the same line twice, two records
    form(1, "user.info", "app[7]", "next"),
    form(1, "user.info", "app[7]", "next"),
    // 5: a continuation line of other fields: a record whose first line is lost
    form(1, "user.info+", "app[8]", "other pid"),
    // 6 and 7: without a tag
    form(2, "user.info", "", "no tag") + "\n" + form(2, "user.info+", "", "-: key: v"),
    // 8, 9: a line not in the form, and a continuation line after it
    "plain text",
    form(3, "user.info+", "app[7]", "after plain"),
};

// The record of kRecords at line n as ringcat shows it, with `before` in
// front of each first line.
std::string shown(int n, const std::string &before = "") {
    const std::string head0 = before + form(0, "daemon.err", "app[7]", "");
    const std::string head6 = before + form(2, "user.info", "", "");
    switch (n) {
    case 0: return head0 + "failed\n\n" + std::string(head0.size(), ' ') + "  at step 2\n";
    case 6: return head6 + "no tag\n" + std::string(head6.size(), ' ') + "key: v\n";
    case 3:
    case 4: return before + kRecords[1] + "\n";
    case 5: return before + kRecords[3] + "\n";
    case 8: return before + kRecords[5] + "\n";
    case 9: return before + kRecords[6] + "\n";
    default: return "?";
    }
}

std::string shownAll(const std::vector<int> &nums, bool numbered = false) {
    std::string s;
    for (int n : nums) s += shown(n, numbered ? std::to_string(n) + " " : "");
    return s;
}

// Selected, counted, ordered and shown as records: continuation lines under
// the first line's message, as journalctl shows a message of several lines.
TEST_F(ReadingTest, RecordsOfSeveralLines) {
    const ScopedEnv utc("TZ", "UTC");
    makeLog("log", kRecords);
    runTable({
        {{"log"}, shownAll({0, 3, 4, 5, 6, 8, 9})},
        {{"-s", "log"}, shownAll({0, 3, 4, 5, 6, 8, 9}, true)},
        {{"-p", "err", "log"}, shownAll({0})},
        {{"-g", "step 2", "log"}, shownAll({0})},
        {{"-g", "failed.*step", "log"}, shownAll({0})},
        // The newlines between the lines' messages, in the pattern itself.
        {{"-g", "failed\n\n  at step", "log"}, shownAll({0})},
        {{"-g", "tag\nkey", "log"}, shownAll({6})},
        {{"-g", "^key", "log"}, ""},
        {{"-g", "key: v$", "log"}, shownAll({6})},
        {{"-t", "app", "log"}, shownAll({0, 3, 4, 5, 9})},
        {{"-n", "1", "log"}, shownAll({9})},
        {{"-n", "3", "log"}, shownAll({6, 8, 9})},
        {{"-n", "7", "log"}, shownAll({0, 3, 4, 5, 6, 8, 9})},
        {{"-n", "6", "log"}, shownAll({3, 4, 5, 6, 8, 9})},
        {{"-n", "2", "-p", "info", "log"}, shownAll({6, 9})},
        {{"-n", "3", "-p", "info", "log"}, shownAll({5, 6, 9})},
        {{"-n", "+2", "log"}, shownAll({3, 4, 5, 6, 8, 9})},
        {{"-n", "+5", "log"}, shownAll({6, 8, 9})},
        {{"-n", "+6", "log"}, shownAll({8, 9})},
        {{"-r", "-n", "3", "log"}, shownAll({9}) + shownAll({8}) + shownAll({6})},
        {{"--since", "2026-12-24T08:02:00Z", "log"}, shownAll({6, 8, 9})},
        {{"--until", "2026-12-24T08:00:30Z", "log"}, shownAll({0})},
        {{"--from", "6", "log"}, shownAll({6, 8, 9})},
        {{"--json", "-p", "err", "log"},
         "{\"seq\":0,\"text\":\"" + form(0, "daemon.err", "app[7]", "failed") + "\\u000a" +
             form(0, "daemon.err+", "app[7]", "") + "\\u000a" + form(0, "daemon.err+", "app[7]", "  at step 2") +
             "\",\"time\":\"2026-12-24T08:00:00.000000Z\",\"host\":\"web1\",\"facility\":\"daemon\","
             "\"severity\":\"err\",\"tag\":\"app\",\"pid\":\"7\",\"message\":\"failed\\u000a\\u000a  at step 2\"}\n"},
        {{"--json", "-g", "key", "log"},
         "{\"seq\":6,\"text\":\"" + form(2, "user.info", "", "no tag") + "\\u000a" +
             form(2, "user.info+", "", "-: key: v") +
             "\",\"time\":\"2026-12-24T08:02:00.000000Z\",\"host\":\"web1\",\"facility\":\"user\","
             "\"severity\":\"info\",\"message\":\"no tag\\u000akey: v\"}\n"},
    });
    // A cursor stands after the last line of the last record printed.
    const std::string cursor = dir_.file("cursor");
    EXPECT_EQ(cat({"--cursor-file", cursor, "-n", "4", "log"}).out, shownAll({5, 6, 8, 9}));
    EXPECT_EQ(readFile(cursor), "9\n");
}

// A record whose first line was overwritten: its lines left make a record
// of their own, shown as stored.
TEST_F(ReadingTest, ARecordThatLostItsFirstLine) {
    const ScopedEnv utc("TZ", "UTC");
    makeLog("log",
            {form(0, "user.err", "a", "one") + "\n" + form(0, "user.err+", "a", "two") + "\n" +
                 form(0, "user.err+", "a", "three"),
             form(1, "user.info", "b", "x") + "\n" + form(1, "user.info+", "b", "y")},
            4);
    const std::string rest = form(0, "user.err+", "a", "");
    const std::string last = form(1, "user.info", "b", "");
    runTable({
        {{"log"}, rest + "two\n" + std::string(rest.size(), ' ') + "three\n" + last + "x\n" +
                      std::string(last.size(), ' ') + "y\n"},
        {{"-n", "1", "log"}, last + "x\n" + std::string(last.size(), ' ') + "y\n"},
        {{"-p", "err", "--json", "log"},
         "{\"seq\":1,\"text\":\"" + rest + "two\\u000a" + rest + "three\",\"time\":\"2026-12-24T08:00:00.000000Z\","
         "\"host\":\"web1\",\"facility\":\"user\",\"severity\":\"err\",\"tag\":\"a\",\"message\":\"two\\u000athree\"}\n"},
    });
}

// What pino and winston really write, stored line by line as their JSON
// destinations store it: levels, times and messages are read from it.
TEST_F(ReadingTest, RealPinoAndWinstonRecords) {
    const std::string node = CLOG_NODE_DIR;
    const Result probe = run("/bin/sh", {"-c", "command -v node >/dev/null && node -e \"require('pino');require('winston')\""},
                             "", node);
    if (probe.status != 0) GTEST_SKIP() << "node with pino and winston not found (npm ci in bindings/node)";
    const std::string script =
        "const pino = require('pino'); const winston = require('winston');"
        "const p = pino({ level: 'trace', name: 'api' });"
        "p.trace('pt'); p.debug('pd'); p.info('pi'); p.warn('pw'); p.error({ err: new Error('boom') }, 'pe');"
        "p.fatal('pf');"
        "const w = winston.createLogger({ level: 'silly', format: winston.format.combine("
        "winston.format.timestamp(), winston.format.json()), transports: [new winston.transports.Console()] });"
        "for (const l of ['error', 'warn', 'info', 'http', 'verbose', 'debug', 'silly']) w.log(l, 'w' + l);";
    const Result js = run("/bin/sh", {"-c", "exec node -e \"$0\"", script}, "", node);
    ASSERT_EQ(js.status, 0) << js.err;
    std::vector<std::string> lines;
    std::istringstream in(js.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 13u) << js.out;
    makeLog("log", lines, 64);
    // The messages ringcat's JSON gives, in sorted order.
    const auto messages = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        args.push_back("log");
        const Result r = cat(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        std::istringstream out(r.out);
        for (std::string l; std::getline(out, l);) {
            const size_t at = l.find(",\"message\":\"");
            const size_t end = at == std::string::npos ? at : l.find('"', at + 12);
            got.push_back(end == std::string::npos ? "(none) " + l : l.substr(at + 12, end - at - 12));
        }
        std::sort(got.begin(), got.end());
        return got;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(messages({"-p", "err"}), (V{"pe", "pf", "werror"}));
    EXPECT_EQ(messages({"-p", "crit"}), (V{"pf"}));
    EXPECT_EQ(messages({"-p", "warning..warning"}), (V{"pw", "wwarn"}));
    EXPECT_EQ(messages({"-p", "info..info"}), (V{"pi", "whttp", "winfo"}));
    EXPECT_EQ(messages({"-p", "debug..debug"}), (V{"pd", "pt", "wdebug", "wsilly", "wverbose"}));
    EXPECT_EQ(messages({"-g", "^w(s|v)"}), (V{"wsilly", "wverbose"}));
    EXPECT_EQ(messages({"-t", "api", "-p", "warning"}), (V{"pe", "pf", "pw"}));
    EXPECT_EQ(messages({"--since", "-10min", "--until", "+10min"}).size(), 13u);
    EXPECT_EQ(messages({"--since", "+10min"}), V{});
    EXPECT_EQ(messages({"--until", "-10min"}), V{});
}

// What ringlog writes, ringcat selects.
TEST_F(ReadingTest, RinglogLinesAreSelectedByTheirFields) {
    const std::string path = makeLog("log", {});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p", "daemon.err", "-t", "db", path, "lost"},
          {"-p", "daemon.info", "-t", "db", path, "back"}, {"-p", "err", "-t", "web", path, "500"}}) {
        const Result r = run(RINGLOG_PATH, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Result r = cat({"-p", "err", "-t", "db", "--json", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("\"facility\":\"daemon\",\"severity\":\"err\",\"tag\":\"db\",\"message\":\"lost\"}"),
              std::string::npos)
        << r.out;
}

// -f and -F start with the newest ten lines (of those selected) unless -n,
// --from, --since or a cursor file say where; a cursor file not there yet
// means the oldest line.
TEST_F(ReadingTest, FollowStartsWithTheNewestTenLines) {
    std::vector<std::string> lines;
    for (int k = 0; k < 30; ++k)
        lines.push_back(k % 2 ? stamped(k, 0, "odd " + std::to_string(k)) : form(k, "daemon.err", "x", std::to_string(k)));
    const std::string path = makeLog("log", lines);
    const auto from = [&](int first, int step = 1) {
        std::string s;
        for (int k = first; k < 30; k += step) s += std::to_string(k) + " " + lines[static_cast<size_t>(k)] + "\n";
        return s;
    };
    struct Start {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Start> starts = {
        {{"-f"}, from(20)},
        {{"-F"}, from(20)},
        {{"-f", "-n", "3"}, from(27)},
        {{"-f", "--from", "5"}, from(5)},
        {{"-f", "--since", "2026-12-24T08:12:00Z"}, from(12)},
        {{"-f", "--cursor-file", "new.cursor"}, from(0)},
        {{"-f", "-p", "err"}, from(10, 2)},
    };
    const std::string appended = form(59, "daemon.err", "x", "appended");
    for (const Start &st : starts) {
        SCOPED_TRACE(quoted(st.args));
        makeLog("log", lines);
        unlink(dir_.file("new.cursor").c_str());
        std::vector<std::string> args = st.args;
        args.insert(args.begin(), "-s");
        args.push_back(path);
        Process p(kRingcat, args, false, dir_.path());
        // The start is chosen before anything more is appended.
        ASSERT_TRUE(p.readUntil([&](const std::string &o) { return o == st.out; }, 5000)) << p.out() << p.err();
        {
            Log log;
            ASSERT_TRUE(log.open(path, 1));
            ASSERT_EQ(log.append(appended), CLOG_OK);
        }
        ASSERT_TRUE(p.readUntilContains("appended\n", 5000)) << p.out() << p.err();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.finish(5000), 0);
        EXPECT_EQ(p.out(), st.out + "30 " + appended + "\n");
    }
}

// ---- Several logs ----

// Lines of several logs in time order; a line without a stamp stays after
// the line before it in its log; on equal times the log given first comes
// first. -n counts the merged lines; -s and JSON name the log.
TEST_F(ReadingTest, SeveralLogsMergedInTimeOrder) {
    makeLog("a", {stamped(0, 0, "a0"), stamped(0, 30, "a1"), "a1 goes on", stamped(2, 0, "a2")});
    makeLog("b", {"b before any stamp", stamped(0, 10, "b0"), stamped(0, 30, "b1"), stamped(3, 0, "b2")});
    makeLog("c", {"[2026-12-24 08:01:00.000] [c] [info] c0", "2026-12-24 08:02:30,000 INFO c1"});
    const ScopedEnv utc("TZ", "UTC");
    const std::string a0 = stamped(0, 0, "a0"), a1 = stamped(0, 30, "a1"), a2 = stamped(2, 0, "a2");
    const std::string b0 = stamped(0, 10, "b0"), b1 = stamped(0, 30, "b1"), b2 = stamped(3, 0, "b2");
    const std::string c0 = "[2026-12-24 08:01:00.000] [c] [info] c0", c1 = "2026-12-24 08:02:30,000 INFO c1";
    runTable({
        {{"a", "b"}, "b before any stamp\n" + a0 + "\n" + b0 + "\n" + a1 + "\na1 goes on\n" + b1 + "\n" + a2 + "\n" + b2 + "\n"},
        {{"b", "a"}, "b before any stamp\n" + a0 + "\n" + b0 + "\n" + b1 + "\n" + a1 + "\na1 goes on\n" + a2 + "\n" + b2 + "\n"},
        {{"a", "b", "c"},
         "b before any stamp\n" + a0 + "\n" + b0 + "\n" + a1 + "\na1 goes on\n" + b1 + "\n" + c0 + "\n" + a2 + "\n" + c1 +
             "\n" + b2 + "\n"},
        {{"-n", "3", "a", "b", "c"}, a2 + "\n" + c1 + "\n" + b2 + "\n"},
        {{"-s", "-n", "2", "a", "b"}, "a:3 " + a2 + "\nb:3 " + b2 + "\n"},
        {{"-p", "info", "a", "c"}, c0 + "\n" + c1 + "\n"},
        {{"--since", "2026-12-24 08:00:20", "--until", "2026-12-24 08:01:00", "a", "b", "c"},
         a1 + "\na1 goes on\n" + b1 + "\n" + c0 + "\n"},
        {{"--json", "-n", "1", "a", "b"}, "{\"log\":\"b\",\"seq\":3,\"text\":\"" + b2 + "\"}\n"},
    });
}

TEST_F(ReadingTest, SeveralLogsFollowed) {
    const std::string a = makeLog("a", {stamped(0, 0, "a0")}), b = makeLog("b", {stamped(0, 1, "b0")}),
                      c = makeLog("c", {});
    Process p(kRingcat, {"-f", "-s", a, b, c}, false);
    ASSERT_TRUE(p.readUntilContains("b0\n", 5000)) << p.out() << p.err();
    for (const auto &[path, text] : std::vector<std::pair<std::string, std::string>>{
             {c, "c new"}, {a, "a new"}, {b, "b new"}, {c, "c again"}}) {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append(text), CLOG_OK);
        ASSERT_TRUE(p.readUntilContains(text + "\n", 5000)) << p.out() << p.err();
    }
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.out(), a + ":0 " + stamped(0, 0, "a0") + "\n" + b + ":0 " + stamped(0, 1, "b0") + "\n" + c +
                           ":0 c new\n" + a + ":1 a new\n" + b + ":1 b new\n" + c + ":1 c again\n");
    EXPECT_EQ(p.err(), "");
}

// ---- Times ----

// The spdlog sink's and Python's stamps are local time; so are times typed
// without a zone, unless --utc. Zones far from UTC on both sides.
TEST_F(ReadingTest, SinceOverTheSinksStampsInTheLocalZone) {
    makeLog("spdlog.log", {"[2026-12-25 08:16:30.768] [app] [info] one", "[2026-12-25 09:00:00.000] [app] [error] two",
                           "[2026-12-25 10:00:00.000] [app] [info] three"});
    makeLog("python.log", {"2026-12-25 08:17:33,674 INFO one", "2026-12-25 09:00:00,000 ERROR two",
                           "2026-12-25 10:00:00,000 INFO three"});
    for (const char *tz : {"Asia/Tokyo", "America/Los_Angeles", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(tz);
        const ScopedEnv zone("TZ", tz);
        for (const char *log : {"spdlog.log", "python.log"}) {
            SCOPED_TRACE(log);
            Result r = cat({"--since", "2026-12-25 09:00", "--until", "2026-12-25 09:30", log});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("two\n"), std::string::npos) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            r = cat({"--since", "2026-12-25 08:18", log});
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        }
    }
    // In Tokyo (UTC+9), 09:00 local is 00:00 UTC: typed in UTC it is nine
    // hours later, after every line.
    const ScopedEnv zone("TZ", "Asia/Tokyo");
    EXPECT_EQ(cat({"--utc", "--since", "2026-12-25 09:00", "python.log"}).out, "");
    EXPECT_EQ(cat({"--utc", "--since", "2026-12-25 00:00", "--until", "2026-12-25 00:30", "python.log"}).out,
              "2026-12-25 09:00:00,000 ERROR two\n");
}

// Stamps that go back a little (a thread that stamped before it stored, a
// clock stepped back): every line whose own stamp is in the range is
// printed, wherever the bisection lands, and none outside it.
TEST_F(ReadingTest, StampsThatGoBackAreStillFound) {
    // Minutes 0..59 in order, but every fifth line stamped twenty minutes
    // earlier than its place.
    const auto minuteOf = [](int k) { return k % 5 != 4 ? k : k < 20 ? 0 : k - 20; };
    std::vector<std::string> lines;
    for (int k = 0; k < 60; ++k) lines.push_back(stamped(minuteOf(k), 0, "n" + std::to_string(k)));
    makeLog("log", lines, 128);
    struct Range {
        int since, until; // minutes
    };
    for (const Range &rg : std::vector<Range>{{14, 14}, {0, 5}, {40, 59}, {22, 25}, {10, 12}}) {
        SCOPED_TRACE(std::to_string(rg.since) + ".." + std::to_string(rg.until));
        std::string want;
        for (int k = 0; k < 60; ++k)
            if (minuteOf(k) >= rg.since && minuteOf(k) <= rg.until) want += lines[static_cast<size_t>(k)] + "\n";
        char since[40], until[40];
        std::snprintf(since, sizeof since, "2026-12-24T08:%02d:00Z", rg.since);
        std::snprintf(until, sizeof until, "2026-12-24T08:%02d:00Z", rg.until);
        const Result r = cat({"--since", since, "--until", until, "log"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
    }
}

// A log longer than what is read around the range, once in order and once
// with a clock stepped back by a quarter of an hour halfway, or with stamps
// that jitter by a few seconds: every line whose stamp is in the range, in
// either run of the repeated times, and none outside it.
TEST_F(ReadingTest, StampsThatGoBackFarInALongLog) {
    struct Shape {
        const char *name;
        int (*second)(int k);
    };
    const std::vector<Shape> shapes = {
        {"in order", [](int k) { return k; }},
        {"stepped back", [](int k) { return k < 1500 ? k : k - 900; }},
        {"jitter", [](int k) { return k % 7 == 3 ? k - 4 : k; }},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::string> lines;
        for (int k = 0; k < 3000; ++k) {
            const int sec = shape.second(k);
            char s[64];
            std::snprintf(s, sizeof s, "2026-12-24T%02d:%02d:%02d.000000Z n%d", 8 + sec / 3600, sec / 60 % 60,
                          sec % 60, k);
            lines.push_back(s);
        }
        makeLog("long.log", lines, 3000);
        for (const std::pair<int, int> &rg : std::vector<std::pair<int, int>>{{1000, 1010}, {300, 305}, {2090, 2200}}) {
            SCOPED_TRACE(std::to_string(rg.first) + ".." + std::to_string(rg.second));
            std::string want;
            for (int k = 0; k < 3000; ++k)
                if (shape.second(k) >= rg.first && shape.second(k) <= rg.second)
                    want += lines[static_cast<size_t>(k)] + "\n";
            char since[40], until[40];
            std::snprintf(since, sizeof since, "2026-12-24T08:%02d:%02dZ", rg.first / 60, rg.first % 60);
            std::snprintf(until, sizeof until, "2026-12-24T08:%02d:%02dZ", rg.second / 60, rg.second % 60);
            const Result r = cat({"--since", since, "--until", until, "long.log"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want);
        }
    }
}

// The hour that repeats when summer time ends, in Python's local stamps:
// the second 02:20 comes after a 02:50. Whichever of the two readings the
// zone library gives the repeated hour, a range around 02:20 in that
// reading finds both 02:20 lines, never the first alone, and no other.
TEST_F(ReadingTest, TheRepeatedHourOfAutumn) {
    const ScopedEnv zone("TZ", "Europe/Berlin"); // 2026-10-25 03:00 CEST becomes 02:00 CET
    const std::vector<std::string> lines = {"2026-10-25 01:50:00,000 INFO before", "2026-10-25 02:20:00,000 INFO first",
                                            "2026-10-25 02:50:00,000 INFO first", "2026-10-25 02:20:00,000 INFO again",
                                            "2026-10-25 02:50:00,000 INFO again", "2026-10-25 03:20:00,000 INFO after"};
    makeLog("log", lines);
    const std::string both = lines[1] + "\n" + lines[3] + "\n";
    std::string seen;
    for (const char *offset : {"+02:00", "+01:00"}) {
        SCOPED_TRACE(offset);
        const Result r = cat({"--since", std::string("2026-10-25T02:15:00") + offset, "--until",
                              std::string("2026-10-25T02:25:00") + offset, "log"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.empty() || r.out == both) << r.out;
        seen += r.out;
    }
    EXPECT_NE(seen, "");
}

// The tools' UTC stamps shown in local time on request.
TEST_F(ReadingTest, LocalTimeShowsTheToolsStampsInTheZone) {
    makeLog("log", {form(0, "user.info", "x", "hi"), "2026-12-24T08:00:00.5+01:00 offset", "plain"});
    const ScopedEnv zone("TZ", "Asia/Kolkata");
    runTable({{{"--local-time", "log"},
               "2026-12-24T13:30:00.000000+05:30 web1 user.info x: hi\n2026-12-24T12:30:00.500000+05:30 offset\nplain\n"},
              {{"log"}, form(0, "user.info", "x", "hi") + "\n2026-12-24T08:00:00.5+01:00 offset\nplain\n"}});
}

// ---- -F on a log not there yet ----

TEST_F(ReadingTest, FollowByNameWaitsForAMissingLog) {
    const std::string path = dir_.file("later.log");
    Process p(kRingcat, {"-F", "-s", path}, false);
    Process plain(kRingcat, {"-f", path}, false);
    EXPECT_EQ(plain.finish(5000), 1);
    EXPECT_EQ(plain.err(), "ringcat: " + path + ": No such file or directory\n");
    ASSERT_TRUE(waitUntil([&] {
        p.readUntil([](const std::string &) { return false; }, 20);
        return p.err().find("waiting") != std::string::npos;
    }));
    {
        // Made elsewhere and moved in whole, as ringmake does.
        Log log;
        ASSERT_TRUE(log.create(dir_.file("building"), 16, 40));
        ASSERT_EQ(log.append("first\nsecond"), CLOG_OK);
    }
    ASSERT_EQ(rename(dir_.file("building").c_str(), path.c_str()), 0);
    ASSERT_TRUE(p.readUntilContains("1 second\n", 5000)) << p.out() << p.err();
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("third"), CLOG_OK);
    }
    ASSERT_TRUE(p.readUntilContains("2 third\n", 5000)) << p.out() << p.err();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.out(), "0 first\n1 second\n2 third\n");
    EXPECT_EQ(p.err(), "ringcat: " + path + ": No such file or directory; waiting for it\n");
}

// A cursor file keeps its number while the log is waited for, and says
// where to start in it once it is there.
TEST_F(ReadingTest, FollowByNameWaitsWithACursorFile) {
    const std::string path = dir_.file("later.log"), cur = dir_.file("cur");
    writeFile(cur, "1\n");
    Process p(kRingcat, {"-F", "-s", "--cursor-file", cur, path}, false);
    ASSERT_TRUE(waitUntil([&] {
        p.readUntil([](const std::string &) { return false; }, 20);
        return p.err().find("waiting") != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a few rounds of looking for it
    EXPECT_EQ(readFile(cur), "1\n");
    {
        Log log;
        ASSERT_TRUE(log.create(dir_.file("building"), 16, 40));
        ASSERT_EQ(log.append("l0\nl1\nl2\nl3"), CLOG_OK);
    }
    ASSERT_EQ(rename(dir_.file("building").c_str(), path.c_str()), 0);
    ASSERT_TRUE(p.readUntilContains("3 l3\n", 5000)) << p.out() << p.err();
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.out(), "2 l2\n3 l3\n");
    EXPECT_EQ(readFile(cur), "3\n");
}

// ---- Colour ----

// On a terminal err and worse stand out and warnings are marked; never into
// a pipe, with NO_COLOR set or with --no-color. The escaping of stored
// control bytes stays inside the colour.
TEST_F(ReadingTest, ColourOnATerminalOnly) {
    makeLog("log", {form(0, "daemon.err", "x", "bad"), form(1, "user.warning", "x", "hmm"),
                    form(2, "user.info", "x", "fine"), "2026-12-24 08:05:00,456 CRITICAL gone",
                    form(3, "kern.emerg", "x", "esc\x1b[2J")});
    const std::string red = "\x1b[1;31m", yellow = "\x1b[33m", reset = "\x1b[0m";
    const std::string coloured = red + form(0, "daemon.err", "x", "bad") + reset + "\n" + yellow +
                                 form(1, "user.warning", "x", "hmm") + reset + "\n" + form(2, "user.info", "x", "fine") +
                                 "\n" + red + "2026-12-24 08:05:00,456 CRITICAL gone" + reset + "\n" + red +
                                 form(3, "kern.emerg", "x", "esc\\x1b[2J") + reset + "\n";
    const std::string plainTerminal = form(0, "daemon.err", "x", "bad") + "\n" + form(1, "user.warning", "x", "hmm") +
                                      "\n" + form(2, "user.info", "x", "fine") +
                                      "\n2026-12-24 08:05:00,456 CRITICAL gone\n" +
                                      form(3, "kern.emerg", "x", "esc\\x1b[2J") + "\n";
    {
        const ScopedEnv noColour("NO_COLOR", "");
        unsetenv("NO_COLOR");
        EXPECT_EQ(runOnTerminal(kRingcat, {"log"}, dir_.path()).out, coloured);
        EXPECT_EQ(runOnTerminal(kRingcat, {"--no-color", "log"}, dir_.path()).out, plainTerminal);
        EXPECT_EQ(cat({"log"}).out, form(0, "daemon.err", "x", "bad") + "\n" + form(1, "user.warning", "x", "hmm") +
                                        "\n" + form(2, "user.info", "x", "fine") +
                                        "\n2026-12-24 08:05:00,456 CRITICAL gone\n" +
                                        form(3, "kern.emerg", "x", "esc\x1b[2J") + "\n");
    }
    const ScopedEnv noColour("NO_COLOR", "1");
    EXPECT_EQ(runOnTerminal(kRingcat, {"log"}, dir_.path()).out, plainTerminal);
}

} // namespace
