// The Vulkan format of every NVN format, with what the texture code must do to make the two
// agree: expand three-component texels, sample the alpha of an "X" format as 1, remap
// components through the view swizzle, decode ASTC the GPU cannot sample. Constant tables; the
// device is read only to test format support.
#include <array>
#include <string.h>

#include "runtime/tex.h"
#include "runtime/vk.h"

enum : uint8_t { EXPAND = 1, ALPHA_ONE = 2 };

// Sampled image, transfer source and destination; depth and stencil formats add attachment.
static const VkFormatFeatureFlags NEED_SAMPLED = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                                 VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                                 VK_FORMAT_FEATURE_TRANSFER_DST_BIT;

static const char NOTE_T[] = "3-component format: each texel is expanded to 4 components on upload";
static const char NOTE_X[] = "X format: alpha is sampled as 1 through the view swizzle";
// Vulkan names PACK16 components from the most significant bit, so NVN's RGBA order matches a name
// like A4B4G4R4: red sits in bits 0 to 3, and texel 0x000F is full red with zero alpha.
static const char NOTE_P[] = "16-bit packed format, NVN names components from the least "
                             "significant bit";
static const char NOTE_D[] = "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT";
static const char NOTE_S[] = "the RX 9070 has no D24S8 attachments; D32_SFLOAT_S8_UINT";
static const char NOTE_ALT[] = "16-bit packed format: the device lacks the exact Vulkan format, a "
                               "mandatory one stands in with the components reordered by the "
                               "view swizzle";
static const char NOTE_NATIVE_ASTC[] = "native ASTC";
static const char NOTE_DECODED_ASTC[] = "no native ASTC: decoded to RGBA8 (vk_astc compute "
                                        "decoder, or tex_astc with JYV_ASTC=cpu)";

// For the view's red, green, blue and alpha in turn, the component of the stored format that it
// reads.
typedef struct Swizzle {
    uint8_t c[4];
} Swizzle;

static constexpr Swizzle NONE = {{0, 0, 0, 0}};
// View red reads stored blue and the reverse. With R5G6B5 standing in for B5G6R5, texel 0x001F
// decodes as full blue, and this puts it back in red, where the exact format has it.
static constexpr Swizzle BGRA = {
    {NVN_TEXTURE_SWIZZLE_B, NVN_TEXTURE_SWIZZLE_G, NVN_TEXTURE_SWIZZLE_R, NVN_TEXTURE_SWIZZLE_A}};
static constexpr Swizzle ARGB = {
    {NVN_TEXTURE_SWIZZLE_A, NVN_TEXTURE_SWIZZLE_R, NVN_TEXTURE_SWIZZLE_G, NVN_TEXTURE_SWIZZLE_B}};

// What tex_vk_format copies for one NVN format. ENTRIES initialises the fields by position, so
// their order must not change alone.
typedef struct Row {
    VkFormat vk; // 0: no entry
    uint8_t flags;
    const char *note;
    Swizzle chan;
    VkFormat alt; // the stand-in when the device lacks vk; 0 for none
    // Replaces chan outright when alt is chosen; the two are not combined.
    Swizzle alt_chan;
} Row;

// Carries its own format number, so the list may have gaps and its order does not matter as long
// as no number appears twice; with a duplicate, the later one would win.
typedef struct Entry {
    int nvn;
    Row row;
} Entry;

#define F(x) VK_FORMAT_##x
// clang-format off
static constexpr Entry ENTRIES[] = {
    {1, {F(R8_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {2, {F(R8_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {3, {F(R8_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {4, {F(R8_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {5, {F(R16_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {6, {F(R16_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {7, {F(R16_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {8, {F(R16_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {9, {F(R16_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {10, {F(R32_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {11, {F(R32_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {12, {F(R32_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {13, {F(R8G8_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {14, {F(R8G8_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {15, {F(R8G8_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {16, {F(R8G8_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {17, {F(R16G16_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {18, {F(R16G16_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {19, {F(R16G16_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {20, {F(R16G16_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {21, {F(R16G16_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {22, {F(R32G32_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {23, {F(R32G32_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {24, {F(R32G32_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {25, {F(R8G8B8A8_UNORM), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {26, {F(R8G8B8A8_SNORM), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {27, {F(R8G8B8A8_UINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {28, {F(R8G8B8A8_SINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {29, {F(R16G16B16A16_SFLOAT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {30, {F(R16G16B16A16_UNORM), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {31, {F(R16G16B16A16_SNORM), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {32, {F(R16G16B16A16_UINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {33, {F(R16G16B16A16_SINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {34, {F(R32G32B32A32_SFLOAT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {35, {F(R32G32B32A32_UINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {36, {F(R32G32B32A32_SINT), EXPAND, NOTE_T, NONE, F(UNDEFINED), NONE}},
    {37, {F(R8G8B8A8_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {38, {F(R8G8B8A8_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {39, {F(R8G8B8A8_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {40, {F(R8G8B8A8_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {41, {F(R16G16B16A16_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {42, {F(R16G16B16A16_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {43, {F(R16G16B16A16_SNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {44, {F(R16G16B16A16_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {45, {F(R16G16B16A16_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {46, {F(R32G32B32A32_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {47, {F(R32G32B32A32_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {48, {F(R32G32B32A32_SINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {49, {F(S8_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {50, {F(D16_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {51, {F(D32_SFLOAT), 0, NOTE_D, NONE, F(UNDEFINED), NONE}},
    {52, {F(D32_SFLOAT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {53, {F(D32_SFLOAT_S8_UINT), 0, NOTE_S, NONE, F(UNDEFINED), NONE}},
    {54, {F(D32_SFLOAT_S8_UINT), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {55, {F(R8G8B8A8_SRGB), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {56, {F(R8G8B8A8_SRGB), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {57, {F(A4B4G4R4_UNORM_PACK16), 0, NOTE_P, NONE, F(B4G4R4A4_UNORM_PACK16), ARGB}},
    {58, {F(A1R5G5B5_UNORM_PACK16), ALPHA_ONE, NOTE_P, BGRA, F(UNDEFINED), NONE}},
    {59, {F(A1R5G5B5_UNORM_PACK16), 0, NOTE_P, BGRA, F(UNDEFINED), NONE}},
    {60, {F(B5G6R5_UNORM_PACK16), 0, NOTE_P, NONE, F(R5G6B5_UNORM_PACK16), BGRA}},
    {61, {F(A2B10G10R10_UNORM_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {62, {F(A2B10G10R10_UINT_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {63, {F(B10G11R11_UFLOAT_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {64, {F(E5B9G9R9_UFLOAT_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {65, {F(BC1_RGB_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {66, {F(BC1_RGBA_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {67, {F(BC2_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {68, {F(BC3_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {69, {F(BC1_RGB_SRGB_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {70, {F(BC1_RGBA_SRGB_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {71, {F(BC2_SRGB_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {72, {F(BC3_SRGB_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {73, {F(BC4_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {74, {F(BC4_SNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {75, {F(BC5_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {76, {F(BC5_SNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {77, {F(BC7_UNORM_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {78, {F(BC7_SRGB_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {79, {F(BC6H_SFLOAT_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {80, {F(BC6H_UFLOAT_BLOCK), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {105, {F(A2B10G10R10_SNORM_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {106, {F(A2B10G10R10_SINT_PACK32), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {109, {F(R8G8B8A8_UNORM), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {110, {F(R8G8B8A8_SNORM), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {111, {F(R8G8B8A8_UINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {112, {F(R8G8B8A8_SINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {113, {F(R16G16B16A16_SFLOAT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {114, {F(R16G16B16A16_UNORM), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {115, {F(R16G16B16A16_SNORM), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {116, {F(R16G16B16A16_UINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {117, {F(R16G16B16A16_SINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {118, {F(R32G32B32A32_SFLOAT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {119, {F(R32G32B32A32_UINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {120, {F(R32G32B32A32_SINT), ALPHA_ONE, NOTE_X, NONE, F(UNDEFINED), NONE}},
    {149, {F(R5G6B5_UNORM_PACK16), 0, NOTE_P, NONE, F(UNDEFINED), NONE}},
    {150, {F(A1R5G5B5_UNORM_PACK16), ALPHA_ONE, NOTE_P, NONE, F(UNDEFINED), NONE}},
    {151, {F(A1R5G5B5_UNORM_PACK16), 0, NOTE_P, NONE, F(UNDEFINED), NONE}},
    {152, {F(R5G5B5A1_UNORM_PACK16), 0, NOTE_P, NONE, F(UNDEFINED), NONE}},
    {153, {F(B8G8R8A8_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {154, {F(B8G8R8A8_UNORM), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {155, {F(B8G8R8A8_SRGB), 0, NULL, NONE, F(UNDEFINED), NONE}},
    {156, {F(B8G8R8A8_SRGB), 0, NULL, NONE, F(UNDEFINED), NONE}},
};

// The ASTC block formats in the order of the NVN ASTC formats.
static const struct {
    // Block size in texels, handed on as astc_bw and astc_bh when the texture has to be decoded.
    uint8_t bw, bh;
    VkFormat unorm, srgb;
} ASTC[14] = {
    {4, 4, F(ASTC_4x4_UNORM_BLOCK), F(ASTC_4x4_SRGB_BLOCK)},
    {5, 4, F(ASTC_5x4_UNORM_BLOCK), F(ASTC_5x4_SRGB_BLOCK)},
    {5, 5, F(ASTC_5x5_UNORM_BLOCK), F(ASTC_5x5_SRGB_BLOCK)},
    {6, 5, F(ASTC_6x5_UNORM_BLOCK), F(ASTC_6x5_SRGB_BLOCK)},
    {6, 6, F(ASTC_6x6_UNORM_BLOCK), F(ASTC_6x6_SRGB_BLOCK)},
    {8, 5, F(ASTC_8x5_UNORM_BLOCK), F(ASTC_8x5_SRGB_BLOCK)},
    {8, 6, F(ASTC_8x6_UNORM_BLOCK), F(ASTC_8x6_SRGB_BLOCK)},
    {8, 8, F(ASTC_8x8_UNORM_BLOCK), F(ASTC_8x8_SRGB_BLOCK)},
    {10, 5, F(ASTC_10x5_UNORM_BLOCK), F(ASTC_10x5_SRGB_BLOCK)},
    {10, 6, F(ASTC_10x6_UNORM_BLOCK), F(ASTC_10x6_SRGB_BLOCK)},
    {10, 8, F(ASTC_10x8_UNORM_BLOCK), F(ASTC_10x8_SRGB_BLOCK)},
    {10, 10, F(ASTC_10x10_UNORM_BLOCK), F(ASTC_10x10_SRGB_BLOCK)},
    {12, 10, F(ASTC_12x10_UNORM_BLOCK), F(ASTC_12x10_SRGB_BLOCK)},
    {12, 12, F(ASTC_12x12_UNORM_BLOCK), F(ASTC_12x12_SRGB_BLOCK)},
};
// clang-format on
#undef F

// The entries laid out by NVN format number.
static constexpr std::array<Row, NVN_FORMAT_COUNT> rows_by_format(void)
{
    // Value initialisation zeroes the rows, so the numbers that ENTRIES skips, such as 81 to 104
    // and 121 to 148, keep vk at 0, the mark of a missing entry.
    std::array<Row, NVN_FORMAT_COUNT> rows{};
    // An entry number outside the array stops the build, because indexing past the end is not a
    // constant expression.
    for (const Entry &e : ENTRIES)
        rows[e.nvn] = e.row;
    return rows;
}

static constexpr std::array<Row, NVN_FORMAT_COUNT> ROWS = rows_by_format();

// Returns 0 so that a caller can refuse in one statement. The reason is kept as a pointer and must
// outlive the result, as string literals do.
static int refuse(TexVkFormat *out, const char *reason)
{
    out->reason = reason;
    return 0;
}

// The optimal-tiling features of a format on the device that is up; 0 without one.
static VkFormatFeatureFlags device_features(VkFormat format)
{
    VkCtx *c = vk_ctx();
    if (!c)
        return 0;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(c->phys, format, &p);
    return p.optimalTilingFeatures;
}

// The caller must have checked that the number lies in the ASTC range, since it becomes an index
// without another test. ideal names the exact ASTC format either way; vk differs from it when the
// texels are to be decoded.
static void choose_astc(int nvn_format, TexVkFormat *out)
{
    // Relies on the linear formats all being numbered below the first sRGB one.
    int srgb = nvn_format >= NVN_FORMAT_RGBA_ASTC_4x4_SRGB;
    // The distance from the 4x4 format of the same encoding is the table row: three past it gives
    // i = 3, the 6x5 block.
    int i = nvn_format - (srgb ? NVN_FORMAT_RGBA_ASTC_4x4_SRGB : NVN_FORMAT_RGBA_ASTC_4x4);
    out->ideal = srgb ? ASTC[i].srgb : ASTC[i].unorm;
    // On this path astc_bw and astc_bh stay 0, so a nonzero block size marks a texture to decode.
    if (vk_astc_native(out->ideal)) {
        out->vk = out->ideal;
        out->note = NOTE_NATIVE_ASTC;
        return;
    }
    // Decoded texels keep their encoding: sRGB data goes into an sRGB format, so sampling still
    // converts it to linear.
    out->vk = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    out->astc_bw = ASTC[i].bw;
    out->astc_bh = ASTC[i].bh;
    out->astc_srgb = (uint8_t)srgb;
    out->note = NOTE_DECODED_ASTC;
}

// Tested before the table lookup, so these formats are refused with their own reason instead of
// the general one for a missing entry. The range test rests on the UI2F and I2F formats being
// numbered together.
static int integer_as_float(int f)
{
    return (f >= NVN_FORMAT_R8_UI2F && f <= NVN_FORMAT_RGBA32_I2F) ||
           f == NVN_FORMAT_RGB10A2_UI2F || f == NVN_FORMAT_RGB10A2_I2F;
}

// Depth and stencil aspects, and the exact format of DEPTH24_STENCIL8 that D32S8 stands in for.
static void take_aspects(int f, TexVkFormat *out)
{
    if (f == NVN_FORMAT_STENCIL8)
        out->stencil = 1;
    if (f >= NVN_FORMAT_DEPTH16 && f <= NVN_FORMAT_DEPTH32F)
        out->depth = 1;
    if (f == NVN_FORMAT_DEPTH24_STENCIL8 || f == NVN_FORMAT_DEPTH32F_STENCIL8)
        out->depth = out->stencil = 1;
    // Has to run after ideal was set from the row, or this value would be overwritten. vk stays
    // D32_SFLOAT_S8_UINT, so the two fields differ for this format.
    if (f == NVN_FORMAT_DEPTH24_STENCIL8)
        out->ideal = VK_FORMAT_D24_UNORM_S8_UINT;
}

// RGBA4 and RGB565 have formats a device need not support; mandatory ones stand in for them
// with the components put back in place by the view swizzle.
static void take_fallback(const Row &row, TexVkFormat *out)
{
    if (!row.alt || !vk_ctx() || (device_features(out->vk) & out->need) == out->need)
        return;
    // ideal is left alone, so it still names the exact format after the switch.
    out->vk = row.alt;
    memcpy(out->chan, row.alt_chan.c, sizeof out->chan);
    out->note = NOTE_ALT;
}

// Returns 1 with out filled in, or 0 with out->reason set and vk still 0.
int tex_vk_format(int nvn_format, TexVkFormat *out)
{
    // The helpers set only the fields that apply, so depth, stencil and the ASTC block size depend
    // on starting from 0.
    memset(out, 0, sizeof *out);
    if (nvn_format == NVN_FORMAT_NONE)
        return refuse(out, "NVN_FORMAT_NONE");
    if (nvn_format < 0 || nvn_format >= NVN_FORMAT_COUNT)
        return refuse(out, "not an NVN format");
    // Set before a format is chosen because take_fallback compares the device against it.
    out->need = NEED_SAMPLED;
    // These numbers have no row in ROWS, so they must leave before the lookup.
    if (nvn_format >= NVN_FORMAT_RGBA_ASTC_4x4 && nvn_format <= NVN_FORMAT_RGBA_ASTC_12x12_SRGB) {
        choose_astc(nvn_format, out);
        return 1;
    }
    if (integer_as_float(nvn_format))
        return refuse(out, "integer storage sampled as float (UI2F/I2F): Vulkan has no such "
                           "format, needs a shader-side conversion");
    const Row &row = ROWS[nvn_format];
    if (!row.vk)
        return refuse(out, "no table entry");
    out->vk = out->ideal = row.vk;
    out->expand_rgb = (row.flags & EXPAND) != 0;
    out->alpha_one = (row.flags & ALPHA_ONE) != 0;
    out->note = row.note;
    memcpy(out->chan, row.chan.c, sizeof out->chan);
    take_aspects(nvn_format, out);
    // Reads vk and need and overwrites chan and note, so it must follow the copies from the row.
    take_fallback(row, out);
    if (out->depth || out->stencil)
        out->need |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    return 1;
}

// Asks about vk and not ideal, so decoded ASTC is judged as RGBA8. A result of 0 does not tell a
// refused format from a missing device or a missing feature.
int tex_vk_format_supported(const TexVkFormat *f)
{
    if (!vk_ctx() || !f->vk)
        return 0;
    return (device_features(f->vk) & f->need) == f->need;
}
