// The tools' line form: lines written by hand read back field by field,
// fields written and read back unchanged (or changed by the written rule),
// and the names of facilities and severities both ways.
#include "clogtime.h"
#include "lineform.h"
#include "lineform_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace clogtools;

namespace {

// The members are filled by position in the tables below: seconds, micros, host, facility,
// severity, tag, pid, message. Facility and severity are both int, so swapping them in a row still
// compiles; "daemon.info" would be 3, 6 in that order.
struct Fields {
    long long seconds;
    long micros;
    std::string host;
    int facility, severity;
    std::string tag, pid, message;
};

// Turns a parsed line into the form the tables are written in. The members time and continued are
// left out, so a test that depends on them has to look at the LineFields itself.
Fields copy(const LineFields &f) {
    return {static_cast<long long>(f.seconds), f.micros, std::string(f.host), f.facility, f.severity,
            std::string(f.tag), std::string(f.pid), std::string(f.message)};
}

// EXPECT and not ASSERT throughout, so one bad line reports each field that differs instead of
// stopping at the first.
void expectSame(const Fields &got, const Fields &want) {
    EXPECT_EQ(got.seconds, want.seconds);
    EXPECT_EQ(got.micros, want.micros);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.facility, want.facility);
    EXPECT_EQ(got.severity, want.severity);
    EXPECT_EQ(got.tag, want.tag);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.message, want.message);
}

// 2026-12-24T09:25:38Z
constexpr long long kT = 1798104338;

TEST(LineForm, LinesReadFieldByField) {
    struct Case {
        std::string line;
        Fields want;
    };
    // The number pairs are facility and severity: "daemon.err" is 3, 3 and "local7.debug" is 23,
    // 7. A tag of "-" reads as empty, which leaves room for a pid alone ("-[42]: late") or for a
    // message that itself looks tagged. After the tag's colon one space is dropped and further
    // ones belong to the message. A ninth fraction digit is cut and not rounded: .123456789 gives
    // 123456 microseconds.
    const std::vector<Case> cases = {
        {"2026-12-24T09:25:38.422417Z web1 daemon.err nginx[812]: upstream timed out",
         {kT, 422417, "web1", 3, 3, "nginx", "812", "upstream timed out"}},
        {"2026-12-24T09:25:38.000000Z h local7.debug cron: ", {kT, 0, "h", 23, 7, "cron", "", ""}},
        {"2026-12-24T09:25:38.000000Z h kern.emerg cron:", {kT, 0, "h", 0, 0, "cron", "", ""}},
        {"2026-12-24T09:25:38.000000Z h user.notice no tag here", {kT, 0, "h", 1, 5, "", "", "no tag here"}},
        {"2026-12-24T09:25:38.000000Z h user.notice ", {kT, 0, "h", 1, 5, "", "", ""}},
        {"2026-12-24T09:25:38.000000Z h user.notice", {kT, 0, "h", 1, 5, "", "", ""}},
        {"2026-12-24T09:25:38.000000Z h user.notice -[42]: late", {kT, 0, "h", 1, 5, "", "42", "late"}},
        {"2026-12-24T09:25:38.000000Z h user.notice -: key: value", {kT, 0, "h", 1, 5, "", "", "key: value"}},
        {"2026-12-24T09:25:38.000000Z h user.notice postfix/smtpd[7]:  two spaces",
         {kT, 0, "h", 1, 5, "postfix/smtpd", "7", " two spaces"}},
        // What is not a tag stays in the message.
        {"2026-12-24T09:25:38.000000Z h user.notice a:b", {kT, 0, "h", 1, 5, "", "", "a:b"}},
        {"2026-12-24T09:25:38.000000Z h user.notice app[pid: x", {kT, 0, "h", 1, 5, "", "", "app[pid: x"}},
        {"2026-12-24T09:25:38.000000Z h user.notice app[]: x", {kT, 0, "h", 1, 5, "", "", "app[]: x"}},
        {"2026-12-24T09:25:38.000000Z h user.notice [1]: x", {kT, 0, "h", 1, 5, "", "", "[1]: x"}},
        // Other fractions, and the leap second as the last of its minute.
        {"2024-02-29T23:59:59Z h auth.info t: x", {1709251199, 0, "h", 4, 6, "t", "", "x"}},
        {"2024-02-29T23:59:60.5Z h auth.info t: x", {1709251199, 500000, "h", 4, 6, "t", "", "x"}},
        {"2024-02-29T23:59:59.123456789Z h auth.info t: x", {1709251199, 123456, "h", 4, 6, "t", "", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LineFields f;
        // ASSERT, since the fields of a line that was refused say nothing and comparing them would
        // only add noise.
        ASSERT_TRUE(parseLine(c.line, &f));
        expectSame(copy(f), c.want);
        // The time member is the stamp as it stands in the line, up to the first space. For the
        // leap second it stays "2024-02-29T23:59:60.5Z", although seconds holds the value of
        // 23:59:59.
        EXPECT_EQ(f.time, c.line.substr(0, c.line.find(' ')));
    }
}

TEST(LineForm, LinesNotInTheForm) {
    // Most rows are a good line with one thing wrong, so a row that starts to parse points at the
    // rule that was lost. The fraction may have one to nine digits: none and ten are both refused
    // here, nine is read in the test above. "1.5" is refused although facilityNumber and
    // severityNumber take digits; a line carries names.
    for (const std::string line : {
             "",
             "plain text",
             "2026-12-24T09:25:38.422417Z web: the form ringlog wrote before",
             "2026-12-24T09:25:38.422417 h user.notice t: no zone",
             "2026-12-24T09:25:38.422417+01:00 h user.notice t: an offset",
             "2026-12-24 09:25:38.422417Z h user.notice t: a space for T",
             "2026-02-30T09:25:38.422417Z h user.notice t: no such day",
             "2026-12-24T24:00:00.000000Z h user.notice t: no such hour",
             "2026-12-24T09:25:38.Z h user.notice t: no digits",
             "2026-12-24T09:25:38.1234567890Z h user.notice t: ten digits",
             "2026-12-24T09:25:38.422417Z h user.bogus t: x",
             "2026-12-24T09:25:38.422417Z h bogus.err t: x",
             "2026-12-24T09:25:38.422417Z h user t: x",
             "2026-12-24T09:25:38.422417Z h 1.5 t: numbers are not written",
             "2026-12-24T09:25:38.422417Z h",
             "2026-12-24T09:25:38.422417Z  user.notice t: no host",
             "2026-12-24T09:25:38.422417Z h user.notice\tt: x",
         }) {
        LineFields f;
        EXPECT_FALSE(parseLine(line, &f)) << line;
    }
}

// Whatever the fields hold, the line reads back as them, or as the written
// rule makes them.
TEST(LineForm, FieldsWrittenReadBack) {
    // What is given to formatLine, and what parseLine must make of the result. The two differ
    // where a field holds something the form cannot carry.
    struct Case {
        Fields in, back;
    };
    // Replacement goes byte by byte, one "_" for each: the host "a b\x01" becomes "a_b_", and the
    // two bytes of an accented letter in a tag become "__". A host keeps such letters. An empty
    // host is written as "-" and reads back as "-", unlike an empty tag, which comes back empty.
    // Strings with a NUL inside are built with their length, as a plain literal would end at the
    // NUL.
    const std::vector<Case> cases = {
        {{kT, 422417, "web1", 3, 3, "nginx", "812", "upstream timed out"},
         {kT, 422417, "web1", 3, 3, "nginx", "812", "upstream timed out"}},
        {{kT, 0, "", 1, 5, "", "", "x"}, {kT, 0, "-", 1, 5, "", "", "x"}},
        {{kT, 0, "h", 16, 0, "", "", "key: value"}, {kT, 0, "h", 16, 0, "", "", "key: value"}},
        {{kT, 0, "h", 16, 0, "", "", "-: x"}, {kT, 0, "h", 16, 0, "", "", "-: x"}},
        {{kT, 0, "h", 16, 0, "", "", "a:b c"}, {kT, 0, "h", 16, 0, "", "", "a:b c"}},
        // A NUL after the colon is written as a space: then too.
        {{kT, 0, "h", 16, 0, "", "", std::string("key:\0value", 10)}, {kT, 0, "h", 16, 0, "", "", "key: value"}},
        {{kT, 0, "h", 1, 5, "", "9", "pid alone"}, {kT, 0, "h", 1, 5, "", "9", "pid alone"}},
        {{kT, 0, "h", 1, 5, "t", "", ""}, {kT, 0, "h", 1, 5, "t", "", ""}},
        {{kT, 0, "h", 1, 5, "t", "", " lead"}, {kT, 0, "h", 1, 5, "t", "", " lead"}},
        // Characters a field cannot hold are replaced; the message keeps
        // all but NUL bytes.
        {{kT, 0, "a b\x01", 1, 5, "my app:[x]", "1 ]2", std::string("l1 l2\0l3", 8)},
         {kT, 0, "a_b_", 1, 5, "my_app__x_", "1__2", "l1 l2 l3"}},
        {{kT, 0, "h\xc3\xb4te", 1, 5, "t", "", "x"}, {kT, 0, "h\xc3\xb4te", 1, 5, "t", "", "x"}},
        {{kT, 999999, "h\x7f", 23, 7, "t\xc3\xa9", "p", "\xc3\xa9t\xc3\xa9 \x1b[2J"},
         {kT, 999999, "h_", 23, 7, "t__", "p", "\xc3\xa9t\xc3\xa9 \x1b[2J"}},
    };
    for (const Case &c : cases) {
        LineFields in;
        in.seconds = c.in.seconds;
        in.micros = c.in.micros;
        in.host = c.in.host;
        in.facility = c.in.facility;
        in.severity = c.in.severity;
        in.tag = c.in.tag;
        in.pid = c.in.pid;
        in.message = c.in.message;
        const std::string line = formatLine(in);
        SCOPED_TRACE(line);
        // No message in this table has a newline, so the result must be one line; that is what
        // lets the whole of it go to parseLine in one call.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        LineFields back;
        ASSERT_TRUE(parseLine(line, &back));
        expectSame(copy(back), c.back);
    }
}

// The table every writer of the form is checked against: the line written
// for each row's fields, and the fields it reads back as.
TEST(LineForm, TheSharedTableOfCases) {
    const std::vector<clogtest::LineFormCase> rows = clogtest::readLineFormCases(CLOG_LINEFORM_CASES);
    // With an empty or cut table the loop below would pass while checking little or nothing, so
    // the number of rows is checked first.
    ASSERT_GT(rows.size(), 30u);
    for (const clogtest::LineFormCase &c : rows) {
        SCOPED_TRACE(c.name);
        LineFields in;
        in.seconds = c.seconds;
        in.micros = c.micros;
        in.host = c.host;
        in.facility = facilityNumber(c.facility);
        in.severity = severityNumber(c.severity);
        // An unknown name gives -1. Stopping here shows a misspelt name in the table as such, and
        // not as a puzzling difference in the written line.
        ASSERT_GE(in.facility, 0);
        ASSERT_GE(in.severity, 0);
        in.tag = c.tag;
        in.pid = c.pid;
        in.message = c.message;
        const std::string line = formatLine(in);
        EXPECT_EQ(line, c.line);
        // Read back line by line, the lines make one record whose message
        // is the one given (NUL bytes as spaces, without a final newline).
        std::string message;
        // The first line supplies the tag and pid for the later ones to match, because the written
        // form may have replaced characters of c.tag and c.pid. The line just before is what
        // continues() is asked about.
        LineFields first, prev;
        size_t at = 0;
        // The loop ends at its break, after the last line. A line without a newline takes one
        // pass, with isFirst true.
        for (bool isFirst = true;; isFirst = false) {
            const size_t nl = line.find('\n', at);
            LineFields back;
            // On the last line nl is npos, and npos - at is still larger than what is left, so
            // substr stops at the end of the text. The view is into line, which outlives the pass,
            // so fields kept in first and prev do not depend on a temporary string.
            ASSERT_TRUE(parseLine(std::string_view(line).substr(at, nl - at), &back));
            EXPECT_EQ(back.continued, !isFirst);
            if (isFirst) {
                first = back;
            } else {
                EXPECT_TRUE(continues(prev, back));
            }
            EXPECT_EQ(mayContinue(std::string_view(line).substr(at, nl - at)), !isFirst);
            EXPECT_EQ(back.facility, in.facility);
            EXPECT_EQ(back.severity, in.severity);
            EXPECT_EQ(back.seconds, c.seconds);
            EXPECT_EQ(back.micros, c.micros);
            EXPECT_EQ(back.tag, first.tag);
            EXPECT_EQ(back.pid, first.pid);
            // The newline goes between lines and not after the last, which is why a final newline
            // in the message given is not recovered.
            if (!isFirst) message += '\n';
            message += back.message;
            prev = back;
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        std::string want = c.message;
        for (char &ch : want)
            if (ch == '\0') ch = ' ';
        // One newline is taken off, not all: "a\n\n" is expected back as "a\n", its second line
        // being empty.
        if (!want.empty() && want.back() == '\n') want.pop_back();
        EXPECT_EQ(message, want);
    }
}

// Lines group into records only as their writer wrote them: a continuation
// line continues the line before it when the fields agree, and no line
// without the mark (every line of an older file) continues anything.
TEST(LineForm, RecordsOfSeveralLines) {
    const std::string a = "2026-12-24T09:25:38.422417Z h user.err app[9]: first";
    struct Case {
        std::string next;
        // Whether the line is in the form at all, whether it carries the "+" mark after the
        // severity, and whether it belongs to the record begun by a. The third needs the second,
        // and the second needs the first.
        bool parsed, continued, continuesA;
    };
    // The stamp is compared as written: "38.4224170Z" is the same microsecond as "38.422417Z" but
    // does not continue it. A lone "+" after the severity is the mark; a doubled one, or one with
    // no severity before it, makes the line unreadable.
    const std::vector<Case> cases = {
        {"2026-12-24T09:25:38.422417Z h user.err+ app[9]: more", true, true, true},
        {"2026-12-24T09:25:38.422417Z h user.err+ app[9]: ", true, true, true},
        {"2026-12-24T09:25:38.422417Z h user.err+ app[9]:", true, true, true},
        // The same line again is another record.
        {a, true, false, false},
        // Any field apart: another record's lines, whose first is lost.
        {"2026-12-24T09:25:38.422418Z h user.err+ app[9]: more", true, true, false},
        {"2026-12-24T09:25:38.4224170Z h user.err+ app[9]: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z g user.err+ app[9]: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z h user.warning+ app[9]: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z h daemon.err+ app[9]: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z h user.err+ app[8]: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z h user.err+ app: more", true, true, false},
        {"2026-12-24T09:25:38.422417Z h user.err+ more", true, true, false},
        // Old lines: a '+' elsewhere is text.
        {"2026-12-24T09:25:38.422417Z h user.err C++ app[9]: more", true, false, false},
        {"2026-12-24T09:25:38.422417Z h user.err app[9]+ more", true, false, false},
        {"2026-12-24T09:25:38.422417Z h user.err +app[9]: more", true, false, false},
        {"2026-12-24T09:25:38.422417Z h user+ app[9]: more", false, false, false},
        {"2026-12-24T09:25:38.422417Z h user.err++ app[9]: more", false, false, false},
        {"2026-12-24T09:25:38.422417Z h user.+ app[9]: more", false, false, false},
    };
    LineFields first;
    ASSERT_TRUE(parseLine(a, &first));
    EXPECT_FALSE(first.continued);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        LineFields next;
        ASSERT_EQ(parseLine(c.next, &next), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(next.continued, c.continued);
            EXPECT_EQ(continues(first, next), c.continuesA);
        }
        // The cheap look never misses a continuation line.
        if (c.continued) {
            // Checked in one direction. mayContinue may say yes to a line that turns out not to be
            // a continuation, and parseLine then decides; a wrong no would split a record.
            EXPECT_TRUE(mayContinue(c.next));
        }
    }
    EXPECT_FALSE(mayContinue(a));
    // The text need not be a valid line: a "+" ending the third word is enough for a yes, with or
    // without more text after it.
    EXPECT_TRUE(mayContinue("a b c+"));
    EXPECT_TRUE(mayContinue("a b c+ d"));
    EXPECT_FALSE(mayContinue("a b"));
    EXPECT_FALSE(mayContinue(""));
}

// A record without a tag: each of its lines that would read as a tag is
// written behind "-: ", the first as the others.
TEST(LineForm, RecordsWithoutATag) {
    // Facility and severity are not set here, and the expected text shows their defaults:
    // user.notice, that is 1 and 5.
    LineFields f;
    f.seconds = kT;
    f.host = "h";
    f.message = "key: value\nC++ x\nother: y\n-: z";
    // "C++ x" has no colon that could end a tag, so it goes out bare. "other: y" would read back
    // as tag "other" with message "y", and "-: z" would lose its first three characters, so both
    // get the guard.
    EXPECT_EQ(formatLine(f), "2026-12-24T09:25:38.000000Z h user.notice -: key: value\n"
                             "2026-12-24T09:25:38.000000Z h user.notice+ C++ x\n"
                             "2026-12-24T09:25:38.000000Z h user.notice+ -: other: y\n"
                             "2026-12-24T09:25:38.000000Z h user.notice+ -: -: z");
    const std::string text = formatLine(f);
    LineFields prev;
    size_t at = 0;
    std::vector<std::string> messages;
    for (;;) {
        const size_t nl = text.find('\n', at);
        LineFields g;
        ASSERT_TRUE(parseLine(std::string_view(text).substr(at, nl - at), &g));
        EXPECT_TRUE(g.tag.empty());
        // At the first line prev is still empty, so there is nothing to continue.
        if (at > 0) {
            EXPECT_TRUE(continues(prev, g));
        }
        messages.emplace_back(g.message);
        prev = g;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"key: value", "C++ x", "other: y", "-: z"}));
}

// The fraction is padded to six digits. Written as ".7", 7 microseconds would read back as 700000.
TEST(LineForm, TheWrittenStamp) {
    LineFields f;
    f.seconds = kT;
    f.micros = 7;
    f.host = "h";
    f.tag = "t";
    f.message = "m";
    EXPECT_EQ(formatLine(f), "2026-12-24T09:25:38.000007Z h user.notice t: m");
}

// Every field of the stamp at its widest and narrowest, and years past
// four digits.
TEST(LineForm, StampsOfEveryWidth) {
    // 253402300799 is the last second of the year 9999; one second more must widen the year to
    // five digits, not cut it or wrap. The last row is the leap day of a century year.
    const struct {
        long long seconds;
        long micros;
        const char *text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {kT, 999999, "2026-12-24T09:25:38.999999Z"},
        {253402300799LL, 123456, "9999-12-31T23:59:59.123456Z"},
        {253402300800LL, 1, "10000-01-01T00:00:00.000001Z"},
        {951782400LL, 500, "2000-02-29T00:00:00.000500Z"},
    };
    for (const auto &c : cases) EXPECT_EQ(rfc3339Us(static_cast<time_t>(c.seconds), c.micros), c.text);
}

TEST(LineForm, NamesAndNumbers) {
    // The position in the list is the number, so the order matters: "daemon" is fourth and
    // therefore 3.
    const std::vector<std::string> facilities = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                                                 "uucp", "cron", "authpriv", "ftp", "ntp", "audit", "alert", "clock",
                                                 "local0", "local1", "local2", "local3", "local4", "local5",
                                                 "local6", "local7"};
    const std::vector<std::string> severities = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    // The loop indexes the list up to kFacilityCount, so a count larger than the list has to stop
    // the test before it reads past the end.
    ASSERT_EQ(facilities.size(), static_cast<size_t>(kFacilityCount));
    for (int i = 0; i < kFacilityCount; ++i) {
        EXPECT_EQ(facilityName(i), facilities[i]);
        EXPECT_EQ(facilityNumber(facilities[i]), i);
        EXPECT_EQ(facilityNumber(std::to_string(i)), i);
    }
    for (int i = 0; i < kSeverityCount; ++i) {
        EXPECT_EQ(severityName(i), severities[i]);
        EXPECT_EQ(severityNumber(severities[i]), i);
        EXPECT_EQ(severityNumber(std::to_string(i)), i);
    }
    // Other spellings are accepted when reading, while the number still maps back to the one name
    // in the list: "security" gives 4, and facilityName(4) is "auth".
    EXPECT_EQ(facilityNumber("security"), 4);
    EXPECT_EQ(severityNumber("panic"), 0);
    EXPECT_EQ(severityNumber("error"), 3);
    EXPECT_EQ(severityNumber("warn"), 4);
    // Names are matched whole and by case, and digits must be the whole word and in range. 24 is
    // the first number past the facilities, as 8 is for the severities.
    for (const char *bad : {"", "24", "-1", "01x", "Kern", "local8", "1000", " 1"}) EXPECT_EQ(facilityNumber(bad), -1) << bad;
    for (const char *bad : {"", "8", "Err", "errr", "9"}) EXPECT_EQ(severityNumber(bad), -1) << bad;
    // Out of range gives a null pointer, so a caller with an unchecked number must test the result
    // before making a string of it.
    EXPECT_EQ(facilityName(24), nullptr);
    EXPECT_EQ(facilityName(-1), nullptr);
    EXPECT_EQ(severityName(8), nullptr);
}

TEST(LineForm, Priorities) {
    struct Case {
        const char *word;
        bool ok;
        int facility, severity; // after starting from 1, 5
    };
    // A word alone is taken as a severity, leaving the facility as it was: "err" turns 1, 5 into
    // 1, 3. That is why "daemon" alone is refused, though it is a known facility. A refused word
    // changes neither number, even when its first half is good, as in "daemon.".
    const std::vector<Case> cases = {
        {"daemon.err", true, 3, 3}, {"local7.debug", true, 23, 7}, {"3.3", true, 3, 3},
        {"err", true, 1, 3},        {"0", true, 1, 0},             {"auth.warn", true, 4, 4},
        {"daemon", false, 1, 5},    {"daemon.", false, 1, 5},      {".err", false, 1, 5},
        {"daemon.err.x", false, 1, 5}, {"", false, 1, 5},
    };
    for (const Case &c : cases) {
        // Set anew for each row, so a value left by an earlier word cannot hide a change made by a
        // refused one.
        int f = 1, s = 5;
        EXPECT_EQ(parsePriority(c.word, &f, &s), c.ok) << c.word;
        EXPECT_EQ(f, c.facility) << c.word;
        EXPECT_EQ(s, c.severity) << c.word;
    }
}

} // namespace
