// Recordings made through the game's command-buffer entries for the replay's device tests, and
// the texels a guest texture's image holds afterwards.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/vk_exec.h"
#include "tests/support/command_buffer.h"
#include "tests/support/guest_texture.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/vk_memory.h"

// Where a recording's control memory lies.
static const uint64_t RECORDING_CTL = 0x40000000;

// A recording made through the game's command-buffer entries.
class Recording
{
  public:
    Recording()
    {
        cb_.control(RECORDING_CTL, 1 << 20);
        cb_.begin();
    }

    // Colour targets (a null entry leaves the slot empty), their views (null: none) and the
    // depth target.
    Recording &targets(std::vector<const tex_t *> colour, std::vector<const view_t *> views = {},
                       const tex_t *depth = nullptr, const view_t *dview = nullptr)
    {
        tex_ptrs_.emplace_back(colour.size());
        view_ptrs_.emplace_back(colour.size());
        for (size_t i = 0; i < colour.size(); i++) {
            tex_ptrs_.back()[i] = guest_addr(colour[i]);
            view_ptrs_.back()[i] = i < views.size() ? guest_addr(views[i]) : 0;
        }
        call(nvnp_nvnCommandBufferSetRenderTargets,
             {(uint64_t)colour.size(), guest_addr(tex_ptrs_.back().data()),
              guest_addr(view_ptrs_.back().data()), guest_addr(depth), guest_addr(dview)});
        return *this;
    }
    Recording &clear(int index, const float rgba[4], int mask = 15)
    {
        call(nvnp_nvnCommandBufferClearColor, {(uint64_t)index, guest_addr(rgba), (uint64_t)mask});
        return *this;
    }
    Recording &clear_ui(int index, const uint32_t rgba[4])
    {
        call(nvnp_nvnCommandBufferClearColorui, {(uint64_t)index, guest_addr(rgba), 15});
        return *this;
    }
    Recording &clear_ds(float depth, int depth_mask, int stencil, int stencil_mask)
    {
        call(nvnp_nvnCommandBufferClearDepthStencil,
             {(uint64_t)depth_mask, (uint64_t)stencil, (uint64_t)stencil_mask}, depth);
        return *this;
    }
    Recording &scissor(int x, int y, int w, int h)
    {
        call(nvnp_nvnCommandBufferSetScissor, {(uint64_t)x, (uint64_t)y, (uint64_t)w, (uint64_t)h});
        return *this;
    }
    Recording &barrier()
    {
        call(nvnp_nvnCommandBufferBarrier, {0});
        return *this;
    }
    // Ends the recording and replays it; waits for the GPU.
    void replay()
    {
        uint64_t h = cb_.end();
        uint64_t v = vk_sync_submit(&h, 1);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    }

    // Calls any command-buffer entry with the recording's command buffer as its first argument.
    Recording &call(GuestFn entry, std::vector<uint64_t> x, float v0 = 0)
    {
        Cpu cpu = {};
        cpu.x[0] = guest_addr(cb_.cmd());
        for (size_t i = 0; i < x.size(); i++)
            cpu.x[1 + i] = x[i];
        put_float(&cpu, 0, v0);
        entry(&cpu);
        return *this;
    }

  private:
    CommandBuffer cb_;
    std::vector<std::vector<uint64_t>> tex_ptrs_, view_ptrs_;
};

// The texels of one aspect of a level and layer of the texture's image (a 3D level whole).
inline std::vector<uint8_t> read_image(const tex_t &t, uint32_t level, uint32_t layer,
                                       VkImageAspectFlags aspect, size_t texel_bytes)
{
    const VkTexImage *img = vk_texture_get(&t);
    EXPECT_NE(img, nullptr);
    if (!img)
        return {};
    VkExtent3D x = level_extent_of(img, level);
    int bw = 1, bh = 1;
    nvn_fmt_bpb(t.d.format, &bw, &bh);
    size_t bytes =
        (size_t)((x.width + bw - 1) / bw) * ((x.height + bh - 1) / bh) * x.depth * texel_bytes;
    return image_aspect(img, aspect, level, layer, bytes);
}

inline std::vector<uint32_t> pixels(const tex_t &t, uint32_t layer = 0, uint32_t level = 0)
{
    std::vector<uint8_t> b = read_image(t, level, layer, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    std::vector<uint32_t> px(b.size() / 4);
    memcpy(px.data(), b.data(), px.size() * 4);
    return px;
}
