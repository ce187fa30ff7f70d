// What a physical device must offer to be chosen, what it may offer besides, and the choice
// among the devices: functions of a plain description of each device, so that device start-up
// (runtime/vk_device) and its tests see the same decisions.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// ---------------------------------------------------------------------------------------------
// Requirements
// ---------------------------------------------------------------------------------------------

enum { VK_REQUIRE_EXTS = 3, VK_REQUIRE_KEPT = 24 };

// The device extensions every chosen device has, in the order they are enabled.
extern const char *const vk_require_ext[VK_REQUIRE_EXTS];

// What a device lacks: the first VK_REQUIRE_KEPT names, and how many there were in all.
typedef struct VkLacks {
    const char *names[VK_REQUIRE_KEPT];
    int kept;
    int count;
} VkLacks;

// n < 0 stands for a list that could not be read, which has nothing.
int vk_require_has(const VkExtensionProperties *exts, int n, const char *name);
void vk_require_note(VkLacks *l, const char *name);
// Notes each required feature that is 0, in the order of the start-up check; depth_clip is NULL
// when the device lacks its extension (which is a lack of its own).
void vk_require_features_missing(const VkPhysicalDeviceFeatures *core,
                                 const VkPhysicalDeviceVulkan12Features *v12,
                                 const VkPhysicalDeviceVulkan13Features *v13,
                                 const VkPhysicalDeviceDepthClipControlFeaturesEXT *depth_clip,
                                 VkLacks *l);

// One physical device as the choice sees it. The feature structures count only for a device of
// API 1.3 or higher (their pNext is not followed).
typedef struct VkDeviceDesc {
    const char *name;
    uint32_t api;
    VkPhysicalDeviceType type;
    const VkExtensionProperties *exts; // after ZYQ_VK_HIDE_EXT
    int n_exts;                        // < 0 when the list could not be read
    VkPhysicalDeviceFeatures core;
    VkPhysicalDeviceVulkan12Features v12;
    VkPhysicalDeviceVulkan13Features v13;
    VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip;
    const VkQueueFamilyProperties *families;
    uint32_t n_families;
    const uint8_t *presentable; // per family: the window system can present from it
} VkDeviceDesc;

// Everything the device lacks, in order: the API version, the required extensions, the
// required features, a graphics and compute family.
void vk_require_check(const VkDeviceDesc *d, VkLacks *out);
// The first family with graphics and compute that can present, or -1.
int vk_require_gfx_family(const VkDeviceDesc *d);

// ---------------------------------------------------------------------------------------------
// The choice
// ---------------------------------------------------------------------------------------------

// Logs a line for every device and the reasons each one is left out, and returns the index of
// the device taken: the best score (100 for the index filter's device, then discrete 3,
// integrated 2, others 1; the first of equals). -1, with the reason logged, when none qualifies.
// index_filter < 0 and an empty or NULL name_filter filter nothing; the name filter matches
// any part of the name, without regard to case.
int vk_pick_device(const VkDeviceDesc *devs, uint32_t n, int index_filter, const char *name_filter);

// ---------------------------------------------------------------------------------------------
// Optional extensions
// ---------------------------------------------------------------------------------------------

enum { VK_EXT_PLAN_MAX = 32 };

// The extensions device creation enables, in order, and what they give.
typedef struct VkExtPlan {
    const char *names[VK_EXT_PLAN_MAX];
    uint32_t n;
    int host_import;
    int custom_border_color;
    int eds;
    int eds2;
    int eds3;
    int vertex_input_dynamic_state;
    int conditional_rendering;
    int transform_feedback;
    int provoking_vertex;
    int robustness2;
    int device_fault;
    int fragment_shader_interlock;
    int feedback_loop; // attachment feedback loop layout with dynamic rendering local read
    int memory_budget;
    int derivatives;        // compute shader derivatives, for AMD's FidelityFX library
    int cooperative_matrix; // for FSR 4 on AMD
    int float8;             // for FSR 4 on AMD
    int buffer_marker;
    int pipeline_library; // the graphics pipeline library pair; always the last two names
} VkExtPlan;

// The plan for a device of that vendor whose extensions are exts (already filtered), with the
// flags of vk_fsr3_libraries.
void vk_ext_plan(const VkExtensionProperties *exts, int n, uint32_t vendor, int fsr3_libraries,
                 VkExtPlan *out);
