// Dating an append: the log's access and modification times set to now, and
// a change that followers waiting on inotify wake on.
#ifndef CLOG_DATING_H
#define CLOG_DATING_H

#include "clog.h"

// After an append, once the file lock is released, under the process lock
// (which keeps the descriptor open). Its outcome is not the append's.
void clogDateAppend(ClogObject *h);

#endif
