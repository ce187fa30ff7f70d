// Transform feedback in the replay: the records a program's vertex stage stores, and the
// non-indexed point draws replayed into the bound feedback buffer while feedback is active.
// Other draws cannot be replayed that way and are skipped with a warning.
#include <stdio.h>
#include <string.h>

#include "runtime/log.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_usnap.h"

// Each replayed draw stores into the part of ex->xfb that follows the bytes already stored:
// ex->xfb_written carries that offset from draw to draw, and xfb_activate sets it back to zero.
// xfb_draw_allowed must have returned nonzero before xfb_draw runs, because it looks up the
// extension entry points that xfb_draw records with. The record size is taken anew from the bound
// program at each draw. The static state keeps the entry points and remembers what was already
// logged.
enum { PRIM_POINTS = 0, PROGRAMS_TOLD = 32 };

static struct {
    int looked_up;
    PFN_vkCmdBindTransformFeedbackBuffersEXT bind;
    PFN_vkCmdBeginTransformFeedbackEXT begin;
    PFN_vkCmdEndTransformFeedbackEXT end;
    uint64_t told[PROGRAMS_TOLD];
    int ntold;
    int first_logged;
} xf;

// The bytes of one record the vertex stage of the bound program stores, its words in words.
static uint32_t record_size(VkExec *ex, uint8_t words[128])
{
    const uint8_t *ctl, *code;
    uint32_t len;
    if (!ex->prog || !find_stage(ex->prog, 0, &ctl, &code, &len))
        return 0;
    return gfx_shader_xfb(ctl, words);
}

// Adds a new serial to the list as a side effect, so a second call with it returns 1. Once 32
// serials are held, a further one is not stored and gets 0 each time.
static int told_before(uint64_t serial)
{
    for (int i = 0; i < xf.ntold; i++)
        if (xf.told[i] == serial)
            return 1;
    if (xf.ntold < PROGRAMS_TOLD)
        xf.told[xf.ntold++] = serial;
    return 0;
}

void xfb_activate(VkExec *ex)
{
    cb_res(ex);
    vk_exec_barrier(ex);
    ex->xfb_written = 0;
    if (!ex->prog || !ex->prog->serial || told_before(ex->prog->serial))
        return;
    uint8_t words[128] = {};
    uint32_t n = record_size(ex, words);
    unsigned long long serial = (unsigned long long)ex->prog->serial;
    if (!n) {
        rt_log("vk_exec: program %llu begins transform feedback but its vertex shader declares "
               "no record layout the replay understands",
               serial);
        return;
    }
    // A word is a byte, so an entry takes at most three digits and a comma, and 128 of them fit
    // with the terminator. Words 4, 5, 0 give "4,5", as the first zero ends the list.
    char list[128 * 4 + 1] = "";
    size_t at = 0;
    for (int i = 0; i < 128 && words[i]; i++)
        at += (size_t)snprintf(list + at, sizeof list - at, "%s%u", i ? "," : "", words[i]);
    rt_log("vk_exec: program %llu stores transform feedback records of %u bytes: words %s", serial,
           n, list);
}

int xfb_draw_allowed(int prim, int indexed)
{
    if (!vk_ctx()->has_transform_feedback) {
        warn_once(WARN_XFB, "the device has no transform feedback: such draws are skipped, what "
                            "is drawn from them is wrong");
        return 0;
    }
    if (prim != PRIM_POINTS || indexed) {
        warn_once(WARN_XFB, "a transform feedback draw of primitive %d (indexed %d) is skipped",
                  prim, indexed);
        return 0;
    }
    // The lookup happens once; a null entry point is kept as it is, and the function then returns
    // 0 for later draws too.
    if (!xf.looked_up) {
        VkDevice dev = vk_ctx()->device;
        xf.bind = (PFN_vkCmdBindTransformFeedbackBuffersEXT)vkGetDeviceProcAddr(
            dev, "vkCmdBindTransformFeedbackBuffersEXT");
        xf.begin = (PFN_vkCmdBeginTransformFeedbackEXT)vkGetDeviceProcAddr(
            dev, "vkCmdBeginTransformFeedbackEXT");
        xf.end = (PFN_vkCmdEndTransformFeedbackEXT)vkGetDeviceProcAddr(
            dev, "vkCmdEndTransformFeedbackEXT");
        xf.looked_up = 1;
    }
    return xf.bind && xf.begin && xf.end;
}

void xfb_draw(VkExec *ex, const p_draw *p, uint32_t instances)
{
    uint8_t words[128];
    uint32_t n = record_size(ex, words);
    if (!n) {
        warn_once(WARN_XFB, "a draw inside transform feedback with a program that stores nothing "
                            "is skipped");
        return;
    }
    int64_t room = (int64_t)ex->xfb.size - ex->xfb_written;
    uint64_t left = room > 0 ? (uint64_t)room : 0;
    // Two instances of 10 points with 16-byte records need 320 bytes; with 100 left, this is cut
    // to 100 / 16 * 16 = 96, six whole records. Vulkan stores no primitive that would pass the end
    // of the bound range, so the draw itself keeps its full count.
    uint64_t bytes = (uint64_t)instances * (uint64_t)p->count * n;
    if (bytes > left)
        bytes = left / n * n;
    if (!bytes)
        return;
    uint64_t addr = ex->xfb.addr + (uint64_t)ex->xfb_written;
    VkMemSpan sp;
    // Vulkan accepts only feedback offsets that are multiples of 4.
    if (!vk_mem_resolve(addr, bytes, &sp) || sp.avail < bytes || sp.offset % 4) {
        warn_once(WARN_XFB,
                  "transform feedback into %#llx + %#llx is not backed or not aligned: "
                  "skipped",
                  (unsigned long long)ex->xfb.addr, (unsigned long long)ex->xfb_written);
        return;
    }
    if (vk_mirror_on && sp.pool)
        vk_mem_use(&sp, bytes);
    if (!xf.first_logged++)
        rt_log("vk: first transform feedback draw: %llu records of %u bytes",
               (unsigned long long)(bytes / n), n);
    rec_xfb_bind(xf.bind, ex->cb, sp.buffer, sp.offset, bytes);
    rec_xfb_mark(xf.begin, ex->cb);
    rc_vkCmdDraw(ex->cb, (uint32_t)p->count, instances, (uint32_t)p->first,
                 (uint32_t)p->base_instance);
    // Begin and end have the same parameter list, so the cast lets one recorder serve both.
    rec_xfb_mark((PFN_vkCmdBeginTransformFeedbackEXT)xf.end, ex->cb);
    ex->recorded += 4;
    vk_mem_gpu_wrote(&sp, bytes);
    vk_usnap_drop(addr, bytes);
    vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, bytes);
    note_written(ex, addr, bytes);
    ex->xfb_written += (int)bytes;
}
