// Programs, render-state objects, samplers and the texture and sampler pools. Program objects
// name the guest shader code of each stage; state objects are small packed records the game
// builds once and binds often, and the op stream copies them unchanged; samplers are built from
// a builder, and pools forward every registration to the back end, which keeps the id tables.
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/perf.h"
#include "core/rt_core.h"
#include "core/services.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"

static_assert(sizeof(prog_t) <= sizeof(NVNprogram) && sizeof(ms_st) <= sizeof(NVNmultisampleState),
              "the records fit the game's objects");

template <typename T>
static T *object(Cpu *cpu)
{
    return (T *)(uintptr_t)cpu->x[0];
}

// --- packed fields ------------------------------------------------------------------------------

// The record of bytes bytes (4 or 8) at the object in x0, as a little-endian value.
static uint64_t record_get(Cpu *cpu, size_t bytes)
{
    uint64_t v = 0;
    memcpy(&v, object<uint8_t>(cpu), bytes);
    return v;
}

static void record_put(Cpu *cpu, size_t bytes, uint64_t v)
{
    memcpy(object<uint8_t>(cpu), &v, bytes);
}

// Replaces the field of width bits at bit lo with value, masked to the width.
static uint64_t with_field(uint64_t word, int lo, int width, uint64_t value)
{
    uint64_t mask = ((1ull << width) - 1) << lo;
    return (word & ~mask) | ((value << lo) & mask);
}

static void field_put(Cpu *cpu, size_t bytes, int lo, int width, uint64_t value)
{
    record_put(cpu, bytes, with_field(record_get(cpu, bytes), lo, width, value));
}

// --- programs ----------------------------------------------------------------------------------

void nvnp_nvnProgramInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnProgramInitialize");
    prog_t *p = object<prog_t>(cpu);
    memset(p, 0, sizeof *p);
    p->magic = NVN_TAG_PROGRAM;
    cpu->x[0] = 1;
}

// Drops what the back end built for the program's current shaders.
static void program_drop(prog_t *p)
{
    if (p->serial)
        gfx_backend()->program_release(p);
    p->serial = 0;
}

void nvnp_nvnProgramFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnProgramFinalize");
    prog_t *p = object<prog_t>(cpu);
    program_drop(p);
    p->magic = 0;
}

enum { PROGRAM_STAGES = 6 };

// Sets the program's stages from count records already checked; the core is released meanwhile
// because the back end may wait for work that uses the old shaders.
static void program_set(prog_t *p, int count, const NVNshaderData *stages)
{
    uint64_t token = kern_core_away();
    program_drop(p);
    p->nstage = (uint32_t)count;
    if (count) // an empty set may come without an array
        memcpy(p->sd, stages, (size_t)count * sizeof *stages);
    p->serial = nvn_new_serial();
    kern_core_back(&token);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: ProgramSetShaders %p n=%d data0=%#llx", (void *)p, count,
               (unsigned long long)(count ? stages[0].data : 0));
}

// 1 when count stages at the address can be set; else logs the refusal under the entry's name.
static int stages_valid(const char *entry, int64_t count, uint64_t at)
{
    if (count >= 0 && count <= PROGRAM_STAGES && (at || count == 0))
        return 1;
    rt_log("nvn: %s with %d stages at %p", entry, (int)count, (void *)(uintptr_t)at);
    return 0;
}

void nvnp_nvnProgramSetShaders(Cpu *cpu)
{
    NVN_CALLED("nvnProgramSetShaders");
    int64_t count = (int32_t)cpu->x[1];
    if (!stages_valid("ProgramSetShaders", count, cpu->x[2])) {
        cpu->x[0] = 0;
        return;
    }
    program_set(object<prog_t>(cpu), (int)count, (const NVNshaderData *)(uintptr_t)cpu->x[2]);
    cpu->x[0] = 1;
}

// The extended stage record: a shader and a word that must be zero.
typedef struct shader_ext {
    uint64_t data, control, reserved;
} shader_ext;

void nvnp_nvnProgramSetShadersExt(Cpu *cpu)
{
    NVN_CALLED("nvnProgramSetShadersExt");
    int64_t count = (int32_t)cpu->x[1];
    if (!stages_valid("ProgramSetShadersExt", count, cpu->x[2])) {
        cpu->x[0] = 0;
        return;
    }
    const shader_ext *ext = (const shader_ext *)(uintptr_t)cpu->x[2];
    NVNshaderData stages[PROGRAM_STAGES];
    for (int i = 0; i < count; i++) {
        if (ext[i].reserved)
            rt_fatal("nvn: ProgramSetShadersExt: unknown non-zero field %#llx in stage %d",
                     (unsigned long long)ext[i].reserved, i);
        stages[i] = {ext[i].data, ext[i].control};
    }
    program_set(object<prog_t>(cpu), (int)count, stages);
    cpu->x[0] = 1;
}

// --- blend state -------------------------------------------------------------------------------

void nvnp_nvnBlendStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetDefaults");
    record_put(cpu, 8, BLEND_ST_DEFAULT);
}

void nvnp_nvnBlendStateSetBlendTarget(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendTarget");
    field_put(cpu, 8, BLEND_TARGET, 3, cpu->x[1]);
}

void nvnp_nvnBlendStateSetBlendFunc(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendFunc");
    uint64_t v = record_get(cpu, 8);
    v = with_field(v, BLEND_SRC_RGB, 7, cpu->x[1]);
    v = with_field(v, BLEND_DST_RGB, 7, cpu->x[2]);
    v = with_field(v, BLEND_SRC_A, 7, cpu->x[3]);
    v = with_field(v, BLEND_DST_A, 7, cpu->x[4]);
    record_put(cpu, 8, v);
}

void nvnp_nvnBlendStateSetBlendEquation(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendEquation");
    uint64_t v = record_get(cpu, 8);
    v = with_field(v, BLEND_EQ_RGB, 3, cpu->x[1]);
    v = with_field(v, BLEND_EQ_A, 3, cpu->x[2]);
    record_put(cpu, 8, v);
}

// --- colour and channel-mask state ---------------------------------------------------------------

enum { COLOR_TARGETS = 8 };

void nvnp_nvnColorStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetDefaults");
    record_put(cpu, 4, COLOR_ST_DEFAULT);
}

void nvnp_nvnColorStateSetBlendEnable(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetBlendEnable");
    uint64_t target = (uint32_t)cpu->x[1];
    if (target < COLOR_TARGETS)
        field_put(cpu, 4, COLOR_BLEND_EN + (int)target, 1, (uint8_t)cpu->x[2] != 0);
}

void nvnp_nvnChannelMaskStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateSetDefaults");
    record_put(cpu, 4, CHMASK_ST_DEFAULT);
}

void nvnp_nvnChannelMaskStateSetChannelMask(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateSetChannelMask");
    uint64_t target = (uint32_t)cpu->x[1];
    if (target >= COLOR_TARGETS)
        return;
    uint64_t bits = 0;
    for (int c = 0; c < 4; c++)
        bits |= (uint64_t)((uint8_t)cpu->x[2 + c] != 0) << c;
    field_put(cpu, 4, 4 * (int)target, 4, bits);
}

// --- multisample state ---------------------------------------------------------------------------

// Logs a notice the first time only, whatever the trace bits.
#define NOTICE_ONCE(...)                                                                           \
    do {                                                                                           \
        static uint8_t told_;                                                                      \
        if (!__atomic_exchange_n(&told_, (uint8_t)1, __ATOMIC_RELAXED))                            \
            rt_log(__VA_ARGS__);                                                                   \
    } while (0)

void nvnp_nvnMultisampleStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetDefaults");
    ms_st *m = object<ms_st>(cpu);
    memset(m, 0, sizeof *m);
    m->enable = 1;
    m->a2c_dither = 1;
}

void nvnp_nvnMultisampleStateSetMultisampleEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetMultisampleEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (!on)
        NOTICE_ONCE("nvn: MultisampleState enable 0: stored, not applied (the replay draws at the "
                    "pass's sample count)");
    object<ms_st>(cpu)->enable = on;
}

void nvnp_nvnMultisampleStateSetSamples(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSamples");
    uint8_t samples = (uint8_t)cpu->x[1];
    if (samples >= 2)
        NOTICE_ONCE("nvn: MultisampleState samples %u: stored, not applied (the replay draws at "
                    "the pass's sample count)",
                    (unsigned)samples);
    object<ms_st>(cpu)->samples = samples;
}

void nvnp_nvnMultisampleStateSetAlphaToCoverageEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetAlphaToCoverageEnable");
    object<ms_st>(cpu)->a2c = (uint8_t)cpu->x[1];
}

void nvnp_nvnMultisampleStateSetSampleLocationsEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocationsEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (on)
        NOTICE_ONCE("nvn: MultisampleState sample locations enable: stored, not applied (the "
                    "standard positions are used)");
    object<ms_st>(cpu)->sl_en = on;
}

void nvnp_nvnMultisampleStateSetSampleLocations(Cpu *)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocations");
    NOTICE_ONCE("nvn: MultisampleState sample locations: programmable positions not replayed");
}

// --- polygon state -----------------------------------------------------------------------------

void nvnp_nvnPolygonStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetDefaults");
    record_put(cpu, 4, POLY_ST_DEFAULT);
}

void nvnp_nvnPolygonStateSetCullFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetCullFace");
    field_put(cpu, 4, POLY_CULL, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetFrontFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetFrontFace");
    field_put(cpu, 4, POLY_FRONT, 1, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonMode(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonMode");
    field_put(cpu, 4, POLY_MODE, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonOffsetEnables(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonOffsetEnables");
    field_put(cpu, 4, POLY_OFFSET_EN, 3, cpu->x[1]);
}

// --- depth-stencil state -------------------------------------------------------------------------

enum { STENCIL_FRONT = 1, STENCIL_BACK = 2 };

void nvnp_nvnDepthStencilStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDefaults");
    record_put(cpu, 8, DS_ST_DEFAULT);
}

void nvnp_nvnDepthStencilStateSetDepthTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthTestEnable");
    field_put(cpu, 8, DS_DT, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthWriteEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthWriteEnable");
    field_put(cpu, 8, DS_DW, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetStencilTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilTestEnable");
    field_put(cpu, 8, DS_ST, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthFunc");
    field_put(cpu, 8, DS_DF, 4, cpu->x[1]);
}

void nvnp_nvnDepthStencilStateSetStencilFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilFunc");
    uint64_t faces = cpu->x[1], v = record_get(cpu, 8);
    if (faces & STENCIL_FRONT)
        v = with_field(v, DS_SF_F, 4, cpu->x[2]);
    if (faces & STENCIL_BACK)
        v = with_field(v, DS_SF_B, 4, cpu->x[2]);
    record_put(cpu, 8, v);
}

// The three operations of one face from their first bit: fail, depth fail, depth pass.
static uint64_t with_stencil_ops(uint64_t v, int lo, const Cpu *cpu)
{
    for (int i = 0; i < 3; i++)
        v = with_field(v, lo + 4 * i, 4, cpu->x[2 + i]);
    return v;
}

void nvnp_nvnDepthStencilStateSetStencilOp(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilOp");
    uint64_t faces = cpu->x[1], v = record_get(cpu, 8);
    if (faces & STENCIL_FRONT)
        v = with_stencil_ops(v, DS_FAIL_F, cpu);
    if (faces & STENCIL_BACK)
        v = with_stencil_ops(v, DS_FAIL_B, cpu);
    record_put(cpu, 8, v);
}

// --- vertex attribute and stream state -----------------------------------------------------------

void nvnp_nvnVertexAttribStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetDefaults");
    record_put(cpu, 4, 0);
}

void nvnp_nvnVertexAttribStateSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetFormat");
    int64_t offset = (int64_t)cpu->x[2];
    if (offset < 0 || offset > VA_OFFSET_MAX)
        rt_fatal("nvn: vertex attribute offset %lld outside the packed range", (long long)offset);
    uint64_t v = record_get(cpu, 4);
    v = with_field(v, VA_FMT, 8, cpu->x[1]);
    v = with_field(v, VA_OFFSET, 19, (uint64_t)offset);
    record_put(cpu, 4, v);
}

void nvnp_nvnVertexAttribStateSetStreamIndex(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetStreamIndex");
    field_put(cpu, 4, VA_STREAM, 5, cpu->x[1]);
}

void nvnp_nvnVertexStreamStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDefaults");
    *object<vs_st>(cpu) = {};
}

void nvnp_nvnVertexStreamStateSetStride(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetStride");
    object<vs_st>(cpu)->stride = (uint32_t)cpu->x[1];
}

void nvnp_nvnVertexStreamStateSetDivisor(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDivisor");
    object<vs_st>(cpu)->divisor = (uint32_t)cpu->x[1];
}

// --- texture and sampler pools -------------------------------------------------------------------

static_assert(sizeof(dpool_t) <= sizeof(NVNtexturePool) &&
                  sizeof(dpool_t) <= sizeof(NVNsamplerPool) &&
                  sizeof(samp_builder_t) <= sizeof(NVNsamplerBuilder) &&
                  sizeof(samp_t) <= sizeof(NVNsampler),
              "the pool and sampler records fit the game's objects");

static void descriptor_pool_init(Cpu *cpu, const char *kind)
{
    dpool_t *d = object<dpool_t>(cpu);
    *d = {};
    d->pool = cpu->x[1];
    d->off = (int64_t)cpu->x[2];
    d->n = (int32_t)cpu->x[3];
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: %s n=%d", kind, d->n);
    cpu->x[0] = 1;
}

void nvnp_nvnTexturePoolInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnTexturePoolInitialize");
    descriptor_pool_init(cpu, "TexturePool");
}

void nvnp_nvnSamplerPoolInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerPoolInitialize");
    descriptor_pool_init(cpu, "SamplerPool");
}

// The pools own nothing of their own: the back end keeps the id tables.
void nvnp_nvnTexturePoolFinalize(Cpu *)
{
    NVN_CALLED("nvnTexturePoolFinalize");
}

void nvnp_nvnSamplerPoolFinalize(Cpu *)
{
    NVN_CALLED("nvnSamplerPoolFinalize");
}

// Ids form one table for all pools, so the pool object in x0 is not consulted.
static void texture_register(Cpu *cpu)
{
    gfx_backend()->texture_register((int)(uint32_t)cpu->x[1], (const tex_t *)(uintptr_t)cpu->x[2],
                                    (const view_t *)(uintptr_t)cpu->x[3]);
}

void nvnp_nvnTexturePoolRegisterTexture(Cpu *cpu)
{
    NVN_CALLED("nvnTexturePoolRegisterTexture");
    texture_register(cpu);
}

void nvnp_nvnTexturePoolRegisterImage(Cpu *cpu)
{
    NVN_CALLED("nvnTexturePoolRegisterImage");
    texture_register(cpu);
}

void nvnp_nvnSamplerPoolRegisterSampler(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerPoolRegisterSampler");
    const samp_t *s = (const samp_t *)(uintptr_t)cpu->x[2];
    gfx_backend()->sampler_register((int)(uint32_t)cpu->x[1], &s->p);
}

// --- sampler builders and samplers ---------------------------------------------------------------

// The floating-point argument in v[i], from its 32-bit pattern.
static float float_arg(const Cpu *cpu, int i)
{
    uint32_t bits = (uint32_t)cpu->v[i];
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

static samp_par *builder_par(Cpu *cpu)
{
    return &object<samp_builder_t>(cpu)->p;
}

enum { REDUCTION_MAX = 2 };

void nvnp_nvnSamplerBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetDefaults");
    samp_par *p = builder_par(cpu);
    *p = {};
    p->minf = 4;               // nearest texel, linear between mip levels
    p->magf = 1;               // linear
    p->ws = p->wt = p->wr = 1; // repeat
    p->cmp_func = 2;           // less
    p->lod_min = -1000.0f;
    p->lod_max = 1000.0f;
    p->aniso = 1.0f;
}

void nvnp_nvnSamplerBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetDevice");
    object<samp_builder_t>(cpu)->dev = cpu->x[1];
}

void nvnp_nvnSamplerBuilderSetMinMagFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetMinMagFilter");
    builder_par(cpu)->minf = (uint8_t)cpu->x[1];
    builder_par(cpu)->magf = (uint8_t)cpu->x[2];
}

void nvnp_nvnSamplerBuilderSetWrapMode(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetWrapMode");
    samp_par *p = builder_par(cpu);
    p->ws = (uint8_t)cpu->x[1];
    p->wt = (uint8_t)cpu->x[2];
    p->wr = (uint8_t)cpu->x[3];
}

void nvnp_nvnSamplerBuilderSetLodClamp(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodClamp");
    builder_par(cpu)->lod_min = float_arg(cpu, 0);
    builder_par(cpu)->lod_max = float_arg(cpu, 1);
}

void nvnp_nvnSamplerBuilderSetLodBias(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodBias");
    builder_par(cpu)->lod_bias = float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetCompare(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetCompare");
    builder_par(cpu)->cmp_mode = (uint8_t)cpu->x[1];
    builder_par(cpu)->cmp_func = (uint8_t)cpu->x[2];
}

void nvnp_nvnSamplerBuilderSetBorderColor(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetBorderColor");
    memcpy(builder_par(cpu)->border, (const void *)(uintptr_t)cpu->x[1], sizeof(float[4]));
}

void nvnp_nvnSamplerBuilderSetMaxAnisotropy(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetMaxAnisotropy");
    builder_par(cpu)->aniso = float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetLodSnap(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodSnap");
    builder_par(cpu)->lod_snap = float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetReductionFilter");
    uint32_t reduction = (uint32_t)cpu->x[1];
    if (reduction > REDUCTION_MAX)
        rt_fatal("nvn: invalid sampler reduction %u", reduction);
    builder_par(cpu)->reduction = (uint8_t)reduction;
}

// Writes a u8 field as the 32-bit value the game reads at the pointer.
static void put_u32(uint64_t at, uint8_t value)
{
    uint32_t v = value;
    memcpy((void *)(uintptr_t)at, &v, sizeof v);
}

void nvnp_nvnSamplerBuilderGetMinMagFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetMinMagFilter");
    put_u32(cpu->x[1], builder_par(cpu)->minf);
    put_u32(cpu->x[2], builder_par(cpu)->magf);
}

void nvnp_nvnSamplerBuilderGetWrapMode(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetWrapMode");
    const samp_par *p = builder_par(cpu);
    put_u32(cpu->x[1], p->ws);
    put_u32(cpu->x[2], p->wt);
    put_u32(cpu->x[3], p->wr);
}

void nvnp_nvnSamplerBuilderGetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetReductionFilter");
    cpu->x[0] = builder_par(cpu)->reduction;
}

void nvnp_nvnSamplerInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerInitialize");
    samp_t *s = object<samp_t>(cpu);
    s->p = ((const samp_builder_t *)(uintptr_t)cpu->x[1])->p;
    s->magic = NVN_TAG_SAMPLER;
    cpu->x[0] = 1;
}

void nvnp_nvnSamplerFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerFinalize");
    object<samp_t>(cpu)->magic = 0;
}

void nvnp_nvnSamplerGetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetReductionFilter");
    cpu->x[0] = object<samp_t>(cpu)->p.reduction;
}

// --- windows, acquire and present ----------------------------------------------------------------
// The game draws each frame into one of a ring of window textures: acquiring waits until the
// texture may be reused (and, with the frame guard, until the GPU has caught up with the last
// frame), and presenting schedules the frame on a period adapted to the game's work time, hands
// it to the back end and steps the movie clock and the frame pacing.

static_assert(sizeof(win_builder_t) <= sizeof(NVNwindowBuilder) &&
                  sizeof(win_t) <= sizeof(NVNwindow),
              "the window records fit the game's objects");

enum : uint64_t {
    PERIOD_60HZ_NS = 16666666,
    WORK_TIME_MAX_NS = 99999999, // longer acquire-to-present times are not averaged
    YIELD_BELOW_NS = 2000000,
    FENCE_GUARD_NS = 200000000,
};

enum { GUARD_OFF = 0, GUARD_ON = 1, GUARD_AUTO = 2 };

static const double MARGIN_START = 0.05, MARGIN_MAX = 0.35;

// The process-wide pacing state; one thread presents, so it is not locked.
static uint64_t frame_fence; // the highest submit fence when the last frame was presented
static uint64_t work_start;  // the time of the last acquire, 0 once a present consumed it
static double work_ema_ns, late_ema, margin = MARGIN_START;
static uint64_t present_no;
static int buffer_pacing = -1, guard_mode = -1;

// Queue submission and the memory mirror may not be linked; without them no fence was issued
// and no buffer read is a submit-time copy.
uint64_t nvn_fence_last(void) __attribute__((weak));
int nvn_reads_snapshot(void) __attribute__((weak));

static const NvnWindowClock kernel_clock = {kern_now_ns, plat_sleep_ms, plat_yield};
static const NvnWindowClock *win_clock = &kernel_clock;

void nvn_window_clock(const NvnWindowClock *clock)
{
    win_clock = clock ? clock : &kernel_clock;
}

NvnPacing nvn_window_pacing(void)
{
    return NvnPacing{work_ema_ns, late_ema, margin, present_no};
}

static int text_is(const char *text, const char *word)
{
    return text && strcmp(text, word) == 0;
}

// Buffer pacing: presents are timed for the back end's copy-out rather than a fixed period;
// without a GPU there is no copy-out to wait for.
static int pacing_by_buffer(void)
{
    if (buffer_pacing < 0)
        buffer_pacing =
            text_is(cfg_value("ZYQ_PACE"), "buffer") && !text_is(rt_config()->gpu, "null");
    return buffer_pacing;
}

static int frame_guard_on(void)
{
    if (guard_mode < 0) {
        const char *v = cfg_value("ZYQ_FRAME_GUARD");
        guard_mode = text_is(v, "auto") ? GUARD_AUTO : text_is(v, "0") ? GUARD_OFF : GUARD_ON;
        rt_log("nvn: frame guard %s",
               guard_mode == GUARD_AUTO ? "auto (off while every buffer read is a submit-time copy)"
               : guard_mode == GUARD_OFF ? "off"
                                         : "on");
    }
    if (guard_mode == GUARD_AUTO)
        return !(nvn_reads_snapshot && nvn_reads_snapshot());
    return guard_mode == GUARD_ON;
}

static win_builder_t *win_builder_of(Cpu *cpu)
{
    return object<win_builder_t>(cpu);
}

static win_t *window_of(Cpu *cpu)
{
    return object<win_t>(cpu);
}

// A sync object given to acquire reads as signalled at once: waiting on it returns before
// looking at any fence.
// The words of the game's sync object that the sync entries read, until their record is shared.
typedef struct sync_words {
    uint32_t magic;
    uint32_t fenced; // non-zero once a fence was placed
    uint64_t fence;  // the back end's fence value the sync stands for
} sync_words;

static void sync_mark_signalled(uint64_t sync)
{
    sync_words *s = (sync_words *)(uintptr_t)sync;
    s->fenced = 3;
    s->fence = 0;
}

void nvnp_nvnWindowBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetDefaults");
    win_builder_t *b = win_builder_of(cpu);
    uint64_t dev = b->dev;
    *b = {};
    b->dev = dev;
    b->interval = 1;
}

void nvnp_nvnWindowBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetDevice");
    win_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnWindowBuilderSetNativeWindow(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetNativeWindow");
    win_builder_of(cpu)->native = cpu->x[1];
}

void nvnp_nvnWindowBuilderSetPresentInterval(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetPresentInterval");
    win_builder_of(cpu)->interval = (int32_t)cpu->x[1];
}

void nvnp_nvnWindowBuilderSetTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetTextures");
    int32_t count = (int32_t)cpu->x[1];
    const uint64_t *tex = (const uint64_t *)(uintptr_t)cpu->x[2];
    if (count > NVN_WINDOW_TEXTURES || (!tex && count > 0))
        rt_fatal("nvn: WindowBuilderSetTextures with %d textures at %p", count, (const void *)tex);
    win_builder_t *b = win_builder_of(cpu);
    b->ntex = count;
    for (int i = 0; i < count; i++)
        b->tex[i] = tex[i];
}

// The textures in use: the active count, or all when it is 0.
static int32_t active_or_all(int32_t active, int32_t ntex)
{
    return active ? active : ntex;
}

void nvnp_nvnWindowBuilderSetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetNumActiveTextures");
    int32_t active = (int32_t)cpu->x[1];
    if (active < 2 || active > NVN_WINDOW_TEXTURES)
        rt_fatal("nvn: unsupported active texture count %d", active);
    win_builder_of(cpu)->active = active;
}

void nvnp_nvnWindowBuilderGetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderGetNumActiveTextures");
    const win_builder_t *b = win_builder_of(cpu);
    cpu->x[0] = (uint64_t)(uint32_t)active_or_all(b->active, b->ntex);
}

void nvnp_nvnWindowInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnWindowInitialize");
    win_t *w = window_of(cpu);
    const win_builder_t *b = (const win_builder_t *)(uintptr_t)cpu->x[1];
    *w = {};
    w->magic = NVN_TAG_WINDOW;
    w->native = b->native;
    w->ntex = b->ntex;
    w->interval = b->interval;
    w->active = active_or_all(b->active, b->ntex);
    if (w->ntex < 2 || w->ntex > NVN_WINDOW_TEXTURES || w->active < 2 || w->active > w->ntex) {
        rt_log("nvn: WindowInitialize with %d textures, %d active", w->ntex, w->active);
        cpu->x[0] = 0;
        return;
    }
    memcpy(w->tex, b->tex, sizeof w->tex);
    if (rt_trace & RT_TRACE_GFX) {
        const tex_t *first = (const tex_t *)(uintptr_t)w->tex[0];
        rt_log("nvn: WindowInitialize %d textures, interval %d, first %ux%u format %#x", w->ntex,
               w->interval, first ? first->d.width : 0, first ? first->d.height : 0,
               first ? (unsigned)first->d.format : 0);
    }
    cpu->x[0] = 1;
}

void nvnp_nvnWindowFinalize(Cpu *)
{
    NVN_CALLED("nvnWindowFinalize");
}

void nvnp_nvnWindowSetPresentInterval(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetPresentInterval");
    win_t *w = window_of(cpu);
    int32_t interval = (int32_t)cpu->x[1];
    if ((rt_trace & RT_TRACE_GFX) && interval != w->interval)
        rt_log("nvn: present interval %d -> %d", w->interval, interval);
    w->interval = interval;
}

void nvnp_nvnWindowSetCrop(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetCrop");
    win_t *w = window_of(cpu);
    const int32_t crop[4] = {(int32_t)cpu->x[1], (int32_t)cpu->x[2], (int32_t)cpu->x[3],
                             (int32_t)cpu->x[4]};
    if ((rt_trace & RT_TRACE_GFX) && memcmp(crop, w->crop, sizeof crop))
        rt_log("nvn: WindowCrop %d,%d %dx%d", crop[0], crop[1], crop[2], crop[3]);
    memcpy(w->crop, crop, sizeof crop);
}

void nvnp_nvnWindowSetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetNumActiveTextures");
    win_t *w = window_of(cpu);
    int32_t active = (int32_t)cpu->x[1];
    if (active < 2 || active > w->ntex)
        rt_fatal("nvn: invalid active window texture count %d", active);
    w->active = active;
}

void nvnp_nvnWindowGetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowGetNumActiveTextures");
    const win_t *w = window_of(cpu);
    cpu->x[0] = (uint64_t)(uint32_t)active_or_all(w->active, w->ntex);
}

// Waits until the window clock reaches t: sleeps in whole milliseconds, ending about one short,
// and yields for the last 2 ms.
static void wait_until(uint64_t t)
{
    uint64_t start = win_clock->now_ns();
    for (uint64_t now = start; now < t; now = win_clock->now_ns()) {
        uint64_t left = t - now;
        if (left < YIELD_BELOW_NS)
            win_clock->yield();
        else
            win_clock->sleep_ms((uint32_t)(left / 1000000 - 1));
    }
    perf_add(PERF_PACE, win_clock->now_ns() - start);
}

// The frame guard: the GPU finishes the previous frame before the game builds the next.
static void guard_frame(void)
{
    const GfxBackend *b = gfx_backend();
    if (!frame_guard_on() || !frame_fence || b->fence_done() >= frame_fence)
        return;
    uint64_t start = win_clock->now_ns();
    b->fence_wait(frame_fence, FENCE_GUARD_NS);
    perf_add(PERF_FENCE, win_clock->now_ns() - start);
}

void nvnp_nvnWindowAcquireTexture(Cpu *cpu)
{
    NVN_CALLED("nvnWindowAcquireTexture");
    uint64_t token = kern_core_away();
    win_t *w = window_of(cpu);
    uint32_t index = 0;
    if (w->active) {
        index = w->next % (uint32_t)w->active;
        w->next++;
    }
    *(int32_t *)(uintptr_t)cpu->x[2] = (int32_t)index;
    if (index < NVN_WINDOW_TEXTURES) {
        if (w->avail[index])
            wait_until(w->avail[index]);
        if (pacing_by_buffer() && w->ticket[index])
            gfx_present_wait_blit(w->ticket[index]);
    }
    guard_frame();
    if (cpu->x[1])
        sync_mark_signalled(cpu->x[1]);
    work_start = win_clock->now_ns();
    cpu->x[0] = 0; // NVN_WINDOW_ACQUIRE_TEXTURE_RESULT_SUCCESS
    kern_core_back(&token);
}

// Folds one acquire-to-present time into the average, which rises slower than it falls.
static void work_time_add(uint64_t now)
{
    if (!work_start)
        return;
    uint64_t d = now - work_start;
    work_start = 0;
    if (d > WORK_TIME_MAX_NS)
        return;
    if (work_ema_ns <= 0)
        work_ema_ns = (double)d;
    else
        work_ema_ns += ((double)d - work_ema_ns) / ((double)d > work_ema_ns ? 8 : 4);
}

// The present period: the frame pacing's cap while it paces (with buffer pacing at least the
// work time plus the margin), else the window's present interval.
static uint64_t present_period(const win_t *w, int buffer)
{
    if (frame_step_realtime() || frame_rate_paced()) {
        uint64_t p = frame_step_cap_ns();
        double work = (1 + margin) * work_ema_ns;
        if (buffer && work > (double)p)
            p = (uint64_t)work;
        return p;
    }
    return w->interval > 0 ? (uint64_t)w->interval * 1000000000 / 60 : PERIOD_60HZ_NS;
}

// Steps the schedule by one period from its last target and returns the delay until the
// target. A frame later than a whole period re-anchors the schedule at now; a frame less late
// keeps its phase.
static uint64_t schedule_step(win_t *w, uint64_t period, uint64_t now)
{
    if (period == 0 || w->pace == 0) {
        w->pace = now;
        return 0;
    }
    uint64_t target = w->pace + period;
    if (now > target) {
        w->pace = now - target >= period ? now : target;
        return 0;
    }
    w->pace = target;
    return target - now;
}

// Buffer pacing widens its margin while presents keep coming without slack, and narrows it when
// they rarely do.
static void margin_adapt(uint64_t delay)
{
    late_ema += ((delay == 0 ? 1.0 : 0.0) - late_ema) / 60;
    if (late_ema > 0.1)
        margin += 0.004;
    else if (late_ema < 0.03)
        margin -= 0.002;
    margin = margin < 0 ? 0 : margin > MARGIN_MAX ? MARGIN_MAX : margin;
}

void nvnp_nvnQueuePresentTexture(Cpu *cpu)
{
    NVN_CALLED("nvnQueuePresentTexture");
    movie_tick(cpu);
    uint64_t token = kern_core_away();
    win_t *w = (win_t *)(uintptr_t)cpu->x[1];
    int32_t index = (int32_t)cpu->x[2];
    if (w->magic != NVN_TAG_WINDOW || index < 0 || index >= NVN_WINDOW_TEXTURES ||
        index >= w->ntex || !w->tex[index])
        rt_fatal("nvn: QueuePresentTexture of image %d on window %p", index, (void *)w);
    const tex_t *tex = (const tex_t *)(uintptr_t)w->tex[index];
    int buffer = pacing_by_buffer();
    work_time_add(win_clock->now_ns());
    w->presents++;
    frame_fence = nvn_fence_last ? nvn_fence_last() : 0;
    uint64_t period = present_period(w, buffer);
    uint64_t now = win_clock->now_ns();
    uint64_t delay = schedule_step(w, period, now);
    if (buffer)
        margin_adapt(delay);
    uint64_t t = now + delay;
    gfx_backend()->present(tex, w->crop, t);
    w->ticket[index] = ++present_no;
    w->avail[index] = buffer ? t : t + period;
    frame_step_present(t, (uint32_t)w->interval);
    rt_frame_presented(tex, w->presents);
    kern_core_back(&token);
}
