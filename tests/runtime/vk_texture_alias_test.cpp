// Texture aliases and stale copies on lavapipe with the validation layer on: a new image over the
// storage of a GPU-rendered one starts with the rendered texels when it is compatible (the newest
// render of two), takes the rendered rows of linear images of another shape over the storage
// bytes, and refuses more than four such sources; outside a recording, and with aliases off,
// nothing is copied.
#include <memory>

#include <gtest/gtest.h>

#include "core/vk_exec_standin.h"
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

// Makes t's entry inside a recording of the replay, as a draw that first meets it would.
const VkTexImage *make_in_recording(Replayer &rep, const tex_t &t)
{
    const VkTexImage *img = nullptr;
    uint64_t value = rep.submit(nullptr, [&](VkCommandBuffer cb, uint64_t fence) {
        vk_exec_standin_recording(cb, fence);
        img = vk_texture_get(&t);
        vk_exec_standin_recording(VK_NULL_HANDLE, 0);
    });
    EXPECT_EQ(vk_sync_fence_wait(value, WAIT_FOREVER), 1);
    return img;
}

} // namespace

TEST(VkTextureAlias, AliasesOffStartEmpty)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        tex_t a = guest_tex(pool, 0, d), b = guest_tex(pool, 0, with_swizzle(d, 4, 3, 2, 5));
        std::vector<uint8_t> cpu = pattern(32 * 32 * 4, 1);
        storage_put(a, 0, 0, cpu);
        render(a, 2);
        {
            Replayer rep;
            ASSERT_NE(make_in_recording(rep, b), nullptr);
        }
        EXPECT_EQ(image_level0(b), cpu) << "the storage bytes, not the render";
        EXPECT_EQ(vk_exec_standin_inline_count(), 0u);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: texture aliases: a new image starts empty"));
}

// The same description with another swizzle over a rendered image starts with the render and is
// GPU-owned; of two rendered candidates the newer render is copied; outside a recording nothing
// is copied.
TEST(VkTextureAlias, CompatibleImageTakesTheNewestRender)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        tex_t a = guest_tex(pool, 0, d);
        tex_t b = guest_tex(pool, 0, with_swizzle(d, 4, 3, 2, 5));
        std::vector<uint8_t> first = render(a, 3);
        auto rep = std::make_unique<Replayer>();
        const VkTexImage *img = make_in_recording(*rep, b);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->gpu_owned, 1);
        EXPECT_EQ(image_level0(b), first);
        EXPECT_EQ(n_alias_copied, 1u);

        // c is rendered after a: a new texture copies c's render.
        tex_t c = guest_tex(pool, 0, with_swizzle(d, 2, 2, 2, 5));
        tex_t e = guest_tex(pool, 0, with_swizzle(d, 3, 3, 3, 5));
        std::vector<uint8_t> second = render(c, 4);
        ASSERT_NE(make_in_recording(*rep, e), nullptr);
        EXPECT_EQ(image_level0(e), second);

        // Outside a recording: the storage bytes.
        tex_t f = guest_tex(pool, 0, with_swizzle(d, 5, 5, 5, 5));
        std::vector<uint8_t> stored = storage_level(a, 0);
        uint64_t copied = n_alias_copied, uploads = n_alias_upload;
        ASSERT_NE(vk_texture_get(&f), nullptr);
        EXPECT_EQ(n_alias_copied, copied);
        EXPECT_EQ(n_alias_upload, uploads + 1);
        EXPECT_EQ(image_level0(f), stored);
        rep.reset();
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: texture aliases: a new image takes the live image's content"));
}

// A linear render target 256 texels wide, described again 128 wide with twice the rows: each new
// row takes its texels from its half of a rendered row.
TEST(VkTextureAlias, StaleRowsOfAnotherShapeAreCopied)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t wide = guest_tex(pool, 0, linear(256, 16));
        tex_t tall = guest_tex(pool, 0, linear(128, 32));
        ASSERT_EQ(storage_bytes(wide), storage_bytes(tall));
        storage_put(wide, 0, 0, pattern(256 * 16 * 4, 7));
        std::vector<uint8_t> rendered = render(wide, 8);
        auto rep = std::make_unique<Replayer>();
        ASSERT_NE(make_in_recording(*rep, tall), nullptr);
        EXPECT_EQ(n_alias_stale_copied, 1u);
        EXPECT_EQ(image_level0(tall), rendered) << "rows of 1024 bytes read as rows of 512";
        rep.reset();
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Five GPU-written linear textures of other shapes over the storage are more than a new texture
// copies from: it takes the storage bytes, and the refusal is counted and logged.
TEST(VkTextureAlias, MoreThanFourStaleSourcesAreRefused)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ALIAS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        const uint32_t widths[] = {256, 128, 64, 32, 16};
        for (uint32_t w : widths)
            render(guest_tex(pool, 0, linear(w, 256 * 16 / w)), w);
        std::vector<uint8_t> stored = storage_level(guest_tex(pool, 0, linear(512, 8)), 0);
        uint64_t refused = vk_texture_stale_refusals(),
                 inline_copies = vk_exec_standin_inline_count();
        tex_t fresh = guest_tex(pool, 0, linear(512, 8));
        auto rep = std::make_unique<Replayer>();
        ASSERT_NE(make_in_recording(*rep, fresh), nullptr);
        EXPECT_EQ(vk_texture_stale_refusals(), refused + 1);
        EXPECT_EQ(vk_exec_standin_inline_count(), inline_copies) << "nothing copied";
        EXPECT_EQ(image_level0(fresh), stored);
        rep.reset();
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "its storage is shared with a GPU-written texture of another shape that "
                           "is not written back yet"));
}
