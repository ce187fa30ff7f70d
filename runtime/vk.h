// The Vulkan device and what every Vulkan module shares about it: the device context, the
// capability record, GPU breadcrumbs, the VRAM headroom thread, guest memory on Vulkan buffers
// (pools, address resolution, change tracking, mirrors, upload batches, shadow storage, census
// and captures), and the queue lock; and what the memory module uses of the submission, texture
// and capture-statistics units.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include "runtime/gfx.h"
#include "runtime/nvn_obj.h"

// ---------------------------------------------------------------------------------------------
// The device context (runtime/vk_device)
// ---------------------------------------------------------------------------------------------

// The one instance and logical device of the process. All zero before every start-up attempt
// and after every teardown.
typedef struct VkCtx {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    // The chosen device's properties; minStorageBufferOffsetAlignment may have been raised by
    // ZYQ_VK_SSBO_ALIGN, and every reader sees the raised value.
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    uint32_t gfx_family;       // the family for everything: graphics, compute and present
    uint32_t gfx_queue_count;  // queues created in it, at most 4
    uint32_t comp_family;      // a further compute-only family, 0xFFFFFFFF for none
    uint32_t comp_queue_count; // queues created in it, at most 3
    uint32_t xfer_family;      // a transfer-only family, else gfx_family
    VkQueue gfx_queue;         // queue 0 of gfx_family
    VkQueue xfer_queue;        // queue 0 of xfer_family; gfx_queue when the families are equal
    int xfer_shared;           // 1 when xfer_queue is gfx_queue
    VmaAllocator vma;
    VkSemaphore timeline; // the one timeline semaphore, from 0; submission signals its values
    VkDebugUtilsMessengerEXT messenger; // null without validation
    volatile int32_t validation_errors; // error-severity validation messages, added atomically
    int validation;                     // 1 while the validation layer is active
    // Optional features: 1 when the extension (or feature) was enabled.
    int has_custom_border_color;
    int has_eds;
    int has_eds2;
    int has_eds3;
    int has_vertex_input_dynamic_state;
    int has_conditional_rendering;
    int has_transform_feedback;
    int has_provoking_vertex;
    int has_device_fault;
    int has_memory_budget;
    int has_robustness2;
    int has_buffer_device_address; // the Vulkan 1.2 feature bufferDeviceAddress
    int has_fragment_shader_interlock;
    int has_buffer_marker;
    int has_astc_ldr;         // the core feature textureCompressionASTC_LDR
    int has_host_query_reset; // the Vulkan 1.2 feature hostQueryReset
    // Render-target feedback loops in the replay: 0 off, 1 pass restart with a full barrier,
    // 2 feedback-loop layout with a by-region barrier.
    int feedback;
    int has_host_import;                  // VK_EXT_external_memory_host was enabled
    uint32_t min_imported_host_alignment; // 0 without host import
    int device_index;                     // in the instance's enumeration order
    uint64_t vram_held;                   // device-local bytes held back by ZYQ_VRAM_LIMIT
} VkCtx;

enum { VK_FEEDBACK_OFF = 0, VK_FEEDBACK_RESTART = 1, VK_FEEDBACK_LAYOUT = 2 };

// Brings the device up unless it is up: 1 when the context is ready, 0 when start-up failed
// (the reason is logged, nothing is left behind, and the next call tries again from the start).
// Any thread, any time.
int vk_init(void);
// The context while the device is up, else NULL. Takes no lock: callers use it only while the
// device is up, and the device goes down only when the other Vulkan modules are quiet.
VkCtx *vk_ctx(void);
// Waits for the device and tears everything down; nothing when the device is not up.
void vk_shutdown(void);
// Every module that gets a failed queue submission, fence wait or semaphore wait hands the
// result here; a lost device is reported (breadcrumbs, the driver's fault description) once per
// process, other results are ignored. Any thread.
void vk_device_fault_report(VkResult r);
// Error-severity validation messages of the whole run: those of devices already torn down and
// of the current one.
long vk_validation_errors_total(void);
// Brings the device up and checks a buffer and the timeline: 0 when it works; 1 no device,
// 2 buffer creation failed, 3 host signal of the timeline failed, 4 the wait failed, 5 wrong
// timeline value.
int vk_selftest(void);
// (The mode --probe-vkdevice, probe_vkdevice, is declared with the other modes in host.h.)

enum { VK_BALLAST_MAX = 256 };

// Where ZYQ_VRAM_LIMIT holds memory back: the largest device-local heap (the first of equal
// ones) and its first memory type that is device-local alone. 0 when there is no such type.
int vk_vram_limit_target(const VkPhysicalDeviceMemoryProperties *m, uint32_t *heap, uint32_t *type);
// ZYQ_VRAM_LIMIT's text (a decimal number of MiB) in bytes: 0 when it is no such number or its
// bytes do not fit 64 bits.
int vk_vram_limit_parse(const char *text, uint64_t *bytes);
// The blocks that leave only limit bytes of a heap of heap_size: at most 256 MiB each, at most
// VK_BALLAST_MAX of them; their number (0 for a limit of 0 or one the heap does not exceed).
int vk_vram_limit_blocks(uint64_t heap_size, uint64_t limit, uint64_t sizes[VK_BALLAST_MAX]);

// ---------------------------------------------------------------------------------------------
// Capabilities (runtime/vk_caps)
// ---------------------------------------------------------------------------------------------

// What the chosen GPU and driver allow, decided during every successful start-up and kept
// after a shutdown until the next start-up.
typedef struct VkCaps {
    int float64;                      // 64-bit floats are native; 0: shaders emulate them
    uint32_t sbuf_align;              // storage-buffer offsets round down to it; 0: used exactly
    uint32_t sg_size;                 // the subgroup size asked for (ZYQ_VK_SUBGROUP)
    VkShaderStageFlags sg_pin_stages; // stages whose pipelines require sg_size
    int gpl;                          // graphics pipeline libraries are used
    int amd;                          // vendor 0x1002
    int amd_sc;                       // AMD's proprietary driver on its "shader compiler"
    int nvidia;                       // vendor 0x10DE
} VkCaps;

extern VkCaps vk_caps;

// Start-up calls these on the chosen device, in this order. vk_caps_features gets the core
// feature structure that device creation will use and may clear its shaderFloat64.
// vk_caps_gpl decides and returns VkCaps.gpl; start-up calls it only when both library
// extensions are there and leaves them out of the device when it answers 0. vk_caps_init runs
// after device creation: it fills the rest, tells the shader manager and logs a summary.
void vk_caps_driver(VkPhysicalDevice phys);
void vk_caps_features(VkPhysicalDeviceFeatures *f);
int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT *features,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT *props);
void vk_caps_init(VkCtx *c);

// The decisions of vk_caps_init as functions of what they read. The storage alignment in use:
// the override text (any base) when it is a power of two larger than the device's, else the
// device's.
uint32_t vk_caps_storage_alignment(uint32_t device_alignment, const char *override_text);
// The stages that pin subgroup size b: the device's required-size stages when size control is
// on, pinning is wanted and b lies in [min, max]; else 0.
VkShaderStageFlags vk_caps_pin_stages(int size_control, int pin, uint32_t min, uint32_t max,
                                      uint32_t b, VkShaderStageFlags required_stages);
// The driver version as its vendor writes it.
void vk_caps_driver_version(uint32_t vendor, uint32_t version, char *out, size_t cap);

// ---------------------------------------------------------------------------------------------
// GPU breadcrumbs (runtime/vk_crumbs)
// ---------------------------------------------------------------------------------------------

// What a marker says the GPU reached; 0 is unused.
enum {
    VK_CRUMB_SUBMIT = 1, // the start of a part of a submission
    VK_CRUMB_SUBMIT_END = 2,
    VK_CRUMB_UPLOAD = 3, // the start of an upload batch
    VK_CRUMB_UPLOAD_END = 4,
    VK_CRUMB_ASTC = 5, // an ASTC decode chunk
    VK_CRUMB_PRESENT = 6,
    VK_CRUMB_PRESENT_END = 7,
};

// Called by start-up once the allocator exists; breadcrumbs need VK_AMD_buffer_marker.
void vk_crumbs_init(VkCtx *c);
// Records the two marker writes of (kind, n) into cb: one when the top of the pipe reaches the
// point, one when everything before it has finished. Nothing when breadcrumbs are off or cb is
// null. Any thread that records.
void vk_crumb(VkCommandBuffer cb, int kind, uint64_t n);
// Logs the last marker values; nothing when breadcrumbs are off. Read after a device loss.
void vk_crumbs_report(void);
// Called by teardown.
void vk_crumbs_release(void);
// The marker word: the kind in bits 28 to 31, the low 28 bits of n below.
uint32_t vk_crumb_value(int kind, uint64_t n);
// A marker word in words ("nothing yet", "the end of present 12", ...), at most cap bytes.
void vk_crumb_describe(uint32_t word, char *out, size_t cap);

// ---------------------------------------------------------------------------------------------
// VRAM headroom (runtime/vk_headroom)
// ---------------------------------------------------------------------------------------------

// The allocator's device-memory callbacks for start-up; NULL when ZYQ_VRAM_HEADROOM is off.
const VmaDeviceMemoryCallbacks *vk_headroom_callbacks(void);
// Starts the "vk headroom" thread once the allocator exists (nothing when off or started), and
// stops it, freeing what it holds, before the allocator goes (nothing when not started).
void vk_headroom_start(void);
void vk_headroom_stop(void);
// The block kept ahead for a memory type of a heap of that size: 256 MiB above 1 GiB, else an
// eighth of the heap.
uint64_t vk_headroom_block(uint64_t heap_size);
// 1 when 85 % of the heap's budget leaves room for two blocks beyond its usage; 0 without a
// known budget.
int vk_headroom_room(uint64_t budget, uint64_t usage, uint64_t block);

// ---------------------------------------------------------------------------------------------
// Guest memory on Vulkan buffers (runtime/vk_memory)
// ---------------------------------------------------------------------------------------------
// Every NVN memory pool gets a Vulkan side: CPU-visible pools a host-visible shadow copy of
// their guest memory (or, with ZYQ_SHADOW=0, the imported guest memory itself), physical pools
// one device-local buffer, virtual pools a table of 64 KiB pages into physical pools. Guest
// addresses resolve to ranges of those buffers; page generations tell every consumer what the
// CPU, the host and the GPU wrote since it last looked.

// The memory class of a resolved range.
enum {
    VK_MCLS_NONE = 0,
    VK_MCLS_HOST_NOACC = 1,  // a CPU-visible pool with CPU_NO_ACCESS
    VK_MCLS_HOST_UNC = 2,    // a CPU-visible pool neither CPU_NO_ACCESS nor CPU_CACHED
    VK_MCLS_HOST_CACHED = 3, // a CPU-visible pool with CPU_CACHED
    VK_MCLS_DEVICE = 4,      // physical memory, directly or through a virtual pool
    VK_MCLS_SCRATCH = 5,     // never resolved: callers count their own scratch buffers here
    VK_MCLS_N = 6,
};

// What the replay binds a range as, for the traffic statistics.
enum {
    VK_MUSE_VB = 0,
    VK_MUSE_IB = 1,
    VK_MUSE_UBO = 2,
    VK_MUSE_SSBO = 3,
    VK_MUSE_IND = 4, // indirect arguments
    VK_MUSE_COPY_SRC = 5,
    VK_MUSE_GPU_WRITE = 6,
    VK_MUSE_CPU_READ = 7,
    VK_MUSE_N = 8,
};

// The Vulkan buffer range behind a guest range; all zero when the range is not backed.
typedef struct VkMemSpan {
    VkBuffer buffer;
    VkDeviceSize offset;       // of the guest address in buffer
    VkDeviceSize avail;        // bytes from offset to the end of the backed run
    VmaAllocation alloc;       // the device-local memory of physical pools, else null
    VkDeviceSize alloc_offset; // of the guest address in alloc; 0 without alloc
    int cls;                   // VK_MCLS_
    void *pool;                // the record of a CPU-visible pool, else null
} VkMemSpan;

typedef struct VkMemStats {
    uint64_t imported_pools; // CPU-visible pools, with a GPU buffer or not
    uint64_t physical_pools;
    uint64_t virtual_pools;
    uint64_t import_failures; // CPU-visible pools left without a GPU buffer
    uint64_t upload_batches;  // upload batches begun
} VkMemStats;

// Mirror mode (also in verify mode): CPU-visible pools used as buffers get device-local mirrors.
extern int vk_mirror_on;

// The class of the device's memory: "discrete" or "uma", and why.
typedef struct VkMemClass {
    const char *name;
    const char *reason;
} VkMemClass;

VkMemClass vk_mem_class(const VkPhysicalDeviceProperties *p,
                        const VkPhysicalDeviceMemoryProperties *m);
// Called once by start-up: logs the memory class, the heaps and types, and decides how
// CPU-visible guest pools reach the GPU.
void vk_mem_class_log(const VkPhysicalDeviceProperties *p,
                      const VkPhysicalDeviceMemoryProperties *m, int host_import);
// Device-local use and budget in bytes, exact when the driver reports budgets; 1 when a budget
// is known. Needs the device up.
int vk_mem_vram(uint64_t *used, uint64_t *budget, int *exact);
// The sums vk_mem_vram reports, over the device-local heaps among the first 16. With budgets,
// the driver's usage and budget less the bytes held back (when those are non-zero, below the
// budget and not above the usage); without, the allocator's block bytes and the heap sizes.
int vk_mem_vram_sum(const VkPhysicalDeviceMemoryProperties *m, const VmaBudget *budgets, int exact,
                    uint64_t held, uint64_t *used, uint64_t *budget);

// --- pools ---

// The Vulkan side of an NVN pool whose record is filled: 1 when the pool is usable (also when it
// needs no Vulkan side or its import failed, which leaves its range unbacked), 0 when the device
// is not up or a physical pool cannot be made. A pool initialised again is finalised first.
int vk_pool_init(pool_t *p);
// Forgets the pool, destroying its Vulkan objects once the GPU is done with them; unknown pools
// are ignored.
void vk_pool_fini(pool_t *p);
// Applies n nvn_mapping_t requests to a virtual pool (64 KiB pages into physical pools; a
// request without a physical pool unmaps): 1 on success, 0 when a request names a pool without
// Vulkan memory or runs past a pool (the requests before it stay applied).
int vk_pool_map_virtual(pool_t *v, int n, const void *requests);
// The memory requirements of an image like info, from an image made for the purpose
// (runtime/vk_image_require); the creation result, requirements written only on success.
VkResult vk_image_requirements(VkDevice device, const VkImageCreateInfo *info,
                               VkMemoryRequirements *requirements);
// ZYQ_FIX_ZERO: new physical pools and images are filled with zeros.
int vk_fix_zero(void);
void vk_mem_stats(VkMemStats *s);
// Flushes and waits for everything, shuts the texture registry down and releases the whole
// memory module; it is made anew on the next use.
void vk_mem_shutdown(void);

// --- address resolution ---

// 1 when all of [addr, addr + size) lies in one backed run of one buffer, out filled; else 0
// with out all zero. Any thread; a repeated lookup takes no lock.
int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan *out);
// The class of the byte at addr, VK_MCLS_NONE when unbacked.
int vk_mem_class_of(uint64_t addr);
// Changes whenever an earlier resolution may have become wrong.
uint64_t vk_mem_gen(void);
// Adds bytes to the traffic statistics of a class and use (others are ignored); any thread,
// without a lock.
void vk_mem_count(int cls, int use, uint64_t bytes);

// --- change tracking ---
// Every 4 KiB guest page below 512 GiB carries the generation of the last write seen to it: by
// the CPU (found through the written-page tracking), by host code (vk_guest_written) or by the
// GPU (vk_gpu_written). Generations are 64-bit and only grow, so a remembered one never
// compares wrongly.

// Host code wrote guest memory (nothing for size 0 or a range in the GPU window).
void vk_guest_written(uint64_t addr, uint64_t size);
// The GPU finished writing the range: copies it from the shadow into guest memory where a
// shadow holds it, then stamps it like vk_guest_written. From completion callbacks.
void vk_gpu_written(uint64_t addr, uint64_t size);
// 1 when some page of the range was written after generation since, 0 when none was, -1 when
// the range is not write-watched; *now receives the generation to pass next time. Size 0 gives
// 0 with *now = since.
int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t *now);
// The same answer, with the written-page tracking asked at most once per 2 MiB region and
// epoch (the texture registry's submission epoch); epoch 0, or a range that ends at or above
// 512 GiB, asks as vk_mem_changed does.
int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch,
                        uint64_t *now);
// 1 when some page of the range was stamped after generation since, 0 when none was, -1 when
// the range is not write-watched. Unlike vk_mem_changed it does not ask the written-page
// tracking, so CPU writes it has not reported yet are not seen (nor stamped): a check without a
// system call.
int vk_mem_stamped_after(uint64_t addr, uint64_t size, uint64_t since);
// Returns and clears the counters of vk_mem_changed_snap: checks, tracking queries, checks of
// untracked ranges.
void vk_mem_snap_stats(uint64_t *checks, uint64_t *calls, uint64_t *untracked);
typedef void (*VkMemPageFn)(void *ctx, uint64_t page);
// Calls page(ctx, page address) for every readable page of [lo, hi) written after since, and
// returns the generation to pass next time; a range without tracking is logged and only its
// pages already stamped are reported.
uint64_t vk_mem_record_pages(uint64_t since, uint64_t lo, uint64_t hi, VkMemPageFn page, void *ctx);
// While on, guest memory is not frozen when idle (on thaws all of it); repeats do nothing.
void vk_mem_capture_hold(int on);

// --- mirrors of CPU-visible pools (mirror mode) ---

// The replay binds n bytes of a CPU-visible pool (sp->pool set) as a buffer: decides the pool's
// mirror on first use and points the span at the mirror when there is one. Mirror mode only.
void vk_mem_use(VkMemSpan *sp, uint64_t n);
// Points the span at the pool's mirror when it has one, without deciding.
void vk_mem_pick(VkMemSpan *sp, uint64_t n);
// The replay's commands write size bytes at the span; kept for write-back when it is a mirror.
void vk_mem_gpu_wrote(const VkMemSpan *sp, uint64_t size);
// nvnMemoryPoolFlushMappedRange: in mirror mode the range goes into the next capture.
void nvn_pool_flushed(pool_t *pool, uint64_t offset, uint64_t size);
// The start of a submission's replay, with its capture (may be null), which it now owns.
void vk_mem_mirror_begin(void *cap);
// Records the copies into the mirrors and shadows that must run ahead of the replay's commands,
// into cb, submitted before them in the queue submission that signals fence.
void vk_mem_mirror_prologue(VkCommandBuffer cb, uint64_t fence);
// 1 when a prologue has work to record.
int vk_mem_mirror_pending(void);
// The end of the replay: records the write-backs of the mirrors the replay wrote (and the
// verification samples) into cb; returns the number of commands recorded.
int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence);
// 1 when the GPU reads submit-time copies of CPU-visible memory, so that the replay may run on
// its own thread.
int vk_mem_snapshots(void);
// 1 when the GPU reads nothing but submit-time copies: no pool ever refused a mirror and no
// submission that read live guest memory is still running.
int nvn_reads_snapshot(void);
// For probes: resolves the byte, decides its pool's mirror over the pool's whole length, and
// returns 1 when the pool is now mirrored; 0 when mirrors are off or the address is unknown.
int vk_mem_mirror_probe(uint64_t addr);

// --- upload batches, staging and deferred destroys ---

// Opens (or returns the open) upload batch's command buffer and holds the upload lock until
// vk_upload_end; calls nest on one thread. Lock order: the upload lock, then the queue lock.
VkCommandBuffer vk_upload_begin(void);
void vk_upload_end(void);
// Submits the open batch, if any; with wait, returns only when every batch begun so far has
// completed. Returns the number of the last batch begun before the call. A failed submit or
// wait (a lost device) ends the process.
uint64_t vk_upload_flush(int wait);
// A host-visible, mapped staging buffer of size bytes (16 for 0) and its mapping. With alloc the
// caller owns it; without, it belongs to the open batch (the caller is between vk_upload_begin
// and vk_upload_end) and goes when the batch completes.
void *vk_staging(VkDeviceSize size, VkBuffer *buf, VmaAllocation *alloc);
// Destroy the object once neither an upload batch nor a submission can still use it; null
// handles are ignored.
void vk_defer_image(VkImage img, VmaAllocation alloc);
void vk_defer_view(VkImageView view);
void vk_defer_sampler(VkSampler sampler);
void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc);
// The submission code reports every timeline value it submits.
void vk_mem_note_submit(uint64_t timeline_value);
// Destroys what is due; the completion thread calls it whenever the completed value advances.
void vk_mem_collect(void);

// --- shadow storage ---

// Copies the CPU's writes into the shadows resolved since the last sync; before every
// submitted part.
void vk_mem_shadow_sync(void);
// The replay records a GPU command that writes the range (shadow storage keeps the bytes it had,
// so that the write-back copies only what the GPU changed).
void vk_mem_gpu_pending(uint64_t addr, uint64_t size);
// The same for a caller that registers a write-back for the submission being recorded right
// after each write it records here: 0, and no record, when such a write of exactly the range,
// recorded earlier in this part (so in this submission), is still pending, since its write-back
// runs once the submission has finished and so covers this write too; else 1, and the caller
// registers the write-back.
int vk_mem_gpu_pending_once(uint64_t addr, uint64_t size);
// 1 when shadow capture is in force: the shadows are filled from submit-time captures.
int vk_mem_shadow_captures(void);

// --- census and statistics ---

// The per-frame memory statistics lines ("mem: "), from the present path.
void vk_mem_census(uint64_t frame);
// The draw code binds a range of this CPU-visible pool (VkMemSpan.pool).
void vk_mem_bound_note(void *pool);
// Per-submission dirty-memory statistics, at the start of each submission.
void vk_mem_dirty_submit(void);

// --- submit-time captures ---

// Takes the bytes the CPU wrote into mirrored (or shadow-captured) pools since the last capture,
// on the submitting thread; never null.
void *vk_mem_capture(void);
// Releases a capture no replay will use; null is allowed.
void vk_mem_capture_drop(void *cap);

// ---------------------------------------------------------------------------------------------
// Submission, timeline and completion (runtime/vk_sync)
// ---------------------------------------------------------------------------------------------

// Replays and submits n command handles as one submission and returns its timeline value; with
// no handles it submits an empty submission that only signals the next value.
uint64_t vk_sync_submit(const uint64_t *handles, int n);
// The last timeline value submitted, and the highest known complete with its callbacks run.
uint64_t vk_sync_issued(void);
uint64_t vk_sync_fence_done(void);
// 1 once value has completed, 0 when the timeout passes (2^62 ns or more: no limit) or at once
// for a value neither issued nor reserved.
int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns);
// Runs fn(arg) on the "vk completion" thread once the timeline reaches fence, in the order added.
void vk_completion_add(uint64_t fence, void (*fn)(void *), void *arg);
// Waits for everything submitted, stops the completion thread and runs what is still queued.
void vk_sync_shutdown(void);
// Brings the device and the submission layer up once (again after a shutdown); a device that
// cannot start ends the process.
void vk_sync_start(void);
// Inside a submission's replay (under its lock): submits what was recorded so far without a
// signal and returns a fresh command buffer to continue in.
VkCommandBuffer vk_sync_split(void);
// Hands out the next value ahead of its submission; every reserved value is signalled later by
// exactly one vk_sync_submit, in order. vk_sync_reserved: the highest value issued or reserved.
uint64_t vk_sync_reserve(void);
uint64_t vk_sync_reserved(void);
// Waits for everything issued and for the upload batches.
void vk_sync_finish(void);
// GPU timestamp pairs opened from now on belong to frame + 1.
void vk_sync_frame_mark(uint64_t frame);

// ---------------------------------------------------------------------------------------------
// The texture registry's side of guest memory (runtime/vk_texture)
// ---------------------------------------------------------------------------------------------

// The public part of a registry entry, read by the draw, transfer, present and dump code; the
// pointer stays valid until the entry is destroyed.
typedef struct VkTexImage {
    VkImage image;
    VkFormat format;
    VkImageType type;
    VkImageViewType view_type; // for sampling the whole image
    VkImageAspectFlags aspect;
    VkImageUsageFlags usage;
    uint32_t width, height, depth; // level 0
    uint32_t levels, layers, samples;
    uint64_t addr;       // guest storage address
    uint8_t alpha_one;   // the format's alpha reads as one
    uint8_t chan[4];     // channel selectors of the format record
    uint8_t mirrored;    // the content lives in CPU-visible guest memory and is uploaded from there
    uint8_t gpu_owned;   // the GPU has written the image: it, not guest memory, is current
    uint8_t bound;       // bound to the memory pool's own allocation
    uint8_t block_views; // block-compressed formats may be viewed as integer colour
    uint8_t swz[4];      // NVN swizzle selectors of the description
    uint8_t fb_usage;    // created with the attachment-feedback-loop usage
    uint8_t fb_learned;  // has been a feedback-loop target
} VkTexImage;

// The registry lock (recursive): the draw code brackets its lookups and its view caches with it.
void vk_texture_lock(void);
void vk_texture_unlock(void);

// Samplers (the registry lock guards them too). A sampler slot's id runs from 0 to 4095.
struct samp_par;
void vk_sampler_register(int id, const struct samp_par *s);
// The sampler for exactly these parameters; null without a device or parameters.
VkSampler vk_sampler_for(const struct samp_par *s);
// The sampler of a used slot, with the scene bias added to mipmapped anisotropic ones; null for an
// unused slot or without a device.
VkSampler vk_sampler_by_id(int id);
VkSampler vk_sampler_by_id_locked(int id);
// The slot's point-filtered variant, without the scene bias.
VkSampler vk_sampler_point_by_id_locked(int id);
// The upscaler's LOD bias for the scene's mipmapped anisotropic samplers.
void vk_sampler_scene_bias(float bias);
// Copies a used slot's parameters: 1; else 0.
int vk_sampler_params(int id, struct samp_par *out);
// Changes whenever a slot is registered or the scene bias changes; read without the lock.
uint32_t vk_sampler_gen(void);

// The image of a guest texture, made on first use and brought up to date with guest storage;
// null for a null record, one without storage, or when no image can be made.
const VkTexImage *vk_texture_get(const tex_t *t);
// The submission being recorded writes the texture (render target, copy or clear destination):
// the image, not guest storage, holds its texels from now on.
void vk_texture_gpu_written(const tex_t *t);
// The game finalised the texture: its entry waits in the release list (at most 2048, oldest
// destroyed first), so the same texture made again finds its image and content.
void vk_texture_release(const tex_t *t);
// Stores a texture, with an optional view, in texture slot id (0 to 0xFFFFF; above ends the
// process).
void vk_texture_register(int id, const tex_t *t, const view_t *v);
// The component class of a slot: 0 float, GFX_TEX_SINT or GFX_TEX_UINT; 0 above 0xFFFFF. Read
// without the lock.
int vk_texture_slot_component(int id);
// Changes whenever any slot's meaning may have changed; read without the lock.
uint32_t vk_texture_slots_gen(void);
// (registration serial << 32) | the address generation of the slot's storage; 0 for an id of
// 2^20 or more, before the first registration or for a slot never registered. Read without the
// lock: a slot whose token changed means something else now.
uint64_t vk_texture_slot_token(int id);
// The image behind slot id for binding, with the view to bind it through: *view and *has_view
// (each may be null) receive the binding view. Null for an unused slot or without an image.
const VkTexImage *vk_texture_by_id(int id, view_t *view, int *has_view);
const VkTexImage *vk_texture_by_id_locked(int id, view_t *view, int *has_view);
// The four swizzle fields (r, g, b, a) of the slot's registered description: 1; 0 for an empty
// slot.
int vk_texture_slot_swz(int id, uint8_t swz[4]);
// Starts a new submission epoch (never 0), and with the perf trace logs the texture counters
// once per 60 frames.
void vk_texture_new_submit(void);
// A draw binds the image as a storage image: the submission being recorded writes it.
void vk_texture_storage_bound_locked(const VkTexImage *img);
// The highest timeline value of a submission that wrote the texture; 0 when none did.
uint64_t vk_texture_last_write(const tex_t *t);
// Entries (released ones included), first uploads and re-uploads; null pointers are skipped.
void vk_texture_stats(uint64_t *images, uint64_t *uploads, uint64_t *reuploads);
// For the frame dump: the image's uploads, the answer of its last change check, and whether the
// storage of a mirrored, uploaded image changed since (else 0).
void vk_texture_debug(const VkTexImage *img, uint32_t *uploads, int *last_change,
                      int *pages_written);

// ReadTexels and WriteTexels: box r of t seen through v (null: the whole texture), rows row bytes
// and slices img bytes apart in the caller's memory (0: tight). An invalid box is logged and
// nothing is copied.
void vk_read_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                    uint64_t row, uint64_t img);
void vk_write_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, const uint8_t *src,
                     uint64_t row, uint64_t img);
// Reads the box from the texture's image: 1; 0 with the box's rows in dst zeroed.
int vk_texture_read_image(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                          uint64_t row, uint64_t img);
// The bytes the box spans in the caller's memory; 0 for an invalid box.
size_t vk_texture_texel_span(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint64_t row,
                             uint64_t img);
// 1 when a GPU-written texture with writes not yet in guest storage overlaps the range. Any
// thread; takes only a shared lock, and none for size 0 or when no texture is GPU-written.
int vk_texture_cpu_stale(uint64_t addr, uint64_t size);
// The highest timeline value of the GPU writes pending over the range; 0 when none.
uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size);
// Writes the GPU-written textures overlapping the range back into guest storage, oldest render
// first; those whose storage the CPU rewrote since are dropped instead. The caller has waited for
// vk_texture_dirty_fence.
void vk_texture_write_back(uint64_t addr, uint64_t size);
// 1 when a GPU-written texture of at most 64 KiB has writes pending.
int vk_texture_small_dirty(void);
// Writes back the GPU-written textures of at most 64 KiB whose writes completed by fence.
void vk_texture_write_back_small(uint64_t fence);
// What vk_texture_snapshot hands over per level and layer of an image that guest memory does not
// hold: the texture, the view and box of that level and layer, its texels (null, 0 when they
// could not be read) and whether the GPU owns it.
typedef void (*VkTexSnapFn)(void *ctx, const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                            const uint8_t *texels, size_t n, int owned);
void vk_texture_snapshot(VkTexSnapFn fn, void *ctx);
// Writes a snapshot's box (tight rows) into the texture's image, making it GPU-owned with owned:
// 1 on success, 0 without an entry or for an invalid box.
int vk_texture_restore(const tex_t *t, const view_t *v, const NVNcopyRegion *r, const uint8_t *src,
                       int owned);
// New textures that found GPU-written texels of another shape over their storage and could not
// copy them, since start.
uint64_t vk_texture_stale_refusals(void);

typedef struct VkTexCensus {
    uint64_t live, released, own_live, own_released, bytes_live, bytes_released;
} VkTexCensus;

// A pool goes away: entries whose storage lies in [lo, lo + size), or bound to alloc, are
// destroyed.
void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc);
// Returns when every queued texture de-swizzle has finished.
void vk_texture_jobs_wait(void);
// The registry's submission epoch.
uint32_t vk_texture_epoch(void);
void vk_texture_shutdown(void);
void vk_texture_census(VkTexCensus *s);

// ---------------------------------------------------------------------------------------------
// The replay's image views (runtime/vk_exec)
// ---------------------------------------------------------------------------------------------

// The view of one level and the layers [base, base + layers) of img, as a render-target
// attachment or upscaler input, created once per image and description; blocks nonzero limits it
// to colour-attachment use. Takes the registry lock.
VkImageView vk_exec_target_view(const VkTexImage *img, VkFormat format, VkImageViewType type,
                                uint32_t aspect, uint32_t level, uint32_t base, uint32_t layers,
                                int blocks);
// A view for sampling or storage use with the four NVN swizzle codes packed in swz (first
// component lowest), created once per image and description; usage nonzero restricts the view's
// usage (VkImageViewUsageCreateInfo). Null when it cannot be created. The caller holds the
// registry lock.
VkImageView vk_exec_view_locked(VkImage image, VkFormat format, VkImageViewType type,
                                uint32_t aspect, uint32_t level0, uint32_t levels, uint32_t layer0,
                                uint32_t layers, uint32_t swz, VkImageUsageFlags usage);
// The image is being destroyed: every cached view of it goes (each through vk_defer_view), and so
// does the 2D image drawn in place of it when it is a 3D block-compressed target. The caller
// holds the registry lock.
void vk_exec_image_gone(VkImage image);
// Drops the 2D substitute drawn into in place of a 3D block-compressed target image, if any.
void vk_exec_bc_gone(VkImage image);

// ---------------------------------------------------------------------------------------------
// Capture statistics (runtime/vk_capture)
// ---------------------------------------------------------------------------------------------

// 1 while the frame chosen with ZYQ_CAPTURE is replayed.
extern volatile int vk_capture_on;
// A guest range the frame's GPU work reads; size 0 is ignored.
void vk_capture_note(uint64_t addr, uint64_t size);
// During a frame capture, records a texture sampled this frame; nothing for null.
void vk_capture_texture(const VkTexImage *img);
// At every present, with the number of the frame just presented.
void vk_capture_frame(uint64_t presented);
// The estimated bytes per texel of a Vulkan format (half a byte for BC1 and BC4); 4 for any
// format without an estimate of its own.
double vk_texel_bytes(VkFormat f);

// ---------------------------------------------------------------------------------------------
// Queue lock (runtime/gfx_present)
// ---------------------------------------------------------------------------------------------

// The one recursive lock around every queue submission, present and device wait of the process.
// Where the memory module's upload lock is held too, it is taken first; the presentation lock
// comes before this one.
void vk_queue_lock(void);
void vk_queue_unlock(void);

// ---------------------------------------------------------------------------------------------
// Presentation's side of the device (runtime/gfx_present, runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// Starts the window thread and the video system once; copies up to max of the window system's
// Vulkan instance extension names into out and returns how many; 0 when it has none to give.
int gfx_window_vk_extensions(const char **out, int max);
// 1 when the window system can present from that queue family of the device.
int gfx_window_vk_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family);
// Releases every Vulkan object presentation made on the current device, after a device wait
// under the queue lock, so that it is made anew on the next device; nothing when it never
// started.
void gfx_window_release_vk(void);
// The present lock (recursive), around every present pass: code that rebuilds images a present
// pass may be using holds it while it retires them. It comes before the queue lock.
void gfx_present_lock(void);
void gfx_present_unlock(void);

// Brings up, once, the device, the window, its surface, the present objects, the swapchain and
// the vsync thread; every present calls it first. A missing device, window or surface ends the
// process; a swapchain that cannot be made yet (minimised window) is tried again by each present.
void gfx_window_start(void);
// Starts if needed, gives the window's client area cw x ch pixels and makes a swapchain of that
// size before returning.
void gfx_window_resize(int cw, int ch);

// Presents src (w x h pixels of format fmt; crop {x, y, w, h} the part holding the picture, NULL
// for all of it) fitted into the window, at once. layout VK_IMAGE_LAYOUT_GENERAL: src stays in the
// general layout and may be upscaled with FSR 1; any other value: the caller put src into
// transfer-source-optimal layout with its writes visible to transfers.
void vk_present_image(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                      const int *crop);
// The same drawing, but the image waits for vk_present_flip or the next present.
void vk_present_blit(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                     const int *crop);
// Draws the picture, preceded by a generated one when the built-in frame generation makes it;
// both wait for vk_present_flip. 1 when two images wait.
int vk_present_blit_pair(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                         const int *crop);
// Waits, at most a second, until the first picture of a waiting pair has been drawn.
void vk_present_wait_drawn(void);
// Hands the oldest waiting image to the window; nothing when none waits.
void vk_present_flip(void);
// While on, each present that shows the game's picture copies the whole swapchain image for
// vk_present_captured; turning it off forgets the held copy.
void vk_present_capture(int on);
// The last captured swapchain picture (overlay included, in the swapchain's byte order): 1 and
// its pixels, size and format while a copy is held; the pixels stay valid until the next
// capturing present or swapchain change.
int vk_present_captured(const uint8_t **px, int *w, int *h, VkFormat *fmt);

// ---------------------------------------------------------------------------------------------
// The window system, as presentation uses it (runtime/gfx_window_sdl)
// ---------------------------------------------------------------------------------------------

// Opens the window once: 1 when it exists.
int wsys_open(void);
// A Vulkan surface for the window on the instance; null on failure (logged).
VkSurfaceKHR wsys_surface(VkInstance instance);
// The window's client size in pixels; 0 x 0 without a window.
void wsys_client_size(int *w, int *h);
// 1 while the window is hidden or minimised.
int wsys_minimized(void);
// Gives the window's client area w x h pixels and returns once the window system applied it.
void wsys_resize(int w, int h);

// ---------------------------------------------------------------------------------------------
// Frame generation, as presentation uses it (runtime/vk_fg)
// ---------------------------------------------------------------------------------------------

// One upscaled scene, handed from the replay (runtime/vk_fsr3) to presentation and frame
// generation. Its images belong to the FSR 3 module: a reader may use them only while valid is set
// and gen is the module's current image generation.
typedef struct VkFsrFrame {
    int32_t valid;   // describes an upscaled scene whose images still exist
    int32_t fresh;   // no frame end has taken this record yet
    uint32_t gen;    // the module's image generation when the record was written
    VkImage depth;   // scene depth, 32-bit float, render size
    VkImage motion;  // motion vectors, four 16-bit floats, render size
    VkImage hudless; // the upscaled picture before the interface, four 16-bit floats, output size
    uint32_t rw, rh; // render size
    uint32_t ow, oh; // output size
    float jitter[2]; // camera jitter in render pixels
    float near_z, far_z;
    float fov;      // vertical field of view in radians
    float frame_ms; // since the previous upscale (16.7 after a reset)
} VkFsrFrame;

// The frame generation of AMD's library: active (it owns the swapchain), wanted by the settings.
int vk_fg_active(void);
int vk_fg_wanted(void);
void vk_fg_shutdown(VkCtx *c);
// Lets the library create the swapchain into *sc: above 0 when it did, below 0 when the old
// swapchain is gone, 0 when presentation creates it.
int vk_fg_swapchain(VkCtx *c, VkSwapchainCreateInfoKHR *ci, VkSwapchainKHR *sc);
int vk_fg_frame(VkCtx *c, VkCommandBuffer cb, const VkFsrFrame *fr, const int *rect);
// vkGetSwapchainImagesKHR, vkAcquireNextImageKHR and vkQueuePresentKHR, through the library
// while it owns the swapchain.
VkResult vk_fg_images(VkDevice device, VkSwapchainKHR sc, uint32_t *n, VkImage *images);
VkResult vk_fg_acquire(VkDevice device, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore sem,
                       VkFence fence, uint32_t *index);
VkResult vk_fg_present(VkQueue queue, const VkPresentInfoKHR *info);
void vk_fg_count_present(void);
// The built-in frame generation: whether the surface leaves room for its extra image, whether it
// should run, its interpolated picture (general layout, R8G8B8A8_UNORM) or null, and the loss of
// its pair or instance.
void vk_fg_own_room(int room);
int vk_fg_own_wanted(VkCtx *c);
VkImage vk_fg_generate(VkCtx *c, VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win,
                       VkFormat fmt, int w, int h);
void vk_fg_own_lost(void);
void vk_fg_own_release(void);
// At device teardown.
void vk_fg_release(VkCtx *c);
// VK_FSR_OK while the temporal upscaler is usable (runtime/vk_fsr3); its objects go at device
// teardown.
enum { VK_FSR_OK = 0, VK_FSR_NO_DEVICE = 1, VK_FSR_FAILED = 2 };
int vk_fsr3_state(void);
void vk_fsr3_release(void);

// Flags of AMD's FidelityFX API library files beside the executable (runtime/vk_fsr3); bit 0
// makes start-up enable the extensions that library needs.
int vk_fsr3_libraries(void);

// The frame record of the last upscale: taken at every frame end by the back end (which also sets
// the texture LOD bias and the jitter word for the coming frame), shown by the present thread and
// read by presentation (0 when the shown record is not valid).
void vk_fsr3_frame_take(VkFsrFrame *out);
void vk_fsr3_frame_show(const VkFsrFrame *fr);
int vk_fsr3_frame_get(VkFsrFrame *out);
// 1 when the game's TAA is bypassed through the jitter patch.
int vk_scene_aa_off(void);
// The last seen render size of the game's scene pass: 1 and out = (width, height), else 0.
int vk_scene_size(unsigned out[2]);
// Sets up the camera-jitter patch page; called once by the runtime core.
void vk_fsr3_jitter_init(void);
// The library lock around every call into AMD's FidelityFX API library.
void vk_fsr3_lib_lock(void);
void vk_fsr3_lib_unlock(void);
// For the settings overlay: FSR 3 works (1), cannot (0), still being checked (-1); the version of
// an upscale recorded within the last second; FSR 4 found by the check.
int vk_fsr3_ready(void);
int vk_fsr3_shown(char *buf, size_t size);
int vk_fsr3_version4(void);

// Frame generation's status: pictures shown recently or found loadable by the check; a pair made
// within the last half second; pictures shown per second (-1 when idle); the check thread's test
// (bit 0 AMD's library, bit 1 built in) and whether a check result loads.
int vk_fg_ready(void);
int vk_fg_running(void);
float vk_fg_shown_fps(uint64_t now_ns);
int vk_fg_check(VkCtx *c, int running);
int vk_fg_loads(int check);

// ---------------------------------------------------------------------------------------------
// GPU ASTC decoding (runtime/vk_astc)
// ---------------------------------------------------------------------------------------------

// How ASTC textures reach the GPU, chosen once per device (ZYQ_ASTC): decoded on the CPU, by the
// compute decoder, sampled natively, or decoded both ways and compared.
enum { VK_ASTC_CPU = 0, VK_ASTC_GPU = 1, VK_ASTC_NATIVE = 2, VK_ASTC_CHECK = 3 };

// One region of ASTC blocks to decode into an image: its blocks from src in the source buffer
// (row by row, slice by slice), w x h texels in each of slices slices, at offset of level and
// layer.
typedef struct VkAstcRegion {
    VkDeviceSize src;
    uint32_t w, h, slices;
    uint32_t level, layer;
    VkOffset3D offset;
} VkAstcRegion;

// The mode of the current device (VK_ASTC_CPU without a device); the first query on a device
// chooses it and builds the compute decoder. Any thread.
int vk_astc_mode(void);
// 1 when ASTC textures are decoded by the compute decoder: in modes GPU and CHECK, and in NATIVE
// when the decoder exists.
int vk_astc_gpu(void);
// 1 in mode NATIVE when the device samples that ASTC block format natively.
int vk_astc_native(VkFormat format);
// Records into cb (an open upload batch) the decode of the regions' blocks from src (src_size
// bytes; blocks past its end decode as the error colour) into image (in the general layout),
// with readback also the decoded texels into readback, region after region. 1 when recorded; 0
// when the caller must decode on the CPU: no device, mode CPU, NATIVE without decoder, a
// footprint outside 4..12, or no scratch buffer.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size,
                   const VkAstcRegion *regions, int n, uint32_t bw, uint32_t bh, int srgb,
                   VkImage image, VkImageAspectFlags aspect, VkBuffer readback);
// Logs the timing summary and releases the decoder's objects on the current device; the next
// mode query chooses and builds again. Called when the device goes down.
void vk_astc_release(void);
// Regions decoded and texels written by the compute decoder so far.
void vk_astc_stats(uint64_t *dispatches, uint64_t *texels);
// GPU timing of the decodes (ZYQ_ASTC_TIME, or switched here).
void vk_astc_time_enable(int on);
// The timed texels, dispatch batches and microseconds of a footprint so far, after polling the
// finished queries; 0 for a footprint above 12 or without a device.
int vk_astc_time_get(uint32_t bw, uint32_t bh, uint64_t *texels, uint64_t *calls, double *us);
void vk_astc_time_summary(void);

// How a decode is laid out, as functions of what they read. Blocks of the footprint a workgroup
// of the decoder takes: 64 / (bw * bh), 1 above 64 texels.
uint32_t vk_astc_blocks_per_group(uint32_t bw, uint32_t bh);
// Groups the regions in order into chunks of at most 32 MiB of decoded texels (a larger region
// alone), writing each chunk's first region to first[] (n + 1 entries, the last n); the scratch
// buffer's block area (the largest chunk's blocks, rounded up to align) and its whole size go to
// block_area and scratch. The number of chunks.
int vk_astc_plan(const VkAstcRegion *regions, int n, uint32_t bw, uint32_t bh, VkDeviceSize align,
                 int *first, VkDeviceSize *block_area, VkDeviceSize *scratch);

// ---------------------------------------------------------------------------------------------
// Pipelines (runtime/vk_pipeline)
// ---------------------------------------------------------------------------------------------

// The part of the guest's render state that decides which pipeline a draw needs. Its bytes are
// a file format (the pipeline key file stores it whole), so every padding byte is zero.
typedef struct VkPipeState {
    const GfxShader *vs;  // null: no pipeline
    const GfxShader *fs;  // null: no fragment stage
    int32_t color_fmt[8]; // NVN format of each colour target, 0 for none
    int32_t depth_fmt;    // NVN format of the depth/stencil target, 0 for none
    uint8_t samples;      // 0 reads as 1
    uint8_t prim;         // NVN primitive 0 to 14
    uint8_t depth_minus_w;
    uint8_t depth_clamp;
    uint8_t raster_discard;
    uint8_t y_flip; // the draw code's; not part of the pipeline
    uint8_t prim_restart;
    uint8_t feedback; // bit 0 a colour target is also sampled, bit 1 the depth target
    uint8_t pad0[4];
    blend_st blend[8]; // per colour target
    color_st color;
    chmask_st chmask;
    ms_st ms;
    uint8_t pad1[2];
    poly_st poly;
    ds_st ds;
    va_st vattr[16];
    vs_st vstream[16];
} VkPipeState;

static_assert(sizeof(VkPipeState) == 352 && offsetof(VkPipeState, blend) == 64 &&
                  offsetof(VkPipeState, ms) == 136 && offsetof(VkPipeState, poly) == 148 &&
                  offsetof(VkPipeState, vattr) == 160 && offsetof(VkPipeState, vstream) == 224,
              "the pipeline state is the key file's record");

// A private copy of a released guest program, kept while queued submissions still need it: the
// draw code reads its stages' code from code[] instead of the guest addresses.
enum : uint32_t { VK_PROG_COPY_MAGIC = 0x59504f43u }; // "COPY"
typedef struct VkProgCopy {
    prog_t p; // magic VK_PROG_COPY_MAGIC; sd[i].control point into the copy
    const prog_t *orig;
    uint64_t need; // the last NVN submission that must be replayed with this copy
    uint8_t *code[6];
} VkProgCopy;

// One descriptor of a pipeline's layout.
typedef struct VkPipeBinding {
    uint16_t binding;
    uint8_t stage; // shader manager stage: 0 vertex, 4 fragment, 5 compute
    uint8_t kind;  // GFX_RES_ kind, or VK_PIPE_SHARED_UBO for the shared buffer at binding 0
    VkDescriptorType type;
    uint16_t count; // 0 means 1
    VkShaderStageFlags stages;
    const GfxShaderRes *res; // null for the shared buffer
    uint8_t set;             // 0, or 1 for the fragment set of stage-independent layouts
} VkPipeBinding;

enum { VK_PIPE_SHARED_UBO = 4 };

// What a pipeline lookup hands the draw code, which binds the pipeline and writes its
// descriptors from it. It stays valid for the process.
typedef struct VkPipeInfo {
    VkPipeline pipeline; // null when none
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout; // set 0
    int push;                         // set 0 is a push-descriptor set
    VkPipelineBindPoint bind_point;
    uint32_t n_bindings;
    const VkPipeBinding *bindings;     // every descriptor of both sets, in the layout's order
    uint32_t vs_inputs;                // the vertex shader's input locations; 0 for compute
    VkDescriptorSetLayout set_layout1; // null without stage-independent sets
    int push1;
    uint32_t n_sets;                   // 1 or 2
    VkDescriptorUpdateTemplate tpl[2]; // per set; null when it is written with write structs
} VkPipeInfo;

// The pipeline module's counters, kept under its lock.
typedef struct VkPipeStats {
    uint64_t graphics;      // graphics pipelines created
    uint64_t compute;       // compute pipelines created
    uint64_t failures;      // pipelines that could not be created
    uint64_t hits;          // lookups that found a finished pipeline
    uint64_t layouts;       // descriptor layouts made
    uint64_t push_layouts;  // those with a push-descriptor set
    uint64_t async_built;   // pipelines the workers built
    uint64_t pending_skips; // lookups answered "pending"
} VkPipeStats;

// The power-on state of the guest.
void vk_pipe_state_defaults(VkPipeState *s);
// The graphics pipeline of a draw's state, built on the calling thread when missing; null when
// it cannot be built. *info (when given) is the record's, null when the state has no vertex
// shader, the module cannot start or the record could not be allocated.
VkPipeline vk_pipeline_graphics(const VkPipeState *s, VkPipeInfo **info);
// The same in the current build mode, waiting at most wait_ms for a pipeline being built; a
// null pipeline with *pending 1 is still being built, with *pending 0 it cannot be built.
VkPipeline vk_pipeline_graphics_async(const VkPipeState *s, VkPipeInfo **info, int *pending,
                                      uint32_t wait_ms);
// Reads the switches of asynchronous building (ZYQ_PIPE_SYNC, ZYQ_PIPE_WAIT); until it runs,
// pipelines are built on the asking thread.
void vk_pipeline_async_enable(void);
// 1 while asynchronous building is on.
int vk_pipeline_async_on(void);
// The compute pipeline of a compute shader; null when it cannot be built.
VkPipeline vk_pipeline_compute(const GfxShader *cs, VkPipeInfo **info);
// The colour write mask nibble of target (bit 0 red to bit 3 alpha) that the pipeline uses.
uint32_t vk_pipeline_target_wmask(const VkPipeState *s, int target);
// Records the draw's dynamic state into cb; nothing when the module cannot start.
void vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState *s);
VkPrimitiveTopology vk_pipeline_topology(uint32_t nvn_primitive);
// The Vulkan format of an NVN vertex format (0 when unsupported), with its component type
// (GFX_TYPE_) in *type when type is not null.
VkFormat vk_vertex_format(uint32_t nvn_format, int *type);
// 1 when vertex strides come with the dynamic vertex input rather than the vertex buffers.
int vk_pipeline_vertex_input_dynamic(void);
// The device's descriptor push and update-template functions, null when missing or off.
PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn(void);
PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn(void);
PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn(void);
// Turns stage-independent descriptor sets on (only where graphics pipeline libraries are
// usable) or off; the previous setting.
int vk_pipeline_set_indep(int on);
// The answers of a shader request that follow from the pipeline state: attribute types for
// the vertex stage, colour output types and dithered alpha to coverage for the fragment stage.
void vk_pipeline_answers(const VkPipeState *s, GfxShaderAnswers *vertex,
                         GfxShaderAnswers *fragment);
// The shader manager's texture kind (GFX_TEX_) of an NVN texture target.
uint8_t vk_pipeline_tex_type(uint32_t nvn_target);
// A copy of the counters.
void vk_pipeline_stats(VkPipeStats *out);
// Writes the pending pipeline key records and the driver's cache data to their files.
void vk_pipeline_save(void);
// Starts the "pipe autosave" thread once: key records every 2 s, the cache every 20 s when
// pipelines were built since.
void vk_pipeline_autosave(void);
// Saves, then releases the module's Vulkan objects; it starts again on next use. Nothing when
// not started.
void vk_pipeline_shutdown(void);
// Builds pipelines of the shader census found at or above the executable's folder
// ("build/v301/shaders/jobs.json"), prints a summary and the verdict on standard output: 0
// passed, 1 failed.
int vk_pipeline_selftest(void);
// Builds the pipeline states the key file recorded before the game runs, then starts the
// stage-library prebuild in the background; nothing when building is synchronous or the GPU is
// "null".
void vk_pipeline_prewarm(void);
// The modes --prepare-shaders and --warm-shaders: compile "shader-prepared.bin" beside the
// pipeline cache into the driver's cache (the first lets the shader manager prepare its
// shaders before); the exit status.
int vk_pipeline_prepare_shaders(void);
int vk_pipeline_warm_shaders(void);

// ---------------------------------------------------------------------------------------------
// The back end (runtime/vk_backend)
// ---------------------------------------------------------------------------------------------

// 1 when submissions are replayed on the "vk replay" thread, 0 when on the submitting thread;
// the first call starts the submission layer and decides for the process (ZYQ_REPLAY_ASYNC, by
// default on exactly when submit-time memory snapshots are).
int vk_replay_async(void);
// Waits until the present thread holds no pending picture and is not busy.
void vk_present_drain(void);
// Ends the back end: the replay drained, the whole-run statistics logged (asynchronous replay),
// then completion, uniform snapshots, memory and device down. The next operation starts it
// again; the replay and present threads stay, idle.
void vk_backend_shutdown(void);
// On the way out: the replay queue's whole-run statistics, once, when the replay thread ran.
void gfx_exit_log(void);
// Called at the end of every program release, in either replay mode, once the replay no longer
// needs the program: a unit that keeps state per program sets it to drop that state. By default
// it does nothing.
extern void (*vk_program_release)(const prog_t *p);

// ---------------------------------------------------------------------------------------------
// Thumbnails of presented frames for the flight recorder (runtime/gfx_thumbs)
// ---------------------------------------------------------------------------------------------

// Bytes of one thumbnail: 320 x 180 pixels of red, green, blue, alpha.
enum { VK_THUMB_W = 320, VK_THUMB_H = 180, VK_THUMB_BYTES = VK_THUMB_W * VK_THUMB_H * 4 };

// Turns thumbnails on with a ring of n of them; only the first call with n above 0 counts.
void vk_thumbs_enable(int n);
// The next present showing the game's own picture records the thumbnail of frame.
void vk_thumbs_frame(uint64_t frame);
// Copies the thumbnail of frame (not 0) into rgba (VK_THUMB_BYTES) and returns 1, once its
// present has completed and as long as the ring has not given its entry to a later frame;
// else 0.
int vk_thumbs_read(uint64_t frame, uint8_t *rgba);
