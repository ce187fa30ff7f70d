// Programs, render-state objects, samplers and the texture and sampler pools. Program objects
// name the guest shader code of each stage; state objects are small packed records the game
// builds once and binds often, and the op stream copies them unchanged; samplers are built from
// a builder, and pools forward every registration to the back end, which keeps the id tables.
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"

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
