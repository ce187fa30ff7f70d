// Where the variables of one kind of stage input or output lie in memory, in 4-byte slots, when
// a vertex or geometry shader runs as a compute shader.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/Translation/IoUsage.h"

namespace Corvane::Graphics::Shader::Translation
{

// The slots are counted from 0: position (4 slots), point size, each clip distance written,
// the layer, the viewport index and the viewport mask when used, then 4 slots per user
// attribute written. A slot is computed from the usage when asked for, so a layout costs no
// memory of its own whatever the number of variables.
class IoSlotLayout
{
  public:
    explicit IoSlotLayout(const IoUsage &usage);

    // The number of slots.
    int Count() const;
    // The slot of one component of a variable; false when the layout has none for it.
    bool TryGetOffset(IntermediateRepresentation::IoVariable variable, int location, int component,
                      int &offset) const;

  private:
    // The slot after position and point size.
    static constexpr int ClipDistanceBase = 5;

    // The slots of the clip distances and of the layer, viewport index and viewport mask in
    // use, which lie before the user attributes.
    int SpecialEnd() const;

    IoUsage usage_;
};

} // namespace Corvane::Graphics::Shader::Translation
