/*
 * Sorts operation codes into groups by masking off the float width bits, then testing the bare
 * code against a range of enum values or a short list of them.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static Instruction Code(Instruction instruction)
{
    return instruction & Instruction::Mask;
}

bool InstructionExtensions::IsAtomic(Instruction instruction)
{
    Instruction code = Code(instruction);
    // Compares by number, so it holds only while the codes from 3 to 12 are all atomics.
    return code >= Instruction::AtomicAdd && code <= Instruction::AtomicXor;
}

bool InstructionExtensions::IsComparison(Instruction instruction)
{
    Instruction code = Code(instruction);
    // The mask matters here: CompareGreater with FP64 is 0x20021, far above the range, but masked
    // it is 33, within 32 to 41.
    return code >= Instruction::CompareEqual && code <= Instruction::CompareNotEqual;
}

bool InstructionExtensions::IsTextureQuery(Instruction instruction)
{
    Instruction code = Code(instruction);
    return code == Instruction::Lod || code == Instruction::TextureQuerySamples ||
           code == Instruction::TextureQuerySize;
}

bool InstructionExtensions::IsImage(Instruction instruction)
{
    Instruction code = Code(instruction);
    return code == Instruction::ImageLoad || code == Instruction::ImageStore ||
           code == Instruction::ImageAtomic;
}

bool InstructionExtensions::IsImageStore(Instruction instruction)
{
    Instruction code = Code(instruction);
    return code == Instruction::ImageStore || code == Instruction::ImageAtomic;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
