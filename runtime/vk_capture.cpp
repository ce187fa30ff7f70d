// Capture statistics: for the one frame chosen with ZYQ_CAPTURE, counts the guest ranges its GPU
// work resolves (merged into unique memory) and the textures it samples (GPU-written or guest,
// with an estimate of their sizes), and logs both once the frame has been presented.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/cfg.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

// Records the chosen frame's ranges and textures in two growing arrays under one mutex, then sorts
// and totals them. vk_capture_frame drives it: the present before the target empties the arrays
// and raises vk_capture_on, and the target's own present lowers it and reports. vk_capture_note
// and vk_capture_texture do not test the flag themselves, so that is left to their callers.
volatile int vk_capture_on;

typedef struct CapRange {
    uint64_t lo, hi; // hi exclusive
} CapRange;

// The size and ownership are copied when the texture is noted, so the report uses img only as an
// identity and never follows the pointer.
typedef struct CapTex {
    const VkTexImage *img;
    double bytes;
    int gpu;
} CapTex;

static PlatMutex cap_lock; // zero is an unlocked mutex
static CapRange *ranges;
static size_t nranges, capranges;
static uint64_t ncalls;
static CapTex *texs;
static size_t ntexs, captexs;
static uint64_t target;
static int target_read;

double vk_texel_bytes(VkFormat f)
{
    const int v = (int)f;
    if ((v >= 91 && v <= 97) || (v >= 101 && v <= 103))
        return 8;
    if (v >= 98 && v <= 100)
        return 4;
    if (v >= 104 && v <= 106)
        return 12;
    if (v >= 107 && v <= 109)
        return 16;
    if (v == 124)
        return 2;
    if (v == 130)
        return 8;
    // Must precede the 135 to 146 test below, which would otherwise give 139 and 140 a whole byte.
    if ((v >= 131 && v <= 134) || v == 139 || v == 140)
        return 0.5;
    if (v >= 135 && v <= 146)
        return 1;
    return 4; // 110-123, 125-129 and every other format
}

// Makes room for one more element of an array that starts at first entries and then doubles;
// 0 when it cannot grow.
template <typename T>
static int grow(T **arr, size_t used, size_t *cap, size_t first)
{
    if (used < *cap)
        return 1;
    const size_t n = *cap ? *cap * 2 : first;
    T *p = (T *)realloc(*arr, n * sizeof(T));
    // A failed realloc leaves the old block valid, and *arr and *cap still describe it, so entries
    // gathered so far survive and only the new one is dropped.
    if (!p)
        return 0;
    *arr = p;
    *cap = n;
    return 1;
}

void vk_capture_note(uint64_t addr, uint64_t size)
{
    if (!size)
        return;
    plat_mutex_lock(&cap_lock);
    ncalls++;
    if (grow(&ranges, nranges, &capranges, 65536)) {
        // A range reaching past the top of the address space ends there.
        const uint64_t hi = addr + size < addr ? UINT64_MAX : addr + size;
        ranges[nranges++] = {addr, hi};
    }
    plat_mutex_unlock(&cap_lock);
}

void vk_capture_texture(const VkTexImage *img)
{
    if (!img)
        return;
    // The product starts from a double, so large dimensions cannot overflow an integer. A depth or
    // layer count of 0 counts as 1.
    double bytes = vk_texel_bytes(img->format) * img->width * img->height *
                   std::max(img->depth, 1u) * std::max(img->layers, 1u);
    // Each level has about a quarter of the texels of the one before, and 1 + 1/4 + 1/16 and so on
    // approaches 4/3. A 256x256 image at 4 bytes goes from 262144 to about 349525 bytes, however
    // many levels it has.
    if (img->levels > 1)
        bytes = bytes * 4 / 3;
    plat_mutex_lock(&cap_lock);
    ncalls++;
    if (grow(&texs, ntexs, &captexs, 4096))
        texs[ntexs++] = {img, bytes, img->gpu_owned ? 1 : 0};
    plat_mutex_unlock(&cap_lock);
}

// Resets only the counts, keeping the arrays and their capacities for reuse. The caller must hold
// cap_lock.
static void empty_locked(void)
{
    nranges = 0;
    ncalls = 0;
    ntexs = 0;
}

static void report_locked(uint64_t frame)
{
    // Ordering by start lets one pass merge everything: [0,100), [50,150), [150,200) and [300,400)
    // become two ranges, 300 bytes in all, the largest 200.
    std::sort(ranges, ranges + nranges,
              [](const CapRange &a, const CapRange &b) { return a.lo < b.lo; });
    uint64_t merged = 0, unique = 0, largest = 0;
    for (size_t i = 0; i < nranges;) {
        const uint64_t lo = ranges[i].lo;
        uint64_t hi = ranges[i].hi;
        // Since hi is exclusive, <= also joins ranges that merely touch.
        for (i++; i < nranges && ranges[i].lo <= hi; i++)
            hi = std::max(hi, ranges[i].hi);
        merged++;
        unique += hi - lo;
        largest = std::max(largest, hi - lo);
    }
    rt_log("capture: frame %llu read %llu guest ranges in %llu resolve calls: %llu unique ranges, "
           "%.1f MiB unique, largest %.1f MiB",
           (unsigned long long)frame, (unsigned long long)nranges, (unsigned long long)ncalls,
           (unsigned long long)merged, unique / 1048576.0, largest / 1048576.0);

    // Brings repeated uses of an image together, so comparing with the previous entry is enough to
    // count each image once.
    std::sort(texs, texs + ntexs, [](const CapTex &a, const CapTex &b) { return a.img < b.img; });
    uint64_t ngpu = 0, nguest = 0;
    double gpu_bytes = 0, guest_bytes = 0;
    for (size_t i = 0; i < ntexs; i++) {
        if (i && texs[i].img == texs[i - 1].img)
            continue;
        if (texs[i].gpu) {
            ngpu++;
            gpu_bytes += texs[i].bytes;
        } else {
            nguest++;
            guest_bytes += texs[i].bytes;
        }
    }
    rt_log("capture: frame %llu samples %llu GPU-written textures (%.1f MiB) and %llu guest "
           "textures (%.1f MiB)",
           (unsigned long long)frame, (unsigned long long)ngpu, gpu_bytes / 1048576.0,
           (unsigned long long)nguest, guest_bytes / 1048576.0);
}

void vk_capture_frame(uint64_t presented)
{
    if (!target_read) {
        target_read = 1;
        const char *v = cfg_get("ZYQ_CAPTURE");
        // An unset key, 0 or text without a leading number gives 0, which disables capture.
        target = v ? strtoull(v, NULL, 10) : 0;
    }
    if (!target)
        return;
    // With ZYQ_CAPTURE=100, the call with 99 starts recording and the call with 100 reports. The
    // arrays are emptied before the flag goes up, so nothing noted earlier is counted.
    if (presented + 1 == target) {
        plat_mutex_lock(&cap_lock);
        empty_locked();
        plat_mutex_unlock(&cap_lock);
        vk_capture_on = 1;
    } else if (presented == target && vk_capture_on) {
        // Lowered before the lock is taken, so that new work stops being recorded while the report
        // sorts the arrays.
        vk_capture_on = 0;
        plat_mutex_lock(&cap_lock);
        report_locked(presented);
        empty_locked();
        plat_mutex_unlock(&cap_lock);
    }
}
