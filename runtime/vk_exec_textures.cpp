// Texture and image descriptors of draws and dispatches: a bound handle becomes the view, sampler
// and layout a shader's declaration can use, or a stand-in image when nothing fitting is bound.
// This file also owns the stand-ins and the zero buffer. The texture registry lock guards
// everything here but the stand-ins' creation.
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk_exec_bind.h"

enum {
    DUMMIES = 9,
    STORAGE_DUMMIES = 48,
    TD_ENTRIES = 8192,
    ZERO_BYTES = 65536,
    DECL_1D = 1,
    DECL_3D = 4,
    DECL_CUBE = 5,
    DECL_ARRAY = 0x100,
    DECL_MS = 0x200,
    DECL_DEPTH_CMP = 0x400,
    RES_STORES = 4,
    FEEDBACK_LAYOUT = 1000339000,
};

typedef struct Dummy {
    VkImage image;
    VmaAllocation alloc;
    // view is for sampling and sview for storage. They are the same handle except for the cube
    // shapes, whose storage view is a 2D array.
    VkImageView view, sview;
} Dummy;

typedef struct StorageDummy {
    int used, di;
    VkFormat fmt;
    Dummy d;
} StorageDummy;

static struct {
    int ready;
    VkBuffer zbuf;
    VmaAllocation zalloc;
    VkBufferView zview;
    VkSampler samp, samp_shadow;
    Dummy img[DUMMIES];
} Z;
static StorageDummy SD[STORAGE_DUMMIES];

typedef struct DummyInfo {
    VkImageType type;
    VkImageViewType view;
    uint32_t layers, samples;
    VkImageCreateFlags flags;
} DummyInfo;

// The order is fixed by dummy_index, and make_dummy relies on it too: 5 and 6 are the cube shapes,
// 7 and 8 the multisampled ones.
static const DummyInfo dinfo[DUMMIES] = {
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, 1, 1, 0},
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 1, 1, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 1, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 1, 0},
    {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, 1, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 6, 1, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6, 1, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, 4, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, 4, 0},
};

// Indexed by the format number of a shader's image declaration, 1 to 39; callers check the range
// before indexing.
static const VkFormat tex_format[40] = {
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8_UNORM,
    VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8_UINT,
    VK_FORMAT_R8_SINT,
    VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R16_SINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R8G8_UNORM,
    VK_FORMAT_R8G8_SNORM,
    VK_FORMAT_R8G8_UINT,
    VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16_SNORM,
    VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R32G32_SFLOAT,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SNORM,
    VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R16G16B16A16_SINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,
    VK_FORMAT_A2B10G10R10_UINT_PACK32,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
};

// --- stand-ins ---

static void make_dummy(int di, VkFormat fmt, Dummy *out)
{
    VkCtx *c = vk_ctx();
    const DummyInfo &d = dinfo[di];
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.flags = d.flags;
    ii.imageType = d.type;
    ii.format = fmt;
    ii.extent = {1, 1, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = d.layers;
    ii.samples = (VkSampleCountFlagBits)d.samples;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The multisampled shapes, 7 and 8, get no storage usage, which is why tex_info_full asks
    // storage_dummy for shapes 0 to 6 alone.
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | (di <= 6 ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &out->image, &out->alloc, NULL) != VK_SUCCESS)
        rt_fatal("vk: stand-in image %d failed", di);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = out->image;
    vi.viewType = d.view;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, d.layers};
    if (vkCreateImageView(c->device, &vi, NULL, &out->view) != VK_SUCCESS)
        rt_fatal("vk: stand-in view failed");
    out->sview = out->view;
    // Cube images are stored to as 2D arrays of faces, matching the view type subrange picks for
    // real images.
    if (di == 5 || di == 6) {
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        if (vkCreateImageView(c->device, &vi, NULL, &out->sview) != VK_SUCCESS)
            rt_fatal("vk: stand-in view failed");
    }
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = out->image;
    b.subresourceRange = vi.subresourceRange;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, NULL, 0, NULL, 1, &b);
    vk_upload_end();
}

static void destroy_dummy(Dummy *d)
{
    VkCtx *c = vk_ctx();
    // The two views are often one handle, which must not be destroyed twice.
    if (d->sview != d->view)
        vkDestroyImageView(c->device, d->sview, NULL);
    vkDestroyImageView(c->device, d->view, NULL);
    vmaDestroyImage(c->vma, d->image, d->alloc);
    *d = {};
}

static void zero_buffer_init(VkCtx *c)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = ZERO_BYTES;
    bi.usage = 0xFC; // texel (uniform, storage), uniform, storage, index and vertex buffer
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Coherent memory lets the memset below reach the device without a flush.
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo mapped = {};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &Z.zbuf, &Z.zalloc, &mapped) != VK_SUCCESS)
        rt_fatal("vk: zero buffer failed");
    vmaSetAllocationName(c->vma, Z.zalloc, "zero buffer");
    memset(mapped.pMappedData, 0, ZERO_BYTES);
    VkBufferViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    vi.buffer = Z.zbuf;
    // At 16 bytes a texel, the 65536 bytes give a view of 4096 texels.
    vi.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    vi.range = ZERO_BYTES;
    if (vkCreateBufferView(c->device, &vi, NULL, &Z.zview) != VK_SUCCESS)
        rt_fatal("vk: zero buffer view failed");
}

// Safe to repeat: ready makes later calls return at once. zero_buffer, zero_view and tex_info_full
// call it themselves, so no explicit start is needed.
void dummies_init(void)
{
    if (Z.ready)
        return;
    VkCtx *c = vk_ctx();
    zero_buffer_init(c);
    samp_par p = {};
    p.lod_max = 1000.0f;
    Z.samp = vk_sampler_for(&p);
    // The same parameters with comparison turned on, for declarations that compare depth.
    p.cmp_mode = 1;
    p.cmp_func = 8;
    Z.samp_shadow = vk_sampler_for(&p);
    for (int i = 0; i < DUMMIES; i++)
        make_dummy(i, VK_FORMAT_R8G8B8A8_UNORM, &Z.img[i]);
    Z.ready = 1;
}

void dummies_shutdown(void)
{
    if (!Z.ready)
        return;
    // make_dummy records its barriers into the upload commands, so these are flushed before the
    // images they name are destroyed.
    vk_upload_flush(1);
    for (Dummy &d : Z.img)
        destroy_dummy(&d);
    for (StorageDummy &s : SD)
        if (s.used)
            destroy_dummy(&s.d);
    memset(SD, 0, sizeof SD);
    VkCtx *c = vk_ctx();
    vkDestroyBufferView(c->device, Z.zview, NULL);
    vmaDestroyBuffer(c->vma, Z.zbuf, Z.zalloc);
    // Clears ready as well, so a later dummies_init builds everything again. The two samplers came
    // from vk_sampler_for and are not destroyed here.
    memset(&Z, 0, sizeof Z);
}

VkBuffer zero_buffer(void)
{
    dummies_init();
    return Z.zbuf;
}

VkBufferView zero_view(void)
{
    dummies_init();
    return Z.zview;
}

// --- declarations ---

static int dummy_index(uint32_t type)
{
    // The low byte of a declaration is its shape and the bits above are flags. 0x101 is a 1D array
    // and gives 1; 0x104 gives 4, as the array flag means nothing for 3D; 0x300 matches no listed
    // shape and gives 8, a multisampled 2D array.
    int arr = (type & DECL_ARRAY) != 0;
    switch (type & 0xFF) {
    case DECL_1D:
        return arr ? 1 : 0;
    case DECL_3D:
        return 4;
    case DECL_CUBE:
        return arr ? 6 : 5;
    default:
        return (type & DECL_MS) ? (arr ? 8 : 7) : (arr ? 3 : 2);
    }
}

// Has to agree with the shapes of dummy_index. Multisampling does not show here, because Vulkan
// has no separate view type for it; fits checks it instead.
static VkImageViewType view_type_of(uint32_t type)
{
    int arr = (type & DECL_ARRAY) != 0;
    switch (type & 0xFF) {
    case DECL_CUBE:
        return arr ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    case DECL_3D:
        return VK_IMAGE_VIEW_TYPE_3D;
    case DECL_1D:
        return arr ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    default:
        return arr ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    }
}

// Declarations of these formats may reinterpret an image of equal texel size; for other formats
// storage_format keeps the image's own.
static int is_integer_storage(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return 1;
    default:
        return 0;
    }
}

// The bytes of one texel of an uncompressed core format by its place in the enumeration; 0 for
// the others, which never match a declared storage format.
static uint32_t texel_bytes(VkFormat f)
{
    // Each run ends at the enumeration value in last, so the first run that reaches f gives its
    // size: VK_FORMAT_R32_UINT is 98, passes the run ending at 97 and takes 4 bytes from the one
    // ending at 100. Values past 130, the block-compressed formats among them, give 0.
    static const struct {
        int last;
        uint32_t bytes;
    } runs[] = {{0, 0},    {1, 1},   {8, 2},    {15, 1},   {22, 2},   {36, 3},  {69, 4},
                {76, 2},   {83, 4},  {90, 6},   {97, 8},   {100, 4},  {103, 8}, {106, 12},
                {109, 16}, {112, 8}, {115, 16}, {118, 24}, {121, 32}, {123, 4}, {124, 2},
                {126, 4},  {127, 1}, {128, 3},  {129, 4},  {130, 8}};
    for (const auto &r : runs)
        if ((int)f <= r.last)
            return r.bytes;
    return 0;
}

// Lets an integer declaration view an image of another format bit for bit. Declaration 11,
// R32_UINT, over an RGBA8 image has 4 bytes on both sides and gives R32_UINT; over an RGBA16 image
// it is 4 against 8, and the image's format stays.
VkFormat storage_format(const VkTexImage *img, int decl)
{
    if (decl >= 1 && decl <= 39 && is_integer_storage(tex_format[decl]) &&
        texel_bytes(tex_format[decl]) == texel_bytes(img->format))
        return tex_format[decl];
    return img->format;
}

static int has_aspect(const VkTexImage *img, VkImageAspectFlags a)
{
    return (img->aspect & a) != 0;
}

// A sampled view may name one aspect of a depth-stencil image, not both. Depth wins unless the
// view asks for stencil through dsmode 1 and the image has it.
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage *img, const view_t *v, int hv)
{
    if (hv && v && v->set_dsmode && v->dsmode == 1 && has_aspect(img, VK_IMAGE_ASPECT_STENCIL_BIT))
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (has_aspect(img, VK_IMAGE_ASPECT_DEPTH_BIT))
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (has_aspect(img, VK_IMAGE_ASPECT_STENCIL_BIT))
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// --- real images ---

static int fits(const VkTexImage *img, VkImageViewType vt, uint32_t type, int storage)
{
    int ms_decl = (type & DECL_MS) != 0, ms_img = img->samples >= 2;
    // Sample counts must agree in kind, as a multisampled image cannot be read through a
    // single-sampled declaration or the reverse. Multisampled images are refused for storage
    // altogether.
    if (ms_decl != ms_img || (storage && ms_img))
        return 0;
    if (storage && !(img->usage & VK_IMAGE_USAGE_STORAGE_BIT))
        return 0;
    switch (vt) {
    case VK_IMAGE_VIEW_TYPE_1D:
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return img->type == VK_IMAGE_TYPE_1D;
    case VK_IMAGE_VIEW_TYPE_3D:
        return img->type == VK_IMAGE_TYPE_3D;
    case VK_IMAGE_VIEW_TYPE_CUBE:
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        // A plain 2D array is refused here even with six layers: the image must have been
        // registered as a cube.
        return img->type == VK_IMAGE_TYPE_2D && (img->view_type == VK_IMAGE_VIEW_TYPE_CUBE ||
                                                 img->view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY);
    default:
        return img->type == VK_IMAGE_TYPE_2D;
    }
}

// The range of levels and layers of the view: 1, or 0 when it does not fit the image.
static int subrange(const VkTexImage *img, const view_t *v, int hv, VkImageViewType *vt,
                    int storage, uint32_t r[4])
{
    uint32_t base = 0, n = img->levels;
    if (hv && v->set_levels) {
        base = v->base_level;
        if (base >= img->levels)
            return 0;
        uint32_t left = img->levels - base;
        // A count of 0 or one past the end means all remaining levels: base 3 of 10 levels with
        // count 0 gives 7.
        n = v->nlevels == 0 || v->nlevels > left ? left : v->nlevels;
    }
    if (n == 0)
        return 0;
    // A storage descriptor addresses a single mip level, the base one.
    if (storage)
        n = 1;
    uint32_t lbase = 0, ln = 1;
    // A 3D image has one array layer, so its view keeps layer 0 and count 1 and the view's layer
    // range is ignored.
    if (*vt != VK_IMAGE_VIEW_TYPE_3D) {
        ln = img->layers;
        if (hv && v->set_layers) {
            lbase = v->min_layer;
            if (lbase >= img->layers)
                return 0;
            uint32_t left = img->layers - lbase;
            ln = v->nlayers == 0 || v->nlayers > left ? left : v->nlayers;
        }
        switch (*vt) {
        case VK_IMAGE_VIEW_TYPE_1D:
        case VK_IMAGE_VIEW_TYPE_2D:
            ln = 1;
            break;
        case VK_IMAGE_VIEW_TYPE_CUBE:
            ln = 6;
            break;
        case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
            // A cube array needs whole cubes, so 14 layers become 12, and fewer than 6 become 0
            // and are refused below.
            ln -= ln % 6;
            break;
        default:
            break;
        }
        // Catches a fixed count running past the image, such as a cube that starts at layer 3 of
        // 6.
        if (ln == 0 || lbase + ln > img->layers)
            return 0;
        // Changes the caller's view type, so vt must be read after this call when the view is
        // made.
        if (storage && (*vt == VK_IMAGE_VIEW_TYPE_CUBE || *vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY))
            *vt = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    }
    // Base level, level count, base layer, layer count, in the order vk_exec_view_locked takes
    // them.
    r[0] = base;
    r[1] = n;
    r[2] = lbase;
    r[3] = ln;
    return 1;
}

static uint32_t swizzle(const VkTexImage *img, const view_t *v, int hv, int storage)
{
    // Codes 2 to 5 are the four channels in order, so this is the identity, packed as 0x05040302.
    // Storage views keep it because Vulkan requires an identity swizzle for them.
    uint8_t s[4] = {2, 3, 4, 5};
    if (!storage) {
        memcpy(s, hv && v->set_swizzle ? v->swz : img->swz, 4);
        for (uint8_t &c : s) {
            // The alpha_one test comes first, so such an image reads code 1 for its fourth channel
            // even when chan would remap it. A zero chan[0] means the image has no remapping.
            if (c == 5 && img->alpha_one)
                c = 1;
            else if (img->chan[0] != 0 && c >= 2 && c <= 5)
                c = img->chan[c - 2];
        }
    }
    return (uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16 | (uint32_t)s[3] << 24;
}

static int is_feedback_image(const VkExec *ex, VkImage image)
{
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        if (ex->fbl_img[i] == image)
            return 1;
    return 0;
}

static VkImage snapshot_of(const VkExec *ex, VkImage image, int storage)
{
    // snap_img has a bit for each snapshot that tells storage from sampled use, and a snapshot is
    // taken only for its own kind. storage must therefore be exactly 0 or 1.
    for (int i = 0; i < ex->nsnap && i < 8; i++)
        if (ex->snap_of[i] == image && ex->snap[i] && (int)(ex->snap_img >> i & 1) == storage)
            return ex->snap[i];
    return VK_NULL_HANDLE;
}

// The view of a registered image for the declaration: 1 with out filled, 0 when it does not fit.
static int real_view(VkExec *ex, const GfxShaderRes *res, const VkTexImage *img, const view_t *v,
                     int hv, int storage, VkImage *used, VkDescriptorImageInfo *out)
{
    VkImage snap = snapshot_of(ex, img->image, storage);
    // The snapshot replaces the image handle alone; format, size and layers still come from the
    // registered image.
    VkImage image = snap ? snap : img->image;
    VkImageViewType vt = view_type_of(res->type);
    uint32_t r[4];
    if (!fits(img, vt, res->type, storage) || !subrange(img, v, hv, &vt, storage, r))
        return 0;
    VkImageAspectFlags aspect = vk_exec_view_aspect(img, v, hv);
    VkFormat fmt = storage ? storage_format(img, res->format) : img->format;
    // A view inherits its image's usage, and its format must support all of it. Where the view's
    // format may lack some, the usage is narrowed to sampling or storage; 0 asks for no narrowing.
    VkImageUsageFlags usage = img->block_views     ? VK_IMAGE_USAGE_SAMPLED_BIT
                              : fmt != img->format ? VK_IMAGE_USAGE_STORAGE_BIT
                                                   : 0;
    VkImageView view = vk_exec_view_locked(image, fmt, vt, aspect, r[0], r[1], r[2], r[3],
                                           swizzle(img, v, hv, storage), usage);
    if (!view)
        return 0;
    // Reported for the registered image itself; binding a snapshot does not touch it.
    if (storage && !snap)
        vk_texture_storage_bound_locked(img);
    out->imageView = view;
    // Decided on the image really used, so a snapshot of an attachment is not mistaken for the
    // attachment. Storage views stay in the general layout.
    out->imageLayout = !storage && is_feedback_image(ex, image) ? (VkImageLayout)FEEDBACK_LAYOUT
                                                                : VK_IMAGE_LAYOUT_GENERAL;
    *used = image;
    return 1;
}

// A stand-in of a format the device cannot store into would be an invalid image.
static int storage_capable(VkFormat fmt)
{
    VkFormatProperties fp = {};
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, fmt, &fp);
    return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

static VkImageView storage_dummy(int di, int decl)
{
    VkFormat fmt = tex_format[decl];
    for (StorageDummy &s : SD)
        if (s.used && s.di == di && s.fmt == fmt)
            return s.d.sview;
    if (!storage_capable(fmt))
        return Z.img[di].sview;
    for (StorageDummy &s : SD)
        if (!s.used) {
            make_dummy(di, fmt, &s.d);
            s.used = 1;
            s.di = di;
            s.fmt = fmt;
            return s.d.sview;
        }
    return Z.img[di].sview;
}

VkImage tex_info_full(VkExec *ex, const GfxShaderRes *res, uint64_t h, int storage, int separate,
                      VkDescriptorImageInfo *out)
{
    dummies_init();
    *out = {};
    VkImage used = VK_NULL_HANDLE;
    int want_sampler = !storage && !separate;
    if (h != 0) {
        view_t v = {};
        int hv = 0;
        const VkTexImage *img = vk_texture_by_id_locked((int)(h & 0xFFFFF), &v, &hv);
        // The sampler id sits above the 20 bits of the texture id: handle 0x500003 is texture 3
        // with sampler 5.
        int sid = (int)(h >> 20);
        if (img && real_view(ex, res, img, &v, hv, storage, &used, out)) {
            if (want_sampler) {
                int stencil = hv && v.set_dsmode && v.dsmode == 1 &&
                              has_aspect(img, VK_IMAGE_ASPECT_STENCIL_BIT);
                // Depth read as plain values, without a comparison, goes through the point variant
                // of the sampler; Vulkan does not promise linear filtering for depth formats.
                // Stencil reads and comparing declarations keep the normal one.
                int point = has_aspect(img, VK_IMAGE_ASPECT_DEPTH_BIT) &&
                            !(res->type & DECL_DEPTH_CMP) && !stencil;
                out->sampler =
                    point ? vk_sampler_point_by_id_locked(sid) : vk_sampler_by_id_locked(sid);
            }
        } else {
            // With no registered image the handle's own sampler is still honoured. An image that
            // exists but does not fit gets the default sampler below.
            if (!img && want_sampler)
                out->sampler = vk_sampler_by_id_locked(sid);
            used = VK_NULL_HANDLE;
            out->imageView = VK_NULL_HANDLE;
        }
    }
    if (!out->imageView) {
        int di = dummy_index(res->type);
        if (storage && res->format >= 1 && res->format <= 39 && res->format != 25 && di <= 6)
            out->imageView = storage_dummy(di, res->format);
        else
            out->imageView = storage ? Z.img[di].sview : Z.img[di].view;
        out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        used = VK_NULL_HANDLE;
    }
    if (want_sampler && !out->sampler)
        out->sampler = (res->type & DECL_DEPTH_CMP) ? Z.samp_shadow : Z.samp;
    if (!want_sampler)
        out->sampler = VK_NULL_HANDLE;
    return used;
}

// --- the texture descriptor memo ---

typedef struct TexMemo {
    // The handle and its slot token. A token that differs later means the texture slot holds
    // something else, even though the handle is the same.
    uint64_t h, tok;
    uint32_t gen, sgen;
    uint64_t epoch;
    uint16_t type;
    uint8_t separate, valid;
    VkImage image;
    VkDescriptorImageInfo out;
} TexMemo;

static TexMemo TD[TD_ENTRIES];

int tex_memo_mode(void)
{
    static int mode = -1;
    if (mode < 0) {
        const char *v = cfg_value("ZYQ_TEX_MEMO");
        mode = v && !strcmp(v, "check") ? 2 : v && !strcmp(v, "0") ? 0 : 1;
    }
    return mode;
}

static uint64_t token_of(uint64_t h)
{
    // Unlike handle_token in the shader lookup, this has no case for handle 0, because tex_info
    // sends that past the memo.
    return vk_texture_slot_token((int)(h & 0xFFFFF));
}

// Sampled textures only; storage images have to go through tex_info_full. The declared format is
// left out of the key because it matters for storage alone.
void tex_info(VkExec *ex, const GfxShaderRes *res, uint64_t h, int separate,
              VkDescriptorImageInfo *out)
{
    int mode = tex_memo_mode();
    // While snapshots exist, real_view may swap in another image, which the key does not cover, so
    // the memo is bypassed.
    if (mode == 0 || h == 0 || ex->nsnap > 0) {
        tex_info_full(ex, res, h, 0, separate, out);
        return;
    }
    // The top 13 bits of the product pick one of the 8192 entries; a colliding handle simply
    // replaces the old one.
    TexMemo &e = TD[(h * 0x9e3779b97f4a7c15ull) >> 51];
    uint32_t gen = vk_texture_slots_gen(), sgen = vk_sampler_gen();
    // A change of sampler generation is always a miss, while a change of slot generation is
    // forgiven when this slot's token is still the same.
    int hit = e.valid && e.h == h && e.type == res->type && e.separate == (uint8_t)separate &&
              e.sgen == sgen && (e.gen == gen || token_of(h) == e.tok);
    if (hit) {
        e.gen = gen;
        uint64_t epoch = vk_texture_epoch();
        if (e.epoch != epoch) {
            // Called for its effect on the registry, as the result is dropped: a hit skips the
            // lookup a miss would make, so it is made up for once per entry and epoch.
            vk_texture_by_id_locked((int)(h & 0xFFFFF), NULL, NULL);
            e.epoch = epoch;
        }
        *out = e.out;
        // Whether an image is in the feedback layout depends on the replay state at the time of
        // the draw, so the stored layout is not reused.
        out->imageLayout = e.image && is_feedback_image(ex, e.image)
                               ? (VkImageLayout)FEEDBACK_LAYOUT
                               : VK_IMAGE_LAYOUT_GENERAL;
        if (mode == 2) {
            VkDescriptorImageInfo fresh;
            tex_info_full(ex, res, h, 0, separate, &fresh);
            if (fresh.sampler != out->sampler || fresh.imageView != out->imageView ||
                fresh.imageLayout != out->imageLayout)
                rt_fatal("vk_exec: texture descriptor memo of handle %#llx type %#x differs from "
                         "a lookup",
                         (unsigned long long)h, res->type);
        }
        return;
    }
    // Read before the lookup, so if the lookup itself changed the slot's token, the entry would
    // fail its next token check instead of passing as current.
    e.tok = token_of(h);
    e.image = tex_info_full(ex, res, h, 0, separate, out);
    e.h = h;
    e.gen = gen;
    e.sgen = sgen;
    e.epoch = vk_texture_epoch();
    e.type = res->type;
    e.separate = (uint8_t)separate;
    e.out = *out;
    e.valid = 1;
}

void tex_memo_clear(void)
{
    memset(TD, 0, sizeof TD);
}
