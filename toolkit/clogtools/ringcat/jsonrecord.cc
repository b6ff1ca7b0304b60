/*
 * Checks in one pass that a line is a single JSON object and picks the log fields out of its
 * top-level members. readJsonRecord() drives a Reader over the text: members it knows are decoded
 * and turned into severity, time and the rest by the helpers, while others are only checked for
 * syntax. Where two members can fill the same field, the choice does not depend on their order,
 * except that the first readable time is kept and a repeated member otherwise replaces the earlier
 * one.
 */
#include "jsonrecord.h"

#include "lineform.h"
#include "times.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ringcat {

namespace {

// Nesting deeper than this is no logger's record.
constexpr int kMaxDepth = 64;

// A cursor over borrowed text that need not end in a NUL. A method that succeeds leaves i_ just
// past what it took; after a failure in the middle of a value the position means nothing and the
// parse must be given up. i_ never passes n_, so n_ - i_ cannot wrap around.
class Reader {
public:
    Reader(const char *s, size_t n) : s_(s), n_(n) {}

    void space() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool atEnd() const { return i_ == n_; }
    bool eat(char c) {
        if (i_ < n_ && s_[i_] == c) return ++i_, true;
        return false;
    }
    // A NUL stands for the end of the text; since no JSON value starts with one, callers need no
    // separate test.
    char peek() const { return i_ < n_ ? s_[i_] : '\0'; }

    // A string, decoded into *out when not NULL.
    bool string(std::string *out) {
        if (!eat('"')) return false;
        while (i_ < n_) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, true;
            // JSON wants control characters escaped, so a raw tab or newline inside a string is
            // refused.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= n_) return false;
                const char e = s_[i_++];
                char plain = 0;
                switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        uint32_t low;
                        if (!eat('\\') || !eat('u') || !hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        // A low half with no high half before it.
                        return false;
                    }
                    if (out) utf8(cp, out);
                    // Goes on with the loop over the string, past the append of plain, which is
                    // for the one-letter escapes.
                    continue;
                }
                default: return false;
                }
                if (out) *out += plain;
                continue;
            }
            const size_t len = utf8Length();
            if (len == 0) return false;
            if (out) out->append(s_ + i_, len);
            i_ += len;
        }
        return false;
    }

    // Follows the JSON grammar, which is narrower than strtod's: no leading plus, no bare point.
    // After a leading zero no digit is taken, so in 01 the 1 is left over and the caller fails on
    // it.
    bool number(double *out) {
        const size_t start = i_;
        eat('-');
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        // strtod needs a NUL at the end, hence the copy. A number too large, such as 1e999,
        // becomes infinity, which the conversions below turn away.
        if (out) {
            const std::string text(s_ + start, i_ - start);
            *out = std::strtod(text.c_str(), nullptr);
        }
        return true;
    }

    // Does not look at what follows: in "truex" the x is left and fails where a comma or closing
    // bracket is due.
    bool word(const char *w) {
        const size_t n = std::strlen(w);
        if (n_ - i_ < n || std::memcmp(s_ + i_, w, n) != 0) return false;
        i_ += n;
        return true;
    }

    // Any value, passed over.
    bool value(int depth) {
        // Bounds the recursion between value() and container(), so that a line of many opening
        // brackets cannot exhaust the stack.
        if (depth > kMaxDepth) return false;
        space();
        switch (peek()) {
        case '"': return string(nullptr);
        case '{': return container('}', depth);
        case '[': return container(']', depth);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number(nullptr);
        }
    }

private:
    // Called with i_ on the opening bracket. An empty container is accepted only before the loop,
    // so [1,] fails: after the comma a value is required.
    bool container(char close, int depth) {
        ++i_;
        space();
        if (eat(close)) return true;
        for (;;) {
            if (close == '}') {
                space();
                if (!string(nullptr)) return false;
                space();
                if (!eat(':')) return false;
            }
            if (!value(depth + 1)) return false;
            space();
            if (eat(close)) return true;
            if (!eat(',')) return false;
        }
    }
    bool digits() {
        const size_t start = i_;
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool hex4(uint32_t *out) {
        if (n_ - i_ < 4) return false;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        *out = v;
        return true;
    }
    // Expects a valid code point; string() has already refused lone surrogates. U+00E9, for one,
    // becomes the bytes c3 a9.
    static void utf8(uint32_t cp, std::string *out) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // The length of the well-formed UTF-8 character at i_; 0 when there is none.
    size_t utf8Length() const {
        // Reads without a bounds check: string() calls this only with i_ < n_, and the later bytes
        // are read after the length test below.
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
        const unsigned char c = b(0);
        if (c < 0x80) return 1;
        size_t len;
        uint32_t cp;
        // Lead bytes c0, c1 and f5 up cannot start a valid character. Longer overlong forms pass
        // here and are caught by value: e0 80 af decodes to 0x2f, below 0x800.
        if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
        else return 0;
        if (n_ - i_ < len) return 0;
        for (size_t k = 1; k < len; ++k) {
            if ((b(k) & 0xc0) != 0x80) return 0;
            cp = (cp << 6) | (b(k) & 0x3f);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return 0;
        return len;
    }

    const char *s_;
    size_t n_;
    size_t i_ = 0;
};

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An RFC 3339 time as a whole string.
bool timeString(const std::string &s, int64_t *us) { return !s.empty() && lineTimeLength(s.data(), s.size(), us) == s.size(); }

// Epoch milliseconds, as pino and Date.now() give them.
bool epochMs(double ms, int64_t *us) {
    // The limit keeps the product within 1e18, which fits in int64_t. Fractions survive: 1500.25
    // ms gives 1500250 us.
    if (!std::isfinite(ms) || std::fabs(ms) > 1e15) return false;
    *us = static_cast<int64_t>(std::llround(ms * 1000.0));
    return true;
}

// Whole numbers only, so 4242.0 gives "4242". A fraction or a huge value gives the empty string,
// which in a record means absent.
std::string numberText(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return std::string();
}

} // namespace

// Tested from the top down, so the first bound reached decides: 55 gives 3, 35 gives 6 and 5 gives
// 7.
int levelSeverity(double n) {
    if (!std::isfinite(n) || n < 0) return -1;
    if (n >= 60) return 2; // fatal
    if (n >= 50) return 3; // error
    if (n >= 40) return 4; // warn
    if (n >= 30) return 6; // info
    return 7;              // debug, trace
}

// Ignores case. The table is searched before syslog's names. A string of digits gives -1, so "30"
// names no level though the number 30 does.
int levelSeverity(const std::string &name) {
    const std::string w = lower(name);
    struct Level {
        const char *name;
        int severity;
    };
    static const Level extra[] = {{"fatal", 2}, {"critical", 2}, {"error", 3}, {"warn", 4}, {"http", 6},
                                  {"verbose", 7}, {"silly", 7}, {"trace", 7}};
    for (const Level &l : extra)
        if (w == l.name) return l.severity;
    // Numbers are pino's levels, not syslog's.
    if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) return -1;
    return clogtools::severityNumber(w);
}

// With a null rec the fields go to a local record and only the result counts. On false *rec may be
// half filled, so it is to be used only after true.
bool readJsonRecord(const char *text, size_t len, JsonRecord *rec) {
    Reader r(text, len);
    r.space();
    if (!r.eat('{')) return false;
    JsonRecord local;
    JsonRecord &out = rec ? *rec : local;
    out = JsonRecord();
    bool haveMsg = false, haveName = false, bySeverity = false;
    std::string msg, name;
    r.space();
    if (!r.eat('}')) {
        for (;;) {
            r.space();
            std::string key;
            if (!r.string(&key)) return false;
            r.space();
            if (!r.eat(':')) return false;
            r.space();
            // Only the members read here are decoded; the rest is checked.
            const bool wanted = key == "level" || key == "severity" || key == "time" || key == "timestamp" ||
                                key == "msg" || key == "message" || key == "hostname" || key == "host" ||
                                key == "pid" || key == "tag" || key == "name" || key == "facility";
            if (wanted && r.peek() == '"') {
                std::string v;
                if (!r.string(&v)) return false;
                int64_t us;
                if (key == "severity") {
                    // severity beats level in either order, even when its own value is unknown and
                    // leaves -1.
                    out.severity = levelSeverity(v), bySeverity = true;
                } else if (key == "level") {
                    if (!bySeverity) out.severity = levelSeverity(v);
                } else if ((key == "time" || key == "timestamp") && !out.haveTime && timeString(v, &us)) {
                    // The first time that can be read is kept. One that cannot leaves haveTime
                    // false, so a later time or timestamp may still fill it.
                    out.haveTime = true, out.timeUs = us;
                } else if (key == "message") {
                    out.message = std::move(v), out.haveMessage = true;
                } else if (key == "msg") {
                    // Held back, like name below, because message or tag may still follow; the
                    // choice is made after the loop.
                    msg = std::move(v), haveMsg = true;
                } else if (key == "hostname" || key == "host") {
                    out.host = std::move(v);
                } else if (key == "pid") {
                    out.pid = std::move(v);
                } else if (key == "tag") {
                    out.tag = std::move(v);
                } else if (key == "name") {
                    name = std::move(v), haveName = true;
                } else if (key == "facility") {
                    out.facility = clogtools::facilityNumber(v);
                }
            } else if (wanted && (r.peek() == '-' || std::isdigit(static_cast<unsigned char>(r.peek())))) {
                double v;
                if (!r.number(&v)) return false;
                int64_t us;
                if (key == "level") {
                    if (!bySeverity) out.severity = levelSeverity(v);
                } else if (key == "severity") {
                    // Here the number is a syslog severity already, unlike level: 3 stays 3, while
                    // 8 or 2.5 gives -1.
                    out.severity = v >= 0 && v <= 7 && std::floor(v) == v ? static_cast<int>(v) : -1;
                    bySeverity = true;
                } else if ((key == "time" || key == "timestamp") && !out.haveTime && epochMs(v, &us)) {
                    out.haveTime = true, out.timeUs = us;
                } else if (key == "pid") {
                    out.pid = numberText(v);
                }
            } else if (!r.value(1)) {
                // Reached for members not wanted and for wanted ones holding true, false, null, an
                // object or an array, whose fields keep what they had.
                return false;
            }
            r.space();
            if (r.eat('}')) break;
            if (!r.eat(',')) return false;
        }
    }
    r.space();
    // Anything after the object but white space fails, so two objects on one line are no record.
    if (!r.atEnd()) return false;
    // pino's msg when there is no message; its logger name as the tag.
    if (!out.haveMessage && haveMsg) out.message = std::move(msg), out.haveMessage = true;
    // An empty tag gives way to the name, whereas an empty message counts as present and keeps msg
    // out.
    if (out.tag.empty() && haveName) out.tag = std::move(name);
    return true;
}

} // namespace ringcat
