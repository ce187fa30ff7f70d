// The start-up self-test (--selftest): that the program was linked and set up as the rest of the
// system assumes. One report on standard output.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/cpu_level.h"
#include "runtime/fnhook.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"

// Runs a fixed series of checks, prints what they find and turns the result into an exit status. A
// failed check reports through st_fail, which raises st_failures, and the run goes on, so one
// report can show several faults. The order matters: check_dispatch_table registers the probe
// function, seals the host functions and fills st_mods, which the module, call, hook and timing
// steps then read. The function total from check_modules goes on to check_hooks.
static int st_failures;

static void st_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One "  FAIL: " line; every call counts one failure.
static void st_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("  FAIL: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    st_failures++;
}

// A processor above the build's level passes; only a lower one fails, since it may lack
// instructions the compiler used.
static void check_cpu(void)
{
    int level = cpu_level_host();
    printf("cpu: build x86-64-v%d, processor x86-64-v%d\n", rt_cpu_level_v3, level);
    if (level < rt_cpu_level_v3)
        st_fail("the build is compiled for x86-64-v%d", rt_cpu_level_v3);
}

static void check_layout(void)
{
    const RtLayoutEntry *e = rt_layout();
    int n = rt_layout_count();
    RtGuestLayout g = mem_layout();
    printf("layout: %d modules\n", n);
    for (int i = 0; i < n; i++) {
        const RtLayoutEntry *m = &e[i];
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", m->name, (unsigned long long)m->base,
               (unsigned long long)m->size, (unsigned long long)(m->base + m->size));
        if (!m->size)
            st_fail("%s has size 0", m->name);
        // The mask keeps the low 16 bits: a base of 0x8010000 gives 0, while 0x8011000 leaves
        // 0x1000 and fails.
        if (m->base & 0xFFFF)
            st_fail("%s base is not 64 KiB aligned", m->name);
        // The end is exclusive, so a module may stop exactly where the kernel region begins.
        if (m->base + m->size > g.kernel.base)
            st_fail("%s reaches into the kernel region", m->name);
        // Strictly ascending bases also rule out duplicates, and they make the overlap test
        // between neighbours enough for the whole table.
        if (i > 0 && m->base <= e[i - 1].base)
            st_fail("%s base is not above %s", m->name, e[i - 1].name);
        if (i > 0 && e[i - 1].base + e[i - 1].size > m->base)
            st_fail("%s overlaps %s", e[i - 1].name, m->name);
        if (plat_mem_state(m->base, m->base + 1, NULL) != PLAT_MEM_RESERVED)
            st_fail("%s is not inside the reserved module window", m->name);
    }
    printf("guest memory: aslr %#llx+%#llx stack %#llx heap %#llx alias %#llx+%#llx kernel %#llx "
           "host functions %#llx\n",
           (unsigned long long)g.aslr.base, (unsigned long long)g.aslr.size,
           (unsigned long long)g.stack.base, (unsigned long long)g.heap.base,
           (unsigned long long)g.alias.base, (unsigned long long)g.alias.size,
           (unsigned long long)g.kernel.base, (unsigned long long)g.hostfn.base);
    // The expected order is heap, alias region, then the first module; e[0] is read only when the
    // table has an entry.
    if ((n > 0 && g.alias.base + g.alias.size > e[0].base) ||
        g.heap.base + g.heap.size > g.alias.base)
        st_fail("guest regions overlap");
}

// The linked modules, as the dispatch checks see them.
static RtModule st_mods[RT_MODULES_MAX];
static int st_nmods;
static int st_probe_hits;
static uint64_t st_probe;

// Leaves two traces, a raised counter and 42 in x[0], so a caller can tell both that it ran
// exactly once and that its result came back.
static void host_probe(Cpu *cpu)
{
    st_probe_hits++;
    cpu->x[0] = 42;
}

static void check_dispatch_table(void)
{
    // The registration has to come before hostfn_seal; the address it returns is what
    // check_host_call calls later.
    st_probe = hostfn_register("<selftest probe>", host_probe);
    uint64_t t0 = plat_now_ns();
    hostfn_seal();
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    st_nmods = rt_linked_modules(st_mods, RT_MODULES_MAX);
    RtDispatchStats d = rt_dispatch_stats();
    printf("dispatch: %d modules linked, table covers %#llx-%#llx: %llu slots, %.1f MiB reserved, "
           "built in %.0f ms\n",
           st_nmods, (unsigned long long)d.lo, (unsigned long long)d.hi,
           (unsigned long long)d.slots, (double)d.table_bytes / (1 << 20), ms);
}

// The layout entry of that name (the last one), or NULL.
static const RtLayoutEntry *layout_named(const char *name)
{
    const RtLayoutEntry *found = NULL;
    for (int i = 0; i < rt_layout_count(); i++)
        if (!strcmp(rt_layout()[i].name, name))
            found = &rt_layout()[i];
    return found;
}

// Limits the lines printed for one module's wrong starts; further ones are still counted and still
// fail the module.
enum { WRONG_SHOWN = 5 };

// 1 when every function start of the module dispatches to its function and nothing else does.
static int check_module(const RtModule *m)
{
    int ok = 1;
    const RtLayoutEntry *e = layout_named(m->name);
    // A mismatch does not end the check: the addresses below come from the module itself, so they
    // can still be looked up.
    if (!e || e->base != m->base || e->size != m->size) {
        st_fail("%s: linked base/size differ from the layout", m->name);
        ok = 0;
    }
    uint64_t wrong = 0, strays = 0;
    for (uint64_t j = 0; j < m->count; j++) {
        uint64_t a = m->addrs[j];
        if (rt_dispatch_lookup(a) != m->fns[j]) {
            if (wrong < WRONG_SHOWN)
                st_fail("%s_fn_addrs[%llu] %#llx does not dispatch to its function", m->name,
                        (unsigned long long)j, (unsigned long long)a);
            wrong++;
        }
        // Starts may lie only 4 bytes apart, so a + 4 is a stray only when it is not the next
        // start. With starts 0x1000, 0x1004 and 0x1010, the first is skipped, and for the second
        // 0x1008 and then 0x1006 must dispatch to nothing.
        int next_start = j + 1 < m->count && m->addrs[j + 1] == a + 4;
        if (!next_start && rt_dispatch_lookup(a + 4))
            strays++;
        else if (!next_start && rt_dispatch_lookup(a + 2))
            strays++;
    }
    // The address just below the module's base is tested as well, for a table that is off by one
    // entry.
    if (rt_dispatch_lookup(m->base - 4))
        strays++;
    if (strays)
        st_fail("%s: %llu addresses that are not function starts dispatch to a function", m->name,
                (unsigned long long)strays);
    return ok && !wrong && !strays;
}

static uint64_t check_modules(void)
{
    uint64_t total = 0;
    for (int i = 0; i < st_nmods; i++) {
        const RtModule *m = &st_mods[i];
        int ok = check_module(m);
        // An empty module has no first or last address, so 0 is printed instead of reading the
        // array.
        printf("  %-8s %8llu functions, first %#llx, last %#llx: %s\n", m->name,
               (unsigned long long)m->count, (unsigned long long)(m->count ? m->addrs[0] : 0),
               (unsigned long long)(m->count ? m->addrs[m->count - 1] : 0), ok ? "ok" : "FAIL");
        total += m->count;
    }
    printf("  total    %8llu functions\n", (unsigned long long)total);
    if (!rt_dispatch_stats().functions)
        st_fail("no functions linked");
    return total;
}

static void check_host_call(Cpu *cpu)
{
    int hits = st_probe_hits;
    uint64_t r = rt_call(cpu, st_probe, 1, (uint64_t)7);
    // The probe ignores its argument 7 and must return 42 after exactly one more hit. The Cpu was
    // zeroed in selftest, so x[30] must be 0 again once the call is over.
    if (r != 42 || !rt_dispatch_lookup(st_probe) || st_probe_hits != hits + 1 || cpu->x[30])
        st_fail("a registered host function does not dispatch through rt_call");
    if (rt_dispatch_lookup(st_probe + HOSTFN_STRIDE))
        st_fail("an unregistered host-function address dispatches");
    if (!rt_dispatch_lookup(HOSTFN_SENTINEL))
        st_fail("the rt_call return sentinel is not registered");
}

static void check_hooks(Cpu *cpu, uint64_t functions)
{
    long sites = fnhook_sites();
    // Each linked function needs at least one site, so more sites than functions is fine and fewer
    // is a failure.
    if (sites < (long)functions || !fnhook_probe())
        st_fail("FN_ENTER sites: %ld for %llu functions, or one is not a no-op", sites,
                (unsigned long long)functions);
    // Without a function there is nothing to hook, which counts as a failure and avoids indexing
    // an empty array.
    if (!st_nmods || !st_mods[0].count) {
        st_fail("a hooked function does not run its replacement");
        return;
    }
    // Takes the middle function of the first module; with 5 functions that is index 2. Nothing
    // here removes the hook again, so that function stays replaced for the rest of the process.
    uint64_t mid = st_mods[0].addrs[st_mods[0].count / 2];
    fnhook_replace(mid, host_probe);
    int written = fnhook_install();
    int hits = st_probe_hits;
    uint64_t r = rt_call(cpu, mid, 0);
    if (written < 1 || r != 42 || st_probe_hits != hits + 1)
        st_fail("a hooked function does not run its replacement");
    printf("fnhook: %ld sites, %d written for %#llx\n", sites, written, (unsigned long long)mid);
}

static void bench(void)
{
    uint64_t n = 0, t0 = plat_now_ns();
    uintptr_t sink = 0;
    for (int i = 0; i < st_nmods; i++)
        for (uint64_t j = 0; j < st_mods[i].count; j++, n++)
            sink ^= (uintptr_t)rt_dispatch_lookup(st_mods[i].addrs[j]);
    uint64_t ns = plat_now_ns() - t0;
    // The empty assembly statement counts as a use of sink, which keeps the compiler from dropping
    // the lookups being timed.
    __asm__ volatile("" : : "r"(sink));
    if (n)
        printf("lookup: %.1f ns per function start (address order)\n", (double)ns / (double)n);
}

static void check_kernel_region(void)
{
    RtGuestLayout g = mem_layout();
    uint64_t lo = g.kernel.base, hi = g.kernel.base + g.kernel.size;
    void *a = mem_kernel_alloc(512, 16);
    void *b = mem_kernel_alloc(8192, 4096);
    uint64_t x = (uint64_t)(uintptr_t)a, y = (uint64_t)(uintptr_t)b;
    if (x < lo || x + 512 > hi || (y & 4095) || y == x)
        st_fail("kernel-region allocation");
    mem_kernel_free(a, 512);
    void *c = mem_kernel_alloc(512, 16);
    // With the first block just freed, a request of the same size and alignment must get the same
    // address back.
    if (c != a)
        st_fail("a freed kernel-region block is not reused");
    mem_kernel_free(c, 512);
    mem_kernel_free(b, 8192);
}

// Copying with memcpy reads guest memory without breaking the language's alignment and aliasing
// rules.
static uint32_t st_u32(uint64_t addr)
{
    uint32_t v;
    memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}

static void st_put_u32(uint64_t addr, uint32_t v)
{
    memcpy((void *)(uintptr_t)addr, &v, sizeof v);
}

// The console's memory calls on the guest layout; each failed step names itself.
static void check_memory(void)
{
    const uint64_t KIB = 1024, MIB = 1024 * KIB;
    RtGuestLayout g = mem_layout();
    // Offsets from A: L is 0x100000 and M is 0xFC000, so 128 KiB from M ends at 0x11C000 and
    // encloses the 64 KiB mapped at L. The word at 0x108000 lies in both.
    uint64_t A = g.alias.base, L = A + MIB, M = A + 0xFC000, S = g.stack.base, O = S + MIB;
    uint64_t alias_end = g.alias.base + g.alias.size;
    // Kept so that the closing line judges this check alone, not failures of earlier ones.
    int before = st_failures;
    uint64_t heap = 0;
    if (mem_set_heap_size(4 * MIB, &heap) != MEM_OK || heap != g.heap.base)
        st_fail("SetHeapSize 4 MiB");
    else
        memset((void *)(uintptr_t)heap, 0xAB, 4 * MIB);
    MemInfo q = mem_query(g.heap.base + 4 * KIB);
    // The address asked about is 4 KiB into the heap, yet the answer must describe the whole block
    // from its start.
    if (q.base != g.heap.base || q.size != 4 * MIB || q.state != MEM_STATE_NORMAL ||
        q.perm != MEM_PERM_RW)
        st_fail("QueryMemory on the heap");
    uint64_t ignored;
    if (mem_set_heap_size(3 * MIB, &ignored) == MEM_OK)
        st_fail("SetHeapSize accepts a size that is not a 2 MiB multiple");
    if (mem_map_physical(L, 64 * KIB) != MEM_OK)
        st_fail("MapPhysicalMemory");
    else
        st_put_u32(A + 0x108000, 0x1234);
    if (mem_map_physical(M, 128 * KIB) != MEM_OK || st_u32(A + 0x108000) != 0x1234)
        st_fail("MapPhysicalMemory over a mapped range lost its contents");
    q = mem_query(L);
    if (q.base != M || q.size != 0x20000 || q.state != MEM_STATE_NORMAL)
        st_fail("QueryMemory on mapped alias pages");
    uint64_t used = 0;
    // 4 MiB of heap (0x400000) plus 128 KiB at M (0x20000) make 0x420000; the 64 KiB mapped twice
    // count once.
    if (!mem_info(MEM_INFO_USED, &used) || used != 0x420000)
        st_fail("GetInfo 7 (used memory) %#llx", (unsigned long long)used);
    *(volatile uint8_t *)(uintptr_t)(L + 8) = 0x99;
    if (mem_map(O, L, 16 * KIB) != MEM_OK || *(volatile uint8_t *)(uintptr_t)(O + 8) != 0x99)
        st_fail("MapMemory alias -> stack did not copy");
    else
        st_put_u32(O + 16, 0x5678);
    q = mem_query(O);
    if (q.base != O || q.size != 0x4000 || q.state != MEM_STATE_STACK)
        st_fail("QueryMemory on a moved stack");
    q = mem_query(L);
    // While its pages are moved, the source stays mapped but without access, so the block that
    // began at M is now split at L.
    if (q.base != L || q.state != MEM_STATE_NORMAL || q.perm != MEM_PERM_NONE)
        st_fail("QueryMemory on a moved stack's source");
    // The source pages must not be released while the stack still stands for them.
    if (mem_unmap_physical(L, 16 * KIB) == MEM_OK)
        st_fail("UnmapPhysicalMemory under a moved stack");
    if (mem_unmap(O, L, 16 * KIB) != MEM_OK || st_u32(L + 16) != 0x5678)
        st_fail("UnmapMemory did not copy the stack back");
    if (mem_unmap_physical(M, 128 * KIB) != MEM_OK)
        st_fail("UnmapPhysicalMemory");
    q = mem_query(L);
    // With everything unmapped, the pieces must have merged into one free block that spans the
    // region.
    if (q.state != MEM_STATE_FREE || q.base != g.alias.base || q.size != g.alias.size)
        st_fail("QueryMemory on the free alias region");
    // The same address held 0x5678 before the unmap, so a zero shows that old contents do not come
    // back.
    if (mem_map_physical(L, 4 * KIB) != MEM_OK || st_u32(L + 16) != 0)
        st_fail("remapped physical memory is not zeroed");
    mem_unmap_physical(L, 4 * KIB);
    if (mem_map_physical(L, 4096 * MIB) != MEM_ERR_LIMIT_REACHED)
        st_fail("MapPhysicalMemory beyond the pool is not LimitReached");
    q = mem_query(g.hostfn.base + 0x40);
    if (q.state != MEM_STATE_INACCESSIBLE || q.base != g.hostfn.base)
        st_fail("QueryMemory on the host-function window");
    q = mem_query(alias_end + 4096);
    if (q.state != MEM_STATE_CODE || q.base != alias_end)
        st_fail("QueryMemory on host memory");
    if (mem_set_heap_size(0, &ignored) != MEM_OK)
        st_fail("SetHeapSize 0");
    printf("memory: heap, physical memory, stack move, QueryMemory, GetInfo: %s\n",
           st_failures > before ? "FAIL" : "ok");
}

// State carried from one fn_scan call to the next while the table is walked.
typedef struct FnScan {
    uint32_t at;   // the self-test's own offset from the executable base
    uint32_t last; // the end of the previous range
    uint64_t n, holding, bad;
} FnScan;

static void fn_scan(void *ctx, uint32_t lo, uint32_t hi)
{
    FnScan *s = (FnScan *)ctx;
    s->n++;
    // Ranges are half-open and may touch: after one ending at 0x40, a start of 0x40 is good and
    // 0x3C is bad. An empty range is bad too.
    if (hi <= lo || lo < s->last)
        s->bad++;
    if (s->at >= lo && s->at < hi)
        s->holding++;
    s->last = hi;
}

static void check_unwind_table(void)
{
    FnScan scan = {(uint32_t)((uintptr_t)selftest - plat_exe_base()), 0, 0, 0, 0};
    size_t count = plat_exe_functions(fn_scan, &scan);
    // Exactly one range may hold selftest's own address, which shows that the table belongs to
    // this executable.
    if (count <= 1000 || scan.n != count || scan.bad || scan.holding != 1)
        st_fail("unwind table: %zu functions, %llu out of order, %llu hold selftest", count,
                (unsigned long long)scan.bad, (unsigned long long)scan.holding);
    printf("unwind table: %zu functions\n", count);
}

static void check_process(void)
{
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    // A negative value prints no line and is not a failure.
    if (proc >= 0)
        printf("process: working set %.0f MiB\n", proc);
}

int selftest(void)
{
    st_failures = 0;
    check_cpu();
    check_layout();
    check_dispatch_table();
    uint64_t functions = check_modules();
    Cpu *cpu = (Cpu *)plat_aligned_alloc(1024, 64);
    if (!cpu)
        rt_fatal("selftest: out of memory");
    memset(cpu, 0, 1024);
    check_host_call(cpu);
    check_hooks(cpu, functions);
    plat_aligned_free(cpu);
    bench();
    check_kernel_region();
    check_memory();
    check_unwind_table();
    check_process();
    printf("selftest: %s (%d failures)\n", st_failures ? "FAILED" : "passed", st_failures);
    return st_failures ? 1 : 0;
}
