// Pipeline state and keys: the guest's power-on state, the key under which a graphics pipeline
// is cached (only what the pipeline object bakes in, with every dynamic state left zero), and
// the answers of shader requests that follow from the state.
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/tex.h"
#include "runtime/vk_pipeline_internal.h"

// Unpacks the guest's packed state words into Vulkan values and gathers them into the pipeline
// key. gkey_fill drives this: it zeroes the key, fills the targets first because their count
// bounds the blending loop, and adds a state the device could set dynamically only when its P flag
// says it does not. The colour helpers serve both the key and the shader answers, so both resolve
// a target's format in the same way. The answers give what a shader must be built for: attribute
// types, output types and dithering in the shader.
static uint32_t field(uint64_t word, int shift, int width)
{
    return (uint32_t)((word >> shift) & ((1ull << width) - 1));
}

// Zeroing clears the shaders and formats; the lines after it set fields whose power-on value is
// not zero.
void vk_pipe_state_defaults(VkPipeState *s)
{
    memset(s, 0, sizeof *s);
    s->samples = 1;
    s->prim = 4;
    // The blend words carry their own target index, so the eight defaults differ in the
    // BLEND_TARGET bits alone.
    for (int i = 0; i < 8; i++)
        s->blend[i] = BLEND_ST_DEFAULT | (blend_st)i << BLEND_TARGET;
    s->color = COLOR_ST_DEFAULT;
    s->chmask = CHMASK_ST_DEFAULT;
    s->ms.enable = 1;
    s->poly = POLY_ST_DEFAULT;
    s->ds = DS_ST_DEFAULT;
}

// The count reaches to the highest bound target and includes holes: formats at 0 and 2 give 3, and
// target 1 then resolves to VK_FORMAT_UNDEFINED.
uint32_t pipe_color_count(const VkPipeState *s)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < 8; i++)
        if (s->color_fmt[i])
            n = i + 1;
    return n;
}

VkFormat pipe_color_format(const VkPipeState *s, int i)
{
    TexVkFormat f;
    // An empty slot and a format that cannot be translated both come out as undefined, so callers
    // have one value to test.
    if (!s->color_fmt[i] || !tex_vk_format(s->color_fmt[i], &f))
        return VK_FORMAT_UNDEFINED;
    return f.vk;
}

// The guest's enable bit is not enough, because Vulkan forbids blending on a format without the
// blend feature. VK_FORMAT_UNDEFINED is zero, so the test of f drops unresolved targets before the
// feature lookup.
int pipe_color_blends(const VkPipeState *s, int i)
{
    VkFormat f = pipe_color_format(s, i);
    return field(s->color, COLOR_BLEND_EN + i, 1) && f && vk_ctx() &&
           (pipe_format_features(f, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT);
}

// NVN blend equations 1 add to 5 max; anything else adds.
static uint8_t blend_op(uint32_t nvn)
{
    // Vulkan counts from 0 for add, so 2 becomes 1 (subtract) and 5 becomes 4 (max), while 0, 6
    // and 7 fall back to add.
    return (uint8_t)(nvn >= 2 && nvn <= 5 ? nvn - 1 : (uint32_t)VK_BLEND_OP_ADD);
}

// The order is source, destination and equation for colour, then the same three for alpha;
// fill_blending stores the six bytes in the key as they are.
void pipe_blend_values(blend_st b, uint8_t out[6])
{
    out[0] = (uint8_t)blend_factor(field(b, BLEND_SRC_RGB, 7));
    out[1] = (uint8_t)blend_factor(field(b, BLEND_DST_RGB, 7));
    out[2] = blend_op(field(b, BLEND_EQ_RGB, 3));
    out[3] = (uint8_t)blend_factor(field(b, BLEND_SRC_A, 7));
    out[4] = (uint8_t)blend_factor(field(b, BLEND_DST_A, 7));
    out[5] = blend_op(field(b, BLEND_EQ_A, 3));
}

// Factors 16 to 19 read the fragment shader's second colour output.
static int second_source(uint32_t factor)
{
    return factor >= 16 && factor <= 19;
}

// A second-source factor counts only on a target that is bound and really blends; a leftover
// factor in a disabled blend word has no effect.
int uses_src1(const VkPipeState *s)
{
    uint32_t n_color = pipe_color_count(s);
    for (uint32_t i = 0; i < 8; i++) {
        if (!field(s->color, COLOR_BLEND_EN + (int)i, 1))
            continue;
        blend_st b = s->blend[i];
        int reads = second_source(field(b, BLEND_SRC_RGB, 7)) ||
                    second_source(field(b, BLEND_DST_RGB, 7)) ||
                    second_source(field(b, BLEND_SRC_A, 7)) ||
                    second_source(field(b, BLEND_DST_A, 7));
        if (reads && i < n_color && pipe_color_blends(s, (int)i))
            return 1;
    }
    return 0;
}

// The mask word holds four bits per target, so target 2 reads bits 8 to 11.
uint32_t vk_pipeline_target_wmask(const VkPipeState *s, int target)
{
    uint32_t mask = field(s->chmask, 4 * target, 4);
    if (!s->fs)
        return mask;
    // Vulkan leaves the value undefined for an attachment the fragment shader does not write, so a
    // zero mask keeps the target's old contents.
    if (!(gfx_shader_outputs(s->fs, NULL) & (1u << target)))
        return 0;
    // Target 1 then carries the second source of target 0's blending.
    if (target == 1 && P.f_dual_src && uses_src1(s))
        return 0;
    return mask;
}

// Points 0, lines 1, triangles 2, patches 3.
static uint8_t topology_class(uint32_t prim)
{
    static const uint8_t classes[15] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 3};
    // Primitive codes past the table count as triangles.
    return prim < 15 ? classes[prim] : 2;
}

static void fill_targets(const VkPipeState *s, GKey *k)
{
    k->n_color = (uint8_t)pipe_color_count(s);
    for (uint32_t i = 0; i < k->n_color; i++)
        k->color[i] = pipe_color_format(s, (int)i);
    TexVkFormat f;
    if (s->depth_fmt && tex_vk_format(s->depth_fmt, &f)) {
        // A format with both aspects fills both fields; one with depth alone leaves stencil zero,
        // and the reverse.
        k->depth = f.depth ? f.vk : 0;
        k->stencil = f.stencil ? f.vk : 0;
    }
}

static void fill_blending(const VkPipeState *s, GKey *k)
{
    for (uint32_t i = 0; i < k->n_color; i++) {
        int blends = pipe_color_blends(s, (int)i);
        if (blends && !P.dyn_blend_en)
            k->blend_en |= (uint8_t)(1u << i);
        // Four bits per target are packed as in the guest word: a full mask on target 2 adds
        // 0xF00.
        if (!P.dyn_wmask)
            k->wmask |= vk_pipeline_target_wmask(s, (int)i) << (4 * i);
        if (blends && !P.dyn_blend_eq)
            pipe_blend_values(s->blend[i], k->blend[i]);
    }
}

static void fill_vertex_input(const VkPipeState *s, GKey *k)
{
    VtxInput vi;
    vertex_input(s, &vi);
    for (uint32_t i = 0; i < vi.n_attr; i++) {
        // Attributes are stored by shader location and not in list order, so the same input gives
        // the same key however the list is ordered.
        uint32_t at = vi.a[i].location;
        k->attr_fmt[at] = vi.a[i].format;
        k->attr_off[at] = vi.a[i].offset;
        k->attr_bind[at] = (uint8_t)vi.a[i].binding;
    }
    // Zero stays free to mean that the binding is unused; 1 is per vertex and 2 per instance.
    for (uint32_t i = 0; i < vi.n_bind; i++)
        k->rate[vi.b[i].binding] = vi.b[i].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE ? 2 : 1;
}

void gkey_fill(const VkPipeState *s, GKey *k)
{
    // Fields skipped below keep this zero, so states that differ only in them share a key.
    memset(k, 0, sizeof *k);
    k->vs = s->vs;
    k->fs = s->fs;
    k->indep = (uint8_t)P.indep;
    fill_targets(s, k);
    // This must come before the alpha to coverage test, which reads the corrected sample count.
    k->samples = s->samples ? s->samples : 1;
    k->topo_class = topology_class(s->prim);
    k->minus_w = s->depth_minus_w != 0;
    k->dsb = s->fs && P.f_dual_src ? (uint8_t)uses_src1(s) : 0;
    k->fbl = s->fs ? s->feedback : 0;
    if (!P.dyn_clamp)
        k->clamp = s->depth_clamp && P.f_depth_clamp;
    if (!P.dyn_poly)
        k->poly_mode =
            P.f_fill_non_solid ? (uint8_t)pipe_polygon_mode(field(s->poly, POLY_MODE, 2)) : 0;
    // Dithered alpha to coverage on a single sample is left out here, because fragment_answers has
    // the shader do it instead.
    if (!P.dyn_a2c)
        k->a2c = s->ms.a2c && (!s->ms.a2c_dither || k->samples >= 2);
    uint32_t logic_op = field(s->color, COLOR_LOGIC_OP, 4);
    // Zero in the key means no logic op, so the op is stored plus one: op 0 becomes 1, while op 3
    // leaves the field zero.
    if (P.f_logic_op && logic_op != 3)
        k->logic_op = (uint8_t)(logic_op + 1);
    fill_blending(s, k);
    if (!P.dyn_vi)
        fill_vertex_input(s, k);
}

// --- shader answers ----------------------------------------------------------------------------

// Colour formats that hold signed (1) or unsigned (2) integers, by Vulkan format code from 13
// on; every other format holds floats.
static uint8_t color_kind(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_A2B10G10R10_SINT_PACK32:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return GFX_TYPE_SINT;
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_S8_UINT:
        return GFX_TYPE_UINT;
    default:
        return GFX_TYPE_FLOAT;
    }
}

static void fragment_answers(const VkPipeState *s, GfxShaderAnswers *a)
{
    for (int i = 0; i < 8; i++)
        a->frag_out_type[i] = color_kind(pipe_color_format(s, i));
    a->a2c_dither = s->ms.a2c && s->ms.a2c_dither && s->samples < 2;
    static int dither_logged;
    // The atomic exchange lets one caller log, even when several threads get here together.
    if (a->a2c_dither && !__atomic_exchange_n(&dither_logged, 1, __ATOMIC_RELAXED))
        rt_log("vk_pipeline: alpha to coverage dithered in the fragment shader");
}

// Either pointer may be null when the caller needs the answers for one stage only.
void vk_pipeline_answers(const VkPipeState *s, GfxShaderAnswers *vertex, GfxShaderAnswers *fragment)
{
    if (vertex)
        for (int i = 0; i < 16; i++) {
            int type = GFX_TYPE_FLOAT;
            uint32_t fmt = field(s->vattr[i], VA_FMT, 8);
            // An attribute without a format, or with one that vk_vertex_format refuses, answers 0.
            vertex->attr_type[i] = fmt && vk_vertex_format(fmt, &type) ? (uint8_t)type : 0;
        }
    if (fragment)
        fragment_answers(s, fragment);
}

uint8_t vk_pipeline_tex_type(uint32_t nvn_target)
{
    static const uint8_t kinds[11] = {
        GFX_TEX_1D,       GFX_TEX_2D,         GFX_TEX_3D,          GFX_TEX_1D_ARRAY,
        GFX_TEX_2D_ARRAY, GFX_TEX_2D_MS,      GFX_TEX_2D_MS_ARRAY, GFX_TEX_2D,
        GFX_TEX_CUBE,     GFX_TEX_CUBE_ARRAY, GFX_TEX_BUFFER,
    };
    // Targets outside the table are treated as plain 2D.
    return nvn_target < 11 ? kinds[nvn_target] : (uint8_t)GFX_TEX_2D;
}
