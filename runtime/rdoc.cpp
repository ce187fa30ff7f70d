// RenderDoc frame captures without RenderDoc's user interface: the runtime loads RenderDoc's
// in-application library itself, before the Vulkan instance exists, and brackets each frame
// listed in ZYQ_RDOC between two presents with a frame capture.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

// RenderDoc's published RENDERDOC_API_1_4_1 table, entry for entry; only the entries this module
// calls carry their types.
typedef void (*RdocFn)(void);
typedef struct RdocApi {
    RdocFn GetAPIVersion;
    int (*SetCaptureOptionU32)(int option, uint32_t value);
    RdocFn SetCaptureOptionF32, GetCaptureOptionU32, GetCaptureOptionF32, SetFocusToggleKeys,
        SetCaptureKeys, GetOverlayBits, MaskOverlayBits, RemoveHooks, UnloadCrashHandler;
    void (*SetCaptureFilePathTemplate)(const char *path_template);
    RdocFn GetCaptureFilePathTemplate;
    uint32_t (*GetNumCaptures)(void);
    uint32_t (*GetCapture)(uint32_t index, char *path, uint32_t *length, uint64_t *timestamp);
    RdocFn TriggerCapture, IsTargetControlConnected, LaunchReplayUI, SetActiveWindow;
    void (*StartFrameCapture)(void *device, void *window);
    RdocFn IsFrameCapturing;
    uint32_t (*EndFrameCapture)(void *device, void *window);
    RdocFn TriggerMultiFrameCapture, SetCaptureFileComments, DiscardFrameCapture;
} RdocApi;

static_assert(sizeof(RdocApi) == 25 * sizeof(void *) &&
                  offsetof(RdocApi, SetCaptureFilePathTemplate) == 11 * sizeof(void *) &&
                  offsetof(RdocApi, StartFrameCapture) == 19 * sizeof(void *) &&
                  offsetof(RdocApi, EndFrameCapture) == 21 * sizeof(void *),
              "RenderDoc's 1.4.1 table: 25 entries in RenderDoc's order");

typedef int (*RdocGetApiFn)(int version, void **api);

enum {
    RDOC_API_1_4_1 = 10401,
    RDOC_OPT_REF_ALL_RESOURCES = 8,
    RDOC_OPT_SAVE_ALL_INITIALS = 9,
    RDOC_OPT_ALLOW_UNSUPPORTED_VENDOR_EXTENSIONS = 12,
    RDOC_MAX_TARGETS = 64,
};

static const char rdoc_default_lib[] = "librenderdoc.so";
// Debian's renderdoc package keeps the in-application library out of the loader's search path.
static const char rdoc_debian_lib[] = "/usr/lib/x86_64-linux-gnu/renderdoc/librenderdoc.so";

static RdocApi *api;
static uint64_t targets[RDOC_MAX_TARGETS];
static int n_targets;
static int capturing;

// Reads the comma-separated frame numbers of text into targets; 0 when it starts without one.
static int parse_targets(const char *text)
{
    const char *p = text;
    while (*p && n_targets < RDOC_MAX_TARGETS) {
        char *end;
        unsigned long long n = strtoull(p, &end, 10);
        if (end == p)
            break;
        targets[n_targets++] = n;
        if (*end != ',')
            break;
        p = end + 1;
    }
    return n_targets > 0;
}

// The library ZYQ_RDOC_DLL names, or RenderDoc's own: first through the loader's search path,
// then where Debian installs it. A library named by the setting is told before it runs.
static void *open_library(const char **tried)
{
    const char *named = cfg_get("ZYQ_RDOC_DLL");
    if (named && strcmp(named, rdoc_default_lib) != 0) {
        char full[1024];
        const char *shown =
            strchr(named, '/') && plat_full_path(named, full, sizeof full) ? full : named;
        rt_log("rdoc: loading %s, named by ZYQ_RDOC_DLL", shown);
        *tried = named;
        return plat_lib_open(named);
    }
    *tried = rdoc_default_lib;
    void *lib = plat_lib_open(rdoc_default_lib);
    if (!lib && plat_file_exists(rdoc_debian_lib))
        lib = plat_lib_open(rdoc_debian_lib);
    return lib;
}

static RdocApi *get_api(void *lib)
{
    RdocGetApiFn get = (RdocGetApiFn)plat_lib_sym(lib, "RENDERDOC_GetAPI");
    void *table = NULL;
    if (!get || get(RDOC_API_1_4_1, &table) != 1 || !table) {
        rt_log("rdoc: RENDERDOC_GetAPI(1.4.1) failed");
        return NULL;
    }
    return (RdocApi *)table;
}

// Captures go to ZYQ_RDOC_DIR as "zyq..." files; without an absolute folder they stay where
// RenderDoc puts them by default.
static void set_capture_folder(void)
{
    const char *dir = cfg_get("ZYQ_RDOC_DIR");
    char full[1024];
    if (!plat_full_path(dir ? dir : "build/captures", full, sizeof full))
        return;
    plat_file_mkdir_p(full);
    char stem[1040];
    snprintf(stem, sizeof stem, "%s/zyq", full);
    api->SetCaptureFilePathTemplate(stem);
    rt_log("rdoc: ready, %d frame(s), captures %s", n_targets, full);
}

void rdoc_init(void)
{
    const char *frames = cfg_get("ZYQ_RDOC");
    if (!frames)
        return;
    if (!parse_targets(frames)) {
        rt_log("rdoc: ZYQ_RDOC=%s has no frame numbers", frames);
        return;
    }
    const char *tried;
    void *lib = open_library(&tried);
    if (!lib) {
        rt_log("rdoc: cannot load %s; set ZYQ_RDOC_DLL", tried);
        return;
    }
    api = get_api(lib);
    if (!api)
        return;
    int accepted = api->SetCaptureOptionU32(RDOC_OPT_ALLOW_UNSUPPORTED_VENDOR_EXTENSIONS, 1);
    rt_log("rdoc: AllowUnsupportedVendorExtensions -> %u", (unsigned)accepted);
    api->SetCaptureOptionU32(RDOC_OPT_REF_ALL_RESOURCES, 1);
    api->SetCaptureOptionU32(RDOC_OPT_SAVE_ALL_INITIALS, 1);
    set_capture_folder();
}

int rdoc_active(void)
{
    return api != NULL;
}

static void end_capture(uint64_t frame)
{
    api->EndFrameCapture(NULL, NULL);
    capturing = 0;
    uint32_t n = api->GetNumCaptures();
    char path[1024];
    uint32_t length = sizeof path;
    if (n > 0 && api->GetCapture(n - 1, path, &length, NULL))
        rt_log("rdoc: frame %llu captured: %s", (unsigned long long)frame, path);
    else
        rt_log("rdoc: frame %llu capture failed", (unsigned long long)frame);
}

void rdoc_after_present(uint64_t frame)
{
    if (!api)
        return;
    if (capturing)
        end_capture(frame);
    for (int i = 0; i < n_targets; i++)
        if (targets[i] == frame + 1) {
            api->StartFrameCapture(NULL, NULL);
            capturing = 1;
            rt_log("rdoc: capture of frame %llu started", (unsigned long long)(frame + 1));
        }
}
