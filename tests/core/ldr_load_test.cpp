// Loading game modules: import stubs that jump to the binding of their import (an override
// through the host-function window, an observer of a module symbol, or the symbol itself), and
// the game's modules as the lifted build links them.
//
// The loader's tables are process-wide, so every case loads in a child process.
#include <string.h>

#include <gtest/gtest.h>

#include "core/ldr.h"
#include "core/mem_window.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "tests/support/child.h"

// Loads two small made-up modules, one that only imports and one that only exports, so that each
// of four imports gets a different kind of binding. Calls then enter through the import stubs, and
// the results and the count of host calls show which way they went. The last case loads the game's
// linked modules instead and follows one import between them. The addresses here place both
// modules and leave their upper half for stubs.
enum : uint64_t {
    GAME = MEM_MODULE_BASE + 0x100000,
    LIB = MEM_MODULE_BASE + 0x200000,
    SIZE = 0x10000,
};

static void lib_seven(Cpu *cpu)
{
    cpu->x[0] = 7 + cpu->x[0];
}

static void lib_observed(Cpu *cpu)
{
    cpu->x[0] = 100;
}

static void host_override(Cpu *cpu)
{
    cpu->x[0] = 40 + cpu->x[0];
}

// Calls on to the observed symbol through rt_original, so 100 from the module becomes 101; an
// override would have replaced it.
static void host_observer(Cpu *cpu)
{
    cpu->x[0] = rt_original(cpu) + 1;
}

RT_OBSERVER(ldr_fixture_observer, "_ZN6ldrfix8observedEv", host_observer, 0);

// The order matters: import i has its stub at GAME + 0x8000 + i * 0x10, so the last is at 0x8030,
// and the expected bindings below are listed in the same order.
static const char *const game_imports[] = {"lib_seven", "overridden", "_ZN6ldrfix8observedEv",
                                           "missing"};
// Runs parallel to lib_fns: entry i is the guest address of function i, and the exports must name
// the same addresses.
static const uint64_t lib_addrs[] = {LIB + 0x100, LIB + 0x200};
static const GuestFn lib_fns[] = {lib_seven, lib_observed};
static const LdrExport lib_exports[] = {{"lib_seven", LIB + 0x100},
                                        {"_ZN6ldrfix8observedEv", LIB + 0x200}};

// Each image gives its functions, exports and imports with their counts, then the address where
// its import stubs begin.
static const LdrImage images[] = {
    {{"game", GAME, SIZE, NULL, NULL, 0}, NULL, 0, game_imports, 4, GAME + 0x8000},
    {{"lib", LIB, SIZE, lib_addrs, lib_fns, 2}, lib_exports, 2, NULL, 0, LIB + 0x8000},
};

TEST(LdrLoad, EachImportStubReachesItsBinding)
{
    in_passing_child([] {
        // Added before the load so that the import finds it when it is bound.
        hostfn_add_override("overridden", host_override);
        EXPECT_EQ(ldr_load_images("exefs", images, 2), 2);
        // Given one image, it still returns 2, the number of modules from the first load.
        EXPECT_EQ(ldr_load_images("other", images, 1), 2) << "a second load loads nothing";
        EXPECT_STREQ(ldr_exefs(), "exefs");
        EXPECT_EQ(ldr_plt_stub("game", "lib_seven"), GAME + 0x8000);
        EXPECT_EQ(ldr_plt_stub("game", "missing"), GAME + 0x8030);
        // 0 is the answer both for a module that does not import the name and for an unknown
        // module.
        EXPECT_EQ(ldr_plt_stub("lib", "lib_seven"), 0u);
        EXPECT_EQ(ldr_plt_stub("nothing", "lib_seven"), 0u);
        EXPECT_EQ(ldr_symbol("_ZN6ldrfix8observedEv"), LIB + 0x200);
        EXPECT_NE(ldr_module_named("lib"), nullptr);

        LdrBinding how;
        uint64_t target;
        const struct {
            LdrBinding how;
            uint64_t target;
        } want[] = {{LDR_TO_MODULE, LIB + 0x100},
                    {LDR_TO_OVERRIDE, 0},
                    {LDR_TO_OBSERVER, 0},
                    {LDR_UNRESOLVED, 0}};
        for (int i = 0; i < 4; i++) {
            ASSERT_STREQ(ldr_import(0, i, &how, &target), game_imports[i]);
            EXPECT_EQ(how, want[i].how) << i;
            // The slot an override or observer gets in the window is not known beforehand, so it
            // is checked by name; the 0 in the table is not compared.
            if (how == LDR_TO_OVERRIDE || how == LDR_TO_OBSERVER)
                EXPECT_STREQ(hostfn_name(target), game_imports[i]) << "a slot of the window";
            else
                EXPECT_EQ(target, want[i].target) << i;
        }
        // One past the end each way: the game has imports 0 to 3, and the modules are 0 and 1.
        EXPECT_EQ(ldr_import(0, 4, &how, &target), nullptr);
        EXPECT_EQ(ldr_import(2, 0, &how, &target), nullptr);

        Cpu cpu = {};
        uint64_t calls = hostfn_calls();
        // The argument passes through the stub unchanged: 7 + 5 is 12.
        EXPECT_EQ(rt_call(&cpu, GAME + 0x8000, 1, (uint64_t)5), 12u);
        EXPECT_EQ(hostfn_calls(), calls) << "a stub to a module symbol is no host call";
        // The override gives 40 + 2, and the count rises by one because this stub leads through
        // the window.
        EXPECT_EQ(rt_call(&cpu, GAME + 0x8010, 1, (uint64_t)2), 42u);
        EXPECT_EQ(hostfn_calls(), calls + 1);
        EXPECT_EQ(rt_call(&cpu, GAME + 0x8020, 0), 101u) << "the observer runs the symbol";
        exit_with_test_result();
    });
}

TEST(LdrLoad, CallingAnUnresolvedImportIsFatal)
{
    ChildResult r = run_in_child([] {
        ldr_load_images("exefs", images, 2);
        Cpu cpu = {};
        // The load itself accepts the missing import; only a call through its stub is fatal.
        rt_call(&cpu, ldr_plt_stub("game", "missing"), 0);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("FATAL: ldr: game calls missing, which no module defines"),
              std::string::npos)
        << r.err;
}

TEST(LdrLoad, StubsBelowTheFunctionsAreRefused)
{
    // The stubs would start at 0x100, on top of lib_seven and below lib_observed at 0x200.
    static const LdrImage bad[] = {
        {{"lib", LIB, SIZE, lib_addrs, lib_fns, 2}, lib_exports, 2, game_imports, 1, LIB + 0x100}};
    ChildResult r = run_in_child([] { ldr_load_images("exefs", bad, 1); });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("the import stubs of lib do not lie above its functions inside it"),
              std::string::npos)
        << r.err;
}

TEST(LdrLoad, TheGameImportsGetSystemTickFromTheSdkAsLiftedCode)
{
    in_passing_child([] {
        EXPECT_EQ(ldr_load("exefs"), 2);
        uint64_t stub = ldr_plt_stub("main", "_ZN2nn2os13GetSystemTickEv");
        ASSERT_NE(stub, 0u);
        char at[96];
        EXPECT_STREQ(ldr_describe(ldr_symbol("_ZN2nn2os13GetSystemTickEv"), at, sizeof at),
                     "sdk+0x1000");
        Cpu cpu = {};
        uint64_t calls = hostfn_calls();
        // The declarators are evaluated in order, so a is the earlier tick and b may not be
        // smaller.
        uint64_t a = rt_call(&cpu, stub, 0), b = rt_call(&cpu, stub, 0);
        EXPECT_GT(a, 0u);
        EXPECT_GE(b, a);
        // An unchanged count shows that the tick came from the module's own code and not from a
        // host function.
        EXPECT_EQ(hostfn_calls(), calls);
        exit_with_test_result();
    });
}
