/*
 * Turns lists of words, lists of operands and strings into 32-bit hashes. Lists start from their
 * length, mix in one value after another and end in Finish, which spreads the bits; strings use a
 * shorter loop with the same Finish.
 */
#include "Vantor/DeterministicHashCode.h"

#include "Vantor/IOperand.h"

#include <bit>

namespace Vantor
{

namespace
{

constexpr uint32_t Prime1 = 2654435761u;
constexpr uint32_t Prime2 = 2246822519u;
constexpr uint32_t Prime3 = 3266489917u;
constexpr uint32_t Prime4 = 668265263u;

uint32_t Start(size_t count)
{
    // The count is part of the start value, so {0} and {0, 0} begin apart, at Prime2 + 4 and
    // Prime2 + 8.
    return Prime2 + 4 * static_cast<uint32_t>(count);
}

uint32_t Mix(uint32_t hash, uint32_t value)
{
    return std::rotl(hash + value * Prime3, 17) * Prime4;
}

} // namespace

uint32_t DeterministicHashCode::Combine(std::initializer_list<uint32_t> values)
{
    uint32_t hash = Start(values.size());
    for (uint32_t value : values)
        hash = Mix(hash, value);
    return Finish(hash);
}

uint32_t DeterministicHashCode::Fold(uint64_t value)
{
    return static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
}

uint32_t DeterministicHashCode::OfOperands(std::span<IOperand *const> operands)
{
    uint32_t hash = Start(operands.size());
    for (const IOperand *operand : operands)
        hash = Mix(hash, operand ? operand->GetHashCode() : 0);
    return Finish(hash);
}

uint32_t DeterministicHashCode::OfString(std::string_view text)
{
    uint32_t hash = static_cast<uint32_t>(text.size()) + Prime1;
    // Unsigned bytes keep the result independent of whether char is signed on the platform.
    for (unsigned char character : text)
        hash += (hash << 7) ^ character;
    return Finish(hash);
}

uint32_t DeterministicHashCode::Finish(uint32_t hash)
{
    hash ^= hash >> 15;
    hash *= Prime2;
    hash ^= hash >> 13;
    hash *= Prime3;
    hash ^= hash >> 16;
    return hash;
}

} // namespace Vantor
