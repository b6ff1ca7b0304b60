#include "log.h"

#include "append_worker.h"
#include "errors.h"
#include "text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

namespace clognode {

namespace {

// What a static constructor hands to the class's constructor.
struct Opened {
    Handle handle;
    std::string path;
    bool writable;
};

// Per environment (the main thread and each worker have their own), so no
// JavaScript value is shared between threads.
struct AddonData {
    Napi::FunctionReference ctor;
};

// A slot of the text form is the text, a 16-byte record header and a newline;
// the header takes 85 bytes. The library computes the size in 32 bits.
constexpr uint64_t kSlotOverhead = 17;
constexpr uint64_t kHeaderSize = 85;
// A slot's length is a 16-bit field.
constexpr uint32_t kMaxLineSize = 65535 - kSlotOverhead;

void checkGeometry(Napi::Env env, uint32_t lines, uint32_t lineSize) {
    if (lineSize > kMaxLineSize)
        throw rangeError(env, "The \"lineSize\" argument must be at most " + std::to_string(kMaxLineSize));
    if (uint64_t{lines} * (lineSize + kSlotOverhead) + kHeaderSize > UINT32_MAX)
        throw rangeError(env, "The log of " + std::to_string(lines) + " lines of " + std::to_string(lineSize) +
                                  " bytes would be larger than 4 GiB");
}

// The JavaScript function clog_retire calls under the log's write lock. What
// it throws is kept and thrown again once the library has let go, so that
// nothing thrown crosses the library.
struct RetireCall {
    Napi::Function fn;
    std::unique_ptr<Napi::Error> thrown;
};
// Answered when fn threw: no status of the library's.
constexpr int kFnThrew = -1000;

int callRetireFn(void *ctx, ClogObject *) {
    auto *c = static_cast<RetireCall *>(ctx);
    try {
        c->fn.Call({});
        return CLOG_OK;
    } catch (const Napi::Error &e) {
        c->thrown = std::make_unique<Napi::Error>(e);
    } catch (const std::exception &e) {
        c->thrown = std::make_unique<Napi::Error>(Napi::Error::New(c->fn.Env(), e.what()));
    }
    return kFnThrew;
}

ClogObject *newHandle(Napi::Env env, const std::string &path) {
    ClogObject *h = clog_create();
    if (!h) throw statusError(env, CLOG_ERR_NOMEM, 0, "clog_create", path);
    return h;
}

} // namespace

Napi::Function Log::define(Napi::Env env) {
    Napi::Function fn = DefineClass(env, "Log", {
        StaticMethod<&Log::create>("_create"),
        StaticMethod<&Log::open>("_open"),
        StaticMethod<&Log::openOrCreate>("_openOrCreate"),
        InstanceMethod<&Log::append>("append"),
        InstanceMethod<&Log::appendAsync>("appendAsync"),
        InstanceMethod<&Log::appendKept>("_appendKept"),
        InstanceMethod<&Log::keepMark>("_keepMark"),
        InstanceMethod<&Log::reopen>("reopen"),
        InstanceMethod<&Log::sync>("sync"),
        InstanceMethod<&Log::setSync>("setSync"),
        InstanceMethod<&Log::retire>("retire"),
        InstanceMethod<&Log::readBatch>("_readBatch"),
        InstanceMethod<&Log::close>("close"),
        InstanceAccessor<&Log::oldest>("oldest"),
        InstanceAccessor<&Log::newest>("newest"),
        InstanceAccessor<&Log::numLines>("numLines"),
        InstanceAccessor<&Log::lineCapacity>("lineCapacity"),
        InstanceAccessor<&Log::fd>("fd"),
        InstanceAccessor<&Log::lockBudget, &Log::setLockBudget>("lockBudget"),
        InstanceAccessor<&Log::path>("path"),
        InstanceAccessor<&Log::writable>("writable"),
        InstanceAccessor<&Log::closed>("closed"),
    });
    auto *data = new AddonData{Napi::Persistent(fn)};
    env.SetInstanceData(data);
    return fn;
}

Log::Log(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Log>(info) {
    if (info.Length() != 1 || !info[0].IsExternal())
        throw Napi::TypeError::New(info.Env(), "use Log.create, Log.open or Log.openOrCreate");
    Opened *o = info[0].As<Napi::External<Opened>>().Data();
    handle_ = std::move(o->handle);
    path_ = std::move(o->path);
    writable_ = o->writable;
    clog_keep_init(&keep_, -1, -1);
}

Napi::Value Log::make(Napi::Env env, const std::string &path, bool writable, int rc, int sysErrno,
                      ClogObject *h, const char *call) {
    if (rc != CLOG_OK) {
        clog_destroy(h);
        throw statusError(env, rc, sysErrno, call, path);
    }
    Opened o{Handle(h, clog_destroy), path, writable};
    return env.GetInstanceData<AddonData>()->ctor.New({Napi::External<Opened>::New(env, &o)});
}

Napi::Value Log::sized(const Napi::CallbackInfo &info, SizedCall fn, const char *call) {
    std::string path = pathArg(info[0], "path");
    uint32_t lines = uint32Arg(info[1], "lines"), lineSize = uint32Arg(info[2], "lineSize");
    checkGeometry(info.Env(), lines, lineSize);
    ClogObject *h = newHandle(info.Env(), path);
    int rc = fn(h, path.c_str(), lines, lineSize);
    int e = errno;
    return make(info.Env(), path, true, rc, e, h, call);
}

Napi::Value Log::create(const Napi::CallbackInfo &info) {
    return sized(info, clog_new_file_nl, "clog_new_file_nl");
}

Napi::Value Log::open(const Napi::CallbackInfo &info) {
    std::string path = pathArg(info[0], "path");
    bool writable = info[1].ToBoolean();
    ClogObject *h = newHandle(info.Env(), path);
    int rc = clog_open_file(h, path.c_str(), writable ? 1 : 0);
    int e = errno;
    return make(info.Env(), path, writable, rc, e, h, "clog_open_file");
}

Napi::Value Log::openOrCreate(const Napi::CallbackInfo &info) {
    return sized(info, clog_open_or_create, "clog_open_or_create");
}

ClogObject *Log::handle(Napi::Env env, const char *call) const {
    if (!handle_) throw closedError(env, call, path_);
    return handle_.get();
}

Napi::Error Log::failure(Napi::Env env, int rc, int sysErrno, const char *call) const {
    return statusError(env, rc, sysErrno, call, path_);
}

Napi::Value Log::append(const Napi::CallbackInfo &info) {
    TextArg text(info[0], "text");
    ClogObject *h = handle(info.Env(), "clog_write_rec");
    int rc = clog_write_rec(h, text.c_str());
    if (rc != CLOG_OK) throw failure(info.Env(), rc, errno, "clog_write_rec");
    return Napi::Value(); // undefined, without asking for it
}

// append, under the library's reopening policy (clog_write_kept): for the
// writer that runs as long as the program.
Napi::Value Log::appendKept(const Napi::CallbackInfo &info) {
    TextArg text(info[0], "text");
    ClogObject *h = handle(info.Env(), "clog_write_rec");
    const int rc = clog_write_kept(h, &keep_, text.c_str(), nullptr);
    if (rc != CLOG_OK) throw failure(info.Env(), rc, errno, "clog_write_rec");
    return Napi::Value();
}

// Marks the handle as one that follows the reopening policy from its
// opening on (clog_keep_mark), so that a log replaced before the first record
// does not count this process as a writer that never reopens. The mark is
// a courtesy to the replacing commands: its failure is not the writer's.
Napi::Value Log::keepMark(const Napi::CallbackInfo &info) {
    ClogObject *h = handle(info.Env(), "clog_keep_mark");
    return Napi::Boolean::New(info.Env(), clog_keep_mark(h) == CLOG_OK);
}

Napi::Value Log::appendAsync(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    try {
        TextArg text(info[0], "text");
        handle(env, "clog_write_rec");
        return appendLater(env, handle_, std::string(text.c_str(), text.size()), path_);
    } catch (const Napi::Error &e) {
        // A promise-returning call reports refused arguments through its
        // promise too.
        auto deferred = Napi::Promise::Deferred::New(env);
        deferred.Reject(e.Value());
        return deferred.Promise();
    }
}

Napi::Value Log::reopen(const Napi::CallbackInfo &info) {
    uint32_t waitMs = info[0].IsUndefined() ? 0 : uint32Arg(info[0], "waitMs");
    ClogObject *h = handle(info.Env(), "clog_reopen");
    int reopened = 0;
    int rc = clog_reopen(h, waitMs > INT_MAX ? INT_MAX : static_cast<int>(waitMs), &reopened);
    if (rc != CLOG_OK) throw failure(info.Env(), rc, errno, "clog_reopen");
    return Napi::Boolean::New(info.Env(), reopened != 0);
}

// Puts every line stored in the log so far, by any writer, on stable
// storage.
Napi::Value Log::sync(const Napi::CallbackInfo &info) {
    int rc = clog_sync(handle(info.Env(), "clog_sync"));
    if (rc != CLOG_OK) throw failure(info.Env(), rc, errno, "clog_sync");
    return info.Env().Undefined();
}

// 'each': every append returns once its lines are on stable storage;
// 'none' (the default): the kernel writes them back when it will.
Napi::Value Log::setSync(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    if (!info[0].IsString()) throw argTypeError(env, "The \"policy\" argument must be 'none' or 'each'");
    const std::string policy = info[0].As<Napi::String>().Utf8Value();
    if (policy != "none" && policy != "each")
        throw argValueError(env, "The \"policy\" argument must be 'none' or 'each', not '" + policy + "'");
    int rc = clog_set_sync(handle(env, "clog_set_sync"), policy == "each" ? CLOG_SYNC_EACH : CLOG_SYNC_NONE);
    if (rc != CLOG_OK) throw failure(env, rc, errno, "clog_set_sync");
    return env.Undefined();
}

// Retires the log for a program that has put another in its place: fn, when
// given, runs under the write lock (to rename the new log into place); then
// every handle on this file, in any process, is told to reopen by name, and
// this Log is closed. fn's exception leaves the log as it was, and open.
Napi::Value Log::retire(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    if (!info[0].IsUndefined() && !info[0].IsFunction()) throw argTypeError(env, "The \"fn\" argument must be a function");
    // Kept for the call: fn may close this Log.
    Handle keep = handle_;
    ClogObject *h = handle(env, "clog_retire");
    RetireCall call;
    if (info[0].IsFunction()) call.fn = info[0].As<Napi::Function>();
    int rc = clog_retire(h, call.fn.IsEmpty() ? nullptr : callRetireFn, &call);
    int e = errno;
    if (rc == kFnThrew) throw *call.thrown;
    if (rc != CLOG_OK) throw failure(env, rc, e, "clog_retire");
    handle_.reset();
    return env.Undefined();
}

// undefined past the newest line (or for an empty log), else {data, count,
// next}: the lines as clog_read_batch lays them out, in a Buffer that frees
// the library's memory when it is collected.
Napi::Value Log::readBatch(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    uint32_t from = uint32Arg(info[0], "from");
    uint32_t maxLines = uint32Arg(info[1], "maxLines");
    uint32_t maxBytes = uint32Arg(info[2], "maxBytes");
    char *data = nullptr;
    size_t len = 0;
    uint32_t count = 0, next = 0;
    int rc = clog_read_batch(handle(env, "clog_read_batch"), from, maxLines, maxBytes, &data, &len, &count, &next);
    if (rc == CLOG_EOF) return env.Undefined();
    if (rc != CLOG_OK) throw failure(env, rc, errno, "clog_read_batch");
    Napi::Object out = Napi::Object::New(env);
    if (data)
        out.Set("data", Napi::Buffer<char>::New(env, data, len, [](Napi::Env, char *p) { std::free(p); }));
    else
        out.Set("data", Napi::Buffer<char>::New(env, 0));
    out.Set("count", Napi::Number::New(env, count));
    out.Set("next", Napi::Number::New(env, next));
    return out;
}

Napi::Value Log::close(const Napi::CallbackInfo &info) {
    handle_.reset();
    return info.Env().Undefined();
}

Napi::Value Log::lookup(Napi::Env env, int (*fn)(ClogObject *, uint32_t *), const char *call) {
    uint32_t seq = 0;
    int rc = fn(handle(env, call), &seq);
    if (rc == CLOG_NOLINES) return env.Undefined();
    if (rc != CLOG_OK) throw failure(env, rc, errno, call);
    return Napi::Number::New(env, seq);
}

Napi::Value Log::oldest(const Napi::CallbackInfo &info) {
    return lookup(info.Env(), clog_first_abs_rec, "clog_first_abs_rec");
}

Napi::Value Log::newest(const Napi::CallbackInfo &info) {
    return lookup(info.Env(), clog_last_abs_rec, "clog_last_abs_rec");
}

Napi::Value Log::numLines(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), clog_get_num_lines(handle(info.Env(), "clog_get_num_lines")));
}

Napi::Value Log::lineCapacity(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), clog_get_line_length(handle(info.Env(), "clog_get_line_length")));
}

Napi::Value Log::fd(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), clog_get_fd(handle(info.Env(), "clog_get_fd")));
}

Napi::Value Log::lockBudget(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), clog_get_num_retries(handle(info.Env(), "clog_get_num_retries")));
}

void Log::setLockBudget(const Napi::CallbackInfo &info, const Napi::Value &value) {
    // The library takes 0 for about 2147 seconds: refused here, where it
    // would read as "do not wait".
    uint32_t ms = uint32Arg(value, "lockBudget");
    if (ms == 0 || ms > INT_MAX)
        throw rangeError(info.Env(), "The \"lockBudget\" argument must be from 1 to 2147483647 (milliseconds)");
    clog_set_num_retries(handle(info.Env(), "clog_set_num_retries"), static_cast<int>(ms));
}

Napi::Value Log::path(const Napi::CallbackInfo &info) {
    return Napi::String::New(info.Env(), path_);
}

Napi::Value Log::writable(const Napi::CallbackInfo &info) {
    return Napi::Boolean::New(info.Env(), writable_);
}

Napi::Value Log::closed(const Napi::CallbackInfo &info) {
    return Napi::Boolean::New(info.Env(), !handle_);
}

} // namespace clognode
