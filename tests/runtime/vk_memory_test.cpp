// The memory class and mode over invented devices, the VRAM budget arithmetic as a table, and
// the budget lavapipe reports.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "runtime/sizes.h"
#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Describes physical devices by hand and feeds them to the classification, mode and budget
// functions, so that all tests but the last run without bringing up a device. Memory builds a
// description, and the functions after it return finished ones. Tests pass these to vk_mem_class
// directly, or to class_log, which makes the logging call in a child process and hands back its
// output. Log text is compared literally, so rewording a message breaks the test that expects it.
const VkMemoryHeapFlags LOCAL = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;

// Heaps and types are numbered in the order they are added, because the counts start at 0 in the
// zeroed structs. The heap index given to type() therefore means the position of a heap() call.
// Both calls return the object itself so that they can be chained.
struct Memory {
    VkPhysicalDeviceProperties props = {};
    VkPhysicalDeviceMemoryProperties mem = {};

    Memory(const char *name, VkPhysicalDeviceType type)
    {
        // The name has to fit deviceName together with its terminator; Vulkan gives that array 256
        // bytes.
        strcpy(props.deviceName, name);
        props.deviceType = type;
    }
    Memory &heap(uint64_t size, VkMemoryHeapFlags flags)
    {
        // The old count is the index of the new entry. The array holds VK_MAX_MEMORY_HEAPS
        // entries, and the devices here use at most three.
        mem.memoryHeaps[mem.memoryHeapCount++] = {size, flags};
        return *this;
    }
    Memory &type(VkMemoryPropertyFlags flags, uint32_t heap)
    {
        mem.memoryTypes[mem.memoryTypeCount++] = {flags, heap};
        return *this;
    }
};

// Has two device-local heaps with the host heap between them. Type 3 makes the 224 MiB heap
// visible to the CPU, while the 12 GiB heap is reached only through type 0. VramSums depends on
// this layout: it expects heaps 0 and 2 to be added and heap 1 to be skipped.
Memory discrete_gpu()
{
    return Memory("NVIDIA GeForce RTX 4070", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        .heap(12 * GiB, LOCAL)
        .heap(32 * GiB, 0)
        .heap(224 * MiB, LOCAL)
        .type(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)
        .type(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1)
        .type(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                  VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
              1)
        .type(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
              2);
}

// Its heaps alone would resemble a discrete GPU: 2 GiB device-local beside separate host memory.
// The expected reason therefore has to come from the device type.
Memory integrated_gpu()
{
    return Memory("AMD Radeon 780M", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        .heap(2 * GiB, LOCAL)
        .heap(14 * GiB, 0)
        .type(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0)
        .type(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1);
}

// A discrete GPU that shares one memory with the host.
Memory unified_gpu()
{
    // With no heap that lacks the device-local flag, the expected class is uma although the device
    // type says discrete.
    return Memory("Unified GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        .heap(16 * GiB, LOCAL)
        .type(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0);
}

// 0xF sets the four lowest property bits: device-local, host-visible, host-coherent and
// host-cached.
Memory lavapipe_memory()
{
    return Memory("llvmpipe (LLVM 19.1.7, 256 bits)", VK_PHYSICAL_DEVICE_TYPE_CPU)
        .heap(24102 * MiB, LOCAL)
        .type(0xF, 0);
}

double system_mb()
{
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    return total;
}

// vk_mem_class_log in a child with the settings; the child's log.
ChildResult class_log(const Memory &m, int host_import, std::vector<Setting> settings,
                      int *mirror_on = nullptr)
{
    // The child's vk_mirror_on can't be read from the parent, so it is printed. It goes to stdout,
    // apart from the log lines, which the tests look for in r.err.
    ChildResult r = run_with_settings(settings, [&] {
        vk_mem_class_log(&m.props, &m.mem, host_import);
        printf("mirror %d\n", vk_mirror_on);
        // Output to a pipe or file is usually buffered, so the line is pushed out before the child
        // ends.
        fflush(stdout);
    });
    // All of stdout has to equal this one line. Extra output, or a child that stopped before
    // printing, gives 0 just as a disabled mirror does, which is why callers check the status too.
    if (mirror_on)
        *mirror_on = r.out == "mirror 1\n";
    return r;
}

// Finds a substring, so an expected text may be just the beginning or the end of a log line. A
// text that ends in a newline also pins the end of its line.
bool has_line(const ChildResult &r, const std::string &line)
{
    return r.err.find(line) != std::string::npos;
}

} // namespace

TEST(VkMemory, ClassOfInventedDevices)
{
    // Has separate host memory like a discrete card, so the size of its device-local heap, 512 MiB
    // against the 1 GiB limit, is what decides.
    Memory small = Memory("Small GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
                       .heap(512 * MiB, LOCAL)
                       .heap(16 * GiB, 0);
    // Every heap is device-local here, as in unified_gpu(), yet the expected reason is the device
    // type: the type is judged before the heaps.
    Memory virt = Memory("Virtio GPU", VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU).heap(8 * GiB, LOCAL);
    const struct {
        Memory memory;
        const char *name, *reason;
    } cases[] = {
        {discrete_gpu(), "discrete", "device-local heap separate from host memory"},
        {small, "uma", "no device-local heap of 1 GiB or more"},
        {unified_gpu(), "uma", "every heap is device-local"},
        {integrated_gpu(), "uma", "integrated gpu"},
        {lavapipe_memory(), "uma", "not a discrete gpu"},
        {virt, "uma", "not a discrete gpu"},
    };
    for (const auto &c : cases) {
        VkMemClass cls = vk_mem_class(&c.memory.props, &c.memory.mem);
        EXPECT_STREQ(cls.name, c.name) << c.memory.props.deviceName;
        EXPECT_STREQ(cls.reason, c.reason) << c.memory.props.deviceName;
    }
}

TEST(VkMemory, TheClassLineListsHeapsAndTypes)
{
    ChildResult r = class_log(discrete_gpu(), 1, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r, "mem: class discrete (device-local heap separate from host memory; "
                            "device type 2 discrete, NVIDIA GeForce RTX 4070); heap 0 12288 MiB "
                            "flags 0x1 DEVICE_LOCAL; heap 1 32768 MiB flags 0; heap 2 224 MiB "
                            "flags 0x1 DEVICE_LOCAL\n"))
        << r.err;
    // The flags are sums of property bits: 0x6 is 2 + 4, 0xe is 2 + 4 + 8, and 0x7 is 1 + 2 + 4.
    // The names follow in ascending bit order.
    EXPECT_TRUE(has_line(r, "mem: types; 0 heap 0 flags 0x1 DEVICE_LOCAL; 1 heap 1 flags 0x6 "
                            "HOST_VISIBLE HOST_COHERENT; 2 heap 1 flags 0xe HOST_VISIBLE "
                            "HOST_COHERENT HOST_CACHED; 3 heap 2 flags 0x7 DEVICE_LOCAL "
                            "HOST_VISIBLE HOST_COHERENT\n"))
        << r.err;
}

TEST(VkMemory, ModeOfInventedDevicesAndSettings)
{
    // An integrated GPU without shadow storage is mirrored with enough system memory.
    bool big = system_mb() >= 11000;
    // The outcome depends on the machine that runs the test, so the expected text stops where the
    // two variants can no longer be written down in advance.
    std::string uma_line =
        big ? "mem: mode mirror (auto, uma with " : "mem: mode import (auto, uma";
    // A host_import of 0 stands for a device that can't import host memory, and mirror is the
    // vk_mirror_on expected afterwards. Verify mode turns mirrors on as well, and an unknown
    // ZYQ_MEMORY word falls back to auto, so the discrete GPU is still mirrored.
    const struct {
        const char *what;
        Memory memory;
        int host_import;
        std::vector<Setting> settings;
        int mirror;
        std::string line;
    } cases[] = {
        {"discrete",
         discrete_gpu(),
         1,
         {},
         1,
         "mem: mode mirror (auto, discrete gpu): pools used as buffers get a device-local mirror"},
        {"lavapipe",
         lavapipe_memory(),
         1,
         {},
         0,
         "mem: mode import (auto, uma with shadow storage): every CPU-visible pool is imported "
         "host memory"},
        {"uma without shadows", integrated_gpu(), 1, {{"ZYQ_SHADOW", "0"}}, big, uma_line},
        {"forced import",
         discrete_gpu(),
         1,
         {{"ZYQ_MEMORY", "import"}},
         0,
         "mem: mode import (ZYQ_MEMORY=import): every CPU-visible pool is imported host memory"},
        {"forced verify",
         lavapipe_memory(),
         1,
         {{"ZYQ_MEMORY", "verify"}},
         1,
         "mem: mode verify (ZYQ_MEMORY=verify): pools used as buffers get a device-local mirror"},
        {"forced mirror",
         integrated_gpu(),
         0,
         {{"ZYQ_MEMORY", "mirror"}},
         1,
         "mem: mode mirror (ZYQ_MEMORY=mirror)"},
        {"an unknown word",
         discrete_gpu(),
         1,
         {{"ZYQ_MEMORY", "vram"}},
         1,
         "mem: ZYQ_MEMORY=vram is not import, mirror, verify or auto: auto\n"},
        {"shadows without import",
         integrated_gpu(),
         0,
         {{"ZYQ_SHADOW", "0"}},
         0,
         "mem: ZYQ_SHADOW=0 ignored: the device cannot import host memory\n"},
        {"capture with mirrors",
         discrete_gpu(),
         1,
         {{"ZYQ_SHADOW_CAPTURE", "1"}},
         1,
         "mem: ZYQ_SHADOW_CAPTURE is off with VRAM mirrors (auto, discrete gpu): the shadows "
         "keep their per-part sync\n"},
        {"capture without mirrors",
         lavapipe_memory(),
         1,
         {{"ZYQ_SHADOW_CAPTURE", "1"}},
         0,
         "not imports; the CPU's writes are captured in the submit call (ZYQ_SHADOW_CAPTURE)\n"},
        {"shadows set explicitly",
         lavapipe_memory(),
         1,
         {{"ZYQ_SHADOW", "1"}},
         0,
         "mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not "
         "imports (ZYQ_SHADOW); the CPU's writes are copied in before each part\n"},
    };
    for (const auto &c : cases) {
        int mirror = -1;
        ChildResult r = class_log(c.memory, c.host_import, c.settings, &mirror);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(mirror, c.mirror) << c.what << "\n" << r.err;
        EXPECT_TRUE(has_line(r, c.line)) << c.what << ": " << c.line << "\n" << r.err;
    }
}

TEST(VkMemory, VramSums)
{
    VkPhysicalDeviceMemoryProperties m = discrete_gpu().mem;
    VmaBudget b[VK_MAX_MEMORY_HEAPS] = {};
    // Usage, budget, block bytes and heap size differ within each heap, so taking the wrong field
    // changes the sum.
    b[0].usage = 3 * GiB;
    b[0].budget = 11 * GiB;
    b[0].statistics.blockBytes = 2 * GiB;
    b[1].usage = 5 * GiB; // the host heap never counts
    b[1].budget = 30 * GiB;
    b[1].statistics.blockBytes = 1 * GiB;
    b[2].usage = 100 * MiB;
    b[2].budget = 200 * MiB;
    b[2].statistics.blockBytes = 64 * MiB;
    const uint64_t all_used = 3 * GiB + 100 * MiB, all_budget = 11 * GiB + 200 * MiB;
    // Exact sums take usage and budget: 3172 of 11464 MiB. Holding back 1 GiB lowers both, to 2148
    // of 10440 MiB. Without exact figures the sums are block bytes against heap sizes, 2112 of
    // 12512 MiB, and held has no effect.
    const struct {
        int exact;
        uint64_t held, used, budget;
    } cases[] = {
        {1, 0, all_used, all_budget},
        {1, 1 * GiB, all_used - GiB, all_budget - GiB},   // held back by ZYQ_VRAM_LIMIT
        {1, all_used + 1, all_used, all_budget},          // more than the usage: left alone
        {1, all_budget, all_used, all_budget},            // not below the budget: left alone
        {0, 0, 2 * GiB + 64 * MiB, 12 * GiB + 224 * MiB}, // the allocator's blocks, heap sizes
        {0, 1 * GiB, 2 * GiB + 64 * MiB, 12 * GiB + 224 * MiB},
    };
    for (const auto &c : cases) {
        // No case expects 1, so an output that was never written shows up.
        uint64_t used = 1, budget = 1;
        EXPECT_EQ(vk_mem_vram_sum(&m, b, c.exact, c.held, &used, &budget), 1);
        EXPECT_EQ(used, c.used) << c.exact << " " << c.held;
        EXPECT_EQ(budget, c.budget) << c.exact << " " << c.held;
    }
    // Zero heaps leave nothing to add, and the filled budget array must not change that.
    VkPhysicalDeviceMemoryProperties none = {};
    uint64_t used, budget;
    EXPECT_EQ(vk_mem_vram_sum(&none, b, 1, 0, &used, &budget), 0) << "no budget known";
}

TEST(VkMemoryThreads, VramOnLavapipe)
{
    for (const char *hidden : {"", "VK_EXT_memory_budget"}) {
        ChildResult r = run_on_device({{"ZYQ_VK_HIDE_EXT", hidden}}, [&] {
            uint64_t used = 1, budget = 1;
            int exact = 1;
            // Has to come before vk_init, or the case without a device is not met.
            EXPECT_EQ(vk_mem_vram(&used, &budget, &exact), 0) << "no device";
            ASSERT_EQ(vk_init(), 1);
            VkCtx *c = vk_ctx();
            EXPECT_EQ(vk_mem_vram(&used, &budget, &exact), 1);
            EXPECT_EQ(exact, !hidden[0]);
            EXPECT_LE(used, budget);
            if (!exact) {
                // Without the extension the budget is the total of the device-local heap sizes.
                // Comparing it with heap 0 alone relies on lavapipe exposing a single heap, as
                // lavapipe_memory() does.
                EXPECT_EQ(budget, c->mem_props.memoryHeaps[0].size);
            }
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << hidden;
    }
}
