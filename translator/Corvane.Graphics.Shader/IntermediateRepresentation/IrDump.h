// A text form of the intermediate representation, for tests and for reading what a pass did.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// One node a line. Local variables are %0, %1 ... and labels L0, L1 ... in the order the text
// first names them, so equal IR gives equal text whatever the objects' addresses. Registers are
// r (general purpose), p (predicate) and cc (condition flag) with their index; constants are
// decimal from -65536 to 65536 and hexadecimal beyond; constant buffer words c<slot>[<offset>];
// arguments arg<index>; the undefined value undef; a null operand _.
//
//   block 1 preds 0 2 next 2 branch 4
//     %3 = Phi b0:%1 b2:%4
//     %5 = Add.FP32 %3, 0x3F800000
//     Store Output 23, 1, %5
//     %6 = TextureSample Texture2D flags 0x8 set 0 binding 1 index 1 %2
//     BranchIfTrue L0, %5
//
// An operation shows its storage kind when it has one, its index when it is not 0 and
// "precise" when ForcePrecise is set; a label it writes comes first among its operands. A block
// header lists its predecessors in order and its successors.
class IrDump
{
  public:
    static std::string Format(const std::vector<BasicBlock *> &blocks);
    static std::string Format(const std::vector<Operation *> &operations);

  private:
    std::string Block(const BasicBlock *block);
    std::string Node(const INode *node);
    std::string Operands(const std::vector<const Operand *> &operands);
    std::string Name(const Operand *operand);

    std::unordered_map<const Operand *, int> locals_;
    std::unordered_map<const Operand *, int> labels_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
