// The handle's side of the file layout: where a slot lies, and the file
// header read, noted and checked through the handle. The bytes themselves
// are the format's (format.h).
#ifndef CLOG_LAYOUT_H
#define CLOG_LAYOUT_H

#include "handle.h"

#include <cstdint>
#include <sys/types.h>

// Byte offset of slot (slot mod N).
uint32_t clogAbsLineToPos(const ClogObject *h, uint32_t slot);
// Reads the header straight from the descriptor, at its current position
// (the start of the file), decodes it and notes its identifying bytes in the
// handle.
int clogGetHeader(ClogObject *h, ClogFileHeader *hdr, uint32_t *createTime, int *isTextFormat);
// Reads the first 84 bytes of the file on fd (fewer from a shorter file)
// with pread, which leaves the descriptor's offset and any stream alone: how
// many, or -1.
ssize_t clogReadHeaderBlock(int fd, unsigned char *block);
// Notes the identifying bytes of block (the file's first bytes) in the handle.
void clogNoteHeader(ClogObject *h, const unsigned char *block, int isTextFormat);
// 0 while the file's header still names the log the handle holds; else
// CLOG_ERR_NOTCLOG (re-created in place, replaced, or never laid out by this
// handle), or -1 when it cannot be read. Reads only. whole: the storage
// method's view of the file from its first byte, or NULL.
int clogCheckHeader(ClogObject *h, const char *whole);

#endif
