// How long the commands wait, and how often they look: one table, so that
// commands doing the same thing wait alike. Lock budgets are the
// milliseconds given to clog_set_num_retries.
#ifndef CLOGTOOLS_BUDGETS_H
#define CLOGTOOLS_BUDGETS_H

#include "clog.h"

namespace clogtools {
namespace budgets {

// A writer that must not lose lines waits long for a busy log: writers
// hold the lock for one append at a time (ringlog).
constexpr int kWriterLockMs = 2000;
// A daemon storing a stream of messages waits less, not to fall behind
// what it receives (ringsyslogd).
constexpr int kDaemonLockMs = 1000;
// Replacing a log waits this long for its write lock (ringmake -f,
// ringresize).
constexpr int kReplaceLockMs = 2000;
// Checks of a log take its read lock this many times at most (ringverify).
constexpr int kCheckLockMs = 2000;
// A writer seen holding a log to be replaced without the reopening mark is
// looked at again for this long: one that follows the rule places the mark
// right after it opens the log (ringmake -f, ringresize).
constexpr long long kMarkWaitMs = 250;
// A copy under read locks leaves the lock free this long between two
// batches (ringresize): writers poll a busy lock every millisecond, and
// would not find it free otherwise.
constexpr int kLetWritersInUs = 2000;

// How often a long-running writer looks whether its name has come to lead
// to another file: the library's keeping-open setting (CLOG_NAME_CHECK_MS
// sets it for tests, follow.h).
constexpr long long kWriterNameCheckMs = CLOG_KEEP_CHECK_MS;
// A follower wakes this often anyway; a name check costs a stat or two.
constexpr long long kFollowNameCheckMs = 200;
// A follower's longest sleep between two reads, without a change told.
constexpr int kFollowPollMs = 200;
// How long a writer, or a follower, waits for a name that is missing or
// does not hold a whole log yet (a log being replaced): the library's
// keeping-open setting.
constexpr int kReopenWaitMs = CLOG_KEEP_WAIT_MS;
// A follower stopped inside a line it was writing finishes that line for
// this long at most, while its reader takes it (ringcat).
constexpr long long kStopFinishLineMs = 1000;

} // namespace budgets
} // namespace clogtools

#endif
