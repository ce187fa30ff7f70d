/*
 * Compares and hashes dictionary keys through the instructions or text they hold. A hash covers
 * the same parts as its equality, so equal keys land in the same bucket.
 */
#include "Vantor/DictionaryKeys.h"

#include "Vantor/DeterministicHashCode.h"
#include "Vantor/Instruction.h"

namespace Vantor
{

bool TypeDeclarationKey::operator==(const TypeDeclarationKey &other) const
{
    // EqualsContent looks at operands alone; without the opcode test OpTypeVoid and OpTypeBool,
    // both without operands, would be one type.
    return Type->GetOpcode() == other.Type->GetOpcode() && Type->EqualsContent(*other.Type);
}

size_t TypeDeclarationKey::Hash::operator()(const TypeDeclarationKey &key) const
{
    return DeterministicHashCode::Combine(
        {static_cast<uint32_t>(key.Type->GetOpcode()), key.Type->GetHashCodeContent()});
}

bool ConstantKey::operator==(const ConstantKey &other) const
{
    // The result type matters because the same constituents can form composites of different
    // types.
    return Constant->GetOpcode() == other.Constant->GetOpcode() &&
           Constant->EqualsContent(*other.Constant) && Constant->EqualsResultType(*other.Constant);
}

size_t ConstantKey::Hash::operator()(const ConstantKey &key) const
{
    return DeterministicHashCode::Combine({static_cast<uint32_t>(key.Constant->GetOpcode()),
                                           key.Constant->GetHashCodeContent(),
                                           key.Constant->GetHashCodeResultType()});
}

size_t DeterministicStringKey::Hash::operator()(const DeterministicStringKey &key) const
{
    return DeterministicHashCode::OfString(key.Text);
}

} // namespace Vantor
