// The replay path probe's feedback-loop and two-target checks, run by the draw part: a draw that
// samples the texture it renders into reads it as it was before the draw, through the replay's
// snapshot copies in both synchronisation modes; a draw into two colour targets writes the second
// and leaves the first as a one-target draw does.
#include <stdio.h>

#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_probe_internal.h"

enum { FEEDBACK_TRIES = 64, MRT_TRIES = 150 };

uint8_t fb_stream[8192];

static pool_t ref_pool, out_pool;
static tex_t ref, out, color1;
static uint8_t px_r[PICTURE_BYTES], px_c[PICTURE_BYTES], px_f[PICTURE_BYTES], px_o[PICTURE_BYTES],
    px_t[PICTURE_BYTES];

// The chosen pair: its position in the spread, the pairs tried, its copies and the copy-off
// differences.
typedef struct Chosen {
    prog_t *program;
    int index, tried;
    unsigned long long copies;
    int copy_off_differ;
} Chosen;

// A failed check of a step that answers -1 for failure.
static int failed(bool holds, const char *line)
{
    return probe_check(&tally, holds, "probe-vkexec: FAILED: %s", line) ? 0 : -1;
}

void fb_draw(Stream *s, const pool_t *pool, uint64_t handle)
{
    put_vbuf(s, pool->mem + D_FB_VERTICES, 768);
    uint64_t handles[8];
    for (auto &h : handles)
        h = handle;
    put_bind_tex(s, handles, 8);
    put(s, OP_DRAW, p_draw{NVN_DRAW_PRIMITIVE_TRIANGLES, 0, 6, 0, 0});
}

void fb_draw_body(Stream *s, const pool_t *pool, uint64_t handle)
{
    fb_draw(s, pool, handle);
    put(s, OP_END, NULL, 0);
}

// The feedback stream: a draw into target sampling the texture of the handle; 0 when its wait
// timed out (or the stream overflowed).
static int fb_run(const DrawSet *d, const prog_t *p, const tex_t *target, uint64_t handle)
{
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    draw_prefix(&s, p, d->pool, target);
    fb_draw_body(&s, d->pool, handle);
    return !s.overflow && submit_wait(fb_stream, LONG_WAIT_NS);
}

static int clear_ref(const DrawSet *d, const prog_t *p)
{
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    draw_prefix(&s, p, d->pool, &ref);
    put(&s, OP_END, NULL, 0);
    return submit_wait(fb_stream, LONG_WAIT_NS);
}

static int recolour_ref(void)
{
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    p_set_rt rt = {};
    rt.n = 1;
    rt.color[0] = &ref;
    put(&s, OP_BEGIN, NULL, 0);
    put(&s, OP_SET_RT, rt);
    p_clear_color c = {0, 0xF, {}};
    const float rgba[4] = {0.9f, 0.1f, 0.3f, 1.0f};
    memcpy(c.rgba, rgba, sizeof rgba);
    put(&s, OP_CLEAR_COLOR, c);
    put(&s, OP_END, NULL, 0);
    return submit_wait(fb_stream, LONG_WAIT_NS);
}

// The reference of pair p in px_r: out drawn sampling the cleared ref; then 1 when the same draw
// after ref changed colour gives another picture (the pair uses what it samples), 0 when not,
// -1 when a wait timed out.
static int uses_what_it_samples(const DrawSet *d, const prog_t *p)
{
    int done = clear_ref(d, p) && fb_run(d, p, &out, VKP_SLOT_REF);
    if (done)
        read_back(&out, px_r);
    done = done && recolour_ref() && fb_run(d, p, &out, VKP_SLOT_REF);
    if (failed(done, "fence_wait of the feedback part's reference timed out"))
        return -1;
    read_back(&out, px_t);
    return texels_differ(px_t, px_r) != 0;
}

// The draw into color sampling color itself, once with the copy and once without; 0 when it took
// no copy, -1 when a wait timed out.
static int samples_itself(const DrawSet *d, const prog_t *p, Chosen *ch)
{
    uint64_t before = vk_exec_frame.fb_snap_draws;
    if (failed(fb_run(d, p, d->color, VKP_SLOT_COLOR), "fence_wait of the feedback draw timed out"))
        return -1;
    if (vk_exec_frame.fb_snap_draws == before)
        return 0;
    ch->copies = vk_exec_frame.fb_snap_draws - before;
    read_back(d->color, px_c);
    vk_exec_snap_mode(0, -1);
    int done = fb_run(d, p, d->color, VKP_SLOT_COLOR);
    vk_exec_snap_mode(2, -1);
    if (failed(done, "fence_wait of the feedback part's variants timed out"))
        return -1;
    read_back(d->color, px_o);
    return 1;
}

// The first pair of the spread that uses what it samples and takes a copy when it samples its
// own target.
static int choose_pair(const DrawSet *d, Chosen *ch)
{
    const DrawCensus *c = d->census;
    int tries = dr_tries(c->npairs, FEEDBACK_TRIES);
    for (int k = 0; k < tries; k++) {
        prog_t *p = pair_prog(c, &c->pairs[dr_spread(k, c->npairs, FEEDBACK_TRIES)]);
        if (!p)
            return 1;
        int uses = uses_what_it_samples(d, p);
        if (uses < 0)
            return 1;
        ch->tried++;
        int took = uses ? samples_itself(d, p, ch) : 0;
        if (took < 0)
            return 1;
        if (took) {
            ch->program = p;
            ch->index = k;
            return 0;
        }
        dr_prog_free(p);
    }
    REQUIRE(false,
            "none of %d census pairs both sampled the target it writes and used what it sampled",
            ch->tried);
    return 1;
}

static int fb_targets(const DrawSet *d)
{
    ref_pool = cpu_pool(heap + FB_REF_POOL_OFF, FB_POOL_BYTES);
    out_pool = cpu_pool(heap + FB_OUT_POOL_OFF, FB_POOL_BYTES);
    REQUIRE(be()->pool_init(&ref_pool) && be()->pool_init(&out_pool),
            "pool_init of the feedback part's targets");
    init_tex(&ref, &ref_pool, 0, NVN_FORMAT_RGBA8);
    init_tex(&out, &out_pool, 0, NVN_FORMAT_RGBA8);
    REQUIRE(ref.L.size <= FB_POOL_BYTES && out.L.size <= FB_POOL_BYTES,
            "feedback part's targets exceed their pools");
    vk_texture_register(VKP_SLOT_COLOR, d->color, NULL);
    vk_texture_register(VKP_SLOT_REF, &ref, NULL);
    static const float two_triangles[6][2] = {{-0.8f, -0.8f}, {0.8f, -0.8f}, {0.0f, 0.8f},
                                              {-0.6f, -0.6f}, {0.9f, -0.5f}, {0.1f, 0.9f}};
    put_vertices(d->pool->mem + D_FB_VERTICES, two_triangles, 6);
    return 0;
}

// The chosen pair's draw equals the reference with narrow and with full synchronisation, and no
// feedback draw went without its copy.
static int feedback_exact(const DrawSet *d, Chosen *ch)
{
    int differ = texels_differ(px_c, px_r);
    REQUIRE(differ == 0,
            "feedback draw of pair %d: %d of %d texels differ from the reference (the draw did "
            "not read the target as it was before the draw)",
            ch->index, differ, TEXELS);
    vk_exec_snap_mode(2, 0);
    REQUIRE(fb_run(d, ch->program, d->color, VKP_SLOT_COLOR),
            "fence_wait of the feedback part's variants timed out");
    read_back(d->color, px_f);
    differ = texels_differ(px_f, px_c);
    REQUIRE(differ == 0, "feedback draw: narrow and full sync differ in %d texels", differ);
    ch->copy_off_differ = texels_differ(px_o, px_r);
    unsigned long long skipped = vk_exec_frame.snap_skipped;
    REQUIRE(skipped == 0, "%llu feedback draws were skipped for lack of a copy", skipped);
    return 0;
}

// A stream of one BIND_TEX and END, without BEGIN.
static int fb_unbind(void)
{
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    const uint64_t none[8] = {};
    put_bind_tex(&s, none, 8);
    put(&s, OP_END, NULL, 0);
    REQUIRE(submit_wait(fb_stream, LONG_WAIT_NS),
            "fence_wait of the unbind of the feedback part's textures timed out");
    return 0;
}

int test_feedback(const DrawSet *d)
{
    if (fb_targets(d))
        return 1;
    int on = 0, narrow = 0;
    vk_exec_snap_mode_get(&on, &narrow);
    vk_exec_snap_mode(2, 1);
    Chosen ch = {};
    if (choose_pair(d, &ch) || feedback_exact(d, &ch) || test_feedback_inflight(d, ch.program) ||
        test_samples_restart(d, ch.program, &out))
        return 1;
    vk_exec_snap_mode(on, narrow);
    if (fb_unbind())
        return 1;
    printf("probe-vkexec: feedback part passed (pair %d of %d tried: %llu copies in its draw, %d "
           "of %d texels equal the reference in both sync modes; with the copy off %d texels "
           "differ from it (0 where this GPU's live reads show no same-draw writes); 0 "
           "skipped)\n",
           ch.index, ch.tried, ch.copies, TEXELS, TEXELS, ch.copy_off_differ);
    dr_prog_free(ch.program);
    be()->texture_release(&ref);
    be()->texture_release(&out);
    be()->pool_fini(&ref_pool);
    be()->pool_fini(&out_pool);
    return 0;
}

// --- two targets -------------------------------------------------------------------------------

static int mrt_draw(const DrawSet *d, const prog_t *p, const tex_t *second, const char *what)
{
    Stream s = stream_on(fb_stream, sizeof fb_stream);
    draw_prefix_rt(&s, p, d->pool, d->color, second);
    put(&s, OP_DRAW, p_draw{NVN_DRAW_PRIMITIVE_TRIANGLES, 0, 3, 0, 0});
    put(&s, OP_END, NULL, 0);
    REQUIRE(!s.overflow, "draw op stream overflow");
    REQUIRE(submit_wait(fb_stream, LONG_WAIT_NS), "fence_wait of the %s draw timed out", what);
    return 0;
}

int test_mrt(const DrawSet *d)
{
    init_tex(&color1, d->pool, D_COLOR1, NVN_FORMAT_RGBA8);
    REQUIRE(color1.L.size <= D_VERTICES - D_COLOR1, "second colour target exceeds its pool slot");
    const DrawCensus *c = d->census;
    int tries = dr_tries(c->npairs, MRT_TRIES), tried = 0, written = 0, k = 0, first_differ = 0;
    for (; k < tries && !written; k++) {
        prog_t *p = pair_prog(c, &c->pairs[dr_spread(k, c->npairs, MRT_TRIES)]);
        if (!p || mrt_draw(d, p, &color1, "two-target"))
            return 1;
        tried++;
        read_back(d->color, px_c);
        read_back(&color1, px_t);
        written = texels_not(px_t, CLEARED_TEXEL);
        if (written) {
            if (mrt_draw(d, p, NULL, "one-target"))
                return 1;
            read_back(d->color, px_f);
            first_differ = texels_differ(px_c, px_f);
        }
        dr_prog_free(p);
    }
    REQUIRE(written, "none of %d census pairs wrote a second colour target", tried);
    REQUIRE(first_differ == 0,
            "two-target draw: %d of %d texels of the first target differ from the one-target draw",
            first_differ, TEXELS);
    be()->texture_release(&color1);
    printf("probe-vkexec: mrt part passed (census pair %d of %d tried wrote %d of %d texels of the "
           "second colour target; the first target equals the one-target draw texel for "
           "texel)\n",
           k - 1, tried, written, TEXELS);
    return 0;
}
