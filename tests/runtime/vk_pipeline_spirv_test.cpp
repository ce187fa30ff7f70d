// The SPIR-V rewrites of the pipeline module on modules written as text, each result checked by
// the SPIRV-Tools validator, and the vertex output union table.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gfx_shader_internal.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/settings.h"
#include "tests/support/spirv_lib.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_pipeline_spirv_test
{

namespace
{

// Types shared by the module texts below. SPIR-V fixes the order of a module's sections, so this
// goes after the decorations and before the variables and functions that use these names.
const char *const Types = R"(
    %void = OpTypeVoid
    %fn = OpTypeFunction %void
    %float = OpTypeFloat 32
    %v4 = OpTypeVector %float 4
    %ptr_v4 = OpTypePointer Output %v4
)";

// The entry function returns at once and touches no variable, so the modules built with it
// exercise declarations and decorations alone.
const char *const EmptyMain = R"(
    %main = OpFunction %void None %fn
    %entry = OpLabel
    OpReturn
    OpFunctionEnd
)";

// A vertex stage writing only its position.
std::string vertex_module()
{
    // Ids are numbered in the order the names first appear: %main 1, %pos 2, %void 3, %fn 4,
    // %float 5, %v4 6, %ptr_v4 7, %entry 8. The test of added outputs expects these numbers, so a
    // name added or moved here shifts them.
    return std::string(R"(
        OpCapability Shader
        OpMemoryModel Logical GLSL450
        OpEntryPoint Vertex %main "main" %pos
        OpDecorate %pos BuiltIn Position
    )") + Types +
           "%pos = OpVariable %ptr_v4 Output\n" + EmptyMain;
}

// A fragment stage writing colour outputs 0 and 1; decorations given.
std::string fragment_module(const std::string &decorations)
{
    // The decorations go between the execution mode and the types, where SPIR-V wants them. %main
    // is 1, %c0 2 and %c1 3; names first seen in the decorations follow, so %u0 is 4 in the
    // binding test.
    return std::string(R"(
        OpCapability Shader
        OpMemoryModel Logical GLSL450
        OpEntryPoint Fragment %main "main" %c0 %c1
        OpExecutionMode %main OriginUpperLeft
    )") + decorations +
           Types + "%c0 = OpVariable %ptr_v4 Output\n%c1 = OpVariable %ptr_v4 Output\n" + EmptyMain;
}

// Owns the word array a rewrite returns and releases it with free. A copy would free the array
// twice, so the tests fill w and n in place. A rewrite that returns null leaves nothing to
// release.
struct Words {
    uint32_t *w = nullptr;
    uint32_t n = 0;
    ~Words() { free(w); }
    std::string text() const { return spirv_text(w, n); }
};

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

TEST(VkPipelineSpirv, AddedOutputsDeclareWhatTheyNeed)
{
    std::vector<uint32_t> in = spirv_assemble(vertex_module());
    GfxShaderIo io[32] = {};
    io[5] = {GFX_TYPE_SINT, 2, 0};
    io[1] = {GFX_TYPE_FLOAT, 0, 0}; // 0 components reads as 4
    io[7] = {GFX_TYPE_UINT, 1, 0};
    Words out;
    // The mask asks for locations 1, 5 and 7 (2 + 32 + 128 = 162), and io is indexed by the same
    // location numbers.
    out.w =
        spirv_add_outputs(in.data(), (uint32_t)in.size(), 1u << 1 | 1u << 5 | 1u << 7, io, &out.n);
    ASSERT_NE(out.w, nullptr);
    ASSERT_TRUE(spirv_lib_valid(out.w, out.n));
    std::string text = out.text();
    EXPECT_TRUE(has(text, "OpTypeInt 32 1")) << text;
    EXPECT_TRUE(has(text, "OpTypeInt 32 0")) << text;
    EXPECT_TRUE(has(text, "OpConstantNull")) << text;
    // Ids 1 to 8 are taken, so 9 and 10 are the first new ones: 9 fills x, y and z, and 10,
    // checked next to be 1.0, fills w. Type 6 is the module's own %v4.
    EXPECT_TRUE(has(text, "OpConstantComposite %6 %9 %9 %9 %10"))
        << "the existing vec4 serves location 1\n"
        << text;
    EXPECT_TRUE(has(text, "%10 = OpConstant %5 1\n")) << "1.0 as a float\n" << text;
    EXPECT_TRUE(has(text, "Location 5")) << text;
    EXPECT_TRUE(has(text, "Location 1")) << text;
    EXPECT_TRUE(has(text, "Location 7")) << text;
    // The first and the last match are the same when the type is declared once. SPIR-V forbids a
    // second declaration of the same scalar type.
    EXPECT_EQ(text.find("OpTypeFloat 32"), text.rfind("OpTypeFloat 32")) << "float reused";
    // Word 3 of a SPIR-V header is the id bound, so its growth counts the new ids. Location 1
    // reuses the output pointer to vec4 too, which is why 13 includes only two pointers.
    EXPECT_EQ(out.w[3], in[3] + 13) << "int, uint, ivec2, two pointers, null, null, two "
                                       "constants, composite and three variables";
}

TEST(VkPipelineSpirv, OutputsCannotBeAddedOutOfOrder)
{
    // The entry point follows the decorations.
    std::string text = R"(
        OpCapability Shader
        OpMemoryModel Logical GLSL450
        OpDecorate %pos BuiltIn Position
        OpEntryPoint Vertex %main "main" %pos
    )" + std::string(Types) +
                       "%pos = OpVariable %ptr_v4 Output\n" + EmptyMain;
    // Assembling does not enforce the order of sections, so the misplaced entry point reaches the
    // rewrite, which must return null.
    std::vector<uint32_t> in = spirv_assemble(text);
    GfxShaderIo io[32] = {};
    uint32_t n = 0;
    EXPECT_EQ(spirv_add_outputs(in.data(), (uint32_t)in.size(), 1, io, &n), nullptr);
    // Five words are the whole SPIR-V header: a module with no instruction and so no entry point
    // to extend.
    std::vector<uint32_t> header_only(in.begin(), in.begin() + 5);
    EXPECT_EQ(spirv_add_outputs(header_only.data(), 5, 1, io, &n), nullptr);
}

TEST(VkPipelineSpirv, DualSourceMovesOutputOneToIndexOne)
{
    std::vector<uint32_t> in =
        spirv_assemble(fragment_module("OpDecorate %c0 Location 0\nOpDecorate %c1 Location 1\n"));
    Words out;
    out.w = spirv_dual_source(in.data(), (uint32_t)in.size(), &out.n);
    ASSERT_NE(out.w, nullptr);
    // The four words are one new OpDecorate, the Index 1. The location of %c1 changes from 1 to 0
    // in place and adds nothing.
    EXPECT_EQ(out.n, in.size() + 4);
    ASSERT_TRUE(spirv_lib_valid(out.w, out.n));
    std::string text = out.text();
    EXPECT_TRUE(has(text, "OpDecorate %3 Location 0\nOpDecorate %3 Index 1")) << text;

    // A five-word Location decoration of output 1 is not the one the patch rewrites.
    std::vector<uint32_t> odd = in;
    // Instructions start after the five header words, and the high half of an instruction's first
    // word is its length. Opcode 71 is OpDecorate and decoration 30 is Location.
    for (size_t at = 5; at < odd.size(); at += odd[at] >> 16)
        if ((odd[at] & 0xFFFF) == 71 && odd[at + 2] == 30 && odd[at + 3] == 1) {
            // The length goes from 4 to 5 together with the inserted word. With only one of the
            // two changes, the instructions after it would be read from the wrong offset.
            odd[at] += 1u << 16;
            odd.insert(odd.begin() + (long)at + 4, 0);
            break;
        }
    uint32_t n = 0;
    EXPECT_EQ(spirv_dual_source(odd.data(), (uint32_t)odd.size(), &n), nullptr);
}

TEST(VkPipelineSpirv, FragmentDecorationsMove)
{
    std::string decorations = "OpDecorate %c0 Location 0\nOpDecorate %c1 Location 1\n"
                              "OpDecorate %u0 DescriptorSet 0\nOpDecorate %u0 Binding 0\n"
                              "OpDecorate %u2 DescriptorSet 0\nOpDecorate %u2 Binding 2\n"
                              "OpDecorate %block Block\nOpMemberDecorate %block 0 Offset 0\n";
    std::string text = fragment_module(decorations);
    // The pattern includes " = " because %c0 already occurs in the entry point and the
    // decorations. Replacing zero characters inserts the text, here after the types, so %v4 is
    // declared before the block uses it.
    text.replace(text.find("%c0 = "), 0,
                 "%block = OpTypeStruct %v4\n%ptr_u = OpTypePointer Uniform %block\n"
                 "%u0 = OpVariable %ptr_u Uniform\n%u2 = OpVariable %ptr_u Uniform\n");
    std::vector<uint32_t> in = spirv_assemble(text);
    Words set1, moved;
    set1.w = spirv_fragment_to_set1(in.data(), (uint32_t)in.size());
    // Both rewrites report no length: they change numbers in place, so the result has as many
    // words as the input.
    set1.n = moved.n = (uint32_t)in.size();
    // With an offset of 3, binding 2 becomes 5 while binding 0 stays.
    moved.w = spirv_offset_bindings(in.data(), (uint32_t)in.size(), 3);
    ASSERT_TRUE(spirv_lib_valid(set1.w, set1.n));
    ASSERT_TRUE(spirv_lib_valid(moved.w, moved.n));
    EXPECT_TRUE(has(set1.text(), "DescriptorSet 1\nOpDecorate %4 Binding 0")) << set1.text();
    EXPECT_FALSE(has(set1.text(), "DescriptorSet 0")) << set1.text();
    EXPECT_TRUE(has(moved.text(), "Binding 0\n")) << "binding 0 is shared\n" << moved.text();
    EXPECT_TRUE(has(moved.text(), "Binding 5\n")) << moved.text();
}

namespace
{

// A fragment stage declaring pixel interlock, using it when asked.
std::string interlock_module(bool used)
{
    std::string text = R"(
        OpCapability Shader
        OpCapability FragmentShaderPixelInterlockEXT
        OpExtension "SPV_EXT_fragment_shader_interlock"
        OpMemoryModel Logical GLSL450
        OpEntryPoint Fragment %main "main"
        OpExecutionMode %main OriginUpperLeft
    )";
    // Use shows in two sections: the execution mode here, which has to precede the types, and the
    // begin and end instructions in the function body. The capability and the extension are
    // declared either way.
    if (used)
        text += "OpExecutionMode %main PixelInterlockOrderedEXT\n";
    text += Types;
    text += used ? "%main = OpFunction %void None %fn\n%entry = OpLabel\n"
                   "OpBeginInvocationInterlockEXT\nOpEndInvocationInterlockEXT\nOpReturn\n"
                   "OpFunctionEnd\n"
                 : EmptyMain;
    return text;
}

// A vertex stage whose per-vertex block holds clip distances and, last, cull distances, the
// cull member picked by an access chain when asked.
std::string cull_module(int clips, int culls, bool indexed)
{
    // Both counts must be at least 1, as they become array lengths and SPIR-V has no arrays of
    // length 0.
    std::string text = R"(
        OpCapability Shader
        OpCapability ClipDistance
        OpCapability CullDistance
        OpMemoryModel Logical GLSL450
        OpEntryPoint Vertex %main "main" %out
        OpMemberName %block 0 "gl_Position"
        OpMemberName %block 1 "gl_ClipDistance"
        OpMemberName %block 2 "gl_CullDistance"
        OpMemberDecorate %block 0 BuiltIn Position
        OpMemberDecorate %block 1 BuiltIn ClipDistance
        OpMemberDecorate %block 2 BuiltIn CullDistance
        OpDecorate %block Block
    )";
    text += Types;
    text += "%uint = OpTypeInt 32 0\n%int = OpTypeInt 32 1\n%n_clip = OpConstant %uint " +
            std::to_string(clips) + "\n%n_cull = OpConstant %uint " + std::to_string(culls) +
            "\n%two = OpConstant %int 2\n%zero = OpConstant %int 0\n%one = OpConstant %float 1\n"
            "%clip_t = OpTypeArray %float %n_clip\n%cull_t = OpTypeArray %float %n_cull\n"
            "%block = OpTypeStruct %v4 %clip_t %cull_t\n%ptr_b = OpTypePointer Output %block\n"
            "%ptr_f = OpTypePointer Output %float\n%out = OpVariable %ptr_b Output\n"
            "%main = OpFunction %void None %fn\n%entry = OpLabel\n";
    // The chain selects member 2 of the block, then its element 0, and 1.0 is stored there.
    // Without it the cull distances are declared but never accessed.
    if (indexed)
        text += "%at = OpAccessChain %ptr_f %out %two %zero\nOpStore %at %one\n";
    return text + "OpReturn\nOpFunctionEnd\n";
}

} // namespace

TEST(VkPipelineSpirv, ModulesLoseWhatTheDriverWouldReject)
{
    // Clip and cull distances share a limit of eight. 8 + 1 = 9 fits once the unused cull distance
    // goes, 4 + 4 = 8 fits as it is, and 9 + 1 would still leave 9, so that module is not changed.
    const struct {
        const char *name;
        std::string text;
        int stripped;
        const char *gone;
    } cases[] = {
        {"unused interlock", interlock_module(false), 1, "Interlock"},
        {"used interlock", interlock_module(true), 0, nullptr},
        {"cull distances beyond the eight", cull_module(8, 1, false), 1, "gl_CullDistance"},
        {"cull distances indexed", cull_module(8, 1, true), 0, nullptr},
        {"clip and cull within the eight", cull_module(4, 4, false), 0, nullptr},
        {"clip distances alone beyond the eight", cull_module(9, 1, false), 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> in = spirv_assemble(c.text);
        Words out;
        EXPECT_EQ(spirv_module_strip(in.data(), (uint32_t)in.size(), &out.w, &out.n), c.stripped);
        // Nothing stripped means no new module. The loop must go on here because gone is null in
        // these rows and cannot be made into a string for the checks below.
        if (!c.stripped) {
            EXPECT_EQ(out.w, nullptr);
            continue;
        }
        ASSERT_NE(out.w, nullptr);
        EXPECT_TRUE(spirv_lib_valid(out.w, out.n));
        std::string text = out.text();
        EXPECT_FALSE(has(text, c.gone)) << text;
        // The match on gone is case-sensitive: "Interlock" misses the lower-case extension name,
        // and "gl_CullDistance" misses the decoration. This check and the next cover those.
        EXPECT_FALSE(has(text, "BuiltIn CullDistance")) << text;
        EXPECT_FALSE(has(text, "SPV_EXT_fragment_shader_interlock")) << text;
    }
}

namespace
{

// A shader whose inputs are the given locations (type, components).
GfxShader *with_inputs(int stage, std::vector<std::pair<int, GfxShaderIo>> inputs,
                       uint32_t out_mask = 0)
{
    // The array and the mask are filled together, so a location counts as an input only when its
    // bit is set. Locations must be below 32. Nothing frees the shader; the callers run in child
    // processes that exit.
    GfxShader *sh = pipeline_shaders::new_shader(stage);
    for (auto &[m, io] : inputs) {
        sh->in[m] = io;
        sh->in_mask |= 1u << m;
    }
    sh->out_mask = out_mask;
    return sh;
}

// The steps depend on their order: each call merges one more fragment shader into the union kept
// for vs, and later expectations include what earlier calls added.
void unions_merge()
{
    GfxShader *vs = with_inputs(GFX_STAGE_VS, {}, 1u << 0);
    GfxShader *two = with_inputs(GFX_STAGE_FS, {{3, {GFX_TYPE_FLOAT, 2, 0}}});
    // Location 3 grows from 2 to 4 components and location 4 joins the union. Location 6 has the
    // packed member set to 1 and stays out.
    GfxShader *four = with_inputs(
        GFX_STAGE_FS,
        {{3, {GFX_TYPE_FLOAT, 4, 0}}, {4, {GFX_TYPE_SINT, 1, 0}}, {6, {GFX_TYPE_FLOAT, 4, 1}}});
    GfxShader *other = with_inputs(GFX_STAGE_FS, {{4, {GFX_TYPE_FLOAT, 3, 0}}});
    GfxShaderIo io[32];
    EXPECT_EQ(vs_outs(vs, two, io), 1u << 3);
    EXPECT_EQ(vs_outs(vs, four, io), 1u << 3 | 1u << 4) << "packed inputs are not varyings";
    EXPECT_EQ(io[3].comps, 4);
    EXPECT_EQ(vs_outs(vs, two, io), 1u << 3 | 1u << 4);
    EXPECT_EQ(io[3].comps, 4) << "the larger count stays";
    EXPECT_EQ(vs_outs(vs, other, io), 1u << 3 | 1u << 4);
    EXPECT_EQ(io[4].type, GFX_TYPE_SINT) << "another type leaves the entry";
    // The pair with the float reader needs location 4 as it reads it.
    VkPipeState s = {};
    s.vs = vs;
    s.fs = other;
    // The union holds location 4 as a signed integer, but this pair reads three floats there, so
    // the pair's own type and count replace it in io. The union's location 3 is still asked for.
    EXPECT_EQ(vs_union_missing(&s, io), 1u << 3 | 1u << 4);
    EXPECT_EQ(io[4].type, GFX_TYPE_FLOAT);
    EXPECT_EQ(io[4].comps, 3);
    // This sets the process-wide state and is not reset, which is harmless because the function
    // runs in a child of its own.
    P.vs_outs_all = 1;
    EXPECT_EQ(vs_union_missing(&s, io), ~1u) << "every location the vertex stage lacks";
    // No shader here reads location 31, so it gets the default of 4 components.
    EXPECT_EQ(io[31].comps, 4);
}

void union_table_fills()
{
    // Each address in this array serves as the identity of a different vertex shader, with no
    // shader object behind it. The array must be longer than the 6150 addresses used.
    static char shaders[8192];
    GfxShader *fs = with_inputs(GFX_STAGE_FS, {{2, {GFX_TYPE_FLOAT, 2, 0}}});
    GfxShaderIo io[32];
    // A null fragment shader adds no outputs, yet each new vertex shader still takes a slot.
    for (int i = 0; i < 6143; i++)
        vs_outs((const GfxShader *)(shaders + i), nullptr, io);
    EXPECT_EQ(vs_union_slots_used(), 6143u);
    // The table takes 6143 shaders. These seven find no slot, so they get the pair's own inputs
    // and the count stays the same.
    for (int i = 6143; i < 6150; i++)
        EXPECT_EQ(vs_outs((const GfxShader *)(shaders + i), fs, io), 1u << 2)
            << "the fragment inputs alone";
    EXPECT_EQ(vs_union_slots_used(), 6143u);
    EXPECT_EQ(vs_outs((const GfxShader *)shaders, fs, io), 1u << 2) << "a known shader merges";
}

} // namespace

TEST(VkPipelineSpirv, VertexOutputUnions)
{
    // Each half runs in its own child, so the second starts with an empty table; shaders left by
    // the first would upset its exact slot counts.
    EXPECT_TRUE(run_with_settings({}, [] {
                    unions_merge();
                    exit_with_test_result();
                }).status == 0);
    ChildResult full = run_with_settings({}, [] {
        union_table_fills();
        exit_with_test_result();
    });
    EXPECT_EQ(full.status, 0) << full.out << full.err;
    std::string line = "vk_pipeline: vertex output union table full: outputs from the pair";
    size_t first = (full.out + full.err).find(line);
    EXPECT_NE(first, std::string::npos) << full.out << full.err;
    // Seven shaders were turned away, yet the line may appear once. If it is absent, first + 1
    // wraps to 0 and this check passes, leaving the check above to report it.
    EXPECT_EQ((full.out + full.err).find(line, first + 1), std::string::npos) << "logged once";
}

} // namespace vk_pipeline_spirv_test
