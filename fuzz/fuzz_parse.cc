// The library's decoders on arbitrary bytes: cutting lines off a buffer, the
// file header in both forms, record headers, hexadecimal fields. Each gets a
// copy of exactly the bytes it may read, so that any read beyond them is
// caught, and the results must keep the few promises the decoders make.
#include "append.h"
#include "format.h"
#include "slotimage.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

volatile uint64_t sink;

std::unique_ptr<char[]> exactCopy(const uint8_t *data, size_t n) {
    std::unique_ptr<char[]> p(new char[n ? n : 1]);
    if (n) std::memcpy(p.get(), data, n);
    return p;
}

void lines(const uint8_t *data, size_t size) {
    const std::string buf(reinterpret_cast<const char *>(data), size);
    const char *p = buf.c_str();
    const char *end = p + std::strlen(p);
    while (p) {
        const char *next = nullptr, *next16 = nullptr;
        const size_t n = clogCutLine(p, &next);
        // The line ends at the next newline or at the end of the text.
        if (p + n > end || (p[n] != '\n' && p[n] != '\0') || std::memchr(p, '\n', n)) __builtin_trap();
        if (next && (next != p + n + 1 || *next == '\0')) __builtin_trap();
        if (clogParseBuffer(p, &next16) != uint16_t(n) || next16 != next) __builtin_trap();
        p = next;
    }
}

void headers(const uint8_t *data, size_t size) {
    const size_t have = size < 100 ? size : 100;
    const auto block = exactCopy(data, have);
    ClogFileHeader hdr;
    uint32_t createTime = 0;
    int isText = -1;
    const int rc = clogfmt::decodeHeader(reinterpret_cast<const unsigned char *>(block.get()), have, &hdr, &createTime, &isText);
    if (rc == CLOG_OK) {
        if ((isText != 0 && isText != 1) || hdr.magic != clogfmt::kBinMagic) __builtin_trap();
        if (isText == 0 && createTime != 0) __builtin_trap();
        sink = hdr.fileSize + hdr.lineLength + createTime;
    } else if (rc != CLOG_ERR_NOTCLOG) {
        __builtin_trap();
    }

    if (size >= clogfmt::kTextRecHeader) {
        const auto img = exactCopy(data, clogfmt::kTextRecHeader);
        const ClogRecHeader rh = clogfmt::decodeRecHeader(img.get(), true);
        // Decoding leaves the image as it was.
        if (std::memcmp(img.get(), data, clogfmt::kTextRecHeader) != 0) __builtin_trap();
        sink = rh.seq + rh.len;
    }
    if (size >= clogfmt::kBinRecHeader) {
        const auto img = exactCopy(data, clogfmt::kBinRecHeader);
        const ClogRecHeader rh = clogfmt::decodeRecHeader(img.get(), false);
        if (rh.seq != clogfmt::getBE32(data) || rh.len != clogfmt::getBE16(data + clogfmt::kBinLenAt)) __builtin_trap();
    }
}

void hexFields(const uint8_t *data, size_t size) {
    const auto span = exactCopy(data, size);
    const uint32_t v = clogHexSpanToUL(span.get(), size);
    // A NUL-terminated copy parses to the same value.
    const std::string str(reinterpret_cast<const char *>(data), size);
    if (clogHexStrToUL(str.c_str()) != v) __builtin_trap();
    sink = v;

    // Numbers written as hex read back as themselves.
    uint32_t n = 0;
    std::memcpy(&n, data, size < 4 ? size : 4);
    char digits[9];
    clogULToHexStr(n, digits, 4);
    if (std::strlen(digits) != 8 || clogHexStrToUL(digits) != n) __builtin_trap();
    clogULToHexStr(n, digits, 2);
    if (std::strlen(digits) != 4 || clogHexStrToUL(digits) != (n & 0xffff)) __builtin_trap();

    // Replacing a byte leaves none of it among the bytes replaced in.
    if (size >= 2) {
        const char from = char(data[0]), to = char(data[1]);
        const int count = int(size - 2);
        auto buf = exactCopy(data + 2, size - 2);
        clogReplaceChars(buf.get(), from, to, count);
        if (from != to && std::memchr(buf.get(), from, size - 2)) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    lines(data, size);
    headers(data, size);
    hexFields(data, size);
    return 0;
}
