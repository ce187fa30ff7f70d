// The replay path probe's census reader: which jobs it takes from the census text, how it sorts
// and pairs them, the program records it lays out from their code files, and the build's own
// census found above the test program.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/vk_exec_probe_internal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace
{

std::string key_of(char c, size_t n = 64)
{
    return std::string(n, c);
}

// One job as the census generator writes it: two-blank indentation, one field a line, origin
// after the job.
std::string job(const std::string &key, const std::string &stage, const std::string &c1,
                const std::string &source, const std::string &extra = "")
{
    return "  {\n    \"job\": {\n      \"key\": \"" + key + "\",\n      \"stage\": \"" + stage +
           "\",\n      \"debug\": false,\n      \"c1\": \"" + c1 + "\",\n" + extra +
           "      \"code\": \"code/" + key + ".code\",\n      \"source\": \"" + source +
           "\"\n    },\n    \"origin\": \"tools/shader_census.py\"\n  }";
}

std::string census(const std::vector<std::string> &jobs)
{
    std::string text = "[\n";
    for (size_t i = 0; i < jobs.size(); i++)
        text += jobs[i] + (i + 1 < jobs.size() ? ",\n" : "\n");
    return text + "]\n";
}

std::vector<DrawEnt> parse(const std::string &text)
{
    std::vector<DrawEnt> e(DR_ENTRIES_MAX);
    e.resize((size_t)dr_parse(text.c_str(), e.data()));
    return e;
}

std::string text_of(const char *at, uint64_t n)
{
    return std::string(at, (size_t)n);
}

// Code buffers for dr_prog, as a pool of guest memory holds them for the probe.
class CodeArena
{
  public:
    CodeArena() { dr_code_arena((uint64_t)(uintptr_t)bytes_.data(), bytes_.size()); }
    ~CodeArena() { dr_code_arena(0, 0); }

  private:
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(1 << 20);
};

uint32_t u32_at(const void *base, size_t at)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)base + at, 4);
    return v;
}

} // namespace

// Jobs without a 64-character key or without one of the four fields before their origin marker
// are passed over; the others keep their key, constants, source, stage and work-group size.
TEST(VkExecProbeCensus, ParseTakesCompleteJobsOnly)
{
    const std::string origin_first = "  {\n    \"job\": {\n      \"key\": \"" + key_of('e') +
                                     "\",\n      \"stage\": \"vs\"\n    },\n    \"origin\": "
                                     "\"x\",\n    \"c1\": \"00\",\n    \"source\": \"late\"\n  }";
    const std::string text = census(
        {job(key_of('a'), "vs", "0011aabb", "pair"), job(key_of('b', 63), "vs", "", "short"),
         job(key_of('c', 65), "ps", "", "long"), origin_first, job(key_of('d'), "ps", "", "pair"),
         job(key_of('f'), "cs", "01", "compute",
             "      \"local\": [\n        8,\n        8,\n        1\n      ],\n"),
         job(key_of('g'), "gs", "", "other")});
    std::vector<DrawEnt> e = parse(text);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(text_of(e[0].key, 64), key_of('a'));
    EXPECT_EQ(e[0].stage, GFX_STAGE_VS);
    EXPECT_EQ(e[0].c1_len, 4u);
    EXPECT_EQ(text_of(e[0].c1, 8), "0011aabb");
    EXPECT_EQ(text_of(e[0].src, e[0].src_len), "pair");
    EXPECT_EQ(e[0].local[0], 1u);
    EXPECT_EQ(e[0].local[1], 1u);
    EXPECT_EQ(e[0].local[2], 1u);
    EXPECT_EQ(e[1].stage, GFX_STAGE_FS);
    EXPECT_EQ(e[1].c1_len, 0u);
    EXPECT_EQ(e[2].stage, GFX_STAGE_CS);
    EXPECT_EQ(e[2].local[0], 8u);
    EXPECT_EQ(e[2].local[1], 8u);
    EXPECT_EQ(e[2].local[2], 1u);
    EXPECT_EQ(e[3].stage, GFX_STAGE_CS) << "a stage other than vs and ps is compute";
    EXPECT_EQ(parse("").size(), 0u);
    EXPECT_EQ(parse("{\"job\": {\"key\": \"" + key_of('a') + "\"").size(), 0u)
        << "a job without its origin marker ends the scan";
}

// Equal sources sort vertex, fragment, compute; a shorter source before a longer one it begins;
// a group of two vertex and three fragment entries pairs the fragments with the vertices in turn.
TEST(VkExecProbeCensus, PairsFollowTheSortedGroups)
{
    const std::string text =
        census({job(key_of('1'), "cs", "", "group"), job(key_of('2'), "ps", "", "group"),
                job(key_of('3'), "vs", "", "group"), job(key_of('4'), "ps", "", "group"),
                job(key_of('5'), "ps", "", "group"), job(key_of('6'), "vs", "", "group"),
                job(key_of('7'), "ps", "", "grou"), job(key_of('8'), "vs", "", "grou"),
                job(key_of('9'), "ps", "", "lonely fragment"), job(key_of('0'), "cs", "", "a")});
    DrawCensus c = {};
    std::vector<DrawEnt> parsed = parse(text);
    c.n = (int)parsed.size();
    c.ents = (DrawEnt *)calloc((size_t)c.n, sizeof(DrawEnt));
    memcpy(c.ents, parsed.data(), parsed.size() * sizeof(DrawEnt));
    dr_pairs(&c);
    std::string order;
    for (int i = 0; i < c.n; i++)
        order += c.ents[i].key[0];
    EXPECT_EQ(order, "0873624519");
    std::string pairs;
    for (int i = 0; i < c.npairs; i++)
        pairs += std::string{c.pairs[i].vs->key[0], c.pairs[i].fs->key[0], ' '};
    EXPECT_EQ(pairs, "87 32 64 35 ");
    ASSERT_EQ(c.ncompute, 2);
    EXPECT_EQ(c.compute[0]->key[0], '0');
    EXPECT_EQ(c.compute[1]->key[0], '1');
    dr_census_free(&c);
}

TEST(VkExecProbeCensus, TriesSpreadOverTheList)
{
    std::vector<int> picked;
    for (int k = 0; k < dr_tries(10, 4); k++)
        picked.push_back(dr_spread(k, 10, 4));
    EXPECT_EQ(picked, (std::vector<int>{0, 2, 5, 7}));
    EXPECT_EQ(dr_tries(3, 150), 3);
    EXPECT_EQ(dr_spread(2, 3, 150), 2);
}

// A graphics stage's code buffer is the code file behind 48 zero bytes, a compute stage's the
// file alone; the control record says where constant buffer 1 begins, the whole size, the stage
// and, for compute, the work-group size. A missing code file gives no program.
TEST(VkExecProbeCensus, ProgramsLayOutTheCodeFiles)
{
    TempDir dir;
    const std::string code = dir / "build/v301/shaders/code";
    std::filesystem::create_directories(code);
    write_text(code + "/" + key_of('a') + ".code", "0123456789abcdef");
    write_text(code + "/" + key_of('c') + ".code", "computecode!");
    const std::string text =
        census({job(key_of('a'), "vs", "aabbccdd", "p"), job(key_of('a'), "ps", "", "p"),
                job(key_of('c'), "cs", "00", "c",
                    "      \"local\": [\n        64,\n        2,\n        3\n      ],\n"),
                job(key_of('m'), "ps", "", "m")});
    std::vector<DrawEnt> e = parse(text);
    ASSERT_EQ(e.size(), 4u);

    CodeArena arena;
    const DrawEnt *pair[2] = {&e[0], &e[1]};
    prog_t *p = dr_prog(dir.path().c_str(), pair, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->magic, NVN_TAG_PROGRAM);
    EXPECT_EQ(p->nstage, 2u);
    const uint8_t *vs = (const uint8_t *)(uintptr_t)p->sd[0].data;
    EXPECT_EQ(std::string((const char *)vs, 48), std::string(48, '\0'));
    EXPECT_EQ(std::string((const char *)vs + 48, 16), "0123456789abcdef");
    const void *ctl = (const void *)(uintptr_t)p->sd[0].control;
    EXPECT_EQ(u32_at(ctl, 1792), 64u - 4u);
    EXPECT_EQ(u32_at(ctl, 1796), 64u);
    EXPECT_EQ(u32_at(ctl, 1812), 0u);
    EXPECT_EQ(u32_at((const void *)(uintptr_t)p->sd[1].control, 1812), 1u);
    EXPECT_EQ((p->sd[0].data + 60) % 256, 0u) << "constant buffer 1 on a 256-byte boundary";

    const DrawEnt *cs = &e[2];
    prog_t *q = dr_prog(dir.path().c_str(), &cs, 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->nstage, 1u);
    EXPECT_EQ(q->serial, p->serial + 1);
    EXPECT_EQ(std::string((const char *)(uintptr_t)q->sd[0].data, 12), "computecode!");
    const void *qctl = (const void *)(uintptr_t)q->sd[0].control;
    EXPECT_EQ(u32_at(qctl, 1792), 11u);
    EXPECT_EQ(u32_at(qctl, 1796), 12u);
    EXPECT_EQ(u32_at(qctl, 1812), 5u);
    EXPECT_EQ(u32_at(qctl, 1864), 64u);
    EXPECT_EQ(u32_at(qctl, 1868), 2u);
    EXPECT_EQ(u32_at(qctl, 1872), 3u);

    const DrawEnt *missing[2] = {&e[0], &e[3]};
    EXPECT_EQ(dr_prog(dir.path().c_str(), missing, 2), nullptr);
    dr_prog_free(p);
    dr_prog_free(q);
}

// The build's census lies in the build folder, above the test program's folder: its 16 pairs
// and 12 compute shaders, every code file present.
TEST(VkExecProbeCensus, TheBuildsCensusIsFoundAboveTheProgram)
{
    DrawCensus c = {};
    ASSERT_EQ(dr_root(c.root), 1);
    EXPECT_EQ(std::filesystem::canonical(c.root), std::filesystem::canonical(test_build_dir()));
    size_t len = 0;
    c.text = dr_read((std::string(c.root) + "/build/v301/shaders/jobs.json").c_str(), &len);
    ASSERT_NE(c.text, nullptr);
    EXPECT_EQ(strlen(c.text), len);
    c.ents = (DrawEnt *)calloc(DR_ENTRIES_MAX, sizeof(DrawEnt));
    c.n = dr_parse(c.text, c.ents);
    dr_pairs(&c);
    CodeArena arena;
    EXPECT_EQ(c.npairs, 16);
    EXPECT_EQ(c.ncompute, 12);
    for (int i = 0; i < c.npairs; i++) {
        const DrawEnt *pair[2] = {c.pairs[i].vs, c.pairs[i].fs};
        prog_t *p = dr_prog(c.root, pair, 2);
        EXPECT_NE(p, nullptr) << i;
        dr_prog_free(p);
    }
    EXPECT_EQ(dr_read((std::string(c.root) + "/no such census").c_str(), &len), nullptr);
    dr_census_free(&c);
}
