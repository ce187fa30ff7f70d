// A hash with a fixed seed (the xxHash32 primes), so dictionary placement is the same in every
// run of the program.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace Vantor
{

class IOperand;

class DeterministicHashCode
{
  public:
    // The hash of values in order.
    static uint32_t Combine(std::initializer_list<uint32_t> values);
    // A 64-bit value as one hash input: its low half XOR its high half.
    static uint32_t Fold(uint64_t value);
    // The combined hashes of operands in order.
    static uint32_t OfOperands(std::span<IOperand *const> operands);
    static uint32_t OfString(std::string_view text);

  private:
    static uint32_t Finish(uint32_t hash);
};

} // namespace Vantor
