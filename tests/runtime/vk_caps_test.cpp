// Capabilities: the decisions as tables over invented devices, and what lavapipe gives under
// each override key.
#include <string>

#include <gtest/gtest.h>

#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

// The override counts only when the whole string is a number, a power of two and larger than the
// device's own alignment; otherwise the device value stands. The base follows the prefix, so
// "0x100" and "0400" both give 256. With a device at 16, "48" fails as no power of two, "8" is too
// small, and "256x" and "-256" are refused outright rather than read in part.
TEST(VkCaps, StorageAlignmentOverride)
{
    const struct {
        uint32_t device;
        const char *text;
        uint32_t in_use;
    } cases[] = {
        {16, "256", 256}, {16, "0x100", 256}, {16, "0400", 256}, {16, "48", 16},
        {16, "8", 16},    {16, "16", 16},     {16, "0", 16},     {16, "abc", 16},
        {16, "256x", 16}, {16, "-256", 16},   {16, nullptr, 16}, {4, nullptr, 4},
        {4, "64", 64},    {64, "32", 64},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_caps_storage_alignment(c.device, c.text), c.in_use)
            << c.device << " " << (c.text ? c.text : "unset");
}

// Pinning is all or nothing: the result is the full mask of required stages or 0. It needs size
// control, the pin switch and min <= b <= max with both ends included, so 32 passes on a 32-32
// device while 64 does not.
TEST(VkCaps, SubgroupPinStages)
{
    const VkShaderStageFlags required = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const struct {
        int control, pin;
        uint32_t min, max, b;
        VkShaderStageFlags stages;
    } cases[] = {
        {1, 1, 8, 64, 32, required}, // a device that runs 8 to 64
        {1, 1, 32, 32, 64, 0},       // 64 asked of a device whose maximum is 32
        {1, 1, 32, 64, 16, 0},       // below the minimum
        {1, 1, 32, 32, 32, required}, {0, 1, 8, 64, 32, 0}, // no size control
        {1, 0, 8, 64, 32, 0},                               // pinning switched off
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_caps_pin_stages(c.control, c.pin, c.min, c.max, c.b, required), c.stages)
            << c.min << "-" << c.max << " asked " << c.b;
}

// The same 32 bits split differently by vendor id. 0x8086 takes everything above bit 14 as the
// first number and the low 14 bits as the second; 0x10DE uses fields of 10, 8, 8 and 6 bits; the
// other two rows follow the Vulkan layout. Read the Vulkan way, the first row would come out as
// 0.405.2018 instead of 101.6114.
TEST(VkCaps, DriverVersionAsTheVendorWritesIt)
{
    const struct {
        uint32_t vendor, raw;
        const char *text;
    } cases[] = {
        {0x8086, (101u << 14) | 6114, "101.6114"},
        {0x10DE, (550u << 22) | (120u << 14) | (3u << 6) | 1, "550.120.3.1"},
        {0x1002, VK_MAKE_API_VERSION(0, 2, 0, 302), "2.0.302"},
        {0x10005, 1, "0.0.1"},
    };
    for (const auto &c : cases) {
        char text[48];
        vk_caps_driver_version(c.vendor, c.raw, text, sizeof text);
        EXPECT_STREQ(text, c.text) << std::hex << c.vendor;
    }
}

TEST(VkCapsThreads, LavapipeDefaults)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_caps.float64, 1);
        EXPECT_EQ(vk_caps.sbuf_align, 16u);
        EXPECT_EQ(vk_ctx()->props.limits.minStorageBufferOffsetAlignment, 16u);
        EXPECT_EQ(vk_caps.sg_size, 32u);
        // The wanted size of 32 stays in sg_size although it lies outside the device's 8-8 range;
        // only the stage mask drops to 0.
        EXPECT_EQ(vk_caps.sg_pin_stages, 0u) << "lavapipe runs subgroups of 8 only";
        EXPECT_EQ(vk_caps.gpl, 1);
        EXPECT_EQ(vk_caps.amd + vk_caps.amd_sc + vk_caps.nvidia, 0);
        vk_shutdown();
        // vk_caps is still readable here, while everything taken from vk_ctx() is read before the
        // shutdown.
        EXPECT_EQ(vk_caps.gpl, 1) << "kept after a shutdown";
    });
    EXPECT_TRUE(ran_clean(r));
    // Each string ends in a newline, so nothing may be appended to these log lines unnoticed.
    // Stages 0x30 are fragment (0x10) and compute (0x20).
    for (const char *line : {
             "vk caps: gather coordinates biased for 8 sub-texel bits (ZYQ_GATHER_BIAS)\n",
             "vk caps: subgroup size 8, stages 0xf0, ops 0x6ff; size control 1 (8-8, required "
             "stages 0x30)\n",
             "vk caps: shaderFloat64 1 (enabled 1), storage buffer offset alignment 16 (device "
             "16), uniform 16, maxPushDescriptors 32, provoking vertex ext 1 last 1\n",
             "vk caps: ext index_type_uint8 khr 1 ext 1, attachment_feedback_loop_layout 1 "
             "dynamic_state 1, graphics_pipeline_library 1; depth attachment D16 y D24S8 y X8D24 "
             "y D32 y D32S8 y\n",
             "vk caps: gpl yes fast-link yes (graphicsPipelineLibrary 1)\n",
             "vk caps: fallbacks: float64 native, storage buffers rounded down to 16, subgroup "
             "pin 32 on stages 0, translator subgroup vs/fs/cs 8/8/8\n",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("vk caps: llvmpipe"), std::string::npos) << r.err;
    // The match stops right after "Mesa ", which leaves the driver's version free to change.
    EXPECT_NE(r.err.find(", vendor 0x10005 device 000000, driver llvmpipe \"Mesa "),
              std::string::npos)
        << r.err;
}

TEST(VkCapsThreads, OverrideKeysOnLavapipe)
{
    // What lavapipe gives unless a case says otherwise.
    struct Want {
        int float64 = 1;
        uint32_t sbuf_align = 16;
        uint32_t sg_size = 32;
        VkShaderStageFlags sg_pin_stages = 0;
        int gpl = 1;
        // An accepted alignment override must show up here as well as in sbuf_align, so both
        // fields change together in the 256 case.
        uint32_t props_alignment = 16; // VkCtx.props.limits.minStorageBufferOffsetAlignment
    };
    const struct {
        Setting setting;
        // A fragment looked for anywhere in the log. The comma closing "on stages 0," matters:
        // without it the text would also match "on stages 0x30".
        const char *line;
        // Cases name just the fields that differ from the defaults, in declaration order as C++
        // demands.
        Want want;
    } cases[] = {
        {{"ZYQ_VK_SSBO_ALIGN", "256"},
         "storage buffers rounded down to 256",
         {.sbuf_align = 256, .props_alignment = 256}},
        {{"ZYQ_VK_SSBO_ALIGN", "48"}, "alignment 16 (device 16)", {}},
        {{"ZYQ_VK_SSBO_ALIGN", "8"}, "alignment 16 (device 16)", {}},
        {{"ZYQ_VK_NO_FLOAT64", "0x1"}, "vk caps: fallbacks: float64 softfloat64", {.float64 = 0}},
        {{"ZYQ_VK_NO_FLOAT64", "0"}, "shaderFloat64 1 (enabled 1)", {}},
        {{"ZYQ_VK_SUBGROUP", "8"},
         "subgroup pin 8 on stages 0x30, translator subgroup vs/fs/cs 8/8/8",
         {.sg_size = 8, .sg_pin_stages = 0x30}},
        {{"ZYQ_VK_SUBGROUP", "64"}, "subgroup pin 64 on stages 0,", {.sg_size = 64}},
        {{"ZYQ_VK_SUBGROUP_PIN", "0"}, "subgroup pin 32 on stages 0,", {}},
        {{"ZYQ_GPL", "0"},
         "vk caps: gpl no fast-link yes (graphicsPipelineLibrary 1, off by ZYQ_GPL=0)",
         {.gpl = 0}},
        {{"ZYQ_GPL", "1"}, "vk caps: gpl yes", {}},
        {{"ZYQ_VK_HIDE_EXT", "VK_EXT_graphics_pipeline_library"},
         "vk caps: gpl no fast-link no (graphicsPipelineLibrary 0)\n",
         {.gpl = 0}},
        {{"ZYQ_GATHER_BIAS", "3"}, "vk caps: gather coordinates biased for 3 sub-texel bits", {}},
    };
    for (const auto &c : cases) {
        // Every case gets its own run with a single setting. The lambda holds the case by
        // reference, which works because the run is over before the loop moves on.
        ChildResult r = run_on_device({c.setting}, [&] {
            ASSERT_EQ(vk_init(), 1);
            EXPECT_EQ(vk_caps.float64, c.want.float64);
            EXPECT_EQ(vk_caps.sbuf_align, c.want.sbuf_align);
            EXPECT_EQ(vk_caps.sg_size, c.want.sg_size);
            EXPECT_EQ(vk_caps.sg_pin_stages, c.want.sg_pin_stages);
            EXPECT_EQ(vk_caps.gpl, c.want.gpl);
            EXPECT_EQ(vk_ctx()->props.limits.minStorageBufferOffsetAlignment,
                      c.want.props_alignment);
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.setting.key << "=" << c.setting.value;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.line << "\n" << r.err;
    }

    // Zero turns the bias off and its log line must be absent, which the table above cannot
    // express since it searches for text that is present.
    ChildResult r = run_on_device({{"ZYQ_GATHER_BIAS", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_shutdown();
    });
    // A run that died early would also lack the line, so the absence below means something only
    // together with this check.
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(r.err.find("gather coordinates biased"), std::string::npos) << r.err;
}
