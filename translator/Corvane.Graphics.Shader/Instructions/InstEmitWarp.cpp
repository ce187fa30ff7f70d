// The warp instructions FSWZADD, SHFL and VOTE. The guest's warp has 32 lanes; where the
// host's subgroup is wider, ballots and votes are built from the 32-bit word of the host ballot
// that covers the lane's group of 32.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <string>

#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

void InstEmit::Fswzadd(EmitterContext &context)
{
    const auto op = context.GetOp<InstFswzadd>();
    Operand *dest = Ops::Register(op.Dest());
    Insts::Copy(context, dest,
                Insts::FPSwizzleAdd(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
                                    op.PnWord()));
    // Constant 0 has the bits of +0.0. Under IEEE comparison -0.0 sets the zero flag and not the
    // sign flag, and a NaN sets neither.
    if (op.WriteCC()) {
        // The flags of the written register, read back (the zero register reads as 0).
        Insts::Copy(context, Ops::Flag(Ops::ZeroFlag),
                    Insts::FPCompareEqual(context, dest, Ops::Constant(0), Instruction::FP32));
        Insts::Copy(context, Ops::Flag(Ops::SignFlag),
                    Insts::FPCompareLess(context, dest, Ops::Constant(0), Instruction::FP32));
    }
}

void InstEmit::Shfl(EmitterContext &context)
{
    const auto op = context.GetOp<InstShfl>();
    Operand *value = Ops::Register(op.SrcA());
    // Index and mask are chosen independently, so one can be an immediate while the other comes
    // from a register.
    Operand *index = op.BFixShfl() ? Ops::Constant(op.SrcBImm()) : Ops::Register(op.SrcB());
    Operand *mask = op.CFixShfl() ? Ops::Constant(op.SrcCImm()) : Ops::Register(op.SrcC());

    // Each variant yields two operands from one call, the shuffled value and the predicate result.
    // Both exist before either destination is written.
    Translation::EmitterContextInsts::OperandPair result;
    switch (op.Mode()) {
    case ShflMode::Idx:
        result = Insts::Shuffle(context, value, index, mask);
        break;
    case ShflMode::Up:
        result = Insts::ShuffleUp(context, value, index, mask);
        break;
    case ShflMode::Down:
        result = Insts::ShuffleDown(context, value, index, mask);
        break;
    case ShflMode::Bfly:
        result = Insts::ShuffleXor(context, value, index, mask);
        break;
    }
    Insts::Copy(context, Ops::Register(op.Dest()), result.first);
    Insts::Copy(context, Ops::Predicate(op.DestPred()), result.second);
}

void InstEmit::Vote(EmitterContext &context)
{
    const auto op = context.GetOp<InstVote>();
    Operand *pred = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    // EmitVote returns nullptr for an encoding that is no vote. The destination predicate then
    // keeps its old value, and the ballot below is still written.
    if (Operand *res = EmitVote(context, static_cast<VoteMode>(op.VoteMode()), pred)) {
        Insts::Copy(context, Ops::Predicate(op.DestPred()), res);
    } else {
        Ops::Warn(context, "Invalid vote operation: " + std::to_string(op.VoteMode()) + ".");
    }
    // A ballot into the zero register would be discarded, so none is emitted.
    if (op.Dest() != Decoders::Register::ZeroIndex) {
        Insts::Copy(context, Ops::Register(op.Dest()), EmitBallot(context, pred));
    }
}

Operand *InstEmit::EmitVote(EmitterContext &context, VoteMode voteMode, Operand *pred)
{
    // Rejecting other modes first keeps ballots for an invalid vote out of the shader.
    if (voteMode != VoteMode::All && voteMode != VoteMode::Any && voteMode != VoteMode::Eq) {
        return nullptr;
    }
    // The host's subgroup does not reach beyond a guest warp here, so its own votes cover the
    // right lanes. On wider hosts they would mix lanes of several guest warps.
    if (HostSubgroupSize(context) <= GuestWarpSize) {
        switch (voteMode) {
        case VoteMode::All:
            return Insts::VoteAll(context, pred);
        case VoteMode::Any:
            return Insts::VoteAny(context, pred);
        case VoteMode::Eq:
            return Insts::VoteAllEqual(context, pred);
        }
    }
    Operand *ballot = EmitBallot(context, pred);
    // Every active lane voted true when the ballot equals the ballot of true.
    const auto allTrue = [&] {
        // The comparison is not with 0xFFFFFFFF because inactive lanes leave their bits 0: with
        // lanes 0 to 2 active, unanimity is 0b111. This costs a second ballot, which Any does not
        // need.
        return Insts::ICompareEqual(context, ballot, EmitBallot(context, Ops::Constant(-1)));
    };
    switch (voteMode) {
    case VoteMode::All:
        return allTrue();
    case VoteMode::Any:
        return Insts::ICompareNotEqual(context, ballot, Ops::Constant(0));
    case VoteMode::Eq: {
        // Equal votes are all true or all false, the latter being an empty ballot. The local fixes
        // the order in which the instructions are emitted, since C++ leaves the evaluation order
        // of arguments open.
        Operand *all = allTrue();
        return Insts::BitwiseOr(context, all,
                                Insts::ICompareEqual(context, ballot, Ops::Constant(0)));
    }
    }
    return nullptr;
}

// On a wide host, lanes in different groups of 32 get different words, each group seeing the
// ballot of its own guest warp.
Operand *InstEmit::EmitBallot(EmitterContext &context, Operand *pred)
{
    return EmitWarpWord(context, [&](int word) { return Insts::Ballot(context, pred, word); });
}

// The size is queried during translation, so the choice between narrow and wide paths is made here
// and not in the shader.
int InstEmit::HostSubgroupSize(EmitterContext &context)
{
    return context.GetTranslatorContext().GpuAccessor().QueryHostSubgroupSize();
}

Operand *InstEmit::EmitLoadHostLaneId(EmitterContext &context)
{
    return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::SubgroupLaneId));
}

// Calls wordOf for each host word that may be needed and selects among the results by lane id. The
// words are computed unconditionally, so every lane takes part in each ballot whichever word it
// keeps.
Operand *InstEmit::EmitWarpWord(EmitterContext &context,
                                const std::function<Operand *(int word)> &wordOf)
{
    const int size = HostSubgroupSize(context);
    if (size <= GuestWarpSize) {
        return wordOf(0);
    }
    Operand *id = EmitLoadHostLaneId(context);
    if (size == 2 * GuestWarpSize) {
        Operand *low = wordOf(0);
        Operand *high = wordOf(1);
        // Works because the warp size is a power of two: lane 40 has bit 32 set and takes word 1,
        // lane 20 does not and takes word 0.
        Operand *upperHalf = Insts::BitwiseAnd(context, id, Ops::Constant(GuestWarpSize));
        return Insts::ConditionalSelect(context, upperHalf, high, low);
    }
    // The word of the host value that covers the lane's group of 32.
    Operand *group = Insts::ShiftRightU32(context, id, Ops::Constant(5));
    Operand *value = wordOf(0);
    for (int word = 1; word < 4; word++) {
        Operand *isWord = Insts::ICompareEqual(context, group, Ops::Constant(word));
        value = Insts::ConditionalSelect(context, isWord, wordOf(word), value);
    }
    return value;
}

} // namespace Corvane::Graphics::Shader::Instructions
