// PNG files of the runtime program, written with libpng.
#pragma once

#include <stdint.h>

// Writes w x h pixels of `channels` 8-bit channels (3: red, green, blue; 4: with alpha) to
// path; `fast` chooses quick compression over small files. Nonzero when the file was written;
// a failure is logged as "png: cannot write PATH: WHY" and leaves no partial file behind.
int png_save(const char *path, const uint8_t *px, int w, int h, int channels, int fast);
// Writes w x h red, green, blue, alpha pixels to path (failures logged as png_save does).
void rt_write_png(const char *path, const uint8_t *rgba, int w, int h);
