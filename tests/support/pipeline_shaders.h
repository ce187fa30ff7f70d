// Shader stages for the pipeline tests, written as SPIR-V text, with the reflection the test
// chooses: uniform buffers of set 0 and float4 inputs and outputs.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/gfx_shader_internal.h"
#include "runtime/tex.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/spirv_lib.h"

namespace pipeline_shaders
{

inline const char *const Types = R"(
    %void = OpTypeVoid
    %fn = OpTypeFunction %void
    %float = OpTypeFloat 32
    %v4 = OpTypeVector %float 4
    %one = OpConstant %float 1
    %white = OpConstantComposite %v4 %one %one %one %one
    %ptr_out = OpTypePointer Output %v4
    %ptr_in = OpTypePointer Input %v4
    %blk = OpTypeStruct %v4
    %ptr_u = OpTypePointer Uniform %blk
)";

inline std::string n(int v)
{
    return std::to_string(v);
}

// Uniform buffers of set 0 at the bindings: interface names, decorations, variables.
struct Uniforms {
    std::string names, decorations, variables;
};

inline Uniforms uniforms(const std::vector<int> &bindings)
{
    Uniforms u;
    if (!bindings.empty())
        u.decorations = "OpDecorate %blk Block\nOpMemberDecorate %blk 0 Offset 0\n";
    for (int b : bindings) {
        std::string id = "%u" + n(b);
        u.names += " " + id;
        u.decorations +=
            "OpDecorate " + id + " DescriptorSet 0\nOpDecorate " + id + " Binding " + n(b) + "\n";
        u.variables += id + " = OpVariable %ptr_u Uniform\n";
    }
    return u;
}

// A vertex stage writing its position and varying 0.
inline std::string vertex_text(const std::vector<int> &bindings)
{
    Uniforms u = uniforms(bindings);
    return R"(
        OpCapability Shader
        OpMemoryModel Logical GLSL450
        OpEntryPoint Vertex %main "main" %pos %o0)" +
           u.names + "\nOpDecorate %pos BuiltIn Position\nOpDecorate %o0 Location 0\n" +
           u.decorations + Types + u.variables + R"(
        %pos = OpVariable %ptr_out Output
        %o0 = OpVariable %ptr_out Output
        %main = OpFunction %void None %fn
        %entry = OpLabel
        OpStore %pos %white
        OpStore %o0 %white
        OpReturn
        OpFunctionEnd
    )";
}

// A fragment stage writing colour 0 from the sum of its inputs.
inline std::string fragment_text(const std::vector<int> &bindings,
                                 const std::vector<int> &inputs = {})
{
    Uniforms u = uniforms(bindings);
    std::string names = u.names, decorations = u.decorations, variables = u.variables, body;
    std::string sum = "%white";
    for (int m : inputs) {
        std::string id = "%i" + n(m);
        names += " " + id;
        decorations += "OpDecorate " + id + " Location " + n(m) + "\n";
        variables += id + " = OpVariable %ptr_in Input\n";
        body += "%l" + n(m) + " = OpLoad %v4 " + id + "\n%s" + n(m) + " = OpFAdd %v4 " + sum +
                " %l" + n(m) + "\n";
        sum = "%s" + n(m);
    }
    return R"(
        OpCapability Shader
        OpMemoryModel Logical GLSL450
        OpEntryPoint Fragment %main "main" %c0)" +
           names + "\nOpExecutionMode %main OriginUpperLeft\nOpDecorate %c0 Location 0\n" +
           decorations + Types + variables + R"(
        %c0 = OpVariable %ptr_out Output
        %main = OpFunction %void None %fn
        %entry = OpLabel
    )" + body +
           "OpStore %c0 " + sum + "\nOpReturn\nOpFunctionEnd\n";
}

inline const char *const ComputeText = R"(
    OpCapability Shader
    OpMemoryModel Logical GLSL450
    OpEntryPoint GLCompute %main "main"
    OpExecutionMode %main LocalSize 1 1 1
    %void = OpTypeVoid
    %fn = OpTypeFunction %void
    %main = OpFunction %void None %fn
    %entry = OpLabel
    OpReturn
    OpFunctionEnd
)";

// An empty shader record of the stage. It lives to the end of the process, as the shaders the
// game hands over do, listed so that the leak check knows it is held.
inline GfxShader *new_shader(int stage)
{
    static std::vector<GfxShader *> made;
    GfxShader *sh = made.emplace_back((GfxShader *)calloc(1, sizeof *sh));
    sh->stage = stage;
    return sh;
}

// A shader of the stage with the module and its reflection: uniform buffers at the bindings,
// float4 inputs and outputs at the locations of the masks.
inline GfxShader *fake(int stage, const std::string &text, const std::vector<int> &ubos,
                       uint32_t in_mask, uint32_t out_mask)
{
    GfxShader *sh = new_shader(stage);
    std::vector<uint32_t> words = spirv_assemble(text);
    EXPECT_TRUE(spirv_lib_valid(words.data(), words.size()));
    sh->spirv = (uint32_t *)malloc(words.size() * 4);
    memcpy(sh->spirv, words.data(), words.size() * 4);
    sh->words = (uint32_t)words.size();
    for (int kind = 0; kind < 4; kind++)
        sh->res[kind] = (GfxShaderRes *)calloc(ubos.size() + 1, sizeof(GfxShaderRes));
    for (int b : ubos)
        sh->res[GFX_RES_UNIFORM][sh->nres[GFX_RES_UNIFORM]++].binding = (uint16_t)b;
    for (int m = 0; m < 32; m++) {
        if (in_mask & (1u << m))
            sh->in[m] = {GFX_TYPE_FLOAT, 4, 0};
        if (out_mask & (1u << m))
            sh->out[m] = {GFX_TYPE_FLOAT, 4, 0};
    }
    sh->in_mask = in_mask;
    sh->out_mask = out_mask;
    return sh;
}

inline VkPipeState state(const GfxShader *vs, const GfxShader *fs)
{
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = vs;
    s.fs = fs;
    s.color_fmt[0] = NVN_FORMAT_RGBA8;
    return s;
}

inline VkPipeStats stats()
{
    VkPipeStats st;
    vk_pipeline_stats(&st);
    return st;
}

// Whether the state's record is still being built.
inline bool building(const VkPipeState &s)
{
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    Pipe *r = pipe_find_locked(&k, sizeof k, pipe_key_hash(&k, sizeof k));
    bool b = r && r->building;
    plat_mutex_unlock(&P.lock);
    return b;
}

// Looks the state up, as draws do, until the workers finished it (at most 20 s); the pipeline.
inline VkPipeline until_built(const VkPipeState &s)
{
    uint64_t give_up = plat_now_ns() + 20000000000ull;
    while (plat_now_ns() < give_up) {
        int pending = 0;
        VkPipeline p = vk_pipeline_graphics_async(&s, nullptr, &pending, 50);
        if (!pending && !building(s))
            return p;
        if (!pending)
            usleep(1000); // an interim pipeline comes back at once
    }
    return VK_NULL_HANDLE;
}

} // namespace pipeline_shaders
