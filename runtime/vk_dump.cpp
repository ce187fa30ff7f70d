// Frame dumps: for one chosen frame (and optionally a run of logged frames before it) a text log
// of every render pass, copy and clear the replay performs, in "passes.txt" of the dump folder.
// Configured once from the ZYQ_DUMP keys when the replay first sets up; costs nothing when off,
// since every caller tests vk_dump_armed first.
#include "runtime/vk_dump.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

int vk_dump_armed;

static const uint64_t NO_FRAME = ~0ull;

// The dump lock guards everything below; img_lock guards the files that read-back completions
// write.
static PlatMutex rec_lock, img_lock; // zero is an unlocked mutex
static uint64_t dump_frame, log_from;
static int64_t dump_at_us;
static int finished;
static char dir[400];
static FILE *passes_f, *images_f, *bufs_f;
static int seq, pass_draws;

// --- configuration ---

static FILE *open_in_dir(const char *name)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return fopen(path, "w");
}

// ZYQ_DUMP: a frame number, or "w" and world-clock seconds; 1 when a dump was asked for.
static int read_trigger(void)
{
    const char *v = cfg_get("ZYQ_DUMP");
    if (!v || !v[0])
        return 0;
    if (v[0] == 'w') {
        dump_at_us = (int64_t)(strtod(v + 1, NULL) * 1e6);
        dump_frame = NO_FRAME;
        return 1;
    }
    dump_frame = strtoull(v, NULL, 10);
    return dump_frame != 0;
}

// ZYQ_DUMP_BUF, address:size:offset:stride:width:height (automatic bases): "bufs.txt" is there
// for a watched range only.
static void read_buffer_watch(void)
{
    const char *v = cfg_get("ZYQ_DUMP_BUF");
    if (!v)
        return;
    char *end;
    strtoull(v, &end, 0);
    const unsigned long long size = *end == ':' ? strtoull(end + 1, NULL, 0) : 0;
    if (size)
        bufs_f = open_in_dir("bufs.txt");
}

void vk_dump_init(void)
{
    if (vk_dump_armed || !read_trigger())
        return;
    const char *v = cfg_get("ZYQ_DUMP_LOG");
    log_from = v ? strtoull(v, NULL, 10) : 0;
    v = cfg_get("ZYQ_DUMP_DIR");
    snprintf(dir, sizeof dir, "%s", v ? v : "dump");
    plat_file_mkdir_p(dir);
    passes_f = open_in_dir("passes.txt");
    images_f = open_in_dir("images.txt");
    if (!passes_f || !images_f)
        rt_fatal("vk_dump: cannot write to %s", dir);
    read_buffer_watch();
    vk_dump_armed = 1;
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)dump_frame, dir);
}

// --- frames ---

static uint64_t current_frame(void)
{
    return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1;
}

static int active_locked(void)
{
    if (finished || !passes_f)
        return 0;
    const uint64_t f = current_frame();
    return f == dump_frame || (log_from && f < dump_frame && f >= log_from);
}

int vk_dump_active(void)
{
    plat_mutex_lock(&rec_lock);
    int on = active_locked();
    plat_mutex_unlock(&rec_lock);
    return on;
}

static void close_file(FILE **f)
{
    if (*f)
        fclose(*f);
    *f = NULL;
}

void vk_dump_present(uint64_t frame)
{
    plat_mutex_lock(&rec_lock);
    if (dump_at_us && frame_step_world_us() >= dump_at_us) {
        dump_at_us = 0;
        dump_frame = frame + 2;
        rt_log("vk_dump: world clock reached, dumping frame %llu", (unsigned long long)dump_frame);
    }
    const int last = !finished && frame == dump_frame;
    if (last)
        finished = 1;
    plat_mutex_unlock(&rec_lock);
    if (!last)
        return;
    // Read-backs complete with the submissions that carry them.
    vk_sync_finish();
    plat_mutex_lock(&img_lock);
    close_file(&images_f);
    close_file(&bufs_f);
    plat_mutex_unlock(&img_lock);
    plat_mutex_lock(&rec_lock);
    close_file(&passes_f);
    plat_mutex_unlock(&rec_lock);
    rt_log("vk_dump: frame %llu: %d passes and dispatches, about %llu MB of PNGs in %s",
           (unsigned long long)frame, seq, 0ull, dir);
}

// --- the pass log ---

void vk_dump_note(const char *fmt, ...)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        fprintf(passes_f, "note after pass %d: ", seq - 1);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(passes_f, fmt, ap);
        va_end(ap);
        fputc('\n', passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}

void vk_dump_pass_end(VkExec *ex)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        const int n = seq++;
        fprintf(passes_f,
                "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu\n",
                n, pass_draws, ex->pass_w, ex->pass_h, ex->pass_layers,
                (unsigned long long)ex->fence, (unsigned long long)current_frame());
        fflush(passes_f);
    }
    pass_draws = 0;
    plat_mutex_unlock(&rec_lock);
}

// "addr %#llx nvn-fmt %#x %ux%ux%u" of a texture, or "null".
static const char *tex_text(const tex_t *t, char *out, size_t cap)
{
    if (!t)
        snprintf(out, cap, "null");
    else
        snprintf(out, cap, "addr %#llx nvn-fmt %#x %ux%ux%u", (unsigned long long)t->mem,
                 (unsigned)t->d.format, t->d.width, t->d.height, t->d.depth);
    return out;
}

static const char *region_text(const NVNcopyRegion *r, char *out, size_t cap)
{
    snprintf(out, cap, "(%d,%d,%d %dx%dx%d)", r->xoffset, r->yoffset, r->zoffset, r->width,
             r->height, r->depth);
    return out;
}

static void copy_line(uint32_t op, const void *payload)
{
    const int p = seq - 1;
    char t1[96], t2[96], r1[64], r2[64];
    switch (op) {
    case OP_COPY_B2B: {
        const p_copy_b2b *c = (const p_copy_b2b *)payload;
        fprintf(passes_f, "copy after pass %d: buffer %#llx -> buffer %#llx, %llu bytes\n", p,
                (unsigned long long)c->src, (unsigned long long)c->dst,
                (unsigned long long)c->size);
        break;
    }
    case OP_COPY_B2T:
    case OP_COPY_T2B: {
        const p_copy_b2t *c = (const p_copy_b2t *)payload;
        const int in = op == OP_COPY_B2T;
        fprintf(passes_f, "copy after pass %d: %s buffer %#llx %s texture %s region %s flags %#x\n",
                p, in ? "buffer->texture" : "texture->buffer", (unsigned long long)c->src,
                in ? "->" : "<-", tex_text(c->tex, t1, sizeof t1),
                region_text(&c->r, r1, sizeof r1), (unsigned)c->flags);
        break;
    }
    case OP_COPY_T2T: {
        const p_copy_t2t *c = (const p_copy_t2t *)payload;
        fprintf(passes_f, "copy after pass %d: texture %s %s -> texture %s %s flags %#x\n", p,
                tex_text(c->src, t1, sizeof t1), region_text(&c->sr, r1, sizeof r1),
                tex_text(c->dst, t2, sizeof t2), region_text(&c->dr, r2, sizeof r2),
                (unsigned)c->flags);
        break;
    }
    case OP_CLEAR_TEX: {
        const p_clear_tex *c = (const p_clear_tex *)payload;
        fprintf(passes_f, "clear after pass %d: texture %s region %s mask %#x\n", p,
                tex_text(c->tex, t1, sizeof t1), region_text(&c->r, r1, sizeof r1),
                (unsigned)c->mask);
        break;
    }
    default:
        break;
    }
}

void vk_dump_copy(VkExec *, uint32_t op, const void *payload)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked())
        copy_line(op, payload);
    plat_mutex_unlock(&rec_lock);
}

void vk_dump_draw(VkExec *, const VkPipeState *, VkPipeline, const VkPipeInfo *)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked())
        pass_draws++;
    plat_mutex_unlock(&rec_lock);
}

// --- shaders ---

static const uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;

static struct {
    const GfxShader *sh;
    uint64_t hash;
} shader_hash_tab[1024];
static int nshader_hash;

// The FNV-1a hash of the shader's SPIR-V, written once to "sh_<hash>.spv" in the dump folder; 0
// for no shader. A shader without SPIR-V hashes to the offset basis (an empty file).
static uint64_t shader_hash(const GfxShader *sh)
{
    if (!sh)
        return 0;
    for (int i = 0; i < nshader_hash; i++)
        if (shader_hash_tab[i].sh == sh)
            return shader_hash_tab[i].hash;
    uint32_t words = 0;
    const uint32_t *code = gfx_shader_spirv(sh, &words);
    if (!code)
        words = 0;
    const uint8_t *bytes = (const uint8_t *)code;
    uint64_t h = FNV_BASIS;
    for (size_t i = 0; i < (size_t)words * 4; i++)
        h = (h ^ bytes[i]) * FNV_PRIME;
    char path[512];
    snprintf(path, sizeof path, "%s/sh_%016llx.spv", dir, (unsigned long long)h);
    if (FILE *f = fopen(path, "wb")) {
        if (words)
            fwrite(code, 4, words, f);
        fclose(f);
    }
    if (nshader_hash < (int)(sizeof shader_hash_tab / sizeof shader_hash_tab[0]))
        shader_hash_tab[nshader_hash++] = {sh, h};
    return h;
}

void vk_dump_dispatch(VkExec *ex, const GfxShader *cs, VkPipeline, const VkPipeInfo *,
                      const p_dispatch *d)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        const int n = seq++;
        fprintf(passes_f,
                "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n", n,
                d->x, d->y, d->z, (unsigned long long)shader_hash(cs),
                (unsigned long long)(ex->prog ? ex->prog->serial : 0),
                (unsigned long long)d->caller, (unsigned long long)ex->fence);
        fflush(passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}
