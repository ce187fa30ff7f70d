// 3D block-compressed render targets: Vulkan cannot view a 3D image's slices through an
// uncompressed format, so such a target is drawn into a 2D array image of the block-sized format,
// one layer per depth slice, filled from the level when it is made and copied back into the
// level's slices at the end of every pass that rendered into it.
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"

enum { MAX_STANDINS = 64 };

static PlatMutex standins_lock; // zeroed: an unlocked futex word
// Entries 0 to nstandins - 1 are live and in no fixed order, because a removal moves the last one
// into the gap.
static BcStandIn standins[MAX_STANDINS];
static int nstandins;

// The caller holds standins_lock. The entry is copied out, since a removal may move it once the
// lock is released.
static int find_locked(VkImage bc, uint32_t level, VkFormat f, BcStandIn *out)
{
    for (int i = 0; i < nstandins; i++)
        if (standins[i].bc == bc && standins[i].level == level && standins[i].fmt == f) {
            *out = standins[i];
            return 1;
        }
    return 0;
}

static int create(BcStandIn *s)
{
    return vk_image_2d(vk_ctx()->vma, s->fmt, s->w, s->h, s->d,
                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                       &s->img, &s->alloc) == VK_SUCCESS;
}

// Puts the level's current texels into the substitute's layers, in the upload batch.
static void fill(const BcStandIn *s, uint32_t level_w, uint32_t level_h)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The old contents may be discarded: the image is new and the copy below writes all its
    // layers.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = s->img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, s->d};
    // The compressed image stays in the general layout, so a plain memory barrier is enough to
    // make earlier writes to it visible to the copy.
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = b.srcStageMask;
    mb.srcAccessMask = b.srcAccessMask;
    mb.dstStageMask = b.dstStageMask;
    mb.dstAccessMask = b.dstAccessMask;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    VkImageCopy c = {};
    // The source is one 3D layer whose slices come from extent.depth, while the destination takes
    // the same slices as d array layers.
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s->level, 0, 1};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s->d};
    c.extent = {level_w, level_h, s->d}; // texels of the compressed source
    vkCmdCopyImage(cb, s->bc, VK_IMAGE_LAYOUT_GENERAL, s->img, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    vk_upload_end();
}

// Under the registry lock, so that the image cannot go while its substitute is made.
static int substitute_locked(const VkTexImage *img, uint32_t level, VkFormat f, BcStandIn *out)
{
    plat_mutex_lock(&standins_lock);
    int found = find_locked(img->image, level, f, out);
    int full = nstandins == MAX_STANDINS;
    plat_mutex_unlock(&standins_lock);
    if (found)
        return 1;
    if (full) {
        RT_LOG_ONCE("vk: more than %d 3D BC render targets: the others are left out", MAX_STANDINS);
        return 0;
    }
    uint32_t lw = rt_level_size(img->width, level), lh = rt_level_size(img->height, level);
    // Sizes are rounded up to whole 4x4 blocks: a 10x6 level gives (10 + 3) / 4 = 3 by (6 + 3) / 4
    // = 2.
    BcStandIn s = {img->image, VK_NULL_HANDLE, VK_NULL_HANDLE, f,
                   level,      (lw + 3) / 4,   (lh + 3) / 4,   rt_level_size(img->depth, level)};
    if (!create(&s)) {
        RT_LOG_ONCE("vk: stand-in for a 3D BC render target could not be created: left out");
        return 0;
    }
    fill(&s, lw, lh);
    // The count may have changed while the lock was free, but only downwards: appending happens
    // here alone, under the texture lock. The earlier check for room therefore still holds.
    plat_mutex_lock(&standins_lock);
    standins[nstandins++] = s;
    plat_mutex_unlock(&standins_lock);
    rt_log("vk: 3D BC render target %ux%ux%u level %u drawn through a %ux%u x %u stand-in (format "
           "%d)",
           img->width, img->height, img->depth, level, s.w, s.h, s.d, (int)f);
    *out = s;
    return 1;
}

int bc_substitute(const VkTexImage *img, uint32_t level, VkFormat f, BcStandIn *out)
{
    vk_texture_lock();
    int ok = substitute_locked(img, level, f, out);
    vk_texture_unlock();
    return ok;
}

// Must run with no pass open, because Vulkan allows no image copy inside one.
void bc_copy_back(VkExec *ex, const BcStandIn *s, uint32_t base, uint32_t layers)
{
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageCopy c = {};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, base, layers};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s->level, 0, 1};
    // Layers keep their number as slices: base 2 with 3 layers copies layers 2, 3 and 4 to depths
    // 2, 3 and 4.
    c.dstOffset = {0, 0, (int32_t)base};
    c.extent = {s->w, s->h, layers}; // texels of the uncompressed source: blocks
    rc_vkCmdCopyImage(ex->cb, s->img, VK_IMAGE_LAYOUT_GENERAL, s->bc, VK_IMAGE_LAYOUT_GENERAL, 1,
                      &c);
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // Two barriers and one copy.
    ex->recorded += 3;
}

void vk_exec_bc_gone(VkImage image)
{
    plat_mutex_lock(&standins_lock);
    for (int i = 0; i < nstandins;) {
        if (standins[i].bc != image) {
            i++;
            continue;
        }
        vk_defer_image(standins[i].img, standins[i].alloc);
        standins[i] = standins[--nstandins];
    }
    plat_mutex_unlock(&standins_lock);
}
