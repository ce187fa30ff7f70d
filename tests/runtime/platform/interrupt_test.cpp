// Thread interruption: a thread spinning in a known loop is stopped, seen where it runs, and let
// go on, where it stopped or elsewhere.
//
// These tests start threads but stay out of the ThreadSanitizer pass: that sanitizer holds an
// asynchronous signal back until the thread reaches a call it intercepts, so a thread spinning
// without calls is never stopped where it runs, which is what the tests look at.
#include <atomic>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

namespace
{
// Laid out for the loop below: count at 0, stop at 8, redirected at 16.
struct SpinState {
    volatile uint64_t count;
    volatile uint64_t stop;
    volatile uint64_t redirected;
};

struct Spinner {
    SpinState state = {};
    bool block = false; // the thread blocks the interruption signal while it spins
    PlatIntr *intr = nullptr;
    uintptr_t frame = 0; // the spinning thread's frame, just above the loop's stack pointer
    std::atomic<bool> ready{false};
};
} // namespace

// The loop counts until told to stop; the redirect target marks that it ran and goes back into
// the loop with the stack as it found it, so the loop's final return proves the stack intact.
asm(R"(
    .text
    .globl test_intr_spin, test_intr_spin_loop, test_intr_spin_end, test_intr_spin_redirect
    .type test_intr_spin, @function
test_intr_spin:
test_intr_spin_loop:
    incq (%rdi)
    pause
    cmpq $0, 8(%rdi)
    je test_intr_spin_loop
    ret
test_intr_spin_end:
    .size test_intr_spin, .-test_intr_spin
test_intr_spin_redirect:
    movq $1, 16(%rdi)
    jmp test_intr_spin_loop
)");

extern "C" void test_intr_spin(SpinState *s);
extern "C" char test_intr_spin_loop[], test_intr_spin_end[], test_intr_spin_redirect[];

static void spin_thread(void *arg)
{
    Spinner *s = (Spinner *)arg;
    s->intr = plat_intr_self();
    sigset_t sig;
    sigemptyset(&sig);
    sigaddset(&sig, SIGRTMIN + 4);
    if (s->block)
        pthread_sigmask(SIG_BLOCK, &sig, NULL);
    s->frame = (uintptr_t)__builtin_frame_address(0);
    s->ready = true;
    test_intr_spin(&s->state);
    if (s->block)
        pthread_sigmask(SIG_UNBLOCK, &sig, NULL);
    plat_intr_free(s->intr);
}

// Waits (up to ten seconds) until the loop has counted past since.
static bool counts_past(const Spinner &s, uint64_t since)
{
    for (int i = 0; i < 10000 && s.state.count <= since; i++)
        plat_sleep_ms(1);
    return s.state.count > since;
}

static PlatThread *start_spinner(Spinner *s)
{
    PlatThread *t = plat_thread_new(spin_thread, s, "spinner");
    while (t && !s->ready)
        plat_sleep_ms(1);
    return t;
}

static void end_spinner(Spinner *s, PlatThread *t)
{
    s->state.stop = 1;
    plat_thread_join(t);
}

// A stop may find no answer within its time limit when the machine is busy; that leaves the
// thread running, so the stop is simply tried again.
static int stop_soon(PlatIntr *t, uint64_t *rip, uint64_t *rsp)
{
    for (int attempt = 0; attempt < 1000; attempt++)
        if (plat_intr_stop(t, rip, rsp))
            return 1;
    return 0;
}

static bool in_loop(uint64_t rip)
{
    return rip >= (uintptr_t)test_intr_spin_loop && rip < (uintptr_t)test_intr_spin_end;
}

TEST(PlatIntr, StopsASpinningThreadWhereItRunsAndResumesIt)
{
    Spinner s;
    PlatThread *t = start_spinner(&s);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(s.intr, nullptr);
    ASSERT_TRUE(counts_past(s, 0));

    uint64_t rip = 0, rsp = 0;
    ASSERT_EQ(stop_soon(s.intr, &rip, &rsp), 1);
    EXPECT_EQ(s.intr->state, INTR_STOPPED);
    EXPECT_TRUE(in_loop(rip)) << std::hex << rip;
    EXPECT_LT(rsp, s.frame);
    EXPECT_GT(rsp, s.frame - 4096) << "the thread's own stack";
    uint64_t held = s.state.count;
    plat_sleep_ms(20);
    EXPECT_EQ(s.state.count, held) << "a stopped thread does not run";

    uint64_t rip2, rsp2;
    EXPECT_EQ(plat_intr_stop(s.intr, &rip2, &rsp2), 0) << "already stopped";

    EXPECT_EQ(plat_intr_resume(s.intr, 0), 1);
    EXPECT_TRUE(counts_past(s, held));
    EXPECT_EQ(s.state.redirected, 0u);

    ASSERT_EQ(stop_soon(s.intr, &rip2, &rsp2), 1) << "a resumed thread can be stopped again";
    EXPECT_EQ(rsp2, rsp);
    plat_intr_resume(s.intr, 0);
    end_spinner(&s, t);
}

TEST(PlatIntr, ResumesAtAnotherAddressOnItsOwnStack)
{
    Spinner s;
    PlatThread *t = start_spinner(&s);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(counts_past(s, 0));
    uint64_t rip, rsp;
    ASSERT_EQ(stop_soon(s.intr, &rip, &rsp), 1);
    uint64_t held = s.state.count;
    plat_intr_resume(s.intr, (uint64_t)(uintptr_t)test_intr_spin_redirect);
    for (int i = 0; i < 10000 && !s.state.redirected; i++)
        plat_sleep_ms(1);
    EXPECT_EQ(s.state.redirected, 1u);
    EXPECT_TRUE(counts_past(s, held)) << "the redirected code went back into the loop";

    uint64_t rip2, rsp2;
    ASSERT_EQ(stop_soon(s.intr, &rip2, &rsp2), 1);
    EXPECT_EQ(rsp2, rsp) << "it kept its stack";
    EXPECT_TRUE(in_loop(rip2));
    plat_intr_resume(s.intr, 0);
    end_spinner(&s, t); // the loop's return found its caller's frame intact
}

TEST(PlatIntr, AThreadThatBlocksTheSignalIsNotStopped)
{
    Spinner s;
    s.block = true;
    PlatThread *t = start_spinner(&s);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(counts_past(s, 0));
    uint64_t rip = 1, rsp = 1;
    EXPECT_EQ(plat_intr_stop(s.intr, &rip, &rsp), 0);
    EXPECT_EQ(s.intr->state, INTR_IDLE);
    EXPECT_EQ(rip, 1u) << "outputs untouched";
    EXPECT_TRUE(counts_past(s, s.state.count)) << "it runs on";
    // When the thread unblocks, the late signal finds the request withdrawn and is ignored.
    end_spinner(&s, t);
}

TEST(PlatIntr, RecordStartsIdleAndASignalWithoutOneIsIgnored)
{
    PlatIntr *me = plat_intr_self();
    ASSERT_NE(me, nullptr);
    EXPECT_TRUE(pthread_equal(me->pt, pthread_self()));
    EXPECT_EQ(me->state, INTR_IDLE);
    plat_intr_free(me);
    EXPECT_EQ(pthread_kill(pthread_self(), SIGRTMIN + 4), 0);
    SUCCEED() << "the handler returned at once";
}
