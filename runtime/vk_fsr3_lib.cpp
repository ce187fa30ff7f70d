// The FSR 3 upscaler's provider: AMD's FidelityFX API library when one of its files lies beside
// the executable, else the built-in effects; the upscaler contexts made through it; the library
// lock that serialises every call into it; and the status that presentation and the settings
// overlay read, with the background check "fsr_check" that finds out what would work without
// disturbing the running game.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/plat_once.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_amd.h"
#include "runtime/vk_fsr3_internal.h"

static const char LOADER_DLL[] = "amd_fidelityfx_loader_vk.dll";
static const char LEGACY_DLL[] = "amd_fidelityfx_vk.dll";

static const uint64_t RECENT_NS = 1000000000ull; // an upscale this recent counts as running
static const int MAX_VERSIONS = 64;

// Around every call into AMD's library and around provider loading; after vk_queue_lock.
static PlatMutex ffx_lock;

static PlatMutex status_lock;
static char status_version[64]; // of the last recorded upscale
static uint64_t status_ns;      // clock of that upscale, 0 = none
static int went_off;            // FSR 3 failed and turned itself off
static int no_version4;         // FSR 4 is known not to run

// The menu's check. The stage moves NONE -> RUNS on the menu's thread and RUNS -> DONE on the
// check thread, which writes the results before it; readers look at the results only after
// they saw DONE.
static int check_stage;
int check_up, check_four, check_fg;
static PlatMutex check_lock; // starting and joining the thread
static PlatThread *check_thread;
static int check_up_runs, check_fg_runs; // what was running when the check started

// vk_fsr3_state's answer for the device it was computed for: usable 1/0, -1 until computed.
static PlatMutex state_lock;
static VkDevice state_device;
static int state_usable = -1;

void vk_fsr3_lib_lock(void)
{
    plat_mutex_lock(&ffx_lock);
}

void vk_fsr3_lib_unlock(void)
{
    plat_mutex_unlock(&ffx_lock);
}

// ---------------------------------------------------------------------------------------------
// What the library is handed: the device-function lookup and the message callback
// ---------------------------------------------------------------------------------------------

static VKAPI_ATTR VkResult VKAPI_CALL lib_name_object(VkDevice,
                                                      const VkDebugUtilsObjectNameInfoEXT *)
{
    return VK_SUCCESS;
}

static VKAPI_ATTR void VKAPI_CALL lib_label(VkCommandBuffer, const VkDebugUtilsLabelEXT *) {}

static VKAPI_ATTR void VKAPI_CALL lib_label_end(VkCommandBuffer) {}

// The device's function, else the core function a "KHR" name was promoted to; the debug names
// and labels the library sets on its own objects cost nothing when the device lacks them.
static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL lib_lookup(VkDevice device, const char *name)
{
    PFN_vkVoidFunction fn = vkGetDeviceProcAddr(device, name);
    if (fn)
        return fn;
    size_t n = strlen(name);
    if (n >= 4 && n <= 127 && strcmp(name + n - 3, "KHR") == 0) {
        char core_name[128];
        memcpy(core_name, name, n - 3);
        core_name[n - 3] = 0;
        fn = vkGetDeviceProcAddr(device, core_name);
        if (fn)
            return fn;
    }
    if (strcmp(name, "vkSetDebugUtilsObjectNameEXT") == 0)
        return (PFN_vkVoidFunction)lib_name_object;
    if (strcmp(name, "vkCmdBeginDebugUtilsLabelEXT") == 0)
        return (PFN_vkVoidFunction)lib_label;
    if (strcmp(name, "vkCmdEndDebugUtilsLabelEXT") == 0)
        return (PFN_vkVoidFunction)lib_label_end;
    rt_log("vk: FSR: the device has no %s", name);
    return NULL;
}

static void lib_message(uint32_t type, const wchar_t *text)
{
    char line[256];
    size_t n = 0;
    for (; text && text[n] && n < sizeof line - 1; n++)
        line[n] = (text[n] >= 0 && text[n] < 128) ? (char)text[n] : '?';
    line[n] = 0;
    rt_log("vk: FSR %s: %s", type == FFX_MESSAGE_ERROR ? "error" : "warning", line);
}

// ---------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------

// The path of name beside the executable: its path cut after the last separator.
static int beside_exe(const char *name, char *out, size_t cap)
{
    size_t room = strlen(name) + 1;
    if (cap <= room || !plat_exe_path(out, cap - room))
        return 0;
    ptrdiff_t cut = plat_path_dir_len(out);
    if (cut < 0)
        return 0;
    memcpy(out + cut + 1, name, room);
    return 1;
}

static const char *const REQUIRED[] = {"ffxCreateContext", "ffxDestroyContext", "ffxDispatch"};

static int has_required(void *dll)
{
    for (const char *name : REQUIRED)
        if (!plat_lib_sym(dll, name))
            return 0;
    return 1;
}

int fsr3_load_library(VkCtx *c, Lib *lib)
{
    if (cfg_bool("ZYQ_FSR_BUILTIN"))
        return 0;
    char path[1024];
    int api = API_LOADER;
    void *dll = NULL;
    if (beside_exe(LOADER_DLL, path, sizeof path))
        dll = plat_lib_open(path);
    if (!dll) {
        api = API_LEGACY;
        if (beside_exe(LEGACY_DLL, path, sizeof path))
            dll = plat_lib_open(path);
    }
    if (!dll)
        return 0;
    if (!has_required(dll)) {
        rt_log("vk: FSR: %s has no ffxCreateContext, ffxDestroyContext or ffxDispatch", path);
        memset(lib, 0, sizeof *lib);
        lib->api = API_NONE;
        plat_lib_close(dll);
        return 0;
    }
    lib->create = (FfxCreateFn)plat_lib_sym(dll, "ffxCreateContext");
    lib->destroy = (FfxDestroyFn)plat_lib_sym(dll, "ffxDestroyContext");
    lib->dispatch = (FfxDispatchFn)plat_lib_sym(dll, "ffxDispatch");
    lib->query = (FfxQueryFn)plat_lib_sym(dll, "ffxQuery");
    lib->configure = (FfxConfigureFn)plat_lib_sym(dll, "ffxConfigure");
    // A library that loaded stays loaded for the rest of the run: its contexts may outlive any
    // owner of this record.
    lib->api = api;
    lib->dev.device = c->device;
    lib->dev.physical = c->phys;
    lib->dev.lookup = lib_lookup;
    rt_log("vk: FSR from %s (%s)", path,
           api == API_LOADER ? "AMD FSR SDK 2.x" : "FidelityFX SDK 1.1.4");
    return 1;
}

// Tells what a library file beside the executable is: one that opens with the entry points the
// upscale calls, one that lacks them, or one the loader refuses, with the loader's reason.
static void tell_library(const char *path)
{
    void *dll = plat_lib_open(path);
    if (!dll) {
        rt_log("vk: FSR: %s is next to the executable but does not load: %s", path,
               plat_lib_error());
        return;
    }
    if (has_required(dll))
        rt_log("vk: FSR: %s is next to the executable and opens; the menu's check and frame "
               "generation judge the built-in effects alone",
               path);
    else
        rt_log("vk: FSR: %s is next to the executable but has no ffxCreateContext, "
               "ffxDestroyContext or ffxDispatch",
               path);
    plat_lib_close(dll);
}

int vk_fsr3_libraries(void)
{
    // AMD's frame generation and the device extensions it wants are not used in this build, so
    // every caller judges the built-in effects alone; a library file found is only told (the
    // upscale's setup loads it on its own).
    static PlatOnce once;
    plat_once(&once, [] {
        static const char *const names[] = {LOADER_DLL, LEGACY_DLL};
        char path[1024];
        for (const char *name : names)
            if (beside_exe(name, path, sizeof path) && plat_file_size(path) >= 0)
                tell_library(path);
    });
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Versions and contexts
// ---------------------------------------------------------------------------------------------

int fsr3_pick_version(Lib *lib, int major, uint64_t *id)
{
    if (lib->api != API_LOADER || !lib->query)
        return 0;
    uint64_t count = 0;
    FfxQueryVersions q = {};
    q.header.type = FFX_DESC_QUERY_VERSIONS;
    q.create_type = FFX_DESC_UPSCALE_CREATE;
    q.device = lib->dev.device;
    q.count = &count;
    if (lib->query(NULL, &q) != 0 || count < 1 || count > (uint64_t)MAX_VERSIONS)
        return 0;
    uint64_t ids[MAX_VERSIONS] = {};
    const char *names[MAX_VERSIONS] = {};
    q.ids = ids;
    q.names = names;
    if (lib->query(NULL, &q) != 0)
        return 0;
    if (count > (uint64_t)MAX_VERSIONS)
        count = MAX_VERSIONS;
    for (uint64_t i = 0; i < count; i++) {
        const char *name = names[i];
        if (name && name[0] == '0' + major && name[1] == '.') {
            *id = ids[i];
            rt_log("vk: FSR version %s (id %#llx) is offered", name, (unsigned long long)ids[i]);
            return 1;
        }
    }
    return 0;
}

// Creates an upscaler context for render size rw x rh and upscale size ow x oh, with the version
// override when id is given.
static uint32_t create_context(Lib *lib, void **ctx, uint32_t rw, uint32_t rh, uint32_t ow,
                               uint32_t oh, const uint64_t *id)
{
    FfxUpscaleCreate create = {};
    create.header.type = FFX_DESC_UPSCALE_CREATE;
    create.flags = FFX_UPSCALE_NON_LINEAR;
    create.max_render = {rw, rh};
    create.max_upscale = {ow, oh};
    create.message = lib_message;
    FfxApiVersion version = {};
    version.header.type = FFX_DESC_UPSCALE_VERSION;
    version.version = FFX_UPSCALE_API_VERSION;
    FfxVersionOverride over = {};
    over.header.type = FFX_DESC_VERSION_OVERRIDE;
    FfxBackendVk backend = {};
    backend.device = lib->dev.device;
    backend.physical = lib->dev.physical;
    backend.lookup = lib->dev.lookup;
    if (lib->api == API_LOADER) {
        backend.header.type = FFX_DESC_BACKEND_LOADER;
        create.header.next = &version.header;
        version.header.next = &backend.header;
        if (id) {
            over.id = *id;
            version.header.next = &over.header;
            over.header.next = &backend.header;
        }
    } else {
        backend.header.type = FFX_DESC_BACKEND_LEGACY;
        create.header.next = &backend.header;
    }
    *ctx = NULL;
    uint32_t r = lib->create(ctx, &create.header, NULL);
    if (r != 0)
        *ctx = NULL;
    return r;
}

// The version text of a context's provider (loader library only; empty when it gives none).
static void provider_version(Lib *lib, void **ctx, char *out, size_t cap)
{
    out[0] = 0;
    if (lib->api != API_LOADER || !lib->query)
        return;
    FfxQueryProvider q = {};
    q.header.type = FFX_DESC_QUERY_PROVIDER;
    if (lib->query(ctx, &q) == 0 && q.name)
        snprintf(out, cap, "%s", q.name);
}

static void log_memory(Lib *lib, void **ctx, const char *version)
{
    if (!lib->query)
        return;
    FfxMemoryUsage usage = {};
    FfxQueryMemory q = {};
    q.header.type = FFX_DESC_UPSCALE_MEMORY;
    q.usage = &usage;
    if (lib->query(ctx, &q) == 0)
        rt_log("vk: FSR %s holds %.1f MiB of GPU memory", version,
               (double)usage.total / (1024.0 * 1024.0));
}

// "3" or "4" ask for that major version; anything else lets the library choose (0).
static int wanted_major(const char *want)
{
    if (want && (strcmp(want, "3") == 0 || strcmp(want, "4") == 0))
        return want[0] - '0';
    return 0;
}

static int make_library_context(uint32_t w, uint32_t h, const char *want)
{
    Lib *lib = &F.l;
    int major = wanted_major(want);
    uint64_t id = 0;
    int chosen = 0;
    if (major) {
        chosen = fsr3_pick_version(lib, major, &id);
        if (!chosen)
            rt_log("vk: FSR version %d is not offered here; the newest one is used", major);
    }
    uint32_t r = create_context(lib, &F.ctx, F.w, F.h, w, h, chosen ? &id : NULL);
    if (r != 0) {
        rt_log("vk: FSR: ffxCreateContext returned %u%s", r, ", trying FSR 3");
        if (major != 3)
            fsr3_no_version4();
        if (!fsr3_pick_version(lib, 3, &id))
            return 0;
        r = create_context(lib, &F.ctx, F.w, F.h, w, h, &id);
        if (r != 0) {
            rt_log("vk: FSR: ffxCreateContext returned %u%s", r, "");
            return 0;
        }
    }
    provider_version(lib, &F.ctx, F.version, sizeof F.version);
    if (major == 4 && F.version[0] && F.version[0] != '4') {
        rt_log("vk: FSR 4 was asked for, FSR %s runs", F.version);
        fsr3_no_version4();
    }
    if (!F.version[0])
        snprintf(F.version, sizeof F.version, "%s", lib->api == API_LOADER ? "auto" : "3.1.4");
    log_memory(lib, &F.ctx, F.version);
    return 1;
}

int fsr3_make_context(uint32_t w, uint32_t h, const char *want)
{
    if (F.l.api == API_BUILTIN) {
        F.builtin_ctx = vk_ffx_up_create(vk_ctx(), F.w, F.h, w, h);
        snprintf(F.version, sizeof F.version, "3.1.4");
        return F.builtin_ctx;
    }
    return make_library_context(w, h, want);
}

int fsr3_check_context(Lib *lib, int major)
{
    uint64_t id = 0;
    char version[64] = "";
    void *ctx = NULL;
    vk_fsr3_lib_lock();
    int made = (major == 0 || fsr3_pick_version(lib, major, &id)) &&
               create_context(lib, &ctx, 320, 180, 640, 360, major ? &id : NULL) == 0;
    if (made)
        provider_version(lib, &ctx, version, sizeof version);
    vk_fsr3_lib_unlock();
    if (!made)
        return 0;
    // Destroying may wait for the device: the queue lock comes first.
    vk_queue_lock();
    vk_fsr3_lib_lock();
    lib->destroy(&ctx, NULL);
    vk_fsr3_lib_unlock();
    vk_queue_unlock();
    return major == 0 || version[0] == '0' + major;
}

// ---------------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------------

void fsr3_went_off(void)
{
    __atomic_store_n(&went_off, 1, __ATOMIC_RELAXED);
}

void fsr3_no_version4(void)
{
    __atomic_store_n(&no_version4, 1, __ATOMIC_RELAXED);
}

void fsr3_status_recorded(const char *version)
{
    plat_mutex_lock(&status_lock);
    if (strcmp(status_version, version) != 0)
        snprintf(status_version, sizeof status_version, "%s", version);
    status_ns = kern_now_ns();
    plat_mutex_unlock(&status_lock);
}

void fsr3_status_clear(void)
{
    plat_mutex_lock(&status_lock);
    status_ns = 0;
    plat_mutex_unlock(&status_lock);
}

// An upscale was recorded within the last second; its version into buf when size is nonzero.
static int recent_upscale(char *buf, size_t size)
{
    plat_mutex_lock(&status_lock);
    uint64_t now = kern_now_ns();
    int recent = status_ns != 0 && now - status_ns < RECENT_NS;
    if (recent && size)
        snprintf(buf, size, "%s", status_version);
    plat_mutex_unlock(&status_lock);
    return recent;
}

int fsr3_device_fits(VkCtx *c)
{
    VkFormatProperties fp = {};
    vkGetPhysicalDeviceFormatProperties(c->phys, VK_FORMAT_R8G8B8A8_UNORM, &fp);
    return (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
           vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR") != NULL;
}

static int device_usable(VkCtx *c)
{
    const char *why = NULL;
    return fsr3_device_fits(c) && (vk_fsr3_libraries() != 0 || vk_ffx_usable(c, &why));
}

int vk_fsr3_state(void)
{
    int failed = __atomic_load_n(&went_off, __ATOMIC_RELAXED);
    VkCtx *c = vk_ctx();
    if (!c)
        return failed ? VK_FSR_FAILED : VK_FSR_OK;
    plat_mutex_lock(&state_lock);
    if (state_usable < 0 || state_device != c->device) {
        state_usable = device_usable(c);
        state_device = c->device;
    }
    int usable = state_usable;
    plat_mutex_unlock(&state_lock);
    if (!usable)
        return VK_FSR_NO_DEVICE;
    return failed ? VK_FSR_FAILED : VK_FSR_OK;
}

int vk_fsr3_shown(char *buf, size_t size)
{
    return recent_upscale(buf, size);
}

// ---------------------------------------------------------------------------------------------
// The menu's check
// ---------------------------------------------------------------------------------------------

static const char *loads(int yes)
{
    return yes ? "loads" : "does not load";
}

// Whether an upscaler can be made: through AMD's library when one loads, else through the
// built-in effects. Finds out check_four on the way.
static int check_upscalers(VkCtx *c)
{
    Lib lib = {};
    int have = 0;
    if (vk_fsr3_libraries()) {
        vk_fsr3_lib_lock();
        have = fsr3_load_library(c, &lib);
        vk_fsr3_lib_unlock();
    }
    int found =
        check_up_runs || (have && (fsr3_check_context(&lib, 0) || fsr3_check_context(&lib, 3)));
    if (have)
        check_four = fsr3_check_context(&lib, 4);
    if (found)
        return 1;
    const char *why = NULL;
    return vk_ffx_usable(c, &why) && vk_ffx_up_check(c);
}

void fsr3_check_main(VkCtx *c)
{
    uint64_t t0 = plat_now_ns();
    check_four = 0;
    check_up = fsr3_device_fits(c) ? check_upscalers(c) : 0;
    check_fg = vk_fg_check(c, check_fg_runs);
    const char *fg = (check_fg & 1) ? "loads from AMD's library"
                     : check_fg     ? "loads, built in"
                                    : "does not load";
    rt_log("vk: FSR check: FSR %s, FSR 4 %s, frame generation %s (%.0f ms)", loads(check_up),
           loads(check_four), fg, (double)(plat_now_ns() - t0) / 1e6);
    __atomic_store_n(&check_stage, CHECK_DONE, __ATOMIC_RELEASE);
}

static void check_thread_main(void *arg)
{
    fsr3_check_main((VkCtx *)arg);
}

int fsr3_check_done(void)
{
    int stage = __atomic_load_n(&check_stage, __ATOMIC_ACQUIRE);
    VkCtx *c = vk_ctx();
    if (stage != CHECK_NONE || !c)
        return stage == CHECK_DONE;
    plat_mutex_lock(&check_lock);
    if (__atomic_load_n(&check_stage, __ATOMIC_ACQUIRE) == CHECK_NONE) {
        __atomic_store_n(&check_stage, CHECK_RUNS, __ATOMIC_RELAXED);
        check_up_runs = recent_upscale(NULL, 0);
        check_fg_runs = vk_fg_active();
        check_thread = plat_thread_new(check_thread_main, c, "fsr_check");
        if (!check_thread) {
            rt_log("vk: FSR check: its thread could not be started");
            __atomic_store_n(&check_stage, CHECK_DONE, __ATOMIC_RELEASE);
        }
    }
    plat_mutex_unlock(&check_lock);
    // The call that starts the check answers from before it started.
    return 0;
}

void fsr3_check_reset(void)
{
    plat_mutex_lock(&check_lock);
    if (check_thread)
        plat_thread_join(check_thread);
    check_thread = NULL;
    __atomic_store_n(&check_stage, CHECK_NONE, __ATOMIC_RELEASE);
    plat_mutex_unlock(&check_lock);
}

static int check_is_done(void)
{
    return __atomic_load_n(&check_stage, __ATOMIC_ACQUIRE) == CHECK_DONE;
}

int vk_fsr3_ready(void)
{
    if (vk_scene_aa_off())
        return 0;
    int done = fsr3_check_done();
    if (vk_fsr3_state() != VK_FSR_OK)
        return 0;
    if (recent_upscale(NULL, 0))
        return 1;
    if (done && check_up)
        return 1;
    if (!done) {
        plat_mutex_lock(&check_lock);
        int runs = check_thread != NULL;
        plat_mutex_unlock(&check_lock);
        if (runs)
            return -1;
    }
    return 0;
}

int vk_fsr3_version4(void)
{
    return check_is_done() && check_four && !__atomic_load_n(&no_version4, __ATOMIC_RELAXED);
}

int vk_fg_ready(void)
{
    return vk_fg_running() || (check_is_done() && vk_fg_loads(check_fg));
}
