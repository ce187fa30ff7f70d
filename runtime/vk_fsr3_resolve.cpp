// The FSR 3 work recorded at the end of the armed passes: for the game's TAA pass the upscaler's
// depth and motion inputs (the preparation pass) and the unresolved scene copied where the TAA
// output was; for the stretch pass the upscale of the tone-mapped picture, the alpha pass and a
// blit over the game's output; for the bypass a plain copy. Also the module's Vulkan objects:
// two compute pipelines over one push-descriptor layout, a sampler, and the images the upscaler
// reads and writes, the per-frame ones twice so that presentation may still read the previous
// frame's while the next one is recorded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/vk.h"
#include "runtime/vk_compute.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_amd.h"
#include "runtime/vk_fsr3_internal.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_rec.h"

#include "fsr3_alpha_spv.h"
#include "fsr3_prep_spv.h"

// GROUP is the divisor that turns a size in pixels into a dispatch count. PUSH_BYTES covers the
// largest push block, two ints and two floats in fsr3_record_prep.
enum { GROUP = 8, PUSH_BYTES = 16, SCENE_OUTPUT = 4 };
// About one frame at 60 Hz, used when there is no meaningful previous frame to measure from.
static const float RESET_MS = 16.7f;

// Indexed by image kind, in the order colour, depth, motion, output. The surface formats named in
// dispatch_library must agree with this table, and so must the probe's pixel size for the output.
static const VkFormat kind_format[IMG_N] = {
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
};

// --- set-up --------------------------------------------------------------------------------------

static int make_layouts(VkDevice dev)
{
    // Bindings 0 and 1 are the sampled inputs, 2 and 3 the storage outputs. The preparation pass
    // uses all four, the alpha pass binding 2 alone.
    static const VkDescriptorType types[4] = {
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    if (!vk_compute_layout(dev, types, 4, PUSH_BYTES, &F.dsl, &F.layout))
        return 0;
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Nearest filtering keeps depth and motion values from being blended with their neighbours.
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    return vkCreateSampler(dev, &si, NULL, &F.sampler) == VK_SUCCESS;
}

// The provider: AMD's library beside the executable, else the built-in effects.
static int choose_provider(VkCtx *c)
{
    // Loading shares the library lock with context creation, dispatch and destruction.
    vk_fsr3_lib_lock();
    int loaded = fsr3_load_library(c, &F.l);
    vk_fsr3_lib_unlock();
    if (loaded)
        return 1;
    const char *why = "";
    if (!vk_ffx_usable(c, &why)) {
        rt_log("vk: FSR off: no library of AMD's is next to the executable, and for the built-in "
               "FSR 3.1 this device lacks %s",
               why);
        return 0;
    }
    // From here fsr3_dispatch_upscale takes the built-in path, and make_context_locked has nothing
    // further to fall back to.
    F.l.api = API_BUILTIN;
    rt_log("vk: FSR 3.1.4 built into the game (%s)",
           cfg_bool("ZYQ_FSR_BUILTIN") ? "ZYQ_FSR_BUILTIN=1"
                                       : "neither amd_fidelityfx_loader_vk.dll nor "
                                         "amd_fidelityfx_vk.dll is next to the executable");
    return 1;
}

// On failure F.ok stays 0 and whatever was already created stays in F, to be destroyed by
// vk_fsr3_release.
int fsr3_init(VkCtx *c)
{
    // Set before anything can fail, because the release goes by this flag and not by F.ok.
    F.tried = 1;
    if (!choose_provider(c))
        return 0;
    // The entry point belongs to an extension and is null when the device does not offer it, which
    // the next test catches.
    F.push =
        (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    if (!F.push || !fsr3_device_fits(c)) {
        rt_log("vk: FSR off: this device cannot blit to the picture format or push descriptors");
        return 0;
    }
    if (!make_layouts(c->device)) {
        rt_log("vk: FSR off: its pipeline objects could not be created");
        return 0;
    }
    F.prep = vk_compute_pipeline(c->device, F.layout, fsr3_prep_spv, sizeof fsr3_prep_spv);
    // The second pipeline is attempted only after the first succeeded, so testing F.alpha alone
    // covers both.
    F.alpha = F.prep
                  ? vk_compute_pipeline(c->device, F.layout, fsr3_alpha_spv, sizeof fsr3_alpha_spv)
                  : VK_NULL_HANDLE;
    if (!F.alpha) {
        rt_log("vk: FSR off: its pipelines could not be created");
        return 0;
    }
    F.ok = 1;
    return 1;
}

// --- images --------------------------------------------------------------------------------------

void fsr3_images_changed(void)
{
    // The frame record names images that may be about to go, so it is dropped here.
    FR.valid = 0;
    FR.fresh = 0;
    // write_record stamps each record with this generation, so a copy taken earlier can be
    // recognised as stale.
    __atomic_add_fetch(&images_gen, 1, __ATOMIC_ACQ_REL);
}

// The slot must be empty, as its old handles are overwritten without being destroyed. F is written
// only once both the image and its view exist, so a failure leaves the slot untouched.
int fsr3_make_image(VkCtx *c, int kind, int parity, uint32_t w, uint32_t h)
{
    VkImage img;
    VmaAllocation alloc;
    // Every kind gets the same usage: transfers for the copies, clears and blits, sampled and
    // storage for the shaders.
    if (vk_image_2d(c->vma, kind_format[kind], w, h, 1,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                    &img, &alloc) != VK_SUCCESS)
        return 0;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = kind_format[kind];
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    if (vkCreateImageView(c->device, &vi, NULL, &view) != VK_SUCCESS) {
        vmaDestroyImage(c->vma, img, alloc);
        return 0;
    }
    F.img[kind][parity] = img;
    F.alloc[kind][parity] = alloc;
    F.view[kind][parity] = view;
    return 1;
}

// Images taken out of the module, destroyed once nothing can use them any more.
typedef struct Retired {
    // The number of slots in use. The arrays run in parallel and have room for each kind at both
    // parities.
    int n;
    VkImage img[IMG_N * 2];
    VmaAllocation alloc[IMG_N * 2];
    VkImageView view[IMG_N * 2];
} Retired;

// Has the signature of a completion callback and owns its argument: the list itself is freed here
// too.
static void retired_destroy(void *arg)
{
    Retired *r = (Retired *)arg;
    VkCtx *c = vk_ctx();
    // Without a context there is no device left to destroy with, so the loop is skipped and only
    // the list is freed.
    for (int i = 0; c && i < r->n; i++) {
        vkDestroyImageView(c->device, r->view[i], NULL);
        vmaDestroyImage(c->vma, r->img[i], r->alloc[i]);
    }
    free(r);
}

// Moves ownership from F to the list and empties the slot. Empty slots are passed over, so a
// partly made set can be retired as well.
static void retire_image(Retired *r, int kind, int parity)
{
    if (!F.img[kind][parity])
        return;
    r->img[r->n] = F.img[kind][parity];
    r->alloc[r->n] = F.alloc[kind][parity];
    r->view[r->n] = F.view[kind][parity];
    r->n++;
    F.img[kind][parity] = VK_NULL_HANDLE;
    F.alloc[kind][parity] = VK_NULL_HANDLE;
    F.view[kind][parity] = VK_NULL_HANDLE;
}

// Stops every use of the images and contexts that presentation and the GPU may still make: under
// the present lock no present pass runs, the new generation keeps later ones from the frame
// record, and the device wait lets the submitted ones finish. Ends with retire_end.
static void retire_begin(VkCtx *c)
{
    gfx_present_lock();
    // Done under the present lock, so that no present pass can pick up the old record between the
    // change and the wait.
    fsr3_images_changed();
    // Vulkan requires that no other thread uses the device's queues during vkDeviceWaitIdle, so
    // the queue lock is held across it.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
}

// The retired images go once the command buffer being recorded, which may name them too, has
// completed; at once outside a replay.
static void retire_end(Retired *r)
{
    // The images are already out of F and the record is invalid, so presentation may go on before
    // they are destroyed.
    gfx_present_unlock();
    // The device wait covered submitted work alone. A command buffer still being recorded may name
    // these images and runs later, so its fence decides when they go.
    uint64_t fence = vk_exec_recording_fence();
    if (fence)
        vk_completion_add(fence, retired_destroy, r);
    else
        retired_destroy(r);
}

// The list lives on the heap because its destruction may be put off until after the caller has
// returned. calloc leaves n at 0.
static Retired *retired_new(void)
{
    Retired *r = (Retired *)calloc(1, sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory");
    return r;
}

// The contexts are destroyed at once, not retired, so the GPU must be done with them; the callers
// run retire_begin first whenever a context exists. Cleared fields make a second call harmless.
static void destroy_contexts(void)
{
    if (F.ctx) {
        // The queue lock is taken before the library lock and released after it. Code that needs
        // both must keep this order, or two threads could deadlock.
        vk_queue_lock();
        vk_fsr3_lib_lock();
        F.l.destroy(&F.ctx, NULL);
        vk_fsr3_lib_unlock();
        vk_queue_unlock();
        F.ctx = NULL;
    }
    if (F.builtin_ctx)
        vk_ffx_up_destroy();
    F.builtin_ctx = 0;
}

// Tells whether a device wait is needed; with no context and no image there is nothing the GPU
// could still be using.
static int anything_made(void)
{
    if (F.ctx || F.builtin_ctx)
        return 1;
    for (int k = 0; k < IMG_N; k++)
        if (F.img[k][0] || F.img[k][1])
            return 1;
    return 0;
}

// Drops the contexts and all images but keeps the pipelines, the layouts and F.ok, so the next
// fsr3_ensure_input can build again. It is also the clean-up for a half-made input set.
void fsr3_free_all(VkCtx *c)
{
    Retired *r = retired_new();
    int waited = anything_made();
    if (waited)
        retire_begin(c);
    else
        fsr3_images_changed();
    destroy_contexts();
    for (int k = 0; k < IMG_N; k++)
        for (int p = 0; p < 2; p++)
            retire_image(r, k, p);
    F.pinned[0] = 0;
    // Zero sizes make both ensure functions see a mismatch and rebuild.
    F.w = F.h = F.ow = F.oh = 0;
    if (waited)
        retire_end(r);
    else
        retired_destroy(r);
}

// Another size throws away the output images and the context along with the inputs, so
// fsr3_ensure_output has to be called after this.
int fsr3_ensure_input(VkCtx *c, uint32_t w, uint32_t h)
{
    // Testing the colour image is enough, because a set that was only partly made is freed below
    // before returning.
    if (F.img[IMG_COLOUR][0] && F.w == w && F.h == h)
        return 1;
    fsr3_free_all(c);
    // Colour exists once: the frame record handed to presentation names depth, motion and output,
    // but not colour.
    int made = fsr3_make_image(c, IMG_COLOUR, 0, w, h);
    // Relies on the depth and motion kinds being neighbours in the enumeration.
    for (int k = IMG_DEPTH; made && k <= IMG_MOTION; k++)
        for (int p = 0; made && p < 2; p++)
            made = fsr3_make_image(c, k, p, w, h);
    if (!made) {
        fsr3_free_all(c);
        return 0;
    }
    F.w = w;
    F.h = h;
    return 1;
}

// Leaves the objects in place; F.tried is still set, so vk_fsr3_release destroys them later.
static void turn_off(void)
{
    F.ok = 0;
    fsr3_went_off();
}

// The upscaler context for an output of w x h, falling back from AMD's library to the built-in
// effects when the library makes none; under the library lock.
static int make_context_locked(VkCtx *c, uint32_t w, uint32_t h, const char *want)
{
    if (fsr3_make_context(w, h, want))
        return 1;
    const char *why;
    if (F.l.api == API_BUILTIN || !vk_ffx_usable(c, &why))
        return 0;
    rt_log("vk: FSR: AMD's library made no context; the built-in FSR 3.1 takes its place");
    // The provider must change before the retry, since dispatches choose their path by F.l.api.
    F.l.api = API_BUILTIN;
    fsr3_no_version4();
    return fsr3_make_context(w, h, want);
}

// Keeps the images and context while both the size and the requested version stay the same. A
// change of ZYQ_FSR_VERSION alone rebuilds them, at the cost of a device wait if anything existed.
// On failure the module is turned off.
int fsr3_ensure_output(VkCtx *c, uint32_t w, uint32_t h)
{
    // Read on every call, so a changed setting takes effect at the next one. A missing value is
    // replaced because strcmp and snprintf cannot take a null.
    const char *want = cfg_value("ZYQ_FSR_VERSION");
    if (!want)
        want = "";
    // The context needs no test of its own: F.ow and F.oh are set only after it was created.
    if (F.img[IMG_OUT][0] && F.img[IMG_OUT][1] && F.ow == w && F.oh == h && !strcmp(want, F.pinned))
        return 1;
    Retired *r = retired_new();
    int waited = F.img[IMG_OUT][0] || F.img[IMG_OUT][1] || F.ctx || F.builtin_ctx;
    if (waited)
        retire_begin(c);
    else
        fsr3_images_changed();
    destroy_contexts();
    retire_image(r, IMG_OUT, 0);
    retire_image(r, IMG_OUT, 1);
    // Cleared before the rebuild, so that a failure further down cannot leave sizes that pass the
    // test above.
    F.ow = F.oh = 0;
    F.pinned[0] = 0;
    if (waited)
        retire_end(r);
    else
        retired_destroy(r);
    if (!fsr3_make_image(c, IMG_OUT, 0, w, h) || !fsr3_make_image(c, IMG_OUT, 1, w, h)) {
        rt_log("vk: FSR off: the output images (%ux%u) could not be created", w, h);
        // One of the two images may exist. No command has used it yet, so it is destroyed without
        // a wait.
        Retired *made = retired_new();
        retire_image(made, IMG_OUT, 0);
        retire_image(made, IMG_OUT, 1);
        retired_destroy(made);
        turn_off();
        return 0;
    }
    // The library lock is held over both attempts, the library's and the built-in fallback.
    vk_fsr3_lib_lock();
    int ok = make_context_locked(c, w, h, want);
    vk_fsr3_lib_unlock();
    if (!ok) {
        rt_log("vk: FSR off: no upscaler context could be created");
        turn_off();
        return 0;
    }
    snprintf(F.pinned, sizeof F.pinned, "%s", want);
    F.ow = w;
    F.oh = h;
    // Makes record_upscale log its parameters once more for the new context.
    F.logged = 0;
    return 1;
}

// --- recording -----------------------------------------------------------------------------------

static const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
// Only writes need to be made available by a barrier; for earlier reads the ordering of the stages
// is enough.
static const VkAccessFlags2 WRITES = VK_ACCESS_2_MEMORY_WRITE_BIT;
static const VkAccessFlags2 READS_WRITES =
    VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// Orders everything recorded before it against everything after, so callers need not name stages.
static void full_barrier(VkCommandBuffer cb)
{
    rec_memory_barrier(cb, ALL, WRITES, ALL, READS_WRITES);
}

// Also a full barrier for this image. Passing UNDEFINED as the old layout discards the contents,
// so do that only where they are rewritten.
static void layout_change(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to)
{
    rec_colour_barrier(cb, img, from, to, ALL, WRITES, ALL, READS_WRITES);
}

// Level 0, layer 0 of src onto the target's level and first layer, w x h from the origin.
static void copy_onto(VkCommandBuffer cb, VkImage src, const VkExecTarget *t, uint32_t w,
                      uint32_t h)
{
    // Both images must be in GENERAL. No barrier is recorded here; the callers put one before and
    // after.
    VkImageCopy region = {};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->level, t->base_layer, 1};
    region.extent = {w, h, 1};
    rc_vkCmdCopyImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, t->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                      &region);
}

static VkWriteDescriptorSet image_write(uint32_t binding, VkDescriptorType type,
                                        const VkDescriptorImageInfo *info)
{
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    // The structure keeps the pointer, so info must outlive the rec_push call that uses it.
    w.pImageInfo = info;
    return w;
}

// Leaves depth and motion in GENERAL, so fsr3_record_prep_done has to follow before the upscaler
// samples them. The leading barrier makes the game's earlier writes visible to this pass.
void fsr3_record_prep(VkCommandBuffer cb)
{
    VkImage depth = F.img[IMG_DEPTH][F.par], motion = F.img[IMG_MOTION][F.par];
    full_barrier(cb);
    layout_change(cb, depth, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    layout_change(cb, motion, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.prep);
    // The array index is the binding number, so the order has to match the types in make_layouts.
    VkDescriptorImageInfo info[4] = {
        {F.sampler, F.in[0], VK_IMAGE_LAYOUT_GENERAL},
        {F.sampler, F.in[1], VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, F.view[IMG_DEPTH][F.par], VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, F.view[IMG_MOTION][F.par], VK_IMAGE_LAYOUT_GENERAL},
    };
    VkWriteDescriptorSet w[4];
    for (uint32_t i = 0; i < 4; i++)
        w[i] = image_write(
            i, i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
            &info[i]);
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 4, w);
    struct {
        int32_t w, h;
        float sx, sy;
    } pc = {(int32_t)F.rw, (int32_t)F.rh, F.to_pixels[0], F.to_pixels[1]};
    // This block is exactly the 16 bytes the layout declares; a further field would need a larger
    // PUSH_BYTES.
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
    // Rounded up so that a partial group at the edge is still covered: 1280x720 gives 160x90
    // groups, and a width of 1283 gives 161.
    rc_vkCmdDispatch(cb, (F.rw + GROUP - 1) / GROUP, (F.rh + GROUP - 1) / GROUP, 1);
}

// Brings both images to the read-only layout in which the upscaler takes its inputs. The closing
// barrier also covers the scene copy that record_resolve places between the two calls.
void fsr3_record_prep_done(VkCommandBuffer cb)
{
    layout_change(cb, F.img[IMG_DEPTH][F.par], VK_IMAGE_LAYOUT_GENERAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    layout_change(cb, F.img[IMG_MOTION][F.par], VK_IMAGE_LAYOUT_GENERAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    full_barrier(cb);
}

// Works in place on the upscaled image, so it needs a barrier on each side: one after the
// upscaler's writes, one before the blit reads the result.
void fsr3_record_alpha(VkCommandBuffer cb)
{
    full_barrier(cb);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.alpha);
    VkDescriptorImageInfo info = {VK_NULL_HANDLE, F.view[IMG_OUT][F.par], VK_IMAGE_LAYOUT_GENERAL};
    // The image is pushed at binding 2, the first storage slot of the shared layout; the other
    // bindings are not pushed for this pass.
    VkWriteDescriptorSet w = image_write(2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &info);
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 1, &w);
    int32_t pc[2] = {(int32_t)F.ow, (int32_t)F.oh};
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    rc_vkCmdDispatch(cb, (F.ow + GROUP - 1) / GROUP, (F.oh + GROUP - 1) / GROUP, 1);
    full_barrier(cb);
}

static void record_resolve(VkExec *ex)
{
    const VkExecTarget *out = &ex->color[SCENE_OUTPUT];
    // With no target image, or with bit 4 (0x10) set in the mask, nothing is recorded and the
    // stage is put back to none.
    if (!out->image || (ex->fbl_mask & (1u << SCENE_OUTPUT))) {
        F.stage = STAGE_NONE;
        return;
    }
    fsr3_record_prep(ex->cb);
    // Needs no barriers of its own, because the preparation pass begins with a full one and
    // fsr3_record_prep_done ends with one.
    copy_onto(ex->cb, F.scene, out, F.rw, F.rh);
    fsr3_record_prep_done(ex->cb);
}

static void record_bypass(VkExec *ex)
{
    full_barrier(ex->cb);
    copy_onto(ex->cb, unfiltered.image, &ex->color[SCENE_OUTPUT], unfiltered.w, unfiltered.h);
    full_barrier(ex->cb);
    // Two barriers and one copy.
    ex->recorded += 3;
}

// The frame time since the previous upscale; a reset after a gap of more than two frames.
static float frame_time(int *reset)
{
    uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    uint64_t now = kern_now_ns();
    *reset = F.last_frame == 0 || frames > F.last_frame + 2;
    // With the last upscale at frame 100, frame 102 still gets the measured time, while frame 103
    // resets and gets 16.7 ms. The difference is taken in integers first, so large clock values
    // lose no precision.
    float ms = *reset ? RESET_MS : (float)((double)(now - F.last_ns) / 1e6);
    F.last_frame = frames;
    F.last_ns = now;
    return ms;
}

// Describes the frame just recorded for presentation. The images are named by handle and not
// owned, so the record holds only as long as its generation is current.
static void write_record(float ms)
{
    FR.valid = 1;
    FR.fresh = 1;
    // The acquire pairs with the release in fsr3_images_changed.
    FR.gen = __atomic_load_n(&images_gen, __ATOMIC_ACQUIRE);
    FR.depth = F.img[IMG_DEPTH][F.par];
    FR.motion = F.img[IMG_MOTION][F.par];
    FR.hudless = F.img[IMG_OUT][F.par];
    FR.rw = F.rw;
    FR.rh = F.rh;
    FR.ow = F.ow;
    FR.oh = F.oh;
    FR.jitter[0] = F.jitter[0];
    FR.jitter[1] = F.jitter[1];
    FR.near_z = F.near_z;
    FR.far_z = F.far_z;
    FR.fov = F.fov;
    FR.frame_ms = ms;
}

static void record_upscale(VkExec *ex)
{
    const VkExecTarget *out = &ex->color[0];
    // Leaves before frame_time runs, so a skipped frame does not count as an upscale and a longer
    // gap leads to a reset.
    if ((!F.ctx && !F.builtin_ctx) || !out->image || (ex->fbl_mask & 1u))
        return;
    int reset;
    float ms = frame_time(&reset);
    if (!F.logged) {
        F.logged = 1;
        rt_log("vk: FSR %s upscales %ux%u to %ux%u: near %g far %g, fov %.1f degrees, jitter "
               "%.3f %.3f",
               F.version, F.rw, F.rh, F.ow, F.oh, F.near_z, F.far_z, F.fov * 57.29578f, F.jitter[0],
               F.jitter[1]);
    }
    VkCommandBuffer cb = ex->cb;
    VkImage colour = F.img[IMG_COLOUR][0];
    // There is a single colour image, so an earlier frame's upscale may still be reading it; this
    // barrier makes the copy wait.
    full_barrier(cb);
    layout_change(cb, colour, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region = {};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Only the rendered part is copied. It may be smaller than the image, which is why the
    // dispatch passes both sizes.
    region.extent = {F.rw, F.rh, 1};
    rc_vkCmdCopyImage(cb, F.tone, VK_IMAGE_LAYOUT_GENERAL, colour,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    layout_change(cb, colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    layout_change(cb, F.img[IMG_OUT][F.par], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    // On failure the game's own output is left as it was and no record is written.
    if (!fsr3_dispatch_upscale(cb, reset, ms)) {
        rt_log("vk: FSR off: the upscale could not be recorded");
        turn_off();
        return;
    }
    fsr3_status_recorded(F.version);
    fsr3_record_alpha(cb);
    // Source and target have the same size, so nearest filtering scales nothing. A blit is used
    // because, unlike a copy, it converts between the upscaler's half floats and the target's
    // format.
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {(int32_t)F.ow, (int32_t)F.oh, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, out->level, out->base_layer, 1};
    blit.dstOffsets[1] = {(int32_t)F.ow, (int32_t)F.oh, 1};
    rc_vkCmdBlitImage(cb, F.img[IMG_OUT][F.par], VK_IMAGE_LAYOUT_GENERAL, out->image,
                      VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_NEAREST);
    full_barrier(cb);
    // Comes last, so a record exists only for a frame whose upscale, alpha pass and blit were all
    // recorded.
    write_record(ms);
}

// The flag is cleared first, so one arming records once. Any value other than bypass or resolve
// ends in the upscale, so this must not be called unarmed.
void vk_fsr3_resolve(VkExec *ex)
{
    int armed = ex->fsr3_armed;
    ex->fsr3_armed = 0;
    if (armed == VK_FSR3_BYPASS) {
        record_bypass(ex);
        return;
    }
    if (armed == VK_FSR3_RESOLVE)
        record_resolve(ex);
    else
        record_upscale(ex);
    // A fixed amount for both paths, added even if one of them left early; the bypass has counted
    // its own commands.
    ex->recorded += 8;
    // The passes above bound their own compute pipeline, descriptors and push constants in this
    // command buffer. The bypass binds nothing and returns without this call.
    vk_exec_draw_new_cb(ex);
}

// --- the upscale ---------------------------------------------------------------------------------

static FfxResource lib_resource(VkImage img, uint32_t format, uint32_t w, uint32_t h,
                                uint32_t usage, uint32_t state)
{
    FfxResource r = {};
    r.resource = (void *)img;
    // The two ones are the depth and the mip count, and the zero means no resource flags.
    r.description = {FFX_RESOURCE_TEXTURE_2D, format, w, h, 1, 1, 0, usage};
    // Must describe the layout the image really has at this point: read-only for the inputs,
    // GENERAL for the output.
    r.state = state;
    return r;
}

static int dispatch_library(VkCommandBuffer cb, int reset, float ms)
{
    int p = F.par;
    FfxUpscaleDispatch d = {};
    d.header.type = FFX_DESC_UPSCALE_DISPATCH;
    d.command_list = (void *)cb;
    d.colour = lib_resource(F.img[IMG_COLOUR][0], FFX_SURFACE_R8G8B8A8_UNORM, F.w, F.h,
                            FFX_USAGE_READ_ONLY, FFX_STATE_COMPUTE_READ);
    d.depth = lib_resource(F.img[IMG_DEPTH][p], FFX_SURFACE_R32_FLOAT, F.w, F.h,
                           FFX_USAGE_READ_ONLY, FFX_STATE_COMPUTE_READ);
    d.motion = lib_resource(F.img[IMG_MOTION][p], FFX_SURFACE_R16G16B16A16_FLOAT, F.w, F.h,
                            FFX_USAGE_READ_ONLY, FFX_STATE_COMPUTE_READ);
    d.output = lib_resource(F.img[IMG_OUT][p], FFX_SURFACE_R16G16B16A16_FLOAT, F.ow, F.oh,
                            FFX_USAGE_STORAGE, FFX_STATE_UNORDERED_ACCESS);
    d.jitter[0] = F.jitter[0];
    d.jitter[1] = F.jitter[1];
    // The factors in F.to_pixels already went to the preparation pass, so no further scale is
    // applied.
    d.motion_scale[0] = d.motion_scale[1] = 1.0f;
    // The part of the inputs in use, as against the full image sizes F.w and F.h given with the
    // resources.
    d.render = {F.rw, F.rh};
    d.upscale = {F.ow, F.oh};
    d.frame_time_delta = ms;
    d.pre_exposure = 1.0f;
    d.reset = reset != 0;
    d.camera_near = F.near_z;
    d.camera_far = F.far_z;
    d.camera_fov = F.fov;
    d.metres_per_unit = 1.0f;
    // The colour input is the tone-mapped picture, not linear light.
    d.flags = FFX_UPSCALE_DISPATCH_NON_LINEAR_SRGB;
    // The library records straight into cb, so commands still waiting on the recorder thread would
    // otherwise land after its work.
    rec_drain();
    vk_fsr3_lib_lock();
    uint32_t r = F.l.dispatch(&F.ctx, &d);
    vk_fsr3_lib_unlock();
    if (r)
        rt_log("vk: FSR: ffxDispatch returned %u", r);
    return r == 0;
}

// Returns nonzero on success. The caller must have put colour, depth and motion in the read-only
// layout and the output in GENERAL, as record_upscale and the probe do.
int fsr3_dispatch_upscale(VkCommandBuffer cb, int reset, float ms)
{
    if (F.l.api != API_BUILTIN)
        return dispatch_library(cb, reset, ms);
    int p = F.par;
    VkFfxUpscale u = {};
    u.colour = F.img[IMG_COLOUR][0];
    u.depth = F.img[IMG_DEPTH][p];
    u.motion = F.img[IMG_MOTION][p];
    u.out = F.img[IMG_OUT][p];
    u.w = F.w;
    u.h = F.h;
    u.rw = F.rw;
    u.rh = F.rh;
    u.ow = F.ow;
    u.oh = F.oh;
    u.jitter[0] = F.jitter[0];
    u.jitter[1] = F.jitter[1];
    u.near_z = F.near_z;
    u.far_z = F.far_z;
    u.fov = F.fov;
    u.frame_ms = ms;
    u.reset = reset;
    u.fence = vk_exec_recording_fence();
    // Everything deferred to the recorder thread must be in the buffer before the effect writes.
    rec_drain();
    return vk_ffx_up_dispatch(cb, &u);
}

// --- release -------------------------------------------------------------------------------------

void vk_fsr3_release(void)
{
    fsr3_check_reset();
    VkCtx *c = vk_ctx();
    // F.tried is tested instead of F.ok because a failed setup can leave some objects behind.
    // Those that were not made are null handles, which the destroy calls ignore.
    if (c && F.tried) {
        fsr3_free_all(c);
        vkDestroyPipeline(c->device, F.prep, NULL);
        vkDestroyPipeline(c->device, F.alpha, NULL);
        vkDestroySampler(c->device, F.sampler, NULL);
        vkDestroyPipelineLayout(c->device, F.layout, NULL);
        vkDestroyDescriptorSetLayout(c->device, F.dsl, NULL);
    }
    // Follows the destruction because the handles live in F. Clearing F.tried lets fsr3_init run
    // again from the start, while images_gen is not reset, so older records stay stale.
    memset(&F, 0, sizeof F);
    memset(&FR, 0, sizeof FR);
    memset(&FR_shown, 0, sizeof FR_shown);
    fsr3_status_clear();
}
