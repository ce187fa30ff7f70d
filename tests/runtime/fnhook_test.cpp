// Function-entry hooks on the lifted-code fixture: its records and unwind table, patching
// exactly the hooked functions, replacements and observers reached through direct and
// dispatched calls, the table's growth while other threads look up, and the fatal misuses.
//
// A patch changes the test program's code, so every case that installs runs in a child.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/fnhook.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/lifted.h"
#include "tests/support/text.h"

// Each case registers hooks by guest address, has fnhook_install patch the entries concerned, then
// enters the functions through rt_call and compares results and call counters. Registration and
// patching are separate steps: a hook on an unpatched entry has no effect until the next install,
// while a patched entry picks up a later registration at once. The table cases skip patching and
// call rt_fn_hook directly with addresses that need no code behind them. These five bytes are what
// an unpatched entry holds, so comparing against them tells whether a site was touched, and
// writing them back undoes a patch.
static const uint8_t ENTRY_NOP[5] = {0x0F, 0x1F, 0x44, 0x00, 0x00};

// Cases compare this with exact totals, so it has to start from zero in each child.
static int replacement_calls;

static void answer_42(Cpu *cpu)
{
    replacement_calls++;
    cpu->x[0] = 42;
}

static int observer_calls;

// Sees the arguments before the body and changes one of them.
static void add_one_to_x1(Cpu *cpu)
{
    observer_calls++;
    cpu->x[1] += 1;
}

static void count_only(Cpu *cpu)
{
    (void)cpu;
    observer_calls++;
}

// Turns a host function pointer into an offset from the executable's base, the form in which
// plat_exe_functions hands out its ranges.
static uint64_t function_offset(void (*fn)(Cpu *))
{
    return (uint64_t)(uintptr_t)fn - plat_exe_base();
}

// Carries the span to look for into the plat_exe_functions callback, which captures nothing, and
// brings back how many ranges cover it.
typedef struct Holding {
    uint64_t at, end;
    int ranges;
} Holding;

TEST(FnHookFixture, RecordsWithNoOpSitesAndFunctionsInTheUnwindTable)
{
    EXPECT_GE(fnhook_sites(), LIFTED_FUNCTIONS);
    EXPECT_EQ(fnhook_probe(), 1);
    for (void (*fn)(Cpu *) : {lifted_add, lifted_twice, lifted_call_x8}) {
        EXPECT_EQ(memcmp((const void *)fn, ENTRY_NOP, sizeof ENTRY_NOP), 0);
        // The range must hold the entry and the cold path behind the body.
        Holding h = {function_offset(fn), function_offset(fn) + 0x20, 0};
        plat_exe_functions(
            [](void *ctx, uint32_t lo, uint32_t hi) {
                Holding *h = (Holding *)ctx;
                // The end test is strict: for an entry at offset 0x5000 the span ends at 0x5020,
                // so a range stopping exactly there does not count. Exactly one match also rules
                // out overlapping ranges.
                h->ranges += lo <= h->at && h->end < hi;
            },
            &h);
        EXPECT_EQ(h.ranges, 1);
    }
}

TEST(FnHookInstall, ReplacingOneFunctionPatchesExactlyItsSite)
{
    ChildResult r = run_in_child([] {
        lifted_link();
        EXPECT_EQ(fnhook_install(), 0) << "nothing is hooked yet";
        fnhook_replace(LIFTED_ADD, answer_42);
        EXPECT_EQ(fnhook_install(), 1);
        // The probe gave 1 while the entries held their no-ops; one patched entry is enough to
        // turn it to 0.
        EXPECT_EQ(fnhook_probe(), 0);
        EXPECT_EQ(memcmp((const void *)lifted_twice, ENTRY_NOP, sizeof ENTRY_NOP), 0);
        Cpu cpu = {};
        EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)2), 42u);
        EXPECT_EQ(cpu.pc, 0u) << "pc is restored";
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)2), 42u)
            << "the direct calls of the lifted caller reach the replacement too";
        // One call from rt_call plus the two that lifted_twice makes.
        EXPECT_EQ(replacement_calls, 3);
        EXPECT_EQ(fnhook_install(), 1) << "an install writes the site again";
        // Writing the no-op back unpatches the site: the body runs again.
        EXPECT_EQ(plat_code_write((void *)lifted_add, ENTRY_NOP, sizeof ENTRY_NOP), 1);
        EXPECT_EQ(fnhook_probe(), 1);
        // The replacement is still registered, but the entry no longer leads to it, so 1 + 2 is
        // computed by the body and the counter stays at 3.
        EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)2), 3u);
        EXPECT_EQ(replacement_calls, 3);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FnHookInstall, AnObserverRunsBeforeTheBodyOnEveryEntry)
{
    ChildResult r = run_in_child([] {
        lifted_link();
        fnhook_observe(LIFTED_ADD, add_one_to_x1);
        EXPECT_EQ(fnhook_install(), 1);
        Cpu cpu = {};
        // The observer turns x1 from 2 into 3 before the body adds, hence 1 + 3 = 4.
        EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)2), 4u);
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)10), 24u)
            << "1 + 11, then + 12";
        // One entry from the direct call and two from lifted_twice. The change to x1 persists
        // between those two, which is why they add 11 and then 12.
        EXPECT_EQ(observer_calls, 3);
        fnhook_replace(LIFTED_ADD, answer_42);
        EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)2), 42u)
            << "a patched site sees a new replacement at once";
        EXPECT_EQ(observer_calls, 4) << "the observer runs before the replacement";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FnHookInstall, LaterRegistrationsOfOtherFunctionsNeedAnotherInstall)
{
    ChildResult r = run_in_child([] {
        lifted_link();
        fnhook_count(LIFTED_ADD);
        // A mark from fnhook_count is enough for the install to patch the site, with no observer
        // or replacement.
        EXPECT_EQ(fnhook_install(), 1);
        fnhook_replace(LIFTED_TWICE, answer_42);
        Cpu cpu = {};
        // The entry of lifted_twice is still unpatched, so its body runs: 1 + 1 = 2, then 2 + 1 =
        // 3.
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)1), 3u);
        // The result counts all hooked sites, including the one patched earlier, not just the new
        // one.
        EXPECT_EQ(fnhook_install(), 2);
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)1), 42u);
        EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)1), 2u)
            << "a profiling mark alone runs the body";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FnHookTable, DoublesOnceHalfFullAndFindsEveryEntry)
{
    ChildResult r = run_in_child([] {
        // No slots exist before the first registration.
        EXPECT_EQ(fnhook_capacity(), 0u);
        for (uint64_t i = 0; i < 32; i++)
            fnhook_observe(0x7100100000 + 4 * i, count_only);
        // 32 entries fill exactly half of 64 slots, which does not yet trigger growth; the 33rd
        // distinct address below does.
        EXPECT_EQ(fnhook_capacity(), 64u);
        fnhook_observe(0x7100100000, count_only);
        EXPECT_EQ(fnhook_capacity(), 64u) << "an existing entry is no insertion";
        fnhook_observe(0x7100100000 + 4 * 32, count_only);
        EXPECT_EQ(fnhook_capacity(), 128u);
        for (uint64_t i = 33; i < 1000; i++)
            fnhook_observe(0x7100100000 + 4 * i, count_only);
        Cpu cpu = {};
        // A return of 0 means that no replacement took over and the body should run. An observer
        // alone gives 0 as well, so the counter is what shows that the entry was found.
        for (uint64_t i = 0; i < 1000; i++)
            EXPECT_EQ(rt_fn_hook(&cpu, 0x7100100000 + 4 * i), 0);
        EXPECT_EQ(observer_calls, 1000);
        EXPECT_EQ(rt_fn_hook(&cpu, 0x7100100000 + 4 * 1000), 0);
        EXPECT_EQ(observer_calls, 1000) << "an address without an entry";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

static std::atomic<uint64_t> seen;

static void count_seen(Cpu *cpu)
{
    (void)cpu;
    seen.fetch_add(1, std::memory_order_relaxed);
}

TEST(FnHookTableThreads, LookupsOnOtherThreadsWhileARegistrationGrowsTheTable)
{
    ChildResult r = run_in_child([] {
        const uint64_t watched = 0x7100000400;
        fnhook_observe(watched, count_seen);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> lookups{0};
        std::thread readers[3];
        for (std::thread &t : readers)
            t = std::thread([&] {
                Cpu cpu = {};
                while (!stop.load()) {
                    // The observer bumps seen during this call and the next line bumps lookups, so
                    // a lookup that missed the entry in the middle of a growth would leave the two
                    // totals apart for good.
                    rt_fn_hook(&cpu, watched);
                    lookups.fetch_add(1, std::memory_order_relaxed);
                }
            });
        for (uint64_t i = 1; i <= 100000; i++)
            fnhook_count(0x7200000000 + 4 * i);
        // Must come before the joins, since the readers loop until they see it.
        stop = true;
        for (std::thread &t : readers)
            t.join();
        // With the watched address there are 100001 entries, and a table kept at most half full
        // needs at least twice that many slots.
        EXPECT_GE(fnhook_capacity(), 200000u);
        // Relaxed counting is enough because the joins order all increments before these loads.
        EXPECT_EQ(seen.load(), lookups.load()) << "every lookup found the watched function";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FnHookFatal, MisusesEndTheProcessWithTheirMessage)
{
    struct Case {
        void (*body)(void);
        std::string message;
    } cases[] = {
        {[] {
             Cpu cpu = {};
             // rt_fn_run takes the function from pc, so the case sets it by hand. The address has
             // an entry, but with an observer and no replacement.
             cpu.pc = LIFTED_ADD;
             fnhook_observe(LIFTED_ADD, count_only);
             rt_fn_run(&cpu);
         },
         "FATAL: rt_fn_run at " + hex(LIFTED_ADD) + ": the function has no replacement\n"},
        {[] { fnhook_count(0); }, "FATAL: fnhook: a hook of guest address 0\n"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child(c.body);
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.message;
        // The whole of standard error is compared, so any additional output in the child fails the
        // case too.
        EXPECT_EQ(r.err, c.message);
    }
}
