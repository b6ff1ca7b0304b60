// Small fixtures for the library's tests: a scratch directory, whole-file
// reads and writes, and slot images written straight into a log.
#ifndef CLOG_TESTUTIL_H
#define CLOG_TESTUTIL_H

#include "clog_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace clogtest {

// A fresh directory under TMPDIR (or /tmp), removed with its files.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/clogtest.XXXXXX";
        char *p = mkdtemp(&templ[0]);
        if (!p) std::abort();
        path_ = p;
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes of a file in place.
inline void patchFile(const std::string &path, size_t offset, const std::string &bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string hex(uint32_t v, int digits) {
    static const char d[] = "0123456789abcdef";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = d[v & 0xf];
    return s;
}

// The text-form slot image of a chunk: header with seq and len, the text,
// then either the continuation marker or dots, and the newline.
inline std::string textSlot(uint32_t L, uint32_t seq, uint16_t len, const std::string &text,
                            bool continued = false) {
    std::string s = "[" + hex(seq, 8) + " " + hex(len, 4) + " ]" + text;
    if (continued) {
        s.resize(L - 3, '.');
        s += " \\\n";
    } else {
        s.resize(L - 1, '.');
        s += "\n";
    }
    return s;
}

// A final text-form chunk holding a whole short line.
inline std::string textLine(uint32_t L, uint32_t seq, const std::string &text) {
    return textSlot(L, seq, static_cast<uint16_t>(text.size() + 1), text);
}

inline std::string blankTextSlot(uint32_t L) {
    std::string s = "[              ]";
    s.resize(L - 1, '.');
    return s + "\n";
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
inline std::string be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// The 12-byte binary-form header.
inline std::string binHeader(uint32_t fileSize, uint16_t L) {
    return be32(0x18675309u) + be32(fileSize) + be16(L) + std::string(2, '\0');
}

// A binary-form slot image: header, text, newline right after the text of a
// final chunk (zeros after it), or the marker and newline of a continued one.
inline std::string binSlot(uint32_t L, uint32_t seq, uint16_t len, const std::string &text,
                           bool continued = false) {
    std::string s = be32(seq) + be16(len) + std::string(2, '\0') + text;
    if (continued) {
        s.resize(L - 3, '\0');
        s += " \\\n";
    } else {
        s += "\n";
        s.resize(L, '\0');
    }
    return s;
}

inline std::string binLine(uint32_t L, uint32_t seq, const std::string &text) {
    return binSlot(L, seq, static_cast<uint16_t>(text.size() + 1), text);
}

inline std::string blankBinSlot(uint32_t L) { return std::string(L, '\0'); }

// Byte offset of slot i.
inline size_t textSlotAt(uint32_t L, uint32_t i) { return 85 + size_t{i} * L; }
inline size_t binSlotAt(uint32_t L, uint32_t i) { return 12 + size_t{i} * L; }

// Closes and frees a handle at the end of a scope.
struct Handle {
    ClogObject *h = clog_create();
    Handle() = default;
    ~Handle() { clog_destroy(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator ClogObject *() const { return h; }
    ClogObject *operator->() const { return h; }
};

} // namespace clogtest

#endif
