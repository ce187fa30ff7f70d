// The textures of the game's menu layout files (".vrell"): each is a raw GPU image in the
// console's block-linear layout followed by a 40-byte footer. Finding them in a file held in
// memory, decoding RGBA8, BC1 and BC3 textures to plain RGBA pixels, encoding back the blocks that
// drawing changed, and copying encoded blocks between two files' textures without decoding.
//
// Everything works on the file image in memory; only vrell_read reads a file. A failed allocation
// ends the process; every other problem is a result.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Straight (not premultiplied) alpha, in memory order.
typedef struct Rgba {
    uint8_t r, g, b, a;
} Rgba;

// A picture of w x h pixels, row by row; its holder frees it with pix_free.
typedef struct Pix {
    int w, h;
    Rgba *p;
} Pix;

typedef struct Rgb {
    int r, g, b;
} Rgb;

enum { K_RGBA8 = 1, K_BC1 = 2, K_BC3 = 3 };

enum { MAX_TEX = 32, TEX_FOOTER_BYTES = 40 };

typedef struct Tex {
    uint32_t size; // bytes the texture occupies, data and footer (the footer's size field)
    uint32_t w, h; // pixels
    uint32_t fmt;  // NVN format number
    int kind;
    int bpe;        // bytes per element: 4, 8 or 16
    int blk;        // element edge in pixels: 1 or 4
    int64_t start;  // the first data byte in the file
    int wb, hb;     // elements across and down
    int bh;         // GOBs per block-linear block, 1..16
    Pix px;         // decoded pixels, empty until tex_decode
    uint8_t *dirty; // wb x hb, nonzero for an element whose pixels changed
} Tex;

// A layout file and its textures. blob has a zero byte past its end.
typedef struct Vrell {
    uint8_t *blob;
    uint64_t size;
    Tex t[MAX_TEX];
    int n;
} Vrell;

// Scans len bytes for texture footers and fills out[0..] (at most max) in file order, all but px
// and dirty. The count, or -1 when a footer that passes the checks names an unknown format.
int textures(const uint8_t *blob, uint64_t len, Tex *out, int max);
// Decodes t into t->px and allocates t->dirty zeroed; 1 on success, 0 when the texture does not
// fit its size or the file. On 0 what px and dirty hold is left for tex_free.
int tex_decode(Tex *t, const uint8_t *blob, uint64_t len);
// Writes every dirty element of a decoded texture back into the file image it was decoded from.
void tex_encode(const Tex *t, uint8_t *blob);
// The byte offset of element (xi, y) from t->start.
uint64_t tex_offset(const Tex *t, int xi, int y);
// Frees the decoded pixels and the dirty map.
void tex_free(Tex *t);
// Marks the elements under a pixel rectangle dirty, clipped to the texture.
void tex_touch(Tex *t, int x, int y, int w, int h);

// Copies the encoded elements of the w x h pixel rectangle at (sx, sy) of src's texture sti to
// (dx, dy) of dst's texture dti. 1 on success; 0 on a refusal (elements copied before it stay).
int copy_rect(Vrell *dst, int dti, const Vrell *src, int sti, int sx, int sy, int dx, int dy, int w,
              int h);

// Reads the file at path and scans its textures; nonzero when it was read and holds at least one.
// What was read stays in w for vrell_free, also on 0.
int vrell_read(Vrell *w, const char *path);
// Nonzero when both files have the same size and the same textures at the same places.
int vrell_same(const Vrell *a, const Vrell *b);
// Frees the file image and every texture's pixels and dirty map, and empties w.
void vrell_free(Vrell *w);

// Little-endian fields of the prompt files.
uint16_t prompts_u16(const uint8_t *p);
uint32_t prompts_u32(const uint8_t *p);
// calloc that ends the process with "prompts_keys: out of memory" when memory runs out.
void *prompts_calloc(size_t n, size_t size);
// A zeroed (transparent black) picture.
Pix pix_new(int w, int h);
void pix_free(Pix *p);

// The block helpers: a BC1 colour palette from two RGB565 endpoints, a BC3 alpha palette, and a
// BC1 colour block fitted to 16 pixels weighted by their coverage.
void bc1_palette(uint16_t c0, uint16_t c1, Rgb pal[4]);
void alpha_palette(int a0, int a1, int pal[8]);
void bc1_encode(const Rgb px[16], const double wts[16], uint8_t out[8]);
