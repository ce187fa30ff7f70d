// The replay path probe's shader census: the census text scanned into entries, the entries
// sorted into vertex and fragment pairs and compute shaders, and an entry's code file laid out as
// the NVN front end holds a program's stage.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "runtime/gfx_census.h"
#include "runtime/nvn.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_exec_probe_internal.h"

enum {
    KEY_LEN = 64,
    GRAPHICS_PREFIX = 48, // zero bytes before a graphics stage's code
    CTL_BYTES = 2176,
    CTL_CONSTANTS = 1792, // where constant buffer 1 begins in the code buffer
    CTL_CODE_SIZE = 1796,
    CTL_STAGE = 1812,
    CTL_LOCAL_XY = 1864,
    CTL_LOCAL_Z = 1872,
};

int dr_root(char *out)
{
    return gfx_census_root(out, DR_ROOT_CAP, DR_ROOT_CAP);
}

char *dr_read(const char *path, size_t *len)
{
    *len = 0;
    return (char *)plat_file_read(path, len);
}

// Each job is the text from its "job" mark to the next "origin" mark; a job without a key of
// 64 characters, a stage, a c1 or a source there is passed over.
int dr_parse(const char *text, DrawEnt *entries)
{
    static const char job_mark[] = "\"job\": {", end_mark[] = "\"origin\": ";
    int n = 0;
    for (const char *job = strstr(text, job_mark); job && n < DR_ENTRIES_MAX;
         job = strstr(job + 8, job_mark)) {
        const char *end = strstr(job, end_mark);
        if (!end)
            break;
        DrawEnt e = {};
        size_t key_len = 0, stage_len = 0, c1_len = 0, src_len = 0;
        const char *stage = gfx_census_field(job, end, "stage", &stage_len);
        e.key = gfx_census_field(job, end, "key", &key_len);
        e.c1 = gfx_census_field(job, end, "c1", &c1_len);
        e.src = gfx_census_field(job, end, "source", &src_len);
        if (!e.key || !stage || !e.c1 || !e.src || key_len != KEY_LEN)
            continue;
        e.c1_len = c1_len / 2;
        e.src_len = src_len;
        e.stage = gfx_census_stage(stage, stage_len);
        gfx_census_local(job, end, e.local);
        entries[n++] = e;
    }
    return n;
}

int dr_cmp(const void *a_, const void *b_)
{
    const DrawEnt *a = (const DrawEnt *)a_, *b = (const DrawEnt *)b_;
    int c = memcmp(a->src, b->src, std::min(a->src_len, b->src_len));
    if (c)
        return c;
    if (a->src_len != b->src_len)
        return a->src_len < b->src_len ? -1 : 1;
    return a->stage - b->stage;
}

static int same_src(const DrawEnt *a, const DrawEnt *b)
{
    return a->src_len == b->src_len && !memcmp(a->src, b->src, a->src_len);
}

// Over groups of equal source: every compute entry, and each fragment entry paired with the
// group's vertex entries in turn.
void dr_pairs(DrawCensus *c)
{
    std::stable_sort(c->ents, c->ents + c->n,
                     [](const DrawEnt &a, const DrawEnt &b) { return dr_cmp(&a, &b) < 0; });
    c->pairs = (DrawPair *)calloc((size_t)c->n + 1, sizeof *c->pairs);
    c->compute = (const DrawEnt **)calloc((size_t)c->n + 1, sizeof *c->compute);
    c->npairs = c->ncompute = 0;
    if (!c->pairs || !c->compute)
        return;
    for (int g = 0; g < c->n;) {
        int end = g + 1;
        while (end < c->n && same_src(&c->ents[g], &c->ents[end]))
            end++;
        int first_vs = 0, n_vs = 0, n_fs = 0;
        for (int i = g; i < end; i++)
            if (c->ents[i].stage == GFX_STAGE_VS && !n_vs++)
                first_vs = i;
        for (int i = g; i < end; i++) {
            const DrawEnt *e = &c->ents[i];
            if (e->stage == GFX_STAGE_CS)
                c->compute[c->ncompute++] = e;
            else if (e->stage == GFX_STAGE_FS && n_vs)
                c->pairs[c->npairs++] = DrawPair{&c->ents[first_vs + n_fs++ % n_vs], e};
        }
        g = end;
    }
}

void dr_census_free(DrawCensus *c)
{
    free(c->text);
    free(c->ents);
    free(c->pairs);
    free(c->compute);
    c->text = NULL;
    c->ents = NULL;
    c->pairs = NULL;
    c->compute = NULL;
    c->n = c->npairs = c->ncompute = 0;
}

// --- programs --------------------------------------------------------------------------------

// The program record first, so that the record's address is the allocation's.
typedef struct DrawProg {
    prog_t p;
    uint8_t ctl[6][CTL_BYTES];
} DrawProg;

static uint64_t next_serial = 0x7000;

// The replay binds a stage's constant buffer 1 where it lies behind the code, so the code
// buffers live in a pool of guest memory: a bump arena, each buffer placed so that its
// constants begin on a 256-byte boundary (the largest uniform-buffer alignment).
static struct {
    uint64_t base, size, used;
} arena;

enum { C1_ALIGN = 256 };

void dr_code_arena(uint64_t at, uint64_t size)
{
    arena = {at, size, 0};
}

static uint8_t *arena_take(uint64_t size, uint64_t c1_at)
{
    if (!arena.size)
        return NULL;
    uint64_t c1 = (arena.base + arena.used + c1_at + C1_ALIGN - 1) & ~(uint64_t)(C1_ALIGN - 1);
    uint64_t start = c1 - c1_at;
    if (start + size > arena.base + arena.size)
        return NULL;
    arena.used = start + size - arena.base;
    return (uint8_t *)(uintptr_t)start;
}

static void put32(uint8_t *ctl, int at, uint32_t v)
{
    memcpy(ctl + at, &v, 4);
}

static int stage_code(int stage)
{
    return stage == GFX_STAGE_VS ? 0 : stage == GFX_STAGE_FS ? 1 : 5;
}

// The stage's code buffer (behind 48 zero bytes for a graphics stage) and control record.
static uint8_t *stage_of(const char *folder, const DrawEnt *e, uint8_t *ctl)
{
    char path[DR_ROOT_CAP + 128];
    snprintf(path, sizeof path, "%s/build/v301/shaders/code/%.64s.code", folder, e->key);
    size_t size = 0;
    uint8_t *file = (uint8_t *)plat_file_read(path, &size);
    if (!file)
        return NULL;
    size_t skip = e->stage == GFX_STAGE_CS ? 0 : GRAPHICS_PREFIX;
    uint32_t total = (uint32_t)(skip + size), constants = total - (uint32_t)e->c1_len;
    uint8_t *code = arena_take(total, constants);
    if (code) {
        memset(code, 0, skip);
        memcpy(code + skip, file, size);
    }
    free(file);
    if (!code)
        return NULL;
    put32(ctl, CTL_CONSTANTS, constants);
    put32(ctl, CTL_CODE_SIZE, total);
    put32(ctl, CTL_STAGE, (uint32_t)stage_code(e->stage));
    if (e->stage == GFX_STAGE_CS) {
        uint64_t xy = e->local[0] | (uint64_t)e->local[1] << 32;
        memcpy(ctl + CTL_LOCAL_XY, &xy, 8);
        put32(ctl, CTL_LOCAL_Z, e->local[2]);
    }
    return code;
}

prog_t *dr_prog(const char *folder, const DrawEnt *const *entries, int n)
{
    if (n < 1 || n > 6)
        return NULL;
    DrawProg *dp = (DrawProg *)calloc(1, sizeof *dp);
    if (!dp)
        return NULL;
    dp->p.magic = NVN_TAG_PROGRAM;
    dp->p.serial = ++next_serial;
    for (int i = 0; i < n; i++) {
        uint8_t *code = stage_of(folder, entries[i], dp->ctl[i]);
        if (!code) {
            dr_prog_free(&dp->p);
            return NULL;
        }
        dp->p.sd[i].data = (uint64_t)(uintptr_t)code;
        dp->p.sd[i].control = (uint64_t)(uintptr_t)dp->ctl[i];
        dp->p.nstage = (uint32_t)(i + 1);
    }
    return &dp->p;
}

void dr_prog_free(prog_t *p)
{
    free((DrawProg *)p);
}

prog_t *pair_prog(const DrawCensus *c, const DrawPair *pair)
{
    const DrawEnt *const stages[2] = {pair->vs, pair->fs};
    prog_t *p = dr_prog(c->root, stages, 2);
    probe_check(&tally, p != NULL, "probe-vkexec: FAILED: census code file of %.16s is missing",
                pair->vs->key);
    return p;
}

prog_t *compute_prog(const DrawCensus *c, const DrawEnt *e)
{
    prog_t *p = dr_prog(c->root, &e, 1);
    probe_check(&tally, p != NULL, "probe-vkexec: FAILED: census code file of %.16s is missing",
                e->key);
    return p;
}
