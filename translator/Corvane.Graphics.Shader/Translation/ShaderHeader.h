// The 80-byte program header in front of a Maxwell graphics shader (the SPH of the Maxwell
// generation): the fields the translator needs.
#pragma once

#include <stdint.h>

#include <array>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/OutputTopology.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"

namespace Corvane::Graphics::Shader::Translation
{

// How a fragment shader input component is interpolated.
enum class PixelImap : uint8_t {
    Unused = 0,
    Constant = 1,
    Perspective = 2,
    ScreenLinear = 3,
};

// The interpolation of the four components of one input attribute, from its byte of the
// header's input map: X in bits 0-1, Y in 2-3, Z in 4-5, W in 6-7.
struct ImapPixelType {
    PixelImap X = PixelImap::Unused;
    PixelImap Y = PixelImap::Unused;
    PixelImap Z = PixelImap::Unused;
    PixelImap W = PixelImap::Unused;

    static ImapPixelType FromByte(uint8_t value);
    // The first of X, Y, Z, W that is used, else Unused.
    PixelImap GetFirstUsedType() const;
};

class ShaderHeader
{
  public:
    static constexpr int Size = 80;

    // Reads the header at address through gpuAccessor. Code shorter than the header raises
    // IndexOutOfRangeException.
    ShaderHeader(IGpuAccessor &gpuAccessor, uint64_t address);

    // Word 0.
    int SphType;
    int Version;
    // A stage field of 0 reads as Vertex.
    ShaderStage Stage;
    bool MrtEnable;
    bool KillsPixels;
    bool DoesGlobalStore;
    int SassVersion;
    bool GpPassthrough;
    bool DoesLoadOrStore;
    bool DoesFp64;
    int StreamOutMask;
    // Words 1 to 4; the memory sizes are in bytes.
    int ShaderLocalMemoryLowSize;
    int PerPatchAttributeCount;
    int ShaderLocalMemoryHighSize;
    int ThreadsPerInputPrimitive;
    int ShaderLocalMemoryCrsSize;
    Shader::OutputTopology OutputTopology;
    int MaxOutputVertexCount;
    int StoreReqStart;
    int StoreReqEnd;
    // Words 6 to 13: attribute i is byte i mod 4 of word 6 + i / 4.
    std::array<ImapPixelType, 32> ImapTypes;
    // Word 18: the colour components written, 4 bits per render target.
    uint32_t OmapTargets;
    // Word 19.
    bool OmapSampleMask;
    bool OmapDepth;
};

} // namespace Corvane::Graphics::Shader::Translation
