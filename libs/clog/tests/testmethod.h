// The storage method of the fault tests: it wraps the method installed in a
// handle, counts every call of its slots and fails the calls a test picks,
// with -1 and errno, as a failing disk or a full file system would.
//
// The view is passed on as the wrapped method offers it, so a mapping-backed
// handle still reads and builds its slots in place, the path it takes in
// production. A test that needs every slot to pass through the transfers
// (to fail or time one of them) withholds the view: the handle then works as
// with a method that has none.
#ifndef CLOG_TESTMETHOD_H
#define CLOG_TESTMETHOD_H

#include "handle.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace clogtest {

class TestMethod {
public:
    enum Call { Begin, View, Seek, Read, Write, WriteChar, Flush, End, kCalls };
    enum class ViewIs { Offered, Withheld };

    // Wraps h's method as it is installed now; the real slots come back at
    // destruction (when the handle still has these: a close or a reopen
    // installs others).
    explicit TestMethod(ClogObject *h, ViewIs view = ViewIs::Offered)
        : d_(&h->delegator), real_(h->delegator), offerView_(view == ViewIs::Offered) {
        registry().push_back({d_, this});
        d_->begin = wrapBegin;
        d_->end = wrapEnd;
        d_->view = real_.view ? wrapView : nullptr;
        d_->seek = wrapSeek;
        d_->read = wrapRead;
        d_->write = wrapWrite;
        d_->writeChar = wrapWriteChar;
        d_->flush = wrapFlush;
    }
    ~TestMethod() {
        if (d_->read == wrapRead) {
            d_->begin = real_.begin;
            d_->end = real_.end;
            d_->view = real_.view;
            d_->seek = real_.seek;
            d_->read = real_.read;
            d_->write = real_.write;
            d_->writeChar = real_.writeChar;
            d_->flush = real_.flush;
        }
        auto &r = registry();
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i].second == this) r.erase(r.begin() + static_cast<long>(i));
    }
    TestMethod(const TestMethod &) = delete;
    TestMethod &operator=(const TestMethod &) = delete;

    // The calls that can fail: all but the view (which is there or not) and
    // the end hook (which reports nothing).
    static bool canFail(Call c) { return c != View && c != End; }

    // Fails every call for which fails(call, length) answers true, with err.
    // The length is the bytes a transfer moves (0 for the other calls).
    void failWhen(std::function<bool(Call, uint32_t)> fails, int err = EIO) {
        fails_ = std::move(fails);
        err_ = err;
        fired_ = 0;
    }
    // Fails the k-th call from now (1: the next) that can fail; 0: none.
    void failAt(long k, int err = EIO) {
        long n = 0;
        failWhen([n, k](Call c, uint32_t) mutable { return canFail(c) && ++n == k; }, err);
    }
    // Fails the k-th call of one kind from now.
    void failNth(Call which, long k, int err = EIO) {
        long n = 0;
        failWhen([n, k, which](Call c, uint32_t) mutable { return c == which && ++n == k; }, err);
    }
    void heal() { fails_ = nullptr; }

    // Runs after every call that went through to the wrapped method.
    void after(std::function<void(Call)> f) { after_ = std::move(f); }

    long fired() const { return fired_; }
    long count(Call c) const { return counts_[c]; }
    // Seeks, reads, writes and fills: the calls a slot access makes when it
    // goes through the method rather than in place.
    long transfers() const { return counts_[Seek] + counts_[Read] + counts_[Write] + counts_[WriteChar]; }
    void resetCounts() {
        for (long &n : counts_) n = 0;
    }

private:
    using Registry = std::vector<std::pair<Delegator *, TestMethod *>>;
    static Registry &registry() {
        static Registry r;
        return r;
    }
    static TestMethod &of(Delegator *d) {
        for (auto &e : registry())
            if (e.first == d) return *e.second;
        std::abort();
    }
    // Counts the call; true when it is to fail (errno set).
    bool fail(Call c, uint32_t len) {
        ++counts_[c];
        if (!fails_ || !fails_(c, len)) return false;
        ++fired_;
        errno = err_;
        return true;
    }
    void done(Call c) {
        if (after_) after_(c);
    }
    template <class F>
    static int pass(Delegator *d, Call c, uint32_t len, F real) {
        TestMethod &m = of(d);
        if (m.fail(c, len)) return -1;
        const int rc = real(m.real_);
        m.done(c);
        return rc;
    }

    static int wrapBegin(Delegator *d) {
        return pass(d, Begin, 0, [d](const Delegator &r) { return r.begin ? r.begin(d) : 0; });
    }
    static void wrapEnd(Delegator *d) {
        TestMethod &m = of(d);
        m.fail(End, 0);
        if (m.real_.end) m.real_.end(d);
        m.done(End);
    }
    static char *wrapView(Delegator *d, uint32_t offset, uint32_t len) {
        TestMethod &m = of(d);
        m.fail(View, len);
        char *p = m.offerView_ ? m.real_.view(d, offset, len) : nullptr;
        m.done(View);
        return p;
    }
    static int wrapSeek(Delegator *d, uint32_t offset) {
        return pass(d, Seek, 0, [d, offset](const Delegator &r) { return r.seek(d, offset); });
    }
    static int wrapRead(Delegator *d, void *buf, uint32_t len) {
        return pass(d, Read, len, [d, buf, len](const Delegator &r) { return r.read(d, buf, len); });
    }
    static int wrapWrite(Delegator *d, const void *buf, uint32_t len) {
        return pass(d, Write, len, [d, buf, len](const Delegator &r) { return r.write(d, buf, len); });
    }
    static int wrapWriteChar(Delegator *d, int ch, uint32_t count) {
        return pass(d, WriteChar, count, [d, ch, count](const Delegator &r) { return r.writeChar(d, ch, count); });
    }
    static int wrapFlush(Delegator *d) {
        return pass(d, Flush, 0, [d](const Delegator &r) { return r.flush(d); });
    }

    Delegator *d_;
    const Delegator real_; // the wrapped slots
    const bool offerView_;
    std::function<bool(Call, uint32_t)> fails_;
    std::function<void(Call)> after_;
    int err_ = EIO;
    long fired_ = 0;
    long counts_[kCalls] = {};
};

} // namespace clogtest

#endif
