// Texture builders, textures and texture views, and the live texture table.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/crash.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/nvn_hmap.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/trace.h"

// ---------------------------------------------------------------------------------------------
// Textures and texture views
// ---------------------------------------------------------------------------------------------
// Texture builders hold a description; a texture is that description with its storage layout,
// its storage address and a serial unique in the process, so that state made for an old texture
// never matches a new one at the same address. The live table maps each storage address to a
// host copy of the texture most recently initialised there, for the diagnostic probes.

static_assert(sizeof(tex_builder_t) <= sizeof(NVNtextureBuilder) &&
                  sizeof(tex_t) == sizeof(NVNtexture) && sizeof(view_t) == sizeof(NVNtextureView),
              "the texture records fit the game's objects");

static tex_builder_t *tex_builder_of(Cpu *cpu)
{
    return nvn_object<tex_builder_t>(cpu);
}

static nvn_texdesc *builder_desc(Cpu *cpu)
{
    return &tex_builder_of(cpu)->d;
}

// --- texture builders ------------------------------------------------------------------------

enum { TEXTURE_SWIZZLE_MAX = 5, DSMODE_MAX = 1 };

// The order of calls matters: the defaults wipe whatever the other setters stored before, apart
// from the device, so the game has to call this ahead of them.
void nvnp_nvnTextureBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDefaults");
    tex_builder_t *b = tex_builder_of(cpu);
    // The clear begins just past dev, so a device set earlier survives. This holds only while dev
    // is the first field of the record.
    memset((uint8_t *)b + sizeof b->dev, 0, sizeof *b - sizeof b->dev);
    b->d.target = NVN_TEXTURE_TARGET_2D;
    // Extents and level count start at 1 rather than 0, so a game that sets just a width and
    // height still describes one slice with one level.
    b->d.width = b->d.height = b->d.depth = b->d.levels = 1;
    b->d.swizzle_r = 2; // R, G, B, A
    b->d.swizzle_g = 3;
    b->d.swizzle_b = 4;
    b->d.swizzle_a = 5;
}

void nvnp_nvnTextureBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDevice");
    tex_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnTextureBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetFlags");
    builder_desc(cpu)->flags = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetTarget(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetTarget");
    builder_desc(cpu)->target = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetWidth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetWidth");
    // As in the other plain setters, the low 32 bits of the register are stored unchecked. Extents
    // are tested later, when storage is queried or a texture is initialised.
    builder_desc(cpu)->width = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetHeight(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetHeight");
    builder_desc(cpu)->height = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetDepth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDepth");
    builder_desc(cpu)->depth = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetLevels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetLevels");
    builder_desc(cpu)->levels = (uint32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetFormat");
    builder_desc(cpu)->format = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetSamples(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSamples");
    builder_desc(cpu)->samples = (int32_t)cpu->x[1];
}

void nvnp_nvnTextureBuilderSetStride(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetStride");
    builder_desc(cpu)->stride = (uint32_t)cpu->x[1];
}

// Sets all three extents together. The 1D and 2D forms pass 1 for the extents they lack, so a
// builder reused after a 3D size does not keep the old height or depth.
static void builder_size(Cpu *cpu, uint64_t width, uint64_t height, uint64_t depth)
{
    nvn_texdesc *d = builder_desc(cpu);
    d->width = (uint32_t)width;
    d->height = (uint32_t)height;
    d->depth = (uint32_t)depth;
}

void nvnp_nvnTextureBuilderSetSize1D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize1D");
    builder_size(cpu, cpu->x[1], 1, 1);
}

void nvnp_nvnTextureBuilderSetSize2D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize2D");
    builder_size(cpu, cpu->x[1], cpu->x[2], 1);
}

void nvnp_nvnTextureBuilderSetSize3D(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSize3D");
    builder_size(cpu, cpu->x[1], cpu->x[2], cpu->x[3]);
}

void nvnp_nvnTextureBuilderSetStorage(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetStorage");
    // Pool and offset are just recorded here. The address is worked out by storage_of during
    // TextureInitialize, so the pool must have its memory by then.
    tex_builder_of(cpu)->pool = cpu->x[1];
    tex_builder_of(cpu)->off = (int64_t)cpu->x[2];
}

void nvnp_nvnTextureBuilderSetPackagedTextureData(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetPackagedTextureData");
    // This keeps the address, not the texels: they are read when a texture is initialised from the
    // builder and must still be there at that time. 0 means no packaged data.
    tex_builder_of(cpu)->pkg_data = cpu->x[1];
}

void nvnp_nvnTextureBuilderSetDepthStencilMode(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetDepthStencilMode");
    uint32_t mode = (uint32_t)cpu->x[1];
    // The mode is compared as unsigned, so a negative argument turns into a large number and fails
    // the same test.
    if (mode > DSMODE_MAX)
        rt_fatal("nvn: invalid depth-stencil mode %u", mode);
    builder_desc(cpu)->dsmode = mode;
}

void nvnp_nvnTextureBuilderSetSwizzle(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetSwizzle");
    uint32_t s[4];
    // x1 to x4 hold the sources for R, G, B and A in that order. They are gathered and checked
    // first, and the description is written after all four have passed.
    for (int i = 0; i < 4; i++) {
        s[i] = (uint32_t)cpu->x[1 + i];
        if (s[i] > TEXTURE_SWIZZLE_MAX)
            rt_fatal("nvn: invalid texture swizzle %u", s[i]);
    }
    nvn_texdesc *d = builder_desc(cpu);
    d->swizzle_r = s[0];
    d->swizzle_g = s[1];
    d->swizzle_b = s[2];
    d->swizzle_a = s[3];
}

// The first byte of a packaged layout holds the block exponents; the description keeps it plus
// one, so that 0 can mean no layout (a byte of 255 wraps to 0 as well).
void nvnp_nvnTextureBuilderSetPackagedTextureLayout(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderSetPackagedTextureLayout");
    tex_builder_t *b = tex_builder_of(cpu);
    const uint8_t *layout = (const uint8_t *)(uintptr_t)cpu->x[1];
    // A null layout withdraws an earlier one: the flag, the copied bytes and the block field below
    // all return to zero. The flag also tells a given layout from none when the first byte wraps
    // the block field to 0.
    b->has_layout = layout != NULL;
    if (layout)
        memcpy(b->layout, layout, sizeof b->layout);
    else
        memset(b->layout, 0, sizeof b->layout);
    // A first byte of 4 is kept as 5, for example, while no layout is kept as 0.
    b->d.pkg_block_h = layout ? (int8_t)(uint8_t)(layout[0] + 1) : 0;
}

void nvnp_nvnTextureBuilderGetPackagedTextureData(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetPackagedTextureData");
    cpu->x[0] = tex_builder_of(cpu)->pkg_data;
}

void nvnp_nvnTextureBuilderGetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetFlags");
    // The cast through uint32_t stops the sign from spreading: flags with bit 31 set reach x0 with
    // the upper half zero.
    cpu->x[0] = (uint32_t)builder_desc(cpu)->flags;
}

// Buffer textures are the one storage class apart.
static uint64_t storage_class(const nvn_texdesc *d)
{
    return d->target == NVN_TEXTURE_TARGET_BUFFER ? 0 : 1;
}

void nvnp_nvnTextureBuilderGetStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageClass");
    cpu->x[0] = storage_class(builder_desc(cpu));
}

// The longest possible text, with the lowest target and the largest extents, levels and format,
// takes 90 characters and a terminator, so 96 bytes hold it untruncated. Recount when the format
// string changes.
enum { TEXDESC_TEXT = 96 };

// The target, extents, levels and format of a description, for the messages about it.
static const char *texdesc_text(const nvn_texdesc *d, char text[TEXDESC_TEXT])
{
    snprintf(text, TEXDESC_TEXT, "target %d, %ux%ux%u, %u levels, format %#x", d->target, d->width,
             d->height, d->depth, d->levels, (unsigned)d->format);
    // Handing back the caller's buffer lets the call stand directly among the arguments of a
    // message.
    return text;
}

// The fatal form of the limit check, used by the builder's storage queries before they compute a
// layout. TextureInitialize makes the same check itself, because there the game can be told of the
// failure through x0. The entry name goes into the message.
void nvn_tex_require_limits(const char *entry, const nvn_texdesc *d)
{
    char text[TEXDESC_TEXT];
    if (!nvn_tex_within_limits(d))
        rt_fatal("nvn: %s: texture beyond the console's limits (%s)", entry, texdesc_text(d, text));
}

void nvnp_nvnTextureBuilderGetStorageSize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageSize");
    nvn_tex_require_limits("TextureBuilderGetStorageSize", builder_desc(cpu));
    nvn_texlayout L;
    nvn_tex_layout(builder_desc(cpu), &L);
    // Zero bytes per block marks a format the layout code does not know. That is logged and not
    // fatal, and the game still receives the size held in the layout.
    if (!L.bpb)
        rt_log("nvn: TextureBuilderGetStorageSize: unknown format %#x",
               (unsigned)builder_desc(cpu)->format);
    cpu->x[0] = L.size;
}

void nvnp_nvnTextureBuilderGetStorageAlignment(Cpu *cpu)
{
    NVN_CALLED("nvnTextureBuilderGetStorageAlignment");
    nvn_tex_require_limits("TextureBuilderGetStorageAlignment", builder_desc(cpu));
    nvn_texlayout L;
    nvn_tex_layout(builder_desc(cpu), &L);
    cpu->x[0] = L.align;
}

// --- the live texture table ------------------------------------------------------------------

// Storage address to a host copy of a tex_t; shared for lookups, exclusive for changes.
static nvn_hmap live_textures = {NULL, NULL, sizeof(uint64_t), 0, 0};
// Guards the map and the copies it points to. A pointer obtained from the map may be read only
// while the lock is held, because live_put and live_drop free copies they have taken out.
static PlatMutex live_lock;

// Publishes a texture under its storage address, taking the place of any entry already there. The
// caller must have set mem and serial first, since both are part of the copy and live_drop relies
// on the serial.
static void live_put(const tex_t *t)
{
    // The copy is allocated and filled before the lock is taken, so lookups are held up only for
    // the change to the map.
    tex_t *copy = (tex_t *)malloc(sizeof *copy);
    if (!copy)
        rt_fatal("nvn: out of memory for the live texture table");
    memcpy(copy, t, sizeof *copy);
    plat_mutex_lock(&live_lock);
    void *replaced = nvn_hm_put(&live_textures, &t->mem, copy);
    plat_mutex_unlock(&live_lock);
    // Freeing after the unlock is sound because the map no longer leads to the old copy, and
    // readers that had found it finished before the exclusive lock was granted. With nothing
    // replaced this frees null, which does nothing.
    free(replaced);
}

// Removes the entry at the texture's storage only when it is this texture's: a newer texture
// at the same address keeps its entry.
static void live_drop(const tex_t *t)
{
    tex_t *gone = NULL;
    plat_mutex_lock(&live_lock);
    const tex_t *entry = (const tex_t *)nvn_hm_get(&live_textures, &t->mem);
    // Suppose texture 7 is initialised at an address and texture 9 later at the same one.
    // Finalizing 7 then finds serial 9 in the entry and leaves it; finalizing 9 removes it.
    if (entry && entry->serial == t->serial)
        gone = (tex_t *)nvn_hm_del(&live_textures, &t->mem);
    plat_mutex_unlock(&live_lock);
    free(gone);
}

// Looks up the texture whose storage starts at addr and returns 1 if there is one. The caller gets
// its own copy, which stays valid after the entry is replaced or removed; on a return of 0, out is
// left untouched.
int nvn_tex_live_at(uint64_t addr, tex_t *out)
{
    // Textures without storage have address 0 and are never put in the table, so 0 can be answered
    // without taking the lock.
    if (!addr)
        return 0;
    plat_mutex_lock_shared(&live_lock);
    const tex_t *entry = (const tex_t *)nvn_hm_get(&live_textures, &addr);
    if (entry)
        memcpy(out, entry, sizeof *out);
    plat_mutex_unlock_shared(&live_lock);
    // The entry may already be freed by another thread here, so the pointer is compared with null
    // and no longer followed.
    return entry != NULL;
}

// --- textures --------------------------------------------------------------------------------

static tex_t *texture_of(Cpu *cpu)
{
    return nvn_object<tex_t>(cpu);
}

// Tells an initialised texture from other memory. TextureInitialize asks this before it has
// written the object, so the tag and a nonzero serial must both be present.
static int texture_live(const tex_t *t)
{
    return t->magic == NVN_TAG_TEXTURE && t->serial != 0;
}

// Drops the table entry and then the back end's state. The object itself is left as it is, so the
// caller must clear it or its tag afterwards, or the same texture would be released twice.
static void texture_release(const tex_t *t)
{
    if (t->mem)
        live_drop(t);
    gfx_backend()->texture_release(t);
}

// The storage address: the pool's memory plus the offset, 0 without a pool or pool memory.
static uint64_t storage_of(const tex_t *t)
{
    const pool_t *pool = (const pool_t *)(uintptr_t)t->pool;
    // A pool with memory at 0x10000000 and an offset of 0x2000 give 0x10002000. The 0 result is
    // what the rest of the code reads as a texture without storage.
    return pool && pool->mem ? pool->mem + (uint64_t)t->off : 0;
}

// Copies the packaged texels into the storage, which must be CPU-visible and lie inside the
// texture's pool: the copy writes the whole layout size there.
static void packaged_copy(const tex_t *t, uint64_t pkg_data)
{
    // A nonzero storage address also proves that the texture has a pool, so the pool can be read
    // below without a null test.
    if (!t->mem || nvn_in_gpu_window(t->mem))
        rt_fatal("nvn: packaged texture data without CPU-visible storage");
    const pool_t *pool = (const pool_t *)(uintptr_t)t->pool;
    // The order of the tests keeps the unsigned subtraction from wrapping: the offset is known to
    // be within the pool before it is subtracted. In a pool of 0x10000 bytes, offset 0xC000 leaves
    // 0x4000, so a layout of 0x5000 bytes is refused.
    if (t->off < 0 || (uint64_t)t->off > pool->size || t->L.size > pool->size - (uint64_t)t->off)
        rt_fatal("nvn: packaged texture data of %#llx bytes at offset %#llx lies outside its "
                 "memory pool of %#llx bytes",
                 (unsigned long long)t->L.size, (unsigned long long)t->off,
                 (unsigned long long)pool->size);
    // The game may have placed the packaged data at the storage address already. Then there is
    // nothing to copy, but the range is still reported as written below.
    if (pkg_data != t->mem)
        mem_copy_par((void *)(uintptr_t)t->mem, (const void *)(uintptr_t)pkg_data, t->L.size);
    nvn_guest_written(t->mem, t->L.size);
}

enum {
    CALLERS_TEXT = 160,
    CALLERS_MAX = 6,
    CALLERS_STOP = 136, // no further address once the text is this long
};

// With its space and terminator the longest address takes 20 bytes, and 136 + 20 = 156 stays
// within 160.
static_assert(CALLERS_STOP + sizeof " 0xffffffffffffffff" <= CALLERS_TEXT,
              "an address appended below the stop length always fits");

// " %#llx" for the guest return address and each one of the frame-pointer chain.
static void callers_text(const Cpu *cpu, char *text)
{
    // On AArch64 x30 is the link register, so the first address is where the game called from; x29
    // is the frame pointer from which the older callers are found.
    int n = snprintf(text, CALLERS_TEXT, " %#llx", (unsigned long long)cpu->x[30]);
    uint64_t ret[CALLERS_MAX];
    int found = rt_guest_frames(cpu->x[29], ret, CALLERS_MAX);
    // Each address takes at most 19 characters, so the first and six more reach 133. The stop
    // length begins to matter if CALLERS_MAX is raised.
    for (int i = 0; i < found && n < CALLERS_STOP; i++)
        n += snprintf(text + n, (size_t)(CALLERS_TEXT - n), " %#llx", (unsigned long long)ret[i]);
}

// Turns the builder in x1 into the texture in x0, leaving 1 in x0 on success and 0 when the
// description is refused. The steps depend on each other: storage and layout come before the
// packaged copy that fills them, and the serial comes before the table entry that carries it.
void nvnp_nvnTextureInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureInitialize");
    tex_t *t = texture_of(cpu);
    const tex_builder_t *b = (const tex_builder_t *)(uintptr_t)cpu->x[1];
    // This has to look at the object before the memset below, because the release needs the old
    // storage address and serial.
    if (texture_live(t)) {
        if (rt_trace & RT_TRACE_GFX)
            rt_log("nvn: texture %p initialized again without Finalize (serial %llu released)",
                   (void *)t, (unsigned long long)t->serial);
        texture_release(t);
    }
    memset(t, 0, sizeof *t);
    // A texture the console could not make is refused: it stays uninitialised, so nothing
    // computes storage from it.
    if (!nvn_tex_within_limits(&b->d)) {
        char text[TEXDESC_TEXT];
        rt_log("nvn: TextureInitialize: texture %p beyond the console's limits (%s): refused",
               (void *)t, texdesc_text(&b->d, text));
        // The object is all zero at this point, so it does not count as live: a later Finalize or
        // Initialize releases nothing for it, and its size getters return 0.
        cpu->x[0] = 0;
        return;
    }
    t->magic = NVN_TAG_TEXTURE;
    t->d = b->d;
    t->pool = b->pool;
    t->off = b->off;
    t->has_layout = b->has_layout;
    memcpy(t->layout, b->layout, sizeof t->layout);
    // The layout is computed from the texture's own copy of the description, so later changes to
    // the builder do not reach this texture.
    nvn_tex_layout(&t->d, &t->L);
    t->mem = storage_of(t);
    if (b->pkg_data)
        packaged_copy(t, b->pkg_data);
    t->serial = nvn_new_serial();
    if (t->mem)
        live_put(t);
    if (rt_trace & RT_TRACE_GFX) {
        char callers[CALLERS_TEXT];
        callers_text(cpu, callers);
        rt_log("nvn: Texture %p %ux%ux%u lv%u fmt=%#x tgt=%d flags=%#x size=%#llx, from%s",
               (void *)t, t->d.width, t->d.height, t->d.depth, t->d.levels, (unsigned)t->d.format,
               t->d.target, (unsigned)t->d.flags, (unsigned long long)t->L.size, callers);
    }
    cpu->x[0] = 1;
}

void nvnp_nvnTextureFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureFinalize");
    tex_t *t = texture_of(cpu);
    // The release comes before the tag is cleared, as it still uses the texture's address and
    // serial. With the tag gone, a second Finalize finds no live texture and releases nothing.
    if (texture_live(t))
        texture_release(t);
    t->magic = 0;
}

void nvnp_nvnTextureGetWidth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetWidth");
    cpu->x[0] = texture_of(cpu)->d.width;
}

void nvnp_nvnTextureGetHeight(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetHeight");
    cpu->x[0] = texture_of(cpu)->d.height;
}

void nvnp_nvnTextureGetDepth(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetDepth");
    cpu->x[0] = texture_of(cpu)->d.depth;
}

void nvnp_nvnTextureGetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetFlags");
    cpu->x[0] = (uint32_t)texture_of(cpu)->d.flags;
}

void nvnp_nvnTextureGetStorageSize(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetStorageSize");
    // Returns the size worked out at initialisation; unlike the builder's query, it computes no
    // layout and checks no limits.
    cpu->x[0] = texture_of(cpu)->L.size;
}

void nvnp_nvnTextureGetStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetStorageClass");
    cpu->x[0] = storage_class(&texture_of(cpu)->d);
}

void nvnp_nvnTextureGetRawStorageClass(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetRawStorageClass");
    // The raw class is 1 for all targets, whereas the plain storage class gives 0 for buffer
    // textures.
    cpu->x[0] = 1;
}

void nvnp_nvnTextureCompare(Cpu *cpu)
{
    NVN_CALLED("nvnTextureCompare");
    const tex_t *a = texture_of(cpu), *b = (const tex_t *)(uintptr_t)cpu->x[1];
    // Serials are left out of the comparison, so two separate objects with the same description
    // over the same storage count as equal.
    cpu->x[0] = memcmp(&a->d, &b->d, sizeof a->d) == 0 && a->mem == b->mem;
}

// Byte offset of a view's first texel data from the start of the texture's storage. A null view,
// or one with neither levels nor layers set, starts at 0.
uint64_t nvn_tex_view_offset(const tex_t *t, const view_t *v)
{
    if (!v)
        return 0;
    uint64_t off = v->set_levels ? nvn_tex_level_offset(&t->d, v->base_level) : 0;
    // The layer is widened before the multiplication so that the product is formed in 64 bits. A
    // level offset of 0x5000 with first layer 2 and layers of 0x8000 bytes gives 0x15000.
    if (v->set_layers)
        off += (uint64_t)v->min_layer * t->L.layer_size;
    return off;
}

void nvnp_nvnTextureGetViewOffset(Cpu *cpu)
{
    NVN_CALLED("nvnTextureGetViewOffset");
    cpu->x[0] = nvn_tex_view_offset(texture_of(cpu), (const view_t *)(uintptr_t)cpu->x[1]);
}

// A stride of 0 takes the least one; a given stride must reach it, which a negative one never
// does.
static uint64_t stride_or_least(const char *what, int64_t given, uint64_t least)
{
    if (!given)
        return least;
    // The sign is tested first, because a negative stride cast to unsigned would look huge and
    // pass the second test.
    if (given < 0 || (uint64_t)given < least)
        rt_fatal("nvn: %s: stride smaller than the region", what);
    return (uint64_t)given;
}

// The row and image strides of a texel transfer: the given ones, or the region's own.
static void transfer_strides(const char *what, const tex_t *t, const NVNcopyRegion *r,
                             int64_t row_given, int64_t image_given, uint64_t *row, uint64_t *image)
{
    int bw, bh;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    // This has to come before the divisions below, which need the block width and height of a
    // known format.
    if (!bpb)
        rt_fatal("nvn: %s: unknown format %#x", what, (unsigned)t->d.format);
    uint64_t blocks_across = ((uint64_t)(uint32_t)r->width + bw - 1) / bw;
    // Partial blocks round up. With 4x4 blocks of 16 bytes, a 10x6 region spans 3 blocks by 2
    // rows, so the least row stride is 48 and the least image stride 96. The image minimum builds
    // on the row stride in effect: a given row stride of 64 raises it to 128.
    uint64_t block_rows = ((uint64_t)(uint32_t)r->height + bh - 1) / bh;
    *row = stride_or_least(what, row_given, blocks_across * bpb);
    *image = stride_or_least(what, image_given, block_rows * *row);
}

// x0 texture, x1 view or 0, x2 region, x3 the buffer; the strided forms add x4 and x5.
static void texels_transfer(Cpu *cpu, int write, int strided)
{
    const char *what = write ? "WriteTexels" : "ReadTexels";
    const tex_t *t = texture_of(cpu);
    const view_t *v = (const view_t *)(uintptr_t)cpu->x[1];
    const NVNcopyRegion *r = (const NVNcopyRegion *)(uintptr_t)cpu->x[2];
    uint8_t *buf = (uint8_t *)(uintptr_t)cpu->x[3];
    uint64_t row, image;
    // The plain forms do not take x4 and x5, which may hold leftovers from the game, so 0 is
    // passed to select the region's own strides.
    transfer_strides(what, t, r, strided ? (int64_t)cpu->x[4] : 0, strided ? (int64_t)cpu->x[5] : 0,
                     &row, &image);
    // Just writes are refused. A read passes its view on to the back end even when the formats
    // differ, and a view that names the texture's own format is accepted for both.
    if (write && v && v->set_format && v->format != t->d.format)
        rt_fatal("nvn: WriteTexels: format-reinterpreting view not supported");
    const GfxBackend *backend = gfx_backend();
    // The back end's transfer is bracketed by kern_core_away and kern_core_back, paired through
    // the token. Argument checks belong before this line, and a new early exit after it would have
    // to give the token back.
    uint64_t token = kern_core_away();
    if (write)
        backend->write_texels(t, v, r, buf, row, image);
    else
        backend->read_texels(t, v, r, buf, row, image);
    kern_core_back(&token);
}

void nvnp_nvnTextureReadTexels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureReadTexels");
    texels_transfer(cpu, 0, 0);
}

void nvnp_nvnTextureReadTexelsStrided(Cpu *cpu)
{
    NVN_CALLED("nvnTextureReadTexelsStrided");
    texels_transfer(cpu, 0, 1);
}

void nvnp_nvnTextureWriteTexels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureWriteTexels");
    texels_transfer(cpu, 1, 0);
}

void nvnp_nvnTextureWriteTexelsStrided(Cpu *cpu)
{
    NVN_CALLED("nvnTextureWriteTexelsStrided");
    texels_transfer(cpu, 1, 1);
}

// The back end keeps texel reads and writes coherent, so there is nothing to flush or drop.
void nvnp_nvnTextureFlushTexels(Cpu *)
{
    NVN_CALLED("nvnTextureFlushTexels");
}

void nvnp_nvnTextureInvalidateTexels(Cpu *)
{
    NVN_CALLED("nvnTextureInvalidateTexels");
}

// --- texture views ---------------------------------------------------------------------------

enum { VIEW_BYTE_MAX = 255, VIEW_WORD_MAX = 65535 };

static view_t *view_of(Cpu *cpu)
{
    return nvn_object<view_t>(cpu);
}

void nvnp_nvnTextureViewSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetDefaults");
    // Zero clears the set flags, so a fresh view overrides nothing of the texture until a setter
    // is called.
    memset(view_of(cpu), 0, sizeof(view_t));
}

void nvnp_nvnTextureViewSetLevels(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetLevels");
    int32_t base = (int32_t)cpu->x[1], count = (int32_t)cpu->x[2];
    // The unsigned casts let one comparison catch both ends: 255 passes, while 256 and -1 are
    // refused. Without it the byte fields would silently cut the values.
    if ((uint32_t)base > VIEW_BYTE_MAX || (uint32_t)count > VIEW_BYTE_MAX)
        rt_fatal("nvn: texture view levels %d/%d", base, count);
    view_t *v = view_of(cpu);
    // The flag is needed because 0 is a valid base level, so the stored value alone could not show
    // that levels were chosen.
    v->set_levels = 1;
    v->base_level = (uint8_t)base;
    v->nlevels = (uint8_t)count;
}

void nvnp_nvnTextureViewSetLayers(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetLayers");
    int32_t first = (int32_t)cpu->x[1], count = (int32_t)cpu->x[2];
    if ((uint32_t)first > VIEW_WORD_MAX || (uint32_t)count > VIEW_WORD_MAX)
        rt_fatal("nvn: texture view layers %d/%d", first, count);
    view_t *v = view_of(cpu);
    v->set_layers = 1;
    v->min_layer = (uint16_t)first;
    v->nlayers = (uint16_t)count;
}

void nvnp_nvnTextureViewSetFormat(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetFormat");
    int32_t format = (int32_t)cpu->x[1];
    // The field has 16 bits. A format cut to fit could wrongly match or differ from the texture's
    // when WriteTexels compares the two.
    if ((uint32_t)format > VIEW_WORD_MAX)
        rt_fatal("nvn: texture view format %d", format);
    view_t *v = view_of(cpu);
    v->set_format = 1;
    v->format = (uint16_t)format;
}

void nvnp_nvnTextureViewSetTarget(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewSetTarget");
    int32_t target = (int32_t)cpu->x[1];
    if ((uint32_t)target > VIEW_BYTE_MAX)
        rt_fatal("nvn: texture view target %d", target);
    view_t *v = view_of(cpu);
    v->set_target = 1;
    v->target = (uint8_t)target;
}

void nvnp_nvnTextureViewGetLayers(Cpu *cpu)
{
    NVN_CALLED("nvnTextureViewGetLayers");
    const view_t *v = view_of(cpu);
    // The fields are 16 bits wide but the game receives 32-bit values, so they are widened into
    // locals before being copied out.
    uint32_t first = v->min_layer, count = v->nlayers;
    memcpy((void *)(uintptr_t)cpu->x[1], &first, sizeof first);
    memcpy((void *)(uintptr_t)cpu->x[2], &count, sizeof count);
    // x0 tells whether layers were ever set. Both outputs are written in either case, and are 0
    // after the defaults.
    cpu->x[0] = v->set_layers;
}
