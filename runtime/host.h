// Process-wide services of the runtime program: the process configuration, the log sink and
// trace bits, the guest tick clock, and the records of the override and observer tables.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/cpu.h"

// --- process configuration ----------------------------------------------------------------------

typedef struct RtConfig {
    const char *exefs;   // folder of the game's executable file system (holds "main.npdm")
    const char *romfs;   // folder holding "romfs.bin"
    const char *profile; // profile folder: save data, settings, caches, captures
    int boot;            // 1 when the run is bounded by --seconds or started with --boot
    double seconds;      // run length; 0 = unbounded
    const char *shot;    // PNG path from --shot, or NULL
    const char *gpu;     // ZYQ_GPU: NULL (Vulkan), "null" or "vulkan"
} RtConfig;

const RtConfig *rt_config(void);

// The SHA-256 digest of n bytes.
void rt_sha256(const void *data, size_t n, uint8_t out[32]);

// --- processor level ---------------------------------------------------------------------------

// The x86-64 micro-architecture level the program is built for: 3.
extern const int rt_cpu_level_v3;

// What the level check reads of the processor: the highest standard and extended CPUID leaves,
// leaf 1 ECX, leaf 7 EBX, leaf 0x80000001 ECX and XCR0 (0 when XGETBV is not available).
typedef struct CpuFeatures {
    uint32_t max_std;
    uint32_t max_ext;
    uint32_t ecx1;
    uint32_t ebx7;
    uint32_t ecx_ext;
    uint32_t xcr0;
} CpuFeatures;

// The start-up self-test (--selftest): one report on standard output; 1 when a check failed.
int selftest(void);
// The NVN probe (--probe-nvn, runtime/nvn_probe): the NVN entries on the null back end, the
// procedure table and two child runs; 0 when every check holds, else 1.
int probe_nvn(void);
// The texture layout probe (--probe-nvn-tex, runtime/nvn_tex_probe): fixed layouts checked up
// to the first mismatch; 0 when all of them hold, else 1.
int probe_nvn_tex(void);
// The graphics object size probe (--probe-gfx-abi, runtime/gfx_abi_probe): host records against
// the game's objects, and the guest memory's write watch, freeze and thaw; 0 when every check
// holds, else 1.
int probe_gfx_abi(void);
// The ASTC probe (--probe-astc, runtime/astc_probe): the compute decoder against the CPU decoder
// for every footprint, then both timed; 0 when every texel matched and the validation layer
// reported no error, else 1.
int probe_astc(void);
// The configuration store probe (--probe-cfg, runtime/cfg_probe): the store's layers, file
// syntax, saves, resets and defaults, and the binding map's conversions; "FAIL cfg: " lines on
// standard error, 0 when every check holds, else 1.
int probe_cfg(void);
// The mods probe (--probe-mods, runtime/mods_probe): the mods store against trees of mod folders
// it builds beside the executable; "FAIL mods: " lines on standard error, 0 when every check
// holds, else 1.
int probe_mods(void);
// The kernel probe (--probe-kernel, runtime/kern_probe): the host platform's threads and sleeps,
// then, as the guest main thread, the kernel's threads, locks, condition keys, address arbiter,
// events and thread and process exit through supervisor calls; "  FAIL: " lines on standard
// output, 0 when every check holds, else 1.
int probe_kernel(void);
// The shader service probe (--probe-shader, runtime/gfx_shader_probe): census shaders through
// the shader manager three times and raw lines to its translator; 0 when every check holds,
// else 1.
int probe_shader(void);
// The Vulkan device probe (--probe-vkdevice, runtime/vk_device): the device's self-test and
// description; 0 when it works and the validation layer reported no error, else 1.
int probe_vkdevice(void);

// The x86-64 level (1, 2 or 3) of those features, and of this processor.
int cpu_level_of(const CpuFeatures *f);
int cpu_level_host(void);

// --- guest address-space layout ----------------------------------------------------------------

typedef struct RtRange {
    uint64_t base;
    uint64_t size;
} RtRange;

// The guest regions as the runtime core lays them out (mem_layout).
typedef struct RtGuestLayout {
    RtRange aslr;   // the whole guest address space
    RtRange stack;  // where stacks are mapped (MapMemory destinations)
    RtRange heap;   // the heap, grown and shrunk in 2 MiB steps
    RtRange alias;  // where physical memory is mapped
    RtRange kernel; // guest-reachable kernel memory
    RtRange hostfn; // the host-function window
    uint64_t pool;  // bytes of memory that the heap and mapped physical memory draw from
} RtGuestLayout;

// --- override and observer records -------------------------------------------------------------

typedef struct RtHostEntry {
    const char *name; // mangled guest symbol; NULL entries are skipped
    GuestFn fn;
    int game; // the game build the entry applies to; 0 for any
} RtHostEntry;

// Places a record in the link-time section of overrides or observers. The records must survive
// linking even though nothing refers to them by name: the registry walks the section.
#define RT_HOST_RECORD(sect, ident, sym, fn, game)                                                 \
    __attribute__((used, retain, section(sect), aligned(8))) static const RtHostEntry ident = {    \
        sym, fn, game}
#define RT_OVERRIDE(ident, name, fn, game) RT_HOST_RECORD("zyq_ovr", ident, name, fn, game)
#define RT_OBSERVER(ident, name, fn, game) RT_HOST_RECORD("zyq_obs", ident, name, fn, game)
// Places a table of records, in its order, in one of the sections: RT_OVERRIDE_TABLE(name) = {...};
#define RT_HOST_TABLE(sect, ident)                                                                 \
    __attribute__((used, retain, section(sect), aligned(8))) static const RtHostEntry ident[]
#define RT_OVERRIDE_TABLE(ident) RT_HOST_TABLE("zyq_ovr", ident)
#define RT_OBSERVER_TABLE(ident) RT_HOST_TABLE("zyq_obs", ident)

extern "C" const RtHostEntry __start_zyq_ovr[], __stop_zyq_ovr[];
extern "C" const RtHostEntry __start_zyq_obs[], __stop_zyq_obs[];

// --- logging -----------------------------------------------------------------------------------

// One line with the prefix "[host] " and a newline; cut to 2047 bytes in all.
void rt_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text as it is, at most 2047 bytes.
void rt_logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_vlogf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Bytes as they are: standard error, and the log file or the early buffer.
void rt_log_raw(const char *data, size_t n);
// The log file's path while it is open, else NULL.
const char *rt_log_path(void);
// Opens and rotates "logs/zyq.log" beside the executable; called once by main.
void rt_log_open(void);

// --- trace bits --------------------------------------------------------------------------------

enum {
    RT_TRACE_SVC = 1,
    RT_TRACE_HOSTCALL = 2,
    RT_TRACE_IPC = 4,
    RT_TRACE_FS = 8,
    RT_TRACE_GFX = 16,
    RT_TRACE_PERF = 32,
    RT_TRACE_SCHED = 64,
    RT_TRACE_AUDIO = 128,
    RT_TRACE_PRESENT = 256,
};

extern uint32_t rt_trace;

// ORs the bits of a comma list of trace names into rt_trace; unknown items are logged.
void rt_trace_parse(const char *list);

// --- guest clock -------------------------------------------------------------------------------

// The console's system tick count at 19.2 MHz.
uint64_t rt_ticks(void);

// --- crash report ------------------------------------------------------------------------------

enum { RT_CRASH_STATUS = 71 };

// Builds the host-to-guest function table of the linked modules and installs the crash report;
// called once by main, after the modules are linked.
void rt_crash_install(void);
enum { RT_GUEST_FRAMES_MAX = 32 };

// Fills ret with up to max return addresses of the guest's frame-pointer chain from frame (the
// guest's x29) and returns how many. A frame is {next frame, return address}; the chain is the
// game's data and may be garbage, so frames are read through reads that fail instead of
// faulting, and a frame is taken only while it lies 8-byte aligned in [0x10000, 2^39). The walk
// stops at an unreadable frame and after a frame whose next one is not above it or lies 64 MiB or
// more beyond it. Safe in a signal handler.
int rt_guest_frames(uint64_t frame, uint64_t *ret, int max);
// A guest BRK instruction and an undefined guest instruction: log the guest frames and end the
// process as a fatal error.
[[noreturn]] void rt_brk(Cpu *cpu, uint32_t imm, uint64_t pc);
[[noreturn]] void rt_udf(Cpu *cpu, uint64_t pc);
