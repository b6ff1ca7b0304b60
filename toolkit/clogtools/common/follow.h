// Following a log by its name: a long-running command keeps its handle on
// the file it opened, and looks now and then whether the name has come to
// lead to another file (a log replaced by a new one), to open that one.
#ifndef CLOGTOOLS_FOLLOW_H
#define CLOGTOOLS_FOLLOW_H

#include "clog.h"
#include "clogtime.h"

#include <sys/stat.h>

namespace clogtools {

// Whether path now names another file than the one h has open. A missing
// name is not yet another file: the new one may be on its way.
inline bool nameMoved(const char *path, ClogObject *h) {
    struct stat byName, byFd;
    if (stat(path, &byName) != 0 || fstat(clog_get_fd(h), &byFd) != 0) return false;
    return byName.st_dev != byFd.st_dev || byName.st_ino != byFd.st_ino;
}

// Looks at a log's name at most once a period: a stat per append or per
// read would cost more than the appends themselves.
class NameWatch {
public:
    explicit NameWatch(const char *path, long long periodMs = 1000)
        : path_(path), periodMs_(periodMs), last_(monotonicMs()) {}

    // True, at most once a period, when the name leads to another file
    // than h's.
    bool replaced(ClogObject *h) {
        const long long t = monotonicMs();
        if (t - last_ < periodMs_) return false;
        last_ = t;
        return nameMoved(path_, h);
    }

    // The next look is a whole period from now.
    void restart() { last_ = monotonicMs(); }

private:
    const char *path_;
    long long periodMs_;
    long long last_;
};

} // namespace clogtools

#endif
