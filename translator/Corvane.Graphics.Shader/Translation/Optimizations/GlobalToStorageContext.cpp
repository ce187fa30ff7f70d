/*
 * Remembers what the rewrite has generated and seen, so that later accesses can reuse it.
 * Generated functions are found again by the operation kind and descriptors they serve. Places in
 * memory map to the descriptors whose base addresses were stored there, so an answer depends on
 * the stores recorded before it. Records are never removed: once a second descriptor reaches a
 * place, that place gives no answer for the rest of the context's life.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/GlobalToStorageContext.h"

#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::Function;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::Utils;

int GlobalToStorageContext::AddFunction(const Operation *operation, bool multiTarget,
                                        const std::vector<int32_t> &targetKeys, Function function)
{
    std::vector<Function> &functions = helperFunctions_.Functions();
    // The number is the index the new function is about to get, so the size is read before the
    // push: with 3 functions present it is 3. Removing or reordering earlier functions would make
    // the number wrong.
    int functionId = static_cast<int>(functions.size());
    functions.push_back(std::move(function));
    functions_.push_back(
        {targetKeys, functionId, operation->Inst, operation->StorageKind, multiTarget});
    return functionId;
}

bool GlobalToStorageContext::TryGetFunctionId(const Operation *operation, bool multiTarget,
                                              const std::vector<int32_t> &targetKeys,
                                              int &functionId) const
{
    for (const StorageFunction &entry : functions_) {
        if (entry.Inst == operation->Inst && entry.StorageKind == operation->StorageKind &&
            entry.MultiTarget == multiTarget && entry.TargetKeys == targetKeys) {
            functionId = entry.FunctionId;
            return true;
        }
    }
    functionId = 0;
    return false;
}

void GlobalToStorageContext::AddMemoryTargetCb(LocalOrSharedMemory type, const Operand *baseOffset,
                                               int32_t constOffset, int32_t targetKey,
                                               const SearchResult &result)
{
    auto &targets = memoryTargets_[LocalOrSharedPlace{baseOffset, constOffset, type}];
    // The first record of a descriptor at this place is kept as it is. A later one does not
    // overwrite it but is compared with it below.
    auto [found, added] = targets.try_emplace(targetKey, result);
    if (added)
        return;
    SearchResult &existing = found->second;
    // An entry that is already ambiguous stays so, and an identical record changes nothing.
    if (existing.Offset == nullptr || (Utils::IsSameOperand(existing.Offset, result.Offset) &&
                                       existing.ConstOffset == result.ConstOffset))
        return;
    // Offsets y + 0 and y + 16 for one descriptor end here. Slot and word offset survive, so the
    // descriptor can still be identified, but no offset is claimed.
    existing = {nullptr, existing.SbCbSlot, existing.SbCbOffset, 0};
}

bool GlobalToStorageContext::TryGetMemoryTargetCb(LocalOrSharedMemory type,
                                                  const Operand *baseOffset, int32_t constOffset,
                                                  SearchResult &result) const
{
    auto found = memoryTargets_.find(LocalOrSharedPlace{baseOffset, constOffset, type});
    // Two descriptors at one place give NotFound, even if each of them is unambiguous by itself.
    if (found == memoryTargets_.end() || found->second.size() != 1 ||
        !found->second.begin()->second.Found()) {
        result = SearchResult::NotFound();
        return false;
    }
    result = found->second.begin()->second;
    return true;
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
