// Stand-ins for two graphics units that are not built yet, so that the back-end choice links and
// can be tested: the replay-capture recorder (runtime/replay_rec), which for now hands the chosen
// back end out unwrapped, and the Vulkan back end (runtime/vk_backend), whose every operation
// ends the process. All of them are weak: the real units' definitions replace them, and this
// file goes away once both units exist.
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/nvn_api.h"

// The recorder keeps the first table it is given for the rest of the process; so does its
// stand-in, which hands that table out itself.
static const GfxBackend *wrapped;

__attribute__((weak)) const GfxBackend *rec_wrap(const GfxBackend *b)
{
    const GfxBackend *none = nullptr;
    __atomic_compare_exchange_n(&wrapped, &none, b, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&wrapped, __ATOMIC_ACQUIRE);
}

__attribute__((weak)) const GfxBackend *rec_unwrap(const GfxBackend *b)
{
    return b;
}

[[noreturn]] static void vulkan_not_built(void)
{
    rt_fatal("gfx: the Vulkan back end is not built yet; set ZYQ_GPU=null to run without a GPU");
}

static int vk_pool_init(pool_t *)
{
    vulkan_not_built();
}

static void vk_pool_fini(pool_t *)
{
    vulkan_not_built();
}

static int vk_pool_map_virtual(pool_t *, int, const void *)
{
    vulkan_not_built();
}

static void vk_texture_register(int, const tex_t *, const view_t *)
{
    vulkan_not_built();
}

static void vk_sampler_register(int, const samp_par *)
{
    vulkan_not_built();
}

static void vk_texture_release(const tex_t *)
{
    vulkan_not_built();
}

static void vk_program_release(const prog_t *)
{
    vulkan_not_built();
}

static uint64_t vk_submit(const uint64_t *, int)
{
    vulkan_not_built();
}

static int vk_fence_wait(uint64_t, uint64_t)
{
    vulkan_not_built();
}

static uint64_t vk_fence_done(void)
{
    vulkan_not_built();
}

static void vk_present(const tex_t *, const int *, uint64_t)
{
    vulkan_not_built();
}

static void vk_finish(void)
{
    vulkan_not_built();
}

static void vk_read_texels(const tex_t *, const view_t *, const NVNcopyRegion *, uint8_t *,
                           uint64_t, uint64_t)
{
    vulkan_not_built();
}

static void vk_write_texels(const tex_t *, const view_t *, const NVNcopyRegion *, const uint8_t *,
                            uint64_t, uint64_t)
{
    vulkan_not_built();
}

static void vk_guest_range(uint64_t, uint64_t)
{
    vulkan_not_built();
}

static void vk_cpu_synced(uint64_t)
{
    vulkan_not_built();
}

extern const GfxBackend gfx_vulkan_backend __attribute__((weak)) = {
    .name = "vulkan",
    .pool_init = vk_pool_init,
    .pool_fini = vk_pool_fini,
    .pool_map_virtual = vk_pool_map_virtual,
    .texture_register = vk_texture_register,
    .sampler_register = vk_sampler_register,
    .texture_release = vk_texture_release,
    .program_release = vk_program_release,
    .submit = vk_submit,
    .fence_wait = vk_fence_wait,
    .fence_done = vk_fence_done,
    .present = vk_present,
    .finish = vk_finish,
    .read_texels = vk_read_texels,
    .write_texels = vk_write_texels,
    .guest_written = vk_guest_range,
    .guest_read = vk_guest_range,
    .cpu_synced = vk_cpu_synced,
};

// Until the asynchronous replay exists every submission is replayed before submit returns.
__attribute__((weak)) uint64_t gfx_replayed_submits(void)
{
    return nvn_submit_count();
}

// Until the asynchronous replay exists every submission is replayed on the submitting thread.
__attribute__((weak)) int gfx_replay_async(void)
{
    return 0;
}
