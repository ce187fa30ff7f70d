// Binds bindless texture and image operations: handles traced back to constant-buffer words
// (also split texture and sampler words) bind directly, handles read from inputs or storage
// buffers index arrays of 32 textures and samplers, and operations whose handle cannot be
// resolved give zero results.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// Works on one block, after the def-use links are in place: reads them to trace handles, and
// keeps them (an operation with no texture becomes copies of zero into its destinations). The
// operations it adds go in front of the texture operation they serve: keeps the blocks, their
// order and edges, and the dominators and dominance frontiers.
class BindlessElimination
{
  public:
    BindlessElimination() = delete;

    static void RunPass(IntermediateRepresentation::BasicBlock *block,
                        ResourceManager &resourceManager, IGpuAccessor &gpuAccessor);

  private:
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using INode = IntermediateRepresentation::INode;
    using Operand = IntermediateRepresentation::Operand;
    using Operation = IntermediateRepresentation::Operation;
    using TextureOperation = IntermediateRepresentation::TextureOperation;

    static bool TryConvertBindless(BasicBlock *block, ResourceManager &resourceManager,
                                   IGpuAccessor &gpuAccessor, TextureOperation &operation);
    static bool TryConvertTexture(BasicBlock *block, ResourceManager &resourceManager,
                                  IGpuAccessor &gpuAccessor, TextureOperation &operation);
    static bool TryConvertImage(BasicBlock *block, ResourceManager &resourceManager,
                                IGpuAccessor &gpuAccessor, TextureOperation &operation);
    static bool GenerateBindlessAccess(ResourceManager &resourceManager,
                                       TextureOperation &operation);
    static bool IsBindlessAccessAllowed(const Operand *value);
    // The operation assigning node, looking through a phi whose incoming values are all the
    // same combined handle; null when there is none.
    static Operation *TryGetOperation(INode *node);
    static bool IsSameOperand(const Operand *a, const Operand *b);
    static bool AreBothEqualConstantBuffers(const Operand *a, const Operand *b);
    // The constant-buffer word that and masks with mask; null when it is no such mask.
    static Operand *GetSourceForMaskedHandle(const Operation &and_, int32_t mask);
    static void SetHandle(ResourceManager &resourceManager, IGpuAccessor &gpuAccessor,
                          TextureOperation &operation, int handle, int cbufSlot, bool rewriteType,
                          bool isImage);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
