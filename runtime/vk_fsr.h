// FSR 1 upscaling of the presented picture (runtime/vk_fsr): AMD's edge-adaptive upsampling
// (EASU) and, when sharpening is asked for, its robust contrast-adaptive sharpening (RCAS), two
// compute passes of our own, the result copied one to one into the destination. Used only by
// the present, under its lock.
#pragma once

#include <vulkan/vulkan.h>

// Records into cb the upscale of the crop rectangle {x, y, w, h} of src (an sw x sh image of
// format fmt in the general layout) into the rectangle (dx, dy, dw, dh) of dst (in the
// transfer-destination layout). 1 when recorded; 0 when FSR is not chosen (ZYQ_UPSCALER), does
// not enlarge, or cannot run, and the caller scales by itself. slot is the present slot: the
// view made of src lives until the same slot (modulo 8) records again.
int vk_fsr_record(VkCommandBuffer cb, unsigned slot, VkImage src, VkFormat fmt, int sw, int sh,
                  const int *crop, VkImage dst, int dx, int dy, unsigned dw, unsigned dh);
// Frees every object of the module; the next vk_fsr_record sets up again. The device is idle.
void vk_fsr_release(void);
// 1 unless setting up was tried and failed.
int vk_fsr1_usable(void);
