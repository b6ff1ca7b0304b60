// What a line says about itself, for ringcat's filters, JSON fields and
// colours: the fields of the tools' line form (lineform.h), or the level a
// line written with the spdlog sink's or Python logging's usual formats
// carries. And the filters -p, -t and -g, which test it.
#ifndef RINGCAT_LINEINFO_H
#define RINGCAT_LINEINFO_H

#include "lineform.h"

#include <cstddef>
#include <memory>
#include <regex.h>
#include <string>
#include <vector>

namespace ringcat {

struct LineInfo {
    bool inForm = false;
    clogtools::LineFields fields; // when inForm; its views point into the text
    int severity = -1;            // 0 emerg .. 7 debug; -1 when the line carries none
};

// A line whose first chunks were overwritten (CLOG_LINE_HEADLESS) is the
// middle of its text: it says nothing about itself.
LineInfo describe(const char *text, size_t len, bool headless);

// Appends the fields of the form (or a foreign line's severity) as JSON
// members, each after a comma.
void appendJsonFields(std::string &out, const LineInfo &info);

class Filter {
public:
    // "err" (err and more severe), "FROM..TO" (either order), by name or
    // number. False when the word is none of these.
    bool setPriority(const char *word);
    void addTag(const char *tag) { tags_.emplace_back(tag); }
    // An extended regular expression on the message (the whole text of a
    // line not in the form); case-insensitive when it holds no capital
    // letter. False, with the reason, when it is not one.
    bool setPattern(const char *pattern, std::string *why);

    bool active() const { return havePriority_ || !tags_.empty() || regex_; }
    bool pass(const LineInfo &info, const char *text, size_t len) const;

private:
    struct RegexFree {
        void operator()(regex_t *r) const {
            regfree(r);
            delete r;
        }
    };
    bool havePriority_ = false;
    int most_ = 0, least_ = 7; // severities passed, most severe first
    std::vector<std::string> tags_;
    std::unique_ptr<regex_t, RegexFree> regex_;
    mutable std::string subject_; // the text matched, NUL-terminated
};

} // namespace ringcat

#endif
