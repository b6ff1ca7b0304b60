// Hex fields of record headers worked on a word at a time, where the bytes
// lie little-endian; their portable twins elsewhere. Defining CLOG_PORTABLE
// (the CMake option of that name) builds the twins here too, so that they
// are tested.
#ifndef CLOG_HEXWORDS_H
#define CLOG_HEXWORDS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(CLOG_PORTABLE)
#define CLOG_FAST_HEX 1
#else
#define CLOG_FAST_HEX 0
#endif

namespace clogfmt {

constexpr char kHexDigits[] = "0123456789abcdef";

// The digits the format writes, "0" to "9" and "a" to "f", n of them (8 or
// 4) at p, most significant first: their value, or false when a byte is not
// one of them.
template <int n>
inline bool writtenHex(const char *p, uint32_t *out) {
#if CLOG_FAST_HEX
    using Word = std::conditional_t<n == 8, uint64_t, uint32_t>;
    constexpr Word ones = static_cast<Word>(0x0101010101010101ull), high = ones * 0x80;
    Word x;
    std::memcpy(&x, p, sizeof x); // the first digit in the lowest byte
    // The value of each byte as a digit (0 to 24 whatever the byte), then
    // that value written again: only the digits come back as they were.
    Word v = (x & ones * 0x0f) + (x >> 6 & ones) * 9;
    const Word above9 = (v + ones * 0x76) >> 7 & ones;
    if (((v + ones * 0x70) & high) != 0 || v + ones * '0' + above9 * 39 != x) return false;
    // Pairs of digit values, then quads, most significant first.
    v = (v << 4 | v >> 8) & static_cast<Word>(0x00ff00ff00ff00ffull);
    v = (v << 8 | v >> 16) & static_cast<Word>(0x0000ffff0000ffffull);
    if constexpr (n == 8) v = v << 16 | v >> 32;
    *out = static_cast<uint32_t>(v);
    return true;
#else
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int c = static_cast<unsigned char>(p[i]);
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
#endif
}

// Writes the n (8 or 4) lower-case digits of the low bits of v at p, most
// significant first; no NUL.
template <int n>
inline void putHex(char *p, uint32_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 4) p[i] = kHexDigits[v & 0xf];
}

#if CLOG_FAST_HEX
// The n (8 or 4) lower-case hex digits of v, most significant first: the
// first in the lowest byte of the word.
template <int n>
inline std::conditional_t<n == 8, uint64_t, uint32_t> hexDigits(uint32_t v) {
    using Word = std::conditional_t<n == 8, uint64_t, uint32_t>;
    constexpr Word ones = static_cast<Word>(0x0101010101010101ull);
    constexpr Word evenBytes = static_cast<Word>(0x00ff00ff00ff00ffull);
    // The bytes of v, most significant first, each spread over two bytes:
    // its high digit's value, then its low digit's.
    Word x;
    if constexpr (n == 8) {
        x = __builtin_bswap32(v);
        x = (x | x << 16) & 0x0000ffff0000ffffull;
    } else {
        x = __builtin_bswap16(static_cast<uint16_t>(v));
    }
    x = (x | x << 8) & evenBytes;
    x = (x >> 4 & ones * 0x0f & evenBytes) | (x & ones * 0x0f & evenBytes) << 8;
    // Digit values to digits: "0" to "9", and "a" on for 10 and more.
    return x + ones * '0' + ((x + ones * 6) >> 4 & ones) * ('a' - '0' - 10);
}

// The two digits of every byte value, the first in the low byte.
struct HexPairs {
    uint16_t of[256];
    constexpr HexPairs() : of() {
        for (int i = 0; i < 256; ++i)
            of[i] = static_cast<uint16_t>(kHexDigits[i >> 4] | kHexDigits[i & 15] << 8);
    }
};
inline constexpr HexPairs kHexPairs;
#endif

} // namespace clogfmt

#endif
