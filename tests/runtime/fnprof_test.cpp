// The guest-function profiler on the lifted fixture: the list of ZYQ_FNPROF, counts by first
// argument, caller and thread, lock words read safely with their owners, keys that find no slot,
// and the report.
#include <stdio.h>
#include <string>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/fnhook.h"
#include "runtime/fnprof.h"
#include "runtime/hostfn.h"
#include "tests/support/guest_arena.h"
#include "tests/support/lifted.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// Each case runs the profiler in a child with its own ZYQ_FNPROF, feeds it calls, and compares
// what it logs to standard error with text built by the two helpers below. Calls arrive either
// through hooked lifted functions, which takes fnprof_init and then fnhook_install, or straight
// through fnprof_hit. The report has a header per function, then lines grouped by list. Within a
// list the expected lines run from most to fewest calls, with equal counts in ascending key order,
// so the order of the concatenated strings matters.
static const uint64_t WORDS = GUEST_ARENA;

static std::string header(const char *fn, int calls, int frames, double per_frame, int dropped)
{
    char text[256];
    snprintf(text, sizeof text,
             "[host] fnprof: %s: %d calls over %d frames, %.1f per frame (%d not tabled)\n", fn,
             calls, frames, per_frame, dropped);
    return text;
}

// The held and waiters values are percentages of the calls under that key, not of all calls to the
// function.
static std::string line(const char *list, const char *key, double per_frame, double held,
                        double waiters)
{
    char text[256];
    snprintf(text, sizeof text,
             "[host] fnprof:   %-7s %-48s %10.1f calls/frame, held by another %5.1f %%, waiters "
             "%5.1f %%\n",
             list, key, per_frame, held, waiters);
    return text;
}

TEST(FnProf, CountsTheCallsOfAHookedFunctionByArgumentCallerAndThread)
{
    ChildResult r = run_with_settings({{"ZYQ_FNPROF", hex(LIFTED_ADD).c_str()}}, [] {
        lifted_link();
        // Neither this hit nor the frame after it may show up in the report, because fnprof_init
        // has not run yet.
        fnprof_hit(LIFTED_ADD, 0, 0);
        fnprof_frame(0);
        fnprof_init();
        // fnprof_init has to come first: it registers the function that this install patches.
        EXPECT_EQ(fnhook_install(), 1);
        Cpu cpu = {};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rt_call(&cpu, LIFTED_ADD, 2, (uint64_t)5, (uint64_t)1), 6u);
        // With x1 = 0 the first inner add returns 5 again, so both inner calls have x0 = 5 and
        // share one key with the three calls above.
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)5, (uint64_t)0), 5u);
        fnprof_frame(1);
        fnprof_frame(2);
        fnprof_report();
        // The expected text holds one report, so a second call must print nothing.
        fnprof_report();
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // Five calls over two frames give 2.5. The three calls from rt_call share one caller (3 / 2 =
    // 1.5), while the two call sites in lifted_twice get a line each (1 / 2 = 0.5). The Cpu has no
    // thread here, which is reported as thread 0.
    EXPECT_EQ(r.err, "[host] fnprof: counting the calls of 1 guest functions\n" +
                         header("lifted+0x1000", 5, 2, 2.5, 0) + line("x0", "0x5", 2.5, 0, 0) +
                         line("caller", "0x70200ff000", 1.5, 0, 0) +
                         line("caller", "lifted+0x1048", 0.5, 0, 0) +
                         line("caller", "lifted+0x104c", 0.5, 0, 0) +
                         line("thread", "0", 2.5, 0, 0));
}

TEST(FnProf, LockWordsAreReadSafelyAndTheirOwnersCounted)
{
    // The star asks for x0 to be read as the address of a lock word. The substr drops the 0x
    // prefix, as the star goes before the digits.
    const std::string locks = "*" + hex(LIFTED_ADD).substr(2);
    ChildResult r = run_with_settings({{"ZYQ_FNPROF", locks.c_str()}}, [] {
        GuestArena arena(WORDS, 0x10000);
        uint32_t *words = (uint32_t *)arena.host(WORDS);
        words[0] = 0x40000020; // owned by thread 0x20, with waiters
        words[1] = 0x10;       // owned by the calling thread
        words[2] = 0x20;       // owned by thread 0x20
        lifted_link();
        fnprof_init();
        fnhook_install();
        Cpu cpu = {};
        // Gives the calling thread the handle 0x10, which the owner in a lock word is compared
        // with. The object must outlive the calls below, since cpu keeps a pointer to it.
        KernThread self = {0, 0, 0x10};
        cpu.thread = &self;
        kern_bind_thread(&cpu);
        const uint64_t args[] = {
            WORDS,  WORDS,     WORDS + 4,        WORDS + 8,
            0x1000, WORDS + 2, WORDS + 0x1000000}; // too low, unaligned, unmapped
        for (uint64_t x0 : args)
            rt_call(&cpu, LIFTED_ADD, 2, x0, (uint64_t)0);
        fnprof_report();
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // No frame was marked, so the seven calls are divided by 1. Three of them met a lock held by
    // 0x20 (WORDS twice, WORDS + 8 once), giving 300 / 7 percent held, and two of those saw
    // waiters. WORDS + 4 belongs to the caller itself and does not count as held by another. The
    // three unreadable addresses are still counted as calls, with nothing held.
    EXPECT_EQ(r.err, "[host] fnprof: counting the calls of 1 guest functions\n" +
                         header("lifted+0x1000", 7, 1, 7.0, 0) +
                         line("x0", hex(WORDS).c_str(), 2.0, 100, 100) +
                         line("x0", "0x1000", 1.0, 0, 0) +
                         line("x0", hex(WORDS + 2).c_str(), 1.0, 0, 0) +
                         line("x0", hex(WORDS + 4).c_str(), 1.0, 0, 0) +
                         line("x0", hex(WORDS + 8).c_str(), 1.0, 100, 0) +
                         line("x0", hex(WORDS + 0x1000000).c_str(), 1.0, 0, 0) +
                         line("caller", "0x70200ff000", 7.0, 300.0 / 7, 200.0 / 7) +
                         line("thread", "0x10", 7.0, 300.0 / 7, 200.0 / 7) +
                         line("owner", "thread 0x10 waits on owner 0x20", 3.0, 100, 200.0 / 3));
}

TEST(FnProf, AKeyWithoutASlotWithin64IsNotTabled)
{
    ChildResult r = run_with_settings({{"ZYQ_FNPROF", hex(LIFTED_ADD).c_str()}}, [] {
        fnprof_init();
        // Keys k * C^-1 all hash to slot 0, so the 65th finds its 64 slots taken.
        const uint64_t c = 0x9E3779B97F4A7C15ull;
        // Newton's iteration for the inverse modulo 2^64. An odd number is its own inverse modulo
        // 8, so the start has 3 correct bits, and each step doubles them: 6, 12, 24, 48, then all
        // 64.
        uint64_t inverse = c;
        for (int i = 0; i < 6; i++)
            inverse *= 2 - c * inverse;
        for (uint64_t k = 1; k <= 65; k++)
            fnprof_hit(LIFTED_ADD, 0, k * inverse);
        fnprof_report();
    });
    EXPECT_EQ(r.status, 0);
    // All 65 calls are in the total although one key found no slot. The function appears as a
    // plain address because this child never calls lifted_link.
    EXPECT_NE(r.err.find(header(hex(LIFTED_ADD).c_str(), 65, 1, 65.0, 1)), std::string::npos)
        << r.err;
}

TEST(FnProf, TheListOfFunctions)
{
    // Pairs a setting with the complete log it must produce. Digits are hexadecimal with or
    // without a prefix, a bad item discards everything after it but keeps what came before, and
    // exactly 8 functions pass without the warning that a ninth brings.
    const struct {
        const char *list;
        const char *log;
    } cases[] = {
        {"", ""},
        {"7100001000,*0X7100001040,0x7100001080",
         "[host] fnprof: counting the calls of 3 guest functions\n"},
        {"7100001000,zz,7100001040",
         "[host] fnprof: ZYQ_FNPROF item \"zz\" is not a guest function address; the list ends "
         "there\n"
         "[host] fnprof: counting the calls of 1 guest functions\n"},
        {"0,7100001000",
         "[host] fnprof: ZYQ_FNPROF item \"0\" is not a guest function address; the list ends "
         "there\n"
         "[host] fnprof: counting the calls of 0 guest functions\n"},
        {"1000,1004,1008,100c,1010,1014,1018,101c,1020",
         "[host] fnprof: ZYQ_FNPROF names more than 8 functions; the rest are not counted\n"
         "[host] fnprof: counting the calls of 8 guest functions\n"},
        {"1000,1004,1008,100c,1010,1014,1018,101c",
         "[host] fnprof: counting the calls of 8 guest functions\n"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_with_settings({{"ZYQ_FNPROF", c.list}}, [] { fnprof_init(); });
        EXPECT_EQ(r.status, 0) << c.list;
        EXPECT_EQ(r.err, c.log) << c.list;
    }
}
