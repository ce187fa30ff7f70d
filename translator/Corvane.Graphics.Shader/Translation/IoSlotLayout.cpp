/*
 * Assigns consecutive slots to the outputs a shader uses: position, point size, the written clip
 * distances, the layer and viewport values, then four slots for each used user-defined location.
 * Unused outputs from the clip distances on take no slot, so offsets depend on the usage, and
 * layouts agree only if their usage does.
 */
#include "Corvane.Graphics.Shader/Translation/IoSlotLayout.h"

#include <bit>

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::IoVariable;

namespace
{

// The number of bits of mask below bit.
int BitsBelow(uint32_t mask, int bit)
{
    // Mask 0b1011 and bit 3 give 2. The bit must be from 0 to 31 for the shift to be defined.
    return std::popcount(mask & ((1u << bit) - 1));
}

} // namespace

IoSlotLayout::IoSlotLayout(const IoUsage &usage) : usage_(usage) {}

int IoSlotLayout::SpecialEnd() const
{
    // This sum must cover the same variables as the specials in TryGetOffset, or user-defined
    // slots would overlap them.
    return ClipDistanceBase + std::popcount(usage_.ClipDistancesWritten) + usage_.UsesRtLayer() +
           usage_.UsesViewportIndex() + usage_.UsesViewportMask();
}

int IoSlotLayout::Count() const
{
    return SpecialEnd() + 4 * std::popcount(usage_.UserDefinedMap);
}

bool IoSlotLayout::TryGetOffset(IoVariable variable, int location, int component, int &offset) const
{
    const bool inVector = component >= 0 && component < 4;
    if (variable == IoVariable::UserDefined) {
        if (location < 0 || location >= 32 || !inVector ||
            (usage_.UserDefinedMap >> location & 1) == 0)
            return false;
        // With map 0b1010, location 3 has one used location below it, so component 2 lies 4 + 2 =
        // 6 slots past SpecialEnd.
        offset = SpecialEnd() + 4 * BitsBelow(usage_.UserDefinedMap, location) + component;
        return true;
    }
    if (location != 0)
        return false;
    if (variable == IoVariable::Position) {
        if (!inVector)
            return false;
        offset = component;
        return true;
    }
    if (variable == IoVariable::ClipDistance) {
        if (component < 0 || component >= 8 || (usage_.ClipDistancesWritten >> component & 1) == 0)
            return false;
        offset = ClipDistanceBase + BitsBelow(usage_.ClipDistancesWritten, component);
        return true;
    }
    if (component != 0)
        return false;
    if (variable == IoVariable::PointSize) {
        offset = ClipDistanceBase - 1;
        return true;
    }
    // Behind the clip distances: the layer, the viewport index and the viewport mask in use.
    int next = ClipDistanceBase + std::popcount(usage_.ClipDistancesWritten);
    const struct {
        IoVariable Variable;
        bool Used;
    } specials[] = {{IoVariable::Layer, usage_.UsesRtLayer()},
                    {IoVariable::ViewportIndex, usage_.UsesViewportIndex()},
                    {IoVariable::ViewportMask, usage_.UsesViewportMask()}};
    for (const auto &special : specials) {
        // An unused variable is skipped without advancing next, so a request for it ends in false
        // with offset unchanged.
        if (!special.Used)
            continue;
        if (special.Variable == variable) {
            offset = next;
            return true;
        }
        next++;
    }
    return false;
}

} // namespace Corvane::Graphics::Shader::Translation
