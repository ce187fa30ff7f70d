// The game's samples-passed counters (occlusion culling) on a ring of Vulkan occlusion queries.
// While counting, the first draw of a pass opens a query that its pass end closes, so one query
// covers the counted draws of one pass. A report closes the segment of queries since the last
// report or reset; when the submission completes, the segment's results are read, the running
// count grows by them and the report receives it. A report that covers at most one query is also
// written by the GPU itself, so that the game's own GPU-side reads see it in time. The replaying
// thread owns the state; the completion thread reads results and frees the slots.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_exec_xfer_internal.h"
#include "runtime/vk_rec.h"

#define OQ_SLOTS 4096
#define OQ_READ_RUN 64 // slots read per call
#define OQ_VISIBLE_BOOST 0x400000ull

enum { OQ_UNTRIED = 0, OQ_FAILED = 1, OQ_READY = 2 };

typedef struct OqWrite {
    uint64_t addr;
    int query; // -1: write 0
} OqWrite;

// One closed segment, handed to its completion callback.
typedef struct OqSegment {
    uint64_t addr; // the report's address, 0 for none
    int reset;     // a reset segment: the running count starts again
    int lost;      // draws went uncounted
    int n;
    int q[];
} OqSegment;

static struct {
    int state;
    VkQueryPool pool;
    VkQueryControlFlags control;
    uint8_t busy[OQ_SLOTS]; // set here, cleared by the completion thread
    uint32_t next;
    int open; // the query open in the current pass, -1 none
    int *closed, nclosed, cap_closed;
    int counting, reported, keep, lost;
    OqWrite *writes;
    int nwrites, cap_writes;
    int gpu_writes, visible; // ZYQ_OQ_GPU, ZYQ_OQ_VISIBLE
    int first_told, twice_told;
    // The completion thread's.
    uint64_t samples;
    int unavailable_told;
} oq;

static void *grow(void *p, int *cap, size_t item)
{
    *cap = *cap ? *cap * 2 : 64;
    p = realloc(p, (size_t)*cap * item);
    if (!p)
        rt_fatal("vk: out of memory");
    return p;
}

static void oq_setup(void)
{
    VkCtx *c = vk_ctx();
    oq.state = OQ_FAILED;
    oq.open = -1;
    if (!c->has_host_query_reset) {
        rt_log("vk: no hostQueryReset: samples-passed counters report 0");
        return;
    }
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_OCCLUSION;
    qi.queryCount = OQ_SLOTS;
    VkResult r = vkCreateQueryPool(c->device, &qi, NULL, &oq.pool);
    if (r != VK_SUCCESS) {
        rt_log("vk: occlusion query pool creation failed (%d): samples-passed counters report 0",
               (int)r);
        oq.pool = VK_NULL_HANDLE;
        return;
    }
    vkResetQueryPool(c->device, oq.pool, 0, OQ_SLOTS);
    VkPhysicalDeviceFeatures f;
    vkGetPhysicalDeviceFeatures(c->phys, &f);
    oq.control = f.occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0;
    const char *visible = cfg_get("ZYQ_OQ_VISIBLE");
    oq.visible = visible && !strcmp(visible, "1");
    oq.gpu_writes = cfg_bool("ZYQ_OQ_GPU", 1) && !oq.visible;
    oq.state = OQ_READY;
}

int vk_oq_ready(void)
{
    if (oq.state == OQ_UNTRIED)
        oq_setup();
    return oq.state == OQ_READY;
}

// --- counting draws ---

void vk_exec_oq_draw(VkExec *ex)
{
    if (oq.state != OQ_READY || !oq.counting || oq.open >= 0)
        return;
    uint32_t slot = oq.next % OQ_SLOTS;
    if (__atomic_load_n(&oq.busy[slot], __ATOMIC_ACQUIRE)) {
        vk_xfer_warn(XFER_WARN_RING, "occlusion query ring full: draws left uncounted");
        oq.lost = 1;
        return;
    }
    oq.busy[slot] = 1;
    oq.next = (slot + 1) % OQ_SLOTS;
    rc_vkCmdBeginQuery(ex->cb, oq.pool, slot, oq.control);
    ex->recorded++;
    oq.open = (int)slot;
}

static void oq_close(VkExec *ex)
{
    if (oq.state != OQ_READY || oq.open < 0)
        return;
    rc_vkCmdEndQuery(ex->cb, oq.pool, (uint32_t)oq.open);
    ex->recorded++;
    if (oq.nclosed == oq.cap_closed)
        oq.closed = (int *)grow(oq.closed, &oq.cap_closed, sizeof *oq.closed);
    oq.closed[oq.nclosed++] = oq.open;
    oq.open = -1;
}

void vk_exec_oq_pass_end(VkExec *ex)
{
    oq_close(ex);
}

// --- reports the GPU writes ---

static void oq_write_pending(VkExec *ex)
{
    if (!oq.nwrites)
        return;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
    ex->recorded++;
    for (int i = 0; i < oq.nwrites; i++) {
        const OqWrite *w = &oq.writes[i];
        VkMemSpan sp;
        if (!vk_mem_resolve(w->addr, 8, &sp)) {
            vk_xfer_warn(XFER_WARN_NO_POOL,
                         "samples-passed report at %#llx is in no memory pool: the GPU does not "
                         "write it",
                         (unsigned long long)w->addr);
            continue;
        }
        if (vk_mirror_on && sp.pool)
            vk_mem_pick(&sp, 8);
        if (w->query >= 0)
            rc_vkCmdCopyQueryPoolResults(ex->cb, oq.pool, (uint32_t)w->query, 1, sp.buffer,
                                         sp.offset, 8,
                                         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        else
            rc_vkCmdFillBuffer(ex->cb, sp.buffer, sp.offset, 8, 0);
        ex->recorded++;
        vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, 8);
        vk_mem_gpu_wrote(&sp, 8);
        vk_xfer_written(ex, w->addr, 8);
    }
    oq.nwrites = 0;
}

void vk_exec_oq_after_pass(VkExec *ex)
{
    if (oq.state == OQ_READY)
        oq_write_pending(ex);
}

// --- segments ---

static void oq_read_run(const int *q, int n, uint64_t *sum)
{
    VkDevice device = vk_ctx()->device;
    uint64_t res[OQ_READ_RUN][2];
    uint32_t first = (uint32_t)q[0];
    VkResult r =
        vkGetQueryPoolResults(device, oq.pool, first, (uint32_t)n, sizeof res, res, sizeof res[0],
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if (r != VK_SUCCESS && r != VK_NOT_READY) {
        vk_device_fault_report(r);
        rt_fatal("vk: occlusion query results failed (%d)", (int)r);
    }
    vkResetQueryPool(device, oq.pool, first, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        if (res[i][1]) {
            *sum += res[i][0];
        } else {
            if (!oq.unavailable_told)
                rt_log("vk: occlusion query slot %u not available after its fence, counted as "
                       "visible",
                       first + (uint32_t)i);
            oq.unavailable_told = 1;
            *sum += 1;
        }
        __atomic_store_n(&oq.busy[first + (uint32_t)i], 0, __ATOMIC_RELEASE);
    }
}

static void oq_segment_due(void *arg)
{
    OqSegment *s = (OqSegment *)arg;
    uint64_t sum = 0;
    for (int i = 0; i < s->n;) {
        int n = 1;
        while (i + n < s->n && n < OQ_READ_RUN && s->q[i + n] == s->q[i] + n)
            n++;
        oq_read_run(&s->q[i], n, &sum);
        i += n;
    }
    if (s->reset) {
        oq.samples = 0;
    } else {
        oq.samples += sum;
        if (s->lost && !oq.samples)
            oq.samples = 1;
        if (s->addr) {
            uint64_t data[2] = {oq.samples + (oq.visible ? OQ_VISIBLE_BOOST : 0), vk_xfer_ticks()};
            vk_xfer_report_write(s->addr, data);
        }
    }
    free(s);
}

static void oq_segment(VkExec *ex, uint64_t addr, int reset)
{
    oq_close(ex);
    OqSegment *s = (OqSegment *)malloc(sizeof *s + (size_t)oq.nclosed * sizeof s->q[0]);
    if (!s)
        rt_fatal("vk: out of memory");
    s->addr = addr;
    s->reset = reset;
    s->lost = oq.lost;
    s->n = oq.nclosed;
    if (oq.nclosed)
        memcpy(s->q, oq.closed, (size_t)oq.nclosed * sizeof s->q[0]);
    oq.nclosed = 0;
    oq.lost = 0;
    vk_completion_add(ex->fence, oq_segment_due, s);
}

void vk_oq_report(VkExec *ex, uint64_t addr, int cpu)
{
    if (!oq.first_told)
        rt_log("vk: the game reports samples-passed counters (occlusion culling); first report "
               "at %#llx",
               (unsigned long long)addr);
    oq.first_told = 1;
    oq_close(ex);
    if (oq.nclosed <= 1 && oq.counting && !oq.keep && !oq.reported && !oq.lost && oq.gpu_writes &&
        !(addr & 7)) {
        if (oq.nwrites == oq.cap_writes)
            oq.writes = (OqWrite *)grow(oq.writes, &oq.cap_writes, sizeof *oq.writes);
        oq.writes[oq.nwrites++] = {addr, oq.nclosed ? oq.closed[0] : -1};
        if (!ex->in_pass)
            oq_write_pending(ex);
    }
    oq_segment(ex, cpu ? addr : 0, 0);
    if (oq.reported && !oq.keep) {
        oq.keep = 1;
        if (!oq.twice_told)
            rt_log("vk: samples passed reported twice without a reset: counting every draw from "
                   "now on");
        oq.twice_told = 1;
    }
    oq.reported = 1;
    if (!oq.keep)
        oq.counting = 0;
}

void vk_oq_reset(VkExec *ex)
{
    oq_segment(ex, 0, 1);
    oq.counting = 1;
    oq.reported = 0;
}

void vk_exec_xfer_shutdown(void)
{
    VkCtx *c = vk_ctx();
    if (oq.pool && c)
        vkDestroyQueryPool(c->device, oq.pool, NULL);
    free(oq.closed);
    free(oq.writes);
    memset(&oq, 0, sizeof oq);
    vk_xfer_formats_forget();
}
