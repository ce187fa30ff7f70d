// The replay-capture recorder: wraps the chosen back end, keeps journals of the pools, their
// mappings, the texture slots and the samplers for the whole run, and while a capture runs writes
// the capture folder (runtime/replay.h): a preamble with the state at the start, then one record
// per back-end call, the guest pages written in between and the command blocks submitted.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/ldr.h"
#include "core/mem.h"
#include "core/png.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_hmap.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/rec_menu.h"
#include "runtime/replay.h"
#include "runtime/tex.h"
#include "runtime/vk.h"

// JOURNAL_ID_LIMIT keeps a stray texture or sampler id from growing the journals without bound.
// CALL_DEPTH_MAX counts only calls, since a jump stays at the depth of the block it leaves.
enum : uint32_t {
    LOG_BUF = 1u << 20,
    JOURNAL_ID_LIMIT = 0x100000,
    CMD_BLOCK_MAX = 16u << 20,
    CALL_DEPTH_MAX = 32,
};

// One pool, identified by the address of its pool_t. maps is a packed byte stream with one entry
// per map call: an 8-byte head {count, 0}, then count requests of REC_MAP_REQUEST bytes. That is
// the body of RR_POOL_MAP after the pool id, so the preamble can copy entries out unchanged.
// maps_n and maps_cap are in bytes.
typedef struct PoolRec {
    uint64_t obj;
    pool_t p;
    uint8_t *maps;
    size_t maps_n, maps_cap;
} PoolRec;

typedef struct SlotRec {
    int used, has_view;
    tex_t t;
    view_t v;
} SlotRec;

typedef struct SampRec {
    int used;
    samp_par s;
} SampRec;

typedef struct RecPart {
    const void *data; // null: size zero bytes
    size_t size;
} RecPart;

static const GfxBackend *real;
static int wrapped;
// Lock order: rec_lock is outermost, then journal_lock, then log_lock. The preamble calls put,
// which takes log_lock, while it holds journal_lock, so code under log_lock must not take
// journal_lock.
static PlatMutex init_lock, rec_lock, log_lock, journal_lock;

static char rec_dir[1024], cur_dir[1024], shots_dir[1024], arm_file[1024];
static int cur_kind;
static int req_kind;
// Tells wrapped calls to take rec_lock exclusively. It can outlast the open log: after a failed
// write armed drops at once, while live stays set until the next present clears it.
static int live;
static int armed;
static int log_f = -1;
static uint8_t *log_buf;
static size_t log_len;
// Counts bytes already in the file; the log_len bytes still waiting in log_buf are not included.
static uint64_t log_off;
// Set by fail_locked and consumed by d_present, which then clears live and releases the memory
// hold.
static int write_failed;

// presents_all numbers the presents of the whole run from 1, while presents counts only those of
// the current capture. A frames_limit of 0 means no limit, and an arm_at of 0 means no scripted
// start.
static uint64_t presents_all, presents, cur_first, frames_limit, arm_at, script_frames;
static uint64_t flush_n, flush_ns;

static uint64_t heap_base, heap_size;
// What the last vk_mem_record_pages call returned. Passing it back in limits the next flush to
// pages changed since then.
static uint64_t gen_since;
// One bit per heap page, set while the newest copy of that page in the record has nonzero bytes.
// It is accessed atomically because rec_note_decommit clears bits without holding rec_lock.
static uint8_t *known_nz;
static uint64_t known_pages;
// The pending run of adjacent pages [run_lo, run_hi), not yet written; equal ends mean that there
// is none.
static uint64_t run_lo, run_hi;

// Addresses of the pins already written to this capture; the stored value is a mere marker.
static nvn_hmap pin_sent = {NULL, NULL, 8, 0, 0};
// Blocks already visited for the current submission. The count restarts at each submission, so a
// block that was refilled in between is captured again.
static uint64_t *cmd_seen;
static size_t cmd_seen_n, cmd_seen_cap;

static PoolRec *pools;
static size_t pools_n, pools_cap;
static SlotRec *slots;
static size_t slots_cap;
static SampRec *samps;
static size_t samps_cap;

static const char *kind_name(int kind)
{
    return kind == 2 ? "clip" : "frame";
}

// --- the record file ---------------------------------------------------------------------------

static int write_all(const uint8_t *p, size_t n)
{
    // pwrite may take only part of the bytes, so position and offset advance by what was accepted.
    // An interrupted call is retried; a result of zero counts as failure, which keeps the loop
    // from spinning.
    while (n) {
        ssize_t w = pwrite(log_f, p, n, (off_t)log_off);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return 0;
        }
        p += w;
        n -= (size_t)w;
        log_off += (uint64_t)w;
    }
    return 1;
}

// Called with log_lock held. It closes the log so that later puts do nothing, but leaves live and
// the memory hold to d_present, which finds write_failed set.
static void fail_locked(uint32_t kind, uint64_t size)
{
    rt_log("rec: cannot write the record (kind %u, %llu bytes at %llu); the capture is "
           "incomplete and stops here",
           kind, (unsigned long long)size, (unsigned long long)log_off);
    close(log_f);
    log_f = -1;
    armed = 0;
    cur_kind = 0;
    write_failed = 1;
}

// Appends bytes (zeros for null data) to the buffer, writing it out whenever it is full.
static int append_locked(const void *data, size_t n)
{
    const uint8_t *p = (const uint8_t *)data;
    while (n) {
        // Takes what fits. With 6 bytes free and 20 to add, the first pass copies 6 and writes the
        // buffer out, and the second copies the other 14.
        size_t k = LOG_BUF - log_len < n ? LOG_BUF - log_len : n;
        if (p)
            memcpy(log_buf + log_len, p, k);
        else
            memset(log_buf + log_len, 0, k);
        log_len += k;
        n -= k;
        if (p)
            p += k;
        // Emptying the buffer as soon as it is full keeps log_len below LOG_BUF on entry, so each
        // pass has room for at least one byte.
        if (log_len == LOG_BUF) {
            if (!write_all(log_buf, log_len))
                return 0;
            log_len = 0;
        }
    }
    return 1;
}

// Writes one record: a header with the summed size of the parts, then the parts back to back.
// log_lock is held throughout, so records from different threads cannot interleave. Without an
// armed log it does nothing, which makes a stale answer from recording() harmless.
static void put(uint32_t kind, const RecPart *parts, int count)
{
    RecRecord h = {kind, 0, 0};
    for (int i = 0; i < count; i++)
        h.size += parts[i].size;
    plat_mutex_lock(&log_lock);
    if (log_f >= 0 && (armed & 1)) {
        int ok = append_locked(&h, sizeof h);
        for (int i = 0; ok && i < count; i++)
            ok = append_locked(parts[i].data, parts[i].size);
        if (!ok)
            fail_locked(kind, sizeof h + h.size);
    }
    plat_mutex_unlock(&log_lock);
}

static void put1(uint32_t kind, const void *a, size_t an)
{
    RecPart p[1] = {{a, an}};
    put(kind, p, 1);
}

static void put2(uint32_t kind, const void *a, size_t an, const void *b, size_t bn)
{
    RecPart p[2] = {{a, an}, {b, bn}};
    put(kind, p, 2);
}

// The answer can be out of date once the lock is released, because rec_stop_capture needs only
// log_lock. Use it to skip work; put checks the same condition again.
static int recording(void)
{
    plat_mutex_lock(&log_lock);
    int on = log_f >= 0 && (armed & 1);
    plat_mutex_unlock(&log_lock);
    return on;
}

static void put_range(uint32_t kind, uint64_t addr, uint64_t n)
{
    uint64_t w[2] = {addr, n};
    put1(kind, w, sizeof w);
}

// The bytes are read straight from the guest address, so the whole range must be readable when
// this is called.
static void put_delta(uint64_t addr, uint64_t n)
{
    uint64_t w[2] = {addr, n};
    put2(RR_DELTA, w, sizeof w, (const void *)(uintptr_t)addr, n);
}

// --- guest memory ------------------------------------------------------------------------------

static uint64_t heap_end(void)
{
    uint64_t c = mem_heap_committed();
    return heap_base + (c < heap_size ? c : heap_size);
}

static int page_zero(uint64_t page)
{
    const uint64_t *w = (const uint64_t *)(uintptr_t)page;
    for (uint32_t i = 0; i < REC_PAGE / 8; i++)
        if (w[i])
            return 0;
    return 1;
}

static int nz_get(uint64_t i)
{
    return (__atomic_load_n(&known_nz[i / 8], __ATOMIC_RELAXED) >> (i % 8)) & 1;
}

static void nz_set(uint64_t i, int on)
{
    uint8_t bit = (uint8_t)(1u << (i % 8));
    if (on)
        __atomic_fetch_or(&known_nz[i / 8], bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&known_nz[i / 8], (uint8_t)~bit, __ATOMIC_RELAXED);
}

// Does nothing for an empty run, so callers may use it freely as a separator.
static void run_flush(void)
{
    if (run_hi > run_lo)
        put_delta(run_lo, run_hi - run_lo);
    run_lo = run_hi = 0;
}

// Extends the pending run when the page starts exactly where the run ends; otherwise writes the
// run out and starts a new one. Pages at A and A + REC_PAGE become one RR_DELTA, while a gap
// between them makes two. Whoever adds pages must end with run_flush, or the last run stays
// unwritten.
static void run_add(uint64_t page)
{
    if (run_hi != page || run_hi == run_lo) {
        run_flush();
        run_lo = page;
    }
    run_hi = page + REC_PAGE;
}

// Receives each changed page from vk_mem_record_pages. Pages outside the known_nz bitmap are
// ignored, as their index would run past it.
static void flush_page(void *, uint64_t page)
{
    if (page < heap_base || page >= heap_base + known_pages * REC_PAGE)
        return;
    uint64_t i = (page - heap_base) / REC_PAGE;
    int zero = page_zero(page);
    // A zero page that the record already has as zero needs no entry. One that was nonzero before
    // must still be written, or the replay would keep the old bytes.
    if (zero && !nz_get(i))
        return;
    nz_set(i, !zero);
    run_add(page);
}

// Records the heap pages changed since the previous flush. It must run before the record of any
// call that may depend on those bytes, because the record is read in file order. The caller holds
// rec_lock exclusively, which protects the pending run and gen_since.
static void flush_memory(void)
{
    uint64_t t0 = plat_now_ns();
    gen_since = vk_mem_record_pages(gen_since, heap_base, heap_end(), flush_page, NULL);
    run_flush();
    uint64_t dt = plat_now_ns() - t0;
    flush_ns += dt;
    flush_n++;
    if (dt > 200000000)
        rt_log("rec: a memory flush took %llu ms (flush %llu)", (unsigned long long)(dt / 1000000),
               (unsigned long long)flush_n);
}

static void ignore_page(void *, uint64_t) {}

// Commits the range, then the runs of its readable pages that are not all zero; heap pages mark
// their known_nz bits.
static void put_region(uint64_t lo, uint64_t hi, int heap)
{
    if (hi <= lo)
        return;
    put_range(RR_COMMIT, lo, hi - lo);
    for (uint64_t p = lo; p < hi; p += REC_PAGE) {
        // Pages that are unreadable or all zero end the run and get no delta; the RR_COMMIT
        // already written covers them.
        if (!plat_mem_readable(p, REC_PAGE) || page_zero(p)) {
            run_flush();
            continue;
        }
        if (heap)
            nz_set((p - heap_base) / REC_PAGE, 1);
        run_add(p);
    }
    run_flush();
}

// --- command blocks ----------------------------------------------------------------------------

static int cmd_seen_add(uint64_t block)
{
    for (size_t i = 0; i < cmd_seen_n; i++)
        if (cmd_seen[i] == block)
            return 0;
    if (cmd_seen_n == cmd_seen_cap) {
        size_t cap = cmd_seen_cap ? cmd_seen_cap * 2 : 256;
        uint64_t *n = (uint64_t *)realloc(cmd_seen, cap * sizeof *n);
        if (!n)
            rt_fatal("rec: out of memory for the command block list");
        cmd_seen = n;
        cmd_seen_cap = cap;
    }
    cmd_seen[cmd_seen_n++] = block;
    return 1;
}

typedef struct CmdTarget {
    uint64_t addr;
    int depth;
} CmdTarget;

// A block on the walk: its accepted bytes and the blocks it reaches, which are written first.
typedef struct CmdFrame {
    uint64_t addr;
    uint64_t len;
    int depth;
    CmdTarget *targets;
    size_t ntargets, next;
} CmdFrame;

// Doubles the capacity, starting at 16 elements. Running out of memory is fatal, so the result is
// not null; the array may move, so older pointers into it are invalid afterwards.
static void *grow(void *p, size_t *cap, size_t elem, const char *what)
{
    size_t c = *cap ? *cap * 2 : 16;
    void *n = realloc(p, c * elem);
    if (!n)
        rt_fatal("rec: out of memory for the %s", what);
    *cap = c;
    return n;
}

// Walks the block's records up to the first one that is malformed, unreadable or past 16 MiB,
// an OP_END or a jump, collecting the blocks that jumps and calls reach.
static void cmd_scan(CmdFrame *f)
{
    size_t cap = 0;
    uint64_t off = 0;
    op_hdr h;
    while (plat_mem_read(f->addr + off, &h, sizeof h)) {
        // Sizes must be multiples of 8 and at least 8. The lower bound also guarantees progress,
        // since a size of 0 would leave off where it is. The record that fails here is not counted
        // in the block's length.
        if (h.size < 8 || h.size % 8 || h.op >= OP_COUNT_ || off + h.size > CMD_BLOCK_MAX ||
            !plat_mem_readable(f->addr + off, h.size))
            break;
        uint64_t at = f->addr + off;
        // Advanced before the tests below, so an OP_END or a jump that finishes the block is part
        // of the captured bytes.
        off += h.size;
        if (h.op == OP_END)
            break;
        // The target address is in bytes 8 to 15, so a record shorter than 16 bytes has none to
        // read.
        if ((h.op == OP_JUMP || h.op == OP_CALL) && h.size >= 16) {
            uint64_t target;
            plat_mem_read(at + 8, &target, sizeof target);
            int depth = h.op == OP_JUMP ? f->depth : f->depth + 1;
            // A call met at depth 31 adds its target at depth 32. A call met at depth 32 is not
            // followed, but the scan continues after it. Jumps are followed at any depth.
            if (h.op == OP_JUMP || f->depth < (int)CALL_DEPTH_MAX) {
                if (f->ntargets == cap)
                    f->targets = (CmdTarget *)grow(f->targets, &cap, sizeof(CmdTarget),
                                                   "command block list");
                f->targets[f->ntargets++] = {target, depth};
            }
            // Control does not come back from a jump, so what lies behind it is not part of the
            // block. After a call execution returns, so the scan goes on.
            if (h.op == OP_JUMP)
                break;
        }
    }
    f->len = off;
}

// Copies the block through plat_mem_read first, so a block that has become unreadable gives no
// record instead of half of one. An empty block is skipped as well.
static void cmd_write(const CmdFrame *f)
{
    if (!f->len)
        return;
    uint8_t *bytes = (uint8_t *)malloc(f->len);
    if (!bytes)
        rt_fatal("rec: out of memory for the command block list");
    if (plat_mem_read(f->addr, bytes, f->len)) {
        uint64_t w[2] = {f->addr, f->len};
        put2(RR_CMD, w, sizeof w, bytes, f->len);
    }
    free(bytes);
}

// Writes the block and every block it reaches, reached ones first, with an explicit stack so
// that long chains of jumps cannot exhaust the thread's stack.
static void cmd_walk(uint64_t root)
{
    uint64_t first;
    // The address is marked as seen even when it turns out to be unreadable, so other references
    // to it are not tried again.
    if (!cmd_seen_add(root) || !plat_mem_read(root, &first, sizeof first))
        return;
    CmdFrame *stack = NULL;
    size_t n = 0, cap = 0;
    stack = (CmdFrame *)grow(stack, &cap, sizeof *stack, "command block list");
    stack[n++] = {root, 0, 0, NULL, 0, 0};
    cmd_scan(&stack[0]);
    while (n) {
        CmdFrame *f = &stack[n - 1];
        // All targets of this block are finished, so its own turn has come. If A calls B and B
        // jumps to C, the records come out as C, B, A.
        if (f->next == f->ntargets) {
            cmd_write(f);
            free(f->targets);
            n--;
            continue;
        }
        // Copied by value because grow may move the stack below, after which f is no longer valid.
        CmdTarget t = f->targets[f->next++];
        if (!cmd_seen_add(t.addr) || !plat_mem_read(t.addr, &first, sizeof first))
            continue;
        if (n == cap)
            stack = (CmdFrame *)grow(stack, &cap, sizeof *stack, "command block list");
        stack[n] = {t.addr, 0, t.depth, NULL, 0, 0};
        cmd_scan(&stack[n++]);
    }
    free(stack);
}

// Passed to nvn_hm_clear as the handler for values; the stored values are the constant 1, so there
// is nothing to free.
static void keep_value(void *) {}

// Writes a pin's tex_t under its address the first time it is seen in a capture. Later submissions
// skip that address, even if the contents have changed.
static void pin_note(const tex_t *pin, void *)
{
    uint64_t addr = (uint64_t)(uintptr_t)pin;
    if (nvn_hm_get(&pin_sent, &addr))
        return;
    nvn_hm_put(&pin_sent, &addr, (void *)1);
    uint64_t w[2] = {addr, sizeof(tex_t)};
    put2(RR_PIN, w, sizeof w, pin, sizeof *pin);
}

// Prints the first 32 bytes behind each handle to stderr. An unreadable handle shows as four zero
// words.
void rec_trace_submit(const char *who, const uint64_t *handles, int n)
{
    for (int i = 0; i < n; i++) {
        uint64_t w[4] = {0, 0, 0, 0};
        if (!plat_mem_read(handles[i], w, sizeof w))
            memset(w, 0, sizeof w);
        fprintf(stderr, "%s: submit %d handle %#llx: %016llx %016llx %016llx %016llx\n", who, i,
                (unsigned long long)handles[i], (unsigned long long)w[0], (unsigned long long)w[1],
                (unsigned long long)w[2], (unsigned long long)w[3]);
    }
}

// --- journals ----------------------------------------------------------------------------------

static PoolRec *pool_find(uint64_t obj)
{
    for (size_t i = 0; i < pools_n; i++)
        if (pools[i].obj == obj)
            return &pools[i];
    return NULL;
}

// Journals the pool whether or not a capture runs, since a later preamble is built from this.
// Initialising a known address again replaces the copy and drops its maps but keeps the maps
// buffer for reuse.
static void journal_pool_init(const pool_t *pool)
{
    plat_mutex_lock(&journal_lock);
    PoolRec *r = pool_find((uint64_t)(uintptr_t)pool);
    if (!r) {
        if (pools_n == pools_cap) {
            size_t cap = pools_cap ? pools_cap * 2 : 64;
            PoolRec *n = (PoolRec *)realloc(pools, cap * sizeof *n);
            if (!n)
                rt_fatal("rec: out of memory for the pool journal");
            pools = n;
            pools_cap = cap;
        }
        r = &pools[pools_n++];
        // The entry may still hold the maps pointer of a pool that journal_pool_fini moved to
        // another place. Clearing it stops two entries from sharing, and later freeing, one
        // buffer.
        memset(r, 0, sizeof *r);
        r->obj = (uint64_t)(uintptr_t)pool;
    }
    r->p = *pool;
    r->maps_n = 0;
    plat_mutex_unlock(&journal_lock);
}

// Frees the maps and fills the gap with the last entry, so the journal does not keep pools in
// creation order.
static void journal_pool_fini(const pool_t *pool)
{
    plat_mutex_lock(&journal_lock);
    PoolRec *r = pool_find((uint64_t)(uintptr_t)pool);
    if (r) {
        free(r->maps);
        *r = pools[--pools_n];
    }
    plat_mutex_unlock(&journal_lock);
}

// Appends the call to the pool's map stream. Nothing is merged or removed when a range is mapped
// again; the preamble repeats the calls in their original order, which gives the same final
// mapping.
static void journal_pool_map(const pool_t *pool, int n, const void *requests)
{
    if (n < 0)
        return;
    plat_mutex_lock(&journal_lock);
    PoolRec *r = pool_find((uint64_t)(uintptr_t)pool);
    if (r) {
        size_t need = 8 + (size_t)n * REC_MAP_REQUEST;
        size_t cap = r->maps_cap ? r->maps_cap : 4096;
        // Doubles until the entry fits: with 4000 of 4096 bytes used and 200 needed, the capacity
        // becomes 8192.
        while (cap < r->maps_n + need)
            cap *= 2;
        if (cap != r->maps_cap) {
            uint8_t *m = (uint8_t *)realloc(r->maps, cap);
            if (!m)
                rt_fatal("rec: out of memory for the pool maps");
            r->maps = m;
            r->maps_cap = cap;
        }
        int32_t head[2] = {n, 0};
        memcpy(r->maps + r->maps_n, head, 8);
        if (need > 8) // no requests: nothing to copy, and requests may be null
            memcpy(r->maps + r->maps_n + 8, requests, need - 8);
        r->maps_n += need;
    }
    plat_mutex_unlock(&journal_lock);
}

// Grows an id-indexed journal (zeroing the new entries) until id fits.
static void *journal_fit(void *arr, size_t *cap, size_t elem, int id)
{
    size_t c = *cap ? *cap : 256;
    // An id equal to the capacity does not fit yet, so id 256 grows an empty journal to 512 and id
    // 600 to 1024.
    while (c <= (size_t)id)
        c *= 2;
    if (c == *cap)
        return arr;
    uint8_t *n = (uint8_t *)realloc(arr, c * elem);
    if (!n)
        rt_fatal("rec: out of memory for the object journal");
    memset(n + *cap * elem, 0, (c - *cap) * elem);
    *cap = c;
    return n;
}

// Remembers the latest registration of the slot. Ids outside the limit are left out of the
// journal, though the back end and a running capture still get them.
static void journal_texture(int id, const tex_t *t, const view_t *v)
{
    if (id < 0 || id >= (int)JOURNAL_ID_LIMIT)
        return;
    plat_mutex_lock(&journal_lock);
    slots = (SlotRec *)journal_fit(slots, &slots_cap, sizeof *slots, id);
    SlotRec *s = &slots[id];
    s->used = 1;
    s->has_view = v != NULL;
    s->t = *t;
    // Clears the view so that a slot without one is written to the preamble as zeros, just as
    // d_texture_register writes a null view.
    memset(&s->v, 0, sizeof s->v);
    if (v)
        s->v = *v;
    plat_mutex_unlock(&journal_lock);
}

static void journal_sampler(int id, const samp_par *sp)
{
    if (id < 0 || id >= (int)JOURNAL_ID_LIMIT)
        return;
    plat_mutex_lock(&journal_lock);
    samps = (SampRec *)journal_fit(samps, &samps_cap, sizeof *samps, id);
    samps[id].used = 1;
    samps[id].s = *sp;
    plat_mutex_unlock(&journal_lock);
}

// --- the recorder lock -------------------------------------------------------------------------

// Shared while no capture is live, exclusive while one is; returns how it was taken.
static int lock_enter(void)
{
    plat_mutex_lock_shared(&rec_lock);
    // Read under the shared lock: a capture can start only under the exclusive one, so a 0 here
    // holds for the whole wrapped call.
    if (!__atomic_load_n(&live, __ATOMIC_ACQUIRE))
        return 0;
    // The shared lock is given up before the exclusive one is taken, so the capture may end in
    // between. Callers therefore ask recording() after entering.
    plat_mutex_unlock_shared(&rec_lock);
    plat_mutex_lock(&rec_lock);
    return 1;
}

static void lock_leave(int exclusive)
{
    if (exclusive)
        plat_mutex_unlock(&rec_lock);
    else
        plat_mutex_unlock_shared(&rec_lock);
}

// --- pictures ----------------------------------------------------------------------------------

uint64_t rec_picture_hash(const uint8_t *px, size_t n)
{
    uint64_t h = 0x14650fb0739d0383ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, px + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
    }
    for (; i < n; i++)
        h = (h ^ px[i]) * 0x100000001b3ull;
    return h;
}

// Reads layer 0, level 0 of the texture through the given back end, tightly packed. Returns the
// size and hands the buffer to the caller to free; an unknown format or an empty texture gives 0
// and a null pointer.
size_t rec_picture(const GfxBackend *b, const tex_t *t, uint8_t **px, uint64_t *hash)
{
    *px = NULL;
    *hash = 0;
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    if (bpb <= 0 || !t->d.width || !t->d.height)
        return 0;
    // Sizes are rounded up to whole blocks. A 10x10 picture with 4x4 blocks of 16 bytes has (10 +
    // 3) / 4 = 3 blocks per row, so row is 48 and n is 144.
    uint64_t row = ((uint64_t)t->d.width + bw - 1) / bw * bpb;
    uint64_t n = row * (((uint64_t)t->d.height + bh - 1) / bh);
    uint8_t *buf = (uint8_t *)malloc(n);
    if (!buf)
        rt_fatal("replay: out of memory for a picture");
    view_t v;
    memset(&v, 0, sizeof v);
    NVNcopyRegion r = {0, 0, 0, (int32_t)t->d.width, (int32_t)t->d.height, 1};
    b->read_texels(t, &v, &r, buf, row, n);
    *px = buf;
    *hash = rec_picture_hash(buf, n);
    return n;
}

// Returns 1 when the file was written, -1 when writing failed, and 0 when there is nothing it can
// save: no pixels, a format other than 8-bit RGBA or BGRA, or a size that does not match width *
// height * 4.
int rec_save_picture(const char *path, const tex_t *t, const uint8_t *px, size_t n)
{
    int f = t->d.format;
    int bgra = f == NVN_FORMAT_BGRA8 || f == NVN_FORMAT_BGRA8_SRGB;
    if (!px || (!bgra && f != NVN_FORMAT_RGBA8 && f != NVN_FORMAT_RGBA8_SRGB) ||
        n != (size_t)t->d.width * t->d.height * 4)
        return 0;
    uint8_t *rgba = (uint8_t *)malloc(n);
    if (!rgba)
        rt_fatal("replay: out of memory for a picture");
    // Works on a copy, since the red and blue swap for BGRA must not change the caller's pixels;
    // record_present may save the same buffer twice.
    memcpy(rgba, px, n);
    for (size_t i = 0; bgra && i < n; i += 4) {
        uint8_t b = rgba[i];
        rgba[i] = rgba[i + 2];
        rgba[i + 2] = b;
    }
    int written = png_save(path, rgba, (int)t->d.width, (int)t->d.height, 4, 0); // logs a failure
    free(rgba);
    return written ? 1 : -1;
}

// --- starting and stopping ---------------------------------------------------------------------

static void stop_locked(const char *reason)
{
    if (log_f >= 0) {
        if (log_len && !write_all(log_buf, log_len))
            rt_log("rec: the last part of the record did not reach the file (at %llu)",
                   (unsigned long long)log_off);
        log_len = 0;
        close(log_f);
        log_f = -1;
        armed = 0;
        cur_kind = 0;
        __atomic_store_n(&live, 0, __ATOMIC_RELEASE);
        rt_log("rec: recording stopped: %s; %llu memory flushes took %.1f s; log %llu bytes",
               reason, (unsigned long long)flush_n, flush_ns / 1e9, (unsigned long long)log_off);
    }
    vk_mem_capture_hold(0);
}

static void capture_stop(const char *reason)
{
    plat_mutex_lock(&log_lock);
    stop_locked(reason);
    plat_mutex_unlock(&log_lock);
}

// Totals for the log line. images goes up whenever the serial differs from the previous part's, so
// the parts of one image count once as long as they arrive together.
typedef struct ImageSnap {
    size_t parts, unread, bytes, images;
    uint64_t last_serial;
} ImageSnap;

// Called for each image part by vk_texture_snapshot. Parts without texels are counted in unread,
// but only the first eight are logged one by one.
static void snap_image(void *ctx, const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                       const uint8_t *texels, size_t n, int owned)
{
    ImageSnap *s = (ImageSnap *)ctx;
    if (!texels || !n) {
        if (s->unread++ < 8)
            rt_log("rec: image %#llx (%dx%d, NVN format %#x, level %u, layer %u) cannot be read "
                   "back: the replay starts without its content",
                   (unsigned long long)t->mem, (int)t->d.width, (int)t->d.height,
                   (unsigned)t->d.format, v->base_level, v->min_layer);
        return;
    }
    RecImage h;
    memset(&h, 0, sizeof h);
    h.t = *t;
    h.v = *v;
    h.r = *r;
    h.owned = owned ? 1 : 0;
    h.length = n;
    put2(RR_IMAGE, &h, sizeof h, texels, n);
    s->parts++;
    s->bytes += n;
    if (t->serial != s->last_serial) {
        s->images++;
        s->last_serial = t->serial;
    }
}

// Writes the starting state in the order a replay needs it: memory contents, global state, pools
// and then their maps, texture slots, samplers, and finally the image contents. at is the number
// of the last present before the capture.
static void preamble(uint64_t at)
{
    put_region(heap_base, heap_end(), 1);
    for (int i = 0; i < ldr_count(); i++) {
        const RtLoaded *m = ldr_module(i);
        uint64_t lo = (m->base + REC_PAGE - 1) / REC_PAGE * REC_PAGE;
        uint64_t hi = (m->base + m->size + REC_PAGE - 1) / REC_PAGE * REC_PAGE;
        put_region(lo, hi, 0);
    }
    int64_t state[2] = {nvn_depth_minus_w() ? 1 : 0, nvn_origin_upper_left() ? 1 : 0};
    put1(RR_NVN_STATE, state, sizeof state);

    size_t npools = 0, nmaps = 0, outside = 0, nslots = 0, nsamps = 0;
    plat_mutex_lock(&journal_lock);
    for (size_t i = 0; i < pools_n; i++) {
        const pool_t *p = &pools[i].p;
        put2(RR_POOL_INIT, &pools[i].obj, 8, p, sizeof *p);
        npools++;
        // Only heap pages are tracked by flush_memory, so pools with host storage or a range
        // beyond the heap are counted for the warning below.
        if (p->host || p->mem < heap_base || p->mem + p->size > heap_base + heap_size)
            outside++;
    }
    for (size_t i = 0; i < pools_n; i++)
        for (size_t off = 0; off < pools[i].maps_n; nmaps++) {
            int32_t count;
            memcpy(&count, pools[i].maps + off, 4);
            // Must match the entry size used in journal_pool_map, or the walk loses its place in
            // the stream.
            size_t len = 8 + (size_t)count * REC_MAP_REQUEST;
            put2(RR_POOL_MAP, &pools[i].obj, 8, pools[i].maps + off, len);
            off += len;
        }
    for (size_t id = 0; id < slots_cap; id++)
        if (slots[id].used) {
            uint32_t head[2] = {(uint32_t)id, (uint32_t)slots[id].has_view};
            // The literals 128 and 16 are the sizes of tex_t and view_t. d_texture_register writes
            // the same record kind with sizeof, so they must change together with those types.
            RecPart p[3] = {{head, 8}, {&slots[id].t, 128}, {&slots[id].v, 16}};
            put(RR_TEX_REG, p, 3);
            nslots++;
        }
    for (size_t id = 0; id < samps_cap; id++)
        if (samps[id].used) {
            uint32_t head[2] = {(uint32_t)id, 0};
            put2(RR_SAMP_REG, head, 8, &samps[id].s, sizeof(samp_par));
            nsamps++;
        }
    plat_mutex_unlock(&journal_lock);

    ImageSnap s;
    memset(&s, 0, sizeof s);
    vk_texture_snapshot(snap_image, &s);
    rt_log("rec: armed at present %llu: %zu pools (%zu maps), %zu texture slots, %zu samplers, "
           "%zu images in %zu parts (%.1f MiB) in the preamble",
           (unsigned long long)at, npools, nmaps, nslots, nsamps, s.images, s.parts,
           s.bytes / 1048576.0);
    if (s.unread)
        rt_log("rec: %zu image parts could not be read back (multisampled, packed depth-stencil "
               "or ASTC): a frame that reads them before writing them differs in the replay",
               s.unread);
    if (outside)
        rt_log("rec: %zu pools keep their bytes outside the guest heap: what the frame reads from "
               "them is not in the capture",
               outside);
}

// Under the exclusive recorder lock.
static void capture_start(int kind, uint64_t limit)
{
    capture_stop("replaced by a new capture");
    if (!rec_dir[0])
        return;
    // The capture begins with the next present. Started after present 99, a single-frame capture
    // has cur_first 100 and the folder name ends in frame-100.
    cur_first = __atomic_load_n(&presents_all, __ATOMIC_ACQUIRE) + 1;
    int len = snprintf(cur_dir, sizeof cur_dir, "%s/%s-%llu", rec_dir, kind_name(kind),
                       (unsigned long long)cur_first);
    if (len < 0 || (size_t)len >= sizeof cur_dir) {
        rt_log("rec: the capture folder under %s is too long: no capture", rec_dir);
        return;
    }
    plat_file_mkdir_p(cur_dir);
    char path[1100];
    snprintf(path, sizeof path, "%s/log.bin", cur_dir);
    // O_EXCL below refuses an existing file, so a log left by an earlier run with the same frame
    // number has to go first.
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        rt_log("rec: cannot create %s: no capture", path);
        return;
    }
    // Records carry these structs as raw bytes, so the header notes the size of each next to the
    // version.
    RecHeader h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, REC_MAGIC, 8);
    h.version = REC_VERSION;
    h.sz_pool = sizeof(pool_t);
    h.sz_tex = sizeof(tex_t);
    h.sz_view = sizeof(view_t);
    h.sz_samp = sizeof(samp_par);
    h.sz_prog = sizeof(prog_t);
    h.sz_copy = sizeof(NVNcopyRegion);
    h.heap_base = heap_base;
    h.heap_size = heap_size;
    // Work in flight writes its results back into guest memory from the completion thread; the
    // capture reads that memory for its preamble once it is done (and before it is armed, so
    // nothing the wait sets off is recorded ahead of the preamble), so that it holds no
    // half-written results.
    real->finish();

    // The header goes into the buffer before armed is set, all under log_lock, so no record can
    // get in ahead of it.
    plat_mutex_lock(&log_lock);
    log_f = fd;
    armed = 0;
    write_failed = 0;
    log_len = 0;
    log_off = 0;
    memcpy(log_buf, &h, sizeof h);
    log_len = sizeof h;
    cur_kind = kind;
    armed = 1;
    plat_mutex_unlock(&log_lock);
    presents = 0;
    frames_limit = limit;
    rt_log("rec: %s capture into %s", kind_name(kind), cur_dir);

    // From here on wrapped calls on other threads ask for the exclusive lock, which the current
    // thread holds until the preamble is complete. Their records therefore follow it.
    __atomic_store_n(&live, 1, __ATOMIC_RELEASE);
    vk_mem_capture_hold(1);
    nvn_hm_clear(&pin_sent, keep_value);
    // A new log knows no page contents yet; put_region sets the bits again as it writes the heap.
    memset(known_nz, 0, (known_pages + 7) / 8);
    run_lo = run_hi = 0;
    // Only the returned generation matters here, so the pages are ignored. It is taken before the
    // preamble reads memory, so a page written meanwhile is reported by the first flush rather
    // than missed.
    gen_since = vk_mem_record_pages(0, heap_base, heap_end(), ignore_page, NULL);
    preamble(cur_first - 1);
}

// Only under the log lock: the exit road may be taken from inside a wrapped call.
void rec_stop_capture(const char *reason)
{
    if (__atomic_load_n(&wrapped, __ATOMIC_ACQUIRE))
        capture_stop(reason);
}

static void at_exit(void)
{
    rec_stop_capture("the game ended");
}

// --- setup -------------------------------------------------------------------------------------

static void choose_root(void)
{
    char exe[1024];
    int has_dir = plat_exe_dir(exe, sizeof exe);
    const char *v = getenv("ZYQ_RECORD");
    int n;
    if (!v || !*v)
        n = has_dir ? snprintf(rec_dir, sizeof rec_dir, "%s/captures", exe)
                    : snprintf(rec_dir, sizeof rec_dir, "captures");
    else if (v[0] == '/' || v[0] == '\\' || !has_dir || v[1] == ':')
        n = snprintf(rec_dir, sizeof rec_dir, "%s", v);
    else
        n = snprintf(rec_dir, sizeof rec_dir, "%s/%s", exe, v);
    if (n < 0 || (size_t)n >= sizeof rec_dir) {
        rt_log("rec: the capture root %s is too long: captures are off", rec_dir);
        // An empty root is the off switch that capture_start and rec_menu_folder test.
        rec_dir[0] = 0;
    }
}

// Reads the settings for scripted captures once at setup. ZYQ_RECORD_FROM names the first frame to
// record, and since a capture starts after a present, 100 becomes arm_at 99.
static void read_keys(void)
{
    const char *from = getenv("ZYQ_RECORD_FROM");
    uint64_t n = from ? strtoull(from, NULL, 10) : 0;
    arm_at = n ? n - 1 : 0;
    const char *arm = getenv("ZYQ_RECORD_ARM_FILE");
    snprintf(arm_file, sizeof arm_file, "%s", arm ? arm : "");
    const char *frames = getenv("ZYQ_RECORD_FRAMES");
    script_frames = frames ? strtoull(frames, NULL, 10) : 0;
    const char *shots = getenv("ZYQ_RECORD_SHOTS");
    snprintf(shots_dir, sizeof shots_dir, "%s", shots ? shots : "");
    if (shots_dir[0])
        plat_file_mkdir_p(shots_dir);
}

// Runs once, under init_lock. wrapped is stored last with release order, so a thread that sees it
// set also sees the back end, the heap bounds and the buffers.
static void setup(const GfxBackend *b)
{
    choose_root();
    log_buf = (uint8_t *)malloc(LOG_BUF);
    if (!log_buf)
        rt_fatal("rec: out of memory for the log buffer");
    atexit(at_exit);
    real = b;
    RtGuestLayout g = mem_layout();
    heap_base = g.heap.base;
    heap_size = g.heap.size;
    known_pages = heap_size / REC_PAGE;
    known_nz = (uint8_t *)calloc((known_pages + 7) / 8 + 1, 1);
    if (!known_nz)
        rt_fatal("rec: out of memory for the page map");
    read_keys();
    rt_log("rec: %s back end; captures (F1 menu, Advanced tab: Capture frame, Record frames) go "
           "to %s",
           b->name, rec_dir);
    __atomic_store_n(&wrapped, 1, __ATOMIC_RELEASE);
}

// --- the wrapped operations --------------------------------------------------------------------

static int d_pool_init(pool_t *pool)
{
    int x = lock_enter();
    if (recording()) {
        flush_memory();
        uint64_t id = (uint64_t)(uintptr_t)pool;
        put2(RR_POOL_INIT, &id, 8, pool, sizeof *pool);
    }
    int ok = real->pool_init(pool);
    journal_pool_init(pool);
    lock_leave(x);
    return ok;
}

// The pool is recorded before the back end tears it down, together with the last memory written
// for it.
static void d_pool_fini(pool_t *pool)
{
    int x = lock_enter();
    if (recording()) {
        flush_memory();
        uint64_t id = (uint64_t)(uintptr_t)pool;
        put2(RR_POOL_FINI, &id, 8, pool, sizeof *pool);
    }
    real->pool_fini(pool);
    journal_pool_fini(pool);
    lock_leave(x);
}

static int d_pool_map_virtual(pool_t *pool, int n, const void *requests)
{
    int x = lock_enter();
    if (recording()) {
        uint64_t id = (uint64_t)(uintptr_t)pool;
        int32_t head[2] = {n, 0};
        // Laid out like a journal entry behind the pool id, so live calls and preamble entries
        // look the same in the log. A count of zero or less adds no request bytes.
        RecPart p[3] = {{&id, 8}, {head, 8}, {requests, n > 0 ? (size_t)n * REC_MAP_REQUEST : 0}};
        put(RR_POOL_MAP, p, 3);
    }
    int ok = real->pool_map_virtual(pool, n, requests);
    journal_pool_map(pool, n, requests);
    lock_leave(x);
    return ok;
}

static void d_texture_register(int id, const tex_t *t, const view_t *v)
{
    int x = lock_enter();
    if (recording()) {
        uint32_t head[2] = {(uint32_t)id, v ? 1u : 0u};
        // For a null v the part has null data, so put writes zeros and the record keeps one fixed
        // size; head[1] tells whether the view is real.
        RecPart p[3] = {{head, 8}, {t, sizeof *t}, {v, sizeof(view_t)}};
        put(RR_TEX_REG, p, 3);
    }
    real->texture_register(id, t, v);
    journal_texture(id, t, v);
    lock_leave(x);
}

static void d_sampler_register(int id, const samp_par *s)
{
    int x = lock_enter();
    if (recording()) {
        uint32_t head[2] = {(uint32_t)id, 0};
        put2(RR_SAMP_REG, head, 8, s, sizeof *s);
    }
    real->sampler_register(id, s);
    journal_sampler(id, s);
    lock_leave(x);
}

// Recorded first, while the contents of t are still as the caller passed them.
static void d_texture_release(const tex_t *t)
{
    int x = lock_enter();
    if (recording())
        put1(RR_TEX_REL, t, sizeof *t);
    real->texture_release(t);
    lock_leave(x);
}

static void d_program_release(const prog_t *p)
{
    int x = lock_enter();
    if (recording())
        put1(RR_PROG_REL, p, sizeof *p);
    real->program_release(p);
    lock_leave(x);
}

// Everything the submission refers to is written before RR_SUBMIT: changed memory, new pins, then
// the command blocks. A replay reading in order thus has them in place when it reaches the
// submission. With no handles only the head is written.
static void record_submit(const uint64_t *handles, int n)
{
    if (n > 0) {
        flush_memory();
        nvn_pins_each(pin_note, NULL);
        cmd_seen_n = 0;
        for (int i = 0; i < n; i++)
            cmd_walk(handles[i]);
        const char *trace = getenv("ZYQ_REC_TRACE");
        if (trace && *trace)
            rec_trace_submit("rec", handles, n);
    }
    uint32_t head[2] = {(uint32_t)n, 0};
    put2(RR_SUBMIT, head, 8, handles, n > 0 ? (size_t)n * 8 : 0);
}

static uint64_t d_submit(const uint64_t *handles, int n)
{
    int x = lock_enter();
    if (recording())
        record_submit(handles, n);
    uint64_t v = real->submit(handles, n);
    lock_leave(x);
    return v;
}

// Passed on without a record or a lock. Holding the exclusive lock through a wait would block
// every other wrapped call that needs it until the fence signals or the timeout ends.
static int d_fence_wait(uint64_t value, uint64_t timeout_ns)
{
    return real->fence_wait(value, timeout_ns);
}

static uint64_t d_fence_done(void)
{
    return real->fence_done();
}

static void write_info(const tex_t *t, uint64_t hash)
{
    char text[1024];
    int n = snprintf(text, sizeof text,
                     "kind: %s\nfirst frame: %llu\npicture: %dx%d, NVN format %#x\n"
                     "first picture hash: %016llx\nrecord version: %d\nbuild: %s\n"
                     "replay: zyq.exe --replay %s\n"
                     "live-%06llu.png is what the game presented; the replay writes "
                     "replay-<n>.png next to it.\n",
                     kind_name(cur_kind), (unsigned long long)cur_first, (int)t->d.width,
                     (int)t->d.height, (unsigned)t->d.format, (unsigned long long)hash,
                     (int)REC_VERSION, "zyq", cur_dir, 1ull);
    // snprintf returns the length it wanted, so a longer text is cut to the 1023 characters that
    // are in the buffer.
    size_t len = n < 0 ? 0 : (size_t)n >= sizeof text ? sizeof text - 1 : (size_t)n;
    char path[1100];
    snprintf(path, sizeof path, "%s/info.txt", cur_dir);
    plat_file_delete(path);
    if (!plat_file_write(path, text, len))
        rt_log("rec: cannot write %s", path);
}

// Runs under the exclusive lock after the real present. Writes the present record with the
// picture's hash, saves the first picture of the capture, and saves every picture if a shots
// folder is set. It ends the capture when the frame limit is reached.
static void record_present(const tex_t *t, const int *crop, uint64_t at_ns, uint64_t no)
{
    // What the CPU wrote since the last submission may be what the picture shows.
    flush_memory();
    uint8_t *px;
    RecPresent r;
    memset(&r, 0, sizeof r);
    // Reads through real rather than the wrapper, so the recorder's own readback is not logged and
    // does not try to take rec_lock a second time.
    size_t n = rec_picture(real, t, &px, &r.hash);
    presents++;
    r.t = *t;
    r.has_crop = crop != NULL;
    if (crop)
        memcpy(r.crop, crop, sizeof r.crop);
    r.at_ns = at_ns;
    r.present_no = no;
    put1(RR_PRESENT, &r, sizeof r);
    char path[1100];
    if (presents == 1) {
        write_info(t, r.hash);
        snprintf(path, sizeof path, "%s/live-%06llu.png", cur_dir, 1ull);
        rec_save_picture(path, t, px, n);
    }
    if (shots_dir[0]) {
        snprintf(path, sizeof path, "%s/p%06llu.png", shots_dir, (unsigned long long)presents);
        rec_save_picture(path, t, px, n);
    }
    free(px);
    // With a limit of 0 the capture goes on until it is stopped from the menu, by the exit handler
    // or by a write failure.
    if (frames_limit && presents >= frames_limit)
        capture_stop("its frames are recorded");
}

// Starts a capture at the scripted present or when the arm file appears. Needs the exclusive lock.
// A ZYQ_RECORD_FRAMES of 30 gives a clip of 30 frames; 0, 1 or unset gives a single frame.
static void auto_start(uint64_t no)
{
    int idle = !recording();
    int start = arm_at && no == arm_at && idle;
    if (!start && arm_file[0] && idle && plat_file_exists(arm_file)) {
        // Deleted before the capture starts so that one arm file triggers one capture.
        plat_file_delete(arm_file);
        rt_log("rec: %s found: capturing from the next frame", arm_file);
        start = 1;
    }
    if (start)
        capture_start(script_frames <= 1 ? 1 : 2, script_frames <= 1 ? 1 : script_frames);
}

// Exchanging the request for 0 makes it act once. A start request that arrives during a capture is
// dropped; a clip gets limit 0 and runs until it is stopped.
static void menu_take(void)
{
    int req = __atomic_exchange_n(&req_kind, 0, __ATOMIC_ACQ_REL);
    if (req == REC_MENU_STOP)
        capture_stop("stopped from the F1 menu");
    else if ((req == REC_MENU_FRAME || req == REC_MENU_CLIP) && !recording())
        capture_start(req, req == REC_MENU_FRAME ? 1 : 0);
}

static void d_present(const tex_t *t, const int *crop, uint64_t at_ns)
{
    int x = lock_enter();
    real->present(t, crop, at_ns);
    uint64_t no = __atomic_add_fetch(&presents_all, 1, __ATOMIC_ACQ_REL);
    // The common case: no capture, no request and nothing scripted for this present, so the shared
    // lock is enough and nothing more is done.
    if (!x && !__atomic_load_n(&req_kind, __ATOMIC_ACQUIRE) && no != arm_at && !arm_file[0]) {
        lock_leave(x);
        return;
    }
    // Starting a capture needs the exclusive lock, so the shared one is exchanged for it. Another
    // thread may get in between, which is why recording() is asked only afterwards.
    if (!x) {
        lock_leave(x);
        plat_mutex_lock(&rec_lock);
    }
    if (recording())
        record_present(t, crop, at_ns, no);
    plat_mutex_lock(&log_lock);
    // Finishes what fail_locked began. It has to come before auto_start and menu_take, or it could
    // clear live for a capture they have just started.
    if (write_failed) {
        write_failed = 0;
        __atomic_store_n(&live, 0, __ATOMIC_RELEASE);
        vk_mem_capture_hold(0);
    }
    plat_mutex_unlock(&log_lock);
    auto_start(no);
    menu_take();
    plat_mutex_unlock(&rec_lock);
}

static void d_finish(void)
{
    int x = lock_enter();
    if (recording())
        put1(RR_FINISH, NULL, 0);
    real->finish();
    lock_leave(x);
}

// Writes the transfer's parameters and, if src is given, the texels behind them. h.span is how
// many bytes the region covers with these row and image strides, and so how much of src is read.
// RR_READ passes null and records parameters only.
static void put_texels(uint32_t kind, const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                       const uint8_t *src, uint64_t row, uint64_t img)
{
    RecTexels h;
    memset(&h, 0, sizeof h);
    h.t = *t;
    if (v)
        h.v = *v;
    h.r = *r;
    h.row = row;
    h.img = img;
    h.span = vk_texture_texel_span(t, v, r, row, img);
    put2(kind, &h, sizeof h, src, src ? h.span : 0);
}

static void d_read_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                          uint64_t row, uint64_t img)
{
    int x = lock_enter();
    if (recording())
        put_texels(RR_READ, t, v, r, NULL, row, img);
    real->read_texels(t, v, r, dst, row, img);
    lock_leave(x);
}

static void d_write_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r,
                           const uint8_t *src, uint64_t row, uint64_t img)
{
    int x = lock_enter();
    if (recording())
        put_texels(RR_WRITE, t, v, r, src, row, img);
    real->write_texels(t, v, r, src, row, img);
    lock_leave(x);
}

// which is 0 for memory that was written and 1 for memory about to be read.
static void put_guest(uint32_t which, uint64_t addr, uint64_t size)
{
    uint64_t w[3] = {which, addr, size};
    put1(RR_GUEST, w, sizeof w);
}

static void d_guest_written(uint64_t addr, uint64_t size)
{
    int x = lock_enter();
    if (recording()) { // the bytes the note announces come before it
        flush_memory();
        put_guest(0, addr, size);
    }
    real->guest_written(addr, size);
    lock_leave(x);
}

static void d_guest_read(uint64_t addr, uint64_t size)
{
    int x = lock_enter();
    if (recording())
        put_guest(1, addr, size);
    real->guest_read(addr, size);
    lock_leave(x);
}

static void d_cpu_synced(uint64_t fence)
{
    int x = lock_enter();
    if (recording())
        put1(RR_CPU_SYNCED, &fence, sizeof fence);
    real->cpu_synced(fence);
    lock_leave(x);
}

// The entries are positional and must follow the field order of GfxBackend.
const GfxBackend rec_be = {
    "record",           d_pool_init,        d_pool_fini,       d_pool_map_virtual,
    d_texture_register, d_sampler_register, d_texture_release, d_program_release,
    d_submit,           d_fence_wait,       d_fence_done,      d_present,
    d_finish,           d_read_texels,      d_write_texels,    d_guest_written,
    d_guest_read,       d_cpu_synced,
};

// Only the first call adopts its back end. Later calls return the same wrapper and ignore b.
const GfxBackend *rec_wrap(const GfxBackend *b)
{
    plat_mutex_lock(&init_lock);
    if (!__atomic_load_n(&wrapped, __ATOMIC_ACQUIRE))
        setup(b);
    plat_mutex_unlock(&init_lock);
    return &rec_be;
}

// Gives back the wrapped back end for rec_be and returns any other pointer unchanged.
const GfxBackend *rec_unwrap(const GfxBackend *b)
{
    return b == &rec_be && real ? real : b;
}

// --- guest memory notes and menu hooks ---------------------------------------------------------

void rec_note_commit(uint64_t addr, uint64_t n)
{
    if (n && wrapped && recording())
        put_range(RR_COMMIT, addr, n);
}

void rec_note_decommit(uint64_t addr, uint64_t n)
{
    if (!n || !__atomic_load_n(&live, __ATOMIC_ACQUIRE))
        return;
    // The range is clipped to the pages the bitmap covers, with lo and hi both inclusive: one page
    // at heap_base gives 0 to 0. Clearing the bits marks the pages as zero in the record, so they
    // need a delta only once they hold data again.
    if (addr + n > heap_base && addr < heap_base + known_pages * REC_PAGE) {
        uint64_t lo = addr > heap_base ? (addr - heap_base) / REC_PAGE : 0;
        uint64_t hi = (addr + n - 1 - heap_base) / REC_PAGE;
        if (hi >= known_pages)
            hi = known_pages - 1;
        for (uint64_t i = lo; i <= hi; i++)
            nz_set(i, 0);
    }
    put_range(RR_DECOMMIT, addr, n);
}

// Returns the kind of the running capture, or 0 when nothing is being recorded.
int rec_menu_state(void)
{
    plat_mutex_lock(&log_lock);
    int k = log_f >= 0 && (armed & 1) ? cur_kind : 0;
    plat_mutex_unlock(&log_lock);
    return k;
}

// Only stores the request; d_present picks it up after the next present. A second request before
// that replaces the first.
void rec_menu_request(int kind)
{
    __atomic_store_n(&req_kind, kind, __ATOMIC_RELEASE);
}

// Returns 0 and leaves out untouched when captures are off or there is no room. A longer path is
// cut to cap.
int rec_menu_folder(char *out, size_t cap)
{
    if (!cap || !rec_dir[0])
        return 0;
    snprintf(out, cap, "%s", rec_dir);
    return 1;
}
