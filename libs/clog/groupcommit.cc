// Group commit: while one thread of the process appends through a handle (the
// leader), the threads that append through the same handle meanwhile hand it
// their buffers and wait. Before it lets the file lock go, the leader stores
// their lines after its own, in the order they came, with one newest lookup
// and one flush for all, and then tells each waiting thread the status of
// its own call; where the lines are in the file as soon as they are stored
// (the mapping), each call is told as soon as its lines are, while the
// leader goes on with the others. The threads told mostly come back with
// their next call at once: the leader, still holding the locks, stores
// those in the same round or a further one, flushed in turn before they
// are told (up to kMostLeaderCalls calls). One
// time update dates every round once the file lock is released. The system
// calls of an append are most of its cost, and threads that share a handle
// share them.
//
// Once done, the leader hands its role to the first call still waiting, if
// any, rather than storing it too: so no leader stays in the library for
// more than a few rounds, and the role goes round the threads in the order
// they came. The threads of a group share no lock: a call joins with one
// atomic operation on its group, and the leader takes the calls waiting
// with another (Group).
#include "groupcommit.h"

#include "append.h"
#include "handle.h"
#include "locks.h"

#include <algorithm>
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
// lines are done, it is the leader now, or it came to a group that was given
// to another handle meanwhile and must look again.
enum : int { kWaiting, kAsleep, kDone, kLead, kAgain };

// A call waiting for the leader. The state, and what the leader reads and
// hands back, share a cache line of its own: the waiter spins on it, and the
// leader reads it once when it takes the call and writes it once to tell it.
struct Waiter {
    alignas(64) std::atomic<int> state{kWaiting};
    int status = CLOG_OK;
    int error = 0;
    const ClogObject *h = nullptr; // the handle the call came for
    const char *buf = nullptr;
    // In a group's intake: the call that came just before; once taken, in
    // the leader's backlog, the one that came just after.
    Waiter *next = nullptr;
    // Told kLead: the calls that still wait, in the order they came.
    Waiter *backlog = nullptr;
    // The call that came just before, as it stood when this one joined:
    // what the tests' count walks, as nothing writes it afterwards (next is
    // turned round by the leader that takes the calls).
    const Waiter *joinedAfter = nullptr;
};

// Calls one leader stores in one round at most; the others wait for the
// next round, or for the next leader.
constexpr int kMaxGroupCalls = 64;
// Calls one leader stores under one holding of the locks, at most, over all
// its rounds: about 50 us of holding, which other processes wait through.
constexpr int kMostLeaderCalls = 128;

// A handle's group. Its word is the whole state of the group, changed with
// one atomic operation each: 0 while no leader is at work; else kLeading
// with the newest waiting call's Waiter (64-byte aligned) above it, each
// Waiter linking to the call that came before. A call joins with one
// compare-and-swap, the leader takes every call waiting with one exchange:
// no lock is shared by the threads of a group, nor by those of other groups.
// kRebinding marks a group being given to another handle.
constexpr uintptr_t kLeading = 1, kRebinding = 2;
// The handle, read by every call that looks for its group, has a cache
// line apart from the word, which every call and the leader change.
struct alignas(64) Group {
    std::atomic<const ClogObject *> of{nullptr};
    // Whether the handle's appends were durable at its leader's last look:
    // how long its waiting calls spin. The handle's own field is read under
    // the process lock only, as a reopen rewrites the handle whole.
    std::atomic<bool> durable{false};
    alignas(64) std::atomic<uintptr_t> word{0};
    // How many of its waiting calls sleep, or are about to; read by the
    // leader with one read-modify-write a round, and so a line of its own.
    alignas(64) std::atomic<int> sleepers{0};
};

// Handles appended through by several threads at once are few. A group,
// once a handle's, stays the handle's while there are free ones; once all
// are taken, an idle one is given to the next handle that needs one.
constexpr int kMaxGroups = 32;
Group gGroups[kMaxGroups];
// Held only while a group is given to a handle.
std::atomic<bool> gBinding{false};

unsigned homeOf(const ClogObject *h) {
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(h) >> 6) * 0x9E3779B97F4A7C15ull >> 59) % kMaxGroups;
}

// The group of h, or NULL. Groups are bound from a handle's home on, and
// never unbound but all at once (fork), so the first free one ends the look.
Group *groupOf(const ClogObject *h) {
    for (unsigned k = 0, i = homeOf(h); k < kMaxGroups; ++k, i = (i + 1) % kMaxGroups) {
        const ClogObject *of = gGroups[i].of.load(std::memory_order_acquire);
        if (of == h) return &gGroups[i];
        if (!of) return nullptr;
    }
    return nullptr;
}

// The group of h, bound now if it had none; NULL when every group is busy.
Group *bindGroup(const ClogObject *h) {
    if (Group *g = groupOf(h)) return g;
    while (gBinding.exchange(true, std::memory_order_acquire)) sched_yield();
    Group *g = groupOf(h);
    for (unsigned k = 0, i = homeOf(h); !g && k < kMaxGroups; ++k, i = (i + 1) % kMaxGroups) {
        if (!gGroups[i].of.load(std::memory_order_relaxed)) {
            g = &gGroups[i];
            g->of.store(h, std::memory_order_release);
        }
    }
    // Every group taken: one no leader is at work in goes to h. A call that
    // found it as its old handle's meanwhile is told to look again.
    for (int i = 0; !g && i < kMaxGroups; ++i) {
        uintptr_t idle = 0;
        if (gGroups[i].word.compare_exchange_strong(idle, kRebinding, std::memory_order_acquire)) {
            g = &gGroups[i];
            g->of.store(h, std::memory_order_release);
            g->word.store(0, std::memory_order_release);
        }
    }
    gBinding.store(false, std::memory_order_release);
    return g;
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

// Waits until the call is done or made the leader; returns which. A call
// about to sleep counts itself among the group's sleepers first, so that a
// leader that tells it with a plain store (tellAll) knows to wake it.
int awaitTurn(Waiter &w, std::atomic<int> &sleepers, long long spinNs) {
    const long long start = nowNs();
    for (unsigned i = 1;; ++i) {
        const int s = w.state.load(std::memory_order_acquire);
        if (s != kWaiting) return s;
        if (i % 64 == 0) {
            const long long waited = nowNs() - start;
            if (waited > spinNs) break;
            if (waited > kSpinAloneNs) sched_yield();
        }
        clogCpuRelax();
    }
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    int s = kWaiting;
    if (w.state.compare_exchange_strong(s, kAsleep, std::memory_order_seq_cst, std::memory_order_acquire)) {
        while ((s = w.state.load(std::memory_order_acquire)) == kAsleep) sleepWhile(w.state, kAsleep);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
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
    int earlier = 0; // calls of the rounds before this one
    ClogCall own; // the status of the leader's own call, once told
    // Made as calls come: most rounds are a few calls.
    alignas(ClogCall) unsigned char room[kMaxGroupCalls][sizeof(ClogCall)];
    Waiter *from[kMaxGroupCalls]; // the waiter of each call (NULL: the leader's)
    bool toldEarly[kMaxGroupCalls]; // told done as soon as its lines were stored

    // The calls taken from the intake and not yet into a round, oldest
    // first, linked by Waiter::next.
    Waiter *backlog = nullptr, *backlogEnd = nullptr;

    Gathered(Group *g, const char *buf, Waiter *waiting) : group(g) {
        add(buf, nullptr);
        backlog = waiting;
        for (Waiter *w = backlog; w; w = w->next) backlogEnd = w;
    }
    ClogCall &call(int i) { return *std::launder(reinterpret_cast<ClogCall *>(room[i])); }
    void add(const char *buf, Waiter *w) {
        ClogCall *c = new (room[count]) ClogCall;
        c->buf = buf;
#if defined(__GNUC__)
        // The text is another thread's: asked for now, it comes from that
        // thread's cache while the calls before it are stored.
        if (w && buf) {
            __builtin_prefetch(buf);
            __builtin_prefetch(buf + 64);
        }
#endif
        from[count] = w;
        toldEarly[count] = false;
        if (count > 0) call(count - 1).next = c;
        ++count;
    }
    // Moves every call that joined the group into the backlog, in the order
    // they came; how many.
    int intake() {
        if (group->word.load(std::memory_order_relaxed) == kLeading) return 0;
        // Only the leader takes calls out: the word holds kLeading until it
        // lets the group go.
        auto *newest = reinterpret_cast<Waiter *>(group->word.exchange(kLeading, std::memory_order_acquire) & ~kLeading);
        Waiter *oldest = nullptr;
        int n = 0;
        for (Waiter *w = newest; w;) {
            Waiter *before = w->next;
            w->next = oldest;
            oldest = w;
            w = before;
            ++n;
        }
        if (!oldest) return 0;
        // Turned round, the newest call is the last.
        if (backlogEnd) backlogEnd->next = oldest;
        else backlog = oldest;
        backlogEnd = newest;
        return n;
    }
    // The oldest call of the backlog, taken out of it; NULL when empty.
    Waiter *pop() {
        Waiter *w = backlog;
        if (w && !(backlog = w->next)) backlogEnd = nullptr;
        return w;
    }
    // Takes the calls that wait, as many as there is room for; how many.
    int takeWaiting() {
        const int room = std::min(kMaxGroupCalls, kMostLeaderCalls - earlier);
        if (count >= room) return 0;
        intake();
        int n = 0;
        while (count < room) {
            Waiter *w = pop();
            if (!w) break;
            // A call for the handle this group had before it was rebound.
            if (w->h != h) {
                tell(w, kAgain);
                continue;
            }
            add(w->buf, w);
            ++n;
        }
        return n;
    }
    // Tells every call of the round its status; the round is empty after.
    // Under the locks (deferSleepers), a waiter that went to sleep is only
    // noted, to be woken once the locks are released: waking it is a system
    // call, and it would not come back in time for the next round anyway.
    //
    // The calls done are told with plain stores, which the processor sends
    // out together, rather than one locked exchange after another, each
    // waiting for its waiter's cache line: then, if any waiter of the group
    // counted itself among the sleepers meanwhile, every one told is woken
    // (a stale wake is harmless).
    int tellAll(bool deferSleepers = false) {
        int waiters = 0;
        for (int i = 0; i < count; ++i) {
            Waiter *w = from[i];
            if (!w) {
                own = call(i);
                continue;
            }
            if (!toldEarly[i]) {
                w->status = call(i).status;
                w->error = call(i).error;
                w->state.store(kDone, std::memory_order_release);
            }
            from[waiters++] = w; // only the address is used after this
        }
        // Ordered after the stores, as a fence would be: a waiter that
        // counts itself in after it sees them done.
        if (waiters > 0 && group->sleepers.fetch_add(0, std::memory_order_seq_cst) > 0) {
            for (int i = 0; i < waiters; ++i) {
                if (deferSleepers && sleeping < kMaxSleepers) sleepers[sleeping++] = &from[i]->state;
                else wakeSleeper(from[i]->state);
            }
        }
        earlier += count;
        count = 0;
        return waiters;
    }
    static constexpr int kMaxSleepers = 256;
    std::atomic<int> *sleepers[kMaxSleepers]; // told, maybe asleep, to be woken
    int sleeping = 0;
};

// A call whose lines are final once stored is told at once, while the leader
// stores the rest of the round: its thread is on its way back with its next
// call meanwhile. A sleeper among them is woken with the round (tellAll).
void storedEarly(void *ctx, ClogCall *c) {
    auto *g = static_cast<Gathered *>(ctx);
    const auto i = static_cast<int>((reinterpret_cast<unsigned char *>(c) - g->room[0]) / sizeof(ClogCall));
    Waiter *w = g->from[i];
    if (!w) return;
    w->status = c->status;
    w->error = c->error;
    w->state.store(kDone, std::memory_order_release);
    g->toldEarly[i] = true;
}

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
    const bool durable = h->syncPolicy == CLOG_SYNC_EACH;
    if (g->group->durable.load(std::memory_order_relaxed) != durable)
        g->group->durable.store(durable, std::memory_order_relaxed);
    if (g->gathered || h->syncPolicy != CLOG_SYNC_EACH) return;
    g->gathered = true; // once a round
    const int want = h->lastRoundCalls < kMaxGroupCalls ? h->lastRoundCalls : kMaxGroupCalls;
    const long long start = nowNs();
    for (long long quiet = start, now = start; g->count < want; now = nowNs()) {
        if (g->takeWaiting() > 0) quiet = now;
        else if (now - quiet > kQuietNs || now - start > kMostGatherNs) break;
        else clogCpuRelax();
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
    if (told == 0 || g->rounds == kMaxRounds || g->earlier >= kMostLeaderCalls) return nullptr;
    const long long until = nowNs() + kNextRoundNs;
    while (g->takeWaiting() == 0) {
        if (nowNs() > until) return nullptr;
        clogCpuRelax();
    }
    ++g->rounds;
    return &g->call(0);
}

// Passes the leader's role of g to the oldest call still waiting, with the
// calls after it, or lets the group go.
void passOn(Group *g, Waiter *backlog) {
    for (;;) {
        // Taken under the role: every call that joined before the word
        // went back to 0 is passed on.
        auto *newest = reinterpret_cast<Waiter *>(g->word.exchange(kLeading, std::memory_order_acquire) & ~kLeading);
        Waiter *oldest = nullptr;
        for (Waiter *w = newest; w;) {
            Waiter *before = w->next;
            w->next = oldest;
            oldest = w;
            w = before;
        }
        if (backlog) {
            Waiter *last = backlog;
            while (last->next) last = last->next;
            last->next = oldest;
        } else {
            backlog = oldest;
        }
        if (backlog) {
            Waiter *next = backlog;
            next->backlog = next->next;
            tell(next, kLead);
            return;
        }
        uintptr_t leading = kLeading;
        if (g->word.compare_exchange_strong(leading, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    }
}

// Passes the leader's role on; once only.
void handOn(void *ctx) {
    auto *g = static_cast<Gathered *>(ctx);
    if (g->handedOff) return;
    g->handedOff = true;
    passOn(g->group, g->backlog);
    g->backlog = g->backlogEnd = nullptr;
}

// Appends the leader's own call and the calls that wait meanwhile, then
// passes the role on and tells every call not yet told its status.
int lead(ClogObject *h, Group *grp, const char *buf, Waiter *backlog) {
    Gathered gathered(grp, buf, backlog);
    gathered.h = h;
    const ClogCallSource src{gatherMore, nextRound, &gathered, storedEarly};
    clogAppendUnderLocks(h, &gathered.call(0), &src);
    // The calls told first: under CLOG_SYNC_EACH their threads come back
    // while the next leader gathers its round (gatherMore).
    gathered.tellAll();
    handOn(&gathered);
    for (int i = 0; i < gathered.sleeping; ++i) wakeSleeper(*gathered.sleepers[i]);
    if (gathered.own.status < 0) errno = gathered.own.error;
    return gathered.own.status;
}

} // namespace

int clogGroupCommit(ClogObject *h, const char *buf) {
    // From joining a group to the last call told: a thread cancelled on the
    // way would leave the group, or its waiters, behind.
    const ClogCancelDeferred noCancel;
    for (;;) {
        Group *grp = bindGroup(h);
        if (!grp) return clogWriteAlone(h, buf);
        Waiter self;
        self.h = h;
        self.buf = buf;
        bool leader = false;
        for (uintptr_t s = grp->word.load(std::memory_order_relaxed);;) {
            if (s == kRebinding) {
                clogCpuRelax();
                s = grp->word.load(std::memory_order_relaxed);
            } else if (s == 0) {
                if (grp->word.compare_exchange_weak(s, kLeading, std::memory_order_acquire, std::memory_order_relaxed)) {
                    leader = true;
                    break;
                }
            } else {
                self.next = reinterpret_cast<Waiter *>(s & ~kLeading);
                self.joinedAfter = self.next;
                if (grp->word.compare_exchange_weak(s, reinterpret_cast<uintptr_t>(&self) | kLeading,
                                                    std::memory_order_release, std::memory_order_relaxed))
                    break;
            }
        }
        if (!leader) {
            const int turn = awaitTurn(self, grp->sleepers, grp->durable.load(std::memory_order_relaxed) ? kDurableSpinNs : kSpinNs);
            if (turn == kDone) {
                if (self.status < 0) errno = self.error;
                return self.status;
            }
            if (turn == kAgain) continue;
        }
        // The leader now. The group may have gone to another handle between
        // the look and the join: the role goes on, and the call looks again.
        if (grp->of.load(std::memory_order_acquire) != h) {
            passOn(grp, leader ? nullptr : self.backlog);
            continue;
        }
        // The group stays the handle's until its last leader lets it go.
        return lead(h, grp, buf, leader ? nullptr : self.backlog);
    }
}

void clogGroupCommitAfterForkChild() {
    for (Group &g : gGroups) {
        g.of.store(nullptr, std::memory_order_relaxed);
        g.word.store(0, std::memory_order_relaxed);
        g.sleepers.store(0, std::memory_order_relaxed);
        g.durable.store(false, std::memory_order_relaxed);
    }
    gBinding.store(false, std::memory_order_relaxed);
}

namespace {

const int iGroupForkHandler = pthread_atfork(nullptr, nullptr, clogGroupCommitAfterForkChild);

} // namespace

int clogGroupCommitWaiting(const ClogObject *h) {
    const Group *grp = groupOf(h);
    const uintptr_t s = grp ? grp->word.load(std::memory_order_acquire) : 0;
    if (s == 0 || s == kRebinding) return -1;
    int n = 0;
    for (const Waiter *w = reinterpret_cast<const Waiter *>(s & ~kLeading); w; w = w->joinedAfter) ++n;
    return n;
}

extern "C" int clog_write_rec(ClogObject *h, const char *buf) {
    if (!h) return CLOG_ERR_NULL;
    // A thread inside the library already (a reader's callback appending)
    // holds the process lock, which a group's leader may be waiting for.
    return clogHoldsProcessLock() ? clogWriteAlone(h, buf) : clogGroupCommit(h, buf);
}
