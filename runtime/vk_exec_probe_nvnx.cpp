// The c0, zero and nvnx parts of the replay path probe: the driver constant bank the replay
// builds for a stage, a texture in a CPU-invisible pool that nothing wrote, and the recorded
// forms of the console's buffer clears and report values, fills of a GPU-only pool, a filtered
// 2:1 downsample copy and the stencil view of a depth-stencil texture.
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_texdesc.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_exec_probe_internal.h"
#include "runtime/vk_rec.h"

// Checks replay parts that each need a small set-up of their own. The c0 test calls vk_c0_fill
// directly and reads the table back from a static bank, without a submission. The zero and nvnx
// tests each record one op stream, wait for its fence and compare bytes in a CPU-visible pool,
// into which results from the physical pool are copied. Both describe the same heap ranges, so one
// has to finish its pools before the other starts. The summaries look at no test result and belong
// after tests that returned 0.
enum : uint64_t {
    PHYSICAL_MEM = 0x8000000000ull, // the base of the GPU-only window
    PHYSICAL_GAME_OFF = 10 * MiB,
    N_POOL_OFF = 8 * MiB,
    // Nothing is allocated at these two addresses; they pass through vk_c0_fill as plain values
    // and are compared in the bank.
    STORAGE_ADDR = 0x12340000,
    UNIFORM_ADDR = 0x55660000,
    // nvnx pool N.
    SRC_TEXELS_AT = 0x1000,
    GPU_FILL_AT = 0x100, // in the physical pool
    // Lies in the first 1024 bytes, preset to 0x11, and clear of the buffer clear at 0 to 64.
    GPU_FILL_COPY_AT = 0x200,
    DST_BACK_AT = 0x8000,
    // Three slots of TEX_SLOT bytes follow each other from here. The staging data stays below:
    // 0x4000 bytes of source texels end at 0x5000, before the read-back at 0x8000.
    SRC_AT = 0x40000,
    DST_AT = 0x60000,
    DSX_AT = 0x80000,
    TEX_SLOT = 0x20000,
};

enum {
    C0_BYTES = 2048,
    C0_DIM = 0x200,
    C0_CS_UBO4 = 0x250,
    // Slots are 16 bytes apart, which puts storage slot 1 at 0x310 + 16 = 0x320.
    C0_CS_SSBO0 = 0x310,
    C0_CS_SSBO1 = 0x320,
    C0_POINT_SIZE = 0x610,
    C0_BASE_INSTANCE = 0x644,
    C0_VS_SSBO1 = 0x120,
    STAGE_VERTEX = 0,
    STAGE_COMPUTE = 5,
    NVN_POOL_COMPRESSIBLE = 0x80,
    ZERO_BYTES = 64 * 64 * 4,
    SRC_SIDE = 64,
    DST_SIDE = 32,
    DST_BYTES = DST_SIDE * DST_SIDE * 4,
    // The buffer clear, the copied GPU-only fill and the downsampled texels.
    NVNX_BYTES = 64 + 64 + DST_BYTES,
};

static uint8_t zero_stream[512], nvnx_stream[2048];
static uint8_t bank[C0_BYTES];
static uint8_t src_texels[SRC_SIDE * SRC_SIDE * 4];

static uint32_t u32_at(const uint8_t *p, size_t at)
{
    uint32_t v;
    // memcpy allows a read at any offset, aligned or not.
    memcpy(&v, p + at, 4);
    return v;
}

static uint64_t u64_at(const uint8_t *p, size_t at)
{
    uint64_t v;
    memcpy(&v, p + at, 8);
    return v;
}

// --- c0 ----------------------------------------------------------------------------------------

static int compute_bank_exact(void)
{
    // The three sizes differ, so swapped axes would show.
    uint32_t x = u32_at(bank, C0_DIM), y = u32_at(bank, C0_DIM + 4), z = u32_at(bank, C0_DIM + 8);
    REQUIRE(x == 3 && y == 2 && z == 1, "c0 dispatch size is %u %u %u", x, y, z);
    // A slot holds a 64-bit address, then a 32-bit size 8 bytes in.
    REQUIRE(u64_at(bank, C0_CS_SSBO1) == STORAGE_ADDR && u32_at(bank, C0_CS_SSBO1 + 8) == 1024,
            "c0 0x320 (storage slot 1) is {%#llx, %#x}",
            (unsigned long long)u64_at(bank, C0_CS_SSBO1), u32_at(bank, C0_CS_SSBO1 + 8));
    REQUIRE(u64_at(bank, C0_CS_UBO4) == UNIFORM_ADDR && u32_at(bank, C0_CS_UBO4 + 8) == 256,
            "c0 0x250 (uniform slot 4) is {%#llx, %#x}",
            (unsigned long long)u64_at(bank, C0_CS_UBO4), u32_at(bank, C0_CS_UBO4 + 8));
    // Slot 0 lies directly before the bound slot 1, so an entry written one slot early is caught
    // here.
    for (int i = 0; i < 16; i++)
        REQUIRE(bank[C0_CS_SSBO0 + i] == 0, "c0 0x310 (unbound storage slot 0) byte %d is %02x", i,
                bank[C0_CS_SSBO0 + i]);
    // test_c0 passes 7 as base instance for the compute stage too; it must not reach the table.
    REQUIRE(bank[C0_POINT_SIZE] == 0 && bank[C0_BASE_INSTANCE] == 0,
            "c0 of a compute stage has graphics words");
    return 0;
}

static int vertex_bank_exact(void)
{
    float point;
    memcpy(&point, bank + C0_POINT_SIZE, 4);
    uint32_t base = u32_at(bank, C0_BASE_INSTANCE);
    REQUIRE(point == 2047.0f && base == 61,
            "vertex c0: point size %g at 0x610, base instance %u at 0x644", (double)point, base);
    // The compute call left a dispatch width of 3 at 0x200 in this same bank. Finding 0 there
    // shows that the vertex fill neither kept it nor wrote the dispatch size it was given.
    REQUIRE(u64_at(bank, C0_VS_SSBO1) == STORAGE_ADDR && bank[C0_DIM] == 0,
            "vertex c0: storage slot 1 at 0x120 is %#llx",
            (unsigned long long)u64_at(bank, C0_VS_SSBO1));
    return 0;
}

int test_c0(void)
{
    VkExecRange storage[16] = {}, uniform[16] = {};
    // One bound slot in each array; the rest stay zero and count as unbound.
    storage[1] = VkExecRange{STORAGE_ADDR, 1024};
    uniform[4] = VkExecRange{UNIFORM_ADDR, 256};
    const uint32_t dispatch[3] = {3, 2, 1};
    vk_c0_fill(bank, STAGE_COMPUTE, storage, uniform, dispatch, 7);
    if (compute_bank_exact())
        return 1;
    vk_c0_fill(bank, STAGE_VERTEX, storage, uniform, dispatch, 61);
    return vertex_bank_exact();
}

// --- zero --------------------------------------------------------------------------------------

// The physical pool: CPU- and GPU-inaccessible, compressible, in the GPU-only window, its game
// storage at heap + 10 MiB.
static pool_t physical_pool(void)
{
    pool_t p = {};
    p.magic = NVN_TAG_MEMORY_POOL;
    p.flags =
        NVN_POOL_CPU_NO_ACCESS | NVN_POOL_GPU_NO_ACCESS | NVN_POOL_COMPRESSIBLE | NVN_POOL_PHYSICAL;
    // mem is an address in the GPU window and no pointer the CPU could follow; game_mem names the
    // heap storage behind it.
    p.mem = PHYSICAL_MEM;
    p.game_mem = heap + PHYSICAL_GAME_OFF;
    p.size = 1 * MiB;
    return p;
}

int test_zero(void)
{
    static pool_t phys, n;
    static tex_t t;
    phys = physical_pool();
    REQUIRE(be()->pool_init(&phys), "pool_init of a physical pool");
    n = cpu_pool(heap + N_POOL_OFF, 1 * MiB);
    REQUIRE(be()->pool_init(&n), "pool_init of a CPU-visible pool for the zero part");
    xf_tex(&t, &phys, 0, 301);
    uint8_t *b = (uint8_t *)(uintptr_t)n.mem;
    // The destination starts as 0xAB, so the zeros checked below can only come from the copy.
    memset(b, 0xAB, ZERO_BYTES);
    Stream s = stream_on(zero_stream, sizeof zero_stream);
    put(&s, OP_BEGIN, NULL, 0);
    // copy_b2t builds the operands for both directions; the opcode decides which side is read. No
    // op before this one writes the texture.
    put(&s, OP_COPY_T2B, copy_b2t(n.mem, &t, 64, 64));
    put(&s, OP_END, NULL, 0);
    REQUIRE(!s.overflow, "the zero stream overflows its buffer");
    REQUIRE(submit_wait(zero_stream, SHORT_WAIT_NS), "fence_wait of the zero submission timed out");
    for (int i = 0; i < ZERO_BYTES; i++)
        REQUIRE(b[i] == 0, "unwritten texel byte %d of a physical-pool texture is %02x", i, b[i]);
    // Textures go before the pools that hold them.
    be()->texture_release(&t);
    be()->pool_fini(&n);
    be()->pool_fini(&phys);
    return 0;
}

void c0_zero_summary(void)
{
    const char *fix_zero = cfg_value("ZYQ_FIX_ZERO");
    // A missing setting is printed as an empty string, since a null pointer must not reach %s.
    printf("probe-vkexec: c0 and zero parts passed (c0 tables, dispatch size, point size and base "
           "instance at their offsets, unbound slots zero; %d bytes of an unwritten "
           "physical-pool texture read zero, ZYQ_FIX_ZERO=%s)\n",
           ZERO_BYTES, fix_zero ? fix_zero : "");
}

// --- nvnx --------------------------------------------------------------------------------------

static void write_nvnx_data(uint8_t *b)
{
    memset(b, 0x11, 1024);
    // A source row is 64 * 4 = 256 bytes, and 37 * 256 is a multiple of 256, so the first term
    // alone would repeat in every row. The i >> 8 term shifts each row by 11: row 0 starts with 0,
    // row 1 with 11.
    for (int i = 0; i < (int)sizeof src_texels; i++)
        src_texels[i] = (uint8_t)((37 * i + 11 * (i >> 8)) % 256);
    memcpy(b + SRC_TEXELS_AT, src_texels, sizeof src_texels);
    memset(b + DST_BACK_AT, 0, DST_BYTES);
}

static Stream nvnx_part_stream(uint64_t n, const tex_t *src, const tex_t *dst)
{
    Stream s = stream_on(nvnx_stream, sizeof nvnx_stream);
    p_copy_t2t down = {};
    down.src = src;
    down.dst = dst;
    down.sr = NVNcopyRegion{0, 0, 0, SRC_SIDE, SRC_SIDE, 1};
    down.dr = NVNcopyRegion{0, 0, 0, DST_SIDE, DST_SIDE, 1};
    down.flags = NVN_COPY_FLAGS_LINEAR_FILTER_BIT;
    put(&s, OP_BEGIN, NULL, 0);
    // This clear and the next overlap on word 0, so the result depends on their order: 0x1234 if
    // the report value lands last, 0xDEADBEEF if not.
    put(&s, OP_CLEAR_BUF, p_clear_buf{n, 64, 0xDEADBEEF, 0});
    put(&s, OP_CLEAR_BUF, p_clear_buf{n, 4, 0x1234, 0}); // how a report value is recorded
    put(&s, OP_CLEAR_BUF, p_clear_buf{PHYSICAL_MEM + GPU_FILL_AT, 64, 0xA5A5A5A5, 0});
    // The CPU cannot read the physical pool, so its fill is copied out to pool N for the
    // comparison.
    put(&s, OP_COPY_B2B, p_copy_b2b{PHYSICAL_MEM + GPU_FILL_AT, n + GPU_FILL_COPY_AT, 64});
    // The next three ops form a chain: upload the source, shrink it, read the result back. The
    // stream holds no barrier op, so the replay itself has to keep each step behind the one it
    // reads from.
    put(&s, OP_COPY_B2T, copy_b2t(n + SRC_TEXELS_AT, src, SRC_SIDE, SRC_SIDE));
    put(&s, OP_COPY_T2T, down);
    put(&s, OP_COPY_T2B, copy_b2t(n + DST_BACK_AT, dst, DST_SIDE, DST_SIDE));
    put(&s, OP_END, NULL, 0);
    return s;
}

// The largest distance of a downsampled channel from the rounded average of its 2 x 2 block.
static int downsample_error(const uint8_t *got)
{
    int worst = 0;
    for (int y = 0; y < DST_SIDE; y++)
        for (int x = 0; x < DST_SIDE; x++)
            for (int c = 0; c < 4; c++) {
                auto at = [&](int sx, int sy) { return src_texels[(sy * SRC_SIDE + sx) * 4 + c]; };
                // Adding 2 before the shift rounds to nearest. For the first channel of texel 0, 0
                // the block is 0, 148, 11 and 159; the sum is 318, and (318 + 2) >> 2 = 80.
                int avg = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                           at(2 * x + 1, 2 * y + 1) + 2) >>
                          2;
                int d = got[(y * DST_SIDE + x) * 4 + c] - avg;
                d = d < 0 ? -d : d;
                worst = d > worst ? d : worst;
            }
    return worst;
}

static int nvnx_exact(const uint8_t *b)
{
    REQUIRE(u32_at(b, 0) == 0x1234, "ReportValue word after the fill is %#x", u32_at(b, 0));
    for (int i = 1; i < 16; i++)
        REQUIRE(u32_at(b, 4 * i) == 0xDEADBEEF, "ClearBuffer word %d is %#x", i, u32_at(b, 4 * i));
    // Byte 64 is the first behind the clear and must still hold the 0x11 from write_nvnx_data.
    REQUIRE(b[64] == 0x11, "ClearBuffer wrote past its 64 bytes (%02x)", b[64]);
    for (int i = 0; i < 64; i++)
        REQUIRE(b[GPU_FILL_COPY_AT + i] == 0xA5, "physical-pool fill byte %d is %02x", i,
                b[GPU_FILL_COPY_AT + i]);
    int worst = downsample_error(b + DST_BACK_AT);
    // A linear filter at 2:1 samples the point where four texels meet, so it yields their average;
    // a difference of 1 is allowed for rounding.
    REQUIRE(worst <= 1, "downsampled texel off the 2x2 average by %d", worst);
    return 0;
}

static view_t ds_view(int mode)
{
    view_t v = {};
    // The mode is set together with its flag; all other view fields stay zero.
    v.set_dsmode = 1;
    v.dsmode = (uint8_t)mode;
    return v;
}

static int stencil_views(const tex_t *dsx)
{
    const VkTexImage *img = vk_texture_get(dsx);
    const VkImageAspectFlags both = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    REQUIRE(img && (img->aspect & both) == both, "D24S8 image with both aspects");
    view_t stencil = ds_view(NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL);
    view_t depth = ds_view(NVN_TEXTURE_DEPTH_STENCIL_MODE_DEPTH);
    // The stencil view must give the stencil aspect when the last argument is 1 and fall back to
    // depth when it is 0.
    REQUIRE(vk_exec_view_aspect(img, &stencil, 1) == VK_IMAGE_ASPECT_STENCIL_BIT &&
                vk_exec_view_aspect(img, &depth, 1) == VK_IMAGE_ASPECT_DEPTH_BIT &&
                vk_exec_view_aspect(img, &stencil, 0) == VK_IMAGE_ASPECT_DEPTH_BIT,
            "view aspects of a D24S8 texture");
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = img->format;
    // The view names the stencil aspect alone but keeps the image's full depth-stencil format,
    // with one mip level and one layer.
    vi.subresourceRange = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    // Only the creation is tested; the view is destroyed at once and no draw uses it.
    REQUIRE(vkCreateImageView(vk_ctx()->device, &vi, NULL, &view) == VK_SUCCESS,
            "stencil-aspect view of the D24S8 image");
    vkDestroyImageView(vk_ctx()->device, view, NULL);
    return 0;
}

int test_nvnx(void)
{
    static pool_t n, phys;
    static tex_t src, dst, dsx;
    n = cpu_pool(heap + N_POOL_OFF, 1 * MiB);
    phys = physical_pool();
    REQUIRE(be()->pool_init(&n) && be()->pool_init(&phys), "pool_init of the nvnx pools");
    uint8_t *b = (uint8_t *)(uintptr_t)n.mem;
    write_nvnx_data(b);
    xf_tex(&src, &n, SRC_AT, 401);
    init_tex_sized(&dst, &n, DST_AT, NVN_FORMAT_RGBA8, DST_SIDE, DST_SIDE);
    // init_tex_sized takes no serial, so dst gets its own here, different from the 401 of src.
    dst.serial = 402;
    // A larger texture would run into the next slot of pool N.
    REQUIRE(src.L.size <= TEX_SLOT && dst.L.size <= TEX_SLOT,
            "downsample textures exceed their pool slots");
    Stream s = nvnx_part_stream(n.mem, &src, &dst);
    REQUIRE(!s.overflow, "the nvnx stream overflows its buffer");
    REQUIRE(submit_wait(nvnx_stream, SHORT_WAIT_NS), "fence_wait of the nvnx submission timed out");
    if (nvnx_exact(b))
        return 1;
    // Set up after the submission, because no op in the stream uses it; only stencil_views looks
    // at its image.
    init_tex_sized(&dsx, &n, DSX_AT, NVN_FORMAT_DEPTH24_STENCIL8, 64, 64);
    dsx.serial = 403;
    if (stencil_views(&dsx))
        return 1;
    be()->texture_release(&src);
    be()->texture_release(&dst);
    be()->texture_release(&dsx);
    be()->pool_fini(&n);
    be()->pool_fini(&phys);
    return 0;
}

void nvnx_summary(void)
{
    printf("probe-vkexec: nvnx part passed (ClearBuffer then ReportValue in GPU order, a "
           "CPU-invisible pool fill copied out, Downsample 64x64 -> 32x32 within 1 of the 2x2 "
           "average, stencil view aspect of D24S8, %d bytes compared)\n",
           NVNX_BYTES);
}
