// The FSR 3 module's shared state (runtime/vk_fsr3*.cpp): the scene hooks and the frame record,
// the resolve replacement with its own compute passes, the upscaler provider and its status, and
// the probe. Everything here runs on the replaying thread unless a comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"

// The upscaler provider: AMD's loader library, its older library, or the built-in effects.
enum { API_NONE = 0, API_LOADER = 1, API_LEGACY = 2, API_BUILTIN = 3 };

// The five entry points of AMD's FidelityFX API library (their signatures are the library's).
typedef uint32_t (*FfxCreateFn)(void **context, void *desc, const void *alloc);
typedef uint32_t (*FfxDestroyFn)(void **context, const void *alloc);
typedef uint32_t (*FfxDispatchFn)(void **context, const void *desc);
typedef uint32_t (*FfxQueryFn)(void **context, void *desc);
typedef uint32_t (*FfxConfigureFn)(void **context, const void *desc);

// The device record handed to the library.
typedef struct FsrLibDevice {
    VkDevice device;
    VkPhysicalDevice physical;
    PFN_vkGetDeviceProcAddr lookup;
} FsrLibDevice;

typedef struct Lib {
    int api;
    FfxCreateFn create;
    FfxDestroyFn destroy;
    FfxDispatchFn dispatch;
    FfxQueryFn query;         // may be null
    FfxConfigureFn configure; // may be null
    FsrLibDevice dev;
} Lib;

// Image kinds of the module: the upscaler's colour input, depth and motion written by the
// preparation pass, and the output; all but the colour image exist once per parity.
enum { IMG_COLOUR = 0, IMG_DEPTH = 1, IMG_MOTION = 2, IMG_OUT = 3, IMG_N = 4 };

// Recognition of the game's scene, tone-map and stretch passes.
enum { STAGE_NONE = 0, STAGE_RESOLVED = 1, STAGE_TONED = 2 };

// Skip messages already logged (FsrState.warned).
enum { WARN_UNIFORMS = 1, WARN_OUTPUT = 2, WARN_IMAGES = 4 };

typedef struct FsrState {
    int tried;
    int ok;
    Lib l;
    void *ctx; // the library's context, or null
    int builtin_ctx;
    char version[64];
    char pinned[8];
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline prep, alpha;
    VkSampler sampler;
    VkImage img[IMG_N][2];
    VmaAllocation alloc[IMG_N][2];
    VkImageView view[IMG_N][2];
    int par;
    uint32_t w, h;
    uint32_t ow, oh;
    uint64_t last_frame;
    uint64_t last_ns;
    uint32_t warned;
    int logged;
    int stage;
    int misses;
    VkImageView in[2]; // the game's depth (0) and motion (1) textures in the current scene pass
    VkImage scene;
    uint64_t scene_addr;
    VkImage tone;
    uint64_t tone_addr;
    uint32_t rw, rh;
    float jitter[2];
    float to_pixels[2];
    float near_z, far_z, fov;
} FsrState;

// The bypass copy of the game-TAA-off path.
typedef struct FsrUnfiltered {
    VkImage image;
    uint32_t w, h;
} FsrUnfiltered;

extern FsrState F;
extern VkFsrFrame FR;       // written by the last upscale
extern VkFsrFrame FR_shown; // published by the present thread
extern uint32_t images_gen; // atomic: bumped whenever images or contexts are rebuilt or freed
extern int scene_aa_off;
extern FsrUnfiltered unfiltered;

// Setup, images and the upscale (runtime/vk_fsr3_resolve.cpp).
int fsr3_init(VkCtx *c);
int fsr3_ensure_input(VkCtx *c, uint32_t w, uint32_t h);
int fsr3_ensure_output(VkCtx *c, uint32_t w, uint32_t h);
int fsr3_dispatch_upscale(VkCommandBuffer cb, int reset, float ms);
int fsr3_make_image(VkCtx *c, int kind, int parity, uint32_t w, uint32_t h);
void fsr3_free_all(VkCtx *c);
// Clears FR's valid and fresh flags and bumps images_gen.
void fsr3_images_changed(void);
// The module's own compute passes at the current parity: the preparation pass of the upscaler's
// depth and motion (to the general layout before it, shader-read-only after prep_done) and the
// alpha pass over the output.
void fsr3_record_prep(VkCommandBuffer cb);
void fsr3_record_prep_done(VkCommandBuffer cb);
void fsr3_record_alpha(VkCommandBuffer cb);

// The scene hooks' arithmetic (runtime/vk_fsr3.cpp): the radical inverse of index in base; the
// texture LOD bias of a rw-to-ow upscale for the ZYQ_FSR_MIP_BIAS value key; the jitter patch's
// control word for the coming frame (live: a fresh upscaled scene exists).
float fsr3_halton(uint32_t index, uint32_t base);
float fsr3_lod_bias(uint32_t rw, uint32_t ow, int key);
uint64_t fsr3_jitter_control(uint32_t rw, uint32_t ow, int live);

// The probe's read-back (runtime/vk_fsr3_probe.cpp): a half-precision value (infinity and NaN
// read as 1 with their sign); the means of red, green and blue over n pixels of four halves and
// the worst deviation from the flat colour 0.25, 0.5, 0.75 with the last pixel at which it rose.
float fsr3_half_value(uint16_t h);
void fsr3_flat_compare(const uint16_t *px, size_t n, double mean[3], float *worst, long *at);

// The provider, contexts and status (runtime/vk_fsr3_lib.cpp). ffx_lock is taken by the callers
// of load_library and make_context.
int fsr3_load_library(VkCtx *c, Lib *lib);
int fsr3_make_context(uint32_t w, uint32_t h, const char *want);
int fsr3_pick_version(Lib *lib, int major, uint64_t *id);
int fsr3_check_context(Lib *lib, int major);
void fsr3_check_main(VkCtx *c);
int fsr3_check_done(void);
// The menu's check results and stage (written by the check body, read after CHECK_DONE).
enum { CHECK_NONE = 0, CHECK_RUNS = 1, CHECK_DONE = 2 };
extern int check_up, check_four, check_fg;
void fsr3_check_reset(void); // joins a started check thread and returns to CHECK_NONE
// FSR 3 failed and turned itself off (went_off); FSR 4 is known not to run.
void fsr3_went_off(void);
void fsr3_no_version4(void);
// An upscale of this version was recorded now (under status_lock).
void fsr3_status_recorded(const char *version);
// Zeroes the status of the last upscale (release).
void fsr3_status_clear(void);
// The device can blit to R8G8B8A8_UNORM in optimal tiling and push descriptors.
int fsr3_device_fits(VkCtx *c);
