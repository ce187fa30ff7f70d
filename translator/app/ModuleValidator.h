// The check every module passes before the job step writes it: a module the host's driver
// would be handed with undefined behaviour fails the job instead of being reported "ok".
#pragma once

#include <stdint.h>

#include <span>

class ModuleValidator
{
  public:
    // Raises InvalidModuleException, with the validator's message, when SPIRV-Tools' validator
    // refuses module for the Vulkan 1.1 environment (the checks of spirv-val --target-env
    // vulkan1.1).
    static void Check(std::span<const uint8_t> module);
};
