// The op stream: what a command buffer records and a submission hands to the graphics back end
// (written by runtime/nvn_api_cmd, read by the back ends and the probes).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_obj.h"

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

// How far ahead of the op they are at the readers of a recording ask for its bytes: a few ops,
// since records of different sizes defeat the processor's own stride detection.
enum { STREAM_AHEAD = 1024 };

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
