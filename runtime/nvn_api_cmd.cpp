// NVN command buffers and the op stream they record: the names of the ops and the check every
// recording passes when it ends, so that readers of the stream can trust its framing; the host
// recording buffers, the sealed command copies with their index, release and reuse, texture pins,
// and the preparation of copies for submission.
#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/crash.h"
#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/nvn_hmap.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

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

// ---------------------------------------------------------------------------------------------
// Command buffer commands: each call the game makes while it records becomes one op record.
// Everything the game passes by pointer is copied now, since the game may reuse its memory
// before the recording is replayed; textures are recorded as their pins.
// ---------------------------------------------------------------------------------------------

// The limits the entries check: the slots of the indexed families (viewports, scissors, depth
// ranges, vertex attributes, streams and buffers), colour targets, handles per bind, uniform and
// storage buffer slots per stage, texture and sampler slots and image slots per stage (the
// replay's tables), shader stages, and the largest uniform update.
enum {
    BIND_SLOTS = 16,
    COLOR_TARGETS = 8,
    HANDLES_PER_BIND = 32,
    UBO_SLOTS = 18,
    SSBO_SLOTS = 16,
    TEXTURE_SLOTS = 128,
    IMAGE_SLOTS = 32,
    SHADER_STAGES = 6,
};
enum : uint64_t { UPDATE_UB_MAX = 0x1000000 };

// The draw-callers line is built in a fixed buffer and stops growing near its end.
enum { CALLERS_LINE = 400, CALLERS_FULL = 376, CALLERS_FRAMES = 10 };

static const void *guest_ptr(uint64_t addr)
{
    return (const void *)(uintptr_t)addr;
}

// The game's record the entry copies (a region, a colour, a state object): a null pointer ends
// the process, naming the entry and what it wanted.
static const void *guest_record(const char *entry, const char *what, uint64_t addr)
{
    if (!addr)
        rt_fatal("nvn: %s with a null %s pointer", entry, what);
    return guest_ptr(addr);
}

// The game's array of n entries the entry copies: null with n above 0 ends the process.
static const void *guest_array(const char *entry, const char *what, uint64_t addr, int64_t n)
{
    if (!addr && n > 0)
        rt_fatal("nvn: %s: %lld %s at a null pointer", entry, (long long)n, what);
    return guest_ptr(addr);
}

// Where a bind lands: a stage below 6 and the n slots from first inside the stage's slots, or
// the replay would index past its tables; anything else ends the process.
static void slots_check(const char *entry, uint32_t stage, int32_t first, int32_t n, int32_t slots)
{
    if (stage >= SHADER_STAGES)
        rt_fatal("nvn: %s: shader stage %d (of %d)", entry, (int32_t)stage, SHADER_STAGES);
    if (first < 0 || first > slots || n > slots - first)
        rt_fatal("nvn: %s: %d bindings from slot %d pass the stage's %d slots", entry, n, first,
                 slots);
}

static int32_t arg_i32(const Cpu *cpu, int i)
{
    return (int32_t)cpu->x[i];
}

static int32_t arg_bool(const Cpu *cpu, int i)
{
    return (uint8_t)cpu->x[i] != 0;
}

// Appends the record of op with a zeroed payload of len bytes, charged at its own size.
template <typename P>
static P *record(const Cpu *cpu, uint32_t op, size_t len = sizeof(P))
{
    return (P *)nvn_cmd_append(nvn_cmd_of(cpu), op, len);
}

// The same for a record whose command-memory charge differs from its size.
template <typename P>
static P *record_charged(const Cpu *cpu, uint32_t op, uint64_t charge, size_t len = sizeof(P))
{
    P *p = record<P>(cpu, op, len);
    nvn_cmd_charge(nvn_cmd_of(cpu), charge);
    return p;
}

static const tex_t *pin_of(uint64_t texture)
{
    return tex_pin((const tex_t *)guest_ptr(texture));
}

// Copies the game's view when it gave one; an absent view stays zero.
static void view_copy(view_t *dst, uint8_t *has, uint64_t view)
{
    if (!view)
        return;
    memcpy(dst, guest_ptr(view), sizeof *dst);
    *has = 1;
}

static NVNcopyRegion region_at(const char *entry, uint64_t addr)
{
    NVNcopyRegion r;
    memcpy(&r, guest_record(entry, "region", addr), sizeof r);
    return r;
}

// The test of the indexed families: 0 <= first <= 16 and 0 <= count <= 16 - first.
static int slots_valid(int32_t first, int32_t count)
{
    return first >= 0 && first <= BIND_SLOTS && count >= 0 && count <= BIND_SLOTS - first;
}

// --- draw-callers lines ------------------------------------------------------------------------

// Appends the return addresses of the guest frame-pointer chain from x29 to the line of len
// characters. Each address takes at most 19 characters, so the line never passes its buffer.
static void callers_append(char *line, size_t len, uint64_t frame)
{
    uint64_t ret[CALLERS_FRAMES];
    int n = rt_guest_frames(frame, ret, CALLERS_FRAMES);
    for (int i = 0; i < n && len < CALLERS_FULL; i++) {
        int k = snprintf(line + len, CALLERS_LINE - len, " %#llx", (unsigned long long)ret[i]);
        len += k > 0 ? (size_t)k : 0;
    }
}

// While the draw-callers window is open, logs who asked for the draw.
static void draw_callers(const Cpu *cpu, const char *kind, int32_t prim, int32_t count)
{
    if (!nvn_callers_on())
        return;
    char line[CALLERS_LINE];
    unsigned long long frame = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    int n =
        snprintf(line, sizeof line, "draw callers: frame %llu %s prim %d count %d cmd %p: %#llx",
                 frame, kind, prim, count, (void *)nvn_cmd_of(cpu), (unsigned long long)cpu->x[30]);
    size_t len = n < 0 ? 0 : (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    callers_append(line, len, cpu->x[29]);
    rt_log("%s", line);
}

// --- events, counters and buffer transfers -----------------------------------------------------

// The event object's value word: the address at +8 of the game's event.
enum { EVENT_VAL_AT = 8 };

void nvnp_nvnCommandBufferSignalEvent(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSignalEvent");
    p_signal_event *p = record<p_signal_event>(cpu, OP_SIGNAL_EVENT);
    const uint8_t *event = (const uint8_t *)guest_record("SignalEvent", "event", cpu->x[1]);
    memcpy(&p->val, event + EVENT_VAL_AT, sizeof p->val);
    p->mode = (uint32_t)cpu->x[2];
    p->value = (uint32_t)cpu->x[5];
}

void nvnp_nvnCommandBufferResetCounter(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferResetCounter");
    record<p_reset_counter>(cpu, OP_RESET_COUNTER)->type = (uint32_t)cpu->x[1];
}

void nvnp_nvnCommandBufferReportCounter(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferReportCounter");
    p_report_counter *p = record<p_report_counter>(cpu, OP_REPORT_COUNTER);
    p->type = (uint32_t)cpu->x[1];
    p->addr = cpu->x[2];
}

void nvnp_nvnCommandBufferCopyBufferToBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCopyBufferToBuffer");
    p_copy_b2b *p = record<p_copy_b2b>(cpu, OP_COPY_B2B);
    p->src = cpu->x[1];
    p->dst = cpu->x[2];
    p->size = cpu->x[3];
}

void nvnp_nvnCommandBufferUpdateUniformBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferUpdateUniformBuffer");
    uint64_t size = cpu->x[4];
    if (size > UPDATE_UB_MAX)
        rt_fatal("nvn: UpdateUniformBuffer of %#llx bytes", (unsigned long long)size);
    // Every byte is written below, the data straight from the game.
    p_update_ub *p = (p_update_ub *)nvn_cmd_append_unzeroed(nvn_cmd_of(cpu), OP_UPDATE_UB,
                                                            sizeof(p_update_ub) + size);
    p->dst = cpu->x[1] + cpu->x[3];
    p->size = size;
    if (size)
        memcpy(p->data, guest_array("UpdateUniformBuffer", "bytes", cpu->x[5], (int64_t)size),
               size);
}

static void clear_buffer(const Cpu *cpu, uint64_t addr, uint64_t size, uint32_t value)
{
    p_clear_buf *p = record<p_clear_buf>(cpu, OP_CLEAR_BUF);
    p->addr = addr;
    p->size = size;
    p->value = value;
}

void nvnp_nvnCommandBufferClearBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearBuffer");
    clear_buffer(cpu, cpu->x[1], cpu->x[2], (uint32_t)cpu->x[3]);
}

// The report is a 4-byte fill of the value.
void nvnp_nvnCommandBufferReportValue(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferReportValue");
    clear_buffer(cpu, cpu->x[2], 4, (uint32_t)cpu->x[1]);
}

void nvnp_nvnCommandBufferBarrier(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBarrier");
    record<p_barrier>(cpu, OP_BARRIER)->bits = arg_i32(cpu, 1);
}

// --- render targets and clears -----------------------------------------------------------------

// The colour count as recorded: above 8 is logged, a negative count clears every slot.
static int32_t colour_count(int32_t n)
{
    if ((uint32_t)n <= COLOR_TARGETS)
        return n;
    rt_log("nvn: SetRenderTargets with %d colour targets", n);
    return n < 0 ? 0 : COLOR_TARGETS;
}

void nvnp_nvnCommandBufferSetRenderTargets(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetRenderTargets");
    int32_t n = colour_count(arg_i32(cpu, 1));
    uint64_t textures = cpu->x[2], views = cpu->x[3];
    p_set_rt *p = record<p_set_rt>(cpu, OP_SET_RT);
    p->n = n;
    for (int32_t i = 0; i < n; i++) {
        uint64_t texture = 0, view = 0;
        if (textures)
            memcpy(&texture, (const uint64_t *)guest_ptr(textures) + i, sizeof texture);
        if (views)
            memcpy(&view, (const uint64_t *)guest_ptr(views) + i, sizeof view);
        p->color[i] = pin_of(texture);
        view_copy(&p->cview[i], &p->has_cview[i], view);
    }
    p->depth = pin_of(cpu->x[4]);
    view_copy(&p->dview, &p->has_dview, cpu->x[5]);
}

// ClearColor, ClearColori and ClearColorui record the game's four words unchanged; the target
// index picks one of the replay's colour targets.
static void clear_color(const Cpu *cpu, const char *entry)
{
    int32_t index = arg_i32(cpu, 1);
    if ((uint32_t)index >= COLOR_TARGETS)
        rt_fatal("nvn: %s: colour target %d (of %d)", entry, index, COLOR_TARGETS);
    const void *rgba = guest_record(entry, "colour", cpu->x[2]);
    p_clear_color *p = record<p_clear_color>(cpu, OP_CLEAR_COLOR);
    p->index = index;
    memcpy(p->rgba, rgba, sizeof p->rgba);
    p->mask = arg_i32(cpu, 3);
}

void nvnp_nvnCommandBufferClearColor(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearColor");
    clear_color(cpu, "ClearColor");
}

void nvnp_nvnCommandBufferClearColori(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearColori");
    clear_color(cpu, "ClearColori");
}

void nvnp_nvnCommandBufferClearColorui(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearColorui");
    clear_color(cpu, "ClearColorui");
}

void nvnp_nvnCommandBufferClearDepthStencil(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearDepthStencil");
    p_clear_ds *p = record<p_clear_ds>(cpu, OP_CLEAR_DS);
    p->depth = nvn_float_arg(cpu, 0);
    p->depth_mask = (uint8_t)cpu->x[1]; // the byte itself, not normalised
    p->stencil = arg_i32(cpu, 2);
    p->stencil_mask = arg_i32(cpu, 3);
}

// --- viewports, scissors and depth ranges --------------------------------------------------------

void nvnp_nvnCommandBufferSetViewports(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetViewports");
    int32_t first = arg_i32(cpu, 1), n = arg_i32(cpu, 2);
    if (!slots_valid(first, n)) {
        rt_log("nvn: SetViewports first %d n %d", first, n);
        return;
    }
    const uint8_t *src = (const uint8_t *)guest_array("SetViewports", "viewports", cpu->x[3], n);
    p_viewports *p = record<p_viewports>(cpu, OP_VIEWPORTS);
    p->first = first;
    p->n = n;
    for (int32_t i = 0; i < n; i++)
        memcpy(p->v[i], src + 16 * i, 16);
}

void nvnp_nvnCommandBufferSetViewport(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetViewport");
    p_viewports *p = record<p_viewports>(cpu, OP_VIEWPORTS);
    p->n = 1;
    for (int i = 0; i < 4; i++)
        p->v[0][i] = (float)arg_i32(cpu, 1 + i);
}

void nvnp_nvnCommandBufferSetScissor(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetScissor");
    p_scissor *p = record<p_scissor>(cpu, OP_SCISSOR);
    *p = p_scissor{arg_i32(cpu, 1), arg_i32(cpu, 2), arg_i32(cpu, 3), arg_i32(cpu, 4)};
}

// The replay keeps one scissor and one depth range. A family call with first 0 gives its first
// entry; entries that differ from it are lost, which is told once per process.
typedef struct single_family {
    const char *entry;   // "SetScissors" or "SetDepthRanges"
    const char *items;   // what the game's array holds
    const char *differs; // the notice, with the entry's index
    uint32_t op;
    size_t entry_size; // bytes of one entry, compared bitwise
    uint8_t *told;
} single_family;

static uint8_t scissors_told, ranges_told;

static const single_family SCISSORS = {
    "SetScissors",
    "scissors",
    "nvn: SetScissors: differing scissor %d ignored (single-scissor replay)",
    OP_SCISSOR,
    sizeof(p_scissor),
    &scissors_told};
static const single_family DEPTH_RANGES = {
    "SetDepthRanges",
    "depth ranges",
    "nvn: SetDepthRanges: differing range %d ignored (single-range replay)",
    OP_DEPTH_RANGE,
    sizeof(p_depth_range),
    &ranges_told};

static void record_first_of(const Cpu *cpu, const single_family *f)
{
    int32_t first = arg_i32(cpu, 1), n = arg_i32(cpu, 2);
    if (!slots_valid(first, n))
        rt_fatal("nvn: %s first %d n %d", f->entry, first, n);
    if (first > 0 || n == 0)
        return;
    const uint8_t *src = (const uint8_t *)guest_array(f->entry, f->items, cpu->x[3], n);
    for (int32_t i = 1; i < n; i++)
        if (memcmp(src, src + f->entry_size * i, f->entry_size) != 0) {
            if (rt_first_time(f->told))
                rt_log(f->differs, first + i);
            break;
        }
    memcpy(nvn_cmd_append_unzeroed(nvn_cmd_of(cpu), f->op, f->entry_size), src, f->entry_size);
}

void nvnp_nvnCommandBufferSetScissors(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetScissors");
    record_first_of(cpu, &SCISSORS);
}

void nvnp_nvnCommandBufferSetDepthRange(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetDepthRange");
    *record<p_depth_range>(cpu, OP_DEPTH_RANGE) =
        p_depth_range{nvn_float_arg(cpu, 0), nvn_float_arg(cpu, 1)};
}

void nvnp_nvnCommandBufferSetDepthRanges(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetDepthRanges");
    record_first_of(cpu, &DEPTH_RANGES);
}

// --- fixed-function switches -----------------------------------------------------------------

static void record_flag(const Cpu *cpu, uint32_t op, int32_t value)
{
    record<p_flag>(cpu, op)->value = value;
}

void nvnp_nvnCommandBufferSetDepthClamp(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetDepthClamp");
    record_flag(cpu, OP_DEPTH_CLAMP, arg_bool(cpu, 1));
}

void nvnp_nvnCommandBufferSetRenderEnable(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetRenderEnable");
    record_flag(cpu, OP_RENDER_ENABLE, arg_bool(cpu, 1));
}

void nvnp_nvnCommandBufferSetRasterizerDiscard(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetRasterizerDiscard");
    record_flag(cpu, OP_RASTER_DISCARD, arg_bool(cpu, 1));
}

void nvnp_nvnCommandBufferBindTransformFeedbackBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindTransformFeedbackBuffer");
    int32_t index = arg_i32(cpu, 1);
    if (index != 0)
        rt_fatal("nvn: BindTransformFeedbackBuffer: buffer %d (only 0 is replayed)", index);
    p_xfb_bind *p = record<p_xfb_bind>(cpu, OP_XFB_BIND);
    p->addr = cpu->x[2];
    p->size = cpu->x[3];
}

void nvnp_nvnCommandBufferBeginTransformFeedback(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBeginTransformFeedback");
    record_flag(cpu, OP_XFB_ACTIVE, 1);
}

void nvnp_nvnCommandBufferEndTransformFeedback(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferEndTransformFeedback");
    record_flag(cpu, OP_XFB_ACTIVE, 0);
}

void nvnp_nvnCommandBufferSetPrimitiveRestart(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetPrimitiveRestart");
    p_prim_restart *p = record<p_prim_restart>(cpu, OP_PRIM_RESTART);
    p->enable = arg_bool(cpu, 1);
    p->index = (uint32_t)cpu->x[2];
}

void nvnp_nvnCommandBufferSetRenderEnableConditional(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetRenderEnableConditional");
    int32_t mode = arg_i32(cpu, 1);
    if ((uint32_t)mode > 1)
        rt_fatal("nvn: SetRenderEnableConditional: unknown mode %d", mode);
    p_render_cond *p = record<p_render_cond>(cpu, OP_RENDER_COND);
    p->mode = mode;
    p->addr = cpu->x[2];
}

// --- programs and state objects ------------------------------------------------------------------

void nvnp_nvnCommandBufferBindProgram(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindProgram");
    p_bind_program *p = record<p_bind_program>(cpu, OP_BIND_PROGRAM);
    p->prog = cpu->x[1];
    p->stages = arg_i32(cpu, 2);
}

// The kinds of OP_BIND_STATE, with the bytes of each state object that the replay reads.
enum {
    STATE_BLEND = 0,
    STATE_COLOR = 1,
    STATE_CHANNEL_MASK = 2,
    STATE_MULTISAMPLE = 3,
    STATE_POLYGON = 4,
    STATE_DEPTH_STENCIL = 5,
    STATE_POINT_SIZE = 6,
};

static void bind_state(const Cpu *cpu, int32_t kind, const void *bytes, size_t n)
{
    p_bind_state *p = record<p_bind_state>(cpu, OP_BIND_STATE);
    p->kind = kind;
    memcpy(p->bytes, bytes, n);
}

static void bind_state_object(const Cpu *cpu, const char *entry, int32_t kind, size_t n)
{
    bind_state(cpu, kind, guest_record(entry, "state object", cpu->x[1]), n);
}

void nvnp_nvnCommandBufferBindBlendState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindBlendState");
    bind_state_object(cpu, "BindBlendState", STATE_BLEND, 8);
}

void nvnp_nvnCommandBufferBindColorState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindColorState");
    bind_state_object(cpu, "BindColorState", STATE_COLOR, 4);
}

void nvnp_nvnCommandBufferBindChannelMaskState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindChannelMaskState");
    bind_state_object(cpu, "BindChannelMaskState", STATE_CHANNEL_MASK, 4);
}

void nvnp_nvnCommandBufferBindMultisampleState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindMultisampleState");
    bind_state_object(cpu, "BindMultisampleState", STATE_MULTISAMPLE, sizeof(ms_st));
}

void nvnp_nvnCommandBufferBindPolygonState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindPolygonState");
    bind_state_object(cpu, "BindPolygonState", STATE_POLYGON, 4);
}

void nvnp_nvnCommandBufferBindDepthStencilState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindDepthStencilState");
    bind_state_object(cpu, "BindDepthStencilState", STATE_DEPTH_STENCIL, 8);
}

void nvnp_nvnCommandBufferSetPointSize(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetPointSize");
    float size = nvn_float_arg(cpu, 0);
    bind_state(cpu, STATE_POINT_SIZE, &size, sizeof size);
}

// --- vertex input --------------------------------------------------------------------------------

void nvnp_nvnCommandBufferBindVertexAttribState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindVertexAttribState");
    int32_t n = arg_i32(cpu, 1);
    if ((uint32_t)n > BIND_SLOTS) {
        rt_log("nvn: BindVertexAttribState n %d", n);
        return;
    }
    size_t bytes = 4 * (size_t)n;
    const void *st = guest_array("BindVertexAttribState", "states", cpu->x[2], n);
    p_bind_vattr *p =
        record_charged<p_bind_vattr>(cpu, OP_BIND_VATTR, 68, offsetof(p_bind_vattr, st) + bytes);
    p->n = n;
    if (n)
        memcpy(p->st, st, bytes);
}

void nvnp_nvnCommandBufferBindVertexStreamState(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindVertexStreamState");
    int32_t n = arg_i32(cpu, 1);
    if ((uint32_t)n > BIND_SLOTS) {
        rt_log("nvn: BindVertexStreamState n %d", n);
        return;
    }
    size_t bytes = sizeof(vs_st) * (size_t)n;
    const void *st = guest_array("BindVertexStreamState", "states", cpu->x[2], n);
    p_bind_vstream *p = record_charged<p_bind_vstream>(cpu, OP_BIND_VSTREAM, 4 * (uint64_t)n + 64,
                                                       offsetof(p_bind_vstream, st) + bytes);
    p->n = n;
    if (n)
        memcpy(p->st, st, bytes);
}

static void bind_vertex_ranges(const Cpu *cpu, int32_t first, int32_t n, const void *ranges)
{
    size_t bytes = sizeof(NVNbufferRange) * (size_t)n;
    p_bind_vbuf *p = record_charged<p_bind_vbuf>(cpu, OP_BIND_VBUF, 24 * (uint64_t)n,
                                                 offsetof(p_bind_vbuf, r) + bytes);
    p->first = first;
    p->n = n;
    if (n)
        memcpy(p->r, ranges, bytes);
}

void nvnp_nvnCommandBufferBindVertexBuffers(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindVertexBuffers");
    int32_t first = arg_i32(cpu, 1), n = arg_i32(cpu, 2);
    if (!slots_valid(first, n)) {
        rt_log("nvn: BindVertexBuffers first %d n %d", first, n);
        return;
    }
    bind_vertex_ranges(cpu, first, n, guest_array("BindVertexBuffers", "ranges", cpu->x[3], n));
}

void nvnp_nvnCommandBufferBindVertexBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindVertexBuffer");
    int32_t index = arg_i32(cpu, 1);
    if ((uint32_t)index >= BIND_SLOTS)
        rt_fatal("nvn: BindVertexBuffer: buffer %d (of %d)", index, BIND_SLOTS);
    NVNbufferRange r = {cpu->x[2], cpu->x[3]};
    bind_vertex_ranges(cpu, index, 1, &r);
}

// --- uniform and storage buffers -----------------------------------------------------------------

enum { BUF_BIND_CHARGE = 20 };

static void bind_buffer(const Cpu *cpu, uint32_t op, int32_t stage, int32_t index, NVNbufferRange r)
{
    p_bind_buf *p = record_charged<p_bind_buf>(cpu, op, BUF_BIND_CHARGE);
    p->stage = stage;
    p->index = index;
    p->addr = r.address;
    p->size = r.size;
}

// A single binding has no logged form: a slot outside the stage's ends the process.
static void bind_one_buffer(const Cpu *cpu, const char *entry, uint32_t op, int32_t slots)
{
    int32_t stage = arg_i32(cpu, 1), index = arg_i32(cpu, 2);
    slots_check(entry, (uint32_t)stage, index, 1, slots);
    bind_buffer(cpu, op, stage, index, {cpu->x[3], cpu->x[4]});
}

void nvnp_nvnCommandBufferBindUniformBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindUniformBuffer");
    bind_one_buffer(cpu, "BindUniformBuffer", OP_BIND_UBO, UBO_SLOTS);
}

void nvnp_nvnCommandBufferBindStorageBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindStorageBuffer");
    bind_one_buffer(cpu, "BindStorageBuffer", OP_BIND_SSBO, SSBO_SLOTS);
}

// One binding per range, read now. The stage is an enumeration, so a negative one is invalid.
static void bind_buffers(const Cpu *cpu, uint32_t op, int32_t limit)
{
    uint32_t stage = (uint32_t)cpu->x[1];
    int32_t first = arg_i32(cpu, 2), count = arg_i32(cpu, 3);
    uint64_t ranges = cpu->x[4];
    int valid = stage < SHADER_STAGES && first >= 0 && count >= 0 && first <= limit &&
                count <= limit - first && (ranges || count == 0);
    if (!valid) {
        rt_log("nvn: bind of %d buffers at %d, stage %d", count, first, (int32_t)stage);
        return;
    }
    for (int32_t i = 0; i < count; i++) {
        NVNbufferRange r;
        memcpy(&r, (const NVNbufferRange *)guest_ptr(ranges) + i, sizeof r);
        bind_buffer(cpu, op, (int32_t)stage, first + i, r);
    }
}

// The deferred forms bind what the array holds now; with the trace bit set, the first call in
// the process says so.
static void note_deferred_buffers(const char *entry, uint8_t *told)
{
    if (rt_first_time(told) && (rt_trace & RT_TRACE_GFX))
        rt_log("nvn: %s: buffer ranges bind at record time", entry);
}

static uint8_t deferred_ub_told, deferred_sb_told;

void nvnp_nvnCommandBufferBindUniformBuffers(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindUniformBuffers");
    bind_buffers(cpu, OP_BIND_UBO, UBO_SLOTS);
}

void nvnp_nvnCommandBufferBindStorageBuffers(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindStorageBuffers");
    bind_buffers(cpu, OP_BIND_SSBO, SSBO_SLOTS);
}

void nvnp_nvnCommandBufferBindUniformBuffersDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindUniformBuffersDeferred");
    note_deferred_buffers("BindUniformBuffersDeferred", &deferred_ub_told);
    bind_buffers(cpu, OP_BIND_UBO, UBO_SLOTS);
}

void nvnp_nvnCommandBufferBindStorageBuffersDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindStorageBuffersDeferred");
    note_deferred_buffers("BindStorageBuffersDeferred", &deferred_sb_told);
    bind_buffers(cpu, OP_BIND_SSBO, SSBO_SLOTS);
}

// --- texture, image and sampler handles ----------------------------------------------------------

// Charges per handle of the handle families, and of a single handle.
enum { HANDLE_CHARGE_TEX = 4, HANDLE_CHARGE_WIDE = 8, HANDLES_CHARGE_BASE = 16 };
enum { HANDLE_BIND_TEX = 20, HANDLE_BIND_WIDE = 24 };

// The n handles from slot x2 of stage x1, checked against the stage's texture and sampler slots
// or, for images, its image slots.
static p_bind_handles *bind_handles_record(const Cpu *cpu, const char *entry, uint32_t op,
                                           int32_t n, uint64_t charge)
{
    int32_t stage = arg_i32(cpu, 1), first = arg_i32(cpu, 2);
    slots_check(entry, (uint32_t)stage, first, n, op == OP_BIND_IMG ? IMAGE_SLOTS : TEXTURE_SLOTS);
    p_bind_handles *p = record_charged<p_bind_handles>(cpu, op, charge,
                                                       offsetof(p_bind_handles, h) + 8 * (size_t)n);
    p->stage = stage;
    p->first = first;
    p->n = n;
    return p;
}

static void bind_handle(const Cpu *cpu, const char *entry, uint32_t op, uint64_t charge)
{
    bind_handles_record(cpu, entry, op, 1, charge)->h[0] = cpu->x[3];
}

// src is the game's array for a deferred bind, which submission reads again; 0 otherwise.
static void bind_handles(const Cpu *cpu, const char *entry, uint32_t op, uint64_t per_handle,
                         int deferred)
{
    int32_t n = arg_i32(cpu, 3);
    if ((uint32_t)n > HANDLES_PER_BIND) {
        rt_log("nvn: bind of %d handles", n);
        return;
    }
    const void *handles = guest_array(entry, "handles", cpu->x[4], n);
    uint64_t charge = per_handle * (uint64_t)n + HANDLES_CHARGE_BASE;
    p_bind_handles *p = bind_handles_record(cpu, entry, op, n, charge);
    if (deferred)
        p->src = cpu->x[4];
    if (n)
        memcpy(p->h, handles, 8 * (size_t)n);
}

void nvnp_nvnCommandBufferBindTexture(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindTexture");
    bind_handle(cpu, "BindTexture", OP_BIND_TEX, HANDLE_BIND_TEX);
}

void nvnp_nvnCommandBufferBindImage(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindImage");
    bind_handle(cpu, "BindImage", OP_BIND_IMG, HANDLE_BIND_WIDE);
}

void nvnp_nvnCommandBufferBindSeparateTexture(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateTexture");
    bind_handle(cpu, "BindSeparateTexture", OP_BIND_TEX, HANDLE_BIND_WIDE);
}

void nvnp_nvnCommandBufferBindSeparateSampler(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateSampler");
    bind_handle(cpu, "BindSeparateSampler", OP_BIND_SAMP, HANDLE_BIND_WIDE);
}

void nvnp_nvnCommandBufferBindTextures(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindTextures");
    bind_handles(cpu, "BindTextures", OP_BIND_TEX, HANDLE_CHARGE_TEX, 0);
}

void nvnp_nvnCommandBufferBindImages(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindImages");
    bind_handles(cpu, "BindImages", OP_BIND_IMG, HANDLE_CHARGE_WIDE, 0);
}

void nvnp_nvnCommandBufferBindSeparateTextures(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateTextures");
    bind_handles(cpu, "BindSeparateTextures", OP_BIND_TEX, HANDLE_CHARGE_WIDE, 0);
}

void nvnp_nvnCommandBufferBindSeparateSamplers(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateSamplers");
    bind_handles(cpu, "BindSeparateSamplers", OP_BIND_SAMP, HANDLE_CHARGE_WIDE, 0);
}

void nvnp_nvnCommandBufferBindTexturesDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindTexturesDeferred");
    bind_handles(cpu, "BindTexturesDeferred", OP_BIND_TEX, HANDLE_CHARGE_TEX, 1);
}

void nvnp_nvnCommandBufferBindImagesDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindImagesDeferred");
    bind_handles(cpu, "BindImagesDeferred", OP_BIND_IMG, HANDLE_CHARGE_WIDE, 1);
}

void nvnp_nvnCommandBufferBindSeparateTexturesDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateTexturesDeferred");
    bind_handles(cpu, "BindSeparateTexturesDeferred", OP_BIND_TEX, HANDLE_CHARGE_WIDE, 1);
}

void nvnp_nvnCommandBufferBindSeparateSamplersDeferred(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBindSeparateSamplersDeferred");
    bind_handles(cpu, "BindSeparateSamplersDeferred", OP_BIND_SAMP, HANDLE_CHARGE_WIDE, 1);
}

// --- stencil and polygon offset ------------------------------------------------------------------

enum { STENCIL_VALUE_MASK = 0, STENCIL_WRITE_MASK = 1, STENCIL_REF = 2 };

static void set_stencil(const Cpu *cpu, int32_t which)
{
    p_stencil *p = record<p_stencil>(cpu, OP_STENCIL);
    p->face = arg_i32(cpu, 1);
    p->which = which;
    int32_t value = arg_i32(cpu, 2);
    if (which == STENCIL_VALUE_MASK)
        p->value_mask = value;
    else if (which == STENCIL_WRITE_MASK)
        p->mask = value;
    else
        p->ref = value;
}

void nvnp_nvnCommandBufferSetStencilValueMask(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetStencilValueMask");
    set_stencil(cpu, STENCIL_VALUE_MASK);
}

void nvnp_nvnCommandBufferSetStencilMask(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetStencilMask");
    set_stencil(cpu, STENCIL_WRITE_MASK);
}

void nvnp_nvnCommandBufferSetStencilRef(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetStencilRef");
    set_stencil(cpu, STENCIL_REF);
}

void nvnp_nvnCommandBufferSetPolygonOffsetClamp(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetPolygonOffsetClamp");
    *record<p_poly_offset>(cpu, OP_POLY_OFFSET) =
        p_poly_offset{nvn_float_arg(cpu, 0), nvn_float_arg(cpu, 1), nvn_float_arg(cpu, 2)};
}

// --- draws and dispatches ------------------------------------------------------------------------

// The charges of the indexed draws, which differ from their record size.
enum { DRAW_IDX_CHARGE = 48, DRAW_IDX_BV_CHARGE = 44 };

static void draw(const Cpu *cpu, int32_t base_instance, int32_t instances)
{
    *record<p_draw>(cpu, OP_DRAW) =
        p_draw{arg_i32(cpu, 1), arg_i32(cpu, 2), arg_i32(cpu, 3), base_instance, instances};
}

void nvnp_nvnCommandBufferDrawArrays(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawArrays");
    draw_callers(cpu, "arrays", arg_i32(cpu, 1), arg_i32(cpu, 3));
    draw(cpu, 0, 1);
}

void nvnp_nvnCommandBufferDrawArraysInstanced(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawArraysInstanced");
    draw_callers(cpu, "arrays-inst", arg_i32(cpu, 1), arg_i32(cpu, 3));
    int32_t instances = arg_i32(cpu, 5);
    if (instances > 0)
        draw(cpu, arg_i32(cpu, 4), instances);
}

static void draw_indexed(const Cpu *cpu, int32_t base_vertex, int32_t base_instance,
                         int32_t instances, uint64_t charge)
{
    p_draw_idx *p = record_charged<p_draw_idx>(cpu, OP_DRAW_IDX, charge);
    *p = p_draw_idx{arg_i32(cpu, 1), arg_i32(cpu, 2), arg_i32(cpu, 3), base_vertex,
                    base_instance,   instances,       cpu->x[4]};
}

void nvnp_nvnCommandBufferDrawElements(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawElements");
    draw_callers(cpu, "elements", arg_i32(cpu, 1), arg_i32(cpu, 3));
    draw_indexed(cpu, 0, 0, 1, DRAW_IDX_CHARGE);
}

void nvnp_nvnCommandBufferDrawElementsBaseVertex(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawElementsBaseVertex");
    draw_callers(cpu, "elements-bv", arg_i32(cpu, 1), arg_i32(cpu, 3));
    draw_indexed(cpu, arg_i32(cpu, 5), 0, 1, DRAW_IDX_BV_CHARGE);
}

void nvnp_nvnCommandBufferDrawElementsInstanced(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawElementsInstanced");
    draw_callers(cpu, "elements-inst", arg_i32(cpu, 1), arg_i32(cpu, 3));
    int32_t instances = arg_i32(cpu, 7);
    if (instances > 0)
        draw_indexed(cpu, arg_i32(cpu, 5), arg_i32(cpu, 6), instances, DRAW_IDX_BV_CHARGE);
}

void nvnp_nvnCommandBufferDrawElementsIndirect(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDrawElementsIndirect");
    p_draw_idx_ind *p = record<p_draw_idx_ind>(cpu, OP_DRAW_IDX_IND);
    p->prim = arg_i32(cpu, 1);
    p->itype = arg_i32(cpu, 2);
    p->ibuf = cpu->x[3];
    p->ind = cpu->x[4];
}

// Dispatches keep the guest return address for diagnostics.
void nvnp_nvnCommandBufferDispatchCompute(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDispatchCompute");
    p_dispatch *p = record<p_dispatch>(cpu, OP_DISPATCH);
    p->x = arg_i32(cpu, 1);
    p->y = arg_i32(cpu, 2);
    p->z = arg_i32(cpu, 3);
    p->caller = cpu->x[30];
}

void nvnp_nvnCommandBufferDispatchComputeIndirect(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDispatchComputeIndirect");
    p_dispatch_ind *p = record<p_dispatch_ind>(cpu, OP_DISPATCH_IND);
    p->ind = cpu->x[1];
    p->caller = cpu->x[30];
}

// --- pools ---------------------------------------------------------------------------------------

void nvnp_nvnCommandBufferSetTexturePool(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetTexturePool");
    record<p_set_pool>(cpu, OP_SET_TEX_POOL)->pool = cpu->x[1];
}

void nvnp_nvnCommandBufferSetSamplerPool(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetSamplerPool");
    record<p_set_pool>(cpu, OP_SET_SAMP_POOL)->pool = cpu->x[1];
}

// --- copies and texture clears -------------------------------------------------------------------

// OP_COPY_B2T and OP_COPY_T2B; buffer is the copy's buffer side either way.
static void copy_buffer_texture(const Cpu *cpu, const char *entry, uint32_t op, uint64_t buffer,
                                uint64_t texture, uint64_t view, uint64_t region, int32_t flags)
{
    NVNcopyRegion r = region_at(entry, region);
    p_copy_b2t *p = record<p_copy_b2t>(cpu, op);
    p->src = buffer;
    p->tex = pin_of(texture);
    view_copy(&p->view, &p->has_view, view);
    p->r = r;
    p->flags = flags;
}

void nvnp_nvnCommandBufferCopyBufferToTexture(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCopyBufferToTexture");
    copy_buffer_texture(cpu, "CopyBufferToTexture", OP_COPY_B2T, cpu->x[1], cpu->x[2], cpu->x[3],
                        cpu->x[4], arg_i32(cpu, 5));
}

void nvnp_nvnCommandBufferCopyTextureToBuffer(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCopyTextureToBuffer");
    copy_buffer_texture(cpu, "CopyTextureToBuffer", OP_COPY_T2B, cpu->x[4], cpu->x[1], cpu->x[2],
                        cpu->x[3], arg_i32(cpu, 5));
}

void nvnp_nvnCommandBufferCopyTextureToTexture(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCopyTextureToTexture");
    NVNcopyRegion sr = region_at("CopyTextureToTexture", cpu->x[3]);
    NVNcopyRegion dr = region_at("CopyTextureToTexture", cpu->x[6]);
    p_copy_t2t *p = record<p_copy_t2t>(cpu, OP_COPY_T2T);
    p->src = pin_of(cpu->x[1]);
    view_copy(&p->sv, &p->has_sv, cpu->x[2]);
    p->sr = sr;
    p->dst = pin_of(cpu->x[4]);
    view_copy(&p->dv, &p->has_dv, cpu->x[5]);
    p->dr = dr;
    p->flags = arg_i32(cpu, 7);
}

// The whole first level and layer of a texture; nothing of a null texture.
static NVNcopyRegion whole_texture(const tex_t *t)
{
    if (!t)
        return NVNcopyRegion{};
    return NVNcopyRegion{0, 0, 0, (int32_t)t->d.width, (int32_t)t->d.height, 1};
}

void nvnp_nvnCommandBufferDownsample(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferDownsample");
    p_copy_t2t *p = record<p_copy_t2t>(cpu, OP_COPY_T2T);
    p->src = pin_of(cpu->x[1]);
    p->dst = pin_of(cpu->x[2]);
    p->sr = whole_texture(p->src);
    p->dr = whole_texture(p->dst);
    p->flags = NVN_COPY_FLAGS_LINEAR_FILTER_BIT;
}

static void clear_texture(const Cpu *cpu, const char *entry, uint8_t is_uint)
{
    NVNcopyRegion r = region_at(entry, cpu->x[3]);
    const void *colour = guest_record(entry, "colour", cpu->x[4]);
    p_clear_tex *p = record<p_clear_tex>(cpu, OP_CLEAR_TEX);
    p->tex = pin_of(cpu->x[1]);
    view_copy(&p->view, &p->has_view, cpu->x[2]);
    p->is_uint = is_uint;
    p->r = r;
    memcpy(&p->c, colour, sizeof p->c);
    p->mask = arg_i32(cpu, 5);
}

void nvnp_nvnCommandBufferClearTexture(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearTexture");
    clear_texture(cpu, "ClearTexture", 0);
}

void nvnp_nvnCommandBufferClearTextureui(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferClearTextureui");
    clear_texture(cpu, "ClearTextureui", 1);
}

void nvnp_nvnCommandBufferSetCopyRowStride(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetCopyRowStride");
    record<p_copy_stride>(cpu, OP_COPY_STRIDE)->stride = (int64_t)cpu->x[1];
}

// --- blending and the alpha test -----------------------------------------------------------------

void nvnp_nvnCommandBufferSetBlendColor(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetBlendColor");
    const void *rgba = guest_record("SetBlendColor", "colour", cpu->x[1]);
    p_blend_color *p = record<p_blend_color>(cpu, OP_BLEND_COLOR);
    memcpy(p->rgba, rgba, sizeof p->rgba);
}

// Each guest thread runs on its own host thread, so a thread-local value is the guest thread's.
static thread_local float alpha_ref_logged = -1.0f;

void nvnp_nvnCommandBufferSetAlphaRef(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetAlphaRef");
    float ref = nvn_float_arg(cpu, 0);
    if (!(ref == alpha_ref_logged)) { // a NaN always differs
        rt_log("nvn: alpha test reference %g", (double)ref);
        alpha_ref_logged = ref;
    }
    record<p_alpha_ref>(cpu, OP_ALPHA_REF)->ref = ref;
}

// --- accepted and ignored ------------------------------------------------------------------------
// The replay has nothing to do for these: colour reduction is an optimisation hint, the queue
// keeps submissions in order so waits inside a command buffer hold already, and scratch memory
// and patch size have no counterpart in the replay.

void nvnp_nvnCommandBufferSetColorReductionEnable(Cpu *)
{
    NVN_CALLED("nvnCommandBufferSetColorReductionEnable");
}

void nvnp_nvnCommandBufferSetColorReductionThresholds(Cpu *)
{
    NVN_CALLED("nvnCommandBufferSetColorReductionThresholds");
}

void nvnp_nvnCommandBufferWaitSync(Cpu *)
{
    NVN_CALLED("nvnCommandBufferWaitSync");
}

void nvnp_nvnCommandBufferWaitEvent(Cpu *)
{
    NVN_CALLED("nvnCommandBufferWaitEvent");
}

void nvnp_nvnCommandBufferSetShaderScratchMemory(Cpu *)
{
    NVN_CALLED("nvnCommandBufferSetShaderScratchMemory");
}

void nvnp_nvnCommandBufferSetPatchSize(Cpu *)
{
    NVN_CALLED("nvnCommandBufferSetPatchSize");
}

// =============================================================================================
// Command buffer recording, command copies and submission preparation
// =============================================================================================

enum : uint64_t {
    SEG_FIRST = 64 << 10,       // first capacity of a recording buffer
    COPY_STEP = 64 << 10,       // copy blocks come in these steps
    COPY_CACHE_MAX = 0x6000000, // 96 MiB: the largest reusable block, and the free list's bytes
    CTL_CHARGE = 64,            // control memory charged per recording
    PAGE_SHIFT = 16,            // the copy index files control memory by 64 KiB page
    STREAM_EMPTY = 16,          // OP_BEGIN and OP_END alone
};

enum : uint32_t { FREE_LIST_MAX = 32, BUCKET_FIRST = 8, ZOMBIES_FIRST = 64 };
enum { CALL_DEPTH_MAX = 16 };
enum : uint64_t { COPIES_LOG_EVERY = 20000, CLONES_LOG_EVERY = 7200, DEF_CHANGED_LOGGED = 5 };

// The game's memory events and the bits that turn them off per command buffer. A stored value
// carries CB_STORED so that it is never a null pointer.
enum { EVENT_COMMAND = 0, EVENT_CONTROL = 1 };
enum { CB_NO_COMMAND = 1, CB_NO_CONTROL = 2, CB_STORED = 0x100 };

static uint64_t handle_of(const copy_prefix *c)
{
    return (uint64_t)(uintptr_t)(c + 1);
}

static copy_prefix *prefix_of(uint64_t handle)
{
    return (copy_prefix *)(uintptr_t)handle - 1;
}

// --- settings ----------------------------------------------------------------------------------

static int copy_cache = -1;

// Whether recording buffers become copies and released blocks are kept for reuse.
static int copy_cache_on(void)
{
    int on = __atomic_load_n(&copy_cache, __ATOMIC_RELAXED);
    if (on >= 0)
        return on;
    on = cfg_bool("ZYQ_COPY_CACHE", 1) != 0;
    __atomic_store_n(&copy_cache, on, __ATOMIC_RELAXED);
    rt_log("nvn: ZYQ_COPY_CACHE %s", on ? "on" : "off");
    return on;
}

enum : int64_t { CALLERS_UNREAD = -2, CALLERS_OFF = -1 };

static int64_t callers_frame = CALLERS_UNREAD;

// The frame number a value of ZYQ_DRAW_CALLERS names, in any base of the C number syntax; a
// negative number keeps the window off, and a text that is no number is told and does too.
static int64_t callers_frame_of(const char *v)
{
    char *end;
    errno = 0;
    long long n = strtoll(v, &end, 0);
    if (end == v || *end || errno) {
        cfg_refused("ZYQ_DRAW_CALLERS", v, "a frame number", "off");
        return CALLERS_OFF;
    }
    return n < 0 ? CALLERS_OFF : (int64_t)n;
}

static int64_t callers_setting(void)
{
    int64_t n = __atomic_load_n(&callers_frame, __ATOMIC_RELAXED);
    if (n != CALLERS_UNREAD)
        return n;
    const char *v = cfg_get("ZYQ_DRAW_CALLERS");
    n = v ? callers_frame_of(v) : CALLERS_OFF;
    __atomic_store_n(&callers_frame, n, __ATOMIC_RELAXED);
    if (n >= 0)
        rt_log("nvn: ZYQ_DRAW_CALLERS %lld", (long long)n);
    return n;
}

int nvn_callers_on(void)
{
    int64_t n = callers_setting();
    if (n < 0)
        return 0;
    uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    return (uint64_t)n <= frames && frames <= (uint64_t)n + 1;
}

// --- process-wide state ------------------------------------------------------------------------

// One copy filed under the control memory it is attributed to: [lo, hi), empty for hi 0.
typedef struct cmd_copy {
    uint64_t lo, hi;
    uint64_t copy; // the command handle
} cmd_copy;

// The copies of one 64 KiB page of control memory.
typedef struct copy_bucket {
    cmd_copy *v;
    uint32_t n, cap;
} copy_bucket;

// Lock order: copy_lock before fl_lock. pin_lock and cb_lock are taken alone.
static PlatMutex copy_lock;
static nvn_hmap copy_live = {NULL, NULL, 8, 0, 0};  // handle -> its copy_prefix
static nvn_hmap copy_pages = {NULL, NULL, 8, 0, 0}; // control page -> copy_bucket
static uint64_t ncopies, copy_bytes, copies_made;
// Released copies and submit-time clones that a queued replay may still read.
static copy_prefix **zombies;
static uint32_t nzombies, cap_zombies;

static uint64_t nsubmits, n_clones, def_reads, def_changed; // atomic
// The synchronous submission being replayed on its game thread, 0 when none (its callers hold
// their submit lock, so there is one at a time). Read under copy_lock: a release or sweep then
// counts it as not replayed and keeps its copies.
static uint64_t sync_replaying; // atomic

typedef struct free_block {
    copy_prefix *p;
    uint64_t cap;
} free_block;

static PlatMutex fl_lock;
static free_block fl[FREE_LIST_MAX]; // oldest first
static uint32_t fl_n;
static uint64_t fl_bytes;

static PlatMutex pin_lock;
static nvn_hmap pins = {NULL, NULL, 8, 0, 0}; // texture serial -> its pinned tex_t copy

static PlatMutex cb_lock;
static nvn_hmap cb_off = {NULL, NULL, 8, 0, 0}; // command buffer -> disabled-callback bits

// --- the copy allocator ------------------------------------------------------------------------

// The free-list block with the smallest capacity in [need, 2 x need], the first on ties.
static copy_prefix *free_list_take(uint64_t need)
{
    plat_mutex_lock(&fl_lock);
    int best = -1;
    for (uint32_t i = 0; i < fl_n; i++)
        if (fl[i].cap >= need && fl[i].cap <= 2 * need && (best < 0 || fl[i].cap < fl[best].cap))
            best = (int)i;
    copy_prefix *c = NULL;
    if (best >= 0) {
        c = fl[best].p;
        c->cap = fl[best].cap;
        fl_bytes -= fl[best].cap;
        fl[best] = fl[--fl_n];
    }
    plat_mutex_unlock(&fl_lock);
    return c;
}

// A block for a stream of the given length behind its prefix; the prefix's cap holds the block
// size.
static copy_prefix *copy_alloc(uint64_t bytes)
{
    uint64_t need = (bytes + sizeof(copy_prefix) + COPY_STEP - 1) / COPY_STEP * COPY_STEP;
    if (copy_cache_on()) {
        copy_prefix *c = free_list_take(need);
        if (c)
            return c;
    }
    copy_prefix *c = (copy_prefix *)malloc(need);
    if (!c)
        rt_fatal("nvn: out of memory (recording copy, %zu bytes)", (size_t)need);
    c->cap = need;
    return c;
}

// Returns a block to the allocator: kept at the end of the free list, which drops its oldest
// blocks to stay within 32 blocks and 96 MiB.
static void copy_free(copy_prefix *c)
{
    uint64_t cap = c->cap;
    if (!copy_cache_on() || cap > COPY_CACHE_MAX) {
        free(c);
        return;
    }
    plat_mutex_lock(&fl_lock);
    while (fl_n == FREE_LIST_MAX || fl_bytes + cap > COPY_CACHE_MAX) {
        free(fl[0].p);
        fl_bytes -= fl[0].cap;
        memmove(fl, fl + 1, --fl_n * sizeof *fl);
    }
    fl[fl_n++] = free_block{c, cap};
    fl_bytes += cap;
    plat_mutex_unlock(&fl_lock);
}

// --- zombies -----------------------------------------------------------------------------------

static void zombie_add_locked(copy_prefix *c)
{
    if (nzombies == cap_zombies) {
        uint32_t cap = cap_zombies ? 2 * cap_zombies : ZOMBIES_FIRST;
        copy_prefix **z = (copy_prefix **)realloc(zombies, cap * sizeof *z);
        if (!z)
            rt_fatal("nvn: out of memory (released recording copies)");
        zombies = z;
        cap_zombies = cap;
    }
    zombies[nzombies++] = c;
}

// How far replay has got, with copy_lock held: what the back end answers, but short of a
// synchronous submission still being replayed, which the back end already counts as done.
static uint64_t replayed_locked(uint64_t back_end)
{
    uint64_t busy = __atomic_load_n(&sync_replaying, __ATOMIC_ACQUIRE);
    return busy && busy <= back_end ? busy - 1 : back_end;
}

// Returns every zombie whose last submission has been replayed.
static void zombies_sweep_locked(uint64_t replayed)
{
    for (uint32_t i = 0; i < nzombies;) {
        if (__atomic_load_n(&zombies[i]->used_at, __ATOMIC_RELAXED) <= replayed) {
            copy_free(zombies[i]);
            zombies[i] = zombies[--nzombies];
        } else {
            i++;
        }
    }
}

// --- the copy index ----------------------------------------------------------------------------

static void bucket_append(copy_bucket *b, cmd_copy e)
{
    if (b->n == b->cap) {
        uint32_t cap = b->cap ? 2 * b->cap : BUCKET_FIRST;
        cmd_copy *v = (cmd_copy *)realloc(b->v, cap * sizeof *v);
        if (!v)
            rt_fatal("nvn: command copy index");
        b->v = v;
        b->cap = cap;
    }
    b->v[b->n++] = e;
}

static void index_add_locked(copy_prefix *c, uint64_t lo, uint64_t hi)
{
    uint64_t handle = handle_of(c);
    uint64_t page = lo >> PAGE_SHIFT;
    copy_bucket *b = (copy_bucket *)nvn_hm_get(&copy_pages, &page);
    if (!b) {
        b = (copy_bucket *)calloc(1, sizeof *b);
        if (!b)
            rt_fatal("nvn: command copy index");
        nvn_hm_put(&copy_pages, &page, b);
    }
    bucket_append(b, cmd_copy{lo, hi, handle});
    nvn_hm_put(&copy_live, &handle, c);
    ncopies++;
    copy_bytes += c->bytes;
    copies_made++;
    if (copies_made % COPIES_LOG_EVERY == 0 && (rt_trace & RT_TRACE_GFX))
        rt_log("nvn: recording copies: %llu made, %llu live, %.1f MiB, submit %llu",
               (unsigned long long)copies_made, (unsigned long long)ncopies, copy_bytes / 1048576.0,
               (unsigned long long)nvn_submit_count());
}

// Takes a live copy out of both indexes' view: a queued replay that may still read it keeps it
// as a zombie, else its block goes back at once.
static void copy_retire_locked(uint64_t handle, uint64_t replayed)
{
    copy_prefix *c = (copy_prefix *)nvn_hm_del(&copy_live, &handle);
    ncopies--;
    copy_bytes -= c->bytes;
    c->magic = 0;
    if (replayed < __atomic_load_n(&c->used_at, __ATOMIC_RELAXED))
        zombie_add_locked(c);
    else
        copy_free(c);
}

static void bucket_release_locked(uint64_t page, uint64_t lo, uint64_t hi, uint64_t replayed)
{
    copy_bucket *b = (copy_bucket *)nvn_hm_get(&copy_pages, &page);
    if (!b)
        return;
    for (uint32_t i = 0; i < b->n;) {
        if (b->v[i].lo < hi && lo < b->v[i].hi) {
            copy_retire_locked(b->v[i].copy, replayed);
            b->v[i] = b->v[--b->n];
        } else {
            i++;
        }
    }
    if (!b->n) {
        nvn_hm_del(&copy_pages, &page);
        free(b->v);
        free(b);
    }
}

// Releases the copies attributed to [addr, addr + size), which the game is about to reuse.
static void copies_release(uint64_t addr, uint64_t size)
{
    uint64_t back_end = gfx_replayed_submits();
    uint64_t end = addr + size;
    plat_mutex_lock(&copy_lock);
    uint64_t replayed = replayed_locked(back_end);
    zombies_sweep_locked(replayed);
    for (uint64_t page = addr >> PAGE_SHIFT; page <= (end - 1) >> PAGE_SHIFT; page++)
        bucket_release_locked(page, addr, end, replayed);
    plat_mutex_unlock(&copy_lock);
}

// The live copy of a handle, looked up with copy_lock held.
static copy_prefix *copy_find_locked(uint64_t handle)
{
    return (copy_prefix *)nvn_hm_get(&copy_live, &handle);
}

// --- the recording buffer ----------------------------------------------------------------------

// Grows the buffer, keeping its contents, until a record of size bytes and the slack fit at
// cur. Without a buffer the records start behind the room for a prefix.
void nvn_cmd_grow(cmd_t *cmd, size_t size)
{
    size_t at = cmd->seg ? (size_t)(cmd->cur - cmd->seg) : sizeof(copy_prefix);
    size_t cap = cmd->seg ? (size_t)(cmd->end - cmd->seg) : SEG_FIRST;
    while (cap < at + size + NVN_CMD_SLACK)
        cap *= 2;
    uint8_t *seg = (uint8_t *)realloc(cmd->seg, cap);
    if (!seg)
        rt_fatal("nvn: command recording buffer of %zu bytes", cap);
    cmd->seg = seg;
    cmd->cur = seg + at;
    cmd->end = seg + cap;
}

void nvn_cmd_charge(cmd_t *cmd, uint64_t charge)
{
    cmd->hw_used += charge - cmd->last_rec;
    cmd->last_rec = charge;
}

// --- memory events -----------------------------------------------------------------------------

static uint64_t cb_key(const cmd_t *cmd)
{
    return (uint64_t)(uintptr_t)cmd;
}

static unsigned cb_bits(const cmd_t *cmd)
{
    uint64_t key = cb_key(cmd);
    plat_mutex_lock_shared(&cb_lock);
    unsigned bits = (unsigned)(uintptr_t)nvn_hm_get(&cb_off, &key) & ~(unsigned)CB_STORED;
    plat_mutex_unlock_shared(&cb_lock);
    return bits;
}

// Sets or clears disabled-callback bits; a buffer left with none loses its entry.
static void cb_bits_change(const cmd_t *cmd, unsigned set, unsigned clear)
{
    uint64_t key = cb_key(cmd);
    plat_mutex_lock(&cb_lock);
    unsigned bits = (unsigned)(uintptr_t)nvn_hm_get(&cb_off, &key) & ~(unsigned)CB_STORED;
    bits = (bits | set) & ~clear;
    if (bits)
        nvn_hm_put(&cb_off, &key, (void *)(uintptr_t)(bits | CB_STORED));
    else
        nvn_hm_del(&cb_off, &key);
    plat_mutex_unlock(&cb_lock);
}

// Asks the game for memory through its callback, on the calling guest thread. The game is
// expected to add memory from inside the callback.
static void memory_event(Cpu *cpu, cmd_t *cmd, int event, uint64_t min)
{
    unsigned off = event == EVENT_COMMAND ? CB_NO_COMMAND : CB_NO_CONTROL;
    if (!cmd->cb || (cb_bits(cmd) & off))
        return;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: command buffer %p: memory callback %p (%s memory, %llu bytes)", (void *)cmd,
               (void *)(uintptr_t)cmd->cb, event == EVENT_COMMAND ? "command" : "control",
               (unsigned long long)min);
    rt_call(cpu, cmd->cb, 4, cb_key(cmd), (uint64_t)event, min, cmd->cb_data);
}

// --- sealing -----------------------------------------------------------------------------------

// Turns the recorded stream into a copy: the buffer itself when the stream fills about half of
// it (the command buffer goes on in a fresh block), else a block the stream is copied into.
static copy_prefix *seal(cmd_t *cmd, uint64_t bytes)
{
    uint64_t cap = (uint64_t)(cmd->end - cmd->seg);
    copy_prefix *c;
    if (copy_cache_on() && cap <= COPY_CACHE_MAX && 2 * bytes + 96 >= cap) {
        c = (copy_prefix *)cmd->seg;
        c->cap = cap;
        copy_prefix *next = copy_alloc(cap - sizeof(copy_prefix));
        cmd->seg = (uint8_t *)next;
        cmd->end = cmd->seg + next->cap;
        cmd->cur = cmd->seg + sizeof(copy_prefix);
    } else {
        c = copy_alloc(bytes);
        memcpy(c + 1, cmd->seg + sizeof(copy_prefix), bytes);
    }
    c->magic = COPY_MAGIC;
    c->bytes = bytes;
    c->used_at = 0;
    c->deferred = 0;
    return c;
}

// The control memory a recording is attributed to: the next 64-byte slot, or the first byte
// once the control memory is used up; empty without control memory.
static void attribute(cmd_t *cmd, uint64_t *lo, uint64_t *hi)
{
    uint64_t slot = cmd->ctl + (cmd->ctl_used < cmd->ctl_size ? cmd->ctl_used : 0);
    *lo = slot;
    *hi = cmd->ctl ? slot + 1 : 0;
    cmd->ctl_used += CTL_CHARGE;
}

// --- texture pins ------------------------------------------------------------------------------

// Set while this thread walks the pins under pin_lock held shared. The lock lets a waiting writer
// go first, so a pin taken from inside the walk, shared or exclusive, would wait for ever.
static thread_local int pins_walking;

const tex_t *tex_pin(const tex_t *t)
{
    if (__builtin_expect(pins_walking, 0))
        rt_fatal("nvn: a texture was pinned from inside nvn_pins_each, which holds the pins' lock; "
                 "its callbacks must not pin");
    if (!t)
        return NULL;
    uint64_t serial = t->serial;
    if (!serial)
        rt_fatal("nvn: a recording references the uninitialized texture object %p", (void *)t);
    plat_mutex_lock_shared(&pin_lock);
    tex_t *pin = (tex_t *)nvn_hm_get(&pins, &serial);
    plat_mutex_unlock_shared(&pin_lock);
    if (pin)
        return pin;
    plat_mutex_lock(&pin_lock);
    pin = (tex_t *)nvn_hm_get(&pins, &serial);
    if (!pin) {
        pin = (tex_t *)malloc(sizeof *pin);
        if (!pin)
            rt_fatal("nvn: texture pin copy");
        memcpy(pin, t, sizeof *pin);
        nvn_hm_put(&pins, &serial, pin);
    }
    plat_mutex_unlock(&pin_lock);
    return pin;
}

void nvn_pins_each(void (*fn)(const tex_t *pin, void *ctx), void *ctx)
{
    plat_mutex_lock_shared(&pin_lock);
    pins_walking = 1;
    for (uint32_t i = 0; i < pins.cap; i++)
        if (pins.vals[i])
            fn((const tex_t *)pins.vals[i], ctx);
    pins_walking = 0;
    plat_mutex_unlock_shared(&pin_lock);
}

// --- the command buffer entries ----------------------------------------------------------------

// Frees the host recording buffer; copies made from it stay valid in blocks of their own.
static void cmd_free_recording(cmd_t *cmd)
{
    free(cmd->seg);
    cmd->seg = cmd->cur = cmd->end = NULL;
}

// Initialising a live command buffer again finalises it first, so its recording buffer is not
// lost.
void nvnp_nvnCommandBufferInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferInitialize");
    cmd_t *cmd = nvn_cmd_of(cpu);
    if (cmd->magic == NVN_TAG_COMMAND_BUFFER)
        cmd_free_recording(cmd);
    memset(cmd, 0, sizeof *cmd);
    cmd->magic = NVN_TAG_COMMAND_BUFFER;
    cmd->dev = cpu->x[1];
    cb_bits_change(cmd, 0, CB_NO_COMMAND | CB_NO_CONTROL);
    cpu->x[0] = 1;
}

void nvnp_nvnCommandBufferFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferFinalize");
    cmd_t *cmd = nvn_cmd_of(cpu);
    cmd_free_recording(cmd);
    cmd->magic = 0;
    cb_bits_change(cmd, 0, CB_NO_COMMAND | CB_NO_CONTROL);
}

void nvnp_nvnCommandBufferSetMemoryCallback(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetMemoryCallback");
    nvn_cmd_of(cpu)->cb = cpu->x[1];
}

void nvnp_nvnCommandBufferSetMemoryCallbackData(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetMemoryCallbackData");
    nvn_cmd_of(cpu)->cb_data = cpu->x[1];
}

void nvnp_nvnCommandBufferGetMemoryCallback(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetMemoryCallback");
    cpu->x[0] = nvn_cmd_of(cpu)->cb;
}

void nvnp_nvnCommandBufferGetMemoryCallbackData(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetMemoryCallbackData");
    cpu->x[0] = nvn_cmd_of(cpu)->cb_data;
}

// A zero flag in the low byte turns the event off.
static void callback_enable(Cpu *cpu, unsigned bit)
{
    if ((uint8_t)cpu->x[1])
        cb_bits_change(nvn_cmd_of(cpu), 0, bit);
    else
        cb_bits_change(nvn_cmd_of(cpu), bit, 0);
}

void nvnp_nvnCommandBufferSetCommandMemoryCallbackEnabled(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetCommandMemoryCallbackEnabled");
    callback_enable(cpu, CB_NO_COMMAND);
}

void nvnp_nvnCommandBufferSetControlMemoryCallbackEnabled(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferSetControlMemoryCallbackEnabled");
    callback_enable(cpu, CB_NO_CONTROL);
}

void nvnp_nvnCommandBufferAddCommandMemory(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferAddCommandMemory");
    cmd_t *cmd = nvn_cmd_of(cpu);
    const pool_t *pool = (const pool_t *)(uintptr_t)cpu->x[1];
    cmd->cmd_base = (pool ? pool->mem : 0) + cpu->x[2];
    cmd->game_size = cpu->x[3];
    cmd->cmd_used = 0;
    cmd->hw_used = 0;
}

// New control memory over old ends the copies attributed to it.
void nvnp_nvnCommandBufferAddControlMemory(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferAddControlMemory");
    cmd_t *cmd = nvn_cmd_of(cpu);
    uint64_t addr = cpu->x[1], size = cpu->x[2];
    if (size && addr + size > addr)
        copies_release(addr, size);
    cmd->ctl = addr;
    cmd->ctl_size = size;
    cmd->ctl_used = 0;
}

static uint64_t smaller(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

static uint64_t left_of(uint64_t size, uint64_t used)
{
    return used < size ? size - used : 0;
}

void nvnp_nvnCommandBufferGetCommandMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetCommandMemorySize");
    cpu->x[0] = nvn_cmd_of(cpu)->game_size;
}

void nvnp_nvnCommandBufferGetCommandMemoryUsed(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetCommandMemoryUsed");
    const cmd_t *cmd = nvn_cmd_of(cpu);
    cpu->x[0] = smaller(cmd->hw_used, cmd->game_size);
}

void nvnp_nvnCommandBufferGetCommandMemoryFree(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetCommandMemoryFree");
    const cmd_t *cmd = nvn_cmd_of(cpu);
    cpu->x[0] = left_of(cmd->game_size, cmd->hw_used);
}

void nvnp_nvnCommandBufferGetControlMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetControlMemorySize");
    cpu->x[0] = nvn_cmd_of(cpu)->ctl_size;
}

void nvnp_nvnCommandBufferGetControlMemoryUsed(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetControlMemoryUsed");
    const cmd_t *cmd = nvn_cmd_of(cpu);
    cpu->x[0] = smaller(cmd->ctl_used, cmd->ctl_size);
}

void nvnp_nvnCommandBufferGetControlMemoryFree(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferGetControlMemoryFree");
    const cmd_t *cmd = nvn_cmd_of(cpu);
    cpu->x[0] = left_of(cmd->ctl_size, cmd->ctl_used);
}

// Whatever was appended while the buffer did not record is dropped here.
void nvnp_nvnCommandBufferBeginRecording(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferBeginRecording");
    cmd_t *cmd = nvn_cmd_of(cpu);
    if (cmd->recording)
        rt_log("nvn: BeginRecording on command buffer %p while it records", (void *)cmd);
    cmd->recording = 1;
    if (!cmd->seg)
        nvn_cmd_grow(cmd, 0);
    cmd->cur = cmd->seg + sizeof(copy_prefix);
    nvn_cmd_append(cmd, OP_BEGIN, 0);
    nvn_cmd_charge(cmd, 0);
    if (!cmd->game_size)
        memory_event(cpu, cmd, EVENT_COMMAND, 512);
}

void nvnp_nvnCommandBufferEndRecording(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferEndRecording");
    cmd_t *cmd = nvn_cmd_of(cpu);
    if (!cmd->recording || !cmd->seg)
        rt_fatal("nvn: EndRecording on command buffer %p, which does not record", (void *)cmd);
    if (!cmd->ctl_size)
        memory_event(cpu, cmd, EVENT_CONTROL, 256);
    nvn_cmd_append(cmd, OP_END, 0);
    nvn_cmd_charge(cmd, 0);
    cmd->recording = 0;
    const uint8_t *stream = cmd->seg + sizeof(copy_prefix);
    uint64_t bytes = (uint64_t)(cmd->cur - stream);
    nvn_stream_validate(stream, bytes);
    copy_prefix *c = seal(cmd, bytes);
    uint64_t lo, hi;
    attribute(cmd, &lo, &hi);
    plat_mutex_lock(&copy_lock);
    c->made_at = nvn_submit_count();
    index_add_locked(c, lo, hi);
    plat_mutex_unlock(&copy_lock);
    uint64_t handle = handle_of(c);
    if (nvn_callers_on())
        rt_log("draw callers: EndRecording cmd %p -> handle %p (%zu bytes), lr %#llx", (void *)cmd,
               (void *)(uintptr_t)handle, (size_t)bytes, (unsigned long long)cpu->x[30]);
    cpu->x[0] = handle;
}

void nvnp_nvnCommandBufferIsRecording(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferIsRecording");
    cpu->x[0] = nvn_cmd_of(cpu)->recording ? 1 : 0;
}

// --- inlining recorded commands ----------------------------------------------------------------

// Appends the records of a live copy between its OP_BEGIN and OP_END, charged by their length.
// The copy is read under copy_lock, so a concurrent release cannot free it meanwhile.
static void inline_handle(cmd_t *cmd, const char *what, uint64_t handle)
{
    if (nvn_callers_on())
        rt_log("draw callers: %s cmd %p inlines handle %#llx", what, (void *)cmd,
               (unsigned long long)handle);
    if (!handle)
        rt_fatal("nvn: %s with a null handle", what);
    plat_mutex_lock_shared(&copy_lock);
    copy_prefix *c = copy_find_locked(handle);
    if (!c) {
        plat_mutex_unlock_shared(&copy_lock);
        rt_fatal("nvn: %s: command handle %#llx is not a live recording (released or never "
                 "recorded)",
                 what, (unsigned long long)handle);
    }
    __atomic_store_n(&c->used_at, nvn_submit_count(), __ATOMIC_RELAXED);
    if (c->bytes > STREAM_EMPTY) {
        size_t body = c->bytes - STREAM_EMPTY;
        nvn_cmd_reserve(cmd, body);
        memcpy(cmd->cur, (const uint8_t *)(c + 1) + sizeof(op_hdr), body);
        cmd->cur += body;
        cmd->cmd_used += body;
        cmd->hw_used += body;
        cmd->last_rec = 0;
    }
    plat_mutex_unlock_shared(&copy_lock);
}

static void inline_commands(Cpu *cpu, const char *what)
{
    cmd_t *cmd = nvn_cmd_of(cpu);
    int32_t n = (int32_t)cpu->x[1];
    const uint64_t *handles = (const uint64_t *)guest_array(what, "handles", cpu->x[2], n);
    for (int32_t i = 0; i < n; i++)
        inline_handle(cmd, what, handles[i]);
}

void nvnp_nvnCommandBufferCallCommands(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCallCommands");
    inline_commands(cpu, "CallCommands");
}

void nvnp_nvnCommandBufferCopyCommands(Cpu *cpu)
{
    NVN_CALLED("nvnCommandBufferCopyCommands");
    inline_commands(cpu, "CopyCommands");
}

// --- deferred bindings -------------------------------------------------------------------------

// Reads a deferred bind's handles again from the game's array; 1 when the record is a deferred
// bind, changed or not.
static int refresh_handles(p_bind_handles *p)
{
    if (!p->src || p->n < 1 || p->n > HANDLES_PER_BIND)
        return 0;
    uint64_t now[HANDLES_PER_BIND];
    size_t len = (size_t)p->n * sizeof now[0];
    memcpy(now, (const void *)(uintptr_t)p->src, len);
    __atomic_fetch_add(&def_reads, 1, __ATOMIC_RELAXED);
    if (memcmp(now, p->h, len) != 0) {
        uint64_t before = __atomic_fetch_add(&def_changed, 1, __ATOMIC_RELAXED);
        if (before <= DEF_CHANGED_LOGGED && (rt_trace & RT_TRACE_GFX))
            rt_log("nvn: deferred bind read new handles at submit: stage %d slot %d, %#llx at "
                   "record -> %#llx",
                   p->stage, p->first, (unsigned long long)p->h[0], (unsigned long long)now[0]);
        memcpy(p->h, now, len);
    }
    return 1;
}

// Refreshes the deferred binds of the stream at rec and of the streams it calls; returns how
// many it met.
static uint64_t resolve_deferred(uint8_t *rec, int depth)
{
    uint64_t found = 0;
    for (;;) {
        op_hdr *h = (op_hdr *)rec;
        if (h->size < sizeof *h || h->size % 8 != 0 || h->op >= OP_COUNT_)
            rt_fatal("nvn: corrupt recording at %p while resolving deferred binds (op %u size %u)",
                     (void *)rec, h->op, h->size);
        const p_jump *jump = (const p_jump *)(h + 1);
        switch (h->op) {
        case OP_END:
            return found;
        case OP_JUMP:
            rec = (uint8_t *)(uintptr_t)jump->target;
            continue;
        case OP_CALL:
            if (depth >= CALL_DEPTH_MAX)
                rt_fatal("nvn: deferred bind resolution: call depth over 16");
            found += resolve_deferred((uint8_t *)(uintptr_t)jump->target, depth + 1);
            break;
        case OP_BIND_TEX:
        case OP_BIND_SAMP:
        case OP_BIND_IMG:
            found += refresh_handles((p_bind_handles *)(h + 1));
            break;
        default:
            break;
        }
        rec += h->size;
    }
}

// A copy found without deferred binds is never scanned again.
static void deferred_refresh(uint64_t handle)
{
    copy_prefix *c = prefix_of(handle);
    if (__atomic_load_n(&c->deferred, __ATOMIC_RELAXED) == 1)
        return;
    uint64_t found = resolve_deferred((uint8_t *)(uintptr_t)handle, 0);
    __atomic_store_n(&c->deferred, found ? 2 : 1, __ATOMIC_RELAXED);
}

// --- submission preparation --------------------------------------------------------------------

[[noreturn]] static void not_live_at_submit(uint64_t handle)
{
    rt_fatal("nvn: QueueSubmitCommands: command handle %#llx is not a live recording (released or "
             "never recorded)",
             (unsigned long long)handle);
}

uint64_t nvn_submit_count(void)
{
    return __atomic_load_n(&nsubmits, __ATOMIC_ACQUIRE);
}

// The copies are stamped under copy_lock after the submission is marked as being replayed, so a
// release that finds them stamped also sees the mark and keeps them as zombies until
// nvn_submit_replayed: neither the deferred resolution below nor the replay reads a freed copy.
uint64_t nvn_submit_prepare(const uint64_t *handles, int n)
{
    uint64_t s = __atomic_add_fetch(&nsubmits, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&sync_replaying, s, __ATOMIC_RELEASE);
    plat_mutex_lock_shared(&copy_lock);
    for (int i = 0; i < n; i++) {
        copy_prefix *c = copy_find_locked(handles[i]);
        if (!c) {
            plat_mutex_unlock_shared(&copy_lock);
            not_live_at_submit(handles[i]);
        }
        __atomic_store_n(&c->used_at, s, __ATOMIC_RELAXED);
    }
    plat_mutex_unlock_shared(&copy_lock);
    for (int i = 0; i < n; i++)
        deferred_refresh(handles[i]);
    return s;
}

void nvn_submit_replayed(uint64_t s)
{
    uint64_t busy = s;
    __atomic_compare_exchange_n(&sync_replaying, &busy, 0, false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
}

// A private copy of a live copy for submission s, kept as a zombie until s has been replayed.
static uint64_t clone_locked(const copy_prefix *c, uint64_t s)
{
    copy_prefix *k = copy_alloc(c->bytes);
    uint64_t cap = k->cap;
    memcpy(k, c, sizeof *c + c->bytes);
    k->cap = cap;
    k->magic = 0;
    k->used_at = s;
    zombie_add_locked(k);
    __atomic_fetch_add(&n_clones, 1, __ATOMIC_RELAXED);
    return handle_of(k);
}

// A copy may be used in place, and its deferred binds rewritten, when no queued replay reads
// it: it is already part of this submission, its last submission has been replayed, or it holds
// nothing that submission rewrites.
static int usable_in_place(const copy_prefix *c, uint64_t s, uint64_t replayed)
{
    uint64_t used = __atomic_load_n(&c->used_at, __ATOMIC_RELAXED);
    return used == s || used <= replayed || __atomic_load_n(&c->deferred, __ATOMIC_RELAXED) == 1;
}

void nvn_submit_prepare_async(const uint64_t *handles, uint64_t *out, int n)
{
    uint64_t s = __atomic_add_fetch(&nsubmits, 1, __ATOMIC_ACQ_REL);
    uint64_t back_end = gfx_replayed_submits();
    plat_mutex_lock(&copy_lock);
    uint64_t replayed = replayed_locked(back_end);
    zombies_sweep_locked(replayed);
    for (int i = 0; i < n; i++) {
        copy_prefix *c = copy_find_locked(handles[i]);
        if (!c) {
            plat_mutex_unlock(&copy_lock);
            not_live_at_submit(handles[i]);
        }
        out[i] = handles[i];
        if (usable_in_place(c, s, replayed))
            __atomic_store_n(&c->used_at, s, __ATOMIC_RELAXED);
        else
            out[i] = clone_locked(c, s);
    }
    uint32_t waiting = nzombies;
    plat_mutex_unlock(&copy_lock);
    for (int i = 0; i < n; i++)
        deferred_refresh(out[i]);
    if (s % CLONES_LOG_EVERY == 0)
        rt_log("nvn: asynchronous replay at submit %llu: %llu recording clones so far, %u copies "
               "waiting for the replay",
               (unsigned long long)s,
               (unsigned long long)__atomic_load_n(&n_clones, __ATOMIC_RELAXED), waiting);
}

int nvn_handle_live(uint64_t handle)
{
    plat_mutex_lock_shared(&copy_lock);
    int live = copy_find_locked(handle) != NULL;
    plat_mutex_unlock_shared(&copy_lock);
    return live;
}

uint64_t nvn_handle_bytes(uint64_t handle)
{
    plat_mutex_lock_shared(&copy_lock);
    const copy_prefix *c = copy_find_locked(handle);
    uint64_t bytes = c ? c->bytes : 0;
    plat_mutex_unlock_shared(&copy_lock);
    return bytes;
}
