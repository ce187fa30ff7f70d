// The shaders of draws and dispatches. A stage translates differently under different bindings
// (texture kinds, attribute and output types, the alpha test, the workgroup size), so a lookup
// sends the shader manager the answers built from the replay state. Three caches keep the common
// case, the same program drawn again with the same bindings, to a few comparisons: the stage
// index of each program, the texture kinds of each stage's slots, and a table of recent answers;
// the draw preparation adds a one-entry memo on top.
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/nvn_hmap.h"
#include "runtime/vk_exec_bind.h"

// shader_for turns one stage of the bound program into a translated shader. find_stage locates the
// control block and code, the answers are filled from pipeline state and slot kinds, and together
// with the program's serial they key the answer table, which is tried before the shader manager. A
// success also records the shader's slot mask, so later lookups ask about fewer slots. shader_memo
// wraps a vertex and a fragment lookup and reads unmasked and looked_slots right after each, since
// the next shader_for overwrites them. Serial 0 marks an empty entry, so a program with that
// serial bypasses the caches keyed by serial.
enum {
    STAGEM = 512,
    SLOTM = 4096,
    TAB_BUCKETS = 2048,
    TAB_WAYS = 4,
    SLOTS = 32,
    CTL_C1_OFFSET = 0x700,
    CTL_SIZE = 0x704,
    CTL_STAGE = 0x714,
    CTL_LOCAL = 0x748,
};

static const uint64_t GOLDEN = 0x9e3779b97f4a7c15ull;

// --- the stage index ---

typedef struct StageIdx {
    // The program the entry describes; 0 in a cleared entry, whose zeroed indices would otherwise
    // read as section 0 for every stage.
    uint64_t serial;
    // Section index by stage number, -1 where the program has no usable section for it.
    int8_t idx[6];
    uint32_t len[6];
} StageIdx;

static StageIdx stagem[STAGEM];

static uint32_t ctl_word(const uint8_t *ctl, uint32_t at)
{
    uint32_t v;
    memcpy(&v, ctl + at, 4);
    return v;
}

static int section_usable(const prog_t *p, uint32_t j)
{
    return p->sd[j].control != 0 && p->sd[j].data != 0;
}

static const uint8_t *section_code(const prog_t *p, uint32_t j)
{
    // A program with this magic is a VkProgCopy and carries its own code pointers by section; the
    // control block is still read through sd[j] in both cases.
    if (p->magic == VK_PROG_COPY_MAGIC)
        return ((const VkProgCopy *)p)->code[j];
    return (const uint8_t *)(uintptr_t)p->sd[j].data;
}

// Scans the sections once and replaces whatever program held the entry before. The result is built
// in locals first and then stored field by field with atomics, matching the atomic loads in
// find_stage.
static void stage_index_fill(StageIdx *e, const prog_t *p)
{
    int8_t idx[6];
    uint32_t len[6] = {};
    memset(idx, -1, sizeof idx);
    uint32_t n = p->nstage < 6 ? p->nstage : 6;
    for (uint32_t j = 0; j < n; j++) {
        if (!section_usable(p, j))
            continue;
        const uint8_t *ctl = (const uint8_t *)(uintptr_t)p->sd[j].control;
        uint32_t s = ctl_word(ctl, CTL_STAGE);
        // The first usable section of a stage wins, as in the uncached scan of find_stage; both
        // must agree or a program's shader would depend on whether it has a serial.
        if (s <= 5 && idx[s] < 0) {
            idx[s] = (int8_t)j;
            len[s] = ctl_word(ctl, CTL_SIZE);
        }
    }
    __atomic_store_n(&e->serial, p->serial, __ATOMIC_RELAXED);
    for (int s = 0; s < 6; s++) {
        __atomic_store_n(&e->idx[s], idx[s], __ATOMIC_RELAXED);
        __atomic_store_n(&e->len[s], len[s], __ATOMIC_RELAXED);
    }
}

// Returns 1 with the control block, code and length of the stage's section. It returns 0 for a
// null program, a stage outside 0 to 5, a stage with no usable section, or null code; in the last
// case the outputs have already been written.
int find_stage(const prog_t *p, int nvn_stage, const uint8_t **ctl, const uint8_t **code,
               uint32_t *len)
{
    if (!p || nvn_stage < 0 || nvn_stage > 5)
        return 0;
    int j = -1;
    uint32_t n = 0;
    if (p->serial != 0) {
        // The top 9 bits of the product index the 512 entries, so STAGEM and the shift of 55 have
        // to change together.
        StageIdx *e = &stagem[(p->serial * GOLDEN) >> 55];
        if (__atomic_load_n(&e->serial, __ATOMIC_RELAXED) != p->serial)
            stage_index_fill(e, p);
        j = __atomic_load_n(&e->idx[nvn_stage], __ATOMIC_RELAXED);
        n = __atomic_load_n(&e->len[nvn_stage], __ATOMIC_RELAXED);
    } else {
        // Without a serial there is nothing to key the index with, so the sections are scanned on
        // each call.
        uint32_t ns = p->nstage < 6 ? p->nstage : 6;
        for (uint32_t k = 0; k < ns && j < 0; k++) {
            if (!section_usable(p, k))
                continue;
            const uint8_t *c = (const uint8_t *)(uintptr_t)p->sd[k].control;
            if (ctl_word(c, CTL_STAGE) == (uint32_t)nvn_stage) {
                j = (int)k;
                n = ctl_word(c, CTL_SIZE);
            }
        }
    }
    if (j < 0)
        return 0;
    *ctl = (const uint8_t *)(uintptr_t)p->sd[j].control;
    *code = section_code(p, (uint32_t)j);
    *len = n;
    return *code != NULL;
}

// --- slot masks and the texture-type cache ---

typedef struct SlotMaskEnt {
    uint64_t serial;
    int st;
    // m holds the slots whose kind goes into the answers; texs and imgs hold the slots whose
    // component code is ORed in on top, for textures and images.
    uint32_t m, texs, imgs;
} SlotMaskEnt;

static SlotMaskEnt slotm[SLOTM];

static SlotMaskEnt *slot_mask_of(uint64_t serial, int st)
{
    // Stages stay below 8, so serial * 8 + st is distinct for each pair: serial 3, stage 1 gives
    // 25. The shift of 52 leaves 12 bits for the 4096 entries. Two pairs can still share an entry,
    // so the caller has to compare serial and st.
    return &slotm[(((uint64_t)st + serial * 8) * GOLDEN) >> 52];
}

// The last handle seen in each slot of a stage, with its token, the slot generation it was checked
// at, its kind and its component code, kept apart for textures and images.
typedef struct TypeCache {
    uint64_t tex[SLOTS], img[SLOTS], ttok[SLOTS], itok[SLOTS];
    uint32_t tgen[SLOTS], igen[SLOTS];
    uint8_t tt[SLOTS], it[SLOTS], tc[SLOTS], ic[SLOTS];
} TypeCache;

static TypeCache AC[6];

static uint64_t handle_token(uint64_t h)
{
    // An empty slot gets token 1, because token 0 means the cache entry was never filled. The low
    // 20 bits of a handle are the texture id.
    return h == 0 ? 1 : vk_texture_slot_token((int)(h & 0xFFFFF));
}

// The kind code of a bound texture or image, under the registry lock.
static uint8_t gfx_type_of(uint64_t h)
{
    if (h == 0)
        return GFX_TEX_NONE;
    view_t v = {};
    int hv = 0;
    const VkTexImage *img = vk_texture_by_id_locked((int)(h & 0xFFFFF), &v, &hv);
    if (!img)
        return GFX_TEX_NONE;
    // A view that sets its own target overrides the shape the image was registered with.
    if (hv && v.set_target)
        return vk_pipeline_tex_type(v.target);
    int ms = img->samples > 1;
    switch (img->view_type) {
    case VK_IMAGE_VIEW_TYPE_1D:
        return GFX_TEX_1D;
    case VK_IMAGE_VIEW_TYPE_2D:
        return ms ? GFX_TEX_2D_MS : GFX_TEX_2D;
    case VK_IMAGE_VIEW_TYPE_3D:
        return GFX_TEX_3D;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        return GFX_TEX_CUBE;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return GFX_TEX_1D_ARRAY;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        return ms ? GFX_TEX_2D_MS_ARRAY : GFX_TEX_2D_ARRAY;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        return GFX_TEX_CUBE_ARRAY;
    default:
        return GFX_TEX_NONE;
    }
}

static uint8_t component_of(uint64_t h)
{
    return h == 0 ? 0 : (uint8_t)vk_texture_slot_component((int)(h & 0xFFFFF));
}

// 1 when the cached entry of a slot still describes handle h.
static int slot_current(uint64_t kept, uint64_t *tok, uint32_t *kgen, uint64_t h, uint32_t gen)
{
    if (kept != h || *tok == 0)
        return 0;
    // An unchanged generation settles it without a token lookup. Otherwise an equal token shows
    // that this slot was not the one that changed, and the entry is moved to the new generation so
    // the next call takes the short way.
    if (*kgen == gen)
        return 1;
    if (handle_token(h) != *tok)
        return 0;
    *kgen = gen;
    return 1;
}

static int memo_mode(void);

// Fills the texture and image kinds of the answers for the slots of the masks.
static void slot_answers(VkExec *ex, int st, const SlotMaskEnt *mask, GfxShaderAnswers *a)
{
    TypeCache &c = AC[st];
    uint32_t all = mask->m | mask->texs | mask->imgs, gen = vk_texture_slots_gen();
    // The registry lock is taken at the first slot that needs a lookup and then held to the end,
    // so a call where all entries are current never locks. Check mode looks up every slot in the
    // masks and therefore locks as well.
    int locked = 0, check = memo_mode() == 2;
    for (int i = 0; i < SLOTS; i++) {
        if (!(all >> i & 1))
            continue;
        uint64_t t = ex->tex[st][i], g = ex->img[st][i];
        int tstale = !slot_current(c.tex[i], &c.ttok[i], &c.tgen[i], t, gen);
        int istale = !slot_current(c.img[i], &c.itok[i], &c.igen[i], g, gen);
        if ((tstale || istale || check) && !locked) {
            vk_texture_lock();
            locked = 1;
        }
        if (tstale || istale)
            bind_stats.ac_miss++;
        if (tstale) {
            c.tt[i] = gfx_type_of(t);
            c.tc[i] = component_of(t);
            c.tex[i] = t;
            c.ttok[i] = handle_token(t);
            c.tgen[i] = gen;
        }
        if (istale) {
            c.it[i] = gfx_type_of(g);
            c.ic[i] = component_of(g);
            c.img[i] = g;
            c.itok[i] = handle_token(g);
            c.igen[i] = gen;
        }
        if (check && (c.tt[i] != gfx_type_of(t) || c.tc[i] != component_of(t) ||
                      c.it[i] != gfx_type_of(g) || c.ic[i] != component_of(g)))
            rt_fatal("vk_exec: kept texture types of stage %d slot %d differ from a lookup", st, i);
        // The kind is assigned before the component code is ORed in; the other order would wipe
        // the code. A slot in texs or imgs but not in m gets the code alone, over the zero the
        // caller started with.
        if (mask->m >> i & 1) {
            a->tex_type[i] = c.tt[i];
            a->img_type[i] = c.it[i];
        }
        if (mask->texs >> i & 1)
            a->tex_type[i] |= c.tc[i];
        if (mask->imgs >> i & 1)
            a->img_type[i] |= c.ic[i];
    }
    if (locked)
        vk_texture_unlock();
}

// --- the table of recent answers ---

typedef struct ShaderEnt {
    uint64_t serial;
    int stage, used;
    GfxShaderAnswers a;
    GfxShader *s;
} ShaderEnt;

// Each bucket runs from most to least recently used, with its used entries packed at the front, so
// table_find may stop at the first unused way.
static ShaderEnt shader_tab[TAB_BUCKETS][TAB_WAYS];
// The last lookup did not know the shader's slot mask yet: it asked with the kinds of all slots,
// and the next lookup, asking with the mask, may get another translation.
static int unmasked;
// The slots whose handles the last lookup's answers were built from.
static uint32_t looked_slots;

static ShaderEnt *bucket_of(const GfxShaderAnswers *a, uint64_t serial, int st)
{
    // The hash covers the whole struct, and table_find compares it with memcmp, so callers must
    // build the answers from a zeroed struct. A stray difference costs a miss, not a wrong shader.
    uint64_t h = nvn_hm_hash(a, sizeof *a) ^ (serial * GOLDEN);
    uint32_t lo = (uint32_t)h;
    return shader_tab[(lo ^ (uint32_t)st ^ (lo >> 29)) & (TAB_BUCKETS - 1)];
}

static GfxShader *table_find(ShaderEnt *b, uint64_t serial, int st, const GfxShaderAnswers *a)
{
    for (int k = 0; k < TAB_WAYS && b[k].used; k++) {
        if (b[k].serial != serial || b[k].stage != st || memcmp(&b[k].a, a, sizeof *a) != 0)
            continue;
        // The hit is copied out first because the shift overwrites its place: for a hit at way 2,
        // ways 0 and 1 move to 1 and 2 and the hit becomes way 0.
        ShaderEnt hit = b[k];
        memmove(&b[1], &b[0], (size_t)k * sizeof *b);
        b[0] = hit;
        return hit.s;
    }
    return NULL;
}

static void table_put(ShaderEnt *b, uint64_t serial, int st, const GfxShaderAnswers *a,
                      GfxShader *s)
{
    // The shift drops the last way, the least recently used one.
    memmove(&b[1], &b[0], (TAB_WAYS - 1) * sizeof *b);
    b[0] = {serial, st, 1, *a, s};
}

static void local_size(const uint8_t *ctl, GfxShaderAnswers *a)
{
    uint32_t x = ctl_word(ctl, CTL_LOCAL), y = ctl_word(ctl, CTL_LOCAL + 4),
             z = ctl_word(ctl, CTL_LOCAL + 8);
    a->local[0] = (uint16_t)(x ? x : 1);
    a->local[1] = (uint16_t)(y ? y : 1);
    a->local[2] = (uint16_t)(z ? z : 1);
}

static uint32_t alpha_func_of(const VkPipeState *s)
{
    // Bits 12 to 15 of the colour state hold the function. Values 1 to 7 pass through, and the
    // rest count as no alpha test: 0x5000 gives 5, 0x8000 gives 0.
    uint32_t f = (s->color >> 12) & 15;
    return f >= 1 && f <= 7 ? f : 0;
}

// Returns the shader of stage st, or NULL. present tells a stage the program lacks from one that
// has no shader yet, and pending, when given, is set while an asynchronous translation is still
// running. With await set the asynchronous path is not taken, and pending stays 0.
GfxShader *shader_for(VkExec *ex, int st, int *present, int *pending, int await)
{
    *present = 0;
    if (pending)
        *pending = 0;
    const uint8_t *ctl, *code;
    uint32_t len;
    if (!ex->prog || !find_stage(ex->prog, st, &ctl, &code, &len))
        return NULL;
    *present = 1;
    uint64_t serial = ex->prog->serial;
    // Until the slot mask of this serial and stage is known, a mask of all 32 slots stands in for
    // it.
    SlotMaskEnt all = {serial, st, ~0u, ~0u, ~0u}, *mask = slot_mask_of(serial, st);
    unmasked = serial == 0 || mask->serial != serial || mask->st != st;
    if (unmasked)
        mask = &all;
    looked_slots = mask->m | mask->texs | mask->imgs;
    GfxShaderAnswers a = {};
    int g = st == 0 ? GFX_STAGE_VS : st == 1 ? GFX_STAGE_FS : GFX_STAGE_CS;
    if (st == 0) {
        vk_pipeline_answers(&ex->pipe, &a, NULL);
    } else if (st == 1) {
        vk_pipeline_answers(&ex->pipe, NULL, &a);
        a.alpha_func = (uint8_t)alpha_func_of(&ex->pipe);
        // With no alpha test the reference is forced to 0, so that a changing but unused value
        // does not split the cache key.
        a.alpha_ref = a.alpha_func ? ex->alpha_ref : 0.0f;
    } else {
        local_size(ctl, &a);
    }
    slot_answers(ex, st, mask, &a);
    ShaderEnt *b = serial ? bucket_of(&a, serial, st) : NULL;
    GfxShader *s = b ? table_find(b, serial, st, &a) : NULL;
    if (s)
        return s;
    int wait_pending = 0;
    if (await)
        s = gfx_shader_await(g, ctl, code, len, &a);
    else if (!pending || !vk_pipeline_async_on())
        s = gfx_shader_get(g, ctl, code, len, NULL, &a);
    else
        s = gfx_shader_get_async(g, ctl, code, len, &a, &wait_pending);
    // Nothing is cached for a pending shader, so the next lookup asks the manager again. pending
    // cannot be null here, as the asynchronous branch requires it.
    if (wait_pending) {
        *pending = 1;
        return NULL;
    }
    if (!s) {
        warn_once(1,
                  "a stage %d shader of program %llu failed to translate: draws with it are "
                  "skipped",
                  st, (unsigned long long)serial);
        return NULL;
    }
    if (serial) {
        SlotMaskEnt *e = slot_mask_of(serial, st);
        // Written when the entry belongs to another program or stage, or still says all slots; a
        // mask already learnt is left alone.
        if (e->serial != serial || e->st != st || e->m == ~0u) {
            e->serial = serial;
            e->st = st;
            e->m = gfx_shader_slot_mask(s, &e->texs, &e->imgs);
        }
        table_put(b, serial, st, &a, s);
    }
    return s;
}

// --- the shader memo of draws ---

typedef struct MemoKey {
    const prog_t *prog;
    uint64_t serial;
    uint32_t gen;
    // Shortcut for the handle arrays: while it equals the replay's tex_serial, key_matches skips
    // comparing them.
    uint64_t tex_serial;
    uint64_t tex[2][SLOTS], img[2][SLOTS];
    uint32_t slots[2]; // the slots each stage's answers were built from
    VkPipeState pipe;
    uint32_t alpha_ref;
} MemoKey;

static struct {
    int valid, has_fs;
    MemoKey key;
    GfxShader *vs, *fs;
} SM;

static int memo_mode(void)
{
    // Read once and kept: 0 turns the memo off, 1 is the default, and 2 compares memo hits and
    // kept texture kinds with fresh lookups and stops on a difference.
    static int mode = -1;
    if (mode < 0) {
        const char *v = cfg_value("ZYQ_SHADER_MEMO");
        mode = v && !strcmp(v, "check") ? 2 : v && !strcmp(v, "0") ? 0 : 1;
    }
    return mode;
}

static uint32_t alpha_bits(const VkExec *ex)
{
    uint32_t bits = 0;
    // The bits are compared rather than the float, and they stay 0 without an alpha test, so an
    // unused reference cannot cause a miss.
    if (alpha_func_of(&ex->pipe))
        memcpy(&bits, &ex->alpha_ref, 4);
    return bits;
}

static int key_matches(const VkExec *ex)
{
    const MemoKey &k = SM.key;
    // The pointer alone is not enough, since another program may later live at the same address;
    // the serial tells them apart. The caller has already ruled out a null program.
    if (k.prog != ex->prog || k.serial != ex->prog->serial || k.gen != vk_texture_slots_gen() ||
        memcmp(&k.pipe, &ex->pipe, sizeof k.pipe) != 0 || k.alpha_ref != alpha_bits(ex))
        return 0;
    if (k.tex_serial == ex->tex_serial)
        return 1;
    // The answers read the handles of the shaders' slots alone: a bind elsewhere changes nothing.
    for (int s = 0; s < 2; s++)
        for (uint32_t m = k.slots[s]; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            if (k.tex[s][i] != ex->tex[s][i] || k.img[s][i] != ex->img[s][i])
                return 0;
        }
    // The slots that matter are equal, so the new serial is adopted and the next draw skips the
    // loop. Stored handles of other slots may now be out of date, but they are not compared.
    SM.key.tex_serial = ex->tex_serial;
    return 1;
}

static void key_store(const VkExec *ex, uint32_t vs_slots, uint32_t fs_slots)
{
    MemoKey &k = SM.key;
    k.prog = ex->prog;
    k.serial = ex->prog->serial;
    k.gen = vk_texture_slots_gen();
    k.tex_serial = ex->tex_serial;
    for (int s = 0; s < 2; s++) {
        memcpy(k.tex[s], ex->tex[s], sizeof k.tex[s]);
        memcpy(k.img[s], ex->img[s], sizeof k.img[s]);
    }
    k.slots[0] = vs_slots;
    k.slots[1] = fs_slots;
    k.pipe = ex->pipe;
    k.alpha_ref = alpha_bits(ex);
}

// Returns 1 when the remembered pair was used and 0 when both stages were looked up anew. Either
// way the outputs are filled, and the caller still has to check them for null and pending shaders.
int shader_memo(VkExec *ex, GfxShader **vs, GfxShader **fs, int *has_fs, int *vs_pending,
                int *fs_pending)
{
    int mode = memo_mode(), vs_present = 0;
    *vs_pending = *fs_pending = 0;
    if (mode && SM.valid && ex->prog && key_matches(ex)) {
        *vs = SM.vs;
        *fs = SM.fs;
        *has_fs = SM.has_fs;
        if (mode == 2) {
            int p1, p2, present;
            GfxShader *v = shader_for(ex, 0, &vs_present, &p1, 0);
            GfxShader *f = shader_for(ex, 1, &present, &p2, 0);
            if (v != SM.vs || f != SM.fs || present != SM.has_fs || p1 || p2)
                rt_fatal("vk_exec: shader memo of program %llu differs from the lookup",
                         (unsigned long long)ex->prog->serial);
        }
        return 1;
    }
    // Dropped before the lookup, so a failed or pending result leaves no older pair behind.
    SM.valid = 0;
    *vs = shader_for(ex, 0, &vs_present, vs_pending, 0);
    int vs_unmasked = unmasked;
    uint32_t vs_slots = looked_slots;
    *fs = shader_for(ex, 1, has_fs, fs_pending, 0);
    // shader_for returns before touching unmasked and looked_slots when the stage is absent, so
    // without a fragment stage they still hold the vertex values.
    int fs_unmasked = *has_fs && unmasked;
    uint32_t fs_slots = *has_fs ? looked_slots : 0;
    // A lookup without its slot mask is not remembered: the next one may translate anew.
    if (mode && *vs && !*vs_pending && !*fs_pending && (!*has_fs || *fs) && !vs_unmasked &&
        !fs_unmasked) {
        key_store(ex, vs_slots, fs_slots);
        SM.vs = *vs;
        SM.fs = *fs;
        SM.has_fs = *has_fs;
        SM.valid = 1;
    }
    return 0;
}

// A cheaper test that compares the program and the slot generation but neither handles, pipeline
// state nor alpha reference; the caller must know those have not changed since shader_memo. A
// valid memo has a non-null program, so equality also guards the read of ex->prog->serial.
int shader_memo_again(const VkExec *ex, GfxShader **vs, GfxShader **fs, int *has_fs)
{
    const MemoKey &k = SM.key;
    if (memo_mode() != 1 || !SM.valid || k.prog != ex->prog || k.serial != ex->prog->serial ||
        k.gen != vk_texture_slots_gen())
        return 0;
    *vs = SM.vs;
    *fs = SM.fs;
    *has_fs = SM.has_fs;
    return 1;
}

// All-zero is the empty state of every cache here. The table and the memo hold plain GfxShader
// pointers, so they have to be cleared before those shaders are freed.
void shaders_clear(void)
{
    memset(&SM, 0, sizeof SM);
    memset(AC, 0, sizeof AC);
    memset(shader_tab, 0, sizeof shader_tab);
    memset(slotm, 0, sizeof slotm);
    memset(stagem, 0, sizeof stagem);
}
