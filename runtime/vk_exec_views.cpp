// The replay's image views: one cache, keyed by everything that defines a view, for the
// attachments of rendering passes, the upscaler's inputs and the views of draws, so that a view is
// created once per image and description. It also knows every view of each image, so that all of
// them go when the image does. Both maps live under the texture registry lock.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/nvn_hmap.h"
#include "runtime/vk.h"

// Compared byte for byte: no padding. swz holds the four NVN swizzle codes of a sampled or storage
// view; render-target views use SWZ_TARGET, and those limited to attachment use (block views)
// SWZ_TARGET_BLOCKS, so they never meet a sampled view.
typedef struct ViewKey {
    VkImage image;
    VkFormat format;
    VkImageViewType type;
    uint32_t aspect, level0, levels, layer0, layers;
    uint32_t swz;
} ViewKey;

static_assert(sizeof(ViewKey) == 40, "view keys are hashed as 40 raw bytes");

enum : uint32_t { SWZ_TARGET = 0xFFFFFFFFu, SWZ_TARGET_BLOCKS = 0xFFFFFFFEu };

typedef struct ViewNode {
    struct ViewNode *next; // the image's next (older) view
    ViewKey k;
    VkImageView view;
} ViewNode;

static nvn_hmap view_of;        // ViewKey -> VkImageView
static nvn_hmap views_by_image; // VkImage -> newest ViewNode
static int maps_ready;

static void maps_init_locked(void)
{
    if (maps_ready)
        return;
    nvn_hm_init(&view_of, sizeof(ViewKey));
    nvn_hm_init(&views_by_image, sizeof(VkImage));
    maps_ready = 1;
}

// The views the last lookups found: the passes of a frame ask for the same few views again and
// again, and comparing a few keys is cheaper than hashing one. An image's views leave this list
// when the image goes.
enum { RECENT_VIEWS = 4 };
static ViewNode recent[RECENT_VIEWS];
static unsigned recent_next;

static VkImageView recent_find_locked(const ViewKey *k)
{
    for (const ViewNode &r : recent)
        if (r.view && memcmp(&r.k, k, sizeof *k) == 0)
            return r.view;
    return VK_NULL_HANDLE;
}

static void recent_note_locked(const ViewKey *k, VkImageView view)
{
    recent[recent_next++ % RECENT_VIEWS] = ViewNode{NULL, *k, view};
}

static void recent_forget_locked(VkImage image)
{
    for (ViewNode &r : recent)
        if (r.view && r.k.image == image)
            r = ViewNode{};
}

// The cached view of k, or null.
static VkImageView find_locked(const ViewKey *k)
{
    VkImageView view = recent_find_locked(k);
    if (view)
        return view;
    view = (VkImageView)nvn_hm_get(&view_of, k);
    if (view)
        recent_note_locked(k, view);
    return view;
}

static VkImageView create_target_view(const ViewKey *k, int blocks)
{
    VkImageViewUsageCreateInfo usage = {};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    usage.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.pNext = blocks ? &usage : NULL;
    vi.image = k->image;
    vi.viewType = k->type;
    vi.format = k->format;
    vi.subresourceRange = {k->aspect, k->level0, k->levels, k->layer0, k->layers};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(vk_ctx()->device, &vi, NULL, &view) != VK_SUCCESS)
        rt_fatal("vk: render target view (format %d) could not be created", (int)k->format);
    return view;
}

static void remember_locked(const ViewKey *k, VkImageView view)
{
    ViewNode *n = (ViewNode *)malloc(sizeof *n);
    if (!n)
        rt_fatal("vk: out of memory");
    n->next = (ViewNode *)nvn_hm_get(&views_by_image, &k->image);
    n->k = *k;
    n->view = view;
    nvn_hm_put(&views_by_image, &k->image, n);
    nvn_hm_put(&view_of, k, (void *)view);
    recent_note_locked(k, view);
}

VkImageView vk_exec_target_view(const VkTexImage *img, VkFormat format, VkImageViewType type,
                                uint32_t aspect, uint32_t level, uint32_t base, uint32_t layers,
                                int blocks)
{
    uint32_t swz = blocks ? SWZ_TARGET_BLOCKS : SWZ_TARGET;
    ViewKey k = {img->image, format, type, aspect, level, 1, base, layers, swz};
    vk_texture_lock();
    maps_init_locked();
    VkImageView view = find_locked(&k);
    if (!view) {
        view = create_target_view(&k, blocks);
        remember_locked(&k, view);
    }
    vk_texture_unlock();
    return view;
}

static VkComponentSwizzle swizzle_of(uint32_t code)
{
    return code < 5 ? (VkComponentSwizzle)(code + 1) : VK_COMPONENT_SWIZZLE_A;
}

VkImageView vk_exec_view_locked(VkImage image, VkFormat format, VkImageViewType type,
                                uint32_t aspect, uint32_t level0, uint32_t levels, uint32_t layer0,
                                uint32_t layers, uint32_t swz, VkImageUsageFlags usage)
{
    ViewKey k = {image, format, type, aspect, level0, levels, layer0, layers, swz};
    maps_init_locked();
    VkImageView view = find_locked(&k);
    if (view)
        return view;
    VkImageViewUsageCreateInfo restrict_usage = {};
    restrict_usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    restrict_usage.usage = usage;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.pNext = usage ? &restrict_usage : NULL;
    vi.image = image;
    vi.viewType = type;
    vi.format = format;
    vi.components = {swizzle_of(swz & 0xFF), swizzle_of((swz >> 8) & 0xFF),
                     swizzle_of((swz >> 16) & 0xFF), swizzle_of(swz >> 24)};
    vi.subresourceRange = {aspect, level0, levels, layer0, layers};
    if (vkCreateImageView(vk_ctx()->device, &vi, NULL, &view) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    remember_locked(&k, view);
    return view;
}

void vk_exec_image_gone(VkImage image)
{
    vk_exec_bc_gone(image);
    if (!maps_ready)
        return;
    recent_forget_locked(image);
    ViewNode *n = (ViewNode *)nvn_hm_del(&views_by_image, &image);
    while (n) {
        ViewNode *next = n->next;
        nvn_hm_del(&view_of, &n->k);
        vk_defer_view(n->view);
        free(n);
        n = next;
    }
}
