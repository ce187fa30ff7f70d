// The pipeline module's state, keys, dynamic state, descriptor layouts, start-up and shader
// answers, on lavapipe with the validation layer counting, with shaders the build's translator
// made.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gfx_shader_internal.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/guest_stage.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

// A vertex program reading attributes 0 (position) and 1 and writing two varyings, and a
// fragment program writing colour targets 0 and 1.
const char *const VertexProgram = R"(
    .header vertex
    ALD.Offset=0x80.Size=3 R0, RZ
    ALD.Offset=0x90.Size=1 R4, RZ
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x80.Size=3 R0, RZ, RZ
    AST.Offset=0x90.Size=1 R4, RZ, RZ
    EXIT
)";

// The colour registers are R0 to R3 for target 0 and R4 to R7 for target 1. Red and green are
// interpolated, blue is 0.5 (0x3F000000) and alpha 1.0 (0x3F800000), and the MOVs copy the same
// colour to target 1. key_fields depends on there being two outputs: it expects a write mask of
// 0x0FF, four bits for each.
const char *const FragmentProgram = R"(
    .header fragment
    .headerword 6, 0xAA
    .headerword 18, 0xFF
    IPA.Offset=0x7C R8, RZ, RZ, RZ
    MUFU.Bits(20,4)=4 R8, R8
    IPA.Offset=0x80.Mode=1 R0, RZ, R8, RZ
    IPA.Offset=0x84.Mode=1 R1, RZ, R8, RZ
    MOV32I R2, 0x3F000000
    MOV32I R3, 0x3F800000
    MOV R4, R0
    MOV R5, R1
    MOV R6, R2
    MOV R7, R3
    EXIT
)";

// Replaces the width bits at shift and keeps the rest of the word: put_field(0xFF, 4, 2, 1) clears
// 0x30 to get 0xCF, then sets 0x10, giving 0xDF. A value too wide for the field is cut by the mask
// instead of spilling into its neighbour. The width must stay below 64, as the shift of 1ull is
// undefined from there on.
uint64_t put_field(uint64_t word, int shift, int width, uint64_t value)
{
    uint64_t mask = ((1ull << width) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

// A case on the device with shaders from the build's translator; extra settings after.
// The state of the key tests: the translated pair, two RGBA8 targets, attributes 0 and 1 in
// stream 0.
VkPipeState base_state()
{
    VkPipeState s;
    // The defaults come first; they fill the state, so a field set before this call would be lost.
    vk_pipe_state_defaults(&s);
    // Either shader can come back null when its translation fails. key_table asserts both before
    // it compares keys, since two states without shaders would tell nothing about them.
    s.vs = get_shader(make_stage(GFX_STAGE_VS, VertexProgram));
    s.fs = get_shader(make_stage(GFX_STAGE_FS, FragmentProgram));
    s.color_fmt[0] = NVN_FORMAT_RGBA8;
    s.color_fmt[1] = NVN_FORMAT_RGBA8;
    s.depth_fmt = NVN_FORMAT_DEPTH24_STENCIL8;
    s.vattr[0] = 0x25 | 0u << VA_OFFSET; // RGBA8 UNORM at offset 0
    // 0x26 is RGBA8 SNORM, here at byte 16 of the 32-byte stride. The stream bits stay zero, so
    // both attributes read stream 0.
    s.vattr[1] = 0x26 | 16u << VA_OFFSET;
    s.vstream[0].stride = 32;
    return s;
}

GKey key_of(const VkPipeState &s)
{
    // Left uninitialised: gkey_fill has to write the whole key, padding included, because same_key
    // compares raw bytes.
    GKey k;
    gkey_fill(&s, &k);
    return k;
}

bool same_key(const VkPipeState &a, const VkPipeState &b)
{
    GKey ka = key_of(a), kb = key_of(b);
    // A byte comparison also covers padding, so two equal states give equal keys only if gkey_fill
    // sets those bytes to fixed values.
    return memcmp(&ka, &kb, sizeof ka) == 0;
}

} // namespace

TEST(VkPipeline, PowerOnState)
{
    VkPipeState s;
    // Filled with a pattern that is neither zero nor a default, so that a field or padding byte
    // the defaults leave unwritten shows up below.
    memset(&s, 0xEE, sizeof s);
    vk_pipe_state_defaults(&s);
    EXPECT_EQ(s.vs, nullptr);
    EXPECT_EQ(s.samples, 1);
    EXPECT_EQ(s.prim, 4);
    for (int i = 0; i < 8; i++) {
        // The low three bits of a blend word hold its own target's number, so the eight words
        // differ even at power-on.
        EXPECT_EQ(s.blend[i] & 7, (uint64_t)i) << "target";
        EXPECT_EQ((s.blend[i] >> BLEND_SRC_RGB) & 0x7F, 2u) << "ONE";
        EXPECT_EQ((s.blend[i] >> BLEND_DST_A) & 0x7F, 1u) << "ZERO";
        EXPECT_EQ((s.blend[i] >> BLEND_EQ_A) & 7, 1u) << "add";
    }
    EXPECT_EQ((s.color >> COLOR_LOGIC_OP) & 15, 3u);
    // 8 is the code that the compare conversion turns into ALWAYS, so the alpha test passes
    // everything until it is set.
    EXPECT_EQ((s.color >> COLOR_ALPHA_FUNC) & 15, 8u);
    // The low eight bits are one blend enable bit per target, all off.
    EXPECT_EQ(s.color & 0xFF, 0u);
    // Four write bits for each of eight targets, with target 0 in the lowest four.
    EXPECT_EQ(s.chmask, 0xFFFFFFFFu);
    EXPECT_EQ(s.ms.enable, 1);
    EXPECT_EQ(s.poly, 0x14u) << "counter-clockwise front, fill, no culling or offsets";
    EXPECT_EQ(s.ds & 0xFF, 0x0Au) << "depth write, less, no tests";
    EXPECT_EQ(s.ds, 0x88888C40Aull) << "stencil always, keep everywhere";
    const uint8_t *bytes = (const uint8_t *)&s;
    // These offsets are holes in the struct's layout. Adding, moving or resizing a field of
    // VkPipeState moves the holes, and this list has to follow.
    for (size_t at : {60, 61, 62, 63, 146, 147})
        EXPECT_EQ(bytes[at], 0) << "padding byte " << at;
}

// Declared ahead because the test's lambda calls it before its definition.
static void conversion_tables();

// In a child: the conversions' log-once flags are the child's own.
TEST(VkPipeline, ConversionTables)
{
    ChildResult r = run_with_settings({}, [] {
        conversion_tables();
        // A failed EXPECT in the child is counted in the child's own process, so the exit status
        // has to carry the result back to the parent, which checks it for zero.
        exit_with_test_result();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

static void conversion_tables()
{
    EXPECT_EQ(vk_pipeline_topology(2), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP) << "a line loop";
    EXPECT_EQ(vk_pipeline_topology(14), VK_PRIMITIVE_TOPOLOGY_PATCH_LIST);
    // 15 lies past patches and falls back to a triangle list. Quads have no Vulkan topology and
    // land there too, which is why the key table expects them to share a key with triangles.
    EXPECT_EQ(vk_pipeline_topology(15), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_EQ(vk_pipeline_topology(7), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST) << "quads";

    // The type column says how the shader reads the attribute: 0 as float, 1 as signed and 2 as
    // unsigned integers. Scaled formats count as float where Vulkan has them, as for 0x51, but it
    // has no 32-bit scaled formats, so 0x55 and 0x56 become plain integers with an integer type.
    // Codes without a format give UNDEFINED and type 0.
    const struct {
        uint32_t nvn;
        VkFormat vk;
        int type;
    } formats[] = {
        {0x01, VK_FORMAT_R8_UNORM, 0},
        {0x0d, VK_FORMAT_R8G8_UNORM, 0},
        {0x19, VK_FORMAT_R8G8B8_UNORM, 0},
        {0x25, VK_FORMAT_R8G8B8A8_UNORM, 0},
        {0x27, VK_FORMAT_R8G8B8A8_UINT, 2},
        {0x28, VK_FORMAT_R8G8B8A8_SINT, 1},
        {0x29, VK_FORMAT_R16G16B16A16_SFLOAT, 0},
        {0x30, VK_FORMAT_R32G32B32A32_SINT, 1},
        {0x2e, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {0x3d, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0},
        {0x3e, VK_FORMAT_A2B10G10R10_UINT_PACK32, 2},
        {0x3f, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0},
        {0x51, VK_FORMAT_R8_USCALED, 0},
        {0x54, VK_FORMAT_R16_SSCALED, 0},
        {0x55, VK_FORMAT_R32_UINT, 2},
        {0x56, VK_FORMAT_R32_SINT, 1},
        {0x63, VK_FORMAT_R8G8B8A8_USCALED, 0},
        {0x68, VK_FORMAT_R32G32B32A32_SINT, 1},
        {0x69, VK_FORMAT_A2B10G10R10_SNORM_PACK32, 0},
        {0x6a, VK_FORMAT_A2B10G10R10_SINT_PACK32, 1},
        {0x6c, VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 0},
        {0x9a, VK_FORMAT_B8G8R8A8_UNORM, 0},
        {0x00, VK_FORMAT_UNDEFINED, 0},
        {0x31, VK_FORMAT_UNDEFINED, 0},
        {0x9b, VK_FORMAT_UNDEFINED, 0},
        {155, VK_FORMAT_UNDEFINED, 0},
    };
    for (const auto &f : formats) {
        // Starts at a value no row expects, so a call that never writes the type fails, for the
        // UNDEFINED rows as well.
        int type = -1;
        EXPECT_EQ(vk_vertex_format(f.nvn, &type), f.vk) << std::hex << f.nvn;
        EXPECT_EQ(type, f.type) << std::hex << f.nvn;
    }

    // 12 sits between the known codes and stands for the fallback, ONE. 17 needs a second source
    // colour and is still converted to its Vulkan factor, not replaced.
    const struct {
        uint32_t nvn;
        VkBlendFactor vk;
    } factors[] = {
        {1, VK_BLEND_FACTOR_ZERO},
        {2, VK_BLEND_FACTOR_ONE},
        {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
        {12, VK_BLEND_FACTOR_ONE},
        {17, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR},
        {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
    };
    for (const auto &f : factors)
        EXPECT_EQ(blend_factor(f.nvn), f.vk) << f.nvn;

    // One code column serves two conversions. 0 and 9 lie just outside the range 1 to 8 and show
    // the fallbacks: a comparison that passes and a stencil operation that changes nothing.
    const struct {
        uint32_t nvn;
        VkCompareOp compare;
        VkStencilOp stencil;
    } ops[] = {
        {0, VK_COMPARE_OP_ALWAYS, VK_STENCIL_OP_KEEP},
        {1, VK_COMPARE_OP_NEVER, VK_STENCIL_OP_KEEP},
        {3, VK_COMPARE_OP_EQUAL, VK_STENCIL_OP_REPLACE},
        {8, VK_COMPARE_OP_ALWAYS, VK_STENCIL_OP_DECREMENT_AND_WRAP},
        {9, VK_COMPARE_OP_ALWAYS, VK_STENCIL_OP_KEEP},
    };
    for (const auto &o : ops) {
        EXPECT_EQ(pipe_compare_op(o.nvn), o.compare) << o.nvn;
        EXPECT_EQ(pipe_stencil_op(o.nvn), o.stencil) << o.nvn;
    }

    // The front face by the window origin and the state's winding (1: counter-clockwise).
    const struct {
        int upper_left;
        uint32_t front;
        VkFrontFace face;
    } faces[] = {
        {0, 1, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {0, 0, VK_FRONT_FACE_CLOCKWISE},
        {1, 1, VK_FRONT_FACE_CLOCKWISE},
        {1, 0, VK_FRONT_FACE_COUNTER_CLOCKWISE},
    };
    // An upper-left origin mirrors the image vertically and so reverses the winding: state 1 is
    // counter-clockwise with origin 0 and clockwise with origin 1. Changing both at once gives the
    // first face again.
    for (const auto &f : faces) {
        VkPipeState s;
        vk_pipe_state_defaults(&s);
        s.poly = put_field(s.poly, POLY_FRONT, 1, f.front);
        // The origin is not part of VkPipeState; pipe_front_face takes it from the replay state,
        // so it must be set before the call.
        nvn_replay_state(0, f.upper_left);
        EXPECT_EQ(pipe_front_face(&s), f.face) << f.upper_left << " " << f.front;
    }
    // Puts the replay state back, so that later checks in this process do not inherit the last
    // row's origin.
    nvn_replay_state(0, 0);

    const uint8_t kinds[12] = {GFX_TEX_1D,          GFX_TEX_2D,       GFX_TEX_3D,
                               GFX_TEX_1D_ARRAY,    GFX_TEX_2D_ARRAY, GFX_TEX_2D_MS,
                               GFX_TEX_2D_MS_ARRAY, GFX_TEX_2D,       GFX_TEX_CUBE,
                               GFX_TEX_CUBE_ARRAY,  GFX_TEX_BUFFER,   GFX_TEX_2D};
    // The target number is the index into kinds. Targets 7 and 11 are both expected as plain 2D,
    // so the mapping cannot be reversed.
    for (uint32_t target = 0; target < 12; target++)
        EXPECT_EQ(vk_pipeline_tex_type(target), kinds[target]) << target;
}

// Each conversion that logs says so once for the whole run.
TEST(VkPipeline, OddCodesAreLoggedOnce)
{
    // A fresh process has its log-once flags unset, whatever the tests before it converted. The
    // lambda has no EXPECT, so it needs no special exit: the parent judges it by its log.
    ChildResult r = run_with_settings({}, [] {
        blend_factor(12);
        blend_factor(13);
        blend_factor(16);
        blend_factor(18);
        // The type pointer may be null when the caller wants just the format.
        vk_vertex_format(0x55, nullptr);
        vk_vertex_format(0x66, nullptr);
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(count_of(r.err, "vk_pipeline: unknown NVN blend factor 0xc, using ONE"), 1u);
    // The wider count catches a second line naming another code: the check above would miss a
    // message for 13, because it looks for 0xc.
    EXPECT_EQ(count_of(r.err, "unknown NVN blend factor"), 1u);
    EXPECT_EQ(count_of(r.err, "vk_pipeline: dual-source blend factor 0x10 used: the second "
                              "source has no output to read"),
              1u);
    EXPECT_EQ(count_of(r.err, "dual-source blend factor"), 1u);
    EXPECT_EQ(count_of(r.err, "vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as "
                              "integers (first: 0x55)"),
              1u);
}

namespace
{

// One change of the key tests' state, and whether the key must stay as it was.
struct StateChange {
    const char *name;
    // Applied to a copy of the base state, so a row describes its change alone.
    std::function<void(VkPipeState &)> change;
    // True when the changed state must give the same key bytes as the base.
    bool same_key;
};

// The table of the key tests; where a state is dynamic on the device, changes of it never
// reach the key.
std::vector<StateChange> state_changes()
{
    // The expectations follow what the module found on the device, so ensure_init must have run
    // before this table is built; read earlier, the flags would not yet be set.
    const bool dyn_blend = P.dyn_blend_en, dyn_a2c = P.dyn_a2c, dyn_vi = P.dyn_vi;
    const bool dyn_clamp = P.dyn_clamp, dyn_poly = P.dyn_poly, dyn_wmask = P.dyn_wmask;
    // Where the last column is a flag, the key stays the same if that state is dynamic and changes
    // if it is baked in. The base draws triangles (4), so 5, 7 and 200 stay in the same topology
    // class, while 1 and 14 leave it. A write mask of 0x0FFFFFFF takes the bits of target 7, which
    // has no format here, so even a baked mask must not change.
    return {
        {"vertex stride", [](VkPipeState &s) { s.vstream[0].stride = 64; }, true},
        {"instance divisor", [](VkPipeState &s) { s.vstream[0].divisor = 1; }, dyn_vi},
        {"depth test", [](VkPipeState &s) { s.ds |= 1; }, true},
        {"stencil function", [](VkPipeState &s) { s.ds = put_field(s.ds, DS_SF_F, 4, 3); }, true},
        {"cull mode", [](VkPipeState &s) { s.poly = put_field(s.poly, POLY_CULL, 2, 2); }, true},
        {"triangle strip for list", [](VkPipeState &s) { s.prim = 5; }, true},
        {"quads for fans", [](VkPipeState &s) { s.prim = 7; }, true},
        {"primitive 200 is a triangle", [](VkPipeState &s) { s.prim = 200; }, true},
        {"lines", [](VkPipeState &s) { s.prim = 1; }, false},
        {"patches", [](VkPipeState &s) { s.prim = 14; }, false},
        {"samples 0 reads as 1", [](VkPipeState &s) { s.samples = 0; }, true},
        {"four samples", [](VkPipeState &s) { s.samples = 4; }, false},
        {"depth -w..w", [](VkPipeState &s) { s.depth_minus_w = 1; }, false},
        {"depth clamp", [](VkPipeState &s) { s.depth_clamp = 1; }, dyn_clamp},
        {"line mode", [](VkPipeState &s) { s.poly = put_field(s.poly, POLY_MODE, 2, 1); },
         dyn_poly},
        {"mode 3 reads as fill",
         [](VkPipeState &s) { s.poly = put_field(s.poly, POLY_MODE, 2, 3); }, true},
        {"logic op copy",
         [](VkPipeState &s) { s.color = put_field(s.color, COLOR_LOGIC_OP, 4, 3); }, true},
        {"logic op 5", [](VkPipeState &s) { s.color = put_field(s.color, COLOR_LOGIC_OP, 4, 5); },
         false},
        {"blending on target 0", [](VkPipeState &s) { s.color |= 1; }, dyn_blend},
        {"write mask", [](VkPipeState &s) { s.chmask = 0xFFFFFF0F; }, dyn_wmask},
        {"write mask of a target past the last", [](VkPipeState &s) { s.chmask = 0x0FFFFFFF; },
         true},
        {"another colour format", [](VkPipeState &s) { s.color_fmt[1] = NVN_FORMAT_R8; }, false},
        {"no depth target", [](VkPipeState &s) { s.depth_fmt = 0; }, false},
        {"alpha to coverage dithered on one sample",
         [](VkPipeState &s) {
             // With one sample the fragment shader does the dithering, as shader_answers checks,
             // so the pipeline's own alpha to coverage stays off and the key is unchanged even
             // where that state is baked in.
             s.ms.a2c = 1;
             s.ms.a2c_dither = 1;
         },
         true},
        {"alpha to coverage", [](VkPipeState &s) { s.ms.a2c = 1; }, dyn_a2c},
        {"feedback", [](VkPipeState &s) { s.feedback = 1; }, false},
        {"y flip", [](VkPipeState &s) { s.y_flip = 1; }, true},
        {"primitive restart", [](VkPipeState &s) { s.prim_restart = 1; }, true},
        {"attribute offset", [](VkPipeState &s) { s.vattr[1] = 0x26 | 20u << VA_OFFSET; }, dyn_vi},
        {"attribute of a location the shader does not read",
         [](VkPipeState &s) { s.vattr[5] = 0x25; }, true},
        {"no fragment shader", [](VkPipeState &s) { s.fs = nullptr; }, false},
    };
}

// Hidden, they leave blending, clamping, polygon mode, alpha to coverage and vertex input to
// the pipelines and their keys.
const char *const StaticStateExtensions =
    "VK_EXT_extended_dynamic_state3,VK_EXT_vertex_input_dynamic_state";

// Runs the key table with the module as the settings make it.
void key_table()
{
    // Comes before base_state and state_changes: the first needs the module to make shaders, the
    // second reads its dynamic state flags.
    ASSERT_TRUE(ensure_init());
    const VkPipeState base = base_state();
    ASSERT_NE(base.vs, nullptr);
    ASSERT_NE(base.fs, nullptr);
    for (const StateChange &c : state_changes()) {
        // Each row starts from the base again; otherwise the changes would add up and a row could
        // hide the effect of the next.
        VkPipeState s = base;
        c.change(s);
        EXPECT_EQ(same_key(base, s), c.same_key) << c.name;
    }
}

} // namespace

// Keys change exactly where the pipeline bakes the state in: with the extended dynamic state of
// lavapipe, and with it hidden so that blending, clamping and polygon mode go into the key.
TEST(VkPipelineThreads, KeysDifferExactlyWhereTheStateDiffers)
{
    // Both runs use a child process because the module picks its dynamic states once, at start-up,
    // from the settings.
    EXPECT_TRUE(ran_clean(run_translating({}, key_table)));
    EXPECT_TRUE(ran_clean(run_translating({{"ZYQ_VK_HIDE_EXT", StaticStateExtensions}}, [] {
        key_table();
        // Makes sure that hiding the extensions took effect. The table adapts to the flags, so
        // without this check a second run with everything dynamic would pass as well and test
        // nothing new.
        EXPECT_FALSE(P.dyn_blend_en || P.dyn_vi || P.dyn_a2c) << "the key holds them";
    })));
}

// The fields of a key as the table of its fields says, with the dynamic states out of it.
static void key_fields()
{
    ASSERT_TRUE(ensure_init());
    VkPipeState s = base_state();
    // Clearing target 1 and setting target 2 leaves a gap, to show that targets keep their index
    // in the key and are not packed together.
    s.color_fmt[1] = 0;
    s.color_fmt[2] = NVN_FORMAT_R8;
    s.color = put_field(s.color, COLOR_LOGIC_OP, 4, 5) | 0x5; // targets 0 and 2 blend
    // Source factor 5 and equation 4 are NVN codes; the key is expected to hold the Vulkan values,
    // SRC_ALPHA and MIN. The destination factor keeps its power-on ZERO.
    s.blend[0] = put_field(s.blend[0], BLEND_SRC_RGB, 7, 5);
    s.blend[0] = put_field(s.blend[0], BLEND_EQ_RGB, 3, 4);
    s.vstream[0].divisor = 3;
    GKey k = key_of(s);
    EXPECT_EQ(k.vs, s.vs);
    // One past the highest target with a format, so the gap at 1 is counted.
    EXPECT_EQ(k.n_color, 3);
    EXPECT_EQ(k.color[0], VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(k.color[1], 0u) << "a gap below the last target";
    EXPECT_EQ(k.color[2], VK_FORMAT_R8_UNORM);
    TexVkFormat depth;
    // Vulkan does not oblige a device to support the 24-bit depth format, so the expected value is
    // asked of tex_vk_format and not written out here.
    ASSERT_TRUE(tex_vk_format(NVN_FORMAT_DEPTH24_STENCIL8, &depth));
    EXPECT_EQ(k.depth, depth.vk);
    EXPECT_EQ(k.stencil, depth.vk);
    EXPECT_EQ(k.samples, 1);
    EXPECT_EQ(k.topo_class, 2);
    // The key holds the operation one higher than the state does, so 5 becomes 6.
    EXPECT_EQ(k.logic_op, 6);
    EXPECT_EQ(k.blend_en, 0x5);
    EXPECT_EQ(k.blend[0][0], VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(k.blend[0][1], VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(k.blend[0][2], VK_BLEND_OP_MIN);
    EXPECT_EQ(k.blend[1][0], 0) << "target 1 has no format";
    // Three targets would allow 0xFFF, and the shader's two outputs cut that to 0x0FF. The bits of
    // target 1 remain although it has no format.
    EXPECT_EQ(k.wmask, 0x0FFu) << "the fragment shader writes no target 2";
    EXPECT_EQ(k.attr_fmt[0], VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(k.attr_fmt[1], VK_FORMAT_R8G8B8A8_SNORM);
    EXPECT_EQ(k.attr_off[1], 16u);
    EXPECT_EQ(k.attr_bind[1], 0);
    // The divisor was 3, but the key records just that the stream steps per instance, so states
    // with divisors 1 and 3 need not be told apart here.
    EXPECT_EQ(k.rate[0], 2) << "per instance";
    EXPECT_EQ(k.rate[16], 0) << "every input has an attribute";
    EXPECT_EQ(k.indep, P.indep);

    // A target whose format cannot blend has neither its enable bit nor its equation.
    s.color_fmt[0] = 39; // RGBA8UI
    // The enable bit of target 0 is still set in s.color, and its equation in s.blend. The key has
    // to drop both itself, since Vulkan does not allow blending on an integer format.
    k = key_of(s);
    EXPECT_EQ(k.blend_en & 1, 0);
    EXPECT_EQ(k.blend[0][0], 0);
    // No targets: nothing of blending or masks.
    memset(s.color_fmt, 0, sizeof s.color_fmt);
    // The state keeps its blend words and its full channel mask; with no targets none of it may
    // reach the key, or equal depth-only pipelines would be built more than once.
    k = key_of(s);
    EXPECT_EQ(k.n_color, 0);
    EXPECT_EQ(k.blend_en, 0);
    EXPECT_EQ(k.wmask, 0u);
}

TEST(VkPipelineThreads, KeyFields)
{
    // The extensions are hidden because the key carries blending, write masks and vertex
    // attributes just where they are not dynamic; with them present, the fields checked above
    // would be left out.
    EXPECT_TRUE(
        ran_clean(run_translating({{"ZYQ_VK_HIDE_EXT", StaticStateExtensions}}, key_fields)));
}

// The key bytes of a state do not depend on the run: beyond the two shader pointers, two
// processes build the same 416 bytes.
TEST(VkPipelineThreads, KeysAreTheSameInEveryRun)
{
    TempDir dir;
    std::vector<std::string> keys;
    for (int run = 0; run < 2; run++) {
        // The child's memory is gone when it ends, so each run passes its key to the parent
        // through a file of its own.
        const std::string file = dir / std::to_string(run);
        EXPECT_TRUE(ran_clean(run_translating({}, [&] {
            ASSERT_TRUE(ensure_init());
            GKey k = key_of(base_state());
            // The offset of 16 skips two 8-byte pointers, whose values depend on where each
            // process allocates its shaders. It holds only while they are the first two fields of
            // GKey.
            write_text(file, std::string((const char *)&k + 16, sizeof k - 16));
        })));
        keys.push_back(read_text(file));
    }
    // Checked first, because two missing or empty files would also compare equal.
    ASSERT_EQ(keys[0].size(), sizeof(GKey) - 16);
    EXPECT_EQ(keys[0], keys[1]);
}

namespace
{

// A command buffer to record into, and what it takes to make one.
struct Recording {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;

    // Leaves the buffer in the recording state, which the vkCmdSet calls require. The module must
    // have been started, as the device comes from vk_ctx. The checks are EXPECTs because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    Recording()
    {
        VkCtx *c = vk_ctx();
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // The pool has to belong to the graphics family, since graphics state is recorded into its
        // buffers.
        pi.queueFamilyIndex = c->gfx_family;
        EXPECT_EQ(vkCreateCommandPool(c->device, &pi, NULL, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        EXPECT_EQ(vkAllocateCommandBuffers(c->device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        EXPECT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
    }
    // Destroying the pool frees its command buffer too. Nothing here submits the buffer, so there
    // is no GPU work to wait for.
    ~Recording() { vkDestroyCommandPool(vk_ctx()->device, pool, NULL); }
    // Ending is a separate call so that the test can check its result; an error met while
    // recording may be reported only here.
    VkResult end() { return vkEndCommandBuffer(cb); }
};

void record_dynamic_states()
{
    ASSERT_TRUE(ensure_init());
    // Made after ensure_init, because its constructor uses the device at once.
    Recording r;
    VkPipeState s = base_state();
    // The plain base state goes first, then one with many features on, then one without colour
    // targets, all in one buffer, so each call also has to replace what the previous one set.
    vk_pipeline_set_dynamic(r.cb, &s);
    // Blending goes on for targets 0 and 1, and target 1 gets source factor 6, so the two
    // equations differ.
    s.color |= 3;
    s.blend[1] = put_field(s.blend[1], BLEND_SRC_RGB, 7, 6);
    s.ds = put_field(s.ds | 1 << DS_ST, DS_SF_B, 4, 0); // a compare function of 0 is ALWAYS
    s.poly = put_field(s.poly, POLY_MODE, 2, 1) | 2u << POLY_OFFSET_EN;
    // Attribute 1 moves to stream 3 as BGRA8, leaving streams 1 and 2 unused, so the bindings to
    // record are 0 and 3 with a gap between them. The stride of 4 fits one such attribute, and the
    // divisor makes the stream step per instance.
    s.vattr[1] = 0x9a | 3u << VA_STREAM;
    s.vstream[3].stride = 4;
    s.vstream[3].divisor = 2;
    s.ms.a2c = 1;
    s.depth_clamp = 1;
    vk_pipeline_set_dynamic(r.cb, &s);
    // Without a fragment shader and colour targets there is no attachment to describe, so the
    // per-target states have to cope with a count of zero.
    s.fs = nullptr;
    memset(s.color_fmt, 0, sizeof s.color_fmt);
    vk_pipeline_set_dynamic(r.cb, &s);
    EXPECT_EQ(r.end(), VK_SUCCESS);
}

} // namespace

// Recording the dynamic state of several states leaves the validation layer silent, with the
// extended dynamic state of the device and without it.
TEST(VkPipelineThreads, DynamicStateRecordsCleanly)
{
    EXPECT_TRUE(ran_clean(run_translating({}, record_dynamic_states)));
    EXPECT_TRUE(ran_clean(run_translating({{"ZYQ_VK_HIDE_EXT", StaticStateExtensions}}, [] {
        record_dynamic_states();
        // Slot 18 holds either the whole vertex input or, as here, just the strides; formats and
        // offsets are then baked into the pipeline. It is the last of the 19 entries.
        EXPECT_EQ(P.dyn[18], VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
        EXPECT_EQ(P.n_dyn, 19u);
    })));
}

namespace
{

void vertex_inputs()
{
    ASSERT_TRUE(ensure_init());
    VkPipeState s = base_state();
    // Stream 17 cannot be fetched from, so the attribute is redirected to the constant binding,
    // and its own format and offset are dropped: RGBA8 becomes one 32-bit float at offset 0.
    s.vattr[1] = 0x25 | 17u << VA_STREAM; // a stream past the last one
    s.vstream[0].divisor = 5;
    VtxInput vi;
    vertex_input(&s, &vi);
    ASSERT_EQ(vi.n_attr, 2u);
    EXPECT_EQ(vi.a[0].binding, 0u);
    EXPECT_EQ(vi.a[1].binding, (uint32_t)VTX_CONSTANT_BINDING);
    EXPECT_EQ(vi.a[1].format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(vi.a[1].offset, 0u);
    ASSERT_EQ(vi.n_bind, 2u);
    EXPECT_EQ(vi.b[0].binding, 0u);
    EXPECT_EQ(vi.b[0].stride, 32u);
    EXPECT_EQ(vi.b[0].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    // The state asks for 5, but the binding steps with a divisor of 1; the state's non-zero value
    // only selects the per-instance rate.
    EXPECT_EQ(vi.b[0].divisor, 1u);
    EXPECT_EQ(vi.b[1].binding, (uint32_t)VTX_CONSTANT_BINDING);
    // A stride of 0 makes every vertex read the same bytes, which is what turns the binding into a
    // constant.
    EXPECT_EQ(vi.b[1].stride, 0u);
    EXPECT_EQ(vi.b[1].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);

    // An input past the guest's 16 attributes reads the constant binding, as its type.
    s.vs = get_shader(make_stage(GFX_STAGE_VS, R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        ALD.Offset=0x1C0.Size=3 R4, RZ
        FADD R0, R0, R4
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        EXIT
    )"));
    ASSERT_NE(s.vs, nullptr);
    // The second load is at 0x1C0; attributes start at 0x80 and take 0x10 bytes each, so (0x1C0 -
    // 0x80) / 0x10 = 20. The mask therefore has bits 0 and 20.
    EXPECT_EQ(gfx_shader_inputs(s.vs, NULL), 1u | 1u << 20);
    s.vattr[1] = 0;
    // vi still holds the first result. vertex_input has to restart its counts, or the two
    // attributes found here would be added to the earlier two.
    vertex_input(&s, &vi);
    ASSERT_EQ(vi.n_attr, 2u);
    EXPECT_EQ(vi.a[1].location, 20u);
    EXPECT_EQ(vi.a[1].binding, (uint32_t)VTX_CONSTANT_BINDING);
    EXPECT_EQ(vi.a[1].format, VK_FORMAT_R32_SFLOAT);
    ASSERT_EQ(vi.n_bind, 2u) << "the constant binding once";
}

// The first NVN format whose Vulkan format is f.
int nvn_format_of(VkFormat f)
{
    // Starts at 1 because 0 in a target's format means no target. That makes 0 usable as the
    // answer when nothing matches, and callers must check for it.
    for (int nvn = 1; nvn < NVN_FORMAT_COUNT; nvn++) {
        TexVkFormat t;
        if (tex_vk_format(nvn, &t) && t.vk == f)
            return nvn;
    }
    return 0;
}

void shader_answers()
{
    ASSERT_TRUE(ensure_init());
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    // Targets 0, 1 and 3 get formats of different number types, and 2 is left empty, to show that
    // each answer comes from its own target.
    s.color_fmt[0] = nvn_format_of(VK_FORMAT_R16G16B16A16_UINT);
    s.color_fmt[1] = nvn_format_of(VK_FORMAT_B10G11R11_UFLOAT_PACK32);
    s.color_fmt[3] = nvn_format_of(VK_FORMAT_R32_SINT);
    ASSERT_NE(s.color_fmt[0], 0);
    // Needed because a target without a format is answered as FLOAT: if the lookup had failed, the
    // check of target 1 below would pass for the wrong reason.
    ASSERT_NE(s.color_fmt[1], 0);
    s.vattr[3] = 0x56;
    s.vattr[4] = 0x25;
    s.vattr[5] = 0x27;
    GfxShaderAnswers v = {}, f = {};
    vk_pipeline_answers(&s, &v, &f);
    EXPECT_EQ(f.frag_out_type[0], GFX_TYPE_UINT);
    EXPECT_EQ(f.frag_out_type[1], GFX_TYPE_FLOAT);
    EXPECT_EQ(f.frag_out_type[2], GFX_TYPE_FLOAT) << "no target";
    EXPECT_EQ(f.frag_out_type[3], GFX_TYPE_SINT);
    EXPECT_EQ(v.attr_type[3], GFX_TYPE_SINT) << "an integer-to-float format is read as integers";
    EXPECT_EQ(v.attr_type[4], GFX_TYPE_FLOAT);
    EXPECT_EQ(v.attr_type[5], GFX_TYPE_UINT);
    EXPECT_EQ(f.a2c_dither, 0);

    s.ms.a2c = s.ms.a2c_dither = 1;
    // The vertex answers may be null when only the fragment ones are wanted.
    vk_pipeline_answers(&s, NULL, &f);
    EXPECT_EQ(f.a2c_dither, 1) << "one sample: the shader dithers";
    s.samples = 4;
    // f still holds the 1 from the call before, so the answer must be written as 0, not merely
    // left alone.
    vk_pipeline_answers(&s, NULL, &f);
    EXPECT_EQ(f.a2c_dither, 0) << "four samples: the pipeline does it";
}

} // namespace

TEST(VkPipelineThreads, VertexInput)
{
    EXPECT_TRUE(ran_clean(run_translating({}, vertex_inputs)));
}

TEST(VkPipelineThreads, ShaderAnswersFromTheState)
{
    ChildResult r = run_translating({}, shader_answers);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_pipeline: alpha to coverage dithered in the fragment shader"),
              1u);
}

namespace
{

// A shader that reports the resources given, (kind, resource), filled in as the shader manager
// fills its shaders from the translator's reports.
GfxShader *shader_with(int stage, const std::vector<std::pair<int, GfxShaderRes>> &resources)
{
    GfxShader *sh = pipeline_shaders::new_shader(stage);
    // One pass per kind, so each array keeps its resources in the order of the list. A caller's
    // mixing of kinds is lost here; just the order within a kind survives.
    for (int kind = 0; kind < 4; kind++) {
        // Sized for the whole list, which is enough for any one kind. The extra element keeps the
        // size above zero, as calloc may return null for an empty request.
        sh->res[kind] = (GfxShaderRes *)calloc(resources.size() + 1, sizeof(GfxShaderRes));
        for (const auto &[k, r] : resources)
            if (k == kind)
                sh->res[kind][sh->nres[kind]++] = r;
    }
    return sh;
}

// The type and separate values choose the descriptor. For a texture, type 3 gives a combined image
// sampler, type 2 a uniform texel buffer, and type 3 with separate set a sampled image. For an
// image, type 2 gives a storage texel buffer.
GfxShaderRes at(uint16_t binding, uint16_t count = 1, uint16_t type = 3, uint8_t separate = 0)
{
    GfxShaderRes r = {};
    r.binding = binding;
    r.count = count;
    r.type = type;
    r.separate = separate;
    return r;
}

// n textures at bindings 1 to n.
GfxShader *textures(int stage, int n)
{
    std::vector<std::pair<int, GfxShaderRes>> list;
    // Numbering starts at 1 because binding 0 belongs to the shared uniform buffer, which
    // add_stage puts in itself.
    for (int i = 1; i <= n; i++)
        list.push_back({GFX_RES_TEXTURE, at((uint16_t)i)});
    return shader_with(stage, list);
}

void layout_sharing_and_limits()
{
    ASSERT_TRUE(ensure_init());
    plat_mutex_lock(&P.lock);
    // add_stage appends to the list it is given, so the list must be zero at the start and is
    // cleared again before each new case.
    Bindings *l = (Bindings *)calloc(1, sizeof *l);
    // The kinds and their descriptor types.
    GfxShader *vs = shader_with(GFX_STAGE_VS, {{GFX_RES_UNIFORM, at(1)},
                                               {GFX_RES_STORAGE, at(2)},
                                               {GFX_RES_TEXTURE, at(3)},
                                               {GFX_RES_TEXTURE, at(4, 1, 2)},
                                               {GFX_RES_TEXTURE, at(5, 2, 3, 1)},
                                               {GFX_RES_IMAGE, at(6)},
                                               {GFX_RES_IMAGE, at(7, 1, 2)}});
    ASSERT_EQ(add_stage(l, vs, 0), 1);
    // Seven resources and the shared uniform buffer at binding 0.
    ASSERT_EQ(l->n, 8u);
    const VkDescriptorType types[8] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,       VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,       VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
        VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,        VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER};
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(l->b[i].descriptorType, types[i]) << i;
        // b is what Vulkan gets and pb is the module's own record of the same binding; an index
        // must mean the same binding in both.
        EXPECT_EQ(l->pb[i].type, types[i]) << i;
        EXPECT_EQ(l->b[i].binding, i);
    }
    EXPECT_EQ(l->pb[0].kind, VK_PIPE_SHARED_UBO);
    // The shared buffer comes from no shader, so there is no resource to point to.
    EXPECT_EQ(l->pb[0].res, nullptr);
    EXPECT_EQ(l->b[5].descriptorCount, 2u);
    // The entry points into the shader's own array, so the shader has to live as long as the entry
    // is used. Index 2 is the third texture, the one at binding 5.
    EXPECT_EQ(l->pb[5].res, &vs->res[GFX_RES_TEXTURE][2]);
    EXPECT_EQ(l->b[0].stageFlags, (VkShaderStageFlags)VK_SHADER_STAGE_VERTEX_BIT);

    // Two pipelines whose shaders report the same resources share one layout.
    Layout *first = layout_get(l);
    ASSERT_NE(first, nullptr);
    // Eight entries, of which binding 5 counts twice. That is within the limit of 32, so the set
    // can be pushed.
    EXPECT_TRUE(first->push) << "9 descriptors";
    uint64_t layouts = P.stats.layouts;
    memset(l, 0, sizeof *l);
    // The same resources from another shader, listed in another order. As shader_with groups them
    // by kind, what changes is that image 7 now comes before image 6; the layout must not depend
    // on that order.
    ASSERT_EQ(add_stage(l,
                        shader_with(GFX_STAGE_VS, {{GFX_RES_IMAGE, at(7, 1, 2)},
                                                   {GFX_RES_IMAGE, at(6)},
                                                   {GFX_RES_UNIFORM, at(1)},
                                                   {GFX_RES_STORAGE, at(2)},
                                                   {GFX_RES_TEXTURE, at(3)},
                                                   {GFX_RES_TEXTURE, at(4, 1, 2)},
                                                   {GFX_RES_TEXTURE, at(5, 2, 3, 1)}}),
                        0),
              1);
    EXPECT_EQ(layout_get(l), first);
    // The counter shows that the second request was answered from the existing layouts and did not
    // make a new one.
    EXPECT_EQ(P.stats.layouts, layouts);

    // A resource at binding 0 is refused.
    memset(l, 0, sizeof *l);
    // Binding 0 is taken by the shared uniform buffer, so a shader resource there would clash with
    // it.
    EXPECT_EQ(add_stage(l, shader_with(GFX_STAGE_FS, {{GFX_RES_UNIFORM, at(0)}}), 0), 0);

    // 128 entries fit (the shared buffer and 127 resources); the 129th is refused.
    memset(l, 0, sizeof *l);
    EXPECT_EQ(add_stage(l, textures(GFX_STAGE_FS, 127), 0), 1);
    EXPECT_EQ(l->n, 128u);
    EXPECT_NE(layout_get(l), nullptr);
    // The list is left full from the lines above on purpose, so even one more texture has no room.
    EXPECT_EQ(add_stage(l, textures(GFX_STAGE_VS, 1), 200), 0);

    // With 32 push descriptors, 33 in a set are not pushed, 32 are.
    ASSERT_EQ(P.max_push, 32u) << "lavapipe's limit";
    // One array binding carries the count and the shared buffer adds one: 31 makes 32 descriptors,
    // which are pushed, and 32 makes 33, which are not.
    for (uint16_t count : {31, 32}) {
        memset(l, 0, sizeof *l);
        ASSERT_EQ(add_stage(l, shader_with(GFX_STAGE_CS, {{GFX_RES_TEXTURE, at(1, count)}}), 0), 1);
        Layout *r = layout_get(l);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->push, count == 31) << count + 1 << " descriptors";
        // A template is made in both cases, as sets that are not pushed can be filled through one
        // too.
        EXPECT_NE(r->tpl[0], nullptr) << count + 1 << " descriptors";
    }
    // Two entries with one binding number make no layout.
    memset(l, 0, sizeof *l);
    // add_stage accepts both resources at binding 3. The clash is found later, when layout_get
    // sorts the list and meets equal neighbours.
    ASSERT_EQ(
        add_stage(
            l, shader_with(GFX_STAGE_CS, {{GFX_RES_UNIFORM, at(3)}, {GFX_RES_TEXTURE, at(3)}}), 0),
        1);
    EXPECT_EQ(layout_get(l), nullptr);
    free(l);
    plat_mutex_unlock(&P.lock);
}

void two_set_layouts(int fragment_pushed)
{
    ASSERT_TRUE(ensure_init());
    // Stage-independent layouts go with pipeline libraries: a start without the libraries does not
    // report them.
    ASSERT_TRUE(P.gpl) << "lavapipe has graphics pipeline libraries";
    plat_mutex_lock(&P.lock);
    Bindings *v = (Bindings *)calloc(1, sizeof *v), *f = (Bindings *)calloc(1, sizeof *f);
    // Without a fragment shader.
    ASSERT_EQ(add_stage(v, textures(GFX_STAGE_VS, 2), 0), 1);
    Layout *r = layout_pair(v, f);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->set1, nullptr) << "an empty set 1";
    // The shared buffer and two textures, all in set 0.
    EXPECT_EQ(r->n0, 3u);
    EXPECT_EQ(r->push, !fragment_pushed);
    // Holds even when the fragment stage was chosen for pushing: set 1 is empty, so there is
    // nothing to push.
    EXPECT_FALSE(r->push1);
    // With a fragment shader that binds nothing but the shared buffer.
    memset(v, 0, sizeof *v);
    // v is cleared and filled again because layout_pair appends the fragment entries to it; after
    // the next call the fragment's shared buffer is v's fourth entry.
    ASSERT_EQ(add_stage(v, textures(GFX_STAGE_VS, 2), 0), 1);
    // With no textures the stage still brings the shared buffer, so f has one entry and the layout
    // 3 + 1 = 4.
    ASSERT_EQ(add_stage(f, textures(GFX_STAGE_FS, 0), 0), 1);
    Layout *with_fs = layout_pair(v, f);
    ASSERT_NE(with_fs, nullptr);
    EXPECT_NE(with_fs, r);
    EXPECT_EQ(with_fs->n, 4u);
    EXPECT_EQ(v->pb[3].set, 1) << "the fragment entries are set 1's";
    EXPECT_EQ(with_fs->push, !fragment_pushed);
    // Vulkan allows one push descriptor set in a pipeline layout, so exactly one of push and push1
    // may be set, as the setting chose.
    EXPECT_EQ(with_fs->push1, fragment_pushed);
    EXPECT_NE(with_fs->tpl[1], nullptr);
    free(v);
    free(f);
    plat_mutex_unlock(&P.lock);
}

} // namespace

TEST(VkPipelineThreads, DescriptorLayoutsAreSharedAndLimited)
{
    EXPECT_TRUE(ran_clean(run_translating({}, layout_sharing_and_limits)));
}

TEST(VkPipelineThreads, StageIndependentLayoutsPushTheChosenStage)
{
    EXPECT_TRUE(ran_clean(run_translating({}, [] { two_set_layouts(0); })));
    // The setting and the argument must agree: the argument just tells the checks which set to
    // expect as pushed.
    EXPECT_TRUE(ran_clean(run_translating({{"ZYQ_PUSH_STAGE", "fs"}}, [] { two_set_layouts(1); })));
}

TEST(VkPipeline, BindingsSortAndHash)
{
    Bindings l = {};
    uint64_t hash = 7;
    // The result is the total of the descriptor counts, so an empty list gives 0 and a negative
    // value is left for errors.
    EXPECT_EQ(bindings_sort(&l, &hash), 0);
    EXPECT_EQ(hash, 7u) << "an empty list leaves the hash alone";
    const uint32_t bindings[] = {5, 0, 3};
    for (uint32_t b : bindings) {
        l.b[l.n].binding = b;
        // The counts differ per binding (6, 1 and 4), so an entry that lost its count in the sort
        // would give another hash or total.
        l.b[l.n].descriptorCount = b + 1;
        l.pb[l.n].binding = (uint16_t)b;
        l.n++;
    }
    uint64_t a = 0xcbf29ce484222325ull;
    EXPECT_EQ(bindings_sort(&l, &a), 1 + 4 + 6);
    EXPECT_EQ(l.b[0].binding, 0u);
    EXPECT_EQ(l.b[2].binding, 5u);
    EXPECT_EQ(l.pb[2].binding, 5) << "both arrays move together";
    uint64_t again = 0xcbf29ce484222325ull;
    // The list is sorted by now. Sorting it again must give the same hash, because layouts are
    // looked up by the sorted contents.
    EXPECT_EQ(bindings_sort(&l, &again), 11);
    EXPECT_EQ(again, a);
    // A second entry with binding 3 becomes a neighbour of the first once sorted, and the sort
    // answers -1 instead of a total.
    l.b[l.n++].binding = 3;
    EXPECT_EQ(bindings_sort(&l, &again), -1);

    // A template's slots are 24 bytes per descriptor in binding order.
    VkDescriptorSetLayoutBinding list[3] = {};
    list[0] = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0, NULL};
    list[1] = {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4, 0, NULL};
    list[2] = {3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0, NULL};
    VkDescriptorUpdateTemplateEntry entries[3];
    tpl_entries(list, 3, entries);
    EXPECT_EQ(entries[0].offset, 0u);
    // Binding 0 has one descriptor, so the next starts at 24; binding 2 has four, so the last
    // starts at 24 + 4 * 24 = 120. The missing binding 1 leaves no hole, since the offsets count
    // descriptors and not binding numbers.
    EXPECT_EQ(entries[1].offset, 24u);
    EXPECT_EQ(entries[2].offset, 120u);
    EXPECT_EQ(entries[1].stride, 24u);
    EXPECT_EQ(entries[1].descriptorCount, 4u);
}

namespace
{

// The module starts in a child with the settings; its log and whether it started.
ChildResult
start_module(const std::vector<Setting> &settings, const std::function<void()> &after = [] {})
{
    return run_translating(settings, [&] {
        // A failed start returns from the lambda, so after never runs on a module that is not
        // ready.
        ASSERT_TRUE(ensure_init());
        after();
    });
}

std::string folder_of_test_program()
{
    std::string self = test_program_path();
    // The default cache file lies next to the program, so the expected path is built from the
    // program's own folder.
    return self.substr(0, self.rfind('/'));
}

} // namespace

TEST(VkPipelineThreads, StartUpReportsWhatItChose)
{
    ChildResult r = start_module({}, [] {
        EXPECT_NE(vk_pipeline_push_fn(), nullptr);
        EXPECT_NE(vk_pipeline_push_tpl_fn(), nullptr);
        EXPECT_NE(vk_pipeline_update_tpl_fn(), nullptr);
        EXPECT_EQ(vk_pipeline_vertex_input_dynamic(), 1);
        EXPECT_EQ(P.dyn[18], VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
        // Six more than the 19 without the extensions: depth clamp, polygon mode, blend enable,
        // blend equation, write mask and alpha to coverage. Vertex input adds none, because it
        // takes over slot 18 from the strides.
        EXPECT_EQ(P.n_dyn, 25u) << "every extended dynamic state of lavapipe";
        // The call returns the setting it replaces: on at start-up, so 1, and then 0 from the call
        // before.
        EXPECT_EQ(vk_pipeline_set_indep(0), 1);
        EXPECT_EQ(vk_pipeline_set_indep(1), 0);
        EXPECT_EQ(P.indep, 1);
        vk_pipeline_shutdown();
        EXPECT_FALSE(P.ready);
        // Shutdown must leave the module as if it had never started, or this second start would
        // keep handles to destroyed objects. The shutdown after it releases what the restart made.
        EXPECT_TRUE(ensure_init()) << "it starts again";
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // The parts are matched as text within the child's log, so the values in them, such as 32 push
    // descriptors, are those of lavapipe.
    for (const std::string &line : {
             std::string("vk_pipeline: graphics pipeline library on: a draw whose pipeline is "
                         "building gets a fast-linked one, the optimised build replaces it when "
                         "done"),
             std::string("vk_pipeline: stage-independent layouts: vertex set 0, fragment set 1, "
                         "vertex set pushed; vertex outputs: union of paired fragment inputs"),
             std::string("vk_pipeline: max push descriptors 32; dynamic vertex input 1, depth "
                         "clamp 1, polygon mode 1, blend enable 1, blend equation 1, write mask 1, "
                         "alpha to coverage 1; cache ") +
                 folder_of_test_program() + "/pipeline-cache.bin",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

TEST(VkPipelineThreads, StartUpSettings)
{
    const struct {
        std::vector<Setting> settings;
        const char *line;
    } cases[] = {
        {{{"ZYQ_VK_DYN_VERTEX", "0"}},
         "vk_pipeline: dynamic vertex input off (ZYQ_VK_DYN_VERTEX=0)"},
        {{{"ZYQ_VK_DYN_A2C", "0"}},
         "vk_pipeline: dynamic alpha to coverage off (ZYQ_VK_DYN_A2C=0)"},
        {{{"ZYQ_DESC_TEMPLATE", "0"}},
         "vk_pipeline: descriptor update templates off (ZYQ_DESC_TEMPLATE=0)"},
        {{{"ZYQ_PUSH_STAGE", "fs"}, {"ZYQ_VS_OUTS", "all"}},
         "fragment set pushed; vertex outputs: all 32 locations"},
        {{{"ZYQ_VK_HIDE_EXT", "VK_EXT_provoking_vertex"}},
         "vk_pipeline: provokingVertexLast unavailable: flat outputs come from the first vertex "
         "(NVN: last)"},
        {{{"ZYQ_GPL", "0"}},
         "vk_pipeline: graphics pipeline library off: draws wait for or skip pipelines that are "
         "building"},
    };
    // Settings take effect at start-up, so each case gets a child of its own.
    for (const auto &c : cases) {
        ChildResult r = start_module(c.settings);
        EXPECT_TRUE(ran_clean(r)) << c.line;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.line << "\n" << r.err;
    }
    ChildResult r = start_module({{"ZYQ_VK_DYN_VERTEX", "0"}, {"ZYQ_DESC_TEMPLATE", "0"}}, [] {
        EXPECT_EQ(vk_pipeline_vertex_input_dynamic(), 0);
        // The setting leads to the same fallback as a hidden extension: slot 18 holds the strides.
        EXPECT_EQ(P.dyn[18], VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
        EXPECT_EQ(vk_pipeline_push_tpl_fn(), nullptr);
        EXPECT_EQ(vk_pipeline_update_tpl_fn(), nullptr);
        // Only the template functions disappear; descriptors can still be pushed one write at a
        // time.
        EXPECT_NE(vk_pipeline_push_fn(), nullptr);
    });
    EXPECT_TRUE(ran_clean(r));
    // With the libraries off the layouts are not stage-independent, so the value returned is 0.
    r = start_module({{"ZYQ_GPL", "0"}}, [] { EXPECT_EQ(vk_pipeline_set_indep(1), 0); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(r.err.find("stage-independent layouts"), std::string::npos) << r.err;
}

// The cache file: one of this device is taken, one of another device logged and ignored, a
// 32-byte one ignored silently; a path of 2048 characters is no path.
TEST(VkPipelineThreads, StartUpReadsTheCacheFileOfThisDeviceOnly)
{
    TempDir dir;
    const std::string good = dir / "good.bin", foreign = dir / "foreign.bin",
                      tiny = dir / "tiny.bin";
    // The file does not exist yet at this first start, which must be clean all the same. The child
    // then writes the three files that the later children read.
    EXPECT_TRUE(ran_clean(start_module({{"ZYQ_PIPELINE_CACHE", good.c_str()}}, [&] {
        size_t size = 0;
        // The first call, without a buffer, asks for the size; the second fills the string made to
        // that size.
        ASSERT_EQ(vkGetPipelineCacheData(P.device, P.cache, &size, NULL), VK_SUCCESS);
        std::string data(size, 0);
        ASSERT_EQ(vkGetPipelineCacheData(P.device, P.cache, &size, data.data()), VK_SUCCESS);
        // lavapipe keeps nothing in its caches: the header and some empty bytes after it.
        data.resize(64);
        write_text(good, data);
        // A Vulkan cache header is 32 bytes: its size, its version, the vendor at byte 8, the
        // device, then a 16-byte UUID. Flipping bits always gives another value, so the file looks
        // foreign on whatever device this runs.
        data[8] ^= 0x55; // the vendor
        write_text(foreign, data);
        // The header and nothing after it, so the file has no cache data to offer.
        write_text(tiny, data.substr(0, 32));
    })));
    for (const std::string &file : {good, foreign, tiny}) {
        ChildResult r = start_module({{"ZYQ_PIPELINE_CACHE", file.c_str()}},
                                     [] { EXPECT_NE(P.cache, nullptr); });
        EXPECT_TRUE(ran_clean(r));
        const bool logged =
            r.err.find(file + " was written by another device or driver; starting empty") !=
            std::string::npos;
        // Only the foreign file is worth a message; the equality also fails if good or tiny are
        // logged.
        EXPECT_EQ(logged, file == foreign) << r.err;
        // The path is reported for all three, as a file that was ignored is still the module's
        // cache file.
        EXPECT_NE(r.err.find("; cache " + file), std::string::npos) << r.err;
    }
    // The slash and 2047 letters make 2048 characters. The module then reports the default path
    // beside the program, not a shortened form of this one.
    const std::string long_path = "/" + std::string(2047, 'x');
    ChildResult r = start_module({{"ZYQ_PIPELINE_CACHE", long_path.c_str()}});
    EXPECT_TRUE(ran_clean(r));
    EXPECT_NE(r.err.find("; cache " + folder_of_test_program() + "/pipeline-cache.bin"),
              std::string::npos)
        << r.err;
}
