// What a line says about itself, for ringcat's filters, JSON fields and
// colours: the fields of the tools' line form (lineform.h), or the level a
// line written with the spdlog sink's or Python logging's usual formats
// carries, or the fields of a JSON record (jsonrecord.h). And the filters
// -p, -t, -g and --facility, which test it.
#ifndef RINGCAT_LINEINFO_H
#define RINGCAT_LINEINFO_H

#include "jsonrecord.h"
#include "lineform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex.h>
#include <string>
#include <vector>

namespace ringcat {

struct LineInfo {
    bool inForm = false;
    clogtools::LineFields fields; // when inForm; its views point into the text
    bool json = false;
    JsonRecord record;            // when json
    int severity = -1;            // 0 emerg .. 7 debug; -1 when the line carries none

    int facility() const { return inForm ? fields.facility : json ? record.facility : -1; }
};

// A line whose first chunks were overwritten (CLOG_LINE_HEADLESS) is the
// middle of its text: it says nothing about itself.
LineInfo describe(const char *text, size_t len, bool headless);

// Appends the fields of the form (or a foreign line's severity, or a JSON
// record's fields and the record itself as "record") as JSON members, each
// after a comma. text is the line's.
void appendJsonFields(std::string &out, const LineInfo &info, const char *text, size_t len);

class Filter {
public:
    // "err" (err and more severe), "FROM..TO" (either order), by name or
    // number. False when the word is none of these.
    bool setPriority(const char *word);
    void addTag(const char *tag) { tags_.emplace_back(tag); }
    // "auth,daemon": facilities by name or number, comma-separated. False
    // when one of them is none.
    bool setFacilities(const char *list);
    // An extended regular expression on the message (the whole text of a
    // line not in the form); case-insensitive when it holds no capital
    // letter. False, with the reason, when it is not one. Matched by an
    // automaton where the pattern means the same to it (fast false:
    // regexec alone).
    bool setPattern(const char *pattern, std::string *why, bool fast = true);
    // Whether the automaton matches the pattern set.
    bool fastMatching() const { return fast_ != nullptr; }

    bool active() const { return havePriority_ || !tags_.empty() || regex_ || facilities_ != 0; }
    bool pass(const LineInfo &info, const char *text, size_t len) const;
    // False when the record cannot pass whatever it says about itself: the
    // pattern needs a run of characters (never a newline) that the stored
    // lines lack (the text matched is made of pieces of theirs, but for a
    // JSON record's message).
    // Cheaper than describing the line.
    bool mayPass(const char *text, size_t len) const {
        return required_.empty() || (len > 0 && text[0] == '{') || holdsRequired(text, len);
    }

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
    uint32_t facilities_ = 0; // bit per facility passed; 0: any
    std::unique_ptr<regex_t, RegexFree> regex_;
    struct Fast;
    struct FastFree {
        void operator()(Fast *f) const;
    };
    std::unique_ptr<Fast, FastFree> fast_;
    // Characters every match of the pattern holds in a row (empty: none
    // known), compared without case when the pattern is: most lines a
    // pattern is looked for in lack them, and need no regexec.
    std::string required_;
    bool foldCase_ = false;
    bool holdsRequired(const char *text, size_t len) const;
};

} // namespace ringcat

#endif
