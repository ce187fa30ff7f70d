// The back-end choice, the graphics counters and the null back end: its fences, the five ops it
// carries out on guest memory, the ops it steps over, texel reads and its failures.
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/null_gpu.h"
#include "tests/support/op_stream.h"

// A CPU-visible memory pool over host memory that holds the bytes 0, 1, 2, ...
class TestPool
{
  public:
    // The pool is built over bytes_ itself, with no second buffer, so what an op writes can be
    // read back through bytes() and a test can compare it byte by byte.
    explicit TestPool(size_t size) : bytes_(size)
    {
        // The pattern repeats after 256 bytes. In the pools of 64 bytes that most cases use, no
        // two bytes are alike, so a copy from a wrong offset shows.
        for (size_t i = 0; i < size; i++)
            bytes_[i] = (uint8_t)i;
        // The pool entries reach the back end: the null one, before anything else chooses.
        use_null_gpu();
        // The nvnp_ functions take a guest register file: arguments go in x[0], x[1] and x[2], and
        // a result comes back in x[0]. The storage call reuses the builder address that is still
        // in x[0] from the call before it.
        Cpu cpu = {};
        NVNmemoryPoolBuilder builder;
        cpu.x[0] = (uint64_t)(uintptr_t)&builder;
        nvnp_nvnMemoryPoolBuilderSetDefaults(&cpu);
        cpu.x[1] = addr(0);
        cpu.x[2] = size;
        nvnp_nvnMemoryPoolBuilderSetStorage(&cpu);
        cpu.x[0] = (uint64_t)(uintptr_t)&pool_;
        cpu.x[1] = (uint64_t)(uintptr_t)&builder;
        nvnp_nvnMemoryPoolInitialize(&cpu);
        // x[0] held the address of pool_ before the call, so reading 1 here means that the call
        // stored its result.
        EXPECT_EQ(cpu.x[0], 1u);
    }
    // The body runs before the members are destroyed, so the pool is finalized while its storage
    // in bytes_ still exists.
    ~TestPool()
    {
        Cpu cpu = {};
        cpu.x[0] = (uint64_t)(uintptr_t)&pool_;
        nvnp_nvnMemoryPoolFinalize(&cpu);
    }
    // A copy would hold its own bytes_ but a pool_ still describing the first object's storage,
    // and both destructors would finalize.
    TestPool(const TestPool &) = delete;
    TestPool &operator=(const TestPool &) = delete;

    // The offset is not checked against the size: addr(64) on a pool of 64 bytes is the address
    // just past its end.
    uint64_t addr(size_t offset) const { return (uint64_t)(uintptr_t)bytes_.data() + offset; }
    // Change the contents only. Growing the vector could move its storage away from the address
    // that the pool was given.
    std::vector<uint8_t> &bytes() { return bytes_; }
    pool_t *pool() { return (pool_t *)&pool_; }

  private:
    std::vector<uint8_t> bytes_;
    NVNmemoryPool pool_;
};

// An address in the GPU-only window, where no memory is mapped: touching it would crash.
static const uint64_t GPU_ONLY = 0x8000001000ull;
// Marks an offset in the tables below that stands for GPU_ONLY instead of a place in the pool.
static const size_t IN_WINDOW = SIZE_MAX;

// Lets a table row name either a pool offset or the GPU-only window. The pool's address is known
// only at run time, so rows hold offsets and are turned into addresses here.
static uint64_t place(const TestPool &pool, size_t offset)
{
    return offset == IN_WINDOW ? GPU_ONLY : pool.addr(offset);
}

// Submits one recording and returns its fence value. Callers look at memory straight afterwards
// without waiting, since the null back end finishes the work inside submit. A temporary stream may
// be passed: it lives until the full expression with the call ends.
static uint64_t submit(const OpStream &s)
{
    uint64_t handle = s.handle();
    return gfx_null_backend.submit(&handle, 1);
}

// Runs one DISABLED_ case of this program in a fresh process, for what a process decides once.
static ChildResult run_fresh(const std::string &test, const std::vector<std::string> &env = {})
{
    // googletest skips DISABLED_ cases unless told otherwise, so both flags are needed. The filter
    // is the full name with its DISABLED_ prefix, and must be changed along with the name of the
    // case.
    return run_program(
        {test_program_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, env);
}

// --- back-end choice ---------------------------------------------------------------------------

// In a fresh process: the configured GPU comes from GFX_TEST_GPU (absent: none), the table the
// choice should wrap from GFX_TEST_EXPECT.
TEST(GfxBackendChoice, DISABLED_Child_ChoosesFromTheConfiguration)
{
    // main fills the configuration in the runtime program; the test program has its own main.
    rt_config_edit()->gpu = getenv("GFX_TEST_GPU");
    // The configuration has to be filled in before this call, because the choice is made once per
    // process.
    const GfxBackend *b = gfx_backend();
    ASSERT_NE(b, nullptr);
    // Asking again must give the same table, not a second wrapper.
    EXPECT_EQ(gfx_backend(), b);
    const char *expect = getenv("GFX_TEST_EXPECT");
    // strcmp below must not get a null pointer, which it would if this case were started by hand
    // without the variable.
    ASSERT_NE(expect, nullptr);
    const GfxBackend *want = strcmp(expect, "null") == 0 ? &gfx_null_backend : &gfx_vulkan_backend;
    EXPECT_EQ(rec_unwrap(b), want);
    EXPECT_STREQ(rec_unwrap(b)->name, expect);
}

// The match is exact: "Null" differs in case and "nul" is cut short, so both give the Vulkan back
// end, as does no setting.
TEST(GfxBackendChoice, NullBackEndOnlyForTheTextNull)
{
    struct Case {
        const char *gpu;
        const char *expect;
    } cases[] = {
        {nullptr, "vulkan"}, {"vulkan", "vulkan"}, {"null", "null"},
        {"Null", "vulkan"},  {"nul", "vulkan"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> env = {std::string("GFX_TEST_EXPECT=") + c.expect};
        // For the null row the variable is not added at all, rather than added empty, so that the
        // child can see the unset case.
        if (c.gpu)
            env.push_back(std::string("GFX_TEST_GPU=") + c.gpu);
        ChildResult r =
            run_fresh("GfxBackendChoice.DISABLED_Child_ChoosesFromTheConfiguration", env);
        // The child's own expectations decide its exit status; its output is shown to tell which
        // one failed.
        EXPECT_EQ(r.status, 0) << (c.gpu ? c.gpu : "(unset)") << "\n" << r.out;
    }
}

// --- fences --------------------------------------------------------------------------------------

TEST(GfxNullFence, DISABLED_Child_FreshProcessCountsFromZero)
{
    // The absolute values 0 to 3 hold only while nothing else has submitted, which is why this
    // case gets a process of its own.
    const GfxBackend &be = gfx_null_backend;
    EXPECT_EQ(be.fence_done(), 0u);
    EXPECT_EQ(be.submit(nullptr, 0), 1u);
    EXPECT_EQ(be.submit(nullptr, 0), 2u);
    EXPECT_EQ(be.submit(nullptr, 0), 3u);
    EXPECT_EQ(be.fence_done(), 3u);
    EXPECT_EQ(be.fence_wait(3, 0), 1);
    // Value 4 has not been issued yet, so the wait reports failure.
    EXPECT_EQ(be.fence_wait(4, 0), 0);
}

TEST(GfxNullFence, ThreeSubmissionsAreOneTwoThree)
{
    ChildResult r = run_fresh("GfxNullFence.DISABLED_Child_FreshProcessCountsFromZero");
    EXPECT_EQ(r.status, 0) << r.out;
}

// Other cases may have submitted in this process before, so the values are compared with the
// starting point v.
TEST(GfxNullFence, ValuesGrowByOnePerSubmissionAndAreDoneAtOnce)
{
    const GfxBackend &be = gfx_null_backend;
    uint64_t v = be.fence_done();
    OpStream empty;
    empty.add(OP_BEGIN).add(OP_END);
    uint64_t handles[2] = {empty.handle(), empty.handle()};
    EXPECT_EQ(be.submit(nullptr, 0), v + 1);
    // Two handles in one call make one submission: the value grows by one, not by two. A
    // submission with no handles, as above, counts as well.
    EXPECT_EQ(be.submit(handles, 2), v + 2);
    EXPECT_EQ(be.fence_done(), v + 2);
    EXPECT_EQ(be.fence_wait(v + 2, 0), 1);
    // Value 1 was passed long ago or just now, as at least two submissions have been made; an
    // older value stays done.
    EXPECT_EQ(be.fence_wait(1, 0), 1);
}

TEST(GfxNullFence, ValueNotIssuedFailsAtOnceWhateverTheTimeout)
{
    const GfxBackend &be = gfx_null_backend;
    // Work is done as soon as it is submitted, so the value after the last one done is also the
    // first one not issued.
    uint64_t next = be.fence_done() + 1;
    // A back end that really waited would hang here on the long timeouts, and ~0 would wrap if it
    // were added to a clock reading.
    for (uint64_t timeout : {0ull, 1000000000ull, 1ull << 62, ~0ull}) {
        EXPECT_EQ(be.fence_wait(next, timeout), 0) << timeout;
        EXPECT_EQ(be.fence_wait(~0ull, timeout), 0) << timeout;
    }
}

TEST(GfxNullFenceThreads, ConcurrentSubmissionsGetDistinctValuesAndAllTheirEffects)
{
    // Each thread owns one slice of 64 bytes, and the 4 bytes after the slices hold the shared
    // event: 8 * 64 + 4 = 516 bytes.
    enum { THREADS = 8, SUBMITS = 500, SLICE = 64 };
    TestPool pool(THREADS * SLICE + 4);
    // The cast binds before the addition, so the offset counts words: 512 / 4 = 128 words, which
    // is byte 512, just behind the last slice.
    uint32_t *events = (uint32_t *)pool.bytes().data() + THREADS * SLICE / 4;
    *events = 0;
    uint64_t first = gfx_null_backend.fence_done() + 1;
    // Sized before the threads start, so the outer vector never moves, and each thread appends
    // only to its own entry; no lock is needed.
    std::vector<std::vector<uint64_t>> values(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            uint64_t slice = pool.addr((size_t)t * SLICE);
            OpStream s;
            // Each run adds 1 to the shared event, fills the lower half of the thread's slice with
            // the byte t, then copies that half to the upper one. Thread 3 fills with 0x03030303.
            s.add(OP_BEGIN)
                .add(OP_SIGNAL_EVENT, p_signal_event{(uint64_t)(uintptr_t)events, 1, 1})
                .add(OP_CLEAR_BUF, p_clear_buf{slice, 32, 0x01010101u * (uint32_t)t, 0})
                .add(OP_COPY_B2B, p_copy_b2b{slice, slice + 32, 32})
                .add(OP_END);
            for (int i = 0; i < SUBMITS; i++)
                values[t].push_back(submit(s));
        });
    }
    // The values, the event and the pool are read without locks below, which is sound only after
    // the joins.
    for (std::thread &t : threads)
        t.join();

    std::vector<uint64_t> all;
    for (const std::vector<uint64_t> &v : values) {
        // One thread must see its values in rising order. Equal neighbours would pass here; the
        // merged check below catches them.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(all.end(), v.begin(), v.end());
    }
    // Sorted together, the 4000 values must be first, first + 1 and so on: a duplicate or a gap
    // shifts the sequence and fails.
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], first + i);
    EXPECT_EQ(gfx_null_backend.fence_done(), first + THREADS * SUBMITS - 1);
    // A lost update between two threads would leave the count below 4000.
    EXPECT_EQ(*events, (uint32_t)(THREADS * SUBMITS));
    // The last byte of a slice is beyond the 32 bytes filled, so only the copy after the fill can
    // have put t there. For thread 7 this is byte 511, which began as 255.
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(pool.bytes()[(size_t)t * SLICE + SLICE - 1], (uint8_t)t);
}

// --- the ops carried out on guest memory ---------------------------------------------------------

TEST(GfxNullSignalEvent, ModeOneAddsAnyOtherStores)
{
    // The second row wraps round in 32 bits: 0xFFFFFFFF + 2 gives 1. Modes 0, 2 and 7 replace the
    // old value.
    struct Case {
        uint32_t mode, before, value, after;
    } cases[] = {
        {1, 5, 3, 8}, {1, 0xFFFFFFFFu, 2, 1}, {0, 5, 3, 3}, {2, 5, 3, 3}, {7, 9, 0, 0},
    };
    for (const Case &c : cases) {
        // The word is a plain local in no memory pool: unlike the copies and fills, this op is not
        // limited to pool memory.
        uint32_t word = c.before;
        submit(
            one_op(OP_SIGNAL_EVENT, p_signal_event{(uint64_t)(uintptr_t)&word, c.mode, c.value}));
        EXPECT_EQ(word, c.after) << "mode " << c.mode;
    }
}

TEST(GfxNullSubmit, RunsHandlesAndRecordsInOrder)
{
    TestPool pool(64);
    uint32_t word = 0;
    uint64_t event = (uint64_t)(uintptr_t)&word;
    // Store 10, then add 5: the other order would leave 10.
    OpStream store = one_op(OP_SIGNAL_EVENT, p_signal_event{event, 0, 10});
    OpStream add = one_op(OP_SIGNAL_EVENT, p_signal_event{event, 1, 5});
    // Copy, then fill the source: the copy still sees the bytes 0 to 7.
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_COPY_B2B, p_copy_b2b{pool.addr(0), pool.addr(32), 8})
        .add(OP_CLEAR_BUF, p_clear_buf{pool.addr(0), 8, 0xEEEEEEEEu, 0})
        .add(OP_END);
    // The first two handles depend on each other across recordings, the third holds records that
    // depend on each other within one.
    uint64_t handles[3] = {store.handle(), add.handle(), s.handle()};
    gfx_null_backend.submit(handles, 3);
    EXPECT_EQ(word, 15u);
    for (int i = 0; i < 8; i++) {
        // Both halves matter: the copy arrived with the old bytes, and the later fill still took
        // place.
        EXPECT_EQ(pool.bytes()[32 + i], i);
        EXPECT_EQ(pool.bytes()[i], 0xEE);
    }
}

TEST(GfxNullReportCounter, WritesZeroAndTicksThatGrow192PerTenMicroseconds)
{
    TestPool pool(64);
    std::vector<uint8_t> before = pool.bytes();
    OpStream first = one_op(OP_REPORT_COUNTER, p_report_counter{3, pool.addr(8)});
    // A report takes 16 bytes, a zero value and then the ticks, so the two cover bytes 8 to 23 and
    // 32 to 47 without touching.
    OpStream second = one_op(OP_REPORT_COUNTER, p_report_counter{3, pool.addr(32)});
    // Clock readings on both sides of each submission bracket the moment of the report, which lies
    // somewhere between them. The true gap is therefore at least b0 - a1 and at most b1 - a0.
    uint64_t a0 = plat_now_ns();
    submit(first);
    uint64_t a1 = plat_now_ns();
    // A gap of 2 ms is 2000000 * 12 / 625 = 38400 ticks, so the one tick of rounding allowed below
    // hardly matters.
    plat_sleep_ns(2000000);
    uint64_t b0 = plat_now_ns();
    submit(second);
    uint64_t b1 = plat_now_ns();

    uint64_t r1[2], r2[2];
    memcpy(r1, pool.bytes().data() + 8, 16);
    memcpy(r2, pool.bytes().data() + 32, 16);
    EXPECT_EQ(r1[0], 0u);
    EXPECT_EQ(r2[0], 0u);
    // 19.2 MHz is 12 ticks per 625 ns; each tick count is cut down to a whole tick.
    uint64_t ticks = r2[1] - r1[1];
    // Cutting both counts down can make their difference one tick too small or too large: times of
    // 0.9 and 1.1 ticks become 0 and 1, though only 0.2 apart.
    EXPECT_GE(ticks + 1, (b0 - a1) * 12 / 625);
    EXPECT_LE(ticks, (b1 - a0) * 12 / 625 + 1);
    // Bytes 7, 24, 31 and 48 are the direct neighbours of the two reports, so a write that is too
    // long or misplaced is caught.
    for (size_t i : {0, 1, 7, 24, 31, 48, 63})
        EXPECT_EQ(pool.bytes()[i], before[i]) << "byte " << i;
}

TEST(GfxNullReportCounter, GpuOnlyTargetIsSkipped)
{
    uint64_t next = gfx_null_backend.fence_done() + 1;
    // The returned value shows that the submission still completes and counts although its only
    // report is skipped.
    EXPECT_EQ(submit(one_op(OP_REPORT_COUNTER, p_report_counter{3, GPU_ONLY})), next);
}

TEST(GfxNullCopyB2b, MovesBytesWithinPoolsAndSkipsGpuOnlyMemory)
{
    struct Case {
        const char *what;
        size_t src, dst;
        uint64_t size;
        // Whether the copy should have an effect; a row that touches the GPU-only window must
        // leave the pool as it was.
        bool moves;
    } cases[] = {
        {"apart", 0, 32, 8, true},
        {"overlapping, forwards", 0, 4, 16, true},
        {"overlapping, backwards", 4, 0, 16, true},
        {"the pool's last byte", 63, 0, 1, true},
        {"no bytes", 0, 32, 0, true},
        {"to GPU-only memory", 0, IN_WINDOW, 8, false},
        {"from GPU-only memory", IN_WINDOW, 32, 8, false},
    };
    for (const Case &c : cases) {
        // A new pool for each row, so that no row starts from bytes the previous one moved.
        TestPool pool(64);
        std::vector<uint8_t> want = pool.bytes();
        // memmove sets the standard for overlaps. In the forwards row bytes 4 to 19 must become 0
        // to 15; a simple ascending byte copy would repeat 0 to 3 instead.
        if (c.moves)
            memmove(want.data() + c.dst, want.data() + c.src, c.size);
        submit(one_op(OP_COPY_B2B, p_copy_b2b{place(pool, c.src), place(pool, c.dst), c.size}));
        EXPECT_EQ(pool.bytes(), want) << c.what;
    }
}

// An OP_UPDATE_UB recording carrying the given data bytes.
static OpStream update_ub(uint64_t dst, const std::vector<uint8_t> &data)
{
    // The data follows the fixed head directly in one payload, and the head carries its length;
    // with no data the payload is the head alone.
    std::vector<uint8_t> payload(sizeof(p_update_ub) + data.size());
    p_update_ub head = {dst, data.size()};
    memcpy(payload.data(), &head, sizeof head);
    std::copy(data.begin(), data.end(), payload.begin() + sizeof head);
    OpStream s;
    s.add(OP_BEGIN).add_bytes(OP_UPDATE_UB, payload.data(), payload.size()).add(OP_END);
    return s;
}

TEST(GfxNullUpdateUb, CopiesTheRecordedBytes)
{
    // These values do not occur in a pool of 64 bytes, which holds 0 to 63, so a byte written to a
    // wrong place shows.
    const std::vector<uint8_t> data = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    struct Case {
        const char *what;
        size_t dst;
        size_t n;
    } cases[] = {
        {"five bytes", 3, 5},
        {"to the pool's end", 59, 5},
        {"no bytes", 3, 0},
        {"to GPU-only memory", IN_WINDOW, 5},
    };
    for (const Case &c : cases) {
        TestPool pool(64);
        std::vector<uint8_t> want = pool.bytes();
        // For the row at the pool's end the range is 59 + 5 = 64, exactly the size, which is still
        // inside.
        if (c.dst != IN_WINDOW)
            std::copy(data.begin(), data.begin() + c.n, want.begin() + c.dst);
        submit(
            update_ub(place(pool, c.dst), std::vector<uint8_t>(data.begin(), data.begin() + c.n)));
        EXPECT_EQ(pool.bytes(), want) << c.what;
    }
}

TEST(GfxNullClearBuf, FillsWholeWordsOnly)
{
    const uint32_t value = 0xA1B2C3D4u;
    struct Case {
        const char *what;
        size_t addr;
        uint64_t size;
        // The number of words expected to change: size / 4 rounded down. Of 10 bytes, 2 words are
        // filled and bytes 8 and 9 keep their old values.
        size_t words;
    } cases[] = {
        {"3 bytes", 0, 3, 0},        {"10 bytes", 0, 10, 2}, {"unaligned", 1, 8, 2},
        {"the last word", 60, 4, 1}, {"no bytes", 0, 0, 0},  {"GPU-only", IN_WINDOW, 8, 0},
    };
    for (const Case &c : cases) {
        TestPool pool(64);
        std::vector<uint8_t> want = pool.bytes();
        // memcpy, since the unaligned row starts at byte 1. The GPU-only row has 0 words, so its
        // marker offset is never used as an index.
        for (size_t i = 0; i < c.words; i++)
            memcpy(want.data() + c.addr + 4 * i, &value, 4);
        submit(one_op(OP_CLEAR_BUF, p_clear_buf{place(pool, c.addr), c.size, value, 0}));
        EXPECT_EQ(pool.bytes(), want) << c.what;
    }
}

TEST(GfxNullSubmit, StepsOverEveryOtherOp)
{
    // Payloads of all ones: a texture or buffer address the back end followed would be unmapped
    // and crash the test.
    std::vector<uint8_t> ones(40, 0xFF);
    // Left out because the back end acts on their payloads: with all ones it would follow a wild
    // address. An op that the null back end learns to carry out has to be added here.
    const uint32_t carried_out[] = {OP_JUMP,     OP_CALL,      OP_SIGNAL_EVENT, OP_REPORT_COUNTER,
                                    OP_COPY_B2B, OP_UPDATE_UB, OP_CLEAR_BUF};
    OpStream s;
    s.add(OP_BEGIN);
    // Running up to OP_COUNT_ brings in new op codes by themselves.
    for (uint32_t op = OP_JUMP; op < OP_COUNT_; op++) {
        if (std::find(std::begin(carried_out), std::end(carried_out), op) == std::end(carried_out))
            s.add_bytes(op, ones.data(), ones.size());
    }
    s.add(OP_END);
    uint64_t next = gfx_null_backend.fence_done() + 1;
    EXPECT_EQ(submit(s), next);
}

TEST(GfxNullSubmit, FollowsJumpsAndCalls)
{
    uint32_t word = 0;
    uint64_t event = (uint64_t)(uintptr_t)&word;
    // The callee stores 2 and calls the inner block, which adds 3 and jumps to a tail that adds
    // 5 and ends the inner call; back in the root, the store of the root's jump target adds 7.
    // A block that ends in its jump holds no OP_END: the walk must not read past it.
    OpStream tail, inner, callee, after, root;
    // This block and the one named after begin without OP_BEGIN, so the walk must take a jump
    // target that starts with an ordinary record.
    tail.add(OP_SIGNAL_EVENT, p_signal_event{event, 1, 5}).add(OP_END);
    inner.add(OP_BEGIN)
        .add(OP_SIGNAL_EVENT, p_signal_event{event, 1, 3})
        .add(OP_JUMP, p_jump{tail.handle()});
    callee.add(OP_BEGIN)
        .add(OP_SIGNAL_EVENT, p_signal_event{event, 0, 2})
        .add(OP_CALL, p_jump{inner.handle()})
        .add(OP_END);
    after.add(OP_SIGNAL_EVENT, p_signal_event{event, 1, 7}).add(OP_END);
    // The word goes 2, 5, 10, 17. OP_END in tail returns to callee, whose own OP_END returns to
    // root, and only then is the jump taken.
    root.add(OP_BEGIN).add(OP_CALL, p_jump{callee.handle()}).add(OP_JUMP, p_jump{after.handle()});
    submit(root);
    EXPECT_EQ(word, 2u + 3 + 5 + 7);
}

TEST(GfxNullFailure, CallsNestedTooDeepOrCorruptRecordsEndTheProcess)
{
    OpStream self;
    // The stream's handle is not known until it is built, so the call is recorded with 0 and its
    // target is filled in below. Overwriting in place leaves the stream's size and records alone.
    self.add(OP_BEGIN).add(OP_CALL, p_jump{0}).add(OP_END);
    p_jump back = {self.handle()};
    memcpy(self.data() + 16, &back, sizeof back); // calls itself for ever
    // The failure ends the process, so it is provoked in a child, and its status and error text
    // are looked at here.
    ChildResult r = run_in_child([&] { submit(self); });
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "FATAL: gfx: null back end: command buffer calls nested deeper than 32\n");

    OpStream bad;
    // OP_COUNT_ is the first number past the valid op codes.
    bad.add(OP_BEGIN).add_bytes(OP_COUNT_, nullptr, 0).add(OP_END);
    r = run_in_child([&] { submit(bad); });
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(r.err.find("corrupt command record") != std::string::npos) << r.err;
}

// --- failures ------------------------------------------------------------------------------------

static std::string in_no_pool(const char *what, uint64_t addr, uint64_t bytes)
{
    // Builds the exact line expected on the error output; the address is put in at run time, as it
    // differs from run to run.
    char text[160];
    snprintf(text, sizeof text,
             "FATAL: gfx: null back end: %s at %#llx (%llu bytes) is in no memory pool\n", what,
             (unsigned long long)addr, (unsigned long long)bytes);
    return text;
}

// The whole range has to lie in a pool: p + 56 with 16 bytes ends at 72, beyond 64. An empty copy
// is checked too, and p + 64 belongs to no pool. A GPU-only source does not excuse a bad target.
TEST(GfxNullFailure, RangeInNoPoolEndsTheProcess)
{
    TestPool pool(64);
    std::vector<uint8_t> loose(64); // host memory that is no pool
    uint64_t p = pool.addr(0), o = (uint64_t)(uintptr_t)loose.data();
    struct Case {
        const char *what;
        OpStream stream;
        std::string message;
    } cases[] = {
        {"report outside", one_op(OP_REPORT_COUNTER, p_report_counter{0, o}),
         in_no_pool("counter report", o, 16)},
        {"report across the pool's end", one_op(OP_REPORT_COUNTER, p_report_counter{0, p + 56}),
         in_no_pool("counter report", p + 56, 16)},
        {"copy from outside", one_op(OP_COPY_B2B, p_copy_b2b{o, p, 8}),
         in_no_pool("buffer copy source", o, 8)},
        {"empty copy from the pool's end", one_op(OP_COPY_B2B, p_copy_b2b{p + 64, p, 0}),
         in_no_pool("buffer copy source", p + 64, 0)},
        {"copy to outside", one_op(OP_COPY_B2B, p_copy_b2b{p, o, 8}),
         in_no_pool("buffer copy target", o, 8)},
        {"copy from GPU-only memory to outside", one_op(OP_COPY_B2B, p_copy_b2b{GPU_ONLY, o, 8}),
         in_no_pool("buffer copy target", o, 8)},
        {"update outside", update_ub(o, {1, 2, 3, 4}), in_no_pool("uniform update", o, 4)},
        {"fill outside", one_op(OP_CLEAR_BUF, p_clear_buf{o, 8, 0, 0}),
         in_no_pool("buffer fill", o, 8)},
        {"fill across the pool's end", one_op(OP_CLEAR_BUF, p_clear_buf{p + 60, 8, 0, 0}),
         in_no_pool("buffer fill", p + 60, 8)},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] { submit(c.stream); });
        EXPECT_EQ(r.status, 70) << c.what;
        // The whole error output is compared, so the child must print this one line and nothing
        // else.
        EXPECT_EQ(r.err, c.message) << c.what;
    }
}

// --- the other operations
// --------------------------------------------------------------------------

TEST(GfxNullReadTexels, ZeroesRowsOfEachSliceAtLeastOneOfEach)
{
    // Each slice loses max(height, 1) * row bytes, and max(depth, 1) slices follow each other img
    // bytes apart. Height 2, depth 3, row 8 and img 32 clear 16 bytes at 0, 32 and 64; the gaps
    // between keep 0xAA.
    struct Case {
        int32_t height, depth;
        uint64_t row, img;
        std::vector<std::pair<size_t, size_t>> zeroed; // [from, to) byte ranges
    } cases[] = {
        {0, 0, 16, 64, {{0, 16}}},          {1, 1, 16, 64, {{0, 16}}},
        {-3, -1, 8, 64, {{0, 8}}},          {2, 3, 8, 32, {{0, 16}, {32, 48}, {64, 80}}},
        {4, 2, 4, 16, {{0, 16}, {16, 32}}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> dst(128, 0xAA), want(128, 0xAA);
        for (auto [from, to] : c.zeroed)
            std::fill(want.begin() + from, want.begin() + to, 0);
        // The width stays 4 while row varies: the length cleared follows the row stride, not the
        // width.
        NVNcopyRegion r = {0, 0, 0, 4, c.height, c.depth};
        gfx_null_backend.read_texels(nullptr, nullptr, &r, dst.data(), c.row, c.img);
        EXPECT_EQ(dst, want) << "height " << c.height << " depth " << c.depth;
    }
}

TEST(GfxNullPresent, CountsFrames)
{
    // The counters belong to the process and other cases may have raised them, so only the growth
    // is checked.
    GfxStats before = gfx_stats();
    gfx_null_backend.present(nullptr, nullptr, 0);
    int crop[4] = {0, 0, 16, 16};
    gfx_null_backend.present(nullptr, crop, 123);
    EXPECT_EQ(gfx_stats().frames, before.frames + 2);
}

TEST(GfxNullBackend, AcceptsPoolsAndIgnoresTheRest)
{
    const GfxBackend &be = gfx_null_backend;
    EXPECT_STREQ(be.name, "null");
    TestPool pool(64);
    std::vector<uint8_t> before = pool.bytes();
    uint64_t fence = be.fence_done();
    // TestPool has already initialized this pool through the API; here the table's entries are
    // called directly, and the destructor still finalizes the pool afterwards.
    EXPECT_EQ(be.pool_init(pool.pool()), 1);
    EXPECT_EQ(be.pool_map_virtual(pool.pool(), 0, nullptr), 1);
    be.pool_fini(pool.pool());
    // The records are never looked at: null pointers would crash otherwise.
    be.texture_register(7, nullptr, nullptr);
    be.sampler_register(7, nullptr);
    be.texture_release(nullptr);
    be.program_release(nullptr);
    be.write_texels(nullptr, nullptr, nullptr, nullptr, 0, 0);
    be.guest_written(pool.addr(0), 64);
    be.guest_read(pool.addr(0), 64);
    be.cpu_synced(fence);
    be.finish();
    // Neither the notices about guest memory nor finish may change a byte of the pool or issue a
    // fence value.
    EXPECT_EQ(pool.bytes(), before);
    EXPECT_EQ(be.fence_done(), fence);
}

// --- graphics counters
// -----------------------------------------------------------------------------

TEST(GfxStats, CopiesEveryCounter)
{
    GfxStats before = gfx_stats();
    // The order here fixes the amounts expected below: the first counter grows by 1, the last by
    // 7. The different amounts expose two counters swapped in the copy.
    uint64_t *fields[] = {
        &gfx_counters.frames,        &gfx_counters.nvn_calls,         &gfx_counters.nvn_distinct,
        &gfx_counters.unimplemented, &gfx_counters.validation_errors, &gfx_counters.shader_failures,
        &gfx_counters.draws_skipped};
    // The bound has to match the number of entries in fields.
    for (size_t i = 0; i < 7; i++)
        __atomic_fetch_add(fields[i], i + 1, __ATOMIC_RELAXED);
    GfxStats after = gfx_stats();
    EXPECT_EQ(after.frames, before.frames + 1);
    EXPECT_EQ(after.nvn_calls, before.nvn_calls + 2);
    EXPECT_EQ(after.nvn_distinct, before.nvn_distinct + 3);
    EXPECT_EQ(after.unimplemented, before.unimplemented + 4);
    EXPECT_EQ(after.validation_errors, before.validation_errors + 5);
    EXPECT_EQ(after.shader_failures, before.shader_failures + 6);
    EXPECT_EQ(after.draws_skipped, before.draws_skipped + 7);
}
