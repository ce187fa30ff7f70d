// Device requirements, the choice among devices and the plan of optional extensions, over
// descriptions of lavapipe and of invented discrete, integrated and older devices.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk_require.h"

namespace
{

// Runs the device check, the device choice and the extension plan on hand-made data, so none of
// the tests creates a Vulkan instance. The factory functions build a Device that passes the check,
// and a test then takes away or adds the one property it is about. For the check and the choice
// the data goes through desc() into a VkDeviceDesc, by way of lacks_of() and pick(), while
// plan_of() hands over just the extension list, a vendor id and a flag. The results are compared
// by name, by index and by the text logged to stderr, so the order of names and the exact wording
// of log lines count too.
const VkQueueFlags GCT = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;

// A device as a test invents it; desc() points into it.
struct Device {
    std::string name;
    uint32_t api = VK_MAKE_API_VERSION(0, 1, 3, 280);
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::vector<VkExtensionProperties> exts;
    // Makes desc() report an extension count of -1 while the list itself stays filled, which
    // stands for a failed query rather than an empty list.
    bool exts_unreadable = false;
    VkPhysicalDeviceFeatures core = {};
    VkPhysicalDeviceVulkan12Features v12 = {};
    VkPhysicalDeviceVulkan13Features v13 = {};
    VkPhysicalDeviceDepthClipControlFeaturesEXT depth_clip = {};
    std::vector<VkQueueFamilyProperties> families;
    // Runs parallel to families: entry i tells whether family i can present. It holds bytes rather
    // than bool because desc() needs data(), which std::vector<bool> doesn't offer.
    std::vector<uint8_t> presentable;

    // Starts from a device that lacks nothing as long as ext_names holds the required extensions:
    // the features the check looks at are on, and one family does graphics, compute, transfer and
    // present. A test can thus switch off a single thing and expect a single complaint.
    Device(std::string device_name, VkPhysicalDeviceType device_type,
           std::vector<const char *> ext_names)
        : name(std::move(device_name)), type(device_type)
    {
        for (const char *e : ext_names)
            add_ext(e);
        core.shaderStorageImageWriteWithoutFormat = core.shaderInt64 = core.samplerAnisotropy =
            core.independentBlend = core.geometryShader = core.textureCompressionBC = VK_TRUE;
        v12.timelineSemaphore = VK_TRUE;
        v13.dynamicRendering = v13.synchronization2 = VK_TRUE;
        depth_clip.depthClipControl = VK_TRUE;
        add_family(GCT, 1, true);
    }

    void add_ext(const char *e)
    {
        VkExtensionProperties p = {};
        // The struct was zeroed and the copy stops one byte short, so the name stays terminated
        // even if it is cut.
        strncpy(p.extensionName, e, sizeof p.extensionName - 1);
        exts.push_back(p);
    }

    void drop_ext(const char *e)
    {
        for (size_t i = 0; i < exts.size(); i++)
            if (strcmp(exts[i].extensionName, e) == 0)
                exts.erase(exts.begin() + (long)i--);
    }

    // Pushes to both lists so that they stay in step; a family added to families alone would have
    // no present flag of its own.
    void add_family(VkQueueFlags flags, uint32_t count, bool present)
    {
        VkQueueFamilyProperties f = {};
        f.queueFlags = flags;
        f.queueCount = count;
        families.push_back(f);
        presentable.push_back(present);
    }

    // The result borrows the name and the three arrays, so the Device must outlive it and must not
    // grow its lists in between, since a push_back may move their storage. The feature structs are
    // copied, so later changes to them don't show in an earlier description.
    VkDeviceDesc desc() const
    {
        VkDeviceDesc d = {};
        d.name = name.c_str();
        d.api = api;
        d.type = type;
        d.exts = exts.data();
        d.n_exts = exts_unreadable ? -1 : (int)exts.size();
        d.core = core;
        d.v12 = v12;
        d.v13 = v13;
        d.depth_clip = depth_clip;
        d.families = families.data();
        d.n_families = (uint32_t)families.size();
        d.presentable = presentable.data();
        return d;
    }
};

// The order matters: the tests expect missing extensions and the start of an extension plan in
// this same order.
const std::vector<const char *> REQUIRED = {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                            "VK_EXT_depth_clip_control"};

std::vector<const char *> with_required(std::vector<const char *> more)
{
    std::vector<const char *> all = REQUIRED;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// What lavapipe of Mesa 25 reports, as far as start-up reads it.
Device lavapipe()
{
    // Carries 19 extensions, the 3 required ones and 16 more. VK_KHR_compute_shader_derivatives is
    // among them so that the plan test can show it being left out when fsr3 is 0.
    Device d("llvmpipe (LLVM 19.1.7, 256 bits)", VK_PHYSICAL_DEVICE_TYPE_CPU,
             with_required({"VK_EXT_external_memory_host", "VK_EXT_custom_border_color",
                            "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state2",
                            "VK_EXT_extended_dynamic_state3", "VK_EXT_vertex_input_dynamic_state",
                            "VK_EXT_conditional_rendering", "VK_EXT_transform_feedback",
                            "VK_EXT_provoking_vertex", "VK_EXT_robustness2",
                            "VK_EXT_attachment_feedback_loop_layout",
                            "VK_KHR_dynamic_rendering_local_read", "VK_EXT_memory_budget",
                            "VK_KHR_compute_shader_derivatives", "VK_KHR_pipeline_library",
                            "VK_EXT_graphics_pipeline_library"}));
    d.api = VK_MAKE_API_VERSION(0, 1, 4, 305);
    return d;
}

Device discrete(const char *name = "NVIDIA GeForce RTX 4070")
{
    Device d(name, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
             with_required({"VK_EXT_external_memory_host", "VK_EXT_device_fault",
                            "VK_EXT_fragment_shader_interlock", "VK_EXT_memory_budget"}));
    // The constructor has already added a general family; without clearing both lists it would
    // stay at index 0 and shift the three families below by one.
    d.families.clear();
    d.presentable.clear();
    d.add_family(GCT, 16, true);
    d.add_family(VK_QUEUE_TRANSFER_BIT, 2, false);
    d.add_family(VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 8, false);
    return d;
}

Device integrated()
{
    return Device("Intel(R) UHD Graphics 770 (ADL-S GT1)", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                  with_required({"VK_EXT_external_memory_host"}));
}

// Returns the names as std::string copies, which compare by content and stay valid once desc and l
// are gone.
std::vector<std::string> lacks_of(const Device &d)
{
    VkDeviceDesc desc = d.desc();
    VkLacks l;
    vk_require_check(&desc, &l);
    // The two counts part only when there are more lacks than VkLacks keeps; equality here shows
    // that the returned list is complete.
    EXPECT_EQ(l.count, l.kept);
    return std::vector<std::string>(l.names, l.names + l.kept);
}

using Names = std::vector<std::string>;

// The choice over the devices, with the log lines it wrote.
int pick(const std::vector<Device> &devices, int index = -1, const char *name = nullptr,
         std::string *log = nullptr)
{
    std::vector<VkDeviceDesc> descs;
    for (const Device &d : devices)
        descs.push_back(d.desc());
    // Only one stderr capture can run at a time, so each one is ended by GetCapturedStderr()
    // before another starts. Nothing that can leave early may come between the two calls.
    testing::internal::CaptureStderr();
    int chosen = vk_pick_device(descs.data(), (uint32_t)descs.size(), index, name);
    std::string text = testing::internal::GetCapturedStderr();
    if (log)
        *log = text;
    return chosen;
}

} // namespace

TEST(VkRequire, WhatEachDeviceLacks)
{
    EXPECT_EQ(lacks_of(lavapipe()), Names{});
    EXPECT_EQ(lacks_of(discrete()), Names{});
    EXPECT_EQ(lacks_of(integrated()), Names{});

    Device old = integrated();
    old.api = VK_MAKE_API_VERSION(0, 1, 2, 198);
    old.drop_ext("VK_KHR_push_descriptor");
    old.v13 = {}; // a 1.2 device has no such structure: its features are not read at all
    EXPECT_EQ(lacks_of(old), (Names{"Vulkan 1.3", "VK_KHR_push_descriptor"}));

    // With the extension gone and its feature off, only the extension is named; the missing
    // feature would be a second complaint about the same cause. The next case keeps the extension,
    // and there the feature is named.
    Device no_clip = discrete();
    no_clip.drop_ext("VK_EXT_depth_clip_control");
    no_clip.depth_clip.depthClipControl = VK_FALSE;
    EXPECT_EQ(lacks_of(no_clip), Names{"VK_EXT_depth_clip_control"});

    Device clip_off = discrete();
    clip_off.depth_clip.depthClipControl = VK_FALSE;
    EXPECT_EQ(lacks_of(clip_off), Names{"depthClipControl"});

    // An unreadable list counts as having none of the required extensions, though the entries are
    // still in the array. The features are still on, so nothing else is named.
    Device unreadable = lavapipe();
    unreadable.exts_unreadable = true;
    EXPECT_EQ(lacks_of(unreadable),
              (Names{"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_depth_clip_control"}));

    Device bare = discrete();
    bare.v12 = {};
    bare.v13 = {};
    bare.core = {};
    bare.depth_clip = {};
    // The only family left computes but has no graphics, which gives the last name in the list.
    // The extensions and the 1.3 version remain, so the other names are all features.
    bare.families = {{VK_QUEUE_COMPUTE_BIT, 4, 0, {1, 1, 1}}};
    EXPECT_EQ(lacks_of(bare),
              (Names{"timelineSemaphore", "dynamicRendering", "synchronization2",
                     "shaderStorageImageWriteWithoutFormat", "depthClipControl", "shaderInt64",
                     "samplerAnisotropy", "independentBlend", "geometryShader",
                     "textureCompressionBC", "a graphics and compute queue family"}));
}

TEST(VkRequire, LacksKeepTwentyFourNamesAndCountTheRest)
{
    VkLacks l = {};
    std::vector<std::string> names;
    // All strings are built before the first is noted, so growth of the vector can't move a string
    // whose pointer has been handed over.
    for (int i = 0; i < 30; i++)
        names.push_back("lack " + std::to_string(i));
    for (const std::string &n : names)
        vk_require_note(&l, n.c_str());
    // Of 30 notes the first 24 are kept, at indexes 0 to 23, while count goes on to 30.
    EXPECT_EQ(l.kept, VK_REQUIRE_KEPT);
    EXPECT_EQ(l.count, 30);
    EXPECT_STREQ(l.names[23], "lack 23");
}

TEST(VkPick, ScoresAndFilters)
{
    // Expected choices for an index and a name filter, where chosen is a position in devices.
    // Without filters a discrete device beats an integrated one, which beats a CPU, and the first
    // wins a tie. Filters narrow the choice together: index 0 with name "B" gives -1, because
    // device 0 is "A". A name matches as a part of the device name in either case, so "uhd
    // graphics" finds "Intel(R) UHD Graphics 770 (ADL-S GT1)".
    struct Case {
        const char *what;
        std::vector<Device> devices;
        int index;
        const char *name;
        int chosen;
    } cases[] = {
        {"lavapipe alone", {lavapipe()}, -1, nullptr, 0},
        {"discrete before integrated", {integrated(), discrete()}, -1, nullptr, 1},
        {"integrated before a CPU", {lavapipe(), integrated()}, -1, nullptr, 1},
        {"the first of equals", {discrete("A"), discrete("B")}, -1, nullptr, 0},
        {"the index wins", {discrete("A"), discrete("B")}, 1, nullptr, 1},
        {"an index over a better type", {lavapipe(), discrete()}, 0, nullptr, 0},
        {"the index alone counts", {discrete("A"), discrete("B")}, 0, "B", -1},
        {"a name in another case", {discrete(), integrated()}, -1, "uhd graphics", 1},
        {"an empty name filters nothing", {integrated(), discrete()}, -1, "", 1},
        {"no device of that name", {discrete(), integrated()}, -1, "Radeon", -1},
        {"an index past the devices", {discrete()}, 3, nullptr, -1},
        {"nothing", {}, -1, nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pick(c.devices, c.index, c.name), c.chosen) << c.what;

    Device nameless = discrete("");
    EXPECT_EQ(pick({nameless}, -1, "x"), -1) << "an empty device name never matches";
}

TEST(VkPick, LogsEveryDeviceAndWhyOneIsLeftOut)
{
    Device old = discrete("Old GPU");
    old.api = VK_MAKE_API_VERSION(0, 1, 2, 0);
    Device headless = discrete("Headless GPU");
    // All three families lose presentation, so the device passes on extensions and features and is
    // skipped for its queues alone.
    headless.presentable = {0, 0, 0};
    // Missing host memory import costs a log line, not the device. Being integrated, it wins here
    // only because both discrete devices are skipped.
    Device no_import = integrated();
    no_import.drop_ext("VK_EXT_external_memory_host");
    std::string log;
    EXPECT_EQ(pick({old, headless, no_import}, -1, nullptr, &log), 2);
    EXPECT_NE(log.find("vk: gpu 0: Old GPU (type 2, api 1.2.0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: gpu 0 skipped: lacks Vulkan 1.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: gpu 1 skipped: no graphics+compute+present queue family\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("vk: gpu 2: no VK_EXT_external_memory_host; CPU-visible pools will be "
                       "shadow copies\n"),
              std::string::npos)
        << log;

    EXPECT_EQ(pick({discrete("A"), discrete("B")}, 1, nullptr, &log), 1);
    EXPECT_NE(log.find("vk: gpu 0: A (type 2, api 1.3.280)"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: gpu 1: B (type 2, api 1.3.280)"), std::string::npos) << log;

    // The single device is too old, so each pick fails and the final line depends on the filter in
    // use. With both an index and a name, as in the first entry, the line speaks of the index.
    const struct {
        int index;
        const char *name;
        const char *line;
    } failures[] = {
        {4, "x", "vk: ZYQ_GPU_INDEX=4 is not usable (see above)\n"},
        {-1, "Radeon", "vk: no usable gpu matches ZYQ_GPU_NAME=Radeon (see above)\n"},
        {-1, nullptr,
         "vk: no device with Vulkan 1.3 and the required extensions and features "
         "(see above)\n"},
    };
    for (const auto &f : failures) {
        EXPECT_EQ(pick({old}, f.index, f.name, &log), -1);
        EXPECT_NE(log.find(f.line), std::string::npos) << log;
    }
}

TEST(VkRequire, TheFirstPresentableGraphicsComputeFamily)
{
    Device d = discrete();
    // Must come before add_family(), which appends the matching flag: the flags become 0, 0, 0, 1
    // and the answer is index 3. Family 0 has the right queue flags but can't present, so it is
    // passed over.
    d.presentable = {0, 0, 0};
    d.add_family(GCT, 2, true);
    // Taken after the last change to d, because add_family() may move the arrays that the
    // description points to.
    VkDeviceDesc desc = d.desc();
    EXPECT_EQ(vk_require_gfx_family(&desc), 3);
}

// --- optional extensions -----------------------------------------------------------------------

namespace
{

Names plan_names(const VkExtPlan &p)
{
    return Names(p.names, p.names + p.n);
}

// Looks at extension names only; the feature bits of the Device play no part. Callers pass
// temporaries and read the plan's names afterwards, so those names must not point into the
// Device's own extension array.
VkExtPlan plan_of(const Device &d, uint32_t vendor = 0x10005, int fsr3 = 0)
{
    VkExtPlan p;
    vk_ext_plan(d.exts.data(), (int)d.exts.size(), vendor, fsr3, &p);
    return p;
}

} // namespace

TEST(VkExtPlan, LavapipeGetsEveryOptionalExtensionItHas)
{
    VkExtPlan p = plan_of(lavapipe());
    EXPECT_EQ(plan_names(p),
              (Names{"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_depth_clip_control",
                     "VK_EXT_external_memory_host", "VK_EXT_custom_border_color",
                     "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state2",
                     "VK_EXT_extended_dynamic_state3", "VK_EXT_vertex_input_dynamic_state",
                     "VK_EXT_conditional_rendering", "VK_EXT_transform_feedback",
                     "VK_EXT_provoking_vertex", "VK_EXT_robustness2",
                     "VK_EXT_attachment_feedback_loop_layout",
                     "VK_KHR_dynamic_rendering_local_read", "VK_EXT_memory_budget",
                     "VK_KHR_pipeline_library", "VK_EXT_graphics_pipeline_library"}));
    EXPECT_TRUE(p.host_import && p.custom_border_color && p.eds && p.eds2 && p.eds3 &&
                p.vertex_input_dynamic_state && p.conditional_rendering && p.transform_feedback &&
                p.provoking_vertex && p.robustness2 && p.feedback_loop && p.memory_budget &&
                p.pipeline_library);
    EXPECT_FALSE(p.device_fault || p.fragment_shader_interlock || p.buffer_marker ||
                 p.derivatives || p.cooperative_matrix || p.float8);
}

// Drops one half of a pair at a time and expects the shared flag to be off. The plan then shrinks
// by two names, from 18 to 16, since the half that is still present is of no use alone.
TEST(VkExtPlan, PairsNeedBothHalves)
{
    const struct {
        const char *dropped;
        int VkExtPlan::*flag;
    } cases[] = {
        {"VK_EXT_attachment_feedback_loop_layout", &VkExtPlan::feedback_loop},
        {"VK_KHR_dynamic_rendering_local_read", &VkExtPlan::feedback_loop},
        {"VK_KHR_pipeline_library", &VkExtPlan::pipeline_library},
        {"VK_EXT_graphics_pipeline_library", &VkExtPlan::pipeline_library},
    };
    for (const auto &c : cases) {
        Device d = lavapipe();
        d.drop_ext(c.dropped);
        VkExtPlan p = plan_of(d);
        EXPECT_EQ(p.*c.flag, 0) << c.dropped;
        EXPECT_EQ(plan_of(lavapipe()).n - 2, p.n) << c.dropped << ": the other half stays out";
    }
}

TEST(VkExtPlan, FidelityFxExtensionsOnlyWithItsLibrary)
{
    Device amd = discrete("AMD Radeon RX 9070");
    amd.add_ext("VK_KHR_compute_shader_derivatives");
    amd.add_ext("VK_KHR_cooperative_matrix");
    amd.add_ext("VK_EXT_shader_float8");
    amd.add_ext("VK_AMD_buffer_marker");

    // With the flag at 0 the three extensions stay out although the device lists them. The buffer
    // marker doesn't depend on that flag and is planned either way.
    VkExtPlan without = plan_of(amd, 0x1002, 0);
    EXPECT_FALSE(without.derivatives || without.cooperative_matrix || without.float8);
    EXPECT_TRUE(without.buffer_marker);

    testing::internal::CaptureStderr();
    VkExtPlan with = plan_of(amd, 0x1002, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(with.derivatives && with.cooperative_matrix && with.float8);
    EXPECT_EQ(plan_names(with).back(), "VK_AMD_buffer_marker");
    EXPECT_NE(log.find("vk: for FSR 4: cooperative matrix 1, 8-bit floats 1, compute "
                       "derivatives 1\n"),
              std::string::npos)
        << log;

    amd.drop_ext("VK_KHR_cooperative_matrix");
    VkExtPlan no_matrix = plan_of(amd, 0x1002, 1);
    EXPECT_FALSE(no_matrix.cooperative_matrix || no_matrix.float8)
        << "8-bit floats only come with the cooperative matrix";

    // Uses the same device under another vendor id: the compute derivatives are still planned, but
    // the log must not mention FSR 4.
    testing::internal::CaptureStderr();
    VkExtPlan nvidia = plan_of(amd, 0x10DE, 1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(nvidia.derivatives);
    EXPECT_FALSE(nvidia.cooperative_matrix || nvidia.float8);
    EXPECT_EQ(log.find("FSR 4"), std::string::npos) << "the FSR 4 line is AMD's alone";
}
