// The pipeline module's own parts: its start-up and state (vk_pipeline), pipeline keys and
// shader answers (vk_pipeline_key), dynamic state and vertex input (vk_pipeline_dynamic), and
// descriptor set layouts (vk_pipeline_layout).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

// Logs a message the first time its flag is passed.
#define LOG_ONCE(flag, ...)                                                                        \
    do {                                                                                           \
        static int flag;                                                                           \
        if (!__atomic_exchange_n(&flag, 1, __ATOMIC_RELAXED))                                      \
            rt_log(__VA_ARGS__);                                                                   \
    } while (0)

// --- module state (runtime/vk_pipeline) --------------------------------------------------------

enum { PIPE_DYN_MAX = 32, PIPE_CACHE_PATH = 2048 };

// What the library path counts (reported with the pipeline statistics); times in ms.
typedef struct PipeLibStats {
    uint64_t links, wlinks, dlinks, requeued, link_fail, defer, lib_n[4], lib_fail, swaps, slow,
        pre_used[4];
    double link_ms, link_max, lib_ms[4], lib_max[4], dlink_ms, dlink_max;
} PipeLibStats;

typedef struct PipeModule {
    PlatMutex lock; // the module lock
    int ready;      // set last by the start-up; read without the lock
    VkDevice device;
    VkPipelineCache cache; // null when none could be made
    uint32_t max_push;
    int indep;      // stage-independent descriptor sets
    int push_stage; // 0 vertex, 4 fragment: the pushed set of the two-set scheme
    int gpl;        // graphics pipeline libraries usable
    int vs_outs_all;
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src;
    int pv_last;
    VkShaderStageFlags sg32_stages;
    VkDynamicState dyn[PIPE_DYN_MAX];
    uint32_t n_dyn;
    PFN_vkCmdPushDescriptorSetKHR push;
    int tpl;
    PFN_vkCreateDescriptorUpdateTemplate tpl_create;
    PFN_vkDestroyDescriptorUpdateTemplate tpl_destroy;
    PFN_vkUpdateDescriptorSetWithTemplate tpl_update;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR tpl_push;
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
    char cache_path[PIPE_CACHE_PATH]; // empty: the cache lives in memory only
    VkPipeStats stats;
    PipeLibStats g;
    PlatCond done_cv; // broadcast whenever a pipeline or library is finished
} PipeModule;

extern PipeModule P;
// Whether Intel's driver is in use, whose pipeline creation and cache reads must not overlap.
extern int cache_sync;
// Shared around every pipeline creation when cache_sync is set; exclusive while the cache data
// is read.
extern PlatMutex cache_rw;

// 1 once the module is up; 0 when the device cannot be brought up.
int ensure_init(void);

// --- pipeline keys (runtime/vk_pipeline_key) ---------------------------------------------------

// The key of a graphics pipeline: only what the pipeline object bakes in; every byte counts, so
// the key is zero-filled before it is built.
typedef struct GKey {
    const GfxShader *vs, *fs;
    uint32_t color[8];
    uint32_t depth, stencil;
    uint8_t n_color, samples, topo_class, minus_w, clamp, poly_mode, a2c, logic_op, blend_en, dsb,
        fbl, pad;
    uint32_t wmask;
    uint8_t blend[8][6];
    uint32_t attr_fmt[32];
    uint32_t attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];
    uint8_t indep;
    uint8_t pad2[2];
} GKey;

static_assert(sizeof(GKey) == 432 && offsetof(GKey, wmask) == 68 && offsetof(GKey, rate) == 408,
              "the graphics key is 432 bytes");

void gkey_fill(const VkPipeState *s, GKey *k);
// 1 when an enabled target blends with the second source's colour or alpha.
int uses_src1(const VkPipeState *s);
// 1 + the highest colour target with a format; 0 when none.
uint32_t pipe_color_count(const VkPipeState *s);
// The Vulkan format of colour target i, 0 when it has none or the format table refuses it.
VkFormat pipe_color_format(const VkPipeState *s, int i);
// Whether colour target i blends: its blend enable bit and a format that can blend.
int pipe_color_blends(const VkPipeState *s, int i);
// The six Vulkan blend values of a blend_st: colour source, destination and op, then alpha.
void pipe_blend_values(blend_st b, uint8_t out[6]);

// --- dynamic state and vertex input (runtime/vk_pipeline_dynamic) -----------------------------

typedef struct VtxInput {
    uint32_t n_attr, n_bind;
    VkVertexInputAttributeDescription2EXT a[32];
    VkVertexInputBindingDescription2EXT b[17];
} VtxInput;

// The binding that gives shader inputs without a guest attribute their constant value.
enum { VTX_CONSTANT_BINDING = 16 };

void vertex_input(const VkPipeState *s, VtxInput *vi);
VkBlendFactor blend_factor(uint32_t nvn_factor);
// The list of dynamic states every pipeline is made with, from the module's switches.
void pipe_dynamic_list(void);
// The format's buffer (row 0) or optimal-tiling (row 1) features, cached for formats below 256.
VkFormatFeatureFlags pipe_format_features(VkFormat f, int optimal);
// The Vulkan polygon mode of an NVN one (mode 3 reads as fill).
VkPolygonMode pipe_polygon_mode(uint32_t nvn_mode);
// An NVN compare function (1 never to 8 always) and stencil operation (1 keep to 8 decrement
// and wrap) as Vulkan's: ALWAYS and KEEP for codes outside them.
VkCompareOp pipe_compare_op(uint32_t nvn);
VkStencilOp pipe_stencil_op(uint32_t nvn);
// The state's front face as the guest's window origin makes it.
VkFrontFace pipe_front_face(const VkPipeState *s);

// --- descriptor set layouts (runtime/vk_pipeline_layout) ---------------------------------------

enum { BINDINGS_MAX = 128 };

// A pipeline's descriptors while its layout is found; zeroed before use.
typedef struct Bindings {
    uint32_t n;
    VkDescriptorSetLayoutBinding b[BINDINGS_MAX];
    VkPipeBinding pb[BINDINGS_MAX];
} Bindings;

// One distinct binding list with its Vulkan objects; shared by every pipeline that has it.
typedef struct Layout {
    struct Layout *next;
    uint64_t hash;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    int push;
    uint32_t n;
    VkDescriptorSetLayout set1; // null in the one-set scheme
    int push1;
    uint32_t n0;              // set 0's bindings in the two-set scheme
    VkPipelineLayout half[2]; // the stage libraries' layouts, made on demand
    VkDescriptorUpdateTemplate tpl[2];
    VkDescriptorSetLayoutBinding b[]; // n bindings, set 0's first
} Layout;

// These run under the module lock.
int add_stage(Bindings *l, const GfxShader *sh, uint32_t base);
Layout *layout_get(Bindings *l);
Layout *layout_pair(Bindings *v, Bindings *f);
int bindings_sort(Bindings *l, uint64_t *hash);
// The template entries of n bindings: one 24-byte slot per descriptor, in binding order.
void tpl_entries(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                 VkDescriptorUpdateTemplateEntry *entries);
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                                    VkDescriptorSetLayout set, int push, VkPipelineLayout layout,
                                    uint32_t set_index);
// The pipeline layout of a stage library: set 0 alone (half 0) or set 1 alone (half 1), with
// independent sets; null on failure.
VkPipelineLayout layout_half(const Layout *l, int half);
// Destroys every layout record and empties the table.
void layouts_destroy(void);

// --- shader modules and SPIR-V rewrites (runtime/vk_pipeline_spirv) ---------------------------

// A shader module of the words, without unused interlock declarations and without a cull
// distance the device cannot hold beside the clip distances; null on failure.
VkShaderModule make_module(const uint32_t *words, uint32_t n);
// The copy make_module creates its module from: 1 with *out set, 0 when nothing is stripped, -1
// when out of memory.
int spirv_module_strip(const uint32_t *words, uint32_t n, uint32_t **out, uint32_t *new_n);
// Copies with more outputs, dual-source output 1, fragment descriptors in set 1 or non-zero
// bindings moved up by offset; free()d by the caller; null when the rewrite cannot apply.
uint32_t *spirv_add_outputs(const uint32_t *words, uint32_t n, uint32_t mask,
                            const GfxShaderIo io[32], uint32_t *new_n);
uint32_t *spirv_dual_source(const uint32_t *words, uint32_t n, uint32_t *new_n);
uint32_t *spirv_fragment_to_set1(const uint32_t *words, uint32_t n);
uint32_t *spirv_offset_bindings(const uint32_t *words, uint32_t n, uint32_t offset);
// Calls each with every Binding decoration's binding.
void spirv_bindings(const uint32_t *words, uint32_t n, void (*each)(uint32_t binding, void *ctx),
                    void *ctx);
// Merges the fragment shader's inputs into the vertex shader's output union; the union.
uint32_t vs_outs(const GfxShader *vs, const GfxShader *fs, GfxShaderIo io[32]);
// The locations the vertex stage must add for stage-independent sets.
uint32_t vs_union_missing(const VkPipeState *s, GfxShaderIo io[32]);
uint32_t vs_union_slots_used(void);
// The mean number of locations of the unions.
double vs_union_mean_locations(void);
// Whether a stage runs with the device's pinned subgroup size.
int spirv_pinned(const uint32_t *words, uint32_t n, VkShaderStageFlags stage);
// A stage's create information, entry "main", with the subgroup size chained when pinned.
void pipe_stage_info(VkPipelineShaderStageCreateInfo *st,
                     VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *sg,
                     VkShaderStageFlagBits stage, VkShaderModule module, const uint32_t *words,
                     uint32_t n);

// --- the pipeline table (runtime/vk_pipeline_graphics) -----------------------------------------

enum { PIPE_BUCKETS = 4096, GKEY_SIZE = 432, CKEY_SIZE = 16 };

struct Job;

// One pipeline of the table, graphics or compute; its key bytes follow it.
typedef struct Pipe {
    struct Pipe *next;
    uint64_t hash;
    VkPipeInfo info;
    VkPipeBinding *bindings;
    int building;    // a job builds the optimised pipeline
    struct Job *job; // that job
    Layout *lay;     // null after a refusal
    VkPipeline fast; // the fast-linked pipeline that stood in while building
    uint8_t fast_tried;
    size_t key_size;
    alignas(8) uint8_t key[];
} Pipe;

extern Pipe *pipes[PIPE_BUCKETS];

// The hash of a key, as the table files it.
uint64_t pipe_key_hash(const void *key, size_t n);
// These run under the module lock.
Pipe *pipe_find_locked(const void *key, size_t n, uint64_t hash);
Pipe *pipe_add(const void *key, size_t n, uint64_t hash, VkPipeline pipeline, Layout *lay,
               const VkPipeBinding *bindings, VkPipelineBindPoint bind_point, uint32_t vs_inputs);
VkPipeline create_graphics(const VkPipeState *s, const GKey *k, Layout *lay, uint32_t fs_off);
// How a missing graphics pipeline is built: now, by the workers, or by them at low priority from
// a recorded key.
enum { PIPE_SYNC = 0, PIPE_ASYNC = 1, PIPE_PREBUILD = 2 };
// Files the record of a missing key (under the module lock); *queued when a job builds it.
Pipe *pipe_miss_locked(const VkPipeState *s, const GKey *k, uint64_t hash, int mode, int *queued);

// Everything a graphics create information points to.
typedef struct GraphicsInfo {
    VkPipelineShaderStageCreateInfo stages[2];
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg[2];
    VkVertexInputAttributeDescription attrs[32];
    VkVertexInputBindingDescription binds[17];
    VkPipelineVertexInputStateCreateInfo vi;
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineViewportDepthClipControlCreateInfoEXT clip;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationProvokingVertexStateCreateInfoEXT pv;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    VkPipelineColorBlendAttachmentState att[8];
    VkPipelineColorBlendStateCreateInfo cb;
    VkPipelineDynamicStateCreateInfo dyn;
    VkPipelineRenderingCreateInfo rendering;
    VkGraphicsPipelineCreateInfo ci;
} GraphicsInfo;

// The parts of a graphics create information, from the state and key: vertex input (empty when
// it is dynamic), input assembly, viewport and rasterization, multisampling with depth/stencil,
// colour blending, and the rendering formats (with formats) and dynamic-state list.
void pipe_fill_vertex_input(GraphicsInfo *g, const VkPipeState *s);
void pipe_fill_input_assembly(GraphicsInfo *g, const GKey *k);
void pipe_fill_raster(GraphicsInfo *g, const GKey *k);
void pipe_fill_samples(GraphicsInfo *g, const GKey *k);
void pipe_fill_blending(GraphicsInfo *g, const GKey *k);
void pipe_fill_rendering(GraphicsInfo *g, const GKey *k, int formats);

// The compute pipeline of a shader on a layout; null on failure.
VkPipeline compute_create(const GfxShader *cs, const Layout *lay);
// These run under the module lock. Whether the table has the shader's compute record.
int compute_known_locked(const GfxShader *cs);
// Files a compute pipeline made ahead of the replay: 1, or 0 when the table had a record of the
// shader (the pipeline is destroyed).
int compute_file_locked(const GfxShader *cs, VkPipeline pipeline, Layout *lay);
// A stage's words as the shader manager holds them or a patched copy the record owns.
typedef struct PipeCode {
    const uint32_t *w;
    uint32_t n;
    uint32_t *owned;
} PipeCode;

void pipe_code_of(PipeCode *c, const GfxShader *sh);
// Replaces the words by a patched copy; nothing when patched is null.
void pipe_code_take(PipeCode *c, uint32_t *patched, uint32_t n);
// The outputs of mask added, or the words kept (logged once per flag).
void pipe_code_add_outputs(PipeCode *vs, uint32_t mask, const GfxShaderIo io[32], int *logged);
// Output 1 made the second source of output 0, or (logged once) the words kept.
void pipe_code_dual_source(PipeCode *fs);
// Creates a pipeline in the module's cache, the cache lock shared on Intel's driver.
VkResult pipe_create_in_cache(const VkGraphicsPipelineCreateInfo *gci,
                              const VkComputePipelineCreateInfo *cci, VkPipeline *out);
// Destroys every record and its pipeline and empties the table.
void pipes_destroy(void);

// --- pipeline libraries (runtime/vk_pipeline_library) ------------------------------------------

enum {
    LIB_VERTEX_INPUT = 0,
    LIB_PRE_RASTER = 1,
    LIB_FRAGMENT_SHADER = 2,
    LIB_FRAGMENT_OUTPUT = 3,
    LIB_KINDS = 4
};

typedef struct Lib Lib;
typedef struct LibJob LibJob;

// These run under the module lock. A pipeline fast-linked from the state's four libraries, or
// null; with build, missing shader libraries are built here and the lock is released around
// the link, without, they are left to others (*tried comes back 0) and the link holds the lock.
VkPipeline gpl_link(const VkPipeState *s, const GKey *k, Layout *lay, int build, int *tried);
// The library of a key, built when missing and build is set; null with *missing set when it is
// missing or building and build is 0.
VkPipeline lib_get(int kind, const VkPipeState *s, const GKey *k, Layout *lay, const void *key,
                   uint32_t n, int build, int *missing);
VkPipeline lib_build(Lib *b, int kind, const VkPipeState *s, const GKey *k, Layout *lay);
VkPipeline lib_put(uint64_t hash, const void *key, uint32_t n, VkPipeline pipe);
// Creates one library on the kind's half layout (null for kinds 0 and 3); any thread.
VkPipeline lib_create(int kind, const VkPipeState *s, const GKey *k, VkPipelineLayout half,
                      const void *key);
// Destroys every library and empties the table.
void libs_destroy(void);

enum { LIB_SHADER_KEY_MAX = 120 };

// The pre-rasterization or fragment-shader key (kind) a fast link of the state makes, in key
// (LIB_SHADER_KEY_MAX bytes); its length.
uint32_t lib_shader_key(int kind, const VkPipeState *s, const GKey *k, uint8_t *key);
// These run under the module lock. Whether the table has a record of the key, built or building.
int lib_known_locked(const void *key, uint32_t n);
// The stage library layout of a pre-rasterization or fragment-shader library, made on first
// need; null when it cannot be made.
VkPipelineLayout lib_half_layout(Layout *lay, int kind);
// Files a library made ahead of any draw (null: it failed, and is filed as failed): 1 when it
// made a new record (a built one marked prebuilt), 0 when the table had one (ours is destroyed).
int lib_put_prebuilt(const void *key, uint32_t n, VkPipeline pipe);

// What happened to the library jobs of waiting draws.
typedef struct LibJobCounts {
    uint64_t waits, queued, by_worker, stolen, timeouts;
} LibJobCounts;

// These run under the module lock. Queues the shader libraries a waiting draw lacks for the
// workers and waits for them until the deadline (plat_now_ns), building a queued one itself
// when no worker is idle or none took it within 1 ms.
void lib_wait(const VkPipeState *s, const GKey *k, Layout *lay, uint64_t deadline);
// Whether a library job is queued; a worker then builds the first (lib_job_run_locked).
int lib_job_waiting_locked(void);
void lib_job_run_locked(void);
// A worker starts (+1) or stops (-1) waiting for work.
void lib_idle_locked(int delta);
LibJobCounts lib_job_counts_locked(void);
// Drops the queued library jobs and waits for the running ones; the counts start again.
void lib_jobs_drop_locked(void);

// --- asynchronous workers (runtime/vk_pipeline_async) ------------------------------------------

// One missing graphics pipeline for the workers.
typedef struct Job {
    struct Job *next, *prev;
    Pipe *p;
    Layout *l;
    uint32_t fs_off;
    uint8_t low;      // in the low queue, or run as low work
    uint8_t prebuild; // from the pipeline key file
    uint8_t demanded; // a draw asked for it while it was low
    int worker;       // running on this worker; -1 while queued
    VkPipeState s;
    GKey k;
} Job;

// These run under the module lock.
int async_lib_jobs(void);
int async_workers(void);
// Starts the workers when none run; how many run.
int workers_start_locked(void);
void job_queue_locked(Job *j);
// A draw needs the job: out of the low queue, its worker back to normal priority.
void job_promote_locked(Job *j);
// A queued normal job to the front of the low queue.
void job_lower(Job *j);
// Wakes the workers for new work.
void workers_wake_locked(void);
// Drops the jobs of the low queue and the library jobs and waits for the running ones.
void async_drain_locked(void);
// The head of the low queue, unlinked and no longer low; null when it is empty.
Job *job_take_low_locked(void);
// Files a finished job's pipeline (null: it failed) in its record and counts it, the prebuild
// bookkeeping included; the caller frees the job.
void job_finish_locked(Job *j, VkPipeline pipe);

// --- the pipeline key file (runtime/vk_pipeline_keys) ------------------------------------------

// One record of "pipeline-keys.bin": the shaders by request id and the state without pointers.
typedef struct KeyRec {
    uint8_t vs[32], fs[32];
    uint32_t has_fs, pad;
    VkPipeState s;
} KeyRec;

// Guarded by the module lock, except io, which serialises the file's writes and is taken first.
typedef struct KeyState {
    char path[PIPE_CACHE_PATH]; // empty: key recording is off
    int header_ok;              // the file holds a valid header and whole records: append
    uint64_t *seen;             // hashes on disk or pending; 0 marks a free slot
    uint32_t seen_cap, seen_n;
    KeyRec *pend; // waiting to be written
    uint32_t pend_n, pend_cap;
    KeyRec *file; // read at start-up, for a prewarm
    size_t file_n;
    PlatMutex io;
    // The prebuild of the records: a boot prewarm took them (warm), its jobs are being queued
    // (loading), and its jobs not finished (left), finished either way and asked for by a draw
    // first; t0 is when their shaders were ready (ms).
    int loading, warm, left, built, failed, promoted;
    double t0;
} KeyState;

extern KeyState K;

// The length of path's folder, up to its last '/' or '\\'; -1 when it has no separator.
long path_folder_len(const char *path);
// 1 when the hash was new (it is added now).
int seen_add(uint64_t h);
void rec_fill(const VkPipeState *s, KeyRec *r);
// Notes a state whose pipeline was built (under the module lock).
void keys_note(const VkPipeState *s);
// Opens the key file beside the cache file at start-up (under the module lock).
void keys_open_locked(const char *cache_path);
// Forgets the records read at start-up.
void keys_drop_file_locked(void);
// Writes the pending records (takes io, then the module lock briefly).
void keys_flush(void);
size_t keys_pending(void);
// Empties the key state at shutdown (under the module lock).
void keys_reset_locked(void);

// --- prewarm and stage-library prebuild (runtime/vk_pipeline_prewarm, vk_pipeline_prebuild) ----

// Counts a compute pipeline the replay's lookup built.
void lb_count_compute_draw(void);
// The entries the library prebuild took (0: it did not run); *cs_draw the compute pipelines the
// replay's lookup built.
size_t lb_entries(uint64_t *cs_draw);
// The entries the library prebuild has handled so far (built, found there or failed).
uint64_t lb_handled(void);
// Starts the library prebuild from the prewarm's histograms of the recorded states: 16 counters
// of clamp, polygon mode and depth range, 4 of sample classes.
void lb_start(const uint64_t hist[16], const uint64_t samples[4]);
// Stops the library prebuild: each thread finishes its entry; joins them.
void lb_stop(void);

// The one fixed-function state the stage libraries are built under.
typedef struct LibState {
    uint8_t clamp, poly, minus_w, samples;
} LibState;

// The most common state of the histograms; empty ones give depth -w..w and 1 sample.
LibState lb_state(const uint64_t hist[16], const uint64_t samples[4]);
// The warm list's entries the library prebuild takes, into out: the compute shaders, then up to
// keep others of priority 0, in list order; at most limit of them when limit is 2 or more.
size_t lb_choose(const GfxWarmEnt *list, size_t n, long keep, long limit, GfxWarmEnt *out);
// Thread counts for cpus processors: translator jobs (set: ZYQ_PREWARM_XLATE, -1 when unset),
// "pipe prewarm" threads, and "lib prebuild" threads for the entries (set:
// ZYQ_LIB_PREBUILD_THREADS, -1 when unset).
int prewarm_translators_for(int cpus, long set);
int prewarm_builders_for(int cpus);
int lb_threads_for(int cpus, long set, size_t entries);
// A "pipe prewarm" thread: builds the jobs of the low queue until it is empty.
void warm_builder(void *);
// Translator jobs for the prewarm's shaders and for --prepare-shaders.
int prewarm_translators(void);
