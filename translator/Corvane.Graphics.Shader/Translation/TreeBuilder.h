// The dataflow tree of one decoded guest function (TreeNode.h), which guest function matching
// (FunctionMatch) compares with its patterns.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/Translation/TreeNode.h"

namespace Corvane::Graphics::Shader::Translation
{

// Walks a function's instructions in order, keeping the last definition of every register and
// predicate; a definition that an instruction reads stops being a root and hangs below that
// instruction. Reads only the decoded blocks, before any IR exists, and changes nothing.
class TreeBuilder
{
  public:
    // The roots of a function's tree, in program order.
    using Tree = std::vector<std::shared_ptr<TreeNode>>;

    // The dataflow tree of the function with blocks. A block that more than one edge enters
    // starts with a label node, which opens a new region for the order-dependent instructions
    // after it (loads and atomics of memory that other invocations write). A predicate-
    // destination field that names no destination raises InvalidOperationException.
    static Tree Build(const std::vector<Decoders::Block *> &blocks);

  private:
    TreeBuilder() = default;

    void AddLabel(uint64_t address);
    void AddInstruction(const Decoders::InstOp &op);
    // The guard predicate, the predicate source, registers A, B (or the data register) and C,
    // and the label of a branch's target when the target starts with one.
    void AddUses(TreeNode &node);
    TreeNodeUse PredicateUse(int predicate, bool inverted);
    TreeNodeUse RegisterUse(int reg);
    // The last definition, which stops being a root; a value from outside the function when
    // there is none.
    TreeNodeUse Use(const TreeNodeUse &definition, int number);
    void RecordDefinitions(const std::shared_ptr<TreeNode> &node);

    // Whether the instruction's result may depend on where it lies relative to a loop.
    static bool IsOrderDependant(Decoders::InstName name);

    uint8_t region_ = 0;
    std::array<TreeNodeUse, Decoders::Register::PredicateTrueIndex> predicates_{};
    std::array<TreeNodeUse, Decoders::Register::ZeroIndex> registers_{};
    std::unordered_map<uint64_t, std::shared_ptr<TreeNode>> labels_;
    Tree roots_;
};

} // namespace Corvane::Graphics::Shader::Translation
