// A scene record as the FSR 3 upscale leaves it for frame generation: depth, motion vectors and
// the HUD-less picture as real images on the test device, the render size 32 x 18 upscaled to a
// display size, and the camera values. The device is up (vk_init) before one is made.
#pragma once

#include "runtime/vk.h"
#include "runtime/vk_fsr3_internal.h"
#include "tests/support/gpu_images.h"
#include <gtest/gtest.h>

struct SceneRecord {
    GpuImage depth, motion, hudless;
    VkFsrFrame fr = {};

    SceneRecord(uint32_t ow, uint32_t oh)
    {
        depth = gpu_image(ow, oh, usage(), VK_FORMAT_R32_SFLOAT);
        motion = gpu_image(ow, oh, usage(), VK_FORMAT_R16G16B16A16_SFLOAT);
        hudless = gpu_image(ow, oh, usage(), VK_FORMAT_R16G16B16A16_SFLOAT);
        EXPECT_TRUE(depth.image && motion.image && hudless.image);
        EXPECT_EQ(gpu_run([&](VkCommandBuffer cb) {
                      gpu_image_layout(cb, depth.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
                      gpu_image_layout(cb, motion.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
                      gpu_image_layout(cb, hudless.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_GENERAL);
                  }),
                  1);
        fr.valid = 1;
        fr.fresh = 1;
        fr.depth = depth.image;
        fr.motion = motion.image;
        fr.hudless = hudless.image;
        fr.rw = 32;
        fr.rh = 18;
        fr.ow = ow;
        fr.oh = oh;
        fr.near_z = 0.1f;
        fr.far_z = 1000.0f;
        fr.fov = 0.7853982f;
        fr.frame_ms = 16.7f;
    }

    // Frees the images once the GPU is done with them.
    ~SceneRecord()
    {
        vk_queue_lock();
        vkDeviceWaitIdle(vk_ctx()->device);
        vk_queue_unlock();
        for (GpuImage *g : {&depth, &motion, &hudless})
            gpu_image_free(*g);
    }

    // Publishes the record to presentation as the present thread does with a frame it took.
    void show()
    {
        fr.gen = __atomic_load_n(&images_gen, __ATOMIC_ACQUIRE);
        vk_fsr3_frame_show(&fr);
    }

  private:
    static VkImageUsageFlags usage()
    {
        return VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    }
};
