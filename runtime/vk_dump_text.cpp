// The frame dump's descriptions of draws and dispatches: the fixed-function state and vertex input
// of a draw, and a group of lines per bound resource (storage and uniform buffers, textures and
// images with their samplers), written into the pass log of runtime/vk_dump.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk_dump_internal.h"
#include "runtime/vk_usnap.h"

// Turns the replay state of a draw or dispatch into text appended to a growable DumpStr.
// dump_draw_text writes the header, fixed-function, blend and vertex lines in turn, then hands
// over to dump_binding_lines, which goes through the pipeline's bindings and picks a writer by
// resource kind. The bound addresses and handles come from per-stage slot arrays in VkExec,
// indexed by dump_stage_index and the binding's slot. dump_draw_signature hashes part of the same
// state into one number instead of text. Guest memory is read directly through its guest address,
// after vk_mem_resolve has accepted that address.
enum {
    NVN_FORMAT_RGB32F = 34,
    NVN_FORMAT_RG32F = 22,
    // Caps a uniform bank at 64 rows of 16 bytes, so at most its first 1024 bytes are printed; it
    // also sizes the stack array in ubo_lines.
    UBO_ROWS = 64,
    // The slot limits guard the lookups into the per-stage arrays of VkExec; a texture or image
    // slot at or past its limit reads as no handle.
    TEX_SLOTS = 128,
    IMG_SLOTS = 32,
    SSBO_SLOTS = 16,
};

// Half-open address range: vertex_lines does not read a vertex buffer that starts inside it.
static const uint64_t GPU_ONLY_LO = 0x8000000000ull, GPU_ONLY_HI = 0x9000000000ull;
// The 64-bit FNV-1a constants. mix folds in a whole 64-bit word per step, so a signature is not
// the plain FNV-1a hash of the same bytes.
static const uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;

// Formats twice: once into nothing to learn the length, then into the buffer once it is large
// enough. A formatting error in the first pass leaves the buffer as it was.
void dump_str_add(DumpStr *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    // The extra byte is for the terminator. Capacity starts at 256 and doubles: with n 250 and len
    // 10, 261 bytes are needed, so 256 becomes 512.
    if (b->n + (size_t)len + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->n + (size_t)len + 1)
            cap *= 2;
        char *grown = (char *)realloc(b->s, cap);
        if (!grown)
            rt_fatal("vk_dump: out of memory");
        b->s = grown;
        b->cap = cap;
    }
    // The measuring pass used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(b->s + b->n, b->cap - b->n, fmt, ap);
    va_end(ap);
    // n leaves out the terminator, so the next append overwrites it and the text stays one string.
    b->n += (size_t)len;
}

// Resets the fields as well as freeing the text, so the same DumpStr can be filled again from
// empty.
void dump_str_free(DumpStr *b)
{
    free(b->s);
    *b = DumpStr{};
}

// Extracts n bits starting at bit at: bits(0xA50, 4, 4) gives 5. n must stay below 32, since the
// mask shifts a 32-bit one; the widest field read here has 19 bits.
static uint32_t bits(uint64_t word, int at, int n)
{
    return (uint32_t)(word >> at) & ((1u << n) - 1);
}

// A count of 0 stands for a single element, so loops over a binding visit its base slot at least
// once.
static uint32_t count_of(const VkPipeBinding *b)
{
    return b->count ? b->count : 1;
}

// Maps a binding's stage to the first index of VkExec's slot arrays. Any value other than 0 and 4
// gets index 5, just as stage_name prints it as "cs".
int dump_stage_index(const VkPipeBinding *b)
{
    return b->stage == 0 ? 0 : b->stage == 4 ? 1 : 5;
}

static const char *stage_name(const VkPipeBinding *b)
{
    return b->stage == 0 ? "vs" : b->stage == 4 ? "fs" : "cs";
}

static int texel_buffer(const VkPipeBinding *b)
{
    return b->type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
           b->type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

// The texture or image handle of element i of a texture or image binding; 0 for none.
static uint64_t handle_of(const VkExec *ex, const VkPipeBinding *b, uint32_t i)
{
    const int s = dump_stage_index(b);
    // The sum is unsigned, so a negative slot becomes a huge number and fails the limit check
    // below instead of indexing before the array: -1 turns into 0xFFFFFFFF.
    const uint32_t slot = (uint32_t)b->res->slot + i;
    if (b->kind == GFX_RES_TEXTURE)
        return slot < TEX_SLOTS ? ex->tex[s][slot] : 0;
    return slot < IMG_SLOTS ? ex->img[s][slot] : 0;
}

static uint64_t mix(uint64_t h, uint64_t v)
{
    return (h ^ v) * FNV_PRIME;
}

static uint64_t mix_bytes(uint64_t h, const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * FNV_PRIME;
    return h;
}

// Hashes storage buffer addresses, texture and image handles, depth range, blend state, channel
// mask, colour word and alpha reference, in binding order. Shader hashes, vertex buffers, uniform
// contents and storage buffer sizes are not mixed in, so draws that differ only there share a
// signature.
uint64_t dump_draw_signature(const VkExec *ex, const VkPipeState *s, const VkPipeInfo *info)
{
    uint64_t h = FNV_BASIS;
    for (uint32_t k = 0; k < info->n_bindings; k++) {
        const VkPipeBinding *b = &info->bindings[k];
        if (!b->res)
            continue;
        if (b->kind == GFX_RES_STORAGE && b->res->slot >= 0 && b->res->slot < SSBO_SLOTS)
            h = mix(h, ex->ssbo[dump_stage_index(b)][b->res->slot].addr);
        else if (b->kind == GFX_RES_TEXTURE || b->kind == GFX_RES_IMAGE)
            for (uint32_t i = 0; i < count_of(b); i++)
                h = mix(h, handle_of(ex, b, i));
    }
    // Floats are hashed by their bytes, so values that compare equal but differ in bits, such as 0
    // and -0, give different signatures.
    h = mix_bytes(h, ex->depth_range, sizeof ex->depth_range);
    h = mix_bytes(h, s->blend, sizeof s->blend);
    h = mix(h, s->chmask);
    h = mix(h, s->color);
    return mix_bytes(h, &ex->alpha_ref, sizeof ex->alpha_ref);
}

// --- fixed-function state ---

static const char *blend_factor(uint32_t f)
{
    // The codes have gaps (19 is followed by 97), so the table is searched rather than indexed; a
    // code it does not list prints as "?".
    static const struct {
        uint32_t code;
        const char *name;
    } names[] = {
        {1, "zero"},           {2, "one"},          {3, "src_color"},       {4, "1-src_color"},
        {5, "src_alpha"},      {6, "1-src_alpha"},  {7, "dst_alpha"},       {8, "1-dst_alpha"},
        {9, "dst_color"},      {10, "1-dst_color"}, {11, "src_alpha_sat"},  {16, "src1_color"},
        {17, "1-src1_color"},  {18, "src1_alpha"},  {19, "1-src1_alpha"},   {97, "const_color"},
        {98, "1-const_color"}, {99, "const_alpha"}, {100, "1-const_alpha"},
    };
    for (const auto &n : names)
        if (n.code == f)
            return n.name;
    return "?";
}

// Codes outside 2 to 5 all print as "add", so unlike blend_factor an unknown code does not show up
// as "?".
static const char *blend_equation(uint32_t e)
{
    switch (e) {
    case 2:
        return "sub";
    case 3:
        return "rev_sub";
    case 4:
        return "min";
    case 5:
        return "max";
    default:
        return "add";
    }
}

static void fixed_lines(DumpStr *o, const VkExec *ex, const VkPipeState *s)
{
    // Only viewport 0 is printed. has_vp is set by a viewport op for any slot, so an op that
    // covers only later slots removes the "(unset)" mark while these four numbers stay zero.
    const float *vp = ex->vp[0];
    dump_str_add(
        o,
        "    fixed: depth range %g..%g, vp0 %g,%g %gx%g%s, minus_w %d clamp %d, depth test "
        "%d write %d func %d, offset en %#x factor %g units %g clamp %g\n",
        ex->depth_range[0], ex->depth_range[1], vp[0], vp[1], vp[2], vp[3],
        ex->has_vp ? "" : " (unset)", s->depth_minus_w, s->depth_clamp, bits(s->ds, DS_DT, 1),
        bits(s->ds, DS_DW, 1), bits(s->ds, DS_DF, 4), bits(s->poly, POLY_OFFSET_EN, 3),
        ex->poly_offset.factor, ex->poly_offset.units, ex->poly_offset.clamp);
    if (ex->has_scissor)
        dump_str_add(o, "    scissor %d,%d %dx%d\n", ex->scissor.x, ex->scissor.y, ex->scissor.w,
                     ex->scissor.h);
    else
        dump_str_add(o, "    scissor none\n");
}

static void blend_line(DumpStr *o, const VkExec *ex, const VkPipeState *s)
{
    dump_str_add(o, "    blend: chmask");
    // chmask packs four bits per target, so target 2 sits in bits 8 to 11. Targets without a
    // colour format are left out.
    for (int i = 0; i < 8; i++)
        if (s->color_fmt[i])
            dump_str_add(o, " t%d=%#x", i, bits(s->chmask, 4 * i, 4));
    dump_str_add(o, ", a2c %d, logic op %#x", s->ms.a2c, bits(s->color, COLOR_LOGIC_OP, 4));
    for (int i = 0; i < 8; i++) {
        const blend_st b = s->blend[i];
        // Blending is enabled by one bit per target, counted up from COLOR_BLEND_EN; a target
        // needs both that bit and a format to be listed.
        if (!s->color_fmt[i] || !bits(s->color, COLOR_BLEND_EN + i, 1))
            continue;
        dump_str_add(
            o, ", t%d blend %s/%s %s a %s/%s %s", i, blend_factor(bits(b, BLEND_SRC_RGB, 7)),
            blend_factor(bits(b, BLEND_DST_RGB, 7)), blend_equation(bits(b, BLEND_EQ_RGB, 3)),
            blend_factor(bits(b, BLEND_SRC_A, 7)), blend_factor(bits(b, BLEND_DST_A, 7)),
            blend_equation(bits(b, BLEND_EQ_A, 3)));
    }
    const uint32_t func = bits(s->color, COLOR_ALPHA_FUNC, 4);
    // Only the low three bits decide whether the test is on, so func 0 and func 8 both count as
    // off. A nonzero reference is still printed then, because it stays in the replay record.
    if (func & 7)
        dump_str_add(o, ", alpha test func %u ref %g", func, ex->alpha_ref);
    else if (ex->alpha_ref != 0)
        dump_str_add(o, ", alpha ref %g (test off)", ex->alpha_ref);
    dump_str_add(o, "\n");
}

// 1 with the n floats at addr when they lie in guest memory backed for the replay.
static int guest_floats(uint64_t addr, float *out, int n)
{
    VkMemSpan sp;
    // The guest address is used as a host pointer, so it must resolve before the copy. On failure
    // out is left untouched.
    if (!vk_mem_resolve(addr, 4ull * n, &sp))
        return 0;
    memcpy(out, (const void *)(uintptr_t)addr, 4ull * n);
    return 1;
}

// The first four vertices of a position attribute of three floats, from guest memory.
static void vertex_lines(DumpStr *o, const VkExec *ex, const VkPipeState *s)
{
    const va_st a0 = s->vattr[0], a1 = s->vattr[1];
    const uint32_t stream = bits(a0, VA_STREAM, 5);
    // The stream field has five bits and can reach 31, but only 16 streams exist, so it is checked
    // before it indexes the stream arrays.
    if (bits(a0, VA_FMT, 8) != NVN_FORMAT_RGB32F || stream >= 16)
        return;
    const VkExecRange &vb = ex->vbuf[stream];
    const uint64_t stride = s->vstream[stream].stride;
    if (!vb.addr || (vb.addr >= GPU_ONLY_LO && vb.addr < GPU_ONLY_HI) || !stride)
        return;
    // Attribute 1 is shown only when it is two floats from the same stream, because it is located
    // with that stream's buffer and stride.
    const int with_attr1 =
        bits(a1, VA_FMT, 8) == NVN_FORMAT_RG32F && bits(a1, VA_STREAM, 5) == stream;
    // These are the first four vertices of the bound buffer; the draw's own first vertex or index
    // is not applied.
    for (uint64_t v = 0; v < 4; v++) {
        const uint64_t at = bits(a0, VA_OFFSET, 19) + v * stride;
        float pos[3], attr1[2] = {0, 0};
        // Later vertices lie further on, so the first one that does not fit ends the loop. With
        // offset 12 and stride 32, vertex 2 starts at 76 and needs a buffer of at least 88 bytes.
        if (at + 12 > vb.size || !guest_floats(vb.addr + at, pos, 3))
            break;
        const uint64_t at1 = bits(a1, VA_OFFSET, 19) + v * stride;
        // attr1 stays 0 0 when it is not usable, lies past the buffer's end or cannot be read, so
        // zeros in the log need not be vertex data.
        if (with_attr1 && at1 + 8 <= vb.size && !guest_floats(vb.addr + at1, attr1, 2))
            attr1[0] = attr1[1] = 0;
        dump_str_add(o, "    vertex %d: pos %g %g %g attr1 %g %g\n", (int)v, pos[0], pos[1], pos[2],
                     attr1[0], attr1[1]);
    }
}

static void vertex_input(DumpStr *o, const VkExec *ex, const VkPipeState *s)
{
    dump_str_add(o, "    vertex input:");
    for (int i = 0; i < 16; i++) {
        const va_st a = s->vattr[i];
        // A format of 0 marks an attribute that is not in use.
        if (!bits(a, VA_FMT, 8))
            continue;
        const uint32_t stream = bits(a, VA_STREAM, 5);
        dump_str_add(o, " L%d fmt %#x stream %u off %u stride %u", i, bits(a, VA_FMT, 8), stream,
                     bits(a, VA_OFFSET, 19), stream < 16 ? s->vstream[stream].stride : 0);
    }
    dump_str_add(o, "\n");
    vertex_lines(o, ex, s);
}

// Appends to out without clearing it; the caller owns the buffer. Serial 0 is printed when no
// program is bound.
void dump_draw_text(DumpStr *out, const VkExec *ex, const VkPipeState *s, const VkPipeInfo *info)
{
    dump_str_add(out, "vs %016llx fs %016llx prog %llu prim %d\n",
                 (unsigned long long)dump_shader_hash(s->vs),
                 (unsigned long long)dump_shader_hash(s->fs),
                 (unsigned long long)(ex->prog ? ex->prog->serial : 0), s->prim);
    fixed_lines(out, ex, s);
    blend_line(out, ex, s);
    vertex_input(out, ex, s);
    dump_binding_lines(out, ex, info);
}

// --- bindings ---

static void ssbo_line(DumpStr *o, const VkExec *ex, const VkPipeBinding *b)
{
    const GfxShaderRes *r = b->res;
    // The handle counts 4-byte units into the constant bank: handle 20 prints as offset 0x50.
    dump_str_add(o, "    %s ssbo at c%d+%#x%s, bound:", stage_name(b), r->cbuf_slot, 4u * r->handle,
                 r->flags & 1 ? " written" : "");
    // Lists every bound slot of the stage, not just this binding's, so two storage bindings of one
    // stage print the same list.
    const VkExecRange *slots = ex->ssbo[dump_stage_index(b)];
    for (int i = 0; i < SSBO_SLOTS; i++)
        if (slots[i].addr)
            dump_str_add(o, " %d=%#llx+%#llx", i, (unsigned long long)slots[i].addr,
                         (unsigned long long)slots[i].size);
    dump_str_add(o, "\n");
}

// Uniform bank cb (3 to 20) as rows of four floats, from its submit-time snapshot when there is
// one, else from guest memory.
static void ubo_lines(DumpStr *o, const VkExec *ex, const VkPipeBinding *b, int cb)
{
    // Entry 0 holds bank 3. dump_binding_lines passes only banks 3 to 20, which keeps the index
    // within 0 to 17.
    const VkExecRange &r = ex->ubo[dump_stage_index(b)][cb - 3];
    dump_str_add(o, "    %s ubo c%d addr %#llx size %#llx", stage_name(b), cb,
                 (unsigned long long)r.addr, (unsigned long long)r.size);
    VkMemSpan sp;
    if (!r.addr || !vk_mem_resolve(r.addr, 1, &sp)) {
        dump_str_add(o, " (not mapped)\n");
        return;
    }
    // A size of zero, or one beyond the mapped span, is replaced by what the span has left.
    const uint64_t size = r.size && r.size < sp.avail ? r.size : sp.avail;
    // Only whole rows count: 304 bytes give 19 rows, while 4096 bytes would give 256 and are
    // capped at 64.
    const uint64_t rows = size / 16 < (uint64_t)UBO_ROWS ? size / 16 : (uint64_t)UBO_ROWS;
    float v[UBO_ROWS * 4];
    // The snapshot comes first because the guest may have rewritten the bank since submission.
    // Below 16 bytes there are no rows, so the snapshot is not asked and the copy moves nothing.
    if (size < 16 || !vk_usnap_read(r.addr, rows * 16, v))
        memcpy(v, (const void *)(uintptr_t)r.addr, rows * 16);
    // Every fourth row starts a new text line.
    for (uint64_t i = 0; i < rows; i++)
        dump_str_add(o, "%s[%llu] %g %g %g %g", i % 4 ? " " : "\n      ", (unsigned long long)i,
                     v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]);
    dump_str_add(o, "\n");
}

static const char *declared_base(uint32_t type)
{
    static const char *const names[] = {"?", "1D", "buffer", "2D", "3D", "cube"};
    // The low byte is the base shape; the bits above it are flags that texture_element prints as
    // suffixes.
    const uint32_t base = type & 0xFF;
    return base < 6 ? names[base] : "?";
}

static const char *view_type_name(VkImageViewType t)
{
    // In the order of the VkImageViewType values 0 to 6; the unsigned cast below also turns
    // negative values into "?".
    static const char *const names[] = {"1D",      "2D",      "3D",       "cube",
                                        "1DArray", "2DArray", "cubeArray"};
    return (uint32_t)t < 7 ? names[t] : "?";
}

static const char *min_filter(uint32_t f)
{
    static const char *const names[] = {"N", "L", "N_mipN", "L_mipN", "N_mipL", "L_mipL"};
    return f < 6 ? names[f] : "?";
}

static const char *wrap_name(uint32_t w)
{
    static const char *const names[] = {"clamp",
                                        "repeat",
                                        "mirror_clamp",
                                        "mirror_clamp_edge",
                                        "mirror_clamp_border",
                                        "clamp_border",
                                        "mirrored_repeat",
                                        "clamp_edge"};
    return w < 8 ? names[w] : "?";
}

static void sampler_text(DumpStr *o, const VkPipeBinding *b, uint64_t h)
{
    if (b->res->separate) {
        dump_str_add(o, " | separate sampler (not replayed: default sampler)");
        return;
    }
    // A handle holds the sampler id from bit 20 up and the texture id in the low 20 bits: 0x300012
    // is sampler 3 with texture 18.
    const int sid = (int)(h >> 20);
    samp_par p;
    if (!vk_sampler_params(sid, &p)) {
        dump_str_add(o, " | samp %d empty (default sampler)", sid);
        return;
    }
    const uint32_t m = p.minf;
    // Splits the combined filter code into Vulkan's two settings: odd codes filter linearly within
    // a level, codes below 2 use no mips, 2 and 3 take the nearest level, and 4 and up blend
    // levels. Code 3 thus prints min L, mip N.
    dump_str_add(o,
                 " | samp %d: mag %s min %s (vk min %s mip %s) wrap %s/%s/%s aniso %g lod %g..%g "
                 "bias %g%s",
                 sid, p.magf == 1 ? "L" : "N", min_filter(m),
                 m == 1 || m == 3 || m == 5 ? "L" : "N",
                 m < 2   ? "none"
                 : m < 4 ? "N"
                         : "L",
                 wrap_name(p.ws), wrap_name(p.wt), wrap_name(p.wr), p.aniso, p.lod_min, p.lod_max,
                 p.lod_bias, p.cmp_mode ? " compare" : "");
}

static void image_text(DumpStr *o, int id, const VkTexImage *img, const view_t &v, int has_view)
{
    char fbuf[16];
    dump_str_add(o, "tex %d %s(%d) %ux%ux%u levels %u layers %u image %s", id,
                 dump_fmt_name(img->format, fbuf, sizeof fbuf), (int)img->format, img->width,
                 img->height, img->depth, img->levels, img->layers, view_type_name(img->view_type));
    // A view property is printed only when the view sets it, so a missing one means no override.
    // Levels and layers read as first+count: 2+3 covers levels 2, 3 and 4.
    if (has_view && v.set_format)
        dump_str_add(o, " view-nvn-fmt %#x", (unsigned)v.format);
    if (has_view && v.set_levels)
        dump_str_add(o, " view-levels %u+%u", v.base_level, v.nlevels);
    if (has_view && v.set_layers)
        dump_str_add(o, " view-layers %u+%u", v.min_layer, v.nlayers);
}

static void texture_element(DumpStr *o, const VkExec *ex, const VkPipeBinding *b, uint32_t i)
{
    const GfxShaderRes *r = b->res;
    const int image = b->kind == GFX_RES_IMAGE;
    // The declared type joins base and flags: 0x503 prints as "2DArrayShadow".
    dump_str_add(o, "    %s %s slot %d decl %s%s%s%s%s: ", stage_name(b), image ? "img" : "tex",
                 r->slot + (int)i, declared_base(r->type), r->type & 0x100 ? "Array" : "",
                 r->type & 0x200 ? "MS" : "", r->type & 0x400 ? "Shadow" : "",
                 image && (r->flags & 4) ? " store" : "");
    const uint64_t h = handle_of(ex, b, i);
    if (!h) {
        dump_str_add(o, "no handle (dummy)\n");
        return;
    }
    const int id = (int)(h & 0xFFFFF);
    view_t v = {};
    int has_view = 0;
    const VkTexImage *img = vk_texture_by_id(id, &v, &has_view);
    if (!img) {
        dump_str_add(o, "tex %d unresolved (dummy)\n", id);
        return;
    }
    image_text(o, id, img, v, has_view);
    // Storage images are used without a sampler, so only textures decode the handle's sampler
    // part.
    if (!image)
        sampler_text(o, b, h);
    uint32_t uploads = 0;
    int last_check = 0, written = 0;
    vk_texture_debug(img, &uploads, &last_check, &written);
    dump_str_add(o,
                 " | addr %#llx mirrored %d gpu_owned %d bound %d uploads %u last-check %d "
                 "written-since %d",
                 (unsigned long long)img->addr, img->mirrored, img->gpu_owned, img->bound, uploads,
                 last_check, written);
    uint8_t slot[4] = {0, 0, 0, 0};
    vk_texture_slot_swz(id, slot);
    dump_str_add(o, " | swz image %u%u%u%u slot %u%u%u%u", img->swz[0], img->swz[1], img->swz[2],
                 img->swz[3], slot[0], slot[1], slot[2], slot[3]);
    if (has_view && v.set_swizzle)
        dump_str_add(o, " view %u%u%u%u", v.swz[0], v.swz[1], v.swz[2], v.swz[3]);
    dump_str_add(o, "\n");
    // Reached only by elements that resolved to an image; those without a handle or texture
    // returned earlier and queue nothing.
    dump_queue_image(img, id, image);
}

void dump_binding_lines(DumpStr *out, const VkExec *ex, const VkPipeInfo *info)
{
    for (uint32_t k = 0; k < info->n_bindings; k++) {
        const VkPipeBinding *b = &info->bindings[k];
        if (!b->res)
            continue;
        // Must come before the general texture case: buffer textures share its kinds but have no
        // image to look up.
        if ((b->kind == GFX_RES_TEXTURE || b->kind == GFX_RES_IMAGE) && texel_buffer(b)) {
            dump_str_add(out, "    %s %s slot %d: buffer texture (zero view bound)\n",
                         stage_name(b), b->kind == GFX_RES_IMAGE ? "img" : "tex", b->res->slot);
        } else if (b->kind == GFX_RES_STORAGE) {
            ssbo_line(out, ex, b);
        } else if (b->kind == GFX_RES_UNIFORM && dump_ubo) {
            // An arrayed uniform binding covers consecutive banks. Those outside 3 to 20 are
            // skipped, as ubo_lines has no entry for them.
            for (uint32_t j = 0; j < count_of(b); j++) {
                const int cb = b->res->slot + (int)j;
                if (cb >= 3 && cb <= 20)
                    ubo_lines(out, ex, b, cb);
            }
        } else if (b->kind == GFX_RES_TEXTURE || b->kind == GFX_RES_IMAGE) {
            for (uint32_t i = 0; i < count_of(b); i++)
                texture_element(out, ex, b, i);
        }
    }
}
