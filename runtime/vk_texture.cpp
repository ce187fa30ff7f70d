// The texture registry: one Vulkan image for every distinct guest texture the replay meets, found
// by the texture's contents (storage address and description, not the address of a tex_t, since
// the replay works on copies of the game's records), and the texture slots through which the
// draw code reaches images. Entries the game released wait in a release list, so a texture made
// again finds its image and content; slots cache their entry and are revalidated by a 12-bit
// generation per address hash, so an unchanged binding costs an array read.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/perf.h"
#include "core/plat_once.h"
#include "core/plat_rmutex.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_texture_internal.h"

enum : uint32_t {
    SLOT_IDS = 1u << 20, // texture slot ids 0 .. 0xFFFFF
    // The slot array starts at this many entries and doubles from there in grow_slots; scomp and
    // sinfo are sized for all of SLOT_IDS instead.
    SLOTS_FIRST = 1024,
    // Has to stay 4096 as long as agen_idx keeps 12 bits. It must be a power of two because
    // readers mask with AGEN_N - 1, and an index must fit the low 16 bits of a sinfo word.
    AGEN_N = 4096, // address generations
    // Once more entries than this wait in the release list, vk_texture_release destroys the oldest
    // ones.
    RELEASED_MAX = 2048,
};
enum : int { LOG_LIMIT = 16 };

// The GPU-only window of memory pools: 0x80_0000_0000 up to 0x8F_FFFF_FFFF.
static int in_gpu_window(uint64_t addr)
{
    // 0x80_0000_0000 >> 36 and 0x8F_FFFF_FFFF >> 36 both give 8, while 0x90_0000_0000 gives 9, so
    // one comparison tests both ends of the window.
    return addr >> 36 == 8;
}

// A slot has two halves: what vk_texture_register stored (t, v, has_view, used) and the answer
// cache_slot worked out from it (ce, cgen, cview, chas_view, cached). ce does not own its entry.
// It has the slot's storage address, so the generation bump in destroy_tex makes the next bind
// resolve again before the old pointer is followed.
typedef struct TexSlot {
    Tex *ce;         // cached entry
    uint32_t cgen;   // address generation when cached
    uint32_t cepoch; // submission epoch of the last check
    view_t cview;    // the view to bind through
    uint8_t chas_view;
    uint8_t cached; // ce (possibly null: nothing to bind) is the answer for cgen
    uint8_t used;
    uint8_t has_view;
    view_t v; // the registered view
    tex_t t;  // the registered texture
} TexSlot;

// Guards the two maps, the release list, the slots and the entries. The agen, slots_gen,
// submit_epoch, sinfo and scomp words are accessed atomically as well, because the token,
// component, generation and epoch queries read them without this lock.
static PlatRMutex tex_lock;
// Maps a whole TexKey, taken as raw bytes, to its Tex. Live and released entries are both in here.
nvn_hmap by_key = {NULL, NULL, sizeof(TexKey), 0, 0};
// Maps a storage address to the newest entry made over it; the other entries of that address
// follow through next_at.
nvn_hmap by_addr = {NULL, NULL, sizeof(uint64_t), 0, 0};
// The head is the entry released longest ago, the tail the latest one; eviction starts at the
// head.
static Tex *rel_head, *rel_tail;
static uint32_t nreleased;
// Change counters indexed by address hash. Two addresses may share a counter, which costs an extra
// resolution of a slot but cannot hide a change.
static uint32_t agen[AGEN_N];
static uint32_t slots_gen = 1;
// Never becomes 0, because a slot's cepoch of 0 stands for "not checked yet".
static uint32_t submit_epoch = 1;
static TexSlot *tslots;
static uint32_t ntslots;
// With serial 5 and index 0x123 the word is 0x50123. A word of 0 means the slot has no
// registration.
static uint64_t *sinfo; // per slot: registration serial << 16 | agen index of its storage
// Skips 0 when it wraps, so the sinfo word of a registered slot is never 0.
static uint32_t reg_serial;
// The component class of each slot: GFX_TEX_UINT, GFX_TEX_SINT or 0 for everything else. It is a
// static array, so it can be read without the lock while tslots is being moved.
static uint8_t scomp[SLOT_IDS];
// -1 until tex_alias_on reads the setting, then 0 or 1. bv3d follows the same pattern.
static int tex_alias = -1;
static int bv3d = -1;
static uint64_t n_slot_checks;
static uint64_t perf_block; // the last 60-frame block whose counters were logged

// Each kind of message has its own count, so a frequent one does not use up the allowance of the
// others.
static int lim_no_format, lim_features, lim_no_layout, lim_pool_alias, lim_create;

// --- locking and small helpers ---------------------------------------------------------------

void vk_texture_lock(void)
{
    plat_rmutex_lock(&tex_lock);
}

void vk_texture_unlock(void)
{
    plat_rmutex_unlock(&tex_lock);
}

void log_limited(int *counter, const char *fmt, ...)
{
    // The count is raised before the test, so calls 1 to 16 are logged and the 17th and later
    // return before any formatting. The atomic add lets callers share a counter without a lock.
    if (__atomic_add_fetch(counter, 1, __ATOMIC_RELAXED) > LOG_LIMIT)
        return;
    // Longer messages are cut to 511 characters by vsnprintf.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rt_log("vk: %s", text);
}

uint32_t agen_idx(uint64_t addr)
{
    // A multiplicative hash: the shift by 52 keeps the top 12 bits of the 64-bit product, giving 0
    // to 4095. Address 1, for example, yields 0x9E3, which is 2531.
    return (uint32_t)((addr * 0x9E3779B97F4A7C15ull) >> 52);
}

void tex_gen_bump(uint64_t addr)
{
    // The release order pairs with the acquire loads in vk_texture_slot_token and
    // vk_texture_by_id_locked. Callers bump after changing which entry an address should resolve
    // to, or just before removing one under the lock.
    __atomic_fetch_add(&agen[agen_idx(addr)], 1, __ATOMIC_RELEASE);
}

void tex_slots_bump(void)
{
    // Covers all slots at once, so a reader can compare one number to learn that no slot has
    // changed since it last looked.
    __atomic_fetch_add(&slots_gen, 1, __ATOMIC_RELEASE);
}

uint64_t tex_storage_size(const Tex *e)
{
    return e->L.size;
}

int tex_alias_on(void)
{
    if (tex_alias < 0) {
        tex_alias = cfg_bool("ZYQ_TEX_ALIAS") != 0;
        rt_log("vk: texture aliases: %s", tex_alias ? "a new image takes the live image's content"
                                                    : "a new image starts empty");
    }
    return tex_alias;
}

void make_key(const tex_t *t, TexKey *key)
{
    // The key map and same_but_swizzle treat the key as plain bytes. Bytes that no assignment
    // below writes must therefore be zero, or equal textures would get different keys.
    memset(key, 0, sizeof *key);
    key->addr = t->mem;
    key->d = t->d;
    // Textures that differ only in depth-stencil mode share one image. binding_view puts the mode
    // back as part of the view.
    key->d.dsmode = 0;
    key->has_layout = t->has_layout;
    memcpy(key->layout, t->layout, sizeof key->layout);
}

static int is_depth_stencil(const TexVkFormat *f)
{
    return f->depth || f->stencil;
}

// --- image creation --------------------------------------------------------------------------

// The image's type, extent and layers, and the view type that samples it whole.
typedef struct TexShape {
    VkImageType type;
    VkImageViewType view_type;
    VkExtent3D extent;
    uint32_t layers;
    int cube; // sampled as a cube (or cube array) when the image is cube compatible
} TexShape;

static TexShape shape_of(const nvn_texdesc *d, const nvn_texlayout *L)
{
    TexShape s = {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, {d->width, d->height, 1}, 1, 0};
    // A layout with a layer count of 0 is treated as having one layer, since an image needs at
    // least one.
    uint32_t layers = L->layers ? L->layers : 1;
    switch (d->target) {
    case NVN_TEXTURE_TARGET_1D:
        s.type = VK_IMAGE_TYPE_1D;
        s.view_type = VK_IMAGE_VIEW_TYPE_1D;
        // Vulkan requires a height of 1 for 1D images, whatever the description holds.
        s.extent.height = 1;
        break;
    case NVN_TEXTURE_TARGET_1D_ARRAY:
        s.type = VK_IMAGE_TYPE_1D;
        s.view_type = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
        s.extent.height = 1;
        s.layers = layers;
        break;
    case NVN_TEXTURE_TARGET_3D:
        s.type = VK_IMAGE_TYPE_3D;
        s.view_type = VK_IMAGE_VIEW_TYPE_3D;
        // The slices go into the extent and layers stays 1, because a 3D image cannot have array
        // layers.
        s.extent.depth = d->depth ? d->depth : 1;
        break;
    case NVN_TEXTURE_TARGET_CUBEMAP:
    case NVN_TEXTURE_TARGET_CUBEMAP_ARRAY:
        s.layers = layers;
        // The view type is still open here: create_info chooses between a cube and a 2D array once
        // it knows whether the image can be cube compatible.
        s.cube = 1;
        break;
    case NVN_TEXTURE_TARGET_2D_ARRAY:
    case NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY:
        s.layers = layers;
        break;
    default: // 2D, 2D_MULTISAMPLE, RECTANGLE
        break;
    }
    // A view of the whole image must cover every layer, so a layered 2D image gets an array view.
    // For cubes this is provisional and create_info replaces it.
    if (s.type == VK_IMAGE_TYPE_2D && s.layers > 1)
        s.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    return s;
}

static uint32_t full_chain(VkExtent3D e)
{
    uint32_t m = e.width > e.height ? e.width : e.height;
    m = m > e.depth ? m : e.depth;
    uint32_t n = 1;
    // Adds one level for each halving of the largest dimension. 256x64x1 halves 8 times down to 1,
    // which gives 9 levels; an extent of zeros still gives 1.
    while (m >>= 1)
        n++;
    return n;
}

static int is_astc(int nvn_format)
{
    // The linear and the sRGB formats are two separate runs of enumerators, so each needs its own
    // range test.
    return (nvn_format >= NVN_FORMAT_RGBA_ASTC_4x4 && nvn_format <= NVN_FORMAT_RGBA_ASTC_12x12) ||
           (nvn_format >= NVN_FORMAT_RGBA_ASTC_4x4_SRGB &&
            nvn_format <= NVN_FORMAT_RGBA_ASTC_12x12_SRGB);
}

static int block_views_3d(void)
{
    if (bv3d < 0) {
        bv3d = rt_knob("BLOCK_VIEWS_3D", "0") != 0;
        rt_log("vk: 3D BC textures %s (ZYQ_BLOCK_VIEWS_3D=%d)",
               bv3d ? "get block views (renderable)" : "have no block views", bv3d);
    }
    return bv3d;
}

// 1 when the device accepts the create info and its limits cover it.
static int image_ok(const VkImageCreateInfo *ii)
{
    VkPhysicalDeviceImageFormatInfo2 fi = {};
    fi.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    fi.format = ii->format;
    fi.type = ii->imageType;
    fi.tiling = VK_IMAGE_TILING_OPTIMAL;
    fi.usage = ii->usage;
    fi.flags = ii->flags;
    VkImageFormatProperties2 fp = {};
    fp.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    if (vkGetPhysicalDeviceImageFormatProperties2(vk_ctx()->phys, &fi, &fp) != VK_SUCCESS)
        return 0;
    const VkImageFormatProperties *p = &fp.imageFormatProperties;
    // The query judges only format, type, tiling, usage and flags. Size, levels, layers and sample
    // count have to be held against the limits it returned.
    return ii->extent.width <= p->maxExtent.width && ii->extent.height <= p->maxExtent.height &&
           ii->extent.depth <= p->maxExtent.depth && ii->mipLevels <= p->maxMipLevels &&
           ii->arrayLayers <= p->maxArrayLayers && (p->sampleCounts & ii->samples);
}

// Block-compressed colour images are made viewable as integer colour where the device allows,
// so the replay can render into them.
static int try_block_views(VkImageCreateInfo *ii, const Tex *e)
{
    int bw = 0, bh = 0;
    nvn_fmt_bpb(e->t.d.format, &bw, &bh);
    int is3d = ii->imageType == VK_IMAGE_TYPE_3D;
    // The views need single-sampled colour in the exact format the guest asked for (f.vk equal to
    // f.ideal), with 4x4 blocks. ASTC is excluded by name because its 4x4 variant would pass the
    // block size test. 3D images take part only when the knob allows it.
    if (ii->samples != VK_SAMPLE_COUNT_1_BIT || is_depth_stencil(&e->f) || e->f.vk != e->f.ideal ||
        bw != 4 || bh != 4 || is_astc(e->t.d.format) || (is3d && !block_views_3d()))
        return 0;
    // The flags are tried on a copy, so a refusal by the device leaves the caller's create info as
    // it was.
    VkImageCreateInfo b = *ii;
    // A block texel view also needs the mutable-format flag, which create_info has already set for
    // colour images. Extended usage lets the image carry attachment usage that its compressed
    // format lacks but an uncompressed view of it has.
    b.flags |= VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    // Lets single slices of the 3D image be rendered through 2D views.
    if (is3d)
        b.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    b.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!image_ok(&b))
        return 0;
    *ii = b;
    return 1;
}

// The create info of an entry's image from its description, format and layout.
static VkImageCreateInfo create_info(Tex *e, TexShape *s)
{
    const nvn_texdesc *d = &e->t.d;
    VkCtx *c = vk_ctx();
    *s = shape_of(d, &e->L);
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = s->type;
    ii.format = e->f.vk;
    ii.extent = s->extent;
    uint32_t levels = d->levels ? d->levels : 1, chain = full_chain(s->extent);
    // A description may ask for more levels than the size allows, which Vulkan rejects. 12 levels
    // on a 256x64 image become 9.
    ii.mipLevels = levels < chain ? levels : chain;
    ii.arrayLayers = s->layers;
    // The Vulkan sample count bits have the value of the count itself, so 2, 4 or 8 can be cast
    // directly; 0 and 1 both mean single-sampled.
    ii.samples = (VkSampleCountFlagBits)(d->samples >= 2 ? d->samples : 1);
    // Vulkan allows only one mip level in a multisampled image.
    if (ii.samples != VK_SAMPLE_COUNT_1_BIT)
        ii.mipLevels = 1;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(c->phys, e->f.vk, &fp);
    VkFormatFeatureFlags feat = fp.optimalTilingFeatures;
    // Transfer and sampled usage are requested for every image; the attachment and storage bits
    // below are added only where the format's features offer them, since one unsupported bit would
    // make image_ok refuse the whole image.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
    int ds = is_depth_stencil(&e->f);
    if (!ds && (feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        ii.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (ds && (feat & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
        ii.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((d->flags & NVN_TEXTURE_FLAGS_IMAGE) && (feat & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) &&
        ii.samples == VK_SAMPLE_COUNT_1_BIT)
        ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;

    // Colour images may be viewed in other formats, while depth and stencil images keep their own.
    if (!ds)
        ii.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // These are Vulkan's conditions for the flag: 2D, square, single-sampled, at least 6 layers.
    // The target is not tested, so an ordinary 2D array that fits can be viewed as a cube too.
    if (ii.samples == VK_SAMPLE_COUNT_1_BIT && s->type == VK_IMAGE_TYPE_2D && s->layers >= 6 &&
        s->extent.width == s->extent.height)
        ii.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    if (s->type == VK_IMAGE_TYPE_3D && (ii.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        ii.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    // A cube target that missed the flag, for example with fewer than 6 layers, is sampled as a 2D
    // array instead.
    if (s->cube) {
        int cube = (ii.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
        if (d->target == NVN_TEXTURE_TARGET_CUBEMAP)
            s->view_type = cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        else
            s->view_type = cube ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    }

    // Has to come after the usage and flags are settled, as it extends them, and before the
    // feedback usage, which is given only to images without block views.
    e->pub.block_views = (uint8_t)try_block_views(&ii, e);
    const VkImageUsageFlags attachments =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (!e->pub.block_views && c->feedback == VK_FEEDBACK_LAYOUT && (ii.usage & attachments)) {
        ii.usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        e->pub.fb_usage = 1;
    }
    return ii;
}

// Binds a texture in the GPU-only window to its pool's own memory: only when the image needs no
// more than the texture's storage (an image needing more would overlay the pool's next bytes,
// whatever lies there), the pool backs all of it, and offset and memory type suit the image.
static int bind_to_pool(Tex *e, VkImage img)
{
    VkCtx *c = vk_ctx();
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(c->device, img, &req);
    if (req.size > e->L.size)
        return 0;
    VkMemSpan sp;
    if (!vk_mem_resolve(e->key.addr, req.size, &sp) || !sp.alloc)
        return 0;
    // The alignment is tested for 0 first, so the remainder never divides by zero.
    if (req.alignment && sp.alloc_offset % req.alignment)
        return 0;
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, sp.alloc, &ai);
    // Each bit of memoryTypeBits stands for one memory type the image accepts. A pool of type 3
    // needs bit 0x8 to be set.
    if (!(req.memoryTypeBits & (1u << ai.memoryType)))
        return 0;
    if (vmaBindImageMemory2(c->vma, sp.alloc, sp.alloc_offset, img, NULL) != VK_SUCCESS)
        return 0;
    // Lets vk_texture_range_gone find this entry when the pool's allocation goes away. e->alloc
    // stays null, because the memory belongs to the pool and not to the entry.
    e->bound_to = sp.alloc;
    e->pub.bound = 1;
    return 1;
}

static void log_create_failed(VkResult r, const nvn_texdesc *d, const VkImageCreateInfo *ii)
{
    log_limited(&lim_create,
                "image creation failed (%d): nvn fmt %#x %ux%ux%u target %d levels %u layers %u",
                (int)r, d->format, ii->extent.width, ii->extent.height, ii->extent.depth, d->target,
                ii->mipLevels, ii->arrayLayers);
}

static int make_image(Tex *e, const VkImageCreateInfo *ii)
{
    VkCtx *c = vk_ctx();
    const nvn_texdesc *d = &e->t.d;
    // Asking first turns an unsupported combination into a logged failure, so no image is created
    // with parameters the device has refused.
    if (!image_ok(ii)) {
        log_create_failed(VK_ERROR_FORMAT_NOT_SUPPORTED, d, ii);
        return 0;
    }
    if (in_gpu_window(e->key.addr)) {
        VkImage img;
        // The image is created without memory because its size, alignment and memory types can be
        // queried only from an existing image. If the pool does not suit, it is destroyed and the
        // path below makes another one with memory of its own.
        if (vkCreateImage(c->device, ii, NULL, &img) == VK_SUCCESS) {
            if (bind_to_pool(e, img)) {
                e->pub.image = img;
                return 1;
            }
            vkDestroyImage(c->device, img, NULL);
        }
        log_limited(
            &lim_pool_alias,
            "texture %#llx (%ux%u fmt %#x) cannot alias its pool memory; own memory instead",
            (unsigned long long)e->key.addr, d->width, d->height, d->format);
    }
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkResult r = vmaCreateImage(c->vma, ii, &ai, &e->pub.image, &e->alloc, NULL);
    if (r != VK_SUCCESS) {
        log_create_failed(r, d, ii);
        return 0;
    }
    return 1;
}

// The pool record of a texture, when its guest object can be read.
static int pool_of(const tex_t *t, pool_t *p)
{
    return t->pool && plat_mem_read(t->pool, p, sizeof *p);
}

// Whether the texture's content lives in CPU-visible guest memory and is uploaded from there.
static int tex_mirrored(const tex_t *t)
{
    // A texture with no address has nothing to upload, and content in the GPU-only window is not
    // visible to the CPU.
    if (!t->mem || in_gpu_window(t->mem))
        return 0;
    // An explicit layout decides the matter alone: neither the pool nor the flags are looked at.
    if (t->has_layout)
        return 1;
    pool_t p;
    // An unreadable pool record counts as no CPU access, so the texture is not mirrored.
    if (!pool_of(t, &p) || !(p.flags & (NVN_POOL_CPU_UNCACHED | NVN_POOL_CPU_CACHED)))
        return 0;
    const int32_t not_mirrored = NVN_TEXTURE_FLAGS_DISPLAY | NVN_TEXTURE_FLAGS_COMPRESSIBLE |
                                 NVN_TEXTURE_FLAGS_ADAPTIVE_ZCULL |
                                 NVN_TEXTURE_FLAGS_DEPTH16_PREFER_FAST_CLEAR |
                                 NVN_TEXTURE_FLAGS_ZCULL_SUPPORT_STENCIL;
    // Any single excluded flag is enough to refuse, as are multisampling, a buffer target, or a
    // format between STENCIL8 and DEPTH32F_STENCIL8.
    return !(t->d.flags & not_mirrored) && t->d.samples <= 1 &&
           t->d.target != NVN_TEXTURE_TARGET_BUFFER &&
           !(t->d.format >= NVN_FORMAT_STENCIL8 && t->d.format <= NVN_FORMAT_DEPTH32F_STENCIL8);
}

static VkImageAspectFlags aspect_of(const TexVkFormat *f)
{
    VkImageAspectFlags a = 0;
    if (f->depth)
        a |= VK_IMAGE_ASPECT_DEPTH_BIT;
    if (f->stencil)
        a |= VK_IMAGE_ASPECT_STENCIL_BIT;
    // A format with neither depth nor stencil is colour; one with both gets both bits.
    return a ? a : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT;
}

static void fill_pub(Tex *e, const VkImageCreateInfo *ii, const TexShape *s)
{
    VkTexImage *p = &e->pub;
    const nvn_texdesc *d = &e->t.d;
    p->format = ii->format;
    p->type = ii->imageType;
    p->view_type = s->view_type;
    p->aspect = aspect_of(&e->f);
    p->usage = ii->usage;
    p->width = ii->extent.width;
    p->height = ii->extent.height;
    p->depth = ii->extent.depth;
    p->levels = ii->mipLevels;
    p->layers = ii->arrayLayers;
    p->samples = ii->samples;
    p->addr = e->key.addr;
    p->alpha_one = e->f.alpha_one;
    memcpy(p->chan, e->f.chan, sizeof p->chan);
    // Four zero fields mean that no swizzle was set, and the identity is stored. If one of them is
    // nonzero, all four are taken as they stand. binding_view applies the same rule, and its
    // comparison with pub.swz depends on the two agreeing.
    if (d->swizzle_r | d->swizzle_g | d->swizzle_b | d->swizzle_a) {
        p->swz[0] = (uint8_t)d->swizzle_r;
        p->swz[1] = (uint8_t)d->swizzle_g;
        p->swz[2] = (uint8_t)d->swizzle_b;
        p->swz[3] = (uint8_t)d->swizzle_a;
    } else {
        const uint8_t identity[4] = {NVN_TEXTURE_SWIZZLE_R, NVN_TEXTURE_SWIZZLE_G,
                                     NVN_TEXTURE_SWIZZLE_B, NVN_TEXTURE_SWIZZLE_A};
        memcpy(p->swz, identity, sizeof p->swz);
    }
    p->mirrored = (uint8_t)tex_mirrored(&e->t);
}

// A format the device can hold, with the features it needs; logged when not.
static int usable_format(const tex_t *t, TexVkFormat *f)
{
    if (!tex_vk_format(t->d.format, f)) {
        log_limited(&lim_no_format, "texture format %#x has no Vulkan format: %s", t->d.format,
                    f->reason ? f->reason : "unknown");
        return 0;
    }
    if (!tex_vk_format_supported(f)) {
        log_limited(&lim_features, "texture format %#x: VkFormat %d lacks features %#x",
                    t->d.format, (int)f->vk, (unsigned)f->need);
        return 0;
    }
    return 1;
}

// Builds an entry and its image but enters it in no map; entry_of does that. Null means there is
// nothing to bind: no device, a buffer target, no usable format, no storage layout, or no image.
static Tex *create_tex(const tex_t *t, const TexKey *key)
{
    // Called before the early returns so that the setting is read on the first attempt, even a
    // failed one. vk_texture_new_submit looks at the variable directly.
    tex_alias_on();
    if (!vk_ctx() || t->d.target == NVN_TEXTURE_TARGET_BUFFER)
        return NULL;
    TexVkFormat f;
    if (!usable_format(t, &f))
        return NULL;
    // Every size of storage, staging and copies comes from this layout, computed from the
    // description alone; a description beyond the console's limits has none.
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    if (!L.bpb || !L.size) {
        log_limited(&lim_no_layout,
                    "texture %#llx (%ux%ux%u fmt %#x target %d): no storage layout; left out",
                    (unsigned long long)t->mem, t->d.width, t->d.height, t->d.depth, t->d.format,
                    t->d.target);
        return NULL;
    }
    // The zeroed block is the starting state the rest relies on: not uploaded, not released, in no
    // list, and with write and freshness fences of 0.
    Tex *e = (Tex *)calloc(1, sizeof *e);
    if (!e)
        rt_fatal("vk: out of memory for a texture");
    e->key = *key;
    e->t = *t;
    e->f = f;
    e->L = L;
    TexShape s;
    // Reads e->t, e->f and e->L, so those have to be filled in first. It also sets block_views and
    // fb_usage in e->pub, and fill_pub below leaves them alone.
    VkImageCreateInfo ii = create_info(e, &s);
    if (!make_image(e, &ii)) {
        free(e);
        return NULL;
    }
    fill_pub(e, &ii, &s);
    // With aliases on, the image is left in its undefined layout here, and entry_of passes the
    // entry to alias_settle right afterwards.
    if (!tex_alias_on())
        init_image(e);
    perf_count(PERF_CNT_TEX_NEW);
    return e;
}

static int is_block_compressed(VkFormat f)
{
    // The first range runs from BC1 through ETC2 and EAC to LDR ASTC, which are consecutive in
    // VkFormat. The HDR ASTC formats came with an extension and are numbered separately.
    return (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
           (f >= VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK && f <= VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK);
}

static VkImageSubresourceRange whole(const Tex *e)
{
    return {e->pub.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
}

void init_image(Tex *e)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // The undefined old layout is valid for a new image and discards its contents. The commands
    // below then name GENERAL, the layout this barrier leaves the image in.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = e->pub.image;
    b.subresourceRange = whole(e);
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
    VkImageSubresourceRange r = whole(e);
    int cleared = 0;
    if (is_depth_stencil(&e->f)) {
        // Depth and stencil are set to 0 in every case, without asking vk_fix_zero as the colour
        // path does.
        VkClearDepthStencilValue z = {0.0f, 0};
        vkCmdClearDepthStencilImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &r);
        cleared = 1;
    } else if (vk_fix_zero() && !e->pub.bound && !e->pub.mirrored &&
               !is_block_compressed(e->pub.format)) {
        VkClearColorValue z = {};
        vkCmdClearColorImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &r);
        cleared = 1;
    }
    // Without a clear there are no writes to wait for, and the layout barrier above already orders
    // later commands.
    if (cleared)
        vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    vk_upload_end();
}

// --- entries ---------------------------------------------------------------------------------

static void rel_unlink(Tex *e)
{
    (e->rel_prev ? e->rel_prev->rel_next : rel_head) = e->rel_next;
    (e->rel_next ? e->rel_next->rel_prev : rel_tail) = e->rel_prev;
    // Clearing the links keeps a later append or unlink from following old neighbours. The entry
    // must be in the list when this runs, or nreleased would drop below the true count; callers
    // test released first.
    e->rel_prev = e->rel_next = NULL;
    nreleased--;
}

static void rel_append(Tex *e)
{
    e->rel_prev = rel_tail;
    e->rel_next = NULL;
    (rel_tail ? rel_tail->rel_next : rel_head) = e;
    rel_tail = e;
    nreleased++;
}

// Takes an entry back into use. The bumps matter because a slot may have settled on another live
// entry of the same address while this one was released; it now has to find its exact match again.
static void revive(Tex *e)
{
    e->released = 0;
    rel_unlink(e);
    tex_slots_bump();
    tex_gen_bump(e->key.addr);
}

// The entries the last lookups found. The replay looks up the same few targets again and again
// (when it binds them, clears them and ends their passes); an entry whose guest record equals the
// one looked up has that record's key, so it is the entry the key map holds, without the key's
// hash. destroy_tex forgets an entry here before it is freed.
enum { RECENT_ENTRIES = 4 };
static Tex *recent[RECENT_ENTRIES];
// Runs on and is reduced modulo 4 at use, so the notes replace each other in turn. 4 divides 2^32,
// so wrapping keeps the order.
static unsigned recent_next;

// The two records are equal byte for byte: sixteen words compared without a call or a branch per
// word.
static int same_record(const tex_t *a, const tex_t *b)
{
    static_assert(sizeof(tex_t) % 8 == 0, "records are compared as words");
    const uint8_t *pa = (const uint8_t *)a, *pb = (const uint8_t *)b;
    uint64_t diff = 0;
    for (size_t i = 0; i < sizeof(tex_t); i += 8) {
        uint64_t x, y;
        // Copying through memcpy reads the words without any demand on alignment or type aliasing.
        memcpy(&x, pa + i, 8);
        memcpy(&y, pb + i, 8);
        // XOR leaves a nonzero bit wherever two words differ and OR collects them, so diff stays 0
        // only if all the words match.
        diff |= x ^ y;
    }
    return diff == 0;
}

static Tex *recent_find(const tex_t *t)
{
    // The address comparison rejects most candidates cheaply. The full comparison includes fields
    // the key leaves out, such as dsmode, so a record that differs only there misses here and is
    // found through the key map.
    for (Tex *e : recent)
        if (e && e->t.mem == t->mem && same_record(&e->t, t))
            return e;
    return NULL;
}

static void recent_note(Tex *e)
{
    // An entry is noted once at most, so a repeated lookup does not push the others out.
    for (Tex *r : recent)
        if (r == e)
            return;
    recent[recent_next++ % RECENT_ENTRIES] = e;
}

static void recent_forget(const Tex *e)
{
    // Iterates by reference so that the array element itself is cleared, not a copy of it.
    for (Tex *&r : recent)
        if (r == e)
            r = NULL;
}

// Finds or creates the entry of a guest record, trying the recent entries, then the key map, then
// create_tex. It takes a released entry back into use on the way. The texture lock must be held,
// and null comes back for a record without an address or one that can have no image.
Tex *entry_of(const tex_t *t)
{
    if (!t || !t->mem)
        return NULL;
    Tex *e = recent_find(t);
    if (e) {
        if (e->released)
            revive(e);
        return e;
    }
    TexKey key;
    make_key(t, &key);
    e = (Tex *)nvn_hm_get(&by_key, &key);
    if (e) {
        if (e->released)
            revive(e);
        // Fields outside the key may have changed since the last lookup. Storing the record as it
        // is now also lets recent_find match it next time.
        e->t = *t;
        recent_note(e);
        return e;
    }
    e = create_tex(t, &key);
    if (!e)
        return NULL;
    // Runs before the new entry enters the maps, so a search by address at this point meets only
    // the older entries over that storage.
    alias_settle(e);
    // The new entry becomes the head of its address chain, and the former head, or null, follows
    // it.
    e->next_at = (Tex *)nvn_hm_get(&by_addr, &key.addr);
    nvn_hm_put(&by_addr, &key.addr, e);
    nvn_hm_put(&by_key, &key, e);
    // A slot that cached "nothing to bind" or another entry for this address has to resolve again
    // now that an exact one exists.
    tex_slots_bump();
    tex_gen_bump(key.addr);
    e->t = *t;
    recent_note(e);
    return e;
}

static void unlink_at(Tex *e)
{
    Tex *head = (Tex *)nvn_hm_get(&by_addr, &e->key.addr);
    // The map holds only the head of a chain. Removing the head therefore puts its successor in
    // the map, or deletes the address when there is none.
    if (head == e) {
        if (e->next_at)
            nvn_hm_put(&by_addr, &e->key.addr, e->next_at);
        else
            nvn_hm_del(&by_addr, &e->key.addr);
        return;
    }
    // Looks for the predecessor, since the chain is linked in one direction. An entry that is not
    // in the chain leaves it unchanged.
    for (Tex *p = head; p; p = p->next_at) {
        if (p->next_at == e) {
            p->next_at = e->next_at;
            return;
        }
    }
}

// Removes an entry from every place that can point to it and then frees it. It deletes from the
// key map, so a caller that goes through all entries works on the array from all_entries and not
// on the map itself.
void destroy_tex(Tex *e)
{
    recent_forget(e);
    if (e->listed)
        own_remove(e);
    // Slots still hold this entry in ce. The bumps make them resolve again at their next bind
    // rather than use freed memory.
    tex_slots_bump();
    tex_gen_bump(e->key.addr);
    nvn_hm_del(&by_key, &e->key);
    unlink_at(e);
    if (e->released)
        rel_unlink(e);
    vk_exec_image_gone(e->pub.image);
    // The image and its allocation are handed over instead of being destroyed here. For a
    // pool-bound image e->alloc is null, so the pool keeps its memory.
    vk_defer_image(e->pub.image, e->alloc);
    free(e);
}

// Every entry of the registry, released ones included, in an array the caller frees.
static Tex **all_entries(uint32_t *n)
{
    // The extra element keeps the size above zero for an empty registry, so a null result can only
    // mean that memory ran out.
    Tex **list = (Tex **)malloc(((size_t)by_key.n + 1) * sizeof *list);
    if (!list)
        rt_fatal("vk: out of memory for the texture list");
    uint32_t k = 0;
    for (uint32_t i = 0; i < by_key.cap; i++)
        if (by_key.vals[i])
            list[k++] = (Tex *)by_key.vals[i];
    *n = k;
    return list;
}

// Within one recording a use asks the change tracking (a system call) only while nothing else
// can have told: a later use of the same recording finds the storage as the first one did unless
// a write was stamped on it since (by the host, a GPU write-back or another check). CPU writes
// the tracking has not reported yet are taken up by the next submission, as the bindings' check
// once per submission does.
static void make_fresh_for_use(Tex *e)
{
    uint64_t fence = vk_exec_recording_fence();
    // The check is skipped only if all of this holds: a recording is open, the entry was found
    // fresh in that same recording, it has been uploaded, the GPU does not own it, and no write
    // was stamped on its storage after wgen.
    if (fence && e->fresh_fence == fence && e->uploaded && e->pub.mirrored && !e->pub.gpu_owned &&
        vk_mem_stamped_after(e->key.addr, tex_storage_size(e), e->wgen) == 0)
        return;
    // A negative result is stored as fence 0, which never matches an open recording, so the next
    // use asks again.
    e->fresh_fence = make_fresh(e) >= 0 ? fence : 0;
}

const VkTexImage *vk_texture_get(const tex_t *t)
{
    if (!t || !t->mem)
        return NULL;
    vk_texture_lock();
    Tex *e = entry_of(t);
    if (e)
        make_fresh_for_use(e);
    vk_texture_unlock();
    // The pointer leads into the entry itself and is returned after unlocking. It stays valid only
    // until destroy_tex frees the entry.
    return e ? &e->pub : NULL;
}

void vk_texture_gpu_written(const tex_t *t)
{
    if (!t || !t->mem)
        return;
    vk_exec_frame_written(t);
    vk_texture_lock();
    Tex *e = entry_of(t);
    if (e) {
        // Comes before gpu_owned is set, because check_slot no longer compares an owned entry with
        // guest memory and a pending CPU write would be missed there.
        make_fresh(e);
        e->pub.gpu_owned = 1;
        uint64_t fence = vk_exec_recording_fence();
        // The write fence only moves forward; outside a recording the fence is 0 and leaves it as
        // it was.
        if (fence > e->wr_fence)
            e->wr_fence = fence;
        if (e->pub.mirrored)
            mark_gpu_written_as(e, fence, ++gpu_writes);
    }
    vk_texture_unlock();
}

void vk_texture_release(const tex_t *t)
{
    if (!t || !t->mem)
        return;
    TexKey key;
    make_key(t, &key);
    vk_texture_lock();
    // Looks in the key map directly, because entry_of would create an image for a texture never
    // seen or take a released one back into use.
    Tex *e = (Tex *)nvn_hm_get(&by_key, &key);
    if (e && !e->released) {
        e->released = 1;
        rel_append(e);
        tex_slots_bump();
        tex_gen_bump(e->key.addr);
        // The entry just released is at the tail, so eviction at the head reaches the older ones
        // first. With 2049 waiting, one is destroyed.
        while (nreleased > RELEASED_MAX)
            destroy_tex(rel_head);
    }
    vk_texture_unlock();
}

void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc)
{
    vk_texture_jobs_wait();
    vk_texture_lock();
    uint32_t n;
    Tex **list = all_entries(&n);
    for (uint32_t i = 0; i < n; i++) {
        Tex *e = list[i];
        // The offset is compared with size so that lo + size cannot overflow. For lo 0x1000 and
        // size 0x100, address 0x10FF matches and 0x1100 does not. The allocation test also catches
        // images bound to that memory from an address outside the range.
        if ((e->key.addr >= lo && e->key.addr - lo < size) || (alloc && e->bound_to == alloc))
            destroy_tex(e);
    }
    free(list);
    vk_texture_unlock();
}

// --- slots -----------------------------------------------------------------------------------

static int component_of(VkFormat f, VkImageAspectFlags aspect, int stencil_selected)
{
    // Stencil values are read as unsigned integers. A combined format gives them only when stencil
    // is selected and depth, class 0, otherwise; a stencil-only format has nothing else to read.
    if (aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        if (stencil_selected || !(aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
            return GFX_TEX_UINT;
        return 0;
    }
    if (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
        return 0;
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return GFX_TEX_UINT;
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_A2B10G10R10_SINT_PACK32:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return GFX_TEX_SINT;
    default:
        return 0;
    }
}

// Predicts the class from the description at registration, before an image need exist. cache_slot
// corrects it once the slot has an entry.
static int registered_component(const tex_t *t, const view_t *v)
{
    TexVkFormat f;
    if (t->d.target == NVN_TEXTURE_TARGET_BUFFER || !tex_vk_format(t->d.format, &f))
        return 0;
    // A mode set in the view takes precedence over the one in the texture.
    uint32_t dsmode = v && v->set_dsmode ? v->dsmode : t->d.dsmode;
    return component_of(f.vk, aspect_of(&f), dsmode == NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL);
}

static void grow_slots(uint32_t id)
{
    if (id < ntslots)
        return;
    uint32_t n = ntslots ? ntslots : SLOTS_FIRST;
    // Doubles until the id fits: for id 5000 the count goes 1024, 2048, 4096, 8192.
    while (n <= id)
        n *= 2;
    TexSlot *p = (TexSlot *)realloc(tslots, (size_t)n * sizeof *p);
    if (!p)
        rt_fatal("vk: out of memory for texture slots");
    // New slots must read as unused, and realloc leaves the added part uninitialised. The array
    // may also have moved, so pointers to slots are not valid across a call.
    memset(p + ntslots, 0, (size_t)(n - ntslots) * sizeof *p);
    tslots = p;
    ntslots = n;
}

// The slot tokens are made by the first registration: readers that find none know no slot is
// registered.
static PlatOnce tex_once;

static void tex_init(void)
{
    uint64_t *s = (uint64_t *)calloc(SLOT_IDS, sizeof *s);
    if (!s)
        rt_fatal("vk: out of memory for texture slot tokens");
    // The release store pairs with the acquire load in vk_texture_slot_token: a reader that sees
    // the pointer also sees the zeroed words.
    __atomic_store_n(&sinfo, s, __ATOMIC_RELEASE);
}

void vk_texture_register(int id, const tex_t *t, const view_t *v)
{
    if (id < 0 || (uint32_t)id >= SLOT_IDS)
        rt_fatal("vk: texture slot %d out of range", id);
    // A null texture leaves an earlier registration of the slot in place.
    if (!t)
        return;
    vk_texture_lock();
    grow_slots((uint32_t)id);
    plat_once(&tex_once, tex_init);
    TexSlot *s = &tslots[id];
    s->t = *t;
    s->used = 1;
    // Drops the earlier answer, so the next bind goes through cache_slot even if the address
    // generation has not moved.
    s->ce = NULL;
    s->cached = 0;
    __atomic_store_n(&scomp[id], (uint8_t)registered_component(t, v), __ATOMIC_RELAXED);
    tex_slots_bump();
    if (!++reg_serial)
        reg_serial = 1;
    // The new serial changes the slot's token even when the same texture is registered again.
    __atomic_store_n(&sinfo[id], (uint64_t)reg_serial << 16 | agen_idx(t->mem), __ATOMIC_RELEASE);
    if (v)
        s->v = *v;
    else
        memset(&s->v, 0, sizeof s->v);
    s->has_view = v != NULL;
    vk_texture_unlock();
}

int vk_texture_slot_component(int id)
{
    if (id < 0 || (uint32_t)id >= SLOT_IDS)
        return 0;
    return __atomic_load_n(&scomp[id], __ATOMIC_RELAXED);
}

uint32_t vk_texture_slots_gen(void)
{
    return __atomic_load_n(&slots_gen, __ATOMIC_ACQUIRE);
}

uint64_t vk_texture_slot_token(int id)
{
    if (id < 0 || (uint32_t)id >= SLOT_IDS)
        return 0;
    uint64_t *s = __atomic_load_n(&sinfo, __ATOMIC_ACQUIRE);
    if (!s)
        return 0;
    uint64_t w = __atomic_load_n(&s[id], __ATOMIC_ACQUIRE);
    // The slot was never registered, or its registration was cleared at shutdown.
    if (!w)
        return 0;
    uint32_t g = __atomic_load_n(&agen[w & (AGEN_N - 1)], __ATOMIC_ACQUIRE);
    // Serial 5 with generation 7 gives 0x500000007. The token changes on a new registration and on
    // a bump of the storage's counter. It is never 0 for a registered slot, since the serial is
    // not.
    return (w >> 16) << 32 | g;
}

// Keys that differ at most in the swizzle fields.
static int same_but_swizzle(const TexKey *a, const TexKey *b)
{
    // Works on copies, as the swizzle fields are zeroed before the byte comparison.
    TexKey x = *a, y = *b;
    x.d.swizzle_r = x.d.swizzle_g = x.d.swizzle_b = x.d.swizzle_a = 0;
    y.d.swizzle_r = y.d.swizzle_g = y.d.swizzle_b = y.d.swizzle_a = 0;
    return memcmp(&x, &y, sizeof x) == 0;
}

static int same_shape(const TexKey *a, const TexKey *b)
{
    // Looser than the key: swizzle, flags and the explicit layout may differ.
    return a->addr == b->addr && a->d.target == b->d.target && a->d.format == b->d.format &&
           a->d.samples == b->d.samples && a->d.width == b->d.width && a->d.height == b->d.height &&
           a->d.depth == b->d.depth && a->d.levels == b->d.levels;
}

// The entry a slot binds: its exact one when live; else a live one over the same address
// (another swizzle, then the same shape, then any); else the exact one although released; else
// a new one.
static Tex *slot_resolve(const TexSlot *s)
{
    TexKey key;
    make_key(&s->t, &key);
    Tex *exact = (Tex *)nvn_hm_get(&by_key, &key);
    if (exact && !exact->released)
        return exact;
    Tex *swizzled = NULL, *shaped = NULL, *live = NULL;
    // One pass over the address chain notes the first live candidate of each kind; the choice
    // between them comes afterwards. New entries go to the front, so the newest wins within a
    // kind.
    for (Tex *p = (Tex *)nvn_hm_get(&by_addr, &key.addr); p; p = p->next_at) {
        if (p->released)
            continue;
        if (!swizzled && same_but_swizzle(&p->key, &key))
            swizzled = p;
        if (!shaped && same_shape(&p->key, &key))
            shaped = p;
        if (!live)
            live = p;
    }
    if (swizzled || shaped || live)
        return swizzled ? swizzled : shaped ? shaped : live;
    // It stays in the release list, because binding through a slot does not revive it. If it is
    // evicted later, the bump in destroy_tex makes the slot resolve again.
    if (exact)
        return exact;
    return s->t.mem ? entry_of(&s->t) : NULL;
}

// The view a slot binds its entry through: the registered one, with the description's swizzle
// where the entry was found through another swizzle, and stencil selected where the description
// asks for it.
static void binding_view(TexSlot *s, const Tex *e)
{
    s->cview = s->v;
    s->chas_view = s->has_view;
    const nvn_texdesc *d = &s->t.d;
    uint8_t swz[4] = {(uint8_t)d->swizzle_r, (uint8_t)d->swizzle_g, (uint8_t)d->swizzle_b,
                      (uint8_t)d->swizzle_a};
    if (!(swz[0] | swz[1] | swz[2] | swz[3])) {
        swz[0] = NVN_TEXTURE_SWIZZLE_R;
        swz[1] = NVN_TEXTURE_SWIZZLE_G;
        swz[2] = NVN_TEXTURE_SWIZZLE_B;
        swz[3] = NVN_TEXTURE_SWIZZLE_A;
    }
    // A swizzle set by the registered view wins. Otherwise one is added only if the image was made
    // with a different swizzle than this description asks for.
    if (!(s->has_view && s->v.set_swizzle) && memcmp(swz, e->pub.swz, 4) != 0) {
        s->cview.set_swizzle = 1;
        memcpy(s->cview.swz, swz, 4);
        s->chas_view = 1;
    }
    // The key leaves dsmode out, so the shared image does not know about this selection and the
    // view has to carry it.
    if (d->dsmode == NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL && !(s->has_view && s->v.set_dsmode)) {
        s->cview.set_dsmode = 1;
        s->cview.dsmode = NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL;
        s->chas_view = 1;
    }
}

// Resolves the slot and caches the answer under the address generation as it stands after the
// resolution (which may have created the entry).
static void cache_slot(uint32_t id, TexSlot *s)
{
    Tex *e = slot_resolve(s);
    s->ce = e;
    s->cgen = __atomic_load_n(&agen[sinfo[id] & (AGEN_N - 1)], __ATOMIC_ACQUIRE);
    s->cached = 1;
    // No epoch is 0, so check_slot will look at the newly cached entry in this same bind.
    s->cepoch = 0;
    // Having nothing to bind is cached as well, which spares the search until the address
    // generation changes.
    if (!e) {
        s->cview = s->v;
        s->chas_view = s->has_view;
        return;
    }
    binding_view(s, e);
    int stencil = s->chas_view && s->cview.set_dsmode &&
                  s->cview.dsmode == NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL;
    uint8_t c = (uint8_t)component_of(e->pub.format, e->pub.aspect, stencil);
    // The class from registration can be wrong, for example when the slot resolved to a live entry
    // of another format. Bumping slots_gen tells readers to ask for the component again.
    if (c != __atomic_load_n(&scomp[id], __ATOMIC_RELAXED)) {
        __atomic_store_n(&scomp[id], c, __ATOMIC_RELAXED);
        tex_slots_bump();
    }
}

// Once per submission epoch: a mirrored entry the GPU does not own is checked against guest
// memory and uploaded again when its storage changed.
static void check_slot(TexSlot *s)
{
    Tex *e = s->ce;
    if (s->cepoch == submit_epoch || !e)
        return;
    s->cepoch = submit_epoch;
    // Another slot bound to the same entry has already checked it in this epoch.
    if (e->checked == submit_epoch && e->uploaded)
        return;
    if (e->pub.mirrored && !e->pub.gpu_owned) {
        n_slot_checks++;
        uint64_t now;
        int ch = vk_mem_changed_snap(e->key.addr, tex_storage_size(e), e->uploaded ? e->wgen : 0,
                                     submit_epoch, &now);
        e->last_ch = ch;
        // The generation comes from the query made before the upload, so wgen does not cover
        // writes that arrive while the upload is reading.
        e->wgen = now;
        if (!e->uploaded || ch)
            upload(e);
    }
    e->checked = submit_epoch;
}

// The caller must hold the texture lock. While the address generation stands, a bind costs the
// comparison below and the once-per-epoch check; otherwise the slot is resolved again.
const VkTexImage *vk_texture_by_id_locked(int id, view_t *view, int *has_view)
{
    if (id < 0 || (uint32_t)id >= ntslots || !tslots[id].used)
        return NULL;
    TexSlot *s = &tslots[id];
    // sinfo exists here, because a slot becomes used only in vk_texture_register, which creates
    // the array first.
    uint32_t g = __atomic_load_n(&agen[sinfo[id] & (AGEN_N - 1)], __ATOMIC_ACQUIRE);
    if (!s->cached || g != s->cgen)
        cache_slot((uint32_t)id, s);
    check_slot(s);
    // The adjusted view makes sense only together with its flag, so it is given only to callers
    // that take both. A caller passing one pointer gets the registered value.
    if (view && has_view) {
        *view = s->cview;
        *has_view = s->chas_view;
    } else if (view) {
        *view = s->v;
    } else if (has_view) {
        *has_view = s->has_view;
    }
    if (vk_capture_on && s->ce)
        vk_capture_texture(&s->ce->pub);
    return s->ce ? &s->ce->pub : NULL;
}

const VkTexImage *vk_texture_by_id(int id, view_t *view, int *has_view)
{
    vk_texture_lock();
    const VkTexImage *img = vk_texture_by_id_locked(id, view, has_view);
    vk_texture_unlock();
    return img;
}

int vk_texture_slot_swz(int id, uint8_t swz[4])
{
    vk_texture_lock();
    int ok = id >= 0 && (uint32_t)id < ntslots && tslots[id].used;
    if (ok) {
        // Returns the registered fields as they are: an unset swizzle comes back as four zeros and
        // not as the identity that binding_view uses.
        const nvn_texdesc *d = &tslots[id].t.d;
        swz[0] = (uint8_t)d->swizzle_r;
        swz[1] = (uint8_t)d->swizzle_g;
        swz[2] = (uint8_t)d->swizzle_b;
        swz[3] = (uint8_t)d->swizzle_a;
    }
    vk_texture_unlock();
    return ok;
}

// --- epochs, fences and statistics ------------------------------------------------------------

uint32_t vk_texture_epoch(void)
{
    return __atomic_load_n(&submit_epoch, __ATOMIC_ACQUIRE);
}

static double mib(uint64_t bytes)
{
    return (double)bytes / (1024.0 * 1024.0);
}

static double ms(uint64_t ns)
{
    return (double)ns / 1e6;
}

// The counters of the last 60 frames, with the perf trace; cleared once logged.
static void log_perf_block(void)
{
    // Frames 0 to 59 are block 0, the initial value of perf_block, so the first report comes at
    // frame 60. Submissions within a block that was already logged return at once.
    uint64_t block = gfx_counters.frames / 60;
    if (block == perf_block)
        return;
    perf_block = block;
    unsigned long long frame = (unsigned long long)(block * 60);
    rt_log("perf: frame %llu: texture aliases: content copied %llu, filled from storage %llu, left "
           "uninitialised %llu, stale source %llu refused, %llu copied",
           frame, (unsigned long long)n_alias_copied, (unsigned long long)n_alias_upload,
           (unsigned long long)n_alias_uninit, (unsigned long long)n_alias_stale,
           (unsigned long long)n_alias_stale_copied);
    rt_log("perf: frame %llu: texture re-uploads %llu (%.1f MiB, %.2f ms), after WriteTexels %llu "
           "(%.1f MiB, %.2f ms)",
           frame, (unsigned long long)ru_n, mib(ru_bytes), ms(ru_ns), (unsigned long long)ru_wt_n,
           mib(ru_wt_bytes), ms(ru_wt_ns));
    uint64_t checks, calls, untracked;
    vk_mem_snap_stats(&checks, &calls, &untracked);
    rt_log("perf: frame %llu: binding storage checks %llu (texture %llu), write-watch snapshot "
           "queries %llu, untracked %llu",
           frame, (unsigned long long)checks, (unsigned long long)n_slot_checks,
           (unsigned long long)calls, (unsigned long long)untracked);
    n_alias_copied = n_alias_upload = n_alias_uninit = n_alias_stale = n_alias_stale_copied = 0;
    ru_n = ru_bytes = ru_ns = ru_wt_n = ru_wt_bytes = ru_wt_ns = 0;
    n_slot_checks = 0;
}

void vk_texture_new_submit(void)
{
    vk_texture_lock();
    // After 0xFFFFFFFF the sum wraps to 0 and 1 is stored instead, keeping 0 free for "not
    // checked".
    uint32_t next = submit_epoch + 1;
    __atomic_store_n(&submit_epoch, next ? next : 1, __ATOMIC_RELEASE);
    // Tests the variable and not tex_alias_on, so a submission before the first texture does not
    // read the setting.
    if ((rt_trace & RT_TRACE_PERF) && tex_alias > 0)
        log_perf_block();
    vk_texture_unlock();
}

void vk_texture_storage_bound_locked(const VkTexImage *img)
{
    // The cast relies on pub being the first member of Tex, so that both have the same address.
    Tex *e = (Tex *)img;
    uint64_t fence = vk_exec_recording_fence();
    // Binding as storage counts as a possible write by the current recording, whether or not the
    // shader writes.
    if (e && fence > e->wr_fence)
        e->wr_fence = fence;
}

uint64_t vk_texture_last_write(const tex_t *t)
{
    vk_texture_lock();
    // A lookup through entry_of is not passive: it can create the entry or take it off the release
    // list. With no entry the answer is 0.
    Tex *e = entry_of(t);
    uint64_t f = e ? e->wr_fence : 0;
    vk_texture_unlock();
    return f;
}

void vk_texture_stats(uint64_t *images, uint64_t *uploads, uint64_t *reuploads)
{
    vk_texture_lock();
    if (images)
        *images = by_key.n;
    if (uploads)
        *uploads = n_uploads;
    if (reuploads)
        *reuploads = n_reuploads;
    vk_texture_unlock();
}

void vk_texture_census(VkTexCensus *s)
{
    *s = VkTexCensus{};
    vk_texture_lock();
    VkCtx *c = vk_ctx();
    for (uint32_t i = 0; i < by_key.cap; i++) {
        const Tex *e = (const Tex *)by_key.vals[i];
        if (!e)
            continue;
        (e->released ? s->released : s->live)++;
        // Images bound to pool memory have no allocation of their own. They count as live or
        // released but add nothing to the own_ counts or the byte totals.
        if (!e->alloc || !c)
            continue;
        (e->released ? s->own_released : s->own_live)++;
        VmaAllocationInfo ai;
        vmaGetAllocationInfo(c->vma, e->alloc, &ai);
        (e->released ? s->bytes_released : s->bytes_live) += ai.size;
    }
    vk_texture_unlock();
}

void vk_texture_debug(const VkTexImage *img, uint32_t *uploads, int *last_change,
                      int *pages_written)
{
    vk_texture_lock();
    const Tex *e = (const Tex *)img;
    if (uploads)
        *uploads = e ? e->n_up : 0;
    if (last_change)
        *last_change = e ? e->last_ch : 0;
    if (pages_written) {
        // Received and dropped: e->wgen stays as it is, so asking here does not move the entry's
        // own record of what it has taken up.
        uint64_t now;
        *pages_written = e && e->pub.mirrored && e->uploaded
                             ? vk_mem_changed(e->key.addr, tex_storage_size(e), e->wgen, &now)
                             : 0;
    }
    vk_texture_unlock();
}

// --- shutdown --------------------------------------------------------------------------------

static void reset_map(nvn_hmap *m, uint32_t klen)
{
    // Frees only the map's arrays. The entries they pointed to must already be gone through
    // destroy_tex.
    free(m->keys);
    free(m->vals);
    nvn_hm_init(m, klen);
}

void vk_texture_shutdown(void)
{
    vk_texture_lock();
    uint32_t n;
    Tex **list = all_entries(&n);
    // Runs while the maps and lists are still intact, because destroy_tex looks the entry up in
    // them.
    for (uint32_t i = 0; i < n; i++)
        destroy_tex(list[i]);
    free(list);
    vk_sampler_shutdown_locked();
    reset_map(&by_key, sizeof(TexKey));
    reset_map(&by_addr, sizeof(uint64_t));
    free(tslots);
    tslots = NULL;
    ntslots = 0;
    rel_head = rel_tail = NULL;
    nreleased = 0;
    // The tokens are zeroed but not freed: readers use them without the lock, and plat_once would
    // not run tex_init a second time to allocate them again.
    if (sinfo)
        memset(sinfo, 0, (size_t)SLOT_IDS * sizeof *sinfo);
    memset(scomp, 0, sizeof scomp);
    vk_texture_unlock();
}
