// The deferred command recorder's ring and thread, through the extension wrappers with functions
// of the test's own in place of the device's: each call tells the log what it was given and on
// which thread, so the cases see order, copies, direct calls and the ring's edges without a GPU.
// Every case runs in a child of its own, since the recorder reads its settings once.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk_rec.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

namespace
{

// Never made into Vulkan calls: only the test's functions see these.
VkCommandBuffer const PART = (VkCommandBuffer)(uintptr_t)0x1000;
VkCommandBuffer const OTHER = (VkCommandBuffer)(uintptr_t)0x2000;

struct Call {
    VkCommandBuffer cb;
    uint64_t value;
    int thread;
};

std::mutex log_lock;
std::vector<Call> calls;
std::atomic<int> gate_open{1};

void note(VkCommandBuffer cb, uint64_t value)
{
    std::lock_guard<std::mutex> hold(log_lock);
    calls.push_back({cb, value, plat_thread_id()});
}

std::vector<Call> taken()
{
    std::lock_guard<std::mutex> hold(log_lock);
    std::vector<Call> out;
    out.swap(calls);
    return out;
}

void VKAPI_PTR note_bool(VkCommandBuffer cb, VkBool32 v)
{
    note(cb, v);
}

// Holds the recorder thread until the case opens the gate.
void VKAPI_PTR gate_bool(VkCommandBuffer cb, VkBool32 v)
{
    while (!gate_open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    note(cb, v);
}

// The data of an update: its first word is the value noted, every later byte is (index & 0xFF)
// xor the value's low byte, which the function checks.
std::atomic<uint64_t> bad_bytes{0};

void VKAPI_PTR note_update(VkDevice, VkDescriptorSet set, VkDescriptorUpdateTemplate tpl,
                           const void *data)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t n = (uint64_t)(uintptr_t)tpl, value;
    memcpy(&value, p, 8);
    for (uint64_t i = 8; i < n; i++)
        if (p[i] != (uint8_t)(i ^ value))
            bad_bytes++;
    note((VkCommandBuffer)(uintptr_t)set, value);
}

// An update of n bytes (at least 8) for cb, carrying value; the template handle carries n.
void update(VkCommandBuffer cb, uint64_t value, uint32_t n)
{
    std::vector<uint8_t> data(n);
    for (uint32_t i = 8; i < n; i++)
        data[i] = (uint8_t)(i ^ value);
    memcpy(data.data(), &value, 8);
    rec_update_tpl(note_update, cb, VK_NULL_HANDLE, (VkDescriptorSet)(uintptr_t)cb,
                   (VkDescriptorUpdateTemplate)(uintptr_t)n, data.data(), n);
    memset(data.data(), 0xEE, n); // the packet holds its own copy
}

std::vector<uint32_t> blend_seen;
bool blend_null = false;

void VKAPI_PTR note_blend(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBool32 *v)
{
    if (!v)
        blend_null = true;
    for (uint32_t i = 0; v && i < n; i++)
        blend_seen.push_back(first * 100 + v[i]);
    note(cb, 7000 + n);
}

void VKAPI_PTR note_xfb(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer *b,
                        const VkDeviceSize *offset, const VkDeviceSize *size)
{
    note(cb, first * 1000000 + n * 100000 + (uint64_t)(uintptr_t)*b + *offset + *size);
}

void VKAPI_PTR note_xfb_mark(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer *b,
                             const VkDeviceSize *offsets)
{
    note(cb, 9000 + first + n + (b ? 10 : 0) + (offsets ? 20 : 0));
}

void VKAPI_PTR note_push(VkCommandBuffer cb, VkPipelineBindPoint, VkPipelineLayout, uint32_t set,
                         uint32_t n, const VkWriteDescriptorSet *w)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t k = 0; k < w[i].descriptorCount; k++)
            sum += w[i].pBufferInfo ? w[i].pBufferInfo[k].range
                                    : (uint64_t)(uintptr_t)w[i].pImageInfo[k].imageView;
    note(cb, set * 10000 + sum);
}

// Runs body in a child with the settings; the case fails unless all its checks passed.
void in_child(const std::vector<Setting> &settings, const std::function<void()> &body)
{
    ChildResult r = run_with_settings(settings, [&] {
        body();
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

RecStats stats()
{
    RecStats s;
    rec_stats_read(&s);
    return s;
}

} // namespace

TEST(VkRecThreads, CallsReachTheirBufferInOrderOnTheRecorderThread)
{
    in_child({}, [] {
        int me = plat_thread_id();
        rec_begin(PART);
        for (uint32_t i = 0; i < 5000; i++)
            rec_bool(note_bool, PART, i);
        VkBool32 enables[3] = {4, 5, 6};
        rec_blend_enable(note_blend, PART, 2, 3, enables);
        enables[0] = enables[1] = enables[2] = 0; // copied at the call
        rec_blend_enable(note_blend, PART, 0, 0, enables);
        update(PART, 77, 1000);
        rec_xfb_bind(note_xfb, PART, (VkBuffer)(uintptr_t)40, 300, 2);
        rec_xfb_mark(note_xfb_mark, PART);
        rec_end();

        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 5005u);
        for (uint32_t i = 0; i < 5000; i++)
            EXPECT_EQ(got[i].value, i) << i;
        EXPECT_EQ(got[5000].value, 7003u);
        EXPECT_EQ(got[5001].value, 7000u);
        EXPECT_TRUE(blend_null) << "a zero count reaches the call as a null array";
        EXPECT_EQ(blend_seen, (std::vector<uint32_t>{204, 205, 206}));
        EXPECT_EQ(got[5002].value, 77u);
        EXPECT_EQ(bad_bytes.load(), 0u);
        EXPECT_EQ(got[5003].value, 100000u + 40 + 300 + 2) << "binding 0, one buffer";
        EXPECT_EQ(got[5004].value, 9000u);
        for (const Call &c : got) {
            EXPECT_EQ(c.cb, PART);
            EXPECT_NE(c.thread, me);
        }
        RecStats s = stats();
        EXPECT_EQ(s.parts, 1u);
        EXPECT_EQ(s.parts_on, 1u);
        EXPECT_EQ(s.packets, 5005u);
        EXPECT_EQ(s.put, s.words);
        EXPECT_EQ(s.fallbacks, 0u);

        // After the part, calls for the same buffer are made at once.
        rec_bool(note_bool, PART, 1);
        got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].thread, me);
    });
}

TEST(VkRecThreads, OtherBuffersAreCalledAtOnceAheadOfThePart)
{
    in_child({}, [] {
        int me = plat_thread_id();
        gate_open = 0;
        rec_begin(PART);
        rec_bool(gate_bool, PART, 1);
        rec_bool(note_bool, PART, 2);
        rec_bool(note_bool, OTHER, 3);
        std::vector<Call> early = taken();
        ASSERT_EQ(early.size(), 1u) << "the part's calls wait behind the gate";
        EXPECT_EQ(early[0].cb, OTHER);
        EXPECT_EQ(early[0].thread, me);
        gate_open = 1;
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].value, 1u);
        EXPECT_EQ(got[1].value, 2u);
    });
}

TEST(VkRecThreads, ExtensionChainsAreCalledDirectlyAfterTheRing)
{
    in_child({}, [] {
        int me = plat_thread_id();
        VkDescriptorBufferInfo buffers[2] = {{VK_NULL_HANDLE, 0, 16}, {VK_NULL_HANDLE, 0, 32}};
        VkDescriptorImageInfo images[1] = {
            {VK_NULL_HANDLE, (VkImageView)(uintptr_t)5, VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet w[2] = {};
        w[0].sType = w[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].descriptorCount = 2;
        w[0].pBufferInfo = buffers;
        w[0].pImageInfo = (const VkDescriptorImageInfo *)(uintptr_t)8; // not read for buffers
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w[1].descriptorCount = 1;
        w[1].pImageInfo = images;
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_push(note_push, PART, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 3, 2, w);
        buffers[0].range = 1000; // the packet holds the first push's copy
        VkBaseInStructure chain = {VK_STRUCTURE_TYPE_APPLICATION_INFO, NULL};
        w[1].pNext = &chain;
        rec_push(note_push, PART, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 4, 2, w);
        rec_bool(note_bool, PART, 2);
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].value, 1u);
        EXPECT_EQ(got[1].value, 30000u + 16 + 32 + 5);
        EXPECT_NE(got[1].thread, me);
        EXPECT_EQ(got[2].value, 40000u + 1000 + 32 + 5) << "the chained push, after a drain";
        EXPECT_EQ(got[2].thread, me);
        EXPECT_EQ(got[3].value, 2u);
        EXPECT_NE(got[3].thread, me);
        RecStats s = stats();
        EXPECT_EQ(s.fallbacks, 1u);
        EXPECT_GE(s.drains, 1u);
    });
}

TEST(VkRecThreads, APacketThatWouldWrapFollowsAFillerToTheEnd)
{
    in_child({}, [] {
        const uint64_t ring_words = 1ull << 21;
        rec_begin(PART);
        // Four packets of 500000 words leave 97152 words before the end.
        for (uint64_t v = 1; v <= 4; v++)
            update(PART, v, (500000 - 1) * 8 - 40);
        RecStats before = stats();
        EXPECT_EQ(before.put, 2000000u);
        // 100000 words do not fit before the end.
        update(PART, 5, (100000 - 1) * 8 - 40);
        RecStats after = stats();
        EXPECT_EQ(after.put, ring_words + 100000) << "the packet starts at slot 0";
        EXPECT_EQ(after.words, 2100000u) << "the filler is not counted";
        EXPECT_EQ(after.packets, 5u);
        update(PART, 6, 64);
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 6u);
        for (uint64_t i = 0; i < 6; i++)
            EXPECT_EQ(got[i].value, i + 1);
        EXPECT_EQ(bad_bytes.load(), 0u);
    });
}

TEST(VkRecThreads, AFullRingHoldsTheProducerAndLosesNothing)
{
    in_child({}, [] {
        gate_open = 0;
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gate_open = 1;
        });
        rec_begin(PART);
        rec_bool(gate_bool, PART, 0);
        // 48 MiB through a 16 MiB ring.
        for (uint64_t v = 1; v <= 48; v++)
            update(PART, v, (1 << 20) - 64);
        rec_end();
        opener.join();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 49u);
        for (uint64_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].value, i);
        EXPECT_EQ(bad_bytes.load(), 0u);
        EXPECT_GE(stats().full_waits, 1u);
    });
}

TEST(VkRecThreads, PacketsUpToTheLimitAreCarried)
{
    in_child({}, [] {
        rec_begin(PART);
        // A payload of 4194296 bytes: the 40-byte record and 4194256 bytes of data.
        update(PART, 1, 4194256);
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(bad_bytes.load(), 0u);
    });
    ChildResult r = run_with_settings({}, [] {
        rec_begin(PART);
        update(PART, 1, 4194257);
    });
    EXPECT_TRUE(r.exited && r.status == 70) << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: vk_rec: a packet of 4194297 bytes")) << r.err;
}

TEST(VkRecThreads, StatisticsLineWithThePerfTrace)
{
    in_child({}, [] {
        rt_trace_parse("perf");
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_end();
        rec_begin(OTHER);
        rec_stats_log();
        rec_end();
        RecStats s = stats();
        EXPECT_EQ(s.parts, 0u);
        EXPECT_EQ(s.packets, 0u);
    });
    ChildResult r = run_with_settings({}, [] {
        rt_trace_parse("perf");
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_end();
        rec_stats_log();
    });
    EXPECT_TRUE(has(r.err, "vk_rec: 1 of 1 parts recorded by the recorder: 1 packets (0.0 MiB), "))
        << r.err;
    EXPECT_TRUE(has(r.err, " drains (0 for a call without a packet) waited ")) << r.err;
    EXPECT_TRUE(has(r.err, " ms in all, ring full 0 times")) << r.err;
    EXPECT_TRUE(has(r.err, "vk_rec: the replay's Vulkan commands are made by a recorder thread\n"))
        << r.err;
}

TEST(VkRecThreads, ModeTwoRecordsOnlyThePartsOfTheBHalf)
{
    ChildResult r = run_with_settings({{"ZYQ_VK_RECORDER", "2"}, {"ZYQ_AB", "1"}}, [] {
        int me = plat_thread_id();
        kern_test_clock(500000000); // the A half of the first second
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_end_cb(PART, 0, 0);
        kern_test_clock(1500000000); // the B half
        rec_begin(PART);
        rec_bool(note_bool, PART, 2);
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].thread, me);
        EXPECT_NE(got[1].thread, me);
        RecStats s = stats();
        EXPECT_EQ(s.parts, 2u);
        EXPECT_EQ(s.parts_on, 1u);
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "recorder thread in the B blocks (ZYQ_AB)")) << r.err;
}

TEST(VkRec, OffEveryCallIsDirect)
{
    ChildResult r = run_with_settings({{"ZYQ_VK_RECORDER", "0"}}, [] {
        int me = plat_thread_id();
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        update(PART, 2, 64);
        rec_drain();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].thread, me);
        EXPECT_EQ(got[1].thread, me);
        EXPECT_EQ(rec_end_cb(PART, 0, 0), 0);
        RecStats s = stats();
        EXPECT_EQ(s.parts, 1u);
        EXPECT_EQ(s.parts_on, 0u);
        EXPECT_EQ(s.packets, 0u);
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "recorder thread")) << r.err;
    EXPECT_TRUE(has(r.err, "vk_rec: a part the recorder records is ended by the recorder "
                           "(ZYQ_REC_END=1)"))
        << r.err;
}
