// Crash signals: what the crash function is told, the write-fault hook that is asked first, faults
// outside the executable, and the immediate exit.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/faults.h"

// Lets children fault on purpose and compares the text their crash function prints to standard
// error, or the signal that ended them. The write-fault hook comes before the crash function: if
// it returns nonzero the write is retried, otherwise the fault is reported as a crash. Hooks are
// installed inside the child, so the parent's signal handling and counters stay untouched.
static const uint64_t PAGE = 4096;

// Writes what the crash function was told and ends the child with status 3.
static void print_crash(const PlatCrash *c)
{
    // dladdr finds the load address of the module around the faulting instruction; it must equal
    // rip minus the reported offset.
    Dl_info info = {};
    int base_ok = dladdr((void *)(uintptr_t)c->rip, &info) &&
                  (uint64_t)(uintptr_t)info.dli_fbase == c->rip - c->offset;
    fprintf(stderr, "%s|%u|%d|%#llx|%s", c->what, c->code, c->access, (unsigned long long)c->addr,
            base_ok ? "base ok" : "base wrong");
    _exit(3);
}

static uint64_t page_with(int prot)
{
    void *p = mmap(NULL, PAGE, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : (uint64_t)(uintptr_t)p;
}

// Data of the executable: executing it faults inside the executable's own mapping.
static uint8_t not_code[64];

TEST(PlatCrashHook, TheCrashFunctionIsToldWhatFaultedWhere)
{
    // The expected fields are the kind, the signal number, the access (0 read, 1 write, -1 none),
    // the address and the base check.
    struct Case {
        const char *name;
        void (*fault)(uint64_t page);
        const char *expect; // with %llx for the page, or without
    };
    static const Case cases[] = {
        {"null read", [](uint64_t) { fault_read(0); }, "access violation|11|0|0|base ok"},
        {"read of an inaccessible page", [](uint64_t p) { fault_read(p + 8); },
         "access violation|11|0|%#llx|base ok"},
        {"write of a read-only page", [](uint64_t p) { fault_write(p + 8, 1); },
         "access violation|11|1|%#llx|base ok"},
        {"undefined instruction", [](uint64_t) { fault_undefined_instruction(); },
         "illegal instruction|4|-1|0|base ok"},
        {"division by zero", [](uint64_t) { fault_divide_by_zero(); },
         "arithmetic exception|8|-1|0|base ok"},
    };
    for (const Case &c : cases) {
        // The protection depends on the case's name, so renaming the read-only case would change
        // what it tests.
        int prot = strstr(c.name, "read-only") ? PROT_READ : PROT_NONE;
        // Mapped before the child starts, so that the parent knows the address to expect.
        uint64_t page = page_with(prot);
        ASSERT_NE(page, 0u);
        ChildResult r = run_in_child([&] {
            plat_crash_hook(print_crash);
            c.fault(page);
        });
        char expect[128];
        // A format without a conversion ignores the extra argument, so one call serves all the
        // cases.
        snprintf(expect, sizeof expect, c.expect, (unsigned long long)page + 8);
        EXPECT_EQ(r.status, 3) << c.name;
        EXPECT_EQ(r.err, expect) << c.name;
        munmap((void *)(uintptr_t)page, PAGE);
    }
}

TEST(PlatCrashHook, ExecutingDataIsAnExecuteAccess)
{
    ChildResult r = run_in_child([] {
        plat_crash_hook(print_crash);
        // The volatile pointer forces a real jump. The page is mapped but not executable, hence
        // access 8 with the data's own address.
        void (*volatile jump)(void) = (void (*)(void))(uintptr_t)not_code;
        jump();
    });
    char expect[128];
    snprintf(expect, sizeof expect, "access violation|11|8|%#llx|base ok",
             (unsigned long long)(uintptr_t)not_code);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, expect);
}

TEST(PlatCrashHook, FaultsInsideALibraryEndTheSystemsWay)
{
    ChildResult r = run_in_child([] {
        plat_crash_hook(print_crash);
        // Volatile again, so that the compiler calls the library's strlen instead of working it
        // out inline. The crash function must stay silent and the signal must end the child.
        size_t (*volatile length)(const char *) = strlen;
        length((const char *)8);
    });
    EXPECT_FALSE(r.exited) << r.err;
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(r.err, "");
}

static uint64_t hooked_page;
static int hook_calls;

static int make_writable(uint64_t addr)
{
    hook_calls++;
    // The subtraction is unsigned, so an address below the page wraps to a huge number and one
    // comparison covers both ends.
    if (addr - hooked_page >= PAGE)
        return 0;
    return mprotect((void *)(uintptr_t)hooked_page, PAGE, PROT_READ | PROT_WRITE) == 0;
}

TEST(PlatMemFaultHook, AWriteFaultTheHookAcceptsIsRetried)
{
    ChildResult r = run_in_child([] {
        plat_crash_hook(print_crash);
        plat_mem_fault_hook(make_writable);
        hooked_page = page_with(PROT_READ);
        // The first attempt faults and the hook opens the page; the retry then stores 77 without a
        // second call.
        fault_write(hooked_page + 16, 77);
        fprintf(stderr, "calls %d value %llu", hook_calls,
                (unsigned long long)fault_read(hooked_page + 16));
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "calls 1 value 77");
}

static void print_hook_calls(const PlatCrash *c)
{
    fprintf(stderr, "%s with %d hook calls", c->what, hook_calls);
    _exit(3);
}

TEST(PlatMemFaultHook, OnlyWriteFaultsAreOffered)
{
    ChildResult r = run_in_child([] {
        plat_mem_fault_hook(make_writable);
        plat_crash_hook(print_hook_calls);
        // The hook would accept this address, so a count of 0 shows that it was not asked about
        // the read.
        hooked_page = page_with(PROT_NONE);
        fault_read(hooked_page);
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "access violation with 0 hook calls");
}

TEST(PlatMemFaultHook, AWriteFaultTheHookDeclinesIsACrash)
{
    ChildResult r = run_in_child([] {
        plat_crash_hook(print_crash);
        plat_mem_fault_hook(make_writable);
        hooked_page = page_with(PROT_READ);
        // A second page outside the hook's range, so the hook returns 0. The parent does not know
        // its address and checks only the start of the text.
        uint64_t other = page_with(PROT_READ);
        fault_write(other, 1);
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("access violation|11|1|"), std::string::npos) << r.err;
}

TEST(PlatExit, FlushesBufferedOutputAndSkipsExitHandlers)
{
    ChildResult r = run_in_child([] {
        // With full buffering the text stays in this buffer until the exit flushes it. The buffer
        // is static because stdout uses it until then.
        static char buf[256];
        setvbuf(stdout, buf, _IOFBF, sizeof buf);
        atexit([] { fputs("exit handler ran", stderr); });
        fputs("kept", stdout);
        plat_exit(5);
    });
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "kept");
    EXPECT_EQ(r.err, "");
}
