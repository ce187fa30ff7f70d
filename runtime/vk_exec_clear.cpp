// Colour and depth/stencil clears of the bound targets: a clear of a whole plain target between
// passes clears the image itself; any other clear clears the attachment inside the pass, over the
// scissor clipped to the pass.
#include <string.h>

#include "runtime/log.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_rec.h"

enum { DEPTH_DIRTY = 256 };

// The clear covers the whole target: outside a pass, of the pass's size, and the scissor (if any)
// covers it.
static int whole_target(const VkExec *ex, const VkExecTarget *t)
{
    if (ex->in_pass || t->width != ex->pass_w || t->height != ex->pass_h)
        return 0;
    if (!ex->has_scissor)
        return 1;
    return ex->scissor.x <= 0 && ex->scissor.y <= 0 &&
           (int64_t)ex->scissor.x + ex->scissor.w >= (int64_t)t->width &&
           (int64_t)ex->scissor.y + ex->scissor.h >= (int64_t)t->height;
}

static VkImageSubresourceRange range_of(const VkExecTarget *t, VkImageAspectFlags aspect)
{
    return {aspect, t->level, 1, t->base_layer, t->layers};
}

// Clears the attachment a inside the pass; 0 when the rectangle is empty.
static int clear_attachment(VkExec *ex, const VkClearAttachment *a)
{
    vk_exec_pass_begin(ex);
    VkClearRect r = {vk_exec_scissor(ex), 0, ex->pass_layers};
    if (!r.rect.extent.width || !r.rect.extent.height)
        return 0;
    rc_vkCmdClearAttachments(ex->cb, 1, a, 1, &r);
    ex->recorded++;
    return 1;
}

static void clear_color(VkExec *ex, const p_clear_color *p)
{
    resolve_rt(ex);
    int c = p->index;
    if (c < 0 || c >= (int)ex->pass_ncolor || !ex->color[c].image) {
        rt_log("vk: colour clear of target %d, which is not bound or not renderable: skipped", c);
        return;
    }
    const VkExecTarget *t = &ex->color[c];
    uint32_t mask = (uint32_t)p->mask & 15;
    if (!mask)
        return;
    if (mask != 15) {
        rt_log("vk: colour clear of target %d (nvn fmt %d) with channel mask %#x is not replayed: "
               "skipped",
               c, t->nvn_format, mask);
        return;
    }
    VkClearColorValue value;
    memcpy(value.uint32, p->rgba, sizeof value.uint32);
    // The image clear reads the value in the image's format, so a target seen through a view of
    // another format is cleared as an attachment.
    if (!t->is3d && !t->blocks && !rt_is_substitute(c) && t->format == t->img->format &&
        whole_target(ex, t)) {
        vk_exec_barrier(ex);
        VkImageSubresourceRange r = range_of(t, VK_IMAGE_ASPECT_COLOR_BIT);
        rc_vkCmdClearColorImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &r);
        ex->recorded++;
        vk_texture_gpu_written(t->tex);
        return;
    }
    VkClearAttachment a = {};
    a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    a.colorAttachment = (uint32_t)c;
    a.clearValue.color = value;
    if (!clear_attachment(ex, &a))
        return;
    ex->fb_dirty |= 1u << c;
    for (int k = 0; k < 8; k++)
        if (k == c || ex->snap_src[k] == t->image)
            ex->snap_keep &= ~(1u << k);
}

static void clear_ds(VkExec *ex, const p_clear_ds *p)
{
    resolve_rt(ex);
    const VkExecTarget *t = &ex->depth;
    if (!t->image)
        return;
    VkImageAspectFlags aspect = 0;
    if (p->depth_mask && (t->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
    uint32_t smask = (uint32_t)p->stencil_mask & 0xFF;
    if (t->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        if (smask == 0xFF)
            aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
        else if (smask)
            rt_log("vk: stencil clear with mask %#x is not replayed: skipped",
                   (unsigned)p->stencil_mask);
    }
    if (!aspect)
        return;
    VkClearDepthStencilValue value;
    value.depth = p->depth > 1 ? 1 : p->depth >= 0 ? p->depth : 0;
    value.stencil = (uint32_t)p->stencil & 0xFF;
    if (whole_target(ex, t)) {
        vk_exec_barrier(ex);
        VkImageSubresourceRange r = range_of(t, aspect);
        rc_vkCmdClearDepthStencilImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &r);
        ex->recorded++;
        vk_texture_gpu_written(t->tex);
        return;
    }
    VkClearAttachment a = {};
    a.aspectMask = aspect;
    a.clearValue.depthStencil = value;
    if (clear_attachment(ex, &a))
        ex->fb_dirty |= DEPTH_DIRTY;
}

void vk_exec_op_clear(VkExec *ex, uint32_t op, const void *payload)
{
    if (ex->render_disabled)
        return;
    if (op == OP_CLEAR_COLOR)
        clear_color(ex, (const p_clear_color *)payload);
    else
        clear_ds(ex, (const p_clear_ds *)payload);
}
