// Which user attributes a program reads and writes, per vertex and per patch.
#pragma once

#include <stdint.h>

#include <bitset>
#include <map>
#include <optional>
#include <set>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"

namespace Corvane::Graphics::Shader::Translation
{

// User attribute i is the generic attribute at guest byte offset 0x80 + 16i, i from 0 to 31.
// The decoder fills the record; the driver, the emitters and the code generator read it. A
// translation sees one stage only, so the fields about the next stage keep their initial
// values, and the queries answer as those values dictate.
class AttributeUsage
{
  public:
    explicit AttributeUsage(IGpuAccessor &gpuAccessor) : gpuAccessor_(gpuAccessor) {}

    // Marks component of user input attribute index as read, one attribute at a time.
    void SetInputUserAttribute(int index, int component);
    // Marks user input attributes 0 to 15, all their components, as read.
    void SetAllInputUserAttributes();
    // Marks user output attributes 0 to 15 as written.
    void SetAllOutputUserAttributes();
    // Whether the output attribute at byte offset is worth writing: false only when the next
    // stage is known not to read that user attribute.
    bool IsUsedOutputAttribute(int offset) const;
    // The n-th (from 0) user attribute that the next stage does not read (isOutput) or that is
    // not marked one at a time (inputs); -1 when there is none.
    int GetFreeUserAttribute(bool isOutput, int n) const;
    // The location of per-patch attribute index: the per-patch location map's, else index.
    int GetPerPatchAttributeLocation(int index) const;

    IGpuAccessor &GpuAccessor() const { return gpuAccessor_; }

    std::set<int> UsedInputAttributesPerPatch;
    std::set<int> UsedOutputAttributesPerPatch;
    std::optional<std::set<int>> NextStageInputsPerPatch;
    std::optional<std::map<int, int>> PerPatchLocations;

    uint32_t UsedInputAttributes = 0;
    uint32_t UsedOutputAttributes = 0;
    uint32_t PassthroughAttributes = 0;
    uint32_t NextStageInputAttributes = 0;
    uint32_t IndividualInputAttributes = 0;
    bool NextStageInputsKnown = false;
    // When false, all four components of every written user output are initialised.
    bool OutputComponentsExact = false;
    std::bitset<128> OutputComponentsToInitialize;
    // Bit 4i + c: component c of user input attribute i is read.
    std::bitset<128> UsedInputComponents;

  private:
    IGpuAccessor &gpuAccessor_;
};

} // namespace Corvane::Graphics::Shader::Translation
