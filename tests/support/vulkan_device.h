// Cases on the real Vulkan device of the test environment (lavapipe) with the validation layer
// on. The device and its settings live in statics, so each case runs in a child process of its
// own, with exactly the given settings; what the validation layer says reaches the child's
// standard error as "vk validation" lines, which the parent counts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// Runs body in a child with the settings, ZYQ_VK_VALIDATION=1 unless they set it themselves.
// The body checks with EXPECT_ and ASSERT_; the child's status is 1 when one failed.
inline ChildResult run_on_device(const std::vector<Setting> &settings,
                                 const std::function<void()> &body, int timeout_s = 120)
{
    std::vector<Setting> all = {{"ZYQ_VK_VALIDATION", "1"}};
    // A later setting of the same key wins.
    all.insert(all.end(), settings.begin(), settings.end());
    return run_case(all, body, timeout_s);
}

// The child passed its checks and the validation layer said nothing at all, neither errors nor
// warnings.
inline testing::AssertionResult ran_clean(const ChildResult &r)
{
    if (!r.exited || r.status != 0)
        return testing::AssertionFailure()
               << "the case failed (status " << r.status << ", signal " << r.signal << ")\n"
               << r.out << r.err;
    size_t messages = count_of(r.err, "vk validation ");
    if (messages)
        return testing::AssertionFailure() << messages << " validation messages\n" << r.err;
    return testing::AssertionSuccess();
}

// A buffer without a usage: an error the layer reports and the driver survives.
inline void provoke_validation_error(const VkCtx *c)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 64;
    VkBuffer b = VK_NULL_HANDLE;
    if (vkCreateBuffer(c->device, &info, NULL, &b) == VK_SUCCESS)
        vkDestroyBuffer(c->device, b, NULL);
}

// A device probe run as the program where no usable device is: its one line is "NAME: FAIL
// vk_init" and its status 1.
inline void expect_probe_fails_without_device(const std::string &program, const std::string &name)
{
    ChildResult r =
        run_program({program, "--" + name}, {"ZYQ_VK_HIDE_EXT=VK_KHR_swapchain"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, name + ": FAIL vk_init\n");
}

// A validation error made before a device probe runs (under the settings) turns its pass into the
// failure whose line begins "NAME: FAILED (" and then the given words.
inline void expect_validation_error_fails(int (*probe)(void), const std::string &name,
                                          const std::string &passed_checks,
                                          const std::vector<Setting> &settings = {})
{
    ChildResult r = run_on_device(
        settings,
        [probe] {
            ASSERT_EQ(vk_init(), 1);
            provoke_validation_error(vk_ctx());
            EXPECT_EQ(probe(), 1);
        },
        600);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(name + ": FAILED (" + passed_checks), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(name + ": passed"), std::string::npos) << r.out;
}
