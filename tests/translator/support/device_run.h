// Runs one instruction sequence over many rows of inputs on the Vulkan device: the sequence is
// wrapped into a compute program whose workgroup n loads row n from a storage buffer into R0 and
// up, runs the sequence and stores chosen registers back into the row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Testing
{

// A table of rows of RowWords words each: the inputs first, then the outputs the run writes.
struct DeviceRows {
    static constexpr size_t RowWords = 8;
    std::vector<uint32_t> Words;

    size_t Count() const { return Words.size() / RowWords; }
    uint32_t *Row(size_t index) { return &Words[index * RowWords]; }
    const uint32_t *Row(size_t index) const { return &Words[index * RowWords]; }
    // Appends a row with inputs in front and zeros after them.
    void Add(const std::vector<uint32_t> &inputs);
};

// How rows are spread: one workgroup of one invocation per row, or one workgroup whose
// invocation n runs row n (for instructions that work across the lanes of a subgroup).
enum class DeviceSpread { GroupPerRow, InvocationPerRow };

// Loads words 0 to inputs - 1 of each row into R0 and up, runs body, and stores the registers
// of outputs into the words after the inputs. body must leave R20-R23 alone, which hold the
// row's address. The program is translated for the device's subgroup size into language: SPIR-V
// that must pass spirv-val, or GLSL that glslangValidator must compile into such SPIR-V.
testing::AssertionResult
RunRowsOnDevice(const std::string &body, int inputs, const std::vector<int> &outputs,
                DeviceRows &rows, DeviceSpread spread = DeviceSpread::GroupPerRow,
                Translation::TargetLanguage language = Translation::TargetLanguage::Spirv);

// Runs the rows through the translator's SPIR-V and through its GLSL, and succeeds when both runs
// leave the same words in every row; rows then holds the results of the SPIR-V run.
testing::AssertionResult GlslRunMatchesSpirvRun(const std::string &body, int inputs,
                                                const std::vector<int> &outputs, DeviceRows &rows,
                                                DeviceSpread spread = DeviceSpread::GroupPerRow);

} // namespace Corvane::Graphics::Shader::Testing
