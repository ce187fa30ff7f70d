// The replay capture: a folder with "log.bin" (a header and the records of one or more frames),
// "info.txt" and the first presented picture. The recorder (runtime/replay_rec) writes it, the
// replay player reads it. Numbers are little-endian; the host records are stored as they lie in
// memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_obj.h"

#define REC_MAGIC "ZYQREC01"
enum : uint32_t { REC_VERSION = 7 };

typedef struct RecHeader {
    char magic[8]; // REC_MAGIC, no terminator
    uint32_t version;
    uint32_t sz_pool, sz_tex, sz_view, sz_samp, sz_prog, sz_copy;
    uint32_t pad;
    uint64_t heap_base;
    uint64_t heap_size;
} RecHeader;

static_assert(sizeof(RecHeader) == 56 && offsetof(RecHeader, heap_base) == 40,
              "the capture header is 56 bytes");

// Followed by size payload bytes; records follow each other without alignment.
typedef struct RecRecord {
    uint32_t kind;
    uint32_t pad;
    uint64_t size;
} RecRecord;

static_assert(sizeof(RecRecord) == 16, "a record header is 16 bytes");

enum : uint32_t {
    RR_DELTA = 1,       // address, length, the bytes of whole 4 KiB pages
    RR_DECOMMIT = 2,    // address, length
    RR_POOL_INIT = 3,   // pool identity, pool_t
    RR_POOL_FINI = 4,   // pool identity, pool_t
    RR_POOL_MAP = 5,    // pool identity, i32 count, u32 0, count 40-byte requests
    RR_TEX_REG = 6,     // i32 slot, u32 has-view, tex_t, view_t
    RR_SAMP_REG = 7,    // i32 slot, u32 0, samp_par
    RR_TEX_REL = 8,     // tex_t
    RR_PROG_REL = 9,    // prog_t
    RR_SUBMIT = 10,     // u32 count, u32 0, the handles
    RR_PRESENT = 11,    // RecPresent
    RR_FINISH = 12,     // empty
    RR_READ = 13,       // RecTexels
    RR_WRITE = 14,      // RecTexels, then span bytes
    RR_GUEST = 15,      // u32 which (0 written, 1 read), u32 0, address, size
    RR_CPU_SYNCED = 16, // fence value
    RR_COMMIT = 17,     // address, length
    RR_CMD = 18,        // block address, length, the op-stream bytes
    RR_PIN = 19,        // address of the pinned copy, 128, tex_t
    RR_NVN_STATE = 20,  // i64 depth mode (1: near = -w), i64 window origin (1: upper left)
    RR_IMAGE = 21,      // RecImage, then the texel bytes
    RR_N = 22,
};

enum : uint32_t { REC_PAGE = 4096, REC_MAP_REQUEST = 40 };

typedef struct RecPresent {
    tex_t t;
    uint32_t has_crop;
    uint32_t pad;
    int32_t crop[4];
    uint64_t at_ns;
    uint64_t present_no; // process-wide, from 1
    uint64_t hash;       // rec_picture_hash of the read-back picture
} RecPresent;

static_assert(sizeof(RecPresent) == 176 && offsetof(RecPresent, at_ns) == 152,
              "a present record's payload is 176 bytes");

typedef struct RecTexels {
    tex_t t;
    view_t v;
    NVNcopyRegion r;
    uint64_t row, img;
    uint64_t span; // bytes the region covers in the caller's buffer
} RecTexels;

static_assert(sizeof(RecTexels) == 192 && offsetof(RecTexels, row) == 168,
              "a read or write record's payload is 192 bytes");

typedef struct RecImage {
    tex_t t;
    view_t v; // base_level and min_layer name the level and layer
    NVNcopyRegion r;
    uint32_t owned;
    uint32_t pad;
    uint64_t length;
} RecImage;

static_assert(sizeof(RecImage) == 184 && offsetof(RecImage, owned) == 168,
              "an image record's header is 184 bytes");

// The hash the recorder stores with every present and the player compares: FNV-style over whole
// little-endian words, then the remaining bytes.
uint64_t rec_picture_hash(const uint8_t *px, size_t n);

// --- the recorder (runtime/replay_rec) ---------------------------------------------------------

struct GfxBackend;
// The recorder's table, "record"; rec_wrap hands it out.
extern const struct GfxBackend rec_be;

// Reads level 0 of t back through b into a new buffer (the caller frees it) and hashes it: the
// byte count, or 0 with a null buffer and hash 0 when the format has no block size or the
// texture no area.
size_t rec_picture(const struct GfxBackend *b, const tex_t *t, uint8_t **px, uint64_t *hash);
// Writes the n bytes of a read-back picture of t as an 8-bit RGBA PNG: only RGBA8, BGRA8 and
// their sRGB forms of exactly width x height x 4 bytes make a file (BGRA with red and blue
// swapped first). 1 when the file was written, 0 when the format or size makes no picture, -1
// when the file could not be written (logged).
int rec_save_picture(const char *path, const tex_t *t, const uint8_t *px, size_t n);
// Prints one line per handle with its first 32 bytes to standard error.
void rec_trace_submit(const char *who, const uint64_t *handles, int n);
// For the guest memory manager: a range was committed or decommitted.
void rec_note_commit(uint64_t addr, uint64_t n);
void rec_note_decommit(uint64_t addr, uint64_t n);
