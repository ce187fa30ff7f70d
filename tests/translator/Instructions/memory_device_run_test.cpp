// The memory instructions on the Vulkan device, from assembled guest programs: global memory
// through storage buffers, shared and local memory, and the atomics and reductions, each
// checked against a model of the memory it works on, through both generators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;

const DeviceTranslation Generators[] = {ThroughSpirv, ThroughGlsl};

// The rows' storage buffer is described in constant buffer 20, which the host has no buffer
// for: the program reads the descriptor only while it is translated, and binds the buffer.
TEST(MemoryDeviceRun, AStorageBufferDescribedBeyondTheBoundConstantBuffersIsReached)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        DeviceRows rows;
        for (uint32_t i = 0; i < 8; i++)
            rows.Add({i * 0x01010101u, 100 + i});
        DeviceRun run{DeviceSpread::GroupPerRow, translation};
        run.DescriptorSlot = 20;
        ASSERT_TRUE(RunRowsOnDevice("IADD R3, R0, R1", 2, {3}, rows, run));
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(rows.Row(i)[2], i * 0x01010101u + 100 + i) << "row " << i;
    }
}

} // namespace
