// How the stream method sends a run of written bytes to the file so that a
// process killed in the middle leaves each slot as the mapping's ordered
// store leaves it (streamrun.cc, slotstore.h).
#ifndef CLOG_STREAMRUN_H
#define CLOG_STREAMRUN_H

#include <cstdint>

// Where the bytes go: put(ctx, buf, len, off) writes len bytes at file
// offset off; storeAcross(ctx, buf, len, off) stores len bytes (4 or 8) that
// a page boundary crosses by one store instruction, so that a kill leaves
// all of them or none (NULL: by put). Both answer 0 or -1 (errno).
struct ClogRunSink {
    int (*put)(void *ctx, const char *buf, uint32_t len, uint32_t off);
    int (*storeAcross)(void *ctx, const char *buf, uint32_t len, uint32_t off);
    void *ctx;
};

// The kernel may cut a write short at any multiple of this (the smallest
// page size) when the process is killed; a write inside one page goes out
// whole or not at all.
constexpr uint32_t kClogCutEvery = 4096;

// Writes the len bytes of run at file offset at, in ascending order. starts
// (n of them, the first 0) are where each write call's bytes begin: a slot,
// a mark, a piece of a header. form: 1 text, 0 binary, -1 not known (the run
// goes out in one write). run is changed while the call runs, and restored.
int clogWriteRunInSlots(int form, char *run, uint32_t at, uint32_t len, const uint32_t *starts, uint32_t n,
                        const ClogRunSink &sink);

#endif
