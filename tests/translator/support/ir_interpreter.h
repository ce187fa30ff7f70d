// Runs an IR function of 32-bit values on the CPU, for tests of the functions the translator
// writes itself: locals, guest registers (before SSA form) and arguments, integer, bit and
// single-precision float operations, branches, and loads, stores and compare-and-swap on shared
// memory, local memory and storage buffers held here, and buffer texture fetches.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Testing
{

// An operation it does not know, a shift by 32 or more, an unset local or register or a run
// longer than StepLimit operations fails the running test with an exception.
class IrInterpreter
{
  public:
    // Constant-buffer operands: the word at (slot, word offset).
    std::function<uint32_t(int slot, int offset)> ConstantBufferWord;
    // ConstantBuffer loads: binding and the further index sources.
    std::function<uint32_t(int binding, const std::vector<uint32_t> &indices)> ConstantLoad;
    // Input loads: the variable and its component (-1 without one).
    std::function<uint32_t(IntermediateRepresentation::IoVariable variable, int component)> Input;
    // The value of the invocation at index of a subgroup, given this invocation's value.
    std::function<uint32_t(uint32_t value, uint32_t index)> Shuffle;
    // Component component of texel coordinate of the buffer texture at binding.
    std::function<uint32_t(int binding, uint32_t coordinate, int component)> TexelFetch;
    // Words by word index, local memory words by (memory id, word index; 0 for a memory of
    // one word) and storage buffer words by (binding, word index).
    std::map<uint32_t, uint32_t> SharedMemory;
    std::map<std::pair<int, uint32_t>, uint32_t> LocalMemory;
    std::map<std::pair<int, uint32_t>, uint32_t> StorageBuffers;
    int StepLimit = 100000;

    // Runs function with arguments (inputs, then room for the outputs, which it writes);
    // returns the value of the Return that ended it, if it had one.
    std::optional<uint32_t> Run(const IntermediateRepresentation::Function &function,
                                std::vector<uint32_t> &arguments);

  private:
    uint32_t Read(const IntermediateRepresentation::Operand *operand) const;
    void Write(const IntermediateRepresentation::Operand *operand, uint32_t value);
    uint32_t Evaluate(const IntermediateRepresentation::Operation &operation);
    uint32_t &Memory(const IntermediateRepresentation::Operation &operation);

    std::unordered_map<const IntermediateRepresentation::Operand *, uint32_t> locals_;
    // By the operand's value: the register's type and index.
    std::unordered_map<int32_t, uint32_t> registers_;
    std::vector<uint32_t> *arguments_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::Testing
