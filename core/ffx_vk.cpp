// Our FidelityFX layer's Vulkan back end: the device record, the interface record with its
// scratch-memory state, effect (back-end) contexts and the images they make.
#include <new>
#include <string.h>

#include "core/ffx_internal.h"

// Puts all back-end state in one scratch block supplied by the caller: a device record first, then
// an array of slots, one for each effect context. ffxGetInterfaceVK must run first; it builds that
// block, loads the device functions and fills the interface's callbacks. An effect then takes a
// slot, which owns its descriptor pool, sampler, constant buffer and images until the slot is
// destroyed. Images are known outside by an index that encodes slot and entry. Nothing here takes
// a lock or waits for the device, so the caller must order the calls and let the work using a
// context finish before destroying it.
const char ffx_layer_kind[] = "our stand-in for the FidelityFX SDK";

// Valid only after ffxGetInterfaceVK has built the device record at the start of the scratch
// memory.
FfxVkBackend *ffxvk_backend(const FfxInterface *iface)
{
    return (FfxVkBackend *)iface->scratchBuffer;
}

// NULL for an id out of range or a free slot, so an id used after its context is destroyed is
// refused until the slot is taken again.
FfxVkSlot *ffxvk_slot(const FfxInterface *iface, uint32_t id)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    return id < b->n_slots && b->slot[id].used ? &b->slot[id] : NULL;
}

static size_t slots_offset(void)
{
    // Rounds the device record's size up to a multiple of 16 for the slots behind it: 100 would
    // become 112, and 112 stays 112.
    return (sizeof(FfxVkBackend) + 15) & ~(size_t)15;
}

// ffxGetInterfaceVK checks the caller's buffer against this same sum, so the layout must change in
// both or in neither.
size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice, size_t maxContexts)
{
    return slots_offset() + maxContexts * sizeof(FfxVkSlot);
}

FfxDevice ffxGetDeviceVK(VkDeviceContext *context)
{
    return context;
}

static FfxErrorCode fp_create_backend_context(FfxInterface *iface, FfxEffect effect,
                                              uint32_t *effectContextId);
static FfxErrorCode fp_destroy_backend_context(FfxInterface *iface, uint32_t effectContextId);
static FfxErrorCode fp_create_resource(FfxInterface *iface,
                                       const FfxCreateResourceDescription *desc,
                                       uint32_t effectContextId, FfxResourceInternal *out);
static FfxResource fp_get_resource(FfxInterface *iface, FfxResourceInternal resource);
static FfxErrorCode fp_destroy_resource(FfxInterface *iface, FfxResourceInternal resource,
                                        uint32_t effectContextId);

// Builds the back end in the caller's scratch memory, which must stay in place as long as the
// interface or a copy of it is used. The interface is written only at the end, so on every failure
// it keeps what it held.
FfxErrorCode ffxGetInterfaceVK(FfxInterface *iface, FfxDevice device, void *scratch,
                               size_t scratchSize, size_t maxContexts)
{
    VkDeviceContext *dc = (VkDeviceContext *)device;
    if (!iface || !dc || !scratch)
        return FFX_ERROR_INVALID_POINTER;
    if (!dc->vkDevice || !dc->vkDeviceProcAddr)
        return FFX_ERROR_NULL_DEVICE;
    // The slots' offset is a multiple of 16 from the start of scratch, so they are aligned only if
    // scratch itself is. Misalignment and too little memory give the same error.
    if (((uintptr_t)scratch & 15) ||
        scratchSize < ffxGetScratchMemorySizeVK(dc->vkPhysicalDevice, maxContexts))
        return FFX_ERROR_INVALID_SIZE;
    FfxVkBackend *b = new (scratch) FfxVkBackend();
    b->dev = dc->vkDevice;
    b->phys = dc->vkPhysicalDevice;
    vkGetPhysicalDeviceMemoryProperties(b->phys, &b->mem);
    // Chained behind the general features, so that one query fills both structures.
    VkPhysicalDeviceVulkan12Features f12 = {};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(b->phys, &f);
    // The 16-bit shaders need both half floats and 16-bit integers; one without the other counts
    // as no support.
    b->fp16 = f12.shaderFloat16 && f.features.shaderInt16;
// Expands once for each name listed in the included file: the name is stored in the table and
// looked up with a "vk" prefix, and the first one the device lacks ends the set-up.
#define FFXVK_FN(name)                                                                             \
    b->fn.name = (PFN_vk##name)dc->vkDeviceProcAddr(b->dev, "vk" #name);                           \
    if (!b->fn.name)                                                                               \
        return FFX_ERROR_INCOMPLETE_INTERFACE;
#include "core/ffx_vk_fns.inc"
#undef FFXVK_FN
    b->n_slots = (uint32_t)maxContexts;
    b->slot = (FfxVkSlot *)((uint8_t *)scratch + slots_offset());
    // Scratch memory may hold anything, so each slot is constructed here; the search for a free
    // slot relies on used being zero.
    for (size_t i = 0; i < maxContexts; i++)
        new (&b->slot[i]) FfxVkSlot();
    iface->fpCreateBackendContext = fp_create_backend_context;
    iface->fpDestroyBackendContext = fp_destroy_backend_context;
    iface->fpCreateResource = fp_create_resource;
    iface->fpGetResource = fp_get_resource;
    iface->fpDestroyResource = fp_destroy_resource;
    iface->scratchBuffer = scratch;
    iface->scratchBufferSize = scratchSize;
    iface->device = device;
    return FFX_OK;
}

FfxCommandList ffxGetCommandListVK(VkCommandBuffer cb)
{
    return (FfxCommandList)cb;
}

// The surface formats this layer knows, beside Vulkan's.
static const struct {
    // Both lookups below search this table, one from each side, so a format added here works in
    // both directions.
    FfxSurfaceFormat ffx;
    VkFormat vk;
} formats[] = {
    {FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_SURFACE_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
    {FFX_SURFACE_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
    {FFX_SURFACE_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB},
    {FFX_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
};

// A format outside the table gives FFX_SURFACE_FORMAT_UNKNOWN, not an error, so the caller must
// check.
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format)
{
    for (const auto &f : formats)
        if (f.vk == format)
            return f.ffx;
    return FFX_SURFACE_FORMAT_UNKNOWN;
}

// VK_FORMAT_UNDEFINED marks a format the table lacks; fp_create_resource uses this to refuse it
// before any Vulkan call.
VkFormat ffxvk_format(FfxSurfaceFormat format)
{
    for (const auto &f : formats)
        if (f.ffx == format)
            return f.vk;
    return VK_FORMAT_UNDEFINED;
}

// Describes the image from its create info alone; the handle is ignored. The depth is given as 1
// whatever the extent says.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage, VkImageCreateInfo info,
                                                        FfxResourceUsage usage)
{
    FfxResourceDescription d = {};
    d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.format = ffxGetSurfaceFormatVK(info.format);
    d.width = info.extent.width;
    d.height = info.extent.height;
    d.depth = 1;
    // A mip count left at 0 is reported as 1.
    d.mipCount = info.mipLevels ? info.mipLevels : 1;
    d.usage = usage;
    return d;
}

// Only wraps the handle: no reference is taken, so the image must outlive every use of the record.
FfxResource ffxGetResourceVK(void *image, FfxResourceDescription desc, const wchar_t *name,
                             FfxResourceStates state)
{
    FfxResource r = {};
    r.resource = image;
    r.description = desc;
    r.state = state;
    // Copies at most one character less than the field holds; the zeroed record supplies the
    // terminator when a long name is cut.
    if (name)
        wcsncpy(r.name, name, FFX_RESOURCE_NAME_SIZE - 1);
    return r;
}

// Widens the text byte by byte, which suits plain ASCII, and passes it to the callback. The wide
// text lives on the stack, so a callback that wants to keep it must copy it. Without a callback
// nothing is said.
void ffxvk_say(FfxMessageCallback cb, FfxMsgType type, const char *text)
{
    wchar_t w[256];
    size_t n = 0;
    // Stops at 255 characters to leave room for the terminator. The cast through unsigned char
    // keeps a byte such as 0xE9 at 233 where plain char is signed.
    for (; text[n] && n + 1 < 256; n++)
        w[n] = (wchar_t)(unsigned char)text[n];
    w[n] = 0;
    if (cb)
        cb(type, w);
}

// The first memory type of the mask with all the properties, or -1.
static int memory_type(const FfxVkBackend *b, uint32_t mask, VkMemoryPropertyFlags props)
{
    // Bit i of the mask stands for memory type i: with mask 6 only types 1 and 2 are tried, and
    // the lower one wins if both have the properties.
    for (uint32_t i = 0; i < b->mem.memoryTypeCount; i++)
        if ((mask & (1u << i)) && (b->mem.memoryTypes[i].propertyFlags & props) == props)
            return (int)i;
    return -1;
}

static VkResult allocate(const FfxVkBackend *b, const VkMemoryRequirements &req,
                         VkMemoryPropertyFlags props, VkDeviceMemory *out)
{
    // When no type fits, this reports running out of device memory without having called the
    // driver.
    int type = memory_type(b, req.memoryTypeBits, props);
    if (type < 0)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = (uint32_t)type;
    return b->fn.AllocateMemory(b->dev, &ai, NULL, out);
}

// The descriptors a context's passes may bind in all its frames.
static VkResult create_pool(const FfxVkBackend *b, VkDescriptorPool *out)
{
    // Room for one set per pass in each frame. The image counts below allow on average four
    // sampled and four storage images per set.
    const uint32_t sets = FFXVK_FRAMES * FFXVK_MAX_PASSES;
    VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 * sets},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4 * sets},
        {VK_DESCRIPTOR_TYPE_SAMPLER, sets},
    };
    VkDescriptorPoolCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = sets;
    ci.poolSizeCount = 4;
    ci.pPoolSizes = sizes;
    return b->fn.CreateDescriptorPool(b->dev, &ci, NULL, out);
}

static VkResult create_sampler(const FfxVkBackend *b, VkSampler *out)
{
    VkSamplerCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    ci.magFilter = ci.minFilter = VK_FILTER_LINEAR;
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps the linear filter from mixing in the opposite edge when a sample falls near
    // the border.
    ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    ci.maxLod = 0;
    return b->fn.CreateSampler(b->dev, &ci, NULL, out);
}

// The host-visible buffer of the context's constants, mapped for good.
static VkResult create_constants(const FfxVkBackend *b, FfxVkSlot *s)
{
    VkBufferCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // One block of FFXVK_CONSTANTS bytes for each pass in each frame; ffxvk_memory_usage repeats
    // this product, so change them together.
    ci.size = (VkDeviceSize)FFXVK_CONSTANTS * FFXVK_FRAMES * FFXVK_MAX_PASSES;
    ci.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VkResult r = b->fn.CreateBuffer(b->dev, &ci, NULL, &s->cbuf);
    if (r != VK_SUCCESS)
        return r;
    VkBufferMemoryRequirementsInfo2 ri = {};
    ri.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2;
    ri.buffer = s->cbuf;
    VkMemoryRequirements2 req = {};
    req.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    b->fn.GetBufferMemoryRequirements2KHR(b->dev, &ri, &req);
    // Coherent memory lets the host write constants without flushing them.
    r = allocate(b, req.memoryRequirements,
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                 &s->cmem);
    if (r == VK_SUCCESS)
        r = b->fn.BindBufferMemory(b->dev, s->cbuf, s->cmem, 0);
    if (r == VK_SUCCESS)
        r = b->fn.MapMemory(b->dev, s->cmem, 0, VK_WHOLE_SIZE, 0, (void **)&s->cmap);
    return r;
}

// Copes with a half-made image by testing each handle, then resets the entry so that it counts as
// free. The view goes before its image, and the image before its memory.
static void destroy_image(const FfxVkBackend *b, FfxVkImage *im)
{
    if (im->view)
        b->fn.DestroyImageView(b->dev, im->view, NULL);
    if (im->img)
        b->fn.DestroyImage(b->dev, im->img, NULL);
    if (im->mem)
        b->fn.FreeMemory(b->dev, im->mem, NULL);
    *im = FfxVkImage();
}

// Everything of a context, in the reverse order of making it.
static void destroy_slot(const FfxVkBackend *b, FfxVkSlot *s)
{
    // These views may look at the context's own images, so they go before the images do.
    for (uint32_t f = 0; f < FFXVK_FRAMES; f++)
        for (uint32_t i = 0; i < s->n_views[f]; i++)
            b->fn.DestroyImageView(b->dev, s->views[f][i], NULL);
    for (uint32_t i = s->n_pass; i-- > 0;) {
        FfxVkPass *p = &s->pass[i];
        if (p->pipeline)
            b->fn.DestroyPipeline(b->dev, p->pipeline, NULL);
        if (p->layout)
            b->fn.DestroyPipelineLayout(b->dev, p->layout, NULL);
        if (p->set_layout)
            b->fn.DestroyDescriptorSetLayout(b->dev, p->set_layout, NULL);
    }
    for (uint32_t i = FFXVK_MAX_RESOURCES; i-- > 0;)
        destroy_image(b, &s->res[i]);
    // Freeing the memory below also ends its mapping, so no unmap call is needed.
    if (s->cbuf)
        b->fn.DestroyBuffer(b->dev, s->cbuf, NULL);
    if (s->cmem)
        b->fn.FreeMemory(b->dev, s->cmem, NULL);
    if (s->linear)
        b->fn.DestroySampler(b->dev, s->linear, NULL);
    if (s->pool)
        b->fn.DestroyDescriptorPool(b->dev, s->pool, NULL);
    *s = FfxVkSlot();
}

// Takes the first free slot and makes its pool, sampler and constants in turn, each only if the
// one before succeeded. The id is written only on success.
static FfxErrorCode fp_create_backend_context(FfxInterface *iface, FfxEffect effect,
                                              uint32_t *effectContextId)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    uint32_t id = 0;
    while (id < b->n_slots && b->slot[id].used)
        id++;
    // Every slot is taken; the number was fixed by maxContexts when the interface was made.
    if (id == b->n_slots)
        return FFX_ERROR_OUT_OF_RANGE;
    FfxVkSlot *s = &b->slot[id];
    s->used = 1;
    s->effect = effect;
    VkResult r = create_pool(b, &s->pool);
    if (r == VK_SUCCESS)
        r = create_sampler(b, &s->linear);
    if (r == VK_SUCCESS)
        r = create_constants(b, s);
    if (r != VK_SUCCESS) {
        // Releases whichever parts exist and resets the slot, which also clears used so the next
        // create can take it.
        destroy_slot(b, s);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    *effectContextId = id;
    return FFX_OK;
}

static FfxErrorCode fp_destroy_backend_context(FfxInterface *iface, uint32_t effectContextId)
{
    FfxVkSlot *s = ffxvk_slot(iface, effectContextId);
    if (!s)
        return FFX_ERROR_INVALID_ARGUMENT;
    destroy_slot(ffxvk_backend(iface), s);
    return FFX_OK;
}

// Makes image, memory and view, stopping at the first failure with the finished parts left in im;
// the caller must then pass im to destroy_image.
static VkResult make_image(const FfxVkBackend *b, const FfxCreateResourceDescription *d,
                           FfxVkImage *im)
{
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = ffxvk_format(d->resourceDescription.format);
    ci.extent = {d->resourceDescription.width, d->resourceDescription.height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The same image may be sampled, written by a shader, cleared or copied, so every use is asked
    // for up front.
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = b->fn.CreateImage(b->dev, &ci, NULL, &im->img);
    if (r != VK_SUCCESS)
        return r;
    VkMemoryRequirements req;
    b->fn.GetImageMemoryRequirements(b->dev, im->img, &req);
    // Kept for ffxvk_memory_usage; this is the size the driver requires, which can exceed width
    // times height times pixel size.
    im->bytes = req.size;
    r = allocate(b, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &im->mem);
    if (r == VK_SUCCESS)
        r = b->fn.BindImageMemory(b->dev, im->img, im->mem, 0);
    if (r != VK_SUCCESS)
        return r;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im->img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b->fn.CreateImageView(b->dev, &vi, NULL, &im->view);
}

static FfxErrorCode fp_create_resource(FfxInterface *iface,
                                       const FfxCreateResourceDescription *desc,
                                       uint32_t effectContextId, FfxResourceInternal *out)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    FfxVkSlot *s = ffxvk_slot(iface, effectContextId);
    // Set first, so that after any failure the caller holds an index that internal_image refuses.
    out->internalIndex = -1;
    if (!s || !desc || ffxvk_format(desc->resourceDescription.format) == VK_FORMAT_UNDEFINED ||
        !desc->resourceDescription.width || !desc->resourceDescription.height)
        return FFX_ERROR_INVALID_ARGUMENT;
    // An entry is free when it has no image, so entries given back by fp_destroy_resource are used
    // again.
    uint32_t i = 0;
    while (i < FFXVK_MAX_RESOURCES && s->res[i].img)
        i++;
    if (i == FFXVK_MAX_RESOURCES)
        return FFX_ERROR_OUT_OF_RANGE;
    FfxVkImage *im = &s->res[i];
    if (make_image(b, desc, im) != VK_SUCCESS) {
        destroy_image(b, im);
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    im->desc = desc->resourceDescription;
    im->desc.usage |= FFX_RESOURCE_USAGE_UAV;
    // A new image is still in the UNDEFINED layout and its contents are not set; the mark records
    // that.
    im->fresh = 1;
    if (desc->name)
        wcsncpy(im->name, desc->name, FFX_RESOURCE_NAME_SIZE - 1);
    // Packs slot and entry into one number. If a slot held 8 entries, context 2 and entry 3 would
    // give 19; internal_image gets 2 back from 19 / 8 and 3 from 19 % 8.
    out->internalIndex = (int32_t)(effectContextId * FFXVK_MAX_RESOURCES + i);
    return FFX_OK;
}

// Undoes the packing of fp_create_resource, and gives NULL for a negative index, a free slot or an
// entry without an image.
static FfxVkImage *internal_image(FfxInterface *iface, FfxResourceInternal r)
{
    if (r.internalIndex < 0)
        return NULL;
    FfxVkSlot *s = ffxvk_slot(iface, (uint32_t)r.internalIndex / FFXVK_MAX_RESOURCES);
    FfxVkImage *im = s ? &s->res[r.internalIndex % FFXVK_MAX_RESOURCES] : NULL;
    return im && im->img ? im : NULL;
}

static FfxResource fp_get_resource(FfxInterface *iface, FfxResourceInternal resource)
{
    FfxVkImage *im = internal_image(iface, resource);
    // An index that leads nowhere gives an empty resource, whose null handle the dispatch checks
    // catch.
    if (!im)
        return FfxResource();
    return ffxGetResourceVK(im->img, im->desc, im->name, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

static FfxErrorCode fp_destroy_resource(FfxInterface *iface, FfxResourceInternal resource,
                                        uint32_t effectContextId)
{
    FfxVkImage *im = internal_image(iface, resource);
    // A context may destroy only its own images: the slot packed in the index must be the one
    // named by the caller.
    if (!im || (uint32_t)resource.internalIndex / FFXVK_MAX_RESOURCES != effectContextId)
        return FFX_ERROR_INVALID_ARGUMENT;
    destroy_image(ffxvk_backend(iface), im);
    return FFX_OK;
}

// Finds the entry behind a raw image handle by searching every slot; NULL means that the image was
// not made by this back end. The pointer is good only until that image or its context is
// destroyed.
FfxVkImage *ffxvk_own_image(const FfxInterface *iface, const FfxResource *r)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    // A null handle must not enter the search, since it would equal the empty entries of a used
    // slot.
    for (uint32_t s = 0; r->resource && s < b->n_slots; s++)
        for (FfxVkImage &im : b->slot[s].res)
            if (b->slot[s].used && (void *)im.img == r->resource)
                return &im;
    return NULL;
}

// Only fills in a description and makes nothing. The name is kept as a pointer, so it must outlive
// the description; the effects pass literals.
FfxCreateResourceDescription ffxvk_texture(FfxSurfaceFormat format, FfxDimensions2D size,
                                           const wchar_t *name)
{
    FfxCreateResourceDescription d = {};
    d.resourceDescription.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.resourceDescription.format = format;
    d.resourceDescription.width = size.width;
    d.resourceDescription.height = size.height;
    d.resourceDescription.depth = 1;
    d.resourceDescription.mipCount = 1;
    d.resourceDescription.usage = FFX_RESOURCE_USAGE_UAV;
    d.initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    d.name = name;
    return d;
}

FfxErrorCode ffxvk_memory_usage(const FfxInterface *iface, uint32_t id, FfxEffectMemoryUsage *out)
{
    FfxVkSlot *s = ffxvk_slot(iface, id);
    if (!s || !out)
        return FFX_ERROR_INVALID_POINTER;
    // Counts the constants and the context's images; free entries add 0, and the pool and the
    // sampler are left out.
    out->totalUsageInBytes = (uint64_t)FFXVK_CONSTANTS * FFXVK_FRAMES * FFXVK_MAX_PASSES;
    for (const FfxVkImage &im : s->res)
        out->totalUsageInBytes += im.bytes;
    out->aliasableUsageInBytes = 0;
    return FFX_OK;
}

// Shared end of both effects' destroy calls. The record is zeroed even if the back end refuses the
// id, and that error is still returned.
FfxErrorCode ffxvk_context_destroy(FfxInterface *iface, uint32_t id, void *record, size_t size)
{
    // Must come before the memset, because iface points into the record that it wipes.
    FfxErrorCode e = fp_destroy_backend_context(iface, id);
    memset(record, 0, size);
    return e;
}
