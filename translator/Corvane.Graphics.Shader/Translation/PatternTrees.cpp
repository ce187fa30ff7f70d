/*
 * Describes a few guest functions as graphs of pattern nodes. A factory fixes an instruction and
 * the fields its word must hold, With gives the node its uses, and Output makes one node's result
 * a use of another, so a pattern reads from results back to inputs. The first use given to an
 * instruction is its guard predicate, Pt() when it always runs. Only the roots are listed, in
 * program order; what feeds them is reached through the uses. A node kept in a local and used
 * twice is one instruction read twice.
 */
#include "Corvane.Graphics.Shader/Translation/PatternTrees.h"

#include <utility>

#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::InstName;
using Instructions::AtomOp;
using Instructions::AtomSize;
using Instructions::AvgMode;
using Instructions::BoolOp;
using Instructions::IComp;
using Instructions::LogicOp;
using Instructions::PredicateOp;
using Instructions::SReg;
using Instructions::VoteMode;
using Instructions::XmadCop;

namespace
{

// The condition code of an unconditional branch or return.
constexpr uint32_t ConditionAlways = 15;
// The cache mode and the size (32 bits) of the loads of the ticket word.
constexpr uint32_t TicketLoadCache = 1;
constexpr uint32_t TicketLoadSize = 4;
// The memory barrier level in front of the ticket's advance.
constexpr uint32_t TicketBarrierLevel = 3;
// Constant buffer 0, words 404 and 405: the 64-bit base address of the tickets.
constexpr int TicketBaseSlot = 0;
constexpr int TicketBaseLow = 404;
constexpr int TicketBaseHigh = 405;
// The special registers that the address function builds the ticket address and the ticket
// from.
constexpr int SRegTicketAddress = 28;
constexpr int SRegTicket = 15;
constexpr int SRegThreadKill = static_cast<int>(SReg::ThreadKill);

template <typename T>
std::shared_ptr<IPatternTreeNode> Make(InstName name, std::function<bool(const T &)> match,
                                       bool isImm = false, uint8_t order = 0)
{
    // The constructor takes the order before the immediate flag, the reverse of this function;
    // bool and uint8_t convert silently, so a swap would still compile.
    return std::make_shared<PatternTreeNode<T>>(name, std::move(match), TreeNodeType::Op, order,
                                                isImm);
}

template <typename T>
bool IscaddMatches(const T &op, bool cc, int shift)
{
    return op.WriteCC() == cc && op.NegMode() == AvgMode::NoNeg && op.Shift() == shift;
}

} // namespace

PatternTrees::Use PatternTrees::Pt()
{
    return {};
}

PatternTrees::Use PatternTrees::Rz()
{
    return {};
}

PatternTrees::Use PatternTrees::External(int entry)
{
    // Entry 0 becomes -2 and entry 3 becomes -5, since -1 is taken by RZ and PT.
    return {nullptr, -(entry + 2), false};
}

PatternTrees::Use PatternTrees::Output(Node node, int32_t index)
{
    // index picks one of the node's results: a vote has its predicate as 0 and its lane mask as 1.
    return {std::move(node), index, false};
}

PatternTrees::Use PatternTrees::Not(Use use)
{
    use.Inverted = !use.Inverted;
    return use;
}

PatternTrees::Node PatternTrees::With(Node node, std::vector<Use> uses)
{
    // Changes the node in place and drops the uses it had, so pass a node fresh from a factory; on
    // a shared one, every reader would see the new uses.
    node->Uses = std::move(uses);
    return node;
}

PatternTrees::Use PatternTrees::HighU16Equals(Use value)
{
    // A word of 0x00050400 shifts down to 5, so the predicate holds for ticket 5. The second Pt()
    // is the predicate that IsetpU32 combines by And, which leaves the comparison as it is.
    return Output(
        With(IsetpU32(IComp::Eq),
             {Pt(), Pt(), Output(With(ShrU32W(16), {Pt(), std::move(value)})), External(3)}));
}

PatternTrees::Node PatternTrees::IsHighestLane(const Node &vote)
{
    // The highest set bit of the vote mask is a lane number: mask 0b1011 gives 3, so lane 3 alone
    // passes.
    return With(IsetpU32(IComp::Eq), {Pt(), Pt(), Output(With(FloU32(), {Pt(), Output(vote, 1)})),
                                      Output(With(S2r(static_cast<int>(SReg::LaneId)), {Pt()}))});
}

// --- The patterns -----------------------------------------------------------------------------

PatternTrees::Pattern PatternTrees::GetFsiGetAddress()
{
    const Node ticket = With(S2r(SRegTicket), {Pt()});
    const Node tile = With(S2r(SRegTicketAddress), {Pt()});
    // Packs the low bytes as (tile << 8) + ticket: 0x12 and 0x34 give 0x1234, which the first root
    // scales by 4 to the byte offset 0x48D0.
    const Node offset = With(Iscadd(false, 8),
                             {Pt(), Output(With(Lop32i(LogicOp::And, 0xFF), {Pt(), Output(tile)})),
                              Output(With(Lop32i(LogicOp::And, 0xFF), {Pt(), Output(ticket)}))});
    // The first root sets the carry that the fourth adds to the high base word, so the carry must
    // survive the two between them. The increment is bits 9 to 15 of the ticket register plus
    // 0x200: 0x400 gives 0x600, and 0xFE00 gives 0x10000, one step of the half that HighU16Equals
    // compares.
    return {
        With(Iscadd(true, 2, TicketBaseSlot, TicketBaseLow), {Pt(), Output(offset)}),
        With(ShrU32W(16), {Pt(), Output(ticket)}),
        With(Iadd32i(0x200),
             {Pt(), Output(With(Lop32i(LogicOp::And, 0xFE00), {Pt(), Output(ticket)}))}),
        With(Iadd(true, TicketBaseSlot, TicketBaseHigh), {Pt(), Rz()}),
        With(Ret(), {Pt()}),
    };
}

PatternTrees::Pattern PatternTrees::GetFsiGetAddressV2()
{
    const Node ticket = With(S2r(SRegTicket), {Pt()});
    // One bit-field insert does the work of the other shape's mask and shifted add: 0x808 places 8
    // bits at position 8, above the ticket's low byte.
    const Node offset =
        With(Bfi(0x808), {Pt(), Output(With(S2r(SRegTicketAddress), {Pt()})),
                          Output(With(Lop32i(LogicOp::And, 0xFF), {Pt(), Output(ticket)}))});
    // Here the ticket and the increment come before the low address word, so a root's position
    // does not stand for the same result in both shapes.
    return {
        With(ShrU32W(16), {Pt(), Output(ticket)}),
        With(Iadd32i(0x200),
             {Pt(), Output(With(Lop32i(LogicOp::And, 0xFE00), {Pt(), Output(ticket)}))}),
        With(Iscadd(true, 2, TicketBaseSlot, TicketBaseLow), {Pt(), Output(offset)}),
        With(Iadd(true, TicketBaseSlot, TicketBaseHigh), {Pt(), Rz()}),
        With(Ret(), {Pt()}),
    };
}

PatternTrees::Pattern PatternTrees::GetFsiIsLastWarpThread()
{
    // PassB with an inverted B yields the complement of the thread-kill register, which is zero
    // only when that register is all ones. Output 1, read below, is the register result.
    const Node liveLanes =
        With(Lop(true, LogicOp::PassB), {Pt(), Rz(), Output(With(S2r(SRegThreadKill), {Pt()}))});
    const Node anyLive = With(IsetpU32(IComp::Ne), {Pt(), Pt(), Output(liveLanes, 1), Rz()});
    const Node vote = With(Vote(VoteMode::Any), {Pt(), Output(anyLive)});
    return {IsHighestLane(vote), With(Ret(), {Pt()})};
}

PatternTrees::Pattern PatternTrees::GetFsiBeginPattern()
{
    const Node loop = Label();
    // Makes a new node on each call, because the check before the loop and the one inside it are
    // separate loads; order tells them apart, as their other fields are equal.
    auto ticketWord = [](uint8_t order) {
        return Output(With(LdgE(TicketLoadCache, TicketLoadSize, order), {Pt(), External(1)}));
    };
    // A lane the called function rejects leaves at once, and so does the chosen lane if its ticket
    // is already up; otherwise it reloads the word until the high half equals its ticket. The
    // branch must use the same label node as the root.
    return {
        Cal(),
        With(Ret(), {Not(External(0))}),
        With(Ret(), {HighU16Equals(ticketWord(0))}),
        loop,
        With(Bra(), {Not(HighU16Equals(ticketWord(1))), Output(loop)}),
        With(Ret(), {Pt()}),
    };
}

PatternTrees::Pattern PatternTrees::GetFsiEndPattern()
{
    const Node vote = With(Vote(VoteMode::All), {Pt(), Pt()});
    const Node count = With(Popc(), {Pt(), Output(vote, 1)});
    // product is the low 32 bits of increment times count, built in 16-bit steps. low is lo*lo;
    // middle is lo(increment)*hi(count) with lo(count) merged into its high half; the last step
    // multiplies hi(increment) by that half, shifts by 16, and adds low and middle << 16.
    // Increment 0x10000 and count 3 give low 0, middle 0x30000 and product 0x30000.
    const Node low = With(Xmad(XmadCop::Cfull, false, false, false, false),
                          {Pt(), External(2), Output(count), Rz()});
    const Node middle = With(Xmad(XmadCop::Cfull, false, true, false, true),
                             {Pt(), External(2), Output(count), Rz()});
    const Node product = With(Xmad(XmadCop::Cbcc, true, false, true, true),
                              {Pt(), External(2), Output(middle), Output(low)});
    // One lane adds the share of all active lanes in a single atomic. The barrier comes first, so
    // that memory written in the critical section is ordered before the ticket that lets others
    // in.
    return {
        Cal(),
        With(Ret(), {Not(External(0))}),
        With(Membar(TicketBarrierLevel), {Pt()}),
        With(Ret(), {Output(With(IsetpU32(IComp::Ne),
                                 {Pt(), Pt(), Output(With(S2r(SRegThreadKill), {Pt()})), Rz()}))}),
        With(RedE(AtomOp::Add, AtomSize::U32, 0),
             {Output(IsHighestLane(vote)), External(1), Output(product)}),
        With(Ret(), {Pt()}),
    };
}

// --- The node factories -----------------------------------------------------------------------

PatternTrees::Node PatternTrees::Bfi(uint32_t imm)
{
    return Make<Instructions::InstBfiI>(
        InstName::Bfi, [imm](const auto &op) { return !op.WriteCC() && op.Imm20() == imm; }, true);
}

PatternTrees::Node PatternTrees::Bra()
{
    // A conditional branch carries its condition in the guard, which is a use, so the condition
    // code itself must be the always-true one.
    return Make<Instructions::InstBra>(InstName::Bra, [](const auto &op) {
        return op.ConditionCode() == ConditionAlways && !op.Ca();
    });
}

PatternTrees::Node PatternTrees::Cal()
{
    // It is given no uses, so the pattern does not say which function is called.
    return Make<Instructions::InstCal>(InstName::Cal,
                                       [](const auto &op) { return !op.Ca() && op.Inc(); });
}

PatternTrees::Node PatternTrees::FloU32()
{
    // Sh must be clear: IsHighestLane compares the result with a lane number, so it has to be a
    // bit position and not a shift amount.
    return Make<Instructions::InstFloR>(InstName::Flo, [](const auto &op) {
        return !op.Signed() && !op.Sh() && !op.NegB() && !op.WriteCC();
    });
}

PatternTrees::Node PatternTrees::Iadd(bool x, int slot, int offset)
{
    return Make<Instructions::InstIaddC>(InstName::Iadd, [x, slot, offset](const auto &op) {
        return !op.Sat() && !op.WriteCC() && op.X() == x && op.NegMode() == AvgMode::NoNeg &&
               op.CbufSlot() == slot && op.CbufOffset() == offset;
    });
}

PatternTrees::Node PatternTrees::Iadd32i(uint32_t imm)
{
    return Make<Instructions::InstIadd32i>(InstName::Iadd32i, [imm](const auto &op) {
        return !op.Sat() && !op.WriteCC() && !op.X() && op.NegMode() == AvgMode::NoNeg &&
               op.Imm32() == imm;
    });
}

PatternTrees::Node PatternTrees::Iscadd(bool cc, int shift)
{
    return Make<Instructions::InstIscaddR>(
        InstName::Iscadd, [cc, shift](const auto &op) { return IscaddMatches(op, cc, shift); });
}

PatternTrees::Node PatternTrees::Iscadd(bool cc, int shift, int slot, int offset)
{
    return Make<Instructions::InstIscaddC>(InstName::Iscadd, [cc, shift, slot,
                                                              offset](const auto &op) {
        return IscaddMatches(op, cc, shift) && op.CbufSlot() == slot && op.CbufOffset() == offset;
    });
}

PatternTrees::Node PatternTrees::IsetpU32(IComp compare)
{
    return Make<Instructions::InstIsetpR>(InstName::Isetp, [compare](const auto &op) {
        return !op.Signed() && op.Condition() == compare && op.Bop() == BoolOp::And;
    });
}

PatternTrees::Node PatternTrees::Label()
{
    return std::make_shared<PatternTreeNode<PatternLabelWord>>(
        InstName::Invalid, [](const PatternLabelWord &) { return true; }, TreeNodeType::Label);
}

PatternTrees::Node PatternTrees::Lop(bool invertB, LogicOp logicOp)
{
    return Make<Instructions::InstLopR>(InstName::Lop, [invertB, logicOp](const auto &op) {
        return !op.NegA() && op.NegB() == invertB && !op.WriteCC() && !op.X() &&
               op.Lop() == logicOp && op.PredOp() == PredicateOp::F;
    });
}

PatternTrees::Node PatternTrees::Lop32i(LogicOp logicOp, uint32_t imm)
{
    return Make<Instructions::InstLop32i>(InstName::Lop32i, [logicOp, imm](const auto &op) {
        return !op.NegA() && !op.NegB() && !op.X() && !op.WriteCC() && op.Lop() == logicOp &&
               op.Imm32() == imm;
    });
}

PatternTrees::Node PatternTrees::Membar(uint32_t level)
{
    return Make<Instructions::InstMembar>(InstName::Membar,
                                          [level](const auto &op) { return op.Scope() == level; });
}

PatternTrees::Node PatternTrees::Popc()
{
    return Make<Instructions::InstPopcR>(InstName::Popc, [](const auto &op) { return !op.NegB(); });
}

PatternTrees::Node PatternTrees::RedE(AtomOp atomOp, AtomSize size, uint8_t order)
{
    return Make<Instructions::InstRed>(
        InstName::Red,
        [atomOp, size](const auto &op) { return op.E() && op.Op() == atomOp && op.Size() == size; },
        false, order);
}

PatternTrees::Node PatternTrees::Ret()
{
    return Make<Instructions::InstRet>(
        InstName::Ret, [](const auto &op) { return op.ConditionCode() == ConditionAlways; });
}

PatternTrees::Node PatternTrees::S2r(int reg)
{
    return Make<Instructions::InstS2r>(InstName::S2r,
                                       [reg](const auto &op) { return op.SReg() == reg; });
}

PatternTrees::Node PatternTrees::ShrU32W(uint32_t imm)
{
    return Make<Instructions::InstShrI>(
        InstName::Shr,
        [imm](const auto &op) {
            return !op.Signed() && !op.Brev() && op.M() && op.XMode() == 0 && op.Imm20() == imm;
        },
        true);
}

PatternTrees::Node PatternTrees::LdgE(uint32_t cache, uint32_t size, uint8_t order)
{
    // E selects 64-bit addressing; the uses name the address pair by its low register alone.
    return Make<Instructions::InstLdg>(
        InstName::Ldg,
        [cache, size](const auto &op) {
            return op.E() && op.CacheOp() == cache && op.LsSize() == size;
        },
        false, order);
}

PatternTrees::Node PatternTrees::Vote(VoteMode mode)
{
    return Make<Instructions::InstVote>(
        InstName::Vote, [mode](const auto &op) { return op.VoteMode() == static_cast<int>(mode); });
}

PatternTrees::Node PatternTrees::Xmad(XmadCop cop, bool psl, bool mrg, bool hiloA, bool hiloB)
{
    return Make<Instructions::InstXmadR>(InstName::Xmad, [=](const auto &op) {
        return op.Mode() == cop && op.Psl() == psl && op.Mrg() == mrg && op.HiloA() == hiloA &&
               op.HiloB() == hiloB;
    });
}

} // namespace Corvane::Graphics::Shader::Translation
