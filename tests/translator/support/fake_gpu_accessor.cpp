/*
 * Answers the translator's questions in tests from maps keyed by handle and slot, with a fixed
 * default for a pair the test did not set. Code comes from the Code bytes and binding numbers from
 * a running counter.
 */
#include "tests/translator/support/fake_gpu_accessor.h"

#include <cstring>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Testing
{

GpuGraphicsState FakeGpuAccessor::DefaultGraphicsState()
{
    return GpuGraphicsState(false, InputTopology::Triangles, false, TessPatchType::Triangles,
                            TessSpacing::EqualSpacing, false, false, false, false, false, 1.0f, 8,
                            0.0f, {}, false, {}, false, false, true, false);
}

CodeView FakeGpuAccessor::GetCode(uint64_t address, int)
{
    // An address equal to the size passes and leaves zero bytes to view; a larger one must throw
    // first, or the unsigned subtraction below would wrap.
    if (address > Code.size())
        throw ArgumentOutOfRangeException("The code address is past the end.");
    return CodeView(Code.data() + address, Code.size() - address);
}

SamplerType FakeGpuAccessor::QuerySamplerType(int handle, int cbufSlot)
{
    auto found = SamplerTypes.find({handle, cbufSlot});
    return found != SamplerTypes.end() ? found->second : SamplerType::Texture2D;
}

TextureFormat FakeGpuAccessor::QueryTextureFormat(int handle, int cbufSlot)
{
    auto found = Formats.find({handle, cbufSlot});
    return found != Formats.end() ? found->second : TextureFormat::R8G8B8A8Unorm;
}

AttributeType FakeGpuAccessor::QueryTextureComponentType(int handle, int cbufSlot)
{
    ComponentTypeQueries.emplace_back(handle, cbufSlot);
    auto found = ComponentTypes.find({handle, cbufSlot});
    return found != ComponentTypes.end() ? found->second : AttributeType::Float;
}

int FakeGpuAccessor::CreateBinding(int count)
{
    // Returns the first of count consecutive numbers: on a fresh accessor, counts of 3 and then 1
    // give 1 and 4.
    int binding = nextBinding_;
    nextBinding_ += count;
    return binding;
}

} // namespace Corvane::Graphics::Shader::Testing
