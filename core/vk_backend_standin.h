// Test hooks of the stand-in for the Vulkan back end (core/vk_backend_standin.cpp): they set
// what its replay answers and show what the front end asked of it. They go away with it.
#pragma once

#include <stdint.h>

// From now on gfx_replayed_submits answers replayed, as an asynchronous replay that lags behind
// the submissions would.
void vk_backend_standin_hold_replayed(uint64_t replayed);
// From now on gfx_replayed_submits answers nvn_submit_count(), as the synchronous replay does.
void vk_backend_standin_release_replayed(void);
// From now on gfx_replay_async answers on.
void vk_backend_standin_set_async(int on);
// The highest present number gfx_present_wait_blit was asked to wait for, 0 for none.
uint64_t vk_backend_standin_blit_waited(void);
