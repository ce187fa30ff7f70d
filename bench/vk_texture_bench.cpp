// Texture uploads on the Vulkan device (the test environment's lavapipe, or any device): a
// 4096 x 4096 block-linear RGBA8 texture whose storage the CPU rewrote is de-swizzled into the
// upload batch's staging memory, beside a memcpy of the same bytes. With one texture a pass its
// one 64 MiB level is one job, run by one thread; with four textures a pass the caller and the
// three "tex" workers each take one.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/mem.h"
#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk.h"

static const uint64_t MIB = 1024 * 1024;
static const uint32_t SIDE = 4096;
static const int TEXTURES = 4;

// Four textures over the guest heap, each made and uploaded once.
struct UploadTextures {
    pool_t pool = {};
    std::vector<tex_t> t;
    uint64_t size = 0;
    std::vector<uint8_t> peer_dst;
    bool ok = false;

    UploadTextures()
    {
        mem_init();
        nvn_texdesc d = {};
        d.target = NVN_TEXTURE_TARGET_2D;
        d.format = NVN_FORMAT_RGBA8;
        d.samples = 1;
        d.width = d.height = SIDE;
        d.depth = d.levels = 1;
        nvn_texlayout L;
        nvn_tex_layout(&d, &L);
        size = L.size;
        uint64_t base = 0;
        if (!vk_init() || mem_set_heap_size(TEXTURES * size, &base) != MEM_OK)
            return;
        pool.flags = NVN_POOL_CPU_CACHED;
        for (int i = 0; i < TEXTURES; i++) {
            tex_t r = {};
            r.magic = nvn_tag("TEX");
            r.d = d;
            r.L = L;
            r.mem = base + i * size;
            r.pool = (uint64_t)(uintptr_t)&pool;
            r.serial = (uint64_t)i + 1;
            memset((void *)(uintptr_t)r.mem, 0x40 + i, size);
            if (!vk_texture_get(&r))
                return;
            t.push_back(r);
        }
        vk_upload_flush(1);
        peer_dst.assign(size * TEXTURES, 0);
        ok = true;
    }
};

// Each pass: the CPU rewrote the storage of n textures, their uploads de-swizzle it into staging
// (timed, up to the last job's end), and the batch is submitted and waited for (not timed).
static void upload_passes(benchmark::State &state, int n)
{
    static UploadTextures ut;
    if (!ut.ok) {
        state.SkipWithError("no Vulkan device, or no 256 MiB of guest memory");
        return;
    }
    PeerBest best = peer_passes(
        state,
        [&] {
            for (int i = 0; i < n; i++)
                vk_guest_written(ut.t[i].mem, ut.size);
            double s = seconds_of([&] {
                for (int i = 0; i < n; i++)
                    vk_texture_get(&ut.t[i]);
                vk_texture_jobs_wait();
            });
            vk_upload_flush(1);
            return s;
        },
        [&] {
            for (int i = 0; i < n; i++)
                memcpy(ut.peer_dst.data() + i * ut.size, (const void *)(uintptr_t)ut.t[i].mem,
                       ut.size);
        });
    peer_rates(state, best, (double)ut.size * n, "memcpy");
}

static void BM_TextureUpload4096OneWorker(benchmark::State &state)
{
    upload_passes(state, 1);
}
BENCHMARK(BM_TextureUpload4096OneWorker)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_TextureUpload4096AllWorkers(benchmark::State &state)
{
    upload_passes(state, TEXTURES);
}
BENCHMARK(BM_TextureUpload4096AllWorkers)->UseManualTime()->Unit(benchmark::kMillisecond);
