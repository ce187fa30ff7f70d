// The Vulkan back end: the GfxBackend table that puts the game's NVN work on the GPU, either
// replayed on the submitting thread (synchronous) or queued to the "vk replay" thread
// (asynchronous), and the "vk present" thread that shows every presented picture.
//
// Locks, in the order they may be taken: the capture lock (keeps submit-time captures and the
// queue order of submissions together), then either the replay lock rl (the queue, the replay
// thread's state; taken shared by readers) or the present lock pl (the job slot), never both.
// Every reserved timeline value is signalled by exactly one vk_sync_submit in reservation order:
// the replay thread keeps the queue's order, a present's value is signalled by the present
// thread, and every submission path first waits until the present thread is idle.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/flight.h"
#include "core/kern.h"
#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_usnap.h"

// --- statistics ----------------------------------------------------------------------------------

enum {
    SITE_POOL_FINI,
    SITE_MAP_VIRTUAL,
    SITE_TEXTURE_RELEASE,
    SITE_PROGRAM_RELEASE,
    SITE_PROGRAM_COPIED,
    SITE_FINISH,
    SITE_READ_TEXELS,
    SITE_WRITE_TEXELS,
    SITE_GUEST_READ,
    SITE_FRAME_BOUND,
    SITE_QUEUE_FULL,
    SITE_CHECK_DRAIN,
    SITES,
};

static const char *const site_names[SITES] = {
    "pool_fini",
    "map_virtual",
    "texture_release (queued)",
    "program_release",
    "program_release (copied)",
    "finish",
    "read_texels (writer fence)",
    "write_texels",
    "guest_read (writer fence)",
    "frame bound",
    "queue full",
    "check drain",
};

// Counted with atomics: sites are counted on game threads with and without the replay lock.
struct SiteCount {
    uint64_t calls, waits, ns;
};
static SiteCount site_period[SITES], site_run[SITES];
static uint64_t check_reads, check_differ, check_unwritten, check_idle;

static void site_call(int site)
{
    __atomic_add_fetch(&site_period[site].calls, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&site_run[site].calls, 1, __ATOMIC_RELAXED);
}

static void site_waited(int site, uint64_t ns)
{
    SiteCount *both[2] = {&site_period[site], &site_run[site]};
    for (SiteCount *s : both) {
        __atomic_add_fetch(&s->waits, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&s->ns, ns, __ATOMIC_RELAXED);
    }
}

// perf_why reasons of a wait on the replay.
enum { WHY_FRAME_BOUND = 0, WHY_QUEUE_FULL = 1, WHY_OTHER = 2 };

static int why_of(int site)
{
    return site == SITE_FRAME_BOUND  ? WHY_FRAME_BOUND
           : site == SITE_QUEUE_FULL ? WHY_QUEUE_FULL
                                     : WHY_OTHER;
}

// --- configuration -------------------------------------------------------------------------------

static int mode = -1; // -1 undecided, 0 synchronous, 1 asynchronous
static int frame_bound = 1;
static PlatMutex mode_lock;

int vk_replay_async(void)
{
    int m = __atomic_load_n(&mode, __ATOMIC_ACQUIRE);
    if (m >= 0)
        return m;
    vk_sync_start();
    plat_mutex_lock(&mode_lock);
    if (mode < 0) {
        int set = cfg_is_set("ZYQ_REPLAY_ASYNC");
        int snapshots = vk_mem_snapshots();
        int on = set ? cfg_bool("ZYQ_REPLAY_ASYNC", snapshots) : snapshots;
        frame_bound = cfg_bool("ZYQ_FRAME_BOUND", 1);
        const char *how = !on           ? "on the submitting thread"
                          : frame_bound ? "on its own thread, at most one frame behind the game"
                                        : "on its own thread, the frame bound off "
                                          "(ZYQ_FRAME_BOUND=0)";
        const char *why = set         ? ""
                          : snapshots ? ", auto: submit-time copies"
                                      : ", auto: the GPU reads guest memory live";
        rt_log("vk: replay %s (ZYQ_REPLAY_ASYNC=%d%s)", how, on, why);
        __atomic_store_n(&mode, on, __ATOMIC_RELEASE);
    }
    m = mode;
    plat_mutex_unlock(&mode_lock);
    return m;
}

static int vulkan_active(void)
{
    return rec_unwrap(gfx_backend()) == &gfx_vulkan_backend;
}

int gfx_replay_async(void)
{
    return vulkan_active() && vk_replay_async();
}

// ZYQ_STOP_FRAME, read once; 0 for never.
static uint64_t stop_frame_setting(void)
{
    static int64_t stop = -1; // until read
    int64_t s = __atomic_load_n(&stop, __ATOMIC_ACQUIRE);
    if (s < 0) {
        const char *v = cfg_get("ZYQ_STOP_FRAME");
        char *end = nullptr;
        unsigned long long n = v ? strtoull(v, &end, 10) : 0;
        if (v && (end == v || *end)) {
            cfg_refused("ZYQ_STOP_FRAME", v, "an unsigned number", "never");
            n = 0;
        }
        s = (int64_t)n;
        __atomic_store_n(&stop, s, __ATOMIC_RELEASE);
    }
    return (uint64_t)s;
}

static void stop_frame_check(uint64_t frame)
{
    uint64_t stop = stop_frame_setting();
    if (stop && frame + 1 >= stop)
        gfx_exit_saved("ZYQ_STOP_FRAME reached");
}

static int flight_max(void)
{
    static int limit = -1000;
    int l = __atomic_load_n(&limit, __ATOMIC_ACQUIRE);
    if (l == -1000) {
        l = cfg_int("ZYQ_FLIGHT_MAX", 6);
        __atomic_store_n(&limit, l, __ATOMIC_RELEASE);
    }
    return l;
}

// --- the replay queue ----------------------------------------------------------------------------

enum { ITEM_SUBMIT = 0, ITEM_PRESENT = 1, ITEM_RELEASE = 2 };
enum { QUEUE_ITEMS = 1024 };

struct ReplayItem {
    int kind;
    int n;
    int has_crop;
    int crop[4];
    uint64_t value;
    uint64_t submit_no;
    uint64_t at;
    uint64_t queued;
    uint64_t *h;
    void *mcap;
    void *ucap;
    uint64_t *progs;
    int nprogs; // -1: unknown
    tex_t *tex;
};

static PlatMutex rl;
static PlatCond rcv;
static ReplayItem ring[QUEUE_ITEMS];
static int q_head, q_count;
static int r_started, r_busy;
static ReplayItem r_cur;
static uint64_t r_submit_done, r_presents_queued, r_presents_done;
static uint64_t game_frames;
static int replay_ran; // the replay thread ever ran (for the whole-run statistics)

static void replay_main(void *);
static void prog_copies_free_below(uint64_t no);

static int replay_idle_locked(void)
{
    return !q_count && !r_busy;
}

// Waits under rl (held) until ready() holds, away from the guest core, counted under site.
template <class Ready>
static void replay_wait_locked(int site, Ready ready)
{
    if (ready())
        return;
    uint64_t t0 = perf_begin();
    while (!ready()) {
        plat_mutex_unlock(&rl);
        uint64_t token = kern_core_away();
        plat_mutex_lock(&rl);
        while (!ready())
            plat_cond_wait(&rcv, &rl);
        plat_mutex_unlock(&rl);
        kern_core_back(&token);
        plat_mutex_lock(&rl);
    }
    site_waited(site, plat_now_ns() - t0);
    perf_why(why_of(site));
    perf_end(PERF_QUEUE, t0);
}

static uint64_t replay_enqueue(const ReplayItem &item)
{
    plat_mutex_lock(&rl);
    if (!r_started) {
        if (!plat_thread_spawn(replay_main, nullptr, "vk replay", 0))
            rt_fatal("vk: cannot start the replay thread");
        r_started = 1;
    }
    if (q_count == QUEUE_ITEMS) {
        site_call(SITE_QUEUE_FULL);
        replay_wait_locked(SITE_QUEUE_FULL, [] { return q_count < QUEUE_ITEMS; });
    }
    ReplayItem &slot = ring[(q_head + q_count) % QUEUE_ITEMS];
    slot = item;
    slot.value = item.kind == ITEM_RELEASE ? 0 : vk_sync_reserve();
    uint64_t value = slot.value;
    q_count++;
    plat_cond_broadcast(&rcv);
    plat_mutex_unlock(&rl);
    return value;
}

// Asynchronous mode: waits until the queue is empty and the replay thread idle.
static void replay_drain(int site)
{
    if (!vk_replay_async())
        return;
    site_call(site);
    plat_mutex_lock(&rl);
    replay_wait_locked(site, [] { return replay_idle_locked(); });
    plat_mutex_unlock(&rl);
}

uint64_t gfx_replayed_submits(void)
{
    // Undecided, nothing was ever queued: every submission that reached the back end is done.
    if (__atomic_load_n(&mode, __ATOMIC_ACQUIRE) != 1 || !vulkan_active())
        return nvn_submit_count();
    plat_mutex_lock_shared(&rl);
    uint64_t done = r_submit_done;
    plat_mutex_unlock_shared(&rl);
    return done;
}

[[noreturn]] static void out_of_memory(void)
{
    rt_fatal("vk: out of memory (replay queue)");
}

static void *heap_copy(const void *src, size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        out_of_memory();
    memcpy(p, src, n);
    return p;
}

// --- the present thread --------------------------------------------------------------------------

struct PresentJob {
    VkImage image;
    VkFormat format;
    int w, h;
    int has_crop;
    int crop[4];
    uint64_t frame, at, queued, value, seq;
    VkFsrFrame fsr; // the upscaled scene of the frame, if any
};

static PlatMutex pl;
static PlatCond pcv;
static PresentJob p_job;
static int p_pending, p_busy, p_started;
static uint64_t p_seq, blit_seq;

void vk_present_drain(void)
{
    plat_mutex_lock(&pl);
    while (p_pending || p_busy)
        plat_cond_wait(&pcv, &pl);
    plat_mutex_unlock(&pl);
}

void gfx_present_wait_blit(uint64_t seq)
{
    // The null back end never blits: waiting for it would never end.
    if (!vulkan_active())
        return;
    plat_mutex_lock(&pl);
    while (blit_seq < seq)
        plat_cond_wait(&pcv, &pl);
    plat_mutex_unlock(&pl);
}

// Waits until the kernel clock reaches t: sleeps to 1 ms before a target more than 1.5 ms away,
// then yields.
static void wait_until(uint64_t t)
{
    uint64_t now = kern_now_ns();
    if (t > now + 1500000)
        plat_wait_ns(t - now - 1000000);
    while (kern_now_ns() < t)
        plat_yield();
}

static double ms_of(uint64_t ns)
{
    return (double)ns / 1e6;
}

struct PresentPacing {
    uint64_t prev_gen;    // time the previous generated picture was shown, 0 for none
    double pair_interval; // ns, 0 before the first sample
    uint64_t prev_flip, prev_queued;
};

static PresentPacing pacing;

static void show_pair(const PresentJob &job, uint64_t v)
{
    vk_present_wait_drawn();
    wait_until(job.at);
    uint64_t gen = kern_now_ns();
    if (pacing.prev_gen && gen > pacing.prev_gen && gen - pacing.prev_gen < 100000000) {
        double sample = (double)(gen - pacing.prev_gen);
        pacing.pair_interval = pacing.pair_interval == 0
                                   ? sample
                                   : pacing.pair_interval + 0.1 * (sample - pacing.pair_interval);
    }
    pacing.prev_gen = gen;
    vk_present_flip();
    vk_sync_fence_wait(v, 1000000000);
    wait_until(gen + (uint64_t)(0.5 * pacing.pair_interval));
    vk_present_flip();
    if (rt_trace & RT_TRACE_PRESENT)
        rt_log("present: frame %llu generated, interval %.3f ms, the game's picture %.3f ms "
               "after it",
               (unsigned long long)job.frame, pacing.pair_interval / 1e6,
               ms_of(kern_now_ns() - gen));
}

static void present_main(void *)
{
    flight_thread_self(0, "vk present");
    for (;;) {
        plat_mutex_lock(&pl);
        while (!p_pending)
            plat_cond_wait(&pcv, &pl);
        PresentJob job = p_job;
        p_pending = 0;
        p_busy = 1;
        plat_cond_broadcast(&pcv);
        plat_mutex_unlock(&pl);

        if (flight_on())
            vk_thumbs_frame(job.frame);
        vk_fsr3_frame_show(&job.fsr);
        int pair = vk_present_blit_pair(job.image, VK_IMAGE_LAYOUT_GENERAL, job.format, job.w,
                                        job.h, job.has_crop ? job.crop : nullptr);
        plat_mutex_lock(&pl);
        blit_seq = job.seq;
        plat_cond_broadcast(&pcv);
        plat_mutex_unlock(&pl);

        uint64_t v = vk_sync_submit(nullptr, 0);
        if (job.value && v != job.value)
            rt_fatal("vk: the present of frame %llu signalled %llu, queued as %llu",
                     (unsigned long long)job.frame, (unsigned long long)v,
                     (unsigned long long)job.value);
        plat_mutex_lock(&pl);
        p_busy = 0;
        plat_cond_broadcast(&pcv);
        plat_mutex_unlock(&pl);

        uint64_t ready = kern_now_ns();
        if (pair) {
            show_pair(job, v);
        } else {
            if (!vk_fg_active())
                wait_until(job.at);
            pacing.prev_gen = 0;
            vk_present_flip();
        }
        uint64_t flip = kern_now_ns();
        if (rt_trace & RT_TRACE_PRESENT)
            rt_log("present: frame %llu interval %.3f ms, game %.3f ms, waited %.3f ms, %.3f ms "
                   "past target",
                   (unsigned long long)job.frame,
                   pacing.prev_flip ? ms_of(flip - pacing.prev_flip) : 0.0,
                   pacing.prev_queued ? ms_of(job.queued - pacing.prev_queued) : 0.0,
                   ms_of(flip - ready), job.at && flip > job.at ? ms_of(flip - job.at) : 0.0);
        pacing.prev_flip = flip;
        pacing.prev_queued = job.queued;
        vk_pipeline_autosave();
    }
}

// Signals a present's reserved value without showing anything and counts its sequence number.
static void present_skip(uint64_t value)
{
    vk_present_drain();
    if (value) {
        uint64_t v = vk_sync_submit(nullptr, 0);
        if (v != value)
            rt_fatal("vk: skipped present signalled %llu, queued as %llu", (unsigned long long)v,
                     (unsigned long long)value);
    }
    plat_mutex_lock(&pl);
    blit_seq = ++p_seq;
    plat_cond_broadcast(&pcv);
    plat_mutex_unlock(&pl);
}

// The frame end: on the replay thread (asynchronous) or the presenting game thread.
static void present_image(const tex_t *t, const int *crop, uint64_t at, uint64_t queued,
                          uint64_t frame, uint64_t value)
{
    // The previous picture's signal submission belongs to the frame before: the frame's counters
    // and timestamps are closed only once the present thread has made it.
    vk_present_drain();
    vk_sync_frame_mark(frame);
    vk_exec_frame_log(t, frame);
    vk_mem_census(frame);
    if (vk_dump_armed)
        vk_dump_present(frame);
    __atomic_store_n(&gfx_counters.validation_errors, (uint64_t)vk_validation_errors_total(),
                     __ATOMIC_RELAXED);
    const VkTexImage *img = vk_texture_get(t);
    if (!img || !img->image || !(img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        static int skips;
        if (__atomic_add_fetch(&skips, 1, __ATOMIC_RELAXED) <= 8)
            rt_log("vk: present of texture %p (format %#x) skipped: no colour image",
                   (void *)(uintptr_t)t->mem, (unsigned)t->d.format);
        present_skip(value);
        return;
    }
    PresentJob job = {};
    job.image = img->image;
    job.format = img->format;
    job.w = (int)img->width;
    job.h = (int)img->height;
    if (crop) {
        job.has_crop = 1;
        memcpy(job.crop, crop, sizeof job.crop);
    }
    job.frame = frame;
    job.at = at;
    job.queued = queued;
    job.value = value;
    vk_fsr3_frame_take(&job.fsr);
    vk_upload_flush(0);

    plat_mutex_lock(&pl);
    if (!p_started) {
        if (!plat_thread_spawn(present_main, nullptr, "vk present", 0))
            rt_fatal("vk: cannot start the present thread");
        p_started = 1;
    }
    while (p_pending)
        plat_cond_wait(&pcv, &pl);
    job.seq = ++p_seq;
    p_job = job;
    p_pending = 1;
    plat_cond_broadcast(&pcv);
    plat_mutex_unlock(&pl);

    if (rdoc_active()) {
        vk_present_drain();
        rdoc_after_present(frame);
    }
}

// --- the replay thread ---------------------------------------------------------------------------

// ZYQ_WAIT_SITES=1: the replay thread's busy time per item kind, every 2 s.
struct BusyReport {
    uint64_t start;
    uint64_t ns[3], count[3];
};

static void busy_report(BusyReport &b, int kind, uint64_t t0, uint64_t t1)
{
    static int on = -1;
    if (on < 0) {
        const char *e = getenv("ZYQ_WAIT_SITES");
        on = e && !strcmp(e, "1");
    }
    if (!on)
        return;
    if (!b.start)
        b.start = t0;
    b.ns[kind] += t1 - t0;
    b.count[kind]++;
    uint64_t period = t1 - b.start;
    if (period <= 2000000000ull)
        return;
    double p = (double)period;
    auto share = [&](int k) { return 100.0 * (double)b.ns[k] / p; };
    auto each = [&](int k) { return b.count[k] ? ms_of(b.ns[k]) / (double)b.count[k] : 0.0; };
    rt_log("vk: replay thread busy %.0f%% in %.1f s: submits %llu (%.0f%%, %.2f ms each), "
           "releases %llu (%.0f%%), presents %llu (%.0f%%, %.2f ms each)",
           share(0) + share(1) + share(2), p / 1e9, (unsigned long long)b.count[0], share(0),
           each(0), (unsigned long long)b.count[2], share(2), (unsigned long long)b.count[1],
           share(1), each(1));
    b = BusyReport{};
}

static void replay_submit(ReplayItem &it)
{
    if (it.n > 0)
        vk_exec_captures(it.mcap, it.ucap);
    vk_present_drain();
    vk_texture_new_submit();
    uint64_t v = vk_sync_submit(it.h, it.n);
    if (v != it.value)
        rt_fatal("vk: replayed submission signalled %llu, queued as %llu", (unsigned long long)v,
                 (unsigned long long)it.value);
}

static void replay_present(ReplayItem &it)
{
    uint64_t f = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_capture_frame(f);
    stop_frame_check(f);
    present_image(it.tex, it.has_crop ? it.crop : nullptr, it.at, it.queued, f, it.value);
}

static void replay_main(void *)
{
    perf_replay_thread();
    flight_thread_self(0, "vk replay");
    BusyReport busy = {};
    for (;;) {
        plat_mutex_lock(&rl);
        while (!q_count)
            plat_cond_wait(&rcv, &rl);
        ReplayItem it = ring[q_head];
        q_head = (q_head + 1) % QUEUE_ITEMS;
        q_count--;
        r_busy = 1;
        r_cur = it;
        replay_ran = 1;
        plat_cond_broadcast(&rcv);
        plat_mutex_unlock(&rl);

        uint64_t t0 = plat_now_ns();
        if (it.kind == ITEM_RELEASE) {
            vk_present_drain();
            vk_texture_release(it.tex);
        } else if (it.kind == ITEM_PRESENT) {
            replay_present(it);
        } else {
            replay_submit(it);
        }
        free(it.tex);
        free(it.h);
        busy_report(busy, it.kind, t0, plat_now_ns());

        plat_mutex_lock(&rl);
        if (it.kind == ITEM_PRESENT || (it.kind == ITEM_RELEASE && !frame_bound))
            r_presents_done++;
        if (it.kind == ITEM_SUBMIT) {
            r_submit_done = it.submit_no;
            prog_copies_free_below(it.submit_no);
        }
        r_busy = 0;
        r_cur = ReplayItem{};
        plat_cond_broadcast(&rcv);
        plat_mutex_unlock(&rl);
        free(it.progs);
    }
}

// --- statistics log ------------------------------------------------------------------------------

static uint64_t take(uint64_t *v, int reset)
{
    return reset ? __atomic_exchange_n(v, 0, __ATOMIC_RELAXED)
                 : __atomic_load_n(v, __ATOMIC_RELAXED);
}

static void replay_log(uint64_t frame, int total)
{
    char text[1024];
    size_t len = 0;
    text[0] = 0;
    plat_mutex_lock(&rl);
    for (int i = 0; i < SITES; i++) {
        SiteCount *s = total ? &site_run[i] : &site_period[i];
        uint64_t calls = take(&s->calls, !total), waits = take(&s->waits, !total);
        uint64_t ns = take(&s->ns, !total);
        if ((!calls && !waits) || len >= 928)
            continue;
        len += (size_t)snprintf(
            text + len, sizeof text - len, "%s %s %llu calls, %llu waited %.1f ms", len ? ";" : "",
            site_names[i], (unsigned long long)calls, (unsigned long long)waits, ms_of(ns));
        if (len >= sizeof text)
            len = sizeof text - 1;
    }
    uint64_t reads = __atomic_load_n(&check_reads, __ATOMIC_RELAXED);
    if (reads && len < 896)
        snprintf(text + len, sizeof text - len,
                 "; check (run): %llu reads, %llu differ, %llu without a recorded write, %llu "
                 "with the queue idle",
                 (unsigned long long)reads,
                 (unsigned long long)__atomic_load_n(&check_differ, __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&check_unwritten, __ATOMIC_RELAXED),
                 (unsigned long long)__atomic_load_n(&check_idle, __ATOMIC_RELAXED));
    if (total)
        for (SiteCount &s : site_period)
            s = SiteCount{};
    plat_mutex_unlock(&rl);
    rt_log("vk: replay queue %s frame %llu:%s", total ? "over the run to" : "at",
           (unsigned long long)frame, text[0] ? text : " no waits");
}

static int run_logged;

static void run_log_once(void)
{
    if (!vk_replay_async())
        return;
    plat_mutex_lock(&rl);
    int ran = replay_ran;
    plat_mutex_unlock(&rl);
    if (ran && !__atomic_exchange_n(&run_logged, 1, __ATOMIC_RELAXED))
        replay_log(__atomic_load_n(&game_frames, __ATOMIC_RELAXED), 1);
}

void gfx_exit_log(void)
{
    if (__atomic_load_n(&mode, __ATOMIC_ACQUIRE) == 1)
        run_log_once();
}

// --- the table -----------------------------------------------------------------------------------

// Waits for value, away from the guest core.
static void fence_wait_away(uint64_t value)
{
    uint64_t token = kern_core_away();
    vk_sync_fence_wait(value, ~0ull);
    kern_core_back(&token);
}

// Waits for value when it is not done yet, counted under site.
static void fence_wait_site(int site, uint64_t value)
{
    if (!value || vk_sync_fence_done() >= value)
        return;
    uint64_t t0 = perf_begin();
    fence_wait_away(value);
    site_waited(site, plat_now_ns() - t0);
    perf_why(WHY_OTHER);
    perf_end(PERF_QUEUE, t0);
}

static PlatMutex capture_lock;

static int be_pool_init(pool_t *pool)
{
    vk_sync_start();
    return vk_pool_init(pool);
}

static void be_pool_fini(pool_t *pool)
{
    vk_sync_start();
    plat_mutex_lock(&capture_lock);
    replay_drain(SITE_POOL_FINI);
    vk_present_drain();
    vk_pool_fini(pool);
    plat_mutex_unlock(&capture_lock);
}

static int be_pool_map_virtual(pool_t *pool, int n, const void *requests)
{
    vk_sync_start();
    replay_drain(SITE_MAP_VIRTUAL);
    vk_present_drain();
    return vk_pool_map_virtual(pool, n, requests);
}

static void be_texture_register(int id, const tex_t *t, const view_t *v)
{
    vk_sync_start();
    vk_texture_register(id, t, v);
}

static void be_sampler_register(int id, const samp_par *s)
{
    vk_sync_start();
    vk_sampler_register(id, s);
}

static void be_texture_release(const tex_t *t)
{
    vk_sync_start();
    if (!vk_replay_async()) {
        vk_present_drain();
        vk_texture_release(t);
        return;
    }
    if (!t || !t->mem)
        return;
    static uint8_t told;
    if (rt_first_time(&told))
        rt_log("vk: frame bound: %s (ZYQ_FRAME_BOUND=%d)",
               frame_bound ? "one present behind the replay" : "releases count as presents",
               frame_bound);
    ReplayItem it = {};
    it.kind = ITEM_RELEASE;
    it.tex = (tex_t *)heap_copy(t, sizeof *t);
    site_call(SITE_TEXTURE_RELEASE);
    replay_enqueue(it);
}

static int item_reads(const ReplayItem &it, const prog_t *p)
{
    if (it.kind != ITEM_SUBMIT)
        return 0;
    if (it.nprogs < 0)
        return 1;
    uint64_t key = (uint64_t)(uintptr_t)p;
    int lo = 0, hi = it.nprogs;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (it.progs[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < it.nprogs && it.progs[lo] == key;
}

// --- program copies ------------------------------------------------------------------------------

// A released program that queued submissions still bind is copied (its record, control sections
// and code) so that the release returns at once and the guest may reuse the memory; the replay
// binds the copy made for the submission it replays. Guarded by rl; pc_count and pc_gen are also
// read without it (atomically) on the replay thread's fast path.
enum : size_t { CTL_BYTES = 2176, CTL_CODE_SIZE = 1796, CODE_MAX = 0x4000000 };

static VkProgCopy **pc_list;
static int pc_count, pc_cap;
static uint64_t pc_gen, pc_acked;
static uint64_t pc_seen; // the generation the replay thread last resolved its bound program for

static int prog_copy_on(void)
{
    static int on = -1;
    int v = __atomic_load_n(&on, __ATOMIC_RELAXED);
    if (v < 0) {
        v = cfg_bool("ZYQ_PROG_COPY", 1);
        __atomic_store_n(&on, v, __ATOMIC_RELAXED);
    }
    return v;
}

static int stage_copied(const prog_t *p, uint32_t j)
{
    return p->sd[j].control != 0 && p->sd[j].data != 0;
}

static uint32_t stage_code_size(const prog_t *p, uint32_t j)
{
    uint32_t len;
    memcpy(&len, (const uint8_t *)(uintptr_t)p->sd[j].control + CTL_CODE_SIZE, 4);
    return len;
}

// The copy of p as one allocation (the record, then per copied stage its control section and its
// code, each stage starting 8-aligned); NULL when a stage's code is implausibly long or memory is
// short.
static VkProgCopy *prog_copy_make(const prog_t *p, uint64_t need)
{
    uint32_t n = p->nstage < 6 ? p->nstage : 6;
    size_t size = sizeof(VkProgCopy);
    uint32_t len[6] = {};
    for (uint32_t j = 0; j < n; j++) {
        if (!stage_copied(p, j))
            continue;
        len[j] = stage_code_size(p, j);
        if (len[j] > CODE_MAX)
            return nullptr;
        size += CTL_BYTES + ((len[j] + 7u) & ~7u);
    }
    VkProgCopy *c = (VkProgCopy *)malloc(size);
    if (!c)
        return nullptr;
    memset(c, 0, sizeof *c);
    c->p = *p;
    c->p.magic = VK_PROG_COPY_MAGIC;
    c->orig = p;
    c->need = need;
    uint8_t *at = (uint8_t *)(c + 1);
    for (uint32_t j = 0; j < 6; j++) {
        if (j >= n || !stage_copied(p, j)) { // never read: keep no pointer into guest memory
            memset(&c->p.sd[j], 0, sizeof c->p.sd[j]);
            continue;
        }
        memcpy(at, (const void *)(uintptr_t)p->sd[j].control, CTL_BYTES);
        c->p.sd[j].control = (uint64_t)(uintptr_t)at;
        at += CTL_BYTES;
        memcpy(at, (const void *)(uintptr_t)p->sd[j].data, len[j]);
        c->code[j] = at;
        at += (len[j] + 7u) & ~7u;
    }
    return c;
}

// Under rl (held).
static int prog_copy_append(VkProgCopy *c)
{
    if (pc_count == pc_cap) {
        int cap = pc_cap ? pc_cap * 2 : 16;
        VkProgCopy **grown = (VkProgCopy **)realloc(pc_list, (size_t)cap * sizeof *grown);
        if (!grown)
            return 0;
        pc_list = grown;
        pc_cap = cap;
    }
    pc_list[pc_count] = c;
    __atomic_store_n(&pc_count, pc_count + 1, __ATOMIC_RELEASE);
    return 1;
}

// Under rl (held, shared is enough): the program to bind for p in submission number no. p itself
// is never read: a released program's record may already hold something else.
static const prog_t *prog_resolve_locked(const prog_t *p, uint64_t no)
{
    const prog_t *orig = p;
    for (int i = 0; i < pc_count; i++)
        if (&pc_list[i]->p == p) {
            orig = pc_list[i]->orig;
            break;
        }
    const VkProgCopy *best = nullptr;
    for (int i = 0; i < pc_count; i++) {
        const VkProgCopy *c = pc_list[i];
        if (c->orig == orig && c->need >= no && (!best || c->need < best->need))
            best = c;
    }
    return best ? &best->p : orig;
}

const prog_t *vk_prog_resolve(const prog_t *p)
{
    if (!p || !__atomic_load_n(&pc_count, __ATOMIC_ACQUIRE))
        return p;
    plat_mutex_lock_shared(&rl);
    const prog_t *r = prog_resolve_locked(p, r_cur.submit_no);
    plat_mutex_unlock_shared(&rl);
    return r;
}

void vk_prog_between_ops(const prog_t **bound)
{
    uint64_t gen = __atomic_load_n(&pc_gen, __ATOMIC_ACQUIRE);
    if (gen == pc_seen)
        return;
    plat_mutex_lock(&rl);
    if (*bound)
        *bound = prog_resolve_locked(*bound, r_cur.submit_no);
    pc_seen = gen;
    pc_acked = gen;
    plat_cond_broadcast(&rcv);
    plat_mutex_unlock(&rl);
}

// Under rl (held), after submission no was replayed: the copies no later submission can bind.
// A copy made for no itself stays until the next submission's start has moved the walker's bound
// program off it (an empty submission may carry the same number).
static void prog_copies_free_below(uint64_t no)
{
    int kept = 0;
    for (int i = 0; i < pc_count; i++) {
        if (pc_list[i]->need < no)
            free(pc_list[i]);
        else
            pc_list[kept++] = pc_list[i];
    }
    __atomic_store_n(&pc_count, kept, __ATOMIC_RELEASE);
}

// Under rl (held): copies p for the submissions up to need; 0 when the copy could not be made.
// When the running submission binds p, waits until the replay thread has swapped its bound
// program for the copy or has left that submission.
static int prog_copy_release(const prog_t *p, uint64_t need, int running)
{
    VkProgCopy *c = prog_copy_make(p, need);
    if (!c || !prog_copy_append(c)) {
        free(c);
        return 0;
    }
    site_call(SITE_PROGRAM_COPIED);
    uint64_t gen = pc_gen + 1;
    __atomic_store_n(&pc_gen, gen, __ATOMIC_RELEASE);
    if (running) {
        uint64_t v = r_cur.value;
        replay_wait_locked(SITE_PROGRAM_COPIED,
                           [gen, v] { return pc_acked >= gen || !r_busy || r_cur.value != v; });
    }
    return 1;
}

static void program_release_none(const prog_t *) {}

void (*vk_program_release)(const prog_t *p) = program_release_none;

// A released program that a queued submission binds is copied (ZYQ_PROG_COPY), or else waited
// for until that submission is replayed.
static void release_queued(const prog_t *p)
{
    if (!p || !vk_replay_async())
        return;
    int copies = prog_copy_on();
    plat_mutex_lock(&rl);
    uint64_t need = 0;
    for (int i = 0; i < q_count; i++) {
        const ReplayItem &it = ring[(q_head + i) % QUEUE_ITEMS];
        if (item_reads(it, p) && it.submit_no > need)
            need = it.submit_no;
    }
    int running = r_busy && item_reads(r_cur, p);
    if (running && r_cur.submit_no > need)
        need = r_cur.submit_no;
    if (need > r_submit_done && !(copies && prog_copy_release(p, need, running))) {
        site_call(SITE_PROGRAM_RELEASE);
        replay_wait_locked(SITE_PROGRAM_RELEASE, [need] { return r_submit_done >= need; });
    }
    plat_mutex_unlock(&rl);
}

static void be_program_release(const prog_t *p)
{
    release_queued(p);
    vk_program_release(p);
}

// After every submit: at most ZYQ_FLIGHT_MAX values issued or reserved beyond the completed one.
static void flight_bound(void)
{
    int limit = flight_max();
    if (limit <= 0)
        return;
    uint64_t top = vk_sync_reserved();
    if (vk_sync_fence_done() + (uint64_t)limit < top)
        fence_wait_away(top - (uint64_t)limit);
}

static uint64_t submit_queued(const uint64_t *handles, int n, void *mcap, void *ucap)
{
    ReplayItem it = {};
    it.kind = ITEM_SUBMIT;
    it.n = n;
    it.submit_no = nvn_submit_count();
    it.h = n > 0 ? (uint64_t *)heap_copy(handles, (size_t)n * sizeof *handles) : nullptr;
    it.mcap = mcap;
    it.ucap = ucap;
    if (n > 0) { // without a snapshot the programs are unknown (-1): it may read any
        const uint64_t *list = nullptr;
        it.nprogs = vk_usnap_programs(ucap, &list);
        if (it.nprogs > 0)
            it.progs = (uint64_t *)heap_copy(list, (size_t)it.nprogs * sizeof *list);
    }
    return replay_enqueue(it);
}

static uint64_t be_submit(const uint64_t *handles, int n)
{
    vk_sync_start();
    plat_mutex_lock(&capture_lock);
    void *mcap = nullptr, *ucap = nullptr;
    if (n > 0) {
        mcap = vk_mem_capture();
        ucap = vk_usnap_capture(handles, n);
    }
    uint64_t value;
    if (vk_replay_async()) {
        value = submit_queued(handles, n, mcap, ucap);
    } else {
        if (n > 0)
            vk_exec_captures(mcap, ucap);
        vk_present_drain();
        vk_texture_new_submit();
        value = vk_sync_submit(handles, n);
    }
    plat_mutex_unlock(&capture_lock);
    flight_bound();
    return value;
}

static int be_fence_wait(uint64_t value, uint64_t timeout_ns)
{
    return vk_sync_fence_wait(value, timeout_ns);
}

static uint64_t be_fence_done(void)
{
    return vk_sync_fence_done();
}

static void present_queued(const tex_t *t, const int *crop, uint64_t at_ns)
{
    plat_mutex_lock(&rl);
    site_call(SITE_FRAME_BOUND);
    replay_wait_locked(SITE_FRAME_BOUND, [] { return r_presents_done >= r_presents_queued; });
    r_presents_queued++;
    plat_mutex_unlock(&rl);
    uint64_t frames = __atomic_add_fetch(&game_frames, 1, __ATOMIC_RELAXED);
    perf_present(frames);
    if (frames % 1800 == 0)
        replay_log(frames, 0);
    ReplayItem it = {};
    it.kind = ITEM_PRESENT;
    it.tex = (tex_t *)heap_copy(t, sizeof *t);
    it.at = at_ns;
    it.queued = kern_now_ns();
    if (crop) {
        it.has_crop = 1;
        memcpy(it.crop, crop, sizeof it.crop);
    }
    replay_enqueue(it);
}

static void be_present(const tex_t *t, const int *crop, uint64_t at_ns)
{
    vk_sync_start();
    if (vk_replay_async()) {
        present_queued(t, crop, at_ns);
        return;
    }
    uint64_t f = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    vk_capture_frame(f);
    stop_frame_check(f);
    perf_present(f);
    present_image(t, crop, at_ns, kern_now_ns(), f, 0);
}

static void be_finish(void)
{
    vk_sync_start();
    replay_drain(SITE_FINISH);
    vk_present_drain();
    vk_sync_finish();
}

static int replay_check_on(void)
{
    static int on = -1;
    int o = __atomic_load_n(&on, __ATOMIC_ACQUIRE);
    if (o < 0) {
        const char *v = cfg_get("ZYQ_REPLAY_CHECK");
        o = v && strcmp(v, "0") != 0;
        if (o)
            rt_log("vk: ZYQ_REPLAY_CHECK: every ReadTexels is read again after a full replay "
                   "drain and compared");
        __atomic_store_n(&on, o, __ATOMIC_RELEASE);
    }
    return o;
}

// Reads the box again after a full drain and reports a difference from the first read.
static void replay_check(const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                         const uint8_t *first, uint64_t row, uint64_t img, int busy)
{
    size_t span = vk_texture_texel_span(t, v, r, row, img);
    uint8_t *again = span ? (uint8_t *)malloc(span) : nullptr;
    if (!again)
        return;
    uint64_t before = vk_texture_last_write(t);
    replay_drain(SITE_CHECK_DRAIN);
    uint64_t after = vk_texture_last_write(t);
    fence_wait_site(SITE_CHECK_DRAIN, after);
    vk_read_texels(t, v, r, again, row, img);
    __atomic_add_fetch(&check_reads, 1, __ATOMIC_RELAXED);
    size_t at = 0;
    while (at < span && first[at] == again[at])
        at++;
    free(again);
    if (at == span)
        return;
    uint64_t n = __atomic_add_fetch(&check_differ, 1, __ATOMIC_RELAXED);
    if (before == after)
        __atomic_add_fetch(&check_unwritten, 1, __ATOMIC_RELAXED);
    if (!busy)
        __atomic_add_fetch(&check_idle, 1, __ATOMIC_RELAXED);
    if (n <= 40)
        rt_log("vk: replay check: ReadTexels of %p (format %#x, %dx%dx%d at %d,%d,%d) differs "
               "at byte %zu of %zu; writer fence %llu at the read, %llu after the drain, done "
               "%llu; queue %s at the read",
               (void *)(uintptr_t)t->mem, (unsigned)t->d.format, r ? r->width : 0,
               r ? r->height : 0, r ? r->depth : 0, r ? r->xoffset : 0, r ? r->yoffset : 0,
               r ? r->zoffset : 0, at, span, (unsigned long long)before, (unsigned long long)after,
               (unsigned long long)vk_sync_fence_done(), busy ? "busy" : "idle");
}

static void be_read_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                           uint64_t row, uint64_t img)
{
    vk_sync_start();
    if (!vk_replay_async()) {
        vk_read_texels(t, v, r, dst, row, img);
        return;
    }
    uint64_t last = vk_texture_last_write(t);
    site_call(SITE_READ_TEXELS);
    plat_mutex_lock_shared(&rl);
    int busy = !replay_idle_locked();
    plat_mutex_unlock_shared(&rl);
    fence_wait_site(SITE_READ_TEXELS, last);
    vk_read_texels(t, v, r, dst, row, img);
    if (replay_check_on())
        replay_check(t, v, r, dst, row, img, busy);
}

static void be_write_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                            const uint8_t *src, uint64_t row, uint64_t img)
{
    vk_sync_start();
    replay_drain(SITE_WRITE_TEXELS);
    vk_present_drain();
    vk_write_texels(t, v, r, src, row, img);
}

static void be_guest_written(uint64_t addr, uint64_t size)
{
    vk_sync_start();
    vk_guest_written(addr, size);
}

static void be_guest_read(uint64_t addr, uint64_t size)
{
    if (!vk_texture_cpu_stale(addr, size))
        return;
    vk_sync_start();
    // The write-back reads the images as the GPU left them: their writes must be complete, also
    // when they were submitted on this thread.
    uint64_t fence = vk_texture_dirty_fence(addr, size);
    site_call(SITE_GUEST_READ);
    fence_wait_site(SITE_GUEST_READ, fence);
    vk_present_drain();
    vk_texture_write_back(addr, size);
}

static void be_cpu_synced(uint64_t fence)
{
    if (!vk_texture_small_dirty())
        return;
    vk_sync_start();
    vk_present_drain();
    vk_texture_write_back_small(fence);
}

extern const GfxBackend gfx_vulkan_backend = {
    .name = "vulkan",
    .pool_init = be_pool_init,
    .pool_fini = be_pool_fini,
    .pool_map_virtual = be_pool_map_virtual,
    .texture_register = be_texture_register,
    .sampler_register = be_sampler_register,
    .texture_release = be_texture_release,
    .program_release = be_program_release,
    .submit = be_submit,
    .fence_wait = be_fence_wait,
    .fence_done = be_fence_done,
    .present = be_present,
    .finish = be_finish,
    .read_texels = be_read_texels,
    .write_texels = be_write_texels,
    .guest_written = be_guest_written,
    .guest_read = be_guest_read,
    .cpu_synced = be_cpu_synced,
};

void vk_backend_shutdown(void)
{
    if (__atomic_load_n(&mode, __ATOMIC_ACQUIRE) == 1) {
        replay_drain(SITE_FINISH);
        run_log_once();
    }
    vk_present_drain();
    vk_sync_shutdown();
    vk_usnap_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}
