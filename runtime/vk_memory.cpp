// Guest memory on Vulkan: the memory class of the device, the memory mode that decides how
// CPU-visible guest pools reach the GPU, the VRAM budget, and the teardown of the whole memory
// module, whose other parts live in the vk_memory_ files beside this one.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_memory_internal.h"

enum : uint64_t { GIB = 1ull << 30 };
// Bounds the budgets array that vk_mem_vram_sum reads. vk_mem_vram passes one of
// VK_MAX_MEMORY_HEAPS entries, which Vulkan defines as 16 too.
enum { BUDGET_HEAPS = 16 };
// Below this much system memory an integrated GPU's pools are not mirrored.
static const double MIRROR_SYSTEM_MB = 11000;

// The memory mode, decided once when the device comes up.
int vk_mirror_on; // mirror mode, also in verify mode
// The 2 and the 60 match the defaults that vk_mem_class_log gives count_setting for gap and
// freeze_idle, so change them in both places.
VkMemMode vk_mem_mode = {0, 0, 0, 2, 1, 1, 60};

// The values index the name tables in choose_mode and log_mode, so the order here and there must
// stay the same.
enum { MODE_IMPORT = 0, MODE_MIRROR = 1, MODE_VERIFY = 2 };

// --- memory class ------------------------------------------------------------------------------

VkMemClass vk_mem_class(const VkPhysicalDeviceProperties *p,
                        const VkPhysicalDeviceMemoryProperties *m)
{
    // The size test is per heap, not on the sum: two device-local heaps of 512 MiB leave big_local
    // at 0. Any heap without the device-local flag sets host, whatever its size.
    int big_local = 0, host = 0;
    for (uint32_t h = 0; h < m->memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; h++) {
        int local = (m->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        big_local |= local && m->memoryHeaps[h].size >= GIB;
        host |= !local;
    }
    switch (p->deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        // A device that reports itself discrete still needs both kinds of heap to get the class: 8
        // GiB device-local beside 16 GiB of host memory is "discrete", while the 8 GiB heap alone
        // is "uma".
        if (big_local && host)
            return {"discrete", "device-local heap separate from host memory"};
        // At least one of the two conditions failed here, so when big_local is set it was host
        // that was missing, and the first reason holds.
        return {"uma",
                big_local ? "every heap is device-local" : "no device-local heap of 1 GiB or more"};
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return {"uma", "integrated gpu"};
    default:
        return {"uma", "not a discrete gpu"};
    }
}

void vk_mem_line_add(VkMemLine *l, const char *fmt, ...)
{
    // Once only the terminator still fits, further text is dropped, so callers can keep appending
    // without checking for space.
    if (l->len + 1 >= sizeof l->text)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(l->text + l->len, sizeof l->text - l->len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, so a cut text advances len only
    // by what was stored. With 100 bytes left and n = 150, len grows by 99 and points at the
    // terminator.
    if (n > 0)
        l->len += (size_t)n < sizeof l->text - l->len ? (size_t)n : sizeof l->text - l->len - 1;
}

static const char *type_name(VkPhysicalDeviceType t)
{
    static const char *const names[] = {"other", "integrated", "discrete", "virtual", "cpu"};
    // The cast turns a negative value into a large one, so a single comparison covers both ends.
    // The table follows the numeric order of VkPhysicalDeviceType, 0 to 4.
    return (unsigned)t < 5 ? names[t] : "unknown";
}

static void log_class(const VkPhysicalDeviceProperties *p,
                      const VkPhysicalDeviceMemoryProperties *m, VkMemClass cls)
{
    VkMemLine l = {};
    vk_mem_line_add(&l, "mem: class %s (%s; device type %d %s, %s)", cls.name, cls.reason,
                    (int)p->deviceType, type_name(p->deviceType), p->deviceName);
    for (uint32_t h = 0; h < m->memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; h++) {
        VkMemoryHeapFlags f = m->memoryHeaps[h].flags;
        vk_mem_line_add(&l, "; heap %u %.0f MiB flags %#x%s%s", h,
                        (double)m->memoryHeaps[h].size / (1 << 20), f,
                        f & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT ? " DEVICE_LOCAL" : "",
                        f & VK_MEMORY_HEAP_MULTI_INSTANCE_BIT ? " MULTI_INSTANCE" : "");
    }
    rt_log("%s", l.text);
    VkMemLine t = {};
    vk_mem_line_add(&t, "mem: types");
    for (uint32_t i = 0; i < m->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        VkMemoryPropertyFlags f = m->memoryTypes[i].propertyFlags;
        vk_mem_line_add(&t, "; %u heap %u flags %#x%s%s%s%s%s", i, m->memoryTypes[i].heapIndex, f,
                        f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT ? " DEVICE_LOCAL" : "",
                        f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT ? " HOST_VISIBLE" : "",
                        f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT ? " HOST_COHERENT" : "",
                        f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT ? " HOST_CACHED" : "",
                        f & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT ? " LAZY" : "");
    }
    rt_log("%s", t.text);
}

// --- memory mode -------------------------------------------------------------------------------

// Shadow storage is on unless ZYQ_SHADOW=0 turns it off, which needs host import.
static void choose_shadow(int host_import)
{
    const char *v = cfg_get("ZYQ_SHADOW");
    vk_mem_mode.shadow = 1;
    if (v && strcmp(v, "0") == 0) {
        // With shadow storage off, CPU-visible pools have to be imported host memory, so without
        // that ability the setting is refused and shadow stays 1.
        if (host_import)
            vk_mem_mode.shadow = 0;
        else
            rt_log("mem: ZYQ_SHADOW=0 ignored: the device cannot import host memory");
    }
}

// The automatic mode and its label (in label, cap bytes).
static int automatic_mode(VkMemClass cls, char *label, size_t cap)
{
    // The class is recognised by its name, so this string must match the one vk_mem_class returns.
    if (strcmp(cls.name, "discrete") == 0) {
        snprintf(label, cap, "auto, discrete gpu");
        return MODE_MIRROR;
    }
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    // Total memory counts only when shadow storage is off; with it on, a uma device gets import
    // mode however much memory it has. The figure is in MiB: 16384 passes the limit of 11000 and
    // is logged as 16.0 GiB.
    if (!vk_mem_mode.shadow && total >= MIRROR_SYSTEM_MB) {
        snprintf(label, cap, "auto, uma with %.1f GiB of system memory", total / 1024);
        return MODE_MIRROR;
    }
    snprintf(label, cap, "auto, uma with shadow storage");
    return MODE_IMPORT;
}

static int choose_mode(VkMemClass cls, char *label, size_t cap)
{
    // The automatic choice is made first even if a mode is forced, because it also fills label,
    // which must be valid on the unset, "auto" and unrecognised paths. A forced mode then
    // overwrites it.
    int mode = automatic_mode(cls, label, cap);
    const char *v = cfg_value("ZYQ_MEMORY");
    static const char *const forced[] = {"import", "mirror", "verify"};
    if (!v || strcmp(v, "auto") == 0)
        return mode;
    for (int m = MODE_IMPORT; m <= MODE_VERIFY; m++)
        if (strcmp(v, forced[m]) == 0) {
            snprintf(label, cap, "ZYQ_MEMORY=%s", v);
            return m;
        }
    rt_log("mem: ZYQ_MEMORY=%s is not import, mirror, verify or auto: auto", v);
    return mode;
}

// A decimal count setting; negative values count as 0, unset or unreadable ones as def.
static int count_setting(const char *key, int def)
{
    int v;
    if (!cfg_parse_int(cfg_get(key), &v))
        return def;
    return v < 0 ? 0 : v;
}

// Capture needs shadow storage on and mirrors off. It reads vk_mirror_on and vk_mem_mode.shadow,
// so both must be settled before the call.
static void choose_shadow_capture(const char *label)
{
    const char *v = cfg_get("ZYQ_SHADOW_CAPTURE");
    vk_mem_mode.shadow_cap = 0;
    if (!vk_mem_mode.shadow || !v || strcmp(v, "0") == 0)
        return;
    if (vk_mirror_on)
        rt_log("mem: ZYQ_SHADOW_CAPTURE is off with VRAM mirrors (%s): the shadows keep their "
               "per-part sync",
               label);
    else
        vk_mem_mode.shadow_cap = 1;
}

static void log_mode(int mode, const char *label, int host_import)
{
    if (vk_mem_mode.shadow) {
        // Missing host import is named first, since it forces shadow storage on whatever
        // ZYQ_SHADOW says. If neither applies, shadow is on by default and no reason is printed.
        const char *why = !host_import            ? " (no VK_EXT_external_memory_host)"
                          : cfg_get("ZYQ_SHADOW") ? " (ZYQ_SHADOW)"
                                                  : "";
        rt_log("mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, "
               "not imports%s; %s",
               why,
               vk_mem_mode.shadow_cap
                   ? "the CPU's writes are captured in the submit call (ZYQ_SHADOW_CAPTURE)"
                   : "the CPU's writes are copied in before each part");
    }
    static const char *const names[] = {"import", "mirror", "verify"};
    rt_log("mem: mode %s (%s): %s", names[mode], label,
           vk_mirror_on ? "pools used as buffers get a device-local mirror"
                        : "every CPU-visible pool is imported host memory");
}

void vk_mem_class_log(const VkPhysicalDeviceProperties *p,
                      const VkPhysicalDeviceMemoryProperties *m, int host_import)
{
    VkMemClass cls = vk_mem_class(p, m);
    log_class(p, m, cls);
    // The order of these steps matters: automatic_mode reads the shadow flag set here, and
    // choose_shadow_capture reads vk_mirror_on, which comes from the mode. log_mode goes last as
    // it reports all of them.
    choose_shadow(host_import);
    char label[96];
    int mode = choose_mode(cls, label, sizeof label);
    // Verify counts as mirroring, so code that only asks for mirrors tests this flag, and
    // vk_mem_mode.verify tells the two modes apart.
    vk_mirror_on = mode != MODE_IMPORT;
    vk_mem_mode.verify = mode == MODE_VERIFY;
    vk_mem_mode.gap = count_setting("ZYQ_MIRROR_GAP", 2);
    vk_mem_mode.stage = rt_knob("MIRROR_STAGE", "1") == 1;
    vk_mem_mode.lazy = rt_knob("MIRROR_LAZY", "1") == 1;
    vk_mem_mode.freeze_idle = count_setting("ZYQ_FREEZE_IDLE", 60);
    choose_shadow_capture(label);
    log_mode(mode, label, host_import);
}

// --- VRAM budget -------------------------------------------------------------------------------

int vk_mem_vram_sum(const VkPhysicalDeviceMemoryProperties *m, const VmaBudget *budgets, int exact,
                    uint64_t held, uint64_t *used, uint64_t *budget)
{
    *used = *budget = 0;
    // With exact set, usage and budget are the driver's figures. Otherwise the allocator's own
    // block bytes stand against the full heap size, so memory used by other processes is not seen.
    for (uint32_t h = 0; h < m->memoryHeapCount && h < BUDGET_HEAPS; h++) {
        if (!(m->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
            continue;
        *used += exact ? budgets[h].usage : budgets[h].statistics.blockBytes;
        *budget += exact ? budgets[h].budget : m->memoryHeaps[h].size;
    }
    // The memory held back by ZYQ_VRAM_LIMIT is in the driver's usage and budget alike.
    if (exact && held && held < *budget && held <= *used) {
        *used -= held;
        *budget -= held;
    }
    // Zero means there is no budget to compare with, as when no heap is device-local. Taking off
    // held memory cannot cause that, since held must be below the budget: 8 GiB with 2 GiB held
    // leaves 6.
    return *budget != 0;
}

int vk_mem_vram(uint64_t *used, uint64_t *budget, int *exact)
{
    *used = *budget = 0;
    *exact = 0;
    // Without a device the outputs stay at the zeros stored above, so the caller can read them
    // even when the result is 0.
    VkCtx *c = vk_ctx();
    if (!c)
        return 0;
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, budgets);
    *exact = c->has_memory_budget;
    return vk_mem_vram_sum(&c->mem_props, budgets, *exact, c->vram_held, used, budget);
}

// --- flag names --------------------------------------------------------------------------------

const char *vk_mem_flag_names(uint32_t flags, char *buf, size_t cap)
{
    // Entry i names bit i, so the order is part of the meaning. Bits from 10 up have no name and
    // are left out.
    static const char *const names[] = {
        "CPU_NO_ACCESS", "CPU_UNCACHED", "CPU_CACHED",   "GPU_NO_ACCESS", "GPU_UNCACHED",
        "GPU_CACHED",    "SHADER_CODE",  "COMPRESSIBLE", "PHYSICAL",      "VIRTUAL"};
    size_t len = 0;
    // Written before any size check, so cap must be at least 1. It also leaves a valid string to
    // append to.
    buf[0] = 0;
    for (int i = 0; i < 10; i++) {
        if (!(flags & (1u << i)))
            continue;
        // The separator depends on len, so it appears only between names: flags 0x5 give
        // "CPU_NO_ACCESS|CPU_CACHED".
        int n = snprintf(buf + len, cap - len, "%s%s", len ? "|" : "", names[i]);
        if (n < 0 || (size_t)n >= cap - len)
            break;
        len += (size_t)n;
    }
    if (!len)
        snprintf(buf, cap, "none");
    return buf;
}

// --- teardown ----------------------------------------------------------------------------------

void vk_mem_shutdown(void)
{
    VkCtx *c = vk_ctx();
    if (c) {
        // Flushed before the idle wait, so that whatever this submits is waited for as well.
        vk_upload_flush(1);
        // Vulkan requires that no other thread uses the device's queues during vkDeviceWaitIdle,
        // hence the queue lock around it.
        vk_queue_lock();
        // A lost device is told; the teardown goes on, as nothing runs on the device any more.
        vk_device_fault_report(vkDeviceWaitIdle(c->device));
        vk_queue_unlock();
    }
    // From here on the steps run even if there is no device context. With one, they rely on the
    // wait above, so none of them may move before it.
    vk_texture_shutdown();
    vk_mem_upload_shutdown();
    // What waits for a timeline value no longer waits: the device is idle.
    vk_mem_jobs_shutdown();
    vk_mem_mirror_shutdown();
    vk_mem_shadow_shutdown();
    vk_mem_capture_shutdown();
    vk_mem_pools_shutdown();
    vk_mem_pages_shutdown();
}
