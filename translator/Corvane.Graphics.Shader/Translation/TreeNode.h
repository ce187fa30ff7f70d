// The dataflow of one decoded guest function as a forest, for guest function matching: every
// instruction is a node whose uses lead to the instructions that defined the registers and
// predicates it reads, and the roots are the instructions whose results no later instruction
// of the function reads.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

namespace Corvane::Graphics::Shader::Translation
{

enum class TreeNodeType : uint8_t {
    Op = 0,
    // The start of a block that more than one edge enters.
    Label = 1,
};

class TreeNode;

// One source operand of a node.
struct TreeNodeUse {
    // The defining node; null for RZ, PT and values that come from outside the function.
    std::shared_ptr<TreeNode> Node;
    // With a node, the output of it that is read: 0 is the predicate destination of an
    // instruction that has one, otherwise Rd; 1 is Rd of an instruction that also writes a
    // predicate. Without a node: -1 for RZ and PT, -(r + 2) for register or predicate r that
    // the function reads before any of its instructions writes it.
    int32_t Index = -1;
    // A predicate read negated; never set for PT.
    bool Inverted = false;
};

class TreeNode
{
  public:
    TreeNode(TreeNodeType type, uint8_t order, const Decoders::InstOp &op)
        : Type(type), Order(order), Op(op)
    {
    }

    // Bits 3-5 of the instruction word: the predicate that a compare-and-set writes.
    int GetPd() const { return static_cast<int>(Op.Word >> 3 & 7); }

    // One per source operand: the guard predicate, the predicate source, then registers A, B
    // and C as far as the instruction has them, and for a branch its target's label.
    std::vector<TreeNodeUse> Uses;
    const TreeNodeType Type;
    // The region between two labels that an order-dependent instruction lies in; 0 for every
    // other instruction.
    const uint8_t Order;
    // All zero for a label.
    const Decoders::InstOp Op;
};

} // namespace Corvane::Graphics::Shader::Translation
