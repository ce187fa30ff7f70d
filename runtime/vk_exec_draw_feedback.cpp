// Render targets that draws of a pass also read. A draw whose fragment shader samples (or loads
// as a storage image) a target of its own pass is resolved by one of three means: a copy of the
// target the draw reads instead (a draw snapshot), a restart of the pass that makes earlier
// writes visible, or the attachment-feedback-loop layout with a by-region barrier. Each draw's
// written targets are tracked for that, and snapshot images are recycled by format, size, slot
// and kind within a memory cap.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"

static const uint32_t DEPTH_BIT = 0x100, COLOR_BITS = 0xFF;
enum { SNAP_IMAGES = 32, LIVE_LOG = 8, NEW_LOG = 8 };
static const uint64_t SNAP_BYTES_MAX = 0x18000000; // 384 MiB

typedef struct SnapImage {
    VkImage image;
    VmaAllocation alloc;
    VkFormat format;
    uint32_t w, h;
    int slot, storage;
    uint64_t bytes, fence;
} SnapImage;

static SnapImage snap_imgs[SNAP_IMAGES];
static int nsn;
static uint64_t snap_total, snap_gen, snap_drops;

static struct {
    int read;
    int on;     // 0 storage loads only, 1 also sampled targets, kept per pass, 2 copied per draw
    int narrow; // narrow synchronisation of the copies
    int live_logged, new_logged, none_logged;
} sc;

static void snap_config(void)
{
    if (sc.read)
        return;
    sc.read = 1;
    const char *v = cfg_get("ZYQ_FEEDBACK_SNAP");
    if (v && (!strcmp(v, "0") || !strcmp(v, "1") || !strcmp(v, "2")))
        sc.on = v[0] - '0';
    else
        sc.on = vk_caps.nvidia ? 0 : 1;
    const char *n = cfg_get("ZYQ_SNAP_SYNC");
    sc.narrow = !(n && !strcmp(n, "full"));
}

void vk_exec_snap_mode(int on, int narrow)
{
    snap_config();
    if (on >= 0)
        sc.on = on;
    if (narrow >= 0)
        sc.narrow = narrow;
}

void vk_exec_snap_mode_get(int *on, int *narrow)
{
    snap_config();
    *on = sc.on;
    *narrow = sc.narrow;
}

// --- target overlap ---

typedef struct SubRange {
    VkImage image;
    uint32_t l0, l1, a0, a1;
} SubRange;

static uint32_t target_overlaps(const VkExecTarget *t, const SubRange *r)
{
    if (!t->image || t->image != r->image || t->level < r->l0 || t->level >= r->l1)
        return 0;
    return t->is3d || (t->base_layer < r->a1 && t->base_layer + t->layers > r->a0);
}

static uint32_t attached_as(const VkExec *ex, const SubRange *r)
{
    uint32_t bits = 0;
    for (uint32_t i = 0; i < ex->pass_ncolor && i < 8; i++)
        if (target_overlaps(&ex->color[i], r))
            bits |= 1u << i;
    if (target_overlaps(&ex->depth, r))
        bits |= DEPTH_BIT;
    return bits;
}

// The levels and layers of a texture slot's image as the draw binds it.
static int slot_range(int id, SubRange *r)
{
    view_t v;
    int has_view = 0;
    const VkTexImage *img = vk_texture_by_id_locked(id, &v, &has_view);
    if (!img)
        return 0;
    r->image = img->image;
    r->l0 = 0, r->l1 = img->levels;
    r->a0 = 0, r->a1 = img->layers;
    if (has_view && v.set_levels) {
        r->l0 = v.base_level;
        r->l1 = v.base_level + (v.nlevels ? v.nlevels : img->levels);
    }
    if (has_view && v.set_layers) {
        r->a0 = v.min_layer;
        r->a1 = v.min_layer + (v.nlayers ? v.nlayers : img->layers);
    }
    return 1;
}

// Bindings are kept per NVN stage: the fragment stage's are at index 1.
enum { NVN_FRAGMENT = 1 };

// The feedback memo: the levels and layers of a handle's image, kept while the texture slots
// stay the same or the handle's slot token does, so that a rescan after a bind looks up only
// handles whose texture changed.
typedef struct FeedbackMemo {
    uint64_t h, tok;
    uint32_t gen;
    SubRange r;
} FeedbackMemo;

enum { FM_ENTRIES = 8192 };
static FeedbackMemo FM[FM_ENTRIES];

static uint64_t slot_token(uint64_t h)
{
    return vk_texture_slot_token((int)(h & 0xFFFFF));
}

static void lock_once(int *locked)
{
    if (!*locked) {
        vk_texture_lock();
        *locked = 1;
    }
}

static int same_range(const SubRange *a, const SubRange *b)
{
    return a->image == b->image && a->l0 == b->l0 && a->l1 == b->l1 && a->a0 == b->a0 &&
           a->a1 == b->a1;
}

// The range of handle h (nonzero) as the draw binds it, from the memo when its entry is
// current; 0 when the handle has no texture.
static int handle_range(uint64_t h, uint32_t gen, int mode, SubRange *r, int *locked)
{
    FeedbackMemo &e = FM[(h * 0x9e3779b97f4a7c15ull) >> 51];
    if (mode && e.h == h && (e.gen == gen || slot_token(h) == e.tok)) {
        e.gen = gen;
        *r = e.r;
        if (mode == 2) {
            SubRange fresh;
            lock_once(locked);
            if (!slot_range((int)(h & 0xFFFFF), &fresh) || !same_range(&fresh, r))
                rt_fatal("vk_exec: feedback memo of handle %#llx differs from a lookup",
                         (unsigned long long)h);
        }
        return 1;
    }
    uint64_t tok = slot_token(h);
    lock_once(locked);
    if (!slot_range((int)(h & 0xFFFFF), r))
        return 0;
    if (mode && tok)
        e = {h, tok, gen, *r};
    return 1;
}

// The targets the fragment shader's textures (kind 2) or storage images (kind 3) touch; targets
// of images it stores into also go to *stored. The registry lock is taken at the first handle
// looked up (*locked), so a scan the memo answers goes without it.
static uint32_t feedback_scan_kind(VkExec *ex, const GfxShader *fs, int kind, uint32_t *stored,
                                   int *locked)
{
    const GfxShaderRes *res;
    int n = gfx_shader_resources(fs, kind, &res);
    uint32_t bits = 0, gen = vk_texture_slots_gen();
    int mode = tex_memo_mode();
    for (int d = 0; d < n; d++) {
        int count = res[d].count ? res[d].count : 1;
        for (int j = 0; j < count; j++) {
            int slot = res[d].slot + j;
            uint64_t h = kind == GFX_RES_TEXTURE
                             ? (slot >= 0 && slot < 128 ? ex->tex[NVN_FRAGMENT][slot] : 0)
                             : (slot >= 0 && slot < 32 ? ex->img[NVN_FRAGMENT][slot] : 0);
            SubRange r;
            if (!h || !handle_range(h, gen, mode, &r, locked))
                continue;
            uint32_t t = attached_as(ex, &r);
            bits |= t;
            if (kind == GFX_RES_IMAGE && (res[d].flags & 4))
                *stored |= t;
        }
    }
    return bits;
}

// --- snapshot images ---

static void snap_drop(int i)
{
    SnapImage *s = &snap_imgs[i];
    snap_total -= s->bytes;
    if (s->fence > vk_sync_fence_done())
        vk_exec_frame.snap_evicted_busy++;
    VkImage image = s->image;
    VmaAllocation alloc = s->alloc;
    snap_imgs[i] = snap_imgs[--nsn];
    vk_texture_lock();
    vk_exec_image_gone(image);
    vk_texture_unlock();
    vk_defer_image(image, alloc);
    snap_gen++;
    snap_drops++;
    vk_exec_frame.snap_evicted++;
}

// The image whose last command buffer is the oldest, among those the current one does not use.
static int snap_victim(uint64_t fence)
{
    int v = -1;
    for (int i = 0; i < nsn; i++)
        if (snap_imgs[i].fence != fence && (v < 0 || snap_imgs[i].fence < snap_imgs[v].fence))
            v = i;
    return v;
}

static VkImageCreateInfo snap_info(VkFormat format, uint32_t w, uint32_t h, int storage)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.flags = storage ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
    return ii;
}

static void to_general(VkImage image)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
}

static int snap_create(const VkImageCreateInfo &ii, VkImage *image, VmaAllocation *alloc)
{
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return vmaCreateImage(vk_ctx()->vma, &ii, &ai, image, alloc, nullptr) == VK_SUCCESS;
}

// A snapshot image for target slot `slot` of the format and size; null when none can be had.
static VkImage snap_image(VkExec *ex, const VkExecTarget *t, int slot, int storage)
{
    for (int i = 0; i < nsn; i++) {
        SnapImage *s = &snap_imgs[i];
        if (s->format == t->format && s->w == t->width && s->h == t->height && s->slot == slot &&
            s->storage == storage) {
            s->fence = ex->fence;
            return s->image;
        }
    }
    VkImageCreateInfo ii = snap_info(t->format, t->width, t->height, storage);
    VkMemoryRequirements req = {};
    uint64_t bytes = vk_image_requirements(vk_ctx()->device, &ii, &req) == VK_SUCCESS
                         ? req.size
                         : (uint64_t)t->width * t->height * 16;
    while (nsn && (nsn >= SNAP_IMAGES || snap_total + bytes > SNAP_BYTES_MAX)) {
        int v = snap_victim(ex->fence);
        if (v < 0)
            break;
        snap_drop(v);
    }
    while (nsn < SNAP_IMAGES) {
        VkImage image;
        VmaAllocation alloc;
        if (snap_create(ii, &image, &alloc)) {
            to_general(image);
            snap_imgs[nsn++] = {image, alloc,   t->format, t->width, t->height,
                                slot,  storage, bytes,     ex->fence};
            snap_total += bytes;
            snap_gen++;
            vk_exec_frame.snap_new++;
            if (sc.new_logged++ < NEW_LOG)
                rt_log("vk: a draw %s a target it writes: it reads a copy (%ux%u format %d, "
                       "target %d)",
                       storage ? "loads from" : "samples", t->width, t->height, (int)t->format,
                       slot);
            return image;
        }
        int v = snap_victim(ex->fence);
        if (v < 0)
            break;
        snap_drop(v);
    }
    if (!sc.none_logged++)
        rt_log("vk: no copy of a %ux%u target (format %d) can be had: the draws that sample it "
               "are skipped",
               t->width, t->height, (int)t->format);
    vk_exec_frame.snap_skipped++;
    return VK_NULL_HANDLE;
}

void vk_exec_snapshots_shutdown(void)
{
    vk_texture_lock();
    for (int i = 0; i < nsn; i++) {
        vk_exec_image_gone(snap_imgs[i].image);
        vk_defer_image(snap_imgs[i].image, snap_imgs[i].alloc);
    }
    vk_texture_unlock();
    memset(FM, 0, sizeof FM);
    nsn = 0;
    snap_total = 0;
    snap_gen++;
    snap_drops++;
}

int vk_exec_snapshot_count(void)
{
    return nsn;
}

// --- the feedback step ---

// A target whose image the copy path takes: a single-level, single-layer, single-sample 2D
// colour image, neither 3D nor a block view.
static int copyable(const VkExecTarget *t)
{
    const VkTexImage *img = t->img;
    return img && img->type == VK_IMAGE_TYPE_2D && img->levels == 1 && img->layers == 1 &&
           img->samples <= 1 && (img->aspect & VK_IMAGE_ASPECT_COLOR_BIT) && !t->is3d && !t->blocks;
}

static void live_read(VkExec *ex, uint32_t i)
{
    const VkExecTarget *t = &ex->color[i];
    vk_exec_frame.snap_live++;
    if (sc.live_logged++ >= LIVE_LOG)
        return;
    const VkTexImage *img = t->img;
    rt_log("vk: a draw reads target %u it writes, a shape the copy path does not take (format "
           "%d, %ux%u, %u levels, %u layers, %d samples, 3D %d, blocks %d): it reads the target "
           "live",
           i, (int)t->format, t->width, t->height, img ? img->levels : 0, img ? img->layers : 0,
           img ? (int)img->samples : 0, t->is3d, t->blocks);
}

// The slots of m that need a copy: storage loads and targets the draw writes, one per image.
static uint32_t snap_select(VkExec *ex, const VkPipeState *s, uint32_t m)
{
    uint32_t sel = 0;
    for (uint32_t i = 0; i < 8; i++) {
        const VkExecTarget *t = &ex->color[i];
        if (!(m & (1u << i)) || !t->image)
            continue;
        if (!((ex->fb_loaded >> i) & 1) && !vk_pipeline_target_wmask(s, (int)i))
            continue;
        if (!copyable(t)) {
            live_read(ex, i);
            continue;
        }
        int dup = 0;
        for (uint32_t k = 0; k < i; k++)
            dup |= (sel >> k & 1) && ex->color[k].image == t->image;
        if (!dup)
            sel |= 1u << i;
    }
    return sel;
}

// Steps 4 to 8: the copies of the selected slots; 0 when a snapshot image cannot be had.
static int snap_take(VkExec *ex, uint32_t sel)
{
    uint32_t v = sel & ex->fb_loaded;
    if (ex->snap_pass != ex->pass_serial || ex->snap_seen != snap_drops)
        ex->snap_keep = 0;
    VkImage dst[8] = {};
    for (uint32_t j = 0; j < 8; j++) {
        if (!(sel >> j & 1))
            continue;
        dst[j] = snap_image(ex, &ex->color[j], (int)j, (int)(v >> j & 1));
        if (!dst[j])
            return 0;
    }
    if (ex->snap_seen != snap_drops)
        ex->snap_keep = 0;
    ex->snap_seen = snap_drops;
    uint32_t copy = 0;
    for (uint32_t j = 0; j < 8; j++) {
        uint32_t b = 1u << j;
        if (!(sel & b))
            continue;
        int kept = (ex->snap_keep & b) && ex->snap_src[j] == ex->color[j].image &&
                   (!(v & b) || (ex->snap_kept_img & b));
        if (sc.on == 2 || !kept)
            copy |= b;
    }
    if (copy) {
        VkExecSnap list[8];
        int n = 0;
        for (uint32_t j = 0; j < 8; j++)
            if (copy >> j & 1)
                list[n++] = {ex->color[j].image, dst[j], ex->color[j].width, ex->color[j].height};
        vk_exec_snap_copy(ex, list, n, sc.narrow);
        vk_exec_frame.fb_snaps += (uint64_t)n;
        vk_exec_frame.fb_snap_draws++;
        for (uint32_t j = 0; j < 8; j++)
            if (copy >> j & 1)
                ex->snap_src[j] = ex->color[j].image;
        ex->snap_keep |= copy;
        ex->snap_pass = ex->pass_serial;
        ex->snap_kept_img = (ex->snap_kept_img & ~copy) | (v & copy);
    }
    for (uint32_t j = 0; j < 8; j++) {
        uint32_t b = 1u << j;
        if (!(sel & b))
            continue;
        if (v & b)
            ex->snap_img |= 1u << ex->nsnap;
        ex->snap_of[ex->nsnap] = ex->color[j].image;
        ex->snap[ex->nsnap] = dst[j];
        ex->nsnap++;
        if (!(copy & b))
            vk_exec_frame.fb_snap_reuse++;
    }
    ex->snap_now = sel;
    return 1;
}

// Steps 9 to 12: what the draw still reads of targets written in this pass.
static uint32_t feedback_resolve(VkExec *ex, uint32_t dirty, uint32_t sel)
{
    int layout = vk_ctx()->feedback == 2;
    uint32_t covered = 0;
    for (uint32_t i = 0; sel && i < 8; i++)
        for (uint32_t j = 0; j < 8; j++)
            if ((ex->fb_sampled >> i & 1) && (sel >> j & 1) && ex->color[i].image &&
                ex->color[i].image == ex->color[j].image)
                covered |= 1u << i;
    uint32_t sampled = ex->fb_sampled & ~covered;
    uint32_t need = !covered ? dirty : layout ? dirty & ~covered : 0;
    if (!need)
        return layout ? ex->fbl_mask & sampled : 0;
    vk_exec_frame.fb_draws++;
    if (layout) {
        if ((need & ex->fbl_mask) == need)
            return ex->fbl_mask & sampled;
        for (uint32_t i = 0; i < 9; i++) {
            const VkExecTarget *t = i < 8 ? &ex->color[i] : &ex->depth;
            if ((need >> (i < 8 ? i : 8) & 1) && t->img && t->img->fb_usage)
                ((VkTexImage *)t->img)->fb_learned = 1;
        }
    }
    uint64_t old_pass = ex->pass_serial;
    vk_exec_pass_end(ex);
    vk_exec_pass_begin(ex);
    vk_exec_frame.fb_restarts++;
    if (ex->snap_pass == old_pass)
        ex->snap_pass = ex->pass_serial;
    return layout ? ex->fbl_mask & sampled : 0;
}

int draw_feedback(VkExec *ex, const GfxShader *fs, const VkPipeState *s, uint32_t *mask)
{
    snap_config();
    ex->snap_now = 0;
    ex->snap_img = 0;
    ex->nsnap = 0;
    uint32_t gen = vk_texture_slots_gen();
    if (fs != ex->fb_fs || ex->tex_serial != ex->fb_serial || ex->pass_serial != ex->fb_pass ||
        gen != ex->fb_gen) {
        uint32_t stored = 0;
        int locked = 0;
        ex->fb_sampled = feedback_scan_kind(ex, fs, GFX_RES_TEXTURE, &stored, &locked);
        ex->fb_loaded = feedback_scan_kind(ex, fs, GFX_RES_IMAGE, &stored, &locked);
        if (locked)
            vk_texture_unlock();
        if (stored)
            warn_once(WARN_STORE_TARGET,
                      "a draw stores into a target of its own pass through a storage image "
                      "(slots %#x)",
                      stored);
        ex->fb_fs = fs;
        ex->fb_serial = ex->tex_serial;
        ex->fb_pass = ex->pass_serial;
        ex->fb_gen = gen;
    }
    uint32_t dirty = ex->fb_sampled & ex->fb_dirty;
    uint32_t m = (sc.on >= 1 ? ex->fb_sampled : 0) | (ex->fb_loaded & COLOR_BITS);
    uint32_t sel = 0;
    if (m & COLOR_BITS) {
        sel = snap_select(ex, s, m);
        if (sel && !snap_take(ex, sel))
            return 0;
    }
    *mask = feedback_resolve(ex, dirty, sel);
    return 1;
}

// --- while recording ---

static void feedback_barrier(VkExec *ex)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    mb.srcAccessMask =
        VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    ex->fb_dirty = 0;
    vk_exec_frame.fb_barriers++;
}

// The targets the draw writes: depth when it tests and writes depth or tests stencil, each
// colour target with an image and a nonzero write mask; kept copies of a written target that
// this draw did not use are forgotten.
static void feedback_written(VkExec *ex, const VkPipeState *s)
{
    uint64_t ds;
    memcpy(&ds, &s->ds, sizeof ds);
    if (((ds & 1) && (ds >> 1 & 1)) || (ds >> 6 & 1))
        ex->fb_dirty |= DEPTH_BIT;
    uint32_t keep_before = ex->snap_keep;
    for (uint32_t i = 0; i < 8; i++) {
        if (!ex->color[i].image || !vk_pipeline_target_wmask(s, (int)i))
            continue;
        uint32_t bit = 1u << i;
        ex->fb_dirty |= bit;
        if ((keep_before & bit) && !(ex->snap_now & bit))
            ex->snap_keep &= ~bit;
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t kb = 1u << k;
            if ((ex->snap_keep & kb) && ex->snap_src[k] == ex->color[i].image &&
                !(ex->snap_now & kb))
                ex->snap_keep &= ~kb;
        }
    }
}

int draw_feedback_quiet(const VkExec *ex)
{
    return !ex->fb_sampled && !(ex->fb_loaded & COLOR_BITS);
}

void draw_feedback_record(VkExec *ex, const VkPipeState *s, uint32_t mask)
{
    if (mask & ex->fb_dirty)
        feedback_barrier(ex);
    feedback_written(ex, s);
}
