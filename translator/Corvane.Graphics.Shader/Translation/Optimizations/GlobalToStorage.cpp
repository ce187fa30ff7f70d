/*
 * Turns accesses to global memory, which carry a 64-bit address, into storage buffer accesses at
 * an offset from a base address held in a constant buffer. RunPass walks the blocks and hands each
 * global access to ReplaceGlobalMemoryWithStorage, which emits the access in place or calls a
 * generated function. Without a unique base, that function tests the address against the candidate
 * buffers one after another. The GlobalToStorageContext ties the steps together: it takes the
 * shared and local memory stores met on the way, goes into each base search and finds functions
 * already generated. An access that gets no replacement is dropped.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/GlobalToStorage.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::PhiNode;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::Utils;
using Insts = EmitterContextInsts;
using Operand = GlobalToStorage::Operand;
using Operation = GlobalToStorage::Operation;
using INode = GlobalToStorage::INode;

namespace
{

// Field 0 of every storage buffer block is its array of words.
constexpr int StorageBufferField = 0;

// A range test, so the global kinds must stay contiguous in the enumeration, with GlobalMemory
// first and GlobalMemoryU16 last. Another kind placed between them would be rewritten by RunPass
// too.
bool IsGlobalMemory(StorageKind kind)
{
    return kind >= StorageKind::GlobalMemory && kind <= StorageKind::GlobalMemoryU16;
}

// True for every kind but GlobalMemory, even for kinds outside global memory, so the answer means
// something only once IsGlobalMemory has held.
bool IsSmallInt(StorageKind kind)
{
    return kind != StorageKind::GlobalMemory;
}

// The answer is passed on when a binding is requested, and in the inline path it also tells
// whether a value follows the address words.
bool Writes(Instruction inst)
{
    return inst == Instruction::Store || InstructionExtensions::IsAtomic(inst);
}

// Sources of a global access: address low word, address high word, then for compare-and-swap
// the compare value, and for stores and atomics the value.
constexpr int AddressLow = 0;
constexpr int AddressHigh = 1;

// For a store or an atomic this is the value. The operation must have at least one source, or the
// index would be -1.
Operand *LastSource(const Operation *operation)
{
    return operation->GetSource(operation->SourcesCount() - 1);
}

// A new local assigned by inst of sources, put before operation.
Operand *InsertBefore(Operation *operation, Instruction inst, std::vector<Operand *> sources)
{
    Operand *local = OperandHelper::Local();
    // Each call inserts directly before the operation, so successive calls execute in the order
    // they were made and a later one can read the local of an earlier one.
    operation->List()->AddBefore(operation, Operation::New(inst, local, std::move(sources)));
    return local;
}

// An access that nothing serves: a result reads 0, an access without one disappears.
void Drop(Operation *operation)
{
    if (operation->Dest() != nullptr) {
        operation->TurnInto(Instruction::Copy, OperandHelper::Const(0));
        // A Copy touches no memory; with the old kind left in place, IsGlobalMemory would still
        // match the operation.
        operation->StorageKind = StorageKind::None;
    } else {
        Utils::DeleteNode(operation);
    }
}

// The arguments of a storage function past its address arguments: none for a load, the value
// for a store or an atomic, the compare and then the value for a compare-and-swap. Count is
// the number of all its arguments.
struct DataArguments {
    Operand *Compare = nullptr;
    Operand *Value = nullptr;
    int Count = 0;
};

// The numbering has to agree with the order in which GenerateCallStorageOp passes the sources, so
// the two change together. After one address argument, a compare-and-swap has its compare in
// argument 1, its value in argument 2 and a Count of 3; after two, they are arguments 2 and 3 and
// Count is 4. A load leaves Count at addressArguments.
DataArguments DataArgumentsAfter(const Operation *operation, int addressArguments)
{
    DataArguments data{nullptr, nullptr, addressArguments};
    if (operation->Inst == Instruction::Load)
        return data;
    if (operation->Inst == Instruction::AtomicCompareAndSwap)
        data.Compare = OperandHelper::Argument(data.Count++);
    data.Value = OperandHelper::Argument(data.Count++);
    return data;
}

// Ends a storage function: with the operation's result, or without one for a store.
void ReturnStorageResult(EmitterContext &context, Operand *storageResult)
{
    if (storageResult != nullptr)
        Insts::Return(context, storageResult);
    else
        GeneratedFunction::Return(context);
}

} // namespace

void GlobalToStorage::RunPass(HelperFunctionManager &helperFunctions,
                              const std::vector<BasicBlock *> &blocks,
                              ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                              TargetLanguage targetLanguage)
{
    // One context serves the whole pass, so a function generated for an access in one block can be
    // reused by an access in a later block.
    GlobalToStorageContext globalToStorage(helperFunctions);
    for (BasicBlock *block : blocks) {
        INode *node = block->Operations.First();
        while (node != nullptr) {
            Operation *operation = node->AsOperation();
            if (operation != nullptr && IsGlobalMemory(operation->StorageKind)) {
                INode *replaced =
                    ReplaceGlobalMemoryWithStorage(globalToStorage, resourceManager, gpuAccessor,
                                                   targetLanguage, block, operation);
                if (replaced == nullptr) {
                    // Drop may delete the operation, so its successor is read first. The continue
                    // then skips the advance at the end of the loop, which would pass over that
                    // successor unvisited.
                    node = operation->NextNode();
                    Drop(operation);
                    continue;
                }
                // The replacement stands where the access stood, so advancing from it reaches the
                // node that followed the access. Operations inserted before it are not visited.
                node = replaced;
            } else if (operation != nullptr && operation->Inst == Instruction::Store &&
                       (operation->StorageKind == StorageKind::SharedMemory ||
                        operation->StorageKind == StorageKind::LocalMemory)) {
                // Recording happens during the walk, so the base search for an access sees only
                // the stores met before it. Atomics on these two kinds are not recorded.
                RecordMemoryStore(globalToStorage, block, operation);
            }
            node = node->NextNode();
        }
    }
}

// A unique base leads to an inline access or a function for that one buffer; without one, a
// function that tests several buffers is used. Returns the node RunPass continues from, or null
// when a storage buffer binding could not be obtained.
INode *GlobalToStorage::ReplaceGlobalMemoryWithStorage(GlobalToStorageContext &globalToStorage,
                                                       ResourceManager &resourceManager,
                                                       IGpuAccessor &gpuAccessor,
                                                       TargetLanguage targetLanguage,
                                                       BasicBlock *block, Operation *operation)
{
    Operand *addressLow = operation->GetSource(AddressLow);
    SearchResult result = FindUniqueBaseAddressCb(globalToStorage, block, addressLow, false);
    int functionId = 0;
    if (!result.Found()) {
        if (!TryGenerateMultiTargetStorageOp(globalToStorage, resourceManager, gpuAccessor,
                                             targetLanguage, block, operation, functionId))
            return nullptr;
        // The null offset makes the call pass both address words, because this function works out
        // a separate offset for each buffer it tests.
        return GenerateCallStorageOp(operation, nullptr, functionId);
    }

    Operand *offset = result.Offset;
    if (gpuAccessor.QueryHasUnalignedStorageBuffer()) {
        // The host binds the buffer from its base rounded down to the host's alignment.
        int alignment = gpuAccessor.QueryHostStorageBufferOffsetAlignment();
        // With an alignment of 16 the mask is 0xFFFFFFF0: a base of 0x1014 rounds down to 0x1010,
        // and address 0x1020 gets offset 0x10 where the distance from the real base is 0xC. The
        // negated value works as a mask only for a power of two.
        Operand *baseLow = OperandHelper::Cbuf(result.SbCbSlot, result.SbCbOffset);
        Operand *alignedBase = InsertBefore(operation, Instruction::BitwiseAnd,
                                            {baseLow, OperandHelper::Const(-alignment)});
        // The full low address is used here, so its constant part is already included and
        // ConstOffset must not be added again. The subtraction wraps modulo 2^32, so an address
        // whose low word has passed zero since the base still gives the right distance.
        offset = InsertBefore(operation, Instruction::Subtract, {addressLow, alignedBase});
    } else if (result.ConstOffset != 0) {
        // The offset found by the search excludes its constant part, which is added back here.
        // When that part is 0, the operand is used as it is and no operation is inserted.
        offset = InsertBefore(operation, Instruction::Add,
                              {offset, OperandHelper::Const(result.ConstOffset)});
    }

    if (CanUseInlineStorageOp(operation, targetLanguage))
        return GenerateInlineStorageOp(resourceManager, operation, offset, result);
    if (!TryGenerateSingleTargetStorageOp(globalToStorage, resourceManager, targetLanguage,
                                          operation, result, functionId))
        return nullptr;
    return GenerateCallStorageOp(operation, offset, functionId);
}

// An access stays inline when a single storage buffer operation can express it. The narrow kinds
// need shifts, masks or a compare-and-swap loop, and signed minimum and maximum need such a loop
// for targets other than SPIR-V, so these go through a function.
bool GlobalToStorage::CanUseInlineStorageOp(const Operation *operation,
                                            TargetLanguage targetLanguage)
{
    if (operation->StorageKind != StorageKind::GlobalMemory)
        return false;
    bool signedMinMax = operation->Inst == Instruction::AtomicMaxS32 ||
                        operation->Inst == Instruction::AtomicMinS32;
    return !signedMinMax || targetLanguage == TargetLanguage::Spirv;
}

INode *GlobalToStorage::GenerateInlineStorageOp(ResourceManager &resourceManager,
                                                Operation *operation, Operand *offset,
                                                const SearchResult &result)
{
    int binding = 0;
    // The binding is requested before this method inserts anything, so on failure the operation is
    // still whole when RunPass drops it.
    if (!resourceManager.TryGetStorageBufferBinding(result.SbCbSlot, result.SbCbOffset,
                                                    Writes(operation->Inst), binding))
        return nullptr;

    // The buffer is indexed in 32-bit words, so byte offset 0x1C becomes index 7.
    Operand *index =
        InsertBefore(operation, Instruction::ShiftRightU32, {offset, OperandHelper::Const(2)});
    std::vector<Operand *> sources{OperandHelper::Const(binding),
                                   OperandHelper::Const(StorageBufferField), index};
    // The binding, field and index replace both address words; only the data sources are carried
    // over. These are the last two for a compare-and-swap, the last one for other writes, and none
    // for a load.
    if (operation->Inst == Instruction::AtomicCompareAndSwap) {
        int count = operation->SourcesCount();
        sources.push_back(operation->GetSource(count - 2));
        sources.push_back(operation->GetSource(count - 1));
    } else if (Writes(operation->Inst)) {
        sources.push_back(LastSource(operation));
    }

    Operation *storageOp = Operation::New(operation->Inst, StorageKind::StorageBuffer,
                                          operation->Dest(), std::move(sources));
    operation->List()->AddBefore(operation, storageOp);
    Utils::DeleteNode(operation);
    return storageOp;
}

// Source 0 of the call is the function id, and the arguments follow. A given offset stands in for
// both address words, so copying starts at source 2; with a null offset it starts at source 0 and
// both words are passed.
INode *GlobalToStorage::GenerateCallStorageOp(Operation *operation, Operand *offset, int functionId)
{
    std::vector<Operand *> sources{OperandHelper::Const(functionId)};
    int first = AddressLow;
    if (offset != nullptr) {
        sources.push_back(offset);
        first = AddressHigh + 1;
    }
    for (int index = first; index < operation->SourcesCount(); index++)
        sources.push_back(operation->GetSource(index));

    if (operation->Dest() != nullptr) {
        // The call writes a new local and the operation becomes a Copy of it, so the original
        // destination is still assigned by the same node.
        Operand *result = OperandHelper::Local();
        operation->List()->AddBefore(operation,
                                     Operation::New(Instruction::Call, result, std::move(sources)));
        operation->TurnInto(Instruction::Copy, result);
        operation->StorageKind = StorageKind::None;
        return operation;
    }
    Operation *call = Operation::New(Instruction::Call, nullptr, std::move(sources));
    operation->List()->AddBefore(operation, call);
    Utils::DeleteNode(operation);
    return call;
}

// Reuses the function already registered for such an operation and key, or builds one. A function
// is registered only after its body was generated; on false, functionId is 0 and must not be
// called.
bool GlobalToStorage::TryGenerateSingleTargetStorageOp(GlobalToStorageContext &globalToStorage,
                                                       ResourceManager &resourceManager,
                                                       TargetLanguage targetLanguage,
                                                       const Operation *operation,
                                                       const SearchResult &result, int &functionId)
{
    std::vector<int32_t> targetKeys{result.TargetKey()};
    if (globalToStorage.TryGetFunctionId(operation, false, targetKeys, functionId))
        return true;

    // Argument 0 is the byte offset in the buffer; compare and value follow.
    const DataArguments data = DataArgumentsAfter(operation, 1);

    EmitterContext context;
    Operand *storageResult = nullptr;
    if (!TryGenerateStorageOp(resourceManager, targetLanguage, context, operation,
                              OperandHelper::Argument(0), data.Compare, data.Value, result.SbCbSlot,
                              result.SbCbOffset, storageResult)) {
        functionId = 0;
        return false;
    }
    ReturnStorageResult(context, storageResult);

    functionId = globalToStorage.AddFunction(
        operation, false, targetKeys,
        GeneratedFunction::Build(context, GetFunctionName(operation, false, targetKeys),
                                 storageResult != nullptr, data.Count, 0));
    return true;
}

// Walks breadth first through the phi nodes that feed the address and collects the key of each
// base found. A value that neither leads to a base nor comes directly from a phi adds no key, so
// the list can be empty; the function built from it then has no range test and goes straight to
// its final return.
std::vector<int32_t> GlobalToStorage::FindTargetKeys(const GlobalToStorageContext &globalToStorage,
                                                     const BasicBlock *block,
                                                     const Operation *operation)
{
    std::vector<int32_t> targetKeys;
    auto addKey = [&](const SearchResult &result) {
        if (result.Found() && std::ranges::find(targetKeys, result.TargetKey()) == targetKeys.end())
            targetKeys.push_back(result.TargetKey());
    };

    Operand *addressLow = operation->GetSource(AddressLow);
    Operand *address = addressLow;
    Operand *local = nullptr;
    Operand *constant = nullptr;
    // A constant added to a phi would hide the phi from the walk. It can be ignored here because
    // only the buffers are wanted; the generated range tests work on the full address.
    if (IsAddOfLocalAndConstant(AssigningOperation(address), local, constant))
        address = local;

    std::unordered_set<const PhiNode *> visited;
    std::deque<const PhiNode *> queue;
    auto assigningPhi = [](const Operand *operand) -> const PhiNode * {
        return operand != nullptr && operand->AssigningNode() != nullptr
                   ? operand->AssigningNode()->AsPhiNode()
                   : nullptr;
    };
    if (const PhiNode *phi = assigningPhi(address)) {
        visited.insert(phi);
        queue.push_back(phi);
    } else {
        // With no phi to start from, the queue stays empty and this one search, on the address
        // with its constant, decides the result.
        addKey(FindUniqueBaseAddressCb(globalToStorage, block, addressLow, true));
    }

    while (!queue.empty()) {
        const PhiNode *phi = queue.front();
        queue.pop_front();
        for (int index = 0; index < phi->SourcesCount(); index++) {
            Operand *value = phi->GetSource(index);
            // Each phi source is searched from the block paired with it, not from the block of the
            // access.
            SearchResult result =
                FindUniqueBaseAddressCb(globalToStorage, phi->GetBlock(index), value, true);
            if (result.Found()) {
                addKey(result);
                continue;
            }
            const PhiNode *inner = assigningPhi(value);
            // The insert fails for a phi seen before, which ends the walk when the phis of a loop
            // feed each other.
            if (inner != nullptr && visited.insert(inner).second)
                queue.push_back(inner);
        }
    }
    // The keys take part in the function lookup and in the function name, so the same set must
    // come out as the same list whatever path found it. The order is also the order of the range
    // tests.
    std::ranges::sort(targetKeys);
    return targetKeys;
}

// Each target checks whether the address lies in its buffer, comparing the 64-bit address
// with the base and the size; the first that holds it serves the access. An address no target
// holds reads 0.
bool GlobalToStorage::TryGenerateMultiTargetStorageOp(GlobalToStorageContext &globalToStorage,
                                                      ResourceManager &resourceManager,
                                                      IGpuAccessor &gpuAccessor,
                                                      TargetLanguage targetLanguage,
                                                      const BasicBlock *block,
                                                      const Operation *operation, int &functionId)
{
    std::vector<int32_t> targetKeys = FindTargetKeys(globalToStorage, block, operation);
    if (globalToStorage.TryGetFunctionId(operation, true, targetKeys, functionId))
        return true;

    Operand *low = OperandHelper::Argument(0);
    Operand *high = OperandHelper::Argument(1);
    const DataArguments data = DataArgumentsAfter(operation, 2);

    int alignment = gpuAccessor.QueryHostStorageBufferOffsetAlignment();
    EmitterContext context;
    for (int32_t key : targetKeys) {
        // The low 16 bits hold the slot and the high bits the word offset: key 0x00100003 means
        // slot 3 and word 16, so the base is read from words 16 and 17 and the size from word 18.
        int slot = key & 0xFFFF;
        int wordOffset = key >> 16;
        Operand *baseLow = OperandHelper::Cbuf(slot, wordOffset);
        Operand *baseHigh = OperandHelper::Cbuf(slot, wordOffset + 1);
        Operand *size = OperandHelper::Cbuf(slot, wordOffset + 2);

        // The borrow is a boolean, all ones when true: adding it subtracts 1 from the high word.
        Operand *difference = Insts::ISubtract(context, low, baseLow);
        // For base 0x1FFFFFF00 and address 0x200000010, the low words differ by 0x110 after
        // wrapping and the borrow is set, so the high word 2 becomes 1 and matches the base. With
        // a size of 0x200 this is a hit.
        Operand *borrow = Insts::ICompareLessUnsigned(context, low, baseLow);
        Operand *inRange = Insts::ICompareLessUnsigned(context, difference, size);
        Operand *highMatches =
            Insts::ICompareEqual(context, Insts::IAdd(context, high, borrow), baseHigh);
        // Both tests are needed: the low difference alone would accept an address a multiple of 4
        // GiB away from the buffer. A size of 0 never gives a hit.
        Operand *hit = Insts::BitwiseAnd(context, inRange, highMatches);
        Operand *miss = OperandHelper::Label();
        Insts::BranchIfFalse(context, miss, hit);

        // The range test used the exact base, while the offset counts from the rounded one. A base
        // that is already a multiple of the alignment is unchanged by the mask.
        Operand *offset = Insts::ISubtract(
            context, low, Insts::BitwiseAnd(context, baseLow, OperandHelper::Const(-alignment)));
        Operand *storageResult = nullptr;
        if (!TryGenerateStorageOp(resourceManager, targetLanguage, context, operation, offset,
                                  data.Compare, data.Value, slot, wordOffset, storageResult)) {
            // One buffer without a binding abandons the whole function, including the tests
            // already emitted for earlier keys, and RunPass then drops the access.
            functionId = 0;
            return false;
        }
        ReturnStorageResult(context, storageResult);
        // A hit has already returned, so only a miss arrives here and goes on to the next key or,
        // after the last one, to the final return.
        GeneratedFunction::MarkLabel(context, miss);
    }

    bool returnsValue = operation->Dest() != nullptr;
    if (returnsValue)
        Insts::Return(context, OperandHelper::Const(0));
    else
        GeneratedFunction::Return(context);

    functionId = globalToStorage.AddFunction(
        operation, true, targetKeys,
        GeneratedFunction::Build(context, GetFunctionName(operation, true, targetKeys),
                                 returnsValue, data.Count, 0));
    return true;
}

// Emits the access to one buffer into context, for both kinds of function; offset is in bytes. On
// false nothing was emitted. On true, result is null for a store and otherwise the operand the
// function returns. Compare is read only for a compare-and-swap and value is not read for a load,
// which fits the nulls left by DataArgumentsAfter.
bool GlobalToStorage::TryGenerateStorageOp(ResourceManager &resourceManager,
                                           TargetLanguage targetLanguage, EmitterContext &context,
                                           const Operation *operation, Operand *offset,
                                           Operand *compare, Operand *value, int slot,
                                           int wordOffset, Operand *&result)
{
    result = nullptr;
    Instruction inst = operation->Inst;
    StorageKind kind = operation->StorageKind;
    int binding = 0;
    if (!resourceManager.TryGetStorageBufferBinding(slot, wordOffset, Writes(inst), binding))
        return false;

    // The shift discards the low two bits, which say where a narrow value sits in its word. That
    // is why GetBitOffset is given the byte offset and not this index.
    Operand *word = Insts::ShiftRightU32(context, offset, OperandHelper::Const(2));
    Operand *field = OperandHelper::Const(StorageBufferField);

    if (InstructionExtensions::IsAtomic(inst)) {
        // Narrow atomics get this far because CanUseInlineStorageOp refuses narrow kinds. They
        // raise an exception, unlike an access without a binding, which is dropped.
        if (IsSmallInt(kind))
            throw NotImplementedException(
                "The atomic " + TranslatorException::Quote(MemberNames::Of(inst)) +
                " on the global memory kind " + TranslatorException::Quote(MemberNames::Of(kind)) +
                " is not implemented.");
        bool signedMinMax = inst == Instruction::AtomicMinS32 || inst == Instruction::AtomicMaxS32;
        if (signedMinMax && targetLanguage != TargetLanguage::Spirv) {
            result = GenerateAtomicCasLoop(context, binding, word, [&](Operand *old) {
                return inst == Instruction::AtomicMinS32 ? Insts::IMinimumS32(context, old, value)
                                                         : Insts::IMaximumS32(context, old, value);
            });
            return true;
        }
        std::vector<Operand *> sources{OperandHelper::Const(binding), field, word};
        if (inst == Instruction::AtomicCompareAndSwap)
            sources.push_back(compare);
        sources.push_back(value);
        result = OperandHelper::Local();
        context.Add(Operation::New(inst, StorageKind::StorageBuffer, result, std::move(sources)));
        return true;
    }

    if (inst == Instruction::Store) {
        if (!IsSmallInt(kind)) {
            Insts::Store(context, StorageKind::StorageBuffer, binding, field, word, value);
            return true;
        }
        int bitSize =
            kind == StorageKind::GlobalMemoryS8 || kind == StorageKind::GlobalMemoryU8 ? 8 : 16;
        Operand *bitOffset = HelperFunctionManager::GetBitOffset(context, offset);
        // The buffer consists of 32-bit words, so a narrow store has to merge its bits into one. A
        // plain load and store could lose a concurrent write to a neighbouring byte, hence the
        // compare-and-swap. Storing 0xAB in 8 bits at bit offset 8 turns 0x11223344 into
        // 0x1122AB44. The operand returned by the loop is ignored, so result stays null.
        GenerateAtomicCasLoop(context, binding, word, [&](Operand *old) {
            return Insts::BitfieldInsert(context, old, value, bitOffset,
                                         OperandHelper::Const(bitSize));
        });
        return true;
    }

    Operand *loaded = Insts::Load(context, StorageKind::StorageBuffer, binding, field, word);
    if (IsSmallInt(kind)) {
        Operand *bitOffset = HelperFunctionManager::GetBitOffset(context, offset);
        switch (kind) {
        case StorageKind::GlobalMemoryS8:
        case StorageKind::GlobalMemoryS16:
            // The extraction extends the sign: at bit offset 8, the word 0x0000F012 shifts to
            // 0xF0, which as a signed byte becomes -16. Bits above the field that the shift leaves
            // are cut off.
            loaded = Insts::BitfieldExtractS32(
                context, Insts::ShiftRightS32(context, loaded, bitOffset), OperandHelper::Const(0),
                OperandHelper::Const(kind == StorageKind::GlobalMemoryS8 ? 8 : 16));
            break;
        default:
            // Only the unsigned kinds come here, since GlobalMemory was excluded above. The mask
            // clears the upper bits, so the same word at bit offset 8 gives 240.
            loaded = Insts::BitwiseAnd(
                context, Insts::ShiftRightU32(context, loaded, bitOffset),
                OperandHelper::Const(kind == StorageKind::GlobalMemoryU8 ? 0xFF : 0xFFFF));
            break;
        }
    }
    result = loaded;
    return true;
}

// Here word is an index into the array of words, not a byte offset; the field constant before it
// selects that array within the block.
Operand *GlobalToStorage::GenerateAtomicCasLoop(EmitterContext &context, int binding, Operand *word,
                                                const GeneratedFunction::NewValue &newValue)
{
    return GeneratedFunction::CompareAndSwapLoop(context, StorageKind::StorageBuffer, binding,
                                                 {OperandHelper::Const(StorageBufferField), word},
                                                 newValue);
}

// Joins the instruction, the width and sign, the multi-target mark and the keys; a 32-bit access
// gets no width suffix. For an instruction named Load, an unsigned 8-bit multi-target access with
// key 0x00100003 gives LoadU8Multi_c3o16.
std::string GlobalToStorage::GetFunctionName(const Operation *operation, bool multiTarget,
                                             const std::vector<int32_t> &targetKeys)
{
    std::string name = MemberNames::Of(operation->Inst);
    switch (operation->StorageKind) {
    case StorageKind::GlobalMemoryS8:
        name += "S8";
        break;
    case StorageKind::GlobalMemoryS16:
        name += "S16";
        break;
    case StorageKind::GlobalMemoryU8:
        name += "U8";
        break;
    case StorageKind::GlobalMemoryU16:
        name += "U16";
        break;
    default:
        break;
    }
    if (multiTarget)
        name += "Multi";
    for (int32_t key : targetKeys)
        name += "_c" + std::to_string(key & 0xFFFF) + "o" + std::to_string(key >> 16);
    return name;
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
