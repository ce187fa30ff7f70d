// The shader blobs of the built-in effects and the SDK back end's capability hooks. The tables
// have one row per pass of each effect; a pass the FidelityFX layer in use does not run has an
// empty row. Our own layer (core/ffx*) runs one pass of the upscaler (accumulate: a filtered
// scale) and one of the frame interpolation (interpolation: a blend), and nothing of the optical
// flow, so those two passes alone carry shaders.
#include "runtime/log.h"
#include "runtime/vk_ffx_internal.h"

#include "ffx_blend_spv.h"
#include "ffx_scale16_spv.h"
#include "ffx_scale_spv.h"

// Serves the SDK back end while it builds pipelines: for an effect and a pass number,
// ffxGetPermutationBlobByIndex copies out a row holding shader code and its binding layout. The
// rows are constants filled in by two macros, and a row without code is answered with an error.
// ffx_fp16 is the one value that changes: it is 0 until vk_ffx_usable sets it, which must happen
// before the upscaler's pipelines are built for the 16-bit code to be chosen. The other hooks give
// fixed answers.
std::atomic<int> ffx_fp16;

// These size the tables below and are also the bounds the lookup checks a pass number against, so
// a table and its constant change together.
enum { FU_PASSES = 12, FI_PASSES = 11, OF_PASSES = 7 };
enum { FU_ACCUMULATE = 6, FI_INTERPOLATION = 6 };
// Bit 7 of the shader options asks for the 16-bit permutation.
enum { OPTION_FP16 = 1u << 7 };

// Both passes bind one constant block at 0 and textures from 1 on.
static const uint32_t bind0[] = {0}, bind1[] = {1}, bind2[] = {2}, bind3[] = {3};
// Array sizes and descriptor spaces shared by the binding lists. Three entries are enough because
// the longest list, the blend's images, has three; the scale's lists use just the first. A list of
// four needs both arrays extended.
static const uint32_t one[] = {1, 1, 1}, space0[] = {0, 0, 0};

// The scale's slots are constants 0, input texture 1, sampler 2 and output image 3. One
// description serves the 32-bit and 16-bit shaders, so both must be compiled with this layout.
static const char *const scale_cb[] = {"cb_scale"}, *const scale_srv[] = {"r_input_color"},
                         *const scale_uav[] = {"rw_upscaled_output"},
                         *const scale_sampler[] = {"s_linear_clamp"};

// The initialiser is positional: code, size, seven counts (1 constant buffer, 1 sampled texture, 1
// storage image, no read or write buffers, 1 sampler, no acceleration structure), then four arrays
// per kind in the same order: names, slots, array sizes, spaces. A kind with count 0 gets four
// NULLs. code must name the array itself, as sizeof on a pointer would give the pointer's size.
#define SCALE_BLOB(code)                                                                           \
    {(const uint8_t *)code,                                                                        \
     sizeof code,                                                                                  \
     1,                                                                                            \
     1,                                                                                            \
     1,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     1,                                                                                            \
     0,                                                                                            \
     scale_cb,                                                                                     \
     bind0,                                                                                        \
     one,                                                                                          \
     space0,                                                                                       \
     scale_srv,                                                                                    \
     bind1,                                                                                        \
     one,                                                                                          \
     space0,                                                                                       \
     scale_uav,                                                                                    \
     bind3,                                                                                        \
     one,                                                                                          \
     space0,                                                                                       \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     scale_sampler,                                                                                \
     bind2,                                                                                        \
     one,                                                                                          \
     space0,                                                                                       \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL}

// Names and slots pair up by position: rw_previous at 1, r_current at 2, rw_output at 3. All three
// are bound as storage images, r_current too despite its prefix. Reorder this list and blend_bind
// together.
static const char *const blend_cb[] = {"cb_blend"}, *const blend_uav[] = {"rw_previous",
                                                                          "r_current", "rw_output"};
static const uint32_t blend_bind[] = {1, 2, 3};

// Same field order as SCALE_BLOB, with counts 1, 0, 3 and then zeros. The four NULLs before
// blend_uav fill the group of sampled textures; without them the images would be described as the
// wrong kind.
#define BLEND_BLOB                                                                                 \
    {(const uint8_t *)ffx_blend_spv,                                                               \
     sizeof ffx_blend_spv,                                                                         \
     1,                                                                                            \
     0,                                                                                            \
     3,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     0,                                                                                            \
     blend_cb,                                                                                     \
     bind0,                                                                                        \
     one,                                                                                          \
     space0,                                                                                       \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     blend_uav,                                                                                    \
     blend_bind,                                                                                   \
     one,                                                                                          \
     space0,                                                                                       \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL,                                                                                         \
     NULL}
// An empty initialiser zeroes the row, and the null data pointer is how the lookup recognises a
// pass without a shader.
#define EMPTY                                                                                      \
    {                                                                                              \
    }

// Rows in pass order (see the enumerations above for the passes that carry code).
static const FfxShaderBlob ffx_fu_blobs[2][FU_PASSES] = {
    {EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, SCALE_BLOB(ffx_scale_spv), EMPTY, EMPTY, EMPTY,
     EMPTY, EMPTY},
    {EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, SCALE_BLOB(ffx_scale16_spv), EMPTY, EMPTY, EMPTY,
     EMPTY, EMPTY},
};
// Rows are placed by position and this checks only the constant, so moving SCALE_BLOB means moving
// it in both halves of the table and updating FU_ACCUMULATE and this line.
static_assert(FU_ACCUMULATE == 6, "the scale shader sits in row 6");

// There is no permutation index here as in the upscaler's table: the one blend shader is returned
// whether or not OPTION_FP16 is set.
static const FfxShaderBlob ffx_fi_blobs[FI_PASSES] = {
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, BLEND_BLOB, EMPTY, EMPTY, EMPTY, EMPTY,
};
static_assert(FI_INTERPOLATION == 6, "the blend shader sits in row 6");

// Zero-initialised throughout, so a request for an optical flow pass ends in the error return
// below.
static const FfxShaderBlob ffx_of_blobs[OF_PASSES] = {};

// The stage is ignored. The 16-bit code needs both sides to agree: options 0x80 with ffx_fp16 at 1
// turns pass 6 into ffx_fu_blobs[1][6], while ffx_fp16 at 0, or bit 7 clear, gives [0][6]. Pass 12
// fails the bound test before a row is indexed.
FfxErrorCode ffxGetPermutationBlobByIndex(FfxEffect effect, uint32_t pass, FfxBindStage,
                                          uint32_t options, FfxShaderBlob *out)
{
    const FfxShaderBlob *row = NULL;
    if (effect == FFX_EFFECT_FSR3UPSCALER && pass < FU_PASSES)
        row = &ffx_fu_blobs[(options & OPTION_FP16) ? ffx_fp16.load() : 0][pass];
    else if (effect == FFX_EFFECT_FRAMEINTERPOLATION && pass < FI_PASSES)
        row = &ffx_fi_blobs[pass];
    else if (effect == FFX_EFFECT_OPTICALFLOW && pass < OF_PASSES)
        row = &ffx_of_blobs[pass];
    // One test covers an unknown effect and a pass out of range, which leave row null, and an
    // empty row. *out is written only on success; the copy is shallow and its pointers lead to
    // static arrays, so the caller frees nothing.
    if (row && row->data) {
        *out = *row;
        return FFX_OK;
    }
    rt_log("vk: FSR: no built-in shader for effect %d pass %d", (int)effect, (int)pass);
    return FFX_ERROR_INVALID_ARGUMENT;
}

// The answer is the same for every pass, so the back end does not ask for a subgroup size of 64.
FfxErrorCode ffxIsWave64(FfxEffect, uint32_t, bool &wave64)
{
    wave64 = false;
    return FFX_OK;
}

// Reports success without reading its argument; no swapchain is configured here.
FfxErrorCode ffxSetFrameGenerationConfigToSwapchainVK(const void *)
{
    return FFX_OK;
}
