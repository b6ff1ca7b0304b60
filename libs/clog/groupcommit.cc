// Group commit: while one thread of the process appends through a handle (the
// leader), the threads that append through the same handle meanwhile hand it
// their buffers and wait. Before it lets the file lock go, the leader stores
// their lines after its own, in the order they came, with one newest lookup
// and one flush for all, and then tells each waiting thread the status of
// its own call. The threads told mostly come back with their next call at
// once: the leader, still holding the locks, stores those as a further
// round, flushed in turn before they are told (a few rounds at most). One
// time update dates every round once the file lock is released. The system
// calls of an append are most of its cost, and threads that share a handle
// share them.
//
// Once done, the leader hands its role to the first call still waiting, if
// any, rather than storing it too: so no leader stays in the library for
// more than a few rounds.
#include "groupcommit.h"

#include "append.h"
#include "handle.h"
#include "locks.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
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

// A call waiting for the leader. The state, and the status the leader hands
// back with it, have a cache line of their own: the waiter spins on it, and
// the leader writes it only to tell the waiter its turn.
struct Waiter {
    alignas(64) std::atomic<int> state{kWaiting};
    int status = CLOG_OK;
    int error = 0;
};

// Calls one leader stores at most, to bound how long it stays. A group
// holds at most one call of each thread that shares the handle; beyond
// this many waiting, a call appends on its own.
constexpr int kMaxGroupCalls = 64;
constexpr int kMaxWaiting = kMaxGroupCalls - 1;

// The calls waiting for the leader appending through a handle, in the order
// they came. Kept in an array, so that the leader takes them in one go.
struct Queued {
    Waiter *w;
    const char *buf;
};
struct Group {
    // Changed under GroupsLock; the leader peeks at it without.
    std::atomic<int> count{0};
    Queued q[kMaxWaiting];
};

// Handles appended through by several threads at once are few; beyond this
// many, a call appends on its own.
constexpr int kMaxGroups = 32;

// The groups, under a spin lock: it is held for a few instructions at a time.
// gOf[i] is the handle of group i, NULL for a free one; none from gUsed on
// is in use.
std::atomic<bool> gBusy{false};
const ClogObject *gOf[kMaxGroups];
int gUsed = 0;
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

// Under GroupsLock: the group of h, or NULL.
Group *groupOf(const ClogObject *h) {
    for (int i = 0; i < gUsed; ++i)
        if (gOf[i] == h) return &gGroups[i];
    return nullptr;
}

// Under GroupsLock: a new group for h, or NULL when all are in use.
Group *newGroup(const ClogObject *h) {
    int i = 0;
    while (i < gUsed && gOf[i]) ++i;
    if (i == kMaxGroups) return nullptr;
    if (i == gUsed) ++gUsed;
    gOf[i] = h;
    gGroups[i].count.store(0, std::memory_order_relaxed);
    return &gGroups[i];
}

// Under GroupsLock: the handle's group is no longer in use.
void dropGroup(Group *g) {
    gOf[g - gGroups] = nullptr;
    while (gUsed > 0 && !gOf[gUsed - 1]) --gUsed;
}

// Under GroupsLock: takes the first n waiting calls of g into `into`.
void take(Group *g, int n, Queued *into) {
    const int left = g->count.load(std::memory_order_relaxed) - n;
    std::memcpy(into, g->q, sizeof(Queued) * static_cast<size_t>(n));
    std::memmove(g->q, g->q + n, sizeof(Queued) * static_cast<size_t>(left));
    g->count.store(left, std::memory_order_relaxed);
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
// A durable round takes a barrier, a hundred microseconds or more: a call
// waiting for one spins (giving its processor away) through it, as waking
// from sleep would make it late for the next round.
constexpr long long kDurableSpinNs = 500000;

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
int awaitTurn(Waiter &w, long long spinNs) {
    const long long start = nowNs();
    for (unsigned i = 1;; ++i) {
        const int s = w.state.load(std::memory_order_acquire);
        if (s != kWaiting) return s;
        if (i % 64 == 0) {
            const long long waited = nowNs() - start;
            if (waited > spinNs) break;
            if (waited > kSpinAloneNs) sched_yield();
        }
        cpuRelax();
    }
    int s = kWaiting;
    if (!w.state.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel, std::memory_order_acquire)) return s;
    while ((s = w.state.load(std::memory_order_acquire)) == kAsleep) sleepWhile(w.state, kAsleep);
    return s;
}

// Tells a waiting call its turn, and with kDone its call's status. The
// waiter may return, and its Waiter end, as soon as the state changes:
// nothing of it is touched after that but the address, which waking a
// sleeper needs (a stale wake is harmless).
void tell(Waiter *w, int to, const ClogCall *result = nullptr) {
    if (result) {
        w->status = result->status;
        w->error = result->error;
    }
    if (w->state.exchange(to, std::memory_order_acq_rel) == kAsleep) wakeSleeper(w->state);
}

// The leader's calls of one round: its own first, then those of the waiters
// it took, in the order they came. The leader stores them from here, so that
// it reads each waiter's memory once and writes it only to tell it.
struct Gathered {
    Group *group; // stays the handle's while its leader is at work
    ClogObject *h = nullptr;
    bool gathered = false;  // the durable round's wait for calls is over
    bool handedOff = false; // the role passed on (handOn)
    int count = 0;
    int rounds = 1;
    ClogCall own; // the status of the leader's own call, once told
    // Made as calls come: most rounds are a few calls.
    alignas(ClogCall) unsigned char room[kMaxGroupCalls][sizeof(ClogCall)];
    Waiter *from[kMaxGroupCalls]; // the waiter of each call (NULL: the leader's)

    Gathered(Group *g, const char *buf) : group(g) { add(buf, nullptr); }
    ClogCall &call(int i) { return *std::launder(reinterpret_cast<ClogCall *>(room[i])); }
    void add(const char *buf, Waiter *w) {
        ClogCall *c = new (room[count]) ClogCall;
        c->buf = buf;
        from[count] = w;
        if (count > 0) call(count - 1).next = c;
        ++count;
    }
    // Takes the calls that wait, as many as there is room for; how many.
    int takeWaiting() {
        if (count == kMaxGroupCalls || group->count.load(std::memory_order_relaxed) == 0) return 0;
        Queued took[kMaxWaiting];
        int n;
        {
            GroupsLock lock;
            const int waiting = group->count.load(std::memory_order_relaxed);
            n = waiting < kMaxGroupCalls - count ? waiting : kMaxGroupCalls - count;
            take(group, n, took);
        }
        for (int i = 0; i < n; ++i) add(took[i].buf, took[i].w);
        return n;
    }
    // Tells every call of the round its status; the round is empty after.
    // Under the locks (deferSleepers), a waiter that went to sleep is only
    // noted, to be woken once the locks are released: waking it is a system
    // call, and it would not come back in time for the next round anyway.
    int tellAll(bool deferSleepers = false) {
        int waiters = 0;
        for (int i = 0; i < count; ++i) {
            Waiter *w = from[i];
            if (!w) {
                own = call(i);
            } else if (deferSleepers && sleeping < kMaxSleepers && w->state.load(std::memory_order_relaxed) == kAsleep) {
                // It stays asleep until told: the status can go now.
                w->status = call(i).status;
                w->error = call(i).error;
                sleepers[sleeping++] = w;
            } else {
                tell(w, kDone, &call(i));
                ++waiters;
            }
        }
        count = 0;
        return waiters;
    }
    static constexpr int kMaxSleepers = 256;
    Waiter *sleepers[kMaxSleepers]; // their status given, to be woken
    int sleeping = 0;
};

// A durable round costs a barrier, a hundred microseconds or more: after a
// round of several calls, the next leader waits a little for the calls of
// the threads that round told, which come back within microseconds, so
// that they share this round's barrier rather than wait for the next. It
// stops once it has as many calls as the last round, once no call came for
// kQuietNs, and after kMostGatherNs in any case.
constexpr long long kQuietNs = 30000, kMostGatherNs = 200000;

// Takes the calls that came meanwhile into the round.
void gatherMore(void *ctx, ClogCall *) {
    auto *g = static_cast<Gathered *>(ctx);
    g->takeWaiting();
    // Under the process lock here: the handle's fields are read safely.
    ClogObject *h = g->h;
    if (g->gathered || h->syncPolicy != CLOG_SYNC_EACH) return;
    g->gathered = true; // once a round
    const int want = h->lastRoundCalls < kMaxGroupCalls ? h->lastRoundCalls : kMaxGroupCalls;
    const long long start = nowNs();
    for (long long quiet = start, now = start; g->count < want; now = nowNs()) {
        if (g->takeWaiting() > 0) quiet = now;
        else if (now - quiet > kQuietNs || now - start > kMostGatherNs) break;
        else cpuRelax();
    }
    h->lastRoundCalls = g->count;
}

// Rounds one leader stores under one holding of the locks, at most: a
// round's waiters are told as soon as their lines are flushed, and those
// that append again at once make the next round, which so costs neither the
// locks nor the newest lookup again. The locks are not held
// long, though: other processes and this process's other handles wait.
constexpr int kMaxRounds = 8;
// How long the leader waits for the next round's first call: about what a
// thread just told takes to come back.
constexpr long long kNextRoundNs = 3000;

ClogCall *nextRound(void *ctx, ClogCall *) {
    auto *g = static_cast<Gathered *>(ctx);
    const int told = g->tellAll(true);
    // Only threads that were waiting are likely to come back soon.
    if (told == 0 || g->rounds == kMaxRounds) return nullptr;
    const long long until = nowNs() + kNextRoundNs;
    while (g->takeWaiting() == 0) {
        if (nowNs() > until) return nullptr;
        cpuRelax();
    }
    ++g->rounds;
    return &g->call(0);
}

// Passes the leader's role to the first call still waiting, or lets the
// group go; once only.
void handOn(void *ctx) {
    auto *g = static_cast<Gathered *>(ctx);
    if (g->handedOff) return;
    g->handedOff = true;
    Queued next{nullptr, nullptr};
    {
        GroupsLock lock;
        if (g->group->count.load(std::memory_order_relaxed) > 0) take(g->group, 1, &next);
        else dropGroup(g->group);
    }
    if (next.w) tell(next.w, kLead);
}

// Appends the leader's own call and the calls that wait meanwhile, then
// passes the role on and tells every call not yet told its status.
int lead(ClogObject *h, Group *grp, const char *buf) {
    Gathered gathered(grp, buf);
    gathered.h = h;
    const ClogCallSource src{gatherMore, nextRound, &gathered};
    clogAppendUnderLocks(h, &gathered.call(0), &src);
    // The calls told first: under CLOG_SYNC_EACH their threads come back
    // while the next leader gathers its round (gatherMore).
    gathered.tellAll();
    handOn(&gathered);
    for (int i = 0; i < gathered.sleeping; ++i) tell(gathered.sleepers[i], kDone);
    if (gathered.own.status < 0) errno = gathered.own.error;
    return gathered.own.status;
}

} // namespace

int clogGroupCommit(ClogObject *h, const char *buf) {
    // From joining a group to the last call told: a thread cancelled on the
    // way would leave the group, or its waiters, behind.
    const ClogCancelDeferred noCancel;
    Waiter self;
    bool alone = false, leader = false;
    Group *grp;
    {
        GroupsLock lock;
        if ((grp = groupOf(h)) != nullptr) {
            const int n = grp->count.load(std::memory_order_relaxed);
            if (n < kMaxWaiting) {
                grp->q[n] = Queued{&self, buf};
                grp->count.store(n + 1, std::memory_order_relaxed);
            } else {
                alone = true;
            }
        } else if ((grp = newGroup(h)) != nullptr) {
            leader = true;
        } else {
            alone = true;
        }
    }
    if (alone) return clogWriteAlone(h, buf);
    // Read without the process lock, so atomically: only how long to spin
    // depends on it.
    const bool durable = __atomic_load_n(&h->syncPolicy, __ATOMIC_RELAXED) == CLOG_SYNC_EACH;
    if (!leader && awaitTurn(self, durable ? kDurableSpinNs : kSpinNs) == kDone) {
        if (self.status < 0) errno = self.error;
        return self.status;
    }
    // Made the leader: the group stays the handle's until its last leader
    // lets it go.
    return lead(h, grp, buf);
}

void clogGroupCommitAfterForkChild() {
    for (int i = 0; i < kMaxGroups; ++i) {
        gOf[i] = nullptr;
        gGroups[i].count.store(0, std::memory_order_relaxed);
    }
    gUsed = 0;
    gBusy.store(false, std::memory_order_relaxed);
}

namespace {

const int iGroupForkHandler = pthread_atfork(nullptr, nullptr, clogGroupCommitAfterForkChild);

} // namespace

int clogGroupCommitWaiting(const ClogObject *h) {
    GroupsLock lock;
    const Group *grp = groupOf(h);
    return grp ? grp->count.load(std::memory_order_relaxed) : -1;
}

extern "C" int clog_write_rec(ClogObject *h, const char *buf) {
    if (!h) return CLOG_ERR_NULL;
    // A thread inside the library already (a reader's callback appending)
    // holds the process lock, which a group's leader may be waiting for.
    return clogHoldsProcessLock() ? clogWriteAlone(h, buf) : clogGroupCommit(h, buf);
}
