// FSR 1 upscaling for the present: EASU into a 16-bit float image of the output size, RCAS
// from it into a second one when sharpening is asked for, and a one-to-one blit of the result
// into the swapchain image. Descriptors are pushed, so there are no pools or sets; pipelines,
// layout and sampler are made once, the intermediate images once per output size.
#include "runtime/vk_fsr.h"

#include <string.h>

#include "core/cfg.h"
#include "runtime/log.h"
#include "runtime/vk.h"
#include "runtime/vk_compute.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_rec.h"

#include "fsr_easu_spv.h"
#include "fsr_rcas_spv.h"

// Records the upscaling of one present into the caller's command buffer. vk_fsr_record builds what
// is lacking, then puts barriers around one or two compute passes and ends with the blit; each way
// it declines comes before the first recorded command, so after a 0 the caller can still scale by
// other means. All objects live in F and are shared by the frames in flight, except for the source
// views, which are kept per slot. vk_fsr_release empties F, after which the next record sets
// everything up again.
enum { PUSH_BYTES = 32, SRC_VIEWS = 8, GROUP_PIXELS = 16 };

static struct {
    // tried is set by the first attempt and ok only by a complete one, so a failure lasts until
    // vk_fsr_release.
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline easu, rcas;
    VkSampler sampler;
    VkImage img[2];
    VmaAllocation alloc[2];
    VkImageView view[2];
    uint32_t w, h;
    // Indexed by the low three bits of the slot, which works because SRC_VIEWS is a power of two.
    // Slot 9 shares the entry of slot 1, so slots in flight together must differ in those bits.
    VkImageView src_view[SRC_VIEWS];
    int logged;
} F;

// --- set-up --------------------------------------------------------------------------------------

static int make_fixed_objects(VkDevice dev)
{
    // The order gives the binding numbers that run_pass writes: 0 for the sampled input, 1 for the
    // storage output.
    static const VkDescriptorType types[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                              VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    if (!vk_compute_layout(dev, types, 2, PUSH_BYTES, &F.dsl, &F.layout))
        return 0;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(dev, &si, NULL, &F.sampler) != VK_SUCCESS)
        return 0;
    F.easu = vk_compute_pipeline(dev, F.layout, fsr_easu_spv, sizeof fsr_easu_spv);
    F.rcas = vk_compute_pipeline(dev, F.layout, fsr_rcas_spv, sizeof fsr_rcas_spv);
    // If one pipeline failed, the other stays in F with the layout and sampler, for vk_fsr_release
    // to destroy.
    return F.easu && F.rcas;
}

static void set_up(VkDevice dev)
{
    // Set before anything can fail, so a device without FSR is not probed and logged again at each
    // present.
    F.tried = 1;
    F.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(dev, "vkCmdPushDescriptorSetKHR");
    if (!F.push) {
        rt_log("vk: FSR off: no VK_KHR_push_descriptor; the present scales bilinearly");
        return;
    }
    if (!make_fixed_objects(dev)) {
        rt_log("vk: FSR off: its pipelines could not be created; the present scales bilinearly");
        return;
    }
    rt_log("vk: FSR 1 (EASU + RCAS) ready for the present");
    F.ok = 1;
}

// --- images --------------------------------------------------------------------------------------

static void free_images(const VkCtx *c)
{
    // The GPU must be done with the images. The null tests let this clean up after a half-finished
    // make_images, and clearing the handles makes a second call do nothing.
    for (int i = 0; i < 2; i++) {
        if (F.view[i])
            vkDestroyImageView(c->device, F.view[i], NULL);
        if (F.img[i])
            vmaDestroyImage(c->vma, F.img[i], F.alloc[i]);
        F.view[i] = VK_NULL_HANDLE;
        F.img[i] = VK_NULL_HANDLE;
        F.alloc[i] = VK_NULL_HANDLE;
    }
    F.w = F.h = 0;
}

static VkImageView make_view(VkDevice dev, VkImage img, VkFormat fmt, int opaque)
{
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    // Zeroed components mean identity, which Vulkan demands of storage image views, so only the
    // source view asks for alpha 1.
    if (opaque)
        vi.components.a = VK_COMPONENT_SWIZZLE_ONE;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(dev, &vi, NULL, &view) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return view;
}

static int make_images(const VkCtx *c, uint32_t w, uint32_t h)
{
    // Earlier presents may still be using the old images, so the device has to be idle before they
    // go. The lock is held because vkDeviceWaitIdle needs all queues externally synchronised.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    free_images(c);
    const VkFormat format = VK_FORMAT_R16G16B16A16_SFLOAT;
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    for (int i = 0; i < 2; i++) {
        if (vk_image_2d(c->vma, format, w, h, 1, usage, &F.img[i], &F.alloc[i]) != VK_SUCCESS) {
            // Cleared so that free_images does not destroy a handle the failed call may have left
            // undefined.
            F.img[i] = VK_NULL_HANDLE;
            free_images(c);
            return 0;
        }
        F.view[i] = make_view(c->device, F.img[i], format, 0);
        if (!F.view[i]) {
            free_images(c);
            return 0;
        }
    }
    F.w = w;
    F.h = h;
    return 1;
}

// --- recording -----------------------------------------------------------------------------------

static VkImageMemoryBarrier2 image_barrier(VkImage img, VkPipelineStageFlags2 src_stage,
                                           VkAccessFlags2 src_access,
                                           VkPipelineStageFlags2 dst_stage,
                                           VkAccessFlags2 dst_access, VkImageLayout from)
{
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    // GENERAL allows storage writes, sampling and the blit source alike, so the intermediate
    // images change layout just once per present.
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

static void barriers(VkCommandBuffer cb, const VkImageMemoryBarrier2 *b, uint32_t n)
{
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = n;
    dep.pImageMemoryBarriers = b;
    rc_vkCmdPipelineBarrier2(cb, &dep);
}

// One pass: the pipeline, input through the sampler, output as a storage image, the constants,
// one 64-thread group per 16 x 16 output pixels.
static void run_pass(VkCommandBuffer cb, VkPipeline pipe, VkImageView in, VkImageView out,
                     const float *constants, uint32_t w, uint32_t h)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    VkDescriptorImageInfo src = {F.sampler, in, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorImageInfo dst = {VK_NULL_HANDLE, out, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[2] = {};
    for (int i = 0; i < 2; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
    }
    wr[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[0].pImageInfo = &src;
    wr[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    wr[1].pImageInfo = &dst;
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 2, wr);
    // Copies PUSH_BYTES whatever the pass uses, so constants must point to eight floats.
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, PUSH_BYTES, constants);
    // Rounds up so that a partial group still covers the edge: 1080 rows give 1095 / 16 = 68
    // groups, enough for 1088 rows, where plain division would give 67 and leave the last 8 rows
    // unwritten.
    rc_vkCmdDispatch(cb, (w + GROUP_PIXELS - 1) / GROUP_PIXELS,
                     (h + GROUP_PIXELS - 1) / GROUP_PIXELS, 1);
}

static int sharpness_clamped(int s)
{
    return s < 0 ? 0 : s > 100 ? 100 : s;
}

// Returns 1 once the blit into dst is recorded. src must be in GENERAL layout and dst in
// TRANSFER_DST_OPTIMAL; crop holds x, y, width and height. Enlarging one dimension is enough to go
// on: a 1280x720 crop shown at 1280x800 is upscaled.
int vk_fsr_record(VkCommandBuffer cb, unsigned slot, VkImage src, VkFormat fmt, int sw, int sh,
                  const int *crop, VkImage dst, int dx, int dy, unsigned dw, unsigned dh)
{
    const char *upscaler = cfg_value("ZYQ_UPSCALER");
    if (upscaler && strcmp(upscaler, "fsr") && strcmp(upscaler, "bilinear"))
        cfg_refused("ZYQ_UPSCALER", upscaler, "fsr or bilinear", "bilinear");
    if (!upscaler || strcmp(upscaler, "fsr") != 0)
        return 0;
    // FSR 1 only ever enlarges.
    if (fmt == VK_FORMAT_UNDEFINED || (dw <= (unsigned)crop[2] && dh <= (unsigned)crop[3]))
        return 0;
    VkCtx *c = vk_ctx();
    if (!F.tried)
        set_up(c->device);
    if (!F.ok)
        return 0;
    if ((!F.img[0] || F.w != dw || F.h != dh) && !make_images(c, dw, dh))
        return 0;
    // The slot's fence was waited, so the view its last present used is free.
    VkImageView *sv = &F.src_view[slot & (SRC_VIEWS - 1)];
    if (*sv)
        vkDestroyImageView(c->device, *sv, NULL);
    *sv = make_view(c->device, src, fmt, 1);
    if (!*sv)
        return 0;

    int configured = cfg_int("ZYQ_SHARPNESS");
    int s = sharpness_clamped(configured);
    if (!F.logged) {
        F.logged = 1;
        rt_log("vk: FSR upscales %dx%d to %ux%u (sharpness %d)", crop[2], crop[3], dw, dh, s);
    }

    const VkPipelineStageFlags2 CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkAccessFlags2 STORE = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    const VkAccessFlags2 SAMPLE = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    // The intermediate images start from UNDEFINED, which drops the last frame's pixels. Their
    // source stages include transfer because an earlier frame's blit may still be reading the same
    // image; no access is named, as a read leaves nothing to make available.
    VkImageMemoryBarrier2 in[3] = {
        image_barrier(src, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, CS,
                      SAMPLE, VK_IMAGE_LAYOUT_GENERAL),
        image_barrier(F.img[0], CS | VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, CS, STORE | SAMPLE,
                      VK_IMAGE_LAYOUT_UNDEFINED),
        image_barrier(F.img[1], CS | VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, CS, STORE | SAMPLE,
                      VK_IMAGE_LAYOUT_UNDEFINED),
    };
    barriers(cb, in, 3);

    float easu[8] = {(float)crop[2], (float)crop[3], (float)sw,      (float)sh,
                     (float)dw,      (float)dh,      (float)crop[0], (float)crop[1]};
    run_pass(cb, F.easu, *sv, F.view[0], easu, dw, dh);
    int result = 0;
    // At 0 or below, RCAS is skipped and the EASU image itself is blitted.
    if (configured > 0) {
        VkImageMemoryBarrier2 mid =
            image_barrier(F.img[0], CS, STORE, CS, SAMPLE, VK_IMAGE_LAYOUT_GENERAL);
        barriers(cb, &mid, 1);
        // A higher setting gives a smaller constant: 100 becomes 0, 50 becomes 1 and 1 becomes
        // 1.98. The five floats not listed are 0.
        float rcas[8] = {(float)dw, (float)dh, (100.0f - (float)s) / 50.0f};
        run_pass(cb, F.rcas, F.view[0], F.view[1], rcas, dw, dh);
        result = 1;
    }

    // The second barrier only holds later commands back until the passes have finished reading
    // src; they wrote nothing to it, so both access masks are 0.
    VkImageMemoryBarrier2 out[2] = {
        image_barrier(F.img[result], CS, STORE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                      VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL),
        image_barrier(src, CS, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_IMAGE_LAYOUT_GENERAL),
    };
    barriers(cb, out, 2);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {dx, dy, 0};
    // Same extent as the source region, so NEAREST copies pixel for pixel: dy = 60 and dh = 1080
    // fill rows 60 to 1139.
    blit.dstOffsets[1] = {dx + (int32_t)dw, dy + (int32_t)dh, 1};
    rc_vkCmdBlitImage(cb, F.img[result], VK_IMAGE_LAYOUT_GENERAL, dst,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    return 1;
}

// Does not wait, so the GPU must already be done with these objects. With no device left, the
// handles are just forgotten.
void vk_fsr_release(void)
{
    VkCtx *c = vk_ctx();
    if (c && c->device) {
        VkDevice dev = c->device;
        free_images(c);
        for (VkImageView v : F.src_view)
            if (v)
                vkDestroyImageView(dev, v, NULL);
        if (F.easu)
            vkDestroyPipeline(dev, F.easu, NULL);
        if (F.rcas)
            vkDestroyPipeline(dev, F.rcas, NULL);
        if (F.sampler)
            vkDestroySampler(dev, F.sampler, NULL);
        if (F.layout)
            vkDestroyPipelineLayout(dev, F.layout, NULL);
        if (F.dsl)
            vkDestroyDescriptorSetLayout(dev, F.dsl, NULL);
    }
    memset(&F, 0, sizeof F);
}

// Optimistic until the first attempt: 1 before set-up has run, then whether it succeeded. The
// setting and the sizes are not considered.
int vk_fsr1_usable(void)
{
    return !F.tried || F.ok;
}
