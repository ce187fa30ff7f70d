// The alias and stale parts of the replay path probe fail at the check a lost copy breaks.
#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "tests/support/probe_vkexec.h"

namespace
{

bool into_serial(const void *payload, uint64_t serial)
{
    return ((const p_copy_b2t *)payload)->tex->serial == serial;
}

} // namespace

// Without the newest write (5P + 11 into bx1) the third texture over the range reads the older
// one (3P + 7 into bx2): texel 0 holds 7, not 11.
TEST(ProbeVkexecThreads, AReplayLosingTheNewestWriteFailsTheAliasPart)
{
    ChildResult r = probe_vkexec_dropping(
        {}, OP_COPY_B2T, [](const void *payload) { return into_serial(payload, 303); });
    expect_part_failed(r,
                       "bc read in the submission is not the copy of the newest write (bx1) at "
                       "texel 0: 00000007, expected 0000000b",
                       "alias");
}

// Without the render into the 64 x 8 texture, the 32 x 32 one over it reads the storage bytes
// where the render should be.
TEST(ProbeVkexecThreads, AReplayLosingTheRenderFailsTheStalePart)
{
    ChildResult r = probe_vkexec_dropping(
        {}, OP_COPY_B2T, [](const void *payload) { return into_serial(payload, 501); });
    expect_part_failed(r,
                       "stale texture byte 0 is 5a, expected b9 (the render over rows 0-15, "
                       "storage elsewhere)",
                       "stale");
}
