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

enum : uint64_t {
    HEAP_BYTES = 32 * VKP_MIB,
    SYNC_WORD_OFF = 0x1000,
    PRESENT_POOL_OFF = 1 * VKP_MIB,
    CLEAR_POOL_OFF = 4 * VKP_MIB,
};

enum {
    SYNC_SUBMITS = 100,
    FINISH_SUBMITS = 10,
    RAN_SLOTS = 118,
};

ProbeTally vkp_tally;
uint64_t vkp_heap;

// The completion log of the sync part and what the summary lines report.
static uint64_t ran[RAN_SLOTS];
static long nran, on_main;
static int main_tid;
static uint64_t first_fence, last_fence;
static int present_w, present_h;

static uint8_t clear_stream[4096];
static uint8_t picture[VKP_PICTURE_BYTES], depth_picture[VKP_PICTURE_BYTES];

// --- fixtures ----------------------------------------------------------------------------------

pool_t vkp_cpu_pool(uint64_t at, uint64_t size)
{
    pool_t p = {};
    p.magic = NVN_TAG_MEMORY_POOL;
    p.flags = NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED;
    p.mem = p.game_mem = at;
    p.size = size;
    return p;
}

void vkp_init_tex(tex_t *t, const pool_t *pool, uint64_t off, int format)
{
    memset(t, 0, sizeof *t);
    t->magic = NVN_TAG_TEXTURE;
    t->d.target = NVN_TEXTURE_TARGET_2D;
    t->d.format = format;
    t->d.width = VKP_W;
    t->d.height = VKP_H;
    t->d.depth = 1;
    t->d.levels = 1;
    nvn_tex_layout(&t->d, &t->L);
    t->pool = (uint64_t)(uintptr_t)pool;
    t->off = (int64_t)off;
    t->mem = pool->mem + off;
    t->serial = off + 100;
}

void vkp_resize_tex(tex_t *t, uint32_t width, uint32_t height, int flags)
{
    t->d.width = width;
    t->d.height = height;
    t->d.flags = flags;
    nvn_tex_layout(&t->d, &t->L);
}

VkpStream vkp_stream(uint8_t *buf, size_t size)
{
    return VkpStream{buf, buf + size, 0};
}

void vkp_put(VkpStream *s, uint32_t op, const void *payload, size_t bytes)
{
    uint32_t size = op_rec_size(bytes);
    if (s->overflow || (size_t)(s->end - s->at) < size) {
        s->overflow = 1;
        return;
    }
    op_hdr h = {op, size};
    memcpy(s->at, &h, sizeof h);
    memset(s->at + sizeof h, 0, size - sizeof h);
    if (bytes)
        memcpy(s->at + sizeof h, payload, bytes);
    s->at += size;
}

int vkp_submit_wait(const uint8_t *stream, uint64_t timeout_ns)
{
    uint64_t handle = (uint64_t)(uintptr_t)stream;
    uint64_t fence = vkp_be()->submit(&handle, 1);
    return vkp_be()->fence_wait(fence, timeout_ns);
}

void vkp_read_back(const tex_t *t, uint8_t *dst)
{
    NVNcopyRegion r = {0, 0, 0, VKP_W, VKP_H, 1};
    vkp_be()->read_texels(t, NULL, &r, dst, VKP_PITCH, VKP_PICTURE_BYTES);
}

uint32_t vkp_texel(const uint8_t *px, int x, int y)
{
    uint32_t v;
    memcpy(&v, px + (size_t)y * VKP_PITCH + (size_t)x * 4, 4);
    return v;
}

// --- sync and present --------------------------------------------------------------------------

typedef struct WordWrite {
    uint32_t *word;
    uint32_t value;
} WordWrite;

static void note(void *arg)
{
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

static uint64_t submit_noted(const uint64_t *handles, int n, uint64_t expected)
{
    vk_completion_add(expected, note, (void *)(uintptr_t)expected);
    return vkp_be()->submit(n ? handles : NULL, n);
}

static int sync_ordered(uint64_t base)
{
    for (int i = 0; i < SYNC_SUBMITS; i++) {
        unsigned long long want = base + i + 1;
        VKP_REQUIRE(ran[i] == want, "callback %d ran for fence %llu, expected %llu", i,
                    (unsigned long long)ran[i], want);
    }
    for (int i = SYNC_SUBMITS; i < SYNC_SUBMITS + FINISH_SUBMITS; i++) {
        unsigned long long want = base + i + 2;
        VKP_REQUIRE(ran[i] == want, "callback %d ran for fence %llu, expected %llu", i,
                    (unsigned long long)ran[i], want);
    }
    VKP_REQUIRE(on_main == 0, "%ld callbacks ran on the submitting thread", on_main);
    return 0;
}

static int test_sync(void)
{
    static const op_hdr empty[2] = {{OP_BEGIN, op_rec_size(0)}, {OP_END, op_rec_size(0)}};
    const uint64_t handles[2] = {(uint64_t)(uintptr_t)empty, (uint64_t)(uintptr_t)empty};
    uint64_t base = vkp_be()->fence_done();
    for (int i = 0; i < SYNC_SUBMITS; i++) {
        uint64_t fence = submit_noted(handles, i % 3, base + i + 1);
        VKP_REQUIRE(fence == base + i + 1, "submission %d got fence %llu after %llu", i,
                    (unsigned long long)fence, (unsigned long long)(base + i));
        uint64_t done = vkp_be()->fence_done();
        VKP_REQUIRE(done <= fence, "fence_done %llu ahead of the newest submission %llu",
                    (unsigned long long)done, (unsigned long long)fence);
        VKP_REQUIRE(!vkp_be()->fence_wait(base + i + 2, 0),
                    "fence_wait of a value never submitted returned 1");
        if (i % 10 != 9)
            continue;
        VKP_REQUIRE(vkp_be()->fence_wait(fence, VKP_SHORT_WAIT_NS), "fence_wait(%llu) timed out",
                    (unsigned long long)fence);
        done = vkp_be()->fence_done();
        VKP_REQUIRE(done >= fence, "fence_done %llu after fence_wait(%llu)",
                    (unsigned long long)done, (unsigned long long)fence);
        VKP_REQUIRE(nran == i + 1, "%ld callbacks ran after fence_wait of submission %d", nran, i);
    }

    uint32_t *word = (uint32_t *)(uintptr_t)(vkp_heap + SYNC_WORD_OFF);
    *word = 0;
    static WordWrite ww;
    ww = WordWrite{word, 0x5EC0DE01};
    vk_completion_add(base + 101, write_word, &ww);
    uint64_t fence = vkp_be()->submit(NULL, 0);
    VKP_REQUIRE(fence == base + 101, "word submission got fence %llu", (unsigned long long)fence);
    VKP_REQUIRE(vkp_be()->fence_wait(fence, VKP_SHORT_WAIT_NS),
                "fence_wait of the word submission timed out");
    VKP_REQUIRE(*word == 0x5EC0DE01, "guest word is %#x after fence_wait", *word);

    for (int i = 0; i < FINISH_SUBMITS; i++)
        fence = submit_noted(handles, 2, base + 102 + i);
    vkp_be()->finish();
    uint64_t done = vkp_be()->fence_done();
    VKP_REQUIRE(done == fence, "fence_done %llu after finish, newest %llu",
                (unsigned long long)done, (unsigned long long)fence);
    VKP_REQUIRE(nran == SYNC_SUBMITS + FINISH_SUBMITS, "%ld of %d callbacks ran after finish", nran,
                SYNC_SUBMITS + FINISH_SUBMITS);
    first_fence = base + 1;
    last_fence = fence;
    return sync_ordered(base);
}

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
    gfx_fit_rect(VKP_W, VKP_H, w, h, rect);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t v;
            memcpy(&v, px + ((size_t)y * w + x) * 4, 4);
            bool inside =
                x >= rect[0] && x < rect[0] + rect[2] && y >= rect[1] && y < rect[1] + rect[3];
            uint32_t expected = inside ? want : 0xFF000000u;
            VKP_REQUIRE(
                v == expected,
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
    VKP_REQUIRE(vk_present_captured(&px, &w, &h, &format), "the present was not captured");
    uint64_t now = gfx_stats().frames;
    VKP_REQUIRE(now == frames + 1, "frame counter %llu after one present from %llu",
                (unsigned long long)now, (unsigned long long)frames);
    VKP_REQUIRE(format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_R8G8B8A8_UNORM,
                "swapchain format %d is not UNORM RGBA/BGRA", (int)format);
    present_w = w;
    present_h = h;
    return present_exact(
        px, w, h, format == VK_FORMAT_B8G8R8A8_UNORM ? 0xFF336699u : (uint32_t)VKP_CLEARED_TEXEL);
}

static int test_present(void)
{
    static pool_t pool;
    static tex_t t;
    pool = vkp_cpu_pool(vkp_heap + PRESENT_POOL_OFF, 1 * VKP_MIB);
    VKP_REQUIRE(vkp_be()->pool_init(&pool), "pool_init of a CPU-visible pool");
    vkp_init_tex(&t, &pool, 0, NVN_FORMAT_RGBA8);
    VKP_REQUIRE(t.L.size <= pool.size, "texture storage %#llx exceeds the pool",
                (unsigned long long)t.L.size);
    const VkTexImage *img = vk_texture_get(&t);
    VKP_REQUIRE(img && img->format == VK_FORMAT_R8G8B8A8_UNORM,
                "vk_texture_get of an RGBA8 texture");
    vk_texture_gpu_written(&t);
    clear_image(img);

    uint64_t frames = gfx_stats().frames;
    plat_setenv("ZYQ_UPSCALER", "bilinear");
    vk_present_capture(1);
    const int crop[4] = {0, 0, VKP_W, VKP_H};
    vkp_be()->present(&t, crop, 0);
    vkp_be()->finish();
    if (present_checked(frames))
        return 1;
    vk_present_capture(0);
    vkp_be()->texture_release(&t);
    vkp_be()->pool_fini(&pool);
    return 0;
}

// --- clear -------------------------------------------------------------------------------------

static p_clear_color clear_of(float r, float g, float b, float a)
{
    p_clear_color c = {0, 0xF, {}};
    const float rgba[4] = {r, g, b, a};
    memcpy(c.rgba, rgba, sizeof rgba);
    return c;
}

static VkpStream clear_part_stream(const tex_t *colour, const tex_t *depth)
{
    VkpStream s = vkp_stream(clear_stream, sizeof clear_stream);
    p_set_rt rt = {};
    rt.n = 1;
    rt.color[0] = colour;
    rt.depth = depth;
    vkp_put(&s, OP_BEGIN, NULL, 0);
    vkp_put(&s, OP_SET_RT, rt);
    vkp_put(&s, OP_CLEAR_COLOR, clear_of(0.2f, 0.4f, 0.6f, 1.0f));
    vkp_put(&s, OP_CLEAR_DS, p_clear_ds{0.5f, 1, 0, 0xFF});
    vkp_put(&s, OP_SCISSOR, p_scissor{40, 24, 64, 32});
    vkp_put(&s, OP_CLEAR_COLOR, clear_of(1.0f, 0.0f, 0.0f, 1.0f));
    vkp_put(&s, OP_CLEAR_DS, p_clear_ds{0.25f, 1, 0, 0xFF});
    vkp_put(&s, OP_SCISSOR, p_scissor{0, 0, 1048576, 1048576});
    vkp_put(&s, OP_END, NULL, 0);
    return s;
}

static int clear_exact(void)
{
    for (int y = 0; y < VKP_H; y++)
        for (int x = 0; x < VKP_W; x++) {
            bool box = x >= 40 && x < 104 && y >= 24 && y < 56;
            uint32_t c = vkp_texel(picture, x, y),
                     want_c = box ? 0xFF0000FFu : (uint32_t)VKP_CLEARED_TEXEL;
            VKP_REQUIRE(c == want_c, "colour texel (%d,%d) is %08x, expected %08x", x, y, c,
                        want_c);
            float d, want_d = box ? 0.25f : 0.5f;
            memcpy(&d, depth_picture + (size_t)y * VKP_PITCH + (size_t)x * 4, 4);
            VKP_REQUIRE(d == want_d, "depth texel (%d,%d) is %g, expected %g", x, y, (double)d,
                        (double)want_d);
        }
    return 0;
}

static int test_clear(void)
{
    static pool_t pool;
    static tex_t colour, depth;
    pool = vkp_cpu_pool(vkp_heap + CLEAR_POOL_OFF, 2 * VKP_MIB);
    VKP_REQUIRE(vkp_be()->pool_init(&pool), "pool_init of a CPU-visible pool for the clear part");
    vkp_init_tex(&colour, &pool, 0, NVN_FORMAT_RGBA8);
    vkp_init_tex(&depth, &pool, 1 * VKP_MIB, NVN_FORMAT_DEPTH32F);
    VKP_REQUIRE(colour.L.size <= 1 * VKP_MIB && depth.L.size <= 1 * VKP_MIB,
                "clear-part textures exceed their pool halves");
    VkpStream s = clear_part_stream(&colour, &depth);
    VKP_REQUIRE(!s.overflow, "the clear stream overflows its buffer");
    VKP_REQUIRE(vkp_submit_wait(clear_stream, VKP_SHORT_WAIT_NS),
                "fence_wait of the clear submission timed out");
    vkp_read_back(&colour, picture);
    vkp_read_back(&depth, depth_picture);
    if (clear_exact())
        return 1;
    vkp_be()->texture_release(&colour);
    vkp_be()->texture_release(&depth);
    vkp_be()->pool_fini(&pool);
    return 0;
}

// --- the run -----------------------------------------------------------------------------------

typedef enum Reason { PASSED, SYNC_FAILED, DRAW_FAILED, OTHER_FAILED } Reason;

static void sync_summary(void)
{
    printf("probe-vkexec: sync part passed (%d submissions, fences %llu..%llu, %d completion "
           "callbacks in submit order on the completion thread, guest word visible after "
           "fence_wait, finish drained, present %dx%d exact, 0 validation errors)\n",
           SYNC_SUBMITS + FINISH_SUBMITS + 1, (unsigned long long)first_fence,
           (unsigned long long)last_fence, SYNC_SUBMITS + FINISH_SUBMITS, present_w, present_h);
}

static void clear_summary(void)
{
    printf("probe-vkexec: clear part passed (RGBA8 + D32 %dx%d: image clears outside a pass, "
           "scissored attachment clears in a pass on %d texels, read back exact, 0 validation "
           "errors)\n",
           VKP_W, VKP_H, 64 * 32);
}

// The parts in the order they run; the first failure skips the rest.
static const struct {
    const char *name;
    int (*run)(void);
    Reason reason;
} parts[] = {
    {"sync", test_sync, SYNC_FAILED},        {"present", test_present, SYNC_FAILED},
    {"clear", test_clear, OTHER_FAILED},     {"xfer", vkp_test_xfer, OTHER_FAILED},
    {"alias", vkp_test_alias, OTHER_FAILED}, {"stale", vkp_test_stale_copy, OTHER_FAILED},
};

// The summary lines of a run that passed, in their own order (a part's line may report on
// several parts, and a part inside another may have a line of its own).
static void (*const summaries[])(void) = {
    sync_summary,
    clear_summary,
    vkp_xfer_summary,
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

static void print_summary(void)
{
    for (auto line : summaries)
        line();
}

static void shut_down(void)
{
    vkp_be()->finish();
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
}

int probe_vkexec(void)
{
    memset(&vkp_tally, 0, sizeof vkp_tally);
    nran = on_main = 0;
    main_tid = plat_thread_id();
    vkp_heap = 0;
    if (mem_set_heap_size(HEAP_BYTES, &vkp_heap) != MEM_OK || !vkp_heap) {
        printf("probe-vkexec: FAILED: SetHeapSize 32 MiB\n");
        return 1;
    }
    if (!vk_init()) {
        printf("probe-vkexec: FAIL vk_init\n");
        return 1;
    }
    Reason reason = run_parts();
    shut_down();
    long errors = vk_validation_errors_total();
    if (reason == PASSED && errors == 0) {
        print_summary();
        return 0;
    }
    static const char *const why[] = {"checks passed", "a sync check failed", "a draw check failed",
                                      "a clear or xfer check failed"};
    printf("probe-vkexec: FAILED (%s, %ld validation errors)\n", why[reason], errors);
    return 1;
}
