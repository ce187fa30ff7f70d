// Everything translation needs to know beyond the instruction words: the shader code, constant
// buffer 1, the kinds and formats of textures and images, compute sizes, the guest graphics
// state, the host's capabilities, transform feedback, binding numbers and diagnostics.
// Translation never looks at guest memory or host state in any other way.
#pragma once

#include <stdint.h>

#include <string_view>
#include <vector>

#include "Corvane.Graphics.Shader/AttributeType.h"
#include "Corvane.Graphics.Shader/CodeView.h"
#include "Corvane.Graphics.Shader/GpuGraphicsState.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"

namespace Corvane::Graphics::Shader
{

// Texture and image questions take the guest's handle (its low 14 bits are a word offset in the
// texture constant buffer) and the constant buffer slot that holds it (-1: the stage's texture
// constant buffer). The questions that end in a fixed answer are the same for every job.
class IGpuAccessor
{
  public:
    virtual ~IGpuAccessor() = default;

    // The code from byte address on, as 64-bit little-endian words, seen in place (valid while
    // the accessor lives); bytes that do not fill a last word are left out. minimumSize is not
    // checked. An address past the end raises ArgumentOutOfRangeException.
    virtual CodeView GetCode(uint64_t address, int minimumSize) = 0;
    // The 32-bit little-endian word at byte offset of constant buffer 1.
    virtual uint32_t ConstantBuffer1Read(int offset) = 0;

    virtual SamplerType QuerySamplerType(int handle, int cbufSlot) = 0;
    virtual TextureFormat QueryTextureFormat(int handle, int cbufSlot) = 0;
    virtual AttributeType QueryTextureComponentType(int handle, int cbufSlot) = 0;

    // The compute local size along axis 0 (X), 1 (Y) or 2 (Z).
    virtual int Local(int axis) const = 0;
    virtual int QueryComputeSharedMemorySize() const = 0;
    virtual GpuGraphicsState QueryGraphicsState() const = 0;

    virtual bool QueryHostSupportsShaderFloat64() const = 0;
    virtual int QueryHostGatherBiasPrecision() const = 0;
    virtual bool QueryHostReducedPrecision() const = 0;
    // Storage buffers may begin at addresses that are not aligned to the host's alignment.
    virtual bool QueryHasUnalignedStorageBuffer() const = 0;
    virtual int QueryHostStorageBufferOffsetAlignment() const = 0;
    virtual int QueryHostSubgroupSize() const = 0;

    virtual bool QueryTransformFeedbackEnabled() const = 0;
    // The varying locations captured into transform feedback buffer, in order.
    virtual std::vector<uint8_t> QueryTransformFeedbackVaryingLocations(int buffer) const = 0;
    virtual int QueryTransformFeedbackStride(int buffer) const = 0;

    // The binding number of a new constant buffer, storage buffer, texture or image (set 0);
    // the next one follows count numbers later (the array length of a texture or image array).
    virtual int CreateBinding(int count) = 0;
    // A diagnostic of the decoder or the emitters.
    virtual void Log(std::string_view message) = 0;

    // The local memory of a compute shader, in bytes.
    int QueryComputeLocalMemorySize() const { return 4096; }
    // The host accepts scaled vertex attribute formats.
    bool QueryHostSupportsScaledVertexFormats() const { return true; }
    // The host captures transform feedback itself; it is never emulated.
    bool QueryHostSupportsTransformFeedback() const { return true; }
    // The host can write the viewport index from stages other than geometry and fragment.
    bool QueryHostSupportsViewportIndexVertexTessellation() const { return true; }
    // The host can write the viewport mask from any stage.
    bool QueryHostSupportsViewportMask() const { return true; }
    // Images are declared without a format, except those used by atomics.
    bool QueryHostSupportsImageLoadFormatted() const { return true; }
    // No texture coordinate normalisation fix-up is inserted.
    bool QueryHostNeedsTextureCoordinateNormalization() const { return false; }
    // Texel offsets that are not constants and gathers with four offsets both go through the
    // offset fix-up.
    bool QueryHostSupportsNonConstantTextureOffset() const { return false; }
    // The vector-component-selection fix-up is not needed.
    bool QueryHostNeedsVectorComponentSelect() const { return false; }
};

} // namespace Corvane::Graphics::Shader
