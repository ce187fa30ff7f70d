// Guest memory: the console's memory answers, written-page reports, freezing and the kernel region.
//
// Every case runs in a child process of its own, which sets up guest memory afresh: the layout is
// process-wide, and a child would not inherit the tracking of its parent's reservations. The
// child's test failures are printed to its standard output and end it with status 1.
#include <fcntl.h>
#include <functional>
#include <string.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/platform/platform.h"
#include "runtime/sizes.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_tracking.h"

// The unit that mem_freeze works in. The cases round addresses down with ~(REGION - 1), which
// needs a power of two.
static const uint64_t REGION = 2 * MiB;

// The tracking switch is set before mem_init, so that guest memory is set up with it already in
// force. Failures inside body reach the parent through in_passing_child.
static void run_mem_case(const std::function<void()> &body, bool untracked = false)
{
    in_passing_child([&] {
        plat_mem_test_untracked(untracked);
        mem_init();
        body();
    });
}

// Guest addresses are used directly as host pointers. The accesses here and in the three helpers
// below are volatile so that the compiler performs each of them: a dropped store would neither
// mark a page as written nor thaw a frozen region.
static uint32_t load32(uint64_t addr)
{
    return *(volatile uint32_t *)(uintptr_t)addr;
}

static void store32(uint64_t addr, uint32_t v)
{
    *(volatile uint32_t *)(uintptr_t)addr = v;
}

static void store8(uint64_t addr, uint8_t v)
{
    *(volatile uint8_t *)(uintptr_t)addr = v;
}

static uint8_t load8(uint64_t addr)
{
    return *(volatile uint8_t *)(uintptr_t)addr;
}

// The written pages of a range, forgetting them.
static std::vector<uint64_t> report(uint64_t addr, uint64_t size, uint64_t max = 64)
{
    std::vector<uint64_t> pages(max);
    // A negative count means that the range is not tracked. It fails the test and is turned into
    // an empty list, as casting it to size_t would ask for an enormous vector.
    int64_t n = mem_written_pages(addr, size, pages.data(), max);
    EXPECT_GE(n, 0) << "not tracked: " << std::hex << addr;
    pages.resize(n < 0 ? 0 : (size_t)n);
    return pages;
}

// Gives the state at addr and, through end, where the run of pages in that state stops. The search
// goes no further than limit, so a run that fills the whole range ends at limit.
static int state_of(uint64_t addr, uint64_t limit, uint64_t *end = nullptr)
{
    return plat_mem_state(addr, limit, end);
}

// --- the console's memory answers --------------------------------------------------------------

struct Step {
    // Printed when check returns false. Some texts name the request and others the fault, so they
    // read correctly only after "FAIL: ".
    const char *fail;
    std::function<bool()> check;
};

// The console-memory steps of the start-up self-test, in their order.
static void console_memory_steps(void)
{
    // The steps share these addresses and build on each other's mappings, so they cannot be
    // reordered. M is 0x4000 below L, so 128 KiB from M spans A + 0xFC000 to A + 0x11C000 and
    // encloses the 64 KiB first mapped at L.
    const RtGuestLayout g = mem_layout();
    const uint64_t A = g.alias.base, L = A + MiB, M = A + 0xFC000, O = g.stack.base + MiB;
    // Set by the used-memory step and printed with each failure. The 0x420000 expected there is
    // the 4 MiB heap plus 128 KiB of alias memory: pages mapped twice count once.
    uint64_t used = 0;
    const Step steps[] = {
        {"SetHeapSize 4 MiB",
         [&] {
             uint64_t base = 0;
             return mem_set_heap_size(4 * MiB, &base) == MEM_OK && base == g.heap.base;
         }},
        {"QueryMemory on the heap",
         [&] {
             memset((void *)(uintptr_t)g.heap.base, 0xAB, 4 * MiB);
             // The query asks about an address inside the heap and must answer with the whole
             // block around it.
             MemInfo q = mem_query(g.heap.base + 4 * KiB);
             return q.base == g.heap.base && q.size == 4 * MiB && q.state == 5 && q.perm == 3;
         }},
        {"SetHeapSize accepts a size that is not a 2 MiB multiple",
         [&] { return mem_set_heap_size(3 * MiB, nullptr) != MEM_OK; }},
        {"MapPhysicalMemory", [&] { return mem_map_physical(L, 64 * KiB) == MEM_OK; }},
        {"MapPhysicalMemory over a mapped range lost its contents",
         [&] {
             // A + 0x108000 lies in the range already mapped at L, so the value must survive the
             // larger mapping laid over it.
             store32(A + 0x108000, 0x1234);
             return mem_map_physical(M, 128 * KiB) == MEM_OK && load32(A + 0x108000) == 0x1234;
         }},
        {"QueryMemory on mapped alias pages",
         [&] {
             // Asked at L, the answer starts at M: old and new pages form one block of 0x20000
             // bytes.
             MemInfo q = mem_query(L);
             return q.base == M && q.size == 0x20000 && q.state == 5;
         }},
        {"GetInfo 7 (used memory)",
         [&] { return mem_info(MEM_INFO_USED, &used) && used == 0x420000; }},
        {"MapMemory alias -> stack did not copy",
         [&] {
             // Written at the source before the move, so finding it at the stack address shows
             // that the contents were carried over.
             store32(L + 8, 0x99);
             return mem_map(O, L, 16 * KiB) == MEM_OK && load32(O + 8) == 0x99;
         }},
        {"QueryMemory on a moved stack",
         [&] {
             // Written only through the stack address. The later unmap step looks for it at L +
             // 16, which proves the copy back.
             store32(O + 16, 0x5678);
             MemInfo q = mem_query(O);
             return q.base == O && q.size == 0x4000 && q.state == 11;
         }},
        {"QueryMemory on a moved stack's source",
         [&] {
             // The source stays mapped but loses its permissions. That parts it from its
             // neighbours, so the block now starts at L and no longer at M.
             MemInfo q = mem_query(L);
             return q.base == L && q.state == 5 && q.perm == 0;
         }},
        {"UnmapPhysicalMemory under a moved stack",
         [&] { return mem_unmap_physical(L, 16 * KiB) != MEM_OK; }},
        {"UnmapMemory did not copy the stack back",
         [&] { return mem_unmap(O, L, 16 * KiB) == MEM_OK && load32(L + 16) == 0x5678; }},
        {"UnmapPhysicalMemory", [&] { return mem_unmap_physical(M, 128 * KiB) == MEM_OK; }},
        {"QueryMemory on the free alias region",
         [&] {
             // With everything unmapped, the region is a single free block again, whichever
             // address in it is asked about.
             MemInfo q = mem_query(L);
             return q.state == 0 && q.base == A && q.size == g.alias.size;
         }},
        {"remapped physical memory is not zeroed",
         [&] {
             // L + 16 held 0x5678 when it was unmapped, so reading 0 here shows that fresh pages
             // do not keep old contents. The step unmaps its page again, which leaves the region
             // free.
             return mem_map_physical(L, 4 * KiB) == MEM_OK && load32(L + 16) == 0 &&
                    mem_unmap_physical(L, 4 * KiB) == MEM_OK;
         }},
        {"MapPhysicalMemory beyond the pool is not LimitReached",
         [&] { return mem_map_physical(L, 4 * GiB) == 0x10801; }},
        {"QueryMemory on the host-function window",
         [&] {
             MemInfo q = mem_query(0x7020000040);
             return q.state == 16 && q.base == 0x7020000000;
         }},
        {"QueryMemory on host memory",
         [&] {
             // The address is one page past the alias region, yet the block must start exactly
             // where that region ends.
             uint64_t alias_end = A + g.alias.size;
             MemInfo q = mem_query(alias_end + 4096);
             return q.state == 3 && q.base == alias_end;
         }},
        {"SetHeapSize 0", [&] { return mem_set_heap_size(0, nullptr) == MEM_OK; }},
    };
    // A failed step does not stop the loop, so later failures may only follow from the first one
    // printed.
    for (const Step &s : steps)
        EXPECT_TRUE(s.check()) << "FAIL: " << s.fail << std::hex << " (used memory " << used << ")";
}

TEST(MemConsole, TheSelfTestsMemoryStepsPass)
{
    run_mem_case(console_memory_steps);
}

TEST(MemConsole, TheSelfTestsMemoryStepsPassWithoutTracking)
{
    // The same steps with write tracking switched off: the answers to the guest must not depend on
    // it.
    run_mem_case(console_memory_steps, true);
}

TEST(MemConsole, RefusedRequestsAnswerTheConsolesResults)
{
    run_mem_case([] {
        const RtGuestLayout g = mem_layout();
        const uint64_t A = g.alias.base, S = g.stack.base;
        // These three mappings are what the requests below collide with: a 2 MiB heap, 64 KiB of
        // alias memory at A, and a 16 KiB stack at S whose source is 1 MiB into the heap.
        ASSERT_EQ(mem_set_heap_size(2 * MiB, nullptr), MEM_OK);
        ASSERT_EQ(mem_map_physical(A, 64 * KiB), MEM_OK);
        ASSERT_EQ(mem_map(S, g.heap.base + MiB, 16 * KiB), MEM_OK);
        struct Case {
            const char *what;
            uint32_t got, want;
        };
        // The requests are made here, from top to bottom, as the array is initialised; the loop
        // below only compares results. One that wrongly succeeded would change the state that the
        // next ones meet.
        const Case cases[] = {
            {"heap beyond its region", mem_set_heap_size(g.heap.size + REGION, nullptr),
             MEM_ERR_INVALID_SIZE},
            {"heap shrunk under a moved stack's source", mem_set_heap_size(0, nullptr),
             MEM_ERR_INVALID_STATE},
            {"unaligned physical address", mem_map_physical(A + 100, 4 * KiB),
             MEM_ERR_INVALID_ADDRESS},
            {"physical size 0", mem_map_physical(A, 0), MEM_ERR_INVALID_SIZE},
            {"unaligned physical size", mem_map_physical(A, 100), MEM_ERR_INVALID_SIZE},
            {"physical memory outside the alias region", mem_map_physical(g.heap.base, 4 * KiB),
             MEM_ERR_INVALID_REGION},
            {"physical unmap outside the alias region",
             mem_unmap_physical(A + g.alias.size, 4 * KiB), MEM_ERR_INVALID_REGION},
            {"a stack outside the stack region", mem_map(A + MiB, A, 4 * KiB),
             MEM_ERR_INVALID_REGION},
            {"a stack over a mapped stack", mem_map(S, A, 4 * KiB), MEM_ERR_INVALID_STATE},
            {"a stack from free memory", mem_map(S + MiB, A + MiB, 4 * KiB), MEM_ERR_INVALID_STATE},
            {"a stack from a moved stack's source", mem_map(S + MiB, g.heap.base + MiB, 4 * KiB),
             MEM_ERR_INVALID_STATE},
            {"unmapping a stack from the wrong source", mem_unmap(S, A, 16 * KiB),
             MEM_ERR_INVALID_STATE},
            {"unmapping what is no stack", mem_unmap(S + MiB, g.heap.base + MiB, 4 * KiB),
             MEM_ERR_INVALID_STATE},
        };
        for (const Case &c : cases)
            EXPECT_EQ(c.got, c.want) << c.what;
        // The totals also show that the refused requests left nothing mapped or released.
        uint64_t used = 0;
        EXPECT_TRUE(mem_info(MEM_INFO_USED, &used));
        EXPECT_EQ(used, 2 * MiB + 64 * KiB) << "a moved stack uses no memory of its own";
        EXPECT_EQ(mem_heap_committed(), 2 * MiB);
        // The stack goes back first, because the heap cannot shrink while a moved stack's source
        // lies in it, as the second request above showed.
        ASSERT_EQ(mem_unmap(S, g.heap.base + MiB, 16 * KiB), MEM_OK);
        EXPECT_EQ(mem_set_heap_size(0, nullptr), MEM_OK);
        EXPECT_EQ(mem_unmap_physical(A, 64 * KiB), MEM_OK);
        EXPECT_TRUE(mem_info(MEM_INFO_USED, &used));
        EXPECT_EQ(used, 0u);
    });
}

TEST(MemConsole, QueriesOutsideTheRegionsAndTheInformationItems)
{
    run_mem_case([] {
        const RtGuestLayout g = mem_layout();
        // Past the guest limit the answer is one block up to the end of the 64-bit address space.
        // Its size is 2^64 less the limit, written as an unsigned subtraction that wraps.
        MemInfo beyond = mem_query(PLAT_GUEST_LIMIT + 5);
        EXPECT_EQ(beyond.base, PLAT_GUEST_LIMIT);
        EXPECT_EQ(beyond.size, 0 - PLAT_GUEST_LIMIT);
        EXPECT_EQ(beyond.state, (uint32_t)MEM_STATE_INACCESSIBLE);
        // Likewise, everything below the ASLR region is one block, starting at 0.
        MemInfo low = mem_query(0x1000);
        EXPECT_EQ(low.base, 0u);
        EXPECT_EQ(low.size, g.aslr.base);
        EXPECT_EQ(low.state, (uint32_t)MEM_STATE_INACCESSIBLE);
        MemInfo heap = mem_query(g.heap.base);
        EXPECT_EQ(heap.base, g.heap.base) << "a free region is its own block";
        EXPECT_EQ(heap.size, g.heap.size);
        EXPECT_EQ(heap.state, (uint32_t)MEM_STATE_FREE);
        MemInfo kernel = mem_query(g.kernel.base + 123);
        EXPECT_EQ(kernel.base, g.kernel.base);
        EXPECT_EQ(kernel.state, (uint32_t)MEM_STATE_KERNEL);
        struct Item {
            uint32_t id;
            uint64_t want;
        };
        // Nothing has been mapped in this child, so the used amount is 0 while the other items
        // follow the layout.
        const Item items[] = {
            {MEM_INFO_ALIAS_BASE, g.alias.base},
            {MEM_INFO_ALIAS_SIZE, g.alias.size},
            {MEM_INFO_HEAP_BASE, g.heap.base},
            {MEM_INFO_HEAP_SIZE, g.heap.size},
            {MEM_INFO_TOTAL, g.pool},
            {MEM_INFO_USED, 0},
            {MEM_INFO_ASLR_BASE, g.aslr.base},
            {MEM_INFO_ASLR_SIZE, g.aslr.size},
            {MEM_INFO_STACK_BASE, g.stack.base},
            {MEM_INFO_STACK_SIZE, g.stack.size},
        };
        for (const Item &it : items) {
            // Starts from a value that no item should have, so an item that reports success
            // without writing its answer is caught, even the one whose answer is 0.
            uint64_t v = ~0ull;
            EXPECT_TRUE(mem_info(it.id, &v)) << it.id;
            EXPECT_EQ(v, it.want) << it.id;
        }
        uint64_t v = 0;
        EXPECT_FALSE(mem_info(8, &v)) << "not a memory item";
    });
}

TEST(MemLayout, RegionsDoNotOverlapAndLieBelowTheKernelRegion)
{
    // Only reads the layout and maps nothing, so it needs no child.
    const RtGuestLayout g = mem_layout();
    // In ascending order of address. Each region may end exactly where the next begins, but not
    // beyond.
    const RtRange ordered[] = {g.stack, g.heap, g.alias, g.kernel, g.hostfn};
    for (size_t i = 1; i < sizeof ordered / sizeof ordered[0]; i++)
        EXPECT_LE(ordered[i - 1].base + ordered[i - 1].size, ordered[i].base) << i;
    EXPECT_EQ(g.hostfn.base, 0x7020000000u);
    EXPECT_LE(g.aslr.base + g.aslr.size, PLAT_GUEST_LIMIT);
    EXPECT_LT(g.pool, 4 * GiB) << "mapping 4 GiB must reach the pool's limit";
#if !defined(__SANITIZE_ADDRESS__)
    // The exact place is checked only without AddressSanitizer. There the region ends at
    // 0x7010000000 + 0x10000000 = 0x7020000000, right where the host-function window starts.
    EXPECT_EQ(g.kernel.base, 0x7010000000u);
    EXPECT_EQ(g.kernel.size, 0x10000000u);
#endif
}

// --- written pages and freezing ----------------------------------------------------------------

TEST(MemWritten, AHeapPageIsReportedOnceAndTheRestIsKeptForTheNextQuery)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        uint64_t base = 0;
        ASSERT_EQ(mem_set_heap_size(2 * MiB, &base), MEM_OK);
        ASSERT_EQ(base, mem_layout().heap.base);
        // Forgets whatever setting up the heap has marked, so that the next report holds the
        // test's own store alone.
        report(base, REGION);
        store8(base + 0x5000, 1);
        EXPECT_EQ(report(base, REGION), std::vector<uint64_t>{base + 0x5000});
        EXPECT_TRUE(report(base, REGION).empty()) << "second call";
        store8(base + 0x7000, 1);
        store8(base + 0x9000, 1);
        store8(base + 0xA000, 1);
        uint64_t page = 0;
        // Three pages are pending. The peek names the lowest without forgetting it, so the report
        // limited to two still takes 0x7000 and 0x9000 and leaves 0xA000 for the last one.
        EXPECT_EQ(mem_written_peek(base, REGION, &page, 1), 1) << "a peek";
        EXPECT_EQ(page, base + 0x7000);
        EXPECT_EQ(report(base, REGION, 2).size(), 2u) << "max 2";
        EXPECT_EQ(report(base, REGION, 6), std::vector<uint64_t>{base + 0xA000}) << "then max 6";
        // The answer is -1 and not 0, as 0 would claim that the range is watched and was not
        // written.
        EXPECT_EQ(mem_written_pages(mem_layout().kernel.base, 4096, &page, 1), -1)
            << "the kernel region is not write-watched";
        EXPECT_EQ(mem_set_heap_size(0, nullptr), MEM_OK);
    });
}

TEST(MemFreeze, AWriteThawsTheRegionAndMemThawHoldsIt)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        uint64_t base = 0;
        ASSERT_EQ(mem_set_heap_size(2 * MiB, &base), MEM_OK);
        store8(base, 1);
        // Drops the page just written, so that the report after the thaw names 0x3000 and nothing
        // else.
        report(base, REGION);
        ASSERT_EQ(mem_freeze(base), 1) << "freeze of an idle committed 2 MiB region";
        // 0x1FFFFF is the last byte of the 2 MiB: one freeze covers the region to its end.
        EXPECT_TRUE(mem_frozen(base + 0x1FFFFF));
        EXPECT_EQ(state_of(base, base + REGION), PLAT_PROT_READ) << "frozen region is read-only";
        EXPECT_EQ(mem_freeze(base), 1) << "freezing a frozen region";
        // The store hits read-only memory. It must thaw the region and then complete, so the byte
        // is read back below.
        store8(base + 0x3000, 7);
        EXPECT_FALSE(mem_frozen(base)) << "a write into a frozen region did not thaw it";
        EXPECT_EQ(load8(base + 0x3000), 7);
        uint64_t end = 0;
        EXPECT_EQ(state_of(base, base + REGION, &end), PLAT_PROT_RW);
        EXPECT_EQ(end, base + REGION) << "the whole region is thawed at once";
        EXPECT_EQ(report(base, REGION), std::vector<uint64_t>{base + 0x3000})
            << "write after a thaw";
        ASSERT_EQ(mem_freeze(base), 1) << "refreeze after a write thaw";
        // Naming one page thaws the whole region. Unlike the thaw by a write, after which the
        // freeze just above succeeded, this one also makes the next freeze fail.
        mem_thaw(base + 0x6000, 4096);
        EXPECT_FALSE(mem_frozen(base));
        EXPECT_EQ(state_of(base, base + REGION), PLAT_PROT_RW);
        EXPECT_EQ(mem_freeze(base), 0) << "mem_thaw did not hold the region";
        EXPECT_EQ(mem_set_heap_size(0, nullptr), MEM_OK);
    });
}

TEST(MemFreeze, HolesInARegionStayHoles)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        // R is the start of the 2 MiB region that holds m. Only the 16 KiB from A + 0x10000 to A +
        // 0x14000 get mapped, so the rest of the region is holes.
        const uint64_t A = mem_layout().alias.base, m = A + 0x10000, R = m & ~(REGION - 1);
        ASSERT_EQ(mem_map_physical(m, 0x4000), MEM_OK);
        report(R, REGION);
        store8(A + 0x11000, 1);
        EXPECT_EQ(report(R, REGION), std::vector<uint64_t>{A + 0x11000}) << "alias write";
        EXPECT_TRUE(report(R, REGION).empty()) << "alias: second call";
        ASSERT_EQ(mem_freeze(R), 1) << "freeze of a 2 MiB region with reserved holes";
        EXPECT_EQ(state_of(m, A + 0x20000), PLAT_PROT_READ);
        store8(A + 0x12000, 9);
        EXPECT_FALSE(mem_frozen(R)) << "a write did not thaw the region with holes";
        EXPECT_EQ(load8(A + 0x12000), 9);
        uint64_t end = 0;
        // The limit lies well past the mapping, so the end of the run shows where read-write
        // memory stops: 0x10000 + 0x4000 = 0x14000. A thaw that set the whole region read-write
        // would run on into the hole.
        EXPECT_EQ(state_of(m, A + 0x20000, &end), PLAT_PROT_RW);
        EXPECT_EQ(end, A + 0x14000) << "the thawed pages are not read-write";
        EXPECT_EQ(state_of(A + 0x14000, A + 0x20000), PLAT_MEM_RESERVED) << "a hole got committed";
        EXPECT_EQ(mem_unmap_physical(m, 0x4000), MEM_OK);
    });
}

TEST(MemFreeze, AWholeRegionRefrozenAndANewHoleSeenAtTheNextFreeze)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        // B is rounded down to a region boundary and 0x600000 is three regions, so W starts a
        // region and the mapping fills it completely.
        const uint64_t B = mem_layout().alias.base & ~(REGION - 1), W = B + 0x600000;
        ASSERT_EQ(mem_map_physical(W, REGION), MEM_OK);
        report(W, REGION);
        ASSERT_EQ(mem_freeze(W), 1) << "freeze of a whole region";
        store8(W + 0x1000, 1);
        EXPECT_FALSE(mem_frozen(W));
        EXPECT_EQ(load8(W + 0x1000), 1);
        // The write to W + 0x1000 has not been reported yet; pending pages do not stand in the way
        // of a freeze.
        ASSERT_EQ(mem_freeze(W), 1) << "refreeze of a whole region without a query";
        EXPECT_EQ(state_of(W, W + REGION), PLAT_PROT_READ);
        store8(W + 0x2000, 2);
        EXPECT_FALSE(mem_frozen(W));
        EXPECT_EQ(state_of(W, W + REGION), PLAT_PROT_RW);
        // Punches a 16 KiB hole at W + 0x10000 into a region that was frozen whole before. The
        // next freeze must go by what is committed now, not by what it found last time.
        EXPECT_EQ(mem_unmap_physical(B + 0x610000, 0x4000), MEM_OK);
        report(W, REGION);
        ASSERT_EQ(mem_freeze(W), 1) << "freeze after a hole appeared in a whole region";
        EXPECT_EQ(state_of(B + 0x610000, W + REGION), PLAT_MEM_RESERVED) << "freeze committed it";
        // Past the hole the pages are frozen as usual, so the freeze does not stop at the first
        // gap.
        EXPECT_EQ(state_of(B + 0x620000, W + REGION), PLAT_PROT_READ);
        store8(W + 0x3000, 3);
        EXPECT_FALSE(mem_frozen(W));
        EXPECT_EQ(load8(W + 0x3000), 3);
        EXPECT_EQ(state_of(B + 0x610000, W + REGION), PLAT_MEM_RESERVED) << "thaw committed it";
        // Unmaps the two parts on either side of the hole. The second runs from B + 0x614000 for
        // 0x1EC000 bytes, which ends at B + 0x800000, the end of the region.
        EXPECT_EQ(mem_unmap_physical(W, 0x10000), MEM_OK);
        EXPECT_EQ(mem_unmap_physical(B + 0x614000, 0x1EC000), MEM_OK);
    });
}

TEST(MemFreeze, RegionsThatCannotBeFrozen)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        const RtGuestLayout g = mem_layout();
        ASSERT_EQ(mem_map_physical(g.alias.base, 64 * KiB), MEM_OK);
        // Makes the first 16 KiB of the alias mapping an inaccessible source and leaves the other
        // 48 KiB read-write.
        ASSERT_EQ(mem_map(g.stack.base, g.alias.base, 16 * KiB), MEM_OK);
        struct Case {
            const char *what;
            uint64_t addr;
        };
        // Each address fails for a reason of its own. The second is 16 MiB into the alias region,
        // where nothing has been mapped.
        const Case cases[] = {
            {"a region holding an inaccessible moved-stack source", g.alias.base},
            {"a region with nothing committed", g.alias.base + 8 * REGION},
            {"the kernel region, which is not tracked", g.kernel.base},
            {"beyond the guest range", PLAT_GUEST_LIMIT},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(mem_freeze(c.addr), 0) << c.what;
            EXPECT_FALSE(mem_frozen(c.addr)) << c.what;
        }
        EXPECT_EQ(state_of(g.alias.base + 16 * KiB, g.alias.base + 64 * KiB), PLAT_PROT_RW)
            << "a refused freeze changes nothing";
    });
}

TEST(MemFreeze, AMappingChangeThawsTheRegion)
{
    SKIP_UNLESS_WRITE_TRACKING();
    run_mem_case([] {
        const uint64_t A = mem_layout().alias.base;
        ASSERT_EQ(mem_map_physical(A, 64 * KiB), MEM_OK);
        store8(A, 1);
        ASSERT_EQ(mem_freeze(A), 1);
        // Maps the next 64 KiB of the same region while it is frozen. The region must thaw without
        // a write, and old and new pages must end up read-write alike.
        ASSERT_EQ(mem_map_physical(A + 64 * KiB, 64 * KiB), MEM_OK);
        EXPECT_FALSE(mem_frozen(A));
        EXPECT_EQ(state_of(A, A + 128 * KiB), PLAT_PROT_RW);
        EXPECT_EQ(mem_freeze(A), 1) << "a mapping change does not hold the region";
        MemFreezeStats st = {};
        mem_freeze_stats(&st);
        // One freeze before the mapping change and one after it. The thaw between them counts as
        // another kind, since no write caused it.
        EXPECT_EQ(st.freezes, 2u);
        EXPECT_EQ(st.other_thaws, 1u);
        EXPECT_EQ(st.write_thaws, 0u);
        // Only committed memory counts as frozen: the two mappings of 64 KiB, not the 2 MiB of the
        // region.
        EXPECT_EQ(st.frozen_bytes, 128 * KiB);
        store8(A + 4096, 2);
        // The earlier call reset the counters, so only the thaw by the store just made shows up,
        // and with it no bytes are left frozen.
        mem_freeze_stats(&st);
        EXPECT_EQ(st.freezes, 0u) << "the counters were cleared";
        EXPECT_EQ(st.write_thaws, 1u);
        EXPECT_EQ(st.frozen_bytes, 0u);
    });
}

TEST(MemFreeze, AFileReadIntoAFrozenRegion)
{
    SKIP_UNLESS_WRITE_TRACKING();
    TempDir dir;
    std::string path = dir / "data";
    write_text(path, std::string(0x3000, 'r'));
    run_mem_case([&] {
        uint64_t base = 0;
        ASSERT_EQ(mem_set_heap_size(2 * MiB, &base), MEM_OK);
        store8(base, 1);
        report(base, REGION);
        ASSERT_EQ(mem_freeze(base), 1);
        // Thaws the region and keeps it from freezing until the matching mem_read_end. A system
        // call that meets read-only memory fails with EFAULT instead of raising the fault that
        // thaws the region for an ordinary store.
        mem_read_begin(base + 0x1000, 0x3000);
        EXPECT_FALSE(mem_frozen(base));
        EXPECT_EQ(mem_freeze(base), 0) << "no freeze while a read fills the region";
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, (void *)(uintptr_t)(base + 0x1000), 0x3000, 0), 0x3000);
        close(fd);
        mem_read_end(base + 0x1000, 0x3000);
        // The last byte of the read: 0x1000 + 0x3000 - 1.
        EXPECT_EQ(load8(base + 0x3FFF), 'r');
        // The program itself stored nothing in these three pages, so tracking has to notice writes
        // made by the kernel too.
        EXPECT_EQ(report(base, REGION),
                  (std::vector<uint64_t>{base + 0x1000, base + 0x2000, base + 0x3000}))
            << "the kernel's writes are reported";
        // The hold ends with the read, unlike the one that mem_thaw leaves behind.
        EXPECT_EQ(mem_freeze(base), 1) << "the read did not hold the region";
    });
}

TEST(MemWritten, WithoutTrackingNothingIsReportedOrFrozen)
{
    // The exit status tells which step failed: 10 for the heap, 11 for the reports, 12 for
    // freezing. A body that runs to its end gives 0.
    ChildResult r = run_in_child([] {
        plat_mem_test_untracked(1);
        mem_init();
        uint64_t base = 0, page = 0;
        if (mem_set_heap_size(2 * MiB, &base) != MEM_OK)
            _exit(10);
        store8(base, 1);
        // Both calls must answer -1, as an answer of 0 would pass off the page just written as
        // unwritten.
        if (mem_written_pages(base, REGION, &page, 1) != -1 ||
            mem_written_peek(base, REGION, &page, 1) != -1)
            _exit(11);
        if (mem_freeze(base) != 0 || mem_frozen(base))
            _exit(12);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("platform: no asynchronous userfaultfd write protection (Function not "
                         "implemented): written memory is not tracked\n"),
              std::string::npos)
        << r.err;
}

// --- the kernel region -------------------------------------------------------------------------

TEST(MemKernel, BlocksAreAlignedInTheRegionAndReused)
{
    run_mem_case([] {
        const RtRange k = mem_layout().kernel;
        uint64_t a = (uint64_t)(uintptr_t)mem_kernel_alloc(512, 16);
        uint64_t b = (uint64_t)(uintptr_t)mem_kernel_alloc(8192, 4096);
        EXPECT_GE(a, k.base);
        EXPECT_LT(a + 512, k.base + k.size);
        EXPECT_EQ(a % 16, 0u);
        EXPECT_EQ(b % 4096, 0u);
        EXPECT_NE(a, b);
        // Either block may come first, since the order in which the region is filled is not part
        // of the contract.
        EXPECT_TRUE(b + 8192 <= a || a + 512 <= b) << "the blocks overlap";
        // Dirties the block before it is given back. As c must land on the same address, reading 0
        // there shows that the memory was cleared in between.
        memset((void *)(uintptr_t)a, 0xCC, 512);
        mem_kernel_free((void *)(uintptr_t)a, 512);
        uint64_t c = (uint64_t)(uintptr_t)mem_kernel_alloc(512, 16);
        EXPECT_EQ(c, a) << "a freed kernel-region block is not reused";
        EXPECT_EQ(load8(c + 100), 0) << "blocks come zeroed";
        // Even a request for one byte aligned to 1 comes back aligned to 16.
        uint64_t d = (uint64_t)(uintptr_t)mem_kernel_alloc(1, 1);
        EXPECT_EQ(d % 16, 0u);
        mem_kernel_free((void *)(uintptr_t)c, 512);
        mem_kernel_free((void *)(uintptr_t)d, 1);
        mem_kernel_free((void *)(uintptr_t)b, 8192);
        // A request for the full size succeeds only if every free piece has merged into one and
        // nothing else occupies the region.
        EXPECT_EQ((uint64_t)(uintptr_t)mem_kernel_alloc(k.size, 16), k.base)
            << "every block was given back and merged";
    });
}

TEST(MemKernel, MisuseEndsTheProcess)
{
    struct Case {
        const char *what;
        // Plain function pointers, so the lambdas below capture nothing and each misuse stands on
        // its own.
        void (*misuse)(void);
        const char *message;
    };
    static const Case cases[] = {
        {"a block freed twice",
         [] {
             void *p = mem_kernel_alloc(64, 16);
             mem_kernel_free(p, 64);
             mem_kernel_free(p, 64);
         },
         "freed twice"},
        {"memory outside the region", [] { mem_kernel_free((void *)0x1000, 64); },
         "is not kernel-region memory"},
        {"an alignment that is no power of two", [] { mem_kernel_alloc(64, 24); },
         "is not a power of two"},
        {"more than the region", [] { mem_kernel_alloc(mem_layout().kernel.size + 1, 16); },
         "has no room"},
    };
    for (const Case &c : cases) {
        // A child for each case, as the misuse is expected to end the process. If it went
        // unnoticed, the body would return and the status would not be 70.
        ChildResult r = run_in_child([&] {
            mem_init();
            c.misuse();
        });
        EXPECT_EQ(r.status, 70) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
}
