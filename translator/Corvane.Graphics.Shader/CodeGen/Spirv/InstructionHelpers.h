// The small helpers the generators of memory, texture and image, atomic and subgroup
// operations share (MemoryInstructions.cpp, TextureInstructions.cpp, AtomicInstructions.cpp,
// SubgroupInstructions.cpp).
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

// Scopes.
inline constexpr uint32_t ScopeDevice = 1;
inline constexpr uint32_t ScopeWorkgroup = 2;
inline constexpr uint32_t ScopeSubgroup = 3;
inline constexpr uint32_t ScopeInvocation = 4;

// SPIR-V takes scopes and memory semantics as ids of constants, not as literals, so values such as
// ScopeWorkgroup have to pass through here before they can be operands.
inline Vantor::Instruction *ConstantU32(CodeGenContext &context, uint32_t value)
{
    return context.Constant(context.TypeU32(), context.Literal(value));
}

inline Vantor::Instruction *ConstantFloat(CodeGenContext &context, float value)
{
    return context.Constant(context.TypeFloat(32), context.Literal(value));
}

// The texture operation behind a row that only texture operations reach.
inline StructuredIr::AstTextureOperation &TextureOf(StructuredIr::AstOperation &operation)
{
    StructuredIr::AstTextureOperation *texture = operation.AsTextureOperation();
    // A null here means that a plain operation was routed to a texture row; raising at once names
    // the instruction, where the dereference below would be undefined.
    if (texture == nullptr)
        throw InvalidOperationException(
            "The operation \"" + IntermediateRepresentation::MemberNames::Of(operation.Inst) +
            "\" is not a texture operation.");
    return *texture;
}

// Reads the source at cursor and moves cursor on by one, so optional operands can be taken in
// sequence. Calls that share a cursor belong in separate statements, because C++ does not fix the
// order in which function arguments are evaluated.
inline Vantor::Instruction *Next(CodeGenContext &context, StructuredIr::AstOperation &operation,
                                 int &cursor, IntermediateRepresentation::AggregateType type)
{
    return context.Get(type, operation.GetSource(cursor++));
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
