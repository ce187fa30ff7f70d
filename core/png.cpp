// PNG files of the runtime program, written with libpng into a temporary name and renamed, so
// that a reader never sees half a picture.
#include "core/png.h"

#include <errno.h>
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <png.h>

#include "runtime/log.h"

// libpng's errors end the write through longjmp; the text says why.
static void png_fail(png_structp p, png_const_charp msg)
{
    // This is the why buffer that png_encode gave to png_create_write_struct. The 256 here must
    // not exceed the size of the array in png_save.
    char *why = (char *)png_get_error_ptr(p);
    snprintf(why, 256, "%s", msg);
    // libpng does not allow an error handler to return, so control goes back to the setjmp in
    // png_encode.
    png_longjmp(p, 1);
}

static void png_warn(png_structp, png_const_charp) {}

// Encodes the picture into f; 1 on success, else 0 with why filled.
static int png_encode(FILE *f, const uint8_t *px, int w, int h, int channels, int fast, char *why)
{
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, png_fail, png_warn);
    png_infop info = p ? png_create_info_struct(p) : NULL;
    // Covers both failures: info is also NULL when p could not be created, and
    // png_destroy_write_struct accepts a NULL p.
    if (!info) {
        snprintf(why, 256, "out of memory");
        png_destroy_write_struct(&p, NULL);
        return 0;
    }
    // Returns 0 when first called and nonzero when png_fail jumps back. Neither p nor info is
    // changed after this point, so both still hold their values for the clean-up.
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return 0;
    }
    png_init_io(p, f);
    png_set_IHDR(p, info, (png_uint_32)w, (png_uint_32)h, 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (fast) {
        // The lowest compressing level and one fixed filter, which spares libpng from trying
        // several filters on each row.
        png_set_compression_level(p, 1);
        png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    }
    png_write_info(p, info);
    // Rows are packed without padding, top row first: 1920 pixels of 4 channels make 7680 bytes.
    // The casts keep the products out of int range limits.
    size_t stride = (size_t)w * (size_t)channels;
    for (int y = 0; y < h; y++)
        png_write_row(p, px + stride * (size_t)y);
    png_write_end(p, info);
    png_destroy_write_struct(&p, &info);
    return 1;
}

int png_save(const char *path, const uint8_t *px, int w, int h, int channels, int fast)
{
    char why[256] = "";
    char tmp[PATH_MAX];
    if (w <= 0 || h <= 0 || (channels != 3 && channels != 4)) {
        rt_log("png: cannot write %s: a %dx%d picture of %d channels", path, w, h, channels);
        return 0;
    }
    // snprintf returns the length it needed, so a result of at least the buffer size means the
    // name was cut. The suffix keeps the temporary file in the target's folder, where a rename
    // needs no copy.
    if (snprintf(tmp, sizeof tmp, "%s.part", path) >= (int)sizeof tmp) {
        rt_log("png: cannot write %s: the name is too long", path);
        return 0;
    }
    FILE *f = fopen(tmp, "wb");
    if (!f) {
        rt_log("png: cannot write %s: %s", path, strerror(errno));
        return 0;
    }
    int ok = png_encode(f, px, w, h, channels, fast, why);
    // Buffered bytes may fail to reach the disk only now. Flushing before fclose catches that
    // while errno still holds the reason.
    if (ok && fflush(f) != 0)
        ok = 0, snprintf(why, sizeof why, "%s", strerror(errno));
    // The file is closed whatever happened before, but its error is recorded only if nothing
    // failed earlier, so the first reason is the one logged.
    if (fclose(f) != 0 && ok)
        ok = 0, snprintf(why, sizeof why, "%s", strerror(errno));
    if (ok && rename(tmp, path) != 0)
        ok = 0, snprintf(why, sizeof why, "%s", strerror(errno));
    if (!ok) {
        remove(tmp);
        rt_log("png: cannot write %s: %s", path, why);
    }
    return ok;
}

void rt_write_png(const char *path, const uint8_t *rgba, int w, int h)
{
    png_save(path, rgba, w, h, 4, 0);
}
