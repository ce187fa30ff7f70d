// De-swizzles under call capture: the record of each conversion read back from the capture file,
// its hash against one written here from the record format, and what is left out.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/callcap.h"
#include "runtime/tex.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tex_desc.h"

// The names of this file, apart from those of the other test files of its batch.
namespace tex_deswizzle_capture_test
{

static const uint64_t MS = 1000000;

namespace
{
// The record of one de-swizzle as the capture file holds it.
struct Deswizzle {
    uint32_t level, layer, ret, row_bytes;
    uint64_t dst_pitch, dst_size, dst_hash;
};
static_assert(sizeof(Deswizzle) == 40, "the capture record is 40 bytes");

struct Recorded {
    Deswizzle rec;
    std::string desc, storage;
};
} // namespace

// The de-swizzle records of one capture file, each with its three blobs.
static std::vector<Recorded> read_deswizzles(const std::string &path)
{
    std::string data = read_text(path);
    std::vector<Recorded> out;
    CcFileHdr hdr;
    if (data.size() < sizeof hdr) {
        ADD_FAILURE() << path << " holds no header";
        return out;
    }
    memcpy(&hdr, data.data(), sizeof hdr);
    size_t at = sizeof hdr;
    for (uint64_t i = 0; i < hdr.nrec; i++) {
        CcRec rec;
        memcpy(&rec, data.data() + at, sizeof rec);
        at += sizeof rec;
        std::vector<std::string> blobs;
        for (uint32_t b = 0; b < rec.nblob; b++) {
            uint64_t n;
            memcpy(&n, data.data() + at, sizeof n);
            blobs.push_back(data.substr(at + 8, n));
            at += 8 + ((n + 7) & ~7ull);
        }
        EXPECT_EQ(rec.kind, (uint32_t)CC_DESWIZZLE);
        if (blobs.size() != 3 || blobs[0].size() != sizeof(Deswizzle)) {
            ADD_FAILURE() << "record " << i << " is no de-swizzle record";
            continue;
        }
        Recorded r;
        memcpy(&r.rec, blobs[0].data(), sizeof r.rec);
        r.desc = blobs[1];
        r.storage = blobs[2];
        out.push_back(r);
    }
    return out;
}

static uint64_t hash_bytes(const uint8_t *p, uint64_t n)
{
    uint64_t h = n ^ 0x9e3779b97f4a7c15ull, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h ^ (h >> 32);
}

static uint64_t hash_rows(const uint8_t *p, uint64_t n, uint64_t row_bytes, uint64_t pitch)
{
    uint64_t h = n ^ 0x9e3779b97f4a7c15ull;
    for (uint64_t a = 0; a + row_bytes <= n; a += pitch)
        h = (h ^ hash_bytes(p + a, row_bytes)) * 0x100000001b3ull;
    return h ^ (h >> 32);
}

// An RGBA8 description of the target with the given flags.
static nvn_texdesc rgba8(int target, uint32_t width, uint32_t height, uint32_t levels,
                         int32_t flags = 0)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, width, height, levels, target);
    d.flags = flags;
    return d;
}

static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 131 + seed);
    return v;
}

// Runs body with capture on and hands the records of the frame it ends to check.
static void captured(const std::function<void()> &body,
                     const std::function<void(const std::vector<Recorded> &)> &check)
{
    TempDir dir;
    std::string folder = dir / "cap";
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", folder.c_str()}}, [&] {
        callcap_init();
        body();
        callcap_frame(1, 11 * MS);
        callcap_finish();
        check(read_deswizzles(folder + "/f000001.ccap"));
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TexDeswizzleCaptureThreads, BlockLinearLevelsAreRecordedWithTheirOutputsHash)
{
    // RGBA8 40 x 30, level 1: 20 texels of 4 bytes a row, 15 rows.
    nvn_texdesc d = rgba8(NVN_TEXTURE_TARGET_2D, 40, 30, 2);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> storage = pattern(L.size, 3);
    std::vector<uint8_t> tight(80 * 15), padded(96 * 15, 0xEE);
    captured(
        [&] {
            EXPECT_EQ(nvn_deswizzle(&d, 1, 0, storage.data(), tight.data(), 80), 0);
            EXPECT_EQ(nvn_deswizzle(&d, 1, 0, storage.data(), padded.data(), 96), 0);
        },
        [&](const std::vector<Recorded> &recs) {
            ASSERT_EQ(recs.size(), 2u);
            for (const Recorded &r : recs) {
                EXPECT_EQ(r.rec.level, 1u);
                EXPECT_EQ(r.rec.layer, 0u);
                EXPECT_EQ(r.rec.ret, 0u);
                EXPECT_EQ(r.rec.row_bytes, 80u);
                EXPECT_EQ(r.desc, std::string((const char *)&d, sizeof d));
                EXPECT_EQ(r.storage, std::string(storage.begin(), storage.end()));
            }
            EXPECT_EQ(recs[0].rec.dst_pitch, 80u);
            EXPECT_EQ(recs[0].rec.dst_size, 80u * 15);
            EXPECT_EQ(recs[0].rec.dst_hash, hash_bytes(tight.data(), tight.size()));
            EXPECT_EQ(recs[1].rec.dst_pitch, 96u);
            EXPECT_EQ(recs[1].rec.dst_size, 96u * 15);
            EXPECT_EQ(recs[1].rec.dst_hash, hash_rows(padded.data(), padded.size(), 80, 96));
        });
}

// Linear storage pads its rows to 32 bytes; the output rows are wider still. Only the texels of
// each row are hashed, so two outputs that differ in their padding alone hash alike.
TEST(TexDeswizzleCaptureThreads, LinearRowsAreHashedWithoutTheirPadding)
{
    nvn_texdesc d = rgba8(NVN_TEXTURE_TARGET_2D, 10, 6, 1, NVN_TEXTURE_FLAGS_LINEAR);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    ASSERT_EQ(L.size, 6u * 64);
    std::vector<uint8_t> storage = pattern(L.size, 9);
    std::vector<uint8_t> a(100 * 6, 0x11), b(100 * 6, 0x22);
    captured(
        [&] {
            EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), a.data(), 100), 0);
            EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), b.data(), 100), 0);
        },
        [&](const std::vector<Recorded> &recs) {
            ASSERT_EQ(recs.size(), 2u);
            EXPECT_EQ(recs[0].rec.row_bytes, 40u) << "ten texels of four bytes";
            EXPECT_EQ(recs[0].rec.dst_pitch, 100u);
            EXPECT_EQ(recs[0].rec.dst_size, 600u);
            EXPECT_EQ(recs[0].rec.dst_hash, hash_rows(a.data(), a.size(), 40, 100));
            EXPECT_EQ(recs[1].rec.dst_hash, recs[0].rec.dst_hash);
            EXPECT_EQ(recs[0].storage.size(), L.size);
        });
}

TEST(TexDeswizzleCaptureThreads, RefusedCallsAreRecordedWithHashZero)
{
    nvn_texdesc d = rgba8(NVN_TEXTURE_TARGET_2D, 16, 16, 1);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> storage = pattern(L.size, 1), dst(64 * 16);
    captured(
        [&] {
            EXPECT_EQ(nvn_deswizzle(&d, 1, 0, storage.data(), dst.data(), 64), -1);
            EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), dst.data(), 63), -1);
        },
        [&](const std::vector<Recorded> &recs) {
            ASSERT_EQ(recs.size(), 2u);
            EXPECT_EQ(recs[0].rec.ret, 0xFFFFFFFFu);
            EXPECT_EQ(recs[0].rec.level, 1u);
            EXPECT_EQ(recs[0].rec.dst_size, 0u) << "no rows without a geometry";
            EXPECT_EQ(recs[0].rec.dst_hash, 0u);
            EXPECT_EQ(recs[1].rec.ret, 0xFFFFFFFFu);
            EXPECT_EQ(recs[1].rec.row_bytes, 64u);
            EXPECT_EQ(recs[1].rec.dst_size, 63u * 16);
            EXPECT_EQ(recs[1].rec.dst_hash, 0u);
        });
}

TEST(TexDeswizzleCaptureThreads, StorageAbove64MiBIsConvertedButNotRecorded)
{
    // 4096 x 4097 RGBA8 in linear rows of 16 KiB: one row more than 64 MiB.
    nvn_texdesc big = rgba8(NVN_TEXTURE_TARGET_2D, 4096, 4097, 1, NVN_TEXTURE_FLAGS_LINEAR);
    nvn_texdesc small = rgba8(NVN_TEXTURE_TARGET_2D, 4096, 4096, 1, NVN_TEXTURE_FLAGS_LINEAR);
    std::vector<uint8_t> storage = pattern(16384ull * 4097, 5), dst(storage.size());
    captured(
        [&] {
            EXPECT_EQ(nvn_deswizzle(&big, 0, 0, storage.data(), dst.data(), 16384), 0);
            EXPECT_EQ(dst, storage);
            EXPECT_EQ(nvn_deswizzle(&small, 0, 0, storage.data(), dst.data(), 16384), 0);
        },
        [&](const std::vector<Recorded> &recs) {
            ASSERT_EQ(recs.size(), 1u) << "only the texture of exactly 64 MiB";
            EXPECT_EQ(recs[0].storage.size(), 0x4000000u);
        });
}

} // namespace tex_deswizzle_capture_test
