// Presentation's rules and seams that its tests reach (runtime/gfx_present).
#pragma once

#include <stdint.h>

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

struct VkCtx;

// The swapchain's image count for a surface allowing min_images to max_images (0: no limit):
// one more than the minimum, one more again for the built-in frame generation when it is wanted
// and the surface leaves room for it (*room, 1 or 0), within the maximum and at most 8, but never
// below the surface's minimum.
uint32_t gfx_swapchain_images(uint32_t min_images, uint32_t max_images, int own_wanted, int *room);

// The queue submission of the present; a test puts a failing one in its place.
extern PFN_vkQueueSubmit2 gfx_present_submit;

// How the last picture reached the swapchain: 0 copied, 1 linear blit, 2 FSR 1.
int gfx_present_scaler(void);
// The swapchain in use (null when none), its image count and extent.
VkSwapchainKHR gfx_present_swapchain(uint32_t *images, VkExtent2D *extent, VkFormat *format);
// Presents submitted so far, failed ones included.
uint32_t gfx_present_frames(void);
// Images drawn and waiting to be handed to the window (0 to 2).
int gfx_present_queued(void);

// A mapped host-visible buffer of size bytes for copies the CPU reads back (the present's
// captures, screenshots); 0 with nothing made when there is no memory for it.
int gfx_readback_buffer(VkCtx *c, VkDeviceSize size, VkBuffer *buf, VmaAllocation *alloc,
                        uint8_t **ptr);
// Makes transfer writes of cb visible to the host once its fence is reached.
void gfx_host_read_barrier(VkCommandBuffer cb);
