// Texture uploads on lavapipe with the validation layer on: known patterns written into guest
// storage come out of the image byte for byte, for every bytes-per-block class, block height,
// mip level and layer, with the de-swizzles on the caller and on the "tex" workers; storage with
// an unreadable page in its middle is not uploaded until it is readable again; formats with three
// components are widened to four.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "runtime/platform/platform.h"
#include "tests/support/astc_images.h"
#include "tests/support/astcenc_ref.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_texture_upload_test
{

namespace
{

struct UploadCase {
    int format;
    uint32_t width, height, levels;
    int target;
    uint32_t depth; // layers of arrays, slices of 3D textures
};

// One format per bytes-per-block class (1, 2, 4, 8 and 16 bytes, and both block-compressed
// sizes), each at heights that choose block heights of 1 to 16 GOBs, with mip levels whose block
// heights shrink again; then arrays, a cube map and a 3D texture.
std::vector<UploadCase> upload_cases()
{
    const int formats[] = {1, 13, 37, 41, 46, NVN_FORMAT_RGBA_DXT1, NVN_FORMAT_RGBA_DXT5};
    const uint32_t heights[] = {8, 16, 40, 64, 128, 256};
    std::vector<UploadCase> cases;
    for (int f : formats)
        for (uint32_t h : heights)
            cases.push_back({f, 72, h, 4, NVN_TEXTURE_TARGET_2D, 1});
    cases.push_back({37, 100, 60, 3, NVN_TEXTURE_TARGET_2D_ARRAY, 3});
    cases.push_back({NVN_FORMAT_RGBA_DXT5, 64, 64, 3, NVN_TEXTURE_TARGET_2D_ARRAY, 2});
    cases.push_back({41, 32, 32, 2, NVN_TEXTURE_TARGET_CUBEMAP, 6});
    cases.push_back({37, 40, 24, 2, NVN_TEXTURE_TARGET_3D, 20});
    cases.push_back({13, 300, 1, 3, NVN_TEXTURE_TARGET_1D, 1});
    return cases;
}

// A CPU-visible pool record, as the texture's pool.
const pool_t *cpu_pool()
{
    static pool_t p = pool_at(0, 0, NVN_POOL_CPU_UNCACHED);
    return &p;
}

struct Placed {
    tex_t t;
    std::vector<std::vector<uint8_t>> levels; // per level, then layer
};

// Lays every case out one after another in the guest heap, each with its own pattern.
std::vector<Placed> place(const std::vector<UploadCase> &cases, uint64_t base)
{
    std::vector<Placed> out;
    uint64_t at = base;
    uint32_t seed = 1;
    for (const UploadCase &c : cases) {
        nvn_texdesc d = tex_desc(c.format, c.width, c.height, c.levels, c.target, c.depth);
        Placed p;
        p.t = tex_at(at, d, cpu_pool());
        EXPECT_GT(p.t.L.size, 0u);
        at += (p.t.L.size + 0xFFF) & ~0xFFFull;
        out.push_back(p);
    }
    for (Placed &p : out) {
        uint32_t layers = p.t.d.target == NVN_TEXTURE_TARGET_3D ? 1 : p.t.L.layers;
        for (uint32_t k = 0; k < p.t.d.levels; k++) {
            for (uint32_t m = 0; m < layers; m++) {
                VkTexImage shape = {};
                shape.width = p.t.d.width;
                shape.height = p.t.d.height;
                shape.depth = p.t.d.target == NVN_TEXTURE_TARGET_3D ? p.t.d.depth : 1;
                shape.type = p.t.d.target == NVN_TEXTURE_TARGET_3D   ? VK_IMAGE_TYPE_3D
                             : p.t.d.target == NVN_TEXTURE_TARGET_1D ? VK_IMAGE_TYPE_1D
                                                                     : VK_IMAGE_TYPE_2D;
                VkExtent3D x = level_extent_of(&shape, k);
                p.levels.push_back(pattern(level_bytes(p.t.d, x), seed++));
                store_level(p.t, k, m, x, p.levels.back());
            }
        }
    }
    return out;
}

// Every level and layer of every case's image equals the pattern stored for it; the block
// heights met are returned.
std::set<uint32_t> expect_uploaded(const std::vector<Placed> &placed)
{
    std::set<uint32_t> tiles;
    for (const Placed &p : placed) {
        const VkTexImage *img = vk_texture_get(&p.t);
        EXPECT_NE(img, nullptr) << "format " << p.t.d.format;
        if (!img)
            continue;
        EXPECT_EQ(img->mirrored, 1);
        size_t i = 0;
        for (uint32_t k = 0; k < img->levels; k++) {
            uint32_t lt, ld;
            nvn_tex_level_tiles(&p.t.d, k, &lt, &ld);
            tiles.insert(lt);
            uint32_t layers = img->type == VK_IMAGE_TYPE_3D ? 1 : img->layers;
            for (uint32_t m = 0; m < layers; m++, i++) {
                VkExtent3D x = level_extent_of(img, k);
                std::vector<uint8_t> got = image_level(img, k, m, level_bytes(p.t.d, x));
                EXPECT_EQ(first_difference(got, p.levels[i]), -1)
                    << "format " << p.t.d.format << " " << p.t.d.width << "x" << p.t.d.height
                    << " target " << p.t.d.target << " level " << k << " layer " << m;
            }
        }
    }
    return tiles;
}

void uploads_match_their_patterns()
{
    ASSERT_EQ(vk_init(), 1);
    std::vector<UploadCase> cases = upload_cases();
    uint64_t base = guest_heap(32 * MiB);
    std::vector<Placed> placed = place(cases, base);
    std::set<uint32_t> tiles = expect_uploaded(placed);
    for (uint32_t th = 0; th <= 4; th++)
        EXPECT_EQ(tiles.count(th), 1u) << "block height of " << (1u << th) << " GOBs met";
    uint64_t images, uploads, reuploads;
    vk_texture_stats(&images, &uploads, &reuploads);
    EXPECT_EQ(images, cases.size());
    EXPECT_EQ(uploads, cases.size());
    memory_teardown();
}

} // namespace

TEST(VkTextureUploadThreads, PatternsComeOutByteForByteOnTheCaller)
{
    ChildResult r = run_on_device({{"ZYQ_TEX_ASYNC", "0"}}, uploads_match_their_patterns);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "texture deswizzle helpers")) << "no worker was started";
}

TEST(VkTextureUploadThreads, PatternsComeOutByteForByteOnTheWorkers)
{
    ChildResult r = run_on_device({}, uploads_match_their_patterns, 300);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: 3 texture deswizzle helpers")) << r.err;
}

// A queue of many jobs at once, waited for by the caller that helps drain it, while another
// thread uploads textures of its own: nothing is lost and nothing races.
TEST(VkTextureUploadThreads, TwoUploadersShareTheWorkers)
{
    ChildResult r = run_on_device(
        {},
        [] {
            ASSERT_EQ(vk_init(), 1);
            uint64_t base = guest_heap(16 * MiB);
            std::vector<UploadCase> cases;
            for (uint32_t i = 0; i < 12; i++)
                cases.push_back({37, 64 + 8 * i, 64, 3, NVN_TEXTURE_TARGET_2D_ARRAY, 2});
            std::vector<Placed> placed = place(cases, base);
            std::vector<Placed> half1(placed.begin(), placed.begin() + 6),
                half2(placed.begin() + 6, placed.end());
            auto run = [](void *arg) { expect_uploaded(*(std::vector<Placed> *)arg); };
            PlatThread *other = plat_thread_new(run, &half2, "uploader");
            ASSERT_NE(other, nullptr);
            expect_uploaded(half1);
            plat_thread_join(other);
            memory_teardown();
        },
        300);
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureUploadThreads, SmallLevelsRunOnTheCallerLargeOnesAreQueued)
{
    // 64 x 64 RGBA8 is 16384 bytes, the smallest queued job; 63 x 64 runs at once. Without a
    // large job no worker is ever started.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        std::vector<Placed> small = place({{37, 63, 64, 1, NVN_TEXTURE_TARGET_2D, 1}}, base);
        expect_uploaded(small);
        fprintf(stderr, "-- small done\n");
        std::vector<Placed> large = place({{37, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1}}, base + MiB);
        expect_uploaded(large);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    size_t mark = r.err.find("-- small done");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(r.err.find("texture deswizzle helpers"),
              r.err.find("texture deswizzle helpers", mark))
        << "the workers start with the first job of 16 KiB";
    EXPECT_TRUE(has(r.err, "vk: 3 texture deswizzle helpers"));
}

TEST(VkTextureUploadThreads, StorageWithAnUnreadablePageInItsMiddleWaitsUntilItIsReadable)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        std::vector<Placed> placed = place({{37, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1}}, base);
        const tex_t &t = placed[0].t;
        ASSERT_GE(t.L.size, 3 * 4096u) << "the storage has a page between its first and last";
        // Only a page in the middle: both ends of the storage stay readable.
        ASSERT_EQ(plat_mem_protect(t.mem + 4096, 4096, PLAT_PROT_NONE), 1);
        const VkTexImage *img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr) << "the image is made; only its upload waits";
        uint32_t uploads = 9;
        vk_texture_debug(img, &uploads, nullptr, nullptr);
        EXPECT_EQ(uploads, 0u);
        ASSERT_EQ(plat_mem_protect(t.mem + 4096, 4096, PLAT_PROT_RW), 1);
        expect_uploaded(placed);
        vk_texture_debug(img, &uploads, nullptr, nullptr);
        EXPECT_EQ(uploads, 1u) << "tried again at the next use";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "is not readable; not uploaded"), 1u) << r.err;
}

TEST(VkTextureUploadThreads, ThreeComponentsAreWidenedWithAOne)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(MiB);
        // RGB8 (25), 2 x 1 texels: 8 bytes staged, each texel's three bytes and 0xFF; RGB16F (29)
        // appends half-float one, RGB32F (34) float one.
        struct {
            int format;
            std::vector<uint8_t> one;
        } widened[] = {{25, {0xFF}}, {29, {0x00, 0x3C}}, {34, {0x00, 0x00, 0x80, 0x3F}}};
        uint64_t at = base;
        for (auto &w : widened) {
            tex_t t = tex_at(at, tex_desc(w.format, 2, 1), cpu_pool());
            at += 0x10000;
            size_t c = w.one.size();
            std::vector<uint8_t> texels = pattern(6 * c, (uint32_t)w.format);
            store_level(t, 0, 0, {2, 1, 1}, texels);
            const VkTexImage *img = vk_texture_get(&t);
            ASSERT_NE(img, nullptr);
            std::vector<uint8_t> want;
            for (int i = 0; i < 2; i++) {
                want.insert(want.end(), texels.begin() + 3 * c * i,
                            texels.begin() + 3 * c * (i + 1));
                want.insert(want.end(), w.one.begin(), w.one.end());
            }
            EXPECT_EQ(first_difference(image_level(img, 0, 0, want.size()), want), -1)
                << "format " << w.format;
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureUploadThreads, ALevelTheSwizzlerRefusesIsUploadedAsZeros)
{
    // A 2D_MULTISAMPLE target described with one sample has no CPU layout; the message is
    // logged at most 16 times in all.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        for (int i = 0; i < 20; i++) {
            tex_t t =
                tex_at(base + 0x10000 * i,
                       tex_desc(37, 16, 16 + i, 1, NVN_TEXTURE_TARGET_2D_MULTISAMPLE), cpu_pool());
            memset((void *)(uintptr_t)t.mem, 0xAB, t.L.size);
            const VkTexImage *img = vk_texture_get(&t);
            ASSERT_NE(img, nullptr);
            std::vector<uint8_t> got = image_level(img, 0, 0, 16 * (16 + i) * 4);
            EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0));
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "has no CPU layout; uploaded as zeros"), 16u);
}

TEST(VkTextureUploadThreads, AStorageWriteUploadsAgainAndOnlyThen)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        std::vector<Placed> placed = place({{37, 64, 32, 2, NVN_TEXTURE_TARGET_2D, 1}}, base);
        expect_uploaded(placed);
        uint64_t uploads, reuploads;
        vk_texture_get(&placed[0].t);
        vk_texture_stats(nullptr, &uploads, &reuploads);
        EXPECT_EQ(uploads, 1u);
        EXPECT_EQ(reuploads, 0u) << "unchanged storage is not uploaded again";
        placed[0].levels[1] = pattern(placed[0].levels[1].size(), 77);
        store_level(placed[0].t, 1, 0, {32, 16, 1}, placed[0].levels[1]);
        expect_uploaded(placed);
        vk_texture_stats(nullptr, &uploads, &reuploads);
        EXPECT_EQ(reuploads, 1u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

namespace
{

// An ASTC texture of the footprint over the guest heap at at, its storage holding encoded blocks
// of a generated image; the decoded texels of each level are appended to want.
tex_t astc_texture(uint64_t at, int format, unsigned bw, unsigned bh, uint32_t w, uint32_t h,
                   uint32_t levels, std::vector<std::vector<uint8_t>> *want)
{
    tex_t t = tex_at(at, tex_desc(format, w, h, levels), cpu_pool());
    AstcencCodec codec(bw, bh, false, ASTCENC_PRE_FASTEST);
    for (uint32_t k = 0; k < levels; k++) {
        uint32_t lw = std::max(1u, w >> k), lh = std::max(1u, h >> k);
        std::vector<uint8_t> blocks = codec.encode(astc_test_image(lw, lh, 5 + k), lw, lh);
        store_level(t, k, 0, {lw, lh, 1}, blocks);
        std::vector<uint8_t> rgba((size_t)lw * lh * 4);
        astc_decode_ldr(blocks.data(), lw, lh, bw, bh, false, rgba.data());
        want->push_back(rgba);
    }
    return t;
}

void astc_uploads_decode_as_the_cpu()
{
    ASSERT_EQ(vk_init(), 1);
    uint64_t base = guest_heap(MiB);
    // ASTC 4x4 of 8 x 8 texels (256 bytes of RGBA8 staged), and 6x6 with two levels whose
    // edge blocks are cut.
    struct {
        int format;
        unsigned bw, bh;
        uint32_t w, h, levels;
    } cases[] = {{NVN_FORMAT_RGBA_ASTC_4x4, 4, 4, 8, 8, 1},
                 {NVN_FORMAT_RGBA_ASTC_4x4 + 4, 6, 6, 31, 20, 2}};
    uint64_t at = base;
    for (auto &c : cases) {
        std::vector<std::vector<uint8_t>> want;
        tex_t t = astc_texture(at, c.format, c.bw, c.bh, c.w, c.h, c.levels, &want);
        at += 0x10000;
        const VkTexImage *img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->format, VK_FORMAT_R8G8B8A8_UNORM);
        for (uint32_t k = 0; k < c.levels; k++)
            EXPECT_EQ(first_difference(image_level(img, k, 0, want[k].size()), want[k]), -1)
                << c.bw << "x" << c.bh << " level " << k;
    }
    memory_teardown();
}

} // namespace

TEST(VkTextureUploadThreads, AstcDecodedOnTheCpuIsWhatTheDecoderGives)
{
    ChildResult r = run_on_device({{"ZYQ_ASTC", "cpu"}}, astc_uploads_decode_as_the_cpu);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "ASTC check")) << r.err;
}

TEST(VkTextureUploadThreads, AstcInCheckModeIsDecodedOnTheGpuAndCompared)
{
    ChildResult r = run_on_device({{"ZYQ_ASTC", "check"}}, astc_uploads_decode_as_the_cpu, 300);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: ASTC check: 1 textures, 64 texels compared, 0 textures differ"))
        << r.err;
    EXPECT_FALSE(has(r.err, "vk: ASTC check: 2 textures")) << "only the first is told";
    EXPECT_FALSE(has(r.err, "texels differ"));
}

TEST(VkTextureUploadThreads, SizesComeFromTheDescriptionNotFromTheRecordsLayout)
{
    // The record's layout lies in guest memory, where the game can write anything: a layout that
    // claims one byte of storage neither shortens the readability check nor the copy.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(4 * MiB);
        std::vector<Placed> placed = place({{37, 64, 64, 2, NVN_TEXTURE_TARGET_2D, 1}}, base);
        tex_t &t = placed[0].t;
        uint64_t real = t.L.size;
        t.L.size = t.L.layer_size = 1;
        t.L.layers = 0;
        ASSERT_EQ(plat_mem_protect(t.mem + real - 4096, 4096, PLAT_PROT_NONE), 1);
        const VkTexImage *img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr);
        uint32_t uploads = 9;
        vk_texture_debug(img, &uploads, nullptr, nullptr);
        EXPECT_EQ(uploads, 0u) << "the last page of the real storage is checked";
        ASSERT_EQ(plat_mem_protect(t.mem + real - 4096, 4096, PLAT_PROT_RW), 1);
        expect_uploaded(placed);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace vk_texture_upload_test
