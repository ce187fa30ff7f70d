// Runs one instruction sequence over many rows of inputs on the Vulkan device: the sequence is
// wrapped into a compute program whose workgroup n loads row n from a storage buffer into R0 and
// up, runs the sequence and stores chosen registers back into the row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/AttributeType.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"
#include "tests/translator/support/vulkan_harness.h"

namespace Corvane::Graphics::Shader::Testing
{

// A table of rows of RowWords words each: the inputs first, then the outputs the run writes.
struct DeviceRows {
    static constexpr size_t RowWords = 16;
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

// Translation choices that must not change what a program computes: the whole optimiser or
// only the rewrites code generation depends on, debug mode on or off, and the language: SPIR-V
// that must pass spirv-val, or GLSL that glslangValidator must compile into such SPIR-V.
struct DeviceTranslation {
    bool Optimize = true;
    bool Debug = false;
    Translation::TargetLanguage Language = Translation::TargetLanguage::Spirv;
};

struct DeviceResources;

// How the rows are run: spread, translated, with textures and images, and with the storage
// buffer's descriptor in which constant buffer (also one the host binds no buffer for: the
// program reads the descriptor only while it is translated).
struct DeviceRun {
    DeviceSpread Spread = DeviceSpread::GroupPerRow;
    DeviceTranslation Translation;
    DeviceResources *Resources = nullptr;
    int DescriptorSlot = 0;
    // What the accessor answers for the gather bias the host needs (0: none).
    int GatherBiasPrecision = 0;
};

// Loads words 0 to inputs - 1 of each row into R0 and up, runs body, and stores the registers
// of outputs into the words after the inputs. body must leave R20-R23 alone, which hold the
// row's address. The program is translated for the device's subgroup size and must pass
// spirv-val.
testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         const DeviceRun &run);
testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         DeviceSpread spread = DeviceSpread::GroupPerRow,
                                         DeviceTranslation translation = {});

// Runs body as RunRowsOnDevice does once for each combination of DeviceTranslation's choices
// and fails unless every run leaves the same words as the default translation, whose results
// rows then holds.
testing::AssertionResult RunRowsInEveryTranslation(const std::string &body, int inputs,
                                                   const std::vector<int> &outputs,
                                                   DeviceRows &rows,
                                                   DeviceSpread spread = DeviceSpread::GroupPerRow);

// Runs the rows through the translator's SPIR-V and through its GLSL, and succeeds when both runs
// leave the same words in every row; rows then holds the results of the SPIR-V run.
testing::AssertionResult GlslRunMatchesSpirvRun(const std::string &body, int inputs,
                                                const std::vector<int> &outputs, DeviceRows &rows,
                                                DeviceSpread spread = DeviceSpread::GroupPerRow);

// A texture or storage image that the program names by the handle Handle, a word offset in
// constant buffer CbufSlot (-1: the texture constant buffer of bound handles; a bindless
// handle read from constant buffer 2 resolves to slot 2). The accessor answers Type, Component
// and Format for it, and the run binds Image wherever the translator placed its descriptors;
// a buffer texture (type TextureBuffer) as a texel buffer of the image's texels.
struct DeviceTexture {
    int Handle = 0;
    int CbufSlot = -1;
    SamplerType Type = SamplerType::Texture2D;
    AttributeType Component = AttributeType::Float;
    // The format an image is declared with where the translator asks for one (atomics).
    TextureFormat Format = TextureFormat::R8G8B8A8Unorm;
    HarnessImageData Image;
    HarnessSampler Sampler; // textures only
};

// The textures and storage images of a run; each storage image's data is replaced by what the
// program left in it.
struct DeviceResources {
    std::vector<DeviceTexture> Textures;
    std::vector<DeviceTexture> Images;
};

// Under the sanitizers a device run costs many times what it does in the plain build, and the
// process's memory grows with each pipeline it makes: tables of many device cases run whole in
// the plain build and every SanitizedStride-th case under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t SanitizedStride = 8;
#else
inline constexpr size_t SanitizedStride = 1;
#endif

// The cases of all that run in this build: all of them, or under the sanitizers every
// SanitizedStride-th from the first.
template <typename Case>
std::vector<Case> SampledUnderSanitizers(const std::vector<Case> &all)
{
    std::vector<Case> cases;
    for (size_t i = 0; i < all.size(); i += SanitizedStride)
        cases.push_back(all[i]);
    return cases;
}

// RunRowsOnDevice with textures and storage images bound (one workgroup per row).
testing::AssertionResult RunRowsOnDevice(const std::string &body, int inputs,
                                         const std::vector<int> &outputs, DeviceRows &rows,
                                         DeviceResources &resources,
                                         DeviceTranslation translation = {});

// The translations that each generator makes of a program: our SPIR-V, and our GLSL compiled by
// glslang.
extern const DeviceTranslation ThroughSpirv;
extern const DeviceTranslation ThroughGlsl;
// "SPIR-V" or "GLSL", for the messages of a run.
const char *LanguageName(const DeviceTranslation &translation);

} // namespace Corvane::Graphics::Shader::Testing
