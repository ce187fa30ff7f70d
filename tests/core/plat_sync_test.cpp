// Events and recursive mutexes, with real threads.
#include <atomic>

#include <gtest/gtest.h>

#include "core/plat_sync.h"
#include "core/rt_core.h"
#include "tests/support/child.h"

namespace
{

// Checks events and recursive mutexes through one header, using real threads. For events,
// wait_once threads block on a shared event and settle() reads how many woke; for mutexes,
// add_nested threads raise a plain counter that only the lock protects. The shared structures live
// on the tests' stacks, so the threads are joined before a test returns.
struct Waiters {
    PlatEvent *ev;
    std::atomic<int> woken{0};
};

void wait_once(void *arg)
{
    Waiters *w = (Waiters *)arg;
    plat_event_wait(w->ev);
    w->woken++;
}

// Three threads waiting for the event.
void start_waiters(Waiters *w, PlatThread *t[3])
{
    for (int i = 0; i < 3; i++)
        t[i] = plat_thread_new(wait_once, w, "waiter");
}

// Returns the count after a final pause, so both a missing and a surplus wake-up make it differ
// from want.
int settle(std::atomic<int> &n, int want)
{
    for (int i = 0; i < 2000 && n.load() < want; i++)
        plat_sleep_ms(1);
    plat_sleep_ms(20); // long enough for a wrong extra wake-up to show
    return n.load();
}

} // namespace

TEST(PlatEvent, AnAutomaticEventWakesOneWaiterAtATime)
{
    PlatEvent ev;
    plat_event_init(&ev, 0, 0);
    Waiters w{&ev};
    PlatThread *t[3];
    start_waiters(&w, t);
    plat_sleep_ms(20);
    EXPECT_EQ(w.woken.load(), 0);
    for (int i = 1; i <= 3; i++) {
        // One set per round: the event is set again only after the previous wake-up was counted,
        // as a second set of an already set event would be lost.
        plat_event_set(&ev);
        EXPECT_EQ(settle(w.woken, i), i);
    }
    for (auto &th : t)
        plat_thread_join(th);
    EXPECT_EQ(plat_event_wait_ns(&ev, 1000000), 0) << "the last waiter cleared it";
}

TEST(PlatEvent, AManualEventWakesEveryoneAndStaysSet)
{
    PlatEvent ev;
    plat_event_init(&ev, 1, 0);
    Waiters w{&ev};
    PlatThread *t[3];
    start_waiters(&w, t);
    plat_event_set(&ev);
    EXPECT_EQ(settle(w.woken, 3), 3);
    for (auto &th : t)
        plat_thread_join(th);
    EXPECT_EQ(plat_event_wait_ns(&ev, 0), 1);
    plat_event_reset(&ev);
    EXPECT_EQ(plat_event_wait_ns(&ev, 0), 0);
}

TEST(PlatEvent, TimedWaits)
{
    PlatEvent ev = {}; // zero: automatic and clear
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(plat_event_wait_ns(&ev, 30000000), 0);
    EXPECT_GE(plat_now_ns() - t0, 30000000u);
    plat_event_set(&ev);
    // The event is set beforehand, so even the longest timeout does not block.
    EXPECT_EQ(plat_event_wait_ns(&ev, UINT64_MAX), 1) << "a set event returns at once";
    PlatEvent set;
    plat_event_init(&set, 0, 1);
    EXPECT_EQ(plat_event_wait_ns(&set, 0), 1);
    // The wait before this one took the initial set state, as an automatic event is cleared by the
    // wait it satisfies.
    EXPECT_EQ(plat_event_wait_ns(&set, 0), 0);
}

namespace
{

struct Shared {
    PlatRMutex lock;
    int64_t count;
};

void add_nested(void *arg)
{
    Shared *s = (Shared *)arg;
    for (int i = 0; i < 20000; i++) {
        plat_rmutex_lock(&s->lock);
        plat_rmutex_lock(&s->lock);
        // The read happens at depth two and the write at depth one, so the total is right only if
        // the inner unlock keeps other threads out.
        int64_t v = s->count;
        plat_rmutex_unlock(&s->lock);
        s->count = v + 1; // still held once
        plat_rmutex_unlock(&s->lock);
    }
}

} // namespace

TEST(PlatRMutex, NestedHoldersExcludeOthers)
{
    Shared s = {};
    PlatThread *t[4];
    for (auto &th : t)
        th = plat_thread_new(add_nested, &s, "adder");
    for (auto &th : t)
        plat_thread_join(th);
    EXPECT_EQ(s.count, 4 * 20000);
    EXPECT_EQ(s.lock.owner, 0u);
    EXPECT_EQ(s.lock.depth, 0u);
}

TEST(PlatRMutex, ReleasingALockOneDoesNotHoldEnds)
{
    ChildResult r = run_in_child([] {
        // Static storage starts as zeros, the state NestedHoldersExcludeOthers finds after the
        // last unlock: no owner and depth 0.
        static PlatRMutex m;
        plat_rmutex_unlock(&m);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_NE(r.err.find("a recursive mutex was released by a thread that does not hold it"),
              std::string::npos)
        << r.err;
}
