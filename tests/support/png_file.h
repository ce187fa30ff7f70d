// Reading a PNG file back as 8-bit RGBA pixels, for tests of the pictures the runtime writes.
#pragma once

#include <png.h>
#include <string.h>

#include <string>
#include <vector>

struct PngPixels {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba; // empty when the file could not be read
};

inline PngPixels read_png_rgba(const std::string &path)
{
    PngPixels p;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return p;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, NULL, px.data(), 0, NULL))
        return p;
    p.w = (int)image.width;
    p.h = (int)image.height;
    p.rgba = px;
    return p;
}
