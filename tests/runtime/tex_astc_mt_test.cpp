// ASTC decoding on the worker pool: the same bytes as one thread, the pool started only for
// large images, and a second image at the same time decoded on its own caller.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "tests/support/astc_images.h"
#include "tests/support/child.h"

namespace
{

// Threads of this process with that name.
int threads_named(const char *name)
{
    // The kernel lists one directory per thread under /proc/self/task, and its comm file holds the
    // name and a newline, which is cut off before comparing. A thread that ends between the
    // listing and fopen leaves comm empty and does not match.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE *f = fopen(path, "r")) {
            if (fgets(comm, sizeof comm, f))
                comm[strcspn(comm, "\n")] = 0;
            fclose(f);
        }
        n += strcmp(comm, name) == 0;
    }
    if (d)
        closedir(d);
    return n;
}

// Each 16-byte block takes two 64-bit draws, and a seed fixes the bytes, so both decoders can be
// given the same input.
std::vector<uint8_t> random_blocks(size_t count, uint64_t seed)
{
    AstcRandom rng(seed);
    std::vector<uint8_t> blocks(count * 16);
    for (size_t i = 0; i < blocks.size(); i += 8) {
        uint64_t r = rng.next();
        memcpy(&blocks[i], &r, 8);
    }
    return blocks;
}

// A compressed image with its footprint. The block count rounds up in both directions: 1000 x 700
// in 6 x 5 blocks needs 167 x 140 = 23380 blocks.
struct Image {
    unsigned width, height, bw, bh;
    bool srgb;
    std::vector<uint8_t> blocks;
    Image(unsigned w, unsigned h, unsigned fw, unsigned fh, bool s, uint64_t seed)
        : width(w), height(h), bw(fw), bh(fh), srgb(s),
          blocks(random_blocks((size_t)((w + fw - 1) / fw) * ((h + fh - 1) / fh), seed))
    {
    }
    // The 64 bytes past the pixels keep their 0x5A fill and are compared with the rest, so an
    // overrun on one path alone makes the results differ.
    std::vector<uint8_t> decode(bool pool) const
    {
        std::vector<uint8_t> rgba((size_t)width * height * 4 + 64, 0x5A);
        (pool ? astc_decode_ldr_mt : astc_decode_ldr)(blocks.data(), width, height, bw, bh, srgb,
                                                      rgba.data());
        return rgba;
    }
};

} // namespace

// Processors are capped at ten, then three are taken off, with zero as the floor: 8 gives 5, 64
// gives 10 - 3 = 7, and 3 gives none.
TEST(TexAstcPool, WorkersAreTheProcessorsUpToTenLessThree)
{
    const int cases[][2] = {{1, 0}, {3, 0}, {4, 1}, {8, 5}, {10, 7}, {15, 7}, {64, 7}};
    for (const auto &c : cases)
        EXPECT_EQ(astc_pool_threads(c[0]), c[1]) << c[0] << " processors";
}

TEST(TexAstcPoolThreads, LargeImagesDecodeOnThePoolAsOnOneThread)
{
    // The child has a thread list of its own, so workers started by other tests in this program
    // are not counted.
    ChildResult r = run_in_child([] {
        // Small images stay on the caller: fewer than 1024 blocks, or one block row.
        for (const Image &small :
             {Image(4 * 31, 4 * 32, 4, 4, false, 1), Image(4 * 2000, 3, 4, 4, false, 2)})
            EXPECT_EQ(small.decode(true), small.decode(false));
        // This must come before the large images, because the workers remain once started. The two
        // small images have 31 x 32 = 992 blocks, and 2000 blocks in a single row.
        EXPECT_EQ(threads_named("astc"), 0);
        // 32 x 32 blocks of 4x4 start the pool; the others have edge blocks and many chunks.
        for (const Image &large :
             {Image(128, 128, 4, 4, false, 3), Image(1000, 700, 6, 5, true, 4),
              Image(2048, 2048, 12, 12, false, 5), Image(4 * 1024, 8, 4, 4, true, 6)})
            EXPECT_EQ(large.decode(true), large.decode(false))
                << large.width << "x" << large.height;
        // After four large images the count still equals one pool's size, so the workers are
        // reused rather than started per image.
        EXPECT_EQ(threads_named("astc"), astc_pool_threads(plat_cpu_count()));
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("tex_astc: " + std::to_string(astc_pool_threads(plat_cpu_count())) +
                         " ASTC decode workers\n"),
              std::string::npos)
        << r.err;
}

TEST(TexAstcPoolThreads, TwoImagesAtOnceBothDecodeWhole)
{
    // Both images are far above the 1024-block threshold: 256 x 256 = 65536 blocks and 120 x 200 =
    // 24000, so both calls could want the pool.
    const Image a(1024, 1024, 4, 4, false, 7), b(960, 1200, 8, 6, true, 8);
    const std::vector<uint8_t> want_a = a.decode(false), want_b = b.decode(false);
    for (int round = 0; round < 8; round++) {
        std::vector<uint8_t> got_a, got_b;
        // The two decodes overlap differently from round to round, hence the repeats. got_b
        // belongs to the other thread until the join and is read after it.
        std::thread other([&] { got_b = b.decode(true); });
        got_a = a.decode(true);
        other.join();
        ASSERT_EQ(got_a, want_a) << "round " << round;
        ASSERT_EQ(got_b, want_b) << "round " << round;
    }
}
