// Functions of the NVN front end that other modules call.
#pragma once

#include <assert.h>
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "runtime/cpu.h"
#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"

// ---------------------------------------------------------------------------------------------
// The op stream (runtime/nvn_api_cmd)
// ---------------------------------------------------------------------------------------------

// The op's name without its "OP_" prefix ("END", "JUMP", ... "ALPHA_REF"); "?" above the last.
// The texts live as long as the process.
const char *nvn_op_name(uint32_t op);

enum {
    NVN_STREAM_OK = 0,
    NVN_STREAM_BAD_RECORD = 1,     // a record that no recording may hold, at `at`
    NVN_STREAM_TRAILING_BYTES = 2, // the OP_END ends at `at`, before the end of the bytes
};

// The verdict on a finished recording.
typedef struct NvnStreamCheck {
    int verdict; // NVN_STREAM_
    size_t at;   // offset of the bad record, or just after the OP_END
    // The bad record's header as it stands; header bytes past the end of the stream read as 0.
    uint32_t op, size;
} NvnStreamCheck;

// Checks a finished recording of the given length: it starts 8-byte aligned with an OP_BEGIN,
// and every record up to the first OP_END has a size of at least 8 and a multiple of 8, ends
// within the bytes and is neither OP_JUMP nor OP_CALL (recordings never hold them); the OP_END
// ends the bytes.
NvnStreamCheck nvn_stream_check(const void *stream, size_t bytes);
// The same check for a recording just ended: anything but a well-formed stream ends the process.
void nvn_stream_validate(const void *stream, size_t bytes);

// ---------------------------------------------------------------------------------------------
// The procedure table (runtime/nvn_procs)
// ---------------------------------------------------------------------------------------------
// Every NVN entry is a guest-callable host function nvnp_ + its NVN name, registered as "nvn:"
// + the name and handed to the game by name. An entry takes the NVN function's integer, pointer,
// enumeration and boolean parameters in x0 and up (the object first; 32-bit values in the low
// bits, booleans in the low 8 bits) and its floating-point parameters in v0 and up; an integer-like
// result goes to x0, a floating-point one to v0 as its 32-bit pattern; an entry of a function
// without a result leaves x0 alone. Guest addresses below 0x8000000000 are host addresses.

enum { NVN_PROC_COUNT = 537 };

// Declares every entry. An entry that no unit implements is defined by the procedure table's unit
// as a default that ends the process with "NVN <name> is not implemented" (nvn_procs.inc marks
// which entries those are).
#define NVN_PROC(name) void nvnp_##name(Cpu *cpu);
#include "runtime/nvn_procs.inc"

// Registers every entry with the host-function registry and sorts the table by name; runs from a
// static constructor before main, and later calls do nothing.
void nvn_procs_register(void);
// The guest address of the named entry, or 0 (for NULL, and for an unknown name, which is logged
// the first time for up to 32 names).
uint64_t nvn_proc_address(const char *name);

// ---------------------------------------------------------------------------------------------
// Entry bookkeeping, serials and the device (runtime/nvn_api_core)
// ---------------------------------------------------------------------------------------------

// The first-call bookkeeping every implemented entry begins with: counts the call (published to
// gfx_counters.nvn_calls in batches of 1024 per thread) and, on the entry's first call, counts
// the entry in gfx_counters.nvn_distinct (logged with the trace bit RT_TRACE_GFX). seen is the
// entry's own byte, zero at start.
void nvn_called(uint8_t *seen, const char *name);
// The bookkeeping at the start of an entry: name is the NVN name.
#define NVN_CALLED(name)                                                                           \
    do {                                                                                           \
        static uint8_t nvn_seen_;                                                                  \
        nvn_called(&nvn_seen_, name);                                                              \
    } while (0)

// The next serial number of the process: 1, 2, 3 and on.
uint64_t nvn_new_serial(void);

// 1 while the game's window origin is upper left, and while its clip-space depth runs from -w to
// w; both persist across devices.
int nvn_origin_upper_left(void);
int nvn_depth_minus_w(void);
// Sets both flags (each normalised to 0 or 1), for a replay player.
void nvn_replay_state(int depth_minus_w, int origin_upper_left);

// ---------------------------------------------------------------------------------------------
// Memory pools and the GPU address window (runtime/nvn_api_core)
// ---------------------------------------------------------------------------------------------

// The guest range that no CPU memory backs, from which GPU-only pools get their addresses.
enum : uint64_t { NVN_GPU_WINDOW_LO = 0x8000000000ull, NVN_GPU_WINDOW_HI = 0x9000000000ull };

// Whether the address lies in the GPU address window (its bits 36 and up are 8).
inline int nvn_in_gpu_window(uint64_t addr)
{
    return addr >> 36 == 8;
}

// Whether the pool record is an initialised pool (its tag is "POOL").
inline int nvn_pool_live(const pool_t *pool)
{
    return __atomic_load_n(&pool->magic, __ATOMIC_ACQUIRE) == NVN_TAG_MEMORY_POOL;
}

// The indexed pool whose range holds the whole range [addr, addr + len), or NULL.
pool_t *nvn_pool_find(uint64_t addr, uint64_t len);
// For a replay player, whose pools come from a capture rather than the game's entries: adds the
// initialised pool to the index (live 1) or takes it out (live 0).
void nvn_pool_replay(const pool_t *pool, int live);
// The read-back of nvnMemoryPoolInvalidateMappedRange for an unsigned offset.
void nvn_pool_invalidate(pool_t *pool, uint64_t offset, uint64_t size);
// Takes and zeroes the twelve flush counters: pool then buffer, each CPU-cached, CPU-uncached,
// other, each calls then bytes.
void nvn_flush_stats(uint64_t out[12]);
// Counts one flush of size bytes for the counters above, by the class of the pool (NULL counts as
// other): of a pool (buffer 0) or of a buffer (buffer 1).
void nvn_flush_count(int buffer, const pool_t *pool, uint64_t size);
// Tells the back end that the CPU wrote the range (nothing for size 0).
void nvn_guest_written(uint64_t addr, uint64_t size);

// ---------------------------------------------------------------------------------------------
// Textures and texture views (runtime/nvn_api_obj)
// ---------------------------------------------------------------------------------------------

// Byte offset of what the view sees in the texture's storage: its base level's offset when it
// sets levels, plus its first layer's when it sets layers; 0 for no view.
uint64_t nvn_tex_view_offset(const tex_t *t, const view_t *v);
// Copies the record of the live texture whose storage begins at addr into out and returns 1; 0
// for address 0 or when no live texture has its storage there.
int nvn_tex_live_at(uint64_t addr, tex_t *out);
// Ends the process, naming the entry and the texture's extents, when the description lies
// beyond the console's limits (nvn_tex_within_limits): for entries that have no error answer.
void nvn_tex_require_limits(const char *entry, const nvn_texdesc *d);

// ---------------------------------------------------------------------------------------------
// Queues (runtime/nvn_api_core)
// ---------------------------------------------------------------------------------------------

// The highest fence value any back-end submit has returned so far; 0 before the first.
uint64_t nvn_fence_last(void);

// ---------------------------------------------------------------------------------------------
// Command buffer recording and command copies (runtime/nvn_api_cmd)
// ---------------------------------------------------------------------------------------------
// A command buffer records into a host buffer; EndRecording seals the stream into a copy and
// hands the game its command handle, the host address of the copy's OP_BEGIN (48 bytes behind
// its copy_prefix). A copy stays live until the game adds control memory over the byte it was
// attributed to; a released copy that a queued replay may still read waits as a zombie.

// The command buffer an entry works on: the object in x0.
static inline cmd_t *nvn_cmd_of(const Cpu *cpu)
{
    return (cmd_t *)(uintptr_t)cpu->x[0];
}

// Room every reservation keeps beyond its record, so that a payload can be zeroed in whole
// 32-byte stores, which run at most 24 bytes past its end.
enum : uint64_t { NVN_CMD_SLACK = 24 };

// Grows the recording buffer, keeping its contents, until a record of size bytes and the slack
// fit at cur; without a buffer, makes one. Growing beyond memory ends the process.
void nvn_cmd_grow(cmd_t *cmd, size_t size);

static inline void nvn_cmd_reserve(cmd_t *cmd, size_t size)
{
    if (__builtin_expect(!cmd->seg || cmd->cur + size + NVN_CMD_SLACK > cmd->end, 0))
        nvn_cmd_grow(cmd, size);
}

// Reserves room for a record of size bytes at cur, writes its header and charges it (cmd_used,
// hw_used, last_rec); the payload follows the header.
static inline uint8_t *nvn_cmd_record_at(cmd_t *cmd, uint32_t op, uint32_t size)
{
    nvn_cmd_reserve(cmd, size);
    uint8_t *rec = cmd->cur;
    op_hdr h = {op, size};
    memcpy(rec, &h, sizeof h);
    cmd->cur = rec + size;
    cmd->cmd_used += size;
    cmd->hw_used += size;
    cmd->last_rec = size;
    return rec + sizeof h;
}

// Appends a record of the op with payload_len bytes of payload (rounded up to whole 8-byte
// words) and returns the payload, zeroed. The record's size is charged to cmd_used and hw_used
// and becomes last_rec. Growing the buffer beyond memory ends the process.
//
// Every command entry records through here, so the common path is inline and makes no call:
// one capacity check, the header as one store, the payload zeroed in 32-byte stores (into the
// slack past its end, which the next record overwrites).
static inline void *nvn_cmd_append(cmd_t *cmd, uint32_t op, size_t payload_len)
{
    assert(payload_len < (1u << 31) && "a record's size is a 32-bit word");
    uint32_t size = op_rec_size(payload_len);
    uint8_t *payload = nvn_cmd_record_at(cmd, op, size);
    for (uint32_t at = 0; at < size - sizeof(op_hdr); at += 32)
        _mm256_storeu_si256((__m256i *)(payload + at), _mm256_setzero_si256());
    return payload;
}

// The same for a payload the caller writes whole, every one of its payload_len bytes: only the
// rounding after them is zeroed, so each byte of the record is stored once.
static inline void *nvn_cmd_append_unzeroed(cmd_t *cmd, uint32_t op, size_t payload_len)
{
    assert(payload_len < (1u << 31) && "a record's size is a 32-bit word");
    uint8_t *payload = nvn_cmd_record_at(cmd, op, op_rec_size(payload_len));
    // The word that holds the rounding (for a whole number of words, one in the slack).
    memset(payload + payload_len / 8 * 8, 0, 8);
    return payload;
}

// Replaces the command-memory charge of the record just appended with charge.
void nvn_cmd_charge(cmd_t *cmd, uint64_t charge);

// The pinned copy of a texture that recordings point at: a host-owned copy of the game's tex_t,
// made once per texture serial and kept for the life of the process; NULL for NULL. A texture
// that was never initialised (serial 0) ends the process.
const tex_t *tex_pin(const tex_t *t);
// Calls fn for every pinned copy, with the pins' lock held shared. fn must not pin a texture
// (tex_pin, or any entry that records one): it would wait for that lock for ever, so it ends the
// process instead.
void nvn_pins_each(void (*fn)(const tex_t *pin, void *ctx), void *ctx);

// 1 while the draw-callers window of ZYQ_DRAW_CALLERS is open (the frame counter is N or
// N + 1), in which recording, inlining, draws and submits log "draw callers:" lines.
int nvn_callers_on(void);

// ---------------------------------------------------------------------------------------------
// Submission preparation (runtime/nvn_api_cmd)
// ---------------------------------------------------------------------------------------------

// Prepares the n command handles of one submission for a replay on the calling thread: each
// must name a live copy (else the process ends), is stamped with the submission's number, and
// has its deferred texture, image and sampler bindings read again from the game's arrays.
// Returns the submission's number. The caller holds its submit lock around this call, the back
// end's submit of the same handles and nvn_submit_replayed, so that no other game thread rewrites
// a copy while it is replayed.
uint64_t nvn_submit_prepare(const uint64_t *handles, int n);
// The replay of synchronous submission s has finished: copies released meanwhile may now go
// back to the allocator.
void nvn_submit_replayed(uint64_t s);
// The same for a replay on another thread: out[0..n-1] receives the handles to submit, each
// the game's handle or that of a private clone when a queued replay may still read a copy whose
// deferred bindings change. The caller holds its submit lock around this call and the back
// end's submit of out, so submissions reach the replay in the order of their numbers.
void nvn_submit_prepare_async(const uint64_t *handles, uint64_t *out, int n);
// The number of submissions prepared so far; submission s is the s-th (the first is 1).
uint64_t nvn_submit_count(void);
// 1 when the handle names a live copy, else 0.
int nvn_handle_live(uint64_t handle);
// The stream length of a live copy, 0 when the handle names none.
uint64_t nvn_handle_bytes(uint64_t handle);

// ---------------------------------------------------------------------------------------------
// Command buffer commands (runtime/nvn_api_cmd)
// ---------------------------------------------------------------------------------------------
// The entries the game calls while it records (nvnp_nvnCommandBuffer + the command name) append
// one op record each; they are declared with every entry above.

// NVN copy flags: filter linearly when the copy scales (Downsample records it).
enum { NVN_COPY_FLAGS_LINEAR_FILTER_BIT = 1 };

// ---------------------------------------------------------------------------------------------
// Windows, acquire and present (runtime/nvn_api_obj)
// ---------------------------------------------------------------------------------------------

// The clock the window paces frames by: the kernel's common clock, sleeping and yielding through
// the platform layer. Tests put a fake in its place.
typedef struct NvnWindowClock {
    uint64_t (*now_ns)(void);
    void (*sleep_ms)(uint32_t ms);
    void (*yield)(void);
} NvnWindowClock;

// Makes clock the window's clock (it must live as long as it is in use); NULL restores the
// kernel's.
void nvn_window_clock(const NvnWindowClock *clock);

// The pacing state that adapts from present to present, for diagnostics.
typedef struct NvnPacing {
    double work_ema_ns; // smoothed time from acquire to present
    double late_ema;    // smoothed share of presents without slack (buffer pacing)
    double margin;      // the share added to the work time in the period (buffer pacing)
    uint64_t presents;  // presents made on all windows
} NvnPacing;

NvnPacing nvn_window_pacing(void);
