// The owner of every object of the intermediate representation that one translation makes.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Operands, nodes and blocks point at each other freely (def-use links, phi sources, block
// successors), and passes keep using a node after they took it out of its block. So no IR object
// is freed on its own: all of them live until the arena that made them goes.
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
        TranslationBudget::ChargeIrNode();
        // The slot exists before the object, so that taking ownership cannot fail once the
        // object has linked itself to other IR objects.
        objects_.emplace_back(nullptr, &Delete<T>);
        T *object = new T(std::forward<Args>(args)...);
        objects_.back().reset(object);
        return object;
    }

  private:
    template <typename T>
    static void Delete(void *object)
    {
        delete static_cast<T *>(object);
    }

    std::vector<std::unique_ptr<void, void (*)(void *)>> objects_;
    IrArena *previous_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
