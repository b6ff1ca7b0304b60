// The handle's side of the layout: slot positions, and the file header read
// through the handle, noted, and checked at every operation.
#include "layout.h"

#include "robust.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace clogfmt;

uint32_t clogAbsLineToPos(const ClogObject *h, uint32_t slot) {
    const uint32_t at = slotsAt(h->isTextFormat != 0);
    if (h->numLines == 0) return at;
    // Most callers pass a slot already reduced: spare them the division.
    if (slot >= h->numLines) slot %= h->numLines;
    return slot * h->lineLength + at;
}

// Reads the header straight from the descriptor, which is at the start of the
// file. Bytes a short file does not deliver count as NUL.
int clogGetHeader(ClogObject *h, ClogFileHeader *hdr, uint32_t *createTime, int *isTextFormat) {
    unsigned char block[kTextHeader];
    const ssize_t have = clogsys::readUpTo(h->fd, block, sizeof block);
    if (have < 0) return CLOG_ERR_READPERM;
    const int rc = decodeHeader(block, have, hdr, createTime, isTextFormat);
    if (rc == CLOG_OK) clogNoteHeader(h, block, *isTextFormat);
    return rc;
}

void clogNoteHeader(ClogObject *h, const unsigned char *block, int isTextFormat) {
    const size_t n = isTextFormat ? kTextHeaderId : kBinHeaderId;
    std::memcpy(h->headerImage, block, n);
    h->headerLen = static_cast<uint8_t>(n);
}

ssize_t clogReadHeaderBlock(int fd, unsigned char *block) { return clogsys::preadUpTo(fd, block, kTextHeader, 0); }

namespace {

// The header decoded and compared field by field with the handle's log:
// for a header that names the same log in other bytes (digits written by
// another program).
int compareDecoded(const ClogObject *h, const unsigned char *block, size_t have) {
    ClogFileHeader hdr;
    uint32_t createTime = 0;
    int isText = 0;
    if (decodeHeader(block, have, &hdr, &createTime, &isText) != CLOG_OK) return CLOG_ERR_NOTCLOG;
    const bool same = isText == h->isTextFormat && hdr.fileSize == h->delegator.mapLength &&
                      hdr.lineLength == h->lineLength && createTime == h->createTime;
    return same ? CLOG_OK : CLOG_ERR_NOTCLOG;
}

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
    const ssize_t got = clogReadHeaderBlock(h->fd, block);
    if (got < 0) return -1;
    const size_t have = static_cast<size_t>(got);
    if (have >= n && std::memcmp(block, h->headerImage, n) == 0) return CLOG_OK;
    return compareDecoded(h, block, have);
}
