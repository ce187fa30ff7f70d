// The attribute and barrier emitters on assembled programs of every graphics stage: attribute
// loads and stores by constant and register offsets, interpolation, vertex emission and the
// barriers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/translated_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::IsEmpty;

// One program and the operations it must produce. The table below is run three times: against Ir
// by ExpectEmits, and through the GLSL and SPIR-V translations, where Ir plays no part.
struct EmitCase {
    const char *Name;
    ShaderStage Stage;
    // In the table this is a single instruction, without the EXIT that ExpectEmits adds. Size=3
    // asks for four words and Size=1 for two, and Vertex is the number of the register holding the
    // vertex index. A load stops before RZ, which is register 255, so Size=3 into R254 gives one
    // word.
    const char *Source;
    // User attributes are variable 37 with a location and a component. Offset 0x84 lies 4 bytes
    // past 0x80, so the location is 4 >> 4 = 0 and the component (4 >> 2) & 3 = 1. A register
    // offset has the same sums as operations: r2 = 0x94 gives 0x14, location 1, component 1. In a
    // geometry shader the vertex index stands between the two. User words per patch count from
    // 0x18, so 0x1FC gives 0x1E4, location 30, component 1. Float constants appear as their bits,
    // 0x3F800000 being 1.0.
    const char *Ir;
};

// The operations after the prologue, up to the return of EXIT.
std::string Body(const std::string &dump)
{
    const std::string start = "MarkLabel L0\n";
    const std::string end = "Return\n";
    // Both markers have to be in the dump. Cutting off the prologue does not renumber the
    // temporaries: in the table they start at %1 for the vertex cases and at %0 for the other
    // stages.
    const size_t from = dump.find(start) + start.size();
    // Searching from the end finds the Return of the final EXIT and keeps an earlier one in the
    // text. An instruction that emits nothing leaves an empty string, as DEPBAR does.
    return dump.substr(from, dump.rfind(end) - from);
}

void ExpectEmits(const EmitCase &test, const EmissionSetup &base = {})
{
    SCOPED_TRACE(test.Name);
    EmissionSetup setup = base;
    // The stage of the case replaces the one in base, so base only supplies the other state.
    // Working on a copy leaves the caller's setup unchanged for the next case.
    setup.Stage = test.Stage;
    // The added EXIT produces the Return that Body looks for.
    EmittedShader emitted(std::string(test.Source) + "\nEXIT\n", setup);
    EXPECT_EQ(Body(emitted.Dump()), test.Ir);
    EXPECT_THAT(emitted.Violations(), IsEmpty());
}

// Variables by number: 3 BaseInstance, 5 ClipDistance, 9 FragmentCoord, 17 InstanceIndex,
// 18 InvocationId, 23 Position, 24 PrimitiveId, 31 TessellationCoord, 33 TessellationLevelOuter,
// 37 UserDefined, 39 VertexIndex.
const EmitCase Cases[] = {
    {"ALD.128 of a user attribute loads its four components", ShaderStage::Vertex,
     "ALD.Offset=0x80.Size=3 R4, RZ",
     "%1 = Load Input 37, 0, 0\n"
     "r4 = Copy %1\n"
     "%2 = Load Input 37, 0, 1\n"
     "r5 = Copy %2\n"
     "%3 = Load Input 37, 0, 2\n"
     "r6 = Copy %3\n"
     "%4 = Load Input 37, 0, 3\n"
     "r7 = Copy %4\n"},
    {"ALD into R254 loads one word", ShaderStage::Vertex, "ALD.Offset=0x80.Size=3 R254, RZ",
     "%1 = Load Input 37, 0, 0\n"
     "r254 = Copy %1\n"},
    {"ALD of 0x84 loads component 1 of user attribute 0", ShaderStage::Vertex,
     "ALD.Offset=0x84 R0, RZ",
     "%1 = Load Input 37, 0, 1\n"
     "r0 = Copy %1\n"},
    {"ALD by register offset computes location and component per word", ShaderStage::Vertex,
     "ALD.Size=1 R4, R2",
     "%1 = Add r2, -128\n"
     "%2 = ShiftRightU32 %1, 4\n"
     "%3 = ShiftRightU32 %1, 2\n"
     "%4 = BitwiseAnd %3, 3\n"
     "%5 = Load Input 37, %2, %4\n"
     "r4 = Copy %5\n"
     "%6 = Add r2, -124\n"
     "%7 = ShiftRightU32 %6, 4\n"
     "%8 = ShiftRightU32 %6, 2\n"
     "%9 = BitwiseAnd %8, 3\n"
     "%10 = Load Input 37, %7, %9\n"
     "r5 = Copy %10\n"},
    {"ALD of the vertex id reads the host vertex index", ShaderStage::Vertex,
     "ALD.Offset=0x2FC.Vertex=255 R0, RZ",
     "%1 = Load Input 39\n"
     "r0 = Copy %1\n"},
    {"ALD of the vertex id with a vertex register reads the host vertex index too",
     ShaderStage::Vertex, "ALD.Offset=0x2FC.Vertex=2 R0, RZ",
     "%1 = Load Input 39\n"
     "r0 = Copy %1\n"},
    {"ALD of the instance id subtracts the base instance", ShaderStage::Vertex,
     "ALD.Offset=0x2F8.Vertex=255 R0, RZ",
     "%1 = Load Input 3\n"
     "%2 = Load Input 17\n"
     "%3 = Subtract %2, %1\n"
     "r0 = Copy %3\n"},
    {"ALD of front facing in a vertex shader reads zero", ShaderStage::Vertex,
     "ALD.Offset=0x3FC R0, RZ", "r0 = Copy 0\n"},
    {"AST of texture coordinate 0 writes free user attribute 5", ShaderStage::Vertex,
     "AST.Offset=0x300 R1, RZ, RZ", "Store Output 37, 5, 0, r1\n"},
    {"AST of RZ stores a single zero word", ShaderStage::Vertex,
     "AST.Offset=0x80.Size=3 RZ, RZ, RZ", "Store Output 37, 0, 0, 0\n"},
    {"AST by register offset", ShaderStage::Vertex, "AST.Size=1 R4, R2, RZ",
     "%1 = Add r2, -128\n"
     "%2 = ShiftRightU32 %1, 4\n"
     "%3 = ShiftRightU32 %1, 2\n"
     "%4 = BitwiseAnd %3, 3\n"
     "Store Output 37, %2, %4, r4\n"
     "%5 = Add r2, -124\n"
     "%6 = ShiftRightU32 %5, 4\n"
     "%7 = ShiftRightU32 %5, 2\n"
     "%8 = BitwiseAnd %7, 3\n"
     "Store Output 37, %6, %8, r5\n"},
    {"ALD of the position in a geometry shader is indexed by the vertex", ShaderStage::Geometry,
     "ALD.Offset=0x70.Vertex=3 R0, RZ",
     "%0 = Copy r3\n"
     "%1 = Load Input 23, %0, 0\n"
     "r0 = Copy %1\n"},
    {"ALD of a user attribute in a geometry shader puts the location first", ShaderStage::Geometry,
     "ALD.Offset=0x84.Vertex=3 R0, RZ",
     "%0 = Copy r3\n"
     "%1 = Load Input 37, 0, %0, 1\n"
     "r0 = Copy %1\n"},
    {"ALD of the primitive id takes no vertex", ShaderStage::Geometry,
     "ALD.Offset=0x60.Vertex=3 R0, RZ",
     "%0 = Load Input 24\n"
     "r0 = Copy %0\n"},
    {"OUT with emit and cut", ShaderStage::Geometry, "OUT.Bits(39,2)=3 R0, RZ, RZ",
     "EmitVertex\n"
     "EndPrimitive\n"},
    {"OUT with cut only", ShaderStage::Geometry, "OUT.Bits(40,1)=1 R0, RZ, 0", "EndPrimitive\n"},
    {"AST of the position in a tessellation control shader indexes by invocation",
     ShaderStage::TessellationControl, "AST.Offset=0x70 R1, RZ, RZ",
     "%0 = Load Input 18\n"
     "Store Output 23, %0, 0, r1\n"},
    {"AST of the viewport mask in a tessellation control shader indexes by invocation",
     ShaderStage::TessellationControl, "AST.Offset=0x3A0 R1, RZ, RZ",
     "%0 = Load Input 18\n"
     "Store Output 41, %0, 0, r1\n"},
    {"ALD of an output in a tessellation control shader indexes by invocation",
     ShaderStage::TessellationControl, "ALD.O.Offset=0x80 R0, RZ",
     "%0 = Load Input 18\n"
     "%1 = Load Output 37, 0, %0, 0\n"
     "r0 = Copy %1\n"},
    {"AST by register offset in a tessellation control shader", ShaderStage::TessellationControl,
     "AST R4, R2, RZ",
     "%0 = Add r2, -128\n"
     "%1 = ShiftRightU32 %0, 4\n"
     "%2 = ShiftRightU32 %0, 2\n"
     "%3 = BitwiseAnd %2, 3\n"
     "%4 = Load Input 18\n"
     "Store Output 37, %4, %1, %3, r4\n"},
    {"AST per patch of the last user word", ShaderStage::TessellationControl,
     "AST.P.Offset=0x1FC R1, RZ, RZ", "Store OutputPerPatch 37, 30, 1, r1\n"},
    {"AST per patch beyond the user words stores nothing", ShaderStage::TessellationControl,
     "AST.P.Offset=0x200 R1, RZ, RZ", ""},
    {"ALD of the tessellation coordinate as output reads the input",
     ShaderStage::TessellationEvaluation, "ALD.O.Offset=0x2F0 R0, RZ",
     "%0 = Load Input 31, 0\n"
     "r0 = Copy %0\n"},
    {"ALD of a user attribute in a tessellation evaluation shader",
     ShaderStage::TessellationEvaluation, "ALD.Offset=0x84.Vertex=1 R0, RZ",
     "%0 = Copy r1\n"
     "%1 = Load Input 37, 0, %0, 1\n"
     "r0 = Copy %1\n"},
    {"ALD per patch of the outer tessellation level", ShaderStage::TessellationEvaluation,
     "ALD.P.Offset=0x4 R0, RZ",
     "%0 = Load InputPerPatch 33, 1\n"
     "r0 = Copy %0\n"},
    {"IPA of the fragment x divides by the render scale", ShaderStage::Fragment,
     "IPA.Offset=0x70 R0, RZ, RZ, RZ",
     "%0 = Load Input 9, 0\n"
     "%1 = Load ConstantBuffer 0, 5, 0\n"
     "%2 = Divide.FP32 %0, %1\n"
     "r0 = Copy %2\n"},
    {"IPA of back diffuse w is 1.0 without the multiply", ShaderStage::Fragment,
     "IPA.Offset=0x2AC.Mode=1 R0, RZ, R3, RZ", "r0 = Copy 0x3F800000\n"},
    {"IPA of a clip distance is an array element", ShaderStage::Fragment,
     "IPA.Offset=0x2C8 R0, RZ, RZ, RZ",
     "%0 = Load Input 5, 2\n"
     "r0 = Copy %0\n"},
    {"IPA by register index multiplies by w", ShaderStage::Fragment, "IPA.Idx R0, R2, RZ, RZ",
     "%0 = Add r2, -128\n"
     "%1 = ShiftRightU32 %0, 4\n"
     "%2 = ShiftRightU32 %0, 2\n"
     "%3 = BitwiseAnd %2, 3\n"
     "%4 = Load Input 37, %1, %3\n"
     "%5 = Load Input 9, 3\n"
     "%6 = Multiply.FP32 %4, %5\n"
     "r0 = Copy %6\n"},
    {"IPA of front diffuse reads its user attribute", ShaderStage::Fragment,
     "IPA.Offset=0x284 R0, RZ, RZ, RZ",
     "%0 = Load Input 37, 1, 1\n"
     "r0 = Copy %0\n"},
    {"AST in a fragment shader stores nothing", ShaderStage::Fragment, "AST.Offset=0x80 R1, RZ, RZ",
     ""},
    {"ALD of the position in a fragment shader reads the fragment coordinate",
     ShaderStage::Fragment, "ALD.Offset=0x70 R0, RZ",
     "%0 = Load Input 9, 0\n"
     "r0 = Copy %0\n"},
    {"AL2P adds the offset", ShaderStage::Compute, "AL2P.Bits(20,11)=0x10 R0, R1",
     "%0 = Add r1, 16\n"
     "r0 = Copy %0\n"},
    {"ISBERD copies", ShaderStage::Compute, "ISBERD R0, R1", "r0 = Copy r1\n"},
    {"BAR sync", ShaderStage::Compute, "BAR RZ, PT", "Barrier\n"},
    {"BAR arrive emits nothing", ShaderStage::Compute, "BAR.Bits(32,3)=1 RZ, PT", ""},
    {"MEMBAR of scope 0", ShaderStage::Compute, "MEMBAR", "GroupMemoryBarrier\n"},
    {"MEMBAR of scope 2", ShaderStage::Compute, "MEMBAR.Bits(8,2)=2", "MemoryBarrier\n"},
    {"DEPBAR emits nothing", ShaderStage::Compute, "DEPBAR", ""},
};

TEST(AttributeEmitters, EmitTheirOperations)
{
    // A failed EXPECT does not end the loop, so one run reports each failing case under its own
    // name.
    for (const EmitCase &test : Cases)
        ExpectEmits(test);
}

// The programs of every stage, translated whole, make GLSL that glslang accepts.
TEST(AttributeEmitters, ProgramsTranslateToAcceptedGlsl)
{
    for (const EmitCase &test : Cases) {
        SCOPED_TRACE(test.Name);
        EmissionSetup setup;
        setup.Stage = test.Stage;
        // The source goes in as it stands in the table, without the EXIT line that ExpectEmits
        // appends.
        EXPECT_TRUE(TranslatesToAcceptedGlsl(test.Source, setup));
    }
}

// The same programs translated whole into our own SPIR-V, with the outputs they write set up
// first (by location and component also when the outputs are indexed), pass spirv-val.
TEST(AttributeEmitters, ProgramsTranslateToValidSpirv)
{
    // Matching text in Ir does not show whether the operations form a valid module, for example
    // whether the order of the indices fits the declared variable, so the same cases are validated
    // here.
    for (const EmitCase &test : Cases) {
        SCOPED_TRACE(test.Name);
        EmissionSetup setup;
        setup.Stage = test.Stage;
        EXPECT_TRUE(TranslatesToValidSpirv(test.Source, setup));
    }
}

// The outputs a tessellation control shader initialises are indexed by location first, then by
// invocation, as its attribute loads and stores are.
TEST(AttributeEmitters, TessellationControlOutputsTranslateToValidModules)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::TessellationControl;
    // One program loads a variable that has a location, the user attribute at 0x80; the other
    // stores one that has none, the position at 0x70.
    for (const char *source : {"ALD.O.Offset=0x80 R0, RZ", "AST.Offset=0x70 R1, RZ, RZ"}) {
        SCOPED_TRACE(source);
        EXPECT_TRUE(TranslatesToValidSpirv(source, setup));
    }
}

// The four cases share one setup with all three settings on. A setting that does not concern a
// case must leave no trace in its text: the primitive id cases show neither a flip nor a multiply
// by w.
TEST(AttributeEmitters, FollowTheGraphicsState)
{
    EmissionSetup setup;
    // The first case reads this attribute at 0x94, which is 0x14 past 0x80: location 1, component
    // 1. Its load is multiplied by w although only X is set here. The clamp to 0 and 1.0 comes
    // after both multiplies, as a clamp before them would not bound the final value.
    setup.ImapTypes[1].X = Translation::PixelImap::Perspective;
    // The id is shifted right by one, so 6 and 7 both read as 3, for IPA in a fragment shader and
    // for ALD in a geometry shader.
    setup.GraphicsState.HalvePrimitiveId = true;
    // The render scale is divided out before the subtraction. With y = 100, scale 2 and height 720
    // the result is 720 - 100 / 2 = 670; the other order would give 310.
    setup.GraphicsState.FlipFragCoordY = true;
    const EmitCase cases[] = {
        {"a perspective user attribute in mode 1 with saturation is value times w times Rb",
         ShaderStage::Fragment, "IPA.Offset=0x94.Mode=1.Sat R0, RZ, R3, RZ",
         "%0 = Load Input 37, 1, 1\n"
         "%1 = Load Input 9, 3\n"
         "%2 = Multiply.FP32 %0, %1\n"
         "%3 = Multiply.FP32 %2, r3\n"
         "%4 = Clamp.FP32 %3, 0, 0x3F800000\n"
         "r0 = Copy %4\n"},
        {"the fragment y is flipped within the viewport height", ShaderStage::Fragment,
         "IPA.Offset=0x74 R0, RZ, RZ, RZ",
         "%0 = Load Input 9, 1\n"
         "%1 = Load ConstantBuffer 0, 5, 0\n"
         "%2 = Divide.FP32 %0, %1\n"
         "%3 = Load ConstantBuffer 0, 3, 1\n"
         "%4 = Subtract.FP32 %3, %2\n"
         "r0 = Copy %4\n"},
        {"halved primitive ids", ShaderStage::Fragment, "IPA.Offset=0x60 R0, RZ, RZ, RZ",
         "%0 = Load Input 24\n"
         "%1 = ShiftRightS32 %0, 1\n"
         "r0 = Copy %1\n"},
        {"halved primitive ids of ALD", ShaderStage::Geometry, "ALD.Offset=0x60.Vertex=255 R0, RZ",
         "%0 = Load Input 24\n"
         "%1 = ShiftRightS32 %0, 1\n"
         "r0 = Copy %1\n"},
    };
    for (const EmitCase &test : cases)
        ExpectEmits(test, setup);
}

// A fixed-function varying that finds no free user attribute and that the attribute map does not
// declare either would read zero or lose its writes; the job fails instead.
TEST(AttributeEmitters, UndeclaredFixedFunctionVaryingFailsTheJob)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Fragment;
    EXPECT_THROW(
        {
            try {
                // The loads at 0x80 and 0x90 take user attributes 0 and 1. Texture coordinate 0 at
                // 0x300 has ordinal 5, and 0x390 lies nine steps of 16 bytes further, which makes
                // ordinal 14. Counted over the attributes still free, which begin at 2, that would
                // be attribute 16, and the translation finds none.
                EmittedShader emitted("IPA.Offset=0x80 R0, RZ, RZ, RZ\n"
                                      "IPA.Offset=0x90 R1, RZ, RZ, RZ\n"
                                      "IPA.Offset=0x390 R2, RZ, RZ, RZ\nEXIT\n",
                                      setup);
            } catch (const IndexOutOfRangeException &e) {
                EXPECT_STREQ(e.what(), "Fixed-function attribute offset \"0x390\" has no free "
                                       "user attribute and lies beyond the declared attributes.");
                // Thrown on so that EXPECT_THROW sees it: the catch checks the message, the macro
                // the type. If nothing is thrown, the catch is skipped and the macro reports the
                // failure.
                throw;
            }
        },
        IndexOutOfRangeException);
    // With a free user attribute the same varying is moved there: ordinal 14 is attribute 14.
    setup.Stage = ShaderStage::Fragment;
    // The same load alone: no user attribute is taken, so the free ones count from 0 and the
    // ordinal is the location itself.
    EmittedShader emitted("IPA.Offset=0x390 R2, RZ, RZ, RZ\nEXIT\n", setup);
    EXPECT_EQ(Body(emitted.Dump()), "%0 = Load Input 37, 14, 0\nr2 = Copy %0\n");
}

} // namespace
