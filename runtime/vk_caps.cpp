// What the chosen GPU and its driver allow, with a few override keys, decided once per device
// start-up: the record vk_caps that the draw, binding and pipeline code consult, the facts that
// change how shaders are translated (handed to the shader manager), whether graphics pipeline
// libraries are used, and a summary of device, driver and fallbacks in the log.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/vk.h"

// Settles the device's capabilities in two phases that share vk_caps and three file statics.
// Before device creation, vk_caps_driver clears the record and identifies the driver,
// vk_caps_features fixes 64-bit float use in the caller's feature set, and vk_caps_gpl chooses
// pipeline libraries from the driver flag already stored. Afterwards vk_caps_init queries the
// remaining facts, applies the override keys, passes the results to the shader manager and writes
// the log. Because vk_caps_driver wipes everything, it has to run first, and vk_caps_init last.
enum : uint32_t { VENDOR_AMD = 0x1002, VENDOR_NVIDIA = 0x10DE, VENDOR_INTEL = 0x8086 };
enum : uint32_t { DEFAULT_SUBGROUP = 32 };

VkCaps vk_caps;

// Kept apart from vk_caps.float64, which an override can turn off, so that the log can show both
// values.
static int f64_supported; // the device's own shaderFloat64
static int gpl_lib;       // the device's graphicsPipelineLibrary feature
static int gpl_fast;      // its graphicsPipelineLibraryFastLinking property

// The whole text as an unsigned number in any base (decimal, 0x hexadecimal, 0 octal).
static int parse_u32(const char *text, uint32_t *out)
{
    // An empty string has to be refused here because strtoull would stop at its end and pass it as
    // 0. A leading minus is refused because strtoull accepts it and wraps the value round.
    if (!text || !text[0] || text[0] == '-')
        return 0;
    char *end;
    // strtoull sets errno on overflow but never clears it, so a stale value from an earlier call
    // would make a good number fail.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // Trailing characters fail the whole text: "0x20" gives 32 and "010" gives 8, but "32x" is
    // rejected. On failure *out stays untouched, so callers must test the result before using it.
    if (*end || errno || v > UINT32_MAX)
        return 0;
    *out = (uint32_t)v;
    return 1;
}

// An integer key; def when it is unset, empty or no number.
static uint32_t env_u32(const char *key, uint32_t def)
{
    uint32_t v;
    return parse_u32(cfg_get(key), &v) ? v : def;
}

void vk_caps_driver(VkPhysicalDevice phys)
{
    // A new start-up decides everything again.
    memset(&vk_caps, 0, sizeof vk_caps);
    f64_supported = gpl_lib = gpl_fast = 0;
    VkPhysicalDeviceDriverProperties driver = {};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &driver;
    vkGetPhysicalDeviceProperties2(phys, &p2);
    vk_caps.amd = p2.properties.vendorID == VENDOR_AMD;
    vk_caps.nvidia = p2.properties.vendorID == VENDOR_NVIDIA;
    // Both tests must hold: the proprietary driver's id and the phrase in its info text.
    // vk_caps_gpl reads this flag for its default, so it has to be set before that call.
    vk_caps.amd_sc = driver.driverID == VK_DRIVER_ID_AMD_PROPRIETARY &&
                     strstr(driver.driverInfo, "shader compiler") != NULL;
}

void vk_caps_features(VkPhysicalDeviceFeatures *f)
{
    // Read before the override below can clear the field; afterwards the device's own answer would
    // be lost.
    f64_supported = f->shaderFloat64 != 0;
    uint32_t off;
    // Only a nonzero number disables the feature; an unset key, 0 or text that is no number leaves
    // it alone. Clearing it in the caller's structure keeps the feature set and vk_caps.float64 in
    // agreement.
    if (parse_u32(cfg_get("ZYQ_VK_NO_FLOAT64"), &off) && off)
        f->shaderFloat64 = VK_FALSE;
    vk_caps.float64 = f->shaderFloat64 != 0;
}

int vk_caps_gpl(const VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT *features,
                const VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT *props)
{
    gpl_lib = features->graphicsPipelineLibrary != 0;
    gpl_fast = props->graphicsPipelineLibraryFastLinking != 0;
    const char *choice = cfg_get("ZYQ_GPL");
    // The device must have both the feature and fast linking, and ZYQ_GPL cannot force libraries
    // on without them. With both present, any value other than exactly "0" turns them on, even on
    // the driver that defaults to off.
    if (!gpl_lib || !gpl_fast)
        vk_caps.gpl = 0;
    else if (choice)
        vk_caps.gpl = strcmp(choice, "0") != 0;
    else
        // AMD's proprietary driver of that generation is slower with libraries than without.
        vk_caps.gpl = !vk_caps.amd_sc;
    return vk_caps.gpl;
}

uint32_t vk_caps_storage_alignment(uint32_t device_alignment, const char *override_text)
{
    uint32_t a;
    // An override can only raise the alignment, and only to a power of two, which a & (a - 1)
    // tests by being zero. With a device alignment of 16, "64" gives 64, while "48" (no power of
    // two) and "8" (too small) both leave 16.
    if (parse_u32(override_text, &a) && a && !(a & (a - 1)) && a > device_alignment)
        return a;
    return device_alignment;
}

VkShaderStageFlags vk_caps_pin_stages(int size_control, int pin, uint32_t min, uint32_t max,
                                      uint32_t b, VkShaderStageFlags required_stages)
{
    // Both ends of the range count. With a range of 32 to 64, a size of 32 returns required_stages
    // and a size of 16 returns 0, meaning no stage is pinned.
    return size_control && pin && min <= b && b <= max ? required_stages : 0;
}

void vk_caps_driver_version(uint32_t vendor, uint32_t v, char *out, size_t cap)
{
    if (vendor == VENDOR_INTEL)
        snprintf(out, cap, "%u.%u", v >> 14, v & 0x3FFF);
    else if (vendor == VENDOR_NVIDIA)
        snprintf(out, cap, "%u.%u.%u.%u", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF, v & 0x3F);
    else
        snprintf(out, cap, "%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
}

// --- after device creation ---------------------------------------------------------------------

// What vk_caps_init reads of the device beyond the context.
typedef struct DeviceFacts {
    VkPhysicalDevicePushDescriptorPropertiesKHR push;
    VkPhysicalDeviceVulkan13Properties v13;
    VkPhysicalDeviceSubgroupProperties subgroup;
    VkPhysicalDeviceDriverProperties driver;
    VkPhysicalDeviceVulkan13Features v13_features;
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking;
} DeviceFacts;

static void read_facts(const VkCtx *c, DeviceFacts *f)
{
    // Zeroing ends each pNext chain and gives defined values to whatever the queries do not fill
    // in. The chains built below point into *f itself, so a copy of the structure would still link
    // to the original.
    memset(f, 0, sizeof *f);
    f->push.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    f->v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    f->subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    f->driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    f->push.pNext = &f->v13;
    f->v13.pNext = &f->subgroup;
    f->subgroup.pNext = &f->driver;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &f->push;
    vkGetPhysicalDeviceProperties2(c->phys, &p2);

    f->v13_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    f->provoking.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT;
    // This structure may be chained only when the extension is there; otherwise it stays zero and
    // the log shows "last 0".
    if (c->has_provoking_vertex)
        f->v13_features.pNext = &f->provoking;
    VkPhysicalDeviceFeatures2 f2 = {};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f->v13_features;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
}

// Whether the device's own extension list (not the one start-up saw) names it.
static int device_lists(VkPhysicalDevice phys, const char *name)
{
    uint32_t n = 0;
    if (vkEnumerateDeviceExtensionProperties(phys, NULL, &n, NULL) != VK_SUCCESS || !n)
        return 0;
    VkExtensionProperties *exts = (VkExtensionProperties *)calloc(n, sizeof *exts);
    int found = 0;
    // VK_INCOMPLETE is a positive code, so a list that grew between the two calls is still
    // searched, over the n entries actually written. If calloc failed, the answer is 0.
    if (exts && vkEnumerateDeviceExtensionProperties(phys, NULL, &n, exts) >= VK_SUCCESS)
        for (uint32_t i = 0; i < n && !found; i++)
            found = strcmp(exts[i].extensionName, name) == 0;
    free(exts);
    return found;
}

static char depth_ok(VkPhysicalDevice phys, VkFormat format)
{
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(phys, format, &p);
    return p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT ? 'y' : 'n';
}

static void log_device(const VkCtx *c, const DeviceFacts *f)
{
    const VkPhysicalDeviceProperties *p = &c->props;
    char version[48];
    vk_caps_driver_version(p->vendorID, p->driverVersion, version, sizeof version);
    rt_log("vk caps: %s, vendor %#06x device %#06x, driver %s \"%s\" (id %d, version %s, raw %#x), "
           "api %u.%u.%u",
           p->deviceName, p->vendorID, p->deviceID, f->driver.driverName, f->driver.driverInfo,
           (int)f->driver.driverID, version, p->driverVersion, VK_API_VERSION_MAJOR(p->apiVersion),
           VK_API_VERSION_MINOR(p->apiVersion), VK_API_VERSION_PATCH(p->apiVersion));
    rt_log("vk caps: subgroup size %u, stages %#x, ops %#x; size control %d (%u-%u, required "
           "stages %#x)",
           f->subgroup.subgroupSize, f->subgroup.supportedStages, f->subgroup.supportedOperations,
           (int)f->v13_features.subgroupSizeControl, f->v13.minSubgroupSize, f->v13.maxSubgroupSize,
           f->v13.requiredSubgroupSizeStages);
}

// Relies on vk_caps_init having already written the chosen alignment into c->props, which is why
// the device's own value comes as a separate argument.
static void log_limits(const VkCtx *c, const DeviceFacts *f, uint32_t device_alignment)
{
    rt_log(
        "vk caps: shaderFloat64 %d (enabled %d), storage buffer offset alignment %u (device "
        "%u), uniform %llu, maxPushDescriptors %u, provoking vertex ext %d last %d",
        f64_supported, vk_caps.float64, (uint32_t)c->props.limits.minStorageBufferOffsetAlignment,
        device_alignment, (unsigned long long)c->props.limits.minUniformBufferOffsetAlignment,
        f->push.maxPushDescriptors, c->has_provoking_vertex, (int)f->provoking.provokingVertexLast);
    VkPhysicalDevice d = c->phys;
    rt_log("vk caps: ext index_type_uint8 khr %d ext %d, attachment_feedback_loop_layout %d "
           "dynamic_state %d, graphics_pipeline_library %d; depth attachment D16 %c D24S8 %c "
           "X8D24 %c D32 %c D32S8 %c",
           device_lists(d, "VK_KHR_index_type_uint8"), device_lists(d, "VK_EXT_index_type_uint8"),
           device_lists(d, "VK_EXT_attachment_feedback_loop_layout"),
           device_lists(d, "VK_EXT_attachment_feedback_loop_dynamic_state"),
           device_lists(d, "VK_EXT_graphics_pipeline_library"), depth_ok(d, VK_FORMAT_D16_UNORM),
           depth_ok(d, VK_FORMAT_D24_UNORM_S8_UINT), depth_ok(d, VK_FORMAT_X8_D24_UNORM_PACK32),
           depth_ok(d, VK_FORMAT_D32_SFLOAT), depth_ok(d, VK_FORMAT_D32_SFLOAT_S8_UINT));
    const char *why = "";
    // A reason is given only when the device could have used libraries; otherwise the printed
    // feature and fast-link values already explain the "no".
    if (gpl_lib && gpl_fast && !vk_caps.gpl)
        why = cfg_get("ZYQ_GPL") ? ", off by ZYQ_GPL=0" : ", off on AMD's RDNA 1/2 driver";
    rt_log("vk caps: gpl %s fast-link %s (graphicsPipelineLibrary %u%s)",
           vk_caps.gpl ? "yes" : "no", gpl_fast ? "yes" : "no", (unsigned)gpl_lib, why);
}

void vk_caps_init(VkCtx *c)
{
    DeviceFacts f;
    read_facts(c, &f);

    uint32_t device_alignment = (uint32_t)c->props.limits.minStorageBufferOffsetAlignment;
    uint32_t alignment = vk_caps_storage_alignment(device_alignment, cfg_get("ZYQ_VK_SSBO_ALIGN"));
    // Stored back in the context so that later readers of these limits see the raised value too;
    // device_alignment keeps the original for the log.
    c->props.limits.minStorageBufferOffsetAlignment = alignment;
    // Offsets aligned to 1, 2 or 4 bytes are used exactly.
    vk_caps.sbuf_align = alignment >= 5 ? alignment : 0;

    uint32_t b = env_u32("ZYQ_VK_SUBGROUP", DEFAULT_SUBGROUP);
    // Recorded even when no stage gets pinned, so sg_pin_stages has to be consulted to know where
    // this size applies.
    vk_caps.sg_size = b;
    vk_caps.sg_pin_stages = vk_caps_pin_stages(
        f.v13_features.subgroupSizeControl, cfg_bool("ZYQ_VK_SUBGROUP_PIN"), f.v13.minSubgroupSize,
        f.v13.maxSubgroupSize, b, f.v13.requiredSubgroupSizeStages);
    const VkShaderStageFlags stages[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                          VK_SHADER_STAGE_COMPUTE_BIT};
    uint32_t sizes[3];
    // Shaders are translated for the size they will run with: the requested one where the stage is
    // pinned, the device's default elsewhere. With a default of 64, a request of 32 and only
    // compute pinned, the sizes are 64, 64 and 32.
    for (int i = 0; i < 3; i++)
        sizes[i] = vk_caps.sg_pin_stages & stages[i] ? b : f.subgroup.subgroupSize;

    // The key wins for every vendor, including an explicit 0, which means no bias. Without it,
    // NVIDIA gets 0 and others get the device's sub-texel precision.
    uint32_t bias =
        env_u32("ZYQ_GATHER_BIAS",
                c->props.vendorID == VENDOR_NVIDIA ? 0 : c->props.limits.subTexelPrecisionBits);
    // Takes the float64 decision made in vk_caps_features, along with the alignment and sizes
    // settled above, so it must follow all of them.
    gfx_shader_set_host(vk_caps.float64, vk_caps.sbuf_align, sizes[0], sizes[1], sizes[2], bias);
    if (bias)
        rt_log("vk caps: gather coordinates biased for %u sub-texel bits (ZYQ_GATHER_BIAS)", bias);

    log_device(c, &f);
    log_limits(c, &f, device_alignment);
    rt_log("vk caps: fallbacks: float64 %s, storage buffers %s %u, subgroup pin %u on stages %#x, "
           "translator subgroup vs/fs/cs %u/%u/%u",
           vk_caps.float64 ? "native" : "softfloat64",
           vk_caps.sbuf_align ? "rounded down to" : "exact, alignment", alignment, b,
           vk_caps.sg_pin_stages, sizes[0], sizes[1], sizes[2]);
}
