/*
 * Paints synthetic I420 pictures and encodes them one by one on a single thread, collecting the
 * compressed frames with their times. One image serves every frame: paint overwrites it before
 * each encode call, and the resulting packets are drained before the next.
 */
#include "tests/support/vp9_stream.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <gtest/gtest.h>

enum { FPS = 30 };

// Bands that slide one pixel per frame over a gradient, with chroma that moves the other way.
static void paint(vpx_image_t *img, int frame)
{
    // Bands are 8 pixels wide: in row 0 of frame 0, x 0 to 7 gives 60 and x 8 to 15 gives 180; in
    // frame 1 that edge sits at x 7.
    for (unsigned y = 0; y < img->d_h; y++)
        for (unsigned x = 0; x < img->d_w; x++)
            img->planes[0][y * img->stride[0] + x] =
                (uint8_t)(((x + (unsigned)frame) / 8 % 2 ? 180 : 60) + y / 4);
    for (unsigned y = 0; y < img->d_h / 2; y++) {
        for (unsigned x = 0; x < img->d_w / 2; x++) {
            // The unsigned difference may wrap below zero, which is harmless because 64 divides
            // 2^32: x 0 in frame 1 gives 63, so 191.
            img->planes[1][y * img->stride[1] + x] = (uint8_t)(128 + (x - (unsigned)frame) % 64);
            img->planes[2][y * img->stride[2] + x] = (uint8_t)(96 + y % 64);
        }
    }
}

Vp9Stream vp9_stream(int w, int h, int count)
{
    Vp9Stream s = {w, h, {}, {}};
    vpx_codec_enc_cfg_t cfg;
    EXPECT_EQ(vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0), VPX_CODEC_OK);
    cfg.g_w = (unsigned)w;
    cfg.g_h = (unsigned)h;
    cfg.g_timebase = {1, FPS};
    cfg.g_threads = 1;
    cfg.g_lag_in_frames = 0;
    cfg.rc_target_bitrate = 400;
    vpx_codec_ctx_t enc;
    EXPECT_EQ(vpx_codec_enc_init(&enc, vpx_codec_vp9_cx(), &cfg, 0), VPX_CODEC_OK);
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
    vpx_image_t *img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, (unsigned)w, (unsigned)h, 16);
    // The extra last pass sends a null image, which flushes the encoder.
    for (int i = 0; i <= count; i++) {
        if (i < count)
            paint(img, i);
        EXPECT_EQ(vpx_codec_encode(&enc, i < count ? img : nullptr, i, 1, 0, VPX_DL_REALTIME),
                  VPX_CODEC_OK);
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&enc, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
                continue;
            const uint8_t *data = (const uint8_t *)pkt->data.frame.buf;
            // The packet's memory belongs to the encoder, so the bytes are copied out.
            s.frames.emplace_back(data, data + pkt->data.frame.sz);
            // Multiplying before dividing keeps the precision: pts 1 becomes 33333.
            s.pts.push_back((int64_t)pkt->data.frame.pts * 1000000 / FPS);
        }
    }
    vpx_img_free(img);
    vpx_codec_destroy(&enc);
    EXPECT_EQ((int)s.frames.size(), count);
    return s;
}
