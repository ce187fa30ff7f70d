// The instruction generators: which SPIR-V instructions each IR instruction becomes, on which
// types, and when float results are kept from contraction.
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

constexpr AggregateType FP32 = AggregateType::FP32;
constexpr AggregateType FP64 = AggregateType::FP64;
constexpr AggregateType S32 = AggregateType::S32;
constexpr AggregateType U32 = AggregateType::U32;
constexpr AggregateType Bool = AggregateType::Bool;

struct Case {
    const char *name;
    Instruction inst;
    std::vector<AggregateType> sources; // read from locals of these types
    AggregateType destination;
    // Matches the disassembly, with %float, %double, %int, %uint and %bool for the ids of
    // those types.
    const char *pattern;
    // The last source is the constant 2 instead of a local.
    bool constantLastSource = false;
};

// The disassembly with the ids of the scalar types named.
std::string NameScalarTypes(std::string text)
{
    const std::pair<const char *, const char *> types[] = {{"OpTypeFloat 32", "%float"},
                                                           {"OpTypeFloat 64", "%double"},
                                                           {"OpTypeInt 32 1", "%int"},
                                                           {"OpTypeInt 32 0", "%uint"},
                                                           {"OpTypeBool", "%bool"}};
    for (auto [declaration, name] : types) {
        std::smatch match;
        if (!std::regex_search(text, match,
                               std::regex("(%\\d+) = " + std::string(declaration) + "\n")))
            continue;
        text = std::regex_replace(text, std::regex(match[1].str() + "\\b"), name);
    }
    return text;
}

// destination = inst(sources...) in a compute shader, disassembled with named scalar types.
std::string Generate(const Case &test, TranslationInputs &translation, bool forcePrecise = false)
{
    ProgramBuilder builder;
    std::vector<IAstNode *> sources;
    for (AggregateType type : test.sources)
        sources.push_back(builder.Local(type));
    if (test.constantLastSource)
        sources.back() = ProgramBuilder::Constant(2);
    AstOperation *operation = ProgramBuilder::Operation(test.inst, sources);
    operation->ForcePrecise = forcePrecise;
    builder.Assign(builder.Local(test.destination), operation);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    return NameScalarTypes(spirv_disassemble(module));
}

TEST(Instructions, GeneratedInstructions)
{
    const Case cases[] = {
        {"float add",
         Instruction::Add | Instruction::FP32,
         {FP32, FP32},
         FP32,
         "OpFAdd %float %\\d+ %\\d+\n"},
        {"integer add", Instruction::Add, {S32, S32}, S32, "OpIAdd %int "},
        {"integer negate", Instruction::Negate, {S32}, S32, "OpSNegate %int "},
        {"integer absolute", Instruction::Absolute, {S32}, S32, "OpExtInst %int %\\d+ SAbs "},
        {"double compare",
         Instruction::CompareLess | Instruction::FP64,
         {FP64, FP64},
         Bool,
         "OpFOrdLessThan %bool "},
        {"integer compare", Instruction::CompareLess, {S32, S32}, Bool, "OpSLessThan %bool "},
        {"unsigned compare",
         Instruction::CompareGreaterU32,
         {U32, U32},
         Bool,
         "OpUGreaterThan %bool "},
        {"logical shift", Instruction::ShiftRightU32, {U32, S32}, U32, "OpShiftRightLogical %int "},
        {"signed most significant bit",
         Instruction::FindMSBS32,
         {S32},
         S32,
         "OpExtInst %uint %\\d+ FindSMsb "},
        {"bit field extract",
         Instruction::BitfieldExtractS32,
         {S32, S32, S32},
         S32,
         "OpBitFieldSExtract %int "},
        {"bit field insert",
         Instruction::BitfieldInsert,
         {S32, S32, S32, S32},
         S32,
         "OpBitFieldInsert %uint "},
        {"high multiply",
         Instruction::MultiplyHighU32,
         {U32, U32},
         U32,
         "OpUMulExtended %\\d+ %\\d+ %\\d+\n%\\d+ = OpCompositeExtract %uint %\\d+ 1\n"},
        {"select",
         Instruction::ConditionalSelect | Instruction::FP32,
         {Bool, FP32, FP32},
         FP32,
         "OpSelect %float "},
        {"conversion", Instruction::ConvertFP32ToU32, {FP32}, U32, "OpConvertFToU %uint "},
        {"widening", Instruction::ConvertFP32ToFP64, {FP32}, FP64, "OpFConvert %double "},
        {"not a number", Instruction::IsNan | Instruction::FP32, {FP32}, Bool, "OpIsNan %bool "},
        {"logical or", Instruction::LogicalOr, {Bool, Bool}, Bool, "OpLogicalOr %bool "},
        {"half pack",
         Instruction::PackHalf2x16,
         {FP32, FP32},
         U32,
         "OpExtInst %uint %\\d+ PackHalf2x16 "},
        {"half unpack",
         Instruction::UnpackHalf2x16,
         {U32},
         FP32,
         "UnpackHalf2x16 %\\d+\n%\\d+ = OpCompositeExtract %float %\\d+ 0\n"},
        {"fused multiply add",
         Instruction::FusedMultiplyAdd | Instruction::FP32,
         {FP32, FP32, FP32},
         FP32,
         "OpExtInst %float %\\d+ Fma "},
        {"clamp", Instruction::ClampU32, {U32, U32, U32}, U32, "OpExtInst %uint %\\d+ UClamp "},
        {"constant index",
         Instruction::VectorExtract,
         {AggregateType::Vector4 | FP32, S32},
         FP32,
         "OpCompositeExtract %float %\\d+ 2\n",
         true},
        {"variable index",
         Instruction::VectorExtract,
         {AggregateType::Vector4 | FP32, S32},
         FP32,
         "OpVectorExtractDynamic %float "},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TranslationInputs translation;
        const std::string text = Generate(test, translation);
        EXPECT_TRUE(std::regex_search(text, std::regex(test.pattern))) << text;
    }
}

TEST(Instructions, FloatResultsAreKeptFromContractionUnlessReducedPrecisionIsAllowed)
{
    struct Precision {
        bool reduced;
        bool precise;
        bool decorated;
    };
    for (const Precision &precision : {Precision{false, false, true}, Precision{true, false, false},
                                       Precision{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << precision.reduced << precision.precise);
        TranslationInputs translation;
        translation.Host.ReducedPrecision = precision.reduced;
        const Case add{"", Instruction::Add | Instruction::FP32, {FP32, FP32}, FP32, ""};
        const std::string text = Generate(add, translation, precision.precise);
        std::smatch result;
        ASSERT_TRUE(std::regex_search(text, result, std::regex("(%\\d+) = OpFAdd ")));
        EXPECT_EQ(CountOf(text, "OpDecorate " + result[1].str() + " NoContraction\n"),
                  precision.decorated ? 1 : 0);
    }
    TranslationInputs translation;
    const Case integer{"", Instruction::Add, {S32, S32}, S32, ""};
    EXPECT_EQ(CountOf(Generate(integer, translation, true), "NoContraction"), 0);
}

TEST(Instructions, ReturnOfAValue)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    builder.Statement(Instruction::Call, {ProgramBuilder::Constant(1)});
    builder.EndFunction();
    AstOperand *value = builder.Local(FP32);
    builder.Statement(Instruction::Return, {value});
    builder.EndFunction(S32);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = NameScalarTypes(spirv_disassemble(module));
    std::smatch cast;
    ASSERT_TRUE(std::regex_search(text, cast, std::regex("(%\\d+) = OpBitcast %int ")));
    EXPECT_EQ(CountOf(text, "OpReturnValue " + cast[1].str() + "\n"), 1);
}

TEST(Instructions, OperationsWithoutAGenerator)
{
    for (Instruction inst : {Instruction::Copy, Instruction::MarkLabel, Instruction::BranchIfTrue,
                             static_cast<Instruction>(0), static_cast<Instruction>(200)}) {
        TranslationInputs translation;
        ProgramBuilder builder;
        builder.Statement(inst);
        EXPECT_THROW(builder.Generate(translation), NotImplementedException);
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
