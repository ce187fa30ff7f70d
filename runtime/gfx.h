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
// Writes out and closes a running capture, logging the reason; nothing without one. The exit
// road calls it, since the process ends without exit handlers.
void rec_stop_capture(const char *reason);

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
// Adds a counter that the "vsync" thread increments atomically at every vsync (a counter bound
// twice counts twice; at most 4) and starts that thread once.
void gfx_vsync_bind_counter(uint32_t *counter);
// The number of the last vsync, 0 before the first.
uint64_t gfx_vsync_ticks(void);
// The kernel-clock time at which vsync number tick is due.
uint64_t gfx_vsync_time_ns(uint64_t tick);

// The window thread's news: the swapchain is stale (resize, restore, display change); the input
// focus came or went (in 1 or 0; the game hears of it when the console services say so); the
// monitor's refresh rate. Atomic, any thread, no lock.
void gfx_window_mark_dirty(void);
void gfx_window_focus_changed(int in);
int gfx_window_focused(void);
// How many focus changes were seen.
int gfx_window_focus_messages(void);
void gfx_window_set_refresh(double hz);
// The display's refresh rate in Hz as the window measured it, 0 until it has.
double gfx_window_refresh_hz(void);
// "immediate", "mailbox" or "fifo": the present mode of the swapchain; "" before the first.
const char *gfx_window_present_mode(void);
// ZYQ_FULLSCREEN, and ZYQ_WINDOW_SIZE as "WxH" in pixels (640x360 to 7680x4320, else the key's
// default size).
int gfx_cfg_fullscreen(void);
void gfx_cfg_window_size(int *w, int *h);
// Where a cw x ch picture goes in a dw x dh target: out = {x, y, w, h}, the aspect ratio kept
// (even sizes, centred) unless ZYQ_PICTURE_FIT is "stretch".
void gfx_fit_rect(int cw, int ch, int dw, int dh, int *out);

// The exit road (runtime/gfx_screenshot): logs "gfx: WHY; exiting", flushes save data, waits for
// pending screenshots, saves the pipeline cache, writes the profiler report, and ends the program
// with status 0.
[[noreturn]] void gfx_exit_saved(const char *why);
// The window was closed: the exit road for "window closed".
[[noreturn]] void gfx_window_closed(void);

// ---------------------------------------------------------------------------------------------
// Window (runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// The game window, null until it is open.
struct SDL_Window;
struct SDL_Window *gfx_window_sdl(void);
// Asks the window to apply ZYQ_WINDOW_SIZE and ZYQ_FULLSCREEN again; nothing without a window.
void gfx_window_apply_settings(void);

// ---------------------------------------------------------------------------------------------
// Frame captures (runtime/rdoc)
// ---------------------------------------------------------------------------------------------

// Loads the frame-capture tool when ZYQ_RDOC lists frames; runs before the Vulkan instance is
// created, and device start-up goes on whatever it does.
void rdoc_init(void);
// 1 once RenderDoc's in-application API was obtained.
int rdoc_active(void);
// Called after the present of frame number frame: ends a running capture and starts the capture
// of frame + 1 when it is listed. Only the thread that submits presents calls it.
void rdoc_after_present(uint64_t frame);

// ---------------------------------------------------------------------------------------------
// Shader manager (outside: core/)
// ---------------------------------------------------------------------------------------------
// Translates guest shader code into SPIR-V through the translator program zyq_xlate, which it
// runs as a child in serve mode, and keeps the results in a disk cache and in memory. Every
// function may be called from any thread, also under the pipeline module's lock.

// A translated shader. Handles, and the arrays they hand out, stay valid for the process.
typedef struct GfxShader GfxShader;

// The shader manager's stage numbers.
enum { GFX_STAGE_VS = 0, GFX_STAGE_FS = 4, GFX_STAGE_CS = 5 };

// Texture and image kinds of GfxShaderAnswers.tex_type and img_type (low bits), and the
// component bits the draw code adds to them.
enum {
    GFX_TEX_NONE = 0,
    GFX_TEX_1D = 1,
    GFX_TEX_1D_ARRAY = 2,
    GFX_TEX_BUFFER = 3,
    GFX_TEX_2D = 4,
    GFX_TEX_2D_ARRAY = 5,
    GFX_TEX_2D_MS = 6,
    GFX_TEX_2D_MS_ARRAY = 7,
    GFX_TEX_3D = 8,
    GFX_TEX_CUBE = 9,
    GFX_TEX_CUBE_ARRAY = 10,
    GFX_TEX_KIND_MASK = 63,
    GFX_TEX_SINT = 64,
    GFX_TEX_UINT = 128,
};

// Component types of attributes, colour outputs and shader inputs and outputs.
enum { GFX_TYPE_FLOAT = 0, GFX_TYPE_SINT = 1, GFX_TYPE_UINT = 2 };

// Resource kinds of gfx_shader_resources.
enum { GFX_RES_UNIFORM = 0, GFX_RES_STORAGE = 1, GFX_RES_TEXTURE = 2, GFX_RES_IMAGE = 3 };

// What a translation depends on beyond the code: the guest state of the request. Callers zero
// it first; every byte takes part in the request's identity.
typedef struct GfxShaderAnswers {
    uint8_t tex_type[32];     // per texture slot: kind (GFX_TEX_), or-ed with a component bit
    uint8_t img_type[32];     // per image slot, the same
    uint8_t img_format[32];   // per image slot: the translator's texture format code, 0 unknown
    uint8_t attr_type[32];    // per vertex attribute: GFX_TYPE_
    uint8_t frag_out_type[8]; // per colour target: GFX_TYPE_
    uint16_t local[3];        // compute workgroup size
    uint32_t shared_bytes;    // compute shared memory
    uint8_t depth_minus_w;    // clip-space depth runs -w..w
    uint8_t a2c_dither;       // alpha to coverage is dithered in the fragment shader
    uint8_t alpha_func;       // alpha test compare function 1 to 7, 0 none
    uint8_t alpha_pad;
    float alpha_ref; // alpha test reference
} GfxShaderAnswers;

static_assert(sizeof(GfxShaderAnswers) == 156 && offsetof(GfxShaderAnswers, shared_bytes) == 144 &&
                  offsetof(GfxShaderAnswers, alpha_ref) == 152,
              "the answers are 156 bytes that the draw code hashes and compares");

// One resource a shader binds.
typedef struct GfxShaderRes {
    uint16_t set;
    uint16_t binding; // from 1; binding 0 is the support buffer
    int16_t slot;     // guest slot: constant buffer, storage buffer, or first texture handle
    uint16_t type;    // textures and images: the translator's sampler type (2 buffer, 3 2D,
                      // 4 3D, 5 cube, 1 1D; 0x100 array, 0x200 multisample, 0x400 depth)
    uint8_t format;   // images: declared storage format code, 0 none
    uint8_t flags;    // storage buffers: 1 written; textures and images: usage bits (4 store)
    int8_t cbuf_slot; // constant buffer of the handle or address, -1 the texture bank
    uint16_t handle;  // word offset of the handle or address in that constant buffer
    uint16_t count;   // array size, 0 means 1
    uint8_t separate; // a texture sampled with a separate sampler
} GfxShaderRes;

// One input or output location.
typedef struct GfxShaderIo {
    uint8_t type;   // GFX_TYPE_
    uint8_t comps;  // 1 to 4
    uint8_t packed; // split into components: never matched or added as a varying
} GfxShaderIo;

// One entry of the warm list.
typedef struct GfxWarmEnt {
    uint8_t iid[32]; // the request id (gfx_shader_input_id)
    uint8_t stage;
    uint8_t prio; // 0 for every recorded request
} GfxWarmEnt;

// The shader of one program stage, translating it unless a cache holds it; NULL when it does
// not translate. ctl is the stage's 2176-byte control section (its words at 0x700 and 0x704 give
// where the embedded constants begin in the code and the code's whole size), code and len the
// stage's code (a vertex or fragment stage behind a 48-byte prefix), c1 constant buffer 1
// (those embedded constants when NULL). Blocks while it translates.
GfxShader *gfx_shader_get(int stage, const void *ctl, const void *code, uint32_t len,
                          const void *c1, const GfxShaderAnswers *a);
// The same without waiting: NULL with *pending set while the translation runs in the
// background, NULL with *pending 0 when it failed.
GfxShader *gfx_shader_get_async(int stage, const void *ctl, const void *code, uint32_t len,
                                const GfxShaderAnswers *a, int *pending);
// The same, waiting for a translation that is running.
GfxShader *gfx_shader_await(int stage, const void *ctl, const void *code, uint32_t len,
                            const GfxShaderAnswers *a);

int gfx_shader_stage(const GfxShader *sh);
// The module's words; NULL or fewer than 6 words: unusable.
const uint32_t *gfx_shader_spirv(const GfxShader *sh, uint32_t *words);
// The resources of one kind (GFX_RES_) in *out; their number, 0 when none.
int gfx_shader_resources(const GfxShader *sh, int kind, const GfxShaderRes **out);
// The mask of input (output) locations; io (32 entries, may be NULL) receives each location's
// type. A fragment shader's outputs are its colour targets.
uint32_t gfx_shader_inputs(const GfxShader *sh, GfxShaderIo *io);
uint32_t gfx_shader_outputs(const GfxShader *sh, GfxShaderIo *io);
// The texture and image slots (0 to 31) whose kinds the translation depended on; *texs and
// *imgs receive the texture and image slots whose component types it may depend on.
uint32_t gfx_shader_slot_mask(const GfxShader *sh, uint32_t *texs, uint32_t *imgs);
// Non-zero when the shader reads built-in inputs (vertex and instance index and the like).
int gfx_shader_builtin_inputs(const GfxShader *sh);
// The bytes of one transform feedback record that a vertex stage's control section declares,
// with the record's attribute words (ended by a 0 byte) in words; 0 when it declares none this
// manager understands.
uint32_t gfx_shader_xfb(const void *ctl, uint8_t words[128]);

// The 32-byte id of the request a shader answers: the same guest input gives the same id in
// every run.
const uint8_t *gfx_shader_input_id(const GfxShader *sh);
// The shader of a request id from memory or the disk cache, or, with translate, from a stored
// request; NULL when there is none.
GfxShader *gfx_shader_load_input(const uint8_t id[32], int translate);
// The same from the caches without keeping the shader in memory: *owned is set when the
// caller must hand it back to gfx_shader_release_private.
GfxShader *gfx_shader_load_private(const uint8_t id[32], int *owned);
void gfx_shader_release_private(GfxShader *sh);

// Requests are stored beside the pipeline key file at that path ("shader-requests.bin"), so
// later runs can translate them before they are asked for.
void gfx_shader_record_at(const char *key_file);
// Writes the requests stored since the last flush; final at the pipeline cache's save.
void gfx_shader_record_flush(int final);
// shaders[i] = the shader of request ids[i] (n sorted distinct 32-byte ids, one after the
// other), from the caches or translated from the stored requests with up to jobs translators;
// NULL when neither has it. Blocks until done.
void gfx_shader_prewarm(const uint8_t *ids, size_t n, GfxShader **shaders, int processors,
                        int jobs);
// The stored requests worth warming, in a malloc'd array the caller frees; their number.
size_t gfx_shader_warm_list(GfxWarmEnt **out);
// Translates every request stored in folder into the disk cache with up to jobs translators:
// 0, or the exit status of --prepare-shaders when it cannot.
int gfx_shader_prepare_seed(const char *folder, int processors, int jobs);

// The device's facts that change how shaders are translated: native 64-bit floats, the storage
// buffer offset alignment shaders round down to (0: exact), the subgroup sizes of the vertex,
// fragment and compute stages, and the sub-texel bits texture-gather coordinates are biased for.
void gfx_shader_set_host(int float64, uint32_t sbuf_align, uint32_t sg_vs, uint32_t sg_fs,
                         uint32_t sg_cs, uint32_t gather_bias);

// Counters of the process: requests sent to the translator, shaders read from the disk cache,
// and translations that failed.
uint64_t gfx_shader_requests(void);
uint64_t gfx_shader_cache_hits(void);
uint64_t gfx_shader_failures(void);
// Forgets the shaders held in memory (their handles stay valid), so the next requests read the
// disk cache.
void gfx_shader_drop_memory(void);
// Sends one line to the translator as it is and copies its reply line (without the line feed,
// cut to cap - 1 bytes) into reply: 1 when it answered, 0 when it did not.
int gfx_shader_raw_request(const char *line, char *reply, size_t cap);

// ---------------------------------------------------------------------------------------------
// The window (runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// The game window's pixel density: window pixels per window coordinate.
double gfx_window_sdl_density(void);
