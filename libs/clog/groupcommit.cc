// Group commit: while one thread of the process appends through a handle (the
// leader), the threads that append through the same handle meanwhile hand it
// their buffers and wait. Before it lets the file lock go, the leader stores
// their lines after its own, in the order they came, with one newest lookup,
// one flush and one time update for all, and then tells each waiting thread
// the status of its own call. The system calls of an append are most of its
// cost, so threads that share a handle no longer each pay all of them.
//
// Once done, the leader hands its role to the first call still waiting, if
// any, rather than storing it too: so no leader stays in the library for more
// than its own group.
#include "clog_internal.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// What a waiting call is told: still waiting (and spinning, or asleep), its
// lines are done, or it is the leader now.
enum : int { kWaiting, kAsleep, kDone, kLead };

// The state has a cache line of its own: the waiter spins on it while the
// leader reads the buffer and writes the status, which would otherwise pull
// the line back and forth between the two for every access.
struct Waiter : ClogCall {
    alignas(64) std::atomic<int> state{kWaiting};
    char pad[64 - sizeof(std::atomic<int>)];
};

// A handle a leader is appending through, and the calls waiting for it, in
// the order they came.
struct Group {
    const ClogObject *h = nullptr; // NULL: a free entry
    Waiter *head = nullptr;
    Waiter *tail = nullptr;
};

// Handles appended through by several threads at once are few; beyond this
// many, a call appends on its own.
constexpr size_t kMaxGroups = 32;
// Calls one leader stores at most, to bound how long it stays.
constexpr int kMaxGroupCalls = 256;

// The groups, under a spin lock: it is held for a few instructions at a time.
std::atomic<bool> gBusy{false};
Group gGroups[kMaxGroups];

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class GroupsLock {
public:
    GroupsLock() {
        for (unsigned spins = 0; gBusy.exchange(true, std::memory_order_acquire);) {
            while (gBusy.load(std::memory_order_relaxed)) {
                // The holder may have lost its processor: let it run.
                if (++spins % 64 == 0) sched_yield();
                else cpuRelax();
            }
        }
    }
    ~GroupsLock() { gBusy.store(false, std::memory_order_release); }
    GroupsLock(const GroupsLock &) = delete;
    GroupsLock &operator=(const GroupsLock &) = delete;
};

// Under GroupsLock.
Group *groupOf(const ClogObject *h) {
    for (Group &g : gGroups)
        if (g.h == h) return &g;
    return nullptr;
}

long long nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A group is stored in a few microseconds, so a waiting call spins that long
// before it sleeps; the spinning gives its processor away now and then, as
// there may be more threads than processors.
constexpr long long kSpinNs = 30000, kSpinAloneNs = 3000;

void sleepWhile(std::atomic<int> &state, int value) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    (void)state;
    (void)value;
    struct timespec ts = {0, 50000};
    nanosleep(&ts, nullptr);
#endif
}

void wakeSleeper(std::atomic<int> &state) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    (void)state;
#endif
}

// Waits until the call is done or made the leader; returns which.
int awaitTurn(Waiter &w) {
    const long long start = nowNs();
    for (unsigned i = 1;; ++i) {
        const int s = w.state.load(std::memory_order_acquire);
        if (s != kWaiting) return s;
        if (i % 64 == 0) {
            const long long waited = nowNs() - start;
            if (waited > kSpinNs) break;
            if (waited > kSpinAloneNs) sched_yield();
        }
        cpuRelax();
    }
    int s = kWaiting;
    if (!w.state.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel, std::memory_order_acquire)) return s;
    while ((s = w.state.load(std::memory_order_acquire)) == kAsleep) sleepWhile(w.state, kAsleep);
    return s;
}

// Tells a waiting call its turn. The waiter may return, and its Waiter end,
// as soon as the state changes: nothing of it is touched after that but the
// address, which waking a sleeper needs (a stale wake is harmless).
void tell(Waiter *w, int to) {
    if (w->state.exchange(to, std::memory_order_acq_rel) == kAsleep) wakeSleeper(w->state);
}

// The leader's side: links the calls that came meanwhile after `last`.
struct Gathered {
    const ClogObject *h;
    int calls;
};

void gatherMore(void *ctx, ClogCall *last) {
    auto *g = static_cast<Gathered *>(ctx);
    if (g->calls >= kMaxGroupCalls) return;
    Waiter *took = nullptr;
    {
        GroupsLock lock;
        Group *grp = groupOf(g->h);
        took = grp->head;
        // Whole runs of calls, so that one leader stores at most about
        // kMaxGroupCalls plus the threads that share the handle.
        grp->head = grp->tail = nullptr;
    }
    for (Waiter *w = took; w; w = static_cast<Waiter *>(w->next)) ++g->calls;
    last->next = took;
}

// Appends `self` and the calls that wait meanwhile, then passes the role on
// and tells every call stored its status.
int lead(ClogObject *h, Waiter &self) {
    Gathered gathered{h, 1};
    clogAppendUnderLocks(h, &self, gatherMore, &gathered);

    Waiter *next = nullptr;
    {
        GroupsLock lock;
        Group *grp = groupOf(h);
        if ((next = grp->head) != nullptr) {
            grp->head = static_cast<Waiter *>(next->next);
            if (!grp->head) grp->tail = nullptr;
            next->next = nullptr;
        } else {
            *grp = Group{};
        }
    }
    if (next) tell(next, kLead);
    for (ClogCall *c = self.next; c;) {
        ClogCall *const following = c->next;
        tell(static_cast<Waiter *>(c), kDone);
        c = following;
    }
    if (self.status < 0) errno = self.error;
    return self.status;
}

} // namespace

int clogGroupCommit(ClogObject *h, const char *buf) {
    Waiter self;
    self.buf = buf;
    bool alone = false, leader = false;
    {
        GroupsLock lock;
        if (Group *grp = groupOf(h)) {
            if (grp->tail) grp->tail->next = &self;
            else grp->head = &self;
            grp->tail = &self;
        } else if (Group *free = groupOf(nullptr)) {
            free->h = h;
            leader = true;
        } else {
            alone = true;
        }
    }
    if (alone) return clogWriteAlone(h, buf);
    if (!leader && awaitTurn(self) == kDone) {
        if (self.status < 0) errno = self.error;
        return self.status;
    }
    return lead(h, self);
}

void clogGroupCommitAfterForkChild() {
    for (Group &g : gGroups) g = Group{};
    gBusy.store(false, std::memory_order_relaxed);
}

int clogGroupCommitWaiting(const ClogObject *h) {
    GroupsLock lock;
    const Group *grp = groupOf(h);
    if (!grp) return -1;
    int n = 0;
    for (const ClogCall *c = grp->head; c; c = c->next) ++n;
    return n;
}

