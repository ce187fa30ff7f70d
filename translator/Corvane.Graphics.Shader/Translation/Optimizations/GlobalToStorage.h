// The rewrite of global memory accesses into storage-buffer accesses: each 64-bit global
// address is traced back to the storage-buffer descriptor in a constant buffer it was computed
// from, and the access goes to the host storage buffer bound for that descriptor.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/GeneratedFunction.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/GtsContext.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/LsKey.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/SearchResult.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// A plain 32-bit access through one known descriptor becomes an inline storage-buffer access;
// 8- and 16-bit accesses, signed minimum and maximum where the target lacks them, and
// addresses that may come from several descriptors call a storage function generated for the
// operation and added to the program. An access that nothing serves is dropped: loads and
// atomics read 0, stores vanish. An atomic on 8 or 16 bits raises NotImplementedException.
// Takes the function with its phis placed (SSA form) or not; reads the def-use links to trace
// addresses and keeps them (a replaced access's destination is assigned by its replacement).
// Operations are added and replaced inside their blocks: keeps the blocks, their order and
// edges, and the dominators and dominance frontiers. The storage functions it generates are
// new functions of the program.
class GlobalToStorage
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using Operation = IntermediateRepresentation::Operation;
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using INode = IntermediateRepresentation::INode;

    GlobalToStorage() = delete;

    // Rewrites every global memory access of one function's blocks.
    static void RunPass(HelperFunctionManager &hfm, const std::vector<BasicBlock *> &blocks,
                        ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                        TargetLanguage targetLanguage);

  private:
    // The descriptor address was computed from in block: through phis resolved for the block,
    // additions of offsets, and base addresses stored into local or shared memory earlier in
    // the walk. Ambiguous results (no offset operand) are only given when allowed.
    static SearchResult FindUniqueBaseAddressCb(const GtsContext &gtsContext,
                                                const BasicBlock *block, Operand *address,
                                                bool allowAmbiguous);
    // The place in local or shared memory that a Load or Store of operation addresses.
    static bool TryGetMemoryOffsets(const Operation *operation, LsMemoryType &type,
                                    const Operand *&baseOffset, int32_t &constOffset);
    // Records a Store to local or shared memory of a descriptor's base address.
    static void RecordMemoryStore(GtsContext &gtsContext, const BasicBlock *block,
                                  const Operation *operation);

    // The operation that assigns operand, or null (none, or a phi).
    static const Operation *AssigningOperation(const Operand *operand);
    // An Add of a local variable and a constant, in either order: the local and the constant.
    static bool IsAddOfLocalAndConstant(const Operation *operation, Operand *&local,
                                        Operand *&constant);
    static SearchResult GetBaseAddressCbWithOffset(const Operand *baseAddress, Operand *offset,
                                                   int32_t constOffset);
    static SearchResult FindBaseAddressCbFromMemory(const GtsContext &gtsContext,
                                                    const Operation *operation, int32_t constOffset,
                                                    bool allowAmbiguous);
    static bool TryGetSharedMemoryOffsets(const Operation *operation, const Operand *&baseOffset,
                                          int32_t &constOffset);
    static bool TryGetLocalMemoryOffset(const Operation *operation, int32_t &constOffset);

    // The node after which the walk goes on, or null when nothing could serve the operation.
    static INode *ReplaceGlobalMemoryWithStorage(GtsContext &gtsContext,
                                                 ResourceManager &resourceManager,
                                                 IGpuAccessor &gpuAccessor,
                                                 TargetLanguage targetLanguage, BasicBlock *block,
                                                 Operation *operation);
    static bool CanUseInlineStorageOp(const Operation *operation, TargetLanguage targetLanguage);
    static INode *GenerateInlineStorageOp(ResourceManager &resourceManager, Operation *operation,
                                          Operand *offset, const SearchResult &result);
    static INode *GenerateCallStorageOp(Operation *operation, Operand *offset, int functionId);
    static bool TryGenerateSingleTargetStorageOp(GtsContext &gtsContext,
                                                 ResourceManager &resourceManager,
                                                 TargetLanguage targetLanguage,
                                                 const Operation *operation,
                                                 const SearchResult &result, int &functionId);
    static bool TryGenerateMultiTargetStorageOp(GtsContext &gtsContext,
                                                ResourceManager &resourceManager,
                                                IGpuAccessor &gpuAccessor,
                                                TargetLanguage targetLanguage,
                                                const BasicBlock *block, const Operation *operation,
                                                int &functionId);
    // The target keys of the descriptors that the address of operation may come from, through
    // the phis that choose it, in ascending order.
    static std::vector<int32_t> FindTargetKeys(const GtsContext &gtsContext,
                                               const BasicBlock *block, const Operation *operation);
    // The access of operation's kind to the storage buffer of the descriptor at (slot, word
    // offset), at byte offset; result is its value, or null when it has none.
    static bool TryGenerateStorageOp(ResourceManager &resourceManager,
                                     TargetLanguage targetLanguage, EmitterContext &context,
                                     const Operation *operation, Operand *offset, Operand *compare,
                                     Operand *value, int slot, int wordOffset, Operand *&result);
    static Operand *GenerateAtomicCasLoop(EmitterContext &context, int binding, Operand *word,
                                          const GeneratedFunction::NewValue &newValue);
    static std::string GetFunctionName(const Operation *operation, bool multiTarget,
                                       const std::vector<int32_t> &targetKeys);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
