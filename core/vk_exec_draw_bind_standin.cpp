// A stand-in for the binding half of the draw unit (shader lookup for draws, dummies, constant
// bank 0, buffer ranges and descriptors), which is built alongside. Shaders are looked up
// without the unit's caches; the only dummy is the zero buffer that unbound vertex streams read,
// and every buffer descriptor reads that zero buffer while no image descriptor is written, so
// only shaders without textures draw correctly. The
// binding unit replaces this file.
#include <string.h>

#include "core/rt_core.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk_exec_draw_bind.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"

static VkBuffer zero_buf;
static VmaAllocation zero_alloc;

static uint32_t ctl_word(const uint8_t *ctl, uint32_t at)
{
    uint32_t v;
    memcpy(&v, ctl + at, sizeof v);
    return v;
}

// The last shader of each stage with the program and answers it was asked with.
static struct {
    const prog_t *prog;
    uint64_t serial;
    GfxShaderAnswers a;
    const GfxShader *sh;
} memo[6];

static const GfxShader *lookup(int st, const prog_t *p, const uint8_t *ctl, const uint8_t *code,
                               const GfxShaderAnswers &a, int *pending, int await)
{
    if (memo[st].sh && memo[st].prog == p && memo[st].serial == p->serial &&
        !memcmp(&memo[st].a, &a, sizeof a))
        return memo[st].sh;
    int g = st == 0 ? GFX_STAGE_VS : st == 1 ? GFX_STAGE_FS : GFX_STAGE_CS;
    uint32_t len = ctl_word(ctl, 0x704);
    const GfxShader *sh = pending && !await ? gfx_shader_get_async(g, ctl, code, len, &a, pending)
                                            : gfx_shader_get(g, ctl, code, len, nullptr, &a);
    if (sh)
        memo[st] = {p, p->serial, a, sh};
    return sh;
}

int find_stage(const prog_t *p, int nvn_stage, const uint8_t **ctl, const uint8_t **code,
               uint32_t *len)
{
    for (uint32_t j = 0; p && j < p->nstage && j < 6; j++) {
        const uint8_t *c = (const uint8_t *)(uintptr_t)p->sd[j].control;
        const uint8_t *d = (const uint8_t *)(uintptr_t)p->sd[j].data;
        if (c && d && ctl_word(c, 0x714) == (uint32_t)nvn_stage) {
            *ctl = c, *code = d, *len = ctl_word(c, 0x704);
            return 1;
        }
    }
    return 0;
}

const GfxShader *shader_for(VkExec *ex, int st, int *present, int *pending, int await)
{
    *present = 0;
    if (pending)
        *pending = 0;
    const uint8_t *ctl, *code;
    uint32_t len;
    if (st < 0 || st > 5 || !find_stage(ex->prog, st, &ctl, &code, &len))
        return nullptr;
    *present = 1;
    GfxShaderAnswers a = {};
    if (st == 0)
        vk_pipeline_answers(&ex->pipe, &a, nullptr);
    else if (st == 1)
        vk_pipeline_answers(&ex->pipe, nullptr, &a);
    else
        for (int k = 0; k < 3; k++) {
            uint32_t l = ctl_word(ctl, 0x748 + 4 * (uint32_t)k);
            a.local[k] = (uint16_t)(l ? l : 1);
        }
    return lookup(st, ex->prog, ctl, code, a, pending, await);
}

void dummies_init(void)
{
    if (zero_buf)
        return;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 65536;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags =
        VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &zero_buf, &zero_alloc, &info) != VK_SUCCESS)
        rt_fatal("vk: out of memory");
    memset(info.pMappedData, 0, 65536);
}

VkBuffer dummies_zero_buffer(void)
{
    return zero_buf;
}

// Every uniform and storage buffer of the layout reads the zero buffer; other descriptors are
// left unwritten.
static void bind_set(VkExec *ex, const VkPipeInfo *info, uint32_t set)
{
    static VkDescriptorBufferInfo zero;
    zero = {zero_buf, 0, 65536};
    VkWriteDescriptorSet writes[64];
    uint32_t n = 0;
    for (uint32_t i = 0; i < info->n_bindings && n < 64; i++) {
        const VkPipeBinding *b = &info->bindings[i];
        if (b->set != set || (b->type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER &&
                              b->type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER))
            continue;
        VkWriteDescriptorSet w = {};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = b->binding;
        w.descriptorCount = 1;
        w.descriptorType = b->type;
        w.pBufferInfo = &zero;
        writes[n++] = w;
    }
    int push = set ? info->push1 : info->push;
    VkDescriptorSetLayout layout = set ? info->set_layout1 : info->set_layout;
    if (push) {
        if (n)
            rec_push(vk_pipeline_push_fn(), ex->cb, info->bind_point, info->layout, set, n, writes);
    } else {
        VkDescriptorSet ds = alloc_set(ex, layout);
        for (uint32_t i = 0; i < n; i++)
            writes[i].dstSet = ds;
        if (n)
            vkUpdateDescriptorSets(vk_ctx()->device, n, writes, 0, nullptr);
        rc_vkCmdBindDescriptorSets(ex->cb, info->bind_point, info->layout, set, 1, &ds, 0, nullptr);
    }
    ex->recorded++;
}

// The layout whose sets are bound in the current command buffer: with every buffer reading the
// zero buffer they never change.
static const VkPipeInfo *bound_info;

void bind_resources(VkExec *ex, const VkPipeInfo *info)
{
    if (info == bound_info)
        return;
    for (uint32_t set = 0; set < info->n_sets; set++)
        bind_set(ex, info, set);
    bound_info = info;
}

void bank_compute_rebuild(void) {}

int bank_compute_written(VkBuffer *, VkDeviceSize *)
{
    return 0;
}

void bind_cache_clear(void)
{
    bound_info = nullptr;
}

void bind_shutdown(void)
{
    if (zero_buf)
        vmaDestroyBuffer(vk_ctx()->vma, zero_buf, zero_alloc);
    zero_buf = VK_NULL_HANDLE;
    zero_alloc = nullptr;
    bound_info = nullptr;
    memset(memo, 0, sizeof memo);
}
