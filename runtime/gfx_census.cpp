// Reading the shader census as text: its root folder, its fields, its stages and its digits.
#include "runtime/gfx_census.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/gfx.h"
#include "runtime/platform/platform.h"

// Finds the shader census by climbing from the executable's folder, picks fields out of its text
// by plain string search, and hands a job's code to the shader manager. The text helpers take a
// job's range as from and end but search with C string functions, so the whole text must be
// NUL-terminated. A caller feeds the results of the stage, work-group and constant helpers to
// gfx_census_shader.
int gfx_census_root(char *root, size_t cap, size_t too_long)
{
    if (!plat_exe_path(root, cap) || !root[0] || strlen(root) >= too_long)
        return 0;
    for (;;) {
        ptrdiff_t cut = plat_path_dir_len(root);
        if (cut < 0)
            return 0;
        root[cut] = 0;
        std::string census = std::string(root) + "/" + GFX_CENSUS;
        if (plat_file_exists(census.c_str()))
            return 1;
    }
}

const char *gfx_census_field(const char *from, const char *end, const char *name, size_t *len)
{
    // The match is literal, with exactly one space after the colon. For stage, the mark is 10
    // characters long, so the value of "stage": "vs" starts 10 past the match and has length 2.
    std::string mark = std::string("\"") + name + "\": \"";
    const char *at = strstr(from, mark.c_str());
    if (!at || at >= end)
        return NULL;
    const char *value = at + mark.size();
    const char *close = strchr(value, '"');
    if (!close || close >= end)
        return NULL;
    *len = (size_t)(close - value);
    return value;
}

int gfx_census_stage(const char *value, size_t len)
{
    // The value is not NUL-terminated, so its length is tested before the bytes are compared.
    if (len == 2 && !memcmp(value, "vs", 2))
        return GFX_STAGE_VS;
    if (len == 2 && !memcmp(value, "ps", 2))
        return GFX_STAGE_FS;
    return GFX_STAGE_CS;
}

int gfx_census_hexv(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

void gfx_census_local(const char *from, const char *end, uint32_t local[3])
{
    // Set first, so that an early return leaves usable sizes: "local": [8, 4] gives 8, 4, 1.
    local[0] = local[1] = local[2] = 1;
    static const char mark[] = "\"local\": [";
    const char *at = strstr(from, mark);
    if (!at || at >= end)
        return;
    at += sizeof mark - 1;
    for (int i = 0; i < 3; i++) {
        while (at < end && (*at == '\n' || *at == '\r' || *at == ' ' || *at == ',' || *at == '\t'))
            at++;
        char *after;
        unsigned long v = strtoul(at, &after, 10);
        // Stops at a character that starts no number, such as the closing bracket, or at a number
        // running past end.
        if (after == at || after > end)
            return;
        local[i] = (uint32_t)v;
        at = after;
    }
}

int gfx_census_c1(const char *hex, size_t n, uint8_t *out)
{
    for (size_t i = 0; i < n; i++) {
        int hi = gfx_census_hexv(hex[2 * i]), lo = gfx_census_hexv(hex[2 * i + 1]);
        // On failure, out keeps the bytes decoded before the bad pair.
        if (hi < 0 || lo < 0)
            return 0;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

enum {
    CTL_BYTES = 2176,
    CTL_CONSTANTS = 1792, // where the code's embedded constants begin
    CTL_CODE_SIZE = 1796, // the code's whole size
    GRAPHICS_PREFIX = 48,
};

GfxShader *gfx_census_shader(int stage, const uint8_t *file, size_t size, const uint8_t *c1,
                             size_t c1_len, const uint32_t local[3])
{
    size_t skip = stage == GFX_STAGE_CS ? 0 : GRAPHICS_PREFIX;
    std::vector<uint8_t> code(skip + size);
    memcpy(code.data() + skip, file, size);
    uint8_t ctl[CTL_BYTES] = {};
    // The constants are the last c1_len bytes of the code, so c1_len must not exceed total. A
    // 1000-byte pixel shader with 64 bytes of constants gives total 1048 and constants 984.
    uint32_t total = (uint32_t)code.size(), constants = total - (uint32_t)c1_len;
    memcpy(ctl + CTL_CONSTANTS, &constants, 4);
    memcpy(ctl + CTL_CODE_SIZE, &total, 4);
    GfxShaderAnswers a = {};
    if (stage == GFX_STAGE_CS)
        for (int i = 0; i < 3; i++)
            a.local[i] = (uint16_t)local[i];
    return gfx_shader_get(stage, ctl, code.data(), total, c1, &a);
}
