// The NVN entries that complete the interface without machinery of their own: getters over the
// records the other units lay over the game's objects, debug labels and markers that are
// accepted and dropped, setters with range checks, the device timestamps, and state the replay
// does not reproduce, which is accepted with a line in the log the first time.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/tex.h"
#include "runtime/ticks.h"

// --- results through the game's pointers
// -----------------------------------------------------------

// --- accepted and ignored ------------------------------------------------------------------------

#define NVN_IGNORED(name)                                                                          \
    void nvnp_##name(Cpu *)                                                                        \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
    }
// Each entry expanded below only calls NVN_CALLED with its own name: it reads no argument, writes
// nothing through the game's pointers and leaves x0 holding what the caller passed in.
NVN_IGNORED(nvnDeviceSetDebugLabel)
NVN_IGNORED(nvnQueueSetDebugLabel)
NVN_IGNORED(nvnWindowSetDebugLabel)
NVN_IGNORED(nvnProgramSetDebugLabel)
NVN_IGNORED(nvnMemoryPoolSetDebugLabel)
NVN_IGNORED(nvnTexturePoolSetDebugLabel)
NVN_IGNORED(nvnSamplerPoolSetDebugLabel)
NVN_IGNORED(nvnBufferSetDebugLabel)
NVN_IGNORED(nvnTextureSetDebugLabel)
NVN_IGNORED(nvnSamplerSetDebugLabel)
NVN_IGNORED(nvnCommandBufferSetDebugLabel)
NVN_IGNORED(nvnSyncSetDebugLabel)
NVN_IGNORED(nvnCommandBufferPushDebugGroupStatic)
NVN_IGNORED(nvnCommandBufferPushDebugGroupDynamic)
NVN_IGNORED(nvnCommandBufferPushDebugGroup)
NVN_IGNORED(nvnCommandBufferPopDebugGroup)
NVN_IGNORED(nvnCommandBufferPopDebugGroupId)
NVN_IGNORED(nvnCommandBufferInsertDebugMarkerStatic)
NVN_IGNORED(nvnCommandBufferInsertDebugMarkerDynamic)
NVN_IGNORED(nvnCommandBufferInsertDebugMarker)
NVN_IGNORED(nvnCommandBufferInsertCheckpointStatic)
NVN_IGNORED(nvnCommandBufferInsertCheckpointDynamic)
NVN_IGNORED(nvnDeviceSetAutomaticCheckpointsMask)
NVN_IGNORED(nvnSamplerGetDebugID)
NVN_IGNORED(nvnBlendStateSetAdvancedOverlap)
NVN_IGNORED(nvnBlendStateSetAdvancedPremultipliedSrc)
NVN_IGNORED(nvnBlendStateSetAdvancedNormalizedDst)
NVN_IGNORED(nvnCommandBufferSetConservativeRasterDilate)
NVN_IGNORED(nvnCommandBufferSetTiledCacheAction)
NVN_IGNORED(nvnCommandBufferSetTiledCacheTileSize)
NVN_IGNORED(nvnCommandBufferSetSubpixelPrecisionBias)
NVN_IGNORED(nvnCommandBufferDiscardColor)
NVN_IGNORED(nvnCommandBufferDiscardDepthStencil)
NVN_IGNORED(nvnCommandBufferSaveZCullData)
NVN_IGNORED(nvnCommandBufferRestoreZCullData)
NVN_IGNORED(nvnCommandBufferOverrideSubtileSize)
NVN_IGNORED(nvnCommandBufferSetZCullZF32CompressionEnable)
#undef NVN_IGNORED

// The console's ZCull storage is an optimisation the replay does not have.
#define NVN_ZERO(name)                                                                             \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        cpu->x[0] = 0;                                                                             \
    }
NVN_ZERO(nvnDeviceIsExternalDebuggerAttached)
NVN_ZERO(nvnTextureBuilderGetZCullStorageSize)
NVN_ZERO(nvnTextureGetZCullStorageSize)
#undef NVN_ZERO

// An entry whose result in x0 is an expression of the object o of the given record type.
#define NVN_GETTER(name, type, expr)                                                               \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        const type *o = nvn_object<type>(cpu);                                                     \
        cpu->x[0] = (expr);                                                                        \
    }

// --- device and program --------------------------------------------------------------------------

// Nanoseconds of the console's 19.2 MHz ticks, in two steps so that no tick count overflows.
static uint64_t ns_of_ticks(uint64_t ticks)
{
    // One tick is 625/12 ns, so every whole group of 12 ticks is exactly 625 ns and only the
    // remainder, 0 to 11, needs rounding down. Dividing first keeps the large product no bigger
    // than the result itself, where ticks * 625 would wrap twelve times sooner. For 25 ticks: 2 *
    // 625 + 1 * 625 / 12 = 1250 + 52 = 1302 ns, the same as 25 * 625 / 12 truncated.
    return ticks / 12 * 625 + ticks % 12 * 625 / 12;
}

// Uses the same conversion as nvnDeviceGetTimestampInNanoseconds, so a time read here can be
// compared with a converted counter report whose timestamp came from the same tick count. A change
// to the scale has to reach both through ns_of_ticks.
void nvnp_nvnDeviceGetCurrentTimestampInNanoseconds(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetCurrentTimestampInNanoseconds");
    cpu->x[0] = ns_of_ticks(rt_ticks());
}

// The counter data record a counter report writes.
typedef struct NVNcounterData {
    // Not read here, but it puts timestamp at byte 8 of the record, so it has to stay first and 64
    // bits wide.
    uint64_t counter;
    // In ticks, not nanoseconds: nvnDeviceGetTimestampInNanoseconds converts it when asked.
    uint64_t timestamp;
} NVNcounterData;

// Converts the timestamp of a finished report. The record is the one x1 points to, while the
// object in x0 is not looked at; x1 is dereferenced as it stands, so it has to point to a readable
// record.
void nvnp_nvnDeviceGetTimestampInNanoseconds(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetTimestampInNanoseconds");
    cpu->x[0] = ns_of_ticks(((const NVNcounterData *)(uintptr_t)cpu->x[1])->timestamp);
}

void nvnp_nvnProgramGetSubtileSize(Cpu *)
{
    NVN_CALLED("nvnProgramGetSubtileSize");
    // Without a known signature there is no telling which registers hold arguments or where a
    // result belongs, so a call ends in rt_fatal and not in an invented answer.
    rt_fatal("nvn: nvnProgramGetSubtileSize: signature not identified");
}

// --- texture builders and textures --------------------------------------------------------------

NVN_GETTER(nvnTextureBuilderGetDevice, tex_builder_t, o->dev)
NVN_GETTER(nvnTextureBuilderGetTarget, tex_builder_t, (uint32_t)o->d.target)
NVN_GETTER(nvnTextureBuilderGetWidth, tex_builder_t, o->d.width)
NVN_GETTER(nvnTextureBuilderGetHeight, tex_builder_t, o->d.height)
NVN_GETTER(nvnTextureBuilderGetDepth, tex_builder_t, o->d.depth)
NVN_GETTER(nvnTextureBuilderGetLevels, tex_builder_t, o->d.levels)
NVN_GETTER(nvnTextureBuilderGetFormat, tex_builder_t, (uint32_t)o->d.format)
NVN_GETTER(nvnTextureBuilderGetSamples, tex_builder_t, (uint32_t)o->d.samples)
NVN_GETTER(nvnTextureBuilderGetStride, tex_builder_t, o->d.stride)
NVN_GETTER(nvnTextureBuilderGetDepthStencilMode, tex_builder_t, o->d.dsmode)
NVN_GETTER(nvnTextureBuilderGetMemoryPool, tex_builder_t, o->pool)
NVN_GETTER(nvnTextureBuilderGetMemoryOffset, tex_builder_t, (uint64_t)o->off)

NVN_GETTER(nvnTextureGetTarget, tex_t, (uint32_t)o->d.target)
NVN_GETTER(nvnTextureGetLevels, tex_t, o->d.levels)
NVN_GETTER(nvnTextureGetFormat, tex_t, (uint32_t)o->d.format)
NVN_GETTER(nvnTextureGetSamples, tex_t, (uint32_t)o->d.samples)
NVN_GETTER(nvnTextureGetStride, tex_t, o->d.stride)
NVN_GETTER(nvnTextureGetDepthStencilMode, tex_t, o->d.dsmode)
NVN_GETTER(nvnTextureGetMemoryPool, tex_t, o->pool)
NVN_GETTER(nvnTextureGetMemoryOffset, tex_t, (uint64_t)o->off)
NVN_GETTER(nvnTextureGetTextureAddress, tex_t, o->mem)
NVN_GETTER(nvnTextureGetDebugID, tex_t, o->serial)

// The four swizzles through x1 to x4; x0 is left alone.
static void swizzle_out(const Cpu *cpu, const nvn_texdesc *d)
{
    // All four pointers are written without a check, so the caller has to supply every one, each
    // with room for 32 bits. The writes go through memcpy and so ask for no particular alignment.
    nvn_put_u32(cpu->x[1], d->swizzle_r);
    nvn_put_u32(cpu->x[2], d->swizzle_g);
    nvn_put_u32(cpu->x[3], d->swizzle_b);
    nvn_put_u32(cpu->x[4], d->swizzle_a);
}

void nvnp_nvnTextureBuilderGetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetSwizzle");
    // Builder and texture both carry their description as the member d of type nvn_texdesc, which
    // lets one helper serve both entries.
    swizzle_out(cpu, &nvn_object<tex_builder_t>(cpu)->d);
}

void nvnp_nvnTextureGetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetSwizzle");
    swizzle_out(cpu, &nvn_object<tex_t>(cpu)->d);
}

// Where a view of a texture built from the builder would begin in its storage.
void nvnp_nvnTextureBuilderGetViewOffset(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetViewOffset");
    // The view is optional: a null x1 is passed on as such and skips the layout step below.
    const view_t *v = (const view_t *)(uintptr_t)cpu->x[1];
    // A scratch texture on the stack stands in for the one the builder would make. It starts
    // zeroed and receives only the description, so asking for the offset changes neither the
    // builder nor any texture.
    tex_t t = {};
    t.d = nvn_object<tex_builder_t>(cpu)->d;
    // The limits are checked before the description is used to compute a layout or an offset.
    nvn_tex_require_limits("TextureBuilderGetViewOffset", &t.d);
    // The layout is worked out only when there is a view to place in it; without one t.L stays
    // zeroed.
    if (v)
        nvn_tex_layout(&t.d, &t.L);
    cpu->x[0] = nvn_tex_view_offset(&t, v);
}

// --- texture views -------------------------------------------------------------------------------

enum { SWIZZLE_MAX = 5, DSMODE_MAX = 1 };

// Overrides the four swizzles of a view. All four values are collected and checked in a first pass
// and stored in a second, so the view is not touched until the whole set has passed.
void nvnp_nvnTextureViewSetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetSwizzle");
    uint32_t swz[4];
    for (int i = 0; i < 4; i++) {
        // Only the low 32 bits of the register count, as the argument is a 32-bit value and the
        // upper half may hold anything.
        swz[i] = (uint32_t)cpu->x[1 + i];
        // Accepted values are 0 to 5. The comparison is unsigned, so a negative argument such as
        // -1 arrives as 4294967295 and is refused too.
        if (swz[i] > SWIZZLE_MAX)
            rt_fatal("nvn: invalid texture view swizzle %u", swz[i]);
    }
    view_t *v = nvn_object<view_t>(cpu);
    // Narrowing to a byte loses nothing, since the first pass let through no value above 5.
    for (int i = 0; i < 4; i++)
        v->swz[i] = (uint8_t)swz[i];
    // The flag is what makes the stored values count: views_equal ignores swz without it, and
    // nvnTextureViewGetSwizzle returns it in x0.
    v->set_swizzle = 1;
}

void nvnp_nvnTextureViewSetDepthStencilMode(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetDepthStencilMode");
    uint32_t mode = (uint32_t)cpu->x[1];
    // Only 0 and 1 pass. The test comes before any write, so a refused mode never reaches the
    // view.
    if (mode > DSMODE_MAX)
        rt_fatal("nvn: invalid texture view depth-stencil mode %u", mode);
    view_t *v = nvn_object<view_t>(cpu);
    // The mask leaves both accepted values as they are.
    v->dsmode = mode & 1;
    // Marks the mode as overridden; without the flag views_equal would not compare dsmode at all.
    v->set_dsmode = 1;
}

// The view getters share one pattern: the stored values go out through the pointers whether or not
// the view overrides them, and x0 tells which case it is. A caller has to look at x0 before
// relying on the values.
void nvnp_nvnTextureViewGetLevels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetLevels");
    const view_t *v = nvn_object<view_t>(cpu);
    nvn_put_u32(cpu->x[1], v->base_level);
    nvn_put_u32(cpu->x[2], v->nlevels);
    // x0 brings the object in and takes the result out, so the view pointer is taken from it first
    // and x0 is overwritten last.
    cpu->x[0] = v->set_levels;
}

void nvnp_nvnTextureViewGetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetFormat");
    const view_t *v = nvn_object<view_t>(cpu);
    // Written even when set_format is 0, so x1 has to be a valid pointer in either case.
    nvn_put_u32(cpu->x[1], v->format);
    cpu->x[0] = v->set_format;
}

void nvnp_nvnTextureViewGetTarget(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetTarget");
    const view_t *v = nvn_object<view_t>(cpu);
    nvn_put_u32(cpu->x[1], v->target);
    cpu->x[0] = v->set_target;
}

void nvnp_nvnTextureViewGetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetSwizzle");
    const view_t *v = nvn_object<view_t>(cpu);
    // The swizzles are stored as bytes but handed out as 32-bit values through x1 to x4, so each
    // target needs four bytes of room.
    for (int i = 0; i < 4; i++)
        nvn_put_u32(cpu->x[1 + i], v->swz[i]);
    cpu->x[0] = v->set_swizzle;
}

void nvnp_nvnTextureViewGetDepthStencilMode(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetDepthStencilMode");
    const view_t *v = nvn_object<view_t>(cpu);
    nvn_put_u32(cpu->x[1], v->dsmode);
    cpu->x[0] = v->set_dsmode;
}

// Views are equal when they override the same fields with the same values; fields a view does
// not override are not compared.
static int views_equal(const view_t *a, const view_t *b)
{
    // The sets of overrides have to match before any value is looked at: a view that overrides the
    // format never equals one that does not, even if both happen to store the same format. Past
    // this test the flags of a and b agree, so the checks below need to ask only a's. A new kind
    // of override needs its flag here and a value check below.
    if (a->set_levels != b->set_levels || a->set_layers != b->set_layers ||
        a->set_format != b->set_format || a->set_target != b->set_target ||
        a->set_swizzle != b->set_swizzle || a->set_dsmode != b->set_dsmode)
        return 0;
    // Both the first level and the count have to match; levels 0 to 3 and levels 1 to 3 are
    // different views.
    if (a->set_levels && (a->base_level != b->base_level || a->nlevels != b->nlevels))
        return 0;
    if (a->set_layers && (a->min_layer != b->min_layer || a->nlayers != b->nlayers))
        return 0;
    if (a->set_format && a->format != b->format)
        return 0;
    if (a->set_target && a->target != b->target)
        return 0;
    // Compares the whole swz array at once; the order matters, so the same four values in other
    // positions make the views differ.
    if (a->set_swizzle && memcmp(a->swz, b->swz, sizeof a->swz))
        return 0;
    // The last override decides the result: equal if neither view sets a mode, otherwise only if
    // the modes match. Two views that override nothing therefore compare equal.
    return !a->set_dsmode || a->dsmode == b->dsmode;
}

void nvnp_nvnTextureViewCompare(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewCompare");
    // The right-hand side is evaluated while x0 still holds the first view; the result, 1 for
    // equal and 0 for different, then replaces it. The second view in x1 is dereferenced, so it
    // cannot be null.
    cpu->x[0] =
        (uint64_t)views_equal(nvn_object<view_t>(cpu), (const view_t *)(uintptr_t)cpu->x[1]);
}

// --- sampler builders and samplers
// ----------------------------------------------------------------- The border colour is four
// 32-bit words whose meaning follows the texture sampled: the float entries set and read float
// patterns, the integer entries the integers' own words. Integer words are kept raw, because a
// round trip through float loses every value above 2^24.

static void border_words_in(samp_par *p, uint64_t at)
{
    // The words are copied as bits with no conversion. The integer 16777217 (2^24 + 1) would come
    // back as 16777216 after a trip through float, but survives here.
    memcpy(p->border, (const void *)(uintptr_t)at, sizeof p->border);
}

// The reverse of border_words_in: the same words go back out unconverted, and the target needs
// room for the whole border array.
static void border_words_out(const samp_par *p, uint64_t at)
{
    memcpy((void *)(uintptr_t)at, p->border, sizeof p->border);
}

// The signed and unsigned setters have the same body because a bit copy does not depend on how the
// words are read.
void nvnp_nvnSamplerBuilderSetBorderColori(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetBorderColori");
    border_words_in(nvn_sampler_builder_par(cpu), cpu->x[1]);
}

void nvnp_nvnSamplerBuilderSetBorderColorui(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetBorderColorui");
    border_words_in(nvn_sampler_builder_par(cpu), cpu->x[1]);
}

// par is the function that finds the parameters from x0, so one body serves builders and samplers;
// x1 is where the words go.
#define NVN_BORDER_OUT(name, par)                                                                  \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        border_words_out(par(cpu), cpu->x[1]);                                                     \
    }
// All three flavours for an object return the same stored words, whichever setter wrote them. An
// integer 1 read through the float entry arrives as the pattern 0x00000001, not as 1.0, so the
// game has to read with the kind it set.
NVN_BORDER_OUT(nvnSamplerBuilderGetBorderColor, nvn_sampler_builder_par)
NVN_BORDER_OUT(nvnSamplerBuilderGetBorderColori, nvn_sampler_builder_par)
NVN_BORDER_OUT(nvnSamplerBuilderGetBorderColorui, nvn_sampler_builder_par)
NVN_BORDER_OUT(nvnSamplerGetBorderColor, nvn_sampler_par)
NVN_BORDER_OUT(nvnSamplerGetBorderColori, nvn_sampler_par)
NVN_BORDER_OUT(nvnSamplerGetBorderColorui, nvn_sampler_par)
#undef NVN_BORDER_OUT

NVN_GETTER(nvnSamplerBuilderGetDevice, samp_builder_t, o->dev)

static void lod_clamp_out(const Cpu *cpu, const samp_par *p)
{
    // The limits leave through pointers as 32-bit float patterns, unlike the single float results
    // below, which go to v0.
    nvn_put_float(cpu->x[1], p->lod_min);
    nvn_put_float(cpu->x[2], p->lod_max);
}

static void compare_out(const Cpu *cpu, const samp_par *p)
{
    // The mode goes first and the function second, each as a 32-bit value.
    nvn_put_u32(cpu->x[1], p->cmp_mode);
    nvn_put_u32(cpu->x[2], p->cmp_func);
}

void nvnp_nvnSamplerBuilderGetLodClamp(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetLodClamp");
    // Builder and sampler both hold a samp_par named p, so each pair of getters differs only in
    // the function that finds it.
    lod_clamp_out(cpu, nvn_sampler_builder_par(cpu));
}

void nvnp_nvnSamplerGetLodClamp(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetLodClamp");
    lod_clamp_out(cpu, nvn_sampler_par(cpu));
}

void nvnp_nvnSamplerBuilderGetCompare(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetCompare");
    compare_out(cpu, nvn_sampler_builder_par(cpu));
}

void nvnp_nvnSamplerGetCompare(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetCompare");
    compare_out(cpu, nvn_sampler_par(cpu));
}

// The result goes to v0, where the calling convention puts a float; x0 is not written and still
// holds the object's address afterwards.
#define NVN_FLOAT_GETTER(name, par, field)                                                         \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        nvn_float_result(cpu, par(cpu)->field);                                                    \
    }
// nvn_float_result takes a float, so each field is handed over as one and its bit pattern, not a
// rounded integer, lands in v0.
NVN_FLOAT_GETTER(nvnSamplerBuilderGetLodBias, nvn_sampler_builder_par, lod_bias)
NVN_FLOAT_GETTER(nvnSamplerGetLodBias, nvn_sampler_par, lod_bias)
NVN_FLOAT_GETTER(nvnSamplerBuilderGetMaxAnisotropy, nvn_sampler_builder_par, aniso)
NVN_FLOAT_GETTER(nvnSamplerGetMaxAnisotropy, nvn_sampler_par, aniso)
NVN_FLOAT_GETTER(nvnSamplerBuilderGetLodSnap, nvn_sampler_builder_par, lod_snap)
#undef NVN_FLOAT_GETTER

void nvnp_nvnSamplerGetMinMagFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetMinMagFilter");
    nvn_filters_out(cpu, nvn_sampler_par(cpu));
}

void nvnp_nvnSamplerGetWrapMode(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetWrapMode");
    nvn_wrap_out(cpu, nvn_sampler_par(cpu));
}

void nvnp_nvnSamplerCompare(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerCompare");
    // x1 is another built sampler, not a builder: its parameters are found at the p of a samp_t.
    const samp_t *other = (const samp_t *)(uintptr_t)cpu->x[1];
    // Only the parameters are compared, so two samplers with equal settings match whatever else
    // their records hold. The comparison is by bytes, not by value: border words of 0.0
    // (0x00000000) and -0.0 (0x80000000) count as different.
    cpu->x[0] = memcmp(nvn_sampler_par(cpu), &other->p, sizeof(samp_par)) == 0;
}

// --- render state --------------------------------------------------------------------------------

enum { COLOR_TARGETS = 8, STATE_FUNC_MAX = 15, RASTER_SAMPLES_MAX = 16, FACE_BACK = 2 };

// An entry whose result is a field of the packed record of bytes bytes at x0.
#define NVN_FIELD_GETTER(name, bytes, lo, width)                                                   \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        cpu->x[0] = nvn_field_of(nvn_record_get(cpu, bytes), lo, width);                           \
    }

// The byte count has to be the size of the record, as a count of 8 on a 4-byte record would read
// past it. The width has to match what the setter packs: the logic op and the alpha function are
// both written as 4-bit fields, so both are read back as 4 bits, giving 0 to 15.
NVN_FIELD_GETTER(nvnColorStateGetLogicOp, 4, COLOR_LOGIC_OP, 4)
NVN_FIELD_GETTER(nvnColorStateGetAlphaTest, 4, COLOR_ALPHA_FUNC, 4)
NVN_FIELD_GETTER(nvnBlendStateGetBlendTarget, 8, BLEND_TARGET, 3)
NVN_FIELD_GETTER(nvnPolygonStateGetCullFace, 4, POLY_CULL, 2)
NVN_FIELD_GETTER(nvnPolygonStateGetFrontFace, 4, POLY_FRONT, 1)
NVN_FIELD_GETTER(nvnPolygonStateGetPolygonMode, 4, POLY_MODE, 2)
NVN_FIELD_GETTER(nvnPolygonStateGetPolygonOffsetEnables, 4, POLY_OFFSET_EN, 3)
NVN_FIELD_GETTER(nvnDepthStencilStateGetDepthTestEnable, 8, DS_DT, 1)
NVN_FIELD_GETTER(nvnDepthStencilStateGetDepthWriteEnable, 8, DS_DW, 1)
NVN_FIELD_GETTER(nvnDepthStencilStateGetDepthFunc, 8, DS_DF, 4)
NVN_FIELD_GETTER(nvnDepthStencilStateGetStencilTestEnable, 8, DS_ST, 1)
NVN_FIELD_GETTER(nvnVertexAttribStateGetStreamIndex, 4, VA_STREAM, 5)
#undef NVN_FIELD_GETTER

void nvnp_nvnColorStateSetLogicOp(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetLogicOp");
    uint32_t op = (uint32_t)cpu->x[1];
    // The limit of 15 is the largest value a 4-bit field holds, so the masking in nvn_with_field
    // never cuts an accepted op into a different one.
    if (op > STATE_FUNC_MAX)
        rt_fatal("nvn: logic op %u", op);
    // Reads the 4-byte record, swaps in the one field and writes it back, so the other
    // colour-state fields keep their values.
    nvn_field_put(cpu, 4, COLOR_LOGIC_OP, 4, op);
}

static const char *alpha_func_name(uint32_t func)
{
    static const char *const names[] = {"never", "less", "equal", "lequal", "greater", "notequal"};
    // Functions 1 to 6 index the table at func - 1, so 3 gives "equal"; the bounds test keeps 0
    // from reading before the table and larger values from reading past it. The caller has already
    // left out values whose low three bits are clear.
    return func >= 1 && func <= 6 ? names[func - 1] : "gequal";
}

// The alpha functions a thread last logged: the game sets the same one on every draw.
static thread_local uint32_t alpha_logged;

void nvnp_nvnColorStateSetAlphaTest(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetAlphaTest");
    uint32_t func = (uint32_t)cpu->x[1];
    if (func > STATE_FUNC_MAX)
        rt_fatal("nvn: alpha func %u", func);
    // Values with the low three bits clear are "always" (0 and 8) and are never logged.
    if ((func & 7) && func != alpha_logged) {
        // Remembers only the latest function, so a line appears on each change: the sequence 5, 5,
        // 3, 5 logs 5, 3 and 5 again. The initial 0 hides nothing, because 0 is never logged
        // anyway.
        alpha_logged = func;
        rt_log("nvn: colour state alpha test func %u (%s)", func, alpha_func_name(func));
    }
    // Stored on every call, logged or not, so that repeated functions and the "always" values
    // reach the record as well.
    nvn_field_put(cpu, 4, COLOR_ALPHA_FUNC, 4, func);
}

void nvnp_nvnColorStateGetBlendEnable(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateGetBlendEnable");
    uint32_t target = (uint32_t)cpu->x[1];
    // Each target has one enable bit, counted up from COLOR_BLEND_EN. A target of 8 or more
    // answers 0, as its bit would belong to another field; a negative one becomes a huge unsigned
    // number and takes the same path.
    cpu->x[0] = target < COLOR_TARGETS
                    ? nvn_field_of(nvn_record_get(cpu, 4), COLOR_BLEND_EN + target, 1)
                    : 0;
}

void nvnp_nvnChannelMaskStateGetChannelMask(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateGetChannelMask");
    uint32_t target = (uint32_t)cpu->x[1];
    // The record holds four bits per target with target 0 lowest, so target 2 sits at bits 8 to 11
    // and eight targets fill the 32 bits. An invalid target counts as an empty mask, since a shift
    // of 32 or more would leave the record.
    uint32_t bits =
        target < COLOR_TARGETS ? nvn_field_of(nvn_record_get(cpu, 4), 4 * (int)target, 4) : 0;
    // Bits 0 to 3 go out through x2 to x5 as separate bytes of 0 or 1: a mask of 5 gives 1, 0, 1,
    // 0. The pointers are written for an invalid target too, with four zeros.
    for (int c = 0; c < 4; c++)
        nvn_put_u8(cpu->x[2 + c], bits >> c & 1);
}

void nvnp_nvnBlendStateGetBlendFunc(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateGetBlendFunc");
    // The record is read once, before any result is written, so all four values come from the same
    // state even if an output pointer overlaps the record.
    uint64_t v = nvn_record_get(cpu, 8);
    // Each factor is a 7-bit field, 0 to 127, widened to 32 bits for the game.
    nvn_put_u32(cpu->x[1], nvn_field_of(v, BLEND_SRC_RGB, 7));
    nvn_put_u32(cpu->x[2], nvn_field_of(v, BLEND_DST_RGB, 7));
    nvn_put_u32(cpu->x[3], nvn_field_of(v, BLEND_SRC_A, 7));
    nvn_put_u32(cpu->x[4], nvn_field_of(v, BLEND_DST_A, 7));
}

void nvnp_nvnBlendStateGetBlendEquation(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateGetBlendEquation");
    uint64_t v = nvn_record_get(cpu, 8);
    // The colour and alpha equations are separate 3-bit fields, so each result lies between 0 and
    // 7.
    nvn_put_u32(cpu->x[1], nvn_field_of(v, BLEND_EQ_RGB, 3));
    nvn_put_u32(cpu->x[2], nvn_field_of(v, BLEND_EQ_A, 3));
}

void nvnp_nvnBlendStateSetAdvancedMode(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetAdvancedMode");
    uint32_t mode = (uint32_t)cpu->x[1];
    // Mode 0 passes and needs no storing; any other mode stops the run, because drawing on without
    // it would give a different picture.
    if (mode)
        rt_fatal("nvn: advanced blend mode %u is not implemented", mode);
}

// The multisample state is read through the members of ms_st, not as a packed word, so these
// getters take no bit positions.
NVN_GETTER(nvnMultisampleStateGetMultisampleEnable, ms_st, o->enable)
NVN_GETTER(nvnMultisampleStateGetSamples, ms_st, o->samples)
NVN_GETTER(nvnMultisampleStateGetAlphaToCoverageEnable, ms_st, o->a2c)
NVN_GETTER(nvnMultisampleStateGetRasterSamples, ms_st, o->raster_samples)

void nvnp_nvnMultisampleStateSetRasterSamples(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetRasterSamples");
    uint32_t samples = (uint32_t)cpu->x[1];
    // The test is a plain upper bound: 0 to 16 pass, including counts that are not powers of two.
    // It also guarantees that the value fits the byte it is stored in.
    if (samples > RASTER_SAMPLES_MAX)
        rt_fatal("nvn: raster samples %d", (int)samples);
    // Stored even though the replay does not apply it, so nvnMultisampleStateGetRasterSamples
    // returns what the game set.
    nvn_object<ms_st>(cpu)->raster_samples = (uint8_t)samples;
    // Counts of 0 and 1 are stored without a line in the log.
    if (samples >= 2)
        RT_LOG_ONCE("nvn: MultisampleState raster samples %d: stored, not applied (the replay "
                    "rasterises at the pass's sample count)",
                    (int)samples);
}

void nvnp_nvnMultisampleStateSetAlphaToCoverageDither(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetAlphaToCoverageDither");
    // The cast binds before the comparison, so only the low byte of x1 decides: 0x100 stores 0,
    // while 0x02 stores 1.
    nvn_object<ms_st>(cpu)->a2c_dither = (uint8_t)cpu->x[1] != 0;
}

void nvnp_nvnDepthStencilStateGetStencilFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateGetStencilFunc");
    // Only the exact value FACE_BACK selects the back face; every other value reads the front one.
    int back = (uint32_t)cpu->x[1] == FACE_BACK;
    cpu->x[0] = nvn_field_of(nvn_record_get(cpu, 8), back ? DS_SF_B : DS_SF_F, 4);
}

void nvnp_nvnDepthStencilStateGetStencilOp(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateGetStencilOp");
    // Chooses the first of the face's three operation fields; as above, anything but FACE_BACK
    // means front.
    int lo = (uint32_t)cpu->x[1] == FACE_BACK ? DS_FAIL_B : DS_FAIL_F;
    uint64_t v = nvn_record_get(cpu, 8);
    // The three operations are neighbouring 4-bit fields, read at lo, lo + 4 and lo + 8 and
    // written through x2 to x4. This relies on the fail operation being the lowest of the three
    // for both faces.
    for (int i = 0; i < 3; i++) // fail, depth fail, depth pass
        nvn_put_u32(cpu->x[2 + i], nvn_field_of(v, lo + 4 * i, 4));
}

void nvnp_nvnVertexAttribStateGetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateGetFormat");
    uint64_t v = nvn_record_get(cpu, 4);
    // The two results differ in size: the format is written as 32 bits, the offset below as 64, so
    // x2 has to point to eight bytes.
    nvn_put_u32(cpu->x[1], nvn_field_of(v, VA_FMT, 8));
    // The offset field has 19 bits, so the largest offset that can come back is 524287.
    nvn_put_u64(cpu->x[2], nvn_field_of(v, VA_OFFSET, 19));
}

NVN_GETTER(nvnVertexStreamStateGetStride, vs_st, o->stride)
NVN_GETTER(nvnVertexStreamStateGetDivisor, vs_st, o->divisor)

// --- windows -------------------------------------------------------------------------------------

NVN_GETTER(nvnWindowBuilderGetDevice, win_builder_t, o->dev)
NVN_GETTER(nvnWindowBuilderGetNativeWindow, win_builder_t, o->native)
NVN_GETTER(nvnWindowBuilderGetPresentInterval, win_builder_t, (uint32_t)o->interval)
NVN_GETTER(nvnWindowBuilderGetNumTextures, win_builder_t, (uint32_t)o->ntex)
NVN_GETTER(nvnWindowGetNativeWindow, win_t, o->native)
NVN_GETTER(nvnWindowGetPresentInterval, win_t, (uint32_t)o->interval)
NVN_GETTER(nvnWindowGetNumTextures, win_t, (uint32_t)o->ntex)

void nvnp_nvnWindowBuilderGetTexture(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderGetTexture");
    const win_builder_t *b = nvn_object<win_builder_t>(cpu);
    int32_t index = (int32_t)cpu->x[1];
    // The index is signed, so negative values need their own test. The array bound holds even if
    // ntex were larger than the array, and ntex hides slots beyond the textures in use. The tests
    // run before the array is read, and a failed one gives 0.
    cpu->x[0] = index >= 0 && index < NVN_WINDOW_TEXTURES && index < b->ntex ? b->tex[index] : 0;
}

// The crop as set; without one the whole first texture, or the stored origin with no size when
// the window has no texture.
void nvnp_nvnWindowGetCrop(Cpu *cpu)
{
    NVN_CALLED("nvnWindowGetCrop");
    const win_t *w = nvn_object<win_t>(cpu);
    // Starts from the last fallback, the stored origin with no size; the branches below replace it
    // when they have something better.
    int32_t rect[4] = {w->crop[0], w->crop[1], 0, 0};
    // Taking the pointer is harmless with no texture; it is followed only once ntex and the
    // pointer are both known to be nonzero.
    const tex_t *first = (const tex_t *)(uintptr_t)w->tex[0];
    // A crop counts as set when its width or its height is nonzero, so one with an origin but a
    // size of 0 by 0 is treated as none.
    if (w->crop[2] || w->crop[3])
        memcpy(rect, w->crop, sizeof rect);
    else if (w->ntex && first) {
        // The whole texture begins at 0, 0, so the stored origin is cleared as well: a first
        // texture of 1280 by 720 gives 0, 0, 1280, 720.
        rect[0] = rect[1] = 0;
        rect[2] = (int32_t)first->d.width;
        rect[3] = (int32_t)first->d.height;
    }
    // Always writes all four 32-bit values, 16 bytes in total, through x1.
    memcpy((void *)(uintptr_t)cpu->x[1], rect, sizeof rect);
}

// --- command-buffer state the replay does not apply
// ------------------------------------------------

void nvnp_nvnCommandBufferSetLineWidth(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetLineWidth");
    // The width is the first floating-point argument and comes in v0; float arguments are numbered
    // apart from the integer ones.
    float width = nvn_float_arg(cpu, 0);
    if (!(width == 1.0f)) // a NaN is not 1 either
        RT_LOG_ONCE("nvn: SetLineWidth %g: lines are drawn 1 pixel wide", (double)width);
}

void nvnp_nvnCommandBufferSetConservativeRasterEnable(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetConservativeRasterEnable");
    // Only the low byte is tested, since the flag is a one-byte boolean and the rest of the
    // register may hold leftovers.
    if ((uint8_t)cpu->x[1])
        RT_LOG_ONCE("nvn: conservative rasterisation requested: drawn normally");
}

void nvnp_nvnCommandBufferSetSampleMask(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetSampleMask");
    uint32_t mask = (uint32_t)cpu->x[1];
    // Only the low 16 bits decide, so both 0xFFFF and 0xFFFFFFFF pass in silence as a mask that
    // drops nothing. The log line prints all 32 bits.
    if ((uint16_t)mask != 0xFFFF)
        RT_LOG_ONCE("nvn: SetSampleMask %#x: fixed-function sample mask not applied", mask);
}

void nvnp_nvnCommandBufferSetDepthBounds(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetDepthBounds");
    // The bounds come in v0 and v1 while the enable flag is in x1, because the two register files
    // are counted separately.
    float lo = nvn_float_arg(cpu, 0), hi = nvn_float_arg(cpu, 1);
    // Worth a line only if the test is on and could reject something: the range 0 to 1 covers all
    // normalised depths, whereas 0.2 to 1 would discard the nearest fifth.
    if ((uint8_t)cpu->x[1] && (lo > 0.0f || hi < 1.0f))
        RT_LOG_ONCE(
            "nvn: SetDepthBounds [%g, %g]: depth-bounds test not applied (fragments outside "
            "the range are kept)",
            (double)lo, (double)hi);
}

void nvnp_nvnCommandBufferSetProvokingVertexMode(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetProvokingVertexMode");
    int32_t mode = (int32_t)cpu->x[1];
    // Mode 0 needs no conversion and passes quietly. Any other is logged and dropped, not stored,
    // so draws go on as before.
    if (mode)
        RT_LOG_ONCE("nvn: SetProvokingVertexMode %d: provoking-vertex conversion not implemented",
                    mode);
}

#undef NVN_GETTER
