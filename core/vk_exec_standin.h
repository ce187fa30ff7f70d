// What the stand-in for the command replay offers the tests in place of a replay: a recording to
// open and close around code that records into the replay's command buffer.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// From now on the recording in progress is cb (in the recording state), whose submission will
// signal fence; a null cb closes it.
void vk_exec_standin_recording(VkCommandBuffer cb, uint64_t fence);
// Inline recordings made into the open recordings so far.
uint64_t vk_exec_standin_inline_count(void);
