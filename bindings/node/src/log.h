// The native Log class: one library handle per instance, so each thread and
// each process has handles of its own; lib/index.js adds iteration and
// reading by number on top.
#ifndef CLOG_NODE_LOG_H
#define CLOG_NODE_LOG_H

#include <clog.h>
#include <napi.h>

#include <memory>
#include <string>

namespace clognode {

// A library handle, shared by its Log and the appends still running for it
// on the thread pool: the last of them to let go destroys it, so close()
// never pulls the handle from under a running call.
using Handle = std::shared_ptr<ClogObject>;

class Log : public Napi::ObjectWrap<Log> {
public:
    static Napi::Function define(Napi::Env env);

    // Called through Log.create, Log.open and Log.openOrCreate only.
    explicit Log(const Napi::CallbackInfo &info);

private:
    static Napi::Value create(const Napi::CallbackInfo &info);
    static Napi::Value open(const Napi::CallbackInfo &info);
    static Napi::Value openOrCreate(const Napi::CallbackInfo &info);
    // Log.create and Log.openOrCreate: a path and a geometry, for the call
    // that makes the log (or opens the one there) for appending.
    using SizedCall = int (*)(ClogObject *, const char *, uint32_t, uint32_t);
    static Napi::Value sized(const Napi::CallbackInfo &info, SizedCall fn, const char *call);
    static Napi::Value make(Napi::Env env, const std::string &path, bool writable, int rc, int sysErrno,
                            ClogObject *h, const char *call);

    Napi::Value append(const Napi::CallbackInfo &info);
    Napi::Value appendAsync(const Napi::CallbackInfo &info);
    Napi::Value appendKept(const Napi::CallbackInfo &info);
    Napi::Value keepMark(const Napi::CallbackInfo &info);
    Napi::Value reopen(const Napi::CallbackInfo &info);
    Napi::Value sync(const Napi::CallbackInfo &info);
    Napi::Value setSync(const Napi::CallbackInfo &info);
    Napi::Value retire(const Napi::CallbackInfo &info);
    Napi::Value readBatch(const Napi::CallbackInfo &info);
    Napi::Value close(const Napi::CallbackInfo &info);

    Napi::Value oldest(const Napi::CallbackInfo &info);
    Napi::Value newest(const Napi::CallbackInfo &info);
    Napi::Value numLines(const Napi::CallbackInfo &info);
    Napi::Value lineCapacity(const Napi::CallbackInfo &info);
    Napi::Value fd(const Napi::CallbackInfo &info);
    Napi::Value lockBudget(const Napi::CallbackInfo &info);
    void setLockBudget(const Napi::CallbackInfo &info, const Napi::Value &value);
    Napi::Value path(const Napi::CallbackInfo &info);
    Napi::Value writable(const Napi::CallbackInfo &info);
    Napi::Value closed(const Napi::CallbackInfo &info);

    // The open handle; a closed Log throws CLOG_ERR_NULL for `call`.
    ClogObject *handle(Napi::Env env, const char *call) const;
    Napi::Value lookup(Napi::Env env, int (*fn)(ClogObject *, uint32_t *), const char *call);
    Napi::Error failure(Napi::Env env, int rc, int sysErrno, const char *call) const;

    Handle handle_;
    std::string path_;
    bool writable_ = false;
    clog_keep keep_{}; // the reopening policy's state (appendKept), set up at construction
};

} // namespace clognode

#endif
