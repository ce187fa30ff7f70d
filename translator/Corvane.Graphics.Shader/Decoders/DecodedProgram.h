// The decoder's result: the functions of a program with their blocks, and what decoding
// learned of the program's attributes and features.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <ranges>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/BlockArena.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedFunction.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/IoUsage.h"

namespace Corvane::Graphics::Shader::Decoders
{

// Owns every function, block and record it reaches; moved, never copied.
class DecodedProgram
{
  public:
    // functions in the order they were found, the main function (address 0) first; arena holds
    // their blocks.
    DecodedProgram(std::unique_ptr<BlockArena> arena,
                   std::vector<std::unique_ptr<DecodedFunction>> functions,
                   Translation::AttributeUsage attributeUsage,
                   Translation::FeatureFlags usedFeatures, int32_t constantBuffer1DataSize,
                   uint8_t clipDistancesWritten);
    DecodedProgram(DecodedProgram &&) = default;
    DecodedProgram &operator=(DecodedProgram &&) = default;

    DecodedFunction &MainFunction() const { return *functions_.front(); }

    // The function entered at address, or null.
    DecodedFunction *GetFunctionByAddress(uint64_t address) const;

    // Every function, as DecodedFunction &, in the order they were found.
    auto Functions() const
    {
        return functions_ | std::views::transform([](const auto &function) -> DecodedFunction & {
                   return *function;
               });
    }

    // The used features, the clip distances written and the user outputs written.
    Translation::IoUsage GetIoUsage() const;

    // A CAL between functions of kind User that closes a cycle of calls, or nothing when the
    // calls of those functions form no cycle. SPIR-V has no recursion.
    std::optional<InstOp> FindRecursiveCall() const;

    // Empty when decoding ends; the translation driver fills it.
    std::vector<DecodedFunction *> FunctionsWithId;
    Translation::AttributeUsage AttributeUsage;
    Translation::FeatureFlags UsedFeatures;
    // One past the highest byte of constant buffer 1 that the jump-table search read; 0 when
    // it read none.
    int32_t ConstantBuffer1DataSize;
    // Bit i: clip distance i is written.
    uint8_t ClipDistancesWritten;

  private:
    // Before the functions, which point into it.
    std::unique_ptr<BlockArena> arena_;
    std::vector<std::unique_ptr<DecodedFunction>> functions_;
    std::unordered_map<uint64_t, DecodedFunction *> functionsByAddress_;
};

} // namespace Corvane::Graphics::Shader::Decoders
