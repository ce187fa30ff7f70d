// The pieces that the functions the translator writes itself share: labels, plain returns,
// compare-and-swap loops, and the making of the function from its operation list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Translation
{

class GeneratedFunction
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    // The value to store, made from the value the memory held.
    using NewValue = std::function<Operand *(Operand *old)>;

    GeneratedFunction() = delete;

    // Appends MarkLabel of label.
    static void MarkLabel(EmitterContext &context, Operand *label);
    // Appends a Return without a value.
    static void Return(EmitterContext &context);

    // Emulates an atomic read-modify-write of one word: loads the word of kind at id and
    // indices, makes the new value and tries to swap it in, starting again while another
    // invocation changed the word in between. Returns the word as it was before the swap.
    static Operand *CompareAndSwapLoop(EmitterContext &context,
                                       IntermediateRepresentation::StorageKind kind, int id,
                                       const std::vector<Operand *> &indices,
                                       const NewValue &newValue);

    // The function of the context's operations, split into blocks.
    static IntermediateRepresentation::Function Build(const EmitterContext &context,
                                                      std::string name, bool returnsValue,
                                                      int inArgumentsCount, int outArgumentsCount);
};

} // namespace Corvane::Graphics::Shader::Translation
