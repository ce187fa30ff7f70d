// Thumbnails of presented frames for the flight recorder: the ring in host memory, the small
// image each one is scaled into, and the tags that say which frame each ring entry holds. A
// thumbnail is recorded into the present's own command buffer and tagged only once that
// present's slot fence has been waited, so a tagged entry is always complete.
#include "runtime/gfx_thumbs.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/gfx_present_internal.h"
#include "runtime/log.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_rec.h"

enum { SLOTS = 4 };

// All under the present lock.
static int g_th_n;         // ring size, 0 while thumbnails are off
static uint64_t *g_th_tag; // per entry: the frame it holds, 0 for none
static VkBuffer g_th_buf;  // the ring, g_th_n entries of VK_THUMB_BYTES
static VmaAllocation g_th_alloc;
static uint8_t *g_th_ptr;
static VkImage g_th_img; // the blit target, in the swapchain's format
static VmaAllocation g_th_img_alloc;
static VkFormat g_th_fmt;
static uint64_t g_th_frame;          // asked for the next presented picture, 0 for none
static uint64_t g_th_pending[SLOTS]; // per present slot: the frame whose copy is in flight
static int g_th_failed; // no ring, no image or no 4-byte swapchain format: off for good

static int blue_first(VkFormat f)
{
    return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB;
}

// Formats whose pixels fill exactly the 4 bytes an entry has for each.
static int four_bytes_rgba(VkFormat f)
{
    return blue_first(f) || f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB;
}

void vk_thumbs_enable(int n)
{
    gfx_present_lock();
    if (n > 0 && !g_th_n) {
        g_th_tag = (uint64_t *)calloc((size_t)n, sizeof *g_th_tag);
        if (g_th_tag)
            g_th_n = n;
        else
            rt_log("gfx: flight thumbnails off: no memory for %d tags", n);
    }
    gfx_present_unlock();
}

void vk_thumbs_frame(uint64_t frame)
{
    gfx_present_lock();
    g_th_frame = frame;
    gfx_present_unlock();
}

int vk_thumbs_read(uint64_t frame, uint8_t *rgba)
{
    gfx_present_lock();
    int got = frame && g_th_n && g_th_ptr && g_th_tag[frame % (uint64_t)g_th_n] == frame;
    int swap = blue_first(g_th_fmt);
    if (got) {
        VkDeviceSize at = frame % (uint64_t)g_th_n * VK_THUMB_BYTES;
        vmaInvalidateAllocation(vk_ctx()->vma, g_th_alloc, at, VK_THUMB_BYTES);
        memcpy(rgba, g_th_ptr + at, VK_THUMB_BYTES);
    }
    gfx_present_unlock();
    if (got && swap)
        for (int i = 0; i < VK_THUMB_BYTES; i += 4) {
            uint8_t b = rgba[i];
            rgba[i] = rgba[i + 2];
            rgba[i + 2] = b;
        }
    return got;
}

static void free_image(VkCtx *c)
{
    if (g_th_img)
        vmaDestroyImage(c->vma, g_th_img, g_th_img_alloc);
    g_th_img = VK_NULL_HANDLE;
    g_th_img_alloc = NULL;
}

static int make_image(VkCtx *c, VkFormat format)
{
    if (vk_image_2d(c->vma, format, VK_THUMB_W, VK_THUMB_H, 1,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &g_th_img,
                    &g_th_img_alloc) == VK_SUCCESS)
        return 1;
    g_th_img = VK_NULL_HANDLE;
    g_th_img_alloc = NULL;
    return 0;
}

// A buffer above the device's limit may not even be asked for.
static int buffer_size_allowed(VkCtx *c, VkDeviceSize size)
{
    VkPhysicalDeviceMaintenance4Properties m4 = {};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    VkPhysicalDeviceProperties2 p = {};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &m4;
    vkGetPhysicalDeviceProperties2(c->phys, &p);
    return size <= m4.maxBufferSize;
}

int gfx_thumb_prepare(VkCtx *c, VkFormat format)
{
    if (!g_th_n || g_th_failed || !g_th_frame)
        return 0;
    if (!four_bytes_rgba(format)) {
        g_th_failed = 1;
        rt_log("gfx: flight thumbnails off: the swapchain format %d is not 8-bit RGBA or BGRA",
               (int)format);
        return 0;
    }
    if (!g_th_buf) {
        VkDeviceSize size = (VkDeviceSize)g_th_n * VK_THUMB_BYTES;
        if (!buffer_size_allowed(c, size) ||
            !gfx_readback_buffer(c, size, &g_th_buf, &g_th_alloc, &g_th_ptr)) {
            g_th_failed = 1;
            rt_log("gfx: flight thumbnails off: no host-visible ring of %llu MB",
                   (unsigned long long)(size >> 20));
            return 0;
        }
    }
    // A new swapchain (its device waited idle) may have another format; nothing in flight
    // still uses the old image then.
    if (!g_th_img || g_th_fmt != format) {
        free_image(c);
        if (!make_image(c, format)) {
            g_th_failed = 1;
            rt_log("gfx: flight thumbnails off: no %ux%u image", (unsigned)VK_THUMB_W,
                   (unsigned)VK_THUMB_H);
            return 0;
        }
        g_th_fmt = format;
    }
    return 1;
}

void gfx_thumb_record(VkCommandBuffer cb, VkImage img, VkExtent2D ext, uint32_t slot)
{
    uint64_t f = g_th_frame;
    uint32_t r = (uint32_t)(f % (uint64_t)g_th_n);
    g_th_tag[r] = 0; // the thumbnail there is being overwritten
    // So is one still in flight in another slot for the same entry: it must not be tagged.
    for (int s = 0; s < SLOTS; s++)
        if (g_th_pending[s] && g_th_pending[s] % (uint64_t)g_th_n == r)
            g_th_pending[s] = 0;

    // The last present's copy out of the image is a transfer too: this waits for it.
    rec_colour_barrier(cb, g_th_img, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageBlit b = {};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {(int32_t)ext.width, (int32_t)ext.height, 1};
    b.dstSubresource = b.srcSubresource;
    b.dstOffsets[1] = {VK_THUMB_W, VK_THUMB_H, 1};
    rc_vkCmdBlitImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_th_img,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
    rec_colour_barrier(cb, g_th_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy cp = {};
    cp.bufferOffset = (VkDeviceSize)r * VK_THUMB_BYTES;
    cp.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    cp.imageExtent = {VK_THUMB_W, VK_THUMB_H, 1};
    rc_vkCmdCopyImageToBuffer(cb, g_th_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_th_buf, 1, &cp);
    gfx_host_read_barrier(cb);
    g_th_pending[slot] = f;
    g_th_frame = 0;
}

void gfx_thumb_publish(uint32_t slot)
{
    uint64_t f = g_th_pending[slot];
    g_th_pending[slot] = 0;
    if (f && g_th_n)
        g_th_tag[f % (uint64_t)g_th_n] = f;
}

void gfx_thumb_unsent(uint32_t slot)
{
    g_th_pending[slot] = 0;
}

void gfx_thumb_free(VkCtx *c)
{
    if (g_th_buf)
        vmaDestroyBuffer(c->vma, g_th_buf, g_th_alloc);
    g_th_buf = VK_NULL_HANDLE;
    g_th_alloc = NULL;
    g_th_ptr = NULL;
    free_image(c);
    if (g_th_n)
        memset(g_th_tag, 0, (size_t)g_th_n * sizeof *g_th_tag);
    memset(g_th_pending, 0, sizeof g_th_pending);
}
