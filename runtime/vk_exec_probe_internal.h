// What the parts of the replay path probe share (runtime/vk_exec_probe and the
// runtime/vk_exec_probe_* files that hold its parts): the guest heap, the tally and its failure
// macro, pool and texture records, op-stream writing, submit-and-wait and texel read-back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/gfx.h"
#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"
#include "runtime/probe_check.h"

enum : uint64_t {
    VKP_MIB = 1ull << 20,
    VKP_SHORT_WAIT_NS = 5000000000ull, // transfers, clears and the sync part
    VKP_LONG_WAIT_NS = 20000000000ull, // every part that draws or dispatches
};

enum {
    VKP_W = 256,
    VKP_H = 144,
    VKP_PITCH = VKP_W * 4,
    VKP_PICTURE_BYTES = VKP_W * VKP_H * 4,
    VKP_CLEARED_TEXEL = (int)0xFF996633, // (0.2, 0.4, 0.6, 1.0) read back from RGBA8
};

// The tally of the run's checks and the base of the probe's 32 MiB guest heap.
extern ProbeTally vkp_tally;
extern uint64_t vkp_heap;

// A failed check prints its line and fails the part it belongs to.
#define VKP_REQUIRE(cond, ...)                                                                     \
    do {                                                                                           \
        if (!probe_check(&vkp_tally, (cond), "probe-vkexec: FAILED: " __VA_ARGS__))                \
            return 1;                                                                              \
    } while (0)

static inline const GfxBackend *vkp_be(void)
{
    return &gfx_vulkan_backend;
}

// A CPU-visible pool record (CPU uncached, GPU cached) over guest memory at..at + size.
pool_t vkp_cpu_pool(uint64_t at, uint64_t size);
// A 256 x 144 2D texture record of the format at off in the pool, serial off + 100.
void vkp_init_tex(tex_t *t, const pool_t *pool, uint64_t off, int format);
// The same record of another size (and flags) with its layout made again.
void vkp_resize_tex(tex_t *t, uint32_t width, uint32_t height, int flags);
// A 64 x 64 RGBA8 texture at off in the pool with the given serial.
void vkp_xf_tex(tex_t *t, const pool_t *pool, uint64_t off, uint64_t serial);

// Op records appended to a fixed stream buffer; a record that would not fit marks the stream
// overflowed and is dropped.
typedef struct VkpStream {
    uint8_t *at, *end;
    int overflow;
} VkpStream;

VkpStream vkp_stream(uint8_t *buf, size_t size);
void vkp_put(VkpStream *s, uint32_t op, const void *payload, size_t bytes);

template <typename P>
static inline void vkp_put(VkpStream *s, uint32_t op, const P &payload)
{
    vkp_put(s, op, &payload, sizeof payload);
}

// A buffer-texture copy of region {0, 0, 0, width, height, 1} of the whole texture, no view,
// copy flags 0: COPY_B2T from the buffer, or COPY_T2B into it.
p_copy_b2t vkp_copy_b2t(uint64_t buffer, const tex_t *t, int width, int height);

// Submits one stream and waits for its fence; 0 when the wait timed out.
int vkp_submit_wait(const uint8_t *stream, uint64_t timeout_ns);
// The whole of a 256 x 144 four-byte texture into dst (VKP_PICTURE_BYTES).
void vkp_read_back(const tex_t *t, uint8_t *dst);
// Texel (x, y) of a picture read back at VKP_PITCH.
uint32_t vkp_texel(const uint8_t *px, int x, int y);

// --- the parts of runtime/vk_exec_probe_* ------------------------------------------------------
// Each part returns 0 when it passed; a summary function prints the part's line of a run that
// passed.

// Transfers, clears, events and counter reports (vk_exec_probe_xfer).
int vkp_test_xfer(void);
void vkp_xfer_summary(void);

// Textures over one guest range (vk_exec_probe_alias).
int vkp_test_alias(void);
int vkp_test_stale_copy(void);
