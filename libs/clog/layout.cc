// Encoders and decoders of the file format: hex fields, slot positions,
// record headers and the file header in both forms.
#include "clog_internal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace clogfmt;

void clogULToHexStr(uint32_t value, char *buf, int nbytes) {
    const int digits = 2 * nbytes;
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[value & 0xf];
        value >>= 4;
    }
    buf[digits] = '\0';
}

// No validation, as the format has always been read: a character below 'A'
// counts as its distance from '0', an upper-case letter from 'A' - 10, any
// other from 'a' - 10.
uint32_t clogHexSpanToUL(const char *str, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n && str[i] != '\0'; ++i) {
        const int c = static_cast<unsigned char>(str[i]);
        int digit;
        if (c < 'A')
            digit = c - '0';
        else if (c <= 'Z')
            digit = c - 55;
        else
            digit = c - 87;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

uint32_t clogHexStrToUL(const char *str) { return clogHexSpanToUL(str, SIZE_MAX); }

void clogReplaceChars(char *buf, char from, char to, int n) {
    if (from == to || n <= 0) return;
    for (int i = 0; i < n; ++i)
        if (buf[i] == from) buf[i] = to;
}

uint32_t clogAbsLineToPos(const ClogObject *h, uint32_t slot) {
    const uint32_t at = h->isTextFormat ? kTextSlotsAt : kBinHeader;
    if (h->numLines == 0) return at;
    // Most callers pass a slot already reduced: spare them the division.
    if (slot >= h->numLines) slot %= h->numLines;
    return slot * h->lineLength + at;
}

ClogRecHeader clogDecodeOddTextHeader(const char *image) {
    char hdr[kTextRecHeader];
    std::memcpy(hdr, image, sizeof hdr);
    clogReplaceChars(hdr, ' ', '\0', sizeof hdr);
    // Each field ends at the first NUL or at the end of the 16 bytes.
    ClogRecHeader rh;
    rh.seq = clogHexSpanToUL(hdr + kTextSeqAt, kTextRecHeader - kTextSeqAt);
    rh.len = static_cast<uint16_t>(clogHexSpanToUL(hdr + kTextLenAt, kTextRecHeader - kTextLenAt));
    return rh;
}

int clogDecodeHeader(const unsigned char *block, size_t have, ClogFileHeader *hdr,
                     uint32_t *createTime, int *isTextFormat) {
    char text[kTextHeader] = {};
    std::memcpy(text, block, have < kTextHeader ? have : kTextHeader);
    const auto *raw = reinterpret_cast<const unsigned char *>(text);
    if (getBE32(raw) == kBinMagic) {
        hdr->magic = kBinMagic;
        hdr->fileSize = getBE32(raw + 4);
        hdr->lineLength = getBE16(raw + 8);
        *createTime = 0;
        *isTextFormat = 0;
        return CLOG_OK;
    }
    hdr->magic = kBinMagic;
    clogReplaceChars(text, ' ', '\0', kTextHeader);
    hdr->fileSize = clogHexSpanToUL(text + kTextSizeAt, kTextHeader - kTextSizeAt);
    hdr->lineLength = static_cast<uint16_t>(clogHexSpanToUL(text + kTextLineLenAt, kTextHeader - kTextLineLenAt));
    if (strnlen(text, kTextHeader) != kTextMagicLen || std::memcmp(text, kTextMagic, kTextMagicLen) != 0)
        return CLOG_ERR_NOTCLOG;
    *createTime = clogHexSpanToUL(text + kTextTimeAt, kTextHeader - kTextTimeAt);
    *isTextFormat = 1;
    return CLOG_OK;
}

// Reads the header straight from the descriptor, which is at the start of the
// file. Bytes a short file does not deliver count as NUL.
int clogGetHeader(ClogObject *h, ClogFileHeader *hdr, uint32_t *createTime, int *isTextFormat) {
    unsigned char block[kTextHeader];
    size_t have = 0;
    while (have < sizeof block) {
        ssize_t n = ::read(h->fd, block + have, sizeof block - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CLOG_ERR_READPERM;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    const int rc = clogDecodeHeader(block, have, hdr, createTime, isTextFormat);
    if (rc == CLOG_OK) clogNoteHeader(h, block, *isTextFormat);
    return rc;
}

void clogNoteHeader(ClogObject *h, const unsigned char *block, int isTextFormat) {
    const size_t n = isTextFormat ? kClogTextHeaderId : kClogBinHeaderId;
    std::memcpy(h->headerImage, block, n);
    h->headerLen = static_cast<uint8_t>(n);
}

namespace {

ssize_t preadAll(int fd, unsigned char *buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const ssize_t n = ::pread(fd, buf + have, len - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// The header decoded and compared field by field with the handle's log:
// for a header that names the same log in other bytes (digits written by
// another program).
int compareDecoded(const ClogObject *h, const unsigned char *block, size_t have) {
    ClogFileHeader hdr;
    uint32_t createTime = 0;
    int isText = 0;
    if (clogDecodeHeader(block, have, &hdr, &createTime, &isText) != CLOG_OK) return CLOG_ERR_NOTCLOG;
    const bool same = isText == h->isTextFormat && hdr.fileSize == h->delegator.mapLength &&
                      hdr.lineLength == h->lineLength && createTime == h->createTime;
    return same ? CLOG_OK : CLOG_ERR_NOTCLOG;
}

} // namespace

namespace {

// Whether the n bytes (8 to 32) at a and b are the same: a few loads of 8
// bytes, the last ending at n, rather than a call.
bool sameBytes(const void *a, const void *b, size_t n) {
    const auto *p = static_cast<const unsigned char *>(a), *q = static_cast<const unsigned char *>(b);
    uint64_t diff = 0;
    for (size_t i = 0;; i += 8) {
        if (i + 8 > n) i = n - 8;
        uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        diff |= x ^ y;
        if (i + 8 == n) break;
    }
    return diff == 0;
}

} // namespace

// Where the method holds the file in memory (whole: the view of the file
// from its start, else NULL) the noted bytes are compared in place, a few
// loads; otherwise they are read with one pread, which leaves the method's
// own position and buffer alone.
int clogCheckHeader(ClogObject *h, const char *whole) {
    const size_t n = h->headerLen;
    if (n == 0) return CLOG_ERR_NOTCLOG;
    if (whole && n <= h->delegator.mapLength && sameBytes(whole, h->headerImage, n)) return CLOG_OK;
    unsigned char block[kTextHeader];
    const ssize_t got = preadAll(h->fd, block, sizeof block);
    if (got < 0) return -1;
    const size_t have = static_cast<size_t>(got);
    if (have >= n && std::memcmp(block, h->headerImage, n) == 0) return CLOG_OK;
    return compareDecoded(h, block, have);
}
