// Dynamic state and vertex input: the states every pipeline leaves to the command buffer, their
// recording before each draw, the vertex input description, and the tables from NVN codes to
// Vulkan values that keys, pipelines and dynamic state share.
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/vk_pipeline_internal.h"
#include "runtime/vk_rec.h"

// Turns packed NVN state into Vulkan values and records it into command buffers. pipe_dynamic_list
// collects in P.dyn the states that pipelines leave open, and vk_pipeline_set_dynamic records
// those held in a VkPipeState; viewports, scissors, bias values, blend constants, stencil masks
// and the stencil reference are listed but not recorded here. The same P.dyn_ flags steer the
// listing and the recording, so an optional state is set just where it was declared dynamic.
// Vertex formats go through a table and a cached device query before vertex_input describes
// attributes and bindings.
static uint32_t field(uint64_t word, int shift, int width)
{
    return (uint32_t)((word >> shift) & ((1ull << width) - 1));
}

// --- tables ------------------------------------------------------------------------------------

VkPrimitiveTopology vk_pipeline_topology(uint32_t nvn_primitive)
{
    // Indexed directly by the NVN primitive code, so the order of the entries is the mapping: code
    // 4 gives a triangle list, code 14 a patch list.
    static const VkPrimitiveTopology topologies[15] = {
        VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
        VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, // a line loop is closed by the draw code
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, // quads, split by the draw code
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
        VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY,
        VK_PRIMITIVE_TOPOLOGY_PATCH_LIST,
    };
    // A code of 15 or more would read past the table, so it falls back to a triangle list.
    return nvn_primitive < 15 ? topologies[nvn_primitive] : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Maps three separate code ranges, 1 to 11, 16 to 19 and 97 to 100, each with its own table.
// Anything else, 0 included, is logged once and becomes ONE.
VkBlendFactor blend_factor(uint32_t nvn_factor)
{
    static const VkBlendFactor low[12] = {
        VK_BLEND_FACTOR_ONE, // 0 is no factor
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
    };
    static const VkBlendFactor second[4] = {
        VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
        VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA};
    static const VkBlendFactor constant[4] = {
        VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
        VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA};
    // Entry 0 is there to keep the codes unshifted and is not read: code 5 picks low[5],
    // SRC_ALPHA.
    if (nvn_factor >= 1 && nvn_factor <= 11)
        return low[nvn_factor];
    if (nvn_factor >= 16 && nvn_factor <= 19) {
        LOG_ONCE(dual_logged,
                 "vk_pipeline: dual-source blend factor %#x used: the second source has no "
                 "output to read",
                 nvn_factor);
        // Code 17 gives second[1], ONE_MINUS_SRC1_COLOR.
        return second[nvn_factor - 16];
    }
    if (nvn_factor >= 97 && nvn_factor <= 100)
        return constant[nvn_factor - 97];
    LOG_ONCE(unknown_logged, "vk_pipeline: unknown NVN blend factor %#x, using ONE", nvn_factor);
    return VK_BLEND_FACTOR_ONE;
}

// Modes from 2 up are fill, which agrees with how set_raster_switches picks the offset switch.
VkPolygonMode pipe_polygon_mode(uint32_t nvn_mode)
{
    return nvn_mode == 0   ? VK_POLYGON_MODE_POINT
           : nvn_mode == 1 ? VK_POLYGON_MODE_LINE
                           : VK_POLYGON_MODE_FILL;
}

// --- vertex formats ----------------------------------------------------------------------------

typedef struct VtxFormat {
    VkFormat vk;
    // 0 for float, normalised and scaled formats, 1 for signed and 2 for unsigned integers;
    // vk_vertex_format hands it out through its type argument.
    uint8_t type; // GFX_TYPE_
} VtxFormat;

// One past 0x9a, the highest code vtx_format knows.
enum { VTX_FORMATS = 155 };

// The twelve formats of one component count from code 0x01 + 12 (count - 1) on, the six of
// 0x51 + 6 (count - 1) on, and the packed ones.
#define VTX_PLAIN(C8, C16, C32)                                                                    \
    {C8##_UNORM, 0}, {C8##_SNORM, 0}, {C8##_UINT, 2}, {C8##_SINT, 1}, {C16##_SFLOAT, 0},           \
        {C16##_UNORM, 0}, {C16##_SNORM, 0}, {C16##_UINT, 2}, {C16##_SINT, 1}, {C32##_SFLOAT, 0},   \
        {C32##_UINT, 2}, {C32##_SINT, 1}
// Vulkan has no scaled 32-bit formats, so the last two entries are plain integer formats and carry
// an integer type.
#define VTX_SCALED(C8, C16, C32)                                                                   \
    {C8##_USCALED, 0}, {C8##_SSCALED, 0}, {C16##_USCALED, 0}, {C16##_SSCALED, 0}, {C32##_UINT, 2}, \
        {C32##_SINT, 1}

// Four rows of twelve, one row per component count. Code 0x0d is index 12, the first entry of the
// second row, R8G8_UNORM.
static const VtxFormat PLAIN[48] = {
    VTX_PLAIN(VK_FORMAT_R8, VK_FORMAT_R16, VK_FORMAT_R32),
    VTX_PLAIN(VK_FORMAT_R8G8, VK_FORMAT_R16G16, VK_FORMAT_R32G32),
    VTX_PLAIN(VK_FORMAT_R8G8B8, VK_FORMAT_R16G16B16, VK_FORMAT_R32G32B32),
    VTX_PLAIN(VK_FORMAT_R8G8B8A8, VK_FORMAT_R16G16B16A16, VK_FORMAT_R32G32B32A32),
};

// Four rows of six. Code 0x57 is index 6, R8G8_USCALED, and code 0x68 is index 23, the last entry.
static const VtxFormat SCALED[24] = {
    VTX_SCALED(VK_FORMAT_R8, VK_FORMAT_R16, VK_FORMAT_R32),
    VTX_SCALED(VK_FORMAT_R8G8, VK_FORMAT_R16G16, VK_FORMAT_R32G32),
    VTX_SCALED(VK_FORMAT_R8G8B8, VK_FORMAT_R16G16B16, VK_FORMAT_R32G32B32),
    VTX_SCALED(VK_FORMAT_R8G8B8A8, VK_FORMAT_R16G16B16A16, VK_FORMAT_R32G32B32A32),
};

// The two range checks keep the table indexes within 0 to 47 and 0 to 23. Codes in the gaps reach
// the switch and come back as VK_FORMAT_UNDEFINED, which is 0 and so tests false in the caller.
static VtxFormat vtx_format(uint32_t code)
{
    if (code >= 0x01 && code <= 0x30)
        return PLAIN[code - 0x01];
    if (code >= 0x51 && code <= 0x68)
        return SCALED[code - 0x51];
    switch (code) {
    case 0x3d:
        return {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0};
    case 0x3e:
        return {VK_FORMAT_A2B10G10R10_UINT_PACK32, 2};
    case 0x3f:
        return {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0};
    case 0x69:
        return {VK_FORMAT_A2B10G10R10_SNORM_PACK32, 0};
    case 0x6a:
        return {VK_FORMAT_A2B10G10R10_SINT_PACK32, 1};
    case 0x6b:
        return {VK_FORMAT_A2B10G10R10_USCALED_PACK32, 0};
    case 0x6c:
        return {VK_FORMAT_A2B10G10R10_SSCALED_PACK32, 0};
    case 0x9a:
        return {VK_FORMAT_B8G8R8A8_UNORM, 0};
    default:
        return {VK_FORMAT_UNDEFINED, 0};
    }
}

// The four-component format of the same kind for a three-component one the device cannot read.
static VkFormat four_components(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8G8B8_UNORM:
    case VK_FORMAT_R8G8B8_SNORM:
    case VK_FORMAT_R8G8B8_USCALED:
    case VK_FORMAT_R8G8B8_SSCALED:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8_SINT:
        // Vulkan numbers both families in the same order, so the distance from UNORM carries over:
        // R8G8B8_UINT is 27, and 27 - 23 + 37 = 41 is R8G8B8A8_UINT.
        return (VkFormat)(f - VK_FORMAT_R8G8B8_UNORM + VK_FORMAT_R8G8B8A8_UNORM);
    case VK_FORMAT_R16G16B16_UNORM:
    case VK_FORMAT_R16G16B16_SNORM:
    case VK_FORMAT_R16G16B16_USCALED:
    case VK_FORMAT_R16G16B16_SSCALED:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16_SFLOAT:
        // Same shift for the 16-bit family, SFLOAT included: 90 - 84 + 91 = 97.
        return (VkFormat)(f - VK_FORMAT_R16G16B16_UNORM + VK_FORMAT_R16G16B16A16_UNORM);
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Features of formats below 256: row 0 buffer features, row 1 optimal tiling. Racing writers
// store the same values.
static uint32_t feature_cache[2][256];
// Kept apart from the flags because 0 is a valid answer for a format without features and could
// not also mean "not asked yet".
static uint8_t feature_known[2][256];

// optimal is used as the row index, so it must be 0 or 1. Formats numbered 256 and up, such as
// those added by extensions, are not cached and ask the driver on every call.
VkFormatFeatureFlags pipe_format_features(VkFormat f, int optimal)
{
    // The acquire load pairs with the release store below: a thread that sees the known mark also
    // sees the flags stored before it, so the flags themselves can be read relaxed.
    if ((uint32_t)f < 256 && __atomic_load_n(&feature_known[optimal][f], __ATOMIC_ACQUIRE))
        return __atomic_load_n(&feature_cache[optimal][f], __ATOMIC_RELAXED);
    VkCtx *c = vk_ctx();
    // This 0 is not cached, so a call made once the context exists gets the real flags.
    if (!c)
        return 0;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    VkFormatFeatureFlags flags = optimal ? p.optimalTilingFeatures : p.bufferFeatures;
    if ((uint32_t)f < 256) {
        __atomic_store_n(&feature_cache[optimal][f], flags, __ATOMIC_RELAXED);
        // Must stay after the store of the flags. In the other order a reader could see the mark
        // and take a 0 that was never queried.
        __atomic_store_n(&feature_known[optimal][f], 1, __ATOMIC_RELEASE);
    }
    return flags;
}

static int vertex_readable(VkFormat f)
{
    return (pipe_format_features(f, 0) & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) != 0;
}

// Returns a format the device can read from a vertex buffer, or VK_FORMAT_UNDEFINED, which makes
// vertex_input use the constant binding. The type starts as float, so an unknown code still leaves
// a defined value there.
VkFormat vk_vertex_format(uint32_t nvn_format, int *type)
{
    if (type)
        *type = GFX_TYPE_FLOAT;
    if (nvn_format == 0 || nvn_format >= VTX_FORMATS)
        return VK_FORMAT_UNDEFINED;
    VtxFormat e = vtx_format(nvn_format);
    if (!e.vk)
        return VK_FORMAT_UNDEFINED;
    if (type)
        *type = e.type;
    // Within this range a non-zero type occurs just in the 32-bit entries, so the test singles
    // those out.
    if (nvn_format >= 0x55 && nvn_format <= 0x68 && e.type)
        LOG_ONCE(i2f_logged,
                 "vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as integers (first: "
                 "%#x)",
                 nvn_format);
    // With no context there is no device to ask, and the table's format is returned unchecked.
    if (!vk_ctx() || vertex_readable(e.vk))
        return e.vk;
    // The wider format reads one more component from memory, while offset and stride stay those of
    // the three-component data. Formats without a wider twin give VK_FORMAT_UNDEFINED and fall
    // through to the last log.
    VkFormat wider = four_components(e.vk);
    if (wider && vertex_readable(wider)) {
        LOG_ONCE(wider_logged,
                 "vk_pipeline: vertex format %d unsupported, read as 4 components (first: NVN "
                 "%#x)",
                 e.vk, nvn_format);
        return wider;
    }
    LOG_ONCE(unsupported_logged, "vk_pipeline: vertex format %d (NVN %#x) unsupported", e.vk,
             nvn_format);
    return VK_FORMAT_UNDEFINED;
}

// --- vertex input ------------------------------------------------------------------------------

static VkFormat constant_format(uint8_t type)
{
    // The numeric kind has to match the shader's input, since Vulkan does not convert between
    // integer and float attributes here.
    return type == GFX_TYPE_UINT   ? VK_FORMAT_R32_UINT
           : type == GFX_TYPE_SINT ? VK_FORMAT_R32_SINT
                                   : VK_FORMAT_R32_SFLOAT;
}

// Appends at n_bind without a bound check. vertex_input adds at most 17 bindings, 16 streams and
// the constant one, which is what the array must hold.
static void add_binding(VtxInput *vi, uint32_t binding, uint32_t stride, int per_instance)
{
    VkVertexInputBindingDescription2EXT *b = &vi->b[vi->n_bind++];
    b->sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT;
    b->binding = binding;
    b->stride = stride;
    b->inputRate = per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
    // The divisor is 1 for both rates; Vulkan requires that for per-vertex bindings.
    b->divisor = 1;
}

// Describes just the inputs the vertex shader reads. An input without a usable format or stream is
// still described, through the constant binding, because every location the shader reads needs an
// attribute behind it. Without a vertex shader the result is empty.
void vertex_input(const VkPipeState *s, VtxInput *vi)
{
    memset(vi, 0, sizeof *vi);
    GfxShaderIo io[32] = {};
    uint32_t inputs = s->vs ? gfx_shader_inputs(s->vs, io) : 0;
    uint32_t streams = 0;
    int constant = 0;
    for (uint32_t i = 0; i < 32; i++) {
        if (!(inputs & (1u << i)))
            continue;
        VkVertexInputAttributeDescription2EXT *a = &vi->a[vi->n_attr++];
        a->sType = VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT;
        a->location = i;
        // The state holds 16 attributes, so locations 16 to 31 get format 0 and end up on the
        // constant binding.
        uint32_t fmt = i < 16 ? field(s->vattr[i], VA_FMT, 8) : 0;
        uint32_t stream = i < 16 ? field(s->vattr[i], VA_STREAM, 5) : 0;
        // The stream field is 5 bits wide and can reach 31, while the state is read for 16
        // streams. Larger numbers are turned away here, before they index anything.
        VkFormat vk = fmt && stream < 16 ? vk_vertex_format(fmt, NULL) : VK_FORMAT_UNDEFINED;
        if (vk) {
            a->binding = stream;
            a->format = vk;
            a->offset = field(s->vattr[i], VA_OFFSET, 19);
            // Collects streams as bits so that a stream shared by several attributes gets one
            // binding: attributes on streams 0, 2 and 2 give 0b101 and two bindings.
            streams |= 1u << stream;
        } else {
            a->binding = VTX_CONSTANT_BINDING;
            a->format = constant_format(io[i].type);
            constant = 1;
        }
    }
    for (uint32_t st = 0; st < 16; st++) {
        if (!(streams & (1u << st)))
            continue;
        uint32_t divisor = s->vstream[st].divisor;
        if (divisor > 1)
            LOG_ONCE(divisor_logged,
                     "vk_pipeline: instance divisor %u treated as 1 (no "
                     "VK_EXT_vertex_attribute_divisor)",
                     divisor);
        // A divisor of 0 means the stream advances per vertex; any other value makes it advance
        // per instance.
        add_binding(vi, st, s->vstream[st].stride, divisor != 0);
    }
    if (constant)
        add_binding(vi, VTX_CONSTANT_BINDING, 0, 0);
}

int vk_pipeline_vertex_input_dynamic(void)
{
    // Initialisation comes first because P.dyn_vi has no meaning before it.
    return ensure_init() && P.dyn_vi;
}

// --- the dynamic-state list and its recording --------------------------------------------------

void pipe_dynamic_list(void)
{
    // Since every pipeline leaves these open, each of them must be set in the command buffer
    // before a draw, whichever pipeline is bound.
    static const VkDynamicState always[18] = {
        VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,
        VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
        VK_DYNAMIC_STATE_DEPTH_BIAS,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,
        VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
        VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_CULL_MODE,
        VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
        VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP,
        VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
        VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    };
    const struct {
        int on;
        VkDynamicState state;
    } optional[] = {
        {P.dyn_clamp, VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT},
        {P.dyn_poly, VK_DYNAMIC_STATE_POLYGON_MODE_EXT},
        {P.dyn_blend_en, VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT},
        {P.dyn_blend_eq, VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT},
        {P.dyn_wmask, VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT},
        {P.dyn_a2c, VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT},
    };
    // Starting from zero makes a repeated call rebuild the list instead of growing it. It ends
    // with 19 to 25 entries: 18 fixed, one for vertex input and up to six optional.
    P.n_dyn = 0;
    for (VkDynamicState d : always)
        P.dyn[P.n_dyn++] = d;
    // Full dynamic vertex input covers the strides as well. Otherwise the attributes are baked
    // into the pipeline and just the stride is left for when the buffers are bound.
    P.dyn[P.n_dyn++] =
        P.dyn_vi ? VK_DYNAMIC_STATE_VERTEX_INPUT_EXT : VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE;
    for (const auto &o : optional)
        if (o.on)
            P.dyn[P.n_dyn++] = o.state;
}

// NVN counts from 1 and Vulkan from 0 in the same order, so 2 becomes 1, LESS. Values outside 1 to
// 8 let everything pass.
VkCompareOp pipe_compare_op(uint32_t nvn)
{
    return nvn >= 1 && nvn <= 8 ? (VkCompareOp)(nvn - 1) : VK_COMPARE_OP_ALWAYS;
}

// Same shift by one as for the compare operations: 1 becomes 0, KEEP. Values outside 1 to 8 leave
// the stencil buffer unchanged.
VkStencilOp pipe_stencil_op(uint32_t nvn)
{
    return nvn >= 1 && nvn <= 8 ? (VkStencilOp)(nvn - 1) : VK_STENCIL_OP_KEEP;
}

static void set_stencil(VkCommandBuffer cb, ds_st ds, VkStencilFaceFlags face, int fail_shift,
                        int func_shift)
{
    // The word stores fail, depth fail and pass in that order, four bits each, while the Vulkan
    // call takes fail, pass, depth fail. That is why the shift of 8 comes before the shift of 4.
    rc_vkCmdSetStencilOp(cb, face, pipe_stencil_op(field(ds, fail_shift, 4)),
                         pipe_stencil_op(field(ds, fail_shift + 8, 4)),
                         pipe_stencil_op(field(ds, fail_shift + 4, 4)),
                         pipe_compare_op(field(ds, func_shift, 4)));
}

// An upper-left window origin flips the picture, and with it the winding of the front face.
VkFrontFace pipe_front_face(const VkPipeState *s)
{
    // With an upper-left origin and the front bit 0 this is 1 != 1, so counter-clockwise; with a
    // lower-left origin the same bit gives 0 != 1, clockwise. The origin function must return
    // exactly 0 or 1 for the comparison to hold.
    int clockwise = nvn_origin_upper_left() != (field(s->poly, POLY_FRONT, 1) == 0);
    return clockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
}

static void set_faces(VkCommandBuffer cb, const VkPipeState *s)
{
    // The two bits are passed on unchanged and so are read as Vulkan's flags: 1 culls front faces,
    // 2 back faces, 3 both.
    rc_vkCmdSetCullMode(cb, field(s->poly, POLY_CULL, 2));
    rc_vkCmdSetFrontFace(cb, pipe_front_face(s));
    rc_vkCmdSetPrimitiveTopology(cb, vk_pipeline_topology(s->prim));
}

// Depth bias follows the offset switch of the polygon mode in use; mode 3 is read as fill.
static void set_raster_switches(VkCommandBuffer cb, const VkPipeState *s)
{
    uint32_t mode = field(s->poly, POLY_MODE, 2);
    // Three switch bits lie side by side, for point, line and fill. Mode 1 reads POLY_OFFSET_EN +
    // 1; modes 2 and 3 both read POLY_OFFSET_EN + 2.
    rc_vkCmdSetDepthBiasEnable(cb, field(s->poly, POLY_OFFSET_EN + (mode < 2 ? (int)mode : 2), 1));
    rc_vkCmdSetRasterizerDiscardEnable(cb, s->raster_discard != 0);
    rc_vkCmdSetPrimitiveRestartEnable(cb, s->prim_restart != 0);
}

static void set_depth_stencil(VkCommandBuffer cb, const VkPipeState *s)
{
    rc_vkCmdSetDepthTestEnable(cb, field(s->ds, DS_DT, 1));
    rc_vkCmdSetDepthWriteEnable(cb, field(s->ds, DS_DW, 1));
    rc_vkCmdSetDepthCompareOp(cb, pipe_compare_op(field(s->ds, DS_DF, 4)));
    rc_vkCmdSetStencilTestEnable(cb, field(s->ds, DS_ST, 1));
    set_stencil(cb, s->ds, VK_STENCIL_FACE_FRONT_BIT, DS_FAIL_F, DS_SF_F);
    set_stencil(cb, s->ds, VK_STENCIL_FACE_BACK_BIT, DS_FAIL_B, DS_SF_B);
}

static void set_extended(VkCommandBuffer cb, const VkPipeState *s)
{
    if (P.dyn_vi && s->vs) {
        VtxInput vi;
        vertex_input(s, &vi);
        rec_vertex_input(P.set_vi, cb, vi.n_bind, vi.b, vi.n_attr, vi.a);
    }
    if (P.dyn_clamp)
        rec_bool(P.set_clamp, cb, s->depth_clamp != 0);
    if (P.dyn_poly)
        rec_polygon_mode(P.set_poly, cb,
                         P.f_fill_non_solid ? pipe_polygon_mode(field(s->poly, POLY_MODE, 2))
                                            : VK_POLYGON_MODE_FILL);
    if (P.dyn_a2c)
        rec_bool(P.set_a2c, cb, s->ms.a2c && (!s->ms.a2c_dither || s->samples > 1));
}

// Computes all three sets of per-target values, then records those the device can set dynamically.
// The arrays hold eight targets, so pipe_color_count must not exceed that.
static void set_blending(VkCommandBuffer cb, const VkPipeState *s)
{
    uint32_t n = pipe_color_count(s);
    if (!n)
        return;
    VkBool32 enables[8];
    VkColorBlendEquationEXT equations[8];
    VkColorComponentFlags masks[8];
    for (uint32_t i = 0; i < n; i++) {
        enables[i] = pipe_color_blends(s, (int)i);
        uint8_t v[6];
        pipe_blend_values(s->blend[i], v);
        // The six values come in the order of the Vulkan struct: source, destination and operation
        // for colour, then the same for alpha. pipe_fill_blending reads the key's values in this
        // order too.
        equations[i] = {(VkBlendFactor)v[0], (VkBlendFactor)v[1], (VkBlendOp)v[2],
                        (VkBlendFactor)v[3], (VkBlendFactor)v[4], (VkBlendOp)v[5]};
        masks[i] = vk_pipeline_target_wmask(s, (int)i);
    }
    if (P.dyn_blend_en)
        rec_blend_enable(P.set_blend_en, cb, 0, n, enables);
    if (P.dyn_blend_eq)
        rec_blend_equation(P.set_blend_eq, cb, 0, n, equations);
    if (P.dyn_wmask)
        rec_write_mask(P.set_wmask, cb, 0, n, masks);
}

void vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState *s)
{
    if (!ensure_init())
        return;
    set_faces(cb, s);
    set_depth_stencil(cb, s);
    set_raster_switches(cb, s);
    set_extended(cb, s);
    set_blending(cb, s);
}
