/*
 * Walks a block and replaces the run-time handle of bindless texture and image operations with
 * bindings requested from the resource manager. TryConvertBindless traces source 0 back to
 * constant-buffer words and packs their places into a handle number and a slot number, which
 * SetHandle exchanges for a fixed binding. When tracing fails, GenerateBindlessAccess splits the
 * handle at run time into clamped indices of two arrays. Both leave the operation as it was when
 * they return false, and RunPass then replaces it with zeros.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessElimination.h"

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using namespace IntermediateRepresentation;

namespace
{

// A combined handle has its texture index in the low 20 bits and its sampler index in the high 12:
// 0x00500003 names texture 3 and sampler 5.
constexpr int32_t TextureMask = 0xFFFFF;
constexpr int32_t SamplerMask = static_cast<int32_t>(0xFFF00000u);
constexpr int SamplerShift = 20;
// Handle field of the arrays of 32 textures and samplers that dynamic handles index.
constexpr int32_t DynamicHandle = 0x40000000;
constexpr int DynamicArrayLength = 32;
// The handle kinds of the handle field's top bits.
constexpr int SeparateWords = 1;
// The program shifts the second word left by 20 before the OR, so that word holds a bare sampler
// index.
constexpr int ShiftedSamplerWord = 2;
// The sampler index is a literal in the program; the handle field then carries the index itself
// where the other kinds carry a word offset.
constexpr int ConstantSampler = 3;

// The full set of bits in flag must be present, so a flag made of several bits does not match on
// part of them.
bool Has(TextureFlags flags, TextureFlags flag)
{
    return (flags & flag) == flag;
}

bool IsLocal(const Operand *operand)
{
    return operand->Type() == OperandType::LocalVariable;
}
bool IsCbuf(const Operand *operand)
{
    return operand->Type() == OperandType::ConstantBuffer;
}
bool IsConstant(const Operand *operand)
{
    return operand->Type() == OperandType::Constant;
}

// The operation assigning operand, when it is a local that an operation assigns.
Operation *AssigningOperation(const Operand *operand)
{
    if (!IsLocal(operand) || operand->AssigningNode() == nullptr)
        return nullptr;
    return operand->AssigningNode()->AsOperation();
}

Operation *AssigningOperation(const Operand *operand, Instruction inst)
{
    Operation *operation = AssigningOperation(operand);
    return operation != nullptr && operation->Inst == inst ? operation : nullptr;
}

bool IsAssignedByPhi(const Operand *operand)
{
    return IsLocal(operand) && operand->AssigningNode() != nullptr &&
           operand->AssigningNode()->AsPhiNode() != nullptr;
}

// New operations go directly in front of node, so successive calls execute in call order and one
// result can feed the next.
Operand *Emit(INode *node, Instruction inst, std::vector<Operand *> sources)
{
    Operand *dest = OperandHelper::Local();
    node->List()->AddBefore(node, Operation::New(inst, dest, std::move(sources)));
    return dest;
}

// A shift of something left by the constant 20: the sampler word in the high 12 bits.
bool IsSamplerShift(const Operation *shift)
{
    const Operand *amount = shift->GetSource(1);
    return IsConstant(amount) && amount->Value() == SamplerShift;
}

} // namespace

void BindlessElimination::RunPass(BasicBlock *block, ResourceManager &resourceManager,
                                  IGpuAccessor &gpuAccessor)
{
    INode *next = nullptr;
    for (INode *node = block->Operations.First(); node != nullptr; node = next) {
        // Read before the body runs, because the body may delete node. Operations added in front
        // of node are not visited.
        next = node->NextNode();
        Operation *plain = node->AsOperation();
        TextureOperation *operation = plain != nullptr ? plain->AsTextureOperation() : nullptr;
        if (operation == nullptr || !Has(operation->Flags, TextureFlags::Bindless))
            continue;
        // The fixed binding is tried first, as it needs no index at run time and is not bound to
        // 32 entries.
        if (TryConvertBindless(block, resourceManager, gpuAccessor, *operation) ||
            GenerateBindlessAccess(resourceManager, *operation))
            continue;
        // No texture can be found for the handle: the results read as zero.
        for (int index = 0; index < operation->DestsCount(); index++) {
            // The copies take over the destinations, so later readers still find an assigning
            // operation. They are placed relative to node and so must come before its deletion.
            node->List()->AddBefore(node,
                                    Operation::New(Instruction::Copy, operation->GetDest(index),
                                                   {OperandHelper::Const(0)}));
        }
        Utils::DeleteNode(operation);
    }
}

// Any instruction that is neither a sample, a query nor an image returns false and goes on to
// GenerateBindlessAccess.
bool BindlessElimination::TryConvertBindless(BasicBlock *block, ResourceManager &resourceManager,
                                             IGpuAccessor &gpuAccessor, TextureOperation &operation)
{
    if (operation.Inst == Instruction::TextureSample ||
        InstructionExtensions::IsTextureQuery(operation.Inst))
        return TryConvertTexture(block, resourceManager, gpuAccessor, operation);
    if (InstructionExtensions::IsImage(operation.Inst))
        return TryConvertImage(block, resourceManager, gpuAccessor, operation);
    return false;
}

// Matches a handle that is one constant-buffer word, or an OR of a texture part and a sampler
// part. The operation is not changed until the whole shape has matched.
bool BindlessElimination::TryConvertTexture(BasicBlock *block, ResourceManager &resourceManager,
                                            IGpuAccessor &gpuAccessor, TextureOperation &operation)
{
    Operand *handle = operation.GetSource(0);
    if (Operation *shuffle = AssigningOperation(handle, Instruction::Shuffle))
        handle = shuffle->GetSource(0);
    handle = Utils::FindLastOperation(handle, block, true);
    // Buffers and size queries take the type the texture really has.
    bool rewriteType = operation.Type == SamplerType::TextureBuffer ||
                       operation.Inst == Instruction::TextureQuerySamples ||
                       operation.Inst == Instruction::TextureQuerySize;
    if (IsCbuf(handle)) {
        // One word supplies both indices, so the handle is the plain word offset without kind bits
        // and the slot has no sampler part.
        SetHandle(resourceManager, gpuAccessor, operation, handle->GetCbufOffset(),
                  handle->GetCbufSlot(), rewriteType, false);
        return true;
    }
    // The handle may also come from a phi of equal ORs, which TryGetOperation reduces to the first
    // of them.
    Operation *combined = IsLocal(handle) && handle->AssigningNode() != nullptr
                              ? TryGetOperation(handle->AssigningNode())
                              : nullptr;
    if (combined == nullptr || combined->Inst != Instruction::BitwiseOr)
        return false;
    Operand *a = Utils::FindLastOperation(combined->GetSource(0), block, true);
    Operand *b = Utils::FindLastOperation(combined->GetSource(1), block, true);
    // OR is commutative; moving a lone constant to b leaves one constant case to test below.
    if (IsConstant(a) && !IsConstant(b))
        std::swap(a, b);

    int kind = SeparateWords;
    Operation *andA = AssigningOperation(a, Instruction::BitwiseAnd);
    Operation *andB = AssigningOperation(b, Instruction::BitwiseAnd);
    if (andA != nullptr && andB != nullptr) {
        // Either side may be the texture half, so the masks are tried one way round and then the
        // other.
        Operand *texture = GetSourceForMaskedHandle(*andA, TextureMask);
        Operand *sampler = GetSourceForMaskedHandle(*andB, SamplerMask);
        if (texture == nullptr || sampler == nullptr) {
            texture = GetSourceForMaskedHandle(*andB, TextureMask);
            sampler = GetSourceForMaskedHandle(*andA, SamplerMask);
        }
        if (texture == nullptr || sampler == nullptr)
            return false;
        a = texture;
        b = sampler;
    } else if (Operation *operationA = AssigningOperation(a)) {
        // Here a is the sampler side, so the texture word is the other operand and b becomes the
        // value before the shift. If another operation made a, it stays a local and fails the
        // IsCbuf test below.
        if (operationA->Inst == Instruction::ShiftLeft && IsSamplerShift(operationA)) {
            a = b;
            b = operationA->GetSource(0);
            kind = ShiftedSamplerWord;
        }
    } else if (Operation *shift = AssigningOperation(b, Instruction::ShiftLeft)) {
        if (IsSamplerShift(shift)) {
            b = shift->GetSource(0);
            kind = ShiftedSamplerWord;
        }
    } else if (IsConstant(b) && (b->Value() & TextureMask) == 0) {
        // With its low 20 bits clear, the constant adds nothing to the texture index and is purely
        // a sampler index.
        kind = ConstantSampler;
    }

    if (!IsCbuf(a))
        return false;
    int slot = a->GetCbufSlot();
    int offset = a->GetCbufOffset();
    if (kind == ConstantSampler) {
        // The unsigned shift keeps an index with its top bit set from turning negative. The
        // constant 0x00300000 gives 3, and with the texture word at offset 8 the handle is
        // 0x3000C008. The 0x10000 in the slot is the same encoding as sampler slot 0 in the
        // two-word case.
        int samplerIndex = static_cast<int>(static_cast<uint32_t>(b->Value()) >> SamplerShift);
        SetHandle(resourceManager, gpuAccessor, operation,
                  offset | samplerIndex << 14 | ConstantSampler << 28, slot | 0x10000, rewriteType,
                  false);
        return true;
    }
    if (!IsCbuf(b))
        return false;
    // The sampler offset starts at bit 14 and the kind at bit 28, so the texture offset has to
    // stay below bit 14. The sampler slot is stored plus one, which leaves 0 to mean no sampler
    // word. Texture word 8 in slot 2 and sampler word 6 in slot 1 with kind 1 give handle
    // 0x10018008 and slot 0x20002.
    SetHandle(resourceManager, gpuAccessor, operation,
              offset | b->GetCbufOffset() << 14 | kind << 28, slot | (b->GetCbufSlot() + 1) << 16,
              rewriteType, false);
    return true;
}

// An image handle must trace to a single constant-buffer word; no combined form is tried.
bool BindlessElimination::TryConvertImage(BasicBlock *block, ResourceManager &resourceManager,
                                          IGpuAccessor &gpuAccessor, TextureOperation &operation)
{
    Operand *handle = Utils::FindLastOperation(operation.GetSource(0), block, true);
    if (!IsCbuf(handle))
        return false;
    int slot = handle->GetCbufSlot();
    int offset = handle->GetCbufOffset();
    // The format is settled before SetHandle, which passes it on in the binding request. A format
    // the operation already has is kept.
    if (operation.Format == TextureFormat::Unknown) {
        operation.Format =
            operation.Inst == Instruction::ImageAtomic
                ? StructuredIr::ShaderProperties::GetTextureFormatAtomic(gpuAccessor, offset, slot)
                : StructuredIr::ShaderProperties::GetTextureFormat(gpuAccessor, offset, slot);
    }
    SetHandle(resourceManager, gpuAccessor, operation, offset, slot,
              operation.Type == SamplerType::TextureBuffer, true);
    return true;
}

// Serves handles whose value is known at run time alone. The checks come before anything is
// emitted, since the caller deletes the operation on false.
bool BindlessElimination::GenerateBindlessAccess(ResourceManager &resourceManager,
                                                 TextureOperation &operation)
{
    Operand *handle = operation.GetSource(0);
    if (IsAssignedByPhi(handle)) {
        const INode *phi = handle->AssigningNode();
        for (int index = 0; index < phi->SourcesCount(); index++) {
            const Operand *source = phi->GetSource(index);
            // An incoming value that is itself a phi is accepted without looking at its sources,
            // so the check does not recurse around loops.
            if (!IsAssignedByPhi(source) && !IsBindlessAccessAllowed(source))
                return false;
        }
    } else if (!IsBindlessAccessAllowed(handle)) {
        return false;
    }
    // The handle's low 20 bits index the textures, its high 12 bits the samplers.
    Operand *textureBits =
        Emit(&operation, Instruction::BitwiseAnd, {handle, OperandHelper::Const(TextureMask)});
    Operand *samplerBits =
        Emit(&operation, Instruction::ShiftRightU32, {handle, OperandHelper::Const(SamplerShift)});
    // The unsigned minimum keeps the index inside the array: texture bits of 40 select entry 31.
    Operand *textureIndex = Emit(&operation, Instruction::MinimumU32,
                                 {textureBits, OperandHelper::Const(DynamicArrayLength - 1)});
    operation.SetSource(0, textureIndex);

    bool isImage = InstructionExtensions::IsImage(operation.Inst);
    // DynamicHandle sets bit 30, which the kinds 1 to 3 at bit 28 leave clear, so a dynamic array
    // is told apart from a traced handle.
    SetBindingPair binding = resourceManager.GetTextureOrImageBinding(
        operation.Inst, operation.Type, operation.Format, operation.Flags & ~TextureFlags::Bindless,
        0, DynamicHandle, DynamicArrayLength, !isImage);
    // An image needs one index and one binding; the rest is for textures, which also need a
    // sampler.
    if (isImage) {
        operation.TurnIntoArray(binding);
        return true;
    }
    Operand *samplerIndex = Emit(&operation, Instruction::MinimumU32,
                                 {samplerBits, OperandHelper::Const(DynamicArrayLength - 1)});
    // The sampler index goes right behind the texture index at source 0, the same order in which
    // the two bindings are passed below.
    operation.InsertSource(1, samplerIndex);
    SetBindingPair samplerBinding = resourceManager.GetTextureOrImageBinding(
        operation.Inst, SamplerType::None, operation.Format, TextureFlags::None, 0, DynamicHandle,
        DynamicArrayLength, false);
    operation.TurnIntoArray(binding, samplerBinding);
    return true;
}

// Accepts a constant-buffer word or a value loaded directly from an input or storage buffer. A
// value computed from such a load is not followed back and is refused.
bool BindlessElimination::IsBindlessAccessAllowed(const Operand *value)
{
    if (IsCbuf(value))
        return true;
    const Operation *load = AssigningOperation(value, Instruction::Load);
    return load != nullptr && (load->StorageKind == StorageKind::Input ||
                               load->StorageKind == StorageKind::StorageBuffer);
}

Operation *BindlessElimination::TryGetOperation(INode *node)
{
    if (const PhiNode *phi = node->AsPhiNode()) {
        if (phi->SourcesCount() == 0)
            return nullptr;
        // The other sources are compared with source 0, which then stands for them all. A phi with
        // one source passes without a comparison.
        for (int index = 1; index < phi->SourcesCount(); index++) {
            if (!IsSameOperand(phi->GetSource(0), phi->GetSource(index)))
                return nullptr;
        }
        node = phi->GetSource(0)->AssigningNode();
    }
    return node != nullptr ? node->AsOperation() : nullptr;
}

// Two separate ORs count as one handle when they join the same two constant-buffer words in the
// same order; swapped operands do not match.
bool BindlessElimination::IsSameOperand(const Operand *a, const Operand *b)
{
    const Operation *orA = AssigningOperation(a, Instruction::BitwiseOr);
    const Operation *orB = AssigningOperation(b, Instruction::BitwiseOr);
    return orA != nullptr && orB != nullptr &&
           AreBothEqualConstantBuffers(orA->GetSource(0), orB->GetSource(0)) &&
           AreBothEqualConstantBuffers(orA->GetSource(1), orB->GetSource(1));
}

bool BindlessElimination::AreBothEqualConstantBuffers(const Operand *a, const Operand *b)
{
    return IsCbuf(a) && IsCbuf(b) && a->Value() == b->Value();
}

// The mask constant must equal mask exactly and may be on either side of the AND. With two
// constant-buffer words, mask is not consulted.
Operand *BindlessElimination::GetSourceForMaskedHandle(const Operation &and_, int32_t mask)
{
    Operand *s0 = and_.GetSource(0);
    Operand *s1 = and_.GetSource(1);
    auto isMask = [mask](const Operand *operand) {
        return IsConstant(operand) && operand->Value() == mask;
    };
    // Two words: slot 1 holds the driver's sampler words, so the other is the handle.
    if (IsCbuf(s0) && IsCbuf(s1))
        return s0->GetCbufSlot() == 1 ? s1 : s0;
    if (IsCbuf(s0) && isMask(s1))
        return s0;
    if (isMask(s0) && IsCbuf(s1))
        return s1;
    return nullptr;
}

// Takes handle and cbufSlot in the packed form the callers build. The type query and the binding
// request get the same pair, so they refer to the same descriptor.
void BindlessElimination::SetHandle(ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                                    TextureOperation &operation, int handle, int cbufSlot,
                                    bool rewriteType, bool isImage)
{
    if (rewriteType) {
        SamplerType type = gpuAccessor.QuerySamplerType(handle, cbufSlot);
        if (InstructionExtensions::IsTextureQuery(operation.Inst)) {
            operation.Type = type;
        } else if (operation.Type == SamplerType::TextureBuffer && type == SamplerType::Texture1D) {
            // A buffer the job describes as 1D is read as a 2D texture of height 1.
            operation.InsertSource(2, OperandHelper::Const(0));
            // A 2D fetch with integer coordinates names a mip level, which a buffer fetch lacks,
            // so level 0 is added. The handle is still source 0 here, hence y at 2 and the level
            // at 3.
            if (!isImage && Has(operation.Flags, TextureFlags::IntCoords) &&
                !Has(operation.Flags, TextureFlags::LodLevel)) {
                operation.Flags |= TextureFlags::LodLevel;
                operation.InsertSource(3, OperandHelper::Const(0));
            }
            operation.Type = SamplerType::Texture2D;
        }
    }
    // Comes last because the request is built from the type and flags settled above.
    operation.SetBinding(resourceManager.GetTextureOrImageBinding(
        operation.Inst, operation.Type, operation.Format, operation.Flags & ~TextureFlags::Bindless,
        cbufSlot, handle, 1, false));
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
