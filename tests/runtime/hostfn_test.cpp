// The host-function registry: window slots, the override and observer tables from the link-time
// sections and at run time, calls through the window from lifted code and with rt_call, observers
// that run their original, blocking and tracked calls, the call counts, the fatal misuses and the
// name in the crash report.
//
// The registry is sealed once per process, so every case that registers runs in a child. The
// program registers host functions of its own before main (the NVN entries), so the cases count
// their slots from the first free one.
#include <set>
#include <string>
#include <thread>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/crash.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/faults.h"
#include "tests/support/lifted.h"
#include "tests/support/text.h"

// Exercises a registry that gives host functions addresses in a window of guest address space, so
// that lifted code and rt_call reach them through the ordinary dispatch lookup. A typical case
// starts a child, registers functions, calls them with a Cpu whose x registers carry arguments and
// results, and leaves through exit_with_test_result so that failed checks show in the exit status.
// The parent registers nothing itself, so the slot addresses and totals it computes also hold in a
// fresh child. Cases about messages compare the child's error stream with an exact text.
static const char GENERIC[] = "_ZN4test7genericEv";
static const char SPECIFIC[] = "_ZN4test8specificEv";
static const char OBSERVED[] = "_ZN4test8observedEv";
static const char FS_READ[] = "_ZN2nn2fs8ReadFileEv";

static void answer_1(Cpu *cpu)
{
    cpu->x[0] = 1;
}

static void answer_7(Cpu *cpu)
{
    cpu->x[0] = 7;
}

static void answer_9(Cpu *cpu)
{
    cpu->x[0] = 9;
}

static void multiply(Cpu *cpu)
{
    cpu->x[0] *= cpu->x[1];
}

static void increment(Cpu *cpu)
{
    cpu->x[0] += 1;
}

// x0 = 1 while the calling guest thread holds its core, else 0.
static void core_held(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)kern_core_held();
}

// Runs the observed function and adds 100 to its result.
static void observer_plus_100(Cpu *cpu)
{
    cpu->x[0] = rt_original(cpu) + 100;
}

// The two records of one name in one array, whose order is fixed; separate records of one file
// may land in the section in any order.
__attribute__((used, retain, section("zyq_ovr"), aligned(8))) static const RtHostEntry generic[] = {
    {GENERIC, answer_1, 0},
    {GENERIC, answer_7, 7},
};
// The two records for this name are for different builds and none is for build 0, so at most one
// can match and their order in the section does not matter.
RT_OVERRIDE(specific_9, SPECIFIC, answer_9, 9);
RT_OVERRIDE(specific_7, SPECIFIC, answer_7, 7);
// Uses core_held as the function, though the boot case needs no result from it and looks up just
// its slot.
RT_OVERRIDE(fs_read, FS_READ, core_held, 0);
RT_OBSERVER(observed_any, OBSERVED, observer_plus_100, 0);

// The window address of the slot registered under name, or 0.
static uint64_t slot_named(const char *name)
{
    // The walk ends at the first address without a name, so it relies on slots being filled from
    // HOSTFN_BASE upwards without gaps.
    for (uint64_t a = HOSTFN_BASE; hostfn_name(a); a += HOSTFN_STRIDE)
        if (std::string(hostfn_name(a)) == name)
            return a;
    return 0;
}

// The window address that the next registration gets.
static uint64_t slot_free(void)
{
    uint64_t a = HOSTFN_BASE;
    while (hostfn_name(a))
        a += HOSTFN_STRIDE;
    return a;
}

// The slots in use.
static int slots_used(void)
{
    // Slots are contiguous, so the distance to the first free one gives the count: a free slot at
    // HOSTFN_BASE + 0x20 means 0x20 / 0x10 = 2 in use.
    return (int)((slot_free() - HOSTFN_BASE) / HOSTFN_STRIDE);
}

// Four distinct registrations take f, f + 0x10, f + 0x20 and f + 0x30. A slot is shared when both
// the name and the function are equal, so registering "a" again with answer_1 gives f, while "a"
// with answer_9 takes a new slot.
TEST(HostfnRegister, SlotsInRegistrationOrderAndTheirNames)
{
    ChildResult r = run_in_child([] {
        EXPECT_NE(hostfn_name(HOSTFN_BASE), nullptr) << "the first slot is 0x7020000000";
        uint64_t f = slot_free();
        EXPECT_EQ(hostfn_register("a", answer_1), f);
        EXPECT_EQ(hostfn_register("b", answer_7), f + 0x10);
        EXPECT_EQ(hostfn_register("a", answer_1), f) << "the same name and function";
        EXPECT_EQ(hostfn_register("a", answer_9), f + 0x20) << "another function";
        // The temporary string has its own storage, so finding the old slot proves that the
        // characters are compared and not the pointers.
        EXPECT_EQ(hostfn_register(std::string("b").c_str(), answer_7), f + 0x10)
            << "names compare as texts";
        EXPECT_EQ(hostfn_register_observer("c", answer_1, LIFTED_ADD), f + 0x30);
        EXPECT_STREQ(hostfn_name(f), "a");
        EXPECT_STREQ(hostfn_name(f + 0x30), "c");
        EXPECT_STREQ(hostfn_name(HOSTFN_SENTINEL), "<return to host>");
        // These have no name for different reasons: two lie between slot starts, f + 0x40 is the
        // first slot after the four just registered, 0x701FFFFFF0 is one stride below the window,
        // and the last is zero.
        for (uint64_t a :
             {(uint64_t)HOSTFN_BASE + 8, f + 8, f + 0x40, (uint64_t)0x701FFFFFF0, (uint64_t)0})
            EXPECT_EQ(hostfn_name(a), nullptr) << std::hex << a;
        EXPECT_EQ(rt_dispatch_lookup(f + 0x10), hostfn_entry);
        EXPECT_EQ(rt_dispatch_lookup(f + 0x40), nullptr);
        EXPECT_EQ(rt_dispatch_lookup(HOSTFN_SENTINEL), nullptr) << "bound when sealed";
        hostfn_seal();
        // A second seal must be harmless; what is fatal is registering after the seal.
        hostfn_seal();
        EXPECT_NE(rt_dispatch_lookup(HOSTFN_SENTINEL), nullptr);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Whether the core is released depends on the registered name, since the same function stands
// behind all five slots. The last two names sit just outside the rule: one stops a character
// before "fs" is complete, the other has a different length digit.
TEST(HostfnRegisterThreads, FileSystemNamesReleaseTheGuestCore)
{
    ChildResult r = run_in_child([] {
        const struct {
            const char *name;
            uint64_t held;
        } cases[] = {
            {"_ZN2nn2fs8ReadFileEv", 0},
            {"_ZN2nn2fs6detail4OpenEv", 0},
            {"_ZN2nn2os10SleepThreadEv", 1},
            {"_ZN2nn2f", 1},
            {"_ZN2nn3fs", 1},
        };
        const int n = sizeof cases / sizeof cases[0];
        uint64_t addrs[n];
        for (int i = 0; i < n; i++)
            addrs[i] = hostfn_register(cases[i].name, core_held);
        // The guest thread is bound on a host thread of its own, and core_held reports from inside
        // the call while the check after it looks from outside. A file system call therefore reads
        // 0 inside and true again afterwards.
        std::thread([&] {
            Cpu cpu = {};
            kern_bind_thread(&cpu);
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(rt_call(&cpu, addrs[i], 0), cases[i].held) << cases[i].name;
                EXPECT_TRUE(kern_core_held()) << "the core is back after " << cases[i].name;
            }
        }).join();
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// rt_call loads the given number of arguments into x0 upwards, runs the target and returns x0. It
// puts x30 and pc back, so a host function can call into guest code without losing its own return
// address, but it does not restore the argument registers.
TEST(HostfnCall, ThroughTheWindowWithRtCall)
{
    ChildResult r = run_in_child([] {
        uint64_t mul = hostfn_register("multiply", multiply);
        uint64_t inc = hostfn_register("increment", increment);
        Cpu cpu = {};
        cpu.x[30] = 0x7100000abc;
        cpu.pc = 0x7100000def;
        uint64_t calls = hostfn_calls();
        EXPECT_EQ(rt_call(&cpu, mul, 2, (uint64_t)6, (uint64_t)7), 42u);
        EXPECT_EQ(cpu.x[1], 7u) << "the argument registers stay overwritten";
        EXPECT_EQ(cpu.x[30], 0x7100000abcu);
        EXPECT_EQ(cpu.pc, 0x7100000defu);
        cpu.x[0] = 55;
        EXPECT_EQ(rt_call(&cpu, inc, 0), 56u) << "no arguments leave x0 as it was";
        // Eight arguments fill x0 to x7, the most that rt_call takes. x0 arrives as 1 and
        // increment makes it 2.
        EXPECT_EQ(rt_call(&cpu, inc, 8, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 8ull), 2u);
        EXPECT_EQ(cpu.x[7], 8u);
        EXPECT_EQ(hostfn_calls() - calls, 3u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// LIFTED_CALL_X8 calls the address held in x8, so the multiply slot is reached from lifted code
// and not straight from rt_call. LIFTED_TWICE stays in lifted code, 1 + 10 + 10 = 21, and so adds
// nothing to the host call count.
TEST(HostfnCall, LiftedCodeCallsAHostFunctionAndTheCallIsTraced)
{
    ChildResult r = run_in_child([] {
        lifted_link();
        uint64_t mul = hostfn_register("multiply", multiply);
        hostfn_register("increment", increment);
        rt_trace |= RT_TRACE_HOSTCALL;
        Cpu cpu = {};
        cpu.x[8] = mul;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rt_call(&cpu, LIFTED_CALL_X8, 2, (uint64_t)3, (uint64_t)5), 15u);
        EXPECT_EQ(rt_call(&cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)10), 21u);
        hostfn_report();
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Three calls print one trace line, because a function is announced the first time it is
    // traced. The address is that of the call instruction, four bytes before the return address
    // lifted+0x1088. The total takes the parent's slots plus the two registered in the child;
    // increment is counted there but not listed, as nothing called it.
    EXPECT_EQ(r.err, "[host] host call multiply from lifted+0x1084\n"
                     "[host] host calls: 3 in 1 of " +
                         std::to_string(slots_used() + 2) +
                         " host functions\n"
                         "[host]   "
                         "         3  multiply\n");
}

// Seldom is called once before tracing is switched on and once after. The total includes both
// calls, 2 + 12 = 14, while the lines per function count traced calls alone, which is why seldom
// shows 1.
TEST(HostfnCall, TheReportListsTheMostCalledFirst)
{
    ChildResult r = run_in_child([] {
        uint64_t a = hostfn_register("seldom", answer_1);
        uint64_t b = hostfn_register("often", answer_7);
        hostfn_register("never", answer_9);
        Cpu cpu = {};
        rt_call(&cpu, a, 0);
        rt_trace |= RT_TRACE_HOSTCALL;
        rt_call(&cpu, a, 0);
        for (int i = 0; i < 12; i++)
            rt_call(&cpu, b, 0);
        hostfn_report();
    });
    EXPECT_EQ(r.status, 0);
    // The calls come from rt_call, which sets the return address to the sentinel 0x70200ff000, so
    // the caller is shown as four bytes below it.
    EXPECT_EQ(r.err, "[host] host call seldom from 0x70200feffc\n"
                     "[host] host call often from 0x70200feffc\n"
                     "[host] host calls: 14 in 2 of " +
                         std::to_string(slots_used() + 3) +
                         " host functions\n"
                         "[host]   "
                         "        12  often\n"
                         "[host]   "
                         "         1  seldom\n");
}

// Registration and sealing finish before the threads start, so the threads share a registry that
// no longer changes and each brings a Cpu of its own. Four threads with 250 calls must add exactly
// 1000, which a plain unsynchronised counter could not promise.
TEST(HostfnCallThreads, TheCallsOfAllThreadsAreSummed)
{
    ChildResult r = run_in_child([] {
        uint64_t inc = hostfn_register("increment", increment);
        hostfn_seal();
        uint64_t before = hostfn_calls();
        std::thread threads[4];
        for (std::thread &t : threads)
            t = std::thread([inc] {
                Cpu cpu = {};
                for (int i = 0; i < 250; i++)
                    rt_call(&cpu, inc, 0);
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(hostfn_calls() - before, 1000u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Begins with both rounding bits set in the host control register, so a call that leaves the
// register alone would fail. Bit 24 of the guest fpcr asks for flush to zero and must turn on both
// host bits in 0x8040. The second call clears that guest bit, and the host bits must go off again.
TEST(HostfnCall, RtCallSetsTheHostFloatingPointModeFromTheGuest)
{
    ChildResult r = run_in_child([] {
        const uint32_t FTZ_DAZ = 0x8040, ROUNDING = 0x6000, MASKS = 0x1F80;
        uint64_t inc = hostfn_register("increment", increment);
        Cpu cpu = {};
        _mm_setcsr(MASKS | ROUNDING);
        cpu.fpcr = 1u << 24;
        rt_call(&cpu, inc, 0);
        EXPECT_EQ(_mm_getcsr() & (FTZ_DAZ | ROUNDING | MASKS), FTZ_DAZ | MASKS);
        cpu.fpcr = 3u << 22; // round towards zero in the guest: the host still rounds to nearest
        rt_call(&cpu, inc, 0);
        EXPECT_EQ(_mm_getcsr() & (FTZ_DAZ | ROUNDING | MASKS), MASKS);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The objects are static because the host functions are lambdas without captures, as a plain
// function pointer requires. With tracking on, outer sees depth 1 and inner sees depth 2. The
// preempt request must survive the return of inner, when the depth falls to 1, and be consumed
// when outer brings it to 0.
TEST(HostfnCall, TrackedCallsTellTheSchedulerWhenTheOutermostCallEnds)
{
    static KernThread thread;
    static uint32_t depths[2];
    static uint32_t preempt_inside;
    ChildResult r = run_in_child([] {
        static uint64_t inner_addr;
        inner_addr = hostfn_register("inner", [](Cpu *cpu) {
            depths[1] = thread.host_depth;
            (void)cpu;
        });
        uint64_t outer = hostfn_register("outer", [](Cpu *cpu) {
            depths[0] = thread.host_depth;
            rt_call(cpu, inner_addr, 0);
            preempt_inside = thread.preempt;
        });
        Cpu cpu = {};
        cpu.thread = &thread;
        rt_call(&cpu, outer, 0);
        EXPECT_EQ(depths[0], 0u) << "not tracked while the flag is off";
        kern_host_track = 1;
        thread.preempt = 1;
        rt_call(&cpu, outer, 0);
        EXPECT_EQ(depths[0], 1u);
        EXPECT_EQ(depths[1], 2u);
        EXPECT_EQ(preempt_inside, 1u) << "the inner call does not end host code";
        EXPECT_EQ(thread.preempt, 0u) << "the outermost call gave way";
        EXPECT_EQ(thread.host_depth, 0u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A record for game 0 matches whatever build is set, and the first match in section order wins.
// GENERIC on build 7 therefore gives answer_1, though a record for 7 follows it. SPECIFIC has
// records for 7 and 9 alone, so builds 0 and 8 find nothing, and an observer's name is not found
// among the overrides.
TEST(HostfnTables, OverridesAndObserversOfTheSectionsByGameBuild)
{
    ChildResult r = run_in_child([] {
        const struct {
            int game;
            const char *name;
            GuestFn want;
        } cases[] = {
            {0, GENERIC, answer_1},  {7, GENERIC, answer_1},
            {0, SPECIFIC, nullptr},  {7, SPECIFIC, answer_7},
            {9, SPECIFIC, answer_9}, {8, SPECIFIC, nullptr},
            {0, OBSERVED, nullptr},  {0, "_ZN4test7missingEv", nullptr},
        };
        for (const auto &c : cases) {
            rt_game_version_set(c.game);
            EXPECT_EQ(hostfn_override(c.name), c.want) << c.name << " for build " << c.game;
        }
        rt_game_version_set(0);
        EXPECT_EQ(hostfn_observer(OBSERVED), observer_plus_100);
        EXPECT_EQ(hostfn_observer(GENERIC), nullptr);
        hostfn_add_override(GENERIC, answer_9);
        hostfn_add_override("_ZN4test5addedEv", answer_7);
        EXPECT_EQ(hostfn_override(GENERIC), answer_9) << "run-time overrides come first";
        EXPECT_EQ(hostfn_override("_ZN4test5addedEv"), answer_7);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(HostfnTables, TheNamedRecordsAreListed)
{
    for (int observers : {0, 1}) {
        int n = hostfn_table_size(observers);
        // A multiset keeps repeated names, which matters because the list has one entry per
        // record, whatever its build: GENERIC and SPECIFIC must both appear twice.
        std::multiset<std::string> names;
        for (int i = 0; i < n; i++) {
            ASSERT_NE(hostfn_table_name(observers, i), nullptr) << i;
            names.insert(hostfn_table_name(observers, i));
        }
        EXPECT_EQ(hostfn_table_name(observers, n), nullptr);
        EXPECT_EQ(hostfn_table_name(observers, -1), nullptr);
        if (observers) {
            EXPECT_EQ(names.count(OBSERVED), 1u);
            EXPECT_EQ(names.count(GENERIC), 0u);
        } else {
            EXPECT_EQ(names.count(GENERIC), 2u);
            EXPECT_EQ(names.count(SPECIFIC), 2u);
            EXPECT_EQ(names.count(FS_READ), 1u);
        }
    }
}

TEST(HostfnBoot, RegistersTheSectionRecordsAndSeals)
{
    ChildResult r = run_in_child([] {
        rt_game_version_set(7);
        lifted_link();
        // Gives the observed name a guest definition before rt_boot_prepare runs, so that the
        // observer's slot is tied to LIFTED_ADD and rt_original has something to run.
        ldr_symbol_add(OBSERVED, LIFTED_ADD);
        rt_boot_prepare();
        uint64_t generic = slot_named(GENERIC), specific = slot_named(SPECIFIC);
        uint64_t fs = slot_named(FS_READ), observed = slot_named(OBSERVED);
        ASSERT_TRUE(generic && specific && fs && observed);
        Cpu cpu = {};
        EXPECT_EQ(rt_call(&cpu, generic, 0), 1u);
        EXPECT_EQ(rt_call(&cpu, specific, 0), 7u);
        cpu.x[30] = 0x7100000abc;
        // The original adds 5 + 6 = 11 and the observer adds 100. x30 must also survive the nested
        // run of the original.
        EXPECT_EQ(rt_call(&cpu, observed, 2, (uint64_t)5, (uint64_t)6), 111u);
        EXPECT_EQ(cpu.x[30], 0x7100000abcu);
        cpu.x[8] = observed;
        EXPECT_EQ(rt_call(&cpu, LIFTED_CALL_X8, 2, (uint64_t)1, (uint64_t)2), 103u)
            << "lifted code calls the observer, which runs its original";
        EXPECT_NE(rt_dispatch_lookup(HOSTFN_SENTINEL), nullptr) << "sealed";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every body runs in its own child, since the first fatal message ends the process. Messages that
// contain a slot address are built in the parent, whose first free slot is the one the child will
// be given.
TEST(HostfnFatal, MisusesEndTheProcessWithTheirMessage)
{
    struct Case {
        void (*body)(void);
        std::string message;
    } cases[] = {
        {[] {
             hostfn_seal();
             hostfn_register("late", answer_1);
         },
         "FATAL: hostfn_register(late) after hostfn_seal\n"},
        {[] { hostfn_register("nothing", NULL); }, "FATAL: hostfn_register: empty entry\n"},
        {[] { hostfn_register(NULL, answer_1); }, "FATAL: hostfn_register: empty entry\n"},
        {[] {
             // The names must differ, because registering an equal name and function returns the
             // old slot and would never fill the table. The program's own entries already take
             // some slots, so the limit is reached before the loop ends.
             static char names[HOSTFN_SLOTS + 1][8];
             for (int i = 0; i <= (int)HOSTFN_SLOTS; i++) {
                 snprintf(names[i], sizeof names[i], "f%d", i);
                 hostfn_register(names[i], answer_1);
             }
         },
         "FATAL: hostfn_register: more than 4096 host functions\n"},
        {[] {
             lifted_link();
             hostfn_register("a", answer_1);
             Cpu cpu = {};
             // An address inside the window but between two slot starts must be refused and not
             // rounded down to the slot of "a".
             cpu.pc = HOSTFN_BASE + 8;
             cpu.x[30] = LIFTED_CALL_X8 + 8;
             hostfn_entry(&cpu);
         },
         "FATAL: host function call at 0x7020000008: no host function registered there (lr "
         "lifted+0x1088)\n"},
        {[] {
             Cpu cpu = {};
             cpu.pc = hostfn_register("a", answer_1) + HOSTFN_STRIDE;
             hostfn_entry(&cpu);
         },
         "FATAL: host function call at " + hex(slot_free() + HOSTFN_STRIDE) +
             ": no host function registered there (lr 0x0)\n"},
        {[] {
             lifted_link();
             Cpu cpu = {};
             cpu.x[8] = HOSTFN_SENTINEL;
             rt_call(&cpu, LIFTED_CALL_X8, 1, (uint64_t)5);
         },
         "FATAL: guest code jumped to the host return address 0x70200ff000 (x0 0x5)\n"},
        {[] {
             Cpu cpu = {};
             rt_call(&cpu, LIFTED_ADD, 9, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 8ull, 9ull);
         },
         "FATAL: rt_call: 9 arguments\n"},
        {[] {
             Cpu cpu = {};
             cpu.pc = LIFTED_ADD;
             rt_original(&cpu);
         },
         "FATAL: rt_original at " + hex(LIFTED_ADD) +
             ": not inside an observer with a guest definition\n"},
        {[] {
             // Registered as an observer but with 0 for its original, which is refused in the same
             // words as the plain host function in the next case.
             Cpu cpu = {};
             rt_call(&cpu,
                     hostfn_register_observer("unbound", [](Cpu *c) { rt_original(c); }, 0), 0);
         },
         "FATAL: rt_original at " + hex(slot_free()) +
             ": not inside an observer with a guest definition\n"},
        {[] {
             Cpu cpu = {};
             rt_call(&cpu, hostfn_register("plain", [](Cpu *c) { rt_original(c); }), 0);
         },
         "FATAL: rt_original at " + hex(slot_free()) +
             ": not inside an observer with a guest definition\n"},
        {[] {
             // Adding a module named "main" to the layout is enough to count as loaded, so no real
             // load is needed here.
             rt_layout_add("main", LIFTED_BASE, LIFTED_SIZE);
             hostfn_add_override(GENERIC, answer_1);
         },
         "FATAL: hostfn_add_override(_ZN4test7genericEv) after ldr_load\n"},
        {[] {
             // Repeats one name on purpose: additions with an equal name and function are not
             // merged, so the 65th goes over the limit of 64.
             for (int i = 0; i <= HOSTFN_ADDED_MAX; i++)
                 hostfn_add_override(GENERIC, answer_1);
         },
         "FATAL: hostfn_add_override: more than 64\n"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child(c.body);
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
}

// The function faults in host code, yet the report must show the guest's pc, which is the slot
// address, with the registered name beside it. lr is the sentinel because the call came from
// rt_call.
TEST(HostfnCrash, TheCrashReportNamesTheHostFunctionAtPc)
{
    ChildResult r = run_in_child([] {
        uint64_t addr = hostfn_register("crashing", [](Cpu *cpu) {
            (void)cpu;
            fault_read(0);
        });
        rt_crash_install();
        Cpu cpu = {};
        kern_bind_thread(&cpu);
        rt_call(&cpu, addr, 0);
    });
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    char line[96];
    snprintf(line, sizeof line, "  pc  %016llx host function crashing  lr 0x70200ff000\n",
             (unsigned long long)slot_free());
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}
