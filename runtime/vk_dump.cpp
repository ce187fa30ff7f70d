// Frame dumps: for one chosen frame (and optionally a run of logged frames before it) a text log
// of every render pass, dispatch, copy and clear the replay performs, in "passes.txt" of the dump
// folder, with the distinct draws of each pass (described by vk_dump_text.cpp), and read-backs of
// render targets, written storage images, sampled textures and volumes into pictures, and of a
// watched guest buffer. Configured once from the ZYQ_DUMP keys when the replay first sets up;
// costs nothing when off, since every caller tests vk_dump_armed first.
#include "runtime/vk_dump.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/plat_event.h"
#include "core/png.h"
#include "core/rt_core.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_dump_internal.h"
#include "runtime/vk_rec.h"

// Set as the last step of vk_dump_init, once the folder and the logs are open. Nothing in this
// file clears it after the dump, so finished and the closed passes_f are what end the recording.
int vk_dump_armed;

// Stands in for dump_frame while a world-clock trigger waits. As it is the largest 64-bit number,
// a log_from given with such a trigger logs every frame from there on until vk_dump_present picks
// the real frame.
static const uint64_t NO_FRAME = ~0ull;

// The dump lock guards everything below; img_lock guards the files that read-back completions
// write.
static PlatMutex rec_lock, img_lock; // zero is an unlocked mutex
// Compared with current_frame. A log_from of 0 means that no frames before the dump frame are
// logged.
static uint64_t dump_frame, log_from;
// World-clock trigger in microseconds; 0 when the trigger is a frame number, and again once the
// clock has fired.
static int64_t dump_at_us;
static int finished;
static char dir[400];
static FILE *passes_f, *images_f, *bufs_f;
// seq is the number the next pass or dispatch gets. It advances when a render pass ends and is not
// reset between logged frames, so the pass numbers in the log and in picture names are unique
// within a dump.
static int seq, pass_draws;
static int copied; // passes of the current frame whose images were read back
// targets_signature of the last render pass, or 0 after a dispatch, which breaks a run of passes
// on the same targets.
static uint64_t last_targets;
static const char *pass_skip; // why the current pass's images are not read back; NULL: they are
static int skip_runs, pass_only, pass_lo = -1, pass_hi = -1;
static uint32_t only_w, only_h, only_w2, only_h2; // ZYQ_DUMP_ONLY sizes, 0 when unset
// png_bytes is a running estimate that only grows, while inflight falls again as job_done frees
// host buffers. job_done runs without rec_lock, hence the atomic access.
static uint64_t png_bytes, inflight;              // atomic
int dump_ubo;
// ZYQ_DUMP_TEX: sampled textures read back by texture id (h 0) or by size.
static struct {
    uint32_t id_or_w, h;
} want_tex[16];
static int nwant_tex;
// The watched guest buffer (ZYQ_DUMP_BUF) and its last snapshot (under img_lock).
static uint64_t bd_addr, bd_size, bd_off;
// Layout of the watched range as bd_h rows of bd_w elements, bd_stride bytes apart. A stride of 0
// turns the grids off and leaves just the binary snapshots.
static uint32_t bd_stride, bd_w, bd_h;
// NULL until the first snapshot arrives, which therefore counts as changed from end to end.
static uint8_t *bd_prev;

// --- configuration ---

// A switch: set, not empty and not beginning with "0".
static int key_on(const char *key)
{
    const char *v = cfg_get(key);
    return v && v[0] && v[0] != '0';
}

// ZYQ_DUMP_PASS: N or N-M, the passes whose images are always read back.
static void read_pass_range(void)
{
    const char *v = cfg_get("ZYQ_DUMP_PASS");
    int lo, hi;
    const int got = v ? sscanf(v, "%d-%d", &lo, &hi) : 0;
    if (got == 1)
        hi = lo;
    // "12" gives one number and the range 12 to 12, "12-20" gives both ends. A negative start or a
    // reversed range such as "20-12" is ignored, and pass_lo stays -1, meaning no range.
    if (got >= 1 && lo >= 0 && hi >= lo) {
        pass_lo = lo;
        pass_hi = hi;
    }
}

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
        // "w12.5" becomes 12500000 microseconds. The frame is not known yet, so it stays at
        // NO_FRAME until the clock gets there.
        dump_at_us = (int64_t)(strtod(v + 1, NULL) * 1e6);
        dump_frame = NO_FRAME;
        return 1;
    }
    dump_frame = strtoull(v, NULL, 10);
    // A value of 0, or text that does not start with a number, reads as 0 and means no dump.
    return dump_frame != 0;
}

// ZYQ_DUMP_BUF, address:size:offset:stride:width:height (automatic bases): "bufs.txt" is there
// for a watched range only.
static void read_buffer_watch(void)
{
    const char *v = cfg_get("ZYQ_DUMP_BUF");
    if (!v)
        return;
    // Fields that are left out stay 0. "0x1000:256" sets the address and the size, then the loop
    // stops at the end of the string, and the zero stride gives snapshots without grids.
    unsigned long long n[6] = {0};
    const char *at = v;
    for (int i = 0; i < 6; i++) {
        char *end;
        n[i] = strtoull(at, &end, 0);
        if (end == at || (*end != ':' && i < 5))
            break;
        at = end + 1;
    }
    bd_addr = n[0];
    bd_size = n[1];
    bd_off = n[2];
    // Rounded down to whole dwords, since the grids are drawn one dword at a time: a stride of 30
    // becomes 28.
    bd_stride = (uint32_t)n[3] & ~3u;
    bd_w = (uint32_t)n[4];
    bd_h = (uint32_t)n[5];
    if (!bd_w || !bd_h)
        bd_stride = 0;
    // If the log cannot be opened the watch is switched off through its size, and the rest of the
    // dump goes on.
    if (bd_size && !(bufs_f = open_in_dir("bufs.txt")))
        bd_size = 0;
}

// ZYQ_DUMP_TEX: a comma list of texture ids and sizes WxH.
static void read_wanted_textures(void)
{
    const char *v = cfg_get("ZYQ_DUMP_TEX");
    for (const char *at = v; at && *at && nwant_tex < 16;) {
        unsigned a = 0, b = 0;
        int used = 0;
        // The size form is tried first; a plain id matches just one number there, leaves b at 0
        // and is read again by the second form. "12,256x128" gives {12, 0} and {256, 128}. An item
        // that fits neither form is passed over.
        if (sscanf(at, "%ux%u%n", &a, &b, &used) == 2 || sscanf(at, "%u%n", &a, &used) == 1)
            want_tex[nwant_tex++] = {a, b};
        const char *comma = strchr(at, ',');
        at = comma ? comma + 1 : NULL;
    }
}

// ZYQ_DUMP_ONLY: one or two sizes WxH, comma-separated.
static void read_only_sizes(void)
{
    const char *v = cfg_get("ZYQ_DUMP_ONLY");
    unsigned n[4] = {0, 0, 0, 0};
    const int got = v ? sscanf(v, "%ux%u,%ux%u", &n[0], &n[1], &n[2], &n[3]) : 0;
    // An incomplete first size leaves the filter off; an incomplete second one leaves the first in
    // force alone.
    if (got < 2)
        return;
    only_w = n[0];
    only_h = n[1];
    if (got == 4) {
        only_w2 = n[2];
        only_h2 = n[3];
    }
}

// Does nothing when no dump is asked for or one is already armed. The settings are read before
// vk_dump_armed is set, so a caller that sees it set finds the files open and the filters in
// place.
void vk_dump_init(void)
{
    if (vk_dump_armed || !read_trigger())
        return;
    const char *v = cfg_get("ZYQ_DUMP_LOG");
    log_from = v ? strtoull(v, NULL, 10) : 0;
    skip_runs = key_on("ZYQ_DUMP_SKIP_RUNS");
    pass_only = key_on("ZYQ_DUMP_PASS_ONLY");
    dump_ubo = key_on("ZYQ_DUMP_UBO");
    read_pass_range();
    read_only_sizes();
    read_wanted_textures();
    v = cfg_get("ZYQ_DUMP_DIR");
    snprintf(dir, sizeof dir, "%s", v ? v : "dump");
    plat_file_mkdir_p(dir);
    passes_f = open_in_dir("passes.txt");
    images_f = open_in_dir("images.txt");
    if (!passes_f || !images_f)
        rt_fatal("vk_dump: cannot write to %s", dir);
    // Has to follow the creation of the folder, because it opens "bufs.txt" there.
    read_buffer_watch();
    vk_dump_armed = 1;
    // With a world-clock trigger the number shown here is NO_FRAME; vk_dump_present logs the real
    // one when the clock is reached.
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)dump_frame, dir);
}

// --- frames ---

static uint64_t current_frame(void)
{
    // One more than the frame counter: with the counter at 99 the result is 100, and that is the
    // number held against dump_frame and log_from.
    return __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1;
}

// The caller must hold rec_lock, and must keep it while it writes to passes_f, since
// vk_dump_present closes that file under the same lock.
static int active_locked(void)
{
    if (finished || !passes_f)
        return 0;
    const uint64_t f = current_frame();
    // With log_from 95 and dump_frame 100, frames 95 to 99 are logged and frame 100 is dumped in
    // full. A log_from at or past the dump frame adds nothing.
    return f == dump_frame || (log_from && f < dump_frame && f >= log_from);
}

// The answer can be out of date as soon as the lock is released, which is why the recording
// functions test active_locked again under their own lock.
int vk_dump_active(void)
{
    plat_mutex_lock(&rec_lock);
    int on = active_locked();
    plat_mutex_unlock(&rec_lock);
    return on;
}

static void drop_entries(void);

// Clears the pointer as well, so that later tests of it see a closed file and a second call does
// nothing.
static void close_file(FILE **f)
{
    if (*f)
        fclose(*f);
    *f = NULL;
}

// Fires the world-clock trigger, and closes the dump when the presented frame is the dump frame.
// That closing call blocks until the pending read-backs have been written.
void vk_dump_present(uint64_t frame)
{
    plat_mutex_lock(&rec_lock);
    if (dump_at_us && frame_step_world_us() >= dump_at_us) {
        dump_at_us = 0;
        // Skips one whole frame number after the present that saw the clock: at frame 500 the dump
        // goes to 502. Clearing dump_at_us makes this happen once.
        dump_frame = frame + 2;
        rt_log("vk_dump: world clock reached, dumping frame %llu", (unsigned long long)dump_frame);
    }
    // Set under the lock, so no other thread starts a new log entry once the closing begins, and
    // just one call gets to do the closing.
    const int last = !finished && frame == dump_frame;
    if (last)
        finished = 1;
    // Released before the waits below; threads that record would otherwise be held at rec_lock
    // until the last picture is written.
    plat_mutex_unlock(&rec_lock);
    if (!last)
        return;
    // Read-backs complete with the submissions that carry them, and are decoded in the order
    // they were added: a marker after the last one tells that all of them are written.
    vk_sync_finish();
    static PlatEvent written; // static: the setter may still touch it after the wait returns
    plat_event_init(&written, 1, 0);
    vk_completion_add(vk_sync_issued(), [](void *e) { plat_event_set((PlatEvent *)e); }, &written);
    plat_event_wait(&written);
    // The event guarantees that earlier completions have run, so the picture and buffer logs can
    // be closed and the last snapshot freed. The two locks are taken one after the other here, not
    // nested.
    plat_mutex_lock(&img_lock);
    close_file(&images_f);
    close_file(&bufs_f);
    free(bd_prev);
    bd_prev = NULL;
    plat_mutex_unlock(&img_lock);
    plat_mutex_lock(&rec_lock);
    close_file(&passes_f);
    drop_entries(); // of a pass the frame did not end
    plat_mutex_unlock(&rec_lock);
    // The pass count includes those of the logged frames before the dump frame, and the size is
    // the estimate made by copy_region, not the size of the files.
    rt_log("vk_dump: frame %llu: %d passes and dispatches, about %llu MB of PNGs in %s",
           (unsigned long long)frame, seq,
           (unsigned long long)(__atomic_load_n(&png_bytes, __ATOMIC_RELAXED) >> 20), dir);
}

static const uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;

// --- read-backs ---

// A host buffer of size bytes for transfer writes, persistently mapped; 0 when it cannot be made.
static int host_buffer(uint64_t size, VkBuffer *buf, VmaAllocation *alloc, const uint8_t **map)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // The mapping lasts as long as the allocation, so the completion can read through the pointer
    // without mapping again. Random access asks for memory that is fit for reading by the host,
    // not just for streaming writes.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info = {};
    *buf = VK_NULL_HANDLE;
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, buf, alloc, &info) != VK_SUCCESS)
        return 0;
    // A buffer the host cannot read is useless here, and it has to be destroyed before failing or
    // it would leak.
    if (!info.pMappedData) {
        vmaDestroyBuffer(vk_ctx()->vma, *buf, *alloc);
        return 0;
    }
    *map = (const uint8_t *)info.pMappedData;
    return 1;
}

// Selects both the unpacking in decode_texel and the mapping to picture brightness in job_done.
// The first five kinds are made of equal channels of whole bytes; the others are packed or depth
// formats, each taken from one word of up to 32 bits.
enum Kind {
    K_UNORM,
    K_SNORM,
    K_UINT,
    K_SINT,
    K_FLOAT,
    K_RGB10A2,
    K_BGR10A2,
    K_RG11B10,
    K_E5,
    K_R5G6B5,
    K_D16,
    K_D24,
    K_D32F
};

// A format the read-backs decode: bytes per texel of the copy, channels, bits per channel.
typedef struct Fmt {
    // The numeric VkFormat value, which fmt_find compares.
    int vk;
    const char *name;
    int bytes, nc, bits;
    Kind kind;
    int bgr; // channels 0 and 2 stored swapped
} Fmt;

// The sRGB formats decode as plain unorm, so pictures hold the stored values without conversion to
// linear. Formats with stencil give the size of their depth part alone, since copy_region copies
// just that: "d32fs8" has 4 bytes a texel.
static const Fmt fmts[] = {
    {9, "r8", 1, 1, 8, K_UNORM, 0},          {10, "r8sn", 1, 1, 8, K_SNORM, 0},
    {13, "r8ui", 1, 1, 8, K_UINT, 0},        {14, "r8i", 1, 1, 8, K_SINT, 0},
    {15, "r8srgb", 1, 1, 8, K_UNORM, 0},     {16, "rg8", 2, 2, 8, K_UNORM, 0},
    {17, "rg8sn", 2, 2, 8, K_SNORM, 0},      {20, "rg8ui", 2, 2, 8, K_UINT, 0},
    {21, "rg8i", 2, 2, 8, K_SINT, 0},        {37, "rgba8", 4, 4, 8, K_UNORM, 0},
    {38, "rgba8sn", 4, 4, 8, K_SNORM, 0},    {41, "rgba8ui", 4, 4, 8, K_UINT, 0},
    {42, "rgba8i", 4, 4, 8, K_SINT, 0},      {43, "rgba8srgb", 4, 4, 8, K_UNORM, 0},
    {44, "bgra8", 4, 4, 8, K_UNORM, 1},      {50, "bgra8srgb", 4, 4, 8, K_UNORM, 1},
    {64, "rgb10a2", 4, 4, 10, K_RGB10A2, 0}, {58, "bgr10a2", 4, 4, 10, K_BGR10A2, 0},
    {4, "r5g6b5", 2, 3, 5, K_R5G6B5, 0},     {70, "r16", 2, 1, 16, K_UNORM, 0},
    {71, "r16sn", 2, 1, 16, K_SNORM, 0},     {74, "r16ui", 2, 1, 16, K_UINT, 0},
    {75, "r16i", 2, 1, 16, K_SINT, 0},       {76, "r16f", 2, 1, 16, K_FLOAT, 0},
    {77, "rg16", 4, 2, 16, K_UNORM, 0},      {78, "rg16sn", 4, 2, 16, K_SNORM, 0},
    {81, "rg16ui", 4, 2, 16, K_UINT, 0},     {82, "rg16i", 4, 2, 16, K_SINT, 0},
    {83, "rg16f", 4, 2, 16, K_FLOAT, 0},     {91, "rgba16", 8, 4, 16, K_UNORM, 0},
    {92, "rgba16sn", 8, 4, 16, K_SNORM, 0},  {95, "rgba16ui", 8, 4, 16, K_UINT, 0},
    {96, "rgba16i", 8, 4, 16, K_SINT, 0},    {97, "rgba16f", 8, 4, 16, K_FLOAT, 0},
    {98, "r32ui", 4, 1, 32, K_UINT, 0},      {99, "r32i", 4, 1, 32, K_SINT, 0},
    {100, "r32f", 4, 1, 32, K_FLOAT, 0},     {101, "rg32ui", 8, 2, 32, K_UINT, 0},
    {102, "rg32i", 8, 2, 32, K_SINT, 0},     {103, "rg32f", 8, 2, 32, K_FLOAT, 0},
    {107, "rgba32ui", 16, 4, 32, K_UINT, 0}, {108, "rgba32i", 16, 4, 32, K_SINT, 0},
    {109, "rgba32f", 16, 4, 32, K_FLOAT, 0}, {122, "r11g11b10f", 4, 3, 11, K_RG11B10, 0},
    {123, "rgb9e5", 4, 3, 9, K_E5, 0},       {124, "d16", 2, 1, 16, K_D16, 0},
    {128, "d16s8", 2, 1, 16, K_D16, 0},      {125, "d24", 4, 1, 24, K_D24, 0},
    {129, "d24s8", 4, 1, 24, K_D24, 0},      {126, "d32f", 4, 1, 32, K_D32F, 0},
    {130, "d32fs8", 4, 1, 32, K_D32F, 0},
};

// NULL for a format without an entry, which copy_region turns into a skip reason.
static const Fmt *fmt_find(VkFormat f)
{
    for (const Fmt &x : fmts)
        if (x.vk == (int)f)
            return &x;
    return NULL;
}

// Returns either a constant string or buf, so buf must live as long as the result is used. A
// format without an entry, such as 131, gives "vk131".
const char *dump_fmt_name(VkFormat f, char *buf, size_t cap)
{
    const Fmt *x = fmt_find(f);
    if (x)
        return x->name;
    snprintf(buf, cap, "vk%d", (int)f);
    return buf;
}

// Formats whose values can go beyond 1 and so get a second, tone-mapped picture. The result is
// used as a number, 0 or 1, in the picture loop of job_done. 32-bit float depth is not among them,
// as depth is stretched to its own range instead.
static int float_kind(Kind k)
{
    return k == K_FLOAT || k == K_RG11B10 || k == K_E5;
}

static int depth_kind(Kind k)
{
    return k == K_D16 || k == K_D24 || k == K_D32F;
}

// A read-back on its way: the host buffer the copy lands in and how to decode it.
typedef struct Job {
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t *map;
    // The amount added to inflight, kept so that job_done subtracts exactly the same.
    uint64_t bytes;
    const Fmt *f;
    // Size in texels of the decoded format; for a compressed image this is the size in blocks.
    uint32_t w, h, d;
    char name[160];
} Job;

// The 25 is the exponent bias of 15 plus the 10 mantissa bits. 0x3C00 has e 15 and m 0, so 1024 *
// 2^-10 = 1. An exponent of 0 has no hidden bit and reaches down to 2^-24, and 31 is infinity or
// NaN.
static float half_to_float(uint32_t h)
{
    const uint32_t e = (h >> 10) & 31, m = h & 1023;
    float v;
    if (e == 0)
        v = ldexpf((float)m, -24);
    else if (e == 31)
        v = m ? NAN : INFINITY;
    else
        v = ldexpf((float)(m | 1024), (int)e - 25);
    return (h & 0x8000) ? -v : v;
}

// An unsigned small float of mbits mantissa bits and a 5-bit exponent, bias 15.
static float small_float(uint32_t v, int mbits)
{
    // Callers pass no bits above the exponent. With 6 mantissa bits, 0x3C0 splits into e 15 and m
    // 0, and 64 * 2^-6 gives 1.
    const uint32_t m = v & ((1u << mbits) - 1), e = v >> mbits;
    if (e == 0)
        return ldexpf((float)m, -14 - mbits);
    if (e == 31)
        return m ? NAN : INFINITY;
    return ldexpf((float)(m | (1u << mbits)), (int)e - 15 - mbits);
}

// Takes n bytes, at most 8, with the lowest first and without any need for alignment: the bytes 34
// 12 give 0x1234.
static uint64_t load_le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Needs v clear above the given bits. For 8 bits, 0xFF ^ 0x80 is 0x7F, and taking away 0x80 gives
// -1; 0x7F comes back as 127.
static int64_t sign_extend(uint64_t v, int bits)
{
    const uint64_t top = 1ull << (bits - 1);
    return (int64_t)((v ^ top) - top);
}

// One texel in four floats, from (0, 0, 0, 1).
static void decode_texel(const Fmt *f, const uint8_t *p, float out[4])
{
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    // The word that the packed and depth kinds unpack. No more than the texel's own bytes are
    // loaded, so a small texel at the end of the buffer is not read past.
    const uint32_t w = (uint32_t)load_le(p, f->bytes < 4 ? f->bytes : 4);
    switch (f->kind) {
    case K_UNORM:
    case K_SNORM:
    case K_UINT:
    case K_SINT:
    case K_FLOAT: {
        const int cb = f->bits / 8;
        for (int c = 0; c < f->nc; c++) {
            const uint64_t v = load_le(p + c * cb, cb);
            float x;
            if (f->kind == K_UNORM)
                x = (float)((double)v / (double)((1ull << f->bits) - 1));
            else if (f->kind == K_SNORM)
                x = fmaxf((float)((double)sign_extend(v, f->bits) /
                                  (double)((1ull << (f->bits - 1)) - 1)),
                          -1.0f);
            else if (f->kind == K_UINT)
                x = (float)v;
            else if (f->kind == K_SINT)
                x = (float)sign_extend(v, f->bits);
            else if (f->bits == 16)
                x = half_to_float((uint32_t)v);
            else {
                uint32_t u = (uint32_t)v;
                memcpy(&x, &u, 4);
            }
            out[c] = x;
        }
        if (f->bgr) {
            const float t = out[0];
            out[0] = out[2];
            out[2] = t;
        }
        break;
    }
    case K_RGB10A2:
    case K_BGR10A2: {
        // The two layouts differ only in which end holds red: r is where the lowest ten bits go,
        // and 2 - r is where bits 20 to 29 go.
        const int r = f->kind == K_RGB10A2 ? 0 : 2;
        out[r] = (float)(w & 1023) / 1023;
        out[1] = (float)((w >> 10) & 1023) / 1023;
        out[2 - r] = (float)((w >> 20) & 1023) / 1023;
        out[3] = (float)(w >> 30) / 3;
        break;
    }
    case K_RG11B10:
        // Red and green have 11 bits with 6 of mantissa; blue has 10 with 5 of mantissa, so it
        // needs the other width.
        out[0] = small_float(w & 0x7FF, 6);
        out[1] = small_float((w >> 11) & 0x7FF, 6);
        out[2] = small_float(w >> 22, 5);
        break;
    case K_E5: {
        // The three mantissas share the top five bits as exponent; 24 is the bias of 15 plus 9
        // mantissa bits. An exponent field of 16 with a mantissa of 256 gives 256 * 2^-8 = 1.
        const int e = (int)(w >> 27) - 24;
        out[0] = ldexpf((float)(w & 511), e);
        out[1] = ldexpf((float)((w >> 9) & 511), e);
        out[2] = ldexpf((float)((w >> 18) & 511), e);
        break;
    }
    case K_R5G6B5:
        out[0] = (float)((w >> 11) & 31) / 31;
        out[1] = (float)((w >> 5) & 63) / 63;
        out[2] = (float)(w & 31) / 31;
        break;
    case K_D16:
        out[0] = (float)(w & 0xFFFF) / 65535;
        break;
    case K_D24:
        // The top byte of the word is not part of the depth and is masked off.
        out[0] = (float)(w & 0xFFFFFF) / 16777215;
        break;
    case K_D32F:
        memcpy(&out[0], &w, 4);
        break;
    }
}

static uint8_t to_byte(float v)
{
    // Written as a negated test so that NaN ends up here too, along with zero and negative values.
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 255;
    return (uint8_t)lrintf(v * 255);
}

// Distinct raw texel values among n texels of b bytes each (wider ones folded to 64 bits).
static uint64_t distinct_values(const uint8_t *texels, size_t n, int b)
{
    // The table is a power of two, so the mask works as a modulo, and has at least two places per
    // texel, so a probe always meets a free one. 1000 texels get 2048 places.
    size_t cap = 1024;
    while (cap < n * 2)
        cap *= 2;
    uint64_t *set = (uint64_t *)calloc(cap, sizeof *set);
    // A separate flag for each place is needed because 0 is a valid texel value and cannot mark an
    // empty one.
    uint8_t *used = (uint8_t *)calloc(cap, 1);
    if (!set || !used)
        rt_fatal("vk_dump: out of memory");
    uint64_t count = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = texels + i * (size_t)b;
        uint64_t v = 0;
        // Texels of up to 8 bytes are compared exactly. For 16-byte ones the second half is
        // multiplied before it is mixed in, so equal halves do not cancel out; two different
        // texels may still fold to one value, and the count can then come out low.
        for (int k = 0; k < b; k += 8)
            v ^= load_le(p + k, b - k < 8 ? b - k : 8) * (k ? FNV_PRIME : 1);
        size_t at = (size_t)((v * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
        while (used[at] && set[at] != v)
            at = (at + 1) & (cap - 1);
        if (!used[at]) {
            used[at] = 1;
            set[at] = v;
            count++;
        }
    }
    free(set);
    free(used);
    return count;
}

// Distinct values over the first quarter of the rows (at least one) of every slice.
static uint64_t distinct_top_quarter(const Job *j)
{
    const uint32_t rows = j->h / 4 ? j->h / 4 : 1;
    const size_t row = (size_t)j->w * j->f->bytes;
    // The top rows of the slices are not adjacent in the copy, so they are gathered into one block
    // that distinct_values can walk.
    uint8_t *top = (uint8_t *)malloc(row * rows * j->d);
    if (!top)
        rt_fatal("vk_dump: out of memory for %s", j->name);
    for (uint32_t z = 0; z < j->d; z++)
        memcpy(top + row * rows * z, j->map + row * j->h * z, row * rows);
    const uint64_t n = distinct_values(top, (size_t)j->w * rows * j->d, j->f->bytes);
    free(top);
    return n;
}

static void write_picture(const Job *j, const uint8_t *rgba, const char *suffix)
{
    char path[640];
    snprintf(path, sizeof path, "%s/%s%s.png", dir, j->name, suffix);
    // The slices lie side by side, so a 32x32x32 volume becomes a picture of 1024x32. rgba must be
    // in the order that picture_at gives.
    rt_write_png(path, rgba, (int)(j->w * j->d), (int)j->h);
}

// The scale of the integer kinds: the largest magnitude among the used channels, at least 1.
static float integer_scale(const Fmt *f, const float lo[4], const float hi[4])
{
    // Alpha is left out, because the pictures are written opaque and a large alpha would just
    // darken the colours.
    const int used = f->nc == 1 ? 1 : f->nc == 2 ? 2 : 3;
    // Starting from 1 avoids a division by zero for an image that is all zero, and keeps values of
    // 0 and 1 as black and white.
    float s = 1;
    for (int c = 0; c < used; c++)
        s = fmaxf(s, fmaxf(fabsf(lo[c]), fabsf(hi[c])));
    return s;
}

// Picture order: the slices of a volume side by side.
static size_t picture_at(const Job *j, uint32_t x, uint32_t y, uint32_t z)
{
    // With w 4 and d 2, the texel (1, 1, 1) is at 1*4*2 + 1*4 + 1 = 13: second row, second slice,
    // second column.
    return (size_t)y * j->w * j->d + (size_t)z * j->w + x;
}

// ZYQ_DUMP_RAWF, read once: set, not empty and not exactly "0".
static int raw_floats_on(void)
{
    static int on = -1;
    if (on < 0) {
        const char *v = cfg_get("ZYQ_DUMP_RAWF");
        on = v && v[0] && strcmp(v, "0") != 0;
    }
    return on;
}

// Four 32-bit floats per texel, in picture order, to "<name>.f32".
static void write_raw_floats(const Job *j, const float *v, size_t n)
{
    char path[640];
    snprintf(path, sizeof path, "%s/%s.f32", dir, j->name);
    // job_done has already replaced NaNs by 0 in these values; their number is in "images.txt". If
    // the file cannot be opened it is left out.
    if (FILE *f = fopen(path, "wb")) {
        fwrite(v, sizeof(float) * 4, n, f);
        fclose(f);
    }
}

// Runs as a completion, after the copy has executed. It decodes the whole image to floats first,
// because the integer and depth mappings need the full range of values before the first pixel can
// be written.
static void job_done(void *arg)
{
    Job *j = (Job *)arg;
    VkCtx *c = vk_ctx();
    // The memory may be cached without being coherent; without this the host could read bytes from
    // before the copy.
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    const size_t n = (size_t)j->w * j->h * j->d;
    float *v = (float *)malloc(n * 4 * sizeof(float));
    uint8_t *rgba = (uint8_t *)malloc(n * 4);
    if (!v || !rgba)
        rt_fatal("vk_dump: out of memory for %s", j->name);
    float lo[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
    float hi[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    uint64_t nans = 0;
    for (uint32_t z = 0; z < j->d; z++)
        for (uint32_t y = 0; y < j->h; y++)
            for (uint32_t x = 0; x < j->w; x++) {
                // The copy is packed without row or slice padding, in order of slice, row and
                // texel, whereas the floats are stored in picture order.
                const size_t src = ((size_t)z * j->h + y) * j->w + x;
                float *t = v + picture_at(j, x, y, z) * 4;
                decode_texel(j->f, j->map + src * j->f->bytes, t);
                for (int k = 0; k < 4; k++) {
                    // Counted per channel, not per texel, and replaced by 0 so that the range and
                    // the pictures stay usable.
                    if (isnan(t[k])) {
                        nans++;
                        t[k] = 0;
                    }
                    // Channels the format lacks take part with their defaults: a one-channel image
                    // reports 0, 0, 1 for the last three.
                    lo[k] = fminf(lo[k], t[k]);
                    hi[k] = fmaxf(hi[k], t[k]);
                }
            }
    const Kind kind = j->f->kind;
    const float scale = integer_scale(j->f, lo, hi);
    // The first round writes the plain picture, clamped to 0..1. Float formats get a second round
    // that writes "_tm", where values above 1 remain distinguishable.
    for (int tone = 0; tone < 1 + float_kind(kind); tone++) {
        for (size_t i = 0; i < n; i++) {
            float ch[3];
            for (int k = 0; k < 3; k++) {
                // A one-channel format is shown as grey, by using channel 0 three times.
                float x = v[i * 4 + (j->f->nc == 1 ? 0 : k)];
                // Tone mapping sends 3 to 0.75. Signed values move from -1..1 to 0..1, so 0 is mid
                // grey. Integers are divided by the largest magnitude, and negative ones come out
                // black. Depth is stretched over its own range: within 0.98 to 1.00, 0.99 becomes
                // 0.5, and a flat depth image becomes black instead of dividing by zero.
                if (tone)
                    x = x > 0 ? x / (1 + x) : 0;
                else if (kind == K_SNORM)
                    x = x * 0.5f + 0.5f;
                else if (kind == K_UINT || kind == K_SINT)
                    x = x / scale;
                else if (depth_kind(kind))
                    x = hi[0] > lo[0] ? (v[i * 4] - lo[0]) / (hi[0] - lo[0]) : 0;
                ch[k] = x;
            }
            for (int k = 0; k < 3; k++)
                rgba[i * 4 + k] = to_byte(ch[k]);
            rgba[i * 4 + 3] = 255;
        }
        write_picture(j, rgba, tone ? "_tm" : "");
    }
    if (float_kind(kind) && raw_floats_on())
        write_raw_floats(j, v, n);
    // Both counts read the mapped buffer, so they have to come before it is destroyed below.
    const uint64_t all = distinct_values(j->map, n, j->f->bytes);
    const uint64_t top = distinct_top_quarter(j);
    plat_mutex_lock(&img_lock);
    if (images_f) {
        fprintf(images_f,
                "%s %ux%ux%u min %g %g %g %g max %g %g %g %g distinct %llu top-quarter %llu nan "
                "%llu\n",
                j->name, j->w, j->h, j->d, lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3],
                (unsigned long long)all, (unsigned long long)top, (unsigned long long)nans);
        fflush(images_f);
    }
    plat_mutex_unlock(&img_lock);
    free(v);
    free(rgba);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    // Given back after the buffer is destroyed, so that the limit in copy_region covers memory
    // that is still held.
    __atomic_fetch_sub(&inflight, j->bytes, __ATOMIC_RELAXED);
    free(j);
}

// Records the read-back of one layer (from depth offset z, extent ext) of the image into a host
// buffer, decoded once the submission completes as texels of format (blocks of block x block
// texels of a compressed image); NULL, or the reason it is not read back.
static const char *copy_region(VkExec *ex, VkImage image, VkFormat format,
                               VkImageAspectFlags aspect, uint32_t level, uint32_t layer,
                               uint32_t z, VkExtent3D ext, uint32_t block, const char *name)
{
    // The tests below come before anything is recorded or allocated for good, so a skipped image
    // leaves the command buffer and both byte counters untouched.
    const Fmt *f = fmt_find(format);
    if (!f)
        return "format not decoded";
    // Size of the copy in blocks, rounded up: a width of 10 with blocks of 4 takes 3. The region
    // itself keeps ext in texels, as Vulkan expects for compressed images.
    const VkExtent3D dims = {(ext.width + block - 1) / block, (ext.height + block - 1) / block,
                             ext.depth};
    const uint64_t texels = (uint64_t)dims.width * dims.height * dims.depth;
    // Frames logged before the dump frame read back only images of up to 65536 texels, such as
    // 256x256, unless ZYQ_DUMP_ONLY names the sizes to take.
    if (!only_w && current_frame() != dump_frame && texels > 65536)
        return "logged frame, large image";
    if (!(aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && aspect != VK_IMAGE_ASPECT_COLOR_BIT)
        return "stencil only";
    if (only_w && !(ext.width == only_w && ext.height == only_h) &&
        !(only_w2 && ext.width == only_w2 && ext.height == only_h2))
        return "not the ZYQ_DUMP_ONLY size";
    // Size of the picture without compression: 4 bytes a pixel, one filter byte a row and a little
    // for the headers. 1920x1080 counts as 1080 * 7681 + 128 = 8295608 bytes, and twice that for a
    // float format, which writes two pictures.
    uint64_t png = (uint64_t)dims.height * ((uint64_t)dims.depth * dims.width * 4 + 1) + 128;
    if (float_kind(f->kind))
        png *= 2;
    // The limit of 2 GiB holds for the whole dump. A large image may be refused while a smaller
    // one after it still fits.
    if (__atomic_load_n(&png_bytes, __ATOMIC_RELAXED) + png > (1ull << 31))
        return "PNG cap reached";
    const uint64_t bytes = texels * (uint64_t)f->bytes;
    // At most 3 GiB of host buffers wait at a time; this limit eases again as completions run.
    if (__atomic_load_n(&inflight, __ATOMIC_RELAXED) + bytes > 3ull << 30)
        return "too many copies in flight";
    Job *j = (Job *)calloc(1, sizeof *j);
    if (!j)
        return "host buffer allocation failed";
    if (!host_buffer(bytes, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return "host buffer allocation failed";
    }
    j->bytes = bytes;
    j->f = f;
    j->w = dims.width;
    j->h = dims.height;
    j->d = dims.depth;
    snprintf(j->name, sizeof j->name, "%s", name);
    // Makes whatever earlier commands wrote to the image visible to the copy. It does not change
    // the layout, so the image must already be in the general layout named in the copy.
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // The zeroed row length and image height mean tightly packed data, which job_done relies on
    // when it computes its offsets.
    VkBufferImageCopy region = {};
    // A copy to a buffer takes one aspect at a time, so depth is chosen where an image has both
    // depth and stencil.
    region.imageSubresource.aspectMask = (aspect & VK_IMAGE_ASPECT_DEPTH_BIT)
                                             ? VK_IMAGE_ASPECT_DEPTH_BIT
                                             : VK_IMAGE_ASPECT_COLOR_BIT;
    region.imageSubresource.mipLevel = level;
    region.imageSubresource.baseArrayLayer = layer;
    region.imageSubresource.layerCount = 1;
    region.imageOffset = {0, 0, (int32_t)z};
    region.imageExtent = ext;
    rc_vkCmdCopyImageToBuffer(ex->cb, image, VK_IMAGE_LAYOUT_GENERAL, j->buf, 1, &region);
    // Lets the host see the copied bytes once the submission has completed.
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded += 3;
    __atomic_fetch_add(&png_bytes, png, __ATOMIC_RELAXED);
    // Raised before the job is handed over, because job_done subtracts the same amount. After
    // vk_completion_add the job belongs to the completion and must not be touched here.
    __atomic_fetch_add(&inflight, bytes, __ATOMIC_RELAXED);
    vk_completion_add(ex->fence, job_done, j);
    return NULL;
}

// The line of one render target at the end of pass n, and its read-back.
static void target_line(VkExec *ex, int n, const char *tag, const VkExecTarget *t)
{
    const tex_t *tex = t->tex;
    if (!t->image) {
        fprintf(passes_f, "  %s: nvn %#x target %d %ux%u: not renderable, left out\n", tag,
                (unsigned)tex->d.format, tex->d.target, tex->d.width, tex->d.height);
        return;
    }
    char fbuf[16], name[160];
    const char *fname = dump_fmt_name(t->format, fbuf, sizeof fbuf);
    snprintf(name, sizeof name, "pass_%04d_%s_%ux%u_%d_%s", n, tag, t->width, t->height,
             (int)t->format, fname);
    // A reason that applies to the whole pass comes first; the tests below run only when the pass
    // is read back at all.
    const char *why = pass_skip;
    // Vulkan does not allow copying a multisampled image to a buffer.
    if (!why && t->samples > 1)
        why = "multisampled";
    else if (!why && t->blocks) {
        // The extent comes from the underlying image at this level, at least 1 each way, and not
        // from the size of the target. For a volume, base_layer is a depth slice, so it is passed
        // as the z offset with layer 0.
        const uint32_t w = t->img->width >> t->level, h = t->img->height >> t->level;
        const VkExtent3D ext = {w ? w : 1, h ? h : 1, 1};
        why = copy_region(ex, t->image, t->format, t->aspect, t->level, t->is3d ? 0 : t->base_layer,
                          t->is3d ? t->base_layer : 0, ext, 1, name);
    } else if (!why && t->is3d)
        why = "3D slice (the volume is dumped as lut<id> where it is sampled)";
    else if (!why)
        why = copy_region(ex, t->image, t->format, t->aspect, t->level, t->base_layer, 0,
                          {t->width, t->height, 1}, 1, name);
    fprintf(
        passes_f,
        "  %s: nvn %#x %s(%d) %ux%u level %u layers %u+%u samples %u addr %#llx -> %s.png%s%s\n",
        tag, (unsigned)t->nvn_format, fname, (int)t->format, t->width, t->height, t->level,
        t->base_layer, t->layers, t->samples, (unsigned long long)tex->mem, name,
        why ? " skipped: " : "", why ? why : "");
}

// --- sampled textures and volumes ---

// An image queued for a read-back after the pass that samples it.
typedef struct Lut {
    VkImage image;
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t w, h, d;
    int id, is2d;
} Lut;

// AUTO_TEX_TEXELS allows pictures up to 1024x1024 texels without being asked for; larger ones need
// ZYQ_DUMP_TEX.
enum { LUTS_MAX = 256, AUTO_TEX_TEXELS = 1 << 20 };
static Lut luts[LUTS_MAX];
static int nluts;
static VkImage luts_done[LUTS_MAX]; // queued in the dump frame, each once
static int nluts_done;

static int queued_before(VkImage image)
{
    for (int i = 0; i < nluts_done; i++)
        if (luts_done[i] == image)
            return 1;
    return 0;
}

static int wanted_texture(const VkTexImage *img, int id)
{
    // An entry with a height matches every image of that size; one without matches a single
    // texture id.
    for (int i = 0; i < nwant_tex; i++)
        if (want_tex[i].h ? want_tex[i].id_or_w == img->width && want_tex[i].h == img->height
                          : want_tex[i].id_or_w == (uint32_t)id)
            return 1;
    return 0;
}

// The plain 8-bit pictures that sampled textures are read back in without being asked for.
static int plain_picture(VkFormat f)
{
    return f == VK_FORMAT_R8_UNORM || f == VK_FORMAT_R8G8_UNORM || f == VK_FORMAT_R8G8B8A8_UNORM ||
           f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM ||
           f == VK_FORMAT_B8G8R8A8_SRGB;
}

// Takes volumes, then single-sampled 2D images that are either named in ZYQ_DUMP_TEX or small
// plain pictures not bound as storage. It just queues them; write_queue records the copies at the
// end of the pass. It changes shared lists without locking, so rec_lock must be held.
void dump_queue_image(const VkTexImage *img, int id, int storage)
{
    if (current_frame() != dump_frame || nluts_done >= LUTS_MAX || queued_before(img->image))
        return;
    const int is3d = img->type == VK_IMAGE_TYPE_3D;
    const int single = img->type == VK_IMAGE_TYPE_2D && img->samples <= 1;
    const uint64_t texels = (uint64_t)img->width * img->height;
    if (!is3d && !(single && (wanted_texture(img, id) || (!storage && texels <= AUTO_TEX_TEXELS &&
                                                          plain_picture(img->format)))))
        return;
    luts_done[nluts_done++] = img->image;
    if (nluts < LUTS_MAX)
        luts[nluts++] = {img->image,  img->format,           img->aspect, img->width,
                         img->height, is3d ? img->depth : 1, id,          !is3d};
}

// A dispatch wrote the volume: it is read again where it is next sampled.
static void forget_queued(VkImage image)
{
    for (int i = 0; i < nluts_done; i++)
        if (luts_done[i] == image) {
            // The last entry fills the gap, as the order does not matter, and the search can stop
            // because an image is listed once.
            luts_done[i] = luts_done[--nluts_done];
            return;
        }
}

// Block-compressed images are read as their raw blocks: the 8-byte ones as two words a texel,
// the 16-byte ones as four.
static VkFormat block_format(VkFormat f)
{
    if ((f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK) ||
        f == VK_FORMAT_BC4_UNORM_BLOCK || f == VK_FORMAT_BC4_SNORM_BLOCK)
        return VK_FORMAT_R32G32_UINT;
    // This range also spans BC4, which has 8-byte blocks, so the test above has to come first.
    if (f >= VK_FORMAT_BC2_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK)
        return VK_FORMAT_R32G32B32A32_UINT;
    // Has the value 0, which write_queue uses as "not compressed".
    return VK_FORMAT_UNDEFINED;
}

// Reads the queued images back after pass n (or drops them when its images are not read back).
static void write_queue(VkExec *ex, int n)
{
    // The queue is emptied below in either case, so images of a skipped pass are not credited to a
    // later one.
    for (int i = 0; i < nluts && !pass_skip; i++) {
        const Lut &l = luts[i];
        const VkFormat raw = block_format(l.format);
        char fbuf[16], name[160];
        snprintf(name, sizeof name, "pass_%04d_%s%d_%ux%ux%u_%d_%s%s", n, l.is2d ? "tex" : "lut",
                 l.id, l.w, l.h, l.d, (int)l.format, dump_fmt_name(l.format, fbuf, sizeof fbuf),
                 raw ? "_blocks" : "");
        // Reads the top level and the first layer only. A 256x256 BC1 image is copied as 64x64
        // texels of two words, one for each 4x4 block.
        const char *why = copy_region(ex, l.image, raw ? raw : l.format, l.aspect, 0, 0, 0,
                                      {l.w, l.h, l.d}, raw ? 4 : 1, name);
        fprintf(passes_f, "  %s tex %d -> %s.png%s%s\n", l.is2d ? "2D" : "3D", l.id, name,
                why ? " skipped: " : "", why ? why : "");
    }
    nluts = 0;
}

// The line and read-back of storage image slot `slot` that dispatch n writes.
static void written_image(VkExec *ex, int n, int slot, uint64_t handle)
{
    view_t v = {};
    int has_view = 0;
    // The low 20 bits of the handle are the texture id. An empty slot or an unknown id produces no
    // line.
    const VkTexImage *img =
        handle ? vk_texture_by_id((int)(handle & 0xFFFFF), &v, &has_view) : NULL;
    if (!img)
        return;
    const uint32_t level = has_view && v.set_levels ? v.base_level : 0;
    const uint32_t layer = has_view && v.set_layers ? v.min_layer : 0;
    // A view may name a level or layer that the image does not have; copying from it would be
    // invalid.
    if (level >= img->levels || layer >= img->layers)
        return;
    const int is3d = img->type == VK_IMAGE_TYPE_3D;
    // Each level halves the size but stays at least 1: a width of 5 at level 3 shifts to 0 and is
    // taken as 1.
    const uint32_t w = img->width >> level ? img->width >> level : 1;
    const uint32_t h = img->height >> level ? img->height >> level : 1;
    const uint32_t d = is3d && img->depth >> level ? img->depth >> level : 1;
    char fbuf[16], name[160];
    snprintf(name, sizeof name, "pass_%04d_img%d_%ux%u%s_%d_%s", n, slot, w, h,
             is3d && d > 1 ? "x3d" : "", (int)img->format,
             dump_fmt_name(img->format, fbuf, sizeof fbuf));
    if (is3d)
        forget_queued(img->image);
    const char *why = img->samples > 1 ? "multisampled"
                                       : copy_region(ex, img->image, img->format, img->aspect,
                                                     level, layer, 0, {w, h, d}, 1, name);
    fprintf(passes_f, "  writes img slot %d level %u layer %u depth %u -> %s.png%s%s\n", slot,
            level, layer, d, name, why ? " skipped: " : "", why ? why : "");
}

// Every storage image a dispatch's shader writes.
static void written_images(VkExec *ex, int n, const VkPipeInfo *info)
{
    for (uint32_t k = 0; k < info->n_bindings; k++) {
        const VkPipeBinding *b = &info->bindings[k];
        if (!b->res || b->type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || !(b->res->flags & 4))
            continue;
        // A binding count of 0 is treated as one slot.
        for (uint32_t i = 0; i < (b->count ? b->count : 1u); i++) {
            const int slot = b->res->slot + (int)i;
            // Keeps the index within the 32 slots tested here before it is used on the image
            // table.
            if (slot >= 0 && slot < 32)
                written_image(ex, n, slot, ex->img[dump_stage_index(b)][slot]);
        }
    }
}

// --- the buffer watch ---

// A read-back of the watched guest range after pass `pass`.
typedef struct BufJob {
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t *map;
    int pass;
} BufJob;

// One dword of every element, row by row, a letter per distinct value, then the legend.
static void dword_grid(const uint8_t *b, uint32_t j)
{
    fprintf(bufs_f, "  dword %u:\n", j);
    if (!bd_h)
        return;
    // One place for each letter, a to z and then A to Z. Further values are drawn as '?' and noted
    // at the end of the legend.
    uint32_t vals[52];
    int nvals = 0, more = 0;
    // Wider rows are cut at 256 elements, which together with the final zero fill row exactly.
    const uint32_t w = bd_w < 256 ? bd_w : 256;
    for (uint32_t l = 0; l < bd_h; l++) {
        char row[257];
        for (uint32_t e = 0; e < w; e++) {
            // With offset 16, stride 32 and width 4, dword 1 of element 2 in row 1 is at 16 + 4 +
            // 32 * (4 + 2) = 212. Dwords that would reach past the watched range are left blank.
            const uint64_t at = bd_off + j * 4ull + bd_stride * ((uint64_t)l * bd_w + e);
            row[e] = ' ';
            if (at + 4 > bd_size)
                continue;
            uint32_t v;
            memcpy(&v, b + at, 4);
            int k = 0;
            while (k < nvals && vals[k] != v)
                k++;
            if (k == nvals && nvals < 52)
                vals[nvals++] = v;
            else if (k == nvals)
                more = 1;
            row[e] = k < 52 ? (char)(k < 26 ? 'a' + k : 'A' + k - 26) : '?';
        }
        row[w] = 0;
        fprintf(bufs_f, "    %2u %s\n", l, row);
    }
    for (int k = 0; k < nvals; k++)
        fprintf(bufs_f, "%s%c=%08x", k % 8 ? " " : "    ", k < 26 ? 'a' + k : 'A' + k - 26,
                vals[k]);
    fprintf(bufs_f, "%s\n", more ? " (more: ?)" : "");
}

static void buf_done(void *arg)
{
    BufJob *j = (BufJob *)arg;
    VkCtx *c = vk_ctx();
    vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
    plat_mutex_lock(&img_lock);
    if (bufs_f) {
        // The changed span, with last excluded, trimmed from both ends against the previous
        // snapshot. If bytes 8 and 40 differ it is 0x8..0x29, including the equal bytes between
        // them. An unchanged buffer leaves an empty span and writes nothing.
        uint64_t first = 0, last = bd_size;
        if (bd_prev) {
            while (first < bd_size && j->map[first] == bd_prev[first])
                first++;
            while (last > first && j->map[last - 1] == bd_prev[last - 1])
                last--;
        }
        if (first < last) {
            char path[512];
            snprintf(path, sizeof path, "%s/buf_%04d.bin", dir, j->pass);
            if (FILE *f = fopen(path, "wb")) {
                fwrite(j->map, 1, bd_size, f);
                fclose(f);
            }
            fprintf(bufs_f, "after pass %04d: bytes %#llx..%#llx changed\n", j->pass,
                    (unsigned long long)first, (unsigned long long)last);
            if (bd_stride >= 4)
                for (uint32_t k = 0; k < bd_stride / 4; k++)
                    dword_grid(j->map, k);
            // Allocated on the first snapshot and then reused; vk_dump_present frees it when the
            // dump ends.
            if (!bd_prev && !(bd_prev = (uint8_t *)malloc(bd_size)))
                rt_fatal("vk_dump: out of memory");
            memcpy(bd_prev, j->map, bd_size);
            fflush(bufs_f);
        }
    }
    plat_mutex_unlock(&img_lock);
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    free(j);
}

// Reads the watched range back after pass n, when all of it is backed by Vulkan memory.
static void buf_snap(VkExec *ex, int n)
{
    VkMemSpan sp;
    // A size of 0 means that no watch is set. A range that does not resolve is passed over for
    // this pass and tried again after the next.
    if (!bd_size || !bufs_f || !vk_mem_resolve(bd_addr, bd_size, &sp))
        return;
    if (sp.pool)
        vk_mem_pick(&sp, bd_size);
    BufJob *j = (BufJob *)calloc(1, sizeof *j);
    if (!j)
        return;
    if (!host_buffer(bd_size, &j->buf, &j->alloc, &j->map)) {
        free(j);
        return;
    }
    j->pass = n;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferCopy region = {sp.offset, 0, bd_size};
    rc_vkCmdCopyBuffer(ex->cb, sp.buffer, j->buf, 1, &region);
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded += 3;
    vk_completion_add(ex->fence, buf_done, j);
}

// --- the pass log ---

// The distinct draws of the current pass: pipeline and signature, how many draws, and the
// description of the first.
typedef struct Ent {
    VkPipeline p;
    uint64_t th;
    int draws;
    // Owned by the entry and freed by drop_entries.
    char *text;
} Ent;

enum { ENTS_MAX = 48 };
static Ent ents[ENTS_MAX];
// ents_over counts the draws that found the table full, not the distinct sets among them.
static int nents, ents_over;

static void drop_entries(void)
{
    for (int i = 0; i < nents; i++)
        free(ents[i].text);
    nents = ents_over = 0;
}

static void pipe_lines(void)
{
    for (int i = 0; i < nents; i++)
        fprintf(passes_f, "  pipe %d (draws %d): %s", i, ents[i].draws, ents[i].text);
    if (ents_over)
        fprintf(passes_f, "  ... %d more draws with other pipeline/texture sets\n", ents_over);
    drop_entries();
}

void vk_dump_note(const char *fmt, ...)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        // The number is that of the last finished pass or dispatch, -1 before the first. A note
        // made during a render pass carries the number before it, since seq advances at the end.
        fprintf(passes_f, "note after pass %d: ", seq - 1);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(passes_f, fmt, ap);
        va_end(ap);
        fputc('\n', passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}

// Whether the images of pass n are read back (pass_skip NULL) or why not; same_targets tells
// whether its targets equal the previous pass's (never for a dispatch).
static void decide_read_back(int n, int same_targets)
{
    // Keeps the count at 0 through the logged frames, so they do not use up the cap of the dump
    // frame.
    if (current_frame() != dump_frame)
        copied = 0;
    pass_skip = NULL;
    // The order matters: a pass in the chosen range is read back even beyond the cap of 400 and
    // within a run of equal targets. With pass_only, passes outside the range are refused before
    // those two tests; without a range it has no effect.
    if (pass_lo >= 0 && n >= pass_lo && n <= pass_hi)
        copied++;
    else if (pass_lo >= 0 && pass_only)
        pass_skip = "outside ZYQ_DUMP_PASS";
    else if (copied >= 400)
        pass_skip = "pass cap";
    else if (skip_runs && same_targets)
        pass_skip = "same targets as the previous pass";
    else
        copied++;
}

static uint64_t targets_signature(const VkExec *ex)
{
    uint64_t h = 0x14650fb0739d0383ull;
    // Mixes image, level and base layer of the eight colour targets and then depth, so the same
    // images bound in another order give another value. Size and format do not take part.
    for (int i = 0; i < 9; i++) {
        const VkExecTarget *t = i < 8 ? &ex->color[i] : &ex->depth;
        const uint64_t v[3] = {(uint64_t)(uintptr_t)t->image, t->level, t->base_layer};
        for (int k = 0; k < 3; k++)
            h = (h ^ v[k]) * FNV_PRIME;
    }
    return h;
}

// Must be called after rendering has ended, because the copies recorded here are not allowed
// inside a render pass.
void vk_dump_pass_end(VkExec *ex)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        const int n = seq++;
        const uint64_t sig = targets_signature(ex);
        // Sets pass_skip, which target_line and write_queue read, so it has to come before both.
        decide_read_back(n, sig == last_targets);
        last_targets = sig;
        fprintf(passes_f,
                "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu\n",
                n, pass_draws, ex->pass_w, ex->pass_h, ex->pass_layers,
                (unsigned long long)ex->fence, (unsigned long long)current_frame());
        for (int i = 0; i < 9; i++) {
            const VkExecTarget *t = i < 8 ? &ex->color[i] : &ex->depth;
            char tag[4];
            if (i < 8)
                snprintf(tag, sizeof tag, "t%d", i);
            else
                snprintf(tag, sizeof tag, "td");
            if (t->tex)
                target_line(ex, n, tag, t);
        }
        pipe_lines();
        write_queue(ex, n);
        buf_snap(ex, n);
        fflush(passes_f);
    }
    // Reset outside the test, so that a pass which is not logged cannot leave a count behind for
    // the next.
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
        // Both directions share this payload: src is the buffer and tex the texture even when the
        // data flows from texture to buffer.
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

// Also receives clears. These lines take no number of their own and refer to the last finished
// pass; other operations write nothing.
void vk_dump_copy(VkExec *, uint32_t op, const void *payload)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked())
        copy_line(op, payload);
    plat_mutex_unlock(&rec_lock);
}

// Counts the draw in its entry, or makes an entry with its description.
static void note_draw(VkExec *ex, const VkPipeState *s, VkPipeline p, const VkPipeInfo *info)
{
    pass_draws++;
    const uint64_t th = dump_draw_signature(ex, s, info);
    for (int i = 0; i < nents; i++)
        if (ents[i].p == p && ents[i].th == th) {
            ents[i].draws++;
            return;
        }
    // A full table still lets known draws count through the loop above; only new combinations are
    // reduced to a number.
    if (nents == ENTS_MAX) {
        ents_over++;
        return;
    }
    DumpStr text = {};
    dump_draw_text(&text, ex, s, info);
    // The text moves into the entry, so it is not freed here.
    ents[nents++] = {p, th, 1, text.s};
}

void vk_dump_draw(VkExec *ex, const VkPipeState *s, VkPipeline p, const VkPipeInfo *info)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked())
        note_draw(ex, s, p, info);
    plat_mutex_unlock(&rec_lock);
}

// --- shaders ---

static struct {
    // Lookup is by address, so a shader pointer has to keep naming the same shader while the dump
    // runs.
    const GfxShader *sh;
    uint64_t hash;
} shader_hash_tab[1024];
static int nshader_hash;

// The FNV-1a hash of the shader's SPIR-V, written once to "sh_<hash>.spv" in the dump folder; 0
// for no shader. A shader without SPIR-V hashes to the offset basis (an empty file).
uint64_t dump_shader_hash(const GfxShader *sh)
{
    if (!sh)
        return 0;
    // A known shader returns here, which is what keeps its file from being written again.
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
    // With the table full, a further shader still gets the right hash, but is hashed and written
    // again on each call.
    if (nshader_hash < (int)(sizeof shader_hash_tab / sizeof shader_hash_tab[0]))
        shader_hash_tab[nshader_hash++] = {sh, h};
    return h;
}

void vk_dump_dispatch(VkExec *ex, const GfxShader *cs, VkPipeline, const VkPipeInfo *info,
                      const p_dispatch *d)
{
    plat_mutex_lock(&rec_lock);
    if (active_locked()) {
        const int n = seq++;
        decide_read_back(n, 0);
        // The next render pass then counts as having new targets, even if they equal those before
        // the dispatch.
        last_targets = 0;
        DumpStr lines = {};
        // The binding text is collected first, so that it can follow the dispatch line in a single
        // write.
        dump_binding_lines(&lines, ex, info);
        fprintf(passes_f,
                "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n%s", n,
                d->x, d->y, d->z, (unsigned long long)dump_shader_hash(cs),
                (unsigned long long)(ex->prog ? ex->prog->serial : 0),
                (unsigned long long)d->caller, (unsigned long long)ex->fence,
                lines.s ? lines.s : "");
        dump_str_free(&lines);
        if (!pass_skip)
            written_images(ex, n, info);
        // Called even when the pass is skipped, since it also empties the queue.
        write_queue(ex, n);
        buf_snap(ex, n);
        fflush(passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}
