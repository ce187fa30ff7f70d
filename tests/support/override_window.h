// Calls overrides as lifted code does: through the host-function window slots of their guest
// symbols, with rt_call and a guest Cpu record.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "runtime/cpu.h"

class OverrideWindow
{
  public:
    // Gives the override of every symbol its window slot; the test fails for a symbol without
    // one. The first call seals the registry, so every symbol is registered here, up front.
    explicit OverrideWindow(std::initializer_list<const char *> symbols);
    explicit OverrideWindow(const std::vector<const char *> &symbols);
    // Gives the observer of symbol its window slot, running the guest function at original as
    // the observed function; like the constructor, before the first call.
    void observe(const char *symbol, uint64_t original);

    // Runs the override of symbol on cpu with up to 8 arguments in x0 upwards; returns x0.
    uint64_t call(Cpu *cpu, const char *symbol, std::initializer_list<uint64_t> args) const;
    uint64_t call(Cpu *cpu, const char *symbol, const std::vector<uint64_t> &args) const;
    // The same on a zeroed Cpu record.
    uint64_t call(const char *symbol, std::initializer_list<uint64_t> args = {}) const;

  private:
    std::map<std::string, uint64_t> slots_;
};
