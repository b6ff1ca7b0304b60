// The circular log file format: offsets, sizes and fill bytes of both forms,
// and the encoders and decoders of the file header, the record headers, the
// slot images and the mark. The library and the commands that check or
// rewrite a log use these, and no copy of them. FORMAT.md (beside this file)
// describes the format as a whole.
//
// Nothing here touches a file or a handle: every function works on bytes the
// caller holds. The decoders a walk runs at every slot, and the slot image
// the appender builds for every chunk, are inline.
#ifndef CLOG_FORMAT_H
#define CLOG_FORMAT_H

#include "hexwords.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Decoded headers.
struct ClogFileHeader {
    uint32_t magic;      // kBinMagic after decoding either form
    uint32_t fileSize;   // S, the size the header states
    uint16_t lineLength; // L, the slot length
};

struct ClogRecHeader {
    uint32_t seq;
    uint16_t len; // text bytes still to store from this slot on, plus 1
};

// Hex fields as the format writes and the library reads them.
// clogULToHexStr writes 2 * nbytes digits of the low bits and a NUL.
void clogULToHexStr(uint32_t value, char *buf, int nbytes);
// Reads up to the first NUL, without validation: a character below 'A'
// counts as its distance from '0', an upper-case letter from 'A' - 10, any
// other from 'a' - 10.
uint32_t clogHexStrToUL(const char *str);
// clogHexStrToUL that stops at a NUL or after n bytes, whichever comes first.
uint32_t clogHexSpanToUL(const char *str, size_t n);
void clogReplaceChars(char *buf, char from, char to, int n);

namespace clogfmt {

// ---- Constants ----

// Text form: an 84-byte header, a newline, then the slots.
constexpr uint32_t kTextHeader = 84;
constexpr uint32_t kTextSlotsAt = 85;
constexpr char kTextMagic[] = "#!clog";
constexpr size_t kTextMagicLen = 6;
constexpr size_t kTextSizeAt = 7;       // 8 hex digits
constexpr size_t kTextLineLenAt = 16;   // 4 hex digits
constexpr size_t kTextTimeAt = 21;      // 8 hex digits
constexpr size_t kTextBannerAt = 30;    // newline, then the banner
// 52 characters: it fills the header up to its closing space at offset 83.
constexpr char kTextBanner[] = "This file is a fixed-size circular log - DO NOT EDIT";
static_assert(sizeof(kTextBanner) - 1 == 52, "the banner fills offsets 31 to 82");

// Binary form: a 12-byte header (magic, size, slot length, 2 unused bytes).
constexpr uint32_t kBinHeader = 12;
constexpr uint32_t kBinMagic = 0x18675309u;

// A retired log (FORMAT.md, "Retired logs"): the first byte of the magic, in
// either form, becomes this one. No form's magic begins so, so every header
// check finds the file changed; the rest of the file is left as it was.
constexpr unsigned char kRetiredByte = 'R';

// The header bytes that identify a log: the first 30 of the text form (up to
// the space after the creation time), the first 10 of the binary form.
constexpr size_t kTextHeaderId = 30;
constexpr size_t kBinHeaderId = 10;

// Record headers. Text: "[" seq(8) " " len(4) " " "]"; binary: seq(4, big
// endian) len(2, big endian) and two zero bytes.
constexpr uint32_t kTextRecHeader = 16;
constexpr size_t kTextSeqAt = 1;
constexpr size_t kTextLenAt = 10;
constexpr uint32_t kBinRecHeader = 8;
constexpr char kBlankRecHeader[] = "[              ]";

// The mark of a line's first surviving chunk once its first chunks were
// overwritten, in bytes no reader of the format examines: the brackets of a
// text-form record header become braces, the two zero bytes of a binary one
// become the same two characters.
constexpr char kHeadlessOpen = '{';
constexpr char kHeadlessClose = '}';
constexpr size_t kTextHeadlessAt[2] = {0, 15};
constexpr size_t kBinHeadlessAt[2] = {6, 7};

// Smallest usable slots: a record header and the newline.
constexpr uint32_t kTextMinSlot = 17;
constexpr uint32_t kBinMinSlot = 9;
constexpr uint32_t kMaxSlot = 65535;

// Text after a final chunk is padded with dots (text form) or zeros (binary
// form); a continued chunk ends with space, backslash and the newline.
constexpr char kTextFill = '.';
constexpr char kBinFill = '\0';
constexpr char kMarker[2] = {' ', '\\'};

// The longest line a first chunk's 16-bit length field can describe.
constexpr size_t kMaxLine = 65534;

// ---- Geometry of a form ----

inline uint32_t slotsAt(bool isText) { return isText ? kTextSlotsAt : kBinHeader; }
inline uint32_t recHeaderSize(bool isText) { return isText ? kTextRecHeader : kBinRecHeader; }
inline uint32_t minSlot(bool isText) { return isText ? kTextMinSlot : kBinMinSlot; }
// F: text bytes of a final chunk; K: text bytes of a continued chunk. Both
// may be zero or negative in tiny slots.
inline long finalCapacity(uint32_t L, bool isText) { return static_cast<long>(L) - static_cast<long>(minSlot(isText)); }
inline long continuedCapacity(uint32_t L, bool isText) { return finalCapacity(L, isText) - 2; }
// The slots a line of n text bytes takes (1 for an empty one); 0 when no
// slot this small can hold it.
uint64_t slotsForLine(size_t n, uint32_t L, bool isText);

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

// ---- File header ----

// The 84-byte text header (without the newline that follows it): magic,
// size, slot length, creation time, the banner, spaces between.
void buildTextHeader(char *image, uint32_t size, uint16_t L, uint32_t createTime);
// The 12-byte binary header, its two unused bytes zero.
void buildBinHeader(unsigned char *image, uint32_t size, uint16_t L);
// Decodes a header block of `have` bytes (up to 84 are looked at; bytes past
// `have` count as NUL), as the library reads it: the binary form by its
// magic; else the text form, whose first word must be exactly "#!clog" and
// whose fields are read without validation, each within the block. 0, or 7
// (CLOG_ERR_NOTCLOG) for neither form.
int decodeHeader(const unsigned char *block, size_t have, ClogFileHeader *hdr, uint32_t *createTime,
                 int *isTextFormat);

// ---- Record headers ----

// A text-form record header that is not as the appender writes it (a blank
// slot, other digits, a damaged header), read field by field without
// validation, each field ending at a space, a NUL or the end of the 16 bytes.
ClogRecHeader decodeOddTextHeader(const char *image);

// Decodes a record header from the first bytes of a slot image (16 in the
// text form, 8 in the binary form); the image is not changed. Inline, since
// every walk decodes a header at each step.
inline ClogRecHeader decodeRecHeader(const char *image, bool isText) {
    if (!isText) {
        const auto *p = reinterpret_cast<const unsigned char *>(image);
        return ClogRecHeader{getBE32(p), getBE16(p + 4)};
    }
    uint32_t seq, len;
    if (image[9] == ' ' && image[14] == ' ' && writtenHex<8>(image + kTextSeqAt, &seq) &&
        writtenHex<4>(image + kTextLenAt, &len))
        return ClogRecHeader{seq, static_cast<uint16_t>(len)};
    return decodeOddTextHeader(image);
}

// The sequence number of a record header that carries one plainly (in the
// text form: eight digits as the appender writes them, then the space), as
// decodeRecHeader would decode it; false for a blank slot, and for any
// header only the full decoding can read.
inline bool writtenSeq(const char *image, bool isText, uint32_t *seq) {
    if (isText) return image[9] == ' ' && writtenHex<8>(image + kTextSeqAt, seq);
    const auto *p = reinterpret_cast<const unsigned char *>(image);
    *seq = getBE32(p);
    return *seq != 0 || getBE16(p + 4) != 0;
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
        c[0] = '[';
        putHex<8>(c + kTextSeqAt, seq);
        c[9] = ' ';
        putHex<4>(c + kTextLenAt, len);
        c[14] = ' ';
        c[15] = ']';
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

// Writes the record header of one chunk (16 bytes text, 8 binary) at image.
void encodeRecHeader(char *image, bool isText, uint32_t seq, uint16_t len);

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

// Sets the mark in a record header other processes may be reading (a slot
// in a shared mapping): both bytes by one store, so that a writer killed here
// leaves the mark whole or absent, never half of it. Byte by byte, as a
// compiler would turn a copy into, a kill could land between the two.
void storeHeadlessMark(char *recHeader, bool isText);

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
        putBE16(header + 4, len);
        header[6] = header[7] = 0;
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

// The slot image of a blank slot (never written): L bytes.
void buildBlankSlot(char *image, uint32_t L, bool isText);

// The slot images of one whole line of n text bytes numbered seq, one after
// another from `out`, which has room for slotsForLine(n, L, isText) slots;
// with `headless` the first chunk carries the mark. How many slots were
// written (0 when the line cannot be stored in slots this small).
uint64_t buildLineSlots(char *out, uint32_t L, bool isText, uint32_t seq, const char *text, size_t n,
                        bool headless);

// ---- Checking one slot ----

enum class SlotKind {
    Blank,     // never written since creation
    Final,     // the last chunk of a line
    Continued, // a chunk the next slot goes on from
    Damaged,   // no chunk can be read from it
};

// What a strict check of one slot found wrong, one bit each.
enum SlotFault : unsigned {
    kFaultBrackets = 1u << 0,   // the header is neither bracketed nor marked (binary: bytes 6, 7)
    kFaultFields = 1u << 1,     // no number and length field as the appender writes them
    kFaultBlankMark = 1u << 2,  // a blank slot carries the mark
    kFaultBlankFill = 1u << 3,  // a blank slot holds bytes other than its fill
    kFaultZeroLength = 1u << 4, // the length field is 0 in a slot carrying a number
    kFaultTextNewline = 1u << 5, // the text holds a newline
    kFaultFill = 1u << 6,       // text bytes where a final chunk's fill should be
    kFaultTooSmall = 1u << 7,   // the length says the line goes on, in slots too small for that
    kFaultNoMarker = 1u << 8,   // the length says the line goes on, but there is no marker
};

struct SlotCheck {
    SlotKind kind = SlotKind::Damaged;
    unsigned faults = 0;  // SlotFault bits; 0 for a sound slot
    bool haveFields = false; // seq and len were decoded
    uint32_t seq = 0;
    uint16_t len = 0;
    bool marked = false;  // the header carries the mark
};

// Checks the L bytes of one slot on their own, strictly: the header as the
// appender writes it (lower-case digits, the spaces, brackets or the mark),
// the text, the fill and the markers. A slot whose faults leave no chunk to
// read is Damaged; a fault in its text or fill keeps the kind it has.
SlotCheck checkSlot(const char *slot, uint32_t L, bool isText);

// The fault's short name ("record-header", "mark", "fill", "length", "text")
// and a sentence saying what is wrong, for one bit of SlotCheck::faults.
const char *slotFaultName(SlotFault fault);
std::string slotFaultText(SlotFault fault, const SlotCheck &check, bool isText);

} // namespace clogfmt

#endif
