#include "lineinfo.h"

#include "clogtime.h"
#include "clogtools.h"
#include "stamps.h"

#include <cctype>
#include <string_view>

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
    if (a < 0 || b < 0) return false;
    most_ = a < b ? a : b;
    least_ = a < b ? b : a;
    havePriority_ = true;
    return true;
}

bool Filter::setPattern(const char *pattern, std::string *why) {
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
        if (info.inForm) subject_.assign(info.fields.message.data(), info.fields.message.size());
        else if (info.json && info.record.haveMessage) subject_ = info.record.message;
        else subject_.assign(text, len);
        if (regexec(regex_.get(), subject_.c_str(), 0, nullptr, 0) != 0) return false;
    }
    return true;
}

} // namespace ringcat
