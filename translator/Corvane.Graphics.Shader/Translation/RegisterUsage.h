// Guest subroutines share the register file with their caller; the IR gives every function its
// own registers. This pass turns the traffic into explicit arguments: the registers a function
// may read before writing become input arguments, those it may write become output arguments,
// and every call passes and receives them. It runs on the control-flow graphs as emission made
// them, before the dominators are found and before SSA form: its copies and call operands are
// guest registers, which renaming turns into locals. It adds operations and operands inside
// blocks only, so the blocks, their order and edges stay as the graph made them.
#pragma once

#include <stdint.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"

namespace Corvane::Graphics::Shader::Translation
{

class RegisterUsage
{
  public:
    // Words 0-3: general registers 64 * word + bit; word 4: predicates; word 5: condition
    // flags.
    struct RegisterMask {
        static constexpr int WordsCount = 6;
        static constexpr int PredicateWord = 4;
        static constexpr int FlagWord = 5;

        std::array<uint64_t, WordsCount> Words{};

        static RegisterMask All();

        RegisterMask operator&(const RegisterMask &other) const;
        RegisterMask operator|(const RegisterMask &other) const;
        RegisterMask operator~() const;
        RegisterMask &operator&=(const RegisterMask &other) { return *this = *this & other; }
        RegisterMask &operator|=(const RegisterMask &other) { return *this = *this | other; }
        friend bool operator==(const RegisterMask &a, const RegisterMask &b) = default;

        // Word 0 to 5; any other number raises ArgumentOutOfRangeException for "index".
        uint64_t GetMask(int index) const;
        size_t GetHashCode() const;
    };

    // The input registers and the output registers of a function, in register order.
    struct FunctionRegisters {
        std::vector<Decoders::Register> InArguments;
        std::vector<Decoders::Register> OutArguments;
    };

    RegisterUsage() = delete;

    // The mask with only reg's bit set; empty for a register of no known type. A part of the
    // mask type, which the pass's helpers build masks with.
    static RegisterMask GetMask(Decoders::Register reg);

    // The first of the pass's two steps, for each function but the main one: finds the
    // function's input and output registers, copies the input arguments into them at the
    // entry and the registers into the output arguments before every return.
    static FunctionRegisters RunPass(const IntermediateRepresentation::ControlFlowGraph &graph);

    // The second step, for every function once all have run the first: extends every call in
    // blocks with the callee's input registers as sources and its output registers as
    // destinations, behind an empty result slot. functions is indexed by function number; a
    // call naming another number raises IndexOutOfRangeException.
    static void FixupCalls(const std::vector<IntermediateRepresentation::BasicBlock *> &blocks,
                           const std::vector<FunctionRegisters> &functions);

  private:
    // block's last operation is a Return.
    static bool EndsWithReturn(const IntermediateRepresentation::BasicBlock *block);
};

} // namespace Corvane::Graphics::Shader::Translation
