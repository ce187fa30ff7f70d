// Asynchronous pipeline workers: with asynchronous building on, a missing graphics pipeline
// becomes a job for a few "pipe worker" threads while the draw waits a bounded time, takes a
// fast-linked interim pipeline or is skipped. Jobs of low priority run only while a worker can
// be spared and are promoted when a draw needs them. Queues, jobs and records are guarded by
// the module lock, which a worker holds except while it creates a pipeline.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/perf.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

enum { WORKERS_MAX = 4, PRIO_LOW = -1, PRIO_NORMAL = 0 };

static struct {
    int on;       // asynchronous building
    int lib_jobs; // waiting draws may hand their libraries to the workers
    int threads;
    PlatThread *thread[WORKERS_MAX];
    uint8_t prio_low[WORKERS_MAX];
    Job *head, *tail;    // the normal queue, linked through next
    Job *low, *low_tail; // the low queue, linked both ways
    uint32_t inflight;   // queued or running
    int low_running;     // workers busy with a job from the low queue
    PlatCond idle, work_cv;
} A;

void vk_pipeline_async_enable(void)
{
    const char *wait = cfg_get("ZYQ_PIPE_WAIT");
    const char *sync = cfg_get("ZYQ_PIPE_SYNC");
    plat_mutex_lock(&P.lock);
    A.lib_jobs = !(wait && !strcmp(wait, "draw"));
    A.on = !(sync && strcmp(sync, "0") != 0);
    plat_mutex_unlock(&P.lock);
}

int vk_pipeline_async_on(void)
{
    return __atomic_load_n(&A.on, __ATOMIC_RELAXED);
}

int async_lib_jobs(void)
{
    return A.lib_jobs;
}

int async_workers(void)
{
    return A.threads;
}

// --- the queues --------------------------------------------------------------------------------

static void low_push_front(Job *j)
{
    j->prev = NULL;
    j->next = A.low;
    if (A.low)
        A.low->prev = j;
    else
        A.low_tail = j;
    A.low = j;
}

static void low_push_back(Job *j)
{
    j->next = NULL;
    j->prev = A.low_tail;
    if (A.low_tail)
        A.low_tail->next = j;
    else
        A.low = j;
    A.low_tail = j;
}

static void low_unlink(Job *j)
{
    if (j->prev)
        j->prev->next = j->next;
    else
        A.low = j->next;
    if (j->next)
        j->next->prev = j->prev;
    else
        A.low_tail = j->prev;
    j->next = j->prev = NULL;
}

static void normal_push_back(Job *j)
{
    j->next = j->prev = NULL;
    if (A.tail)
        A.tail->next = j;
    else
        A.head = j;
    A.tail = j;
}

// Unlinks j from the normal queue; 0 when it is not there.
static int normal_unlink(Job *j)
{
    Job *before = NULL;
    for (Job *at = A.head; at; before = at, at = at->next) {
        if (at != j)
            continue;
        if (before)
            before->next = j->next;
        else
            A.head = j->next;
        if (A.tail == j)
            A.tail = before;
        j->next = NULL;
        return 1;
    }
    return 0;
}

void job_queue_locked(Job *j)
{
    j->worker = -1;
    if (j->low)
        low_push_back(j);
    else
        normal_push_back(j);
    if (j->prebuild)
        K.left++;
    A.inflight++;
    plat_cond_signal(&A.work_cv);
}

void workers_wake_locked(void)
{
    plat_cond_broadcast(&A.work_cv);
}

void job_promote_locked(Job *j)
{
    if (!j->low)
        return;
    j->low = 0;
    j->demanded = 1;
    if (j->worker < 0) {
        low_unlink(j);
        normal_push_back(j);
        plat_cond_signal(&A.work_cv);
    } else if (A.prio_low[j->worker]) {
        plat_thread_set_priority(A.thread[j->worker], PRIO_NORMAL);
        A.prio_low[j->worker] = 0;
    }
}

void job_lower(Job *j)
{
    if (j->worker >= 0 || j->low || !normal_unlink(j))
        return;
    j->low = 1;
    P.g.requeued++;
    low_push_front(j);
}

// --- the workers -------------------------------------------------------------------------------

// The next job this worker may take, unlinked; null when none. *from_low tells which queue.
static Job *take_job(int *from_low)
{
    *from_low = 0;
    if (A.head) {
        Job *j = A.head;
        A.head = j->next;
        if (!A.head)
            A.tail = NULL;
        j->next = NULL;
        return j;
    }
    // With three or four workers and library jobs on, one worker stays free of low work.
    int spare = A.threads < 3 || !A.lib_jobs || A.low_running < A.threads - 1;
    if (!A.low || !spare)
        return NULL;
    Job *j = A.low;
    low_unlink(j);
    A.low_running++;
    *from_low = 1;
    return j;
}

static void set_own_priority(int worker, int low)
{
    if (A.prio_low[worker] == low)
        return;
    A.prio_low[worker] = (uint8_t)low;
    plat_thread_priority(low ? PRIO_LOW : PRIO_NORMAL);
}

// Step one of a job: a fast-linked pipeline for the record while the optimised one builds.
// 1 when the job went back to the low queue with one.
static int fast_link_first(Job *j, int from_low)
{
    Pipe *p = j->p;
    if (!P.gpl || (j->prebuild && !j->demanded) || p->info.pipeline || p->fast_tried || !p->lay)
        return 0;
    int tried;
    VkPipeline fast = gpl_link(&j->s, &j->k, j->l, 1, &tried);
    p->fast_tried = 1;
    if (!fast)
        return 0;
    if (p->info.pipeline) {
        vkDestroyPipeline(P.device, fast, NULL);
        return 0;
    }
    p->info.pipeline = p->fast = fast;
    P.g.wlinks++;
    plat_cond_broadcast(&P.done_cv);
    j->low = 1;
    j->worker = -1;
    P.g.requeued++;
    low_push_front(j);
    if (from_low)
        A.low_running--;
    return 1;
}

void job_finish_locked(Job *j, VkPipeline pipe)
{
    Pipe *p = j->p;
    if (pipe) {
        if (p->info.pipeline)
            P.g.swaps++;
        p->info.pipeline = pipe;
        P.stats.graphics++;
        P.stats.async_built++;
    } else {
        p->info.pipeline = p->fast;
        P.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: pipeline creation failed");
    }
    p->building = 0;
    p->job = NULL;
    if (j->prebuild) {
        (pipe ? K.built : K.failed)++;
        K.promoted += j->demanded;
        K.left--;
    }
    if (--A.inflight == 0)
        plat_cond_broadcast(&A.idle);
    plat_cond_broadcast(&P.done_cv);
}

// The last prebuild job of the key file's records is done.
static void note_prebuild_done(void)
{
    if (K.left || K.loading)
        return;
    rt_log("vk_pipeline: prebuild done: %u built, %u failed, %u asked for by a draw first; %.0f "
           "ms after the device was ready",
           (unsigned)K.built, (unsigned)K.failed, (unsigned)K.promoted,
           (double)plat_now_ns() / 1e6 - K.t0);
}

static void finish_job(Job *j, VkPipeline pipe, int from_low)
{
    if (pipe && !j->prebuild)
        keys_note(&j->s);
    job_finish_locked(j, pipe);
    if (j->prebuild)
        note_prebuild_done();
    if (from_low)
        A.low_running--;
    if (pipe && (!j->prebuild || j->demanded))
        perf_count(PERF_CNT_PIPE_ASYNC);
    free(j);
}

Job *job_take_low_locked(void)
{
    Job *j = A.low;
    if (j) {
        low_unlink(j);
        j->low = 0;
    }
    return j;
}

static void pipe_worker(void *arg)
{
    int worker = (int)(intptr_t)arg;
    plat_mutex_lock(&P.lock);
    for (;;) {
        // Libraries a waiting draw needs come before any pipeline.
        if (lib_job_waiting_locked()) {
            set_own_priority(worker, 0);
            lib_job_run_locked();
            continue;
        }
        int from_low;
        Job *j = take_job(&from_low);
        if (!j) {
            lib_idle_locked(1);
            plat_cond_wait(&A.work_cv, &P.lock);
            lib_idle_locked(-1);
            continue;
        }
        j->worker = worker;
        set_own_priority(worker, j->low);
        if (fast_link_first(j, from_low))
            continue;
        plat_mutex_unlock(&P.lock);
        VkPipeline pipe = create_graphics(&j->s, &j->k, j->l, j->fs_off);
        plat_mutex_lock(&P.lock);
        finish_job(j, pipe, from_low);
    }
}

int workers_start_locked(void)
{
    if (A.threads)
        return A.threads;
    int cpus = plat_cpu_count();
    int n = cpus < 8 ? 2 : cpus / 4 < WORKERS_MAX ? cpus / 4 : WORKERS_MAX;
    while (A.threads < n) {
        PlatThread *t = plat_thread_new(pipe_worker, (void *)(intptr_t)A.threads, "pipe worker");
        if (!t)
            break;
        A.thread[A.threads++] = t;
    }
    if (A.threads)
        rt_log("vk_pipeline: %d background graphics pipeline workers", A.threads);
    else
        rt_log("vk_pipeline: cannot start pipeline workers; building synchronously");
    return A.threads;
}

void async_drain_locked(void)
{
    K.loading = 0;
    while (A.low) {
        Job *j = A.low;
        low_unlink(j);
        j->p->building = 0;
        j->p->job = NULL;
        A.inflight--;
        K.left -= j->prebuild;
        free(j);
    }
    lib_jobs_drop_locked();
    while (A.inflight)
        plat_cond_wait(&A.idle, &P.lock);
}
