// Arm's ASTC codec (Debian's libastcenc) as the reference for our ASTC decoders: it encodes
// generated RGBA8 images into blocks, and decodes blocks to RGBA8 in the unorm8 decode mode, the
// mode our decoders implement (endpoints widened to 16 bits, the top 8 bits of each texel kept).
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <astcenc.h>

class AstcencCodec
{
  public:
    // A codec for one footprint; quality is one of astcenc's presets (ASTCENC_PRE_FAST, ...).
    AstcencCodec(unsigned bw, unsigned bh, bool srgb, float quality = ASTCENC_PRE_FAST)
        : bw_(bw), bh_(bh)
    {
        astcenc_config config;
        check(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1, quality,
                                  ASTCENC_FLG_USE_DECODE_UNORM8, &config),
              "config");
        check(astcenc_context_alloc(&config, 1, &context_), "context");
    }
    ~AstcencCodec() { astcenc_context_free(context_); }
    AstcencCodec(const AstcencCodec &) = delete;
    AstcencCodec &operator=(const AstcencCodec &) = delete;

    // The blocks of a width x height RGBA8 image, row by row.
    std::vector<uint8_t> encode(const std::vector<uint8_t> &rgba, unsigned width, unsigned height)
    {
        std::vector<uint8_t> pixels = rgba;
        void *slice = pixels.data();
        astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, &slice};
        std::vector<uint8_t> blocks(block_count(width, height) * 16);
        check(astcenc_compress_image(context_, &image, &IDENTITY, blocks.data(), blocks.size(), 0),
              "compress");
        check(astcenc_compress_reset(context_), "compress reset");
        return blocks;
    }

    // The texels of a width x height image of blocks, into rgba (4 * width * height bytes).
    void decode(const uint8_t *blocks, unsigned width, unsigned height, uint8_t *rgba)
    {
        void *slice = rgba;
        astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, &slice};
        check(astcenc_decompress_image(context_, blocks, block_count(width, height) * 16, &image,
                                       &IDENTITY, 0),
              "decompress");
        check(astcenc_decompress_reset(context_), "decompress reset");
    }

    // What astcenc makes of one block.
    astcenc_block_info info(const uint8_t *block)
    {
        astcenc_block_info i;
        check(astcenc_get_block_info(context_, block, &i), "block info");
        return i;
    }

    size_t block_count(unsigned width, unsigned height) const
    {
        return (size_t)((width + bw_ - 1) / bw_) * ((height + bh_ - 1) / bh_);
    }

  private:
    static constexpr astcenc_swizzle IDENTITY = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B,
                                                 ASTCENC_SWZ_A};
    static void check(astcenc_error e, const char *what)
    {
        if (e != ASTCENC_SUCCESS)
            throw std::runtime_error(std::string("astcenc ") + what + ": " +
                                     astcenc_get_error_string(e));
    }
    unsigned bw_, bh_;
    astcenc_context *context_ = nullptr;
};
