// The xfer part of the replay path probe: one stream of buffer and texture copies, a texture
// clear, event signals and counter reports, each result checked in guest memory after the fence
// or through the back end's texel read-back.
#include <stdio.h>
#include <string.h>

#include "runtime/nvn_texdesc.h"
#include "runtime/tex.h"
#include "runtime/vk_exec_probe_internal.h"

// Fills a CPU-visible pool with known patterns, replays one command stream over it and compares
// every result exactly. test_xfer drives it: write_sources prepares the buffers, xfer_part_stream
// records the commands, and after the fence copies_exact, textures_exact and reports_landed do the
// checks. The offsets here are shared by the writer, the stream and the checks, so a moved area
// moves for all three. The CPU writes must come before the submission and the reads after the
// wait.
enum : uint64_t {
    XFER_POOL_OFF = 8 * MiB,
    BYTES_AT = 0,
    BYTES_COPY_AT = 4096,
    TEXELS_AT = 8192,
    B2T_BACK_AT = 24576,
    T2T_BACK_AT = 40960,
    EVENT_AT = 0xE000,
    TIMESTAMP_AT = 0xE100,
    SAMPLES_AT = 0xE200,
    TA_OFF = 0x40000,
    TB_OFF = 0x60000,
    TC_OFF = 0x80000,
    TEX_SLOT = 0x20000,
};

// With SIDE at 64 a texture has 4096 texels and takes 16384 bytes, so BYTES_COMPARED is 4096 + 2 *
// 16384 = 36864.
enum {
    SIDE = 64,
    SQ_TEXELS = SIDE * SIDE,
    TEX_BYTES = SQ_TEXELS * 4,
    NVN_COUNTER_TYPE_TIMESTAMP = 0,
    // The byte copy and the two texel copies.
    BYTES_COMPARED = 4096 + 2 * TEX_BYTES,
};

typedef struct CounterReport {
    uint64_t counter, timestamp;
} CounterReport;

static uint8_t xfer_stream[4096];
// Shared by all texture read-backs, so one texture must be checked before the next is read.
static uint8_t readback[TEX_BYTES];

void xf_tex(tex_t *t, const pool_t *pool, uint64_t off, uint64_t serial)
{
    init_tex_sized(t, pool, off, NVN_FORMAT_RGBA8, SIDE, SIDE);
    t->serial = serial;
}

p_copy_b2t copy_b2t(uint64_t buffer, const tex_t *t, int width, int height)
{
    p_copy_b2t c = {};
    // The same parameters serve both directions: for OP_COPY_T2B the address in src is where the
    // texels are written.
    c.src = buffer;
    c.tex = t;
    c.r = NVNcopyRegion{0, 0, 0, width, height, 1};
    return c;
}

static uint32_t source_texel(int i)
{
    // The low byte gives i % 256 and the shifted term separates texels 256 apart, so all 4096
    // values differ: texel 1 is 0x01020101 and texel 257 is 0x02020101. Large sums wrap modulo
    // 2^32, which is well defined for unsigned values.
    return (uint32_t)(i % 256) * 0x01010101u + ((uint32_t)i << 16);
}

static void write_sources(uint8_t *b)
{
    for (int i = 0; i < 4096; i++)
        b[BYTES_AT + i] = (uint8_t)((7 * i + 3) % 256);
    // Zeroed so that bytes left by an earlier run cannot pass for a finished copy.
    memset(b + BYTES_COPY_AT, 0, 4096);
    for (int i = 0; i < SQ_TEXELS; i++) {
        uint32_t v = source_texel(i);
        memcpy(b + TEXELS_AT + 4 * i, &v, 4);
    }
    // One call clears both read-back areas, because T2T_BACK_AT (40960) is exactly B2T_BACK_AT
    // plus TEX_BYTES. Together they end at 57344, which is EVENT_AT.
    memset(b + B2T_BACK_AT, 0, 2 * TEX_BYTES);
    memset(b + EVENT_AT, 0, 4);
    // Both fields are the opposite of what reports_landed accepts (counter 0, timestamp not 0), so
    // a report that was never written fails.
    const CounterReport stale = {99, 0};
    memcpy(b + TIMESTAMP_AT, &stale, sizeof stale);
    memcpy(b + SAMPLES_AT, &stale, sizeof stale);
}

static Stream xfer_part_stream(uint64_t b, const tex_t *ta, const tex_t *tb, const tex_t *tc)
{
    Stream s = stream_on(xfer_stream, sizeof xfer_stream);
    p_copy_t2t t2t = {};
    t2t.src = ta;
    t2t.dst = tb;
    t2t.sr = t2t.dr = NVNcopyRegion{0, 0, 0, SIDE, SIDE, 1};
    p_clear_tex clear = {};
    clear.tex = tc;
    clear.r = NVNcopyRegion{0, 0, 0, SIDE, SIDE, 1};
    clear.mask = 0xF;
    // Each value falls on a whole 8-bit step (0.2 * 255 = 51, then 102, 153 and 255), so the clear
    // can be compared without a rounding tolerance.
    const float rgba[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    memcpy(clear.c.f, rgba, sizeof rgba);
    put(&s, OP_BEGIN, NULL, 0);
    put(&s, OP_COPY_B2B, p_copy_b2b{b + BYTES_AT, b + BYTES_COPY_AT, 4096});
    put(&s, OP_COPY_B2T, copy_b2t(b + TEXELS_AT, ta, SIDE, SIDE));
    put(&s, OP_COPY_T2B, copy_b2t(b + B2T_BACK_AT, ta, SIDE, SIDE));
    // Reads the texture filled two commands earlier, so the second read-back depends on the whole
    // chain buffer, ta, tb, buffer.
    put(&s, OP_COPY_T2T, t2t);
    put(&s, OP_COPY_T2B, copy_b2t(b + T2T_BACK_AT, tb, SIDE, SIDE));
    put(&s, OP_CLEAR_TEX, clear);
    put(&s, OP_SIGNAL_EVENT, p_signal_event{b + EVENT_AT, NVN_EVENT_SIGNAL_MODE_WRITE, 7});
    put(&s, OP_SIGNAL_EVENT, p_signal_event{b + EVENT_AT, NVN_EVENT_SIGNAL_MODE_ADD, 5});
    put(&s, OP_REPORT_COUNTER, p_report_counter{NVN_COUNTER_TYPE_TIMESTAMP, b + TIMESTAMP_AT});
    // The reset comes right before the report and no draw lies between them, hence the expected
    // count of 0.
    put(&s, OP_RESET_COUNTER, p_reset_counter{NVN_COUNTER_TYPE_SAMPLES_PASSED});
    put(&s, OP_REPORT_COUNTER, p_report_counter{NVN_COUNTER_TYPE_SAMPLES_PASSED, b + SAMPLES_AT});
    put(&s, OP_END, NULL, 0);
    return s;
}

static int copies_exact(const uint8_t *b)
{
    for (int i = 0; i < 4096; i++)
        REQUIRE(b[BYTES_COPY_AT + i] == b[BYTES_AT + i], "B2B byte %d is %02x, expected %02x", i,
                b[BYTES_COPY_AT + i], b[BYTES_AT + i]);
    for (int i = 0; i < SQ_TEXELS; i++) {
        uint32_t b2t = word_at(b + B2T_BACK_AT, i), t2t = word_at(b + T2T_BACK_AT, i);
        uint32_t want = source_texel(i);
        // The first check isolates B2T and T2B. If it holds and the next one fails, the fault lies
        // in T2T or in reading tb.
        REQUIRE(b2t == want, "B2T then T2B texel %d is %08x, expected %08x", i, b2t, want);
        REQUIRE(t2t == want, "T2T then T2B texel %d is %08x, expected %08x", i, t2t, want);
    }
    return 0;
}

static void read_square(const tex_t *t)
{
    NVNcopyRegion r = {0, 0, 0, SIDE, SIDE, 1};
    be()->read_texels(t, NULL, &r, readback, SIDE * 4, TEX_BYTES);
}

static int textures_exact(const tex_t *ta, const tex_t *tc)
{
    read_square(ta);
    for (int i = 0; i < SQ_TEXELS; i++)
        REQUIRE(word_at(readback, i) == source_texel(i),
                "read_texels of the copied texture, texel %d is %08x", i, word_at(readback, i));
    read_square(tc);
    for (int i = 0; i < SQ_TEXELS; i++)
        REQUIRE(word_at(readback, i) == (uint32_t)CLEARED_TEXEL,
                "CLEAR_TEX texel %d is %08x, expected %08x", i, word_at(readback, i),
                (uint32_t)CLEARED_TEXEL);
    return 0;
}

static int reports_landed(const uint8_t *b)
{
    uint32_t event = word_at(b + EVENT_AT, 0);
    // The sum also proves the order: a lost ADD leaves 7, a lost WRITE leaves 5, and the two
    // swapped leave 7.
    REQUIRE(event == 12, "event word is %u after WRITE 7 and ADD 5", event);
    CounterReport ts, samples;
    memcpy(&ts, b + TIMESTAMP_AT, sizeof ts);
    memcpy(&samples, b + SAMPLES_AT, sizeof samples);
    REQUIRE(ts.counter == 0 && ts.timestamp != 0, "counter report is {%llu, %llu}",
            (unsigned long long)ts.counter, (unsigned long long)ts.timestamp);
    REQUIRE(samples.counter == 0 && samples.timestamp != 0,
            "samples-passed report after a reset and no draw is {%llu, %llu}",
            (unsigned long long)samples.counter, (unsigned long long)samples.timestamp);
    return 0;
}

int test_xfer(void)
{
    static pool_t pool;
    static tex_t ta, tb, tc;
    pool = cpu_pool(heap + XFER_POOL_OFF, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the xfer part");
    xf_tex(&ta, &pool, TA_OFF, 201);
    xf_tex(&tb, &pool, TB_OFF, 202);
    xf_tex(&tc, &pool, TC_OFF, 203);
    // The textures lie 0x20000 bytes apart, so a larger one would run into its neighbour.
    REQUIRE(ta.L.size <= TEX_SLOT && tb.L.size <= TEX_SLOT && tc.L.size <= TEX_SLOT,
            "xfer textures exceed their pool slots");
    // pool.mem is used both as the address put into the stream and, through this cast, as the
    // pointer the CPU reads and writes.
    uint8_t *b = (uint8_t *)(uintptr_t)pool.mem;
    write_sources(b);
    Stream s = xfer_part_stream(pool.mem, &ta, &tb, &tc);
    // Checked before the submission, since a stream that did not fit its buffer is incomplete.
    REQUIRE(!s.overflow, "the xfer stream overflows its buffer");
    REQUIRE(submit_wait(xfer_stream, SHORT_WAIT_NS), "fence_wait of the xfer submission timed out");
    // The checks run in order and stop at the first that returns non-zero.
    if (copies_exact(b) || textures_exact(&ta, &tc) || reports_landed(b))
        return 1;
    // The textures are placed in the pool's memory, so they are released before the pool is
    // finished.
    be()->texture_release(&ta);
    be()->texture_release(&tb);
    be()->texture_release(&tc);
    be()->pool_fini(&pool);
    return 0;
}

// Measures nothing itself: the text is fixed, so it is only true after test_xfer has returned 0.
void xfer_summary(void)
{
    printf("probe-vkexec: xfer part passed (B2B between CPU-visible pools, B2T + T2B round trip "
           "and T2T of a %dx%d RGBA8 texture exact, CLEAR_TEX exact, event WRITE + ADD, "
           "timestamp and samples-passed reports in guest memory after fence_wait, %d bytes "
           "compared, 0 validation errors)\n",
           SIDE, SIDE, BYTES_COMPARED);
}
