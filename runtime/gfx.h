// The graphics back end: the one table of operations through which the NVN front end and the
// probes reach the GPU, or run without one; the back-end choice; and the process-wide graphics
// counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_obj.h"

// ---------------------------------------------------------------------------------------------
// Back ends (the choice and the null back end: runtime/gfx_null)
// ---------------------------------------------------------------------------------------------
// Tables are constant and live as long as the process. Every implementation fills the slots in
// this order, and the replay-capture recorder forwards them in it.

typedef struct GfxBackend {
    const char *name; // "vulkan", "null", or the recorder's own
    // Prepares back-end storage for a pool the front end has filled; 0 refuses the pool.
    int (*pool_init)(pool_t *pool);
    // On return no queued or running GPU work reads the pool any more.
    void (*pool_fini)(pool_t *pool);
    // Applies n validated NVN mapping requests to a virtual pool; 0 on failure.
    int (*pool_map_virtual)(pool_t *virtual_pool, int n, const void *requests);
    // Texture descriptor slot id now holds t seen through v (NULL: the whole texture).
    void (*texture_register)(int id, const tex_t *t, const view_t *v);
    void (*sampler_register)(int id, const samp_par *s);
    // The game may reuse the record as soon as these return.
    void (*texture_release)(const tex_t *t);
    void (*program_release)(const prog_t *p);
    // Replays n command handles as one submission (n may be 0) and returns its fence value, one
    // more than the previous submission's.
    uint64_t (*submit)(const uint64_t *handles, int n);
    // 1 once fence_done reaches value, 0 when the timeout passes first or the value was never
    // issued. Guest threads release their core around it.
    int (*fence_wait)(uint64_t value, uint64_t timeout_ns);
    // The highest completed fence value; every value up to it is complete.
    uint64_t (*fence_done)(void);
    // Shows t, cropped to {x, y, width, height} unless crop is NULL, not before at_ns on the
    // kernel clock; adds 1 to gfx_counters.frames.
    void (*present)(const tex_t *t, const int *crop, uint64_t at_ns);
    // Returns when all work submitted so far is complete and visible.
    void (*finish)(void);
    // Region r of t as all earlier submissions left it, rows row bytes and slices img bytes
    // apart in dst; write_texels is the reverse, seen by all later submissions.
    void (*read_texels)(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                        uint64_t row, uint64_t img);
    void (*write_texels)(const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                         const uint8_t *src, uint64_t row, uint64_t img);
    // The CPU wrote the range outside the op stream; later submissions see the new bytes.
    void (*guest_written)(uint64_t addr, uint64_t size);
    // The CPU is about to read the range; earlier GPU writes to it reach guest memory first.
    void (*guest_read)(uint64_t addr, uint64_t size);
    // The game has synchronised with the GPU up to fence.
    void (*cpu_synced)(uint64_t fence);
} GfxBackend;

static_assert(offsetof(GfxBackend, pool_init) == 8 && offsetof(GfxBackend, submit) == 64 &&
                  offsetof(GfxBackend, present) == 88 && offsetof(GfxBackend, cpu_synced) == 136 &&
                  sizeof(GfxBackend) == 144,
              "a name and 17 operation slots in a fixed order");

extern const GfxBackend gfx_null_backend;
extern const GfxBackend gfx_vulkan_backend;

// The back end of the process, chosen on the first call from RtConfig.gpu ("null" gives the null
// back end, anything else the Vulkan one) and handed out wrapped by the replay-capture recorder.
// Never NULL.
const GfxBackend *gfx_backend(void);

// The number of submissions the replay has finished: with the asynchronous replay those the
// replay thread has done, otherwise nvn_submit_count(). Command copies that a submission up to
// it used may be reused.
uint64_t gfx_replayed_submits(void);
// 1 when the chosen back end is the Vulkan one and replays on its own "vk replay" thread, else
// 0; decided once.
int gfx_replay_async(void);
// Returns once the back end's present thread has copied out the present of that number, at once
// when it already has.
void gfx_present_wait_blit(uint64_t present_no);

// ---------------------------------------------------------------------------------------------
// Replay-capture recorder (runtime/replay_rec)
// ---------------------------------------------------------------------------------------------

// Wraps the chosen back end; the first call fixes the wrapped table.
const GfxBackend *rec_wrap(const GfxBackend *b);
// The table the recorder wraps when given the recorder's table, else b: the Vulkan back end is
// the active one when rec_unwrap(gfx_backend()) is &gfx_vulkan_backend.
const GfxBackend *rec_unwrap(const GfxBackend *b);

// ---------------------------------------------------------------------------------------------
// Graphics counters
// ---------------------------------------------------------------------------------------------

typedef struct GfxStats {
    uint64_t frames;            // frames presented
    uint64_t nvn_calls;         // NVN entry calls
    uint64_t nvn_distinct;      // distinct NVN entries called
    uint64_t unimplemented;     // calls of NVN entries without an implementation
    uint64_t validation_errors; // Vulkan validation errors so far (stored as a running total)
    uint64_t shader_failures;   // shaders the translator failed on
    uint64_t draws_skipped;     // draws the replay left out
} GfxStats;

// The process-wide counters. The module that owns an event adds to its field atomically
// (__atomic_fetch_add); they start at zero.
extern GfxStats gfx_counters;

// A copy of gfx_counters, each field read atomically once; not a snapshot of all seven at once.
GfxStats gfx_stats(void);

// ---------------------------------------------------------------------------------------------
// Presentation (runtime/gfx_present)
// ---------------------------------------------------------------------------------------------

// Adds the guest system event at that address to those the "vsync" thread signals at every
// vsync (once per event, at most 16) and starts that thread once.
void gfx_vsync_bind(uint64_t event);

// ---------------------------------------------------------------------------------------------
// Window (runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// The display's refresh rate in Hz as the window measured it, 0 until it has.
double gfx_window_refresh_hz(void);

// ---------------------------------------------------------------------------------------------
// Guest memory on Vulkan buffers (runtime/vk_memory)
// ---------------------------------------------------------------------------------------------

// The game flushed size bytes at offset of the pool's CPU writes (nvnMemoryPoolFlushMappedRange).
void nvn_pool_flushed(pool_t *pool, uint64_t offset, uint64_t size);
// 1 when the GPU reads only submit-time snapshots of buffer memory, so the game's later CPU
// writes cannot reach a draw that is still in flight.
int nvn_reads_snapshot(void);

// ---------------------------------------------------------------------------------------------
// Frame captures (runtime/rdoc)
// ---------------------------------------------------------------------------------------------

// Loads the frame-capture tool when ZYQ_RDOC lists frames; runs before the Vulkan instance is
// created, and device start-up goes on whatever it does.
void rdoc_init(void);

// ---------------------------------------------------------------------------------------------
// Shader manager (outside: core/)
// ---------------------------------------------------------------------------------------------

// The device's facts that change how shaders are translated: native 64-bit floats, the storage
// buffer offset alignment shaders round down to (0: exact), the subgroup sizes of the vertex,
// fragment and compute stages, and the sub-texel bits texture-gather coordinates are biased for.
void gfx_shader_set_host(int float64, uint32_t sbuf_align, uint32_t sg_vs, uint32_t sg_fs,
                         uint32_t sg_cs, uint32_t gather_bias);

// ---------------------------------------------------------------------------------------------
// The window (runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// The game window's pixel density: window pixels per window coordinate.
double gfx_window_sdl_density(void);
