// The tools' one line form, written by ringsyslogd and ringlog (and by the
// Python, Node and spdlog writers, which follow the same rules: see
// docs/LINEFORM.md and the table of cases all their tests read,
// tests/lineform_cases.tsv) and read by ringcat and ringship:
//
//   TIME HOST FACILITY.SEVERITY TAG[PID]: MESSAGE
//
//   2026-12-24T09:25:38.422417Z web1 daemon.err nginx[812]: upstream timed out
//
// TIME      RFC 3339 in UTC with six digits of microseconds and "Z", always
//           27 characters. Read back, one to nine digits of fraction (or
//           none) are accepted too.
// HOST      one or more bytes above the space, but DEL. Written: "-" when
//           there is none; spaces and control bytes become '_'.
// FACILITY  a name of the table below (kern ... local7).
// SEVERITY  a name of the table below (emerg ... debug).
// TAG       printable US-ASCII but the space, ':', '[' and ']'; optional.
//           Written: each other byte becomes '_'.
// PID       printable US-ASCII but the space and ']'; optional, in
//           brackets right after the tag. Written: each other byte '_'.
// MESSAGE   the rest of the line, any bytes but the newline; NUL bytes in
//           a message are written as spaces.
//
// A record whose message holds newlines is written as several lines: the
// first as above, each further one a continuation line, whose priority
// carries a '+' (FACILITY.SEVERITY+), with the first line's fields but the
// message:
//
//   2026-12-24T09:25:38.422417Z web1 user.err app[812]: division failed
//   2026-12-24T09:25:38.422417Z web1 user.err+ app[812]: Traceback ...
//
// A message's final newline ends its last line; a blank line inside it is
// a continuation line with an empty message. A continuation line continues
// the record of the line just before it when that line (the first or a
// continuation) has the same time as written, host, priority, tag and pid;
// any other continuation line stands for a record whose first lines are
// lost. Lines of old files never carry the '+', so they group as before.
//
// "TAG[PID]: " is left out for a message without tag or pid; a tag-less
// message that would read back as one ("key: value") is written behind
// "-: ". A pid without a tag is written "-[PID]: ". Read back, a tag of
// "-" counts as none.
//
// Facilities (the priority's high bits, PRI >> 3):
//    0 kern    1 user    2 mail    3 daemon   4 auth    5 syslog  6 lpr
//    7 news    8 uucp    9 cron   10 authpriv 11 ftp   12 ntp    13 audit
//   14 alert  15 clock  16 local0 ... 23 local7
// Also read: "security" for auth (4).
// Severities (PRI & 7):
//    0 emerg   1 alert   2 crit    3 err      4 warning 5 notice  6 info
//    7 debug
// Also read: "panic" (0), "error" (3), "warn" (4).
#ifndef CLOGTOOLS_LINEFORM_H
#define CLOGTOOLS_LINEFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace clogtools {

constexpr int kFacilityCount = 24;
constexpr int kSeverityCount = 8;

// The name of facility 0..23 or severity 0..7; NULL outside the range.
const char *facilityName(int facility);
const char *severityName(int severity);

// A facility or severity by name (as in the tables above) or by its
// decimal number; -1 for anything else.
int facilityNumber(std::string_view word);
int severityNumber(std::string_view word);

// "FACILITY.SEVERITY" by names or numbers ("daemon.err", "3.3"), or a
// severity alone ("err", "3"), which leaves *facility alone. False, with
// nothing changed, when the word is neither.
bool parsePriority(std::string_view word, int *facility, int *severity);

// The fields of one line. In a parsed line the views point into the text
// parsed; for formatting they may point anywhere.
struct LineFields {
    int64_t seconds = 0; // since the epoch, UTC
    long micros = 0;     // 0..999999
    std::string_view time; // the stamp as written (parsed lines only)
    std::string_view host;
    int facility = 1; // user
    int severity = 5; // notice
    std::string_view tag; // empty: none
    std::string_view pid; // empty: none
    std::string_view message;
    bool continued = false; // parsed: a continuation line (FACILITY.SEVERITY+)
};

// Appends the record for f to out: its line, and a continuation line for
// each further line of the message, joined by newlines, without a final
// newline. (f.continued is not looked at.)
void appendLine(std::string &out, const LineFields &f);
std::string formatLine(const LineFields &f);

// Reads a line in the form, a first line or a continuation line; false,
// with *f in an unspecified state, when the line is not in it.
bool parseLine(std::string_view line, LineFields *f);

// Whether next, a parsed line, continues the record that the parsed line
// before it (prev, a first or continuation line) belongs to.
bool continues(const LineFields &prev, const LineFields &next);

// A cheap look, for readers that group lines: false for every line that
// parseLine would not read as a continuation line.
bool mayContinue(std::string_view line);

// Where "TAG[PID]:" ends in text, past the one space that follows the colon
// when there is one, with the tag and pid stored; 0 when text does not start
// with a tag (the message of a tag-less line then starts at 0).
size_t parseTagPrefix(std::string_view text, std::string_view *tag, std::string_view *pid);

// Whether c may stand in a tag.
inline bool isTagChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u < 0x7f && c != ':' && c != '[' && c != ']';
}

} // namespace clogtools

#endif
