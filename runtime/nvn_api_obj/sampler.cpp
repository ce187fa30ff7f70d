// Samplers, their builders, and the texture and sampler pools: samplers are built from a
// builder, and pools forward every registration to the back end, which keeps the id tables.
#include <string.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/trace.h"

// --- texture and sampler pools -------------------------------------------------------------------

static_assert(sizeof(dpool_t) <= sizeof(NVNtexturePool) &&
                  sizeof(dpool_t) <= sizeof(NVNsamplerPool) &&
                  sizeof(samp_builder_t) <= sizeof(NVNsamplerBuilder) &&
                  sizeof(samp_t) <= sizeof(NVNsampler),
              "the pool and sampler records fit the game's objects");

// Both pool kinds share this body: x0 holds the game's object, x1 the memory pool, x2 the offset
// into it and x3 the descriptor count. The record is written in place over the object, and x0 is
// reused for the result, so the object has to be fetched before the 1 is stored.
static void descriptor_pool_init(Cpu *cpu, const char *kind)
{
    dpool_t *d = nvn_object<dpool_t>(cpu);
    *d = {};
    d->pool = cpu->x[1];
    d->off = (int64_t)cpu->x[2];
    // The count is a 32-bit argument, so the upper half of the register is dropped.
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
    // The check comes before the cast and the call, so the message can name the entry point and
    // the kind of object.
    if (!addr)
        rt_fatal("nvn: %s with a null %s pointer", entry, what);
    return (const void *)(uintptr_t)addr;
}

// Ids form one table for all pools, so the pool object in x0 is not consulted.
static void texture_register(Cpu *cpu, const char *entry)
{
    const tex_t *t = (const tex_t *)registered(entry, "texture", cpu->x[2]);
    // The id is the low 32 bits of x1. The view in x3 is passed on without the null check the
    // texture gets, so a null view reaches the back end as null.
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
    // The back end is handed just the parameter block inside the sampler, not the whole record
    // with its tag.
    gfx_backend()->sampler_register((int)(uint32_t)cpu->x[1], &s->p);
}

// --- sampler builders and samplers ---------------------------------------------------------------

enum { REDUCTION_MAX = 2 };

// Clears the whole parameter block first, so what is not listed below ends up zero: border colour,
// LOD bias, LOD snap, compare mode and reduction. It wipes earlier setter calls and therefore
// belongs before them; the device is stored outside the block and survives.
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
    // Filters are kept as single bytes without a range check, so 0x101 would be stored as 1.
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
    // Float arguments are numbered apart from the x registers: index 0 is the first float even
    // though x0 holds the builder. The two limits are stored as given, with no check that the
    // minimum is below the maximum.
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
    // x1 must point at four readable floats, 16 bytes in all. They are copied during the call, so
    // the game may reuse its array afterwards.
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
    // The test is made on the full 32-bit value, before the narrowing to a byte. Done afterwards,
    // 256 would become 0 and pass as a valid mode.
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
    // The mode is read through the builder address in x0 before the result replaces that address.
    cpu->x[0] = nvn_sampler_builder_par(cpu)->reduction;
}

void nvnp_nvnSamplerInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerInitialize");
    samp_t *s = nvn_object<samp_t>(cpu);
    // Copies the parameters by value, so the builder can be changed or reused for the next sampler
    // without affecting this one. The builder's device is not carried over.
    s->p = ((const samp_builder_t *)(uintptr_t)cpu->x[1])->p;
    // The tag marks the object as a live sampler until nvnSamplerFinalize clears it.
    s->magic = NVN_TAG_SAMPLER;
    cpu->x[0] = 1;
}

void nvnp_nvnSamplerFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerFinalize");
    // Just the tag is cleared; the parameters stay in the object and the back end is not told, so
    // ids registered from this sampler are left as they are.
    nvn_object<samp_t>(cpu)->magic = 0;
}

void nvnp_nvnSamplerGetReductionFilter(Cpu *cpu)
{
    NVN_CALLED("nvnSamplerGetReductionFilter");
    // Answers from the sampler's own copy, so it gives the mode at initialisation even if the
    // builder has changed since.
    cpu->x[0] = nvn_object<samp_t>(cpu)->p.reduction;
}
