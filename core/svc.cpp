// The supervisor calls: each one decodes the registers of its call and asks the kernel
// (core/kern_thread.h). A call this kernel does not have is a fatal error naming it.
#include "core/svc.h"

#include <stdio.h>
#include <unistd.h>

#include "core/kern.h"
#include "core/kern_thread.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"

// Null unless a test sets it, so by default SVC_EXIT_PROCESS ends the whole host process.
void (*svc_test_exit_hook)(int code);

// Guest threads may count at the same time, so it is only touched through atomics. Relaxed order
// is enough because no other data is published through it.
static uint64_t calls;

// The values are the immediates that call() switches on. A number without a case there ends in
// rt_fatal.
enum {
    SVC_EXIT_PROCESS = 7,
    SVC_CREATE_THREAD = 8,
    SVC_START_THREAD = 9,
    SVC_EXIT_THREAD = 10,
    SVC_SLEEP_THREAD = 11,
    SVC_GET_CURRENT_PROCESSOR_NUMBER = 16,
    SVC_SIGNAL_EVENT = 17,
    SVC_CLEAR_EVENT = 18,
    SVC_CLOSE_HANDLE = 22,
    SVC_RESET_SIGNAL = 23,
    SVC_WAIT_SYNCHRONIZATION = 24,
    SVC_CANCEL_SYNCHRONIZATION = 25,
    SVC_ARBITRATE_LOCK = 26,
    SVC_ARBITRATE_UNLOCK = 27,
    SVC_WAIT_PROCESS_WIDE_KEY_ATOMIC = 28,
    SVC_SIGNAL_PROCESS_WIDE_KEY = 29,
    SVC_GET_THREAD_ID = 37,
    SVC_WAIT_FOR_ADDRESS = 52,
    SVC_SIGNAL_TO_ADDRESS = 53,
    SVC_CREATE_EVENT = 69,
};

static void exit_process(void)
{
    if (svc_test_exit_hook) {
        svc_test_exit_hook(0);
        return;
    }
    // _exit runs no exit handlers and flushes no stdio streams, so output still buffered would be
    // lost without this flush.
    fflush(NULL);
    _exit(0);
}

// Takes the handle array from x1, its length from x2 and the timeout from x3. The index goes back
// in x1, and the result reaches x0 through rt_svc.
static uint32_t wait_synchronization(Cpu *cpu)
{
    int32_t index = -1;
    uint32_t r =
        kern_wait_sync((const uint32_t *)(uintptr_t)cpu->x[1], (int)cpu->x[2], cpu->x[3], &index);
    // Written only after the kernel call, since x1 held the array's address until then. An index
    // left at -1 is sign-extended to 64 one bits.
    cpu->x[1] = (uint64_t)(int64_t)index;
    return r;
}

// The new handle replaces the first argument in x1, or 0 does if the kernel stores none.
static uint32_t create_thread(Cpu *cpu)
{
    uint32_t h = 0;
    uint32_t r =
        kern_thread_create(cpu->x[1], cpu->x[2], cpu->x[3], (int)cpu->x[4], (int)cpu->x[5], &h);
    cpu->x[1] = h;
    return r;
}

// Hands back two handles, w in x1 and r in x2, next to the result.
static uint32_t create_event(Cpu *cpu)
{
    uint32_t w = 0, r = 0;
    uint32_t result = kern_event_create(&w, &r);
    cpu->x[1] = w;
    cpu->x[2] = r;
    return result;
}

// x1 is both the handle going in and the 64-bit id coming out.
static uint32_t thread_id(Cpu *cpu)
{
    uint64_t id = 0;
    uint32_t r = kern_thread_id((uint32_t)cpu->x[1], &id);
    cpu->x[1] = id;
    return r;
}

// The result of the call, or 1 << 32 for a call without a result in x0.
static uint64_t call(Cpu *cpu, uint32_t imm)
{
    // A view of the live registers, not a copy. The kernel's 32-bit results widen with a zero
    // upper half, so none can be mistaken for the 1 << 32 marker.
    const uint64_t *x = cpu->x;
    switch (imm) {
    case SVC_EXIT_PROCESS:
        exit_process();
        return 1ull << 32;
    case SVC_CREATE_THREAD:
        return create_thread(cpu);
    case SVC_START_THREAD:
        return kern_thread_start((uint32_t)x[0]);
    case SVC_EXIT_THREAD:
        kern_thread_exit();
    case SVC_SLEEP_THREAD:
        kern_thread_sleep(x[0]);
        return 1ull << 32;
    case SVC_GET_CURRENT_PROCESSOR_NUMBER:
        // Without the cast to uint32_t a negative number would sign-extend into the upper half,
        // and rt_svc would leave x0 unwritten.
        return (uint64_t)(uint32_t)kern_core_number();
    case SVC_SIGNAL_EVENT:
        return kern_event_signal((uint32_t)x[0]);
    case SVC_CLEAR_EVENT:
        return kern_event_clear((uint32_t)x[0]);
    case SVC_CLOSE_HANDLE:
        return kern_close_handle((uint32_t)x[0]);
    case SVC_RESET_SIGNAL:
        return kern_reset_signal((uint32_t)x[0]);
    case SVC_WAIT_SYNCHRONIZATION:
        return wait_synchronization(cpu);
    case SVC_CANCEL_SYNCHRONIZATION:
        return kern_cancel_sync((uint32_t)x[0]);
    case SVC_ARBITRATE_LOCK:
        return kern_lock_wait((uint32_t)x[0], x[1], (uint32_t)x[2]);
    case SVC_ARBITRATE_UNLOCK:
        return kern_lock_release(x[0]);
    case SVC_WAIT_PROCESS_WIDE_KEY_ATOMIC:
        return kern_key_wait(x[0], x[1], (uint32_t)x[2], x[3]);
    case SVC_SIGNAL_PROCESS_WIDE_KEY:
        return kern_key_signal(x[0], (int32_t)x[1]);
    case SVC_GET_THREAD_ID:
        return thread_id(cpu);
    case SVC_WAIT_FOR_ADDRESS:
        return kern_address_wait(x[0], (uint32_t)x[1], (int32_t)x[2], x[3]);
    case SVC_SIGNAL_TO_ADDRESS:
        return kern_address_signal(x[0], (uint32_t)x[1], (int32_t)x[2], (int32_t)x[3]);
    case SVC_CREATE_EVENT:
        return create_event(cpu);
    default:
        rt_fatal("svc #%#x at %#llx: this kernel has no such supervisor call", imm,
                 (unsigned long long)cpu->pc);
    }
}

void rt_svc(Cpu *cpu, uint32_t imm)
{
    // Counted before the call runs, because ending the process never comes back here.
    __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED);
    uint64_t r = call(cpu, imm);
    // The marker 1 << 32 shifts down to 1, so x0 keeps its old value; a result such as 0 shifts to
    // 0 and is stored.
    if (r >> 32 == 0)
        cpu->x[0] = r;
}

uint64_t svc_calls(void)
{
    return __atomic_load_n(&calls, __ATOMIC_RELAXED);
}

// A spinning thread gives its core to a thread that may be the one it waits for.
void rt_spin_gate(Cpu *cpu)
{
    (void)cpu;
    kern_core_yield();
}
