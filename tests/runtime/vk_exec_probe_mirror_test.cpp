// The mirror and transform feedback parts of the replay path probe: the mirror part run by
// itself with VRAM mirrors (on lavapipe the whole probe runs without them), and a lost record
// failing each part at its check.
#include <stdio.h>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "runtime/vk_exec_probe_internal.h"
#include "tests/support/probe_vkexec.h"

namespace
{

// The mirror part alone on a device with VRAM mirrors, after the probe's own start; its result.
int mirror_part(void)
{
    EXPECT_EQ(mem_set_heap_size(32 << 20, &heap), MEM_OK);
    EXPECT_EQ(vk_init(), 1);
    EXPECT_EQ(vk_mirror_on, 1);
    int failed = test_mirror();
    if (!failed)
        mirror_summary();
    be()->finish();
    fflush(stdout);
    return failed;
}

} // namespace

TEST(ProbeVkexecThreads, WithVramMirrorsTheMirrorPartPasses)
{
    ChildResult r =
        run_on_device({{"ZYQ_MEMORY", "mirror"}}, [] { EXPECT_EQ(mirror_part(), 0); }, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-vkexec: mirror part passed (B2B and fill in a VRAM mirror written "
                     "back by the fence, a CPU write between submissions mirrored, CPU bytes "
                     "beside a fill kept, 16384 bytes compared)\n")
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// A fill that never happens leaves the bytes the CPU wrote there.
TEST(ProbeVkexecThreads, AReplayLosingAMirrorFillFailsTheMirrorPart)
{
    ChildResult r = run_on_device(
        {{"ZYQ_MEMORY", "mirror"}},
        [] {
            static VkExecOpFn fill = vk_exec_handlers[OP_CLEAR_BUF];
            vk_exec_handlers[OP_CLEAR_BUF] = [](VkExec *ex, uint32_t op, const void *payload) {
                if (((const p_clear_buf *)payload)->value != 0x77777777u)
                    fill(ex, op, payload);
            };
            EXPECT_EQ(mirror_part(), 1);
        },
        120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-vkexec: FAILED: fill byte 0x4800 is ee\n") << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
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
