// Putting stored lines on stable storage: the sync call, the per-handle
// policy and the barriers the durable append and creation take.
#include "sync.h"

#include "guard.h"
#include "robust.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::atomic<ClogBarrierSeam> gSeam{nullptr};
void *gSeamCtx = nullptr;

int retried(int (*call)(int), int fd) { return clogsys::retry([&] { return call(fd); }) < 0 ? -1 : 0; }

} // namespace

void clogSetBarrierSeam(ClogBarrierSeam seam, void *ctx) {
    gSeamCtx = ctx;
    gSeam.store(seam, std::memory_order_release);
}

int clogBarrier(int fd, ClogBarrierKind kind) {
    if (const ClogBarrierSeam seam = gSeam.load(std::memory_order_acquire)) return seam(gSeamCtx, fd, kind);
    // Every writer's lines are in the file's pages, whether stored through a
    // mapping or by positioned writes: a data sync of the descriptor covers
    // them all. A new file needs its size and entry too.
    return retried(kind == ClogBarrierKind::Data ? ::fdatasync : ::fsync, fd);
}

int clogDataBarrier(ClogObject *h, uint32_t from, uint32_t to) {
    const Delegator &d = h->delegator;
    if (gSeam.load(std::memory_order_acquire) || d.accessMode == kClogStreamAccess || !d.handle || to <= from ||
        to > d.mapLength)
        return clogBarrier(h->fd, ClogBarrierKind::Data);
    // Only the pages the append touched: msync writes back those alone.
    const long page = ::sysconf(_SC_PAGESIZE);
    const uint32_t p = page > 0 ? static_cast<uint32_t>(page) : 4096;
    const uint32_t start = from / p * p;
    char *base = static_cast<char *>(d.handle);
    return clogsys::retry([&] { return ::msync(base + start, to - start, MS_SYNC); }) < 0 ? -1 : 0;
}

int clogSyncFolderOf(const char *path) {
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const int fd = clogsys::openFile(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    const int rc = clogBarrier(fd, ClogBarrierKind::Folder);
    clogsys::closeOnce(fd);
    return rc;
}

int clogSyncFile(ClogObject *h) { return clogBarrier(h->fd, ClogBarrierKind::Data) < 0 ? -1 : CLOG_OK; }

extern "C" int clog_sync(ClogObject *h) {
    const ClogGuard g(h, ClogNeeds::Log);
    if (!g) return g.status();
    if (h->fd < 0) return CLOG_ERR_NOTCLOG;
    return clogSyncFile(h);
}

extern "C" int clog_set_sync(ClogObject *h, int policy) {
    const ClogGuard g(h, ClogNeeds::Handle);
    if (!g) return g.status();
    if (policy != CLOG_SYNC_NONE && policy != CLOG_SYNC_EACH) {
        errno = EINVAL;
        return -1;
    }
    // Also read, atomically, by the calls waiting for a group's leader.
    __atomic_store_n(&h->syncPolicy, policy, __ATOMIC_RELAXED);
    return CLOG_OK;
}
