// Guest memory at fixed addresses, the page-state map, written-page tracking and safe reads.
//
// Written pages are tracked with the kernel's asynchronous userfaultfd write protection: the
// kernel clears a page's protection bit itself at the first write, without a fault reaching the
// program, and the page-map scan lists the pages whose bit is clear and sets it again.
#include "runtime/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/userfaultfd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

enum : uint8_t { PS_FREE = 0, PS_RESERVED = 1, PS_NONE = 2, PS_READ = 3, PS_RW = 4 };

enum : uint64_t {
    PAGE = 4096,
    PSTATE_BYTES = PLAT_GUEST_LIMIT / PAGE,
    ALL_ONES = ~0ull,
};

enum { SCAN_REGIONS = 256 };

static const uint64_t UFFD_WANTED = UFFD_FEATURE_WP_UNPOPULATED | UFFD_FEATURE_WP_ASYNC;

// One byte per guest page; published once, read without the lock.
static uint8_t *pstate;
static PlatMutex vm_lock;

// The tracking descriptors belong to the process that opened them: a child made by fork would
// otherwise register its ranges in its parent's address space and scan its parent's page map.
static int ww_fd = -1;
static int pm_fd = -1;
static int ww_pid;
static int ww_test_off;

static uint8_t *pstate_map(void)
{
    return __atomic_load_n(&pstate, __ATOMIC_ACQUIRE);
}

static uint64_t page_down(uint64_t a)
{
    return a & ~(PAGE - 1);
}

static uint64_t page_up(uint64_t a)
{
    return (a + PAGE - 1) & ~(PAGE - 1);
}

// Marks the pages that [addr, addr + n) touches, as far as they lie below the guest limit.
static void pstate_mark(uint64_t addr, uint64_t n, uint8_t state)
{
    uint8_t *ps = pstate_map();
    uint64_t end = addr + n < PLAT_GUEST_LIMIT ? addr + n : PLAT_GUEST_LIMIT;
    if (!ps || addr >= end)
        return;
    uint64_t first = addr / PAGE, last = page_up(end) / PAGE;
    memset(ps + first, state, last - first);
}

static void pstate_create(void)
{
    void *p = mmap(NULL, PSTATE_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED)
        __atomic_store_n(&pstate, (uint8_t *)p, __ATOMIC_RELEASE);
}

// --- written-page tracking --------------------------------------------------------------------

static int ww_ready(void)
{
    return __atomic_load_n(&ww_fd, __ATOMIC_ACQUIRE) >= 0 &&
           __atomic_load_n(&ww_pid, __ATOMIC_RELAXED) == getpid() &&
           !__atomic_load_n(&ww_test_off, __ATOMIC_RELAXED);
}

static void ww_refused(int err)
{
    plat_message("platform: no asynchronous userfaultfd write protection (%s): written memory is "
                 "not tracked",
                 strerror(err));
}

// Opens the userfaultfd and negotiates asynchronous write protection; 0 and the error on failure.
static int uffd_open(int *fd_out)
{
    if (__atomic_load_n(&ww_test_off, __ATOMIC_RELAXED))
        return ENOSYS;
    int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0)
        return errno;
    struct uffdio_api api = {};
    api.api = UFFD_API;
    api.features = UFFD_WANTED;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *fd_out = fd;
    return 0;
}

// Sets tracking up; called under vm_lock. A failure is reported and tried again next time.
static void ww_setup(void)
{
    if (ww_fd >= 0 && ww_pid != getpid()) {
        close(ww_fd);
        close(pm_fd);
        __atomic_store_n(&ww_fd, -1, __ATOMIC_RELEASE);
        pm_fd = -1;
    }
    if (ww_fd >= 0)
        return;
    int fd = -1;
    int err = uffd_open(&fd);
    if (err) {
        ww_refused(err);
        return;
    }
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0) {
        plat_message("platform: cannot open /proc/self/pagemap (%s): written memory is not tracked",
                     strerror(errno));
        close(fd);
        return;
    }
    pm_fd = pm;
    ww_pid = getpid();
    __atomic_store_n(&ww_fd, fd, __ATOMIC_RELEASE);
}

static void ww_register(uint64_t addr, uint64_t n)
{
    struct uffdio_register reg = {};
    reg.range.start = addr;
    reg.range.len = n;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    if (ioctl(ww_fd, UFFDIO_REGISTER, &reg) != 0)
        plat_message("platform: write watch over %#llx+%#llx failed (%s)", (unsigned long long)addr,
                     (unsigned long long)n, strerror(errno));
}

void plat_mem_test_untracked(int on)
{
    __atomic_store_n(&ww_test_off, on ? 1 : 0, __ATOMIC_RELAXED);
}

// One page-map scan from a: pages written, not the shared zero page, present or swapped. The scan
// checks that the whole range is tracked also without reset, so a peek at untracked memory
// fails instead of reporting every present page.
static long ww_scan(uint64_t a, uint64_t end, struct page_region *vec, uint64_t max, int reset,
                    uint64_t *walk_end)
{
    struct pm_scan_arg arg = {};
    arg.size = sizeof arg;
    arg.flags = PM_SCAN_CHECK_WPASYNC | (reset ? PM_SCAN_WP_MATCHING : 0);
    arg.start = a;
    arg.end = end;
    arg.vec = (uint64_t)(uintptr_t)vec;
    arg.vec_len = SCAN_REGIONS;
    arg.max_pages = max;
    arg.category_inverted = PAGE_IS_PFNZERO;
    arg.category_mask = PAGE_IS_WRITTEN | PAGE_IS_PFNZERO;
    arg.category_anyof_mask = PAGE_IS_PRESENT | PAGE_IS_SWAPPED;
    arg.return_mask = PAGE_IS_WRITTEN;
    long r = ioctl(pm_fd, PAGEMAP_SCAN, &arg);
    *walk_end = arg.walk_end;
    return r;
}

uint64_t plat_mem_written(uint64_t addr, uint64_t n, uint64_t *pages, uint64_t max, int reset)
{
    if (!max || !n)
        return 0;
    if (!ww_ready())
        return ALL_ONES;
    uint64_t end = addr + n < addr ? ~(PAGE - 1) : page_up(addr + n);
    uint64_t found = 0;
    struct page_region vec[SCAN_REGIONS];
    for (uint64_t a = page_down(addr); a < end && found < max;) {
        uint64_t walk_end = a;
        long r = ww_scan(a, end, vec, max - found, reset, &walk_end);
        if (r < 0)
            return ALL_ONES;
        for (long i = 0; i < r; i++)
            for (uint64_t p = vec[i].start; p < vec[i].end && found < max; p += PAGE)
                pages[found++] = p;
        if (walk_end <= a)
            break;
        a = walk_end;
    }
    return found;
}

// --- reservations and protection ---------------------------------------------------------------

static int map_fixed(uint64_t addr, uint64_t n)
{
    void *want = (void *)(uintptr_t)addr;
    void *p = mmap(want, n, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
        return 0;
    if (p != want) {
        munmap(p, n);
        return 0;
    }
    return 1;
}

int plat_mem_reserve(uint64_t addr, uint64_t n, int watch)
{
    plat_mutex_lock(&vm_lock);
    if (!pstate_map())
        pstate_create();
    if (watch && !ww_ready())
        ww_setup();
    int ok =
        n && addr + n > addr && addr + n <= PLAT_GUEST_LIMIT && pstate_map() && map_fixed(addr, n);
    if (ok) {
        pstate_mark(addr, n, PS_RESERVED);
        if (watch) {
            madvise((void *)(uintptr_t)addr, n, MADV_NOHUGEPAGE);
            if (ww_ready())
                ww_register(addr, n);
        }
    }
    plat_mutex_unlock(&vm_lock);
    return ok;
}

static int prot_of(int prot)
{
    switch (prot) {
    case PLAT_PROT_NONE:
        return PROT_NONE;
    case PLAT_PROT_READ:
        return PROT_READ;
    case PLAT_PROT_RW:
        return PROT_READ | PROT_WRITE;
    default:
        return -1;
    }
}

// Changes the protection of the pages [addr, addr + n) touches and records it in the page map.
static int protect_pages(uint64_t addr, uint64_t n, int prot)
{
    int sys = prot_of(prot);
    uint64_t lo = page_down(addr), hi = page_up(addr + n);
    if (sys < 0 || hi <= lo || mprotect((void *)(uintptr_t)lo, hi - lo, sys) != 0)
        return 0;
    pstate_mark(lo, hi - lo, (uint8_t)(prot + 2));
    return 1;
}

int plat_mem_commit(uint64_t addr, uint64_t n)
{
    return protect_pages(addr, n, PLAT_PROT_RW);
}

int plat_mem_protect(uint64_t addr, uint64_t n, int prot)
{
    return protect_pages(addr, n, prot);
}

int plat_mem_decommit(uint64_t addr, uint64_t n)
{
    uint64_t lo = page_down(addr), hi = page_up(addr + n);
    void *p = (void *)(uintptr_t)lo;
    if (hi <= lo || madvise(p, hi - lo, MADV_DONTNEED) != 0 || mprotect(p, hi - lo, PROT_NONE) != 0)
        return 0;
    pstate_mark(lo, hi - lo, PS_RESERVED);
    return 1;
}

// The first page from `from` (page aligned) up to `to` whose byte differs from b.
static uint64_t run_end(const uint8_t *ps, uint64_t from, uint64_t to, uint8_t b)
{
    uint64_t i = from / PAGE, stop = page_up(to) / PAGE;
    const uint64_t pattern = b * 0x0101010101010101ull;
    while (i < stop && (i & 7) && ps[i] == b)
        i++;
    while (i + 8 <= stop && !(i & 7)) {
        uint64_t word;
        memcpy(&word, ps + i, sizeof word);
        if (word != pattern)
            break;
        i += 8;
    }
    while (i < stop && ps[i] == b)
        i++;
    return i * PAGE;
}

int plat_mem_state(uint64_t addr, uint64_t limit, uint64_t *end)
{
    const uint8_t *ps = pstate_map();
    if (!ps || addr >= PLAT_GUEST_LIMIT) {
        if (end)
            *end = limit;
        return PLAT_MEM_FREE;
    }
    uint8_t b = ps[addr / PAGE];
    uint64_t cap = limit < PLAT_GUEST_LIMIT ? limit : PLAT_GUEST_LIMIT;
    uint64_t next = page_down(addr) + PAGE;
    uint64_t e = next < cap ? run_end(ps, next, cap, b) : next;
    if (end)
        *end = e < cap ? e : cap;
    return (int)b - 2;
}

// --- other memory --------------------------------------------------------------------------------

void *plat_mem_alloc(size_t n)
{
    void *p =
        mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

int plat_code_write(void *dst, const void *src, size_t n)
{
    uint64_t lo = page_down((uint64_t)(uintptr_t)dst);
    uint64_t hi = page_up((uint64_t)(uintptr_t)dst + n);
    void *p = (void *)(uintptr_t)lo;
    if (mprotect(p, hi - lo, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        return 0;
    memcpy(dst, src, n);
    return mprotect(p, hi - lo, PROT_READ | PROT_EXEC) == 0;
}

// The kernel's cross-process read on the own process copies what can be read and stops at the
// first page that cannot, without a fault.
int plat_mem_read(uint64_t addr, void *out, size_t n)
{
    struct iovec local = {out, n};
    struct iovec remote = {(void *)(uintptr_t)addr, n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)n;
}

// One byte of each page, up to this many pages per system call.
enum { READABLE_BATCH = 1024 };

int plat_mem_readable(uint64_t addr, size_t n)
{
    uint64_t end = addr + (n ? n : 1);
    if (end < addr)
        return 0;
    uint8_t bytes[READABLE_BATCH];
    struct iovec local = {bytes, 0};
    struct iovec remote[READABLE_BATCH];
    uint64_t p = addr;
    for (;;) {
        int k = 0;
        while (k < READABLE_BATCH && p && p < end) {
            remote[k++] = {(void *)(uintptr_t)p, 1};
            p = page_down(p) + PAGE;
        }
        local.iov_len = (size_t)k;
        if (process_vm_readv(getpid(), &local, 1, remote, (unsigned long)k, 0) != k)
            return 0;
        if (!p || p >= end)
            return 1;
    }
}

void *plat_aligned_alloc(size_t size, size_t align)
{
    if (align < 8)
        align = 8;
    void *p = NULL;
    if (align & (align - 1) || posix_memalign(&p, align, size) != 0)
        return NULL;
    return p;
}

void plat_aligned_free(void *p)
{
    free(p);
}
