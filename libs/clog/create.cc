// Creating a text-form log: the header, N blank slots and the filler.
#include "clog_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

using namespace clogfmt;

namespace {

// L from the requested text bytes per slot: at least 17 (no text), at most
// 65535.
uint16_t slotLength(uint32_t lineSize) {
    uint16_t t = static_cast<uint16_t>(static_cast<uint16_t>(lineSize) + 1);
    if (t > 65519) t = 65519;
    if (t == 0) t = 1;
    return static_cast<uint16_t>(t + 16);
}

// Where (size - 84) is a multiple of L, the N = (size - 84) / L slots that
// start at offset 85 would end one byte past size. State (and map, and
// write) one byte more instead, so that the last slot ends exactly at the
// stated size; at the top of the 32-bit range drop a slot instead.
uint32_t fitSize(uint32_t size, uint16_t L) {
    if ((size - kTextHeader) % L != 0) return size;
    if (size != UINT32_MAX) return size + 1;
    return size - L + 1;
}

void buildHeader(char *image, uint32_t size, uint16_t L, uint32_t now) {
    std::memset(image, 0, kTextHeader);
    std::memcpy(image, kTextMagic, kTextMagicLen);
    clogULToHexStr(size, image + kTextSizeAt, 4);
    clogULToHexStr(L, image + kTextLineLenAt, 2);
    clogULToHexStr(now, image + kTextTimeAt, 4);
    image[kTextBannerAt] = '\n';
    std::memcpy(image + kTextBannerAt + 1, kTextBanner, sizeof kTextBanner);
    clogReplaceChars(image, '\0', ' ', kTextHeader);
}

// Lays out the file under the write lock: exactly `size` bytes.
int writeLayout(ClogObject *h, uint32_t size) {
    Delegator &d = h->delegator;
    const uint16_t L = h->lineLength;
    // Cut any former contents only now that the write lock is held.
    if (ftruncate(h->fd, 0) != 0 || ftruncate(h->fd, size) != 0) return -1;
    // Reserve the blocks now: a store into a hole of a mapped file on a full
    // file system would kill the process instead of failing.
    if (int e = posix_fallocate(h->fd, 0, size); e != 0) {
        errno = e;
        return -1;
    }

    char header[kTextHeader];
    buildHeader(header, size, L, h->createTime);
    int rc = d.seek(&d, 0);
    if (rc == 0) rc = d.write(&d, header, kTextHeader);
    if (rc == 0) rc = d.writeChar(&d, '\n', 1);
    if (rc != 0) return rc;

    std::unique_ptr<char[]> blank(new (std::nothrow) char[L]);
    if (!blank) return CLOG_ERR_NOMEM;
    std::memcpy(blank.get(), kBlankRecHeader, kTextRecHeader);
    std::memset(blank.get() + kTextRecHeader, kTextFill, L - kTextMinSlot);
    blank[L - 1] = '\n';
    for (uint32_t i = 0; i < h->numLines; ++i)
        if ((rc = d.write(&d, blank.get(), L)) != 0) return rc;

    // Filler: a blank slot cut short, ending with a newline.
    const uint32_t r = (size - kTextSlotsAt) % L;
    if (r > 0) {
        const uint32_t k = r - 1;
        rc = d.write(&d, kBlankRecHeader, k < kTextRecHeader ? k : kTextRecHeader);
        if (rc == 0 && k > kTextRecHeader) rc = d.writeChar(&d, kTextFill, k - kTextRecHeader);
        if (rc == 0) rc = d.writeChar(&d, '\n', 1);
        if (rc != 0) return rc;
    }
    return d.flush(&d);
}

} // namespace

extern "C" {

int clog_new_file(ClogObject *h, const char *path, uint32_t size, uint32_t lineSize) {
    if (!h) return CLOG_ERR_NULL;
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;

    const uint16_t L = slotLength(lineSize);
    const uint32_t minSize = 2u * L + kTextHeader;
    if (size < minSize) size = minSize;
    size = fitSize(size, L);

    ClogProcessLock pl;
    clogDropLog(h);
    h->fileName = strdup(path);
    if (!h->fileName) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    h->fd = fd;
    h->openMode = O_RDWR;
    h->isValid = 1;
    h->relBase = h->firstSeq = h->firstSlot = h->lastSlot = 0;
    h->firstKnown = 1; // empty: its first line will be 0, in slot 0
    h->lineLength = L;
    h->numLines = (size - kTextHeader) / L;
    h->isTextFormat = 1;
    h->isEmpty = 1;
    h->numRetries = 200;
    h->createTime = static_cast<uint32_t>(time(nullptr));
    h->isLocalFile = clogIsLocalFile(h);

    Delegator &d = h->delegator;
    int rc = d.accessMode == 1 ? fileOpen(&d, fd, 1) : mmapOpen(&d, fd, 1, size);
    d.mapLength = size;
    if (rc != 0) {
        int e = errno;
        clogReleaseFile(h);
        clogInit(h);
        errno = e;
        return -1;
    }

    // The file is extended only under the lock, so the method's check that
    // the file covers the mapping cannot hold yet.
    const auto begin = d.begin;
    d.begin = nullptr;
    ClogFileLock fl(h, F_WRLCK);
    d.begin = begin;
    if (fl.status() != 0) return fl.status();
    return writeLayout(h, size);
}

int clog_new_file_nl(ClogObject *h, const char *path, uint32_t numLines, uint32_t lineSize) {
    const uint32_t ls = lineSize % 65536;
    return clog_new_file(h, path, numLines * (ls + kTextMinSlot) + kTextSlotsAt, ls);
}

} // extern "C"
