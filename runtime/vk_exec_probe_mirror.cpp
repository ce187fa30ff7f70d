// The mirror and transform feedback parts of the replay path probe. Guest pools mirrored in
// VRAM: GPU writes reach guest memory by the fence, CPU writes between submissions reach the
// mirror, CPU bytes beside a GPU fill are kept. Transform feedback: the shader manager's record
// layout, and the records a census vertex shader stores through the replay (two draws in one
// bracket, a copy after a barrier, a buffer too small, an instanced draw) with rasterization
// discarded.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "runtime/gfx.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec_probe_internal.h"

// Checks two replay features by submitting op streams and comparing bytes after the fence. The
// mirror half fills a pool from the CPU, then runs three rounds of copies and fills, with CPU
// writes between them. The transform feedback half checks the layout reader, then loads one
// shader, draws points into four buffers and compares each record with values worked out on the
// CPU. Each test leaves a count in a static variable that its summary reads to choose the skipped
// or the passed line, so a test has to run and return 0 before its summary is printed.
enum : uint64_t {
    MIRROR_POOL_OFF = 12 * MiB,
    // The mirror pool takes 1 MiB from 12 MiB, so this pool starts right where that one ends.
    XFB_POOL_OFF = 13 * MiB,
    XFB_VERTICES = 0x80000,
    XFB_UNIFORMS = 0x90000,
    // Four buffers 0x1000 apart end at 0xA4000, inside the 1 MiB pool.
    XFB_BUFFERS = 0xA0000,
    XFB_BUFFER_STRIDE = 0x1000,
    // The target sits at offset 0 of the pool, so its slot ends where the vertices begin.
    XFB_TARGET_SLOT = 0x80000,
};

enum {
    // Sum of the ranges compared: 4096 + 2048 + 2048 in the first round, 4096 in the second, 2048
    // + 2048 in the third. It is not computed, so it has to follow any change to those loops.
    MIRROR_BYTES = 16384,
    CTL_BYTES = 2176,
    CTL_XFB_ATTRS = 220,
    CTL_XFB_COMPS = 1244,
    CTL_XFB_STRIDE = 1756,
    CTL_XFB_OUTPUTS = 1768,
    VERTEX_BYTES = 128,
    UNIFORM_BYTES = 4096,
    XFB_BUFFERS_N = 4,
    RECORD_FLOATS = 6,
    RECORD_BYTES = RECORD_FLOATS * 4,
    NVN_DRAW_PRIMITIVE_POINTS = 0,
};

static const char XFB_KEY[] = "a2f7735bb66a8479";

static uint8_t mirror_stream[1024], xfb_stream[8192];
static uint8_t xfb_picture[PICTURE_BYTES];
static int mirror_bytes, xfb_floats;

// --- mirror ------------------------------------------------------------------------------------

static int mirror_submit(std::initializer_list<p_copy_b2b> copies,
                         std::initializer_list<p_clear_buf> fills)
{
    // Copies are recorded ahead of fills. The next call can reuse the static buffer because this
    // one waits for its fence.
    Stream s = stream_on(mirror_stream, sizeof mirror_stream);
    put(&s, OP_BEGIN, NULL, 0);
    for (const p_copy_b2b &c : copies)
        put(&s, OP_COPY_B2B, c);
    for (const p_clear_buf &f : fills)
        put(&s, OP_CLEAR_BUF, f);
    put(&s, OP_END, NULL, 0);
    // An overflowed stream is not submitted; the caller gets false for that as well as for a
    // timeout.
    return !s.overflow && submit_wait(mirror_stream, SHORT_WAIT_NS);
}

static int first_copy_and_fill(uint64_t d)
{
    const uint8_t *m = (const uint8_t *)(uintptr_t)d;
    REQUIRE(mirror_submit({{d, d + 4096, 4096}}, {{d + 8192, 2048, 0x5A5A5A5A, 0}}),
            "fence_wait of the first mirror submission timed out");
    for (int i = 0; i < 4096; i++)
        REQUIRE(m[4096 + i] == m[i], "mirror B2B byte %d is %02x, expected %02x", i, m[4096 + i],
                m[i]);
    for (int i = 8192; i < 10240; i++)
        REQUIRE(m[i] == 0x5A, "mirror fill byte %d is %02x", i, m[i]);
    // The fill ends at 0x2000 + 0x800 = 0x2800. Behind it the 0xEE from test_mirror must survive,
    // so a fill that runs long shows here.
    for (int i = 0x2800; i < 0x3000; i++)
        REQUIRE(m[i] == 0xEE, "byte %#x past the mirror fill is %02x", i, m[i]);
    return 0;
}

static int copy_after_cpu_write(uint64_t d)
{
    uint8_t *m = (uint8_t *)(uintptr_t)d;
    // The old pattern, (13 * i + 1) % 256, differs from i at every byte, because 12 * i + 1 is odd
    // and so no multiple of 256. A copy from a stale mirror therefore fails at byte 0.
    for (int i = 0; i < 4096; i++)
        m[i] = (uint8_t)i;
    REQUIRE(mirror_submit({{d, d + 0x3000, 4096}}, {}),
            "fence_wait of the second mirror submission timed out");
    for (int i = 0; i < 4096; i++)
        REQUIRE(m[0x3000 + i] == m[i],
                "B2B byte %d after a CPU write is %02x, expected %02x (write not mirrored)", i,
                m[0x3000 + i], m[i]);
    return 0;
}

static int fill_beside_cpu_bytes(uint64_t d)
{
    uint8_t *m = (uint8_t *)(uintptr_t)d;
    // These CPU bytes end at 0x4800, exactly where the GPU fill begins. A write-back of the whole
    // 4 KiB from a mirror that missed this memset would put the old 0xEE over them.
    memset(m + 0x4000, 0x11, 0x800);
    REQUIRE(mirror_submit({}, {{d + 0x4800, 2048, 0x77777777, 0}}),
            "fence_wait of the third mirror submission timed out");
    for (int i = 0x4000; i < 0x4800; i++)
        REQUIRE(m[i] == 0x11, "CPU byte %#x beside a fill is %02x", i, m[i]);
    for (int i = 0x4800; i < 0x5000; i++)
        REQUIRE(m[i] == 0x77, "fill byte %#x is %02x", i, m[i]);
    return 0;
}

int test_mirror(void)
{
    mirror_bytes = 0;
    // Without mirrors the test succeeds with a count of 0, which mirror_summary prints as skipped.
    if (!vk_mirror_on)
        return 0;
    static pool_t pool;
    pool = cpu_pool(heap + MIRROR_POOL_OFF, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the mirror part");
    uint64_t d = pool.mem;
    uint8_t *m = (uint8_t *)(uintptr_t)d;
    for (int i = 0; i < 4096; i++)
        m[i] = (uint8_t)((13 * i + 1) % 256);
    // Marks everything up to 0x6000, beyond the last range used, which ends at 0x5000, so that a
    // copy or fill that did nothing is seen.
    memset(m + 4096, 0xEE, 24576 - 4096);
    // The rounds could also pass on plainly shared memory, so a mirror is demanded before they
    // run.
    REQUIRE(vk_mem_mirror_probe(d), "the pool got no VRAM mirror");
    if (first_copy_and_fill(d) || copy_after_cpu_write(d) || fill_beside_cpu_bytes(d))
        return 1;
    be()->pool_fini(&pool);
    mirror_bytes = MIRROR_BYTES;
    return 0;
}

void mirror_summary(void)
{
    if (!mirror_bytes) {
        printf("probe-vkexec: mirror part skipped (memory mode import)\n");
        return;
    }
    printf("probe-vkexec: mirror part passed (B2B and fill in a VRAM mirror written back by the "
           "fence, a CPU write between submissions mirrored, CPU bytes beside a fill kept, %d "
           "bytes compared)\n",
           mirror_bytes);
}

// --- transform feedback ------------------------------------------------------------------------

static void put_u32(uint8_t *at, uint32_t v)
{
    memcpy(at, &v, 4);
}

static void put_f32(uint8_t *at, float v)
{
    memcpy(at, &v, 4);
}

// The record layout the shader manager reads from a stage's control record.
static void xfb_state(uint8_t *ctl, uint32_t attrs, uint32_t comps, uint32_t stride,
                      uint32_t outputs)
{
    // Both words pack one byte per output, the first in the lowest byte: 0x2120 with 0x0303 means
    // outputs 0x20 and 0x21 with three components each.
    put_u32(ctl + CTL_XFB_ATTRS, attrs);
    put_u32(ctl + CTL_XFB_COMPS, comps);
    put_u32(ctl + CTL_XFB_STRIDE, stride);
    put_u32(ctl + CTL_XFB_OUTPUTS, outputs);
}

static int xfb_layout(void)
{
    static uint8_t ctl[CTL_BYTES];
    uint8_t words[128];
    memset(ctl, 0, sizeof ctl);
    // Components 3 + 3 + 3 + 4 make 13 words, or 52 bytes. Each output starts four word numbers
    // after the one before, even when it stores only three: 0x20 to 0x22, then 0x24, so the fourth
    // output fills words[9] to words[12] with 0x2C to 0x2F.
    xfb_state(ctl, 0x23222120, 0x04030303, 52, 4);
    uint32_t n = gfx_shader_xfb(ctl, words);
    REQUIRE(n == 52 && words[0] == 0x20 && words[2] == 0x22 && words[3] == 0x24 &&
                words[9] == 0x2C && words[12] == 0x2F,
            "transform feedback layout of 52 bytes");
    // The same 13 words against a stride of 48 must be refused with 0.
    xfb_state(ctl, 0x23222120, 0x04030303, 48, 4);
    REQUIRE(gfx_shader_xfb(ctl, words) == 0,
            "a layout that does not add up to its stride was taken");
    return 0;
}

// The one-stage program of the census's transform-feedback vertex shader, its control record
// declaring two three-component outputs in 24-byte records; NULL after its failure line.
static prog_t *xfb_program(void)
{
    static DrawCensus c;
    memset(&c, 0, sizeof c);
    if (!probe_check(&tally, dr_root(c.root),
                     "probe-vkexec: FAILED: build/v301/shaders/jobs.json not found"))
        return NULL;
    size_t len = 0;
    std::string path = std::string(c.root) + "/build/v301/shaders/jobs.json";
    c.text = dr_read(path.c_str(), &len);
    c.ents = c.text ? (DrawEnt *)calloc(DR_ENTRIES_MAX, sizeof(DrawEnt)) : NULL;
    c.n = c.ents ? dr_parse(c.text, c.ents) : 0;
    const DrawEnt *found = NULL;
    // The key is compared as a prefix, and the first entry that matches wins.
    for (int i = 0; i < c.n && !found; i++)
        if (!strncmp(c.ents[i].key, XFB_KEY, sizeof XFB_KEY - 1))
            found = &c.ents[i];
    prog_t *p = NULL;
    if (probe_check(&tally, found != NULL, "probe-vkexec: FAILED: census has no shader %s",
                    XFB_KEY)) {
        // found points into c.ents, so the program is built before dr_census_free.
        p = dr_prog(c.root, &found, 1);
        probe_check(&tally, p != NULL, "probe-vkexec: FAILED: census code file of %s is missing",
                    XFB_KEY);
    }
    dr_census_free(&c);
    // Two outputs of three floats give the 24-byte stride. The layout is set before the program is
    // handed on, ahead of its first draw.
    if (p)
        xfb_state((uint8_t *)(uintptr_t)p->sd[0].control, 0x2120, 0x0303, RECORD_BYTES, 2);
    return p;
}

static void write_xfb_data(uint8_t *x)
{
    memset(x + XFB_VERTICES, 0, 3 * VERTEX_BYTES);
    for (int k = 0; k < 3; k++) {
        // Vertex k holds k + 1, k + 2, k + 3 and the factors 10 and 100. records_exact expects the
        // first two components scaled by them, so vertex 0 gives 10, 200, 3.
        uint8_t *v = x + XFB_VERTICES + k * VERTEX_BYTES;
        for (int c = 0; c < 3; c++)
            put_f32(v + 4 * c, (float)(k + 1 + c));
        put_f32(v + 16, 10.0f);
        put_f32(v + 20, 100.0f);
    }
    memset(x + XFB_UNIFORMS, 0, UNIFORM_BYTES);
    // The offsets are 20 bytes apart, a row of four floats plus one float, which is the diagonal
    // of a matrix. The second diagonal holds 2.0, matching the doubled output 1 in records_exact.
    for (int at : {0xB0, 0xC4, 0xD8})
        put_f32(x + XFB_UNIFORMS + at, 1.0f);
    for (int at : {0xE0, 0xF4, 0x108})
        put_f32(x + XFB_UNIFORMS + at, 2.0f);
    memset(x + XFB_BUFFERS, 0xCC, (size_t)XFB_BUFFERS_N * XFB_BUFFER_STRIDE);
}

static void put_xfb_draw(Stream *s, uint64_t buffer, uint64_t size, const p_draw *draws, int n)
{
    if (buffer)
        put(s, OP_XFB_BIND, p_xfb_bind{buffer, size});
    // The draws share one bracket, so a later draw has to append behind the records of the earlier
    // one.
    put(s, OP_XFB_ACTIVE, p_flag{1});
    for (int i = 0; i < n; i++)
        put(s, OP_DRAW, draws[i]);
    put(s, OP_XFB_ACTIVE, p_flag{0});
}

static Stream xfb_part_stream(const prog_t *p, const pool_t *pool, const tex_t *target)
{
    Stream s = stream_on(xfb_stream, sizeof xfb_stream);
    const uint64_t b = pool->mem + XFB_BUFFERS;
    const p_draw two_then_one[2] = {{NVN_DRAW_PRIMITIVE_POINTS, 0, 2, 0, 0},
                                    {NVN_DRAW_PRIMITIVE_POINTS, 2, 1, 0, 0}};
    const p_draw three = {NVN_DRAW_PRIMITIVE_POINTS, 0, 3, 0, 0};
    const p_draw instanced = {NVN_DRAW_PRIMITIVE_POINTS, 0, 2, 0, 2};
    draw_prefix(&s, p, pool, target);
    put(&s, OP_RASTER_DISCARD, p_flag{1});
    // 72 bytes hold exactly three records: vertices 0 and 1 from the first draw, vertex 2 from the
    // second.
    put_xfb_draw(&s, b, 72, two_then_one, 2);
    // The copy reads what the draws stored, so those writes have to be finished first.
    put(&s, OP_BARRIER, NULL, 0);
    put(&s, OP_COPY_B2B, p_copy_b2b{b, b + XFB_BUFFER_STRIDE, 72});
    // 48 bytes have room for two records; the third point must be dropped.
    put_xfb_draw(&s, b + 2 * XFB_BUFFER_STRIDE, 48, &three, 1);
    // Two vertices in two instances make four records, 96 bytes.
    put_xfb_draw(&s, b + 3 * XFB_BUFFER_STRIDE, 96, &instanced, 1);
    put(&s, OP_RASTER_DISCARD, p_flag{0});
    put(&s, OP_BARRIER, NULL, 0);
    put(&s, OP_END, NULL, 0);
    return s;
}

static int records_exact(const uint8_t *x)
{
    // Buffer 1 is the GPU copy of buffer 0 and shares its numbers. The modulo restarts the
    // vertices for each instance: record 2 of buffer 3 has k = 2 % 2 = 0.
    static const int records[XFB_BUFFERS_N] = {3, 3, 2, 4}, vertices[XFB_BUFFERS_N] = {3, 3, 3, 2};
    xfb_floats = 0;
    for (int b = 0; b < XFB_BUFFERS_N; b++)
        for (int n = 0; n < records[b]; n++) {
            int k = n % vertices[b];
            const float want[3] = {(float)((k + 1) * 10), (float)((k + 2) * 100), (float)(k + 3)};
            const uint8_t *rec = x + XFB_BUFFERS + b * XFB_BUFFER_STRIDE + n * RECORD_BYTES;
            for (int c = 0; c < 3; c++) {
                float out0, out1;
                memcpy(&out0, rec + 4 * c, 4);
                memcpy(&out1, rec + 12 + 4 * c, 4);
                // Exact comparison works because the expected values are small whole numbers,
                // which a float holds without rounding.
                REQUIRE(out0 == want[c],
                        "buffer %d record %d output 0 component %d is %g, expected %g", b, n, c,
                        (double)out0, (double)want[c]);
                REQUIRE(out1 == 2 * want[c],
                        "buffer %d record %d output 1 component %d is %g, expected %g", b, n, c,
                        (double)out1, (double)(2 * want[c]));
                xfb_floats += 2;
            }
        }
    // Buffer 1 is left out because a copy filled it, not a draw. In buffer 2 the checked bytes are
    // 48 to 71, where the dropped record would have landed.
    for (int b : {0, 2, 3}) {
        const int end = records[b] * RECORD_BYTES;
        const uint8_t *buf = x + XFB_BUFFERS + b * XFB_BUFFER_STRIDE;
        for (int i = end; i < end + RECORD_BYTES; i++)
            REQUIRE(buf[i] == 0xCC, "byte %d past the records was written", i);
    }
    return 0;
}

static int target_unchanged(const tex_t *target)
{
    read_back(target, xfb_picture);
    for (int i = 0; i < W * H; i++) {
        uint32_t v = texel(xfb_picture, i % W, i / W);
        REQUIRE(v == (uint32_t)CLEARED_TEXEL, "texel %d changed under rasterizer discard", i);
    }
    return 0;
}

static int xfb_draws(const prog_t *p)
{
    static pool_t pool;
    static tex_t target;
    pool = cpu_pool(heap + XFB_POOL_OFF, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the transform feedback "
                                    "part");
    init_tex(&target, &pool, 0, NVN_FORMAT_RGBA8);
    REQUIRE(target.L.size <= XFB_TARGET_SLOT, "transform feedback target exceeds its pool slot");
    uint8_t *x = (uint8_t *)(uintptr_t)pool.mem;
    write_xfb_data(x);
    Stream s = xfb_part_stream(p, &pool, &target);
    REQUIRE(!s.overflow, "transform feedback op stream overflow");
    REQUIRE(submit_wait(xfb_stream, LONG_WAIT_NS),
            "fence_wait of the transform feedback submission timed out");
    if (records_exact(x) || target_unchanged(&target))
        return 1;
    be()->texture_release(&target);
    be()->pool_fini(&pool);
    return 0;
}

int test_xfb(void)
{
    xfb_floats = 0;
    // The layout check needs no device support, so it runs even where the extension is absent.
    if (xfb_layout())
        return 1;
    if (!vk_ctx()->has_transform_feedback)
        return 0;
    prog_t *p = xfb_program();
    if (!p || xfb_draws(p))
        return 1;
    // The backend releases its side of the program before the program itself is freed.
    be()->program_release(p);
    dr_prog_free(p);
    return 0;
}

void xfb_summary(void)
{
    // A complete run counts 12 records of 6 floats, 72 in all.
    if (!xfb_floats) {
        printf("probe-vkexec: transform feedback part skipped (no VK_EXT_transform_feedback)\n");
        return;
    }
    printf("probe-vkexec: transform feedback part passed (ZYQ's shader %s: two draws in one Begin "
           "and End, the records in guest memory and through a GPU copy, a full buffer dropping "
           "the rest, an instanced draw, %d floats compared, target unchanged under discard)\n",
           XFB_KEY, xfb_floats);
}
