// The mirror and transform feedback parts of the replay path probe fail at the check a lost
// record breaks.
#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "tests/support/probe_vkexec.h"

// With VRAM mirrors, a fill that never happens leaves the bytes the CPU wrote there.
TEST(ProbeVkexecThreads, AReplayLosingAMirrorFillFailsTheMirrorPart)
{
    ChildResult r =
        probe_vkexec_dropping({{"ZYQ_MEMORY", "mirror"}}, OP_CLEAR_BUF, [](const void *payload) {
            return ((const p_clear_buf *)payload)->value == 0x77777777u;
        });
    expect_part_failed(r, "fill byte 0x4800 is ee", "mirror");
}

// Without the copy after the barrier the second buffer keeps its 0xCC bytes.
TEST(ProbeVkexecThreads, AReplayLosingTheRecordCopyFailsTheTransformFeedbackPart)
{
    ChildResult r = probe_vkexec_dropping({}, OP_COPY_B2B, [](const void *payload) {
        return ((const p_copy_b2b *)payload)->size == 72;
    });
    expect_part_failed(r, "buffer 1 record 0 output 0 component 0 is -1.07374e+08, expected 10",
                       "transform feedback");
}
