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

// One row of a generator table. Generate makes a local for each type in sources, applies inst to
// them and assigns the result to a local of type destination, so a row is a whole small program
// and not just an instruction.
struct Case {
    const char *name;
    Instruction inst;
    std::vector<AggregateType> sources; // read from locals of these types
    // The type of the local that takes the result. The generator may produce another type: the
    // logical shift row assigns to a U32 local while its pattern expects OpShiftRightLogical with
    // %int.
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
    // Each declaration is the full text after the equals sign. The search adds a newline to it, so
    // a declaration that merely starts with the same words does not match.
    const std::pair<const char *, const char *> types[] = {{"OpTypeFloat 32", "%float"},
                                                           {"OpTypeFloat 64", "%double"},
                                                           {"OpTypeInt 32 1", "%int"},
                                                           {"OpTypeInt 32 0", "%uint"},
                                                           {"OpTypeBool", "%bool"}};
    // The names are put in one after another, each pass working on the text left by the pass
    // before. A renamed id no longer starts with a digit, so later passes, which look for numeric
    // ids, cannot pick it up again.
    for (auto [declaration, name] : types) {
        std::smatch match;
        // A module declares only the types it uses. A missing one is skipped, because match[1]
        // would hold no id and the pattern built from it would be meaningless.
        if (!std::regex_search(text, match,
                               std::regex("(%\\d+) = " + std::string(declaration) + "\n")))
            continue;
        // The word boundary keeps longer ids intact: with %6 as the float type, %6 becomes %float
        // but %61 stays. The match refers into text, so its id is copied into the pattern before
        // text is assigned; reading match after this statement would be invalid.
        text = std::regex_replace(text, std::regex(match[1].str() + "\\b"), name);
    }
    return text;
}

// destination = inst(sources...) in a compute shader, disassembled with named scalar types.
std::string Generate(const Case &test, TranslationInputs &translation, bool forcePrecise = false)
{
    ProgramBuilder builder;
    // Pointers to the base node type, so that locals and constants can stand side by side in one
    // operand list.
    std::vector<IAstNode *> sources;
    for (AggregateType type : test.sources)
        sources.push_back(builder.Local(type));
    // Replaces the local already made for the last type, which then simply goes unused. The
    // sources list must not be empty here, since back() on an empty vector is undefined. The
    // constant index row relies on the value 2: its pattern ends in the literal index 2 of
    // OpCompositeExtract.
    if (test.constantLastSource)
        sources.back() = ProgramBuilder::Constant(2);
    AstOperation *operation = ProgramBuilder::Operation(test.inst, sources);
    // Set on the node before the module is generated, because the generator reads it while it
    // emits the instruction. Only the contraction test passes true.
    operation->ForcePrecise = forcePrecise;
    // The result has to be assigned somewhere for the operation to be part of the program; a bare
    // node that nothing refers to would never reach the module.
    builder.Assign(builder.Local(test.destination), operation);
    const std::vector<uint8_t> module = builder.Generate(translation);
    // EXPECT and not ASSERT, because the fatal macros of GoogleTest return without a value and so
    // cannot be used in a function that returns a string. An invalid module is therefore reported
    // and still disassembled.
    EXPECT_TRUE(spirv_valid(module));
    return NameScalarTypes(spirv_disassemble(module));
}

// Checks the opcode and mostly the result type as well. Generate has already validated the module,
// so a row fails either on invalid code or on valid code that uses another instruction.
TEST(Instructions, GeneratedInstructions)
{
    // A pattern that ends in a newline fixes the whole operand list, while one that ends in a
    // space fixes only the start of the instruction. The high multiply and half unpack rows span
    // two lines, so the extract must directly follow: high multiply takes member 1 of the pair
    // that OpUMulExtended returns, the upper half, and half unpack takes component 0.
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
        // Fresh inputs for each row, so nothing declared while generating one module can leak into
        // the next.
        TranslationInputs translation;
        const std::string text = Generate(test, translation);
        // The search is not anchored, so the instruction may stand anywhere in the module. The
        // whole disassembly is printed on failure, since the pattern alone would not show what was
        // generated instead.
        EXPECT_TRUE(std::regex_search(text, std::regex(test.pattern))) << text;
    }
}

// Every other generator of the table, on the types the structured program gives its
// operands: the module must be valid (capabilities included).
TEST(Instructions, EveryGeneratorMakesValidCode)
{
    // The type flags are combined with the instruction by OR. Rows without a flag work on
    // integers, Booleans or packed bits, or are conversions, whose names already state both types.
    constexpr Instruction F32 = Instruction::FP32;
    constexpr Instruction F64 = Instruction::FP64;
    // The patterns are empty because the loop below does not read them; a row added here is
    // checked for validity only. One that needs a certain opcode belongs in the table of the test
    // above.
    const Case cases[] = {
        {"add double", Instruction::Add | F64, {FP64, FP64}, FP64, ""},
        {"subtract", Instruction::Subtract, {S32, S32}, S32, ""},
        {"subtract float", Instruction::Subtract | F32, {FP32, FP32}, FP32, ""},
        {"multiply", Instruction::Multiply, {S32, S32}, S32, ""},
        {"multiply double", Instruction::Multiply | F64, {FP64, FP64}, FP64, ""},
        {"divide", Instruction::Divide, {S32, S32}, S32, ""},
        {"divide float", Instruction::Divide | F32, {FP32, FP32}, FP32, ""},
        {"modulo", Instruction::Modulo | F32, {FP32, FP32}, FP32, ""},
        {"negate float", Instruction::Negate | F32, {FP32}, FP32, ""},
        {"absolute double", Instruction::Absolute | F64, {FP64}, FP64, ""},
        {"ceiling", Instruction::Ceiling | F32, {FP32}, FP32, ""},
        {"floor", Instruction::Floor | F64, {FP64}, FP64, ""},
        {"round", Instruction::Round | F32, {FP32}, FP32, ""},
        {"truncate", Instruction::Truncate | F32, {FP32}, FP32, ""},
        {"cosine", Instruction::Cosine | F32, {FP32}, FP32, ""},
        {"sine", Instruction::Sine | F32, {FP32}, FP32, ""},
        {"exponent", Instruction::ExponentB2 | F32, {FP32}, FP32, ""},
        {"logarithm", Instruction::LogarithmB2 | F32, {FP32}, FP32, ""},
        {"reciprocal square root", Instruction::ReciprocalSquareRoot | F32, {FP32}, FP32, ""},
        {"square root", Instruction::SquareRoot | F32, {FP32}, FP32, ""},
        {"minimum", Instruction::Minimum, {S32, S32}, S32, ""},
        {"minimum float", Instruction::Minimum | F32, {FP32, FP32}, FP32, ""},
        {"minimum unsigned", Instruction::MinimumU32, {U32, U32}, U32, ""},
        {"maximum", Instruction::Maximum, {S32, S32}, S32, ""},
        {"maximum double", Instruction::Maximum | F64, {FP64, FP64}, FP64, ""},
        {"maximum unsigned", Instruction::MaximumU32, {U32, U32}, U32, ""},
        {"clamp", Instruction::Clamp, {S32, S32, S32}, S32, ""},
        {"clamp float", Instruction::Clamp | F32, {FP32, FP32, FP32}, FP32, ""},
        {"fused multiply add double",
         Instruction::FusedMultiplyAdd | F64,
         {FP64, FP64, FP64},
         FP64,
         ""},
        {"bit count", Instruction::BitCount, {S32}, S32, ""},
        {"bit reverse", Instruction::BitfieldReverse, {S32}, S32, ""},
        {"bit field extract unsigned", Instruction::BitfieldExtractU32, {U32, S32, S32}, U32, ""},
        {"and", Instruction::BitwiseAnd, {S32, S32}, S32, ""},
        {"or", Instruction::BitwiseOr, {S32, S32}, S32, ""},
        {"exclusive or", Instruction::BitwiseExclusiveOr, {S32, S32}, S32, ""},
        {"not", Instruction::BitwiseNot, {S32}, S32, ""},
        {"shift left", Instruction::ShiftLeft, {S32, S32}, S32, ""},
        {"arithmetic shift", Instruction::ShiftRightS32, {S32, S32}, S32, ""},
        {"least significant bit", Instruction::FindLSB, {S32}, S32, ""},
        {"unsigned most significant bit", Instruction::FindMSBU32, {U32}, S32, ""},
        {"high multiply signed", Instruction::MultiplyHighS32, {S32, S32}, S32, ""},
        {"logical and", Instruction::LogicalAnd, {Bool, Bool}, Bool, ""},
        {"logical exclusive or", Instruction::LogicalExclusiveOr, {Bool, Bool}, Bool, ""},
        {"logical not", Instruction::LogicalNot, {Bool}, Bool, ""},
        {"compare equal float", Instruction::CompareEqual | F32, {FP32, FP32}, Bool, ""},
        {"compare not equal", Instruction::CompareNotEqual, {S32, S32}, Bool, ""},
        {"compare greater", Instruction::CompareGreater | F64, {FP64, FP64}, Bool, ""},
        {"compare greater or equal", Instruction::CompareGreaterOrEqual, {S32, S32}, Bool, ""},
        {"compare less or equal", Instruction::CompareLessOrEqual | F32, {FP32, FP32}, Bool, ""},
        {"unsigned greater or equal", Instruction::CompareGreaterOrEqualU32, {U32, U32}, Bool, ""},
        {"unsigned less or equal", Instruction::CompareLessOrEqualU32, {U32, U32}, Bool, ""},
        {"unsigned less", Instruction::CompareLessU32, {U32, U32}, Bool, ""},
        {"select integer", Instruction::ConditionalSelect, {Bool, S32, S32}, S32, ""},
        {"select double", Instruction::ConditionalSelect | F64, {Bool, FP64, FP64}, FP64, ""},
        {"narrowing", Instruction::ConvertFP64ToFP32, {FP64}, FP32, ""},
        {"float to int", Instruction::ConvertFP32ToS32, {FP32}, S32, ""},
        {"double to int", Instruction::ConvertFP64ToS32, {FP64}, S32, ""},
        {"double to uint", Instruction::ConvertFP64ToU32, {FP64}, U32, ""},
        {"int to float", Instruction::ConvertS32ToFP32, {S32}, FP32, ""},
        {"int to double", Instruction::ConvertS32ToFP64, {S32}, FP64, ""},
        {"uint to float", Instruction::ConvertU32ToFP32, {U32}, FP32, ""},
        {"uint to double", Instruction::ConvertU32ToFP64, {U32}, FP64, ""},
        {"double pack", Instruction::PackDouble2x32, {U32, U32}, FP64, ""},
        {"double unpack", Instruction::UnpackDouble2x32, {FP64}, U32, ""},
        {"not a number double", Instruction::IsNan | F64, {FP64}, Bool, ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TranslationInputs translation;
        // The returned text is dropped on purpose: the check is the spirv_valid expectation inside
        // Generate.
        Generate(test, translation);
    }
}

// Derivative instructions are tied to the fragment stage, so these two cannot go into the tables
// above, whose rows run with default inputs as compute shaders.
TEST(Instructions, DerivativesInAFragmentShader)
{
    for (Instruction inst : {Instruction::Ddx, Instruction::Ddy}) {
        TranslationInputs translation(GraphicsStage().Make());
        const std::string text = Generate(Case{"derivative", inst, {FP32}, FP32, ""}, translation);
        EXPECT_TRUE(std::regex_search(text, std::regex("OpDPd[xy] %float "))) << text;
    }
}

TEST(Instructions, FloatResultsAreKeptFromContractionUnlessReducedPrecisionIsAllowed)
{
    // The first two members are the inputs and decorated is the expected outcome. The decoration
    // is left off in just one of the listed combinations: reduced precision allowed by the host
    // and the operation not marked precise.
    struct Precision {
        bool reduced;
        bool precise;
        bool decorated;
    };
    for (const Precision &precision : {Precision{false, false, true}, Precision{true, false, false},
                                       Precision{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << precision.reduced << precision.precise);
        TranslationInputs translation;
        // Has to be set before Generate is called, which takes the host settings from translation.
        translation.Host.ReducedPrecision = precision.reduced;
        const Case add{"", Instruction::Add | Instruction::FP32, {FP32, FP32}, FP32, ""};
        const std::string text = Generate(add, translation, precision.precise);
        std::smatch result;
        // ASSERT, because the next check builds its search text from the captured id. The match
        // refers into text, which is why the disassembly is kept in a named string.
        ASSERT_TRUE(std::regex_search(text, result, std::regex("(%\\d+) = OpFAdd ")));
        // The count is taken for the id of the addition itself, so a decoration on some other
        // result does not satisfy it, and one emitted twice fails as well.
        EXPECT_EQ(CountOf(text, "OpDecorate " + result[1].str() + " NoContraction\n"),
                  precision.decorated ? 1 : 0);
    }
    // The integer counterpart: even with ForcePrecise set, no NoContraction may appear anywhere,
    // since the decoration is about combining floating-point operations.
    TranslationInputs translation;
    const Case integer{"", Instruction::Add, {S32, S32}, S32, ""};
    EXPECT_EQ(CountOf(Generate(integer, translation, true), "NoContraction"), 0);
}

TEST(Instructions, ReturnOfAValue)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    // The entry function calls function 1, which is the one written after the first EndFunction.
    // Functions are numbered in the order they are closed, starting from 0.
    builder.Statement(Instruction::Call, {ProgramBuilder::Constant(1)});
    builder.EndFunction();
    AstOperand *value = builder.Local(FP32);
    builder.Statement(Instruction::Return, {value});
    // The function is declared to return S32 while the returned local is FP32. SPIR-V wants the
    // operand of OpReturnValue to have exactly the function's return type, so this mismatch is
    // what forces the bitcast.
    builder.EndFunction(S32);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = NameScalarTypes(spirv_disassemble(module));
    std::smatch cast;
    ASSERT_TRUE(std::regex_search(text, cast, std::regex("(%\\d+) = OpBitcast %int ")));
    // Ties the two instructions together by id: the value returned must be the result of the cast
    // and not the float that was loaded.
    EXPECT_EQ(CountOf(text, "OpReturnValue " + cast[1].str() + "\n"), 1);
}

TEST(Instructions, OperationsWithoutAGenerator)
{
    // Three named instructions and two given only by number. All of them must end in the same
    // exception, so an unknown number may not be skipped silently or read past a table.
    for (Instruction inst : {Instruction::Copy, Instruction::MarkLabel, Instruction::BranchIfTrue,
                             static_cast<Instruction>(0), static_cast<Instruction>(200)}) {
        TranslationInputs translation;
        ProgramBuilder builder;
        // Kept outside EXPECT_THROW, so the exception must come from generating the module and not
        // from building the statement.
        builder.Statement(inst);
        EXPECT_THROW(builder.Generate(translation), NotImplementedException);
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
