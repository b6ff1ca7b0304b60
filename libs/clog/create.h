// Creation (create.cc), for the calls that lay a log out on a descriptor of
// their own.
#ifndef CLOG_CREATE_H
#define CLOG_CREATE_H

#include "handle.h"

#include <cstdint>

// clog_new_file_nl on a descriptor already open read-write on path, which
// the handle then owns (closed on failure as clog_new_file closes its own).
// The file is synced before 0 is returned; its folder is not (the caller
// syncs it once the log has its name).
int clogNewFileNlOnFd(ClogObject *h, const char *path, int fd, uint32_t numLines, uint32_t lineSize);

#endif
