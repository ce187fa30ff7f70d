// The overlay in a real SDL3 window under the test display, drawn by Dear ImGui's own SDL3 and
// Vulkan back ends on lavapipe with the validation layer on. The window's events take the
// window thread's road (the game's input, then the overlay's routing) into the menu core's
// queue; a small presenter of the test's own clears each swapchain image, draws the overlay and
// presents. Screenshots are read back from the X server, so they show what the window shows;
// the first is kept as "overlay-window.png" in the build folder's tests folder.
#include <math.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <backends/imgui_impl_sdl3.h>
#include <backends/imgui_impl_vulkan.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <vulkan/vulkan.h>

#include "core/menu.h"
#include "runtime/input_sdl.h"
#include "runtime/ui/menu_sdl.h"
#include "runtime/ui/option_rows.h"
#include "tests/support/sdl_events.h"
#include "tests/support/test_paths.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/window_shot.h"

// The names of this file, apart from those of the other test files of its batch.
namespace overlay_window_test
{

namespace
{

// The size asked for at window creation, the fallback for the swapchain's extent, and the base of
// the column ranges the test searches.
const int WIDTH = 960, HEIGHT = 540;
// Comes out near (20, 26, 36) in bytes, far from ACCENT, LABEL and white, so the background never
// adds to a colour count.
const float CLEAR[4] = {0.08f, 0.10f, 0.14f, 1.0f};

// Colours compare exactly, with no tolerance, so the blended edge pixels of text and lines do not
// count as a match.
struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

// The accent of the highlighted row's border and the labels' colour (0xAABBGGRR in the code).
const Rgb ACCENT = {0x5a, 0xdc, 0xf5}, LABEL = {0xe6, 0xf2, 0xfa};

struct Screenshot {
    WindowShot shot;

    int width() const { return shot.width; }
    int height() const { return shot.height; }
    Rgb at(int x, int y) const
    {
        // Rows lie top to bottom, three bytes a pixel and without padding: at 960 wide, pixel (2,
        // 1) starts at byte (960 + 2) * 3 = 2886. The cast makes the product size_t arithmetic.
        // Nothing checks the range, so x and y must lie inside the shot.
        const uint8_t *p = &shot.rgb[((size_t)y * shot.width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Where a colour was found: how often, and the rows it spans.
struct Found {
    // With no match, top stays above every real row and bottom below it, so bottom - top is hugely
    // negative and passes any upper limit. Check count before trusting the span.
    int count = 0, top = 1 << 30, bottom = -1;
};

// Scans the columns from x0 up to but not including x1, over the full height. The right end is cut
// to the shot's width; x0 must not be negative.
Found find_colour(const Screenshot &s, Rgb colour, int x0 = 0, int x1 = WIDTH)
{
    Found f;
    for (int y = 0; y < s.height(); y++)
        for (int x = x0; x < x1 && x < s.width(); x++)
            if (s.at(x, y) == colour) {
                f.count++;
                f.top = y < f.top ? y : f.top;
                // Rows are visited in rising order, so the latest match is also the lowest one and
                // needs no comparison.
                f.bottom = y;
            }
    return f;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT *data,
                                             void *)
{
    // The messenger subscribes to warnings and errors alone, so whatever is not an error is a
    // warning.
    bool error = severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    fprintf(stderr, "vk validation %s: %s\n", error ? "error" : "warning", data->pMessage);
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would make it fail.
    return VK_FALSE;
}

// Takes nothing but VK_SUCCESS, so a positive status such as VK_SUBOPTIMAL_KHR from an acquire or
// a present fails the test as well. The ImGui back end gets this same function for its own calls.
void vk_check(VkResult r)
{
    if (r != VK_SUCCESS) {
        ADD_FAILURE() << "VkResult " << r;
        exit_with_test_result();
    }
}

// The test's presenter: an SDL window with a Vulkan swapchain and the two ImGui back ends.
class OverlayWindow
{
  public:
    // Each step uses handles of the ones before: the surface needs the window and the instance,
    // the queue family is checked against the surface, the semaphores are counted by the
    // swapchain's images, and ImGui needs the device, queue, format and image counts.
    OverlayWindow()
    {
        window_open();
        instance_create();
        device_create();
        swapchain_create();
        frame_objects_create();
        imgui_start();
    }

    ~OverlayWindow()
    {
        // The last frame may still be running, and nothing it uses may be destroyed before it
        // ends. After this wait the teardown runs from the newest objects back to the oldest.
        vkDeviceWaitIdle(device_);
        // The back ends keep their state in the ImGui context, so they shut down while it and the
        // device still exist.
        ImGui_ImplVulkan_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
        for (VkSemaphore s : rendered_)
            vkDestroySemaphore(device_, s, NULL);
        vkDestroySemaphore(device_, acquired_, NULL);
        vkDestroyFence(device_, fence_, NULL);
        // Frees cmd_ along with the pool, so the command buffer has no call of its own.
        vkDestroyCommandPool(device_, pool_, NULL);
        for (VkImageView v : views_)
            vkDestroyImageView(device_, v, NULL);
        // The swapchain owns images_, which is why only their views are destroyed by hand. It must
        // go before both the device and the surface.
        vkDestroySwapchainKHR(device_, swapchain_, NULL);
        vkDestroyDevice(device_, NULL);
        SDL_Vulkan_DestroySurface(instance_, surface_, NULL);
        // An extension function is not sure to be exported by the loader, so its address is asked
        // of the instance, as at creation.
        auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
            instance_, "vkDestroyDebugUtilsMessengerEXT");
        destroy(instance_, messenger_, NULL);
        vkDestroyInstance(instance_, NULL);
        SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    SDL_Window *window() const { return window_; }

    // The window thread's share of one frame: every waiting event goes to the game's input,
    // then to the overlay's routing.
    void events_pump()
    {
        SDL_Event e;
        // Runs until the queue is empty, so a press and a release pushed together are both handled
        // before the same frame is drawn.
        while (SDL_PollEvent(&e)) {
            input_sdl_event(&e);
            menu_sdl_event(&e);
        }
    }

    // One frame: the menu's input, the overlay drawn by draw while the menu is open, presented.
    void frame(const std::function<void()> &draw)
    {
        // The order matters: the events fill the menu's queue, menu_input_apply acts on it, and
        // only then is menu_is_open asked. A key that opens the menu thus shows its effect in this
        // very frame.
        events_pump();
        menu_input_apply();
        // The back ends go first because ImGui::NewFrame reads what they set up, such as the
        // display size and the elapsed time.
        ImGui_ImplVulkan_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        if (menu_is_open()) {
            // The ImGui window covers the whole display from its corner, so positions on the page
            // are positions in the screenshot, which the test's column ranges rely on.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("Settings", NULL,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings);
            draw();
            ImGui::End();
        }
        // Runs with the menu closed too: each NewFrame needs its end, and the empty draw data
        // still gives a cleared image to present, which wipes the overlay from the window.
        ImGui::Render();
        present(ImGui::GetDrawData());
    }

    // Frames enough that the window shows one drawn after the state settled: the window
    // system shows presented images a while later, but with FIFO presentation no more images
    // than the swapchain holds can wait.
    void frames_settled(const std::function<void()> &draw)
    {
        // With three swapchain images this makes five frames.
        for (size_t i = 0; i < images_.size() + 2; i++)
            frame(draw);
    }

    // What the X server shows of the window, once the queue has drawn every frame.
    Screenshot screenshot()
    {
        // Covers the work given to the queue, not the moment the X server shows the image, so call
        // frames_settled first.
        vkQueueWaitIdle(queue_);
        Screenshot s;
        EXPECT_TRUE(window_shot(window_, &s.shot)) << "the window cannot be read back";
        return s;
    }

  private:
    void window_open()
    {
        if (!SDL_Init(SDL_INIT_VIDEO)) {
            ADD_FAILURE() << "SDL video: " << SDL_GetError();
            exit_with_test_result();
        }
        window_ = SDL_CreateWindow("overlay", WIDTH, HEIGHT, SDL_WINDOW_VULKAN);
        if (!window_) {
            ADD_FAILURE() << "SDL window: " << SDL_GetError();
            exit_with_test_result();
        }
        // Window requests may finish later on X11; waiting here settles the size before the
        // swapchain reads it from the surface.
        SDL_SyncWindow(window_);
        // The pointer away from the window, so that no row is under it.
        SDL_WarpMouseGlobal(0, 0);
    }

    void instance_create()
    {
        Uint32 n = 0;
        const char *const *window_exts = SDL_Vulkan_GetInstanceExtensions(&n);
        // SDL owns the list it returns, so the names are copied into a vector that can take one
        // more.
        std::vector<const char *> exts(window_exts, window_exts + n);
        exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        const char *layers[] = {"VK_LAYER_KHRONOS_validation"};
        VkDebugUtilsMessengerCreateInfoEXT messenger = {};
        messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        messenger.pfnUserCallback = on_validation;
        VkApplicationInfo app = {};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "overlay window test";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        // The messenger object exists only between the instance's creation and destruction.
        // Chaining its settings here also reports messages from vkCreateInstance and
        // vkDestroyInstance themselves.
        info.pNext = &messenger;
        info.pApplicationInfo = &app;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
        info.enabledExtensionCount = (uint32_t)exts.size();
        info.ppEnabledExtensionNames = exts.data();
        vk_check(vkCreateInstance(&info, NULL, &instance_));
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
            instance_, "vkCreateDebugUtilsMessengerEXT");
        vk_check(create(instance_, &messenger, NULL, &messenger_));
        if (!SDL_Vulkan_CreateSurface(window_, instance_, NULL, &surface_)) {
            ADD_FAILURE() << "surface: " << SDL_GetError();
            exit_with_test_result();
        }
    }

    void device_create()
    {
        // Room for one device, so the first listed is taken. VK_INCOMPLETE then only says that
        // there are more, and is no failure.
        uint32_t n = 1;
        VkResult r = vkEnumeratePhysicalDevices(instance_, &n, &phys_);
        if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || !n) {
            ADD_FAILURE() << "no Vulkan device";
            exit_with_test_result();
        }
        VkBool32 present = VK_FALSE;
        // One queue both draws and presents, so its family has to support this very surface.
        vkGetPhysicalDeviceSurfaceSupportKHR(phys_, family_, surface_, &present);
        ASSERT_TRUE(present) << "family 0 presents";
        float priority = 1;
        VkDeviceQueueCreateInfo queue = {};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = family_;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkPhysicalDeviceVulkan13Features v13 = {};
        v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        // present() draws without a render pass or framebuffer, and ImGui's pipeline is built the
        // same way; both need this feature switched on.
        v13.dynamicRendering = VK_TRUE;
        const char *exts[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        VkDeviceCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = &v13;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = exts;
        vk_check(vkCreateDevice(phys_, &info, NULL, &device_));
        vkGetDeviceQueue(device_, family_, 0, &queue_);
    }

    void swapchain_create()
    {
        VkSurfaceCapabilitiesKHR caps;
        vk_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(phys_, surface_, &caps));
        uint32_t n = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(phys_, surface_, &n, NULL);
        std::vector<VkSurfaceFormatKHR> formats(n);
        vkGetPhysicalDeviceSurfaceFormatsKHR(phys_, surface_, &n, formats.data());
        // The first format is the fallback, BGRA8 UNORM the choice when offered. UNORM stores
        // values without an sRGB conversion, so a colour ImGui writes as 0x5a is read back as 0x5a
        // and the exact comparison can work.
        format_ = formats[0].format;
        for (const VkSurfaceFormatKHR &f : formats)
            if (f.format == VK_FORMAT_B8G8R8A8_UNORM)
                format_ = f.format;
        // A width of UINT32_MAX means that the surface takes its size from the swapchain;
        // otherwise the surface's current size is used.
        extent_ = caps.currentExtent.width != UINT32_MAX
                      ? caps.currentExtent
                      : VkExtent2D{(uint32_t)WIDTH, (uint32_t)HEIGHT};
        VkSwapchainCreateInfoKHR info = {};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        info.surface = surface_;
        // At least two: a minimum of 1 gives 2, a minimum of 3 stays 3. The driver may create
        // more, so the real count is read back below.
        info.minImageCount = caps.minImageCount > 2 ? caps.minImageCount : 2;
        info.imageFormat = format_;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = extent_;
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = caps.currentTransform;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // Every Vulkan surface that can present supports FIFO, so no query is needed, and
        // frames_settled counts on its queueing.
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        info.clipped = VK_TRUE;
        vk_check(vkCreateSwapchainKHR(device_, &info, NULL, &swapchain_));
        min_images_ = info.minImageCount;
        vkGetSwapchainImagesKHR(device_, swapchain_, &n, NULL);
        images_.resize(n);
        vkGetSwapchainImagesKHR(device_, swapchain_, &n, images_.data());
        // views_ keeps the order of images_, so one acquired index picks the image, its view and
        // its semaphore in rendered_.
        for (VkImage image : images_) {
            VkImageViewCreateInfo view = {};
            view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view.image = image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format_;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView v;
            vk_check(vkCreateImageView(device_, &view, NULL, &v));
            views_.push_back(v);
        }
    }

    void frame_objects_create()
    {
        VkCommandPoolCreateInfo pool = {};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // present() records into the same command buffer each frame. Beginning it again resets it,
        // which is allowed only with this flag.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = family_;
        vk_check(vkCreateCommandPool(device_, &pool, NULL, &pool_));
        VkCommandBufferAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = pool_;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(device_, &alloc, &cmd_));
        VkFenceCreateInfo fence = {};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Starts signalled because the first present() waits on it before anything was submitted;
        // unsignalled, that wait would never end.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        vk_check(vkCreateFence(device_, &fence, NULL, &fence_));
        VkSemaphoreCreateInfo sem = {};
        sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        // One is enough: present() waits for the fence of the last submission, which consumed this
        // semaphore, before it acquires again.
        vk_check(vkCreateSemaphore(device_, &sem, NULL, &acquired_));
        // One per image: a present may still wait for the previous use of its semaphore.
        rendered_.resize(images_.size());
        for (VkSemaphore &s : rendered_)
            vk_check(vkCreateSemaphore(device_, &sem, NULL, &s));
    }

    void imgui_start()
    {
        ImGui::CreateContext();
        ImGuiIO &io = ImGui::GetIO();
        // No settings file is read or written, so one run cannot carry window state into the next.
        io.IniFilename = NULL;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        ASSERT_TRUE(ImGui_ImplSDL3_InitForVulkan(window_));
        ImGui_ImplVulkan_InitInfo info = {};
        info.ApiVersion = VK_API_VERSION_1_3;
        info.Instance = instance_;
        info.PhysicalDevice = phys_;
        info.Device = device_;
        info.QueueFamily = family_;
        info.Queue = queue_;
        // A size instead of a pool makes the back end create and own its descriptor pool.
        info.DescriptorPoolSize = IMGUI_IMPL_VULKAN_MINIMUM_IMAGE_SAMPLER_POOL_SIZE;
        info.MinImageCount = min_images_;
        info.ImageCount = (uint32_t)images_.size();
        info.UseDynamicRendering = true;
        info.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        info.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
        // Must match the format of the views that present() renders into. The pointer is to a
        // member, so it stays valid after this function returns.
        info.PipelineRenderingCreateInfo.pColorAttachmentFormats = &format_;
        info.CheckVkResultFn = vk_check;
        ASSERT_TRUE(ImGui_ImplVulkan_Init(&info));
    }

    // Records a layout change of a whole colour image into cmd_, so it belongs between the begin
    // and end of the command buffer and, as used here, outside the rendering.
    void barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                 VkAccessFlags dst_access, VkPipelineStageFlags src, VkPipelineStageFlags dst)
    {
        VkImageMemoryBarrier b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = src_access;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        // Equal, ignored families mean that no ownership moves between queues, only the layout
        // changes.
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd_, src, dst, 0, 0, NULL, 0, NULL, 1, &b);
    }

    void present(ImDrawData *draw)
    {
        // One frame is in flight at a time: cmd_ and acquired_ are shared by all frames and may be
        // reused only once the last submission is done. The reset comes after the wait, so that
        // this frame's submission can signal the fence anew.
        vk_check(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX));
        vk_check(vkResetFences(device_, 1, &fence_));
        uint32_t index;
        // The index may come in any order, and the image may still be in use on return; acquired_
        // signals when it is free to draw on.
        vk_check(vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, acquired_, VK_NULL_HANDLE,
                                       &index));
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(cmd_, &begin));
        const VkPipelineStageFlags output = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        // UNDEFINED drops the old contents, which suits both a new image and one shown before,
        // since the clear overwrites it. The source stage is the one the submission waits in for
        // acquired_, so the layout change cannot run before the image is free.
        barrier(images_[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, output, output);
        VkRenderingAttachmentInfo colour = {};
        colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        colour.imageView = views_[index];
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        for (int i = 0; i < 4; i++)
            colour.clearValue.color.float32[i] = CLEAR[i];
        VkRenderingInfo rendering = {};
        rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering.renderArea = {{0, 0}, extent_};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        vkCmdBeginRendering(cmd_, &rendering);
        ImGui_ImplVulkan_RenderDrawData(draw, cmd_);
        vkCmdEndRendering(cmd_);
        // The image must be in the present layout before it is handed over. No destination access
        // is needed, as the semaphore orders the presentation after this work.
        barrier(images_[index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, output,
                VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
        vk_check(vkEndCommandBuffer(cmd_));

        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired_;
        // Only colour output waits for the image; earlier stages, such as ImGui's vertex work, may
        // start before that.
        submit.pWaitDstStageMask = &output;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd_;
        submit.signalSemaphoreCount = 1;
        // Chosen by image, not by frame, and the present below waits on the same one, so an image
        // is not shown before its drawing is done.
        submit.pSignalSemaphores = &rendered_[index];
        vk_check(vkQueueSubmit(queue_, 1, &submit, fence_));
        VkPresentInfoKHR info = {};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &rendered_[index];
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain_;
        info.pImageIndices = &index;
        vk_check(vkQueuePresentKHR(queue_, &info));
    }

    SDL_Window *window_ = NULL;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkPhysicalDevice phys_ = VK_NULL_HANDLE;
    // Stays 0; device_create checks that this family can present.
    uint32_t family_ = 0;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    VkExtent2D extent_ = {};
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    // The count asked for, kept apart from images_.size(), the count received, because ImGui's
    // back end takes both.
    uint32_t min_images_ = 2;
    std::vector<VkImage> images_;
    std::vector<VkImageView> views_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkSemaphore acquired_ = VK_NULL_HANDLE;
    std::vector<VkSemaphore> rendered_;
};

// A key pressed and released on the window, through SDL's own queue.
void key_push(SDL_Window *w, SDL_Scancode sc)
{
    // The press goes in first. Both only wait in the queue until the next frame pumps events, so
    // nothing has changed when this returns.
    for (bool down : {true, false}) {
        SDL_Event e = sdl_key_event(sc, down);
        e.key.windowID = SDL_GetWindowID(w);
        SDL_PushEvent(&e);
    }
}

// Draws the rows between opt_begin and opt_end, and must run inside the ImGui window that frame()
// opens. The two toggles stand first and next to each other, so one step down goes between
// neighbouring rows.
void settings_page(void)
{
    opt_begin("##display", 1);
    opt_group(UI_BINDS_GROUP_BUTTONS);
    opt_toggle("ZYQ_FULLSCREEN", UI_BIND_LCLICK, UI_BIND_DESC_LCLICK, false, NULL);
    opt_toggle("ZYQ_FPS60", UI_BIND_RCLICK, UI_BIND_DESC_RCLICK, false, NULL);
    static const UiTextId names[] = {UI_PAD_SOUTH, UI_PAD_EAST, UI_PAD_WEST};
    // The 3 is the length of names and must change with it.
    opt_choice("ZYQ_VK_PRESENT", UI_BIND_LSTICK_LEFT, names, 3, UI_BIND_DESC_MOVE, NULL);
    opt_slider("ZYQ_SHARPNESS", UI_BIND_RSTICK_RIGHT, 0, 100, UI_BIND_DESC_CAMERA, 1, "%.0f", NULL,
               NULL);
    opt_end();
}

} // namespace

// Walks through closed, open, one row down and closed again, with a screenshot at each stage. The
// closed shot comes first to prove that the accent is absent until the menu draws it, which gives
// the later counts their meaning.
TEST(OverlayWindowThreads, DrawsInTheWindowAndFollowsTheKeys)
{
    ChildResult r = run_on_device({}, [] {
        // Declared before the window, so it is destroyed after it and the window never outlives
        // its X server.
        PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        OverlayWindow w;
        w.frames_settled(settings_page);
        Screenshot closed = w.screenshot();
        EXPECT_EQ(find_colour(closed, ACCENT).count, 0) << "nothing drawn while the menu is closed";

        key_push(w.window(), SDL_SCANCODE_F1);
        // F1 is still waiting in the queue here, so the focus request is in place before the first
        // frame that draws the page.
        opt_focus_first();
        w.frames_settled(settings_page);
        ASSERT_TRUE(menu_is_open()) << "F1 reached the menu core through the window's events";
        Screenshot open = w.screenshot();
        EXPECT_TRUE(window_shot_png(open.shot, test_build_dir() + "/tests/overlay-window.png"));
        // The accent right of the group title: the focused row's border.
        const int ROWS_LEFT = 200, ROWS_RIGHT = WIDTH * 58 / 100;
        Found first = find_colour(open, ACCENT, ROWS_LEFT, ROWS_RIGHT);
        EXPECT_GT(first.count, 500) << "the focused row's border";
        // One row is 28 pixels high and fits; two rows with their gap would span 28 + 5 + 28 = 61
        // and fail.
        EXPECT_LT(first.bottom - first.top, 40) << "around one row";
        EXPECT_GT(find_colour(open, LABEL, 0, WIDTH / 2).count, 100) << "the rows' labels";
        Rgb white = {0xff, 0xff, 0xff};
        // Starts at column 556 + 24 = 580, clear of the rows' right end, so white text in the rows
        // is not counted.
        EXPECT_GT(find_colour(open, white, WIDTH * 58 / 100 + 24, WIDTH).count, 50)
            << "the description pane's text";

        key_push(w.window(), SDL_SCANCODE_DOWN);
        w.frames_settled(settings_page);
        Found second = find_colour(w.screenshot(), ACCENT, ROWS_LEFT, ROWS_RIGHT);
        // Also guards the next check: without a match, second.top would be the start value 1 << 30
        // and not a row.
        EXPECT_GT(second.count, 500);
        // A row is floor(2.2 x 13) = 28 pixels high with 5 between rows.
        EXPECT_EQ(second.top - first.top, 33) << "the focus moved to the next row";

        key_push(w.window(), SDL_SCANCODE_F1);
        w.frames_settled(settings_page);
        EXPECT_FALSE(menu_is_open());
        // Searches the full width, not only the rows' columns, so an accent pixel left anywhere
        // fails.
        EXPECT_EQ(find_colour(w.screenshot(), ACCENT).count, 0) << "closed again";
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace overlay_window_test
