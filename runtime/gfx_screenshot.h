// Screenshots of presented pictures and the exit road: the present takes a request, copies the
// picture and hands the pixels here; a low-priority "screenshot" thread writes them as PNG files
// in the "screenshots" folder beside the executable. The exit road waits for them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/vk.h"

// One accepted screenshot: w x h x 4 bytes of pixels (blue first when bgra) and its file name.
typedef struct ShotJob {
    uint8_t *px;
    int w, h;
    int bgra;
    char path[1088];
} ShotJob;

// Asks for a screenshot of the next presented picture (any thread); a request still waiting
// merges into this one with a log line.
void gfx_screenshot(void);
// Waits, at most 5 s, for accepted screenshots to be written.
void gfx_screenshot_drain(void);

// For the present showing the game's own picture, under the present lock. Takes the request
// and, when it can be served, accepts it: a job with w x h x 4 bytes of pixels and a free name,
// counted as busy. `format` is the swapchain's VkFormat; `copy_pending` says that the last
// screenshot's copy still exists. NULL with one "gfx: screenshot dropped: " line, or quietly
// when nothing was asked.
ShotJob *gfx_shot_accept(int format, int w, int h, int copy_pending);
// Hands a job with its pixels read back to the writer; on failure it is dropped.
void gfx_shot_queue(ShotJob *job);
// Drops an accepted job: logs "gfx: screenshot dropped: WHY", frees it, balances the count.
void gfx_shot_drop(ShotJob *job, const char *why);
// Accepted screenshots not yet written or dropped.
int gfx_shot_busy(void);

// The copy of a screenshot in the present's command buffer, all under the present lock. Begin
// takes the request for a picture at fit = {x, y, w, h} of a swapchain image in `format`; 1 when
// the copy is to be recorded: the present moves the image to transfer-source and calls record.
int gfx_shot_begin(VkCtx *c, int format, const int *fit);
void gfx_shot_record(VkCommandBuffer cb, VkImage img, const int *fit);
// After the present's submission: waits for the slot's fence (at most 5 s), reads the copy back
// and queues the job, or drops it with its line.
void gfx_shot_finish(VkCtx *c, int submitted, VkFence fence, int slot);
// The slot's fence was waited: a copy buffer a dropped screenshot left to it goes.
void gfx_shot_slot_waited(VkCtx *c, int slot);
// Frees the copy buffer (swapchain re-creation, device teardown).
void gfx_shot_free_copy(VkCtx *c);

// The file name of the next screenshot in out (cap bytes): the folder, "zyq-", the local time
// stamp, "-N" from the second screenshot of a second on, ".png", skipping names on disk. 0 when
// the 999 names of this second are taken.
int gfx_shot_name(char *out, size_t cap);
// Tests only: the folder screenshots go to in place of the one beside the executable.
void gfx_shot_folder_set(const char *folder);
