// A stand-in for the render-target half of the command replay (runtime/vk_exec: targets,
// passes, barriers and clears), which is not built yet: no pass is ever opened, so there is
// none to open again or to close, and no 3D block-compressed target is ever drawn through a 2D
// substitute, so there is none to drop. The draw code's questions about the targets get the
// answers of a replay without targets, and snapshot copies are recorded between full barriers.
// The render-target unit replaces this file.
#include <stdio.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_rec.h"

void vk_exec_bc_gone(VkImage) {}

void vk_exec_pass_begin(VkExec *) {}

void vk_exec_pass_end(VkExec *) {}

// Without passes the draw area is the scissor alone, clipped at the origin.
VkRect2D vk_exec_scissor(VkExec *ex)
{
    if (!ex->has_scissor)
        return VkRect2D{{0, 0}, {ex->pass_w, ex->pass_h}};
    int32_t x = ex->scissor.x > 0 ? ex->scissor.x : 0, y = ex->scissor.y > 0 ? ex->scissor.y : 0;
    int32_t w = ex->scissor.x + ex->scissor.w - x, h = ex->scissor.y + ex->scissor.h - y;
    return VkRect2D{{x, y}, {(uint32_t)(w > 0 ? w : 0), (uint32_t)(h > 0 ? h : 0)}};
}

void vk_exec_noatt_dims(VkExec *ex, uint32_t *w, uint32_t *h)
{
    *w = ex->pass_w;
    *h = ex->pass_h;
}

int vk_exec_targets_recent(VkExec *, int)
{
    return 0;
}

void vk_exec_targets_describe(VkExec *, char *out, size_t n)
{
    snprintf(out, n, "no targets");
}

// The copies between two full barriers, outside any pass (no pass is ever open here).
void vk_exec_snap_copy(VkExec *ex, const VkExecSnap *list, int n, int)
{
    vk_exec_barrier(ex);
    for (int i = 0; i < n; i++) {
        VkImageCopy region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.extent = {list[i].w, list[i].h, 1};
        rc_vkCmdCopyImage(ex->cb, list[i].src, VK_IMAGE_LAYOUT_GENERAL, list[i].dst,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        ex->recorded++;
    }
    vk_exec_barrier(ex);
}
