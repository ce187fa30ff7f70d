// Samplers, their builders and the texture and sampler pools through the host-function window:
// the defaults byte for byte, the setters and getters, the refusals, and the registrations the
// back end receives.
//
// Registrations touch the chosen back end and fatal cases end the process, so they run in
// children.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "tests/support/child.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"

// --- samplers and pools --------------------------------------------------------------------------

static samp_par default_sampler()
{
    samp_par p;
    // Clearing the whole struct first zeroes the border colour, the remaining fields and any
    // padding, because the tests compare this value with the sampler's bytes through memcmp.
    memset(&p, 0, sizeof p);
    p.minf = 4;
    p.magf = 1;
    p.ws = p.wt = p.wr = 1;
    p.cmp_func = 2;
    p.lod_min = -1000.0f;
    p.lod_max = 1000.0f;
    p.aniso = 1.0f;
    return p;
}

// The builder starts as junk bytes, so a field that SetDefaults failed to write would show up in
// the memcmp. The same expected value is then checked in the sampler, which proves that Initialize
// copies the parameters over.
TEST(NvnSampler, DefaultsReachTheSamplerByteForByte)
{
    NVNsamplerBuilder b = dirty<NVNsamplerBuilder>();
    samp_builder_t *builder = (samp_builder_t *)&b;
    builder->dev = 0x1234;
    nvn_call("nvnSamplerBuilderSetDefaults", &b);
    EXPECT_EQ(builder->dev, 0x1234u) << "the device is kept";
    samp_par want = default_sampler();
    EXPECT_EQ(memcmp(&builder->p, &want, sizeof want), 0);
    // dirty leaves 0xA5 in the object, so finding it still at byte 56 shows that SetDefaults
    // stopped at the end of its record.
    EXPECT_EQ(b.bytes_[56], 0xA5) << "bytes past the builder record are the game's";

    NVNsampler s = dirty<NVNsampler>();
    EXPECT_EQ(nvn_call("nvnSamplerInitialize", &s, (uint64_t)(uintptr_t)&b).x[0], 1u);
    const samp_t *sampler = (const samp_t *)&s;
    EXPECT_EQ(sampler->magic, 0x504D53u);
    EXPECT_EQ(memcmp(&sampler->p, &want, sizeof want), 0);
    nvn_call("nvnSamplerFinalize", &s);
    // Finalize clears the tag in place. The record is a local of the test, so it can still be read
    // afterwards.
    EXPECT_EQ(sampler->magic, 0u);
}

// The device is set after SetDefaults and then each parameter once, so the expected record below
// holds no default that a setter should have replaced.
TEST(NvnSampler, SettersAndGetters)
{
    NVNsamplerBuilder b = dirty<NVNsamplerBuilder>();
    samp_builder_t *builder = (samp_builder_t *)&b;
    nvn_call("nvnSamplerBuilderSetDefaults", &b);
    nvn_call("nvnSamplerBuilderSetDevice", &b, 0x5678);
    // 0x102 here and 0x104 in the wrap modes carry a bit above the low byte; the record must end
    // up with 2 and 4.
    nvn_call("nvnSamplerBuilderSetMinMagFilter", &b, 0x102, 0x3);
    nvn_call("nvnSamplerBuilderSetWrapMode", &b, 2, 3, 0x104);
    nvn_call("nvnSamplerBuilderSetCompare", &b, 1, 7);
    nvn_call("nvnSamplerBuilderSetReductionFilter", &b, 2);
    // Float arguments travel in the vector registers under the AArch64 calling convention, not in
    // the x registers, so these setters go through a separate helper.
    nvn_call_floats("nvnSamplerBuilderSetLodClamp", &b, 0.5f, 8.0f);
    nvn_call_floats("nvnSamplerBuilderSetLodBias", &b, -1.5f);
    nvn_call_floats("nvnSamplerBuilderSetMaxAnisotropy", &b, 16.0f);
    nvn_call_floats("nvnSamplerBuilderSetLodSnap", &b, 0.25f);
    const float border[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    nvn_call("nvnSamplerBuilderSetBorderColor", &b, (uint64_t)(uintptr_t)border);

    // The initialiser is positional: filters 2 and 3, wraps 2, 3 and 4, compare 1 and 7, reduction
    // 2, then the LOD clamp, bias, anisotropy, border and snap. Reordering the fields of samp_par
    // would break this list.
    samp_par want = {2,    3, 2, 3, 4, 1, 7, 2, 0.5f, 8.0f, -1.5f, 16.0f, {0.1f, 0.2f, 0.3f, 0.4f},
                     0.25f};
    EXPECT_EQ(builder->dev, 0x5678u);
    EXPECT_EQ(memcmp(&builder->p, &want, sizeof want), 0);

    uint32_t got[3];
    // The words start as 0xA5A5A5A5, so reading back exactly 2 proves that the getter wrote all 32
    // bits and not just the low byte.
    memset(got, 0xA5, sizeof got);
    nvn_call("nvnSamplerBuilderGetMinMagFilter", &b, (uint64_t)(uintptr_t)&got[0],
             (uint64_t)(uintptr_t)&got[1]);
    EXPECT_EQ(got[0], 2u);
    EXPECT_EQ(got[1], 3u);
    nvn_call("nvnSamplerBuilderGetWrapMode", &b, (uint64_t)(uintptr_t)&got[0],
             (uint64_t)(uintptr_t)&got[1], (uint64_t)(uintptr_t)&got[2]);
    EXPECT_EQ(got[0], 2u);
    EXPECT_EQ(got[1], 3u);
    EXPECT_EQ(got[2], 4u);
    EXPECT_EQ(nvn_call("nvnSamplerBuilderGetReductionFilter", &b).x[0], 2u);

    // The getter on the sampler reads the value Initialize took from the builder, so the 2 has to
    // survive that copy.
    NVNsampler s = dirty<NVNsampler>();
    nvn_call("nvnSamplerInitialize", &s, (uint64_t)(uintptr_t)&b);
    EXPECT_EQ(nvn_call("nvnSamplerGetReductionFilter", &s).x[0], 2u);
}

TEST(NvnSampler, ReductionAboveTwoEndsTheProcess)
{
    // The test above stores 2 without trouble, so 3 is the first value refused. The setter ends
    // the process with status 70, which is why the call sits in a child whose error output is then
    // searched.
    ChildResult r = run_in_child([] {
        NVNsamplerBuilder b = dirty<NVNsamplerBuilder>();
        nvn_call("nvnSamplerBuilderSetReductionFilter", &b, 3);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("nvn: invalid sampler reduction 3"), std::string::npos) << r.err;
}

TEST(NvnDescriptorPool, InitializeStoresWhereTheDescriptorsLie)
{
    // Both kinds of pool are read through the same dpool_t record, so one loop and one object type
    // serve both entries.
    for (const char *name : {"nvnTexturePoolInitialize", "nvnSamplerPoolInitialize"}) {
        NVNtexturePool pool = dirty<NVNtexturePool>();
        // The values probe the widths: the pool address needs more than 32 bits and must survive
        // whole, the offset of -64 must stay signed, and the count 0x100000002 must lose its upper
        // half and become 2.
        EXPECT_EQ(nvn_call(name, &pool, 0x123456789, (uint64_t)-64, 0x100000002).x[0], 1u) << name;
        const dpool_t *d = (const dpool_t *)&pool;
        EXPECT_EQ(d->pool, 0x123456789u) << name;
        EXPECT_EQ(d->off, -64) << name;
        EXPECT_EQ(d->n, 2) << name;
        const uint8_t zero[4] = {};
        EXPECT_EQ(memcmp(d->zero, zero, 4), 0) << name;
        EXPECT_EQ(pool.bytes_[24], 0xA5) << name << ": bytes past the record are the game's";
    }
}

// The back end copies what is registered: a null texture or sampler ends the process at the
// entry, naming it.
TEST(NvnDescriptorPool, RegisteringANullRecordEndsTheProcess)
{
    struct Case {
        const char *entry;
        const char *message;
    } cases[] = {
        {"nvnTexturePoolRegisterTexture",
         "nvn: TexturePoolRegisterTexture with a null texture pointer"},
        {"nvnTexturePoolRegisterImage",
         "nvn: TexturePoolRegisterImage with a null texture pointer"},
        {"nvnSamplerPoolRegisterSampler",
         "nvn: SamplerPoolRegisterSampler with a null sampler pointer"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_on_null_gpu([&] {
            NVNtexturePool pool = dirty<NVNtexturePool>();
            nvn_call("nvnTexturePoolInitialize", &pool, 0, 0, 16);
            // Descriptor 5 lies below the count of 16 given to Initialize, so the null pointer in
            // the next argument is what ends the process.
            nvn_call(c.entry, &pool, 5, 0, 0);
        });
        EXPECT_EQ(r.status, 70) << c.entry;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.entry << ": " << r.err;
    }
}

TEST(NvnDescriptorPool, RegistrationsReachTheBackEnd)
{
    ChildResult r = run_on_null_gpu([] {
        // Two texture pools take the same descriptor number 5, for a texture and for an image,
        // each pool being finalised before the next is used.
        NVNtexturePool tp[2] = {dirty<NVNtexturePool>(), dirty<NVNtexturePool>()};
        NVNsamplerPool sp = dirty<NVNsamplerPool>();
        NVNtexture t = dirty<NVNtexture>();
        NVNsamplerBuilder b = dirty<NVNsamplerBuilder>();
        NVNsampler s = dirty<NVNsampler>();
        nvn_call("nvnSamplerBuilderSetDefaults", &b);
        nvn_call("nvnSamplerInitialize", &s, (uint64_t)(uintptr_t)&b);
        for (NVNtexturePool &p : tp) {
            nvn_call("nvnTexturePoolInitialize", &p, 0, 0, 16);
            nvn_call("nvnTexturePoolRegisterTexture", &p, 5, (uint64_t)(uintptr_t)&t, 0);
            nvn_call("nvnTexturePoolRegisterImage", &p, 5, (uint64_t)(uintptr_t)&t, 0);
            nvn_call("nvnTexturePoolFinalize", &p);
        }
        nvn_call("nvnSamplerPoolInitialize", &sp, 0, 0, 16);
        nvn_call("nvnSamplerPoolRegisterSampler", &sp, 3, (uint64_t)(uintptr_t)&s);
        nvn_call("nvnSamplerPoolFinalize", &sp);
    });
    // Status 0 means that none of the calls ended the child, in contrast to the null records
    // above, which give 70.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
