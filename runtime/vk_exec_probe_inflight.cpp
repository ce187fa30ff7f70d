// The replay path probe's in-flight feedback and samples-passed checks, run by the feedback part
// with its chosen program: 64 feedback draws in flight at once equal their waited references
// while the replay drops snapshot copies under them; a transfer clear between two draws restarts
// the render pass and a samples-passed count spans the restart.
#include <stdio.h>
#include <stdlib.h>

#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_probe_internal.h"

// Each in-flight target gets its own prebuilt stream, which is submitted twice: once alone and
// waited for, giving the reference picture, and once among all the others with no wait in between.
// Differences in the replay's running counters around the second round show that every draw took
// its copy and that copies were dropped meanwhile. The samples-passed check instead rebuilds the
// shared feedback stream for one draw, then for two draws around a clear, and compares counts and
// render passes. Both checks need the feedback part's reference texture slot, vertices and program
// set up beforehand.
enum { TARGETS = 64, HALF = TARGETS / 2, MIN_WIDTH = 32 };

static pool_t inflight_pool;
static tex_t targets[TARGETS];
// One buffer per target, since all the streams are pending together and the shared feedback stream
// holds only one at a time.
static uint8_t ev_stream[TARGETS][8192];
static uint8_t *evref[TARGETS], *evout[TARGETS];

// Running totals of the replay; a check takes them before and after its draws and uses only the
// differences.
typedef struct SnapCounters {
    uint64_t fb_snap_draws, snap_evicted, snap_evicted_busy, snap_skipped;
} SnapCounters;

static SnapCounters snap_counters(void)
{
    // The initialiser is positional, so its order must match the fields of SnapCounters.
    return SnapCounters{vk_exec_frame.fb_snap_draws, vk_exec_frame.snap_evicted,
                        vk_exec_frame.snap_evicted_busy, vk_exec_frame.snap_skipped};
}

static int width_of(int j)
{
    // No two targets share a width: target 0 is 32 texels wide, target 1 is 34 and target 63 is 32
    // + 126 = 158.
    return MIN_WIDTH + 2 * j;
}

static size_t picture_bytes(int j)
{
    return (size_t)width_of(j) * H * 4;
}

static void read_target(int j, uint8_t *dst)
{
    // Rows are packed without padding at width * 4 bytes, so dst needs exactly picture_bytes(j);
    // read_back handles only the fixed 256 x 144 size.
    NVNcopyRegion r = {0, 0, 0, width_of(j), H, 1};
    be()->read_texels(&targets[j], NULL, &r, dst, width_of(j) * 4, picture_bytes(j));
}

// Target j at the next 4096-byte boundary, its descriptor slot and its stream: a draw into it
// sampling itself.
static int make_targets(const DrawSet *d, const prog_t *program)
{
    inflight_pool = cpu_pool(heap + INFLIGHT_POOL_OFF, INFLIGHT_POOL_BYTES);
    REQUIRE(be()->pool_init(&inflight_pool), "pool_init of the in-flight feedback targets");
    uint64_t off = 0;
    for (int j = 0; j < TARGETS; j++) {
        init_tex_sized(&targets[j], &inflight_pool, off, NVN_FORMAT_RGBA8, width_of(j), H);
        // Rounds the end of this target up to a multiple of 4096: an end at 20000 becomes 24095 &
        // ~4095 = 20480.
        off = (off + targets[j].L.size + 4095) & ~4095ull;
    }
    // Checked before any target is registered or drawn into, so no draw can write past the pool.
    REQUIRE(off <= INFLIGHT_POOL_BYTES, "the in-flight feedback targets exceed their pool");
    for (int j = 0; j < TARGETS; j++) {
        vk_texture_register(VKP_SLOT_INFLIGHT + j, &targets[j], NULL);
        evref[j] = (uint8_t *)malloc(picture_bytes(j));
        evout[j] = (uint8_t *)malloc(picture_bytes(j));
        REQUIRE(evref[j] && evout[j], "out of memory for the in-flight feedback readbacks");
        Stream s = stream_on(ev_stream[j], sizeof ev_stream[j]);
        // The prefix clears the target, so the same stream can run again and start from the same
        // picture both times.
        draw_prefix(&s, program, d->pool, &targets[j]);
        fb_draw_body(&s, d->pool, VKP_SLOT_INFLIGHT + j);
        REQUIRE(!s.overflow, "draw op stream overflow");
    }
    return 0;
}

static void release_targets(void)
{
    for (int j = 0; j < TARGETS; j++) {
        be()->texture_release(&targets[j]);
        free(evref[j]);
        free(evout[j]);
        evref[j] = evout[j] = NULL;
    }
    be()->pool_fini(&inflight_pool);
}

// Streams first to first + n - 1 as one submission; its fence.
static uint64_t submit_streams(int first, int n)
{
    // Room for TARGETS handles, so n must not exceed 64, nor may first + n, which indexes
    // ev_stream.
    uint64_t handles[TARGETS];
    for (int i = 0; i < n; i++)
        handles[i] = (uint64_t)(uintptr_t)ev_stream[first + i];
    return be()->submit(handles, n);
}

int test_feedback_inflight(const DrawSet *d, const prog_t *program)
{
    if (make_targets(d, program))
        return 1;
    // Waiting after every submission keeps only one of these draws in flight, which makes its
    // result the reference.
    for (int j = 0; j < TARGETS; j++) {
        REQUIRE(submit_wait(ev_stream[j], LONG_WAIT_NS),
                "fence_wait of a reference feedback draw timed out");
        read_target(j, evref[j]);
    }
    // Taken after the reference round, so the copies made there do not count towards the in-flight
    // totals.
    SnapCounters before = snap_counters();
    submit_streams(0, HALF);
    // Only the second submission's fence is waited on; the readbacks below rely on the first half
    // being finished by then too.
    uint64_t second = submit_streams(HALF, HALF);
    REQUIRE(be()->fence_wait(second, LONG_WAIT_NS),
            "fence_wait of the in-flight feedback draws timed out");
    SnapCounters after = snap_counters();
    int differ = 0, first = -1;
    for (int j = 0; j < TARGETS; j++) {
        read_target(j, evout[j]);
        // Steps by one RGBA8 texel of 4 bytes, so differ counts texels over all targets, while
        // first keeps the lowest target with a difference.
        for (size_t i = 0; i < picture_bytes(j); i += 4)
            if (memcmp(evout[j] + i, evref[j] + i, 4)) {
                differ++;
                first = first < 0 ? j : first;
            }
    }
    unsigned long long skipped = after.snap_skipped - before.snap_skipped,
                       copied = after.fb_snap_draws - before.fb_snap_draws,
                       evicted = after.snap_evicted - before.snap_evicted,
                       busy = after.snap_evicted_busy - before.snap_evicted_busy;
    REQUIRE(skipped == 0, "%llu in-flight feedback draws were skipped for lack of a copy", skipped);
    REQUIRE(copied == TARGETS, "%llu of %d in-flight feedback draws copied their target", copied,
            TARGETS);
    // Without a dropped copy, equal pictures would say nothing about eviction under pending draws.
    // The busy count is only printed, not required.
    REQUIRE(evicted > 0,
            "no copy was dropped by the %d in-flight feedback draws: the eviction path did not run",
            TARGETS);
    REQUIRE(differ == 0,
            "in-flight feedback draws differ from their waited references in %d texels (first "
            "target %d)",
            differ, first);
    printf("probe-vkexec: in-flight feedback part passed (%d targets of %d to %d wide: %llu copies "
           "dropped, %llu of them while their last submission was not known finished; every draw "
           "equal to its waited reference)\n",
           TARGETS, width_of(0), width_of(TARGETS - 1), evicted, busy);
    release_targets();
    return 0;
}

// --- samples passed ----------------------------------------------------------------------------

// One stream (two draws with a transfer clear of out between them when out is given) counted
// from a reset to its report; the count, the passes it began in *passes, -1 on a time-out.
static long long counted(const DrawSet *d, const prog_t *program, const tex_t *out,
                         uint64_t *passes)
{
    NVNcounterData *report = (NVNcounterData *)(uintptr_t)(heap + SAMPLES_REPORT_OFF);
    // Zeroed before each run so that a count left by the previous run cannot pass for this one.
    memset(report, 0, sizeof *report);
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    put(&s, OP_RESET_COUNTER, p_reset_counter{NVN_COUNTER_TYPE_SAMPLES_PASSED});
    draw_prefix(&s, program, d->pool, d->color);
    // Uses fb_draw, which adds no END, because the clear, the second draw and the counter report
    // still have to follow in the same stream.
    fb_draw(&s, d->pool, VKP_SLOT_REF);
    if (out) {
        p_clear_tex c = {};
        // The clear goes to out, which the draws neither sample nor render into, so it splits the
        // pass without changing what the second draw covers.
        c.tex = out;
        c.r = NVNcopyRegion{0, 0, 0, W, H, 1};
        c.mask = 0xF;
        c.c.f[0] = c.c.f[1] = c.c.f[2] = 0.5f;
        c.c.f[3] = 1.0f;
        put(&s, OP_CLEAR_TEX, c);
        fb_draw(&s, d->pool, VKP_SLOT_REF);
    }
    put(&s, OP_REPORT_COUNTER,
        p_report_counter{NVN_COUNTER_TYPE_SAMPLES_PASSED, heap + SAMPLES_REPORT_OFF});
    put(&s, OP_END, NULL, 0);
    uint64_t before = vk_exec_frame.passes;
    // The overflow test comes first, so a stream with dropped records is never submitted; it gives
    // -1 just as a time-out does.
    if (s.overflow || !submit_wait(fb_stream, LONG_WAIT_NS))
        return -1;
    *passes = vk_exec_frame.passes - before;
    return (long long)report->counter;
}

int test_samples_restart(const DrawSet *d, const prog_t *program, const tex_t *out)
{
    static pool_t report_pool;
    report_pool = cpu_pool(heap + SAMPLES_REPORT_OFF, SAMPLES_REPORT_POOL_BYTES);
    REQUIRE(be()->pool_init(&report_pool), "pool_init of the samples-passed report");
    uint64_t passes_one = 0, passes_two = 0;
    long long one = counted(d, program, NULL, &passes_one);
    // After a failed first run the second is not submitted, and both failures end in the same
    // check.
    long long two = one < 0 ? -1 : counted(d, program, out, &passes_two);
    REQUIRE(one >= 0 && two >= 0, "fence_wait of the samples-passed draws timed out");
    // A zero count would let the doubling check below pass trivially, as 0 == 2 * 0.
    REQUIRE(one != 0, "one draw counted no samples passed");
    // Shows that the clear really split the pass; otherwise the doubled count would prove nothing
    // about a restart.
    REQUIRE(passes_two > passes_one,
            "the clear between the two draws began no render pass after the first (%llu passes "
            "with it, %llu without)",
            (unsigned long long)passes_two, (unsigned long long)passes_one);
    // Both draws use the same vertices and state, so if one passes 1000 samples, two must give
    // 2000; a count that lost the part before the restart would give 1000.
    REQUIRE(two == 2 * one,
            "two draws across a pass restart counted %llu samples passed, expected %llu (twice "
            "one draw)",
            (unsigned long long)two, (unsigned long long)(2 * one));
    printf("probe-vkexec: samples-passed part passed (%llu samples for one draw, %llu for two "
           "draws across a pass restart)\n",
           (unsigned long long)one, (unsigned long long)two);
    be()->pool_fini(&report_pool);
    return 0;
}
