// Transfers, events, counters, render conditions and occlusion queries replayed from op streams
// on lavapipe with the validation layer on, beside the completion and recorder threads (so the
// suite runs under ThreadSanitizer too): buffer copies and fills, copies between buffers and
// textures and between textures, texture clears, event signals and counter reports give their
// bytes, the same with the recorder on and off; what cannot be replayed is skipped with one
// warning per group and keeps what is backed; render conditions read reports in flight as the
// game's GPU would; samples-passed counters come from occlusion queries; and a texture made over
// the storage of a render inside the replay starts from the newest render.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_texture_internal.h"
#include "tests/support/guest_texture.h"
#include "tests/support/op_stream.h"
#include "tests/support/tex_desc.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/write_tracking.h"

namespace
{

const uint32_t PROBE_OP = OP_XFB_ACTIVE; // an op the case's own handler takes over

// Runs body inside the replay wherever the stream holds the probe op.
struct Probe {
    Probe(std::function<void(VkExec *)> body)
    {
        current() = std::move(body);
        saved_ = vk_exec_handlers[PROBE_OP];
        vk_exec_handlers[PROBE_OP] = [](VkExec *ex, uint32_t, const void *) { current()(ex); };
    }
    ~Probe() { vk_exec_handlers[PROBE_OP] = saved_; }
    static std::function<void(VkExec *)> &current()
    {
        static std::function<void(VkExec *)> f;
        return f;
    }
    VkExecOpFn saved_;
};

uint64_t submit(const OpStream &s)
{
    uint64_t h = s.handle();
    return vk_sync_submit(&h, 1);
}

void wait_all()
{
    EXPECT_EQ(vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER), 1);
}

void teardown()
{
    vk_sync_shutdown();
    vk_exec_xfer_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

NVNcopyRegion whole(uint32_t w, uint32_t h)
{
    return {0, 0, 0, (int32_t)w, (int32_t)h, 1};
}

p_copy_b2t buffer_texture(uint64_t buf, const tex_t *t, NVNcopyRegion r)
{
    p_copy_b2t p = {};
    p.src = buf;
    p.tex = t;
    p.r = r;
    return p;
}

p_copy_t2t texture_texture(const tex_t *s, NVNcopyRegion sr, const tex_t *d, NVNcopyRegion dr)
{
    p_copy_t2t p = {};
    p.src = s;
    p.dst = d;
    p.sr = sr;
    p.dr = dr;
    return p;
}

// A clear of a region of t's level 0, all four channels, to the four floats.
p_clear_tex clear_of(const tex_t *t, NVNcopyRegion r, float c0, float c1, float c2, float c3)
{
    p_clear_tex p = {};
    p.tex = t;
    p.r = r;
    p.mask = 0xF;
    p.c.f[0] = c0, p.c.f[1] = c1, p.c.f[2] = c2, p.c.f[3] = c3;
    return p;
}

std::vector<uint8_t> bytes_at(uint64_t addr, size_t n)
{
    return std::vector<uint8_t>(guest(addr), guest(addr) + n);
}

std::string hex_of(const std::vector<uint8_t> &b)
{
    std::string s;
    for (uint8_t v : b)
        s += hex(v);
    return s;
}

uint64_t word_at(uint64_t addr)
{
    uint64_t v;
    memcpy(&v, guest(addr), sizeof v);
    return v;
}

// Every kind of transfer in one submission; the bytes they leave, printed after "bytes:".
std::string transfers_on_device(const std::vector<Setting> &settings)
{
    ChildResult r = run_on_device(settings, [] {
        ASSERT_EQ(vk_init(), 1);
        kern_test_clock(625 * 1000);
        pool_t *pool = guest_pool(1 * MiB);
        uint64_t base = pool->mem;
        const uint64_t SRC = base + 0x1000, DST = base + 0x2000, FILL = base + 0x3000,
                       EV = base + 0x4000, TS = base + 0x5000, BUF = base + 0x20000,
                       OUT = base + 0x30000, OUT2 = base + 0x31000, OUT3 = base + 0x32000,
                       OUT4 = base + 0x33000;
        std::vector<uint8_t> src = pattern(256, 1), texels = pattern(32 * 32 * 4, 2);
        memcpy(guest(SRC), src.data(), src.size());
        memcpy(guest(BUF), texels.data(), texels.size());
        memset(guest(TS), 0xEE, 16);
        uint32_t ev[2] = {3, 7};
        memcpy(guest(EV), ev, sizeof ev);
        if (vk_mirror_on) {
            EXPECT_EQ(vk_mem_mirror_probe(base), 1) << "the pool's mirror is in use";
        }
        tex_t a = guest_tex(pool, 0x40000, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        tex_t b = guest_tex(pool, 0x60000, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        tex_t small = guest_tex(pool, 0x80000, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        tex_t red = guest_tex(pool, 0xA0000, tex_desc(NVN_FORMAT_RGBA8, 8, 8));
        p_clear_tex clear = clear_of(&red, whole(8, 8), 1.0f, 0.0f, 0.0f, 1.0f);
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_COPY_B2B, p_copy_b2b{SRC, DST, 256})
            .add(OP_CLEAR_BUF, p_clear_buf{FILL, 64, 0xA5A55A5Au, 0})
            .add(OP_SIGNAL_EVENT, p_signal_event{EV, 0, 10})
            .add(OP_SIGNAL_EVENT, p_signal_event{EV + 4, 1, 5})
            .add(OP_REPORT_COUNTER, p_report_counter{0, TS})
            .add(OP_COPY_B2T, buffer_texture(BUF, &a, whole(32, 32)))
            .add(OP_COPY_T2B, buffer_texture(OUT, &a, whole(32, 32)))
            .add(OP_COPY_T2T, texture_texture(&a, whole(32, 32), &b, whole(32, 32)))
            .add(OP_COPY_T2B, buffer_texture(OUT2, &b, whole(32, 32)))
            .add(OP_COPY_T2T, texture_texture(&a, whole(32, 32), &small, whole(16, 16)))
            .add(OP_COPY_T2B, buffer_texture(OUT3, &small, whole(16, 16)))
            .add(OP_CLEAR_TEX, clear)
            .add(OP_COPY_T2B, buffer_texture(OUT4, &red, whole(8, 8)))
            .add(OP_END);
        submit(s);
        wait_all();
        EXPECT_EQ(bytes_at(DST, 256), src);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(((uint32_t *)guest(FILL))[i], 0xA5A55A5Au);
        EXPECT_EQ(((uint32_t *)guest(EV))[0], 10u) << "stored";
        EXPECT_EQ(((uint32_t *)guest(EV))[1], 12u) << "added";
        EXPECT_EQ(word_at(TS), 0u);
        EXPECT_EQ(word_at(TS + 8), 12000u) << "19.2 MHz ticks of 1 ms";
        EXPECT_EQ(bytes_at(OUT, texels.size()), texels) << "through the texture and back";
        EXPECT_EQ(bytes_at(OUT2, texels.size()), texels) << "through a second texture";
        std::vector<uint8_t> halved;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                for (int c = 0; c < 4; c++)
                    halved.push_back(texels[((2 * y + 1) * 32 + 2 * x + 1) * 4 + c]);
        EXPECT_EQ(bytes_at(OUT3, halved.size()), halved) << "a nearest blit to half the size";
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(((uint32_t *)guest(OUT4))[i], 0xFF0000FFu) << i;
        std::vector<uint8_t> all;
        for (uint64_t at : {DST, FILL, EV, TS, OUT, OUT2, OUT3, OUT4}) {
            std::vector<uint8_t> b = bytes_at(at, 4096);
            all.insert(all.end(), b.begin(), b.end());
        }
        printf("bytes:%s\n", hex_of(all).c_str());
        fflush(stdout);
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    size_t at = r.out.find("bytes:");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
}

} // namespace

TEST(VkExecXferThreads, TransfersGiveTheSameBytesWithTheRecorderOnAndOff)
{
    std::string off = transfers_on_device({{"ZYQ_VK_RECORDER", "0"}});
    std::string on = transfers_on_device({{"ZYQ_VK_RECORDER", "1"}});
    ASSERT_FALSE(off.empty());
    EXPECT_TRUE(on == off) << "the recorder changed the bytes";
}

TEST(VkExecXferThreads, TransfersGiveTheSameBytesThroughPoolMirrors)
{
    std::string plain = transfers_on_device({{"ZYQ_MEMORY", "import"}});
    std::string mirror = transfers_on_device({{"ZYQ_MEMORY", "mirror"}});
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(mirror == plain) << "the mirrors changed the bytes";
}

// What cannot be replayed is skipped with one warning per group; a copy running out of backed
// memory keeps the part that was backed, and guest memory learns of it.
TEST(VkExecXferThreads, UnreplayableTransfersWarnOnceAndKeepWhatIsBacked)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        uint64_t base = pool->mem, end = base + 1 * MiB;
        const uint64_t DST = base + 0x1000, FILL = base + 0x2000, LAP = base + 0x3000,
                       OUT = base + 0x10000;
        memset(guest(base), 0xEE, 0x20000);
        std::vector<uint8_t> tail = pattern(128, 3);
        memcpy(guest(end - 128), tail.data(), tail.size());
        tex_t t = guest_tex(pool, 0x40000, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        tex_t rgb = guest_tex(pool, 0x60000, tex_desc(NVN_FORMAT_RGB8, 32, 32));
        p_clear_tex part = clear_of(&t, {0, 0, 0, 16, 16, 1}, 0.0f, 0.0f, 0.0f, 0.0f);
        uint64_t gen = 0;
        vk_mem_changed(DST, 256, 0, &gen);
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_COPY_B2B, p_copy_b2b{end - 128, DST, 256})
            .add(OP_COPY_B2B, p_copy_b2b{end - 128, DST, 256})
            .add(OP_CLEAR_BUF, p_clear_buf{FILL, 6, 0, 0})
            .add(OP_COPY_B2B, p_copy_b2b{LAP, LAP + 16, 64})
            .add(OP_COPY_T2B, buffer_texture(OUT, &t, {30, 0, 0, 8, 8, 1}))
            .add(OP_COPY_T2B, buffer_texture(OUT, &rgb, whole(32, 32)))
            .add(OP_CLEAR_TEX, part)
            .add(OP_COPY_STRIDE, p_copy_stride{6})
            .add(OP_COPY_T2B, buffer_texture(OUT, &t, whole(32, 32)))
            .add(OP_COPY_STRIDE, p_copy_stride{0})
            .add(OP_COPY_T2B, buffer_texture(end - 64, &t, whole(32, 32)))
            .add(OP_END);
        submit(s);
        wait_all();
        EXPECT_EQ(bytes_at(DST, 128), tail) << "the backed part";
        EXPECT_EQ(bytes_at(DST + 128, 128), std::vector<uint8_t>(128, 0xEE)) << "the rest";
        uint64_t now;
        EXPECT_EQ(vk_mem_changed(DST, 128, gen, &now), 1) << "guest memory learned of the copy";
        EXPECT_EQ(bytes_at(FILL, 8), std::vector<uint8_t>(8, 0xEE)) << "a 6-byte fill";
        EXPECT_EQ(bytes_at(LAP, 96), std::vector<uint8_t>(96, 0xEE)) << "an overlapping copy";
        EXPECT_EQ(bytes_at(OUT, 4096), std::vector<uint8_t>(4096, 0xEE)) << "refused copies";
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    const char *warnings[] = {
        "leaves backed memory: rest skipped (logged once)",
        "overlaps within one buffer: skipped (logged once)",
        "vk: copy region 30,0,0 8x8x1 outside level 0 of a 32x32 texture: skipped (logged once)",
        "vk: copy of format 0x19 texture (decoded or expanded on upload): skipped (logged once)",
        "vk: texture clear of region 0,0 16x16 mask 0xf (level 32x32, view format change 0): "
        "skipped (logged once)",
    };
    for (const char *w : warnings)
        EXPECT_EQ(count_of(r.err, w), 1u) << w << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "buffer copy row stride")) << "group 1 already told";
    EXPECT_FALSE(has(r.err, "is not one backed span")) << "group 2 already told";
    EXPECT_FALSE(has(r.err, "is not 4-byte aligned")) << "group 2 already told";
}

TEST(VkExecXferThreads, ASixByteFillWarnsAndWritesNothing)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        memset(guest(pool->mem), 0xEE, 16);
        submit(one_op(OP_CLEAR_BUF, p_clear_buf{pool->mem, 6, 0, 0}));
        submit(one_op(OP_CLEAR_BUF, p_clear_buf{pool->mem + 2, 8, 0, 0}));
        wait_all();
        EXPECT_EQ(bytes_at(pool->mem, 16), std::vector<uint8_t>(16, 0xEE));
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "of 6 bytes is not 4-byte aligned: skipped (logged once)"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "is not 4-byte aligned"), 1u) << "logged once";
}

// A render condition reads its two words from guest memory, or as the report in flight that
// writes them: a timestamp report counts as 0, a samples-passed report as unknown, which renders.
TEST(VkExecXferThreads, RenderConditionsReadReportsInFlight)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        uint64_t base = pool->mem;
        std::vector<int> disabled;
        Probe probe([&](VkExec *ex) { disabled.push_back(ex->render_disabled); });
        struct Case {
            const char *what;
            uint64_t type; // of the two reports ahead of the condition; ~0: none
            uint64_t words[2];
            int32_t mode;
            int disabled;
        };
        const Case cases[] = {
            {"equal words, mode 0", ~0ull, {5, 5}, 0, 0},
            {"equal words, mode 1", ~0ull, {5, 5}, 1, 1},
            {"different words, mode 0", ~0ull, {5, 6}, 0, 1},
            {"different words, mode 1", ~0ull, {5, 6}, 1, 0},
            {"timestamps in flight read as 0, mode 0", 0, {5, 6}, 0, 0},
            {"timestamps in flight read as 0, mode 1", 0, {5, 6}, 1, 1},
            {"samples passed in flight render", 1, {5, 5}, 1, 0},
        };
        int i = 0;
        for (const Case &c : cases) {
            uint64_t at = base + 0x1000 * (uint64_t)++i;
            memcpy(guest(at), &c.words[0], 8);
            memcpy(guest(at + 16), &c.words[1], 8);
            OpStream s;
            s.add(OP_BEGIN);
            if (c.type != ~0ull)
                s.add(OP_REPORT_COUNTER, p_report_counter{c.type, at})
                    .add(OP_REPORT_COUNTER, p_report_counter{c.type, at + 16});
            s.add(OP_RENDER_COND, p_render_cond{c.mode, 0, at}).add(PROBE_OP, p_flag{}).add(OP_END);
            submit(s);
            wait_all();
            ASSERT_EQ(disabled.size(), (size_t)i);
            EXPECT_EQ(disabled.back(), c.disabled) << c.what;
        }
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_RENDER_ENABLE, p_flag{0})
            .add(PROBE_OP, p_flag{})
            .add(OP_RENDER_ENABLE, p_flag{1})
            .add(PROBE_OP, p_flag{})
            .add(OP_RENDER_COND, p_render_cond{1, 0, base + 2 * MiB})
            .add(PROBE_OP, p_flag{})
            .add(OP_END);
        submit(s);
        wait_all();
        ASSERT_EQ(disabled.size(), (size_t)i + 3);
        EXPECT_EQ(disabled[i], 1) << "render enable 0";
        EXPECT_EQ(disabled[i + 1], 0) << "render enable 1";
        EXPECT_EQ(disabled[i + 2], 0) << "unreadable counters render";
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "are not readable: rendering (logged once)"), 1u) << r.err;
}

namespace
{

// A stream of a counter reset, passes of one counted draw each (the probe op opens the pass's
// query and closes the pass) and samples-passed reports at the addresses.
OpStream counted(int passes, const std::vector<uint64_t> &reports, int reset = 1)
{
    OpStream s;
    s.add(OP_BEGIN);
    if (reset)
        s.add(OP_RESET_COUNTER, p_reset_counter{1});
    for (int i = 0; i < passes; i++)
        s.add(PROBE_OP, p_flag{});
    for (uint64_t at : reports)
        s.add(OP_REPORT_COUNTER, p_report_counter{1, at});
    s.add(OP_END);
    return s;
}

ChildResult occlusion_on_device(const std::vector<Setting> &settings,
                                const std::function<void(uint64_t base)> &body)
{
    return run_on_device(settings, [&] {
        ASSERT_EQ(vk_init(), 1);
        ASSERT_TRUE(vk_ctx()->has_host_query_reset) << "lavapipe has host query reset";
        pool_t *pool = guest_pool(1 * MiB);
        Probe probe([](VkExec *ex) {
            vk_exec_oq_draw(ex);
            vk_exec_oq_draw(ex);
            vk_exec_oq_pass_end(ex);
            vk_exec_oq_after_pass(ex);
        });
        body(pool->mem);
        teardown();
    });
}

} // namespace

// Passes without samples report 0 (a report of one query is written by the GPU too); a second
// report without a reset counts every draw from then on; ZYQ_OQ_VISIBLE=1 makes every object
// visible.
TEST(VkExecXferThreads, SamplesPassedCountersComeFromOcclusionQueries)
{
    for (const char *visible : {"0", "1"}) {
        ChildResult r = occlusion_on_device({{"ZYQ_OQ_VISIBLE", visible}}, [&](uint64_t base) {
            memset(guest(base), 0xEE, 64);
            // One at a time: a callback's CPU write racing the next submission's shadow copy
            // of guest memory is the memory module's known, harmless race.
            for (const OpStream &s : {counted(1, {base}), counted(3, {base + 16, base + 32}),
                                      counted(1, {base + 48}, 0)}) {
                submit(s);
                wait_all();
            }
            uint64_t boost = strcmp(visible, "1") ? 0 : 4194304;
            for (uint64_t at : {base, base + 16, base + 32, base + 48}) {
                EXPECT_EQ(word_at(at), boost) << "no samples " << at - base;
                EXPECT_NE(word_at(at + 8), 0xEEEEEEEEEEEEEEEEull) << "timestamp";
            }
        });
        EXPECT_TRUE(ran_clean(r)) << visible;
        EXPECT_EQ(count_of(r.err, "vk: the game reports samples-passed counters (occlusion "
                                  "culling); first report at "),
                  1u);
        EXPECT_EQ(count_of(r.err, "vk: samples passed reported twice without a reset: counting "
                                  "every draw from now on"),
                  1u);
    }
}

// With every slot of the ring pending, further passes go uncounted and the next report is at
// least 1; once the queries complete their slots serve again.
TEST(VkExecXferThreads, AFullQueryRingLeavesPassesUncountedAndReportsAtLeastOne)
{
    ChildResult r = occlusion_on_device({}, [](uint64_t base) {
        memset(guest(base), 0xEE, 64);
        submit(counted(4097, {base}));
        wait_all();
        submit(counted(2, {base + 16}));
        wait_all();
        EXPECT_EQ(word_at(base), 1u) << "the lost pass";
        EXPECT_EQ(word_at(base + 16), 0u) << "counting again after a reset";
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: occlusion query ring full: draws left uncounted (logged once)"),
              1u)
        << r.err;
}

// A texture made inside the replay over the storage of renders starts from the newest of them:
// the render copied into the aliasing texture, then, of two renders, the later one.
TEST(VkExecXferThreads, ATextureOverARenderStartsFromTheNewestRender)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        uint64_t base = pool->mem;
        const uint64_t BUF1 = base + 0x1000, BUF2 = base + 0x2000, OUT1 = base + 0x3000,
                       OUT2 = base + 0x4000;
        std::vector<uint8_t> first = pattern(32 * 32 * 4, 5), second = pattern(32 * 32 * 4, 6);
        memcpy(guest(BUF1), first.data(), first.size());
        memcpy(guest(BUF2), second.data(), second.size());
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        auto swizzled = [&](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
            nvn_texdesc s = d;
            s.swizzle_r = r, s.swizzle_g = g, s.swizzle_b = b, s.swizzle_a = a;
            return guest_tex(pool, 0x40000, s);
        };
        tex_t a = guest_tex(pool, 0x40000, d), b = swizzled(4, 3, 2, 5), c = swizzled(5, 4, 3, 2);
        tex_t e = swizzled(2, 3, 4, 5);
        OpStream s1, s2, s3, s4;
        s1.add(OP_BEGIN).add(OP_COPY_B2T, buffer_texture(BUF1, &a, whole(32, 32))).add(OP_END);
        s2.add(OP_BEGIN).add(OP_COPY_T2B, buffer_texture(OUT1, &b, whole(32, 32))).add(OP_END);
        s3.add(OP_BEGIN).add(OP_COPY_B2T, buffer_texture(BUF2, &c, whole(32, 32))).add(OP_END);
        s4.add(OP_BEGIN).add(OP_COPY_T2B, buffer_texture(OUT2, &e, whole(32, 32))).add(OP_END);
        for (const OpStream *s : {&s1, &s2, &s3, &s4}) {
            submit(*s);
            wait_all();
        }
        EXPECT_EQ(bytes_at(OUT1, first.size()), first) << "the render copied into the alias";
        EXPECT_EQ(bytes_at(OUT2, second.size()), second) << "the newer of two renders";
        EXPECT_GE(n_alias_copied, 2u);
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A samples-passed report in the GPU-only window is written by the GPU alone, from the query of
// its segment: the game's GPU reads see the count, and the timestamp half stays as it was.
TEST(VkExecXferThreads, ReportsInTheGpuWindowAreWrittenByTheGpu)
{
    for (const char *visible : {"0", "1"}) {
        ChildResult r = occlusion_on_device({{"ZYQ_OQ_VISIBLE", visible}}, [&](uint64_t base) {
            const uint64_t window = 0x8000000000ull;
            pool_t gpu = pool_at(window, 256 * KiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
            ASSERT_EQ(vk_pool_init(&gpu), 1);
            OpStream s;
            s.add(OP_BEGIN)
                .add(OP_CLEAR_BUF, p_clear_buf{window, 16, 0xEEEEEEEEu, 0})
                .add(OP_RESET_COUNTER, p_reset_counter{1})
                .add(PROBE_OP, p_flag{})
                .add(OP_REPORT_COUNTER, p_report_counter{1, window})
                .add(OP_COPY_B2B, p_copy_b2b{window, base, 16})
                .add(OP_END);
            submit(s);
            wait_all();
            uint64_t gpu_write = strcmp(visible, "1") ? 0 : 0xEEEEEEEEEEEEEEEEull;
            EXPECT_EQ(word_at(base), gpu_write) << "ZYQ_OQ_VISIBLE=1 turns GPU writes off";
            EXPECT_EQ(word_at(base + 8), 0xEEEEEEEEEEEEEEEEull) << "no timestamp";
            vk_pool_fini(&gpu);
        });
        EXPECT_TRUE(ran_clean(r)) << visible;
    }
}

TEST(VkExecXferThreads, ACounterReportOutsideMemoryPoolsEndsTheProcess)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        submit(one_op(OP_REPORT_COUNTER, p_report_counter{0, 0x7F0000000000ull}));
        wait_all();
    });
    EXPECT_TRUE(has(r.err, "FATAL: vk: counter report at 0x7f0000000000 is in no memory pool"))
        << r.err;
}

// Depth clears take the first word as the depth; a multisampled texture resolves into a
// single-sampled one of its size; copies the destination cannot hold are refused.
TEST(VkExecXferThreads, DepthClearsResolvesAndTextureCopyRefusals)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(2 * MiB);
        uint64_t base = pool->mem;
        const uint64_t OUT = base + 0x1000, OUT2 = base + 0x2000;
        memset(guest(OUT), 0xEE, 0x2000);
        tex_t depth = guest_tex(pool, 0x40000, tex_desc(NVN_FORMAT_DEPTH32F, 8, 8));
        nvn_texdesc md = tex_desc(NVN_FORMAT_RGBA8, 8, 8, 1, NVN_TEXTURE_TARGET_2D_MULTISAMPLE);
        md.samples = 4;
        tex_t ms = guest_tex(pool, 0x80000, md);
        tex_t single = guest_tex(pool, 0xC0000, tex_desc(NVN_FORMAT_RGBA8, 8, 8));
        tex_t wide = guest_tex(pool, 0x100000, tex_desc(NVN_FORMAT_RGBA8, 16, 8));
        tex_t layers4 = guest_tex(
            pool, 0x140000, tex_desc(NVN_FORMAT_RGBA8, 8, 8, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 4));
        tex_t layers2 = guest_tex(
            pool, 0x180000, tex_desc(NVN_FORMAT_RGBA8, 8, 8, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 2));
        p_clear_tex dc = clear_of(&depth, whole(8, 8), 0.25f, 0.0f, 0.0f, 0.0f);
        p_clear_tex mc = clear_of(&ms, whole(8, 8), 0.0f, 1.0f, 0.0f, 1.0f);
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_CLEAR_TEX, dc)
            .add(OP_COPY_T2B, buffer_texture(OUT, &depth, whole(8, 8)))
            .add(OP_CLEAR_TEX, mc)
            .add(OP_COPY_T2T, texture_texture(&ms, whole(8, 8), &single, whole(8, 8)))
            .add(OP_COPY_T2B, buffer_texture(OUT2, &single, whole(8, 8)))
            .add(OP_COPY_T2T,
                 texture_texture(&layers4, {0, 0, 0, 8, 8, 4}, &layers2, {0, 0, 0, 8, 8, 1}))
            .add(OP_COPY_T2T, texture_texture(&ms, whole(8, 8), &wide, whole(16, 8)))
            .add(OP_COPY_T2T, texture_texture(&single, whole(8, 8), &depth, whole(8, 8)))
            .add(OP_END);
        submit(s);
        wait_all();
        for (int i = 0; i < 64; i++) {
            float d;
            memcpy(&d, guest(OUT + 4 * i), 4);
            EXPECT_EQ(d, 0.25f) << i;
            EXPECT_EQ(((uint32_t *)guest(OUT2))[i], 0xFF00FF00u) << "resolved green " << i;
        }
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    const char *warnings[] = {
        "vk: texture copy of 4 slices or layers into a destination with 2: skipped (logged once)",
    };
    for (const char *w : warnings)
        EXPECT_EQ(count_of(r.err, w), 1u) << w << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "samples: skipped")) << "group 4 already told";
}

// A linear texture of another shape made inside the replay over a linear render takes the
// render's rows where they overlap in storage: wide rows read as tall rows.
TEST(VkExecXferThreads, ALinearTextureOfAnotherShapeTakesTheStaleRender)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        uint64_t base = pool->mem;
        const uint64_t BUF = base + 0x1000, OUT = base + 0x3000;
        std::vector<uint8_t> texels = pattern(64 * 16 * 4, 7);
        memcpy(guest(BUF), texels.data(), texels.size());
        nvn_texdesc wd = tex_desc(NVN_FORMAT_RGBA8, 64, 16),
                    td = tex_desc(NVN_FORMAT_RGBA8, 32, 32);
        wd.flags = td.flags = NVN_TEXTURE_FLAGS_LINEAR;
        wd.stride = 256;
        td.stride = 128;
        tex_t wide = guest_tex(pool, 0x40000, wd), tall = guest_tex(pool, 0x40000, td);
        submit(one_op(OP_COPY_B2T, buffer_texture(BUF, &wide, whole(64, 16))));
        wait_all();
        uint64_t before = n_alias_stale_copied;
        submit(one_op(OP_COPY_T2B, buffer_texture(OUT, &tall, whole(32, 32))));
        wait_all();
        EXPECT_EQ(bytes_at(OUT, texels.size()), texels) << "the render's rows";
        EXPECT_EQ(n_alias_stale_copied - before, 1u);
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A texture copied out of twice in one submission asks the written-page tracking at its first
// use only: a CPU write between the two copies, not reported yet, reaches the texture with the
// next submission; a write stamped meanwhile (host code's, here) counts at once, and the
// re-upload runs ahead of the submission's commands, so both copies see it.
TEST(VkExecXferThreads, ATextureUsedTwiceInOneSubmissionIsCheckedOnceUnlessAWriteWasStamped)
{
    SKIP_UNLESS_WRITE_TRACKING();
    const struct {
        const char *what;
        int stamp;
        uint8_t first, second;
    } cases[] = {
        {"a CPU write between the copies", 0, 1, 1},
        {"a host write between the copies", 1, 2, 2},
    };
    for (const auto &c : cases) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            uint64_t base = pool->mem;
            const uint64_t TEX = base + 0x40000, OUT1 = base + 0x1000, OUT2 = base + 0x2000,
                           OUT3 = base + 0x3000;
            const size_t N = 8 * 8 * 4;
            nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 8, 8);
            d.flags = NVN_TEXTURE_FLAGS_LINEAR;
            d.stride = 8 * 4;
            tex_t t = guest_tex(pool, 0x40000, d);
            memset(guest(TEX), 1, N);
            Probe write([&](VkExec *) {
                memset(guest(TEX), 2, N);
                if (c.stamp)
                    vk_guest_written(TEX, N);
            });
            OpStream s;
            s.add(OP_BEGIN)
                .add(OP_COPY_T2B, buffer_texture(OUT1, &t, whole(8, 8)))
                .add(PROBE_OP, p_flag{0})
                .add(OP_COPY_T2B, buffer_texture(OUT2, &t, whole(8, 8)))
                .add(OP_END);
            submit(s);
            wait_all();
            EXPECT_EQ(bytes_at(OUT1, N), std::vector<uint8_t>(N, c.first)) << c.what;
            EXPECT_EQ(bytes_at(OUT2, N), std::vector<uint8_t>(N, c.second)) << c.what;
            submit(one_op(OP_COPY_T2B, buffer_texture(OUT3, &t, whole(8, 8))));
            wait_all();
            EXPECT_EQ(bytes_at(OUT3, N), std::vector<uint8_t>(N, 2))
                << c.what << ": next submission";
            teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.what << "\n" << r.err;
    }
}

// Copies and fills that run from one pool into the next go in one command per pool.
TEST(VkExecXferThreads, CopiesAndFillsAcrossPoolsGoInChunks)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *first = guest_pool(2 * MiB);
        // Kept for the life of the process, as the memory registry keeps its address.
        static pool_t second_pool;
        second_pool = pool_at(first->mem + 1 * MiB, 1 * MiB, NVN_POOL_CPU_UNCACHED);
        pool_t *second = &second_pool;
        first->size = 1 * MiB;
        vk_pool_fini(first);
        ASSERT_EQ(vk_pool_init(first), 1);
        ASSERT_EQ(vk_pool_init(second), 1);
        uint64_t edge = second->mem;
        std::vector<uint8_t> src = pattern(8192, 9);
        memcpy(guest(edge - 4096), src.data(), src.size());
        uint64_t recorded = 0;
        Probe probe([&](VkExec *ex) { recorded = ex->recorded; });
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_COPY_B2B, p_copy_b2b{edge - 4096, edge + 0x10000, 8192})
            .add(OP_CLEAR_BUF, p_clear_buf{edge - 64, 128, 0x12345678u, 0})
            .add(PROBE_OP, p_flag{})
            .add(OP_END);
        submit(s);
        wait_all();
        EXPECT_EQ(recorded, 6u) << "a barrier and two commands each";
        EXPECT_EQ(bytes_at(edge + 0x10000, src.size()), src);
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(((uint32_t *)guest(edge - 64))[i], 0x12345678u) << i;
        EXPECT_EQ(bytes_at(edge - 68, 4), std::vector<uint8_t>(&src[4096 - 68], &src[4096 - 64]))
            << "the word before the fill";
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Every GPU write comes back whole whatever its size: those of up to 128 KiB carry their range
// in the completion callback's argument, longer ones in an allocation.
TEST(VkExecXferThreads, GpuWritesOfEverySizeComeBackWhole)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(4 * MiB);
        std::vector<uint8_t> before = pattern(4 * MiB, 10);
        memcpy(guest(pool->mem), before.data(), before.size());
        const struct {
            uint64_t off, size;
        } fills[] = {{0, 4},
                     {64 * KiB, 128 * KiB - 4},
                     {256 * KiB, 128 * KiB},
                     {512 * KiB, 128 * KiB + 4},
                     {1 * MiB, 2 * MiB}};
        OpStream s;
        s.add(OP_BEGIN);
        for (const auto &f : fills)
            s.add(OP_CLEAR_BUF,
                  p_clear_buf{pool->mem + f.off, f.size, 0xC0DE0000u + (uint32_t)f.off, 0});
        s.add(OP_END);
        submit(s);
        wait_all();
        for (const auto &f : fills) {
            const uint32_t *w = (const uint32_t *)guest(pool->mem + f.off);
            uint64_t wrong = 0;
            for (uint64_t i = 0; i < f.size / 4; i++)
                wrong += w[i] != 0xC0DE0000u + (uint32_t)f.off;
            EXPECT_EQ(wrong, 0u) << f.size << " bytes at " << f.off;
            EXPECT_EQ(bytes_at(pool->mem + f.off + f.size, 4),
                      std::vector<uint8_t>(&before[f.off + f.size], &before[f.off + f.size + 4]))
                << "after " << f.size << " bytes at " << f.off;
        }
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A report made inside a pass is written by the GPU once the pass has closed; one outside every
// pool is not written and says so once.
TEST(VkExecXferThreads, AReportInsideAPassIsWrittenAfterThePass)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        const uint64_t window = 0x8000000000ull;
        pool_t gpu = pool_at(window, 256 * KiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        ASSERT_EQ(vk_pool_init(&gpu), 1);
        int step = 0;
        uint64_t before = 0, after = 0;
        Probe probe([&](VkExec *ex) {
            if (step++ == 0) {
                ex->in_pass = 1; // as the pass code leaves it
                vk_exec_oq_draw(ex);
                return;
            }
            vk_exec_oq_pass_end(ex);
            ex->in_pass = 0;
            before = ex->recorded;
            vk_exec_oq_after_pass(ex);
            after = ex->recorded;
        });
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_CLEAR_BUF, p_clear_buf{window, 16, 0xEEEEEEEEu, 0})
            .add(OP_RESET_COUNTER, p_reset_counter{1})
            .add(PROBE_OP, p_flag{})
            .add(OP_REPORT_COUNTER, p_report_counter{1, window})
            .add(PROBE_OP, p_flag{})
            .add(OP_COPY_B2B, p_copy_b2b{window, pool->mem, 16})
            .add(OP_RESET_COUNTER, p_reset_counter{1})
            .add(OP_REPORT_COUNTER, p_report_counter{1, window + 1 * MiB})
            .add(OP_END);
        submit(s);
        wait_all();
        EXPECT_EQ(after - before, 2u) << "a barrier and the query's copy after the pass";
        EXPECT_EQ(word_at(pool->mem), 0u);
        EXPECT_EQ(word_at(pool->mem + 8), 0xEEEEEEEEEEEEEEEEull);
        vk_pool_fini(&gpu);
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: samples-passed report at 0x8000100000 is in no memory pool: the "
                              "GPU does not write it (logged once)"),
              1u)
        << r.err;
}

// With the graphics trace, a texture a copy and a clear wrote shows in the frame line once per
// write.
TEST(VkExecXferThreads, TextureDestinationsShowInTheFrameLine)
{
    ChildResult r = run_on_device({}, [] {
        rt_trace |= RT_TRACE_GFX;
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0x40000, tex_desc(NVN_FORMAT_RGBA8, 8, 8));
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_COPY_B2T, buffer_texture(pool->mem, &t, whole(8, 8)))
            .add(OP_CLEAR_TEX, clear_of(&t, whole(8, 8), 0.0f, 0.0f, 0.0f, 0.0f))
            .add(OP_END);
        submit(s);
        wait_all();
        vk_exec_frame_log(&t, 3);
        teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "frame 3: submits 1 passes 0 draws 0/0 clears 0 copies 1 ")) << r.err;
    EXPECT_TRUE(has(r.err, ":8x8/0x25*2\n")) << r.err;
}
