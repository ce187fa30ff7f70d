// The state of one run of the global-to-storage rewrite over a function: the storage functions
// generated so far, and the descriptor base addresses the function stored into local or shared
// memory.
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/LocalOrSharedPlace.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/SearchResult.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

class GlobalToStorageContext
{
  public:
    explicit GlobalToStorageContext(HelperFunctionManager &helperFunctions)
        : helperFunctions_(helperFunctions)
    {
    }

    // Appends function to the program's function list for operations like operation through
    // targetKeys; returns its number there.
    int AddFunction(const IntermediateRepresentation::Operation *operation, bool multiTarget,
                    const std::vector<int32_t> &targetKeys,
                    IntermediateRepresentation::Function function);
    // The function added for the same instruction, storage kind, multi-target flag and target
    // keys in the same order.
    bool TryGetFunctionId(const IntermediateRepresentation::Operation *operation, bool multiTarget,
                          const std::vector<int32_t> &targetKeys, int &functionId) const;

    // Records that the place (type, baseOffset, constOffset) holds the base address of the
    // descriptor with targetKey. A second record of the same descriptor with another offset
    // makes the entry ambiguous.
    void AddMemoryTargetCb(LocalOrSharedMemory type,
                           const IntermediateRepresentation::Operand *baseOffset,
                           int32_t constOffset, int32_t targetKey, const SearchResult &result);
    // The descriptor of the place, found only when the place holds exactly one.
    bool TryGetMemoryTargetCb(LocalOrSharedMemory type,
                              const IntermediateRepresentation::Operand *baseOffset,
                              int32_t constOffset, SearchResult &result) const;

  private:
    struct StorageFunction {
        std::vector<int32_t> TargetKeys;
        int FunctionId;
        IntermediateRepresentation::Instruction Inst;
        IntermediateRepresentation::StorageKind StorageKind;
        bool MultiTarget;
    };

    std::vector<StorageFunction> functions_;
    std::unordered_map<LocalOrSharedPlace, std::unordered_map<int32_t, SearchResult>,
                       LocalOrSharedPlaceHash>
        memoryTargets_;
    HelperFunctionManager &helperFunctions_;
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
