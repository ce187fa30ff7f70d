// Two interpreters of one small machine, for checking that structuring keeps a program's
// behaviour: one runs IR blocks by their branches, the other runs a structured tree.
//
// The machine: a Store to a storage buffer appends its last source to the trace; an AtomicAdd
// yields the next value of the condition stream (0 or 1); a constant buffer word at word offset
// w reads ConstantBufferWord(w); Add, Copy, the logical operations and the branches do what
// they say; Return ends the run. Registers and locals start at 0. A run also ends when the
// trace holds maxValues values, so endless loops end the same way in both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"

namespace Corvane::Graphics::Shader::Testing
{

struct ExecutionTrace {
    std::vector<int32_t> Values;
    // What stopped the run short: an instruction the machine lacks, a goto left in a tree, a
    // tree running without end. Empty for a run that returned or filled the trace.
    std::string Failure;

    bool operator==(const ExecutionTrace &other) const = default;
};

// The values and the failure, for test messages.
void PrintTo(const ExecutionTrace &trace, std::ostream *stream);

constexpr int32_t ConstantBufferWord(int wordOffset)
{
    return wordOffset * 7 + 3;
}

// The values AtomicAdd yields: a fixed sequence of 0s and 1s for a seed.
class ConditionStream
{
  public:
    explicit ConditionStream(uint32_t seed) : random_(seed) {}
    int32_t Next() { return static_cast<int32_t>(random_() & 1); }

  private:
    std::mt19937 random_;
};

// blocks: a control-flow graph's blocks, entry first, reading registers (not in SSA form).
ExecutionTrace RunBlocks(const std::vector<IntermediateRepresentation::BasicBlock *> &blocks,
                         uint32_t conditionSeed, size_t maxValues);
ExecutionTrace RunTree(StructuredIr::AstBlock *mainBlock, uint32_t conditionSeed, size_t maxValues);

} // namespace Corvane::Graphics::Shader::Testing
