// Texel reads and writes on lavapipe with the validation layer on: ReadTexels and WriteTexels of
// known patterns match byte for byte through guest storage and through the image, for every
// bytes-per-texel class, block height and mip level; textures without a registry entry read and
// write their storage; storage over an unreadable page is never touched; boxes are checked.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "runtime/vk_texture_internal.h"
#include "tests/support/guest_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

// One format of each bytes-per-texel class (and two block-compressed ones).
struct FormatCase {
    const char *name;
    int format;
};

const FormatCase FORMATS[] = {
    {"R8", NVN_FORMAT_R8},
    {"R16", 6},
    {"RGB8", NVN_FORMAT_RGB8},
    {"RGBA8", NVN_FORMAT_RGBA8},
    {"RGBA16F", 41},
    {"RGB32F", 34},
    {"RGBA32F", 46},
    {"BC1", NVN_FORMAT_RGB_DXT1},
    {"BC3", NVN_FORMAT_RGBA_DXT5},
};

// Heights whose automatic block heights are 1, 2, 4, 8 and 16 GOBs.
const uint32_t HEIGHTS[] = {8, 16, 32, 64, 128};
const uint32_t LEVELS = 3;

void read_level(const tex_t &t, uint32_t level, std::vector<uint8_t> &out)
{
    LevelBox b = level_box(t, level);
    out.assign(b.bytes, 0xEE);
    vk_read_texels(&t, &b.v, &b.r, out.data(), 0, 0);
}

void write_level(const tex_t &t, uint32_t level, const std::vector<uint8_t> &rows)
{
    LevelBox b = level_box(t, level);
    vk_write_texels(&t, &b.v, &b.r, rows.data(), 0, 0);
}

// Every level of a texture over storage the CPU filled: ReadTexels sees the storage; written in
// the image (GPU-owned), ReadTexels sees the image; written back, the storage holds what the image
// held, every level byte for byte.
void round_trip(const pool_t *pool, const FormatCase &f, uint32_t height, uint32_t seed)
{
    SCOPED_TRACE(testing::Message() << f.name << " height " << height);
    tex_t t = guest_tex(pool, 0, tex_desc(f.format, 64, height, LEVELS));
    ASSERT_LE(storage_bytes(t), pool->size);
    std::vector<std::vector<uint8_t>> cpu(LEVELS), gpu(LEVELS);
    for (uint32_t lv = 0; lv < LEVELS; lv++) {
        cpu[lv] = pattern(level_box(t, lv).bytes, seed + lv);
        gpu[lv] = pattern(level_box(t, lv).bytes, seed + 100 + lv);
        storage_put(t, lv, 0, cpu[lv]);
    }
    vk_guest_written(t.mem, storage_bytes(t));
    std::vector<uint8_t> got;
    for (uint32_t lv = 0; lv < LEVELS; lv++) {
        read_level(t, lv, got);
        EXPECT_EQ(got, cpu[lv]) << "storage, level " << lv;
    }
    // Level 1 is rendered by the GPU; the other levels reach the image by upload.
    LevelBox b1 = level_box(t, 1);
    ASSERT_EQ(vk_texture_restore(&t, &b1.v, &b1.r, gpu[1].data(), 1), 1);
    EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 1);
    for (uint32_t lv = 0; lv < LEVELS; lv++) {
        read_level(t, lv, got);
        EXPECT_EQ(got, lv == 1 ? gpu[1] : cpu[lv]) << "image, level " << lv;
    }
    vk_texture_write_back(t.mem, storage_bytes(t));
    EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 0);
    for (uint32_t lv = 0; lv < LEVELS; lv++)
        EXPECT_EQ(storage_level(t, lv), lv == 1 ? gpu[1] : cpu[lv]) << "written back, level " << lv;
}

} // namespace

TEST(VkTextureTexelsThreads, EveryClassBlockHeightAndLevelRoundTrips)
{
    for (const FormatCase &f : FORMATS) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            uint32_t seed = 1;
            for (uint32_t h : HEIGHTS) {
                round_trip(pool, f, h, seed);
                seed += 1000;
                // The next texture over the same storage starts from its own description.
                vk_texture_shutdown();
            }
            vk_pool_fini(pool);
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << f.name;
    }
}

TEST(VkTextureTexelsThreads, ArrayLayersAndSlicesRoundTrip)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        const nvn_texdesc descs[] = {
            tex_desc(NVN_FORMAT_RGBA8, 32, 32, 2, NVN_TEXTURE_TARGET_2D_ARRAY, 3),
            tex_desc(NVN_FORMAT_RGBA8, 16, 16, 2, NVN_TEXTURE_TARGET_3D, 8),
        };
        for (const nvn_texdesc &d : descs) {
            tex_t t = guest_tex(pool, 0, d);
            nvn_texlayout L;
            nvn_tex_layout(&t.d, &L);
            // A box of two layers (slices) at z = 1 of level 0, rows and slices padded.
            NVNcopyRegion box = {4, 8, 1, 8, 8, 2};
            const uint64_t row = 40, img = 8 * row + 24;
            std::vector<uint8_t> in = pattern(2 * img, 7), out(2 * img, 0xEE);
            vk_write_texels(&t, nullptr, &box, in.data(), row, img);
            vk_read_texels(&t, nullptr, &box, out.data(), row, img);
            for (int s = 0; s < 2; s++)
                for (int y = 0; y < 8; y++)
                    EXPECT_EQ(
                        memcmp(out.data() + s * img + y * row, in.data() + s * img + y * row, 32),
                        0)
                        << "target " << d.target << " slice " << s << " row " << y;
            EXPECT_EQ(out[32], 0xEE) << "the padding of a row is left alone";
            // Through the image, after a render of the whole texture.
            LevelBox b = level_box(t, 0, d.target == NVN_TEXTURE_TARGET_3D ? 0 : 1);
            std::vector<uint8_t> gpu = pattern(b.bytes, 9);
            ASSERT_EQ(vk_texture_restore(&t, &b.v, &b.r, gpu.data(), 1), 1);
            std::vector<uint8_t> got(b.bytes);
            EXPECT_EQ(vk_texture_read_image(&t, &b.v, &b.r, got.data(), 0, 0), 1);
            EXPECT_EQ(got, gpu);
            vk_texture_write_back(t.mem, L.size);
            EXPECT_EQ(storage_level(t, 0, d.target == NVN_TEXTURE_TARGET_3D ? 0 : 1), gpu);
            vk_texture_shutdown();
        }
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureTexelsThreads, LinearTextureRoundTrips)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 100, 20);
        d.flags = NVN_TEXTURE_FLAGS_LINEAR;
        tex_t t = guest_tex(pool, 0, d);
        std::vector<uint8_t> cpu = pattern(400 * 20, 3), gpu = pattern(400 * 20, 4), got;
        storage_put(t, 0, 0, cpu);
        vk_guest_written(t.mem, storage_bytes(t));
        read_level(t, 0, got);
        EXPECT_EQ(got, cpu);
        LevelBox b = level_box(t, 0);
        ASSERT_EQ(vk_texture_restore(&t, &b.v, &b.r, gpu.data(), 1), 1);
        read_level(t, 0, got);
        EXPECT_EQ(got, gpu);
        vk_texture_write_back(t.mem, storage_bytes(t));
        EXPECT_EQ(storage_level(t, 0), gpu);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The texture's storage has an unreadable page in its middle: storage reads and writes leave it
// alone (zeros returned, nothing written, no fault), and its image is read all the same.
TEST(VkTextureTexelsThreads, StorageOverAnUnreadablePageIsNotTouched)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 64));
        ASSERT_EQ(storage_bytes(t), 16384u);
        std::vector<uint8_t> cpu = pattern(64 * 64 * 4, 5), got;
        storage_put(t, 0, 0, cpu);
        vk_guest_written(t.mem, storage_bytes(t));
        void *hole = (void *)(uintptr_t)(t.mem + 8192);
        ASSERT_EQ(mprotect(hole, 4096, PROT_NONE), 0);
        read_level(t, 0, got);
        EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << "zeros, no fault";
        write_level(t, 0, pattern(64 * 64 * 4, 6));
        // A render: the image is read whatever the storage; its write-back fails cleanly.
        LevelBox b = level_box(t, 0);
        std::vector<uint8_t> gpu = pattern(b.bytes, 8);
        ASSERT_EQ(vk_texture_restore(&t, &b.v, &b.r, gpu.data(), 1), 1);
        read_level(t, 0, got);
        EXPECT_EQ(got, gpu);
        vk_texture_write_back(t.mem, storage_bytes(t));
        EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 0);
        ASSERT_EQ(mprotect(hole, 4096, PROT_READ | PROT_WRITE), 0);
        EXPECT_EQ(storage_level(t, 0), cpu) << "nothing was written into the storage";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "its storage is not readable; not copied"));
    EXPECT_TRUE(has(r.err, "write-back of GPU-written texture"));
}

// ReadTexels and WriteTexels of a texture the registry has never seen reach its storage: no zeros
// for the read, no dropped write.
TEST(VkTextureTexelsThreads, TextureWithoutEntryReadsAndWritesStorage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t a = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        tex_t b = guest_tex(pool, 65536, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        std::vector<uint8_t> cpu = pattern(32 * 32 * 4, 11), got;
        storage_put(a, 0, 0, cpu);
        read_level(a, 0, got);
        EXPECT_EQ(got, cpu) << "a read of a texture without an entry";
        std::vector<uint8_t> box = pattern(8 * 4 * 4, 12);
        NVNcopyRegion r = {8, 4, 0, 8, 4, 1};
        vk_write_texels(&b, nullptr, &r, box.data(), 0, 0);
        std::vector<uint8_t> stored = storage_level(b, 0);
        for (int y = 0; y < 4; y++)
            EXPECT_EQ(memcmp(stored.data() + (4 + y) * 128 + 32, box.data() + y * 32, 32), 0)
                << "row " << y << " of a write to a texture without an entry";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// WriteTexels into a texture the GPU rendered writes the render back first: the storage holds the
// render around the box and the box in it, also after the back end's write-back of the range.
TEST(VkTextureTexelsThreads, WriteIntoRenderedTextureKeepsTheRender)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        storage_put(t, 0, 0, pattern(32 * 32 * 4, 20));
        LevelBox all = level_box(t, 0);
        std::vector<uint8_t> render = pattern(all.bytes, 21), box = pattern(4 * 4 * 4, 22);
        ASSERT_EQ(vk_texture_restore(&t, &all.v, &all.r, render.data(), 1), 1);
        NVNcopyRegion r = {4, 4, 0, 4, 4, 1};
        vk_write_texels(&t, nullptr, &r, box.data(), 0, 0);
        std::vector<uint8_t> expect = render;
        for (int y = 0; y < 4; y++)
            memcpy(expect.data() + (4 + y) * 128 + 16, box.data() + y * 16, 16);
        vk_texture_write_back(t.mem, storage_bytes(t));
        EXPECT_EQ(storage_level(t, 0), expect) << "storage";
        std::vector<uint8_t> got;
        read_level(t, 0, got);
        EXPECT_EQ(got, expect) << "image";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureTexelsThreads, BoxesAreChecked)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        // A BC1 texture of 6 x 6 texels: the box (4, 4) 4 x 4 is the last block, clipped to 2 x 2
        // texels in the image.
        tex_t bc = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGB_DXT1, 6, 6));
        std::vector<uint8_t> block = pattern(8, 30), got(8, 0xEE);
        NVNcopyRegion last = {4, 4, 0, 4, 4, 1};
        LevelBox all = level_box(bc, 0);
        std::vector<uint8_t> render = pattern(all.bytes, 31);
        ASSERT_EQ(vk_texture_restore(&bc, &all.v, &all.r, render.data(), 1), 1);
        vk_write_texels(&bc, nullptr, &last, block.data(), 0, 0);
        vk_read_texels(&bc, nullptr, &last, got.data(), 0, 0);
        EXPECT_EQ(got, block);
        // x = 2 is not a multiple of the block width: nothing is read.
        NVNcopyRegion odd = {2, 0, 0, 4, 4, 1};
        std::vector<uint8_t> untouched(8, 0xEE);
        vk_read_texels(&bc, nullptr, &odd, untouched.data(), 0, 0);
        EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xEE));
        EXPECT_EQ(vk_texture_texel_span(&bc, nullptr, &odd, 0, 0), 0u);
        // Boxes past the texture, of no size, or huge: refused before any size is taken.
        tex_t t = guest_tex(pool, 65536, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        const NVNcopyRegion bad[] = {
            {0, 0, 0, 17, 1, 1},         {0, 0, 0, 0, 1, 1},          {0, 0, 0, 1, -1, 1},
            {-1, 0, 0, 1, 1, 1},         {0, 0, 1, 1, 1, 1},          {0, 0, 0, 0x7FFFFFFF, 1, 1},
            {0, 0, 0, 1, 0x7FFFFFFF, 1}, {0, 0, 0, 1, 1, 0x7FFFFFFF},
        };
        for (const NVNcopyRegion &b : bad)
            EXPECT_EQ(vk_texture_texel_span(&t, nullptr, &b, 0, 0), 0u)
                << b.xoffset << "," << b.yoffset << "," << b.zoffset << " " << b.width << "x"
                << b.height << "x" << b.depth;
        // A texture beyond the console's limits has no layout: no box of it is valid.
        tex_t huge = guest_tex(pool, 65536, tex_desc(NVN_FORMAT_RGBA8, 1u << 20, 1u << 20));
        NVNcopyRegion small = {0, 0, 0, 1, 1, 1};
        EXPECT_EQ(vk_texture_texel_span(&huge, nullptr, &small, 0, 0), 0u);
        std::vector<uint8_t> one(4, 0xEE);
        vk_read_texels(&huge, nullptr, &small, one.data(), 0, 0);
        vk_write_texels(&huge, nullptr, &small, one.data(), 0, 0);
        EXPECT_EQ(one, std::vector<uint8_t>(4, 0xEE));
        // The span of a valid box with padded rows and slices.
        NVNcopyRegion ok = {0, 0, 0, 4, 3, 1};
        EXPECT_EQ(vk_texture_texel_span(&t, nullptr, &ok, 100, 1000), 2u * 100 + 16);
        // A view with another format is refused by WriteTexels.
        view_t v = {};
        v.set_format = 1;
        v.format = NVN_FORMAT_R8;
        vk_write_texels(&t, &v, &ok, pattern(4 * 3 * 4, 1).data(), 0, 0);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "ReadTexels: invalid region 2,0,0 4x4x1 (format 0x41)"));
    EXPECT_TRUE(has(r.err, "WriteTexels: invalid region 0,0,0 4x3x1 or view format (format 0x25)"));
}

// A write into a texture the CPU owns changes its storage only; the next use uploads it.
TEST(VkTextureTexelsThreads, WriteIntoCpuOwnedTextureChangesStorageOnly)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        std::vector<uint8_t> cpu = pattern(16 * 16 * 4, 40), box = pattern(16, 41);
        storage_put(t, 0, 0, cpu);
        ASSERT_NE(vk_texture_get(&t), nullptr);
        NVNcopyRegion one = {0, 0, 0, 4, 1, 1};
        vk_write_texels(&t, nullptr, &one, box.data(), 0, 0);
        LevelBox b = level_box(t, 0);
        std::vector<uint8_t> image(b.bytes);
        vk_texture_lock();
        Tex *e = entry_of(&t);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->wt_n, 1u);
        Region g;
        ASSERT_EQ(region_of(&t, &b.v, &b.r, 0, 0, &g), 1);
        ASSERT_EQ(image_texels(e, &g, &b.r, image.data(), 0), 1);
        vk_texture_unlock();
        EXPECT_EQ(image, cpu) << "the image is not written";
        std::vector<uint8_t> expect = cpu;
        memcpy(expect.data(), box.data(), 16);
        EXPECT_EQ(storage_level(t, 0), expect);
        ASSERT_NE(vk_texture_get(&t), nullptr);
        EXPECT_EQ(vk_texture_read_image(&t, &b.v, &b.r, image.data(), 0, 0), 1);
        EXPECT_EQ(image, expect) << "uploaded at the next use";
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The image of an ASTC texture holds decoded texels: a read of a GPU-owned one returns zeros, of a
// CPU-owned one the stored blocks; a write decodes the blocks into the image, on the CPU and on
// the GPU alike.
TEST(VkTextureTexelsThreads, AstcTexelsAreBlocksInStorageAndDecodedInTheImage)
{
    for (const char *mode : {"cpu", "gpu"}) {
        ChildResult r = run_on_device({{"ZYQ_ASTC", mode}}, [] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            tex_t cpu = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA_ASTC_4x4, 8, 8));
            tex_t gpu = guest_tex(pool, 64 * KiB, tex_desc(NVN_FORMAT_RGBA_ASTC_4x4, 8, 8));
            // Void-extent blocks of one colour each: their decoded texels are known.
            std::vector<uint8_t> blocks(4 * 16);
            for (int b = 0; b < 4; b++) {
                const uint8_t solid[16] = {
                    0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, (uint8_t)(0x40 * b),
                    0,    0x80, 0,    0,    0xFF, 0xFF};
                memcpy(blocks.data() + b * 16, solid, 16);
            }
            storage_put(cpu, 0, 0, blocks);
            std::vector<uint8_t> got;
            read_level(cpu, 0, got);
            EXPECT_EQ(got, blocks) << "the stored blocks";
            LevelBox b = level_box(gpu, 0);
            ASSERT_EQ(vk_texture_restore(&gpu, &b.v, &b.r, blocks.data(), 1), 1);
            read_level(gpu, 0, got);
            EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << "zeros";
            const VkTexImage *img = vk_texture_get(&gpu);
            ASSERT_NE(img, nullptr);
            std::vector<uint8_t> texels = image_level(img, 0, 0, 8 * 8 * 4);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    int blk = (y / 4) * 2 + x / 4;
                    EXPECT_EQ(texels[(y * 8 + x) * 4], 0x40 * blk) << x << "," << y;
                }
            vk_pool_fini(pool);
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << mode;
        EXPECT_TRUE(has(r.err, "the image holds decoded RGBA8; zeros returned")) << mode;
    }
}

// A texture whose texels live only in its image (compressible, so not mirrored): its texels are
// written and read there, its storage is left alone, and snapshots hold it as not GPU-owned.
TEST(VkTextureTexelsThreads, UnmirroredTextureLivesInItsImage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 16, 16);
        d.flags = NVN_TEXTURE_FLAGS_COMPRESSIBLE;
        tex_t t = guest_tex(pool, 0, d);
        std::vector<uint8_t> cpu = pattern(16 * 16 * 4, 50), box = pattern(8 * 8 * 4, 51);
        storage_put(t, 0, 0, cpu);
        NVNcopyRegion r = {8, 8, 0, 8, 8, 1};
        vk_write_texels(&t, nullptr, &r, box.data(), 0, 0);
        std::vector<uint8_t> got(box.size(), 0xEE);
        vk_read_texels(&t, nullptr, &r, got.data(), 0, 0);
        EXPECT_EQ(got, box);
        EXPECT_EQ(storage_level(t, 0), cpu) << "the storage is not written";
        EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 0);
        struct Seen {
            int snaps = 0, owned = -1;
            size_t bytes = 0;
        } seen;
        vk_texture_snapshot(
            [](void *ctx, const tex_t *, const view_t *, const NVNcopyRegion *, const uint8_t *,
               size_t n, int owned) {
                Seen *s = (Seen *)ctx;
                s->snaps++;
                s->owned = owned;
                s->bytes = n;
            },
            &seen);
        EXPECT_EQ(seen.snaps, 1);
        EXPECT_EQ(seen.owned, 0);
        EXPECT_EQ(seen.bytes, 16u * 16 * 4);
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
