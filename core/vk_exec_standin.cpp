// A stand-in for the command replay (runtime/vk_exec), which is not built yet: without the replay
// no 3D block-compressed target is ever drawn through a 2D substitute, so there is none to drop,
// and no frame's GPU writes are listed. No recording is open (recording fence 0, no command
// buffer for inline work) unless a test opens one with vk_exec_standin_recording; inline buffers
// are destroyed by a completion callback of the recording's fence. The replay replaces this file.
#include "core/vk_exec_standin.h"

#include "runtime/vk.h"

static VkCommandBuffer recording;
static uint64_t recording_fence;
static uint64_t inline_count;

void vk_exec_standin_recording(VkCommandBuffer cb, uint64_t fence)
{
    recording = cb;
    recording_fence = cb ? fence : 0;
}

uint64_t vk_exec_standin_inline_count(void)
{
    return inline_count;
}

void vk_exec_bc_gone(VkImage) {}

uint64_t vk_exec_recording_fence(void)
{
    return recording_fence;
}

void vk_exec_frame_written(const tex_t *) {}

VkCommandBuffer vk_exec_inline_begin(int *reopen)
{
    *reopen = 0;
    return recording;
}

void vk_exec_inline_end(int)
{
    inline_count++;
}

typedef struct InlineBuffer {
    VkBuffer buf;
    VmaAllocation alloc;
} InlineBuffer;

static void inline_buffer_done(void *arg)
{
    InlineBuffer *b = (InlineBuffer *)arg;
    vmaDestroyBuffer(vk_ctx()->vma, b->buf, b->alloc);
    delete b;
}

VkBuffer vk_exec_inline_buffer(VkDeviceSize size)
{
    if (!recording)
        return VK_NULL_HANDLE;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size ? size : 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    InlineBuffer *b = new InlineBuffer{};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b->buf, &b->alloc, NULL) != VK_SUCCESS) {
        delete b;
        return VK_NULL_HANDLE;
    }
    vk_completion_add(recording_fence, inline_buffer_done, b);
    return b->buf;
}
