/*
 * Starts a translation by gathering the definitions of a program, decoding its code and moving
 * both into a TranslatorContext. DecodeShader builds the definitions first, because the decoder
 * takes them as input. Compute definitions come from the accessor's local size; graphics ones join
 * the header in front of the code with the graphics state and the transform feedback set-up.
 */
#include "Corvane.Graphics.Shader/Translation/Translator.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/AttributeMap.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Translation
{

namespace
{

// Compute programs get the accessor's fixed amount of local memory, whatever they use.
constexpr int ComputeLocalMemorySize = 0x1000;
constexpr int TransformFeedbackBufferCount = 4;

// One past the highest code byte any block of any function covers.
uint64_t DecodedCodeEnd(const Decoders::DecodedProgram &program)
{
    // The highest end is searched for, since nothing here relies on the order of functions or
    // blocks; a program without blocks gives 0.
    uint64_t end = 0;
    for (Decoders::DecodedFunction &function : program.Functions())
        for (const auto &block : function.Blocks())
            end = std::max(end, block->EndAddress);
    return end;
}

} // namespace

TranslatorContext Translator::DecodeShader(uint64_t address, IGpuAccessor &gpuAccessor,
                                           TranslationOptions options)
{
    TranslationBudget::Enter(TranslationBudget::Stage::Decoding);
    const bool compute = (options.Flags & TranslationFlags::Compute) != TranslationFlags::None;
    std::unique_ptr<ShaderDefinitions> definitions;
    int localMemorySize;
    uint64_t codeAddress = address;
    if (compute) {
        definitions = std::make_unique<ShaderDefinitions>(CreateComputeDefinitions(gpuAccessor));
        localMemorySize = ComputeLocalMemorySize;
    } else {
        const ShaderHeader header(gpuAccessor, address);
        definitions =
            std::make_unique<ShaderDefinitions>(CreateGraphicsDefinitions(gpuAccessor, header));
        localMemorySize = GetLocalMemorySize(header);
        codeAddress = address + ShaderHeader::Size;
    }
    Decoders::DecodedProgram program =
        Decoders::Decoder::Decode(*definitions, gpuAccessor, codeAddress);
    // Block ends count from codeAddress, so the header is added to get a size counted from
    // address: 512 bytes of code after the 80-byte header give 592. This has to happen before
    // program is moved into the context.
    const uint64_t programSize = DecodedCodeEnd(program) + (compute ? 0 : ShaderHeader::Size);
    return TranslatorContext(address, static_cast<int>(programSize), localMemorySize,
                             std::move(definitions), gpuAccessor, std::move(program), options);
}

ShaderDefinitions Translator::CreateComputeDefinitions(IGpuAccessor &gpuAccessor)
{
    return ShaderDefinitions(ShaderStage::Compute, gpuAccessor.Local(0), gpuAccessor.Local(1),
                             gpuAccessor.Local(2));
}

ShaderDefinitions Translator::CreateGraphicsDefinitions(IGpuAccessor &gpuAccessor,
                                                        const ShaderHeader &header)
{
    uint64_t vecMap = 0;
    // The call also fills vecMap, so it has to come before the definitions are built from both.
    std::vector<TransformFeedbackOutput> outputs = GetTransformFeedbackOutputs(gpuAccessor, vecMap);
    const GpuGraphicsState graphicsState = gpuAccessor.QueryGraphicsState();
    // A patch of no vertices makes no output array the host can declare.
    if (header.Stage == ShaderStage::TessellationControl && header.ThreadsPerInputPrimitive == 0)
        throw ArgumentOutOfRangeException("The header of the tessellation control shader gives "
                                          "its patches \"0\" output vertices.");
    // The header's passthrough flag counts for geometry shaders alone; for other stages it is
    // ignored.
    const bool passthrough = header.Stage == ShaderStage::Geometry && header.GpPassthrough;
    return ShaderDefinitions(header.Stage, passthrough, header.ThreadsPerInputPrimitive,
                             header.OutputTopology, header.MaxOutputVertexCount, graphicsState,
                             header.ImapTypes, header.OmapTargets, header.OmapSampleMask,
                             header.OmapDepth, true, vecMap, std::move(outputs),
                             &Instructions::AttributeMap::GetIoVariable);
}

std::vector<TransformFeedbackOutput>
Translator::GetTransformFeedbackOutputs(IGpuAccessor &gpuAccessor, uint64_t &vecMap)
{
    vecMap = 0;
    if (!gpuAccessor.QueryTransformFeedbackEnabled())
        return {};
    // The table is indexed by location, and entries that no buffer names keep their default value.
    // A location named twice keeps the entry written last, so the higher buffer number wins.
    std::vector<TransformFeedbackOutput> outputs(ShaderDefinitions::TransformFeedbackOutputCount);
    for (int buffer = 0; buffer < TransformFeedbackBufferCount; buffer++) {
        const std::vector<uint8_t> locations =
            gpuAccessor.QueryTransformFeedbackVaryingLocations(buffer);
        const int stride = gpuAccessor.QueryTransformFeedbackStride(buffer);
        for (size_t j = 0; j < locations.size(); j++) {
            const int location = locations[j];
            // A location past the table makes no output, but j still counts it, so its four bytes
            // stay as a gap: in the list 0, 255, 1 location 1 lands at byte 8.
            if (location >= ShaderDefinitions::TransformFeedbackOutputCount)
                continue;
            outputs[location] = {true, buffer, static_cast<int>(j) * 4, stride};
            // Four locations share one bit, so location 13 sets bit 3; the highest, 191, sets bit
            // 47, which fits the 64-bit map.
            vecMap |= uint64_t(1) << (location / 4);
        }
    }
    return outputs;
}

int Translator::GetLocalMemorySize(const ShaderHeader &header)
{
    // With 0x100 bytes low, none high and a call-return stack of 0x400, the sum is 0x100 + 0x20 =
    // 0x120.
    return header.ShaderLocalMemoryLowSize + header.ShaderLocalMemoryHighSize +
           header.ShaderLocalMemoryCrsSize / 32;
}

} // namespace Corvane::Graphics::Shader::Translation
