// The kernel's guest threads and synchronisation objects: handles, threads with priorities, the
// user-mode lock and condition-key protocol, the address arbiter and events. The supervisor calls
// (core/svc.cpp) decode their registers and call these; every result is a console result code.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

enum : uint32_t {
    KERN_OK = 0,
    KERN_INVALID_HANDLE = 0xE401,
    KERN_TIMED_OUT = 0xEA01,
    KERN_CANCELLED = 0xEC01,
    KERN_INVALID_ENUM = 0xF001,
    KERN_INVALID_STATE = 0xFA01,
    KERN_OUT_OF_HANDLES = 0xD201,
};

// The pseudo-handle of the calling thread.
enum : uint32_t { KERN_CURRENT_THREAD = 0xFFFF8000 };
// The lock word's bit that says others wait for the lock.
enum : uint32_t { KERN_LOCK_WAITERS = 0x40000000 };
// A timeout that never ends.
enum : uint64_t { KERN_NO_TIMEOUT = ~0ull };

// What a guest thread does, as kern_thread_state reports it.
enum {
    KERN_STATE_RUNNING = 0,
    KERN_STATE_LOCK = 1,    // blocked on a lock
    KERN_STATE_KEY = 2,     // blocked on a condition key
    KERN_STATE_ADDRESS = 3, // blocked on an address of the arbiter
    KERN_STATE_SYNC = 4,    // blocked in a synchronisation wait
    KERN_STATE_ENDED = 100,
    KERN_STATE_INVALID = -1, // no thread of that handle
};

// --- threads -----------------------------------------------------------------------------------

// A thread that runs the guest function entry with x0 = arg on the stack below stack_top, not
// yet started; priority 0 (highest) to 63. core is kept for the caller (-2 = the default core).
uint32_t kern_thread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int prio, int core,
                            uint32_t *handle);
uint32_t kern_thread_start(uint32_t handle);
// Ends the calling guest thread: unwinds every host call it is inside and never returns.
[[noreturn]] void kern_thread_exit(void);
// Sleeps ns nanoseconds; 0 gives the processor to another thread.
void kern_thread_sleep(uint64_t ns);
uint32_t kern_thread_id(uint32_t handle, uint64_t *id);
int kern_thread_state(uint32_t handle);
// The threads created so far.
uint64_t kern_threads_created(void);

// The guest main thread (its Cpu record while a run of kern_run_on_guest_main is on), its handle
// and its stack.
Cpu *kern_main_thread(uint32_t *handle);
void kern_main_stack(uint64_t *base, uint64_t *size);

// --- handles, events and waits -----------------------------------------------------------------

// A fresh unsignalled event: its writable and readable ends.
uint32_t kern_event_create(uint32_t *writable, uint32_t *readable);
// A service event for host code: its writable handle (0 when the table is full), a readable
// handle of it for the guest, and its signal from any thread.
uint32_t kern_event_new(void);
uint32_t kern_event_readable(uint32_t writable);
uint32_t kern_event_signal(uint32_t writable);
// Clears either end; the reset of a readable end fails with an invalid state when it was clear.
uint32_t kern_event_clear(uint32_t handle);
uint32_t kern_reset_signal(uint32_t handle);
uint32_t kern_close_handle(uint32_t handle);
// Waits for one of n readable events or threads (a thread signals when it ends); index is the
// first signalled one.
uint32_t kern_wait_sync(const uint32_t *handles, int n, uint64_t timeout_ns, int32_t *index);
// Ends the thread's current synchronisation wait with "cancelled", or its next one when it is
// not waiting.
uint32_t kern_cancel_sync(uint32_t thread);

// --- the user-mode lock, condition keys and the address arbiter --------------------------------

uint32_t kern_lock_wait(uint32_t owner, uint64_t lock, uint32_t tag);
uint32_t kern_lock_release(uint64_t lock);
uint32_t kern_key_wait(uint64_t lock, uint64_t key, uint32_t tag, uint64_t timeout_ns);
uint32_t kern_key_signal(uint64_t key, int32_t count);
// Wait types: 0 while less, 1 decrement and wait while less, 2 while equal. Signal types: 0 wake,
// 1 increment when equal and wake, 2 modify by the number of waiters when equal and wake.
uint32_t kern_address_wait(uint64_t addr, uint32_t type, int32_t value, uint64_t timeout_ns);
uint32_t kern_address_signal(uint64_t addr, uint32_t type, int32_t value, int32_t count);

// Test switches of the condition-key wait: the old order releases the lock before it sets the
// key; the hook runs once between the release and the wait.
extern int kern_test_cv_old_order;
extern void (*kern_test_cv_hook)(void);
