// C++ models of the float arithmetic, float comparison, conversion, bitfield and condition-code
// instructions, and tables of cases that run one instruction on a table of inputs.
//
// A run case is one instruction that reads its inputs from R0-R3 and writes its result to R8
// (and R9 for doubles); ExpectDeviceAccepts runs it on the device over its rows. Its reference
// model gives, for one row of inputs, every result word pair the instruction may produce: the
// target may flush denormals and may or may not fuse a multiply-add, so a model can list more
// than one; Accepts also takes a NaN of any payload for a NaN and a flushed denormal result.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Corvane::Graphics::Shader::Testing::FloatReference
{

using Inputs = std::array<uint32_t, 4>;
using Outputs = std::array<uint32_t, 2>;
using Model = std::vector<Outputs> (*)(const Inputs &in);

struct RunCase {
    const char *Instruction;
    Model Reference;
    std::vector<Inputs> Rows;
};

inline float F(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}
inline uint32_t U(float value)
{
    return std::bit_cast<uint32_t>(value);
}
inline double D(uint32_t low, uint32_t high)
{
    return std::bit_cast<double>(uint64_t{high} << 32 | low);
}
inline Outputs DoubleWords(double value)
{
    const auto bits = std::bit_cast<uint64_t>(value);
    return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}
inline Outputs Word(uint32_t value)
{
    return {value, 0};
}
inline Outputs Single(float value)
{
    return Word(U(value));
}

// The half lanes of a word, and a word of two halves, rounded to nearest even.
inline float Half(uint32_t word, int lane)
{
    return static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(word >> (16 * lane))));
}
inline uint32_t PackHalves(float low, float high)
{
    const auto bits = [](float v) {
        return uint32_t{std::bit_cast<uint16_t>(static_cast<_Float16>(v))};
    };
    return bits(low) | bits(high) << 16;
}

// Clamp to [0, 1]; a NaN becomes 0, as the IR's clamp of the target does with min and max.
inline float Saturate(float value)
{
    return std::fmin(std::fmax(value, 0.0f), 1.0f);
}

inline bool IsDenormal(uint32_t bits)
{
    return (bits & 0x7F800000) == 0 && (bits & 0x007FFFFF) != 0;
}
inline uint32_t FlushDenormal(uint32_t bits)
{
    return IsDenormal(bits) ? bits & 0x80000000 : bits;
}

inline bool WordMatches(uint32_t expected, uint32_t actual)
{
    if (std::isnan(F(expected))) {
        return std::isnan(F(actual));
    }
    return expected == actual || (IsDenormal(expected) && actual == FlushDenormal(expected));
}

// True when actual is a result the model allows for in, with denormal inputs as they are or
// flushed to zero. Word 1 is compared only where the model writes it (doubles and pairs).
inline bool Accepts(Model model, const Inputs &in, const Outputs &actual, bool twoWords)
{
    Inputs flushed = in;
    std::ranges::transform(flushed, flushed.begin(), FlushDenormal);
    for (const Inputs &row : {in, flushed}) {
        for (const Outputs &expected : model(row)) {
            if (twoWords ? expected == actual || (std::isnan(D(expected[0], expected[1])) &&
                                                  std::isnan(D(actual[0], actual[1])))
                         : WordMatches(expected[0], actual[0])) {
                return true;
            }
        }
    }
    return false;
}

// Inputs that reach the corners of single precision: zeros, ones, a fraction, the largest
// finite value, the smallest denormal, infinities and a NaN.
inline const std::vector<uint32_t> &SpecialFloats()
{
    static const std::vector<uint32_t> values = {
        0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3FC00000, 0xC0200000,
        0x7F7FFFFF, 0x00000001, 0x80000001, 0x7F800000, 0xFF800000, 0x7FC00000,
    };
    return values;
}

// Every pair of special floats as R0 and R1, with R2 as the third operand where one is read.
inline std::vector<Inputs> FloatPairs(uint32_t third = 0x3F800000)
{
    std::vector<Inputs> rows;
    for (uint32_t a : SpecialFloats()) {
        for (uint32_t b : SpecialFloats()) {
            rows.push_back({a, b, third, 0});
        }
    }
    return rows;
}

// The float comparison codes as the IR computes them; 9-14 are 1-6 or unordered.
inline bool Compare(int code, double a, double b)
{
    const bool unordered = std::isnan(a) || std::isnan(b);
    switch (code) {
    case 0:
        return false;
    case 7:
        return !unordered;
    case 8:
        return unordered;
    case 15:
        return true;
    default:
        break;
    }
    const bool ordered[] = {false, a < b, a == b, a <= b, a > b, a != b && !unordered, a >= b};
    return ordered[code & 7] || ((code & 8) != 0 && unordered);
}

// Maxwell's minimum and maximum give the other operand when one is a NaN.
// The minimum or maximum; of two zeros of different signs either may come back, as the host's
// minimum and maximum are free to return either.
inline std::vector<Outputs> MinimumOrMaximum(float a, float b, bool minimum)
{
    if (a == 0 && b == 0 && std::signbit(a) != std::signbit(b)) {
        return {Single(0.0f), Single(-0.0f)};
    }
    return {Single(minimum ? std::fmin(a, b) : std::fmax(a, b))};
}

// Float to integer after rounding, with the lower bound 0 for unsigned destinations; a value
// outside the destination's range saturates and a NaN gives 0.
inline uint32_t FloatToInteger(double value, bool isSigned)
{
    if (std::isnan(value)) {
        return 0;
    }
    if (isSigned) {
        const double clamped = std::clamp(value, -2147483648.0, 2147483647.0);
        return static_cast<uint32_t>(static_cast<int32_t>(clamped));
    }
    return static_cast<uint32_t>(std::clamp(value, 0.0, 4294967295.0));
}

inline double RoundIntegral(double value, int mode)
{
    switch (mode) {
    case 0:
        return std::nearbyint(value);
    case 1:
        return std::floor(value);
    case 2:
        return std::ceil(value);
    default:
        return std::trunc(value);
    }
}

// The field of size bits at position of value, zero- or sign-extended; a size of 0 gives 0 and
// fields past bit 31 are cut at it.
inline uint32_t BitfieldExtract(uint32_t value, uint32_t position, uint32_t size, bool isSigned)
{
    position = std::min(position, 32u);
    size = std::min(size, 32u - position);
    if (size == 0) {
        return 0;
    }
    const uint64_t field = (uint64_t{value} >> position) & ((uint64_t{1} << size) - 1);
    if (isSigned && (field >> (size - 1) & 1) != 0) {
        return static_cast<uint32_t>(field | ~((uint64_t{1} << size) - 1));
    }
    return static_cast<uint32_t>(field);
}

inline uint32_t BitfieldInsert(uint32_t base, uint32_t insert, uint32_t position, uint32_t size)
{
    position = std::min(position, 32u);
    size = std::min(size, 32u - position);
    const uint64_t mask = ((uint64_t{1} << size) - 1) << position;
    return static_cast<uint32_t>((base & ~mask) | ((uint64_t{insert} << position) & mask));
}

inline uint32_t BitReverse(uint32_t value)
{
    uint32_t result = 0;
    for (int i = 0; i < 32; i++) {
        result |= (value >> i & 1) << (31 - i);
    }
    return result;
}

// The index of the highest set bit, or of the highest bit that differs from the sign for
// signed values; -1 when there is none.
inline uint32_t FindMostSignificant(uint32_t value, bool isSigned)
{
    if (isSigned && static_cast<int32_t>(value) < 0) {
        value = ~value;
    }
    return value == 0 ? 0xFFFFFFFF : static_cast<uint32_t>(31 - std::countl_zero(value));
}

// The condition-code tests over the flags zero, sign, carry and overflow.
inline bool Condition(int code, bool z, bool n, bool c, bool v)
{
    switch (code) {
    case 0:
        return false;
    case 1:
        return (n && !z) != v;
    case 2:
        return !n && z;
    case 3:
        return n != (z || v);
    case 4:
        return !((n != v) || z);
    case 5:
        return !z;
    case 6:
        return n == v;
    case 7:
        return !(n && z);
    case 8:
        return n && z;
    case 9:
        return n != v;
    case 10:
        return z;
    case 11:
        return (n != v) || z;
    case 12:
        return !n != (v || z);
    case 13:
        return n || !z;
    case 14:
        return (!n || z) != v;
    case 16:
        return !v;
    case 17:
        return !c;
    case 18:
        return !n;
    case 19:
        return z || !c;
    case 20:
        return c && !z;
    case 21:
        return n;
    case 22:
        return c;
    case 23:
        return v;
    case 30:
        return n || z;
    case 31:
        return !(n || z);
    default:
        return true;
    }
}

// Runs every case on the Vulkan device over its rows and checks each result against its model;
// word 1 is compared for the cases whose model writes it.
void ExpectDeviceAccepts(const std::vector<RunCase> &cases);
// Runs every case on the Vulkan device with and without the optimiser and debug mode and
// expects the same result words from each translation.
void ExpectEveryTranslationAlike(const std::vector<RunCase> &cases);

// Runs every case on the Vulkan device through the translator's GLSL and through its SPIR-V,
// and expects both runs to give the same words.
void ExpectGlslRunsMatchSpirvRuns(const std::vector<RunCase> &cases);

} // namespace Corvane::Graphics::Shader::Testing::FloatReference
