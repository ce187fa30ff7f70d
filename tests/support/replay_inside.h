// Running test code inside a real replay: the code becomes the handler of one op for one
// submission, so that it sees the replay record, the recording fence and the submission's
// command buffer as the replay's own units do (inline work, GPU-write dating).
#pragma once

#include <stdint.h>

#include <functional>

#include "runtime/vk_exec.h"
#include "tests/support/op_stream.h"

// Submits one submission whose only op runs body on the replaying thread and returns its
// timeline value; the op's handler is restored afterwards.
inline uint64_t replay_inside(const std::function<void(VkExec *ex)> &body)
{
    static const std::function<void(VkExec *)> *current;
    const uint32_t op = OP_SIGNAL_EVENT; // any op the walker hands to another unit
    VkExecOpFn saved = vk_exec_handlers[op];
    current = &body;
    vk_exec_handlers[op] = [](VkExec *ex, uint32_t, const void *) { (*current)(ex); };
    OpStream s;
    s.add(OP_BEGIN).add(op, p_signal_event{}).add(OP_END);
    uint64_t h = s.handle();
    uint64_t value = vk_sync_submit(&h, 1);
    vk_exec_handlers[op] = saved;
    current = nullptr;
    return value;
}
