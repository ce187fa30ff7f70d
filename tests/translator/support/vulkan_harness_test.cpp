/*
 * Runs small known shaders through the harness and compares the buffers and picture that come back
 * with values worked out in the test. The later cases check the rule on suite names: a parent test
 * starts this same program again for one disabled case at a time and reads the child's status and
 * output, so the expected failure lands in the child and not in the parent.
 */
#include "tests/translator/support/vulkan_harness.h"

#include <cstring>

#include <gtest/gtest.h>

#include "harness_check_colour_frag.h"
#include "harness_check_double_comp.h"
#include "harness_fullscreen_vert.h"
#include "tests/support/child.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

// Taking the array by reference keeps its length in the type, so sizeof words counts the whole
// module in bytes (5 words give 20); a pointer parameter would give the pointer's size.
template <size_t N>
std::vector<uint8_t> module_bytes(const uint32_t (&words)[N])
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(words);
    return std::vector<uint8_t>(bytes, bytes + sizeof words);
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T> &values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(VulkanHarnessThreads, HarnessShadersAreValid)
{
    EXPECT_TRUE(spirv_valid(module_bytes(harness_fullscreen_vert)));
    EXPECT_TRUE(spirv_valid(module_bytes(harness_check_double_comp)));
    EXPECT_TRUE(spirv_valid(module_bytes(harness_check_colour_frag)));
}

TEST(VulkanHarnessThreads, DispatchRunsEveryGroupAndReadsTheBufferBack)
{
    VulkanHarness &harness = VulkanHarness::Get();
    ASSERT_TRUE(harness.Available()) << harness.Why();
    EXPECT_GT(harness.SubgroupSize(), 0u);

    // Each word starts different and none is 0, so a missed or repeated group shows: word 3 starts
    // as 103 and must end as 206, not 103 or 412.
    std::vector<uint32_t> words(12);
    for (uint32_t i = 0; i < words.size(); i++)
        words[i] = i + 100;
    std::vector<HarnessBuffer> buffers(1);
    buffers[0].binding = 1;
    buffers[0].data = bytes_of(words);
    ASSERT_TRUE(harness.Dispatch(module_bytes(harness_check_double_comp), buffers, 3));
    for (uint32_t i = 0; i < words.size(); i++) {
        uint32_t value;
        memcpy(&value, buffers[0].data.data() + 4 * i, 4);
        EXPECT_EQ(value, 2 * (i + 100)) << "word " << i;
    }
}

TEST(VulkanHarnessThreads, DrawCoversTheTargetWithTheFragmentColour)
{
    VulkanHarness &harness = VulkanHarness::Get();
    ASSERT_TRUE(harness.Available()) << harness.Why();

    // Values below 0 and above 1 show that the target does not clamp. All four are exact in a
    // float, so the check below can ask for equality.
    const std::vector<float> colour = {0.25f, -1.5f, 1e9f, 0.0f};
    std::vector<HarnessBuffer> buffers(2);
    buffers[0].uniform = true;
    buffers[0].data = bytes_of(colour);
    buffers[1].set = 1;
    buffers[1].data.assign(4, 0);
    HarnessDraw draw;
    draw.fragment = module_bytes(harness_check_colour_frag);
    // Unequal sides make swapped rows and columns show. The vertex module stays empty, which
    // selects the built-in triangle.
    draw.width = 5;
    draw.height = 3;
    HarnessPicture picture;
    ASSERT_TRUE(harness.Draw(draw, buffers, picture));

    ASSERT_EQ(picture.width, 5u);
    ASSERT_EQ(picture.height, 3u);
    for (uint32_t y = 0; y < 3; y++)
        for (uint32_t x = 0; x < 5; x++)
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(picture.At(x, y)[c], colour[c]) << x << "," << y << " channel " << c;
    uint32_t seen;
    memcpy(&seen, buffers[1].data.data(), 4);
    // The counter starts at 0 and must reach 5 * 3, one for each texel.
    EXPECT_EQ(seen, 15u);
}

TEST(VulkanHarnessThreads, ABrokenModuleIsAFailureNotACrash)
{
    VulkanHarness &harness = VulkanHarness::Get();
    std::vector<HarnessBuffer> none;
    // SPIR-V is a stream of 32-bit words, so three bytes cannot be a module.
    EXPECT_FALSE(harness.Dispatch({1, 2, 3}, none));
}

// Cases run only as children of VulkanHarnessUnlabelled.ATestOutsideAThreadsSuiteFails, in
// suites without the label "threads".
TEST(VulkanHarnessUnlabelled, DISABLED_BringsTheDeviceUpInItsBody)
{
    VulkanHarness::Get();
}

class VulkanHarnessUnlabelledSetUp : public testing::Test
{
  protected:
    static void SetUpTestSuite() { VulkanHarness::Get(); }
};

// The body is empty because the set-up is what is tried; gtest runs SetUpTestSuite only when the
// suite has a test to run.
TEST_F(VulkanHarnessUnlabelledSetUp, DISABLED_BringsTheDeviceUpInItsSuiteSetUp) {}

// The prefix of a parameterised suite ends in "Threads", the suite's own name does not.
class VulkanHarnessUnlabelledParameters : public testing::TestWithParam<int>
{
};

TEST_P(VulkanHarnessUnlabelledParameters, DISABLED_BringsTheDeviceUpInItsBody)
{
    VulkanHarness::Get();
}

// gtest puts this prefix first and the parameter's index last, hence the "/0" in the full name
// below.
INSTANTIATE_TEST_SUITE_P(Threads, VulkanHarnessUnlabelledParameters, testing::Values(0));

// This suite has no label "threads": neither it nor its children may bring the device up.
TEST(VulkanHarnessUnlabelled, ATestOutsideAThreadsSuiteFails)
{
    const struct {
        std::string test;
        std::string who;
    } cases[] = {
        {"VulkanHarnessUnlabelled.DISABLED_BringsTheDeviceUpInItsBody",
         "VulkanHarnessUnlabelled.DISABLED_BringsTheDeviceUpInItsBody"},
        {"VulkanHarnessUnlabelledSetUp.DISABLED_BringsTheDeviceUpInItsSuiteSetUp",
         "VulkanHarnessUnlabelledSetUp (in its set-up)"},
        {"Threads/VulkanHarnessUnlabelledParameters.DISABLED_BringsTheDeviceUpInItsBody/0",
         "Threads/VulkanHarnessUnlabelledParameters.DISABLED_BringsTheDeviceUpInItsBody/0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        // The filter has no wildcard, so the child runs one case; the second flag is needed
        // because DISABLED_ cases are otherwise skipped.
        ChildResult r = run_program(
            {test_program_path(), "--gtest_filter=" + c.test, "--gtest_also_run_disabled_tests"});
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = c.who +
                                 " brings a Vulkan device up in the test process and must be in a "
                                 "suite whose name ends in \"Threads\" so it runs under "
                                 "ThreadSanitizer";
        // gtest reports failures on standard output, but a process that ends early may write to
        // standard error, so both are searched.
        EXPECT_NE((r.out + r.err).find(line), std::string::npos) << r.out << r.err;
    }
}

} // namespace
