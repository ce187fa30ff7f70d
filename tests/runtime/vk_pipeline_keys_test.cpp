// The pipeline key file and the cache file between runs: records appended once per state, and
// torn, header-only and foreign key files handled at start-up; each run a child on lavapipe.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

using namespace pipeline_shaders;

const size_t Header = 16, Record = 424;

// A state of its own for each variant; its shaders have no request ids, so equal variants make
// equal records.
VkPipeState variant(int n)
{
    VkPipeState s = state(fake(GFX_STAGE_VS, vertex_text({}), {}, 0, 1),
                          fake(GFX_STAGE_FS, fragment_text({}, {0}), {}, 1, 1));
    s.depth_minus_w = (uint8_t)(n & 1);
    s.prim = n & 2 ? 1 : 4; // lines or triangles
    return s;
}

// Builds the variants, waiting for the workers, then saves and shuts the module down.
ChildResult run(const TempDir &dir, std::vector<int> variants)
{
    const std::string cache = dir / "pipeline-cache.bin";
    return run_on_device({{"ZYQ_PIPELINE_CACHE", cache.c_str()}}, [variants] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        for (int n : variants) {
            VkPipeState s = variant(n);
            EXPECT_NE(until_built(s), VK_NULL_HANDLE);
            // The same state with its restart switch flipped is the same record.
            s.prim_restart = 1;
            EXPECT_NE(until_built(s), VK_NULL_HANDLE);
        }
        vk_pipeline_shutdown();
    });
}

std::string header(uint32_t version = 3)
{
    std::string h("JYVPKEY\0", 8);
    h.append((const char *)&version, 4);
    uint32_t size = Record;
    h.append((const char *)&size, 4);
    return h;
}

} // namespace

TEST(VkPipelineKeysThreads, RecordsAreAppendedOncePerState)
{
    TempDir dir;
    ChildResult first = run(dir, {0, 1, 0});
    ASSERT_TRUE(ran_clean(first));
    std::string keys = read_text(dir / "pipeline-keys.bin");
    ASSERT_EQ(keys.size(), Header + 2 * Record);
    EXPECT_EQ(keys.substr(0, Header), header());
    std::string cache = read_text(dir / "pipeline-cache.bin");
    ASSERT_GE(cache.size(), 32u);
    EXPECT_EQ(cache[4], 1) << "Vulkan's cache header, version one";
    EXPECT_EQ(count_of(first.err, "records not built"), 0u);

    // A second run reads both records, builds one state again and a new one.
    ChildResult second = run(dir, {1, 2});
    ASSERT_TRUE(ran_clean(second));
    EXPECT_EQ(count_of(second.err, "vk_pipeline: prebuild off (no boot prewarm); 2 records not "
                                   "built"),
              1u)
        << second.err;
    keys = read_text(dir / "pipeline-keys.bin");
    EXPECT_EQ(keys.size(), Header + 3 * Record);
}

TEST(VkPipelineKeysThreads, DamagedAndForeignFiles)
{
    const struct {
        const char *name;
        std::string content;
        const char *message;
        size_t after; // the file's size after a run that builds variant 3
    } cases[] = {
        {"a torn last record", header() + std::string(Record, 'x') + std::string(100, 'y'),
         "vk_pipeline: prebuild off (no boot prewarm); 1 records not built", Header + 2 * Record},
        {"a header alone", header(), nullptr, Header + Record},
        {"version 2", header(2) + std::string(Record, 'x'),
         "has another format or version; it is rewritten", Header + Record},
        {"16 bytes of something else", std::string(16, 'z'),
         "has another format or version; it is rewritten", Header + Record},
        {"shorter than a header", "JYV", "has another format or version; it is rewritten",
         Header + Record},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / "pipeline-keys.bin", c.content);
        ChildResult r = run(dir, {3});
        ASSERT_TRUE(ran_clean(r));
        if (c.message)
            EXPECT_EQ(count_of(r.err, c.message), 1u) << r.err;
        else
            EXPECT_EQ(count_of(r.err, "records not built"), 0u) << r.err;
        std::string keys = read_text(dir / "pipeline-keys.bin");
        EXPECT_EQ(keys.size(), c.after);
        EXPECT_EQ(keys.substr(0, Header), header());
        if (c.after == Header + 2 * Record) {
            EXPECT_EQ(keys.substr(Header, Record), std::string(Record, 'x'))
                << "the whole record is kept";
        }
    }
}

TEST(VkPipelineKeysThreads, ForeignCacheFileStartsEmptyAndIsReplaced)
{
    TempDir dir;
    std::string foreign(64, '\0');
    foreign[0] = 32;
    foreign[4] = 1;
    foreign[8] = 0x12; // another vendor
    write_text(dir / "pipeline-cache.bin", foreign);
    const std::string cache = dir / "pipeline-cache.bin";
    ChildResult r = run_on_device({{"ZYQ_PIPELINE_CACHE", cache.c_str()}}, [] {
        ASSERT_TRUE(ensure_init());
        VkPipeState s = variant(0);
        EXPECT_NE(vk_pipeline_graphics(&s, nullptr), VK_NULL_HANDLE);
        vk_pipeline_shutdown();
    });
    ASSERT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "was written by another device or driver; starting empty"), 1u);
    EXPECT_NE(read_text(dir / "pipeline-cache.bin"), foreign);
    EXPECT_FALSE(plat_file_exists((dir / "pipeline-keys.bin").c_str()))
        << "no key file while building is synchronous";
}

TEST(VkPipelineKeysThreads, AutosaveWritesBothFiles)
{
    TempDir dir;
    const std::string cache = dir / "pipeline-cache.bin", keys = dir / "pipeline-keys.bin";
    ChildResult r = run_on_device({{"ZYQ_PIPELINE_CACHE", cache.c_str()}}, [&] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        VkPipeState s = variant(0);
        EXPECT_NE(until_built(s), VK_NULL_HANDLE);
        vk_pipeline_autosave();
        vk_pipeline_autosave();
        for (int i = 0; i < 100 && read_text(keys).size() != Header + Record; i++)
            usleep(50000);
        for (int i = 0; i < 100 && read_text(cache).empty(); i++)
            usleep(50000);
        EXPECT_EQ(read_text(keys).size(), Header + Record);
        EXPECT_GE(read_text(cache).size(), 32u);
        // The autosave thread runs on beside the teardown.
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}
