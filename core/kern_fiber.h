// The kernel's fibers: guest contexts that one guest thread switches between by hand, as the
// game's nn::os fibers. Guest code reaches them through the overrides of the four nn::os fiber
// functions (InitializeFiber, FinalizeFiber, SwitchToFiber, GetCurrentFiber).
#pragma once

// Called by ExitThread: on a fiber, resumes the thread's own context, which then ends the
// thread there; on the thread's own context it returns at once.
void kern_fiber_unwind(void);
