// Graphics pipeline libraries on lavapipe with the validation layer counting: fast links, the
// sharing of libraries between pipelines, the cases that link nothing, and a fast-linked and a
// fully built pipeline drawing the same pixels.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/vulkan_device.h"

namespace
{

using namespace pipeline_shaders;

// A vertex stage drawing a triangle over the whole target from the vertex index, with varying 0
// a constant colour.
const char *const CoverText = R"(
    OpCapability Shader
    OpMemoryModel Logical GLSL450
    OpEntryPoint Vertex %main "main" %pos %o0 %vid
    OpDecorate %pos BuiltIn Position
    OpDecorate %o0 Location 0
    OpDecorate %vid BuiltIn VertexIndex
    %void = OpTypeVoid
    %fn = OpTypeFunction %void
    %bool = OpTypeBool
    %float = OpTypeFloat 32
    %v4 = OpTypeVector %float 4
    %int = OpTypeInt 32 1
    %ptr_out = OpTypePointer Output %v4
    %ptr_int = OpTypePointer Input %int
    %pos = OpVariable %ptr_out Output
    %o0 = OpVariable %ptr_out Output
    %vid = OpVariable %ptr_int Input
    %one = OpConstant %int 1
    %two = OpConstant %int 2
    %f_low = OpConstant %float -1
    %f_high = OpConstant %float 3
    %f_0 = OpConstant %float 0
    %f_1 = OpConstant %float 1
    %f_q = OpConstant %float 0.25
    %f_h = OpConstant %float 0.5
    %f_3q = OpConstant %float 0.75
    %colour = OpConstantComposite %v4 %f_q %f_h %f_3q %f_1
    %main = OpFunction %void None %fn
    %entry = OpLabel
    %i = OpLoad %int %vid
    %is1 = OpIEqual %bool %i %one
    %is2 = OpIEqual %bool %i %two
    %x = OpSelect %float %is1 %f_high %f_low
    %y = OpSelect %float %is2 %f_high %f_low
    %p = OpCompositeConstruct %v4 %x %y %f_0 %f_1
    OpStore %pos %p
    OpStore %o0 %colour
    OpReturn
    OpFunctionEnd
)";

// A fragment stage writing varying 0 to colour 0.
const char *const PassText = R"(
    OpCapability Shader
    OpMemoryModel Logical GLSL450
    OpEntryPoint Fragment %main "main" %c0 %i0
    OpExecutionMode %main OriginUpperLeft
    OpDecorate %c0 Location 0
    OpDecorate %i0 Location 0
    %void = OpTypeVoid
    %fn = OpTypeFunction %void
    %float = OpTypeFloat 32
    %v4 = OpTypeVector %float 4
    %ptr_out = OpTypePointer Output %v4
    %ptr_in = OpTypePointer Input %v4
    %c0 = OpVariable %ptr_out Output
    %i0 = OpVariable %ptr_in Input
    %main = OpFunction %void None %fn
    %entry = OpLabel
    %v = OpLoad %v4 %i0
    OpStore %c0 %v
    OpReturn
    OpFunctionEnd
)";

// The vertices are (-1,-1), (3,-1) and (-1,3) for indices 0, 1 and 2. The long edge passes through
// (1,1), so the whole square from -1 to 1 is covered and every pixel should get the constant
// colour 0.25, 0.5, 0.75, 1.
VkPipeState cover_state()
{
    return state(fake(GFX_STAGE_VS, CoverText, {}, 0, 1), fake(GFX_STAGE_FS, PassText, {}, 1, 1));
}

// A fast link of the state's pipeline on the layout of its record (which the lookup files
// first), building what it lacks when asked.
VkPipeline link(const VkPipeState &s, int build, int *tried)
{
    // The result is dropped: the call is made for the record it files, and it comes before the
    // lock is taken. It also builds the complete pipeline, which the link does not use.
    vk_pipeline_graphics(&s, nullptr);
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    Pipe *p = pipe_find_locked(&k, sizeof k, pipe_key_hash(&k, sizeof k));
    // Without a record or layout gpl_link is not called and tried keeps its old value, so a caller
    // that checks it sets it first. A pipeline returned here is the caller's to destroy.
    VkPipeline pipe = p && p->lay ? gpl_link(&s, &k, p->lay, build, tried) : VK_NULL_HANDLE;
    plat_mutex_unlock(&P.lock);
    return pipe;
}

// Small enough to read back whole: 8 x 8 pixels of 4 bytes are 256 bytes.
enum { SIDE = 8 };

// Bit i of memoryTypeBits says whether type i suits the resource. Host-visible memory is required
// because draw() maps the buffer; the image goes through the same choice. Type 0 is returned when
// nothing matches.
uint32_t memory_type(const VkMemoryRequirements &r)
{
    const VkPhysicalDeviceMemoryProperties &m = vk_ctx()->mem_props;
    for (uint32_t i = 0; i < m.memoryTypeCount; i++)
        if ((r.memoryTypeBits & (1u << i)) &&
            (m.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
            return i;
    return 0;
}

// The target and read-back buffer of a draw.
struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    // Entry 0 backs the image, entry 1 the buffer that is mapped for reading.
    VkDeviceMemory memory[2] = {};
};

// Only allocates, despite the name; make_target attaches the memory to the image or buffer. Every
// resource gets an allocation of its own, so the offsets are all 0.
VkDeviceMemory bind(VkMemoryRequirements r)
{
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = r.size;
    ai.memoryTypeIndex = memory_type(r);
    VkDeviceMemory m = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateMemory(vk_ctx()->device, &ai, nullptr, &m), VK_SUCCESS);
    return m;
}

Target make_target()
{
    VkDevice d = vk_ctx()->device;
    Target t;
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {SIDE, SIDE, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // One usage for drawing into the image, the other for copying it out afterwards.
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    EXPECT_EQ(vkCreateImage(d, &ii, nullptr, &t.image), VK_SUCCESS);
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(d, t.image, &r);
    t.memory[0] = bind(r);
    // Vulkan wants the memory bound before a view of the image is created.
    vkBindImageMemory(d, t.image, t.memory[0], 0);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = t.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(d, &vi, nullptr, &t.view), VK_SUCCESS);
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = SIDE * SIDE * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(vkCreateBuffer(d, &bi, nullptr, &t.buffer), VK_SUCCESS);
    // r is reused here; the image's requirements are no longer needed once its memory is
    // allocated.
    vkGetBufferMemoryRequirements(d, t.buffer, &r);
    t.memory[1] = bind(r);
    vkBindBufferMemory(d, t.buffer, t.memory[1], 0);
    return t;
}

// To be called only when the queue has finished with the target. The view goes before its image,
// and the memory after the resources bound to it.
void free_target(const Target &t)
{
    VkDevice d = vk_ctx()->device;
    vkDestroyImageView(d, t.view, nullptr);
    vkDestroyImage(d, t.image, nullptr);
    vkDestroyBuffer(d, t.buffer, nullptr);
    vkFreeMemory(d, t.memory[0], nullptr);
    vkFreeMemory(d, t.memory[1], nullptr);
}

// Serves both transitions of a draw: into the attachment layout before it, and into the transfer
// layout after it.
void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // One pair of masks covers both uses: attachment writes are made visible to the copy's reads,
    // and the second destination bit covers the clear and the draw after the first transition.
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}

void record_draw(VkCommandBuffer cb, const VkPipeState &s, VkPipeline pipe, const Target &t)
{
    // Starting from UNDEFINED discards the old contents, which is fine because the attachment is
    // cleared on load.
    barrier(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo colour = {};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = t.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear value stays zero from the initialiser, so a pixel the triangle missed reads 0, 0,
    // 0, 0 and cannot pass for the expected colour.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {SIDE, SIDE}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    // Viewport and scissor are set here with their counts, and vk_pipeline_set_dynamic adds the
    // dynamic state that comes from s. All of it has to be recorded before the draw.
    VkViewport vp = {0, 0, SIDE, SIDE, 0, 1};
    VkRect2D scissor = {{0, 0}, {SIDE, SIDE}};
    vkCmdSetViewportWithCount(cb, 1, &vp);
    vkCmdSetScissorWithCount(cb, 1, &scissor);
    vk_pipeline_set_dynamic(cb, &s);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    // Outside the rendering scope, which must have ended before the image can change layout and be
    // copied.
    barrier(cb, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // A row length of zero means tightly packed rows, so pixel (x, y) starts at byte 4 * (8 * y +
    // x).
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {SIDE, SIDE, 1};
    vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.buffer, 1, &copy);
}

// The pixels the pipeline draws of the state.
std::vector<uint8_t> draw(const VkPipeState &s, VkPipeline pipe)
{
    VkDevice d = vk_ctx()->device;
    Target t = make_target();
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The command pool has to belong to the family of the queue that gets the submit below.
    pi.queueFamilyIndex = vk_ctx()->gfx_family;
    VkCommandPool pool;
    EXPECT_EQ(vkCreateCommandPool(d, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    EXPECT_EQ(vkAllocateCommandBuffers(d, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    record_draw(cb, s, pipe, t);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // Vulkan leaves it to the caller to keep other threads off a queue, so both the submit and the
    // wait stay inside this lock.
    vk_queue_lock();
    EXPECT_EQ(vkQueueSubmit(vk_ctx()->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    // Takes the place of a fence: once the queue is idle the copy is complete, so the buffer can
    // be read and everything freed.
    vkQueueWaitIdle(vk_ctx()->gfx_queue);
    vk_queue_unlock();
    std::vector<uint8_t> pixels(SIDE * SIDE * 4);
    void *at = nullptr;
    vkMapMemory(d, t.memory[1], 0, VK_WHOLE_SIZE, 0, &at);
    memcpy(pixels.data(), at, pixels.size());
    vkUnmapMemory(d, t.memory[1]);
    // Frees the command buffer along with the pool.
    vkDestroyCommandPool(d, pool, nullptr);
    free_target(t);
    return pixels;
}

} // namespace

TEST(VkPipelineLibraryThreads, FastLinkedAndFullyBuiltPipelinesDrawTheSamePixels)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_TRUE(ensure_init());
        ASSERT_TRUE(P.gpl) << "lavapipe offers graphics pipeline libraries";
        VkPipeState s = cover_state();
        int tried = 0;
        VkPipeline fast = link(s, 1, &tried);
        ASSERT_NE(fast, VK_NULL_HANDLE);
        EXPECT_EQ(tried, 1);
        // The lookup inside link() already filed this state's record. The pipeline stays with the
        // module, so unlike fast it is not destroyed here.
        VkPipeline full = vk_pipeline_graphics(&s, nullptr);
        ASSERT_NE(full, VK_NULL_HANDLE);
        // Same state and same target setup for both, so a difference in the pixels could come only
        // from the way the pipeline was made.
        std::vector<uint8_t> a = draw(s, full), b = draw(s, fast);
        EXPECT_EQ(a, b);
        // The shader's colour times 255: 63.75, 127.5, 191.25 and 255. The tolerance of 1 allows
        // 127.5 to round either way.
        const uint8_t expected[4] = {64, 128, 191, 255};
        // Pixel 8 * 8 / 2 + 3 = 35 is column 3 of row 4, near the middle; its components are bytes
        // 140 to 143.
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(a[4 * (SIDE * SIDE / 2 + 3) + i], expected[i], 1) << "component " << i;
        vkDestroyPipeline(P.device, fast, nullptr);
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineLibraryThreads, PipelinesShareTheLibrariesTheyHaveInCommon)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_TRUE(ensure_init());
        VkPipeState s = cover_state();
        int tried;
        VkPipeline first = link(s, 1, &tried);
        ASSERT_NE(first, VK_NULL_HANDLE);
        // Another target format changes the fragment output alone.
        VkPipeState other = s;
        other.color_fmt[0] = NVN_FORMAT_R8;
        VkPipeline second = link(other, 1, &tried);
        ASSERT_NE(second, VK_NULL_HANDLE);
        plat_mutex_lock(&P.lock);
        PipeLibStats g = P.g;
        plat_mutex_unlock(&P.lock);
        // Two links use eight libraries but only five are built: the fragment output twice, for
        // the two formats, and the other three once each.
        EXPECT_EQ(g.links, 2u);
        EXPECT_EQ(g.lib_n[LIB_VERTEX_INPUT], 1u);
        EXPECT_EQ(g.lib_n[LIB_PRE_RASTER], 1u);
        EXPECT_EQ(g.lib_n[LIB_FRAGMENT_SHADER], 1u);
        EXPECT_EQ(g.lib_n[LIB_FRAGMENT_OUTPUT], 2u);
        EXPECT_EQ(g.link_fail, 0u);
        vkDestroyPipeline(P.device, first, nullptr);
        vkDestroyPipeline(P.device, second, nullptr);
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineLibraryThreads, LinksThatCannotOrNeedNotHappen)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_TRUE(ensure_init());
        VkPipeState s = cover_state();
        int tried = 0;
        // A draw that does not build finds the shader libraries missing and leaves them.
        EXPECT_EQ(link(s, 0, &tried), VK_NULL_HANDLE);
        // Left at 0, the link counts as put off rather than tried, and the defer counter records
        // it.
        EXPECT_EQ(tried, 0);
        EXPECT_EQ(P.g.defer, 1u);
        // A feedback loop links nothing.
        VkPipeState loop = s;
        // Set on a copy, so that s stays linkable and the last case fails for its own reason
        // alone.
        loop.feedback = 1;
        EXPECT_EQ(link(loop, 1, &tried), VK_NULL_HANDLE);
        // No pipeline, yet tried is 1: this case is settled, unlike the deferred one above.
        EXPECT_EQ(tried, 1);
        // Nor does the one-set scheme.
        vk_pipeline_set_indep(0);
        // Reset so that the 1 below comes from this call and not from the feedback case.
        tried = 0;
        EXPECT_EQ(link(s, 1, &tried), VK_NULL_HANDLE);
        EXPECT_EQ(tried, 1);
        // After all three cases nothing was linked and no pre-rasterization library was built,
        // even where building was allowed.
        EXPECT_EQ(P.g.links, 0u);
        EXPECT_EQ(P.g.lib_n[LIB_PRE_RASTER], 0u);
        vk_pipeline_shutdown();
    })));
}
