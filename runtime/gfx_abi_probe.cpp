// The graphics object size probe (--probe-gfx-abi): every host record of the NVN front end fits
// the guest object the game reserves for it, and the guest memory's write watch, freeze and thaw
// behave as the memory mirror relies on, on the heap, on the alias region (with reserved holes
// and whole mapped regions) and on the kernel region.
#include <stdio.h>
#include <string.h>

#include "core/mem.h"
#include "runtime/host.h"
#include "runtime/modes.h"
#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"

// Compares host struct sizes with guest ones, then drives the page watch with real one-byte writes
// and prints a verdict. Control starts in probe_gfx_abi at the end and runs through the size
// table, the heap, the alias region and the kernel region, without returning early on a failed
// check. All groups add to one tally, and the watch checks share one page buffer that queries
// refill. Order matters: a query also forgets what it reports, so a step relies on the state the
// previous one left.
static ProbeTally tally;

// --- layouts -------------------------------------------------------------------------------------

typedef struct Fit {
    const char *host;
    size_t host_size;
    const char *guest;
    size_t reserved;
} Fit;

// Names and sizes come from the same two arguments, so a failure line cannot name a different type
// from the one measured.
#define FIT(host, guest) {#host, sizeof(host), #guest, sizeof(guest)}

static const Fit fits[] = {
    FIT(dev_builder_t, NVNdeviceBuilder),
    FIT(dev_t_, NVNdevice),
    FIT(queue_builder_t, NVNqueueBuilder),
    FIT(queue_t, NVNqueue),
    FIT(pool_builder_t, NVNmemoryPoolBuilder),
    FIT(pool_t, NVNmemoryPool),
    FIT(dpool_t, NVNtexturePool),
    FIT(dpool_t, NVNsamplerPool),
    FIT(tex_builder_t, NVNtextureBuilder),
    FIT(tex_t, NVNtexture),
    FIT(view_t, NVNtextureView),
    FIT(samp_builder_t, NVNsamplerBuilder),
    FIT(samp_t, NVNsampler),
    FIT(prog_t, NVNprogram),
    FIT(sync_t, NVNsync),
    FIT(ev_builder_t, NVNeventBuilder),
    FIT(ev_t, NVNevent),
    FIT(win_builder_t, NVNwindowBuilder),
    FIT(win_t, NVNwindow),
    FIT(cmd_t, NVNcommandBuffer),
    FIT(color_st, NVNcolorState),
    FIT(chmask_st, NVNchannelMaskState),
    FIT(blend_st, NVNblendState),
    FIT(ms_st, NVNmultisampleState),
    FIT(poly_st, NVNpolygonState),
    FIT(ds_st, NVNdepthStencilState),
    FIT(va_st, NVNvertexAttribState),
    FIT(vs_st, NVNvertexStreamState),
};
#undef FIT

// What the compiler settles: the records the op stream and the replay read whole.
static_assert(offsetof(cmd_t, resv1_) == 0x20 && sizeof(((cmd_t *)0)->resv1_) == 16,
              "cmd_t keeps its inline fields at +0x20 and +0x28");
static_assert(sizeof(NVNtextureView) == 16 && sizeof(view_t) == sizeof(NVNtextureView),
              "a texture view is 16 bytes");
static_assert(sizeof(tex_t) == sizeof(NVNtexture), "tex_t is the whole texture object");
static_assert(sizeof(samp_t) == sizeof(NVNsampler), "samp_t is the whole sampler object");
static_assert(sizeof(nvn_texdesc) == 40 && sizeof(nvn_texlayout) == 40,
              "the texture description and layout are copied raw");
static_assert(sizeof(samp_par) == 44, "the sampler parameters are compared whole");
// The number of static_asserts above. They stop the build, not the run, so a running probe has
// passed all six. Keep the number in step when adding or removing one, or the printed total of
// checks will be off.
enum { BUILT_CHECKS = 6 };

// Checks every row; returns the rows that fit and, in *tightest, the one of them with the least
// spare bytes (the first of equal ones).
static int layouts(const Fit **tightest)
{
    int fit = 0;
    *tightest = NULL;
    for (const Fit &f : fits) {
        int ok = f.host_size <= f.reserved;
        probe_check(&tally, ok, "  FAIL: %s is %zu bytes, %s reserves %zu", f.host, f.host_size,
                    f.guest, f.reserved);
        if (!ok)
            continue;
        fit++;
        // Rows that do not fit have already been skipped, so these unsigned differences cannot
        // wrap. For example, 56 of 64 bytes (8 spare) replaces 40 of 64 (24 spare).
        if (!*tightest || f.reserved - f.host_size < (*tightest)->reserved - (*tightest)->host_size)
            *tightest = &f;
    }
    tally.checks += BUILT_CHECKS;
    return fit;
}

// --- write watch ---------------------------------------------------------------------------------

enum : uint64_t {
    MIB2 = 0x200000,
    PAGE = 0x1000,
    KERNEL_PROBE = 0x7010000000,
    PAGES_MAX = MIB2 / PAGE,
};

// Holds 0x200000 / 0x1000 = 512 addresses, one for each page of a 2 MiB region, so a query of a
// whole region cannot run out of room. Entry 0 means something only when the last query returned
// at least 1; otherwise it is left over from an earlier one.
static uint64_t pages[PAGES_MAX];

// Forgets the written pages of the range.
static void watch_clear(uint64_t addr, uint64_t size)
{
    // The query itself does the forgetting, and its results are dropped. A range above 2 MiB could
    // leave pages pending, since one call takes at most PAGES_MAX of them.
    mem_written_pages(addr, size, pages, PAGES_MAX);
}

// The result is signed because a range that is not watched yields -1, which kernel_checks relies
// on; otherwise it is the number of entries filled in pages.
static int64_t watch(uint64_t addr, uint64_t size, uint64_t max = PAGES_MAX)
{
    return mem_written_pages(addr, size, pages, max);
}

// The volatile store keeps the compiler from dropping or merging the write, whose effect on the
// page is the very thing under test.
static void poke(uint64_t addr, uint8_t v)
{
    *(volatile uint8_t *)(uintptr_t)addr = v;
}

// Volatile, so the byte is read back from memory and not assumed from the poke before it.
static uint8_t peek(uint64_t addr)
{
    return *(volatile uint8_t *)(uintptr_t)addr;
}

static int state_of(uint64_t addr, uint64_t limit, uint64_t *end = NULL)
{
    return plat_mem_state(addr, limit, end);
}

static void heap_checks(const RtGuestLayout *g)
{
    uint64_t base = 0;
    probe_check(&tally, mem_set_heap_size(MIB2, &base) == 0 && base == g->heap.base,
                "  FAIL: SetHeapSize 2 MiB");

    // Drops pages written before this point, so that the count below can only come from the one
    // poke.
    watch_clear(base, MIB2);
    poke(base + 0x5000, 1);
    int64_t n = watch(base, MIB2);
    uint64_t at = n > 0 ? pages[0] : 0;
    probe_check(&tally, n == 1 && at == base + 0x5000,
                "  FAIL: heap write: %llu pages reported (want 1 at %#llx)", (unsigned long long)n,
                (unsigned long long)(base + 0x5000));
    printf("write-watch: heap page written once: %llu reported at +%#llx\n", (unsigned long long)n,
           (unsigned long long)(n > 0 ? at - base : 0));

    // Nothing was written since the last query, so a page reported here would mean that reporting
    // does not clear it.
    n = watch(base, MIB2);
    probe_check(&tally, n == 0, "  FAIL: second call reported %llu pages (want 0)",
                (unsigned long long)n);
    printf("write-watch: second call: %llu reported\n", (unsigned long long)n);

    poke(base + 0x7000, 1);
    poke(base + 0x9000, 1);
    poke(base + 0xA000, 1);
    // The declarators run left to right, so the capped query comes first. It takes two of the
    // three pages and must leave the third pending. The second call has room for six, so pages
    // reported twice would show as a count above 1.
    int64_t first = watch(base, MIB2, 2), second = watch(base, MIB2, 6);
    probe_check(&tally, first == 2 && second == 1,
                "  FAIL: max 2 reported %llu, then %llu (want 2, 1)", (unsigned long long)first,
                (unsigned long long)second);
    printf("write-watch: three pages written, max 2: %llu then %llu\n", (unsigned long long)first,
           (unsigned long long)second);

    // The freeze below is meant to meet an idle region, so no written page may be pending.
    watch_clear(base, MIB2);
    probe_check(&tally, mem_freeze(base) == 1 && mem_frozen(base),
                "  FAIL: freeze of an idle committed 2 MiB region");
    probe_check(&tally, state_of(base, base + PAGE) == PLAT_PROT_READ,
                "  FAIL: frozen region is not read-only");
    // The page was just seen to be read-only, so this store can complete only if the region is
    // thawed during it. Reading back 7 shows that the write was not lost on the way.
    poke(base + 0x3000, 7);
    probe_check(&tally, !mem_frozen(base) && peek(base + 0x3000) == 7,
                "  FAIL: a write into a frozen region did not thaw it");
    // The write that caused the thaw must also reach the watch, or the memory mirror would miss
    // it.
    n = watch(base, MIB2);
    probe_check(&tally, n == 1 && pages[0] == base + 0x3000,
                "  FAIL: write after a thaw: %llu pages reported (want 1)", (unsigned long long)n);
    probe_check(&tally, mem_freeze(base) == 1, "  FAIL: refreeze after a write thaw");
    // Only one page is named, yet the next check expects the whole 2 MiB region to be thawed and
    // an immediate freeze to be refused with 0. That refusal is what tells this thaw from one
    // caused by a write.
    mem_thaw(base + 0x6000, PAGE);
    probe_check(&tally, !mem_frozen(base) && mem_freeze(base) == 0,
                "  FAIL: mem_thaw did not thaw and hold the region");
    printf("write-watch: frozen region thawed by a write (reported once) and by mem_thaw (held)\n");
}

// Physical memory at alias + 0x10000 in a region whose other pages are only reserved.
static void alias_hole_checks(const RtGuestLayout *g)
{
    // The mask rounds down to the 2 MiB region that holds m. The mapping covers four pages, from a
    // + 0x10000 up to but not including a + 0x14000.
    uint64_t a = g->alias.base, m = a + 0x10000, region = m & ~(MIB2 - 1);
    probe_check(&tally, mem_map_physical(m, 0x4000) == 0, "  FAIL: MapPhysicalMemory");
    watch_clear(region, MIB2);
    poke(a + 0x11000, 1);
    int64_t n = watch(region, MIB2);
    probe_check(&tally, n == 1 && pages[0] == a + 0x11000,
                "  FAIL: alias write: %llu pages reported (want 1)", (unsigned long long)n);
    probe_check(&tally, watch(region, MIB2) == 0, "  FAIL: alias: second call reported pages");
    probe_check(&tally, mem_freeze(region) == 1 && mem_frozen(region),
                "  FAIL: freeze of a 2 MiB region with reserved holes");
    probe_check(&tally, state_of(m, m + PAGE) == PLAT_PROT_READ,
                "  FAIL: its committed pages are not read-only");
    poke(a + 0x12000, 9);
    probe_check(&tally, !mem_frozen(region) && peek(a + 0x12000) == 9,
                "  FAIL: a write did not thaw the region with holes");
    // The limit lies well past the mapping, so end shows where the read-write run really stops:
    // 0x10000 + 0x4000 = 0x14000 above a.
    uint64_t end = 0;
    int s = state_of(m, a + 0x20000, &end);
    probe_check(&tally, s == PLAT_PROT_RW && end == a + 0x14000,
                "  FAIL: the thawed pages are not read-write");
    // The first page after the mapping must still be only reserved, as changing the protection of
    // the whole region must not commit its holes.
    probe_check(&tally, state_of(a + 0x14000, a + 0x15000) == PLAT_MEM_RESERVED,
                "  FAIL: a hole got committed");
    probe_check(&tally, mem_unmap_physical(m, 0x4000) == 0, "  FAIL: UnmapPhysicalMemory");
    printf("write-watch: region with reserved holes frozen and thawed by a write\n");
}

// A wholly mapped region, refrozen without a query, and a hole opened between two freezes.
static void whole_region_checks(const RtGuestLayout *g)
{
    // Three regions above the rounded base, so w is 2 MiB aligned and lies clear of the region
    // used by alias_hole_checks.
    uint64_t b = g->alias.base & ~(MIB2 - 1), w = b + 0x600000;
    probe_check(&tally, mem_map_physical(w, MIB2) == 0,
                "  FAIL: MapPhysicalMemory of a whole region");
    watch_clear(w, MIB2);
    probe_check(&tally, mem_freeze(w) == 1, "  FAIL: freeze of a whole region");
    poke(w + 0x1000, 1);
    probe_check(&tally, !mem_frozen(w) && peek(w + 0x1000) == 1,
                "  FAIL: a write did not thaw the whole region");
    // No query runs between the poke and this freeze, so the page at w + 0x1000 is still
    // unreported; the refreeze must succeed all the same.
    probe_check(&tally, mem_freeze(w) == 1 && state_of(w, w + PAGE) == PLAT_PROT_READ,
                "  FAIL: refreeze of a whole region");
    poke(w + 0x2000, 2);
    probe_check(&tally, !mem_frozen(w) && state_of(w, w + PAGE) == PLAT_PROT_RW,
                "  FAIL: thaw of a refrozen whole region");
    // Opens a hole of four pages at w + 0x10000 in a region that was whole at its earlier freezes,
    // so the next freeze must not rely on what it found then.
    probe_check(&tally, mem_unmap_physical(b + 0x610000, 0x4000) == 0,
                "  FAIL: UnmapPhysicalMemory inside a whole region");
    watch_clear(w, MIB2);
    probe_check(&tally, mem_freeze(w) == 1,
                "  FAIL: freeze after a hole appeared in a whole region");
    probe_check(&tally, state_of(b + 0x610000, b + 0x611000) == PLAT_MEM_RESERVED,
                "  FAIL: the freeze committed the hole");
    // Looks beyond the hole, which ends at w + 0x14000, because a freeze that stopped there would
    // leave the rest writable.
    probe_check(&tally, state_of(b + 0x620000, b + 0x621000) == PLAT_PROT_READ,
                "  FAIL: pages past the hole are not read-only");
    poke(w + 0x3000, 3);
    probe_check(&tally, !mem_frozen(w) && peek(w + 0x3000) == 3,
                "  FAIL: a write did not thaw the region with the new hole");
    probe_check(&tally, state_of(b + 0x610000, b + 0x611000) == PLAT_MEM_RESERVED,
                "  FAIL: the thaw committed the hole");
    // Unmaps the two pieces around the hole: 0x10000 bytes before it, then 0x1EC000 from w +
    // 0x14000, which ends exactly at w + 0x200000.
    uint32_t r1 = mem_unmap_physical(w, 0x10000), r2 = mem_unmap_physical(b + 0x614000, 0x1EC000);
    probe_check(&tally, r1 == 0 && r2 == 0, "  FAIL: UnmapPhysicalMemory of the rest");
    printf("write-watch: whole region refrozen without a query, and a new hole seen at the next "
           "freeze\n");
}

static void kernel_checks(void)
{
    probe_check(&tally, mem_written_pages(KERNEL_PROBE, PAGE, pages, 1) == -1,
                "  FAIL: kernel region is not write-watched");
    uint64_t base = 0;
    // Gives up the 2 MiB heap that heap_checks set up, so this has to run after it.
    probe_check(&tally, mem_set_heap_size(0, &base) == 0, "  FAIL: SetHeapSize 0");
    printf("write-watch: alias page written once: reported once, then not\n");
}

int probe_gfx_abi(void)
{
    // Points into the static table, so it stays valid after layouts returns; it is null when no
    // row fits, which the summary line allows for.
    const Fit *tightest;
    int fit = layouts(&tightest);
    RtGuestLayout g = mem_layout();
    heap_checks(&g);
    alias_hole_checks(&g);
    whole_region_checks(&g);
    kernel_checks();
    printf("gfx-abi: %d layouts fit (tightest %s, %zu bytes spare), cmd_t inline fields at "
           "+0x20/+0x28, NVNtextureView %zu bytes\n",
           fit, tightest ? tightest->host : "none",
           tightest ? tightest->reserved - tightest->host_size : 0, sizeof(NVNtextureView));
    if (tally.failures) {
        printf("probe-gfx-abi: FAILED (%d of %d checks)\n", (int)tally.failures, (int)tally.checks);
        return 1;
    }
    printf("probe-gfx-abi: passed\n");
    return 0;
}
