// GPU ASTC decoding on lavapipe (which has no native ASTC) with the validation layer on: the
// compute decoder equals the CPU decoder bit for bit for every footprint, linear and sRGB, in
// the decoder's own output and in the image; the mode choice; chunking; truncated sources; the
// embedded module passes spirv-val; timing.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/astc_probe.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "tests/support/astc_images.h"
#include "tests/support/astcenc_ref.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/translator/support/spirv_tools.h"

#include "astc_decode_spv.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_astc_test
{

namespace
{

// Block size in texels, width then height. The tests also build it inline, as in {6, 6}, so the
// order of the two fields matters.
struct Footprint {
    unsigned bw, bh;
};

// The order decides what a sampled run covers: the first test then takes indices 0, 5 and 10,
// which are 4x4, 8x5 and 10x8. Reordering or extending the table changes that sample and the
// dispatch counts expected there.
const Footprint FOOTPRINTS[14] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                  {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers lavapipe runs the decoder slowly: a sample of the footprints.
const bool SAMPLED = true;
#else
const bool SAMPLED = false;
#endif

size_t blocks_of(unsigned w, unsigned h, const Footprint &f)
{
    // Both divisions round up, since a partly covered block at an edge is still stored whole. 43 x
    // 26 texels at 4x4 give 11 * 7 = 77 blocks.
    return (size_t)((w + f.bw - 1) / f.bw) * ((h + f.bh - 1) / f.bh);
}

// Blocks of every kind for a level: what astcenc encodes of a generated image, every third block
// random (errors among them) and every seventh a void extent of random colour and extent.
std::vector<uint8_t> mixed_blocks(unsigned w, unsigned h, const Footprint &f, bool srgb,
                                  uint64_t seed)
{
    AstcencCodec codec(f.bw, f.bh, srgb, ASTCENC_PRE_FASTEST);
    std::vector<uint8_t> blocks = codec.encode(astc_test_image(w, h, seed), w, h);
    AstcRandom rng(seed);
    for (size_t i = 0; i < blocks.size(); i += 16) {
        // i is a byte offset and i / 16 the block's index, so blocks 0, 3, 6 and so on lose the
        // encoder's bytes.
        if (i / 16 % 3 == 0)
            for (size_t j = 0; j < 16; j++)
                blocks[i + j] = rng.byte();
        // Runs after the random fill so that the void extent header survives it. The low nine bits
        // become 0x1FC, ASTC's void extent mark. The rest of the block stays as it was: block 7
        // keeps the encoder's bytes, while block 21, also a multiple of 3, keeps random ones.
        if (i / 16 % 7 == 0)
            blocks[i] = 0xFC, blocks[i + 1] = (uint8_t)(blocks[i + 1] | 0x0D);
    }
    return blocks;
}

// Two levels with edge blocks cut on both sides, their blocks one after the other.
struct TwoLevels {
    // Members are initialised in the order declared here, and n0 and n1 are computed from the
    // sizes, so the sizes must stay in front of them. n0 and n1 count 16-byte blocks, not bytes.
    uint32_t w0, h0, w1, h1, n0, n1;
    // Level 1 starts at byte n0 * 16, with no padding after level 0.
    std::vector<uint8_t> blocks;
    TwoLevels(const Footprint &f, unsigned wide, unsigned high, std::vector<uint8_t> all)
        : w0(wide), h0(high), w1(wide / 2), h1(high / 2), n0((uint32_t)blocks_of(w0, h0, f)),
          n1((uint32_t)blocks_of(w1, h1, f)), blocks(std::move(all))
    {
    }
    // Mixed blocks for a level 0 of so many blocks across and down, less a texel or two.
    static TwoLevels mixed(const Footprint &f, bool srgb, unsigned across, unsigned down)
    {
        // Built with no blocks first, so that the constructor works out the sizes the generator
        // needs. For 4x4 with 11 across and 7 down, level 0 is 43 x 26 (77 blocks) and level 1 is
        // 21 x 13 (6 * 4 = 24 blocks); the last column and row of both are only partly covered.
        TwoLevels t(f, across * f.bw - 1, down * f.bh - 2, {});
        // The seed depends on the footprint alone, so linear and sRGB start from the same
        // generated image. The second level takes another formula: for 4x4 the seeds are 128 and
        // 32.
        t.blocks = mixed_blocks(t.w0, t.h0, f, srgb, f.bw * 31 + f.bh);
        std::vector<uint8_t> second = mixed_blocks(t.w1, t.h1, f, srgb, f.bw + f.bh * 7);
        t.blocks.insert(t.blocks.end(), second.begin(), second.end());
        return t;
    }
    // Decoded size of both levels at four bytes a texel, packed without row padding. The 43 x 26
    // and 21 x 13 levels take (1118 + 273) * 4 = 5564 bytes.
    size_t bytes() const { return ((size_t)w0 * h0 + (size_t)w1 * h1) * 4; }
};

// The CPU's decode of both levels, one after the other.
std::vector<uint8_t> cpu_decode(const std::vector<uint8_t> &blocks, const TwoLevels &t,
                                const Footprint &f, bool srgb)
{
    std::vector<uint8_t> out(t.bytes());
    astc_decode_ldr(blocks.data(), t.w0, t.h0, f.bw, f.bh, srgb, out.data());
    // The second level needs two separate offsets: its source starts after n0 blocks of 16 bytes,
    // its output after w0 * h0 texels of 4 bytes.
    astc_decode_ldr(blocks.data() + (size_t)t.n0 * 16, t.w1, t.h1, f.bw, f.bh, srgb,
                    out.data() + (size_t)t.w0 * t.h0 * 4);
    return out;
}

struct GpuDecode {
    // The probe's return value: the tests expect 1 for a decode that was recorded and 0 for a
    // refused footprint. The outputs mean something only after a 1.
    int recorded;
    std::vector<uint8_t> decoder_out, image_out;
};

// The probe's decode on the device; src_size 0 stages every block.
GpuDecode gpu_decode(const TwoLevels &t, uint32_t bw, uint32_t bh, bool srgb,
                     VkDeviceSize src_size = 0)
{
    GpuDecode d;
    // The two outputs get different non-zero fills, so texels that were never written show up as
    // 5a5a5a5a or a5a5a5a5 in the difference text instead of passing for decoded zeros.
    d.decoder_out.assign(t.bytes(), 0x5A);
    d.image_out.assign(t.bytes(), 0xA5);
    d.recorded = probe_astc_gpu_decode(
        vk_ctx(), t.blocks.data(), t.n0, t.n1, src_size ? src_size : t.blocks.size(), t.w0, t.h0,
        t.w1, t.h1, bw, bh, srgb, d.decoder_out.data(), d.image_out.data(), NULL);
    return d;
}

std::string first_difference_text(const std::vector<uint8_t> &cpu, const std::vector<uint8_t> &gpu)
{
    // Must come before the loop, which indexes both vectors by the length of the first.
    if (cpu.size() != gpu.size())
        return "sizes " + std::to_string(cpu.size()) + " and " + std::to_string(gpu.size());
    // Steps a whole texel at a time, so both sizes have to be multiples of 4. An empty result
    // means equal, which is why callers compare it with "": a failure then prints the texel and
    // both colours.
    for (size_t i = 0; i < cpu.size(); i += 4)
        if (memcmp(&cpu[i], &gpu[i], 4)) {
            char text[96];
            snprintf(text, sizeof text, "texel %zu: cpu %02x%02x%02x%02x gpu %02x%02x%02x%02x",
                     i / 4, cpu[i], cpu[i + 1], cpu[i + 2], cpu[i + 3], gpu[i], gpu[i + 1],
                     gpu[i + 2], gpu[i + 3]);
            return text;
        }
    return "";
}

} // namespace

// --- the decoder against the CPU ---------------------------------------------------------------

TEST(VkAstcThreads, TheGpuDecodesEveryFootprintAsTheCpu)
{
    ChildResult r = run_on_device(
        {{"ZYQ_ASTC", "gpu"}},
        [] {
            ASSERT_EQ(vk_init(), 1);
            for (size_t i = 0; i < 14; i++) {
                const Footprint &f = FOOTPRINTS[i];
                // Keeps every fifth footprint; the dispatch count expected below depends on this
                // step.
                if (SAMPLED && i % 5)
                    continue;
                for (bool srgb : {false, true}) {
                    SCOPED_TRACE(std::to_string(f.bw) + "x" + std::to_string(f.bh) +
                                 (srgb ? " sRGB" : " linear"));
                    TwoLevels t = TwoLevels::mixed(f, srgb, 11, 7);
                    std::vector<uint8_t> cpu = cpu_decode(t.blocks, t, f, srgb);
                    GpuDecode gpu = gpu_decode(t, f.bw, f.bh, srgb);
                    ASSERT_EQ(gpu.recorded, 1);
                    // The two outputs are compared separately: a difference in the image alone
                    // points at the step after the decoding, one in both at the decoder itself.
                    EXPECT_EQ(first_difference_text(cpu, gpu.decoder_out), "") << "decoder output";
                    EXPECT_EQ(first_difference_text(cpu, gpu.image_out), "") << "image";
                }
            }
            uint64_t dispatches, texels;
            vk_astc_stats(&dispatches, &texels);
            // One dispatch for each level: 14 footprints * 2 colour spaces * 2 levels = 56, or 3 *
            // 2 * 2 = 12 when sampled.
            EXPECT_EQ(dispatches, SAMPLED ? 12u : 56u);
            vk_mem_shutdown();
            vk_shutdown();
        },
        600);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "[host] vk: ASTC compute decoder ready (pipeline built in ")) << r.err;
    EXPECT_TRUE(logged(r, "[host] vk: ASTC textures: gpu (textureCompressionASTC_LDR 0)\n"));
    EXPECT_TRUE(logged(r, "[host] vk: ASTC: 2 regions, ")) << r.err;
}

TEST(VkAstcThreads, BlocksPastTheEndOfTheSourceShowTheErrorColour)
{
    ChildResult r = run_on_device({{"ZYQ_ASTC", "gpu"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        const Footprint f = {6, 6};
        TwoLevels t = TwoLevels::mixed(f, false, 9, 5);
        // The source stops inside the second level, in the middle of its sixth block: the CPU
        // sees zeros from that block on.
        VkDeviceSize size = (t.n0 + 5) * 16 + 7;
        // Leaves out the 7 bytes of the block that was cut, because a partly present block has to
        // count as missing altogether. Here n0 is 9 * 5 = 45, so the source ends at byte 807 and
        // the first 800 are kept.
        std::vector<uint8_t> cut(t.blocks.begin(), t.blocks.begin() + (long)(size - 7));
        // Back to the full 60 blocks, so that the CPU decoder, which is given no source size,
        // reads zeros and stays inside the vector.
        cut.resize(t.blocks.size(), 0);
        std::vector<uint8_t> cpu = cpu_decode(cut, t, f, false);
        // The GPU side gets the uncut blocks and only the size tells it where to stop. Real data
        // lies beyond that point, so reading too far would show as a difference.
        GpuDecode gpu = gpu_decode(t, f.bw, f.bh, false, size);
        ASSERT_EQ(gpu.recorded, 1);
        EXPECT_EQ(first_difference_text(cpu, gpu.decoder_out), "");
        EXPECT_EQ(first_difference_text(cpu, gpu.image_out), "");
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkAstcThreads, DecodesOfMoreThan32MiBGoInChunks)
{
    if (SAMPLED)
        GTEST_SKIP() << "35 MiB of texels are too slow on lavapipe under the sanitizers";
    ChildResult r = run_on_device(
        {{"ZYQ_ASTC", "gpu"}},
        [] {
            ASSERT_EQ(vk_init(), 1);
            // Levels of 28.1 MiB and 7 MiB decoded: the first chunk holds level 0 alone.
            const Footprint f = {8, 8};
            // Both levels are whole multiples of 8, so no block is cut. Level 0 is 3072 * 2400 * 4
            // = 29,491,200 bytes and level 1 is 7,372,800; together they exceed 32 MiB, though
            // each fits alone.
            const unsigned w = 3072, h = 2400;
            std::vector<uint8_t> blocks((blocks_of(w, h, f) + blocks_of(w / 2, h / 2, f)) * 16);
            AstcRandom rng(99);
            // Purely random blocks, without the encoder; the two decoders must agree on the
            // invalid ones as well.
            for (uint8_t &b : blocks)
                b = rng.byte();
            TwoLevels t(f, w, h, blocks);
            std::vector<uint8_t> cpu = cpu_decode(blocks, t, f, true);
            GpuDecode gpu = gpu_decode(t, f.bw, f.bh, true);
            ASSERT_EQ(gpu.recorded, 1);
            EXPECT_EQ(first_difference_text(cpu, gpu.decoder_out), "");
            EXPECT_EQ(first_difference_text(cpu, gpu.image_out), "");
            vk_mem_shutdown();
            vk_shutdown();
        },
        600);
    EXPECT_TRUE(ran_clean(r));
}

// --- layout of a decode --------------------------------------------------------------------------

TEST(VkAstc, AWorkgroupTakesAsManyBlocksAsFitIn64Texels)
{
    // The third number is 64 / (width * height) rounded down, but at least 1: 5x4 gives 64 / 20 =
    // 3, and 10x8, with 80 texels, still gets one block.
    const unsigned cases[][3] = {{4, 4, 4}, {5, 4, 3}, {5, 5, 2},  {6, 5, 2},
                                 {6, 6, 1}, {8, 8, 1}, {10, 8, 1}, {12, 12, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(vk_astc_blocks_per_group(c[0], c[1]), c[2]) << c[0] << "x" << c[1];
}

TEST(VkAstc, ChunksHoldAtMost32MiBOfTexels)
{
    // 24 MiB of texels each: 2048 x 3072.
    VkAstcRegion big = {0, 2048, 3072, 1, 0, 0, {0, 0, 0}};
    VkAstcRegion three[3] = {big, big, big};
    // One entry more than there are regions: chunk i covers regions first[i] up to but not
    // including first[i + 1], and the last entry used is the region count.
    int first[4];
    VkDeviceSize area, scratch;
    // Two of these regions would make 48 MiB, so each gets a chunk to itself.
    ASSERT_EQ(vk_astc_plan(three, 3, 4, 4, 256, first, &area, &scratch), 3);
    EXPECT_EQ(std::vector<int>(first, first + 4), (std::vector<int>{0, 1, 2, 3}));
    const VkDeviceSize blocks = 512 * 768 * 16;
    EXPECT_EQ(area, blocks);
    // Sized for one chunk, not for the sum of the three: 6 MiB of blocks, already a multiple of
    // 256, plus 24 MiB of texels make 30 MiB.
    EXPECT_EQ(scratch, blocks + 24u * 1024 * 1024);

    // Small regions share chunks; one larger than 32 MiB goes alone; the block area is rounded
    // up to the alignment.
    VkAstcRegion small = {0, 1000, 1000, 1, 0, 0, {0, 0, 0}}; // 4 MB of texels
    VkAstcRegion huge = {0, 4096, 4096, 1, 0, 0, {0, 0, 0}};  // 64 MiB
    VkAstcRegion mixed[5] = {small, small, huge, small, small};
    int first5[6];
    ASSERT_EQ(vk_astc_plan(mixed, 5, 6, 6, 256, first5, &area, &scratch), 3);
    // Chunks of regions 0-1, 2 and 3-4. The small ones on either side of the huge one are not
    // joined across it, so regions stay in order.
    EXPECT_EQ(std::vector<int>(first5, first5 + 4), (std::vector<int>{0, 2, 3, 5}));
    // 4096 / 6 rounds up to 683 blocks a side, 7,463,824 bytes in all, which the alignment raises
    // to 7,463,936. The huge chunk sets both maxima, as a pair of small regions needs far less.
    const VkDeviceSize huge_blocks = 683 * 683 * 16;
    EXPECT_EQ(area, (huge_blocks + 255) / 256 * 256);
    EXPECT_EQ(scratch, area + 64u * 1024 * 1024);
}

// --- the embedded module -------------------------------------------------------------------------

TEST(VkAstc, TheEmbeddedDecoderPassesSpirvVal)
{
    // The sizeof below counts bytes whatever the element type, but only while astc_decode_spv is
    // an array and not a pointer.
    const uint8_t *bytes = (const uint8_t *)astc_decode_spv;
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(bytes, bytes + sizeof astc_decode_spv)));
}

// --- modes -------------------------------------------------------------------------------------

TEST(VkAstcThreads, TheModeFollowsZyqAstc)
{
    struct Case {
        const char *value;
        int mode, gpu;
        const char *line; // logged once, or ""
    } cases[] = {
        {"cpu", VK_ASTC_CPU, 0, "[host] vk: ASTC textures: cpu (textureCompressionASTC_LDR 0)\n"},
        {"gpu", VK_ASTC_GPU, 1, "[host] vk: ASTC textures: gpu (textureCompressionASTC_LDR 0)\n"},
        {"check", VK_ASTC_CHECK, 1,
         "[host] vk: ASTC textures: check (textureCompressionASTC_LDR 0)\n"},
        {"auto", VK_ASTC_GPU, 1, "[host] vk: ASTC textures: gpu (textureCompressionASTC_LDR 0)\n"},
        {"native", VK_ASTC_GPU, 1,
         "[host] vk: ZYQ_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu\n"},
        {"bogus", VK_ASTC_GPU, 1,
         "[host] vk: ZYQ_ASTC=bogus is not cpu, gpu, native, check or auto: auto\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ChildResult r = run_on_device({{"ZYQ_ASTC", c.value}}, [&] {
            // Asked before the device exists on purpose: this early answer must not stick, since
            // the same query after vk_init has to give the case's mode.
            EXPECT_EQ(vk_astc_mode(), VK_ASTC_CPU) << "no device yet";
            EXPECT_EQ(vk_astc_gpu(), 0);
            ASSERT_EQ(vk_init(), 1);
            EXPECT_EQ(vk_astc_mode(), c.mode);
            // The repeated query must give the same answer without choosing again; the parent
            // checks that the line was logged exactly once.
            EXPECT_EQ(vk_astc_mode(), c.mode);
            EXPECT_EQ(vk_astc_gpu(), c.gpu);
            EXPECT_EQ(vk_astc_native(VK_FORMAT_ASTC_4x4_UNORM_BLOCK), 0);
            // In cpu mode recording has to be refused with 0. The buffer, image and last handle
            // are null, so the refusal must come before any of them is used.
            if (!c.gpu) {
                VkCommandBuffer cb = vk_upload_begin();
                VkAstcRegion region = {0, 4, 4, 1, 0, 0, {0, 0, 0}};
                EXPECT_EQ(vk_astc_record(cb, VK_NULL_HANDLE, 16, &region, 1, 4, 4, 0,
                                         VK_NULL_HANDLE, VK_IMAGE_ASPECT_COLOR_BIT, VK_NULL_HANDLE),
                          0);
                vk_upload_end();
            }
            vk_mem_shutdown();
            vk_shutdown();
            EXPECT_EQ(vk_astc_mode(), VK_ASTC_CPU) << "the device is down";
        });
        EXPECT_TRUE(ran_clean(r));
        EXPECT_EQ(count_of(r.err, c.line), 1u) << r.err;
        // Each mode but cpu builds the decoder, and only once, however often the mode is queried.
        EXPECT_EQ(count_of(r.err, "[host] vk: ASTC compute decoder ready"),
                  strcmp(c.value, "cpu") ? 1 : 0);
    }
}

TEST(VkAstcThreads, AfterReleaseTheNextQueryChoosesAndBuildsAgain)
{
    ChildResult r = run_on_device({{"ZYQ_ASTC", "gpu"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_astc_mode(), VK_ASTC_GPU);
        // Drops the choice and the pipeline while the device stays up; the query after it has to
        // bring both back.
        vk_astc_release();
        EXPECT_EQ(vk_astc_gpu(), 1);
        // A footprint outside 4..12 is refused.
        TwoLevels t = TwoLevels::mixed({4, 4}, false, 3, 3);
        // One value just below the range for the width and one just above it for the height. The
        // valid 4x4 decode after them shows that a refusal leaves the decoder usable.
        EXPECT_EQ(gpu_decode(t, 3, 4, false).recorded, 0);
        EXPECT_EQ(gpu_decode(t, 4, 13, false).recorded, 0);
        EXPECT_EQ(gpu_decode(t, 4, 4, false).recorded, 1);
        vk_mem_shutdown();
        vk_shutdown();
        // A new device: chosen and built anew.
        ASSERT_EQ(vk_init(), 1);
        // t holds only CPU data, so it outlives the first device and can be decoded again on the
        // second.
        EXPECT_EQ(vk_astc_mode(), VK_ASTC_GPU);
        EXPECT_EQ(gpu_decode(t, 4, 4, false).recorded, 1);
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // One build before the release, one after it and one on the second device.
    EXPECT_EQ(count_of(r.err, "[host] vk: ASTC compute decoder ready"), 3u) << r.err;
}

// --- timing --------------------------------------------------------------------------------------

TEST(VkAstcThreads, TimingCountsTheDecodedTexelsOfEachFootprint)
{
    ChildResult r = run_on_device({{"ZYQ_ASTC", "gpu"}}, [] {
        uint64_t texels, calls;
        double us;
        EXPECT_EQ(vk_astc_time_get(4, 4, &texels, &calls, &us), 0) << "no device";
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_astc_time_get(13, 4, &texels, &calls, &us), 0);
        EXPECT_EQ(vk_astc_time_get(4, 13, &texels, &calls, &us), 0);
        TwoLevels t = TwoLevels::mixed({5, 4}, false, 8, 8);
        // Decoded before timing is on, so it must leave no trace: the query below succeeds but
        // reports no texels, and the later totals hold three decodes, not four.
        gpu_decode(t, 5, 4, false);
        ASSERT_EQ(vk_astc_time_get(5, 4, &texels, &calls, &us), 1);
        EXPECT_EQ(texels, 0u) << "timing is off";
        vk_astc_time_enable(1);
        for (int i = 0; i < 3; i++)
            gpu_decode(t, 5, 4, false);
        ASSERT_EQ(vk_astc_time_get(5, 4, &texels, &calls, &us), 1);
        // Both levels count: 39 x 30 and 19 x 15 give 1455 texels a decode, 4365 for the three.
        EXPECT_EQ(texels, 3 * (t.bytes() / 4));
        // A call is a whole decode, not a level, so three decodes of two levels count 3 and not 6.
        EXPECT_EQ(calls, 3u);
        EXPECT_GT(us, 0.0);
        vk_astc_time_enable(0);
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "[host] vk: ASTC time: largest decode so far ")) << r.err;
    EXPECT_TRUE(logged(r, "[host] vk: ASTC time: 5x4: 3 dispatch batches, ")) << r.err;
}

TEST(VkAstcThreads, ZyqAstcTimeSwitchesTimingOnFromTheStart)
{
    // "0" is tried as well because the variable being set is not enough: its value has to switch
    // timing on.
    for (const char *value : {"1", "0"}) {
        SCOPED_TRACE(value);
        const bool on = value[0] == '1';
        ChildResult r = run_on_device({{"ZYQ_ASTC", "gpu"}, {"ZYQ_ASTC_TIME", value}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            TwoLevels t = TwoLevels::mixed({4, 4}, true, 8, 8);
            ASSERT_EQ(gpu_decode(t, 4, 4, true).recorded, 1);
            uint64_t texels, calls;
            double us;
            // Succeeds in both runs; with timing off the footprint is still valid and merely has
            // zero totals.
            ASSERT_EQ(vk_astc_time_get(4, 4, &texels, &calls, &us), 1);
            // With timing on, the single decode counts 31 * 30 + 15 * 15 = 1155 texels, with no
            // call to vk_astc_time_enable.
            EXPECT_EQ(texels, on ? t.bytes() / 4 : 0u);
            EXPECT_EQ(calls, on ? 1u : 0u);
            vk_mem_shutdown();
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r));
        // The device's release logs the summary.
        EXPECT_EQ(count_of(r.err, "[host] vk: ASTC time: 4x4: 1 dispatch batches, "), on ? 1 : 0)
            << r.err;
    }
}

} // namespace vk_astc_test
