// Our layer of the kernel's supervisor calls, which this build does not have: a call is a fatal
// error naming it, and the spin-loop gate yields the processor.
#include "core/svc.h"

#include "core/rt_core.h"
#include "runtime/platform/platform.h"

void rt_svc(Cpu *cpu, uint32_t imm)
{
    rt_fatal("svc #%#x at %#llx: the kernel's supervisor calls are not part of this build", imm,
             (unsigned long long)cpu->pc);
}

void rt_spin_gate(Cpu *cpu)
{
    (void)cpu;
    plat_yield();
}
