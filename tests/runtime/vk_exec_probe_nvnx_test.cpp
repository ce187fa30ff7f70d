// The zero and nvnx parts of the replay path probe fail at the check a lost record breaks.
#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "tests/support/probe_vkexec.h"

// A copy out of the physical-pool texture that never happens leaves the destination's bytes.
TEST(ProbeVkexecThreads, AReplayLosingThePhysicalPoolCopyFailsTheZeroPart)
{
    ChildResult r = probe_vkexec_dropping({}, OP_COPY_T2B, [](const void *payload) {
        return ((const p_copy_b2t *)payload)->tex->mem == 0x8000000000ull;
    });
    expect_part_failed(r, "unwritten texel byte 0 of a physical-pool texture is ab", "zero");
}

// Without the report value's recorded fill the word keeps the buffer clear's pattern.
TEST(ProbeVkexecThreads, AReplayLosingTheReportValueFailsTheNvnxPart)
{
    ChildResult r = probe_vkexec_dropping({}, OP_CLEAR_BUF, [](const void *payload) {
        return ((const p_clear_buf *)payload)->value == 0x1234;
    });
    expect_part_failed(r, "ReportValue word after the fill is 0xdeadbeef", "nvnx");
}
