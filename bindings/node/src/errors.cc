/*
 * Turns library statuses and refused arguments into JavaScript errors, which are returned for the
 * caller to throw. One name table serves both directions: a status number is looked up in it for
 * an error's code, and its entries are exported with their indexes as values. Library failures go
 * through statusError, which closedError reuses before replacing the message. Argument errors
 * carry only a code besides their message.
 */
#include "errors.h"

#include <clog.h>
#include <uv.h>

#include <string>

namespace clognode {

namespace {

// Indexed by status number, so the order must follow the library's numbering: an entry out of
// place would misname errors and export wrong values.
const char *const kNames[] = {
    "CLOG_OK",          "CLOG_ERR_NULL",     "CLOG_ERR_SYSTEM",   "CLOG_ERR_NOMEM", "CLOG_EOF",
    "CLOG_SOF",         "CLOG_ERR_TOOLONG",  "CLOG_ERR_NOTCLOG",  "CLOG_ERR_NOFILE", "CLOG_NOLINES",
    "CLOG_ERR_LOCK",    "CLOG_ERR_WRITEPERM", "CLOG_ERR_READPERM",
};
constexpr int kCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);

// The library's fixed text for CLOG_ERR_NOTCLOG reads as if the name were
// wrong: say what it means. Opening, it is a file that holds no log; on an
// open log, one retired or created again since it was opened.
std::string notALog(const char *call) {
    // As a std::string, so that == compares the characters and not the pointers.
    const std::string c(call);
    if (c == "clog_open_file" || c == "clog_open_or_create" || c == "clog_reopen")
        return "not a circular log (or damaged header)";
    return "no longer the log that was opened (replaced or created again)";
}

// Callers pass a TypeError or RangeError; the C++ type narrows to Error here, but the JavaScript
// object keeps its class.
Napi::Error withCode(Napi::Error e, const char *code) {
    e.Set("code", Napi::String::New(e.Env(), code));
    return e;
}

} // namespace

const char *statusName(int status) {
    // The lower bound also keeps -1, the system failure, from indexing before the table.
    return status >= 0 && status < kCount ? kNames[status] : nullptr;
}

// sysErrno counts only when status is -1; callers pass the errno the failed call left.
Napi::Error statusError(Napi::Env env, int status, int sysErrno, const char *call, const std::string &path) {
    std::string code, message;
    if (status == -1) {
        char name[64];
        // libuv takes errno values negated: ENOENT, 2 on Linux, goes in as -2, which is also the
        // `errno` property set below.
        uv_err_name_r(-sysErrno, name, sizeof name);
        code = name;
        message = uv_strerror(-sysErrno);
    } else {
        const char *n = statusName(status);
        // The table ends at 12, so a status of 13 becomes CLOG_STATUS_13.
        code = n ? n : "CLOG_STATUS_" + std::to_string(status);
        message = status == CLOG_ERR_NOTCLOG ? notALog(call) : clog_error_str(status);
        // Node's messages end without a full stop: the call and path follow.
        if (!message.empty() && message.back() == '.') message.pop_back();
    }
    Napi::Error e = Napi::Error::New(env, code + ": " + message + ", " + call + " '" + path + "'");
    e.Set("code", Napi::String::New(env, code));
    e.Set("status", Napi::Number::New(env, status));
    if (status == -1) e.Set("errno", Napi::Number::New(env, -sysErrno));
    e.Set("syscall", Napi::String::New(env, call));
    e.Set("path", Napi::String::New(env, path));
    return e;
}

Napi::Error closedError(Napi::Env env, const char *call, const std::string &path) {
    Napi::Error e = statusError(env, CLOG_ERR_NULL, 0, call, path);
    // Only the message is replaced; code, status, syscall and path stay as statusError set them.
    e.Set("message", Napi::String::New(env, std::string(kNames[CLOG_ERR_NULL]) + ": the log is closed, " + call +
                                                " '" + path + "'"));
    return e;
}

Napi::Error argTypeError(Napi::Env env, const std::string &message) {
    return withCode(Napi::TypeError::New(env, message), "ERR_INVALID_ARG_TYPE");
}

Napi::Error argValueError(Napi::Env env, const std::string &message) {
    return withCode(Napi::TypeError::New(env, message), "ERR_INVALID_ARG_VALUE");
}

Napi::Error rangeError(Napi::Env env, const std::string &message) {
    return withCode(Napi::RangeError::New(env, message), "ERR_OUT_OF_RANGE");
}

Napi::Object statusTable(Napi::Env env) {
    Napi::Object table = Napi::Object::New(env);
    for (int i = 0; i < kCount; ++i) table.Set(kNames[i], Napi::Number::New(env, i));
    return table;
}

} // namespace clognode
