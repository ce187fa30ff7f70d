// Lane-dependent instructions on the Vulkan device: one workgroup of 64 invocations, each its
// own row, checked against the subgroup size the device reports, and through the translator's
// GLSL against its SPIR-V.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"
#include "tests/translator/support/vulkan_harness.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;

constexpr uint32_t Invocations = 64;

// Rows whose R0 is the invocation's index.
DeviceRows IndexRows()
{
    DeviceRows rows;
    for (uint32_t i = 0; i < Invocations; i++)
        rows.Add({i});
    return rows;
}

// The programs, each with the registers it writes to its row.
struct WarpProgram {
    const char *Body;
    std::vector<int> Outputs;
};

const WarpProgram LaneId = {"S2R.Bits(20,8)=0x00 R3", {3}};
// P1 holds on the odd invocations; VOTE.ALL also writes the ballot of P1 to R3.
const WarpProgram OddBallot = {"LOP32I.Bits(53,2)=0 R1, R0, 1\n"
                               "ISETP.Bits(49,3)=5 P1, PT, R1, RZ, PT\n"
                               "VOTE.Bits(48,2)=0 R3, P2, P1",
                               {3}};
// The equal mask into R3 and the less mask into R4.
const WarpProgram LaneMasks = {"S2R.Bits(20,8)=0x38 R3\nS2R.Bits(20,8)=0x39 R4", {3, 4}};
// SHFL.BFLY with lane 1 and the clamp 0x1F: each lane reads its neighbour's R0.
const WarpProgram Butterfly = {"SHFL.Bits(28,1)=1.Bits(29,1)=1.Bits(34,5)=0x1F.Bits(30,2)=3 "
                               "R3, PT, R0, R1, R0",
                               {3}};

testing::AssertionResult RunProgram(const WarpProgram &program, DeviceRows &rows)
{
    return RunRowsOnDevice(program.Body, 1, program.Outputs, rows, DeviceSpread::InvocationPerRow);
}

// The lanes of a subgroup of size lanes that the guest's 32-lane ballot sees.
uint32_t BallotLanes(uint32_t lanes)
{
    return lanes >= 32 ? 0xFFFFFFFF : (1u << lanes) - 1;
}

TEST(WarpDeviceRun, LaneIdsCountWithinTheDevicesSubgroup)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(LaneId, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], i % lanes % 32)
            << "invocation " << i << " of subgroups of " << lanes;
}

TEST(WarpDeviceRun, BallotsSeeTheOddLanesOfTheSubgroup)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(OddBallot, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], 0xAAAAAAAAu & BallotLanes(lanes))
            << "invocation " << i << " of subgroups of " << lanes;
}

TEST(WarpDeviceRun, LaneMasksMarkTheLanesAroundEachLane)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(LaneMasks, rows));
    for (uint32_t i = 0; i < Invocations; i++) {
        const uint32_t lane = i % lanes % 32;
        EXPECT_EQ(rows.Row(i)[1], 1u << lane) << "invocation " << i;
        EXPECT_EQ(rows.Row(i)[2], (1u << lane) - 1) << "invocation " << i;
    }
}

TEST(WarpDeviceRun, AButterflyShuffleSwapsNeighbouringLanes)
{
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(Butterfly, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], i ^ 1) << "invocation " << i;
}

TEST(WarpDeviceRun, LaneProgramsComputeTheSameInEveryTranslation)
{
    for (const WarpProgram &program : {LaneId, OddBallot, LaneMasks, Butterfly}) {
        SCOPED_TRACE(program.Body);
        DeviceRows rows = IndexRows();
        EXPECT_TRUE(RunRowsInEveryTranslation(program.Body, 1, program.Outputs, rows,
                                              DeviceSpread::InvocationPerRow));
    }
}

TEST(WarpDeviceRun, TheProgramsGiveTheSameResultsThroughGlsl)
{
    for (const WarpProgram &program : {LaneId, OddBallot, LaneMasks, Butterfly}) {
        SCOPED_TRACE(program.Body);
        DeviceRows rows = IndexRows();
        EXPECT_TRUE(GlslRunMatchesSpirvRun(program.Body, 1, program.Outputs, rows,
                                           DeviceSpread::InvocationPerRow));
    }
}

} // namespace
