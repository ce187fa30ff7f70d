// The deferred command recorder's ring and thread, through the extension wrappers with functions
// of the test's own in place of the device's: each call tells the log what it was given and on
// which thread, so the cases see order, copies, direct calls and the ring's edges without a GPU.
// Every case runs in a child of its own, since the recorder reads its settings once.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_rec_test
{

namespace
{

// Never made into Vulkan calls: only the test's functions see these.
VkCommandBuffer const PART = (VkCommandBuffer)(uintptr_t)0x1000;
// Calls for this handle are made while PART is the open part, so they must take the direct path on
// the caller's thread. Only the statistics case opens a part for it.
VkCommandBuffer const OTHER = (VkCommandBuffer)(uintptr_t)0x2000;

// The value is whatever number the test function packs its arguments into. The thread tells a
// direct call, made on the caller's thread, from one replayed by the recorder.
struct Call {
    VkCommandBuffer cb;
    uint64_t value;
    int thread;
};

// Guards calls, which the recorder thread, the case's own thread and sometimes a third thread
// append to.
std::mutex log_lock;
std::vector<Call> calls;
// Open at the start, so only a case that stores 0 holds the recorder. Each case has its own
// process, so a closed gate cannot leak into the next one.
std::atomic<int> gate_open{1};

// Must run on the thread that makes the call, since it asks for the id of the current thread.
void note(VkCommandBuffer cb, uint64_t value)
{
    std::lock_guard<std::mutex> hold(log_lock);
    calls.push_back({cb, value, plat_thread_id()});
}

// Empties the log as it reads it, so a second call returns only what came in between. Swapping
// under the lock keeps the hold short and loses no call that arrives meanwhile.
std::vector<Call> taken()
{
    std::lock_guard<std::mutex> hold(log_lock);
    std::vector<Call> out;
    out.swap(calls);
    return out;
}

// VkBool32 is a 32-bit integer, so the cases pass running numbers through it, not just 0 and 1,
// and read the order back from the log.
void VKAPI_PTR note_bool(VkCommandBuffer cb, VkBool32 v)
{
    note(cb, v);
}

// Holds the recorder thread until the case opens the gate.
void VKAPI_PTR gate_bool(VkCommandBuffer cb, VkBool32 v)
{
    // Polls, so a case has to set gate_open before it waits for the part, or the recorder and the
    // waiting producer would block each other for good.
    while (!gate_open.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Noted only after the gate, so the log shows nothing of this call while it is held.
    note(cb, v);
}

// The data of an update: its first word is the value noted, every later byte is (index & 0xFF)
// xor the value's low byte, which the function checks.
std::atomic<uint64_t> bad_bytes{0};

// An update function gets no command buffer, so send_update hides cb in the set handle and the
// byte count in the template handle; both are unpacked here.
void VKAPI_PTR note_update(VkDevice, VkDescriptorSet set, VkDescriptorUpdateTemplate tpl,
                           const void *data)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t n = (uint64_t)(uintptr_t)tpl, value;
    memcpy(&value, p, 8);
    // For value 77 (0x4D), byte 8 must be 8 ^ 0x4D = 0x45. Since the pattern depends on the value
    // as well as the index, bytes taken from another packet are noticed too.
    for (uint64_t i = 8; i < n; i++)
        if (p[i] != (uint8_t)(i ^ value))
            bad_bytes++;
    note((VkCommandBuffer)(uintptr_t)set, value);
}

// The data of an update of n bytes (at least 8) carrying value.
std::vector<uint8_t> update_data(uint64_t value, uint32_t n)
{
    // The loop starts past the first word, and the memcpy after it writes 8 bytes whatever n is,
    // hence the lower bound on n.
    std::vector<uint8_t> data(n);
    for (uint32_t i = 8; i < n; i++)
        data[i] = (uint8_t)(i ^ value);
    memcpy(data.data(), &value, 8);
    return data;
}

// An update for cb; the template handle carries the size.
void send_update(VkCommandBuffer cb, std::vector<uint8_t> &data)
{
    // The size goes in twice: as the last argument, for the recorder to copy by, and inside the
    // template handle, for note_update to check by.
    uint32_t n = (uint32_t)data.size();
    rec_update_tpl(note_update, cb, VK_NULL_HANDLE, (VkDescriptorSet)(uintptr_t)cb,
                   (VkDescriptorUpdateTemplate)(uintptr_t)n, data.data(), n);
}

// Overwrites the caller's data as soon as the wrapper returns, so a packet that kept only the
// pointer would show up as wrong bytes and a wrong value.
void update(VkCommandBuffer cb, uint64_t value, uint32_t n)
{
    std::vector<uint8_t> data = update_data(value, n);
    send_update(cb, data);
    memset(data.data(), 0xEE, n); // the packet holds its own copy
}

// Written without a lock on whichever thread makes the call, so a case reads it, and blend_null,
// only after rec_end has waited for the part.
std::vector<uint32_t> blend_seen;
bool blend_null = false;

void VKAPI_PTR note_blend(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBool32 *v)
{
    if (!v)
        blend_null = true;
    // Index and flags in one number: first 2 with flag 4 gives 204. A null array skips the loop
    // whatever the count says.
    for (uint32_t i = 0; v && i < n; i++)
        blend_seen.push_back(first * 100 + v[i]);
    // The count shows in the log, so three flags give 7003 and the empty call gives 7000.
    note(cb, 7000 + n);
}

void VKAPI_PTR note_xfb(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer *b,
                        const VkDeviceSize *offset, const VkDeviceSize *size)
{
    // Each argument has its own decimal place: binding 0, one buffer with handle 40, offset 300
    // and size 2 give 100342. Only the first element of the arrays is read.
    note(cb, first * 1000000 + n * 100000 + (uint64_t)(uintptr_t)*b + *offset + *size);
}

void VKAPI_PTR note_xfb_mark(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer *b,
                             const VkDeviceSize *offsets)
{
    // Nothing here subtracts, so exactly 9000 means binding 0, count 0 and both arrays null; a
    // buffer array would add 10 and an offset array 20.
    note(cb, 9000 + first + n + (b ? 10 : 0) + (offsets ? 20 : 0));
}

// Adds up the ranges of buffer writes and the view handles of image writes, then puts the set
// number above the sum. Set 3 with ranges 16 and 32 and view 5 gives 30053.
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
    // A failed ASSERT in body returns from body alone, so exit_with_test_result still runs and
    // turns the failure into the child's exit status. The child's output is shown with a failure.
    ChildResult r = run_with_settings(settings, [&] {
        body();
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

// Returns a snapshot by value. The counters belong to the process, so a case has to call it inside
// its child.
RecStats stats()
{
    RecStats s;
    rec_stats_read(&s);
    return s;
}

} // namespace

// Sends one part through five wrappers and checks the order, the copied arguments, the thread and
// the counters.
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
        // A valid pointer with a count of 0: the packet has no flags to carry, and the replayed
        // call must get null and not a stray address.
        rec_blend_enable(note_blend, PART, 0, 0, enables);
        update(PART, 77, 1000);
        rec_xfb_bind(note_xfb, PART, (VkBuffer)(uintptr_t)40, 300, 2);
        rec_xfb_mark(note_xfb_mark, PART);
        // Waits for the part's packets to be made. Without that, the log and the unlocked
        // blend_seen could be read while the recorder still writes them.
        rec_end();

        std::vector<Call> got = taken();
        // 5000 flags, two blend calls, one update, one transform feedback bind and one mark.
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
        // put also counts filler at the end of the ring, and words does not, so they agree as long
        // as the part has not wrapped.
        EXPECT_EQ(s.put, s.words);
        EXPECT_EQ(s.fallbacks, 0u);

        // After the part, calls for the same buffer are made at once.
        rec_bool(note_bool, PART, 1);
        // No drain is needed before this, as a direct call has returned by the time the wrapper
        // does.
        got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].thread, me);
    });
}

// What a part publishes is made without a drain, however the recorder thread waits for work: a
// long part and a short one both reach their buffer in order while the producer only waits, and
// the closing drain finds nothing left.
TEST(VkRecThreads, PublishedCallsAreMadeWithoutADrain)
{
    // The two lengths differ by a factor of 500, so the recorder is tried both with a long run of
    // packets and with a handful that must still wake it.
    for (uint32_t n : {5000u, 10u}) {
        in_child({}, [n] {
            int me = plat_thread_id();
            rec_begin(PART);
            for (uint32_t i = 0; i < n; i++)
                rec_bool(note_bool, PART, i);
            std::vector<Call> got;
            // Bounds the wait, so packets that are never made fail the size check below and do not
            // hang the child.
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
                // The producer calls nothing of the recorder in this loop, so progress can come
                // only from what rec_bool already published.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::vector<Call> more = taken();
                got.insert(got.end(), more.begin(), more.end());
            }
            ASSERT_EQ(got.size(), n) << "without a drain";
            for (uint32_t i = 0; i < n; i++) {
                EXPECT_EQ(got[i].value, i) << i;
                EXPECT_NE(got[i].thread, me) << i;
            }
            rec_end();
            // A drain that finds nothing left to wait for is not counted, so rec_end leaves the
            // counter at 0 here.
            EXPECT_EQ(stats().drains, 0u) << "the drain found the ring made";
        });
    }
}

TEST(VkRecThreads, OtherBuffersAreCalledAtOnceAheadOfThePart)
{
    in_child({}, [] {
        int me = plat_thread_id();
        // Closed before the part begins, so the recorder cannot get past the first packet before
        // the direct call is made.
        gate_open = 0;
        rec_begin(PART);
        rec_bool(gate_bool, PART, 1);
        rec_bool(note_bool, PART, 2);
        rec_bool(note_bool, OTHER, 3);
        // Taken while the gate is shut: value 1 is held in gate_bool and value 2 is queued behind
        // it, so only the direct call for OTHER can be in the log.
        std::vector<Call> early = taken();
        ASSERT_EQ(early.size(), 1u) << "the part's calls wait behind the gate";
        EXPECT_EQ(early[0].cb, OTHER);
        EXPECT_EQ(early[0].thread, me);
        // Has to come before rec_end, which waits for packets that cannot be made while the gate
        // is closed.
        gate_open = 1;
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].value, 1u);
        EXPECT_EQ(got[1].value, 2u);
    });
}

// One thread opens and closes parts while another sends calls for a buffer that belongs to none of
// them, so the check of which buffer is being recorded runs against changes to it.
TEST(VkRecThreads, CallsForOtherBuffersFromAnotherThreadWhilePartsComeAndGo)
{
    in_child({}, [] {
        int me = plat_thread_id();
        std::atomic<int> other_thread{0};
        std::thread other([&] {
            other_thread = plat_thread_id();
            for (uint32_t i = 0; i < 20000; i++)
                rec_bool(note_bool, OTHER, i);
        });
        for (uint32_t part = 0; part < 200; part++) {
            rec_begin(PART);
            // Numbers run on across the parts, 0 to 19999, so one counter can check the order
            // within and between all 200 of them.
            for (uint32_t i = 0; i < 100; i++)
                rec_bool(note_bool, PART, part * 100 + i);
            rec_end();
        }
        // Joined before the log is taken, so that the 20000 direct calls are complete as well;
        // rec_end has already waited for the parts.
        other.join();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 40000u);
        // How the two streams interleave is left open. Only the order within each stream is
        // checked, with a counter for each.
        uint64_t next_part = 0, next_other = 0;
        for (const Call &c : got) {
            if (c.cb == OTHER) {
                EXPECT_EQ(c.value, next_other++);
                EXPECT_EQ(c.thread, other_thread.load());
            } else {
                EXPECT_EQ(c.value, next_part++);
                EXPECT_NE(c.thread, me);
            }
        }
    });
}

TEST(VkRecThreads, ExtensionChainsAreCalledDirectlyAfterTheRing)
{
    in_child({}, [] {
        int me = plat_thread_id();
        // The ranges 16 and 32 are what note_push adds up, which makes each copied element visible
        // in the sum.
        VkDescriptorBufferInfo buffers[2] = {{VK_NULL_HANDLE, 0, 16}, {VK_NULL_HANDLE, 0, 32}};
        VkDescriptorImageInfo images[1] = {
            {VK_NULL_HANDLE, (VkImageView)(uintptr_t)5, VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet w[2] = {};
        w[0].sType = w[1].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].descriptorCount = 2;
        w[0].pBufferInfo = buffers;
        // Address 8 cannot be read, so a recorder that followed this pointer for a uniform buffer
        // write would crash the child.
        w[0].pImageInfo = (const VkDescriptorImageInfo *)(uintptr_t)8; // not read for buffers
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        w[1].descriptorCount = 1;
        w[1].pImageInfo = images;
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_push(note_push, PART, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 3, 2, w);
        buffers[0].range = 1000; // the packet holds the first push's copy
        // Any structure would do: what matters is that pNext is not null, which makes the push one
        // the ring does not carry.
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
        // Made directly from the caller's arrays, so it sees the range changed to 1000: 40000 +
        // 1000 + 32 + 5 = 41037. The first push still shows the old 16.
        EXPECT_EQ(got[2].value, 40000u + 1000 + 32 + 5) << "the chained push, after a drain";
        EXPECT_EQ(got[2].thread, me);
        // Queued after the direct push and replayed by the recorder again: one call that falls
        // back does not take the rest of the part off the ring.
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
        // 2097152 words of 8 bytes, which is 16 MiB.
        const uint64_t ring_words = 1ull << 21;
        rec_begin(PART);
        // Four packets of 500000 words leave 97152 words before the end.
        for (uint64_t v = 1; v <= 4; v++)
            update(PART, v, (500000 - 1) * 8 - 40);
        // A packet takes one header word, a 40-byte record and the data. Here the data is 499999 *
        // 8 - 40 bytes, which makes exactly 500000 words.
        RecStats before = stats();
        EXPECT_EQ(before.put, 2000000u);
        // 100000 words do not fit before the end.
        update(PART, 5, (100000 - 1) * 8 - 40);
        RecStats after = stats();
        // A packet is kept in one piece. The 97152 words left are skipped by a filler, so put goes
        // from 2000000 to 2097152 and then on by 100000 to 2197152.
        EXPECT_EQ(after.put, ring_words + 100000) << "the packet starts at slot 0";
        EXPECT_EQ(after.words, 2100000u) << "the filler is not counted";
        EXPECT_EQ(after.packets, 5u);
        // A small packet behind the wrapped one, to show that both sides agree on the position
        // after the filler.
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
        // 48 MiB through a 16 MiB ring, the data made beforehand.
        std::vector<std::vector<uint8_t>> data;
        // With header and record each packet is 16 bytes short of 1 MiB, so about sixteen of them
        // fill the ring and the producer has to wait for room several times over.
        for (uint64_t v = 1; v <= 48; v++)
            data.push_back(update_data(v, (1 << 20) - 64));
        // The gate opens once the producer has stopped making progress: the ring is full.
        std::atomic<int> sent{0};
        // Closed before the part starts: the recorder is stuck on the first packet and frees no
        // room until the opener acts.
        gate_open = 0;
        std::thread opener([&] {
            // Samples the count every 100 ms and stops when two samples agree. Starting from -1
            // makes the first comparison differ, so at least one interval passes before the gate
            // opens.
            for (int last = -1; sent.load() != last;) {
                last = sent.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            gate_open = 1;
        });
        rec_begin(PART);
        rec_bool(gate_bool, PART, 0);
        for (std::vector<uint8_t> &d : data) {
            send_update(PART, d);
            // Counted after the call returns, so the number stands still while the producer is
            // blocked inside send_update.
            sent++;
        }
        rec_end();
        opener.join();
        std::vector<Call> got = taken();
        // The gated call with value 0 and then the 48 updates with values 1 to 48, so each value
        // equals its index.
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
    // One byte more than the limit: 40 + 4194257 = 4194297. Not run through in_child, because here
    // the child is expected to die with status 70.
    ChildResult r = run_with_settings({}, [] {
        rec_begin(PART);
        update(PART, 1, 4194257);
    });
    EXPECT_TRUE(r.exited && r.status == 70) << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: vk_rec: a packet of 4194297 bytes")) << r.err;
}

// The first child checks that logging starts the counters afresh, the second one checks the text
// of the line, which only the parent can read.
TEST(VkRecThreads, StatisticsLineWithThePerfTrace)
{
    in_child({}, [] {
        rt_trace_parse("perf");
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_end();
        rec_begin(OTHER);
        // Logged inside an open part: the part of PART and the begin of OTHER are counted before
        // this, so both are gone from the figures read after it.
        rec_stats_log();
        rec_end();
        RecStats s = stats();
        EXPECT_EQ(s.parts, 0u);
        EXPECT_EQ(s.packets, 0u);
    });
    // Uses run_with_settings directly, because the checks are on the child's error output and
    // in_child keeps that to itself.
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

// The recorder is on for some parts and off for others in one process, chosen by the clock at
// rec_begin.
TEST(VkRecThreads, ModeTwoRecordsOnlyThePartsOfTheBHalf)
{
    ChildResult r = run_with_settings({{"ZYQ_VK_RECORDER", "2"}, {"ZYQ_AB", "1"}}, [] {
        int me = plat_thread_id();
        // Set by hand before each part, so the choice does not depend on when the test runs: 0.5 s
        // falls in the half without the recorder, 1.5 s in the half with it.
        kern_test_clock(500000000); // the A half of the first second
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        rec_end_cb(PART, 0, 0);
        kern_test_clock(1500000000); // the B half
        rec_begin(PART);
        rec_bool(note_bool, PART, 2);
        // Closed with plain rec_end, since this part is recorded and PART is an invented handle
        // that must not be ended as a real command buffer.
        rec_end();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].thread, me);
        EXPECT_NE(got[1].thread, me);
        RecStats s = stats();
        // A part is counted whether or not it is recorded; parts_on counts only the recorded one.
        EXPECT_EQ(s.parts, 2u);
        EXPECT_EQ(s.parts_on, 1u);
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "recorder thread in the B blocks (ZYQ_AB)")) << r.err;
}

// The part is opened as usual, but the calls in it run on the caller's thread and leave no
// packets.
TEST(VkRec, OffEveryCallIsDirect)
{
    ChildResult r = run_with_settings({{"ZYQ_VK_RECORDER", "0"}}, [] {
        int me = plat_thread_id();
        rec_begin(PART);
        rec_bool(note_bool, PART, 1);
        update(PART, 2, 64);
        // Must return at once with nothing queued and no recorder at work.
        rec_drain();
        std::vector<Call> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].thread, me);
        EXPECT_EQ(got[1].thread, me);
        // 0 tells the caller that the command buffer is still its own to end, which end_part below
        // relies on.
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

// --- on the device ---
// The same commands recorded into real command buffers through the wrappers, with the recorder
// on and off, and the bytes they write read back.

namespace
{

// Plain handles without a destructor. The cases leave them to the end of the child process.
struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    uint8_t *map = nullptr;
};

// The buffer stays mapped for its whole life. The memory need not be coherent, so a case has to
// invalidate the allocation before it reads through map.
HostBuffer host_buffer(VkDeviceSize size)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Random access asks for memory the CPU can read well, and the mapped flag is what fills in
    // pMappedData.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info = {};
    HostBuffer b;
    EXPECT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b.buf, &b.alloc, &info), VK_SUCCESS);
    b.map = (uint8_t *)info.pMappedData;
    return b;
}

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
};

// At 4 bytes a texel, one image takes 64 * 64 * 4 = 16384 bytes, which is the spacing of the image
// copies in the output buffer.
const uint32_t SIDE = 64;

// A new image is in the undefined layout, so it has to go through barrier as a fresh one before
// the first command uses it in the general layout.
Image image_of(VkFormat format, VkImageUsageFlags more = 0)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {SIDE, SIDE, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | more;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    Image img;
    EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &img.image, &img.alloc, NULL), VK_SUCCESS);
    return img;
}

// Allocates and begins directly on the calling thread, so it has to come before rec_begin gives
// the buffer to the recorder.
VkCommandBuffer begun(VkCommandPool pool)
{
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(vk_ctx()->device, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    return cb;
}

// Ends the part of cb as submission does.
void end_part(VkCommandBuffer cb, uint64_t value)
{
    // Non-zero means that the recorder ends the buffer, and a second end would be invalid. With 0,
    // as when the recorder is off, the caller does it.
    if (!rec_end_cb(cb, VK_CRUMB_SUBMIT_END, value))
        vkEndCommandBuffer(cb);
}

void submit_and_wait(const std::vector<VkCommandBuffer> &cbs)
{
    std::vector<VkCommandBufferSubmitInfo> ci(cbs.size());
    // The order of the vector is the submission order, which the barriers inside the buffers work
    // on.
    for (size_t i = 0; i < cbs.size(); i++)
        ci[i] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, NULL, cbs[i], 0};
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = (uint32_t)ci.size();
    si.pCommandBufferInfos = ci.data();
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, NULL, 0};
    VkFence fence;
    ASSERT_EQ(vkCreateFence(vk_ctx()->device, &fi, NULL, &fence), VK_SUCCESS);
    // Vulkan requires that one queue is not used by two threads at once. The lock covers just the
    // submit, not the wait for the fence.
    vk_queue_lock();
    EXPECT_EQ(vkQueueSubmit2(vk_ctx()->gfx_queue, 1, &si, fence), VK_SUCCESS);
    vk_queue_unlock();
    // Waits without a time limit, so on return the GPU is done with the buffers and the fence may
    // be destroyed.
    EXPECT_EQ(vkWaitForFences(vk_ctx()->device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    vkDestroyFence(vk_ctx()->device, fence, NULL);
}

// Everything before it, of every kind, before everything after it; the first one also moves
// the images from undefined to the general layout.
void barrier(VkCommandBuffer cb, const std::vector<VkImage> &fresh = {},
             const std::vector<VkImage> &fresh_depth = {})
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // Writes are enough on this side: a write that follows a read needs only the ordering of the
    // stages, not a flush of memory.
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    std::vector<VkImageMemoryBarrier2> ib;
    auto add = [&](VkImage image, VkImageAspectFlags aspect) {
        VkImageMemoryBarrier2 b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        // Coming from undefined allows the driver to drop the contents, so an image may be passed
        // as fresh only before its first write.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {aspect, 0, 1, 0, 1};
        ib.push_back(b);
    };
    for (VkImage image : fresh)
        add(image, VK_IMAGE_ASPECT_COLOR_BIT);
    for (VkImage image : fresh_depth)
        add(image, VK_IMAGE_ASPECT_DEPTH_BIT);
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = (uint32_t)ib.size();
    di.pImageMemoryBarriers = ib.empty() ? NULL : ib.data();
    // mb, ib and di die when this returns, possibly before the recorder makes the call, so the
    // wrapper must have copied the arrays and not just their addresses.
    rc_vkCmdPipelineBarrier2(cb, &di);
}

// Buffer copies lie from 0, image b at 16384, image a at 32768 and depth at 49152. The pass later
// writes its rows at 53248 and the query result at 57344, over part of the depth copy.
const VkDeviceSize OUT_BYTES = 65536;

// Fills, buffer copies, colour and depth clears, buffer-to-image, image, blit and
// image-to-buffer copies into out, through the wrappers.
void record_transfers(VkCommandBuffer cb, VkBuffer src, VkBuffer out, const Image &a,
                      const Image &b, const Image &depth)
{
    barrier(cb, {a.image, b.image}, {depth.image});
    rc_vkCmdFillBuffer(cb, src, 0, 4096, 0x11111111);
    rc_vkCmdFillBuffer(cb, src, 4096, 4096, 0xA5A5A5A5);
    // Covers the rest of the source buffer, so each byte of it has a known value before it is
    // copied.
    rc_vkCmdFillBuffer(cb, src, 8192, VK_WHOLE_SIZE, 0x3C3C3C3C);
    // Zeroed throughout, so that gaps between the copies do not differ from run to run when the
    // whole buffer is compared.
    rc_vkCmdFillBuffer(cb, out, 0, VK_WHOLE_SIZE, 0);
    barrier(cb);
    // Source offset, target offset, size: the 0x11 bytes land at 1024 to 2047 and the first 2048
    // of the 0xA5 bytes at 3072 to 5119.
    VkBufferCopy copies[2] = {{0, 1024, 1024}, {4096, 3072, 2048}};
    rc_vkCmdCopyBuffer(cb, src, out, 2, copies);
    VkClearColorValue colour = {{0.25f, 0.5f, 0.75f, 1.0f}};
    VkImageSubresourceRange whole = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, a.image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &whole);
    colour.float32[0] = 0; // the packet holds its own value
    VkClearDepthStencilValue d = {0.375f, 0};
    VkImageSubresourceRange depth_range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    rc_vkCmdClearDepthStencilImage(cb, depth.image, VK_IMAGE_LAYOUT_GENERAL, &d, 1, &depth_range);
    barrier(cb);
    // Takes 16 * 16 * 4 = 1024 bytes from the 0xA5 region and puts them at texels (8, 8) to (23,
    // 23) of a; the texels around keep the clear colour.
    VkBufferImageCopy up = {};
    up.bufferOffset = 4096;
    up.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    up.imageOffset = {8, 8, 0};
    up.imageExtent = {16, 16, 1};
    rc_vkCmdCopyBufferToImage(cb, src, a.image, VK_IMAGE_LAYOUT_GENERAL, 1, &up);
    barrier(cb);
    VkImageCopy whole_copy = {};
    whole_copy.srcSubresource = whole_copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole_copy.extent = {SIDE, SIDE, 1};
    rc_vkCmdCopyImage(cb, a.image, VK_IMAGE_LAYOUT_GENERAL, b.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                      &whole_copy);
    barrier(cb);
    // Doubles the top left 16 by 16 texels of a into the bottom right quarter of b. Target (32,
    // 32) comes from (0, 0), still cleared, and (63, 63) from (15, 15), which was uploaded.
    VkImageBlit blit = {};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {16, 16, 1};
    blit.dstOffsets[0] = {32, 32, 0};
    blit.dstOffsets[1] = {64, 64, 1};
    rc_vkCmdBlitImage(cb, a.image, VK_IMAGE_LAYOUT_GENERAL, b.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                      &blit, VK_FILTER_NEAREST);
    barrier(cb);
    VkBufferImageCopy down[2] = {};
    down[0].bufferOffset = 16384;
    down[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    down[0].imageExtent = {SIDE, SIDE, 1};
    down[1] = down[0];
    down[1].bufferOffset = 32768;
    down[1].imageOffset = {0, 0, 0};
    // No barrier is needed between these copies, as they write separate ranges of out.
    rc_vkCmdCopyImageToBuffer(cb, b.image, VK_IMAGE_LAYOUT_GENERAL, out, 1, &down[0]);
    rc_vkCmdCopyImageToBuffer(cb, a.image, VK_IMAGE_LAYOUT_GENERAL, out, 1, &down[1]);
    VkBufferImageCopy depth_down = {};
    depth_down.bufferOffset = 49152;
    depth_down.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    depth_down.imageExtent = {SIDE, SIDE, 1};
    rc_vkCmdCopyImageToBuffer(cb, depth.image, VK_IMAGE_LAYOUT_GENERAL, out, 1, &depth_down);
}

// The GPU's writes before it, for the host.
void host_barrier(VkCommandBuffer cb)
{
    // The fence wait alone does not make the writes visible to the CPU. This has to be recorded
    // after the last command that writes the buffer.
    VkMemoryBarrier2 host = {};
    host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    host.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &host;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

struct Target {
    Image image;
    VkImageView view = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
};

// The image needs the attachment usage on top of the transfers. The pool holds two queries, both
// reset by record_pass, which uses the first.
Target target(void)
{
    Target t;
    t.image = image_of(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.image.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(vk_ctx()->device, &vi, NULL, &t.view), VK_SUCCESS);
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_OCCLUSION;
    qi.queryCount = 2;
    EXPECT_EQ(vkCreateQueryPool(vk_ctx()->device, &qi, NULL, &t.queries), VK_SUCCESS);
    return t;
}

// A pass that clears the target, clears a square in it and counts no samples, a second pass that
// clears another square, then copies of the target and the query results into out at 57344.
void record_pass(VkCommandBuffer cb, const Target &t, VkBuffer out)
{
    barrier(cb, {t.image.image});
    // Queries must be reset before they begin, and outside a render pass.
    rc_vkCmdResetQueryPool(cb, t.queries, 0, 2);
    VkRenderingAttachmentInfo colour = {};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = t.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.clearValue.color = {{0.0f, 1.0f, 0.0f, 1.0f}};
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {SIDE, SIDE}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    rc_vkCmdBeginRendering(cb, &ri);
    colour.clearValue.color.float32[1] = 0; // copied at the call
    rc_vkCmdBeginQuery(cb, t.queries, 0, 0);
    // No draw follows, and both cover the whole target, so they exercise the wrappers without
    // changing the bytes.
    VkViewport vp = {0, 0, (float)SIDE, (float)SIDE, 0, 1};
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    VkRect2D scissor = {{0, 0}, {SIDE, SIDE}};
    rc_vkCmdSetScissorWithCount(cb, 1, &scissor);
    VkClearAttachment square = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    square.clearValue.color = {{1.0f, 0.0f, 1.0f, 1.0f}};
    // Covers (4, 4) to (19, 19), within the first 16 rows that are copied out below for the rows
    // up to 15.
    VkClearRect rect = {{{4, 4}, {16, 16}}, 0, 1};
    rc_vkCmdClearAttachments(cb, 1, &square, 1, &rect);
    // Clearing an attachment counts no samples, so with no draw in between the result is 0.
    rc_vkCmdEndQuery(cb, t.queries, 0);
    rc_vkCmdEndRendering(cb);
    // A second pass with an extension chain, which the ring does not carry: made directly, in
    // order.
    VkDeviceGroupRenderPassBeginInfo group = {};
    group.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO;
    group.deviceMask = 1;
    ri.pNext = &group;
    // Loading keeps the first pass's green and its square; clearing again would wipe both. ri
    // still points at colour, so the change is seen by the next begin.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    rc_vkCmdBeginRendering(cb, &ri);
    square.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
    // x 40 to 47 and y 4 to 11, clear of the first square, so both can be checked in row 4.
    rect.rect = {{40, 4}, {8, 8}};
    rc_vkCmdClearAttachments(cb, 1, &square, 1, &rect);
    rc_vkCmdEndRendering(cb);
    barrier(cb);
    VkBufferImageCopy down = {};
    // Sixteen rows of 256 bytes end just before the query result: 57344 - 4096 = 53248. They
    // replace the depth copy from its row 16 on.
    down.bufferOffset = 57344 - 4 * SIDE * 16;
    down.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    down.imageExtent = {SIDE, 16, 1};
    rc_vkCmdCopyImageToBuffer(cb, t.image.image, VK_IMAGE_LAYOUT_GENERAL, out, 1, &down);
    // One 64-bit count at 57344. The wait flag holds the copy until the result is available.
    rc_vkCmdCopyQueryPoolResults(cb, t.queries, 0, 1, out, 57344, 8,
                                 VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
}

// Copies the bytes, so the offset need not be aligned.
uint32_t word_at(const uint8_t *p, size_t at)
{
    uint32_t w;
    memcpy(&w, p + at, 4);
    return w;
}

// The child's read-back, printed as one line of hex that the parent compares.
std::string transfers_on_device(const std::vector<Setting> &settings)
{
    ChildResult r = run_on_device(settings, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = vk_ctx()->gfx_family;
        VkCommandPool pool;
        ASSERT_EQ(vkCreateCommandPool(vk_ctx()->device, &pi, NULL, &pool), VK_SUCCESS);
        HostBuffer src = host_buffer(16384), out = host_buffer(OUT_BYTES);
        Image a = image_of(VK_FORMAT_R8G8B8A8_UNORM), b = image_of(VK_FORMAT_R8G8B8A8_UNORM);
        Image depth = image_of(VK_FORMAT_D32_SFLOAT);
        Target t = target();
        VkCommandBuffer cb = begun(pool);
        rec_begin(cb);
        record_transfers(cb, src.buf, out.buf, a, b, depth);
        record_pass(cb, t, out.buf);
        host_barrier(cb);
        // The buffer has to be ended, by either side, before it is submitted; the host barrier
        // above is therefore the last command in it.
        end_part(cb, 1);
        submit_and_wait({cb});
        // Must follow the wait for the fence and precede the first read, in case the mapped memory
        // is not coherent.
        vmaInvalidateAllocation(vk_ctx()->vma, out.alloc, 0, VK_WHOLE_SIZE);
        const uint8_t *o = out.map;
        // 1024 is the first word of the first copy, 5116 the last word of the second one, and
        // offset 0 lies before both and keeps its zero.
        EXPECT_EQ(word_at(o, 1024), 0x11111111u);
        EXPECT_EQ(word_at(o, 3072 + 2044), 0xA5A5A5A5u);
        EXPECT_EQ(word_at(o, 0), 0u);
        // The cleared pixel (0, 0), one of the uploaded ones (8, 8), and the blit of both at
        // (32, 32) and (63, 63).
        EXPECT_EQ(word_at(o, 16384 + (32 * SIDE + 32) * 4), 0xFFBF8040u);
        // In bytes R, G, B, A the clear colour is 0x40, 0x80, 0xBF, 0xFF, which reads as
        // 0xFFBF8040 in a little-endian word. The later change of the red value must not show.
        EXPECT_EQ(word_at(o, 32768), 0xFFBF8040u);
        EXPECT_EQ(word_at(o, 32768 + (8 * SIDE + 8) * 4), 0xA5A5A5A5u);
        EXPECT_EQ(word_at(o, 16384 + (63 * SIDE + 63) * 4), 0xA5A5A5A5u);
        // The pass: the cleared target at (0, 0), the square at (4, 4), no samples counted.
        EXPECT_EQ(word_at(o, 57344 - 4 * SIDE * 16), 0xFF00FF00u);
        EXPECT_EQ(word_at(o, 57344 - 4 * SIDE * 16 + (4 * SIDE + 4) * 4), 0xFFFF00FFu);
        // Blue from the second pass at (40, 4). It shows that the directly made pass came after
        // the first one and kept what that pass had stored.
        EXPECT_EQ(word_at(o, 57344 - 4 * SIDE * 16 + (4 * SIDE + 40) * 4), 0xFFFF0000u);
        EXPECT_EQ(word_at(o, 57344), 0u);
        // The upper half of the 64-bit sample count.
        EXPECT_EQ(word_at(o, 57348), 0u);
        RecStats s;
        rec_stats_read(&s);
        // 1 for any setting but "0". The off run records no part and counts no fallback, so one
        // variable serves both checks.
        uint64_t on = strcmp(cfg_get("ZYQ_VK_RECORDER"), "0") ? 1 : 0;
        EXPECT_EQ(s.parts_on, on);
        EXPECT_EQ(s.fallbacks, on) << "the chained pass";
        float dv;
        // Texel 100 is in row 1 of the depth copy, ahead of the rows that the pass writes over.
        // 0.375 has an exact float value, so it can be compared for equality.
        memcpy(&dv, o + 49152 + 4 * 100, 4);
        EXPECT_EQ(dv, 0.375f);
        // The prefix lets the parent find the line among whatever else the child prints.
        std::string line = "bytes:";
        for (VkDeviceSize i = 0; i < OUT_BYTES; i++)
            line += hex(o[i]);
        printf("%s\n", line.c_str());
        fflush(stdout);
    });
    EXPECT_TRUE(ran_clean(r));
    size_t at = r.out.find("bytes:");
    // Cuts from the prefix up to the line end, without the newline.
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
}

} // namespace

TEST(VkRecThreads, TransfersWriteTheSameBytesWithTheRecorderOnAndOff)
{
    std::string off = transfers_on_device({{"ZYQ_VK_RECORDER", "0"}});
    std::string on = transfers_on_device({{"ZYQ_VK_RECORDER", "1"}});
    // The third run keeps the recorder but has the caller end the command buffer, which takes the
    // other branch of end_part.
    std::string on_caller_ends =
        transfers_on_device({{"ZYQ_VK_RECORDER", "1"}, {"ZYQ_REC_END", "0"}});
    // Without this, three children that printed nothing would compare as equal.
    ASSERT_FALSE(off.empty());
    EXPECT_TRUE(on == off) << "the recorder changed the bytes";
    EXPECT_TRUE(on_caller_ends == off) << "ZYQ_REC_END=0 changed the bytes";
}

TEST(VkRecThreads, EachPacketReachesTheBufferOfItsPart)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = vk_ctx()->gfx_family;
        // The direct buffer comes from a pool of its own: a pool is not to be used by two
        // threads at once, and the recorder thread records the part's buffer meanwhile.
        VkCommandPool pool, other_pool;
        ASSERT_EQ(vkCreateCommandPool(vk_ctx()->device, &pi, NULL, &pool), VK_SUCCESS);
        ASSERT_EQ(vkCreateCommandPool(vk_ctx()->device, &pi, NULL, &other_pool), VK_SUCCESS);
        const uint32_t words = 4096;
        // The first 768 bytes are for the three overlapping or adjoining fills, followed by one
        // word for each of the 4096 small fills.
        HostBuffer x = host_buffer(768 + 4 * words);
        VkCommandBuffer first = begun(pool), direct = begun(other_pool);
        rec_begin(first);
        barrier(first);
        rc_vkCmdFillBuffer(first, x.buf, 0, 256, 1);
        // Made at once into another buffer while the part's packets may still be in the ring.
        barrier(direct);
        // Covers both ranges that the first part fills. Submitted first, its 2s must be gone at
        // the end; a packet that went into the wrong buffer would change which value wins.
        rc_vkCmdFillBuffer(direct, x.buf, 0, 512, 2);
        rc_vkCmdFillBuffer(first, x.buf, 256, 256, 3);
        end_part(first, 1);
        vkEndCommandBuffer(direct);
        // From the same pool as the first buffer, so it may be allocated only once end_part has
        // returned and the recorder is done with that buffer.
        VkCommandBuffer second = begun(pool);
        rec_begin(second);
        barrier(second);
        rc_vkCmdFillBuffer(second, x.buf, 512, 256, 5);
        for (uint32_t i = 0; i < words; i++)
            rc_vkCmdFillBuffer(second, x.buf, 768 + 4 * i, 4, i * 7);
        barrier(second);
        end_part(second, 2);
        // The direct buffer goes first although it was recorded in the middle. The barrier that
        // opens the first part then puts its fills after the direct one.
        submit_and_wait({direct, first, second});
        vmaInvalidateAllocation(vk_ctx()->vma, x.alloc, 0, VK_WHOLE_SIZE);
        EXPECT_EQ(word_at(x.map, 0), 1u) << "the part's fill after the direct one";
        EXPECT_EQ(word_at(x.map, 256), 3u);
        EXPECT_EQ(word_at(x.map, 512), 5u);
        uint32_t wrong = 0;
        // Counts mismatches and checks the total once, so a broken run does not print thousands of
        // failures.
        for (uint32_t i = 0; i < words; i++)
            wrong += word_at(x.map, 768 + 4 * i) != i * 7;
        EXPECT_EQ(wrong, 0u);
        RecStats s;
        rec_stats_read(&s);
        // The direct buffer was never given to rec_begin, so it is no part.
        EXPECT_EQ(s.parts_on, 2u);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkRecThreads, PartsAroundTheRingKeepTheirOrder)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const uint32_t parts = 3, fills = 4000; // sampled under the sanitizers
#else
    // 12 * 40000 fills at 5 words a packet come to 2400000 words, against 2097152 in the ring.
    const uint32_t parts = 12, fills = 40000; // 2.4 million words: the ring wraps
#endif
    ChildResult r = run_on_device({}, [&] {
        ASSERT_EQ(vk_init(), 1);
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = vk_ctx()->gfx_family;
        VkCommandPool pool;
        ASSERT_EQ(vkCreateCommandPool(vk_ctx()->device, &pi, NULL, &pool), VK_SUCCESS);
        // Word 0 is written by every part, the last one submitted winning; each part has its
        // own words after it.
        HostBuffer x = host_buffer(4 + 4ull * parts * fills);
        std::vector<VkCommandBuffer> cbs;
        for (uint32_t k = 0; k < parts; k++) {
            VkCommandBuffer cb = begun(pool);
            rec_begin(cb);
            barrier(cb);
            // Every part writes the same word. The barrier at the start of each part orders these
            // writes, so the last part's number, parts - 1, must remain.
            rc_vkCmdFillBuffer(cb, x.buf, 0, 4, k);
            for (uint32_t i = 0; i < fills; i++)
                rc_vkCmdFillBuffer(cb, x.buf, 4 + 4ull * (k * fills + i), 4, k * 1000000 + i);
            // One barrier at the very end is enough, since it covers the writes of the earlier
            // buffers in the same submission too.
            if (k == parts - 1)
                host_barrier(cb);
            end_part(cb, k + 1);
            cbs.push_back(cb);
        }
        submit_and_wait(cbs);
        vmaInvalidateAllocation(vk_ctx()->vma, x.alloc, 0, VK_WHOLE_SIZE);
        EXPECT_EQ(word_at(x.map, 0), parts - 1);
        uint64_t wrong = 0;
        // k * 1000000 + i is different for each fill, as fills stays below a million, so a packet
        // lost or put into another part leaves a wrong word.
        for (uint32_t k = 0; k < parts; k++)
            for (uint32_t i = 0; i < fills; i++)
                wrong += word_at(x.map, 4 + 4ull * (k * fills + i)) != k * 1000000 + i;
        EXPECT_EQ(wrong, 0u);
        RecStats s;
        rec_stats_read(&s);
        EXPECT_EQ(s.parts_on, parts);
        // The smaller run makes only about 60000 words and does not reach the end of the ring, so
        // this holds for the full size alone.
        if (parts == 12) {
            EXPECT_GT(s.put, 1u << 21) << "past the end of the ring";
        }
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace vk_rec_test
