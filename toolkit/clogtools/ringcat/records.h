// Records: the lines a writer stored for one message, a first line and the
// continuation lines of the tools' form after it (lineform.h). ringcat
// selects, counts, prints and gives as JSON records, not lines; a line not
// in the form is a record of its own.
#ifndef RINGCAT_RECORDS_H
#define RINGCAT_RECORDS_H

#include "clog.h"
#include "lineform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ringcat {

// The lines of one record, gathered as they are read.
class Record {
public:
    bool empty() const { return lines_ == 0; }
    uint32_t seq() const { return seq_; }   // the first line's number
    uint32_t next() const { return next_; } // the number after the last line
    size_t lines() const { return lines_; }
    int flags() const { return flags_; }    // the first line's, and CLOG_LINE_CUT of any
    // The stored lines, joined by newlines.
    const std::string &text() const { return text_; }
    int64_t key = 0; // the time it is merged by

    // Whether the line numbered seq continues this record: the next number,
    // and a continuation line of the same fields as the last line.
    bool continuedBy(uint32_t seq, std::string_view line, int flags) const;
    void start(uint32_t seq, std::string_view line, int flags);
    void add(uint32_t seq, std::string_view line, int flags);
    void clear();

    // The message of a record in the form: each line's message, joined by
    // newlines. Empty when the first line is not in the form.
    std::string message() const;

private:
    uint32_t seq_ = 0, next_ = 0;
    size_t lines_ = 0;
    size_t lastStart_ = 0; // where the last line begins in text_
    int flags_ = 0;
    std::string text_;
};

// The lines of a record's text, for showing it: the first, then each
// continuation line's message after the indentation of the first line's
// message, as journalctl shows a message of several lines. width: the
// columns the first line takes before its message. Appends to out what
// show() makes of each piece of text.
template <class Show>
void appendContinuations(std::string &out, std::string_view text, size_t width, Show show) {
    size_t nl = text.find('\n');
    while (nl != std::string_view::npos) {
        text.remove_prefix(nl + 1);
        nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        clogtools::LineFields f;
        const std::string_view msg = clogtools::parseLine(line, &f) ? f.message : line;
        out += '\n';
        // A blank line stays blank.
        if (!msg.empty()) out.append(width, ' ');
        show(out, msg);
    }
}

// The columns text takes on a terminal: its UTF-8 characters.
size_t columns(std::string_view text);

// The first line of the count-th newest record among the lines first to
// last (first when there are fewer), in *start, and how many records lie
// from there to last, in *records. The library's status.
int newestRecords(ClogObject *h, uint32_t first, uint32_t last, uint32_t count, uint32_t *start, uint32_t *records);

// The first line of the record after the `skip` oldest records among the
// lines first to last, in *start (last + 1 when there are no more). The
// library's status.
int afterOldestRecords(ClogObject *h, uint32_t first, uint32_t last, uint32_t skip, uint32_t *start);

} // namespace ringcat

#endif
