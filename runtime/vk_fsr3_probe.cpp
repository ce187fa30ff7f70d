// The FSR probe (--probe-fsr): the menu's check run in place, the built-in effects' creation and
// teardown under injected failures, two flat-colour frames upscaled from 1280x720 to 1920x1080
// by whichever provider setup selects and compared with the input colour, and a count of the
// effects' Vulkan objects left after release.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_internal.h"
#include "runtime/vk_rec.h"

// An output pixel is four 16-bit half floats, so PIXEL_BYTES has to follow the format of IMG_OUT.
// The read-back buffer is then 1920 * 1080 * 8 = 16588800 bytes.
enum { IN_W = 1280, IN_H = 720, OUT_W = 1920, OUT_H = 1080, PIXEL_BYTES = 8 };
// The colour image holds 8 bits a channel, so the clear rounds these values: 0.25 is stored as
// 64/255, about 0.251. That error is far below TOLERANCE.
static const float FLAT[3] = {0.25f, 0.5f, 0.75f};
static const float TOLERANCE = 0.05f;
// Thirty seconds in nanoseconds, so that a hung dispatch ends as a failure instead of blocking the
// probe.
static const uint64_t WAIT_NS = 30000000000ull;

// The probe's own objects, released whatever happens.
typedef struct ProbeRun {
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkBuffer buf;
    VmaAllocation alloc;
    // The allocation's persistent mapping; it goes with the buffer and needs no unmapping.
    void *map;
    VkFence fence;
} ProbeRun;

// Stops at the first failure and leaves the earlier handles in r for free_objects, so r must come
// in zeroed.
static int make_objects(VkCtx *c, ProbeRun *r)
{
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, NULL, &r->pool) != VK_SUCCESS)
        return 0;
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = r->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &ai, &r->cb) != VK_SUCCESS)
        return 0;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The cast comes first so that the whole product is computed in 64 bits.
    bi.size = (VkDeviceSize)OUT_W * OUT_H * PIXEL_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo mi = {};
    mi.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // The CPU reads every pixel back, so random host access is asked for rather than sequential
    // writes. Such memory may be non-coherent, hence the invalidate in compare_output.
    mi.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info;
    if (vmaCreateBuffer(c->vma, &bi, &mi, &r->buf, &r->alloc, &info) != VK_SUCCESS) {
        r->buf = VK_NULL_HANDLE;
        return 0;
    }
    r->map = info.pMappedData;
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    return vkCreateFence(c->device, &fi, NULL, &r->fence) == VK_SUCCESS;
}

// Works on a partly filled r, as each handle is tested first. The command buffer is freed with its
// pool.
static void free_objects(VkCtx *c, ProbeRun *r)
{
    if (r->buf)
        vmaDestroyBuffer(c->vma, r->buf, r->alloc);
    if (r->fence)
        vkDestroyFence(c->device, r->fence, NULL);
    if (r->pool)
        vkDestroyCommandPool(c->device, r->pool, NULL);
}

// The scopes cover all stages, so the barrier holds whichever stages a provider's own passes use.
static void to_layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to)
{
    rec_colour_barrier(cb, img, from, to, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// The image cleared to the colour and left for sampling.
static void clear_input(VkCommandBuffer cb, VkImage img, float r, float g, float b, float a)
{
    VkClearColorValue colour = {{r, g, b, a}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Coming from UNDEFINED drops the old contents, which is fine because the clear covers the
    // whole image.
    to_layout(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    rc_vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    to_layout(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Stands in for the values a game frame would supply: no jitter, and a field of view in radians,
// 0.7853982 being 45 degrees.
static void set_scene(void)
{
    F.rw = IN_W;
    F.rh = IN_H;
    F.ow = OUT_W;
    F.oh = OUT_H;
    F.jitter[0] = F.jitter[1] = 0.0f;
    F.near_z = 0.1f;
    F.far_z = 1000.0f;
    F.fov = 0.7853982f;
}

// Two upscales of one flat frame into output[par], copied into the read-back buffer; 0 with the
// failure line printed.
static int record_upscales(ProbeRun *r)
{
    VkCommandBuffer cb = r->cb;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    clear_input(cb, F.img[IMG_COLOUR][0], FLAT[0], FLAT[1], FLAT[2], 1.0f);
    clear_input(cb, F.img[IMG_DEPTH][F.par], 1.0f, 0.0f, 0.0f, 0.0f);
    clear_input(cb, F.img[IMG_MOTION][F.par], 0.0f, 0.0f, 0.0f, 0.0f);
    VkImage out = F.img[IMG_OUT][F.par];
    to_layout(cb, out, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    // The first upscale resets the history and the second builds on it, so both paths run. They
    // write the same image, and the read-back sees the second result.
    if (!fsr3_dispatch_upscale(cb, 1, 16.7f) || !fsr3_dispatch_upscale(cb, 0, 16.7f)) {
        vkEndCommandBuffer(cb);
        printf("probe-fsr: FAILED (the upscale could not be recorded)\n");
        return 0;
    }
    to_layout(cb, out, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {OUT_W, OUT_H, 1};
    rc_vkCmdCopyImageToBuffer(cb, out, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->buf, 1, &copy);
    // Waiting on the fence does not by itself make the copy visible to the CPU; this barrier to
    // the host stage does.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vkEndCommandBuffer(cb);
    return 1;
}

static int run_upscales(VkCtx *c, ProbeRun *r)
{
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = r->cb;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    // The queue needs external synchronisation for the submit alone, so the lock is dropped before
    // the long wait.
    vk_queue_lock();
    VkResult res = vkQueueSubmit2(c->gfx_queue, 1, &si, r->fence);
    vk_queue_unlock();
    if (res == VK_SUCCESS)
        res = vkWaitForFences(c->device, 1, &r->fence, VK_TRUE, WAIT_NS);
    if (res != VK_SUCCESS) {
        printf("probe-fsr: FAILED (the dispatch did not complete, %d)\n", (int)res);
        return 0;
    }
    return 1;
}

// Decodes an IEEE half float. For example 0x3A00 has exponent 14 and mantissa 0x200, which gives
// 1536 * 2^-11 = 0.75.
float fsr3_half_value(uint16_t h)
{
    float sign = (h & 0x8000) ? -1.0f : 1.0f;
    int exponent = (h >> 10) & 0x1F;
    int mantissa = h & 0x3FF;
    // Infinity and NaN read as 1, so that such a pixel counts as far off.
    if (exponent == 31)
        return sign;
    // Zero and subnormals have no implicit leading bit, and their unit is 2^-24.
    if (exponent == 0)
        return sign * ldexpf((float)mantissa, -24);
    // The 25 is the exponent bias of 15 plus the 10 mantissa bits that the implicit 0x400 shifts
    // the value by.
    return sign * ldexpf((float)(mantissa | 0x400), exponent - 25);
}

// Expects four halves a pixel and skips the fourth, alpha. n must not be 0, since the means divide
// by it. The strict comparison makes *at the first pixel with the worst deviation; in 1920-wide
// rows, 1921 is x 1, y 1.
void fsr3_flat_compare(const uint16_t *px, size_t n, double mean[3], float *worst, long *at)
{
    double sum[3] = {0, 0, 0};
    *worst = 0.0f;
    *at = 0;
    for (size_t i = 0; i < n; i++)
        for (int ch = 0; ch < 3; ch++) {
            float v = fsr3_half_value(px[i * 4 + ch]);
            sum[ch] += v;
            // A NaN would fail the comparison below and go unnoticed. Read as 1 it is at least
            // 0.25 off, five times the tolerance.
            float off = fabsf(v - FLAT[ch]);
            if (off > *worst) {
                *worst = off;
                *at = (long)i;
            }
        }
    for (int ch = 0; ch < 3; ch++)
        mean[ch] = sum[ch] / (double)n;
}

static int compare_output(VkCtx *c, const ProbeRun *r)
{
    vmaInvalidateAllocation(c->vma, r->alloc, 0, VK_WHOLE_SIZE);
    double mean[3];
    float worst;
    long at;
    fsr3_flat_compare((const uint16_t *)r->map, (size_t)OUT_W * OUT_H, mean, &worst, &at);
    printf("probe-fsr: %s, %ux%u -> %ux%u, two flat frames %.3f %.3f %.3f\n", F.version, IN_W, IN_H,
           OUT_W, OUT_H, FLAT[0], FLAT[1], FLAT[2]);
    printf("probe-fsr: mean %.4f %.4f %.4f, worst deviation %.4f at pixel %ld\n", mean[0], mean[1],
           mean[2], worst, at);
    // One bad channel of one pixel fails the run; the mean is printed but does not decide.
    int passed = worst <= TOLERANCE;
    printf("probe-fsr: %s\n", passed ? "passed" : "FAILED (the upscaled flat colour differs)");
    return passed;
}

// The upscale of the flat frames, once setup succeeded; 1 when it passed.
static int upscale_flat(VkCtx *c)
{
    // The input must come first: when its size changes, fsr3_ensure_input frees the output images
    // and the context too.
    if (!fsr3_ensure_input(c, IN_W, IN_H) || !fsr3_ensure_output(c, OUT_W, OUT_H)) {
        printf("probe-fsr: FAILED (no %ux%u -> %ux%u context)\n", IN_W, IN_H, OUT_W, OUT_H);
        return 0;
    }
    set_scene();
    // Zeroed so that free_objects can tell what was made, wherever the chain below stops.
    ProbeRun r = {};
    int passed =
        make_objects(c, &r) && record_upscales(&r) && run_upscales(c, &r) && compare_output(c, &r);
    free_objects(c, &r);
    return passed;
}

// Releases the module and counts the built-in effects' objects left; 1 when none are.
static int release_all(void)
{
    vk_fsr3_release();
    int left = vk_ffx_live();
    if (left)
        printf("probe-fsr: FAILED (%d objects of the built-in FSR are left)\n", left);
    return left == 0;
}

// Returns 0 when the probe passed or was skipped, and 1 on a failure.
int probe_fsr(void)
{
    if (!vk_init())
        return 1;
    VkCtx *c = vk_ctx();
    fsr3_check_main(c);
    printf("probe-fsr: the menu's check: FSR %d, FSR 4 %d, frame generation %d (1 AMD's library, 2 "
           "built in)\n",
           check_up, check_four, check_fg);
    fsr3_check_reset();
    const char *why;
    // The built-in effects are tested whichever provider is selected later, and a failure here
    // counts even if the upscale is skipped.
    int failed = vk_ffx_usable(c, &why) && vk_ffx_probe(c) != 0;
    if (!F.tried)
        fsr3_init(c);
    int passed;
    if (F.ok) {
        passed = upscale_flat(c);
    } else if (F.l.api != API_NONE && fsr3_device_fits(c)) {
        // A provider was chosen and the device fits, so a missing F.ok means that creating the
        // pipeline objects failed.
        printf("probe-fsr: FAILED (FSR is here but its setup failed, see the vk: lines)\n");
        passed = 0;
    } else {
        printf("probe-fsr: skipped (no FSR library next to the executable and no built-in FSR on "
               "this device)\n");
        vk_fsr3_release();
        vk_shutdown();
        return failed;
    }
    // release_all stands first so that a failed upscale cannot short-circuit it. It must also run
    // before vk_shutdown, while the device still exists.
    passed = release_all() && passed;
    vk_shutdown();
    return failed || !passed;
}
