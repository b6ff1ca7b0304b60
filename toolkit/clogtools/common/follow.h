// Keeping a log open by its name, by the one reopening rule of the project
// (clog.h, clog_reopen): a handle kept open for long is opened again by name
// when an operation answers CLOG_ERR_NOTCLOG (the log was created again in
// place, or retired by a command that put another log under the name), and
// when the name, looked at now and then, has come to lead to another file.
// A writer then retries the call that was refused.
#ifndef CLOGTOOLS_FOLLOW_H
#define CLOGTOOLS_FOLLOW_H

#include "budgets.h"
#include "clog.h"
#include "clogtime.h"

#include <climits>

namespace clogtools {

// How long a writer waits for a name that is missing or does not hold a
// whole log yet (a log being replaced) before it gives up the call: the
// library's setting, which readers waiting for a name keep too.
constexpr int kReopenWaitMs = budgets::kReopenWaitMs;

// The name-check period in milliseconds: `fallback`, unless the environment
// variable CLOG_NAME_CHECK_MS holds a decimal number of milliseconds (0:
// look at every operation). The variable is for tests, which then see a
// replacement at once instead of waiting out the period; it is not
// documented for users.
long long nameCheckPeriodMs(long long fallback);

// Looks at a log's name at most once a period: a look per append would cost
// more than the append itself.
class NameWatch {
public:
    explicit NameWatch(long long periodMs) : periodMs_(nameCheckPeriodMs(periodMs)), last_(monotonicMs()) {
        clog_keep_init(&keep_, periodMs_ < INT_MAX ? static_cast<int>(periodMs_) : INT_MAX, kReopenWaitMs);
    }

    // True at most once a period: the name is due for a look.
    bool due() {
        const long long t = monotonicMs();
        if (t - last_ < periodMs_) return false;
        last_ = t;
        return true;
    }

    // The next look is a whole period from now.
    void restart() { last_ = monotonicMs(); }

    // The library's policy state for a writer's handle (clog_write_kept),
    // with the same period.
    clog_keep *keep() { return &keep_; }

private:
    long long periodMs_;
    long long last_;
    clog_keep keep_;
};

// Appends text to h under the library's policy (clog_write_kept): the name
// looked at when it is due, and an append refused with CLOG_ERR_NOTCLOG made
// again once the name gives the new log (the first refusal of a streak
// waits up to kReopenWaitMs for it). The append's status, or, when the
// refused log could not be reopened, the reopening's (errno set by it for
// -1); *reopened tells whether h now holds another file.
int appendByRule(ClogObject *h, const char *text, NameWatch &names, bool *reopened = nullptr);

} // namespace clogtools

#endif
