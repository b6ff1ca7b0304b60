/*
 * Turns selector text into a table with a byte per facility and a bit per severity, and reads
 * whole route texts built on it. parseRoutes cuts its text into rows and hands the first word of
 * each to Selector::parse, which sets or clears bits part by part, left to right.
 * Selector::matches then only looks up one bit, so a selector with nothing parsed matches nothing.
 */
#include "selectors.h"

#include "lineform.h"

#include <sstream>

namespace ringsyslogd {

Selector Selector::all() {
    Selector s;
    for (uint8_t &m : s.severities_) m = 0xff;
    return s;
}

// A pri of 38 splits into facility 4 and severity 6, so bit 6 of byte 4 decides. The range check
// must come before the lookup: it keeps a negative or too large pri from indexing outside the
// table.
bool Selector::matches(int pri) const {
    const int facility = pri >> 3, severity = pri & 7;
    return facility >= 0 && facility < 24 && (severities_[facility] >> severity & 1);
}

// Adds to the bits already set. On failure the parts before the bad one stay applied, so drop the
// selector then.
bool Selector::parse(const std::string &text, std::string *why) {
    if (text.empty()) {
        *why = "empty selector";
        return false;
    }
    size_t from = 0;
    // With <=, a trailing ';' gives one more, empty part, which is refused.
    while (from <= text.size()) {
        size_t end = text.find(';', from);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(from, end - from);
        from = end + 1;
        const size_t dot = part.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == part.size()) {
            *why = "'" + part + "' is not FACILITY.SEVERITY";
            return false;
        }
        const std::string facilities = part.substr(0, dot), severity = part.substr(dot + 1);
        uint8_t mask;
        bool none = false;
        if (severity == "*") {
            mask = 0xff;
        } else if (severity == "none") {
            mask = 0;
            none = true;
        } else {
            // For s = 2 the mask becomes (1 << 3) - 1 = 7, bits 0 to 2.
            const int s = clogtools::severityNumber(severity);
            if (s < 0) {
                *why = "unknown severity '" + severity + "'";
                return false;
            }
            // This severity and every more severe one (lower numbers).
            mask = static_cast<uint8_t>((1u << (s + 1)) - 1);
        }
        std::vector<int> which;
        if (facilities == "*") {
            for (int f = 0; f < 24; ++f) which.push_back(f);
        } else {
            size_t at = 0;
            while (at <= facilities.size()) {
                size_t comma = facilities.find(',', at);
                if (comma == std::string::npos) comma = facilities.size();
                const std::string name = facilities.substr(at, comma - at);
                at = comma + 1;
                const int f = clogtools::facilityNumber(name);
                if (f < 0) {
                    *why = "unknown facility '" + name + "'";
                    return false;
                }
                which.push_back(f);
            }
        }
        // Order counts: "auth.none;*.info" lets auth back in.
        for (int f : which) severities_[f] = none ? 0 : static_cast<uint8_t>(severities_[f] | mask);
        if (end == text.size()) break;
    }
    return true;
}

// Appends to *routes; rows read before a wrong one stay there.
bool parseRoutes(const std::string &text, std::vector<Route> *routes, std::string *why) {
    std::istringstream in(text);
    std::string row;
    // n also counts blank and comment rows, so errors give the true line.
    for (int n = 1; std::getline(in, row); ++n) {
        const size_t hash = row.find('#');
        if (hash != std::string::npos) row.erase(hash);
        std::istringstream words(row);
        std::string selector, log, extra;
        if (!(words >> selector)) continue;
        const std::string where = "line " + std::to_string(n) + ": ";
        if (!(words >> log)) {
            *why = where + "a selector and a log expected";
            return false;
        }
        if (words >> extra) {
            *why = where + "'" + extra + "' after the log";
            return false;
        }
        Route r;
        std::string bad;
        if (!r.selector.parse(selector, &bad)) {
            *why = where + bad;
            return false;
        }
        r.log = log;
        routes->push_back(r);
    }
    return true;
}

} // namespace ringsyslogd
