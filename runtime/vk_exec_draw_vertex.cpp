// Vertex streams and index data of draws: the 17 vertex-buffer bindings with their cache, the
// console's index formats and primitives turned into what Vulkan accepts (one-byte indices,
// quads, line loops, primitive restart), indexed and indirect indexed draws, and the quad split
// that draws small position-only quads as a finer grid of triangles.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_obj.h"
#include "runtime/trace.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"

// BINDINGS is the 16 guest vertex streams plus binding 16, which is bound to zero_buffer() with
// stride 0. SPLIT_MAX_INDICES keeps a split within 16 quads: 67 / 4 = 16, while 68 indices would
// make 17.
enum {
    BINDINGS = 17,
    ZERO_BYTES = 65536,
    PRIM_QUADS = 7,
    SPLIT_MAX_INDICES = 67,
    VA_FMT_RGB32F = 34,
    SPLIT_REJECT_LOG = 12,
    SPLIT_LOG = 8,
};

// Half-open guest address window: split_layout refuses a stream whose base is at or above LO and
// below HI.
static const uint64_t GPU_ONLY_LO = 0x8000000000ull, GPU_ONLY_HI = 0x9000000000ull;

uint64_t vbuf_serial;

// What the last full bind gave Vulkan (vb, vo, vsz, vstr), with the inputs it was derived from:
// the guest ranges vin, the memory generation vgen and the bind serial vserial. The other fields
// mean something only while valid is set. vin has 16 entries because binding 16 does not depend on
// guest state.
static struct {
    VkBuffer vb[BINDINGS];
    VkDeviceSize vo[BINDINGS], vsz[BINDINGS], vstr[BINDINGS];
    int vcls[BINDINGS];
    void *vpool[BINDINGS];
    VkExecRange vin[16];
    uint64_t vgen, vserial;
    int valid;
} vc;

// State of the quad split: the setting once read, the shader inspected last with its inputs, and
// the counters that limit the log.
static struct {
    int read, n;
    const GfxShader *checked;
    uint32_t inputs;
    int builtin;
    int rejects_logged, splits_logged;
} qs;

// --- conversions ---

uint32_t quad_list(uint32_t first, uint32_t count, uint32_t *out)
{
    // The division drops an incomplete last quad: 7 vertices from 10 give one quad, written as 10,
    // 11, 12, 10, 12, 13.
    uint32_t quads = count / 4;
    for (uint32_t k = 0; k < quads; k++) {
        uint32_t b = first + 4 * k;
        uint32_t *o = out + 6 * k;
        o[0] = b, o[1] = b + 1, o[2] = b + 2, o[3] = b, o[4] = b + 2, o[5] = b + 3;
    }
    return quads * 6;
}

uint32_t line_loop_list(uint32_t first, uint32_t count, uint32_t *out)
{
    for (uint32_t i = 0; i < count; i++)
        out[i] = first + i;
    // Repeating the first vertex closes the loop: 3 vertices from 5 give 5, 6, 7, 5. This slot is
    // written even when count is 0, so out needs room for count + 1 in every case.
    out[count] = first;
    return count + 1;
}

// Reads index i at its guest width; a width other than 1 or 2 is read as 4 bytes. memcpy keeps the
// read valid when the guest address is not aligned to the index size.
static uint32_t index_at(const void *indices, int bytes, uint32_t i)
{
    if (bytes == 1)
        return ((const uint8_t *)indices)[i];
    if (bytes == 2) {
        uint16_t v;
        memcpy(&v, (const uint8_t *)indices + 2 * (size_t)i, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, (const uint8_t *)indices + 4 * (size_t)i, 4);
    return v;
}

uint32_t quad_list_indexed(const void *indices, int bytes, uint32_t count, uint32_t *out)
{
    uint32_t quads = count / 4;
    for (uint32_t k = 0; k < quads; k++) {
        uint32_t i[4];
        for (int j = 0; j < 4; j++)
            i[j] = index_at(indices, bytes, 4 * k + (uint32_t)j);
        uint32_t *o = out + 6 * k;
        // Both triangles share the diagonal from corner 0 to corner 2 and keep the quad's winding:
        // indices 9, 8, 7, 6 become 9, 8, 7, 9, 7, 6.
        o[0] = i[0], o[1] = i[1], o[2] = i[2], o[3] = i[0], o[4] = i[2], o[5] = i[3];
    }
    return quads * 6;
}

void widen_indices(const uint8_t *in, uint32_t count, int restart, uint16_t *out)
{
    // Without restart 0xFF stays 0x00FF, the ordinary vertex 255. With restart it must become
    // 0xFFFF, the only value Vulkan treats as a restart for 16-bit indices.
    for (uint32_t i = 0; i < count; i++)
        out[i] = restart && in[i] == 0xFF ? 0xFFFF : in[i];
}

// Places the grid vertices by bilinear interpolation, row r running along v and column c along u.
// The corners go round the quad: p[0] at (0,0), p[1] at (1,0), p[2] at (1,1), p[3] at (0,1).
// vertices and indices point at this quad's own part of the output, and stride must be at least
// offset + 12.
void quad_grid(const float p[4][3], int n, uint32_t q, uint32_t stride, uint32_t offset,
               uint8_t *vertices, uint32_t *indices)
{
    uint32_t per = (uint32_t)((n + 1) * (n + 1));
    memset(vertices, 0, (size_t)per * stride);
    for (int r = 0; r <= n; r++) {
        for (int c = 0; c <= n; c++) {
            // At the four corners the weights are exactly 0 or 1, so the original corner positions
            // are kept unchanged.
            double u = (double)c / n, v = (double)r / n;
            float pos[3];
            for (int k = 0; k < 3; k++)
                pos[k] = (float)(p[0][k] * (1 - v) * (1 - u) + p[1][k] * (1 - v) * u +
                                 p[2][k] * v * u + p[3][k] * v * (1 - u));
            memcpy(vertices + (size_t)(r * (n + 1) + c) * stride + offset, pos, sizeof pos);
        }
    }
    uint32_t *o = indices;
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            // The index values count from the start of the whole vertex buffer, hence q * per.
            // With n = 2 there are 9 vertices per quad, so the first cell of quad 1 has a = 9 and
            // gives 9, 10, 13 and 9, 13, 12.
            uint32_t a = q * per + (uint32_t)(r * (n + 1) + c);
            uint32_t w = (uint32_t)n;
            *o++ = a, *o++ = a + 1, *o++ = a + w + 2;
            *o++ = a, *o++ = a + w + 2, *o++ = a + w + 1;
        }
    }
}

// --- vertex buffers ---

void vertex_cache_clear(void)
{
    vc.valid = 0;
}

// Compares the pipeline's strides with those last bound; needed only when strides are passed with
// the buffers.
static int strides_equal(const VkExec *ex)
{
    for (int i = 0; i < 16; i++)
        if (vc.vstr[i] != ex->pipe.vstream[i].stride)
            return 0;
    return 1;
}

// Avoids work at three levels: it returns at once when no input changed, reuses the resolved
// buffer of each unchanged stream, and records no command when the newly resolved bindings equal
// the bound ones.
void bind_vertex_buffers(VkExec *ex)
{
    int d = vk_pipeline_vertex_input_dynamic();
    uint64_t g = vk_mem_gen();
    int same_inputs = vc.valid && g == vc.vgen && vbuf_serial == vc.vserial;
    // With dynamic vertex input the strides are not part of this bind, so a changed stride alone
    // does not call for a new one.
    if (same_inputs && (d || strides_equal(ex)))
        return;
    VkBuffer vb[BINDINGS];
    VkDeviceSize vo[BINDINGS], vsz[BINDINGS], vstr[BINDINGS];
    int cls[BINDINGS] = {};
    void *pool[BINDINGS] = {};
    for (int i = 0; i < 16; i++) {
        vstr[i] = ex->pipe.vstream[i].stride;
        const VkExecRange r = ex->vbuf[i];
        // An earlier translation holds only for the same guest range in the same memory
        // generation; a new generation makes every stream resolve again.
        if (vc.valid && g == vc.vgen && r.addr == vc.vin[i].addr && r.size == vc.vin[i].size) {
            vb[i] = vc.vb[i], vo[i] = vc.vo[i], vsz[i] = vc.vsz[i];
            cls[i] = vc.vcls[i], pool[i] = vc.vpool[i];
            continue;
        }
        VkMemSpan sp;
        // Only the first byte has to be backed. The size is then cut to what is available there: a
        // range of 0x1000 bytes with 0x400 available binds 0x400, and a size of 0 takes all that
        // is available.
        if (r.addr && vk_mem_resolve(r.addr, 1, &sp)) {
            VkDeviceSize size = r.size && r.size < sp.avail ? r.size : sp.avail;
            if (vk_mirror_on && sp.pool)
                vk_mem_use(&sp, size);
            if (vk_capture_on)
                vk_capture_note(r.addr, size);
            vb[i] = sp.buffer, vo[i] = sp.offset, vsz[i] = size;
            cls[i] = sp.cls, pool[i] = sp.pool;
        } else {
            // A null or unbacked stream still needs a valid buffer. Its class stays 0, which keeps
            // it out of the usage counts below.
            vb[i] = zero_buffer(), vo[i] = 0, vsz[i] = ZERO_BYTES;
        }
    }
    vb[16] = zero_buffer(), vo[16] = 0, vsz[16] = ZERO_BYTES, vstr[16] = 0;
    int was_valid = vc.valid;
    // The keys are updated before the comparison, so that when the bindings turn out equal the
    // next draw can still take the early return at the top.
    vc.vserial = vbuf_serial;
    memcpy(vc.vcls, cls, sizeof cls);
    memcpy(vc.vpool, pool, sizeof pool);
    memcpy(vc.vin, ex->vbuf, sizeof vc.vin);
    vc.vgen = g;
    if (was_valid && !memcmp(vb, vc.vb, sizeof vb) && !memcmp(vo, vc.vo, sizeof vo) &&
        !memcmp(vsz, vc.vsz, sizeof vsz) && (d || !memcmp(vstr, vc.vstr, sizeof vstr)))
        return;
    rc_vkCmdBindVertexBuffers2(ex->cb, 0, BINDINGS, vb, vo, vsz, d ? nullptr : vstr);
    ex->recorded++;
    for (int i = 0; i < 16; i++) {
        if (!cls[i])
            continue;
        // Counted only when a bind is really recorded, not for draws served from the cache.
        vk_mem_count(cls[i], VK_MUSE_VB, vsz[i]);
        if ((rt_trace & RT_TRACE_PERF) && pool[i])
            vk_mem_bound_note(pool[i]);
    }
    memcpy(vc.vb, vb, sizeof vb);
    memcpy(vc.vo, vo, sizeof vo);
    memcpy(vc.vsz, vsz, sizeof vsz);
    memcpy(vc.vstr, vstr, sizeof vstr);
    vc.valid = 1;
}

// --- index data ---

void *index_room(VkExec *ex, VkDeviceSize bytes, int type)
{
    VkBuffer buf;
    VkDeviceSize off;
    void *room = scratch(ex, bytes, &buf, &off);
    rc_vkCmdBindIndexBuffer(ex->cb, buf, off, type ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    ex->recorded++;
    return room;
}

// Maps index types 0, 1 and 2 to 1, 2 and 4 bytes. Any other value also gives 4, so the callers
// reject unknown types first.
static int index_bytes(int itype)
{
    return itype == 0 ? 1 : itype == 1 ? 2 : 4;
}

int draw_restart(VkExec *ex, uint32_t prim, int bytes)
{
    if (!ex->prim_restart.enable)
        return 0;
    // Restart is reported only for strips and fans; for every other topology the flag stays 0 even
    // when the guest enabled it.
    VkPrimitiveTopology t = vk_pipeline_topology(prim);
    if (t != VK_PRIMITIVE_TOPOLOGY_LINE_STRIP && t != VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP &&
        t != VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN &&
        t != VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY &&
        t != VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY)
        return 0;
    // Vulkan has no settable restart index: it is always all ones at the index width. One-byte
    // indices are checked against 0xFF here and widen_indices then turns that into 0xFFFF.
    uint32_t ones = bytes == 1 ? 0xFF : bytes == 2 ? 0xFFFF : 0xFFFFFFFFu;
    if (ex->prim_restart.index != ones) {
        warn_once(WARN_RESTART,
                  "primitive restart index %#x with %d-byte indices is not replayed: strips drawn "
                  "without restart",
                  ex->prim_restart.index, bytes);
        return 0;
    }
    return 1;
}

// Indexed quads: converted to triangles on the CPU (or split); 0 when nothing is drawn.
static uint32_t quads_indexed(VkExec *ex, const p_draw_idx *p, const VkMemSpan &sp, int bytes,
                              uint32_t inst)
{
    if (sp.alloc) {
        warn_once(WARN_INDEX, "indexed quads with indices in device-local memory: draw skipped");
        return 0;
    }
    uint32_t count = (uint32_t)p->count;
    if (count < 4)
        return 0;
    uint32_t quads = count / 4;
    // The CPU reads count guest indices, and the converted list takes 24 bytes per quad, six
    // indices of 4 bytes.
    vk_mem_count(sp.cls, VK_MUSE_CPU_READ, (uint64_t)count * (uint64_t)bytes);
    vk_mem_count(VK_MCLS_SCRATCH, VK_MUSE_IB, 24ull * quads);
    // The guest address is used directly as a host pointer, which is why indices in device-local
    // memory were refused above.
    const void *src = (const void *)(uintptr_t)p->ibuf;
    // The limit also protects corners, which holds 16 quads of 4.
    if (count <= SPLIT_MAX_INDICES && quad_split_n()) {
        uint32_t corners[64];
        // The split fetches the vertices itself and draws with vertex offset 0, so the base vertex
        // is added here. Unsigned wrap handles a negative base: index 10 with base -4 gives 6.
        for (uint32_t i = 0; i < quads * 4; i++)
            corners[i] = index_at(src, bytes, i) + (uint32_t)p->base_vertex;
        // UINT32_MAX tells op_draw_idx that the split has already recorded the draw, so nothing
        // more may be recorded for it.
        if (quad_split(ex, corners, quads, inst, (uint32_t)p->base_instance))
            return UINT32_MAX;
    }
    // The list is 32-bit whatever the guest width, and the base vertex is left to the draw call.
    uint32_t *idx = (uint32_t *)index_room(ex, (VkDeviceSize)quads * 24, 1);
    return quad_list_indexed(src, bytes, count, idx);
}

void op_draw_idx(VkExec *ex, uint32_t, const void *payload)
{
    const p_draw_idx *p = (const p_draw_idx *)payload;
    // Set before prepare_draw, because the binding side reads the base instance from ex.
    ex->c0_binst = (uint32_t)p->base_instance;
    // The cast makes a negative type large, so one test rejects both ends.
    if ((uint32_t)p->itype > 2) {
        warn_once(WARN_INDEX, "index type %d is unknown: draw skipped", p->itype);
        return;
    }
    int bytes = index_bytes(p->itype);
    int restart = draw_restart(ex, (uint32_t)p->prim, bytes);
    if (p->count < 1)
        return;
    if (ex->xfb_active && !xfb_draw_allowed(p->prim, 1))
        return;
    if (!prepare_draw(ex, (uint32_t)p->prim, (uint32_t)p->count, restart))
        return;
    draw_counted();
    // Computed in 64 bits, since a large count times 4 would overflow 32. The count is at least 1
    // here.
    uint64_t len = (uint64_t)p->count * (uint64_t)bytes;
    VkMemSpan sp;
    if (!vk_mem_resolve(p->ibuf, len, &sp)) {
        warn_once(WARN_INDEX, "index buffer %#llx is not backed: draws with it are skipped",
                  (unsigned long long)p->ibuf);
        return;
    }
    uint32_t inst = p->instances > 1 ? (uint32_t)p->instances : 1;
    uint32_t n = (uint32_t)p->count;
    if (p->prim == PRIM_QUADS) {
        // From here n is the converted count, for example 12 for 8 guest indices, and index_room
        // has already bound the list.
        n = quads_indexed(ex, p, sp, bytes, inst);
        if (!n || n == UINT32_MAX)
            return;
    } else if (bytes == 1) {
        uint16_t *wide = (uint16_t *)index_room(ex, (VkDeviceSize)n * 2, 0);
        widen_indices((const uint8_t *)(uintptr_t)p->ibuf, n, restart, wide);
        vk_mem_count(sp.cls, VK_MUSE_CPU_READ, len);
        vk_mem_count(VK_MCLS_SCRATCH, VK_MUSE_IB, 2ull * n);
    } else {
        // Vulkan requires the index buffer offset to be a multiple of the index size.
        if (sp.offset % (VkDeviceSize)bytes) {
            warn_once(WARN_INDEX,
                      "index buffer %#llx is not aligned to its index size: draw "
                      "skipped",
                      (unsigned long long)p->ibuf);
            return;
        }
        if (vk_mirror_on && sp.pool)
            vk_mem_use(&sp, len);
        rc_vkCmdBindIndexBuffer(ex->cb, sp.buffer, sp.offset,
                                bytes == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        ex->recorded++;
        vk_mem_count(sp.cls, VK_MUSE_IB, len);
    }
    rc_vkCmdDrawIndexed(ex->cb, n, inst, 0, p->base_vertex, (uint32_t)p->base_instance);
    ex->recorded++;
}

// The arguments stay in GPU memory and the index count is not read here, so no index data is
// converted: only 16-bit and 32-bit indices are accepted, bound straight from guest memory.
void op_draw_idx_ind(VkExec *ex, uint32_t, const void *payload)
{
    const p_draw_idx_ind *p = (const p_draw_idx_ind *)payload;
    ex->c0_binst = 0;
    if (p->itype != 1 && p->itype != 2) {
        warn_once(WARN_INDEX, "indirect draw with index type %d: skipped", p->itype);
        return;
    }
    int bytes = index_bytes(p->itype);
    VkMemSpan args, ib;
    // 20 bytes is one VkDrawIndexedIndirectCommand, five 32-bit fields, whose offset Vulkan
    // requires to be a multiple of 4.
    if (!vk_mem_resolve(p->ind, 20, &args) || args.offset % 4) {
        warn_once(WARN_INDIRECT,
                  "indirect draw arguments at %#llx are not backed or not "
                  "aligned: draws skipped",
                  (unsigned long long)p->ind);
        return;
    }
    if (!vk_mem_resolve(p->ibuf, 1, &ib) || ib.offset % (VkDeviceSize)bytes) {
        warn_once(WARN_INDEX,
                  "index buffer %#llx is not backed or not aligned: indirect draws "
                  "skipped",
                  (unsigned long long)p->ibuf);
        return;
    }
    if (ex->xfb_active && !xfb_draw_allowed(p->prim, 1))
        return;
    int restart = draw_restart(ex, (uint32_t)p->prim, bytes);
    // The real count is unknown on the CPU, so the largest signed value is passed instead.
    if (!prepare_draw(ex, (uint32_t)p->prim, 0x7fffffff, restart))
        return;
    draw_counted();
    if (vk_mirror_on) {
        if (args.pool)
            vk_mem_use(&args, 20);
        // The range the draw will read is unknown too, so everything available from the index
        // address is marked as used.
        if (ib.pool)
            vk_mem_use(&ib, ib.avail);
    }
    rc_vkCmdBindIndexBuffer(ex->cb, ib.buffer, ib.offset,
                            bytes == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    rc_vkCmdDrawIndexedIndirect(ex->cb, args.buffer, args.offset, 1, 20);
    ex->recorded += 2;
    vk_mem_count(args.cls, VK_MUSE_IND, 20);
}

// --- the quad split ---

void quad_split_reread(void)
{
    qs.read = 0;
}

int quad_split_n(void)
{
    if (qs.read)
        return qs.n;
    qs.read = 1;
    const char *v = cfg_get("ZYQ_QUAD_SPLIT");
    long n = v ? strtol(v, nullptr, 10) : 0;
    // Values of 1 or less, and text that is not a number, turn the split off; larger ones are
    // capped, so 100 becomes 64.
    qs.n = n > 1 ? (int)(n < 64 ? n : 64) : 0;
    if (qs.n)
        rt_log("vk: ZYQ_QUAD_SPLIT=%d: small position-only quad draws are subdivided", qs.n);
    return qs.n;
}

// Returns 1 for the first SPLIT_REJECT_LOG refusals. All the reasons share this one counter, and
// each call uses up one place.
static int split_refused(void)
{
    return qs.rejects_logged++ < SPLIT_REJECT_LOG;
}

static unsigned long long prog_serial(const VkExec *ex)
{
    return ex->prog ? (unsigned long long)ex->prog->serial : 0ull;
}

// The vertex stream and layout of a split draw's positions; 0 with the reason logged.
static int split_layout(VkExec *ex, uint32_t quads, uint32_t *stream, uint32_t *stride,
                        uint32_t *offset, uint64_t *base)
{
    uint32_t va = ex->pipe.vattr[0];
    uint32_t fmt = (va >> VA_FMT) & 0xFF, s = va >> VA_STREAM;
    *offset = (va >> VA_OFFSET) & VA_OFFSET_MAX;
    if (fmt != VA_FMT_RGB32F || s >= 16) {
        if (split_refused())
            rt_log("vk: quad split skips %u quads of prog %llu: format %#x stream %u", quads,
                   prog_serial(ex), fmt, s);
        return 0;
    }
    // The shader's inputs are looked up only when draw_vs changes. Without a shader, builtin is
    // set to 1 so that the test below refuses the draw.
    if (qs.checked != draw_vs || !draw_vs) {
        qs.checked = draw_vs;
        qs.inputs = draw_vs ? gfx_shader_inputs(draw_vs, nullptr) : 0;
        qs.builtin = draw_vs ? gfx_shader_builtin_inputs(draw_vs) != 0 : 1;
    }
    // The grid vertices carry only an interpolated position, so the shader may read attribute 0
    // alone. Builtin inputs are refused as well, since the new vertices are numbered differently
    // from the guest's.
    if (qs.inputs != 1 || qs.builtin) {
        if (split_refused())
            rt_log("vk: quad split skips %u quads of prog %llu: inputs %#x%s", quads,
                   prog_serial(ex), qs.inputs, qs.builtin ? " with a builtin input" : "");
        return 0;
    }
    // A stream with a divisor advances per instance, so its data cannot be taken as quad corners.
    if (ex->pipe.vstream[s].divisor) {
        if (split_refused())
            rt_log("vk: quad split skips %u quads of prog %llu: stream %u has divisor %u", quads,
                   prog_serial(ex), s, ex->pipe.vstream[s].divisor);
        return 0;
    }
    *stream = s;
    *stride = ex->pipe.vstream[s].stride;
    *base = ex->vbuf[s].addr;
    // -1 stands for a null base and appears only in the log; the null test below does the
    // refusing.
    int gpu_only = *base ? (*base >= GPU_ONLY_LO && *base < GPU_ONLY_HI) : -1;
    // The 12 bytes of the position must fit inside one stride: offset 4 with stride 16 passes,
    // offset 8 does not.
    if (*stride < *offset + 12 || !*base || gpu_only == 1) {
        if (split_refused())
            rt_log("vk: quad split skips %u quads of prog %llu: stride %u offset %u base %#llx "
                   "gpu-only %d",
                   quads, prog_serial(ex), *stride, *offset, (unsigned long long)*base, gpu_only);
        return 0;
    }
    return 1;
}

int quad_split(VkExec *ex, const uint32_t *corners, uint32_t quads, uint32_t instances,
               uint32_t base_instance)
{
    int n = quad_split_n();
    if (instances != 1 || !n || quads < 1 || quads > 16)
        return 0;
    uint32_t stream, t, o;
    uint64_t base;
    if (!split_layout(ex, quads, &stream, &t, &o, &base))
        return 0;
    uint32_t m = 0;
    for (uint32_t i = 0; i < quads * 4; i++)
        m = corners[i] > m ? corners[i] : m;
    // The bytes needed from the stream's base to the end of the highest corner's position: offset
    // 0, stride 12 and highest corner 3 give 48.
    uint64_t s = (uint64_t)o + (uint64_t)t * m + 12;
    VkMemSpan sp;
    // All of those bytes must be backed, readable by the CPU and inside the bound range; a bound
    // size of 0 sets no limit.
    if (!vk_mem_resolve(base, s, &sp) || sp.alloc || sp.avail < s ||
        (ex->vbuf[stream].size && ex->vbuf[stream].size < s)) {
        if (split_refused())
            rt_log("vk: quad split skips %u quads of prog %llu: corners up to %#llx bytes past "
                   "%#llx are not in CPU-visible bound memory",
                   quads, prog_serial(ex), (unsigned long long)s, (unsigned long long)base);
        return 0;
    }
    // Sizes per quad: n = 4 gives 25 vertices and 96 indices, which is 32 triangles.
    uint32_t per = (uint32_t)((n + 1) * (n + 1)), cells = 6u * (uint32_t)(n * n);
    VkBuffer vbuf, ibuf;
    VkDeviceSize voff, ioff;
    // The new vertices keep the guest's stride and offset, so the vertex input already set for the
    // draw fits them unchanged.
    uint8_t *verts = (uint8_t *)scratch(ex, (VkDeviceSize)per * quads * t, &vbuf, &voff);
    uint32_t *idx = (uint32_t *)scratch(ex, (VkDeviceSize)cells * quads * 4, &ibuf, &ioff);
    const uint8_t *src = (const uint8_t *)(uintptr_t)base;
    for (uint32_t q = 0; q < quads; q++) {
        float p[4][3];
        for (int k = 0; k < 4; k++)
            memcpy(p[k], src + o + (uint64_t)t * corners[4 * q + (uint32_t)k], sizeof p[k]);
        quad_grid(p, n, q, t, o, verts + (size_t)q * per * t, idx + (size_t)q * cells);
    }
    VkDeviceSize vsize = (VkDeviceSize)per * quads * t, vstride = t;
    int d = vk_pipeline_vertex_input_dynamic();
    // Replaces just the position stream; the other bindings stay as they were.
    rc_vkCmdBindVertexBuffers2(ex->cb, stream, 1, &vbuf, &voff, &vsize, d ? nullptr : &vstride);
    rc_vkCmdBindIndexBuffer(ex->cb, ibuf, ioff, VK_INDEX_TYPE_UINT32);
    rc_vkCmdDrawIndexed(ex->cb, cells * quads, 1, 0, 0, base_instance);
    ex->recorded += 3;
    // The cache still describes the guest buffer on this stream, which is no longer bound. Without
    // clearing it, the next draw could skip its bind and read the grid vertices.
    vertex_cache_clear();
    if (qs.splits_logged++ < SPLIT_LOG)
        rt_log("vk: quad split: %u quads of prog %llu into %u triangles", quads, prog_serial(ex),
               cells * quads / 3);
    return 1;
}
