// The inline half of the format: the record header decoders every walk runs
// at each slot, the record headers and slot images the appender builds for
// every chunk, and the memory kernels they use. Declarations of the rest are
// in format.h.
#ifndef CLOG_SLOTIMAGE_H
#define CLOG_SLOTIMAGE_H

#include "format.h"
#include "hexwords.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace clogfmt {

// ---- Big-endian fields ----

inline void putBE32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void putBE16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline uint32_t getBE32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t getBE16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// ---- Record headers ----

// Decodes a record header from the first bytes of a slot image (16 in the
// text form, 8 in the binary form); the image is not changed. Inline, since
// every walk decodes a header at each step.
inline ClogRecHeader decodeRecHeader(const char *image, bool isText) {
    if (!isText) {
        const auto *p = reinterpret_cast<const unsigned char *>(image);
        return ClogRecHeader{getBE32(p), getBE16(p + kBinLenAt)};
    }
    uint32_t seq, len;
    if (image[kTextSeqSpaceAt] == ' ' && image[kTextLenSpaceAt] == ' ' && writtenHex<8>(image + kTextSeqAt, &seq) &&
        writtenHex<4>(image + kTextLenAt, &len))
        return ClogRecHeader{seq, static_cast<uint16_t>(len)};
    return decodeOddTextHeader(image);
}

// The sequence number of a record header that carries one plainly (in the
// text form: eight digits as the appender writes them, then the space), as
// decodeRecHeader would decode it; false for a blank slot, and for any
// header only the full decoding can read.
inline bool writtenSeq(const char *image, bool isText, uint32_t *seq) {
    if (isText) return image[kTextSeqSpaceAt] == ' ' && writtenHex<8>(image + kTextSeqAt, seq);
    const auto *p = reinterpret_cast<const unsigned char *>(image);
    *seq = getBE32(p);
    return *seq != 0 || getBE16(p + kBinLenAt) != 0;
}

// Record headers of consecutive chunks of the text form, as the appender
// writes them. Where the machine allows, the header is composed as two
// words, and the digits of a number's upper 24 bits and those of a length,
// which mostly stay from one slot to the next, are worked out again only
// when they change.
class TextHeaders {
public:
    void compose(unsigned char *image, uint32_t seq, uint16_t len) {
#if CLOG_FAST_HEX
        if (!numberKnown_ || seq >> 8 != high_) {
            high_ = seq >> 8;
            upper_ = hexDigits<8>(seq) & 0x0000ffffffffffffull;
            numberKnown_ = true;
        }
        if (!lengthKnown_ || len != len_) {
            len_ = len;
            tail_ = uint64_t{' '} << 8 | uint64_t{hexDigits<4>(len)} << 16 | uint64_t{' '} << 48 |
                    uint64_t{']'} << 56;
            lengthKnown_ = true;
        }
        // "[", the first seven digits; the eighth, " ", the length, " ]".
        const uint64_t digits = upper_ | uint64_t{kHexPairs.of[seq & 0xff]} << 48;
        const uint64_t first = uint64_t{'['} | digits << 8, second = digits >> 56 | tail_;
        std::memcpy(image, &first, 8);
        std::memcpy(image + 8, &second, 8);
#else
        char *const c = reinterpret_cast<char *>(image);
        c[kTextRecOpenAt] = '[';
        putHex<8>(c + kTextSeqAt, seq);
        c[kTextSeqSpaceAt] = ' ';
        putHex<4>(c + kTextLenAt, len);
        c[kTextLenSpaceAt] = ' ';
        c[kTextRecCloseAt] = ']';
#endif
    }

private:
#if CLOG_FAST_HEX
    bool numberKnown_ = false, lengthKnown_ = false;
    uint32_t high_ = 0;
    uint16_t len_ = 0;
    uint64_t upper_ = 0, tail_ = 0;
#endif
};

// ---- The mark ----

inline bool isHeadlessMark(const char *recHeader, bool isText) {
    const size_t *at = isText ? kTextHeadlessAt : kBinHeadlessAt;
    return recHeader[at[0]] == kHeadlessOpen && recHeader[at[1]] == kHeadlessClose;
}

// Sets the mark in a record header image the caller is building.
inline void setHeadlessMark(char *recHeader, bool isText) {
    const size_t *at = isText ? kTextHeadlessAt : kBinHeadlessAt;
    recHeader[at[0]] = kHeadlessOpen;
    recHeader[at[1]] = kHeadlessClose;
}

// ---- Slot images ----

namespace detail {

// One block of 16 bytes.
inline void copyBlock(char *dst, const char *src) { std::memcpy(dst, src, 16); }

// Copies n bytes as blocks of 16, the last one ending at n (where it
// overlaps the one before, it stores the same bytes again): loads and
// stores back to back, no call, and nothing read or written outside the n
// bytes. Up to 128 bytes (the usual slots and lines) are copied by straight
// code, entered at the block count.
inline void copyBytes(char *dst, const char *src, size_t n) {
    if (n < 16) {
        if (n >= 8) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + n - 8, src + n - 8, 8);
        } else {
            for (size_t i = 0; i < n; ++i) dst[i] = src[i];
        }
        return;
    }
    for (; n > 128; dst += 128, src += 128, n -= 128)
        for (int i = 0; i < 128; i += 16) copyBlock(dst + i, src + i);
    // n is 1 to 128 here; below 16 only after whole blocks of 128, which the
    // last block then overlaps.
    switch ((n - 1) / 16) {
    case 7: copyBlock(dst + 96, src + 96); [[fallthrough]];
    case 6: copyBlock(dst + 80, src + 80); [[fallthrough]];
    case 5: copyBlock(dst + 64, src + 64); [[fallthrough]];
    case 4: copyBlock(dst + 48, src + 48); [[fallthrough]];
    case 3: copyBlock(dst + 32, src + 32); [[fallthrough]];
    case 2: copyBlock(dst + 16, src + 16); [[fallthrough]];
    case 1: copyBlock(dst, src); [[fallthrough]];
    default: break;
    }
    copyBlock(dst + n - 16, src + n - 16);
}

// Fills [p, end) with c, in blocks of 16 where at least 16 bytes before end
// may be written over (floor: the lowest address that may): the last block
// then ends at end and may cover bytes before p, which the caller writes
// after.
inline void fillTo(char *p, char *end, char c, const char *floor) {
    if (p >= end) return;
    if (end - floor < 16) {
        std::memset(p, c, static_cast<size_t>(end - p));
        return;
    }
    char block[16];
    std::memset(block, c, sizeof block);
    for (; end - p > 16; p += 16) std::memcpy(p, block, 16);
    std::memcpy(end - 16, block, 16);
}

} // namespace detail

// Builds the L-byte slot image of one chunk in `image`: `take` text bytes of
// a line with `remaining` bytes still to store (take = remaining for a final
// chunk, at most F; else exactly K, and the chunk is continued). Fill and
// markers first, the text, the header last: the fill's blocks may cover bytes
// written after them.
inline void buildSlot(char *image, uint32_t L, bool isText, TextHeaders &headers, uint32_t seq, size_t remaining,
                      const char *text, size_t take) {
    const bool continued = take < remaining;
    const uint16_t len = static_cast<uint16_t>(remaining + 1);
    const uint32_t H = isText ? kTextRecHeader : kBinRecHeader;
    // The header, worked out before anything is stored.
    alignas(8) unsigned char header[kTextRecHeader];
    if (isText) {
        headers.compose(header, seq, len);
    } else {
        putBE32(header, seq);
        putBE16(header + kBinLenAt, len);
        header[kBinRecPadAt] = header[kBinRecPadAt + 1] = 0;
    }
    if (continued) {
        detail::copyBytes(image + H, text, take);
        image[L - 3] = kMarker[0];
        image[L - 2] = kMarker[1];
        image[L - 1] = '\n';
    } else if (isText) {
        detail::fillTo(image + H + take, image + L - 1, kTextFill, image);
        detail::copyBytes(image + H, text, take);
        image[L - 1] = '\n';
    } else {
        // The binary form's newline follows the text, the fill ends the slot.
        detail::fillTo(image + H + take + 1, image + L, kBinFill, image);
        detail::copyBytes(image + H, text, take);
        image[H + take] = '\n';
    }
    std::memcpy(image, header, H);
}

} // namespace clogfmt

#endif
