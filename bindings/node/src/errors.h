// The Error objects the package throws for a failed library call, and for
// arguments it refuses before calling the library.
#ifndef CLOG_NODE_ERRORS_H
#define CLOG_NODE_ERRORS_H

#include <napi.h>

#include <string>

namespace clognode {

// The name of a library status (CLOG_ERR_LOCK, ...); nullptr for another
// number.
const char *statusName(int status);

// An Error whose `code` names the status and whose `status` is its number.
// A failed system call (status -1) is named by its errno as Node names
// system errors (`code` ENOENT, `errno` -2). `syscall` is the library call,
// `path` the log's path.
Napi::Error statusError(Napi::Env env, int status, int sysErrno, const char *call, const std::string &path);

// The CLOG_ERR_NULL Error of a call on a closed Log.
Napi::Error closedError(Napi::Env env, const char *call, const std::string &path);

// Node's argument errors: a TypeError with code ERR_INVALID_ARG_TYPE or
// ERR_INVALID_ARG_VALUE, a RangeError with code ERR_OUT_OF_RANGE.
Napi::Error argTypeError(Napi::Env env, const std::string &message);
Napi::Error argValueError(Napi::Env env, const std::string &message);
Napi::Error rangeError(Napi::Env env, const std::string &message);

// The statuses by name, as the package exports them.
Napi::Object statusTable(Napi::Env env);

} // namespace clognode

#endif
