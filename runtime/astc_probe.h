// The ASTC probe's decode on the device (runtime/astc_probe), which the tests of the decoders
// share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/vk.h"

// Decodes two levels of ASTC blocks on the compute decoder in one upload batch: n0 blocks of a
// w0 x h0 level 0, then n1 of a w1 x h1 level 1, of which the device's source buffer holds the
// first src_size bytes. The image is a new 2D RGBA8 image (sRGB or UNORM) of w0 x h0 and two
// levels. The decoder's own output goes to decoder_out and the image's levels, copied back, to
// image_out, each (w0 * h0 + w1 * h1) * 4 bytes where not null; the wait for the batch in
// milliseconds to wall_ms where not null. 0 when the image could not be made or the decode was
// not recorded.
int probe_astc_gpu_decode(VkCtx *ctx, const uint8_t *blocks, uint32_t n0, uint32_t n1,
                          VkDeviceSize src_size, uint32_t w0, uint32_t h0, uint32_t w1, uint32_t h1,
                          uint32_t bw, uint32_t bh, bool srgb, uint8_t *decoder_out,
                          uint8_t *image_out, double *wall_ms);
