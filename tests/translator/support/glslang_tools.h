// glslang, the compiler of glslangValidator, linked into the tests, on the GLSL texts that the
// translator writes: it checks them and compiles them to SPIR-V for Vulkan, as
// `glslangValidator -V --target-env vulkan1.1` would, so that a GLSL translation can run through
// the same harness as the translator's own SPIR-V. (In process: the device tests compile
// thousands of texts, and a compiler process a text cost them most of their time.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/ShaderStage.h"

// Success when glslang compiles the text, a shader of the stage, to SPIR-V for Vulkan
// 1.1 and spirv-val accepts the module; module then holds it. Otherwise a failure that carries
// the compiler's messages and the text with line numbers.
testing::AssertionResult glsl_compiled(const std::string &text,
                                       Corvane::Graphics::Shader::ShaderStage stage,
                                       std::vector<uint8_t> &module);

// glsl_compiled without keeping the module. Use as EXPECT_TRUE(glsl_accepted(text, stage)).
testing::AssertionResult glsl_accepted(const std::string &text,
                                       Corvane::Graphics::Shader::ShaderStage stage);
