// The alias and stale parts of the replay path probe: several texture records over one guest
// range. A texture first used in a submission over storage that another texture of it wrote on
// the GPU starts from the GPU-written texels (the newest write where two overlap), one of another
// shape takes the render where they overlap and the storage elsewhere, and CPU writes to the
// storage between submissions take effect.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "runtime/tex.h"
#include "runtime/vk_exec_probe_internal.h"

// Byte offsets from the start of a 1 MiB pool. Each part sets up its own pool over the same heap,
// so ranges may overlap between parts: S_AT at 0x70000 lies inside the alias slot that runs from
// 0x60000 to 0x80000.
enum : uint64_t {
    // Alias part.
    AX_AT = 0x40000,
    BX_AT = 0x60000,
    ALIAS_FILL = 64 * 1024,
    P_AT = 0x10000,
    P3_AT = 0x20000,
    P5_AT = 0x30000,
    AY_BACK_AT = 0x90000,
    BX1_BACK_AT = 0xB0000,
    BX2_BACK_AT = 0xC0000,
    BC_BACK_AT = 0xD0000,
    TEX_SLOT = 0x20000,
    // Stale part.
    S_AT = 0x70000,
    S2_AT = 0x74000,
    RENDER_AT = 0xE8000,
    BACK_AT = 0xE9000,
    RENDER2_AT = 0xEA000,
    BACK2_AT = 0xEB000,
    // Offset of the CPU write within the storage at S_AT. It lies below STRIP_BYTES (2048), so the
    // write lands in the part that the earlier render covered.
    CPU_PATCH = 1024,
};

// STRIP_BYTES (2048) is a 64 x 8 texture and SQUARE_BYTES (4096) a 32 x 32 one, both at 4 bytes a
// texel. Laid over the same offset, the strip covers exactly the first half of the square.
enum {
    SIDE = 64,
    SQ_TEXELS = SIDE * SIDE,
    TEX_BYTES = SQ_TEXELS * 4,
    SWIZZLE_R = 2,
    SWIZZLE_G = 3,
    STRIP_BYTES = 64 * 8 * 4,
    SQUARE_BYTES = 32 * 32 * 4,
    PATCH_BYTES = 64,
};

static uint8_t alias_stream[4096], stale_stream[4096];
static uint8_t expected[SQUARE_BYTES];

// Puts i % 256 in all four bytes, then mixes i >> 8 into the lowest one, so the 4096 texels all
// differ and a misplaced texel shows. For i = 258 that is 0x02020202 ^ 0x11 = 0x02020213.
static uint32_t pattern(int i)
{
    return (uint32_t)(i % 256) * 0x01010101u ^ (uint32_t)(17 * (i >> 8));
}

// Writes mul * pattern(i) + add, wrapping at 32 bits. The three pairs in use, (1, 0), (3, 7) and
// (5, 11), give different values at each texel, so a wrong source can be told from the right one.
static void write_texels(uint8_t *at, uint32_t mul, uint32_t add)
{
    for (int i = 0; i < SQ_TEXELS; i++) {
        uint32_t v = mul * pattern(i) + add;
        memcpy(at + 4 * i, &v, 4);
    }
}

// The swizzle is set before nvn_tex_layout fills L from the descriptor. Records over one offset
// get different serials and swizzles; the expected texels are still the unswizzled words that were
// copied in.
static void alias_tex(tex_t *t, const pool_t *pool, uint64_t off, uint64_t serial, int swizzle)
{
    xf_tex(t, pool, off, serial);
    t->d.swizzle_r = (uint32_t)swizzle;
    nvn_tex_layout(&t->d, &t->L);
}

// The order of the copies is the test. ax is written before ay is first used, and bc is first used
// only after both bx textures have been written.
static Stream alias_part_stream(uint64_t b, const tex_t *ax, const tex_t *ay, const tex_t *bx1,
                                const tex_t *bx2, const tex_t *bc)
{
    Stream s = stream_on(alias_stream, sizeof alias_stream);
    put(&s, OP_BEGIN, NULL, 0);
    put(&s, OP_COPY_B2T, copy_b2t(b + P_AT, ax, SIDE, SIDE));
    put(&s, OP_COPY_T2B, copy_b2t(b + AY_BACK_AT, ay, SIDE, SIDE));
    // These two reads bring bx1 and then bx2 into use before either is written. Their results are
    // not compared.
    put(&s, OP_COPY_T2B, copy_b2t(b + BX1_BACK_AT, bx1, SIDE, SIDE));
    put(&s, OP_COPY_T2B, copy_b2t(b + BX2_BACK_AT, bx2, SIDE, SIDE));
    // The writes go in the opposite order to the first uses: bx2 gets 3p + 7, then bx1 gets 5p +
    // 11. The newest write therefore belongs to the older texture, and a choice by age of texture
    // would give bc the wrong texels.
    put(&s, OP_COPY_B2T, copy_b2t(b + P3_AT, bx2, SIDE, SIDE));
    put(&s, OP_COPY_B2T, copy_b2t(b + P5_AT, bx1, SIDE, SIDE));
    put(&s, OP_COPY_T2B, copy_b2t(b + BC_BACK_AT, bc, SIDE, SIDE));
    put(&s, OP_END, NULL, 0);
    return s;
}

// Returns 0 when every texel read back through ay and bc is exact. A failing value tells its
// source: 0x5A bytes come from the storage, 3p + 7 from the older write to the bx range, and zeros
// from a copy that never arrived.
static int alias_exact(const uint8_t *b)
{
    for (int i = 0; i < SQ_TEXELS; i++) {
        uint32_t v = word_at(b + AY_BACK_AT, i), want = pattern(i);
        REQUIRE(v == want,
                "ay read in the submission is not the copy of ax at texel %d: %08x, expected "
                "%08x",
                i, v, want);
    }
    for (int i = 0; i < SQ_TEXELS; i++) {
        uint32_t v = word_at(b + BC_BACK_AT, i), want = 5 * pattern(i) + 11;
        REQUIRE(v == want,
                "bc read in the submission is not the copy of the newest write (bx1) at texel "
                "%d: %08x, expected %08x",
                i, v, want);
    }
    return 0;
}

// Returns 0 on a pass. The storage fill, the source texels and the cleared read-back areas must
// all be in place before the one submission, since the CPU touches nothing between its copies.
int test_alias(void)
{
    static pool_t pool;
    static tex_t ax, ay, bx1, bx2, bc;
    pool = cpu_pool(heap, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the alias part");
    uint8_t *b = (uint8_t *)(uintptr_t)pool.mem;
    // Fills the storage with a known byte, so a texture that starts from the storage rather than
    // from the GPU-written texels fails the comparison.
    memset(b + AX_AT, 0x5A, ALIAS_FILL);
    memset(b + BX_AT, 0x5A, ALIAS_FILL);
    alias_tex(&ax, &pool, AX_AT, 301, 0);
    alias_tex(&ay, &pool, AX_AT, 302, SWIZZLE_R);
    alias_tex(&bx1, &pool, BX_AT, 303, 0);
    alias_tex(&bx2, &pool, BX_AT, 304, SWIZZLE_R);
    alias_tex(&bc, &pool, BX_AT, 305, SWIZZLE_G);
    for (const tex_t *t : {&ax, &ay, &bx1, &bx2, &bc})
        REQUIRE(t->L.size <= TEX_SLOT, "alias textures exceed their pool slots");
    write_texels(b + P_AT, 1, 0);
    write_texels(b + P3_AT, 3, 7);
    write_texels(b + P5_AT, 5, 11);
    // Clears the read-back areas, so bytes left in the heap by an earlier part cannot pass for a
    // result.
    for (uint64_t at : {AY_BACK_AT, BX1_BACK_AT, BX2_BACK_AT, BC_BACK_AT})
        memset(b + at, 0, TEX_BYTES);
    Stream s = alias_part_stream(pool.mem, &ax, &ay, &bx1, &bx2, &bc);
    REQUIRE(!s.overflow, "the alias stream overflows its buffer");
    REQUIRE(submit_wait(alias_stream, SHORT_WAIT_NS),
            "fence_wait of the alias submission timed out");
    if (alias_exact(b))
        return 1;
    for (const tex_t *t : {&ax, &ay, &bx1, &bx2, &bc})
        be()->texture_release(t);
    be()->pool_fini(&pool);
    printf("probe-vkexec: alias part passed (a texture created in a submission copies its "
           "GPU-written source, not the storage bytes; of two GPU writes to one range the newer "
           "one is copied, though the older entry heads the chain; 32768 texels compared)\n");
    return 0;
}

// --- stale -------------------------------------------------------------------------------------

static void lin_tex(tex_t *t, const pool_t *pool, uint64_t off, uint64_t serial, int w, int h)
{
    init_tex_sized(t, pool, off, NVN_FORMAT_RGBA8, w, h);
    t->d.flags = NVN_TEXTURE_FLAGS_LINEAR;
    nvn_tex_layout(&t->d, &t->L);
    t->serial = serial;
}

// The multiplier is odd, so different i give different words. Word 0 is 0x9E3779B9 ^ 0x5A5A0000 =
// 0xC46D79B9.
static uint32_t render_word(int i)
{
    return (uint32_t)(i + 1) * 0x9E3779B9u ^ 0x5A5A0000u;
}

// A buffer-texture copy of the whole of a w x h texture.
typedef struct Copy {
    uint32_t op; // OP_COPY_B2T or OP_COPY_T2B
    // A full address with the pool's base already added, not an offset.
    uint64_t buffer;
    const tex_t *t;
    int w, h;
} Copy;

// One stream of the copies, submitted and waited for; 0 when it timed out.
static int submit_copies(std::initializer_list<Copy> copies)
{
    // Each call builds its stream in the same buffer, which is possible because the previous call
    // waited for its submission.
    Stream s = stream_on(stale_stream, sizeof stale_stream);
    put(&s, OP_BEGIN, NULL, 0);
    for (const Copy &c : copies)
        put(&s, c.op, copy_b2t(c.buffer, c.t, c.w, c.h));
    put(&s, OP_END, NULL, 0);
    // An overflowing stream is not submitted and gives 0 as well, so the callers' timeout message
    // covers that case too.
    return !s.overflow && submit_wait(stale_stream, SHORT_WAIT_NS);
}

// Writes the strip through ss and first uses sn in the same submission. The strip's 8 rows of 256
// bytes are 16 rows of 128 bytes in the square, so bytes 0 to 2047 must be the render and bytes
// 2048 to 4095 the 0x5A storage.
static int render_then_read(uint64_t at, const tex_t *ss, const tex_t *sn)
{
    uint8_t *b = (uint8_t *)(uintptr_t)at;
    memset(b + S_AT, 0x5A, SQUARE_BYTES);
    for (int i = 0; i < STRIP_BYTES / 4; i++) {
        uint32_t v = render_word(i);
        memcpy(b + RENDER_AT + 4 * i, &v, 4);
    }
    memcpy(expected, b + RENDER_AT, STRIP_BYTES);
    memset(expected + STRIP_BYTES, 0x5A, SQUARE_BYTES - STRIP_BYTES);
    memset(b + BACK_AT, 0, SQUARE_BYTES);
    REQUIRE(submit_copies({{OP_COPY_B2T, at + RENDER_AT, ss, 64, 8},
                           {OP_COPY_T2B, at + BACK_AT, sn, 32, 32}}),
            "fence_wait of the stale submission timed out");
    for (int i = 0; i < SQUARE_BYTES; i++)
        REQUIRE(b[BACK_AT + i] == expected[i],
                "stale texture byte %d is %02x, expected %02x (the render over rows 0-15, storage "
                "elsewhere)",
                i, b[BACK_AT + i], expected[i]);
    return 0;
}

// Must follow render_then_read, whose 0x5A fill is still in the storage while the render was never
// written there by the CPU. The patch covers bytes 1024 to 1087, the first 16 texels of row 8.
static int cpu_patch_then_read(uint64_t at, const tex_t *sn)
{
    uint8_t *b = (uint8_t *)(uintptr_t)at;
    memset(b + S_AT + CPU_PATCH, 0x33, PATCH_BYTES);
    // The rendered rows are expected back as 0x5A too: after the CPU write the whole texture is
    // read from the storage again, not just the patched bytes.
    memset(expected, 0x5A, SQUARE_BYTES);
    memset(expected + CPU_PATCH, 0x33, PATCH_BYTES);
    memset(b + BACK_AT, 0, SQUARE_BYTES);
    REQUIRE(submit_copies({{OP_COPY_T2B, at + BACK_AT, sn, 32, 32}}),
            "fence_wait of the third stale-part submission timed out");
    for (int i = 0; i < SQUARE_BYTES; i++)
        REQUIRE(b[BACK_AT + i] == expected[i],
                "stale texture after a CPU write to its storage: byte %d is %02x, expected %02x", i,
                b[BACK_AT + i], expected[i]);
    return 0;
}

// The reverse order of events: the render is finished before the CPU rewrites the whole range, and
// only then is sn2 first used. The newer CPU bytes must win over the render held by ss2.
static int render_then_cpu_rewrite(uint64_t at, const tex_t *ss2, const tex_t *sn2)
{
    uint8_t *b = (uint8_t *)(uintptr_t)at;
    for (int i = 0; i < STRIP_BYTES / 4; i++) {
        uint32_t v = render_word(i) ^ 0x00FF00FFu;
        memcpy(b + RENDER2_AT + 4 * i, &v, 4);
    }
    REQUIRE(submit_copies({{OP_COPY_B2T, at + RENDER2_AT, ss2, 64, 8}}),
            "fence_wait of the first stale-part render timed out");
    for (int i = 0; i < SQUARE_BYTES; i++)
        b[S2_AT + i] = (uint8_t)((13 * i + 7) % 256);
    memcpy(expected, b + S2_AT, SQUARE_BYTES);
    memset(b + BACK2_AT, 0, SQUARE_BYTES);
    REQUIRE(submit_copies({{OP_COPY_T2B, at + BACK2_AT, sn2, 32, 32}}),
            "fence_wait of the second stale-part submission timed out");
    for (int i = 0; i < SQUARE_BYTES; i++)
        REQUIRE(b[BACK2_AT + i] == expected[i],
                "texture over a CPU-rewritten storage byte %d is %02x, expected the CPU byte %02x",
                i, b[BACK2_AT + i], expected[i]);
    return 0;
}

int test_stale_copy(void)
{
    static pool_t pool;
    static tex_t ss, sn, ss2, sn2;
    pool = cpu_pool(heap, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the stale part");
    lin_tex(&ss, &pool, S_AT, 501, 64, 8);
    lin_tex(&sn, &pool, S_AT, 502, 32, 32);
    lin_tex(&ss2, &pool, S2_AT, 503, 64, 8);
    lin_tex(&sn2, &pool, S2_AT, 504, 32, 32);
    for (const tex_t *t : {&ss, &sn, &ss2, &sn2})
        REQUIRE(t->L.size <= TEX_SLOT, "stale textures exceed their pool slots");
    // The byte comparisons hold only for tightly packed rows: 64 * 4 * 8 = 2048 and 32 * 4 * 32 =
    // 4096.
    REQUIRE(ss.L.size == STRIP_BYTES && sn.L.size == SQUARE_BYTES,
            "linear layouts are %llu and %llu bytes, expected 2048 and 4096",
            (unsigned long long)ss.L.size, (unsigned long long)sn.L.size);
    // The first two steps share ss, sn and the storage at S_AT and must run in this order. The
    // third has its own storage and unused textures, so sn2 is still new when it is read.
    if (render_then_read(pool.mem, &ss, &sn) || cpu_patch_then_read(pool.mem, &sn) ||
        render_then_cpu_rewrite(pool.mem, &ss2, &sn2))
        return 1;
    for (const tex_t *t : {&ss, &sn, &ss2, &sn2})
        be()->texture_release(t);
    be()->pool_fini(&pool);
    printf("probe-vkexec: stale part passed (a texture created in a submission over a GPU-written "
           "texture of another shape takes the render where they overlap and the storage "
           "elsewhere; that copy reads the storage again after a CPU write; a CPU rewrite after "
           "the render leaves the storage bytes; 12288 bytes compared)\n");
    return 0;
}
