// The patterns of the guest functions with which the console's fragment shaders emulate
// fragment-shader interlock: the function that computes the address of the ticket word, the one
// that tells whether the calling lane is its warp's highest active lane, and the begin and end
// of the critical section.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/Instructions/InstIntEnums.h"
#include "Corvane.Graphics.Shader/Translation/PatternTreeNode.h"

namespace Corvane::Graphics::Shader::Translation
{

class PatternTrees
{
  public:
    // The root pattern nodes of a function, in program order.
    using Pattern = std::vector<std::shared_ptr<const IPatternTreeNode>>;

    PatternTrees() = delete;

    // The two shapes of the address function; their roots write the low address word, the
    // pixel's ticket, the ticket increment and the high address word.
    static Pattern GetFsiGetAddress();
    static Pattern GetFsiGetAddressV2();
    // Writes the predicate that holds in the warp's highest active lane.
    static Pattern GetFsiIsLastWarpThread();
    // Patterns with external registers: 0 the last-thread function's predicate, 1 the low
    // address register, 2 the increment register, 3 the ticket register.
    static Pattern GetFsiBeginPattern();
    static Pattern GetFsiEndPattern();

  private:
    using Node = std::shared_ptr<IPatternTreeNode>;
    using Use = PatternTreeNodeUse;

    // The uses of nodes; a negated one read through Not.
    static Use Pt();
    static Use Rz();
    static Use External(int entry);
    static Use Output(Node node, int32_t index = 0);
    static Use Not(Use use);
    // node with its uses.
    static Node With(Node node, std::vector<Use> uses);

    // Whether the high half of value is the pixel's ticket (external register 3).
    static Use HighU16Equals(Use value);
    // Whether the lane is the highest of those whose vote set the bits of vote's register.
    static Node IsHighestLane(const Node &vote);

    static Node Bfi(uint32_t imm);
    static Node Bra();
    static Node Cal();
    static Node FloU32();
    static Node Iadd(bool x, int slot, int offset);
    static Node Iadd32i(uint32_t imm);
    static Node Iscadd(bool cc, int shift);
    static Node Iscadd(bool cc, int shift, int slot, int offset);
    static Node IsetpU32(Instructions::IComp compare);
    static Node Label();
    static Node Lop(bool invertB, Instructions::LogicOp op);
    static Node Lop32i(Instructions::LogicOp op, uint32_t imm);
    static Node Membar(uint32_t level);
    static Node Popc();
    static Node RedE(Instructions::AtomOp op, Instructions::AtomSize size, uint8_t order);
    static Node Ret();
    static Node S2r(int reg);
    static Node ShrU32W(uint32_t imm);
    static Node LdgE(uint32_t cache, uint32_t size, uint8_t order);
    static Node Vote(Instructions::VoteMode mode);
    static Node Xmad(Instructions::XmadCop cop, bool psl, bool mrg, bool hiloA, bool hiloB);
};

} // namespace Corvane::Graphics::Shader::Translation
