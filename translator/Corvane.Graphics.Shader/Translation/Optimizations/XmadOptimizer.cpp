/*
 * Recognises a 32-bit multiply built from 16-bit partial products and puts one Multiply in its
 * place, followed by an Add when the chain also adds a value. The scan tries each operation of a
 * block as the final Add and walks backwards through assigning nodes, one matcher per partial
 * product. The low product is matched first because it supplies the X, Y and addend of the match,
 * and the later matchers compare against X and Y. Source order is fixed throughout, so a chain
 * with exchanged sources is left alone.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/XmadOptimizer.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/Optimizer.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Utils;

namespace
{

bool IsConstant(const XmadOptimizer::Operand *operand, int32_t value)
{
    return operand != nullptr && operand->Type() == OperandType::Constant &&
           operand->Value() == value;
}

bool Same(const XmadOptimizer::Operand *a, const XmadOptimizer::Operand *b)
{
    return a != nullptr && b != nullptr && Utils::IsSameOperand(a, b);
}

} // namespace

void XmadOptimizer::RunPass(BasicBlock *block)
{
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
        Operation *operation = node->AsOperation();
        Match match;
        // A failed 32x32 attempt may leave match filled in; this does no harm, since a successful
        // 32x16 attempt assigns the whole of it again.
        if (operation == nullptr || (!TryMatchXmad32x32Pattern(operation, match) &&
                                     !TryMatchXmad32x16Pattern(operation, match)))
            continue;

        Operand *dest = operation->Dest();
        // With an addend the product needs a local of its own, because dest is then assigned by
        // the Add; otherwise the Multiply writes dest directly.
        Operand *product = match.Addend != nullptr ? OperandHelper::Local() : dest;
        Operation *last = Operation::New(Instruction::Multiply, product, {match.X, match.Y});
        // The new nodes take the place of the final Add, where X, Y and the addend have already
        // been computed.
        block->Operations.AddAfter(operation, last);
        if (match.Addend != nullptr) {
            Operation *sum = Operation::New(Instruction::Add, dest, {product, match.Addend});
            block->Operations.AddAfter(last, sum);
            last = sum;
        }
        // Only the final Add is removed here. The partial products stay in place, and those left
        // without users are for a later sweep.
        Optimizer::RemoveNode(block, operation);
        // Moves the walk to the last inserted node, since the node it stood on has left the list.
        node = last;
    }
}

// With xl, xh, yl and yh the 16-bit halves, this matches ((xh * yl) << 16) + (xl * yl + ((xl * yh)
// << 16)), which is x * y modulo 2^32; xh * yh would land above bit 31. For x = 0x20003 and y =
// 0x40005 the parts are 0xA0000, 0xF and 0xC0000, which add up to 0x16000F, the low word of the
// full product.
bool XmadOptimizer::TryMatchXmad32x32Pattern(const Operation *operation, Match &match)
{
    if (operation->Inst != Instruction::Add || operation->SourcesCount() != 2)
        return false;
    const Operation *sum = AssignedBy(operation->GetSource(1), Instruction::Add);
    if (sum == nullptr)
        return false;
    const INode *low = GetCopySource(sum->GetSource(0))->AssigningNode();
    if (low == nullptr || low->AsOperation() == nullptr ||
        !TryMatchLowTimesLow(low->AsOperation(), match))
        return false;

    Operand *shifted = GetShifted16Source(sum->GetSource(1), Instruction::ShiftLeft);
    if (shifted == nullptr)
        return false;
    // The merged value holds the low 16 bits of xl * yh in its lower half and yl in its upper
    // half. Shifting it left by 16 leaves just the first, and shifting it right by 16 gives the
    // second, so both remaining products refer to it.
    const Operand *merge = GetCopySource(shifted);
    const Operation *mergeOperation = AssignedBy(merge, Instruction::BitwiseOr);
    if (mergeOperation == nullptr || !TryMatchLowTimesHigh(mergeOperation, match.X, match.Y))
        return false;

    const Operation *high = AssignedBy(operation->GetSource(0), Instruction::ShiftLeft);
    return high != nullptr && TryMatchHighTimesHigh(high, match.X, merge);
}

// Matches ((xh * y) << 16) + xl * y for a y of 16 bits. With x = 0x20003 and y = 5 this is 0xA0000
// + 0xF = 0xA000F.
bool XmadOptimizer::TryMatchXmad32x16Pattern(const Operation *operation, Match &match)
{
    if (operation->Inst != Instruction::Add || operation->SourcesCount() != 2)
        return false;
    const INode *low = GetCopySource(operation->GetSource(1))->AssigningNode();
    if (low == nullptr || low->AsOperation() == nullptr ||
        !TryMatchLowTimesLow(low->AsOperation(), match))
        return false;
    const Operation *high = AssignedBy(operation->GetSource(0), Instruction::ShiftLeft);
    if (high == nullptr || !TryMatchHighTimesLow(high, match.X, match.Y))
        return false;
    // The chain multiplies by y & 0xFFFF, which equals y only when its upper half is zero. With y
    // = 0x10005 the chain would give x * 5, not x * y, so y must be a constant known to fit.
    return match.Y->Type() == OperandType::Constant &&
           (match.Y->Value() & 0xFFFF) == match.Y->Value();
}

bool XmadOptimizer::TryMatchLowTimesLow(const Operation *operation, Match &match)
{
    Operand *addend = nullptr;
    // An Add here is the low product plus an addend, taken from source 1. An Add of constant 0
    // does not get this far, as the callers' GetCopySource has stepped over it, so no needless Add
    // is created later.
    if (operation->Inst == Instruction::Add) {
        if (operation->SourcesCount() != 2)
            return false;
        addend = operation->GetSource(1);
        const INode *product = operation->GetSource(0)->AssigningNode();
        operation = product != nullptr ? product->AsOperation() : nullptr;
        if (operation == nullptr)
            return false;
    }
    if (operation->Inst != Instruction::Multiply || operation->SourcesCount() != 2)
        return false;
    Operand *x = GetMasked16Source(operation->GetSource(0));
    Operand *y = GetMasked16Source(operation->GetSource(1));
    if (x == nullptr || y == nullptr)
        return false;
    match = Match{x, y, addend};
    return true;
}

bool XmadOptimizer::TryMatchLowTimesHigh(const Operation *operation, const Operand *x,
                                         const Operand *y)
{
    if (operation->Inst != Instruction::BitwiseOr || operation->SourcesCount() != 2)
        return false;
    Operand *masked = GetMasked16Source(operation->GetSource(0));
    if (masked == nullptr)
        return false;
    const Operation *product = AssignedBy(GetCopySource(masked), Instruction::Multiply);
    // The mask on the product loses nothing, because the caller's shift left by 16 discards those
    // upper bits anyway. It also keeps them from mixing with yl in the upper half of the Or.
    return product != nullptr && Same(GetMasked16Source(product->GetSource(0)), x) &&
           Same(GetShifted16Source(product->GetSource(1), Instruction::ShiftRightU32), y) &&
           Same(GetShifted16Source(operation->GetSource(1), Instruction::ShiftLeft), y);
}

bool XmadOptimizer::TryMatchHighTimesHigh(const Operation *operation, const Operand *x,
                                          const Operand *merge)
{
    const Operation *product = MatchHighProductShifted(operation, x);
    if (product == nullptr)
        return false;
    // The merged value shifted right by 16 is yl, so the product matched here is xh * yl even
    // though y itself does not appear.
    Operand *u = GetShifted16Source(product->GetSource(1), Instruction::ShiftRightU32);
    return u != nullptr && Same(GetCopySource(u), merge);
}

bool XmadOptimizer::TryMatchHighTimesLow(const Operation *operation, const Operand *x,
                                         const Operand *y)
{
    const Operation *product = MatchHighProductShifted(operation, x);
    if (product == nullptr)
        return false;
    // Equal constants may be separate operands, so they are compared by type and value; a local
    // variable must be the very same operand.
    const Operand *w = GetMasked16Source(product->GetSource(1));
    return w != nullptr && w->Type() == y->Type() && w->Value() == y->Value() &&
           (w->Type() != OperandType::LocalVariable || w == y);
}

// The part both high matchers share: (xh * something) << 16. Returns the Multiply so that the
// caller can check its second factor, or null.
const XmadOptimizer::Operation *XmadOptimizer::MatchHighProductShifted(const Operation *operation,
                                                                       const Operand *x)
{
    if (operation->Inst != Instruction::ShiftLeft || !IsConstant(operation->GetSource(1), 16))
        return nullptr;
    const Operation *product = AssignedBy(operation->GetSource(0), Instruction::Multiply);
    if (product == nullptr ||
        !Same(GetShifted16Source(product->GetSource(0), Instruction::ShiftRightU32), x))
        return nullptr;
    return product;
}

XmadOptimizer::Operand *XmadOptimizer::GetMasked16Source(const Operand *v)
{
    const Operation *operation = AssignedBy(v, Instruction::BitwiseAnd);
    // The mask must be source 1 of an And that is still present; a mask already folded into a
    // constant is not recognised.
    if (operation == nullptr || !IsConstant(operation->GetSource(1), 0xFFFF))
        return nullptr;
    return operation->GetSource(0);
}

XmadOptimizer::Operand *XmadOptimizer::GetShifted16Source(const Operand *v, Instruction inst)
{
    const Operation *operation = AssignedBy(v, inst);
    if (operation == nullptr || !IsConstant(operation->GetSource(1), 16))
        return nullptr;
    return operation->GetSource(0);
}

XmadOptimizer::Operand *XmadOptimizer::GetCopySource(Operand *v)
{
    // Copies form a chain back to a value assigned by something else, so the walk ends.
    for (;;) {
        // An operand without an assigning operation, such as a constant or a phi result, ends the
        // walk and is returned as it is.
        const INode *node = v != nullptr ? v->AssigningNode() : nullptr;
        const Operation *operation = node != nullptr ? node->AsOperation() : nullptr;
        if (operation == nullptr || operation->SourcesCount() == 0 || !IsCopy(operation))
            return v;
        v = operation->GetSource(0);
    }
}

// Adding constant 0 counts as a copy, so that partial products accumulated onto zero match as
// well.
bool XmadOptimizer::IsCopy(const Operation *operation)
{
    return operation->Inst == Instruction::Copy ||
           (operation->Inst == Instruction::Add && operation->SourcesCount() == 2 &&
            IsConstant(operation->GetSource(1), 0));
}

const XmadOptimizer::Operation *XmadOptimizer::AssignedBy(const Operand *v, Instruction inst)
{
    const INode *node = v != nullptr ? v->AssigningNode() : nullptr;
    const Operation *operation = node != nullptr ? node->AsOperation() : nullptr;
    // Requiring exactly two sources lets the callers read source 1 without a check of their own.
    if (operation == nullptr || operation->Inst != inst || operation->SourcesCount() != 2)
        return nullptr;
    return operation;
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
