// Pictures for the tests of the present on the test device: flat and patterned RGBA8 pictures
// to present, the present's capture of what the swapchain image held, colours compared with a
// tolerance, and PNG files read back. The device is up (vk_init) before any of these runs.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/vk.h"
#include "tests/support/gpu_images.h"
#include "tests/support/png_pixels.h"
#include <gtest/gtest.h>

struct Rgb {
    int r, g, b;
};

inline testing::AssertionResult same(Rgb got, Rgb want, int tolerance = 0)
{
    if (abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance &&
        abs(got.b - want.b) <= tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " for "
                                       << want.r << "," << want.g << "," << want.b;
}

// A w x h picture whose pixel (x, y) has the colour of(x, y), in the given layout.
template <typename Colour>
GpuImage picture_of(int w, int h, VkImageLayout layout, Colour of)
{
    GpuImage img = gpu_image((uint32_t)w, (uint32_t)h, VK_IMAGE_USAGE_SAMPLED_BIT);
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            Rgb c = of(x, y);
            uint8_t *p = &px[((size_t)y * w + x) * 4];
            p[0] = (uint8_t)c.r;
            p[1] = (uint8_t)c.g;
            p[2] = (uint8_t)c.b;
            p[3] = 255;
        }
    EXPECT_TRUE(img.image && gpu_image_fill(img, px, layout));
    return img;
}

// A w x h picture of one colour in the given layout, on the device.
inline GpuImage flat_picture(int w, int h, Rgb c, VkImageLayout layout)
{
    return picture_of(w, h, layout, [c](int, int) { return c; });
}

// Frees a picture once the presents that read it have completed.
inline void free_picture(GpuImage &img)
{
    vk_queue_lock();
    vkDeviceWaitIdle(vk_ctx()->device);
    vk_queue_unlock();
    gpu_image_free(img);
}

// The captured swapchain picture.
struct Captured {
    const uint8_t *px = nullptr;
    int w = 0, h = 0;
    VkFormat fmt = VK_FORMAT_UNDEFINED;

    bool read() { return vk_present_captured(&px, &w, &h, &fmt) == 1; }
    Rgb at(int x, int y) const
    {
        const uint8_t *p = px + ((size_t)y * w + x) * 4;
        bool bgra = fmt == VK_FORMAT_B8G8R8A8_UNORM || fmt == VK_FORMAT_B8G8R8A8_SRGB;
        return bgra ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]};
    }
};

// A PNG file's pixels as bytes, 3 a pixel (red, green, blue) or 4 (and alpha); empty when it
// cannot be read.
inline std::string png_bytes(const std::string &path, int channels, int *w, int *h)
{
    uint32_t pw = 0, ph = 0;
    std::vector<uint32_t> px = png_pixels(path, &pw, &ph);
    std::string out;
    out.reserve(px.size() * channels);
    for (uint32_t p : px)
        for (int c = 0; c < channels; c++)
            out += (char)(p >> (8 * c));
    *w = (int)pw;
    *h = (int)ph;
    return out;
}
