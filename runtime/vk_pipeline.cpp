// The pipeline module's start-up: on first use it brings up the device, reads the features
// that decide how pipelines are made, resolves the extension functions it records or calls,
// builds the dynamic-state list and opens the driver's pipeline cache from its file. Every
// public operation of the module calls ensure_init first and fails softly when it fails.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_pipeline_internal.h"

// Holds the pipeline module's state from first use to teardown. Start-up turns device features,
// properties and settings into flags and function pointers in P, then sets P.ready with an atomic
// exchange, and the accessors read those results. Saving runs the other way: the driver's cache
// data goes back to the file it was loaded from, either on request, from a background thread or
// during shutdown. Shutdown drains the workers, saves, destroys the objects and wipes P, so a
// later ensure_init can start again on another device. P.lock guards the state and save_lock
// guards saving; where both are held, save_lock is taken first.
PipeModule P;
// Nonzero makes save_cache hold cache_rw while it reads the driver's cache. It lives outside P, so
// shutdown's wipe does not touch it; start_locked sets it again for each device.
int cache_sync;

enum : uint32_t { VENDOR_INTEL = 0x8086 };

// Intel's drivers before this version draw nothing with dynamic vertex input.
static const uint32_t INTEL_VERTEX_INPUT_API = VK_MAKE_API_VERSION(0, 1, 3, 216);

static const char CACHE_NAME[] = "pipeline-cache.bin";

// Vulkan's pipeline cache header: its size and version, vendor, device and cache UUID.
enum {
    // The UUID starts at byte 16 and is 16 bytes long, so the header ends at 32. A minimum of 33
    // therefore also demands at least one byte of data after it.
    CACHE_HEADER_MIN = 33,
    CACHE_VERSION_AT = 4,
    CACHE_VENDOR_AT = 8,
    CACHE_DEVICE_AT = 12,
    CACHE_UUID_AT = 16
};

// Looks the name up on P.device, so P.device must be set before any caller runs. The result is
// null when the device does not offer the function, and callers test for that before they turn a
// feature on.
template <typename Fn>
static Fn device_fn(const char *name)
{
    return (Fn)vkGetDeviceProcAddr(P.device, name);
}

// What the features chained for start-up report.
typedef struct Features {
    VkPhysicalDeviceFeatures2 core;
    VkPhysicalDeviceVulkan13Features v13;
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3;
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input;
} Features;

static void query_features(const VkCtx *c, Features *f)
{
    // Zeroing does two jobs: it ends each pNext chain, and it makes every feature of a structure
    // left out of the chain read as unsupported.
    memset(f, 0, sizeof *f);
    f->core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f->v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f->provoking.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    f->eds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    f->vertex_input.sType =
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT;
    // tail points at the pNext slot to fill next, so optional structures can be left out without a
    // gap. With provoking vertex absent and extended state 3 present, the chain runs core, v13,
    // eds3. An extension's structure is linked only when the context reports that extension.
    void **tail = &f->core.pNext;
    *tail = &f->v13;
    tail = &f->v13.pNext;
    if (c->has_provoking_vertex) {
        *tail = &f->provoking;
        tail = &f->provoking.pNext;
    }
    if (c->has_eds3) {
        *tail = &f->eds3;
        tail = &f->eds3.pNext;
    }
    if (c->has_vertex_input_dynamic_state)
        *tail = &f->vertex_input;
    vkGetPhysicalDeviceFeatures2(c->phys, &f->core);
}

// Fixes the layout choices before any pipeline is made. Stage-independent layouts start out equal
// to pipeline library support; vk_pipeline_set_indep can change them later, but only within that
// support.
static void choose_layout_scheme(void)
{
    P.gpl = P.indep = vk_caps.gpl;
    if (P.gpl)
        rt_log("vk_pipeline: graphics pipeline library on: a draw whose pipeline is building gets "
               "a fast-linked one, the optimised build replaces it when done");
    else
        rt_log("vk_pipeline: graphics pipeline library off: draws wait for or skip pipelines "
               "that are building");
    const char *push_stage = cfg_get("ZYQ_PUSH_STAGE");
    const char *vs_outs = cfg_get("ZYQ_VS_OUTS");
    // Only the exact value "fs" moves the pushed set to the fragment stage; an unset or different
    // value leaves it with the vertex stage.
    P.push_stage = push_stage && !strcmp(push_stage, "fs") ? GFX_STAGE_FS : GFX_STAGE_VS;
    P.vs_outs_all = vs_outs && !strcmp(vs_outs, "all");
    if (P.indep)
        rt_log("vk_pipeline: stage-independent layouts: vertex set 0, fragment set 1, %s set "
               "pushed; vertex outputs: %s",
               P.push_stage == GFX_STAGE_FS ? "fragment" : "vertex",
               P.vs_outs_all ? "all 32 locations" : "union of paired fragment inputs");
}

// What the device's properties say of push descriptors and subgroup sizes.
typedef struct Properties {
    VkPhysicalDeviceProperties2 core;
    VkPhysicalDevicePushDescriptorPropertiesKHR push;
    VkPhysicalDeviceVulkan13Properties v13;
} Properties;

static void query_properties(const VkCtx *c, Properties *p)
{
    memset(p, 0, sizeof *p);
    p->core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p->push.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    p->v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    // No extension check guards this chain, unlike the features chain; the push structure comes
    // first and v13 ends it.
    p->core.pNext = &p->push;
    p->push.pNext = &p->v13;
    vkGetPhysicalDeviceProperties2(c->phys, &p->core);
}

static void read_subgroups(const Properties *p, const Features *f)
{
    // Without subgroup size control no size can be required of a stage, so P.sg32_stages keeps its
    // zero and nothing is pinned.
    if (!f->v13.subgroupSizeControl)
        return;
    P.sg32_stages = vk_caps.sg_pin_stages;
    rt_log("vk_pipeline: subgroup size %u-%u, requiredSubgroupSizeStages %#x, pinning %u on %#x",
           p->v13.minSubgroupSize, p->v13.maxSubgroupSize, p->v13.requiredSubgroupSizeStages,
           vk_caps.sg_size, P.sg32_stages);
}

// Templates are used all or nothing: P.tpl becomes 1 only when the setting allows them, the device
// is at least Vulkan 1.1 and create, destroy and update all resolve. The push variant is optional
// on top of that.
static void resolve_templates(const VkCtx *c)
{
    if (!cfg_bool("ZYQ_DESC_TEMPLATE")) {
        rt_log("vk_pipeline: descriptor update templates off (ZYQ_DESC_TEMPLATE=0)");
        return;
    }
    P.tpl_create =
        device_fn<PFN_vkCreateDescriptorUpdateTemplate>("vkCreateDescriptorUpdateTemplate");
    P.tpl_destroy =
        device_fn<PFN_vkDestroyDescriptorUpdateTemplate>("vkDestroyDescriptorUpdateTemplate");
    P.tpl_update =
        device_fn<PFN_vkUpdateDescriptorSetWithTemplate>("vkUpdateDescriptorSetWithTemplate");
    if (c->props.apiVersion < VK_API_VERSION_1_1 || !P.tpl_create || !P.tpl_destroy ||
        !P.tpl_update) {
        rt_log("vk_pipeline: descriptor update templates unavailable: sets are written with "
               "write structs");
        // Start-up goes on without templates; P.tpl is still 0 here, which makes both template
        // accessors return null.
        P.tpl_update = NULL;
        return;
    }
    P.tpl = 1;
    P.tpl_push = device_fn<PFN_vkCmdPushDescriptorSetWithTemplateKHR>(
        "vkCmdPushDescriptorSetWithTemplateKHR");
    // P.tpl stays 1 in this case, so ordinary sets still use templates while
    // vk_pipeline_push_tpl_fn returns null.
    if (!P.tpl_push)
        rt_log("vk_pipeline: vkCmdPushDescriptorSetWithTemplateKHR missing: push sets are "
               "written with write structs");
}

static void choose_vertex_input(const VkCtx *c, const Features *f)
{
    const char *set = cfg_get("ZYQ_VK_DYN_VERTEX");
    // Packed versions compare as plain integers, so an Intel device reporting 1.3.215 counts as
    // old and one reporting 1.3.216 does not.
    int old_intel =
        c->props.vendorID == VENDOR_INTEL && c->props.apiVersion < INTEL_VERTEX_INPUT_API;
    // An explicit setting wins over the driver test in both directions: "0" turns the feature off
    // anywhere, and "1" turns it on even for an old Intel driver. The device must still support
    // it, as P.dyn_vi checks.
    int wanted = set ? strcmp(set, "0") != 0 : !old_intel;
    if (!wanted && c->has_vertex_input_dynamic_state)
        rt_log("vk_pipeline: dynamic vertex input off (%s)",
               set ? "ZYQ_VK_DYN_VERTEX=0" : "Intel's older Windows driver draws nothing with it");
    P.set_vi = device_fn<PFN_vkCmdSetVertexInputEXT>("vkCmdSetVertexInputEXT");
    P.dyn_vi = wanted && c->has_vertex_input_dynamic_state &&
               f->vertex_input.vertexInputDynamicState && P.set_vi;
}

// Decides each dynamic state separately: it needs its own feature bit and its own resolved
// command, so a device may end up with a dynamic write mask but a fixed polygon mode. Without the
// extension all these flags stay zero.
static void choose_extended_state(const VkCtx *c, const Features *f)
{
    if (!c->has_eds3)
        return;
    const VkPhysicalDeviceExtendedDynamicState3FeaturesEXT &e = f->eds3;
    P.set_clamp = device_fn<PFN_vkCmdSetDepthClampEnableEXT>("vkCmdSetDepthClampEnableEXT");
    P.set_poly = device_fn<PFN_vkCmdSetPolygonModeEXT>("vkCmdSetPolygonModeEXT");
    P.set_blend_en = device_fn<PFN_vkCmdSetColorBlendEnableEXT>("vkCmdSetColorBlendEnableEXT");
    P.set_blend_eq = device_fn<PFN_vkCmdSetColorBlendEquationEXT>("vkCmdSetColorBlendEquationEXT");
    P.set_wmask = device_fn<PFN_vkCmdSetColorWriteMaskEXT>("vkCmdSetColorWriteMaskEXT");
    P.set_a2c = device_fn<PFN_vkCmdSetAlphaToCoverageEnableEXT>("vkCmdSetAlphaToCoverageEnableEXT");
    // Depth clamp also needs the core depthClamp feature, so start_locked has to fill
    // P.f_depth_clamp before it calls this function.
    P.dyn_clamp = e.extendedDynamicState3DepthClampEnable && P.f_depth_clamp && P.set_clamp;
    P.dyn_poly = e.extendedDynamicState3PolygonMode && P.set_poly;
    P.dyn_blend_en = e.extendedDynamicState3ColorBlendEnable && P.set_blend_en;
    P.dyn_blend_eq = e.extendedDynamicState3ColorBlendEquation && P.set_blend_eq;
    P.dyn_wmask = e.extendedDynamicState3ColorWriteMask && P.set_wmask;
    P.dyn_a2c = e.extendedDynamicState3AlphaToCoverageEnable && P.set_a2c;
}

// Can only take the feature away, never grant it, and so must run after choose_extended_state has
// set P.dyn_a2c.
static void choose_alpha_to_coverage(void)
{
    const char *set = cfg_get("ZYQ_VK_DYN_A2C");
    int wanted = set ? strcmp(set, "0") != 0 : !vk_caps.amd_sc;
    if (!wanted && P.dyn_a2c) {
        rt_log("vk_pipeline: dynamic alpha to coverage off (%s)",
               set ? "ZYQ_VK_DYN_A2C=0" : "AMD's driver for RDNA 2 and older");
        P.dyn_a2c = 0;
    }
}

// ZYQ_PIPELINE_CACHE, else the file beside the executable; empty for a cache in memory only.
static void choose_cache_path(void)
{
    const char *set = cfg_get("ZYQ_PIPELINE_CACHE");
    P.cache_path[0] = 0;
    // A path that would not fit with its terminator is passed over, and the default file beside
    // the executable is used instead. The length test is what makes the strcpy below fit.
    if (set && strlen(set) < PIPE_CACHE_PATH) {
        strcpy(P.cache_path, set);
        return;
    }
    if (!plat_exe_beside(CACHE_NAME, P.cache_path, PIPE_CACHE_PATH))
        P.cache_path[0] = 0;
}

// The file's bytes when they were written by this device and driver, else NULL.
static void *read_cache_file(const VkCtx *c, size_t *size)
{
    *size = 0;
    if (!P.cache_path[0])
        return NULL;
    size_t n = 0;
    uint8_t *data = (uint8_t *)plat_file_read(P.cache_path, &n);
    // The length is checked before any header field is read, so a missing, empty or truncated file
    // ends here. The buffer may be null, which free accepts.
    if (!data || n < CACHE_HEADER_MIN) {
        free(data);
        return NULL;
    }
    uint32_t version, vendor, device;
    // The fields are copied out with memcpy because the file buffer is only bytes; this avoids
    // reading it through a pointer of another type.
    memcpy(&version, data + CACHE_VERSION_AT, 4);
    memcpy(&vendor, data + CACHE_VENDOR_AT, 4);
    memcpy(&device, data + CACHE_DEVICE_AT, 4);
    // All four must match. The UUID catches a driver update on the same device, where vendor and
    // device numbers stay the same but old cache data may no longer be usable.
    if (version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE || vendor != c->props.vendorID ||
        device != c->props.deviceID ||
        memcmp(data + CACHE_UUID_AT, c->props.pipelineCacheUUID, VK_UUID_SIZE)) {
        rt_log("vk_pipeline: %s was written by another device or driver; starting empty",
               P.cache_path);
        free(data);
        return NULL;
    }
    *size = n;
    // Ownership of the buffer passes to the caller; open_cache frees it.
    return data;
}

// Failure here does not stop start-up. The worst outcome is a null P.cache, which vk_pipeline_save
// tests before it writes anything.
static void open_cache(const VkCtx *c)
{
    size_t size;
    void *data = read_cache_file(c, &size);
    VkPipelineCacheCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    ci.initialDataSize = size;
    ci.pInitialData = data;
    VkResult r = vkCreatePipelineCache(P.device, &ci, NULL, &P.cache);
    // The driver can still refuse data whose header matched, so a second attempt starts with an
    // empty cache. When there was no data, the first call was already that attempt and is not
    // repeated.
    if (r != VK_SUCCESS && data) {
        ci.initialDataSize = 0;
        ci.pInitialData = NULL;
        r = vkCreatePipelineCache(P.device, &ci, NULL, &P.cache);
    }
    if (r != VK_SUCCESS)
        P.cache = VK_NULL_HANDLE;
    free(data);
}

// The steps of the start-up that run under the module lock, once the device is up.
static void start_locked(VkCtx *c)
{
    // Comes first because every device_fn lookup below goes through P.device.
    P.device = c->device;
    Properties props;
    query_properties(c, &props);
    P.max_push = props.push.maxPushDescriptors;
    choose_layout_scheme();
    Features f;
    query_features(c, &f);
    P.pv_last = c->has_provoking_vertex && f.provoking.provokingVertexLast;
    if (!P.pv_last)
        rt_log("vk_pipeline: provokingVertexLast unavailable: flat outputs come from the first "
               "vertex (NVN: last)");
    read_subgroups(&props, &f);
    // The core feature flags are stored before the extended state is chosen, since depth clamp
    // depends on one of them.
    P.f_logic_op = f.core.features.logicOp;
    P.f_depth_clamp = f.core.features.depthClamp;
    P.f_fill_non_solid = f.core.features.fillModeNonSolid;
    P.f_dual_src = f.core.features.dualSrcBlend;
    P.push = device_fn<PFN_vkCmdPushDescriptorSetKHR>("vkCmdPushDescriptorSetKHR");
    resolve_templates(c);
    choose_vertex_input(c, &f);
    choose_extended_state(c, &f);
    choose_alpha_to_coverage();
    // Runs once the P.dyn_* flags are final, after the settings have had their chance to turn some
    // off.
    pipe_dynamic_list();
    cache_sync = c->props.vendorID == VENDOR_INTEL;
    choose_cache_path();
    open_cache(c);
    rt_log("vk_pipeline: max push descriptors %u; dynamic vertex input %d, depth clamp %d, "
           "polygon mode %d, blend enable %d, blend equation %d, write mask %d, alpha to "
           "coverage %d; cache %s",
           P.max_push, P.dyn_vi, P.dyn_clamp, P.dyn_poly, P.dyn_blend_en, P.dyn_blend_eq,
           P.dyn_wmask, P.dyn_a2c, P.cache_path[0] ? P.cache_path : "<memory only>");
    // Needs the cache path chosen above, and is skipped when pipelines are built synchronously.
    if (vk_pipeline_async_on())
        keys_open_locked(P.cache_path);
}

// Key records no boot prewarm took are not built.
static void drop_unclaimed_records(void)
{
    plat_mutex_lock(&P.lock);
    if (K.file_n && !K.warm) {
        rt_log("vk_pipeline: prebuild off%s; %zu records not built",
               cfg_bool("ZYQ_PIPE_PREBUILD") ? " (no boot prewarm)" : " (ZYQ_PIPE_PREBUILD=0)",
               K.file_n);
        keys_drop_file_locked();
    }
    plat_mutex_unlock(&P.lock);
}

// Returns 1 once the module is ready and 0 when the device cannot be brought up; a failure is not
// remembered, so the next call tries again. The acquire load keeps the common case free of locks
// and, paired with the exchange below, shows a reader all that start_locked wrote.
int ensure_init(void)
{
    if (__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE))
        return 1;
    if (!vk_init())
        return 0;
    plat_mutex_lock(&P.lock);
    int started = 0;
    // Two threads can both see the flag clear and reach the lock. The second finds it set here and
    // skips the start-up, so the device state is set up once.
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE)) {
        start_locked(vk_ctx());
        __atomic_exchange_n(&P.ready, 1, __ATOMIC_ACQ_REL);
        started = 1;
    }
    plat_mutex_unlock(&P.lock);
    // Called after the unlock because it takes P.lock itself, and only by the thread that did the
    // start-up.
    if (started)
        drop_unclaimed_records();
    return 1;
}

PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn(void)
{
    return ensure_init() ? P.push : NULL;
}

PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn(void)
{
    return ensure_init() && P.tpl ? P.tpl_push : NULL;
}

PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn(void)
{
    return ensure_init() && P.tpl ? P.tpl_update : NULL;
}

// Returns the previous setting so that a caller can put it back. Turning it on has no effect
// without pipeline library support, and 0 also comes back when start-up fails.
int vk_pipeline_set_indep(int on)
{
    if (!ensure_init())
        return 0;
    plat_mutex_lock(&P.lock);
    int was = P.indep;
    P.indep = on && P.gpl;
    plat_mutex_unlock(&P.lock);
    return was;
}

void vk_pipeline_stats(VkPipeStats *out)
{
    // The shared lock gives a copy whose counters belong together, without holding off other
    // readers.
    plat_mutex_lock_shared(&P.lock);
    *out = P.stats;
    plat_mutex_unlock_shared(&P.lock);
}

static PlatMutex save_lock;

static void log_library_stats(void)
{
    // The numbers are copied under the lock and logged after it is released, so slow log output
    // does not hold up threads that need the module.
    plat_mutex_lock_shared(&P.lock);
    PipeLibStats g = P.g;
    LibJobCounts jobs = lib_job_counts_locked();
    plat_mutex_unlock_shared(&P.lock);
    rt_log("vk_pipeline: gpl: %llu fast links (%llu by workers; avg %.2f ms, max %.2f ms, %llu "
           "failed), %llu draws lookups found shader libraries missing (left to a worker), %llu "
           "optimised pipelines swapped in (%llu queued low after their fast link), %llu "
           "drawing-thread links over 5 ms; %llu waiting draws built their libraries (avg %.2f "
           "ms, max %.2f ms)",
           (unsigned long long)g.links, (unsigned long long)g.wlinks,
           g.links ? g.link_ms / (double)g.links : 0.0, g.link_max, (unsigned long long)g.link_fail,
           (unsigned long long)g.defer, (unsigned long long)g.swaps, (unsigned long long)g.requeued,
           (unsigned long long)g.slow, (unsigned long long)g.dlinks,
           g.dlinks ? g.dlink_ms / (double)g.dlinks : 0.0, g.dlink_max);
    if (jobs.queued || jobs.waits)
        rt_log("vk_pipeline: gpl: library jobs for waiting draws: %llu queued, %llu built by a "
               "worker, %llu by the thread that needed them (no worker free), %llu waits ended "
               "at their limit",
               (unsigned long long)jobs.queued, (unsigned long long)jobs.by_worker,
               (unsigned long long)jobs.stolen, (unsigned long long)jobs.timeouts);
    static const char *const kinds[LIB_KINDS] = {"vertex input", "pre-rasterization",
                                                 "fragment shader", "fragment output"};
    for (int i = 0; i < LIB_KINDS; i++)
        rt_log("vk_pipeline: gpl: %s libraries %llu (avg %.2f ms, max %.2f ms)", kinds[i],
               (unsigned long long)g.lib_n[i], g.lib_n[i] ? g.lib_ms[i] / (double)g.lib_n[i] : 0.0,
               g.lib_max[i]);
    uint64_t cs_draw;
    if (lb_entries(&cs_draw))
        rt_log("vk_pipeline: gpl: prebuilt libraries a draw used: pre-rasterization %llu, "
               "fragment shader %llu; compute pipelines built on the replay thread %llu",
               (unsigned long long)g.pre_used[LIB_PRE_RASTER],
               (unsigned long long)g.pre_used[LIB_FRAGMENT_SHADER], (unsigned long long)cs_draw);
}

// The driver's cache data into the cache file, atomically; under the save lock.
static void save_cache(void)
{
    // The lock spans both calls below, the size query and the read, and is released before the
    // file is written.
    if (cache_sync)
        plat_mutex_lock(&cache_rw);
    size_t size = 0;
    void *data = NULL;
    // The first call asks only for the size and the second fills the buffer and updates size to
    // what was written. If the cache grew in between, the driver answers VK_INCOMPLETE, which is
    // not VK_SUCCESS, so no partial data replaces the file.
    VkResult r = vkGetPipelineCacheData(P.device, P.cache, &size, NULL);
    if (r == VK_SUCCESS && size) {
        data = malloc(size);
        r = data ? vkGetPipelineCacheData(P.device, P.cache, &size, data)
                 : VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (cache_sync)
        plat_mutex_unlock(&cache_rw);
    if (r == VK_SUCCESS && size && !plat_file_write_atomic(P.cache_path, data, size))
        rt_log("vk_pipeline: cannot write %s", P.cache_path);
    free(data);
}

// The save lock keeps a save and the module's teardown apart.
void vk_pipeline_save(void)
{
    plat_mutex_lock(&save_lock);
    // Read under save_lock, which shutdown also holds when it clears the flag, so a ready module
    // cannot be torn down in the middle of this save.
    int ready = __atomic_load_n(&P.ready, __ATOMIC_ACQUIRE);
    if (ready) {
        keys_flush();
        if (P.gpl)
            log_library_stats();
    }
    // Runs even when the module is not ready; only the key records, statistics and cache depend on
    // that.
    gfx_shader_record_flush(1);
    if (ready && P.cache && P.cache_path[0])
        save_cache();
    plat_mutex_unlock(&save_lock);
}

// --- autosave ------------------------------------------------------------------------------

enum { AUTOSAVE_TICK_MS = 500, KEYS_EVERY_MS = 2000, SAVE_EVERY_MS = 20000 };

// Set by the first successful call and not cleared again, so at most one autosave thread is
// started, even across a shutdown and restart.
static int autosave_started;

typedef struct Autosave {
    // Times in milliseconds of the last key flush and cache save, and the graphics plus compute
    // total at that save.
    uint64_t keys_at, saved_at, built;
} Autosave;

static uint64_t now_ms(void)
{
    return plat_now_ns() / 1000000;
}

// One tick of the autosave thread, with two separate limits. Pending key records are flushed at
// most every 2 seconds: after a flush at 10,000 ms, the next comes on the first tick at or after
// 12,000. The larger cache save waits at least 20 seconds and needs a change in the number of
// pipelines built.
static void autosave_once(Autosave *a)
{
    plat_sleep_ms(AUTOSAVE_TICK_MS);
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE))
        return;
    uint64_t now = now_ms();
    if (keys_pending() && now - a->keys_at >= KEYS_EVERY_MS) {
        keys_flush();
        a->keys_at = now;
    }
    gfx_shader_record_flush(0);
    if (now - a->saved_at < SAVE_EVERY_MS)
        return;
    VkPipeStats st;
    vk_pipeline_stats(&st);
    // Leaves saved_at alone, so after a quiet spell the next new pipeline is saved on the
    // following tick rather than 20 seconds later. Testing for equality also copes with shutdown
    // resetting the counters to zero.
    if (st.graphics + st.compute == a->built)
        return;
    a->saved_at = now;
    a->built = st.graphics + st.compute;
    vk_pipeline_save();
}

static void autosave_main(void *)
{
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    Autosave a = {};
    for (;;)
        autosave_once(&a);
}

void vk_pipeline_autosave(void)
{
    // The order matters: a call made before the module is ready returns without setting the flag,
    // so a later call can still start the thread.
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE) ||
        __atomic_exchange_n(&autosave_started, 1, __ATOMIC_ACQ_REL))
        return;
    if (!plat_thread_spawn(autosave_main, NULL, "pipe autosave", 0))
        rt_log("vk_pipeline: cannot start the autosave thread; the cache is saved at exit only");
}

// Takes the module down in dependency order: background work ends, the cache is saved while the
// device and cache still exist, and then the objects go. It does nothing when the module is not
// ready.
void vk_pipeline_shutdown(void)
{
    if (!__atomic_load_n(&P.ready, __ATOMIC_ACQUIRE))
        return;
    lb_stop();
    plat_mutex_lock(&P.lock);
    // Waiting for running jobs releases P.lock inside the condition wait, which lets workers take
    // it to finish them.
    async_drain_locked();
    plat_mutex_unlock(&P.lock);
    // Called with neither lock held, because it takes save_lock itself and P.lock while logging.
    vk_pipeline_save();
    plat_mutex_lock(&save_lock);
    plat_mutex_lock(&P.lock);
    // Cleared before anything is destroyed, so a new ensure_init call leaves the fast path and has
    // to wait for P.lock instead of using objects on their way out.
    __atomic_store_n(&P.ready, 0, __ATOMIC_RELEASE);
    vk_queue_lock();
    // The device must finish with the pipelines before they are destroyed. Vulkan requires that no
    // other thread uses the queues during this wait, hence the queue lock.
    vkDeviceWaitIdle(P.device);
    vk_queue_unlock();
    // The draw code keeps pointers to pipeline records (the build skip's range lists, its last
    // build, the shaders it remembers, the pipeline memo): they go before the records do.
    bind_pipelines_gone();
    draw_bound_clear();
    pipes_destroy();
    libs_destroy();
    layouts_destroy();
    keys_reset_locked();
    if (P.cache)
        vkDestroyPipelineCache(P.device, P.cache, NULL);
    // Everything but the lock and the ready flag is decided again at the next start-up, on
    // whatever device is up then.
    static_assert(offsetof(PipeModule, lock) == 0 && offsetof(PipeModule, ready) == sizeof P.lock,
                  "the lock and the ready flag lead the module state");
    size_t kept = offsetof(PipeModule, ready) + sizeof P.ready;
    // The lock is held at this moment and so must survive the wipe; the ready flag beside it is
    // already 0. Clearing the rest also resets the counters and every feature choice.
    memset((char *)&P + kept, 0, sizeof P - kept);
    plat_mutex_unlock(&P.lock);
    plat_mutex_unlock(&save_lock);
}
