// The replay player: reads a capture record by record and makes the recorded back-end calls
// again on this process's back end. Guest memory lies at the same guest addresses here, so the
// deltas go where they were read; the identities of pools, command blocks and pinned texture
// copies were host addresses of the recording process, so the player makes its own objects and
// relocates every reference to them. A capture is outside input: each record is checked before
// it is played, and one that does not fit ends the replay with a message naming the file.
#include "core/replay_player.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kern.h"
#include "core/mem.h"
#include "core/mem_window.h"
#include "core/replay_log.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/replay.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_draw_internal.h"

namespace
{

// The most bytes one picture, texel transfer or outside pool may take: more is a damaged file.
constexpr uint64_t BYTES_MAX = 512ull << 20;
// Calls nested deeper than the Vulkan replay's walker takes end the process there, as do slot
// ids beyond the Vulkan back end's texture and sampler slots.
constexpr int CALLS_MAX = 8;
constexpr int32_t TEXTURE_IDS = 1 << 20, SAMPLER_IDS = 4096;
// Physical and virtual pools come in whole units of this size.
constexpr uint64_t POOL_GRANULE = 64 << 10;
// The longest wait between two presents the replay keeps: the recorded times come from another
// process's clock, so only their differences count, and a longer pause (below 10 frames a
// second) was the game loading or the recorder writing, not its frame pace.
constexpr uint64_t PACE_GAP_MAX = 100000000;
// The longest name of the replay's pictures beside the folder, with the partial file's suffix.
constexpr size_t PICTURE_NAME_MAX = sizeof "/replay-000000.png.part" - 1;

// A relocated command block: the recorded records with their references patched, and an OP_END
// behind them. It lives until the last submission that reached it has completed.
struct Block {
    uint64_t addr;
    std::vector<uint64_t> words;
    std::vector<Block *> reaches; // the copies its jumps and calls go to
    uint64_t fence;               // of the last submission that reached it; 0 while none has
    int calls;                    // the deepest nesting of calls the block starts
};

struct Player {
    ReplayLog log;
    std::string dir; // where the pictures go
    const GfxBackend *b;
    int vulkan;
    uint64_t heap_base, heap_hi;                        // the committed heap
    std::vector<std::pair<uint64_t, uint64_t>> modules; // committed module ranges
    std::vector<std::pair<uint64_t, uint64_t>> outside; // committed ranges left out
    std::unordered_map<uint64_t, pool_t *> pools;
    std::deque<pool_t> pool_store; // kept to the end: textures may still name a finalised pool
    std::deque<std::vector<uint8_t>> host_store;
    std::unordered_map<uint64_t, tex_t *> pins;
    std::deque<tex_t> pin_store;
    std::unordered_map<uint64_t, Block *> blocks;
    std::deque<Block> block_store;
    uint64_t stub[1];
    uint64_t last_fence, presents, differ, unwritten;
    uint64_t present_no;             // of the last present played
    uint64_t first_no, first_hash;   // what "info.txt" says of the first present, 0 for nothing
    uint64_t recorded_at, replay_at; // the last recorded present time, and the one given for it
    int warned_outside, warned_host, warned_guest, warned_target, warned_slot;
    char why[600];
};

__attribute__((format(printf, 2, 3))) int fail(Player *P, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(P->why, sizeof P->why, fmt, ap);
    va_end(ap);
    return 0;
}

template <typename T>
T field(const uint8_t *p, size_t off)
{
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

int in_heap(const Player *P, uint64_t addr, uint64_t n)
{
    uint64_t room = P->heap_hi - P->heap_base;
    return addr >= P->heap_base && n <= room && addr - P->heap_base <= room - n;
}

int in_ranges(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t addr, uint64_t n)
{
    for (const auto &r : ranges)
        if (addr >= r.first && n <= r.second && addr - r.first <= r.second - n)
            return 1;
    return 0;
}

// Guest memory this process holds for the capture: the heap and the modules' ranges.
int in_guest(const Player *P, uint64_t addr, uint64_t n)
{
    return in_heap(P, addr, n) || in_ranges(P->modules, addr, n);
}

// Guest memory an op's CPU-visible effect touches: the GPU window, or a pool in guest memory.
int guest_ok(const Player *P, uint64_t addr, uint64_t n)
{
    return nvn_in_gpu_window(addr) || (in_guest(P, addr, n) && nvn_pool_find(addr, n));
}

// A range in the GPU address window, which no CPU memory backs.
int in_window(uint64_t addr, uint64_t n)
{
    return nvn_in_gpu_window(addr) && n <= NVN_GPU_WINDOW_HI - addr;
}

// Where a texture's storage may lie: in guest memory the capture holds, or in the GPU window,
// where the back ends never read with the CPU. A record naming other storage is damaged.
int tex_fits(Player *P, const tex_t *t, const char *what)
{
    if (!t->mem)
        return 1;
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    uint64_t n = L.size ? L.size : 1;
    if (nvn_in_gpu_window(t->mem) ? in_window(t->mem, n) : in_guest(P, t->mem, n))
        return 1;
    return fail(P, "%s a texture at %#llx (%llu bytes) outside its guest memory", what,
                (unsigned long long)t->mem, (unsigned long long)n);
}

// A texture record's pool becomes the player's pool of that identity (0 for one it never saw).
void fix_tex(const Player *P, tex_t *t)
{
    auto it = P->pools.find(t->pool);
    t->pool = it == P->pools.end() ? 0 : (uint64_t)(uintptr_t)it->second;
}

// --- guest memory ----------------------------------------------------------------------------

int play_commit(Player *P, const uint8_t *p)
{
    uint64_t addr = field<uint64_t>(p, 0), n = field<uint64_t>(p, 8);
    RtGuestLayout g = mem_layout();
    if (!n)
        return 1;
    if (addr + n < addr)
        return fail(P, "commits a range that wraps around (%#llx, %llu bytes)",
                    (unsigned long long)addr, (unsigned long long)n);
    if (addr >= g.heap.base && addr + n <= g.heap.base + g.heap.size) {
        uint64_t need = (addr + n - g.heap.base + (2u << 20) - 1) & ~(uint64_t)((2u << 20) - 1);
        if (need > mem_heap_committed() && mem_set_heap_size(need, NULL) != MEM_OK)
            return fail(P, "cannot commit %llu bytes of guest heap", (unsigned long long)need);
        P->heap_hi = P->heap_base + mem_heap_committed();
        return 1;
    }
    if (addr >= MEM_MODULE_BASE && addr + n <= MEM_MODULE_BASE + MEM_MODULE_SIZE) {
        if (addr % REC_PAGE || n % REC_PAGE || !plat_mem_commit(addr, n))
            return fail(P, "cannot commit the module range at %#llx (%llu bytes)",
                        (unsigned long long)addr, (unsigned long long)n);
        P->modules.push_back({addr, n});
        return 1;
    }
    if (!P->warned_outside++)
        rt_log("replay: guest memory at %#llx (%llu bytes) lies outside the heap and the modules: "
               "left out",
               (unsigned long long)addr, (unsigned long long)n);
    P->outside.push_back({addr, n});
    return 1;
}

int play_delta(Player *P, const uint8_t *p, uint64_t size)
{
    uint64_t addr = field<uint64_t>(p, 0), n = field<uint64_t>(p, 8);
    if (n != size - 16)
        return fail(P, "holds a memory delta of %llu bytes in %llu", (unsigned long long)n,
                    (unsigned long long)(size - 16));
    if (addr % REC_PAGE || n % REC_PAGE)
        return fail(P, "holds a memory delta that is not whole pages (%#llx, %llu bytes)",
                    (unsigned long long)addr, (unsigned long long)n);
    if (in_guest(P, addr, n)) {
        memcpy((void *)(uintptr_t)addr, p + 16, n);
        return 1;
    }
    if (in_ranges(P->outside, addr, n))
        return 1;
    return fail(P, "writes guest memory at %#llx (%llu bytes) that it never committed",
                (unsigned long long)addr, (unsigned long long)n);
}

void play_decommit(Player *P, const uint8_t *p)
{
    uint64_t addr = field<uint64_t>(p, 0), n = field<uint64_t>(p, 8);
    if (in_guest(P, addr, n)) // the pages stay; what the game reads there again is zeros
        memset((void *)(uintptr_t)addr, 0, n);
}

// --- pools, textures, samplers -----------------------------------------------------------------

// Where a pool may lie, as the NVN front end places pools: a physical or a virtual pool comes in
// whole granules; a GPU-only one of them may have its address in the GPU window (a physical one
// keeping its storage in guest memory), any other pool lies in guest memory the capture holds.
int pool_fits(const Player *P, const pool_t *pool)
{
    int physical = pool->flags & NVN_POOL_PHYSICAL, virt = pool->flags & NVN_POOL_VIRTUAL;
    if (physical && virt)
        return 0;
    if ((physical || virt) && (!pool->size || pool->size % POOL_GRANULE))
        return 0;
    if (nvn_in_gpu_window(pool->mem))
        return (pool->flags & NVN_POOL_CPU_NO_ACCESS) && (physical || virt) &&
               in_window(pool->mem, pool->size) &&
               (virt ? !pool->game_mem : in_guest(P, pool->game_mem, pool->size));
    return !virt && (!pool->size || in_guest(P, pool->mem, pool->size));
}

int play_pool_init(Player *P, const uint8_t *p)
{
    uint64_t id = field<uint64_t>(p, 0);
    pool_t pool = field<pool_t>(p, 8);
    if (P->pools.count(id))
        return fail(P, "initialises pool %#llx again while it is live", (unsigned long long)id);
    if (!pool_fits(P, &pool) || (pool.host && pool.size > BYTES_MAX))
        return fail(P,
                    "holds pool %#llx at %#llx (%llu bytes, flags %#x), outside its guest memory",
                    (unsigned long long)id, (unsigned long long)pool.mem,
                    (unsigned long long)pool.size, pool.flags);
    if (pool.host) {
        if (!P->warned_host++)
            rt_log("replay: pool %#llx kept its bytes outside the guest heap: they start as zeros",
                   (unsigned long long)id);
        P->host_store.emplace_back(pool.size ? pool.size : 1, 0);
        pool.host = (uint64_t)(uintptr_t)P->host_store.back().data();
    }
    pool_t *mine = &P->pool_store.emplace_back();
    *mine = pool;
    P->pools[id] = mine;
    if (!P->b->pool_init(mine))
        rt_log("replay: the back end refused pool %#llx", (unsigned long long)id);
    nvn_pool_replay(mine, 1);
    return 1;
}

int play_pool_fini(Player *P, const uint8_t *p)
{
    uint64_t id = field<uint64_t>(p, 0);
    auto it = P->pools.find(id);
    if (it == P->pools.end())
        return fail(P, "finalises pool %#llx, which it never initialised", (unsigned long long)id);
    P->b->pool_fini(it->second);
    nvn_pool_replay(it->second, 0);
    P->pools.erase(it);
    return 1;
}

int play_pool_map(Player *P, const uint8_t *p, uint64_t size)
{
    uint64_t id = field<uint64_t>(p, 0);
    int32_t n = field<int32_t>(p, 8);
    uint64_t bytes = n > 0 ? (uint64_t)n * REC_MAP_REQUEST : 0;
    if (size != 16 + bytes)
        return fail(P, "maps %d requests into %llu bytes", n, (unsigned long long)size);
    auto it = P->pools.find(id);
    if (it == P->pools.end())
        return fail(P, "maps into pool %#llx, which it never initialised", (unsigned long long)id);
    // The requests name their physical pools by identity: the player's pools of those.
    std::vector<nvn_mapping_t> requests(bytes / REC_MAP_REQUEST + 1);
    memcpy(requests.data(), p + 16, bytes);
    for (size_t i = 0; i < bytes / REC_MAP_REQUEST; i++) {
        uint64_t physical = requests[i].physical_pool;
        auto phys = P->pools.find(physical);
        if (physical && phys == P->pools.end())
            return fail(P, "maps pool %#llx into pool %#llx, which is not live",
                        (unsigned long long)physical, (unsigned long long)id);
        if (physical)
            requests[i].physical_pool = (uint64_t)(uintptr_t)phys->second;
    }
    P->b->pool_map_virtual(it->second, n, requests.data());
    return 1;
}

// A registration the null back end took but the Vulkan back end's slots cannot hold.
int slot_skipped(Player *P, const char *what, int32_t id)
{
    if (!P->warned_slot++)
        rt_log("replay: %s slot %d lies beyond the back end's slots: skipped", what, id);
    return 1;
}

int play_tex_reg(Player *P, const uint8_t *p)
{
    int32_t id = field<int32_t>(p, 0);
    uint32_t has_view = field<uint32_t>(p, 4);
    tex_t t = field<tex_t>(p, 8);
    view_t v = field<view_t>(p, 136);
    if (id < 0 || has_view > 1)
        return fail(P, "registers texture slot %d (view %u)", id, has_view);
    if (id >= TEXTURE_IDS)
        return slot_skipped(P, "texture", id);
    if (!tex_fits(P, &t, "registers"))
        return 0;
    fix_tex(P, &t);
    P->b->texture_register(id, &t, has_view ? &v : NULL);
    return 1;
}

int play_samp_reg(Player *P, const uint8_t *p)
{
    int32_t id = field<int32_t>(p, 0);
    samp_par s = field<samp_par>(p, 8);
    if (id < 0)
        return fail(P, "registers sampler slot %d", id);
    if (id >= SAMPLER_IDS)
        return slot_skipped(P, "sampler", id);
    P->b->sampler_register(id, &s);
    return 1;
}

int play_tex_rel(Player *P, const uint8_t *p)
{
    tex_t t = field<tex_t>(p, 0);
    if (!tex_fits(P, &t, "releases"))
        return 0;
    fix_tex(P, &t);
    P->b->texture_release(&t);
    return 1;
}

void play_prog_rel(Player *P, const uint8_t *p)
{
    prog_t g = field<prog_t>(p, 0);
    P->b->program_release(&g);
}

int play_pin(Player *P, const uint8_t *p)
{
    uint64_t addr = field<uint64_t>(p, 0);
    if (field<uint64_t>(p, 8) != sizeof(tex_t))
        return fail(P, "pins a texture copy of %llu bytes",
                    (unsigned long long)field<uint64_t>(p, 8));
    tex_t t = field<tex_t>(p, 16);
    if (!tex_fits(P, &t, "pins"))
        return 0;
    auto it = P->pins.find(addr);
    tex_t *mine = it != P->pins.end() ? it->second : &P->pin_store.emplace_back();
    *mine = t;
    fix_tex(P, mine);
    P->pins[addr] = mine;
    return 1;
}

// --- command blocks --------------------------------------------------------------------------

// The smallest record of each op: its header and its fixed payload.
uint32_t op_min(uint32_t op)
{
    switch (op) {
    case OP_END:
    case OP_BEGIN:
        return 8;
    case OP_JUMP:
    case OP_CALL:
        return op_rec_size(sizeof(p_jump));
    case OP_SIGNAL_EVENT:
        return op_rec_size(sizeof(p_signal_event));
    case OP_REPORT_COUNTER:
        return op_rec_size(sizeof(p_report_counter));
    case OP_RESET_COUNTER:
        return op_rec_size(sizeof(p_reset_counter));
    case OP_COPY_B2B:
        return op_rec_size(sizeof(p_copy_b2b));
    case OP_UPDATE_UB:
        return op_rec_size(sizeof(p_update_ub));
    case OP_SET_RT:
        return op_rec_size(sizeof(p_set_rt));
    case OP_CLEAR_COLOR:
        return op_rec_size(sizeof(p_clear_color));
    case OP_CLEAR_DS:
        return op_rec_size(sizeof(p_clear_ds));
    case OP_VIEWPORTS:
        return op_rec_size(sizeof(p_viewports));
    case OP_SCISSOR:
        return op_rec_size(sizeof(p_scissor));
    case OP_DEPTH_RANGE:
        return op_rec_size(sizeof(p_depth_range));
    case OP_DEPTH_CLAMP:
    case OP_RENDER_ENABLE:
    case OP_RASTER_DISCARD:
    case OP_XFB_ACTIVE:
        return op_rec_size(sizeof(p_flag));
    case OP_XFB_BIND:
        return op_rec_size(sizeof(p_xfb_bind));
    case OP_PRIM_RESTART:
        return op_rec_size(sizeof(p_prim_restart));
    case OP_RENDER_COND:
        return op_rec_size(sizeof(p_render_cond));
    case OP_BIND_PROGRAM:
        return op_rec_size(sizeof(p_bind_program));
    case OP_BIND_STATE:
        return op_rec_size(sizeof(p_bind_state));
    // The binding records hold only their n entries (entries_fit checks n).
    case OP_BIND_VATTR:
        return op_rec_size(offsetof(p_bind_vattr, st));
    case OP_BIND_VSTREAM:
        return op_rec_size(offsetof(p_bind_vstream, st));
    case OP_BIND_VBUF:
        return op_rec_size(offsetof(p_bind_vbuf, r));
    case OP_BIND_UBO:
    case OP_BIND_SSBO:
        return op_rec_size(sizeof(p_bind_buf));
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG:
        return op_rec_size(offsetof(p_bind_handles, h));
    case OP_STENCIL:
        return op_rec_size(sizeof(p_stencil));
    case OP_POLY_OFFSET:
        return op_rec_size(sizeof(p_poly_offset));
    case OP_DRAW:
        return op_rec_size(sizeof(p_draw));
    case OP_DRAW_IDX:
        return op_rec_size(sizeof(p_draw_idx));
    case OP_DRAW_IDX_IND:
        return op_rec_size(sizeof(p_draw_idx_ind));
    case OP_DISPATCH:
        return op_rec_size(sizeof(p_dispatch));
    case OP_DISPATCH_IND:
        return op_rec_size(sizeof(p_dispatch_ind));
    case OP_CLEAR_BUF:
        return op_rec_size(sizeof(p_clear_buf));
    case OP_BARRIER:
        return op_rec_size(sizeof(p_barrier));
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL:
        return op_rec_size(sizeof(p_set_pool));
    case OP_COPY_B2T:
    case OP_COPY_T2B:
        return op_rec_size(sizeof(p_copy_b2t));
    case OP_COPY_STRIDE:
        return op_rec_size(sizeof(p_copy_stride));
    case OP_BLEND_COLOR:
        return op_rec_size(sizeof(p_blend_color));
    case OP_COPY_T2T:
        return op_rec_size(sizeof(p_copy_t2t));
    case OP_CLEAR_TEX:
        return op_rec_size(sizeof(p_clear_tex));
    case OP_ALPHA_REF:
        return op_rec_size(sizeof(p_alpha_ref));
    default:
        return UINT32_MAX;
    }
}

// Points a recorded texture reference at the player's copy of that pin.
int fix_pin(Player *P, uint8_t *rec, size_t off, uint64_t block)
{
    uint64_t v;
    memcpy(&v, rec + off, 8);
    if (!v)
        return 1;
    auto it = P->pins.find(v);
    if (it == P->pins.end())
        return fail(P, "command block %#llx names texture %#llx, of which it holds no copy",
                    (unsigned long long)block, (unsigned long long)v);
    v = (uint64_t)(uintptr_t)it->second;
    memcpy(rec + off, &v, 8);
    return 1;
}

// A jump or call reaches the player's copy of its target block; one the capture does not hold
// (it could not be read when recording) ends there. Targets are always copies made before the
// block, so the blocks never form a loop.
int fix_target(Player *P, uint8_t *rec, uint32_t op, Block *block)
{
    uint64_t v;
    memcpy(&v, rec + 8, 8);
    auto it = P->blocks.find(v);
    if (it != P->blocks.end()) {
        int calls = it->second->calls + (op == OP_CALL ? 1 : 0);
        if (calls > CALLS_MAX)
            return fail(P, "command block %#llx nests calls deeper than %d",
                        (unsigned long long)block->addr, CALLS_MAX);
        block->calls = calls > block->calls ? calls : block->calls;
        block->reaches.push_back(it->second);
    }
    if (it == P->blocks.end() && !P->warned_target++)
        rt_log("replay: command block %#llx reaches %#llx, which the capture does not hold: the "
               "stream ends there",
               (unsigned long long)block->addr, (unsigned long long)v);
    v = it == P->blocks.end() ? (uint64_t)(uintptr_t)P->stub
                              : (uint64_t)(uintptr_t)it->second->words.data();
    memcpy(rec + 8, &v, 8);
    return 1;
}

int guest_fail(Player *P, uint64_t block, uint32_t op, uint64_t addr, uint64_t n)
{
    return fail(P,
                "command block %#llx: op %u reaches guest memory at %#llx (%llu bytes) in no "
                "pool of the capture",
                (unsigned long long)block, op, (unsigned long long)addr, (unsigned long long)n);
}

// Checks one record of a block and patches its references; the ops the back ends carry out on
// the CPU must stay in guest memory the capture holds.
int fix_record(Player *P, uint8_t *rec, uint32_t op, uint32_t size, Block *b)
{
    const uint8_t *pl = rec + 8;
    uint64_t block = b->addr;
    switch (op) {
    case OP_JUMP:
    case OP_CALL:
        return fix_target(P, rec, op, b);
    case OP_SET_RT:
        for (int i = 0; i < 8; i++)
            if (!fix_pin(P, rec, 8 + offsetof(p_set_rt, color) + 8 * i, block))
                return 0;
        return fix_pin(P, rec, 8 + offsetof(p_set_rt, depth), block);
    case OP_COPY_B2T:
    case OP_COPY_T2B:
        return fix_pin(P, rec, 8 + offsetof(p_copy_b2t, tex), block);
    case OP_COPY_T2T:
        return fix_pin(P, rec, 8 + offsetof(p_copy_t2t, src), block) &&
               fix_pin(P, rec, 8 + offsetof(p_copy_t2t, dst), block);
    case OP_CLEAR_TEX:
        return fix_pin(P, rec, 8 + offsetof(p_clear_tex, tex), block);
    case OP_BIND_PROGRAM: { // programs are named by the game's objects in guest memory
        p_bind_program b = field<p_bind_program>(pl, 0);
        if (b.prog && !in_guest(P, b.prog, sizeof(prog_t)))
            return fail(P, "command block %#llx binds program %#llx outside its guest memory",
                        (unsigned long long)block, (unsigned long long)b.prog);
        return 1;
    }
    case OP_SIGNAL_EVENT: {
        p_signal_event e = field<p_signal_event>(pl, 0);
        if (e.val % 4 || !in_guest(P, e.val, 4))
            return guest_fail(P, block, op, e.val, 4);
        return 1;
    }
    case OP_REPORT_COUNTER: {
        p_report_counter c = field<p_report_counter>(pl, 0);
        return guest_ok(P, c.addr, 16) || guest_fail(P, block, op, c.addr, 16);
    }
    case OP_COPY_B2B: {
        p_copy_b2b c = field<p_copy_b2b>(pl, 0);
        if (!guest_ok(P, c.src, c.size ? c.size : 1))
            return guest_fail(P, block, op, c.src, c.size);
        return guest_ok(P, c.dst, c.size) || guest_fail(P, block, op, c.dst, c.size);
    }
    case OP_UPDATE_UB: {
        p_update_ub u = field<p_update_ub>(pl, 0);
        if (u.size > size - op_min(op))
            return fail(P, "command block %#llx: a uniform update of %llu bytes in a record of %u",
                        (unsigned long long)block, (unsigned long long)u.size, size);
        return guest_ok(P, u.dst, u.size) || guest_fail(P, block, op, u.dst, u.size);
    }
    case OP_CLEAR_BUF: {
        p_clear_buf c = field<p_clear_buf>(pl, 0);
        return guest_ok(P, c.addr, c.size) || guest_fail(P, block, op, c.addr, c.size);
    }
    default:
        return 1;
    }
}

// The n entries of a binding record lie inside its size bytes, n from 0 to what its type holds.
bool entries_fit(const uint8_t *rec, uint32_t op, uint32_t size)
{
    const uint8_t *pl = rec + 8;
    size_t at, each, most;
    int32_t n;
    switch (op) {
    case OP_BIND_VATTR:
        at = offsetof(p_bind_vattr, st), each = 4, most = 16;
        n = field<int32_t>(pl, offsetof(p_bind_vattr, n));
        break;
    case OP_BIND_VSTREAM:
        at = offsetof(p_bind_vstream, st), each = sizeof(vs_st), most = 16;
        n = field<int32_t>(pl, offsetof(p_bind_vstream, n));
        break;
    case OP_BIND_VBUF:
        at = offsetof(p_bind_vbuf, r), each = sizeof(NVNbufferRange), most = 16;
        n = field<int32_t>(pl, offsetof(p_bind_vbuf, n));
        break;
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG:
        at = offsetof(p_bind_handles, h), each = 8, most = 32;
        n = field<int32_t>(pl, offsetof(p_bind_handles, n));
        break;
    default:
        return true;
    }
    return n >= 0 && (size_t)n <= most && 8 + at + each * (size_t)n <= size;
}

int play_cmd(Player *P, const uint8_t *p, uint64_t size)
{
    uint64_t addr = field<uint64_t>(p, 0), n = field<uint64_t>(p, 8);
    if (n != size - 16 || !n || n % 8)
        return fail(P, "holds command block %#llx of %llu bytes in %llu", (unsigned long long)addr,
                    (unsigned long long)n, (unsigned long long)(size - 16));
    Block &b = P->block_store.emplace_back();
    b.addr = addr;
    b.fence = 0;
    b.calls = 0;
    b.words.assign(n / 8 + 1, 0); // and an OP_END behind the records
    memcpy(b.words.data(), p + 16, n);
    uint8_t *bytes = (uint8_t *)b.words.data();
    op_hdr end = {OP_END, 8};
    memcpy(bytes + n, &end, sizeof end);
    for (uint64_t off = 0; off < n;) {
        op_hdr h;
        memcpy(&h, bytes + off, sizeof h);
        if (h.op >= OP_COUNT_ || h.size < op_min(h.op) || h.size % 8 || h.size > n - off)
            return fail(P,
                        "command block %#llx: the record at byte %llu (op %u, %u bytes) does "
                        "not fit",
                        (unsigned long long)addr, (unsigned long long)off, h.op, h.size);
        if (!entries_fit(bytes + off, h.op, h.size))
            return fail(P,
                        "command block %#llx: the record at byte %llu (op %u, %u bytes) holds "
                        "more entries than its size",
                        (unsigned long long)addr, (unsigned long long)off, h.op, h.size);
        if (!fix_record(P, bytes + off, h.op, h.size, &b))
            return 0;
        off += h.size;
    }
    P->blocks[addr] = &b;
    return 1;
}

// Gives every block the submission reaches its fence, so that none is dropped while the back end
// may still read it; the blocks form no loop.
void mark_reached(std::vector<Block *> stack, uint64_t fence)
{
    while (!stack.empty()) {
        Block *b = stack.back();
        stack.pop_back();
        if (b->fence == fence)
            continue;
        b->fence = fence;
        stack.insert(stack.end(), b->reaches.begin(), b->reaches.end());
    }
}

// Drops the blocks, oldest first, whose last submissions have completed; every later submission
// writes the blocks it reaches again.
void blocks_retire(Player *P)
{
    uint64_t done = P->b->fence_done();
    while (!P->block_store.empty() && P->block_store.front().fence &&
           P->block_store.front().fence <= done) {
        Block *b = &P->block_store.front();
        auto it = P->blocks.find(b->addr);
        if (it != P->blocks.end() && it->second == b)
            P->blocks.erase(it);
        P->block_store.pop_front();
    }
}

int play_submit(Player *P, const uint8_t *p, uint64_t size)
{
    int32_t n = (int32_t)field<uint32_t>(p, 0);
    uint64_t want = 8 + (n > 0 ? (uint64_t)n * 8 : 0);
    if (size != want)
        return fail(P, "submits %d handles in %llu bytes", n, (unsigned long long)size);
    std::vector<uint64_t> handles(n > 0 ? (size_t)n : 1, 0);
    for (int i = 0; i < n; i++) {
        uint64_t h = field<uint64_t>(p, 8 + 8 * (size_t)i);
        auto it = P->blocks.find(h);
        if (it == P->blocks.end())
            return fail(P, "submits command block %#llx, which it does not hold",
                        (unsigned long long)h);
        handles[(size_t)i] = (uint64_t)(uintptr_t)it->second->words.data();
    }
    std::vector<Block *> roots;
    for (int i = 0; i < n; i++)
        roots.push_back(P->blocks[field<uint64_t>(p, 8 + 8 * (size_t)i)]);
    uint64_t v = P->b->submit(handles.data(), n);
    mark_reached(roots, v);
    P->last_fence = v;
    blocks_retire(P);
    return 1;
}

// --- texels and pictures -----------------------------------------------------------------------

int texels_fit(Player *P, const RecTexels *h, size_t *span)
{
    if (!tex_fits(P, &h->t, "transfers texels of"))
        return 0;
    *span = vk_texture_texel_span(&h->t, &h->v, &h->r, h->row, h->img);
    if (*span != h->span || !*span || *span > BYTES_MAX)
        return fail(P, "transfers a box of %llu bytes that spans %zu", (unsigned long long)h->span,
                    *span);
    return 1;
}

int play_read(Player *P, const uint8_t *p)
{
    RecTexels h = field<RecTexels>(p, 0);
    size_t span;
    if (!texels_fit(P, &h, &span))
        return 0;
    fix_tex(P, &h.t);
    std::vector<uint8_t> dst(span);
    P->b->read_texels(&h.t, &h.v, &h.r, dst.data(), h.row, h.img);
    return 1;
}

int play_write(Player *P, const uint8_t *p, uint64_t size)
{
    RecTexels h = field<RecTexels>(p, 0);
    size_t span;
    if (!texels_fit(P, &h, &span))
        return 0;
    if (size != sizeof h + span)
        return fail(P, "writes %zu texel bytes in %llu", span, (unsigned long long)size);
    fix_tex(P, &h.t);
    P->b->write_texels(&h.t, &h.v, &h.r, p + sizeof h, h.row, h.img);
    return 1;
}

int play_image(Player *P, const uint8_t *p, uint64_t size)
{
    RecImage h = field<RecImage>(p, 0);
    size_t span = vk_texture_texel_span(&h.t, &h.v, &h.r, 0, 0);
    if (h.length != size - sizeof h || h.length != span || !span)
        return fail(P, "holds an image of %llu bytes for a box of %zu",
                    (unsigned long long)h.length, span);
    if (!tex_fits(P, &h.t, "holds the image of"))
        return 0;
    if (!P->vulkan) // the null back end's textures hold nothing
        return 1;
    fix_tex(P, &h.t);
    if (!vk_texture_restore(&h.t, &h.v, &h.r, p + sizeof h, (int)h.owned))
        rt_log("replay: image %#llx (level %u, layer %u) could not be restored",
               (unsigned long long)h.t.mem, h.v.base_level, h.v.min_layer);
    return 1;
}

// The present time given to the back end for a recorded one: the recording process's clock
// means nothing here, so the first present is due now and each later one when the recorded
// difference (at most PACE_GAP_MAX, none for a time that went back) has passed since the one
// before. A recorded 0 asks for no wait and stays 0.
uint64_t paced(Player *P, uint64_t at)
{
    if (!at)
        return 0;
    uint64_t gap = at > P->recorded_at ? at - P->recorded_at : 0;
    P->replay_at =
        P->recorded_at ? P->replay_at + (gap < PACE_GAP_MAX ? gap : PACE_GAP_MAX) : kern_now_ns();
    P->recorded_at = at;
    return P->replay_at;
}

int play_present(Player *P, const uint8_t *p)
{
    RecPresent r = field<RecPresent>(p, 0);
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(r.t.d.format, &bw, &bh);
    if (bpb > 0 &&
        ((uint64_t)r.t.d.width + bw - 1) / bw * bpb * (((uint64_t)r.t.d.height + bh - 1) / bh) >
            BYTES_MAX)
        return fail(P, "presents a picture of %ux%u", r.t.d.width, r.t.d.height);
    // The recorder numbers every present of the process and records each one of the capture.
    if (!r.present_no || (P->presents && r.present_no != P->present_no + 1))
        return fail(P, "holds present %llu after present %llu", (unsigned long long)r.present_no,
                    (unsigned long long)P->present_no);
    if (!P->presents && P->first_no && (r.present_no != P->first_no || r.hash != P->first_hash))
        return fail(P,
                    "begins with present %llu (picture hash %016llx) where info.txt names present "
                    "%llu (%016llx)",
                    (unsigned long long)r.present_no, (unsigned long long)r.hash,
                    (unsigned long long)P->first_no, (unsigned long long)P->first_hash);
    if (!tex_fits(P, &r.t, "presents"))
        return 0;
    P->present_no = r.present_no;
    fix_tex(P, &r.t);
    P->b->present(&r.t, r.has_crop ? r.crop : NULL, paced(P, r.at_ns));
    uint8_t *px;
    uint64_t hash;
    size_t n = rec_picture(P->b, &r.t, &px, &hash);
    uint64_t no = ++P->presents;
    char name[64];
    snprintf(name, sizeof name, "/replay-%06llu.png", (unsigned long long)no);
    if (rec_save_picture((P->dir + name).c_str(), &r.t, px, n) < 0)
        P->unwritten++;
    free(px);
    if (hash == r.hash) {
        rt_log("replay: picture %llu (present %llu) matches: %016llx", (unsigned long long)no,
               (unsigned long long)r.present_no, (unsigned long long)hash);
    } else {
        P->differ++;
        rt_log("replay: picture %llu (present %llu) differs: %016llx, recorded %016llx",
               (unsigned long long)no, (unsigned long long)r.present_no, (unsigned long long)hash,
               (unsigned long long)r.hash);
    }
    return 1;
}

// --- the records -------------------------------------------------------------------------------

void play_guest(Player *P, const uint8_t *p)
{
    uint32_t which = field<uint32_t>(p, 0);
    uint64_t addr = field<uint64_t>(p, 8), n = field<uint64_t>(p, 16);
    if (which > 1 || !in_guest(P, addr, n)) {
        if (!P->warned_guest++)
            rt_log("replay: a guest range note at %#llx (%llu bytes) lies outside guest memory: "
                   "skipped",
                   (unsigned long long)addr, (unsigned long long)n);
        return;
    }
    if (which)
        P->b->guest_read(addr, n);
    else
        P->b->guest_written(addr, n);
}

// The payload size of each kind: exact, or at least that many bytes (min set).
struct KindSize {
    uint64_t bytes;
    int min;
};

KindSize kind_size(uint32_t kind)
{
    switch (kind) {
    case RR_DELTA:
        return {16, 1};
    case RR_DECOMMIT:
    case RR_COMMIT:
        return {16, 0};
    case RR_POOL_INIT:
    case RR_POOL_FINI:
        return {8 + sizeof(pool_t), 0};
    case RR_POOL_MAP:
        return {16, 1};
    case RR_TEX_REG:
        return {8 + sizeof(tex_t) + sizeof(view_t), 0};
    case RR_SAMP_REG:
        return {8 + sizeof(samp_par), 0};
    case RR_TEX_REL:
        return {sizeof(tex_t), 0};
    case RR_PROG_REL:
        return {sizeof(prog_t), 0};
    case RR_SUBMIT:
        return {8, 1};
    case RR_PRESENT:
        return {sizeof(RecPresent), 0};
    case RR_FINISH:
        return {0, 0};
    case RR_READ:
        return {sizeof(RecTexels), 0};
    case RR_WRITE:
        return {sizeof(RecTexels), 1};
    case RR_GUEST:
        return {24, 0};
    case RR_CPU_SYNCED:
        return {8, 0};
    case RR_CMD:
        return {16, 1};
    case RR_PIN:
        return {16 + sizeof(tex_t), 0};
    case RR_NVN_STATE:
        return {16, 0};
    case RR_IMAGE:
        return {sizeof(RecImage), 1};
    default:
        return {0, -1};
    }
}

int play(Player *P, const RecRecord *r, const uint8_t *p)
{
    KindSize k = kind_size(r->kind);
    if (k.min < 0)
        return fail(P, "is of no kind this build knows");
    if (r->pad)
        return fail(P, "has %#x in its header's padding", r->pad);
    if (k.min ? r->size < k.bytes : r->size != k.bytes)
        return fail(P, "holds %llu payload bytes where its kind has %s%llu",
                    (unsigned long long)r->size, k.min ? "at least " : "",
                    (unsigned long long)k.bytes);
    switch (r->kind) {
    case RR_DELTA:
        return play_delta(P, p, r->size);
    case RR_DECOMMIT:
        play_decommit(P, p);
        return 1;
    case RR_COMMIT:
        return play_commit(P, p);
    case RR_POOL_INIT:
        return play_pool_init(P, p);
    case RR_POOL_FINI:
        return play_pool_fini(P, p);
    case RR_POOL_MAP:
        return play_pool_map(P, p, r->size);
    case RR_TEX_REG:
        return play_tex_reg(P, p);
    case RR_SAMP_REG:
        return play_samp_reg(P, p);
    case RR_TEX_REL:
        return play_tex_rel(P, p);
    case RR_PROG_REL:
        play_prog_rel(P, p);
        return 1;
    case RR_SUBMIT:
        return play_submit(P, p, r->size);
    case RR_PRESENT:
        return play_present(P, p);
    case RR_FINISH:
        P->b->finish();
        return 1;
    case RR_READ:
        return play_read(P, p);
    case RR_WRITE:
        return play_write(P, p, r->size);
    case RR_GUEST:
        play_guest(P, p);
        return 1;
    case RR_CPU_SYNCED:
        // The recorded value was the recording process's; here the last submission's stands.
        P->b->fence_wait(P->last_fence, UINT64_MAX);
        P->b->cpu_synced(P->last_fence);
        return 1;
    case RR_CMD:
        return play_cmd(P, p, r->size);
    case RR_PIN:
        return play_pin(P, p);
    case RR_NVN_STATE:
        nvn_replay_state(field<int64_t>(p, 0) != 0, field<int64_t>(p, 8) != 0);
        return 1;
    default: // RR_IMAGE
        return play_image(P, p, r->size);
    }
}

int heap_fits(Player *P)
{
    mem_init();
    RtGuestLayout g = mem_layout();
    const RecHeader *h = &P->log.header;
    if (h->heap_base != g.heap.base || h->heap_size > g.heap.size)
        return fail(P,
                    "was recorded with the guest heap at %#llx (%llu bytes); this build has it "
                    "at %#llx (%llu bytes)",
                    (unsigned long long)h->heap_base, (unsigned long long)h->heap_size,
                    (unsigned long long)g.heap.base, (unsigned long long)g.heap.size);
    P->heap_base = g.heap.base;
    P->heap_hi = g.heap.base + mem_heap_committed();
    return 1;
}

void shut_down_vulkan(void)
{
    vk_pipeline_shutdown();
    vk_exec_draw_shutdown();
    vk_exec_xfer_shutdown();
    vk_backend_shutdown();
}

// The status of a replay that played its records, and the line that says why when it is not
// REPLAY_MATCHED.
int outcome(const Player *P, size_t records)
{
    const char *path = P->log.path;
    if (P->differ || P->unwritten) {
        rt_log("replay: %s: %llu pictures differ and %llu could not be written", path,
               (unsigned long long)P->differ, (unsigned long long)P->unwritten);
        return REPLAY_FAILED;
    }
    if (P->log.truncated) {
        rt_log("replay: %s ends inside a record after %zu whole records: the capture is "
               "incomplete (as a recording cut short by a failed write leaves it), played up to "
               "there",
               path, records);
        return REPLAY_INCOMPLETE;
    }
    if (!P->presents) {
        rt_log("replay: %s presents no picture: nothing was compared", path);
        return REPLAY_NO_PICTURE;
    }
    return REPLAY_MATCHED;
}

// What the capture's "info.txt" says of its first present, when the log is the "log.bin" of a
// folder that holds one: a capture that lost its first presents plays as a shorter one, and only
// this tells them apart.
void read_info(Player *P)
{
    const char *name = strrchr(P->log.path, '/');
    if (strcmp(name ? name + 1 : P->log.path, "log.bin") != 0)
        return;
    PlatFile f = plat_file_open((P->dir + "/info.txt").c_str());
    if (!f)
        return;
    char text[1024];
    int64_t n = plat_file_pread(f, text, sizeof text - 1, 0);
    plat_file_close(f);
    text[n > 0 ? n : 0] = 0;
    const char *frame = strstr(text, "\nfirst frame: "),
               *hash = strstr(text, "\nfirst picture hash: ");
    if (frame && hash) {
        P->first_no = strtoull(frame + strlen("\nfirst frame: "), NULL, 10);
        P->first_hash = strtoull(hash + strlen("\nfirst picture hash: "), NULL, 16);
    }
}

int play_all(Player *P)
{
    read_info(P);
    P->b = gfx_backend();
    P->vulkan = rec_unwrap(P->b) == &gfx_vulkan_backend;
    vk_exec_deterministic(1);
    rt_log("replay: playing %s on the %s back end", P->log.path, rec_unwrap(P->b)->name);
    RecRecord r;
    const uint8_t *p;
    size_t index = 0;
    int damaged = 0;
    for (size_t at = P->log.pos; replay_log_next(&P->log, &r, &p); at = P->log.pos, index++) {
        if (!play(P, &r, p)) {
            rt_log("replay: %s: record %zu (kind %u at byte %zu) %s; the replay stops here",
                   P->log.path, index, r.kind, at, P->why);
            damaged = 1;
            break;
        }
    }
    P->b->finish();
    if (P->vulkan) // threads of the back end must not outlive the device into the exit
        shut_down_vulkan();
    rt_log("replay: %zu records played, %llu pictures, %llu differ", index,
           (unsigned long long)P->presents, (unsigned long long)P->differ);
    return damaged ? REPLAY_FAILED : outcome(P, index);
}

} // namespace

int replay_main(const char *dir)
{
    Player *P = new Player();
    char err[1200];
    if (!replay_log_open(&P->log, dir, err, sizeof err)) {
        rt_log("%s", err);
        delete P;
        return REPLAY_FAILED;
    }
    P->dir = P->log.path;
    P->dir.erase(P->dir.find_last_of('/') == std::string::npos ? 0 : P->dir.find_last_of('/'));
    if (P->dir.empty())
        P->dir = ".";
    op_hdr end = {OP_END, 8};
    memcpy(P->stub, &end, sizeof end);
    int status = REPLAY_FAILED;
    if (P->dir.size() + PICTURE_NAME_MAX >= PATH_MAX)
        rt_log("replay: the folder %.300s... of %zu bytes is too long for the names of its "
               "pictures (%d bytes at most)",
               P->dir.c_str(), P->dir.size(), PATH_MAX - 1);
    else if (!heap_fits(P))
        rt_log("replay: %s %s", P->log.path, P->why);
    else
        status = play_all(P);
    replay_log_close(&P->log);
    delete P;
    return status;
}
