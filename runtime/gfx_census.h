// The shader census a build of the translator leaves on disk ("build/v301/shaders/jobs.json",
// the guest code of each job under "build/v301/shaders/code"), as the probes and self-tests
// that translate its shaders read it: as text, not as a general JSON document.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct GfxShader GfxShader;

// The census file below the root folder.
#define GFX_CENSUS "build/v301/shaders/jobs.json"

// The folder at or above the executable's that holds the census, in root (cap bytes); 0 when
// none does, or when the executable's path is empty or at least too_long characters long.
int gfx_census_root(char *root, size_t cap, size_t too_long);
// The value of the text field name within [from, end), written "name": "value", with its
// length in *len; NULL unless the name and the value's closing quote both lie before end.
const char *gfx_census_field(const char *from, const char *end, const char *name, size_t *len);
// The shader manager stage of a census "stage" value: "vs", "ps", anything else compute.
int gfx_census_stage(const char *value, size_t len);
// The value of a hexadecimal digit of either case, -1 for any other character.
int gfx_census_hexv(char c);
// The job's work-group size from its optional "local": [x, y, z] within [from, end), each
// number after any newlines, carriage returns, blanks, tabs and commas; 1, 1, 1 without it.
void gfx_census_local(const char *from, const char *end, uint32_t local[3]);
// The bytes of a constant buffer written as 2 * n hexadecimal digits; 0 when one is not.
int gfx_census_c1(const char *hex, size_t n, uint8_t *out);
// The shader of a census job through the shader manager: its code file's bytes (behind the
// 48-byte prefix of a graphics stage), its constant buffer 1 and, for compute, its work-group
// size; NULL when it does not translate.
GfxShader *gfx_census_shader(int stage, const uint8_t *file, size_t size, const uint8_t *c1,
                             size_t c1_len, const uint32_t local[3]);
