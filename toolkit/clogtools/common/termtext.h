// Text for a terminal: bytes another user stored must never reach it as
// control sequences.
#ifndef CLOGTOOLS_TERMTEXT_H
#define CLOGTOOLS_TERMTEXT_H

#include "clogtools.h"

#include <string>

namespace clogtools {

// Appends text as a terminal shows it harmlessly: printable ASCII, tab and
// well-formed UTF-8 as they are; the other C0 control bytes, DEL, the C1
// controls (U+0080 to U+009F) and every byte that is not part of
// well-formed UTF-8 as \xHH, one per byte.
inline void appendForTerminal(std::string &out, const char *text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        const unsigned char c = p[i];
        size_t n = c == '\t' || (c >= 0x20 && c < 0x7f) ? 1 : 0;
        if (c >= 0x80) {
            n = utf8SequenceLength(p + i, len - i);
            if (c == 0xc2 && n == 2 && p[i + 1] < 0xa0) n = 0; // C1, encoded
        }
        if (n > 0) {
            out.append(text + i, n);
            i += n;
            continue;
        }
        // A C1 control goes as both its bytes.
        const size_t bad = c == 0xc2 && i + 1 < len && p[i + 1] >= 0x80 && p[i + 1] < 0xa0 ? 2 : 1;
        for (size_t k = 0; k < bad; ++k) {
            out += "\\x";
            out += hex[p[i + k] >> 4];
            out += hex[p[i + k] & 0xf];
        }
        i += bad;
    }
}

} // namespace clogtools

#endif
