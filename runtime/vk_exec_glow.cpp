// The projection rescale of vertex uniform bank 4. The game builds the orthographic projection of
// its glow passes from the size of its output (2 / output in both scale terms) but draws them
// into targets sized for the console's 1280 x 720 output; with a larger output the glow lands
// shrunk in a corner. Draws into a half-output target (and quads into a full-output one) whose
// bank 4 holds such a projection get a copy of the bank scaled by output / console size.
#include <math.h>
#include <string.h>

#include "core/res_hud.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_usnap.h"

static const uint32_t CONSOLE_W = 1280, CONSOLE_H = 720;

enum {
    PROJ_BYTES = 264, // both matrices: floats 0, 5 and 60, 65
    PRIM_QUADS = 7,
    MEMO_ENTRIES = 64,
    AUDIT_SEEN = 64,
    SIZES_SEEN = 16,
    PROGS_SEEN = 32,
};

static const int SCALED_FLOATS_X[2] = {0, 60}, SCALED_FLOATS_Y[2] = {5, 65};

typedef struct GlowSetup {
    int ready, ortho, full, audit;
    uint32_t ow, oh;
} GlowSetup;

static GlowSetup G;

// The projection test of one bank address, kept while the snapshot it was read from stands.
typedef struct GlowMemo {
    uint64_t addr, gen;
    int pass;
} GlowMemo;

static GlowMemo memo[MEMO_ENTRIES];

// What was logged once: audited (program, target size), scaled target sizes, full-output programs.
static struct {
    uint64_t prog;
    uint32_t w, h;
} audited[AUDIT_SEEN];
static int naudited;
static uint32_t sizes_seen[SIZES_SEEN][2];
static int nsizes;
static uint64_t progs_seen[PROGS_SEEN];
static int nprogs;

static void glow_setup(void)
{
    G.ortho = rt_knob("GLOW_ORTHO", "1") != 0;
    G.full = rt_knob("GLOW_FULL", "1") != 0;
    G.audit = rt_knob("GLOW_AUDIT", "0") != 0;
    uint32_t sizes[4][2];
    if (res_sizes(sizes, 4) >= 1) {
        G.ow = sizes[0][0];
        G.oh = sizes[0][1];
    } else {
        G.ow = CONSOLE_W;
        G.oh = CONSOLE_H;
    }
    G.ready = 1;
}

static int within(uint32_t have, double want, double tolerance)
{
    return fabs((double)have - want) <= tolerance * want;
}

static int half_output(uint32_t pw, uint32_t ph)
{
    return within(2 * pw, G.ow, 0.05) && within(2 * ph, G.oh, 0.05);
}

static int full_output(uint32_t pw, uint32_t ph)
{
    return within(pw, G.ow, 0.01) && within(ph, G.oh, 0.01);
}

// The bank's bytes from its snapshot, else from guest memory; NULL when neither holds n bytes.
static const uint8_t *bank_bytes(uint64_t addr, uint64_t n)
{
    const void *p = vk_usnap_host(addr, n);
    if (p)
        return (const uint8_t *)p;
    VkMemSpan sp;
    return vk_mem_resolve(addr, n, &sp) ? (const uint8_t *)(uintptr_t)addr : nullptr;
}

static float float_at(const uint8_t *bank, int index)
{
    float f;
    memcpy(&f, bank + 4 * index, 4);
    return f;
}

static int scales_by_two_over(const uint8_t *bank, const int *index, uint32_t size)
{
    for (int i = 0; i < 2; i++)
        if (!(fabs(size * float_at(bank, index[i]) * 0.5 - 1.0) < 0.001))
            return 0;
    return 1;
}

// 1 when both matrices of the bank scale by 2 / output, 0 when not, -1 when the bank cannot be
// read; the answer is kept only when it came from a snapshot, which guest writes do not change.
static int projection_test(uint64_t addr)
{
    GlowMemo &m = memo[(addr >> 8) & (MEMO_ENTRIES - 1)];
    uint64_t gen = vk_usnap_gen();
    if (m.addr == addr && m.gen == gen)
        return m.pass;
    const uint8_t *bank = bank_bytes(addr, PROJ_BYTES);
    if (!bank)
        return -1;
    int pass = scales_by_two_over(bank, SCALED_FLOATS_X, G.ow) &&
               scales_by_two_over(bank, SCALED_FLOATS_Y, G.oh);
    if (vk_usnap_host(addr, PROJ_BYTES))
        m = {addr, gen, pass};
    return pass;
}

static const char *size_word(uint32_t pw, uint32_t ph)
{
    if (half_output(pw, ph))
        return "half-output";
    return full_output(pw, ph) ? "output-size" : "other size";
}

static uint64_t frame_now(void)
{
    return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1;
}

static void audit(const VkExec *ex, uint64_t prog)
{
    for (int i = 0; i < naudited; i++)
        if (audited[i].prog == prog && audited[i].w == ex->pass_w && audited[i].h == ex->pass_h)
            return;
    if (naudited == AUDIT_SEEN)
        return;
    audited[naudited++] = {prog, ex->pass_w, ex->pass_h};
    rt_log("glow audit: prog %llu prim %d draws into a %ux%u %s target of the %ux%u output at "
           "frame %llu, with 2/output in its c4 projection",
           (unsigned long long)prog, ex->glow_prim, ex->pass_w, ex->pass_h,
           size_word(ex->pass_w, ex->pass_h), G.ow, G.oh, (unsigned long long)frame_now());
}

// 1 the first time a value is seen while the list has room.
static int first_size(uint32_t w, uint32_t h)
{
    for (int i = 0; i < nsizes; i++)
        if (sizes_seen[i][0] == w && sizes_seen[i][1] == h)
            return 0;
    if (nsizes == SIZES_SEEN)
        return 0;
    sizes_seen[nsizes][0] = w;
    sizes_seen[nsizes++][1] = h;
    return 1;
}

static int first_prog(uint64_t prog)
{
    for (int i = 0; i < nprogs; i++)
        if (progs_seen[i] == prog)
            return 0;
    if (nprogs == PROGS_SEEN)
        return 0;
    progs_seen[nprogs++] = prog;
    return 1;
}

static void note_scale(const VkExec *ex, uint64_t prog, int half, double sx, double sy)
{
    uint32_t pw = ex->pass_w, ph = ex->pass_h;
    if (first_size(pw, ph))
        rt_log("glow: scaling the %ux%u target of the %ux%u output by %.4f x %.4f", pw, ph, G.ow,
               G.oh, sx, sy);
    if (!half && first_prog(prog))
        rt_log("glow: prog %llu draws quads on a %ux%u full-output target at frame %llu: the "
               "projection takes the output scale",
               (unsigned long long)prog, pw, ph, (unsigned long long)frame_now());
    if (vk_dump_armed)
        vk_dump_note("glow: c4 of prog %llu on a %ux%u %s target scaled to the %ux%u output: x "
                     "%.4f y %.4f (prim %d)",
                     (unsigned long long)prog, pw, ph, half ? "half-output" : "full-output", G.ow,
                     G.oh, sx, sy, ex->glow_prim);
}

static void scale_floats(uint8_t *bank, const int *index, float by)
{
    for (int i = 0; i < 2; i++) {
        float f = float_at(bank, index[i]) * by;
        memcpy(bank + 4 * index[i], &f, 4);
    }
}

int glow_bank4(VkExec *ex, const VkExecRange *r, VkDescriptorBufferInfo *out)
{
    if (!G.ready)
        glow_setup();
    uint32_t pw = ex->pass_w, ph = ex->pass_h;
    if (ex->pass_noatt || !pw || !ph || !r->addr || r->size < PROJ_BYTES ||
        (G.ow == CONSOLE_W && G.oh == CONSOLE_H))
        return 0;
    int half = half_output(pw, ph);
    int scaled =
        G.ortho && (half || (G.full && ex->glow_prim == PRIM_QUADS && full_output(pw, ph)));
    if (!G.audit && !scaled)
        return 0;
    if (projection_test(r->addr) != 1)
        return 0;
    uint64_t prog = ex->prog ? ex->prog->serial : 0;
    if (G.audit)
        audit(ex, prog);
    if (!scaled)
        return 0;
    uint64_t n = r->size < bind_limits()->ubo_max ? r->size : bind_limits()->ubo_max;
    const uint8_t *bank = bank_bytes(r->addr, n);
    if (!bank)
        return 0;
    double sx = (double)G.ow / CONSOLE_W, sy = (double)G.oh / CONSOLE_H;
    note_scale(ex, prog, half, sx, sy);
    uint8_t *copy = (uint8_t *)bind_transient(ex, bank, n, out);
    scale_floats(copy, SCALED_FLOATS_X, (float)sx);
    scale_floats(copy, SCALED_FLOATS_Y, (float)sy);
    census_add(VK_MCLS_SCRATCH, VK_MUSE_UBO, n);
    return 1;
}
