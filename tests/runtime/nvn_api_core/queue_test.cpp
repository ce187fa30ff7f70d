// Queues, sync objects and the level-of-detail guard: the queue builder's sizes, submissions as
// the back end receives them, the highest fence kept across submits from several threads, the
// wait after every submit, finish, the results of sync waits, and the guard that waits for the
// latest submission at one call site of the game.
//
// The fence, the ring of submissions, the cached switches and the back end are process state,
// so every case runs in a child.
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/backend_spy.h"
#include "tests/support/child.h"
#include "tests/support/command_buffer.h"
#include "tests/support/gfx_recorder.h"
#include "tests/support/guest_arena.h"
#include "tests/support/lifted.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// The names of this file, apart from those of the other test files of its batch.
namespace queue_test
{

// Holds the builder at offset 0, the queue at 0x1000, the sync objects from 0x4000 and the guard's
// object at 0x8000, so the highest byte used directly, 0x8529, is well inside.
static const uint64_t ARENA_SIZE = 0x10000;

// Guest objects at fixed places in the arena.
static NVNqueueBuilder *queue_builder(void)
{
    return (NVNqueueBuilder *)(uintptr_t)GUEST_ARENA;
}

static NVNqueue *queue_obj(void)
{
    return (NVNqueue *)(uintptr_t)(GUEST_ARENA + 0x1000);
}

// The same bytes as queue_obj(), seen as the runtime's own record. It is const because the tests
// read the fields back and leave the writing to the entries.
static const queue_t *queue(void)
{
    return (const queue_t *)queue_obj();
}

// Sync objects lie 0x100 apart, so number 1 is at offset 0x4100. An index of 0x40 would land on
// the guard's object at 0x8000.
static NVNsync *sync_obj(int i)
{
    return (NVNsync *)(uintptr_t)(GUEST_ARENA + 0x4000 + 0x100 * (uint64_t)i);
}

// Unlike queue(), this view is writable: the wait tests plant fenced and fence directly to reach
// states that would otherwise need a matching submission.
static sync_t *sync_rec(int i)
{
    return (sync_t *)sync_obj(i);
}

// Game objects that the guard's caller hands over in x19.
static uint8_t *guard_object(void)
{
    return (uint8_t *)(uintptr_t)(GUEST_ARENA + 0x8000);
}

// A failed ASSERT returns from this function only, so the calling test body still runs on after
// it.
static void init_queue(void)
{
    nvn_entry(nvnp_nvnQueueBuilderSetDefaults, guest_addr(queue_builder()));
    // The device is just a recognisable number; the initialise test expects to read 0x7777 back
    // from the queue.
    nvn_entry(nvnp_nvnQueueBuilderSetDevice, guest_addr(queue_builder()), 0x7777);
    ASSERT_EQ(
        nvn_entry(nvnp_nvnQueueInitialize, guest_addr(queue_obj()), guest_addr(queue_builder())),
        1u);
}

// Submits the handles on the arena's queue; returns x0, which the entry leaves alone.
static uint64_t submit(uint64_t n, const uint64_t *handles)
{
    return nvn_entry(nvnp_nvnQueueSubmitCommands, guest_addr(queue_obj()), n, guest_addr(handles));
}

// Fences sync object i on the arena's queue and waits on it at once. The result is that of the
// wait: 0 when already signalled, 1 when signalled during the wait, 2 when not signalled.
static uint64_t fence_and_wait(int i, uint64_t timeout_ns)
{
    nvn_entry(nvnp_nvnQueueFenceSync, guest_addr(queue_obj()), guest_addr(sync_obj(i)), 0, 0);
    return nvn_entry(nvnp_nvnSyncWait, guest_addr(sync_obj(i)), timeout_ns);
}

typedef std::vector<std::string> Calls;

// Runs body in a child with the recorder as back end, over the arena and an initialised queue.
static void with_recorder(const std::function<void(GfxRecorder &)> &body,
                          const std::vector<Setting> &settings = {})
{
    // The settings go in with the child because switches are cached per process. The recorder is
    // installed before the queue is initialised and before body runs, and body's failed
    // expectations reach the parent through the exit status, which is why the child ends in
    // exit_with_test_result.
    ChildResult r = run_with_settings(settings, [&] {
        GfxRecorder &rec = gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        body(rec);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- queue builder and queue -------------------------------------------------------------------

TEST(NvnQueueBuilder, DefaultsSettersAndTheQueueMemorySize)
{
    ChildResult r = run_in_child([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        const queue_builder_t *b = (const queue_builder_t *)queue_builder();
        uint64_t x0 = guest_addr(queue_builder());
        // A non-zero fill tells a field that the defaults leave alone (dev) from one they set to
        // zero (flags, mem).
        memset(queue_builder(), 0xEE, sizeof(NVNqueueBuilder));
        nvn_entry(nvnp_nvnQueueBuilderSetDefaults, x0);
        EXPECT_EQ(b->dev, 0xEEEEEEEEEEEEEEEEu) << "the device is kept";
        // Or-ing the two fields gives 0 only if both are 0.
        EXPECT_EQ(b->flags | b->reserved, 0u);
        EXPECT_EQ(b->cmd_sz, 65536u);
        EXPECT_EQ(b->comp_sz, 262144u);
        EXPECT_EQ(b->ctl_sz, 16384u);
        EXPECT_EQ(b->flush, 4096u);
        EXPECT_EQ(b->mem | b->mem_sz, 0u);
        // The sum of the three default sizes: 65536 + 262144 + 16384 = 344064.
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueBuilderGetQueueMemorySize, x0), 344064u);
        nvn_entry(nvnp_nvnQueueBuilderSetDevice, x0, 0x1234);
        // The upper half is set on purpose: a 64-bit store would spill into the neighbouring field
        // or read back as more than 3.
        nvn_entry(nvnp_nvnQueueBuilderSetFlags, x0, 0xFFFFFFFF00000003);
        nvn_entry(nvnp_nvnQueueBuilderSetCommandMemorySize, x0, 1);
        nvn_entry(nvnp_nvnQueueBuilderSetComputeMemorySize, x0, 0);
        nvn_entry(nvnp_nvnQueueBuilderSetControlMemorySize, x0, 4096);
        nvn_entry(nvnp_nvnQueueBuilderSetCommandFlushThreshold, x0, 0x800);
        nvn_entry(nvnp_nvnQueueBuilderSetQueueMemory, x0, 0x71000000, 0x20000);
        EXPECT_EQ(b->dev, 0x1234u);
        EXPECT_EQ(b->flags, 3u) << "the low 32 bits";
        EXPECT_EQ(b->cmd_sz, 1u);
        EXPECT_EQ(b->comp_sz, 0u);
        EXPECT_EQ(b->ctl_sz, 4096u);
        EXPECT_EQ(b->flush, 0x800u);
        EXPECT_EQ(b->mem, 0x71000000u);
        EXPECT_EQ(b->mem_sz, 0x20000u);
        // The sizes are now 1, 0 and 4096. Their sum, 4097, rounds up to 8192 in steps of 4096;
        // rounding each size first gives the same result, so this case does not tell the two
        // apart.
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueBuilderGetQueueMemorySize, x0), 8192u) << "rounded up";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnQueue, InitializeFinalizeAndGetError)
{
    ChildResult r = run_in_child([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        // The fill makes it visible how far initialisation writes: byte 24, the first one past the
        // record, must still be 0xAB.
        memset(queue_obj(), 0xAB, sizeof(NVNqueue));
        // Tracing is on around the initialisation alone, so the line the parent looks for comes
        // from that call.
        rt_trace |= RT_TRACE_GFX;
        init_queue();
        rt_trace &= ~RT_TRACE_GFX;
        EXPECT_EQ(queue()->magic, NVN_TAG_QUEUE);
        EXPECT_EQ(queue()->zero, 0u);
        EXPECT_EQ(queue()->dev, 0x7777u);
        EXPECT_EQ(queue()->submits, 0u);
        EXPECT_EQ(((const uint8_t *)queue_obj())[24], 0xAB) << "24 bytes are the record";
        // The second byte is a sentinel that would change if the entry wrote more than one byte.
        uint8_t info[2] = {0x11, 0x22};
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueGetError, guest_addr(queue_obj()), guest_addr(info)), 0u);
        EXPECT_EQ(info[0], 0);
        EXPECT_EQ(info[1], 0x22) << "one byte is written";
        // A null info pointer is accepted and gives the same result.
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueGetError, guest_addr(queue_obj()), 0), 0u);
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueFlush, guest_addr(queue_obj())), guest_addr(queue_obj()));
        nvn_entry(nvnp_nvnQueueFinalize, guest_addr(queue_obj()));
        EXPECT_EQ(queue()->magic, 0u);
        EXPECT_EQ(queue()->dev, 0x7777u) << "only the tag is cleared";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char line[64];
    // The parent can build the expected line itself because the queue's address is a constant of
    // the arena, equal in both processes.
    snprintf(line, sizeof line, "[host] nvn: QueueInitialize %p\n", (void *)queue_obj());
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

// --- submission --------------------------------------------------------------------------------

TEST(NvnQueueSubmit, AnEmptySubmissionReachesTheBackEnd)
{
    with_recorder([](GfxRecorder &rec) {
        EXPECT_EQ(nvn_fence_last(), 0u);
        EXPECT_EQ(submit(0, nullptr), guest_addr(queue_obj())) << "x0 is left alone";
        // The low 32 bits of 0x100000000 are 0, so this is another empty submission and the null
        // array is fine. Read as 64 bits, the count would be huge.
        EXPECT_EQ(submit(0x100000000, nullptr), guest_addr(queue_obj())) << "the count is 32 bits";
        EXPECT_EQ(rec.take(), (Calls{"submit 0 -> 1", "submit 0 -> 2"}));
        EXPECT_EQ(queue()->submits, 2u);
        EXPECT_EQ(nvn_fence_last(), 2u);
    });
}

TEST(NvnQueueSubmit, BadHandleArraysEndTheProcess)
{
    // The count is read as a signed 32-bit number: 0xFFFFFFFF is -1 and 0x80000000 is -2147483648.
    // The second case has a valid count but no array; the third has an array, so there the count
    // alone is the reason to stop.
    struct Case {
        uint64_t n, handles;
        std::string line;
    } cases[] = {
        {0xFFFFFFFF, 0, "FATAL: nvn: QueueSubmitCommands with -1 handles at (nil)\n"},
        {2, 0, "FATAL: nvn: QueueSubmitCommands with 2 handles at (nil)\n"},
        {0x80000000, GUEST_ARENA,
         "FATAL: nvn: QueueSubmitCommands with -2147483648 handles at " + hex(GUEST_ARENA) + "\n"},
    };
    // Each case needs a child of its own, since the submission is expected to end the process.
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            GfxRecorder &rec = gfx_recorder_install();
            GuestArena arena(GUEST_ARENA, ARENA_SIZE);
            init_queue();
            rec.take();
            // No exit_with_test_result follows: the entry must not return, and the parent checks
            // for the fatal status instead.
            nvn_entry(nvnp_nvnQueueSubmitCommands, guest_addr(queue_obj()), c.n, c.handles);
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.line;
        EXPECT_EQ(without_recorder_lines(r.err), c.line);
    }
}

// Recordings of BEGIN and END, each charged to its own 64 bytes of control memory (which is
// only an identity and never touched).
static std::vector<uint64_t> record(CommandBuffer &cb, int n)
{
    // One range covers all recordings: for n = 3 it is 192 bytes, 64 for each.
    cb.control(0x40000000, 64 * (uint64_t)n);
    std::vector<uint64_t> handles;
    for (int i = 0; i < n; i++)
        handles.push_back(cb.record_bytes(16));
    return handles;
}

TEST(NvnQueueSubmit, HandlesReachTheBackEndAsTheGameGaveThem)
{
    with_recorder([](GfxRecorder &rec) {
        CommandBuffer cb;
        std::vector<uint64_t> handles = record(cb, 3);
        submit(3, handles.data());
        ASSERT_EQ(rec.seen.size(), 1u);
        // Compares the values, while the next check compares the pointer: with a replay on the
        // submitting thread no copy of the array is made.
        EXPECT_EQ(rec.seen[0], handles);
        EXPECT_EQ(rec.arrays[0], handles.data()) << "the replay on this thread reads them in place";
        EXPECT_EQ(nvn_submit_count(), 1u);
        // The handle leads back to the prefix of its recording, whose used_at holds the number of
        // the submission, here the first.
        for (uint64_t h : handles)
            EXPECT_EQ(prefix_of_handle(h)->used_at, 1u) << "stamped with the submission";
    });
}

TEST(NvnQueueSubmitThreads, AReplayOnItsOwnThreadGetsItsOwnArray)
{
    with_recorder([](GfxRecorder &rec) {
        // With an asynchronous replay the game may reuse its array as soon as submit returns, so
        // the back end must be given a different array with the same contents.
        backend_spy_replay_async(1);
        CommandBuffer cb;
        std::vector<uint64_t> handles = record(cb, 100);
        for (int n : {0, 1, 32, 33, 100}) {
            // Cleared in each round so that index 0 is the submission just made.
            rec.seen.clear();
            rec.arrays.clear();
            submit((uint64_t)n, handles.data());
            ASSERT_EQ(rec.seen.size(), 1u);
            EXPECT_EQ(rec.seen[0], std::vector<uint64_t>(handles.begin(), handles.begin() + n));
            // An empty submission has no handles to read, so its array pointer is not checked.
            if (n) {
                EXPECT_NE(rec.arrays[0], handles.data()) << n;
            }
        }
        // Five counts were submitted, the empty one included, and each took a fence.
        EXPECT_EQ(nvn_fence_last(), 5u);
        EXPECT_EQ(queue()->submits, 5u);
    });
}

TEST(NvnQueueSubmit, DrawCallersListTheHandles)
{
    ChildResult r = run_with_settings({{"ZYQ_DRAW_CALLERS", "0"}}, [] {
        gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        CommandBuffer cb;
        std::vector<uint64_t> handles = record(cb, 2);
        submit(0, nullptr);
        submit(2, handles.data());
        char lines[160];
        snprintf(lines, sizeof lines,
                 "[host] draw callers: QueueSubmitCommands handle 0/2 %#llx\n"
                 "[host] draw callers: QueueSubmitCommands handle 1/2 %#llx\n",
                 (unsigned long long)handles[0], (unsigned long long)handles[1]);
        // The handles are known only inside the child, so it prints the expected lines to stdout
        // and the parent then looks for that text in stderr.
        fprintf(stdout, "%s", lines);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Guards the next check: an empty r.out would be found in any string, and the test would pass
    // without having compared anything.
    ASSERT_NE(r.out.find("handle 1/2 0x"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(r.out), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("QueueSubmitCommands handle 0/0"), std::string::npos);
}

TEST(NvnQueueSubmit, TheHighestFenceIsKept)
{
    with_recorder([](GfxRecorder &rec) {
        // The recorder hands these out in order, so the second submission returns a lower fence
        // than the first, as when two threads finish out of order.
        rec.fences = {7, 5};
        submit(0, nullptr);
        submit(0, nullptr);
        EXPECT_EQ(nvn_fence_last(), 7u) << "a submit that finished late does not lower it";
        nvn_entry(nvnp_nvnQueueFenceSync, guest_addr(queue_obj()), guest_addr(sync_obj(0)), 0, 0);
        EXPECT_EQ(sync_rec(0)->fenced, 1u);
        // The sync object takes the highest fence, 7, and not the 5 of the latest submit. Waiting
        // for 5 could signal before the first submission is done.
        EXPECT_EQ(sync_rec(0)->fence, 7u);
        EXPECT_EQ(queue()->submits, 2u);
    });
}

// Both threads share one queue and one highest fence, but each has its own sync object. A lost
// update of the highest fence would show as a sync fence that does not rise past the thread's
// previous one, or as a wrong total at the end.
TEST(NvnQueueSubmitThreads, FencesFromTwoThreads)
{
    enum { ROUNDS = 2000 };
    ChildResult r = run_in_child([] {
        use_null_gpu();
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        auto round = [](int i) {
            nvn_entry(nvnp_nvnSyncInitialize, guest_addr(sync_obj(i)));
            uint64_t before = 0;
            for (int k = 0; k < ROUNDS; k++) {
                submit(0, nullptr);
                ASSERT_EQ(fence_and_wait(i, 0), 0u) << "the null back end is done at once";
                // A lower bound and not an equality, because the other thread's submissions may
                // raise the highest fence between this submit and the fencing.
                ASSERT_GE(sync_rec(i)->fence, before + 1) << "each fence covers the own submit";
                before = sync_rec(i)->fence;
            }
        };
        std::thread a(round, 0), b(round, 1);
        a.join();
        b.join();
        // Every submission takes one fence, so 2 threads with 2000 rounds each end at 4000
        // whatever the interleaving.
        EXPECT_EQ(nvn_fence_last(), 2u * ROUNDS) << "the highest of all";
        EXPECT_EQ(gfx_backend()->fence_done(), 2u * ROUNDS);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- synchronous replays on several game threads ------------------------------------------------

// The recorder's table with a replay of our own in place of its submit.
static void replay_install(uint64_t (*submit)(const uint64_t *handles, int n))
{
    // Static, so that the table outlives this call; rec_wrap is given its address.
    static GfxBackend table;
    // Working on a copy leaves the recorder's own table unchanged; entries other than submit stay
    // those of the recorder.
    table = gfx_recorder_backend;
    table.submit = submit;
    rec_wrap(&table);
}

// Recording over the same control range again is what releases the earlier copy, so both tests
// below use this one address.
static const uint64_t CTL = 0x40000000;

// A recording over the control memory at CTL: a uniform update of 40 bytes of fill and a
// deferred bind of the game's handle array tex, which every submission reads again.
static uint64_t record_deferred(CommandBuffer &cb, const uint64_t *tex, uint8_t fill)
{
    cb.begin();
    // The fill byte makes successive recordings differ, so that one written over another shows up
    // in a byte comparison.
    cb.add(OP_UPDATE_UB, 40, fill);
    // 24 bytes of fixed fields and two handles of 8 bytes, 40 in all. The size must agree with n.
    p_bind_handles *b = (p_bind_handles *)nvn_cmd_append(cb.cmd(), OP_BIND_TEX, 24 + 8 * 2);
    b->n = 2;
    // Keeps the address of the game's array, not just its contents, so tex must stay alive until
    // the last submission of this recording.
    b->src = (uint64_t)(uintptr_t)tex;
    b->h[0] = tex[0];
    b->h[1] = tex[1];
    return cb.end();
}

// While a game thread's replay reads its copy, another thread adds control memory over it
// (releasing it) and records anew there. The released copy stays whole until the replay ends:
// its block is not handed to the new recording, which would overwrite it.
TEST(NvnQueueSubmitThreads, ACopyReleasedDuringItsReplayStaysWholeUntilTheReplayEnds)
{
    enum { ROUNDS = 300 };
    // The shared state is static because the replay is passed as a plain function pointer: its
    // lambda cannot capture, but it can use statics.
    static std::mutex m;
    static std::condition_variable cv;
    static int turn; // 0 the submitter's, 1 the releaser's (during a replay), 2 the replay's
    static uint64_t current, replaying;
    static int changed, reused;
    ChildResult r = run_in_child([] {
        replay_install([](const uint64_t *handles, int n) -> uint64_t {
            // Taken before the releaser is let in, as the reference for the comparison after the
            // handshake.
            std::vector<uint8_t> before = stream_of(handles[0]);
            {
                std::unique_lock<std::mutex> hold(m);
                replaying = handles[0];
                turn = 1;
                cv.notify_all();
                // Waiting gives up the mutex, which lets the releaser record while this replay is
                // still in progress. The loop runs 0 -> 1 here, 1 -> 2 in the releaser, and back
                // to 0 below.
                cv.wait(hold, [] { return turn == 2; });
                turn = 0;
            }
            // Safe to read without the mutex: turn is 0 again, and the releaser does nothing until
            // a later replay sets it to 1.
            changed += stream_of(handles[0]) != before;
            // Goes on to the recorder's own submit, which supplies the fence and notes the
            // submission.
            return GfxRecorder::submit(handles, n);
        });
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        const uint64_t tex[2] = {0x11, 0x12};
        CommandBuffer cb;
        cb.control(CTL, 4096);
        // Written without the mutex because the releaser thread does not exist yet.
        current = record_deferred(cb, tex, 0);
        std::thread releaser([&] {
            for (int k = 1; k <= ROUNDS; k++) {
                std::unique_lock<std::mutex> hold(m);
                cv.wait(hold, [] { return turn == 1; });
                cb.control(CTL, 4096);
                current = record_deferred(cb, tex, (uint8_t)k);
                // Equal handles would mean that the new recording was placed in the block of the
                // copy still being replayed.
                reused += current == replaying;
                turn = 2;
                cv.notify_all();
            }
        });
        // Submitter and releaser run the same number of rounds, 300, one recording for each
        // replay. With unequal counts one side would wait for ever.
        for (int k = 0; k < ROUNDS; k++) {
            uint64_t h;
            {
                // The mutex is released before the submit: the replay runs on this same thread and
                // locks it again, which would deadlock with a std::mutex.
                std::lock_guard<std::mutex> hold(m);
                h = current;
            }
            submit(1, &h);
        }
        releaser.join();
        EXPECT_EQ(changed, 0) << "replays that found their copy overwritten";
        EXPECT_EQ(reused, 0) << "recordings that took the block of a copy being replayed";
        EXPECT_EQ(queue()->submits, (uint64_t)ROUNDS);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Two game threads submit the same copy, whose deferred bindings each submission rewrites: one
// replay runs at a time, so no thread rewrites the copy while the other replays it.
TEST(NvnQueueSubmitThreads, TwoThreadsNeverReplayOneCopyAtOnce)
{
    enum { ROUNDS = 400 };
    static int active, most;
    ChildResult r = run_in_child([] {
        replay_install([](const uint64_t *handles, int n) -> uint64_t {
            // The number of replays running now, this one included; two at once would give 2.
            int now = __atomic_add_fetch(&active, 1, __ATOMIC_ACQ_REL);
            int seen = __atomic_load_n(&most, __ATOMIC_RELAXED);
            // Raises most to now if it is lower. A failed exchange reloads seen with the current
            // value, so the loop ends once some thread has stored a value at least as high.
            while (seen < now && !__atomic_compare_exchange_n(&most, &seen, now, true,
                                                              __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            }
            // Stretches each replay so that overlapping ones would very probably meet.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            __atomic_sub_fetch(&active, 1, __ATOMIC_ACQ_REL);
            return GfxRecorder::submit(handles, n);
        });
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        const uint64_t tex[2] = {0x21, 0x22};
        CommandBuffer cb;
        cb.control(CTL, 4096);
        uint64_t h = record_deferred(cb, tex, 0);
        // Both threads submit the same handle, so both submissions rewrite and replay the very
        // same copy.
        auto game_thread = [h] {
            for (int k = 0; k < ROUNDS; k++)
                submit(1, &h);
        };
        std::thread a(game_thread), b(game_thread);
        a.join();
        b.join();
        // Exactly 1 also shows that the counting replay did run; 0 would mean that it was never
        // installed.
        EXPECT_EQ(most, 1) << "replays of the copy that overlapped";
        EXPECT_EQ(queue()->submits, 2u * ROUNDS);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnQueueSubmit, EverySubmitWaitsWhenTheSwitchIsOn)
{
    ChildResult r = run_with_settings({{"ZYQ_SUBMIT_WAIT", "1"}}, [] {
        GfxRecorder &rec = gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        // With reachable at 5, the first submit waits and brings done to 5. The second has fence
        // 3, already done, and does not wait. The third waits for 8, which is never reached, and
        // returns after the timeout of 2000000000 ns, or 2 seconds.
        rec.fences = {5, 3, 8};
        rec.reachable = 5;
        submit(0, nullptr);
        EXPECT_EQ(rec.done, 5u) << "returns after the GPU finished the submission";
        submit(0, nullptr);
        submit(0, nullptr);
        EXPECT_EQ(rec.take(), (Calls{"submit 0 -> 5", "fence_wait 5 2000000000", "submit 0 -> 3",
                                     "submit 0 -> 8", "fence_wait 8 2000000000"}))
            << "no wait for a finished fence; a wait that times out is not reported";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An exact comparison: the switch is announced once for three submissions, and the timed-out
    // wait adds no line.
    EXPECT_EQ(without_recorder_lines(r.err),
              "[host] nvn: ZYQ_SUBMIT_WAIT: every submit waits for the GPU to finish it\n");
}

TEST(NvnQueueSubmit, NoWaitWhenTheSwitchIsOff)
{
    with_recorder(
        [](GfxRecorder &rec) {
            submit(0, nullptr);
            EXPECT_EQ(rec.take(), Calls{"submit 0 -> 1"});
        },
        {{"ZYQ_SUBMIT_WAIT", "0"}});
}

TEST(NvnQueueFinish, WaitsForEverythingThenSyncsTheCpu)
{
    with_recorder([](GfxRecorder &rec) {
        submit(0, nullptr);
        submit(0, nullptr);
        rec.take();
        EXPECT_EQ(nvn_entry(nvnp_nvnQueueFinish, guest_addr(queue_obj())), guest_addr(queue_obj()));
        // The order matters: the back end finishes first, and only then is the CPU synced up to
        // the last fence, 2.
        EXPECT_EQ(rec.take(), (Calls{"finish", "cpu_synced 2"}));
    });
}

// --- sync objects ------------------------------------------------------------------------------

TEST(NvnSync, InitializeAndFinalize)
{
    ChildResult r = run_in_child([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        memset(sync_obj(0), 0xAB, sizeof(NVNsync));
        EXPECT_EQ(nvn_entry(nvnp_nvnSyncInitialize, guest_addr(sync_obj(0))), 1u);
        EXPECT_EQ(sync_rec(0)->magic, NVN_TAG_SYNC);
        EXPECT_EQ(sync_rec(0)->fenced, 0u);
        EXPECT_EQ(sync_rec(0)->fence, 0u);
        EXPECT_EQ(((const uint8_t *)sync_obj(0))[16], 0xAB) << "16 bytes are the record";
        nvn_entry(nvnp_nvnSyncFinalize, guest_addr(sync_obj(0)));
        EXPECT_EQ(sync_rec(0)->magic, 0u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnSync, WaitResults)
{
    // The results are 0 for already signalled, 1 for signalled during the wait and 2 for not
    // signalled. A sync object never fenced gives 2 without asking the back end, even with an
    // unlimited timeout. In the last case fence 6 is beyond done 4 but within reachable 10, so the
    // wait succeeds, and cpu_synced follows only on success.
    struct Case {
        const char *what;
        uint32_t fenced;
        uint64_t fence, done, reachable, timeout, want;
        Calls calls;
    } cases[] = {
        {"never fenced, timeout 0", 0, 0, 0, 0, 0, 2, {}},
        {"never fenced, no timeout", 0, 0, 0, 0, UINT64_MAX, 2, {}},
        {"already signalled", 1, 4, 4, 4, 0, 0, {"cpu_synced 4"}},
        {"signalled by window acquisition", 3, 0, 0, 0, 0, 0, {"cpu_synced 0"}},
        {"not done, timeout 0", 1, 6, 4, 4, 0, 2, {"fence_wait 6 0"}},
        {"done while waiting", 1, 6, 4, 10, 1000, 1, {"fence_wait 6 1000", "cpu_synced 6"}},
    };
    with_recorder([&](GfxRecorder &rec) {
        nvn_entry(nvnp_nvnSyncInitialize, guest_addr(sync_obj(0)));
        for (const Case &c : cases) {
            // Every case sets all four values anew, so no result depends on the case before it,
            // even though a wait may move done.
            sync_rec(0)->fenced = c.fenced;
            sync_rec(0)->fence = c.fence;
            rec.done = c.done;
            rec.reachable = c.reachable;
            rec.take();
            EXPECT_EQ(nvn_entry(nvnp_nvnSyncWait, guest_addr(sync_obj(0)), c.timeout), c.want)
                << c.what;
            EXPECT_EQ(rec.take(), c.calls) << c.what;
        }
    });
}

TEST(NvnSync, AFenceNeverSubmittedIsNeverReached)
{
    ChildResult r = run_in_child([] {
        use_null_gpu();
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        init_queue();
        submit(0, nullptr);
        nvn_entry(nvnp_nvnSyncInitialize, guest_addr(sync_obj(0)));
        sync_rec(0)->fenced = 1;
        // One submission was made, so the last fence is 1 and this asks for 101. The wait must
        // time out after 1 ms and not count a fence from the future as done.
        sync_rec(0)->fence = nvn_fence_last() + 100;
        EXPECT_EQ(nvn_entry(nvnp_nvnSyncWait, guest_addr(sync_obj(0)), 1000000), 2u);
        // Fencing again replaces the planted 101 by the real last fence, so the same object is now
        // signalled at once.
        EXPECT_EQ(fence_and_wait(0, 0), 0u) << "fenced after the last submit";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- the level-of-detail guard -----------------------------------------------------------------

static const char RELEASE_READ[] = "_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE";
// The guard knows its call site by the return address in x30; a value 4 higher already counts as
// another site.
static const uint64_t GUARDED_SITE = 0x70008C70C8;

// The guard as the registry installs it in game version 121, observing the lifted adder.
static GuestFn guard_install(uint64_t *slot)
{
    // The version comes first: the lookup below returns null for the other versions tested.
    rt_game_version_set(121);
    lifted_link();
    GuestFn guard = hostfn_observer(RELEASE_READ);
    EXPECT_NE(guard, nullptr);
    *slot = hostfn_register_observer(RELEASE_READ, guard, LIFTED_ADD);
    hostfn_seal();
    return guard;
}

// Calls the guard as the game's code at return_to would, on an object whose two state bytes
// are a and b; the observed function still runs.
static void guard_call(GuestFn guard, uint64_t slot, uint64_t return_to, uint8_t a, uint8_t b)
{
    // The guard waits when these two bytes are equal, whatever their value: 0 and 0 or 7 and 7
    // wait, 1 and 2 do not.
    guard_object()[0x528] = a;
    guard_object()[0x529] = b;
    Cpu cpu = {};
    cpu.pc = slot;
    // Arguments of the observed adder, 2 + 3 = 5. Finding 5 in x0 afterwards shows that the guard
    // neither replaced the function nor disturbed its arguments.
    cpu.x[0] = 2;
    cpu.x[1] = 3;
    cpu.x[19] = guest_addr(guard_object());
    cpu.x[30] = return_to;
    guard(&cpu);
    EXPECT_EQ(cpu.x[0], 5u) << "the game's own function ran";
    EXPECT_EQ(cpu.x[30], return_to);
}

TEST(NvnLodGuard, WaitsForTheLatestSubmissionAtItsCallSite)
{
    with_recorder(
        [](GfxRecorder &rec) {
            uint64_t slot;
            GuestFn guard = guard_install(&slot);
            guard_call(guard, slot, GUARDED_SITE, 1, 1);
            EXPECT_EQ(rec.take(), Calls{}) << "nothing before the first submit";
            rec.fences = {9, 12};
            // High enough for both fences, so the waits succeed and a repeated call finds its
            // fence done.
            rec.reachable = 100;
            submit(0, nullptr);
            rec.take();
            guard_call(guard, slot, GUARDED_SITE + 4, 1, 1);
            // The right call site with unequal bytes, whereas the call before has equal bytes at
            // the wrong site: each condition is tested alone.
            guard_call(guard, slot, GUARDED_SITE, 1, 2);
            EXPECT_EQ(rec.take(), Calls{}) << "another call site, or state bytes that differ";
            guard_call(guard, slot, GUARDED_SITE, 0, 0);
            // The timeout is 200000000 ns, or 200 ms.
            EXPECT_EQ(rec.take(), Calls{"fence_wait 9 200000000"});
            guard_call(guard, slot, GUARDED_SITE, 0, 0);
            EXPECT_EQ(rec.take(), Calls{}) << "the fence is done";
            submit(0, nullptr);
            rec.take();
            // A newer submission makes the guard wait again, now for fence 12.
            guard_call(guard, slot, GUARDED_SITE, 7, 7);
            EXPECT_EQ(rec.take(), Calls{"fence_wait 12 200000000"});
        },
        {{"ZYQ_LOD_GUARD", "1"}});
}

TEST(NvnLodGuard, OffWithItsSwitch)
{
    with_recorder(
        [](GfxRecorder &rec) {
            uint64_t slot;
            GuestFn guard = guard_install(&slot);
            submit(0, nullptr);
            rec.take();
            // Call site, equal bytes and an earlier submission all call for a wait, so its absence
            // is due to the switch.
            guard_call(guard, slot, GUARDED_SITE, 1, 1);
            EXPECT_EQ(rec.take(), Calls{});
        },
        {{"ZYQ_LOD_GUARD", "0"}});
}

TEST(NvnLodGuard, OnlyForGameVersion121)
{
    ChildResult r = run_in_child([] {
        // Both neighbours of 121 and 0 get no observer at all, so for them there is nothing to
        // install.
        for (int version : {0, 120, 122}) {
            rt_game_version_set(version);
            EXPECT_EQ(hostfn_observer(RELEASE_READ), nullptr) << version;
        }
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- the procedure table -----------------------------------------------------------------------

TEST(NvnQueueProcs, TheGameReachesTheEntriesByName)
{
    ChildResult r = run_in_child([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        Cpu cpu = {};
        uint64_t initialize = nvn_proc_address("nvnSyncInitialize");
        ASSERT_NE(initialize, 0u);
        // Calls through the address found by name, as the game does, and not through nvn_entry as
        // the other tests do.
        EXPECT_EQ(rt_call(&cpu, initialize, 1, guest_addr(sync_obj(0))), 1u);
        EXPECT_EQ(sync_rec(0)->magic, NVN_TAG_SYNC);
        // The object is initialised but was never fenced, hence 2.
        EXPECT_EQ(
            rt_call(&cpu, nvn_proc_address("nvnSyncWait"), 2, guest_addr(sync_obj(0)), (uint64_t)0),
            2u);
        uint8_t info = 0xFF;
        // The queue is not initialised in this test; the entry still returns 0 and clears the
        // byte, which starts at 0xFF so that the write can be seen.
        EXPECT_EQ(rt_call(&cpu, nvn_proc_address("nvnQueueGetError"), 2, guest_addr(queue_obj()),
                          guest_addr(&info)),
                  0u);
        EXPECT_EQ(info, 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace queue_test
