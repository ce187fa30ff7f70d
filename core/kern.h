// The kernel's basics: which host thread runs which guest CPU state, the guest cores (three, as
// the console gives a game) that guest threads hold while they run guest code and give up around
// blocking host waits, the common clock, and system events that host code signals.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The guest CPU state of the calling thread; NULL on a thread that is no guest thread.
// Async-signal-safe.
Cpu *kern_cpu(void);
// Makes the calling thread the guest thread that runs on cpu, waiting for a free core and holding
// it, or, for NULL, a host thread again that gives its core up. A thread that ends bound gives its
// core up too.
void kern_bind_thread(Cpu *cpu);

// The kernel's record of a guest thread, which Cpu.thread points to. Host-call tracking reads
// and writes the first two words from host code.
typedef struct KernThread {
    uint32_t preempt;    // nonzero while the scheduler waits for the thread to give way
    uint32_t host_depth; // nesting of tracked host calls
    uint32_t handle;     // the guest thread's handle
} KernThread;

// Nonzero while the scheduler wants to know when guest threads leave host code.
extern int kern_host_track;
// A tracked thread left host code with a preemption pending: it gives way here.
void kern_host_left(KernThread *t);
// The handle of the calling thread's guest thread; 0 on a host thread or without a record.
uint32_t kern_cur_handle(void);

// A guest thread gives up its core around a blocking host wait: the token of a real release is
// never 0; on a host thread, or one that has already given its core up, the token is 0.
uint64_t kern_core_away(void);
// Takes a core back for a nonzero token, waiting in turn behind the threads that asked first,
// and clears the token; a token of 0 does nothing. Never call it holding a lock that a thread
// with a core may wait for.
void kern_core_back(uint64_t *token);
// 1 when the calling thread is a guest thread that holds its core.
int kern_core_held(void);
// The core the calling thread holds (0 to 2), -1 when it holds none.
int kern_core_number(void);
// Gives the calling guest thread's core to the next thread that waits for one and takes a core
// again in turn; a thread without a core only lets other host threads run.
void kern_core_yield(void);

enum { KERN_CORES = 3 };

// The threads holding a core now and the most that held one at once since the last reset. With
// ZYQ_FREE_CORES on, any number of threads hold a core at once (their numbers then repeat).
typedef struct KernCoreStats {
    int holders;
    int max_holders;
} KernCoreStats;
KernCoreStats kern_core_stats(void);
void kern_core_stats_reset(void);

// Runs fn as the guest main thread, on a thread of its own bound to the main thread's Cpu record
// (the kernel's thread of id 0x51 and priority 44, with its handle, a guest stack and thread-local
// region from kernel memory; core/kern_thread.h), and returns when fn returns or the thread calls
// ExitThread. Runs of it follow one another; each starts from a zeroed record.
void kern_run_on_guest_main(void (*fn)(Cpu *cpu));

// The common clock in nanoseconds: monotonic, or the test clock while one is set.
uint64_t kern_now_ns(void);
// Test switch: fixes kern_now_ns at ns; 0 returns to the monotonic clock.
void kern_test_clock(uint64_t ns);

enum { KERN_EVENT_MANUAL_CLEAR = 0, KERN_EVENT_AUTO_CLEAR = 1 };

// Makes the guest system event at address event a fresh, unsignalled event for a host source.
void kern_bind_system_event(Cpu *cpu, uint64_t event, int clear_mode);
// Signals a bound event from any thread and wakes its waiters.
void kern_signal_system_event(uint64_t event);
// Waits up to timeout_ns for the event, giving up the guest core meanwhile; 1 when it was
// signalled (an auto-clear event is cleared by the wait that sees it), 0 on time-out.
int kern_wait_system_event(uint64_t event, uint64_t timeout_ns);
void kern_clear_system_event(uint64_t event);
