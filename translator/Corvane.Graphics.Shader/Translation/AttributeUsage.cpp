/*
 * Keeps attribute use as bit masks, one bit per attribute and four bits per attribute for
 * components, and answers queries from them.
 */
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

static constexpr int UserAttributeCount = 32;
static constexpr int UserAttributeBase = 0x80;
static constexpr int UserAttributeEnd = UserAttributeBase + UserAttributeCount * 16;

void AttributeUsage::SetInputUserAttribute(int index, int component)
{
    // Checked before a mask is touched, since a shift by 32 or more is undefined.
    if (index < 0 || index >= UserAttributeCount || component < 0 || component > 3)
        throw IndexOutOfRangeException(
            "The user attribute " +
            TranslatorException::Quote(std::to_string(index) + "." + std::to_string(component)) +
            " is outside attributes 0 to 31, components 0 to 3.");
    UsedInputAttributes |= 1u << index;
    IndividualInputAttributes |= 1u << index;
    // Attribute 2, component 3 sets bit 11.
    UsedInputComponents.set(index * 4 + component);
}

void AttributeUsage::SetAllInputUserAttributes()
{
    // IndividualInputAttributes is left alone, so GetFreeUserAttribute still counts attributes
    // marked only here as free.
    UsedInputAttributes |= 0xFFFF;
    for (int bit = 0; bit < 64; bit++)
        UsedInputComponents.set(bit);
}

void AttributeUsage::SetAllOutputUserAttributes()
{
    UsedOutputAttributes |= 0xFFFF;
}

bool AttributeUsage::IsUsedOutputAttribute(int offset) const
{
    // Offset 0x94 gives (0x94 - 0x80) / 16 = 1, so bit 1 decides. Offsets outside the user range
    // count as used.
    if (NextStageInputsKnown && offset >= UserAttributeBase && offset < UserAttributeEnd)
        return (NextStageInputAttributes >> ((offset - UserAttributeBase) / 16) & 1) != 0;
    return true;
}

int AttributeUsage::GetFreeUserAttribute(bool isOutput, int n) const
{
    uint32_t mask = isOutput ? NextStageInputAttributes : IndividualInputAttributes;
    int bit = -1;
    while (mask != ~0u) {
        // The number of trailing ones is the index of the lowest clear bit. With mask 0b1011, n =
        // 0 gives 2; n = 1 sets bit 2 and then finds 4.
        bit = std::countr_one(mask);
        if (n <= 0)
            return bit;
        mask |= 1u << bit;
        n--;
    }
    return bit;
}

int AttributeUsage::GetPerPatchAttributeLocation(int index) const
{
    if (PerPatchLocations) {
        auto found = PerPatchLocations->find(index);
        if (found != PerPatchLocations->end())
            return found->second;
    }
    return index;
}

} // namespace Corvane::Graphics::Shader::Translation
