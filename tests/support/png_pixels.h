// The pixels of a PNG file the program wrote, for tests that compare pictures.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <png.h>

// The RGBA pixels of a PNG file, one little-endian word each (red in the low byte), with its
// size in *w and *h; empty when it cannot be read.
inline std::vector<uint32_t> png_pixels(const std::string &path, uint32_t *w, uint32_t *h)
{
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return {};
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint32_t> px(img.width * img.height);
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
        return {};
    *w = img.width;
    *h = img.height;
    return px;
}
