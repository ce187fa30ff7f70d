/*
 * Checks the helper functions that the manager builds on demand and appends to a program's
 * function list. The fixtures build on one another: the base one owns the list and the manager,
 * the next adds an interpreter, and the last two give that interpreter subgroup lanes or render
 * scales to read. A test asks the manager for an id, fetches the function under that id, which
 * also checks its def-use links, and then compares its signature or dump or runs it. Ids are
 * positions in the list, so they hold only until Start makes a new program.
 */
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "tests/translator/support/ir_interpreter.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::IrInterpreter;
using ::testing::IsEmpty;

using Name = HelperFunctionName;

class HelperFunctionManagerTest : public ::testing::Test
{
  protected:
    // A program of guestCount guest functions (empty places, as the driver makes them).
    void Start(int guestCount, ShaderStage stage = ShaderStage::Compute)
    {
        // The manager appends to this same list, so the list is filled before the manager is made.
        // Calling Start again drops the earlier helpers together with the manager that knew them.
        functions.assign(guestCount, Function({}, "", false, 0, 0));
        manager = std::make_unique<HelperFunctionManager>(functions, stage);
    }

    // Tests that do not call Start themselves get an empty program, where the first helper has id
    // 0.
    void SetUp() override { Start(0); }

    // The function of id, checked for its def-use links.
    const Function &Checked(int id)
    {
        // The reference points into the vector. Asking for a new helper can move the elements, so
        // finish with one function before creating the next.
        const Function &function = functions.at(id);
        EXPECT_THAT(DefUseChecker::Violations(function.Blocks()), IsEmpty()) << function.Name();
        return function;
    }

    IrArena arena;
    // Declared ahead of the manager that works on it, so that it is destroyed after the manager.
    std::vector<Function> functions;
    std::unique_ptr<HelperFunctionManager> manager;
};

TEST_F(HelperFunctionManagerTest, SameHelperSameNumberAppendedOnce)
{
    // Three guest functions take places 0 to 2, so the first helper must get 3.
    Start(3, ShaderStage::Fragment);
    int shuffle = manager->GetOrCreateShuffleFunctionId(Name::Shuffle, 32);
    EXPECT_EQ(shuffle, 3);
    int fetch = manager->GetOrCreateFunctionId(Name::TexelFetchScale);
    EXPECT_EQ(fetch, 4);
    // The repeated requests come in a different order from the first ones, so remembering only the
    // latest helper would not be enough. The size below, 3 + 2 = 5, shows that they appended
    // nothing.
    EXPECT_EQ(manager->GetOrCreateFunctionId(Name::TexelFetchScale), fetch);
    EXPECT_EQ(manager->GetOrCreateShuffleFunctionId(Name::Shuffle, 32), shuffle);
    EXPECT_EQ(functions.size(), 5u);
    EXPECT_EQ(functions[3].Name(), "Shuffle");
    EXPECT_EQ(functions[4].Name(), "TexelFetchScale");
    // In the fragment stage this helper has a third argument, the axis; the signature test uses
    // the vertex stage and expects two.
    EXPECT_EQ(functions[4].InArgumentsCount(), 3);
}

TEST_F(HelperFunctionManagerTest, SharedHelpersAreOnePerBinding)
{
    int first = manager->GetOrCreateFunctionId(Name::SharedStore8, 1);
    int second = manager->GetOrCreateFunctionId(Name::SharedStore8, 2);
    EXPECT_NE(first, second);
    EXPECT_EQ(manager->GetOrCreateFunctionId(Name::SharedStore8, 1), first);
    manager->GetOrCreateFunctionId(Name::SharedStore16, 2);
    manager->GetOrCreateFunctionId(Name::SharedAtomicMinS32, 2);
    manager->GetOrCreateFunctionId(Name::SharedAtomicMaxS32, 2);
    std::vector<std::string> names;
    for (const Function &function : functions)
        names.push_back(function.Name());
    // The names stand in the order of the first requests, and the repeated request for binding 1
    // adds no entry. The binding ends the name, while the S32 of the atomic helpers is not part of
    // it.
    EXPECT_THAT(names, ::testing::ElementsAre("SharedStore8_1", "SharedStore8_2", "SharedStore16_2",
                                              "SharedAtomicMin_2", "SharedAtomicMax_2"));
}

// Every helper, with its signature, passes the def-use check.
TEST_F(HelperFunctionManagerTest, Signatures)
{
    struct Expected {
        int Id;
        const char *Name;
        bool Returns;
        int In, Out;
    };
    Start(0, ShaderStage::Vertex);
    // The ids are all requested while this array is filled, from first to last, so the list no
    // longer grows when the loop below holds references into it. ConvertFloatToDouble returns
    // nothing and hands its two words out through out arguments; the shuffles return the value and
    // use their one out argument for validity.
    const Expected expected[] = {
        {manager->GetOrCreateFunctionId(Name::ConvertDoubleToFloat), "ConvertDoubleToFloat", true,
         2, 0},
        {manager->GetOrCreateFunctionId(Name::ConvertFloatToDouble), "ConvertFloatToDouble", false,
         1, 2},
        {manager->GetOrCreateFunctionId(Name::SharedAtomicMaxS32, 0), "SharedAtomicMax_0", true, 2,
         0},
        {manager->GetOrCreateFunctionId(Name::SharedStore16, 0), "SharedStore16_0", false, 2, 0},
        {manager->GetOrCreateShuffleFunctionId(Name::ShuffleDown, 64), "ShuffleDown", true, 3, 1},
        {manager->GetOrCreateShuffleFunctionId(Name::ShuffleUp, 64), "ShuffleUp", true, 3, 1},
        {manager->GetOrCreateShuffleFunctionId(Name::ShuffleXor, 64), "ShuffleXor", true, 3, 1},
        {manager->GetOrCreateFunctionId(Name::TexelFetchScale), "TexelFetchScale", true, 2, 0},
        {manager->GetOrCreateFunctionId(Name::TextureSizeUnscale), "TextureSizeUnscale", true, 2,
         0},
    };
    for (const Expected &e : expected) {
        const Function &function = Checked(e.Id);
        EXPECT_EQ(function.Name(), e.Name);
        EXPECT_EQ(function.ReturnsValue(), e.Returns) << e.Name;
        EXPECT_EQ(function.InArgumentsCount(), e.In) << e.Name;
        EXPECT_EQ(function.OutArgumentsCount(), e.Out) << e.Name;
    }
}

TEST_F(HelperFunctionManagerTest, WrongFamilyRaisesAndAddsNothing)
{
    // One valid helper goes in first, so that the size check at the end can tell an unwanted entry
    // from an empty list.
    manager->GetOrCreateShuffleFunctionId(Name::Shuffle, 32);
    try {
        manager->GetOrCreateFunctionId(Name::Shuffle);
        FAIL() << "no exception";
    } catch (const ArgumentException &e) {
        EXPECT_STREQ(e.what(), "Invalid function name \"Shuffle\".");
    }
    // These requests fail for different reasons: a name that is no helper, a binding for a helper
    // that has none, a shared memory helper without its binding, and an ordinary helper asked for
    // as a shuffle.
    EXPECT_THROW(manager->GetOrCreateFunctionId(Name::Invalid), ArgumentException);
    EXPECT_THROW(manager->GetOrCreateFunctionId(Name::ConvertDoubleToFloat, 1), ArgumentException);
    EXPECT_THROW(manager->GetOrCreateFunctionId(Name::SharedStore8), ArgumentException);
    EXPECT_THROW(manager->GetOrCreateShuffleFunctionId(Name::TexelFetchScale, 32),
                 ArgumentException);
    EXPECT_EQ(functions.size(), 1u);
    // The failed requests recorded nothing: the next helper takes the next place.
    EXPECT_EQ(manager->GetOrCreateFunctionId(Name::SharedStore8, 0), 1);
}

TEST_F(HelperFunctionManagerTest, SharedAtomicIsACompareAndSwapLoop)
{
    const Function &function = Checked(manager->GetOrCreateFunctionId(Name::SharedAtomicMaxS32, 2));
    // Block 1 is the loop. With 5 in memory and an argument of 9, it loads 5, computes 9 and
    // swaps; a swap that returns 5 succeeded, and the old value 5 is the result. If another
    // invocation had stored 7 in between, the swap would return 7, which differs from 5, and the
    // loop would start over with a fresh load.
    EXPECT_EQ(IrDump::Format(function.Blocks()),
              "block 0 next 1\n"
              "block 1 preds 1 0 next 2 branch 1\n"
              "  %0 = Load SharedMemory 2, arg0\n"
              "  %1 = Maximum %0, arg1\n"
              "  %2 = AtomicCompareAndSwap SharedMemory 2, arg0, %0, %1\n"
              "  %3 = CompareNotEqual %2, %0\n"
              "  BranchIfTrue L0, %3\n"
              "block 2 preds 1\n"
              "  Return %0\n");
}

// Runs helper id of the manager's functions.
class HelperRun : public HelperFunctionManagerTest
{
  protected:
    // The arguments are a copy, so what a helper writes to its out arguments is lost here; tests
    // that need them call the interpreter directly. value throws if the helper returned nothing.
    uint32_t Run(int id, std::vector<uint32_t> arguments)
    {
        return interpreter.Run(Checked(id), arguments).value();
    }
    // A helper without a result.
    void RunVoid(int id, std::vector<uint32_t> arguments)
    {
        EXPECT_FALSE(interpreter.Run(Checked(id), arguments).has_value());
    }

    // Lives as long as the test, so shared memory written by one run is seen by the next.
    IrInterpreter interpreter;
};

uint32_t FloatBits(double value)
{
    // The host's cast gives the expected result, rounded to nearest with ties to even in the
    // default rounding mode.
    return std::bit_cast<uint32_t>(static_cast<float>(value));
}

struct DoubleCase {
    uint32_t Low, High, Expected;
};

TEST_F(HelperRun, ConvertDoubleToFloat)
{
    int id = manager->GetOrCreateFunctionId(Name::ConvertDoubleToFloat);
    // A double has 52 fraction bits and a float 23, so the low 29 bits of Low are rounded away and
    // 0x10000000 is exactly half a step. In 0x30000000 the last kept bit is 1 with half a step
    // left over, so the tie goes up to 2. The NaN rows share one expected result: the payload is
    // not carried over.
    const DoubleCase cases[] = {
        {0, 0, 0},
        {0, 0x80000000, 0x80000000},          // negative zero keeps its sign
        {0, 0x3FF00000, 0x3F800000},          // 1.0
        {0x10000000, 0x3FF00000, 0x3F800000}, // halfway to the next float: to even
        {0x30000000, 0x3FF00000, 0x3F800002}, // halfway above an odd float: up
        {0x10000001, 0x3FF00000, 0x3F800001}, // above halfway: up
        {0xF0000000, 0x3FFFFFFF, 0x40000000}, // rounding carries into the exponent
        {0, 0x7FF00000, 0x7F800000},          // infinity
        {0, 0xFFF00000, 0xFF800000},          // negative infinity
        {0, 0x7FF80000, 0x7FC00000},          // quiet NaN
        {1, 0x7FF00000, 0x7FC00000},          // NaN with a payload in the low bits only
        {0xFFFFFFFF, 0x7FFFFFFF, 0x7FC00000}, // NaN whose rounding carries out
    };
    for (const DoubleCase &c : cases)
        EXPECT_EQ(Run(id, {c.Low, c.High}), c.Expected) << std::hex << c.High << " " << c.Low;

    // Doubles in the normal float range against the host's conversion.
    const double values[] = {3.141592653589793, -2.5e-30,       6.02214076e23, 1.0 / 3.0,
                             -65504.0000001,    1.17549435e-38, 3.4e38};
    for (double value : values) {
        // The low word is the first argument and the high word the second.
        uint64_t bits = std::bit_cast<uint64_t>(value);
        EXPECT_EQ(Run(id, {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)}),
                  FloatBits(value))
            << value;
    }
}

TEST_F(HelperRun, ConvertFloatToDouble)
{
    int id = manager->GetOrCreateFunctionId(Name::ConvertFloatToDouble);
    auto convert = [&](uint32_t bits) {
        // The two out arguments start with junk, so a word that the helper forgets to write shows
        // up in the result.
        std::vector<uint32_t> arguments{bits, 0xDEAD, 0xBEEF};
        EXPECT_FALSE(interpreter.Run(Checked(id), arguments).has_value());
        return static_cast<uint64_t>(arguments[2]) << 32 | arguments[1];
    };
    EXPECT_EQ(convert(0), 0u);
    // The smallest negative float, -2^-149, is a normal number as a double: its exponent field is
    // 1023 - 149 = 874 = 0x36A, and the sign bit makes that 0xB6A.
    EXPECT_EQ(convert(0x80000001), 0xB6A0000000000000u);
    // The small patterns such as 0x00000001 and 0x007FFFFF are denormal floats, which the helper
    // has to normalise. Each float fits a double exactly, so the host's conversion serves as the
    // reference without rounding.
    const uint32_t patterns[] = {0x80000000, 0x3F800000, 0xBF800000, 0x00000001, 0x007FFFFF,
                                 0x00400000, 0x00000003, 0x00800000, 0x7F7FFFFF, 0x7F800000,
                                 0xFF800000, 0x40490FDB, 0x807FFFFF};
    for (uint32_t bits : patterns) {
        double expected = static_cast<double>(std::bit_cast<float>(bits));
        EXPECT_EQ(convert(bits), std::bit_cast<uint64_t>(expected)) << std::hex << bits;
    }
    // NaN stays NaN with its sign and payload.
    EXPECT_EQ(convert(0x7FC00001), 0x7FF8000020000000u);
}

TEST_F(HelperRun, SharedStoresInsertTheirBitsAndKeepTheRest)
{
    interpreter.SharedMemory[3] = 0x11223344;
    // The address counts bytes: 13 is byte 1 of word 3, so bits 8 to 15 change. Only the low byte
    // 0xAB of the value may go in.
    RunVoid(manager->GetOrCreateFunctionId(Name::SharedStore8, 0), {13, 0xFFAB});
    EXPECT_EQ(interpreter.SharedMemory[3], 0x1122AB44u);
    // Byte 14 starts the upper half of word 3, which takes the low 16 bits, 0x5678, and keeps the
    // 0xAB44 stored before.
    RunVoid(manager->GetOrCreateFunctionId(Name::SharedStore16, 0), {14, 0x12345678});
    EXPECT_EQ(interpreter.SharedMemory[3], 0x5678AB44u);
}

TEST_F(HelperRun, SharedAtomicsReturnTheOldWord)
{
    // The atomics take a word index, not a byte address. 0xFFFFFFFD is -3, so the maximum leaves 5
    // and the minimum stores -3; an unsigned compare would do the reverse.
    interpreter.SharedMemory[6] = 5;
    EXPECT_EQ(Run(manager->GetOrCreateFunctionId(Name::SharedAtomicMaxS32, 0), {6, 0xFFFFFFFD}),
              5u);
    EXPECT_EQ(interpreter.SharedMemory[6], 5u);
    EXPECT_EQ(Run(manager->GetOrCreateFunctionId(Name::SharedAtomicMinS32, 0), {6, 0xFFFFFFFD}),
              5u);
    EXPECT_EQ(interpreter.SharedMemory[6], 0xFFFFFFFDu);
}

// The lanes of a subgroup hold 100 times their lane number.
class ShuffleRun : public HelperRun
{
  protected:
    void SetUp() override
    {
        // The base SetUp makes the manager that Shuffle asks for its helper.
        HelperRun::SetUp();
        // Reads laneId when it is called, so a test can change the lane between runs.
        interpreter.Input = [this](IoVariable variable, int) {
            EXPECT_EQ(variable, IoVariable::SubgroupLaneId);
            return laneId;
        };
        // Stands in for the host's shuffle: it checks that the helper passes on the lane's own
        // value and answers with what lane index would hold.
        interpreter.Shuffle = [this](uint32_t value, uint32_t index) {
            EXPECT_EQ(value, laneId * 100);
            shuffleIndex = index;
            return index * 100;
        };
    }

    // The shuffled value and the validity output of helper name on a subgroup of size.
    std::pair<uint32_t, uint32_t> Shuffle(Name name, int size, uint32_t source, int clamp,
                                          int segmentMask)
    {
        int id = manager->GetOrCreateShuffleFunctionId(name, size);
        // The third argument packs the clamp into the low bits and the segment mask from bit 8, so
        // clamp 3 with mask 0x1C is 0x1C03. The 7 is neither 0 nor True, so a validity output left
        // unwritten is noticed.
        std::vector<uint32_t> arguments{laneId * 100, source,
                                        static_cast<uint32_t>(clamp | segmentMask << 8), 7};
        uint32_t value = interpreter.Run(Checked(id), arguments).value();
        return {value, arguments[3]};
    }

    uint32_t laneId = 5;
    uint32_t shuffleIndex = 0;
};

constexpr uint32_t True = 0xFFFFFFFF;

TEST_F(ShuffleRun, XorWithinTheSegmentChecksOnlyTheUpperBound)
{
    // Clamp 0x1F without a segment mask makes the 32 lanes one segment, and 5 ^ mask never leaves
    // it, so each source is valid.
    for (uint32_t mask = 0; mask < 32; mask++)
        EXPECT_EQ(Shuffle(Name::ShuffleXor, 32, mask, 0x1F, 0), std::pair((5 ^ mask) * 100, True));
    // Lane 5 with clamp 3 and segment mask 0x1C has lanes 4 to 7 as its segment.
    EXPECT_EQ(Shuffle(Name::ShuffleXor, 32, 8, 3, 0x1C), std::pair(500u, 0u));
    // 5 ^ 4 = 1 lies below the segment and still counts as valid, whereas 5 ^ 8 = 13 above lies
    // past lane 7, so the lane gets its own 500 back with validity 0.
    EXPECT_EQ(Shuffle(Name::ShuffleXor, 32, 4, 3, 0x1C), std::pair(100u, True));
}

TEST_F(ShuffleRun, IndexDownAndUp)
{
    // Segments of 8 lanes: index 9 names lane 1 of lane 5's segment.
    EXPECT_EQ(Shuffle(Name::Shuffle, 32, 9, 0x1F, 0x18), std::pair(100u, True));
    // Down adds to the lane: 30 + 1 = 31 is the last lane, while 30 + 3 = 33 is outside and gives
    // the lane's own value.
    laneId = 30;
    EXPECT_EQ(Shuffle(Name::ShuffleDown, 32, 1, 0x1F, 0), std::pair(3100u, True));
    EXPECT_EQ(Shuffle(Name::ShuffleDown, 32, 3, 0x1F, 0), std::pair(3000u, 0u));
    // Up subtracts: 2 - 2 = 0 is still a lane, while 2 - 3 is below 0 and gives the lane's own
    // value.
    laneId = 2;
    EXPECT_EQ(Shuffle(Name::ShuffleUp, 32, 2, 0, 0), std::pair(0u, True));
    EXPECT_EQ(Shuffle(Name::ShuffleUp, 32, 3, 0, 0), std::pair(200u, 0u));
}

// A host subgroup of 64 holds two guest groups; the source stays in the lane's own.
TEST_F(ShuffleRun, WideSubgroupsStayInTheLanesGroup)
{
    // Lane 37 is lane 5 of the second group of 32. 5 ^ 1 = 4 is taken within that group, so the
    // host lane is 32 + 4 = 36.
    laneId = 37;
    EXPECT_EQ(Shuffle(Name::ShuffleXor, 64, 1, 0x1F, 0), std::pair(3600u, True));
    EXPECT_EQ(shuffleIndex, 36u);
}

// Render scales in the support buffer: element i of "render_scale" is scales[i].
class ScaleRun : public HelperRun
{
  protected:
    void Start(ShaderStage stage)
    {
        // This Start hides the one of the base class, so the call has to name the class.
        HelperFunctionManagerTest::Start(0, stage);
        interpreter.ConstantLoad = [this](int binding, const std::vector<uint32_t> &indices) {
            EXPECT_EQ(binding, 0);
            // Field 4 holds the number of fragment scales and field 5 the scales themselves,
            // picked by the second index.
            if (indices.at(0) == 4)
                return fragmentScaleCount;
            EXPECT_EQ(indices.at(0), 5u);
            return std::bit_cast<uint32_t>(scales.at(indices.at(1)));
        };
        interpreter.Input = [](IoVariable variable, int component) {
            EXPECT_EQ(variable, IoVariable::FragmentCoord);
            return std::bit_cast<uint32_t>(component == 0 ? 10.25f : 5.5f);
        };
    }

    int32_t Fetch(int32_t coordinate, int texture, int axis = 0)
    {
        std::vector<uint32_t> arguments{static_cast<uint32_t>(coordinate),
                                        static_cast<uint32_t>(texture)};
        int id = manager->GetOrCreateFunctionId(Name::TexelFetchScale);
        // Only the fragment form takes the axis, so the argument count of the function decides
        // whether it is passed.
        if (functions[id].InArgumentsCount() == 3)
            arguments.push_back(axis);
        return static_cast<int32_t>(interpreter.Run(Checked(id), arguments).value());
    }

    int32_t Unscale(int32_t size, int texture)
    {
        return static_cast<int32_t>(
            Run(manager->GetOrCreateFunctionId(Name::TextureSizeUnscale),
                {static_cast<uint32_t>(size), static_cast<uint32_t>(texture)}));
    }

    // Texture t reads element t + 1 in the fragment and compute stages, so textures 0, 1 and 2
    // have the scales 1, 2 and -2.
    std::vector<float> scales{1.0f, 1.0f, 2.0f, -2.0f, 3.0f, 1.0f};
    uint32_t fragmentScaleCount = 2;
};

TEST_F(ScaleRun, FragmentStageHonoursNegativeScales)
{
    Start(ShaderStage::Fragment);
    EXPECT_EQ(Fetch(7, 0), 7);
    EXPECT_EQ(Fetch(7, 1), 14);
    // 3 * 2 + mod(5.5, 2) along y, 3 * 2 + mod(10.25, 2) along x.
    EXPECT_EQ(Fetch(3, 2, 1), 7);
    // 10.25 mod 2 is 0.25, and 6.25 is cut to 6. The sign of the scale selects this offset by
    // position, and its magnitude does the scaling.
    EXPECT_EQ(Fetch(3, 2, 0), 6);
    // The size is divided by the magnitude of the scale: 9 / 2 = 4.5, cut to 4.
    EXPECT_EQ(Unscale(9, 2), 4);
    EXPECT_EQ(Unscale(9, 0), 9);
}

TEST_F(ScaleRun, OtherStagesMultiplyByTheScale)
{
    Start(ShaderStage::Compute);
    EXPECT_EQ(Fetch(7, 0), 7);
    // Outside the fragment stage the negative scale is an ordinary factor: 3 * -2 = -6, with no
    // offset by position.
    EXPECT_EQ(Fetch(3, 2), -6);
    Start(ShaderStage::Vertex);
    // A vertex shader's texture 1 has the scale after the two fragment ones: element 4.
    EXPECT_EQ(Fetch(3, 1), 9);
    EXPECT_EQ(Fetch(3, 2), 3);
    EXPECT_EQ(Unscale(9, 1), 3);
}

} // namespace
