/*
 * Reads operation sources that have to be constants. Find reports anything else as null, and Value
 * builds on it, turning that null into an exception whose text SourceName and MemberNames supply.
 */
#include "Corvane.Graphics.Shader/StructuredIr/ConstantSource.h"

#include <iterator>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;

namespace
{

// "First input" to "Fifth input", then "Input N" (counting from 1).
std::string SourceName(int index)
{
    static constexpr const char *Ordinals[] = {"First", "Second", "Third", "Fourth", "Fifth"};
    // Index 4 gives "Fifth input"; index 5 falls through to "Input 6".
    if (index >= 0 && index < static_cast<int>(std::size(Ordinals)))
        return std::string(Ordinals[index]) + " input";
    return "Input " + std::to_string(index + 1);
}

} // namespace

const AstOperand *ConstantSource::Find(const AstOperation &operation, int index)
{
    // GetSource throws on an index outside the sources, so a null result means a source of another
    // kind, not a bad index.
    const AstOperand *operand = operation.GetSource(index)->AsOperand();
    return operand != nullptr && operand->Type == OperandType::Constant ? operand : nullptr;
}

int32_t ConstantSource::Value(const AstOperation &operation, int index)
{
    const AstOperand *operand = Find(operation, index);
    // Thrown rather than returned, as no int32_t is set aside to mean failure. The mask strips the
    // FP32/FP64 flags so that the message names the bare instruction.
    if (operand == nullptr)
        throw InvalidOperationException(SourceName(index) + " of " +
                                        MemberNames::Of(operation.Inst & Instruction::Mask) +
                                        " with " + MemberNames::Of(operation.StorageKind) +
                                        " storage must be a constant operand.");
    return operand->Value;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
