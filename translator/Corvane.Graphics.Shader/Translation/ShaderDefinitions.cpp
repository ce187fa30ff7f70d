/*
 * Answers how a stage's variables are typed, declared and captured by transform feedback, from
 * state fixed at construction plus three flags that can be set later. The graphics constructor
 * checks the feedback layout and then builds a table from variable, location and component to
 * captured output. That table is built once, while both indexed access flags are still false.
 * Queries that take a location or an index check it before they touch an array.
 */
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;

// The first entry of user attribute 0. An entry covers 4 bytes of attribute space, so this one
// lies at byte offset 128, and location 31 ends at entry 159, within the 192.
static constexpr int UserAttributeEntry = 32;

static GpuGraphicsState ZeroGraphicsState()
{
    return GpuGraphicsState(false, InputTopology::Points, false, TessPatchType::Isolines,
                            TessSpacing::EqualSpacing, false, false, false, false, false, 0.0f, 0,
                            0.0f, {}, false, {}, false, false, false, false);
}

// The upper bound is exclusive here but inclusive in the message: index 48 with a count of 48 is
// reported as outside 0 to 47.
static void CheckIndex(int index, int count, const char *what)
{
    if (index < 0 || index >= count)
        throw IndexOutOfRangeException("The " + std::string(what) + " " +
                                       TranslatorException::Quote(std::to_string(index)) +
                                       " is outside 0 to " + std::to_string(count - 1) + ".");
}

// Every stage before the fragment stage may be the last of the vertex pipeline, whose outputs
// transform feedback captures, but a tessellation control shader: an evaluation shader always
// follows it.
static bool MayBeLastInVertexPipeline(ShaderStage stage)
{
    return stage < ShaderStage::Fragment && stage != ShaderStage::TessellationControl;
}

ShaderDefinitions::ShaderDefinitions(ShaderStage stage, int computeLocalSizeX,
                                     int computeLocalSizeY, int computeLocalSizeZ)
    : stage_(stage), computeLocalSizeX_(computeLocalSizeX), computeLocalSizeY_(computeLocalSizeY),
      computeLocalSizeZ_(computeLocalSizeZ), graphicsState_(ZeroGraphicsState()),
      lastInVertexPipeline_(MayBeLastInVertexPipeline(stage))
{
}

// maxOutputVertices_ is declared, and so initialised, before graphicsState_, which is why the
// topology is read from the parameter and not from the member. With passthrough the
// maxOutputVertices argument is ignored.
ShaderDefinitions::ShaderDefinitions(
    ShaderStage stage, bool gpPassthrough, int threadsPerInputPrimitive,
    Shader::OutputTopology outputTopology, int maxOutputVertices,
    const GpuGraphicsState &graphicsState, const std::array<ImapPixelType, 32> &imapTypes,
    uint32_t omapTargets, bool omapSampleMask, bool omapDepth, bool supportsScaledVertexFormats,
    uint64_t transformFeedbackVecMap, std::vector<TransformFeedbackOutput> transformFeedbackOutputs,
    OutputVariableLookup outputVariableLookup)
    : stage_(stage), gpPassthrough_(gpPassthrough),
      threadsPerInputPrimitive_(threadsPerInputPrimitive), outputTopology_(outputTopology),
      maxOutputVertices_(gpPassthrough ? InputTopologyExtensions::InputVertexCountNoAdjacency(
                                             graphicsState.Topology)
                                       : maxOutputVertices),
      graphicsState_(graphicsState), imapTypes_(imapTypes), omapTargets_(omapTargets),
      omapSampleMask_(omapSampleMask), omapDepth_(omapDepth),
      supportsScaledVertexFormats_(supportsScaledVertexFormats),
      lastInVertexPipeline_(MayBeLastInVertexPipeline(stage)),
      transformFeedbackOutputs_(std::move(transformFeedbackOutputs))
{
    if (!transformFeedbackOutputs_.empty()) {
        if (transformFeedbackOutputs_.size() != TransformFeedbackOutputCount)
            throw ArgumentException(
                "The transform feedback layout has " +
                TranslatorException::Quote(std::to_string(transformFeedbackOutputs_.size())) +
                " entries instead of " + std::to_string(TransformFeedbackOutputCount) + ".");
        // Runs after all members are initialised, because the lookup receives this object and the
        // capture queries read the stage, the pipeline flag and the outputs.
        BuildTransformFeedbackDefinitions(transformFeedbackVecMap, outputVariableLookup);
    }
}

// For each marked vector and each of its valid components: the variable at the component's
// attribute offset, keyed by component only for a user attribute captured component by
// component; the first entry of a key stays.
void ShaderDefinitions::BuildTransformFeedbackDefinitions(uint64_t vecMap,
                                                          OutputVariableLookup lookup)
{
    if (lookup == nullptr)
        throw ArgumentException("Transform feedback outputs need an output variable lookup.");
    for (int vector = 0; vector < 64; vector++) {
        if ((vecMap >> vector & 1) == 0)
            continue;
        // The map has 64 bits but the 192 entries make only 48 vectors, so a set bit from 48 up
        // raises an exception instead of reading past the end.
        CheckIndex(vector, TransformFeedbackOutputCount / 4, "transform feedback vector");
        for (int component = 0; component < 4; component++) {
            const TransformFeedbackOutput &output =
                transformFeedbackOutputs_[vector * 4 + component];
            if (!output.Valid)
                continue;
            int location = 0;
            IoVariable variable = lookup(*this, (vector * 4 + component) * 4, location);
            bool perComponent = variable == IoVariable::UserDefined &&
                                HasTransformFeedbackOutputs(true) &&
                                GetTransformFeedbackOutputComponents(location, component) == 1;
            // Components captured as one vector share the key with component 0. If x, y and z of a
            // location are consecutive and w is apart, x is stored under component 0, y and z find
            // that key taken, and w gets a key with component 3. Going through the components in
            // ascending order makes the kept entry the start of the vector.
            transformFeedbackDefinitions_.try_emplace(
                TransformFeedbackVariable{variable, location, perComponent ? component : 0},
                output);
        }
    }
}

bool ShaderDefinitions::HasTransformFeedbackOutputs() const
{
    return TransformFeedbackEnabled() && (lastInVertexPipeline_ || stage_ == ShaderStage::Fragment);
}

bool ShaderDefinitions::HasTransformFeedbackOutputs(bool isOutput) const
{
    return TransformFeedbackEnabled() &&
           (isOutput ? lastInVertexPipeline_ : stage_ == ShaderStage::Fragment);
}

bool ShaderDefinitions::HasPerLocationInputOrOutput(IoVariable variable, bool isOutput) const
{
    if (variable == IoVariable::UserDefined)
        return !(isOutput ? indexedOutputAccess_ : indexedInputAccess_);
    return variable == IoVariable::FragmentOutputColor;
}

int ShaderDefinitions::GetTransformFeedbackOutputComponents(int location, int component) const
{
    CheckIndex(location, 32, "attribute location");
    if (!TransformFeedbackEnabled())
        return 1;
    int entry = UserAttributeEntry + location * 4;
    // The run is counted from component 0, whichever component is asked for. With valid entries at
    // offsets 0, 4, 8 and 16 it is 3, so components 0 to 2 give 3 and component 3 gives 1. A gap
    // right after the first entry gives 1 for all four, even if the later ones are consecutive.
    int run = 1;
    while (run < 4) {
        const TransformFeedbackOutput &previous = transformFeedbackOutputs_[entry + run - 1];
        const TransformFeedbackOutput &next = transformFeedbackOutputs_[entry + run];
        if (!previous.Valid || !next.Valid || next.Offset != previous.Offset + 4)
            break;
        run++;
    }
    return component < run ? run : 1;
}

AggregateType ShaderDefinitions::GetFragmentOutputColorType(int index) const
{
    CheckIndex(index, 8, "fragment output index");
    return AttributeTypeExtensions::Aggregate(graphicsState_.FragmentOutputTypes[index]) |
           AggregateType::Vector4;
}

AggregateType ShaderDefinitions::GetUserDefinedType(int location, bool isOutput) const
{
    CheckIndex(location, 32, "attribute location");
    // Tested before the vertex case, so a vertex shader that indexes its inputs gets the float
    // array whatever its attribute formats are.
    if (isOutput ? indexedOutputAccess_ : indexedInputAccess_)
        return AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32;
    if (!isOutput && stage_ == ShaderStage::Vertex)
        return AttributeTypeExtensions::AsAggregate(AttributeTypeAt(location),
                                                    supportsScaledVertexFormats_) |
               AggregateType::Vector4;
    return AggregateType::Vector4 | AggregateType::FP32;
}

AttributeType ShaderDefinitions::AttributeTypeAt(int location) const
{
    CheckIndex(location, 32, "attribute location");
    return graphicsState_.AttributeTypes[location];
}

bool ShaderDefinitions::IsAttributeSint(int location) const
{
    // Only the low six bits are compared, so the two high bits of the type do not affect the
    // answer.
    return (static_cast<uint8_t>(AttributeTypeAt(location)) & 0x3F) ==
           static_cast<uint8_t>(AttributeType::Sint);
}

bool ShaderDefinitions::IsAttributePacked(int location) const
{
    return (AttributeTypeAt(location) & AttributeType::Packed) != AttributeType::Float;
}

bool ShaderDefinitions::IsAttributePackedRgb10A2Signed(int location) const
{
    return (AttributeTypeAt(location) & AttributeType::PackedRgb10A2Signed) != AttributeType::Float;
}

int ShaderDefinitions::GetGeometryOutputIndexBufferStridePerInstance() const
{
    // The divisions assume the shortest strips, two vertices for a line and three for a triangle,
    // since those need the most restart indexes. Six line vertices take 6 + 3 = 9 slots, seven
    // triangle vertices 7 + 2 = 9.
    switch (outputTopology_) {
    case Shader::OutputTopology::LineStrip:
        return maxOutputVertices_ + maxOutputVertices_ / 2;
    case Shader::OutputTopology::TriangleStrip:
        return maxOutputVertices_ + maxOutputVertices_ / 3;
    // Any other topology counts one restart index per vertex: 4 vertices take 8 slots.
    default:
        return maxOutputVertices_ + maxOutputVertices_;
    }
}

} // namespace Corvane::Graphics::Shader::Translation
