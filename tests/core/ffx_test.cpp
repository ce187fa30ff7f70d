// Our own layer for the FidelityFX SDK on lavapipe with the validation layer on: what its Vulkan
// back end refuses (scratch memory, contexts, resources) and what its effects refuse at creation
// and dispatch, each without leaving a Vulkan object behind.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ffx_effects.h"
#include "core/ffx_internal.h"
#include "runtime/vk.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

// A back end on the test device with its own scratch memory.
struct Backend {
    VkDeviceContext dc = {};
    FfxInterface iface = {};
    // Eight-byte words, so the memory handed to the back end is aligned to eight bytes whatever
    // size is asked for.
    std::vector<uint64_t> scratch;
    FfxErrorCode made = FFX_ERROR_INVALID_POINTER;

    // With bytes left at 0 the back end gets exactly the scratch size it asks for with this many
    // contexts; any other value is passed on as it is, so a test can offer too little. vk_init()
    // has to succeed first, because the device handles are read from vk_ctx().
    explicit Backend(size_t contexts, size_t bytes = 0)
    {
        VkCtx *c = vk_ctx();
        dc = {c->device, c->phys, (PFN_vkGetDeviceProcAddr)ffx_lookup};
        size_t need = ffxGetScratchMemorySizeVK(c->phys, contexts);
        // The division rounds down and the extra words make up for it: 100 bytes give 12 + 2
        // words, which is 112 bytes.
        scratch.assign((bytes ? bytes : need) / 8 + 2, 0);
        // The size told to the back end is the plain byte count, not the larger room in the
        // vector, so a refusal rests on that number alone.
        made = ffxGetInterfaceVK(&iface, ffxGetDeviceVK(&dc), scratch.data(), bytes ? bytes : need,
                                 contexts);
    }
};

// The message callback takes no user pointer, so what it hears is collected here. Nothing clears
// the list: a comparison sees every message since the process began.
std::vector<std::string> said;

void keep_message(FfxMsgType type, const wchar_t *text)
{
    std::string s = type == FFX_MESSAGE_TYPE_ERROR ? "error: " : "warning: ";
    // Each wide character is cut to one char, which keeps plain ASCII text intact.
    for (; *text; text++)
        s += (char)*text;
    said.push_back(s);
}

} // namespace

TEST(FfxThreads, TheBackEndRefusesTooLittleScratchAndTooManyContexts)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        size_t need = ffxGetScratchMemorySizeVK(vk_ctx()->phys, 2);
        EXPECT_EQ(Backend(2, need - 8).made, FFX_ERROR_INVALID_SIZE);
        VkDeviceContext no_device = {};
        FfxInterface iface = {};
        std::vector<uint64_t> scratch(need / 8 + 1);
        // The scratch memory is large enough here, so only the device can be at fault: a
        // description holding a null device and a missing description give different errors.
        EXPECT_EQ(ffxGetInterfaceVK(&iface, &no_device, scratch.data(), need, 2),
                  FFX_ERROR_NULL_DEVICE);
        EXPECT_EQ(ffxGetInterfaceVK(&iface, NULL, scratch.data(), need, 2),
                  FFX_ERROR_INVALID_POINTER);

        Backend b(2);
        ASSERT_EQ(b.made, FFX_OK);
        // One id more than the back end has room for.
        uint32_t ids[3];
        EXPECT_EQ(b.iface.fpCreateBackendContext(&b.iface, FFX_EFFECT_SHAREDRESOURCES, &ids[0]),
                  FFX_OK);
        EXPECT_EQ(b.iface.fpCreateBackendContext(&b.iface, FFX_EFFECT_SHAREDRESOURCES, &ids[1]),
                  FFX_OK);
        EXPECT_EQ(b.iface.fpCreateBackendContext(&b.iface, FFX_EFFECT_SHAREDRESOURCES, &ids[2]),
                  FFX_ERROR_OUT_OF_RANGE);
        EXPECT_GT(vk_ffx_live(), 0);
        // A destroyed context's place is free again.
        EXPECT_EQ(b.iface.fpDestroyBackendContext(&b.iface, ids[0]), FFX_OK);
        EXPECT_EQ(b.iface.fpDestroyBackendContext(&b.iface, ids[0]), FFX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(b.iface.fpCreateBackendContext(&b.iface, FFX_EFFECT_SHAREDRESOURCES, &ids[2]),
                  FFX_OK);
        // The reused place has the same id, so ids[0] now names the new context. That is why only
        // ids[1] and ids[2] are destroyed below.
        EXPECT_EQ(ids[2], ids[0]);
        b.iface.fpDestroyBackendContext(&b.iface, ids[1]);
        b.iface.fpDestroyBackendContext(&b.iface, ids[2]);
        EXPECT_EQ(vk_ffx_live(), 0);
    })));
}

TEST(FfxThreads, ResourcesOfUnknownFormatsOrNoSizeAreRefused)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        Backend b(1);
        ASSERT_EQ(b.made, FFX_OK);
        uint32_t id;
        ASSERT_EQ(b.iface.fpCreateBackendContext(&b.iface, FFX_EFFECT_SHAREDRESOURCES, &id),
                  FFX_OK);
        // The context holds Vulkan objects of its own, so the loop counts from here and not from
        // zero.
        int before = vk_ffx_live();
        struct Case {
            FfxSurfaceFormat format;
            uint32_t w, h;
            FfxErrorCode expect;
        } cases[] = {
            {FFX_SURFACE_FORMAT_R32_FLOAT, 16, 8, FFX_OK},
            {FFX_SURFACE_FORMAT_UNKNOWN, 16, 8, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_SURFACE_FORMAT_R16G16_FLOAT, 0, 8, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_SURFACE_FORMAT_R32_UINT, 16, 0, FFX_ERROR_INVALID_ARGUMENT},
        };
        for (const Case &k : cases) {
            FfxCreateResourceDescription d = ffxvk_texture(k.format, {k.w, k.h}, L"test");
            // The index starts at 0, so the -1 expected after a refusal must have been written by
            // the call itself.
            FfxResourceInternal r = {};
            EXPECT_EQ(b.iface.fpCreateResource(&b.iface, &d, id, &r), k.expect) << k.format;
            if (k.expect != FFX_OK) {
                EXPECT_EQ(r.internalIndex, -1);
                continue;
            }
            FfxResource got = b.iface.fpGetResource(&b.iface, r);
            EXPECT_NE(got.resource, nullptr);
            EXPECT_EQ(got.description.width, k.w);
            EXPECT_EQ(got.state, (FfxResourceStates)FFX_RESOURCE_STATE_UNORDERED_ACCESS);
            // Image, memory and view.
            EXPECT_EQ(vk_ffx_live(), before + 3);
            EXPECT_EQ(b.iface.fpDestroyResource(&b.iface, r, id), FFX_OK);
            EXPECT_EQ(b.iface.fpGetResource(&b.iface, r).resource, nullptr);
        }
        b.iface.fpDestroyBackendContext(&b.iface, id);
        // The refused cases come after the accepted one and are not counted in the loop; an object
        // they left behind would show up here.
        EXPECT_EQ(vk_ffx_live(), 0);
    })));
}

TEST(FfxThreads, TheEffectsRefuseWrongSizesAndSayWhy)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        Backend b(2);
        ASSERT_EQ(b.made, FFX_OK);
        FfxFsr3UpscalerContextDescription ud = {};
        ud.maxRenderSize = {32, 16};
        // One side of zero is enough for a refusal; the height is valid.
        ud.maxUpscaleSize = {0, 32};
        ud.fpMessage = keep_message;
        // The scratch memory behind this interface belongs to b, so b has to outlive the effect
        // contexts made with it.
        ud.backendInterface = b.iface;
        FfxFsr3UpscalerContext up;
        EXPECT_EQ(ffxFsr3UpscalerContextCreate(&up, &ud), FFX_ERROR_INVALID_ARGUMENT);
        ud.maxUpscaleSize = {64, 32};
        ASSERT_EQ(ffxFsr3UpscalerContextCreate(&up, &ud), FFX_OK);
        // A render size beyond the maximum is refused before anything is recorded.
        FfxFsr3UpscalerDispatchDescription dd = {};
        // The command list and images are made-up pointers that only pass a null check. The
        // refusal has to come before any of them is used.
        dd.commandList = (FfxCommandList)1;
        dd.color.resource = dd.output.resource = (void *)1;
        // One column more than the 32 given at creation, while the height is just at its limit.
        dd.renderSize = {33, 16};
        dd.upscaleSize = {64, 32};
        EXPECT_EQ(ffxFsr3UpscalerContextDispatch(&up, &dd), FFX_ERROR_INVALID_ARGUMENT);
        // The whole list is compared, so the refused creation above must have sent no message
        // through the callback.
        EXPECT_EQ(said,
                  std::vector<std::string>{"warning: an upscale without its images or sizes"});
        EXPECT_EQ(ffxFsr3UpscalerContextDestroy(&up), FFX_OK);
        EXPECT_EQ(ffxFsr3UpscalerContextDestroy(&up), FFX_ERROR_INVALID_POINTER);

        // The interpolation blends pictures of four 8-bit channels only.
        FfxFrameInterpolationContextDescription fd = {};
        fd.backendInterface = b.iface;
        fd.maxRenderSize = {32, 16};
        fd.displaySize = {64, 32};
        // Only this format is wrong. Changing it alone makes the second creation succeed, which
        // shows that it caused the refusal.
        fd.backBufferFormat = FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT;
        fd.previousInterpolationSourceFormat = FFX_SURFACE_FORMAT_R8G8B8A8_UNORM;
        FfxFrameInterpolationContext fi;
        EXPECT_EQ(ffxFrameInterpolationContextCreate(&fi, &fd), FFX_ERROR_INVALID_ENUM);
        fd.backBufferFormat = FFX_SURFACE_FORMAT_R8G8B8A8_UNORM;
        ASSERT_EQ(ffxFrameInterpolationContextCreate(&fi, &fd), FFX_OK);
        FfxFrameInterpolationDispatchDescription id = {};
        id.commandList = (FfxCommandList)1;
        id.displaySize = {64, 32};
        id.renderSize = {32, 16};
        id.currentBackBuffer.resource = id.output.resource = (void *)1;
        // The rectangle is 65 wide on a display of 64, one column too many; the sizes before it
        // match those given at creation.
        id.interpolationRect = {0, 0, 65, 32};
        EXPECT_EQ(ffxFrameInterpolationDispatch(&fi, &id), FFX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(ffxFrameInterpolationContextDestroy(&fi), FFX_OK);
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}
