// The inside of the built-in FidelityFX effects (runtime/vk_ffx*.cpp): the shader-blob hook's
// precision switch, the object tracking around every creation, and the instances' shared pieces.
#pragma once

#include <atomic>
#include <stdint.h>

#include "core/ffx.h"
#include "runtime/vk.h"

// The device has 16-bit floats and integers in shaders (set by vk_ffx_usable): the upscaler's
// 16-bit shader row may be handed out.
extern std::atomic<int> ffx_fp16;

// The lookup of device functions handed to the SDK: the tracked creations and destructions are
// wrapped (runtime/vk_ffx_track.cpp).
PFN_vkVoidFunction ffx_lookup(VkDevice device, const char *name);

// A creation with rollback: ffx_track_begin installs a fresh record of the objects this thread
// creates; ffx_track_end(keep) ends it, and without keep (or when a tracked call failed) destroys
// every recorded object, newest first. ffx_track_end answers whether the creation stands.
void ffx_track_begin(VkDevice device);
int ffx_track_end(int keep);
// Fault injection on this thread: the tracked creation `n` calls from now fails (-1: none).
void ffx_fail_in(int32_t n);
// 1 while an armed failure has not been injected yet.
int ffx_fail_pending(void);
// Vulkan objects of the effects alive now.
int ffx_live_count(void);
// The probe's sweep of one effect's check (see vk_ffx_probe): its number of errors.
int ffx_probe_sweep(VkCtx *c, const char *name, int (*check)(VkCtx *));

// The SDK device of the context's Vulkan device (cached; made again when the device changes).
FfxDevice ffx_sdk_device(const VkCtx *c);
// A back end for that many effect contexts: the interface record and its scratch memory (free
// with free()). 1 on success, else 0 with the failure logged.
int ffx_make_backend(const VkCtx *c, FfxInterface *iface, void **scratch, size_t contexts);
// The message callback handed to the SDK.
void ffx_message(FfxMsgType type, const wchar_t *message);
// A resource record of one of the caller's images.
FfxResource ffx_image(VkImage img, VkFormat fmt, uint32_t w, uint32_t h, FfxResourceUsage usage,
                      FfxResourceStates state, const wchar_t *name);
// MiB for the log.
double ffx_mib(uint64_t bytes);
