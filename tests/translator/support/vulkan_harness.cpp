/*
 * Runs SPIR-V modules on a Vulkan 1.3 device inside the test process and copies what they wrote
 * back into the caller's buffers, images and pictures. One process-wide harness holds the
 * instance, device, queue and command pool. Each dispatch or draw makes its own resources,
 * registers their destruction with a Cleanup, records uploads, work and downloads into one command
 * buffer, and waits for it. Failures travel as VulkanError up to Guarded, which turns them and the
 * collected validation messages into a gtest result.
 */
#include "tests/translator/support/vulkan_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <vulkan/vulkan.h>

#include "harness_fill_multisample_comp.h" // built from shaders/harness_fill_multisample.comp
#include "harness_fullscreen_vert.h"       // built from shaders/harness_fullscreen.vert
#include "tests/translator/support/spirv_tools.h"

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
    // Value-initialisation clears pNext and the optional fields, so callers set only what differs
    // from zero. The type must match T, because drivers and layers read a pNext chain by its sType
    // values.
    T value{};
    value.sType = type;
    return value;
}

// Anything but VK_SUCCESS throws, including positive status codes such as VK_INCOMPLETE. A result
// of -3 from vkCreateDevice reads "vkCreateDevice failed with VkResult -3".
void check(VkResult result, const char *what)
{
    if (result != VK_SUCCESS)
        throw VulkanError(std::string(what) + " failed with VkResult " + std::to_string(result));
}

// Objects made for one run, destroyed in reverse order when the run ends however it ends.
class Cleanup
{
  public:
    // Going backwards destroys a view before its image and a pipeline before its layout. It also
    // runs while an exception unwinds, so a step must not throw: that would end the process.
    ~Cleanup()
    {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            (*it)();
    }
    // Add the step straight after creating the object, so that a later failure still releases it.
    // The step must capture handles by value, since the locals that held them are gone when it
    // runs.
    void Add(std::function<void()> step) { steps.push_back(std::move(step)); }

  private:
    std::vector<std::function<void()>> steps;
};

// A host-visible buffer with its memory, mapped for the whole run.
struct MappedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    // Valid until the run's Cleanup frees the memory, which also unmaps it.
    void *data = nullptr;
    // The size the buffer was created with, which MakeBuffer may have raised above the size of the
    // caller's data.
    VkDeviceSize size = 0;
};

// The set layouts and sets of a run's buffers: sets without buffers get an empty layout so
// that set numbers keep their meaning.
VkDescriptorType DescriptorTypeOf(const HarnessBuffer &buffer)
{
    // The texel format is tested first, so a buffer that has one is a texel buffer even if uniform
    // is set too. The value is a VkFormat number, and 0 is VK_FORMAT_UNDEFINED.
    if (buffer.texel_format != 0)
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    return buffer.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// Must make the same choice as DescriptorTypeOf, in the same order: Vulkan requires a buffer's
// usage to include the kind of descriptor it is bound as.
VkBufferUsageFlags UsageOf(const HarnessBuffer &buffer)
{
    if (buffer.texel_format != 0)
        return VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    return buffer.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
}

// What Bind makes for one run. Layouts and sets are indexed by set number, while buffers keeps the
// order of the caller's list, which read_back relies on.
struct Bindings {
    std::vector<VkDescriptorSetLayout> layouts;
    std::vector<VkDescriptorSet> sets;
    std::vector<MappedBuffer> buffers;
};

// A texture's or storage image's descriptor, written beside the buffers'.
struct ImageDescriptor {
    uint32_t set = 0;
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // Sampler, view and layout together. The layout must be the one the image is in when the
    // shaders run, and the sampler is null for a storage image.
    VkDescriptorImageInfo info{};
};

// One texture or storage image of a run: the image, the staging buffer its data goes through
// and the copy regions of its levels.
struct MadeImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    // Where the image rests while the run's shaders use it: RecordUploads leaves it in this
    // layout, and downloads start from it.
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    uint32_t levels = 1;
    uint32_t layers = 1;
    // Serves both directions: it holds the texels on their way in and, for a storage image,
    // receives the result.
    MappedBuffer staging;
    // Empty for a multisample image, which is not filled by a buffer-to-image copy.
    std::vector<VkBufferImageCopy> regions;
    // A multisample image is written by the fill pipeline from its staging buffer, through a
    // storage view of its own and a descriptor set.
    uint32_t samples = 1;
    // The size of level 0; its width and height also set the group counts of the fill dispatch.
    VkExtent3D extent{};
    // Stays null for an image with one sample per texel.
    VkDescriptorSet fill_set = VK_NULL_HANDLE;
};

// The textures and storage images of a run, in the order of HarnessImages: textures first.
struct MadeImages {
    // Runs in step with descriptors: the same index in both lists belongs to the same image.
    std::vector<MadeImage> images;
    std::vector<ImageDescriptor> descriptors;
};

} // namespace

// Keeps the handles that outlive a run and carries out the runs themselves. Objects made for a
// single run belong to the Cleanup passed along instead. The queue, the command pool and the
// message list are shared by successive runs, and Vulkan wants queue and pool access synchronised
// by the caller, so one run must end before another starts on a different thread.
struct VulkanHarness::State {
    // The message of the error that stopped Create; empty if nothing did.
    std::string why;
    std::string name;
    uint32_t subgroup_size = 0;
    VkInstance instance = VK_NULL_HANDLE;
    // The validation layer's messenger, when the layer is installed, and what it said during
    // the current run.
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // Vulkan may call OnValidation from several threads, so messages is read and changed only
    // while this lock is held.
    std::mutex messages_lock;
    std::vector<std::string> messages;
    // The pipeline that writes the samples of multisample images, made on first use.
    VkDescriptorSetLayout fill_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout fill_layout = VK_NULL_HANDLE;
    VkPipeline fill_pipeline = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The queue and the command pool both come from this family, as Vulkan requires of command
    // buffers submitted to the queue.
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Read once by CreateDevice, so that MemoryType can search it for each allocation without
    // asking the driver again.
    VkPhysicalDeviceMemoryProperties memory{};

    // Every warning and error of the validation layer is kept for the run it came from.
    static VKAPI_ATTR VkBool32 VKAPI_CALL OnValidation(
        VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
        const VkDebugUtilsMessengerCallbackDataEXT *data, void *user);
    void Create();
    void CreateDevice();
    void CreateFillPipeline();
    void RecordUploads(VkCommandBuffer commands, const MadeImages &made);
    uint32_t MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const;
    MappedBuffer MakeBuffer(Cleanup &cleanup, VkDeviceSize size, VkBufferUsageFlags usage);
    VkShaderModule MakeModule(Cleanup &cleanup, const std::vector<uint8_t> &code);
    std::vector<VkPipelineShaderStageCreateInfo> MakeStages(Cleanup &cleanup,
                                                            const HarnessDraw &draw);
    Bindings Bind(Cleanup &cleanup, const std::vector<HarnessBuffer> &buffers,
                  const std::vector<ImageDescriptor> &images = {});
    VkImage MakeDeviceImage(Cleanup &cleanup, const VkImageCreateInfo &info);
    MadeImage MakeImage(Cleanup &cleanup, const HarnessImageData &data, VkImageUsageFlags usage,
                        VkImageLayout layout);
    VkDescriptorSet MakeFillSet(Cleanup &cleanup, const MadeImage &image, VkFormat format);
    VkSampler MakeSampler(Cleanup &cleanup, const HarnessSampler &sampler);
    MadeImages MakeImages(Cleanup &cleanup, const HarnessImages &images);
    VkPipelineLayout MakeLayout(Cleanup &cleanup, const Bindings &bindings);
    VkCommandBuffer Begin(Cleanup &cleanup);
    void SubmitAndWait(Cleanup &cleanup, VkCommandBuffer commands);
    void Dispatch(const std::vector<uint8_t> &module, std::vector<HarnessBuffer> &buffers,
                  HarnessImages *images, uint32_t x, uint32_t y, uint32_t z);
    void Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers, HarnessImages *images,
              std::vector<HarnessPicture> &pictures);
};

namespace
{

const char ValidationLayer[] = "VK_LAYER_KHRONOS_validation";

// Asks for the count first and then for the entries. A failed call counts as having no layer, so
// the harness then runs without validation instead of refusing to start.
bool has_validation_layer()
{
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS)
        return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS)
        return false;
    for (const VkLayerProperties &layer : layers)
        if (strcmp(layer.layerName, ValidationLayer) == 0)
            return true;
    return false;
}

} // namespace

namespace
{

// What the validation layer and lavapipe's SPIR-V reader say of the translator's modules that is
// the program's choice and no fault, each known by the message's identifier and the capability,
// extension or rule it names: nothing else is passed over. The reader names its messages by
// their place in its source.
struct ExpectedMessage {
    // Compared whole with the message's identifier.
    const char *id;
    // Looked for anywhere inside the message, so the text around it may vary.
    const char *names;
};

const char CapabilityVuid[] = "VUID-VkShaderModuleCreateInfo-pCode-08740";
const char ExtensionVuid[] = "VUID-VkShaderModuleCreateInfo-pCode-08742";
// The number at the end takes part in the comparison. If a driver reports these messages from
// another place in its source, they no longer match and fail the run.
const char SpirvReader[] = "../src/vulkan/runtime/vk_nir.c:58";

// A message is passed over only when one row matches both its identifier and its text. An
// undeclared capability not listed here still fails the run, even though it carries the same
// identifier as the listed ones.
const ExpectedMessage ProgramsChoices[] = {
    // The host the program translates for has fragment shader interlock, which lavapipe lacks:
    // every fragment module declares the capability and its extension.
    {CapabilityVuid, "Capability FragmentShaderPixelInterlockEXT was declared"},
    {ExtensionVuid, "Extension SPV_EXT_fragment_shader_interlock was declared"},
    {SpirvReader, "Unsupported SPIR-V capability: SpvCapabilityFragmentShaderPixelInterlockEXT"},
    // The GLSL path's ballots and votes compile, through glslang, to the ARB ballot and vote
    // capabilities and extensions, which lavapipe does not offer beside the core subgroup ones.
    {CapabilityVuid, "Capability SubgroupBallotKHR was declared"},
    {ExtensionVuid, "Extension SPV_KHR_shader_ballot was declared"},
    {SpirvReader, "Unsupported SPIR-V capability: SpvCapabilitySubgroupBallotKHR"},
    {CapabilityVuid, "Capability SubgroupVoteKHR was declared"},
    {ExtensionVuid, "Extension SPV_KHR_subgroup_vote was declared"},
    {SpirvReader, "Unsupported SPIR-V capability: SpvCapabilitySubgroupVoteKHR"},
    // Buffer textures are sampled images, legal in the SPIR-V 1.3 of our modules; the reader
    // applies the rule of SPIR-V 1.6 to them.
    {SpirvReader, "Image Type operand of OpTypeSampledImage should not have a Dim of Buffer"},
};

bool is_programs_choice(const VkDebugUtilsMessengerCallbackDataEXT *data)
{
    // The callback data may leave strings null, and strcmp and strstr cannot take a null pointer.
    const char *id = data->pMessageIdName ? data->pMessageIdName : "";
    const char *message = data->pMessage ? data->pMessage : "";
    for (const ExpectedMessage &expected : ProgramsChoices)
        if (strcmp(id, expected.id) == 0 && strstr(message, expected.names))
            return true;
    return false;
}

} // namespace

// Only records what the layer says. Guarded decides after the run whether anything was said, so
// one run can report several messages together.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanHarness::State::OnValidation(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
{
    auto *state = static_cast<State *>(user);
    // Expected messages are dropped before they are stored, so they do not count towards a
    // failure.
    if (is_programs_choice(data))
        return VK_FALSE;
    // The messenger subscribes to warnings and errors alone, so whatever is not an error is a
    // warning.
    const bool error = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0;
    std::lock_guard<std::mutex> hold(state->messages_lock);
    state->messages.push_back(std::string(error ? "error: [" : "warning: [") +
                              (data->pMessageIdName ? data->pMessageIdName : "") + "] " +
                              (data->pMessage ? data->pMessage : ""));
    // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

// Makes the instance and, with the layer present, its messenger, then chooses a physical device
// and hands over to CreateDevice. If it throws before a device exists, the device handle stays
// null and Available answers false.
void VulkanHarness::State::Create()
{
    VkApplicationInfo app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "zyq translator tests";
    // Draw relies on dynamic rendering, which is core from Vulkan 1.3 on. That is also why the
    // device search below passes over devices of lower versions.
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info =
        vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    const bool validated = has_validation_layer();
    const char *const layers[] = {ValidationLayer};
    const char *const extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkDebugUtilsMessengerCreateInfoEXT messenger_info =
        vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    // Information and verbose messages are left out, because each stored message fails the run it
    // arrives in.
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = OnValidation;
    // Comes back to OnValidation as its user argument. The State is on the heap and is not moved,
    // so the pointer stays good.
    messenger_info.pUserData = this;
    // Every message counts, not only the first few of each kind.
    const VkBool32 no_limit = VK_FALSE;
    const VkLayerSettingEXT setting{ValidationLayer, "enable_message_limit",
                                    VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &no_limit};
    VkLayerSettingsCreateInfoEXT settings =
        vk_struct<VkLayerSettingsCreateInfoEXT>(VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT);
    settings.settingCount = 1;
    settings.pSettings = &setting;
    // Without the layer, neither its extension nor its settings are asked for. The messenger then
    // stays null, which is what Validated reports.
    if (validated) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
        // Also what the layer says while the instance is made.
        info.pNext = &messenger_info;
        // The chain runs from info through messenger_info to settings. The links are local
        // variables, so they must stay in scope until the instance is made.
        messenger_info.pNext = &settings;
    }
    check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    if (validated) {
        // Extension functions are looked up through the instance, because the loader need not
        // export them for direct linking.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create)
            throw VulkanError("the validation layer has no vkCreateDebugUtilsMessengerEXT");
        check(create(instance, &messenger_info, nullptr, &messenger),
              "vkCreateDebugUtilsMessengerEXT");
    }

    uint32_t count = 0;
    check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices");
    std::vector<VkPhysicalDevice> devices(count);
    check(vkEnumeratePhysicalDevices(instance, &count, devices.data()),
          "vkEnumeratePhysicalDevices");
    // Takes the first device that qualifies, in the order the loader lists them: among devices of
    // versions 1.2, 1.3 and 1.4 it is the second.
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        if (properties.apiVersion >= VK_API_VERSION_1_3) {
            physical = candidate;
            break;
        }
    }
    // The count separates a machine with no device at all, "among 0 devices", from one whose
    // devices are all too old.
    if (!physical)
        throw VulkanError("no Vulkan 1.3 device among " + std::to_string(count) + " devices");
    CreateDevice();
}

// Needs physical to be set. It reads the device's properties and memory types, finds a queue
// family, and then makes the device, its queue and the command pool.
void VulkanHarness::State::CreateDevice()
{
    VkPhysicalDeviceSubgroupProperties subgroup = vk_struct<VkPhysicalDeviceSubgroupProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    VkPhysicalDeviceProperties2 properties =
        vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // Chaining the subgroup record lets one query fill both records.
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
    // The value count stands for "not found", since valid indices end at count - 1. With a
    // transfer-only family at 0 and a graphics and compute family at 1, the loop stops with family
    // at 1; with no match it stays at count and the check below throws.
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
    // The query writes into this chain what the device supports, and the same chain is then passed
    // to vkCreateDevice as what to enable.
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
    // With the features given through pNext, pEnabledFeatures must stay null, which vk_struct has
    // seen to.
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    // No device extension is enabled, so the harness has to keep to functions that are core in
    // Vulkan 1.3.
    check(vkCreateDevice(physical, &info, nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, family, 0, &queue);

    VkCommandPoolCreateInfo pool_info =
        vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.queueFamilyIndex = family;
    check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
}

// Returns the lowest type whose bit is set in allowed and which has at least the wanted
// properties. With allowed 0b0110, type 0 is skipped and types 1 and 2 are tried in turn. A wanted
// value of 0 accepts the first allowed type.
uint32_t VulkanHarness::State::MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const
{
    for (uint32_t i = 0; i < memory.memoryTypeCount; i++)
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
            return i;
    throw VulkanError("no host-visible, coherent memory type");
}

// An image made from info in device memory of its own, bound.
VkImage VulkanHarness::State::MakeDeviceImage(Cleanup &cleanup, const VkImageCreateInfo &info)
{
    VkImage image;
    check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage");
    // Registered before the memory is asked for, so a failed allocation still releases the image.
    cleanup.Add([this, image] { vkDestroyImage(device, image, nullptr); });
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    VkMemoryAllocateInfo allocate =
        vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    // No property is demanded, because the host does not map this memory: texels go in and out
    // through copies or shaders.
    allocate.memoryTypeIndex = MemoryType(needs.memoryTypeBits, 0);
    VkDeviceMemory image_memory;
    check(vkAllocateMemory(device, &allocate, nullptr, &image_memory), "vkAllocateMemory");
    cleanup.Add([this, image_memory] { vkFreeMemory(device, image_memory, nullptr); });
    // The block belongs to this image alone, so offset 0 satisfies whatever alignment the image
    // needs.
    check(vkBindImageMemory(device, image, image_memory, 0), "vkBindImageMemory");
    return image;
}

// Makes a buffer with memory of its own that stays mapped, so callers read and write it through
// data without mapping it themselves.
MappedBuffer VulkanHarness::State::MakeBuffer(Cleanup &cleanup, VkDeviceSize size,
                                              VkBufferUsageFlags usage)
{
    MappedBuffer made;
    // Vulkan does not allow a buffer of size 0, so an empty request still gets 16 bytes. A request
    // for 3 also becomes 16, while 100 stays 100.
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
    // The driver may need more than the buffer's own size, so the allocation follows its answer
    // and not made.size.
    allocate.allocationSize = needs.size;
    // Coherent memory needs no flush after the host writes and no invalidate before it reads, and
    // the harness issues neither.
    allocate.memoryTypeIndex =
        MemoryType(needs.memoryTypeBits,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory_block;
    check(vkAllocateMemory(device, &allocate, nullptr, &memory_block), "vkAllocateMemory");
    cleanup.Add([this, memory_block] { vkFreeMemory(device, memory_block, nullptr); });
    check(vkBindBufferMemory(device, made.buffer, memory_block, 0), "vkBindBufferMemory");
    check(vkMapMemory(device, memory_block, 0, VK_WHOLE_SIZE, 0, &made.data), "vkMapMemory");
    // Fresh device memory has undefined contents. Clearing it makes the padding past the caller's
    // data read as zero.
    memset(made.data, 0, made.size);
    return made;
}

// Checks the bytes, validates them and makes a module that lives until the run's Cleanup. Bad
// input throws here, before the driver sees it.
VkShaderModule VulkanHarness::State::MakeModule(Cleanup &cleanup, const std::vector<uint8_t> &code)
{
    // Zero is a multiple of 4, so emptiness needs its own test. A module of 10 bytes is refused
    // because 2 bytes are left over.
    if (code.empty() || code.size() % 4 != 0)
        throw VulkanError("a SPIR-V module of " + std::to_string(code.size()) +
                          " bytes is not a whole number of words");
    // Every module that runs on the device has passed spirv-val, whoever made it.
    if (testing::AssertionResult valid = spirv_valid(code); !valid)
        throw VulkanError(valid.message());
    // Vulkan reads the code as 32-bit words and wants it aligned accordingly, so the bytes are
    // copied into real words first. They are needed only until vkCreateShaderModule returns.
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

// Turns the buffers and the images already made into descriptor sets ready to bind. The layouts
// must exist before the sets are allocated, and the sets before their descriptors are written. The
// buffers themselves are created here too, filled with the caller's bytes.
Bindings VulkanHarness::State::Bind(Cleanup &cleanup, const std::vector<HarnessBuffer> &buffers,
                                    const std::vector<ImageDescriptor> &images)
{
    Bindings made;
    // The bindings are gathered completely before a layout is made, because the layout records
    // point into these vectors and a later push_back could move them.
    std::map<uint32_t, std::vector<VkDescriptorSetLayoutBinding>> per_set;
    uint32_t set_count = 0;
    std::map<VkDescriptorType, uint32_t> type_counts;
    auto add_binding = [&](uint32_t set, uint32_t number, VkDescriptorType type) {
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = number;
        binding.descriptorType = type;
        binding.descriptorCount = 1;
        // Visible to every stage, so the same code serves compute dispatches and draws with
        // whichever stages they have.
        binding.stageFlags = VK_SHADER_STAGE_ALL;
        per_set[set].push_back(binding);
        // Set numbers start at 0, so a single binding in set 2 makes the count 3 and produces
        // layouts for sets 0, 1 and 2.
        set_count = std::max(set_count, set + 1);
        type_counts[type]++;
    };
    for (const HarnessBuffer &buffer : buffers)
        add_binding(buffer.set, buffer.binding, DescriptorTypeOf(buffer));
    for (const ImageDescriptor &image : images)
        add_binding(image.set, image.binding, image.type);
    for (uint32_t set = 0; set < set_count; set++) {
        VkDescriptorSetLayoutCreateInfo info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        // For a set number that nothing uses, the map lookup creates an empty list and thereby a
        // layout without bindings.
        const auto &bindings = per_set[set];
        info.bindingCount = uint32_t(bindings.size());
        info.pBindings = bindings.data();
        VkDescriptorSetLayout layout;
        check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout),
              "vkCreateDescriptorSetLayout");
        cleanup.Add([this, layout] { vkDestroyDescriptorSetLayout(device, layout, nullptr); });
        made.layouts.push_back(layout);
    }
    // With no bindings there are no buffers either, and a descriptor pool for zero sets is not
    // allowed. The empty lists tell the callers to skip binding sets.
    if (set_count == 0)
        return made;

    std::vector<VkDescriptorPoolSize> sizes;
    // The pool is sized to exactly what the layouts hold: two storage buffers and one uniform
    // buffer, in whichever sets, give a size of 2 for the first type and 1 for the second.
    for (const auto &[type, count] : type_counts)
        sizes.push_back({type, count});
    VkDescriptorPoolCreateInfo pool_info =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = set_count;
    pool_info.poolSizeCount = uint32_t(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkDescriptorPool descriptor_pool;
    check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
          "vkCreateDescriptorPool");
    // The sets are freed along with their pool, so they need no step of their own.
    cleanup.Add(
        [this, descriptor_pool] { vkDestroyDescriptorPool(device, descriptor_pool, nullptr); });
    made.sets.resize(set_count);
    VkDescriptorSetAllocateInfo allocate =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = descriptor_pool;
    allocate.descriptorSetCount = set_count;
    // One layout for each set, in order, so that sets[n] belongs to set number n.
    allocate.pSetLayouts = made.layouts.data();
    check(vkAllocateDescriptorSets(device, &allocate, made.sets.data()),
          "vkAllocateDescriptorSets");

    for (const HarnessBuffer &buffer : buffers) {
        // The mapped buffer can be larger than the data. Only the caller's bytes are copied, and
        // the rest keeps the zeros from MakeBuffer.
        MappedBuffer mapped = MakeBuffer(cleanup, buffer.data.size(), UsageOf(buffer));
        memcpy(mapped.data, buffer.data.data(), buffer.data.size());
        // Pushed in the caller's order, so that read_back can pair the two lists by index.
        made.buffers.push_back(mapped);
        VkDescriptorBufferInfo range{mapped.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write =
            vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = made.sets[buffer.set];
        write.dstBinding = buffer.binding;
        write.descriptorCount = 1;
        write.descriptorType = DescriptorTypeOf(buffer);
        write.pBufferInfo = &range;
        // Declared outside the branch because write keeps a pointer to it until
        // vkUpdateDescriptorSets has run.
        VkBufferView view = VK_NULL_HANDLE;
        if (buffer.texel_format != 0) {
            VkBufferViewCreateInfo view_info =
                vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
            view_info.buffer = mapped.buffer;
            view_info.format = VkFormat(buffer.texel_format);
            view_info.range = VK_WHOLE_SIZE;
            check(vkCreateBufferView(device, &view_info, nullptr, &view), "vkCreateBufferView");
            cleanup.Add([this, view] { vkDestroyBufferView(device, view, nullptr); });
            // A texel buffer is described by its view, so the plain buffer range set above is
            // taken out again.
            write.pBufferInfo = nullptr;
            write.pTexelBufferView = &view;
        }
        // Updated inside the loop, since write points at range and view, which last for one
        // iteration only.
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }
    for (const ImageDescriptor &image : images) {
        VkWriteDescriptorSet write =
            vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = made.sets[image.set];
        write.dstBinding = image.binding;
        write.descriptorCount = 1;
        write.descriptorType = image.type;
        write.pImageInfo = &image.info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }
    return made;
}

// Set layouts are the whole interface: no push constant range is declared, so a module that uses
// push constants does not fit. With no bindings the list is empty, which Vulkan accepts.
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

// Returns a command buffer that is already recording; SubmitAndWait ends the recording. The pool
// is shared, so the buffer goes back to it when the run ends.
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

// Ends the recording, submits it and blocks until the device has finished. Mapped buffers may be
// read only after this returns, and anything outside rendering that the run needs must be recorded
// before the call.
void VulkanHarness::State::SubmitAndWait(Cleanup &cleanup, VkCommandBuffer commands)
{
    // Everything the shaders wrote becomes visible to the host reads that follow.
    VkMemoryBarrier barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    // Has to be the last command recorded, because it covers only the writes before it. Waiting
    // for the fence alone would not make those writes visible to the host.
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
    // There is no time limit, so a shader that never ends keeps the test waiting. The wait also
    // matters for Cleanup, since objects must not be destroyed while the device still uses them.
    check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
}

namespace
{

// Copies by the size of the caller's data, not of the mapped buffer: a 3-byte buffer gets 3 bytes
// back although 16 were made. Uniform and texel buffers are copied too and come back as they went
// in.
void read_back(const Bindings &bindings, std::vector<HarnessBuffer> &buffers)
{
    for (size_t i = 0; i < buffers.size(); i++)
        memcpy(buffers[i].data.data(), bindings.buffers[i].data, buffers[i].data.size());
}

struct FormatInfo {
    VkFormat format;
    // The size of one texel, from which the level offsets and the expected size of the data are
    // worked out.
    uint32_t bytes;
    VkImageAspectFlags aspect;
};

// By HarnessFormat.
constexpr FormatInfo Formats[] = {
    {VK_FORMAT_R32G32B32A32_SFLOAT, 16, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R32G32B32A32_UINT, 16, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R32G32_UINT, 8, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R32_UINT, 4, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R32_SINT, 4, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_R8_UINT, 1, VK_IMAGE_ASPECT_COLOR_BIT},
    {VK_FORMAT_D32_SFLOAT, 4, VK_IMAGE_ASPECT_DEPTH_BIT},
};

// The enumerator's value is the row number, so a new format needs its row at the same position in
// Formats, and the value must lie within the table.
const FormatInfo &format_info(HarnessFormat format)
{
    return Formats[size_t(format)];
}

// How an image is created and how it is seen. Several kinds share an image type and differ only in
// the view: a cube is a 2D image whose layers are read as faces.
struct KindInfo {
    VkImageType image;
    VkImageViewType view;
};

// By HarnessImageKind.
constexpr KindInfo Kinds[] = {
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D},
    {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE},
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
};

// Indexes Kinds by the enumerator's value, so the table and HarnessImageKind must keep the same
// order.
const KindInfo &kind_info(HarnessImageKind kind)
{
    return Kinds[size_t(kind)];
}

// Halves the size once per level but stops at 1: a size of 20 gives 20, 10, 5, 2, 1 and 1 at
// levels 0 to 5. Without the floor level 5 would have the size 0, which an image copy cannot have.
uint32_t mip(uint32_t size, uint32_t level)
{
    return std::max(1u, size >> level);
}

// The copy regions of every level of data and the bytes they cover.
std::vector<VkBufferImageCopy> level_regions(const HarnessImageData &data,
                                             VkImageAspectFlags aspect, VkDeviceSize &bytes)
{
    // Levels lie back to back, the largest first, each with all its layers. For a 4 by 4 image
    // with depth 1, 2 layers, 3 levels and 4-byte texels, the levels take 128, 32 and 8 bytes, so
    // their offsets are 0, 128 and 160 and bytes ends at 168.
    std::vector<VkBufferImageCopy> regions;
    bytes = 0;
    for (uint32_t level = 0; level < data.levels; level++) {
        VkBufferImageCopy region{};
        // The running total is the offset of the next level. The row length and image height stay
        // 0, which tells Vulkan that the texels are tightly packed.
        region.bufferOffset = bytes;
        region.imageSubresource = {aspect, level, 0, data.layers};
        region.imageExtent = {mip(data.width, level), mip(data.height, level),
                              mip(data.depth, level)};
        regions.push_back(region);
        // Widening the first factor makes the whole product 64-bit, so a large level does not wrap
        // at 32 bits.
        bytes += VkDeviceSize(region.imageExtent.width) * region.imageExtent.height *
                 region.imageExtent.depth * data.layers * harness_texel_bytes(data.format);
    }
    return regions;
}

// By HarnessWrap.
constexpr VkSamplerAddressMode AddressModes[] = {
    VK_SAMPLER_ADDRESS_MODE_REPEAT,
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
    VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
};

// The access masks are wide enough for copies, the fill shader and the run's shaders, so one
// barrier shape serves each step between upload and download. A from layout of
// VK_IMAGE_LAYOUT_UNDEFINED lets the driver discard the old contents.
VkImageMemoryBarrier layout_change(const MadeImage &image, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier barrier =
        vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask =
        VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    // Covers all levels and layers, so the whole image is in one layout at a time and a single
    // layout field can describe it.
    barrier.subresourceRange = {image.aspect, 0, image.levels, 0, image.layers};
    return barrier;
}

// Uses all commands as both stages: what was recorded earlier finishes before what follows begins,
// whichever shader stages or copies are involved.
void change_layout(VkCommandBuffer commands, const MadeImage &image, VkImageLayout from,
                   VkImageLayout to)
{
    const VkImageMemoryBarrier barrier = layout_change(image, from, to);
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
}

// Copies the storage images (those after the textures) back to their staging
// buffers.
void record_storage_downloads(VkCommandBuffer commands, const MadeImages &made, size_t textures)
{
    // The number of textures is also the index of the first storage image. This must be recorded
    // after the dispatch or draw and outside rendering, where copies are not allowed.
    for (size_t i = textures; i < made.images.size(); i++) {
        const MadeImage &image = made.images[i];
        change_layout(commands, image, image.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The regions used for the upload are used again, so each texel returns to the staging
        // offset it came from. The image stays in the transfer layout, as the run does not use it
        // again.
        vkCmdCopyImageToBuffer(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               image.staging.buffer, uint32_t(image.regions.size()),
                               image.regions.data());
    }
}

// Call after SubmitAndWait. Textures are skipped because shaders only sample them; their count
// shifts the index into made.images.
void read_back_storage(const MadeImages &made, HarnessImages &images)
{
    const size_t textures = images.textures.size();
    for (size_t i = 0; i < images.storage.size(); i++) {
        std::vector<uint8_t> &data = images.storage[i].image.data;
        // The sizes agree because MakeImage refuses an image whose data is not exactly as long as
        // its levels need.
        memcpy(data.data(), made.images[textures + i].staging.data, data.size());
    }
}

} // namespace

uint32_t harness_texel_bytes(HarnessFormat format)
{
    return format_info(format).bytes;
}

// Copies every image's data in (multisample ones through the fill pipeline) and leaves it in
// the layout its shaders use.
void VulkanHarness::State::RecordUploads(VkCommandBuffer commands, const MadeImages &made)
{
    for (const MadeImage &image : made.images) {
        // Vulkan has no copy from a buffer to a multisample image, so a compute shader writes the
        // samples instead.
        if (image.samples > 1) {
            // The fill set names the general layout for its storage image, so the image must be in
            // it before the dispatch.
            change_layout(commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, fill_pipeline);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, fill_layout, 0, 1,
                                    &image.fill_set, 0, nullptr);
            // These 4 bytes match the range declared for fill_layout and tell the shader how many
            // samples a pixel has.
            vkCmdPushConstants(commands, fill_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4,
                               &image.samples);
            // The group counts are the image's width, height and layers: an 8 by 4 image with 2
            // layers starts 64 groups.
            vkCmdDispatch(commands, image.extent.width, image.extent.height, image.layers);
            // Besides changing the layout, this makes the fill's writes visible to the shaders
            // that read the image next.
            change_layout(commands, image, VK_IMAGE_LAYOUT_GENERAL, image.layout);
            continue;
        }
        // The old contents may be discarded, since the copy below supplies the texels of each
        // level and layer.
        change_layout(commands, image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(commands, image.staging.buffer, image.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(image.regions.size()),
                               image.regions.data());
        change_layout(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, image.layout);
    }
}

// Checks the description, then makes the image and a staging buffer that holds its texels. The
// image itself has no contents until RecordUploads has been recorded and run.
MadeImage VulkanHarness::State::MakeImage(Cleanup &cleanup, const HarnessImageData &data,
                                          VkImageUsageFlags usage, VkImageLayout layout)
{
    const FormatInfo &format = format_info(data.format);
    const KindInfo &kind = kind_info(data.kind);
    MadeImage made;
    made.aspect = format.aspect;
    made.layout = layout;
    made.levels = data.levels;
    made.layers = data.layers;
    made.samples = data.samples;
    made.extent = {data.width, data.height, data.depth};
    VkDeviceSize bytes = 0;
    made.regions = level_regions(data, format.aspect, bytes);
    const bool multisample = data.samples > 1;
    if (multisample) {
        // The fill goes through a 2D array view of level 0 and a pipeline made for one kind of
        // texel data, so other formats, kinds and further levels are refused before anything is
        // created.
        if (data.format != HarnessFormat::Rgba32Float || data.levels != 1 ||
            (data.kind != HarnessImageKind::Image2D && data.kind != HarnessImageKind::Array2D))
            throw VulkanError("multisample images are 2D or 2D arrays of Rgba32Float texels "
                              "with one level");
        // The data holds a texel for each sample: a 4 by 4 image of one layer with 16-byte texels
        // takes 256 bytes at one sample and 1024 at four.
        bytes *= data.samples;
        made.regions.clear();
        // The fill shader writes the image as a storage image, even when the run itself only
        // samples it.
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // An exact match is needed: the copy regions address all these bytes in the staging buffer,
    // and read_back_storage later trusts the length of data.
    if (data.data.size() != bytes)
        throw VulkanError("an image of " + std::to_string(bytes) + " bytes was given " +
                          std::to_string(data.data.size()) + " bytes of texels");

    VkImageCreateInfo info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    const bool cube =
        data.kind == HarnessImageKind::Cube || data.kind == HarnessImageKind::CubeArray;
    // Vulkan permits cube and cube array views only on images created with this flag.
    info.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = kind.image;
    info.format = format.format;
    info.extent = {data.width, data.height, data.depth};
    info.mipLevels = data.levels;
    info.arrayLayers = data.layers;
    // The flag values equal the sample counts, such as 4 for VK_SAMPLE_COUNT_4_BIT, so the number
    // can be converted directly.
    info.samples = VkSampleCountFlagBits(data.samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    made.image = MakeDeviceImage(cleanup, info);

    // Transfer usage covers the upload and the download; storage usage lets the fill shader read
    // the texels.
    made.staging = MakeBuffer(cleanup, bytes,
                              VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    memcpy(made.staging.data, data.data.data(), data.data.size());
    // Must come after the image and the staging buffer are made, because the descriptor set refers
    // to both.
    if (multisample)
        made.fill_set = MakeFillSet(cleanup, made, format.format);
    return made;
}

// Runs its body until a pipeline exists and then returns at once. What it stores in State has no
// Cleanup step, because later runs use the same pipeline.
void VulkanHarness::State::CreateFillPipeline()
{
    if (fill_pipeline)
        return;
    // Binding 0 is the buffer of texels and binding 1 the image to write. MakeFillSet fills them
    // by these numbers, so a change here has to be made there as well.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &fill_set_layout),
          "vkCreateDescriptorSetLayout");
    // One 32-bit value, the sample count, which RecordUploads pushes before each fill.
    const VkPushConstantRange samples{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layout_info =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &fill_set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &samples;
    check(vkCreatePipelineLayout(device, &layout_info, nullptr, &fill_layout),
          "vkCreatePipelineLayout");
    VkShaderModuleCreateInfo module_info =
        vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan counts the code in bytes, and sizeof gives the size of the embedded word array in
    // bytes.
    module_info.codeSize = sizeof harness_fill_multisample_comp;
    module_info.pCode = harness_fill_multisample_comp;
    VkShaderModule module;
    check(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo info =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = fill_layout;
    // The result is kept so that the module can be destroyed before check may throw. A finished
    // pipeline no longer needs its module.
    const VkResult made =
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &fill_pipeline);
    vkDestroyShaderModule(device, module, nullptr);
    check(made, "vkCreateComputePipelines");
}

// Makes the descriptor set that ties one image to its staging texels for the fill. The set has a
// pool of its own, which goes when the run ends, while the set layout is shared and stays.
VkDescriptorSet VulkanHarness::State::MakeFillSet(Cleanup &cleanup, const MadeImage &image,
                                                  VkFormat format)
{
    // Has to come first: until it has run once, fill_set_layout is null and no set can be
    // allocated from it.
    CreateFillPipeline();
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo pool_info =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    VkDescriptorPool descriptor_pool;
    check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool),
          "vkCreateDescriptorPool");
    cleanup.Add(
        [this, descriptor_pool] { vkDestroyDescriptorPool(device, descriptor_pool, nullptr); });
    VkDescriptorSetAllocateInfo allocate =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = descriptor_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &fill_set_layout;
    VkDescriptorSet set;
    check(vkAllocateDescriptorSets(device, &allocate, &set), "vkAllocateDescriptorSets");

    VkImageViewCreateInfo view_info =
        vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view_info.image = image.image;
    // A plain 2D image is seen as an array of one layer, so the same shader serves both permitted
    // kinds.
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, image.layers};
    VkImageView view;
    check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
    cleanup.Add([this, view] { vkDestroyImageView(device, view, nullptr); });
    const VkDescriptorBufferInfo texels{image.staging.buffer, 0, VK_WHOLE_SIZE};
    // Names the layout that RecordUploads puts the image in for the fill, not the one the run's
    // shaders see later. A storage image takes no sampler.
    const VkDescriptorImageInfo target{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet writes[2] = {
        vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET),
        vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET)};
    for (uint32_t i = 0; i < 2; i++) {
        writes[i].dstSet = set;
        // The position in writes is also the binding number, 0 for the texels and 1 for the image.
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[0].pBufferInfo = &texels;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[1].pImageInfo = &target;
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    return set;
}

// Builds a sampler from three choices: filter, wrapping and comparison. The filter also governs
// blending between mip levels, and one wrapping mode applies to all three axes.
VkSampler VulkanHarness::State::MakeSampler(Cleanup &cleanup, const HarnessSampler &sampler)
{
    const bool linear = sampler.filter == HarnessFilter::Linear;
    VkSamplerCreateInfo info =
        vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    info.magFilter = info.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = AddressModes[size_t(sampler.wrap)];
    info.compareEnable = sampler.compare;
    // Has effect only when comparison is on. The reference must not exceed the stored texel: a
    // reference of 0.5 passes against 0.75 and fails against 0.25.
    info.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    // Left at zero, the upper limit would hold sampling at the base level, and the smaller levels
    // could not be reached.
    info.maxLod = VK_LOD_CLAMP_NONE;
    VkSampler made;
    check(vkCreateSampler(device, &info, nullptr, &made), "vkCreateSampler");
    cleanup.Add([this, made] { vkDestroySampler(device, made, nullptr); });
    return made;
}

// Makes an image, a view and a descriptor for each texture and then for each storage image. Bind
// writes the descriptors later, so this has to run before it.
MadeImages VulkanHarness::State::MakeImages(Cleanup &cleanup, const HarnessImages &images)
{
    MadeImages made;
    auto add = [&](uint32_t set, uint32_t binding, const HarnessImageData &data,
                   VkImageUsageFlags usage, VkImageLayout layout, VkDescriptorType type,
                   VkSampler sampler) {
        made.images.push_back(MakeImage(cleanup, data, usage, layout));
        // Refers into the vector and would dangle after another push_back, so it is used only
        // within this call.
        const MadeImage &image = made.images.back();
        VkImageViewCreateInfo view_info =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view_info.image = image.image;
        // The view decides how a shader sees the layers: the same 2D image type appears here as a
        // plain image, an array or a cube.
        view_info.viewType = kind_info(data.kind).view;
        view_info.format = format_info(data.format).format;
        view_info.subresourceRange = {image.aspect, 0, data.levels, 0, data.layers};
        VkImageView view;
        check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
        cleanup.Add([this, view] { vkDestroyImageView(device, view, nullptr); });
        made.descriptors.push_back({set, binding, type, {sampler, view, layout}});
    };
    // Textures go first. The download and read-back helpers find the storage images by skipping
    // this many entries.
    for (const HarnessTexture &texture : images.textures)
        add(texture.set, texture.binding, texture.image, VK_IMAGE_USAGE_SAMPLED_BIT,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
            MakeSampler(cleanup, texture.sampler));
    for (const HarnessStorageImage &storage : images.storage) {
        // Refused here because the download copies by regions, and MakeImage leaves a multisample
        // image without them.
        if (storage.image.samples > 1)
            throw VulkanError("a storage image is read back, which a multisample one cannot be");
        add(storage.set, storage.binding, storage.image, VK_IMAGE_USAGE_STORAGE_BIT,
            VK_IMAGE_LAYOUT_GENERAL, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE);
    }
    return made;
}

// Makes images, descriptors, layout and pipeline in that order, since each needs the one before,
// then records and runs one dispatch. A null images means the module uses buffers only. The
// caller's data changes only after the device has finished.
void VulkanHarness::State::Dispatch(const std::vector<uint8_t> &code,
                                    std::vector<HarnessBuffer> &buffers, HarnessImages *images,
                                    uint32_t x, uint32_t y, uint32_t z)
{
    Cleanup cleanup;
    const MadeImages made = images ? MakeImages(cleanup, *images) : MadeImages{};
    const Bindings bindings = Bind(cleanup, buffers, made.descriptors);
    const VkPipelineLayout layout = MakeLayout(cleanup, bindings);
    VkComputePipelineCreateInfo info =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    // MakeModule validates the code, so an invalid module stops the run before a pipeline is made
    // from it.
    info.stage.module = MakeModule(cleanup, code);
    info.stage.pName = "main";
    info.layout = layout;
    VkPipeline pipeline;
    check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateComputePipelines");
    cleanup.Add([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    const VkCommandBuffer commands = Begin(cleanup);
    // The uploads must be recorded before the run's pipeline is bound: filling a multisample image
    // binds the fill pipeline to the same compute bind point and would displace it.
    RecordUploads(commands, made);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // Binding zero sets is not allowed, so a run without descriptors leaves the call out.
    if (!bindings.sets.empty())
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                uint32_t(bindings.sets.size()), bindings.sets.data(), 0, nullptr);
    vkCmdDispatch(commands, x, y, z);
    // Storage images reach the host only through this copy, while buffers are mapped and need
    // none.
    if (images)
        record_storage_downloads(commands, made, images->textures.size());
    SubmitAndWait(cleanup, commands);
    read_back(bindings, buffers);
    if (images)
        read_back_storage(made, *images);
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
    // The embedded shader is an array of words, and MakeModule takes bytes. This copy must outlive
    // the loop, because modules points at it.
    const std::vector<uint8_t> builtin_vertex(
        reinterpret_cast<const uint8_t *>(harness_fullscreen_vert),
        reinterpret_cast<const uint8_t *>(harness_fullscreen_vert) +
            sizeof harness_fullscreen_vert);
    // Holds pointers, so that the modules are not copied. An empty vertex module is replaced by
    // the built-in one, so the vertex stage always has code.
    const std::pair<VkShaderStageFlagBits, const std::vector<uint8_t> *> modules[] = {
        {VK_SHADER_STAGE_VERTEX_BIT, draw.vertex.empty() ? &builtin_vertex : &draw.vertex},
        {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, &draw.tessellation_control},
        {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, &draw.tessellation_evaluation},
        {VK_SHADER_STAGE_GEOMETRY_BIT, &draw.geometry},
        {VK_SHADER_STAGE_FRAGMENT_BIT, &draw.fragment},
    };
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    for (const auto &[stage, code] : modules) {
        // A draw that discards its primitives needs no fragment stage.
        const bool optional = stage != VK_SHADER_STAGE_VERTEX_BIT &&
                              (stage != VK_SHADER_STAGE_FRAGMENT_BIT || draw.rasterizer_discard);
        const bool tessellation = stage == VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT ||
                                  stage == VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
        // A tessellation stage without its module is left to MakeModule to refuse, since
        // the other one is there.
        if (optional && code->empty() && !(tessellation && tessellated(draw)))
            continue;
        VkPipelineShaderStageCreateInfo info = vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        info.stage = stage;
        // A module that is empty but not optional arrives here, such as a missing fragment stage
        // without rasterizer discard, and makes MakeModule throw.
        info.module = MakeModule(cleanup, *code);
        info.pName = "main";
        stages.push_back(info);
    }
    return stages;
}

namespace
{

// By HarnessTopology.
constexpr VkPrimitiveTopology Topologies[] = {
    VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
    VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
    VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
};

// A colour target of the draw: its image and view.
struct ColourTarget {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// Four 32-bit floats. The 16 bytes a pixel in Draw's picture size and the 4 bytes a value in its
// read-back follow from this format and must change with it.
const VkFormat TargetFormat = VK_FORMAT_R32G32B32A32_SFLOAT;

// Unlike layout_change, it takes the access masks from the caller, since a target has just two
// transitions with known uses: into rendering and out to the copy. It covers the single level and
// layer that targets have.
VkImageMemoryBarrier target_layout_change(VkImage image, VkAccessFlags from_access,
                                          VkAccessFlags to_access, VkImageLayout from,
                                          VkImageLayout to)
{
    VkImageMemoryBarrier barrier =
        vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = from_access;
    barrier.dstAccessMask = to_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

} // namespace

// Renders one draw into fresh colour targets and returns their texels as pictures. The targets,
// stages and descriptors go into a pipeline for dynamic rendering, and then uploads, the draw and
// the copies back are recorded in one command buffer. The pictures are replaced only after the
// device has finished, so a failure before that leaves them as they were.
void VulkanHarness::State::Draw(const HarnessDraw &draw, std::vector<HarnessBuffer> &buffers,
                                HarnessImages *images, std::vector<HarnessPicture> &pictures)
{
    Cleanup cleanup;
    // May be empty: the draw then runs without attachments, its results come from buffers or
    // storage images, and pictures ends up empty.
    std::vector<ColourTarget> targets(draw.colour_targets);
    for (ColourTarget &target : targets) {
        VkImageCreateInfo image_info =
            vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = TargetFormat;
        image_info.extent = {draw.width, draw.height, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // The transfer usage is what allows the finished target to be copied into a readback
        // buffer.
        image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        target.image = MakeDeviceImage(cleanup, image_info);

        VkImageViewCreateInfo view_info =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view_info.image = target.image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = TargetFormat;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        check(vkCreateImageView(device, &view_info, nullptr, &target.view), "vkCreateImageView");
        const VkImageView view = target.view;
        cleanup.Add([this, view] { vkDestroyImageView(device, view, nullptr); });
    }

    const std::vector<VkPipelineShaderStageCreateInfo> stages = MakeStages(cleanup, draw);
    const MadeImages made = images ? MakeImages(cleanup, *images) : MadeImages{};
    const Bindings bindings = Bind(cleanup, buffers, made.descriptors);
    const VkPipelineLayout layout = MakeLayout(cleanup, bindings);
    // Left empty, so no vertex buffers are bound. A vertex shader has to derive its output from
    // the vertex index or from descriptors.
    VkPipelineVertexInputStateCreateInfo vertex_input =
        vk_struct<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    VkPipelineInputAssemblyStateCreateInfo assembly =
        vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    // Vulkan requires patches when tessellation stages are present, so the draw's own topology is
    // then ignored.
    assembly.topology =
        tessellated(draw) ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : Topologies[size_t(draw.topology)];
    VkPipelineTessellationStateCreateInfo tessellation =
        vk_struct<VkPipelineTessellationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO);
    tessellation.patchControlPoints = draw.patch_control_points;
    // Covers the whole target with the depth range 0 to 1, and the scissor below cuts nothing off.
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
    raster.rasterizerDiscardEnable = draw.rasterizer_discard;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Both windings are drawn, so a test need not care about the order of its vertices.
    raster.cullMode = VK_CULL_MODE_NONE;
    // The cleared record would give a line width of 0; 1.0 is the width that needs no wide line
    // feature.
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample =
        vk_struct<VkPipelineMultisampleStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_target{};
    // A cleared mask would write no channel at all. Blending stays off, so the fragment output
    // reaches the target unchanged.
    blend_target.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                  VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    const std::vector<VkPipelineColorBlendAttachmentState> blend_targets(targets.size(),
                                                                         blend_target);
    VkPipelineColorBlendStateCreateInfo blend = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = uint32_t(blend_targets.size());
    blend.pAttachments = blend_targets.data();
    const std::vector<VkFormat> formats(targets.size(), TargetFormat);
    VkPipelineRenderingCreateInfo rendering_info =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    // Without a render pass object, the pipeline learns the number and formats of its targets
    // here. They must match the attachments given to vkCmdBeginRendering.
    rendering_info.colorAttachmentCount = uint32_t(formats.size());
    rendering_info.pColorAttachmentFormats = formats.data();

    VkGraphicsPipelineCreateInfo info =
        vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.pNext = &rendering_info;
    info.stageCount = uint32_t(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    // Patch state is passed only with the tessellation stages that use it, so patch_control_points
    // has no effect on other draws.
    info.pTessellationState = tessellated(draw) ? &tessellation : nullptr;
    info.pViewportState = &viewport_state;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    // No depth and stencil state is given, as rendering has colour attachments only.
    info.pColorBlendState = &blend;
    info.layout = layout;
    VkPipeline pipeline;
    check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
    cleanup.Add([this, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    // Four channels of 4 bytes make 16 bytes a pixel, so an 8 by 4 picture takes 512 bytes.
    // Widening the first factor keeps the product in 64 bits.
    const VkDeviceSize picture_bytes = VkDeviceSize(draw.width) * draw.height * 16;
    std::vector<MappedBuffer> readbacks;
    for (size_t i = 0; i < targets.size(); i++)
        readbacks.push_back(MakeBuffer(cleanup, picture_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT));

    const VkCommandBuffer commands = Begin(cleanup);
    // Has to come before vkCmdBeginRendering, because neither copies nor dispatches are allowed
    // while rendering is under way.
    RecordUploads(commands, made);
    std::vector<VkRenderingAttachmentInfo> attachments;
    for (const ColourTarget &target : targets) {
        // A new image has no contents worth keeping, so it starts from the undefined layout, with
        // no earlier access to wait for.
        const VkImageMemoryBarrier to_target = target_layout_change(
            target.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &to_target);
        VkRenderingAttachmentInfo attachment =
            vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        attachment.imageView = target.view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value stays zero, so pixels that the draw does not touch read back as 0 in all
        // four channels.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments.push_back(attachment);
    }
    VkRenderingInfo rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = scissor;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = uint32_t(attachments.size());
    rendering.pColorAttachments = attachments.data();
    vkCmdBeginRendering(commands, &rendering);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (!bindings.sets.empty())
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                uint32_t(bindings.sets.size()), bindings.sets.data(), 0, nullptr);
    // One instance, starting at vertex 0; vertex_count together with the topology decides how many
    // primitives there are.
    vkCmdDraw(commands, draw.vertex_count, 1, 0, 0);
    vkCmdEndRendering(commands);

    for (size_t i = 0; i < targets.size(); i++) {
        // Makes the copy wait for the colour writes and moves the target to the layout that the
        // copy reads from.
        const VkImageMemoryBarrier to_copy = target_layout_change(
            targets[i].image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_copy);
        // The row length stays 0, so rows are packed without gaps and the buffer has the layout of
        // HarnessPicture's texels.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {draw.width, draw.height, 1};
        vkCmdCopyImageToBuffer(commands, targets[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               readbacks[i].buffer, 1, &region);
    }
    if (images)
        record_storage_downloads(commands, made, images->textures.size());
    SubmitAndWait(cleanup, commands);

    read_back(bindings, buffers);
    if (images)
        read_back_storage(made, *images);
    // Drops whatever the caller had in the list, so its length equals the number of targets.
    pictures.assign(targets.size(), HarnessPicture{});
    for (size_t i = 0; i < targets.size(); i++) {
        pictures[i].width = draw.width;
        pictures[i].height = draw.height;
        // The elements are 4-byte channels, not pixels: 512 bytes for an 8 by 4 picture make 128
        // values, four for each of 32 pixels.
        pictures[i].texels.resize(size_t(picture_bytes / 4));
        memcpy(pictures[i].texels.data(), readbacks[i].data, picture_bytes);
    }
}

VulkanHarness::VulkanHarness() : state(new State)
{
    try {
        state->Create();
    } catch (const VulkanError &error) {
        // The failure is kept and not thrown, so construction succeeds and each later call can
        // report through Guarded why there is no device.
        state->why = error.what();
    }
}

namespace
{

// The device starts lavapipe's threads in the test process itself, and a test that starts
// threads must carry the ctest label "threads" (tests/CMakeLists.txt) to run under
// ThreadSanitizer. Checked on every call, not only the one that brings the device up, so that
// the outcome does not depend on which test of a process came first.
void RequireThreadsSuite()
{
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    // Null while no suite is running, for example in code that runs before the tests start.
    const testing::TestSuite *suite = unit.current_test_suite();
    const std::string suite_name = suite ? suite->name() : "";
    // A parameterised suite's name is "Prefix/Suite".
    const std::string own = suite_name.substr(suite_name.rfind('/') + 1);
    // For "Prefix/DrawThreads" the part compared is "DrawThreads". A name without a slash is
    // compared whole, because rfind then returns npos and adding 1 wraps to 0.
    if (own.ends_with("Threads"))
        return;
    // Null while a suite's shared set-up runs, which is how that case is told apart from the body
    // of a test.
    const testing::TestInfo *test = unit.current_test_info();
    const std::string who = test    ? suite_name + "." + test->name()
                            : suite ? suite_name + " (in its set-up)"
                                    : std::string("code outside any test");
    const std::string line = who +
                             " brings a Vulkan device up in the test process and must be in a "
                             "suite whose name ends in \"Threads\" so it runs under "
                             "ThreadSanitizer";
    if (test) {
        // Recorded before the throw, so that a caller that catches it cannot hide it.
        ADD_FAILURE() << line;
        throw std::logic_error("the test stops before the Vulkan device comes up");
    }
    // A failure in a suite's set-up only skips its tests, which ctest does not count as
    // failed: the process ends failed instead.
    fflush(stdout);
    // _Exit neither flushes streams nor runs exit handlers, which is why the test output so far is
    // flushed just before.
    fprintf(stderr, "%s\n", line.c_str());
    _Exit(1);
}

} // namespace

VulkanHarness &VulkanHarness::Get()
{
    // Comes before the static below, so a test in the wrong suite is stopped without starting the
    // device.
    RequireThreadsSuite();
    // Never destroyed: the driver stays loaded until the process ends, as drivers expect of
    // a process that may use them up to its last moment.
    static VulkanHarness *harness = new VulkanHarness;
    // A local static is initialised once even if several threads arrive together. A failed start
    // is not tried again: later callers get the same harness and its reason.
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

// Stays 0 when the start failed before the device's properties were read, so ask Available first.
uint32_t VulkanHarness::SubgroupSize() const
{
    return state->subgroup_size;
}

// Runs one harness call, turning a missing device, a failed Vulkan call or anything the
// validation layer said during the call into a test failure.
template <typename Run>
testing::AssertionResult VulkanHarness::Guarded(Run run)
{
    if (!Available())
        return testing::AssertionFailure() << "no Vulkan device: " << Why();
    {
        // The lock is held for this block only. Vulkan calls inside run can enter OnValidation,
        // which takes the same lock, so holding it across run would deadlock.
        std::lock_guard<std::mutex> hold(state->messages_lock);
        // Messages from before the call, including those from bringing the device up, are dropped
        // so that a run answers only for its own.
        state->messages.clear();
    }
    try {
        run();
    } catch (const VulkanError &error) {
        // Only VulkanError is caught, so another exception goes on to the test. The run's Cleanup
        // has already finished by then, and messages collected so far are not part of this
        // failure.
        return testing::AssertionFailure() << error.what();
    }
    std::lock_guard<std::mutex> hold(state->messages_lock);
    // Messages raised while the run's objects were destroyed count too, because the Cleanup ends
    // inside run. A run can therefore fail here even though its results were already copied back.
    if (state->messages.empty())
        return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << state->messages.size() << " validation messages:";
    for (const std::string &message : state->messages)
        failure << "\n" << message;
    return failure;
}

// For modules that use buffers only. The null pointer makes State::Dispatch skip image creation,
// downloads and read-back.
testing::AssertionResult VulkanHarness::Dispatch(const std::vector<uint8_t> &module,
                                                 std::vector<HarnessBuffer> &buffers,
                                                 uint32_t groups_x, uint32_t groups_y,
                                                 uint32_t groups_z)
{
    return Guarded(
        [&] { state->Dispatch(module, buffers, nullptr, groups_x, groups_y, groups_z); });
}

// The textures are inputs, while the data of the storage images is overwritten with what the
// module left in them.
testing::AssertionResult VulkanHarness::Dispatch(const std::vector<uint8_t> &module,
                                                 std::vector<HarnessBuffer> &buffers,
                                                 HarnessImages &images, uint32_t groups_x,
                                                 uint32_t groups_y, uint32_t groups_z)
{
    return Guarded(
        [&] { state->Dispatch(module, buffers, &images, groups_x, groups_y, groups_z); });
}

testing::AssertionResult VulkanHarness::Draw(const HarnessDraw &draw,
                                             std::vector<HarnessBuffer> &buffers,
                                             HarnessPicture &picture)
{
    std::vector<HarnessPicture> pictures;
    testing::AssertionResult drawn =
        Guarded([&] { state->Draw(draw, buffers, nullptr, pictures); });
    // Only the first target is handed back. The caller's picture stays as it was when the draw
    // failed or had no colour targets.
    if (drawn && !pictures.empty())
        picture = pictures[0];
    return drawn;
}

// Returns a picture for each colour target, in order. Unlike the overload for one picture, it can
// leave results in pictures even when validation messages make the call fail.
testing::AssertionResult VulkanHarness::Draw(const HarnessDraw &draw,
                                             std::vector<HarnessBuffer> &buffers,
                                             HarnessImages &images,
                                             std::vector<HarnessPicture> &pictures)
{
    return Guarded([&] { state->Draw(draw, buffers, &images, pictures); });
}

bool VulkanHarness::Validated() const
{
    // When this is false, a successful run says nothing about validation, since no messages could
    // arrive.
    return state->messenger != VK_NULL_HANDLE;
}
