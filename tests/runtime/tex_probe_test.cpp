// The Vulkan memory and texture probe as the real program runs it on lavapipe with the validation
// layer on, and the checks it fails: a temporary folder it cannot write, no device, a validation
// error.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";

bool has_line(const std::string &out, const std::string &line)
{
    return out.starts_with(line + "\n") || out.find("\n" + line + "\n") != std::string::npos;
}

bool has_line_starting(const std::string &out, const std::string &start)
{
    return out.starts_with(start) || out.find("\n" + start) != std::string::npos;
}

} // namespace

// The device starts the "vk headroom" thread and the ASTC checks the decode workers, hence the
// suite.
TEST(ProbeVkmemThreads, TheProgramPassesOnLavapipe)
{
    TempDir temp;
    ChildResult r = run_program({PROGRAM, "--probe-vkmem"},
                                {"ZYQ_VK_VALIDATION=1", "TMPDIR=" + temp.path()}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-vkmem: GPU llvmpipe")) << r.out;
    // Every format the table refuses says why; the ASTC formats decode to RGBA8 on lavapipe.
    EXPECT_TRUE(has_line(r.out, "probe-vkmem: unmapped 0: NVN_FORMAT_NONE")) << r.out;
    EXPECT_EQ(r.out.find("(no reason)"), std::string::npos) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "probe-vkmem: cpu part passed (343 deswizzle cases, "
                                         "186758 astc blocks, formats: 130 mapped, "))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "probe-vkmem: GPU copy of 128 KiB into the imported "
                                         "heap: equal; write watch reported "))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "probe-vkmem: write watch: CPU writes reported page-exact; "
                                "generations see CPU and explicit writes"))
        << r.out;
    for (const char *how : {"buffered", "unbuffered"})
        EXPECT_TRUE(has_line_starting(r.out, std::string("probe-vkmem: ReadFile ") + how +
                                                 " of 8 KiB into a watched page: "))
            << how << "\n"
            << r.out;
    EXPECT_TRUE(has_line(r.out, "probe-vkmem: virtual pool: 3 pages mapped, 1 unmapped, "
                                "resolution and a GPU write through the alias correct"))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "probe-vkmem: textures: RGBA8 3 levels and BC1 equal to "
                                         "the CPU reference after upload, re-upload after CPU "
                                         "writes, physical-pool alias WriteTexels/ReadTexels, slot "
                                         "redirect, samplers ("))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "probe-vkmem: a GPU-written texture of another shape at the same "
                                "storage is refused as an alias source and counted"))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "probe-vkmem: passed (343 deswizzle cases, 186758 astc "
                                         "blocks, 130 formats mapped, 43 GPU checks, "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(" unbuffered, 0 validation errors)\n")) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
    // The folder is not checked for emptiness: the validation layer keeps its shader cache there
    // when the home folder has no cache folder yet (a root made moments before).
    for (const auto &e : std::filesystem::directory_iterator(temp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("tvk-"))
            << e.path() << ": the file the reads read is deleted";
}

// The file-read check writes its file into the temporary folder; one that does not exist fails
// it after the memory checks before it passed, and the GPU part ends with the device down.
TEST(ProbeVkmemThreads, AnUnwritableTemporaryFolderFailsTheFileReadCheck)
{
    ChildResult r =
        run_program({PROGRAM, "--probe-vkmem"},
                    {"ZYQ_VK_VALIDATION=1", "TMPDIR=/nonexistent/zyq-probe-vkmem"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "probe-vkmem: write watch: CPU writes reported page-exact; "
                                "generations see CPU and explicit writes"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nprobe-vkmem: FAIL temp file write\nprobe-vkmem: FAILED (a GPU "
                                "check failed, 0 validation errors)\n"))
        << r.out;
    EXPECT_EQ(r.out.find("probe-vkmem: passed"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(ProbeVkmemThreads, WithoutADeviceTheProbeFailsAfterTheCpuChecks)
{
    expect_probe_fails_without_device(PROGRAM, "probe-vkmem");
}

TEST(ProbeVkmemThreads, AValidationErrorFailsAPassingRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a second whole probe run is too slow under the sanitizers";
#endif
    expect_validation_error_fails(probe_vkmem, "probe-vkmem", "GPU checks passed, ");
}
