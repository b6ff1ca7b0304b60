/*
 * Runs one clog_write_rec on a pool thread and settles a promise with its outcome. appendLater
 * makes the worker, takes its promise and queues it; Execute keeps the status and errno, and OnOK,
 * back on the event loop's thread, turns them into undefined or an Error.
 */
#include "append_worker.h"

#include "errors.h"

#include <cerrno>

namespace clognode {

namespace {

class AppendWorker : public Napi::AsyncWorker {
public:
    AppendWorker(Napi::Env env, Handle handle, std::string text, const std::string &path)
        : Napi::AsyncWorker(env, "clog.appendAsync"), deferred_(Napi::Promise::Deferred::New(env)),
          handle_(std::move(handle)), text_(std::move(text)), path_(path) {}

    Napi::Promise promise() const { return deferred_.Promise(); }

private:
    void Execute() override {
        rc_ = clog_write_rec(handle_.get(), text_.c_str());
        // errno is per thread: it is copied here on the pool thread, since OnOK would read another
        // thread's.
        errno_ = errno;
    }

    void OnOK() override {
        if (rc_ == CLOG_OK)
            deferred_.Resolve(Env().Undefined());
        else
            deferred_.Reject(statusError(Env(), rc_, errno_, "clog_write_rec", path_).Value());
    }

    Napi::Promise::Deferred deferred_;
    Handle handle_;
    std::string text_;
    std::string path_;
    int rc_ = CLOG_OK;
    int errno_ = 0;
};

} // namespace

Napi::Promise appendLater(Napi::Env env, Handle handle, std::string text, const std::string &path) {
    auto *worker = new AppendWorker(env, std::move(handle), std::move(text), path);
    Napi::Promise promise = worker->promise();
    worker->Queue(); // deletes itself once settled
    return promise;
}

} // namespace clognode
