// The dispatcher: exact address matches, host bindings made before anything is set up, runs that
// end at the return sentinel, and its fatal errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "tests/support/child.h"
#include "tests/support/lifted.h"

// Looks up guest addresses and runs guest code through a dispatcher that knows two sources:
// functions of the modules given to rt_dispatch_init and host functions bound with
// rt_register_host. A binding wins over a module's function whether it is made before or after the
// table is built. A run starts at cpu.pc and ends when the code returns to HOSTFN_SENTINEL, which
// the caller has to put into x[30]. Cases that build the table or expect a fatal error use a child
// process, because both affect the whole process.
static const uint64_t EARLY = 0x7030000000;

// Leaves its number in x[0], where the cases read a result. answer_8 differs only in that number
// and in its address, so a case can tell which of the two was bound.
static void answer_7(Cpu *cpu)
{
    cpu->x[0] = 7;
}

static void answer_8(Cpu *cpu)
{
    cpu->x[0] = 8;
}

// Bound by a static constructor, as the graphics entries are bound before main.
static const int early_bound = (rt_register_host(EARLY, answer_7), 1);

TEST(Dispatch, AHostBindingFromAStaticConstructorDispatches)
{
    EXPECT_EQ(early_bound, 1);
    // No table has been built in this case, so the answer comes from the binding alone. The
    // neighbouring addresses must stay empty, because a binding covers exactly one address.
    EXPECT_EQ(rt_dispatch_lookup(EARLY), answer_7);
    EXPECT_EQ(rt_dispatch_lookup(EARLY + 4), nullptr);
    EXPECT_EQ(rt_dispatch_lookup(EARLY - 16), nullptr);
}

TEST(Dispatch, OnlyFunctionStartsOfTheModulesDispatch)
{
    ChildResult r = run_in_child([] {
        static const uint64_t FAR = LIFTED_BASE + 0x400000;
        static const uint64_t far_addrs[] = {FAR, FAR + 0x10};
        static const GuestFn far_fns[] = {answer_7, answer_8};
        RtModule mods[] = {lifted_module(), {"far", FAR, 0x1000, far_addrs, far_fns, 2}};
        rt_dispatch_init(mods, 2);
        EXPECT_EQ(rt_dispatch_lookup(LIFTED_ADD), lifted_add);
        EXPECT_EQ(rt_dispatch_lookup(LIFTED_TWICE), lifted_twice);
        EXPECT_EQ(rt_dispatch_lookup(LIFTED_CALL_X8), lifted_call_x8);
        EXPECT_EQ(rt_dispatch_lookup(FAR + 0x10), answer_8);
        // Addresses just before a start, inside a function, off the 4-byte grid, and at both ends
        // of the 64-bit range, far outside the table.
        const uint64_t not_starts[] = {LIFTED_ADD - 4, LIFTED_ADD + 1,   LIFTED_ADD + 2,
                                       LIFTED_ADD + 4, LIFTED_TWICE + 8, LIFTED_CALL_X8 + 4,
                                       FAR + 4,        FAR + 0x14,       0,
                                       ~0ull};
        for (uint64_t addr : not_starts)
            EXPECT_EQ(rt_dispatch_lookup(addr), nullptr) << std::hex << addr;
        // The table has one 8-byte slot for each 4-byte step from the first function start to just
        // past the last. Here that is 0x1000 to 0x400014 from LIFTED_BASE, or 1047557 slots. The
        // functions are three lifted ones and two in the far module.
        RtDispatchStats s = rt_dispatch_stats();
        EXPECT_EQ(s.lo, (uint64_t)LIFTED_ADD);
        EXPECT_EQ(s.hi, FAR + 0x14);
        EXPECT_EQ(s.slots, (s.hi - s.lo) / 4);
        EXPECT_EQ(s.table_bytes, s.slots * 8);
        EXPECT_EQ(s.functions, 5u);
        EXPECT_GE(s.host_fns, 1u) << "the binding of the static constructor";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Dispatch, HostBindingsWinInsideTheTableBeforeAndAfterItIsBuilt)
{
    ChildResult r = run_in_child([] {
        // Bound before the table exists, so rt_dispatch_init must not cover it with the module's
        // own function at the same address. The next binding comes after the table is built and
        // must win as well.
        rt_register_host(LIFTED_TWICE, answer_7);
        RtModule m = lifted_module();
        rt_dispatch_init(&m, 1);
        EXPECT_EQ(rt_dispatch_lookup(LIFTED_TWICE), answer_7);
        rt_register_host(LIFTED_ADD, answer_8);
        EXPECT_EQ(rt_dispatch_lookup(LIFTED_ADD), answer_8);
        rt_register_host(EARLY, answer_8);
        EXPECT_EQ(rt_dispatch_lookup(EARLY), answer_8) << "a second binding replaces the first";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Dispatch, RunsLiftedCodeUntilItReturnsToTheSentinel)
{
    ChildResult r = run_in_child([] {
        RtModule m = lifted_module();
        rt_dispatch_init(&m, 1);
        Cpu cpu = {};
        cpu.x[0] = 1;
        cpu.x[1] = 10;
        // The return address has to be set before the run: reaching the sentinel is what ends it.
        cpu.x[30] = HOSTFN_SENTINEL;
        cpu.pc = LIFTED_TWICE;
        rt_dispatch(&cpu);
        EXPECT_EQ(cpu.x[0], 21u);
        EXPECT_EQ(cpu.x[30], (uint64_t)HOSTFN_SENTINEL);
        EXPECT_EQ(cpu.pc, (uint64_t)HOSTFN_SENTINEL);
        // The same cpu is used again. x[30] still holds the sentinel, as checked above, so this
        // run ends the same way.
        cpu.x[8] = EARLY;
        cpu.pc = LIFTED_CALL_X8;
        rt_dispatch(&cpu);
        EXPECT_EQ(cpu.x[0], 7u) << "an indirect call of a host binding";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

static void link_and_init(void)
{
    lifted_link();
    RtModule m = lifted_module();
    rt_dispatch_init(&m, 1);
}

TEST(Dispatch, FatalErrors)
{
    static const uint64_t unaligned[] = {0x7100000002};
    static const GuestFn one[] = {answer_7};
    static const uint64_t wide[] = {0x10000, 0x7F00000000};
    static const GuestFn two[] = {answer_7, answer_8};
    // The body is a plain function pointer, so the lambdas cannot capture anything. The arrays
    // they use are static for that reason.
    struct Case {
        const char *what;
        void (*body)(void);
        const char *message;
    } cases[] = {
        {"an address without a function",
         [] {
             link_and_init();
             Cpu cpu = {};
             // This lies inside a function but is not its start. The message gives it as an offset
             // in the module, while the sentinel belongs to no module and is printed as a bare
             // address.
             cpu.pc = LIFTED_ADD + 4;
             cpu.x[30] = HOSTFN_SENTINEL;
             rt_dispatch(&cpu);
         },
         "FATAL: rt_dispatch: no function at lifted+0x1004 (lr 0x70200ff000)\n"},
        {"an indirect call of an address without a function",
         [] {
             link_and_init();
             Cpu cpu = {};
             // The indirect call has set the return address before the lookup fails, so the
             // message names the calling place at 0x1088 and not the sentinel.
             cpu.x[8] = LIFTED_BASE + 0x2000;
             cpu.x[30] = HOSTFN_SENTINEL;
             cpu.pc = LIFTED_CALL_X8;
             rt_dispatch(&cpu);
         },
         "FATAL: rt_dispatch: no function at lifted+0x2000 (lr lifted+0x1088)\n"},
        {"an empty binding", [] { rt_register_host(0x7030001000, NULL); },
         "FATAL: rt_register_host: an empty binding at 0x7030001000\n"},
        {"too many bindings",
         [] {
             // The bound is included, which makes 8193 calls. Steps of 16 give each call a new
             // address, since a repeated one would only replace its binding.
             for (uint64_t i = 0; i <= 8192; i++)
                 rt_register_host(0x7040000000 + 16 * i, answer_7);
         },
         "FATAL: rt_register_host: more than 8192 host entry points\n"},
        {"an unaligned function",
         [] {
             RtModule m = {"odd", 0x7100000000, 0x1000, unaligned, one, 1};
             rt_dispatch_init(&m, 1);
         },
         "FATAL: rt_dispatch_init: odd function 0x7100000002 is not 4-byte aligned\n"},
        {"modules too far apart",
         [] {
             // The last function starts at 508 GiB and the first at 64 KiB. The end in the message
             // is that last start plus 4.
             RtModule m = {"wide", 0x10000, 0x7F00000000, wide, two, 2};
             rt_dispatch_init(&m, 1);
         },
         "FATAL: rt_dispatch_init: the lifted functions span 0x10000-0x7f00000004, more than the "
         "16 GiB the dispatch table covers\n"},
    };
    for (const Case &c : cases) {
        // A fatal error ends the process, so each case needs a child of its own.
        ChildResult r = run_in_child(c.body);
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.what;
        EXPECT_EQ(r.err, c.message) << c.what;
    }
}
