// The format's encoders and decoders that no walk runs at every slot: hex
// fields, the file header in both forms, odd record headers, whole lines of
// slots, and the mark by one store. (The strict check of one slot, which
// only the commands use, is in slotcheck.cc.)
#include "format.h"
#include "slotimage.h"

#include "clog.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace clogfmt;

// Digits are filled from the last one back, so a value too wide for the field loses its upper
// digits: 0x1a2b with nbytes 1 gives "2b". The buffer needs 2 * nbytes + 1 bytes.
void clogULToHexStr(uint32_t value, char *buf, int nbytes) {
    const int digits = 2 * nbytes;
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = kHexDigits[value & 0xf];
        value >>= 4;
    }
    buf[digits] = '\0';
}

uint32_t clogHexSpanToUL(const char *str, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n && str[i] != '\0'; ++i) {
        // Taken as unsigned, so a byte above 0x7f falls to the last branch, not the first.
        const int c = static_cast<unsigned char>(str[i]);
        int digit;
        if (c < 'A')
            digit = c - '0';
        else if (c <= 'Z')
            digit = c - 55;
        else
            digit = c - 87;
        // No digit is refused: one below '0' wraps modulo 2^32, and past eight digits only the low
        // 32 bits remain.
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

namespace clogfmt {

// With L = 80 in the text form F is 63 and K is 61: 63 bytes take one slot, 64 take two (61 + 3),
// and 200 take 1 + (137 + 60) / 61 = 4.
uint64_t slotsForLine(size_t n, uint32_t L, bool isText) {
    const long F = finalCapacity(L, isText), K = continuedCapacity(L, isText);
    if (F >= 0 && n <= static_cast<size_t>(F)) return 1;
    // Without room in a continued chunk a longer line would never advance. Past this test F is at
    // least 3, so the casts and the subtraction below cannot wrap.
    if (K < 1) return 0;
    const uint64_t rest = n - static_cast<size_t>(F), k = static_cast<uint64_t>(K);
    return 1 + (rest + k - 1) / k;
}

// ---- File header ----

void buildTextHeader(char *image, uint32_t size, uint16_t L, uint32_t createTime) {
    std::memset(image, 0, kTextHeader);
    std::memcpy(image, kTextMagic, kTextMagicLen);
    clogULToHexStr(size, image + kTextSizeAt, 4);
    clogULToHexStr(L, image + kTextLineLenAt, 2);
    clogULToHexStr(createTime, image + kTextTimeAt, 4);
    image[kTextBannerAt] = '\n';
    // The copy includes the banner's NUL, which lands on offset 83, the header's last byte.
    std::memcpy(image + kTextBannerAt + 1, kTextBanner, sizeof kTextBanner);
    // Has to come last: it turns the gaps and the NULs that ended each hex field (offsets 15, 20
    // and 29) into the separating spaces.
    clogReplaceChars(image, '\0', ' ', kTextHeader);
}

void buildBinHeader(unsigned char *image, uint32_t size, uint16_t L) {
    putBE32(image + kBinMagicAt, kBinMagic);
    putBE32(image + kBinSizeAt, size);
    putBE16(image + kBinLineLenAt, L);
    image[kBinUnusedAt] = image[kBinUnusedAt + 1] = 0;
}

int decodeHeader(const unsigned char *block, size_t have, ClogFileHeader *hdr, uint32_t *createTime,
                 int *isTextFormat) {
    char text[kTextHeader] = {};
    std::memcpy(text, block, have < kTextHeader ? have : kTextHeader);
    const auto *raw = reinterpret_cast<const unsigned char *>(text);
    if (getBE32(raw + kBinMagicAt) == kBinMagic) {
        hdr->magic = kBinMagic;
        hdr->fileSize = getBE32(raw + kBinSizeAt);
        hdr->lineLength = getBE16(raw + kBinLineLenAt);
        *createTime = 0;
        *isTextFormat = 0;
        return CLOG_OK;
    }
    hdr->magic = kBinMagic;
    // Undoes the last step of buildTextHeader, so that each field ends at a NUL again.
    clogReplaceChars(text, ' ', '\0', kTextHeader);
    hdr->fileSize = clogHexSpanToUL(text + kTextSizeAt, kTextHeader - kTextSizeAt);
    hdr->lineLength = static_cast<uint16_t>(clogHexSpanToUL(text + kTextLineLenAt, kTextHeader - kTextLineLenAt));
    // The length test wants a space or NUL right after the magic, so a longer first word is
    // refused. By now hdr is already filled in; createTime and isTextFormat are left alone on this
    // failure.
    if (strnlen(text, kTextHeader) != kTextMagicLen || std::memcmp(text, kTextMagic, kTextMagicLen) != 0)
        return CLOG_ERR_NOTCLOG;
    *createTime = clogHexSpanToUL(text + kTextTimeAt, kTextHeader - kTextTimeAt);
    *isTextFormat = 1;
    return CLOG_OK;
}

// ---- Record headers ----

ClogRecHeader decodeOddTextHeader(const char *image) {
    char hdr[kTextRecHeader];
    std::memcpy(hdr, image, sizeof hdr);
    clogReplaceChars(hdr, ' ', '\0', sizeof hdr);
    ClogRecHeader rh;
    rh.seq = clogHexSpanToUL(hdr + kTextSeqAt, kTextRecHeader - kTextSeqAt);
    rh.len = static_cast<uint16_t>(clogHexSpanToUL(hdr + kTextLenAt, kTextRecHeader - kTextLenAt));
    return rh;
}

void encodeRecHeader(char *image, bool isText, uint32_t seq, uint16_t len) {
    if (isText) {
        TextHeaders().compose(reinterpret_cast<unsigned char *>(image), seq, len);
        return;
    }
    auto *p = reinterpret_cast<unsigned char *>(image);
    putBE32(p + kBinSeqAt, seq);
    putBE16(p + kBinLenAt, len);
    p[kBinRecPadAt] = p[kBinRecPadAt + 1] = 0;
}

// ---- The mark ----

namespace {

// The header is read, changed and stored back whole, so nobody else may be writing it meanwhile:
// their bytes would be overwritten with the old ones.
template <size_t n>
void markInOneStore(char *p, const size_t *at) {
#if defined(__SSE2__)
    if constexpr (n == 16) {
        alignas(16) char mask[16] = {}, mark[16] = {};
        mask[at[0]] = mask[at[1]] = static_cast<char>(0xff);
        mark[at[0]] = kHeadlessOpen;
        mark[at[1]] = kHeadlessClose;
        auto *q = reinterpret_cast<__m128i *>(p);
        const __m128i v = _mm_loadu_si128(q);
        // The mask clears the two bracket bytes, the mark fills them, and the other 14 go back as
        // read.
        _mm_storeu_si128(q, _mm_or_si128(_mm_andnot_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(mask)), v),
                                         _mm_load_si128(reinterpret_cast<const __m128i *>(mark))));
        return;
    }
#endif
    char hdr[n];
    std::memcpy(hdr, p, n);
    hdr[at[0]] = kHeadlessOpen;
    hdr[at[1]] = kHeadlessClose;
    std::memcpy(p, hdr, n);
}

} // namespace

void storeHeadlessMark(char *recHeader, bool isText) {
    if (isText) markInOneStore<kTextRecHeader>(recHeader, kTextHeadlessAt);
    else markInOneStore<kBinRecHeader>(recHeader, kBinHeadlessAt);
}

// ---- Slot images ----

void buildBlankSlot(char *image, uint32_t L, bool isText) {
    if (!isText) {
        std::memset(image, 0, L);
        return;
    }
    std::memcpy(image, kBlankRecHeader, kTextRecHeader);
    // L must be at least kTextMinSlot, or this count wraps. For L = 80 the 63 dots fill offsets 16
    // to 78, leaving 79 for the newline.
    std::memset(image + kTextRecHeader, kTextFill, L - kTextMinSlot);
    image[L - 1] = '\n';
}

// n must not exceed kMaxLine: the first length field holds n + 1 in 16 bits.
uint64_t buildLineSlots(char *out, uint32_t L, bool isText, uint32_t seq, const char *text, size_t n,
                        bool headless) {
    const uint64_t slots = slotsForLine(n, L, isText);
    if (slots == 0) return 0;
    const size_t F = static_cast<size_t>(finalCapacity(L, isText));
    const size_t K = slots > 1 ? static_cast<size_t>(continuedCapacity(L, isText)) : 0;
    TextHeaders headers;
    char *image = out;
    size_t remaining = n;
    // Tested at the end, so that an empty line still gets its one slot.
    do {
        // For 200 bytes at L = 80 in the text form the chunks take 61, 61, 61 and 17, with length
        // fields 201, 140, 79 and 18.
        const size_t take = remaining <= F ? remaining : K;
        buildSlot(image, L, isText, headers, seq, remaining, text, take);
        text += take;
        remaining -= take;
        image += L;
    } while (remaining > 0);
    // Only after the loop, since buildSlot writes a plain header over these bytes.
    if (headless) setHeadlessMark(out, isText);
    return slots;
}

} // namespace clogfmt
