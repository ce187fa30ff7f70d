// The NVN probe (--probe-nvn): drives the NVN front end the way the game does, through its
// guest-callable entries, on the null back end. It makes every kind of NVN object over its own
// memory, records one command buffer with every op kind and walks the sealed op stream, checks
// that called commands are inlined and that re-added control memory retires only its own
// recordings, submits two streams and checks what the null back end did in memory, checks the
// procedure table, and runs itself twice more as a child to see unimplemented entries end the
// process. A check that holds prints nothing; a failed one prints a line beginning "  FAIL: ".
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"
#include "runtime/tex.h"
#include "runtime/ticks.h"

// --- state -------------------------------------------------------------------------------------

enum : uint64_t {
    // Size of the CPU-visible pool that nearly all cases share, each at a fixed offset: the event
    // word at 0, the small buffer ranges from 0x100, tex1 at 0x1000, tex2 at 0x10000, tex3 at
    // 0x20000, the descriptor pools at 0x30000 and 0x31000, and command memory from 0x32000. The
    // highest region starts at 0x38000 and ends at 0x3C000, so it still fits. Moving one case
    // means looking at its neighbours.
    PMEM_SIZE = 0x40000,
    GMEM_SIZE = 0x20000,
    CTL_SIZE = 0x1000,
    CMD_MEM_SIZE = 0x4000,
    SYNC_TIMEOUT_EXPIRED = 2,
    // record_all puts this into x30 once. call_n sets x0 to x7, x19 to x29 and sp but leaves x30
    // alone, so the dispatch recorded much later still finds it there and check_payload can
    // compare it.
    DISPATCH_CALLER = 0x7000001234,
};

// EXPECT_MAX bounds the list of expected ops; record_all adds 51 entries at present. record drops
// an entry that would not fit, and parse_all then reports the first op beyond the list.
enum { EXPECT_MAX = 128, OUT_CAP = 16384, PKG_SIZE = 4096 };

// probe_child sets this variable for the process it starts, and probe_nvn looks at it before
// anything else. Its value is the name of the one entry the child calls.
static const char CHILD_ENV[] = "ZYQ_PROBE_NVN_CHILD";

// Kept by hand: each group adds the number of cases it stands for. It only feeds the closing line,
// so a wrong value changes the report but not the result.
static uint32_t n_objects;
// Flags, not counts: parse_all sets n_ops when it reaches its end, probe_null_effects sets
// n_effects after its checks, and probe_nvn turns them into the numbers it prints.
static uint8_t n_ops, n_effects;
// The one register record every guest call goes through, so results have to be taken from it
// before the next call. As a static object it starts out zeroed, which run_child counts on.
static Cpu cpu;

static NVNdeviceBuilder devb;
static NVNdevice dev;
static NVNmemoryPoolBuilder poolb;
// pool lies over pmem and stays in use to the end, gpool lies over gmem and gets GPU-window
// addresses, vpool has no storage of its own, and bad receives the attempts that must be refused.
static NVNmemoryPool pool, gpool, vpool, bad;
static NVNbufferBuilder bufb;
static NVNbuffer buf, gbuf;
static NVNtextureBuilder texb;
static NVNtexture tex1, tex2, tex3;
static NVNtextureView view, sview, sview2;
static NVNtexturePool tp, tp2;
static NVNsamplerBuilder sampb;
static NVNsampler samp;
static NVNsamplerPool sp, sp2;
static NVNsync syncs, sync_future;
static NVNeventBuilder evb;
static NVNevent ev, ev2;
static NVNqueueBuilder queueb;
static NVNqueue queue;
static NVNwindow win;
// cmd makes the full recording and the side-effect stream; cmd2 makes the recording that calls the
// first one and the later stream. on_cmd and record work on cmd alone, so calls for cmd2 name it
// themselves.
static NVNcommandBuffer cmd, cmd2;
static NVNprogram prog;

// Control memory decides how long a handle lives, so recordings that must be live together need
// blocks of their own. ctlmem2 serves twice: for the calling recording, and for the later stream
// once that handle has been retired.
static uint8_t *pmem, *gmem, *ctlmem1, *ctlmem2, *ctlmem3;
static uint8_t pkg[PKG_SIZE];
static char out[OUT_CAP];

// One builder setting and the storage size the front end must compute for it.
typedef struct LayoutGolden {
    int format;
    uint32_t width, height, levels;
    uint64_t size;
} LayoutGolden;

// Each row asks for the full chain of levels down to 1x1: width 40 gives 40, 20, 10, 5, 2, 1, so 6
// levels, and height 516 gives 10. The second and third rows have the sizes that
// probe_texture_objects meets again on initialised textures.
static const LayoutGolden layout_goldens[] = {
    {37, 40, 9, 6, 0x1800},
    {37, 40, 128, 8, 0x9400},
    {72, 160, 160, 8, 0xE000},
    {72, 160, 516, 10, 0x36400},
};

// The op each recording call is expected to append, in call order, and how often the walk met
// each op.
static uint32_t expect[EXPECT_MAX];
static int nexpect;
// parse_all raises the count before it checks the payload, so a checker sees 1 at the first record
// of an op and 2 at the second. The checkers use that to tell apart ops that are recorded twice.
static int seen[OP_COUNT_];

// --- checks and guest calls --------------------------------------------------------------------

static ProbeTally tally;

// Turns a host pointer into a guest argument. No translation is needed because guest memory lies
// at its guest addresses, so the same number is valid on both sides.
static uint64_t A(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Views the opaque storage of an NVN object as the front end's own record in it. Nothing checks
// the type, so the caller must name the record that belongs to that kind of object.
template <typename T>
static T *rec(void *object)
{
    return (T *)object;
}

typedef struct ProcRow {
    const char *name;
    GuestFn fn;
} ProcRow;

// The included list is a run of NVN_PROC(name) lines, and the macro turns each into the name as a
// string and the function with the prefix nvnp_. The table therefore follows the list without a
// second copy to keep in step.
static const ProcRow procs[] = {
#define NVN_PROC(name) {#name, nvnp_##name},
#include "runtime/nvn_procs.inc"
};

// probe_procs indexes the table up to NVN_PROC_COUNT, so a shorter table would be read past its
// end and a longer one would leave entries unchecked.
static_assert(sizeof procs / sizeof procs[0] == NVN_PROC_COUNT, "one row per NVN entry");

// A linear search is enough here: call_n asks for the name only when a call has broken the
// register rule.
static const char *entry_name(GuestFn fn)
{
    for (const ProcRow &row : procs)
        if (row.fn == fn)
            return row.name;
    return "an entry";
}

// The callee-saved registers and sp hold these around every call; an entry that changes one
// fails a check of its own (counted only then, so the count stays that of the listed checks).
static uint64_t saved_value(int reg)
{
    // The register number sits in bits 8 and up: x19 holds 0x5AFE000000001300 and the sp slot, 31,
    // ends in 1F00. Because the values differ, two registers restored in the wrong order are
    // noticed as well as an overwritten one.
    return 0x5AFE000000000000ull | (uint64_t)reg << 8;
}

// x19 to x29 are what the 64-bit Arm calling convention asks a function to preserve besides sp.
// x30 is left out because it carries the return address. 31 only gives sp a value of its own in
// saved_value.
enum { SAVED_FIRST = 19, SAVED_LAST = 29, SP_SLOT = 31 };

// Calls the entry with up to eight integer arguments in x0..x7 (the others 0) and floats in v0,
// v1, v2; returns x0.
static uint64_t call_n(GuestFn fn, const uint64_t *x, size_t nx, const float *f, size_t nf)
{
    // Arguments beyond the given ones become 0, so nothing left in the registers by an earlier
    // call can reach this one. Arguments beyond the eighth are ignored; there is no stack passing.
    for (size_t i = 0; i < 8; i++)
        cpu.x[i] = i < nx ? x[i] : 0;
    // A single-precision argument travels as the low 32 bits of its vector register, so the bits
    // are copied and not converted: 0.25f goes in as 0x3E800000, where a plain assignment would
    // store 0.
    for (size_t i = 0; i < 3; i++) {
        uint32_t bits = 0;
        if (i < nf)
            memcpy(&bits, &f[i], sizeof bits);
        cpu.v[i] = bits;
    }
    // The pattern is written anew for every call, so a register spoilt by one entry is reported
    // once, under that entry's name, and not again by the calls after it.
    for (int r = SAVED_FIRST; r <= SAVED_LAST; r++)
        cpu.x[r] = saved_value(r);
    cpu.sp = saved_value(SP_SLOT);
    fn(&cpu);
    bool kept = cpu.sp == saved_value(SP_SLOT);
    for (int r = SAVED_FIRST; r <= SAVED_LAST; r++)
        kept = kept && cpu.x[r] == saved_value(r);
    if (!kept)
        probe_check(&tally, false, "  FAIL: %s changed the callee-saved registers or sp",
                    entry_name(fn));
    // This is the whole 64-bit register. Callers that expect a boolean pass it through yes or no,
    // which look at the low byte only.
    return cpu.x[0];
}

// Lets a call be written with its arguments in braces. Integers and floats are separate lists
// because they go to separate register files, so their relative order in the NVN signature does
// not matter here.
static uint64_t call(GuestFn fn, std::initializer_list<uint64_t> x,
                     std::initializer_list<float> f = {})
{
    return call_n(fn, x.begin(), x.size(), f.begin(), f.size());
}

// Boolean results are the low byte of x0, exactly 1 or 0.
static bool yes(uint64_t r)
{
    // A low byte of 2 satisfies neither yes nor no, so a result that is not a proper boolean fails
    // whichever answer the check expects. Bits above the byte are ignored: 0x101 is still yes.
    return (r & 0xFF) == 1;
}

static bool no(uint64_t r)
{
    return (r & 0xFF) == 0;
}

// A fixed sequence, so each run fills the window with the same bytes. The state must not be 0,
// because every step would then keep it at 0.
static uint64_t xorshift64(uint64_t *s)
{
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *s = x;
}

// --- device and pools --------------------------------------------------------------------------

static uint64_t make_pool(NVNmemoryPool *p, const void *storage, uint64_t size, uint32_t flags)
{
    // All pools go through the one builder, so it is put back to its defaults before each use. dev
    // must be initialised by then. The raw result is returned so that callers can expect either
    // success or refusal.
    call(nvnp_nvnMemoryPoolBuilderSetDefaults, {A(&poolb)});
    call(nvnp_nvnMemoryPoolBuilderSetDevice, {A(&poolb), A(&dev)});
    call(nvnp_nvnMemoryPoolBuilderSetStorage, {A(&poolb), A(storage), size});
    call(nvnp_nvnMemoryPoolBuilderSetFlags, {A(&poolb), flags});
    return call(nvnp_nvnMemoryPoolInitialize, {A(p), A(&poolb)});
}

// Needs gpool and vpool initialised. The third field of a request is the offset in the virtual
// pool and the fourth its length in bytes.
static void map_requests(void)
{
    const nvn_mapping_t map = {A(&gpool), 0, 0x10000, 0x10000, 0, 0};
    // The second request names pool 0 for the same range, which takes the mapping away again. Both
    // go in one call, so the array has to be handled in order.
    const nvn_mapping_t map_unmap[2] = {map, {0, 0, 0x10000, 0x10000, 0, 0}};
    // Each request breaks a rule of its own and is sent alone, so one refusal cannot hide another.
    // In the second, 0x30000 + 0x20000 is 0x50000, beyond the 0x40000 bytes of the virtual pool.
    const nvn_mapping_t refused[3] = {
        {A(&gpool), 0, 0x100, 0x10000, 0, 0},   // virtual offset off 64 KiB alignment
        {A(&gpool), 0, 0x30000, 0x20000, 0, 0}, // past the end of the virtual pool
        {A(&pool), 0, 0, 0x10000, 0, 0},        // a source pool that is not PHYSICAL
    };
    probe_check(&tally, yes(call(nvnp_nvnMemoryPoolMapVirtual, {A(&vpool), 1, A(&map)})),
                "  FAIL: map 64 KiB into the virtual pool");
    probe_check(&tally, yes(call(nvnp_nvnMemoryPoolMapVirtual, {A(&vpool), 2, A(map_unmap)})),
                "  FAIL: map then unmap");
    for (int i = 0; i < 3; i++)
        probe_check(&tally, no(call(nvnp_nvnMemoryPoolMapVirtual, {A(&vpool), 1, A(&refused[i])})),
                    "  FAIL: invalid mapping request %d accepted", i);
}

// Has to run first: later groups use dev, pool and gpool, which stay live when it ends, while
// vpool is finalized here.
static void probe_device_and_pools(void)
{
    call(nvnp_nvnDeviceBuilderSetDefaults, {A(&devb)});
    probe_check(&tally, yes(call(nvnp_nvnDeviceInitialize, {A(&dev), A(&devb)})),
                "  FAIL: DeviceInitialize");
    // -1 is not a version the check accepts, so a query that writes nothing to its output is
    // caught too.
    int32_t major = -1, minor = -1;
    call(nvnp_nvnDeviceGetInteger, {A(&dev), 0, A(&major)});
    call(nvnp_nvnDeviceGetInteger, {A(&dev), 1, A(&minor)});
    probe_check(&tally, major == 55 && minor >= 15, "  FAIL: device ABI %d.%d", major, minor);

    pmem = (uint8_t *)mem_kernel_alloc(PMEM_SIZE, 4096);
    gmem = (uint8_t *)mem_kernel_alloc(GMEM_SIZE, 4096);
    probe_check(&tally,
                yes(make_pool(&pool, pmem, PMEM_SIZE, NVN_POOL_CPU_CACHED | NVN_POOL_GPU_CACHED)),
                "  FAIL: CPU-visible pool");
    const pool_t *P = rec<pool_t>(&pool);
    probe_check(&tally,
                P->magic == NVN_TAG_MEMORY_POOL && P->mem == A(pmem) && P->size == PMEM_SIZE,
                "  FAIL: pool fields");
    probe_check(&tally,
                call(nvnp_nvnMemoryPoolGetFlags, {A(&pool)}) ==
                    (NVN_POOL_CPU_CACHED | NVN_POOL_GPU_CACHED),
                "  FAIL: pool flags");
    // For a CPU-visible pool the CPU pointer, the GPU address and the game's own storage are all
    // the same address. Checks further down rely on this when they read pmem directly to see what
    // a command did.
    uint64_t mapped = call(nvnp_nvnMemoryPoolMap, {A(&pool)});
    probe_check(&tally,
                mapped == A(pmem) &&
                    call(nvnp_nvnMemoryPoolGetBufferAddress, {A(&pool)}) == A(pmem),
                "  FAIL: pool map and address are the guest storage");
    probe_check(&tally, call(nvnp_nvnMemoryPoolGetSize, {A(&pool)}) == PMEM_SIZE,
                "  FAIL: pool size");
    // The second range starts inside the pool, but 0x3FFF8 + 16 is 0x40008, 8 bytes past the end.
    // A lookup has to hold the whole range, not just its first byte.
    probe_check(&tally,
                nvn_pool_find(A(pmem) + 0x100, 0x200) == P && !nvn_pool_find(A(pmem) + 0x3FFF8, 16),
                "  FAIL: pool index");
    n_objects += 6;

    probe_check(&tally, no(make_pool(&bad, NULL, 0x10000, NVN_POOL_CPU_CACHED)),
                "  FAIL: a pool without storage is refused");
    probe_check(&tally, no(make_pool(&bad, gmem, GMEM_SIZE, NVN_POOL_PHYSICAL | NVN_POOL_VIRTUAL)),
                "  FAIL: PHYSICAL | VIRTUAL is refused");
    probe_check(&tally,
                no(make_pool(&bad, gmem, 0x1800, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS)),
                "  FAIL: a physical pool of 0x1800 bytes is refused");
    n_objects += 3;

    probe_check(&tally,
                yes(make_pool(&gpool, gmem, GMEM_SIZE,
                              NVN_POOL_PHYSICAL | NVN_POOL_GPU_CACHED | NVN_POOL_CPU_NO_ACCESS)),
                "  FAIL: physical pool");
    const pool_t *G = rec<pool_t>(&gpool);
    // A physical pool has two addresses: mem in the GPU window, which commands use, and game_mem,
    // the storage the game supplied. Taking one for the other would break the buffer checks on
    // gpool.
    probe_check(&tally, nvn_in_gpu_window(G->mem) && G->game_mem == A(gmem) && G->span == GMEM_SIZE,
                "  FAIL: physical pool placed in the GPU window");
    probe_check(&tally, call(nvnp_nvnMemoryPoolMap, {A(&gpool)}) == 0,
                "  FAIL: a CPU_NO_ACCESS pool has no CPU view");
    probe_check(&tally, call(nvnp_nvnMemoryPoolGetBufferAddress, {A(&gpool)}) == G->mem,
                "  FAIL: GPU address of the physical pool");
    // The same missing storage that was refused for the CPU-cached pool is accepted here, because
    // a virtual pool gets its memory through mapping requests.
    probe_check(&tally,
                yes(make_pool(&vpool, NULL, PMEM_SIZE, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS)),
                "  FAIL: virtual pool");
    map_requests();
    n_objects += 9;

    const pool_t *V = rec<pool_t>(&vpool);
    // Taken before the pool is finalized, since finalizing changes V->mem: the next check wants it
    // outside the GPU window.
    uint64_t window = V->mem;
    call(nvnp_nvnMemoryPoolFinalize, {A(&vpool)});
    probe_check(&tally, V->magic == 0 && !nvn_in_gpu_window(V->mem),
                "  FAIL: virtual pool finalized");
    // The new pool has the size of the freed one and no other pool is made in between, so the
    // allocator is expected to hand out the same range again. A pool made between the two calls
    // could upset this check.
    probe_check(&tally, yes(make_pool(&vpool, NULL, PMEM_SIZE, 0x201)) && V->mem == window,
                "  FAIL: the freed window range is reused");
    call(nvnp_nvnMemoryPoolFinalize, {A(&vpool)});
    n_objects += 2;
}

// --- buffers -----------------------------------------------------------------------------------

static uint64_t buffer_at(NVNbuffer *b, NVNmemoryPool *p, uint64_t offset, uint64_t size)
{
    // Sets only the storage, so the builder's device and defaults must already be in place;
    // probe_buffers sees to that once for all its buffers.
    call(nvnp_nvnBufferBuilderSetStorage, {A(&bufb), A(p), offset, size});
    return call(nvnp_nvnBufferInitialize, {A(b), A(&bufb)});
}

static void probe_buffers(void)
{
    // Needs pool and gpool from probe_device_and_pools. buf ends up finalized, while gbuf is left
    // initialised.
    call(nvnp_nvnBufferBuilderSetDevice, {A(&bufb), A(&dev)});
    call(nvnp_nvnBufferBuilderSetDefaults, {A(&bufb)});
    probe_check(&tally, yes(buffer_at(&buf, &pool, 0x100, 0x200)), "  FAIL: BufferInitialize");
    uint64_t address = call(nvnp_nvnBufferGetAddress, {A(&buf)});
    uint64_t mapped = call(nvnp_nvnBufferMap, {A(&buf)});
    probe_check(&tally, address == A(pmem) + 0x100 && mapped == A(pmem) + 0x100,
                "  FAIL: buffer address and map are pool storage + offset (%s:%d)", __FILE_NAME__,
                __LINE__);
    probe_check(&tally,
                call(nvnp_nvnBufferGetSize, {A(&buf)}) == 0x200 &&
                    call(nvnp_nvnBufferGetMemoryOffset, {A(&buf)}) == 0x100 &&
                    call(nvnp_nvnBufferGetMemoryPool, {A(&buf)}) == A(&pool),
                "  FAIL: buffer size, offset and pool");
    call(nvnp_nvnBufferFlushMappedRange, {A(&buf), 0, 0x200});
    // 0x3FF00 + 0x200 is 0x40100, which is 0x100 past the end of the pool, although the start is
    // still inside it.
    probe_check(&tally, no(buffer_at(&buf, &pool, 0x3FF00, 0x200)),
                "  FAIL: a buffer past the end of its pool is refused");
    // The refused attempt went into the same object, so buf is initialised again to give
    // BufferFinalize a live record whose magic it has to clear.
    buffer_at(&buf, &pool, 0x100, 0x200);
    call(nvnp_nvnBufferFinalize, {A(&buf)});
    probe_check(&tally, rec<buf_t>(&buf)->magic == 0, "  FAIL: BufferFinalize clears the object");
    probe_check(&tally, yes(buffer_at(&gbuf, &gpool, 0x1000, 0x400)),
                "  FAIL: buffer in a GPU-window pool");
    probe_check(&tally,
                call(nvnp_nvnBufferMap, {A(&gbuf)}) == 0 &&
                    call(nvnp_nvnBufferGetAddress, {A(&gbuf)}) == rec<pool_t>(&gpool)->mem + 0x1000,
                "  FAIL: a GPU-window buffer has no CPU view and a window address");
    n_objects += 7;
}

// --- textures ----------------------------------------------------------------------------------

static void set_tex(int format, uint32_t width, uint32_t height, uint32_t levels, uint64_t offset)
{
    // Puts the shared builder into a known state for a one-layer 2D texture in pool. It starts
    // from the defaults, so anything special, such as packaged data or a depth-stencil mode, has
    // to be set after this call.
    call(nvnp_nvnTextureBuilderSetDevice, {A(&texb), A(&dev)});
    call(nvnp_nvnTextureBuilderSetDefaults, {A(&texb)});
    call(nvnp_nvnTextureBuilderSetTarget, {A(&texb), NVN_TEXTURE_TARGET_2D});
    call(nvnp_nvnTextureBuilderSetSize2D, {A(&texb), width, height});
    call(nvnp_nvnTextureBuilderSetLevels, {A(&texb), levels});
    call(nvnp_nvnTextureBuilderSetFormat, {A(&texb), (uint64_t)format});
    call(nvnp_nvnTextureBuilderSetStorage, {A(&texb), A(&pool), offset});
}

static void probe_layout_goldens(void)
{
    // Works on the builder alone: sizes are asked for without making a texture, so offset 0 does
    // no harm to the event word that later lives there.
    for (const LayoutGolden &g : layout_goldens) {
        set_tex(g.format, g.width, g.height, g.levels, 0);
        uint64_t size = call(nvnp_nvnTextureBuilderGetStorageSize, {A(&texb)});
        probe_check(&tally, size == g.size,
                    "  FAIL: storage size of %#x %dx%d: %llu, expected %llu", g.format,
                    (int)g.width, (int)g.height, (unsigned long long)size,
                    (unsigned long long)g.size);
        probe_check(&tally, call(nvnp_nvnTextureBuilderGetStorageAlignment, {A(&texb)}) == 512,
                    "  FAIL: storage alignment");
        n_objects += 2;
    }
}

static void probe_texture_objects(void)
{
    // tex1 and tex2 stay initialised when this ends, because the recording refers to both and
    // checks its pinned copies against their serials.
    const tex_t *T1 = rec<tex_t>(&tex1);
    // The texture takes 0x9400 bytes from 0x1000 and so ends at 0xA400, clear of the next one at
    // 0x10000.
    set_tex(NVN_FORMAT_RGBA8, 40, 128, 8, 0x1000);
    probe_check(&tally, yes(call(nvnp_nvnTextureInitialize, {A(&tex1), A(&texb)})),
                "  FAIL: TextureInitialize");
    // The serial matters later: pin_of recognises a recorded copy by it, and a serial of 0 is
    // treated here as not assigned.
    probe_check(&tally,
                T1->magic == NVN_TAG_TEXTURE && T1->serial != 0 && T1->mem == A(pmem) + 0x1000 &&
                    T1->L.size == 0x9400,
                "  FAIL: texture fields");
    probe_check(&tally,
                call(nvnp_nvnTextureGetWidth, {A(&tex1)}) == 40 &&
                    call(nvnp_nvnTextureGetHeight, {A(&tex1)}) == 128 &&
                    call(nvnp_nvnTextureGetDepth, {A(&tex1)}) == 1 &&
                    call(nvnp_nvnTextureGetStorageSize, {A(&tex1)}) == 0x9400,
                "  FAIL: texture queries");
    probe_check(&tally,
                call(nvnp_nvnTextureGetStorageClass, {A(&tex1)}) ==
                    call(nvnp_nvnTextureBuilderGetStorageClass, {A(&texb)}),
                "  FAIL: storage class");
    tex_t live;
    // The lookup goes by storage address and fills in a copy of the record. The serial shows that
    // it found tex1 and not another texture that once lay there.
    probe_check(&tally, nvn_tex_live_at(A(pmem) + 0x1000, &live) && live.serial == T1->serial,
                "  FAIL: the live texture table resolves the storage");

    // Ends at 0x10000 + 0xE000, which is 0x1E000, below the packaged texture at 0x20000.
    set_tex(NVN_FORMAT_RGBA_DXT5_SRGB, 160, 160, 8, 0x10000);
    probe_check(&tally, yes(call(nvnp_nvnTextureInitialize, {A(&tex2), A(&texb)})),
                "  FAIL: BC3 texture");
    probe_check(&tally, call(nvnp_nvnTextureGetStorageSize, {A(&tex2)}) == 0xE000,
                "  FAIL: BC3 160x160 storage size");
    call(nvnp_nvnTextureBuilderSetDepthStencilMode, {A(&texb), 1});
    probe_check(&tally, call(nvnp_nvnTextureBuilderGetDepthStencilMode, {A(&texb)}) == 1,
                "  FAIL: builder depth-stencil mode is read back");
    call(nvnp_nvnTextureBuilderSetDepthStencilMode, {A(&texb), 0});
    // The mode is written straight into the record, so this tests the getter alone. It is put back
    // to 0 because tex2 serves later as a depth target and copy destination.
    rec<tex_t>(&tex2)->d.dsmode = 1;
    uint64_t mode = call(nvnp_nvnTextureGetDepthStencilMode, {A(&tex2)});
    rec<tex_t>(&tex2)->d.dsmode = 0;
    probe_check(&tally, mode == 1, "  FAIL: texture depth-stencil mode is read back");
    probe_check(&tally,
                yes(call(nvnp_nvnTextureCompare, {A(&tex1), A(&tex1)})) &&
                    no(call(nvnp_nvnTextureCompare, {A(&tex1), A(&tex2)})),
                "  FAIL: TextureCompare");
}

static void probe_packaged_texture(void)
{
    set_tex(NVN_FORMAT_RGBA8, 4, 4, 1, 0x20000);
    uint64_t size = call(nvnp_nvnTextureBuilderGetStorageSize, {A(&texb)});
    // The source array holds PKG_SIZE bytes, so a texture that needed more would have its data
    // read from beyond the array.
    probe_check(&tally, size >= 1 && size <= PKG_SIZE, "  FAIL: packaged texture size %llu",
                (unsigned long long)size);
    // The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so
    // a copy shifted by less than that does not compare equal.
    for (int i = 0; i < PKG_SIZE; i++)
        pkg[i] = (uint8_t)(7 * i + 3);
    // Comes after set_tex, which resets the builder, and before TextureInitialize, which does the
    // copying into pool storage.
    call(nvnp_nvnTextureBuilderSetPackagedTextureData, {A(&texb), A(pkg)});
    probe_check(&tally, call(nvnp_nvnTextureBuilderGetPackagedTextureData, {A(&texb)}) == A(pkg),
                "  FAIL: packaged data pointer");
    probe_check(&tally, yes(call(nvnp_nvnTextureInitialize, {A(&tex3), A(&texb)})),
                "  FAIL: packaged texture");
    // A failed check does not stop the probe, so the length is limited once more here to keep the
    // comparison inside pkg.
    size_t n = size <= PKG_SIZE ? (size_t)size : (size_t)PKG_SIZE;
    probe_check(&tally, memcmp(pmem + 0x20000, pkg, n) == 0,
                "  FAIL: packaged data copied into the pool storage");
}

static void probe_views(void)
{
    call(nvnp_nvnTextureViewSetDefaults, {A(&view)});
    call(nvnp_nvnTextureViewSetLevels, {A(&view), 1, 3});
    call(nvnp_nvnTextureViewSetLayers, {A(&view), 2, 4});
    int32_t min = 0, n = 0;
    uint64_t set = call(nvnp_nvnTextureViewGetLayers, {A(&view), A(&min), A(&n)});
    probe_check(&tally, yes(set) && min == 2 && n == 4, "  FAIL: view layers");
    // The layers go back to the first one, so the offset asked for next comes from the level
    // alone. 40 RGBA8 pixels take 160 bytes, 192 when rounded up to the 64-byte width of a tiling
    // block, and 192 times 128 rows is the 0x6000 that level 1 starts at.
    call(nvnp_nvnTextureViewSetLayers, {A(&view), 0, 1});
    probe_check(&tally, call(nvnp_nvnTextureGetViewOffset, {A(&tex1), A(&view)}) == 0x6000,
                "  FAIL: offset of level 1 of the RGBA8 40x128 texture");
    probe_check(&tally, call(nvnp_nvnTextureGetViewOffset, {A(&tex1), 0}) == 0,
                "  FAIL: no view, no offset");

    call(nvnp_nvnTextureViewSetDefaults, {A(&sview)});
    // Starting from -1 separates a getter that writes 0 from one that writes nothing. For a
    // default view it has to do both: return false and still store 0.
    int32_t mode = -1;
    set = call(nvnp_nvnTextureViewGetDepthStencilMode, {A(&sview), A(&mode)});
    probe_check(&tally, no(set) && mode == 0, "  FAIL: default view depth-stencil mode");
    probe_check(&tally, no(call(nvnp_nvnTextureViewCompare, {A(&sview), A(&view)})),
                "  FAIL: views with other levels compare unequal");
    call(nvnp_nvnTextureViewSetDefaults, {A(&sview2)});
    call(nvnp_nvnTextureViewSetDepthStencilMode, {A(&sview), 1});
    mode = -1;
    set = call(nvnp_nvnTextureViewGetDepthStencilMode, {A(&sview), A(&mode)});
    probe_check(&tally, yes(set) && mode == 1, "  FAIL: view depth-stencil mode STENCIL");
    probe_check(&tally, no(call(nvnp_nvnTextureViewCompare, {A(&sview), A(&sview2)})),
                "  FAIL: a STENCIL view differs from a default one");
    // Until this call the two views differ only in the mode, so the pair of comparisons shows that
    // the mode takes part in equality and that nothing else does here.
    call(nvnp_nvnTextureViewSetDepthStencilMode, {A(&sview2), 1});
    probe_check(&tally, yes(call(nvnp_nvnTextureViewCompare, {A(&sview), A(&sview2)})),
                "  FAIL: two STENCIL views compare equal");
    // Looks at the packed form itself: of the first byte, bits 5 and 6 must be set and bits 0 and
    // 7 clear, while bits 1 to 4 are not examined. A change in the layout of the view's bit fields
    // shows up here.
    probe_check(&tally, (*(const uint8_t *)&sview & 0xE1) == 0x60, "  FAIL: STENCIL view bits");
}

static void probe_textures(void)
{
    // The order matters after this: the views are measured on tex1, and only tex3 is finalized at
    // the end.
    probe_layout_goldens();
    probe_texture_objects();
    probe_packaged_texture();
    probe_views();
    probe_check(&tally, yes(call(nvnp_nvnTexturePoolInitialize, {A(&tp), A(&pool), 0x30000, 16})),
                "  FAIL: texture pool");
    call(nvnp_nvnTexturePoolRegisterTexture, {A(&tp), 3, A(&tex1), 0});
    call(nvnp_nvnTextureFinalize, {A(&tex3)});
    tex_t live;
    // Finalizing must also take the texture out of the live table. The pixel bytes are still in
    // the pool, so a lookup that went by memory alone would go on finding it.
    probe_check(&tally, rec<tex_t>(&tex3)->magic == 0 && !nvn_tex_live_at(A(pmem) + 0x20000, &live),
                "  FAIL: TextureFinalize");
    n_objects += 15;
}

// --- samplers ----------------------------------------------------------------------------------

static void probe_samplers(void)
{
    static const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    call(nvnp_nvnSamplerBuilderSetDevice, {A(&sampb), A(&dev)});
    call(nvnp_nvnSamplerBuilderSetDefaults, {A(&sampb)});
    // 99 is none of the expected defaults, so an output that the getter leaves unwritten fails the
    // check.
    int32_t min = 99, mag = 99, s = 99, t = 99, r = 99;
    call(nvnp_nvnSamplerBuilderGetMinMagFilter, {A(&sampb), A(&min), A(&mag)});
    call(nvnp_nvnSamplerBuilderGetWrapMode, {A(&sampb), A(&s), A(&t), A(&r)});
    probe_check(&tally, min == 4 && mag == 1 && s == 1 && t == 1 && r == 1,
                "  FAIL: sampler defaults are the GL ones");

    // Both filters are moved away from the defaults just read, and the three wrap modes differ
    // from one another, so a setting that was dropped or stored under the wrong axis shows in the
    // record.
    call(nvnp_nvnSamplerBuilderSetMinMagFilter, {A(&sampb), 5, 0});
    call(nvnp_nvnSamplerBuilderSetWrapMode, {A(&sampb), 0, 2, 1});
    call(nvnp_nvnSamplerBuilderSetLodClamp, {A(&sampb)}, {0.5f, 7.0f});
    call(nvnp_nvnSamplerBuilderSetLodBias, {A(&sampb)}, {-1.5f});
    call(nvnp_nvnSamplerBuilderSetMaxAnisotropy, {A(&sampb)}, {4.0f});
    call(nvnp_nvnSamplerBuilderSetBorderColor, {A(&sampb), A(border)});
    call(nvnp_nvnSamplerBuilderSetReductionFilter, {A(&sampb), 1});
    probe_check(&tally, yes(call(nvnp_nvnSamplerInitialize, {A(&samp), A(&sampb)})),
                "  FAIL: SamplerInitialize");
    const samp_t *S = rec<samp_t>(&samp);
    probe_check(&tally,
                S->magic == NVN_TAG_SAMPLER && S->p.minf == 5 && S->p.magf == 0 && S->p.ws == 0 &&
                    S->p.wt == 2 && S->p.wr == 1,
                "  FAIL: sampler filters and wrap modes");
    // Exact comparison is right: the floats are only carried from register to record, with no
    // arithmetic that could round them.
    probe_check(&tally,
                S->p.lod_min == 0.5f && S->p.lod_max == 7.0f && S->p.lod_bias == -1.5f &&
                    S->p.aniso == 4.0f && memcmp(S->p.border, border, sizeof border) == 0,
                "  FAIL: sampler LOD, anisotropy and border");
    probe_check(&tally,
                call(nvnp_nvnSamplerGetReductionFilter, {A(&samp)}) == 1 &&
                    call(nvnp_nvnSamplerBuilderGetReductionFilter, {A(&sampb)}) == 1,
                "  FAIL: reduction filter");
    probe_check(&tally, yes(call(nvnp_nvnSamplerPoolInitialize, {A(&sp), A(&pool), 0x31000, 8})),
                "  FAIL: sampler pool");
    call(nvnp_nvnSamplerPoolRegisterSampler, {A(&sp), 2, A(&samp)});
    call(nvnp_nvnSamplerFinalize, {A(&samp)});
    probe_check(&tally, S->magic == 0, "  FAIL: SamplerFinalize");
    // The sampler is made again from the same builder, which SamplerFinalize does not touch, so
    // samp is live when the group ends.
    call(nvnp_nvnSamplerInitialize, {A(&samp), A(&sampb)});
    n_objects += 6;
}

// --- sync objects, events, queue and window ----------------------------------------------------

static void probe_sync(void)
{
    probe_check(&tally, yes(call(nvnp_nvnSyncInitialize, {A(&syncs), A(&dev)})),
                "  FAIL: SyncInitialize");
    // With no fence attached there is nothing to wait for, and the wait has to report the timeout
    // and not success.
    probe_check(&tally, call(nvnp_nvnSyncWait, {A(&syncs), 1000}) == SYNC_TIMEOUT_EXPIRED,
                "  FAIL: a sync never fenced times out at once");
    call(nvnp_nvnSyncInitialize, {A(&sync_future), A(&dev)});
    sync_t *F = rec<sync_t>(&sync_future);
    // Forges a sync that waits for a fence 100 submissions ahead. Nothing is submitted meanwhile,
    // so a wait that returned anything but a timeout would have compared the values wrongly.
    F->fenced = 1;
    F->fence = nvn_fence_last() + 100;
    probe_check(&tally, call(nvnp_nvnSyncWait, {A(&sync_future), 1000000}) == SYNC_TIMEOUT_EXPIRED,
                "  FAIL: a fence value that was never submitted is never reached");
    call(nvnp_nvnSyncFinalize, {A(&sync_future)});
    probe_check(&tally, F->magic == 0, "  FAIL: SyncFinalize");
}

static void probe_events(void)
{
    call(nvnp_nvnEventBuilderSetDefaults, {A(&evb)});
    // Offset 0 makes the first four bytes of pmem the event's value word. Later code reads and
    // clears the event through pmem because of this.
    call(nvnp_nvnEventBuilderSetStorage, {A(&evb), A(&pool), 0});
    probe_check(&tally, yes(call(nvnp_nvnEventInitialize, {A(&ev), A(&evb)})),
                "  FAIL: EventInitialize");
    probe_check(&tally, rec<ev_t>(&ev)->val == A(pmem),
                "  FAIL: the event value lives in pool storage");
    probe_check(&tally, call(nvnp_nvnEventGetValue, {A(&ev)}) == 0, "  FAIL: a new event reads 0");
    call(nvnp_nvnEventSignal, {A(&ev), NVN_EVENT_SIGNAL_MODE_WRITE, 7});
    uint32_t word;
    // Read from memory as well as through the getter, so a value kept only inside the event object
    // would not pass. WRITE stores 7, then ADD 3 makes it 10.
    memcpy(&word, pmem, sizeof word);
    probe_check(&tally, call(nvnp_nvnEventGetValue, {A(&ev)}) == 7 && word == 7,
                "  FAIL: EventSignal WRITE");
    call(nvnp_nvnEventSignal, {A(&ev), NVN_EVENT_SIGNAL_MODE_ADD, 3});
    probe_check(&tally, call(nvnp_nvnEventGetValue, {A(&ev)}) == 10, "  FAIL: EventSignal ADD");
    // Leaves the word at 0 again, so the recording that follows starts with a cleared event.
    call(nvnp_nvnEventSignal, {A(&ev), NVN_EVENT_SIGNAL_MODE_WRITE, 0});
    call(nvnp_nvnEventBuilderSetStorage, {A(&evb), A(&gpool), 0});
    probe_check(&tally, no(call(nvnp_nvnEventInitialize, {A(&ev2), A(&evb)})),
                "  FAIL: an event in a GPU-window pool is refused");
    call(nvnp_nvnEventFinalize, {A(&ev2)});
}

static void probe_queue_and_window(void)
{
    call(nvnp_nvnQueueBuilderSetDevice, {A(&queueb), A(&dev)});
    call(nvnp_nvnQueueBuilderSetDefaults, {A(&queueb)});
    probe_check(&tally, call(nvnp_nvnQueueBuilderGetQueueMemorySize, {A(&queueb)}) == 0x54000,
                "  FAIL: queue memory size");
    probe_check(&tally, yes(call(nvnp_nvnQueueInitialize, {A(&queue), A(&queueb)})),
                "  FAIL: QueueInitialize");

    // A window that was never initialised, filled with test data so that a change shows.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Fills the window one 8-byte word at a time, so it counts on the object's size being a
    // multiple of 8.
    for (size_t i = 0; i < sizeof win; i += 8) {
        uint64_t word = xorshift64(&state);
        memcpy((uint8_t *)&win + i, &word, sizeof word);
    }
    NVNwindow before = win;
    call(nvnp_nvnWindowFinalize, {A(&win)});
    probe_check(&tally, memcmp(&before, &win, sizeof win) == 0,
                "  FAIL: WindowFinalize is a no-op");
}

static void probe_sync_events(void)
{
    probe_sync();
    probe_events();
    probe_queue_and_window();
    n_objects += 11;
}

// --- command recording -------------------------------------------------------------------------

static const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
static const uint8_t ub_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static const int32_t thresholds[4] = {1, 2, 3, 4};
// The fields are the offsets x, y, z, then width, height, depth. Nearly every number is different,
// so a field that lands in the wrong place is seen: region_a has width 4 and height 5, region_b
// width 9.
static const NVNcopyRegion region_a = {1, 2, 3, 4, 5, 1}, region_b = {6, 7, 8, 9, 10, 1};
static const float viewports[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
// Stride and divisor of each stream.
static const vs_st streams[2] = {{16, 0}, {32, 1}};
// These addresses, like the other small ones in the full recording, point at nothing. That
// recording is walked but not submitted, so they are only compared and not followed.
static const NVNbufferRange ranges[2] = {{0x1000, 0x100}, {0x2000, 0x200}};
static const uint8_t blend[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static const uint8_t polygon[4] = {9, 10, 11, 12};
static const uint32_t attribs[2] = {0x11223344, 0x55667788};
// Needs static storage: the deferred bind keeps the address of this array in its record, and
// parse_all compares it long after the call has returned.
static const uint64_t handles[3] = {0x300005, 0x400006, 0x500007};
// Each byte's low digit is its offset, so a copy that starts or ends one byte off can be seen at
// once.
static const uint8_t d1[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
static const uint8_t d2[8] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

// The command-buffer set-up of every recording.
static void begin(NVNcommandBuffer *c, const uint8_t *ctl, uint64_t command_offset)
{
    // Memory has to be added before BeginRecording. Command memory is a range of pool, while
    // control memory is a plain host block. Adding a control block used before also retires the
    // handles that were recorded in it.
    probe_check(&tally, yes(call(nvnp_nvnCommandBufferInitialize, {A(c), A(&dev)})),
                "  FAIL: CommandBufferInitialize");
    call(nvnp_nvnCommandBufferAddCommandMemory, {A(c), A(&pool), command_offset, CMD_MEM_SIZE});
    call(nvnp_nvnCommandBufferAddControlMemory, {A(c), A(ctl), CTL_SIZE});
    call(nvnp_nvnCommandBufferBeginRecording, {A(c)});
}

// Calls the entry with cmd as its first argument.
static void on_cmd(GuestFn fn, std::initializer_list<uint64_t> args,
                   std::initializer_list<float> f = {})
{
    // The command buffer takes x0, which leaves x1 to x7: at most seven further arguments, and any
    // beyond that are dropped. The longest calls here, the indexed draw and the texture copy, use
    // all seven.
    uint64_t x[8] = {A(&cmd)};
    size_t n = 1;
    for (uint64_t a : args)
        if (n < 8)
            x[n++] = a;
    call_n(fn, x, n, f.begin(), f.size());
}

// A recording call on cmd that is expected to append op.
static void record(uint32_t op, GuestFn fn, std::initializer_list<uint64_t> args,
                   std::initializer_list<float> f = {})
{
    // The expected list and the stream grow together, so the order of the record calls is the
    // order parse_all demands. A call that appends nothing, or appends two ops, shifts everything
    // behind it and is reported at that point.
    on_cmd(fn, args, f);
    if (nexpect < EXPECT_MAX)
        expect[nexpect++] = op;
}

static void record_state_and_bindings(void)
{
    const uint64_t colors[1] = {A(&tex1)};
    // The third and fourth arguments after the command buffer, 2 and 0, have no field in
    // p_signal_event; the record keeps only the word's address, the mode and the value 0x55.
    record(OP_SIGNAL_EVENT, nvnp_nvnCommandBufferSignalEvent, {A(&ev), 1, 2, 0, 0x55});
    record(OP_REPORT_COUNTER, nvnp_nvnCommandBufferReportCounter, {1, 0xAABB00});
    record(OP_RESET_COUNTER, nvnp_nvnCommandBufferResetCounter, {1});
    record(OP_COPY_B2B, nvnp_nvnCommandBufferCopyBufferToBuffer, {0x1000, 0x2000, 0x40});
    // 0x3000 is the buffer, 0x100 its size, 0x10 the offset of the update and 8 its length. The
    // record stores the sum 0x3010 and has no field for the buffer size.
    record(OP_UPDATE_UB, nvnp_nvnCommandBufferUpdateUniformBuffer,
           {0x3000, 0x100, 0x10, 8, A(ub_data)});
    record(OP_SET_RT, nvnp_nvnCommandBufferSetRenderTargets, {1, A(colors), 0, A(&tex2), 0});
    record(OP_CLEAR_COLOR, nvnp_nvnCommandBufferClearColor, {2, A(rgba), 0xF});
    record(OP_CLEAR_DS, nvnp_nvnCommandBufferClearDepthStencil, {1, 5, 255}, {0.25f});
    record(OP_VIEWPORTS, nvnp_nvnCommandBufferSetViewports, {1, 2, A(viewports)});
    record(OP_SCISSOR, nvnp_nvnCommandBufferSetScissor, {1, 2, 3, 4});
    record(OP_DEPTH_RANGE, nvnp_nvnCommandBufferSetDepthRange, {}, {0.125f, 0.875f});
    record(OP_BIND_PROGRAM, nvnp_nvnCommandBufferBindProgram, {A(&prog), 3});
    // The blend state must stay ahead of the polygon state, since check_bindings takes the first
    // OP_BIND_STATE for the blend one. The same holds for the two texture binds below, immediate
    // first and deferred second.
    record(OP_BIND_STATE, nvnp_nvnCommandBufferBindBlendState, {A(blend)});
    record(OP_BIND_STATE, nvnp_nvnCommandBufferBindPolygonState, {A(polygon)});
    record(OP_BIND_VATTR, nvnp_nvnCommandBufferBindVertexAttribState, {2, A(attribs)});
    record(OP_BIND_VSTREAM, nvnp_nvnCommandBufferBindVertexStreamState, {2, A(streams)});
    record(OP_BIND_VBUF, nvnp_nvnCommandBufferBindVertexBuffers, {1, 2, A(ranges)});
    record(OP_BIND_UBO, nvnp_nvnCommandBufferBindUniformBuffer, {1, 3, 0x6000, 0x80});
    record(OP_BIND_SSBO, nvnp_nvnCommandBufferBindStorageBuffer, {5, 1, 0x7000, 0x90});
    record(OP_BIND_TEX, nvnp_nvnCommandBufferBindTexture, {1, 2, 0x300005});
    record(OP_BIND_TEX, nvnp_nvnCommandBufferBindTexturesDeferred, {0, 0, 3, A(handles)});
    record(OP_BIND_SAMP, nvnp_nvnCommandBufferBindSeparateSampler, {1, 4, 0x100000});
    record(OP_BIND_IMG, nvnp_nvnCommandBufferBindImage, {5, 1, 7});
    record(OP_STENCIL, nvnp_nvnCommandBufferSetStencilRef, {1, 9});
    record(OP_POLY_OFFSET, nvnp_nvnCommandBufferSetPolygonOffsetClamp, {}, {1.5f, 2.5f, 3.5f});
}

static void record_work_and_copies(void)
{
    // A draw without an instance count still has to be recorded with 1 instance, which the payload
    // check asks for.
    record(OP_DRAW, nvnp_nvnCommandBufferDrawArrays, {4, 0, 6});
    // The cast sign-extends the base vertex to the whole register. The entry takes its low 32
    // bits, which read as -3 again.
    record(OP_DRAW_IDX, nvnp_nvnCommandBufferDrawElementsInstanced,
           {4, 1, 12, 0x8000, (uint64_t)-3, 2, 5});
    record(OP_DISPATCH, nvnp_nvnCommandBufferDispatchCompute, {8, 4, 2});
    record(OP_BARRIER, nvnp_nvnCommandBufferBarrier, {3});
    record(OP_SET_TEX_POOL, nvnp_nvnCommandBufferSetTexturePool, {A(&tp2)});
    record(OP_SET_SAMP_POOL, nvnp_nvnCommandBufferSetSamplerPool, {A(&sp2)});
    record(OP_COPY_B2T, nvnp_nvnCommandBufferCopyBufferToTexture,
           {0x9000, A(&tex1), A(&view), A(&region_a), 0});
    record(OP_COPY_STRIDE, nvnp_nvnCommandBufferSetCopyRowStride, {256});
    record(OP_BLEND_COLOR, nvnp_nvnCommandBufferSetBlendColor, {A(rgba)});
    record(OP_ALPHA_REF, nvnp_nvnCommandBufferSetAlphaRef, {}, {0.25f});
    // A copy to a buffer uses the same payload type as a copy from one, so the destination 0xA000
    // is found in the field named src.
    record(OP_COPY_T2B, nvnp_nvnCommandBufferCopyTextureToBuffer,
           {A(&tex1), 0, A(&region_a), 0xA000, 0});
    record(OP_COPY_T2T, nvnp_nvnCommandBufferCopyTextureToTexture,
           {A(&tex1), 0, A(&region_a), A(&tex2), 0, A(&region_b), 0});
    record(OP_CLEAR_TEX, nvnp_nvnCommandBufferClearTexture,
           {A(&tex2), 0, A(&region_b), A(rgba), 0xF});
    record(OP_DEPTH_CLAMP, nvnp_nvnCommandBufferSetDepthClamp, {1});
    record(OP_RENDER_ENABLE, nvnp_nvnCommandBufferSetRenderEnable, {0});
    record(OP_RASTER_DISCARD, nvnp_nvnCommandBufferSetRasterizerDiscard, {1});
    record(OP_XFB_BIND, nvnp_nvnCommandBufferBindTransformFeedbackBuffer, {0, 0xD000, 0x180});
    // Begin and end become one op with the flag 1 or 0. The counter address each call takes is not
    // part of the record, and the begin must come first because the check goes by order.
    record(OP_XFB_ACTIVE, nvnp_nvnCommandBufferBeginTransformFeedback, {0xD180});
    record(OP_XFB_ACTIVE, nvnp_nvnCommandBufferEndTransformFeedback, {0xD0C0});
    record(OP_RENDER_COND, nvnp_nvnCommandBufferSetRenderEnableConditional, {1, 0xB000});
    record(OP_PRIM_RESTART, nvnp_nvnCommandBufferSetPrimitiveRestart, {1, 0xFFFF});
    record(OP_DRAW_IDX_IND, nvnp_nvnCommandBufferDrawElementsIndirect, {4, 2, 0x8000, 0xC000});
    record(OP_DISPATCH_IND, nvnp_nvnCommandBufferDispatchComputeIndirect, {0xC100});
    record(OP_CLEAR_BUF, nvnp_nvnCommandBufferClearBuffer, {49664, 0x40, 0xDEADBEEF});
    // A reported value is recorded as a 4-byte buffer clear at its address. The two clears are
    // told apart by address: 49664 for ClearBuffer and 49920 for this one.
    record(OP_CLEAR_BUF, nvnp_nvnCommandBufferReportValue, {0x1234, 49920});
    // These two calls use on_cmd and not record because they must not append an op. If one did,
    // the walk would find it where the Downsample copy is expected.
    on_cmd(nvnp_nvnCommandBufferSetColorReductionEnable, {1});
    on_cmd(nvnp_nvnCommandBufferSetColorReductionThresholds, {0, A(thresholds)});
    // Downsample appears in the stream as a texture copy over the full size of both textures, with
    // the linear-filter flag set.
    record(OP_COPY_T2T, nvnp_nvnCommandBufferDownsample, {A(&tex1), A(&tex2)});
}

// Records every op kind into cmd and returns the handle of the recording.
static uint64_t record_all(void)
{
    begin(&cmd, ctlmem1, 0x32000);
    call(nvnp_nvnTexturePoolInitialize, {A(&tp2), A(&pool), 0x30000, 16});
    call(nvnp_nvnSamplerPoolInitialize, {A(&sp2), A(&pool), 0x31000, 8});
    call(nvnp_nvnProgramInitialize, {A(&prog), A(&dev)});
    // probe_views left the view with layer settings of its own. It is reset and given levels 1 to
    // 3 only, which is what the buffer-to-texture check expects to find.
    call(nvnp_nvnTextureViewSetDefaults, {A(&view)});
    call(nvnp_nvnTextureViewSetLevels, {A(&view), 1, 3});
    cpu.x[30] = DISPATCH_CALLER; // the game's return address, which dispatch records keep
    record_state_and_bindings();
    record_work_and_copies();
    probe_check(&tally, yes(call(nvnp_nvnCommandBufferIsRecording, {A(&cmd)})),
                "  FAIL: IsRecording while recording");
    // The handle is the address of the sealed stream's OP_BEGIN, so parse_all can walk it as it
    // is.
    uint64_t h1 = call(nvnp_nvnCommandBufferEndRecording, {A(&cmd)});
    probe_check(&tally, no(call(nvnp_nvnCommandBufferIsRecording, {A(&cmd)})),
                "  FAIL: IsRecording after EndRecording");
    probe_check(&tally, h1 != 0 && nvn_handle_live(h1), "  FAIL: the recording handle is live");
    return h1;
}

// --- op-stream walk ----------------------------------------------------------------------------

static const op_hdr *next_record(const op_hdr *h)
{
    // Moves by the size in the header, which must have been checked before: a size of 0 would stay
    // on the same record for ever.
    return (const op_hdr *)((const uint8_t *)h + h->size);
}

template <typename T>
static const T *payload(const op_hdr *h)
{
    // The payload starts straight after the 8-byte header. The caller chooses the type from the op
    // code; nothing here compares the two.
    return (const T *)(h + 1);
}

// A texture reference in a recorded op: a host copy carrying the texture's serial, not the
// game's record.
static bool pin_of(const tex_t *pin, NVNtexture *t)
{
    // Needs the texture still initialised when the check runs, since both serials are read now. A
    // recorded null pointer gives false and is not followed.
    return pin && pin != rec<tex_t>(t) && pin->serial == rec<tex_t>(t)->serial;
}

static void check_events_and_copies(uint32_t op, const op_hdr *h)
{
    switch (op) {
    case OP_SIGNAL_EVENT: {
        const p_signal_event *p = payload<p_signal_event>(h);
        probe_check(&tally, p->val == A(pmem) && p->mode == 1 && p->value == 0x55,
                    "  FAIL: SIGNAL_EVENT payload");
        break;
    }
    case OP_REPORT_COUNTER: {
        const p_report_counter *p = payload<p_report_counter>(h);
        probe_check(&tally, p->type == 1 && p->addr == 0xAABB00, "  FAIL: REPORT_COUNTER payload");
        break;
    }
    case OP_RESET_COUNTER:
        probe_check(&tally, payload<p_reset_counter>(h)->type == 1,
                    "  FAIL: RESET_COUNTER payload");
        break;
    case OP_COPY_B2B: {
        const p_copy_b2b *p = payload<p_copy_b2b>(h);
        probe_check(&tally, p->src == 0x1000 && p->dst == 0x2000 && p->size == 0x40,
                    "  FAIL: COPY_B2B payload");
        break;
    }
    case OP_UPDATE_UB: {
        const p_update_ub *p = payload<p_update_ub>(h);
        // 0x3010 is the buffer at 0x3000 plus the update offset 0x10. The record is 8 bytes of
        // header, 16 of fixed payload and 8 of data, so 32 in all.
        probe_check(&tally,
                    p->dst == 0x3010 && p->size == 8 && h->size == 32 &&
                        memcmp(p->data, ub_data, sizeof ub_data) == 0,
                    "  FAIL: UPDATE_UB payload");
        break;
    }
    case OP_COPY_B2T: {
        const p_copy_b2t *p = payload<p_copy_b2t>(h);
        probe_check(&tally,
                    p->src == 0x9000 && pin_of(p->tex, &tex1) && p->has_view &&
                        p->view.set_levels && p->view.base_level == 1 && p->r.xoffset == 1 &&
                        p->r.width == 4 && p->r.height == 5,
                    "  FAIL: COPY_B2T payload");
        break;
    }
    case OP_COPY_T2B: {
        const p_copy_b2t *p = payload<p_copy_b2t>(h);
        probe_check(&tally,
                    p->src == 0xA000 && pin_of(p->tex, &tex1) && !p->has_view && p->r.width == 4,
                    "  FAIL: COPY_T2B payload");
        break;
    }
    case OP_COPY_T2T: {
        const p_copy_t2t *p = payload<p_copy_t2t>(h);
        bool textures = pin_of(p->src, &tex1) && pin_of(p->dst, &tex2);
        // The op occurs twice and the flag tells which call made it. Downsample must have filled
        // in the whole extent of both textures, 40x128 and 160x160, while the plain copy keeps the
        // widths 4 and 9 of the given regions.
        if (p->flags == NVN_COPY_FLAGS_LINEAR_FILTER_BIT)
            probe_check(&tally,
                        textures && !p->has_sv && !p->has_dv && p->sr.width == 40 &&
                            p->sr.height == 128 && p->sr.depth == 1 && p->dr.width == 160 &&
                            p->dr.height == 160,
                        "  FAIL: Downsample payload");
        else
            probe_check(&tally, textures && p->sr.width == 4 && p->dr.width == 9,
                        "  FAIL: COPY_T2T payload");
        break;
    }
    case OP_CLEAR_TEX: {
        const p_clear_tex *p = payload<p_clear_tex>(h);
        probe_check(&tally,
                    pin_of(p->tex, &tex2) && !p->is_uint && p->mask == 15 && p->c.f[1] == 0.2f &&
                        p->r.xoffset == 6,
                    "  FAIL: CLEAR_TEX payload");
        break;
    }
    case OP_CLEAR_BUF: {
        const p_clear_buf *p = payload<p_clear_buf>(h);
        bool holds = p->addr == 49920
                         ? p->size == 4 && p->value == 0x1234
                         : p->addr == 49664 && p->size == 0x40 && p->value == 0xDEADBEEF;
        probe_check(&tally, holds, "  FAIL: CLEAR_BUF payload (ClearBuffer, ReportValue)");
        break;
    }
    default:
        // End of the chain of checkers. An op that none of the switches knows fails here, so a new
        // op needs a case in one of them as well as a call that records it.
        probe_check(&tally, false, "  FAIL: unexpected op %s", nvn_op_name(op));
    }
}

static void check_targets_and_viewports(uint32_t op, const op_hdr *h)
{
    switch (op) {
    case OP_SET_RT: {
        const p_set_rt *p = payload<p_set_rt>(h);
        probe_check(&tally,
                    p->n == 1 && pin_of(p->color[0], &tex1) && pin_of(p->depth, &tex2) &&
                        !p->has_cview[0] && !p->has_dview,
                    "  FAIL: SET_RT payload: textures are pinned host copies");
        break;
    }
    case OP_CLEAR_COLOR: {
        const p_clear_color *p = payload<p_clear_color>(h);
        float c[4]; // a float clear carries the colour's bit patterns
        memcpy(c, p->rgba, sizeof c);
        probe_check(&tally, p->index == 2 && p->mask == 15 && c[0] == 0.1f && c[3] == 0.4f,
                    "  FAIL: CLEAR_COLOR payload");
        break;
    }
    case OP_CLEAR_DS: {
        const p_clear_ds *p = payload<p_clear_ds>(h);
        probe_check(&tally,
                    p->depth == 0.25f && p->depth_mask == 1 && p->stencil == 5 &&
                        p->stencil_mask == 255,
                    "  FAIL: CLEAR_DS payload");
        break;
    }
    case OP_VIEWPORTS: {
        const p_viewports *p = payload<p_viewports>(h);
        // Row 0 of the array is viewport 1, because first is 1. Each input row has four floats and
        // each recorded row six, so a writer using the wrong row length would put the 5 in the
        // wrong place.
        probe_check(&tally,
                    p->first == 1 && p->n == 2 && p->v[0][0] == 1 && p->v[0][3] == 4 &&
                        p->v[1][0] == 5 && p->v[1][3] == 8,
                    "  FAIL: VIEWPORTS payload");
        break;
    }
    case OP_SCISSOR: {
        const p_scissor *p = payload<p_scissor>(h);
        probe_check(&tally, p->x == 1 && p->y == 2 && p->w == 3 && p->h == 4,
                    "  FAIL: SCISSOR payload");
        break;
    }
    case OP_DEPTH_RANGE: {
        const p_depth_range *p = payload<p_depth_range>(h);
        probe_check(&tally, p->n == 0.125f && p->f == 0.875f, "  FAIL: DEPTH_RANGE payload");
        break;
    }
    case OP_STENCIL: {
        const p_stencil *p = payload<p_stencil>(h);
        probe_check(&tally, p->face == 1 && p->ref == 9 && p->which == 2,
                    "  FAIL: STENCIL payload");
        break;
    }
    case OP_POLY_OFFSET: {
        const p_poly_offset *p = payload<p_poly_offset>(h);
        probe_check(&tally, p->factor == 1.5f && p->units == 2.5f && p->clamp == 3.5f,
                    "  FAIL: POLY_OFFSET payload");
        break;
    }
    case OP_BLEND_COLOR:
        probe_check(&tally, payload<p_blend_color>(h)->rgba[2] == 0.3f,
                    "  FAIL: BLEND_COLOR payload");
        break;
    case OP_ALPHA_REF:
        probe_check(&tally, payload<p_alpha_ref>(h)->ref == 0.25f, "  FAIL: ALPHA_REF payload");
        break;
    default:
        check_events_and_copies(op, h);
    }
}

static void check_bindings(uint32_t op, const op_hdr *h)
{
    switch (op) {
    case OP_BIND_PROGRAM: {
        const p_bind_program *p = payload<p_bind_program>(h);
        probe_check(&tally, p->prog == A(&prog) && p->stages == 3, "  FAIL: BIND_PROGRAM payload");
        break;
    }
    case OP_BIND_STATE: {
        const p_bind_state *p = payload<p_bind_state>(h);
        // seen was already raised for this record, so 1 means the first of the two, the blend
        // state. Swapping the two calls in the recording would fail both branches.
        if (seen[op] == 1)
            probe_check(&tally, p->kind == 0 && p->bytes[0] == 1 && p->bytes[7] == 8,
                        "  FAIL: BIND_STATE blend payload");
        else
            probe_check(&tally, p->kind == 4 && p->bytes[0] == 9 && p->bytes[3] == 12,
                        "  FAIL: BIND_STATE polygon payload");
        break;
    }
    case OP_BIND_VATTR: {
        const p_bind_vattr *p = payload<p_bind_vattr>(h);
        probe_check(&tally,
                    p->first == 0 && p->n == 2 && p->st[0] == 0x11223344 && p->st[1] == 0x55667788,
                    "  FAIL: BIND_VATTR payload");
        break;
    }
    case OP_BIND_VSTREAM: {
        const p_bind_vstream *p = payload<p_bind_vstream>(h);
        probe_check(&tally,
                    p->n == 2 && p->st[0].stride == 16 && p->st[1].stride == 32 &&
                        p->st[1].divisor == 1,
                    "  FAIL: BIND_VSTREAM payload");
        break;
    }
    case OP_BIND_VBUF: {
        const p_bind_vbuf *p = payload<p_bind_vbuf>(h);
        probe_check(&tally,
                    p->first == 1 && p->n == 2 && p->r[0].address == 0x1000 &&
                        p->r[1].size == 0x200,
                    "  FAIL: BIND_VBUF payload");
        break;
    }
    case OP_BIND_UBO: {
        const p_bind_buf *p = payload<p_bind_buf>(h);
        probe_check(&tally, p->stage == 1 && p->index == 3 && p->addr == 0x6000 && p->size == 0x80,
                    "  FAIL: BIND_UBO payload");
        break;
    }
    case OP_BIND_SSBO: {
        const p_bind_buf *p = payload<p_bind_buf>(h);
        probe_check(&tally, p->stage == 5 && p->index == 1 && p->addr == 0x7000 && p->size == 0x90,
                    "  FAIL: BIND_SSBO payload");
        break;
    }
    case OP_BIND_TEX: {
        const p_bind_handles *p = payload<p_bind_handles>(h);
        // The immediate bind has src 0 and its single handle in the record. The deferred one
        // carries the game's array address and also the three handles as they were read while
        // recording.
        if (seen[op] == 1)
            probe_check(&tally,
                        p->stage == 1 && p->first == 2 && p->n == 1 && p->h[0] == 0x300005 &&
                            p->src == 0,
                        "  FAIL: BIND_TEX immediate payload");
        else
            probe_check(&tally,
                        p->stage == 0 && p->first == 0 && p->n == 3 && p->src == A(handles) &&
                            p->h[2] == 0x500007,
                        "  FAIL: BIND_TEX deferred payload keeps the game's array pointer");
        break;
    }
    case OP_BIND_SAMP: {
        const p_bind_handles *p = payload<p_bind_handles>(h);
        probe_check(&tally, p->first == 4 && p->n == 1 && p->h[0] == 0x100000,
                    "  FAIL: BIND_SAMP payload");
        break;
    }
    case OP_BIND_IMG: {
        const p_bind_handles *p = payload<p_bind_handles>(h);
        probe_check(&tally, p->stage == 5 && p->first == 1 && p->n == 1 && p->h[0] == 7,
                    "  FAIL: BIND_IMG payload");
        break;
    }
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL:
        probe_check(&tally, payload<p_set_pool>(h)->pool != 0, "  FAIL: SET_*_POOL payload");
        break;
    default:
        check_targets_and_viewports(op, h);
    }
}

static void check_payload(uint32_t op, const op_hdr *h)
{
    // The checkers form a chain: what this switch does not know goes to check_bindings, then to
    // check_targets_and_viewports, then to check_events_and_copies, whose default is a failure.
    // Each op has its case in just one of them.
    switch (op) {
    case OP_DRAW: {
        const p_draw *p = payload<p_draw>(h);
        probe_check(&tally, p->prim == 4 && p->first == 0 && p->count == 6 && p->instances == 1,
                    "  FAIL: DRAW payload");
        break;
    }
    case OP_DRAW_IDX: {
        const p_draw_idx *p = payload<p_draw_idx>(h);
        probe_check(&tally,
                    p->itype == 1 && p->count == 12 && p->base_vertex == -3 &&
                        p->base_instance == 2 && p->instances == 5 && p->ibuf == 0x8000,
                    "  FAIL: DRAW_IDX payload");
        break;
    }
    case OP_DRAW_IDX_IND: {
        const p_draw_idx_ind *p = payload<p_draw_idx_ind>(h);
        probe_check(&tally, p->prim == 4 && p->itype == 2 && p->ibuf == 0x8000 && p->ind == 0xC000,
                    "  FAIL: DRAW_IDX_IND payload");
        break;
    }
    case OP_DISPATCH: {
        const p_dispatch *p = payload<p_dispatch>(h);
        probe_check(&tally, p->x == 8 && p->y == 4 && p->z == 2 && p->caller == DISPATCH_CALLER,
                    "  FAIL: DISPATCH payload");
        break;
    }
    case OP_DISPATCH_IND:
        probe_check(&tally, payload<p_dispatch_ind>(h)->ind == 0xC100,
                    "  FAIL: DISPATCH_IND payload");
        break;
    case OP_BARRIER:
        probe_check(&tally, payload<p_barrier>(h)->bits == 3, "  FAIL: BARRIER payload");
        break;
    case OP_COPY_STRIDE:
        probe_check(&tally, payload<p_copy_stride>(h)->stride == 256,
                    "  FAIL: COPY_STRIDE payload");
        break;
    case OP_DEPTH_CLAMP:
        probe_check(&tally, payload<p_flag>(h)->value == 1, "  FAIL: DEPTH_CLAMP payload");
        break;
    case OP_RENDER_ENABLE:
        probe_check(&tally, payload<p_flag>(h)->value == 0, "  FAIL: RENDER_ENABLE payload");
        break;
    case OP_RASTER_DISCARD:
        probe_check(&tally, payload<p_flag>(h)->value == 1, "  FAIL: RASTER_DISCARD payload");
        break;
    case OP_XFB_BIND: {
        const p_xfb_bind *p = payload<p_xfb_bind>(h);
        probe_check(&tally, p->addr == 0xD000 && p->size == 0x180, "  FAIL: XFB_BIND payload");
        break;
    }
    case OP_XFB_ACTIVE:
        // The first record comes from BeginTransformFeedback and must hold 1, the second from
        // EndTransformFeedback and must hold 0.
        probe_check(&tally, payload<p_flag>(h)->value == (seen[op] == 1 ? 1 : 0),
                    "  FAIL: XFB_ACTIVE payload");
        break;
    case OP_RENDER_COND: {
        const p_render_cond *p = payload<p_render_cond>(h);
        probe_check(&tally, p->mode == 1 && p->addr == 0xB000, "  FAIL: RENDER_COND payload");
        break;
    }
    case OP_PRIM_RESTART: {
        const p_prim_restart *p = payload<p_prim_restart>(h);
        probe_check(&tally, p->enable == 1 && p->index == 0xFFFF, "  FAIL: PRIM_RESTART payload");
        break;
    }
    default:
        check_bindings(op, h);
    }
}

static const char *op_name_or_end(int i)
{
    // Covers the case where the stream holds more ops than were expected, for which there is no
    // entry in the list to name.
    return i < nexpect ? nvn_op_name(expect[i]) : "(end)";
}

// Walks the recording H1 and checks every record against the calls that made it.
static void parse_all(uint64_t h1)
{
    const op_hdr *h = (const op_hdr *)(uintptr_t)h1;
    // The front end's own idea of the length. It bounds the walk here and is compared at the end
    // with the distance actually walked.
    uint64_t bytes = nvn_handle_bytes(h1);
    const uint8_t *limit = (const uint8_t *)h + bytes;
    probe_check(&tally, h->op == OP_BEGIN, "  FAIL: a recording starts with OP_BEGIN");
    int met = 0;
    for (; h->op != OP_END; h = next_record(h)) {
        if ((const uint8_t *)(h + 1) > limit) { // no END inside the copy
            probe_check(&tally, false, "  FAIL: the copy holds %llu bytes, the walk %llu",
                        (unsigned long long)bytes,
                        (unsigned long long)((const uint8_t *)h - (const uint8_t *)(uintptr_t)h1));
            return;
        }
        // Checked before the record is used, because the op indexes seen and the size leads to the
        // next header.
        bool sound = h->size >= 8 && h->size % 8 == 0 && h->op < OP_COUNT_;
        probe_check(&tally, sound, "  FAIL: op header op %u size %u", h->op, h->size);
        if (!sound)
            return; // the next record cannot be found
        // BEGIN comes from the recording itself and not from a record call, so it is skipped
        // without using up an expected entry.
        if (h->op == OP_BEGIN)
            continue;
        probe_check(&tally, h->op != OP_JUMP && h->op != OP_CALL,
                    "  FAIL: a handle holds no OP_JUMP or OP_CALL");
        // Stops at the first difference. After one missing or extra op each later record would be
        // held against the wrong expectation and give a long run of misleading failures.
        if (met >= nexpect || h->op != expect[met]) {
            probe_check(&tally, false, "  FAIL: op %d is %s, expected %s", met, nvn_op_name(h->op),
                        op_name_or_end(met));
            return;
        }
        met++;
        // Must come before check_payload, which reads the count to tell the first record of an op
        // from the second.
        seen[h->op]++;
        if (h->op < OP_SIGNAL_EVENT)
            probe_check(&tally, false, "  FAIL: unexpected op %s", nvn_op_name(h->op));
        else
            check_payload(h->op, h);
    }
    probe_check(&tally, met == nexpect, "  FAIL: %d of %d ops parsed", met, nexpect);
    // h stands on the END record now. Its size is added because the length of a recording runs
    // from BEGIN through END.
    uint64_t walked = (uint64_t)((const uint8_t *)h + h->size - (const uint8_t *)(uintptr_t)h1);
    probe_check(&tally, walked == bytes, "  FAIL: the copy holds %llu bytes, the walk %llu",
                (unsigned long long)bytes, (unsigned long long)walked);
    int missing = 0;
    // Covers the 46 codes from OP_SIGNAL_EVENT up to OP_COUNT_. An op added to the enumeration
    // makes this fail until record_all records it.
    for (uint32_t op = OP_SIGNAL_EVENT; op < OP_COUNT_; op++)
        missing += seen[op] == 0;
    probe_check(&tally, missing == 0, "  FAIL: %d op kinds were not recorded", missing);
    n_ops = 1;
}

// --- command calls -----------------------------------------------------------------------------

// What a walk of a whole recording met.
typedef struct StreamCount {
    int ops;         // records other than BEGIN and END
    int begins;      // BEGIN records
    int barriers;    // BARRIER records
    int branches;    // JUMP and CALL records
    uint32_t second; // the op of the second record, OP_END when there is none
    bool sound;      // every header was well formed and the END was reached within the copy
} StreamCount;

static StreamCount count_stream(uint64_t handle)
{
    // sound starts as false and only reaching END sets it, so each early return hands back the
    // counts so far, marked as unreliable.
    StreamCount c = {0, 0, 0, 0, OP_END, false};
    const uint8_t *start = (const uint8_t *)(uintptr_t)handle;
    const uint8_t *limit = start + nvn_handle_bytes(handle);
    const op_hdr *h = (const op_hdr *)start;
    // Tests that a whole header still fits before it is read, so a stream without END stops at the
    // limit of the copy.
    for (int i = 0; (const uint8_t *)(h + 1) <= limit; i++, h = next_record(h)) {
        if (h->size < 8 || h->size % 8)
            return c;
        if (i == 1)
            c.second = h->op;
        // END is left out of the counts. It is noted as the second record first, though, so an
        // empty recording reports OP_END there.
        if (h->op == OP_END) {
            c.sound = true;
            return c;
        }
        c.begins += h->op == OP_BEGIN;
        c.ops += h->op != OP_BEGIN;
        c.barriers += h->op == OP_BARRIER;
        c.branches += h->op == OP_JUMP || h->op == OP_CALL;
    }
    return c;
}

static void probe_commands(uint64_t h1)
{
    begin(&cmd2, ctlmem2, 0x34000);
    // The barriers on either side of the call mark where the called ops must land, and they use
    // the op that the counts below single out.
    call(nvnp_nvnCommandBufferBarrier, {A(&cmd2), 1});
    call(nvnp_nvnCommandBufferCallCommands, {A(&cmd2), 1, A(&h1)});
    call(nvnp_nvnCommandBufferBarrier, {A(&cmd2), 2});
    uint64_t h2 = call(nvnp_nvnCommandBufferEndRecording, {A(&cmd2)});
    StreamCount c = count_stream(h2);
    // The called recording adds its 51 ops to the 2 barriers here, 53 in all, and its own barrier
    // makes 3. With ops and begins together at 54 there is exactly one BEGIN, so the BEGIN of the
    // called stream was not copied along.
    probe_check(&tally,
                c.sound && c.branches == 0 && c.ops == nexpect + 2 && c.barriers == 3 &&
                    c.ops + c.begins == nexpect + 3,
                "  FAIL: CallCommands inlined: %d ops (expected %d), %d barriers", c.ops,
                nexpect + 2, c.barriers);
    probe_check(&tally, ((const op_hdr *)(uintptr_t)h2)->op == OP_BEGIN && c.second == OP_BARRIER,
                "  FAIL: the first op before the call stays first");
    // ctlmem2 held the recording h2 and is handed in again, which must end that handle. h1 was
    // recorded in ctlmem1 and has to survive.
    call(nvnp_nvnCommandBufferAddControlMemory, {A(&cmd2), A(ctlmem2), CTL_SIZE});
    probe_check(&tally, !nvn_handle_live(h2) && nvn_handle_live(h1),
                "  FAIL: reusing control memory retires only the handles recorded in it");
    call(nvnp_nvnCommandBufferFinalize, {A(&cmd2)});
    n_objects += 5;
}

// --- side effects on the null back end ---------------------------------------------------------

static uint64_t word_at(const uint8_t *p)
{
    // Copies the bytes, so the address needs no alignment and the bytes may have been written as
    // any type.
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// w is the GPU-window address of gpool. Commands on pmem have results that check_effects looks at;
// those on the window must simply be got through, except that the copy out of it must leave its
// target unchanged.
static uint64_t record_side_effects(uint64_t w)
{
    const uint64_t m = A(pmem);
    begin(&cmd, ctlmem3, 0x36000);
    on_cmd(nvnp_nvnCommandBufferResetCounter, {1});
    // The event goes to 0x11 and then, by the ADD of 5, to 0x16. The later stream stores 0x99 over
    // it, so only the last value can be observed.
    on_cmd(nvnp_nvnCommandBufferSignalEvent, {A(&ev), NVN_EVENT_SIGNAL_MODE_WRITE, 0, 0, 0x11});
    on_cmd(nvnp_nvnCommandBufferSignalEvent, {A(&ev), NVN_EVENT_SIGNAL_MODE_ADD, 2, 0, 5});
    // Buffer pmem + 0x300 with offset 4, so the 16 bytes land at 0x304. The next command copies
    // them from there to 0x400, which works only if the update has been carried out first.
    on_cmd(nvnp_nvnCommandBufferUpdateUniformBuffer, {m + 0x300, 0x40, 4, 16, A(d1)});
    on_cmd(nvnp_nvnCommandBufferCopyBufferToBuffer, {m + 0x304, m + 0x400, 16});
    on_cmd(nvnp_nvnCommandBufferReportCounter, {0, m + 0x100});
    on_cmd(nvnp_nvnCommandBufferReportCounter, {1, m + 0x200});
    on_cmd(nvnp_nvnCommandBufferCopyBufferToBuffer, {m + 0x304, w + 0x10, 16});
    // Its target at 0x500 is filled with a pattern beforehand, and check_effects expects that
    // pattern to be intact.
    on_cmd(nvnp_nvnCommandBufferCopyBufferToBuffer, {w + 0x10, m + 0x500, 16});
    on_cmd(nvnp_nvnCommandBufferReportCounter, {0, w + 0x20});
    on_cmd(nvnp_nvnCommandBufferUpdateUniformBuffer, {w, 0x40, 8, 8, A(d2)});
    on_cmd(nvnp_nvnCommandBufferDrawArrays, {4, 0, 3});
    on_cmd(nvnp_nvnCommandBufferBarrier, {1});
    return call(nvnp_nvnCommandBufferEndRecording, {A(&cmd)});
}

static uint64_t record_later_stream(void)
{
    begin(&cmd2, ctlmem2, 0x38000);
    // Overwrites the first 8 of the 16 bytes that the first stream copied to 0x400. The mixture
    // left there shows which stream ran first.
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, {A(&cmd2), A(pmem) + 0x400, 0x40, 0, 8, A(d2)});
    call(nvnp_nvnCommandBufferSignalEvent,
         {A(&cmd2), A(&ev), NVN_EVENT_SIGNAL_MODE_WRITE, 0, 0, 0x99});
    return call(nvnp_nvnCommandBufferEndRecording, {A(&cmd2)});
}

static void check_effects(uint64_t t0, uint64_t t1, const uint8_t *before_500)
{
    // Only for the message: the check itself asks the getter, and this prints what memory holds.
    uint32_t event;
    memcpy(&event, pmem, sizeof event);
    probe_check(&tally, call(nvnp_nvnEventGetValue, {A(&ev)}) == 0x99,
                "  FAIL: event value %#x after the stream, expected 0x99", event);
    // The bytes just before and after the 16 updated ones, at 0x303 and 0x314, must still be 0, so
    // an update that was too long or began too early is caught.
    probe_check(&tally, memcmp(pmem + 0x304, d1, 16) == 0 && pmem[0x303] == 0 && pmem[0x314] == 0,
                "  FAIL: uniform update");
    // d2 in the first half and the end of d1 in the second can only come from the copy being done
    // before the later update. In the other order the copy would have covered d2.
    probe_check(&tally,
                memcmp(pmem + 0x400, d2, 8) == 0 && memcmp(pmem + 0x408, d1 + 8, 8) == 0 &&
                    pmem[0x410] == 0,
                "  FAIL: buffer copy and later update in stream order");
    // The timestamp must lie between the ticks taken around the submission, with one tick of slack
    // at each end. The slack is added to the smaller side, not subtracted, so unsigned values
    // cannot wrap below 0.
    uint64_t c0 = word_at(pmem + 0x100), s0 = word_at(pmem + 0x108);
    probe_check(&tally, c0 == 0 && s0 + 1 >= t0 && s0 <= t1 + 1,
                "  FAIL: timestamp counter {%llu, %llu} outside [%llu, %llu]",
                (unsigned long long)c0, (unsigned long long)s0, (unsigned long long)t0,
                (unsigned long long)t1);
    // Both words of this report were filled with 0xAA beforehand, so a count of 0 proves that the
    // report was written, even though a draw was recorded in the stream.
    uint64_t c1 = word_at(pmem + 0x200), s1 = word_at(pmem + 0x208);
    probe_check(&tally, c1 == 0 && s1 + 1 >= t0 && s1 <= t1 + 1,
                "  FAIL: samples-passed counter {%llu, %llu}", (unsigned long long)c1,
                (unsigned long long)s1);
    probe_check(&tally, memcmp(pmem + 0x500, before_500, 16) == 0,
                "  FAIL: a copy out of the GPU window left the target alone");
}

static void probe_null_effects(void)
{
    // Fills the targets with patterns that differ from the expected results, so that a command
    // that wrote nothing cannot pass by accident.
    memset(pmem + 0x200, 0xAA, 16);
    memset(pmem + 0x500, 0x5C, 16);
    uint8_t before_500[16];
    memcpy(before_500, pmem + 0x500, sizeof before_500);
    memset(pmem, 0, 4);
    // Elements of a braced list are evaluated from left to right, so the side-effect stream is
    // recorded first. Both recordings exist before anything is submitted.
    uint64_t s[2] = {record_side_effects(rec<pool_t>(&gpool)->mem), record_later_stream()};
    uint32_t event;
    memcpy(&event, pmem, sizeof event);
    // Looks at targets of both streams before the submit. Commands must take effect when
    // submitted, so a value already changed here was written while recording.
    probe_check(&tally, event == 0 && pmem[0x304] == 0 && pmem[0x400] == 0 && pmem[0x200] == 0xAA,
                "  FAIL: recording has no side effects");

    // Time, submit count and fence are all taken before the submission, as the checks below need
    // the state from before it.
    uint64_t t0 = rt_ticks(), submits = nvn_submit_count(), f0 = nvn_fence_last();
    call(nvnp_nvnQueueSubmitCommands, {A(&queue), 2, A(s)});
    uint64_t t1 = rt_ticks();
    // The fence goes in after the submission, so the sync stands for work already handed over. A
    // wait result of 2 or more is a failure; 2 is the timeout.
    call(nvnp_nvnQueueFenceSync, {A(&queue), A(&syncs), 0, 0});
    uint64_t waited = call(nvnp_nvnSyncWait, {A(&syncs), 1000000000});
    probe_check(&tally, waited < 2, "  FAIL: SyncWait after the submit: %llu",
                (unsigned long long)waited);
    uint64_t last = nvn_fence_last();
    // Two handles went in with one submission, so the fence moves by 1 and not by 2. It is read
    // after the queue's FenceSync, so that call must not move it either, and the back end must
    // already have reached it.
    probe_check(&tally,
                nvn_submit_count() == submits + 1 && last == f0 + 1 &&
                    gfx_backend()->fence_done() == last,
                "  FAIL: one submit advances the fence once (%llu -> %llu)", (unsigned long long)f0,
                (unsigned long long)last);
    check_effects(t0, t1, before_500);

    n_effects = 1;
    // Taken down in reverse order of dependence: command buffers, then the queue, and the device
    // last.
    call(nvnp_nvnCommandBufferFinalize, {A(&cmd2)});
    call(nvnp_nvnCommandBufferFinalize, {A(&cmd)});
    n_objects += 2;
    call(nvnp_nvnQueueFinalize, {A(&queue)});
    call(nvnp_nvnDeviceFinalize, {A(&dev)});
}

// The guest-side body: every group that drives the entries.
static void probe_main(Cpu *)
{
    // The order is fixed: pools come first because everything lies in them, and textures and the
    // event must exist before the recording names them.
    probe_device_and_pools();
    probe_buffers();
    probe_textures();
    probe_samplers();
    probe_sync_events();
    ctlmem1 = (uint8_t *)mem_kernel_alloc(CTL_SIZE, 16);
    ctlmem2 = (uint8_t *)mem_kernel_alloc(CTL_SIZE, 16);
    ctlmem3 = (uint8_t *)mem_kernel_alloc(CTL_SIZE, 16);
    uint64_t h1 = record_all();
    // Runs before probe_commands because that group counts the inlined ops against the same
    // expected list, which must be complete by then.
    parse_all(h1);
    probe_commands(h1);
    probe_null_effects();
}

// --- procedure table and children --------------------------------------------------------------

static void probe_procs(void)
{
    static uint64_t addr[NVN_PROC_COUNT];
    for (int i = 0; i < NVN_PROC_COUNT; i++) {
        // Addresses exist only after nvn_procs_register, so this group needs the set-up done in
        // probe_nvn.
        addr[i] = nvn_proc_address(procs[i].name);
        const char *registered = addr[i] ? hostfn_name(addr[i]) : NULL;
        // The registered name must be "nvn:" followed by the NVN name. This catches a name that
        // resolves to the function of another entry, which a test for a non-zero address would
        // miss.
        bool named =
            registered && !strncmp(registered, "nvn:", 4) && !strcmp(registered + 4, procs[i].name);
        probe_check(&tally, named, "  FAIL: proc %s resolves to %s", procs[i].name,
                    registered ? registered : "nothing");
    }
    // Compares every pair. Entries that did not resolve are left out, as they have already been
    // reported and would all seem to share address 0.
    int shared = 0;
    for (int i = 0; i < NVN_PROC_COUNT; i++)
        for (int j = i + 1; j < NVN_PROC_COUNT; j++)
            shared += addr[i] && addr[i] == addr[j];
    probe_check(&tally, shared == 0, "  FAIL: %d procs share a synthetic address", shared);
    probe_check(&tally, nvn_proc_address("nvnNoSuchProc") == 0 && nvn_proc_address("") == 0,
                "  FAIL: an unknown name returns NULL");
    probe_check(&tally, nvn_proc_address(NULL) == 0, "  FAIL: an unknown name returns NULL");
    // The same lookup through the guest entry has to agree with the host function: the known name
    // gives the identical address, the unknown one 0.
    uint64_t known = call(nvnp_nvnDeviceGetProcAddress, {A(&dev), A("nvnBufferGetSize")});
    uint64_t unknown = call(nvnp_nvnDeviceGetProcAddress, {A(&dev), A("nvnNoSuchProc")});
    probe_check(&tally, known == nvn_proc_address("nvnBufferGetSize") && known != 0 && unknown == 0,
                "  FAIL: nvnDeviceGetProcAddress");
}

// Runs the program again with the child variable naming an entry that has no implementation.
static void probe_child(const char *name)
{
    // A negative status means the child could not be started, which says nothing about the entry,
    // so the probe ends there and does not count a failed check.
    int status = plat_run_self(CHILD_ENV, name, out, sizeof out, 0);
    if (status < 0)
        rt_fatal("probe-nvn: cannot start the %s child", name);
    char message[128];
    snprintf(message, sizeof message, "NVN %s is not implemented", name);
    const char *fatal = strstr(out, "FATAL: ");
    // All three are required: the exit status of a fatal end, a FATAL line, and the message naming
    // this entry. A child that died for another reason fails at least one of them.
    probe_check(&tally, status == RT_FATAL_STATUS && fatal && strstr(out, message),
                "  FAIL: child %s: exit %u, output: %s", name, (unsigned)status, out);
    // Printed whether the check held or not. strcspn gives the length up to the line end, so only
    // the first line of the fatal output is shown.
    if (fatal)
        printf("fatal stub %-30s child exit %u: %.*s\n", name, (unsigned)status,
               (int)strcspn(fatal, "\n"), fatal);
    else
        printf("fatal stub %-30s child exit %u: %s\n", name, (unsigned)status, "(no FATAL line)");
}

// Child mode: one call of the named entry with the zeroed guest record.
static int run_child(const char *name)
{
    for (const ProcRow &row : procs) {
        // strcmp gives non-zero for a different name, so this passes over every row but the one
        // asked for.
        if (strcmp(row.name, name))
            continue;
        row.fn(&cpu); // still zero: child mode makes no other call
        // Reached only if the entry came back. The exit status is then 0, which the parent does
        // not accept, and this line appears in the output it prints.
        printf("child %s: the call returned\n", name);
        return 0;
    }
    rt_fatal("probe-nvn: no proc %s", name);
}

int probe_nvn(void)
{
    // Must come first: a child that went on past this point would run the whole probe and start
    // children of its own. A variable that is set but empty counts as not set.
    const char *child = getenv(CHILD_ENV);
    if (child && *child)
        return run_child(child);

    // A mode may choose the back end before the first graphics call does.
    rt_config_edit()->gpu = "null";
    // The entries are registered before the table is sealed, and both happen before guest code
    // runs. probe_procs later looks the same registrations up.
    nvn_procs_register();
    hostfn_seal();
    kern_run_on_guest_main(probe_main);
    probe_procs();
    probe_child("nvnSyncGetNvRmSyncNVX");
    probe_child("nvnTextureGetNvRmSurfaceNVX");

    // Failures are collected over all groups and judged only here, so one run shows every failed
    // check. The return value 1 marks the failed run.
    if (tally.failures) {
        printf("probe-nvn: FAILED (%d of %d checks)\n", (int)tally.failures, (int)tally.checks);
        return 1;
    }
    // Of these figures only the checks and object cases are counted while running. The 6 side
    // effects and 2 children are fixed numbers that have to be changed by hand together with the
    // cases they describe.
    printf("probe-nvn: passed (%d checks: %d object cases, %d op kinds recorded and parsed, %d "
           "procs resolved, %d side effects on the %s back end, %d fatal stubs in child "
           "processes)\n",
           (int)tally.checks, (int)n_objects, n_ops ? OP_COUNT_ - OP_SIGNAL_EVENT : 0,
           NVN_PROC_COUNT, n_effects ? 6 : 0, rec_unwrap(gfx_backend())->name, 2);
    return 0;
}
