// Render targets and passes of the replay: the bound targets resolved into images and views, the
// dynamic-rendering passes around draws and clears, the full barrier with the feedback-loop
// layout for targets the game samples while rendering into them, snapshot copies of targets, and
// which frames last wrote each target.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/tex.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_rec.h"

// Turns the bound targets in VkExec into images, formats and a pass size, and opens and closes
// rendering passes on them. resolve_rt does the lookup once per change of targets;
// vk_exec_pass_begin then picks the feedback images, brings their layouts up to date through
// barrier_to and opens the pass. vk_exec_pass_end closes it, copies substitutes back and marks the
// targets as written. The code relies on one layout rule: an image is in the feedback layout
// exactly while it is in the list fbl_img, and in the general layout otherwise. Barriers and
// copies are recorded outside a pass, so those paths end an open one first.
enum { TARGET_FRAMES = 1024, NOATT_LOGS = 8, DEPTH_SLOT = 8 };
static const uint32_t MAX_SIDE = 16384;

static const VkImageLayout FEEDBACK = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;

// One flag per kind of warning, not per texture, so different textures with the same problem share
// a flag.
static uint8_t warned[RT_WARN_KINDS_];

void rt_warn(int kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vk_exec_vwarn_once(&warned[kind], fmt, ap);
    va_end(ap);
}

// The substitute each colour slot draws into, if any (copies: the table may move its entries).
static BcStandIn substitute[8];
// Tells which entries of substitute are valid. resolve_rt clears the flag and resolve_bc3d sets
// it, while the entry itself may hold stale data.
static uint8_t has_substitute[8];

int rt_is_substitute(int c)
{
    // c must be 0 to 7, as it is not checked, and the answer describes the latest resolve_rt.
    return has_substitute[c];
}

// --- which frames wrote a target ---

typedef struct TargetFrames {
    VkImage image;
    uint32_t level, layer;
    // Stamps of the two latest different frames that wrote the target, with 0 for none.
    uint64_t last, prev;
} TargetFrames;

static TargetFrames target_frames[TARGET_FRAMES];

static TargetFrames *frames_slot(const VkExecTarget *t)
{
    // Level and layer go into the high bits so that the mips and layers of one image spread over
    // different slots.
    uint64_t k = (uint64_t)(uintptr_t)t->image ^ ((uint64_t)t->level << 56) ^
                 ((uint64_t)t->base_layer << 40);
    // The shift keeps the top 10 bits of the product, which gives 0 to 1023. It must change
    // together with TARGET_FRAMES.
    return &target_frames[(k * 0x9E3779B97F4A7C15ull) >> 54];
}

// The entry of the target, or null when the slot belongs to another target.
static const TargetFrames *frames_of(const VkExecTarget *t)
{
    const TargetFrames *e = frames_slot(t);
    return e->image == t->image && e->level == t->level && e->layer == t->base_layer ? e : nullptr;
}

static void frames_note(const VkExecTarget *t, uint64_t stamp)
{
    TargetFrames *e = frames_slot(t);
    // A colliding target simply takes over the slot, and the history of the former owner is lost;
    // frames_of then reports null for it.
    if (e->image != t->image || e->level != t->level || e->layer != t->base_layer)
        *e = TargetFrames{t->image, t->level, t->base_layer, 0, 0};
    // Several passes in one frame carry the same stamp and must not push out the previous frame:
    // stamps 5, 5, 6 leave last 6 and prev 5.
    if (e->last != stamp) {
        e->prev = e->last;
        e->last = stamp;
    }
}

// --- resolving one target ---

VkFormat rt_view_format(int a, int b, int blocks)
{
    TexVkFormat fa, fb;
    // Both formats must map to their ideal Vulkan format. With a replacement format the stored
    // bits would differ, and reinterpreting them would give wrong texels.
    if (!tex_vk_format(a, &fa) || fa.vk != fa.ideal || !tex_vk_format(b, &fb) ||
        fb.vk != fb.ideal || fb.depth || fb.stencil)
        return VK_FORMAT_UNDEFINED;
    int abw, abh, bbw, bbh;
    int abpb = nvn_fmt_bpb(a, &abw, &abh), bbpb = nvn_fmt_bpb(b, &bbw, &bbh);
    // A view reinterprets memory, so both formats need the same size per block. The view format
    // must have single texels as blocks; the texture may be block-compressed only when blocks is
    // set.
    if (!abpb || abpb != bbpb || bbw != 1 || bbh != 1 || (!blocks && (abw != 1 || abh != 1)))
        return VK_FORMAT_UNDEFINED;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, fb.vk, &fp);
    // The view is going to be rendered to, so being a valid format is not enough.
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        return VK_FORMAT_UNDEFINED;
    return fb.vk;
}

static uint32_t view_level(const view_t *v)
{
    return v && v->set_levels ? v->base_level : 0;
}

// The layer range of the view within total layers: 0 when it is empty.
static int view_layers(const view_t *v, uint32_t total, uint32_t *base, uint32_t *count)
{
    *base = v && v->set_layers ? v->min_layer : 0;
    // A count of 0 means all layers from base on, and larger counts are cut to what is left. With
    // 6 layers and min_layer 2, a count of 0 or 10 gives 4, and a count of 3 stays 3.
    uint32_t n = v && v->set_layers ? v->nlayers : 0;
    // base is already set at this point, and resolve_one prints it in its warning; count stays
    // unwritten.
    if (*base >= total)
        return 0;
    *count = n == 0 || n > total - *base ? total - *base : n;
    return 1;
}

static int is_4x4_blocks(int format)
{
    int bw = 0, bh = 0;
    return nvn_fmt_bpb(format, &bw, &bh) && bw == 4 && bh == 4;
}

static int level_valid(uint32_t level, const VkTexImage *img)
{
    if (level < img->levels)
        return 1;
    rt_warn(RT_WARN_LEVEL, "render target level %u of a %u-level texture: left out", level,
            img->levels);
    return 0;
}

static void warn_no_block_view(const tex_t *t, int vf)
{
    // A vf of 0 here means the view sets no format at all, which also rules out a block view.
    rt_warn(RT_WARN_NO_BLOCK_VIEW,
            "render target format %#x (%ux%u) through view format %#x: no block view, left out",
            (unsigned)t->d.format, t->d.width, t->d.height, (unsigned)vf);
}

// Step 1 for a 3D block-compressed colour target: its 2D substitute.
static void resolve_bc3d(VkExecTarget *out, int slot, const tex_t *t, const view_t *v,
                         const VkTexImage *img)
{
    uint32_t level = view_level(v);
    if (!level_valid(level, img))
        return;
    // Rendering into compressed blocks needs an uncompressed view format, so a view that sets none
    // ends in the warning below.
    int vf = v && v->set_format ? v->format : 0;
    VkFormat f = vf ? rt_view_format(t->d.format, vf, 1) : VK_FORMAT_UNDEFINED;
    BcStandIn sub;
    // VK_FORMAT_UNDEFINED is 0, so without a usable format no substitute is asked for.
    if (!f || !bc_substitute(img, level, f, &sub)) {
        warn_no_block_view(t, vf);
        return;
    }
    uint32_t base, count;
    // The depth slices of the substitute are addressed as array layers.
    if (!view_layers(v, sub.d, &base, &count))
        return;
    out->image = sub.img;
    out->format = sub.fmt;
    // The substitute was requested for the one chosen level, so that level is its level 0 whatever
    // the level in the texture.
    out->level = 0;
    out->base_layer = base;
    out->layers = count;
    out->view_type = count == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    out->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    out->width = sub.w;
    out->height = sub.h;
    out->samples = 1;
    out->nvn_format = vf;
    // Set only once everything has succeeded. vk_exec_pass_end needs this entry to copy the drawn
    // layers back.
    substitute[slot] = sub;
    has_substitute[slot] = 1;
}

static void resolve_one(VkExecTarget *out, int slot, const tex_t *t, const view_t *v)
{
    *out = VkExecTarget{};
    // Kept even if the target is left out below. Whether a slot is usable is told by image alone,
    // which stays null on each early return.
    out->tex = t;
    if (!t)
        return;
    int colour = slot < DEPTH_SLOT;
    // resolve_rt holds the registry lock around this call.
    const VkTexImage *img = vk_texture_get(t);
    out->img = img;
    if (colour && img && img->type == VK_IMAGE_TYPE_3D && !img->block_views &&
        is_4x4_blocks(t->d.format)) {
        resolve_bc3d(out, slot, t, v, img);
        return;
    }
    // Colour targets may be 2D or 3D, depth targets only 2D, and the image must have been created
    // with the matching attachment usage.
    VkImageUsageFlags need =
        colour ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (!img || !(img->usage & need) ||
        !(img->type == VK_IMAGE_TYPE_2D || (colour && img->type == VK_IMAGE_TYPE_3D))) {
        rt_warn(RT_WARN_NOT_RENDERABLE,
                "render target format %#x target %d (%ux%u) is not renderable here: left out",
                (unsigned)t->d.format, t->d.target, t->d.width, t->d.height);
        return;
    }
    uint32_t level = view_level(v);
    if (!level_valid(level, img))
        return;
    int is3d = img->type == VK_IMAGE_TYPE_3D;
    // A 3D image is rendered slice by slice, so its depth at this level takes the place of the
    // layer count.
    uint32_t total = is3d ? rt_level_size(img->depth, level) : img->layers;
    uint32_t base, count;
    if (!view_layers(v, total, &base, &count)) {
        rt_warn(RT_WARN_LAYER, "render target layer %u of a %u-layer texture: left out", base,
                total);
        return;
    }
    VkFormat format = img->format;
    int nvn_format = t->d.format;
    uint32_t w = rt_level_size(img->width, level), h = rt_level_size(img->height, level);
    // Preset to 1 so that the block arithmetic below has sane values whatever the call writes.
    int bw = 1, bh = 1;
    nvn_fmt_bpb(t->d.format, &bw, &bh);
    int vf = v && v->set_format ? v->format : 0;
    if (colour && img->block_views && (bw > 1 || bh > 1)) {
        VkFormat f = vf ? rt_view_format(t->d.format, vf, 1) : VK_FORMAT_UNDEFINED;
        if (!f) {
            warn_no_block_view(t, vf);
            return;
        }
        // Vulkan by default allows an uncompressed view of a compressed image to cover only one
        // layer, so the rest is dropped.
        if (count > 1)
            rt_warn(RT_WARN_BLOCK_LAYERS,
                    "render target format %#x: block view of %u layers, "
                    "first layer only",
                    (unsigned)t->d.format, count);
        format = f;
        nvn_format = vf;
        count = 1;
        out->blocks = 1;
        // One texel of the view covers one block, so the size is counted in blocks, rounded up:
        // 130x70 texels in 4x4 blocks become 33x18.
        w = (w + (uint32_t)bw - 1) / (uint32_t)bw;
        h = (h + (uint32_t)bh - 1) / (uint32_t)bh;
    } else if (colour && vf && vf != t->d.format) {
        VkFormat f = rt_view_format(t->d.format, vf, 0);
        if (f) {
            format = f;
            nvn_format = vf;
        } else {
            // Unlike the block case, the target stays usable here, because the texture's own
            // format can be rendered to.
            rt_warn(RT_WARN_VIEW_FORMAT,
                    "render target view format %#x of a format %#x texture: texture format used",
                    (unsigned)vf, (unsigned)t->d.format);
        }
    }
    VkImageAspectFlags aspect =
        colour ? (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT
               : img->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    if (!aspect)
        return;
    // image is written only after every check has passed, which is what makes a null image mean
    // "left out".
    out->image = img->image;
    out->format = format;
    out->view_type = count == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    out->aspect = aspect;
    out->level = level;
    out->base_layer = base;
    out->layers = count;
    out->is3d = (uint8_t)is3d;
    out->width = w;
    out->height = h;
    out->samples = img->samples ? img->samples : 1;
    out->nvn_format = nvn_format;
}

// --- the pass's shape ---

static uint32_t clamp_side(double v)
{
    // Written as a negation so that NaN also ends up as 1. The upper limit is applied before the
    // cast because converting an out-of-range double to an integer is undefined.
    if (!(v >= 1))
        return 1;
    return v > (double)MAX_SIDE ? MAX_SIDE : (uint32_t)v;
}

// Without attachments the size comes from the far edge of viewport 0, rounded up: x 10 and width
// 100.5 give 111. A missing viewport, or one whose edge is below 1, falls back to the scissor, and
// with neither usable clamp_side makes the side 1.
void vk_exec_noatt_dims(VkExec *ex, uint32_t *w, uint32_t *h)
{
    const float *vp = ex->vp[0];
    double vw = 0, vh = 0;
    if (ex->has_vp) {
        vw = vp[0] + vp[2];
        vh = vp[1] + vp[3];
    }
    if (ex->has_vp && vw >= 1 && vh >= 1) {
        vw = __builtin_ceil(vw);
        vh = __builtin_ceil(vh);
    } else if (ex->has_scissor) {
        vw = (double)ex->scissor.x + ex->scissor.w;
        vh = (double)ex->scissor.y + ex->scissor.h;
    }
    *w = clamp_side(vw);
    *h = clamp_side(vh);
}

static void pass_noatt_size(VkExec *ex)
{
    vk_exec_noatt_dims(ex, &ex->pass_w, &ex->pass_h);
    ex->pass_layers = 1;
    const float *vp = ex->vp[0];
    static int told;
    // Logged only when the viewport is not exactly the whole pass, and at most NOATT_LOGS times
    // per run.
    if (ex->has_vp &&
        (vp[0] != 0 || vp[1] != 0 || vp[2] != (float)ex->pass_w || vp[3] != (float)ex->pass_h) &&
        told < NOATT_LOGS) {
        told++;
        rt_log("vk_exec: pass without attachments %ux%u for viewport %g,%g %gx%g", ex->pass_w,
               ex->pass_h, vp[0], vp[1], vp[2], vp[3]);
    }
}

static void pass_take(VkExec *ex, const VkExecTarget *t, int *first)
{
    if (!t->image)
        return;
    // The first usable target sets the size and the sample count; later ones can only shrink the
    // size, since the render area must fit inside every attachment. 1280x720 with 1024x1024 gives
    // 1024x720.
    if (*first) {
        ex->pass_w = t->width;
        ex->pass_h = t->height;
        ex->pass_layers = t->layers;
        ex->pass_samples = t->samples;
        *first = 0;
        return;
    }
    if (t->width < ex->pass_w)
        ex->pass_w = t->width;
    if (t->height < ex->pass_h)
        ex->pass_h = t->height;
    if (t->layers < ex->pass_layers)
        ex->pass_layers = t->layers;
}

void resolve_rt(VkExec *ex)
{
    // The result is cached, so code that changes ex->rt must clear rt_resolved or the old targets
    // stay in use.
    if (ex->rt_resolved)
        return;
    ex->rt_resolved = 1;
    // Clamped to 0 to 8, the size of the colour arrays.
    int n = ex->rt.n < 0 ? 0 : ex->rt.n > 8 ? 8 : ex->rt.n;
    ex->pass_ncolor = (uint32_t)n;
    ex->pass_w = ex->pass_h = ex->pass_layers = 0;
    ex->pass_samples = 1;
    int first = 1;
    // One hold of the registry lock for every lookup of the change.
    vk_texture_lock();
    // Runs over all 8 slots, not just n, so that slots bound earlier are cleared as well.
    for (int i = 0; i < 8; i++) {
        // Must come before resolve_one, which may set the flag again.
        has_substitute[i] = 0;
        const tex_t *t = i < n ? ex->rt.color[i] : nullptr;
        resolve_one(&ex->color[i], i, t, ex->rt.has_cview[i] ? &ex->rt.cview[i] : nullptr);
        // A slot that was left out keeps its position with an undefined format, so the numbering
        // of the other colour outputs does not shift.
        ex->pass_color[i] = ex->color[i].image ? ex->color[i].format : VK_FORMAT_UNDEFINED;
        ex->pipe.color_fmt[i] = ex->color[i].image ? ex->color[i].nvn_format : 0;
        pass_take(ex, &ex->color[i], &first);
    }
    VkExecTarget *d = &ex->depth;
    resolve_one(d, DEPTH_SLOT, ex->rt.depth, ex->rt.has_dview ? &ex->rt.dview : nullptr);
    vk_texture_unlock();
    ex->pipe.depth_fmt = d->image ? d->nvn_format : 0;
    ex->pass_depth =
        d->image && (d->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? d->format : VK_FORMAT_UNDEFINED;
    ex->pass_stencil =
        d->image && (d->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) ? d->format : VK_FORMAT_UNDEFINED;
    pass_take(ex, d, &first);
    // Still 1 only if no target had an image.
    ex->pass_noatt = first;
    if (ex->pass_noatt)
        pass_noatt_size(ex);
    ex->pipe.samples = (uint8_t)ex->pass_samples;
}

// --- views ---

static VkImageView submission_view(VkExec *ex, const VkExecTarget *t)
{
    for (int i = 0; i < ex->nviews; i++) {
        const VkExecView *v = &ex->views[i];
        // The key holds every field that goes into the view, so a hit can be used in place of a
        // new view.
        if (v->image == t->image && v->format == t->format && v->type == t->view_type &&
            v->aspect == t->aspect && v->level == t->level && v->base == t->base_layer &&
            v->layers == t->layers)
            return v->view;
    }
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t->image;
    vi.viewType = t->view_type;
    vi.format = t->format;
    vi.subresourceRange = {t->aspect, t->level, 1, t->base_layer, t->layers};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(vk_ctx()->device, &vi, NULL, &view) != VK_SUCCESS)
        rt_fatal("vk: render target view (format %d, %ux%u) could not be created", (int)t->format,
                 t->width, t->height);
    if (ex->nviews == ex->cap_views) {
        // The list grows 16, 32, 64 and so on. realloc may move it, so pointers into ex->views do
        // not survive this call.
        int cap = ex->cap_views ? ex->cap_views * 2 : 16;
        VkExecView *grown = (VkExecView *)realloc(ex->views, (size_t)cap * sizeof *grown);
        if (!grown)
            rt_fatal("vk: out of memory");
        ex->views = grown;
        ex->cap_views = cap;
    }
    ex->views[ex->nviews++] = {t->image, t->format,     t->view_type, t->aspect,
                               t->level, t->base_layer, t->layers,    view};
    return view;
}

static VkImageView view_of(VkExec *ex, int slot, const VkExecTarget *t)
{
    // Substitutes get views from the list in ex; other targets go through the texture's own image
    // record. pass_open holds the texture lock here.
    if (slot < DEPTH_SLOT && has_substitute[slot])
        return submission_view(ex, t);
    return vk_exec_target_view(t->img, t->format, t->view_type, t->aspect, t->level, t->base_layer,
                               t->layers, t->blocks);
}

// --- the full barrier ---

static void image_barrier(VkImageMemoryBarrier2 *b, VkImage image, VkImageAspectFlags aspect,
                          VkImageLayout from, VkImageLayout to)
{
    *b = VkImageMemoryBarrier2{};
    b->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b->srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->oldLayout = from;
    b->newLayout = to;
    b->srcQueueFamilyIndex = b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->image = image;
    // Covers all mips and layers, which is why one layout per image is enough for the tracking in
    // fbl_img.
    b->subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
}

static int listed(const VkImage *list, int n, VkImage image)
{
    for (int i = 0; i < n; i++)
        if (list[i] == image)
            return 1;
    return 0;
}

void barrier_to(VkExec *ex, const VkImage *want, const VkImageAspectFlags *aspects, int nwant)
{
    // Layout changes are not possible while the images are being rendered to, so an open pass is
    // closed first.
    vk_exec_pass_end(ex);
    // Room for the worst case: 9 images leaving the feedback layout and 9 others entering it.
    VkImageMemoryBarrier2 images[18];
    int changes = 0;
    // Only differences are recorded. If A and B are listed and B and C are wanted, A goes to
    // general, C goes to feedback and B is untouched.
    for (int i = 0; i < ex->nfbl; i++)
        if (!listed(want, nwant, ex->fbl_img[i]))
            image_barrier(&images[changes++], ex->fbl_img[i], ex->fbl_aspect[i], FEEDBACK,
                          VK_IMAGE_LAYOUT_GENERAL);
    for (int i = 0; i < nwant; i++)
        if (!listed(ex->fbl_img, ex->nfbl, want[i]))
            image_barrier(&images[changes++], want[i], aspects[i], VK_IMAGE_LAYOUT_GENERAL,
                          FEEDBACK);
    // The list is replaced only now, because both loops above compare against the old one.
    for (int i = 0; i < nwant; i++) {
        ex->fbl_img[i] = want[i];
        ex->fbl_aspect[i] = aspects[i];
    }
    ex->nfbl = nwant;
    // barrier_at equal to recorded means nothing was recorded since the last full barrier, so
    // another would order nothing new. A layout change must still go out.
    if ((int64_t)ex->recorded == ex->barrier_at && !changes)
        return;
    vk_exec_frame.fb_layouts += (uint64_t)changes;
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = (uint32_t)changes;
    di.pImageMemoryBarriers = images;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    // Taken after the count includes the barrier itself; otherwise the test above could not match.
    ex->barrier_at = (int64_t)ex->recorded;
}

void vk_exec_barrier(VkExec *ex)
{
    // Wanting no images sends every listed one back to the general layout.
    barrier_to(ex, nullptr, nullptr, 0);
}

// --- passes ---

// The images of the bound targets the game samples while rendering into them, each once, and
// their slot bits (0 to 7 colour, 8 depth).
typedef struct Wanted {
    VkImage img[9];
    VkImageAspectFlags aspect[9];
    int n;
    uint32_t mask;
} Wanted;

static void wanted_of(VkExec *ex, Wanted *w)
{
    resolve_rt(ex);
    w->n = 0;
    w->mask = 0;
    for (int slot = 0; slot <= DEPTH_SLOT; slot++) {
        if (slot < DEPTH_SLOT && slot >= (int)ex->pass_ncolor)
            continue;
        const VkExecTarget *t = slot < DEPTH_SLOT ? &ex->color[slot] : &ex->depth;
        // A substitute is a different image from the one the game samples, so it cannot form a
        // feedback loop.
        if (!t->image || !t->img || !t->img->fb_learned || !t->img->fb_usage ||
            (slot < DEPTH_SLOT && has_substitute[slot]))
            continue;
        // Set before the duplicate check: two slots on the same image both need the feedback
        // layout in the pass, but the image needs only one barrier.
        w->mask |= 1u << slot;
        if (listed(w->img, w->n, t->image))
            continue;
        w->img[w->n] = t->image;
        w->aspect[w->n] =
            slot < DEPTH_SLOT ? (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT : t->aspect;
        w->n++;
    }
}

static VkImageLayout layout_for(uint32_t mask, int slot)
{
    return mask & (1u << slot) ? FEEDBACK : VK_IMAGE_LAYOUT_GENERAL;
}

static void attachment(VkRenderingAttachmentInfo *a, VkImageView view, VkImageLayout layout)
{
    *a = VkRenderingAttachmentInfo{};
    a->sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a->imageView = view;
    a->imageLayout = layout;
    // Loading and storing everywhere lets a pass be ended and reopened at any point, for a barrier
    // or a copy, without losing what was drawn.
    a->loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
}

// Opens the pass on the resolved targets with the slots of mask in the feedback layout.
static void pass_open(VkExec *ex, uint32_t mask)
{
    // Remembered so that vk_exec_snap_copy can reopen the pass with the same layouts.
    ex->fbl_mask = mask;
    ex->fb_dirty = 0;
    ex->pass_serial++;
    VkRenderingAttachmentInfo colour[8], depth, stencil;
    vk_texture_lock(); // one hold for all views of the pass
    for (uint32_t i = 0; i < ex->pass_ncolor; i++) {
        const VkExecTarget *t = &ex->color[i];
        // A null view keeps the slot but turns off writes to it.
        attachment(&colour[i], t->image ? view_of(ex, (int)i, t) : VK_NULL_HANDLE,
                   layout_for(mask, (int)i));
    }
    const VkExecTarget *d = &ex->depth;
    VkImageView dview = d->image ? view_of(ex, DEPTH_SLOT, d) : VK_NULL_HANDLE;
    vk_texture_unlock();
    // Depth and stencil share one view, as Vulkan requires when both are attached.
    attachment(&depth, dview, layout_for(mask, DEPTH_SLOT));
    attachment(&stencil, dview, layout_for(mask, DEPTH_SLOT));
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {ex->pass_w, ex->pass_h}};
    ri.layerCount = ex->pass_layers;
    ri.colorAttachmentCount = ex->pass_ncolor;
    ri.pColorAttachments = colour;
    ri.pDepthAttachment = ex->pass_depth ? &depth : nullptr;
    ri.pStencilAttachment = ex->pass_stencil ? &stencil : nullptr;
    rc_vkCmdBeginRendering(ex->cb, &ri);
    vk_exec_frame.passes++;
    ex->recorded++;
    ex->in_pass = 1;
}

void vk_exec_pass_begin(VkExec *ex)
{
    // Calling this with a pass already open does nothing, so callers need not check.
    if (ex->in_pass)
        return;
    Wanted w;
    wanted_of(ex, &w);
    // Must precede pass_open, which names these layouts in its attachments but does not change
    // them.
    barrier_to(ex, w.img, w.aspect, w.n);
    pass_open(ex, w.mask);
}

void vk_exec_pass_end(VkExec *ex)
{
    if (!ex->in_pass)
        return;
    // Runs while rendering is still active; its counterpart at the end runs after the pass is
    // closed and the targets are marked.
    vk_exec_oq_pass_end(ex);
    rc_vkCmdEndRendering(ex->cb);
    ex->recorded++;
    // Cleared before the steps below, so that a barrier recorded from one of them does not enter
    // this function's body again.
    ex->in_pass = 0;
    // The game's texture does not hold the new pixels until this copy, so it covers exactly the
    // layers the pass was bound to.
    for (uint32_t i = 0; i < ex->pass_ncolor; i++)
        if (has_substitute[i] && ex->color[i].image)
            bc_copy_back(ex, &substitute[i], ex->color[i].base_layer, ex->color[i].layers);
    if (vk_dump_armed)
        vk_dump_pass_end(ex);
    // The running frame is stamped frames + 1, which keeps 0 free to mean "never written".
    uint64_t stamp = gfx_counters.frames + 1;
    vk_texture_lock(); // one hold for the marks of all targets
    for (int slot = 0; slot <= DEPTH_SLOT; slot++) {
        const VkExecTarget *t = slot < DEPTH_SLOT ? &ex->color[slot] : &ex->depth;
        if (!t->image)
            continue;
        vk_texture_gpu_written(t->tex);
        frames_note(t, stamp);
    }
    vk_texture_unlock();
    if (ex->fsr3_armed)
        vk_fsr3_resolve(ex);
    vk_exec_oq_after_pass(ex);
}

// --- snapshot copies ---

static void snap_copies(VkExec *ex, const VkExecSnap *s, int n)
{
    // Copies mip 0 and layer 0 of the colour aspect, and expects source and destination in the
    // general layout; both paths of vk_exec_snap_copy see to that.
    for (int i = 0; i < n; i++) {
        VkImageCopy c = {};
        c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.extent = {s[i].w, s[i].h, 1};
        rc_vkCmdCopyImage(ex->cb, s[i].src, VK_IMAGE_LAYOUT_GENERAL, s[i].dst,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        ex->recorded++;
    }
}

static int same_feedback(const VkExec *ex, const Wanted *w)
{
    // Equal counts plus every wanted image being listed means equal sets, because neither list
    // holds duplicates. The order does not matter.
    if (w->n != ex->nfbl)
        return 0;
    for (int i = 0; i < w->n; i++)
        if (!listed(ex->fbl_img, ex->nfbl, w->img[i]))
            return 0;
    return 1;
}

static VkImageAspectFlags feedback_aspect(const VkExec *ex, VkImage image)
{
    for (int i = 0; i < ex->nfbl; i++)
        if (ex->fbl_img[i] == image)
            return ex->fbl_aspect[i];
    return 0;
}

// Moves the snapshot sources in the feedback layout to the general layout or back; the count.
static int sources_layout(VkExec *ex, const VkExecSnap *s, int n, int back)
{
    VkImageMemoryBarrier2 b[8];
    int k = 0;
    for (int i = 0; i < n && k < 8; i++) {
        VkImageAspectFlags aspect = feedback_aspect(ex, s[i].src);
        // Sources outside the feedback list are already in the general layout and need no image
        // barrier.
        if (!aspect)
            continue;
        image_barrier(&b[k], s[i].src, aspect, back ? VK_IMAGE_LAYOUT_GENERAL : FEEDBACK,
                      back ? FEEDBACK : VK_IMAGE_LAYOUT_GENERAL);
        // On the way back the image has only been read by the copy, so it is enough to hold up the
        // attachment stages that use it next.
        if (back) {
            b[k].srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            b[k].srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            b[k].dstStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            b[k].dstAccessMask =
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        } else {
            b[k].dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            b[k].dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        }
        k++;
    }
    const VkPipelineStageFlags2 tests_out = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkMemoryBarrier2 mb[2] = {};
    for (VkMemoryBarrier2 &m : mb)
        m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    int nmb = 1;
    if (!back) {
        mb[0].srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        // Reads are included because the copy may overwrite a snapshot that earlier draws still
        // sample.
        mb[0].srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb[0].dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        mb[0].dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    } else {
        nmb = 2;
        // The first barrier makes the new snapshots visible to the following draws. The second
        // keeps those draws from writing the targets before the copies have read them.
        mb[0].srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb[0].srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb[0].dstStageMask = VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT | tests_out;
        mb[0].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb[1].srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        mb[1].srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        mb[1].dstStageMask = tests_out;
        mb[1].dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                              VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    }
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = (uint32_t)nmb;
    di.pMemoryBarriers = mb;
    // k may be 0; the memory barriers are still needed to order the copies.
    di.imageMemoryBarrierCount = (uint32_t)k;
    di.pImageMemoryBarriers = b;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    return k;
}

void vk_exec_snap_copy(VkExec *ex, const VkExecSnap *s, int n, int narrow)
{
    Wanted w;
    wanted_of(ex, &w);
    // The narrow path leaves the feedback list alone, so it is only open when the list already
    // matches what the next pass wants. In both paths a pass is open on return.
    if (!narrow || !same_feedback(ex, &w)) {
        vk_exec_barrier(ex);
        snap_copies(ex, s, n);
        // The copies moved recorded past barrier_at, so barrier_to records a fresh barrier that
        // orders them before the new pass.
        vk_exec_pass_begin(ex);
        return;
    }
    uint32_t mask = ex->fbl_mask;
    vk_exec_pass_end(ex);
    // This call and the one with back set form a pair: the list is not updated between them and is
    // true again only after the second.
    int changes = sources_layout(ex, s, n, 0);
    snap_copies(ex, s, n);
    changes += sources_layout(ex, s, n, 1);
    vk_exec_frame.fb_layouts += (uint64_t)changes;
    pass_open(ex, mask);
}

// --- scissor, recent targets, descriptions ---

VkRect2D vk_exec_scissor(VkExec *ex)
{
    VkRect2D whole = {{0, 0}, {ex->pass_w, ex->pass_h}};
    if (!ex->has_scissor)
        return whole;
    // Vulkan forbids negative scissor offsets, so the left and top are cut at 0 while the far edge
    // stays put: x -10 with width 50 becomes x 0 with width 40. The sums use 64 bits so they
    // cannot overflow.
    int64_t x0 = ex->scissor.x < 0 ? 0 : ex->scissor.x;
    int64_t y0 = ex->scissor.y < 0 ? 0 : ex->scissor.y;
    int64_t x1 = (int64_t)ex->scissor.x + ex->scissor.w;
    int64_t y1 = (int64_t)ex->scissor.y + ex->scissor.h;
    if (x1 > (int64_t)ex->pass_w)
        x1 = ex->pass_w;
    if (y1 > (int64_t)ex->pass_h)
        y1 = ex->pass_h;
    // Nothing is left inside the pass, so an empty rectangle at 0,0 is returned and nothing gets
    // drawn.
    if (x1 <= x0 || y1 <= y0)
        return VkRect2D{};
    return VkRect2D{{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
}

static int written_last_frame(const VkExecTarget *t)
{
    const TargetFrames *e = frames_of(t);
    uint64_t now = gfx_counters.frames;
    // With frames at 41 the running frame stamps 42 and the one before it stamped 41. The target
    // counts if last is 41, or if last is 42 and prev is 41, meaning it has already been written
    // again in this frame.
    return e && (e->last == now || (e->last == now + 1 && e->prev == now));
}

int vk_exec_targets_recent(VkExec *ex, int any)
{
    resolve_rt(ex);
    int bound = 0, recent = 0;
    for (int slot = 0; slot <= DEPTH_SLOT; slot++) {
        if (slot < DEPTH_SLOT && slot >= (int)ex->pass_ncolor)
            continue;
        const VkExecTarget *t = slot < DEPTH_SLOT ? &ex->color[slot] : &ex->depth;
        if (!t->image)
            continue;
        bound++;
        recent += written_last_frame(t);
    }
    // With any set, one recent target is enough; otherwise all bound targets must be recent. With
    // nothing bound both give 0.
    return any ? recent > 0 : bound > 0 && recent == bound;
}

void vk_exec_targets_describe(VkExec *ex, char *out, size_t n)
{
    if (!n)
        return;
    out[0] = 0;
    size_t len = 0;
    // Describes the targets as last resolved, without resolving them here. An entry reads like "c0
    // fmt 37 1280x720 L0 seen 42/41", the last two numbers being last and prev.
    for (int slot = 0; slot <= DEPTH_SLOT; slot++) {
        const VkExecTarget *t = slot < DEPTH_SLOT ? &ex->color[slot] : &ex->depth;
        if (!t->image)
            continue;
        const TargetFrames *e = frames_of(t);
        int k =
            snprintf(out + len, n - len, "%s%c%d fmt %d %ux%u L%u seen %llu/%llu", len ? "; " : "",
                     slot < DEPTH_SLOT ? 'c' : 'd', slot < DEPTH_SLOT ? slot : 0, (int)t->format,
                     t->width, t->height, t->base_layer, (unsigned long long)(e ? e->last : 0),
                     (unsigned long long)(e ? e->prev : 0));
        // snprintf returns the length it wanted, so a value that reaches the remaining space means
        // the text was cut. It is already terminated, and the loop stops there.
        if (k < 0 || (size_t)k >= n - len) {
            len = n - 1;
            break;
        }
        len += (size_t)k;
    }
    if (!len)
        snprintf(out, n, "no targets");
}
