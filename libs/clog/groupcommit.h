// Group commit: the calls of the threads that append through one handle at
// once, stored together by one of them.
#ifndef CLOG_GROUPCOMMIT_H
#define CLOG_GROUPCOMMIT_H

#include "clog.h"

// One call of a thread outside the library: joins the group of calls that
// the thread appending through h at the moment (the leader) stores with its
// own, or becomes that leader. Returns the call's own status.
int clogGroupCommit(ClogObject *h, const char *buf);
// For the child of a fork: forgets every group. Only the forking thread lives
// on in the child, and it was inside none of them, so their leaders and
// waiting calls are gone; the lock over the groups may have been held by one.
// Installed as a fork handler.
void clogGroupCommitAfterForkChild();
// For the tests: -1 while no leader is appending through h, else how many
// calls wait for it. Counted along the waiting calls themselves: only while
// the leader takes none (it waits for the file lock), as a call taken and
// told may return meanwhile.
int clogGroupCommitWaiting(const ClogObject *h);

#endif
