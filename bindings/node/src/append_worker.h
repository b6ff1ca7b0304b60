// Appending on the thread pool, for callers that must never wait on the
// event loop's thread for a busy log.
#ifndef CLOG_NODE_APPEND_WORKER_H
#define CLOG_NODE_APPEND_WORKER_H

#include "log.h"

#include <napi.h>

#include <string>

namespace clognode {

// A promise settled once clog_write_rec returned for text: resolved with
// undefined, or rejected with the library's failure. The worker holds the
// handle until then.
Napi::Promise appendLater(Napi::Env env, Handle handle, std::string text, const std::string &path);

} // namespace clognode

#endif
