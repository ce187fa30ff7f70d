// The functions that run the modes of the runtime program, each the whole mode: main's mode table
// (runtime/main/modes.cpp) calls them, and each answers the exit status. Each is defined by the
// unit named with it.
#pragma once

// The start-up self-test (--selftest, runtime/main/selftest.cpp): one report on standard output;
// 1 when a check failed.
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
// The services probe (--probe-services, runtime/ov_probe): the override cases against the game's
// imports and the registry, each case called as the game calls it from the guest main thread,
// and child runs of the program for a restart, a fresh process and named fatal ends; "  FAIL: "
// lines on standard output, 0 when every check holds, else 1.
int probe_services(void);
// The shader service probe (--probe-shader, runtime/gfx_shader_probe): census shaders through
// the shader manager three times and raw lines to its translator; 0 when every check holds,
// else 1.
int probe_shader(void);
// The Vulkan device probe (--probe-vkdevice, runtime/vk_device): the device's self-test and
// description; 0 when it works and the validation layer reported no error, else 1.
int probe_vkdevice(void);
// The window probe (--probe-window, runtime/gfx_window_probe): presents known pictures and reads
// them back, then the focus, cursor capture, resize and vsync rate checks; stops at the first
// failure with its "probe-window: FAILED (...)" line; 0 when every check held and the validation
// layer reported nothing, else 1.
int probe_window(void);
// The file-system probe (--probe-fs, runtime/fs_probe): the overrides called as the game calls
// them, against the RomFS image and in a throw-away profile; 0 when every check holds, else 1.
int probe_fs(void);
// The movie probe (--probe-movie, runtime/movie_probe): decodes the smallest movie of the RomFS
// image through the decoder's entries; 0 when every check held or there was nothing to check,
// else 1.
int probe_movie(void);
// The ASTC probe (--probe-astc, runtime/astc_probe): the compute decoder against the CPU decoder
// for every footprint, then both timed; 0 when every texel matched and the validation layer
// reported no error, else 1.
int probe_astc(void);
// The Vulkan memory and texture probe (--probe-vkmem, runtime/tex_probe): block-linear swizzling,
// box texel access and ASTC decoding against references, then the format table, guest pools on
// Vulkan buffers, write tracking, virtual pools, file reads into watched memory and the texture
// registry on the device; 0 when every check holds and the validation layer reported no error,
// else 1.
int probe_vkmem(void);
// The replay path probe (--probe-vkexec, runtime/vk_exec_probe): op streams written by hand go
// through the Vulkan back end and what the GPU wrote is compared with computed values; the first
// failing part prints its "probe-vkexec: FAILED: " line and a line naming the part, and skips the
// rest; 0 when every part passed and the validation layer reported no error, else 1.
int probe_vkexec(void);
// The FSR probe (--probe-fsr, runtime/vk_fsr3_probe): the menu's check, the built-in effects'
// creation under injected failures, and two flat frames upscaled and compared; "probe-fsr: "
// lines on standard output, 0 when every check passed or no upscaler is available here, else 1.
int probe_fsr(void);
