// The replay of binding, draw and dispatch ops: what each op does to the replay record, the order
// in which a draw is prepared (shaders, pass, pipeline, dynamic state, descriptors, vertex
// buffers), and the Vulkan commands of non-indexed draws and dispatches. Indexed draws and the
// vertex streams are in vk_exec_draw_vertex.cpp, the command buffer's resources in
// vk_exec_cbres.cpp.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_usnap.h"

enum {
    PRIM_LINE_LOOP = 2,
    PRIM_QUADS = 7,
    SPLIT_MAX_VERTICES = 67,
    FULLSCREEN_BUDGET_MS = 50,
    WAIT_DETERMINISTIC_MS = 600000,
    WAIT_ONE_SHOT_MS = 30000,
    WAIT_LOG_MAX = 200,
    PERF_SHADER_SKIP = 4, // a draw skipped while its shader translates
    PERF_SHADER_WAIT = 6, // a draw waited for its shader or pipeline
};

VkExecNote update_notes[VK_EXEC_NOTES];
DrawBound draw_bound;
const GfxShader *draw_vs;

static int deterministic;
static uint8_t warned[WARN_KEYS];

// The pipeline-skip mode, the pipeline memo and the frame's full-screen wait budget.
static struct {
    int read;
    int skip_mode; // 0 strict, 1 recent targets, 2 also full-screen draws
    int memo_on;
    VkPipeState memo_state;
    VkPipeInfo *memo_info;
    VkPipeline memo_pipe;
    int memo_valid;
    // The last recorded draw: its replay record and the op it was.
    const VkExec *last_ex;
    uint64_t last_ops;
    uint64_t budget_frame;
    double budget_left_ms;
    int waits_logged;
} pl;

void warn_once(int key, const char *fmt, ...)
{
    if (key < 0 || key >= WARN_KEYS)
        return;
    va_list ap;
    va_start(ap, fmt);
    vk_exec_vwarn_once(&warned[key], fmt, ap);
    va_end(ap);
}

void warn_once_reset(void)
{
    for (int k = 0; k < WARN_KEYS; k++)
        __atomic_store_n(&warned[k], 0, __ATOMIC_RELAXED);
}

void vk_exec_deterministic(int on)
{
    deterministic = on != 0;
}

// What a draw's preparation reads outside the replay record: guest memory and its uniform
// snapshots, the texture slots and registry, the samplers and NVN's depth mode. Every field is
// 64 bits wide, so that comparing a stamp just filled reads each field as it was stored (two
// 32-bit fields compared as one 64-bit load cannot be forwarded from their two stores).
typedef struct World {
    uint64_t mem, usnap, slots, epoch, samplers, depth_minus_w;
} World;

static void world_now(World *w)
{
    w->mem = vk_mem_gen();
    w->usnap = vk_usnap_gen();
    w->slots = vk_texture_slots_gen();
    w->epoch = vk_texture_epoch();
    w->samplers = vk_sampler_gen();
    w->depth_minus_w = nvn_depth_minus_w() != 0;
}

static int same_world(const World &a, const World &b)
{
    return a.mem == b.mem && a.usnap == b.usnap && a.slots == b.slots && a.epoch == b.epoch &&
           a.samplers == b.samplers && a.depth_minus_w == b.depth_minus_w;
}

// The last prepared draw, when a draw right after it can be recorded with what it bound: its
// command buffer, program, shaders, pipeline and pipeline information, its own fields and the
// world it was prepared in.
static struct {
    int ok;
    uint64_t fence, serial;
    VkCommandBuffer cb;
    VkPipeline pipe;
    const VkPipeInfo *info;
    const GfxShader *vs;
    uint32_t prim, restart, binst;
    World world;
} rp;

void draw_bound_clear(void)
{
    draw_bound = DrawBound{};
    pl.memo_valid = 0;
    pl.last_ex = nullptr;
    rp.ok = 0;
    vertex_cache_clear();
    bind_state_clear();
}

void vk_exec_draw_new_cb(VkExec *)
{
    draw_bound_clear();
}

void draw_counted(void)
{
    vk_exec_frame.draws++;
}

static void skipped(void)
{
    __atomic_fetch_add(&gfx_counters.draws_skipped, 1, __ATOMIC_RELAXED);
}

// --- binding ops ---

static void op_bind_state(VkExec *ex, uint32_t, const void *payload)
{
    const p_bind_state *p = (const p_bind_state *)payload;
    switch (p->kind) {
    case 0: {
        uint64_t b;
        memcpy(&b, p->bytes, sizeof b);
        memcpy(&ex->pipe.blend[(b >> BLEND_TARGET) & 7], &b, sizeof b);
        break;
    }
    case 1:
        memcpy(&ex->pipe.color, p->bytes, sizeof ex->pipe.color);
        break;
    case 2:
        memcpy(&ex->pipe.chmask, p->bytes, sizeof ex->pipe.chmask);
        break;
    case 3:
        memcpy(&ex->pipe.ms, p->bytes, sizeof ex->pipe.ms);
        break;
    case 4:
        memcpy(&ex->pipe.poly, p->bytes, sizeof ex->pipe.poly);
        break;
    case 5:
        memcpy(&ex->pipe.ds, p->bytes, sizeof ex->pipe.ds);
        break;
    case 6:
        memcpy(&ex->point_size, p->bytes, sizeof ex->point_size);
        break;
    default:
        break;
    }
}

static int vrange_ok(int32_t first, int32_t n)
{
    return first >= 0 && n >= 0 && first + n <= 16;
}

static void op_bind_vattr(VkExec *ex, uint32_t, const void *payload)
{
    const p_bind_vattr *p = (const p_bind_vattr *)payload;
    if (!vrange_ok(p->first, p->n))
        return;
    memset(ex->pipe.vattr, 0, sizeof ex->pipe.vattr);
    memcpy(&ex->pipe.vattr[p->first], p->st, (size_t)p->n * sizeof p->st[0]);
}

static void op_bind_vstream(VkExec *ex, uint32_t, const void *payload)
{
    const p_bind_vstream *p = (const p_bind_vstream *)payload;
    if (!vrange_ok(p->first, p->n))
        return;
    memset(ex->pipe.vstream, 0, sizeof ex->pipe.vstream);
    memcpy(&ex->pipe.vstream[p->first], p->st, (size_t)p->n * sizeof p->st[0]);
}

static void op_bind_vbuf(VkExec *ex, uint32_t, const void *payload)
{
    const p_bind_vbuf *p = (const p_bind_vbuf *)payload;
    if (!vrange_ok(p->first, p->n))
        return;
    for (int i = 0; i < p->n; i++)
        ex->vbuf[p->first + i] = {p->r[i].address, p->r[i].size};
    vbuf_serial++;
}

// OP_BIND_UBO and OP_BIND_SSBO.
static void op_bind_buf(VkExec *ex, uint32_t op, const void *payload)
{
    const p_bind_buf *p = (const p_bind_buf *)payload;
    uint32_t slots = op == OP_BIND_UBO ? 18 : 16;
    if ((uint32_t)p->stage <= 5 && (uint32_t)p->index < slots) {
        VkExecRange *r =
            op == OP_BIND_UBO ? &ex->ubo[p->stage][p->index] : &ex->ssbo[p->stage][p->index];
        *r = {p->addr, p->size};
    }
    ex->bind_gen++;
}

static void draw_repeat_across(VkExec *ex, uint64_t bind_gen_before);

// OP_BIND_TEX, OP_BIND_SAMP and OP_BIND_IMG.
static void op_bind_handles(VkExec *ex, uint32_t op, const void *payload)
{
    const p_bind_handles *p = (const p_bind_handles *)payload;
    uint64_t bind_gen = ex->bind_gen;
    int slots = op == OP_BIND_IMG ? 32 : 128;
    if (p->first >= 0 && (uint32_t)p->stage <= 5 && (uint32_t)p->n <= 32 &&
        p->first + p->n <= slots) {
        uint64_t *to = op == OP_BIND_TEX    ? ex->tex[p->stage]
                       : op == OP_BIND_SAMP ? ex->samp[p->stage]
                                            : ex->img[p->stage];
        memcpy(to + p->first, p->h, (size_t)p->n * sizeof p->h[0]);
    } else {
        warn_once(WARN_BIND_RANGE,
                  "a bind of %d handles at %d of stage %d is out of range: ignored", p->n, p->first,
                  p->stage);
    }
    if (op != OP_BIND_SAMP) {
        ex->tex_serial++;
        ex->bind_gen++;
    }
    // Draws read the handles of the vertex and fragment stages alone.
    if ((uint32_t)p->stage > 1)
        draw_repeat_across(ex, bind_gen);
}

// Notes the bytes an UpdateUniformBuffer wrote, for the constant banks of later draws of the
// same command buffer.
static void update_note(VkExec *ex, uint64_t dst, uint64_t size, const void *data)
{
    if (ex->notes_fence != ex->fence || !ex->notes) {
        ex->notes = update_notes;
        ex->notes_fence = ex->fence;
        ex->nnotes = 0;
    }
    update_notes[ex->nnotes & (VK_EXEC_NOTES - 1)] = {dst, dst + size, (const uint8_t *)data};
    ex->nnotes++;
}

// --- OP_UPDATE_UB ---

static void op_update_ub(VkExec *ex, uint32_t, const void *payload)
{
    const p_update_ub *p = (const p_update_ub *)payload;
    if (!p->size)
        return;
    VkMemSpan sp;
    if (!vk_mem_resolve(p->dst, p->size, &sp)) {
        warn_once(WARN_UB_UNBACKED, "UpdateUniformBuffer to %#llx is not backed: dropped",
                  (unsigned long long)p->dst);
        return;
    }
    cb_res(ex);
    vk_exec_barrier(ex);
    VkBuffer src;
    VkDeviceSize off;
    memcpy(scratch(ex, p->size, &src, &off), p->data, p->size);
    if (vk_mirror_on && sp.pool)
        vk_mem_pick(&sp, p->size);
    VkBufferCopy region = {off, sp.offset, p->size};
    rc_vkCmdCopyBuffer(ex->cb, src, sp.buffer, 1, &region);
    ex->recorded++;
    vk_mem_gpu_wrote(&sp, p->size);
    vk_usnap_drop(p->dst, p->size);
    vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, p->size);
    note_written(ex, p->dst, p->size);
    update_note(ex, p->dst, p->size, p->data);
}

// --- draw preparation ---

static void skip_mode_read(void)
{
    pl.read = 1;
    const char *v = cfg_value("ZYQ_PIPE_SKIP");
    pl.skip_mode = 1;
    if (v && (!strcmp(v, "strict") || !strcmp(v, "0")))
        pl.skip_mode = 0;
    else if (v && (!strcmp(v, "fullscreen") || !strcmp(v, "2")))
        pl.skip_mode = 2;
    static const char *const told[] = {
        "only draws into per-frame passes (ZYQ_PIPE_SKIP=strict)",
        "draws into passes with a target the previous frame rendered",
        "those and full-screen draws (ZYQ_PIPE_SKIP=fullscreen)",
    };
    rt_log("vk_exec: draws skipped while their pipeline builds: %s", told[pl.skip_mode]);
    pl.memo_on = cfg_bool("ZYQ_PIPE_MEMO");
}

// Opens the pass the draw renders into; a pass without attachments grows to the size it needs.
static void draw_pass(VkExec *ex)
{
    if (ex->pass_noatt) {
        uint32_t w = 0, h = 0;
        vk_exec_noatt_dims(ex, &w, &h);
        if (ex->in_pass && (ex->pass_w < w || ex->pass_h < h))
            vk_exec_pass_end(ex);
    }
    if (!ex->in_pass) {
        if (ex->pass_noatt)
            ex->rt_resolved = 0;
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT | VK_EXEC_DIRTY_SCISSOR;
    }
    vk_exec_pass_begin(ex);
}

// The milliseconds the draw may wait for its pipeline.
static uint32_t wait_budget(VkExec *ex, int one_shot, uint32_t count, const VkRect2D &sc)
{
    if (deterministic)
        return WAIT_DETERMINISTIC_MS;
    if (one_shot)
        return WAIT_ONE_SHOT_MS;
    uint64_t area = (uint64_t)sc.extent.width * sc.extent.height;
    if (pl.skip_mode >= 2 || count >= 7 || 2 * area < (uint64_t)ex->pass_w * ex->pass_h)
        return 0;
    uint64_t frame = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    if (pl.budget_frame != frame + 1) {
        pl.budget_frame = frame + 1;
        pl.budget_left_ms = FULLSCREEN_BUDGET_MS;
    }
    return pl.budget_left_ms > 0 ? (uint32_t)pl.budget_left_ms : 0;
}

static void wait_log(VkExec *ex, double ms, const char *label, int building, uint32_t count)
{
    if (ms < 2.0 || !label || pl.waits_logged >= WAIT_LOG_MAX)
        return;
    pl.waits_logged++;
    char targets[512];
    vk_exec_targets_describe(ex, targets, sizeof targets);
    rt_log("vk_exec: frame %llu: a draw waited %.1f ms for its pipeline (%s%s): %u vertices, "
           "pass %ux%u, %s",
           (unsigned long long)(__atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1), ms,
           label, building ? ", skipped after all" : "", count, ex->pass_w, ex->pass_h, targets);
}

// The pipeline of the state: from the memo (*memo_hit), or looked up within the wait budget.
static VkPipeline draw_pipeline(VkExec *ex, const VkPipeState *s, int one_shot, uint32_t count,
                                const VkRect2D &sc, VkPipeInfo **info, int *memo_hit)
{
    *memo_hit = pl.memo_on && pl.memo_valid && !memcmp(&pl.memo_state, s, sizeof *s);
    if (*memo_hit) {
        *info = pl.memo_info;
        return pl.memo_pipe;
    }
    uint32_t wait = wait_budget(ex, one_shot, count, sc);
    const char *label = one_shot ? "one-shot, shader" : wait ? "full-screen" : nullptr;
    int budgeted = !deterministic && !one_shot && wait;
    int pending = 0;
    uint64_t t0 = plat_now_ns();
    VkPipeline p = vk_pipeline_graphics_async(s, info, &pending, wait);
    if (!p && pending && !one_shot && !deterministic &&
        !vk_exec_targets_recent(ex, pl.skip_mode > 0)) {
        perf_count(PERF_SHADER_WAIT);
        p = vk_pipeline_graphics_async(s, info, &pending, WAIT_ONE_SHOT_MS);
        label = "one-shot";
    }
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    if (budgeted)
        pl.budget_left_ms -= ms;
    wait_log(ex, ms, label, pending, count);
    if (pending) {
        skipped();
        return VK_NULL_HANDLE;
    }
    if (!p || !*info) {
        warn_once(WARN_PIPELINE, "a graphics pipeline could not be created: draws with it are "
                                 "skipped");
        skipped();
        return VK_NULL_HANDLE;
    }
    pl.memo_state = *s;
    pl.memo_info = *info;
    pl.memo_pipe = p;
    pl.memo_valid = 1;
    return p;
}

static void fixed_function(VkExec *ex)
{
    VkCommandBuffer cb = ex->cb;
    uint32_t d = ex->dirty;
    if (d & VK_EXEC_DIRTY_VIEWPORT) {
        float x = 0, y = 0, w = (float)ex->pass_w, h = (float)ex->pass_h;
        if (ex->has_vp) {
            x = ex->vp[0][0];
            y = ex->vp[0][1];
            w = ex->vp[0][2];
            h = ex->vp[0][3];
        }
        h = h > 1.0f ? h : 1.0f;
        VkViewport v = {x, y + h, w > 1.0f ? w : 1.0f, -h, ex->depth_range[0], ex->depth_range[1]};
        rc_vkCmdSetViewportWithCount(cb, 1, &v);
        ex->recorded++;
    }
    if (d & (VK_EXEC_DIRTY_VIEWPORT | VK_EXEC_DIRTY_SCISSOR)) {
        VkRect2D sc = vk_exec_scissor(ex);
        rc_vkCmdSetScissorWithCount(cb, 1, &sc);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_DEPTH_BIAS) {
        rc_vkCmdSetDepthBias(cb, ex->poly_offset.units, ex->poly_offset.clamp,
                             ex->poly_offset.factor);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_BLEND) {
        rc_vkCmdSetBlendConstants(cb, ex->blend_color);
        ex->recorded++;
    }
    if (d & VK_EXEC_DIRTY_STENCIL) {
        for (int face = 0; face < 2; face++) {
            VkStencilFaceFlags f = face ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT;
            rc_vkCmdSetStencilCompareMask(cb, f, ex->st_vmask[face]);
            rc_vkCmdSetStencilWriteMask(cb, f, ex->st_wmask[face]);
            rc_vkCmdSetStencilReference(cb, f, ex->st_ref[face]);
        }
        ex->recorded += 6;
    }
    ex->dirty = 0;
}

// --- repeat statistics ---

// What the draw binds, compared with the previous draw's (ZYQ_BIND_STATS).
typedef struct DrawKey {
    const prog_t *prog;
    VkPipeState state;
    uint64_t tex[2][128], img[2][32];
    const VkPipeInfo *info;
    VkExecRange ubo[2][18], ssbo[2][16];
    float vp[6];
    float point_size;
} DrawKey;

static void repeat_stats(const VkExec *ex, const VkPipeState *s, const VkPipeInfo *info)
{
    static DrawKey last;
    if (!bind_stats_on())
        return;
    DrawKey k;
    memset(&k, 0, sizeof k);
    k.prog = ex->prog;
    k.state = *s;
    for (int i = 0; i < 2; i++) {
        int st = i ? 1 : 0; // the bindings of NVN's vertex and fragment stages
        memcpy(k.tex[i], ex->tex[st], sizeof k.tex[i]);
        memcpy(k.img[i], ex->img[st], sizeof k.img[i]);
        memcpy(k.ubo[i], ex->ubo[st], sizeof k.ubo[i]);
        memcpy(k.ssbo[i], ex->ssbo[st], sizeof k.ssbo[i]);
    }
    k.info = info;
    memcpy(k.vp, ex->vp[0], sizeof k.vp);
    k.point_size = ex->point_size;
    if (k.prog == last.prog && !memcmp(&k.state, &last.state, sizeof k.state) &&
        !memcmp(k.tex, last.tex, sizeof k.tex) && !memcmp(k.img, last.img, sizeof k.img)) {
        bind_stats.same_prog++;
        if (!memcmp(&k, &last, sizeof k))
            bind_stats.same_all++;
    }
    last = k;
}

// The vertex and fragment shaders of the draw; 0 when it is skipped. A draw that had to wait for
// a translation is one-shot, and so is every draw while transform feedback is active.
static int shaders_of_draw(VkExec *ex, GfxShader **vs, GfxShader **fs, int *one_shot, int repeat)
{
    int has_fs = 0, vpend = 0, fpend = 0;
    if (!repeat || !shader_memo_again(ex, vs, fs, &has_fs))
        shader_memo(ex, vs, fs, &has_fs, &vpend, &fpend);
    const uint8_t *ctl, *code;
    uint32_t len;
    if (!*vs && !vpend && !find_stage(ex->prog, 0, &ctl, &code, &len)) {
        warn_once(WARN_NO_VERTEX, "a draw with a program that has no vertex stage is skipped");
        return 0;
    }
    *one_shot = ex->xfb_active;
    if (vpend || fpend) {
        if (!ex->xfb_active && !deterministic && vk_exec_targets_recent(ex, pl.skip_mode > 0)) {
            perf_count(PERF_SHADER_SKIP);
            return 0;
        }
        perf_count(PERF_SHADER_WAIT);
        int present = 0;
        if (vpend)
            *vs = shader_for(ex, 0, &present, nullptr, 1);
        if (fpend)
            *fs = shader_for(ex, 1, &present, nullptr, 1);
        *one_shot = 1;
    }
    return *vs && (*fs || !has_fs);
}

// The fields of the pipeline state that a draw sets itself, from its shaders, feedback mask,
// primitive and restart flag; the rest is the record's.
static void draw_fields_into(const VkPipeState *from, VkPipeState *to)
{
    to->vs = from->vs;
    to->fs = from->fs;
    to->feedback = from->feedback;
    to->prim = from->prim;
    to->depth_minus_w = from->depth_minus_w;
    to->y_flip = from->y_flip;
    to->prim_restart = from->prim_restart;
}

static int same_draw_fields(const VkPipeState *a, const VkPipeState *b)
{
    return a->vs == b->vs && a->fs == b->fs && a->feedback == b->feedback && a->prim == b->prim &&
           a->depth_minus_w == b->depth_minus_w && a->y_flip == b->y_flip &&
           a->prim_restart == b->prim_restart;
}

// A draw right after the last prepared one, no op between (but binds of handles no draw reads),
// in a world that did not change: the shader memo, the pipeline memo, the dynamic state, the
// feedback step, the descriptor build skip and the vertex-buffer cache would all give what that
// draw got, so only the skip's census and the occlusion count remain. 0 when anything differs,
// with nothing done.
static int draw_again(VkExec *ex, uint32_t prim, int restart)
{
    if (!rp.ok || rp.prim != prim || rp.restart != (uint32_t)(restart != 0) ||
        rp.binst != ex->c0_binst || rp.fence != ex->fence || rp.cb != ex->cb || ex->dirty ||
        ex->xfb_active || vk_dump_armed || draw_bound.graphics != rp.pipe ||
        !draw_bound.dyn_valid || ex->prog->serial != rp.serial)
        return 0;
    World w;
    world_now(&w);
    if (!same_world(w, rp.world) || !bind_again(ex, rp.info))
        return 0;
    draw_vs = rp.vs;
    vk_exec_oq_draw(ex);
    pl.last_ops = ex->ops;
    return 1;
}

// Keeps the draw just prepared for draw_again when its repeat needs none of the lookups: every
// memo on and holding its shaders and pipeline, no transform feedback or one-shot wait, a pass
// with attachments, and a feedback step that found nothing to do.
static void keep_for_again(VkExec *ex, const GfxShader *vs, const GfxShader *fs, VkPipeline p,
                           const VkPipeInfo *info, int one_shot, int feedback, uint32_t prim,
                           int restart)
{
    GfxShader *mvs, *mfs;
    int has_fs;
    rp.ok = pl.memo_on && pl.memo_valid && pl.memo_pipe == p && !one_shot && !ex->xfb_active &&
            !ex->pass_noatt && (!feedback || draw_feedback_quiet(ex)) &&
            shader_memo_again(ex, &mvs, &mfs, &has_fs) && mvs == vs && mfs == fs;
    if (!rp.ok)
        return;
    rp.fence = ex->fence;
    rp.serial = ex->prog->serial;
    rp.cb = ex->cb;
    rp.pipe = p;
    rp.info = info;
    rp.vs = vs;
    rp.prim = prim;
    rp.restart = restart != 0;
    rp.binst = ex->c0_binst;
    world_now(&rp.world);
}

// An op that changes nothing a draw reads, right after the last prepared draw (or another such
// op): the next draw still follows that draw as if no op came between.
static void draw_repeat_across(VkExec *ex, uint64_t bind_gen_before)
{
    if (ex != pl.last_ex || ex->ops != pl.last_ops + 1)
        return;
    pl.last_ops = ex->ops;
    bind_gen_moved_aside(ex, bind_gen_before);
}

// The whole preparation of a draw that is no repeat of the last: out of line, so that a repeat
// does not pay for its frame.
static __attribute__((noinline)) int prepare_draw_full(VkExec *ex, uint32_t prim, uint32_t count,
                                                       int restart)
{
    rp.ok = 0;
    cb_res(ex);
    dummies_init();
    int in_pass = ex->in_pass;
    draw_pass(ex);
    VkRect2D sc = vk_exec_scissor(ex);
    if ((!sc.extent.width || !sc.extent.height) && !ex->xfb_active)
        return 0;
    if (!ex->prog) {
        warn_once(WARN_NO_PROGRAM, "a draw without a bound program is skipped");
        return 0;
    }
    // A draw right after the last recorded one in the same pass, no op between, finds the record
    // as that draw left it (a pass opening resolves the targets into the state again): the same
    // shaders while the memo holds, and the same state but for what the draw brings itself.
    int repeat = in_pass && ex == pl.last_ex && ex->ops == pl.last_ops + 1;
    GfxShader *vs, *fs;
    int one_shot = 0;
    if (!shaders_of_draw(ex, &vs, &fs, &one_shot, repeat))
        return 0;
    uint32_t fbl = 0;
    int feedback = fs && vk_ctx()->feedback && ex->in_pass;
    if (feedback && !draw_feedback(ex, fs, &ex->pipe, &fbl))
        return 0;
    VkPipeState own;
    own.vs = vs;
    own.fs = fs;
    own.feedback = (uint8_t)(((fbl & 0xFF) ? 1 : 0) | ((fbl & 0x100) ? 2 : 0));
    own.prim = (uint8_t)prim;
    own.depth_minus_w = nvn_depth_minus_w() != 0;
    own.y_flip = 1;
    own.prim_restart = (uint8_t)(restart != 0);
    draw_vs = vs;
    VkPipeInfo *info = nullptr;
    int memo_hit = 0;
    VkPipeline p;
    const VkPipeState *s = &own;
    if (repeat && pl.memo_on && pl.memo_valid && same_draw_fields(&pl.memo_state, &own)) {
        // The memo holds the last draw's state, built from the same record.
        s = &pl.memo_state;
        info = pl.memo_info;
        p = pl.memo_pipe;
        memo_hit = 1;
    } else {
        VkPipeState fields; // the draw's own fields alone
        draw_fields_into(&own, &fields);
        own = ex->pipe;
        draw_fields_into(&fields, &own);
        p = draw_pipeline(ex, &own, one_shot, count, sc, &info, &memo_hit);
    }
    if (!p)
        return 0;
    if (p != draw_bound.graphics) {
        rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        ex->recorded++;
        draw_bound.graphics = p;
        draw_bound.dyn_valid = 0;
    }
    // The memo's state is the one the last successful draw gave the dynamic-state recorder, so
    // a memo hit with valid dynamic state needs no second comparison.
    if (!draw_bound.dyn_valid || (!memo_hit && memcmp(&draw_bound.dyn, s, sizeof *s))) {
        vk_pipeline_set_dynamic(ex->cb, s);
        ex->recorded++;
        draw_bound.dyn = *s;
        draw_bound.dyn_valid = 1;
    }
    fixed_function(ex);
    repeat_stats(ex, s, info);
    bind_resources(ex, info);
    if (feedback)
        draw_feedback_record(ex, s, fbl);
    bind_vertex_buffers(ex);
    vk_exec_oq_draw(ex);
    if (vk_dump_armed)
        vk_dump_draw(ex, s, p, info);
    pl.last_ex = ex;
    pl.last_ops = ex->ops;
    keep_for_again(ex, vs, fs, p, info, one_shot, feedback, prim, restart);
    return 1;
}

int prepare_draw(VkExec *ex, uint32_t prim, uint32_t count, int restart)
{
    if (!pl.read)
        skip_mode_read();
    ex->glow_prim = (int)prim;
    if (ex->fsr3_armed == VK_FSR3_UPSCALE)
        vk_exec_pass_end(ex);
    if (ex->render_disabled)
        return 0;
    if (ex->in_pass && ex == pl.last_ex && ex->ops == pl.last_ops + 1 &&
        draw_again(ex, prim, restart))
        return 1;
    return prepare_draw_full(ex, prim, count, restart);
}

// --- non-indexed draws ---

// The 32-bit index list of a quad or line-loop draw of count vertices from first, made by
// list into transient memory, and drawn.
static void draw_list(VkExec *ex, const p_draw *p, uint32_t room,
                      uint32_t (*list)(uint32_t first, uint32_t count, uint32_t *out),
                      uint32_t instances)
{
    uint32_t *idx = (uint32_t *)index_room(ex, (VkDeviceSize)room * 4, 1);
    uint32_t n = list((uint32_t)p->first, (uint32_t)p->count, idx);
    rc_vkCmdDrawIndexed(ex->cb, n, instances, 0, 0, (uint32_t)p->base_instance);
    ex->recorded++;
}

static void op_draw(VkExec *ex, uint32_t, const void *payload)
{
    const p_draw *p = (const p_draw *)payload;
    ex->c0_binst = (uint32_t)p->base_instance;
    if (p->count < 1)
        return;
    if (ex->xfb_active && !xfb_draw_allowed(p->prim, 0))
        return;
    if (!prepare_draw(ex, (uint32_t)p->prim, (uint32_t)p->count, 0))
        return;
    draw_counted();
    uint32_t inst = p->instances > 1 ? (uint32_t)p->instances : 1;
    if (ex->xfb_active) {
        xfb_draw(ex, p, inst);
        return;
    }
    uint32_t count = (uint32_t)p->count, first = (uint32_t)p->first;
    if (p->prim == PRIM_QUADS && count >= 4 && count <= SPLIT_MAX_VERTICES) {
        uint32_t corners[64];
        uint32_t quads = count / 4;
        for (uint32_t i = 0; i < quads * 4; i++)
            corners[i] = first + i;
        if (quad_split(ex, corners, quads, inst, (uint32_t)p->base_instance))
            return;
    }
    if (p->prim == PRIM_QUADS && count > 3) {
        draw_list(ex, p, count / 4 * 6, quad_list, inst);
        return;
    }
    if (p->prim == PRIM_LINE_LOOP && count >= 2) {
        draw_list(ex, p, count + 1, line_loop_list, inst);
        return;
    }
    rc_vkCmdDraw(ex->cb, count, inst, first, (uint32_t)p->base_instance);
    ex->recorded++;
}

// --- dispatches ---

// The compute pipeline of the bound program, bound, its shader in *shader; 0 when the dispatch is
// skipped.
static int prepare_dispatch(VkExec *ex, VkPipeInfo **info, const GfxShader **shader)
{
    if (!ex->prog) {
        warn_once(WARN_NO_PROGRAM, "a dispatch without a bound program is skipped");
        return 0;
    }
    cb_res(ex);
    dummies_init();
    int present = 0;
    const GfxShader *cs = shader_for(ex, 5, &present, nullptr, 1);
    *shader = cs;
    VkPipeline p = cs ? vk_pipeline_compute(cs, info) : VK_NULL_HANDLE;
    if (!p || !*info) {
        warn_once(WARN_PIPELINE, "a compute pipeline could not be created: dispatches with it are "
                                 "skipped");
        return 0;
    }
    vk_exec_barrier(ex);
    if (p != draw_bound.compute) {
        rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
        ex->recorded++;
        draw_bound.compute = p;
    }
    ex->nsnap = 0;
    return 1;
}

static void op_dispatch(VkExec *ex, uint32_t, const void *payload)
{
    const p_dispatch *p = (const p_dispatch *)payload;
    if (p->x < 1 || p->y < 1 || p->z < 1)
        return;
    ex->c0_dim[0] = (uint32_t)p->x;
    ex->c0_dim[1] = (uint32_t)p->y;
    ex->c0_dim[2] = (uint32_t)p->z;
    VkPipeInfo *info = nullptr;
    const GfxShader *cs = nullptr;
    if (!prepare_dispatch(ex, &info, &cs))
        return;
    bind_resources(ex, info);
    rc_vkCmdDispatch(ex->cb, (uint32_t)p->x, (uint32_t)p->y, (uint32_t)p->z);
    ex->recorded++;
    if (vk_dump_armed)
        vk_dump_dispatch(ex, cs, draw_bound.compute, info, p);
}

static void op_dispatch_ind(VkExec *ex, uint32_t, const void *payload)
{
    const p_dispatch_ind *p = (const p_dispatch_ind *)payload;
    if (!ex->prog) {
        warn_once(WARN_NO_PROGRAM, "a dispatch without a bound program is skipped");
        return;
    }
    VkMemSpan sp;
    if (!vk_mem_resolve(p->ind, 12, &sp) || sp.offset % 4) {
        warn_once(WARN_INDIRECT,
                  "indirect dispatch arguments at %#llx are not backed or not "
                  "aligned: skipped",
                  (unsigned long long)p->ind);
        return;
    }
    ex->c0_dim[0] = ex->c0_dim[1] = ex->c0_dim[2] = 0;
    VkPipeInfo *info = nullptr;
    const GfxShader *cs = nullptr;
    if (!prepare_dispatch(ex, &info, &cs))
        return;
    bank_compute_rebuild();
    bind_resources(ex, info);
    VkBuffer bank = VK_NULL_HANDLE;
    VkDeviceSize bank_off = 0;
    if (bank_compute_written(&bank, &bank_off)) {
        // The workgroup counts of constant bank 0 come from the arguments, on the GPU.
        VkBufferCopy region = {sp.offset, bank_off + 0x200, 12};
        rc_vkCmdCopyBuffer(ex->cb, sp.buffer, bank, 1, &region);
        ex->recorded++;
        vk_exec_barrier(ex);
    }
    rc_vkCmdDispatchIndirect(ex->cb, sp.buffer, sp.offset);
    ex->recorded++;
    vk_mem_count(sp.cls, VK_MUSE_IND, 12);
    if (vk_dump_armed) {
        // The group counts are on the GPU.
        const p_dispatch d = {0, 0, 0, 0, p->caller};
        vk_dump_dispatch(ex, cs, draw_bound.compute, info, &d);
    }
}

// --- the entry ---

static void op_bind_program(VkExec *ex, uint32_t, const void *payload)
{
    const p_bind_program *p = (const p_bind_program *)payload;
    ex->prog = vk_prog_resolve((const prog_t *)(uintptr_t)p->prog);
    ex->prog_stages = (uint32_t)p->stages;
    ex->bind_gen++;
}

static void op_xfb_bind(VkExec *ex, uint32_t, const void *payload)
{
    const p_xfb_bind *p = (const p_xfb_bind *)payload;
    ex->xfb = {p->addr, p->size};
}

static void op_xfb_active(VkExec *ex, uint32_t, const void *payload)
{
    ex->xfb_active = ((const p_flag *)payload)->value != 0;
    if (ex->xfb_active)
        xfb_activate(ex);
}

typedef void (*DrawOpFn)(VkExec *ex, uint32_t op, const void *payload);

// The unit's ops in op-code order; a null entry is not a draw op.
static const DrawOpFn draw_ops[OP_COUNT_] = {
    nullptr,         // 0 OP_END
    nullptr,         // 1 OP_JUMP
    nullptr,         // 2 OP_BEGIN
    nullptr,         // 3 OP_CALL
    nullptr,         // 4 OP_SIGNAL_EVENT
    nullptr,         // 5 OP_REPORT_COUNTER
    nullptr,         // 6 OP_COPY_B2B
    op_update_ub,    // 7 OP_UPDATE_UB
    nullptr,         // 8 OP_SET_RT
    nullptr,         // 9 OP_CLEAR_COLOR
    nullptr,         // 10 OP_CLEAR_DS
    nullptr,         // 11 OP_VIEWPORTS
    nullptr,         // 12 OP_SCISSOR
    nullptr,         // 13 OP_DEPTH_RANGE
    op_bind_program, // 14 OP_BIND_PROGRAM
    op_bind_state,   // 15 OP_BIND_STATE
    op_bind_vattr,   // 16 OP_BIND_VATTR
    op_bind_vstream, // 17 OP_BIND_VSTREAM
    op_bind_vbuf,    // 18 OP_BIND_VBUF
    op_bind_buf,     // 19 OP_BIND_UBO
    op_bind_buf,     // 20 OP_BIND_SSBO
    op_bind_handles, // 21 OP_BIND_TEX
    op_bind_handles, // 22 OP_BIND_SAMP
    nullptr,         // 23 OP_STENCIL
    nullptr,         // 24 OP_POLY_OFFSET
    op_draw,         // 25 OP_DRAW
    op_draw_idx,     // 26 OP_DRAW_IDX
    op_dispatch,     // 27 OP_DISPATCH
    nullptr,         // 28 OP_BARRIER
    nullptr,         // 29 OP_SET_TEX_POOL
    nullptr,         // 30 OP_SET_SAMP_POOL
    nullptr,         // 31 OP_COPY_B2T
    nullptr,         // 32 OP_COPY_STRIDE
    nullptr,         // 33 OP_BLEND_COLOR
    nullptr,         // 34 OP_COPY_T2B
    op_bind_handles, // 35 OP_BIND_IMG
    nullptr,         // 36 OP_COPY_T2T
    nullptr,         // 37 OP_RESET_COUNTER
    nullptr,         // 38 OP_CLEAR_TEX
    nullptr,         // 39 OP_DEPTH_CLAMP
    nullptr,         // 40 OP_RENDER_ENABLE
    nullptr,         // 41 OP_RASTER_DISCARD
    nullptr,         // 42 OP_RENDER_COND
    nullptr,         // 43 OP_PRIM_RESTART
    op_draw_idx_ind, // 44 OP_DRAW_IDX_IND
    op_dispatch_ind, // 45 OP_DISPATCH_IND
    nullptr,         // 46 OP_CLEAR_BUF
    op_xfb_bind,     // 47 OP_XFB_BIND
    op_xfb_active,   // 48 OP_XFB_ACTIVE
    nullptr,         // 49 OP_ALPHA_REF
};

static const uint64_t DRAW_OPS = 1ull << OP_DRAW | 1ull << OP_DRAW_IDX | 1ull << OP_DRAW_IDX_IND;

void vk_exec_op_draw(VkExec *ex, uint32_t op, const void *payload)
{
    DrawOpFn fn = op < OP_COUNT_ ? draw_ops[op] : nullptr;
    if (!fn)
        rt_fatal("vk: op %s is not a draw op", nvn_op_name(op));
    if (!(DRAW_OPS >> op & 1)) {
        fn(ex, op, payload);
        return;
    }
    // The FSR 3 scene hooks see every draw that got recorded.
    uint64_t draws = vk_exec_frame.draws;
    fn(ex, op, payload);
    if (vk_exec_frame.draws != draws)
        vk_fsr3_note(ex);
}

void vk_exec_draw_shutdown(void)
{
    vk_exec_snapshots_shutdown();
    bind_shutdown();
    cbres_shutdown();
    vk_usnap_shutdown();
    draw_bound_clear();
}
