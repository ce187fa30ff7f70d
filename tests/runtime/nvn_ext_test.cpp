// The remaining NVN entries through the host-function window: getters over the records the
// other entries fill, the view and sampler comparisons, raw integer border colours, the device
// timestamps, the checked setters and the state that is only logged, once.
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/ticks.h"
#include "tests/support/child.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// --- bookkeeping-only entries
// ----------------------------------------------------------------------

TEST(NvnExt, IgnoredEntriesLeaveX0AloneAndConstantsAnswerZero)
{
    // The entries here are expected to do nothing at all, so one loop with arbitrary arguments can
    // cover them. A new do-nothing entry needs its name added here and the count below raised with
    // it.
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
    // Pins the length of the list, so a name dropped or doubled by an edit fails here instead of
    // quietly changing what is covered.
    EXPECT_EQ(sizeof ignored / sizeof ignored[0], 38u);
    uint8_t object[64];
    // Fills the object with a byte that is not zero, so that an entry clearing or initialising its
    // first byte shows up in the loop.
    memset(object, 0xA5, sizeof object);
    for (const char *name : ignored) {
        // x0 carries the object's guest address into the call and the return value out of it.
        // Finding the same address afterwards shows that the entry wrote no result.
        EXPECT_EQ(nvn_call(name, object, 1, 2, 3).x[0], guest_addr(object)) << name;
        EXPECT_EQ(object[0], 0xA5) << name;
    }
    // These must overwrite x0. The object's address goes in, so a zero can only come from the
    // entry itself and not from a register left as it was.
    for (const char *name :
         {"nvnDeviceIsExternalDebuggerAttached", "nvnTextureBuilderGetZCullStorageSize",
          "nvnTextureGetZCullStorageSize"})
        EXPECT_EQ(nvn_call(name, object).x[0], 0u) << name;
}

// The conversion is ticks * 625 / 12, rounded down: 11 ticks give 6875 / 12 = 572, 12 give exactly
// 625, and 19200000 give one second.
TEST(NvnExt, TimestampsConvertConsoleTicksToNanoseconds)
{
    // The last row needs the product in 128 bits, because UINT64_MAX * 625 does not fit in 64. The
    // quotient is then cut to its low 64 bits, and the entry must agree with that.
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
        // The tick count is the second word of the record. The first holds an unrelated value, so
        // reading the wrong word gives a wrong time for every row.
        uint64_t data[2] = {0x1234, c.ticks};
        EXPECT_EQ(nvn_call("nvnDeviceGetTimestampInNanoseconds", nullptr, guest_addr(data)).x[0],
                  c.ns)
            << c.ticks;
    }
    // The clock moves between calls, so the exact answer is unknown. Reading the ticks before and
    // after the call gives two bounds that the converted time must lie between.
    uint64_t before = rt_ticks();
    uint64_t now = nvn_call("nvnDeviceGetCurrentTimestampInNanoseconds", nullptr).x[0];
    uint64_t after = rt_ticks();
    EXPECT_GE(now, before * 625 / 12);
    // The extra nanosecond leaves room for a difference in rounding between this expression and
    // the entry's own conversion.
    EXPECT_LE(now, after * 625 / 12 + 1);
}

// --- textures
// --------------------------------------------------------------------------------------

static nvn_texdesc sample_desc(void)
{
    // Shared by the texture, builder and view offset tests. The expected values in their tables
    // are these numbers written out again, so a change here must be carried over to them.
    nvn_texdesc d = {};
    d.target = NVN_TEXTURE_TARGET_2D_ARRAY;
    d.format = 37;
    d.samples = 4;
    d.width = 640;
    d.height = 360;
    // Six layers and five levels leave room for the view offset test, which asks for layer 3 and
    // level 2 of this texture.
    d.depth = 6;
    d.levels = 5;
    d.stride = 2560;
    // The four swizzle values all differ, so a getter that swaps two components is caught.
    d.swizzle_r = 5;
    d.swizzle_g = 4;
    d.swizzle_b = 3;
    d.swizzle_a = 2;
    d.dsmode = 1;
    return d;
}

TEST(NvnExt, TextureAndBuilderGettersReadTheirRecords)
{
    // The records are filled directly instead of through the setters, so a failure below points at
    // a getter and not at the entry that stored the value.
    tex_builder_t b = {};
    b.dev = 0xDE7;
    b.d = sample_desc();
    b.pool = 0x5000;
    // A negative offset checks the sign extension: x0 must hold 0xFFFFFFFFFFFFFF00, not a value
    // cut to 32 bits.
    b.off = -0x100;
    tex_t t = {};
    t.d = sample_desc();
    // Pool, offset and address differ from the builder's, so the rows for one record cannot pass
    // by reading the other's values. The address is the pool value plus the offset, 0x6000 + 0x200
    // = 0x6200, but it is stored here in its own field.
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
        EXPECT_EQ(nvn_call(c.name, c.object).x[0], c.want) << c.name;

    // The swizzle getters return through four pointers and not in x0, so they need a loop of their
    // own.
    struct Swizzle {
        const char *name;
        const void *object;
    } swizzles[] = {{"nvnTextureBuilderGetSwizzle", &b}, {"nvnTextureGetSwizzle", &t}};
    for (const Swizzle &sw : swizzles) {
        const char *name = sw.name;
        const void *object = sw.object;
        // 9 is none of the expected components, so a slot the getter fails to write is noticed.
        uint32_t swz[4] = {9, 9, 9, 9};
        Cpu cpu = nvn_call(name, object, guest_addr(&swz[0]), guest_addr(&swz[1]),
                           guest_addr(&swz[2]), guest_addr(&swz[3]));
        EXPECT_EQ(swz[0], 5u) << name;
        EXPECT_EQ(swz[1], 4u) << name;
        EXPECT_EQ(swz[2], 3u) << name;
        EXPECT_EQ(swz[3], 2u) << name;
        EXPECT_EQ(cpu.x[0], guest_addr(object)) << name << ": x0 is not written";
    }
}

TEST(NvnExt, BuilderViewOffsetFollowsTheViewsLevelAndLayer)
{
    tex_builder_t b = {};
    b.d = sample_desc();
    nvn_texlayout layout;
    // The layout is computed from the same descriptor the builder holds, which gives the layer
    // size that the last expectation multiplies.
    nvn_tex_layout(&b.d, &layout);
    // If either quantity were zero, the expectations below would also hold for an entry that
    // ignored the level or the layer, so the test stops here in that case.
    ASSERT_GT(nvn_tex_level_offset(&b.d, 2), 0u);
    ASSERT_GT(layout.layer_size, 0u);
    view_t v = {};
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetViewOffset", &b, 0).x[0], 0u) << "no view";
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetViewOffset", &b, guest_addr(&v)).x[0], 0u)
        << "a cleared view";
    // A view field counts only when its set bit is on. With only the levels set, the answer is the
    // start of level 2 and the layer adds nothing.
    v.set_levels = 1;
    v.base_level = 2;
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetViewOffset", &b, guest_addr(&v)).x[0],
              nvn_tex_level_offset(&b.d, 2));
    // The two parts add up: the offset of level 2 within a layer, plus three whole layers for
    // min_layer 3.
    v.set_layers = 1;
    v.min_layer = 3;
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetViewOffset", &b, guest_addr(&v)).x[0],
              nvn_tex_level_offset(&b.d, 2) + 3 * layout.layer_size);
}

// --- texture views
// ---------------------------------------------------------------------------------

TEST(NvnExt, ViewSettersAndGettersReportWhatTheViewOverrides)
{
    view_t v = {};
    uint32_t out[4] = {};
    // The getters of a view answer in x0 whether the field is overridden, and hand the value
    // itself back through the pointers. A cleared view overrides nothing, so both calls answer 0.
    EXPECT_EQ(nvn_call("nvnTextureViewGetFormat", &v, guest_addr(&out[0])).x[0], 0u);
    EXPECT_EQ(nvn_call("nvnTextureViewGetSwizzle", &v, guest_addr(&out[0]), guest_addr(&out[1]),
                       guest_addr(&out[2]), guest_addr(&out[3]))
                  .x[0],
              0u);

    // The setter has to store the components and also switch on the set bit, since the getter's
    // answer changes from 0 to 1.
    nvn_call("nvnTextureViewSetSwizzle", &v, 5, 4, 0, 1);
    EXPECT_EQ(nvn_call("nvnTextureViewGetSwizzle", &v, guest_addr(&out[0]), guest_addr(&out[1]),
                       guest_addr(&out[2]), guest_addr(&out[3]))
                  .x[0],
              1u);
    const uint32_t want[4] = {5, 4, 0, 1};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);

    // Levels are set by hand before the next setter runs. That setter must add its own bit to
    // those already on; overwriting them all would lose the levels and the swizzle.
    v.set_levels = 1;
    v.base_level = 3;
    v.nlevels = 2;
    nvn_call("nvnTextureViewSetDepthStencilMode", &v, 1);
    EXPECT_TRUE(v.set_levels && v.set_swizzle && v.set_dsmode) << "other set bits are kept";
    EXPECT_EQ(nvn_call("nvnTextureViewGetDepthStencilMode", &v, guest_addr(&out[0])).x[0], 1u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(
        nvn_call("nvnTextureViewGetLevels", &v, guest_addr(&out[0]), guest_addr(&out[1])).x[0], 1u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 2u);
    // The target is stored without its set bit. The getter then answers 0 but still writes the
    // stored 4 through the pointer, so a caller must go by x0 and not by the output.
    v.target = 4;
    EXPECT_EQ(nvn_call("nvnTextureViewGetTarget", &v, guest_addr(&out[0])).x[0], 0u)
        << "target not set";
    EXPECT_EQ(out[0], 4u);
}

TEST(NvnExt, ViewCompareLooksOnlyAtOverriddenFields)
{
    // Each case receives two cleared views and changes only what it names, so everything it leaves
    // alone is equal on both sides. The last column is the expected x0, 1 for equal.
    struct Case {
        const char *what;
        std::function<void(view_t &, view_t &)> make;
        uint64_t equal;
    } cases[] = {
        {"two default views", [](view_t &, view_t &) {}, 1},
        {"format set on one only", [](view_t &a, view_t &) { a.set_format = 1; }, 0},
        {"the same format set on both",
         [](view_t &a, view_t &b) {
             // The set bit has to be on in both views before the values are compared. In the case
             // above, both formats are still 0 and the differing bit alone makes the views
             // unequal.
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
             // The same two formats as in the case before, but with neither bit on. They are then
             // leftovers that must not count, and the views are equal.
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
             // Only the fourth component differs, so a comparison that stops after the first three
             // would wrongly call the views equal.
             a.swz[3] = 5;
         },
         0},
        {"different depth-stencil modes, neither set", [](view_t &a, view_t &) { a.dsmode = 1; },
         1},
    };
    for (const Case &c : cases) {
        // New views for every case, so that no bit set by one case carries over into the next.
        view_t a = {}, b = {};
        c.make(a, b);
        EXPECT_EQ(nvn_call("nvnTextureViewCompare", &a, guest_addr(&b)).x[0], c.equal) << c.what;
    }
}

// --- samplers
// --------------------------------------------------------------------------------------

// A sampler built from the builder after its border words were set by the setter.
static void border_round_trip(const char *set, const char *get, const uint32_t words[4])
{
    // Takes the words through three stages: setter to builder, builder to its getter, builder to
    // sampler and its getter. The comparison is on raw bits, so one helper serves the float,
    // signed and unsigned forms.
    NVNsamplerBuilder b = {};
    nvn_call("nvnSamplerBuilderSetDefaults", &b);
    nvn_call(set, &b, guest_addr(words));
    // Derives the builder's getter from the sampler's by skipping the common prefix:
    // "nvnSamplerGetBorderColori" gives "nvnSamplerBuilderGetBorderColori". The name passed as get
    // must therefore begin with "nvnSampler".
    std::string builder_get = std::string("nvnSamplerBuilder") + (get + strlen("nvnSampler"));
    uint32_t out[4] = {};
    nvn_call(builder_get.c_str(), &b, guest_addr(out));
    EXPECT_EQ(memcmp(out, words, sizeof out), 0) << set << " then " << builder_get;
    NVNsampler s = {};
    nvn_call("nvnSamplerInitialize", &s, guest_addr(&b));
    // Clears the words left by the builder's getter. Without this, a sampler getter that wrote
    // nothing would still compare equal.
    memset(out, 0, sizeof out);
    nvn_call(get, &s, guest_addr(out));
    EXPECT_EQ(memcmp(out, words, sizeof out), 0) << set << " then " << get;
}

TEST(NvnExt, IntegerBorderColoursKeepTheirWords)
{
    // Small values first, with one negative: -1 must come back as the word 0xFFFFFFFF.
    const int32_t signed_words[4] = {-1, 2, 3, 4};
    border_round_trip("nvnSamplerBuilderSetBorderColori", "nvnSamplerGetBorderColori",
                      (const uint32_t *)signed_words);
    // Beyond 2^24 a float cannot hold every integer; these would come back changed.
    const uint32_t large[4] = {0xFFFFFFFF, 16777217, 0x80000001, 0x7FFFFFFF};
    border_round_trip("nvnSamplerBuilderSetBorderColorui", "nvnSamplerGetBorderColorui", large);
    // The signed limits, and two odd values just past the exact range of a float: -16777217 would
    // become -16777216, and 33554433 would become 33554432.
    const int32_t large_signed[4] = {INT32_MIN, INT32_MAX, -16777217, 33554433};
    border_round_trip("nvnSamplerBuilderSetBorderColori", "nvnSamplerGetBorderColori",
                      (const uint32_t *)large_signed);

    // The float colour's words are those of its floats.
    const float colour[4] = {-1.0f, 0.5f, 2.0f, 1.0f};
    uint32_t colour_words[4];
    // Copies the bits without converting the values, so the helper can compare float colours as
    // words too.
    memcpy(colour_words, colour, sizeof colour);
    border_round_trip("nvnSamplerBuilderSetBorderColor", "nvnSamplerGetBorderColor", colour_words);
}

TEST(NvnExt, SamplerGettersAndCompare)
{
    // Every field gets a value of its own through the setters. The getters are then tried on the
    // builder and on a sampler built from it, which also shows that the initialiser carries the
    // fields over.
    NVNsamplerBuilder b = {};
    nvn_call("nvnSamplerBuilderSetDefaults", &b);
    ((samp_builder_t *)&b)->dev = 0xD00D;
    // The zeros fill the integer argument slots of nvn_call that come before its float arguments.
    // Leaving one out would move a float into an integer slot.
    nvn_call("nvnSamplerBuilderSetLodClamp", &b, 0, 0, 0, 0, 0, 1.5f, 7.25f);
    nvn_call("nvnSamplerBuilderSetLodBias", &b, 0, 0, 0, 0, 0, -0.5f);
    nvn_call("nvnSamplerBuilderSetMaxAnisotropy", &b, 0, 0, 0, 0, 0, 8.0f);
    nvn_call("nvnSamplerBuilderSetLodSnap", &b, 0, 0, 0, 0, 0, 0.25f);
    nvn_call("nvnSamplerBuilderSetCompare", &b, 1, 6);
    nvn_call("nvnSamplerBuilderSetMinMagFilter", &b, 3, 0);
    nvn_call("nvnSamplerBuilderSetWrapMode", &b, 2, 5, 7);
    NVNsampler s = {};
    nvn_call("nvnSamplerInitialize", &s, guest_addr(&b));

    EXPECT_EQ(nvn_call("nvnSamplerBuilderGetDevice", &b).x[0], 0xD00Du);
    // Both objects go through the same checks, as the builder and the sampler offer the same
    // getters under different names. The address tells which of the two names to use.
    for (const void *object : {(const void *)&b, (const void *)&s}) {
        bool builder = object == &b;
        const char *clamp = builder ? "nvnSamplerBuilderGetLodClamp" : "nvnSamplerGetLodClamp";
        float lod[2] = {};
        nvn_call(clamp, object, guest_addr(&lod[0]), guest_addr(&lod[1]));
        // Exact comparison is fine here, because 1.5, 7.25, -0.5, 8 and 0.25 are all held exactly
        // by a float.
        EXPECT_EQ(lod[0], 1.5f) << clamp;
        EXPECT_EQ(lod[1], 7.25f) << clamp;
        EXPECT_EQ(float_result(nvn_call(
                      builder ? "nvnSamplerBuilderGetLodBias" : "nvnSamplerGetLodBias", object)),
                  -0.5f);
        EXPECT_EQ(float_result(nvn_call(builder ? "nvnSamplerBuilderGetMaxAnisotropy"
                                                : "nvnSamplerGetMaxAnisotropy",
                                        object)),
                  8.0f);
        uint32_t cmp[2] = {};
        nvn_call(builder ? "nvnSamplerBuilderGetCompare" : "nvnSamplerGetCompare", object,
                 guest_addr(&cmp[0]), guest_addr(&cmp[1]));
        EXPECT_EQ(cmp[0], 1u);
        EXPECT_EQ(cmp[1], 6u);
    }
    EXPECT_EQ(float_result(nvn_call("nvnSamplerBuilderGetLodSnap", &b)), 0.25f);
    uint32_t f[3] = {};
    nvn_call("nvnSamplerGetMinMagFilter", &s, guest_addr(&f[0]), guest_addr(&f[1]));
    EXPECT_EQ(f[0], 3u);
    EXPECT_EQ(f[1], 0u);
    nvn_call("nvnSamplerGetWrapMode", &s, guest_addr(&f[0]), guest_addr(&f[1]), guest_addr(&f[2]));
    EXPECT_EQ(f[0], 2u);
    EXPECT_EQ(f[1], 5u);
    EXPECT_EQ(f[2], 7u);

    // Two samplers made from an unchanged builder must compare equal even though they are separate
    // objects.
    NVNsampler same = {}, other = {};
    nvn_call("nvnSamplerInitialize", &same, guest_addr(&b));
    EXPECT_EQ(nvn_call("nvnSamplerCompare", &s, guest_addr(&same)).x[0], 1u);
    // Changes a single field, from 0.25 to 0.5. The sampler s was initialised earlier and must
    // keep the old value, so it now differs from the new one.
    nvn_call("nvnSamplerBuilderSetLodSnap", &b, 0, 0, 0, 0, 0, 0.5f);
    nvn_call("nvnSamplerInitialize", &other, guest_addr(&b));
    EXPECT_EQ(nvn_call("nvnSamplerCompare", &s, guest_addr(&other)).x[0], 0u);
}

// --- render state
// ----------------------------------------------------------------------------------

TEST(NvnExt, StateGettersReadBackTheDefaultsAndSetters)
{
    // These states are packed into single words, 64 bits for blend and depth-stencil and 32 for
    // the others. Each setter must change its own bits and leave the rest, which is why several
    // setters run on one word before anything is read.
    uint64_t blend = 0, ds = 0;
    uint32_t color = 0, chmask = 0, poly = 0, va = 0;
    nvn_call("nvnBlendStateSetDefaults", &blend);
    nvn_call("nvnBlendStateSetBlendTarget", &blend, 5);
    nvn_call("nvnBlendStateSetBlendFunc", &blend, 10, 11, 12, 13);
    nvn_call("nvnBlendStateSetBlendEquation", &blend, 3, 4);
    nvn_call("nvnColorStateSetDefaults", &color);
    // Only target 6 is enabled. The table below also asks for 5, which is off, and for 8 and -2,
    // which are out of range. The low three bits of -2 are 6, so a getter that masked the index
    // instead of checking it would answer 1.
    nvn_call("nvnColorStateSetBlendEnable", &color, 6, 1);
    nvn_call("nvnColorStateSetLogicOp", &color, 15);
    nvn_call("nvnChannelMaskStateSetDefaults", &chmask);
    nvn_call("nvnChannelMaskStateSetChannelMask", &chmask, 2, 1, 0, 1, 0);
    nvn_call("nvnPolygonStateSetDefaults", &poly);
    nvn_call("nvnDepthStencilStateSetDefaults", &ds);
    // The first argument selects the faces: 1 front, 2 back, 3 both. Only the back function
    // changes here, to 5, so the rows for faces 1 and 3 still expect the default 8: asking for
    // both faces reports the front.
    nvn_call("nvnDepthStencilStateSetStencilFunc", &ds, 2, 5);
    nvn_call("nvnDepthStencilStateSetStencilOp", &ds, 1, 3, 4, 6);
    nvn_call("nvnVertexAttribStateSetDefaults", &va);
    // 0x7FFFF is nineteen one bits. Setting the stream index afterwards must not disturb the
    // offset or the format in the same 32-bit word, and all three are read back below.
    nvn_call("nvnVertexAttribStateSetFormat", &va, 0x2C, 0x7FFFF);
    nvn_call("nvnVertexAttribStateSetStreamIndex", &va, 13);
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
        EXPECT_EQ(nvn_call(c.name, c.object, c.x1).x[0], c.want) << c.name << " " << c.x1;

    uint32_t four[4] = {};
    nvn_call("nvnBlendStateGetBlendFunc", &blend, guest_addr(&four[0]), guest_addr(&four[1]),
             guest_addr(&four[2]), guest_addr(&four[3]));
    EXPECT_EQ(four[0], 10u);
    EXPECT_EQ(four[3], 13u);
    nvn_call("nvnBlendStateGetBlendEquation", &blend, guest_addr(&four[0]), guest_addr(&four[1]));
    EXPECT_EQ(four[0], 3u);
    EXPECT_EQ(four[1], 4u);
    // The operations were set for the front face only, so they are read back with face 1.
    nvn_call("nvnDepthStencilStateGetStencilOp", &ds, 1, guest_addr(&four[0]), guest_addr(&four[1]),
             guest_addr(&four[2]));
    EXPECT_EQ(four[0], 3u);
    EXPECT_EQ(four[1], 4u);
    EXPECT_EQ(four[2], 6u);
    nvn_call("nvnDepthStencilStateGetStencilOp", &ds, 2, guest_addr(&four[0]), guest_addr(&four[1]),
             guest_addr(&four[2]));
    EXPECT_EQ(four[0], 1u) << "the back face keeps the default keep operations";

    // The four outputs are neighbouring single bytes, so the getter must store one byte per
    // channel. The 9 in each shows which of them it wrote.
    uint8_t mask[4];
    memset(mask, 9, sizeof mask);
    nvn_call("nvnChannelMaskStateGetChannelMask", &chmask, 2, guest_addr(&mask[0]),
             guest_addr(&mask[1]), guest_addr(&mask[2]), guest_addr(&mask[3]));
    const uint8_t want_mask[4] = {1, 0, 1, 0};
    EXPECT_EQ(memcmp(mask, want_mask, 4), 0);
    memset(mask, 9, sizeof mask);
    // The array is filled with 9 again, so the zeros expected for target 9 must be written by the
    // getter and cannot be left over from the previous call.
    nvn_call("nvnChannelMaskStateGetChannelMask", &chmask, 9, guest_addr(&mask[0]),
             guest_addr(&mask[1]), guest_addr(&mask[2]), guest_addr(&mask[3]));
    const uint8_t zeros[4] = {};
    EXPECT_EQ(memcmp(mask, zeros, 4), 0) << "an unknown target stores four zero bytes";

    uint32_t fmt = 0;
    uint64_t offset = 0;
    nvn_call("nvnVertexAttribStateGetFormat", &va, guest_addr(&fmt), guest_addr(&offset));
    EXPECT_EQ(fmt, 0x2Cu);
    EXPECT_EQ(offset, 0x7FFFFu);

    // Filled directly, with the stride first and the divisor second.
    vs_st vs = {48, 3};
    EXPECT_EQ(nvn_call("nvnVertexStreamStateGetStride", &vs).x[0], 48u);
    EXPECT_EQ(nvn_call("nvnVertexStreamStateGetDivisor", &vs).x[0], 3u);

    ms_st ms = {};
    nvn_call("nvnMultisampleStateSetDefaults", &ms);
    nvn_call("nvnMultisampleStateSetAlphaToCoverageEnable", &ms, 1);
    nvn_call("nvnMultisampleStateSetRasterSamples", &ms, 1);
    // The low byte of 0x100 is zero, so the flag must be stored as off although the whole argument
    // is not zero.
    nvn_call("nvnMultisampleStateSetAlphaToCoverageDither", &ms, 0x100);
    EXPECT_EQ(nvn_call("nvnMultisampleStateGetMultisampleEnable", &ms).x[0], 1u);
    EXPECT_EQ(nvn_call("nvnMultisampleStateGetSamples", &ms).x[0], 0u);
    EXPECT_EQ(nvn_call("nvnMultisampleStateGetAlphaToCoverageEnable", &ms).x[0], 1u);
    EXPECT_EQ(nvn_call("nvnMultisampleStateGetRasterSamples", &ms).x[0], 1u);
    EXPECT_EQ(ms.a2c_dither, 0) << "only the low 8 bits count";
}

TEST(NvnExt, AlphaTestAndRasterSamplesAreLoggedOnce)
{
    // The calls run in a child process so that all it writes to stderr comes back in r.err, where
    // the log lines can be counted.
    ChildResult r = run_in_child([] {
        uint32_t color = 0;
        // 8, the default function, and 0 are taken without a log line. 3 is logged the first time
        // only, and 13 gets its own line, so the alpha test is logged once for each function.
        nvn_call("nvnColorStateSetAlphaTest", &color, 8);
        nvn_call("nvnColorStateSetAlphaTest", &color, 0);
        nvn_call("nvnColorStateSetAlphaTest", &color, 3);
        nvn_call("nvnColorStateSetAlphaTest", &color, 3);
        EXPECT_EQ(nvn_call("nvnColorStateGetAlphaTest", &color).x[0], 3u);
        nvn_call("nvnColorStateSetAlphaTest", &color, 13);
        ms_st ms = {};
        // One raster sample passes silently and 4 is logged. 8 is not logged, because this entry
        // speaks once whatever the value, but it is still stored.
        nvn_call("nvnMultisampleStateSetRasterSamples", &ms, 1);
        nvn_call("nvnMultisampleStateSetRasterSamples", &ms, 4);
        nvn_call("nvnMultisampleStateSetRasterSamples", &ms, 8);
        EXPECT_EQ(ms.raster_samples, 8);
        // This child has expectations of its own. Their outcome has to travel back as its exit
        // status, which the parent compares with 0.
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Counting the bare prefix limits the total, and the two full lines after it say which two
    // they are. Together they rule out any further line, for example one for 8 or 0.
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
        // Each of these calls asks for something that needs no log line: width 1, a mask with its
        // low 16 bits on (0x1FFFF still has them), an enable whose low byte is 0, depth bounds
        // that cover 0 to 1 or are switched off, and provoking mode 0. The second round shows that
        // repeating them stays quiet too.
        for (int i = 0; i < 2; i++) {
            nvn_call("nvnCommandBufferSetLineWidth", cmd, 0, 0, 0, 0, 0, 1.0f);
            nvn_call("nvnCommandBufferSetSampleMask", cmd, 0xFFFF);
            nvn_call("nvnCommandBufferSetSampleMask", cmd, 0x1FFFF);
            nvn_call("nvnCommandBufferSetConservativeRasterEnable", cmd, 0x100);
            nvn_call("nvnCommandBufferSetDepthBounds", cmd, 1, 0, 0, 0, 0, 0.0f, 1.0f);
            nvn_call("nvnCommandBufferSetDepthBounds", cmd, 0, 0, 0, 0, 0, 0.5f, 0.75f);
            nvn_call("nvnCommandBufferSetProvokingVertexMode", cmd, 0);
        }
        // Written to the same stream as the log lines, so its place in the captured text separates
        // the quiet calls from those that must log.
        fputs("-- quiet so far\n", stderr);
        for (int i = 0; i < 2; i++) {
            // The width is NaN first and 2 in the second round. NaN must count as different from
            // 1, and the later 2 must stay silent, since the line is written once for the entry
            // and not once for each width.
            nvn_call("nvnCommandBufferSetLineWidth", cmd, 0, 0, 0, 0, 0, i ? 2.0f : nan);
            nvn_call("nvnCommandBufferSetSampleMask", cmd, 0x0F);
            nvn_call("nvnCommandBufferSetConservativeRasterEnable", cmd, 1);
            nvn_call("nvnCommandBufferSetDepthBounds", cmd, 1, 0, 0, 0, 0, 0.25f, 1.0f);
            nvn_call("nvnCommandBufferSetProvokingVertexMode", cmd, 1);
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string after = r.err.substr(r.err.find("-- quiet so far\n"));
    // If the whole text holds as many log lines as the part after the marker, none came before it.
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
    // One line for each of the five entries, so nothing was logged beyond the texts listed above.
    EXPECT_EQ(count_of(after, "nvn: "), 5u) << r.err;
}

// The game's threads meet the same state at once: the line is still written once.
TEST(NvnExtThreads, StateTheReplayLeavesOutIsLoggedOnceAcrossThreads)
{
    // Enumerators are constants, so the lambdas can use them without capturing anything.
    enum { THREADS = 8, CALLS = 200 };
    ChildResult r = run_in_child([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([] {
                // Each thread has a command buffer of its own. What they share is the record of
                // having logged already, and 8 * 200 = 1600 calls to each entry compete for it.
                uint8_t cmd[160] = {};
                for (int i = 0; i < CALLS; i++) {
                    nvn_call("nvnCommandBufferSetLineWidth", cmd, 0, 0, 0, 0, 0, 3.0f);
                    nvn_call("nvnCommandBufferSetSampleMask", cmd, 0x0F);
                }
            });
        // All threads must be joined before the vector goes away, since destroying a joinable
        // std::thread ends the process. It also means that every log line is written before the
        // child finishes.
        for (std::thread &t : threads)
            t.join();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "nvn: SetLineWidth 3: lines are drawn 1 pixel wide\n"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "nvn: SetSampleMask 0xf: fixed-function sample mask not applied\n"),
              1u)
        << r.err;
}

// --- windows
// ---------------------------------------------------------------------------------------

TEST(NvnExt, WindowGettersAndTheCropRectangle)
{
    // Both textures have the same size, and the crop cases below expect it back as 1280 by 720.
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
    b.tex[0] = guest_addr(&tex[0]);
    b.tex[1] = guest_addr(&tex[1]);
    // The slot holds a value, yet index 2 must answer 0, because the limit is ntex and not the
    // size of the array. The rows with 4 and -1 check indices past that and a negative one.
    b.tex[2] = 0x999; // beyond ntex
    struct Case {
        const char *name;
        uint64_t x1, want;
    } builder_cases[] = {
        {"nvnWindowBuilderGetDevice", 0, 0xDE7},
        {"nvnWindowBuilderGetNativeWindow", 0, 0x4A7},
        {"nvnWindowBuilderGetPresentInterval", 0, 2},
        {"nvnWindowBuilderGetNumTextures", 0, 2},
        {"nvnWindowBuilderGetTexture", 1, guest_addr(&tex[1])},
        {"nvnWindowBuilderGetTexture", 2, 0},
        {"nvnWindowBuilderGetTexture", 4, 0},
        {"nvnWindowBuilderGetTexture", (uint64_t)-1, 0},
    };
    for (const Case &c : builder_cases)
        EXPECT_EQ(nvn_call(c.name, &b, c.x1).x[0], c.want) << c.name << " " << c.x1;

    NVNwindow window = {};
    EXPECT_EQ(nvn_call("nvnWindowInitialize", &window, guest_addr(&b)).x[0], 1u);
    EXPECT_EQ(nvn_call("nvnWindowGetNativeWindow", &window).x[0], 0x4A7u);
    EXPECT_EQ(nvn_call("nvnWindowGetPresentInterval", &window).x[0], 2u);
    EXPECT_EQ(nvn_call("nvnWindowGetNumTextures", &window).x[0], 2u);

    // A stored crop is x, y, width, height. With no size, the answer is the whole first texture
    // from 0,0, and the stored origin is dropped. A width of 640 with height 0 still counts as a
    // crop and comes back unchanged. Without textures there is no size to fall back on, so the
    // stored values are returned.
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
        // Writes the crop and the texture count straight into the initialised window. Each case
        // sets both, so the order of the cases does not matter.
        win_t *w = (win_t *)&window;
        memcpy(w->crop, c.stored, sizeof c.stored);
        w->ntex = c.ntex;
        // -1 appears in none of the expected rectangles, so a component that was not written makes
        // the comparison fail.
        int32_t rect[4] = {-1, -1, -1, -1};
        nvn_call("nvnWindowGetCrop", &window, guest_addr(rect));
        EXPECT_EQ(memcmp(rect, c.want, sizeof rect), 0)
            << c.what << ": " << rect[0] << "," << rect[1] << " " << rect[2] << "x" << rect[3];
    }
}

// --- refusals
// --------------------------------------------------------------------------------------

TEST(NvnExt, OutOfRangeSettersEndTheProcess)
{
    // Each row gives one entry the arguments it must refuse and the message it must leave. For the
    // swizzle, 2 and 3 pass and the message names 6, the first bad component. Logic op 16 is one
    // past the 15 accepted in the state test.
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
        // A refusal ends the process, so each case needs a child of its own; otherwise the first
        // one would take the whole test run with it.
        ChildResult r = run_in_child([&] {
            uint8_t object[192] = {};
            nvn_call(c.name, object, c.x1, c.x2, c.x3, c.x4);
        });
        // A refusal exits with status 70, which tells it apart from a normal return and from a
        // crash.
        EXPECT_EQ(r.status, 70) << c.name << r.err;
        // The line break is part of the search, so the message must end where the table says; a
        // value such as 60 would not pass for 6.
        EXPECT_NE(r.err.find(std::string("FATAL: ") + c.message + "\n"), std::string::npos)
            << c.name << r.err;
    }
    uint64_t blend = 0;
    // Runs in the test process itself, since an accepted mode has to return to its caller.
    nvn_call("nvnBlendStateSetAdvancedMode", &blend, 0);
    EXPECT_EQ(blend, 0u) << "mode 0 is accepted and stores nothing";
}
