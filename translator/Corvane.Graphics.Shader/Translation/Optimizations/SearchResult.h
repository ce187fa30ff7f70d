// Where a global address came from: the storage-buffer descriptor in a constant buffer and
// what was added to its base address.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// A descriptor is three words of a constant buffer: base address low and high, size in bytes.
struct SearchResult {
    // What was added to the base address (a constant 0 for the base itself); null when the
    // result is ambiguous, several offsets having reached one place.
    IntermediateRepresentation::Operand *Offset = nullptr;
    // The descriptor's constant buffer slot, -1 when none was found, and its word offset there.
    int32_t SbCbSlot = -1;
    int32_t SbCbOffset = 0;
    // A byte offset still to be added to Offset.
    int32_t ConstOffset = 0;

    static SearchResult NotFound() { return {}; }

    bool Found() const { return SbCbSlot != -1; }
    // (word offset << 16) | slot.
    int32_t TargetKey() const { return SbCbOffset << 16 | SbCbSlot; }
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
