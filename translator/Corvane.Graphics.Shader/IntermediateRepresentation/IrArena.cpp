#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static thread_local IrArena *currentArena = nullptr;

IrArena::IrArena() : previous_(currentArena)
{
    currentArena = this;
}

IrArena::~IrArena()
{
    currentArena = previous_;
    // The objects go newest first; none of their destructors looks at another IR object.
    for (auto record = destructions_.rbegin(); record != destructions_.rend(); ++record) {
        if (record->Object != nullptr)
            record->Destroy(record->Object);
    }
}

IrArena &IrArena::Current()
{
    if (currentArena == nullptr)
        throw InvalidOperationException(
            "An IR object was made outside a translation: no IR arena is current.");
    return *currentArena;
}

// Chunks come from operator new[], aligned for any object the IR classes hold.
void *IrArena::AllocateInNewChunk(size_t size)
{
    const size_t bytes = std::max(size, ChunkBytes);
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    std::byte *chunk = chunks_.back().get();
    if (size >= ChunkBytes)
        return chunk;
    chunk_ = chunk;
    capacity_ = bytes;
    used_ = size;
    return chunk;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
