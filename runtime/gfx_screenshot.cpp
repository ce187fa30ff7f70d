// Screenshots: requests, names, the writer thread, and the exit road that waits for them.
#include "runtime/gfx_screenshot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/png.h"
#include "runtime/fnprof.h"
#include "runtime/fs_host.h"
#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// Turns a screenshot press into a PNG file across three steps that share little state. A press
// only stores a time; the present later takes it in gfx_shot_begin, records the copy with
// gfx_shot_record, and after submission calls gfx_shot_finish, which reads the pixels back and
// queues the job. A background thread then packs and writes it. The busy count rises when a job is
// accepted and falls when it is written or dropped, so it limits the work in flight and tells the
// exit road when to stop waiting.
enum {
    SHOT_MAX_BUSY = 2,
    SHOT_MAX_AGE_S = 2,
    SHOT_MAX_SEQ = 999,
    SHOT_DRAIN_MS = 5000,
};

static uint64_t g_shot_req;   // atomic: clock at the request + 1, 0 for none
static int32_t g_shot_busy;   // atomic: accepted and not yet written or dropped
static PlatMutex g_shot_lock; // the writer queue
static PlatCond g_shot_cond;
// Has as many places as jobs may be busy, so an accepted job finds room; the writer's shift of
// entries relies on there being exactly two.
static ShotJob *g_shot_q[SHOT_MAX_BUSY];
static int g_shot_qn;
static int g_shot_writer;

// The copy of the screenshot recorded in the present being built, under the present lock.
static ShotJob *g_shot;
static VkBuffer g_shot_buf;
static VmaAllocation g_shot_alloc;
static uint8_t *g_shot_ptr;
// Slot whose fence wait failed while the GPU might still write the copy buffer; -1 when no buffer
// is held back.
static int g_shot_stale_slot = -1;

// The name state, used by the present under its lock.
static char g_shot_dir[1024];
static char g_shot_sep = '/';
static int g_shot_dir_set;
static char g_shot_stamp[32];
static int g_shot_seq;

void gfx_screenshot(void)
{
    // The added 1 keeps a clock reading of 0 apart from "no request"; gfx_shot_accept takes it off
    // again.
    uint64_t was = __atomic_exchange_n(&g_shot_req, plat_now_ns() + 1, __ATOMIC_ACQ_REL);
    if (was)
        rt_log("gfx: screenshot press merged with one still waiting for a frame");
}

int gfx_shot_busy(void)
{
    return __atomic_load_n(&g_shot_busy, __ATOMIC_ACQUIRE);
}

static void shot_unbusy(void)
{
    __atomic_fetch_sub(&g_shot_busy, 1, __ATOMIC_ACQ_REL);
}

static void shot_free(ShotJob *job)
{
    free(job->px);
    free(job);
}

void gfx_shot_drop(ShotJob *job, const char *why)
{
    rt_log("gfx: screenshot dropped: %s", why);
    shot_free(job);
    shot_unbusy();
}

void gfx_shot_folder_set(const char *folder)
{
    snprintf(g_shot_dir, sizeof g_shot_dir, "%s", folder);
    g_shot_sep = '/';
    g_shot_dir_set = 1;
}

// The folder beside the executable, else "screenshots" in the working folder.
static void shot_folder(void)
{
    if (g_shot_dir_set)
        return;
    g_shot_dir_set = 1;
    // The fallback is written first, so each early return below leaves a usable relative folder.
    snprintf(g_shot_dir, sizeof g_shot_dir, "screenshots");
    char exe[1024];
    if (!plat_exe_path(exe, sizeof exe))
        return;
    ptrdiff_t cut = plat_path_dir_len(exe);
    if (cut < 0)
        return;
    g_shot_sep = exe[cut];
    if (cut > 0)
        snprintf(g_shot_dir, sizeof g_shot_dir, "%.*s%cscreenshots", (int)cut, exe, exe[cut]);
}

static void shot_path(char *out, size_t cap)
{
    if (g_shot_seq == 1)
        snprintf(out, cap, "%s%czyq-%s.png", g_shot_dir, g_shot_sep, g_shot_stamp);
    else
        snprintf(out, cap, "%s%czyq-%s-%d.png", g_shot_dir, g_shot_sep, g_shot_stamp, g_shot_seq);
}

// The sequence number lives on between calls because a name given out may belong to a job still in
// the queue, which the disk check cannot see. A second call within the same second therefore
// starts at 2 and yields "-2" even if the first file does not exist yet.
int gfx_shot_name(char *out, size_t cap)
{
    shot_folder();
    struct tm tm;
    char stamp[32] = "00000000-000000";
    if (plat_localtime((int64_t)(plat_unix_time_ns() / 1000000000ull), &tm))
        snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (strcmp(stamp, g_shot_stamp) != 0) {
        snprintf(g_shot_stamp, sizeof g_shot_stamp, "%s", stamp);
        g_shot_seq = 1;
    } else {
        g_shot_seq++;
    }
    for (; g_shot_seq <= SHOT_MAX_SEQ; g_shot_seq++) {
        shot_path(out, cap);
        if (!plat_file_exists(out))
            return 1;
    }
    return 0;
}

static int shot_bytes_order(int format)
{
    switch (format) {
    case 37: // VK_FORMAT_R8G8B8A8_UNORM
    case 43: // VK_FORMAT_R8G8B8A8_SRGB
        return 0;
    case 44: // VK_FORMAT_B8G8R8A8_UNORM
    case 50: // VK_FORMAT_B8G8R8A8_SRGB
        return 1;
    default:
        return -1;
    }
}

ShotJob *gfx_shot_accept(int format, int w, int h, int copy_pending)
{
    // Taking the request clears it whatever follows, so a press that cannot be served is dropped
    // once and not tried again on the next frame.
    uint64_t req = __atomic_exchange_n(&g_shot_req, 0, __ATOMIC_ACQ_REL);
    if (!req)
        return NULL;
    uint64_t now = plat_now_ns();
    if (now - (req - 1) > (uint64_t)SHOT_MAX_AGE_S * 1000000000ull) {
        rt_log("gfx: screenshot dropped: no frame was presented within %llu s of the press",
               (unsigned long long)SHOT_MAX_AGE_S);
        return NULL;
    }
    int bgra = shot_bytes_order(format);
    if (bgra < 0) {
        rt_log("gfx: screenshot dropped: the swapchain format %d is not 8-bit RGBA or BGRA",
               format);
        return NULL;
    }
    if (copy_pending || w <= 0 || h <= 0) {
        rt_log("gfx: screenshot dropped: %s",
               copy_pending ? "the last one's present has not completed" : "no picture");
        return NULL;
    }
    // Counts first and checks after, so two callers could not both take the last place. With two
    // jobs busy the sum is 3, which is over the limit, and the increment is undone; each later
    // failure here must undo it too.
    if (__atomic_add_fetch(&g_shot_busy, 1, __ATOMIC_ACQ_REL) > SHOT_MAX_BUSY) {
        shot_unbusy();
        rt_log("gfx: screenshot dropped: %d are still waiting to be written", SHOT_MAX_BUSY);
        return NULL;
    }
    char path[sizeof((ShotJob *)0)->path];
    if (!gfx_shot_name(path, sizeof path)) {
        shot_unbusy();
        rt_log("gfx: screenshot dropped: 999 names for this second are taken");
        return NULL;
    }
    ShotJob *job = (ShotJob *)calloc(1, sizeof *job);
    // Widening before multiplying keeps the product out of int range limits; 1920x1080 needs
    // 8294400 bytes.
    if (job)
        job->px = (uint8_t *)malloc((size_t)w * (size_t)h * 4);
    if (!job || !job->px) {
        free(job);
        shot_unbusy();
        rt_log("gfx: screenshot dropped: no memory for %dx%d", w, h);
        return NULL;
    }
    job->w = w;
    job->h = h;
    job->bgra = bgra;
    memcpy(job->path, path, sizeof path);
    return job;
}

// Needs the GPU to be done with the buffer. Clearing the handle makes a repeated call harmless and
// lets gfx_shot_begin accept again, as it reads a live handle as a pending copy.
void gfx_shot_free_copy(VkCtx *c)
{
    if (g_shot_buf)
        vmaDestroyBuffer(c->vma, g_shot_buf, g_shot_alloc);
    g_shot_buf = VK_NULL_HANDLE;
    g_shot_alloc = NULL;
    g_shot_ptr = NULL;
    g_shot_stale_slot = -1;
}

int gfx_shot_begin(VkCtx *c, int format, const int *fit)
{
    ShotJob *job = gfx_shot_accept(format, fit[2], fit[3], g_shot_buf != VK_NULL_HANDLE);
    if (!job)
        return 0;
    if (!gfx_readback_buffer(c, (VkDeviceSize)fit[2] * (VkDeviceSize)fit[3] * 4, &g_shot_buf,
                             &g_shot_alloc, &g_shot_ptr)) {
        char why[64];
        snprintf(why, sizeof why, "no memory for %dx%d", fit[2], fit[3]);
        gfx_shot_drop(job, why);
        return 0;
    }
    g_shot = job;
    return 1;
}

void gfx_shot_record(VkCommandBuffer cb, VkImage img, const int *fit)
{
    // The row length and image height left at 0 mean tightly packed rows, which the single memcpy
    // in gfx_shot_finish and the pixel loop in shot_pack depend on.
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageOffset = {fit[0], fit[1], 0};
    r.imageExtent = {(uint32_t)fit[2], (uint32_t)fit[3], 1};
    rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_shot_buf, 1, &r);
    gfx_host_read_barrier(cb);
}

void gfx_shot_slot_waited(VkCtx *c, int slot)
{
    if (g_shot_stale_slot >= 0 && g_shot_stale_slot == slot)
        gfx_shot_free_copy(c);
}

void gfx_shot_finish(VkCtx *c, int submitted, VkFence fence, int slot)
{
    ShotJob *job = g_shot;
    if (!job)
        return;
    g_shot = NULL;
    const char *why = NULL;
    // Without a submission the GPU never runs the copy, so the buffer can be freed below without a
    // wait.
    if (!submitted) {
        why = "the present was not submitted";
    } else {
        VkResult r = vkWaitForFences(c->device, 1, &fence, VK_TRUE, 5000000000ull);
        if (r != VK_SUCCESS) {
            // The buffer is kept, since the GPU may still write to it. Until gfx_shot_slot_waited
            // sees this slot again or the copy is freed elsewhere, new requests are dropped as
            // pending.
            g_shot_stale_slot = slot;
            vk_device_fault_report(r);
            rt_log("gfx: screenshot dropped: %s (%d)", "the present did not complete", (int)r);
            shot_free(job);
            shot_unbusy();
            return;
        }
        // Memory that is not host-coherent must be invalidated before the CPU reads what the GPU
        // wrote.
        if (vmaInvalidateAllocation(c->vma, g_shot_alloc, 0, VK_WHOLE_SIZE) != VK_SUCCESS)
            why = "its copy could not be read";
        else
            memcpy(job->px, g_shot_ptr, (size_t)job->w * (size_t)job->h * 4);
    }
    gfx_shot_free_copy(c);
    if (why)
        gfx_shot_drop(job, why);
    else
        gfx_shot_queue(job);
}

// Four bytes per pixel to red, green, blue, in place.
static void shot_pack(ShotJob *job)
{
    size_t n = (size_t)job->w * (size_t)job->h;
    int r = job->bgra ? 2 : 0, b = job->bgra ? 0 : 2;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *s = job->px + i * 4;
        // All three values are read before any is stored, because the ranges overlap: pixel 0 is
        // written over itself, and pixel 1 is read from bytes 4 to 6 and written to 3 to 5. Going
        // upwards, a write never reaches a pixel not yet read.
        uint8_t red = s[r], green = s[1], blue = s[b];
        uint8_t *d = job->px + i * 3;
        d[0] = red;
        d[1] = green;
        d[2] = blue;
    }
}

static void shot_write(ShotJob *job)
{
    uint64_t start = plat_now_ns();
    shot_pack(job);
    char *slash = strrchr(job->path, '/'), *back = strrchr(job->path, '\\');
    // Takes the later of the two separator kinds, so the folder is found with either style of
    // path.
    char *cut = back > slash ? back : slash;
    if (cut) {
        char dir[sizeof job->path];
        snprintf(dir, sizeof dir, "%.*s", (int)(cut - job->path), job->path);
        plat_file_mkdir_p(dir);
    }
    if (png_save(job->path, job->px, job->w, job->h, 3, 1))
        rt_log("gfx: screenshot %s (%dx%d, %lld KB, %llu ms)", job->path, job->w, job->h,
               (long long)(plat_file_size(job->path) / 1024),
               (unsigned long long)((plat_now_ns() - start) / 1000000));
    shot_free(job);
    // Comes after the save, so gfx_screenshot_drain does not see the count fall while the file is
    // still being written.
    shot_unbusy();
}

static void shot_writer(void *)
{
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    for (;;) {
        plat_mutex_lock(&g_shot_lock);
        // A loop, as a condition wait may wake with nothing queued.
        while (!g_shot_qn)
            plat_cond_wait(&g_shot_cond, &g_shot_lock);
        ShotJob *job = g_shot_q[0];
        g_shot_q[0] = g_shot_q[1];
        g_shot_q[1] = NULL;
        g_shot_qn--;
        // Released before the slow packing and writing, so the present can queue another job
        // meanwhile.
        plat_mutex_unlock(&g_shot_lock);
        shot_write(job);
    }
}

void gfx_shot_queue(ShotJob *job)
{
    int queued = 0;
    plat_mutex_lock(&g_shot_lock);
    // The thread starts with the first job, under the lock so that only one is made; a failed
    // start is tried again with the next job.
    if (!g_shot_writer)
        g_shot_writer = plat_thread_spawn(shot_writer, NULL, "screenshot", 0);
    if (g_shot_writer && g_shot_qn < SHOT_MAX_BUSY) {
        g_shot_q[g_shot_qn++] = job;
        plat_cond_signal(&g_shot_cond);
        queued = 1;
    }
    plat_mutex_unlock(&g_shot_lock);
    if (!queued)
        gfx_shot_drop(job, "the writer thread did not start");
}

void gfx_screenshot_drain(void)
{
    int busy = gfx_shot_busy();
    if (!busy)
        return;
    rt_log("gfx: waiting for %d screenshot%s to be written", busy, busy == 1 ? "" : "s");
    uint64_t start_ms = plat_now_ns() / 1000000;
    // Polls the busy count, which also covers the job the writer has already taken off the queue.
    while (gfx_shot_busy() > 0 && plat_now_ns() / 1000000 - start_ms < SHOT_DRAIN_MS)
        plat_sleep_ms(10);
}

void gfx_exit_saved(const char *why)
{
    rt_log("gfx: %s; exiting", why);
    rec_stop_capture("the game ended"); // no exit handlers run: write out a running capture
    // Saves are flushed ahead of the screenshot wait, which can take up to 5 s.
    fs_save_flush();
    gfx_screenshot_drain();
    vk_pipeline_save();
    gfx_exit_log();
    fnprof_report();
    fflush(stdout);
    plat_exit(0);
}

void gfx_window_closed(void)
{
    gfx_exit_saved("window closed");
}
