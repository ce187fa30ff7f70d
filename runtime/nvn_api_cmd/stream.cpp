// The op stream's framing: the names of the ops and the check every recording passes when it
// ends, so that readers of the stream can trust it.
#include <string.h>

#include "core/rt_core.h"
#include "runtime/nvn_api.h"

static const char *const OP_NAMES[] = {
    "END",           "JUMP",           "BEGIN",         "CALL",
    "SIGNAL_EVENT",  "REPORT_COUNTER", "COPY_B2B",      "UPDATE_UB",
    "SET_RT",        "CLEAR_COLOR",    "CLEAR_DS",      "VIEWPORTS",
    "SCISSOR",       "DEPTH_RANGE",    "BIND_PROGRAM",  "BIND_STATE",
    "BIND_VATTR",    "BIND_VSTREAM",   "BIND_VBUF",     "BIND_UBO",
    "BIND_SSBO",     "BIND_TEX",       "BIND_SAMP",     "STENCIL",
    "POLY_OFFSET",   "DRAW",           "DRAW_IDX",      "DISPATCH",
    "BARRIER",       "SET_TEX_POOL",   "SET_SAMP_POOL", "COPY_B2T",
    "COPY_STRIDE",   "BLEND_COLOR",    "COPY_T2B",      "BIND_IMG",
    "COPY_T2T",      "RESET_COUNTER",  "CLEAR_TEX",     "DEPTH_CLAMP",
    "RENDER_ENABLE", "RASTER_DISCARD", "RENDER_COND",   "PRIM_RESTART",
    "DRAW_IDX_IND",  "DISPATCH_IND",   "CLEAR_BUF",     "XFB_BIND",
    "XFB_ACTIVE",    "ALPHA_REF",
};

static_assert(sizeof OP_NAMES / sizeof OP_NAMES[0] == OP_COUNT_, "one name per op code");

const char *nvn_op_name(uint32_t op)
{
    return op < OP_COUNT_ ? OP_NAMES[op] : "?";
}

// The header at offset at; bytes past the end of the stream are never read and count as 0.
static op_hdr header_at(const uint8_t *stream, size_t bytes, size_t at)
{
    op_hdr h = {0, 0};
    size_t avail = bytes - at;
    if (avail)
        memcpy(&h, stream + at, avail < sizeof h ? avail : sizeof h);
    return h;
}

static int record_fits(op_hdr h, size_t at, size_t bytes)
{
    if (h.size < sizeof(op_hdr) || h.size % 8 != 0 || h.size > bytes - at)
        return 0;
    if (h.op >= OP_COUNT_ || h.op == OP_JUMP || h.op == OP_CALL)
        return 0;
    return at != 0 || h.op == OP_BEGIN;
}

NvnStreamCheck nvn_stream_check(const void *stream, size_t bytes)
{
    const uint8_t *base = (const uint8_t *)stream;
    // Readers load the payloads' 64-bit fields in place.
    int aligned = ((uintptr_t)base & 7) == 0;
    for (size_t at = 0;;) {
        op_hdr h = header_at(base, bytes, at);
        if (!aligned || !record_fits(h, at, bytes))
            return NvnStreamCheck{NVN_STREAM_BAD_RECORD, at, h.op, h.size};
        at += h.size;
        if (h.op == OP_END) {
            int verdict = at == bytes ? NVN_STREAM_OK : NVN_STREAM_TRAILING_BYTES;
            return NvnStreamCheck{verdict, at, h.op, h.size};
        }
    }
}

void nvn_stream_validate(const void *stream, size_t bytes)
{
    NvnStreamCheck c = nvn_stream_check(stream, bytes);
    switch (c.verdict) {
    case NVN_STREAM_BAD_RECORD:
        rt_fatal("nvn: corrupt recording at %p (op %u size %u)", (const uint8_t *)stream + c.at,
                 c.op, c.size);
    case NVN_STREAM_TRAILING_BYTES:
        rt_fatal("nvn: recording at %p ends at %zu of %zu bytes", stream, c.at, bytes);
    default:
        break;
    }
}
