// The check every module passes before the job step writes it: a module the host's driver
// would be handed with undefined behaviour fails the job instead of being reported "ok".
#pragma once

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

class ModuleValidator
{
  public:
    // Raises InvalidModuleException, with the validator's message, when SPIRV-Tools' validator
    // refuses module for the Vulkan 1.1 environment (the checks of spirv-val --target-env
    // vulkan1.1). The validator's time grows with the square of a module's blocks and more
    // with their nesting, so a module of more than SmallModuleBlocks blocks is validated in a
    // child process given the time the current translation budget has left, and
    // LimitExceededException is raised when it takes longer.
    static void Check(std::span<const uint8_t> module);

    // Modules of at most this many blocks are validated within a second in the worst case.
    static constexpr size_t SmallModuleBlocks = 512;

  private:
    // The validator's message about words, or nothing when it accepts them.
    static std::optional<std::string> Refusal(const std::vector<uint32_t> &words);
    // The same from a child process, which is killed when it takes longer than the seconds.
    static std::optional<std::string> RefusalInChild(const std::vector<uint32_t> &words,
                                                     double seconds);
    // The count of OpLabel instructions.
    static size_t BlockCount(const std::vector<uint32_t> &words);
};
