/*
 * Fills the record of a finished translation through a single constructor, which stores its
 * arguments as they come, with no check and nothing derived. The list accessors return references
 * into the object, so these must not outlive it.
 */
#include "Corvane.Graphics.Shader/ShaderProgramInfo.h"

#include <utility>

namespace Corvane::Graphics::Shader
{

// The lists are taken by value and moved into place, so a caller that moves its own in copies no
// descriptors. Neighbouring parameters share types, so the compiler accepts swapped lists, counts
// or flags; keep the order in step with callers.
ShaderProgramInfo::ShaderProgramInfo(std::vector<BufferDescriptor> cBuffers,
                                     std::vector<BufferDescriptor> sBuffers,
                                     std::vector<TextureDescriptor> textures,
                                     std::vector<TextureDescriptor> images, ShaderStage stage,
                                     int32_t geometryVerticesPerPrimitive,
                                     int32_t geometryMaxOutputVertices,
                                     int32_t threadsPerInputPrimitive, bool usesFragCoord,
                                     bool usesInstanceId, bool usesDrawParameters, bool usesRtLayer,
                                     uint8_t clipDistancesWritten, uint32_t fragmentOutputMap)
    : cBuffers_(std::move(cBuffers)), sBuffers_(std::move(sBuffers)),
      textures_(std::move(textures)), images_(std::move(images)), stage_(stage),
      geometryVerticesPerPrimitive_(geometryVerticesPerPrimitive),
      geometryMaxOutputVertices_(geometryMaxOutputVertices),
      threadsPerInputPrimitive_(threadsPerInputPrimitive), usesFragCoord_(usesFragCoord),
      usesInstanceId_(usesInstanceId), usesDrawParameters_(usesDrawParameters),
      usesRtLayer_(usesRtLayer), clipDistancesWritten_(clipDistancesWritten),
      fragmentOutputMap_(fragmentOutputMap)
{
}

} // namespace Corvane::Graphics::Shader
