// The stand-in game as a user runs it: the program draws its scene on lavapipe with the
// validation layer on and records a clip of it; every picture it presented equals the picture
// computed from the scene table alone, and the clip replays to the same pictures.
#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/png_pixels.h"
#include "tests/support/scene_picture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";

// The clip: three presents from the second; the run stops itself a little later.
const char *const FIRST = "2";
const char *const FRAMES = "3";
const char *const STOP_FRAME = "6";

// The capture's picture hash of the PNG file's RGBA bytes.
uint64_t picture_hash(const std::string &path)
{
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = png_pixels(path, &w, &h);
    std::vector<uint8_t> bytes(px.size() * 4);
    memcpy(bytes.data(), px.data(), bytes.size());
    uint64_t hash = 0x14650fb0739d0383ull;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        memcpy(&word, &bytes[i], 8);
        hash = (hash ^ word) * 0x100000001b3ull;
    }
    for (; i < bytes.size(); i++)
        hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

// The picture hashes of the present records of a capture's log.bin.
std::vector<uint64_t> present_hashes(const std::string &log)
{
    enum { HEADER = 56, RECORD = 16, PRESENT = 11, HASH_AT = 168 };
    std::ifstream in(log, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint64_t> hashes;
    for (size_t at = HEADER; at + RECORD <= b.size();) {
        uint32_t kind;
        uint64_t size, hash;
        memcpy(&kind, &b[at], 4);
        memcpy(&size, &b[at + 8], 8);
        if (at + RECORD + size > b.size())
            break;
        if (kind == PRESENT && size >= HASH_AT + 8) {
            memcpy(&hash, &b[at + RECORD + HASH_AT], 8);
            hashes.push_back(hash);
        }
        at += RECORD + size;
    }
    return hashes;
}

// The program with the validation layer on and caches of its own; it starts the translator beside
// itself, as in a user's run.
std::vector<std::string> settings(const TempDir &dir)
{
    return {"ZYQ_VK_VALIDATION=1", "ZYQ_SHADER_CACHE=" + dir / "shader-cache",
            "ZYQ_PIPELINE_CACHE=" + dir / "pipeline-cache.bin", "HOME=" + dir / "home",
            "XDG_DATA_HOME="};
}

size_t validation_messages(const std::string &err)
{
    return count_of(err, "vk validation");
}

} // namespace

// The game run, its capture and two replays of it: on Vulkan every picture matches, on the null
// back end, which draws nothing, every picture differs.
TEST(StandinGameThreads, TheGamePresentsItsSceneAndItsClipReplays)
{
    TempDir dir(true);
    std::vector<std::string> env = settings(dir);
    env.insert(env.end(),
               {"ZYQ_RECORD=" + dir / "captures", std::string("ZYQ_RECORD_FROM=") + FIRST,
                std::string("ZYQ_RECORD_FRAMES=") + FRAMES, "ZYQ_RECORD_SHOTS=" + dir / "shots",
                std::string("ZYQ_STOP_FRAME=") + STOP_FRAME});
    ChildResult run = run_program({PROGRAM, "--seconds", "600"}, env, "", 600);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(validation_messages(run.err), 0u) << run.err;

    const Picture want = scene_picture();
    const std::string clip = dir / (std::string("captures/clip-") + FIRST);
    const std::string live = clip + "/live-000001.png";
    EXPECT_EQ(differences(live, want), "");
    std::vector<std::string> shots;
    for (const auto &e : std::filesystem::directory_iterator(dir / "shots"))
        shots.push_back(e.path());
    EXPECT_EQ(shots.size(), 3u);
    for (const std::string &shot : shots)
        EXPECT_EQ(differences(shot, want), "");
    const uint64_t hash = picture_hash(live);
    const std::vector<uint64_t> hashes = present_hashes(clip + "/log.bin");
    EXPECT_EQ(hashes.size(), 3u);
    for (uint64_t h : hashes)
        EXPECT_EQ(hex(h), hex(hash));

    ChildResult replay = run_program({PROGRAM, "--replay", clip}, settings(dir), "", 600);
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(count_of(replay.err, ") matches: "), 3u) << replay.err;
    EXPECT_EQ(count_of(replay.err, ") differs: "), 0u) << replay.err;
    EXPECT_EQ(validation_messages(replay.err), 0u) << replay.err;

    std::vector<std::string> null_env = settings(dir);
    null_env.push_back("ZYQ_GPU=null");
    ChildResult null_replay = run_program({PROGRAM, "--replay", clip}, null_env, "", 600);
    EXPECT_EQ(null_replay.status, 1) << null_replay.err;
    EXPECT_EQ(count_of(null_replay.err, ") differs: "), 3u) << null_replay.err;
}
