/*
 * Assembles short shaders, runs them through emission and compares the dumped operations with an
 * exact expected listing. Most cases fill in an EmissionSetup first, since the EmittedShader
 * constructor takes it along with the source, then read the dump, the messages or the count of
 * initialization operations from the result. The output defaults are a table run by one loop.
 * Function numbering goes without that helper, because a function's kind has to change between
 * decoding and emission.
 */
#include "Corvane.Graphics.Shader/Translation/ShaderEmission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "tests/support/text.h"
#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Translation::EmitterContext;
using Translation::ShaderEmission;

// The first word decodes to no instruction; CS2R has an emitter that emits nothing. The CS2R
// before target ends its block, which falls through to target.
constexpr const char *Guards = R"(
        .word 0x0000000000070000
        @!PT CS2R R0
        @P0 CS2R R1
        @!P1 BRA target
        @!P2 CS2R R2
target: EXIT
)";

// A guard becomes a branch around its instruction with the sense inverted: @P0 skips when p0 is
// false, @!P2 when p2 is true. A guarded BRA branches on its own condition instead, so @!P1 jumps
// to target when p1 is false.
TEST(ShaderEmission, GuardPredicates)
{
    EmittedShader emitted(Guards);
    // Labels are numbered as the dump first mentions them, so target is already L2 when the block
    // after the BRA is marked L3. Skipping CS2R R1 needs a label of its own, L1, while skipping
    // CS2R R2 goes straight to L2, because that instruction is the last of its block.
    EXPECT_EQ(emitted.Dump(), "MarkLabel L0\n"
                              "BranchIfFalse L1, p0\n"
                              "MarkLabel L1\n"
                              "BranchIfFalse L2, p1\n"
                              "MarkLabel L3\n"
                              "BranchIfTrue L2, p2\n"
                              "MarkLabel L2\n"
                              "Return\n");
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    // Outside debug mode the word that decodes to nothing is passed over without a message.
    EXPECT_THAT(emitted.Accessor.Messages, IsEmpty());
}

// Every decoded instruction gets its comment, the one never run included; an instruction
// without emitter is named "???" and reported.
TEST(ShaderEmission, DebugComments)
{
    EmissionSetup setup;
    setup.Flags = Translation::TranslationFlags::DebugMode;
    EmittedShader emitted(Guards, setup);
    // A comment stands ahead of its instruction's guard branch, so a skipped instruction keeps it.
    // Addresses start at 0x08 and jump from 0x18 to 0x28 because an eight-byte control word
    // precedes each group of three instructions.
    EXPECT_EQ(emitted.Dump(), "MarkLabel L0\n"
                              "Comment \"0x000008: 0x0000000000070000 ???\"\n"
                              "Comment \"0x000010: 0x50C80000000F0000 Cs2r\"\n"
                              "Comment \"0x000018: 0x50C8000000000001 Cs2r\"\n"
                              "BranchIfFalse L1, p0\n"
                              "MarkLabel L1\n"
                              "Comment \"0x000028: 0xE24000000089000F Bra\"\n"
                              "BranchIfFalse L2, p1\n"
                              "MarkLabel L3\n"
                              "Comment \"0x000030: 0x50C80000000A0002 Cs2r\"\n"
                              "BranchIfTrue L2, p2\n"
                              "MarkLabel L2\n"
                              "Comment \"0x000038: 0xE30000000007000F Exit\"\n"
                              "Return\n");
    EXPECT_THAT(emitted.Accessor.Messages,
                ElementsAre("Invalid instruction at 0x000008 (0x0000000000070000)."));
}

// A vertex shader writing user attribute 1 and a clip distance starts with the point size,
// the position (0, 0, 0, 1), the eight clip distances and the attribute's (0, 0, 0, 1).
TEST(ShaderEmission, VertexOutputDefaults)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Vertex;
    setup.InitializeOutputs = true;
    // 0x94 is 0x14 bytes past the first user attribute at 0x80: sixteen bytes for attribute 0 and
    // four for one component, hence attribute 1, component 1. Size=1 stores two registers, r0 and
    // r1, to components 1 and 2.
    EmittedShader emitted(R"(
        AST.Offset=0x94.Size=1 R0, RZ, RZ
        AST.Offset=0x2C4 R0, RZ, RZ
        EXIT
)",
                          setup);
    std::string expected = "%0 = Load ConstantBuffer 0, 8\n"
                           "Store Output 22, %0\n"
                           "Store Output 23, 0, 0\n"
                           "Store Output 23, 1, 0\n"
                           "Store Output 23, 2, 0\n"
                           "Store Output 23, 3, 0x3F800000\n";
    for (int clip = 0; clip < 8; clip++) {
        expected += "Store Output 5, " + std::to_string(clip) + ", 0\n";
    }
    expected += "Store Output 37, 1, 0, 0\n"
                "Store Output 37, 1, 1, 0\n"
                "Store Output 37, 1, 2, 0\n"
                "Store Output 37, 1, 3, 0x3F800000\n";
    // One load, one point size store, four position stores, eight clip distances and four
    // attribute components: 1 + 1 + 4 + 8 + 4 = 18. The shader's own stores after the label are
    // not counted.
    EXPECT_EQ(emitted.InitializationOperations, 18);
    EXPECT_EQ(emitted.Dump(), expected + "MarkLabel L0\n"
                                         "Store Output 37, 1, 1, r0\n"
                                         "Store Output 37, 1, 2, r1\n"
                                         "Store Output 5, 1, r0\n"
                                         "Return\n");
}

// The point size is still loaded and stored ahead of the first label, but the position and
// attribute defaults are gone and the reported count is 0, so here it leaves those two operations
// out.
TEST(ShaderEmission, NoDefaultsWhenNotAskedFor)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Vertex;
    EmittedShader emitted("AST.Offset=0x94 R0, RZ, RZ\nEXIT\n", setup);
    EXPECT_EQ(emitted.InitializationOperations, 0);
    EXPECT_EQ(emitted.Dump(), "%0 = Load ConstantBuffer 0, 8\n"
                              "Store Output 22, %0\n"
                              "MarkLabel L0\n"
                              "Store Output 37, 1, 1, r0\n"
                              "Return\n");
}

struct DefaultsCase {
    const char *Name;
    ShaderStage Stage;
    bool DualSourceBlend;
    bool IndexedOutputs;
    // The attribute usage to initialise from.
    uint32_t UsedOutputs;
    // When true, a used location gets just the components marked in the bit set; when false, all
    // four.
    bool Exact;
    // Index of the one marked component, four to a location: 9 is location 2, component 1, as 2 *
    // 4 + 1 = 9.
    int ExactComponent; // -1: none
    // One bit per location, like UsedOutputs: 0x4 takes location 2 out of 0x5 and leaves location
    // 0.
    uint32_t Passthrough;
    // Locations of per-patch outputs; they get all four components even where Exact is true, as in
    // the last row.
    std::optional<std::set<int>> PerPatch;
    // Each operation ends in a newline, because the loop over the table derives the expected count
    // from the newlines.
    const char *Ir;
};

// The compute row and the first fragment row mark location 0 as used yet expect nothing, so the
// usage alone does not bring defaults. Attributes start as 0, 0, 0, 1, whereas the second colour
// output is zero in all four components. The load that tessellation control needs for its vertex
// index counts as an operation too.
const DefaultsCase DefaultsCases[] = {
    {"compute: nothing", ShaderStage::Compute, false, false, 0x1, false, -1, 0, {}, ""},
    {"fragment without dual-source blending: nothing",
     ShaderStage::Fragment,
     false,
     false,
     0x1,
     false,
     -1,
     0,
     {},
     ""},
    {"fragment with dual-source blending: colour output 1",
     ShaderStage::Fragment,
     true,
     false,
     0,
     false,
     -1,
     0,
     {},
     "Store Output 10, 1, 0, 0\n"
     "Store Output 10, 1, 1, 0\n"
     "Store Output 10, 1, 2, 0\n"
     "Store Output 10, 1, 3, 0\n"},
    {"exact components: only those asked for",
     ShaderStage::Geometry,
     false,
     false,
     0x5,
     true,
     9,
     0x1,
     {},
     "Store Output 37, 2, 1, 0\n"},
    {"passthrough attributes skipped",
     ShaderStage::Geometry,
     false,
     false,
     0x5,
     false,
     -1,
     0x4,
     {},
     "Store Output 37, 0, 0, 0\n"
     "Store Output 37, 0, 1, 0\n"
     "Store Output 37, 0, 2, 0\n"
     "Store Output 37, 0, 3, 0x3F800000\n"},
    // Indexed outputs are an array of vec4: location and component index it, as in the stores
    // of the attribute emitters.
    {"indexed outputs: location and component",
     ShaderStage::TessellationEvaluation,
     false,
     true,
     0x2,
     false,
     -1,
     0,
     {},
     "Store Output 37, 1, 0, 0\n"
     "Store Output 37, 1, 1, 0\n"
     "Store Output 37, 1, 2, 0\n"
     "Store Output 37, 1, 3, 0x3F800000\n"},
    {"indexed outputs of tessellation control: the vertex comes first",
     ShaderStage::TessellationControl,
     false,
     true,
     0x1,
     true,
     2,
     0,
     {},
     "%0 = Load Input 18\n"
     "Store Output 37, %0, 0, 2, 0\n"},
    // Per-vertex outputs of a tessellation control shader are its own vertex's; per-patch
    // ones have no vertex index.
    {"tessellation control: by invocation, and per patch", ShaderStage::TessellationControl, false,
     false, 0x1, true, 2, 0, std::set<int>{3},
     "%0 = Load Input 18\n"
     "Store Output 37, 0, %0, 2, 0\n"
     "Store OutputPerPatch 37, 3, 0, 0\n"
     "Store OutputPerPatch 37, 3, 1, 0\n"
     "Store OutputPerPatch 37, 3, 2, 0\n"
     "Store OutputPerPatch 37, 3, 3, 0x3F800000\n"},
};

// The defaults are what the entry function emits before its first block's label.
TEST(ShaderEmission, OutputDefaultsByStage)
{
    for (const DefaultsCase &test : DefaultsCases) {
        SCOPED_TRACE(test.Name);
        EmissionSetup setup;
        setup.Stage = test.Stage;
        setup.GraphicsState.DualSourceBlend = test.DualSourceBlend;
        setup.InitializeOutputs = true;
        setup.IndexedOutputs = test.IndexedOutputs;
        setup.EditAttributeUsage = [&test](Translation::AttributeUsage &usage) {
            usage.UsedOutputAttributes = test.UsedOutputs;
            usage.OutputComponentsExact = test.Exact;
            usage.OutputComponentsToInitialize.reset();
            // Without this check the -1 of a row with no marked component would be cast to a huge
            // index.
            if (test.ExactComponent >= 0) {
                usage.OutputComponentsToInitialize.set(static_cast<size_t>(test.ExactComponent));
            }
            usage.PassthroughAttributes = test.Passthrough;
            usage.NextStageInputsPerPatch = test.PerPatch;
            usage.NextStageInputsKnown = false;
        };
        EmittedShader emitted("EXIT\n", setup);
        EXPECT_EQ(emitted.Dump(), std::string(test.Ir) + "MarkLabel L0\nReturn\n");
        EXPECT_EQ(emitted.InitializationOperations, static_cast<int>(count_of(test.Ir, "\n")));
    }
}

// Functions that are not of kind User are left out and take no number; the others are
// numbered by address, whatever order the decoder found them in.
TEST(ShaderEmission, FunctionsAreNumberedByAddress)
{
    const char *source = R"(
        CAL third
        CAL first
        EXIT
first:  CAL second
        RET
second: RET
third:  RET
)";
    AssembledShader shader = MaxwellAssembler::Assemble(source);
    AssembledGpuAccessor accessor(shader);
    Translation::TranslatorContext translator(EmissionDefinitions({}), accessor,
                                              {Translation::TargetLanguage::Spirv,
                                               Translation::TargetGraphicsApi::Vulkan,
                                               Translation::TranslationFlags::None},
                                              0);
    Decoders::DecodedProgram &program = translator.Program();
    Decoders::DecodedFunction &second = *program.GetFunctionByAddress(shader.Label("second"));
    // This has to come after decoding, which creates the function, and before EmitShader, which
    // hands out the numbers.
    second.Type = Decoders::DecodedFunctionKind::Dropped;
    IntermediateRepresentation::IrArena arena;
    Translation::ResourceManager resources(ShaderStage::Compute, accessor,
                                           Translation::ResourceReservations(false, false));
    // Starting at -1 shows that the 0 expected afterwards was written by EmitShader.
    int initialization = -1;
    const auto functions =
        ShaderEmission::EmitShader(translator, resources, false, true, initialization, program);

    ASSERT_EQ(functions.size(), 3u);
    EXPECT_EQ(initialization, 0);
    EXPECT_EQ(second.Id, -1);
    std::vector<uint64_t> numbered;
    for (const Decoders::DecodedFunction *function : program.FunctionsWithId) {
        numbered.push_back(function->Address);
        EXPECT_EQ(function->Id, static_cast<int32_t>(numbered.size() - 1));
    }
    EXPECT_THAT(numbered, ElementsAre(0, shader.Label("first"), shader.Label("third")));
    // With second dropped, the entry is 0, first is 1 and third is 2. The entry calls third before
    // first, hence Call 2 ahead of Call 1. The returned functions are indexed by the same numbers,
    // and a new label follows each call because the call ends its block.
    EXPECT_EQ(IntermediateRepresentation::IrDump::Format(functions[0]), "MarkLabel L0\n"
                                                                        "Call 2\n"
                                                                        "MarkLabel L1\n"
                                                                        "Call 1\n"
                                                                        "MarkLabel L2\n"
                                                                        "Return\n");
    // The call of the dropped function emits nothing.
    EXPECT_EQ(IntermediateRepresentation::IrDump::Format(functions[1]), "MarkLabel L0\n"
                                                                        "MarkLabel L1\n"
                                                                        "Return\n");
}

} // namespace
