// Write-back of GPU-written textures on lavapipe with the validation layer on: the stale test and
// its fence, write-back in the order of the renders, renders dropped after a CPU rewrite, the
// small-texture write-back after a CPU wait, snapshots and their restore; and the stale test asked
// from other threads while renders are marked and written back.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/vk_texture_internal.h"
#include "tests/support/guest_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

nvn_texdesc swizzled(nvn_texdesc d)
{
    d.swizzle_r = NVN_TEXTURE_SWIZZLE_B;
    d.swizzle_g = NVN_TEXTURE_SWIZZLE_G;
    d.swizzle_b = NVN_TEXTURE_SWIZZLE_R;
    d.swizzle_a = NVN_TEXTURE_SWIZZLE_A;
    return d;
}

} // namespace

TEST(VkTextureWritebackThreads, StaleRangesAndTheirFence)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_texture_cpu_stale(0, 1ull << 40), 0) << "nothing listed";
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 64 * KiB, tex_desc(NVN_FORMAT_RGBA8, 64, 64));
        uint64_t lo = t.mem, n = storage_bytes(t);
        gpu_written_at(t, 7);
        EXPECT_EQ(vk_texture_cpu_stale(lo, 0), 0) << "size 0";
        EXPECT_EQ(vk_texture_cpu_stale(lo - 4096, 4096), 0) << "just below";
        EXPECT_EQ(vk_texture_cpu_stale(lo + n, 4096), 0) << "just above";
        EXPECT_EQ(vk_texture_cpu_stale(lo + n - 1, 1), 1) << "the last byte";
        EXPECT_EQ(vk_texture_cpu_stale(lo - 1, 2), 1) << "the first byte";
        EXPECT_EQ(vk_texture_dirty_fence(lo, n), 7u);
        EXPECT_EQ(vk_texture_dirty_fence(lo + n, 4096), 0u);
        EXPECT_EQ(vk_texture_small_dirty(), 1) << "16 KiB of storage";
        // The CPU waited up to 6: the render is still pending; then up to 7.
        vk_texture_write_back_small(6);
        EXPECT_EQ(vk_texture_small_dirty(), 1);
        EXPECT_EQ(vk_texture_cpu_stale(lo, n), 1);
        vk_texture_write_back_small(7);
        EXPECT_EQ(vk_texture_small_dirty(), 0);
        EXPECT_EQ(vk_texture_cpu_stale(lo, n), 0);

        // A texture of more than 64 KiB waits for a CPU read of its range; the fence of a range is
        // the highest of its pending renders.
        tex_t big = guest_tex(pool, 512 * KiB, tex_desc(NVN_FORMAT_RGBA8, 256, 256));
        ASSERT_GT(storage_bytes(big), 64 * KiB);
        gpu_written_at(big, 9);
        gpu_written_at(t, 8);
        EXPECT_EQ(vk_texture_dirty_fence(pool->mem, pool->size), 9u);
        vk_texture_write_back_small(100);
        EXPECT_EQ(vk_texture_small_dirty(), 0);
        EXPECT_EQ(vk_texture_cpu_stale(lo, n), 0);
        EXPECT_EQ(vk_texture_cpu_stale(big.mem, storage_bytes(big)), 1);
        vk_texture_write_back(big.mem, 1);
        EXPECT_EQ(vk_texture_cpu_stale(pool->mem, pool->size), 0);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Two renders over one storage through two descriptions: written back oldest first, the newest
// render wins; a render whose storage the CPU rewrote since is not written back.
TEST(VkTextureWritebackThreads, NewestRenderWinsAndCpuRewritesDropRenders)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 64);
        tex_t a = guest_tex(pool, 0, d), b = guest_tex(pool, 0, swizzled(d));
        std::vector<uint8_t> first = render(b, 1), second = render(a, 2);
        (void)first;
        vk_texture_write_back(a.mem, storage_bytes(a));
        EXPECT_EQ(storage_level(a, 0), second);
        EXPECT_EQ(vk_texture_cpu_stale(a.mem, storage_bytes(a)), 0);

        // A render, then the CPU rewrites the storage: the CPU's bytes stay.
        tex_t c = guest_tex(pool, 256 * KiB, d);
        render(c, 3);
        std::vector<uint8_t> cpu = pattern(64 * 64 * 4, 4);
        storage_put(c, 0, 0, cpu);
        vk_guest_written(c.mem, storage_bytes(c));
        EXPECT_EQ(vk_texture_cpu_stale(c.mem, storage_bytes(c)), 1);
        vk_texture_write_back(c.mem, storage_bytes(c));
        EXPECT_EQ(storage_level(c, 0), cpu);
        EXPECT_EQ(vk_texture_cpu_stale(c.mem, storage_bytes(c)), 0) << "no longer stale";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Renders marked again by one recording: the newest still wins the write-back; a host write into
// the storage between two of them does not drop the later render, one after the last does.
TEST(VkTextureWritebackThreads, RendersOfOneRecording)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 64);
        tex_t a = guest_tex(pool, 0, d), b = guest_tex(pool, 0, swizzled(d));
        std::vector<uint8_t> first = render(a, 1), second = render(b, 2);
        (void)second;
        gpu_written_at(a, 5);
        gpu_written_at(b, 5);
        gpu_written_at(a, 5);
        vk_texture_write_back(a.mem, storage_bytes(a));
        EXPECT_EQ(storage_level(a, 0), first) << "a rendered last";

        tex_t c = guest_tex(pool, 256 * KiB, d);
        std::vector<uint8_t> gpu = render(c, 3), cpu = pattern(64 * 64 * 4, 4);
        gpu_written_at(c, 6);
        storage_put(c, 0, 0, cpu);
        vk_guest_written(c.mem, storage_bytes(c));
        gpu_written_at(c, 6);
        vk_texture_write_back(c.mem, storage_bytes(c));
        EXPECT_EQ(storage_level(c, 0), gpu) << "rendered over the host's write";

        gpu_written_at(c, 7);
        gpu_written_at(c, 7);
        storage_put(c, 0, 0, cpu);
        vk_guest_written(c.mem, storage_bytes(c));
        vk_texture_write_back(c.mem, storage_bytes(c));
        EXPECT_EQ(storage_level(c, 0), cpu) << "the host wrote after the renders";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Snapshots hold the texels of GPU-owned images level by level; a restore into a registry that
// starts afresh gives the same texels back, GPU-owned again.
TEST(VkTextureWritebackThreads, SnapshotAndRestore)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t owned = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 16, 2));
        tex_t cpu = guest_tex(pool, 128 * KiB, tex_desc(NVN_FORMAT_RGBA8, 32, 16));
        std::vector<uint8_t> level0 = render(owned, 5);
        LevelBox b1 = level_box(owned, 1);
        std::vector<uint8_t> level1 = pattern(b1.bytes, 6);
        ASSERT_EQ(vk_texture_restore(&owned, &b1.v, &b1.r, level1.data(), 1), 1);
        ASSERT_NE(vk_texture_get(&cpu), nullptr);
        struct Snap {
            tex_t t;
            view_t v;
            NVNcopyRegion r;
            std::vector<uint8_t> texels;
            int owned;
        };
        std::vector<Snap> snaps;
        vk_texture_snapshot(
            [](void *ctx, const tex_t *t, const view_t *v, const NVNcopyRegion *r,
               const uint8_t *texels, size_t n, int owned) {
                ((std::vector<Snap> *)ctx)
                    ->push_back(Snap{*t, *v, *r, std::vector<uint8_t>(texels, texels + n), owned});
            },
            &snaps);
        ASSERT_EQ(snaps.size(), 2u) << "two levels of the GPU-owned texture, none of the other";
        EXPECT_EQ(snaps[0].v.base_level, 0);
        EXPECT_EQ(snaps[0].texels, level0);
        EXPECT_EQ(snaps[1].v.base_level, 1);
        EXPECT_EQ(snaps[1].texels, level1);
        EXPECT_EQ(snaps[0].owned, 1);
        vk_texture_shutdown();
        for (const Snap &s : snaps)
            EXPECT_EQ(vk_texture_restore(&s.t, &s.v, &s.r, s.texels.data(), s.owned), 1);
        std::vector<uint8_t> got(b1.bytes);
        EXPECT_EQ(vk_texture_read_image(&owned, &b1.v, &b1.r, got.data(), 0, 0), 1);
        EXPECT_EQ(got, level1);
        EXPECT_EQ(vk_texture_cpu_stale(owned.mem, storage_bytes(owned)), 1) << "GPU-owned again";
        NVNcopyRegion bad = {0, 0, 0, 0, 1, 1};
        EXPECT_EQ(vk_texture_restore(&owned, nullptr, &bad, got.data(), 1), 0);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The back end asks whether a CPU read is stale from any thread, while renders are marked and
// written back under the registry lock.
TEST(VkTextureWritebackThreads, StaleTestRunsBesideWriteBacks)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        std::vector<tex_t> texs;
        for (int i = 0; i < 8; i++)
            texs.push_back(
                guest_tex(pool, (uint64_t)i * 32 * KiB, tex_desc(NVN_FORMAT_RGBA8, 32, 32)));
        std::atomic<int> stop{0};
        std::atomic<uint64_t> asked{0};
        std::thread reader([&] {
            while (!stop.load()) {
                for (const tex_t &t : texs)
                    vk_texture_cpu_stale(t.mem, 4096);
                asked++;
            }
        });
        for (int round = 0; round < 20; round++) {
            for (const tex_t &t : texs) {
                gpu_written_at(t, 1);
            }
            vk_texture_write_back(pool->mem, pool->size);
            if (round % 5 == 4)
                vk_texture_shutdown();
        }
        stop = 1;
        reader.join();
        EXPECT_GT(asked.load(), 0u);
        EXPECT_EQ(vk_texture_cpu_stale(pool->mem, pool->size), 0);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
