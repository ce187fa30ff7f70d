// Guest textures for the texture registry's tests: texture records over guest memory as the NVN
// front end fills them, known texel patterns written into their storage through the swizzler,
// and read-backs of a registry image's levels.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_memory_internal.h"
#include "tests/support/tex_desc.h"

// A texture record over storage at mem in the pool (null for none), with the layout the front
// end computes and a serial of its own.
inline tex_t tex_at(uint64_t mem, const nvn_texdesc &d, const pool_t *pool)
{
    static uint64_t serial;
    tex_t t;
    memset(&t, 0, sizeof t);
    t.magic = nvn_tag("TEX");
    t.d = d;
    nvn_tex_layout(&t.d, &t.L);
    t.mem = mem;
    t.pool = (uint64_t)(uintptr_t)pool;
    t.serial = ++serial;
    return t;
}

// The extent of a level, as the registry's image holds it.
inline VkExtent3D level_extent_of(const VkTexImage *img, uint32_t level)
{
    uint32_t w = img->width >> level, h = img->height >> level, d = img->depth >> level;
    VkExtent3D x = {w ? w : 1, h ? h : 1, d ? d : 1};
    if (img->type == VK_IMAGE_TYPE_1D)
        x.height = 1;
    if (img->type != VK_IMAGE_TYPE_3D)
        x.depth = 1;
    return x;
}

// Bytes of a level and layer in tight rows of blocks, slice after slice.
inline size_t level_bytes(const nvn_texdesc &d, VkExtent3D x)
{
    int bw, bh;
    int bpb = nvn_fmt_bpb(d.format, &bw, &bh);
    return (size_t)((x.width + bw - 1) / bw) * bpb * ((x.height + bh - 1) / bh) * x.depth;
}

// A pattern that differs from byte to byte and from level to level and layer to layer.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> p(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        p[i] = (uint8_t)(x >> 24);
    }
    return p;
}

// Writes tight rows into one level and layer of the texture's storage.
inline void store_level(const tex_t &t, uint32_t level, uint32_t layer, const VkExtent3D &x,
                        const std::vector<uint8_t> &rows)
{
    int bw, bh;
    int bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    size_t pitch = (size_t)((x.width + bw - 1) / bw) * bpb;
    ASSERT_EQ(nvn_swizzle(&t.d, level, layer, rows.data(), pitch, (void *)(uintptr_t)t.mem), 0)
        << "level " << level << " layer " << layer;
}

// The texels of one aspect of a level and layer of the image, in tight rows (blocks for block
// formats).
inline std::vector<uint8_t> image_aspect(const VkTexImage *img, VkImageAspectFlags aspect,
                                         uint32_t level, uint32_t layer, size_t bytes)
{
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t *map = (uint8_t *)vk_staging(bytes, &buf, &alloc);
    VkCommandBuffer cb = vk_upload_begin();
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy c = {};
    c.imageSubresource = {aspect, level, layer, 1};
    c.imageExtent = level_extent_of(img, level);
    vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &c);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(map, map + bytes);
    vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
    return out;
}

// The same for every aspect of the image (a colour image, or one depth or stencil aspect).
inline std::vector<uint8_t> image_level(const VkTexImage *img, uint32_t level, uint32_t layer,
                                        size_t bytes)
{
    return image_aspect(img, img->aspect, level, layer, bytes);
}

// The first byte where two byte strings differ, or -1.
inline long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return (long)i;
    return -1;
}
