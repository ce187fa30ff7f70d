// What the decoder reads and fills of the translation core: the used features, the IO usage,
// the shader definitions, the user-attribute usage and the local-variable operands of the
// intermediate representation, each with only the members the decoder and its tests touch.
#pragma once

#include <stdint.h>

#include <bitset>
#include <set>

#include "Corvane.Graphics.Shader/EnumFlags.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class Operand
{
  public:
    explicit Operand(OperandType type) : Type(type) {}

    OperandType Type;
    int32_t Value = 0;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation

namespace Corvane::Graphics::Shader::Translation
{

// The features a program uses; the decoder records most of them.
enum class FeatureFlags : uint32_t {
    None = 0,
    FragCoordXY = 0x2,
    Bindless = 0x4,
    InstanceId = 0x8,
    DrawParameters = 0x10,
    RtLayer = 0x20,
    Shuffle = 0x40,
    ViewportIndex = 0x80,
    ViewportMask = 0x100,
    FixedFuncAttr = 0x200,
    LocalMemory = 0x400,
    SharedMemory = 0x800,
    Store = 0x1000,
    VtgAsCompute = 0x2000,
};
CORVANE_FLAG_OPERATORS(FeatureFlags)

// Which special outputs a decoded program writes.
struct IoUsage {
    FeatureFlags UsedFeatures = FeatureFlags::None;
    uint8_t ClipDistancesWritten = 0; // bit i: clip distance i
    uint32_t UserDefinedMap = 0;      // bit i: user output attribute i
};

class ShaderDefinitions
{
  public:
    explicit ShaderDefinitions(ShaderStage stage) : Stage(stage) {}

    ShaderStage Stage;
    // User attributes addressed with a register index, so declared as one array.
    bool IndexedInputAccess = false;
    bool IndexedOutputAccess = false;
};

// The user attributes a program reads and writes; user attribute i lives at byte offset
// 0x80 + 16i.
class AttributeUsage
{
  public:
    explicit AttributeUsage(IGpuAccessor &gpuAccessor) : gpuAccessor_(&gpuAccessor) {}

    void SetInputUserAttribute(int index, int component)
    {
        UsedInputAttributes |= 1u << index;
        IndividualInputAttributes |= 1u << index;
        UsedInputComponents.set(4 * index + component);
    }
    void SetAllInputUserAttributes()
    {
        UsedInputAttributes |= 0xFFFF;
        for (int component = 0; component < 64; component++) {
            UsedInputComponents.set(component);
        }
    }
    void SetAllOutputUserAttributes() { UsedOutputAttributes |= 0xFFFF; }

    IGpuAccessor &GpuAccessor() const { return *gpuAccessor_; }

    uint32_t UsedInputAttributes = 0;
    uint32_t UsedOutputAttributes = 0;
    uint32_t IndividualInputAttributes = 0;
    std::bitset<128> UsedInputComponents; // bit 4i + c: component c of input attribute i
    std::set<int> UsedInputAttributesPerPatch;
    std::set<int> UsedOutputAttributesPerPatch;

  private:
    IGpuAccessor *gpuAccessor_;
};

} // namespace Corvane::Graphics::Shader::Translation
