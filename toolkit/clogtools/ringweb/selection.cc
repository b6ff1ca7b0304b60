/*
 * Turns the query parameters of a request into a Selection and puts lines to its test.
 * parseSelection goes through the parameters in order and stops at the first fault with a reason
 * in *why; the Selection is filled along the way, so after a refusal it may be half set and is not
 * to be used. Selection::pass covers only priority, tag, facility and pattern: the time range is
 * checked by Collector::line before it calls pass.
 */
#include "selection.h"

#include "clogtools.h"
#include "times.h"

#include <cctype>
#include <set>

namespace ringweb {

namespace {

// Bytes from 0x80 up pass, so UTF-8 is accepted; with a signed char they would be negative and
// fail the first comparison.
bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// A pattern as ringcat -g takes it: an extended regular expression, ignoring
// case when it has no capital letter; compiled by a matcher that never
// backtracks, with a bound on its memory.
bool setPattern(const std::string &word, Selection *sel, std::string *why) {
    if (word.size() > kMostPattern) {
        *why = "pattern longer than " + std::to_string(kMostPattern) + " bytes";
        return false;
    }
    // "error" also finds "ERROR", while "Error" finds only itself. Any capital counts, even the
    // one in \S.
    bool capital = false;
    for (unsigned char c : word) capital = capital || std::isupper(c);
    RE2::Options o;
    // POSIX syntax alone has no \d, \w or \b; the next two options bring them back and work only
    // together with it.
    o.set_posix_syntax(true);
    o.set_perl_classes(true);
    o.set_word_boundary(true);
    o.set_case_sensitive(capital);
    o.set_log_errors(false);
    // 8 MiB; a pattern whose compiled form outgrows its share of this fails the ok() test below.
    o.set_max_mem(8 << 20);
    auto re = std::make_unique<RE2>(word, o);
    if (!re->ok()) {
        *why = "invalid pattern: " + re->error();
        return false;
    }
    sel->pattern = std::move(re);
    return true;
}

} // namespace

bool Selection::pass(const ringcat::LineInfo &info, const char *text, size_t len) const {
    if (!filter.pass(info, text, len)) return false;
    if (!pattern) return true;
    // As ringcat: the message of a line in the form or of a JSON record,
    // else the whole text.
    re2::StringPiece subject(text, len);
    // The choice of subject also decides where ^ holds: at the start of the message, not of the
    // line with its stamp.
    if (info.inForm) subject = re2::StringPiece(info.fields.message.data(), info.fields.message.size());
    else if (info.json && info.record.haveMessage) subject = re2::StringPiece(info.record.message);
    return RE2::PartialMatch(subject, *pattern);
}

bool parseSelection(const Params &params, Endpoint which, int64_t nowUs, Selection *sel, std::string *why) {
    sel->now = nowUs;
    std::set<std::string> seen;
    for (const auto &[name, value] : params) {
        const bool known = name == "p" || name == "t" || name == "g" || name == "facility" || name == "since" ||
                           name == "until" || name == "n" || name == "after";
        if (!known) {
            *why = "unknown parameter '" + name + "'";
            return false;
        }
        const bool forLines = name != "after";
        const bool forFollow = name == "p" || name == "t" || name == "g" || name == "facility" || name == "after";
        if ((which == Endpoint::Lines && !forLines) || (which == Endpoint::Follow && !forFollow)) {
            *why = "parameter '" + name + "' is not taken by " + (which == Endpoint::Lines ? "/api/lines" : "/api/follow");
            return false;
        }
        // Only t may be repeated, each one adding a tag; for other names insert reports a second
        // one by false.
        if (name != "t" && !seen.insert(name).second) {
            *why = "parameter '" + name + "' given twice";
            return false;
        }
        if (value.empty()) {
            *why = "parameter '" + name + "' is empty";
            return false;
        }
        // Handled before the common check, since a pattern may have 512 bytes and other values
        // only 128.
        if (name == "g") {
            if (!setPattern(value, sel, why)) return false;
            continue;
        }
        if (value.size() > kMostWord || !printable(value)) {
            *why = "invalid value of '" + name + "'";
            return false;
        }
        if (name == "p") {
            if (!sel->filter.setPriority(value.c_str())) {
                *why = "invalid priority '" + value + "'";
                return false;
            }
        } else if (name == "facility") {
            if (!sel->filter.setFacilities(value.c_str())) {
                *why = "invalid facility '" + value + "'";
                return false;
            }
        } else if (name == "t") {
            sel->filter.addTag(value.c_str());
        } else if (name == "since" || name == "until") {
            int64_t t;
            if (!ringcat::userTime(value.c_str(), nowUs, &t)) {
                *why = "invalid time '" + value + "'";
                return false;
            }
            if (name == "since") sel->since = t, sel->haveSince = true;
            else sel->until = t, sel->haveUntil = true;
        } else if (name == "n") {
            uint32_t n;
            if (!clogtools::parseU32(value.c_str(), &n) || n == 0 || n > kMostLines) {
                *why = "invalid line count '" + value + "' (1 to " + std::to_string(kMostLines) + ")";
                return false;
            }
            sel->count = n;
        } else {
            // Only "after" is left here. It stays text, because reading it takes the number of
            // logs, which is not known here.
            sel->after = value;
        }
    }
    return true;
}

} // namespace ringweb
