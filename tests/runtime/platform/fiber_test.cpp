// Fibers: context switches that keep each fiber's registers and rounding mode, and guarded stacks.
#include <fenv.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <immintrin.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"

namespace
{
enum { ROUNDS = 5 };

struct Player {
    int round_mode;       // the rounding mode this fiber keeps
    PlatFiber *self;      // the fiber it runs on
    PlatFiber *next;      // the fiber it hands over to
    int rounds = 0;       // rounds it saw its own mode and values intact
    float third_last = 0; // 1/3 under its own rounding, from the last round
    uint64_t seed = 0;    // the start of values it keeps in locals across switches
};

struct Seen {
    PlatFiber *back;
    void *arg = nullptr;
    uintptr_t frame = 0;
};
} // namespace

static float one_third(void)
{
    volatile float one = 1.0f, three = 3.0f;
    return one / three;
}

static int x87_rounding(void)
{
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw & 0x0C00;
}

// The x87 and SSE rounding fields hold the same two bits at different places.
static bool rounding_is(int mode)
{
    return fegetround() == mode && x87_rounding() == mode &&
           (int)(_mm_getcsr() & 0x6000) == mode << 3;
}

// Many values live across each switch, so some of them sit in callee-saved registers.
static void play(void *arg)
{
    Player *p = (Player *)arg;
    fesetround(p->round_mode);
    uint64_t a = p->seed, b = a * 3, c = b ^ 0x5555, d = c + 7, e = d * 11, f = e - 1;
    for (;;) {
        plat_fiber_switch(p->next);
        bool kept = a == p->seed && b == a * 3 && c == (b ^ 0x5555) && d == c + 7 && e == d * 11 &&
                    f == e - 1;
        if (rounding_is(p->round_mode) && kept)
            p->rounds++;
        p->third_last = one_third();
    }
}

TEST(PlatFiber, PingPongKeepsEachFibersRoundingModeAndRegisters)
{
    fesetround(FE_TONEAREST);
    PlatFiber *own = plat_fiber_self();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->stack, nullptr);
    Player up{FE_UPWARD, nullptr, nullptr}, down{FE_DOWNWARD, nullptr, own};
    up.seed = 0x1234567;
    down.seed = 0x7654321;
    up.self = plat_fiber_new(256 << 10, play, &up);
    down.self = plat_fiber_new(256 << 10, play, &down);
    ASSERT_NE(up.self, nullptr);
    ASSERT_NE(down.self, nullptr);
    up.next = down.self;

    // own -> up -> down -> own, ROUNDS + 1 times; the first visit only sets the modes.
    for (int i = 0; i <= ROUNDS; i++) {
        plat_fiber_switch(up.self);
        EXPECT_TRUE(rounding_is(FE_TONEAREST)) << "round " << i;
    }
    EXPECT_EQ(up.rounds, ROUNDS);
    EXPECT_EQ(down.rounds, ROUNDS);
    EXPECT_GT(up.third_last, down.third_last) << "each fiber divided under its own mode";
    EXPECT_EQ(one_third(), 1.0f / 3.0f);
    plat_fiber_free(up.self);
    plat_fiber_free(down.self);
    plat_fiber_unself();
}

static void note_start(void *arg)
{
    Seen *s = (Seen *)arg;
    s->arg = arg;
    s->frame = (uintptr_t)__builtin_frame_address(0);
    plat_fiber_switch(s->back);
    __builtin_trap();
}

TEST(PlatFiber, NewFiberStartsWithItsArgumentOnAnAlignedStack)
{
    Seen seen;
    seen.back = plat_fiber_self();
    PlatFiber *f = plat_fiber_new(64 << 10, note_start, &seen);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 64u << 10);
    plat_fiber_switch(seen.back);
    EXPECT_EQ(seen.arg, nullptr) << "a switch to the running fiber changes nothing";
    plat_fiber_switch(f);
    EXPECT_EQ(seen.arg, &seen);
    EXPECT_EQ(seen.frame % 16, 0u) << "the ABI's alignment at the call";
    uintptr_t lo = (uintptr_t)f->stack, hi = lo + f->size;
    EXPECT_TRUE(seen.frame > lo + 4096 && seen.frame < hi) << "ran on the fiber's own stack";
    plat_fiber_free(f);
}

// The permissions of the mapping that starts at addr, with its end, from /proc/self/maps.
static std::string mapping_at(uintptr_t addr, uintptr_t *end)
{
    FILE *f = fopen("/proc/self/maps", "r");
    char line[512];
    std::string perms;
    while (f && fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char p[8];
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, p) == 3 && lo == addr) {
            perms = p;
            *end = hi;
            break;
        }
    }
    if (f)
        fclose(f);
    return perms;
}

TEST(PlatFiber, LowestPageOfTheStackIsAGuard)
{
    PlatFiber *f = plat_fiber_new(128 << 10, note_start, nullptr);
    ASSERT_NE(f, nullptr);
    uintptr_t base = (uintptr_t)f->stack, end = 0;
    EXPECT_EQ(mapping_at(base, &end), "---p");
    EXPECT_EQ(end, base + 4096);
    EXPECT_EQ(mapping_at(base + 4096, &end), "rw-p");
    EXPECT_EQ(end, base + f->size);
    plat_fiber_free(f);
    EXPECT_EQ(mapping_at(base, &end), "") << "freeing unmaps the stack";
}

TEST(PlatFiber, StacksWithoutRoomBesidesTheGuardAreRefused)
{
    EXPECT_EQ(plat_fiber_new(0, note_start, nullptr), nullptr);
    EXPECT_EQ(plat_fiber_new(4096, note_start, nullptr), nullptr);
    PlatFiber *f = plat_fiber_new(5000, note_start, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 8192u) << "whole pages";
    plat_fiber_free(f);
    plat_fiber_free(nullptr);
    // A thread's own fiber is no allocation: freeing it must leave it alone.
    plat_fiber_free(plat_fiber_self());
}

static void return_at_once(void *) {}

TEST(PlatFiber, AFiberFunctionThatReturnsEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        plat_fiber_self();
        plat_fiber_switch(plat_fiber_new(64 << 10, return_at_once, nullptr));
    });
    EXPECT_FALSE(r.exited) << r.err;
    EXPECT_EQ(r.signal, SIGILL);
}

namespace
{
struct Counter {
    PlatFiber *self, *other;
    int *shared; // plain memory both fibers of the thread write, in turn
    int turns;
};
} // namespace

static void count_turns(void *arg)
{
    Counter *c = (Counter *)arg;
    for (;;) {
        for (int i = 0; i < 1000; i++)
            (*c->shared)++;
        c->turns++;
        plat_fiber_switch(c->other);
    }
}

// Fibers of one thread touch the same plain memory in turn, on other threads too: no race, and
// the thread sanitizer, told of every switch, follows the stacks without a report.
TEST(PlatFiberThreads, FibersOfOneThreadShareMemoryInTurn)
{
    auto run = [] {
        int shared = 0;
        PlatFiber *own = plat_fiber_self();
        Counter a{nullptr, nullptr, &shared, 0}, b{nullptr, nullptr, &shared, 0};
        a.self = plat_fiber_new(256 << 10, count_turns, &a);
        b.self = plat_fiber_new(256 << 10, count_turns, &b);
        ASSERT_NE(a.self, nullptr);
        ASSERT_NE(b.self, nullptr);
        a.other = b.self;
        b.other = own;
        for (int i = 0; i < 200; i++)
            plat_fiber_switch(a.self);
        EXPECT_EQ(a.turns, 200);
        EXPECT_EQ(b.turns, 200);
        EXPECT_EQ(shared, 400000);
        plat_fiber_free(a.self);
        plat_fiber_free(b.self);
        plat_fiber_unself();
    };
    std::thread t1(run), t2(run);
    t1.join();
    t2.join();
}
