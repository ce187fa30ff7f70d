// The stand-in of the Vulkan back end: until the real one is built, every operation of its table
// ends the process with a message that says so.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "tests/support/child.h"

// Calls the operations of the Vulkan table one by one and expects the same fatal message and
// status 70 from each. As a call ends its process, each runs in a child of its own. An operation
// added to the table needs a line in the list here, or it goes unchecked.
TEST(VkBackendStandin, EveryOperationSaysItIsNotBuilt)
{
    const GfxBackend &be = gfx_vulkan_backend;
    EXPECT_STREQ(be.name, "vulkan");
    NVNcopyRegion r = {};
    uint8_t texel[4] = {};
    // Null pointers and zeros do as arguments, because an operation has to end the process before
    // it uses them.
    const std::function<void()> ops[] = {
        [&] { be.pool_init(nullptr); },
        [&] { be.pool_fini(nullptr); },
        [&] { be.pool_map_virtual(nullptr, 0, nullptr); },
        [&] { be.texture_register(0, nullptr, nullptr); },
        [&] { be.sampler_register(0, nullptr); },
        [&] { be.texture_release(nullptr); },
        [&] { be.program_release(nullptr); },
        [&] { be.submit(nullptr, 0); },
        [&] { be.fence_wait(1, 0); },
        [&] { be.fence_done(); },
        [&] { be.present(nullptr, nullptr, 0); },
        [&] { be.finish(); },
        [&] { be.read_texels(nullptr, nullptr, &r, texel, 4, 4); },
        [&] { be.write_texels(nullptr, nullptr, &r, texel, 4, 4); },
        [&] { be.guest_written(0, 0); },
        [&] { be.guest_read(0, 0); },
        [&] { be.cpu_synced(0); },
    };
    for (size_t i = 0; i < std::size(ops); i++) {
        ChildResult r = run_in_child(ops[i]);
        EXPECT_EQ(r.status, 70) << "slot " << i + 1;
        EXPECT_EQ(r.err, "FATAL: gfx: the Vulkan back end is not built yet; set ZYQ_GPU=null to "
                         "run without a GPU\n")
            << "slot " << i + 1;
    }
}
