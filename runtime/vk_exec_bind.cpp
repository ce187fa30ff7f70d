// Resource binding of draws and dispatches: one descriptor per array element of the pipeline's
// bindings, filled from the replay state and put on the command buffer by push descriptors, push
// templates, update templates or allocated sets. Work is avoided at three levels: the whole
// build is skipped when nothing it reads changed (graphics pipelines), a push equal to the last
// push of its set is dropped, and an allocated set equal to the last one written is reused.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_hmap.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_usnap.h"

// bind_resources drives a bind: it drops remembered state when the command buffer changes, asks
// for graphics whether the inputs equal those of the last build, and otherwise fills the staging
// arrays and puts each set on the command buffer. B holds what that buffer has bound, DS the
// descriptor bytes behind it, and RS the inputs and memory traffic of the last build. These are
// plain statics without a lock of their own, so the code belongs to the replaying thread.
// bind_again is a shorter check for repeated draws, and bind_pipelines_gone must run before cached
// pipeline pointers go stale.
enum {
    SIG_BYTES = 24576,
    RS_BODY = 73728,
    RS_WORDS = 28,
    RS_COUNTS = 12,
    RS_PTRS = 4,
    STATS_EVERY = 20000,
};

BindStats bind_stats;

// Descriptor staging, reused by every build.
static VkDescSlot d[BIND_MAX_DESCS];
// Runs parallel to d, because a descriptor write wants texel views as a plain array of handles.
static VkBufferView bv[BIND_MAX_DESCS];
// These point into d and bv, so they describe the last build only.
static VkWriteDescriptorSet w[BIND_MAX_BINDINGS];

// What is bound in the current command buffer.
static struct {
    uint64_t fence;
    VkCommandBuffer cb;
    VkPipelineLayout ds_layout;
    // ds_bound is the allocated set now bound, null after a push; ds_last is the one last written,
    // which can be bound again without a new write.
    VkDescriptorSet ds_bound[2], ds_last[2];
    VkDescriptorSetLayout ds_last_layout[2];
    // Nonzero while the set still holds the bytes kept in psig under ds_layout.
    int ds_pushed[2];
    // The last build's descriptors are still in force, so a build with equal inputs may be
    // skipped.
    int res_valid;
} B;

// The bytes of the descriptors last written into an allocated set and last pushed, per set.
static struct {
    uint32_t n[2], pn[2];
    // A set's bytes are copied in whole, so SIG_BYTES has to grow along with BIND_MAX_DESCS.
    uint8_t sig[2][SIG_BYTES], psig[2][SIG_BYTES];
} DS;

// --- the descriptor build skip: state ---

typedef struct RsRange {
    // A span of bytes inside VkExec, as an offset from its start.
    uint32_t off, len;
} RsRange;

typedef struct RsPtr {
    // A storage binding whose address is read out of uniform data; the signature carries that
    // address, since it can change without a bind op.
    int st;
    const GfxShaderRes *res;
} RsPtr;

typedef struct RsList {
    // What one pipeline's build reads: n ranges of VkExec totalling bytes. The flags say which
    // further values join the signature, and ok is 0 when the list cannot be used for skipping.
    uint32_t n, bytes;
    uint8_t sup, c0, ok, np, glow;
    RsPtr p[RS_PTRS];
    RsRange *r;
} RsList;

typedef struct RsCount {
    int cls, use;
    uint64_t bytes;
} RsCount;

static nvn_hmap rs_lists;
static int rs_lists_ready;
static const VkPipeInfo *rs_last;
// The list of rs_last, which saves the map lookup while the pipeline stays the same.
static RsList *rs_last_l;

static struct {
    // The mode plus 1, so that the zeroed start value means the setting has not been read.
    int on;
    // Words in h. 0 matches no signature, as one has at least 8 words.
    uint32_t hn;
    uint64_t h[RS_WORDS];
    const VkPipeInfo *info;
    uint64_t gen;
    uint8_t body[RS_BODY];
    // Set only while a build that may later be skipped is running; census_add ignores calls at
    // other times.
    int rec;
    RsCount cnt[RS_COUNTS], pcnt[RS_COUNTS];
    int ncnt, pncnt, cnt_over;
    // Descriptor commands recorded by the current build.
    uint32_t cmds;
    uint32_t ckn;
    uint8_t ck[SIG_BYTES * 2];
} RS;

int bind_stats_on(void)
{
    static int on = -1;
    if (on < 0) {
        const char *v = cfg_get("ZYQ_BIND_STATS");
        on = v && *v && strcmp(v, "0") != 0;
    }
    return on;
}

static int push_skip_on(void)
{
    static int on = -1;
    if (on < 0)
        on = cfg_bool("ZYQ_PUSH_SKIP", 1);
    return on;
}

static int fix_c0_on(void)
{
    static int on = -1;
    if (on < 0)
        on = cfg_bool("ZYQ_FIX_C0", 1);
    return on;
}

// 0 builds on each call, 1 skips unchanged builds, and 2 builds anyway and ends the process if a
// skip would have been wrong. An unset or unrecognised value gives 1.
static int rs_mode(void)
{
    if (RS.on == 0) {
        const char *v = cfg_value("ZYQ_BIND_SKIP");
        RS.on = v && !strcmp(v, "check") ? 3 : v && !strcmp(v, "0") ? 1 : 2;
        if (RS.on != 2)
            rt_log("vk_exec: descriptor build skip %s", RS.on == 3 ? "check" : "off");
    }
    return RS.on - 1;
}

// Row of the guest binding arrays: 0 for vertex, 1 for fragment, and 5, the last row, for the
// rest.
static int nvn_stage(int shader_stage)
{
    return shader_stage == GFX_STAGE_VS ? 0 : shader_stage == GFX_STAGE_FS ? 1 : 5;
}

// A count of 0 stands for a single descriptor.
static uint32_t count_of_binding(const VkPipeBinding *b)
{
    return b->count ? b->count : 1;
}

static int is_texel(VkDescriptorType t)
{
    return t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
           t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

void bind_state_clear(void)
{
    // DS can keep its old bytes: they are consulted only when ds_last or ds_pushed is set, and
    // both are now zero.
    memset(&B, 0, sizeof B);
    buffers_clear();
}

// A new command buffer (or part) has nothing bound.
static void follow_command_buffer(const VkExec *ex)
{
    // Both are compared, because a split submission changes the buffer under one fence, and a
    // reused buffer handle comes with a new fence.
    if (B.fence == ex->fence && B.cb == ex->cb)
        return;
    bind_state_clear();
    B.fence = ex->fence;
    B.cb = ex->cb;
}

// --- the census of a build's memory traffic ---

void census_add(int cls, int use, uint64_t bytes)
{
    if (!RS.rec)
        return;
    for (int i = 0; i < RS.ncnt; i++)
        if (RS.cnt[i].cls == cls && RS.cnt[i].use == use) {
            RS.cnt[i].bytes += bytes;
            return;
        }
    if (RS.ncnt == RS_COUNTS) {
        // A skip could not count the full traffic again, so this keeps the build from being marked
        // as reusable.
        RS.cnt_over = 1;
        return;
    }
    RS.cnt[RS.ncnt++] = {cls, use, bytes};
}

// --- range lists ---

static void rs_add(RsList *l, const VkExec *ex, const void *field, uint32_t len)
{
    uint32_t off = (uint32_t)((const uint8_t *)field - (const uint8_t *)ex);
    l->bytes += len;
    // A field that starts where the last range ends extends it: tex[0][3] followed by tex[0][4]
    // gives one range of 16 bytes, and so one compare.
    if (l->n && l->r[l->n - 1].off + l->r[l->n - 1].len == off) {
        l->r[l->n - 1].len += len;
        return;
    }
    RsRange *grown = (RsRange *)realloc(l->r, (l->n + 1) * sizeof *l->r);
    if (!grown)
        rt_fatal("vk: out of memory");
    l->r = grown;
    l->r[l->n++] = {off, len};
}

static void rs_uniform(RsList *l, const VkExec *ex, const VkPipeBinding *b, int s)
{
    for (uint32_t j = 0; j < count_of_binding(b); j++) {
        int cb = b->res->slot + (int)j;
        // Bank 0 is treated as depending on the stage's whole storage table, and c0 adds the base
        // instance to the signature.
        if (cb == 0 && fix_c0_on()) {
            rs_add(l, ex, ex->ssbo[s], sizeof ex->ssbo[s]);
            l->c0 = 1;
        } else if (cb >= 3 && cb <= 20) {
            rs_add(l, ex, &ex->ubo[s][cb - 3], sizeof ex->ubo[s][0]);
            // Vertex slot 4 also makes the signature carry the pass size and whether the primitive
            // is 7.
            if (s == 0 && cb == 4)
                l->glow = 1;
        }
    }
}

// Returns 0 when more than RS_PTRS addresses would have to be followed, which makes the whole list
// unusable.
static int rs_storage(RsList *l, const VkExec *ex, const VkPipeBinding *b, int s)
{
    const GfxShaderRes *res = b->res;
    for (uint32_t j = 0; j < count_of_binding(b); j++) {
        if (res->cbuf_slot >= 3 && res->cbuf_slot <= 20) {
            // The range covers where the uniform buffer is bound, not the address stored in it;
            // the entry in p covers that.
            rs_add(l, ex, &ex->ubo[s][res->cbuf_slot - 3], sizeof ex->ubo[s][0]);
            if (l->np == RS_PTRS)
                return 0;
            l->p[l->np++] = {s, res};
        } else if (res->cbuf_slot == 0) {
            // Records 0 to 15 are the stage's own storage ranges, and higher ones are row 5
            // uniform ranges: record 18 is ubo[5][2].
            int k = c0_record_of(s, res->handle);
            if (k >= 0 && k < 16)
                rs_add(l, ex, &ex->ssbo[s][k], sizeof ex->ssbo[s][0]);
            else if (k >= 16)
                rs_add(l, ex, &ex->ubo[5][k - 16], sizeof ex->ubo[5][0]);
        }
    }
    return 1;
}

// Slots outside the arrays add nothing, because fill_images reads them as handle 0 whatever the
// state holds.
static void rs_handles(RsList *l, const VkExec *ex, const VkPipeBinding *b, int s)
{
    for (uint32_t j = 0; j < count_of_binding(b); j++) {
        int k = b->res->slot + (int)j;
        if (b->kind == GFX_RES_TEXTURE && k >= 0 && k < 128)
            rs_add(l, ex, &ex->tex[s][k], 8);
        else if (b->kind == GFX_RES_IMAGE && k >= 0 && k < 32)
            rs_add(l, ex, &ex->img[s][k], 8);
    }
}

static RsList *rs_build(const VkExec *ex, const VkPipeInfo *info)
{
    RsList *l = (RsList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("vk: out of memory");
    int usable = 1;
    uint32_t elements = 0;
    for (uint32_t i = 0; i < info->n_bindings && usable; i++) {
        const VkPipeBinding *b = &info->bindings[i];
        int s = nvn_stage(b->stage);
        elements += count_of_binding(b);
        if (elements > BIND_MAX_DESCS)
            usable = 0;
        else if (b->kind == VK_PIPE_SHARED_UBO)
            l->sup = 1;
        else if (b->kind == GFX_RES_UNIFORM)
            rs_uniform(l, ex, b, s);
        else if (b->kind == GFX_RES_STORAGE)
            usable = rs_storage(l, ex, b, s);
        else if (!is_texel(b->type))
            rs_handles(l, ex, b, s);
    }
    // An unusable list is cached too, so its pipeline goes straight to the full build on later
    // draws.
    l->ok = usable && l->bytes <= RS_BODY;
    return l;
}

static RsList *rs_list(const VkExec *ex, const VkPipeInfo *info)
{
    if (info == rs_last)
        return rs_last_l;
    if (!rs_lists_ready) {
        nvn_hm_init(&rs_lists, sizeof info);
        rs_lists_ready = 1;
    }
    RsList *l = (RsList *)nvn_hm_get(&rs_lists, &info);
    if (!l) {
        l = rs_build(ex, info);
        nvn_hm_put(&rs_lists, &info, l);
    }
    rs_last = info;
    rs_last_l = l;
    return l;
}

static void rs_free(void *p)
{
    RsList *l = (RsList *)p;
    free(l->r);
    free(l);
}

// --- the signature ---

static uint32_t rs_signature(VkExec *ex, const VkPipeInfo *info, const RsList *l, uint64_t *h)
{
    // Collects the inputs that are not compared as ranges of VkExec. At most 25 words are written:
    // 8 fixed, 9 feedback images, 2 for the support block, 1 each for c0 and glow, and 4
    // addresses. A new input must keep the total within RS_WORDS.
    uint32_t n = 0;
    h[n++] = (uint64_t)(uintptr_t)info;
    h[n++] = (uint64_t)(uintptr_t)ex->prog;
    // The address alone would not tell apart two programs that occupied the same memory in turn.
    h[n++] = ex->prog ? ex->prog->serial : 0;
    h[n++] = (uint64_t)vk_texture_epoch() << 32 | vk_texture_slots_gen();
    // The two counts share the low half: 2 snapshots and 1 feedback image give 0x20001.
    h[n++] =
        (uint64_t)vk_sampler_gen() << 32 | (uint64_t)(uint16_t)ex->nsnap << 16 | (uint16_t)ex->nfbl;
    uint64_t sh = 0;
    for (int i = 0; i < ex->nsnap && i < 8; i++)
        sh = sh * 31 + (uint64_t)(uintptr_t)ex->snap_of[i] + (uint64_t)(uintptr_t)ex->snap[i];
    h[n++] = sh;
    h[n++] = ex->snap_seen;
    h[n++] = vk_mem_gen() + vk_usnap_gen();
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        h[n++] = (uint64_t)(uintptr_t)ex->fbl_img[i];
    if (l->sup) {
        float wh[2];
        support_size(ex, &wh[0], &wh[1]);
        uint64_t v;
        memcpy(&v, wh, 8);
        h[n++] = v;
        uint32_t ps;
        // Taken as raw bits, so the compare is exact and needs no float rules.
        memcpy(&ps, &ex->point_size, 4);
        h[n++] = ps;
    }
    if (l->c0)
        h[n++] = ex->c0_binst;
    if (l->glow)
        h[n++] = (uint64_t)ex->pass_w << 32 | ex->pass_h << 1 | (ex->glow_prim == 7);
    for (int i = 0; i < l->np; i++)
        h[n++] = ubo_ptr(ex, l->p[i].st, l->p[i].res);
    return n;
}

// 1 when nothing the build reads changed since the last build; brings the kept state up to date.
static int rs_unchanged(VkExec *ex, const VkPipeInfo *info, const RsList *l, int mode)
{
    uint64_t h[RS_WORDS];
    uint32_t n = rs_signature(ex, info, l, h);
    int same = n == RS.hn && memcmp(h, RS.h, n * 8) == 0;
    memcpy(RS.h, h, n * 8);
    RS.hn = n;
    int same_binds = RS.info == info && RS.gen == ex->bind_gen;
    // With the same pipeline and no bind op since, mode 1 trusts that the bound slots are
    // unchanged and does not compare them; the check mode compares them regardless.
    if (!same_binds || mode != 1) {
        const uint8_t *base = (const uint8_t *)ex;
        uint32_t at = 0, diff = 0;
        for (uint32_t i = 0; i < l->n; i++) {
            const RsRange &r = l->r[i];
            // After the first difference the remaining ranges are copied without comparing, so
            // body ends up equal to the current state. A body left by another pipeline cannot pass
            // as a match, since the signature starts with the pipeline.
            if (diff || memcmp(RS.body + at, base + r.off, r.len) != 0) {
                memcpy(RS.body + at, base + r.off, r.len);
                diff = 1;
            }
            at += r.len;
        }
        if (diff) {
            // Mode 1 would have missed this change, so whatever altered a bound slot failed to
            // advance bind_gen.
            if (mode == 2 && same_binds)
                rt_fatal("vk_exec: descriptor build skip check: bound slots changed without a "
                         "bind op");
            same = 0;
        }
    }
    RS.info = info;
    RS.gen = ex->bind_gen;
    return same;
}

// --- filling the elements ---

static void fill_texel(uint32_t e, uint32_t count)
{
    for (uint32_t j = 0; j < count; j++) {
        // Slots are cleared whole before being filled, because sets are later compared byte for
        // byte and leftovers in unused bytes would make equal descriptors differ.
        memset(&d[e + j], 0, sizeof d[0]);
        // Stored twice: templates and compares read d, while plain descriptor writes read bv.
        d[e + j].texel = zero_view();
        bv[e + j] = zero_view();
    }
}

static void fill_images(VkExec *ex, const VkPipeBinding *b, int s, uint32_t e, uint32_t count)
{
    const GfxShaderRes *res = b->res;
    int storage = b->kind == GFX_RES_IMAGE;
    // Held across the loop, so the texture registry stays put while the elements are looked up.
    vk_texture_lock();
    for (uint32_t j = 0; j < count; j++) {
        int k = res->slot + (int)j;
        uint64_t h = storage ? (k >= 0 && k < 32 ? ex->img[s][k] : 0)
                             : (k >= 0 && k < 128 ? ex->tex[s][k] : 0);
        memset(&d[e + j], 0, sizeof d[0]);
        if (storage)
            tex_info_full(ex, res, h, 1, 0, &d[e + j].image);
        else
            tex_info(ex, res, h, res->separate, &d[e + j].image);
    }
    vk_texture_unlock();
}

static void fill_binding(VkExec *ex, const VkPipeBinding *b, uint32_t i, uint32_t e, uint32_t count)
{
    int s = nvn_stage(b->stage);
    switch (b->kind) {
    case GFX_RES_UNIFORM:
        for (uint32_t j = 0; j < count; j++) {
            memset(&d[e + j], 0, sizeof d[0]);
            buf_uniform(ex, s, b->res, b->res->slot + (int)j, &d[e + j].buffer);
        }
        break;
    case GFX_RES_STORAGE:
        for (uint32_t j = 0; j < count; j++) {
            memset(&d[e + j], 0, sizeof d[0]);
            buf_storage(ex, s, b->res, &d[e + j].buffer);
        }
        break;
    case VK_PIPE_SHARED_UBO:
        memset(&d[e], 0, sizeof d[0]);
        buf_support(ex, &d[e].buffer);
        break;
    case GFX_RES_TEXTURE:
    case GFX_RES_IMAGE:
        if (is_texel(b->type))
            fill_texel(e, count);
        else
            fill_images(ex, b, s, e, count);
        break;
    default:
        rt_fatal("vk: binding %u has an unknown kind %d", i, b->kind);
    }
}

static void prepare_write(const VkPipeBinding *b, uint32_t i, uint32_t e, uint32_t count)
{
    VkWriteDescriptorSet &x = w[i];
    // dstSet stays null here; write_set fills it in for allocated sets, and push descriptors
    // ignore it.
    x = {};
    x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    x.dstBinding = b->binding;
    x.descriptorCount = count;
    x.descriptorType = b->type;
    if (is_texel(b->type))
        x.pTexelBufferView = &bv[e];
    else if (b->kind == GFX_RES_TEXTURE || b->kind == GFX_RES_IMAGE)
        x.pImageInfo = &d[e].image;
    else
        x.pBufferInfo = &d[e].buffer;
}

// --- putting the sets on the command buffer ---

typedef struct SetRun {
    // Half-open spans into w and d. A set's bindings must be contiguous in the pipeline's list,
    // since one span has to describe them all.
    uint32_t b0, b1; // bindings
    uint32_t e0, e1; // elements
} SetRun;

static void write_set(VkExec *ex, const VkPipeInfo *info, int s, const SetRun &run,
                      VkDescriptorSet set)
{
    const uint8_t *bytes = (const uint8_t *)&d[run.e0];
    uint32_t n = (run.e1 - run.e0) * BIND_SLOT_BYTES;
    // A template reads the raw slots in one call; without one, the prepared writes are given their
    // target set first.
    if (info->tpl[s]) {
        rec_update_tpl(vk_pipeline_update_tpl_fn(), ex->cb, vk_ctx()->device, set, info->tpl[s],
                       bytes, n);
    } else {
        for (uint32_t i = run.b0; i < run.b1; i++)
            w[i].dstSet = set;
        vkUpdateDescriptorSets(vk_ctx()->device, run.b1 - run.b0, &w[run.b0], 0, NULL);
    }
}

static void bind_set(VkExec *ex, const VkPipeInfo *info, int s, VkDescriptorSet set)
{
    rc_vkCmdBindDescriptorSets(ex->cb, info->bind_point, info->layout, (uint32_t)s, 1, &set, 0,
                               NULL);
    ex->recorded++;
    RS.cmds++;
    B.ds_bound[s] = set;
}

static void push_set(VkExec *ex, const VkPipeInfo *info, int s, const SetRun &run, int graphics)
{
    const uint8_t *bytes = (const uint8_t *)&d[run.e0];
    uint32_t n = (run.e1 - run.e0) * BIND_SLOT_BYTES;
    // Only graphics pushes are remembered, so a dispatch always pushes again.
    int skip_on = push_skip_on() && graphics;
    // ds_pushed guards the compare: put_sets clears it when the pipeline layout changes, and equal
    // bytes under another layout prove nothing.
    if (skip_on && n && B.ds_pushed[s] && DS.pn[s] == n && memcmp(DS.psig[s], bytes, n) == 0) {
        bind_stats.push_skip++;
        return;
    }
    if (info->tpl[s])
        rec_push_tpl(vk_pipeline_push_tpl_fn(), ex->cb, info->tpl[s], info->layout, (uint32_t)s,
                     bytes, n);
    else
        rec_push(vk_pipeline_push_fn(), ex->cb, info->bind_point, info->layout, (uint32_t)s,
                 run.b1 - run.b0, &w[run.b0]);
    ex->recorded++;
    RS.cmds++;
    bind_stats.push++;
    if (!graphics)
        return;
    // The push replaced whatever set was bound here, so the next allocated set must be bound even
    // if it is the same one.
    B.ds_bound[s] = VK_NULL_HANDLE;
    B.ds_pushed[s] = skip_on && n;
    if (B.ds_pushed[s]) {
        DS.pn[s] = n;
        memcpy(DS.psig[s], bytes, n);
    }
}

static void allocated_set(VkExec *ex, const VkPipeInfo *info, int s, const SetRun &run,
                          int graphics)
{
    VkDescriptorSetLayout layout = s ? info->set_layout1 : info->set_layout;
    const uint8_t *bytes = (const uint8_t *)&d[run.e0];
    uint32_t n = (run.e1 - run.e0) * BIND_SLOT_BYTES;
    VkDescriptorSet set;
    // The set layout has to match as well as the bytes, since equal bytes can belong to different
    // descriptor types.
    if (graphics && B.ds_last[s] && B.ds_last_layout[s] == layout && DS.n[s] == n &&
        memcmp(DS.sig[s], bytes, n) == 0) {
        set = B.ds_last[s];
        bind_stats.set_reuse++;
    } else {
        set = alloc_set(ex, layout);
        if (run.b1 > run.b0)
            write_set(ex, info, s, run, set);
        if (graphics) {
            B.ds_last[s] = set;
            B.ds_last_layout[s] = layout;
            DS.n[s] = n;
            memcpy(DS.sig[s], bytes, n);
        }
        bind_stats.set_new++;
    }
    // A reused set that is still bound needs no command; dispatches bind each time.
    if (!graphics || set != B.ds_bound[s])
        bind_set(ex, info, s, set);
}

static void put_set(VkExec *ex, const VkPipeInfo *info, int s, const SetRun &run, int changed,
                    int graphics)
{
    if (s == 1 && run.b1 == run.b0) {
        // An empty second set holds nothing that can change, so one set bound after a layout
        // change lasts until the next change.
        if (changed)
            bind_set(ex, info, 1, alloc_set(ex, info->set_layout1));
        return;
    }
    if (s ? info->push1 : info->push)
        push_set(ex, info, s, run, graphics);
    else
        allocated_set(ex, info, s, run, graphics);
}

// --- statistics ---

static void stats_count(const VkPipeInfo *info)
{
    uint32_t sets = info->n_sets ? info->n_sets : 1;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding &b = info->bindings[i];
        // With a single set the vertex and fragment sides are told apart by stage bits, with two
        // by set number.
        int side = sets == 1 ? !(b.stages & VK_SHADER_STAGE_VERTEX_BIT) : b.set != 0;
        bind_stats.bind[side]++;
        bind_stats.desc[side] += count_of_binding(&b);
    }
    BindStats &t = bind_stats;
    if (++t.draws % STATS_EVERY)
        return;
    // The totals are not reset, so the averages run from the first counted draw.
    double n = (double)t.draws;
    rt_log("vk_exec: per draw over %llu draws: vertex %.2f bindings %.2f descriptors, fragment "
           "%.2f bindings %.2f descriptors",
           (unsigned long long)t.draws, t.bind[0] / n, t.desc[0] / n, t.bind[1] / n, t.desc[1] / n);
    rt_log("vk_exec: per draw: pushes %.3f skipped %.3f, sets written %.3f reused %.3f, texture "
           "types %.3f; same program and state as the draw before %.3f, also same buffers %.3f; "
           "descriptor builds skipped %.3f",
           t.push / n, t.push_skip / n, t.set_new / n, t.set_reuse / n, t.ac_miss / n,
           t.same_prog / n, t.same_all / n, t.bind_skip / n);
}

// --- the build ---

static SetRun last_run[2]; // where the last build's sets lie in the staging

static uint32_t build(VkExec *ex, const VkPipeInfo *info, SetRun run[2])
{
    uint32_t sets = info->n_sets == 2 ? 2 : 1;
    // The write structures are needed only if one of the sets has no template.
    int writes = !info->tpl[0] || (sets == 2 && !info->tpl[1]);
    uint32_t e = 0;
    run[0] = run[1] = {};
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding *b = &info->bindings[i];
        int s = sets == 2 ? b->set : 0;
        uint32_t count = count_of_binding(b);
        if (e + count > BIND_MAX_DESCS)
            rt_fatal("vk: %u descriptors exceed the replay's %d", e + count, BIND_MAX_DESCS);
        if (b->kind > VK_PIPE_SHARED_UBO)
            rt_fatal("vk: binding %u has an unknown kind %d", i, b->kind);
        // The first binding of set 1 fixes where its run starts. With counts 1 and 4 in set 0 and
        // then 1 in set 1, run[0] covers bindings 0 to 2 and elements 0 to 5, and run[1] bindings
        // 2 to 3 and elements 5 to 6, ends excluded.
        if (s == 1 && run[1].b1 == run[1].b0) {
            run[1].b0 = run[1].b1 = i;
            run[1].e0 = run[1].e1 = e;
        }
        fill_binding(ex, b, i, e, count);
        if (writes)
            prepare_write(b, i, e, count);
        e += count;
        run[s].b1 = i + 1;
        run[s].e1 = e;
    }
    // No binding fell in set 1: b0 equal to b1 is how put_set recognises the empty set.
    if (sets == 2 && run[1].b1 == run[1].b0)
        run[1].b0 = run[1].b1 = info->n_bindings, run[1].e0 = run[1].e1 = e;
    return sets;
}

static void put_sets(VkExec *ex, const VkPipeInfo *info, const SetRun run[2], uint32_t sets,
                     int graphics)
{
    int changed = info->layout != B.ds_layout;
    if (changed) {
        B.ds_layout = info->layout;
        // Nothing bound under the old layout is relied on. ds_last is kept, as a written set
        // depends on its set layout rather than on the pipeline layout.
        B.ds_bound[0] = B.ds_bound[1] = VK_NULL_HANDLE;
        B.ds_pushed[0] = B.ds_pushed[1] = 0;
    }
    int reverse = changed && sets == 2 && vk_ctx()->validation;
    for (uint32_t k = 0; k < sets; k++) {
        int s = reverse ? 1 - (int)k : (int)k;
        put_set(ex, info, s, run[s], changed, graphics);
    }
}

// Returns 0 if a pushed set with bindings has no remembered bytes. With push skipping off that is
// the case for each such set, which turns build skipping off for those pipelines too.
static int pushes_remembered(const VkPipeInfo *info, const SetRun run[2], uint32_t sets)
{
    for (uint32_t s = 0; s < sets; s++)
        if ((s ? info->push1 : info->push) && run[s].b1 > run[s].b0 && !B.ds_pushed[s])
            return 0;
    return 1;
}

// The bytes of every set of the build, for the check mode.
static uint32_t build_bytes(const SetRun run[2], uint32_t sets, uint8_t *out)
{
    uint32_t n = 0;
    for (uint32_t s = 0; s < sets; s++) {
        uint32_t k = (run[s].e1 - run[s].e0) * BIND_SLOT_BYTES;
        memcpy(out + n, &d[run[s].e0], k);
        n += k;
    }
    return n;
}

// Runs after a build whose inputs equalled the last ones. Had it been skipped, nothing should be
// missing, so a recorded command, different descriptor bytes or different traffic ends the
// process.
static void check_rebuild(const VkExec *ex, const SetRun run[2], uint32_t sets)
{
    static uint8_t now[SIG_BYTES * 2];
    uint32_t n = build_bytes(run, sets, now);
    const char *what =
        RS.cmds                                     ? "descriptor commands"
        : n != RS.ckn || memcmp(now, RS.ck, n) != 0 ? "other writes"
        : RS.ncnt != RS.pncnt || memcmp(RS.cnt, RS.pcnt, (size_t)RS.ncnt * sizeof RS.cnt[0]) != 0
            ? "other census counts"
            : NULL;
    if (what)
        rt_fatal("vk_exec: descriptor build skip check: a draw of program %llu with the inputs of "
                 "the previous one gets %s",
                 (unsigned long long)(ex->prog ? ex->prog->serial : 0), what);
    bind_stats.bind_skip++;
}

// A skipped build: the last build's traffic counted again, the skip and its record counted.
static void count_skip(VkExec *ex)
{
    for (int i = 0; i < RS.ncnt; i++)
        vk_mem_count(RS.cnt[i].cls, RS.cnt[i].use, RS.cnt[i].bytes);
    bind_stats.bind_skip++;
    ex->recorded++;
}

void bind_resources(VkExec *ex, const VkPipeInfo *info)
{
    if (info->n_bindings > BIND_MAX_BINDINGS)
        rt_fatal("vk: %u descriptor bindings exceed the replay's %d", info->n_bindings,
                 BIND_MAX_BINDINGS);
    cb_res(ex); // a new command buffer's resources clear what was bound before the build begins
    follow_command_buffer(ex);
    int graphics = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    if (graphics && bind_stats_on())
        stats_count(info);
    // old_valid is read after a command buffer change has cleared it and before this build does,
    // so it tells whether mode 1 would have been allowed to skip.
    int mode = rs_mode(), signed_ = 0, unchanged = 0, old_valid = B.res_valid;
    const RsList *l = graphics && mode ? rs_list(ex, info) : NULL;
    if (l && l->ok) {
        unchanged = rs_unchanged(ex, info, l, mode);
        if (mode == 1 && unchanged && B.res_valid) {
            count_skip(ex);
            return;
        }
        signed_ = 1;
        if (mode == 2) {
            // Keeps the previous census for check_rebuild, as the recording below starts again
            // from zero.
            memcpy(RS.pcnt, RS.cnt, sizeof RS.cnt);
            RS.pncnt = RS.ncnt;
        }
        RS.rec = 1;
        RS.ncnt = 0;
        RS.cnt_over = 0;
    } else {
        // A build without a usable list, a dispatch included, breaks the chain: the next draw
        // finds no matching signature and builds in full.
        RS.hn = 0;
        RS.info = NULL;
    }
    B.res_valid = 0;
    // Cleared before the build so that, if it is set afterwards, the result is not kept for
    // skipping.
    bind_volatile = 0;
    RS.cmds = 0;
    SetRun run[2];
    uint32_t sets = build(ex, info, run);
    memcpy(last_run, run, sizeof last_run);
    put_sets(ex, info, run, sets, graphics);
    RS.rec = 0;
    if (graphics) {
        // Skipping later needs a signature for this build, a complete census, no volatile input
        // and remembered bytes for its pushed sets.
        B.res_valid =
            signed_ && !RS.cnt_over && !bind_volatile && pushes_remembered(info, run, sets);
        if (mode == 2 && signed_) {
            if (unchanged && old_valid)
                check_rebuild(ex, run, sets);
            RS.ckn = build_bytes(run, sets, RS.ck);
        }
    }
    ex->recorded++;
}

// Lets the caller declare that the bind ops since generation before do not affect the last build.
// If that build was made at another generation, nothing changes: with before 41 and bind_gen now
// 42, an RS.gen of 41 becomes 42 but one of 40 stays.
void bind_gen_moved_aside(const VkExec *ex, uint64_t before)
{
    if (RS.gen == before)
        RS.gen = ex->bind_gen;
}

// Returns 1 when the last binding stands, 0 when bind_resources must be called. The signature is
// not computed here, so the caller has to know that textures, samplers, snapshots and the other
// signed inputs are unchanged.
int bind_again(VkExec *ex, const VkPipeInfo *info)
{
    // The last build was signed for this pipeline with these bind ops and left its descriptors
    // bound in this command buffer; a list that reads addresses out of uniform data (np) or a
    // mode that compares or counts every draw takes the whole decision.
    if (!B.res_valid || B.fence != ex->fence || B.cb != ex->cb || RS.info != info ||
        RS.gen != ex->bind_gen || rs_last != info || !rs_last_l || rs_last_l->np ||
        rs_mode() != 1 || bind_stats_on())
        return 0;
    count_skip(ex);
    return 1;
}

// The pointer leads into the staging array, so the bytes last until the next build; a skipped
// build leaves them as they are.
const uint8_t *bind_last_bytes(int set, uint32_t *n)
{
    const SetRun &r = last_run[set & 1];
    *n = (r.e1 - r.e0) * BIND_SLOT_BYTES;
    return (const uint8_t *)&d[r.e0];
}

void bind_pipelines_gone(void)
{
    // The lists are keyed by pipeline address and hold pointers to shader resources, so a new
    // pipeline at an old address would otherwise find a stale list.
    if (rs_lists_ready)
        nvn_hm_clear(&rs_lists, rs_free);
    rs_last = NULL;
    rs_last_l = NULL;
    RS.hn = 0;
    RS.info = NULL;
    B.res_valid = 0;
    shaders_clear();
}

void bind_shutdown(void)
{
    bind_pipelines_gone();
    dummies_shutdown();
    tex_memo_clear();
    // Comes before DS is zeroed, so that B no longer claims its bytes are bound.
    bind_state_clear();
    memset(&DS, 0, sizeof DS);
}
