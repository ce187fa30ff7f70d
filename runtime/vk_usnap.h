// Submit-time uniform snapshots (runtime/vk_usnap): at submit time, every guest range that a
// submission binds as a uniform buffer is copied into a Vulkan buffer (an arena), so that a
// replay that runs later binds the values the game had written when it submitted, not the next
// frame's. The same capture lists the programs the submission binds.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// The capture of the submission of n command handles (null handles are skipped), or NULL when
// snapshots are off (ZYQ_UBO_SNAPSHOT=0, or its A/B half says no). On the submitting thread;
// the submission owns the capture until its replay begins.
void *vk_usnap_capture(const uint64_t *handles, int n);
// The programs the captured submission binds, sorted by address without duplicates: their
// count with *list pointing into the capture, or -1 when cap is NULL or the list may be
// incomplete.
int vk_usnap_programs(void *cap, const uint64_t **list);
// Releases a capture that will not be replayed; NULL is allowed.
void vk_usnap_capture_drop(void *cap);

// The replay of a submission of timeline value fence, on the replaying thread: begin takes over
// the capture (NULL for none); end hands its copy back once fence completes.
void vk_usnap_begin(void *cap, uint64_t fence);
void vk_usnap_end(uint64_t fence);
// While a replay with a snapshot runs, for n > 0: 1 with {arena buffer, offset, n} when the
// whole of [addr, addr + n) lies in one region of the copy that the GPU has not written and its
// offset is a multiple of align; else 0.
int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo *out);
// The copy's bytes of [addr, addr + n), or NULL (the same conditions without the alignment).
const void *vk_usnap_host(uint64_t addr, uint64_t n);
// Copies [addr, addr + n) from the snapshot into dst: 1, or 0 when the copy does not hold it.
int vk_usnap_read(uint64_t addr, uint64_t n, void *dst);
// The replay's commands write [addr, addr + n): the copy of that range is no longer used.
void vk_usnap_drop(uint64_t addr, uint64_t n);
// Changes whenever what the lookups answer may change.
uint64_t vk_usnap_gen(void);
// Destroys the spare arenas and keeps none from now on.
void vk_usnap_shutdown(void);
