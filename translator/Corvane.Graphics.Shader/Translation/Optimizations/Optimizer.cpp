/*
 * Rewrites a function's blocks in place, either fully or only as far as lowering needs. The full
 * path sweeps over all nodes until nothing changes, runs the block rewrites, and sweeps again to
 * clean up after them. The lowering path only forwards copies before those rewrites. Values are
 * replaced through the use lists of operands, and a node counts as dead when nothing reads its
 * results, so each change has to keep those lists exact. Nodes may be removed during a walk, which
 * is why the walks fetch the next node first.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/Optimizer.h"

#include <algorithm>
#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessElimination.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessToArray.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/ConstantFolding.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/GlobalToStorage.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/Simplification.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/XmadOptimizer.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::PhiNode;
using IntermediateRepresentation::Utils;

namespace
{

// The operation that assigns operand, or null.
const Operation *AssigningOperation(const Operand *operand)
{
    if (operand == nullptr || operand->AssigningNode() == nullptr)
        return nullptr;
    return operand->AssigningNode()->AsOperation();
}

bool IsConstant(const Operand *operand, int32_t value)
{
    return operand != nullptr && operand->Type() == OperandType::Constant &&
           operand->Value() == value;
}

// Puts replacement in every source slot of every reader of value.
void ReplaceUses(Operand *value, Operand *replacement)
{
    // The user list is copied because SetSource may change the original while it is being walked.
    // All slots are checked, since a node such as an Add of x and x reads the value twice.
    const Operand::Users users = value->UsingNodes();
    for (IntermediateRepresentation::INode *user : users)
        for (int index = 0; index < user->SourcesCount(); index++)
            if (user->GetSource(index) == value)
                user->SetSource(index, replacement);
}

size_t NodeCount(const std::vector<Optimizer::BasicBlock *> &blocks)
{
    size_t count = 0;
    for (const Optimizer::BasicBlock *block : blocks)
        count += block->Operations.Count();
    return count;
}

} // namespace

void Optimizer::RunPass(const OptimizerContext &context, OptimizerPasses passes)
{
    if (passes == OptimizerPasses::All)
        RunAllPasses(context);
    else
        RunLoweringPasses(context);
}

void Optimizer::RunAllPasses(const OptimizerContext &context)
{
    for (BasicBlock *block : context.Blocks)
        XmadOptimizer::RunPass(block);

    RunOptimizationPasses(context.Blocks, context.Resources);
    RunBlockRewrites(context, true);
    // The block rewrites leave copies and unread nodes behind, which this second run removes. Its
    // sweep limit is worked out again from the node count after the rewrites.
    RunOptimizationPasses(context.Blocks, context.Resources);
}

void Optimizer::RunLoweringPasses(const OptimizerContext &context)
{
    // Copies have to go first: the search for shared-memory places looks at the operation that
    // directly assigns an offset, and a Copy in between would hide the shift or Add it expects.
    PropagateCopies(context.Blocks);
    RunBlockRewrites(context, false);
}

// One walk is enough: a copy whose source is a later copy hands its users to that copy, which
// hands them on when its own turn comes.
void Optimizer::PropagateCopies(const std::vector<BasicBlock *> &blocks)
{
    for (BasicBlock *block : blocks) {
        for (INode *node = block->Operations.First(); node != nullptr;) {
            // RemoveNode unlinks only the node it is given, so the next node fetched here stays in
            // the list.
            INode *next = node->NextNode();
            Operation *operation = node->AsOperation();
            if (operation != nullptr && operation->Inst == Instruction::Copy &&
                DestIsLocalVar(operation)) {
                PropagateCopy(operation);
                RemoveNode(block, node);
            }
            node = next;
        }
    }
}

void Optimizer::RunBlockRewrites(const OptimizerContext &context, bool eliminateFragmentCoordW)
{
    // Address tracing follows values across blocks, so this pass takes the whole function at once
    // and runs before the block-by-block rewrites.
    GlobalToStorage::RunPass(context.HelperFunctions, context.Blocks, context.Resources,
                             context.Accessor, context.Language);

    bool hostSupportsFloat64 = context.Accessor.QueryHostSupportsShaderFloat64();
    for (BasicBlock *block : context.Blocks) {
        BindlessToArray::RunPass(block, context.Resources, context.TargetApi);
        BindlessElimination::RunPass(block, context.Resources, context.Accessor);
        // The rewrite turns a multiply into a Copy and leaves its inputs possibly unread. Only the
        // full path has a later sweep to clear these away.
        if (eliminateFragmentCoordW && context.Stage == ShaderStage::Fragment)
            EliminateMultiplyByFragmentCoordW(block);
        if (!hostSupportsFloat64)
            DoubleToFloat::RunPass(context.HelperFunctions, block);
    }
}

// 10 nodes allow 21 sweeps. An empty function gets 1, just enough for the sweep that finds nothing
// to change.
int Optimizer::SweepLimit(size_t nodeCount)
{
    // A changing sweep removes a node or rewrites an unpack or swizzle user, each at most once
    // per node; the last sweep changes nothing.
    return static_cast<int>(2 * nodeCount + 1);
}

int Optimizer::RunOptimizationPasses(const std::vector<BasicBlock *> &blocks,
                                     const ResourceManager &resourceManager)
{
    const int limit = SweepLimit(NodeCount(blocks));
    int sweeps = 0;
    bool changed = true;
    while (changed) {
        // The test comes before the sweep starts, so exactly limit sweeps may run. Rewrites that
        // kept undoing each other would otherwise loop forever.
        if (sweeps == limit)
            throw InvalidOperationException("The optimiser did not settle within \"" +
                                            std::to_string(limit) + "\" sweeps.");
        sweeps++;
        changed = false;
        for (size_t index = 0; index < blocks.size(); index++) {
            BasicBlock *block = blocks[index];
            for (INode *node = block->Operations.First(); node != nullptr;) {
                TranslationBudget::Step();
                INode *next = node->NextNode();
                // The compound assignment always evaluates its right side. Writing it as changed
                // || OptimizeNode(...) would skip the remaining nodes after the first change.
                changed |= OptimizeNode(block, node, resourceManager);
                node = next;
            }
            // When the pass reports true, the block's last operation is removed here. This may
            // leave the operations that computed its condition unread, so another sweep is
            // requested.
            if (BranchElimination::RunPass(block)) {
                RemoveNode(block, block->GetLastOp());
                changed = true;
            }
        }
    }
    return sweeps;
}

// Returns true when another sweep is needed. Folding or simplifying an operation does not count by
// itself, but if it leaves a Copy with a local result, the same visit forwards and removes that
// Copy, which does count.
bool Optimizer::OptimizeNode(BasicBlock *block, INode *node, const ResourceManager &resourceManager)
{
    // All three tests are needed. A node without results trivially has no uses, and only
    // DestIsLocalVar keeps it from being taken for dead.
    bool dead = !HasSideEffects(node) && DestIsLocalVar(node) && DestHasNoUses(node);
    Operation *operation = node->AsOperation();
    if (dead || operation == nullptr) {
        PhiNode *phi = node->AsPhiNode();
        if (!dead && phi != nullptr)
            dead = PropagatePhi(phi);
        if (dead)
            RemoveNode(block, node);
        return dead;
    }

    ConstantFolding::RunPass(resourceManager, operation);
    Simplification::RunPass(operation);
    // Operations that write something other than a local are still folded above, but they are
    // never removed, because the write itself is their effect.
    if (!DestIsLocalVar(operation))
        return false;

    if (operation->Inst == Instruction::Copy) {
        PropagateCopy(operation);
        RemoveNode(block, node);
        return true;
    }
    bool rewritten = (operation->Inst == Instruction::PackHalf2x16 && PropagatePack(operation)) ||
                     (operation->Inst == Instruction::ShuffleXor && MatchDdxOrDdy(operation));
    // Only some readers may have been rewritten. The node stays while another one still reads it,
    // and true is returned all the same so that the next sweep forwards the new copies.
    if (rewritten && DestHasNoUses(operation))
        RemoveNode(block, node);
    return rewritten;
}

void Optimizer::RemoveNode(BasicBlock *block, INode *node)
{
    block->Operations.Remove(node);

    // The nodes whose uses go, in the order they turned dead: mostly the node alone, so the
    // queue behind it only allocates when an assigner follows.
    std::vector<INode *> work;
    size_t taken = 0;
    // If c = b * 2 is removed and nothing else reads b, the node assigning b is queued and gives
    // up its own uses, and so on up the chain. Those queued nodes stay in their blocks;
    // OptimizeNode removes them when a sweep reaches them with no readers.
    for (INode *current = node; current != nullptr;
         current = taken < work.size() ? work[taken++] : nullptr) {
        for (int index = 0; index < current->SourcesCount(); index++) {
            Operand *source = current->GetSource(index);
            if (source == nullptr || source->Type() != OperandType::LocalVariable)
                continue;
            const Operand::Users &users = source->UsingNodes();
            // The use may be gone already: the node can have been released earlier as a dead
            // assigner, or can hold the same source in two slots. Releasing it twice is avoided
            // here.
            if (std::find(users.begin(), users.end(), current) == users.end())
                continue;
            source->RemoveUse(current);
            INode *assigner = source->AssigningNode();
            // Only a node that is dead as a whole may lose its uses: one with another result
            // still read must keep reading its sources.
            if (source->UsingNodes().empty() && assigner != nullptr && !HasSideEffects(assigner) &&
                DestHasNoUses(assigner))
                work.push_back(assigner);
        }
    }
}

bool Optimizer::HasSideEffects(const INode *node)
{
    const Operation *operation = node->AsOperation();
    if (operation == nullptr)
        return false;
    // These act beyond their result, so they stay even if it is never read. Stores need no entry,
    // since a node without results is not taken for dead.
    return InstructionExtensions::IsAtomic(operation->Inst) ||
           operation->Inst == Instruction::Call || operation->Inst == Instruction::ImageAtomic;
}

bool Optimizer::DestIsLocalVar(const INode *node)
{
    if (node->DestsCount() == 0)
        return false;
    for (int index = 0; index < node->DestsCount(); index++) {
        const Operand *dest = node->GetDest(index);
        // Null result slots are passed over. A node whose slots are all null therefore passes both
        // this test and DestHasNoUses.
        if (dest != nullptr && dest->Type() != OperandType::LocalVariable)
            return false;
    }
    return true;
}

bool Optimizer::DestHasNoUses(const INode *node)
{
    for (int index = 0; index < node->DestsCount(); index++) {
        const Operand *dest = node->GetDest(index);
        if (dest != nullptr && !dest->UsingNodes().empty())
            return false;
    }
    return true;
}

void Optimizer::PropagateCopy(Operation *copy)
{
    // The Copy stays in its block without readers, and the caller has to remove it so that its use
    // of the source is released too.
    ReplaceUses(copy->Dest(), copy->GetSource(0));
}

bool Optimizer::PropagatePhi(PhiNode *phi)
{
    // A phi of x and x is just x. The test for zero sources protects GetSource(0) below.
    if (phi->Dest() == nullptr || phi->SourcesCount() == 0 ||
        !Utils::AreAllSourcesTheSameOperand(phi))
        return false;
    ReplaceUses(phi->Dest(), phi->GetSource(0));
    return true;
}

bool Optimizer::PropagatePack(Operation *pack)
{
    Operand *dest = pack->Dest();
    const Operand::Users users = dest->UsingNodes();
    bool rewritten = false;
    for (INode *user : users) {
        Operation *unpack = user->AsOperation();
        if (unpack == nullptr || unpack->Inst != Instruction::UnpackHalf2x16 ||
            unpack->GetSource(0) != dest)
            continue;
        // For a pack of a and b, the unpack with Index 1 becomes a Copy of b and one with Index 0
        // a Copy of a. Readers that are not unpacks keep the pack alive.
        unpack->TurnInto(Instruction::Copy, pack->GetSource(unpack->Index == 1 ? 1 : 0));
        rewritten = true;
    }
    return rewritten;
}

bool Optimizer::MatchDdxOrDdy(Operation *shuffle)
{
    if (shuffle->SourcesCount() < 3 || !IsConstant(shuffle->GetSource(2), 0x1C03))
        return false;
    // In a 2x2 quad, XOR with 1 pairs invocations 0 and 1, and 2 and 3, which are horizontal
    // neighbours. XOR with 2 pairs 0 with 2 and 1 with 3, which are vertical ones. The difference
    // between such neighbours is the derivative in that direction.
    bool ddx = IsConstant(shuffle->GetSource(1), 1);
    if (!ddx && !IsConstant(shuffle->GetSource(1), 2))
        return false;

    Operand *dest = shuffle->Dest();
    Operand *value = shuffle->GetSource(0);
    const Operand::Users users = dest->UsingNodes();
    bool rewritten = false;
    for (INode *user : users) {
        Operation *swizzle = user->AsOperation();
        // The swizzle must combine the shuffled value with the very operand that was shuffled, in
        // this order. With any other second source the result would not be a derivative of value.
        if (swizzle == nullptr || swizzle->Inst != Instruction::SwizzleAdd ||
            swizzle->SourcesCount() < 3 || swizzle->GetSource(0) != dest ||
            swizzle->GetSource(1) != value ||
            swizzle->GetSource(2)->Type() != OperandType::Constant)
            continue;
        int32_t mask = swizzle->GetSource(2)->Value();
        if (ddx && mask == 0x99)
            swizzle->TurnInto(Instruction::Ddx, value);
        else if (!ddx && mask == 0xA5)
            swizzle->TurnInto(Instruction::Ddy, value);
        else
            continue;
        // Users that do not match keep reading the shuffle, so it can only be removed by the
        // caller once all its readers are gone.
        rewritten = true;
    }
    return rewritten;
}

void Optimizer::EliminateMultiplyByFragmentCoordW(BasicBlock *block)
{
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode())
        if (Operation *operation = node->AsOperation())
            EliminateMultiplyByFragmentCoordW(operation);
}

void Optimizer::EliminateMultiplyByFragmentCoordW(Operation *operation)
{
    // Matches (input * w) * (1 / w) and replaces it with input. With input 3 and w 0.5 the steps
    // are 1.5, then 1.5 * 2 = 3. Only this operand order is recognised.
    const Instruction multiply = Instruction::Multiply | Instruction::FP32;
    if (operation->Inst != multiply || operation->SourcesCount() != 2)
        return;
    const Operation *inner = AssigningOperation(operation->GetSource(0));
    const Operation *divide = AssigningOperation(operation->GetSource(1));
    // The comparison with operation itself rules out a multiply that reads the value it assigns.
    if (inner == nullptr || divide == nullptr || inner == operation || inner->Inst != multiply ||
        divide->Inst != (Instruction::Divide | Instruction::FP32) || inner->SourcesCount() != 2 ||
        divide->SourcesCount() != 2)
        return;

    auto isW = [](const Operand *operand) {
        const Operation *load = AssigningOperation(operand);
        return load != nullptr && Utils::IsInputLoad(load, IoVariable::FragmentCoord, 3);
    };
    const Operation *input = AssigningOperation(inner->GetSource(0));
    // Constants are held as 32-bit integers, so 1.0 is compared by its bit pattern, 0x3F800000.
    if (input == nullptr || !Utils::IsInputLoad(input) || !isW(inner->GetSource(1)) ||
        !IsConstant(divide->GetSource(0), std::bit_cast<int32_t>(1.0f)) ||
        !isW(divide->GetSource(1)))
        return;
    // The inner multiply and the divide are left alone, since other operations may read them. If
    // none do, the sweeps that follow remove them.
    operation->TurnInto(Instruction::Copy, inner->GetSource(0));
}

void DoubleToFloat::RunPass(HelperFunctionManager &helperFunctions, BasicBlock *block)
{
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode())
        if (node->AsOperation() != nullptr)
            node = InsertSoftFloat64(helperFunctions, node);
}

DoubleToFloat::INode *DoubleToFloat::InsertSoftFloat64(HelperFunctionManager &helperFunctions,
                                                       INode *node)
{
    Operation *operation = node->AsOperation();
    if (operation->Inst == Instruction::PackDouble2x32) {
        // The call takes over the same result operand, so the readers of the packed value need no
        // change.
        Operand *functionId = OperandHelper::Const(
            helperFunctions.GetOrCreateFunctionId(HelperFunctionName::ConvertDoubleToFloat));
        Operand *dest = operation->Dest();
        // The old operation gives up its result before the call takes it. It must stay in the list
        // until the call is inserted, because it marks the position.
        operation->ClearDestsKeepingAssignments();
        Operation *call =
            Operation::New(Instruction::Call, dest,
                           {functionId, operation->GetSource(0), operation->GetSource(1)});
        operation->List()->AddBefore(operation, call);
        Utils::DeleteNode(operation);
        return call;
    }
    if (operation->Inst == Instruction::UnpackDouble2x32) {
        Operand *functionId = OperandHelper::Const(
            helperFunctions.GetOrCreateFunctionId(HelperFunctionName::ConvertFloatToDouble));
        Operand *dest = operation->Dest();
        // The helper delivers both halves through its last two arguments, while the unpack wants
        // only one. With Index 1 the result receives the high half and a fresh local takes the low
        // half, which nothing reads.
        Operand *low = operation->Index == 0 ? dest : OperandHelper::Local();
        Operand *high = operation->Index == 1 ? dest : OperandHelper::Local();
        operation->ClearDestsKeepingAssignments();
        Operation *call = Operation::New(Instruction::Call, nullptr,
                                         {functionId, operation->GetSource(0), low, high});
        operation->List()->AddBefore(operation, call);
        Utils::DeleteNode(operation);
        return call;
    }
    // This is reached by every operation that is neither a pack nor an unpack, including those
    // that do not work on doubles at all.
    operation->TurnDoubleIntoFloat();
    return node;
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
