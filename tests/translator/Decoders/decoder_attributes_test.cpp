// The features, attributes and clip distances that decoding records.
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

#include <bitset>
#include <set>

namespace
{

using namespace Corvane::Graphics::Shader;
using Corvane::Graphics::Shader::Testing::DecodedShader;
using Translation::FeatureFlags;

// Each row is decoded as a compute program of its own, and the whole flag set is compared, so an
// unexpected extra feature fails as much as a missing one.
TEST(DecoderAttributes, InstructionsThatSetFeatures)
{
    // Writes and atomics on global memory or images count as Store; plain loads such as LDG, and
    // also ST, record nothing. The .B suffix adds Bindless for TEX, TLD, TXQ, SULD and SUST, but
    // not for SUATOM or SURED, which report Store alone.
    const struct {
        const char *Instruction;
        FeatureFlags Features;
    } cases[] = {
        {"ATOM R0, R1, R2", FeatureFlags::Store},
        {"ATOM.CAS R0, R1, R2", FeatureFlags::Store},
        {"RED R0, R1", FeatureFlags::Store},
        {"STG R0, R1", FeatureFlags::Store},
        {"SUATOM.B R0, R1, R2, R3", FeatureFlags::Store},
        {"SUATOM R0, R1, R2", FeatureFlags::Store},
        {"SUATOM.B2 R0, R1, R2, R3", FeatureFlags::Store},
        {"SUATOM.CAS.B R0, P0, R1, R2, R3", FeatureFlags::Store},
        {"SUATOM.CAS R0, P0, R1, R2", FeatureFlags::Store},
        {"SURED.B R0, R1, R2", FeatureFlags::Store},
        {"SURED R0, R1", FeatureFlags::Store},
        {"SUST.D.B R0, R1, R2", FeatureFlags::Store | FeatureFlags::Bindless},
        {"SUST.D R0, R1", FeatureFlags::Store},
        {"SUST.B R0, R1, R2", FeatureFlags::Store | FeatureFlags::Bindless},
        {"SUST R0, R1", FeatureFlags::Store},
        {"ATOMS R0, R1, R2", FeatureFlags::SharedMemory},
        {"ATOMS.CAS R0, R1, R2", FeatureFlags::SharedMemory},
        {"LDS R0, R1", FeatureFlags::SharedMemory},
        {"STS R0, R1", FeatureFlags::SharedMemory},
        {"LDL R0, R1", FeatureFlags::LocalMemory},
        {"STL R0, R1", FeatureFlags::LocalMemory},
        {"SHFL R0, P0, R1, R2, R3", FeatureFlags::Shuffle},
        {"TEX.B R0, P0, R1, R2", FeatureFlags::Bindless},
        {"TLD.B R0, P0, R1, R2", FeatureFlags::Bindless},
        {"TXQ.B R0, R1", FeatureFlags::Bindless},
        {"SULD.B R0, P0, R1, R2", FeatureFlags::Bindless},
        {"SULD R0, P0, R1", FeatureFlags::None},
        {"ST R0, R1", FeatureFlags::None},
        {"LD R0, R1", FeatureFlags::None},
        {"LDG R0, R1", FeatureFlags::None},
        {"TEX R0, P0, R1, R2", FeatureFlags::None},
    };
    for (const auto &[instruction, features] : cases) {
        const DecodedShader decoded(std::string(instruction) + "\nEXIT");
        EXPECT_EQ(decoded.Program.UsedFeatures, features) << instruction;
    }
}

// The attribute accesses of ALD, AST and IPA, in the stages where they count.
TEST(DecoderAttributes, FixedFunctionAttributesSetFeatures)
{
    // The same offset can count in one stage and not in another, and reads differ from writes. A
    // layer write at 0x64 counts for vertex but not for fragment or compute, while a viewport
    // index write at 0x68 also counts for compute. Reading 0x64 counts when tessellation control
    // loads it as an output with ALD.O, not for a plain vertex ALD. 0x2BC is still a
    // fixed-function attribute, but 0x2C0, the first clip distance, is not.
    const struct {
        const char *Instruction;
        ShaderStage Stage;
        FeatureFlags Features;
    } cases[] = {
        {"ALD.Offset=0x280 R0, RZ", ShaderStage::Vertex, FeatureFlags::FixedFuncAttr},
        {"ALD.Offset=0x2BC R0, RZ", ShaderStage::Fragment, FeatureFlags::FixedFuncAttr},
        {"ALD.Offset=0x2C0 R0, RZ", ShaderStage::Fragment, FeatureFlags::None},
        {"ALD.Offset=0x2E8 R0, RZ", ShaderStage::Geometry, FeatureFlags::FixedFuncAttr},
        {"IPA.Offset=0x39C R0, RZ, RZ, RZ", ShaderStage::Fragment, FeatureFlags::FixedFuncAttr},
        {"AST.Offset=0x280 R0, RZ, RZ", ShaderStage::Vertex, FeatureFlags::None},
        {"IPA.Offset=0x70 R0, RZ, RZ, RZ", ShaderStage::Fragment, FeatureFlags::FragCoordXY},
        {"IPA.Offset=0x74 R0, RZ, RZ, RZ", ShaderStage::Fragment, FeatureFlags::FragCoordXY},
        {"ALD.Offset=0x70 R0, RZ", ShaderStage::Vertex, FeatureFlags::None},
        {"ALD.Offset=0x2F8 R0, RZ", ShaderStage::Vertex, FeatureFlags::InstanceId},
        {"ALD.Offset=0x2F8 R0, RZ", ShaderStage::Geometry, FeatureFlags::None},
        {"AST.Offset=0x64 R0, RZ, RZ", ShaderStage::Vertex, FeatureFlags::RtLayer},
        {"AST.Offset=0x64 R0, RZ, RZ", ShaderStage::Fragment, FeatureFlags::None},
        {"AST.Offset=0x64 R0, RZ, RZ", ShaderStage::Compute, FeatureFlags::None},
        {"ALD.Offset=0x64 R0, RZ", ShaderStage::Vertex, FeatureFlags::None},
        {"ALD.O.Offset=0x64 R0, RZ", ShaderStage::TessellationControl, FeatureFlags::RtLayer},
        {"AST.Offset=0x68 R0, RZ, RZ", ShaderStage::Compute, FeatureFlags::ViewportIndex},
        {"AST.Offset=0x68 R0, RZ, RZ", ShaderStage::Fragment, FeatureFlags::None},
        {"AST.Offset=0x3A0 R0, RZ, RZ", ShaderStage::Geometry, FeatureFlags::ViewportMask},
        // Four words from 0x60: 0x60, 0x64 (the layer), 0x68 (the viewport index), 0x6C.
        {"AST.Size=3.Offset=0x60 R0, RZ, RZ", ShaderStage::Geometry,
         FeatureFlags::RtLayer | FeatureFlags::ViewportIndex},
    };
    for (const auto &[instruction, stage, features] : cases) {
        const DecodedShader decoded(std::string(instruction) + "\nEXIT", stage);
        EXPECT_EQ(decoded.Program.UsedFeatures, features) << instruction;
    }
}

TEST(DecoderAttributes, ClipDistancesWrittenInTheVertexPipeline)
{
    // The bit of a clip distance is (offset - 0x2C0) / 4: 0x2C4 gives bit 1 or 0x02, and 0x2DC
    // gives bit 7 or 0x80. Size is one less than the number of words, so Size=3 from 0x2D0 sets
    // bits 4 to 7, and Size=1 from 0x2BC reaches just 0x2C0, bit 0. The offset 0x2C2 is not on a
    // word boundary and sets nothing, and neither does a read.
    const struct {
        const char *Instruction;
        ShaderStage Stage;
        uint8_t Written;
    } cases[] = {
        {"AST.Offset=0x2C4 R0, RZ, RZ", ShaderStage::Vertex, 0x02},
        {"AST.Offset=0x2C4 R0, RZ, RZ", ShaderStage::Fragment, 0},
        {"AST.Offset=0x2C4 R0, RZ, RZ", ShaderStage::Compute, 0},
        {"AST.Offset=0x2DC R0, RZ, RZ", ShaderStage::TessellationControl, 0x80},
        {"AST.Size=3.Offset=0x2D0 R0, RZ, RZ", ShaderStage::TessellationEvaluation, 0xF0},
        {"AST.Size=1.Offset=0x2BC R0, RZ, RZ", ShaderStage::Geometry, 0x01},
        {"AST.Offset=0x2C2 R0, RZ, RZ", ShaderStage::Vertex, 0},
        {"ALD.Offset=0x2C4 R0, RZ", ShaderStage::Vertex, 0},
    };
    for (const auto &[instruction, stage, written] : cases) {
        const DecodedShader decoded(std::string(instruction) + "\nEXIT", stage);
        EXPECT_EQ(decoded.Program.ClipDistancesWritten, written) << instruction;
        // GetIoUsage has to pass the mask on unchanged, so it is compared with the same expected
        // value as the program's own field.
        EXPECT_EQ(decoded.Program.GetIoUsage().ClipDistancesWritten, written) << instruction;
    }
}

TEST(DecoderAttributes, UserAttributesReadAndWritten)
{
    // User attributes start at 0x80 and take 16 bytes each. The attribute is (offset - 0x80) / 16
    // and the component bit (offset - 0x80) / 4, so 0x27C gives 508 / 16 = 31 and 508 / 4 = 127.
    const DecodedShader decoded(R"(
        ALD.Offset=0x84 R0, RZ
        ALD.Size=3.Offset=0x100 R0, RZ
        IPA.Offset=0x27C R0, RZ, RZ, RZ
        AST.Offset=0x90 R0, RZ, RZ
        AST.Size=1.Offset=0x27C R0, RZ, RZ
        ALD.O.Offset=0xA0 R0, RZ
        EXIT
    )",
                                ShaderStage::Geometry);
    const Translation::AttributeUsage &usage = decoded.Program.AttributeUsage;
    // 0x84: attribute 0 component 1; 0x100-0x10C: attribute 8; 0x27C: attribute 31 component 3.
    EXPECT_EQ(usage.UsedInputAttributes, 1u << 0 | 1u << 8 | 1u << 31);
    // With constant offsets, the attributes known individually are the same as those used; an
    // indexed access separates the two masks.
    EXPECT_EQ(usage.IndividualInputAttributes, usage.UsedInputAttributes);
    // The 128 bits are 32 attributes of 4 components. The four words from 0x100 set bits 32 to 35,
    // as (0x100 - 0x80) / 4 = 32.
    std::bitset<128> components;
    components.set(1).set(32).set(33).set(34).set(35).set(127);
    EXPECT_EQ(usage.UsedInputComponents, components);
    // 0x90: attribute 1; 0x27C: attribute 31 (0x280 lies past the user attributes); 0xA0 by
    // an ALD of an output: attribute 2.
    EXPECT_EQ(usage.UsedOutputAttributes, 1u << 1 | 1u << 2 | 1u << 31);
    // The map handed on describes the outputs; the attributes that were read do not appear in it.
    EXPECT_EQ(decoded.Program.GetIoUsage().UserDefinedMap, usage.UsedOutputAttributes);
    EXPECT_FALSE(decoded.Definitions.IndexedInputAccess());
    EXPECT_FALSE(decoded.Definitions.IndexedOutputAccess());
}

TEST(DecoderAttributes, PerPatchAttributes)
{
    // Per-patch attributes are numbered from 0x18 in steps of 16 bytes: 0x38 gives (0x38 - 0x18) /
    // 16 = 2, and 0x1FC gives 484 / 16 = 30, rounded down. The write at 0x200 lies past the range
    // and adds no entry.
    const DecodedShader decoded(R"(
        ALD.P.Offset=0x18 R0, RZ
        ALD.P.Size=1.Offset=0x1FC R0, RZ
        AST.P.Offset=0x38 R0, RZ, RZ
        AST.P.Offset=0x200 R0, RZ, RZ
        EXIT
    )",
                                ShaderStage::TessellationControl);
    const Translation::AttributeUsage &usage = decoded.Program.AttributeUsage;
    EXPECT_EQ(usage.UsedInputAttributesPerPatch, (std::set<int>{0, 30}));
    EXPECT_EQ(usage.UsedOutputAttributesPerPatch, std::set<int>{2});
    // Accesses with the patch flag are kept in their own sets and must not leak into the ordinary
    // attribute masks.
    EXPECT_EQ(usage.UsedInputAttributes, 0u);
    EXPECT_EQ(usage.UsedOutputAttributes, 0u);
}

// An access at offset 0 through an index register, or an IPA with its index bit, reaches any
// user attribute of its direction.
TEST(DecoderAttributes, IndexedAccessMarksAllUserAttributes)
{
    // The index register's value is unknown while decoding, so attributes 0 to 15 are marked
    // together: 16 attribute bits, and 16 * 4 = 64 component bits. The individual mask stays empty
    // because no attribute was named.
    const DecodedShader load("ALD R0, R5\nEXIT", ShaderStage::Geometry);
    EXPECT_EQ(load.Program.AttributeUsage.UsedInputAttributes, 0xFFFFu);
    EXPECT_EQ(load.Program.AttributeUsage.UsedInputComponents, std::bitset<128>(~0ull));
    EXPECT_EQ(load.Program.AttributeUsage.IndividualInputAttributes, 0u);
    EXPECT_TRUE(load.Definitions.IndexedInputAccess());
    EXPECT_FALSE(load.Definitions.IndexedOutputAccess());

    // A store marks the output direction alone; the input mask and the input flag stay untouched.
    const DecodedShader store("AST R0, R5, RZ\nEXIT", ShaderStage::Vertex);
    EXPECT_EQ(store.Program.AttributeUsage.UsedOutputAttributes, 0xFFFFu);
    EXPECT_EQ(store.Program.AttributeUsage.UsedInputAttributes, 0u);
    EXPECT_TRUE(store.Definitions.IndexedOutputAccess());
    EXPECT_FALSE(store.Definitions.IndexedInputAccess());

    // For IPA the index bit decides by itself: the offset here is 0x80, not 0, and the access
    // still counts as indexed.
    const DecodedShader interpolation("IPA.Idx.Offset=0x80 R0, R5, RZ, RZ\nEXIT",
                                      ShaderStage::Fragment);
    EXPECT_EQ(interpolation.Program.AttributeUsage.UsedInputAttributes, 0xFFFFu);
    EXPECT_TRUE(interpolation.Definitions.IndexedInputAccess());

    // Through RZ, or with the patch flag, offset 0 is an ordinary offset below the user
    // attributes.
    for (const char *source : {"ALD R0, RZ\nEXIT", "ALD.P R0, R5\nEXIT"}) {
        // Both sources lack one of the two conditions: the first has no real index register, and
        // the second has one but carries the patch flag.
        const DecodedShader decoded(source, ShaderStage::Geometry);
        EXPECT_EQ(decoded.Program.AttributeUsage.UsedInputAttributes, 0u) << source;
        EXPECT_FALSE(decoded.Definitions.IndexedInputAccess()) << source;
    }
}

TEST(DecoderAttributes, IoUsageGathersTheProgramsOutputs)
{
    // Each store feeds a different field of the result: 0x64 the layer feature, 0x2C0 clip
    // distance bit 0, and 0xB0 user attribute (0xB0 - 0x80) / 16 = 3. The LDS shows that features
    // unrelated to outputs are reported along with them.
    const DecodedShader decoded(R"(
        AST.Offset=0x64 R0, RZ, RZ
        AST.Offset=0x2C0 R0, RZ, RZ
        AST.Offset=0xB0 R0, RZ, RZ
        LDS R0, R1
        EXIT
    )",
                                ShaderStage::Vertex);
    const Translation::IoUsage usage = decoded.Program.GetIoUsage();
    EXPECT_EQ(usage.UsedFeatures, FeatureFlags::RtLayer | FeatureFlags::SharedMemory);
    EXPECT_EQ(usage.ClipDistancesWritten, 0x01);
    EXPECT_EQ(usage.UserDefinedMap, 1u << 3);
}

} // namespace
