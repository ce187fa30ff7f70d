// Upload batches, staging buffers and deferred destroys on lavapipe with the validation layer on:
// batch numbers, waited flushes, the two conditions of a deferred destroy, staging sizes, and
// threads that share the batches.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Records transfers between vk_upload_begin and vk_upload_end, submits them with vk_upload_flush,
// and reads the results through mapped staging memory after a waited flush. A staging buffer taken
// with an allocation belongs to the caller, who destroys or defers it; one taken with a null
// allocation belongs to the open batch. Reading back needs a transfer-to-host barrier in the
// command buffer and an invalidate before the read, so fill records its barrier along with the
// write. Each test body runs in a child and finishes with memory_teardown, once its own buffers
// are destroyed or deferred.
void fill(VkCommandBuffer cb, VkBuffer buf, uint64_t off, uint64_t size, uint32_t v)
{
    vkCmdFillBuffer(cb, buf, off, size, v);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Shows whether a flush really submitted something: the batch number it returns is the same when
// nothing was open.
uint64_t batches(void)
{
    VkMemStats s;
    vk_mem_stats(&s);
    return s.upload_batches;
}

// With alloc, VMA creates the image, allocates its memory and binds it. Without alloc, the result
// is a bare handle that has no memory, which is enough for an image that is only created and
// destroyed.
VkImage make_image(VmaAllocation *alloc)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {16, 16, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage img = VK_NULL_HANDLE;
    if (alloc) {
        VmaAllocationCreateInfo ai = {};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &img, alloc, NULL), VK_SUCCESS);
    } else {
        EXPECT_EQ(vkCreateImage(vk_ctx()->device, &ii, NULL, &img), VK_SUCCESS);
    }
    return img;
}

} // namespace

TEST(VkMemoryUploadThreads, BatchNumbersAndFlushes)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_upload_flush(0), 0u) << "no batch was ever begun";
        VkBuffer dst;
        VmaAllocation alloc;
        uint32_t *map = (uint32_t *)vk_staging(64 * KiB, &dst, &alloc);
        VkCommandBuffer cb = vk_upload_begin();
        EXPECT_EQ(vk_upload_begin(), cb) << "calls nest on one thread";
        fill(cb, dst, 0, 4 * KiB, 0xA1A1A1A1);
        // Each begin needs its own end, so the nested pair above is closed twice before the flush.
        vk_upload_end();
        vk_upload_end();
        // This flush does not wait, so the GPU may still be writing and the map can't be read yet.
        EXPECT_EQ(vk_upload_flush(0), 1u);
        EXPECT_EQ(vk_upload_flush(0), 1u) << "nothing open: nothing submitted";
        EXPECT_EQ(batches(), 1u);
        fill(vk_upload_begin(), dst, 4 * KiB, 4 * KiB, 0xB2B2B2B2);
        vk_upload_end();
        EXPECT_EQ(vk_upload_flush(1), 2u);
        // Both batches are done once a waited flush returns.
        vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
        // The mapping is read as 32-bit words, 1024 in each 4 KiB fill. These are the first and
        // last words of both fills, 0 to 1023 and 1024 to 2047.
        EXPECT_EQ(map[0], 0xA1A1A1A1u);
        EXPECT_EQ(map[1023], 0xA1A1A1A1u);
        EXPECT_EQ(map[1024], 0xB2B2B2B2u);
        EXPECT_EQ(map[2047], 0xB2B2B2B2u);
        // Staging memory that belongs to the batch goes with it.
        VkBuffer src;
        cb = vk_upload_begin();
        // A size of 0 still gives at least 16 bytes, as StagingSizes checks, and exactly 16 are
        // written and copied here.
        uint8_t *s = (uint8_t *)vk_staging(0, &src, nullptr);
        memset(s, 0x3C, 16);
        // Copies to byte 8192 of the destination, which is word 2048, so the 16 bytes fill words
        // 2048 to 2051.
        VkBufferCopy region = {0, 8 * KiB, 16};
        vkCmdCopyBuffer(cb, src, dst, 1, &region);
        vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
        EXPECT_EQ(map[2048], 0x3C3C3C3Cu);
        EXPECT_EQ(map[2051], 0x3C3C3C3Cu);
        vmaDestroyBuffer(vk_ctx()->vma, dst, alloc);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_NE(r.err.find("vk: staging pool created (2 blocks of 64 MiB kept at start)\n"),
              std::string::npos)
        << r.err;
}

TEST(VkMemoryUploadThreads, ADeferredDestroyWaitsForItsBatchAndTheTimeline)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER), 1);

        // The timeline: a value reported before the deferral that has not completed keeps the
        // objects, although their batch is done.
        uint64_t next = vk_sync_issued() + 1;
        // The value is reported before the submission that will carry it, which makes it a value
        // that is certain not to have completed yet.
        vk_mem_note_submit(next);
        VmaAllocation a;
        VkImage with_memory = make_image(&a), without = make_image(nullptr);
        vk_upload_begin();
        vk_defer_image(with_memory, a);
        vk_defer_image(without, VK_NULL_HANDLE);
        // A null image adds nothing to the list: the count below is 2, not 3.
        vk_defer_image(VK_NULL_HANDLE, VK_NULL_HANDLE);
        vk_upload_end();
        // Waiting here finishes the batch, which leaves the timeline as the only thing that holds
        // the images back.
        vk_upload_flush(1);
        vk_mem_collect();
        EXPECT_EQ(vk_mem_deferred_count(), 2) << "the timeline has not reached the value";
        // An empty submission is enough to issue the reported value and let the timeline reach it.
        ASSERT_EQ(vk_sync_submit(nullptr, 0), next);
        ASSERT_EQ(vk_sync_fence_wait(next, WAIT_FOREVER), 1);
        EXPECT_EQ(vk_mem_deferred_count(), 0) << "the completion collected them";

        // The batch: a buffer deferred while its batch is open waits for that batch.
        VkBuffer buf;
        VmaAllocation ba;
        vk_staging(256, &buf, &ba);
        vk_upload_begin();
        // The reported timeline value has completed by now, so only the open batch can keep this
        // buffer.
        vk_defer_buffer(buf, ba);
        vk_mem_collect();
        EXPECT_EQ(vk_mem_deferred_count(), 1) << "its batch is still open";
        vk_upload_end();
        vk_upload_flush(1);
        // No collect call comes after the flush, so the waited flush itself has to release the
        // buffer.
        EXPECT_EQ(vk_mem_deferred_count(), 0);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryUploadThreads, StagingSizes)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // 0 and 1 cover the lower end. 32 MiB is half of the 64 MiB blocks named in the staging
        // pool's log line, and 40 MiB is more than half.
        for (uint64_t size : {0ull, 1ull, 32ull * MiB, 40ull * MiB}) {
            VkBuffer buf;
            VmaAllocation a;
            uint8_t *p = (uint8_t *)vk_staging(size, &buf, &a);
            ASSERT_NE(p, nullptr) << size;
            VmaAllocationInfo info;
            vmaGetAllocationInfo(vk_ctx()->vma, a, &info);
            EXPECT_GE(info.size, size ? size : 16) << size;
            // Writes up to the last byte, which shows that the mapping covers the whole request
            // and not just its start.
            memset(p, 7, size ? size : 16);
            vmaDestroyBuffer(vk_ctx()->vma, buf, a);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryUploadThreads, ThreadsShareTheBatches)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // 4 threads of 40 rounds make 160 slices. Slice numbers run from 0 to 159 and fit in a
        // byte, so each slice has a fill value of its own.
        const int THREADS = 4, ROUNDS = 40;
        const uint64_t SLICE = 256;
        VkBuffer dst;
        VmaAllocation alloc;
        uint8_t *map = (uint8_t *)vk_staging(THREADS * ROUNDS * SLICE, &dst, &alloc);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < ROUNDS; i++) {
                    VkCommandBuffer cb = vk_upload_begin();
                    VkBuffer src;
                    uint8_t *s = (uint8_t *)vk_staging(SLICE, &src, nullptr);
                    memset(s, t * ROUNDS + i, SLICE);
                    // No two threads write the same slice. Thread 2 in round 5 fills slice 85, at
                    // byte 21760, with the value 85.
                    VkBufferCopy region = {0, (uint64_t)(t * ROUNDS + i) * SLICE, SLICE};
                    vkCmdCopyBuffer(cb, src, dst, 1, &region);
                    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                                   VK_ACCESS_2_HOST_READ_BIT);
                    // This buffer is never used by the GPU; it only makes the threads add to the
                    // deferred list while others flush and collect.
                    VkBuffer gone;
                    VmaAllocation gone_alloc;
                    vk_staging(64, &gone, &gone_alloc);
                    vk_defer_buffer(gone, gone_alloc);
                    vk_upload_end();
                    // Rounds 0, 3, 6 and so on up to 39 wait, the others only submit, so both
                    // kinds of flush meet across the threads.
                    vk_upload_flush(i % 3 == 0);
                    vk_mem_collect();
                }
            });
        for (std::thread &t : threads)
            t.join();
        // Comes after the joins, so no thread can record any more and the wait covers whatever is
        // left.
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
        // Checks the last byte of each slice, so a copy that ended early is noticed.
        for (int k = 0; k < THREADS * ROUNDS; k++)
            EXPECT_EQ(map[(uint64_t)k * SLICE + SLICE - 1], (uint8_t)k) << k;
        EXPECT_EQ(vk_mem_deferred_count(), 0);
        vmaDestroyBuffer(vk_ctx()->vma, dst, alloc);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
