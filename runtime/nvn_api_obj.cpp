// Programs, render-state objects, samplers and the texture and sampler pools. Program objects
// name the guest shader code of each stage; state objects are small packed records the game
// builds once and binds often, and the op stream copies them unchanged; samplers are built from
// a builder, and pools forward every registration to the back end, which keeps the id tables.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/mem.h"
#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/crash.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/movie.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/nvn_hmap.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/trace.h"

static_assert(sizeof(prog_t) <= sizeof(NVNprogram) && sizeof(ms_st) <= sizeof(NVNmultisampleState),
              "the records fit the game's objects");

// --- packed fields ------------------------------------------------------------------------------

// --- programs ----------------------------------------------------------------------------------

void nvnp_nvnProgramInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnProgramInitialize");
    prog_t *p = nvn_object<prog_t>(cpu);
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
    prog_t *p = nvn_object<prog_t>(cpu);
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
    program_set(nvn_object<prog_t>(cpu), (int)count, (const NVNshaderData *)(uintptr_t)cpu->x[2]);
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
    program_set(nvn_object<prog_t>(cpu), (int)count, stages);
    cpu->x[0] = 1;
}

// --- blend state -------------------------------------------------------------------------------

void nvnp_nvnBlendStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetDefaults");
    nvn_record_put(cpu, 8, BLEND_ST_DEFAULT);
}

void nvnp_nvnBlendStateSetBlendTarget(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendTarget");
    nvn_field_put(cpu, 8, BLEND_TARGET, 3, cpu->x[1]);
}

void nvnp_nvnBlendStateSetBlendFunc(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendFunc");
    uint64_t v = nvn_record_get(cpu, 8);
    v = nvn_with_field(v, BLEND_SRC_RGB, 7, cpu->x[1]);
    v = nvn_with_field(v, BLEND_DST_RGB, 7, cpu->x[2]);
    v = nvn_with_field(v, BLEND_SRC_A, 7, cpu->x[3]);
    v = nvn_with_field(v, BLEND_DST_A, 7, cpu->x[4]);
    nvn_record_put(cpu, 8, v);
}

void nvnp_nvnBlendStateSetBlendEquation(Cpu *cpu)
{
    NVN_CALLED("nvnBlendStateSetBlendEquation");
    uint64_t v = nvn_record_get(cpu, 8);
    v = nvn_with_field(v, BLEND_EQ_RGB, 3, cpu->x[1]);
    v = nvn_with_field(v, BLEND_EQ_A, 3, cpu->x[2]);
    nvn_record_put(cpu, 8, v);
}

// --- colour and channel-mask state ---------------------------------------------------------------

enum { COLOR_TARGETS = 8 };

void nvnp_nvnColorStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetDefaults");
    nvn_record_put(cpu, 4, COLOR_ST_DEFAULT);
}

void nvnp_nvnColorStateSetBlendEnable(Cpu *cpu)
{
    NVN_CALLED("nvnColorStateSetBlendEnable");
    uint64_t target = (uint32_t)cpu->x[1];
    if (target < COLOR_TARGETS)
        nvn_field_put(cpu, 4, COLOR_BLEND_EN + (int)target, 1, (uint8_t)cpu->x[2] != 0);
}

void nvnp_nvnChannelMaskStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnChannelMaskStateSetDefaults");
    nvn_record_put(cpu, 4, CHMASK_ST_DEFAULT);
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
    nvn_field_put(cpu, 4, 4 * (int)target, 4, bits);
}

// --- multisample state ---------------------------------------------------------------------------

void nvnp_nvnMultisampleStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetDefaults");
    ms_st *m = nvn_object<ms_st>(cpu);
    memset(m, 0, sizeof *m);
    m->enable = 1;
    m->a2c_dither = 1;
}

void nvnp_nvnMultisampleStateSetMultisampleEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetMultisampleEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (!on)
        RT_LOG_ONCE("nvn: MultisampleState enable 0: stored, not applied (the replay draws at the "
                    "pass's sample count)");
    nvn_object<ms_st>(cpu)->enable = on;
}

void nvnp_nvnMultisampleStateSetSamples(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSamples");
    uint8_t samples = (uint8_t)cpu->x[1];
    if (samples >= 2)
        RT_LOG_ONCE("nvn: MultisampleState samples %u: stored, not applied (the replay draws at "
                    "the pass's sample count)",
                    (unsigned)samples);
    nvn_object<ms_st>(cpu)->samples = samples;
}

void nvnp_nvnMultisampleStateSetAlphaToCoverageEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetAlphaToCoverageEnable");
    nvn_object<ms_st>(cpu)->a2c = (uint8_t)cpu->x[1];
}

void nvnp_nvnMultisampleStateSetSampleLocationsEnable(Cpu *cpu)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocationsEnable");
    uint8_t on = (uint8_t)cpu->x[1];
    if (on)
        RT_LOG_ONCE("nvn: MultisampleState sample locations enable: stored, not applied (the "
                    "standard positions are used)");
    nvn_object<ms_st>(cpu)->sl_en = on;
}

void nvnp_nvnMultisampleStateSetSampleLocations(Cpu *)
{
    NVN_CALLED("nvnMultisampleStateSetSampleLocations");
    RT_LOG_ONCE("nvn: MultisampleState sample locations: programmable positions not replayed");
}

// --- polygon state -----------------------------------------------------------------------------

void nvnp_nvnPolygonStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetDefaults");
    nvn_record_put(cpu, 4, POLY_ST_DEFAULT);
}

void nvnp_nvnPolygonStateSetCullFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetCullFace");
    nvn_field_put(cpu, 4, POLY_CULL, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetFrontFace(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetFrontFace");
    nvn_field_put(cpu, 4, POLY_FRONT, 1, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonMode(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonMode");
    nvn_field_put(cpu, 4, POLY_MODE, 2, cpu->x[1]);
}

void nvnp_nvnPolygonStateSetPolygonOffsetEnables(Cpu *cpu)
{
    NVN_CALLED("nvnPolygonStateSetPolygonOffsetEnables");
    nvn_field_put(cpu, 4, POLY_OFFSET_EN, 3, cpu->x[1]);
}

// --- depth-stencil state -------------------------------------------------------------------------

enum { STENCIL_FRONT = 1, STENCIL_BACK = 2 };

void nvnp_nvnDepthStencilStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDefaults");
    nvn_record_put(cpu, 8, DS_ST_DEFAULT);
}

void nvnp_nvnDepthStencilStateSetDepthTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthTestEnable");
    nvn_field_put(cpu, 8, DS_DT, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthWriteEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthWriteEnable");
    nvn_field_put(cpu, 8, DS_DW, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetStencilTestEnable(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilTestEnable");
    nvn_field_put(cpu, 8, DS_ST, 1, (uint8_t)cpu->x[1] != 0);
}

void nvnp_nvnDepthStencilStateSetDepthFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetDepthFunc");
    nvn_field_put(cpu, 8, DS_DF, 4, cpu->x[1]);
}

void nvnp_nvnDepthStencilStateSetStencilFunc(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilFunc");
    uint64_t faces = cpu->x[1], v = nvn_record_get(cpu, 8);
    if (faces & STENCIL_FRONT)
        v = nvn_with_field(v, DS_SF_F, 4, cpu->x[2]);
    if (faces & STENCIL_BACK)
        v = nvn_with_field(v, DS_SF_B, 4, cpu->x[2]);
    nvn_record_put(cpu, 8, v);
}

// The three operations of one face from their first bit: fail, depth fail, depth pass.
static uint64_t with_stencil_ops(uint64_t v, int lo, const Cpu *cpu)
{
    for (int i = 0; i < 3; i++)
        v = nvn_with_field(v, lo + 4 * i, 4, cpu->x[2 + i]);
    return v;
}

void nvnp_nvnDepthStencilStateSetStencilOp(Cpu *cpu)
{
    NVN_CALLED("nvnDepthStencilStateSetStencilOp");
    uint64_t faces = cpu->x[1], v = nvn_record_get(cpu, 8);
    if (faces & STENCIL_FRONT)
        v = with_stencil_ops(v, DS_FAIL_F, cpu);
    if (faces & STENCIL_BACK)
        v = with_stencil_ops(v, DS_FAIL_B, cpu);
    nvn_record_put(cpu, 8, v);
}

// --- vertex attribute and stream state -----------------------------------------------------------

void nvnp_nvnVertexAttribStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetDefaults");
    nvn_record_put(cpu, 4, 0);
}

void nvnp_nvnVertexAttribStateSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetFormat");
    int64_t offset = (int64_t)cpu->x[2];
    if (offset < 0 || offset > VA_OFFSET_MAX)
        rt_fatal("nvn: vertex attribute offset %lld outside the packed range", (long long)offset);
    uint64_t v = nvn_record_get(cpu, 4);
    v = nvn_with_field(v, VA_FMT, 8, cpu->x[1]);
    v = nvn_with_field(v, VA_OFFSET, 19, (uint64_t)offset);
    nvn_record_put(cpu, 4, v);
}

void nvnp_nvnVertexAttribStateSetStreamIndex(Cpu *cpu)
{
    NVN_CALLED("nvnVertexAttribStateSetStreamIndex");
    nvn_field_put(cpu, 4, VA_STREAM, 5, cpu->x[1]);
}

void nvnp_nvnVertexStreamStateSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDefaults");
    *nvn_object<vs_st>(cpu) = {};
}

void nvnp_nvnVertexStreamStateSetStride(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetStride");
    nvn_object<vs_st>(cpu)->stride = (uint32_t)cpu->x[1];
}

void nvnp_nvnVertexStreamStateSetDivisor(Cpu *cpu)
{
    NVN_CALLED("nvnVertexStreamStateSetDivisor");
    nvn_object<vs_st>(cpu)->divisor = (uint32_t)cpu->x[1];
}

// --- texture and sampler pools -------------------------------------------------------------------

static_assert(sizeof(dpool_t) <= sizeof(NVNtexturePool) &&
                  sizeof(dpool_t) <= sizeof(NVNsamplerPool) &&
                  sizeof(samp_builder_t) <= sizeof(NVNsamplerBuilder) &&
                  sizeof(samp_t) <= sizeof(NVNsampler),
              "the pool and sampler records fit the game's objects");

static void descriptor_pool_init(Cpu *cpu, const char *kind)
{
    dpool_t *d = nvn_object<dpool_t>(cpu);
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

// The back end copies the registered record, so a null one ends the process here.
static const void *registered(const char *entry, const char *what, uint64_t addr)
{
    if (!addr)
        rt_fatal("nvn: %s with a null %s pointer", entry, what);
    return (const void *)(uintptr_t)addr;
}

// Ids form one table for all pools, so the pool object in x0 is not consulted.
static void texture_register(Cpu *cpu, const char *entry)
{
    const tex_t *t = (const tex_t *)registered(entry, "texture", cpu->x[2]);
    gfx_backend()->texture_register((int)(uint32_t)cpu->x[1], t,
                                    (const view_t *)(uintptr_t)cpu->x[3]);
}

void nvnp_nvnTexturePoolRegisterTexture(Cpu *cpu)
{
    NVN_CALLED("nvnTexturePoolRegisterTexture");
    texture_register(cpu, "TexturePoolRegisterTexture");
}

void nvnp_nvnTexturePoolRegisterImage(Cpu *cpu)
{
    NVN_CALLED("nvnTexturePoolRegisterImage");
    texture_register(cpu, "TexturePoolRegisterImage");
}

void nvnp_nvnSamplerPoolRegisterSampler(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerPoolRegisterSampler");
    const samp_t *s =
        (const samp_t *)registered("SamplerPoolRegisterSampler", "sampler", cpu->x[2]);
    gfx_backend()->sampler_register((int)(uint32_t)cpu->x[1], &s->p);
}

// --- sampler builders and samplers ---------------------------------------------------------------

enum { REDUCTION_MAX = 2 };

void nvnp_nvnSamplerBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetDefaults");
    samp_par *p = nvn_sampler_builder_par(cpu);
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
    nvn_object<samp_builder_t>(cpu)->dev = cpu->x[1];
}

void nvnp_nvnSamplerBuilderSetMinMagFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetMinMagFilter");
    nvn_sampler_builder_par(cpu)->minf = (uint8_t)cpu->x[1];
    nvn_sampler_builder_par(cpu)->magf = (uint8_t)cpu->x[2];
}

void nvnp_nvnSamplerBuilderSetWrapMode(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetWrapMode");
    samp_par *p = nvn_sampler_builder_par(cpu);
    p->ws = (uint8_t)cpu->x[1];
    p->wt = (uint8_t)cpu->x[2];
    p->wr = (uint8_t)cpu->x[3];
}

void nvnp_nvnSamplerBuilderSetLodClamp(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodClamp");
    nvn_sampler_builder_par(cpu)->lod_min = nvn_float_arg(cpu, 0);
    nvn_sampler_builder_par(cpu)->lod_max = nvn_float_arg(cpu, 1);
}

void nvnp_nvnSamplerBuilderSetLodBias(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodBias");
    nvn_sampler_builder_par(cpu)->lod_bias = nvn_float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetCompare(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetCompare");
    nvn_sampler_builder_par(cpu)->cmp_mode = (uint8_t)cpu->x[1];
    nvn_sampler_builder_par(cpu)->cmp_func = (uint8_t)cpu->x[2];
}

void nvnp_nvnSamplerBuilderSetBorderColor(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetBorderColor");
    memcpy(nvn_sampler_builder_par(cpu)->border, (const void *)(uintptr_t)cpu->x[1],
           sizeof(float[4]));
}

void nvnp_nvnSamplerBuilderSetMaxAnisotropy(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetMaxAnisotropy");
    nvn_sampler_builder_par(cpu)->aniso = nvn_float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetLodSnap(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetLodSnap");
    nvn_sampler_builder_par(cpu)->lod_snap = nvn_float_arg(cpu, 0);
}

void nvnp_nvnSamplerBuilderSetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderSetReductionFilter");
    uint32_t reduction = (uint32_t)cpu->x[1];
    if (reduction > REDUCTION_MAX)
        rt_fatal("nvn: invalid sampler reduction %u", reduction);
    nvn_sampler_builder_par(cpu)->reduction = (uint8_t)reduction;
}

void nvnp_nvnSamplerBuilderGetMinMagFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetMinMagFilter");
    nvn_filters_out(cpu, nvn_sampler_builder_par(cpu));
}

void nvnp_nvnSamplerBuilderGetWrapMode(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetWrapMode");
    nvn_wrap_out(cpu, nvn_sampler_builder_par(cpu));
}

void nvnp_nvnSamplerBuilderGetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerBuilderGetReductionFilter");
    cpu->x[0] = nvn_sampler_builder_par(cpu)->reduction;
}

void nvnp_nvnSamplerInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerInitialize");
    samp_t *s = nvn_object<samp_t>(cpu);
    s->p = ((const samp_builder_t *)(uintptr_t)cpu->x[1])->p;
    s->magic = NVN_TAG_SAMPLER;
    cpu->x[0] = 1;
}

void nvnp_nvnSamplerFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerFinalize");
    nvn_object<samp_t>(cpu)->magic = 0;
}

void nvnp_nvnSamplerGetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetReductionFilter");
    cpu->x[0] = nvn_object<samp_t>(cpu)->p.reduction;
}

// ---------------------------------------------------------------------------------------------
// Textures and texture views
// ---------------------------------------------------------------------------------------------
// Texture builders hold a description; a texture is that description with its storage layout,
// its storage address and a serial unique in the process, so that state made for an old texture
// never matches a new one at the same address. The live table maps each storage address to a
// host copy of the texture most recently initialised there, for the diagnostic probes.

static_assert(sizeof(tex_builder_t) <= sizeof(NVNtextureBuilder) &&
                  sizeof(tex_t) == sizeof(NVNtexture) && sizeof(view_t) == sizeof(NVNtextureView),
              "the texture records fit the game's objects");

static tex_builder_t *tex_builder_of(Cpu *cpu)
{
    return nvn_object<tex_builder_t>(cpu);
}

static nvn_texdesc *builder_desc(Cpu *cpu)
{
    return &tex_builder_of(cpu)->d;
}

// --- texture builders ------------------------------------------------------------------------

enum { TEXTURE_SWIZZLE_MAX = 5, DSMODE_MAX = 1 };

void nvnp_nvnTextureBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDefaults");
    tex_builder_t *b = tex_builder_of(cpu);
    memset((uint8_t *)b + sizeof b->dev, 0, sizeof *b - sizeof b->dev);
    b->d.target = NVN_TEXTURE_TARGET_2D;
    b->d.width = b->d.height = b->d.depth = b->d.levels = 1;
    b->d.swizzle_r = 2; // R, G, B, A
    b->d.swizzle_g = 3;
    b->d.swizzle_b = 4;
    b->d.swizzle_a = 5;
}

void nvnp_nvnTextureBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDevice");
    tex_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnTextureBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetFlags");
    builder_desc(cpu)->flags = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetTarget(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetTarget");
    builder_desc(cpu)->target = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetWidth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetWidth");
    builder_desc(cpu)->width = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetHeight(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetHeight");
    builder_desc(cpu)->height = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetDepth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDepth");
    builder_desc(cpu)->depth = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetLevels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetLevels");
    builder_desc(cpu)->levels = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetFormat");
    builder_desc(cpu)->format = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetSamples(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSamples");
    builder_desc(cpu)->samples = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetStride(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetStride");
    builder_desc(cpu)->stride = (uint32_t)cpu->x[1];
}

static void builder_size(Cpu *cpu, uint64_t width, uint64_t height, uint64_t depth)
{
    nvn_texdesc *d = builder_desc(cpu);
    d->width = (uint32_t)width;
    d->height = (uint32_t)height;
    d->depth = (uint32_t)depth;
}

void nvnp_nvnTextureBuilderSetSize1D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize1D");
    builder_size(cpu, cpu->x[1], 1, 1);
}

void nvnp_nvnTextureBuilderSetSize2D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize2D");
    builder_size(cpu, cpu->x[1], cpu->x[2], 1);
}

void nvnp_nvnTextureBuilderSetSize3D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize3D");
    builder_size(cpu, cpu->x[1], cpu->x[2], cpu->x[3]);
}

void nvnp_nvnTextureBuilderSetStorage(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetStorage");
    tex_builder_of(cpu)->pool = cpu->x[1];
    tex_builder_of(cpu)->off = (int64_t)cpu->x[2];
}

void nvnp_nvnTextureBuilderSetPackagedTextureData(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetPackagedTextureData");
    tex_builder_of(cpu)->pkg_data = cpu->x[1];
}

void nvnp_nvnTextureBuilderSetDepthStencilMode(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDepthStencilMode");
    uint32_t mode = (uint32_t)cpu->x[1];
    if (mode > DSMODE_MAX)
        rt_fatal("nvn: invalid depth-stencil mode %u", mode);
    builder_desc(cpu)->dsmode = mode;
}

void nvnp_nvnTextureBuilderSetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSwizzle");
    uint32_t s[4];
    for (int i = 0; i < 4; i++) {
        s[i] = (uint32_t)cpu->x[1 + i];
        if (s[i] > TEXTURE_SWIZZLE_MAX)
            rt_fatal("nvn: invalid texture swizzle %u", s[i]);
    }
    nvn_texdesc *d = builder_desc(cpu);
    d->swizzle_r = s[0];
    d->swizzle_g = s[1];
    d->swizzle_b = s[2];
    d->swizzle_a = s[3];
}

// The first byte of a packaged layout holds the block exponents; the description keeps it plus
// one, so that 0 can mean no layout (a byte of 255 wraps to 0 as well).
void nvnp_nvnTextureBuilderSetPackagedTextureLayout(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetPackagedTextureLayout");
    tex_builder_t *b = tex_builder_of(cpu);
    const uint8_t *layout = (const uint8_t *)(uintptr_t)cpu->x[1];
    b->has_layout = layout != NULL;
    if (layout)
        memcpy(b->layout, layout, sizeof b->layout);
    else
        memset(b->layout, 0, sizeof b->layout);
    b->d.pkg_block_h = layout ? (int8_t)(uint8_t)(layout[0] + 1) : 0;
}

void nvnp_nvnTextureBuilderGetPackagedTextureData(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetPackagedTextureData");
    cpu->x[0] = tex_builder_of(cpu)->pkg_data;
}

void nvnp_nvnTextureBuilderGetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetFlags");
    cpu->x[0] = (uint32_t)builder_desc(cpu)->flags;
}

// Buffer textures are the one storage class apart.
static uint64_t storage_class(const nvn_texdesc *d)
{
    return d->target == NVN_TEXTURE_TARGET_BUFFER ? 0 : 1;
}

void nvnp_nvnTextureBuilderGetStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageClass");
    cpu->x[0] = storage_class(builder_desc(cpu));
}

enum { TEXDESC_TEXT = 96 };

// The target, extents, levels and format of a description, for the messages about it.
static const char *texdesc_text(const nvn_texdesc *d, char text[TEXDESC_TEXT])
{
    snprintf(text, TEXDESC_TEXT, "target %d, %ux%ux%u, %u levels, format %#x", d->target, d->width,
             d->height, d->depth, d->levels, (unsigned)d->format);
    return text;
}

void nvn_tex_require_limits(const char *entry, const nvn_texdesc *d)
{
    char text[TEXDESC_TEXT];
    if (!nvn_tex_within_limits(d))
        rt_fatal("nvn: %s: texture beyond the console's limits (%s)", entry, texdesc_text(d, text));
}

void nvnp_nvnTextureBuilderGetStorageSize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageSize");
    nvn_tex_require_limits("TextureBuilderGetStorageSize", builder_desc(cpu));
    nvn_texlayout L;
    nvn_tex_layout(builder_desc(cpu), &L);
    if (!L.bpb)
        rt_log("nvn: TextureBuilderGetStorageSize: unknown format %#x",
               (unsigned)builder_desc(cpu)->format);
    cpu->x[0] = L.size;
}

void nvnp_nvnTextureBuilderGetStorageAlignment(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageAlignment");
    nvn_tex_require_limits("TextureBuilderGetStorageAlignment", builder_desc(cpu));
    nvn_texlayout L;
    nvn_tex_layout(builder_desc(cpu), &L);
    cpu->x[0] = L.align;
}

// --- the live texture table ------------------------------------------------------------------

// Storage address to a host copy of a tex_t; shared for lookups, exclusive for changes.
static nvn_hmap live_textures = {NULL, NULL, sizeof(uint64_t), 0, 0};
static PlatMutex live_lock;

static void live_put(const tex_t *t)
{
    tex_t *copy = (tex_t *)malloc(sizeof *copy);
    if (!copy)
        rt_fatal("nvn: out of memory for the live texture table");
    memcpy(copy, t, sizeof *copy);
    plat_mutex_lock(&live_lock);
    void *replaced = nvn_hm_put(&live_textures, &t->mem, copy);
    plat_mutex_unlock(&live_lock);
    free(replaced);
}

// Removes the entry at the texture's storage only when it is this texture's: a newer texture
// at the same address keeps its entry.
static void live_drop(const tex_t *t)
{
    tex_t *gone = NULL;
    plat_mutex_lock(&live_lock);
    const tex_t *entry = (const tex_t *)nvn_hm_get(&live_textures, &t->mem);
    if (entry && entry->serial == t->serial)
        gone = (tex_t *)nvn_hm_del(&live_textures, &t->mem);
    plat_mutex_unlock(&live_lock);
    free(gone);
}

int nvn_tex_live_at(uint64_t addr, tex_t *out)
{
    if (!addr)
        return 0;
    plat_mutex_lock_shared(&live_lock);
    const tex_t *entry = (const tex_t *)nvn_hm_get(&live_textures, &addr);
    if (entry)
        memcpy(out, entry, sizeof *out);
    plat_mutex_unlock_shared(&live_lock);
    return entry != NULL;
}

// --- textures --------------------------------------------------------------------------------

static tex_t *texture_of(Cpu *cpu)
{
    return nvn_object<tex_t>(cpu);
}

static int texture_live(const tex_t *t)
{
    return t->magic == NVN_TAG_TEXTURE && t->serial != 0;
}

static void texture_release(const tex_t *t)
{
    if (t->mem)
        live_drop(t);
    gfx_backend()->texture_release(t);
}

// The storage address: the pool's memory plus the offset, 0 without a pool or pool memory.
static uint64_t storage_of(const tex_t *t)
{
    const pool_t *pool = (const pool_t *)(uintptr_t)t->pool;
    return pool && pool->mem ? pool->mem + (uint64_t)t->off : 0;
}

// Copies the packaged texels into the storage, which must be CPU-visible and lie inside the
// texture's pool: the copy writes the whole layout size there.
static void packaged_copy(const tex_t *t, uint64_t pkg_data)
{
    if (!t->mem || (t->mem >= NVN_GPU_WINDOW_LO && t->mem < NVN_GPU_WINDOW_HI))
        rt_fatal("nvn: packaged texture data without CPU-visible storage");
    const pool_t *pool = (const pool_t *)(uintptr_t)t->pool;
    if (t->off < 0 || (uint64_t)t->off > pool->size || t->L.size > pool->size - (uint64_t)t->off)
        rt_fatal("nvn: packaged texture data of %#llx bytes at offset %#llx lies outside its "
                 "memory pool of %#llx bytes",
                 (unsigned long long)t->L.size, (unsigned long long)t->off,
                 (unsigned long long)pool->size);
    if (pkg_data != t->mem)
        mem_copy_par((void *)(uintptr_t)t->mem, (const void *)(uintptr_t)pkg_data, t->L.size);
    nvn_guest_written(t->mem, t->L.size);
}

enum {
    CALLERS_TEXT = 160,
    CALLERS_MAX = 6,
    CALLERS_STOP = 136, // no further address once the text is this long
};

static_assert(CALLERS_STOP + sizeof " 0xffffffffffffffff" <= CALLERS_TEXT,
              "an address appended below the stop length always fits");

// " %#llx" for the guest return address and each one of the frame-pointer chain.
static void callers_text(const Cpu *cpu, char *text)
{
    int n = snprintf(text, CALLERS_TEXT, " %#llx", (unsigned long long)cpu->x[30]);
    uint64_t ret[CALLERS_MAX];
    int found = rt_guest_frames(cpu->x[29], ret, CALLERS_MAX);
    for (int i = 0; i < found && n < CALLERS_STOP; i++)
        n += snprintf(text + n, (size_t)(CALLERS_TEXT - n), " %#llx", (unsigned long long)ret[i]);
}

void nvnp_nvnTextureInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureInitialize");
    tex_t *t = texture_of(cpu);
    const tex_builder_t *b = (const tex_builder_t *)(uintptr_t)cpu->x[1];
    if (texture_live(t)) {
        if (rt_trace & RT_TRACE_GFX)
            rt_log("nvn: texture %p initialized again without Finalize (serial %llu released)",
                   (void *)t, (unsigned long long)t->serial);
        texture_release(t);
    }
    memset(t, 0, sizeof *t);
    // A texture the console could not make is refused: it stays uninitialised, so nothing
    // computes storage from it.
    if (!nvn_tex_within_limits(&b->d)) {
        char text[TEXDESC_TEXT];
        rt_log("nvn: TextureInitialize: texture %p beyond the console's limits (%s): refused",
               (void *)t, texdesc_text(&b->d, text));
        cpu->x[0] = 0;
        return;
    }
    t->magic = NVN_TAG_TEXTURE;
    t->d = b->d;
    t->pool = b->pool;
    t->off = b->off;
    t->has_layout = b->has_layout;
    memcpy(t->layout, b->layout, sizeof t->layout);
    nvn_tex_layout(&t->d, &t->L);
    t->mem = storage_of(t);
    if (b->pkg_data)
        packaged_copy(t, b->pkg_data);
    t->serial = nvn_new_serial();
    if (t->mem)
        live_put(t);
    if (rt_trace & RT_TRACE_GFX) {
        char callers[CALLERS_TEXT];
        callers_text(cpu, callers);
        rt_log("nvn: Texture %p %ux%ux%u lv%u fmt=%#x tgt=%d flags=%#x size=%#llx, from%s",
               (void *)t, t->d.width, t->d.height, t->d.depth, t->d.levels, (unsigned)t->d.format,
               t->d.target, (unsigned)t->d.flags, (unsigned long long)t->L.size, callers);
    }
    cpu->x[0] = 1;
}

void nvnp_nvnTextureFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureFinalize");
    tex_t *t = texture_of(cpu);
    if (texture_live(t))
        texture_release(t);
    t->magic = 0;
}

void nvnp_nvnTextureGetWidth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetWidth");
    cpu->x[0] = texture_of(cpu)->d.width;
}

void nvnp_nvnTextureGetHeight(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetHeight");
    cpu->x[0] = texture_of(cpu)->d.height;
}

void nvnp_nvnTextureGetDepth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetDepth");
    cpu->x[0] = texture_of(cpu)->d.depth;
}

void nvnp_nvnTextureGetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetFlags");
    cpu->x[0] = (uint32_t)texture_of(cpu)->d.flags;
}

void nvnp_nvnTextureGetStorageSize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetStorageSize");
    cpu->x[0] = texture_of(cpu)->L.size;
}

void nvnp_nvnTextureGetStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetStorageClass");
    cpu->x[0] = storage_class(&texture_of(cpu)->d);
}

void nvnp_nvnTextureGetRawStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetRawStorageClass");
    cpu->x[0] = 1;
}

void nvnp_nvnTextureCompare(Cpu *cpu)
{
    NVN_CALLED("nvnTextureCompare");
    const tex_t *a = texture_of(cpu), *b = (const tex_t *)(uintptr_t)cpu->x[1];
    cpu->x[0] = memcmp(&a->d, &b->d, sizeof a->d) == 0 && a->mem == b->mem;
}

uint64_t nvn_tex_view_offset(const tex_t *t, const view_t *v)
{
    if (!v)
        return 0;
    uint64_t off = v->set_levels ? nvn_tex_level_offset(&t->d, v->base_level) : 0;
    if (v->set_layers)
        off += (uint64_t)v->min_layer * t->L.layer_size;
    return off;
}

void nvnp_nvnTextureGetViewOffset(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetViewOffset");
    cpu->x[0] = nvn_tex_view_offset(texture_of(cpu), (const view_t *)(uintptr_t)cpu->x[1]);
}

// A stride of 0 takes the least one; a given stride must reach it, which a negative one never
// does.
static uint64_t stride_or_least(const char *what, int64_t given, uint64_t least)
{
    if (!given)
        return least;
    if (given < 0 || (uint64_t)given < least)
        rt_fatal("nvn: %s: stride smaller than the region", what);
    return (uint64_t)given;
}

// The row and image strides of a texel transfer: the given ones, or the region's own.
static void transfer_strides(const char *what, const tex_t *t, const NVNcopyRegion *r,
                             int64_t row_given, int64_t image_given, uint64_t *row, uint64_t *image)
{
    int bw, bh;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    if (!bpb)
        rt_fatal("nvn: %s: unknown format %#x", what, (unsigned)t->d.format);
    uint64_t blocks_across = ((uint64_t)(uint32_t)r->width + bw - 1) / bw;
    uint64_t block_rows = ((uint64_t)(uint32_t)r->height + bh - 1) / bh;
    *row = stride_or_least(what, row_given, blocks_across * bpb);
    *image = stride_or_least(what, image_given, block_rows * *row);
}

// x0 texture, x1 view or 0, x2 region, x3 the buffer; the strided forms add x4 and x5.
static void texels_transfer(Cpu *cpu, int write, int strided)
{
    const char *what = write ? "WriteTexels" : "ReadTexels";
    const tex_t *t = texture_of(cpu);
    const view_t *v = (const view_t *)(uintptr_t)cpu->x[1];
    const NVNcopyRegion *r = (const NVNcopyRegion *)(uintptr_t)cpu->x[2];
    uint8_t *buf = (uint8_t *)(uintptr_t)cpu->x[3];
    uint64_t row, image;
    transfer_strides(what, t, r, strided ? (int64_t)cpu->x[4] : 0, strided ? (int64_t)cpu->x[5] : 0,
                     &row, &image);
    if (write && v && v->set_format && v->format != t->d.format)
        rt_fatal("nvn: WriteTexels: format-reinterpreting view not supported");
    const GfxBackend *backend = gfx_backend();
    uint64_t token = kern_core_away();
    if (write)
        backend->write_texels(t, v, r, buf, row, image);
    else
        backend->read_texels(t, v, r, buf, row, image);
    kern_core_back(&token);
}

void nvnp_nvnTextureReadTexels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureReadTexels");
    texels_transfer(cpu, 0, 0);
}

void nvnp_nvnTextureReadTexelsStrided(Cpu *cpu)
{
    NVN_CALLED("nvnTextureReadTexelsStrided");
    texels_transfer(cpu, 0, 1);
}

void nvnp_nvnTextureWriteTexels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureWriteTexels");
    texels_transfer(cpu, 1, 0);
}

void nvnp_nvnTextureWriteTexelsStrided(Cpu *cpu)
{
    NVN_CALLED("nvnTextureWriteTexelsStrided");
    texels_transfer(cpu, 1, 1);
}

// The back end keeps texel reads and writes coherent, so there is nothing to flush or drop.
void nvnp_nvnTextureFlushTexels(Cpu *)
{
    NVN_CALLED("nvnTextureFlushTexels");
}

void nvnp_nvnTextureInvalidateTexels(Cpu *)
{
    NVN_CALLED("nvnTextureInvalidateTexels");
}

// --- texture views ---------------------------------------------------------------------------

enum { VIEW_BYTE_MAX = 255, VIEW_WORD_MAX = 65535 };

static view_t *view_of(Cpu *cpu)
{
    return nvn_object<view_t>(cpu);
}

void nvnp_nvnTextureViewSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetDefaults");
    memset(view_of(cpu), 0, sizeof(view_t));
}

void nvnp_nvnTextureViewSetLevels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetLevels");
    int32_t base = (int32_t)cpu->x[1], count = (int32_t)cpu->x[2];
    if ((uint32_t)base > VIEW_BYTE_MAX || (uint32_t)count > VIEW_BYTE_MAX)
        rt_fatal("nvn: texture view levels %d/%d", base, count);
    view_t *v = view_of(cpu);
    v->set_levels = 1;
    v->base_level = (uint8_t)base;
    v->nlevels = (uint8_t)count;
}

void nvnp_nvnTextureViewSetLayers(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetLayers");
    int32_t first = (int32_t)cpu->x[1], count = (int32_t)cpu->x[2];
    if ((uint32_t)first > VIEW_WORD_MAX || (uint32_t)count > VIEW_WORD_MAX)
        rt_fatal("nvn: texture view layers %d/%d", first, count);
    view_t *v = view_of(cpu);
    v->set_layers = 1;
    v->min_layer = (uint16_t)first;
    v->nlayers = (uint16_t)count;
}

void nvnp_nvnTextureViewSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetFormat");
    int32_t format = (int32_t)cpu->x[1];
    if ((uint32_t)format > VIEW_WORD_MAX)
        rt_fatal("nvn: texture view format %d", format);
    view_t *v = view_of(cpu);
    v->set_format = 1;
    v->format = (uint16_t)format;
}

void nvnp_nvnTextureViewSetTarget(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetTarget");
    int32_t target = (int32_t)cpu->x[1];
    if ((uint32_t)target > VIEW_BYTE_MAX)
        rt_fatal("nvn: texture view target %d", target);
    view_t *v = view_of(cpu);
    v->set_target = 1;
    v->target = (uint8_t)target;
}

void nvnp_nvnTextureViewGetLayers(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetLayers");
    const view_t *v = view_of(cpu);
    uint32_t first = v->min_layer, count = v->nlayers;
    memcpy((void *)(uintptr_t)cpu->x[1], &first, sizeof first);
    memcpy((void *)(uintptr_t)cpu->x[2], &count, sizeof count);
    cpu->x[0] = v->set_layers;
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

// The process-wide pacing state and the windows' schedules (next, avail, ticket, pace, presents)
// under pace_lock: the game may acquire on one thread and present on another. The lock is never
// held while a thread waits for its frame.
static PlatMutex pace_lock;
static uint64_t frame_fence; // the highest submit fence when the last frame was presented
static uint64_t work_start;  // the time of the last acquire, 0 once a present consumed it
static double work_ema_ns, late_ema, margin = MARGIN_START;
static uint64_t present_no;
static int buffer_pacing = -1, guard_mode = -1;

static const NvnWindowClock kernel_clock = {kern_now_ns, plat_sleep_ms, plat_yield};
static const NvnWindowClock *win_clock = &kernel_clock;

void nvn_window_clock(const NvnWindowClock *clock)
{
    win_clock = clock ? clock : &kernel_clock;
}

NvnPacing nvn_window_pacing(void)
{
    plat_mutex_lock(&pace_lock);
    NvnPacing p = {work_ema_ns, late_ema, margin, present_no};
    plat_mutex_unlock(&pace_lock);
    return p;
}

static int text_is(const char *text, const char *word)
{
    return text && strcmp(text, word) == 0;
}

// Buffer pacing: presents are timed for the back end's copy-out rather than a fixed period;
// without a GPU there is no copy-out to wait for.
static int pacing_by_buffer_locked(void)
{
    if (buffer_pacing < 0)
        buffer_pacing =
            text_is(cfg_value("ZYQ_PACE"), "buffer") && !text_is(rt_config()->gpu, "null");
    return buffer_pacing;
}

static int frame_guard_on_locked(void)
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
        return !nvn_reads_snapshot();
    return guard_mode == GUARD_ON;
}

static win_builder_t *win_builder_of(Cpu *cpu)
{
    return nvn_object<win_builder_t>(cpu);
}

static win_t *window_of(Cpu *cpu)
{
    return nvn_object<win_t>(cpu);
}

// A sync object given to acquire reads as signalled at once: waiting on it returns before
// looking at any fence.
static void sync_mark_signalled(uint64_t sync)
{
    sync_t *s = (sync_t *)(uintptr_t)sync;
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
    plat_mutex_lock(&pace_lock);
    uint64_t fence = frame_guard_on_locked() ? frame_fence : 0;
    plat_mutex_unlock(&pace_lock);
    const GfxBackend *b = gfx_backend();
    if (!fence || b->fence_done() >= fence)
        return;
    uint64_t start = win_clock->now_ns();
    b->fence_wait(fence, FENCE_GUARD_NS);
    perf_add(PERF_FENCE, win_clock->now_ns() - start);
}

// What an acquire waits for, taken from the schedule under pace_lock and waited for after it.
typedef struct acquire_waits {
    uint64_t avail;  // the time the texture may be reused, 0 for at once
    uint64_t ticket; // the present whose copy-out buffer pacing waits for, 0 for none
} acquire_waits;

static uint32_t acquire_locked(win_t *w, acquire_waits *waits)
{
    uint32_t index = 0;
    if (w->active) {
        index = w->next % (uint32_t)w->active;
        w->next++;
    }
    *waits = acquire_waits{};
    if (index < NVN_WINDOW_TEXTURES) {
        waits->avail = w->avail[index];
        waits->ticket = pacing_by_buffer_locked() ? w->ticket[index] : 0;
    }
    return index;
}

void nvnp_nvnWindowAcquireTexture(Cpu *cpu)
{
    NVN_CALLED("nvnWindowAcquireTexture");
    uint64_t token = kern_core_away();
    acquire_waits waits;
    plat_mutex_lock(&pace_lock);
    uint32_t index = acquire_locked(window_of(cpu), &waits);
    plat_mutex_unlock(&pace_lock);
    *(int32_t *)(uintptr_t)cpu->x[2] = (int32_t)index;
    if (waits.avail)
        wait_until(waits.avail);
    if (waits.ticket)
        gfx_present_wait_blit(waits.ticket);
    guard_frame();
    if (cpu->x[1])
        sync_mark_signalled(cpu->x[1]);
    uint64_t now = win_clock->now_ns();
    plat_mutex_lock(&pace_lock);
    work_start = now;
    plat_mutex_unlock(&pace_lock);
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
    // Presents keep their order with the back end's, which numbers them as the tickets do.
    plat_mutex_lock(&pace_lock);
    int buffer = pacing_by_buffer_locked();
    work_time_add(win_clock->now_ns());
    w->presents++;
    frame_fence = nvn_fence_last();
    uint64_t period = present_period(w, buffer);
    uint64_t now = win_clock->now_ns();
    uint64_t delay = schedule_step(w, period, now);
    if (buffer)
        margin_adapt(delay);
    uint64_t t = now + delay;
    gfx_backend()->present(tex, w->crop, t);
    w->ticket[index] = ++present_no;
    w->avail[index] = buffer ? t : t + period;
    // A present interval below 1 counts as one vsync, as for the period.
    frame_step_present(t, w->interval > 0 ? (uint32_t)w->interval : 1);
    rt_frame_presented(tex, w->presents);
    plat_mutex_unlock(&pace_lock);
    kern_core_back(&token);
}
