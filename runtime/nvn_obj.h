// Host records of the NVN front end, laid over or kept beside the game's NVN objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_texdesc.h"

// ---------------------------------------------------------------------------------------------
// Records of the NVN interface carried by value
// ---------------------------------------------------------------------------------------------

typedef struct NVNcopyRegion {
    int32_t xoffset, yoffset, zoffset;
    int32_t width, height, depth;
} NVNcopyRegion;

typedef struct NVNbufferRange {
    uint64_t address;
    uint64_t size;
} NVNbufferRange;

static_assert(sizeof(NVNcopyRegion) == 24, "NVNcopyRegion is the game's record");
static_assert(sizeof(NVNbufferRange) == 16, "NVNbufferRange is the game's record");

// ---------------------------------------------------------------------------------------------
// Host records over the game's pools, textures, views, samplers and programs
// ---------------------------------------------------------------------------------------------
// They lie at the start of the game's objects in guest memory, so every offset is fixed.

// The first 48 bytes of the game's NVNmemoryPool.
typedef struct pool_t {
    uint32_t magic; // "POOL" while live, 0 otherwise
    uint32_t flags; // NVN memory pool flags
    uint64_t mem;   // the pool's address: the game's storage or an address in the GPU window
    uint64_t size;
    uint64_t game_mem; // the storage the game gave (0 for virtual pools)
    uint64_t host;     // zero after initialisation
    uint64_t span;     // bytes of the GPU-window span reserved for the pool, 0 when none
} pool_t;

static_assert(sizeof(pool_t) == 48, "pool_t is the start of the game's pool object");
static_assert(offsetof(pool_t, mem) == 8 && offsetof(pool_t, size) == 16 &&
                  offsetof(pool_t, game_mem) == 24 && offsetof(pool_t, host) == 32 &&
                  offsetof(pool_t, span) == 40,
              "pool_t field offsets are fixed");

// The game's NVNmemoryPoolBuilder as the pool entries fill it.
typedef struct pool_builder_t {
    uint64_t dev;
    uint64_t mem;
    uint64_t size;
    uint32_t flags;
    uint32_t reserved;
} pool_builder_t;

static_assert(sizeof(pool_builder_t) == 32, "pool_builder_t is the game's pool builder");

// The whole of the game's NVNtexture. Recordings keep 128-byte copies of it (texture pins).
typedef struct tex_t {
    uint32_t magic; // "TEX" and a zero byte while initialised, 0 after Finalize
    nvn_texdesc d;
    uint8_t has_layout;
    uint8_t layout[8]; // the game's packaged texture layout
    uint8_t pad_[3];
    nvn_texlayout L;
    uint64_t mem; // storage address, 0 without storage
    uint64_t pool;
    int64_t off;
    uint64_t serial; // unique in the process, never 0 once initialised
} tex_t;

static_assert(sizeof(tex_t) == 128, "tex_t is the whole of the game's texture object");
static_assert(offsetof(tex_t, d) == 4 && offsetof(tex_t, has_layout) == 44 &&
                  offsetof(tex_t, layout) == 45 && offsetof(tex_t, L) == 56 &&
                  offsetof(tex_t, mem) == 96 && offsetof(tex_t, pool) == 104 &&
                  offsetof(tex_t, off) == 112 && offsetof(tex_t, serial) == 120,
              "tex_t field offsets are fixed");

// The whole of the game's NVNtextureView. A field counts only when its flag is set; a cleared
// view is the whole texture.
typedef struct view_t {
    uint8_t set_levels : 1;
    uint8_t set_layers : 1;
    uint8_t set_format : 1;
    uint8_t set_target : 1;
    uint8_t set_swizzle : 1;
    uint8_t set_dsmode : 1;
    uint8_t dsmode : 2;
    uint8_t base_level;
    uint8_t nlevels;
    uint8_t target;
    uint16_t min_layer;
    uint16_t nlayers;
    uint16_t format;
    uint8_t swz[4]; // r, g, b, a
    uint8_t pad_[2];
} view_t;

static_assert(sizeof(view_t) == 16, "view_t is the whole of the game's texture view");
static_assert(offsetof(view_t, base_level) == 1 && offsetof(view_t, nlevels) == 2 &&
                  offsetof(view_t, target) == 3 && offsetof(view_t, min_layer) == 4 &&
                  offsetof(view_t, nlayers) == 6 && offsetof(view_t, format) == 8 &&
                  offsetof(view_t, swz) == 10,
              "view_t field offsets are fixed");

// The leading 88 bytes of the game's texture builder.
typedef struct tex_builder_t {
    uint64_t dev;
    nvn_texdesc d;
    uint64_t pool; // the game's memory pool object (pool_t), or 0
    int64_t off;   // offset of the storage in it
    uint8_t has_layout;
    uint8_t layout[8]; // the game's packaged texture layout
    uint8_t pad_[7];
    uint64_t pkg_data; // packaged texel data copied into the storage at initialisation, or 0
} tex_builder_t;

static_assert(sizeof(tex_builder_t) == 88, "tex_builder_t is the start of the game's builder");
static_assert(offsetof(tex_builder_t, d) == 8 && offsetof(tex_builder_t, pool) == 48 &&
                  offsetof(tex_builder_t, off) == 56 && offsetof(tex_builder_t, has_layout) == 64 &&
                  offsetof(tex_builder_t, layout) == 65 && offsetof(tex_builder_t, pkg_data) == 80,
              "tex_builder_t field offsets are fixed");

// Sampler parameters: the enumeration values and limits the game set.
typedef struct samp_par {
    uint8_t minf, magf;
    uint8_t ws, wt, wr; // wrap modes
    uint8_t cmp_mode, cmp_func;
    uint8_t reduction;
    float lod_min, lod_max, lod_bias;
    float aniso;
    float border[4]; // four 32-bit words: float patterns, or the integer entries' raw words
    float lod_snap;
} samp_par;

static_assert(sizeof(samp_par) == 44, "samp_par lies inside the game's sampler objects");
static_assert(offsetof(samp_par, reduction) == 7 && offsetof(samp_par, lod_min) == 8 &&
                  offsetof(samp_par, aniso) == 20 && offsetof(samp_par, border) == 24 &&
                  offsetof(samp_par, lod_snap) == 40,
              "samp_par field offsets are fixed");

// The leading bytes of the game's sampler builder.
typedef struct samp_builder_t {
    uint64_t dev;
    samp_par p;
} samp_builder_t;

// The whole of the game's sampler object.
typedef struct samp_t {
    uint32_t magic; // NVN_TAG_SAMPLER while initialized
    samp_par p;
} samp_t;

static_assert(sizeof(samp_builder_t) == 56 && offsetof(samp_builder_t, p) == 8 &&
                  sizeof(samp_t) == 48 && offsetof(samp_t, p) == 4,
              "the sampler records lie over the game's objects");

// The leading bytes of the game's texture or sampler pool: where its descriptors lie. The op
// stream records the object's address and the replay reads it there.
typedef struct dpool_t {
    uint64_t pool; // the game's memory pool object (pool_t)
    int64_t off;   // offset of the descriptors in it
    int32_t n;     // number of descriptors
    uint8_t zero[4];
} dpool_t;

static_assert(sizeof(dpool_t) == 24 && offsetof(dpool_t, n) == 16, "dpool_t is 24 bytes");

// One vertex stream's state.
typedef struct vs_st {
    uint32_t stride;
    uint32_t divisor;
} vs_st;

static_assert(sizeof(vs_st) == 8, "vs_st is the game's 8-byte state");

// One stage of a program: the guest addresses of its shader code and its control section.
typedef struct NVNshaderData {
    uint64_t data;
    uint64_t control;
} NVNshaderData;

// The leading bytes of the game's program object; the op stream and the back end pass it by
// address.
typedef struct prog_t {
    uint32_t magic;      // NVN_TAG_PROGRAM while initialized
    uint32_t nstage;     // valid entries of sd
    NVNshaderData sd[6]; // entries at and beyond nstage mean nothing
    uint64_t serial;     // 0 while no shaders are set; keys the back end's pipelines
} prog_t;

static_assert(sizeof(prog_t) == 112 && offsetof(prog_t, sd) == 8 && offsetof(prog_t, serial) == 104,
              "prog_t lies over the game's program object");

// Render-state records, packed as the console packs them; bit n counts from the least
// significant bit of the little-endian value.
// blend_st (u64): target 0-2, src_rgb 3-9, dst_rgb 10-16, src_a 17-23, dst_a 24-30,
// eq_rgb 31-33, eq_a 34-36.
enum {
    BLEND_TARGET = 0,
    BLEND_SRC_RGB = 3,
    BLEND_DST_RGB = 10,
    BLEND_SRC_A = 17,
    BLEND_DST_A = 24,
    BLEND_EQ_RGB = 31,
    BLEND_EQ_A = 34,
};
// color_st (u32): blend_en 0-7 (one bit per colour target), logic_op 8-11, alpha_func 12-15.
enum { COLOR_BLEND_EN = 0, COLOR_LOGIC_OP = 8, COLOR_ALPHA_FUNC = 12 };
// chmask_st (u32): bits 4i to 4i+3 red, green, blue, alpha of colour target i.
// poly_st (u32): cull 0-1, front 2, mode 3-4, offset_en 5-7 (point, line, fill).
enum { POLY_CULL = 0, POLY_FRONT = 2, POLY_MODE = 3, POLY_OFFSET_EN = 5 };
// ds_st (u64): dt 0, dw 1, df 2-5, st 6, sf_f 7-10, sf_b 11-14, fail_f 15-18, zfail_f 19-22,
// zpass_f 23-26, fail_b 27-30, zfail_b 31-34, zpass_b 35-38.
enum {
    DS_DT = 0,
    DS_DW = 1,
    DS_DF = 2,
    DS_ST = 6,
    DS_SF_F = 7,
    DS_SF_B = 11,
    DS_FAIL_F = 15,
    DS_FAIL_B = 27, // the depth-fail and depth-pass operations follow each fail at 4 bits apart
};
// va_st (u32): fmt 0-7, offset 8-26, stream 27-31.
enum { VA_FMT = 0, VA_OFFSET = 8, VA_STREAM = 27 };
enum { VA_OFFSET_MAX = 0x7FFFF };

enum : uint64_t {
    BLEND_ST_DEFAULT = 0x481040410,
    COLOR_ST_DEFAULT = 0x8300,
    CHMASK_ST_DEFAULT = 0xFFFFFFFF,
    POLY_ST_DEFAULT = 0x14,
    DS_ST_DEFAULT = 0x88888C40A,
};

// The multisample state: one byte per field.
typedef struct ms_st {
    uint8_t enable, samples;
    uint8_t a2c, a2c_dither; // alpha to coverage
    uint8_t raster_samples, cov_mod;
    uint8_t cov2color_en, cov2color_out;
    uint8_t sl_en, sl_grid; // sample locations
} ms_st;

static_assert(sizeof(ms_st) == 10 && offsetof(ms_st, sl_grid) == 9, "ms_st is 10 bytes");

// ---------------------------------------------------------------------------------------------
// The device and its builder
// ---------------------------------------------------------------------------------------------

// The bytes of the game's NVNdeviceBuilder that the runtime uses.
typedef struct dev_builder_t {
    uint32_t flags; // device flags
} dev_builder_t;

enum { NVN_WINDOW_ORIGIN_LOWER_LEFT = 0, NVN_WINDOW_ORIGIN_UPPER_LEFT = 1 };
enum { NVN_DEPTH_MODE_NEAR_IS_MINUS_W = 0, NVN_DEPTH_MODE_NEAR_IS_ZERO = 1 };

// The first 32 bytes of the game's NVNdevice; no host record stands behind a device.
typedef struct dev_t_ {
    uint32_t magic;      // NVN_TAG_DEVICE while live, 0 after Finalize
    uint32_t flags;      // from the builder
    uint32_t origin;     // window origin mode last set (NVN_WINDOW_ORIGIN_)
    uint32_t depth_mode; // depth mode last set (NVN_DEPTH_MODE_)
    uint64_t dbg_cb;     // guest address of the installed debug callback, or 0
    uint64_t dbg_data;   // the callback's guest user data
} dev_t_;

static_assert(sizeof(dev_builder_t) == 4, "dev_builder_t is the start of the game's builder");
static_assert(sizeof(dev_t_) == 32, "dev_t_ is the start of the game's device object");
static_assert(offsetof(dev_t_, flags) == 4 && offsetof(dev_t_, origin) == 8 &&
                  offsetof(dev_t_, depth_mode) == 12 && offsetof(dev_t_, dbg_cb) == 16 &&
                  offsetof(dev_t_, dbg_data) == 24,
              "dev_t_ field offsets are fixed");

// ---------------------------------------------------------------------------------------------
// Buffers, sync objects, events and queues
// ---------------------------------------------------------------------------------------------
// Their records lie over the start of the game's objects; no host record stands behind them.

// The game's NVNbufferBuilder as the buffer entries fill it.
typedef struct buf_builder_t {
    uint64_t dev;
    uint64_t pool; // the memory pool (pool_t)
    int64_t off;   // offset in the pool
    uint64_t size;
} buf_builder_t;

// The first 32 bytes of the game's NVNbuffer. Its address is the pool's mem plus off; 0 when
// the pool is null or has no address.
typedef struct buf_t {
    uint32_t magic; // NVN_TAG_BUFFER while live
    uint32_t zero;
    uint64_t pool;
    int64_t off;
    uint64_t size;
} buf_t;

// The game's NVNsync.
typedef struct sync_t {
    uint32_t magic;  // NVN_TAG_SYNC while live
    uint32_t fenced; // 1 once a queue fenced it, 3 when window acquisition signalled it, else 0
    uint64_t fence;  // the back end's fence value the sync stands for
} sync_t;

// The game's NVNeventBuilder as the event entries fill it.
typedef struct ev_builder_t {
    uint64_t pool;
    int64_t off; // offset of the event's 32-bit word in the pool
} ev_builder_t;

// The first 32 bytes of the game's NVNevent. The op stream records val; the pool and offset
// let a CPU signal check that the word is still inside its pool.
typedef struct ev_t {
    uint32_t magic; // NVN_TAG_EVENT while live
    uint32_t zero;
    uint64_t val; // guest address of the 32-bit word: the pool's mem plus off
    uint64_t pool;
    int64_t off;
} ev_t;

enum { NVN_EVENT_SIGNAL_MODE_WRITE = 0, NVN_EVENT_SIGNAL_MODE_ADD = 1 };

// The game's NVNqueueBuilder. Only nvnQueueBuilderGetQueueMemorySize reads the sizes back.
typedef struct queue_builder_t {
    uint64_t dev;
    uint32_t flags;
    uint32_t reserved;
    uint64_t cmd_sz;  // command memory
    uint64_t comp_sz; // compute memory
    uint64_t ctl_sz;  // control memory
    uint64_t flush;   // command flush threshold
    uint64_t mem;     // queue memory the game gave
    uint64_t mem_sz;
} queue_builder_t;

// The first 24 bytes of the game's NVNqueue.
typedef struct queue_t {
    uint32_t magic; // NVN_TAG_QUEUE while live
    uint32_t zero;
    uint64_t dev;
    uint64_t submits; // SubmitCommands calls on this queue
} queue_t;

static_assert(sizeof(buf_builder_t) == 32 && sizeof(buf_t) == 32 && offsetof(buf_t, pool) == 8 &&
                  offsetof(buf_t, off) == 16 && offsetof(buf_t, size) == 24,
              "buf_t field offsets are fixed");
static_assert(sizeof(sync_t) == 16 && offsetof(sync_t, fenced) == 4 && offsetof(sync_t, fence) == 8,
              "sync_t field offsets are fixed");
static_assert(sizeof(ev_builder_t) == 16 && sizeof(ev_t) == 32 && offsetof(ev_t, val) == 8 &&
                  offsetof(ev_t, pool) == 16 && offsetof(ev_t, off) == 24,
              "ev_t field offsets are fixed");
static_assert(sizeof(queue_builder_t) == 64 && offsetof(queue_builder_t, cmd_sz) == 16 &&
                  offsetof(queue_builder_t, mem_sz) == 56 && sizeof(queue_t) == 24 &&
                  offsetof(queue_t, submits) == 16,
              "queue records' field offsets are fixed");

// ---------------------------------------------------------------------------------------------
// Command buffers
// ---------------------------------------------------------------------------------------------

// The whole of the game's NVNcommandBuffer. The game's command and control memory only serve as
// a budget it can query and as the identity of finished recordings: the ops go to a host
// recording buffer, whose first 48 bytes stay free for the copy_prefix of a sealed copy.
typedef struct cmd_t {
    uint32_t magic;     // NVN_TAG_COMMAND_BUFFER while initialized, 0 after Finalize
    uint32_t recording; // 1 between BeginRecording and EndRecording
    uint8_t *cur;       // where the next record goes
    uint64_t resv0_;
    uint8_t *end; // end of the host recording buffer
    uint64_t resv1_[2];
    uint64_t cb;            // guest address of the game's memory callback, 0 for none
    uint64_t cb_data;       // its user data
    uint64_t dev;           // the device given at initialization
    uint8_t *seg;           // the host recording buffer, NULL before the first append
    uint64_t ctl, ctl_size; // the control memory last added
    uint64_t game_size;     // size of the command memory last added
    uint64_t cmd_base;      // its guest address (pool memory + offset)
    uint64_t cmd_used;      // op-stream bytes appended since the command memory was added
    uint64_t ctl_used;      // control memory charged since it was added
    uint64_t resv2_;
    uint64_t hw_used;  // command memory charged, what the game sees as used
    uint64_t last_rec; // the charge of the last record, so an entry can replace it
    uint64_t resv3_;
} cmd_t;

static_assert(sizeof(cmd_t) == 160, "cmd_t is the whole of the game's command buffer");
static_assert(offsetof(cmd_t, recording) == 4 && offsetof(cmd_t, cur) == 8 &&
                  offsetof(cmd_t, end) == 24 && offsetof(cmd_t, cb) == 48 &&
                  offsetof(cmd_t, cb_data) == 56 && offsetof(cmd_t, dev) == 64 &&
                  offsetof(cmd_t, seg) == 72 && offsetof(cmd_t, ctl) == 80 &&
                  offsetof(cmd_t, ctl_size) == 88 && offsetof(cmd_t, game_size) == 96 &&
                  offsetof(cmd_t, cmd_base) == 104 && offsetof(cmd_t, cmd_used) == 112 &&
                  offsetof(cmd_t, ctl_used) == 120 && offsetof(cmd_t, hw_used) == 136 &&
                  offsetof(cmd_t, last_rec) == 144,
              "cmd_t field offsets are fixed");

// Windows and their builders
// ---------------------------------------------------------------------------------------------

enum { NVN_WINDOW_TEXTURES = 4 };

// The first 64 bytes of the game's NVNwindowBuilder.
typedef struct win_builder_t {
    uint64_t dev;
    uint64_t native;  // the native window handle
    int32_t ntex;     // textures given
    int32_t interval; // present interval in 1/60 s
    int32_t active;   // textures in use, 0 = all
    uint8_t zero[4];
    uint64_t tex[NVN_WINDOW_TEXTURES]; // the game's texture objects (tex_t)
} win_builder_t;

static_assert(sizeof(win_builder_t) == 64 && offsetof(win_builder_t, ntex) == 16 &&
                  offsetof(win_builder_t, active) == 24 && offsetof(win_builder_t, tex) == 32,
              "win_builder_t is the start of the game's window builder");

// The first 160 bytes of the game's NVNwindow.
typedef struct win_t {
    uint32_t magic; // NVN_TAG_WINDOW once initialized
    uint32_t zero;
    uint64_t native;
    int32_t ntex;
    int32_t interval;
    uint32_t next;   // acquisitions so far
    int32_t active;  // textures in the ring
    int32_t crop[4]; // x, y, width, height of the region shown
    uint64_t tex[NVN_WINDOW_TEXTURES];
    uint64_t presents;                    // presents made on this window
    uint64_t avail[NVN_WINDOW_TEXTURES];  // per texture, the earliest time it may be acquired
    uint64_t pace;                        // the schedule's last target time, 0 before the first
    uint64_t ticket[NVN_WINDOW_TEXTURES]; // per texture, the number of its last present
} win_t;

static_assert(sizeof(win_t) == 160 && offsetof(win_t, native) == 8 && offsetof(win_t, next) == 24 &&
                  offsetof(win_t, crop) == 32 && offsetof(win_t, tex) == 48 &&
                  offsetof(win_t, presents) == 80 && offsetof(win_t, avail) == 88 &&
                  offsetof(win_t, pace) == 120 && offsetof(win_t, ticket) == 128,
              "win_t field offsets are fixed");

// ---------------------------------------------------------------------------------------------
// The packed render-state records as whole words (their fields: see the enumerations above)
// ---------------------------------------------------------------------------------------------

typedef uint64_t blend_st;
typedef uint32_t color_st;
typedef uint32_t chmask_st;
typedef uint32_t poly_st;
typedef uint64_t ds_st;
typedef uint32_t va_st;
