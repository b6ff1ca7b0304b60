// Runs the built ringcat on logs made through the library: a table of
// invocations, numbers that wrap past 2^32, lines cut short, JSON output
// decoded back to the stored bytes, resuming with --from, and -f while
// this process appends.
#include "cmdtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace cmdtest;

namespace {

const std::string kRingcat = RINGCAT_PATH;
const std::string kUsageLine =
    "Usage: ringcat [-n COUNT] [-f|-F] [-s] [--json] [--from SEQ] [--since TIME] [--until TIME]\n";
const std::string kHint = "Try 'ringcat --help'.\n";

// Offset of a slot in a text-form log with slots of L bytes.
size_t slotAt(uint32_t L, uint32_t slot) { return 85 + size_t{slot} * L; }

std::string blankSlot(uint32_t L) {
    std::string s = "[              ]";
    s.resize(L - 1, '.');
    return s + "\n";
}

class RingcatTest : public ::testing::Test {
protected:
    // A log of `slots` slots holding lineSize text bytes, with `lines`
    // appended one call each.
    std::string makeLog(const std::string &name, uint32_t slots, uint32_t lineSize,
                        const std::vector<std::string> &lines = {}) {
        const std::string path = dir_.file(name);
        Log log;
        EXPECT_TRUE(log.create(path, slots, lineSize));
        for (const std::string &l : lines) EXPECT_EQ(log.append(l), CLOG_OK) << l;
        return path;
    }

    Result cat(const std::vector<std::string> &args) { return run(kRingcat, args, "", dir_.path()); }

    TempDir dir_;
};

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // exact, or the usage text's first line when usage is set
    bool usage = false;
};

void runTable(const std::vector<Case> &cases, const std::function<Result(const std::vector<std::string> &)> &cat) {
    for (const Case &c : cases) {
        const Result r = cat(c.args);
        SCOPED_TRACE("ringcat" + quoted(c.args));
        EXPECT_EQ(r.status, c.status);
        if (c.usage && c.status == 0) EXPECT_EQ(r.out.substr(0, kUsageLine.size()), kUsageLine);
        else EXPECT_EQ(r.out, c.out);
        if (c.usage && c.status != 0) EXPECT_EQ(r.err.substr(0, kUsageLine.size()), kUsageLine);
        else EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(RingcatTest, Invocations) {
    // Four slots: "zero" and "one" have been overwritten.
    makeLog("log", 4, 20, {"zero", "one", "two", "three", "four", "five"});
    makeLog("empty.log", 4, 20);
    writeFile(dir_.file("notlog"), "this is a plain text file, not a log\n");
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);

    const std::string all = "two\nthree\nfour\nfive\n";
    const std::string numbered = "2 two\n3 three\n4 four\n5 five\n";
    runTable(
        {
            {{"log"}, 0, all, ""},
            {{"-s", "log"}, 0, numbered, ""},
            {{"log", "-s"}, 0, numbered, ""},
            {{"--", "log"}, 0, all, ""},
            {{"-n", "2", "log"}, 0, "four\nfive\n", ""},
            {{"-n2", "-s", "log"}, 0, "4 four\n5 five\n", ""},
            {{"-n", "0", "log"}, 0, "", ""},
            {{"-n", "4", "log"}, 0, all, ""},
            {{"-n", "4294967295", "log"}, 0, all, ""},
            {{"--from", "4", "-s", "log"}, 0, "4 four\n5 five\n", ""},
            {{"--from=5", "log"}, 0, "five\n", ""},
            {{"--from", "2", "log"}, 0, all, ""},
            {{"--from", "6", "log"}, 0, "", ""},
            {{"--from", "1000", "log"}, 0, "", ""},
            // Lines asked for by number but already overwritten.
            {{"--from", "1", "-s", "log"}, 0, "[ringcat: missed 1 line, 1]\n" + numbered, ""},
            {{"--from", "0", "log"}, 0, "[ringcat: missed 2 lines, 0 to 1]\n" + all, ""},
            {{"--json", "-n", "1", "log"}, 0, "{\"seq\":5,\"text\":\"five\"}\n", ""},
            {{"--json", "-s", "--from", "0", "log"},
             0,
             "{\"missed\":2,\"first\":0,\"last\":1}\n{\"seq\":2,\"text\":\"two\"}\n"
             "{\"seq\":3,\"text\":\"three\"}\n{\"seq\":4,\"text\":\"four\"}\n{\"seq\":5,\"text\":\"five\"}\n",
             ""},
            {{"empty.log"}, 0, "", ""},
            {{"-s", "--from", "0", "empty.log"}, 0, "", ""},
            // Refusals.
            {{}, 1, "", "", true},
            {{"-h"}, 0, "", "", true},
            {{"--help"}, 0, "", "", true},
            {{"--version"}, 0, "ringcat (clog) " + std::to_string(CLOG_VERSION_MAJOR) + "." +
                                   std::to_string(CLOG_VERSION_MINOR) + "." + std::to_string(CLOG_VERSION_PATCH) + "\n", ""},
            {{"-n", "x", "log"}, 1, "", "ringcat: invalid line count 'x'\n" + kHint},
            {{"-n", "-1", "log"}, 1, "", "ringcat: invalid line count '-1'\n" + kHint},
            {{"-n", "4294967296", "log"}, 1, "", "ringcat: invalid line count '4294967296'\n" + kHint},
            {{"--from", "0x10", "log"}, 1, "", "ringcat: invalid sequence number '0x10'\n" + kHint},
            {{"log", "-n"}, 1, "", "ringcat: option -n needs a value\n" + kHint},
            {{"log", "--from"}, 1, "", "ringcat: option --from needs a value\n" + kHint},
            {{"-n", "2", "--from", "3", "log"}, 1, "", "ringcat: -n and --from cannot be used together\n" + kHint},
            {{"-q", "log"}, 1, "", "ringcat: unknown option -q\n" + kHint},
            {{"--bogus", "log"}, 1, "", "ringcat: unknown option --bogus\n" + kHint},
            {{"-p", "loud", "log"}, 1, "", "ringcat: invalid priority 'loud'\n" + kHint},
            {{"-p", "err..8", "log"}, 1, "", "ringcat: invalid priority 'err..8'\n" + kHint},
            {{"--utc", "--local-time", "log"}, 1, "", "ringcat: --utc and --local-time cannot be used together\n" + kHint},
            {{"--from", "2", "log", "empty.log"}, 1, "", "ringcat: --from cannot be used with several logs\n" + kHint},
            {{"--cursor-file", "c", "log", "empty.log"}, 1, "", "ringcat: --cursor-file cannot be used with several logs\n" + kHint},
            {{"missing.log"}, 1, "", "ringcat: missing.log: No such file or directory\n"},
            {{"-f", "missing.log"}, 1, "", "ringcat: missing.log: No such file or directory\n"},
            {{"notlog"}, 1, "", "ringcat: notlog: not a circular log (or damaged header)\n"},
            {{"dir"}, 1, "", "ringcat: dir: Is a directory\n"},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// Sequence numbers are 32-bit: 0 follows 4294967295 in every selection.
TEST_F(RingcatTest, NumbersWrapPastTheTop) {
    const uint32_t L = 20 + 17;
    const std::string path = makeLog("log", 6, 20, {"a", "b"});
    // Renumber the two stored lines to the last two numbers there are.
    patchFile(path, slotAt(L, 0) + 1, hex8(0xfffffffe));
    patchFile(path, slotAt(L, 1) + 1, hex8(0xffffffff));
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("c\nd"), CLOG_OK);
    }
    ASSERT_EQ(storedLines(path),
              (std::vector<Stored>{{0xfffffffe, "a", 0}, {0xffffffff, "b", 0}, {0, "c", 0}, {1, "d", 0}}));

    runTable(
        {
            {{"-s", "log"}, 0, "4294967294 a\n4294967295 b\n0 c\n1 d\n", ""},
            {{"-s", "-n", "3", "log"}, 0, "4294967295 b\n0 c\n1 d\n", ""},
            {{"-s", "--from", "4294967295", "log"}, 0, "4294967295 b\n0 c\n1 d\n", ""},
            {{"-s", "--from", "0", "log"}, 0, "0 c\n1 d\n", ""},
            {{"--from", "2", "log"}, 0, "", ""},
            {{"-s", "--from", "4294967290", "log"},
             0,
             "[ringcat: missed 4 lines, 4294967290 to 4294967293]\n4294967294 a\n4294967295 b\n0 c\n1 d\n",
             ""},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// A line whose writer died between its chunks: its last chunk never reached
// the file.
TEST_F(RingcatTest, LineCutShort) {
    const uint32_t L = 10 + 17;
    // 20 bytes in slots of 10: chunks of 8, 8 and 4 in slots 1 to 3.
    const std::string path = makeLog("log", 6, 10, {"head", "0123456789ABCDEFGHIJ"});
    patchFile(path, slotAt(L, 3), blankSlot(L));
    ASSERT_EQ(storedLines(path),
              (std::vector<Stored>{{0, "head", 0}, {1, "0123456789ABCDEF", CLOG_LINE_CUT}}));

    runTable(
        {
            {{"log"}, 0, "head\n0123456789ABCDEF [cut short]\n", ""},
            {{"-s", "-n", "1", "log"}, 0, "1 0123456789ABCDEF [cut short]\n", ""},
            {{"--json", "log"},
             0,
             "{\"seq\":0,\"text\":\"head\"}\n{\"seq\":1,\"text\":\"0123456789ABCDEF\",\"cut\":true}\n",
             ""},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// ---- JSON read back ----

// A strict reader of the objects ringcat prints: string keys; values that
// are unsigned numbers, strings or true. Raw bytes in strings must be
// well-formed UTF-8 without control characters. A string is turned back
// into bytes: raw bytes as they are, each \u00XX escape as the byte XX
// (how ringcat writes bytes that are not UTF-8), other escapes as UTF-8.
struct JsonValue {
    enum Kind { Number, String, True } kind;
    uint64_t number = 0;
    std::string bytes;
};

class JsonLine {
public:
    explicit JsonLine(const std::string &s) : s_(s) {}

    // The members of the object that is the whole line; false when the line
    // is not exactly one valid object.
    bool parse(std::vector<std::pair<std::string, JsonValue>> *members) {
        if (!eat('{')) return false;
        if (peek() == '}') return ++i_ == s_.size();
        for (;;) {
            std::string key;
            JsonValue v{JsonValue::True, 0, ""};
            if (!string(&key) || !eat(':') || !value(&v)) return false;
            members->emplace_back(key, v);
            if (peek() == ',') {
                ++i_;
                continue;
            }
            return eat('}') && i_ == s_.size();
        }
    }

private:
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }
    bool value(JsonValue *v) {
        if (peek() == '"') {
            v->kind = JsonValue::String;
            return string(&v->bytes);
        }
        if (s_.compare(i_, 4, "true") == 0) {
            i_ += 4;
            v->kind = JsonValue::True;
            return true;
        }
        if (peek() < '0' || peek() > '9') return false;
        v->kind = JsonValue::Number;
        if (peek() == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
        while (peek() >= '0' && peek() <= '9') v->number = v->number * 10 + static_cast<uint64_t>(s_[i_++] - '0');
        return true;
    }
    static int hexDigit(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static void putUtf8(std::string *out, uint32_t cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // Length of the well-formed UTF-8 sequence at i_, 0 if there is none.
    size_t utf8Length() const {
        const auto b = [this](size_t k) -> unsigned {
            return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0u;
        };
        const unsigned c = b(0);
        const auto cont = [&](size_t k, unsigned lo, unsigned hi) { return b(k) >= lo && b(k) <= hi; };
        if (c >= 0xc2 && c <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
        if (c == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
        if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2, 0x80, 0xbf) ? 3 : 0;
        if (c >= 0xe1 && c <= 0xef) return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
        if (c == 0xf0) return cont(1, 0x90, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
        if (c >= 0xf1 && c <= 0xf3) return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
        if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
        return 0;
    }
    bool string(std::string *out) {
        if (!eat('"')) return false;
        for (;;) {
            const int c = peek();
            if (c < 0 || c < 0x20) return false;
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c >= 0x80) {
                const size_t n = utf8Length();
                if (n == 0) return false;
                out->append(s_, i_, n);
                i_ += n;
                continue;
            }
            ++i_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            const int e = peek();
            ++i_;
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                for (int k = 0; k < 4; ++k) {
                    const int d = hexDigit(peek());
                    if (d < 0) return false;
                    cp = cp * 16 + static_cast<uint32_t>(d);
                    ++i_;
                }
                // Surrogates would need a pair; ringcat never writes them.
                if (cp >= 0xd800 && cp <= 0xdfff) return false;
                if (cp < 0x100) *out += static_cast<char>(cp);
                else putUtf8(out, cp);
                break;
            }
            default: return false;
            }
        }
    }

    const std::string &s_;
    size_t i_ = 0;
};

// Splits output into lines and reads each as {"seq":N,"text":"..."} with an
// optional "cut":true; marker objects are refused.
bool decodeLines(const std::string &out, std::vector<Stored> *lines, std::string *why) {
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        if (nl == std::string::npos) {
            *why = "output does not end with a newline";
            return false;
        }
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        std::vector<std::pair<std::string, JsonValue>> m;
        if (!JsonLine(line).parse(&m)) {
            *why = "not a valid JSON object: " + line;
            return false;
        }
        const bool cut = m.size() == 3 && m[2].first == "cut" && m[2].second.kind == JsonValue::True;
        if ((m.size() != 2 && !cut) || m[0].first != "seq" || m[0].second.kind != JsonValue::Number ||
            m[1].first != "text" || m[1].second.kind != JsonValue::String) {
            *why = "unexpected members: " + line;
            return false;
        }
        lines->push_back({static_cast<uint32_t>(m[0].second.number), m[1].second.bytes, cut ? CLOG_LINE_CUT : 0});
    }
    return true;
}

TEST_F(RingcatTest, JsonEscapesEveryByteExactly) {
    struct Escape {
        std::string text, json;
    };
    const std::vector<Escape> cases = {
        {"plain text", "\"plain text\""},
        {"say \"hi\" \\ back/slash", "\"say \\\"hi\\\" \\\\ back/slash\""},
        {"tab\there\rcr", "\"tab\\u0009here\\u000dcr\""},
        {"\x01\x1f\x1b[1m\x7f~", "\"\\u0001\\u001f\\u001b[1m\\u007f~\""},
        // Well-formed UTF-8 is kept: 2, 3 and 4 bytes, the edges of the ranges.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xc2\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",
         "\"\xc2\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\""},
        // Bytes that are not part of well-formed UTF-8, one escape each.
        {"\x80", "\"\\u0080\""},
        {"x\xc3", "\"x\\u00c3\""},
        {"\xc3" "A", "\"\\u00c3A\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // overlong '/'
        {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},  // overlong, 3 bytes
        {"\xf0\x8f\xbf\xbf", "\"\\u00f0\\u008f\\u00bf\\u00bf\""}, // overlong, 4 bytes
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""}, // past U+10FFFF
        {"\xe2\x82x", "\"\\u00e2\\u0082x\""},          // cut off by an ASCII byte
        {"\xf5 \xff \xfe", "\"\\u00f5 \\u00ff \\u00fe\""},
        {"\xa9\xc3\xa9", "\"\\u00a9\xc3\xa9\""},       // stray byte, then a good pair
    };
    std::vector<std::string> texts;
    for (const Escape &e : cases) texts.push_back(e.text);
    makeLog("log", 64, 60, texts);

    const Result r = cat({"--json", "log"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (size_t k = 0; k < cases.size(); ++k)
        expected += "{\"seq\":" + std::to_string(k) + ",\"text\":" + cases[k].json + "}\n";
    EXPECT_EQ(r.out, expected);

    std::vector<Stored> lines;
    std::string why;
    ASSERT_TRUE(decodeLines(r.out, &lines, &why)) << why;
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(lines[k].text, cases[k].text) << k;
}

// Random bytes (all but NUL and newline, which no stored line can hold)
// come back exactly from valid JSON.
TEST_F(RingcatTest, JsonOfRandomBytesDecodesToTheStoredBytes) {
    std::mt19937 rng(20240611);
    std::vector<std::string> texts;
    for (int k = 0; k < 300; ++k) {
        std::string t(1 + rng() % 40, ' ');
        for (char &c : t) {
            // Mostly high bytes, where the UTF-8 cases are.
            unsigned v = rng() % 4 == 0 ? 1 + rng() % 127 : 0x80 + rng() % 128;
            if (rng() % 8 == 0) v = 0xc2 + rng() % 0x33; // more lead bytes
            c = static_cast<char>(v == '\n' ? 'n' : v);
        }
        texts.push_back(t);
    }
    std::string all;
    for (const std::string &t : texts) all += t + "\n";
    const std::string path = makeLog("log", 400, 40);
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append(all), CLOG_OK);
    }
    const Result r = cat({"--json", "log"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Stored> lines;
    std::string why;
    ASSERT_TRUE(decodeLines(r.out, &lines, &why)) << why;
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
        EXPECT_EQ(lines[k].seq, k);
        EXPECT_EQ(lines[k].text, texts[k]) << k;
    }
}

// More lines than one read call takes: nothing is lost or repeated between
// the calls.
TEST_F(RingcatTest, ManyLinesComeInOrder) {
    std::string all, expected;
    for (int k = 0; k < 10000; ++k) {
        all += "line " + std::to_string(k) + "\n";
        expected += std::to_string(k) + " line " + std::to_string(k) + "\n";
    }
    const std::string path = makeLog("log", 10500, 12);
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append(all), CLOG_OK);
    }
    const Result r = cat({"-s", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// A script reads with --from, remembers the last number and comes back
// later: every line is seen once, and lines overwritten in between are
// counted by one marker.
TEST_F(RingcatTest, ResumingWithFrom) {
    const std::string path = makeLog("log", 8, 20);
    Log log;
    ASSERT_TRUE(log.open(path, 1));

    std::vector<std::string> appended, seen;
    uint32_t next = 0;
    uint64_t missedTotal = 0;
    int n = 0;
    // Rounds of 0 to 7 lines fit the log; the 11 lines of the round before
    // the last do not.
    for (int lines : {3, 0, 5, 7, 1, 4, 11, 2}) {
        for (int k = 0; k < lines; ++k) {
            appended.push_back("msg " + std::to_string(n++));
            ASSERT_EQ(log.append(appended.back()), CLOG_OK);
        }
        const Result r = cat({"-s", "--from", std::to_string(next), "log"});
        ASSERT_EQ(r.status, 0) << r.err;
        size_t at = 0;
        while (at < r.out.size()) {
            const size_t nl = r.out.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            const std::string line = r.out.substr(at, nl - at);
            at = nl + 1;
            unsigned long long count = 0, first = 0, last = 0;
            if (std::sscanf(line.c_str(), "[ringcat: missed %llu lines, %llu to %llu]", &count, &first, &last) == 3) {
                EXPECT_EQ(first, next);
                EXPECT_EQ(last, next + count - 1);
                missedTotal += count;
                for (unsigned long long k = 0; k < count; ++k) seen.push_back("(missed)");
                next = static_cast<uint32_t>(last + 1);
                continue;
            }
            const size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << line;
            EXPECT_EQ(line.substr(0, space), std::to_string(next)) << "a line skipped or repeated";
            seen.push_back(line.substr(space + 1));
            ++next;
        }
    }
    // The 11-line round overwrote 3 lines never printed (the log holds 8).
    EXPECT_EQ(missedTotal, 3u);
    ASSERT_EQ(seen.size(), appended.size());
    for (size_t k = 0; k < seen.size(); ++k)
        if (seen[k] != "(missed)") {
            EXPECT_EQ(seen[k], appended[k]);
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "(missed)"), 3);
}

// ---- Following ----

// Waits until the process is stopped: a stop signal takes effect only when
// the process next runs in the kernel.
bool waitStopped(pid_t pid) {
    return waitUntil(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t paren = all.rfind(')');
            return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'T';
        },
        5000, 1);
}

// Appends one line per call through a lock budget short enough to notice a
// reader that was stopped inside a read: it is let go for a moment and
// stopped again.
void appendWhileStopped(Log &log, pid_t reader, const std::string &text) {
    clog_set_num_retries(log.h, 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int rc = log.append(text);
        if (rc != CLOG_ERR_LOCK) {
            ASSERT_EQ(rc, CLOG_OK);
            return;
        }
        kill(reader, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(reader, SIGSTOP);
        ASSERT_TRUE(waitStopped(reader));
    }
    FAIL() << "the stopped reader kept the log locked";
}

TEST_F(RingcatTest, FollowPrintsAppendedLinesAndStopsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::string path = makeLog("log", 16, 30, {"before 1", "before 2"});
        Process p(kRingcat, {"-f", "-s", path}, false);
        ASSERT_TRUE(p.readUntilContains("1 before 2\n", 5000)) << p.out() << p.err();

        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("after 1\nafter 2"), CLOG_OK);
        ASSERT_TRUE(p.readUntilContains("3 after 2\n", 5000)) << p.out();
        ASSERT_EQ(log.append("after 3"), CLOG_OK);
        ASSERT_TRUE(p.readUntilContains("4 after 3\n", 5000)) << p.out();

        kill(p.pid(), sig);
        EXPECT_EQ(p.finish(5000), 0);
        EXPECT_EQ(p.out(), "0 before 1\n1 before 2\n2 after 1\n3 after 2\n4 after 3\n");
        EXPECT_EQ(p.err(), "");
    }
}

// The times the process has gone to sleep of its own accord.
long sleepsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Waiting for lines costs next to no processor time, and an idle follower
// is woken by nothing but the log.
TEST_F(RingcatTest, FollowDoesNotBusyWait) {
    const std::string path = makeLog("log", 16, 30, {"only"});
    Process p(kRingcat, {"-f", path}, false);
    ASSERT_TRUE(p.readUntilContains("only\n", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = sleepsOf(p.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const long after = sleepsOf(p.pid());
    ASSERT_GE(before, 0) << "no /proc status";
    EXPECT_LE(after - before, 1) << "wake-ups of an idle follower in 0.8 s";
    Log log;
    ASSERT_TRUE(log.open(path, 1));
    ASSERT_EQ(log.append("then"), CLOG_OK);
    EXPECT_TRUE(p.readUntilContains("then\n", 5000)) << p.out();
    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.finish(5000), 0);
    const struct rusage &u = p.usage();
    const long cpuMs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    EXPECT_LT(cpuMs, 300) << "processor time spent waiting";
}

TEST_F(RingcatTest, FollowStartsOnAnEmptyLogAndWithOptions) {
    const std::string path = makeLog("log", 16, 30);
    // From the first line there will be, and --from a number not written
    // yet: what they print does not depend on when they started.
    Process p(kRingcat, {"-f", path}, false);
    Process q(kRingcat, {"-f", "--json", "--from", "2", path}, false);
    // -n: its first output shows it has started.
    const std::string other = makeLog("other.log", 16, 30, {"a", "b", "c"});
    Process r(kRingcat, {"-f", "-n", "1", other}, false);
    ASSERT_TRUE(r.readUntilContains("c\n", 5000)) << r.out() << r.err();

    Log log, log2;
    ASSERT_TRUE(log.open(path, 1));
    ASSERT_EQ(log.append("zero\none\ntwo\nthree"), CLOG_OK);
    ASSERT_TRUE(log2.open(other, 1));
    ASSERT_EQ(log2.append("d"), CLOG_OK);
    ASSERT_TRUE(p.readUntilContains("three\n", 5000)) << p.out() << p.err();
    ASSERT_TRUE(q.readUntilContains("\"three\"}\n", 5000)) << q.out() << q.err();
    ASSERT_TRUE(r.readUntilContains("d\n", 5000)) << r.out() << r.err();
    for (Process *x : {&p, &q, &r}) {
        kill(x->pid(), SIGTERM);
        EXPECT_EQ(x->finish(5000), 0);
    }
    EXPECT_EQ(p.out(), "zero\none\ntwo\nthree\n");
    EXPECT_EQ(q.out(), "{\"seq\":2,\"text\":\"two\"}\n{\"seq\":3,\"text\":\"three\"}\n");
    EXPECT_EQ(r.out(), "c\nd\n");
}

// While the follower is stopped the writers go round the log: on waking it
// prints one marker with the count it missed, then what is left, then
// carries on.
TEST_F(RingcatTest, FollowReportsOverwrittenLinesOnce) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "plain");
        const std::string path = makeLog(json ? "json.log" : "plain.log", 5, 20, {"l0", "l1"});
        std::vector<std::string> args = {"-f", "-s", path};
        if (json) args.insert(args.begin(), "--json");
        Process p(kRingcat, args, false);
        const std::string seen1 = json ? "{\"seq\":1,\"text\":\"l1\"}\n" : "1 l1\n";
        ASSERT_TRUE(p.readUntilContains(seen1, 5000)) << p.out() << p.err();
        const std::string before = p.out();

        kill(p.pid(), SIGSTOP);
        ASSERT_TRUE(waitStopped(p.pid()));
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        // Lines 2 to 13 into 5 slots: 9 to 13 are left, 2 to 8 are lost.
        for (int k = 2; k <= 13; ++k) ASSERT_NO_FATAL_FAILURE(appendWhileStopped(log, p.pid(), "l" + std::to_string(k)));
        kill(p.pid(), SIGCONT);

        std::string expected;
        if (json) {
            expected = "{\"missed\":7,\"first\":2,\"last\":8}\n";
            for (int k = 9; k <= 13; ++k)
                expected += "{\"seq\":" + std::to_string(k) + ",\"text\":\"l" + std::to_string(k) + "\"}\n";
        } else {
            expected = "[ringcat: missed 7 lines, 2 to 8]\n";
            for (int k = 9; k <= 13; ++k) expected += std::to_string(k) + " l" + std::to_string(k) + "\n";
        }
        const std::string last = json ? "\"l13\"}\n" : "13 l13\n";
        ASSERT_TRUE(p.readUntilContains(last, 5000)) << p.out();
        ASSERT_EQ(log.append("l14"), CLOG_OK);
        const std::string after = json ? "\"l14\"}\n" : "14 l14\n";
        ASSERT_TRUE(p.readUntilContains(after, 5000)) << p.out();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.finish(5000), 0);
        expected += json ? "{\"seq\":14,\"text\":\"l14\"}\n" : "14 l14\n";
        EXPECT_EQ(p.out(), before + expected);
    }
}

// ---- Lines whose beginning was overwritten ----

TEST_F(RingcatTest, LinesThatLostTheirBeginningAreMarked) {
    const uint32_t L = 10 + 17;
    // Line 2 of 20 bytes over slots 2 to 4; lines 3 to 6 overwrite slots 5,
    // 0, 1 and 2, the first chunk of line 2; the appender marks slot 3.
    const std::string path = makeLog("log", 6, 10, {"zero", "one", "0123456789ABCDEFGHIJ", "a", "b", "c", "d"});
    patchFile(path, slotAt(L, 3), "{");
    patchFile(path, slotAt(L, 3) + 15, "}");
    runTable(
        {
            {{"-s", "-n", "2", "log"}, 0, "5 c\n6 d\n", ""},
            {{"-s", "log"}, 0, "2 [start overwritten] 89ABCDEFGHIJ\n3 a\n4 b\n5 c\n6 d\n", ""},
            {{"--json", "-n", "5", "log"},
             0,
             "{\"seq\":2,\"text\":\"89ABCDEFGHIJ\",\"headless\":true}\n{\"seq\":3,\"text\":\"a\"}\n"
             "{\"seq\":4,\"text\":\"b\"}\n{\"seq\":5,\"text\":\"c\"}\n{\"seq\":6,\"text\":\"d\"}\n",
             ""},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// ---- Selecting by time ----

// "2026-12-24T08:MM:SS.uuuuuuZ " for a time of the morning.
std::string stamp(int minute, int second, int micro = 0) {
    char s[40];
    std::snprintf(s, sizeof s, "2026-12-24T08:%02d:%02d.%06dZ ", minute, second, micro);
    return s;
}

TEST_F(RingcatTest, SinceAndUntil) {
    // Lines without a time take the time of the nearest stamped line before
    // them; those before every stamp take none, and count as earliest.
    makeLog("log", 16, 60,
            {"plain start", stamp(0, 0) + "a", stamp(0, 0) + "b", "continued", stamp(5, 0, 500000) + "c",
             stamp(10, 0) + "d", stamp(10, 0) + "e", "tail", "2026-12-24T10:00:00+01:00 f"});
    makeLog("empty.log", 4, 20);
    const std::vector<std::string> all = {"0 plain start", "1 " + stamp(0, 0) + "a", "2 " + stamp(0, 0) + "b",
                                          "3 continued", "4 " + stamp(5, 0, 500000) + "c", "5 " + stamp(10, 0) + "d",
                                          "6 " + stamp(10, 0) + "e", "7 tail", "8 2026-12-24T10:00:00+01:00 f"};
    const auto lines = [&](size_t from, size_t to) {
        std::string s;
        for (size_t k = from; k <= to; ++k) s += all[k] + "\n";
        return s;
    };
    runTable(
        {
            {{"-s", "--since", "2026-12-24 08:00", "log"}, 0, lines(1, 8), ""},
            {{"-s", "--since", "2026-12-24T08:00:00Z", "log"}, 0, lines(1, 8), ""},
            {{"-s", "--since", "2026-12-24T09:00:00+01:00", "log"}, 0, lines(1, 8), ""},
            {{"-s", "--since", "2026-12-24T08:00:00.000001Z", "log"}, 0, lines(4, 8), ""},
            {{"-s", "--since", "2026-12-24 08:05", "log"}, 0, lines(4, 8), ""},
            {{"-s", "--since", "2026-12-24 08:05:01", "log"}, 0, lines(5, 8), ""},
            {{"-s", "--since", "2026-12-24 08:10", "log"}, 0, lines(5, 8), ""},
            {{"-s", "--since", "2026-12-24", "log"}, 0, lines(1, 8), ""},
            {{"-s", "--since", "2026-12-25", "log"}, 0, "", ""},
            {{"-s", "--until", "2026-12-24 08:00", "log"}, 0, lines(0, 3), ""},
            {{"-s", "--until", "2026-12-24 07:59", "log"}, 0, lines(0, 0), ""},
            {{"-s", "--until", "2026-12-24T08:05:00.5Z", "log"}, 0, lines(0, 4), ""},
            {{"-s", "--until", "2026-12-25", "log"}, 0, lines(0, 8), ""},
            {{"-s", "--since", "2026-12-24 08:00", "--until", "2026-12-24 08:10", "log"}, 0, lines(1, 7), ""},
            {{"-s", "--since", "2026-12-24 08:10", "--until", "2026-12-24 08:10", "log"}, 0, lines(5, 7), ""},
            {{"-s", "--since", "2026-12-24 08:06", "--until", "2026-12-24 08:09", "log"}, 0, "", ""},
            {{"-s", "-n", "2", "--until", "2026-12-24T08:05:00.5Z", "log"}, 0, lines(3, 4), ""},
            {{"-s", "-n", "0", "--since", "2026-12-24", "log"}, 0, "", ""},
            {{"--json", "--since", "2026-12-24 08:10", "--until", "2026-12-24 08:10:00", "log"},
             0,
             "{\"seq\":5,\"text\":\"" + stamp(10, 0) + "d\"}\n{\"seq\":6,\"text\":\"" + stamp(10, 0) +
                 "e\"}\n{\"seq\":7,\"text\":\"tail\"}\n",
             ""},
            {{"--since", "2026-12-24", "empty.log"}, 0, "", ""},
            {{"--since", "the day before", "log"}, 1, "", "ringcat: invalid time 'the day before'\n" + kHint},
            {{"--since", "2026-12-24 08:06", "--until", "2026-12-24 08:05", "log"},
             1,
             "",
             "ringcat: --since '2026-12-24 08:06' is after --until '2026-12-24 08:05'\n" + kHint},
            {{"-s", "-S", "2026-12-24 08:05:01", "-U", "2026-12-24 08:10", "log"}, 0, lines(5, 7), ""},
            {{"-s", "--since=@1798099500", "log"}, 0, lines(4, 8), ""},
            {{"-s", "--until", "@1798099500.5", "log"}, 0, lines(0, 4), ""},
            {{"--since", "@17980995x", "log"}, 1, "", "ringcat: invalid time '@17980995x'\n" + kHint},
            {{"--until", "2026-02-30", "log"}, 1, "", "ringcat: invalid time '2026-02-30'\n" + kHint},
            {{"--since", "2026-12-24 8:00", "log"}, 1, "", "ringcat: invalid time '2026-12-24 8:00'\n" + kHint},
            {{"--since", "-2x", "log"}, 1, "", "ringcat: invalid time '-2x'\n" + kHint},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// Times before now: stamps made from the clock of this test.
TEST_F(RingcatTest, RelativeTimes) {
    const time_t now = time(nullptr);
    const auto at = [&](long secondsAgo, const std::string &text) {
        const time_t t = now - secondsAgo;
        struct tm tm;
        gmtime_r(&t, &tm);
        char s[40];
        std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S.000000Z ", &tm);
        return s + text;
    };
    makeLog("log", 8, 60, {at(3 * 86400, "days ago"), at(3 * 3600, "hours ago"), at(90 * 60, "90 min ago"),
                           at(20, "just now")});
    // The lines stamped at or after the local midnight `back` days ago.
    const auto sinceMidnight = [&](int back) {
        struct tm tm;
        localtime_r(&now, &tm);
        tm.tm_mday -= back;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        tm.tm_isdst = -1;
        const time_t midnight = mktime(&tm);
        const std::vector<std::pair<long, std::string>> all = {
            {3 * 86400, "days ago"}, {3 * 3600, "hours ago"}, {90 * 60, "90 min ago"}, {20, "just now"}};
        std::string s;
        for (size_t k = 0; k < all.size(); ++k)
            if (now - all[k].first >= midnight) s += std::to_string(k) + " " + at(all[k].first, all[k].second) + "\n";
        return s;
    };
    runTable(
        {
            {{"-s", "--since", "-2h", "log"}, 0, "2 " + at(90 * 60, "90 min ago") + "\n3 " + at(20, "just now") + "\n", ""},
            {{"-s", "--since", "-10min", "log"}, 0, "3 " + at(20, "just now") + "\n", ""},
            {{"-s", "--since", "-1d", "--until", "-1h", "log"},
             0, "1 " + at(3 * 3600, "hours ago") + "\n2 " + at(90 * 60, "90 min ago") + "\n", ""},
            {{"-s", "--until", "-2d", "log"}, 0, "0 " + at(3 * 86400, "days ago") + "\n", ""},
            {{"--since", "now", "log"}, 0, "", ""},
            {{"-s", "--since", "-1h45min", "log"}, 0, "2 " + at(90 * 60, "90 min ago") + "\n3 " + at(20, "just now") + "\n", ""},
            {{"-s", "--since", "-1h 15min", "log"}, 0, "3 " + at(20, "just now") + "\n", ""},
            {{"-s", "--since", "-3d", "--until", "-2h59min", "log"}, 0, "1 " + at(3 * 3600, "hours ago") + "\n", ""},
            {{"--since", "+1min", "log"}, 0, "", ""},
            {{"-s", "--since", "yesterday", "--until", "tomorrow", "log"}, 0, sinceMidnight(1), ""},
            {{"-s", "--since", "today", "log"}, 0, sinceMidnight(0), ""},
            {{"--since", "-1h30", "log"}, 1, "", "ringcat: invalid time '-1h30'\n" + kHint},
            {{"--since", "-1x30min", "log"}, 1, "", "ringcat: invalid time '-1x30min'\n" + kHint},
        },
        [this](const std::vector<std::string> &a) { return cat(a); });
}

// Processor time of a finished command, in microseconds.
// Pages of the log a run touched, as page faults: the mapped log is read in
// place, so a run that reads little of it faults little. Counted above what
// a run that reads one line costs (starting the program, opening the log),
// unlike time, this does not depend on how busy the machine is.
[[maybe_unused]] long faults(const Process &p) { return p.usage().ru_minflt + p.usage().ru_majflt; }

// A time range is found by bisection: on 200,000 lines, one every ten
// seconds, it reads a small part of what a full dump reads (the range and
// the slack for stamps that go back, an hour and a quarter on each side).
TEST_F(RingcatTest, TimeRangeReadsLittleOfALargeLog) {
    const std::string path = makeLog("big.log", 200000, 40);
    const time_t start = 1796083200; // 2026-12-01T00:00:00Z
    const auto stampAt = [&](int k) {
        const time_t t = start + time_t{k} * 10;
        struct tm tm;
        gmtime_r(&t, &tm);
        char s[40];
        std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S", &tm);
        return std::string(s);
    };
    std::string all;
    for (int k = 0; k < 200000; ++k) all += stampAt(k) + ".000000Z n" + std::to_string(k) + "\n";
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append(all), CLOG_OK);
    }
    Process full(kRingcat, {path}, false);
    ASSERT_EQ(full.finish(30000), 0);
    ASSERT_EQ(full.out().size(), all.size());
    // 50 lines in the middle, numbers 108000 to 108049.
    Process range(kRingcat, {"-s", "--since", stampAt(108000) + "Z", "--until", stampAt(108049) + "Z", path}, false);
    ASSERT_EQ(range.finish(30000), 0);
    EXPECT_EQ(range.out().substr(0, 7), "108000 ");
    EXPECT_EQ(std::count(range.out().begin(), range.out().end(), '\n'), 50);
    EXPECT_NE(range.out().find("\n108049 "), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address checker's allocator touches fresh pages for every
    // allocation, which drowns the pages of the log.)
    Process one(kRingcat, {"-n", "1", path}, false);
    ASSERT_EQ(one.finish(30000), 0);
    const long base = faults(one);
    EXPECT_LT((faults(range) - base) * 4, faults(full) - base)
        << "page faults: range " << faults(range) << ", full dump " << faults(full) << ", one line " << base;
#endif
}

// A damaged log whose numbers jump by 2^31 between its four slots: the
// time search is bounded by the slots it looks at, not by the numbers
// between them, and ends at once.
TEST_F(RingcatTest, TimeSearchOverNumbersThatJump) {
    const uint32_t L = 40 + 17;
    const std::string path = makeLog("log", 4, 40,
                                     {stamp(1, 0) + "a", stamp(2, 0) + "b", stamp(3, 0) + "c", stamp(4, 0) + "d"});
    patchFile(path, slotAt(L, 0) + 1, hex8(5));
    patchFile(path, slotAt(L, 1) + 1, hex8(6));
    patchFile(path, slotAt(L, 2) + 1, hex8(0x80000006u));
    patchFile(path, slotAt(L, 3) + 1, hex8(0x80000007u));
    // Oldest first the log reads c d, then a gap, then a b.
    const std::string a = stamp(1, 0) + "a\n", b = stamp(2, 0) + "b\n", c = stamp(3, 0) + "c\n",
                      d = stamp(4, 0) + "d\n", gap = "[ringcat: missed 2147483645 lines, 2147483656 to 4]\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--since", "2026-12-24T08:02:30Z", "log"}, c + d},
        {{"--until", "2026-12-24T08:02:30Z", "log"}, gap + a + b},
        {{"--since", "2026-12-24T08:00:00Z", "--until", "2026-12-24T08:05:00Z", "log"}, c + d + gap + a + b},
        {{"--since", "2026-12-24T09:00:00Z", "log"}, ""},
        {{"-n", "1", "--since", "2026-12-24T08:00:00Z", "log"}, b},
        {{"-n", "3", "-g", "[abc]$", "log"}, c + gap + a + b},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(quoted(tc.first));
        const Result r = run(kRingcat, tc.first, "", dir_.path(), 5000);
        ASSERT_NE(r.status, -1) << "still searching after 5 s";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, tc.second);
    }
}

// Following with times: lines before --since are passed over also when
// they come after the start, and the first line stamped well after --until
// (more than the stamps may go back) ends the follow.
TEST_F(RingcatTest, FollowWithSinceAndUntil) {
    const std::string path = makeLog("log", 16, 60);
    Process p(kRingcat, {"-f", "-s", "--since", "2030-01-01", "--until", "2030-01-02", path}, false);
    Log log;
    ASSERT_TRUE(log.open(path, 1));
    ASSERT_EQ(log.append("2029-12-31T23:59:59.000000Z early\nunstamped early"), CLOG_OK);
    ASSERT_EQ(log.append("2030-01-01T00:00:00.000000Z first\nunstamped late"), CLOG_OK);
    ASSERT_TRUE(p.readUntilContains("3 unstamped late\n", 5000)) << p.out() << p.err();
    // Past the end, but lines stamped a little earlier may still come.
    ASSERT_EQ(log.append("2030-01-02T00:00:00.000001Z past the end\n2030-01-01T23:59:00.000000Z late store"), CLOG_OK);
    ASSERT_TRUE(p.readUntilContains("5 2030-01-01T23:59:00.000000Z late store\n", 5000)) << p.out() << p.err();
    // Well past it: no line of the range can come any more.
    ASSERT_EQ(log.append("2030-01-02T01:20:00.000000Z well past the end\nnever"), CLOG_OK);
    EXPECT_EQ(p.finish(5000), 0);
    EXPECT_EQ(p.out(), "2 2030-01-01T00:00:00.000000Z first\n3 unstamped late\n5 2030-01-01T23:59:00.000000Z late store\n");
}

// ---- Cursor files ----

TEST_F(RingcatTest, CursorFileAcrossRuns) {
    const std::string path = makeLog("log", 8, 20, {"a", "b", "c"});
    const std::string cur = dir_.file("cur");
    const auto runCursor = [&](const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {"-s", "--cursor-file", "cur"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("log");
        return cat(args);
    };
    Result r = runCursor();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 a\n1 b\n2 c\n");
    EXPECT_EQ(readFile(cur), "2\n");

    // Nothing new: nothing printed, the cursor stays.
    r = runCursor();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(cur), "2\n");

    Log log;
    ASSERT_TRUE(log.open(path, 1));
    ASSERT_EQ(log.append("d\ne"), CLOG_OK);
    r = runCursor({"--json"});
    EXPECT_EQ(r.out, "{\"seq\":3,\"text\":\"d\"}\n{\"seq\":4,\"text\":\"e\"}\n");
    EXPECT_EQ(readFile(cur), "4\n");

    // The log goes round while no reader runs: the lines after the cursor
    // that were overwritten come as one marker.
    for (int k = 5; k < 20; ++k) ASSERT_EQ(log.append("l" + std::to_string(k)), CLOG_OK);
    r = runCursor();
    std::string want = "[ringcat: missed 7 lines, 5 to 11]\n";
    for (int k = 12; k < 20; ++k) want += std::to_string(k) + " l" + std::to_string(k) + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(readFile(cur), "19\n");

    // Selections combine with it; the cursor keeps the last line printed.
    ASSERT_EQ(log.append("x\ny\nz"), CLOG_OK);
    r = runCursor({"--until", "2000-01-01"}); // no line has a stamp: all count as earliest
    EXPECT_EQ(r.out, "20 x\n21 y\n22 z\n");
    EXPECT_EQ(readFile(cur), "22\n");

    // A cursor past the end of the log: the log was made anew.
    writeFile(cur, "500\n");
    r = runCursor();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "15 l15\n16 l16\n17 l17\n18 l18\n19 l19\n20 x\n21 y\n22 z\n");
    EXPECT_EQ(r.err, "ringcat: cur: line 500 is past the end of the log; it was made anew, so reading starts at its "
                     "oldest line\n");
    EXPECT_EQ(readFile(cur), "22\n");
    writeFile(cur, "twelve\n");
    r = runCursor();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ringcat: cur: the cursor file does not hold a line number\n");
    r = cat({"--cursor-file", "cur", "--from", "3", "log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ringcat: --from and --cursor-file cannot be used together\n" + kHint);
}

// An empty log: the cursor says the next run starts at its first line.
TEST_F(RingcatTest, CursorFileOnAnEmptyLog) {
    const std::string path = makeLog("log", 8, 20);
    Result r = cat({"--cursor-file", "cur", "log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    Log log;
    ASSERT_TRUE(log.open(path, 1));
    ASSERT_EQ(log.append("first"), CLOG_OK);
    r = cat({"-s", "--cursor-file", "cur", "log"});
    EXPECT_EQ(r.out, "0 first\n");
    EXPECT_EQ(readFile(dir_.file("cur")), "0\n");
    // Made anew and empty again: the next run starts at its first line.
    Log again;
    ASSERT_TRUE(again.create(path, 8, 20));
    r = cat({"-s", "--cursor-file", "cur", "log"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ringcat: cur: line 0 is past the end of the log; it was made anew, so reading starts at its "
                     "oldest line\n");
    EXPECT_EQ(readFile(dir_.file("cur")), "4294967295\n");
    ASSERT_EQ(again.append("second life"), CLOG_OK);
    r = cat({"-s", "--cursor-file", "cur", "log"});
    EXPECT_EQ(r.out, "0 second life\n");
}

// A follower stopped at any moment leaves the cursor at the last line it
// printed; the next run goes on from there without a gap or a repeat.
TEST_F(RingcatTest, CursorFileKeptByAStoppedFollower) {
    const std::string path = makeLog("log", 64, 20, {"a", "b"});
    const std::string cur = dir_.file("cur");
    Log log;
    ASSERT_TRUE(log.open(path, 1));
    std::string seen;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Process p(kRingcat, {"-f", "-s", "--cursor-file", cur, path}, false);
        const std::string line = "r" + std::to_string(round);
        ASSERT_EQ(log.append(line), CLOG_OK);
        ASSERT_TRUE(p.readUntilContains(" " + line + "\n", 5000)) << p.out() << p.err();
        kill(p.pid(), SIGTERM);
        ASSERT_EQ(p.finish(5000), 0) << p.err();
        seen += p.out();
        ASSERT_EQ(log.append(line + "b"), CLOG_OK); // while nobody follows
    }
    const Result last = run(kRingcat, {"-s", "--cursor-file", cur, path});
    seen += last.out;
    EXPECT_EQ(seen, "0 a\n1 b\n2 r0\n3 r0b\n4 r1\n5 r1b\n6 r2\n7 r2b\n");
    EXPECT_EQ(readFile(cur), "7\n");
}

// A cursor file that could not be saved is told before anything is
// printed: a job started again would otherwise read it all again.
TEST_F(RingcatTest, CursorFileThatCannotBeSavedPrintsNothing) {
    makeLog("log", 8, 20, {"a", "b"});
    for (const char *mode : {"", "-f"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"--cursor-file", "no/such/folder/cur", "log"};
        if (*mode) args.insert(args.begin(), mode);
        const Result r = run(kRingcat, args, "", dir_.path(), 3000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ringcat: no/such/folder/cur: cannot save the cursor: No such file or directory\n");
    }
}

// A follower with a cursor file, killed with SIGKILL again and again while
// lines pour in and started again each time: no line is ever lost, and
// each restart repeats at most one batch of output (1000 lines, as the
// manual states). Stopped with SIGTERM instead, it repeats nothing and
// leaves no line half printed.
TEST_F(RingcatTest, CursorFileAcrossKills) {
    constexpr int kLines = 60000;
    constexpr size_t kBatchLines = 1000;
    const std::string path = makeLog("log", kLines + 16, 24);
    const std::string cur = dir_.file("cur");
    // The writer is a process of its own, so that this one forks no
    // follower while a thread of it is at work.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        Log log;
        if (!log.open(path, 1)) _exit(1);
        for (int k = 0; k < kLines; k += 20) {
            std::string batch;
            for (int j = k; j < k + 20; ++j) batch += (j > k ? "\n" : "") + std::string("line ") + std::to_string(j);
            if (log.append(batch) != CLOG_OK) _exit(1);
            // About two seconds in all, across the rounds below.
            usleep(600);
        }
        _exit(0);
    }
    int writerStatus = -1;
    const auto writing = [&] { return writerStatus == -1 && waitpid(writer, &writerStatus, WNOHANG) == 0; };
    std::vector<int> seen(kLines, 0);
    std::mt19937 rng(7);
    size_t worstRepeat = 0;
    bool ok = true;
    // Reads one run's output: every line whole, its number counted.
    // clean: the run was stopped cleanly; afterClean: the one before it was.
    const auto account = [&](const std::string &out, bool clean, bool afterClean, int round) {
        size_t repeats = 0;
        std::istringstream in(out);
        std::string line;
        size_t at = 0;
        while (std::getline(in, line)) {
            at += line.size() + 1;
            if (at > out.size()) {
                // A kill may cut the last line; a clean stop may not.
                EXPECT_FALSE(clean) << "round " << round << ": half a line at a clean stop: " << line;
                break;
            }
            unsigned long n;
            char word[8];
            if (std::sscanf(line.c_str(), "%lu %5s", &n, word) != 2 || n >= seen.size()) {
                ADD_FAILURE() << "round " << round << ": " << line;
                ok = false;
                continue;
            }
            if (seen[n]++ > 0) ++repeats;
        }
        if (afterClean) {
            EXPECT_EQ(repeats, 0u) << "round " << round;
        }
        worstRepeat = std::max(worstRepeat, repeats);
    };
    bool afterClean = true;
    for (int round = 0; round < 24 && ok; ++round) {
        SCOPED_TRACE(round);
        const bool clean = round % 4 == 3, backlog = round % 8 == 1;
        // Thousands of lines come in while no follower runs.
        if (backlog) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Process p(kRingcat, {"-f", "-s", "--cursor-file", cur, path}, false);
        if (backlog) {
            // Nobody reads: the pipe fills with what it printed since it
            // started, its write blocks, and the kill comes then.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            // Killed once it is at work, a little later each time.
            p.readUntil([&](const std::string &o) { return !o.empty() || !writing(); }, 2000);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        }
        // A clean stop is asked for once ringcat handles it: the writer may
        // be done, and ringcat then prints nothing to show it is at work.
        if (clean) {
            EXPECT_TRUE(waitUntil([&] { return catchesSignal(p.pid(), SIGTERM); }, 5000));
        }
        kill(p.pid(), clean ? SIGTERM : SIGKILL);
        const int status = p.finish(5000);
        if (clean) {
            EXPECT_EQ(status, 0) << p.err();
        }
        EXPECT_EQ(p.err(), "");
        account(p.out(), clean, afterClean, round);
        afterClean = clean;
    }
    if (writerStatus == -1) {
        ASSERT_EQ(waitpid(writer, &writerStatus, 0), writer);
    }
    ASSERT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0);
    const Result last = run(kRingcat, {"-s", "--cursor-file", cur, path}, "", dir_.path(), 10000);
    EXPECT_EQ(last.status, 0) << last.err;
    account(last.out, true, afterClean, -1);
    for (int k = 0; k < kLines; ++k)
        if (seen[static_cast<size_t>(k)] == 0) {
            ADD_FAILURE() << "line " << k << " was never printed";
            break;
        }
    EXPECT_LE(worstRepeat, kBatchLines);
    RecordProperty("worst_repeat", static_cast<int>(worstRepeat));
}

// ---- The cursor file's safety ----

// Links planted at the names a cursor file's temporary file might take, and
// the cursor file itself a link: every victim keeps its bytes, the planted
// links stay, and the cursor file becomes a file of its own.
TEST_F(RingcatTest, CursorFileNeverWritesThroughALink) {
    makeLog("log", 8, 20, {"a", "b", "c"});
    const std::string victim = dir_.file("victim"), held = dir_.file("held");
    writeFile(victim, "precious\n");
    writeFile(held, "0\n"); // the number the cursor link leads to
    const std::vector<std::string> planted = {"cur.tmp", ".cur.tmp", ".cur.tmp.AAAAAA", ".cur.tmp.zzzzzz",
                                              "cur.tmp" + std::to_string(getpid() + 1)};
    for (const std::string &name : planted) ASSERT_EQ(symlink(victim.c_str(), dir_.file(name).c_str()), 0) << name;
    ASSERT_EQ(symlink(held.c_str(), dir_.file("cur").c_str()), 0);

    const Result r = cat({"-s", "--cursor-file", "cur", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 b\n2 c\n");
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(held), "0\n");
    struct stat st;
    for (const std::string &name : planted) {
        ASSERT_EQ(lstat(dir_.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    ASSERT_EQ(lstat(dir_.file("cur").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(dir_.file("cur")), "2\n");
}

// A cursor file that is not a regular file is refused at once: a FIFO
// nobody writes would otherwise hold the open for ever.
TEST_F(RingcatTest, CursorFileThatIsNoRegularFile) {
    makeLog("log", 8, 20, {"a"});
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0700), 0);
    for (const std::string &cursor : {dir_.file("fifo"), dir_.file("dir"), std::string("/dev/null")}) {
        for (const char *mode : {"", "-f"}) {
            SCOPED_TRACE(cursor + " " + mode);
            std::vector<std::string> args = {"--cursor-file", cursor, "log"};
            if (*mode) args.insert(args.begin(), mode);
            const auto t0 = Clock::now();
            const Result r = run(kRingcat, args, "", dir_.path(), 3000);
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ringcat: " + cursor + ": the cursor file is not a regular file\n");
        }
    }
}

// Temporary files a killed run left behind are removed by the next run on
// that cursor file; a name that only looks alike, a link, and one a writer
// still holds locked are kept.
TEST_F(RingcatTest, StaleCursorTemporaryFilesAreRemoved) {
    makeLog("log", 8, 20, {"a"});
    writeFile(dir_.file("other"), "x\n");
    const std::vector<std::string> stale = {".cur.tmp.Ab12Cd", ".cur.tmp.zzzzzz"};
    const std::vector<std::string> kept = {".cur.tmp.short", ".cur.tmp.toolong1", ".other.tmp.Ab12Cd",
                                           ".cur.tmp.link00", ".cur.tmp.locked"};
    for (const std::string &name : stale) writeFile(dir_.file(name), "7\n");
    for (const char *name : {".cur.tmp.short", ".cur.tmp.toolong1", ".other.tmp.Ab12Cd"})
        writeFile(dir_.file(name), "7\n");
    ASSERT_EQ(symlink(dir_.file("other").c_str(), dir_.file(".cur.tmp.link00").c_str()), 0);
    writeFile(dir_.file(".cur.tmp.locked"), "");
    const int held = open(dir_.file(".cur.tmp.locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const Result r = cat({"--cursor-file", "cur", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(readFile(dir_.file("cur")), "0\n");
    struct stat st;
    for (const std::string &name : stale) EXPECT_NE(lstat(dir_.file(name).c_str(), &st), 0) << name;
    for (const std::string &name : kept) EXPECT_EQ(lstat(dir_.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(readFile(dir_.file("other")), "x\n");
    close(held);
}

// The cursor file keeps the permissions it had; a first one gets 0666 less
// the creation mask.
TEST_F(RingcatTest, CursorFileMode) {
    makeLog("log", 8, 20, {"a"});
    writeFile(dir_.file("kept"), "4294967295\n");
    ASSERT_EQ(chmod(dir_.file("kept").c_str(), 0640), 0);
    const mode_t mask = umask(0022);
    for (const char *name : {"kept", "fresh"}) ASSERT_EQ(cat({"--cursor-file", name, "log"}).status, 0) << name;
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(dir_.file("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(dir_.file("kept")), "0\n");
    ASSERT_EQ(stat(dir_.file("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- A terminal ----

// On a terminal, the bytes a terminal would obey are shown escaped; into a
// pipe every byte goes as stored.
TEST_F(RingcatTest, TerminalSeesControlBytesEscaped) {
    struct Row {
        std::string stored, shown;
    };
    const std::vector<Row> rows = {
        {"plain text, tab\there", "plain text, tab\there"},
        {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"cr\rbs\bnul-less \x01\x1f", "cr\\x0dbs\\x08nul-less \\x01\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"c1 \xc2\x9b" "31m \xc2\x85 \xc2\x80", "c1 \\xc2\\x9b" "31m \\xc2\\x85 \\xc2\\x80"},
        {"bad \xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "bad \\xff\\xfe \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"cut \xe6\x97", "cut \\xe6\\x97"},
        {"lone \x80 \xc2", "lone \\x80 \\xc2"},
    };
    std::vector<std::string> lines;
    std::string asStored, shown;
    for (const Row &r : rows) {
        lines.push_back(r.stored);
        asStored += r.stored + "\n";
        shown += r.shown + "\n";
    }
    makeLog("log", 16, 40, lines);
    const Result onTerminal = runOnTerminal(kRingcat, {"log"}, dir_.path());
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.err;
    EXPECT_EQ(onTerminal.out, shown);
    const Result piped = cat({"log"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, asStored);
    // ringcat's own words and numbers stay as they are.
    const Result numbered = runOnTerminal(kRingcat, {"-s", "-n", "1", "log"}, dir_.path());
    EXPECT_EQ(numbered.out, "8 " + rows.back().shown + "\n");
}

// ---- A follower whose reader goes ----

TEST_F(RingcatTest, FollowLeavesWhenItsReaderGoes) {
    const std::string path = makeLog("log", 16, 30, {"first", "second"});
    const auto start = Clock::now();
    // The log stays idle: nothing is appended that could fail to be written.
    const Result r = run("/bin/sh", {"-c", "'" + kRingcat + "' -f '" + path + "' | head -n 1"}, "", "", 5000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "first\n");
    EXPECT_LT(took, 3000);
}

// ---- Following by name ----

TEST_F(RingcatTest, FollowByNameAcrossAReplacement) {
    const std::string path = makeLog("log", 8, 20, {"a", "b"});
    Process f(kRingcat, {"-F", "-s", path}, false);
    Process plain(kRingcat, {"-f", "-s", path}, false);
    ASSERT_TRUE(f.readUntilContains("1 b\n", 5000)) << f.err();
    ASSERT_TRUE(plain.readUntilContains("1 b\n", 5000)) << plain.err();
    Log old;
    ASSERT_TRUE(old.open(path, 1));

    // A new log moved in under the name, made at another time.
    const std::string fresh = makeLog("fresh", 8, 20, {"x", "y"});
    patchFile(fresh, 21, "5f5e1000");
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    ASSERT_TRUE(f.readUntilContains("1 y\n", 5000)) << f.out() << f.err();
    {
        Log now;
        ASSERT_TRUE(now.open(path, 1));
        ASSERT_EQ(now.append("z"), CLOG_OK);
    }
    ASSERT_TRUE(f.readUntilContains("2 z\n", 5000)) << f.out();
    // -f stays with the file it opened.
    ASSERT_EQ(old.append("c"), CLOG_OK);
    ASSERT_TRUE(plain.readUntilContains("2 c\n", 5000)) << plain.out();
    for (Process *p : {&f, &plain}) {
        kill(p->pid(), SIGTERM);
        EXPECT_EQ(p->finish(5000), 0);
    }
    EXPECT_EQ(f.out(), "0 a\n1 b\n[ringcat: " + path + " was replaced; following the new log]\n0 x\n1 y\n2 z\n");
    EXPECT_EQ(plain.out(), "0 a\n1 b\n2 c\n");
}

// Lines appended to the old log after the follower's last read, while it
// was not running (stopped), are printed before it moves to the new log:
// whether the old log was retired (as the commands replace a log) or only
// lost its name, and when they are more than one read hands over.
TEST_F(RingcatTest, FollowerReadsTheOldLogToItsEndBeforeTheNewOne) {
    struct Row {
        bool retire;
        int added;
    };
    for (const Row row : {Row{true, 2}, Row{false, 2}, Row{true, 9000}}) {
        SCOPED_TRACE(std::string(row.retire ? "retired, " : "renamed over, ") + std::to_string(row.added));
        const std::string path = makeLog("log" + std::to_string(row.added) + (row.retire ? "r" : "n"), 10000, 20,
                                         {"a", "b"});
        NameCheckedEveryTime every;
        Process f(kRingcat, {"-F", "-s", path}, false);
        ASSERT_TRUE(f.readUntilContains("1 b\n", 5000)) << f.err();
        ASSERT_EQ(kill(f.pid(), SIGSTOP), 0);
        std::string want = "0 a\n1 b\n", added;
        for (int k = 0; k < row.added; ++k) {
            added += "o" + std::to_string(k) + "\n";
            want += std::to_string(k + 2) + " o" + std::to_string(k) + "\n";
        }
        {
            Log old;
            ASSERT_TRUE(old.open(path, 1));
            ASSERT_EQ(old.append(added), CLOG_OK);
        }
        if (row.retire) {
            ASSERT_EQ(replaceLog(path, Replacement::Fresh, 8, 20), CLOG_OK);
        } else {
            const std::string fresh = makeLog("fresh", 8, 20);
            patchFile(fresh, 21, "5f5e1000");
            ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
        }
        {
            Log now;
            ASSERT_TRUE(now.open(path, 1));
            ASSERT_EQ(now.append("x"), CLOG_OK);
        }
        ASSERT_EQ(kill(f.pid(), SIGCONT), 0);
        ASSERT_TRUE(f.readUntilContains("0 x\n", 5000)) << f.out().substr(0, 200) << f.err();
        kill(f.pid(), SIGTERM);
        EXPECT_EQ(f.finish(5000), 0);
        EXPECT_TRUE(f.out() == want + "[ringcat: " + path + " was replaced; following the new log]\n0 x\n")
            << f.out().substr(0, 300) << "...";
        EXPECT_EQ(f.err(), "");
    }
}

// A new log made within the same second as the one it replaces shares its
// creation time: it is still a new log, read from its oldest line, since it
// does not hold the last line the follower printed.
TEST_F(RingcatTest, FollowByNameAcrossAReplacementOfTheSameSecond) {
    const std::string path = makeLog("log", 8, 20, {"a", "b"});
    Process f(kRingcat, {"-F", "-s", path}, false);
    ASSERT_TRUE(f.readUntilContains("1 b\n", 5000)) << f.err();
    const std::string fresh = makeLog("fresh", 8, 20, {"x", "y", "z"});
    patchFile(fresh, 21, readFile(path).substr(21, 8));
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    ASSERT_TRUE(f.readUntilContains("2 z\n", 5000)) << f.out() << f.err();
    kill(f.pid(), SIGTERM);
    EXPECT_EQ(f.finish(5000), 0);
    EXPECT_EQ(f.out(), "0 a\n1 b\n[ringcat: " + path + " was replaced; following the new log]\n0 x\n1 y\n2 z\n");
}

// A log resized under a follower goes on with the next number: no line is
// repeated and none is missed.
TEST_F(RingcatTest, FollowByNameAcrossAResize) {
    const std::string path = makeLog("log", 8, 20, {"a", "b", "c"});
    Process f(kRingcat, {"-F", "-s", "--json", path}, false);
    ASSERT_TRUE(f.readUntilContains("\"c\"}\n", 5000)) << f.err();
    const Result r = run(RINGRESIZE_PATH, {"--force", "-n", "4", path});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(f.readUntilContains("{\"replaced\":", 5000)) << f.out();
    {
        Log log;
        ASSERT_TRUE(log.open(path, 1));
        ASSERT_EQ(log.append("d"), CLOG_OK);
    }
    ASSERT_TRUE(f.readUntilContains("\"d\"}\n", 5000)) << f.out();
    kill(f.pid(), SIGTERM);
    EXPECT_EQ(f.finish(5000), 0);
    std::string want = "{\"seq\":0,\"text\":\"a\"}\n{\"seq\":1,\"text\":\"b\"}\n{\"seq\":2,\"text\":\"c\"}\n{\"replaced\":";
    EXPECT_EQ(f.out().substr(0, want.size()), want);
    want = "}\n{\"seq\":3,\"text\":\"d\"}\n";
    EXPECT_EQ(f.out().substr(f.out().size() - want.size()), want);
}

// A log re-created in place under an open handle: both -f and -F open the
// new log by name.
TEST_F(RingcatTest, FollowAcrossARecreationInPlace) {
    for (const char *mode : {"-f", "-F"}) {
        SCOPED_TRACE(mode);
        const std::string path = makeLog(std::string("log") + mode, 10, 80, {"a", "b"});
        Process f(kRingcat, {mode, "-s", path}, false);
        ASSERT_TRUE(f.readUntilContains("1 b\n", 5000)) << f.err();
        {
            Log again; // same size, another geometry
            ASSERT_TRUE(again.create(path, 5, 177));
        }
        {
            Log log;
            ASSERT_TRUE(log.open(path, 1));
            ASSERT_EQ(log.append("new"), CLOG_OK);
        }
        ASSERT_TRUE(f.readUntilContains("0 new\n", 5000)) << f.out() << f.err();
        kill(f.pid(), SIGTERM);
        EXPECT_EQ(f.finish(5000), 0);
        EXPECT_EQ(f.out(), "0 a\n1 b\n[ringcat: " + path + " was replaced; following the new log]\n0 new\n");
    }
}

// ---- Followers across a log replaced under them ----

std::string joinLines(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string s;
    for (; from != to; ++from) s += *from + "\n";
    return s;
}

// A writer (ringlog reading its input) appends all the time while the log
// is replaced and the old one retired. The writer loses nothing; ringcat
// with -F and with -f prints every line at most once, in order, with one
// marker between the logs: every line of a log that goes on from the old
// one (a resize), and of a log made anew the old one's lines up to where it
// had read (the rest goes with the old log, as replacing it means).
TEST_F(RingcatTest, FollowersAcrossALogReplacedUnderThem) {
    constexpr int kLines = 400, kReplaceAt = 150;
    for (const Replacement kind : {Replacement::GoesOn, Replacement::Fresh}) {
        const bool goesOn = kind == Replacement::GoesOn;
        SCOPED_TRACE(goesOn ? "goes on" : "fresh");
        const std::string path = makeLog(goesOn ? "resized" : "renewed", 1000, 20);
        Process byName(kRingcat, {"-F", path}, false);
        Process plain(kRingcat, {"-f", path}, false);
        // Both have the log open and watched before it is replaced.
        for (Process *f : {&byName, &plain}) ASSERT_TRUE(waitUntil([&] { return inotifyWatches(f->pid()) == 1; }));
        std::vector<std::string> want;
        for (int i = 0; i < kLines; ++i) want.push_back("line " + std::to_string(i));
        const Replaced r = appendWhileReplacing(RINGLOG_PATH, path, kind, want, kReplaceAt);
        ASSERT_EQ(r.failure, "");
        // The writer lost nothing: the old log's lines and the new one's.
        ASSERT_EQ(r.all(), want);
        const std::vector<std::string> &before = r.before, &now = r.now;

        const std::string marker = "[ringcat: " + path + " was replaced; following the new log]\n";
        for (Process *f : {&byName, &plain}) {
            ASSERT_TRUE(f->readUntilContains(want.back() + "\n", 5000)) << f->out() << f->err();
            // The watch moved to the new log; the old one, still there
            // under another name, is watched no more.
            EXPECT_EQ(inotifyWatches(f->pid()), 1);
            kill(f->pid(), SIGTERM);
            EXPECT_EQ(f->finish(5000), 0);
            EXPECT_EQ(f->err(), "");
            const size_t at = f->out().find(marker);
            ASSERT_NE(at, std::string::npos) << f->out();
            const std::string oldPart = f->out().substr(0, at), newPart = f->out().substr(at + marker.size());
            if (goesOn) {
                EXPECT_EQ(oldPart + newPart, joinLines(want.begin(), want.end()));
                continue;
            }
            EXPECT_EQ(newPart, joinLines(now.begin(), now.end()));
            const size_t read = static_cast<size_t>(std::count(oldPart.begin(), oldPart.end(), '\n'));
            ASSERT_LE(read, before.size());
            EXPECT_EQ(oldPart, joinLines(before.begin(), before.begin() + static_cast<long>(read)));
        }
    }
}

// A value given to a long option that takes none: the word is named as
// typed, not as the code getopt keeps for the option.
TEST_F(RingcatTest, ValueGivenToAnOptionThatTakesNone) {
    makeLog("log", 4, 20, {"a"});
    for (const std::string word : {"--help=x", "--json=1", "--version=2"}) {
        const Result r = cat({word, "log"});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ringcat: unknown option " + word + "\n" + kHint);
    }
}

} // namespace
