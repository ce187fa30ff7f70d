// Guest shader stages for the tests of the shader manager and the pipelines: a program written
// with the translator tests' Maxwell assembler, laid out as the NVN front end holds a program's
// stage, and asked of the shader manager running the build's translator.
#pragma once

#include <string.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "runtime/gfx.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/vulkan_device.h"
#include "tests/translator/support/maxwell_assembler.h"

inline const std::string test_translator_program = test_build_dir() + "/translator/zyq_xlate";

inline const char *test_translator_path(void)
{
    return test_translator_program.c_str();
}

// One stage: the code (vertex and fragment stages behind a 48-byte prefix) with constant buffer
// 1 at its end, and the 2176-byte control section that says where.
struct GuestStage {
    int stage;
    std::vector<uint8_t> code;
    std::vector<uint8_t> ctl = std::vector<uint8_t>(2176);
};

inline void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    memcpy(bytes.data() + at, &value, 4);
}

inline GuestStage make_stage(int stage, const std::string &source)
{
    using Corvane::Graphics::Shader::Testing::AssembledShader;
    using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
    const AssembledShader shader = MaxwellAssembler::Assemble(source);
    GuestStage s{stage, std::vector<uint8_t>(stage == GFX_STAGE_CS ? 0 : 48)};
    const std::vector<uint8_t> program = shader.Bytes();
    s.code.insert(s.code.end(), program.begin(), program.end());
    put32(s.ctl, 0x700, (uint32_t)s.code.size());
    s.code.insert(s.code.end(), shader.ConstantBuffer1.begin(), shader.ConstantBuffer1.end());
    put32(s.ctl, 0x704, (uint32_t)s.code.size());
    return s;
}

// The stage's shader under the answers (none when null), waiting for its translation.
inline GfxShader *get_shader(const GuestStage &s, const GfxShaderAnswers *a = nullptr)
{
    GfxShaderAnswers none = {};
    return gfx_shader_get(s.stage, s.ctl.data(), s.code.data(), (uint32_t)s.code.size(), nullptr,
                          a ? a : &none);
}

// The settings under which the shader manager runs the build's translator with its disk cache in
// the folder cache.
inline std::vector<Setting> shader_settings(const std::string &cache)
{
    static std::list<std::string> keep; // the settings point into it
    keep.push_back(cache);
    return {{"ZYQ_XLATE", test_translator_path()}, {"ZYQ_SHADER_CACHE", keep.back().c_str()}};
}

// Runs body on the device in a child whose shader manager translates with the build's translator
// into a cache folder kept for this test process, the extra settings after those.
inline ChildResult run_translating(const std::vector<Setting> &extra,
                                   const std::function<void()> &body)
{
    static TempDir cache;
    std::vector<Setting> settings = shader_settings(cache.path());
    settings.insert(settings.end(), extra.begin(), extra.end());
    return run_on_device(settings, body);
}

// The settings that put the replay's savings for draws (the descriptor build skip, the shader memo
// and the texture descriptor memo) in their check modes: each saved step is done as well and a
// difference ends the process. A clean run logs "vk_exec: descriptor build skip check".
inline std::vector<Setting> saving_checks()
{
    return {{"ZYQ_BIND_SKIP", "check"}, {"ZYQ_SHADER_MEMO", "check"}, {"ZYQ_TEX_MEMO", "check"}};
}

// Maxwell programs the draw tests share: the vertex position from attribute 0, opaque magenta
// into colour target 0, and what texture slot 0 holds at (0.25, 0.25), inside its top left
// quarter, into colour target 0.
inline const char *const PositionProgram = R"(
    .header vertex
    ALD.Offset=0x80.Size=3 R0, RZ
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    EXIT
)";
inline const char *const MagentaProgram = R"(
    .header fragment
    .headerword 18, 0x0F
    MOV32I R0, 0x3F800000
    MOV32I R1, 0x0
    MOV32I R2, 0x3F800000
    MOV32I R3, 0x3F800000
    EXIT
)";
inline const char *const SampleTopLeftProgram = R"(
    .header fragment
    .headerword 18, 0x0F
    MOV32I R0, 0x3E800000
    MOV32I R1, 0x3E800000
    TEXS.Bits(36,13)=90 R0, R2, R0, R1
    MOV32I R3, 0x3F800000
    EXIT
)";
