// Command buffer recording, command copies and submission preparation: the host recording
// buffers, the sealed copies with their index, release and reuse, texture pins, the command buffer
// entries, inlining of called commands, deferred bindings, and the preparation of copies for
// submission.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_api_cmd/cmd.h"
#include "runtime/nvn_hmap.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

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
    const uint64_t *handles = (const uint64_t *)cmd_guest_array(what, "handles", cpu->x[2], n);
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
