// Texture aliases and stale copies on lavapipe with the validation layer on, outside a replay
// recording: with aliases off a new image over a rendered one starts as created; with them on, a
// new image made outside a recording copies nothing (no command buffer to copy in), takes the
// storage bytes and is counted so; GPU-written linear textures of another shape over the storage
// are counted and logged as refused, more than four of them always.
#include <gtest/gtest.h>

#include "runtime/vk_texture_internal.h"
#include "tests/support/guest_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

std::vector<uint8_t> image_level0(const tex_t &t)
{
    LevelBox b = level_box(t, 0);
    std::vector<uint8_t> texels(b.bytes);
    EXPECT_EQ(vk_texture_read_image(&t, &b.v, &b.r, texels.data(), 0, 0), 1);
    return texels;
}

nvn_texdesc with_swizzle(nvn_texdesc d, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    d.swizzle_r = r;
    d.swizzle_g = g;
    d.swizzle_b = b;
    d.swizzle_a = a;
    return d;
}

nvn_texdesc linear(uint32_t width, uint32_t height)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, width, height);
    d.flags = NVN_TEXTURE_FLAGS_LINEAR;
    return d;
}

} // namespace

TEST(VkTextureAliasThreads, AliasesOffStartEmpty)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        tex_t a = guest_tex(pool, 0, d), b = guest_tex(pool, 0, with_swizzle(d, 4, 3, 2, 5));
        std::vector<uint8_t> cpu = pattern(32 * 32 * 4, 1);
        storage_put(a, 0, 0, cpu);
        render(a, 2);
        ASSERT_NE(vk_texture_get(&b), nullptr);
        EXPECT_EQ(image_level0(b), cpu) << "the storage bytes, not the render";
        EXPECT_EQ(n_alias_copied + n_alias_upload + n_alias_stale, 0u) << "nothing counted";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: texture aliases: a new image starts empty"));
}

// Outside a recording a compatible render is not copied and rendered rows of another shape are
// refused: the new images take the storage bytes.
TEST(VkTextureAliasThreads, OutsideARecordingNothingIsCopied)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        tex_t a = guest_tex(pool, 0, d), b = guest_tex(pool, 0, with_swizzle(d, 4, 3, 2, 5));
        std::vector<uint8_t> cpu = pattern(32 * 32 * 4, 3);
        storage_put(a, 0, 0, cpu);
        render(a, 4);
        const VkTexImage *img = vk_texture_get(&b);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->gpu_owned, 0);
        EXPECT_EQ(image_level0(b), cpu);
        EXPECT_EQ(n_alias_copied, 0u);
        EXPECT_EQ(n_alias_upload, 1u);

        tex_t wide = guest_tex(pool, 256 * KiB, linear(256, 16));
        tex_t tall = guest_tex(pool, 256 * KiB, linear(128, 32));
        std::vector<uint8_t> stored = pattern(256 * 16 * 4, 5);
        storage_put(wide, 0, 0, stored);
        render(wide, 6);
        uint64_t refused = vk_texture_stale_refusals();
        ASSERT_NE(vk_texture_get(&tall), nullptr);
        EXPECT_EQ(vk_texture_stale_refusals(), refused + 1);
        EXPECT_EQ(image_level0(tall), stored) << "rows of 1024 bytes read as rows of 512";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: texture aliases: a new image takes the live image's content"));
    EXPECT_TRUE(has(r.err, "its storage is shared with a GPU-written texture of another shape that "
                           "is not written back yet"));
}

// Five GPU-written linear textures of other shapes over the storage are more than a new texture
// copies from: it takes the storage bytes, and the refusal is counted.
TEST(VkTextureAliasThreads, MoreThanFourStaleSourcesAreRefused)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        const uint32_t widths[] = {256, 128, 64, 32, 16};
        for (uint32_t w : widths)
            render(guest_tex(pool, 0, linear(w, 256 * 16 / w)), w);
        tex_t fresh = guest_tex(pool, 0, linear(512, 8));
        std::vector<uint8_t> stored = storage_level(fresh, 0);
        uint64_t refused = vk_texture_stale_refusals();
        ASSERT_NE(vk_texture_get(&fresh), nullptr);
        EXPECT_EQ(vk_texture_stale_refusals(), refused + 1);
        EXPECT_EQ(n_alias_stale_copied, 0u);
        EXPECT_EQ(image_level0(fresh), stored);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
