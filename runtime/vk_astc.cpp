// GPU ASTC decoding: per device, how ASTC textures reach the GPU (decoded on the CPU, by our
// compute decoder, sampled natively, or decoded both ways for a check), the compute decoder
// itself (runtime/shaders/astc_decode.comp, compiled into this unit at build time), the recording
// of decodes into upload batches, and optional GPU timing of the decodes.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_compute.h"
#include "runtime/vk_rec.h"

#include "astc_decode_spv.h"

// Byte offsets here must agree with fill_tables. 28 offset words take 112 bytes; with one byte per
// level, the weight tables for 2 to 32 levels add 142 and end at 254, and the colour tables for 6
// to 192 levels add 936 from 256, ending at exactly 1192.
enum : uint32_t {
    PUSH_BYTES = 36,
    GROUP_SIZE = 64,
    BLOCK_BYTES = 16,
    TABLE_BYTES = 1192,
    WEIGHT_TABLES_AT = 112, // after 28 offsets
    COLOR_TABLES_AT = 256,
    COLOR_LEVELS = ASTC_QUANT_192 - ASTC_QUANT_6 + 1, // QUANT_256 needs no table
    MAX_FOOTPRINT = 12,
    REGIONS_PER_LOG = 1024,
    SCRATCH_FAILURES_LOGGED = 16,
    QUERIES = 512,
};
// A timed span needs a start and an end query, so 512 queries give 256 pairs.
enum { PAIRS = QUERIES / 2, CALLS = 64 };
// A soft limit: at 4 bytes a texel it is 4096x2048 texels, but a single larger region still gets a
// chunk of its own.
static const VkDeviceSize CHUNK_BYTES = 0x2000000; // decoded output per chunk: 32 MiB

// The decoder of the current device; g_lock is taken shared for the mode checks.
static PlatMutex g_lock;
// Everything here belongs to the device in dev. A failed build sets failed, so it is not tried
// again until the state is cleared.
static struct {
    VkDevice dev;
    int mode; // -1 until chosen
    int failed;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkBuffer tab;
    VmaAllocation tab_alloc;
    int tab_uploaded;
} G = {NULL, -1, 0, NULL, NULL, NULL, NULL, NULL, NULL, 0};

// Running totals that survive vk_astc_release. n_dispatch counts regions, as each region is one
// dispatch, and n_chunks numbers the crumbs.
static uint64_t n_dispatch, n_texels, n_chunks; // atomics
static int scratch_failures;

// in_base counts blocks and out_base counts texels, both from the start of the chunk's areas. bx
// is blocks per row and bslice blocks per slice: 100x50 texels at 8x8 give bx 13 and bslice 13 * 7
// = 91.
typedef struct Push {
    uint32_t in_base, out_base, width, height, bw, bh, bx, bslice, srgb;
} Push;
static_assert(sizeof(Push) == PUSH_BYTES, "the decoder's push constants");

// --- timing --------------------------------------------------------------------------------------

// A decode call being timed: its chunks' dispatch times and its whole time with the copies.
typedef struct TCall {
    // Ids start at 1, so 0 marks a record that was never used.
    uint64_t id;
    uint32_t w, h;    // the first region
    uint32_t regions; // regions of the call
    uint32_t chunks;  // chunks timed
    // The record may be reused once done equals chunks and complete is set.
    uint32_t done;    // chunk times read
    int complete;     // the call's own time read
    uint64_t texels;  // of the timed chunks
    double us, total; // dispatch time of the chunks, time of the whole call
    // Both sides are at most 12 and fit in four bits: 8x5 is stored as 0x85.
    uint32_t fp;      // bw << 4 | bh
} TCall;

// SLOT_FREE has to stay 0, because timing_reset_locked frees all the slots with a memset.
enum { SLOT_FREE = 0, SLOT_CALL = 1, SLOT_CHUNK = 2 };

// Slot s owns queries 2s (start) and 2s + 1 (end).
typedef struct TSlot {
    int kind;
    int call;        // index in t_call
    uint64_t texels; // of a chunk
} TSlot;

// One batch is one timed chunk, so a call split into three chunks can add three.
typedef struct TTotals {
    uint64_t texels, batches;
    double us;
} TTotals;

// Held while slots, call records and totals are read or changed. t_on is outside it and is
// accessed atomically.
static PlatMutex t_lock;
static int t_on = -1; // -1 until ZYQ_ASTC_TIME is read
static VkDevice t_dev;
static VkQueryPool t_pool;
static int t_unavailable; // no timestamps on this device
static double t_period_ns;
// Keeps only the timestamp bits the queue really writes, so that differences stay right across a
// counter wrap.
static uint64_t t_mask;
static TSlot t_slot[PAIRS];
static int t_next_slot;
static TCall t_call[CALLS];
static uint64_t t_calls; // calls timed, the next call's id
// Indexed directly by block width and height, hence the extra row and column.
static TTotals t_fp[MAX_FOOTPRINT + 1][MAX_FOOTPRINT + 1];
static struct {
    uint64_t texels;
    uint32_t fp;
    double us, total;
} t_largest;

// --- tables --------------------------------------------------------------------------------------

static void put_u32(uint8_t *p, uint32_t v)
{
    // A byte copy works for any alignment of p and stores the word in the host's byte order.
    memcpy(p, &v, 4);
}

// The decoder's tables: the offsets of the weight tables (QUANT_2 .. QUANT_32) and of the colour
// tables (QUANT_6 .. QUANT_192) as words, then the tables themselves.
static void fill_tables(uint8_t *out)
{
    // Clears the padding between the last weight table and COLOR_TABLES_AT too.
    memset(out, 0, TABLE_BYTES);
    uint32_t at = WEIGHT_TABLES_AT, n;
    for (int level = ASTC_QUANT_2; level <= ASTC_QUANT_32; level++) {
        const uint8_t *t = astc_weight_table(level, &n);
        // The level itself is the index of the offset word, so QUANT_2 fills word 0 with 112.
        put_u32(out + 4 * level, at);
        memcpy(out + at, t, n);
        at += n;
    }
    at = COLOR_TABLES_AT;
    for (uint32_t i = 0; i < COLOR_LEVELS; i++) {
        const uint8_t *t = astc_color_table(ASTC_QUANT_6 + (int)i, &n);
        // The colour offsets follow the weight offsets directly: after 12 weight levels, QUANT_6
        // goes to word 12, at byte 48.
        put_u32(out + 4 * (ASTC_QUANT_32 + 1 + i), at);
        memcpy(out + at, t, n);
        at += n;
    }
}

// --- the decoder ---------------------------------------------------------------------------------

static void destroy_decoder_locked(const VkCtx *c)
{
    // Each handle is tested, so this also cleans up a decoder that was only partly built, and a
    // second call does nothing.
    if (G.pipe)
        vkDestroyPipeline(c->device, G.pipe, NULL);
    if (G.layout)
        vkDestroyPipelineLayout(c->device, G.layout, NULL);
    if (G.dsl)
        vkDestroyDescriptorSetLayout(c->device, G.dsl, NULL);
    if (G.tab)
        vmaDestroyBuffer(c->vma, G.tab, G.tab_alloc);
    // dev, mode and failed are left alone: build_decoder_locked sets failed right after this call
    // and relies on it staying set.
    G.pipe = NULL, G.layout = NULL, G.dsl = NULL, G.tab = NULL, G.tab_alloc = NULL;
    G.push = NULL;
    G.tab_uploaded = 0;
}

// The three bindings are the blocks, the texels and the tables, in the order dispatch_regions
// writes them. On failure the handles made so far stay in G for destroy_decoder_locked.
static int make_pipeline_locked(const VkCtx *c)
{
    static const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    if (!vk_compute_layout(c->device, types, 3, PUSH_BYTES, &G.dsl, &G.layout))
        return 0;
    G.pipe = vk_compute_pipeline(c->device, G.layout, astc_decode_spv, sizeof astc_decode_spv);
    return G.pipe != VK_NULL_HANDLE;
}

// Only creates the buffer. Its contents come with the first recorded decode, since device memory
// has to be filled through a command buffer.
static int make_tables_locked(const VkCtx *c)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = TABLE_BYTES;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return vmaCreateBuffer(c->vma, &bi, &ai, &G.tab, &G.tab_alloc, NULL) == VK_SUCCESS;
}

// Needs g_lock held exclusively. The decoder is either complete afterwards or wholly removed with
// failed set, so a non-null G.pipe implies that the layout, the table buffer and the push function
// exist too.
static void build_decoder_locked(const VkCtx *c)
{
    uint64_t t0 = plat_now_ns();
    G.push =
        (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    // The steps run in order and stop at the first failure; the cleanup copes with whatever was
    // made by then.
    if (!G.push || !make_pipeline_locked(c) || !make_tables_locked(c)) {
        destroy_decoder_locked(c);
        G.failed = 1;
        rt_log("vk: ASTC compute decoder unavailable on %s: ASTC decodes on the CPU",
               c->props.deviceName);
        return;
    }
    rt_log("vk: ASTC compute decoder ready (pipeline built in %.1f ms)",
           (double)(plat_now_ns() - t0) / 1e6);
}

// --- the mode ------------------------------------------------------------------------------------

static const char *const MODE_NAMES[] = {"cpu", "gpu", "native", "check"};

static int configured_mode(const VkCtx *c)
{
    const char *v = cfg_value("ZYQ_ASTC");
    if (!v)
        v = "auto";
    // MODE_NAMES is indexed by the mode value, so its order has to follow the constants from
    // VK_ASTC_CPU to VK_ASTC_CHECK.
    for (int m = VK_ASTC_CPU; m <= VK_ASTC_CHECK; m++)
        if (strcmp(v, MODE_NAMES[m]) == 0) {
            // Only native depends on a device feature. Without it the request falls back to the
            // compute decoder rather than to the automatic choice.
            if (m == VK_ASTC_NATIVE && !c->has_astc_ldr) {
                rt_log("vk: ZYQ_ASTC=native: the device lacks textureCompressionASTC_LDR; gpu");
                return VK_ASTC_GPU;
            }
            return m;
        }
    if (strcmp(v, "auto") != 0)
        rt_log("vk: ZYQ_ASTC=%s is not cpu, gpu, native, check or auto: auto", v);
    return c->has_astc_ldr ? VK_ASTC_NATIVE : VK_ASTC_GPU;
}

// Needs g_lock held exclusively, as it may build the decoder and changes G.
static void choose_mode_locked(const VkCtx *c)
{
    if (G.dev != c->device) {
        // A new device: what the state held belonged to the old one, released with it.
        memset(&G, 0, sizeof G);
        G.dev = c->device;
        // The memset leaves 0, which vk_astc_mode would take for a mode already chosen.
        G.mode = -1;
    }
    int mode = configured_mode(c);
    // The decoder is built for native mode too: vk_astc_native can refuse single formats, and
    // gpu_pipeline still offers the decoder for those.
    if (mode != VK_ASTC_CPU && !G.pipe && !G.failed)
        build_decoder_locked(c);
    // Native sampling works without the decoder and is kept; gpu and check both need it and become
    // cpu.
    if (G.failed && mode != VK_ASTC_NATIVE)
        mode = VK_ASTC_CPU;
    G.mode = mode;
    rt_log("vk: ASTC textures: %s (textureCompressionASTC_LDR %d)", MODE_NAMES[mode],
           c->has_astc_ldr);
}

int vk_astc_mode(void)
{
    // Without a context the answer is cpu, and it is not stored, so the real choice is made once a
    // device exists.
    VkCtx *c = vk_ctx();
    if (!c)
        return VK_ASTC_CPU;
    plat_mutex_lock_shared(&g_lock);
    // A mode stored for another device counts as not chosen.
    int mode = G.dev == c->device ? G.mode : -1;
    plat_mutex_unlock_shared(&g_lock);
    if (mode >= 0)
        return mode;
    plat_mutex_lock(&g_lock);
    // Tested again because another thread may have chosen the mode between the two locks.
    if (G.dev != c->device || G.mode < 0)
        choose_mode_locked(c);
    mode = G.mode;
    plat_mutex_unlock(&g_lock);
    return mode;
}

// The pipeline when the mode decodes on the GPU, else null.
static VkPipeline gpu_pipeline(void)
{
    // This has to come before the lock below: it takes g_lock itself, and it is what builds the
    // decoder on first use.
    int mode = vk_astc_mode();
    if (mode == VK_ASTC_CPU)
        return NULL;
    plat_mutex_lock_shared(&g_lock);
    VkPipeline pipe = G.pipe;
    plat_mutex_unlock_shared(&g_lock);
    return pipe;
}

int vk_astc_gpu(void)
{
    return gpu_pipeline() != NULL;
}

int vk_astc_native(VkFormat format)
{
    // A format qualifies only if its optimal tiling can be sampled and also copied to and from;
    // one missing feature rejects it.
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if (vk_astc_mode() != VK_ASTC_NATIVE)
        return 0;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, format, &p);
    return (p.optimalTilingFeatures & need) == need;
}

// --- layout of a decode --------------------------------------------------------------------------

uint32_t vk_astc_blocks_per_group(uint32_t bw, uint32_t bh)
{
    // Whole blocks whose texels fit in a group of 64: 4x4 gives 4, 5x5 gives 2, 8x8 gives 1.
    // Larger footprints such as 10x10 would divide to 0, so they are set to 1.
    return bw * bh > GROUP_SIZE ? 1 : GROUP_SIZE / (bw * bh);
}

static VkDeviceSize region_blocks(const VkAstcRegion *r, uint32_t bw, uint32_t bh)
{
    // Partial blocks at the right and bottom edges count as whole ones: 100x50 at 8x8 is 13 * 7 =
    // 91 blocks for each slice. The cast makes the products 64-bit.
    return (VkDeviceSize)((r->w + bw - 1) / bw) * ((r->h + bh - 1) / bh) * r->slices;
}

static VkDeviceSize region_texels(const VkAstcRegion *r)
{
    // Counts only the texels inside the region, without the rest of partial edge blocks.
    return (VkDeviceSize)r->w * r->h * r->slices;
}

static VkDeviceSize round_up(VkDeviceSize v, VkDeviceSize align)
{
    // An alignment of 0 or 1 leaves the value as it is; otherwise 1456 aligned to 256 becomes
    // 1536. Division makes it work for alignments that are not powers of two.
    return align > 1 ? (v + align - 1) / align * align : v;
}

// Packs regions in order into chunks of up to CHUNK_BYTES of output. Regions of 20, 10 and 8 MiB
// give a chunk of 30 MiB and one of 8, since 38 would pass 32. Chunk k covers first[k] up to but
// not including first[k + 1], so first needs room for n + 1 entries.
int vk_astc_plan(const VkAstcRegion *regions, int n, uint32_t bw, uint32_t bh, VkDeviceSize align,
                 int *first, VkDeviceSize *block_area, VkDeviceSize *scratch)
{
    int chunks = 0;
    VkDeviceSize most_blocks = 0, most_out = 0;
    for (int i = 0; i < n;) {
        first[chunks++] = i;
        VkDeviceSize blocks = 0, out = 0;
        // The body takes a region before the limit is tested, so an oversized region forms its own
        // chunk and the outer loop always moves on.
        do {
            blocks += region_blocks(&regions[i], bw, bh) * BLOCK_BYTES;
            out += region_texels(&regions[i]) * 4;
            i++;
        } while (i < n && out + region_texels(&regions[i]) * 4 <= CHUNK_BYTES);
        // The two maxima may come from different chunks. The scratch buffer is reused by each
        // chunk in turn and must hold the largest of both areas.
        most_blocks = blocks > most_blocks ? blocks : most_blocks;
        most_out = out > most_out ? out : most_out;
    }
    // The end marker lets callers take any chunk's count as a difference; with n of 0 it is the
    // only entry.
    first[chunks] = n;
    *block_area = round_up(most_blocks, align);
    *scratch = *block_area + most_out;
    return chunks;
}

// --- recording -----------------------------------------------------------------------------------

static void *checked_calloc(size_t n, size_t size)
{
    // calloc may return null for zero elements, which would be mistaken for running out of memory.
    void *p = calloc(n ? n : 1, size);
    if (!p)
        rt_fatal("vk: out of memory (ASTC regions)");
    return p;
}

// The non-empty regions, with each one's offsets in its chunk's block and texel areas.
typedef struct Placed {
    VkAstcRegion r;
    // Both offsets start again from 0 in each chunk, as all chunks share one scratch buffer.
    VkDeviceSize blocks_at, texels_at; // inside the chunk
    VkDeviceSize blocks, texels;       // bytes
} Placed;

// The tables go to the device with the first decode; the caller holds the upload lock.
static void upload_tables(VkCommandBuffer cb)
{
    plat_mutex_lock(&g_lock);
    // Recorded once per decoder; destroy_decoder_locked clears the flag with the buffer. The
    // barrier before the first dispatch in vk_astc_record is what makes the copied tables visible
    // to the shader.
    if (!G.tab_uploaded) {
        VkBuffer stg;
        fill_tables((uint8_t *)vk_staging(TABLE_BYTES, &stg, NULL));
        VkBufferCopy copy = {0, 0, TABLE_BYTES};
        rc_vkCmdCopyBuffer(cb, stg, G.tab, 1, &copy);
        G.tab_uploaded = 1;
    }
    plat_mutex_unlock(&g_lock);
}

static VkBuffer make_scratch(const VkCtx *c, VkDeviceSize size, VmaAllocation *alloc)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    // The blocks are copied or filled in, the shader reads and writes as storage, and the texels
    // are copied out, so all three usages are needed.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer buf = NULL;
    if (vmaCreateBuffer(c->vma, &bi, &ai, &buf, alloc, NULL) == VK_SUCCESS)
        return buf;
    // The count limits the log to the first 16 failures; later ones return null silently.
    if (__atomic_fetch_add(&scratch_failures, 1, __ATOMIC_RELAXED) < (int)SCRATCH_FAILURES_LOGGED)
        rt_log("vk: ASTC scratch buffer of %llu bytes failed: texture left undecoded",
               (unsigned long long)size);
    return NULL;
}

// The blocks of a chunk's regions into the scratch's block area; blocks past the end of the
// source are zeros, which decode as the error colour.
static void copy_blocks(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, VkBuffer scratch,
                        const Placed *p, int n)
{
    for (int i = 0; i < n; i++) {
        // A region starting at or past the end of the source has nothing to copy; the test also
        // keeps the unsigned subtraction from wrapping.
        VkDeviceSize have = src_size > p[i].r.src ? src_size - p[i].r.src : 0;
        // Cuts down to whole blocks, so a truncated one becomes zeros instead of half data. With
        // 100 bytes left of 160, 96 are copied and the remaining 64 filled.
        have = have < p[i].blocks ? have / BLOCK_BYTES * BLOCK_BYTES : p[i].blocks;
        if (have) {
            VkBufferCopy copy = {p[i].r.src, p[i].blocks_at, have};
            rc_vkCmdCopyBuffer(cb, src, scratch, 1, &copy);
        }
        if (have < p[i].blocks)
            rc_vkCmdFillBuffer(cb, scratch, p[i].blocks_at + have, p[i].blocks - have, 0);
    }
}

// The buffers are bound once for the chunk, then each region gets its own constants and dispatch.
// No barrier is needed between the dispatches, since the regions write separate texel ranges.
static void dispatch_regions(VkCommandBuffer cb, VkBuffer scratch, VkDeviceSize block_area,
                             VkDeviceSize blocks, VkDeviceSize texels, const Placed *p, int n,
                             uint32_t bw, uint32_t bh, int srgb)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, G.pipe);
    // The second binding starts at block_area, which is why vk_astc_plan aligns it to the device's
    // storage buffer offset alignment.
    VkDescriptorBufferInfo info[3] = {
        {scratch, 0, blocks}, {scratch, block_area, texels}, {G.tab, 0, TABLE_BYTES}};
    VkWriteDescriptorSet w[3] = {};
    for (uint32_t i = 0; i < 3; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[i].pBufferInfo = &info[i];
    }
    rec_push(G.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, G.layout, 0, 3, w);
    uint32_t k = vk_astc_blocks_per_group(bw, bh);
    for (int i = 0; i < n; i++) {
        uint32_t bx = (p[i].r.w + bw - 1) / bw, by = (p[i].r.h + bh - 1) / bh;
        Push push = {(uint32_t)(p[i].blocks_at / BLOCK_BYTES),
                     (uint32_t)(p[i].texels_at / 4),
                     p[i].r.w,
                     p[i].r.h,
                     bw,
                     bh,
                     bx,
                     bx * by,
                     srgb ? 1u : 0u};
        rc_vkCmdPushConstants(cb, G.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, PUSH_BYTES, &push);
        // Groups cover k blocks across, one block row down and one slice deep. For 100x50 at 5x5,
        // bx is 20, by is 10 and k is 2, giving 10x10 groups; an odd bx rounds up.
        rc_vkCmdDispatch(cb, (bx + k - 1) / k, by, p[i].r.slices);
    }
}

static void copy_texels_out(VkCommandBuffer cb, VkBuffer scratch, VkDeviceSize block_area,
                            const Placed *p, int n, VkImage image, VkImageAspectFlags aspect)
{
    for (int i = 0; i < n; i++) {
        // The zeroed row length and image height mean tightly packed rows, which is how
        // region_texels sizes the output. The image has to be in the general layout when this
        // runs.
        VkBufferImageCopy copy = {};
        copy.bufferOffset = block_area + p[i].texels_at;
        copy.imageSubresource = {aspect, p[i].r.level, p[i].r.layer, 1};
        copy.imageOffset = p[i].r.offset;
        copy.imageExtent = {p[i].r.w, p[i].r.h, p[i].r.slices};
        rc_vkCmdCopyBufferToImage(cb, scratch, image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    }
}

// Timing of one call: the slot pair of the whole call and the call record; -1 when untimed.
typedef struct CallTiming {
    // slot times the whole call and call indexes t_call; both are -1 together when the call is not
    // timed.
    int slot, call;
} CallTiming;

static CallTiming timing_begin(VkCommandBuffer cb, const Placed *p, int n, uint32_t bw,
                               uint32_t bh);
static int timing_chunk_begin(VkCommandBuffer cb, CallTiming *t, uint64_t texels);
static void timing_stamp(VkCommandBuffer cb, int slot, int end);
static void timing_poll_locked(void);

// Each chunk goes through copying its blocks into the scratch buffer, decoding them there and
// copying the texels to the image. Both returns of 0 come before any command is recorded, so the
// caller can still decode another way. A list with only empty regions counts as success.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size,
                   const VkAstcRegion *regions, int n, uint32_t bw, uint32_t bh, int srgb,
                   VkImage image, VkImageAspectFlags aspect, VkBuffer readback)
{
    VkCtx *c = vk_ctx();
    if (!c || bw < 4 || bw > MAX_FOOTPRINT || bh < 4 || bh > MAX_FOOTPRINT || !gpu_pipeline())
        return 0;
    Placed *placed = (Placed *)checked_calloc((size_t)(n > 0 ? n : 0), sizeof *placed);
    int m = 0;
    for (int i = 0; i < n; i++)
        if (regions[i].w && regions[i].h && regions[i].slices)
            placed[m++].r = regions[i];
    if (!m) {
        free(placed);
        return 1;
    }
    VkAstcRegion *kept = (VkAstcRegion *)checked_calloc((size_t)m, sizeof *kept);
    // At most one chunk per region, plus the end marker.
    int *first = (int *)checked_calloc((size_t)m + 1, sizeof *first);
    for (int i = 0; i < m; i++)
        kept[i] = placed[i].r;
    VkDeviceSize block_area, size;
    int chunks = vk_astc_plan(kept, m, bw, bh, c->props.limits.minStorageBufferOffsetAlignment,
                              first, &block_area, &size);
    free(kept);
    VmaAllocation scratch_alloc;
    VkBuffer scratch = make_scratch(c, size, &scratch_alloc);
    if (!scratch) {
        free(first);
        free(placed);
        return 0;
    }
    // Has to precede the first chunk's barrier to compute, which also covers this copy.
    upload_tables(cb);
    CallTiming timing = timing_begin(cb, placed, m, bw, bh);
    VkDeviceSize read_at = 0, texels_total = 0;
    for (int k = 0; k < chunks; k++) {
        Placed *p = placed + first[k];
        int count = first[k + 1] - first[k];
        VkDeviceSize blocks = 0, texels = 0;
        // Adds up the same sizes in the same order as vk_astc_plan, so no offset passes the
        // scratch size computed there.
        for (int i = 0; i < count; i++) {
            p[i].blocks_at = blocks, p[i].texels_at = texels;
            p[i].blocks = region_blocks(&p[i].r, bw, bh) * BLOCK_BYTES;
            p[i].texels = region_texels(&p[i].r) * 4;
            blocks += p[i].blocks, texels += p[i].texels;
        }
        vk_crumb(cb, VK_CRUMB_ASTC, __atomic_add_fetch(&n_chunks, 1, __ATOMIC_RELAXED));
        // The next blocks overwrite memory the previous dispatches may still be reading. The first
        // chunk has a fresh scratch buffer and needs no such wait.
        if (k)
            rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                               VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT,
                               VK_ACCESS_2_TRANSFER_WRITE_BIT);
        copy_blocks(cb, src, src_size, scratch, p, count);
        // The blocks, the tables and, from the second chunk, the previous copies out.
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT,
                           VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                               VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        // texels is in bytes here, hence the division by 4.
        int slot = timing_chunk_begin(cb, &timing, texels / 4);
        dispatch_regions(cb, scratch, block_area, blocks, texels, p, count, bw, bh, srgb);
        timing_stamp(cb, slot, 1);
        // The decoded texels must be written before the copies to the image and the readback
        // buffer read them.
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT);
        copy_texels_out(cb, scratch, block_area, p, count, image, aspect);
        // The readback buffer receives the chunks back to back, so it holds the non-empty regions
        // in their order without gaps and needs 4 bytes per texel.
        if (readback) {
            VkBufferCopy copy = {block_area, read_at, texels};
            rc_vkCmdCopyBuffer(cb, scratch, readback, 1, &copy);
            read_at += texels;
        }
        texels_total += texels / 4;
    }
    if (readback)
        rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    timing_stamp(cb, timing.slot, 1);
    uint64_t before = __atomic_fetch_add(&n_dispatch, (uint64_t)m, __ATOMIC_RELAXED);
    uint64_t texels_now = __atomic_add_fetch(&n_texels, texels_total, __ATOMIC_RELAXED);
    // Logs for the first regions and whenever the total crosses a multiple of 1024: going from
    // 1000 to 1050 changes the quotient from 0 to 1. Each caller gets its own before value from
    // the atomic add, so a crossing is logged by one caller.
    if (before == 0 || before / REGIONS_PER_LOG != (before + m) / REGIONS_PER_LOG) {
        rt_log("vk: ASTC: %llu regions, %.1f M texels decoded on the GPU so far",
               (unsigned long long)(before + m), (double)texels_now / 1e6);
        vk_astc_time_summary();
    }
    // The recorded commands still use the scratch buffer, so its release has to wait.
    vk_defer_buffer(scratch, scratch_alloc);
    free(first);
    free(placed);
    return 1;
}

void vk_astc_stats(uint64_t *dispatches, uint64_t *texels)
{
    *dispatches = __atomic_load_n(&n_dispatch, __ATOMIC_RELAXED);
    *texels = __atomic_load_n(&n_texels, __ATOMIC_RELAXED);
}

// --- timing --------------------------------------------------------------------------------------

static int timing_wanted(void)
{
    int on = __atomic_load_n(&t_on, __ATOMIC_ACQUIRE);
    if (on < 0) {
        const char *v = cfg_get("ZYQ_ASTC_TIME");
        // Unset, empty or starting with 0 means off.
        int want = v && v[0] && v[0] != '0';
        int unread = -1;
        // Replaces only the unread -1, so a value set meanwhile by vk_astc_time_enable wins over
        // the configuration.
        __atomic_compare_exchange_n(&t_on, &unread, want, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        on = __atomic_load_n(&t_on, __ATOMIC_ACQUIRE);
    }
    return on;
}

void vk_astc_time_enable(int on)
{
    // Once this has stored a value, the configuration is no longer consulted.
    __atomic_store_n(&t_on, on ? 1 : 0, __ATOMIC_RELEASE);
}

static void timing_reset_locked(void)
{
    // Only forgets the pool; vk_astc_release destroys it before calling this. t_on is kept, so
    // timing stays enabled across devices.
    t_dev = NULL, t_pool = NULL, t_unavailable = 0, t_next_slot = 0, t_calls = 0;
    memset(t_slot, 0, sizeof t_slot);
    memset(t_call, 0, sizeof t_call);
    memset(t_fp, 0, sizeof t_fp);
    memset(&t_largest, 0, sizeof t_largest);
}

// The query pool of the current device, made on first use; null when it cannot time.
static VkQueryPool timing_pool_locked(const VkCtx *c)
{
    if (t_dev != c->device) {
        timing_reset_locked();
        t_dev = c->device;
    }
    // A failed attempt is remembered, so the check and its log line happen once per device.
    if (t_pool || t_unavailable)
        return t_pool;
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &families, NULL);
    VkQueueFamilyProperties *qf = (VkQueueFamilyProperties *)checked_calloc(families, sizeof *qf);
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &families, qf);
    uint32_t valid_bits = c->gfx_family < families ? qf[c->gfx_family].timestampValidBits : 0;
    free(qf);
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = QUERIES;
    // Slots are reset from the CPU while polling, which needs hostQueryReset, and zero valid bits
    // mean the queue writes no timestamps.
    if (!c->has_host_query_reset || !valid_bits ||
        vkCreateQueryPool(c->device, &qi, NULL, &t_pool) != VK_SUCCESS) {
        t_pool = NULL;
        t_unavailable = 1;
        rt_log("vk: ZYQ_ASTC_TIME: no hostQueryReset or no timestamps on the queue; ASTC "
               "decodes not timed");
        return NULL;
    }
    // New queries must be reset before their first use.
    vkResetQueryPool(c->device, t_pool, 0, QUERIES);
    t_period_ns = c->props.limits.timestampPeriod;
    // Shifting by 64 would be undefined, so a full-width counter gets its mask separately.
    t_mask = valid_bits >= 64 ? ~0ull : (1ull << valid_bits) - 1;
    return t_pool;
}

// A free pair of queries, or -1.
static int take_slot_locked(int kind, int call, uint64_t texels)
{
    // The search starts after the slot taken last and goes round once. When all pairs are in use,
    // the caller goes untimed instead of waiting.
    for (int i = 0; i < PAIRS; i++) {
        int s = (t_next_slot + i) % PAIRS;
        if (t_slot[s].kind == SLOT_FREE) {
            t_slot[s] = TSlot{kind, call, texels};
            t_next_slot = (s + 1) % PAIRS;
            return s;
        }
    }
    return -1;
}

static void timing_stamp(VkCommandBuffer cb, int slot, int end)
{
    // A slot of -1 records nothing, so callers pass it on unchecked. Slot 5 writes query 10 at its
    // start and 11 at its end, each once all earlier commands have finished.
    if (slot >= 0)
        rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, t_pool,
                                (uint32_t)(2 * slot + end));
}

static CallTiming timing_begin(VkCommandBuffer cb, const Placed *p, int n, uint32_t bw, uint32_t bh)
{
    CallTiming t = {-1, -1};
    VkCtx *c = vk_ctx();
    if (!timing_wanted())
        return t;
    plat_mutex_lock(&t_lock);
    if (timing_pool_locked(c)) {
        // Polling first frees finished pairs and may complete the old record that this call wants
        // to reuse.
        timing_poll_locked();
        int call = (int)(t_calls % CALLS);
        const TCall *old = &t_call[call];
        // Records are reused in a ring of 64. If the old call still has times outstanding this one
        // goes untimed, as late results would otherwise be added to the wrong record.
        if (!old->id || (old->complete && old->done == old->chunks)) {
            t.slot = take_slot_locked(SLOT_CALL, call, 0);
            if (t.slot >= 0) {
                t.call = call;
                TCall *r = &t_call[call];
                memset(r, 0, sizeof *r);
                r->id = ++t_calls;
                r->w = p[0].r.w, r->h = p[0].r.h, r->regions = (uint32_t)n;
                r->fp = bw << 4 | bh;
            }
        }
    }
    plat_mutex_unlock(&t_lock);
    timing_stamp(cb, t.slot, 0);
    return t;
}

static int timing_chunk_begin(VkCommandBuffer cb, CallTiming *t, uint64_t texels)
{
    if (t->call < 0)
        return -1;
    plat_mutex_lock(&t_lock);
    int slot = take_slot_locked(SLOT_CHUNK, t->call, texels);
    // Only chunks that got a slot are counted, so done can still reach chunks. The texels of an
    // untimed chunk are left out as well, which keeps the time per texel consistent.
    if (slot >= 0)
        t_call[t->call].chunks++;
    plat_mutex_unlock(&t_lock);
    timing_stamp(cb, slot, 0);
    return slot;
}

static void call_finished_locked(const TCall *r)
{
    // Copies the values because the record will be reused by a later call.
    t_largest.texels = r->texels, t_largest.fp = r->fp;
    t_largest.us = r->us, t_largest.total = r->total;
    rt_log("vk: ASTC time: largest decode so far %.2f M texels (%ux%u; %u regions, the first "
           "%ux%u; %u scratch chunks): dispatches %.0f us of GPU time (%.0f us per M texel), "
           "%.0f us with the copies",
           (double)r->texels / 1e6, r->fp >> 4, r->fp & 15, r->regions, r->w, r->h, r->chunks,
           r->us, r->texels ? r->us / ((double)r->texels / 1e6) : 0.0, r->total);
}

// Reads the finished pairs, adds their times where they belong and frees them.
static void timing_poll_locked(void)
{
    if (!t_pool)
        return;
    for (int s = 0; s < PAIRS; s++) {
        TSlot *slot = &t_slot[s];
        if (slot->kind == SLOT_FREE)
            continue;
        uint64_t stamps[2];
        // Without a wait flag this fails until both stamps are available; the slot then stays
        // taken for a later poll.
        if (vkGetQueryPoolResults(t_dev, t_pool, (uint32_t)(2 * s), 2, sizeof stamps, stamps,
                                  sizeof stamps[0], VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
            continue;
        // Masking the difference handles a wrap: with 36 valid bits, a start 10 ticks before the
        // wrap and an end at 20 give 30 ticks.
        double us = (double)((stamps[1] - stamps[0]) & t_mask) * t_period_ns / 1000.0;
        TCall *r = &t_call[slot->call];
        if (slot->kind == SLOT_CHUNK) {
            TTotals *f = &t_fp[r->fp >> 4][r->fp & 15];
            f->texels += slot->texels, f->batches++, f->us += us;
            r->texels += slot->texels, r->us += us, r->done++;
        } else {
            r->total = us, r->complete = 1;
        }
        // Tested after every slot, because a call's own pair can be read before or after those of
        // its chunks. Equal sizes keep the earlier call.
        if (r->complete && r->done == r->chunks && r->texels > t_largest.texels)
            call_finished_locked(r);
        // The pair is reset before it is marked free, since take_slot_locked may hand it out for
        // new stamps straight away.
        vkResetQueryPool(t_dev, t_pool, (uint32_t)(2 * s), 2);
        slot->kind = SLOT_FREE;
    }
}

int vk_astc_time_get(uint32_t bw, uint32_t bh, uint64_t *texels, uint64_t *calls, double *us)
{
    VkCtx *c = vk_ctx();
    // Keeps bw and bh inside t_fp. On a return of 0 the outputs are left untouched.
    if (!c || bw > MAX_FOOTPRINT || bh > MAX_FOOTPRINT)
        return 0;
    plat_mutex_lock(&t_lock);
    if (t_dev == c->device)
        timing_poll_locked();
    // Totals of another device read as zeros. The caller's calls output receives batches, which
    // are timed chunks rather than calls.
    TTotals f = t_dev == c->device ? t_fp[bw][bh] : TTotals{};
    plat_mutex_unlock(&t_lock);
    *texels = f.texels, *calls = f.batches, *us = f.us;
    return 1;
}

void vk_astc_time_summary(void)
{
    plat_mutex_lock(&t_lock);
    timing_poll_locked();
    for (int bw = 0; bw <= (int)MAX_FOOTPRINT; bw++)
        for (int bh = 0; bh <= (int)MAX_FOOTPRINT; bh++) {
            const TTotals *f = &t_fp[bw][bh];
            // Also guards the division below: empty regions are dropped before timing, so each
            // batch has texels.
            if (f->batches)
                rt_log("vk: ASTC time: %dx%d: %llu dispatch batches, %.2f M texels, %.0f us GPU "
                       "(%.0f us per M texel)",
                       bw, bh, (unsigned long long)f->batches, (double)f->texels / 1e6, f->us,
                       f->us / ((double)f->texels / 1e6));
        }
    if (t_largest.texels)
        rt_log("vk: ASTC time: largest decode %.2f M texels (%ux%u): dispatches %.0f us GPU, %.0f "
               "us with the copies",
               (double)t_largest.texels / 1e6, t_largest.fp >> 4, t_largest.fp & 15, t_largest.us,
               t_largest.total);
    plat_mutex_unlock(&t_lock);
}

// --- release -------------------------------------------------------------------------------------

void vk_astc_release(void)
{
    VkCtx *c = vk_ctx();
    // Runs before the pool is destroyed, to collect results that are ready, and before t_lock is
    // taken, because it takes that lock itself. Vulkan also requires that no submitted work still
    // uses the pool or the decoder by the time they are destroyed below.
    vk_astc_time_summary();
    plat_mutex_lock(&t_lock);
    if (c && t_pool && t_dev == c->device)
        vkDestroyQueryPool(c->device, t_pool, NULL);
    timing_reset_locked();
    plat_mutex_unlock(&t_lock);
    plat_mutex_lock(&g_lock);
    if (c && G.dev == c->device)
        destroy_decoder_locked(c);
    // Clears failed too, so the next vk_astc_mode call chooses again and may build a new decoder,
    // even on the same device.
    memset(&G, 0, sizeof G);
    G.mode = -1;
    plat_mutex_unlock(&g_lock);
}
