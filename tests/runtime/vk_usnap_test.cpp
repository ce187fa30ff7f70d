// Submit-time uniform snapshots: on lavapipe with the validation layer on, the copy holds the
// bytes of submit time while the CPU goes on writing, bindings are cut and merged into regions,
// GPU writes make regions unusable, and ranges outside CPU-visible pools are refused; without a
// GPU, the program lists across submissions, the knob and the corrupt-record check.
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/vk_usnap.h"
#include "tests/support/op_stream.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

struct Ubo {
    uint64_t addr, size;
};

// A recording that binds the uniform ranges and the programs, in this order.
OpStream binding(const std::vector<Ubo> &ubos, const std::vector<uint64_t> &programs = {})
{
    OpStream s;
    s.add(OP_BEGIN);
    for (uint64_t p : programs)
        s.add(OP_BIND_PROGRAM, p_bind_program{p, 1, 0});
    for (size_t i = 0; i < ubos.size(); i++)
        s.add(OP_BIND_UBO, p_bind_buf{0, (int32_t)i, ubos[i].addr, ubos[i].size});
    s.add(OP_END);
    return s;
}

void *capture_of(const OpStream &s)
{
    uint64_t h = s.handle();
    return vk_usnap_capture(&h, 1);
}

std::vector<uint64_t> programs_of(void *cap)
{
    const uint64_t *list = nullptr;
    int n = vk_usnap_programs(cap, &list);
    if (n < 0)
        return {~0ull};
    return std::vector<uint64_t>(list, list + n);
}

uint8_t pattern(uint64_t i)
{
    return (uint8_t)(i * 13 + 5);
}

// A CPU-cached pool of size bytes over the guest heap, filled with the pattern of the offset.
uint64_t patterned_pool(pool_t *p, uint64_t size)
{
    uint64_t h = guest_heap(size);
    for (uint64_t i = 0; i < size; i++)
        guest(h)[i] = pattern(i);
    *p = pool_at(h, size, VKM_CPU_CACHED);
    EXPECT_EQ(vk_pool_init(p), 1);
    return h;
}

bool holds_pattern(const uint8_t *bytes, uint64_t from, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        if (bytes[i] != pattern(from + i))
            return false;
    return true;
}

// The value of an empty submission, which completes at once.
uint64_t completed_value()
{
    uint64_t v = vk_sync_submit(nullptr, 0);
    EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    return v;
}

// The back end's teardown: completion (which hands the arenas back), the spare arenas, memory,
// the device.
void teardown()
{
    vk_sync_shutdown();
    vk_usnap_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

} // namespace

TEST(VkUsnapThreads, TheCopyHoldsTheBytesOfSubmitTime)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t pool;
        uint64_t h = patterned_pool(&pool, 1 * MiB);
        // Two bindings that touch make one region; a binding of 200 KiB gives its first 64 KiB.
        OpStream s = binding({{h + 0x1010, 0x1F0}, {h + 0x1200, 0x100}, {h + 0x10000, 200 * KiB}});
        void *cap = capture_of(s);
        ASSERT_NE(cap, nullptr);
        memset(guest(h), 0xEE, 1 * MiB); // the game writes its next frame's values
        uint64_t v = completed_value();
        vk_usnap_begin(cap, v);

        std::vector<uint8_t> got(0x300);
        ASSERT_EQ(vk_usnap_read(h + 0x1000, 0x300, got.data()), 1) << "one region from 0x1000";
        EXPECT_TRUE(holds_pattern(got.data(), 0x1000, 0x300));
        VkDescriptorBufferInfo bi = {};
        ASSERT_EQ(vk_usnap_find(h + 0x1000, 0x300, 256, &bi), 1);
        EXPECT_EQ(bi.offset, 0u);
        EXPECT_EQ(bi.range, 0x300u);
        EXPECT_EQ(vk_usnap_find(h + 0x1010, 16, 256, &bi), 0) << "offset 0x10 is not 256-aligned";
        EXPECT_EQ(vk_usnap_find(h + 0x1010, 16, 16, &bi), 1);
        EXPECT_EQ(vk_usnap_find(h + 0x1010, 0, 16, &bi), 0);
        EXPECT_EQ(vk_usnap_find(h + 0x2000, 16, 16, &bi), 0) << "not bound";
        std::vector<uint8_t> gpu = read_buffer(bi.buffer, bi.offset, 16);
        EXPECT_TRUE(holds_pattern(gpu.data(), 0x1010, 16)) << "the GPU sees the copy";

        const uint8_t *tail = (const uint8_t *)vk_usnap_host(h + 0x10000 + 64 * KiB - 16, 16);
        ASSERT_NE(tail, nullptr);
        EXPECT_TRUE(holds_pattern(tail, 0x10000 + 64 * KiB - 16, 16));
        EXPECT_EQ(vk_usnap_host(h + 0x10000 + 64 * KiB - 8, 16), nullptr) << "past 64 KiB";

        // A GPU write into the first region takes all of it out of the copy.
        uint64_t g = vk_usnap_gen();
        vk_usnap_drop(h + 0x1100, 4);
        EXPECT_NE(vk_usnap_gen(), g);
        EXPECT_EQ(vk_usnap_read(h + 0x1000, 16, got.data()), 0);
        EXPECT_NE(vk_usnap_host(h + 0x10000, 16), nullptr);
        vk_usnap_end(v);
        EXPECT_EQ(vk_usnap_host(h + 0x10000, 16), nullptr) << "nothing outside a replay";

        // Once the value completes the arena is a spare, and the next capture takes it.
        completed_value();
        OpStream again = binding({{h + 0x4000, 256}});
        void *next = capture_of(again);
        vk_usnap_begin(next, completed_value());
        EXPECT_NE(vk_usnap_host(h + 0x4000, 256), nullptr);
        vk_usnap_end(vk_sync_issued());
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_usnap: new arena of "), 1u) << r.err;
}

TEST(VkUsnapThreads, RangesOutsideCpuVisiblePoolsAreBoundLive)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t cpu, gpu;
        uint64_t h = patterned_pool(&cpu, 256 * KiB);
        const uint64_t window = 0x8000000000ull;
        gpu = pool_at(window, 256 * KiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        ASSERT_EQ(vk_pool_init(&gpu), 1);
        OpStream only_gpu = binding({{window + 0x100, 256}});
        void *cap = capture_of(only_gpu);
        vk_usnap_begin(cap, completed_value());
        EXPECT_EQ(vk_usnap_host(window + 0x100, 16), nullptr);
        vk_usnap_end(vk_sync_issued());

        OpStream both = binding({{window + 0x100, 256}, {h + 0x100, 256}, {0x7F0000000000, 64}});
        cap = capture_of(both);
        vk_usnap_begin(cap, completed_value());
        EXPECT_EQ(vk_usnap_host(window + 0x100, 16), nullptr);
        EXPECT_EQ(vk_usnap_host(0x7F0000000000, 16), nullptr) << "unbacked";
        const uint8_t *copy = (const uint8_t *)vk_usnap_host(h + 0x100, 256);
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(holds_pattern(copy, 0x100, 256));
        vk_usnap_end(vk_sync_issued());
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkUsnapThreads, WritesStillInFlightAtCaptureLeaveTheirRangesOut)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t pool;
        uint64_t h = patterned_pool(&pool, 256 * KiB);
        // A submission whose value is still far ahead writes [0x800, 0x810).
        uint64_t far = vk_sync_issued() + 1000;
        OpStream first = binding({{h + 0x400, 256}});
        vk_usnap_begin(capture_of(first), far);
        vk_usnap_drop(h + 0x800, 16);
        vk_usnap_end(far);
        // The next capture is taken before that value completes.
        OpStream next = binding({{h + 0x800, 256}, {h + 0x2000, 256}});
        void *cap = capture_of(next);
        vk_usnap_begin(cap, completed_value());
        EXPECT_EQ(vk_usnap_host(h + 0x800, 16), nullptr) << "left out: the GPU writes it";
        EXPECT_NE(vk_usnap_host(h + 0x2000, 16), nullptr);
        vk_usnap_end(vk_sync_issued());
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkUsnapThreads, ManyRangesSortedByRadixOrComparison)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t pool;
        uint64_t h = patterned_pool(&pool, 1 * MiB);
        // 300 bindings 1536 bytes apart in a scattered order, a third of them overlapping the next.
        std::vector<Ubo> close, far;
        for (uint64_t i = 0; i < 300; i++) {
            uint64_t k = i * 7919 % 300;
            close.push_back({h + k * 1536 + 16, k % 3 ? 512u : 1600u});
        }
        far = close;
        far.push_back({0x7F0000000000, 256}); // an unbacked range far away
        for (const std::vector<Ubo> *set : {&close, &far}) {
            OpStream s = binding(*set);
            void *cap = capture_of(s);
            for (uint64_t i = 0; i < 300 * 1536; i += 4096)
                guest(h)[i] ^= 0xFF; // the CPU writes after the submit
            vk_usnap_begin(cap, completed_value());
            int wrong = 0;
            for (const Ubo &u : close) {
                const uint8_t *c = (const uint8_t *)vk_usnap_host(u.addr, u.size);
                wrong += !c || !holds_pattern(c, u.addr - h, u.size);
            }
            EXPECT_EQ(wrong, 0);
            vk_usnap_end(vk_sync_issued());
            for (uint64_t i = 0; i < 300 * 1536; i += 4096)
                guest(h)[i] ^= 0xFF;
        }
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkUsnapThreads, SummaryAfter3600Submissions)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t pool;
        uint64_t h = patterned_pool(&pool, 64 * KiB);
        OpStream s = binding({{h + 0x100, 256}});
        for (int i = 0; i < 3600; i++)
            vk_usnap_capture_drop(capture_of(s));
        vk_usnap_begin(nullptr, completed_value());
        vk_usnap_end(vk_sync_issued());
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk_usnap: 3600 submissions with a snapshot, 0 without; per "
                           "submission 1 ranges, 0."))
        << r.err;
    EXPECT_TRUE(has(r.err, " refused (not an imported pool)")) << r.err;
    EXPECT_EQ(count_of(r.err, "vk_usnap: new arena of "), 1u) << "dropped captures give back";
}

TEST(VkUsnap, ProgramListsAcrossSubmissions)
{
    ChildResult r = run_with_settings({{"ZYQ_UBO_SNAPSHOT", "2"}, {"ZYQ_AB", "1"}}, [] {
        auto programs = [](const OpStream &s) {
            void *cap = capture_of(s);
            std::vector<uint64_t> p = programs_of(cap);
            vk_usnap_capture_drop(cap);
            return p;
        };
        const std::vector<uint64_t> unknown = {~0ull};
        kern_test_clock(1500000000); // the B half: snapshots
        EXPECT_EQ(programs(binding({}, {0x5000, 0x3000, 0x5000})),
                  (std::vector<uint64_t>{0x3000, 0x5000}));
        EXPECT_EQ(programs(binding({})), (std::vector<uint64_t>{0x5000})) << "carried over";
        EXPECT_EQ(programs(binding({}, {0x1000})), (std::vector<uint64_t>{0x1000, 0x5000}));
        kern_test_clock(2500000000); // the A half: none
        void *none = capture_of(binding({}, {0x7000}));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(programs_of(none), unknown);
        kern_test_clock(3500000000);
        EXPECT_EQ(programs(binding({}, {0x8000})), unknown) << "after a submission not followed";
        EXPECT_EQ(programs(binding({})), (std::vector<uint64_t>{0x8000}));

        // A call found 15 deep is followed; one deeper is not, and the list is not known.
        auto nested = [](int depth, uint64_t prog) {
            std::vector<OpStream> level(depth + 1);
            level[depth] = binding({}, {prog});
            for (int d = depth - 1; d >= 0; d--) {
                level[d].add(OP_BEGIN);
                level[d].add(OP_CALL, p_jump{level[d + 1].handle()});
                level[d].add(OP_END);
            }
            void *cap = capture_of(level[0]);
            std::vector<uint64_t> p = programs_of(cap);
            vk_usnap_capture_drop(cap);
            return p;
        };
        EXPECT_EQ(nested(16, 0x9000), (std::vector<uint64_t>{0x8000, 0x9000}));
        EXPECT_EQ(nested(17, 0xA000), unknown);
        EXPECT_EQ(programs(binding({})), unknown);
        EXPECT_EQ(programs(binding({}, {0xB000})), unknown);
        EXPECT_EQ(programs(binding({})), (std::vector<uint64_t>{0xB000}));

        // A jump is followed to the rest of the stream.
        OpStream tail = binding({}, {0xC000});
        OpStream head;
        head.add(OP_BEGIN).add(OP_JUMP, p_jump{tail.handle()});
        EXPECT_EQ(programs(head), (std::vector<uint64_t>{0xB000, 0xC000}));
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

TEST(VkUsnap, OffTakesNoSnapshot)
{
    ChildResult r = run_with_settings({{"ZYQ_UBO_SNAPSHOT", "0"}}, [] {
        void *cap = capture_of(binding({{0x1000, 256}}, {0x5000}));
        EXPECT_EQ(cap, nullptr);
        EXPECT_EQ(programs_of(cap), (std::vector<uint64_t>{~0ull}));
        vk_usnap_capture_drop(cap);
        vk_usnap_begin(cap, 1);
        EXPECT_EQ(vk_usnap_host(0x1000, 16), nullptr);
        vk_usnap_end(1);
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

TEST(VkUsnap, ACorruptRecordEndsTheProcess)
{
    ChildResult r = run_with_settings({}, [] {
        OpStream s;
        s.add(OP_BEGIN);
        s.add_bytes(OP_COUNT_, nullptr, 0);
        s.add(OP_END);
        capture_of(s);
    });
    EXPECT_TRUE(r.exited && r.status == 70) << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: vk_usnap: corrupt command record at ")) << r.err;
    EXPECT_TRUE(has(r.err, ": op 50 size 8")) << r.err;
}
