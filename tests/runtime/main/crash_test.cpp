// The crash report: its first line, the lifted function, the guest registers and frames, the
// write-fault hook that is asked first, and the guest BRK and undefined instructions.
//
// Every case runs in a child process, which fills its own module table first.
#include <regex>
#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "runtime/crash.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/faults.h"
#include "tests/support/guest_arena.h"
#include "tests/support/nvn_entry.h"

// Provokes faults in child processes and has the parent compare the exit status and standard error
// with the expected report text. The signal cases call rt_crash_install before they fault, while
// the BRK and undefined-instruction cases call rt_brk and rt_udf directly. A child works on its
// own copy of the test's variables, so the parent builds the expected text from constants or
// repeats the child's changes.
static const uint64_t MAIN_BASE = 0x7100000000ull;
static const uint64_t PAGE = 4096;
// Guest memory for the frame chains, low enough to stay clear of the sanitizers' shadow memory.
static const uint64_t STACK = 0x6E000000, STACK_SIZE = 0x10000;

// regex_match needs the whole text to fit the pattern, so an extra line, such as a second report,
// fails the test.
static bool matches(const std::string &text, const char *pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// Gives addresses from MAIN_BASE up to 1 MiB above it a module name, so that MAIN_BASE + 0x204 is
// reported as main+0x204.
static void add_main_module(void)
{
    rt_layout_add("main", MAIN_BASE, 0x100000);
}

TEST(CrashReport, ANullReadOnAHostThread)
{
    ChildResult r = run_in_child([] {
        rt_crash_install();
        fault_read(0);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    EXPECT_TRUE(matches(r.err, "FATAL: access violation \\(0xb\\) at host 0x[0-9a-f]+ "
                               "\\(zyq\\+0x[0-9a-f]+\\), reading address 0\n"
                               "  not on a guest thread\n"))
        << r.err;
}

TEST(CrashReport, AnUndefinedInstructionHasNoAccessPart)
{
    ChildResult r = run_in_child([] {
        rt_crash_install();
        fault_undefined_instruction();
    });
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    EXPECT_TRUE(matches(r.err, "FATAL: illegal instruction \\(0x4\\) at host 0x[0-9a-f]+ "
                               "\\(zyq\\+0x[0-9a-f]+\\)\n  not on a guest thread\n"))
        << r.err;
}

static uint64_t guarded_page;

// Answers 0 to decline the fault; otherwise the outcome of the protection change is the answer.
// The unsigned subtraction tests both ends at once, since an address below the page wraps to a
// huge value.
static int unguard(uint64_t addr)
{
    if (addr - guarded_page >= PAGE)
        return 0;
    return plat_mem_protect(guarded_page, PAGE, PLAT_PROT_RW);
}

TEST(CrashReport, AWriteFaultTheHookAcceptsIsNoCrash)
{
    ChildResult r = run_in_child([] {
        rt_crash_install();
        plat_mem_fault_hook(unguard);
        guarded_page =
            (uint64_t)(uintptr_t)mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // This write faults on the read-only page, and the hook makes it writable so that the
        // write can complete. The next one, at offset 8 + 4096 - 16 = 4088, is still inside that
        // page and needs no second unlock.
        fault_write(guarded_page + 8, 5);
        fault_write(guarded_page + 8 + PAGE - 16, 6);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(CrashReport, AWriteFaultTheHookDeclinesIsReported)
{
    ChildResult r = run_in_child([] {
        rt_crash_install();
        plat_mem_fault_hook(unguard);
        // 0x40 - 1 is below PAGE, so the hook passes its range check and tries to unprotect
        // address 1. That address is not page-aligned, so the change fails, and this failure is
        // what declines the fault.
        guarded_page = 1;
        fault_write(0x40, 5);
    });
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    EXPECT_TRUE(matches(r.err, "FATAL: access violation \\(0xb\\) at host 0x[0-9a-f]+ "
                               "\\(zyq\\+0x[0-9a-f]+\\), writing address 0x40\n"
                               "  not on a guest thread\n"))
        << r.err;
}

// The register block as the report lays it out, written with printf's formats.
static std::string registers_text(const Cpu &cpu, const char *lr)
{
    std::string text;
    char line[128];
    for (int i = 0; i <= 30; i++) {
        // Rows break after x3, x7 and so on up to x27. x28 to x30 leave their row open, and sp
        // completes it below.
        snprintf(line, sizeof line, "  x%-2d %016llx%s", i, (unsigned long long)cpu.x[i],
                 i % 4 == 3 && i <= 27 ? "\n" : "");
        text += line;
    }
    snprintf(line, sizeof line, "  sp  %016llx\n  pc  %016llx%s%s  lr %s\n",
             (unsigned long long)cpu.sp, (unsigned long long)cpu.pc, "", "", lr);
    return text + line;
}

static Cpu guest_cpu(void)
{
    Cpu cpu = {};
    // Gives the registers distinct values, so a swapped or shifted one shows: x1 is
    // 0x1111111111111112 and x17 is 0x1111111111111122.
    for (int i = 0; i < 31; i++)
        cpu.x[i] = 0x1111111111111111ull * (uint64_t)(i % 16) + (uint64_t)i;
    cpu.sp = 0x20FFF0;
    cpu.pc = MAIN_BASE + 0x100;
    cpu.x[30] = MAIN_BASE + 0x204;
    return cpu;
}

TEST(CrashReport, GuestRegistersAndAFrameChainThatLoopsBack)
{
    uint64_t(*frames)[2] = (uint64_t(*)[2])(uintptr_t)STACK;
    Cpu cpu = guest_cpu();
    ChildResult r = run_in_child([&] {
        GuestArena stack(STACK, STACK_SIZE);
        add_main_module();
        rt_crash_install();
        // A frame record is two words, the next frame's address and then the return address. Frame
        // 1 points back to frame 0, so a walk that did not insist on rising addresses would go
        // round for ever.
        frames[0][0] = (uint64_t)(uintptr_t)frames[1];
        frames[0][1] = MAIN_BASE + 0x300;
        frames[1][0] = (uint64_t)(uintptr_t)frames[0];
        frames[1][1] = MAIN_BASE + 0x400;
        cpu.x[29] = (uint64_t)(uintptr_t)frames[0];
        kern_bind_thread(&cpu);
        fault_read(8);
    });
    // The child set x29 in its own copy of cpu, so the parent's copy needs the same value before
    // the expected text is built.
    cpu.x[29] = (uint64_t)(uintptr_t)frames[0];
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    std::string first = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_TRUE(matches(first, "FATAL: access violation \\(0xb\\) at host 0x[0-9a-f]+ "
                               "\\(zyq\\+0x[0-9a-f]+\\), reading address 0x8\n"))
        << first;
    EXPECT_EQ(r.err.substr(first.size()), registers_text(cpu, "main+0x204") +
                                              "  guest frame  0: main+0x300\n"
                                              "  guest frame  1: main+0x400\n");
}

// Kept out of line so that it stays a host function of its own, which the module table can map
// back to a guest address.
__attribute__((noinline)) static void lifted_fault(Cpu *cpu)
{
    fault_write(cpu->x[0], 1);
}

TEST(CrashReport, NamesTheLiftedFunctionThatFaulted)
{
    ChildResult r = run_in_child([] {
        static const uint64_t addrs[] = {MAIN_BASE + 0x40};
        static const GuestFn fns[] = {lifted_fault};
        // addrs and fns run in parallel: the guest address at an index belongs to the host
        // function at the same index, here MAIN_BASE + 0x40 for lifted_fault.
        RtModule m = {"main", MAIN_BASE, 0x100000, addrs, fns, 1};
        rt_link_module(&m);
        add_main_module();
        rt_crash_install();
        Cpu cpu = {};
        // The volatile pointer makes the compiler emit a real indirect call. The zeroed Cpu
        // supplies x0 = 0, the address then reported as written.
        GuestFn volatile call = fns[0];
        call(&cpu);
    });
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    EXPECT_NE(r.err.find(", writing address 0\n  in lifted function f_7100000040 = main+0x40\n"
                         "  not on a guest thread\n"),
              std::string::npos)
        << r.err;
}

TEST(CrashReport, ACrashInsideTheReportEndsWithoutASecondReport)
{
    ChildResult r = run_in_child([] {
        // The module name is a pointer to unreadable address 16. x30 from guest_cpu lies in this
        // module, so naming lr reads the pointer and faults while the report is being written.
        rt_layout_add((const char *)16, MAIN_BASE, 0x100000);
        rt_crash_install();
        static Cpu cpu = guest_cpu();
        kern_bind_thread(&cpu);
        fault_read(0);
    });
    EXPECT_EQ(r.status, RT_CRASH_STATUS);
    EXPECT_EQ(r.err.find("FATAL: "), 0u) << r.err;
    EXPECT_EQ(r.err.find("FATAL: ", 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" lr "), std::string::npos) << "the report stopped at the bad name";
}

// Frame chains, walked by rt_brk: each builder fills 16-byte frames in `mem` and returns x29.
struct ChainCase {
    const char *name;
    uint64_t (*build)(uint64_t *mem);
    // How many guest frame lines the walk is expected to log.
    int frames;
};

// A page in the guest's range that cannot be read: reserved without access, low enough to stay
// clear of the sanitizers' shadow memory.
static uint64_t unmapped(void)
{
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping. The page lies just under
    // 16 MiB above STACK, much nearer than the rejected 64 MiB link, so here the walk has to cope
    // with the unreadable memory itself.
    static void *page = mmap((void *)0x6F000000, PAGE, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A failed mapping gives 0, which ends a chain as well, so the expected counts still hold.
    return page == MAP_FAILED ? 0 : guest_addr(page);
}

// Links n frames upwards, 16 bytes apart, with return addresses 4 bytes apart from main+0x1000.
// The last link points to slot n, which is not filled here, so the shorter chains need a builder
// that cuts or spoils a link.
static uint64_t ascending(uint64_t *mem, int n)
{
    for (int i = 0; i < n; i++) {
        mem[2 * i] = guest_addr(&mem[2 * i + 2]);
        mem[2 * i + 1] = MAIN_BASE + 0x1000 + 4 * (uint64_t)i;
    }
    return guest_addr(mem);
}

// m[2 * k] is the link out of frame k, so spoiling it still leaves frames 0 to k logged: a bad
// m[2] gives 2 frames, a bad m[0] gives 1. A bad starting pointer gives none.
static const ChainCase chains[] = {
    {"40 frames stop at 32", [](uint64_t *m) { return ascending(m, 40); }, 32},
    {"a next frame of 0", [](uint64_t *m) { return ascending(m, 3), m[4] = 0, guest_addr(m); }, 3},
    {"a misaligned next frame",
     [](uint64_t *m) { return ascending(m, 3), m[2] += 4, guest_addr(m); }, 2},
    {"a next frame 64 MiB on",
     [](uint64_t *m) { return ascending(m, 2), m[0] = guest_addr(m) + 0x4000000, guest_addr(m); },
     1},
    {"a next frame below",
     [](uint64_t *m) { return ascending(m, 2), m[2] = guest_addr(m) - 16, guest_addr(m); }, 2},
    {"no frame pointer", [](uint64_t *) { return (uint64_t)0; }, 0},
    {"a misaligned frame pointer", [](uint64_t *m) { return ascending(m, 2) + 4; }, 0},
    {"a frame pointer below 64 KiB", [](uint64_t *) { return (uint64_t)0x10; }, 0},
    {"a frame pointer past 2^39", [](uint64_t *) { return (uint64_t)1 << 39; }, 0},
    {"a next frame in memory that is not mapped",
     [](uint64_t *m) { return ascending(m, 2), m[2] = unmapped(), guest_addr(m); }, 2},
    {"a frame pointer into memory that is not mapped", [](uint64_t *) { return unmapped(); }, 0},
};

static std::string frames_text(int n)
{
    std::string text;
    for (int i = 0; i < n; i++) {
        char line[64];
        // Must follow the return addresses set by ascending: frame 2 reads main+0x1008.
        snprintf(line, sizeof line, "  guest frame %2d: main+%#x\n", i, 0x1000 + 4 * i);
        text += line;
    }
    return text;
}

TEST(RtBrk, LogsTheGuestFramesAndEndsAsAFatalError)
{
    for (const ChainCase &c : chains) {
        ChildResult r = run_in_child([&] {
            add_main_module();
            GuestArena stack(STACK, STACK_SIZE);
            Cpu cpu = {};
            // The records are written through the arena's host pointer, but the links and x29 hold
            // guest addresses.
            cpu.x[29] = c.build((uint64_t *)stack.host(STACK));
            cpu.x[30] = MAIN_BASE + 0x20;
            rt_brk(&cpu, 7, MAIN_BASE + 0x10);
        });
        EXPECT_EQ(r.status, 70) << c.name;
        // The frames come before the FATAL line here, whereas the signal report puts its FATAL
        // line first.
        EXPECT_EQ(r.err, frames_text(c.frames) + "FATAL: brk #0x7 at main+0x10 (lr main+0x20)\n")
            << c.name;
    }
}

TEST(RtUdf, NamesTheInstructionAndItsCaller)
{
    ChildResult r = run_in_child([] {
        add_main_module();
        Cpu cpu = {};
        // Lies outside main, so lr is expected as a bare hexadecimal number instead of a module
        // and offset.
        cpu.x[30] = 0x123456;
        rt_udf(&cpu, MAIN_BASE + 0x88);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "FATAL: undefined instruction at main+0x88 (lr 0x123456)\n");
}
