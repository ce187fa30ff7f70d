// The replay path probe (--probe-vkexec): op streams written by hand in guest memory go through
// the Vulkan back end exactly as NVN queue submission hands them over; the probe waits on the
// fences and compares what the GPU wrote with values it computes itself. The parts run in a fixed
// order and the first failure skips the rest: its check prints its "probe-vkexec: FAILED: " line,
// a line naming the part follows, and the run ends with the FAILED summary line and status 1.
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "core/mem.h"
#include "runtime/gfx.h"
#include "runtime/modes.h"
#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_exec_probe_internal.h"
#include "runtime/vk_rec.h"

// Builds guest objects and op streams for the probe's parts, holds the sync, present and clear
// parts, and drives the whole run from one table. probe_vkexec sets up the heap, the back end and
// a code pool, then run_parts calls the parts in table order, where 0 means passed. The parts here
// place their pools at fixed offsets from heap, so that has to be set first. Completion callbacks
// fill ran, nran and on_main, which the sync part reads after a fence wait or finish. A few
// figures stay in statics for the summary lines, printed only when the parts passed without
// validation errors.
enum {
    SYNC_SUBMITS = 100,
    FINISH_SUBMITS = 10,
    RAN_SLOTS = 118,
};

// Where the run stands: the tally of its checks, the completion log of the sync part and what
// the summary lines report.
ProbeTally tally;
uint64_t heap;
// Fence values in the order their callbacks ran. The sync part registers 100 + 10 noted callbacks,
// so 118 slots hold them with room to spare; nran goes on counting past the last slot, so surplus
// calls show up as a wrong count.
static uint64_t ran[RAN_SLOTS];
static long nran, on_main;
static int main_tid;
static uint64_t first_fence, last_fence;
static int present_w, present_h;

static uint8_t clear_stream[4096];
static uint8_t picture[PICTURE_BYTES], depth_picture[PICTURE_BYTES];

// --- fixtures ----------------------------------------------------------------------------------

pool_t cpu_pool(uint64_t at, uint64_t size)
{
    pool_t p = {};
    p.magic = NVN_TAG_MEMORY_POOL;
    p.flags = NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED;
    // Both addresses name the caller's storage; nothing is allocated here.
    p.mem = p.game_mem = at;
    p.size = size;
    return p;
}

void init_tex_sized(tex_t *t, const pool_t *pool, uint64_t off, int format, int width, int height)
{
    memset(t, 0, sizeof *t);
    t->magic = NVN_TAG_TEXTURE;
    t->d.target = NVN_TEXTURE_TARGET_2D;
    t->d.format = format;
    t->d.width = width;
    t->d.height = height;
    t->d.depth = 1;
    t->d.levels = 1;
    // The layout is computed from the description, so the fields above must be set first.
    nvn_tex_layout(&t->d, &t->L);
    t->pool = (uint64_t)(uintptr_t)pool;
    t->off = (int64_t)off;
    t->mem = pool->mem + off;
    // The serial comes from the offset alone: 0 gives 100 and 1 MiB gives 1048676, so textures at
    // different offsets of a pool get different serials, none of them zero.
    t->serial = off + 100;
}

void init_tex(tex_t *t, const pool_t *pool, uint64_t off, int format)
{
    init_tex_sized(t, pool, off, format, W, H);
}

void put(Stream *s, uint32_t op, const void *payload, size_t bytes)
{
    uint32_t size = op_rec_size(bytes);
    // Overflow is sticky: after one record did not fit, later ones are dropped even if they are
    // small enough, so the stream never has a gap in the middle. Callers can check the flag once,
    // after the last put.
    if (s->overflow || (size_t)(s->end - s->at) < size) {
        s->overflow = 1;
        return;
    }
    op_hdr h = {op, size};
    memcpy(s->at, &h, sizeof h);
    // The record size may exceed header plus payload; clearing the rest first keeps old buffer
    // contents out of the padding.
    memset(s->at + sizeof h, 0, size - sizeof h);
    if (bytes)
        memcpy(s->at + sizeof h, payload, bytes);
    s->at += size;
}

static p_clear_color clear_of(float r, float g, float b, float a)
{
    p_clear_color c = {0, 0xF, {}};
    const float rgba[4] = {r, g, b, a};
    memcpy(c.rgba, rgba, sizeof rgba);
    return c;
}

// The variable bindings carry only their n entries.
static void put_vattr(Stream *s)
{
    p_bind_vattr va = {0, 8, {}};
    // Attribute i is a 16-byte vector at byte 16 * i, with the offset stored above the low eight
    // bits: attribute 3 gets 48 << 8 = 0x3000 plus the format. Eight of them fill the 128-byte
    // stride set below.
    for (uint32_t i = 0; i < 8; i++)
        va.st[i] = NVN_FORMAT_RGBA32F | (16 * i) << 8;
    put(s, OP_BIND_VATTR, &va, offsetof(p_bind_vattr, st) + 8 * sizeof va.st[0]);
    p_bind_vstream vs = {0, 1, {{128, 0}}};
    put(s, OP_BIND_VSTREAM, &vs, offsetof(p_bind_vstream, st) + sizeof vs.st[0]);
}

void put_vbuf(Stream *s, uint64_t addr, uint64_t size)
{
    p_bind_vbuf vb = {0, 1, {{addr, size}}};
    put(s, OP_BIND_VBUF, &vb, offsetof(p_bind_vbuf, r) + sizeof vb.r[0]);
}

void draw_prefix_rt(Stream *s, const prog_t *program, const pool_t *pool, const tex_t *target,
                    const tex_t *target2)
{
    p_set_rt rt = {};
    rt.n = target2 ? 2 : 1;
    rt.color[0] = target;
    rt.color[1] = target2;
    // The stream is opened here but not ended: the caller adds its draws and the OP_END. The
    // targets are set before the clears, since a clear names its target by index.
    put(s, OP_BEGIN, NULL, 0);
    put(s, OP_SET_RT, rt);
    p_clear_color clear = clear_of(0.2f, 0.4f, 0.6f, 1.0f);
    put(s, OP_CLEAR_COLOR, clear);
    if (target2) {
        clear.index = 1;
        put(s, OP_CLEAR_COLOR, clear);
    }
    p_viewports vp = {0, 1, {}};
    vp.v[0][2] = (float)target->d.width;
    vp.v[0][3] = (float)target->d.height;
    put(s, OP_VIEWPORTS, vp);
    put(s, OP_BIND_PROGRAM,
        p_bind_program{(uint64_t)(uintptr_t)program, NVN_STAGE_BITS_GRAPHICS, 0});
    put_vattr(s);
    // 384 bytes are three vertices of the 128-byte stride from put_vattr.
    put_vbuf(s, pool->mem + D_VERTICES, 384);
    // Banks 0 to 3 of both stages see the same 4096 bytes, so changing the uniforms in the pool
    // changes them for both stages.
    for (int stage = 0; stage < 2; stage++)
        for (int i = 0; i < 4; i++)
            put(s, OP_BIND_UBO, p_bind_buf{stage, i, pool->mem + D_UNIFORMS, 4096});
}

void put_bind_tex(Stream *s, const uint64_t *handles, int n)
{
    p_bind_handles b = {};
    b.stage = 1;
    // Only n handles go into the record; the caller keeps n within the array of p_bind_handles.
    b.n = n;
    for (int i = 0; i < n; i++)
        b.h[i] = handles[i];
    put(s, OP_BIND_TEX, &b, offsetof(p_bind_handles, h) + (size_t)n * sizeof b.h[0]);
}

// Returns what fence_wait returns, 0 on a timeout. The stream must be complete, including its
// OP_END, and stay unchanged until the wait succeeds.
int submit_wait(const uint8_t *stream, uint64_t timeout_ns)
{
    uint64_t handle = (uint64_t)(uintptr_t)stream;
    uint64_t fence = be()->submit(&handle, 1);
    return be()->fence_wait(fence, timeout_ns);
}

void read_back(const tex_t *t, uint8_t *dst)
{
    // Always the full W x H picture, so dst needs PICTURE_BYTES of room with rows PITCH bytes
    // apart.
    NVNcopyRegion r = {0, 0, 0, W, H, 1};
    be()->read_texels(t, NULL, &r, dst, PITCH, PICTURE_BYTES);
}

int texels_not(const uint8_t *px, uint32_t v)
{
    int n = 0;
    for (int i = 0; i < TEXELS; i++)
        n += memcmp(px + 4 * (size_t)i, &v, 4) != 0;
    return n;
}

int texels_differ(const uint8_t *a, const uint8_t *b)
{
    int n = 0;
    for (int i = 0; i < TEXELS; i++)
        n += memcmp(a + 4 * (size_t)i, b + 4 * (size_t)i, 4) != 0;
    return n;
}

// --- sync and present --------------------------------------------------------------------------

typedef struct WordWrite {
    uint32_t *word;
    uint32_t value;
} WordWrite;

static void note(void *arg)
{
    // The argument is the fence value itself, not a pointer to it, so nothing has to outlive the
    // submission.
    if (nran < RAN_SLOTS)
        ran[nran] = (uint64_t)(uintptr_t)arg;
    nran++;
    if (plat_thread_id() == main_tid)
        on_main++;
}

static void write_word(void *arg)
{
    const WordWrite *w = (const WordWrite *)arg;
    *w->word = w->value;
}

// The callback is registered before the submission exists, under the fence value it is going to
// get. The caller must therefore predict that value exactly, and no other submission may come in
// between.
static uint64_t submit_noted(const uint64_t *handles, int n, uint64_t expected)
{
    vk_completion_add(expected, note, (void *)(uintptr_t)expected);
    return be()->submit(n ? handles : NULL, n);
}

static int sync_ordered(uint64_t base)
{
    for (int i = 0; i < SYNC_SUBMITS; i++) {
        unsigned long long want = base + i + 1;
        REQUIRE(ran[i] == want, "callback %d ran for fence %llu, expected %llu", i,
                (unsigned long long)ran[i], want);
    }
    // The word submission took fence base + 101 without a noted callback, so the expected value
    // jumps by one here: slot 99 holds base + 100 and slot 100 holds base + 102.
    for (int i = SYNC_SUBMITS; i < SYNC_SUBMITS + FINISH_SUBMITS; i++) {
        unsigned long long want = base + i + 2;
        REQUIRE(ran[i] == want, "callback %d ran for fence %llu, expected %llu", i,
                (unsigned long long)ran[i], want);
    }
    REQUIRE(on_main == 0, "%ld callbacks ran on the submitting thread", on_main);
    return 0;
}

static int test_sync(void)
{
    static const op_hdr empty[2] = {{OP_BEGIN, op_rec_size(0)}, {OP_END, op_rec_size(0)}};
    // The same empty stream twice: i % 3 below then makes submissions of no, one and two streams,
    // which must each take one fence value.
    const uint64_t handles[2] = {(uint64_t)(uintptr_t)empty, (uint64_t)(uintptr_t)empty};
    // The later fence values are counted from here, so nothing may be in flight at this point.
    uint64_t base = be()->fence_done();
    for (int i = 0; i < SYNC_SUBMITS; i++) {
        uint64_t fence = submit_noted(handles, i % 3, base + i + 1);
        REQUIRE(fence == base + i + 1, "submission %d got fence %llu after %llu", i,
                (unsigned long long)fence, (unsigned long long)(base + i));
        uint64_t done = be()->fence_done();
        REQUIRE(done <= fence, "fence_done %llu ahead of the newest submission %llu",
                (unsigned long long)done, (unsigned long long)fence);
        // The value after the newest one cannot have been reached, so a wait with no timeout has
        // to return 0.
        REQUIRE(!be()->fence_wait(base + i + 2, 0),
                "fence_wait of a value never submitted returned 1");
        // Waiting only after submissions 9, 19, 29 and so on lets up to ten of them be outstanding
        // together.
        if (i % 10 != 9)
            continue;
        REQUIRE(be()->fence_wait(fence, SHORT_WAIT_NS), "fence_wait(%llu) timed out",
                (unsigned long long)fence);
        done = be()->fence_done();
        REQUIRE(done >= fence, "fence_done %llu after fence_wait(%llu)", (unsigned long long)done,
                (unsigned long long)fence);
        // fence_wait may return only after the callbacks up to that fence have run; at i = 9 that
        // makes ten.
        REQUIRE(nran == i + 1, "%ld callbacks ran after fence_wait of submission %d", nran, i);
    }

    uint32_t *word = (uint32_t *)(uintptr_t)(heap + SYNC_WORD_OFF);
    *word = 0;
    // Static, because a failed check can leave the function while the callback that reads it is
    // still pending.
    static WordWrite ww;
    ww = WordWrite{word, 0x5EC0DE01};
    vk_completion_add(base + 101, write_word, &ww);
    uint64_t fence = be()->submit(NULL, 0);
    REQUIRE(fence == base + 101, "word submission got fence %llu", (unsigned long long)fence);
    REQUIRE(be()->fence_wait(fence, SHORT_WAIT_NS), "fence_wait of the word submission timed out");
    REQUIRE(*word == 0x5EC0DE01, "guest word is %#x after fence_wait", *word);

    // These go out back to back without a wait, so finish has to drain them and their callbacks by
    // itself.
    for (int i = 0; i < FINISH_SUBMITS; i++)
        fence = submit_noted(handles, 2, base + 102 + i);
    be()->finish();
    uint64_t done = be()->fence_done();
    REQUIRE(done == fence, "fence_done %llu after finish, newest %llu", (unsigned long long)done,
            (unsigned long long)fence);
    REQUIRE(nran == SYNC_SUBMITS + FINISH_SUBMITS, "%ld of %d callbacks ran after finish", nran,
            SYNC_SUBMITS + FINISH_SUBMITS);
    first_fence = base + 1;
    last_fence = fence;
    return sync_ordered(base);
}

// Clears the image through an upload command buffer, without an op stream, so the present part
// does not depend on the replay's own clears.
static void clear_image(const VkTexImage *img)
{
    VkClearColorValue colour = {{0.2f, 0.4f, 0.6f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkCommandBuffer cb = vk_upload_begin();
    rc_vkCmdClearColorImage(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, &colour, 1, &range);
    vk_upload_end();
}

// Every pixel of the captured picture: the colour inside the fitted rectangle, black outside.
static int present_exact(const uint8_t *px, int w, int h, uint32_t want)
{
    int rect[4];
    // The rectangle is x, y, width, height. With 10, 0, 100, 50 the columns 10 to 109 are inside,
    // as the far edges are exclusive.
    gfx_fit_rect(W, H, w, h, rect);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t v;
            memcpy(&v, px + ((size_t)y * w + x) * 4, 4);
            bool inside =
                x >= rect[0] && x < rect[0] + rect[2] && y >= rect[1] && y < rect[1] + rect[3];
            // Opaque black reads the same in RGBA and BGRA order, so only the inner colour depends
            // on the swapchain format.
            uint32_t expected = inside ? want : 0xFF000000u;
            REQUIRE(v == expected,
                    "presented pixel (%d, %d) is %08x, expected %08x (picture at %d,%d %dx%d of "
                    "%dx%d)",
                    x, y, v, expected, rect[0], rect[1], rect[2], rect[3], w, h);
        }
    return 0;
}

static int present_checked(uint64_t frames)
{
    const uint8_t *px = NULL;
    int w = 0, h = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    REQUIRE(vk_present_captured(&px, &w, &h, &format), "the present was not captured");
    uint64_t now = gfx_stats().frames;
    REQUIRE(now == frames + 1, "frame counter %llu after one present from %llu",
            (unsigned long long)now, (unsigned long long)frames);
    // An sRGB format would encode the colour on the way out, and the exact comparison below would
    // no longer hold.
    REQUIRE(format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_R8G8B8A8_UNORM,
            "swapchain format %d is not UNORM RGBA/BGRA", (int)format);
    present_w = w;
    present_h = h;
    // The colour 0.2, 0.4, 0.6 is 0x33, 0x66, 0x99 in bytes. BGRA stores them as 99 66 33 FF,
    // which a little-endian read turns into 0xFF336699; RGBA gives the other order.
    return present_exact(
        px, w, h, format == VK_FORMAT_B8G8R8A8_UNORM ? 0xFF336699u : (uint32_t)CLEARED_TEXEL);
}

static int test_present(void)
{
    // The texture keeps the address of its pool, so both are static and outlive an early return.
    static pool_t pool;
    static tex_t t;
    pool = cpu_pool(heap + PRESENT_POOL_OFF, 1 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool");
    init_tex(&t, &pool, 0, NVN_FORMAT_RGBA8);
    REQUIRE(t.L.size <= pool.size, "texture storage %#llx exceeds the pool",
            (unsigned long long)t.L.size);
    const VkTexImage *img = vk_texture_get(&t);
    REQUIRE(img && img->format == VK_FORMAT_R8G8B8A8_UNORM, "vk_texture_get of an RGBA8 texture");
    // The clear goes straight into the image and not into the pool's guest bytes, so the texture
    // is marked as GPU-written before it is presented.
    vk_texture_gpu_written(&t);
    clear_image(img);

    uint64_t frames = gfx_stats().frames;
    // Bilinear filtering leaves a picture of one colour unchanged at any size, which allows an
    // exact comparison. The setting is not restored here.
    plat_setenv("ZYQ_UPSCALER", "bilinear");
    // Capture has to be on before the present it should catch; finish then completes that present
    // before the picture is read.
    vk_present_capture(1);
    const int crop[4] = {0, 0, W, H};
    be()->present(&t, crop, 0);
    be()->finish();
    if (present_checked(frames))
        return 1;
    vk_present_capture(0);
    be()->texture_release(&t);
    be()->pool_fini(&pool);
    return 0;
}

// --- clear -------------------------------------------------------------------------------------

static Stream clear_part_stream(const tex_t *colour, const tex_t *depth)
{
    // The stream lies in the static buffer, so a second call overwrites the first one's records.
    Stream s = stream_on(clear_stream, sizeof clear_stream);
    p_set_rt rt = {};
    rt.n = 1;
    rt.color[0] = colour;
    rt.depth = depth;
    put(&s, OP_BEGIN, NULL, 0);
    put(&s, OP_SET_RT, rt);
    // First both targets are cleared whole, then again inside a scissor with other values. A clear
    // that ignores the scissor, or misses the rest of the target, shows in clear_exact.
    put(&s, OP_CLEAR_COLOR, clear_of(0.2f, 0.4f, 0.6f, 1.0f));
    put(&s, OP_CLEAR_DS, p_clear_ds{0.5f, 1, 0, 0xFF});
    put(&s, OP_SCISSOR, p_scissor{40, 24, 64, 32});
    put(&s, OP_CLEAR_COLOR, clear_of(1.0f, 0.0f, 0.0f, 1.0f));
    put(&s, OP_CLEAR_DS, p_clear_ds{0.25f, 1, 0, 0xFF});
    put(&s, OP_SCISSOR, p_scissor{0, 0, 1048576, 1048576});
    put(&s, OP_END, NULL, 0);
    return s;
}

static int clear_exact(void)
{
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The scissor of 64 x 32 at 40, 24 covers columns 40 to 103 and rows 24 to 55; these
            // bounds must follow clear_part_stream.
            bool box = x >= 40 && x < 104 && y >= 24 && y < 56;
            uint32_t c = texel(picture, x, y), want_c = box ? 0xFF0000FFu : (uint32_t)CLEARED_TEXEL;
            REQUIRE(c == want_c, "colour texel (%d,%d) is %08x, expected %08x", x, y, c, want_c);
            float d, want_d = box ? 0.25f : 0.5f;
            memcpy(&d, depth_picture + (size_t)y * PITCH + (size_t)x * 4, 4);
            // 0.25 and 0.5 are exact in binary and the target holds 32-bit floats, so plain
            // equality is right.
            REQUIRE(d == want_d, "depth texel (%d,%d) is %g, expected %g", x, y, (double)d,
                    (double)want_d);
        }
    return 0;
}

static int test_clear(void)
{
    static pool_t pool;
    static tex_t colour, depth;
    pool = cpu_pool(heap + CLEAR_POOL_OFF, 2 * MiB);
    REQUIRE(be()->pool_init(&pool), "pool_init of a CPU-visible pool for the clear part");
    init_tex(&colour, &pool, 0, NVN_FORMAT_RGBA8);
    init_tex(&depth, &pool, 1 * MiB, NVN_FORMAT_DEPTH32F);
    // Depth starts 1 MiB into the pool, so a larger colour texture would run into it.
    REQUIRE(colour.L.size <= 1 * MiB && depth.L.size <= 1 * MiB,
            "clear-part textures exceed their pool halves");
    Stream s = clear_part_stream(&colour, &depth);
    // An overflowed stream lacks its later records, the OP_END among them, and must not be
    // submitted.
    REQUIRE(!s.overflow, "the clear stream overflows its buffer");
    REQUIRE(submit_wait(clear_stream, SHORT_WAIT_NS),
            "fence_wait of the clear submission timed out");
    read_back(&colour, picture);
    read_back(&depth, depth_picture);
    if (clear_exact())
        return 1;
    be()->texture_release(&colour);
    be()->texture_release(&depth);
    be()->pool_fini(&pool);
    return 0;
}

// --- the run -----------------------------------------------------------------------------------

typedef enum Reason { PASSED, SYNC_FAILED, DRAW_FAILED, OTHER_FAILED } Reason;

// A part returns nonzero on failure; its reason then picks the text in why, so a new Reason needs
// a row there at the same position.
static const struct {
    const char *name;
    int (*run)(void);
    Reason reason;
} parts[] = {
    // clang-format off: one part a line
    {"sync", test_sync, SYNC_FAILED},
    {"present", test_present, SYNC_FAILED},
    {"clear", test_clear, OTHER_FAILED},
    {"draw", test_draw, DRAW_FAILED},
    {"xfer", test_xfer, OTHER_FAILED},
    {"alias", test_alias, OTHER_FAILED},
    {"stale", test_stale_copy, OTHER_FAILED},
    {"c0", test_c0, OTHER_FAILED},
    {"zero", test_zero, OTHER_FAILED},
    {"nvnx", test_nvnx, OTHER_FAILED},
    {"mirror", test_mirror, OTHER_FAILED},
    {"transform feedback", test_xfb, OTHER_FAILED},
    // clang-format on
};

static Reason run_parts(void)
{
    for (const auto &part : parts)
        if (part.run()) {
            printf("probe-vkexec: the %s part failed; the parts after it were skipped\n",
                   part.name);
            return part.reason;
        }
    return PASSED;
}

static void sync_summary(void)
{
    // 100 + 10 noted submissions and the word submission make 111, with 110 noted callbacks. The
    // claim of 0 validation errors holds because the caller has checked the total before printing.
    printf("probe-vkexec: sync part passed (%d submissions, fences %llu..%llu, %d completion "
           "callbacks in submit order on the completion thread, guest word visible after "
           "fence_wait, finish drained, present %dx%d exact, 0 validation errors)\n",
           SYNC_SUBMITS + FINISH_SUBMITS + 1, (unsigned long long)first_fence,
           (unsigned long long)last_fence, SYNC_SUBMITS + FINISH_SUBMITS, present_w, present_h);
}

static void clear_summary(void)
{
    // 64 * 32 = 2048 texels is the scissor box of clear_part_stream and has to change with it.
    printf("probe-vkexec: clear part passed (RGBA8 + D32 %dx%d: image clears outside a pass, "
           "scissored attachment clears in a pass on %d texels, read back exact, 0 validation "
           "errors)\n",
           W, H, 64 * 32);
}

// The lines of a passed run, in this order.
static void (*const summaries[])(void) = {
    // clang-format off: one line a row
    sync_summary,
    clear_summary,
    draw_summary,
    layout_summary,
    xfer_summary,
    indirect_summary,
    nvnx_summary,
    c0_zero_summary,
    mirror_summary,
    xfb_summary,
    // clang-format on
};

static void shut_down(void)
{
    // The GPU must be idle before pipelines, query pool and back end go; the back end goes last,
    // since the others are released through it.
    be()->finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
}

int probe_vkexec(void)
{
    memset(&tally, 0, sizeof tally);
    nran = on_main = 0;
    main_tid = plat_thread_id();
    heap = 0;
    if (mem_set_heap_size(HEAP_BYTES, &heap) != MEM_OK || !heap) {
        printf("probe-vkexec: FAILED: SetHeapSize 32 MiB\n");
        return 1;
    }
    if (!vk_init()) {
        printf("probe-vkexec: FAIL vk_init\n");
        return 1;
    }
    // The programs' code lives in a pool of its own for the whole run.
    static pool_t code_pool;
    code_pool = cpu_pool(heap + SHADER_CODE_POOL_OFF, SHADER_CODE_POOL_BYTES);
    if (!be()->pool_init(&code_pool)) {
        printf("probe-vkexec: FAILED: pool_init of the shader code pool\n");
        shut_down();
        return 1;
    }
    // The arena points into the code pool, so it is set after pool_init and cleared before
    // pool_fini.
    dr_code_arena(code_pool.mem, code_pool.size);
    // Every draw of the probe must land, so none is skipped while its pipeline builds.
    vk_exec_deterministic(1);
    Reason reason = run_parts();
    // A failed part can return with submissions still running; they must end before the code pool
    // is taken away.
    be()->finish();
    vk_exec_deterministic(0);
    dr_code_arena(0, 0);
    be()->pool_fini(&code_pool);
    shut_down();
    // Read after the shutdown, so errors raised by the teardown count too.
    long errors = vk_validation_errors_total();
    if (reason == PASSED && errors == 0) {
        for (auto line : summaries)
            line();
        return 0;
    }
    // Indexed by Reason. The first row is used when the parts passed but validation errors were
    // counted, which still ends with status 1.
    static const char *const why[] = {"checks passed", "a sync check failed", "a draw check failed",
                                      "a clear or xfer check failed"};
    printf("probe-vkexec: FAILED (%s, %ld validation errors)\n", why[reason], errors);
    return 1;
}
