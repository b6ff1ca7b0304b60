// Creating a text-form log: the header, N blank slots and the filler.
#include "create.h"
#include "sync.h"
#include "handle.h"
#include "guard.h"
#include "layout.h"
#include "lookup.h"
#include "robust.h"
#include "slots.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

using namespace clogfmt;

namespace {

// L from the requested text bytes per slot: at least 17 (no text), at most
// 65535.
uint16_t slotLength(uint32_t lineSize) {
    constexpr uint16_t kMostWithNewline = kMaxSlot - kTextRecHeader; // text and newline
    uint16_t t = static_cast<uint16_t>(static_cast<uint16_t>(lineSize) + 1);
    if (t > kMostWithNewline) t = kMostWithNewline;
    if (t == 0) t = 1;
    return static_cast<uint16_t>(t + kTextRecHeader);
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

// Gives the file exactly `size` bytes, cutting any former contents (only now
// that the write lock is held), and reserves its blocks: a store into a hole
// of a mapped file on a full file system would kill the process instead of
// failing.
int sizeFile(int fd, uint32_t size) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0) return -1;
    if (int e = posix_fallocate(fd, 0, size); e != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

// The creation time of a log that replaces the file on fd: now, unless the
// file is a text-form log stamped now or later (re-created within the same
// second, or by a clock ahead of ours): then one second after its stamp, so
// that the new header never equals the one it replaces and handles still
// open on the old log see that it is gone. Read under the write lock,
// before anything is cut.
uint32_t creationTime(int fd, uint32_t now) {
    unsigned char block[kTextHeader];
    const ssize_t have = clogReadHeaderBlock(fd, block);
    ClogFileHeader hdr;
    uint32_t replaced = 0;
    int isText = 0;
    if (have < static_cast<ssize_t>(kTextHeader) || decodeHeader(block, kTextHeader, &hdr, &replaced, &isText) != CLOG_OK ||
        !isText)
        return now;
    return replaced >= now ? replaced + 1 : now;
}

// The 84-byte header and its newline, at offset 0.
int writeHeader(ClogObject *h, uint32_t size) {
    Delegator &d = h->delegator;
    char header[kTextHeader];
    buildTextHeader(header, size, h->lineLength, h->createTime);
    int rc = d.seek(&d, 0);
    if (rc == 0) rc = d.write(&d, header, kTextHeader);
    if (rc == 0) rc = d.writeChar(&d, '\n', 1);
    if (rc == 0) clogNoteHeader(h, reinterpret_cast<const unsigned char *>(header), 1);
    return rc;
}

int writeBlankSlots(ClogObject *h) {
    const uint16_t L = h->lineLength;
    std::unique_ptr<char[]> blank(new (std::nothrow) char[L]);
    if (!blank) return CLOG_ERR_NOMEM;
    buildBlankSlot(blank.get(), L, true);
    for (uint32_t i = 0; i < h->numLines; ++i)
        if (const int rc = clogPutSlot(h, i, blank.get()); rc != 0) return rc;
    return 0;
}

// The bytes after the last slot, where the size leaves any: a blank slot cut
// short, ending with a newline.
int writeFiller(ClogObject *h, uint32_t size) {
    const uint32_t r = (size - kTextSlotsAt) % h->lineLength;
    if (r == 0) return 0;
    Delegator &d = h->delegator;
    const uint32_t k = r - 1;
    int rc = d.seek(&d, kTextSlotsAt + h->numLines * uint32_t{h->lineLength});
    if (rc == 0) rc = d.write(&d, kBlankRecHeader, k < kTextRecHeader ? k : kTextRecHeader);
    if (rc == 0 && k > kTextRecHeader) rc = d.writeChar(&d, kTextFill, k - kTextRecHeader);
    if (rc == 0) rc = d.writeChar(&d, '\n', 1);
    return rc;
}

// Lays out the file under the write lock: exactly `size` bytes.
int writeLayout(ClogObject *h, uint32_t size) {
    h->createTime = creationTime(h->fd, h->createTime);
    int rc = sizeFile(h->fd, size);
    if (rc == 0) rc = writeHeader(h, size);
    if (rc == 0) rc = writeBlankSlots(h);
    if (rc == 0) rc = writeFiller(h, size);
    if (rc != 0) return rc;
    Delegator &d = h->delegator;
    return d.flush(&d);
}

int openForCreation(const char *path) { return clogsys::openFile(path, O_RDWR | O_CREAT, 0666); }

// Fills the handle for an empty text-form log of `size` bytes and slots of L
// on fd, which it then owns. -1 (fd closed) when the path cannot be copied.
int adoptNewLog(ClogObject *h, const char *path, int fd, uint32_t size, uint16_t L) {
    clogDropLog(h);
    h->fileName = strdup(path);
    if (!h->fileName) {
        clogsys::closeOnce(fd);
        return -1;
    }
    h->fd = fd;
    h->openMode = O_RDWR;
    h->isValid = 1;
    clogEndsOfNewLog(h);
    h->lineLength = L;
    h->numLines = (size - kTextHeader) / L;
    h->isTextFormat = 1;
    h->numRetries = kClogDefaultRetries;
    h->createTime = static_cast<uint32_t>(time(nullptr));
    h->isLocalFile = clogIsLocalFile(h);
    h->sizedLock = clogKernelKeepsSize(h); // laid out to the log's size
    return 0;
}

// Installs the handle's storage method over its descriptor, read-write, for
// `size` bytes; on failure the handle is closed and reset.
int installMethod(ClogObject *h, uint32_t size) {
    Delegator &d = h->delegator;
    const int rc = d.accessMode == kClogStreamAccess ? fileOpen(&d, h->fd, 1) : mmapOpen(&d, h->fd, 1, size);
    d.mapLength = size;
    if (rc == 0) return 0;
    const int e = errno;
    clogReleaseFile(h);
    clogInit(h);
    errno = e;
    return -1;
}

// What clog_new_file_nl asks clog_new_file for: the text bytes per slot,
// kept within one slot, and the file size of numLines slots of them.
uint32_t sizeForLines(uint32_t numLines, uint32_t *lineSize) {
    *lineSize %= kMaxSlot + 1;
    return numLines * (*lineSize + kTextMinSlot) + kTextSlotsAt;
}

int newFileOnFd(ClogObject *h, const char *path, int fd, uint32_t size, uint32_t lineSize, bool syncFolder) {
    const uint16_t L = slotLength(lineSize);
    const uint32_t minSize = 2u * L + kTextHeader;
    if (size < minSize) size = minSize;
    size = fitSize(size, L);

    ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return g.status();
    if (adoptNewLog(h, path, fd, size, L) != 0 || installMethod(h, size) != 0) return -1;
    if (g.lockFile(F_WRLCK, ClogLockFor::Layout) != CLOG_OK) return g.status();
    if (const int rc = writeLayout(h, size); rc != 0) return rc;
    g.releaseFile();
    // On stable storage before the creation is reported: the bytes and the
    // size, then the folder's entry (where the name is the log's own).
    if (clogBarrier(h->fd, ClogBarrierKind::File) != 0) return -1;
    return syncFolder && clogSyncFolderOf(path) != 0 ? -1 : 0;
}

} // namespace

int clogNewFileNlOnFd(ClogObject *h, const char *path, int fd, uint32_t numLines, uint32_t lineSize) {
    const uint32_t size = sizeForLines(numLines, &lineSize);
    return newFileOnFd(h, path, fd, size, lineSize, false);
}

extern "C" {

int clog_new_file(ClogObject *h, const char *path, uint32_t size, uint32_t lineSize) {
    if (!h) return CLOG_ERR_NULL;
    const int fd = openForCreation(path);
    if (fd < 0) return -1;
    return newFileOnFd(h, path, fd, size, lineSize, true);
}

int clog_new_file_nl(ClogObject *h, const char *path, uint32_t numLines, uint32_t lineSize) {
    const uint32_t size = sizeForLines(numLines, &lineSize);
    return clog_new_file(h, path, size, lineSize);
}

} // extern "C"
