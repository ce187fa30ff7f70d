// Lane-dependent instructions on the Vulkan device: one workgroup of 64 invocations, each its
// own row, checked against the subgroup size the device reports, and through the translator's
// GLSL against its SPIR-V.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>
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

TEST(WarpDeviceRunThreads, LaneIdsCountWithinTheDevicesSubgroup)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(LaneId, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], i % lanes % 32)
            << "invocation " << i << " of subgroups of " << lanes;
}

TEST(WarpDeviceRunThreads, BallotsSeeTheOddLanesOfTheSubgroup)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(OddBallot, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], 0xAAAAAAAAu & BallotLanes(lanes))
            << "invocation " << i << " of subgroups of " << lanes;
}

TEST(WarpDeviceRunThreads, LaneMasksMarkTheLanesAroundEachLane)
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

TEST(WarpDeviceRunThreads, AButterflyShuffleSwapsNeighbouringLanes)
{
    DeviceRows rows = IndexRows();
    ASSERT_TRUE(RunProgram(Butterfly, rows));
    for (uint32_t i = 0; i < Invocations; i++)
        EXPECT_EQ(rows.Row(i)[1], i ^ 1) << "invocation " << i;
}

TEST(WarpDeviceRunThreads, LaneProgramsComputeTheSameInEveryTranslation)
{
    for (const WarpProgram &program : {LaneId, OddBallot, LaneMasks, Butterfly}) {
        SCOPED_TRACE(program.Body);
        DeviceRows rows = IndexRows();
        EXPECT_TRUE(RunRowsInEveryTranslation(program.Body, 1, program.Outputs, rows,
                                              DeviceSpread::InvocationPerRow));
    }
}

TEST(WarpDeviceRunThreads, TheProgramsGiveTheSameResultsThroughGlsl)
{
    for (const WarpProgram &program : {LaneId, OddBallot, LaneMasks, Butterfly}) {
        SCOPED_TRACE(program.Body);
        DeviceRows rows = IndexRows();
        EXPECT_TRUE(GlslRunMatchesSpirvRun(program.Body, 1, program.Outputs, rows,
                                           DeviceSpread::InvocationPerRow));
    }
}

} // namespace

namespace
{

using namespace Corvane::Graphics::Shader::Testing;

const DeviceTranslation Generators[] = {ThroughSpirv, ThroughGlsl};

// The lane of invocation i within its host subgroup of the given size, and the first invocation
// of that subgroup.
uint32_t HostLane(uint32_t i, uint32_t lanes)
{
    return i % lanes;
}

uint32_t SubgroupStart(uint32_t i, uint32_t lanes)
{
    return i - HostLane(i, lanes);
}

// The SHFL modes (Bits(30,2)).
enum class ShuffleMode { Index = 0, Up = 1, Down = 2, Butterfly = 3 };

// The source lane that a guest shuffle names for a lane, and whether it lies within the lane's
// segment and clamp: the guest's rules over lanes 0 to 31.
struct ShuffleSource {
    uint32_t Lane;
    bool Valid;
};

ShuffleSource GuestShuffleSource(ShuffleMode mode, uint32_t lane, uint32_t b, uint32_t c)
{
    const uint32_t clamp = c & 0x1F;
    const uint32_t segment = (c >> 8) & 0x1F;
    const uint32_t minLane = lane & segment;
    const uint32_t maxLane = (clamp & ~segment) | minLane;
    switch (mode) {
    case ShuffleMode::Index: {
        const uint32_t t = (b & ~segment) | minLane;
        return {t, t <= maxLane};
    }
    case ShuffleMode::Up: {
        const uint32_t t = lane - b;
        return {t, int32_t(t) >= int32_t(minLane)};
    }
    case ShuffleMode::Down: {
        const uint32_t t = lane + b;
        return {t, t <= maxLane};
    }
    case ShuffleMode::Butterfly:
    default: {
        const uint32_t t = lane ^ b;
        return {t, t <= maxLane};
    }
    }
}

// A shuffle of R0 by the lane, delta or mask B and the clamp and segment mask C, each a
// register (R1, R2) or an immediate; the value into R3, the validity into R4 (1 or 0).
struct ShuffleCase {
    const char *Name;
    ShuffleMode Mode;
    std::optional<uint32_t> ImmediateB;
    std::optional<uint32_t> ImmediateC;
    // B and C of invocation i when they come from registers.
    std::function<uint32_t(uint32_t i)> B;
    std::function<uint32_t(uint32_t i)> C;

    // An immediate B takes the bits of the register field Rb (20-24) and an immediate C those of
    // 34-38 and of Rc (39-46): those operands name registers of the immediates' bits.
    std::string Program() const
    {
        std::string fields = ".Bits(30,2)=" + std::to_string(int(Mode));
        std::string b = "R1", c = "R2";
        if (ImmediateB) {
            fields += ".Bits(28,1)=1";
            b = "R" + std::to_string(*ImmediateB);
        }
        if (ImmediateC) {
            fields += ".Bits(29,1)=1.Bits(34,5)=" + std::to_string(*ImmediateC & 0x1F);
            c = "R" + std::to_string(*ImmediateC >> 5);
        }
        return "SHFL" + fields + " R3, P1, R0, " + b + ", " + c +
               "\nMOV32I R5, 1\nSEL R4, R5, RZ, P1";
    }
};

std::vector<ShuffleCase> ShuffleCases()
{
    auto fixed = [](uint32_t value) { return [value](uint32_t) { return value; }; };
    // Deltas and lanes of every invocation, some past its segment or the subgroup.
    auto varying = [](uint32_t i) { return (i * 3 + i / 8) % 11; };
    const uint32_t whole = 0x1F;        // every lane, no segments
    const uint32_t eight = 0x7;         // lanes 0 to 7
    const uint32_t fours = 0x1C03;      // segments of 4 lanes, clamp 3
    const uint32_t twos = 0x1E01;       // segments of 2 lanes
    const uint32_t clampedFive = 0x005; // lanes 0 to 5
    std::vector<ShuffleCase> cases;
    for (ShuffleMode mode :
         {ShuffleMode::Index, ShuffleMode::Up, ShuffleMode::Down, ShuffleMode::Butterfly}) {
        cases.push_back({"whole warp", mode, {}, {}, varying, fixed(whole)});
        cases.push_back({"lanes 0 to 7", mode, {}, {}, varying, fixed(eight)});
        cases.push_back({"segments of four", mode, {}, {}, varying, fixed(fours)});
        cases.push_back({"segments of two", mode, {}, {}, varying, fixed(twos)});
        cases.push_back({"clamped at 5", mode, {}, {}, varying, fixed(clampedFive)});
        cases.push_back({"immediate lane and clamp", mode, 2, eight, {}, {}});
        cases.push_back({"immediate lane, clamp per invocation", mode, 1, {}, {}, [](uint32_t i) {
                             return i % 3 == 0 ? 0x7u : 0x1C03u;
                         }});
    }
    return cases;
}

TEST(WarpDeviceRunThreads, ShufflesFollowTheGuestsClampAndSegments)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    for (const DeviceTranslation &translation : Generators)
        for (const ShuffleCase &test : SampledUnderSanitizers(ShuffleCases())) {
            SCOPED_TRACE(std::string(test.Name) + ", mode " + std::to_string(int(test.Mode)) +
                         " through " + LanguageName(translation) + ": " + test.Program());
            DeviceRows rows;
            for (uint32_t i = 0; i < Invocations; i++)
                rows.Add({1000 + i, test.B ? test.B(i) : 0, test.C ? test.C(i) : 0});
            ASSERT_TRUE(RunRowsOnDevice(test.Program(), 3, {3, 4}, rows,
                                        DeviceRun{DeviceSpread::InvocationPerRow, translation}));
            for (uint32_t i = 0; i < Invocations; i++) {
                const uint32_t lane = HostLane(i, lanes) % 32;
                const uint32_t b = test.ImmediateB ? *test.ImmediateB : test.B(i);
                const uint32_t c = test.ImmediateC ? *test.ImmediateC : test.C(i);
                const ShuffleSource source = GuestShuffleSource(test.Mode, lane, b, c);
                const uint32_t *row = rows.Row(i);
                EXPECT_EQ(row[4], uint32_t(source.Valid))
                    << "invocation " << i << ", lane " << lane;
                // Guest lanes past the host's subgroup have no value the host defines.
                const uint32_t hostLane = (HostLane(i, lanes) & 0x60) | source.Lane;
                if (source.Valid && hostLane >= lanes)
                    continue;
                const uint32_t from = source.Valid ? SubgroupStart(i, lanes) + hostLane : i;
                EXPECT_EQ(row[3], 1000 + from)
                    << "invocation " << i << ", lane " << lane << " from lane " << source.Lane;
            }
        }
}

// The VOTE modes (Bits(48,2)); 3 is not defined.
enum class VoteMode { All = 0, Any = 1, AllEqual = 2, Undefined = 3 };

// Predicates of the invocations: R0 != 0.
struct VotePattern {
    const char *Name;
    std::function<bool(uint32_t i, uint32_t lanes)> Vote;
};

const VotePattern VotePatterns[] = {
    {"everywhere", [](uint32_t, uint32_t) { return true; }},
    {"nowhere", [](uint32_t, uint32_t) { return false; }},
    {"odd lanes", [](uint32_t i, uint32_t) { return i % 2 == 1; }},
    {"one lane of each subgroup", [](uint32_t i, uint32_t lanes) { return i % lanes == 1; }},
    {"every lane of the even subgroups",
     [](uint32_t i, uint32_t lanes) { return i / lanes % 2 == 0; }},
};

// FSWZADD: the two bits of the mask that the lane's place in its quad picks choose x + y, y - x,
// x - y or y. Invocation i adds x = i + 0.5 and y = 100 - 2i.
TEST(WarpDeviceRunThreads, SwizzleAddsFollowTheLanesPlaceInItsQuad)
{
    for (const DeviceTranslation &translation : Generators)
        for (uint32_t mask : {0xE4u, 0x1Bu, 0x00u, 0xFFu}) {
            SCOPED_TRACE("mask " + std::to_string(mask) + " through " + LanguageName(translation));
            DeviceRows rows;
            for (uint32_t i = 0; i < Invocations; i++)
                rows.Add({std::bit_cast<uint32_t>(i + 0.5f),
                          std::bit_cast<uint32_t>(100.0f - 2.0f * static_cast<float>(i))});
            ASSERT_TRUE(
                RunRowsOnDevice("FSWZADD.Bits(28,8)=" + std::to_string(mask) + " R3, R0, R1", 2,
                                {3}, rows, {DeviceSpread::InvocationPerRow, translation}));
            for (uint32_t i = 0; i < Invocations; i++) {
                const float x = std::bit_cast<float>(rows.Row(i)[0]);
                const float y = std::bit_cast<float>(rows.Row(i)[1]);
                const float results[] = {x + y, y - x, x - y, y};
                EXPECT_EQ(std::bit_cast<float>(rows.Row(i)[2]), results[mask >> (2 * (i & 3)) & 3])
                    << "invocation " << i;
            }
        }
}

// P1 is the invocation's vote and P2 starts as its R1 != 0; VOTE writes P2 (left as it was by
// the undefined mode), read into R3, and the ballot of P1 (or of !P1) into R4.
TEST(WarpDeviceRunThreads, VotesAndBallotsCoverTheHostSubgroup)
{
    const uint32_t lanes = VulkanHarness::Get().SubgroupSize();
    const uint32_t ballotLanes = lanes >= 32 ? 0xFFFFFFFF : (1u << lanes) - 1;
    for (const DeviceTranslation &translation : Generators)
        for (VoteMode mode :
             {VoteMode::All, VoteMode::Any, VoteMode::AllEqual, VoteMode::Undefined})
            for (const bool inverted : {false, true})
                for (const VotePattern &pattern : VotePatterns) {
                    SCOPED_TRACE(std::string(pattern.Name) + ", mode " + std::to_string(int(mode)) +
                                 (inverted ? ", inverted" : "") + " through " +
                                 LanguageName(translation));
                    const std::string body = "ISETP.Bits(49,3)=5 P1, PT, R0, RZ, PT\n"
                                             "ISETP.Bits(49,3)=5 P2, PT, R1, RZ, PT\n"
                                             "VOTE.Bits(48,2)=" +
                                             std::to_string(int(mode)) + " R4, P2, " +
                                             (inverted ? "!P1" : "P1") +
                                             "\nMOV32I R5, 1\nSEL R3, R5, RZ, P2";
                    DeviceRows rows;
                    for (uint32_t i = 0; i < Invocations; i++)
                        rows.Add({uint32_t(pattern.Vote(i, lanes)), i % 3 == 0 ? 1u : 0u});
                    ASSERT_TRUE(
                        RunRowsOnDevice(body, 2, {3, 4}, rows,
                                        DeviceRun{DeviceSpread::InvocationPerRow, translation}));
                    for (uint32_t i = 0; i < Invocations; i++) {
                        uint32_t ballot = 0;
                        bool all = true, any = false;
                        for (uint32_t lane = 0; lane < lanes; lane++) {
                            const bool vote =
                                pattern.Vote(SubgroupStart(i, lanes) + lane, lanes) != inverted;
                            all = all && vote;
                            any = any || vote;
                            if (vote && lane < 32)
                                ballot |= 1u << lane;
                        }
                        bool expected = rows.Row(i)[1] != 0;
                        if (mode == VoteMode::All)
                            expected = all;
                        else if (mode == VoteMode::Any)
                            expected = any;
                        else if (mode == VoteMode::AllEqual)
                            expected = all || !any;
                        EXPECT_EQ(rows.Row(i)[2], uint32_t(expected)) << "invocation " << i;
                        EXPECT_EQ(rows.Row(i)[3], ballot & ballotLanes) << "invocation " << i;
                    }
                }
}

} // namespace
