// How the generation context reads the structured program's nodes: conversions between the
// value types, constants, undefined values, types and labels, seen in the instructions of
// whole modules.
#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/EnumConversion.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using CodeGen::Spirv::CodeGenContext;

// The opcodes of main's body after its variables, from its first label to the store that
// ends the single assignment destination = source.
std::string AssignmentCode(AggregateType destinationType, IAstNode *source, ProgramBuilder &builder)
{
    // The source must come from the same builder, since it is placed in that builder's program.
    // The destination local is created here, and its type is what the source is asked to convert
    // to.
    TranslationInputs translation;
    builder.Assign(builder.Local(destinationType), source);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    // Searching for the store from the first label onwards skips the module's declarations. The
    // cut ends before OpStore, so the store itself is not part of the returned code.
    const size_t label = text.find("OpLabel\n");
    const size_t store = text.find("OpStore", label);
    const std::string body = text.substr(label, store - label);
    // Result ids and operands start with % or are plain numbers, so a line such as "%9 = OpLoad %6
    // %8" contributes just OpLoad.
    const std::regex opcode("Op\\w+");
    std::string code;
    for (auto match = std::sregex_iterator(body.begin(), body.end(), opcode);
         match != std::sregex_iterator(); ++match)
        if (match->str() != "OpLabel" && match->str() != "OpVariable")
            code += match->str() + " ";
    // Each opcode is followed by a space, the last one too, which is why the expected strings end
    // in a space.
    return code;
}

TEST(CodeGenContext, ReadingLocalsConvertsTheirType)
{
    struct Case {
        const char *name;
        AggregateType localType;
        AggregateType readAs;
        const char *code;
    };
    // A boolean becomes an integer by OpSelect, and the unsigned form adds an OpBitcast to the
    // signed result. A float becomes a boolean through its integer bits, hence OpBitcast before
    // OpINotEqual. Reading a local in its own type costs just the load.
    const Case cases[] = {
        {"int as float", AggregateType::S32, AggregateType::FP32, "OpLoad OpBitcast "},
        {"int as int", AggregateType::S32, AggregateType::S32, "OpLoad "},
        {"int as bool", AggregateType::S32, AggregateType::Bool, "OpLoad OpINotEqual "},
        {"bool as uint", AggregateType::Bool, AggregateType::U32, "OpLoad OpSelect OpBitcast "},
        {"bool as int", AggregateType::Bool, AggregateType::S32, "OpLoad OpSelect "},
        {"float as bool", AggregateType::FP32, AggregateType::Bool,
         "OpLoad OpBitcast OpINotEqual "},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // A new builder for each case leaves a single assignment in main, so the first store that
        // AssignmentCode finds is the one under test.
        ProgramBuilder builder;
        AstOperand *local = builder.Local(test.localType);
        EXPECT_EQ(AssignmentCode(test.readAs, local, builder), test.code);
    }
}

TEST(CodeGenContext, ConstantsAreMadeInTheRequestedType)
{
    struct Case {
        AggregateType type;
        int32_t value;
        const char *declaration;
    };
    // The value is a bit pattern read according to the type. 0x3FC00000 is 1.5 as a 32-bit float,
    // and FP64 expects the same 1.5, so the pattern is read as a 32-bit float there too and then
    // widened. For U32, -1 prints as 4294967295, and for Bool, 5 is simply nonzero.
    const Case cases[] = {
        {AggregateType::Bool, 5, "OpConstantTrue %"},
        {AggregateType::Bool, 0, "OpConstantFalse %"},
        {AggregateType::FP32, 0x3FC00000, "OpConstant %\\d+ 1.5\n"},
        {AggregateType::FP64, 0x3FC00000, "OpConstant %\\d+ 1.5\n"},
        {AggregateType::S32, -2, "OpConstant %\\d+ -2\n"},
        {AggregateType::U32, -1, "OpConstant %\\d+ 4294967295\n"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.declaration);
        TranslationInputs translation;
        ProgramBuilder builder;
        // The constant operand carries no type of its own here; the destination local decides
        // which one is requested.
        builder.Assign(builder.Local(test.type), ProgramBuilder::Constant(test.value));
        const std::vector<uint8_t> module = builder.Generate(translation);
        EXPECT_TRUE(spirv_valid(module));
        const std::string text = spirv_disassemble(module);
        EXPECT_TRUE(std::regex_search(text, std::regex(test.declaration))) << text;
        // The value must be declared in its final type straight away, not declared as an integer
        // and converted by an instruction.
        EXPECT_EQ(CountOf(text, "OpBitcast"), 0);
    }
}

TEST(CodeGenContext, UndefinedValuesReadAsZero)
{
    // The zero takes the form of the destination type, which for Bool is OpConstantFalse.
    // Validation adds the type check that the pattern lacks, because a store requires the value's
    // type to match the variable's.
    for (auto [type, declaration] : {std::pair{AggregateType::FP32, "OpConstant %\\d+ 0\n"},
                                     std::pair{AggregateType::Bool, "OpConstantFalse %"},
                                     std::pair{AggregateType::U32, "OpConstant %\\d+ 0\n"}}) {
        SCOPED_TRACE(declaration);
        TranslationInputs translation;
        ProgramBuilder builder;
        builder.Assign(builder.Local(type), ProgramBuilder::Operand(OperandType::Undefined, 0));
        const std::vector<uint8_t> module = builder.Generate(translation);
        EXPECT_TRUE(spirv_valid(module));
        const std::string text = spirv_disassemble(module);
        EXPECT_TRUE(std::regex_search(text, std::regex(declaration))) << text;
    }
}

TEST(CodeGenContext, TypesAreDeclaredOnce)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    // Three locals of one type would show three declarations if types were not shared.
    for (int count = 0; count < 3; ++count)
        builder.Local(AggregateType::FP32);
    builder.Local(AggregateType::Vector4 | AggregateType::FP32);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    EXPECT_EQ(CountOf(text, "OpTypeFloat 32\n"), 1);
    // Two pointer types are expected for four locals: one to the float, shared by three of them,
    // and one to the vector.
    EXPECT_EQ(CountOf(text, "OpTypePointer Function %"), 2);
    EXPECT_EQ(CountOf(text, "OpTypeVector %"), 1);
}

TEST(CodeGenContext, ArrayTypes)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    builder.Program();
    // The context is built directly, without generating a module, so that GetType can be called
    // and its instructions inspected one by one.
    CodeGenContext context(builder.Program(), nullptr, nullptr, translation.Parameters());
    Vantor::Instruction *fixed =
        context.GetType(AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 8);
    EXPECT_EQ(fixed->GetOpcode(), Vantor::Op::OpTypeArray);
    // A repeated request names the same type.
    Vantor::Instruction *again =
        context.GetType(AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 8);
    EXPECT_EQ(fixed->GetId(), again->GetId());
    // Length 0 stands for an array without a fixed size and selects OpTypeRuntimeArray, where the
    // 8 above gave OpTypeArray.
    Vantor::Instruction *runtime = context.GetType(AggregateType::Array | AggregateType::U32, 0);
    EXPECT_EQ(runtime->GetOpcode(), Vantor::Op::OpTypeRuntimeArray);
    // The exception is caught by hand because its message is compared as well; ADD_FAILURE reports
    // the case where nothing is thrown.
    try {
        context.GetType(AggregateType::Invalid);
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Invalid attribute type \"Invalid\".");
    }
}

TEST(CodeGenContext, EveryEntryOfABlockPlacesANewLabel)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    CodeGenContext context(builder.Program(), nullptr, nullptr, translation.Parameters());
    AstBlock *block = AstBlock::New(AstBlockType::If);
    // The state is held by reference across both entries below, so the counter and labels read
    // later are the ones EnterBlock changes.
    CodeGenContext::BlockState &state = context.GetBlockStateLazy(block);
    // A label can be asked for before the block is entered that often, which lets a branch refer
    // to it early. Until its entry is reached it has no valid id.
    Vantor::Instruction *third = state.GetLabel(context, 3);
    EXPECT_EQ(state.GetLabel(context, 0)->GetId(), Vantor::Instruction::InvalidId);
    EXPECT_EQ(third->GetId(), Vantor::Instruction::InvalidId);
    // Each entry fills in the label at the current count: the first call places label 0, the
    // second label 1.
    context.EnterBlock(block);
    context.EnterBlock(block);
    EXPECT_EQ(state.EntryCount, 2);
    EXPECT_NE(state.GetLabel(context, 0)->GetId(), state.GetLabel(context, 1)->GetId());
    EXPECT_NE(state.GetLabel(context, 1)->GetId(), Vantor::Instruction::InvalidId);
    // Index 3 would need a fourth entry, so after two entries this label is still without an id.
    EXPECT_EQ(third->GetId(), Vantor::Instruction::InvalidId);
    EXPECT_EQ(context.CurrentBlock, block);
}

TEST(CodeGenContext, ExecutionModelOfEachStage)
{
    using CodeGen::Spirv::EnumConversion;
    EXPECT_EQ(EnumConversion::Convert(ShaderStage::Compute), Vantor::ExecutionModel::GLCompute);
    EXPECT_EQ(EnumConversion::Convert(ShaderStage::Vertex), Vantor::ExecutionModel::Vertex);
    EXPECT_EQ(EnumConversion::Convert(ShaderStage::Fragment), Vantor::ExecutionModel::Fragment);
    try {
        // Count is an enumerator but has no execution model, so it must be refused, with its name
        // in the message.
        EnumConversion::Convert(ShaderStage::Count);
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Invalid shader stage \"Count\".");
    }
}

TEST(CodeGenContext, RuntimeArraysOfTexturesAreValid)
{
    GraphicsStage stage;
    TranslationInputs translation(stage.Make());
    // The fourth value, 0, is the array length. As with GetType, it yields a runtime array, here
    // one of textures.
    translation.Properties.AddOrUpdateTexture(StructuredIr::TextureDefinition{
        0, 1, "textures", 0, SamplerType::Texture2D, TextureFormat::Unknown,
        TextureUsageFlags::UintFormat, false});
    ProgramBuilder builder;
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    EXPECT_EQ(CountOf(text, "OpTypeRuntimeArray %"), 1);
    // SPIR-V requires this capability for runtime arrays of descriptors, so the generator has to
    // add it along with the type.
    EXPECT_EQ(CountOf(text, "OpCapability RuntimeDescriptorArray\n"), 1);
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
