// Host records of the NVN front end, laid over or kept beside the game's NVN objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// Texture description and storage layout
// ---------------------------------------------------------------------------------------------

enum {
    NVN_TEXTURE_TARGET_1D = 0,
    NVN_TEXTURE_TARGET_2D = 1,
    NVN_TEXTURE_TARGET_3D = 2,
    NVN_TEXTURE_TARGET_1D_ARRAY = 3,
    NVN_TEXTURE_TARGET_2D_ARRAY = 4,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE = 5,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TEXTURE_TARGET_RECTANGLE = 7,
    NVN_TEXTURE_TARGET_CUBEMAP = 8,
    NVN_TEXTURE_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TEXTURE_TARGET_BUFFER = 10,
};

// The texture flags the storage layout reads.
enum {
    NVN_TEXTURE_FLAGS_LINEAR = 16,
    NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET = 64,
    NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT = 512,
};

// What every texture record carries. Its bytes are copied raw into capture records and registry
// keys, so the layout is fixed and the unused bits stay zero.
typedef struct nvn_texdesc {
    int32_t target;
    int32_t format;
    int32_t flags;
    int32_t samples; // 0 or 1 for single-sampled
    uint32_t width;
    uint32_t height; // the layer count for 1D arrays
    uint32_t depth;  // slices of a 3D texture, layers of the other arrays; 0 counts as 1
    uint32_t levels; // 0 counts as 1
    uint32_t stride; // row pitch of a linear texture; 0 = computed
    // 0 = no packaged layout, else 1 plus the first byte of the game's packaged texture layout
    // (its low nibble the block height exponent, its high nibble the block depth exponent).
    int32_t pkg_block_h : 8;
    uint32_t swizzle_r : 3; // NVN texture swizzles; all four 0 means identity
    uint32_t swizzle_g : 3;
    uint32_t swizzle_b : 3;
    uint32_t swizzle_a : 3;
    uint32_t dsmode : 2; // depth-stencil mode
    uint32_t swizzle_pad : 10;
} nvn_texdesc;

static_assert(sizeof(nvn_texdesc) == 40, "nvn_texdesc is copied raw into fixed records");
static_assert(offsetof(nvn_texdesc, stride) == 32, "nvn_texdesc field offsets are fixed");

// Where a texture's texels lie in its storage.
typedef struct nvn_texlayout {
    uint64_t size;       // bytes of all layers
    uint64_t layer_size; // bytes of one layer with all its levels
    uint32_t align;      // required storage alignment
    uint32_t layers;
    uint32_t bpb;   // bytes per block; 0 for an unknown format, a refused packaged layout or a
                    // texture beyond the console's limits
    uint32_t tileH; // log2 of the GOBs per block in height
    uint32_t tileD; // log2 of the GOBs per block in depth
} nvn_texlayout;

static_assert(sizeof(nvn_texlayout) == 40, "nvn_texlayout lies at a fixed place in tex_t");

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
// The op stream
// ---------------------------------------------------------------------------------------------
// A recording is a run of records from one OP_BEGIN to one OP_END, each an op_hdr followed by
// the payload of its op, without gaps and 8-byte aligned. Payload bytes the writer does not set
// are zero, padding and unused slots included, because readers compare payloads byte for byte.
// Pointers are host addresses; guest memory lies at its guest addresses, so a guest address is
// stored as it is. Texture fields point at pinned copies of the game's tex_t, which live as long
// as the process; programs, pools and events are named by their guest objects.

enum : uint32_t {
    OP_END = 0,
    OP_JUMP = 1,
    OP_BEGIN = 2,
    OP_CALL = 3,
    OP_SIGNAL_EVENT = 4,
    OP_REPORT_COUNTER = 5,
    OP_COPY_B2B = 6,
    OP_UPDATE_UB = 7,
    OP_SET_RT = 8,
    OP_CLEAR_COLOR = 9,
    OP_CLEAR_DS = 10,
    OP_VIEWPORTS = 11,
    OP_SCISSOR = 12,
    OP_DEPTH_RANGE = 13,
    OP_BIND_PROGRAM = 14,
    OP_BIND_STATE = 15,
    OP_BIND_VATTR = 16,
    OP_BIND_VSTREAM = 17,
    OP_BIND_VBUF = 18,
    OP_BIND_UBO = 19,
    OP_BIND_SSBO = 20,
    OP_BIND_TEX = 21,
    OP_BIND_SAMP = 22,
    OP_STENCIL = 23,
    OP_POLY_OFFSET = 24,
    OP_DRAW = 25,
    OP_DRAW_IDX = 26,
    OP_DISPATCH = 27,
    OP_BARRIER = 28,
    OP_SET_TEX_POOL = 29,
    OP_SET_SAMP_POOL = 30,
    OP_COPY_B2T = 31,
    OP_COPY_STRIDE = 32,
    OP_BLEND_COLOR = 33,
    OP_COPY_T2B = 34,
    OP_BIND_IMG = 35,
    OP_COPY_T2T = 36,
    OP_RESET_COUNTER = 37,
    OP_CLEAR_TEX = 38,
    OP_DEPTH_CLAMP = 39,
    OP_RENDER_ENABLE = 40,
    OP_RASTER_DISCARD = 41,
    OP_RENDER_COND = 42,
    OP_PRIM_RESTART = 43,
    OP_DRAW_IDX_IND = 44,
    OP_DISPATCH_IND = 45,
    OP_CLEAR_BUF = 46,
    OP_XFB_BIND = 47,
    OP_XFB_ACTIVE = 48,
    OP_ALPHA_REF = 49,
    OP_COUNT_ = 50, // every valid op code is below it
};

typedef struct op_hdr {
    uint32_t op;
    uint32_t size; // the whole record in bytes, header included: at least 8, a multiple of 8
} op_hdr;

static_assert(sizeof(op_hdr) == 8, "op_hdr is two 32-bit words");

// Bytes of a record whose payload has the given length: the header and the payload rounded up
// to whole 8-byte words.
constexpr uint32_t op_rec_size(size_t payload)
{
    return (uint32_t)(sizeof(op_hdr) + (payload + 7) / 8 * 8);
}

// The size of a payload record and of the record that carries it; field offsets count from the
// start of the payload.
#define OP_PAYLOAD_SIZE(type, bytes, record)                                                       \
    static_assert(sizeof(type) == (bytes) && op_rec_size(sizeof(type)) == (record),                \
                  #type " has a fixed size")
#define OP_FIELD_AT(type, field, at)                                                               \
    static_assert(offsetof(type, field) == (at), #type "." #field " lies at a fixed offset")

// OP_JUMP continues at target; OP_CALL runs the stream that begins there (with an OP_BEGIN) up
// to its OP_END and continues after the call.
typedef struct p_jump {
    uint64_t target; // the address of a record
} p_jump;
OP_PAYLOAD_SIZE(p_jump, 8, 16);

typedef struct p_signal_event {
    uint64_t val;  // address of the event's 32-bit value word
    uint32_t mode; // NVN event signal mode: 1 adds value to the word, any other stores it
    uint32_t value;
} p_signal_event;
OP_PAYLOAD_SIZE(p_signal_event, 16, 24);
OP_FIELD_AT(p_signal_event, mode, 8);
OP_FIELD_AT(p_signal_event, value, 12);

typedef struct p_report_counter {
    uint64_t type; // NVN counter type, zero-extended
    uint64_t addr; // receives an NVNcounterData {counter u64, timestamp u64}
} p_report_counter;
OP_PAYLOAD_SIZE(p_report_counter, 16, 24);
OP_FIELD_AT(p_report_counter, addr, 8);

typedef struct p_reset_counter {
    uint64_t type; // NVN counter type, zero-extended
} p_reset_counter;
OP_PAYLOAD_SIZE(p_reset_counter, 8, 16);

typedef struct p_copy_b2b {
    uint64_t src, dst; // guest buffer addresses
    uint64_t size;
} p_copy_b2b;
OP_PAYLOAD_SIZE(p_copy_b2b, 24, 32);
OP_FIELD_AT(p_copy_b2b, dst, 8);
OP_FIELD_AT(p_copy_b2b, size, 16);

// Followed by size bytes copied from the game at record time; the record is padded with zeros.
typedef struct p_update_ub {
    uint64_t dst; // buffer address + update offset
    uint64_t size;
    uint8_t data[];
} p_update_ub;
OP_PAYLOAD_SIZE(p_update_ub, 16, 24);
OP_FIELD_AT(p_update_ub, size, 8);
OP_FIELD_AT(p_update_ub, data, 16);

// The replay tells a change of render targets by comparing the whole payload, so every slot at
// and beyond n stays zero.
typedef struct p_set_rt {
    int32_t n; // colour targets in use, 0 to 8
    int32_t pad_;
    const tex_t *color[8];
    view_t cview[8];
    uint8_t has_cview[8];
    const tex_t *depth;
    view_t dview;
    uint8_t has_dview;
    uint8_t pad2_[7];
} p_set_rt;
OP_PAYLOAD_SIZE(p_set_rt, 240, 248);
OP_FIELD_AT(p_set_rt, color, 8);
OP_FIELD_AT(p_set_rt, cview, 72);
OP_FIELD_AT(p_set_rt, has_cview, 200);
OP_FIELD_AT(p_set_rt, depth, 208);
OP_FIELD_AT(p_set_rt, dview, 216);
OP_FIELD_AT(p_set_rt, has_dview, 232);

typedef struct p_clear_color {
    int32_t index;    // colour target
    int32_t mask;     // bit 0 red .. bit 3 alpha
    uint32_t rgba[4]; // floats for a float clear, the raw integers for the integer clears
} p_clear_color;
OP_PAYLOAD_SIZE(p_clear_color, 24, 32);
OP_FIELD_AT(p_clear_color, mask, 4);
OP_FIELD_AT(p_clear_color, rgba, 8);

typedef struct p_clear_ds {
    float depth;
    int32_t depth_mask; // the boolean byte the game passed
    int32_t stencil;
    int32_t stencil_mask;
} p_clear_ds;
OP_PAYLOAD_SIZE(p_clear_ds, 16, 24);
OP_FIELD_AT(p_clear_ds, depth_mask, 4);
OP_FIELD_AT(p_clear_ds, stencil, 8);
OP_FIELD_AT(p_clear_ds, stencil_mask, 12);

typedef struct p_viewports {
    int32_t first; // 0 to 16
    int32_t n;     // first + n at most 16
    // Row i is viewport first + i: x, y, width, height and two words that are always 0; rows at
    // and beyond n are zero.
    float v[16][6];
} p_viewports;
OP_PAYLOAD_SIZE(p_viewports, 392, 400);
OP_FIELD_AT(p_viewports, n, 4);
OP_FIELD_AT(p_viewports, v, 8);

typedef struct p_scissor {
    int32_t x, y, w, h;
} p_scissor;
OP_PAYLOAD_SIZE(p_scissor, 16, 24);
OP_FIELD_AT(p_scissor, y, 4);
OP_FIELD_AT(p_scissor, w, 8);
OP_FIELD_AT(p_scissor, h, 12);

typedef struct p_depth_range {
    float n, f; // near, far
} p_depth_range;
OP_PAYLOAD_SIZE(p_depth_range, 8, 16);
OP_FIELD_AT(p_depth_range, f, 4);

// OP_DEPTH_CLAMP, OP_RENDER_ENABLE, OP_RASTER_DISCARD and OP_XFB_ACTIVE.
typedef struct p_flag {
    int32_t value; // 0 or 1
} p_flag;
OP_PAYLOAD_SIZE(p_flag, 4, 16);

// Transform-feedback buffer 0.
typedef struct p_xfb_bind {
    uint64_t addr, size;
} p_xfb_bind;
OP_PAYLOAD_SIZE(p_xfb_bind, 16, 24);
OP_FIELD_AT(p_xfb_bind, size, 8);

typedef struct p_prim_restart {
    int32_t enable; // 0 or 1
    uint32_t index;
} p_prim_restart;
OP_PAYLOAD_SIZE(p_prim_restart, 8, 16);
OP_FIELD_AT(p_prim_restart, index, 4);

typedef struct p_render_cond {
    int32_t mode; // NVN conditional render mode, 0 or 1
    int32_t pad;
    uint64_t addr; // guest counter address
} p_render_cond;
OP_PAYLOAD_SIZE(p_render_cond, 16, 24);
OP_FIELD_AT(p_render_cond, pad, 4);
OP_FIELD_AT(p_render_cond, addr, 8);

typedef struct p_bind_program {
    uint64_t prog;  // the game's program object itself, not a copy
    int32_t stages; // NVN shader stage bits
    int32_t pad_;
} p_bind_program;
OP_PAYLOAD_SIZE(p_bind_program, 16, 24);
OP_FIELD_AT(p_bind_program, stages, 8);

// A copy of the bound state object: kind 0 blend_st (8 bytes), 1 color_st (4), 2 chmask_st (4),
// 3 ms_st (10), 4 poly_st (4), 5 ds_st (8), 6 the point size (a float); the rest zero.
typedef struct p_bind_state {
    int32_t kind;
    uint8_t bytes[24];
} p_bind_state;
OP_PAYLOAD_SIZE(p_bind_state, 28, 40);
OP_FIELD_AT(p_bind_state, bytes, 4);

// The variable bindings below carry n entries; their record holds only those n.
typedef struct p_bind_vattr {
    int32_t first;   // always 0
    int32_t n;       // 0 to 16
    uint32_t st[16]; // va_st words
} p_bind_vattr;
OP_PAYLOAD_SIZE(p_bind_vattr, 72, 80);
OP_FIELD_AT(p_bind_vattr, n, 4);
OP_FIELD_AT(p_bind_vattr, st, 8);

typedef struct p_bind_vstream {
    int32_t first; // always 0
    int32_t n;     // 0 to 16
    vs_st st[16];
} p_bind_vstream;
OP_PAYLOAD_SIZE(p_bind_vstream, 136, 144);
OP_FIELD_AT(p_bind_vstream, n, 4);
OP_FIELD_AT(p_bind_vstream, st, 8);

typedef struct p_bind_vbuf {
    int32_t first;
    int32_t n; // first + n at most 16
    NVNbufferRange r[16];
} p_bind_vbuf;
OP_PAYLOAD_SIZE(p_bind_vbuf, 264, 272);
OP_FIELD_AT(p_bind_vbuf, n, 4);
OP_FIELD_AT(p_bind_vbuf, r, 8);

// OP_BIND_UBO and OP_BIND_SSBO.
typedef struct p_bind_buf {
    int32_t stage;
    int32_t index; // binding slot
    uint64_t addr, size;
} p_bind_buf;
OP_PAYLOAD_SIZE(p_bind_buf, 24, 32);
OP_FIELD_AT(p_bind_buf, index, 4);
OP_FIELD_AT(p_bind_buf, addr, 8);
OP_FIELD_AT(p_bind_buf, size, 16);

// OP_BIND_TEX, OP_BIND_SAMP and OP_BIND_IMG. A deferred bind names the game's handle array in
// src and holds the handles read at record time, which submission refreshes; an immediate bind
// has src 0.
typedef struct p_bind_handles {
    int32_t stage;
    int32_t first; // first slot
    int32_t n;     // 0 to 32
    int32_t pad_;
    uint64_t src;
    uint64_t h[32]; // texture, image or sampler handles
} p_bind_handles;
OP_PAYLOAD_SIZE(p_bind_handles, 280, 288);
OP_FIELD_AT(p_bind_handles, first, 4);
OP_FIELD_AT(p_bind_handles, n, 8);
OP_FIELD_AT(p_bind_handles, pad_, 12);
OP_FIELD_AT(p_bind_handles, src, 16);
OP_FIELD_AT(p_bind_handles, h, 24);

// Only the field that which names is meaningful (0 value_mask, 1 mask, 2 ref); the others are 0.
typedef struct p_stencil {
    int32_t face; // NVN face bits
    int32_t value_mask, mask, ref;
    int32_t which;
} p_stencil;
OP_PAYLOAD_SIZE(p_stencil, 20, 32);
OP_FIELD_AT(p_stencil, value_mask, 4);
OP_FIELD_AT(p_stencil, mask, 8);
OP_FIELD_AT(p_stencil, ref, 12);
OP_FIELD_AT(p_stencil, which, 16);

typedef struct p_poly_offset {
    float factor, units, clamp;
} p_poly_offset;
OP_PAYLOAD_SIZE(p_poly_offset, 12, 24);
OP_FIELD_AT(p_poly_offset, units, 4);
OP_FIELD_AT(p_poly_offset, clamp, 8);

typedef struct p_draw {
    int32_t prim, first, count, base_instance, instances;
} p_draw;
OP_PAYLOAD_SIZE(p_draw, 20, 32);
OP_FIELD_AT(p_draw, first, 4);
OP_FIELD_AT(p_draw, count, 8);
OP_FIELD_AT(p_draw, base_instance, 12);
OP_FIELD_AT(p_draw, instances, 16);

typedef struct p_draw_idx {
    int32_t prim;
    int32_t itype; // NVN index type
    int32_t count, base_vertex, base_instance, instances;
    uint64_t ibuf; // index buffer address
} p_draw_idx;
OP_PAYLOAD_SIZE(p_draw_idx, 32, 40);
OP_FIELD_AT(p_draw_idx, itype, 4);
OP_FIELD_AT(p_draw_idx, count, 8);
OP_FIELD_AT(p_draw_idx, base_vertex, 12);
OP_FIELD_AT(p_draw_idx, base_instance, 16);
OP_FIELD_AT(p_draw_idx, instances, 20);
OP_FIELD_AT(p_draw_idx, ibuf, 24);

typedef struct p_draw_idx_ind {
    int32_t prim, itype;
    uint64_t ibuf; // index buffer address
    uint64_t ind;  // indirect buffer address
} p_draw_idx_ind;
OP_PAYLOAD_SIZE(p_draw_idx_ind, 24, 32);
OP_FIELD_AT(p_draw_idx_ind, itype, 4);
OP_FIELD_AT(p_draw_idx_ind, ibuf, 8);
OP_FIELD_AT(p_draw_idx_ind, ind, 16);

typedef struct p_dispatch {
    int32_t x, y, z;
    int32_t pad_;
    uint64_t caller; // the guest return address of the dispatch call, for diagnostics
} p_dispatch;
OP_PAYLOAD_SIZE(p_dispatch, 24, 32);
OP_FIELD_AT(p_dispatch, y, 4);
OP_FIELD_AT(p_dispatch, z, 8);
OP_FIELD_AT(p_dispatch, caller, 16);

typedef struct p_dispatch_ind {
    uint64_t ind; // indirect buffer address
    uint64_t caller;
} p_dispatch_ind;
OP_PAYLOAD_SIZE(p_dispatch_ind, 16, 24);
OP_FIELD_AT(p_dispatch_ind, caller, 8);

typedef struct p_clear_buf {
    uint64_t addr;
    uint64_t size;  // bytes
    uint32_t value; // 32-bit fill pattern
    uint32_t pad;
} p_clear_buf;
OP_PAYLOAD_SIZE(p_clear_buf, 24, 32);
OP_FIELD_AT(p_clear_buf, size, 8);
OP_FIELD_AT(p_clear_buf, value, 16);
OP_FIELD_AT(p_clear_buf, pad, 20);

typedef struct p_barrier {
    int32_t bits; // NVN barrier bits
    int32_t pad;
} p_barrier;
OP_PAYLOAD_SIZE(p_barrier, 8, 16);
OP_FIELD_AT(p_barrier, pad, 4);

// OP_SET_TEX_POOL and OP_SET_SAMP_POOL.
typedef struct p_set_pool {
    uint64_t pool; // the game's texture or sampler pool object
} p_set_pool;
OP_PAYLOAD_SIZE(p_set_pool, 8, 16);

// OP_COPY_B2T, and OP_COPY_T2B with the destination buffer in src.
typedef struct p_copy_b2t {
    uint64_t src; // buffer address
    const tex_t *tex;
    view_t view;
    uint8_t has_view;
    uint8_t pad_[3];
    NVNcopyRegion r;
    int32_t flags; // NVN copy flags
} p_copy_b2t;
OP_PAYLOAD_SIZE(p_copy_b2t, 64, 72);
OP_FIELD_AT(p_copy_b2t, tex, 8);
OP_FIELD_AT(p_copy_b2t, view, 16);
OP_FIELD_AT(p_copy_b2t, has_view, 32);
OP_FIELD_AT(p_copy_b2t, r, 36);
OP_FIELD_AT(p_copy_b2t, flags, 60);

// The row stride of the buffer side of later buffer-texture copies.
typedef struct p_copy_stride {
    int64_t stride;
} p_copy_stride;
OP_PAYLOAD_SIZE(p_copy_stride, 8, 16);

typedef struct p_blend_color {
    float rgba[4];
} p_blend_color;
OP_PAYLOAD_SIZE(p_blend_color, 16, 24);

typedef struct p_copy_t2t {
    const tex_t *src, *dst;
    view_t sv, dv;
    uint8_t has_sv, has_dv;
    uint8_t pad_[2];
    NVNcopyRegion sr, dr;
    int32_t flags; // NVN copy flags; bit 0 asks for linear filtering
} p_copy_t2t;
OP_PAYLOAD_SIZE(p_copy_t2t, 104, 112);
OP_FIELD_AT(p_copy_t2t, dst, 8);
OP_FIELD_AT(p_copy_t2t, sv, 16);
OP_FIELD_AT(p_copy_t2t, dv, 32);
OP_FIELD_AT(p_copy_t2t, has_sv, 48);
OP_FIELD_AT(p_copy_t2t, has_dv, 49);
OP_FIELD_AT(p_copy_t2t, sr, 52);
OP_FIELD_AT(p_copy_t2t, dr, 76);
OP_FIELD_AT(p_copy_t2t, flags, 100);

typedef struct p_clear_tex {
    const tex_t *tex;
    view_t view;
    uint8_t has_view;
    uint8_t is_uint; // 1 for the unsigned-integer clear
    uint8_t pad_[2];
    NVNcopyRegion r;
    int32_t mask; // channel mask
    union {
        float f[4];
        uint32_t u[4];
    } c; // read as f or u by is_uint
} p_clear_tex;
OP_PAYLOAD_SIZE(p_clear_tex, 72, 80);
OP_FIELD_AT(p_clear_tex, view, 8);
OP_FIELD_AT(p_clear_tex, has_view, 24);
OP_FIELD_AT(p_clear_tex, is_uint, 25);
OP_FIELD_AT(p_clear_tex, r, 28);
OP_FIELD_AT(p_clear_tex, mask, 52);
OP_FIELD_AT(p_clear_tex, c, 56);

typedef struct p_alpha_ref {
    float ref;
} p_alpha_ref;
OP_PAYLOAD_SIZE(p_alpha_ref, 4, 16);

#undef OP_PAYLOAD_SIZE
#undef OP_FIELD_AT

// A finished recording lives in a block that begins with this prefix; the stream follows at +48.
// The command handle the game receives is the address of the stream's OP_BEGIN, so the prefix
// lies 48 bytes before it.
typedef struct copy_prefix {
    uint64_t magic;    // COPY_MAGIC while live; 0 once released, and in submit-time clones
    uint64_t bytes;    // length of the stream, OP_BEGIN through OP_END
    uint64_t made_at;  // the submit count when the recording ended
    uint64_t used_at;  // the last submission (or inline use) that referenced it
    uint64_t deferred; // 0 not scanned yet, 1 without deferred bindings, 2 with them
    uint64_t cap;      // bytes of the whole block, prefix included; a multiple of 64 KiB
} copy_prefix;

// The bytes "CMDCOPY" and a zero, as the little-endian word they make.
enum : uint64_t { COPY_MAGIC = 0x0059504F43444D43ull };

static_assert(sizeof(copy_prefix) == 48, "the stream follows the prefix at +48");
static_assert(offsetof(copy_prefix, bytes) == 8 && offsetof(copy_prefix, made_at) == 16 &&
                  offsetof(copy_prefix, used_at) == 24 && offsetof(copy_prefix, deferred) == 32 &&
                  offsetof(copy_prefix, cap) == 40,
              "copy_prefix field offsets are fixed");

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
