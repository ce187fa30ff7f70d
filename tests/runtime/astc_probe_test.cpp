// The ASTC probe as the real program runs it on lavapipe with the validation layer on, and the
// checks it fails: no compute decoder, no device, a validation error.
#include <string>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/modes.h"
#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace astc_probe_test
{

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";

bool has_line_starting(const std::string &out, const std::string &start)
{
    return out.starts_with(start) || out.find("\n" + start) != std::string::npos;
}

} // namespace

// The device starts the "vk headroom" thread and the timing the decode workers, hence the suite.
TEST(ProbeAstcThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_program({PROGRAM, "--probe-astc"}, {"ZYQ_VK_VALIDATION=1"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-astc: GPU llvmpipe")) << r.out;
    EXPECT_NE(r.out.find(", textureCompressionASTC_LDR 0, mode 1\n"), std::string::npos) << r.out;
    for (const char *side : {"4x4", "6x6", "8x8", "12x12"})
        EXPECT_TRUE(has_line_starting(r.out, std::string("probe-astc: 2048x2048 ") + side +
                                                 ": CPU (worker pool) "))
            << side << "\n"
            << r.out;
    EXPECT_NE(r.out.find(" (4 decodes timed, 16.78 M texels), batch wall "), std::string::npos)
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "probe-astc: passed (14 footprints x linear/sRGB, "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(" random error blocks; 0 validation errors)\n")) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(ProbeAstcThreads, WithoutTheComputeDecoderTheProbeFails)
{
    ChildResult r = run_program({PROGRAM, "--probe-astc"}, {"ZYQ_ASTC=cpu"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nprobe-astc: FAIL the compute decoder is not available (ZYQ_ASTC=cpu "
                         "or pipeline creation failed)\nprobe-astc: FAILED (a check failed, 0 "
                         "validation errors)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("mode 0\n"), std::string::npos) << r.out;
}

TEST(ProbeAstcThreads, WithoutADeviceTheProbeFailsAtOnce)
{
    expect_probe_fails_without_device(PROGRAM, "probe-astc");
}

TEST(ProbeAstcThreads, AValidationErrorFailsAPassingRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a second whole probe run is too slow under the sanitizers";
#endif
    expect_validation_error_fails(probe_astc, "probe-astc", "checks passed, ");
}

} // namespace astc_probe_test
