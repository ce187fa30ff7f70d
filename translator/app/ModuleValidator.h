// The check every module passes before the job step writes it: a module the host's driver
// would be handed with undefined behaviour fails the job instead of being reported "ok".
#pragma once

#include <stdint.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ModuleValidator
{
  public:
    // Raises InvalidModuleException, with the validator's message, when SPIRV-Tools' validator
    // refuses module for the Vulkan 1.1 environment (the checks of spirv-val --target-env
    // vulkan1.1). Under a translation budget the check is a stage of the job: a module larger
    // than MaxModuleSize fails before it, and a module that the validator might take longer
    // with than the job has left is validated in a child process given the time and the memory
    // the job has left; LimitExceededException is raised when it needs more of either.
    static void Check(std::span<const uint8_t> module);

    // The validator's time grows with the square of a module's blocks and more with their
    // nesting: modules of at most SmallModuleBlocks blocks are validated within SmallModuleTime
    // in the worst case, in the process when the job has that much time left.
    static constexpr size_t SmallModuleBlocks = 512;
    static constexpr std::chrono::seconds SmallModuleTime{1};
    // The largest module checked. The validator holds about 25 times a module's size while it
    // checks it, so a module at the cap keeps it near 400 MiB, what a job has left of its
    // memory limit when its translation took the most; the largest module of a real shader is
    // a few hundred KiB.
    static constexpr size_t MaxModuleSize = 16 << 20;

    // The program of the check's child, installed beside the translator program; its one
    // argument is the memory limit of the child in bytes.
    static constexpr const char *ChildProgramName = "zyq_module_check";
    // The child's entry: takes the module from standard input and writes the verdict to
    // standard output, within memoryLimit (decimal bytes) of memory. Returns the exit status.
    static int ChildMain(std::string_view memoryLimit);
    // The program that the child runs: ChildProgramName beside the running program unless a
    // test or benchmark program names another path.
    static void SetChildProgram(std::string path);

  private:
    // The validator's message about words, or nothing when it accepts them.
    static std::optional<std::string> Refusal(const std::vector<uint32_t> &words);
    // The same from a child process, which is killed when the job's time runs out.
    static std::optional<std::string> RefusalInChild(std::span<const uint8_t> module);
    // The count of OpLabel instructions.
    static size_t BlockCount(const std::vector<uint32_t> &words);
};
