// GPU breadcrumbs: on devices with VK_AMD_buffer_marker, command buffers write markers into a
// small host-visible buffer as the GPU passes them, so that after a hang or a lost device the
// log can tell how far the GPU got. Elsewhere every call does nothing.
#include <stdio.h>

#include "runtime/log.h"
#include "runtime/vk.h"

// Word 0: the point the GPU last reached (top of the pipe); word 1: the point before which
// everything had finished (bottom of the pipe); words 2 and 3 are unused.
enum { MARKER_BYTES = 16, DESCRIPTION = 96 };

static PFN_vkCmdWriteBufferMarkerAMD write_marker; // null while breadcrumbs are off
static VkBuffer buf;
static VmaAllocation alloc;
static volatile uint32_t *words;
static VmaAllocator owner;

uint32_t vk_crumb_value(int kind, uint64_t n)
{
    return (uint32_t)kind << 28 | (uint32_t)(n & 0x0FFFFFFFu);
}

void vk_crumb_describe(uint32_t word, char *out, size_t cap)
{
    static const char *const kinds[] = {
        "nothing",
        "the start of a part of submission",
        "the end of submission",
        "the start of upload batch",
        "the end of upload batch",
        "ASTC decode chunk",
        "the start of present",
        "the end of present",
    };
    if (word == 0)
        snprintf(out, cap, "nothing yet");
    else if (word >> 31)
        snprintf(out, cap, "unknown code %#x", word);
    else
        snprintf(out, cap, "%s %u", kinds[word >> 28], word & 0x0FFFFFFFu);
}

static int create_marker_buffer(VkCtx *c)
{
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = MARKER_BYTES;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo a = {};
    a.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    a.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    a.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo mapped = {};
    if (vmaCreateBuffer(c->vma, &info, &a, &buf, &alloc, &mapped) != VK_SUCCESS)
        return 0;
    words = (volatile uint32_t *)mapped.pMappedData;
    owner = c->vma;
    return 1;
}

void vk_crumbs_init(VkCtx *c)
{
    if (!c->has_buffer_marker)
        return;
    auto fn =
        (PFN_vkCmdWriteBufferMarkerAMD)vkGetDeviceProcAddr(c->device, "vkCmdWriteBufferMarkerAMD");
    if (!fn || !create_marker_buffer(c)) {
        rt_log("vk: GPU breadcrumbs unavailable");
        return;
    }
    words[1] = 0;
    words[0] = 0;
    write_marker = fn;
    rt_log("vk: GPU breadcrumbs on (VK_AMD_buffer_marker)");
}

void vk_crumb(VkCommandBuffer cb, int kind, uint64_t n)
{
    if (!write_marker || !cb)
        return;
    uint32_t value = vk_crumb_value(kind, n);
    write_marker(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, buf, 0, value);
    write_marker(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, buf, 4, value);
}

void vk_crumbs_report(void)
{
    if (!write_marker)
        return;
    char reached[DESCRIPTION], finished[DESCRIPTION];
    vk_crumb_describe(words[0], reached, sizeof reached);
    vk_crumb_describe(words[1], finished, sizeof finished);
    rt_log("vk: GPU breadcrumbs: the GPU last reached %s; everything before %s had finished",
           reached, finished);
}

void vk_crumbs_release(void)
{
    if (buf && vk_ctx())
        vmaDestroyBuffer(owner, buf, alloc);
    write_marker = NULL;
    buf = VK_NULL_HANDLE;
    alloc = NULL;
    words = NULL;
    owner = NULL;
}
