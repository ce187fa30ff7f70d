// Texture descriptions for tests.
#pragma once

#include <stdint.h>
#include <string.h>

#include "runtime/nvn_texdesc.h"

// A single-sampled description with a computed stride, no flags and no packaged layout, as the
// texture builder's defaults give once these fields are set.
inline nvn_texdesc tex_desc(int format, uint32_t width, uint32_t height, uint32_t levels = 1,
                            int target = NVN_TEXTURE_TARGET_2D, uint32_t depth = 1)
{
    nvn_texdesc d;
    memset(&d, 0, sizeof d);
    d.target = target;
    d.format = format;
    d.samples = 1;
    d.width = width;
    d.height = height;
    d.depth = depth;
    d.levels = levels;
    return d;
}
