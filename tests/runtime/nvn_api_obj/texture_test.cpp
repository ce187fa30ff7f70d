// Texture builders, textures and texture views through the procedure table over guest objects:
// the records byte for byte, the refusals, the storage layout and address, the packaged copy,
// serials and the live texture table, view offsets and the strides of texel transfers.
//
// Pools, serials and the live table live for the process, and fatal cases end it, so most cases
// run in children.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/gfx_recorder.h"
#include "tests/support/guest_arena.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// The tests build guest objects on the host stack, drive them through nvn_call and read the
// results through the runtime's own record types. A texture usually goes from a defaulted builder,
// bound to a pool over a GuestArena, through Initialize, which fixes layout, address and serial
// and enters the texture in the live table, to Finalize, which takes it out. Table and serials are
// shared by the whole process, so such cases run in a child with the null back end or a recorder.
// View offsets and texel transfers use records filled in by hand instead.
static const uint64_t ARENA_SIZE = 0x400000;
static const uint64_t KIB64 = 0x10000;
static const uint64_t WINDOW = 0x8000000000ull;
static const int FORMAT_RGBA8 = 37, FORMAT_BC3 = 72, FORMAT_UNKNOWN = 200;

// This helper and the two after it lay the runtime's record over the guest object without copying.
// A change through the pointer changes the object, and the pointer must not outlive it.
static tex_builder_t *builder_of(NVNtextureBuilder &b)
{
    return (tex_builder_t *)&b;
}

static tex_t *texture_of(NVNtexture &t)
{
    return (tex_t *)&t;
}

static view_t *view_of(NVNtextureView &v)
{
    return (view_t *)&v;
}

// The description SetDefaults gives.
static nvn_texdesc default_desc()
{
    nvn_texdesc d;
    // The description is compared with memcmp, so bit-fields and padding that are not named below
    // must be zero as well.
    memset(&d, 0, sizeof d);
    d.target = NVN_TEXTURE_TARGET_2D;
    d.width = d.height = d.depth = d.levels = 1;
    // 2, 3, 4 and 5 in this order are the identity swizzle, each component taking its own channel.
    d.swizzle_r = 2;
    d.swizzle_g = 3;
    d.swizzle_b = 4;
    d.swizzle_a = 5;
    return d;
}

static NVNtextureBuilder default_builder()
{
    // SetDefaults writes just the record, so the returned builder still carries the 0xA5 filling
    // behind it. A test that compares whole builders should therefore start from a copy of the
    // same one.
    NVNtextureBuilder b = dirty<NVNtextureBuilder>();
    nvn_call("nvnTextureBuilderSetDefaults", &b);
    return b;
}

// A CPU-visible pool over guest memory at storage, or a GPU-only one in the address window. Its
// own namespace keeps it apart from the pool tests' record of the same name.
namespace
{
struct GamePool {
    // A texture keeps the guest address of this object in its record, so the pool must stay in
    // place while textures built on it are in use.
    NVNmemoryPool object;
    pool_t *pool() { return (pool_t *)&object; }
    // An ordinary void method and not a constructor, because GoogleTest's ASSERT macros need a
    // function that returns void. The builder is a local, so Initialize has to take what it needs
    // before init returns.
    void init(uint64_t storage, uint64_t size, uint32_t flags)
    {
        NVNmemoryPoolBuilder b = dirty<NVNmemoryPoolBuilder>();
        nvn_call("nvnMemoryPoolBuilderSetDefaults", &b);
        nvn_call("nvnMemoryPoolBuilderSetStorage", &b, storage, size);
        nvn_call("nvnMemoryPoolBuilderSetFlags", &b, flags);
        ASSERT_EQ(nvn_call("nvnMemoryPoolInitialize", &object, guest_addr(&b)).x[0], 1u);
    }
};

// The arena with a CPU-visible pool over its first 256 KiB.
struct PooledArena {
    // Declared before the pool, so the guest memory is mapped when the constructor body runs init
    // over it.
    GuestArena arena{GUEST_ARENA, ARENA_SIZE};
    GamePool pool;
    PooledArena()
    {
        // The pool takes 0x40000 bytes of the 0x400000 in the arena.
        pool.init(GUEST_ARENA, 4 * KIB64, NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
    }
};
} // namespace

// A default builder for RGBA8 textures at the start of the pool.
static NVNtextureBuilder rgba8_builder(GamePool &pool)
{
    NVNtextureBuilder b = default_builder();
    nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
    // Offset 0 puts the texture's memory at GUEST_ARENA itself, the address under which the tests
    // look it up in the live table. The size stays at the default 1 x 1 until a test changes it.
    nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&pool.object), 0);
    return b;
}

// --- texture builders --------------------------------------------------------------------------

TEST(NvnTextureBuilder, DefaultsByteForByte)
{
    NVNtextureBuilder b = dirty<NVNtextureBuilder>();
    // Set before the call, because SetDefaults must clear everything in the record except the
    // device.
    builder_of(b)->dev = 0x1234;
    nvn_call("nvnTextureBuilderSetDefaults", &b);
    tex_builder_t want;
    memset(&want, 0, sizeof want);
    want.dev = 0x1234;
    want.d = default_desc();
    EXPECT_EQ(memcmp(builder_of(b), &want, sizeof want), 0) << "the device is kept";
    for (size_t i = sizeof(tex_builder_t); i < sizeof b; i++)
        EXPECT_EQ(b.bytes_[i], 0xA5) << "byte " << i << " past the record is the game's";
    // Reads the packed word at byte 44 directly, which pins the position of the bit-fields and not
    // just their values. The swizzles take three bits each from bit 8 up, together 0xB1A00, and
    // the low eight bits are zero.
    uint32_t bits;
    memcpy(&bits, b.bytes_ + 44, sizeof bits);
    EXPECT_EQ(bits, 2u << 8 | 3u << 11 | 4u << 14 | 5u << 17) << "identity swizzle, no layout";
}

TEST(NvnTextureBuilder, SettersStoreTheirFields)
{
    struct Case {
        const char *entry;
        uint64_t x1, x2, x3, x4;
        // Applies the expected change to a copy of the builder. The lambdas capture nothing, so
        // they convert to this plain function pointer.
        void (*want)(tex_builder_t *);
    } cases[] = {
        {"nvnTextureBuilderSetDevice", 0x99887766, 0, 0, 0,
         [](tex_builder_t *b) { b->dev = 0x99887766; }},
        {"nvnTextureBuilderSetFlags", 0x10040, 0, 0, 0,
         [](tex_builder_t *b) { b->d.flags = 0x10040; }},
        {"nvnTextureBuilderSetTarget", 10, 0, 0, 0, [](tex_builder_t *b) { b->d.target = 10; }},
        {"nvnTextureBuilderSetWidth", 0x100000640, 0, 0, 0,
         [](tex_builder_t *b) { b->d.width = 0x640; }},
        {"nvnTextureBuilderSetHeight", 360, 0, 0, 0, [](tex_builder_t *b) { b->d.height = 360; }},
        {"nvnTextureBuilderSetDepth", 6, 0, 0, 0, [](tex_builder_t *b) { b->d.depth = 6; }},
        {"nvnTextureBuilderSetLevels", 11, 0, 0, 0, [](tex_builder_t *b) { b->d.levels = 11; }},
        {"nvnTextureBuilderSetFormat", 72, 0, 0, 0, [](tex_builder_t *b) { b->d.format = 72; }},
        {"nvnTextureBuilderSetSamples", 4, 0, 0, 0, [](tex_builder_t *b) { b->d.samples = 4; }},
        {"nvnTextureBuilderSetStride", 4096, 0, 0, 0, [](tex_builder_t *b) { b->d.stride = 4096; }},
        {"nvnTextureBuilderSetSize1D", 77, 0, 0, 0,
         [](tex_builder_t *b) { b->d.width = 77, b->d.height = 1, b->d.depth = 1; }},
        {"nvnTextureBuilderSetSize2D", 640, 480, 0, 0,
         [](tex_builder_t *b) { b->d.width = 640, b->d.height = 480, b->d.depth = 1; }},
        {"nvnTextureBuilderSetSize3D", 32, 16, 8, 0,
         [](tex_builder_t *b) { b->d.width = 32, b->d.height = 16, b->d.depth = 8; }},
        {"nvnTextureBuilderSetStorage", 0x7700, 0x20000, 0, 0,
         [](tex_builder_t *b) { b->pool = 0x7700, b->off = 0x20000; }},
        {"nvnTextureBuilderSetPackagedTextureData", 0x5000, 0, 0, 0,
         [](tex_builder_t *b) { b->pkg_data = 0x5000; }},
        {"nvnTextureBuilderSetDepthStencilMode", 1, 0, 0, 0,
         [](tex_builder_t *b) { b->d.dsmode = 1; }},
        {"nvnTextureBuilderSetSwizzle", 5, 4, 1, 0,
         [](tex_builder_t *b) {
             b->d.swizzle_r = 5, b->d.swizzle_g = 4, b->d.swizzle_b = 1, b->d.swizzle_a = 0;
         }},
    };
    // Comparing the whole object, and not just the field that was set, also catches a setter that
    // touches a neighbour or writes past the record. The width case passes 0x100000640 and expects
    // 0x640, the low 32 bits, and the 1D and 2D sizes must set the unused dimensions to 1.
    for (const Case &c : cases) {
        NVNtextureBuilder b = default_builder(), want = b;
        c.want(builder_of(want));
        nvn_call(c.entry, &b, c.x1, c.x2, c.x3, c.x4);
        EXPECT_EQ(memcmp(&b, &want, sizeof b), 0) << c.entry;
    }
}

TEST(NvnTextureBuilder, PackagedLayoutKeepsItsFirstBytePlusOne)
{
    struct Case {
        uint8_t first;
        // The first byte plus one, kept as a signed byte: 0x21 gives 0x22, 0x7F overflows to -128
        // and 0xFF wraps to 0. Since 0 is also the value without a layout, has_layout is what
        // tells the two apart.
        int32_t pkg_block_h;
    } cases[] = {{0x21, 0x22}, {0, 1}, {0x7F, -128}, {0xFF, 0}};
    for (const Case &c : cases) {
        NVNtextureBuilder b = default_builder();
        const uint8_t layout[8] = {c.first, 1, 2, 3, 4, 5, 6, 7};
        nvn_call("nvnTextureBuilderSetPackagedTextureLayout", &b, guest_addr(layout));
        EXPECT_EQ(builder_of(b)->has_layout, 1) << (int)c.first;
        EXPECT_EQ(memcmp(builder_of(b)->layout, layout, 8), 0) << (int)c.first;
        EXPECT_EQ(builder_of(b)->d.pkg_block_h, c.pkg_block_h) << (int)c.first;
        // A null layout pointer takes the layout away again and resets both fields.
        nvn_call("nvnTextureBuilderSetPackagedTextureLayout", &b, 0);
        EXPECT_EQ(builder_of(b)->has_layout, 0);
        EXPECT_EQ(builder_of(b)->d.pkg_block_h, 0);
    }
}

TEST(NvnTextureBuilder, GettersAnswerFromTheDescription)
{
    NVNtextureBuilder b = default_builder();
    nvn_call("nvnTextureBuilderSetFlags", &b, 0x20);
    nvn_call("nvnTextureBuilderSetPackagedTextureData", &b, 0xABCDEF);
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetFlags", &b).x[0], 0x20u);
    EXPECT_EQ(nvn_call("nvnTextureBuilderGetPackagedTextureData", &b).x[0], 0xABCDEFu);

    struct Case {
        int target, format;
        uint32_t width, height;
        // The sizes can be worked out by hand. 256 x 256 x 4 bytes is 262144. BC3 160 x 160 has 40
        // block rows of 640 bytes, padded to 64 rows, which gives 40960. The buffer is 100 texels
        // of 12 bytes, 1200, with its height of 7 ignored and an alignment of 4. The cube map has
        // six faces of 16 x 16 x 4 bytes.
        uint64_t storage_class, size, align;
    } cases[] = {
        {NVN_TEXTURE_TARGET_2D, FORMAT_RGBA8, 256, 256, 1, 262144, 512},
        {NVN_TEXTURE_TARGET_2D, FORMAT_BC3, 160, 160, 1, 40960, 512},
        {NVN_TEXTURE_TARGET_BUFFER, 34, 100, 7, 0, 1200, 4}, // RGB32F, 12 bytes
        {NVN_TEXTURE_TARGET_CUBEMAP, FORMAT_RGBA8, 16, 16, 1, 6 * 1024, 512},
    };
    for (const Case &c : cases) {
        // One builder serves all cases, so each sets target, format, flags and size again. The
        // flags go back to 0 because the getter check above left 0x20 in them.
        nvn_call("nvnTextureBuilderSetTarget", &b, c.target);
        nvn_call("nvnTextureBuilderSetFormat", &b, c.format);
        nvn_call("nvnTextureBuilderSetFlags", &b, 0);
        nvn_call("nvnTextureBuilderSetSize2D", &b, c.width, c.height);
        EXPECT_EQ(nvn_call("nvnTextureBuilderGetStorageClass", &b).x[0], c.storage_class)
            << c.target;
        EXPECT_EQ(nvn_call("nvnTextureBuilderGetStorageSize", &b).x[0], c.size) << c.target;
        EXPECT_EQ(nvn_call("nvnTextureBuilderGetStorageAlignment", &b).x[0], c.align) << c.target;
    }
}

TEST(NvnTextureBuilder, StorageSizeOfAnUnknownFormatIsLogged)
{
    ChildResult r = run_in_child([] {
        NVNtextureBuilder b = default_builder();
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_UNKNOWN);
        EXPECT_EQ(nvn_call("nvnTextureBuilderGetStorageSize", &b).x[0], 0u);
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
        // A known format must add nothing to the log. The parent compares the error output as a
        // whole, so a second line would fail the test.
        nvn_call("nvnTextureBuilderGetStorageSize", &b);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "[host] nvn: TextureBuilderGetStorageSize: unknown format 0xc8\n");
}

// --- refusals ----------------------------------------------------------------------------------

TEST(NvnTexture, InvalidBuilderAndViewValuesEndTheProcess)
{
    // The numbers are the first ones that no longer fit: a byte for levels and target, 16 bits for
    // layers and format. The largest fitting values are accepted in the view setter test further
    // down. For swizzle 2, 6, 7, 3 the message names 6, the first bad component, and the level
    // count of 0xFFFFFFFF is printed as -1.
    struct Case {
        const char *entry;
        uint64_t x1, x2, x3, x4;
        const char *message;
    } cases[] = {
        {"nvnTextureBuilderSetDepthStencilMode", 2, 0, 0, 0, "nvn: invalid depth-stencil mode 2"},
        {"nvnTextureBuilderSetSwizzle", 2, 6, 7, 3, "nvn: invalid texture swizzle 6"},
        {"nvnTextureViewSetLevels", 256, 0, 0, 0, "nvn: texture view levels 256/0"},
        {"nvnTextureViewSetLevels", 0, (uint32_t)-1, 0, 0, "nvn: texture view levels 0/-1"},
        {"nvnTextureViewSetLayers", 65536, 0, 0, 0, "nvn: texture view layers 65536/0"},
        {"nvnTextureViewSetLayers", 1, 65536, 0, 0, "nvn: texture view layers 1/65536"},
        {"nvnTextureViewSetFormat", 65536, 0, 0, 0, "nvn: texture view format 65536"},
        {"nvnTextureViewSetTarget", 256, 0, 0, 0, "nvn: texture view target 256"},
    };
    for (const Case &c : cases) {
        // Each case needs its own child, because the call is expected to end the process.
        ChildResult r = run_in_child([&] {
            NVNtextureBuilder b = default_builder();
            nvn_call(c.entry, &b, c.x1, c.x2, c.x3, c.x4);
        });
        EXPECT_EQ(r.status, 70) << c.entry;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.entry << ": " << r.err;
    }
}

// A texture the console could not make has no layout to trust. The entries that answer a size
// or an offset have no error answer and end the process naming themselves and the values;
// Initialize answers 0 and leaves the texture uninitialised.
TEST(NvnTexture, TexturesBeyondTheConsolesLimitsAreRefused)
{
    struct Case {
        const char *entry;
        // One value per case breaks the limits: a width of 16385, a level count of 0xFFFFFFFF, a
        // height of 0xFFFFFFFF. The last two also show that the values are judged and printed as
        // unsigned numbers.
        uint64_t width, height, levels;
        const char *message;
    } cases[] = {
        {"nvnTextureBuilderGetStorageSize", 16385, 16, 1,
         "nvn: TextureBuilderGetStorageSize: texture beyond the console's limits (target 1, "
         "16385x16x1, 1 levels, format 0x25)"},
        {"nvnTextureBuilderGetStorageAlignment", 16, 16, 0xFFFFFFFF,
         "nvn: TextureBuilderGetStorageAlignment: texture beyond the console's limits (target 1, "
         "16x16x1, 4294967295 levels, format 0x25)"},
        {"nvnTextureBuilderGetViewOffset", 16, 0xFFFFFFFF, 1,
         "nvn: TextureBuilderGetViewOffset: texture beyond the console's limits (target 1, "
         "16x4294967295x1, 1 levels, format 0x25)"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            NVNtextureBuilder b = default_builder();
            nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
            nvn_call("nvnTextureBuilderSetSize2D", &b, c.width, c.height);
            nvn_call("nvnTextureBuilderSetLevels", &b, c.levels);
            NVNtextureView v = dirty<NVNtextureView>();
            nvn_call("nvnTextureViewSetDefaults", &v);
            // The view matters to GetViewOffset. The two storage entries are called with the
            // builder alone elsewhere, so for them it is a spare argument.
            nvn_call(c.entry, &b, guest_addr(&v));
        });
        EXPECT_EQ(r.status, 70) << c.entry;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.entry << ": " << r.err;
    }
    std::string err = on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        GamePool pool;
        pool.init(GUEST_ARENA, 4 * KIB64, NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
        NVNtextureBuilder b = default_builder();
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&pool.object), 0);
        NVNtexture object = dirty<NVNtexture>();
        // A valid texture comes first, so that the refused call below has something to release.
        // The live lookup after it proves the entry exists before its absence is tested.
        ASSERT_EQ(nvn_call("nvnTextureInitialize", &object, guest_addr(&b)).x[0], 1u);
        tex_t live;
        ASSERT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 1);
        nvn_call("nvnTextureBuilderSetSize3D", &b, 64, 64, 2049);
        // With an array target the depth of 2049 set above counts as layers, and that is what
        // breaks the limits here.
        nvn_call("nvnTextureBuilderSetTarget", &b, NVN_TEXTURE_TARGET_2D_ARRAY);
        // The refusal must not leave the earlier texture in the record: tag, serial and size are
        // all 0 afterwards, and the address no longer answers in the live table.
        EXPECT_EQ(nvn_call("nvnTextureInitialize", &object, guest_addr(&b)).x[0], 0u);
        const tex_t *t = texture_of(object);
        EXPECT_EQ(t->magic, 0u);
        EXPECT_EQ(t->serial, 0u);
        EXPECT_EQ(t->L.size, 0u);
        EXPECT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 0) << "the old texture was released";
    });
    // The message holds the address of the texture object, which differs between runs, so the text
    // before and after it is searched separately.
    EXPECT_NE(err.find("nvn: TextureInitialize: texture 0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" beyond the console's limits (target 4, 64x64x2049, 1 levels, format "
                       "0x25): refused\n"),
              std::string::npos)
        << err;
}

// --- texture views -----------------------------------------------------------------------------

TEST(NvnTextureView, SettersSetTheirFlagAndField)
{
    NVNtextureView v = dirty<NVNtextureView>();
    nvn_call("nvnTextureViewSetDefaults", &v);
    const uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(&v, zero, 16), 0);

    nvn_call("nvnTextureViewSetLevels", &v, 3, 255);
    nvn_call("nvnTextureViewSetLayers", &v, 65535, 65535);
    nvn_call("nvnTextureViewSetFormat", &v, 65535);
    nvn_call("nvnTextureViewSetTarget", &v, 255);
    // Byte 0 collects one flag bit per setter, four in all. The level pair and the target take one
    // byte each and the layer pair and the format two, which fills bytes 1 to 9; the remaining six
    // stay zero.
    const uint8_t want[16] = {0x0F, 3, 255, 255, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(&v, want, 16), 0);

    // The filling shows that the getter writes both words even when no layers are set: it then
    // answers 0 and stores zeros, where a view with layers answers 1.
    uint32_t first = 0xA5A5A5A5, count = 0xA5A5A5A5;
    EXPECT_EQ(nvn_call("nvnTextureViewGetLayers", &v, guest_addr(&first), guest_addr(&count)).x[0],
              1u);
    EXPECT_EQ(first, 65535u);
    EXPECT_EQ(count, 65535u);
    nvn_call("nvnTextureViewSetDefaults", &v);
    EXPECT_EQ(nvn_call("nvnTextureViewGetLayers", &v, guest_addr(&first), guest_addr(&count)).x[0],
              0u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 0u);
}

// --- initialisation, storage and the live table ------------------------------------------------

TEST(NvnTexture, DefaultsInitializeOnAPoolOffset)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        GamePool pool;
        pool.init(GUEST_ARENA, 4 * KIB64, NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
        NVNtextureBuilder b = default_builder();
        // The offset of 64 KiB separates the texture's address from the pool's, so the lookups
        // below can tell the two apart.
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&pool.object), KIB64);
        NVNtexture object = dirty<NVNtexture>();
        EXPECT_EQ(nvn_call("nvnTextureInitialize", &object, guest_addr(&b)).x[0], 1u);
        const tex_t *t = texture_of(object);
        EXPECT_EQ(t->magic, 0x584554u);
        nvn_texdesc want = default_desc();
        EXPECT_EQ(memcmp(&t->d, &want, sizeof want), 0);
        EXPECT_EQ(t->has_layout, 0);
        const uint8_t zero[11] = {};
        EXPECT_EQ(memcmp(t->layout, zero, 11), 0) << "layout and the zero bytes after it";
        // Format 0 has no known texel size, so the layout has size 0 while the alignment is still
        // 512. Initialize succeeds all the same and the texture gets its address and serial.
        EXPECT_EQ(t->L.size, 0u);
        EXPECT_EQ(t->L.align, 512u);
        EXPECT_EQ(t->L.bpb, 0u) << "format 0 is unknown";
        // The address is the pool's memory plus the offset. The pool's guest address and the
        // offset are also kept as they were given.
        EXPECT_EQ(t->mem, GUEST_ARENA + KIB64);
        EXPECT_EQ(t->pool, guest_addr(&pool.object));
        EXPECT_EQ(t->off, (int64_t)KIB64);
        EXPECT_NE(t->serial, 0u);

        EXPECT_EQ(nvn_call("nvnTextureGetWidth", &object).x[0], 1u);
        EXPECT_EQ(nvn_call("nvnTextureGetHeight", &object).x[0], 1u);
        EXPECT_EQ(nvn_call("nvnTextureGetDepth", &object).x[0], 1u);
        EXPECT_EQ(nvn_call("nvnTextureGetFlags", &object).x[0], 0u);
        EXPECT_EQ(nvn_call("nvnTextureGetStorageSize", &object).x[0], 0u);
        EXPECT_EQ(nvn_call("nvnTextureGetStorageClass", &object).x[0], 1u);
        EXPECT_EQ(nvn_call("nvnTextureGetRawStorageClass", &object).x[0], 1u);

        tex_t live;
        ASSERT_EQ(nvn_tex_live_at(GUEST_ARENA + KIB64, &live), 1);
        // The live table answers with a copy of the whole record, not just its address and serial.
        EXPECT_EQ(memcmp(&live, t, sizeof live), 0);
        // Neither address 0 nor the start of the pool matches: a texture is found by the address
        // where its own storage begins.
        EXPECT_EQ(nvn_tex_live_at(0, &live), 0);
        EXPECT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 0);

        nvn_call("nvnTextureFinalize", &object);
        EXPECT_EQ(t->magic, 0u);
        EXPECT_EQ(nvn_tex_live_at(GUEST_ARENA + KIB64, &live), 0);
    });
}

TEST(NvnTexture, WithoutPoolMemoryThereIsNoStorage)
{
    on_null_gpu([] {
        NVNtextureBuilder b = default_builder();
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
        nvn_call("nvnTextureBuilderSetSize2D", &b, 64, 64);
        NVNtexture object = dirty<NVNtexture>();
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        EXPECT_EQ(texture_of(object)->mem, 0u);
        // The size follows from the description alone, 64 x 64 x 4 bytes, so it is known even
        // though there is no address.
        EXPECT_EQ(texture_of(object)->L.size, 16384u);
        EXPECT_EQ(nvn_call("nvnTextureGetStorageSize", &object).x[0], 16384u);

        // A pool object whose memory address is 0: no storage either.
        pool_t empty = {};
        // The offset of 0x100 shows that it is not added to a missing base: the address must be 0
        // and not 0x100.
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&empty), 0x100);
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        EXPECT_EQ(texture_of(object)->mem, 0u);
    });
}

TEST(NvnTexture, TheLiveTableKeepsTheNewestTextureAtAnAddress)
{
    on_null_gpu([] {
        PooledArena memory;
        NVNtextureBuilder b = rgba8_builder(memory.pool);
        NVNtexture first = dirty<NVNtexture>(), second = dirty<NVNtexture>();
        nvn_call("nvnTextureInitialize", &first, guest_addr(&b));
        // Just the width changes, so the second texture lands on the same address and takes over
        // the entry of the first, which is still initialised.
        nvn_call("nvnTextureBuilderSetWidth", &b, 8);
        nvn_call("nvnTextureInitialize", &second, guest_addr(&b));
        EXPECT_GT(texture_of(second)->serial, texture_of(first)->serial);

        tex_t live;
        ASSERT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 1);
        EXPECT_EQ(live.serial, texture_of(second)->serial);
        // The entry at this address now carries the second texture's serial, so finalising the
        // first must not remove it. Going by the address alone would lose the second texture here.
        nvn_call("nvnTextureFinalize", &first);
        ASSERT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 1) << "the second texture keeps its entry";
        EXPECT_EQ(live.serial, texture_of(second)->serial);
        EXPECT_EQ(live.d.width, 8u);
        nvn_call("nvnTextureFinalize", &second);
        EXPECT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 0);
        nvn_call("nvnTextureFinalize", &second); // a second Finalize finds nothing to release
    });
}

TEST(NvnTexture, InitializingAgainReleasesTheOldTextureFirst)
{
    std::string err = on_null_gpu([] {
        // Tracing is switched on so that the line about the missing Finalize can be looked for in
        // the error output.
        rt_trace |= RT_TRACE_GFX;
        PooledArena memory;
        NVNtextureBuilder b = rgba8_builder(memory.pool);
        NVNtexture object = dirty<NVNtexture>();
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        // Read before the second Initialize, which overwrites the serial in the record.
        uint64_t old = texture_of(object)->serial;
        // The new texture goes to another offset, so the old entry is not simply replaced: it is
        // gone from GUEST_ARENA only if the old texture was really released.
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&memory.pool.object), KIB64);
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        EXPECT_GT(texture_of(object)->serial, old);
        tex_t live;
        EXPECT_EQ(nvn_tex_live_at(GUEST_ARENA, &live), 0) << "the old texture left the table";
        ASSERT_EQ(nvn_tex_live_at(GUEST_ARENA + KIB64, &live), 1);
        EXPECT_EQ(live.serial, texture_of(object)->serial);
        // Hands the serial to the parent. It is known only inside the child, and its error output
        // is what comes back.
        fprintf(stderr, "old serial %llu\n", (unsigned long long)old);
    });
    // Takes the digits between the marker, which is 11 characters long, and the end of its line,
    // and then looks for the same number in the release message.
    size_t at = err.find("old serial ");
    ASSERT_NE(at, std::string::npos) << err;
    std::string old = err.substr(at + 11, err.find('\n', at) - at - 11);
    EXPECT_NE(err.find(" initialized again without Finalize (serial " + old + " released)"),
              std::string::npos)
        << err;
}

// The front end hands a texture to the back end's release when the game finalises it or
// initialises it again, with the serial it had; a texture never initialised releases nothing.
TEST(NvnTexture, ReleasesReachTheBackEnd)
{
    struct Case {
        const char *name;
        // The finalizes follow after all the initializes, so in "initialize twice" the one release
        // has to come from the second Initialize.
        int initializes, finalizes; // how often each is called in order
        size_t releases;
    } cases[] = {
        {"initialize only", 1, 0, 0},
        {"finalize", 1, 1, 1},
        {"initialize twice", 2, 0, 1},
        {"finalize without initialize", 0, 1, 0},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            // The recorder is installed in the child, so the parent keeps its own back end.
            GfxRecorder &recorder = gfx_recorder_install();
            NVNtextureBuilder b = default_builder();
            NVNtexture object = dirty<NVNtexture>();
            uint64_t first_serial = 0;
            for (int i = 0; i < c.initializes; i++) {
                nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
                // Kept from the first round only, because the release expected in these cases is
                // that of the first texture.
                if (i == 0)
                    first_serial = texture_of(object)->serial;
            }
            for (int i = 0; i < c.finalizes; i++)
                nvn_call("nvnTextureFinalize", &object);
            std::vector<std::string> releases;
            for (const std::string &call : recorder.take())
                if (call.rfind("texture_release ", 0) == 0)
                    releases.push_back(call);
            EXPECT_EQ(releases.size(), c.releases) << c.name;
            if (!releases.empty()) {
                EXPECT_EQ(releases[0], "texture_release " + std::to_string(first_serial)) << c.name;
            }
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
    }
}

TEST(NvnTexture, CompareTakesTheDescriptionAndTheStorage)
{
    on_null_gpu([] {
        PooledArena memory;
        NVNtextureBuilder b = rgba8_builder(memory.pool);
        NVNtexture a = dirty<NVNtexture>(), same = dirty<NVNtexture>();
        NVNtexture moved = dirty<NVNtexture>(), wider = dirty<NVNtexture>();
        // Four textures from one builder that is changed step by step: same repeats the first,
        // moved differs in its offset alone, and wider differs in its width alone.
        nvn_call("nvnTextureInitialize", &a, guest_addr(&b));
        nvn_call("nvnTextureInitialize", &same, guest_addr(&b));
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&memory.pool.object), KIB64);
        nvn_call("nvnTextureInitialize", &moved, guest_addr(&b));
        // Goes back to offset 0, so that the width is the only difference left for the next
        // texture.
        nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&memory.pool.object), 0);
        nvn_call("nvnTextureBuilderSetWidth", &b, 2);
        nvn_call("nvnTextureInitialize", &wider, guest_addr(&b));
        EXPECT_EQ(nvn_call("nvnTextureCompare", &a, guest_addr(&same)).x[0], 1u)
            << "serials differ";
        EXPECT_EQ(nvn_call("nvnTextureCompare", &a, guest_addr(&moved)).x[0], 0u);
        EXPECT_EQ(nvn_call("nvnTextureCompare", &a, guest_addr(&wider)).x[0], 0u);
    });
}

TEST(NvnTexture, ViewOffsetAddsTheLevelAndTheLayer)
{
    // RGBA8 40 x 128, 8 levels, 4 layers: level 2 begins at 0x8000, a layer of 0x9400 bytes
    // rounds up to whole 8 KiB blocks of level 0.
    NVNtextureBuilder b = default_builder();
    nvn_call("nvnTextureBuilderSetTarget", &b, NVN_TEXTURE_TARGET_2D_ARRAY);
    nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
    nvn_call("nvnTextureBuilderSetSize3D", &b, 40, 128, 4);
    nvn_call("nvnTextureBuilderSetLevels", &b, 8);
    NVNtexture object = dirty<NVNtexture>();
    // The record is filled in by hand and never initialised, so no serial, live entry or back end
    // is involved and the test can run in the parent.
    tex_t *t = texture_of(object);
    memset(t, 0, sizeof *t);
    t->d = builder_of(b)->d;
    nvn_tex_layout(&t->d, &t->L);
    // Level 0 takes 192 x 128 bytes, 0x6000, and level 1 takes 128 x 64, 0x2000, which puts level
    // 2 at 0x8000. The layer of 0x9400 bytes rounds up to five blocks of 0x2000, 0xA000.
    ASSERT_EQ(t->L.layer_size, 0xA000u);

    struct Case {
        bool levels, layers;
        // Layer 3 begins at 3 x 0xA000 = 0x1E000, and level 2 within it lies 0x8000 further on, at
        // 0x26000.
        uint64_t want;
    } cases[] = {
        {false, false, 0}, {true, false, 0x8000}, {false, true, 0x1E000}, {true, true, 0x26000}};
    for (const Case &c : cases) {
        NVNtextureView v = dirty<NVNtextureView>();
        nvn_call("nvnTextureViewSetDefaults", &v);
        // Every view also sets a format other than the texture's. The first case still expects 0,
        // so the format has no part in the offset.
        nvn_call("nvnTextureViewSetFormat", &v, 38);
        if (c.levels)
            nvn_call("nvnTextureViewSetLevels", &v, 2, 1);
        if (c.layers)
            nvn_call("nvnTextureViewSetLayers", &v, 3, 1);
        // Asked through the entry and then of the function itself, which must agree.
        EXPECT_EQ(nvn_call("nvnTextureGetViewOffset", &object, guest_addr(&v)).x[0], c.want)
            << c.levels << c.layers;
        EXPECT_EQ(nvn_tex_view_offset(t, view_of(v)), c.want);
    }
    // A null view stands for the whole texture and gives offset 0.
    EXPECT_EQ(nvn_call("nvnTextureGetViewOffset", &object, 0).x[0], 0u);
}

// --- the packaged copy -------------------------------------------------------------------------

// A builder of RGBA8 64 x 64 (16 KiB) at off in the pool, with packaged data at pkg.
static NVNtextureBuilder packaged_builder(GamePool &pool, int64_t off, uint64_t pkg)
{
    // 64 x 64 texels of four bytes are 0x4000 bytes, the number the copy tests use. The data
    // pointer is stored as given; the copy happens when a texture is initialised from the builder.
    NVNtextureBuilder b = default_builder();
    nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
    nvn_call("nvnTextureBuilderSetSize2D", &b, 64, 64);
    nvn_call("nvnTextureBuilderSetStorage", &b, guest_addr(&pool.object), (uint64_t)off);
    nvn_call("nvnTextureBuilderSetPackagedTextureData", &b, pkg);
    return b;
}

TEST(NvnTexture, PackagedDataIsCopiedIntoTheStorage)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        GamePool pool;
        pool.init(GUEST_ARENA, 4 * KIB64, NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
        // The source lies at 512 KiB, outside the pool of 256 KiB, so source and storage do not
        // overlap in the first copy.
        uint8_t *pkg = arena.host(GUEST_ARENA + 8 * KIB64);
        for (int i = 0; i < 0x4000; i++)
            pkg[i] = (uint8_t)(i * 7 + 1);
        uint8_t *storage = arena.host(GUEST_ARENA + KIB64);
        // One byte more than the texture needs is filled, so that the byte after the copy can show
        // an overrun.
        memset(storage, 0xEE, 0x4001);
        NVNtextureBuilder b = packaged_builder(pool, KIB64, GUEST_ARENA + 8 * KIB64);
        NVNtexture object = dirty<NVNtexture>();
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        EXPECT_EQ(memcmp(storage, pkg, 0x4000), 0);
        EXPECT_EQ(storage[0x4000], 0xEE) << "only the storage size is copied";

        // Packaged data that is the storage itself stays as it is.
        NVNtextureBuilder in_place = packaged_builder(pool, KIB64, GUEST_ARENA + KIB64);
        // Source and destination are the same address here, and the object is initialised again
        // without a Finalize between. The storage must still match the pattern.
        nvn_call("nvnTextureInitialize", &object, guest_addr(&in_place));
        EXPECT_EQ(memcmp(storage, pkg, 0x4000), 0);

        // The texture filling its pool exactly is accepted.
        NVNtextureBuilder last =
            packaged_builder(pool, 4 * KIB64 - 0x4000, GUEST_ARENA + 8 * KIB64);
        nvn_call("nvnTextureInitialize", &object, guest_addr(&last));
        // The offset 0x3C000 plus 0x4000 bytes ends at 0x40000, exactly the size of the pool, so
        // the bounds check has to accept equality.
        EXPECT_EQ(memcmp(arena.host(GUEST_ARENA + 4 * KIB64 - 0x4000), pkg, 0x4000), 0);
    });
}

TEST(NvnTexture, PackagedDataNeedsCpuVisibleStorageInsideItsPool)
{
    enum Storage { NO_POOL, GPU_ONLY_POOL, CPU_POOL };
    const char *no_storage = "nvn: packaged texture data without CPU-visible storage";
    const char *outside = "nvn: packaged texture data of 0x4000 bytes at offset ";
    struct Case {
        const char *name;
        Storage storage;
        // Signed, since one case lies before the pool. The first bad end is reached with 0x3C001:
        // adding 0x4000 gives 0x40001, one byte beyond the pool.
        int64_t off;
        const char *message;
    } cases[] = {
        {"no pool", NO_POOL, 0, no_storage},
        {"GPU-only pool", GPU_ONLY_POOL, 0, no_storage},
        {"one byte past the pool's end", CPU_POOL, 4 * KIB64 - 0x3FFF, outside},
        {"offset beyond the pool", CPU_POOL, 5 * KIB64, outside},
        {"negative offset", CPU_POOL, -0x1000, outside},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            use_null_gpu();
            GuestArena arena(GUEST_ARENA, ARENA_SIZE);
            // The packaged data at the start of the arena is mapped and filled in every case, so
            // the source is not what ends the process.
            memset(arena.host(GUEST_ARENA), 0x11, 16 * KIB64);
            GamePool pool;
            if (c.storage == GPU_ONLY_POOL) {
                // This pool has no CPU storage and gets its address from the GPU window at
                // 0x8000000000. Shifting by 36 bits compares the top of the address, which is 8.
                pool.init(0, 4 * KIB64,
                          NVN_POOL_CPU_NO_ACCESS | NVN_POOL_GPU_CACHED | NVN_POOL_VIRTUAL);
                EXPECT_EQ(pool.pool()->mem >> 36, WINDOW >> 36);
            } else {
                // The pool starts 128 KiB into the arena, with mapped memory on both sides. An
                // offset of -0x1000 or of 320 KiB therefore still points at valid memory, and the
                // refusal has to come from the bounds check and not from a fault.
                pool.init(GUEST_ARENA + 2 * KIB64, 4 * KIB64,
                          NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
            }
            NVNtextureBuilder b = packaged_builder(pool, c.off, GUEST_ARENA);
            // Takes away the pool that packaged_builder has just set, leaving the packaged data
            // without any storage.
            if (c.storage == NO_POOL)
                nvn_call("nvnTextureBuilderSetStorage", &b, 0, 0);
            NVNtexture object = dirty<NVNtexture>();
            nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        });
        EXPECT_EQ(r.status, 70) << c.name << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
}

// A packaged layout whose block exponents lie beyond the GPU's (height 2^15 GOBs here) has no
// usable layout: the texture gets no storage size, and the packaged copy writes nothing.
TEST(NvnTexture, PackagedLayoutBeyondTheGpusBlocksCopiesNothing)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        GamePool pool;
        pool.init(GUEST_ARENA, 4 * KIB64, NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED);
        // Pool and source get different fillings, so a single copied byte would be seen.
        memset(arena.host(GUEST_ARENA), 0xEE, 4 * KIB64);
        memset(arena.host(GUEST_ARENA + 8 * KIB64), 0x11, 4 * KIB64);
        NVNtextureBuilder b = packaged_builder(pool, 0, GUEST_ARENA + 8 * KIB64);
        const uint8_t layout[8] = {0x0F};
        nvn_call("nvnTextureBuilderSetPackagedTextureLayout", &b, guest_addr(layout));
        NVNtexture object = dirty<NVNtexture>();
        nvn_call("nvnTextureInitialize", &object, guest_addr(&b));
        // With no usable layout the storage size is 0. The process goes on, unlike in the cases
        // above that lack suitable storage.
        EXPECT_EQ(nvn_call("nvnTextureGetStorageSize", &object).x[0], 0u);
        // ASSERT stops at the first byte that differs and names it, where an EXPECT could report
        // up to 262144 failures.
        for (uint64_t i = 0; i < 4 * KIB64; i++)
            ASSERT_EQ(arena.host(GUEST_ARENA)[i], 0xEE)
                << "byte " << i << " of the pool was written";
    });
}

// --- texel transfers ---------------------------------------------------------------------------

// A texture record of the format for texel transfers; they read only its description.
static NVNtexture transfer_texture(int format)
{
    NVNtexture object = dirty<NVNtexture>();
    tex_t *t = texture_of(object);
    memset(t, 0, sizeof *t);
    // The record never goes through Initialize, so the tag of a live texture is set by hand. It
    // has no address, serial or layout.
    t->magic = NVN_TAG_TEXTURE;
    t->d = default_desc();
    t->d.format = format;
    t->d.width = t->d.height = 64;
    return object;
}

// The null back end reads zeros: region-height rows of each slice, row bytes apart, slices
// image bytes apart. Where it leaves zeros tells the strides it was given.
TEST(NvnTexture, TexelTransfersTakeTheRegionsStridesUnlessGiven)
{
    on_null_gpu([] {
        struct Case {
            const char *entry;
            int format;
            int32_t width, height;
            uint64_t row, image;         // as given; 0 means the region's own
            // Worked out from the format: 5 texels of BC3 are 2 blocks of 16 bytes, so 32 a row
            // and 64 for two block rows; 3 texels of RGBA8 are 12 bytes, so 24 for two rows. A
            // given stride of 100 makes the default slice 2 x 100 = 200.
            size_t want_row, want_image; // what the back end must be given
        } cases[] = {
            // 5 x 5 of BC3: 2 blocks of 16 bytes a row, 2 block rows
            {"nvnTextureReadTexels", FORMAT_BC3, 5, 5, 0, 0, 32, 64},
            {"nvnTextureReadTexels", FORMAT_RGBA8, 3, 2, 0, 0, 12, 24},
            {"nvnTextureReadTexelsStrided", FORMAT_RGBA8, 3, 2, 100, 0, 100, 200},
            {"nvnTextureReadTexelsStrided", FORMAT_RGBA8, 3, 2, 0, 500, 12, 500},
            {"nvnTextureReadTexelsStrided", FORMAT_RGBA8, 3, 2, 12, 24, 12, 24},
            {"nvnTextureReadTexelsStrided", FORMAT_BC3, 9, 1, 0, 0, 48, 48},
        };
        for (const Case &c : cases) {
            NVNtexture object = transfer_texture(c.format);
            // The region is two slices deep, because the distance between slices cannot be seen
            // with one.
            NVNcopyRegion r = {1, 2, 0, c.width, c.height, 2};
            // The target is full of 0xA5 and the expected copy gets its zeros where the strides
            // put them, so a wrong row or slice distance moves the zeros and the vectors differ.
            std::vector<uint8_t> dst(4096, 0xA5), want = dst;
            for (size_t z = 0; z < 2; z++)
                memset(want.data() + z * c.want_image, 0, c.want_row * (size_t)c.height);
            // The view pointer is null: a transfer without a view uses the texture's own format.
            nvn_call(c.entry, &object, 0, guest_addr(&r), guest_addr(dst.data()), c.row, c.image);
            EXPECT_EQ(dst, want) << c.entry << " format " << c.format << " " << c.width << "x"
                                 << c.height;
        }
        // Writes pass the same checks; the null back end keeps nothing.
        NVNtexture object = transfer_texture(FORMAT_RGBA8);
        NVNcopyRegion r = {0, 0, 0, 4, 4, 1};
        std::vector<uint8_t> src(64, 1);
        NVNtextureView same = dirty<NVNtextureView>(), unset = dirty<NVNtextureView>();
        nvn_call("nvnTextureViewSetDefaults", &same);
        nvn_call("nvnTextureViewSetFormat", &same, FORMAT_RGBA8);
        memset(&unset, 0, sizeof unset);
        // The field holds BC3 but its flag bit is clear. Were the field read without its flag, the
        // call would count as a reinterpreting view and end the process.
        view_of(unset)->format = FORMAT_BC3; // not set: the texture's format counts
        nvn_call("nvnTextureWriteTexels", &object, guest_addr(&same), guest_addr(&r),
                 guest_addr(src.data()));
        // The strides equal the region's own, 4 texels of 4 bytes and 4 rows of 16, so the source
        // of 64 bytes is exactly large enough.
        nvn_call("nvnTextureWriteTexelsStrided", &object, guest_addr(&unset), guest_addr(&r),
                 guest_addr(src.data()), 16, 64);
        nvn_call("nvnTextureFlushTexels", &object);
        nvn_call("nvnTextureInvalidateTexels", &object);
    });
}

TEST(NvnTexture, TexelTransfersRefuseWhatTheyCannotDo)
{
    struct Case {
        const char *entry;
        int format;
        // The region is 3 x 2 texels, so RGBA8 needs 12 bytes a row and 11 is one short. -12 must
        // be refused too, not taken as a huge unsigned stride. With rows of 16 a slice needs 32
        // bytes, so 31 is one short.
        uint64_t row, image;
        bool reinterpreting_view;
        const char *message;
    } cases[] = {
        {"nvnTextureReadTexels", FORMAT_UNKNOWN, 0, 0, false,
         "nvn: ReadTexels: unknown format 0xc8"},
        {"nvnTextureWriteTexels", FORMAT_UNKNOWN, 0, 0, false,
         "nvn: WriteTexels: unknown format 0xc8"},
        {"nvnTextureReadTexelsStrided", FORMAT_RGBA8, 11, 0, false,
         "nvn: ReadTexels: stride smaller than the region"},
        {"nvnTextureReadTexelsStrided", FORMAT_RGBA8, (uint64_t)-12, 0, false,
         "nvn: ReadTexels: stride smaller than the region"},
        {"nvnTextureWriteTexelsStrided", FORMAT_RGBA8, 16, 31, false,
         "nvn: WriteTexels: stride smaller than the region"},
        {"nvnTextureWriteTexels", FORMAT_RGBA8, 0, 0, true,
         "nvn: WriteTexels: format-reinterpreting view not supported"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            use_null_gpu();
            NVNtexture object = transfer_texture(c.format);
            NVNtextureView v = dirty<NVNtextureView>();
            nvn_call("nvnTextureViewSetDefaults", &v);
            // The view repeats the texture's format except in the reinterpreting case, where 38
            // stands against the texture's 37. The other refusals thus cannot come from the view.
            nvn_call("nvnTextureViewSetFormat", &v, c.reinterpreting_view ? 38 : c.format);
            NVNcopyRegion region = {0, 0, 0, 3, 2, 1};
            std::vector<uint8_t> buf(4096);
            nvn_call(c.entry, &object, guest_addr(&v), guest_addr(&region), guest_addr(buf.data()),
                     c.row, c.image);
        });
        EXPECT_EQ(r.status, 70) << c.entry;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.entry << ": " << r.err;
    }
}

// --- the trace line ----------------------------------------------------------------------------

TEST(NvnTexture, TheTraceLineNamesTheGuestCallers)
{
    std::string err = on_null_gpu([] {
        rt_trace |= RT_TRACE_GFX;
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        // Eight frames one above the other; the walk takes six of them.
        uint64_t *frames = (uint64_t *)arena.host(GUEST_ARENA + 0x1000);
        // A frame is a pair of words, the address of the next frame and a return address, as
        // AArch64 code lays them out. Frame i lies at 0x1000 + 16 i in the arena and links upward,
        // so the printed addresses end in 100, 101 and so on.
        for (int i = 0; i < 8; i++) {
            frames[2 * i] = GUEST_ARENA + 0x1000 + 16 * (i + 1);
            frames[2 * i + 1] = 0x7100000100 + i;
        }
        // A second chain whose second frame points back down: the walk ends after it.
        uint64_t *loop = (uint64_t *)arena.host(GUEST_ARENA + 0x2000);
        // The first frame links up to 0x2010 and that one back to 0x2000. Both return addresses
        // are expected in the trace, but a frame below the last must not be followed, or the walk
        // would go round.
        loop[0] = GUEST_ARENA + 0x2010, loop[1] = 0x7100000200;
        loop[2] = GUEST_ARENA + 0x2000, loop[3] = 0x7100000201;
        NVNtextureBuilder b = default_builder();
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
        nvn_call("nvnTextureBuilderSetSize3D", &b, 40, 30, 1);
        nvn_call("nvnTextureBuilderSetLevels", &b, 3);
        NVNtexture object = dirty<NVNtexture>();
        // Four starting points: the long chain, the loop, a pointer that is not aligned for a
        // frame, and an address too low to be one. The last two must give the caller in x30 and
        // nothing more.
        for (uint64_t fp :
             {GUEST_ARENA + 0x1000, GUEST_ARENA + 0x2000, GUEST_ARENA + 0x1004, (uint64_t)0x8000}) {
            // The registers are set by hand and the handler is called directly, because the test
            // must choose x29, the frame pointer, and x30, the return address.
            Cpu cpu = {};
            cpu.x[0] = guest_addr(&object);
            cpu.x[1] = guest_addr(&b);
            cpu.x[29] = fp;
            cpu.x[30] = 0x7100000010;
            nvnp_nvnTextureInitialize(&cpu);
            // Tells the parent the object's address, which appears in the trace line and is known
            // only in the child.
            fprintf(stderr, "object %p\n", (void *)&object);
        }
    });
    size_t at = err.find("object ");
    ASSERT_NE(at, std::string::npos) << err;
    std::string object = err.substr(at + 7, err.find('\n', at) - at - 7);
    // The size can be checked by hand: the levels of 40 x 30, 20 x 15 and 10 x 7 take 192 x 32,
    // 128 x 16 and 64 x 8 bytes, that is 0x1800 + 0x800 + 0x200 = 0x2200.
    std::string head = "[host] nvn: Texture " + object +
                       " 40x30x1 lv3 fmt=0x25 tgt=1 flags=0 size=0x2200, from 0x7100000010";
    EXPECT_NE(err.find(head + " 0x7100000100 0x7100000101 0x7100000102 0x7100000103 0x7100000104 "
                              "0x7100000105\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(head + " 0x7100000200 0x7100000201\n"), std::string::npos) << err;
    // The line break straight after the head means that no frame followed x30. The two longer
    // lines do not match, so just the misaligned and the low start are counted.
    size_t alone = 0;
    for (size_t i = err.find(head + "\n"); i != std::string::npos; i = err.find(head + "\n", i + 1))
        alone++;
    EXPECT_EQ(alone, 2u) << "a misaligned and a low frame pointer give no frames: " << err;
}

// The chain is the game's data and may be garbage: frame pointers into memory that is not mapped,
// at the start or further up, end the walk where they point instead of faulting.
TEST(NvnTexture, TheTraceLineWalksAGarbageChainSafely)
{
    // 1 MiB beyond the end of the arena.
    const uint64_t UNMAPPED = GUEST_ARENA + ARENA_SIZE + 0x100000;
    std::string err = on_null_gpu([UNMAPPED] {
        rt_trace |= RT_TRACE_GFX;
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        // The test means something only if this address really is unmapped, so that is checked
        // before it is used.
        ASSERT_FALSE(plat_mem_readable(UNMAPPED, 16));
        uint64_t *frames = (uint64_t *)arena.host(GUEST_ARENA + 0x3000);
        // Two readable frames, the second linking to the unmapped address. Both return addresses
        // are still printed, since the bad link is met only on the next step.
        frames[0] = GUEST_ARENA + 0x3010, frames[1] = 0x7100000300;
        frames[2] = UNMAPPED, frames[3] = 0x7100000301; // the next frame is not mapped
        NVNtextureBuilder b = default_builder();
        nvn_call("nvnTextureBuilderSetFormat", &b, FORMAT_RGBA8);
        NVNtexture object = dirty<NVNtexture>();
        // The second start has the unmapped address in x29 itself, so the walk must stop before
        // reading its first frame, and the line holds x30 alone.
        for (uint64_t fp : {GUEST_ARENA + 0x3000, UNMAPPED}) {
            Cpu cpu = {};
            cpu.x[0] = guest_addr(&object);
            cpu.x[1] = guest_addr(&b);
            cpu.x[29] = fp;
            cpu.x[30] = 0x7100000010;
            nvnp_nvnTextureInitialize(&cpu);
        }
    });
    EXPECT_NE(err.find(", from 0x7100000010 0x7100000300 0x7100000301\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(", from 0x7100000010\n"), std::string::npos) << "an unmapped x29: " << err;
}
