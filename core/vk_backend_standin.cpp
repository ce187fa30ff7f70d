// A stand-in for the Vulkan back end (runtime/vk_backend), which is not built yet, so that the
// back-end choice links: every operation of its table ends the process, the replay is
// synchronous (every submission is replayed before submit returns, on the submitting thread), and
// every present counts as copied out when it is made. This file goes away with the issue that
// builds the back end.
#include "core/vk_backend_standin.h"

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/nvn_api.h"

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

extern const GfxBackend gfx_vulkan_backend = {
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

// --- the replay ----------------------------------------------------------------------------------

enum : uint64_t { NOT_HELD = ~0ull };

static uint64_t held_replayed = NOT_HELD;
static int replay_async;
static uint64_t blit_waited;

uint64_t gfx_replayed_submits(void)
{
    uint64_t replayed = __atomic_load_n(&held_replayed, __ATOMIC_ACQUIRE);
    return replayed == NOT_HELD ? nvn_submit_count() : replayed;
}

int gfx_replay_async(void)
{
    return __atomic_load_n(&replay_async, __ATOMIC_ACQUIRE);
}

void gfx_present_wait_blit(uint64_t present_no)
{
    uint64_t seen = __atomic_load_n(&blit_waited, __ATOMIC_RELAXED);
    while (seen < present_no && !__atomic_compare_exchange_n(&blit_waited, &seen, present_no, true,
                                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

void vk_backend_standin_hold_replayed(uint64_t replayed)
{
    __atomic_store_n(&held_replayed, replayed, __ATOMIC_RELEASE);
}

void vk_backend_standin_release_replayed(void)
{
    __atomic_store_n(&held_replayed, NOT_HELD, __ATOMIC_RELEASE);
}

void vk_backend_standin_set_async(int on)
{
    __atomic_store_n(&replay_async, on ? 1 : 0, __ATOMIC_RELEASE);
}

uint64_t vk_backend_standin_blit_waited(void)
{
    return __atomic_load_n(&blit_waited, __ATOMIC_RELAXED);
}

// Without the back end no program is ever copied: the replay uses each program as it is bound.
const prog_t *vk_prog_resolve(const prog_t *p)
{
    return p;
}

void vk_prog_between_ops(const prog_t **) {}
