// Our FidelityFX layer's compute passes: a pipeline built from the program's shader blob, whose
// binding tables give the descriptor-set layout, and its recording with one descriptor set per
// frame in flight.
#include <string.h>

#include "core/ffx_internal.h"

// The blob's bindings of one kind.
typedef struct BindTable {
    VkDescriptorType type;
    uint32_t n;
    const char *const *names;
    // The four arrays run in parallel: entry i of each, like names[i], describes the same binding.
    const uint32_t *binding, *count, *space;
} BindTable;

// Gives both the layout and the descriptor writes one list to walk, so binding numbers and types
// cannot differ between them. The tables point into the blob and copy nothing, so they hold only
// while the blob's arrays do.
static uint32_t bind_tables(const FfxShaderBlob *bl, BindTable out[4])
{
    out[0] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, bl->cbvCount,
              bl->boundConstantBufferNames,      bl->boundConstantBuffers,
              bl->boundConstantBufferCounts,     bl->boundConstantBufferSpaces};
    out[1] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, bl->srvTextureCount,
              bl->boundSRVTextureNames,         bl->boundSRVTextures,
              bl->boundSRVTextureCounts,        bl->boundSRVTextureSpaces};
    out[2] = {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, bl->uavTextureCount,
              bl->boundUAVTextureNames,         bl->boundUAVTextures,
              bl->boundUAVTextureCounts,        bl->boundUAVTextureSpaces};
    out[3] = {VK_DESCRIPTOR_TYPE_SAMPLER, bl->samplerCount,       bl->boundSamplerNames,
              bl->boundSamplers,          bl->boundSamplerCounts, bl->boundSamplerSpaces};
    return 4;
}

// Bounds the stack arrays in create_layouts and ffxvk_pass_run. Neither checks the count again, so
// a blob must pass blob_fits first.
enum { MAX_BINDINGS = 12 };

// This layer's passes bind single descriptors in set 0, of textures, samplers and constants.
static int blob_fits(const FfxShaderBlob *bl)
{
    BindTable t[4];
    uint32_t n = 0;
    for (uint32_t k = 0, nk = bind_tables(bl, t); k < nk; k++) {
        // create_layouts writes a count of 1 for each binding and the pipeline layout has only set
        // 0, so an array or another space could not be described.
        for (uint32_t i = 0; i < t[k].n; i++)
            if (t[k].count[i] != 1 || t[k].space[i] != 0)
                return 0;
        // The limit is on the sum over the kinds: 1 constant buffer, 5 sampled images, 4 storage
        // images and 2 samplers make 12 and fit, while one more is refused.
        n += t[k].n;
    }
    // SPIR-V is a stream of 32-bit words, so a size of 1022 bytes (1022 & 3 = 2) is refused and
    // 1024 passes. At most one constant buffer is allowed because ffxvk_pass_run points that write
    // at the pass's single constants region.
    return bl->data && bl->size && !(bl->size & 3) && n <= MAX_BINDINGS && !bl->srvBufferCount &&
           !bl->uavBufferCount && !bl->rtAccelStructCount && bl->cbvCount <= 1;
}

// Stores each handle in the pass as soon as it exists, so if the pipeline layout fails, the set
// layout is still there to be freed with the context.
static VkResult create_layouts(const FfxVkBackend *b, FfxVkPass *p)
{
    BindTable t[4];
    VkDescriptorSetLayoutBinding binds[MAX_BINDINGS];
    uint32_t n = 0;
    for (uint32_t k = 0, nk = bind_tables(&p->blob, t); k < nk; k++)
        for (uint32_t i = 0; i < t[k].n; i++)
            binds[n++] = {t[k].binding[i], t[k].type, 1, VK_SHADER_STAGE_COMPUTE_BIT, NULL};
    VkDescriptorSetLayoutCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    si.bindingCount = n;
    si.pBindings = binds;
    VkResult r = b->fn.CreateDescriptorSetLayout(b->dev, &si, NULL, &p->set_layout);
    if (r != VK_SUCCESS)
        return r;
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &p->set_layout;
    return b->fn.CreatePipelineLayout(b->dev, &li, NULL, &p->layout);
}

static VkResult create_pipeline(const FfxVkBackend *b, FfxVkPass *p)
{
    VkShaderModuleCreateInfo mi = {};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the code size in bytes, although pCode points to words.
    mi.codeSize = p->blob.size;
    mi.pCode = (const uint32_t *)p->blob.data;
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = b->fn.CreateShaderModule(b->dev, &mi, NULL, &module);
    if (r != VK_SUCCESS)
        return r;
    VkComputePipelineCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = p->layout;
    r = b->fn.CreateComputePipelines(b->dev, VK_NULL_HANDLE, 1, &ci, NULL, &p->pipeline);
    // The module is needed only while the pipeline is created, so it goes whether or not that
    // succeeded.
    b->fn.DestroyShaderModule(b->dev, module, NULL);
    return r;
}

static VkResult allocate_sets(const FfxVkBackend *b, const FfxVkSlot *s, FfxVkPass *p)
{
    VkDescriptorSetLayout layouts[FFXVK_FRAMES];
    // Vulkan wants one layout per set allocated, so the same handle is repeated for each frame.
    for (VkDescriptorSetLayout &l : layouts)
        l = p->set_layout;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = s->pool;
    ai.descriptorSetCount = FFXVK_FRAMES;
    ai.pSetLayouts = layouts;
    return b->fn.AllocateDescriptorSets(b->dev, &ai, p->sets);
}

// Appends a pass to the context; its position in creation order is the index that ffxvk_pass_run
// takes.
FfxErrorCode ffxvk_pass_create(const FfxInterface *iface, uint32_t id, uint32_t pass,
                               uint32_t options)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    FfxVkSlot *s = ffxvk_slot(iface, id);
    if (!s || s->n_pass == FFXVK_MAX_PASSES)
        return FFX_ERROR_OUT_OF_RANGE;
    FfxVkPass *p = &s->pass[s->n_pass];
    FfxErrorCode e = ffxGetPermutationBlobByIndex(s->effect, pass, FFX_BIND_COMPUTE_SHADER_STAGE,
                                                  options, &p->blob);
    if (e != FFX_OK)
        return e;
    // The pass is not counted yet, so clearing it leaves the place empty for the next creation.
    if (!blob_fits(&p->blob)) {
        *p = FfxVkPass();
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Counted before the calls, so that destroying the context also frees a half-made pass.
    s->n_pass++;
    // The order matters: the pipeline needs the pipeline layout and the sets need the set layout.
    // A pass that fails here keeps its index, so the next one created takes the following index.
    VkResult r = create_layouts(b, p);
    if (r == VK_SUCCESS)
        r = create_pipeline(b, p);
    if (r == VK_SUCCESS)
        r = allocate_sets(b, s, p);
    return r == VK_SUCCESS ? FFX_OK : FFX_ERROR_BACKEND_API_ERROR;
}

// Moves the context to its next frame slot, which selects the descriptor sets, constants and views
// that the passes use until the next call. Nothing here waits for the GPU, so the caller must know
// that it has finished with the frame that last used this slot.
void ffxvk_frame_begin(const FfxInterface *iface, uint32_t id)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    FfxVkSlot *s = ffxvk_slot(iface, id);
    s->frame++;
    // If FFXVK_FRAMES were 2, frame 5 would use slot 1, last used by frame 3.
    uint32_t f = (uint32_t)(s->frame % FFXVK_FRAMES);
    for (uint32_t i = 0; i < s->n_views[f]; i++)
        b->fn.DestroyImageView(b->dev, s->views[f][i], NULL);
    // Without the reset the same views would be destroyed again on the next round.
    s->n_views[f] = 0;
}

// Makes all earlier writes visible to all later commands. It is a global memory barrier, so it
// changes no image layout.
void ffxvk_barrier(const FfxInterface *iface, VkCommandBuffer cb)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    VkMemoryBarrier mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b->fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, NULL, 0, NULL);
}

// Moves an image out of its undefined layout before its first use and does nothing afterwards.
void ffxvk_ready(const FfxInterface *iface, VkCommandBuffer cb, FfxVkImage *im)
{
    if (!im->fresh)
        return;
    FfxVkBackend *b = ffxvk_backend(iface);
    VkImageMemoryBarrier ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // An undefined old layout lets the driver discard the contents, so this must not be repeated
    // once something has been written.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = im->img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // There is no earlier work to wait for, hence the top of the pipe and an empty source access
    // mask.
    b->fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL, 1, &ib);
    // Cleared when the barrier is recorded, not when it executes, so this command buffer must be
    // submitted before others that use the image.
    im->fresh = 0;
}

// Compares for equality, so only these two exact states give the read-only layout; everything else
// gives the general one.
VkImageLayout ffxvk_layout(FfxResourceStates state)
{
    return state == FFX_RESOURCE_STATE_COMPUTE_READ ||
                   state == FFX_RESOURCE_STATE_PIXEL_COMPUTE_READ
               ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
               : VK_IMAGE_LAYOUT_GENERAL;
}

// A view of the resource for this frame: the back end's own for its images, else one made for the
// frame slot (destroyed when the slot comes round again).
static VkResult view_of(const FfxInterface *iface, FfxVkSlot *s, VkCommandBuffer cb,
                        const FfxResource *r, VkImageView *out)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    if (FfxVkImage *own = ffxvk_own_image(iface, r)) {
        ffxvk_ready(iface, cb, own);
        *out = own->view;
        return VK_SUCCESS;
    }
    uint32_t f = (uint32_t)(s->frame % FFXVK_FRAMES);
    VkFormat fmt = ffxvk_format(r->description.format);
    // One code stands for three cases: no image, a format without a Vulkan match, or a frame slot
    // full of views. The caller only tests for success.
    if (!r->resource || fmt == VK_FORMAT_UNDEFINED || s->n_views[f] == FFXVK_FRAME_VIEWS)
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = (VkImage)r->resource;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkResult res = b->fn.CreateImageView(b->dev, &vi, NULL, out);
    // Only a view that was created is listed, since ffxvk_frame_begin destroys everything in the
    // list. A resource bound under two names takes two places.
    if (res == VK_SUCCESS)
        s->views[f][s->n_views[f]++] = *out;
    return res;
}

// Finds the resource by the name the shader gives it; the first match wins, and NULL means the
// caller did not bind it.
static const FfxResource *bound(const FfxVkBind *binds, uint32_t n, const char *name)
{
    for (uint32_t i = 0; i < n; i++)
        if (!strcmp(binds[i].name, name))
            return binds[i].res;
    return NULL;
}

// Fills the constants and the descriptor set of the current frame slot, then records the dispatch.
// Run each pass at most once per frame: a second run would overwrite constants and descriptors
// that the first dispatch still needs.
FfxErrorCode ffxvk_pass_run(const FfxInterface *iface, uint32_t id, uint32_t index,
                            VkCommandBuffer cb, const FfxVkBind *binds, uint32_t n_binds,
                            const void *consts, uint32_t size, uint32_t gx, uint32_t gy)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    FfxVkSlot *s = ffxvk_slot(iface, id);
    // A size above FFXVK_CONSTANTS would spill into the next pass's region.
    if (!s || index >= s->n_pass || size > FFXVK_CONSTANTS || !cb)
        return FFX_ERROR_INVALID_ARGUMENT;
    FfxVkPass *p = &s->pass[index];
    uint32_t f = (uint32_t)(s->frame % FFXVK_FRAMES);
    // Each frame slot has FFXVK_MAX_PASSES regions in a row, so slot 1, index 2 starts at region
    // FFXVK_MAX_PASSES + 2.
    VkDeviceSize at = (VkDeviceSize)(f * FFXVK_MAX_PASSES + index) * FFXVK_CONSTANTS;
    memcpy(s->cmap + at, consts, size);

    BindTable t[4];
    VkWriteDescriptorSet writes[MAX_BINDINGS];
    // Runs in parallel with writes, which point into it, so it must live until
    // UpdateDescriptorSets.
    VkDescriptorImageInfo images[MAX_BINDINGS];
    VkDescriptorBufferInfo cbv = {s->cbuf, at, FFXVK_CONSTANTS};
    uint32_t n = 0;
    for (uint32_t k = 0, nk = bind_tables(&p->blob, t); k < nk; k++)
        for (uint32_t i = 0; i < t[k].n; i++, n++) {
            VkWriteDescriptorSet &w = writes[n];
            w = {};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = p->sets[f];
            w.dstBinding = t[k].binding[i];
            w.descriptorCount = 1;
            w.descriptorType = t[k].type;
            // This is already complete for a sampler binding: every sampler gets the linear one,
            // and the view and layout are ignored.
            images[n] = {s->linear, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            w.pImageInfo = &images[n];
            if (t[k].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
                w.pImageInfo = NULL;
                w.pBufferInfo = &cbv;
            } else if (t[k].type != VK_DESCRIPTOR_TYPE_SAMPLER) {
                const FfxResource *r = bound(binds, n_binds, t[k].names[i]);
                // A missing or unusable resource ends the run before any dispatch is recorded,
                // though first-use barriers for earlier images may already be in the command
                // buffer.
                if (!r || view_of(iface, s, cb, r, &images[n].imageView) != VK_SUCCESS)
                    return FFX_ERROR_INVALID_ARGUMENT;
                // Storage images are accessed in the general layout; a sampled image follows the
                // state the caller gave for the resource.
                images[n].imageLayout = t[k].type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                            ? VK_IMAGE_LAYOUT_GENERAL
                                            : ffxvk_layout(r->state);
            }
        }
    // Must come before the set is bound, since updating a bound set invalidates the command buffer
    // being recorded.
    b->fn.UpdateDescriptorSets(b->dev, n, writes, 0, NULL);
    VkDebugUtilsLabelEXT label = {};
    label.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT;
    label.pLabelName = "zyq: stand-in for a FidelityFX pass";
    b->fn.CmdBeginDebugUtilsLabelEXT(cb, &label);
    // The barriers on both sides let passes follow one another without the caller adding its own:
    // this one covers the inputs, the one after the dispatch the outputs.
    ffxvk_barrier(iface, cb);
    b->fn.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
    b->fn.CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, 0, 1, &p->sets[f], 0,
                                NULL);
    // gx and gy count workgroups, not pixels: a width of 1920 with groups 8 wide needs a gx of
    // 240.
    b->fn.CmdDispatch(cb, gx, gy, 1);
    ffxvk_barrier(iface, cb);
    b->fn.CmdEndDebugUtilsLabelEXT(cb);
    return FFX_OK;
}
