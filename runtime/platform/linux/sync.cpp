// Futex locks usable as exclusive or shared locks, and futex condition variables.
//
// The lock word: bit 31 held exclusively, bit 30 sleepers waiting, bits 0-29 the number of
// shared holders. An uncontended lock or unlock is one compare-and-swap and no system call.
#include "runtime/platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <immintrin.h>

// Locks and condition variables that stay in user space until a thread has to sleep or be woken.
// Exclusive and shared locking both run lock_loop with their own test and step, and the unlock
// functions look at the word they replaced to decide whether wake_sleepers is needed. A condition
// variable is a counter: a waiter sleeps only while it still has the value seen under the mutex,
// and a signal changes it before waking.
enum : uint32_t {
    LOCK_EXCLUSIVE = 0x80000000u,
    LOCK_SLEEPERS = 0x40000000u,
    LOCK_READERS = 0x3FFFFFFFu,
};

enum { LOCK_SPINS = 64 };

static std::atomic_ref<uint32_t> word_of(PlatMutex *m)
{
    return std::atomic_ref<uint32_t>(m->word);
}

static long futex_wait(uint32_t *addr, uint32_t val, const struct timespec *timeout)
{
    return syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, timeout, NULL, 0);
}

static void futex_wake(uint32_t *addr, int count)
{
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, count, NULL, NULL, 0);
}

// The shared spin-then-sleep loop: free(w) says whether the lock can be taken at word w, and
// step(w) is the word after taking it. Every round counts, so a woken thread does not spin again.
template <typename Free, typename Step>
static void lock_loop(PlatMutex *m, Free free, Step step)
{
    auto w = word_of(m);
    for (unsigned i = 0;; i++) {
        uint32_t cur = w.load(std::memory_order_relaxed);
        if (free(cur)) {
            if (w.compare_exchange_weak(cur, step(cur), std::memory_order_acquire,
                                        std::memory_order_relaxed))
                return;
            continue;
        }
        if (i < LOCK_SPINS) {
            _mm_pause();
            continue;
        }
        // The bit must be in the word before the thread sleeps, or the unlock would wake nobody.
        // The kernel compares the word with the value passed and returns at once if it differs, so
        // an unlock in between is not missed.
        if (cur & LOCK_SLEEPERS) {
            futex_wait(&m->word, cur, NULL);
        } else {
            uint32_t marked = cur | LOCK_SLEEPERS;
            if (w.compare_exchange_weak(cur, marked, std::memory_order_relaxed))
                futex_wait(&m->word, marked, NULL);
        }
    }
}

static bool free_for_writer(uint32_t w)
{
    // The sleepers bit does not stop a writer: 0x40000000 is free and becomes 0xC0000000, which
    // keeps the mark for the next unlock.
    return (w & ~LOCK_SLEEPERS) == 0;
}

static bool free_for_reader(uint32_t w)
{
    // Either high bit refuses, so new readers also wait behind sleepers: at 0x40000002 two readers
    // hold the lock and a third must wait. A thread must not take a second shared hold, as it
    // could sleep behind a writer that waits for its first.
    return w <= LOCK_READERS;
}

void plat_mutex_init(PlatMutex *m)
{
    word_of(m).store(0, std::memory_order_relaxed);
}

void plat_mutex_lock(PlatMutex *m)
{
    lock_loop(m, free_for_writer, [](uint32_t w) { return w + LOCK_EXCLUSIVE; });
}

int plat_mutex_trylock(PlatMutex *m)
{
    auto w = word_of(m);
    uint32_t cur = w.load(std::memory_order_relaxed);
    while (free_for_writer(cur)) {
        if (w.compare_exchange_weak(cur, cur + LOCK_EXCLUSIVE, std::memory_order_acquire,
                                    std::memory_order_relaxed))
            return 1;
    }
    return 0;
}

static void wake_sleepers(PlatMutex *m)
{
    // Cleared before the wake, since clearing afterwards could erase the mark of a thread that had
    // just gone to sleep. All are woken because the word no longer tells of any left asleep.
    word_of(m).fetch_and(~LOCK_SLEEPERS, std::memory_order_relaxed);
    futex_wake(&m->word, INT_MAX);
}

void plat_mutex_unlock(PlatMutex *m)
{
    uint32_t old = word_of(m).fetch_and(~LOCK_EXCLUSIVE, std::memory_order_release);
    if (old & LOCK_SLEEPERS)
        wake_sleepers(m);
}

void plat_mutex_lock_shared(PlatMutex *m)
{
    lock_loop(m, free_for_reader, [](uint32_t w) { return w + 1; });
}

int plat_mutex_trylock_shared(PlatMutex *m)
{
    auto w = word_of(m);
    uint32_t cur = w.load(std::memory_order_relaxed);
    while (free_for_reader(cur)) {
        if (w.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed))
            return 1;
    }
    return 0;
}

void plat_mutex_unlock_shared(PlatMutex *m)
{
    uint32_t old = word_of(m).fetch_sub(1, std::memory_order_release);
    // Only the last reader wakes: an old word of 0x40000001 does, 0x40000002 does not.
    if ((old & ~LOCK_EXCLUSIVE) == (LOCK_SLEEPERS | 1))
        wake_sleepers(m);
}

// --- condition variables ----------------------------------------------------------------------

static std::atomic_ref<uint32_t> seq_of(PlatCond *c)
{
    return std::atomic_ref<uint32_t>(c->seq);
}

void plat_cond_init(PlatCond *c)
{
    seq_of(c).store(0, std::memory_order_relaxed);
}

// Returns 0 only when the sleep ended by its time-out.
static int cond_sleep(PlatCond *c, PlatMutex *m, const struct timespec *timeout)
{
    // Read while m is still held: a signal sent after the unlock changes the number, and the futex
    // call then returns instead of sleeping through it.
    uint32_t seq = seq_of(c).load(std::memory_order_relaxed);
    plat_mutex_unlock(m);
    long rc = futex_wait(&c->seq, seq, timeout);
    // Tested before relocking, whose own futex calls may change errno.
    int timed_out = rc == -1 && errno == ETIMEDOUT;
    plat_mutex_lock(m);
    return !timed_out;
}

void plat_cond_wait(PlatCond *c, PlatMutex *m)
{
    cond_sleep(c, m, NULL);
}

int plat_cond_wait_ns(PlatCond *c, PlatMutex *m, uint64_t ns)
{
    struct timespec timeout;
    timeout.tv_sec = (time_t)(ns / 1000000000ull);
    timeout.tv_nsec = (long)(ns % 1000000000ull);
    return cond_sleep(c, m, &timeout);
}

void plat_cond_signal(PlatCond *c)
{
    seq_of(c).fetch_add(1, std::memory_order_release);
    futex_wake(&c->seq, 1);
}

void plat_cond_broadcast(PlatCond *c)
{
    seq_of(c).fetch_add(1, std::memory_order_release);
    futex_wake(&c->seq, INT_MAX);
}
