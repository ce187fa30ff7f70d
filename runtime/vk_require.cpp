// Device requirements, the choice among the physical devices and the plan of optional
// extensions, over plain device descriptions.
#include "runtime/vk_require.h"
#include "runtime/log.h"

#include <stdio.h>
#include <string.h>

// vk_require_check reports each of these names a device doesn't offer, and vk_ext_plan puts them
// at the front of its plan without looking for them, so a plan fits only a device that has passed
// the check. The entry "VK_EXT_depth_clip_control" is spelled out again in vk_require_check, where
// it decides whether the matching feature is looked at.
const char *const vk_require_ext[VK_REQUIRE_EXTS] = {
    "VK_KHR_swapchain",
    "VK_KHR_push_descriptor",
    "VK_EXT_depth_clip_control",
};

// Optional, unlike the names above: qualify only logs its absence, and vk_ext_plan records in
// host_import whether it was added.
static const char HOST_IMPORT_EXT[] = "VK_EXT_external_memory_host";

// The lacks line is cut here, like the other texts of one log line.
enum { LACKS_TEXT = 512 };

// A linear search for the exact, case-sensitive name; with n 0 the list is not read and the answer
// is 0.
int vk_require_has(const VkExtensionProperties *exts, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcmp(exts[i].extensionName, name) == 0)
            return 1;
    return 0;
}

// Keeps the pointer and not the text, so name must outlive l; the callers here pass string
// constants. Past VK_REQUIRE_KEPT names only count goes on rising, so count tells whether anything
// is lacking and kept bounds the reads of names.
void vk_require_note(VkLacks *l, const char *name)
{
    if (l->kept < VK_REQUIRE_KEPT)
        l->names[l->kept++] = name;
    l->count++;
}

// Appends to l without clearing it, so the names follow those already noted. A null depth_clip
// means that the device lacks the extension: its row is then skipped, as the caller has already
// noted the extension itself.
void vk_require_features_missing(const VkPhysicalDeviceFeatures *core,
                                 const VkPhysicalDeviceVulkan12Features *v12,
                                 const VkPhysicalDeviceVulkan13Features *v13,
                                 const VkPhysicalDeviceDepthClipControlFeaturesEXT *depth_clip,
                                 VkLacks *l)
{
    // The whole table is evaluated before any row is tested, so the depth clip row has to guard
    // its own read of a null pointer; present 0 alone would come too late.
    const struct {
        int present;
        VkBool32 value;
        const char *name;
    } checks[] = {
        {1, v12->timelineSemaphore, "timelineSemaphore"},
        {1, v13->dynamicRendering, "dynamicRendering"},
        {1, v13->synchronization2, "synchronization2"},
        {1, core->shaderStorageImageWriteWithoutFormat, "shaderStorageImageWriteWithoutFormat"},
        {depth_clip != NULL, depth_clip ? depth_clip->depthClipControl : VK_FALSE,
         "depthClipControl"},
        {1, core->shaderInt64, "shaderInt64"},
        {1, core->samplerAnisotropy, "samplerAnisotropy"},
        {1, core->independentBlend, "independentBlend"},
        {1, core->geometryShader, "geometryShader"},
        {1, core->textureCompressionBC, "textureCompressionBC"},
    };
    for (const auto &c : checks)
        if (c.present && !c.value)
            vk_require_note(l, c.name);
}

// Clears the top three bits before comparing: 0x20400000, variant 1 of version 1.0, becomes
// 0x400000 and fails against 0x403000, though the raw number is larger. The patch bits stay in,
// and since 1.3 is compared with patch 0, any 1.3 patch passes.
static int api_at_least_1_3(uint32_t api)
{
    // The variant bits above the major version do not count.
    return (api & 0x1FFFFFFFu) >= VK_API_VERSION_1_3;
}

// One family must carry both bits; a graphics family beside a separate compute family does not
// count. Presentation is left to vk_require_gfx_family.
static int has_gfx_compute_family(const VkDeviceDesc *d)
{
    const VkQueueFlags both = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t q = 0; q < d->n_families; q++)
        if ((d->families[q].queueFlags & both) == both)
            return 1;
    return 0;
}

// Starts from a cleared list and goes on after the first failure, so one pass collects all the
// reasons; the device passes when out->count is still 0.
void vk_require_check(const VkDeviceDesc *d, VkLacks *out)
{
    memset(out, 0, sizeof *out);
    int api_ok = api_at_least_1_3(d->api);
    if (!api_ok)
        vk_require_note(out, "Vulkan 1.3");
    for (const char *ext : vk_require_ext)
        if (!vk_require_has(d->exts, d->n_exts, ext))
            vk_require_note(out, ext);
    // Below 1.3 the version itself is the entry, and no features are listed with it.
    if (api_ok) {
        int clip = vk_require_has(d->exts, d->n_exts, "VK_EXT_depth_clip_control");
        vk_require_features_missing(&d->core, &d->v12, &d->v13, clip ? &d->depth_clip : NULL, out);
    }
    if (!has_gfx_compute_family(d))
        vk_require_note(out, "a graphics and compute queue family");
}

// Gives the index of the first suitable family, or -1. presentable runs parallel to families, so
// it needs an entry for each of the n_families.
int vk_require_gfx_family(const VkDeviceDesc *d)
{
    const VkQueueFlags both = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t q = 0; q < d->n_families; q++)
        if ((d->families[q].queueFlags & both) == both && d->presentable[q])
            return (int)q;
    return -1;
}

// --- the choice --------------------------------------------------------------------------------

static void join_lacks(const VkLacks *l, char *out, size_t cap)
{
    size_t len = 0;
    out[0] = 0;
    // snprintf returns the full length even when it cuts the text, so len can pass cap; the test
    // stops the loop before cap - len could wrap. With cap 512 and len 500, a 32-character piece
    // leaves 11 characters and the terminator, len becomes 532 and the loop ends.
    for (int i = 0; i < l->kept && len + 1 < cap; i++) {
        int n = snprintf(out + len, cap - len, "%s%s", i ? ", " : "", l->names[i]);
        if (n < 0)
            break;
        len += (size_t)n;
    }
}

// A substring match that ignores case; a null or empty device name matches nothing.
static int name_matches(const char *name, const char *filter)
{
    return name && name[0] && strcasestr(name, filter) != NULL;
}

// The lowest score is 1, because qualify uses 0 for a device that is left out.
static int score_of(const VkDeviceDesc *d, uint32_t m, int index_filter)
{
    if (index_filter >= 0 && (uint32_t)index_filter == m)
        return 100;
    switch (d->type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 2;
    default:
        return 1;
    }
}

// The score of device m, or 0 when it is left out (with its reasons logged).
static int qualify(const VkDeviceDesc *d, uint32_t m, int index_filter, const char *name_filter)
{
    rt_log("vk: gpu %u: %s (type %d, api %u.%u.%u)", m, d->name, (int)d->type,
           VK_API_VERSION_MAJOR(d->api), VK_API_VERSION_MINOR(d->api),
           VK_API_VERSION_PATCH(d->api));
    // Both filters apply when both are given, and a device they rule out leaves only the line
    // above in the log. A negative index means no index filter; 0 is a real choice.
    if (index_filter >= 0 && (uint32_t)index_filter != m)
        return 0;
    if (name_filter && name_filter[0] && !name_matches(d->name, name_filter))
        return 0;
    VkLacks lacks;
    vk_require_check(d, &lacks);
    if (lacks.count) {
        char text[LACKS_TEXT];
        join_lacks(&lacks, text, sizeof text);
        rt_log("vk: gpu %u skipped: lacks %s", m, text);
        return 0;
    }
    if (!vk_require_has(d->exts, d->n_exts, HOST_IMPORT_EXT))
        rt_log("vk: gpu %u: no %s; CPU-visible pools will be shadow copies", m, HOST_IMPORT_EXT);
    // vk_require_check has already found a graphics and compute family, so a failure here means
    // that none of those can present.
    if (vk_require_gfx_family(d) < 0) {
        rt_log("vk: gpu %u skipped: no graphics+compute+present queue family", m);
        return 0;
    }
    return score_of(d, m, index_filter);
}

// Returns an index into devs, or -1 when none qualifies or n is 0. An integrated GPU followed by
// two discrete ones scores 2, 3, 3, and index 1 is chosen.
int vk_pick_device(const VkDeviceDesc *devs, uint32_t n, int index_filter, const char *name_filter)
{
    int best = -1, best_score = 0;
    for (uint32_t m = 0; m < n; m++) {
        int score = qualify(&devs[m], m, index_filter, name_filter);
        // Strictly greater: among equals the first enumerated wins.
        if (score > best_score) {
            best = (int)m;
            best_score = score;
        }
    }
    if (best >= 0)
        return best;
    if (index_filter >= 0)
        rt_log("vk: ZYQ_GPU_INDEX=%d is not usable (see above)", index_filter);
    else if (name_filter && name_filter[0])
        rt_log("vk: no usable gpu matches ZYQ_GPU_NAME=%s (see above)", name_filter);
    else
        rt_log("vk: no device with Vulkan 1.3 and the required extensions and features (see "
               "above)");
    return -1;
}

// --- optional extensions -----------------------------------------------------------------------

static void plan_add(VkExtPlan *p, const char *name)
{
    // VK_EXT_PLAN_MAX has to cover the required names plus all the optional ones, as a full plan
    // takes no more.
    if (p->n < VK_EXT_PLAN_MAX)
        p->names[p->n++] = name;
}

// Adds the extension when the device has it; 1 when it was added.
static int plan_try(VkExtPlan *p, const VkExtensionProperties *exts, int n, const char *name)
{
    if (!vk_require_has(exts, n, name))
        return 0;
    plan_add(p, name);
    return 1;
}

// Both or neither.
static int plan_pair(VkExtPlan *p, const VkExtensionProperties *exts, int n, const char *a,
                     const char *b)
{
    // Both are looked up before either is added, so the plan never holds half a pair.
    if (!vk_require_has(exts, n, a) || !vk_require_has(exts, n, b))
        return 0;
    plan_add(p, a);
    plan_add(p, b);
    return 1;
}

// Without bit 0 of fsr3_libraries nothing is added. The derivatives do not depend on the vendor,
// the other two do, and the 8-bit floats are tried only once the cooperative matrix is in. Flags
// not reached keep the 0 from the memset in vk_ext_plan.
static void plan_fsr(VkExtPlan *p, const VkExtensionProperties *exts, int n, uint32_t vendor,
                     int fsr3_libraries)
{
    if (!(fsr3_libraries & 1))
        return;
    p->derivatives = plan_try(p, exts, n, "VK_KHR_compute_shader_derivatives");
    if (vendor != 0x1002)
        return;
    p->cooperative_matrix = plan_try(p, exts, n, "VK_KHR_cooperative_matrix");
    if (p->cooperative_matrix)
        p->float8 = plan_try(p, exts, n, "VK_EXT_shader_float8");
    rt_log("vk: for FSR 4: cooperative matrix %d, 8-bit floats %d, compute derivatives %d",
           p->cooperative_matrix, p->float8, p->derivatives);
}

// Fills names in the order of the calls and sets one flag per optional feature, so later code can
// test the flag instead of searching the names. The names point to constants and need no freeing.
void vk_ext_plan(const VkExtensionProperties *exts, int n, uint32_t vendor, int fsr3_libraries,
                 VkExtPlan *p)
{
    memset(p, 0, sizeof *p);
    for (const char *ext : vk_require_ext)
        plan_add(p, ext);
    p->host_import = plan_try(p, exts, n, HOST_IMPORT_EXT);
    p->custom_border_color = plan_try(p, exts, n, "VK_EXT_custom_border_color");
    p->eds = plan_try(p, exts, n, "VK_EXT_extended_dynamic_state");
    p->eds2 = plan_try(p, exts, n, "VK_EXT_extended_dynamic_state2");
    p->eds3 = plan_try(p, exts, n, "VK_EXT_extended_dynamic_state3");
    p->vertex_input_dynamic_state = plan_try(p, exts, n, "VK_EXT_vertex_input_dynamic_state");
    p->conditional_rendering = plan_try(p, exts, n, "VK_EXT_conditional_rendering");
    p->transform_feedback = plan_try(p, exts, n, "VK_EXT_transform_feedback");
    p->provoking_vertex = plan_try(p, exts, n, "VK_EXT_provoking_vertex");
    p->robustness2 = plan_try(p, exts, n, "VK_EXT_robustness2");
    p->device_fault = plan_try(p, exts, n, "VK_EXT_device_fault");
    p->fragment_shader_interlock = plan_try(p, exts, n, "VK_EXT_fragment_shader_interlock");
    p->feedback_loop = plan_pair(p, exts, n, "VK_EXT_attachment_feedback_loop_layout",
                                 "VK_KHR_dynamic_rendering_local_read");
    p->memory_budget = plan_try(p, exts, n, "VK_EXT_memory_budget");
    plan_fsr(p, exts, n, vendor, fsr3_libraries);
    p->buffer_marker = plan_try(p, exts, n, "VK_AMD_buffer_marker");
    // Last, so that dropping the pair when libraries are not used drops the last two names.
    p->pipeline_library =
        plan_pair(p, exts, n, "VK_KHR_pipeline_library", "VK_EXT_graphics_pipeline_library");
}
