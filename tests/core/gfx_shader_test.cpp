// The shader manager against the real translator program: requests, the two caches, stored
// requests, a translator that dies or stalls, and many threads asking at once. The manager's
// state lives in statics, so each case runs in a child process with its own cache folder.
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gfx_shader_internal.h"
#include "runtime/gfx.h"
#include "tests/support/child_checks.h"
#include "tests/support/guest_stage.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/shader_cache_entry.h"
#include "tests/support/spirv_lib.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using Stage = GuestStage;

GfxShader *get(const Stage &s, const GfxShaderAnswers *a = nullptr)
{
    return get_shader(s, a);
}

// Position from attribute 0 scaled by two words of constant buffer 1, attribute 0 also to
// varying 0.
const char *const VertexProgram = R"(
    .header vertex
    .cb1 0, 0x3F000000, 0x40000000
    ALD.Offset=0x80.Size=3 R0, RZ
    FMUL R0, R0, c[1][0x0]
    FMUL R1, R1, c[1][0x4]
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x80.Size=3 R0, RZ, RZ
    EXIT
)";

// Varying 0 sampled through texture slot 0 into colour target 0.
const char *const FragmentProgram = R"(
    .header fragment
    .headerword 6, 0xAA
    .headerword 18, 0xF
    IPA.Offset=0x7C R8, RZ, RZ, RZ
    MUFU.Bits(20,4)=4 R8, R8
    IPA.Offset=0x80.Mode=1 R0, RZ, R8, RZ
    IPA.Offset=0x84.Mode=1 R1, RZ, R8, RZ
    TEXS.Bits(36,13)=90 R0, R2, R0, R1
    MOV32I R3, 0x3F800000
    EXIT
)";

// Adds a word of constant buffer 1 to a word of the storage buffer whose address lies in
// constant buffer 0.
const char *const ComputeProgram = R"(
    .cb1 0, 0x3F800000
    MOV R20, c[0][0x110]
    MOV R21, c[0][0x114]
    LDG.E.Bits(48,3)=4 R4, R20
    FADD R4, R4, c[1][0x0]
    STG.E.Bits(48,3)=4 R4, R20
    EXIT
)";

// A compute program whose constant differs by n, so each is a request of its own.
Stage numbered_compute(int n)
{
    return make_stage(GFX_STAGE_CS, "MOV32I R0, " + std::to_string(n) +
                                        "\nMOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n"
                                        "STG.E.Bits(48,3)=4 R0, R20\nEXIT\n");
}

std::vector<uint8_t> module_bytes(const GfxShader *sh)
{
    uint32_t words = 0;
    const uint32_t *spirv = gfx_shader_spirv(sh, &words);
    return std::vector<uint8_t>((const uint8_t *)spirv, (const uint8_t *)(spirv + words));
}

// A case in a child process with the real translator and a cache folder of its own.
class GfxShaderCase
{
  public:
    ChildResult run(const std::function<void()> &body, std::vector<Setting> extra = {},
                    int timeout_s = 120)
    {
        std::vector<Setting> settings = shader_settings(cache_);
        settings.insert(settings.end(), extra.begin(), extra.end());
        return run_case(settings, body, timeout_s);
    }
    std::string cache_dir() const { return cache_; }

  private:
    TempDir dir_;
    std::string cache_ = dir_ / "cache";
};

testing::AssertionResult passed(const ChildResult &r)
{
    if (r.exited && r.status == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "status " << r.status << " signal " << r.signal << "\n"
                                       << r.out << r.err;
}

} // namespace

TEST(GfxShader, TranslatesEachStageAndReportsWhatItBinds)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        GfxShader *vs = get(make_stage(GFX_STAGE_VS, VertexProgram));
        ASSERT_NE(vs, nullptr);
        EXPECT_EQ(gfx_shader_stage(vs), GFX_STAGE_VS);
        EXPECT_TRUE(spirv_valid(module_bytes(vs)));
        GfxShaderIo in[32], out[32];
        EXPECT_EQ(gfx_shader_inputs(vs, in), 1u);
        EXPECT_EQ(in[0].type, GFX_TYPE_FLOAT);
        EXPECT_EQ(gfx_shader_outputs(vs, out), 1u);
        EXPECT_FALSE(gfx_shader_builtin_inputs(vs));
        const GfxShaderRes *res;
        ASSERT_EQ(gfx_shader_resources(vs, GFX_RES_UNIFORM, &res), 1);
        EXPECT_EQ(res[0].binding, 1);
        EXPECT_EQ(res[0].slot, 1) << "constant buffer 1";

        GfxShader *fs = get(make_stage(GFX_STAGE_FS, FragmentProgram));
        ASSERT_NE(fs, nullptr);
        EXPECT_TRUE(spirv_valid(module_bytes(fs)));
        EXPECT_EQ(gfx_shader_inputs(fs, nullptr), 1u);
        EXPECT_EQ(gfx_shader_outputs(fs, out), 1u) << "colour target 0";
        EXPECT_EQ(out[0].comps, 4);
        ASSERT_EQ(gfx_shader_resources(fs, GFX_RES_TEXTURE, &res), 1);
        EXPECT_EQ(res[0].slot, 0) << "the handle at byte 360 of the texture bank";
        EXPECT_EQ(res[0].type, 3) << "2D";
        EXPECT_EQ(res[0].cbuf_slot, -1);
        uint32_t texs = 0, imgs = 0;
        gfx_shader_slot_mask(fs, &texs, &imgs);
        EXPECT_EQ(texs, 1u);
        EXPECT_EQ(imgs, 0u);

        GfxShader *cs = get(make_stage(GFX_STAGE_CS, ComputeProgram));
        ASSERT_NE(cs, nullptr);
        EXPECT_TRUE(spirv_valid(module_bytes(cs)));
        ASSERT_EQ(gfx_shader_resources(cs, GFX_RES_STORAGE, &res), 1);
        EXPECT_EQ(res[0].flags, 1) << "written";
        EXPECT_EQ(res[0].cbuf_slot, 0);
        EXPECT_EQ(res[0].handle, 0x110 / 4);
        EXPECT_EQ(gfx_shader_requests(), 3u);
        EXPECT_EQ(gfx_shader_failures(), 0u);
    })));
}

// The same request is answered from memory with the same handle; other answers make another
// request; with memory dropped the disk cache answers it without the translator, and handles
// given out before stay valid.
TEST(GfxShader, AnswersRepeatsFromMemoryThenFromTheDiskCache)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        Stage fs = make_stage(GFX_STAGE_FS, FragmentProgram);
        GfxShader *first = get(fs);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(get(fs), first);
        EXPECT_EQ(gfx_shader_requests(), 1u);
        EXPECT_EQ(gfx_shader_cache_hits(), 0u);

        GfxShaderAnswers other = {};
        other.frag_out_type[0] = GFX_TYPE_UINT;
        GfxShader *uint_out = get(fs, &other);
        ASSERT_NE(uint_out, nullptr);
        EXPECT_NE(uint_out, first);
        EXPECT_NE(memcmp(gfx_shader_input_id(uint_out), gfx_shader_input_id(first), 32), 0);
        GfxShaderIo out[32];
        gfx_shader_outputs(uint_out, out);
        EXPECT_EQ(out[0].type, GFX_TYPE_UINT) << "the answer reached the translator";
        EXPECT_EQ(gfx_shader_requests(), 2u);

        const std::vector<uint8_t> module = module_bytes(first);
        gfx_shader_drop_memory();
        GfxShader *again = get(fs);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, first);
        EXPECT_EQ(gfx_shader_requests(), 2u) << "the disk cache answered";
        EXPECT_EQ(gfx_shader_cache_hits(), 1u);
        EXPECT_EQ(module_bytes(again), module);
        EXPECT_EQ(module_bytes(first), module) << "the dropped handle is still usable";
        EXPECT_EQ(memcmp(gfx_shader_input_id(again), gfx_shader_input_id(first), 32), 0);
    })));
}

// The request id is a function of the request alone: another process with another cache gives
// the same one.
TEST(GfxShader, RequestIdsAreTheSameInEveryRun)
{
    TempDir dir;
    std::vector<std::string> ids;
    for (int run = 0; run < 2; run++) {
        GfxShaderCase c;
        const std::string file = dir / ("id" + std::to_string(run));
        EXPECT_TRUE(passed(c.run([&] {
            GfxShader *vs = get(make_stage(GFX_STAGE_VS, VertexProgram));
            ASSERT_NE(vs, nullptr);
            write_text(file, std::string((const char *)gfx_shader_input_id(vs), 32));
        })));
        ids.push_back(read_text(file));
    }
    ASSERT_EQ(ids[0].size(), 32u);
    EXPECT_EQ(ids[0], ids[1]);
}

// What the answers and the host facts tell the translator shows in the modules.
TEST(GfxShader, AnswersAndHostFactsChangeTheTranslation)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        // Texture slot 0's kind is asked by the size query.
        Stage sample = make_stage(GFX_STAGE_CS, R"(
            TXQ.Bits(22,6)=1.Bits(31,4)=3.Bits(36,13)=90 R0, R4
            MOV R20, c[0][0x110]
            MOV R21, c[0][0x114]
            STG.E.Bits(48,3)=4 R0, R20
            EXIT
        )");
        GfxShaderAnswers cube = {};
        cube.tex_type[0] = GFX_TEX_CUBE;
        GfxShader *sh = get(sample, &cube);
        ASSERT_NE(sh, nullptr);
        const GfxShaderRes *res;
        ASSERT_EQ(gfx_shader_resources(sh, GFX_RES_TEXTURE, &res), 1);
        EXPECT_EQ(res[0].type, 5) << "cube";
        EXPECT_EQ(gfx_shader_slot_mask(sh, nullptr, nullptr), 1u) << "its kind was asked";

        // The workgroup size is the module's execution mode (OpExecutionMode LocalSize).
        GfxShaderAnswers local = {};
        local.local[0] = 8;
        local.local[1] = 4;
        local.local[2] = 2;
        sh = get(make_stage(GFX_STAGE_CS, ComputeProgram), &local);
        ASSERT_NE(sh, nullptr);
        bool found = false;
        for (const std::vector<uint32_t> &i : spirv_instructions(module_bytes(sh)))
            if ((i[0] & 0xFFFF) == 16 && i.size() == 6 && i[2] == 17)
                found = i[3] == 8 && i[4] == 4 && i[5] == 2;
        EXPECT_TRUE(found) << "LocalSize 8 4 2";

        // An unsigned attribute makes an unsigned input.
        GfxShaderAnswers attr = {};
        attr.attr_type[0] = GFX_TYPE_UINT;
        sh = get(make_stage(GFX_STAGE_VS, VertexProgram), &attr);
        ASSERT_NE(sh, nullptr);
        GfxShaderIo in[32];
        gfx_shader_inputs(sh, in);
        EXPECT_EQ(in[0].type, GFX_TYPE_UINT);

        // A host without native doubles gets modules without the Float64 capability (10), and
        // new host facts make the same request a new translation.
        Stage doubles = make_stage(GFX_STAGE_FS, R"(
            .header fragment
            .headerword 18, 0xF
            MOV32I R5, 0x3FF80000
            DADD R0, R4, R4
            EXIT
        )");
        GfxShader *native = get(doubles);
        uint64_t requests = gfx_shader_requests();
        gfx_shader_set_host(0, 0, 32, 32, 32, 0);
        GfxShader *soft = get(doubles);
        ASSERT_NE(native, nullptr);
        ASSERT_NE(soft, nullptr);
        EXPECT_EQ(gfx_shader_requests(), requests + 1);
        auto has_float64 = [](const GfxShader *s) {
            for (const std::vector<uint32_t> &i : spirv_instructions(module_bytes(s)))
                if ((i[0] & 0xFFFF) == 17 && i.size() == 2 && i[1] == 10)
                    return true;
            return false;
        };
        EXPECT_TRUE(has_float64(native));
        EXPECT_FALSE(has_float64(soft));
        EXPECT_TRUE(spirv_valid(module_bytes(soft)));
    })));
}

// Code the translator refuses fails once: the manager does not ask again, and counts it.
TEST(GfxShader, ARefusedShaderFailsOnceAndIsNotAskedAgain)
{
    GfxShaderCase c;
    ChildResult r = c.run([] {
        Stage bad = make_stage(GFX_STAGE_CS, ".word 0xFFFFFFFFFFFFFFFF\n.word 0\n");
        EXPECT_EQ(get(bad), nullptr);
        EXPECT_EQ(get(bad), nullptr);
        EXPECT_EQ(gfx_shader_requests(), 1u);
        EXPECT_EQ(gfx_shader_failures(), 1u);
        EXPECT_EQ(gfx_stats().shader_failures, 1u);
        EXPECT_NE(get(make_stage(GFX_STAGE_CS, ComputeProgram)), nullptr)
            << "the translator still serves";
    });
    EXPECT_TRUE(passed(r));
    EXPECT_NE(r.err.find("does not translate: "), std::string::npos) << r.err;
}

// What the translator notes of a shader it translated (here: a texture whose kind no answer
// gave) reaches the log once, under the shader's name; the disk cache's copy says it no more.
TEST(GfxShader, TheTranslatorsNotesAreLoggedOnceWhenTranslated)
{
    GfxShaderCase c;
    ChildResult r = c.run([] {
        Stage size_query = make_stage(GFX_STAGE_CS, R"(
            TXQ.Bits(22,6)=1.Bits(31,4)=3.Bits(36,13)=90 R0, R4
            MOV R20, c[0][0x110]
            MOV R21, c[0][0x114]
            STG.E.Bits(48,3)=4 R0, R20
            EXIT
        )");
        ASSERT_NE(get(size_query), nullptr);
        gfx_shader_drop_memory();
        ASSERT_NE(get(size_query), nullptr);
        EXPECT_EQ(gfx_shader_cache_hits(), 1u);
    });
    EXPECT_TRUE(passed(r));
    EXPECT_EQ(count_of(r.err, "无 PC 类型，按 2D"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] shader: "), 1) << r.err;
}

// Lines sent as they are: the translator answers what is not JSON with a "fail " line and
// serves the next request; a line the translator would not answer is not sent.
TEST(GfxShader, RawLinesReachTheTranslatorAsTheyAre)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        char reply[4096];
        ASSERT_EQ(gfx_shader_raw_request("this is not json", reply, sizeof reply), 1);
        EXPECT_EQ(strncmp(reply, "fail ? ", 7), 0) << reply;
        EXPECT_EQ(gfx_shader_raw_request("", reply, sizeof reply), 0);
        EXPECT_EQ(gfx_shader_raw_request("{}\n{}", reply, sizeof reply), 0);
        char small[8];
        ASSERT_EQ(gfx_shader_raw_request("[]", small, sizeof small), 1);
        EXPECT_STREQ(small, "fail ? ") << "cut to the room given";
        EXPECT_NE(get(make_stage(GFX_STAGE_VS, VertexProgram)), nullptr);
    })));
}

TEST(GfxShader, TransformFeedbackLayoutsOfTheControlSection)
{
    const struct {
        uint32_t attrs, comps, stride, outputs, size;
        std::vector<uint8_t> words;
    } cases[] = {
        {0x23222120,
         0x04030303,
         52,
         4,
         52,
         {0x20, 0x21, 0x22, 0x24, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F}},
        {0x23222120, 0x04030303, 48, 4, 0, {}}, // components that do not fill the stride
        {0x2120, 0x0303, 24, 2, 24, {0x20, 0x21, 0x22, 0x24, 0x25, 0x26}},
        {0x2120, 0x0303, 24, 0, 0, {}}, // no outputs
        {0x2120, 0x0303, 24, 5, 0, {}}, // more outputs than the section lists
        {0x1F, 0x04, 16, 1, 0, {}},     // not a generic attribute
        {0x20, 0x05, 20, 1, 0, {}},     // five components
        {0x3F, 0x01, 4, 1, 4, {0x9C}},  // the last generic attribute
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> ctl(2176);
        put32(ctl, 220, c.attrs);
        put32(ctl, 1244, c.comps);
        put32(ctl, 1756, c.stride);
        put32(ctl, 1768, c.outputs);
        uint8_t words[128];
        memset(words, 0xEE, sizeof words);
        EXPECT_EQ(gfx_shader_xfb(ctl.data(), words), c.size) << std::hex << c.attrs;
        std::vector<uint8_t> expected = c.words;
        expected.resize(128);
        EXPECT_EQ(std::vector<uint8_t>(words, words + 128), expected) << std::hex << c.attrs;
    }
    uint8_t words[128];
    EXPECT_EQ(gfx_shader_xfb(nullptr, words), 0u);
}

namespace
{

// A translator that fails on demand, for what the real one never does: it hands each request
// to the real translator unless the file "mode" beside it says "die" (it ends when the request
// comes) or "stall" (it never answers).
class FlakyTranslator
{
  public:
    FlakyTranslator()
    {
        write_text(path(), std::string("#!/usr/bin/env python3\n"
                                       "import os, subprocess, sys, time\n"
                                       "here = os.path.dirname(os.path.abspath(__file__))\n"
                                       "real = subprocess.Popen(['") +
                               test_translator_path() + R"(', '--serve'],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
for line in sys.stdin.buffer:
    try:
        mode = open(os.path.join(here, 'mode')).read().strip()
    except OSError:
        mode = ''
    if mode == 'die':
        sys.exit(3)
    if mode == 'stall':
        time.sleep(3600)
    real.stdin.write(line)
    real.stdin.flush()
    sys.stdout.buffer.write(real.stdout.readline())
    sys.stdout.buffer.flush()
)");
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }
    std::string path() const { return dir_ / "xlate.py"; }
    void set(const std::string &mode) const { write_text(dir_ / "mode", mode); }

  private:
    TempDir dir_;
};

} // namespace

// A translator that ends during a request or stops answering is stopped; that request fails,
// the next ones are served by a new translator, and the failed one is tried again.
TEST(GfxShader, ATranslatorThatDiesOrStallsIsReplaced)
{
    for (const char *mode : {"die", "stall"}) {
        SCOPED_TRACE(mode);
        FlakyTranslator flaky;
        GfxShaderCase c;
        ChildResult r = c.run(
            [&] {
                Stage vs = make_stage(GFX_STAGE_VS, VertexProgram);
                flaky.set(mode);
                EXPECT_EQ(get(vs), nullptr);
                EXPECT_EQ(gfx_shader_failures(), 1u);
                flaky.set("");
                EXPECT_NE(get(make_stage(GFX_STAGE_FS, FragmentProgram)), nullptr);
                EXPECT_NE(get(vs), nullptr) << "tried again";
                EXPECT_EQ(gfx_shader_requests(), 3u);
            },
            {{"ZYQ_XLATE", flaky.path().c_str()}, {"ZYQ_XLATE_TIMEOUT", "1"}});
        EXPECT_TRUE(passed(r));
        const char *line = strcmp(mode, "die") ? "did not answer within 1 s" : "translator ended";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

// A translator that keeps failing the same request is not asked for it a third time.
TEST(GfxShader, ARequestThatKillsTheTranslatorIsTriedTwice)
{
    FlakyTranslator flaky;
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run(
        [&] {
            Stage vs = make_stage(GFX_STAGE_VS, VertexProgram);
            flaky.set("die");
            EXPECT_EQ(get(vs), nullptr);
            EXPECT_EQ(get(vs), nullptr);
            EXPECT_EQ(get(vs), nullptr);
            EXPECT_EQ(gfx_shader_requests(), 2u);
        },
        {{"ZYQ_XLATE", flaky.path().c_str()}})));
}

// Without a translator nothing translates, and the log says where it was looked for.
TEST(GfxShader, AMissingTranslatorFailsRequestsCleanly)
{
    GfxShaderCase c;
    ChildResult r = c.run([] { EXPECT_EQ(get(make_stage(GFX_STAGE_VS, VertexProgram)), nullptr); },
                          {{"ZYQ_XLATE", "/no/such/zyq_xlate"}});
    EXPECT_TRUE(passed(r));
    EXPECT_NE(r.err.find("shader: no translator at /no/such/zyq_xlate"), std::string::npos)
        << r.err;
}

// Many threads asking for the same shaders at once, waiting and in the background: each
// request goes to the translator once, and everybody gets the same handle for it.
TEST(GfxShaderThreads, ConcurrentRequestsAreTranslatedOnce)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        const int shaders = 6, threads = 8;
        std::vector<Stage> stages;
        for (int i = 0; i < shaders; i++)
            stages.push_back(numbered_compute(i));
        std::vector<std::vector<GfxShader *>> seen(threads, std::vector<GfxShader *>(shaders));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                GfxShaderAnswers none = {};
                for (int k = 0; k < shaders; k++) {
                    const Stage &s = stages[(k + t) % shaders];
                    const uint32_t len = (uint32_t)s.code.size();
                    GfxShader *sh;
                    if (t % 2) {
                        int pending = 0;
                        sh = gfx_shader_get_async(s.stage, s.ctl.data(), s.code.data(), len, &none,
                                                  &pending);
                        if (!sh && pending)
                            sh = gfx_shader_await(s.stage, s.ctl.data(), s.code.data(), len, &none);
                    } else {
                        sh = get(s);
                    }
                    seen[t][(k + t) % shaders] = sh;
                }
            });
        for (std::thread &t : pool)
            t.join();
        for (int i = 0; i < shaders; i++) {
            ASSERT_NE(seen[0][i], nullptr);
            for (int t = 1; t < threads; t++)
                EXPECT_EQ(seen[t][i], seen[0][i]) << "thread " << t << " shader " << i;
        }
        EXPECT_EQ(gfx_shader_requests(), (uint64_t)shaders);
        EXPECT_EQ(gfx_shader_failures(), 0u);
    })));
}

// An asynchronous request is pending while the background translates it and answered at once
// after.
TEST(GfxShaderThreads, AsynchronousRequestsArePendingUntilTranslated)
{
    GfxShaderCase c;
    EXPECT_TRUE(passed(c.run([] {
        Stage cs = make_stage(GFX_STAGE_CS, ComputeProgram);
        GfxShaderAnswers none = {};
        const uint32_t len = (uint32_t)cs.code.size();
        int pending = 0;
        EXPECT_EQ(
            gfx_shader_get_async(cs.stage, cs.ctl.data(), cs.code.data(), len, &none, &pending),
            nullptr);
        EXPECT_EQ(pending, 1);
        GfxShader *sh = gfx_shader_await(cs.stage, cs.ctl.data(), cs.code.data(), len, &none);
        ASSERT_NE(sh, nullptr);
        pending = 1;
        EXPECT_EQ(
            gfx_shader_get_async(cs.stage, cs.ctl.data(), cs.code.data(), len, &none, &pending),
            sh);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(gfx_shader_requests(), 1u);
    })));
}

// Requests stored beside the pipeline key file let a later run with an empty disk cache
// translate them by id alone, list them, and prewarm them on several translators.
TEST(GfxShaderThreads, StoredRequestsAreTranslatedByIdInALaterRun)
{
    TempDir dir;
    const std::string keys = dir / "pipeline-keys.bin", ids_file = dir / "ids";
    {
        GfxShaderCase first;
        EXPECT_TRUE(passed(first.run([&] {
            gfx_shader_record_at(keys.c_str());
            GfxShader *vs = get(make_stage(GFX_STAGE_VS, VertexProgram));
            GfxShader *cs = get(make_stage(GFX_STAGE_CS, ComputeProgram));
            ASSERT_NE(vs, nullptr);
            ASSERT_NE(cs, nullptr);
            EXPECT_EQ(get(make_stage(GFX_STAGE_CS, ".word 0xFFFFFFFFFFFFFFFF\n")), nullptr)
                << "a refused request is not stored";
            gfx_shader_record_flush(1);
            write_text(ids_file, std::string((const char *)gfx_shader_input_id(vs), 32) +
                                     std::string((const char *)gfx_shader_input_id(cs), 32));
        })));
    }
    const std::string ids = read_text(ids_file);
    ASSERT_EQ(ids.size(), 64u);
    const uint8_t *vs_id = (const uint8_t *)ids.data(), *cs_id = vs_id + 32;

    GfxShaderCase later;
    EXPECT_TRUE(passed(later.run([&] {
        gfx_shader_record_at(keys.c_str());
        GfxWarmEnt *list = nullptr;
        ASSERT_EQ(gfx_shader_warm_list(&list), 2u);
        EXPECT_EQ(memcmp(list[0].iid, vs_id, 32), 0);
        EXPECT_EQ(list[0].stage, GFX_STAGE_VS);
        EXPECT_EQ(list[1].stage, GFX_STAGE_CS);
        free(list);

        EXPECT_EQ(gfx_shader_load_input(vs_id, 0), nullptr) << "not in this run's caches";
        int owned = 1;
        EXPECT_EQ(gfx_shader_load_private(vs_id, &owned), nullptr);
        GfxShader *vs = gfx_shader_load_input(vs_id, 1);
        ASSERT_NE(vs, nullptr);
        EXPECT_EQ(gfx_shader_stage(vs), GFX_STAGE_VS);
        EXPECT_EQ(memcmp(gfx_shader_input_id(vs), vs_id, 32), 0);
        EXPECT_EQ(gfx_shader_load_input(vs_id, 0), vs);

        uint8_t unknown[32] = {1};
        GfxShader *shaders[3] = {};
        std::string sorted = std::string((const char *)unknown, 32) + ids;
        gfx_shader_prewarm((const uint8_t *)sorted.data(), 3, shaders, 4, 3);
        EXPECT_EQ(shaders[0], nullptr) << "neither cached nor stored";
        EXPECT_EQ(shaders[1], vs);
        ASSERT_NE(shaders[2], nullptr);
        EXPECT_EQ(gfx_shader_requests(), 2u);

        gfx_shader_drop_memory();
        GfxShader *cs = gfx_shader_load_private(cs_id, &owned);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(owned, 1) << "from the disk cache, kept by nobody";
        EXPECT_EQ(gfx_shader_stage(cs), GFX_STAGE_CS);
        gfx_shader_release_private(cs);
    })));
}

// A stored-request file cut in the middle of its second record keeps its first.
TEST(GfxShader, ADamagedRequestFileKeepsTheRequestsBeforeTheDamage)
{
    TempDir dir;
    const std::string keys = dir / "pipeline-keys.bin", file = dir / "shader-requests.bin";
    GfxShaderCase first;
    EXPECT_TRUE(passed(first.run([&] {
        gfx_shader_record_at(keys.c_str());
        ASSERT_NE(get(make_stage(GFX_STAGE_VS, VertexProgram)), nullptr);
        ASSERT_NE(get(make_stage(GFX_STAGE_FS, FragmentProgram)), nullptr);
        gfx_shader_record_flush(0);
    })));
    std::string bytes = read_text(file);
    ASSERT_GT(bytes.size(), 100u);
    write_text(file, bytes.substr(0, bytes.size() - 10));
    GfxShaderCase later;
    ChildResult r = later.run([&] {
        gfx_shader_record_at(keys.c_str());
        GfxWarmEnt *list = nullptr;
        EXPECT_EQ(gfx_shader_warm_list(&list), 1u);
        free(list);
        ASSERT_NE(get(make_stage(GFX_STAGE_CS, ComputeProgram)), nullptr);
        gfx_shader_record_flush(1);
    });
    EXPECT_TRUE(passed(r));
    EXPECT_NE(r.err.find("is damaged after 1 requests"), std::string::npos) << r.err;
    GfxShaderCase third;
    EXPECT_TRUE(passed(third.run([&] {
        gfx_shader_record_at(keys.c_str());
        GfxWarmEnt *list = nullptr;
        EXPECT_EQ(gfx_shader_warm_list(&list), 2u) << "the file was written whole again";
        free(list);
    })));
}

namespace
{

// The damage a case does to a disk cache entry, in place, keeping its size.
typedef void (*Damage)(std::string &entry);

struct DamageCase {
    const char *what;
    Damage damage;
};

const DamageCase DamageCases[] = {
    {"cut in half", [](std::string &e) { e.resize(e.size() / 2); }},
    {"stage 99", [](std::string &e) { cache_entry_set_stage(e, 99); }},
    {"another stage", [](std::string &e) { cache_entry_set_stage(e, GFX_STAGE_FS); }},
    {"a flipped bit of a module operand",
     [](std::string &e) { e[cache_entry_module(e) + 4 * 12] ^= 0x10; }},
    {"another digit in the report",
     [](std::string &e) {
         size_t at = e.find("\"binding\": 1");
         ASSERT_NE(at, std::string::npos) << e;
         e[at + 11] = '2';
     }},
};

} // namespace

// A disk cache entry damaged in any of these ways is not served: the request is translated
// again, the entry replaced (the next run from the disk cache hits it), and one line says so.
// Looked up by id alone, without the request at hand, it gives no shader.
TEST(GfxShader, ADamagedCacheEntryIsTranslatedAgainAndReplaced)
{
    for (const DamageCase &d : DamageCases) {
        SCOPED_TRACE(d.what);
        GfxShaderCase c;
        ChildResult r = c.run([&] {
            Stage vs = make_stage(GFX_STAGE_VS, VertexProgram);
            GfxShader *first = get(vs);
            ASSERT_NE(first, nullptr);
            const std::vector<uint8_t> module = module_bytes(first);
            std::string id((const char *)gfx_shader_input_id(first), 32);
            auto damage_all = [&] {
                for (const auto &e : std::filesystem::directory_iterator(c.cache_dir())) {
                    std::string bytes = read_text(e.path());
                    d.damage(bytes);
                    write_text(e.path(), bytes);
                }
                gfx_shader_drop_memory();
            };
            damage_all();
            EXPECT_EQ(gfx_shader_load_input((const uint8_t *)id.data(), 0), nullptr);
            GfxShader *again = get(vs);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(gfx_shader_stage(again), GFX_STAGE_VS);
            EXPECT_EQ(module_bytes(again), module);
            EXPECT_EQ(gfx_shader_cache_hits(), 0u);
            EXPECT_EQ(gfx_shader_requests(), 2u) << "translated again";
            gfx_shader_drop_memory();
            GfxShader *cached = get(vs);
            ASSERT_NE(cached, nullptr);
            EXPECT_EQ(module_bytes(cached), module);
            EXPECT_EQ(gfx_shader_cache_hits(), 1u) << "the entry was replaced";
            EXPECT_EQ(gfx_shader_requests(), 2u);
        });
        EXPECT_TRUE(passed(r));
        EXPECT_EQ(count_of(r.err, "the disk cache entry is damaged ("), 2) << r.err;
        EXPECT_EQ(count_of(r.err, "; it is not used\n"), 1) << r.err;
        EXPECT_EQ(count_of(r.err, "; it is translated again\n"), 1) << r.err;
    }
}

namespace
{

// A compute module of the right shape for any report.
std::string compute_module()
{
    std::vector<uint32_t> words = spirv_assemble(pipeline_shaders::ComputeText);
    EXPECT_TRUE(spirv_lib_valid(words.data(), words.size()));
    return std::string((const char *)words.data(), 4 * words.size());
}

// A report whose list holds the entry (n times), the other lists empty.
std::string report_with(const std::string &list, const std::string &entry, int n = 1)
{
    std::string entries;
    for (int i = 0; i < n; i++)
        entries += (i ? ", " : "") + entry;
    std::string report = "{";
    for (const char *name : {"cbufs", "sbufs", "textures", "images"})
        report += std::string(report.size() > 1 ? ", " : "") + "\"" + name + "\": [" +
                  (list == name ? entries : "") + "]";
    return report + "}";
}

struct ReportCase {
    const char *list;
    std::string entry;
    int n;
    const char *refusal; // what the line says after "report is refused: "; NULL: accepted
};

const std::string Texture = R"("type": 3, "format": "R8G8B8A8Unorm", "cbuf_slot": -1, )"
                            R"("handle": 90, "separate": false, "flags": 0)";

const ReportCase ReportCases[] = {
    {"cbufs", R"({"binding": -1, "slot": 1})", 1, "cbufs[0].binding = -1, not in 1..65535"},
    {"cbufs", R"({"binding": 1099511627776, "slot": 1})", 1,
     "cbufs[0].binding = 1099511627776, not in 1..65535"},
    {"sbufs", R"({"binding": 65536, "slot": 0})", 1, "sbufs[0].binding = 65536, not in 1..65535"},
    {"textures", R"({"binding": "x", )" + Texture + "}", 1,
     "textures[0].binding = \"x\", not in 1..65535"},
    {"cbufs", R"({"binding": 1, "slot": 2147483648})", 1,
     "cbufs[0].slot = 2147483648, not in 0..32767"},
    {"cbufs", R"({"binding": 1, "slot": 18446744073709551615})", 1,
     "cbufs[0].slot = 18446744073709551615, not in 0..32767"},
    {"cbufs", R"({"binding": 1, "slot": 1e30})", 1, "cbufs[0].slot = 1e+30, not in 0..32767"},
    {"sbufs", R"({"binding": 1, "slot": 0, "cb_slot": 128, "cb_offset": 68, "flags": 0})", 1,
     "sbufs[0].cb_slot = 128, not in -1..127"},
    {"sbufs", R"({"binding": 1, "slot": 0, "cb_slot": 0, "cb_offset": 65536, "flags": 0})", 1,
     "sbufs[0].cb_offset = 65536, not in 0..65535"},
    {"sbufs", R"({"binding": 1, "slot": 0, "cb_slot": 0, "cb_offset": 68, "flags": 256})", 1,
     "sbufs[0].flags = 256, not in 0..255"},
    {"textures", R"({"binding": 1, "array": 1099511627776, )" + Texture + "}", 1,
     "textures[0].array = 1099511627776, not in 0..65535"},
    {"images", R"({"binding": 1, "array": 1, "type": 65536, "handle": 90})", 1,
     "images[0].type = 65536, not in 0..65535"},
    {"textures", R"({"binding": 1, "array": 1, "handle": 4294967296, "type": 3})", 1,
     "textures[0].handle = 4294967296, not in -2147483648..2147483647"},
    {"textures", R"({"binding": 1, "array": 1, "type": 3, "separate": 1})", 1,
     "textures[0].separate = 1, not true or false"},
    {"textures", R"({"binding": 1, "array": 1, )" + Texture + "}", 5000,
     "textures lists 5000 resources, more than 128"},
    // The edges of each field, and a list as long as a pipeline takes.
    {"cbufs", R"({"binding": 65535, "slot": 32767})", 1, nullptr},
    {"sbufs", R"({"binding": 1, "slot": 0, "cb_slot": -1, "cb_offset": 65535, "flags": 255})", 1,
     nullptr},
    {"textures", R"({"binding": 1, "array": 0, )" + Texture + "}", 128, nullptr},
    {"images", R"({"binding": 1, "array": 65535, "type": 65535, "handle": -2147483648})", 1,
     nullptr},
};

} // namespace

// A report with a value that its field cannot hold is refused, and the shader fails with a line
// that names the field; values at the edges of their fields are taken as they are.
TEST(GfxShader, ReportValuesOutsideTheirFieldsAreRefused)
{
    ChildResult r = run_in_child([] {
        const std::string module = compute_module();
        uint8_t iid[32] = {7};
        for (const ReportCase &c : ReportCases) {
            SCOPED_TRACE(c.entry);
            GfxShader *sh = sh_module_build(iid, GFX_STAGE_CS, module,
                                            report_with(c.list, c.entry, c.n), "case", 0);
            EXPECT_EQ(sh != nullptr, c.refusal == nullptr);
            sh_module_free(sh);
        }
        exit_with_test_result();
    });
    EXPECT_TRUE(passed(r));
    size_t refused = 0;
    for (const ReportCase &c : ReportCases) {
        if (!c.refusal)
            continue;
        refused++;
        EXPECT_EQ(count_of(r.err, std::string("shader: case: the translator's report is "
                                              "refused: ") +
                                      c.refusal + "\n"),
                  1)
            << c.refusal << "\n"
            << r.err;
    }
    EXPECT_EQ(count_of(r.err, "shader: case: "), refused) << r.err;
}

// A time limit too long to count in nanoseconds is no limit at all, not an expired one.
TEST(GfxShader, AnEnormousTimeLimitIsNoLimit)
{
    for (const char *limit : {"2e10", "1e300"}) {
        SCOPED_TRACE(limit);
        GfxShaderCase c;
        EXPECT_TRUE(passed(c.run(
            [] {
                EXPECT_NE(get(make_stage(GFX_STAGE_VS, VertexProgram)), nullptr);
                EXPECT_EQ(gfx_shader_failures(), 0u);
            },
            {{"ZYQ_XLATE_TIMEOUT", limit}})));
    }
}
