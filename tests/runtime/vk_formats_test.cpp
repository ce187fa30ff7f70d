// The format table: its rows and ASTC footprints without a device, checked against the NVN
// storage layout's own format table and Vulkan's format traits; then every row's support on
// lavapipe.
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "runtime/tex.h"
#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Compared for equality with the table's need field, so a bit added to a row's needs has to be
// added here too. A colour or ASTC row needs SAMPLED alone, 0xC001. A row with depth or stencil
// needs both masks, 0xC201.
const VkFormatFeatureFlags SAMPLED = 0xC001;
const VkFormatFeatureFlags ATTACHMENT = 0x200;

// The three reasons are matched by their full text, so rewording one in the table means rewording
// it here.
const char REFUSED_NONE[] = "NVN_FORMAT_NONE";
const char REFUSED_RANGE[] = "not an NVN format";
const char REFUSED_I2F[] = "integer storage sampled as float (UI2F/I2F): Vulkan has no such "
                           "format, needs a shader-side conversion";

// Holds only while the ASTC numbers are contiguous, the sRGB ones last;
// AstcFootprintsWithoutADevice walks the same range.
bool is_astc(int f)
{
    return f >= NVN_FORMAT_RGBA_ASTC_4x4 && f <= NVN_FORMAT_RGBA_ASTC_12x12_SRGB;
}

// 81 to 104 is 24 numbers, and 107 and 108 make 26, the figure EveryRowHoldsItsNvnFormat subtracts
// from its total. 105 and 106 lie between the two groups and are accepted formats.
bool is_i2f(int f)
{
    return (f >= 81 && f <= 104) || f == 107 || f == 108;
}

TexVkFormat format_of(int nvn)
{
    TexVkFormat f;
    memset(&f, 0xAB, sizeof f); // every field must be cleared first
    tex_vk_format(nvn, &f);
    return f;
}

// Joins the four channel selectors without a separator, which stays unambiguous only while each is
// a single digit. "0000" is a row whose four selectors are all 0.
std::string swizzle(const TexVkFormat &f)
{
    return std::to_string(f.chan[0]) + std::to_string(f.chan[1]) + std::to_string(f.chan[2]) +
           std::to_string(f.chan[3]);
}

} // namespace

// Covers both ends of the valid range (0 and 157, with -1 and 1000 further out) and both ends of
// the integer-as-float run (81 and 104), then the two numbers outside that run.
TEST(VkFormats, RefusedFormatsSayWhy)
{
    const struct {
        int nvn;
        const char *reason;
    } cases[] = {
        {0, REFUSED_NONE},
        {-1, REFUSED_RANGE},
        {157, REFUSED_RANGE},
        {1000, REFUSED_RANGE},
        {NVN_FORMAT_R16_I2F, REFUSED_I2F},
        {81, REFUSED_I2F},
        {104, REFUSED_I2F},
        {107, REFUSED_I2F},
        {108, REFUSED_I2F},
    };
    for (const auto &c : cases) {
        // The struct is read after a return of 0, so a refusal still has to write vk and reason.
        TexVkFormat f;
        EXPECT_EQ(tex_vk_format(c.nvn, &f), 0) << c.nvn;
        EXPECT_EQ(f.vk, 0) << c.nvn;
        ASSERT_NE(f.reason, nullptr) << c.nvn;
        EXPECT_STREQ(f.reason, c.reason) << c.nvn;
        EXPECT_EQ(tex_vk_format_supported(&f), 0);
    }
}

// Every number from 1 to 156 that is no integer-as-float format has a Vulkan format whose block
// holds the NVN format's block: the same footprint and bytes, or a fourth component where three
// are expanded; depth and stencil aspects where the Vulkan format has them.
TEST(VkFormats, EveryRowHoldsItsNvnFormat)
{
    int accepted = 0;
    for (int nvn = 1; nvn < NVN_FORMAT_COUNT; nvn++) {
        TexVkFormat f = format_of(nvn);
        int bw = 0, bh = 0;
        int bpb = nvn_fmt_bpb(nvn, &bw, &bh);
        // Refused rows leave here, before accepted is raised; their reason text is checked in
        // RefusedFormatsSayWhy.
        if (is_i2f(nvn)) {
            EXPECT_EQ(f.vk, 0) << nvn;
            continue;
        }
        ASSERT_NE(f.vk, 0) << nvn << ": " << (f.reason ? f.reason : "");
        accepted++;
        EXPECT_EQ(f.reason, nullptr) << nvn;
        EXPECT_EQ(f.need, SAMPLED | (f.depth || f.stencil ? ATTACHMENT : 0)) << nvn;
        auto vk = (vk::Format)f.vk;
        // ASTC rows stop at the note. Their Vulkan format is RGBA8, with one texel of 4 bytes to a
        // block, which cannot match the 16-byte NVN block that covers up to 12 x 12 texels. Their
        // footprints are checked in AstcFootprintsWithoutADevice.
        if (is_astc(nvn)) {
            EXPECT_EQ(f.note, std::string("no native ASTC: decoded to RGBA8 (vk_astc compute "
                                          "decoder, or tex_astc with JYV_ASTC=cpu)"))
                << nvn;
            continue;
        }
        // Format 53 is the one row outside ASTC whose ideal may differ from the format used: it
        // wants D24S8 and gets D32S8. Another row that uses D32S8 must name it as its ideal as
        // well.
        EXPECT_EQ(f.ideal, f.vk == VK_FORMAT_D32_SFLOAT_S8_UINT && nvn == 53
                               ? VK_FORMAT_D24_UNORM_S8_UINT
                               : f.vk)
            << nvn;
        auto extent = vk::blockExtent(vk);
        EXPECT_EQ((int)extent[0], bw) << nvn;
        EXPECT_EQ((int)extent[1], bh) << nvn;
        int vk_bytes = (int)vk::blockSize(vk);
        if (f.expand_rgb) {
            // Dividing first gives the bytes of one component: 3 bytes for RGB8 become 3 / 3 * 4 =
            // 4, and 12 bytes for a 32-bit triple become 16.
            EXPECT_EQ(vk_bytes, bpb / 3 * 4) << nvn;
        } else if (!f.depth && !f.stencil) {
            // (Depth and stencil images have no storage layout in Vulkan to compare with.)
            EXPECT_EQ(vk_bytes, bpb) << nvn;
        }
        // The aspects are read from the component names in Vulkan's own traits, so
        // D32_SFLOAT_S8_UINT yields both a "D" and an "S" and must set both flags.
        bool vk_depth = false, vk_stencil = false;
        for (uint8_t i = 0; i < vk::componentCount(vk); i++) {
            vk_depth |= strcmp(vk::componentName(vk, i), "D") == 0;
            vk_stencil |= strcmp(vk::componentName(vk, i), "S") == 0;
        }
        EXPECT_EQ(f.depth, vk_depth) << nvn;
        EXPECT_EQ(f.stencil, vk_stencil) << nvn;
    }
    // Expects 130 accepted rows. The total catches a change in the size of the table, which the
    // loop alone would follow without complaint.
    EXPECT_EQ(accepted, 156 - 26);
}

// Pins whole rows by value, where EveryRowHoldsItsNvnFormat checks only that a row agrees with
// itself and with the traits.
TEST(VkFormats, RowsOfNote)
{
    const char T[] = "3-component format: each texel is expanded to 4 components on upload";
    const char X[] = "X format: alpha is sampled as 1 through the view swizzle";
    const char P[] = "16-bit packed format, NVN names components from the least significant bit";
    // The columns expand and alpha_one answer different needs. RGB8 has 3 bytes a texel and must
    // grow to 4, while RGBX8 already has 4 and only its alpha is forced to 1.
    const struct {
        int nvn;
        VkFormat vk, ideal;
        int expand, alpha_one;
        const char *swizzle;
        int depth, stencil;
        const char *note;
    } cases[] = {
        {NVN_FORMAT_RGB8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 1, 0, "0000", 0, 0,
         T},
        {NVN_FORMAT_RGBX8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, "0000", 0, 0,
         X},
        {NVN_FORMAT_RGBA8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 0, 0, "0000", 0, 0,
         nullptr},
        {NVN_FORMAT_DEPTH24_STENCIL8, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, 0,
         0, "0000", 1, 1, "the RX 9070 has no D24S8 attachments; D32_SFLOAT_S8_UINT"},
        {NVN_FORMAT_DEPTH32F_STENCIL8, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT,
         0, 0, "0000", 1, 1, nullptr},
        {NVN_FORMAT_DEPTH24, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, 0, 0, "0000", 1, 0,
         "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT"},
        {NVN_FORMAT_DEPTH16, VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, 0, 0, "0000", 1, 0, nullptr},
        {NVN_FORMAT_STENCIL8, VK_FORMAT_S8_UINT, VK_FORMAT_S8_UINT, 0, 0, "0000", 0, 1, nullptr},
        {NVN_FORMAT_RGB5A1, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 0, 0,
         "4325", 0, 0, P},
        {58, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 0, 1, "4325", 0, 0,
         P},
        {NVN_FORMAT_BGR5A1, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 0, 0,
         "0000", 0, 0, P},
        // With no device up the exact 16-bit formats stay.
        {NVN_FORMAT_RGBA4, VK_FORMAT_A4B4G4R4_UNORM_PACK16, VK_FORMAT_A4B4G4R4_UNORM_PACK16, 0, 0,
         "0000", 0, 0, P},
        {NVN_FORMAT_RGB565, VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_B5G6R5_UNORM_PACK16, 0, 0,
         "0000", 0, 0, P},
        // BGRX8 carries no alpha-one flag, unlike the RGBX formats.
        {153, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, 0, 0, "0000", 0, 0, nullptr},
        {155, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, 0, 0, "0000", 0, 0, nullptr},
        {55, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB, 0, 1, "0000", 0, 0, X},
        {120, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_SINT, 0, 1, "0000", 0, 0, X},
        {36, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_SINT, 1, 0, "0000", 0, 0, T},
        {NVN_FORMAT_BGRA8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, 0, 0, "0000", 0,
         0, nullptr},
    };
    for (const auto &c : cases) {
        TexVkFormat f = format_of(c.nvn);
        EXPECT_EQ(f.vk, c.vk) << c.nvn;
        EXPECT_EQ(f.ideal, c.ideal) << c.nvn;
        EXPECT_EQ(f.expand_rgb, c.expand) << c.nvn;
        EXPECT_EQ(f.alpha_one, c.alpha_one) << c.nvn;
        EXPECT_EQ(swizzle(f), c.swizzle) << c.nvn;
        EXPECT_EQ(f.depth, c.depth) << c.nvn;
        EXPECT_EQ(f.stencil, c.stencil) << c.nvn;
        // A missing note is compared as an empty string, so nullptr in the table of cases means
        // that the row must carry no note.
        EXPECT_EQ(f.note ? std::string(f.note) : "", c.note ? c.note : "") << c.nvn;
        // No row here is ASTC, and astc_srgb must stay 0 even for sRGB formats such as BGRA8_SRGB.
        EXPECT_EQ(f.astc_bw + f.astc_bh + f.astc_srgb, 0) << c.nvn;
        // Support is a question to the device, so without one even an accepted row answers 0.
        EXPECT_EQ(tex_vk_format_supported(&f), 0) << "no device";
    }
}

// ASTC without native support: RGBA8 of the right colour space, with the footprint the storage
// layout gives the format, and the ASTC block format it really is.
TEST(VkFormats, AstcFootprintsWithoutADevice)
{
    for (int nvn = NVN_FORMAT_RGBA_ASTC_4x4; nvn <= NVN_FORMAT_RGBA_ASTC_12x12_SRGB; nvn++) {
        TexVkFormat f = format_of(nvn);
        // The linear formats come first in the range and the sRGB ones follow, so the number alone
        // tells the colour space.
        int srgb = nvn >= NVN_FORMAT_RGBA_ASTC_4x4_SRGB;
        int bw = 0, bh = 0;
        EXPECT_EQ(nvn_fmt_bpb(nvn, &bw, &bh), 16);
        EXPECT_EQ(f.vk, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM) << nvn;
        EXPECT_EQ(f.astc_bw, bw) << nvn;
        EXPECT_EQ(f.astc_bh, bh) << nvn;
        EXPECT_EQ(f.astc_srgb, srgb) << nvn;
        // The ideal is the real ASTC block format, while f.vk is the RGBA8 format that receives
        // the decoded texels. Both have to agree on the colour space.
        auto ideal = (vk::Format)f.ideal;
        EXPECT_STREQ(vk::compressionScheme(ideal), "ASTC LDR") << nvn;
        EXPECT_EQ((int)vk::blockExtent(ideal)[0], bw) << nvn;
        EXPECT_EQ((int)vk::blockExtent(ideal)[1], bh) << nvn;
        EXPECT_EQ(strcmp(vk::componentNumericFormat(ideal, 0), "SRGB") == 0, srgb != 0) << nvn;
        EXPECT_EQ(f.need, SAMPLED);
    }
    // A literal number and named Vulkan formats catch an error that the range constants and the
    // storage layout's table might share.
    TexVkFormat f = format_of(148);
    EXPECT_EQ(f.vk, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(f.ideal, VK_FORMAT_ASTC_12x12_SRGB_BLOCK);
    // The footprints run 4x4, 5x4, 5x5, 6x5, 6x6, 8x5, 8x6, 8x8, so 8x8 is seven places after 4x4.
    f = format_of(NVN_FORMAT_RGBA_ASTC_4x4_SRGB + 7); // 8x8 sRGB
    EXPECT_EQ(f.ideal, VK_FORMAT_ASTC_8x8_SRGB_BLOCK);
    EXPECT_EQ(f.astc_bw, 8);
    EXPECT_EQ(f.astc_bh, 8);
}

// Each accepted row asked of lavapipe: what it cannot sample is known, and the 16-bit formats
// take their stand-ins only where the exact format is missing.
TEST(VkFormatsThreads, SupportOnLavapipe)
{
    // The device comes up inside the child, because the table's answers depend on it and the other
    // tests here expect none.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkPhysicalDevice phys = vk_ctx()->phys;
        for (int nvn = 1; nvn < NVN_FORMAT_COUNT; nvn++) {
            TexVkFormat f;
            if (!tex_vk_format(nvn, &f))
                continue;
            VkFormatProperties p;
            vkGetPhysicalDeviceFormatProperties(phys, f.vk, &p);
            // Every needed bit has to be present; a plain non-zero test would accept a depth
            // format that can be sampled but not attached.
            int has = (p.optimalTilingFeatures & f.need) == f.need;
            EXPECT_EQ(tex_vk_format_supported(&f), has) << nvn;
            // Lavapipe cannot sample signed 10-bit integers (RGB10A2I).
            EXPECT_EQ(has, nvn != 106) << nvn << ": Vulkan format " << f.vk;
            if (is_astc(nvn)) {
                EXPECT_NE(f.astc_bw, 0) << "lavapipe decodes ASTC";
            }
        }
        for (int nvn : {NVN_FORMAT_RGBA4, NVN_FORMAT_RGB565}) {
            TexVkFormat f;
            ASSERT_EQ(tex_vk_format(nvn, &f), 1);
            VkFormatProperties exact;
            vkGetPhysicalDeviceFormatProperties(phys, f.ideal, &exact);
            bool exact_ok = (exact.optimalTilingFeatures & SAMPLED) == SAMPLED;
            EXPECT_EQ(f.vk == f.ideal, exact_ok) << nvn;
            EXPECT_EQ(f.ideal, nvn == NVN_FORMAT_RGBA4 ? VK_FORMAT_A4B4G4R4_UNORM_PACK16
                                                       : VK_FORMAT_B5G6R5_UNORM_PACK16);
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}
