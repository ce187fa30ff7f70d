// What a basic block holds: an operation or a phi node.
#pragma once

#include <stddef.h>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class NodeList;
class Operand;
class Operation;
class PhiNode;

// A node has destinations (the operands it writes) and sources (the operands it reads), and
// sits in at most one NodeList. Index arguments past the end raise ArgumentOutOfRangeException
// naming "index". Setting a source keeps the readers of the old and the new operand right.
class INode
{
  public:
    virtual ~INode() = default;
    INode(const INode &) = delete;
    INode &operator=(const INode &) = delete;

    virtual int DestsCount() const = 0;
    virtual int SourcesCount() const = 0;
    virtual Operand *GetDest(int index) const = 0;
    virtual Operand *GetSource(int index) const = 0;
    virtual void SetSource(int index, Operand *source) = 0;

    // This node as an operation or a phi node, or null when it is the other kind.
    virtual Operation *AsOperation() { return nullptr; }
    virtual const Operation *AsOperation() const { return nullptr; }
    virtual PhiNode *AsPhiNode() { return nullptr; }
    virtual const PhiNode *AsPhiNode() const { return nullptr; }

    // The list the node is in, and its neighbours there; null when it is in none, or at an end.
    NodeList *List() const { return list_; }
    INode *PreviousNode() const { return previous_; }
    INode *NextNode() const { return next_; }

  protected:
    INode() = default;

    // Link upkeep for the derived nodes, for local variables only (other operands and null
    // pass through). Use: this node reads source, and alreadyRead says whether another of its
    // sources held it before (then it is among the readers already: a node knows its few
    // sources, while a local may have thousands of readers). Release: this node stopped reading
    // old, unless stillRead says that another source of the node holds it. Assign: this node
    // writes dest. Unassign: this node stopped writing old, unless stillWritten says another
    // destination holds it.
    void Use(Operand *source, bool alreadyRead);
    void Release(Operand *old, bool stillRead);
    void Assign(Operand *dest);
    void Unassign(Operand *old, bool stillWritten);

  private:
    friend class NodeList;

    NodeList *list_ = nullptr;
    INode *previous_ = nullptr;
    INode *next_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
