// The native part of the package: the Log class and the statuses by name.
#include "errors.h"
#include "log.h"

#include <napi.h>

namespace {

Napi::Object init(Napi::Env env, Napi::Object exports) {
    exports.Set("Log", clognode::Log::define(env));
    exports.Set("status", clognode::statusTable(env));
    exports.Set("LINE_CUT", Napi::Number::New(env, CLOG_LINE_CUT));
    exports.Set("LINE_HEADLESS", Napi::Number::New(env, CLOG_LINE_HEADLESS));
    return exports;
}

} // namespace

NODE_API_MODULE(clog, init)
