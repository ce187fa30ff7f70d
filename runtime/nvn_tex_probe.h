// The texture layout probe (--probe-nvn-tex, runtime/nvn_tex_probe) and its table of shapes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A 2D single-sampled texture shape with its whole mip chain, and the layout the console GPU
// gives it.
typedef struct LayoutCase {
    int format;
    uint32_t width, height, levels;
    uint32_t h;    // the expected block height exponent
    uint64_t size; // the expected storage size in bytes (the alignment is 512 for every shape)
} LayoutCase;

enum { LAYOUT_CASES = 40 };

// Forty shapes that step the height across every threshold where the automatic block height
// grows: RGBA8 rows 40 texels wide, then BC3 rows 160 wide.
extern const LayoutCase layout_cases[LAYOUT_CASES];

// The probe over a table of shapes, then the fixed block heights, level offsets and linear
// layouts: stops at the first mismatch with its "probe-nvn-tex: FAIL" line and returns 1, else
// prints the summary and returns 0.
int probe_nvn_tex_over(const LayoutCase *cases, size_t n);
