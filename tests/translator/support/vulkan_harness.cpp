#include "tests/translator/support/vulkan_harness.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include <vulkan/vulkan.h>

#include "harness_fullscreen_vert.h" // built from shaders/harness_fullscreen.vert

namespace
{

// A Vulkan call that failed; the public calls turn it into a test failure.
struct VulkanError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A Vulkan record with every field zero but its type.
template <typename T>
T vk_struct(VkStructureType type)
{
    T value{};
    value.sType = type;
    return value;
}

void check(VkResult result, const char *what)
{
    if (result != VK_SUCCESS)
        throw VulkanError(std::string(what) + " failed with VkResult " + std::to_string(result));
}

// Objects made for one run, destroyed in reverse order when the run ends however it ends.
class Cleanup
{
  public:
    ~Cleanup()
    {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            (*it)();
    }
    void Add(std::function<void()> step) { steps.push_back(std::move(step)); }

  private:
    std::vector<std::function<void()>> steps;
};

// A host-visible buffer with its memory, mapped for the whole run.
struct MappedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    void *data = nullptr;
    VkDeviceSize size = 0;
};

// The set layouts and sets of a run's buffers: sets without buffers get an empty layout so
// that set numbers keep their meaning.
struct Bindings {
    std::vector<VkDescriptorSetLayout> layouts;
    std::vector<VkDescriptorSet> sets;
    std::vector<MappedBuffer> buffers;
};

} // namespace

struct VulkanHarness::State {
    std::string why;
    std::string name;
    uint32_t subgroup_size = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};

    void Create();
    void CreateDevice();
    uint32_t MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const;
    MappedBuffer MakeBuffer(Cleanup &cleanup, VkDeviceSize size, VkBufferUsageFlags usage);
    VkShaderModule MakeModule(Cleanup &cleanup, const std::vector<uint8_t> &code);
    std::vector<VkPipelineShaderStageCreateInfo> MakeStages(Cleanup &cleanup,
                                                            const HarnessDraw &draw);
    Bindings Bind(Cleanup &cleanup, const std::vector<HarnessBuffer> &buffers);
    VkPipelineLayout MakeLayout(Cleanup &cleanup, const Bindings &bindings);
    VkCommandBuffer Begin(Cleanup &cleanup);
    void SubmitAndWait(Cleanup &cleanup, VkCommandBuffer commands);
    void Dispatch(const std::vector<uint8_t> &module, std::vector<HarnessBuffer> &buffers,
                  uint32_t x, uint32_t y, uint32_t z);
    void Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers,
              HarnessPicture &picture);
};

void VulkanHarness::State::Create()
{
    VkApplicationInfo app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "zyq translator tests";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info =
        vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");

    uint32_t count = 0;
    check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    check(vkEnumeratePhysicalDevices(instance, &count, devices.data()),
          "vkEnumeratePhysicalDevices");
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        if (properties.apiVersion >= VK_API_VERSION_1_3) {
            physical = candidate;
            break;
        }
    }
    if (!physical)
        throw VulkanError("no Vulkan 1.3 device among " + std::to_string(count) + " devices");
    CreateDevice();
}

void VulkanHarness::State::CreateDevice()
{
    VkPhysicalDeviceSubgroupProperties subgroup = vk_struct<VkPhysicalDeviceSubgroupProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    VkPhysicalDeviceProperties2 properties =
        vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    properties.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(physical, &properties);
    name = properties.properties.deviceName;
    subgroup_size = subgroup.subgroupSize;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);

    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    family = count;
    for (uint32_t i = 0; i < count && family == count; i++)
        if ((families[i].queueFlags & wanted) == wanted)
            family = i;
    if (family == count)
        throw VulkanError("the device " + name + " has no graphics and compute queue");

    // Every feature the device has, so that any capability a module declares can be used.
    VkPhysicalDeviceVulkan13Features features13 = vk_struct<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    VkPhysicalDeviceVulkan12Features features12 = vk_struct<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan11Features features11 = vk_struct<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceFeatures2 features =
        vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = &features11;
    features11.pNext = &features12;
    features12.pNext = &features13;
    vkGetPhysicalDeviceFeatures2(physical, &features);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info =
        vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    check(vkCreateDevice(physical, &info, nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, family, 0, &queue);

    VkCommandPoolCreateInfo pool_info =
        vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.queueFamilyIndex = family;
    check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
}

uint32_t VulkanHarness::State::MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const
{
    for (uint32_t i = 0; i < memory.memoryTypeCount; i++)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    throw VulkanError("no host-visible, coherent memory type");
}

MappedBuffer VulkanHarness::State::MakeBuffer(Cleanup &cleanup, VkDeviceSize size,
                                              VkBufferUsageFlags usage)
{
    MappedBuffer made;
    made.size = std::max<VkDeviceSize>(size, 16);
    VkBufferCreateInfo info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = made.size;
    info.usage = usage;
    check(vkCreateBuffer(device, &info, nullptr, &made.buffer), "vkCreateBuffer");
    VkBuffer buffer = made.buffer;
    cleanup.Add([this, buffer] { vkDestroyBuffer(device, buffer, nullptr); });

    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, made.buffer, &needs);
    VkMemoryAllocateInfo allocate =
        vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        MemoryType(needs.memoryTypeBits,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory_block;
    check(vkAllocateMemory(device, &allocate, nullptr, &memory_block), "vkAllocateMemory");
    cleanup.Add([this, memory_block] { vkFreeMemory(device, memory_block, nullptr); });
    check(vkBindBufferMemory(device, made.buffer, memory_block, 0), "vkBindBufferMemory");
    check(vkMapMemory(device, memory_block, 0, VK_WHOLE_SIZE, 0, &made.data), "vkMapMemory");
    memset(made.data, 0, made.size);
    return made;
}

VkShaderModule VulkanHarness::State::MakeModule(Cleanup &cleanup, const std::vector<uint8_t> &code)
{
    if (code.empty() || code.size() % 4 != 0)
        throw VulkanError("a SPIR-V module of " + std::to_string(code.size()) +
                          " bytes is not a whole number of words");
    std::vector<uint32_t> words(code.size() / 4);
    memcpy(words.data(), code.data(), code.size());
    VkShaderModuleCreateInfo info =
        vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = code.size();
    info.pCode = words.data();
    VkShaderModule module;
    check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    cleanup.Add([this, module] { vkDestroyShaderModule(device, module, nullptr); });
    return module;
}

Bindings VulkanHarness::State::Bind(Cleanup &cleanup, const std::vector<HarnessBuffer> &buffers)
{
    Bindings made;
    std::map<uint32_t, std::vector<VkDescriptorSetLayoutBinding>> per_set;
    uint32_t set_count = 0;
    uint32_t storage_count = 0, uniform_count = 0;
    for (const HarnessBuffer &buffer : buffers) {
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = buffer.binding;
        binding.descriptorType =
            buffer.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_ALL;
        per_set[buffer.set].push_back(binding);
        set_count = std::max(set_count, buffer.set + 1);
        (buffer.uniform ? uniform_count : storage_count)++;
    }
    for (uint32_t set = 0; set < set_count; set++) {
        VkDescriptorSetLayoutCreateInfo info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        const auto &bindings = per_set[set];
        info.bindingCount = uint32_t(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout layout;
        check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout),
              "vkCreateDescriptorSetLayout");
        cleanup.Add([this, layout] { vkDestroyDescriptorSetLayout(device, layout, nullptr); });
        made.layouts.push_back(layout);
    }
    if (set_count == 0)
        return made;

    std::vector<VkDescriptorPoolSize> sizes;
    if (storage_count)
        sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage_count});
    if (uniform_count)
        sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uniform_count});
    VkDescriptorPoolCreateInfo pool_info =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = set_count;
    pool_info.poolSizeCount = uint32_t(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkDescriptorPool descriptor_pool;
    check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
          "vkCreateDescriptorPool");
    cleanup.Add(
        [this, descriptor_pool] { vkDestroyDescriptorPool(device, descriptor_pool, nullptr); });
    made.sets.resize(set_count);
    VkDescriptorSetAllocateInfo allocate =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = descriptor_pool;
    allocate.descriptorSetCount = set_count;
    allocate.pSetLayouts = made.layouts.data();
    check(vkAllocateDescriptorSets(device, &allocate, made.sets.data()),
          "vkAllocateDescriptorSets");

    for (const HarnessBuffer &buffer : buffers) {
        const VkBufferUsageFlags usage = buffer.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                        : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        MappedBuffer mapped = MakeBuffer(cleanup, buffer.data.size(), usage);
        memcpy(mapped.data, buffer.data.data(), buffer.data.size());
        made.buffers.push_back(mapped);
        VkDescriptorBufferInfo range{mapped.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write =
            vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = made.sets[buffer.set];
        write.dstBinding = buffer.binding;
        write.descriptorCount = 1;
        write.descriptorType =
            buffer.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &range;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }
    return made;
}

VkPipelineLayout VulkanHarness::State::MakeLayout(Cleanup &cleanup, const Bindings &bindings)
{
    VkPipelineLayoutCreateInfo info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = uint32_t(bindings.layouts.size());
    info.pSetLayouts = bindings.layouts.data();
    VkPipelineLayout layout;
    check(vkCreatePipelineLayout(device, &info, nullptr, &layout), "vkCreatePipelineLayout");
    cleanup.Add([this, layout] { vkDestroyPipelineLayout(device, layout, nullptr); });
    return layout;
}

VkCommandBuffer VulkanHarness::State::Begin(Cleanup &cleanup)
{
    VkCommandBufferAllocateInfo allocate =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands;
    check(vkAllocateCommandBuffers(device, &allocate, &commands), "vkAllocateCommandBuffers");
    cleanup.Add([this, commands] { vkFreeCommandBuffers(device, pool, 1, &commands); });
    VkCommandBufferBeginInfo begin =
        vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(commands, &begin), "vkBeginCommandBuffer");
    return commands;
}

void VulkanHarness::State::SubmitAndWait(Cleanup &cleanup, VkCommandBuffer commands)
{
    // Everything the shaders wrote becomes visible to the host reads that follow.
    VkMemoryBarrier barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                         0, 1, &barrier, 0, nullptr, 0, nullptr);
    check(vkEndCommandBuffer(commands), "vkEndCommandBuffer");

    VkFenceCreateInfo fence_info =
        vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence");
    cleanup.Add([this, fence] { vkDestroyFence(device, fence, nullptr); });
    VkSubmitInfo submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
    check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
}

namespace
{

void read_back(const Bindings &bindings, std::vector<HarnessBuffer> &buffers)
{
    for (size_t i = 0; i < buffers.size(); i++)
        memcpy(buffers[i].data.data(), bindings.buffers[i].data, buffers[i].data.size());
}

} // namespace

void VulkanHarness::State::Dispatch(const std::vector<uint8_t> &code,
                                    std::vector<HarnessBuffer> &buffers, uint32_t x, uint32_t y,
                                    uint32_t z)
{
    Cleanup cleanup;
    const Bindings bindings = Bind(cleanup, buffers);
    const VkPipelineLayout layout = MakeLayout(cleanup, bindings);
    VkComputePipelineCreateInfo info =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = MakeModule(cleanup, code);
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline;
    check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateComputePipelines");
    cleanup.Add([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    const VkCommandBuffer commands = Begin(cleanup);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    if (!bindings.sets.empty())
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                uint32_t(bindings.sets.size()), bindings.sets.data(), 0, nullptr);
    vkCmdDispatch(commands, x, y, z);
    SubmitAndWait(cleanup, commands);
    read_back(bindings, buffers);
}

namespace
{

// Whether a draw runs the tessellation stages; it needs both of their modules for that.
bool tessellated(const HarnessDraw &draw)
{
    return !draw.tessellation_control.empty() || !draw.tessellation_evaluation.empty();
}

} // namespace

// The draw's stages in pipeline order, each with its module and entry "main"; the optional
// ones only when the draw has their modules.
std::vector<VkPipelineShaderStageCreateInfo>
VulkanHarness::State::MakeStages(Cleanup &cleanup, const HarnessDraw &draw)
{
    const std::vector<uint8_t> builtin_vertex(
        reinterpret_cast<const uint8_t *>(harness_fullscreen_vert),
        reinterpret_cast<const uint8_t *>(harness_fullscreen_vert) +
            sizeof harness_fullscreen_vert);
    const std::pair<VkShaderStageFlagBits, const std::vector<uint8_t> *> modules[] = {
        {VK_SHADER_STAGE_VERTEX_BIT, draw.vertex.empty() ? &builtin_vertex : &draw.vertex},
        {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, &draw.tessellation_control},
        {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, &draw.tessellation_evaluation},
        {VK_SHADER_STAGE_GEOMETRY_BIT, &draw.geometry},
        {VK_SHADER_STAGE_FRAGMENT_BIT, &draw.fragment},
    };
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (const auto &[stage, code] : modules) {
        const bool optional =
            stage != VK_SHADER_STAGE_VERTEX_BIT && stage != VK_SHADER_STAGE_FRAGMENT_BIT;
        const bool tessellation = stage == VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT ||
                                  stage == VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
        // A tessellation stage without its module is left to MakeModule to refuse, since
        // the other one is there.
        if (optional && code->empty() && !(tessellation && tessellated(draw)))
            continue;
        VkPipelineShaderStageCreateInfo info = vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        info.stage = stage;
        info.module = MakeModule(cleanup, *code);
        info.pName = "main";
        stages.push_back(info);
    }
    return stages;
}

void VulkanHarness::State::Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers,
                                HarnessPicture &picture)
{
    Cleanup cleanup;
    const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    VkImageCreateInfo image_info =
        vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = {draw.width, draw.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image;
    check(vkCreateImage(device, &image_info, nullptr, &image), "vkCreateImage");
    cleanup.Add([this, image] { vkDestroyImage(device, image, nullptr); });
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    VkMemoryAllocateInfo allocate =
        vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = MemoryType(needs.memoryTypeBits, 0);
    VkDeviceMemory image_memory;
    check(vkAllocateMemory(device, &allocate, nullptr, &image_memory), "vkAllocateMemory");
    cleanup.Add([this, image_memory] { vkFreeMemory(device, image_memory, nullptr); });
    check(vkBindImageMemory(device, image, image_memory, 0), "vkBindImageMemory");

    VkImageViewCreateInfo view_info =
        vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
    cleanup.Add([this, view] { vkDestroyImageView(device, view, nullptr); });

    const std::vector<VkPipelineShaderStageCreateInfo> stages = MakeStages(cleanup, draw);

    const Bindings bindings = Bind(cleanup, buffers);
    const VkPipelineLayout layout = MakeLayout(cleanup, bindings);
    VkPipelineVertexInputStateCreateInfo vertex_input =
        vk_struct<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    VkPipelineInputAssemblyStateCreateInfo assembly =
        vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology =
        tessellated(draw) ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineTessellationStateCreateInfo tessellation =
        vk_struct<VkPipelineTessellationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
    tessellation.patchControlPoints = draw.patch_control_points;
    const VkViewport viewport{0, 0, float(draw.width), float(draw.height), 0, 1};
    const VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
    VkPipelineViewportStateCreateInfo viewport_state = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster =
        vk_struct<VkPipelineRasterizationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample =
        vk_struct<VkPipelineMultisampleStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_target{};
    blend_target.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                  VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_target;
    VkPipelineRenderingCreateInfo rendering_info =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    rendering_info.colorAttachmentCount = 1;
    rendering_info.pColorAttachmentFormats = &format;

    VkGraphicsPipelineCreateInfo info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.pNext = &rendering_info;
    info.stageCount = uint32_t(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pTessellationState = tessellated(draw) ? &tessellation : nullptr;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.layout = layout;
    VkPipeline pipeline;
    check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
    cleanup.Add([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    const VkDeviceSize picture_bytes = VkDeviceSize(draw.width) * draw.height * 16;
    const MappedBuffer readback =
        MakeBuffer(cleanup, picture_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);

    const VkCommandBuffer commands = Begin(cleanup);
    VkImageMemoryBarrier to_target =
        vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    to_target.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_target.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_target.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    to_target.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_target.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_target.image = image;
    to_target.subresourceRange = view_info.subresourceRange;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &to_target);

    VkRenderingAttachmentInfo target =
        vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    target.imageView = view;
    target.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    target.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    target.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = scissor;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &target;
    vkCmdBeginRendering(commands, &rendering);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (!bindings.sets.empty())
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                uint32_t(bindings.sets.size()), bindings.sets.data(), 0, nullptr);
    vkCmdDraw(commands, draw.vertex_count, 1, 0, 0);
    vkCmdEndRendering(commands);

    VkImageMemoryBarrier to_copy = to_target;
    to_copy.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_copy);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = image_info.extent;
    vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer,
                           1, &region);
    SubmitAndWait(cleanup, commands);

    read_back(bindings, buffers);
    picture.width = draw.width;
    picture.height = draw.height;
    picture.texels.resize(size_t(picture_bytes / 4));
    memcpy(picture.texels.data(), readback.data, picture_bytes);
}

VulkanHarness::VulkanHarness() : state(new State)
{
    try {
        state->Create();
    } catch (const VulkanError &error) {
        state->why = error.what();
    }
}

VulkanHarness &VulkanHarness::Get()
{
    // Never destroyed: the driver stays loaded until the process ends, as drivers expect of
    // a process that may use them up to its last moment.
    static VulkanHarness *harness = new VulkanHarness;
    return *harness;
}

bool VulkanHarness::Available() const
{
    return state->device != VK_NULL_HANDLE;
}

const std::string &VulkanHarness::Why() const
{
    return state->why;
}

const std::string &VulkanHarness::DeviceName() const
{
    return state->name;
}

uint32_t VulkanHarness::SubgroupSize() const
{
    return state->subgroup_size;
}

namespace
{

// Runs one harness call, turning a missing device or a failed Vulkan call into a test failure.
template <typename Run>
testing::AssertionResult guarded(const VulkanHarness &harness, Run run)
{
    if (!harness.Available())
        return testing::AssertionFailure() << "no Vulkan device: " << harness.Why();
    try {
        run();
    } catch (const VulkanError &error) {
        return testing::AssertionFailure() << error.what();
    }
    return testing::AssertionSuccess();
}

} // namespace

testing::AssertionResult VulkanHarness::Dispatch(const std::vector<uint8_t> &module,
                                                 std::vector<HarnessBuffer> &buffers,
                                                 uint32_t groups_x, uint32_t groups_y,
                                                 uint32_t groups_z)
{
    return guarded(*this, [&] { state->Dispatch(module, buffers, groups_x, groups_y, groups_z); });
}

testing::AssertionResult VulkanHarness::Draw(const HarnessDraw &draw,
                                             std::vector<HarnessBuffer> &buffers,
                                             HarnessPicture &picture)
{
    return guarded(*this, [&] { state->Draw(draw, buffers, picture); });
}
