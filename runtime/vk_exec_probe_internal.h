// What the files of the replay path probe (runtime/vk_exec_probe*.cpp) share: the guest heap map,
// the op-record writer, the pool, texture and draw fixtures, the submit-and-wait pattern, the
// shader census reader and the parts each file runs. Everything runs on the probe's thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "runtime/gfx.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "runtime/probe_check.h"
#include "runtime/sizes.h"

// --- the guest heap --------------------------------------------------------------------------

// Offsets from the heap's base of every part's memory.
enum : uint64_t {
    HEAP_BYTES = 32 * MiB,
    SYNC_WORD_OFF = 0x1000,
    PRESENT_POOL_OFF = 1 * MiB,
    CLEAR_POOL_OFF = 4 * MiB,
    DRAW_POOL_OFF = 7 * MiB,
    DRAW_POOL_BYTES = 0xC0000,
    FB_REF_POOL_OFF = 16 * MiB,
    FB_OUT_POOL_OFF = 16 * MiB + 256 * 1024,
    FB_POOL_BYTES = 256 * 1024,
    // A pool of its own just past the feedback output pool: a report inside that pool would
    // land in its target.
    SAMPLES_REPORT_OFF = FB_OUT_POOL_OFF + FB_POOL_BYTES,
    SAMPLES_REPORT_POOL_BYTES = 4096,
    SHADER_CODE_POOL_OFF = 14 * MiB,
    SHADER_CODE_POOL_BYTES = 2 * MiB,
    INFLIGHT_POOL_OFF = 18 * MiB,
    INFLIGHT_POOL_BYTES = 8 * MiB,
    SHORT_WAIT_NS = 5000000000ull,
    LONG_WAIT_NS = 20000000000ull,
};

// Draw pool D, shared by the draw, feedback, in-flight and two-target checks.
enum : uint64_t {
    D_COLOR = 0,
    D_COLOR1 = 0x40000,
    D_VERTICES = 0x80000,
    D_FB_VERTICES = 0x81000,
    D_UNIFORMS = 0x90000,
    D_INDICES = 0xA0000,
    D_DRAW_ARGS = 0xA0100,
    D_DRAW_ARGS_COPY = 0xA0200,
    D_DISPATCH_ARGS = 0xA0400,
    D_DISPATCH_ARGS_COPY = 0xA0500,
};

// The compared pictures: 256 x 144 RGBA8; the clear colour (0.2, 0.4, 0.6, 1.0) reads back as
// CLEARED_TEXEL.
enum {
    W = 256,
    H = 144,
    TEXELS = W * H,
    PITCH = W * 4,
    PICTURE_BYTES = W * H * 4,
    CLEARED_TEXEL = (int)0xFF996633,
};

// Texture descriptor slots the probe sets itself: the draw target, the feedback reference, and
// the in-flight targets from VKP_SLOT_INFLIGHT on.
enum { VKP_SLOT_COLOR = 0x3F000, VKP_SLOT_REF = 0x3F001, VKP_SLOT_INFLIGHT = 0x3F100 };

// NVN codes the op records carry.
enum {
    NVN_FORMAT_RGBA32F = 46,
    NVN_DRAW_PRIMITIVE_TRIANGLES = 4,
    NVN_INDEX_TYPE_UNSIGNED_INT = 2,
    NVN_COUNTER_TYPE_SAMPLES_PASSED = 1,
    NVN_STAGE_BITS_GRAPHICS = 3, // vertex and fragment
    NVN_STAGE_BIT_COMPUTE = 0x20,
};

// What REPORT_COUNTER writes.
typedef struct NVNcounterData {
    uint64_t counter;
    uint64_t timestamp;
} NVNcounterData;

// The probe's heap base and the tally of its checks.
extern uint64_t heap;
extern ProbeTally tally;

// A failed check prints its line and fails the part it belongs to.
#define REQUIRE(cond, ...)                                                                         \
    do {                                                                                           \
        if (!probe_check(&tally, (cond), "probe-vkexec: FAILED: " __VA_ARGS__))                    \
            return 1;                                                                              \
    } while (0)

inline const GfxBackend *be(void)
{
    return &gfx_vulkan_backend;
}

// --- fixtures --------------------------------------------------------------------------------

// A CPU-visible pool record of size bytes at guest address at.
pool_t cpu_pool(uint64_t at, uint64_t size);
// A 256 x 144 texture record of the format at off in the pool, serial off + 100.
void init_tex(tex_t *t, const pool_t *pool, uint64_t off, int format);
// The same texture record of another size.
void init_tex_sized(tex_t *t, const pool_t *pool, uint64_t off, int format, int width, int height);
// A 64 x 64 RGBA8 texture at off in the pool with the given serial.
void xf_tex(tex_t *t, const pool_t *pool, uint64_t off, uint64_t serial);

// Op records appended to a fixed stream buffer; a record that would not fit marks the stream
// overflowed and is dropped.
typedef struct Stream {
    uint8_t *at, *end;
    int overflow;
} Stream;

inline Stream stream_on(uint8_t *buf, size_t size)
{
    return Stream{buf, buf + size, 0};
}

void put(Stream *s, uint32_t op, const void *payload, size_t bytes);

template <typename P>
inline void put(Stream *s, uint32_t op, const P &payload)
{
    put(s, op, &payload, sizeof payload);
}

// BEGIN, the target (and target2 when not null) cleared to (0.2, 0.4, 0.6, 1.0), the viewport
// of the target, the program, eight RGBA32F attributes of one 128-byte stream from the pool's
// three draw vertices and the pool's uniform data on vertex and fragment slots 0 to 3. The
// caller appends its draw records and END.
void draw_prefix_rt(Stream *s, const prog_t *program, const pool_t *pool, const tex_t *target,
                    const tex_t *target2);
inline void draw_prefix(Stream *s, const prog_t *program, const pool_t *pool, const tex_t *target)
{
    draw_prefix_rt(s, program, pool, target, NULL);
}
// BIND_TEX of handles[0..n) on the fragment stage from slot 0; the other slots of the record 0.
void put_bind_tex(Stream *s, const uint64_t *handles, int n);
// BIND_VBUF of one range as vertex buffer 0.
void put_vbuf(Stream *s, uint64_t addr, uint64_t size);

// n vertices of 128 bytes at guest address at: attribute 0 the position (x, y, 0, 1), attributes
// 1 to 7 (0.5, 0.5, 0.5, 1).
void put_vertices(uint64_t at, const float (*positions)[2], int n);
// A buffer-texture copy of region {0, 0, 0, width, height, 1} of the whole texture, no view,
// copy flags 0: COPY_B2T from the buffer, or COPY_T2B into it.
p_copy_b2t copy_b2t(uint64_t buffer, const tex_t *t, int width, int height);

// Submits one stream and waits for its fence; 0 when the wait timed out.
int submit_wait(const uint8_t *stream, uint64_t timeout_ns);
// The whole 256 x 144 texture into dst (PICTURE_BYTES).
void read_back(const tex_t *t, uint8_t *dst);
inline uint32_t texel(const uint8_t *px, int x, int y)
{
    uint32_t v;
    memcpy(&v, px + (size_t)y * PITCH + (size_t)x * 4, 4);
    return v;
}
// 32-bit word i of a run of words in guest or host memory.
inline uint32_t word_at(const uint8_t *p, int i)
{
    uint32_t v;
    memcpy(&v, p + 4 * (size_t)i, 4);
    return v;
}
// Texels of the picture that are not v; texels that differ between two pictures.
int texels_not(const uint8_t *px, uint32_t v);
int texels_differ(const uint8_t *a, const uint8_t *b);

// --- the shader census -----------------------------------------------------------------------

// One census entry; the text pointers point into the loaded census text.
typedef struct DrawEnt {
    const char *key; // 64 characters, also the name of its code file
    const char *c1;  // hexadecimal text of constant buffer 1
    const char *src; // the job's "source" text
    uint64_t c1_len; // bytes of constant buffer 1
    uint64_t src_len;
    int stage;         // GFX_STAGE_
    uint32_t local[3]; // the compute work-group size
} DrawEnt;

static_assert(sizeof(DrawEnt) == 56, "a census entry is 56 bytes");

enum { DR_ENTRIES_MAX = 20000, DR_ROOT_CAP = 2048 };

// The folder at or above the executable's that holds the census, in out (DR_ROOT_CAP bytes);
// 0 when none does.
int dr_root(char *out);
// The whole file in a new buffer with a zero byte past its end, its length in *len; NULL when
// it cannot be read.
char *dr_read(const char *path, size_t *len);
// Scans the census text into entries (DR_ENTRIES_MAX of them at most); the number stored.
int dr_parse(const char *text, DrawEnt *entries);
// Census order: by source, then by stage (vertex, fragment, compute).
int dr_cmp(const void *a, const void *b);
// The guest memory, inside a pool, that takes the programs' code buffers (the replay binds their
// constants where they lie); dr_prog needs it. Size 0: none.
void dr_code_arena(uint64_t at, uint64_t size);
// A program of n stages from the entries in order, code from "FOLDER/build/v301/shaders/code/";
// NULL when a code file is missing (or the arena is full). dr_prog_free releases the record;
// its code stays in the arena.
prog_t *dr_prog(const char *folder, const DrawEnt *const *entries, int n);
void dr_prog_free(prog_t *p);

// Vertex and fragment entries that share their source.
typedef struct DrawPair {
    const DrawEnt *vs, *fs;
} DrawPair;

// The loaded census: its folder, its text and sorted entries, its pairs and compute entries.
typedef struct DrawCensus {
    char root[DR_ROOT_CAP];
    char *text;
    DrawEnt *ents;
    int n;
    DrawPair *pairs;
    int npairs;
    const DrawEnt **compute;
    int ncompute;
} DrawCensus;

// Sorts the entries and builds the pairs and the compute list of c (which it allocates).
void dr_pairs(DrawCensus *c);
void dr_census_free(DrawCensus *c);

// Position k of a try of up to m entries spread over n: floor(k * n / min(n, m)), for k below
// dr_tries (n, m).
inline int dr_tries(int n, int m)
{
    return n < m ? n : m;
}
inline int dr_spread(int k, int n, int m)
{
    return (int)((int64_t)k * n / dr_tries(n, m));
}
// The program of a pair, or of one compute entry; a missing code file fails with its line.
prog_t *pair_prog(const DrawCensus *c, const DrawPair *pair);
prog_t *compute_prog(const DrawCensus *c, const DrawEnt *e);

// --- the parts -------------------------------------------------------------------------------

// What the draw part's checks share: draw pool D, its target and the census.
typedef struct DrawSet {
    const pool_t *pool;
    const tex_t *color;
    const DrawCensus *census;
} DrawSet;

// The draw part and its summary lines (draw, layout, indirect).
int test_draw(void);
void draw_summary(void);
void layout_summary(void);
void indirect_summary(void);
// The feedback-loop check (which runs the in-flight and samples-passed checks) and the
// two-target check, called by the draw part.
int test_feedback(const DrawSet *d);
int test_mrt(const DrawSet *d);
// The feedback stream buffer, shared by the feedback, in-flight and samples-passed checks; the
// feedback body after a draw prefix: the six feedback vertices, the handle on fragment slots 0 to
// 7, a draw of two triangles and END (fb_draw: the same without END).
extern uint8_t fb_stream[8192];
void fb_draw_body(Stream *s, const pool_t *pool, uint64_t handle);
void fb_draw(Stream *s, const pool_t *pool, uint64_t handle);
// With the feedback check's program and its output texture out.
int test_feedback_inflight(const DrawSet *d, const prog_t *program);
int test_samples_restart(const DrawSet *d, const prog_t *program, const tex_t *out);

// The xfer part: copies, a texture clear, events and counter reports (vk_exec_probe_xfer).
int test_xfer(void);
void xfer_summary(void);
// The alias and stale parts: texture records over one guest range (vk_exec_probe_alias).
int test_alias(void);
int test_stale_copy(void);
// The c0, zero and nvnx parts: constant bank 0, an unwritten physical-pool texture, buffer
// clears, GPU-only fills, a filtered downsample and depth-stencil views (vk_exec_probe_nvnx).
int test_c0(void);
int test_zero(void);
int test_nvnx(void);
void c0_zero_summary(void);
void nvnx_summary(void);
// The mirror and transform feedback parts: pools mirrored in VRAM, and transform feedback
// records of the census's feedback vertex shader (vk_exec_probe_mirror). Each may be skipped.
int test_mirror(void);
int test_xfb(void);
void mirror_summary(void);
void xfb_summary(void);
