#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static thread_local IrArena *currentArena = nullptr;
// The chunks the thread's arenas left, for its next ones.
static thread_local std::vector<std::unique_ptr<std::byte[]>> spareChunks;

IrArena::IrArena() : previous_(currentArena)
{
    currentArena = this;
}

IrArena::~IrArena()
{
    currentArena = previous_;
    // The objects go newest first; none of their destructors looks at another IR object.
    for (Destruction *record = newestDestruction_; record != nullptr; record = record->Older) {
        if (record->Object != nullptr)
            record->Destroy(record->Object);
    }
    for (OwnedChunk &chunk : chunks_) {
        if (chunk.Standard)
            KeepChunk(std::move(chunk.Bytes));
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
    if (size > ChunkBytes) {
        chunks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), false});
        return chunks_.back().Bytes.get();
    }
    chunks_.push_back({TakeChunk(), true});
    std::byte *chunk = chunks_.back().Bytes.get();
    if (size == ChunkBytes)
        return chunk;
    chunk_ = chunk;
    capacity_ = ChunkBytes;
    used_ = size;
    return chunk;
}

std::unique_ptr<std::byte[]> IrArena::TakeChunk()
{
    if (spareChunks.empty())
        return std::make_unique_for_overwrite<std::byte[]>(ChunkBytes);
    std::unique_ptr<std::byte[]> chunk = std::move(spareChunks.back());
    spareChunks.pop_back();
    return chunk;
}

void IrArena::KeepChunk(std::unique_ptr<std::byte[]> chunk)
{
    if (spareChunks.size() < SpareChunksKept)
        spareChunks.push_back(std::move(chunk));
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
