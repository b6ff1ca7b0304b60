// The public calls' shared preamble, call by call: which step answers a NULL
// handle, a handle without a log, a read-only one and a log whose lock
// another process holds; that the out values are left alone when a step
// before the work fails; and that every lock taken is let go.
#include "testutil.h"

#include <fcntl.h>
#include <string>

using namespace clogtest;

namespace {

int noLine(void *, uint32_t, const char *, size_t, int) { return 0; }

// What a call delivers besides its status.
struct Outs {
    uint32_t num = 77;
    char *line = nullptr;
    size_t len = 77;
    int flag = 77;
};

char gSentinel;

struct Call {
    const char *name;
    int (*run)(ClogObject *h, Outs *o);
    // Expected statuses: NULL handle, fresh handle, closed handle, read-only
    // handle on a log, write lock held by another process.
    int null, fresh, closed, readOnly, busy;
};

// kAny: the call works on a read-only handle; what it finds is not the
// preamble's business.
constexpr int kAny = 1000;

const Call kCalls[] = {
    {"clog_first_abs_rec", [](ClogObject *h, Outs *o) { return clog_first_abs_rec(h, &o->num); }, 1, 7, 7, kAny, 10},
    {"clog_last_abs_rec", [](ClogObject *h, Outs *o) { return clog_last_abs_rec(h, &o->num); }, 1, 7, 7, kAny, 10},
    // The relative lookups answer 0 whatever the lookup met, once there is a log.
    {"clog_first_rec", [](ClogObject *h, Outs *o) { return clog_first_rec(h, &o->num); }, 1, 7, 7, kAny, 0},
    {"clog_last_rec", [](ClogObject *h, Outs *o) { return clog_last_rec(h, &o->num); }, 1, 7, 7, kAny, 0},
    {"clog_get_slots_used", [](ClogObject *h, Outs *o) { return clog_get_slots_used(h, &o->num); }, 1, 7, 7, kAny, 10},
    {"clog_reset_recs", [](ClogObject *h, Outs *) { return clog_reset_recs(h); }, 1, 7, 7, kAny, 10},
    {"clog_read_abs_rec", [](ClogObject *h, Outs *o) { return clog_read_abs_rec(h, 0, &o->line); }, 1, 7, 7, kAny, 10},
    {"clog_read_rec", [](ClogObject *h, Outs *o) { return clog_read_rec(h, 0, &o->line); }, 1, 7, 7, kAny, 10},
    {"clog_read_range", [](ClogObject *h, Outs *) { return clog_read_range(h, 0, 5, noLine, nullptr); }, 1, 7, 7,
     kAny, 10},
    {"clog_read_batch",
     [](ClogObject *h, Outs *o) {
         uint32_t count = 77;
         const int rc = clog_read_batch(h, 0, 5, 4096, &o->line, &o->len, &count, &o->num);
         if (count != 77) o->flag = 0;
         return rc;
     },
     1, 7, 7, kAny, 10},
    // A closed handle is read-only: 11 before the log is looked at.
    {"clog_write_rec", [](ClogObject *h, Outs *) { return clog_write_rec(h, "x"); }, 1, 11, 11, 11, 10},
    {"clog_retire", [](ClogObject *h, Outs *) { return clog_retire(h, nullptr, nullptr); }, 1, 11, 11, 11, 10},
    // The mark looks for a log before it looks at the mode, and takes no
    // file lock.
    {"clog_keep_mark", [](ClogObject *h, Outs *) { return clog_keep_mark(h); }, 1, 7, 7, 11, 0},
    // The sync takes no file lock.
    {"clog_sync", [](ClogObject *h, Outs *) { return clog_sync(h); }, 1, 7, 7, kAny, 0},
    {"clog_reopen",
     [](ClogObject *h, Outs *o) {
         int reopened = 77;
         const int rc = clog_reopen(h, 0, &reopened);
         o->flag = reopened;
         return rc;
     },
     1, 7, 7, kAny, 10},
};

// The outs a call must leave alone when its preamble stops it (clog_reopen
// always tells whether it reopened).
void expectUntouched(const Call &c, const Outs &o) {
    EXPECT_EQ(o.num, 77u);
    EXPECT_EQ(o.line, &gSentinel);
    EXPECT_EQ(o.len, 77u);
    if (std::string(c.name) != "clog_reopen") {
        EXPECT_EQ(o.flag, 77);
    }
}

} // namespace

TEST(Guard, EachCallStopsAtItsStepAndLetsEveryLockGo) {
    TempDir dir;
    const std::string path = dir.file("log");
    {
        Handle w;
        ASSERT_EQ(clog_new_file_nl(w, path.c_str(), 8, 20), 0);
        ASSERT_EQ(clog_write_rec(w, "a\nb"), 0);
    }
    for (const Call &c : kCalls) {
        SCOPED_TRACE(c.name);
        Handle fresh, closed, readOnly, busy;
        ASSERT_EQ(clog_open_file(closed, path.c_str(), 1), 0);
        clog_close_file(closed);
        ASSERT_EQ(clog_open_file(readOnly, path.c_str(), 0), 0);
        ASSERT_EQ(clog_open_file(busy, path.c_str(), 1), 0);
        clog_set_num_retries(busy, 5);

        const struct {
            const char *what;
            ClogObject *h;
            int want;
        } conditions[] = {
            {"NULL", nullptr, c.null},
            {"fresh", fresh, c.fresh},
            {"closed", closed, c.closed},
            {"read-only", readOnly, c.readOnly},
        };
        for (const auto &k : conditions) {
            if (k.want == kAny) continue;
            SCOPED_TRACE(k.what);
            Outs o;
            o.line = &gSentinel;
            EXPECT_EQ(c.run(k.h, &o), k.want);
            expectUntouched(c, o);
            EXPECT_FALSE(clogHoldsProcessLock());
            if (k.h) {
                EXPECT_EQ(k.h->lockDepth, 0);
            }
        }

        LockHolder other(path, F_WRLCK);
        ASSERT_TRUE(other.held());
        SCOPED_TRACE("busy");
        Outs o;
        o.line = &gSentinel;
        EXPECT_EQ(c.run(busy, &o), c.busy);
        expectUntouched(c, o);
        EXPECT_FALSE(clogHoldsProcessLock());
        EXPECT_EQ(busy->lockDepth, 0);
        EXPECT_NE(clog_get_fd(busy), -1) << "the handle keeps its log";
    }
}
