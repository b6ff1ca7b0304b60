// GET /api/lines: the lines the logs hold now, selected, several logs merged
// in time order as ringcat merges them, the newest `n` of them, as one JSON
// object:
//   {"lines":[{...},...],"next":"ID","truncated":false,"logs":["LOG",...]}
// "next" is the event id /api/follow goes on after; "truncated" tells that
// older lines were left out to keep the reply within its size; "logs" names
// the logs served.
#ifndef RINGWEB_SNAPSHOT_H
#define RINGWEB_SNAPSHOT_H

#include "selection.h"

#include <string>
#include <vector>

namespace ringweb {

// The most a reply holds, in bytes of its lines.
constexpr size_t kMostReplyBytes = 4 << 20;

// The HTTP status and, in *body, the reply (or {"error":...}).
int linesReply(const std::vector<std::string> &logs, const Selection &sel, std::string *body);

// {"error":"why"}
std::string errorJson(const std::string &why);

} // namespace ringweb

#endif
