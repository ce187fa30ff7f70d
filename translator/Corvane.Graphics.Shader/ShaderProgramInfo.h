// What a finished translation reports beside its code: the descriptors it binds and the few facts
// the host needs to run the shader.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/BufferDescriptor.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/TextureDescriptor.h"

namespace Corvane::Graphics::Shader
{

// Immutable after construction.
class ShaderProgramInfo
{
  public:
    ShaderProgramInfo(std::vector<BufferDescriptor> cBuffers,
                      std::vector<BufferDescriptor> sBuffers,
                      std::vector<TextureDescriptor> textures,
                      std::vector<TextureDescriptor> images, ShaderStage stage,
                      int32_t geometryVerticesPerPrimitive, int32_t geometryMaxOutputVertices,
                      int32_t threadsPerInputPrimitive, bool usesFragCoord, bool usesInstanceId,
                      bool usesDrawParameters, bool usesRtLayer, uint8_t clipDistancesWritten,
                      uint32_t fragmentOutputMap);

    const std::vector<BufferDescriptor> &CBuffers() const { return cBuffers_; }
    const std::vector<BufferDescriptor> &SBuffers() const { return sBuffers_; }
    const std::vector<TextureDescriptor> &Textures() const { return textures_; }
    const std::vector<TextureDescriptor> &Images() const { return images_; }
    ShaderStage Stage() const { return stage_; }
    // 2 for a line strip, 3 for a triangle strip, else 1.
    int32_t GeometryVerticesPerPrimitive() const { return geometryVerticesPerPrimitive_; }
    int32_t GeometryMaxOutputVertices() const { return geometryMaxOutputVertices_; }
    int32_t ThreadsPerInputPrimitive() const { return threadsPerInputPrimitive_; }
    // The program reads the fragment coordinate's X or Y.
    bool UsesFragCoord() const { return usesFragCoord_; }
    bool UsesInstanceId() const { return usesInstanceId_; }
    bool UsesDrawParameters() const { return usesDrawParameters_; }
    // The program writes the render target layer.
    bool UsesRtLayer() const { return usesRtLayer_; }
    // Bit i: clip distance i is written.
    uint8_t ClipDistancesWritten() const { return clipDistancesWritten_; }
    // Bit 4t+c: component c of colour target t is written.
    uint32_t FragmentOutputMap() const { return fragmentOutputMap_; }

  private:
    std::vector<BufferDescriptor> cBuffers_;
    std::vector<BufferDescriptor> sBuffers_;
    std::vector<TextureDescriptor> textures_;
    std::vector<TextureDescriptor> images_;
    ShaderStage stage_;
    int32_t geometryVerticesPerPrimitive_;
    int32_t geometryMaxOutputVertices_;
    int32_t threadsPerInputPrimitive_;
    bool usesFragCoord_;
    bool usesInstanceId_;
    bool usesDrawParameters_;
    bool usesRtLayer_;
    uint8_t clipDistancesWritten_;
    uint32_t fragmentOutputMap_;
};

} // namespace Corvane::Graphics::Shader
