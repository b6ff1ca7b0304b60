/*
 * Groups numbered log lines into records and finds the line at which a wanted run of records
 * starts. Whether a line belongs to the record before it is decided by continuesLine, for the
 * gathering in Record and for both searches alike. newestRecords walks back line by line from the
 * end, while afterOldestRecords reads forward in ranges through a callback. Both first set *start
 * to last + 1, an empty range, and move it only when a record is found.
 */
#include "records.h"

#include <cstdlib>
#include <cstring>

namespace ringcat {

namespace {

// Whether line continues the record that the line prev belongs to.
bool continuesLine(std::string_view prev, std::string_view line) {
    // The '+' of a continuation line's priority: one search passes over
    // most lines, which hold none, before the closer look.
    if (!std::memchr(line.data(), '+', line.size()) || !clogtools::mayContinue(line)) return false;
    clogtools::LineFields p, l;
    return clogtools::parseLine(line, &l) && clogtools::parseLine(prev, &p) && clogtools::continues(p, l);
}

// Order of line numbers that may wrap round: after(2, 0xfffffffe) sees a difference of 4 and is
// true. It holds while the two are less than 2^31 apart.
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Line seq, without its newline. The library's status.
int readLine(ClogObject *h, uint32_t seq, std::string *out) {
    char *buf = nullptr;
    const int rc = clog_read_abs_rec(h, seq, &buf);
    // On any other outcome *out keeps its old text, so callers must look at the status first.
    if (rc == CLOG_OK && buf) {
        size_t n = std::strlen(buf);
        while (n > 0 && buf[n - 1] == '\n') --n;
        out->assign(buf, n);
    }
    std::free(buf);
    return rc;
}

} // namespace

bool Record::continuedBy(uint32_t seq, std::string_view line, int flags) const {
    // A line that lost its beginning can neither show that it continues a record nor be compared
    // with, so it always stands alone.
    if (lines_ == 0 || seq != next_ || (flags & CLOG_LINE_HEADLESS) || (flags_ & CLOG_LINE_HEADLESS)) return false;
    return continuesLine(std::string_view(text_).substr(lastStart_), line);
}

// Sets everything but key, which is left to the caller.
void Record::start(uint32_t s, std::string_view line, int flags) {
    seq_ = s;
    next_ = s + 1;
    lines_ = 1;
    lastStart_ = 0;
    flags_ = flags;
    text_.assign(line.data(), line.size());
}

void Record::add(uint32_t s, std::string_view line, int flags) {
    next_ = s + 1;
    ++lines_;
    flags_ |= flags & CLOG_LINE_CUT;
    text_ += '\n';
    // Taken after the newline is appended, so that it points at the new line itself: "ab" and a
    // newline give 3. continuedBy compares the next line with the text from here on.
    lastStart_ = text_.size();
    text_.append(line.data(), line.size());
}

void Record::clear() {
    lines_ = 0;
    text_.clear();
}

std::string Record::message() const {
    std::string out;
    std::string_view rest(text_);
    for (bool first = true;; first = false) {
        const size_t nl = rest.find('\n');
        clogtools::LineFields f;
        // A later line not in the form ends the message, and what was gathered before it is
        // returned.
        if (!clogtools::parseLine(rest.substr(0, nl), &f)) return first ? std::string() : out;
        if (!first) out += '\n';
        out.append(f.message.data(), f.message.size());
        if (nl == std::string_view::npos) return out;
        rest.remove_prefix(nl + 1);
    }
}

size_t columns(std::string_view text) {
    size_t n = 0;
    // Counts the bytes that do not have the form 10xxxxxx: a character stored as c3 a9 adds one,
    // for its c3.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

int newestRecords(ClogObject *h, uint32_t first, uint32_t last, uint32_t count, uint32_t *start, uint32_t *records) {
    *start = last + 1;
    *records = 0;
    if (count == 0 || after(first, last)) return CLOG_OK;
    std::string cur, prev;
    int rc = readLine(h, last, &cur);
    if (rc == CLOG_SOF || rc == CLOG_EOF) return CLOG_OK;
    if (rc != CLOG_OK) return rc;
    // Back from the newest line: each line is a record's first unless it
    // continues the one before it.
    for (uint32_t seq = last;; --seq) {
        // At the lower end there is no earlier line to compare with, so the line counts as a start
        // even if it is a continuation.
        bool isStart = true, gone = seq == first;
        if (!gone) {
            rc = readLine(h, seq - 1, &prev);
            if (rc == CLOG_SOF) gone = true; // overwritten meanwhile
            else if (rc != CLOG_OK) return rc;
            else isStart = !continuesLine(prev, cur);
        }
        if (isStart) {
            *start = seq;
            if (++*records == count) return CLOG_OK;
        }
        if (gone) return CLOG_OK;
        // The line before becomes the current one, so each line is read only once.
        cur.swap(prev);
    }
}

namespace {

// Kept across the calls of clog_read_range, so that a record split between two calls is counted
// once.
struct Skipper {
    uint32_t skip = 0, seen = 0;
    bool found = false, any = false;
    uint32_t at = 0, lastSeq = 0;
    std::string prev;
};

int skipLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags) {
    Skipper &s = *static_cast<Skipper *>(ctx);
    const std::string_view line(text, len);
    const bool isStart = !s.any || seq != s.lastSeq + 1 || (flags & CLOG_LINE_HEADLESS) || !continuesLine(s.prev, line);
    s.any = true;
    s.lastSeq = seq;
    s.prev.assign(text, len);
    // seen grows at record starts only: with skip 2 the first two starts are passed and the third
    // matches.
    if (isStart && s.seen++ == s.skip) {
        s.found = true;
        s.at = seq;
        return 1;
    }
    return 0;
}

} // namespace

int afterOldestRecords(ClogObject *h, uint32_t first, uint32_t last, uint32_t skip, uint32_t *start) {
    *start = last + 1;
    Skipper s;
    s.skip = skip;
    uint32_t from = first;
    while (!after(from, last)) {
        const bool before = s.any;
        // Compared after the call: if lastSeq has not moved, no line came, and going on would
        // repeat the same read for ever.
        const uint32_t beforeSeq = s.lastSeq;
        int rc = clog_read_range(h, from, last - from + 1, skipLine, &s);
        if (rc == CLOG_EOF) break;
        if (rc == CLOG_SOF) rc = CLOG_OK;
        if (rc != CLOG_OK) return rc;
        if (s.found) {
            *start = s.at;
            break;
        }
        // One call hands over at most the slot count: go on after it.
        if (!s.any || (before && s.lastSeq == beforeSeq) || s.lastSeq == last) break;
        from = s.lastSeq + 1;
    }
    return CLOG_OK;
}

} // namespace ringcat
