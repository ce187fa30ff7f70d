// The ASTC probe (--probe-astc): the compute decoder against the CPU decoder, bit for bit, for
// all 14 footprints in linear and sRGB, over blocks of every kind (one to four partitions, one
// or two weight planes), void extents and error blocks; then both decoders timed on a
// 2048 x 2048 image. Lines go to standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/astc_probe.h"
#include "runtime/host.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// Feeds the same generated blocks to the CPU decoder and to the compute decoder and compares RGBA8
// bytes. For each case make_blocks fills two mip levels, probe_astc_gpu_decode sends them through
// the device, and same_texels checks two results: the decoder's output buffer and the image filled
// from it. The block generator and the totals are shared state which probe_astc resets first, so
// the order of the cases decides which blocks each one gets. The device must be up before a case
// runs, and timing starts only after the checks have passed.
enum {
    BLOCK_BYTES = 16,
    FOOTPRINTS = 14,
    KINDS = 7, // "1p" .. "dual 3p"; dual plane with four partitions is illegal
    // Bounds the search for valid blocks, so a footprint where some kind is rare or impossible
    // still finishes; the blocks left over are filled by the later steps of make_blocks.
    VALID_TRIES = 400000,
    PER_KIND = 48, // valid blocks of one kind in one make_blocks call
    VOID_EXTENTS = 40,
    TIMED_SIDE = 2048,
    TIMED_BLOCKS = 4096, // distinct valid blocks, repeated over the timed image
    TIMED_RUNS = 4,      // GPU runs of the timed image; the first warms up
};

// Width, then height. The order matters: check_case trims the first three entries differently, and
// 12 x 12 as the largest sets the size of the texel scratch arrays.
static const uint8_t FOOTPRINT[FOOTPRINTS][2] = {{4, 4},  {5, 4},   {5, 5},   {6, 5},  {6, 6},
                                                 {8, 5},  {8, 6},   {8, 8},   {10, 5}, {10, 6},
                                                 {10, 8}, {10, 10}, {12, 10}, {12, 12}};
// Indexed by the result of kind_of: 0 to 3 for one weight plane, 4 to 6 for two.
static const char *const KIND_NAME[KINDS] = {"1p",      "2p",      "3p",     "4p",
                                             "dual 1p", "dual 2p", "dual 3p"};

// The test data: xorshift64, running on through the whole probe.
static uint64_t random_state;

static uint64_t next_random(void)
{
    // The state must not be zero, since shifts and exclusive ors of zero stay zero for good;
    // probe_astc seeds it before the first draw.
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return random_state;
}

// Cleared at the start of probe_astc and added to by make_blocks and check_case. The timing draws
// its blocks directly and leaves these counts alone.
static struct {
    uint64_t blocks, texels, void_extents, error_blocks;
    uint64_t kind[KINDS];
} totals;

static void random_block(uint8_t *b)
{
    // The two draws happen in this order, low half first, so the block sequence follows from the
    // seed. Copying by memcpy lets b have any alignment.
    uint64_t lo = next_random(), hi = next_random();
    memcpy(b, &lo, 8);
    memcpy(b + 8, &hi, 8);
}

// Partitions less one, plus 4 for two weight planes. Block modes with bits 0, 1, 7 and 8 being
// 0, 0, 0 and 1 have no dual-plane bit.
static int kind_of(const uint8_t *b)
{
    uint64_t lo;
    memcpy(&lo, b, 8);
    // In these block modes bit 10 belongs to the size of the weight grid, so reading it as the
    // dual-plane bit would put single-plane blocks in the wrong kind.
    int no_dual_bit = (lo & 3) == 0 && (lo >> 7 & 3) == 2;
    int dual = no_dual_bit ? 0 : (int)(lo >> 10 & 1);
    // Two planes with partition bits 2 give 4 + 2 = 6, "dual 3p". Two planes with partition bits 3
    // give 7, which make_blocks turns away.
    return 4 * dual + (int)(lo >> 11 & 3);
}

// A void extent of one of five sorts, by j mod 5: a proper extent, no extent (all ones), an
// inverted extent, the HDR bit, a reserved bit cleared.
static void void_extent(uint8_t *b, uint32_t j)
{
    // The second coordinate is always above the first and at most 4095 + 4095 + 1 = 8191, which
    // just fits the 13 bits of a field.
    uint64_t s0 = next_random() & 0xFFF, s1 = s0 + (next_random() & 0xFFF) + 1;
    uint64_t t0 = next_random() & 0xFFF, t1 = t0 + (next_random() & 0xFFF) + 1;
    // The low nine bits are the void-extent mark 0x1FC. Bits 10 and 11 are the reserved ones, set
    // as the format demands, and bit 9, the HDR bit, is clear.
    uint64_t lo = 0xDFC;
    switch (j % 5) {
    case 1:
        s0 = s1 = t0 = t1 = 0x1FFF;
        break;
    // Only s is swapped; t keeps its order, so the extent is inverted along one axis.
    case 2: {
        uint64_t s = s0;
        s0 = s1, s1 = s;
        break;
    }
    case 3:
        lo |= 1u << 9;
        break;
    case 4:
        lo &= ~(1ull << 11);
        break;
    }
    // The four 13-bit fields start at bits 12, 25, 38 and 51 and fill the word up to bit 63.
    // Nothing is masked, so a wider value would spill into its neighbour.
    lo |= s0 << 12 | s1 << 25 | t0 << 38 | t1 << 51;
    // The upper half holds the constant colour, four channels of 16 bits, for which random bits
    // will do.
    uint64_t hi = next_random();
    memcpy(b, &lo, 8);
    memcpy(b + 8, &hi, 8);
}

// count blocks: valid ones of every kind first, then void extents, then random blocks.
static void make_blocks(uint8_t *out, uint32_t count, uint32_t bw, uint32_t bh)
{
    // Scratch for the largest footprint. Only the decoder's verdict on a block is used here; the
    // texels are dropped.
    uint8_t texels[12 * 12 * 4];
    uint32_t made = 0, kept[KINDS + 1] = {};
    // made advances only for an accepted block, so the next candidate overwrites a rejected one in
    // place.
    for (uint32_t t = 0; t < VALID_TRIES && made < count; t++) {
        uint8_t *b = out + (size_t)made * BLOCK_BYTES;
        random_block(b);
        // Random bits can form a void extent. It is skipped because kind_of would read partition
        // and plane bits that such a block does not have.
        if ((b[0] | (b[1] & 1) << 8) == 0x1FC || !astc_decode_block(b, bw, bh, t & 1, texels))
            continue;
        int k = kind_of(b);
        // The quota is per call and keeps frequent kinds from crowding out rare ones: seven kinds
        // of 48 take at most 336 blocks. The first test also keeps kind 7 from being counted.
        if (k >= KINDS || kept[k] >= PER_KIND)
            continue;
        kept[k]++;
        totals.kind[k]++;
        made++;
    }
    // With room for all 40, each of the five sorts appears eight times.
    for (uint32_t j = 0; j < VOID_EXTENTS && made < count; j++, made++) {
        void_extent(out + (size_t)made * BLOCK_BYTES, j);
        totals.void_extents++;
    }
    for (; made < count; made++) {
        uint8_t *b = out + (size_t)made * BLOCK_BYTES;
        random_block(b);
        // A random block may happen to be valid, so only those the CPU decoder refuses are
        // counted. They all stay in the data, since both decoders must agree on refused blocks
        // too.
        totals.error_blocks += !astc_decode_block(b, bw, bh, false, texels);
    }
}

// --- the decode on the device --------------------------------------------------------------------

static void to_general(VkCommandBuffer cb, VkImage image)
{
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The old contents may be discarded because the image was just created; for the same reason
    // the barrier has no earlier work to wait for.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    // Covers both mip levels and the single layer, and must keep up with the level count in
    // make_image.
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 2, 0, 1};
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

static VkImage make_image(VkCtx *ctx, uint32_t w, uint32_t h, bool srgb, VmaAllocation *alloc)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    // Copies between buffers and images move raw bytes, so the sRGB format does not convert the
    // texels that are compared later.
    ii.format = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 2;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image = NULL;
    if (vmaCreateImage(ctx->vma, &ii, &ai, &image, alloc, NULL) != VK_SUCCESS)
        return NULL;
    return image;
}

// Takes the n0 blocks of level 0 followed by the n1 blocks of level 1, and returns both levels as
// tightly packed RGBA8, level 1 right after level 0. Either output and wall_ms may be null. The
// result is 0 when the image cannot be made, with the outputs untouched, or when the decoder
// recorded nothing.
int probe_astc_gpu_decode(VkCtx *ctx, const uint8_t *blocks, uint32_t n0, uint32_t n1,
                          VkDeviceSize src_size, uint32_t w0, uint32_t h0, uint32_t w1, uint32_t h1,
                          uint32_t bw, uint32_t bh, bool srgb, uint8_t *decoder_out,
                          uint8_t *image_out, double *wall_ms)
{
    VmaAllocation image_alloc;
    VkImage image = make_image(ctx, w0, h0, srgb, &image_alloc);
    if (!image)
        return 0;
    VkDeviceSize staged = (VkDeviceSize)(n0 + n1) * BLOCK_BYTES;
    VkDeviceSize size0 = (VkDeviceSize)w0 * h0 * 4, out_bytes = size0 + (VkDeviceSize)w1 * h1 * 4;
    VkBuffer src, decoded, copied;
    VmaAllocation src_alloc, decoded_alloc, copied_alloc;
    void *src_map = vk_staging(src_size, &src, &src_alloc);
    // src_size may differ from the size of the blocks; copying the smaller of the two stays inside
    // both the array and the staging buffer.
    memcpy(src_map, blocks, src_size < staged ? src_size : staged);
    // Needed where the staging memory is not host-coherent: without it the device might read stale
    // bytes.
    vmaFlushAllocation(ctx->vma, src_alloc, 0, VK_WHOLE_SIZE);
    uint8_t *decoded_map = (uint8_t *)vk_staging(out_bytes, &decoded, &decoded_alloc);
    uint8_t *copied_map = (uint8_t *)vk_staging(out_bytes, &copied, &copied_alloc);
    VkAstcRegion regions[2] = {{0, w0, h0, 1, 0, 0, {0, 0, 0}},
                               {(VkDeviceSize)n0 * BLOCK_BYTES, w1, h1, 1, 1, 0, {0, 0, 0}}};
    VkBufferImageCopy copies[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        // For 4 x 4 blocks level 0 is 147 x 90 texels, so level 1 starts at byte 147 * 90 * 4 =
        // 52920, the same place as in the CPU's result.
        copies[i].bufferOffset = i ? size0 : 0;
        copies[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        copies[i].imageExtent = {regions[i].w, regions[i].h, 1};
    }
    VkCommandBuffer cb = vk_upload_begin();
    to_general(cb, image);
    // A failure is only remembered here: the upload is still open and the buffers still have to be
    // released, so the rest of the function runs either way.
    int recorded = vk_astc_record(cb, src, src_size, regions, 2, bw, bh, srgb, image,
                                  VK_IMAGE_ASPECT_COLOR_BIT, decoded);
    // Makes the copies into the image visible to the copy out of it; without it the readback could
    // run before the texels arrive.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, copied, 2, copies);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // The clock starts after staging and recording, so the wall time covers the flush alone. The
    // maps are read and the buffers destroyed right after it, which relies on the device having
    // finished by then.
    uint64_t t0 = plat_now_ns();
    vk_upload_flush(1);
    if (wall_ms)
        *wall_ms = (double)(plat_now_ns() - t0) / 1e6;
    // The counterpart of the flush above: on memory that is not coherent the CPU must drop its
    // cached view before reading.
    vmaInvalidateAllocation(ctx->vma, decoded_alloc, 0, VK_WHOLE_SIZE);
    vmaInvalidateAllocation(ctx->vma, copied_alloc, 0, VK_WHOLE_SIZE);
    if (decoder_out)
        memcpy(decoder_out, decoded_map, out_bytes);
    if (image_out)
        memcpy(image_out, copied_map, out_bytes);
    vmaDestroyBuffer(ctx->vma, src, src_alloc);
    vmaDestroyBuffer(ctx->vma, decoded, decoded_alloc);
    vmaDestroyBuffer(ctx->vma, copied, copied_alloc);
    vk_defer_image(image, image_alloc);
    return recorded;
}

// --- the checks ----------------------------------------------------------------------------------

static uint32_t blocks_of(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh)
{
    // Rounds up in both directions, so a cut edge block counts as a whole one: 147 x 90 texels in
    // 4 x 4 blocks give 37 * 23 = 851.
    return ((w + bw - 1) / bw) * ((h + bh - 1) / bh);
}

// Prints the first texel of a level where the GPU's bytes differ from the CPU's; 0 then.
static int same_texels(const uint8_t *cpu, const uint8_t *gpu, uint32_t w, uint32_t h, uint32_t bw,
                       uint32_t bh, const char *mode, int level, const char *what)
{
    // Stops at the first difference, so a broken decoder prints one line instead of one per texel.
    // Index i maps to column i % w and row i / w.
    for (size_t i = 0; i < (size_t)w * h; i++) {
        const uint8_t *c = cpu + 4 * i, *g = gpu + 4 * i;
        if (memcmp(c, g, 4) == 0)
            continue;
        printf("probe-astc: FAIL %ux%u %s level %d (%s): texel (%zu,%zu) cpu %02x%02x%02x%02x gpu "
               "%02x%02x%02x%02x\n",
               bw, bh, mode, level, what, i % w, i / w, c[0], c[1], c[2], c[3], g[0], g[1], g[2],
               g[3]);
        return 0;
    }
    return 1;
}

// One footprint in linear or sRGB: two levels with edge blocks cut, the CPU's decode against the
// decoder's output and the image.
static int check_case(VkCtx *ctx, int footprint, bool srgb)
{
    uint32_t bw = FOOTPRINT[footprint][0], bh = FOOTPRINT[footprint][1];
    // Trimming one or two texels leaves 37 x 23 blocks but cuts the last column and row, which
    // tests clipping at the edges. Level 1 halves the size and rounds down, as mip levels do: 147
    // x 90 becomes 73 x 45.
    uint32_t w0 = 37 * bw - (footprint < 3 ? 1 : 2), h0 = 23 * bh - 2, w1 = w0 / 2, h1 = h0 / 2;
    uint32_t n0 = blocks_of(w0, h0, bw, bh), n1 = blocks_of(w1, h1, bw, bh);
    size_t size0 = (size_t)w0 * h0 * 4, bytes = size0 + (size_t)w1 * h1 * 4;
    const char *mode = srgb ? "sRGB" : "linear";
    uint8_t *blocks = (uint8_t *)malloc((size_t)(n0 + n1) * BLOCK_BYTES);
    uint8_t *cpu = (uint8_t *)malloc(bytes), *decoded = (uint8_t *)malloc(bytes);
    uint8_t *image = (uint8_t *)malloc(bytes);
    if (!blocks || !cpu || !decoded || !image) {
        printf("probe-astc: FAIL %ux%u %s: out of memory\n", bw, bh, mode);
        free(blocks), free(cpu), free(decoded), free(image);
        return 0;
    }
    make_blocks(blocks, n0, bw, bh);
    // Level 1 has quotas of its own. At 4 x 4 it has only 19 * 12 = 228 blocks, which valid ones
    // alone can fill, leaving no void extents there.
    make_blocks(blocks + (size_t)n0 * BLOCK_BYTES, n1, bw, bh);
    astc_decode_ldr(blocks, w0, h0, bw, bh, srgb, cpu);
    astc_decode_ldr(blocks + (size_t)n0 * BLOCK_BYTES, w1, h1, bw, bh, srgb, cpu + size0);
    // The readback overwrites both arrays in full, so these patterns survive only when the image
    // could not be made.
    memset(decoded, 0x5A, bytes);
    memset(image, 0xA5, bytes);
    int ok = probe_astc_gpu_decode(ctx, blocks, n0, n1, (VkDeviceSize)(n0 + n1) * BLOCK_BYTES, w0,
                                   h0, w1, h1, bw, bh, srgb, decoded, image, NULL);
    if (!ok)
        printf("probe-astc: FAIL %ux%u %s: the GPU decode was not recorded\n", bw, bh, mode);
    // The chain ends at the first mismatch, and nothing is compared when the decode was not
    // recorded.
    ok = ok && same_texels(cpu, decoded, w0, h0, bw, bh, mode, 0, "decoder output") &&
         same_texels(cpu, image, w0, h0, bw, bh, mode, 0, "image") &&
         same_texels(cpu + size0, decoded + size0, w1, h1, bw, bh, mode, 1, "decoder output") &&
         same_texels(cpu + size0, image + size0, w1, h1, bw, bh, mode, 1, "image");
    totals.blocks += n0 + n1;
    totals.texels += (uint64_t)w0 * h0 + (uint64_t)w1 * h1;
    free(blocks), free(cpu), free(decoded), free(image);
    return ok;
}

static int every_kind_made(void)
{
    // The counts run over all footprints, so a kind has to turn up in only one of them. Without
    // this check a kind that was never generated would go untested unnoticed.
    for (int k = 0; k < KINDS; k++)
        if (!totals.kind[k]) {
            printf("probe-astc: FAIL no valid %s block was generated\n", KIND_NAME[k]);
            return 0;
        }
    return 1;
}

// --- timing --------------------------------------------------------------------------------------

static void timing(VkCtx *ctx, uint32_t bw, uint32_t bh)
{
    // From 512 * 512 = 262144 blocks at 4 x 4 down to 171 * 171 = 29241 at 12 x 12.
    uint32_t n = blocks_of(TIMED_SIDE, TIMED_SIDE, bw, bh);
    uint8_t *distinct = (uint8_t *)malloc((size_t)TIMED_BLOCKS * BLOCK_BYTES);
    uint8_t *blocks = (uint8_t *)malloc(((size_t)n + 1) * BLOCK_BYTES);
    uint8_t *rgba = (uint8_t *)malloc((size_t)TIMED_SIDE * TIMED_SIDE * 4);
    if (!distinct || !blocks || !rgba) {
        printf("probe-astc: 2048x2048 %ux%u: out of memory, not timed\n", bw, bh);
        free(distinct), free(blocks), free(rgba);
        return;
    }
    uint8_t texels[12 * 12 * 4];
    // There is no limit on tries: void extents and refused blocks are redrawn until all 4096
    // places hold ordinary valid blocks.
    for (uint32_t made = 0; made < TIMED_BLOCKS;) {
        uint8_t *b = distinct + (size_t)made * BLOCK_BYTES;
        random_block(b);
        if ((b[0] | (b[1] & 1) << 8) != 0x1FC && astc_decode_block(b, bw, bh, false, texels))
            made++;
    }
    // The second level of the GPU runs is one block of 1 x 1.
    for (uint32_t k = 0; k <= n; k++)
        memcpy(blocks + (size_t)k * BLOCK_BYTES,
               distinct + (size_t)(k % TIMED_BLOCKS) * BLOCK_BYTES, BLOCK_BYTES);
    uint64_t t0 = plat_now_ns();
    astc_decode_ldr_mt(blocks, TIMED_SIDE, TIMED_SIDE, bw, bh, false, rgba);
    double cpu_ms = (double)(plat_now_ns() - t0) / 1e6;
    uint64_t texels0, calls0, texels1, calls1;
    double us0, us1, wall_ms = 0;
    vk_astc_time_enable(1);
    // The counters keep running totals, so they are read before and after the runs and subtracted.
    // The wall time instead is overwritten by each run after the first, which leaves that of the
    // last.
    vk_astc_time_get(bw, bh, &texels0, &calls0, &us0);
    for (int run = 0; run < TIMED_RUNS; run++)
        probe_astc_gpu_decode(ctx, blocks, n, 1, ((VkDeviceSize)n + 1) * BLOCK_BYTES, TIMED_SIDE,
                              TIMED_SIDE, 1, 1, bw, bh, false, NULL, NULL, run ? &wall_ms : NULL);
    vk_astc_time_get(bw, bh, &texels1, &calls1, &us1);
    vk_astc_time_enable(0);
    double mtexels = (double)(texels1 - texels0) / 1e6;
    // When no texels were timed the rate is printed as 0.0 instead of dividing by zero.
    printf("probe-astc: 2048x2048 %ux%u: CPU (worker pool) %.1f ms; GPU dispatches %.0f us per M "
           "texel (%llu decodes timed, %.2f M texels), batch wall %.1f ms\n",
           bw, bh, cpu_ms, mtexels > 0 ? (us1 - us0) / mtexels : 0.0,
           (unsigned long long)(calls1 - calls0), mtexels, wall_ms);
    free(distinct), free(blocks), free(rgba);
}

// --- the mode ----------------------------------------------------------------------------------

int probe_astc(void)
{
    // A fixed seed repeats the same sequence of draws on every run, so a reported failure can be
    // reproduced.
    random_state = 0x2545F4914F6CDD1Dull;
    memset(&totals, 0, sizeof totals);
    if (!vk_init()) {
        printf("probe-astc: FAIL vk_init\n");
        return 1;
    }
    VkCtx *ctx = vk_ctx();
    printf("probe-astc: GPU %s, textureCompressionASTC_LDR %d, mode %d\n", ctx->props.deviceName,
           ctx->has_astc_ldr, vk_astc_mode());
    // From here on ok carries the verdict: the first failure stops the loop over the footprints
    // and skips the kind check and the timing, but the shutdown below still runs.
    int ok = vk_astc_gpu();
    if (!ok)
        printf("probe-astc: FAIL the compute decoder is not available (ZYQ_ASTC=cpu or pipeline "
               "creation failed)\n");
    for (int f = 0; ok && f < FOOTPRINTS; f++)
        ok = check_case(ctx, f, false) && check_case(ctx, f, true);
    ok = ok && every_kind_made();
    if (ok) {
        static const uint8_t TIMED[4] = {4, 6, 8, 12};
        for (uint8_t side : TIMED)
            timing(ctx, side, side);
    }
    // The shutdown comes before the count is read, so validation errors raised while objects are
    // destroyed also fail the probe.
    vk_mem_shutdown();
    vk_shutdown();
    long errors = vk_validation_errors_total();
    // Validation errors fail the probe even when every texel matched; the message then says that
    // the checks passed.
    if (!ok || errors) {
        printf("probe-astc: FAILED (%s, %ld validation errors)\n",
               ok ? "checks passed" : "a check failed", errors);
        return 1;
    }
    // The 14 footprints and the 0 validation errors are fixed text: the latter holds because this
    // point is reached only without errors, the former must be edited along with FOOTPRINTS.
    printf("probe-astc: passed (14 footprints x linear/sRGB, %llu blocks, %llu texels bit-exact "
           "with astc_decode_ldr; valid blocks by kind: 1p %llu, 2p %llu, 3p %llu, 4p %llu, dual "
           "1p %llu, dual 2p %llu, dual 3p %llu; %llu void extents, %llu random error blocks; 0 "
           "validation errors)\n",
           (unsigned long long)totals.blocks, (unsigned long long)totals.texels,
           (unsigned long long)totals.kind[0], (unsigned long long)totals.kind[1],
           (unsigned long long)totals.kind[2], (unsigned long long)totals.kind[3],
           (unsigned long long)totals.kind[4], (unsigned long long)totals.kind[5],
           (unsigned long long)totals.kind[6], (unsigned long long)totals.void_extents,
           (unsigned long long)totals.error_blocks);
    return 0;
}
