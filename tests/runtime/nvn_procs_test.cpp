// The NVN procedure table as the game meets it: nvnBootstrapLoader and nvnDeviceGetProcAddress
// called through the host-function window with a guest CPU state, every entry name answered
// with the registry slot of "nvn:" + the name, unknown names answered with 0 and logged once, and
// the defaults that end the process.
//
// Calls through the window seal the registry, so those cases run in children.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/nvn_api.h"
#include "tests/support/child.h"

static const std::vector<std::string> NAMES = {
#define NVN_PROC(name) #name,
#include "runtime/nvn_procs.inc"
};

// The entries that no unit implements, whose defaults the table's unit defines.
static const std::vector<std::string> DEFAULTS = {
#define NVN_PROC(name)
#define NVN_PROC_DEFAULT(name) #name,
#include "runtime/nvn_procs.inc"
};

// The window address of the slot registered under name, or 0.
static uint64_t slot_named(const std::string &name)
{
    for (uint64_t a = HOSTFN_BASE; hostfn_name(a); a += HOSTFN_STRIDE)
        if (name == hostfn_name(a))
            return a;
    return 0;
}

static uint64_t text_arg(const std::string &text)
{
    return (uint64_t)(uintptr_t)text.c_str();
}

// The boot registers the overrides, nvnBootstrapLoader among them, and seals the registry.
static uint64_t bootstrap_loader(void)
{
    rt_boot_prepare();
    return slot_named("nvnBootstrapLoader");
}

TEST(NvnProcs, TheListHasEveryEntryOnce)
{
    EXPECT_EQ(NAMES.size(), (size_t)NVN_PROC_COUNT);
    EXPECT_EQ(std::set<std::string>(NAMES.begin(), NAMES.end()).size(), NAMES.size());
    int in_registry = 0;
    for (uint64_t a = HOSTFN_BASE; hostfn_name(a); a += HOSTFN_STRIDE)
        in_registry += std::string(hostfn_name(a)).rfind("nvn:", 0) == 0;
    EXPECT_EQ(in_registry, NVN_PROC_COUNT) << "registered before main";
}

TEST(NvnProcs, EveryNameThroughTheBootstrapLoaderAndGetProcAddress)
{
    ChildResult r = run_in_child([] {
        uint64_t loader = bootstrap_loader();
        ASSERT_NE(loader, 0u);
        Cpu cpu = {};
        std::string gpa_name = "nvnDeviceGetProcAddress";
        uint64_t gpa = rt_call(&cpu, loader, 1, text_arg(gpa_name));
        EXPECT_STREQ(hostfn_name(gpa), "nvn:nvnDeviceGetProcAddress");
        std::set<uint64_t> addrs;
        for (const std::string &name : NAMES) {
            uint64_t device = 0x7100004000;
            uint64_t addr = rt_call(&cpu, gpa, 2, device, text_arg(name));
            ASSERT_NE(addr, 0u) << name;
            EXPECT_EQ(hostfn_name(addr), "nvn:" + name);
            EXPECT_EQ(rt_call(&cpu, loader, 1, text_arg(name)), addr) << name;
            EXPECT_EQ(nvn_proc_address(name.c_str()), addr) << "the same on every call";
            addrs.insert(addr);
        }
        EXPECT_EQ(addrs.size(), NAMES.size());
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no name is unknown";
}

// Names next to table rows: a search that misses a row or stops at a neighbour answers them.
TEST(NvnProcs, NamesBesideTheRowsAreUnknown)
{
    const char *const near[] = {
        "",
        "nvn",
        "nvnA",
        "nvnZzz",
        "nvnBlendState",
        "nvnQueue",
        "nvnQueueSubmitCommand",
        "nvnQueueSubmitCommandsX",
        "nvnqueuesubmitcommands",
        "nvnWindowBuilderSetTexturez",
        "nvn:nvnQueueSubmitCommands",
        "nvnBootstrapLoader",
    };
    ChildResult r = run_in_child([&] {
        Cpu cpu = {};
        uint64_t gpa = nvn_proc_address("nvnDeviceGetProcAddress");
        for (const char *name : near)
            EXPECT_EQ(rt_call(&cpu, gpa, 2, (uint64_t)0, (uint64_t)(uintptr_t)name), 0u) << name;
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string log;
    for (const char *name : near)
        log += std::string("[host] nvn: no such proc \"") + name + "\", returning NULL\n";
    EXPECT_EQ(r.err, log);
}

TEST(NvnProcs, UnknownNamesAreLoggedOnceForTheFirst32)
{
    std::string long_a = "nvnLong" + std::string(88, 'a') + "Tail";
    std::string long_b = "nvnLong" + std::string(88, 'a') + "Other";
    ASSERT_EQ(long_a.compare(0, 95, long_b, 0, 95), 0);
    ASSERT_NE(long_a.compare(0, 96, long_b, 0, 96), 0);
    ChildResult r = run_in_child([&] {
        EXPECT_EQ(nvn_proc_address(NULL), 0u);
        EXPECT_EQ(nvn_proc_address("nvnNoSuch"), 0u);
        EXPECT_EQ(nvn_proc_address("nvnNoSuch"), 0u);
        EXPECT_EQ(nvn_proc_address(long_a.c_str()), 0u);
        EXPECT_EQ(nvn_proc_address(long_b.c_str()), 0u);
        for (int i = 0; i < 31; i++)
            nvn_proc_address(("nvnUnknown" + std::to_string(i)).c_str());
        EXPECT_NE(nvn_proc_address("nvnQueueSubmitCommands"), 0u) << "rows are still found";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string log = "[host] nvn: no such proc \"nvnNoSuch\", returning NULL\n"
                      "[host] nvn: no such proc \"" +
                      long_a + "\", returning NULL\n";
    for (int i = 0; i < 30; i++)
        log += "[host] nvn: no such proc \"nvnUnknown" + std::to_string(i) + "\", returning NULL\n";
    EXPECT_EQ(r.err, log) << "the 33rd distinct name is not logged";
}

TEST(NvnProcs, RegisteringAgainChangesNothing)
{
    ChildResult r = run_in_child([] {
        uint64_t before = nvn_proc_address("nvnQueueSubmitCommands");
        uint64_t free_slot = hostfn_register("probe", [](Cpu *) {});
        nvn_procs_register();
        EXPECT_EQ(nvn_proc_address("nvnQueueSubmitCommands"), before);
        EXPECT_EQ(slot_named("nvn:nvnQueueSubmitCommands"), before);
        EXPECT_EQ(hostfn_register("probe 2", [](Cpu *) {}), free_slot + HOSTFN_STRIDE)
            << "no slot was taken";
        hostfn_seal();
        nvn_procs_register();
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every entry that no unit implements: 98 of them, each ending the process with its name.
TEST(NvnProcs, AnUnimplementedEntryEndsTheProcessWithItsName)
{
    EXPECT_EQ(DEFAULTS.size(), 98u);
    for (const std::string &name : DEFAULTS) {
        ChildResult r = run_in_child([&] {
            Cpu cpu = {};
            rt_call(&cpu, bootstrap_loader(), 1, text_arg(name));
            rt_call(&cpu, cpu.x[0], 0);
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << name;
        EXPECT_EQ(r.err, "FATAL: NVN " + name + " is not implemented\n");
    }
}
