// Every instruction with an expression of the table, and the memory, image and texture
// writers, in whole programs that glslangValidator must accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/glslang_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using CodeGen::Glsl::Instructions::InstGenHelper;
using CodeGen::Glsl::Instructions::InstType;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::InstructionInfo;

// These instructions give no value, so the sweep over the table cannot put them on the right of an
// assignment. An instruction missing from the list counts as an expression, so a new one without a
// result has to be added here.
bool IsStatementOnly(Instruction code)
{
    switch (code) {
    case Instruction::Barrier:
    case Instruction::Discard:
    case Instruction::EmitVertex:
    case Instruction::EndPrimitive:
    case Instruction::GroupMemoryBarrier:
    case Instruction::LoopBreak:
    case Instruction::LoopContinue:
    case Instruction::MemoryBarrier:
    case Instruction::Return:
        return true;
    default:
        return false;
    }
}

// The sweep leaves these four out, whatever type the table gives them.
bool IsShuffle(Instruction code)
{
    return code == Instruction::Shuffle || code == Instruction::ShuffleDown ||
           code == Instruction::ShuffleUp || code == Instruction::ShuffleXor;
}

// The instruction reads and gives floats of either width.
bool HasFloatForms(Instruction code)
{
    // Both ends are asked because the width may show on one side only: a test such as IsNan reads
    // a float but does not give one, and is found through its source. Only source 0 is looked at.
    return InstructionInfo::GetDestVarType(code | Instruction::FP64) == AggregateType::FP64 ||
           InstructionInfo::GetSrcVarType(code | Instruction::FP64, 0) == AggregateType::FP64;
}

// local = inst(locals of the source types), for inst and, where it has them, its float forms.
void AssignEveryForm(ProgramBuilder &builder, Instruction code, int arity)
{
    // Without float forms the plain code is the one form. With them there are three, and the
    // checks in the loop drop those that GLSL cannot express.
    std::vector<Instruction> forms = {code};
    if (HasFloatForms(code))
        forms = {code, code | Instruction::FP32, code | Instruction::FP64};
    for (Instruction inst : forms) {
        // Float-only operations have no integer form.
        if (inst == code && forms.size() > 1 &&
            (code == Instruction::Modulo || code == Instruction::Ceiling ||
             code == Instruction::Floor || code == Instruction::Truncate ||
             code == Instruction::Round || code == Instruction::Cosine ||
             code == Instruction::Sine || code == Instruction::SquareRoot ||
             code == Instruction::ReciprocalSquareRoot || code == Instruction::ExponentB2 ||
             code == Instruction::LogarithmB2 || code == Instruction::IsNan ||
             code == Instruction::FusedMultiplyAdd))
            continue;
        // The transcendental and rounding functions of doubles that GLSL lacks.
        if (inst == (code | Instruction::FP64) &&
            (code == Instruction::Cosine || code == Instruction::Sine ||
             code == Instruction::ExponentB2 || code == Instruction::LogarithmB2))
            continue;
        // The types are looked up with inst, width bit included, so the FP64 form of an
        // instruction gets its own source types instead of those of the plain code.
        std::vector<IAstNode *> sources;
        for (int index = 0; index < arity; ++index)
            sources.push_back(builder.Local(InstructionInfo::GetSrcVarType(inst, index)));
        builder.Assign(builder.Local(InstructionInfo::GetDestVarType(inst)),
                       ProgramBuilder::Operation(inst, sources));
    }
}

TEST(GlslInstructionPrograms, EveryTableInstructionCompiles)
{
    // All instructions go into one program, so each host variant costs a single run of the
    // validator.
    TranslationInputs inputs;
    ProgramBuilder builder;
    // The walk starts at 1 and includes VoteAny, so an instruction numbered above VoteAny is not
    // reached by this loop.
    for (uint32_t value = 1; value <= static_cast<uint32_t>(Instruction::VoteAny); ++value) {
        const auto code = static_cast<Instruction>(value);
        const InstType type = InstGenHelper::GetInstructionInfo(code).Type;
        // The type is a set of bits: one bit of Op or Call is enough to be taken, and one bit of
        // Atomic is enough to be left out.
        const bool isExpression = (type & (InstType::Op | InstType::Call)) != InstType::None &&
                                  (type & InstType::Atomic) == InstType::None;
        // Derivatives need the fragment stage; the shuffles wait for the declarations of the
        // subgroup shuffle extensions.
        if (!isExpression || IsStatementOnly(code) || code == Instruction::Ddx ||
            code == Instruction::Ddy || IsShuffle(code))
            continue;
        // The number of sources is kept in the ArityMask bits of the same type value.
        AssignEveryForm(builder, code, static_cast<int>(type & InstType::ArityMask));
    }
    // For these five the arity is written out instead of read from the table: one source for
    // Negate and the two unpacks, two for the packs.
    for (Instruction special :
         {Instruction::Negate, Instruction::PackDouble2x32, Instruction::PackHalf2x16,
          Instruction::UnpackDouble2x32, Instruction::UnpackHalf2x16})
        AssignEveryForm(builder, special,
                        special == Instruction::UnpackDouble2x32 ||
                                special == Instruction::UnpackHalf2x16 ||
                                special == Instruction::Negate
                            ? 1
                            : 2);
    // The barriers have no result, so they enter the program as statements and not through
    // AssignEveryForm.
    builder.Statement(Instruction::MemoryBarrier);
    builder.Statement(Instruction::Barrier);
    StructuredIr::StructuredProgramInfo &program = builder.Program();
    // The mask is set on the program before the first Generate call, so both host variants are
    // generated with the same helpers.
    program.UsedHelperFunctions = StructuredIr::HelperFunctionsMask::MultiplyHighS32 |
                                  StructuredIr::HelperFunctionsMask::MultiplyHighU32 |
                                  StructuredIr::HelperFunctionsMask::SwizzleAdd;
    // The program is built once and generated twice. The flag has to be set before Parameters() is
    // called, which is why both happen inside the loop.
    for (const bool arb : {true, false}) {
        inputs.Host.SupportsShaderBallot = arb;
        EXPECT_TRUE(
            glsl_accepted(CodeGen::Glsl::GlslGenerator::Generate(program, inputs.Parameters()),
                          ShaderStage::Compute))
            << (arb ? "ARB ballot" : "subgroup built-ins");
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
