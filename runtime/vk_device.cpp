// The Vulkan instance and device: start-up on first demand, the device context, teardown, the
// report of a lost device, the Vulkan self-test and the mode --probe-vkdevice.
//
// Start-up follows one design: Vulkan 1.3 is required; the device is chosen by a score among
// those that have every required extension and feature and a family that draws, computes and
// presents; then every feature the chosen device reports, in every feature structure known here,
// is enabled (the queried structures go unchanged to device creation), with every optional
// extension of a fixed list that the device has.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_require.h"

// VK_EXT_shader_float8 is newer than the Vulkan headers we build with.
#ifndef VK_EXT_shader_float8
typedef struct VkPhysicalDeviceShaderFloat8FeaturesEXT {
    // The driver reads and writes this structure through a plain pointer in the pNext chain, so
    // the order and types of the fields must match the Vulkan registry exactly.
    VkStructureType sType;
    void *pNext;
    VkBool32 shaderFloat8;
    VkBool32 shaderFloat8CooperativeMatrix;
} VkPhysicalDeviceShaderFloat8FeaturesEXT;
static const VkStructureType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT =
    (VkStructureType)1000567000;
#endif

static const char VALIDATION_LAYER[] = "VK_LAYER_KHRONOS_validation";
static const char *const VALIDATION_LAYERS[] = {VALIDATION_LAYER};

// The 64-bit base type keeps products such as mib * MIB from being cut to 32 bits. One ballast
// block is 256 * 1048576 = 268435456 bytes.
enum : uint64_t { MIB = 1ull << 20, BALLAST_BLOCK = 256 * MIB };
enum { INSTANCE_EXTS_FROM_WINDOW = 7, VALIDATION_LINES = 500 };
// GFX_QUEUES_MAX is also the length of the priority array in create_logical_device, which the
// queues of the other families share, so COMP_QUEUES_MAX must not exceed it.
enum : uint32_t { GFX_QUEUES_MAX = 4, COMP_QUEUES_MAX = 3 };

// The one context, handed out by address through vk_ctx. Zero in a handle means that the object
// was not made, and destroy_all relies on this to undo a start-up that stopped halfway.
static VkCtx g_vk;
static uint8_t g_ready; // 1 only after a complete start-up; read without the lock
static PlatMutex g_lock;
static int64_t g_errors_total; // validation errors of devices already torn down
// Memory that vram_limit allocates and leaves unused. The first n_ballast entries are live, and
// destroy_all frees exactly those.
static VkDeviceMemory ballast[VK_BALLAST_MAX];
static int n_ballast;
static PlatMutex fault_lock;
// Set by the first report of a lost device and not cleared by teardown, so a run logs one report
// even if Vulkan is started again.
static int fault_reported;
static int32_t validation_messages; // every message of the run, errors and warnings

// --- validation ----------------------------------------------------------------------------------

static VKAPI_ATTR VkBool32 VKAPI_CALL
on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
              const VkDebugUtilsMessengerCallbackDataEXT *data, void *)
{
    // messenger_info subscribes to warnings and errors alone, so whatever is not an error here can
    // be logged as a warning.
    int error = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
    if (error)
        __atomic_fetch_add(&g_vk.validation_errors, 1, __ATOMIC_RELAXED);
    // The counter goes on past the limit while the logging stops: message 500 is still written,
    // message 501 is not. Errors beyond the limit still count in validation_errors. The counters
    // are atomic because the layer calls back on whichever thread made the Vulkan call.
    if (__atomic_add_fetch(&validation_messages, 1, __ATOMIC_RELAXED) <= VALIDATION_LINES)
        rt_log("vk validation %s: %s", error ? "error" : "warning",
               data && data->pMessage ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that raised the message go ahead; VK_TRUE would make it fail.
    return VK_FALSE;
}

// Shared by create_instance, which chains the result into the instance description, and
// create_messenger, which makes the lasting messenger from it, so both report the same severities
// and types.
static VkDebugUtilsMessengerCreateInfoEXT messenger_info(void)
{
    VkDebugUtilsMessengerCreateInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = on_validation;
    return info;
}

static int layer_present(const char *name)
{
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, NULL) != VK_SUCCESS || !n)
        return 0;
    VkLayerProperties *layers = (VkLayerProperties *)calloc(n, sizeof *layers);
    int found = 0;
    // VK_INCOMPLETE is a positive code, so >= VK_SUCCESS also accepts a list that grew between the
    // two calls. n then holds the number of entries that were written.
    if (layers && vkEnumerateInstanceLayerProperties(&n, layers) >= VK_SUCCESS)
        for (uint32_t i = 0; i < n && !found; i++)
            found = strcmp(layers[i].layerName, name) == 0;
    free(layers);
    return found;
}

// --- instance ------------------------------------------------------------------------------------

// Mesa keeps its shader cache beside the executable unless the user chose a folder.
static void mesa_cache_beside_exe(void)
{
    char value[2048];
    // The value itself is not used; the call serves to find out whether the user has set the
    // variable, in which case it stays as it is.
    if (plat_getenv("MESA_SHADER_CACHE_DIR", value, sizeof value))
        return;
    char path[2048];
    if (plat_exe_beside("mesa-cache", path, sizeof path))
        plat_setenv("MESA_SHADER_CACHE_DIR", path);
}

// 1 when the validation layer is wanted and installed; *sync when synchronization validation
// is wanted too.
static int validation_layer(int *sync)
{
    // The word "sync" asks for the layer as well as for synchronization validation, so it is
    // tested first and cfg_bool is consulted only for other values.
    const char *mode = cfg_get("ZYQ_VK_VALIDATION");
    *sync = mode && strcmp(mode, "sync") == 0;
    if (!*sync && !cfg_bool("ZYQ_VK_VALIDATION"))
        return 0;
    if (layer_present(VALIDATION_LAYER))
        return 1;
    rt_log("vk: ZYQ_VK_VALIDATION set but %s is not installed; continuing without",
           VALIDATION_LAYER);
    return 0;
}

// Makes g_vk.instance, with the validation layer when it is wanted and installed. On failure the
// handle is null again and 0 is returned; vk_init then calls destroy_all, which skips what was not
// made.
static int create_instance(void)
{
    // The variable has to be in the environment before vkCreateInstance loads the driver that
    // reads it.
    mesa_cache_beside_exe();
    // The two slots beyond those for the window system are for the debug-utils and
    // validation-features extensions, the most that is appended below.
    const char *exts[INSTANCE_EXTS_FROM_WINDOW + 2];
    uint32_t n_exts = (uint32_t)gfx_window_vk_extensions(exts, INSTANCE_EXTS_FROM_WINDOW);

    int sync = 0;
    int layer = validation_layer(&sync);

    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // The messenger's description also catches the messages of instance creation and
    // destruction, which no messenger object can.
    VkDebugUtilsMessengerCreateInfoEXT early = messenger_info();
    // features and sync_validation are declared outside the block below because the pNext chain
    // points at them until vkCreateInstance has returned.
    VkValidationFeaturesEXT features = {};
    const VkValidationFeatureEnableEXT sync_validation =
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    if (layer) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = VALIDATION_LAYERS;
        exts[n_exts++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        // With synchronization validation the chain runs info, early, features; without it, it
        // ends at early.
        info.pNext = &early;
        if (sync) {
            exts[n_exts++] = VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME;
            features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
            features.enabledValidationFeatureCount = 1;
            features.pEnabledValidationFeatures = &sync_validation;
            early.pNext = &features;
            rt_log("vk: synchronization validation on (ZYQ_VK_VALIDATION=sync)");
        }
    }
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Zyq Recomp";
    app.pEngineName = "Zyq Recomp";
    app.apiVersion = VK_API_VERSION_1_3;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = n_exts;
    info.ppEnabledExtensionNames = exts;

    // A frame-capture tool must be in place before the instance exists.
    rdoc_init();
    VkResult r = vkCreateInstance(&info, NULL, &g_vk.instance);
    if (r != VK_SUCCESS) {
        g_vk.instance = VK_NULL_HANDLE;
        rt_log("vk: vkCreateInstance failed (%d); is a Vulkan 1.3 driver installed?", (int)r);
        return 0;
    }
    // Set only once the instance exists. create_messenger takes it as proof that the debug-utils
    // extension was enabled on this instance.
    g_vk.validation = layer;
    return 1;
}

// Makes the messenger that covers the time between instance creation and destruction. A missing
// entry point or a failed creation is not fatal: start-up goes on and messenger stays null.
static void create_messenger(void)
{
    if (!g_vk.validation)
        return;
    // Extension functions of the instance are fetched by name, since the Vulkan loader need not
    // export them for linking.
    auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
        g_vk.instance, "vkCreateDebugUtilsMessengerEXT");
    if (!create)
        return;
    VkDebugUtilsMessengerCreateInfoEXT info = messenger_info();
    if (create(g_vk.instance, &info, NULL, &g_vk.messenger) != VK_SUCCESS)
        g_vk.messenger = VK_NULL_HANDLE;
}

// --- what the choice reads of each device ------------------------------------------------------

// Whole names of the comma-separated list ZYQ_VK_HIDE_EXT; empty items match nothing.
static int ext_hidden(const char *name)
{
    // For the list "VK_EXT_a,,VK_EXT_b" the items have lengths 8, 0 and 8. Comparing the length
    // before the bytes keeps a name from matching a longer one that starts with it. Spaces are not
    // trimmed, so an item with a space after its comma matches nothing.
    const char *list = cfg_get("ZYQ_VK_HIDE_EXT");
    size_t len = strlen(name);
    for (const char *p = list; p && *p;) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == len && n && memcmp(p, name, n) == 0)
            return 1;
        // After a comma the next item starts one byte further on; after the last item p lands on
        // the terminator, which ends the loop.
        p = end ? end + 1 : p + n;
    }
    return 0;
}

// The device's extensions less the hidden ones, in a new array; the count, or -1 when the list
// cannot be read. Every extension query of start-up goes through here.
static int dev_exts(VkPhysicalDevice phys, VkExtensionProperties **out)
{
    *out = NULL;
    uint32_t n = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, NULL, &n, NULL) != VK_SUCCESS)
        return -1;
    // At least one element is asked for because calloc may return null for a size of zero, and a
    // device without extensions would then look like a failed query.
    VkExtensionProperties *exts = (VkExtensionProperties *)calloc(n ? n : 1, sizeof *exts);
    if (!exts || vkEnumerateDeviceExtensionProperties(phys, NULL, &n, exts) < VK_SUCCESS) {
        free(exts);
        return -1;
    }
    // Kept entries move down over the hidden ones in the same array. Of three extensions with the
    // second one hidden, the third is copied to index 1 and the count is 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++)
        if (!ext_hidden(exts[i].extensionName))
            exts[kept++] = exts[i];
    *out = exts;
    return (int)kept;
}

// A device description and the arrays it points into.
typedef struct DevInfo {
    // desc.name points into props, and desc's lists point at the three arrays below. Copies of
    // desc share these pointers, so a DevInfo must stay where it is until the last copy has been
    // used.
    VkPhysicalDevice phys;
    VkPhysicalDeviceProperties props;
    VkDeviceDesc desc;
    VkExtensionProperties *exts;
    VkQueueFamilyProperties *families;
    uint8_t *presentable;
} DevInfo;

// Fills the parts of the description that vk_pick_device judges features by. describe_device has
// zeroed them, so whatever is not queried reads as unsupported.
static void read_features(DevInfo *d)
{
    VkDeviceDesc *desc = &d->desc;
    desc->v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    desc->v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    desc->depth_clip.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT;
    VkPhysicalDeviceFeatures2 f2 = {};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &desc->v12;
    desc->v12.pNext = &desc->v13;
    // The structure may be chained only when its extension exists on the device. Otherwise
    // depth_clip keeps its zero features.
    if (vk_require_has(desc->exts, desc->n_exts, "VK_EXT_depth_clip_control"))
        desc->v13.pNext = &desc->depth_clip;
    vkGetPhysicalDeviceFeatures2(d->phys, &f2);
    desc->core = f2.features;
    // f2 is local, so its core features have been copied out. The links are cut because
    // pick_device copies desc by value, and a copied pNext would still point into the original.
    desc->v12.pNext = desc->v13.pNext = NULL;
}

static void read_families(DevInfo *d)
{
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d->phys, &n, NULL);
    d->families = (VkQueueFamilyProperties *)calloc(n ? n : 1, sizeof *d->families);
    d->presentable = (uint8_t *)calloc(n ? n : 1, 1);
    // Without memory for the arrays the device is described as having no queue families, which
    // leaves it none to draw with, instead of ending start-up here.
    if (!d->families || !d->presentable)
        n = 0;
    else
        vkGetPhysicalDeviceQueueFamilyProperties(d->phys, &n, d->families);
    const VkQueueFlags both = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // Presentation is asked about only for families that both draw and compute; the others keep
    // the 0 from calloc.
    for (uint32_t q = 0; q < n; q++)
        if ((d->families[q].queueFlags & both) == both)
            d->presentable[q] =
                (uint8_t)(gfx_window_vk_presentable(g_vk.instance, d->phys, q) != 0);
    d->desc.families = d->families;
    d->desc.n_families = n;
    d->desc.presentable = d->presentable;
}

// Gathers what the choice needs of one device. The entry is zeroed first, so free_devices can
// release it whichever arrays were made, and the extensions come before read_features, which looks
// one of them up.
static void describe_device(VkPhysicalDevice phys, DevInfo *d)
{
    memset(d, 0, sizeof *d);
    d->phys = phys;
    vkGetPhysicalDeviceProperties(phys, &d->props);
    d->desc.name = d->props.deviceName;
    d->desc.api = d->props.apiVersion;
    d->desc.type = d->props.deviceType;
    d->desc.n_exts = dev_exts(phys, &d->exts);
    d->desc.exts = d->exts;
    // The mask drops the top three bits of the version, the variant, and leaves major, minor and
    // patch. Below 1.3 the driver need not know the 1.3 feature structure, so the features stay
    // zero.
    if ((d->desc.api & 0x1FFFFFFFu) >= VK_API_VERSION_1_3)
        read_features(d);
    read_families(d);
}

// devs may be null. Arrays that have been handed on must be set to null in their entry first, as
// pick_device does with the extension list of the chosen device.
static void free_devices(DevInfo *devs, uint32_t n)
{
    for (uint32_t i = 0; devs && i < n; i++) {
        free(devs[i].exts);
        free(devs[i].families);
        free(devs[i].presentable);
    }
    free(devs);
}

// ZYQ_GPU_INDEX as an index, -1 when it is unset or no number.
static int index_filter(void)
{
    const char *text = cfg_get("ZYQ_GPU_INDEX");
    int index = -1;
    if (text && !cfg_parse_int(text, &index)) {
        rt_log("vk: ZYQ_GPU_INDEX=%s is not a device index; every device is considered", text);
        index = -1;
    }
    // A negative number also means that no index is asked for: "2" gives 2, "-3" and "abc" give
    // -1.
    return index < 0 ? -1 : index;
}

// --- the chosen device's families --------------------------------------------------------------

static void choose_families(const DevInfo *d)
{
    // With families 0 = graphics, compute and transfer, 1 = transfer, 2 = compute and transfer,
    // drawing gets family 0, copies get 1 and separate compute work gets 2. With family 0 alone,
    // copies share it and there is no compute family.
    const VkQueueFlags kinds = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    g_vk.gfx_family = (uint32_t)vk_require_gfx_family(&d->desc);
    g_vk.gfx_queue_count = d->families[g_vk.gfx_family].queueCount;
    g_vk.xfer_family = g_vk.gfx_family;
    // The first family with transfer but neither graphics nor compute is taken; further bits, such
    // as sparse binding, do not matter. If there is none, xfer_family stays equal to gfx_family,
    // which get_queues later reads as a shared queue.
    for (uint32_t q = 0; q < d->desc.n_families; q++)
        if ((d->families[q].queueFlags & kinds) == VK_QUEUE_TRANSFER_BIT) {
            g_vk.xfer_family = q;
            break;
        }
    // This value marks a missing compute family. comp_queue_count then keeps the 0 that start_up
    // put there.
    g_vk.comp_family = 0xFFFFFFFFu;
    for (uint32_t q = 0; q < d->desc.n_families; q++) {
        VkQueueFlags f = d->families[q].queueFlags;
        if (q != g_vk.gfx_family && q != g_vk.xfer_family && d->families[q].queueCount &&
            (f & VK_QUEUE_COMPUTE_BIT) && !(f & VK_QUEUE_GRAPHICS_BIT)) {
            g_vk.comp_family = q;
            g_vk.comp_queue_count = d->families[q].queueCount < COMP_QUEUES_MAX
                                        ? d->families[q].queueCount
                                        : COMP_QUEUES_MAX;
            break;
        }
    }
}

// Chooses the device and fills what the context holds of it; the filtered extension list of
// the chosen device goes to exts (the caller frees it).
static int pick_device(VkExtensionProperties **exts, int *n_exts)
{
    uint32_t n = 0;
    if (vkEnumeratePhysicalDevices(g_vk.instance, &n, NULL) != VK_SUCCESS || !n) {
        rt_log("vk: no Vulkan device");
        return 0;
    }
    VkPhysicalDevice *phys = (VkPhysicalDevice *)calloc(n, sizeof *phys);
    DevInfo *devs = (DevInfo *)calloc(n, sizeof *devs);
    VkDeviceDesc *descs = (VkDeviceDesc *)calloc(n, sizeof *descs);
    // The second call sets n to the number of handles it wrote, so n is tested again. Nothing has
    // been described yet at this point, so plain free is enough for devs.
    if (!phys || !devs || !descs ||
        vkEnumeratePhysicalDevices(g_vk.instance, &n, phys) < VK_SUCCESS || !n) {
        rt_log("vk: no Vulkan device");
        free(phys);
        free(devs);
        free(descs);
        return 0;
    }
    for (uint32_t m = 0; m < n; m++) {
        describe_device(phys[m], &devs[m]);
        descs[m] = devs[m].desc;
    }
    // The descriptions borrow strings and arrays from devs, which is why devs is freed only
    // further down. A negative result means that no device was chosen, and the function then
    // returns 0.
    int chosen = vk_pick_device(descs, n, index_filter(), cfg_get("ZYQ_GPU_NAME"));
    if (chosen >= 0) {
        DevInfo *d = &devs[chosen];
        g_vk.phys = d->phys;
        g_vk.device_index = chosen;
        g_vk.props = d->props;
        vkGetPhysicalDeviceMemoryProperties(d->phys, &g_vk.mem_props);
        choose_families(d);
        rt_log("vk: using gpu %d: %s, graphics family %u with %u queues", chosen,
               g_vk.props.deviceName, g_vk.gfx_family, g_vk.gfx_queue_count);
        // A first value, needed by the memory report on the next line. take_flags sets it again
        // from the extension plan.
        g_vk.has_host_import =
            vk_require_has(d->exts, d->desc.n_exts, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
        vk_mem_class_log(&g_vk.props, &g_vk.mem_props, g_vk.has_host_import);
        *exts = d->exts;
        *n_exts = d->desc.n_exts;
        // The list now belongs to the caller. Clearing the pointer keeps free_devices from freeing
        // it.
        d->exts = NULL;
    }
    free_devices(devs, n);
    free(descs);
    free(phys);
    return chosen >= 0;
}

// --- the feature chain -------------------------------------------------------------------------

// Every feature structure device creation may carry; those of extensions the plan leaves out
// stay unlinked.
typedef struct FeatureChain {
    // The head of the chain: vkGetPhysicalDeviceFeatures2 fills it and vkCreateDevice reads it.
    // The structures, tail and gpl_link hold addresses inside this same object, so a FeatureChain
    // must not be copied or moved once it is built.
    VkPhysicalDeviceFeatures2 core;
    VkPhysicalDeviceVulkan11Features v11;
    VkPhysicalDeviceVulkan12Features v12;
    VkPhysicalDeviceVulkan13Features v13;
    VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip;
    VkPhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color;
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eds;
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eds2;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3;
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input;
    VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional_rendering;
    VkPhysicalDeviceTransformFeedbackFeaturesEXT transform_feedback;
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex;
    VkPhysicalDeviceRobustness2FeaturesEXT robustness2;
    VkPhysicalDeviceFaultFeaturesEXT device_fault;
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock;
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop;
    VkPhysicalDeviceDynamicRenderingLocalReadFeaturesKHR local_read;
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives;
    VkPhysicalDeviceCooperativeMatrixFeaturesKHR cooperative_matrix;
    VkPhysicalDeviceShaderFloat8FeaturesEXT float8;
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl;
    void **tail;     // the pNext that the next structure goes into
    void **gpl_link; // the pNext that points at gpl, when it is linked
} FeatureChain;

// The two members that Vulkan's extensible structures begin with, so that chain_link can set the
// type and link of a structure without knowing which one it is.
typedef struct ChainHead {
    VkStructureType sType;
    void *pNext;
} ChainHead;

// Appends s in constant time. At first tail is the address of core.pNext; linking v11 stores its
// address there and moves tail to v11.pNext, where v12 goes next. The rest of s is left alone and
// must have been zeroed before.
static void chain_link(FeatureChain *c, void *s, VkStructureType type)
{
    ChainHead *h = (ChainHead *)s;
    h->sType = type;
    h->pNext = NULL;
    *c->tail = s;
    c->tail = &h->pNext;
}

// Links the structures of those extensions that the plan enables. A structure may be in the chain
// only if its extension is enabled on the device, so the rows take their conditions from the plan.
// feedback_loop switches two rows, because that plan entry covers both attachment feedback layouts
// and local reads.
static void chain_optional(FeatureChain *c, const VkExtPlan *p)
{
    const struct {
        int on;
        void *s;
        VkStructureType type;
    } rows[] = {
        {p->custom_border_color, &c->custom_border_color,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT},
        {p->eds, &c->eds, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT},
        {p->eds2, &c->eds2,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_2_FEATURES_EXT},
        {p->eds3, &c->eds3,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT},
        {p->vertex_input_dynamic_state, &c->vertex_input,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT},
        {p->conditional_rendering, &c->conditional_rendering,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT},
        {p->transform_feedback, &c->transform_feedback,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT},
        {p->provoking_vertex, &c->provoking_vertex,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT},
        {p->robustness2, &c->robustness2,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT},
        {p->device_fault, &c->device_fault, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT},
        {p->fragment_shader_interlock, &c->interlock,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT},
        {p->feedback_loop, &c->feedback_loop,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT},
        {p->feedback_loop, &c->local_read,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_LOCAL_READ_FEATURES_KHR},
        {p->derivatives, &c->derivatives,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR},
        {p->cooperative_matrix, &c->cooperative_matrix,
         VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR},
        {p->float8, &c->float8, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT},
    };
    for (const auto &r : rows)
        if (r.on)
            chain_link(c, r.s, r.type);
    if (p->pipeline_library) {
        // The address is taken before linking, while tail is still the pointer that will lead to
        // gpl. settle_pipeline_libraries writes through it to take gpl out again.
        c->gpl_link = c->tail;
        chain_link(c, &c->gpl,
                   VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT);
    }
}

static void chain_build(FeatureChain *c, const VkExtPlan *p)
{
    // Clears the leftovers of the stack, so that structures which stay unlinked read as all
    // features off when take_flags and choose_feedback look at them.
    memset(c, 0, sizeof *c);
    c->core.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    c->tail = &c->core.pNext;
    chain_link(c, &c->v11, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    chain_link(c, &c->v12, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    chain_link(c, &c->v13, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    // Linked without asking the plan, as its extension is one that the device must have.
    chain_link(c, &c->depth_clip,
               VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT);
    chain_optional(c, p);
}

// Asks the capability module whether pipeline libraries are used; when not, their structure
// leaves the chain and their two names (the last of the plan) the extension list.
static void settle_pipeline_libraries(FeatureChain *c, VkExtPlan *p)
{
    if (!p->pipeline_library)
        return;
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &props;
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    // vk_caps_gpl judges by the queried features and properties, so c->gpl must have been filled
    // by vkGetPhysicalDeviceFeatures2 before this function runs.
    if (vk_caps_gpl(&c->gpl, &props))
        return;
    *c->gpl_link = c->gpl.pNext;
    c->gpl_link = NULL;
    // Shortening the count drops the last two names. Anything added to the plan after them would
    // be dropped in their place, while the library extensions stayed enabled.
    p->n -= 2;
    p->pipeline_library = 0;
}

// Records what the device will have, from the extension plan and the queried features. It must run
// after the query and before get_queues, create_allocator and vk_crumbs_init, which decide by
// these flags.
static void take_flags(const VkExtPlan *p, const FeatureChain *c)
{
    g_vk.has_host_import = p->host_import;
    g_vk.has_custom_border_color = p->custom_border_color;
    g_vk.has_eds = p->eds;
    g_vk.has_eds2 = p->eds2;
    g_vk.has_eds3 = p->eds3;
    g_vk.has_vertex_input_dynamic_state = p->vertex_input_dynamic_state;
    g_vk.has_conditional_rendering = p->conditional_rendering;
    g_vk.has_transform_feedback = p->transform_feedback;
    g_vk.has_provoking_vertex = p->provoking_vertex;
    // Having the extension is not enough here: report_fault_info may call its entry point only if
    // the deviceFault feature is on too.
    g_vk.has_device_fault = p->device_fault && c->device_fault.deviceFault;
    g_vk.has_memory_budget = p->memory_budget;
    g_vk.has_robustness2 = p->robustness2;
    g_vk.has_buffer_device_address = c->v12.bufferDeviceAddress != 0;
    g_vk.has_fragment_shader_interlock = p->fragment_shader_interlock;
    g_vk.has_buffer_marker = p->buffer_marker;
    g_vk.has_astc_ldr = c->core.features.textureCompressionASTC_LDR != 0;
    g_vk.has_host_query_reset = c->v12.hostQueryReset != 0;
}

static int required_features_hold(const FeatureChain *c)
{
    VkLacks lacks = {};
    // Checks the structures that go to vkCreateDevice, not the shorter query made for the device
    // choice. The log names just the first of the missing features.
    vk_require_features_missing(&c->core.features, &c->v12, &c->v13, &c->depth_clip, &lacks);
    if (!lacks.count)
        return 1;
    rt_log("vk: required feature missing on %s: %s", g_vk.props.deviceName, lacks.names[0]);
    return 0;
}

static void choose_feedback(const VkExtPlan *p, const FeatureChain *c)
{
    // Both features are needed for the layout method, and both count as 0 when the plan leaves
    // their extensions out.
    int layout = p->feedback_loop ? (int)c->feedback_loop.attachmentFeedbackLoopLayout : 0;
    int local_read = p->feedback_loop ? (int)c->local_read.dynamicRenderingLocalRead : 0;
    int supported = layout && local_read;
    const char *mode = cfg_get("ZYQ_FEEDBACK");
    // Unset picks the best supported method and "0" switches feedback handling off. "restart"
    // forces the restart method, while another value, such as "1", gets the layout method if it is
    // supported and the restart otherwise.
    if (!mode)
        g_vk.feedback = supported ? VK_FEEDBACK_LAYOUT : VK_FEEDBACK_RESTART;
    else if (strcmp(mode, "0") == 0)
        g_vk.feedback = VK_FEEDBACK_OFF;
    else
        g_vk.feedback =
            !supported || strcmp(mode, "restart") == 0 ? VK_FEEDBACK_RESTART : VK_FEEDBACK_LAYOUT;
    // The texts are indexed by g_vk.feedback, so their order must follow the values of the
    // VK_FEEDBACK constants.
    static const char *const names[] = {"off (ZYQ_FEEDBACK=0)", "pass restart + full barrier",
                                        "feedback layout + by-region barrier"};
    rt_log("vk: feedback loops: %s (attachmentFeedbackLoopLayout %d, dynamicRenderingLocalRead "
           "%d)",
           names[g_vk.feedback], layout, local_read);
}

// --- the device --------------------------------------------------------------------------------

static int create_logical_device(const FeatureChain *c, const VkExtPlan *p)
{
    static const float priorities[GFX_QUEUES_MAX] = {1.0f, 1.0f, 1.0f, 1.0f};
    // A family with 16 queues is cut to 4 here, in the context itself, so later users see the
    // number of queues that were really created. The line that pick_device logs still shows the
    // full number.
    if (g_vk.gfx_queue_count > GFX_QUEUES_MAX)
        g_vk.gfx_queue_count = GFX_QUEUES_MAX;
    VkDeviceQueueCreateInfo queues[3] = {};
    uint32_t n = 0;
    const uint32_t families[3] = {g_vk.gfx_family, g_vk.xfer_family, g_vk.comp_family};
    const uint32_t counts[3] = {g_vk.gfx_queue_count, 1, g_vk.comp_queue_count};
    // Vulkan does not accept two entries for one family, so the transfer family gets its own entry
    // only when it differs from the graphics family. choose_families has already kept the compute
    // family apart from both.
    const int wanted[3] = {1, g_vk.xfer_family != g_vk.gfx_family, g_vk.comp_family != 0xFFFFFFFFu};
    for (int i = 0; i < 3; i++) {
        if (!wanted[i])
            continue;
        queues[n].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queues[n].queueFamilyIndex = families[i];
        queues[n].queueCount = counts[i];
        queues[n].pQueuePriorities = priorities;
        n++;
    }
    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The features travel in the pNext chain, so pEnabledFeatures must stay null. The chain still
    // holds the driver's answers, which turns on what the device reported.
    info.pNext = &c->core;
    info.queueCreateInfoCount = n;
    info.pQueueCreateInfos = queues;
    info.enabledExtensionCount = p->n;
    info.ppEnabledExtensionNames = p->names;
    VkResult r = vkCreateDevice(g_vk.phys, &info, NULL, &g_vk.device);
    if (r != VK_SUCCESS) {
        g_vk.device = VK_NULL_HANDLE;
        rt_log("vk: vkCreateDevice failed (%d)", (int)r);
        return 0;
    }
    return 1;
}

static void get_queues(void)
{
    vkGetDeviceQueue(g_vk.device, g_vk.gfx_family, 0, &g_vk.gfx_queue);
    // When the two are equal, xfer_queue is the very same VkQueue as gfx_queue, and Vulkan
    // requires that threads do not use it at the same time.
    g_vk.xfer_shared = g_vk.xfer_family == g_vk.gfx_family;
    if (g_vk.xfer_shared)
        g_vk.xfer_queue = g_vk.gfx_queue;
    else
        vkGetDeviceQueue(g_vk.device, g_vk.xfer_family, 0, &g_vk.xfer_queue);
    // Without host import the query is skipped and min_imported_host_alignment stays 0.
    if (!g_vk.has_host_import)
        return;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host = {};
    host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &host;
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
    g_vk.min_imported_host_alignment = (uint32_t)host.minImportedHostPointerAlignment;
}

static int create_allocator(void)
{
    VmaAllocatorCreateInfo info = {};
    // VMA may be given these flags only if the matching feature or extension was enabled on the
    // device, so take_flags must have run.
    if (g_vk.has_buffer_device_address)
        info.flags |= VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    if (g_vk.has_memory_budget)
        info.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    info.physicalDevice = g_vk.phys;
    info.device = g_vk.device;
    info.instance = g_vk.instance;
    info.vulkanApiVersion = VK_API_VERSION_1_3;
    // These callbacks see the memory that VMA allocates and frees. The ballast of vram_limit
    // bypasses them, since it calls vkAllocateMemory directly.
    info.pDeviceMemoryCallbacks = vk_headroom_callbacks();
    VkResult r = vmaCreateAllocator(&info, &g_vk.vma);
    if (r != VK_SUCCESS) {
        g_vk.vma = VK_NULL_HANDLE;
        rt_log("vk: vmaCreateAllocator failed (%d)", (int)r);
        return 0;
    }
    return 1;
}

int vk_vram_limit_target(const VkPhysicalDeviceMemoryProperties *m, uint32_t *heap, uint32_t *type)
{
    // best is the index of the largest device-local heap so far, with -1 for none. Of two heaps of
    // equal size the first one stays.
    int best = -1;
    for (uint32_t h = 0; h < m->memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; h++)
        if ((m->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (best < 0 || m->memoryHeaps[h].size > m->memoryHeaps[best].size))
            best = (int)h;
    if (best < 0)
        return 0;
    *heap = (uint32_t)best;
    // The flags must equal DEVICE_LOCAL exactly, so memory the CPU can also map is passed over. If
    // the heap has no such type the result is 0, although *heap has already been written.
    for (uint32_t t = 0; t < m->memoryTypeCount && t < VK_MAX_MEMORY_TYPES; t++)
        if (m->memoryTypes[t].heapIndex == (uint32_t)best &&
            m->memoryTypes[t].propertyFlags == VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            *type = t;
            return 1;
        }
    return 0;
}

int vk_vram_limit_parse(const char *text, uint64_t *bytes)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge number.
    // Requiring a digit first rules out both, as well as empty text.
    if (!text || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    char *end;
    unsigned long long mib = strtoull(text, &end, 10);
    // The text must end where the number does, so "4096" gives 4294967296 bytes and "4096MB" is
    // refused. The division tests the later product for overflow without performing it.
    if (*end || errno == ERANGE || mib > UINT64_MAX / MIB)
        return 0;
    *bytes = mib * MIB;
    return 1;
}

int vk_vram_limit_blocks(uint64_t heap_size, uint64_t limit, uint64_t sizes[VK_BALLAST_MAX])
{
    // A limit of 0 plans nothing, just like a heap that is already small enough.
    if (!limit || heap_size <= limit)
        return 0;
    uint64_t to_hold = heap_size - limit;
    int n = 0;
    // A heap of 8192 MiB with a limit of 7500 leaves 692 MiB to hold, in blocks of 256, 256 and
    // 180. If VK_BALLAST_MAX blocks are not enough, the plan stops there and more than the limit
    // remains.
    for (uint64_t held = 0; held < to_hold && n < VK_BALLAST_MAX; n++) {
        uint64_t left = to_hold - held;
        sizes[n] = left < BALLAST_BLOCK ? left : BALLAST_BLOCK;
        held += sizes[n];
    }
    return n;
}

// Holds device-local memory back so that only ZYQ_VRAM_LIMIT MiB of the largest heap remain,
// to try the runtime on a smaller GPU.
static void vram_limit(void)
{
    const char *text = cfg_get("ZYQ_VRAM_LIMIT");
    if (!text)
        return;
    uint64_t limit;
    if (!vk_vram_limit_parse(text, &limit)) {
        cfg_refused("ZYQ_VRAM_LIMIT", text, "a whole number of MiB", "no limit");
        return;
    }
    uint32_t heap = 0, type = 0;
    uint64_t sizes[VK_BALLAST_MAX];
    int planned = 0;
    if (vk_vram_limit_target(&g_vk.mem_props, &heap, &type))
        planned = vk_vram_limit_blocks(g_vk.mem_props.memoryHeaps[heap].size, limit, sizes);
    if (!planned) {
        rt_log("vk: ZYQ_VRAM_LIMIT=%s: no device-local heap larger than that, nothing held", text);
        return;
    }
    // n_ballast grows only after a successful allocation, so it counts the blocks to free. The
    // first failure ends the loop but keeps what is already held, and the log below gives the
    // amount actually reached. destroy_all resets the count, so a later start-up begins at 0
    // again.
    for (; n_ballast < planned; n_ballast++) {
        VkMemoryAllocateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = sizes[n_ballast];
        info.memoryTypeIndex = type;
        if (vkAllocateMemory(g_vk.device, &info, NULL, &ballast[n_ballast]) != VK_SUCCESS)
            break;
        g_vk.vram_held += sizes[n_ballast];
    }
    double heap_mib = (double)g_vk.mem_props.memoryHeaps[heap].size / (double)MIB;
    double held_mib = (double)g_vk.vram_held / (double)MIB;
    rt_log("vk: ZYQ_VRAM_LIMIT=%s: holding %.0f MiB of heap %u (%.0f MiB) in %d blocks, %.0f MiB "
           "left",
           text, held_mib, heap, heap_mib, n_ballast, heap_mib - held_mib);
}

// Makes the semaphore whose counter starts at 0. Without the type structure in pNext, Vulkan would
// make a binary semaphore instead.
static int create_timeline(void)
{
    VkSemaphoreTypeCreateInfo type = {};
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    VkSemaphoreCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = &type;
    VkResult r = vkCreateSemaphore(g_vk.device, &info, NULL, &g_vk.timeline);
    if (r != VK_SUCCESS) {
        g_vk.timeline = VK_NULL_HANDLE;
        rt_log("vk: timeline semaphore creation failed (%d)", (int)r);
        return 0;
    }
    return 1;
}

static void log_hidden_extensions(void)
{
    const char *hidden = cfg_get("ZYQ_VK_HIDE_EXT");
    if (hidden)
        rt_log("vk: extensions hidden from the device choice and creation (ZYQ_VK_HIDE_EXT): %s",
               hidden);
}

// The order matters: the plan decides which structures are chained, the query fills them, and the
// pipeline-library decision may still remove one before the checks, the flags and vkCreateDevice
// use the result. A failure returns 0 and leaves what was made in g_vk for destroy_all.
static int create_device(const VkExtensionProperties *exts, int n_exts)
{
    VkExtPlan plan;
    vk_ext_plan(exts, n_exts, g_vk.props.vendorID, vk_fsr3_libraries(), &plan);
    log_hidden_extensions();
    FeatureChain chain;
    chain_build(&chain, &plan);
    vkGetPhysicalDeviceFeatures2(g_vk.phys, &chain.core);
    vk_caps_driver(g_vk.phys);
    vk_caps_features(&chain.core.features);
    settle_pipeline_libraries(&chain, &plan);
    if (!required_features_hold(&chain))
        return 0;
    take_flags(&plan, &chain);
    choose_feedback(&plan, &chain);
    if (!create_logical_device(&chain, &plan))
        return 0;
    get_queues();
    vk_caps_init(&g_vk);
    if (!create_allocator())
        return 0;
    // Comes after the allocator is made and before the context is published, so the memory is
    // already held when users of vk_ctx start to allocate.
    vram_limit();
    return create_timeline();
}

// --- teardown ----------------------------------------------------------------------------------

static void destroy_messenger(void)
{
    if (!g_vk.messenger)
        return;
    auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
        g_vk.instance, "vkDestroyDebugUtilsMessengerEXT");
    if (destroy)
        destroy(g_vk.instance, g_vk.messenger, NULL);
}

// Everything start-up made, in reverse, from whatever point it reached; the caller holds g_lock.
static void destroy_all(void)
{
    // The window's Vulkan objects depend on the instance and device, so they go first. This call
    // is made even when start-up failed before there was an instance.
    gfx_window_release_vk();
    if (g_vk.device) {
        // vkDeviceWaitIdle counts as a use of the device's queues, so submissions from other
        // threads have to be kept out. After it the GPU no longer uses the objects destroyed
        // below.
        vk_queue_lock();
        vkDeviceWaitIdle(g_vk.device);
        vk_queue_unlock();
        vk_astc_release();
        // Must come while g_ready is still set and the allocator exists: vk_crumbs_release frees
        // its buffer only if vk_ctx returns a context.
        vk_crumbs_release();
    }
    // From here on nothing may find the context through vk_ctx.
    __atomic_store_n(&g_ready, 0, __ATOMIC_RELEASE);
    if (g_vk.timeline)
        vkDestroySemaphore(g_vk.device, g_vk.timeline, NULL);
    vk_headroom_stop();
    if (g_vk.vma)
        vmaDestroyAllocator(g_vk.vma);
    // The ballast belongs to the device, not to the allocator, and has to be freed before the
    // device is destroyed.
    for (int i = 0; i < n_ballast; i++)
        vkFreeMemory(g_vk.device, ballast[i], NULL);
    n_ballast = 0;
    if (g_vk.device)
        vkDestroyDevice(g_vk.device, NULL);
    destroy_messenger();
    if (g_vk.instance)
        vkDestroyInstance(g_vk.instance, NULL);
    // Added after the instance is gone, so that errors reported during teardown count too, and
    // before the memset, which would lose them.
    __atomic_fetch_add(&g_errors_total, __atomic_load_n(&g_vk.validation_errors, __ATOMIC_RELAXED),
                       __ATOMIC_RELAXED);
    memset(&g_vk, 0, sizeof g_vk);
}

// --- start-up and shutdown -------------------------------------------------------------------

static int start_up(void)
{
    // Clears the context for a first start and for one after a shutdown. It does not clean up
    // after a failure, because vk_init calls destroy_all for that.
    memset(&g_vk, 0, sizeof g_vk);
    if (!create_instance())
        return 0;
    create_messenger();
    VkExtensionProperties *exts = NULL;
    int n_exts = 0;
    int ok = pick_device(&exts, &n_exts) && create_device(exts, n_exts);
    // create_device has finished with the list by now. On an early failure exts is still null,
    // which free accepts.
    free(exts);
    if (!ok)
        return 0;
    // The context is passed by address because vk_ctx still returns null at this point.
    vk_crumbs_init(&g_vk);
    // The release store pairs with the acquire loads in vk_ctx and vk_init: a thread that reads 1
    // also sees the complete context. Storing it earlier would let other threads use a half-made
    // one.
    __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
    vk_headroom_start();
    return 1;
}

int vk_init(void)
{
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        return 1;
    plat_mutex_lock(&g_lock);
    // The flag is tested again under the lock, since another thread may have finished start-up
    // while this one waited. A failure is not remembered, so the next call tries the whole
    // start-up again.
    int ok = __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE) || start_up();
    if (!ok)
        destroy_all();
    plat_mutex_unlock(&g_lock);
    return ok;
}

// Null before a complete start-up and after teardown. The pointer is to static storage that
// destroy_all zeroes, so callers must have stopped using it before vk_shutdown runs.
VkCtx *vk_ctx(void)
{
    return __atomic_load_n(&g_ready, __ATOMIC_ACQUIRE) ? &g_vk : NULL;
}

void vk_shutdown(void)
{
    plat_mutex_lock(&g_lock);
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        destroy_all();
    plat_mutex_unlock(&g_lock);
}

// Sums the errors of devices already torn down and those of the running one. destroy_all moves the
// second into the first.
long vk_validation_errors_total(void)
{
    long total = (long)__atomic_load_n(&g_errors_total, __ATOMIC_RELAXED);
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        total += __atomic_load_n(&g_vk.validation_errors, __ATOMIC_RELAXED);
    return total;
}

// --- the report of a lost device ---------------------------------------------------------------

static const char *fault_address_type(VkDeviceFaultAddressTypeEXT type)
{
    // Indexed by the Vulkan enum, so the order must stay that of its values. The cast to unsigned
    // turns a negative value into a large one, which the single comparison sends to "unknown
    // type".
    static const char *const names[] = {
        "none",
        "read invalid",
        "write invalid",
        "execute invalid",
        "instruction pointer (unknown)",
        "instruction pointer (invalid)",
        "instruction pointer (fault)",
    };
    return (unsigned)type < sizeof names / sizeof names[0] ? names[type] : "unknown type";
}

static void log_fault(const VkDeviceFaultCountsEXT *counts, const VkDeviceFaultInfoEXT *info)
{
    rt_log("vk: device fault: \"%s\" (%u address infos, %u vendor infos, vendor binary %llu "
           "bytes)",
           info->description, counts->addressInfoCount, counts->vendorInfoCount,
           (unsigned long long)counts->vendorBinarySize);
    for (uint32_t i = 0; i < counts->addressInfoCount; i++) {
        const VkDeviceFaultAddressInfoEXT *a = &info->pAddressInfos[i];
        rt_log("vk: device fault address %u: %s at %#llx, precision %#llx", i,
               fault_address_type(a->addressType), (unsigned long long)a->reportedAddress,
               (unsigned long long)a->addressPrecision);
    }
    for (uint32_t i = 0; i < counts->vendorInfoCount; i++) {
        const VkDeviceFaultVendorInfoEXT *v = &info->pVendorInfos[i];
        rt_log("vk: device fault vendor info %u: \"%s\" code %#llx data %#llx", i, v->description,
               (unsigned long long)v->vendorFaultCode, (unsigned long long)v->vendorFaultData);
    }
}

static void report_fault_info(void)
{
    VkCtx *c = vk_ctx();
    if (!c || !c->has_device_fault) {
        rt_log("vk: device lost; no fault report (VK_EXT_device_fault %s)", "not enabled");
        return;
    }
    auto get =
        (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(c->device, "vkGetDeviceFaultInfoEXT");
    if (!get) {
        rt_log("vk: device lost; no fault report (VK_EXT_device_fault %s)", "has no entry point");
        return;
    }
    VkDeviceFaultCountsEXT counts = {};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    // With a null info the call fills in only the counts, which then give the sizes of the arrays
    // below.
    VkResult r = get(c->device, &counts, NULL);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        rt_log("vk: device lost; vkGetDeviceFaultInfoEXT failed (%d)", (int)r);
        return;
    }
    VkDeviceFaultInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    // One element more than needed, so that a count of zero does not make calloc return null and
    // look like a lack of memory.
    info.pAddressInfos = (VkDeviceFaultAddressInfoEXT *)calloc(counts.addressInfoCount + 1,
                                                               sizeof *info.pAddressInfos);
    info.pVendorInfos =
        (VkDeviceFaultVendorInfoEXT *)calloc(counts.vendorInfoCount + 1, sizeof *info.pVendorInfos);
    if (info.pAddressInfos && info.pVendorInfos) {
        // The vendor binary is only reported by its size.
        uint64_t binary = counts.vendorBinarySize;
        // A size of 0 tells the driver that there is no buffer for the binary. It may answer
        // VK_INCOMPLETE, which is accepted below, and the real size is put back for the log.
        counts.vendorBinarySize = 0;
        r = get(c->device, &counts, &info);
        counts.vendorBinarySize = binary;
        if (r != VK_SUCCESS && r != VK_INCOMPLETE)
            rt_log("vk: device lost; vkGetDeviceFaultInfoEXT failed (%d)", (int)r);
        else
            log_fault(&counts, &info);
    }
    free(info.pAddressInfos);
    free(info.pVendorInfos);
}

void vk_device_fault_report(VkResult r)
{
    // Results other than a lost device are ignored, so a caller can pass on a VkResult without
    // testing it first.
    if (r != VK_ERROR_DEVICE_LOST)
        return;
    // Threads that find the device lost at the same time wait here until the first has logged its
    // report, then return without adding another.
    plat_mutex_lock(&fault_lock);
    if (!fault_reported) {
        fault_reported = 1;
        // The breadcrumbs come first because they are read from mapped memory, without a further
        // call to the lost device.
        vk_crumbs_report();
        report_fault_info();
    }
    plat_mutex_unlock(&fault_lock);
}

// --- self-test and probe -----------------------------------------------------------------------

static int selftest_buffer(VkCtx *c)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 64 << 10;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo alloc = {};
    alloc.usage = VMA_MEMORY_USAGE_AUTO;
    alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VkBuffer buffer;
    VmaAllocation allocation;
    VkResult r = vmaCreateBuffer(c->vma, &info, &alloc, &buffer, &allocation, NULL);
    if (r != VK_SUCCESS) {
        rt_log("vk selftest: vmaCreateBuffer failed (%d)", (int)r);
        return 0;
    }
    vmaDestroyBuffer(c->vma, buffer, allocation);
    return 1;
}

// Signals the timeline from the CPU, waits for the value and reads it back. A signal must raise
// the counter and the final test expects exactly 1, so this works only on a timeline still at 0,
// before other work has used it.
static int selftest_timeline(VkCtx *c)
{
    VkSemaphoreSignalInfo signal = {};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
    signal.semaphore = c->timeline;
    signal.value = 1;
    VkResult r = vkSignalSemaphore(c->device, &signal);
    if (r != VK_SUCCESS) {
        rt_log("vk selftest: vkSignalSemaphore failed (%d)", (int)r);
        return 3;
    }
    const uint64_t one = 1;
    VkSemaphoreWaitInfo wait = {};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = 1;
    wait.pSemaphores = &c->timeline;
    wait.pValues = &one;
    // The timeout is in nanoseconds, so this waits one second at most. VK_TIMEOUT is not
    // VK_SUCCESS and is reported as a failure.
    r = vkWaitSemaphores(c->device, &wait, 1000000000ull);
    if (r != VK_SUCCESS) {
        rt_log("vk selftest: vkWaitSemaphores failed (%d)", (int)r);
        return 4;
    }
    uint64_t value = 0;
    vkGetSemaphoreCounterValue(c->device, c->timeline, &value);
    if (value != 1) {
        rt_log("vk selftest: timeline value %llu, expected 1", (unsigned long long)value);
        return 5;
    }
    return 0;
}

// Returns 0 on success, otherwise the step that failed: 1 start-up, 2 buffer, 3 signal, 4 wait, 5
// counter value. The context stays up in each case where start-up succeeded, so the caller shuts
// it down.
int vk_selftest(void)
{
    if (!vk_init())
        return 1;
    VkCtx *c = vk_ctx();
    if (!selftest_buffer(c))
        return 2;
    return selftest_timeline(c);
}

int probe_vkdevice(void)
{
    int status = vk_selftest();
    VkCtx *c = vk_ctx();
    if (status || !c) {
        printf("probe-vkdevice: FAILED (selftest %d)\n", status ? status : 1);
        vk_shutdown();
        return 1;
    }
    uint32_t api = c->props.apiVersion;
    printf("probe-vkdevice: device %d \"%s\" api %u.%u.%u, gfx queue family %u, transfer family "
           "%u%s, host import alignment %#x\n",
           c->device_index, c->props.deviceName, VK_API_VERSION_MAJOR(api),
           VK_API_VERSION_MINOR(api), VK_API_VERSION_PATCH(api), c->gfx_family, c->xfer_family,
           c->xfer_shared ? " (shared queue)" : "", c->min_imported_host_alignment);
    printf("probe-vkdevice: optional: custom_border=%d eds=%d eds2=%d eds3=%d vertex_input=%d "
           "cond_render=%d xfb=%d provoking=%d robustness2=%d fault=%d budget=%d bda=%d "
           "interlock=%d validation=%d\n",
           c->has_custom_border_color, c->has_eds, c->has_eds2, c->has_eds3,
           c->has_vertex_input_dynamic_state, c->has_conditional_rendering,
           c->has_transform_feedback, c->has_provoking_vertex, c->has_robustness2,
           c->has_device_fault, c->has_memory_budget, c->has_buffer_device_address,
           c->has_fragment_shader_interlock, c->validation);
    // The device details are printed before this call, which zeroes the context they come from.
    // The errors are read after it, so that those raised by teardown also make the probe fail.
    vk_shutdown();
    long errors = vk_validation_errors_total();
    printf("probe-vkdevice: %s (validation errors %ld)\n", errors ? "FAILED" : "passed", errors);
    return errors ? 1 : 0;
}
