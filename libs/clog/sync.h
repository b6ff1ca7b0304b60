// Barriers: the points at which what was stored reaches stable storage. Every
// barrier of the library goes through clogBarrier, so that a test can stand
// in for the disk (take an image of the file at each one, or fail it).
#ifndef CLOG_SYNC_H
#define CLOG_SYNC_H

#include "handle.h"

#include <cstdint>

enum class ClogBarrierKind {
    Data,   // a log's bytes (fdatasync, or msync of a mapped range)
    File,   // a new file's bytes and size (fsync)
    Folder, // the entries of a folder (fsync of the folder)
};

// The test's stand-in: answers the barrier (0, or -1 with errno) instead of
// the system. fd is the descriptor synced.
using ClogBarrierSeam = int (*)(void *ctx, int fd, ClogBarrierKind kind);
// Installs (or, with NULL, removes) the stand-in; for the tests only.
void clogSetBarrierSeam(ClogBarrierSeam seam, void *ctx);

// One barrier on fd: 0 or -1 (errno).
int clogBarrier(int fd, ClogBarrierKind kind);
// A data barrier over the bytes [from, to) of the handle's log: through the
// mapping by msync of those pages, else by a data sync of the descriptor.
int clogDataBarrier(ClogObject *h, uint32_t from, uint32_t to);
// Syncs the folder holding path, so that its new entry survives a power cut.
int clogSyncFolderOf(const char *path);

#endif
