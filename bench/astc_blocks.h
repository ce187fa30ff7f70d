// The blocks of the ASTC decoding benchmarks: what Arm's codec (libastcenc) encodes of a
// generated 2048 x 2048 image, so that they mix the block kinds real textures have, with the
// codec that decodes them as the CPU decoder's peer.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "tests/support/astc_images.h"
#include "tests/support/astcenc_ref.h"

const unsigned ASTC_BENCH_SIDE = 2048;

struct AstcBlocks {
    std::unique_ptr<AstcencCodec> codec;
    std::vector<uint8_t> blocks;
};

// Encoding takes longer than decoding: once per footprint for the whole run.
inline AstcBlocks &astc_bench_blocks(unsigned bw, unsigned bh)
{
    static std::map<unsigned, AstcBlocks> cache;
    AstcBlocks &e = cache[bw * 16 + bh];
    if (!e.codec) {
        e.codec = std::make_unique<AstcencCodec>(bw, bh, false, ASTCENC_PRE_FASTEST);
        e.blocks = e.codec->encode(astc_test_image(ASTC_BENCH_SIDE, ASTC_BENCH_SIDE, bw * 100 + bh),
                                   ASTC_BENCH_SIDE, ASTC_BENCH_SIDE);
    }
    return e;
}
