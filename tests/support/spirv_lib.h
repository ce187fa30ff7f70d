// SPIR-V assembly, disassembly and validation through the SPIRV-Tools library, for tests that
// write small modules as text and check what the runtime makes of them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The words of a module in the assembler's text form; the test fails when it does not assemble.
std::vector<uint32_t> spirv_assemble(const std::string &text);

// The disassembly with friendly names off, one instruction a line.
std::string spirv_text(const uint32_t *words, size_t n);

// Success when the validator, for Vulkan 1.3, accepts the module; otherwise its messages.
testing::AssertionResult spirv_lib_valid(const uint32_t *words, size_t n);
