// A stand-in for the binding half of the draw unit (shader lookup for draws, dummies, constant
// bank 0, buffer ranges and descriptors), which is built alongside: no program stage has a
// shader yet, so draws are skipped before anything is bound, and the only dummy is the zero
// buffer that unbound vertex streams read. The binding unit replaces this file.
#include <string.h>

#include "core/rt_core.h"
#include "runtime/vk_exec_draw_bind.h"

static VkBuffer zero_buf;
static VmaAllocation zero_alloc;

const GfxShader *draw_shader(VkExec *, int, int, int *pending)
{
    *pending = 0;
    return nullptr;
}

int draw_has_stage(VkExec *ex, int stage)
{
    uint32_t bit = stage == 0 ? 0x1 : stage == 4 ? 0x2 : 0x20; // NVN stage bits
    return ex->prog && (ex->prog_stages & bit);
}

void draw_dummies(VkExec *)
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

VkBuffer draw_zero_buffer(void)
{
    return zero_buf;
}

int draw_descriptors(VkExec *, const VkPipeInfo *, int)
{
    return 0;
}

int draw_compute_bank(VkBuffer *, VkDeviceSize *)
{
    return 0;
}

void draw_glow_prim(uint32_t) {}

void draw_update_note(VkExec *, uint64_t, uint64_t, const void *) {}

void draw_bind_clear(void) {}

void draw_bind_shutdown(void)
{
    if (zero_buf)
        vmaDestroyBuffer(vk_ctx()->vma, zero_buf, zero_alloc);
    zero_buf = VK_NULL_HANDLE;
    zero_alloc = nullptr;
}
