/*
 * Linker wraps that stand in front of two back-end functions: one can replace the real answer with
 * one set by a test, the other notes the highest number passed and still calls through.
 */
#include "tests/support/backend_spy.h"

// The back end's own functions (their mangled names: the wrap works on linker symbols).
extern "C" int __real__Z16gfx_replay_asyncv(void);
extern "C" void __real__Z21gfx_present_wait_blitm(uint64_t present_no);

static int async_answer = -1;
static uint64_t blit_waited;

void backend_spy_replay_async(int answer)
{
    __atomic_store_n(&async_answer, answer, __ATOMIC_RELEASE);
}

uint64_t backend_spy_blit_waited(void)
{
    return __atomic_load_n(&blit_waited, __ATOMIC_RELAXED);
}

extern "C" int __wrap__Z16gfx_replay_asyncv(void)
{
    int answer = __atomic_load_n(&async_answer, __ATOMIC_ACQUIRE);
    return answer < 0 ? __real__Z16gfx_replay_asyncv() : answer;
}

extern "C" void __wrap__Z21gfx_present_wait_blitm(uint64_t present_no)
{
    uint64_t seen = __atomic_load_n(&blit_waited, __ATOMIC_RELAXED);
    // Raises the maximum without a lock: with 5 stored, 3 ends the loop and 7 is swapped in. A
    // failed exchange reloads seen, so the comparison is made afresh.
    while (seen < present_no && !__atomic_compare_exchange_n(&blit_waited, &seen, present_no, true,
                                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    __real__Z21gfx_present_wait_blitm(present_no);
}
