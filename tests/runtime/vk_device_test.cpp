// Device start-up and teardown on lavapipe with the validation layer on: the context it fills,
// the fallbacks when extensions are hidden, the filters, the feedback mode, the VRAM limit, the
// lost-device report, the self-test and the probe mode.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Starts and stops the Vulkan device under many settings and checks the context, the log lines and
// the exit status that follow. Start-up cases run in a child, so settings, environment changes and
// once-only messages from one case do not reach the next. Inside a child the order is vk_init,
// then reads through vk_ctx, then vk_shutdown, after which the context pointer is null again. The
// arithmetic and text parsing of the VRAM limit are plain functions and are tested without a
// device. The probe tests at the end cover the same start-up through the program's command line
// and through probe_vkdevice.
const char LAVAPIPE[] = "llvmpipe";

// The value starts at all ones so that a failed query cannot pass for the 0 expected of a fresh
// timeline.
uint64_t timeline_value(const VkCtx *c)
{
    uint64_t v = ~0ull;
    vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    return v;
}

} // namespace

// Every start-up starts the "vk headroom" thread and every shutdown stops it, hence the suite.
TEST(VkDeviceThreads, StartsOnLavapipeAndFillsTheContext)
{
    ChildResult r = run_on_device({}, [] {
        EXPECT_EQ(vk_ctx(), nullptr);
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        ASSERT_NE(c, nullptr);
        EXPECT_NE(strstr(c->props.deviceName, LAVAPIPE), nullptr);
        EXPECT_TRUE(c->instance && c->phys && c->device && c->vma && c->timeline && c->messenger);
        EXPECT_EQ(c->device_index, 0);
        EXPECT_EQ(c->gfx_family, 0u);
        EXPECT_EQ(c->gfx_queue_count, 1u);
        // With no separate compute family, the index is all ones and the queue count is 0. Code
        // that uses comp_family has to check for this before passing it to Vulkan.
        EXPECT_EQ(c->comp_family, 0xFFFFFFFFu);
        EXPECT_EQ(c->comp_queue_count, 0u);
        EXPECT_EQ(c->xfer_family, 0u);
        EXPECT_TRUE(c->xfer_shared);
        // Transfers share the one graphics queue here. Vulkan requires access to a queue to be
        // externally synchronized, so xfer_shared tells users of the two handles that they need
        // the same lock.
        EXPECT_EQ(c->xfer_queue, c->gfx_queue);
        EXPECT_TRUE(c->gfx_queue);
        EXPECT_EQ(c->validation, 1);
        EXPECT_EQ(timeline_value(c), 0u);
        // What lavapipe has.
        EXPECT_TRUE(c->has_custom_border_color && c->has_eds && c->has_eds2 && c->has_eds3 &&
                    c->has_vertex_input_dynamic_state && c->has_conditional_rendering &&
                    c->has_transform_feedback && c->has_provoking_vertex && c->has_memory_budget &&
                    c->has_robustness2 && c->has_buffer_device_address);
        EXPECT_EQ(c->has_host_import, 1);
        EXPECT_EQ(c->min_imported_host_alignment, 4096u);
        EXPECT_EQ(c->feedback, VK_FEEDBACK_LAYOUT);
        // What it lacks.
        EXPECT_FALSE(c->has_device_fault || c->has_fragment_shader_interlock ||
                     c->has_buffer_marker || c->has_astc_ldr);
        EXPECT_EQ(c->vram_held, 0u);
        EXPECT_EQ(vk_init(), 1) << "later calls return at once";
        EXPECT_EQ(vk_ctx(), c);
        EXPECT_EQ(vk_selftest(), 0);
        vk_shutdown();
        EXPECT_EQ(vk_ctx(), nullptr);
        vk_shutdown(); // nothing when down
        ASSERT_EQ(vk_init(), 1) << "a second start-up after a shutdown";
        EXPECT_EQ(timeline_value(vk_ctx()), 0u) << "a fresh timeline";
        vk_shutdown();
        // The total can be read with no device up, which is why this check can follow the last
        // shutdown and cover both runs.
        EXPECT_EQ(vk_validation_errors_total(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
    // Three vk_init calls succeed, but the one made while the device was up returns early, so the
    // line appears twice.
    EXPECT_EQ(count_of(r.err, "vk: using gpu 0: llvmpipe"), 2u) << r.err;
    EXPECT_TRUE(logged(r, "vk: gpu 0: llvmpipe")) << r.err;
    EXPECT_TRUE(logged(r, ", graphics family 0 with 1 queues\n")) << r.err;
    EXPECT_TRUE(logged(r, "vk: feedback loops: feedback layout + by-region barrier "
                          "(attachmentFeedbackLoopLayout 1, dynamicRenderingLocalRead 1)\n"))
        << r.err;
    EXPECT_FALSE(logged(r, "extensions hidden")) << r.err;
    EXPECT_FALSE(logged(r, "breadcrumbs")) << "lavapipe has no buffer markers\n" << r.err;
}

// Each optional extension hidden in turn: the device still comes up, cleanly, without it.
TEST(VkDeviceThreads, HiddenOptionalExtensionsTurnTheirFeaturesOff)
{
    const struct {
        const char *ext;
        // A pointer to member lets one loop check a different context field in each row. It is
        // null for the two feedback extensions, whose loss shows in the feedback mode instead.
        int VkCtx::*flag;
        int feedback; // the mode that follows, or -1 when the extension does not decide it
    } cases[] = {
        {"VK_EXT_custom_border_color", &VkCtx::has_custom_border_color, -1},
        {"VK_EXT_extended_dynamic_state", &VkCtx::has_eds, -1},
        {"VK_EXT_extended_dynamic_state2", &VkCtx::has_eds2, -1},
        {"VK_EXT_extended_dynamic_state3", &VkCtx::has_eds3, -1},
        {"VK_EXT_vertex_input_dynamic_state", &VkCtx::has_vertex_input_dynamic_state, -1},
        {"VK_EXT_conditional_rendering", &VkCtx::has_conditional_rendering, -1},
        {"VK_EXT_transform_feedback", &VkCtx::has_transform_feedback, -1},
        {"VK_EXT_provoking_vertex", &VkCtx::has_provoking_vertex, -1},
        {"VK_EXT_robustness2", &VkCtx::has_robustness2, -1},
        {"VK_EXT_memory_budget", &VkCtx::has_memory_budget, -1},
        {"VK_EXT_external_memory_host", &VkCtx::has_host_import, -1},
        {"VK_EXT_attachment_feedback_loop_layout", nullptr, VK_FEEDBACK_RESTART},
        {"VK_KHR_dynamic_rendering_local_read", nullptr, VK_FEEDBACK_RESTART},
    };
    for (const auto &c : cases) {
        // Each extension gets its own child, so a row shows the loss of that extension alone. The
        // lambda captures the row by reference, which is fine because the child finishes before
        // the loop moves on.
        ChildResult r = run_on_device({{"ZYQ_VK_HIDE_EXT", c.ext}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            VkCtx *ctx = vk_ctx();
            if (c.flag) {
                EXPECT_EQ(ctx->*c.flag, 0);
            }
            if (c.feedback >= 0) {
                EXPECT_EQ(ctx->feedback, c.feedback);
            }
            // The self-test has to pass without the extension too, so a missing feature may not
            // break the basic device work.
            EXPECT_EQ(vk_selftest(), 0);
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.ext;
        EXPECT_TRUE(logged(r, std::string("vk: extensions hidden from the device choice and "
                                          "creation (ZYQ_VK_HIDE_EXT): ") +
                                  c.ext + "\n"))
            << r.err;
    }
}

TEST(VkDeviceThreads, WithoutHostImportPoolsAreShadowCopies)
{
    ChildResult r = run_on_device({{"ZYQ_VK_HIDE_EXT", "VK_EXT_external_memory_host"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        // An alignment of 0 goes with has_host_import being 0. It is not a usable alignment, so
        // code that rounds by it has to check for import support first.
        EXPECT_EQ(vk_ctx()->min_imported_host_alignment, 0u);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "vk: gpu 0: no VK_EXT_external_memory_host; CPU-visible pools will be "
                          "shadow copies\n"))
        << r.err;
    EXPECT_TRUE(logged(r, "mem: shadow storage: CPU-visible pools are host-visible copies of "
                          "guest memory, not imports (no VK_EXT_external_memory_host)"))
        << r.err;
}

TEST(VkDeviceThreads, HiddenRequiredExtensionsLeaveNoDevice)
{
    for (const char *ext :
         {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_depth_clip_control"}) {
        ChildResult r = run_on_device({{"ZYQ_VK_HIDE_EXT", ext}}, [] {
            EXPECT_EQ(vk_init(), 0);
            EXPECT_EQ(vk_ctx(), nullptr);
            EXPECT_EQ(vk_init(), 0) << "every call tries again from the start";
            EXPECT_EQ(vk_selftest(), 1);
        });
        EXPECT_TRUE(ran_clean(r)) << ext;
        EXPECT_TRUE(logged(r, std::string("vk: gpu 0 skipped: lacks ") + ext + "\n")) << r.err;
        // The two vk_init calls and vk_selftest, which also finds no device, add up to three
        // lines. A failed start-up is therefore not remembered, and every attempt logs its reason
        // again.
        EXPECT_EQ(count_of(r.err, "vk: no device with Vulkan 1.3 and the required extensions "
                                  "and features (see above)\n"),
                  3u)
            << r.err;
        // Hiding VK_EXT_depth_clip_control also takes away its depthClipControl feature. The log
        // must name only the extension, so that one cause is not listed twice.
        EXPECT_FALSE(logged(r, "depthClipControl")) << "a missing extension is one lack";
    }
}

TEST(VkDeviceThreads, TheListOfHiddenExtensionsMatchesWholeNames)
{
    // The list mixes empty entries, a shortened name and a lengthened one. If VK_KHR_swap matched
    // as a prefix, the required swapchain extension would vanish and vk_init would fail. If
    // VK_EXT_robustness2x matched, has_robustness2 would be 0. Only the exact VK_EXT_memory_budget
    // takes effect.
    ChildResult r = run_on_device(
        {{"ZYQ_VK_HIDE_EXT", ",VK_KHR_swap,VK_EXT_memory_budget,,VK_EXT_robustness2x"}}, [] {
            ASSERT_EQ(vk_init(), 1);
            EXPECT_EQ(vk_ctx()->has_memory_budget, 0);
            EXPECT_EQ(vk_ctx()->has_robustness2, 1);
            vk_shutdown();
        });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkDeviceThreads, IndexAndNameFilters)
{
    // A number that fits no device fails the start-up, while text that is no number is reported
    // and then ignored. The name filter ignores case, as LLVMPIPE finds llvmpipe, and a name that
    // matches nothing fails instead of falling back to another GPU.
    const struct {
        const char *key, *value;
        int up;
        const char *line;
    } cases[] = {
        {"ZYQ_GPU_INDEX", "0", 1, "vk: using gpu 0: llvmpipe"},
        {"ZYQ_GPU_INDEX", "1", 0, "vk: ZYQ_GPU_INDEX=1 is not usable (see above)\n"},
        {"ZYQ_GPU_INDEX", "first", 1,
         "vk: ZYQ_GPU_INDEX=first is not a device index; every device is considered\n"},
        {"ZYQ_GPU_NAME", "LLVMPIPE", 1, "vk: using gpu 0: llvmpipe"},
        {"ZYQ_GPU_NAME", "Radeon", 0,
         "vk: no usable gpu matches ZYQ_GPU_NAME=Radeon (see above)\n"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_on_device({{c.key, c.value}}, [&] {
            EXPECT_EQ(vk_init(), c.up);
            // This also runs after a failed vk_init, so vk_shutdown has to accept that nothing is
            // up.
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.key << "=" << c.value;
        EXPECT_TRUE(logged(r, "vk: gpu 0: llvmpipe")) << "every device's line comes first";
        EXPECT_TRUE(logged(r, c.line)) << r.err;
    }
}

TEST(VkDeviceThreads, FeedbackMode)
{
    // The pair in brackets gives the two feature values in the log. Hiding either extension turns
    // both to 0 and forces the restart mode, even when the setting asks for layout. With both
    // present, the setting can still choose restart or off.
    const struct {
        const char *value;
        const char *hidden;
        int mode;
        const char *text;
    } cases[] = {
        {nullptr, nullptr, VK_FEEDBACK_LAYOUT, "feedback layout + by-region barrier (1, 1)"},
        {"restart", nullptr, VK_FEEDBACK_RESTART, "pass restart + full barrier (1, 1)"},
        {"0", nullptr, VK_FEEDBACK_OFF, "off (ZYQ_FEEDBACK=0) (1, 1)"},
        {"layout", nullptr, VK_FEEDBACK_LAYOUT, "feedback layout + by-region barrier (1, 1)"},
        {nullptr, "VK_KHR_dynamic_rendering_local_read", VK_FEEDBACK_RESTART,
         "pass restart + full barrier (0, 0)"},
        {"layout", "VK_EXT_attachment_feedback_loop_layout", VK_FEEDBACK_RESTART,
         "pass restart + full barrier (0, 0)"},
    };
    for (const auto &c : cases) {
        std::vector<Setting> settings;
        // A null value leaves the setting out altogether, which is how the default mode is tested.
        if (c.value)
            settings.push_back({"ZYQ_FEEDBACK", c.value});
        if (c.hidden)
            settings.push_back({"ZYQ_VK_HIDE_EXT", c.hidden});
        ChildResult r = run_on_device(settings, [&] {
            ASSERT_EQ(vk_init(), 1);
            EXPECT_EQ(vk_ctx()->feedback, c.mode);
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << (c.value ? c.value : "unset");
        // The line names both features; the case text abbreviates them.
        std::string text = c.text;
        // The search runs from the end because the mode itself may contain a bracket: "off
        // (ZYQ_FEEDBACK=0) (1, 1)" has to split before the second one.
        std::string mode = text.substr(0, text.rfind(" ("));
        std::string values = text.substr(text.rfind(" (") + 2);
        // What remains is, for example, "1, 1)", with the first value at index 0 and the second at
        // index 3. This works only while both values are single digits.
        std::string line = "vk: feedback loops: " + mode + " (attachmentFeedbackLoopLayout " +
                           values.substr(0, 1) + ", dynamicRenderingLocalRead " +
                           values.substr(3, 1) + ")\n";
        EXPECT_TRUE(logged(r, line)) << line << r.err;
    }
}

TEST(VkDevice, VramLimitPlan)
{
    const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    // The array has room for the largest plan, since the function writes one size per block and
    // may return VK_BALLAST_MAX.
    uint64_t sizes[VK_BALLAST_MAX];
    EXPECT_EQ(vk_vram_limit_blocks(16 * GiB, 6 * GiB, sizes), 40) << "10 GiB in 256 MiB blocks";
    EXPECT_EQ(sizes[39], 256 * MiB);
    EXPECT_EQ(vk_vram_limit_blocks(8 * GiB, 8 * GiB, sizes), 0) << "a heap no larger than that";
    EXPECT_EQ(vk_vram_limit_blocks(8 * GiB, 16 * GiB, sizes), 0);
    EXPECT_EQ(vk_vram_limit_blocks(8 * GiB, 0, sizes), 0) << "a limit of 0 holds nothing";
    // 1000 - 600 leaves 400 MiB to hold: one full block of 256 MiB and a last one of 144 MiB.
    EXPECT_EQ(vk_vram_limit_blocks(1000 * MiB, 600 * MiB, sizes), 2);
    EXPECT_EQ(sizes[0], 256 * MiB);
    EXPECT_EQ(sizes[1], 144 * MiB) << "the last block holds what is left";
    // Almost 100 GiB would need 400 blocks. The cap of 256 holds back at most 64 GiB, so on such a
    // heap more than the limit stays free.
    EXPECT_EQ(vk_vram_limit_blocks(100 * GiB, 1 * MiB, sizes), VK_BALLAST_MAX)
        << "never more than 256 blocks";

    // A discrete GPU: heap 0 of 8 GiB device-local with a plain device-local type 1, heap 1
    // the host; an equal second device-local heap loses to the first.
    VkPhysicalDeviceMemoryProperties m = {};
    m.memoryHeapCount = 3;
    m.memoryHeaps[0] = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    m.memoryHeaps[1] = {32 * GiB, 0};
    m.memoryHeaps[2] = {8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    m.memoryTypeCount = 3;
    // Type 0 comes first and sits on the chosen heap, but it is also host-visible, so the search
    // has to pass over it and settle on type 1.
    m.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                        0};
    m.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    m.memoryTypes[2] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 2};
    // 99 is no valid index here, so the checks below prove that both outputs were written.
    uint32_t heap = 99, type = 99;
    ASSERT_EQ(vk_vram_limit_target(&m, &heap, &type), 1);
    EXPECT_EQ(heap, 0u);
    EXPECT_EQ(type, 1u);
    // Type 2 is still device-local alone, but it belongs to heap 2. The result of 0 shows that the
    // heap is chosen first and that the search does not move on to another heap when no type there
    // fits.
    m.memoryTypes[1].propertyFlags |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    EXPECT_EQ(vk_vram_limit_target(&m, &heap, &type), 0) << "no type that is device-local alone";
}

TEST(VkDeviceThreads, VramLimitOnLavapipeHoldsNothing)
{
    // Lavapipe's one memory type is host-visible too, so there is nothing to hold back.
    for (const char *limit : {"1000000", "64"}) {
        ChildResult r = run_on_device({{"ZYQ_VRAM_LIMIT", limit}}, [] {
            ASSERT_EQ(vk_init(), 1);
            EXPECT_EQ(vk_ctx()->vram_held, 0u);
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r));
        EXPECT_TRUE(logged(r, std::string("vk: ZYQ_VRAM_LIMIT=") + limit +
                                  ": no device-local heap larger than that, nothing held\n"))
            << r.err;
    }
}

// A decimal number of MiB, nothing else: no sign, blank or suffix, and no number whose bytes
// overflow 64 bits.
TEST(VkDevice, VramLimitText)
{
    const uint64_t MiB = 1ull << 20;
    struct Case {
        const char *text;
        int parses;
        uint64_t bytes;
    };
    // The limit is turned into bytes by multiplying by 2^20, so the largest number that fits 64
    // bits is 2^44 - 1 = 17592186044415, and one more is refused. "0" parses, which keeps a limit
    // of zero distinct from text that is no number.
    const Case cases[] = {
        {"64", 1, 64 * MiB},
        {"0", 1, 0},
        {"17592186044415", 1, 17592186044415ull * MiB},
        {"17592186044416", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-1", 0, 0},
        {"+1", 0, 0},
        {" 64", 0, 0},
        {"64 MiB", 0, 0},
        {"6.5", 0, 0},
    };
    for (const Case &c : cases) {
        // The 7 is a marker: after a refused text it must still be there, so callers can rely on
        // their old value when the function returns 0.
        uint64_t bytes = 7;
        EXPECT_EQ(vk_vram_limit_parse(c.text, &bytes), c.parses) << c.text;
        EXPECT_EQ(bytes, c.parses ? c.bytes : 7u) << c.text;
    }
}

// A limit that is no number is told once, by name, and holds nothing, rather than reading as 0
// and blaming the heap.
TEST(VkDeviceThreads, VramLimitThatIsNoNumberIsTold)
{
    ChildResult r = run_on_device({{"ZYQ_VRAM_LIMIT", "abc"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_ctx()->vram_held, 0u);
        vk_shutdown();
        // The second start-up reads the same bad setting again. The message must still appear
        // once, so the memory of having told it outlives vk_shutdown.
        ASSERT_EQ(vk_init(), 1);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "cfg: ZYQ_VRAM_LIMIT=abc is not a whole number of MiB; using no "
                              "limit\n"),
              1u)
        << r.err;
    EXPECT_FALSE(has(r.err, "no device-local heap larger than that")) << r.err;
}

TEST(VkDeviceThreads, TheLostDeviceIsReportedOnce)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // Only VK_ERROR_DEVICE_LOST produces a report. Success and an ordinary allocation error
        // pass through without a line, so a caller may hand over any result.
        vk_device_fault_report(VK_SUCCESS);
        vk_device_fault_report(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        vk_shutdown();
        ASSERT_EQ(vk_init(), 1);
        // A new device does not rearm the report: three losses over two start-ups still give one
        // line in the run.
        vk_device_fault_report(VK_ERROR_DEVICE_LOST);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: device lost"), 1u) << r.err;
    EXPECT_TRUE(logged(r, "vk: device lost; no fault report (VK_EXT_device_fault not enabled)\n"))
        << r.err;
    EXPECT_FALSE(logged(r, "breadcrumbs")) << r.err;
}

TEST(VkDeviceThreads, ValidationErrorsAreCountedOverTheRun)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        provoke_validation_error(c);
        // Saved before the shutdown, because the counter in the context goes away with the device.
        // The next context counts from 0 again, while the total keeps this value.
        long errors = vk_validation_errors_total();
        EXPECT_GE(errors, 1);
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors) << "a torn-down device's errors stay";
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_ctx()->validation_errors, 0);
        EXPECT_EQ(vk_validation_errors_total(), errors);
        vk_shutdown();
    });
    // The status is checked on its own here, since this run is meant to log a validation error.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(logged(r, "vk validation error: ")) << r.err;
}

TEST(VkDeviceThreads, SynchronizationValidation)
{
    ChildResult r = run_on_device({{"ZYQ_VK_VALIDATION", "sync"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_ctx()->validation, 1);
        EXPECT_EQ(vk_selftest(), 0);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "vk: synchronization validation on (ZYQ_VK_VALIDATION=sync)\n")) << r.err;
}

TEST(VkDeviceThreads, WithoutTheValidationLayerStartUpGoesOn)
{
    ChildResult r = run_on_device({}, [] {
        // The loader then finds no explicit layers at all.
        setenv("VK_LAYER_PATH", "/nonexistent", 1);
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_ctx()->validation, 0);
        EXPECT_FALSE(vk_ctx()->messenger);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "vk: ZYQ_VK_VALIDATION set but VK_LAYER_KHRONOS_validation is not "
                          "installed; continuing without\n"))
        << r.err;
}

TEST(VkDeviceThreads, WithoutADriverNothingComesUp)
{
    ChildResult r = run_on_device({}, [] {
        // Both variables point nowhere because the loader knows the driver list under an older and
        // a newer name. Changing one alone could leave a driver to be found through the other.
        setenv("VK_ICD_FILENAMES", "/nonexistent.json", 1);
        setenv("VK_DRIVER_FILES", "/nonexistent.json", 1);
        EXPECT_EQ(vk_init(), 0);
        EXPECT_EQ(vk_ctx(), nullptr);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Either message is accepted: with no driver the loader may refuse to create the instance, or
    // creation may succeed and list no devices.
    EXPECT_TRUE(logged(r, "vk: vkCreateInstance failed (") || logged(r, "vk: no Vulkan device\n"))
        << r.err;
}

TEST(VkDeviceThreads, MesaCacheBesideTheExecutable)
{
    std::string exe = test_program_path();
    // Everything up to and including the last slash is kept, so /a/b/test gives /a/b/mesa-cache.
    std::string expected = exe.substr(0, exe.rfind('/') + 1) + "mesa-cache";
    ChildResult r = run_on_device({}, [&] {
        // An inherited value would be kept, as the second half of the test shows, so it has to be
        // removed before the default can appear.
        unsetenv("MESA_SHADER_CACHE_DIR");
        ASSERT_EQ(vk_init(), 1);
        const char *dir = getenv("MESA_SHADER_CACHE_DIR");
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(std::string(dir), expected);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    r = run_on_device({}, [] {
        setenv("MESA_SHADER_CACHE_DIR", "/tmp/the-users-own", 1);
        ASSERT_EQ(vk_init(), 1);
        EXPECT_STREQ(getenv("MESA_SHADER_CACHE_DIR"), "/tmp/the-users-own");
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// --- the probe mode ----------------------------------------------------------------------------

TEST(ProbeVkDeviceThreads, TheProgramPassesOnLavapipe)
{
    // This starts the built program itself, so it covers the command-line switch and the exit
    // status as well as the checks behind them.
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--probe-vkdevice"},
                                {"ZYQ_VK_VALIDATION=1"});
    // The status is an exit code only if the program ended by itself, so this has to hold before
    // the next check means anything.
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("probe-vkdevice: device 0 \"llvmpipe"), std::string::npos) << r.out;
    // 0x1000 is the 4096 that the context reports as min_imported_host_alignment on the same
    // driver.
    EXPECT_NE(r.out.find(", gfx queue family 0, transfer family 0 (shared queue), host import "
                         "alignment 0x1000\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("probe-vkdevice: optional: custom_border=1 eds=1 eds2=1 eds3=1 "
                         "vertex_input=1 cond_render=1 xfb=1 provoking=1 robustness2=1 fault=0 "
                         "budget=1 bda=1 interlock=0 validation=1\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("probe-vkdevice: passed (validation errors 0)\n")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(ProbeVkDeviceThreads, NoDeviceFailsTheSelfTest)
{
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--probe-vkdevice"},
                                {"ZYQ_VK_HIDE_EXT=VK_KHR_swapchain"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so without a device the program must print neither the device
    // line nor the optional features before it fails.
    EXPECT_EQ(r.out, "probe-vkdevice: FAILED (selftest 1)\n");
    EXPECT_TRUE(logged(r, "vk: gpu 0 skipped: lacks VK_KHR_swapchain\n")) << r.err;
}

TEST(ProbeVkDeviceThreads, AValidationErrorFailsTheProbe)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // The error is provoked before the probe starts. The probe then has to find the running
        // device and count errors made earlier, which works because vk_init leaves a live device
        // in place.
        provoke_validation_error(vk_ctx());
        EXPECT_EQ(probe_vkdevice(), 1);
        EXPECT_EQ(vk_ctx(), nullptr) << "the probe shuts the device down";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("probe-vkdevice: FAILED (validation errors "), std::string::npos) << r.out;
}
