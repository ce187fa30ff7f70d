// The remaining NVN entries through the host-function window: getters over the records the
// other entries fill, the view and sampler comparisons, raw integer border colours, the device
// timestamps, the checked setters and the state that is only logged, once.
#include <math.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "tests/support/child.h"
#include "tests/support/text.h"

static uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Calls the named entry with the object in x0, up to five more integer arguments and the
// floating-point arguments v0 and v1.
static Cpu call(const char *name, const void *object, uint64_t x1 = 0, uint64_t x2 = 0,
                uint64_t x3 = 0, uint64_t x4 = 0, uint64_t x5 = 0, float v0 = 0, float v1 = 0)
{
    Cpu cpu = {};
    uint32_t bits[2];
    memcpy(&bits[0], &v0, 4);
    memcpy(&bits[1], &v1, 4);
    cpu.v[0] = bits[0];
    cpu.v[1] = bits[1];
    uint64_t fn = nvn_proc_address(name);
    EXPECT_NE(fn, 0u) << name;
    rt_call(&cpu, fn, 6, addr(object), x1, x2, x3, x4, x5);
    return cpu;
}

static float v0_of(const Cpu &cpu)
{
    uint32_t bits = (uint32_t)cpu.v[0];
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// --- bookkeeping-only entries
// ----------------------------------------------------------------------

TEST(NvnExt, IgnoredEntriesLeaveX0AloneAndConstantsAnswerZero)
{
    const char *ignored[] = {
        "nvnDeviceSetDebugLabel",
        "nvnQueueSetDebugLabel",
        "nvnWindowSetDebugLabel",
        "nvnProgramSetDebugLabel",
        "nvnMemoryPoolSetDebugLabel",
        "nvnTexturePoolSetDebugLabel",
        "nvnSamplerPoolSetDebugLabel",
        "nvnBufferSetDebugLabel",
        "nvnTextureSetDebugLabel",
        "nvnSamplerSetDebugLabel",
        "nvnCommandBufferSetDebugLabel",
        "nvnSyncSetDebugLabel",
        "nvnCommandBufferPushDebugGroupStatic",
        "nvnCommandBufferPushDebugGroupDynamic",
        "nvnCommandBufferPushDebugGroup",
        "nvnCommandBufferPopDebugGroup",
        "nvnCommandBufferPopDebugGroupId",
        "nvnCommandBufferInsertDebugMarkerStatic",
        "nvnCommandBufferInsertDebugMarkerDynamic",
        "nvnCommandBufferInsertDebugMarker",
        "nvnCommandBufferInsertCheckpointStatic",
        "nvnCommandBufferInsertCheckpointDynamic",
        "nvnDeviceSetAutomaticCheckpointsMask",
        "nvnBufferInvalidateMappedRange",
        "nvnSamplerGetDebugID",
        "nvnBlendStateSetAdvancedOverlap",
        "nvnBlendStateSetAdvancedPremultipliedSrc",
        "nvnBlendStateSetAdvancedNormalizedDst",
        "nvnCommandBufferSetConservativeRasterDilate",
        "nvnCommandBufferSetTiledCacheAction",
        "nvnCommandBufferSetTiledCacheTileSize",
        "nvnCommandBufferSetSubpixelPrecisionBias",
        "nvnCommandBufferDiscardColor",
        "nvnCommandBufferDiscardDepthStencil",
        "nvnCommandBufferSaveZCullData",
        "nvnCommandBufferRestoreZCullData",
        "nvnCommandBufferOverrideSubtileSize",
        "nvnCommandBufferSetZCullZF32CompressionEnable",
    };
    EXPECT_EQ(sizeof ignored / sizeof ignored[0], 38u);
    uint8_t object[64];
    memset(object, 0xA5, sizeof object);
    for (const char *name : ignored) {
        EXPECT_EQ(call(name, object, 1, 2, 3).x[0], addr(object)) << name;
        EXPECT_EQ(object[0], 0xA5) << name;
    }
    for (const char *name :
         {"nvnDeviceIsExternalDebuggerAttached", "nvnTextureBuilderGetZCullStorageSize",
          "nvnTextureGetZCullStorageSize"})
        EXPECT_EQ(call(name, object).x[0], 0u) << name;
}

TEST(NvnExt, TimestampsConvertConsoleTicksToNanoseconds)
{
    struct Case {
        uint64_t ticks, ns;
    } cases[] = {
        {0, 0},
        {11, 572},
        {12, 625},
        {19200000, 1000000000},
        {UINT64_MAX, (uint64_t)((unsigned __int128)UINT64_MAX * 625 / 12)},
    };
    for (const Case &c : cases) {
        uint64_t data[2] = {0x1234, c.ticks};
        EXPECT_EQ(call("nvnDeviceGetTimestampInNanoseconds", nullptr, addr(data)).x[0], c.ns)
            << c.ticks;
    }
    uint64_t before = rt_ticks();
    uint64_t now = call("nvnDeviceGetCurrentTimestampInNanoseconds", nullptr).x[0];
    uint64_t after = rt_ticks();
    EXPECT_GE(now, before * 625 / 12);
    EXPECT_LE(now, after * 625 / 12 + 1);
}

// --- textures
// --------------------------------------------------------------------------------------

static nvn_texdesc sample_desc(void)
{
    nvn_texdesc d = {};
    d.target = NVN_TEXTURE_TARGET_2D_ARRAY;
    d.format = 37;
    d.samples = 4;
    d.width = 640;
    d.height = 360;
    d.depth = 6;
    d.levels = 5;
    d.stride = 2560;
    d.swizzle_r = 5;
    d.swizzle_g = 4;
    d.swizzle_b = 3;
    d.swizzle_a = 2;
    d.dsmode = 1;
    return d;
}

TEST(NvnExt, TextureAndBuilderGettersReadTheirRecords)
{
    tex_builder_t b = {};
    b.dev = 0xDE7;
    b.d = sample_desc();
    b.pool = 0x5000;
    b.off = -0x100;
    tex_t t = {};
    t.d = sample_desc();
    t.pool = 0x6000;
    t.off = 0x200;
    t.mem = 0x6200;
    t.serial = 77;
    struct Case {
        const char *name;
        const void *object;
        uint64_t want;
    } cases[] = {
        {"nvnTextureBuilderGetDevice", &b, 0xDE7},
        {"nvnTextureBuilderGetTarget", &b, 4},
        {"nvnTextureBuilderGetWidth", &b, 640},
        {"nvnTextureBuilderGetHeight", &b, 360},
        {"nvnTextureBuilderGetDepth", &b, 6},
        {"nvnTextureBuilderGetLevels", &b, 5},
        {"nvnTextureBuilderGetFormat", &b, 37},
        {"nvnTextureBuilderGetSamples", &b, 4},
        {"nvnTextureBuilderGetStride", &b, 2560},
        {"nvnTextureBuilderGetDepthStencilMode", &b, 1},
        {"nvnTextureBuilderGetMemoryPool", &b, 0x5000},
        {"nvnTextureBuilderGetMemoryOffset", &b, (uint64_t)-0x100},
        {"nvnTextureGetTarget", &t, 4},
        {"nvnTextureGetLevels", &t, 5},
        {"nvnTextureGetFormat", &t, 37},
        {"nvnTextureGetSamples", &t, 4},
        {"nvnTextureGetStride", &t, 2560},
        {"nvnTextureGetDepthStencilMode", &t, 1},
        {"nvnTextureGetMemoryPool", &t, 0x6000},
        {"nvnTextureGetMemoryOffset", &t, 0x200},
        {"nvnTextureGetTextureAddress", &t, 0x6200},
        {"nvnTextureGetDebugID", &t, 77},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(c.name, c.object).x[0], c.want) << c.name;

    struct Swizzle {
        const char *name;
        const void *object;
    } swizzles[] = {{"nvnTextureBuilderGetSwizzle", &b}, {"nvnTextureGetSwizzle", &t}};
    for (const Swizzle &sw : swizzles) {
        const char *name = sw.name;
        const void *object = sw.object;
        uint32_t swz[4] = {9, 9, 9, 9};
        Cpu cpu = call(name, object, addr(&swz[0]), addr(&swz[1]), addr(&swz[2]), addr(&swz[3]));
        EXPECT_EQ(swz[0], 5u) << name;
        EXPECT_EQ(swz[1], 4u) << name;
        EXPECT_EQ(swz[2], 3u) << name;
        EXPECT_EQ(swz[3], 2u) << name;
        EXPECT_EQ(cpu.x[0], addr(object)) << name << ": x0 is not written";
    }
}

TEST(NvnExt, BuilderViewOffsetFollowsTheViewsLevelAndLayer)
{
    tex_builder_t b = {};
    b.d = sample_desc();
    nvn_texlayout layout;
    nvn_tex_layout(&b.d, &layout);
    ASSERT_GT(nvn_tex_level_offset(&b.d, 2), 0u);
    ASSERT_GT(layout.layer_size, 0u);
    view_t v = {};
    EXPECT_EQ(call("nvnTextureBuilderGetViewOffset", &b, 0).x[0], 0u) << "no view";
    EXPECT_EQ(call("nvnTextureBuilderGetViewOffset", &b, addr(&v)).x[0], 0u) << "a cleared view";
    v.set_levels = 1;
    v.base_level = 2;
    EXPECT_EQ(call("nvnTextureBuilderGetViewOffset", &b, addr(&v)).x[0],
              nvn_tex_level_offset(&b.d, 2));
    v.set_layers = 1;
    v.min_layer = 3;
    EXPECT_EQ(call("nvnTextureBuilderGetViewOffset", &b, addr(&v)).x[0],
              nvn_tex_level_offset(&b.d, 2) + 3 * layout.layer_size);
}

// --- texture views
// ---------------------------------------------------------------------------------

TEST(NvnExt, ViewSettersAndGettersReportWhatTheViewOverrides)
{
    view_t v = {};
    uint32_t out[4] = {};
    EXPECT_EQ(call("nvnTextureViewGetFormat", &v, addr(&out[0])).x[0], 0u);
    EXPECT_EQ(call("nvnTextureViewGetSwizzle", &v, addr(&out[0]), addr(&out[1]), addr(&out[2]),
                   addr(&out[3]))
                  .x[0],
              0u);

    call("nvnTextureViewSetSwizzle", &v, 5, 4, 0, 1);
    EXPECT_EQ(call("nvnTextureViewGetSwizzle", &v, addr(&out[0]), addr(&out[1]), addr(&out[2]),
                   addr(&out[3]))
                  .x[0],
              1u);
    const uint32_t want[4] = {5, 4, 0, 1};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);

    v.set_levels = 1;
    v.base_level = 3;
    v.nlevels = 2;
    call("nvnTextureViewSetDepthStencilMode", &v, 1);
    EXPECT_TRUE(v.set_levels && v.set_swizzle && v.set_dsmode) << "other set bits are kept";
    EXPECT_EQ(call("nvnTextureViewGetDepthStencilMode", &v, addr(&out[0])).x[0], 1u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(call("nvnTextureViewGetLevels", &v, addr(&out[0]), addr(&out[1])).x[0], 1u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 2u);
    v.target = 4;
    EXPECT_EQ(call("nvnTextureViewGetTarget", &v, addr(&out[0])).x[0], 0u) << "target not set";
    EXPECT_EQ(out[0], 4u);
}

TEST(NvnExt, ViewCompareLooksOnlyAtOverriddenFields)
{
    struct Case {
        const char *what;
        std::function<void(view_t &, view_t &)> make;
        uint64_t equal;
    } cases[] = {
        {"two default views", [](view_t &, view_t &) {}, 1},
        {"format set on one only", [](view_t &a, view_t &) { a.set_format = 1; }, 0},
        {"the same format set on both",
         [](view_t &a, view_t &b) {
             a.set_format = b.set_format = 1;
             a.format = b.format = 9;
         },
         1},
        {"different formats set on both",
         [](view_t &a, view_t &b) {
             a.set_format = b.set_format = 1;
             a.format = 9;
             b.format = 10;
         },
         0},
        {"different formats, neither set",
         [](view_t &a, view_t &b) {
             a.format = 9;
             b.format = 10;
         },
         1},
        {"different layer counts set on both",
         [](view_t &a, view_t &b) {
             a.set_layers = b.set_layers = 1;
             a.nlayers = 1;
             b.nlayers = 2;
         },
         0},
        {"different swizzles set on both",
         [](view_t &a, view_t &b) {
             a.set_swizzle = b.set_swizzle = 1;
             a.swz[3] = 5;
         },
         0},
        {"different depth-stencil modes, neither set", [](view_t &a, view_t &) { a.dsmode = 1; },
         1},
    };
    for (const Case &c : cases) {
        view_t a = {}, b = {};
        c.make(a, b);
        EXPECT_EQ(call("nvnTextureViewCompare", &a, addr(&b)).x[0], c.equal) << c.what;
    }
}

// --- samplers
// --------------------------------------------------------------------------------------

// A sampler built from the builder after its border words were set by the setter.
static void border_round_trip(const char *set, const char *get, const uint32_t words[4])
{
    NVNsamplerBuilder b = {};
    call("nvnSamplerBuilderSetDefaults", &b);
    call(set, &b, addr(words));
    std::string builder_get = std::string("nvnSamplerBuilder") + (get + strlen("nvnSampler"));
    uint32_t out[4] = {};
    call(builder_get.c_str(), &b, addr(out));
    EXPECT_EQ(memcmp(out, words, sizeof out), 0) << set << " then " << builder_get;
    NVNsampler s = {};
    call("nvnSamplerInitialize", &s, addr(&b));
    memset(out, 0, sizeof out);
    call(get, &s, addr(out));
    EXPECT_EQ(memcmp(out, words, sizeof out), 0) << set << " then " << get;
}

TEST(NvnExt, IntegerBorderColoursKeepTheirWords)
{
    const int32_t signed_words[4] = {-1, 2, 3, 4};
    border_round_trip("nvnSamplerBuilderSetBorderColori", "nvnSamplerGetBorderColori",
                      (const uint32_t *)signed_words);
    // Beyond 2^24 a float cannot hold every integer; these would come back changed.
    const uint32_t large[4] = {0xFFFFFFFF, 16777217, 0x80000001, 0x7FFFFFFF};
    border_round_trip("nvnSamplerBuilderSetBorderColorui", "nvnSamplerGetBorderColorui", large);
    const int32_t large_signed[4] = {INT32_MIN, INT32_MAX, -16777217, 33554433};
    border_round_trip("nvnSamplerBuilderSetBorderColori", "nvnSamplerGetBorderColori",
                      (const uint32_t *)large_signed);

    // The float colour's words are those of its floats.
    const float colour[4] = {-1.0f, 0.5f, 2.0f, 1.0f};
    uint32_t colour_words[4];
    memcpy(colour_words, colour, sizeof colour);
    border_round_trip("nvnSamplerBuilderSetBorderColor", "nvnSamplerGetBorderColor", colour_words);
}

TEST(NvnExt, SamplerGettersAndCompare)
{
    NVNsamplerBuilder b = {};
    call("nvnSamplerBuilderSetDefaults", &b);
    ((samp_builder_t *)&b)->dev = 0xD00D;
    call("nvnSamplerBuilderSetLodClamp", &b, 0, 0, 0, 0, 0, 1.5f, 7.25f);
    call("nvnSamplerBuilderSetLodBias", &b, 0, 0, 0, 0, 0, -0.5f);
    call("nvnSamplerBuilderSetMaxAnisotropy", &b, 0, 0, 0, 0, 0, 8.0f);
    call("nvnSamplerBuilderSetLodSnap", &b, 0, 0, 0, 0, 0, 0.25f);
    call("nvnSamplerBuilderSetCompare", &b, 1, 6);
    call("nvnSamplerBuilderSetMinMagFilter", &b, 3, 0);
    call("nvnSamplerBuilderSetWrapMode", &b, 2, 5, 7);
    NVNsampler s = {};
    call("nvnSamplerInitialize", &s, addr(&b));

    EXPECT_EQ(call("nvnSamplerBuilderGetDevice", &b).x[0], 0xD00Du);
    for (const void *object : {(const void *)&b, (const void *)&s}) {
        bool builder = object == &b;
        const char *clamp = builder ? "nvnSamplerBuilderGetLodClamp" : "nvnSamplerGetLodClamp";
        float lod[2] = {};
        call(clamp, object, addr(&lod[0]), addr(&lod[1]));
        EXPECT_EQ(lod[0], 1.5f) << clamp;
        EXPECT_EQ(lod[1], 7.25f) << clamp;
        EXPECT_EQ(
            v0_of(call(builder ? "nvnSamplerBuilderGetLodBias" : "nvnSamplerGetLodBias", object)),
            -0.5f);
        EXPECT_EQ(
            v0_of(call(builder ? "nvnSamplerBuilderGetMaxAnisotropy" : "nvnSamplerGetMaxAnisotropy",
                       object)),
            8.0f);
        uint32_t cmp[2] = {};
        call(builder ? "nvnSamplerBuilderGetCompare" : "nvnSamplerGetCompare", object,
             addr(&cmp[0]), addr(&cmp[1]));
        EXPECT_EQ(cmp[0], 1u);
        EXPECT_EQ(cmp[1], 6u);
    }
    EXPECT_EQ(v0_of(call("nvnSamplerBuilderGetLodSnap", &b)), 0.25f);
    uint32_t f[3] = {};
    call("nvnSamplerGetMinMagFilter", &s, addr(&f[0]), addr(&f[1]));
    EXPECT_EQ(f[0], 3u);
    EXPECT_EQ(f[1], 0u);
    call("nvnSamplerGetWrapMode", &s, addr(&f[0]), addr(&f[1]), addr(&f[2]));
    EXPECT_EQ(f[0], 2u);
    EXPECT_EQ(f[1], 5u);
    EXPECT_EQ(f[2], 7u);

    NVNsampler same = {}, other = {};
    call("nvnSamplerInitialize", &same, addr(&b));
    EXPECT_EQ(call("nvnSamplerCompare", &s, addr(&same)).x[0], 1u);
    call("nvnSamplerBuilderSetLodSnap", &b, 0, 0, 0, 0, 0, 0.5f);
    call("nvnSamplerInitialize", &other, addr(&b));
    EXPECT_EQ(call("nvnSamplerCompare", &s, addr(&other)).x[0], 0u);
}

// --- render state
// ----------------------------------------------------------------------------------

TEST(NvnExt, StateGettersReadBackTheDefaultsAndSetters)
{
    uint64_t blend = 0, ds = 0;
    uint32_t color = 0, chmask = 0, poly = 0, va = 0;
    call("nvnBlendStateSetDefaults", &blend);
    call("nvnBlendStateSetBlendTarget", &blend, 5);
    call("nvnBlendStateSetBlendFunc", &blend, 10, 11, 12, 13);
    call("nvnBlendStateSetBlendEquation", &blend, 3, 4);
    call("nvnColorStateSetDefaults", &color);
    call("nvnColorStateSetBlendEnable", &color, 6, 1);
    call("nvnColorStateSetLogicOp", &color, 15);
    call("nvnChannelMaskStateSetDefaults", &chmask);
    call("nvnChannelMaskStateSetChannelMask", &chmask, 2, 1, 0, 1, 0);
    call("nvnPolygonStateSetDefaults", &poly);
    call("nvnDepthStencilStateSetDefaults", &ds);
    call("nvnDepthStencilStateSetStencilFunc", &ds, 2, 5);
    call("nvnDepthStencilStateSetStencilOp", &ds, 1, 3, 4, 6);
    call("nvnVertexAttribStateSetDefaults", &va);
    call("nvnVertexAttribStateSetFormat", &va, 0x2C, 0x7FFFF);
    call("nvnVertexAttribStateSetStreamIndex", &va, 13);
    struct Case {
        const char *name;
        const void *object;
        uint64_t x1, want;
    } cases[] = {
        {"nvnBlendStateGetBlendTarget", &blend, 0, 5},
        {"nvnColorStateGetBlendEnable", &color, 6, 1},
        {"nvnColorStateGetBlendEnable", &color, 5, 0},
        {"nvnColorStateGetBlendEnable", &color, 8, 0},
        {"nvnColorStateGetBlendEnable", &color, (uint64_t)-2, 0},
        {"nvnColorStateGetLogicOp", &color, 0, 15},
        {"nvnColorStateGetAlphaTest", &color, 0, 8},
        {"nvnPolygonStateGetCullFace", &poly, 0, 0},
        {"nvnPolygonStateGetFrontFace", &poly, 0, 1},
        {"nvnPolygonStateGetPolygonMode", &poly, 0, 2},
        {"nvnPolygonStateGetPolygonOffsetEnables", &poly, 0, 0},
        {"nvnDepthStencilStateGetDepthTestEnable", &ds, 0, 0},
        {"nvnDepthStencilStateGetDepthWriteEnable", &ds, 0, 1},
        {"nvnDepthStencilStateGetDepthFunc", &ds, 0, 2},
        {"nvnDepthStencilStateGetStencilTestEnable", &ds, 0, 0},
        {"nvnDepthStencilStateGetStencilFunc", &ds, 2, 5},
        {"nvnDepthStencilStateGetStencilFunc", &ds, 1, 8},
        {"nvnDepthStencilStateGetStencilFunc", &ds, 3, 8},
        {"nvnVertexAttribStateGetStreamIndex", &va, 0, 13},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call(c.name, c.object, c.x1).x[0], c.want) << c.name << " " << c.x1;

    uint32_t four[4] = {};
    call("nvnBlendStateGetBlendFunc", &blend, addr(&four[0]), addr(&four[1]), addr(&four[2]),
         addr(&four[3]));
    EXPECT_EQ(four[0], 10u);
    EXPECT_EQ(four[3], 13u);
    call("nvnBlendStateGetBlendEquation", &blend, addr(&four[0]), addr(&four[1]));
    EXPECT_EQ(four[0], 3u);
    EXPECT_EQ(four[1], 4u);
    call("nvnDepthStencilStateGetStencilOp", &ds, 1, addr(&four[0]), addr(&four[1]),
         addr(&four[2]));
    EXPECT_EQ(four[0], 3u);
    EXPECT_EQ(four[1], 4u);
    EXPECT_EQ(four[2], 6u);
    call("nvnDepthStencilStateGetStencilOp", &ds, 2, addr(&four[0]), addr(&four[1]),
         addr(&four[2]));
    EXPECT_EQ(four[0], 1u) << "the back face keeps the default keep operations";

    uint8_t mask[4];
    memset(mask, 9, sizeof mask);
    call("nvnChannelMaskStateGetChannelMask", &chmask, 2, addr(&mask[0]), addr(&mask[1]),
         addr(&mask[2]), addr(&mask[3]));
    const uint8_t want_mask[4] = {1, 0, 1, 0};
    EXPECT_EQ(memcmp(mask, want_mask, 4), 0);
    memset(mask, 9, sizeof mask);
    call("nvnChannelMaskStateGetChannelMask", &chmask, 9, addr(&mask[0]), addr(&mask[1]),
         addr(&mask[2]), addr(&mask[3]));
    const uint8_t zeros[4] = {};
    EXPECT_EQ(memcmp(mask, zeros, 4), 0) << "an unknown target stores four zero bytes";

    uint32_t fmt = 0;
    uint64_t offset = 0;
    call("nvnVertexAttribStateGetFormat", &va, addr(&fmt), addr(&offset));
    EXPECT_EQ(fmt, 0x2Cu);
    EXPECT_EQ(offset, 0x7FFFFu);

    vs_st vs = {48, 3};
    EXPECT_EQ(call("nvnVertexStreamStateGetStride", &vs).x[0], 48u);
    EXPECT_EQ(call("nvnVertexStreamStateGetDivisor", &vs).x[0], 3u);

    ms_st ms = {};
    call("nvnMultisampleStateSetDefaults", &ms);
    call("nvnMultisampleStateSetAlphaToCoverageEnable", &ms, 1);
    call("nvnMultisampleStateSetRasterSamples", &ms, 1);
    call("nvnMultisampleStateSetAlphaToCoverageDither", &ms, 0x100);
    EXPECT_EQ(call("nvnMultisampleStateGetMultisampleEnable", &ms).x[0], 1u);
    EXPECT_EQ(call("nvnMultisampleStateGetSamples", &ms).x[0], 0u);
    EXPECT_EQ(call("nvnMultisampleStateGetAlphaToCoverageEnable", &ms).x[0], 1u);
    EXPECT_EQ(call("nvnMultisampleStateGetRasterSamples", &ms).x[0], 1u);
    EXPECT_EQ(ms.a2c_dither, 0) << "only the low 8 bits count";
}

TEST(NvnExt, AlphaTestAndRasterSamplesAreLoggedOnce)
{
    ChildResult r = run_in_child([] {
        uint32_t color = 0;
        call("nvnColorStateSetAlphaTest", &color, 8);
        call("nvnColorStateSetAlphaTest", &color, 0);
        call("nvnColorStateSetAlphaTest", &color, 3);
        call("nvnColorStateSetAlphaTest", &color, 3);
        EXPECT_EQ(call("nvnColorStateGetAlphaTest", &color).x[0], 3u);
        call("nvnColorStateSetAlphaTest", &color, 13);
        ms_st ms = {};
        call("nvnMultisampleStateSetRasterSamples", &ms, 1);
        call("nvnMultisampleStateSetRasterSamples", &ms, 4);
        call("nvnMultisampleStateSetRasterSamples", &ms, 8);
        EXPECT_EQ(ms.raster_samples, 8);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "nvn: colour state alpha test func "), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "nvn: colour state alpha test func 3 (equal)\n"), 1u);
    EXPECT_EQ(count_of(r.err, "nvn: colour state alpha test func 13 (gequal)\n"), 1u);
    EXPECT_EQ(count_of(r.err, "nvn: MultisampleState raster samples "), 1u);
    EXPECT_EQ(count_of(r.err, "nvn: MultisampleState raster samples 4: stored, not applied (the "
                              "replay rasterises at the pass's sample count)\n"),
              1u);
}

TEST(NvnExt, StateTheReplayLeavesOutIsLoggedOncePerEntry)
{
    ChildResult r = run_in_child([] {
        uint8_t cmd[160] = {};
        const float nan = NAN;
        for (int i = 0; i < 2; i++) {
            call("nvnCommandBufferSetLineWidth", cmd, 0, 0, 0, 0, 0, 1.0f);
            call("nvnCommandBufferSetSampleMask", cmd, 0xFFFF);
            call("nvnCommandBufferSetSampleMask", cmd, 0x1FFFF);
            call("nvnCommandBufferSetConservativeRasterEnable", cmd, 0x100);
            call("nvnCommandBufferSetDepthBounds", cmd, 1, 0, 0, 0, 0, 0.0f, 1.0f);
            call("nvnCommandBufferSetDepthBounds", cmd, 0, 0, 0, 0, 0, 0.5f, 0.75f);
            call("nvnCommandBufferSetProvokingVertexMode", cmd, 0);
        }
        fputs("-- quiet so far\n", stderr);
        for (int i = 0; i < 2; i++) {
            call("nvnCommandBufferSetLineWidth", cmd, 0, 0, 0, 0, 0, i ? 2.0f : nan);
            call("nvnCommandBufferSetSampleMask", cmd, 0x0F);
            call("nvnCommandBufferSetConservativeRasterEnable", cmd, 1);
            call("nvnCommandBufferSetDepthBounds", cmd, 1, 0, 0, 0, 0, 0.25f, 1.0f);
            call("nvnCommandBufferSetProvokingVertexMode", cmd, 1);
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string after = r.err.substr(r.err.find("-- quiet so far\n"));
    EXPECT_EQ(count_of(r.err, "nvn: "), count_of(after, "nvn: ")) << r.err;
    const char *lines[] = {
        "nvn: SetLineWidth nan: lines are drawn 1 pixel wide\n",
        "nvn: SetSampleMask 0xf: fixed-function sample mask not applied\n",
        "nvn: conservative rasterisation requested: drawn normally\n",
        "nvn: SetDepthBounds [0.25, 1]: depth-bounds test not applied (fragments outside the range "
        "are kept)\n",
        "nvn: SetProvokingVertexMode 1: provoking-vertex conversion not implemented\n",
    };
    for (const char *line : lines)
        EXPECT_EQ(count_of(after, line), 1u) << line << r.err;
    EXPECT_EQ(count_of(after, "nvn: "), 5u) << r.err;
}

// --- windows
// ---------------------------------------------------------------------------------------

TEST(NvnExt, WindowGettersAndTheCropRectangle)
{
    tex_t tex[2] = {};
    for (tex_t &t : tex) {
        t.d.width = 1280;
        t.d.height = 720;
    }
    win_builder_t b = {};
    b.dev = 0xDE7;
    b.native = 0x4A7;
    b.interval = 2;
    b.ntex = 2;
    b.tex[0] = addr(&tex[0]);
    b.tex[1] = addr(&tex[1]);
    b.tex[2] = 0x999; // beyond ntex
    struct Case {
        const char *name;
        uint64_t x1, want;
    } builder_cases[] = {
        {"nvnWindowBuilderGetDevice", 0, 0xDE7},
        {"nvnWindowBuilderGetNativeWindow", 0, 0x4A7},
        {"nvnWindowBuilderGetPresentInterval", 0, 2},
        {"nvnWindowBuilderGetNumTextures", 0, 2},
        {"nvnWindowBuilderGetTexture", 1, addr(&tex[1])},
        {"nvnWindowBuilderGetTexture", 2, 0},
        {"nvnWindowBuilderGetTexture", 4, 0},
        {"nvnWindowBuilderGetTexture", (uint64_t)-1, 0},
    };
    for (const Case &c : builder_cases)
        EXPECT_EQ(call(c.name, &b, c.x1).x[0], c.want) << c.name << " " << c.x1;

    NVNwindow window = {};
    EXPECT_EQ(call("nvnWindowInitialize", &window, addr(&b)).x[0], 1u);
    EXPECT_EQ(call("nvnWindowGetNativeWindow", &window).x[0], 0x4A7u);
    EXPECT_EQ(call("nvnWindowGetPresentInterval", &window).x[0], 2u);
    EXPECT_EQ(call("nvnWindowGetNumTextures", &window).x[0], 2u);

    struct CropCase {
        const char *what;
        int32_t stored[4];
        int ntex;
        int32_t want[4];
    } crops[] = {
        {"no crop: the first texture", {0, 0, 0, 0}, 2, {0, 0, 1280, 720}},
        {"an origin without a size: still the texture", {5, 6, 0, 0}, 2, {0, 0, 1280, 720}},
        {"a crop as stored", {10, 20, 640, 0}, 2, {10, 20, 640, 0}},
        {"no textures: the origin with no size", {5, 6, 0, 0}, 0, {5, 6, 0, 0}},
    };
    for (const CropCase &c : crops) {
        win_t *w = (win_t *)&window;
        memcpy(w->crop, c.stored, sizeof c.stored);
        w->ntex = c.ntex;
        int32_t rect[4] = {-1, -1, -1, -1};
        call("nvnWindowGetCrop", &window, addr(rect));
        EXPECT_EQ(memcmp(rect, c.want, sizeof rect), 0)
            << c.what << ": " << rect[0] << "," << rect[1] << " " << rect[2] << "x" << rect[3];
    }
}

// --- refusals
// --------------------------------------------------------------------------------------

TEST(NvnExt, OutOfRangeSettersEndTheProcess)
{
    struct Case {
        const char *name;
        uint64_t x1, x2, x3, x4;
        const char *message;
    } cases[] = {
        {"nvnTextureViewSetSwizzle", 2, 3, 6, 7, "nvn: invalid texture view swizzle 6"},
        {"nvnTextureViewSetDepthStencilMode", 2, 0, 0, 0,
         "nvn: invalid texture view depth-stencil mode 2"},
        {"nvnColorStateSetLogicOp", 16, 0, 0, 0, "nvn: logic op 16"},
        {"nvnColorStateSetAlphaTest", 16, 0, 0, 0, "nvn: alpha func 16"},
        {"nvnBlendStateSetAdvancedMode", 1, 0, 0, 0,
         "nvn: advanced blend mode 1 is not implemented"},
        {"nvnMultisampleStateSetRasterSamples", 17, 0, 0, 0, "nvn: raster samples 17"},
        {"nvnProgramGetSubtileSize", 0, 0, 0, 0,
         "nvn: nvnProgramGetSubtileSize: signature not identified"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            uint8_t object[192] = {};
            call(c.name, object, c.x1, c.x2, c.x3, c.x4);
        });
        EXPECT_EQ(r.status, 70) << c.name << r.err;
        EXPECT_NE(r.err.find(std::string("FATAL: ") + c.message + "\n"), std::string::npos)
            << c.name << r.err;
    }
    uint64_t blend = 0;
    call("nvnBlendStateSetAdvancedMode", &blend, 0);
    EXPECT_EQ(blend, 0u) << "mode 0 is accepted and stores nothing";
}
