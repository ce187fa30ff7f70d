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

#include "runtime/gfx.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"

using Corvane::Graphics::Shader::Testing::AssembledShader;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

const char *const Translator = ZYQ_BUILD_DIR "/translator/zyq_xlate";

// One stage as the NVN front end holds it: the code (vertex and fragment stages behind a
// 48-byte prefix) with constant buffer 1 at its end, and the control section that says where.
struct Stage {
    int stage;
    std::vector<uint8_t> code;
    std::vector<uint8_t> ctl = std::vector<uint8_t>(2176);
};

void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    memcpy(bytes.data() + at, &value, 4);
}

Stage make_stage(int stage, const std::string &source)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(source);
    Stage s{stage, std::vector<uint8_t>(stage == GFX_STAGE_CS ? 0 : 48)};
    const std::vector<uint8_t> program = shader.Bytes();
    s.code.insert(s.code.end(), program.begin(), program.end());
    put32(s.ctl, 0x700, (uint32_t)s.code.size());
    s.code.insert(s.code.end(), shader.ConstantBuffer1.begin(), shader.ConstantBuffer1.end());
    put32(s.ctl, 0x704, (uint32_t)s.code.size());
    return s;
}

GfxShader *get(const Stage &s, const GfxShaderAnswers *a = nullptr)
{
    GfxShaderAnswers none = {};
    return gfx_shader_get(s.stage, s.ctl.data(), s.code.data(), (uint32_t)s.code.size(), nullptr,
                          a ? a : &none);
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
        std::vector<Setting> settings = {{"ZYQ_XLATE", Translator},
                                         {"ZYQ_SHADER_CACHE", cache_.c_str()}};
        settings.insert(settings.end(), extra.begin(), extra.end());
        return run_with_settings(
            settings,
            [&] {
                body();
                exit_with_test_result();
            },
            timeout_s);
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
