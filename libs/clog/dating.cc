// Dating an append.
//
// futimens(fd, NULL) sets both times and makes an inotify event, but it costs
// about two lock calls (the kernel writes the inode's times every time, even
// to the value they already have). The file system stamps times from a clock
// that moves in ticks (CLOCK_REALTIME_COARSE, a few milliseconds), so within
// one tick a second futimens would set the same times again: only its event
// is needed. A one-byte write of a header byte with the value it already has
// makes that event (IN_MODIFY) at half the cost, and moves the modification
// time on where the file system stamps finer than the tick. So the first
// append of a tick through a handle sets the times; the others within it
// rewrite the byte. A write through a mapping would make no event at all,
// and a write of the slots through the stream is the storage method's
// business: neither is relied upon.
#include "dating.h"

#include "format.h"
#include "robust.h"
#include "handle.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The coarse clock as a count of nanoseconds; 0 when it cannot be read.
long long coarseTick() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return 0;
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The last byte of the text header's identity, the space after the creation
// time, which nothing writes once the log is laid out (retiring a log changes
// its first byte only) and which every text-form log has: rewriting it, also
// with no file lock held, changes no byte, even when the log was created
// anew in place since the append. The binary form has no such byte (a log
// created in place over it is in the text form): it is always dated.
bool rewriteHeaderByte(const ClogObject *h) {
    if (h->headerLen == 0 || !h->isTextFormat) return false;
    const off_t at = h->headerLen - 1;
    return clogsys::pwriteAll(h->fd, &h->headerImage[at], 1, at);
}

} // namespace

void clogDateAppend(ClogObject *h) {
    if (!h->isLocalFile) return;
    const long long tick = coarseTick();
    if (tick != 0 && tick == h->datedTick && rewriteHeaderByte(h)) return;
    futimens(h->fd, nullptr);
    h->datedTick = tick;
}
