// What the parts of the texture registry (runtime/vk_texture) share among themselves: the entry
// record and its key, the registry's maps and lists, and the functions one part of the registry
// calls in another. Everything here lives under the registry lock (vk_texture_lock) unless its
// comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include "runtime/nvn_hmap.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk.h"

// Destroys every cached sampler and forgets the sampler slots; the device is idle. The caller
// holds the registry lock.
void vk_sampler_shutdown_locked(void);

// ---------------------------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------------------------

// What tells two guest textures apart: the storage address and the description. Compared byte
// for byte, so every padding byte is zero. The depth-stencil mode does not make another image,
// so its bits are cleared.
typedef struct TexKey {
    uint64_t addr;
    nvn_texdesc d;
    uint8_t has_layout;
    uint8_t layout[8]; // the game's packaged layout bytes
    uint8_t pad[7];
} TexKey;

static_assert(sizeof(TexKey) == 64, "texture keys are 64 bytes");

// One registry entry, owned by the registry: allocated zeroed, freed by destroy_tex.
typedef struct Tex {
    VkTexImage pub; // first, so that a Tex pointer is a VkTexImage pointer
    TexKey key;
    tex_t t;             // the guest record, refreshed on every lookup
    TexVkFormat f;       // the format record
    nvn_texlayout L;     // the layout computed from the description (never the guest's copy): every
                         // size of storage, staging and copies comes from it
    VmaAllocation alloc; // memory of its own; null when bound to pool memory
    VmaAllocation bound_to; // the pool allocation the image is bound to, or null
    uint64_t wgen;          // change-tracking generation at the last upload check
    uint32_t checked;       // submission epoch of the last binding check
    int uploaded;           // uploaded at least once
    int released;           // the game released it; it waits in the release list
    uint32_t n_up;          // uploads
    int last_ch;            // answer of the last change check: 1, 0 or -1
    uint64_t fresh_fence;   // the recording in which a use last asked the change tracking, or 0
    struct Tex *next_at;    // the next (older) entry over the same address
    uint8_t gpu_dirty;      // GPU writes not yet written back to guest storage
    uint64_t gpu_gen;       // change-tracking generation taken when the GPU write was marked
    uint64_t gpu_seq;       // order of the GPU write among all marked writes
    uint64_t gpu_fence;     // timeline value of the marked GPU write
    uint64_t wr_fence;      // highest timeline value of a submission that wrote the image
    uint8_t listed;         // in the owned list
    uint32_t wt_n;          // texel writes since the last upload
    struct Tex *rel_prev, *rel_next; // release-list links
} Tex;

// ---------------------------------------------------------------------------------------------
// Registry state (runtime/vk_texture)
// ---------------------------------------------------------------------------------------------

// TexKey -> Tex; released entries stay in it.
extern nvn_hmap by_key;
// Address (8 bytes) -> the newest entry at that address; older ones follow through next_at.
extern nvn_hmap by_addr;

// The index of an address's generation counter: (addr * 0x9E3779B97F4A7C15) >> 52.
uint32_t agen_idx(uint64_t addr);
// The address's generation changes: an entry at that address was created, destroyed, released
// or revived.
void tex_gen_bump(uint64_t addr);
// Some slot's meaning may have changed.
void tex_slots_bump(void);

// The key of a guest record.
void make_key(const tex_t *t, TexKey *key);
// Finds or creates the entry of a guest record (null for a record without storage, or when no
// image can be made), reviving a released one; copies *t into it.
Tex *entry_of(const tex_t *t);
// Unlinks an entry from everything and hands its image to the deferred destroy; frees it.
void destroy_tex(Tex *e);
// Records into the open upload batch the image's move from UNDEFINED to GENERAL and its first
// content (depth and stencil cleared to 0; colour cleared to zero where ZYQ_FIX_ZERO asks).
void init_image(Tex *e);
// Logs "vk: " and the text while *counter, incremented atomically, is at most 16.
void log_limited(int *counter, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// ZYQ_TEX_ALIAS, read and logged on first use: 1 when a new image takes the content of a live
// image over the same storage.
int tex_alias_on(void);
// The entry's storage bytes (from its computed layout).
uint64_t tex_storage_size(const Tex *e);

// ---------------------------------------------------------------------------------------------
// Uploads and texture workers (runtime/vk_texture_upload)
// ---------------------------------------------------------------------------------------------

// Brings a mirrored entry that the GPU does not own up to date with guest storage: the change
// check's answer (1, 0, or -1 when the storage is not write-watched), 0 for other entries.
int make_fresh(Tex *e);
// Uploads the whole entry from guest storage now; a storage that is not readable page by page,
// or an unknown format, uploads nothing (uploaded stays 0).
void upload(Tex *e);
// A three-component format widened to four (NVN formats 25 to 34; any other counts as 4 bytes of
// value 1): the bytes of a component and the bits of a component of value one.
void widen_one(int nvn_format, uint32_t *size, uint32_t *one);
// Widens n texels of three components of the format into four, the fourth of value one.
void expand_rgb(const uint8_t *src, uint8_t *dst, size_t n, int nvn_format);

// Upload statistics, logged and cleared by vk_texture_new_submit.
extern uint64_t n_uploads, n_reuploads;
extern uint64_t ru_n, ru_bytes, ru_ns, ru_wt_n, ru_wt_bytes, ru_wt_ns;

// ---------------------------------------------------------------------------------------------
// Write-back (runtime/vk_texture_writeback)
// ---------------------------------------------------------------------------------------------

// Sequence of marked GPU writes; callers take ++gpu_writes as the next number.
extern uint64_t gpu_writes;
// Marks a GPU write of a mirrored entry: pending write-back, in the owned list.
void mark_gpu_written_as(Tex *e, uint64_t fence, uint64_t seq);
// Takes a listed entry out of the owned list.
void own_remove(Tex *e);
// Writes the whole entry from its image into guest storage (every level and layer); its pending
// GPU writes are done with, whether that succeeded or not (a failure is logged).
void write_back(Tex *e);
// Sorts entries by gpu_seq, oldest render first, keeping the order of equal ones.
void sort_by_gpu_seq(Tex **list, int n);
// 1 when the CPU rewrote the entry's storage (the pages wholly inside it) after its marked GPU
// write, 0 when not, -1 when the storage is not write-watched.
int tex_rewritten_since_gpu(const Tex *e);

// ---------------------------------------------------------------------------------------------
// Texel access (runtime/vk_texture_texels)
// ---------------------------------------------------------------------------------------------

// A texel box checked against the texture's layout.
typedef struct Region {
    unsigned level;
    unsigned layer0; // first layer, from the view
    int nz;          // slices or layers to copy, at least 1
    int is3d;
    int bw, bh, bpb; // block size and bytes per block
    size_t wb;       // bytes per row of blocks
    size_t hb;       // rows of blocks
    size_t row;      // the caller's row pitch
    size_t img;      // the caller's slice pitch
    size_t x0;       // byte offset of the box in a row
    size_t y0;       // first block row
} Region;

// Checks box r of t seen through v (null: the whole texture) with the caller's pitches (0: tight)
// against the texture's layout: 1 with g filled, 0 for a box that is invalid or lies beyond the
// texture's level 0.
int region_of(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint64_t row, uint64_t img,
              Region *g);
// Moves the box between the caller's rows at mem and the image (write 1: into the image) through
// a staging buffer of its own, waiting for the GPU; 1 on success, 0 (logged) when the image
// cannot give or take these texels.
int image_texels(Tex *e, const Region *g, const NVNcopyRegion *r, uint8_t *mem, int write);
// image_texels in two steps, so that many boxes share one wait for the GPU: the move recorded
// into the upload batch (src null: a read), null (logged) when the image cannot give or take
// these texels; and, once the batch has completed, the texels of a read copied to dst (null for a
// write) and the move freed.
typedef struct TexelCopy TexelCopy;
TexelCopy *image_copy_record(Tex *e, const Region *g, const NVNcopyRegion *r, const uint8_t *src);
void image_copy_finish(TexelCopy *c, uint8_t *dst);
// Moves the box between the caller's rows and t's guest storage; 0 (logged) when a page of the
// storage is not readable or the box lies outside the level.
int storage_texels(const tex_t *t, const Region *g, const NVNcopyRegion *r, uint8_t *mem,
                   int write);
// 1 when every page of t's storage can be read.
int tex_storage_readable(const tex_t *t);
// Zeroes the box's rows in dst.
void zero_rows(const Region *g, uint8_t *dst);
// Drops the fourth component of n widened texels of bpb bytes (three components).
void shrink_rgb(const uint8_t *src, uint8_t *dst, size_t n, int bpb);
// The view that selects one level and layer of a texture of description d, and that level as a
// box.
void tex_level_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, view_t *v,
                   NVNcopyRegion *r);
// The levels and layers an entry's whole content spans: one of each for a linear texture, one
// layer for a 3D one.
void tex_level_span(const Tex *e, uint32_t *levels, uint32_t *layers);

// ---------------------------------------------------------------------------------------------
// Aliases and stale copies (runtime/vk_texture_alias)
// ---------------------------------------------------------------------------------------------

// Settles the content of a new entry, not yet in the maps, against the older entries over its
// address: destroys the released ones and, with aliases on, copies a live image's content (or
// stale rows) or initialises the image. With aliases off the image was initialised at creation.
void alias_settle(Tex *e);

// Alias counters; the first five are logged and cleared by vk_texture_new_submit.
extern uint64_t n_alias_copied, n_alias_upload, n_alias_uninit, n_alias_stale, n_alias_stale_copied,
    n_stale_total;
