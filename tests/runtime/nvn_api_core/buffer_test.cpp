// Buffers and events over guest memory at a fixed address: buffer ranges checked against their
// pools, addresses inside and outside the GPU address window, buffer flushes as the back end
// sees them, and event words that CPU signals write only while they lie inside their pool.
//
// Pools, counters and the back end are process state, so every case runs in a child.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/gfx_recorder.h"
#include "tests/support/guest_arena.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// Low enough to stay clear of the address sanitizer's shadow memory. The pool's storage takes
// the first 64 KiB, the objects the second.
static const uint64_t KIB64 = 0x10000;
// A pool of KIB64 bytes at GUEST_ARENA ends exactly here, so storage writes inside such a pool
// cannot reach the builders and records under test.
static const uint64_t OBJECTS = GUEST_ARENA + KIB64;
// Where the first pool with physical, CPU-inaccessible flags is placed: a buffer at offset 0x40 in
// it reports WINDOW + 0x40 instead of an address in the arena.
static const uint64_t WINDOW = 0x8000000000ull;

// Guest objects at fixed places in the arena's second half.
template <typename T>
static T *object_at(uint64_t offset)
{
    // Nothing is constructed or cleared here; callers get whatever bytes the arena holds. Offsets
    // in use are 0, 0x100 and 0x200 for the builders, 0x1000 upwards for pools, 0x3000 for the
    // buffer and 0x3100 for the event. A new object needs a place clear of these, below 0x10000.
    return (T *)(uintptr_t)(OBJECTS + offset);
}

static NVNmemoryPool *pool_obj(int i)
{
    // Slots are 0x100 bytes apart, so indices 0 to 31 stay below the buffer at 0x3000.
    return object_at<NVNmemoryPool>(0x1000 + 0x100 * (uint64_t)i);
}

// Builds a pool through the API entry points and returns the result of the initialisation, 1 on
// success. The one builder is used again by each call, so the defaults come first and the storage
// and flags are set over them.
static uint64_t init_pool(NVNmemoryPool *pool, uint64_t storage, uint64_t size, uint32_t flags)
{
    NVNmemoryPoolBuilder *b = object_at<NVNmemoryPoolBuilder>(0);
    nvn_entry(nvnp_nvnMemoryPoolBuilderSetDefaults, guest_addr(b));
    nvn_entry(nvnp_nvnMemoryPoolBuilderSetStorage, guest_addr(b), storage, size);
    nvn_entry(nvnp_nvnMemoryPoolBuilderSetFlags, guest_addr(b), flags);
    return nvn_entry(nvnp_nvnMemoryPoolInitialize, guest_addr(pool), guest_addr(b));
}

static NVNbuffer *buffer_obj(void)
{
    // There is one buffer slot per child. Initialising it again replaces the earlier record, which
    // is how some cases move the same buffer from one pool to another.
    return object_at<NVNbuffer>(0x3000);
}

// The signed offset travels in a 64-bit register value, so -1 arrives as 0xffffffffffffffff and
// has to be recognised as negative on the other side.
static uint64_t init_buffer(const void *pool, int64_t off, uint64_t size)
{
    NVNbufferBuilder *b = object_at<NVNbufferBuilder>(0x100);
    nvn_entry(nvnp_nvnBufferBuilderSetDefaults, guest_addr(b));
    nvn_entry(nvnp_nvnBufferBuilderSetStorage, guest_addr(b), guest_addr(pool), (uint64_t)off,
              size);
    return nvn_entry(nvnp_nvnBufferInitialize, guest_addr(buffer_obj()), guest_addr(b));
}

static const buf_t *buf(void)
{
    // Views the game's object as the runtime's own record, so that a test can check fields that
    // have no getter.
    return (const buf_t *)buffer_obj();
}

static NVNevent *event_obj(void)
{
    return object_at<NVNevent>(0x3100);
}

static uint64_t init_event(const void *pool, int64_t off)
{
    NVNeventBuilder *b = object_at<NVNeventBuilder>(0x200);
    // Junk bytes ensure that a field left unset by the two setters below would show up as
    // 0xCDCDCDCD, not as a harmless zero.
    memset(b, 0xCD, sizeof *b);
    nvn_entry(nvnp_nvnEventBuilderSetDefaults, guest_addr(b));
    nvn_entry(nvnp_nvnEventBuilderSetStorage, guest_addr(b), guest_addr(pool), (uint64_t)off);
    return nvn_entry(nvnp_nvnEventInitialize, guest_addr(event_obj()), guest_addr(b));
}

static const ev_t *ev(void)
{
    return (const ev_t *)event_obj();
}

static uint64_t word(uint64_t at)
{
    // Reads guest memory directly rather than through EventGetValue, and widens the 32-bit word so
    // it compares with the 64-bit values in the step tables.
    return *(const uint32_t *)(uintptr_t)at;
}

// Runs body in a child over the arena on the null back end and expects it to pass; returns its
// standard error.
static std::string in_child(const std::function<void()> &body)
{
    // The arena is created inside the child and lives until body returns. The parent may still
    // compute object addresses afterwards, since they are fixed, but must not read through them. A
    // failed ASSERT in body leaves only that lambda.
    return on_null_gpu([&] {
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        body();
    });
}

// --- buffers -----------------------------------------------------------------------------------

TEST(NvnBuffer, BuilderAndRecordOverTheGameObjects)
{
    in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        NVNbufferBuilder *b = object_at<NVNbufferBuilder>(0x100);
        // The pattern goes in before the device is set, and the defaults are applied after it. The
        // checks below then show that the defaults clear pool, offset and size themselves while
        // leaving the device as it was.
        memset(b, 0xEE, sizeof *b);
        nvn_entry(nvnp_nvnBufferBuilderSetDevice, guest_addr(b), 0x1234);
        nvn_entry(nvnp_nvnBufferBuilderSetDefaults, guest_addr(b));
        const buf_builder_t *bb = (const buf_builder_t *)b;
        EXPECT_EQ(bb->dev, 0x1234u) << "the device is kept";
        // The OR is zero only if all three fields are zero.
        EXPECT_EQ(bb->pool | (uint64_t)bb->off | bb->size, 0u);
        nvn_entry(nvnp_nvnBufferBuilderSetStorage, guest_addr(b), guest_addr(pool_obj(0)), 0x100,
                  0x200);
        // The object is larger than the record the runtime keeps in it. With 0xAB everywhere, a
        // write beyond byte 31 changes byte 32, which is checked after initialising and again
        // after finalising.
        memset(buffer_obj(), 0xAB, sizeof(NVNbuffer));
        ASSERT_EQ(nvn_entry(nvnp_nvnBufferInitialize, guest_addr(buffer_obj()), guest_addr(b)), 1u);
        EXPECT_EQ(buf()->magic, NVN_TAG_BUFFER);
        EXPECT_EQ(buf()->zero, 0u);
        EXPECT_EQ(buf()->pool, guest_addr(pool_obj(0)));
        EXPECT_EQ(buf()->off, 0x100);
        EXPECT_EQ(buf()->size, 0x200u);
        EXPECT_EQ(((const uint8_t *)buffer_obj())[32], 0xAB) << "32 bytes are the record";
        uint64_t x0 = guest_addr(buffer_obj());
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetMemoryPool, x0), guest_addr(pool_obj(0)));
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetMemoryOffset, x0), 0x100u);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetSize, x0), 0x200u);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetAddress, x0), GUEST_ARENA + 0x100);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferMap, x0), GUEST_ARENA + 0x100);
        // Finalising zeroes the whole 32-byte record, pool and range included, and stops there.
        nvn_entry(nvnp_nvnBufferFinalize, x0);
        for (size_t i = 0; i < 32; i++)
            ASSERT_EQ(((const uint8_t *)buffer_obj())[i], 0) << i;
        EXPECT_EQ(((const uint8_t *)buffer_obj())[32], 0xAB);
    });
}

TEST(NvnBuffer, RangesMustLieInsideALivePool)
{
    in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        NVNmemoryPool *dead = pool_obj(1);
        // Zeroed bytes carry no pool tag, which is what makes this pool count as not live.
        memset(dead, 0, sizeof *dead);
        // The pool holds 0x10000 bytes. 0x100 + 0xFF01 is 0x10001, one too many. 0x10 + UINT64_MAX
        // wraps to 0xF, which would look like a small valid end, so a check on the plain sum would
        // wrongly accept it.
        struct Case {
            const void *pool;
            int64_t off;
            uint64_t size, want;
        } cases[] = {
            {pool_obj(0), (int64_t)KIB64, 0, 1},        // empty, at the pool's end
            {pool_obj(0), 0, KIB64, 1},                 // the whole pool
            {pool_obj(0), 0x100, KIB64 - 0x100 + 1, 0}, // one byte past the end
            {pool_obj(0), (int64_t)KIB64 + 1, 0, 0},    // starts past the end
            {pool_obj(0), -1, 1, 0},                    // negative offset
            {pool_obj(0), 0x10, UINT64_MAX, 0},         // a size that wraps
            {nullptr, 0, 0, 0},                         // no pool
            {dead, 0, 0, 0},                            // a pool that is not live
        };
        for (const Case &c : cases) {
            // Refilled for each case, because an accepted buffer before it has overwritten the
            // record and would hide a write by a refused one.
            memset(buffer_obj(), 0x5A, sizeof(NVNbuffer));
            EXPECT_EQ(init_buffer(c.pool, c.off, c.size), c.want) << c.off << " " << c.size;
            if (c.want)
                continue;
            for (size_t i = 0; i < sizeof(NVNbuffer); i++)
                ASSERT_EQ(((const uint8_t *)buffer_obj())[i], 0x5A)
                    << "a refused buffer keeps its bytes, " << c.off << " " << c.size;
        }
    });
}

TEST(NvnBuffer, AddressesInTheWindowAreNotMapped)
{
    in_child([] {
        ASSERT_EQ(
            init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS),
            1u);
        ASSERT_EQ(init_buffer(pool_obj(0), 0x40, 0x100), 1u);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferMap, guest_addr(buffer_obj())), 0u);
        // The address is the pool's window base plus the buffer's offset. Mapping the same buffer
        // gives 0, as the CPU has no view of it.
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetAddress, guest_addr(buffer_obj())), WINDOW + 0x40);
        // A pool record without an address, as the game may lay one out before initialising.
        pool_t *bare = (pool_t *)pool_obj(1);
        // Tag and size are enough for the buffer to be accepted: 0x40 + 0x100 fits in 0x10000.
        // With no base address, both queries must give 0 and not the bare offset 0x40.
        memset(bare, 0, sizeof(NVNmemoryPool));
        bare->magic = NVN_TAG_MEMORY_POOL;
        bare->size = KIB64;
        ASSERT_EQ(init_buffer(bare, 0x40, 0x100), 1u);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferMap, guest_addr(buffer_obj())), 0u);
        EXPECT_EQ(nvn_entry(nvnp_nvnBufferGetAddress, guest_addr(buffer_obj())), 0u);
    });
}

TEST(NvnBuffer, FlushesTellTheBackEndWhatTheCpuWrote)
{
    ChildResult r = run_in_child([] {
        GfxRecorder &rec = gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_CPU_UNCACHED), 1u);
        // Both pools name the same storage, so the difference in what the flushes report comes
        // from the pool flags alone.
        ASSERT_EQ(
            init_pool(pool_obj(1), GUEST_ARENA, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS),
            1u);
        ASSERT_EQ(init_buffer(pool_obj(0), 0x100, 0x200), 1u);
        // Discards what the setup recorded, so the next take holds only the flushes.
        rec.take();
        uint64_t x0 = guest_addr(buffer_obj());
        nvn_entry(nvnp_nvnBufferFlushMappedRange, x0, 0x10, 0x20);
        // An empty range at the very end of the 0x200-byte buffer is allowed and reports nothing,
        // so the expected list has two lines for three flushes. The first starts at 0x100 + 0x10 =
        // 0x110, buffer offset plus flush offset.
        nvn_entry(nvnp_nvnBufferFlushMappedRange, x0, 0x200, 0);
        nvn_entry(nvnp_nvnBufferFlushMappedRange, x0, 0, 0x200);
        EXPECT_EQ(rec.take(), (std::vector<std::string>{
                                  "guest_written " + hex(GUEST_ARENA + 0x110) + " 0x20",
                                  "guest_written " + hex(GUEST_ARENA + 0x100) + " 0x200"}));
        ASSERT_EQ(init_buffer(pool_obj(1), 0, 0x100), 1u);
        nvn_entry(nvnp_nvnBufferFlushMappedRange, x0, 0, 0x100);
        EXPECT_EQ(rec.take(), std::vector<std::string>{}) << "no CPU writes reach the window";
        nvn_entry(nvnp_nvnBufferInvalidateMappedRange, x0, 0, 0x100);
        EXPECT_EQ(rec.take(), std::vector<std::string>{}) << "nothing is read back";
        // Slots 6, 8 and 10 are the flush counts checked in the next test; they move only while
        // RT_TRACE_PERF is set.
        uint64_t stats[12];
        nvn_flush_stats(stats);
        EXPECT_EQ(stats[6] + stats[8] + stats[10], 0u) << "nothing counted without the bit";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnBuffer, FlushCountersByThePoolsClass)
{
    in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, 0x8000, NVN_POOL_CPU_CACHED), 1u);
        ASSERT_EQ(init_pool(pool_obj(1), GUEST_ARENA + 0x8000, 0x8000, NVN_POOL_CPU_UNCACHED), 1u);
        rt_trace |= RT_TRACE_PERF;
        ASSERT_EQ(init_buffer(pool_obj(0), 0, 0x100), 1u);
        nvn_entry(nvnp_nvnBufferFlushMappedRange, guest_addr(buffer_obj()), 0, 0x10);
        nvn_entry(nvnp_nvnBufferFlushMappedRange, guest_addr(buffer_obj()), 0x10, 0x30);
        ASSERT_EQ(init_buffer(pool_obj(1), 0, 0x100), 1u);
        nvn_entry(nvnp_nvnBufferFlushMappedRange, guest_addr(buffer_obj()), 0, 0x7);
        // A buffer record whose pool is gone counts as "other" without reading a pool.
        ((buf_t *)buffer_obj())->pool = 0;
        // The range is still checked against the size in the buffer record, so 5 bytes of 0x100
        // pass even though the pool is 0.
        nvn_entry(nvnp_nvnBufferFlushMappedRange, guest_addr(buffer_obj()), 0, 0x5);
        uint64_t stats[12];
        nvn_flush_stats(stats);
        // From slot 6 on, the values are pairs of flush count and byte total: cached 2 flushes and
        // 0x10 + 0x30 = 0x40 bytes, uncached 1 and 7, other 1 and 5. Nothing here touches slots 0
        // to 5.
        const uint64_t want[12] = {0, 0, 0, 0, 0, 0, 2, 0x40, 1, 7, 1, 5};
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(stats[i], want[i]) << i;
    });
}

TEST(NvnBuffer, AFlushOutsideTheBufferEndsTheProcess)
{
    // The buffer has 0x200 bytes. An empty flush at 0x201 already starts outside; 0x100 + 0x101
    // ends at 0x201; and -8 is a huge unsigned offset, printed as such.
    struct Case {
        uint64_t offset, size;
        const char *line;
    } cases[] = {
        {0x201, 0, "FATAL: nvn: BufferFlushMappedRange 0x201+0 outside the buffer (0x200 bytes)\n"},
        {0x100, 0x101,
         "FATAL: nvn: BufferFlushMappedRange 0x100+0x101 outside the buffer (0x200 bytes)\n"},
        {(uint64_t)-8, 4,
         "FATAL: nvn: BufferFlushMappedRange 0xfffffffffffffff8+0x4 outside the "
         "buffer (0x200 bytes)\n"},
    };
    for (const Case &c : cases) {
        // The child is meant to die, so this cannot go through in_child, which expects its body to
        // pass.
        ChildResult r = run_in_child([&] {
            use_null_gpu();
            GuestArena arena(GUEST_ARENA, 2 * KIB64);
            init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED);
            init_buffer(pool_obj(0), 0, 0x200);
            nvn_entry(nvnp_nvnBufferFlushMappedRange, guest_addr(buffer_obj()), c.offset, c.size);
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.line;
        // Compared as a whole rather than searched, so an additional message from the setup fails
        // the case too.
        EXPECT_EQ(without_recorder_lines(r.err), c.line);
    }
}

// --- events ------------------------------------------------------------------------------------

TEST(NvnEvent, CpuSignalsWriteOrAddToTheWord)
{
    in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        memset(event_obj(), 0xAB, sizeof(NVNevent));
        ASSERT_EQ(init_event(pool_obj(0), 0x40), 1u);
        EXPECT_EQ(ev()->magic, NVN_TAG_EVENT);
        EXPECT_EQ(ev()->zero, 0u);
        EXPECT_EQ(ev()->val, GUEST_ARENA + 0x40);
        EXPECT_EQ(((const uint8_t *)event_obj())[32], 0xAB) << "32 bytes are the record";
        uint64_t x0 = guest_addr(event_obj());
        EXPECT_EQ(nvn_entry(nvnp_nvnEventGetValue, x0), 0u);
        // The steps run in order on one word, so each expected value builds on the one before: 7,
        // then 7 + 3 = 10, then 9 after the wrap. Writing 0x100000001 keeps the low half, 1, and
        // adding 0xFFFFFFFF brings that to 0. Reordering the steps changes the results.
        struct Step {
            uint64_t mode, value, want;
        } steps[] = {
            {0, 7, 7},           {1, 3, 10},
            {1, 0x1FFFFFFFF, 9}, // the low 32 bits: 10 + 0xFFFFFFFF wraps to 9
            {0, 0x100000001, 1}, {1, 0xFFFFFFFF, 0},
            {5, 42, 42}, // any mode but ADD writes
        };
        for (const Step &s : steps) {
            // The entry point is called with its own register set, because x0 has to be inspected
            // after the call.
            Cpu cpu = {};
            cpu.x[0] = x0;
            cpu.x[1] = s.mode;
            cpu.x[2] = s.value;
            nvnp_nvnEventSignal(&cpu);
            EXPECT_EQ(cpu.x[0], x0) << "x0 is left alone";
            EXPECT_EQ(word(GUEST_ARENA + 0x40), s.want) << s.mode << " " << s.value;
            EXPECT_EQ(nvn_entry(nvnp_nvnEventGetValue, x0), s.want);
        }
        // Unlike a buffer, whose whole record is zeroed, an event keeps its word address after
        // being finalised.
        nvn_entry(nvnp_nvnEventFinalize, x0);
        EXPECT_EQ(ev()->magic, 0u);
        EXPECT_EQ(ev()->val, GUEST_ARENA + 0x40) << "only the tag is cleared";
    });
}

TEST(NvnEvent, EventsNeedCpuVisibleStorage)
{
    std::string err = in_child([] {
        ASSERT_EQ(
            init_pool(pool_obj(0), GUEST_ARENA, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS),
            1u);
        // This pool passes as live by its tag and is large enough for the word, so the missing
        // address is the only reason left to refuse it.
        pool_t *bare = (pool_t *)pool_obj(1);
        memset(bare, 0, sizeof(NVNmemoryPool));
        bare->magic = NVN_TAG_MEMORY_POOL;
        bare->size = KIB64;
        for (const void *pool : {(const void *)pool_obj(0), (const void *)bare, (const void *)0}) {
            memset(event_obj(), 0x5A, sizeof(NVNevent));
            EXPECT_EQ(init_event(pool, 0), 0u);
            EXPECT_EQ(event_obj()->tag, 0x5A5A5A5Au) << "a refused event is left as it was";
        }
    });
    // Runs in the parent, where pool_obj only computes an address; the fixed arena makes it the
    // same pointer the child printed.
    for (int i : {0, 1}) {
        char line[96];
        snprintf(line, sizeof line, "nvn: EventInitialize without CPU-visible storage (pool %p)\n",
                 (void *)pool_obj(i));
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
    // The C library prints a null %p as "(nil)", so this line is spelt out instead of formatted
    // from an index.
    EXPECT_NE(err.find("nvn: EventInitialize without CPU-visible storage (pool (nil))\n"),
              std::string::npos)
        << err;
}

TEST(NvnEvent, TheWordMustLieInsideItsPool)
{
    std::string err = in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, 0x1000, NVN_POOL_CPU_CACHED), 1u);
        // The word takes 4 bytes of the 0x1000: 0xFFC + 4 = 0x1000 just fits, 0xFFD + 4 = 0x1001
        // does not. With INT64_MAX, adding 4 to the signed offset would overflow.
        struct Case {
            int64_t off;
            uint64_t want;
        } cases[] = {{0, 1}, {0xFFC, 1}, {0xFFD, 0}, {0x1000, 0}, {-4, 0}, {INT64_MAX, 0}};
        for (const Case &c : cases)
            EXPECT_EQ(init_event(pool_obj(0), c.off), c.want) << c.off;
    });
    char line[128];
    snprintf(line, sizeof line,
             "nvn: EventInitialize: word at offset 0xffd is outside pool %p (0x1000 bytes)\n",
             (void *)pool_obj(0));
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The offset -4 is logged as an unsigned 64-bit number.
    EXPECT_NE(err.find("word at offset 0xfffffffffffffffc is outside pool"), std::string::npos)
        << err;
}

TEST(NvnEvent, ASignalOutsideThePoolIsRefused)
{
    std::string err = in_child([] {
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA, 0x1000, NVN_POOL_CPU_CACHED), 1u);
        ASSERT_EQ(init_event(pool_obj(0), 0x800), 1u);
        uint64_t x0 = guest_addr(event_obj());
        // Shows that the event works while its pool still covers it, and leaves a 5 that a refused
        // signal must not change.
        nvn_entry(nvnp_nvnEventSignal, x0, 0, 5);
        ASSERT_EQ(word(GUEST_ARENA + 0x800), 5u);
        // The pool now lies elsewhere and is smaller: the event's word is no longer in it.
        ASSERT_EQ(init_pool(pool_obj(0), GUEST_ARENA + 0x2000, 0x800, NVN_POOL_CPU_CACHED), 1u);
        // The range is checked at each signal against the pool as it is now. The event still holds
        // GUEST_ARENA + 0x800, while the pool has moved to 0x2000 up to 0x2800.
        nvn_entry(nvnp_nvnEventSignal, x0, 0, 6);
        EXPECT_EQ(word(GUEST_ARENA + 0x800), 5u);
        // This is where the word would be if the address were worked out again from the new
        // storage: 0x2000 + 0x800, the first byte after the smaller pool.
        EXPECT_EQ(word(GUEST_ARENA + 0x2800), 0u);
        nvn_entry(nvnp_nvnMemoryPoolFinalize, guest_addr(pool_obj(0)));
        // Mode 1 adds, so a signal that got through would turn the 5 into 6.
        nvn_entry(nvnp_nvnEventSignal, x0, 1, 1);
        EXPECT_EQ(word(GUEST_ARENA + 0x800), 5u) << "nor in a finalised pool";
    });
    char line[128];
    snprintf(line, sizeof line, "nvn: EventSignal of event %p outside its pool %p: refused",
             (void *)event_obj(), (void *)pool_obj(0));
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Two signals were refused above, but the message may appear only once, so the search resumes
    // just behind the first match.
    EXPECT_EQ(err.find("EventSignal", at + strlen(line)), std::string::npos) << "logged once";
}
