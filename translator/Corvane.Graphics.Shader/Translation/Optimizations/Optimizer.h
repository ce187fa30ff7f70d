// The IR optimiser of one function: multiply recognition, folding, simplification,
// propagation, dead-code and branch removal, storage-buffer rewriting and double lowering.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// What the optimiser needs of the translation of one function.
struct OptimizerContext {
    HelperFunctionManager &Hfm;
    const std::vector<IntermediateRepresentation::BasicBlock *> &Blocks;
    ResourceManager &Resources;
    IGpuAccessor &Accessor;
    TargetGraphicsApi TargetApi;
    TargetLanguage Language;
    ShaderStage Stage;
};

// Which of the optimiser's passes a translation runs.
enum class OptimizerPasses {
    // Multiply recognition, folding, simplification, propagation, dead-code and branch removal,
    // and the lowering rewrites.
    All,
    // Only the rewrites that code generation depends on: global memory to storage buffers,
    // bindless handles, and doubles on hosts without them, after the copy propagation that the
    // storage-buffer search needs to see an address's base. Nothing is folded, simplified or
    // matched, and only copies are removed.
    LoweringOnly,
};

// Takes a function in SSA form: its control-flow graph with dominators and dominance frontiers
// found. Keeps the def-use links (every operand's assigning node and users; with LoweringOnly
// an operation whose last reader was a removed copy stays in its block without uses of its
// own), the blocks and their order, and the fall-through edges. Invalidates the dominator tree
// and the dominance frontiers: a removed redundant branch drops its block's Branch edge, and
// nothing is recomputed (nothing after the optimiser reads them). The rewrites may add helper
// and storage functions to the program. Keeps no state between calls.
class Optimizer
{
  public:
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using INode = IntermediateRepresentation::INode;
    using Operation = IntermediateRepresentation::Operation;
    using PhiNode = IntermediateRepresentation::PhiNode;

    Optimizer() = delete;

    // Runs passes over the function of context. With All, the sweeps raise
    // InvalidOperationException when they pass their bound (SweepLimit) rather than loop.
    static void RunPass(const OptimizerContext &context, OptimizerPasses passes);

  private:
    // The multiply matcher removes the partial products it replaces through RemoveNode.
    friend class XmadOptimizer;

    static void RunAllPasses(const OptimizerContext &context);
    static void RunLoweringPasses(const OptimizerContext &context);

    // Sweeps the blocks until a sweep changes nothing; returns the number of sweeps. Every
    // changing sweep removes a node or turns a pack or shuffle user into a simpler operation,
    // so the number of sweeps is bounded by the function's size; passing that bound raises
    // InvalidOperationException rather than looping.
    static int RunOptimizationPasses(const std::vector<BasicBlock *> &blocks,
                                     const ResourceManager &resourceManager);
    // The most sweeps a function with nodeCount nodes can need.
    static int SweepLimit(size_t nodeCount);

    // Takes node out of block and drops its uses of its sources. Operations that lose their
    // last user this way keep their place, without their own uses, for a later sweep to remove.
    static void RemoveNode(BasicBlock *block, INode *node);

    static bool HasSideEffects(const INode *node);
    static bool DestIsLocalVar(const INode *node);
    static bool DestHasNoUses(const INode *node);

    static void PropagateCopy(Operation *copy);
    static bool PropagatePhi(PhiNode *phi);
    static bool PropagatePack(Operation *pack);
    static bool MatchDdxOrDdy(Operation *shuffle);
    // (a * w) * (1 / w), with a an input and w the fourth fragment coordinate, becomes a.
    static void EliminateMultiplyByFragmentCoordW(BasicBlock *block);

    // The storage-buffer, bindless and double rewrites, and with eliminateFragmentCoordW the
    // fragment-coordinate multiply of fragment programs.
    static void RunBlockRewrites(const OptimizerContext &context, bool eliminateFragmentCoordW);
    // Propagates and removes every copy into a local.
    static void PropagateCopies(const std::vector<BasicBlock *> &blocks);
    // Reports whether the node's handling changed the function.
    static bool OptimizeNode(BasicBlock *block, INode *node,
                             const ResourceManager &resourceManager);
    static void EliminateMultiplyByFragmentCoordW(Operation *operation);
};

// Lowers 64-bit float operations to 32-bit ones for hosts without doubles; packing and
// unpacking of doubles go through helper functions. Works on one block at a time, replacing
// operations in place: keeps the blocks, their order and edges, the dominators and the def-use
// links, but for the words of an unpacked double, which the helper writes through its last two
// arguments: they become sources of the call, and the unpack's destination still names the
// removed unpack as its assigning node. Adds the two conversion helpers to the program's functions
// when first needed.
class DoubleToFloat
{
  public:
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using INode = IntermediateRepresentation::INode;

    DoubleToFloat() = delete;

    static void RunPass(HelperFunctionManager &hfm, BasicBlock *block);

  private:
    // The node that now stands where node stood.
    static INode *InsertSoftFloat64(HelperFunctionManager &hfm, INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
