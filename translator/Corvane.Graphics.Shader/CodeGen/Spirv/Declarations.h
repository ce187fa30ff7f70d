// Declares the variables of a SPIR-V shader module: once per module the buffers, memories,
// textures, images, inputs, outputs and per-vertex blocks; per function its parameters and
// locals. Each variable gets its type, debug name and decorations and is entered in the
// context's table from which the instruction generators take it.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/TextureUsageFlags.h"
#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"
#include "Vantor/Spirv.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class Declarations
{
  public:
    Declarations() = delete;

    // The module-wide variables, in this order: constant buffers, storage buffers, local and
    // shared memories, textures, images, inputs and outputs with the per-vertex blocks. Runs
    // once, before any function is written.
    static void DeclareAll(CodeGenContext &context,
                           const StructuredIr::StructuredProgramInfo &program);
    // The function's parameters, every one a pointer in the Function storage class; call right
    // after its OpFunction.
    static void DeclareParameters(CodeGenContext &context,
                                  const StructuredIr::StructuredFunction &function);
    // The function's local variables; call right after its first label.
    static void DeclareLocals(CodeGenContext &context,
                              const StructuredIr::StructuredFunction &function);

    // The component type of a texture or image: U32 or S32 when flags say the format is an
    // unsigned or signed integer one, else defaultType.
    static IntermediateRepresentation::AggregateType
    GetBoundComponentType(TextureUsageFlags flags,
                          IntermediateRepresentation::AggregateType defaultType);
    // The dimension of an image; a kind outside Texture1D to TextureCube raises
    // ArgumentException.
    static Vantor::Dim GetDim(SamplerType type);
    // The image format of the same channel layout; a value above R11G11B10Float raises
    // ArgumentException.
    static Vantor::ImageFormat GetImageFormat(TextureFormat format);

  private:
    using Table = ContextTable<int32_t, Vantor::Instruction *>;

    static void DeclareBuffers(CodeGenContext &context,
                               const std::vector<StructuredIr::BufferDefinition> &definitions,
                               bool isStorage);
    static void DeclareMemories(CodeGenContext &context,
                                const std::vector<StructuredIr::MemoryDefinition> &definitions,
                                Table &table, Vantor::StorageClass storageClass);
    static void DeclareSamplers(CodeGenContext &context,
                                const std::vector<StructuredIr::TextureDefinition> &definitions);
    static void DeclareImages(CodeGenContext &context,
                              const std::vector<StructuredIr::TextureDefinition> &definitions);
    static void DeclareInputsAndOutputs(CodeGenContext &context,
                                        const StructuredIr::StructuredProgramInfo &program);
    static void DeclareInputOrOutput(CodeGenContext &context,
                                     const StructuredIr::IoDefinition &definition, bool isOutput,
                                     bool isPerPatch, Translation::PixelImap interpolationMode,
                                     int firstColorLocation);
    static void DeclarePerVertexBlock(CodeGenContext &context);
    static Vantor::Instruction *CreatePerVertexStructType(CodeGenContext &context);

    // The variable type of a texture or image of arrayLength elements: a pointer to one
    // element, to a runtime array (0) or to an array.
    static Vantor::Instruction *
    GetArrayPointerType(CodeGenContext &context, Vantor::Instruction *elementType, int arrayLength);
    // The (variable, location, component) entry of the transform feedback table, for the
    // outputs the stage captures; null when there is none.
    static const Translation::TransformFeedbackOutput *
    FindTransformFeedback(const CodeGenContext &context,
                          IntermediateRepresentation::IoVariable variable, int location,
                          int component);
    // The per-vertex input count: the input topology's vertices for Geometry, else 32.
    static int PerVertexInputCount(const CodeGenContext &context);
    static int32_t DescriptorSet(const CodeGenContext &context, int32_t set);
    static void Decorate(CodeGenContext &context, Vantor::Instruction *target,
                         Vantor::Decoration decoration, int32_t value);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
