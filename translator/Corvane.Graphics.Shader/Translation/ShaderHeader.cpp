/*
 * Turns the packed words at the front of a graphics shader into named fields. The constructor
 * first has the code fetched, length-checked and split into 32-bit words, then cuts each field out
 * by word, first bit and width. Words 5 and 14 to 17 are fetched but end up in no field.
 */
#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

ImapPixelType ImapPixelType::FromByte(uint8_t value)
{
    // The shift binds tighter than the mask, so each component takes its own two bits: 0xE4 gives
    // X Unused, Y Constant, Z Perspective and W ScreenLinear.
    return {static_cast<PixelImap>(value & 3), static_cast<PixelImap>(value >> 2 & 3),
            static_cast<PixelImap>(value >> 4 & 3), static_cast<PixelImap>(value >> 6 & 3)};
}

PixelImap ImapPixelType::GetFirstUsedType() const
{
    for (PixelImap type : {X, Y, Z, W}) {
        if (type != PixelImap::Unused)
            return type;
    }
    return PixelImap::Unused;
}

// The count bits of word from bit first on.
static int Bits(uint32_t word, int first, int count)
{
    // The mask is built in 64 bits, so a count of 32 would still be a defined shift. Fields of up
    // to 31 bits come out non-negative.
    return static_cast<int>(word >> first & ((uint64_t{1} << count) - 1));
}

static bool Bit(uint32_t word, int bit)
{
    return (word >> bit & 1) != 0;
}

// The header's twenty 32-bit words, from the ten 64-bit words of the code it begins.
static std::array<uint32_t, 20> ReadWords(IGpuAccessor &gpuAccessor, uint64_t address)
{
    CodeView code = gpuAccessor.GetCode(address, ShaderHeader::Size);
    // Checked before any word is read: nine 64-bit words, for example, raise the exception with 72
    // bytes against 80.
    if (code.WordCount() < ShaderHeader::Size / 8)
        throw IndexOutOfRangeException(
            "The shader code holds " +
            TranslatorException::Quote(std::to_string(code.WordCount() * 8)) +
            " bytes, fewer than the " + std::to_string(ShaderHeader::Size) +
            " bytes of a graphics shader header.");
    std::array<uint32_t, 20> words;
    for (int index = 0; index < 10; index++) {
        // The low half comes first, so 64-bit word 9 supplies words 18 and 19.
        words[index * 2] = static_cast<uint32_t>(code.Word(index));
        words[index * 2 + 1] = static_cast<uint32_t>(code.Word(index) >> 32);
    }
    return words;
}

ShaderHeader::ShaderHeader(IGpuAccessor &gpuAccessor, uint64_t address)
{
    std::array<uint32_t, 20> w = ReadWords(gpuAccessor, address);

    SphType = Bits(w[0], 0, 5);
    Version = Bits(w[0], 5, 5);
    int stage = Bits(w[0], 10, 4);
    Stage = static_cast<ShaderStage>(stage == 0 ? 1 : stage);
    MrtEnable = Bit(w[0], 14);
    KillsPixels = Bit(w[0], 15);
    DoesGlobalStore = Bit(w[0], 16);
    SassVersion = Bits(w[0], 17, 4);
    GpPassthrough = Bit(w[0], 24);
    DoesLoadOrStore = Bit(w[0], 26);
    DoesFp64 = Bit(w[0], 27);
    StreamOutMask = Bits(w[0], 28, 4);

    ShaderLocalMemoryLowSize = Bits(w[1], 0, 24);
    PerPatchAttributeCount = Bits(w[1], 24, 8);
    ShaderLocalMemoryHighSize = Bits(w[2], 0, 24);
    ThreadsPerInputPrimitive = Bits(w[2], 24, 8);
    ShaderLocalMemoryCrsSize = Bits(w[3], 0, 24);
    OutputTopology = static_cast<Shader::OutputTopology>(Bits(w[3], 24, 4));
    MaxOutputVertexCount = Bits(w[4], 0, 12);
    StoreReqStart = Bits(w[4], 12, 8);
    StoreReqEnd = Bits(w[4], 24, 8);

    // Attribute 5 is taken from word 7 shifted right by 8; the cast to uint8_t drops the
    // attributes above it.
    for (int attribute = 0; attribute < 32; attribute++)
        ImapTypes[attribute] = ImapPixelType::FromByte(
            static_cast<uint8_t>(w[6 + attribute / 4] >> (attribute % 4 * 8)));

    OmapTargets = w[18];
    OmapSampleMask = Bit(w[19], 0);
    OmapDepth = Bit(w[19], 1);
}

} // namespace Corvane::Graphics::Shader::Translation
