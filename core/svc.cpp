// Stand-ins until the kernel's supervisor calls are linked: a call is a fatal error naming it,
// and the spin-loop gate yields the processor.
#include "core/svc.h"

#include "core/rt_core.h"
#include "runtime/platform/platform.h"

__attribute__((weak)) void rt_svc(Cpu *cpu, uint32_t imm)
{
    rt_fatal("svc #%#x at %#llx: the kernel's supervisor calls are not part of this build", imm,
             (unsigned long long)cpu->pc);
}

__attribute__((weak)) void rt_spin_gate(Cpu *cpu)
{
    (void)cpu;
    plat_yield();
}
