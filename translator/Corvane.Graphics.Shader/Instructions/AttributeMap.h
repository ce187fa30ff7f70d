// The attribute address space of Maxwell shaders: each 32-bit word at a byte offset names a
// word of a built-in or user input or output, per vertex or per patch. The map turns accesses
// by offset into loads and stores of the IO variables.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

namespace Corvane::Graphics::Shader::Instructions
{

// Bit n for shader stage n.
enum class StagesMask : uint8_t {
    None = 0,
    Compute = 0x01,
    Vertex = 0x02,
    TessellationControl = 0x04,
    TessellationEvaluation = 0x08,
    Geometry = 0x10,
    Fragment = 0x20,
};
CORVANE_FLAG_OPERATORS(StagesMask)

// One word of the address space, entered with the group that starts at BaseOffset.
struct AttributeEntry {
    int32_t BaseOffset;
    IntermediateRepresentation::AggregateType Type;
    IntermediateRepresentation::IoVariable IoVariable;
    StagesMask InputMask;
    StagesMask OutputMask;
};

class AttributeMap
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using AggregateType = IntermediateRepresentation::AggregateType;
    using IoVariable = IntermediateRepresentation::IoVariable;
    using EmitterContext = Translation::EmitterContext;

    AttributeMap() = delete;

    // A load of the word at offset, or the constant 0 when the stage has no such word in that
    // direction. vertex may be null.
    static Operand *GenerateAttributeLoad(EmitterContext &context, Operand *vertex, int offset,
                                          bool isOutput, bool isPerPatch);
    // A store of value to the output word at offset; nothing when the stage writes no such word.
    static void GenerateAttributeStore(EmitterContext &context, int offset, bool isPerPatch,
                                       Operand *value);
    // The output variable at offset of the attribute map for the definitions' stage, with the
    // location of a per-location variable; Invalid when the stage writes no such output.
    static IoVariable GetIoVariable(const Translation::ShaderDefinitions &definitions, int offset,
                                    int &location);
    // Inputs of the tessellation and geometry stages are indexed by a vertex.
    static bool HasPrimitiveVertex(ShaderStage stage, bool isOutput);
    // The host accessor of this program grants every variable in every stage.
    static bool IsSupportedByHost(ShaderStage stage, IoVariable variable);

    // The entry of the word at offset, or null.
    static const AttributeEntry *Find(int offset, bool isPerPatch);
};

} // namespace Corvane::Graphics::Shader::Instructions
