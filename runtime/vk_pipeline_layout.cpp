// Descriptor set layouts and update templates: the binding list of a pipeline from the
// resources its shaders report, and the layouts, shared through a table keyed by that list,
// with a push-descriptor set where the device's limit allows and an update template per set.
// Everything here runs under the module lock.
#include <stdlib.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

// Builds descriptor set layouts and pipeline layouts from shader resource lists, and shares each
// among pipelines with equal lists. A caller fills a Bindings through add_stage, then passes one
// list to layout_get for a single set, or two to layout_pair for a set per stage; both sort, hash,
// search the table and create on a miss. A Bindings must start zeroed, since add_stage tests its
// count and append does not set pImmutableSamplers, which the comparison covers. Returned layouts
// belong to the table until layouts_destroy, so callers must not free them.
enum { LAYOUT_BUCKETS = 256, TEMPLATE_SLOT = 24 };

static const uint64_t FNV_START = 0xcbf29ce484222325ull;
static const uint64_t FNV_PRIME = 0x100000001b3ull;
// The FNV-1a hash of "indep": the start of two-set layouts, so they never meet one-set ones.
static const uint64_t PAIR_START = 0x83cf868f908138f3ull;
// Hashed between the two lists, so that moving a binding from the end of one to the start of the
// other changes the hash.
static const uint8_t PAIR_SEPARATOR = 0x7c;

// Records with the same bucket are chained through next, the newest first.
static Layout *layouts[LAYOUT_BUCKETS];

static VkShaderStageFlags stage_flag(int stage)
{
    return stage == GFX_STAGE_VS   ? VK_SHADER_STAGE_VERTEX_BIT
           : stage == GFX_STAGE_FS ? VK_SHADER_STAGE_FRAGMENT_BIT
                                   : VK_SHADER_STAGE_COMPUTE_BIT;
}

// Resource type 2 selects the texel buffer form for textures and images alike; a texture otherwise
// carries its sampler with it unless the shader reports it as separate.
static VkDescriptorType descriptor_type(int kind, const GfxShaderRes *r)
{
    static int separate_logged;
    switch (kind) {
    case GFX_RES_UNIFORM:
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case GFX_RES_STORAGE:
        return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case GFX_RES_TEXTURE:
        if (r->type == 2)
            return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
        if (!r->separate)
            return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (!__atomic_exchange_n(&separate_logged, 1, __ATOMIC_RELAXED))
            rt_log("vk_pipeline: a separate texture handle: bound as SAMPLED_IMAGE");
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    default:
        return r->type == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                            : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
}

// Fills the same index in both arrays, b for Vulkan and pb for the runtime, which must stay
// parallel. There is no bounds test here; add_stage makes it before each resource.
static void append(Bindings *l, uint32_t binding, VkDescriptorType type, uint32_t count,
                   VkShaderStageFlags flag, int kind, int stage, const GfxShaderRes *r)
{
    uint32_t i = l->n++;
    l->b[i].binding = binding;
    l->b[i].descriptorType = type;
    l->b[i].descriptorCount = count;
    l->b[i].stageFlags = flag;
    l->pb[i].binding = (uint16_t)binding;
    l->pb[i].stage = (uint8_t)stage;
    l->pb[i].kind = (uint8_t)kind;
    l->pb[i].type = type;
    l->pb[i].count = (uint16_t)count;
    l->pb[i].stages = flag;
    l->pb[i].res = r;
}

// Adds one stage's resources, shifted by base: with base 32, binding 3 becomes 35. Returns 0 when
// the list is full or a resource claims binding 0, and the list is then incomplete.
int add_stage(Bindings *l, const GfxShader *sh, uint32_t base)
{
    int stage = gfx_shader_stage(sh);
    VkShaderStageFlags flag = stage_flag(stage);
    // Binding 0 is the shared uniform buffer. It starts with no stages and each call adds its own
    // flag, so two stages in one list share a single entry.
    if (l->n == 0)
        append(l, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0, VK_PIPE_SHARED_UBO, stage, NULL);
    l->b[0].stageFlags |= flag;
    l->pb[0].stages |= flag;
    for (int kind = GFX_RES_UNIFORM; kind <= GFX_RES_IMAGE; kind++) {
        const GfxShaderRes *res;
        int n = gfx_shader_resources(sh, kind, &res);
        for (int i = 0; i < n; i++) {
            if (l->n == BINDINGS_MAX || res[i].binding == 0)
                return 0;
            // A reported count of 0 is taken as one descriptor.
            append(l, base + res[i].binding, descriptor_type(kind, &res[i]),
                   res[i].count ? res[i].count : 1, flag, kind, stage, &res[i]);
        }
    }
    return 1;
}

static void fnv_byte(uint64_t *h, uint8_t byte)
{
    *h = (*h ^ byte) * FNV_PRIME;
}

// Feeds the low byte first by shifting, so the hash does not depend on the host's byte order.
static void fnv_u32(uint64_t *h, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        fnv_byte(h, (uint8_t)(v >> (8 * i)));
}

// Sorts both arrays in step by binding, so that the order in which shaders report resources
// affects neither the hash nor the comparison. Returns the number of descriptors, not bindings:
// counts 1, 4 and 1 give 6. On a duplicate binding it returns -1 with the hash only partly fed, so
// the hash must not be used.
int bindings_sort(Bindings *l, uint64_t *hash)
{
    if (l->n == 0)
        return 0;
    for (uint32_t i = 1; i < l->n; i++) {
        VkDescriptorSetLayoutBinding b = l->b[i];
        VkPipeBinding pb = l->pb[i];
        uint32_t j = i;
        for (; j > 0 && l->b[j - 1].binding > b.binding; j--) {
            l->b[j] = l->b[j - 1];
            l->pb[j] = l->pb[j - 1];
        }
        l->b[j] = b;
        l->pb[j] = pb;
    }
    int total = 0;
    for (uint32_t i = 0; i < l->n; i++) {
        const VkDescriptorSetLayoutBinding &b = l->b[i];
        // After sorting, duplicates are neighbours, so one comparison finds them.
        if (i > 0 && b.binding == l->b[i - 1].binding)
            return -1;
        fnv_u32(hash, b.binding);
        fnv_u32(hash, (uint32_t)b.descriptorType);
        fnv_u32(hash, b.descriptorCount);
        fnv_u32(hash, b.stageFlags);
        total += (int)b.descriptorCount;
    }
    return total;
}

// Lays out the caller's data as slots of 24 bytes, one per descriptor, in binding order: counts 1,
// 2 and 1 start at offsets 0, 24 and 72. Code that fills the data must follow the same order and
// stride.
void tpl_entries(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                 VkDescriptorUpdateTemplateEntry *entries)
{
    size_t offset = 0;
    for (uint32_t i = 0; i < n; i++) {
        entries[i] = {b[i].binding,        0,      b[i].descriptorCount,
                      b[i].descriptorType, offset, TEMPLATE_SLOT};
        offset += (size_t)TEMPLATE_SLOT * b[i].descriptorCount;
    }
}

// A null result is no error for the layout: the set is then written with write structs. The
// pipeline layout must exist before this call, because a push template refers to it.
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding *b, uint32_t n,
                                    VkDescriptorSetLayout set, int push, VkPipelineLayout layout,
                                    uint32_t set_index)
{
    // Vulkan does not accept a template without entries, and push templates need support of their
    // own.
    if (n == 0 || !P.tpl || (push && !P.tpl_push))
        return VK_NULL_HANDLE;
    VkDescriptorUpdateTemplateEntry entries[BINDINGS_MAX];
    tpl_entries(b, n, entries);
    VkPipelineBindPoint point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    for (uint32_t i = 0; i < n; i++)
        if (b[i].stageFlags & VK_SHADER_STAGE_COMPUTE_BIT)
            point = VK_PIPELINE_BIND_POINT_COMPUTE;
    VkDescriptorUpdateTemplateCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    ci.descriptorUpdateEntryCount = n;
    ci.pDescriptorUpdateEntries = entries;
    ci.templateType = push ? VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR
                           : VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    ci.descriptorSetLayout = set;
    ci.pipelineBindPoint = point;
    ci.pipelineLayout = layout;
    ci.set = set_index;
    VkDescriptorUpdateTemplate tpl = VK_NULL_HANDLE;
    if (P.tpl_create(P.device, &ci, NULL, &tpl) != VK_SUCCESS) {
        static int failed_logged;
        if (!__atomic_exchange_n(&failed_logged, 1, __ATOMIC_RELAXED))
            rt_log("vk_pipeline: descriptor update template creation failed: that set is written "
                   "with write structs");
        return VK_NULL_HANDLE;
    }
    return tpl;
}

// The list may be empty: layout_pair can ask for a second set without bindings, and an empty set
// layout is still a valid handle.
static VkDescriptorSetLayout make_set(const VkDescriptorSetLayoutBinding *b, uint32_t n, int push)
{
    VkDescriptorSetLayoutCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.flags = push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    ci.bindingCount = n;
    ci.pBindings = b;
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    return vkCreateDescriptorSetLayout(P.device, &ci, NULL, &set) == VK_SUCCESS ? set
                                                                                : VK_NULL_HANDLE;
}

static VkPipelineLayout make_layout(const VkDescriptorSetLayout *sets, uint32_t n,
                                    VkPipelineLayoutCreateFlags flags)
{
    VkPipelineLayoutCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.flags = flags;
    ci.setLayoutCount = n;
    ci.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(P.device, &ci, NULL, &layout) == VK_SUCCESS ? layout
                                                                              : VK_NULL_HANDLE;
}

// Also cleans up a record whose creation stopped halfway: calloc left the handles it did not reach
// null, and those are skipped.
static void layout_free(Layout *r)
{
    for (int i = 0; i < 2; i++) {
        if (r->tpl[i])
            P.tpl_destroy(P.device, r->tpl[i], NULL);
        if (r->half[i])
            vkDestroyPipelineLayout(P.device, r->half[i], NULL);
    }
    if (r->layout)
        vkDestroyPipelineLayout(P.device, r->layout, NULL);
    if (r->set)
        vkDestroyDescriptorSetLayout(P.device, r->set, NULL);
    if (r->set1)
        vkDestroyDescriptorSetLayout(P.device, r->set1, NULL);
    free(r);
}

static Layout *layout_new(uint64_t hash, const VkDescriptorSetLayoutBinding *b, uint32_t n)
{
    // The bindings sit behind the record in the same block, so one free releases both and the
    // caller's list need not outlive the call.
    Layout *r = (Layout *)calloc(1, sizeof *r + n * sizeof *b);
    if (!r)
        return NULL;
    r->hash = hash;
    r->n = n;
    memcpy(r->b, b, n * sizeof *b);
    return r;
}

// Called only once the pipeline layout exists, so a failed creation never enters the table and a
// later request tries again.
static void layout_file(Layout *r)
{
    Layout **bucket = &layouts[r->hash % LAYOUT_BUCKETS];
    r->next = *bucket;
    *bucket = r;
    P.stats.layouts++;
    P.stats.push_layouts += r->push || r->push1;
}

// A filed record of the scheme (two_sets), hash and bindings; NULL when there is none.
static Layout *layout_find(uint64_t hash, const Bindings *l, int two_sets, uint32_t n0)
{
    // Hashes can collide, so the bindings themselves are compared. For pairs n0 must match too,
    // since the same joined list could be split at another place.
    for (Layout *r = layouts[hash % LAYOUT_BUCKETS]; r; r = r->next)
        if (r->hash == hash && (r->set1 != VK_NULL_HANDLE) == two_sets && r->n == l->n &&
            (!two_sets || r->n0 == n0) && !memcmp(r->b, l->b, l->n * sizeof l->b[0]))
            return r;
    return NULL;
}

// Sorts the caller's list in place, on a hit as well. NULL means a duplicate binding, no memory or
// a failed Vulkan call.
Layout *layout_get(Bindings *l)
{
    uint64_t hash = FNV_START;
    int total = bindings_sort(l, &hash);
    if (total < 0)
        return NULL;
    Layout *r = layout_find(hash, l, 0, 0);
    if (r)
        return r;
    r = layout_new(hash, l->b, l->n);
    if (!r)
        return NULL;
    // The device limit counts descriptors over the whole set: with a limit of 32, a total of 32 is
    // pushed and 33 uses an ordinary set.
    r->push = (uint32_t)total <= P.max_push;
    r->set = make_set(l->b, l->n, r->push);
    r->layout = r->set ? make_layout(&r->set, 1, 0) : VK_NULL_HANDLE;
    if (!r->layout) {
        layout_free(r);
        return NULL;
    }
    r->tpl[0] = make_tpl(l->b, l->n, r->set, r->push, r->layout, 0);
    layout_file(r);
    return r;
}

// Vertex bindings go to set 0 and fragment bindings to set 1, so both may use the same binding
// numbers. On success, found or new, v holds the joined list and f keeps its own sorted one.
Layout *layout_pair(Bindings *v, Bindings *f)
{
    uint64_t hash = PAIR_START;
    int tv = bindings_sort(v, &hash);
    fnv_byte(&hash, PAIR_SEPARATOR);
    int tf = bindings_sort(f, &hash);
    // The joined list must fit into v's arrays, so the sizes are tested before the copy.
    if (tv < 0 || tf < 0 || v->n + f->n > BINDINGS_MAX)
        return NULL;
    uint32_t n0 = v->n, n1 = f->n;
    for (uint32_t i = 0; i < n1; i++) {
        v->b[n0 + i] = f->b[i];
        v->pb[n0 + i] = f->pb[i];
        // The joined list is no longer unique by binding number alone; the set index tells the
        // halves apart.
        v->pb[n0 + i].set = 1;
    }
    v->n = n0 + n1;
    Layout *r = layout_find(hash, v, 1, n0);
    if (r)
        return r;
    r = layout_new(hash, v->b, v->n);
    if (!r)
        return NULL;
    r->n0 = n0;
    // Vulkan allows one push-descriptor set per pipeline layout, so push_stage picks the only half
    // that may have it; the other uses an ordinary set even when it is small.
    r->push = P.push_stage == GFX_STAGE_VS && (uint32_t)tv <= P.max_push;
    r->push1 = P.push_stage == GFX_STAGE_FS && n1 > 0 && (uint32_t)tf <= P.max_push;
    r->set = make_set(v->b, n0, r->push);
    r->set1 = make_set(v->b + n0, n1, r->push1);
    VkDescriptorSetLayout sets[2] = {r->set, r->set1};
    // If either set failed there is no layout, and layout_free below releases the one that was
    // made.
    r->layout = r->set && r->set1
                    ? make_layout(sets, 2, VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT)
                    : VK_NULL_HANDLE;
    if (!r->layout) {
        layout_free(r);
        return NULL;
    }
    r->tpl[0] = make_tpl(v->b, n0, r->set, r->push, r->layout, 0);
    r->tpl[1] = make_tpl(v->b + n0, n1, r->set1, r->push1, r->layout, 1);
    layout_file(r);
    return r;
}

// Makes a layout with one real set and a null handle in the other place, which the
// independent-sets flag permits; layout_pair uses the same flag for the full layout. Each call
// creates a new object and does not store it; layout_free destroys only those kept in half.
VkPipelineLayout layout_half(const Layout *l, int half)
{
    VkDescriptorSetLayout sets[2] = {half ? VK_NULL_HANDLE : l->set,
                                     half ? l->set1 : VK_NULL_HANDLE};
    return make_layout(sets, 2, VK_PIPELINE_LAYOUT_CREATE_INDEPENDENT_SETS_BIT_EXT);
}

void layouts_destroy(void)
{
    // The loop holds a reference to the bucket itself, so each bucket ends as NULL and the table
    // can be filled again.
    for (Layout *&head : layouts) {
        while (head) {
            Layout *r = head;
            // The bucket moves on before the free, because next lies inside the record.
            head = r->next;
            layout_free(r);
        }
    }
}
