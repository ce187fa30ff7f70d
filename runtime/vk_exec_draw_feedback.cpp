// Render targets that draws of a pass both write and read: the targets each draw writes, and the
// by-region barrier that makes those writes visible to later draws reading the targets in the
// attachment-feedback-loop layout.
#include <string.h>

#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"

static const uint32_t DEPTH_BIT = 0x100;

int draw_feedback(VkExec *ex, const GfxShader *, uint32_t *mask)
{
    ex->snap_now = 0;
    ex->snap_img = nullptr;
    ex->nsnap = 0;
    *mask = vk_ctx()->feedback == 2 ? ex->fbl_mask & ex->fb_sampled : 0;
    return 1;
}

static void feedback_barrier(VkExec *ex)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    mb.srcAccessMask =
        VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    ex->fb_dirty = 0;
    vk_exec_frame.fb_barriers++;
}

// The targets the draw writes: depth when it tests and writes depth or tests stencil, each
// colour target with an image and a nonzero write mask.
static void feedback_written(VkExec *ex, const VkPipeState *s)
{
    uint64_t ds;
    memcpy(&ds, &s->ds, sizeof ds);
    int dt = ds & 1, dw = (ds >> 1) & 1, st = (ds >> 6) & 1;
    if ((dt && dw) || st)
        ex->fb_dirty |= DEPTH_BIT;
    uint32_t keep_before = ex->snap_keep;
    for (uint32_t i = 0; i < 8; i++) {
        if (!ex->color[i].image || !vk_pipeline_target_wmask(s, (int)i))
            continue;
        ex->fb_dirty |= 1u << i;
        uint32_t bit = 1u << i;
        if ((keep_before & bit) && !(ex->snap_now & (int)bit))
            ex->snap_keep &= ~bit;
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t kb = 1u << k;
            if ((ex->snap_keep & kb) && ex->snap_src[k] == ex->color[i].image &&
                !(ex->snap_now & (int)kb))
                ex->snap_keep &= ~kb;
        }
    }
}

void draw_feedback_record(VkExec *ex, const VkPipeState *s)
{
    uint32_t mask = (s->feedback & 1 ? 0xFFu : 0u) | (s->feedback & 2 ? DEPTH_BIT : 0u);
    if (ex->fbl_mask & ex->fb_dirty & mask)
        feedback_barrier(ex);
    feedback_written(ex, s);
}
