// The IPC probe as the real program runs it, and on a symbol that has two functions.
#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

TEST(ProbeIpc, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({ZYQ, "--probe-ipc"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL"), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-ipc: passed\n")) << r.out;
}

static void first(Cpu *cpu)
{
    cpu->x[0] = 1;
}

static void second(Cpu *cpu)
{
    cpu->x[0] = 2;
}

// One symbol, one game build, two functions: the registry would answer with the first alone.
RT_OVERRIDE(ipc_twin_a, "_ZN6ipcfix4twinEv", first, 0);
RT_OVERRIDE(ipc_twin_b, "_ZN6ipcfix4twinEv", second, 0);
// The same function twice, and one name per build, are no ambiguity.
RT_OVERRIDE(ipc_same_a, "_ZN6ipcfix4sameEv", first, 0);
RT_OVERRIDE(ipc_same_b, "_ZN6ipcfix4sameEv", first, 0);
RT_OVERRIDE(ipc_build_a, "_ZN6ipcfix5buildEv", first, 120);
RT_OVERRIDE(ipc_build_b, "_ZN6ipcfix5buildEv", second, 121);

TEST(ProbeIpc, ASymbolWithTwoFunctionsFails)
{
    ChildResult r = run_in_child([] { _exit(probe_ipc()); });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL: "), 1u) << r.out;
    EXPECT_TRUE(has(r.out, "  FAIL: override _ZN6ipcfix4twinEv has two functions for game build "
                           "0\nipc: no IPC sessions; "))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-ipc: FAILED (1 of ")) << r.out;
}
