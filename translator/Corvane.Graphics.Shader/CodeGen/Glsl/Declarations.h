// Everything of a GLSL shader text that comes before its functions: the version and extension
// lines, buffers, memories, samplers, images, the stage's layout, attributes and the helper
// functions; and the local variable lines at the top of each function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Corvane.Graphics.Shader/TextureUsageFlags.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class Declarations
{
  public:
    Declarations() = delete;

    static void Declare(CodeGenContext &context, const StructuredIr::StructuredProgramInfo &info);
    // One line per local, which names it.
    static void DeclareLocals(CodeGenContext &context,
                              const StructuredIr::StructuredFunction &function);
    // The GLSL name of a scalar or vector type; float types carry "precise" when precise is
    // asked for and the host does not allow reduced precision. Other types raise
    // ArgumentException.
    static std::string GetVarTypeName(const CodeGenContext &context,
                                      IntermediateRepresentation::AggregateType type,
                                      bool precise = true);

    // declarationKind is "uniform" or "buffer".
    static void DeclareBuffers(CodeGenContext &context,
                               const std::vector<StructuredIr::BufferDefinition> &buffers,
                               std::string_view declarationKind);
    static void DeclareMemories(CodeGenContext &context,
                                const std::vector<StructuredIr::MemoryDefinition> &memories,
                                bool shared);
    static void DeclareSamplers(CodeGenContext &context,
                                const std::vector<StructuredIr::TextureDefinition> &textures);
    static void DeclareImages(CodeGenContext &context,
                              const std::vector<StructuredIr::TextureDefinition> &images);

    static void DeclareInputAttributes(CodeGenContext &context,
                                       std::vector<StructuredIr::IoDefinition> inputs);
    static void DeclareInputAttributesPerPatch(CodeGenContext &context,
                                               std::vector<StructuredIr::IoDefinition> inputs);
    static void DeclareOutputAttributes(CodeGenContext &context,
                                        std::vector<StructuredIr::IoDefinition> outputs);
    static void
    DeclareOutputAttributesPerPatch(CodeGenContext &context,
                                    const std::vector<StructuredIr::IoDefinition> &outputs);
    static void DeclareInputAttribute(CodeGenContext &context, int location, int component);
    static void DeclareInputAttributePerPatch(CodeGenContext &context, int patchLocation);
    static void DeclareOutputAttribute(CodeGenContext &context, int location, int component);
    static void DeclareOutputDualSourceBlendAttribute(CodeGenContext &context, int location);
    static void DeclareOutputAttributePerPatch(CodeGenContext &context, int patchLocation);

    // The component type a texture or image is bound with: the integer type its usage flags
    // name, else defaultType, as the SPIR-V generator declares them.
    static IntermediateRepresentation::AggregateType
    GetBoundComponentType(TextureUsageFlags flags,
                          IntermediateRepresentation::AggregateType defaultType);
    // Whether the stage's attributes of that direction are arrays over the vertices.
    static bool IsArrayAttributeGlsl(ShaderStage stage, bool isOutput);
    // The embedded helper text, with the host's subgroup names put in.
    static void AppendHelperFunction(CodeGenContext &context, std::string_view resourceName);
    // Whether the signed minimum and maximum helpers (AtomicMinS32, AtomicMaxS32) are written
    // for the first field of a storage buffer or for a shared memory: when it is an array of
    // uint words; and their name for the buffer or memory of that name.
    static bool HasSignedAtomicHelpers(const StructuredIr::BufferDefinition &buffer);
    static bool HasSignedAtomicHelpers(const StructuredIr::MemoryDefinition &memory);
    static std::string GetSignedAtomicHelperName(bool isMin, const std::string &arrayName);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
