// The SPIR-V tools (the validator and disassembler of spirv-val and spirv-dis, from the SPIRV-Tools
// library, in process: the device tests check thousands of modules) on the modules that tests
// build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Success when spirv-val, targeting Vulkan 1.1, accepts the module; otherwise a failure that
// carries the validator's messages. Use as EXPECT_TRUE(spirv_valid(module)).
testing::AssertionResult spirv_valid(const std::vector<uint8_t> &module);

// The module's little-endian words.
std::vector<uint32_t> spirv_words(const std::vector<uint8_t> &module);

// The instructions behind the five header words, each as its words, the opcode word first; the
// test fails when a word count runs past the end.
std::vector<std::vector<uint32_t>> spirv_instructions(const std::vector<uint8_t> &module);

// The module's text as spirv-dis writes it with raw ids, no indentation and no header comment;
// the test fails when the disassembler refuses the module.
std::string spirv_disassemble(const std::vector<uint8_t> &module);

// The instructions of spirv-dis's text of the module, each as its words without a leading
// "%id =", so that the opcode name comes first.
std::vector<std::vector<std::string>>
spirv_disassembled_instructions(const std::vector<uint8_t> &module);
