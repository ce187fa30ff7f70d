// The stand-in game's nnMain: it draws the scene of core/standin_scene.h every frame as a game
// does, through the console's graphics start-up calls and the NVN entries it obtains from
// nvnBootstrapLoader, all called through the guest addresses the loader and the procedure table
// give. Everything the GPU reads lies in the guest heap: the NVN objects, the memory pools with
// the vertices, the shader code and the textures, and the command memory, so that a capture of
// a frame holds what the frame read.
#include "core/standin_game.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "core/standin_scene.h"
#include "core/standin_shaders.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_texdesc.h"
#include "runtime/tex.h"

// The NVN entries the stand-in calls (the names without their "nvn" prefix).
#define STANDIN_NVN(X)                                                                             \
    X(DeviceBuilderSetDefaults)                                                                    \
    X(DeviceInitialize)                                                                            \
    X(DeviceSetDepthMode)                                                                          \
    X(DeviceGetTextureHandle)                                                                      \
    X(QueueBuilderSetDevice)                                                                       \
    X(QueueBuilderSetDefaults)                                                                     \
    X(QueueInitialize)                                                                             \
    X(QueueSubmitCommands)                                                                         \
    X(QueuePresentTexture)                                                                         \
    X(MemoryPoolBuilderSetDefaults)                                                                \
    X(MemoryPoolBuilderSetDevice)                                                                  \
    X(MemoryPoolBuilderSetStorage)                                                                 \
    X(MemoryPoolBuilderSetFlags)                                                                   \
    X(MemoryPoolInitialize)                                                                        \
    X(MemoryPoolGetBufferAddress)                                                                  \
    X(BufferBuilderSetDevice)                                                                      \
    X(BufferBuilderSetDefaults)                                                                    \
    X(BufferBuilderSetStorage)                                                                     \
    X(BufferInitialize)                                                                            \
    X(BufferGetAddress)                                                                            \
    X(BufferMap)                                                                                   \
    X(TextureBuilderSetDevice)                                                                     \
    X(TextureBuilderSetDefaults)                                                                   \
    X(TextureBuilderSetTarget)                                                                     \
    X(TextureBuilderSetSize2D)                                                                     \
    X(TextureBuilderSetFormat)                                                                     \
    X(TextureBuilderSetFlags)                                                                      \
    X(TextureBuilderSetStorage)                                                                    \
    X(TextureBuilderGetStorageSize)                                                                \
    X(TextureBuilderGetStorageAlignment)                                                           \
    X(TextureInitialize)                                                                           \
    X(TextureWriteTexels)                                                                          \
    X(TexturePoolInitialize)                                                                       \
    X(TexturePoolRegisterTexture)                                                                  \
    X(SamplerPoolInitialize)                                                                       \
    X(SamplerPoolRegisterSampler)                                                                  \
    X(SamplerBuilderSetDevice)                                                                     \
    X(SamplerBuilderSetDefaults)                                                                   \
    X(SamplerBuilderSetMinMagFilter)                                                               \
    X(SamplerBuilderSetWrapMode)                                                                   \
    X(SamplerInitialize)                                                                           \
    X(ProgramInitialize)                                                                           \
    X(ProgramSetShaders)                                                                           \
    X(BlendStateSetDefaults)                                                                       \
    X(BlendStateSetBlendFunc)                                                                      \
    X(ColorStateSetDefaults)                                                                       \
    X(ColorStateSetBlendEnable)                                                                    \
    X(DepthStencilStateSetDefaults)                                                                \
    X(DepthStencilStateSetDepthTestEnable)                                                         \
    X(DepthStencilStateSetDepthWriteEnable)                                                        \
    X(DepthStencilStateSetDepthFunc)                                                               \
    X(PolygonStateSetDefaults)                                                                     \
    X(VertexAttribStateSetDefaults)                                                                \
    X(VertexAttribStateSetFormat)                                                                  \
    X(VertexAttribStateSetStreamIndex)                                                             \
    X(VertexStreamStateSetDefaults)                                                                \
    X(VertexStreamStateSetStride)                                                                  \
    X(WindowBuilderSetDevice)                                                                      \
    X(WindowBuilderSetDefaults)                                                                    \
    X(WindowBuilderSetNativeWindow)                                                                \
    X(WindowBuilderSetTextures)                                                                    \
    X(WindowInitialize)                                                                            \
    X(WindowSetCrop)                                                                               \
    X(WindowAcquireTexture)                                                                        \
    X(CommandBufferInitialize)                                                                     \
    X(CommandBufferAddCommandMemory)                                                               \
    X(CommandBufferAddControlMemory)                                                               \
    X(CommandBufferBeginRecording)                                                                 \
    X(CommandBufferEndRecording)                                                                   \
    X(CommandBufferSetRenderTargets)                                                               \
    X(CommandBufferSetViewport)                                                                    \
    X(CommandBufferSetScissor)                                                                     \
    X(CommandBufferClearColor)                                                                     \
    X(CommandBufferClearDepthStencil)                                                              \
    X(CommandBufferSetTexturePool)                                                                 \
    X(CommandBufferSetSamplerPool)                                                                 \
    X(CommandBufferBindProgram)                                                                    \
    X(CommandBufferBindBlendState)                                                                 \
    X(CommandBufferBindColorState)                                                                 \
    X(CommandBufferBindDepthStencilState)                                                          \
    X(CommandBufferBindPolygonState)                                                               \
    X(CommandBufferBindVertexAttribState)                                                          \
    X(CommandBufferBindVertexStreamState)                                                          \
    X(CommandBufferBindVertexBuffer)                                                               \
    X(CommandBufferBindStorageBuffer)                                                              \
    X(CommandBufferBindTexture)                                                                    \
    X(CommandBufferDrawArrays)                                                                     \
    X(CommandBufferDispatchCompute)                                                                \
    X(CommandBufferBarrier)                                                                        \
    X(CommandBufferCopyBufferToTexture)

// Entry and entry_names expand the same list, so an Entry value is also the index of its name and
// of its address in procs. A new entry needs only a line in STANDIN_NVN.
#define STANDIN_ENUM(name) name,
// ENTRIES comes after the whole list and so equals the number of entries, which sizes both tables.
enum Entry { STANDIN_NVN(STANDIN_ENUM) ENTRIES };
#define STANDIN_NAME(name) "nvn" #name,
static const char *const entry_names[ENTRIES] = {STANDIN_NVN(STANDIN_NAME)};

// NVN's values the stand-in passes that the runtime's headers do not name.
enum : uint64_t {
    FORMAT_RGB32F = 34,
    FORMAT_RGBA32F = 46,
    FORMAT_RG32F = 22,
    FILTER_NEAREST = 0,
    WRAP_CLAMP = 3,
    BLEND_SRC_ALPHA = 5,
    BLEND_ONE_MINUS_SRC_ALPHA = 6,
    DEPTH_LESS = 2,
    TRIANGLES = 4,
    STAGE_FRAGMENT = 1,
    STAGE_COMPUTE = 5,
    // A stage mask has bit n set for stage n: vertex (0) and fragment (1) give 0x3, and compute
    // (5) gives 0x20.
    GRAPHICS_STAGES = 0x3,
    COMPUTE_STAGES = 0x20,
    BARRIER_ALL = 0x3F, // orders primitives and fragments, invalidates textures and shaders
    // The CPU writes vertices, shader code and texels into the data pool, so it needs CPU access.
    // The target pool is declared without it, and nothing here touches its bytes from the CPU.
    POOL_DATA = NVN_POOL_CPU_UNCACHED | NVN_POOL_GPU_CACHED,
    POOL_TARGETS = NVN_POOL_CPU_NO_ACCESS | NVN_POOL_GPU_CACHED,
};

// The shader stages' control sections: where constant buffer 1 begins (the code's size), the
// code's whole size, the NVN stage and a compute program's workgroup size.
enum : uint32_t {
    CTL_BYTES = 2176,
    CTL_C1_OFFSET = 0x700,
    CTL_SIZE = 0x704,
    CTL_STAGE = 0x714,
    CTL_LOCAL = 0x748,
    STAGE_PREFIX = 48, // before the vertex and fragment programs' code
    // The X size of the fill program's workgroup, written into its control section by stage_new.
    // It has to agree with the group counts that record_compute dispatches.
    FILL_LOCAL = 64,
};

// The guest heap, which holds everything, and the pools inside it.
enum : uint64_t {
    // game_new lays the areas out in a row: objects at 0, data at 1 MiB, targets from 2 MiB to 18
    // MiB. A larger area must still fit within these 32 MiB, because the sum is not checked.
    HEAP_BYTES = 32ull << 20,
    // Besides the NVN objects this area holds the graphics work memory (64 KiB), the control
    // sections, both halves of the control memory (128 KiB) and the checkerboard's linear texels.
    OBJECTS_BYTES = 1ull << 20,
    DATA_BYTES = 1ull << 20,
    TARGETS_BYTES = 16ull << 20,
    CONTROL_BYTES = 64 << 10, // each of the two frames' halves
    COMMAND_BYTES = 64 << 10,
    PAGE = 4096,
};

// Each pool takes 16 * 32 = 512 bytes of the data pool.
enum { TEXTURE_POOL_IDS = 16, SAMPLER_POOL_IDS = 16, DESCRIPTOR_BYTES = 32 };
// Ids are slots in the descriptor pools and must stay below the pools' counts above. Textures and
// samplers are numbered separately, so both may use 1.
enum : uint32_t { CHECKER_ID = 1, FILLED_ID = 2, SAMPLER_ID = 1 };
enum { WINDOW_TEXTURES = 2 };

// One vertex: position, colour, texture coordinates.
typedef struct Vertex {
    // The fields are packed at offsets 0, 12 and 28, 36 bytes in all. states_new takes the
    // attribute offsets and the stride from this struct, but the formats there must be changed by
    // hand along with a field's type or length.
    float pos[3];
    float rgba[4];
    float uv[2];
} Vertex;

enum { RECT_VERTICES = 6 };

// Consecutive pieces of one range of guest memory.
typedef struct Arena {
    // at is the next free address and end the first one past the range. Pieces are never given
    // back, so an arena only shrinks and is meant for set-up, not for use in each frame.
    uint64_t at, end;
} Arena;

// Hands out the next aligned piece, cleared to zero, and ends the process when it does not fit; a
// piece that ends exactly at end still fits. Guest addresses are used directly as host pointers
// here, so the range must be writable by the CPU.
static uint64_t take(Arena *a, uint64_t bytes, uint64_t align)
{
    // Rounds up by division, so align need not be a power of two but must not be 0. For at = 100
    // and align = 16: 115 / 16 = 7, and 7 * 16 = 112.
    uint64_t p = (a->at + align - 1) / align * align;
    if (p + bytes > a->end)
        rt_fatal("standin: its guest memory is too small for %llu more bytes",
                 (unsigned long long)bytes);
    a->at = p + bytes;
    memset((void *)(uintptr_t)p, 0, bytes);
    return p;
}

// The memory is zeroed but no constructor runs, so T must be a plain type that is valid as all
// zero bytes. The object lasts as long as the heap does.
template <typename T>
static T *object(Arena *a)
{
    return (T *)(uintptr_t)take(a, sizeof(T), 16);
}

// The reverse of the casts on take's results: a host pointer passed to guest code as it is,
// without translation.
static uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Filled by get_procs. A call of nvn() before that would jump to address 0.
static uint64_t procs[ENTRIES];

// Calls a guest function with integer arguments from x0 up and a float in v0.
static uint64_t call_at(Cpu *cpu, uint64_t fn, std::initializer_list<uint64_t> args, float v0 = 0)
{
    // The arguments fill x0, x1 and so on in list order, and nothing goes on the stack, so a list
    // must fit the integer argument registers. The longest lists in this program have six entries.
    int i = 0;
    for (uint64_t a : args)
        cpu->x[i++] = a;
    // The float is passed as its bit pattern, not converted: 1.0f becomes 0x3F800000 in the low 32
    // bits of v0 and the rest is zero. A call without a float argument sets v0 to 0.
    uint32_t bits;
    memcpy(&bits, &v0, sizeof bits);
    cpu->v[0] = bits;
    return rt_call(cpu, fn, 0);
}

// Each argument must already be an integer or an address. A float parameter of the entry is left
// out of the list, because floats are numbered in their own registers, and goes in v0.
static uint64_t nvn(Cpu *cpu, Entry e, std::initializer_list<uint64_t> args, float v0 = 0)
{
    return call_at(cpu, procs[e], args, v0);
}

static uint64_t import_call(Cpu *cpu, const char *symbol, std::initializer_list<uint64_t> args)
{
    // The stub is looked up by symbol on every call, which suits the few start-up imports; the NVN
    // entries, called many times per frame, go through procs instead.
    return call_at(cpu, ldr_plt_stub("main", symbol), args);
}

// Takes nonzero as success, as the NVN initialisers return it. The nn::vi calls return a result
// code where 0 is success, so their callers pass the comparison with 0.
static void require(uint64_t ok, const char *what)
{
    if (!ok)
        rt_fatal("standin: %s failed", what);
}

// The game's objects, all in the guest heap.
typedef struct Game {
    // objects is usable from the start of game_new, while data can be set only once the data pool
    // exists, because its addresses come from that pool.
    Arena objects, data;
    NVNdevice *dev;
    NVNqueue *queue;
    NVNmemoryPool *data_pool, *target_pool;
    uint64_t data_gpu, target_at; // the data pool's GPU address; the next texture's offset
    NVNtexture *window_tex[WINDOW_TEXTURES], *depth, *checker, *filled;
    NVNwindow *window;
    NVNtexturePool *texture_pool;
    NVNsamplerPool *sampler_pool;
    NVNprogram *colour, *textured, *fill;
    NVNblendState *blend;
    NVNcolorState *opaque, *blended;
    NVNdepthStencilState *no_depth, *depth_less;
    NVNpolygonState *polygon;
    NVNvertexAttribState *attribs;
    NVNvertexStreamState *stream;
    NVNcommandBuffer *cmd;
    NVNbuffer *storage;
    // All three are addresses, not pool offsets. The vertices and the storage buffer lie in the
    // data pool, the control memory in the objects area.
    uint64_t vertices, control, storage_gpu;
    // NVN takes the window's textures and the render targets as arrays of pointers, so the array
    // is kept in guest memory. record_frame passes the address of one element as a list of one
    // target.
    uint64_t *window_ptrs;
    NVNcopyRegion *filled_region;
    float *clear;
    // Made once by descriptors_new from a texture id and a sampler id. They stay valid for every
    // frame because the pool slots behind them are not registered again.
    uint64_t checker_handle, filled_handle;
} Game;

static void get_procs(Cpu *cpu)
{
    // Two steps: the bootstrap loader gives nvnDeviceGetProcAddress, and that function gives all
    // the other entries.
    uint64_t get = import_call(cpu, STANDIN_BOOTSTRAP_LOADER, {addr("nvnDeviceGetProcAddress")});
    require(get, "nvnBootstrapLoader of nvnDeviceGetProcAddress");
    for (int e = 0; e < ENTRIES; e++) {
        // The device argument is 0 because no device exists yet: creating one needs entries from
        // this very table.
        procs[e] = call_at(cpu, get, {0, addr(entry_names[e])});
        if (!procs[e])
            rt_fatal("standin: no NVN entry %s", entry_names[e]);
    }
}

// The console's graphics layer and the native window the NVN window shows in.
static uint64_t graphics_start(Cpu *cpu, Arena *objects)
{
    // The graphics layer keeps using this memory after the call, so it comes from the arena, which
    // frees nothing, and starts on a page boundary.
    uint64_t work = take(objects, 64 << 10, PAGE);
    import_call(cpu, STANDIN_NV_INITIALIZE_GRAPHICS, {work, 64 << 10});
    import_call(cpu, STANDIN_VI_INITIALIZE, {});
    // Each of these is an output slot in guest memory that one call fills and the next one reads:
    // display, then layer, then native window. The order of the three calls below is therefore
    // fixed.
    uint64_t *display = object<uint64_t>(objects), *layer = object<uint64_t>(objects);
    uint64_t *native = object<uint64_t>(objects);
    require(import_call(cpu, STANDIN_VI_OPEN_DISPLAY, {addr(display)}) == 0,
            "nn::vi::OpenDefaultDisplay");
    require(import_call(cpu, STANDIN_VI_CREATE_LAYER, {addr(layer), *display}) == 0,
            "nn::vi::CreateLayer");
    require(import_call(cpu, STANDIN_VI_NATIVE_WINDOW, {addr(native), *layer}) == 0,
            "nn::vi::GetNativeWindow");
    return *native;
}

static NVNmemoryPool *pool_new(Cpu *cpu, Game *g, uint64_t storage, uint64_t bytes, uint64_t flags)
{
    NVNmemoryPoolBuilder *b = object<NVNmemoryPoolBuilder>(&g->objects);
    NVNmemoryPool *pool = object<NVNmemoryPool>(&g->objects);
    // The defaults go in before the storage and the flags, which replace what the defaults set.
    nvn(cpu, MemoryPoolBuilderSetDefaults, {addr(b)});
    nvn(cpu, MemoryPoolBuilderSetDevice, {addr(b), addr(g->dev)});
    // storage is a CPU address within the heap. The pool does not copy the range, so nothing else
    // may be placed in it; game_new keeps the areas apart.
    nvn(cpu, MemoryPoolBuilderSetStorage, {addr(b), storage, bytes});
    nvn(cpu, MemoryPoolBuilderSetFlags, {addr(b), flags});
    require(nvn(cpu, MemoryPoolInitialize, {addr(pool), addr(b)}), "nvnMemoryPoolInitialize");
    return pool;
}

// A 2D texture of the format in the target pool, or in the data pool when in_data.
static NVNtexture *texture_new(Cpu *cpu, Game *g, uint32_t w, uint32_t h, uint64_t format,
                               uint64_t flags, int in_data)
{
    // The builder is used for this one texture only, but its piece of the objects arena is not
    // reused, so each texture costs the size of both types.
    NVNtextureBuilder *b = object<NVNtextureBuilder>(&g->objects);
    NVNtexture *t = object<NVNtexture>(&g->objects);
    nvn(cpu, TextureBuilderSetDevice, {addr(b), addr(g->dev)});
    nvn(cpu, TextureBuilderSetDefaults, {addr(b)});
    nvn(cpu, TextureBuilderSetTarget, {addr(b), NVN_TEXTURE_TARGET_2D});
    nvn(cpu, TextureBuilderSetSize2D, {addr(b), w, h});
    nvn(cpu, TextureBuilderSetFormat, {addr(b), format});
    nvn(cpu, TextureBuilderSetFlags, {addr(b), flags});
    // Size and alignment depend on the target, dimensions, format and flags, so they are asked for
    // only after all of these are set and before the storage is chosen.
    uint64_t bytes = nvn(cpu, TextureBuilderGetStorageSize, {addr(b)});
    uint64_t align = nvn(cpu, TextureBuilderGetStorageAlignment, {addr(b)});
    uint64_t offset;
    NVNmemoryPool *pool = in_data ? g->data_pool : g->target_pool;
    if (in_data) {
        // take returns an address, while NVN wants an offset into the pool, hence the subtraction
        // of the pool's base.
        offset = take(&g->data, bytes, align) - g->data_gpu;
    } else {
        // The same rounding as in take, but on a pool offset and without clearing: take would
        // write zeros through a CPU pointer, which does not suit a pool declared without CPU
        // access.
        offset = (g->target_at + align - 1) / align * align;
        g->target_at = offset + bytes;
        // target_at is already past the new texture here. A texture that ends exactly at
        // TARGETS_BYTES is accepted.
        if (g->target_at > TARGETS_BYTES)
            rt_fatal("standin: the render targets do not fit their pool");
    }
    nvn(cpu, TextureBuilderSetStorage, {addr(b), addr(pool), offset});
    require(nvn(cpu, TextureInitialize, {addr(t), addr(b)}), "nvnTextureInitialize");
    return t;
}

// A stage's code (behind its prefix) in the data pool, and its control section.
static NVNshaderData stage_new(Game *g, const uint8_t *bytes, uint32_t n, uint32_t stage)
{
    // Vertex and fragment code starts 48 bytes into its piece, and those bytes stay zero as take
    // left them. Compute code starts right at the address.
    uint32_t prefix = stage == STAGE_COMPUTE ? 0u : (uint32_t)STAGE_PREFIX;
    // The 256-byte alignment holds for the start of the piece, which is the address given to NVN,
    // and not for the first byte of code behind a prefix.
    uint64_t code = take(&g->data, prefix + n, 256);
    memcpy((void *)(uintptr_t)(code + prefix), bytes, n);
    uint8_t *ctl = (uint8_t *)(uintptr_t)take(&g->objects, CTL_BYTES, 16);
    // The size counts the prefix too: 100 bytes of vertex code give 148, while 100 bytes of
    // compute code give 100.
    uint32_t size = prefix + n, local[3] = {FILL_LOCAL, 1, 1};
    // The same number serves as the code's size and as the offset of constant buffer 1, which
    // begins where the code ends. Leaving out the prefix in either would shift it by 48 bytes.
    memcpy(ctl + CTL_C1_OFFSET, &size, 4);
    memcpy(ctl + CTL_SIZE, &size, 4);
    memcpy(ctl + CTL_STAGE, &stage, 4);
    if (stage == STAGE_COMPUTE)
        memcpy(ctl + CTL_LOCAL, local, sizeof local);
    // The two halves live in different areas: the code is given by its address in the data pool,
    // which the GPU reads, and the control section by its address among the objects, which the
    // driver side reads.
    return NVNshaderData{code, addr(ctl)};
}

static NVNprogram *program_new(Cpu *cpu, Game *g, std::initializer_list<NVNshaderData> stages)
{
    NVNprogram *p = object<NVNprogram>(&g->objects);
    // The caller's list is a temporary, so the stage records are copied into guest memory, where
    // they outlast the call.
    NVNshaderData *sd =
        (NVNshaderData *)(uintptr_t)take(&g->objects, sizeof *sd * stages.size(), 8);
    memcpy(sd, stages.begin(), sizeof *sd * stages.size());
    require(nvn(cpu, ProgramInitialize, {addr(p), addr(g->dev)}), "nvnProgramInitialize");
    // The stage count is the length of the list: two for the drawing programs, one for the compute
    // program.
    require(nvn(cpu, ProgramSetShaders, {addr(p), stages.size(), addr(sd)}),
            "nvnProgramSetShaders");
    return p;
}

// Expands to two arguments, the bytes and their count. The name must be a real array in scope,
// since sizeof a pointer would give the wrong count.
#define CODE(name) standin_##name, (uint32_t)sizeof standin_##name

static void programs_new(Cpu *cpu, Game *g)
{
    // Both drawing programs share this one copy of the vertex code; only the address pair is
    // copied into each program's stage records.
    NVNshaderData vertex = stage_new(g, CODE(vertex), 0);
    g->colour = program_new(cpu, g, {vertex, stage_new(g, CODE(colour), STAGE_FRAGMENT)});
    g->textured = program_new(cpu, g, {vertex, stage_new(g, CODE(texture), STAGE_FRAGMENT)});
    g->fill = program_new(cpu, g, {stage_new(g, CODE(fill), STAGE_COMPUTE)});
}

static void states_new(Cpu *cpu, Game *g)
{
    g->blend = object<NVNblendState>(&g->objects);
    nvn(cpu, BlendStateSetDefaults, {addr(g->blend)});
    // The same factors are used for colour and for alpha: source * a + destination * (1 - a). With
    // a source alpha of 0.25, a quarter of the source is added to three quarters of what is there.
    nvn(cpu, BlendStateSetBlendFunc,
        {addr(g->blend), BLEND_SRC_ALPHA, BLEND_ONE_MINUS_SRC_ALPHA, BLEND_SRC_ALPHA,
         BLEND_ONE_MINUS_SRC_ALPHA});
    g->opaque = object<NVNcolorState>(&g->objects);
    g->blended = object<NVNcolorState>(&g->objects);
    nvn(cpu, ColorStateSetDefaults, {addr(g->opaque)});
    nvn(cpu, ColorStateSetDefaults, {addr(g->blended)});
    // Index 0 is the single render target. The blend state is bound for the whole frame, so
    // whether a rectangle blends is decided only by which of these two colour states record_rect
    // binds.
    nvn(cpu, ColorStateSetBlendEnable, {addr(g->blended), 0, 1});
    g->no_depth = object<NVNdepthStencilState>(&g->objects);
    g->depth_less = object<NVNdepthStencilState>(&g->objects);
    nvn(cpu, DepthStencilStateSetDefaults, {addr(g->no_depth)});
    // With the test and the write both off, such a rectangle covers whatever was drawn before it
    // and leaves no trace in the depth buffer for later ones.
    nvn(cpu, DepthStencilStateSetDepthTestEnable, {addr(g->no_depth), 0});
    nvn(cpu, DepthStencilStateSetDepthWriteEnable, {addr(g->no_depth), 0});
    nvn(cpu, DepthStencilStateSetDefaults, {addr(g->depth_less)});
    nvn(cpu, DepthStencilStateSetDepthTestEnable, {addr(g->depth_less), 1});
    nvn(cpu, DepthStencilStateSetDepthWriteEnable, {addr(g->depth_less), 1});
    // Less is strict: at equal depth the rectangle drawn first stays. It fits the clear value of
    // 1.0 in record_frame, the farthest depth, which anything nearer passes.
    nvn(cpu, DepthStencilStateSetDepthFunc, {addr(g->depth_less), DEPTH_LESS});
    g->polygon = object<NVNpolygonState>(&g->objects);
    nvn(cpu, PolygonStateSetDefaults, {addr(g->polygon)});
    // Attributes 0 to 2 of stream 0: the fields of Vertex.
    static const uint64_t formats[3][2] = {{FORMAT_RGB32F, offsetof(Vertex, pos)},
                                           {FORMAT_RGBA32F, offsetof(Vertex, rgba)},
                                           {FORMAT_RG32F, offsetof(Vertex, uv)}};
    // The three states must lie next to each other, because record_frame binds them as one array
    // with a count of 3.
    g->attribs = (NVNvertexAttribState *)(uintptr_t)take(&g->objects, 3 * sizeof *g->attribs, 4);
    for (int i = 0; i < 3; i++) {
        nvn(cpu, VertexAttribStateSetDefaults, {addr(&g->attribs[i])});
        nvn(cpu, VertexAttribStateSetFormat, {addr(&g->attribs[i]), formats[i][0], formats[i][1]});
        nvn(cpu, VertexAttribStateSetStreamIndex, {addr(&g->attribs[i]), 0});
    }
    g->stream = object<NVNvertexStreamState>(&g->objects);
    nvn(cpu, VertexStreamStateSetDefaults, {addr(g->stream)});
    // The stride is the distance between two vertices in the buffer, so it must be the struct's
    // full size.
    nvn(cpu, VertexStreamStateSetStride, {addr(g->stream), sizeof(Vertex)});
}

static float ndc_x(int x)
{
    // Takes a pixel edge, not a pixel centre: 0 gives -1, half of SCENE_WIDTH gives 0 and
    // SCENE_WIDTH itself gives +1.
    return 2.0f * (float)x / (float)SCENE_WIDTH - 1.0f;
}

// The picture's top row is at +1.
static float ndc_y(int y)
{
    // Pixel rows count downwards while this axis points up, hence the subtraction: row edge 0
    // gives +1 and SCENE_HEIGHT gives -1.
    return 1.0f - 2.0f * (float)y / (float)SCENE_HEIGHT;
}

// Two triangles per rectangle of the scene, texture coordinates (0, 0) at its top left.
static void vertices_new(Game *g)
{
    // The address serves twice: the CPU writes the vertices through it below, and record_frame
    // binds it as the vertex buffer's GPU address.
    g->vertices = take(&g->data, sizeof(Vertex) * RECT_VERTICES * SCENE_RECTS, 16);
    Vertex *v = (Vertex *)(uintptr_t)g->vertices;
    // Each pair is (right, bottom). The first triangle is top left, top right, bottom right; the
    // second is top left, bottom right, bottom left. They share the diagonal, so no pixel is left
    // out or drawn twice.
    static const int corners[RECT_VERTICES][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
    for (int r = 0; r < SCENE_RECTS; r++) {
        const SceneRect *s = &scene_rects[r];
        for (int c = 0; c < RECT_VERTICES; c++) {
            // The two flags pick the edge and are also the texture coordinates. x1 and y1 are the
            // last pixels inside, so their outer edge is one further: x0 = 10 and x1 = 19 span
            // edges 10 to 20, ten pixels.
            int right = corners[c][0], bottom = corners[c][1];
            Vertex *o = &v[r * RECT_VERTICES + c];
            *o = Vertex{
                {ndc_x(right ? s->x1 + 1 : s->x0), ndc_y(bottom ? s->y1 + 1 : s->y0), s->depth},
                {s->rgba[0] / 255.0f, s->rgba[1] / 255.0f, s->rgba[2] / 255.0f,
                 s->rgba[3] / 255.0f},
                {(float)right, (float)bottom}};
        }
    }
}

// The checkerboard, written into its block-linear storage by the runtime.
static void checker_upload(Cpu *cpu, Game *g)
{
    // A plain row-by-row copy with 4 bytes per texel. It lies among the objects, apart from the
    // texture's own storage in the data pool.
    uint32_t *texels = (uint32_t *)(uintptr_t)take(
        &g->objects, 4 * SCENE_CHECKER_TEXELS * SCENE_CHECKER_TEXELS, 16);
    // Texels with an even x + y are white, so (0, 0) is white and (1, 0) and (0, 1) are black. The
    // top byte is the alpha, so both colours are opaque.
    for (int y = 0; y < SCENE_CHECKER_TEXELS; y++)
        for (int x = 0; x < SCENE_CHECKER_TEXELS; x++)
            texels[y * SCENE_CHECKER_TEXELS + x] = (x + y) % 2 ? 0xFF000000u : 0xFFFFFFFFu;
    NVNcopyRegion *region = object<NVNcopyRegion>(&g->objects);
    *region = NVNcopyRegion{0, 0, 0, SCENE_CHECKER_TEXELS, SCENE_CHECKER_TEXELS, 1};
    // The texture must be initialised before this. It was placed in the data pool because the
    // texels are written by the CPU, which the target pool does not allow.
    nvn(cpu, TextureWriteTexels, {addr(g->checker), 0, addr(region), addr(texels)});
}

// The texture and sampler pools with the two sampled textures and the nearest sampler.
static void descriptors_new(Cpu *cpu, Game *g)
{
    g->texture_pool = object<NVNtexturePool>(&g->objects);
    g->sampler_pool = object<NVNsamplerPool>(&g->objects);
    // Pool offsets again, not addresses. Each range has room for every id of its pool, though only
    // the ids registered below are used.
    uint64_t tex_at = take(&g->data, TEXTURE_POOL_IDS * DESCRIPTOR_BYTES, 32) - g->data_gpu;
    uint64_t samp_at = take(&g->data, SAMPLER_POOL_IDS * DESCRIPTOR_BYTES, 32) - g->data_gpu;
    require(nvn(cpu, TexturePoolInitialize,
                {addr(g->texture_pool), addr(g->data_pool), tex_at, TEXTURE_POOL_IDS}),
            "nvnTexturePoolInitialize");
    require(nvn(cpu, SamplerPoolInitialize,
                {addr(g->sampler_pool), addr(g->data_pool), samp_at, SAMPLER_POOL_IDS}),
            "nvnSamplerPoolInitialize");
    nvn(cpu, TexturePoolRegisterTexture, {addr(g->texture_pool), CHECKER_ID, addr(g->checker), 0});
    // The descriptor only says where the texture lies and what it looks like, so it can be
    // registered before the first frame has written any texels into it.
    nvn(cpu, TexturePoolRegisterTexture, {addr(g->texture_pool), FILLED_ID, addr(g->filled), 0});
    NVNsamplerBuilder *b = object<NVNsamplerBuilder>(&g->objects);
    NVNsampler *s = object<NVNsampler>(&g->objects);
    nvn(cpu, SamplerBuilderSetDevice, {addr(b), addr(g->dev)});
    nvn(cpu, SamplerBuilderSetDefaults, {addr(b)});
    // Nearest filtering keeps the texels' exact colours, with no mixing at the borders between the
    // checkerboard's fields.
    nvn(cpu, SamplerBuilderSetMinMagFilter, {addr(b), FILTER_NEAREST, FILTER_NEAREST});
    nvn(cpu, SamplerBuilderSetWrapMode, {addr(b), WRAP_CLAMP, WRAP_CLAMP, WRAP_CLAMP});
    require(nvn(cpu, SamplerInitialize, {addr(s), addr(b)}), "nvnSamplerInitialize");
    nvn(cpu, SamplerPoolRegisterSampler, {addr(g->sampler_pool), SAMPLER_ID, addr(s)});
    // A handle joins a texture id with a sampler id, and both textures use the same sampler. The
    // ids must be the ones registered above, or the shader would read an empty slot.
    g->checker_handle = nvn(cpu, DeviceGetTextureHandle, {addr(g->dev), CHECKER_ID, SAMPLER_ID});
    g->filled_handle = nvn(cpu, DeviceGetTextureHandle, {addr(g->dev), FILLED_ID, SAMPLER_ID});
}

// The storage buffer the dispatch writes and the texture it is copied into.
static void compute_new(Cpu *cpu, Game *g)
{
    // 4 bytes per texel, matching the RGBA8 format of the filled texture that the buffer is copied
    // into. record_compute binds the same number of bytes.
    uint64_t bytes = 4 * SCENE_FILLED_SIZE * SCENE_FILLED_SIZE;
    uint64_t at = take(&g->data, bytes, 256) - g->data_gpu;
    NVNbufferBuilder *b = object<NVNbufferBuilder>(&g->objects);
    g->storage = object<NVNbuffer>(&g->objects);
    nvn(cpu, BufferBuilderSetDevice, {addr(b), addr(g->dev)});
    nvn(cpu, BufferBuilderSetDefaults, {addr(b)});
    nvn(cpu, BufferBuilderSetStorage, {addr(b), addr(g->data_pool), at, bytes});
    require(nvn(cpu, BufferInitialize, {addr(g->storage), addr(b)}), "nvnBufferInitialize");
    // Shaders and copies reach the buffer by this address, so it is read once and kept for all
    // frames.
    g->storage_gpu = nvn(cpu, BufferGetAddress, {addr(g->storage)});
    // The region covers the whole texture and does not change, so one copy in guest memory serves
    // every frame.
    g->filled_region = object<NVNcopyRegion>(&g->objects);
    *g->filled_region = NVNcopyRegion{0, 0, 0, SCENE_FILLED_SIZE, SCENE_FILLED_SIZE, 1};
}

static void window_new(Cpu *cpu, Game *g, uint64_t native)
{
    g->window_ptrs = (uint64_t *)(uintptr_t)take(&g->objects, 8 * WINDOW_TEXTURES, 8);
    // The textures come from the target pool and carry the display flag so that the window can
    // show them. Their order in window_ptrs matters: the index from an acquire selects from this
    // array.
    for (int i = 0; i < WINDOW_TEXTURES; i++) {
        g->window_tex[i] = texture_new(cpu, g, SCENE_WIDTH, SCENE_HEIGHT, NVN_FORMAT_RGBA8,
                                       NVN_TEXTURE_FLAGS_DISPLAY, 0);
        g->window_ptrs[i] = addr(g->window_tex[i]);
    }
    NVNwindowBuilder *b = object<NVNwindowBuilder>(&g->objects);
    g->window = object<NVNwindow>(&g->objects);
    nvn(cpu, WindowBuilderSetDevice, {addr(b), addr(g->dev)});
    nvn(cpu, WindowBuilderSetDefaults, {addr(b)});
    nvn(cpu, WindowBuilderSetNativeWindow, {addr(b), native});
    // The window is given the pointer array, so all textures must be initialised before this call.
    nvn(cpu, WindowBuilderSetTextures, {addr(b), WINDOW_TEXTURES, addr(g->window_ptrs)});
    require(nvn(cpu, WindowInitialize, {addr(g->window), addr(b)}), "nvnWindowInitialize");
    nvn(cpu, WindowSetCrop, {addr(g->window), 0, 0, SCENE_WIDTH, SCENE_HEIGHT});
}

static void game_new(Cpu *cpu, Game *g)
{
    // The order below follows what each step needs: heap, graphics layer, NVN entries, device,
    // queue, pools, textures, and only then what refers to textures or to addresses in the data
    // pool.
    uint64_t heap;
    // A nonzero result is a failure. The heap is the source of every address used afterwards, so
    // there is no way to go on without it.
    if (mem_set_heap_size(HEAP_BYTES, &heap))
        rt_fatal("standin: no guest heap of %llu bytes", (unsigned long long)HEAP_BYTES);
    g->objects = Arena{heap, heap + OBJECTS_BYTES};
    uint64_t native = graphics_start(cpu, &g->objects);
    get_procs(cpu);
    NVNdeviceBuilder *db = object<NVNdeviceBuilder>(&g->objects);
    g->dev = object<NVNdevice>(&g->objects);
    nvn(cpu, DeviceBuilderSetDefaults, {addr(db)});
    require(nvn(cpu, DeviceInitialize, {addr(g->dev), addr(db)}), "nvnDeviceInitialize");
    // Depth runs from 0 at the near plane to 1 at the far one, so the depths of the scene's
    // rectangles are used as they are as the vertices' z.
    nvn(cpu, DeviceSetDepthMode, {addr(g->dev), NVN_DEPTH_MODE_NEAR_IS_ZERO});
    NVNqueueBuilder *qb = object<NVNqueueBuilder>(&g->objects);
    g->queue = object<NVNqueue>(&g->objects);
    nvn(cpu, QueueBuilderSetDevice, {addr(qb), addr(g->dev)});
    nvn(cpu, QueueBuilderSetDefaults, {addr(qb)});
    require(nvn(cpu, QueueInitialize, {addr(g->queue), addr(qb)}), "nvnQueueInitialize");

    uint64_t data = heap + OBJECTS_BYTES, targets = data + DATA_BYTES;
    g->data_pool = pool_new(cpu, g, data, DATA_BYTES, POOL_DATA);
    g->target_pool = pool_new(cpu, g, targets, TARGETS_BYTES, POOL_TARGETS);
    // The rest of the program writes through this address with the CPU as well as handing it to
    // the GPU, so it relies on both seeing the pool at the same address. The data arena below is
    // built on that.
    g->data_gpu = nvn(cpu, MemoryPoolGetBufferAddress, {addr(g->data_pool)});
    g->data = Arena{g->data_gpu, g->data_gpu + DATA_BYTES};

    // These textures are the first in the target pool, followed by the depth buffer and the filled
    // texture; target_at is still 0 because the Game is static.
    window_new(cpu, g, native);
    g->depth = texture_new(cpu, g, SCENE_WIDTH, SCENE_HEIGHT, NVN_FORMAT_DEPTH32F, 0, 0);
    g->checker =
        texture_new(cpu, g, SCENE_CHECKER_TEXELS, SCENE_CHECKER_TEXELS, NVN_FORMAT_RGBA8, 0, 1);
    g->filled = texture_new(cpu, g, SCENE_FILLED_SIZE, SCENE_FILLED_SIZE, NVN_FORMAT_RGBA8, 0, 0);
    // The upload needs the checker texture and the descriptors need both sampled textures, so
    // these calls stay behind the texture_new calls above.
    checker_upload(cpu, g);
    descriptors_new(cpu, g);
    compute_new(cpu, g);
    programs_new(cpu, g);
    states_new(cpu, g);
    vertices_new(g);
    g->clear = (float *)(uintptr_t)take(&g->objects, 4 * sizeof(float), 16);
    // The scene gives its clear colour as bytes from 0 to 255, and NVN takes floats from 0 to 1:
    // 255 becomes 1.0 and 51 becomes 0.2.
    for (int i = 0; i < 4; i++)
        g->clear[i] = scene_clear[i] / 255.0f;

    g->cmd = object<NVNcommandBuffer>(&g->objects);
    require(nvn(cpu, CommandBufferInitialize, {addr(g->cmd), addr(g->dev)}),
            "nvnCommandBufferInitialize");
    // Two halves used in turn by record_frame, so that recording a frame does not write over the
    // control memory of the frame just before it.
    g->control = take(&g->objects, 2 * CONTROL_BYTES, PAGE);
    // Command memory must be in a pool the GPU can read, so it comes from the data pool and is
    // named by its offset there. Control memory is read by the CPU side only and is given as an
    // address.
    uint64_t command = take(&g->data, COMMAND_BYTES, PAGE) - g->data_gpu;
    nvn(cpu, CommandBufferAddCommandMemory,
        {addr(g->cmd), addr(g->data_pool), command, COMMAND_BYTES});
}

static void record_compute(Cpu *cpu, const Game *g)
{
    uint64_t c = addr(g->cmd);
    // Binding is limited to the compute stage and leaves the graphics stages alone; record_rect
    // binds those for each rectangle.
    nvn(cpu, CommandBufferBindProgram, {c, addr(g->fill), COMPUTE_STAGES});
    nvn(cpu, CommandBufferBindStorageBuffer,
        {c, STAGE_COMPUTE, 0, g->storage_gpu, 4 * SCENE_FILLED_SIZE * SCENE_FILLED_SIZE});
    // One group across and SCENE_FILLED_SIZE groups down, each of 64 * 1 invocations, make 64
    // invocations for every row. A change of the texture's size or of FILL_LOCAL has to be carried
    // over to this count.
    nvn(cpu, CommandBufferDispatchCompute, {c, 1, SCENE_FILLED_SIZE, 1});
    // The copy reads what the dispatch writes. Without the barrier it could start before the
    // shader has finished and copy old contents.
    nvn(cpu, CommandBufferBarrier, {c, BARRIER_ALL});
    nvn(cpu, CommandBufferCopyBufferToTexture,
        {c, g->storage_gpu, addr(g->filled), 0, addr(g->filled_region), 0});
    // The second barrier orders the copy before the draws that sample the filled texture, and
    // drops texels the texture caches may still hold from the frame before.
    nvn(cpu, CommandBufferBarrier, {c, BARRIER_ALL});
}

static void record_rect(Cpu *cpu, const Game *g, int r)
{
    uint64_t c = addr(g->cmd);
    const SceneRect *s = &scene_rects[r];
    // Only the checkerboard and the filled texture are sampled. All other kinds of rectangle, the
    // blended ones included, take their colour from the vertices.
    int textured = s->fill == SCENE_CHECKER || s->fill == SCENE_FILLED;
    nvn(cpu, CommandBufferBindProgram,
        {c, addr(textured ? g->textured : g->colour), GRAPHICS_STAGES});
    // The plain colour program reads no texture, so the binding left from an earlier rectangle
    // does not matter to it. A textured one always binds its own handle.
    if (textured)
        nvn(cpu, CommandBufferBindTexture,
            {c, STAGE_FRAGMENT, 0,
             s->fill == SCENE_CHECKER ? g->checker_handle : g->filled_handle});
    // Both states are bound for every rectangle, even if unchanged, so none depends on what the
    // one before it left behind.
    nvn(cpu, CommandBufferBindColorState,
        {c, addr(s->fill == SCENE_BLENDED ? g->blended : g->opaque)});
    nvn(cpu, CommandBufferBindDepthStencilState,
        {c, addr(s->depth_test ? g->depth_less : g->no_depth)});
    // All rectangles share one vertex buffer, and the first vertex selects the piece: rectangle 2
    // draws vertices 12 to 17, as vertices_new laid them out.
    nvn(cpu, CommandBufferDrawArrays, {c, TRIANGLES, (uint64_t)r * RECT_VERTICES, RECT_VERTICES});
}

// One frame's commands, drawn into window texture index, with the control memory of its half.
static uint64_t record_frame(Cpu *cpu, const Game *g, int index, uint64_t frame)
{
    // The frame's parity selects the half of the control memory: frame 4 uses the first half and
    // frame 5 the one that starts 64 KiB later.
    uint64_t c = addr(g->cmd);
    // Control memory added again ends the copies of the frame before last, which are done with.
    nvn(cpu, CommandBufferAddControlMemory,
        {c, g->control + frame % 2 * CONTROL_BYTES, CONTROL_BYTES});
    nvn(cpu, CommandBufferBeginRecording, {c});
    // The dispatch and the copy are recorded ahead of the render targets and draws, so the filled
    // texture is complete by the time a rectangle samples it.
    record_compute(cpu, g);
    nvn(cpu, CommandBufferSetRenderTargets,
        {c, 1, addr(&g->window_ptrs[index]), 0, addr(g->depth), 0});
    nvn(cpu, CommandBufferSetViewport, {c, 0, 0, SCENE_WIDTH, SCENE_HEIGHT});
    nvn(cpu, CommandBufferSetScissor, {c, 0, 0, SCENE_WIDTH, SCENE_HEIGHT});
    // 15 has all four channel bits set, so red, green, blue and alpha are all cleared.
    nvn(cpu, CommandBufferClearColor, {c, 0, addr(g->clear), 15});
    // The depth value is the entry's float parameter and so travels in v0, outside the list. The 1
    // turns the depth clear on, and the stencil value and mask are 0, since the depth format has
    // no stencil.
    nvn(cpu, CommandBufferClearDepthStencil, {c, 1, 0, 0}, 1.0f);
    // Texture handles hold only ids, which are looked up in the bound pools, so both pools must be
    // bound before any draw that samples.
    nvn(cpu, CommandBufferSetTexturePool, {c, addr(g->texture_pool)});
    nvn(cpu, CommandBufferSetSamplerPool, {c, addr(g->sampler_pool)});
    nvn(cpu, CommandBufferBindBlendState, {c, addr(g->blend)});
    nvn(cpu, CommandBufferBindPolygonState, {c, addr(g->polygon)});
    nvn(cpu, CommandBufferBindVertexAttribState, {c, 3, addr(g->attribs)});
    nvn(cpu, CommandBufferBindVertexStreamState, {c, 1, addr(g->stream)});
    nvn(cpu, CommandBufferBindVertexBuffer,
        {c, 0, g->vertices, sizeof(Vertex) * RECT_VERTICES * SCENE_RECTS});
    // Rectangles are drawn in the order of the scene's table. That order is part of the picture:
    // blended ones mix with what is already there, and those without a depth test cover it.
    for (int r = 0; r < SCENE_RECTS; r++)
        record_rect(cpu, g, r);
    // The returned handle stands for the recorded commands; nothing runs until the caller submits
    // it.
    return nvn(cpu, CommandBufferEndRecording, {c});
}

void standin_game_main(Cpu *cpu)
{
    // Static, so every field starts as zero, which target_at relies on. It also means there is a
    // single game, to be run once in a process.
    static Game game;
    Game *g = &game;
    game_new(cpu, g);
    // Guest memory for the two values that pass through NVN by address. They are taken once,
    // outside the loop, because the arena would otherwise run out after enough frames.
    int32_t *index = object<int32_t>(&g->objects);
    uint64_t *handle = object<uint64_t>(&g->objects);
    rt_log("standin: drawing its scene at %dx%d", SCENE_WIDTH, SCENE_HEIGHT);
    // The end of the run is checked only between frames, so a frame that was begun is always
    // submitted and presented.
    for (uint64_t frame = 0; !rt_run_over(); frame++) {
        // The acquire writes the index of the texture to draw into. It has to come first, since
        // recording selects its render target by that index and the present passes it back.
        nvn(cpu, WindowAcquireTexture, {addr(g->window), 0, addr(index)});
        *handle = record_frame(cpu, g, *index, frame);
        // The entry takes an array of command handles, so the count is 1 and the address of the
        // slot is passed, not the handle itself.
        nvn(cpu, QueueSubmitCommands, {addr(g->queue), 1, addr(handle)});
        nvn(cpu, QueuePresentTexture, {addr(g->queue), addr(g->window), (uint64_t)*index});
    }
    // x0 carries a function's return value, so nnMain returns 0.
    cpu->x[0] = 0;
}
