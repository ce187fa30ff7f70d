// Everything fixed for one program before its code is translated: the stage, the compute local
// size, the geometry facts, the guest graphics state, the header's input and output maps and
// the transform feedback layout, and the queries that the emitters, the passes and the code
// generator put to them.
#pragma once

#include <stdint.h>

#include <array>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/GpuGraphicsState.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/OutputTopology.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"
#include "Corvane.Graphics.Shader/Translation/TransformFeedback.h"

namespace Corvane::Graphics::Shader::Translation
{

class ShaderDefinitions;

// The output variable at an attribute byte offset for the definitions' stage, with the
// location of a user attribute; IoVariable::Invalid when the stage writes no such output. The
// attribute map of the instruction emitters answers it.
using OutputVariableLookup = IntermediateRepresentation::IoVariable (*)(
    const ShaderDefinitions &definitions, int offset, int &location);

// Attribute locations are 0 to 31 and fragment output indexes 0 to 7; a query with one outside
// raises IndexOutOfRangeException.
class ShaderDefinitions
{
  public:
    static constexpr int TransformFeedbackOutputCount = 192;

    // The definitions of a compute program; its graphics state is all zero.
    ShaderDefinitions(ShaderStage stage, int computeLocalSizeX, int computeLocalSizeY,
                      int computeLocalSizeZ);
    // The definitions of a graphics program. transformFeedbackOutputs is empty when there is
    // no transform feedback, else it has TransformFeedbackOutputCount entries; bit v of
    // transformFeedbackVecMap marks entries 4v to 4v + 3 as worth a look. The variables of the
    // valid entries are found through outputVariableLookup, which may be null without outputs.
    ShaderDefinitions(ShaderStage stage, bool gpPassthrough, int threadsPerInputPrimitive,
                      Shader::OutputTopology outputTopology, int maxOutputVertices,
                      const GpuGraphicsState &graphicsState,
                      const std::array<ImapPixelType, 32> &imapTypes, uint32_t omapTargets,
                      bool omapSampleMask, bool omapDepth, bool supportsScaledVertexFormats,
                      uint64_t transformFeedbackVecMap,
                      std::vector<TransformFeedbackOutput> transformFeedbackOutputs,
                      OutputVariableLookup outputVariableLookup);

    ShaderStage Stage() const { return stage_; }
    int ComputeLocalSizeX() const { return computeLocalSizeX_; }
    int ComputeLocalSizeY() const { return computeLocalSizeY_; }
    int ComputeLocalSizeZ() const { return computeLocalSizeZ_; }
    bool GpPassthrough() const { return gpPassthrough_; }
    int ThreadsPerInputPrimitive() const { return threadsPerInputPrimitive_; }
    Shader::OutputTopology OutputTopology() const { return outputTopology_; }
    // With geometry passthrough, the vertex count without adjacency of the input topology.
    int MaxOutputVertices() const { return maxOutputVertices_; }
    const GpuGraphicsState &GraphicsState() const { return graphicsState_; }
    Shader::InputTopology InputTopology() const { return graphicsState_.Topology; }
    const std::array<ImapPixelType, 32> &ImapTypes() const { return imapTypes_; }
    // Bit 4t + c: component c of colour target t is written.
    uint32_t OmapTargets() const { return omapTargets_; }
    bool OmapSampleMask() const { return omapSampleMask_; }
    bool OmapDepth() const { return omapDepth_; }
    bool SupportsScaledVertexFormats() const { return supportsScaledVertexFormats_; }

    // True at first for every stage before the fragment stage; the compute-mode transforms
    // change it.
    bool LastInVertexPipeline() const { return lastInVertexPipeline_; }
    void SetLastInVertexPipeline(bool value) { lastInVertexPipeline_ = value; }
    // The shader addresses its input (output) user attributes with a register index; set while
    // decoding.
    bool IndexedInputAccess() const { return indexedInputAccess_; }
    void SetIndexedInputAccess(bool value) { indexedInputAccess_ = value; }
    bool IndexedOutputAccess() const { return indexedOutputAccess_; }
    void SetIndexedOutputAccess(bool value) { indexedOutputAccess_ = value; }

    bool TransformFeedbackEnabled() const { return !transformFeedbackOutputs_.empty(); }
    const std::vector<TransformFeedbackOutput> &TransformFeedbackOutputs() const
    {
        return transformFeedbackOutputs_;
    }
    const std::unordered_map<TransformFeedbackVariable, TransformFeedbackOutput> &
    TransformFeedbackDefinitions() const
    {
        return transformFeedbackDefinitions_;
    }

    // Transform feedback applies to this stage: the outputs of the last stage of the vertex
    // pipeline, or the inputs of the fragment stage.
    bool HasTransformFeedbackOutputs() const;
    bool HasTransformFeedbackOutputs(bool isOutput) const;
    // variable is declared per location in that direction: UserDefined without indexed access,
    // and FragmentOutputColor.
    bool HasPerLocationInputOrOutput(IntermediateRepresentation::IoVariable variable,
                                     bool isOutput) const;
    // How many components, from component on, of user attribute location are captured as one
    // vector: the run of valid entries 4 bytes apart from the location's first entry, when
    // component lies in it; else 1.
    int GetTransformFeedbackOutputComponents(int location, int component) const;
    // The type of fragment colour output index, a vector of 4.
    IntermediateRepresentation::AggregateType GetFragmentOutputColorType(int index) const;
    // The type of user attribute location: an array of vectors with indexed access, the
    // attribute's type for the inputs of a vertex shader, else a vector of 4 floats.
    IntermediateRepresentation::AggregateType GetUserDefinedType(int location, bool isOutput) const;
    bool IsAttributeSint(int location) const;
    bool IsAttributePacked(int location) const;
    bool IsAttributePackedRgb10A2Signed(int location) const;
    // The index buffer slots one geometry shader instance takes: its maximum output vertex
    // count plus one restart index per primitive.
    int GetGeometryOutputIndexBufferStridePerInstance() const;

  private:
    void BuildTransformFeedbackDefinitions(uint64_t vecMap, OutputVariableLookup lookup);
    AttributeType AttributeTypeAt(int location) const;

    ShaderStage stage_;
    int computeLocalSizeX_ = 0;
    int computeLocalSizeY_ = 0;
    int computeLocalSizeZ_ = 0;
    bool gpPassthrough_ = false;
    int threadsPerInputPrimitive_ = 0;
    Shader::OutputTopology outputTopology_ = static_cast<Shader::OutputTopology>(0);
    int maxOutputVertices_ = 0;
    GpuGraphicsState graphicsState_;
    std::array<ImapPixelType, 32> imapTypes_{};
    uint32_t omapTargets_ = 0;
    bool omapSampleMask_ = false;
    bool omapDepth_ = false;
    bool supportsScaledVertexFormats_ = false;
    bool lastInVertexPipeline_;
    bool indexedInputAccess_ = false;
    bool indexedOutputAccess_ = false;
    std::vector<TransformFeedbackOutput> transformFeedbackOutputs_;
    std::unordered_map<TransformFeedbackVariable, TransformFeedbackOutput>
        transformFeedbackDefinitions_;
};

} // namespace Corvane::Graphics::Shader::Translation
