// Events, with real threads.
#include <atomic>

#include <gtest/gtest.h>

#include "core/plat_event.h"

namespace
{

// Blocks real threads on one event and counts how many wake, to tell automatic events from manual
// ones. Each thread runs wait_once on a shared Waiters, and the test reads the counter through
// settle(). The Waiters and its event live on the test's stack, so the threads are joined before
// it returns.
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

// Polls for about two seconds at most, so a missing wake-up ends in a failed comparison and not a
// hang here.
int settle(std::atomic<int> &n, int want)
{
    for (int i = 0; i < 2000 && n.load() < want; i++)
        plat_sleep_ms(1);
    plat_sleep_ms(20); // long enough for a wrong extra wake-up to show
    return n.load();
}

} // namespace

TEST(PlatEventThreads, AnAutomaticEventWakesOneWaiterAtATime)
{
    PlatEvent ev;
    plat_event_init(&ev, 0, 0);
    Waiters w{&ev};
    PlatThread *t[3];
    start_waiters(&w, t);
    plat_sleep_ms(20);
    EXPECT_EQ(w.woken.load(), 0);
    for (int i = 1; i <= 3; i++) {
        // The next set waits until this wake-up is counted, since two sets with no waiter released
        // between them could merge into one.
        plat_event_set(&ev);
        EXPECT_EQ(settle(w.woken, i), i);
    }
    for (auto &th : t)
        plat_thread_join(th);
    EXPECT_EQ(plat_event_wait_ns(&ev, 1000000), 0) << "the last waiter cleared it";
}

TEST(PlatEventThreads, AManualEventWakesEveryoneAndStaysSet)
{
    PlatEvent ev;
    plat_event_init(&ev, 1, 0);
    Waiters w{&ev};
    PlatThread *t[3];
    start_waiters(&w, t);
    // Threads that have not reached their wait yet still pass, because the event stays set.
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
    EXPECT_EQ(plat_event_wait_ns(&ev, UINT64_MAX), 1) << "a set event returns at once";
    PlatEvent set;
    plat_event_init(&set, 0, 1);
    EXPECT_EQ(plat_event_wait_ns(&set, 0), 1);
    EXPECT_EQ(plat_event_wait_ns(&set, 0), 0);
}
