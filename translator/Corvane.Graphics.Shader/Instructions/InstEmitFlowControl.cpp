// The control-flow instructions. The hardware's token stack is replaced by plain locals: each
// push (SSY, PBK, PCNT) writes into the local of every block that can pop its token a number
// naming the push, and each pop (SYNC, BRK, CONT) that more than one push can reach branches on
// that number. The decoder resolved the targets: block successors, callees and the pushes of
// every pop.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::Block;
using Decoders::DecodedFunction;
using Decoders::DecodedFunctionKind;
using Decoders::PushOpInfo;
using Decoders::Register;
using Decoders::RegisterType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

namespace
{

// The condition test that always holds.
constexpr uint32_t ConditionAlways = 0xF;

const Block &CurrentBlock(const EmitterContext &context)
{
    if (context.CurrentBlock == nullptr) {
        throw InvalidOperationException(
            "The instruction at " +
            TranslatorException::Quote(CodeLayout::HexText(context.CurrentOp.Address)) +
            " is emitted outside a block.");
    }
    return *context.CurrentBlock;
}

// The 32-bit constant that an address compares as with a computed jump address.
Operand *AddressConstant(uint64_t address)
{
    return OperandHelper::Const(static_cast<int32_t>(static_cast<uint32_t>(address)));
}

Operand *LabelOf(EmitterContext &context, uint64_t address)
{
    return context.EnsureBlockLabel(address).Label;
}

void AddBranch(EmitterContext &context, uint64_t target)
{
    context.Add(Operation::New(Instruction::Branch, LabelOf(context, target), {}));
}

void AddOperation(EmitterContext &context, Instruction inst)
{
    context.Add(Operation::New(inst, nullptr, {}));
}

bool IsConstantFalse(const Operand *operand)
{
    return operand->Type() == OperandType::Constant && operand->Value() == 0;
}

// The targets of an indirect branch, lowest address first (a stable order for equal ones).
std::vector<const Block *> JumpTargets(const Block &block)
{
    const size_t first = block.HasNext() ? 1 : 0;
    std::vector<const Block *> targets(block.Successors.begin() + static_cast<ptrdiff_t>(first),
                                       block.Successors.end());
    std::ranges::stable_sort(targets, {}, &Block::Address);
    return targets;
}

// Chaining needs every target but the last to be reached from the BRX alone and to be entered
// after it, so that the checks its label carries meet no other way in.
bool CanChain(const std::vector<const Block *> &targets, const Block &block)
{
    return std::all_of(targets.begin(), targets.end() - 1, [&](const Block *target) {
        return target->Predecessors.size() <= 1 && target->Address > block.Address;
    });
}

// Each target checks on entry whether it was meant and otherwise passes control to the next;
// the highest is reached unconditionally.
void EmitChainedJump(EmitterContext &context, const std::vector<const Block *> &targets,
                     Operand *jumpAddress)
{
    for (size_t i = 1; i < targets.size(); i++) {
        const Block &previous = *targets[i - 1];
        if (targets[i]->Address == previous.Address) {
            continue;
        }
        EmitterContext::BlockLabel &label = context.EnsureBlockLabel(previous.Address);
        label.MatchValue = jumpAddress;
        label.MismatchTarget = targets[i]->Address;
        label.MatchConstant = static_cast<int32_t>(static_cast<uint32_t>(previous.Address));
    }
    AddBranch(context, targets.front()->Address);
}

// One test per target from the highest down; the lowest is taken when no test held.
void EmitTestedJump(EmitterContext &context, const std::vector<const Block *> &targets,
                    Operand *jumpAddress)
{
    for (size_t i = targets.size() - 1; i > 0; i--) {
        const uint64_t address = targets[i]->Address;
        if (i + 1 < targets.size() && targets[i + 1]->Address == address) {
            continue;
        }
        Insts::BranchIfTrue(context, LabelOf(context, address),
                            Insts::ICompareEqual(context, jumpAddress, AddressConstant(address)));
    }
    AddBranch(context, targets.front()->Address);
}

// The local through which every push that a pop can take tells that pop where to return: the
// one the pop's first push made for it. The decoder makes one local per push and pop; sharing
// it keeps the tests of a pop with several pushes from reading a local that the push taken on
// the way never wrote.
Operand *PopLocal(const Block &pop)
{
    const PushOpInfo &firstPush = *pop.SyncTargets.begin()->second.PushOp;
    const auto *local = firstPush.Consumers.Find(&pop);
    if (local == nullptr) {
        throw InvalidOperationException(
            "The push at " + TranslatorException::Quote(CodeLayout::HexText(firstPush.Op.Address)) +
            " does not know the pop of the block at " + CodeLayout::HexText(pop.Address) + ".");
    }
    return local->get();
}

} // namespace

void InstEmit::EmitBranch(EmitterContext &context, uint64_t target)
{
    const Decoders::InstOp &op = context.CurrentOp;
    if (target == op.Address + 8) {
        return;
    }
    // BRK, CONT and SYNC keep the guard and the condition test where BRA does.
    const InstBra fields(op.Word);
    Operand *label = LabelOf(context, target);
    const bool always = fields.Pred() == Register::PredicateTrueIndex;
    Operand *predicate = OperandHelper::Register(fields.Pred(), RegisterType::Predicate);

    const uint32_t test = fields.ConditionCode();
    if (test == ConditionAlways) {
        if (always) {
            context.Add(Operation::New(Instruction::Branch, label, {}));
        } else if (fields.PredInv()) {
            Insts::BranchIfFalse(context, label, predicate);
        } else {
            Insts::BranchIfTrue(context, label, predicate);
        }
        return;
    }

    Operand *condition = GetCondition(context, test, -1);
    if (!always) {
        Operand *guard = fields.PredInv() ? Insts::BitwiseNot(context, predicate) : predicate;
        condition = Insts::BitwiseAnd(context, guard, condition);
    }
    Insts::BranchIfTrue(context, label, condition);
}

void InstEmit::EmitBrkContSync(EmitterContext &context)
{
    const Block &block = CurrentBlock(context);
    if (block.SyncTargets.Count() == 1) {
        EmitBranch(context, block.SyncTargets.begin()->second.PushOp->Op.GetAbsoluteAddress());
        return;
    }
    if (block.SyncTargets.Empty()) {
        return;
    }
    Operand *returnTo = PopLocal(block);
    for (const auto &[pushAddress, target] : block.SyncTargets) {
        Insts::BranchIfTrue(
            context, LabelOf(context, target.PushOp->Op.GetAbsoluteAddress()),
            Insts::ICompareEqual(context, returnTo, OperandHelper::Const(target.Index)));
    }
}

void InstEmit::EmitPbkPcntSsy(EmitterContext &context)
{
    const Block &block = CurrentBlock(context);
    const uint64_t address = context.CurrentOp.Address;
    const auto push = std::ranges::find_if(
        block.PushOps, [&](const auto &info) { return info->Op.Address == address; });
    if (push == block.PushOps.end()) {
        throw InvalidOperationException("The push at " +
                                        TranslatorException::Quote(CodeLayout::HexText(address)) +
                                        " is not among the pushes of its block.");
    }
    for (const auto &[consumer, local] : (*push)->Consumers) {
        const Decoders::SyncTarget *target = consumer->SyncTargets.Find(address);
        if (target == nullptr) {
            throw InvalidOperationException(
                "The pop of the block at " + CodeLayout::HexText(consumer->Address) +
                " does not know the push at " +
                TranslatorException::Quote(CodeLayout::HexText(address)) + ".");
        }
        Insts::Copy(context, PopLocal(*consumer), OperandHelper::Const(target->Index));
    }
}

void InstEmit::Bra(EmitterContext &context)
{
    const Block &block = CurrentBlock(context);
    if (block.Successors.empty()) {
        throw InvalidOperationException(
            "The branch at " +
            TranslatorException::Quote(CodeLayout::HexText(context.CurrentOp.Address)) +
            " has no target.");
    }
    EmitBranch(context, block.Successors.back()->Address);
}

void InstEmit::Brk(EmitterContext &context)
{
    EmitBrkContSync(context);
}

void InstEmit::Cont(EmitterContext &context)
{
    EmitBrkContSync(context);
}

void InstEmit::Sync(EmitterContext &context)
{
    EmitBrkContSync(context);
}

void InstEmit::Pbk(EmitterContext &context)
{
    EmitPbkPcntSsy(context);
}

void InstEmit::Pcnt(EmitterContext &context)
{
    EmitPbkPcntSsy(context);
}

void InstEmit::Ssy(EmitterContext &context)
{
    EmitPbkPcntSsy(context);
}

void InstEmit::Brx(EmitterContext &context)
{
    const Block &block = CurrentBlock(context);
    const std::vector<const Block *> targets = JumpTargets(block);
    if (targets.empty()) {
        context.GetTranslatorContext().GpuAccessor().Log(
            "Failed to find targets for BRX instruction at " +
            CodeLayout::HexText(context.CurrentOp.Address) + ".");
        context.GetTranslatorContext().RecordLostInstruction(
            context.CurrentOp, Translation::LostInstruction::Reason::NoJumpTargets);
        return;
    }
    // Jump-table entries are offsets from the BRX's own target.
    const auto fields = context.GetOp<InstBrx>();
    Operand *jumpAddress =
        Insts::IAdd(context, OperandHelper::Register(fields.SrcA(), RegisterType::GeneralPurpose),
                    AddressConstant(context.CurrentOp.GetAbsoluteAddress()));
    if (CanChain(targets, block)) {
        EmitChainedJump(context, targets, jumpAddress);
    } else {
        EmitTestedJump(context, targets, jumpAddress);
    }
}

void InstEmit::Cal(EmitterContext &context)
{
    const uint64_t target = context.CurrentOp.GetAbsoluteAddress();
    const DecodedFunction *function = context.Program().GetFunctionByAddress(target);
    if (function == nullptr) {
        throw InvalidOperationException("No function starts at the call target " +
                                        TranslatorException::Quote(CodeLayout::HexText(target)) +
                                        ".");
    }
    switch (function->Type) {
    case DecodedFunctionKind::User:
        context.Add(
            Operation::New(Instruction::Call, nullptr, {OperandHelper::Const(function->Id)}));
        break;
    case DecodedFunctionKind::InterlockBegin:
        AddOperation(context, Instruction::FSIBegin);
        break;
    case DecodedFunctionKind::InterlockEnd:
        AddOperation(context, Instruction::FSIEnd);
        break;
    case DecodedFunctionKind::Dropped:
        break;
    }
}

void InstEmit::Exit(EmitterContext &context)
{
    if (context.IsNonMainFunction) {
        return;
    }
    const uint32_t test = context.GetOp<InstExit>().ConditionCode();
    if (test == ConditionAlways) {
        if (context.PrepareForReturn()) {
            AddOperation(context, Instruction::Return);
        }
        return;
    }
    Operand *condition = GetCondition(context, test, 0);
    if (IsConstantFalse(condition)) {
        return;
    }
    Operand *skip = OperandHelper::Label();
    Insts::BranchIfFalse(context, skip, condition);
    if (context.PrepareForReturn()) {
        AddOperation(context, Instruction::Return);
    }
    context.Add(Operation::New(Instruction::MarkLabel, skip, {}));
}

void InstEmit::Kil(EmitterContext &context)
{
    if (context.GetTranslatorContext().Definitions().Stage() != ShaderStage::Fragment)
        context.FailCurrentInstruction("discards a fragment outside a fragment shader");
    AddOperation(context, Instruction::Discard);
}

void InstEmit::Ret(EmitterContext &context)
{
    if (context.IsNonMainFunction) {
        AddOperation(context, Instruction::Return);
    }
}

} // namespace Corvane::Graphics::Shader::Instructions
