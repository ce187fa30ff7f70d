// Frame dumps (runtime/vk_dump): a text log of every pass, dispatch, copy and clear of a chosen
// frame with read-backs of its images. Callers test vk_dump_armed before every call.
#pragma once

#include "runtime/vk_exec.h"

// 1 once a dump is configured.
extern int vk_dump_armed;
// The replay closed a pass.
void vk_dump_pass_end(VkExec *ex);
// At every frame end, with the number of the frame that ends.
void vk_dump_present(uint64_t frame);
// A line of the dump's pass log after the last pass written (while a dump is active).
void vk_dump_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
