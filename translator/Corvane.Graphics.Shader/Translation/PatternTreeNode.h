// The nodes of the patterns that guest function matching compares function trees with: a
// pattern node matches a tree node whose instruction passes the node's test and whose uses
// match the pattern node's uses, one by one.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/Translation/TreeNode.h"

namespace Corvane::Graphics::Shader::Translation
{

class IPatternTreeNode;

// What one use of a tree node must be.
struct PatternTreeNodeUse {
    // With a node, the tree use must lead to a node matching it, reading output Index.
    std::shared_ptr<const IPatternTreeNode> Node;
    // Without a node: -1 for RZ or PT; -(k + 2) for external register k, a register or predicate
    // from outside the function whose number is entry k of the external-register array.
    int32_t Index = -1;
    bool Inverted = false;
};

class IPatternTreeNode
{
  public:
    IPatternTreeNode(TreeNodeType type, uint8_t order, bool isImm)
        : Type(type), Order(order), IsImm(isImm)
    {
    }
    virtual ~IPatternTreeNode() = default;

    // Whether op is the instruction this node stands for, with the fields it asks for.
    virtual bool Matches(const Decoders::InstOp &op) const = 0;

    std::vector<PatternTreeNodeUse> Uses;
    const TreeNodeType Type;
    const uint8_t Order;
    // The instruction must be of an immediate form.
    const bool IsImm;
};

// The word of a label node, which has no instruction: every word passes as a label.
struct PatternLabelWord {
    constexpr explicit PatternLabelWord(uint64_t) {}
};

// A pattern node for the instructions of name whose word, read as the record T of the form,
// passes match.
template <typename T>
class PatternTreeNode final : public IPatternTreeNode
{
  public:
    PatternTreeNode(Decoders::InstName name, std::function<bool(const T &)> match,
                    TreeNodeType type = TreeNodeType::Op, uint8_t order = 0, bool isImm = false)
        : IPatternTreeNode(type, order, isImm), name_(name), match_(std::move(match))
    {
    }

    bool Matches(const Decoders::InstOp &op) const override
    {
        return op.Name == name_ && match_(T(op.Word));
    }

  private:
    Decoders::InstName name_;
    std::function<bool(const T &)> match_;
};

} // namespace Corvane::Graphics::Shader::Translation
