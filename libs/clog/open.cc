// Opening an existing log in either form and rebuilding the handle's cached
// positions from its slots.
#include "clog_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace clogfmt;

namespace {

// The slot count of a header, or 0 when its geometry cannot be used safely:
// slots too short for a record header and the newline, a stated size below
// the header or beyond the end of the file, or no whole slot. Only slots
// that lie wholly inside the stated size count.
uint32_t usableSlots(const ClogFileHeader &hdr, int isText, off_t realSize) {
    const uint32_t L = hdr.lineLength;
    const uint32_t minSlot = isText ? kTextMinSlot : kBinMinSlot;
    const uint32_t slotsAt = isText ? kTextSlotsAt : kBinHeader;
    if (L < minSlot) return 0;
    if (isText && realSize < static_cast<off_t>(kTextHeader)) return 0;
    if (static_cast<off_t>(hdr.fileSize) > realSize) return 0;
    if (hdr.fileSize < slotsAt) return 0;
    return (hdr.fileSize - slotsAt) / L;
}

int openFd(const char *path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

extern "C" int clog_open_file(ClogObject *h, const char *path, int mode) {
    if (!h) return CLOG_ERR_NULL;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    if (st.st_size < 16) return CLOG_ERR_NOTCLOG;
    const int access = mode == 1 ? O_RDWR : O_RDONLY;
    const int fd = openFd(path, access);
    if (fd < 0) return -1;

    ClogProcessLock pl;
    clogDropLog(h);
    h->fileName = strdup(path);
    if (!h->fileName) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    h->fd = fd;
    h->openMode = access;
    h->isLocalFile = clogIsLocalFile(h);

    ClogFileHeader hdr;
    uint32_t createTime = 0;
    int isText = 0;
    uint32_t numLines = 0;
    int rc;
    {
        ClogFileLock fl(h, F_RDLCK);
        rc = fl.status();
        if (rc == CLOG_OK) rc = clogGetHeader(h, &hdr, &createTime, &isText);
        if (rc == CLOG_OK) {
            // The size may have changed since stat(); judge the file as it
            // is under the lock.
            if (fstat(fd, &st) != 0) rc = -1;
            else if ((numLines = usableSlots(hdr, isText, st.st_size)) == 0) rc = CLOG_ERR_NOTCLOG;
        }
    }
    if (rc == CLOG_OK) {
        // The method is installed between the two read locks; the geometry
        // is the one read under the first.
        Delegator &d = h->delegator;
        rc = d.accessMode == 1 ? fileOpen(&d, fd, mode) : mmapOpen(&d, fd, mode, hdr.fileSize);
        d.mapLength = hdr.fileSize;
    }
    if (rc == CLOG_OK) {
        h->isValid = 1;
        h->lineLength = hdr.lineLength;
        h->numLines = numLines;
        h->isTextFormat = isText;
        h->firstSeq = h->firstSlot = h->lastSlot = 0;
        h->firstKnown = 0;
        h->isEmpty = 1;
        h->createTime = createTime;
        ClogFileLock fl(h, F_RDLCK);
        rc = fl.status();
        if (rc == CLOG_OK) {
            uint32_t seq;
            clogGuessEnds(h);
            clogFindFirst(h, &seq);
            clogFindLast(h, &seq);
            if (clogFindFirst(h, &seq) == CLOG_OK) h->relBase = h->firstSeq;
            else h->relBase = 0;
            h->numRetries = 200;
            return CLOG_OK;
        }
    }
    const int e = errno;
    clogReleaseFile(h);
    clogInit(h);
    errno = e;
    return rc;
}
