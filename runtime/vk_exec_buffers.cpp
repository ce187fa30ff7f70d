// Buffer descriptors of draws and dispatches: the uniform banks, the storage buffers and the
// support buffer. Translated shaders still read storage-buffer addresses and dispatch sizes from
// the console driver's constant bank 0, so the replay writes an equivalent bank itself. Guest
// ranges are bound in place when their offset meets the device's alignment, else through a
// transient copy (copied back at completion when the shader writes it).
#include <string.h>

#include "core/cfg.h"
#include "runtime/trace.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_usnap.h"

// Byte offsets inside constant bank 0. Each table holds 16 records of 16 bytes, which makes
// C0_TABLE 256. Compute's uniform table therefore ends at 0x310, where its storage table begins.
// The vertex table runs over C0_DIM (0x110 to 0x20f), which works only because each stage kind
// fills a bank of its own.
enum {
    C0_VS_SSBO = 0x110,
    C0_DIM = 0x200,
    C0_CS_UBO = 0x210,
    C0_CS_SSBO = 0x310,
    C0_FS_SSBO = 0x510,
    C0_FLOAT = 0x610,
    C0_BINST = 0x644,
    C0_TABLE = 256,
    ZERO_RANGE = 65536,
};

// Indexed by NVN stage. 0 marks a stage without a storage table, which c0_record_of tests for.
static const uint16_t ssbo_table[6] = {C0_VS_SSBO, C0_FS_SSBO, 0, 0, 0, C0_CS_SSBO};
static const uint32_t FLOAT_2047 = 0x44ffe000u;

// Only ever set here, by bind_transient. The cached banks go through stage_bytes instead and leave
// it alone.
int bind_volatile;

// The inputs a bank was built from, compared byte for byte.
typedef struct C0In {
    VkExecRange ssbo[16], ubo[16];
    uint32_t dim[3], binst;
} C0In;

// Constant bank 0 of one kind (vertex, fragment, compute) as last built in this command buffer.
typedef struct C0Cache {
    // Reuse has two levels: equal inputs skip the fill, and equal bytes after a fill still keep
    // the copy already staged. buf and off point into transient memory, so an entry must not
    // outlive the command buffer it was staged for.
    C0In in;
    uint8_t bank[BIND_C0_BYTES];
    VkBuffer buf;
    VkDeviceSize off;
    int valid;
} C0Cache;

typedef struct SupCache {
    uint8_t bytes[BIND_SUPPORT_BYTES];
    // Width, height and point size, in that order, as buf_support compares them.
    float in[3];
    VkBuffer buf;
    VkDeviceSize off;
    int valid;
} SupCache;

// Slot 0 is vertex, 1 fragment and 2 compute (NVN stage 5).
static C0Cache c0_cache[3];
static SupCache sup_cache;

static BindLimits lim;
static int lim_ready;

const BindLimits *bind_limits(void)
{
    if (!lim_ready) {
        const VkPhysicalDeviceLimits &l = vk_ctx()->props.limits;
        lim.ubo_max = l.maxUniformBufferRange;
        lim.ubo_align = l.minUniformBufferOffsetAlignment;
        lim.sbo_max = l.maxStorageBufferRange;
        lim.sbo_align = l.minStorageBufferOffsetAlignment;
        lim_ready = 1;
    }
    return &lim;
}

// Clearing the flags is enough, since the kept inputs and bytes are not looked at while valid is
// 0. The device limits stay.
void buffers_clear(void)
{
    for (C0Cache &c : c0_cache)
        c.valid = 0;
    sup_cache.valid = 0;
}

// One 16-byte record: the address in bytes 0 to 7, the low 32 bits of the size in 8 to 11, then
// zeros.
static void put_record(uint8_t *at, const VkExecRange &r)
{
    uint32_t size = (uint32_t)r.size;
    memcpy(at, &r.addr, 8);
    memcpy(at + 8, &size, 4);
    memset(at + 12, 0, 4);
}

void vk_c0_fill(uint8_t *bank, int stage, const VkExecRange *ssbo, const VkExecRange *ubo,
                const uint32_t *dispatch, uint32_t base_instance)
{
    memset(bank, 0, BIND_C0_BYTES);
    if (stage != 0 && stage != 1 && stage != 5)
        return;
    // Fragment record 3, for example, lands at 0x510 + 0x30 = 0x540.
    for (int i = 0; i < 16; i++)
        put_record(bank + ssbo_table[stage] + 16 * i, ssbo[i]);
    if (stage == 5) {
        memcpy(bank + C0_DIM, dispatch, 12);
        for (int i = 0; i < 16; i++)
            put_record(bank + C0_CS_UBO + 16 * i, ubo[i]);
        return;
    }
    memcpy(bank + C0_FLOAT, &FLOAT_2047, 4);
    memcpy(bank + C0_BINST, &base_instance, 4);
}

static void zero_range(VkDescriptorBufferInfo *out, uint64_t max)
{
    out->buffer = zero_buffer();
    out->offset = 0;
    // Never longer than the zero buffer or the device limit: a limit of 16384 gives 16384, a
    // larger one than 65536 gives 65536.
    out->range = max < (uint64_t)ZERO_RANGE ? max : (uint64_t)ZERO_RANGE;
}

// Puts bytes into transient memory, returning the copy.
static void *stage_bytes(VkExec *ex, const void *bytes, uint64_t n, VkDescriptorBufferInfo *out)
{
    void *dst = scratch(ex, n, &out->buffer, &out->offset);
    memcpy(dst, bytes, n);
    out->range = n;
    return dst;
}

// The same for a copy of guest data made for this build alone: the build refers to a copy that
// a later build would make again.
void *bind_transient(VkExec *ex, const void *bytes, uint64_t n, VkDescriptorBufferInfo *out)
{
    bind_volatile = 1;
    return stage_bytes(ex, bytes, n, out);
}

// A cached copy of bytes built from inputs: reused when the inputs or the bytes are unchanged.
static void cached_bytes(VkExec *ex, uint8_t *kept, const uint8_t *fresh, uint32_t n, VkBuffer *buf,
                         VkDeviceSize *off, int *valid, VkDescriptorBufferInfo *out)
{
    // Changed bytes go to new transient memory rather than over the old copy, because draws
    // already recorded in this command buffer still refer to that one.
    if (!*valid || memcmp(kept, fresh, n) != 0) {
        memcpy(kept, fresh, n);
        stage_bytes(ex, fresh, n, out);
        *buf = out->buffer;
        *off = out->offset;
        *valid = 1;
    }
    out->buffer = *buf;
    out->offset = *off;
    out->range = n;
}

// An indirect dispatch's bank: built anew, and left out of the cache, since the GPU writes the
// workgroup counts into it.
static int c0_force, c0_written;
static VkBuffer c0_written_buf;
static VkDeviceSize c0_written_off;

// Also drops an unread result of an earlier build, so bank_compute_written can only report the
// bank built after this call.
void bank_compute_rebuild(void)
{
    c0_force = 1;
    c0_written = 0;
}

int bank_compute_written(VkBuffer *buf, VkDeviceSize *off)
{
    if (!c0_written)
        return 0;
    // The result is handed out once; a second call without another forced build returns 0.
    c0_written = 0;
    *buf = c0_written_buf;
    *off = c0_written_off;
    return 1;
}

static void bank0(VkExec *ex, int s, VkDescriptorBufferInfo *out)
{
    C0Cache &c = c0_cache[s == 0 ? 0 : s == 1 ? 1 : 2];
    if (s == 5 && c0_force) {
        // The request is used up by the first compute bank built; vertex and fragment banks built
        // before it leave it pending.
        c0_force = 0;
        uint8_t bank[BIND_C0_BYTES];
        vk_c0_fill(bank, 5, ex->ssbo[5], ex->ubo[5], ex->c0_dim, 0);
        stage_bytes(ex, bank, BIND_C0_BYTES, out);
        // The compute copy cached earlier is given up too, so the next ordinary dispatch stages
        // its bank again.
        c.valid = 0;
        c0_written = 1;
        c0_written_buf = out->buffer;
        c0_written_off = out->offset;
        return;
    }
    // Starts from zero so that inputs the stage does not use (ubo and dim for graphics, binst for
    // compute) compare equal each time.
    C0In in = {};
    memcpy(in.ssbo, ex->ssbo[s], sizeof in.ssbo);
    if (s == 5) {
        memcpy(in.ubo, ex->ubo[5], sizeof in.ubo);
        memcpy(in.dim, ex->c0_dim, sizeof in.dim);
    } else {
        in.binst = ex->c0_binst;
    }
    if (c.valid && memcmp(&in, &c.in, sizeof in) == 0) {
        *out = {c.buf, c.off, BIND_C0_BYTES};
        return;
    }
    c.in = in;
    uint8_t bank[BIND_C0_BYTES];
    vk_c0_fill(bank, s, in.ssbo, in.ubo, in.dim, in.binst);
    cached_bytes(ex, c.bank, bank, BIND_C0_BYTES, &c.buf, &c.off, &c.valid, out);
}

static int fix_c0(void)
{
    static int v = -1;
    if (v < 0)
        v = cfg_bool("ZYQ_FIX_C0", 1);
    return v;
}

// cb 1: the stage's embedded constants behind its code.
static int embedded(VkExec *ex, int s, VkDescriptorBufferInfo *out)
{
    const uint8_t *ctl, *code;
    uint32_t len, o;
    if (!find_stage(ex->prog, s, &ctl, &code, &len))
        return 0;
    // The control section holds at 0x700 the offset of the constants within the code; they run
    // from there to the code's end. With a length of 0x900 and an offset of 0x800, 0x100 bytes are
    // bound. An offset at or past the end means there are none.
    memcpy(&o, ctl + 0x700, 4);
    if (o >= len)
        return 0;
    uint64_t guest = 0;
    // Finds the guest address of this stage's code by matching its control pointer. Without a
    // match guest stays 0 and the constants are copied below.
    for (uint32_t j = 0; j < ex->prog->nstage && j < 6; j++)
        if ((const uint8_t *)ex->prog->sd[j].control == ctl)
            guest = ex->prog->sd[j].data;
    if ((uint64_t)(uintptr_t)code != guest) {
        // A private copy of the code: its constants cannot be bound in place.
        uint64_t n = len - o < bind_limits()->ubo_max ? len - o : bind_limits()->ubo_max;
        bind_transient(ex, code + o, n, out);
        census_add(VK_MCLS_SCRATCH, VK_MUSE_UBO, n);
        return 1;
    }
    return bind_range(ex, guest + o, len - o, bind_limits()->ubo_align, bind_limits()->ubo_max,
                      VK_MUSE_UBO, 0, out);
}

// The cases are tried in order, and whatever none of them can bind ends at the zero buffer, so out
// is always filled. That includes bank 2, banks above 20, and bank 0 when ZYQ_FIX_C0 is off.
void buf_uniform(VkExec *ex, int s, const GfxShaderRes *, int cb, VkDescriptorBufferInfo *out)
{
    const BindLimits *l = bind_limits();
    if (cb == 0 && fix_c0()) {
        bank0(ex, s, out);
        return;
    }
    if (cb == 1 && embedded(ex, s, out))
        return;
    // Shader banks 3 to 20 are the guest's uniform slots 0 to 17.
    if (cb >= 3 && cb <= 20) {
        const VkExecRange &r = ex->ubo[s][cb - 3];
        if (s == 0 && cb == 4 && glow_bank4(ex, &r, out))
            return;
        // A size of 0 asks bind_range for everything up to the end of the backing memory. There is
        // no length to look up a snapshot with, so that step is left out.
        if (r.size == 0) {
            if (bind_range(ex, r.addr, 0, l->ubo_align, l->ubo_max, VK_MUSE_UBO, 0, out))
                return;
        } else {
            uint64_t n = r.size < l->ubo_max ? r.size : l->ubo_max;
            // A snapshot has priority over the guest memory itself, and is looked up with the
            // length already cut to the device limit.
            if (vk_usnap_find(r.addr, n, l->ubo_align, out)) {
                census_add(VK_MCLS_SCRATCH, VK_MUSE_UBO, n);
                return;
            }
            if (bind_range(ex, r.addr, r.size, l->ubo_align, l->ubo_max, VK_MUSE_UBO, 0, out))
                return;
        }
    }
    zero_range(out, l->ubo_max);
}

// handle counts 32-bit words, and only the first word of a record matches. Fragment handle 328 is
// byte 0x520, so record (0x520 - 0x510) / 16 = 1. Compute handle 132 is byte 0x210 and gives 16;
// handle 192 gives 31, the last uniform record.
int c0_record_of(int s, uint32_t handle)
{
    uint32_t b = 4 * handle;
    if (handle % 4 != 0)
        return -1;
    if (s == 5 && handle >= 132 && handle <= 195)
        return 16 + (int)((b - C0_CS_UBO) / 16);
    uint32_t t = s < 6 ? ssbo_table[s] : 0;
    if (t != 0 && b >= t && b < t + C0_TABLE)
        return (int)((b - t) / 16);
    return -1;
}

uint64_t ubo_ptr(VkExec *ex, int s, const GfxShaderRes *res)
{
    // The slot must be 3 to 20, which buf_storage checks before calling.
    const VkExecRange &r = ex->ubo[s][res->cbuf_slot - 3];
    // All 8 bytes of the pointer must lie in the bank: handle 2 needs a size of at least 16.
    if (r.addr == 0 || r.size < 4ull * res->handle + 8)
        return 0;
    uint64_t a = r.addr + 4ull * res->handle;
    // Notes hold bytes written to guest ranges under the current fence. They are searched before
    // memory, and notes of another fence are ignored.
    if (ex->notes && ex->notes_fence == ex->fence) {
        uint32_t n = ex->nnotes, k = n < (uint32_t)VK_EXEC_NOTES ? n : (uint32_t)VK_EXEC_NOTES;
        for (uint32_t i = 0; i < k; i++) {
            // The notes form a ring whose size must be a power of two for this mask. nnotes keeps
            // counting past it, so the walk goes from the newest entry back over at most
            // VK_EXEC_NOTES entries.
            const VkExecNote &e = ex->notes[(n - 1 - i) & (VK_EXEC_NOTES - 1)];
            if (e.hi <= a || e.lo >= a + 8)
                continue;
            if (e.lo <= a && e.hi >= a + 8) {
                uint64_t v;
                memcpy(&v, e.data + (a - e.lo), 8);
                return v;
            }
            break; // a partial overlap: older notes are hidden under it; memory decides
        }
    }
    VkMemSpan sp;
    if (!vk_mem_resolve(a, 8, &sp))
        return 0;
    uint64_t v;
    memcpy(&v, (const void *)(uintptr_t)a, 8);
    return v;
}

int bind_range(VkExec *ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use,
               int written, VkDescriptorBufferInfo *out)
{
    VkMemSpan sp;
    if (addr == 0 || !vk_mem_resolve(addr, 1, &sp))
        return 0;
    // A size of 0, or one beyond the backing memory, becomes what is available: 0x300 asked with
    // 0x200 available binds 0x200. Callers read the real length from out->range.
    uint64_t len = size && size < sp.avail ? size : sp.avail;
    if (len > max)
        len = max;
    if (len == 0)
        return 0;
    // What counts is the offset within the Vulkan buffer, not the guest address. The copy below is
    // taken while recording, so it shows the guest bytes as they are now.
    if (align > 1 && sp.offset % align != 0) {
        if (sp.alloc)
            return 0;
        void *copy = bind_transient(ex, (const void *)(uintptr_t)addr, len, out);
        if (written)
            scratch_copy_back(ex, copy, addr, len);
        vk_mem_count(sp.cls, VK_MUSE_CPU_READ, len);
        vk_mem_count(VK_MCLS_SCRATCH, use, len);
        census_add(sp.cls, VK_MUSE_CPU_READ, len);
        census_add(VK_MCLS_SCRATCH, use, len);
        return 1;
    }
    // A mirrored pool is bound through its mirror: the pool's own buffer is not kept current.
    if (vk_mirror_on && sp.pool)
        vk_mem_use(&sp, len);
    *out = {sp.buffer, sp.offset, len};
    vk_capture_note(addr, len);
    if (written) {
        vk_mem_gpu_wrote(&sp, len);
        // The shader changes this range, so a snapshot of it must no longer be found by
        // buf_uniform.
        vk_usnap_drop(addr, len);
    }
    vk_mem_count(sp.cls, use, len);
    census_add(sp.cls, use, len);
    if (sp.pool && (rt_trace & RT_TRACE_PERF))
        vk_mem_bound_note(sp.pool);
    return 1;
}

void buf_storage(VkExec *ex, int s, const GfxShaderRes *res, VkDescriptorBufferInfo *out)
{
    const BindLimits *l = bind_limits();
    int written = res->flags & 1;
    uint64_t addr = 0, size = 0;
    int use = VK_MUSE_SSBO;
    if (res->cbuf_slot >= 3 && res->cbuf_slot <= 20) {
        // A pointer read from a uniform bank comes without a size; size stays 0 and the range
        // reaches to the end of the backing memory.
        addr = ubo_ptr(ex, s, res);
    } else {
        int k = res->cbuf_slot == 0 ? c0_record_of(s, res->handle) : -1;
        if (k < 0) {
            warn_once(8,
                      "a storage buffer whose address is at c%d+%#x (stage %d) is not replayed: a "
                      "zero buffer is bound",
                      res->cbuf_slot, 4u * res->handle, s);
            zero_range(out, l->sbo_max);
            return;
        }
        // Records 16 to 31 occur for compute only and stand for its uniform table, hence the fixed
        // stage 5.
        const VkExecRange &r = k < 16 ? ex->ssbo[s][k] : ex->ubo[5][k - 16];
        use = k < 16 ? VK_MUSE_SSBO : VK_MUSE_UBO;
        addr = r.addr;
        size = r.size;
    }
    // Rounds the address down to sbuf_align, a power of two, and lengthens the range by the same
    // amount so its end stays put. With an alignment of 16, address 0x1014 and size 0x100 become
    // 0x1010 and 0x104. A size of 0 must stay 0, as it means the rest of the memory.
    uint32_t sa = vk_caps.sbuf_align;
    uint64_t d = sa ? addr & (sa - 1) : 0;
    if (size)
        size += d;
    if (bind_range(ex, addr - d, size, l->sbo_align, l->sbo_max, use, written, out)) {
        if (written)
            note_written(ex, addr - d, out->range);
        return;
    }
    // A null address gets the zero buffer without a warning.
    if (addr)
        warn_once(7, "storage buffer %#llx is not backed or not aligned: a zero buffer is bound",
                  (unsigned long long)addr);
    zero_range(out, l->sbo_max);
}

void support_size(const VkExec *ex, float *w, float *h)
{
    if (ex->in_pass && ex->has_vp) {
        *w = ex->vp[0][2];
        *h = ex->vp[0][3];
    } else {
        *w = (float)ex->pass_w;
        *h = (float)ex->pass_h;
    }
}

void buf_support(VkExec *ex, VkDescriptorBufferInfo *out)
{
    float in[3];
    support_size(ex, &in[0], &in[1]);
    in[2] = ex->point_size;
    if (sup_cache.valid && memcmp(in, sup_cache.in, sizeof in) == 0) {
        *out = {sup_cache.buf, sup_cache.off, BIND_SUPPORT_BYTES};
        return;
    }
    memcpy(sup_cache.in, in, sizeof in);
    uint8_t b[BIND_SUPPORT_BYTES] = {};
    // Two divided by each dimension, 1280 giving 0.0015625; a dimension that is not positive gives
    // 0 instead of a division by zero.
    float inv[2] = {in[0] > 0 ? 2.0f / in[0] : 0.0f, in[1] > 0 ? 2.0f / in[1] : 0.0f};
    memcpy(b + 144, inv, 8);
    memcpy(b + 160, in, 8);
    const float one = 1.0f;
    // Sets the first float of 73 consecutive 16-byte elements to 1; the last is at 192 + 16 * 72 =
    // 1344, below the point size at 1392.
    for (int i = 0; i < 73; i++)
        memcpy(b + 192 + 16 * i, &one, 4);
    float point = in[2] > 0 ? in[2] : 1.0f;
    memcpy(b + 1392, &point, 4);
    cached_bytes(ex, sup_cache.bytes, b, BIND_SUPPORT_BYTES, &sup_cache.buf, &sup_cache.off,
                 &sup_cache.valid, out);
}
