// Command buffer commands: each call the game makes while it records becomes one op record.
#include <stdio.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/crash.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_api_cmd/cmd.h"
#include "runtime/nvn_args.h"
#include "runtime/trace.h"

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
    UBO_SLOTS = 18,
    SSBO_SLOTS = 16,
    TEXTURE_SLOTS = 128,
    IMAGE_SLOTS = 32,
    SHADER_STAGES = 6,
};
enum : uint64_t { UPDATE_UB_MAX = 0x1000000 };

// The draw-callers line is built in a fixed buffer and stops growing near its end.
enum { CALLERS_LINE = 400, CALLERS_FULL = 376, CALLERS_FRAMES = 10 };

// The game's record the entry copies (a region, a colour, a state object): a null pointer ends
// the process, naming the entry and what it wanted.
static const void *guest_record(const char *entry, const char *what, uint64_t addr)
{
    if (!addr)
        rt_fatal("nvn: %s with a null %s pointer", entry, what);
    return cmd_guest_ptr(addr);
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
    return tex_pin((const tex_t *)cmd_guest_ptr(texture));
}

// Copies the game's view when it gave one; an absent view stays zero.
static void view_copy(view_t *dst, uint8_t *has, uint64_t view)
{
    if (!view)
        return;
    memcpy(dst, cmd_guest_ptr(view), sizeof *dst);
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
        memcpy(p->data, cmd_guest_array("UpdateUniformBuffer", "bytes", cpu->x[5], (int64_t)size),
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
            memcpy(&texture, (const uint64_t *)cmd_guest_ptr(textures) + i, sizeof texture);
        if (views)
            memcpy(&view, (const uint64_t *)cmd_guest_ptr(views) + i, sizeof view);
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
    const uint8_t *src =
        (const uint8_t *)cmd_guest_array("SetViewports", "viewports", cpu->x[3], n);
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
    const uint8_t *src = (const uint8_t *)cmd_guest_array(f->entry, f->items, cpu->x[3], n);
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
    const void *st = cmd_guest_array("BindVertexAttribState", "states", cpu->x[2], n);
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
    const void *st = cmd_guest_array("BindVertexStreamState", "states", cpu->x[2], n);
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
    bind_vertex_ranges(cpu, first, n, cmd_guest_array("BindVertexBuffers", "ranges", cpu->x[3], n));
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
        memcpy(&r, (const NVNbufferRange *)cmd_guest_ptr(ranges) + i, sizeof r);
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
    const void *handles = cmd_guest_array(entry, "handles", cpu->x[4], n);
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
