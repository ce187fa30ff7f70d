// One function of the structured program: its tree and its signature.
#pragma once

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/OrderedSet.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class StructuredFunction
{
  public:
    StructuredFunction(AstBlock *mainBlock, std::string name,
                       IntermediateRepresentation::AggregateType returnType,
                       std::vector<IntermediateRepresentation::AggregateType> inArguments,
                       std::vector<IntermediateRepresentation::AggregateType> outArguments);

    // A block of type Main without a condition.
    AstBlock *MainBlock() const { return mainBlock_; }
    const std::string &Name() const { return name_; }
    // S32 for a function that returns a value, else Void.
    IntermediateRepresentation::AggregateType ReturnType() const { return returnType_; }
    const std::vector<IntermediateRepresentation::AggregateType> &InArguments() const
    {
        return inArguments_;
    }
    const std::vector<IntermediateRepresentation::AggregateType> &OutArguments() const
    {
        return outArguments_;
    }
    // The type of argument index, counting the input arguments first, then the outputs. An
    // index past both raises IndexOutOfRangeException.
    IntermediateRepresentation::AggregateType GetArgumentType(int index) const;

    // The function's local variables: every IR local met and every temporary, in the order
    // they were made.
    OrderedSet<AstOperand *> Locals;

  private:
    AstBlock *mainBlock_;
    std::string name_;
    IntermediateRepresentation::AggregateType returnType_;
    std::vector<IntermediateRepresentation::AggregateType> inArguments_;
    std::vector<IntermediateRepresentation::AggregateType> outArguments_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
