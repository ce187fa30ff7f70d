// Fixed-address reservations, the page-state map, written-page tracking on both paths, safe reads
// and the other memory services.
//
// Reservations are never released, so every test reserves in a slot of its own (also when the
// whole test program runs in one process); the slots lie below 2 GiB, clear of the guest layout
// and of AddressSanitizer's shadow memory.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_tracking.h"

// Checks the platform memory services against real mappings: reserving, committing and protecting
// pages, reading without faults, reporting written pages, replacing code and allocating. The usual
// path is to take a base from slot, reserve and commit there, touch memory through at, and compare
// what the service reports; written turns the reported page addresses into a vector for that. A
// page must be reserved before it can be committed. Tests that switch tracking off or check a
// forked process run in a child and tell by exit code which step failed.
static const uint64_t PAGE = 4096;
// All bits set cannot be a real page count, so this stays distinct from 0, the ordinary answer for
// no pages.
static const uint64_t NOT_TRACKED = ~0ull;

// Values index slots of 16 MiB, and each is used by one test only. A new test that reserves needs
// a value of its own, or its reservation meets one that is still there.
enum Slot {
    SLOT_OVER_MAPPING,
    SLOT_STATES,
    SLOT_DECOMMIT,
    SLOT_READABLE,
    SLOT_WRITTEN,
    SLOT_MANY_REGIONS,
    SLOT_KERNEL_WRITES,
    SLOT_UNTRACKED,
    SLOT_RETRIED,
    SLOT_PARENT,
    SLOT_CHILD,
};

// SLOT_OVER_MAPPING gives 0x10000000 and SLOT_CHILD, the eleventh, 0x1A000000. Tests also use base
// + 0x800000, the middle of a slot, as an address where nothing is reserved, so a reservation has
// to stay below that.
static uint64_t slot(Slot s)
{
    return 0x10000000ull + (uint64_t)s * 0x1000000ull;
}

static uint8_t *at(uint64_t addr)
{
    return (uint8_t *)(uintptr_t)addr;
}

// max is both the room offered and the most pages returned. Untracked memory records a failure and
// gives an empty list, so the caller's comparison still runs.
static std::vector<uint64_t> written(uint64_t addr, uint64_t n, uint64_t max, int reset)
{
    std::vector<uint64_t> pages(max);
    uint64_t got = plat_mem_written(addr, n, pages.data(), max, reset);
    if (got == NOT_TRACKED)
        ADD_FAILURE() << "written pages are not tracked over " << std::hex << addr;
    pages.resize(got == NOT_TRACKED ? 0 : got);
    return pages;
}

TEST(PlatMemReserve, TheLastPageBelowTheLimitButNotOneFurther)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory covers the top of the guest range";
#endif
    uint64_t last = PLAT_GUEST_LIMIT - PAGE;
    EXPECT_EQ(plat_mem_reserve(last, 2 * PAGE, 0), 0) << "ends one page too far";
    EXPECT_EQ(plat_mem_reserve(PLAT_GUEST_LIMIT, PAGE, 0), 0);
    EXPECT_EQ(plat_mem_state(last - PAGE, PLAT_GUEST_LIMIT, nullptr), PLAT_MEM_FREE);
    ASSERT_EQ(plat_mem_reserve(last, PAGE, 0), 1);
    uint64_t end = 0;
    EXPECT_EQ(plat_mem_state(last, ~0ull, &end), PLAT_MEM_RESERVED);
    EXPECT_EQ(end, PLAT_GUEST_LIMIT) << "runs stop at the guest limit";
}

TEST(PlatMemReserve, OverAnExistingMappingFailsAndLeavesItUntouched)
{
    uint64_t base = slot(SLOT_OVER_MAPPING);
    // Mapped without the platform layer, at pages 4 to 7 of the slot. MAP_FIXED_NOREPLACE makes
    // mmap fail rather than replace an earlier mapping.
    void *p = mmap(at(base + 4 * PAGE), 4 * PAGE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p, (void *)at(base + 4 * PAGE));
    memset(p, 0x5A, 4 * PAGE);
    EXPECT_EQ(plat_mem_reserve(base + 4 * PAGE, 4 * PAGE, 1), 0) << "the same range";
    EXPECT_EQ(plat_mem_reserve(base, 6 * PAGE, 0), 0) << "a range that ends inside it";
    EXPECT_EQ(plat_mem_reserve(base + 7 * PAGE, 4 * PAGE, 0), 0) << "a range that starts inside it";
    for (uint64_t i = 0; i < 4 * PAGE; i++)
        ASSERT_EQ(at(base + 4 * PAGE)[i], 0x5A) << "byte " << i;
    // The state map shows only what was reserved through the platform layer, so these pages count
    // as free although they are mapped, and the refused calls left no trace.
    EXPECT_EQ(plat_mem_state(base, base + 16 * PAGE, nullptr), PLAT_MEM_FREE);
    EXPECT_EQ(plat_mem_state(base + 4 * PAGE, base + 16 * PAGE, nullptr), PLAT_MEM_FREE);
}

TEST(PlatMemState, RunsEndWhereTheStateChanges)
{
    uint64_t base = slot(SLOT_STATES), limit = base + 0x100000;
    ASSERT_EQ(plat_mem_reserve(base, 16 * PAGE, 0), 1);
    ASSERT_EQ(plat_mem_commit(base, 4 * PAGE), 1);
    ASSERT_EQ(plat_mem_protect(base, PAGE, PLAT_PROT_READ), 1);
    // These two pages were never committed, yet a protection of none is reported as such and no
    // longer as reserved.
    ASSERT_EQ(plat_mem_protect(base + 5 * PAGE, 2 * PAGE, PLAT_PROT_NONE), 1);
    struct Case {
        uint64_t addr, limit;
        int state;
        uint64_t end;
    };
    // The layout by page: 0 read-only, 1 to 3 read-write, 4 reserved, 5 and 6 no access, 7 to 15
    // reserved, free from 16. An address inside a page gets that page's state. A limit cuts a run
    // even in mid-page, and beyond the guest range the end is just the limit, even one below the
    // address as in the last case.
    const Case cases[] = {
        {base, limit, PLAT_PROT_READ, base + PAGE},
        {base + 100, limit, PLAT_PROT_READ, base + PAGE},
        {base + PAGE, limit, PLAT_PROT_RW, base + 4 * PAGE},
        {base + PAGE, base + 2 * PAGE + 1, PLAT_PROT_RW, base + 2 * PAGE + 1},
        {base + 4 * PAGE, limit, PLAT_MEM_RESERVED, base + 5 * PAGE},
        {base + 5 * PAGE, limit, PLAT_PROT_NONE, base + 7 * PAGE},
        {base + 7 * PAGE, limit, PLAT_MEM_RESERVED, base + 16 * PAGE},
        {base + 16 * PAGE, limit, PLAT_MEM_FREE, limit},
        {PLAT_GUEST_LIMIT + PAGE, 12345, PLAT_MEM_FREE, 12345},
    };
    for (const Case &c : cases) {
        uint64_t end = 0;
        EXPECT_EQ(plat_mem_state(c.addr, c.limit, &end), c.state) << std::hex << c.addr;
        EXPECT_EQ(end, c.end) << std::hex << c.addr;
    }
    EXPECT_EQ(plat_mem_protect(base, PAGE, 7), 0) << "an unknown protection";
    EXPECT_EQ(plat_mem_state(base, limit, nullptr), PLAT_PROT_READ) << "left as it was";
}

TEST(PlatMemCommit, DecommittedPagesReadAsZeroWhenCommittedAgain)
{
    uint64_t base = slot(SLOT_DECOMMIT);
    ASSERT_EQ(plat_mem_reserve(base, 8 * PAGE, 1), 1);
    ASSERT_EQ(plat_mem_commit(base, 8 * PAGE), 1);
    memset(at(base), 0xEE, 8 * PAGE);
    ASSERT_EQ(plat_mem_decommit(base + 2 * PAGE, 3 * PAGE), 1);
    EXPECT_EQ(plat_mem_state(base + 2 * PAGE, base + 8 * PAGE, nullptr), PLAT_MEM_RESERVED);
    EXPECT_EQ(plat_mem_readable(base + 2 * PAGE, 1), 0);
    ASSERT_EQ(plat_mem_commit(base + 2 * PAGE, 3 * PAGE), 1);
    for (uint64_t i = 0; i < 8 * PAGE; i++) {
        // Pages 2 to 4 were given up and came back as zeros; their neighbours on both sides must
        // keep 0xEE.
        uint8_t want = i >= 2 * PAGE && i < 5 * PAGE ? 0 : 0xEE;
        ASSERT_EQ(at(base)[i], want) << "byte " << i;
    }
    EXPECT_EQ(plat_mem_commit(base + 0x800000, PAGE), 0) << "nothing reserved there";
}

// Ranges of more pages than one batch of reads covers: a hole anywhere, also past the first
// batch and on the very last page, makes the range unreadable.
TEST(PlatMemRead, EveryPageOfALongRangeIsRead)
{
    const uint64_t pages = 2600;
    uint8_t *p = (uint8_t *)plat_mem_alloc(pages * PAGE);
    ASSERT_NE(p, nullptr);
    uint64_t base = (uint64_t)(uintptr_t)p;
    EXPECT_EQ(plat_mem_readable(base, pages * PAGE), 1);
    for (uint64_t hole : {(uint64_t)0, (uint64_t)1023, (uint64_t)1024, (uint64_t)2049, pages - 1}) {
        ASSERT_EQ(mprotect(p + hole * PAGE, PAGE, PROT_NONE), 0);
        EXPECT_EQ(plat_mem_readable(base, pages * PAGE), 0) << "hole at page " << hole;
        // Starts and ends 8 bytes inside the range, so neither end is page-aligned, yet the first
        // and last pages are still touched.
        EXPECT_EQ(plat_mem_readable(base + 8, pages * PAGE - 16), 0) << "hole at page " << hole;
        ASSERT_EQ(mprotect(p + hole * PAGE, PAGE, PROT_READ | PROT_WRITE), 0);
    }
    EXPECT_EQ(plat_mem_readable(base + PAGE / 2, (pages - 1) * PAGE), 1);
    munmap(p, pages * PAGE);
}

TEST(PlatMemRead, FailsInsteadOfFaulting)
{
    uint64_t base = slot(SLOT_READABLE);
    ASSERT_EQ(plat_mem_reserve(base, 4 * PAGE, 0), 1);
    ASSERT_EQ(plat_mem_commit(base, 2 * PAGE), 1);
    for (uint64_t i = 0; i < 2 * PAGE; i++)
        at(base)[i] = (uint8_t)i;
    struct Case {
        uint64_t addr;
        size_t n;
        int readable;
    };
    // With n of 0 the page at addr is still probed: 8 bytes before the end of the committed part
    // it is readable, right at the end it is not. In the last case addr + n wraps past the top of
    // the address space.
    const Case cases[] = {
        {base, 2 * PAGE, 1},          {base + PAGE - 1, 2, 1}, {base + 2 * PAGE - 8, 0, 1},
        {base + 2 * PAGE - 8, 16, 0}, {base + 2 * PAGE, 0, 0}, {base + 3 * PAGE, 1, 0},
        {base + 0x800000, 1, 0},      {~0ull - 4, 16, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plat_mem_readable(c.addr, c.n), c.readable) << std::hex << c.addr << "+" << c.n;
    uint8_t buf[32] = {};
    EXPECT_EQ(plat_mem_read(base + 100, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[31], 131);
    EXPECT_EQ(plat_mem_read(base + 2 * PAGE - 16, buf, sizeof buf), 0) << "only half of it came";
    EXPECT_EQ(plat_mem_read(base + 3 * PAGE, buf, 1), 0);
}

TEST(PlatMemWritten, AWrittenPageIsReportedOnceThenForgotten)
{
    SKIP_UNLESS_WRITE_TRACKING();
    uint64_t base = slot(SLOT_WRITTEN), n = 64 * PAGE;
    ASSERT_EQ(plat_mem_reserve(base, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(base, n), 1);
    EXPECT_TRUE(written(base, n, 64, 1).empty()) << "committed but never written";
    // volatile makes the compiler perform this read, which maps a page without writing to it.
    volatile uint8_t sink = at(base + 7 * PAGE)[0];
    (void)sink;
    at(base + 5 * PAGE)[123] = 1;
    EXPECT_EQ(written(base, n, 64, 1), std::vector<uint64_t>{base + 5 * PAGE})
        << "only the written page; one that was only read is the shared zero page";
    EXPECT_TRUE(written(base, n, 64, 1).empty()) << "a second call without new writes";

    at(base + 9 * PAGE)[0] = 2;
    EXPECT_EQ(written(base, n, 64, 0).size(), 1u) << "a peek";
    EXPECT_EQ(written(base + 9 * PAGE + 100, 1, 64, 0), std::vector<uint64_t>{base + 9 * PAGE})
        << "a peek from inside the page";
    EXPECT_EQ(written(base, n, 64, 1), std::vector<uint64_t>{base + 9 * PAGE})
        << "a peek forgets nothing";

    // Three pages are waiting and there is room for two, so the first call gives pages 1 and 3 and
    // forgets only these; page 4 comes with the next.
    for (int page : {1, 3, 4})
        at(base + (uint64_t)page * PAGE)[0] = 3;
    EXPECT_EQ(written(base, n, 2, 1), (std::vector<uint64_t>{base + PAGE, base + 3 * PAGE}));
    EXPECT_EQ(written(base, n, 6, 1), std::vector<uint64_t>{base + 4 * PAGE})
        << "the rest is left for the next call";

    uint64_t page = 0;
    EXPECT_EQ(plat_mem_written(base, 0, &page, 1, 1), 0u);
    EXPECT_EQ(plat_mem_written(base, n, &page, 0, 1), 0u);

    at(base + 2 * PAGE)[0] = 4;
    ASSERT_EQ(plat_mem_decommit(base + 2 * PAGE, PAGE), 1);
    ASSERT_EQ(plat_mem_commit(base + 2 * PAGE, PAGE), 1);
    EXPECT_TRUE(written(base, n, 64, 1).empty()) << "discarded contents are not reported";
    at(base + 2 * PAGE)[0] = 5;
    EXPECT_EQ(written(base, n, 64, 1), std::vector<uint64_t>{base + 2 * PAGE})
        << "a page written after it was committed again";
}

TEST(PlatMemWritten, MoreRegionsThanOneScanReturns)
{
    SKIP_UNLESS_WRITE_TRACKING();
    uint64_t base = slot(SLOT_MANY_REGIONS), n = 1200 * PAGE;
    ASSERT_EQ(plat_mem_reserve(base, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(base, n), 1);
    std::vector<uint64_t> want;
    // Writing every other page keeps the written ones from joining into longer regions: 1200 pages
    // give 600 regions of one page, so a single scan of 256 cannot return them all.
    for (uint64_t i = 0; i < 1200; i += 2) {
        at(base + i * PAGE)[0] = 1;
        want.push_back(base + i * PAGE);
    }
    EXPECT_EQ(written(base, n, 1000, 1), want) << "600 separate pages, 256 regions per scan";
    EXPECT_TRUE(written(base, n, 1000, 1).empty());
}

TEST(PlatMemWritten, TheKernelsWritesAreTrackedToo)
{
    SKIP_UNLESS_WRITE_TRACKING();
    TempDir dir;
    std::string path = dir / "data";
    write_text(path, std::string(3 * PAGE, 'k'));
    uint64_t base = slot(SLOT_KERNEL_WRITES), n = 16 * PAGE;
    ASSERT_EQ(plat_mem_reserve(base, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(base, n), 1);
    EXPECT_TRUE(written(base, n, 16, 1).empty());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // pread has the kernel fill the memory, so no store by this program marks the pages; 3 pages
    // from page 4 on give 4, 5 and 6.
    EXPECT_EQ(pread(fd, at(base + 4 * PAGE), 3 * PAGE, 0), (ssize_t)(3 * PAGE));
    close(fd);
    EXPECT_EQ(written(base, n, 16, 1),
              (std::vector<uint64_t>{base + 4 * PAGE, base + 5 * PAGE, base + 6 * PAGE}));
}

// The whole text of standard error is compared, so the wording must match exactly. "Function not
// implemented" is the C library's text for ENOSYS.
static const char REFUSED[] = "platform: no asynchronous userfaultfd write protection (Function "
                              "not implemented): written memory is not tracked\n";

TEST(PlatMemWritten, WithoutTrackingTheAnswerIsNotTracked)
{
    ChildResult r = run_in_child([] {
        plat_mem_test_untracked(1);
        uint64_t base = slot(SLOT_UNTRACKED), n = 16 * PAGE, page = 0;
        if (!plat_mem_reserve(base, n, 1) || !plat_mem_commit(base, n))
            _exit(10);
        at(base)[0] = 1;
        if (plat_mem_written(base, n, &page, 1, 1) != NOT_TRACKED ||
            plat_mem_written(base, n, &page, 1, 0) != NOT_TRACKED)
            _exit(11);
        // A request with no room or no range gives 0 even when memory is untracked.
        if (plat_mem_written(base, n, &page, 0, 1) != 0 || plat_mem_written(base, 0, &page, 1, 1))
            _exit(12);
        if (plat_mem_state(base, base + n, nullptr) != PLAT_PROT_RW)
            _exit(13);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, REFUSED);
}

TEST(PlatMemWritten, AFailedSetUpIsTriedAgainAtTheNextWatchedReservation)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_in_child([] {
        plat_mem_test_untracked(1);
        uint64_t base = slot(SLOT_RETRIED), half = 8 * PAGE, page = 0;
        if (!plat_mem_reserve(base, half, 1) || !plat_mem_reserve(base + half, half, 1))
            _exit(10);
        plat_mem_test_untracked(0);
        // Tracking is allowed again, but the two earlier reservations were made without it and
        // stay untracked; only a new watched reservation tries the set-up again.
        if (plat_mem_written(base, 2 * half, &page, 1, 1) != NOT_TRACKED)
            _exit(11);
        if (!plat_mem_reserve(base + 2 * half, half, 1) || !plat_mem_commit(base + 2 * half, half))
            _exit(12);
        at(base + 2 * half)[0] = 1;
        if (plat_mem_written(base + 2 * half, half, &page, 1, 1) != 1 || page != base + 2 * half)
            _exit(13);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string(REFUSED) + REFUSED) << "one line per attempt";
}

TEST(PlatMemWritten, AForkedChildTracksItsOwnMemory)
{
    SKIP_UNLESS_WRITE_TRACKING();
    uint64_t mine = slot(SLOT_PARENT), n = 8 * PAGE;
    ASSERT_EQ(plat_mem_reserve(mine, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(mine, n), 1);
    // A userfaultfd serves the address space it was opened in. The parent already tracks its own
    // memory when it forks, so the child needs a set-up of its own for the pages it reserves.
    ChildResult r = run_in_child([] {
        uint64_t base = slot(SLOT_CHILD), size = 8 * PAGE, page = 0;
        if (!plat_mem_reserve(base, size, 1) || !plat_mem_commit(base, size))
            _exit(10);
        at(base + PAGE)[0] = 1;
        _exit(plat_mem_written(base, size, &page, 1, 1) == 1 && page == base + PAGE ? 0 : 11);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    at(mine + 3 * PAGE)[0] = 1;
    EXPECT_EQ(written(mine, n, 8, 1), std::vector<uint64_t>{mine + 3 * PAGE});
}

TEST(PlatCodeWrite, CopiedCodeRunsAndThePageIsNotLeftWritable)
{
    // Readable and executable but not writable, so a plain store would fault and plat_code_write
    // has to find its own way in.
    void *p = mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    static const uint8_t ret42[] = {0xB8, 42, 0, 0, 0, 0xC3}; // mov eax, 42; ret
    ASSERT_EQ(plat_code_write((uint8_t *)p + 16, ret42, sizeof ret42), 1);
    int (*fn)(void) = (int (*)(void))((uint8_t *)p + 16);
    EXPECT_EQ(fn(), 42);
    char line[256];
    bool found = false;
    FILE *maps = fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    while (fgets(line, sizeof line, maps)) {
        unsigned long lo = 0;
        char perms[5] = {};
        // %*s skips the end address and is not counted, so 2 means that start and permissions were
        // both read. perms holds the four letters and a null.
        if (sscanf(line, "%lx-%*s %4s", &lo, perms) == 2 && lo == (unsigned long)p) {
            EXPECT_STREQ(perms, "r-xp");
            found = true;
        }
    }
    fclose(maps);
    // Without this the test would pass when no line matched and the permissions were never
    // compared.
    EXPECT_TRUE(found);
    munmap(p, PAGE);
}

TEST(PlatMemAlloc, AnonymousAndAlignedMemory)
{
    uint8_t *p = (uint8_t *)plat_mem_alloc(1 << 20);
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[(1 << 20) - 1] = 2;
    EXPECT_EQ(p[0] + p[(1 << 20) - 1], 3);
    munmap(p, 1 << 20);
    struct Case {
        size_t size, align, want_align;
    };
    // An alignment of 1 must still come back as at least 8, the size of a pointer here.
    const Case cases[] = {{100, 4096, 4096}, {24, 1, 8}, {1024, 64, 64}};
    for (const Case &c : cases) {
        void *q = plat_aligned_alloc(c.size, c.align);
        ASSERT_NE(q, nullptr) << c.align;
        EXPECT_EQ((uintptr_t)q % c.want_align, 0u) << c.align;
        memset(q, 0, c.size);
        plat_aligned_free(q);
    }
    EXPECT_EQ(plat_aligned_alloc(64, 24), nullptr) << "not a power of two";
}
