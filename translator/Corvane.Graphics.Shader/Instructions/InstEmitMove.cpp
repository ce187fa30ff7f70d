// Moves between registers, special registers, predicates and condition codes: MOV, MOV32I,
// SEL, S2R, R2P, P2R and NOP. The lane id and lane masks of S2R are the guest's view of a warp
// of 32 lanes over the host's subgroup, whose size the accessor reports.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

namespace
{

Operand *LoadInput(EmitterContext &context, IoVariable variable)
{
    // The variable's enum number travels as a plain operand of the load, so the host input is
    // chosen while translating and its value is read when the shader runs.
    return Insts::Load(context, StorageKind::Input, static_cast<int>(variable));
}

Operand *LoadInput(EmitterContext &context, IoVariable variable, int component)
{
    // The component becomes a second constant index after the variable, so it has to be known at
    // translation time.
    return Insts::Load(context, StorageKind::Input, static_cast<int>(variable),
                       Ops::Constant(component));
}

// The packed thread id: x in bits 0-15, y from bit 16, z from bit 26.
Operand *PackedThreadId(EmitterContext &context)
{
    Operand *x = LoadInput(context, IoVariable::ThreadId, 0);
    Operand *y = LoadInput(context, IoVariable::ThreadId, 1);
    Operand *z = LoadInput(context, IoVariable::ThreadId, 2);
    // Example: x = 3, y = 2, z = 1 packs to 3 | 0x20000 | 0x4000000 = 0x04020003. Nothing masks
    // the fields, so y has to stay below 1024 to keep clear of z's bits.
    Operand *yShifted = Insts::ShiftLeft(context, y, Ops::Constant(16));
    Operand *zShifted = Insts::ShiftLeft(context, z, Ops::Constant(26));
    return Insts::BitwiseOr(context, x, Insts::BitwiseOr(context, yShifted, zShifted));
}

// The vertices per input primitive in bits 16 and up.
Operand *InvocationInfo(EmitterContext &context)
{
    const Translation::ShaderDefinitions &definitions =
        context.GetTranslatorContext().Definitions();
    switch (definitions.Stage()) {
    case ShaderStage::Compute:
    case ShaderStage::Fragment:
        // These two stages have no input primitive to count vertices of, so the register reads as
        // 0.
        return Ops::Constant(0);
    case ShaderStage::TessellationControl:
    case ShaderStage::TessellationEvaluation:
        // The patch size is an input of the running shader here, so the shift is emitted as an
        // instruction instead of being folded into a constant.
        return Insts::ShiftLeft(context, LoadInput(context, IoVariable::PatchVertices),
                                Ops::Constant(16));
    default:
        // The topology is known during translation, so the whole value folds into one constant: 3
        // vertices per primitive give 0x30000.
        return Ops::Constant(InputTopologyExtensions::InputVertexCount(definitions.InputTopology())
                             << 16);
    }
}

// The thread and workgroup ids exist in compute shaders (and in stages translated to run as
// one) alone.
void RequireComputeIds(EmitterContext &context)
{
    if (context.GetTranslatorContext().Definitions().Stage() != ShaderStage::Compute &&
        !context.VertexAsCompute)
        context.FailCurrentInstruction(
            "reads the thread or workgroup id, which only a compute shader has");
}

// Maps the raw register number of S2R to an operand, emitting whatever loads it needs. The cast
// accepts any number, and one that matches no case falls out of the switch and reads as 0 without
// a warning.
Operand *SpecialRegister(EmitterContext &context, int number)
{
    switch (static_cast<SReg>(number)) {
    case SReg::LaneId:
        return InstEmit::EmitLoadSubgroupLaneId(context);
    case SReg::InvocationId:
        return LoadInput(context, IoVariable::InvocationId);
    case SReg::YDirection:
        // The bit pattern of 1.0f, since registers hold untyped 32-bit words.
        return Ops::Constant(0x3F800000);
    case SReg::ThreadKill:
        // The input is loaded in fragment shaders alone; the other stages read a constant 0.
        return context.GetTranslatorContext().Definitions().Stage() == ShaderStage::Fragment
                   ? LoadInput(context, IoVariable::ThreadKill)
                   : Ops::Constant(0);
    case SReg::InvocationInfo:
        return InvocationInfo(context);
    case SReg::TId:
        RequireComputeIds(context);
        return PackedThreadId(context);
    case SReg::TIdX:
    case SReg::TIdY:
    case SReg::TIdZ:
        RequireComputeIds(context);
        // The distance from TIdX is the component to load (0, 1 or 2), which relies on the three
        // enumerators having consecutive values in x, y, z order. The CtaId cases below rely on
        // the same.
        return LoadInput(context, IoVariable::ThreadId, number - static_cast<int>(SReg::TIdX));
    case SReg::CtaIdX:
    case SReg::CtaIdY:
    case SReg::CtaIdZ:
        RequireComputeIds(context);
        return LoadInput(context, IoVariable::CtaId, number - static_cast<int>(SReg::CtaIdX));
    case SReg::EqMask:
        return InstEmit::EmitLoadSubgroupMask(context, IoVariable::SubgroupEqMask);
    case SReg::LtMask:
        return InstEmit::EmitLoadSubgroupMask(context, IoVariable::SubgroupLtMask);
    case SReg::LeMask:
        return InstEmit::EmitLoadSubgroupMask(context, IoVariable::SubgroupLeMask);
    case SReg::GtMask:
        return InstEmit::EmitLoadSubgroupMask(context, IoVariable::SubgroupGtMask);
    case SReg::GeMask:
        return InstEmit::EmitLoadSubgroupMask(context, IoVariable::SubgroupGeMask);
    }
    // Reached by numbers that have no case above.
    return Ops::Constant(0);
}

// The predicates 0-6, or with ccpr the four condition-code flags.
int BitCount(bool ccpr)
{
    // Index 7, the constant-true PT, is left out because it holds no state to transfer.
    return ccpr ? 4 : 7;
}

Operand *PredicateOrFlag(int index, bool ccpr)
{
    // With ccpr the index follows the flag constants of InstEmitOperands: 0 zero, 1 sign, 2 carry,
    // 3 overflow.
    return ccpr ? Ops::Flag(index) : Ops::Predicate(index);
}

} // namespace

// MOV and SEL

void InstEmit::MovR(EmitterContext &context)
{
    const auto op = context.GetOp<InstMovR>();
    Insts::Copy(context, Ops::Register(op.Dest()), Ops::Register(op.SrcB()));
}

void InstEmit::MovI(EmitterContext &context)
{
    // Example: Imm20 = 0x80000 moves 0x00080000, where IntegerImmediate would produce 0xFFF80000.
    const auto op = context.GetOp<InstMovI>();
    // Unlike the other immediate forms, not sign-extended.
    Insts::Copy(context, Ops::Register(op.Dest()), Ops::Constant(op.Imm20()));
}

void InstEmit::MovC(EmitterContext &context)
{
    const auto op = context.GetOp<InstMovC>();
    Insts::Copy(context, Ops::Register(op.Dest()), Ops::ConstantBuffer(op));
}

void InstEmit::Mov32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstMov32i>();
    // The field already fills the whole register, so no extension applies.
    Insts::Copy(context, Ops::Register(op.Dest()), Ops::Immediate32(op));
}

namespace
{

// Shared tail of the three SEL forms, which differ only in how srcB is built. A true predicate
// picks SrcA and a false one srcB, after SrcPredInv has been applied to the predicate.
template <class Op>
void EmitSel(EmitterContext &context, const Op &op, Operand *srcB)
{
    Operand *pred = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    Insts::Copy(context, Ops::Register(op.Dest()),
                Insts::ConditionalSelect(context, pred, Ops::Register(op.SrcA()), srcB));
}

} // namespace

void InstEmit::SelR(EmitterContext &context)
{
    const auto op = context.GetOp<InstSelR>();
    EmitSel(context, op, Ops::Register(op.SrcB()));
}

void InstEmit::SelI(EmitterContext &context)
{
    const auto op = context.GetOp<InstSelI>();
    // Sign-extended, unlike the immediate of MOV: 0xFFFFF selects -1.
    EmitSel(context, op, Ops::IntegerImmediate(op));
}

void InstEmit::SelC(EmitterContext &context)
{
    const auto op = context.GetOp<InstSelC>();
    EmitSel(context, op, Ops::ConstantBuffer(op));
}

// S2R

void InstEmit::S2r(EmitterContext &context)
{
    const auto op = context.GetOp<InstS2r>();
    Insts::Copy(context, Ops::Register(op.Dest()), SpecialRegister(context, op.SReg()));
}

// Folds the host lane id into a guest warp. The size comparison runs during translation, so the
// AND is emitted only for hosts whose subgroup is larger than a warp. There, host lane 45 becomes
// 45 & 31 = 13, which works because the warp size is a power of two.
Operand *InstEmit::EmitLoadSubgroupLaneId(EmitterContext &context)
{
    Operand *id = EmitLoadHostLaneId(context);
    if (HostSubgroupSize(context) <= GuestWarpSize) {
        return id;
    }
    return Insts::BitwiseAnd(context, id, Ops::Constant(GuestWarpSize - 1));
}

Operand *InstEmit::EmitLoadSubgroupMask(EmitterContext &context, IoVariable variable)
{
    // The mask input is indexed by 32-bit words. The lambda only knows how to load one word;
    // EmitWarpWord decides which word to ask for.
    return EmitWarpWord(context, [&](int word) { return LoadInput(context, variable, word); });
}

// R2P and P2R

void InstEmit::R2pR(EmitterContext &context)
{
    const auto op = context.GetOp<InstR2pR>();
    EmitR2p(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.ByteSel(), op.Ccpr());
}

void InstEmit::R2pI(EmitterContext &context)
{
    const auto op = context.GetOp<InstR2pI>();
    // Sign extension cannot disturb the result, as EmitR2p tests no mask bit above bit 6.
    EmitR2p(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.ByteSel(), op.Ccpr());
}

void InstEmit::R2pC(EmitterContext &context)
{
    const auto op = context.GetOp<InstR2pC>();
    EmitR2p(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.ByteSel(), op.Ccpr());
}

// Writes each predicate or flag i from bit 8 * byteSel + i of value where bit i of mask is set,
// and leaves the others as they were. Example: value 0x0500, mask 0x07 and byteSel 1 set P0 and
// P2, clear P1 and keep P3 to P6.
void InstEmit::EmitR2p(EmitterContext &context, Operand *value, Operand *mask, int byteSel,
                       bool ccpr)
{
    // The loop runs during translation and emits one compare-and-select group per bit; the shader
    // itself gets no loop.
    for (int i = 0; i < BitCount(ccpr); i++) {
        Operand *dest = PredicateOrFlag(i, ccpr);
        Operand *selected = Insts::ICompareNotEqual(
            context, Insts::BitwiseAnd(context, mask, Ops::Constant(1 << i)), Ops::Constant(0));
        // byteSel has to be 0 to 3 for the bit to lie inside the word; the highest one reached is
        // 24 + 6 = 30.
        Operand *bit = Insts::ICompareNotEqual(
            context, Insts::BitwiseAnd(context, value, Ops::Constant(1 << (8 * byteSel + i))),
            Ops::Constant(0));
        // dest is also the fallback of the select, so an unselected predicate is rewritten with
        // its own old value. The write therefore needs no branch.
        Insts::Copy(context, dest, Insts::ConditionalSelect(context, selected, bit, dest));
    }
}

void InstEmit::P2rR(EmitterContext &context)
{
    const auto op = context.GetOp<InstP2rR>();
    EmitP2r(context, Ops::Register(op.SrcA()), Ops::Register(op.Dest()), Ops::Register(op.SrcB()),
            op.ByteSel(), op.Ccpr());
}

void InstEmit::P2rI(EmitterContext &context)
{
    // EmitP2r uses the low 8 bits of the mask alone, so the upper 12 bits of the immediate have no
    // effect.
    const auto op = context.GetOp<InstP2rI>();
    // The mask is zero-extended here.
    EmitP2r(context, Ops::Register(op.SrcA()), Ops::Register(op.Dest()), Ops::Constant(op.Imm20()),
            op.ByteSel(), op.Ccpr());
}

void InstEmit::P2rC(EmitterContext &context)
{
    const auto op = context.GetOp<InstP2rC>();
    EmitP2r(context, Ops::Register(op.SrcA()), Ops::Register(op.Dest()), Ops::ConstantBuffer(op),
            op.ByteSel(), op.Ccpr());
}

// Replaces the masked bits of one byte of value with predicates or flags and passes the rest
// through. Example: value 0x11223344, mask 0x0F, byteSel 1, with P0 and P2 true and P1 and P3
// false: insert has 0x0500 in those bits, shiftedMask is 0x0F00, kept is 0x11223044, and dest gets
// 0x11223544.
void InstEmit::EmitP2r(EmitterContext &context, Operand *value, Operand *dest, Operand *mask,
                       int byteSel, bool ccpr)
{
    // Without this cut, higher mask bits would be shifted into the bytes above the chosen one and
    // clear them.
    Operand *byteMask = Insts::BitwiseAnd(context, mask, Ops::Constant(0xFF));
    Operand *insert = Ops::Constant(0);
    // Positions past the bit count, which are bit 7 of the byte, or bits 4 to 7 with ccpr, stay 0
    // in insert. A mask that covers them writes zeros there.
    for (int i = 0; i < BitCount(ccpr); i++) {
        Operand *bit =
            Insts::ConditionalSelect(context, PredicateOrFlag(i, ccpr),
                                     Ops::Constant(1 << (8 * byteSel + i)), Ops::Constant(0));
        insert = Insts::BitwiseOr(context, insert, bit);
    }
    Operand *shiftedMask = Insts::ShiftLeft(context, byteMask, Ops::Constant(8 * byteSel));
    Operand *kept = Insts::BitwiseAnd(context, value, Insts::BitwiseNot(context, shiftedMask));
    // insert gathers every predicate regardless of the mask, so the unselected ones have to be
    // dropped before the merge.
    Operand *inserted = Insts::BitwiseAnd(context, insert, shiftedMask);
    // dest is written last, after all reads, so it may be the same register as value or mask.
    Insts::Copy(context, dest, Insts::BitwiseOr(context, kept, inserted));
}

// Emits nothing, but the opcode still needs a handler.
void InstEmit::Nop(EmitterContext &) {}

} // namespace Corvane::Graphics::Shader::Instructions
