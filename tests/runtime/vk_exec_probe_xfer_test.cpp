// The xfer part of the replay path probe fails at the check a lost record breaks.
#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "tests/support/probe_vkexec.h"

// A replay that loses the event ADD leaves the word as the WRITE left it.
TEST(ProbeVkexecThreads, AReplayLosingAnEventAddFailsTheXferPart)
{
    ChildResult r = probe_vkexec_dropping({}, OP_SIGNAL_EVENT, [](const void *payload) {
        return ((const p_signal_event *)payload)->mode == NVN_EVENT_SIGNAL_MODE_ADD;
    });
    expect_part_failed(r, "event word is 7 after WRITE 7 and ADD 5", "xfer");
}
