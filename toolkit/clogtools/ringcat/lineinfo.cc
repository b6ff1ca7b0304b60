#include "lineinfo.h"

#include "clogtime.h"
#include "clogtools.h"
#include "stamps.h"

#include <cctype>
#include <cstring>
#include <string_view>

#if defined(RINGCAT_HAVE_RE2)
#include <re2/re2.h>
#endif

namespace ringcat {

LineInfo describe(const char *text, size_t len, bool headless) {
    LineInfo info;
    if (headless) return info;
    if (clogtools::parseLine(std::string_view(text, len), &info.fields)) {
        info.inForm = true;
        info.severity = info.fields.severity;
    } else if (len > 0 && text[0] == '{' && readJsonRecord(text, len, &info.record)) {
        info.json = true;
        info.severity = info.record.severity;
    } else {
        info.severity = foreignSeverity(text, len);
    }
    return info;
}

namespace {

// The comma comes first, so the object must already hold a member. The name is written unescaped
// and only the value is escaped.
void member(std::string &out, const char *name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":";
    clogtools::appendJsonString(out, value.data(), value.size());
}

} // namespace

void appendJsonFields(std::string &out, const LineInfo &info, const char *text, size_t len) {
    if (info.json) {
        // The names the form's fields have, then the record as it is.
        const JsonRecord &r = info.record;
        if (r.haveTime) {
            const int64_t micros = ((r.timeUs % 1000000) + 1000000) % 1000000;
            member(out, "time", clogtools::rfc3339Us(static_cast<time_t>((r.timeUs - micros) / 1000000),
                                                     static_cast<long>(micros)));
        }
        if (!r.host.empty()) member(out, "host", r.host);
        if (r.facility >= 0) member(out, "facility", clogtools::facilityName(r.facility));
        if (r.severity >= 0) member(out, "severity", clogtools::severityName(r.severity));
        if (!r.tag.empty()) member(out, "tag", r.tag);
        if (!r.pid.empty()) member(out, "pid", r.pid);
        if (r.haveMessage) member(out, "message", r.message);
        // Checked to be one JSON object in UTF-8: it goes out as it is.
        out += ",\"record\":";
        size_t end = len;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
        size_t start = 0;
        while (start < end && text[start] != '{') ++start;
        out.append(text + start, end - start);
        return;
    }
    if (!info.inForm) {
        if (info.severity >= 0) member(out, "severity", clogtools::severityName(info.severity));
        return;
    }
    const clogtools::LineFields &f = info.fields;
    member(out, "time", f.time);
    member(out, "host", f.host);
    member(out, "facility", clogtools::facilityName(f.facility));
    member(out, "severity", clogtools::severityName(f.severity));
    if (!f.tag.empty()) member(out, "tag", f.tag);
    if (!f.pid.empty()) member(out, "pid", f.pid);
    member(out, "message", f.message);
    // A JSON record sent through syslog or written in the form: the message
    // as JSON too.
    if (!f.message.empty() && f.message[0] == '{' && readJsonRecord(f.message.data(), f.message.size(), nullptr)) {
        out += ",\"record\":";
        out.append(f.message.data(), f.message.size());
    }
}

bool Filter::setPriority(const char *word) {
    const std::string_view w(word);
    const size_t dots = w.find("..");
    int a, b;
    if (dots == std::string_view::npos) {
        a = 0;
        b = clogtools::severityNumber(w);
    } else {
        a = clogtools::severityNumber(w.substr(0, dots));
        b = clogtools::severityNumber(w.substr(dots + 2));
    }
    // Tested before anything is stored, so a refused word keeps the earlier range. "err" gives 0
    // to 3, and "4..1" is turned round to 1 to 4.
    if (a < 0 || b < 0) return false;
    most_ = a < b ? a : b;
    least_ = a < b ? b : a;
    havePriority_ = true;
    return true;
}

namespace {

// The longest run of plain characters a match of an extended regular
// expression must hold: taken from its top level only (what lies inside
// brackets or parentheses is passed over), none when it has an alternative
// there. A character that a *, ? or { makes optional ends the run before
// it; one before + ends the run after it. Conservative: any doubt ends a
// run, and ringcat reads patterns byte by byte (no locale is set).
std::string requiredRun(const char *p) {
    std::string best, run;
    auto end = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    auto optionalNext = [](const char *q) { return *q == '*' || *q == '?' || *q == '{'; };
    int depth = 0;
    while (*p) {
        const char c = *p;
        if (c == '[') {
            // A bracket expression: "]" first is a member, [:...:] a class.
            end();
            ++p;
            if (*p == '^') ++p;
            if (*p == ']') ++p;
            while (*p && *p != ']') {
                if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    const char close = p[1];
                    p += 2;
                    while (*p && !(p[0] == close && p[1] == ']')) ++p;
                    if (*p) p += 2;
                } else {
                    ++p;
                }
            }
            if (!*p) return std::string();
            ++p;
            continue;
        }
        if (c == '(') {
            end();
            ++depth;
            ++p;
            continue;
        }
        if (c == ')') {
            end();
            if (depth > 0) --depth;
            ++p;
            continue;
        }
        if (c == '|') {
            if (depth == 0) return std::string();
            ++p;
            continue;
        }
        if (depth > 0) {
            if (c == '\\' && p[1]) ++p;
            ++p;
            continue;
        }
        char lit;
        const char *next;
        if (c == '\\') {
            // Only the operators escaped stand for themselves; the rest
            // escaped (\w, \<, \1, ...) are operators of their own.
            const char e = p[1];
            if (!e || !std::strchr(".[]()*+?{}|^$\\", e)) {
                end();
                p += e ? 2 : 1;
                continue;
            }
            lit = e;
            next = p + 2;
        } else if (std::strchr(".*+?{}^$", c)) {
            end();
            ++p;
            continue;
        } else {
            lit = c;
            next = p + 1;
        }
        // A record's message joins its lines' messages by newlines: a run is
        // looked for within one line of the stored text, so it ends there.
        if (optionalNext(next) || lit == '\n') {
            end();
        } else {
            run += lit;
            if (*next == '+') end();
        }
        p = next;
    }
    end();
    return best;
}

} // namespace

bool Filter::holdsRequired(const char *text, size_t len) const {
    const size_t n = required_.size();
    if (len < n) return false;
    if (!foldCase_) return memmem(text, len, required_.data(), n) != nullptr;
    // required_ is kept in lower case.
    const unsigned char first = static_cast<unsigned char>(required_[0]);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    for (size_t k = 0; k + n <= len; ++k) {
        if ((t[k] | 0x20) != (first | 0x20) || std::tolower(t[k]) != first) continue;
        size_t j = 1;
        while (j < n && std::tolower(t[k + j]) == static_cast<unsigned char>(required_[j])) ++j;
        if (j == n) return true;
    }
    return false;
}

#if defined(RINGCAT_HAVE_RE2)
struct Filter::Fast {
    explicit Fast(const std::string &pattern, const RE2::Options &o) : re(pattern, o) {}
    RE2 re;
};
#else
struct Filter::Fast {};
#endif

void Filter::FastFree::operator()(Fast *f) const { delete f; }

namespace {

#if defined(RINGCAT_HAVE_RE2)
// Whether the automaton reads the pattern as regcomp does, byte by byte in
// the C locale. Escapes, empty lower bounds, "[." and "[=" and anything
// but printable ASCII are left to regexec: the two read those differently
// (a backslash in brackets, "{,n}", collating elements, the case of bytes
// past ASCII). What the automaton
// refuses (a repetition with nothing before it, equivalence classes) is
// left to regexec too.
bool sameMeaning(const char *pattern) {
    for (const char *p = pattern; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        if (c == '{' && p[1] == ',') return false;
        if (c != '[') continue;
        // A bracket expression: collating elements and equivalence classes
        // in it would be read as members.
        ++p;
        if (*p == '^') ++p;
        if (*p == ']') ++p;
        for (; *p && *p != ']'; ++p) {
            const unsigned char b = static_cast<unsigned char>(*p);
            if (b < 0x20 || b > 0x7e || b == '\\') return false;
            if (p[0] == '[' && (p[1] == '.' || p[1] == '=')) return false;
            if (p[0] == '[' && p[1] == ':') {
                const char *close = std::strstr(p + 2, ":]");
                if (!close) return false;
                p = close + 1;
            }
        }
        if (!*p) return false;
    }
    return true;
}
#endif

} // namespace

bool Filter::setPattern(const char *pattern, std::string *why, bool fast) {
    int flags = REG_EXTENDED | REG_NOSUB;
    bool capital = false;
    for (const char *p = pattern; *p; ++p) capital = capital || std::isupper(static_cast<unsigned char>(*p));
    if (!capital) flags |= REG_ICASE;
    std::unique_ptr<regex_t, RegexFree> r(new regex_t);
    const int rc = regcomp(r.get(), pattern, flags);
    if (rc != 0) {
        char text[256];
        regerror(rc, r.get(), text, sizeof text);
        // A regex_t that regcomp refused holds nothing to free.
        delete r.release();
        *why = text;
        return false;
    }
    regex_ = std::move(r);
    fast_.reset();
#if defined(RINGCAT_HAVE_RE2)
    if (fast && sameMeaning(pattern)) {
        RE2::Options o;
        o.set_posix_syntax(true);
        o.set_longest_match(true);
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_case_sensitive(capital);
        // As regexec without REG_NEWLINE: ^ and $ at the ends of the text
        // only, and . matching a newline too.
        o.set_one_line(true);
        o.set_dot_nl(true);
        o.set_log_errors(false);
        std::unique_ptr<Fast, FastFree> f(new Fast(pattern, o));
        if (f->re.ok()) fast_ = std::move(f);
    }
#else
    (void)fast;
#endif
    required_ = requiredRun(pattern);
    foldCase_ = !capital;
    if (foldCase_)
        for (char &c : required_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

bool Filter::setFacilities(const char *list) {
    uint32_t set = 0;
    std::string_view rest(list);
    for (;;) {
        const size_t comma = rest.find(',');
        const int f = clogtools::facilityNumber(rest.substr(0, comma));
        if (f < 0) return false;
        set |= uint32_t{1} << f;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    facilities_ = set;
    return true;
}

bool Filter::pass(const LineInfo &info, const char *text, size_t len) const {
    if (havePriority_ && (info.severity < most_ || info.severity > least_)) return false;
    if (facilities_ != 0 && (info.facility() < 0 || !(facilities_ & (uint32_t{1} << info.facility())))) return false;
    if (!tags_.empty()) {
        const std::string_view tag = info.inForm ? info.fields.tag
                                     : info.json ? std::string_view(info.record.tag)
                                                 : std::string_view();
        if (tag.empty()) return false;
        bool found = false;
        for (const std::string &t : tags_) found = found || tag == t;
        if (!found) return false;
    }
    if (regex_) {
        std::string_view subject(text, len);
        if (info.inForm) subject = info.fields.message;
        else if (info.json && info.record.haveMessage) subject = info.record.message;
        // Matched as a C string would be: up to a NUL byte.
        const void *nul = std::memchr(subject.data(), '\0', subject.size());
        if (nul) subject = subject.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - subject.data()));
        if (!required_.empty() && !holdsRequired(subject.data(), subject.size())) return false;
#if defined(RINGCAT_HAVE_RE2)
        if (fast_) return RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), fast_->re);
#endif
#if defined(REG_STARTEND) && !defined(CLOG_PORTABLE)
        // In place, without a copy to end it with a NUL.
        regmatch_t span[1];
        span[0].rm_so = 0;
        span[0].rm_eo = static_cast<regoff_t>(subject.size());
        if (regexec(regex_.get(), subject.data(), 1, span, REG_STARTEND) != 0) return false;
#else
        subject_.assign(subject.data(), subject.size());
        if (regexec(regex_.get(), subject_.c_str(), 0, nullptr, 0) != 0) return false;
#endif
    }
    return true;
}

} // namespace ringcat
