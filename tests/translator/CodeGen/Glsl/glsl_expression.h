// Hand-built syntax-tree nodes printed as GLSL expressions, for the tests of the GLSL
// instruction writers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"

namespace Corvane::Graphics::Shader::Testing
{

// The locals a, b, c (FP32), i, j (S32), u (U32), p, q (Bool) and d (FP64) of one function
// returning S32, named temp_0 to temp_8 in that order; the expression of a node built from them
// under the translation inputs of the fixture.
class GlslExpressions
{
  public:
    explicit GlslExpressions(std::optional<Translation::ShaderDefinitions> definitions = {})
        : Inputs(definitions)
    {
    }

    std::string Expression(IAstNode *node)
    {
        StructuredIr::StructuredProgramInfo &program = Program();
        CodeGen::Glsl::CodeGenContext context(program, Inputs.Parameters());
        for (const AstOperand *local : program.Functions.at(0).Locals)
            context.OperandManager.DeclareLocal(local);
        context.CurrentFunction = &program.Functions.at(0);
        return CodeGen::Glsl::Instructions::InstGen::GetExpression(context, node);
    }

    static AstOperation *Op(Instruction inst, std::vector<IAstNode *> sources)
    {
        return AstOperation::New(inst, std::move(sources));
    }
    static AstOperation *Memory(Instruction inst, StorageKind kind, std::vector<IAstNode *> sources)
    {
        const int count = static_cast<int>(sources.size());
        return AstOperation::New(inst, kind, false, std::move(sources), count);
    }
    static AstOperand *Constant(int32_t value) { return ProgramBuilder::Constant(value); }

    TranslationInputs Inputs;
    ProgramBuilder Builder;
    AstOperand *const a = Builder.Local(AggregateType::FP32);
    AstOperand *const b = Builder.Local(AggregateType::FP32);
    AstOperand *const c = Builder.Local(AggregateType::FP32);
    AstOperand *const i = Builder.Local(AggregateType::S32);
    AstOperand *const j = Builder.Local(AggregateType::S32);
    AstOperand *const u = Builder.Local(AggregateType::U32);
    AstOperand *const p = Builder.Local(AggregateType::Bool);
    AstOperand *const q = Builder.Local(AggregateType::Bool);
    AstOperand *const d = Builder.Local(AggregateType::FP64);

  private:
    StructuredIr::StructuredProgramInfo &Program()
    {
        if (!ended_) {
            Builder.Statement(Instruction::Return, {Constant(0)});
            Builder.EndFunction(AggregateType::S32, {AggregateType::S32, AggregateType::FP32});
            ended_ = true;
        }
        return Builder.Program();
    }

    bool ended_ = false;
};

} // namespace Corvane::Graphics::Shader::Testing
