/*
 * Holds the tree and signature of one function, and resolves an argument index that runs over the
 * inputs and then the outputs.
 */
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::AggregateType;

StructuredFunction::StructuredFunction(AstBlock *mainBlock, std::string name,
                                       AggregateType returnType,
                                       std::vector<AggregateType> inArguments,
                                       std::vector<AggregateType> outArguments)
    : mainBlock_(mainBlock), name_(std::move(name)), returnType_(returnType),
      inArguments_(std::move(inArguments)), outArguments_(std::move(outArguments))
{
}

AggregateType StructuredFunction::GetArgumentType(int index) const
{
    const int inCount = static_cast<int>(inArguments_.size());
    // With 2 inputs and 1 output, index 2 gives outIndex 0, the first output, and index 3 gives 1,
    // which is past the end and throws.
    const int outIndex = index - inCount;
    if (index >= 0 && index < inCount)
        return inArguments_[index];
    // A negative index makes outIndex negative too, which would pass the upper bound alone, hence
    // the test of index.
    if (index >= 0 && outIndex < static_cast<int>(outArguments_.size()))
        return outArguments_[outIndex];
    throw IndexOutOfRangeException(
        "The argument index " + TranslatorException::Quote(std::to_string(index)) +
        " is outside the arguments of function " + TranslatorException::Quote(name_) + ".");
}

} // namespace Corvane::Graphics::Shader::StructuredIr
