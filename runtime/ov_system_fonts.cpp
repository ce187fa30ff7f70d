// The console's shared system fonts (nn::pl). The console keeps six fonts in shared memory; the
// host loads the font files the user extracted from the console's system files into
// guest-reachable memory on the first request for each, and hands out their address and size.
// The files keep the console's BFTTF form: an 8-byte header of words masked with a key, then the
// font data, which reaches the game exactly as read.
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/ov_system_internal.h"
#include "runtime/platform/platform.h"

enum {
    FONT_TYPES = 6,
    BFTTF_HEADER = 8,
    BFTTF_MIN = 12,
    FONT_FILE_MAX = 64 << 20,
    EXE_PATH_CAP = 1024,
    FONT_DIR_CAP = 1024,
    FONT_PATH_CAP = 1088,
};

// The console's font format: word 0 of a file XOR this gives the key that masks the header and
// the font data.
static const uint32_t BFTTF_MAGIC = 0x18029A7F;
// The first word of the font data: TrueType, or "OTTO" for OpenType.
static const uint32_t FONT_TRUETYPE = 0x00010000, FONT_OPENTYPE = 0x4F54544F;

static const char *const font_files[FONT_TYPES] = {
    "0-standard.bfttf",
    "1-chinese-simplified.bfttf",
    "2-chinese-simplified-extension.bfttf",
    "3-chinese-traditional.bfttf",
    "4-korean.bfttf",
    "5-nintendo-extension.bfttf",
};

// The loaded file images (never freed) and their font sizes; lock serialises loads.
static struct {
    PlatMutex lock;
    uint8_t *file[FONT_TYPES];
    uint64_t size[FONT_TYPES];
} fonts;

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t ov_bfttf_size(const uint8_t *p, uint64_t len)
{
    if (len < BFTTF_MIN)
        return 0;
    uint32_t key = be32(p) ^ BFTTF_MAGIC;
    uint32_t size = be32(p + 4) ^ key;
    uint32_t first = be32(p + 8) ^ key;
    if (size != len - BFTTF_HEADER || (first != FONT_TRUETYPE && first != FONT_OPENTYPE))
        return 0;
    return size;
}

// The folder beside the executable when it holds the fonts.
static int font_dir_beside_exe(char *buf, size_t size)
{
    char dir[EXE_PATH_CAP];
    if (!plat_exe_beside("shared-fonts", dir, sizeof dir))
        return 0;
    char probe[EXE_PATH_CAP + 64];
    snprintf(probe, sizeof probe, "%s/%s", dir, font_files[0]);
    if (!plat_file_exists(probe))
        return 0;
    snprintf(buf, size, "%s", dir);
    return 1;
}

char *ov_shared_font_dir(char *buf, size_t size)
{
    if (const char *dir = cfg_get("ZYQ_SHARED_FONTS"))
        snprintf(buf, size, "%s", dir);
    else if (!font_dir_beside_exe(buf, size))
        snprintf(buf, size, "%s/../../firmware/shared-fonts", rt_config()->romfs);
    return buf;
}

static uint64_t font_type(const Cpu *cpu, const char *op)
{
    uint32_t type = (uint32_t)cpu->x[0];
    if (type >= FONT_TYPES)
        rt_fatal("nn::pl::%s: invalid shared font type %lld", op, (long long)(int32_t)type);
    return type;
}

// 1 when all len bytes were read.
static int file_read_all(PlatFile f, uint8_t *out, uint64_t len)
{
    uint64_t done = 0;
    while (done < len) {
        int64_t got = plat_file_pread(f, out + done, (uint32_t)(len - done), done);
        if (got <= 0)
            return 0;
        done += (uint64_t)got;
    }
    return 1;
}

// The whole file in kernel memory; every problem is fatal, since the game cannot go on without
// the font it asked for.
static void font_load_locked(const Cpu *cpu, uint64_t type, const char *op)
{
    char dir[FONT_DIR_CAP], path[FONT_PATH_CAP];
    ov_shared_font_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/%s", dir, font_files[type]);
    PlatFile f = plat_file_open(path);
    if (!f) {
        char from[OV_CALLER_CAP];
        rt_fatal("nn::pl::%s(%lld) from %s: no shared font %s (the game asked for a Switch system "
                 "font); run tools/extract_fonts.py --firmware <firmware NCA dir> or set "
                 "ZYQ_SHARED_FONTS",
                 op, (long long)type, ov_caller(cpu, from), path);
    }
    PlatFileId id = {};
    long long len = plat_file_id(f, &id) ? (long long)id.size : -1;
    if (len < BFTTF_MIN || len > FONT_FILE_MAX)
        rt_fatal("nn::pl: shared font %s: size %lld", path, len);
    uint8_t *image = (uint8_t *)mem_kernel_alloc((uint64_t)len, 16);
    int whole = file_read_all(f, image, (uint64_t)len);
    plat_file_close(f);
    uint64_t size = whole ? ov_bfttf_size(image, (uint64_t)len) : 0;
    if (!size)
        rt_fatal("nn::pl: shared font %s is not a BFTTF font", path);
    fonts.file[type] = image;
    fonts.size[type] = size;
    rt_log("pl: shared font %lld (%s): %llu bytes from %s", (long long)type,
           strchr(font_files[type], '-') + 1, (unsigned long long)size, path);
}

static uint64_t font_loaded(const Cpu *cpu, const char *op)
{
    uint64_t type = font_type(cpu, op);
    plat_mutex_lock(&fonts.lock);
    if (!fonts.file[type])
        font_load_locked(cpu, type, op);
    plat_mutex_unlock(&fonts.lock);
    return type;
}

// Loaded as far as the game can tell: the load itself waits for the address or size request.
static void ov_font_state(Cpu *cpu)
{
    font_type(cpu, "GetSharedFontLoadState");
    cpu->x[0] = 1;
}

static void ov_font_address(Cpu *cpu)
{
    uint64_t type = font_loaded(cpu, "GetSharedFontAddress");
    cpu->x[0] = (uint64_t)(uintptr_t)(fonts.file[type] + BFTTF_HEADER);
}

static void ov_font_size(Cpu *cpu)
{
    uint64_t type = font_loaded(cpu, "GetSharedFontSize");
    cpu->x[0] = fonts.size[type];
}

RT_OVERRIDE_TABLE(ov_font_records) = {
    {"_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", ov_font_state, 0},
    {"_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", ov_font_address, 0},
    {"_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", ov_font_size, 0},
};
