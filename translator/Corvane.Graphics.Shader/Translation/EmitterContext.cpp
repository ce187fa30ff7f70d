#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::Operation;

Operation *EmitterContext::Add(Operation *operation)
{
    operations_.push_back(operation);
    return operation;
}

std::pair<Operand *, Operand *> EmitterContext::Add(Instruction inst,
                                                    std::pair<Operand *, Operand *> dests,
                                                    std::vector<Operand *> sources)
{
    Add(Operation::New(inst, 0, {dests.first, dests.second}, std::move(sources)));
    return dests;
}

} // namespace Corvane::Graphics::Shader::Translation
