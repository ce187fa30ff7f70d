// Texture descriptions for tests.
#pragma once

#include <stdint.h>

#include "runtime/nvn_texdesc.h"

// The plain description (nvn_texdesc_plain), under the short name the tests use.
inline nvn_texdesc tex_desc(int format, uint32_t width, uint32_t height, uint32_t levels = 1,
                            int target = NVN_TEXTURE_TARGET_2D, uint32_t depth = 1)
{
    return nvn_texdesc_plain(format, width, height, levels, target, depth);
}
