// The owner of every object of the intermediate representation that one translation makes.
#pragma once

#include <stddef.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Operands, nodes and blocks point at each other freely (def-use links, phi sources, block
// successors), and passes keep using a node after they took it out of its block. So no IR object
// is freed on its own: all of them live until the arena that made them goes.
//
// The objects are placed one after the other in large chunks, so making one costs a few
// instructions and no call of the allocator. The objects that own memory of their own (their
// vectors and strings) are destroyed with the arena, newest first; the others are dropped with
// their chunk. The thread keeps the chunks of the arenas that went, up to SpareChunksKept of
// them, for its next translation: a job that handed megabytes back to the system only to take
// them again would pay a page fault for every page it touches.
//
// An arena is the current one of its thread from its construction to its destruction; the
// factories of the IR classes (OperandHelper, Operation::New, BasicBlock::New, ...) allocate in
// the current arena. A translation makes one arena on its thread before it builds any IR and
// drops it with the translation. Arenas nest: the inner one is current until it goes. Objects
// of different arenas must not be linked, since the inner arena's go first.
class IrArena
{
  public:
    IrArena();
    ~IrArena();
    IrArena(const IrArena &) = delete;
    IrArena &operator=(const IrArena &) = delete;

    // The current arena of the calling thread; InvalidOperationException when there is none.
    static IrArena &Current();

    // A new T made from args, owned by this arena; counted against the current translation
    // budget.
    template <typename T, typename... Args>
    T *Make(Args &&...args)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        TranslationBudget::ChargeIrNode();
        void *place = Allocate(sizeof(T), alignof(T));
        if constexpr (std::is_trivially_destructible_v<T>) {
            return new (place) T(std::forward<Args>(args)...);
        } else {
            // The record exists before the object, so that taking ownership cannot fail once
            // the object has linked itself to other IR objects; it stays empty when the
            // constructor throws.
            Destruction *record = new (Allocate(sizeof(Destruction), alignof(Destruction)))
                Destruction{newestDestruction_, nullptr, &Destroy<T>};
            newestDestruction_ = record;
            T *object = new (place) T(std::forward<Args>(args)...);
            record->Object = object;
            return object;
        }
    }

  private:
    // The records lie in the chunks too, each linked to the one made before it.
    struct Destruction {
        Destruction *Older;
        void *Object;
        void (*Destroy)(void *);
    };

    // Bytes of a chunk; an object larger than that gets a chunk of its own.
    static constexpr size_t ChunkBytes = 64 * 1024;
    // The chunks a thread keeps between its translations (16 MiB).
    static constexpr size_t SpareChunksKept = 256;

    template <typename T>
    static void Destroy(void *object)
    {
        static_cast<T *>(object)->~T();
    }

    // size bytes aligned to alignment (at most that of max_align_t) in the current chunk, or in
    // a new one when it has no room left.
    void *Allocate(size_t size, size_t alignment)
    {
        const size_t start = (used_ + alignment - 1) & ~(alignment - 1);
        if (start + size > capacity_)
            return AllocateInNewChunk(size);
        used_ = start + size;
        return chunk_ + start;
    }
    void *AllocateInNewChunk(size_t size);
    // A chunk of ChunkBytes, a spare one of the thread when it has one.
    static std::unique_ptr<std::byte[]> TakeChunk();
    static void KeepChunk(std::unique_ptr<std::byte[]> chunk);

    // The chunks of ChunkBytes, and those of one larger object each.
    struct OwnedChunk {
        std::unique_ptr<std::byte[]> Bytes;
        bool Standard;
    };

    std::vector<OwnedChunk> chunks_;
    std::byte *chunk_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    Destruction *newestDestruction_ = nullptr;
    IrArena *previous_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
