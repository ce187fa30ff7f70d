// The kernel's fibers through the game's nn::os functions: a fiber runs its function on its own
// guest stack, the switching side keeps its callee-saved registers, and the thread's own context
// is the fiber "none".
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/mem.h"
#include "runtime/hostfn.h"
#include "tests/support/child.h"

// Drives the fiber functions by mangled symbol, looking each up as a host override and passing its
// arguments in guest registers. The fiber's function is itself a registered host function; it
// notes what it saw in a shared record that the test reads once the switch has come back. The
// thread must be bound and the object initialised before a switch. The two fatal cases break the
// fiber rules in a child process and check its exit status and message.
static const char INITIALIZE[] = "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi";
static const char FINALIZE[] = "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE";
static const char SWITCH[] = "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE";
static const char CURRENT[] = "_ZN2nn2os15GetCurrentFiberEv";

typedef struct Seen {
    uint64_t current, sp, arg;
    uint64_t stack_top;
} Seen;

static Seen seen;

static uint64_t call(Cpu *cpu, const char *name, uint64_t a0 = 0)
{
    cpu->x[0] = a0;
    hostfn_override(name)(cpu);
    return cpu->x[0];
}

// Overwrites x19 and v9 on purpose: the thread set them to 5 and 6, and finds those values again
// only if the switch keeps each side's registers apart.
static void body(Cpu *cpu)
{
    seen.arg = cpu->x[0];
    seen.sp = cpu->sp;
    seen.current = call(cpu, CURRENT);
    cpu->x[19] = 77;
    cpu->v[9] = 78;
    cpu->x[0] = 0; // back to the thread
}

static uint64_t fiber_with_body(Cpu *cpu, uint64_t entry, uint64_t arg)
{
    uint8_t *object = (uint8_t *)mem_kernel_alloc(256, 16);
    uint8_t *stack = (uint8_t *)mem_kernel_alloc(0x10000, 16);
    // The guest stack grows downwards, so a fresh fiber must start with sp at the end of the
    // block, not at its base.
    seen.stack_top = (uint64_t)(uintptr_t)(stack + 0x10000);
    // Goes into x0 to x5 in the order of the symbol's parameters: object, function, argument,
    // stack base, stack size and a last integer.
    uint64_t a[6] = {(uint64_t)(uintptr_t)object, entry,   arg,
                     (uint64_t)(uintptr_t)stack,  0x10000, 0};
    memcpy(cpu->x, a, sizeof a);
    hostfn_override(INITIALIZE)(cpu);
    return (uint64_t)(uintptr_t)object;
}

TEST(KernFiberThreads, AFiberRunsOnItsStackAndTheThreadKeepsItsRegisters)
{
    in_passing_child([] {
        uint64_t entry = hostfn_register("fiber test body", body);
        std::thread([entry] {
            Cpu cpu = {};
            kern_bind_thread(&cpu);
            cpu.sp = 0x1234560;
            EXPECT_EQ(call(&cpu, CURRENT), 0u) << "the thread's own context";
            uint64_t fiber = fiber_with_body(&cpu, entry, 0xabc);
            cpu.x[19] = 5;
            cpu.v[9] = 6;
            call(&cpu, SWITCH, fiber);
            EXPECT_EQ(seen.arg, 0xabcu);
            EXPECT_EQ(seen.current, fiber);
            EXPECT_EQ(seen.sp, seen.stack_top);
            EXPECT_EQ(cpu.x[19], 5u) << "x19 of the thread came back";
            EXPECT_TRUE(cpu.v[9] == 6) << "v9 of the thread came back";
            EXPECT_EQ(cpu.sp, 0x1234560u);
            EXPECT_EQ(call(&cpu, CURRENT), 0u);
            call(&cpu, FINALIZE, fiber);
            kern_bind_thread(nullptr);
        }).join();
        exit_with_test_result();
    });
}

TEST(KernFiber, ASwitchToAFiberWhoseFunctionReturnedIsFatal)
{
    ChildResult r = run_in_child([] {
        uint64_t entry = hostfn_register("fiber test body", body);
        Cpu cpu = {};
        kern_bind_thread(&cpu);
        uint64_t fiber = fiber_with_body(&cpu, entry, 0);
        call(&cpu, SWITCH, fiber);
        // The first switch ran the body to its end and came back here; this one finds a fiber with
        // nothing left to run.
        call(&cpu, SWITCH, fiber);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("its function has returned"), std::string::npos) << r.err;
}

TEST(KernFiber, AnObjectThatIsNoFiberIsFatal)
{
    ChildResult r = run_in_child([] {
        Cpu cpu = {};
        kern_bind_thread(&cpu);
        uint8_t *object = (uint8_t *)mem_kernel_alloc(256, 16);
        call(&cpu, SWITCH, (uint64_t)(uintptr_t)object);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("not an initialised fiber"), std::string::npos) << r.err;
}
