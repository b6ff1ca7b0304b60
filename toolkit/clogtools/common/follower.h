// Following a log: its lines read from a number on, the numbers overwritten
// before they could be read told as gaps, waits that end when the log
// changes, a stop is asked for or a descriptor of the caller's is ready, and
// the reopening rule (follow.h) with what a reopened log means for the
// number to read next.
#ifndef CLOGTOOLS_FOLLOWER_H
#define CLOGTOOLS_FOLLOWER_H

#include "clog.h"
#include "follow.h"

#include <cstdint>
#include <poll.h>
#include <string>

namespace clogtools {

// "missed 1 line, 50" or "missed 150 lines, 50 to 199".
std::string missedText(uint32_t from, uint64_t count);

// a comes later than b in the 32-bit circle of numbers.
inline bool later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// What the reader of a line does with it.
enum class Take {
    Line,        // taken; go on
    LineAndStop, // taken; the call ends after it
    StopBefore,  // not taken: the call ends, and it is the next one wanted
};

enum class Reopened {
    No,       // the handle stays on its log
    SameLog,  // another file under the name goes on from the old log: the
              // same creation time (as a resize keeps it) and the next number
              // not past its end; next() stays
    OtherLog, // a log of its own: next() is its oldest line (0 when empty)
};

// Receives what a read hands over. gap and line run under the log's read
// lock: they must not block (no output to a descriptor another process
// drains).
class LineSink {
public:
    virtual ~LineSink() = default;
    // count numbers from `from` on were overwritten before they were read.
    virtual void gap(uint32_t from, uint64_t count) = 0;
    virtual Take line(uint32_t seq, const char *text, size_t len, int flags) = 0;
    // The old log could not be read to its end before the new one was
    // followed: lines from number `from` on may never be handed over. Said
    // on standard error unless overridden.
    virtual void unread(const char *path, uint32_t from);
};

// A log followed by a long-running reader, read-only.
class LogFollower {
public:
    // byName: the name is also looked at now and then, and a new log under
    // it is followed (ringcat -F, ringship); without it only a refused
    // handle is reopened.
    LogFollower(const char *path, bool byName);
    ~LogFollower();
    LogFollower(const LogFollower &) = delete;
    LogFollower &operator=(const LogFollower &) = delete;

    // Opens the log, watched for changes when it is to be waited on; false,
    // with a message, when it cannot be opened.
    bool open(bool watched = true);
    // Before anything is read: the log opened was replaced meanwhile (its
    // first lookup answered CLOG_ERR_NOTCLOG), so the one now at the name is
    // opened, waited for as a writer waits for it. False when none came.
    bool openAgain(bool watched = true);

    ClogObject *handle() const { return h_; }
    const char *path() const { return path_; }
    uint32_t next() const { return next_; }
    void setNext(uint32_t n) {
        next_ = n;
        lastValid_ = false;
    }
    // next() becomes the oldest line (0 for an empty log, whose first line
    // will be 0, and when the oldest cannot be had). The lookup's status.
    int startAtOldest();

    // Hands the lines numbered next() to next() + count - 1 to sink, with
    // a gap before each line whose number is not the one wanted; next()
    // moves past what was handed over. The library's status; CLOG_SOF (the
    // whole range was overwritten) is told as one gap over it.
    int read(uint32_t count, LineSink &sink);

    // One round of following: the name looked at when due (following by
    // name), the lines from next() on handed to sink, and a refused log
    // (CLOG_ERR_NOTCLOG) reopened. Before another log is followed the old
    // one is read to its end, a retired one too (from a copy of it), or
    // sink is told what may be missed (unread); when sink stops before
    // that end the round ends there, and the next one goes on with it. A
    // round that opened another file (*r) reads nothing of it: the caller
    // marks the change first. The last read's status (CLOG_OK after a
    // reopening).
    int round(uint32_t count, LineSink &sink, Reopened *r);

    // -F on a name that leads to no log yet: whether the log is there now
    // and opened (watched), at its oldest line. A log made in place is
    // whole a moment after its name is there: a name that holds no log is
    // waited for that long. *failed: it cannot become a log in time (said).
    bool openWhenThere(bool *failed);

    // Whether next() lies past the end of the log, more than one after the
    // newest line (*newest) or anywhere but 0 in an empty log (*empty): its
    // numbers are an earlier log's.
    bool pastNewest(bool *empty, uint32_t *newest);

    // Waits up to ms for the log to change or a stop to be asked for, or an
    // event of `extra`; poll's answer.
    int wait(int ms, struct pollfd *extra = nullptr, nfds_t nExtra = 0);

    // The same over several logs: a change of any of them ends the wait.
    static int waitAny(LogFollower *const *logs, size_t n, int ms, struct pollfd *extra = nullptr,
                       nfds_t nExtra = 0);

    // Whether only a change of the log can call for the next read: it is
    // watched, followed by its handle alone (not by name), and the last
    // round read all there was (no busy lock, no reopening under way). A
    // follower that is may then wait without a timeout.
    bool quiet() const;

private:
    friend int handOverLine(void *ctx, uint32_t seq, const char *text, size_t len, int flags);
    Reopened applyRule(int status, LineSink &sink);
    bool holdsLastLine();
    Reopened reopen(LineSink &sink);
    bool readToEnd(LineSink &sink);
    bool readRetiredCopy();
    void watch();
    void drainChanges();

    const char *path_;
    bool byName_;
    ClogObject *h_ = nullptr;
    uint32_t next_ = 0;
    // The last line handed over (lastValid_: since the last start or
    // setNext), so that a reopened log is taken for the same log only when
    // it holds that line with that text.
    uint32_t lastSeq_ = 0;
    std::string lastText_;
    bool lastValid_ = false;
    bool stopped_ = false; // the sink ended the last read
    bool pending_ = false; // a reopening waits for the old log's end
    int lastRc_ = CLOG_OK; // the last round's status
    // h_ reads a copy of the retired old log, in copyFd_, until the name
    // gives the new one.
    int copyFd_ = -1;
    long long appearedMs_ = -1; // openWhenThere: when the name came to be there
    NameWatch names_;
    int inotify_ = -1, wd_ = -1;
};

} // namespace clogtools

#endif
