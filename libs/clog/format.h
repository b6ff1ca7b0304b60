// The circular log file format: offsets, sizes and fill bytes of both forms.
// FORMAT.md (beside this file) describes the format as a whole.
#ifndef CLOG_FORMAT_H
#define CLOG_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace clogfmt {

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

// Record headers. Text: "[" seq(8) " " len(4) " " "]"; binary: seq(4, big
// endian) len(2, big endian) and two zero bytes.
constexpr uint32_t kTextRecHeader = 16;
constexpr size_t kTextSeqAt = 1;
constexpr size_t kTextLenAt = 10;
constexpr uint32_t kBinRecHeader = 8;
constexpr char kBlankRecHeader[] = "[              ]";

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

constexpr char kHexDigits[] = "0123456789abcdef";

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

} // namespace clogfmt

#endif
