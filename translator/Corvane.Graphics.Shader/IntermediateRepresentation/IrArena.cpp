#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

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
    while (!objects_.empty())
        objects_.pop_back();
}

IrArena &IrArena::Current()
{
    if (currentArena == nullptr)
        throw InvalidOperationException(
            "An IR object was made outside a translation: no IR arena is current.");
    return *currentArena;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
