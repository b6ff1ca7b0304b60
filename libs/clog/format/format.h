// The circular log file format: offsets, sizes and fill bytes of both forms,
// and the declarations of the encoders and decoders of the file header, the
// record headers, the slot images and the mark. The library and the commands
// that check or rewrite a log use these, and no copy of them. FORMAT.md
// (beside the library's sources) describes the format as a whole.
//
// Nothing here touches a file or a handle: every function works on bytes the
// caller holds. The decoders a walk runs at every slot, and the slot image
// the appender builds for every chunk, are inline, in slotimage.h; the strict
// checks of the commands are in slotcheck.h.
#ifndef CLOG_FORMAT_H
#define CLOG_FORMAT_H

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

// Text form: an 84-byte header, a newline (at kTextHeader), then the slots.
// Each field is followed by a space.
constexpr uint32_t kTextHeader = 84;
constexpr uint32_t kTextSlotsAt = 85;
constexpr char kTextMagic[] = "#!clog";
constexpr size_t kTextMagicLen = 6;
constexpr size_t kTextMagicSpaceAt = 6;
constexpr size_t kTextSizeAt = 7;       // 8 hex digits
constexpr size_t kTextSizeSpaceAt = 15;
constexpr size_t kTextLineLenAt = 16;   // 4 hex digits
constexpr size_t kTextLineLenSpaceAt = 20;
constexpr size_t kTextTimeAt = 21;      // 8 hex digits
constexpr size_t kTextTimeSpaceAt = 29;
constexpr size_t kTextBannerAt = 30;    // newline, then the banner
constexpr size_t kTextBannerTextAt = 31;
constexpr size_t kTextBannerSpaceAt = 83;
// Every space between the text header's fields, in order.
constexpr size_t kTextHeaderSpaces[] = {kTextMagicSpaceAt, kTextSizeSpaceAt, kTextLineLenSpaceAt, kTextTimeSpaceAt,
                                        kTextBannerSpaceAt};
// 52 characters: it fills the header up to its closing space at offset 83.
constexpr char kTextBanner[] = "This file is a fixed-size circular log - DO NOT EDIT";
static_assert(kTextBannerTextAt + sizeof(kTextBanner) - 1 == kTextBannerSpaceAt, "the banner ends at its space");

// Binary form: a 12-byte header of big-endian numbers (magic, size, slot
// length, 2 unused bytes).
constexpr uint32_t kBinHeader = 12;
constexpr uint32_t kBinMagic = 0x18675309u;
constexpr size_t kBinMagicAt = 0;   // 4 bytes
constexpr size_t kBinSizeAt = 4;    // 4 bytes
constexpr size_t kBinLineLenAt = 8; // 2 bytes
constexpr size_t kBinUnusedAt = 10; // 2 bytes, 0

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
constexpr size_t kTextRecOpenAt = 0;
constexpr size_t kTextSeqAt = 1;        // 8 hex digits
constexpr size_t kTextSeqSpaceAt = 9;
constexpr size_t kTextLenAt = 10;       // 4 hex digits
constexpr size_t kTextLenSpaceAt = 14;
constexpr size_t kTextRecCloseAt = 15;
constexpr uint32_t kBinRecHeader = 8;
constexpr size_t kBinSeqAt = 0;         // 4 bytes
constexpr size_t kBinLenAt = 4;         // 2 bytes
constexpr size_t kBinRecPadAt = 6;      // 2 bytes, 0 (or the mark)
constexpr char kBlankRecHeader[] = "[              ]";

// The mark of a line's first surviving chunk once its first chunks were
// overwritten, in bytes no reader of the format examines: the brackets of a
// text-form record header become braces, the two zero bytes of a binary one
// become the same two characters.
constexpr char kHeadlessOpen = '{';
constexpr char kHeadlessClose = '}';
constexpr size_t kTextHeadlessAt[2] = {kTextRecOpenAt, kTextRecCloseAt};
constexpr size_t kBinHeadlessAt[2] = {kBinRecPadAt, kBinRecPadAt + 1};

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
// Where slot i of a log of L-byte slots begins in its file.
inline uint64_t slotOffset(bool isText, uint32_t L, uint32_t i) { return slotsAt(isText) + uint64_t{i} * L; }
inline uint32_t recHeaderSize(bool isText) { return isText ? kTextRecHeader : kBinRecHeader; }
inline uint32_t minSlot(bool isText) { return isText ? kTextMinSlot : kBinMinSlot; }
// F: text bytes of a final chunk; K: text bytes of a continued chunk. Both
// may be zero or negative in tiny slots.
inline long finalCapacity(uint32_t L, bool isText) { return static_cast<long>(L) - static_cast<long>(minSlot(isText)); }
inline long continuedCapacity(uint32_t L, bool isText) { return finalCapacity(L, isText) - 2; }
// The slots a line of n text bytes takes (1 for an empty one); 0 when no
// slot this small can hold it.
uint64_t slotsForLine(size_t n, uint32_t L, bool isText);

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

// Writes the record header of one chunk (16 bytes text, 8 binary) at image.
void encodeRecHeader(char *image, bool isText, uint32_t seq, uint16_t len);

// ---- The mark ----

// Sets the mark in a record header other processes may be reading (a slot
// in a shared mapping): both bytes by one store, so that a writer killed here
// leaves the mark whole or absent, never half of it. Byte by byte, as a
// compiler would turn a copy into, a kill could land between the two.
void storeHeadlessMark(char *recHeader, bool isText);

// ---- Slot images ----

// The slot image of a blank slot (never written): L bytes.
void buildBlankSlot(char *image, uint32_t L, bool isText);

// The slot images of one whole line of n text bytes numbered seq, one after
// another from `out`, which has room for slotsForLine(n, L, isText) slots;
// with `headless` the first chunk carries the mark. How many slots were
// written (0 when the line cannot be stored in slots this small).
uint64_t buildLineSlots(char *out, uint32_t L, bool isText, uint32_t seq, const char *text, size_t n,
                        bool headless);

} // namespace clogfmt

#endif
