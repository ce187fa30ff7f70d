// The flight recorder's thumbnails as the present records them: a 320 x 180 picture of each
// frame asked for, blitted from the swapchain image and copied into a host-visible ring in the
// present's own command buffer, readable once that present's slot fence has been waited. All
// of it under the present lock.
#pragma once

#include <stdint.h>

#include "runtime/vk.h"

// Before recording a present: 1 when a thumbnail is asked for and its ring and image exist or
// can be made for a swapchain image in format. A failure turns thumbnails off for the process
// with one "gfx: flight thumbnails off: " line.
int gfx_thumb_prepare(VkCtx *c, VkFormat format);
// Records the thumbnail of the asked-for frame from img (ext, in transfer-source layout with
// its writes visible to transfers) for the present in slot.
void gfx_thumb_record(VkCommandBuffer cb, VkImage img, VkExtent2D ext, uint32_t slot);
// The slot's fence was waited: the thumbnail its last present recorded becomes readable.
void gfx_thumb_publish(uint32_t slot);
// The slot's present was not submitted: the thumbnail it recorded never comes.
void gfx_thumb_unsent(uint32_t slot);
// Frees the ring and the image (device teardown); thumbnails stay on, with no entry readable,
// and the next thumbnail makes them again.
void gfx_thumb_free(VkCtx *c);
