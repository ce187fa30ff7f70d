/*
 * Turns texture operations whose bindless handle is loaded from a constant buffer at a run-time
 * index into accesses to a texture array. The pass walks back from the handle through the
 * operations that assign it; where the pattern fits, it requests an array binding for that buffer
 * and rebuilds the array index from the load's own address arithmetic. ConvertOgl matches the
 * OpenGL form and Convert the general one. An operation that does not fit stays bindless and
 * unchanged.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessToArray.h"

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using namespace IntermediateRepresentation;

namespace
{

constexpr int OglHandleSlot = 2;
constexpr int OglArrayLength = 4;
constexpr int ArrayLength = 32;
// Equals 1 << 28, the separate-words kind that BindlessElimination packs into its handles.
constexpr int32_t SeparateSamplerKind = 0x10000000;

TextureOperation *BindlessTextureOperation(INode *node)
{
    Operation *operation = node->AsOperation();
    TextureOperation *texture = operation != nullptr ? operation->AsTextureOperation() : nullptr;
    if (texture == nullptr || (texture->Flags & TextureFlags::Bindless) == TextureFlags::None)
        return nullptr;
    return texture;
}

// The operation assigning operand, when it is a local that one assigns.
Operation *AssigningOperation(const Operand *operand)
{
    if (operand == nullptr || operand->Type() != OperandType::LocalVariable ||
        operand->AssigningNode() == nullptr)
        return nullptr;
    return operand->AssigningNode()->AsOperation();
}

// Null covers both a missing operation and a different instruction, so the callers can follow a
// chain with one test per step.
Operation *AssigningOperation(const Operand *operand, Instruction inst)
{
    Operation *operation = AssigningOperation(operand);
    return operation != nullptr && operation->Inst == inst ? operation : nullptr;
}

bool IsConstant(const Operand *operand, int32_t value)
{
    return operand->Type() == OperandType::Constant && operand->Value() == value;
}

// A load of (binding, field 0, vector, component) from a constant buffer whose binding is a
// constant naming a guest slot, which slot receives.
bool IsConstantBufferLoad(const ResourceManager &resourceManager, const Operation *load, int &slot)
{
    // The count of four is what lets this function and its callers read sources 1 to 3.
    if (load == nullptr || load->Inst != Instruction::Load ||
        load->StorageKind != StorageKind::ConstantBuffer || load->SourcesCount() != 4)
        return false;
    const Operand *binding = load->GetSource(0);
    return binding->Type() == OperandType::Constant &&
           resourceManager.TryGetConstantBufferSlot(binding->Value(), slot) &&
           IsConstant(load->GetSource(1), 0);
}

Operand *Emit(INode *node, Instruction inst, std::vector<Operand *> sources)
{
    Operand *dest = OperandHelper::Local();
    node->List()->AddBefore(node, Operation::New(inst, dest, std::move(sources)));
    return dest;
}

SetBindingPair ArrayBinding(ResourceManager &resourceManager, const TextureOperation &texture,
                            int cbufSlot, int handle, int arrayLength)
{
    return resourceManager.GetTextureOrImageBinding(texture.Inst, texture.Type, texture.Format,
                                                    texture.Flags & ~TextureFlags::Bindless,
                                                    cbufSlot, handle, arrayLength, false);
}

// Follows the load's vector index inward through two right shifts to an addition with a constant
// second source. Any mismatch returns before the texture operation is touched.
void ConvertOgl(ResourceManager &resourceManager, TextureOperation &texture)
{
    int slot = 0;
    Operation *load = AssigningOperation(texture.GetSource(0));
    if (!IsConstantBufferLoad(resourceManager, load, slot) || slot != OglHandleSlot)
        return;
    Operation *shift = AssigningOperation(load->GetSource(2), Instruction::ShiftRightU32);
    Operation *innerShift =
        shift != nullptr ? AssigningOperation(shift->GetSource(0), Instruction::ShiftRightU32)
                         : nullptr;
    Operation *add = innerShift != nullptr
                         ? AssigningOperation(innerShift->GetSource(0), Instruction::Add)
                         : nullptr;
    if (add == nullptr || add->GetSource(1)->Type() != OperandType::Constant)
        return;
    // The constant k counts bytes while the binding's handle counts 4-byte words. With base 16 and
    // k = 32 the array begins at word 8 and the index set below is 16 >> 3 = 2; k stays out of the
    // index because the binding already includes it.
    int byteOffset = add->GetSource(1)->Value();
    texture.TurnIntoArray(
        ArrayBinding(resourceManager, texture, OglHandleSlot, byteOffset / 4, OglArrayLength));
    // The handles are 8 bytes apart.
    texture.SetSource(0, Emit(&texture, Instruction::ShiftRightU32,
                              {add->GetSource(0), OperandHelper::Const(3)}));
}

// Peels off an optional separate sampler word, then requires the rest to be a constant-buffer load
// with a computed address. Nothing is emitted until both steps have succeeded.
void Convert(BasicBlock *block, ResourceManager &resourceManager, TextureOperation &texture)
{
    Operand *handle = Utils::FindLastOperation(texture.GetSource(0), block, true);
    Operation *operation = AssigningOperation(handle);
    const Operand *samplerWord = nullptr;
    if (operation != nullptr && operation->Inst == Instruction::BitwiseOr) {
        Operand *a = Utils::FindLastOperation(operation->GetSource(0), block, true);
        Operand *b = Utils::FindLastOperation(operation->GetSource(1), block, true);
        // The sampler part must be a constant-buffer word and the texture part a local that an
        // operation assigns. If neither order fits, operation is still the OR, which the load test
        // below rejects.
        if (a->Type() == OperandType::ConstantBuffer && AssigningOperation(b) != nullptr) {
            samplerWord = a;
            operation = AssigningOperation(b);
        } else if (AssigningOperation(a) != nullptr && b->Type() == OperandType::ConstantBuffer) {
            samplerWord = b;
            operation = AssigningOperation(a);
        }
    }
    int slot = 0;
    if (!IsConstantBufferLoad(resourceManager, operation, slot))
        return;
    Operand *vector = operation->GetSource(2);
    Operand *component = operation->GetSource(3);
    // Both halves of the address must be locals; a load with a constant vector or component is
    // left as it is.
    if (vector->Type() != OperandType::LocalVariable ||
        component->Type() != OperandType::LocalVariable)
        return;
    int handleField = 0;
    int slotField = slot;
    if (samplerWord != nullptr) {
        // The texture offset stays 0, so the array starts at the buffer's first word. For a load
        // from slot 3 and sampler word 6 in slot 1, the handle is 0x10018000 and the slot 0x20003;
        // the sampler slot is stored plus one, which keeps slot 0 distinct from no sampler word.
        handleField = (samplerWord->GetCbufOffset() << 14) | SeparateSamplerKind;
        slotField = slot | (samplerWord->GetCbufSlot() + 1) << 16;
    }
    texture.TurnIntoArray(
        ArrayBinding(resourceManager, texture, slotField, handleField, ArrayLength));
    // Two 8-byte handles per 16-byte vector.
    Operand *vectorHandles =
        Emit(&texture, Instruction::ShiftLeft, {vector, OperandHelper::Const(1)});
    // A component is a 4-byte word, so two of them make one handle. Vector 5, component 2 is byte
    // 88, and the sum below gives 10 + 1 = 11, which is 88 / 8.
    Operand *componentHandle =
        Emit(&texture, Instruction::ShiftRightU32, {component, OperandHelper::Const(1)});
    Operand *index = Emit(&texture, Instruction::Add, {vectorHandles, componentHandle});
    // The minimum is unsigned, so an index past the end, or a negative one, selects entry 31.
    texture.SetSource(
        0, Emit(&texture, Instruction::MinimumU32, {index, OperandHelper::Const(ArrayLength - 1)}));
}

} // namespace

void BindlessToArray::RunPass(BasicBlock *block, ResourceManager &resourceManager,
                              TargetGraphicsApi targetApi)
{
    // Rewriting adds operations in front of node and leaves node in the list, so its successor can
    // be read afterwards.
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
        TextureOperation *texture = BindlessTextureOperation(node);
        if (texture == nullptr)
            continue;
        if (targetApi == TargetGraphicsApi::OpenGL)
            ConvertOgl(resourceManager, *texture);
        else
            Convert(block, resourceManager, *texture);
    }
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
