/*
 * Maps guest symbols to window slots and calls them through rt_call. The constructors and observe
 * fill one map, and each call overload ends in the one taking a vector, which looks the slot up.
 * Failures don't stop the test, so a symbol left without a slot fails again when called and gives
 * 0.
 */
#include "tests/support/override_window.h"

#include <gtest/gtest.h>

#include "runtime/hostfn.h"

OverrideWindow::OverrideWindow(std::initializer_list<const char *> symbols)
    : OverrideWindow(std::vector<const char *>(symbols))
{
}

OverrideWindow::OverrideWindow(const std::vector<const char *> &symbols)
{
    for (const char *symbol : symbols) {
        GuestFn fn = hostfn_override(symbol);
        if (!fn) {
            ADD_FAILURE() << "no override of " << symbol;
            continue;
        }
        slots_[symbol] = hostfn_register(symbol, fn);
    }
}

void OverrideWindow::observe(const char *symbol, uint64_t original)
{
    GuestFn fn = hostfn_observer(symbol);
    if (!fn) {
        ADD_FAILURE() << "no observer of " << symbol;
        return;
    }
    // Replaces the slot an override of the same symbol had here.
    slots_[symbol] = hostfn_register_observer(symbol, fn, original);
}

uint64_t OverrideWindow::call(Cpu *cpu, const char *symbol,
                              std::initializer_list<uint64_t> args) const
{
    // The explicit vector picks the other overload; passing args unchanged would recurse.
    return call(cpu, symbol, std::vector<uint64_t>(args));
}

uint64_t OverrideWindow::call(Cpu *cpu, const char *symbol, const std::vector<uint64_t> &args) const
{
    auto slot = slots_.find(symbol);
    if (slot == slots_.end()) {
        ADD_FAILURE() << "no window slot for " << symbol;
        return 0;
    }
    uint64_t a[8] = {};
    // A failure here doesn't return, so the loop's bound protects a: of ten arguments, the first
    // eight are passed.
    EXPECT_LE(args.size(), 8u);
    int n = 0;
    for (uint64_t arg : args)
        if (n < 8)
            a[n++] = arg;
    return rt_call(cpu, slot->second, n, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

uint64_t OverrideWindow::call(const char *symbol, std::initializer_list<uint64_t> args) const
{
    Cpu cpu = {};
    return call(&cpu, symbol, args);
}
