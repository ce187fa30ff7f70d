// The pipeline module's own parts: its start-up and state (vk_pipeline), pipeline keys and
// shader answers (vk_pipeline_key), dynamic state and vertex input (vk_pipeline_dynamic), and
// descriptor set layouts (vk_pipeline_layout).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/platform/platform.h"
#include "runtime/vk.h"

// --- module state (runtime/vk_pipeline) --------------------------------------------------------

enum { PIPE_DYN_MAX = 32, PIPE_CACHE_PATH = 2048 };

typedef struct PipeModule {
    PlatMutex lock; // the module lock
    int ready;      // set last by the start-up; read without the lock
    VkDevice device;
    VkPipelineCache cache; // null when none could be made
    uint32_t max_push;
    int indep;      // stage-independent descriptor sets
    int push_stage; // 0 vertex, 4 fragment: the pushed set of the two-set scheme
    int gpl;        // graphics pipeline libraries usable
    int vs_outs_all;
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src;
    int pv_last;
    VkShaderStageFlags sg32_stages;
    VkDynamicState dyn[PIPE_DYN_MAX];
    uint32_t n_dyn;
    PFN_vkCmdPushDescriptorSetKHR push;
    int tpl;
    PFN_vkCreateDescriptorUpdateTemplate tpl_create;
    PFN_vkDestroyDescriptorUpdateTemplate tpl_destroy;
    PFN_vkUpdateDescriptorSetWithTemplate tpl_update;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR tpl_push;
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
    char cache_path[PIPE_CACHE_PATH]; // empty: the cache lives in memory only
    VkPipeStats stats;
} PipeModule;

extern PipeModule P;
// Whether Intel's driver is in use, whose pipeline creation and cache reads must not overlap.
extern int cache_sync;

// 1 once the module is up; 0 when the device cannot be brought up.
int ensure_init(void);

// --- pipeline keys (runtime/vk_pipeline_key) ---------------------------------------------------

// The key of a graphics pipeline: only what the pipeline object bakes in; every byte counts, so
// the key is zero-filled before it is built.
typedef struct GKey {
    const GfxShader *vs, *fs;
    uint32_t color[8];
    uint32_t depth, stencil;
    uint8_t n_color, samples, topo_class, minus_w, clamp, poly_mode, a2c, logic_op, blend_en, dsb,
        fbl, pad;
    uint32_t wmask;
    uint8_t blend[8][6];
    uint32_t attr_fmt[32];
    uint32_t attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];
    uint8_t indep;
    uint8_t pad2[2];
} GKey;

static_assert(sizeof(GKey) == 432 && offsetof(GKey, wmask) == 68 && offsetof(GKey, rate) == 408,
              "the graphics key is 432 bytes");

void gkey_fill(const VkPipeState *s, GKey *k);
// 1 when an enabled target blends with the second source's colour or alpha.
int uses_src1(const VkPipeState *s);
// 1 + the highest colour target with a format; 0 when none.
uint32_t pipe_color_count(const VkPipeState *s);
// The Vulkan format of colour target i, 0 when it has none or the format table refuses it.
VkFormat pipe_color_format(const VkPipeState *s, int i);
// Whether colour target i blends: its blend enable bit and a format that can blend.
int pipe_color_blends(const VkPipeState *s, int i);
// The six Vulkan blend values of a blend_st: colour source, destination and op, then alpha.
void pipe_blend_values(blend_st b, uint8_t out[6]);

// --- dynamic state and vertex input (runtime/vk_pipeline_dynamic) -----------------------------

typedef struct VtxInput {
    uint32_t n_attr, n_bind;
    VkVertexInputAttributeDescription2EXT a[32];
    VkVertexInputBindingDescription2EXT b[17];
} VtxInput;

// The binding that gives shader inputs without a guest attribute their constant value.
enum { VTX_CONSTANT_BINDING = 16 };

void vertex_input(const VkPipeState *s, VtxInput *vi);
VkBlendFactor blend_factor(uint32_t nvn_factor);
// The list of dynamic states every pipeline is made with, from the module's switches.
void pipe_dynamic_list(void);
// The format's buffer (row 0) or optimal-tiling (row 1) features, cached for formats below 256.
VkFormatFeatureFlags pipe_format_features(VkFormat f, int optimal);
// The Vulkan polygon mode of an NVN one (mode 3 reads as fill).
VkPolygonMode pipe_polygon_mode(uint32_t nvn_mode);
// An NVN compare function (1 never to 8 always) and stencil operation (1 keep to 8 decrement
// and wrap) as Vulkan's: ALWAYS and KEEP for codes outside them.
VkCompareOp pipe_compare_op(uint32_t nvn);
VkStencilOp pipe_stencil_op(uint32_t nvn);
// The state's front face as the guest's window origin makes it.
VkFrontFace pipe_front_face(const VkPipeState *s);

// --- descriptor set layouts (runtime/vk_pipeline_layout) ---------------------------------------

enum { BINDINGS_MAX = 128 };

// A pipeline's descriptors while its layout is found; zeroed before use.
typedef struct Bindings {
    uint32_t n;
    VkDescriptorSetLayoutBinding b[BINDINGS_MAX];
    VkPipeBinding pb[BINDINGS_MAX];
} Bindings;

// One distinct binding list with its Vulkan objects; shared by every pipeline that has it.
typedef struct Layout {
    struct Layout *next;
    uint64_t hash;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    int push;
    uint32_t n;
    VkDescriptorSetLayout set1; // null in the one-set scheme
    int push1;
    uint32_t n0;              // set 0's bindings in the two-set scheme
    VkPipelineLayout half[2]; // the stage libraries' layouts, made on demand
    VkDescriptorUpdateTemplate tpl[2];
    VkDescriptorSetLayoutBinding b[]; // n bindings, set 0's first
} Layout;

// These run under the module lock.
int add_stage(Bindings *l, const GfxShader *sh, uint32_t base);
Layout *layout_get(Bindings *l);
Layout *layout_pair(Bindings *v, Bindings *f);
int bindings_sort(Bindings *l, uint64_t *hash);
// The template entries of n bindings: one 24-byte slot per descriptor, in binding order.
void tpl_entries(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                 VkDescriptorUpdateTemplateEntry *entries);
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                                    VkDescriptorSetLayout set, int push, VkPipelineLayout layout,
                                    uint32_t set_index);
// Destroys every layout record and empties the table.
void layouts_destroy(void);
