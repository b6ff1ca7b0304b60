// The rows of lineform_cases.tsv, the line form's one table of cases, for the
// C++ tests that check a writer of the form against it.
#ifndef CLOGTOOLS_LINEFORM_CASES_H
#define CLOGTOOLS_LINEFORM_CASES_H

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace clogtest {

struct LineFormCase {
    std::string name;
    int64_t seconds = 0;
    long micros = 0;
    std::string host, facility, severity, tag, pid, message, line;
};

// A field with its escapes (\t \n \r \0 \\ \xHH) undone.
inline std::string unescapeField(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == '0') out += '\0';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// Every row of the table at path; throws when it cannot be read or a row has
// not nine fields.
inline std::vector<LineFormCase> readLineFormCases(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<LineFormCase> rows;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            const size_t tab = text.find('\t', at);
            f.push_back(text.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (f.size() != 9) throw std::runtime_error(path + ": a row of " + std::to_string(f.size()) + " fields: " + text);
        LineFormCase c;
        c.name = f[0];
        const size_t dot = f[1].find('.');
        c.seconds = std::stoll(f[1].substr(0, dot));
        c.micros = std::stol(f[1].substr(dot + 1));
        c.host = unescapeField(f[2]);
        c.facility = f[3];
        c.severity = f[4];
        c.tag = unescapeField(f[5]);
        c.pid = unescapeField(f[6]);
        c.message = unescapeField(f[7]);
        c.line = unescapeField(f[8]);
        rows.push_back(std::move(c));
    }
    return rows;
}

} // namespace clogtest

#endif
