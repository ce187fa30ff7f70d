// The bookkeeping every NVN entry begins with, serial numbers, and the device entries called
// through the host-function window over a guest NVNdevice: its layout, the property table, the
// window-origin and depth-mode flags.
//
// Counters, flags and the registry's seal are process state, so the cases run in children.
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gfx_recorder.h"

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// Reads four bytes at a byte offset, whatever fields the type declares there. Tests use it to
// check the guest layout itself, and memcpy keeps the read legal for any alignment or declared
// type.
static uint32_t word_at(const void *object, size_t offset)
{
    uint32_t w;
    memcpy(&w, (const uint8_t *)object + offset, sizeof w);
    return w;
}

// The eight-byte counterpart of word_at, used for the callback and its user data at offsets 16 and
// 24 of the device.
static uint64_t dword_at(const void *object, size_t offset)
{
    uint64_t w;
    memcpy(&w, (const uint8_t *)object + offset, sizeof w);
    return w;
}

// Each thread holds its calls back until it has 1024 of them, then adds them to the shared total
// at once. The total can therefore lag behind the real number of calls, and what a thread has left
// when it ends is not added.
TEST(NvnCalledThreads, CallsArePublishedInBatchesOf1024PerThread)
{
    ChildResult r = run_in_child([] {
        // One byte stands for one entry. Both threads pass the same byte, which is why the
        // distinct count rises by one and not by two.
        static uint8_t seen;
        uint64_t before = gfx_stats().nvn_calls, distinct = gfx_stats().nvn_distinct;
        std::thread([&] {
            for (int i = 0; i < 1023; i++)
                nvn_called(&seen, "nvnQueueFlush");
            EXPECT_EQ(gfx_stats().nvn_calls, before) << "1023 calls are not published";
            nvn_called(&seen, "nvnQueueFlush");
            EXPECT_EQ(gfx_stats().nvn_calls, before + 1024);
            for (int i = 0; i < 1000; i++)
                nvn_called(&seen, "nvnQueueFlush");
        }).join();
        // The first thread left 1000 calls unpublished and this one makes 1000 more. Were the
        // pending count shared, the 2000 would cross 1024 and the total would read before + 2048.
        std::thread([&] {
            for (int i = 0; i < 1000; i++)
                nvn_called(&seen, "nvnQueueFlush");
        }).join();
        EXPECT_EQ(gfx_stats().nvn_calls, before + 1024) << "each thread counts its own calls";
        EXPECT_EQ(gfx_stats().nvn_distinct, distinct + 1);
        exit_with_test_result();
    });
    // Expectations inside the child fail in another process, so the parent sees them only through
    // the exit status and prints the captured output to explain it.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "first calls are logged only with the trace bit";
}

// Four threads make the first call of the same fifty entries at the same time. Just one of them
// may win each entry, so the distinct count, the log lines and the call numbers must all come to
// fifty.
TEST(NvnCalledThreads, AnEntryIsCountedAndLoggedOnceAcrossThreads)
{
    enum { ENTRIES = 50, THREADS = 4 };
    ChildResult r = run_in_child([] {
        rt_trace |= RT_TRACE_GFX;
        static uint8_t seen[ENTRIES];
        uint64_t distinct = gfx_stats().nvn_distinct;
        static std::string names[ENTRIES];
        // The names are complete before a thread starts, so the threads only read them and the
        // c_str pointers stay valid throughout.
        for (int e = 0; e < ENTRIES; e++)
            names[e] = "nvnEntry" + std::to_string(e);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([&] {
                // A spin barrier: no thread enters the loop until all four have arrived. Without
                // it the first thread could finish all fifty entries before the next one started,
                // and the race on each byte would go untested.
                ready++;
                while (ready < THREADS) {
                }
                for (int e = 0; e < ENTRIES; e++)
                    nvn_called(&seen[e], names[e].c_str());
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(gfx_stats().nvn_distinct, distinct + ENTRIES);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> numbers, names;
    size_t lines = 0;
    // Splits the child's log at newlines and moves to the character after each one. Text after the
    // last newline would not be counted as a line.
    for (size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = r.err.substr(at, end - at);
        const std::string head = "[host] nvn: first call ";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        // The search starts after the head because the head has a ": " of its own. For "[host]
        // nvn: first call 7: nvnEntry3" the number is "7" and the name "nvnEntry3".
        size_t colon = line.find(": ", head.size());
        numbers.insert(line.substr(head.size(), colon - head.size()));
        names.insert(line.substr(colon + 2));
        lines++;
    }
    // Fifty lines holding fifty different names leave no room for a repeated entry. The order of
    // the lines is not checked, since it depends on how the threads interleave.
    EXPECT_EQ(lines, (size_t)ENTRIES);
    EXPECT_EQ(names.size(), (size_t)ENTRIES) << "one line per entry";
    EXPECT_EQ(numbers.size(), (size_t)ENTRIES);
    EXPECT_TRUE(numbers.count("1") && numbers.count(std::to_string(ENTRIES))) << "numbered from 1";
}

TEST(NvnSerialThreads, SerialsCountFromOneAndNeverRepeat)
{
    ChildResult r = run_in_child([] {
        EXPECT_EQ(nvn_new_serial(), 1u);
        EXPECT_EQ(nvn_new_serial(), 2u);
        // Each thread appends to its own vector, so the only thing they share is the serial
        // counter. The vectors are merged after the joins.
        std::vector<uint64_t> got[4];
        std::vector<std::thread> threads;
        for (auto &g : got)
            threads.emplace_back([&g] {
                for (int i = 0; i < 1000; i++)
                    g.push_back(nvn_new_serial());
            });
        for (std::thread &t : threads)
            t.join();
        std::set<uint64_t> all;
        for (auto &g : got)
            all.insert(g.begin(), g.end());
        // Two serials were taken before the threads, so 4 x 1000 more must run from 3 to 4002.
        // That range holds exactly 4000 numbers, so 4000 distinct values with these ends prove
        // there is neither a gap nor a repeat.
        EXPECT_EQ(all.size(), 4000u);
        EXPECT_EQ(*all.begin(), 3u);
        EXPECT_EQ(*all.rbegin(), 4002u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// These are statics so that they have the same address in the parent and its children: the parent
// formats &device into the log lines it expects. They also start zeroed, and cases that skip
// nvnDeviceBuilderSetDefaults rely on that for flags of 0.
static NVNdeviceBuilder builder;
static NVNdevice device;

TEST(NvnDevice, InitializeAndFinalizeOverTheGuestObject)
{
    ChildResult r = run_in_child([] {
        // Two different fill patterns make every byte the entries do not write recognisable
        // afterwards.
        memset(&builder, 0xEE, sizeof builder);
        memset(&device, 0xAB, sizeof device);
        nvn_call("nvnDeviceBuilderSetDefaults", &builder);
        EXPECT_EQ(word_at(&builder, 0), 0u);
        EXPECT_EQ(word_at(&builder, 4), 0xEEEEEEEEu) << "4 bytes of the builder are used";
        // The upper half of the register is filled with ones to show that it is dropped and does
        // not spill into the next word of the builder.
        nvn_call("nvnDeviceBuilderSetFlags", &builder, 0xFFFFFFFF00000005);
        EXPECT_EQ(word_at(&builder, 0), 5u) << "the low 32 bits";
        EXPECT_EQ(nvn_call("nvnDeviceInitialize", &device, guest_addr(&builder)).x[0], 1u);
        EXPECT_EQ(device.tag, 0x00564544u) << "DEV";
        EXPECT_EQ(word_at(&device, 4), 5u) << "flags";
        // Initialising clears the rest of the 32 bytes in use: the two modes at 8 and 12, the
        // callback at 16 and its user data at 24. The loop after this one checks that nothing
        // beyond them is written.
        for (size_t off = 8; off < 32; off += 4)
            EXPECT_EQ(word_at(&device, off), 0u) << off;
        for (size_t off = 32; off < sizeof device; off++)
            ASSERT_EQ(((const uint8_t *)&device)[off], 0xAB) << "left alone at " << off;
        // x0 carries the device address in, so finding the same address afterwards shows that the
        // entry writes no result.
        Cpu cpu = nvn_call("nvnDeviceFinalize", &device);
        EXPECT_EQ(cpu.x[0], guest_addr(&device)) << "x0 is left alone";
        EXPECT_EQ(device.tag, 0u);
        EXPECT_EQ(word_at(&device, 4), 5u) << "only the tag is cleared";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

// The trace bit is set before the first entry is called, so each of the three also logs its
// numbered first call. The child has no expectations of its own; the parent judges it by its log.
TEST(NvnDevice, InitializeIsTracedWithTheBackEnd)
{
    ChildResult r = run_in_child([] {
        use_null_gpu();
        rt_trace |= RT_TRACE_GFX;
        nvn_call("nvnDeviceBuilderSetDefaults", &builder);
        nvn_call("nvnDeviceBuilderSetFlags", &builder, 0x30);
        nvn_call("nvnDeviceInitialize", &device, guest_addr(&builder));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char line[160];
    snprintf(line, sizeof line, "[host] nvn: DeviceInitialize %p flags 0x30, back end null\n",
             (void *)&device);
    EXPECT_EQ(without_recorder_lines(r.err),
              "[host] nvn: first call 1: nvnDeviceBuilderSetDefaults\n"
              "[host] nvn: first call 2: nvnDeviceBuilderSetFlags\n"
              "[host] nvn: first call 3: nvnDeviceInitialize\n" +
                  std::string(line));
}

TEST(NvnDevice, PropertiesComeFromTheTable)
{
    // The last two rows have bits above the low 32, which are ignored: 0x100000000 reads property
    // 0 and gives 55, and 0xFFFF00000010 reads property 16 and gives 32.
    const struct {
        uint64_t property;
        int32_t value;
    } cases[] = {
        {0, 55},           {3, 65536},           {15, 32}, {21, 512},       {26, 131072},
        {36, 1048576},     {43, 262144},         {49, 5},  {62, 134217728}, {70, 5},
        {78, 1024},        {85, 262144},         {89, 2},  {90, 0},         {95, 4096},
        {0x100000000, 55}, {0xFFFF00000010, 32},
    };
    ChildResult r = run_in_child([&] {
        for (const auto &c : cases) {
            // The second element is a guard: a 64-bit store would overwrite its -1.
            int32_t out[2] = {-1, -1};
            Cpu cpu = nvn_call("nvnDeviceGetInteger", &device, c.property, guest_addr(out));
            EXPECT_EQ(out[0], c.value) << "property " << std::hex << c.property;
            EXPECT_EQ(out[1], -1) << "one 32-bit integer is stored";
            EXPECT_EQ(cpu.x[0], guest_addr(&device)) << "x0 is left alone";
        }
        // Tracing is turned on only now, after the entry's first call has passed unlogged. The log
        // therefore holds the one line for property 16 and no first-call line.
        rt_trace |= RT_TRACE_GFX;
        int32_t out = 0;
        nvn_call("nvnDeviceGetInteger", &device, 16, guest_addr(&out));
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "[host] nvn: DeviceGetInteger 0x10 -> 32\n");
}

TEST(NvnDevice, APropertyPastTheTableEndsTheProcess)
{
    // 95 is the highest property read in the table test, so 96 is the first one refused.
    // 0xFFFFFFFF would be -1 in a signed comparison and slip under the limit. Each value needs its
    // own child because the call ends the process.
    for (uint64_t property : {96ull, 0x7FFFFFFFull, 0xFFFFFFFFull}) {
        ChildResult r = run_in_child([&] {
            int32_t out = 0;
            nvn_call("nvnDeviceGetInteger", &device, property, guest_addr(&out));
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS);
        EXPECT_EQ(r.err, "FATAL: nvn: unsupported NVN device property " + hex(property) + "\n");
    }
}

TEST(NvnDevice, WindowOriginAndDepthModeSetTheFlags)
{
    ChildResult r = run_in_child([] {
        nvn_call("nvnDeviceInitialize", &device, guest_addr(&builder));
        EXPECT_EQ(nvn_origin_upper_left(), 0);
        EXPECT_EQ(nvn_depth_minus_w(), 0);
        // The two entries map modes in opposite ways: window origin mode 1 sets its flag and 0 or
        // 2 clears it, while depth mode 0 sets its flag and 1 clears it. The mode itself is stored
        // in the device as given. The last row leaves the depth flag at 1 for the check after the
        // loop.
        const struct {
            const char *entry;
            uint64_t mode;
            size_t offset;
            int (*flag)(void);
            int set;
        } cases[] = {
            {"nvnDeviceSetWindowOriginMode", 1, 8, nvn_origin_upper_left, 1},
            {"nvnDeviceSetWindowOriginMode", 0, 8, nvn_origin_upper_left, 0},
            {"nvnDeviceSetWindowOriginMode", 2, 8, nvn_origin_upper_left, 0},
            {"nvnDeviceSetDepthMode", 0, 12, nvn_depth_minus_w, 1},
            {"nvnDeviceSetDepthMode", 1, 12, nvn_depth_minus_w, 0},
            {"nvnDeviceSetDepthMode", 0, 12, nvn_depth_minus_w, 1},
        };
        for (const auto &c : cases) {
            Cpu cpu = nvn_call(c.entry, &device, c.mode);
            EXPECT_EQ(cpu.x[0], guest_addr(&device)) << "x0 is left alone";
            EXPECT_EQ(word_at(&device, c.offset), c.mode) << c.entry;
            EXPECT_EQ(c.flag(), c.set) << c.entry << " " << c.mode;
        }
        // The flags belong to the process and the modes to the device. Initialising again clears
        // the stored mode but not the flag, so mode 0 in a fresh device does not mean the depth
        // flag is set.
        nvn_call("nvnDeviceInitialize", &device, guest_addr(&builder));
        EXPECT_EQ(nvn_depth_minus_w(), 1) << "a new device keeps the flags";
        EXPECT_EQ(word_at(&device, 12), 0u) << "but starts at mode 0";
        // Nonzero arguments of either sign are reduced to 1, so the flags can be compared with 0
        // and 1 exactly.
        nvn_replay_state(7, -1);
        EXPECT_EQ(nvn_depth_minus_w(), 1);
        EXPECT_EQ(nvn_origin_upper_left(), 1);
        nvn_replay_state(0, 0);
        EXPECT_EQ(nvn_depth_minus_w(), 0);
        EXPECT_EQ(nvn_origin_upper_left(), 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char dev[32];
    snprintf(dev, sizeof dev, "%p", (void *)&device);
    std::string tail = std::string(" (device ") + dev + ", caller " + hex(HOSTFN_SENTINEL) + ")\n";
    // Each of the six mode calls logs one line. Initialising the device again and nvn_replay_state
    // change or keep the flags without logging.
    EXPECT_EQ(r.err, "[host] nvn: window origin upper left (as D3D and Vulkan)" + tail +
                         "[host] nvn: window origin lower left (GL)" + tail +
                         "[host] nvn: window origin upper left (as D3D and Vulkan)" + tail +
                         "[host] nvn: depth mode near is -w (GL)" + tail +
                         "[host] nvn: depth mode near is 0 (as D3D and Vulkan)" + tail +
                         "[host] nvn: depth mode near is -w (GL)" + tail);
}

TEST(NvnDevice, TheDebugCallbackIsKeptOnlyWhenEnabled)
{
    ChildResult r = run_in_child([] {
        nvn_call("nvnDeviceInitialize", &device, guest_addr(&builder));
        // Only the low byte of the enable argument counts: 0x100 has a low byte of 0 and disables,
        // 0x1FF has 0xFF and enables. The disabled rows follow an enabled one, so they also show
        // that a callback already stored is cleared.
        const struct {
            uint64_t enable, cb;
        } cases[] = {{1, 0x7100002000}, {0, 0}, {0x100, 0}, {0x1FF, 0x7100002000}};
        for (const auto &c : cases) {
            Cpu cpu =
                nvn_call("nvnDeviceInstallDebugCallback", &device, 0x7100002000, 0x77, c.enable);
            EXPECT_EQ(dword_at(&device, 16), c.cb) << "enable " << c.enable;
            EXPECT_EQ(dword_at(&device, 24), 0x77u) << "the user data is kept";
            EXPECT_EQ(cpu.x[0], guest_addr(&device));
        }
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnDevice, FastClearsRegisterNothingAndCommandHandlesNeedNoFinalize)
{
    ChildResult r = run_in_child([] {
        uint64_t distinct = gfx_stats().nvn_distinct;
        // x0 enters holding the device address, so a result of 0 here is written by the entry. The
        // command-handle entry below leaves the register as it was.
        for (const char *name :
             {"nvnDeviceRegisterFastClearColor", "nvnDeviceRegisterFastClearColori",
              "nvnDeviceRegisterFastClearColorui", "nvnDeviceRegisterFastClearDepth"})
            EXPECT_EQ(nvn_call(name, &device, 0x1234).x[0], 0u) << name;
        EXPECT_EQ(nvn_call("nvnDeviceFinalizeCommandHandle", &device, 0x1234).x[0],
                  guest_addr(&device));
        EXPECT_EQ(gfx_stats().nvn_distinct, distinct + 5) << "each counts as an entry called";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- texture handles -------------------------------------------------------------------------

TEST(NvnTextureHandle, HandlesArePairsOfSlots)
{
    // A handle has the texture id in its low 20 bits and the sampler id in the 12 above: ids 5 and
    // 3 give 3 << 20 | 5 = 0x300005. Ids are cut to 32 bits first, so 0x100000000 | 5 is id 5. An
    // image id of 0xFFFFFFFF is answered with all 64 bits set. The device is null in these calls,
    // so the entries must not read it.
    struct Case {
        const char *entry;
        uint64_t x1, x2, want;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", 5, 3, 0x300005},
        {"nvnDeviceGetTextureHandle", 0xFFFFF, 4095, 0xFFFFFFFF},
        {"nvnDeviceGetTextureHandle", 0x100000000ull | 5, 0, 5},
        {"nvnDeviceGetTexelFetchHandle", 12, 0, 12},
        {"nvnDeviceGetSeparateTextureHandle", 9, 0, 9},
        {"nvnDeviceGetSeparateSamplerHandle", 7, 0, 7ull << 20},
        {"nvnDeviceGetImageHandle", 2, 0, 2},
        {"nvnDeviceGetImageHandle", 0xFFFFFFFF, 0, UINT64_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nvn_call(c.entry, nullptr, c.x1, c.x2).x[0], c.want)
            << c.entry << " " << hex(c.x1);
    // The separate halves occupy different bits, so joining them with OR gives the combined
    // handle: 9 | 7 << 20 = 0x700009.
    uint64_t separate = nvn_call("nvnDeviceGetSeparateTextureHandle", nullptr, 9).x[0] |
                        nvn_call("nvnDeviceGetSeparateSamplerHandle", nullptr, 7).x[0];
    EXPECT_EQ(separate, nvn_call("nvnDeviceGetTextureHandle", nullptr, 9, 7).x[0]);
}

TEST(NvnTextureHandle, SlotsOutOfRangeEndTheProcess)
{
    struct Case {
        const char *entry;
        uint64_t x1, x2;
        const char *line;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", 0x100000, 0,
         "nvn: texture handle ids out of range 1048576/0"},
        {"nvnDeviceGetTextureHandle", 0, 4096, "nvn: texture handle ids out of range 0/4096"},
        {"nvnDeviceGetTexelFetchHandle", 0x100000, 0, "nvn: texel fetch id out of range 1048576"},
    };
    // The ids are the first that no longer fit, 0x100000 for 20 bits and 4096 for 12. The largest
    // that do fit, 0xFFFFF and 4095, are accepted by the test above.
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] { nvn_call(c.entry, nullptr, c.x1, c.x2); });
        EXPECT_NE(r.status, 0) << c.line;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.line << "\n" << r.err;
    }
}
