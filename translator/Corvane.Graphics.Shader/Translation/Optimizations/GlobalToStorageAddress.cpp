// The search from a global address back to its storage-buffer descriptor.
#include "Corvane.Graphics.Shader/Translation/Optimizations/GlobalToStorage.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::Utils;
using Operand = GlobalToStorage::Operand;
using Operation = GlobalToStorage::Operation;

namespace
{

bool IsOfType(const Operand *operand, OperandType type)
{
    return operand != nullptr && operand->Type() == type;
}

// Inst can carry type flags (FP32 is combined into it for floating-point multiplies), so the exact
// comparison keeps a floating-point Add from passing as address arithmetic.
bool IsAdd(const Operation *operation)
{
    return operation != nullptr && operation->Inst == Instruction::Add &&
           operation->SourcesCount() == 2;
}

} // namespace

const Operation *GlobalToStorage::AssigningOperation(const Operand *operand)
{
    if (operand == nullptr || operand->AssigningNode() == nullptr)
        return nullptr;
    return operand->AssigningNode()->AsOperation();
}

bool GlobalToStorage::IsAddOfLocalAndConstant(const Operation *operation, Operand *&local,
                                              Operand *&constant)
{
    if (!IsAdd(operation))
        return false;
    Operand *a = operation->GetSource(0);
    Operand *b = operation->GetSource(1);
    if (IsOfType(a, OperandType::LocalVariable) && IsOfType(b, OperandType::Constant)) {
        local = a;
        constant = b;
        return true;
    }
    if (IsOfType(a, OperandType::Constant) && IsOfType(b, OperandType::LocalVariable)) {
        local = b;
        constant = a;
        return true;
    }
    // Two locals, two constants or an operand of another type match neither order. The outputs are
    // then left as the caller set them.
    return false;
}

SearchResult GlobalToStorage::FindUniqueBaseAddressCb(const GlobalToStorageContext &globalToStorage,
                                                      const BasicBlock *block, Operand *address,
                                                      bool allowAmbiguous)
{
    address = Utils::FindLastOperation(address, block, true);
    // The address is the descriptor's base itself. The offset is given as a constant 0 and not as
    // null, because a null Offset marks an ambiguous result.
    if (IsOfType(address, OperandType::ConstantBuffer))
        return GetBaseAddressCbWithOffset(address, OperandHelper::Const(0), 0);

    const Operation *operation = AssigningOperation(address);
    // Without an Add, the address can still be a base address loaded back from local or shared
    // memory. The operation may be null here, which the memory search accepts.
    if (!IsAdd(operation))
        return FindBaseAddressCbFromMemory(globalToStorage, operation, 0, allowAmbiguous);

    // One constant is peeled off the outside of the sum. For (cb + y) + 16 the local is not itself
    // a constant-buffer word, so 16 goes into constOffset and the search goes on in the inner Add,
    // ending with Offset y and ConstOffset 16.
    int32_t constOffset = 0;
    Operand *local = nullptr;
    Operand *constant = nullptr;
    if (IsAddOfLocalAndConstant(operation, local, constant)) {
        Operand *baseAddress = Utils::FindLastOperation(local, block, true);
        // When the local resolves straight to a constant-buffer word, the constant is the whole
        // offset. It is passed as Offset, so ConstOffset must stay 0 or it would count twice.
        SearchResult result = GetBaseAddressCbWithOffset(baseAddress, constant, 0);
        if (result.Found())
            return result;
        constOffset = constant->Value();
        operation = AssigningOperation(baseAddress);
        if (!IsAdd(operation))
            return FindBaseAddressCbFromMemory(globalToStorage, operation, constOffset,
                                               allowAmbiguous);
    }

    // The base may stand on either side of the Add. If both sides are constant-buffer words, the
    // second is taken as the base and the first as the offset. If neither is, the second is
    // rejected by its type and the result is NotFound.
    Operand *first = operation->GetSource(0);
    Operand *second = operation->GetSource(1);
    if (IsOfType(first, OperandType::ConstantBuffer) &&
        !IsOfType(second, OperandType::ConstantBuffer))
        return GetBaseAddressCbWithOffset(first, second, constOffset);
    return GetBaseAddressCbWithOffset(second, first, constOffset);
}

// Descriptors begin at even words, where their 64-bit base address is aligned.
SearchResult GlobalToStorage::GetBaseAddressCbWithOffset(const Operand *baseAddress,
                                                         Operand *offset, int32_t constOffset)
{
    // Word 4 passes, while word 5 has its low bit set and is rejected. A null base address fails
    // the type test before it is read.
    if (!IsOfType(baseAddress, OperandType::ConstantBuffer) ||
        (baseAddress->GetCbufOffset() & 1) != 0)
        return SearchResult::NotFound();
    return {offset, baseAddress->GetCbufSlot(), baseAddress->GetCbufOffset(), constOffset};
}

SearchResult
GlobalToStorage::FindBaseAddressCbFromMemory(const GlobalToStorageContext &globalToStorage,
                                             const Operation *operation, int32_t constOffset,
                                             bool allowAmbiguous)
{
    LocalOrSharedMemory type;
    const Operand *baseOffset = nullptr;
    int32_t memoryOffset = 0;
    SearchResult result;
    // The null test has to come first, since TryGetMemoryOffsets reads the operation without
    // checking it. A place that holds more than one descriptor fails in the last test.
    if (operation == nullptr || !TryGetMemoryOffsets(operation, type, baseOffset, memoryOffset) ||
        !globalToStorage.TryGetMemoryTargetCb(type, baseOffset, memoryOffset, result))
        return SearchResult::NotFound();
    // A null Offset means the descriptor is known but was stored with differing offsets. A caller
    // that has to compute one exact address must refuse it.
    if (result.Offset == nullptr && !allowAmbiguous)
        return SearchResult::NotFound();
    // The constant added after the load joins the one recorded at the store: a base stored with 16
    // and loaded with 8 added gives 24. The result is a local copy, so the recorded entry keeps
    // its 16.
    result.ConstOffset += constOffset;
    return result;
}

bool GlobalToStorage::TryGetMemoryOffsets(const Operation *operation, LocalOrSharedMemory &type,
                                          const Operand *&baseOffset, int32_t &constOffset)
{
    // Local memory never sets a base operand, so the null written here becomes part of its key. A
    // leftover pointer would make the same local place look like a different one.
    baseOffset = nullptr;
    constOffset = 0;
    if (operation->Inst != Instruction::Load && operation->Inst != Instruction::Store)
        return false;
    if (operation->StorageKind == StorageKind::SharedMemory) {
        type = LocalOrSharedMemory::Shared;
        return TryGetSharedMemoryOffsets(operation, baseOffset, constOffset);
    }
    if (operation->StorageKind == StorageKind::LocalMemory) {
        type = LocalOrSharedMemory::Local;
        return TryGetLocalMemoryOffset(operation, constOffset);
    }
    return false;
}

// The word offset is a byte address shifted right by 2, the byte address a local with or
// without a constant added.
bool GlobalToStorage::TryGetSharedMemoryOffsets(const Operation *operation,
                                                const Operand *&baseOffset, int32_t &constOffset)
{
    if (operation->SourcesCount() < 2)
        return false;
    // For a word offset of (r + 32) >> 2 the base is r and constOffset is 32, so shared places are
    // keyed in bytes. A shift by another amount is not recognised.
    const Operation *shift = AssigningOperation(operation->GetSource(1));
    if (shift == nullptr || shift->Inst != Instruction::ShiftRightU32 ||
        shift->SourcesCount() != 2 || !IsOfType(shift->GetSource(1), OperandType::Constant) ||
        shift->GetSource(1)->Value() != 2)
        return false;

    Operand *base = shift->GetSource(0);
    Operand *local = nullptr;
    Operand *constant = nullptr;
    if (IsAddOfLocalAndConstant(AssigningOperation(base), local, constant)) {
        base = local;
        constOffset = constant->Value();
    }
    baseOffset = base;
    // The outputs may already be written when this returns false, so callers must go by the return
    // value alone.
    return IsOfType(base, OperandType::LocalVariable);
}

bool GlobalToStorage::TryGetLocalMemoryOffset(const Operation *operation, int32_t &constOffset)
{
    // A local offset computed at run time names no fixed place, so neither a store to it nor a
    // load from it is tracked. The constant is used unscaled.
    if (operation->SourcesCount() < 2 || !IsOfType(operation->GetSource(1), OperandType::Constant))
        return false;
    constOffset = operation->GetSource(1)->Value();
    return true;
}

void GlobalToStorage::RecordMemoryStore(GlobalToStorageContext &globalToStorage,
                                        const BasicBlock *block, const Operation *operation)
{
    LocalOrSharedMemory type;
    const Operand *baseOffset = nullptr;
    int32_t constOffset = 0;
    // An operation without sources would make the index of the last source -1. Loads pass
    // TryGetMemoryOffsets too, so the caller has to hand in stores only.
    if (operation->SourcesCount() == 0 ||
        !TryGetMemoryOffsets(operation, type, baseOffset, constOffset))
        return;
    Operand *value = operation->GetSource(operation->SourcesCount() - 1);
    // Ambiguity is allowed here so that a base address reloaded from an ambiguous place and stored
    // elsewhere still records its descriptor there. The lookup sees only stores recorded before
    // this one.
    SearchResult result = FindUniqueBaseAddressCb(globalToStorage, block, value, true);
    if (result.Found())
        globalToStorage.AddMemoryTargetCb(type, baseOffset, constOffset, result.TargetKey(),
                                          result);
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
