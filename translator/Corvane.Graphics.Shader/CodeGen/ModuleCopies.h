// Copies of the modules the generators make, for the check that a change leaves the
// translation's output as it was (tools/module_digests.py).
#pragma once

#include <stddef.h>

#include <string_view>

namespace Corvane::Graphics::Shader::CodeGen
{

// Inert unless the environment names a folder in TULQ_TEST_MODULE_COPIES, which only the test
// runs of tools/module_digests.py do: then every module generated in this process, and in the
// translator processes started from it, is written there as a file of its own, named after
// TULQ_TEST_MODULE_NAME (the test that made it) and made unique by the process id and a count.
class ModuleCopies
{
  public:
    // Keeps a copy of the module's bytes with the file extension ("spv" or "glsl").
    static void Keep(std::string_view module, std::string_view extension);
};

} // namespace Corvane::Graphics::Shader::CodeGen
