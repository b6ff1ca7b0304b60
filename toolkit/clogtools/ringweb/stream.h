// GET /api/follow: the lines appended to the logs, as server-sent events,
// one event a line, its id the position after it (eventid.h); gaps and
// replaced logs as "notice" events. A stream goes on after the id a client
// sends back in Last-Event-ID (or the `after` parameter): nothing lost,
// nothing repeated.
//
// Lines are copied from a log in bounded batches under its read lock, which
// is let go before any of them is written to the client; the next batch is
// read only once the client has taken the last one. A client that stops
// reading holds no lock and no more than one batch: the lines overwritten
// meanwhile are told to it as a gap when it reads again.
#ifndef RINGWEB_STREAM_H
#define RINGWEB_STREAM_H

#include "collect.h"
#include "eventid.h"
#include "follower.h"
#include "selection.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ringweb {

// How often a quiet stream sends a comment, so that a client gone away is
// noticed and proxies keep the connection.
constexpr int kKeepAliveMs = 15000;

class EventStream {
public:
    EventStream(const std::vector<std::string> &logs, Selection sel);
    ~EventStream();

    // Opens the logs and places each after `lastId` (empty: after its newest
    // line). False, with the HTTP status and a JSON body, when the id is
    // not one or a log cannot be read.
    bool start(const std::string &lastId, int *status, std::string *body);

    // The client's socket, watched while the stream waits.
    void setClientFd(int fd) { clientFd_ = fd; }

    // Up to max bytes of the stream into buf; waits for a line, a notice or
    // the keep-alive. -1 at the end (a stop, a log that cannot be read), -2
    // when the client went away.
    ssize_t fill(char *buf, size_t max);

private:
    struct Source;
    void emitMerged();
    void event(const char *kind, const std::string &json);
    bool readRound(bool *again);
    bool waitForChange(int ms);

    std::vector<std::string> logs_;
    Selection sel_;
    std::vector<std::unique_ptr<Source>> all_;
    std::vector<Position> pos_;
    std::string out_;
    size_t sent_ = 0;
    bool ended_ = false;
    int clientFd_ = -1;
};

} // namespace ringweb

#endif
