// Cases on the Vulkan back end replaying asynchronously, on the real device of the test
// environment (lavapipe, validation on): the replay's mode is fixed for the process, so each
// case runs in a child of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

// Runs body in a child whose back end is the Vulkan one with ZYQ_REPLAY_ASYNC=1 (and the
// settings); the back end is shut down after it.
inline ChildResult run_with_async_replay(const std::function<void()> &body,
                                         const std::vector<Setting> &settings = {})
{
    std::vector<Setting> all = {{"ZYQ_REPLAY_ASYNC", "1"}};
    all.insert(all.end(), settings.begin(), settings.end());
    return run_on_device(all, [&] {
        rt_config_edit()->gpu = "vulkan";
        ASSERT_EQ(gfx_replay_async(), 1);
        body();
        vk_backend_shutdown();
    });
}

// The replay catches up with the front end: an empty submission numbered nvn_submit_count()
// is queued and the replay drained, so gfx_replayed_submits reaches that number.
inline void replay_catch_up(void)
{
    gfx_vulkan_backend.submit(nullptr, 0);
    gfx_vulkan_backend.finish();
}
