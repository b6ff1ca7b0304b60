// Appending lines: each non-empty line of the buffer gets the next number and
// goes into the slot after the newest record, split into chunks over
// consecutive slots when it does not fit one.
#include "clog_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

using namespace clogfmt;

size_t clogCutLine(const char *buf, const char **next) {
    const char *nl = std::strchr(buf, '\n');
    if (!nl) {
        *next = nullptr;
        return std::strlen(buf);
    }
    // A newline at the very end ends the last line; it starts no empty one.
    *next = nl[1] != '\0' ? nl + 1 : nullptr;
    return static_cast<size_t>(nl - buf);
}

uint16_t clogParseBuffer(const char *buf, const char **next) {
    return static_cast<uint16_t>(clogCutLine(buf, next));
}

namespace {

// Whether the log can hold a line of n bytes (n > 0): its first chunk's
// length field must describe it, a longer line needs continued chunks that
// carry text, and a split line must leave at least one slot to the other
// records, or no walk could tell its end from its start. (A single-slot
// line always fits, also in a log of one slot.)
bool fits(const ClogObject *h, size_t n) {
    if (n > kMaxLine) return false;
    const long F = clogFinalCapacity(h), K = clogContinuedCapacity(h);
    if (static_cast<long>(n) <= F) return true;
    if (K < 1) return false;
    const size_t slots = 1 + (n - static_cast<size_t>(F) + static_cast<size_t>(K) - 1) / static_cast<size_t>(K);
    return slots < h->numLines;
}

// Checks every line before anything is written, so that a refused call
// stores nothing.
bool allLinesFit(const ClogObject *h, const char *buf) {
    for (const char *p = buf; p;) {
        const char *next;
        size_t n = clogCutLine(p, &next);
        if (n > 0 && !fits(h, n)) return false;
        p = next;
    }
    return true;
}

void putTextHeader(char *image, uint32_t seq, uint16_t len) {
    image[0] = '[';
    clogULToHexStr(seq, image + kTextSeqAt, 4);
    image[9] = ' ';
    clogULToHexStr(len, image + kTextLenAt, 2);
    image[14] = ' ';
    image[15] = ']';
}

// Builds the slot image of one chunk: `take` text bytes of a line with
// `remaining` bytes still to store; continued when take < remaining.
void buildSlot(const ClogObject *h, char *image, uint32_t seq, size_t remaining, const char *text,
               size_t take) {
    const uint32_t L = h->lineLength;
    const bool continued = take < remaining;
    const uint16_t len = static_cast<uint16_t>(remaining + 1);
    const uint32_t H = clogRecHeaderSize(h);
    if (h->isTextFormat) {
        putTextHeader(image, seq, len);
        std::memcpy(image + H, text, take);
        if (continued) {
            image[L - 3] = kMarker[0];
            image[L - 2] = kMarker[1];
        } else {
            std::memset(image + H + take, kTextFill, L - 1 - H - take);
        }
        image[L - 1] = '\n';
    } else {
        auto *u = reinterpret_cast<unsigned char *>(image);
        putBE32(u, seq);
        putBE16(u + 4, len);
        u[6] = u[7] = 0;
        std::memcpy(image + H, text, take);
        if (continued) {
            image[L - 3] = kMarker[0];
            image[L - 2] = kMarker[1];
            image[L - 1] = '\n';
        } else {
            image[H + take] = '\n';
            std::memset(image + H + take + 1, kBinFill, L - H - take - 1);
        }
    }
}

} // namespace

extern "C" int clog_write_rec(ClogObject *h, const char *buf) {
    if (!h) return CLOG_ERR_NULL;
    ClogProcessLock pl;
    // A closed handle is read-only too; its descriptor is not locked.
    if (h->openMode != O_RDWR) return CLOG_ERR_WRITEPERM;
    if (!clogHasLog(h)) return CLOG_ERR_NOTCLOG;
    ClogFileLock fl(h, F_WRLCK);
    if (fl.status() != 0) return fl.status();
    if (buf && !allLinesFit(h, buf)) return CLOG_ERR_TOOLONG;

    std::unique_ptr<char[]> image(new (std::nothrow) char[h->lineLength]);
    if (!image) return CLOG_ERR_NOMEM;

    uint32_t seq = 0, slot = 0, newest;
    int rc = clogFindLast(h, &newest);
    if (rc == CLOG_OK) {
        seq = newest + 1;
        slot = (h->lastSlot + 1) % h->numLines;
    } else if (rc != CLOG_NOLINES) {
        return rc; // never start over at slot 0 over records we cannot see
    }

    Delegator &d = h->delegator;
    const size_t F = static_cast<size_t>(clogFinalCapacity(h));
    const size_t K = F - 2;
    for (const char *p = buf; p;) {
        const char *next;
        size_t remaining = clogCutLine(p, &next);
        const char *text = p;
        if (remaining > 0) {
            while (remaining > 0) {
                const size_t take = remaining <= F ? remaining : K;
                buildSlot(h, image.get(), seq, remaining, text, take);
                if ((rc = d.seek(&d, clogAbsLineToPos(h, slot))) != 0) return rc;
                if ((rc = d.write(&d, image.get(), h->lineLength)) != 0) return rc;
                h->isEmpty = 0;
                h->lastSlot = slot;
                slot = (slot + 1) % h->numLines;
                text += take;
                remaining -= take;
            }
            ++seq;
        }
        p = next;
    }
    if ((rc = d.flush(&d)) != 0) return rc;
    // Through the descriptor: a path renamed or replaced since is not touched.
    if (h->isLocalFile) futimens(h->fd, nullptr);
    return CLOG_OK;
}
