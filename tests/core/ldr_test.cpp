// The loader's module table and its descriptions of guest addresses.
//
// The tables are process-wide and never emptied, so every case fills them in a child process.
#include <string>

#include <gtest/gtest.h>

#include "core/ldr.h"
#include "tests/support/child.h"

// Only gives the function table a real entry to point at; the cases never call it.
static void no_op(Cpu *cpu)
{
    (void)cpu;
}

// The size told to ldr_describe is separate from the buffer's, so a case can ask for a cut text.
// It must not exceed the 128 bytes of buf.
static std::string describe(uint64_t addr, size_t cap = 128)
{
    char buf[128];
    return ldr_describe(addr, buf, cap);
}

TEST(LdrDescribe, ModuleAndOffsetOrTheBareAddress)
{
    ChildResult r = run_in_child([] {
        rt_layout_add("main", 0x7100000000, 0x100000);
        rt_layout_add("sdk", 0x7200000000, 0x1000);
        // A second range under a name already used: 0x7300000010 must come out as an offset from
        // this base, not from the first "main".
        rt_layout_add("main", 0x7300000000, 0x1000);
        struct Case {
            uint64_t addr;
            size_t cap;
            const char *want;
        };
        // 0x71000fffff is the last byte of the first range and 0x7100100000 the first one past it.
        // A cap counts the terminator, so 6 leaves five characters of "sdk+0xabc" and 1 leaves
        // none.
        const Case cases[] = {
            {0x7100000000, 128, "main+0x0"},     {0x71000fffff, 128, "main+0xfffff"},
            {0x7100100000, 128, "0x7100100000"}, {0x7200000abc, 128, "sdk+0xabc"},
            {0x7300000010, 128, "main+0x10"},    {0, 128, "0x0"},
            {0x7200000abc, 6, "sdk+0"},          {0x7200000abc, 1, ""},
        };
        int bad = 0;
        for (const Case &c : cases)
            bad += describe(c.addr, c.cap) != c.want;
        // The exit status carries the number of mismatches to the parent, so 0 means that every
        // case held.
        _exit(bad);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(LdrTables, LoadedAndLinkedModulesUpToSixteen)
{
    ChildResult r = run_in_child([] {
        static const uint64_t addrs[] = {0x7100000000, 0x7100000040};
        static const GuestFn fns[] = {no_op, no_op};
        RtModule m = {"main", 0x7100000000, 0x100000, addrs, fns, 2};
        int bad = 0;
        // Fills both tables to the brim. Entry i starts at 0x7100000000 + i * 0x100000, which puts
        // entry 15 at 0x7100f00000.
        for (int i = 0; i < 16; i++) {
            bad += !rt_layout_add("m", 0x7100000000 + (uint64_t)i * 0x100000, 0x100000);
            bad += !rt_link_module(&m);
        }
        // The seventeenth entry of either table is refused, and the counts stay at 16.
        bad += rt_layout_add("m", 0x7200000000, 0x1000) != 0;
        bad += rt_link_module(&m) != 0;
        bad += ldr_count() != 16 || rt_layout_count() != 16;
        bad += ldr_module(15)->base != 0x7100f00000 || ldr_module(16) != nullptr ||
               ldr_module(-1) != nullptr;
        RtModule out[4];
        // With room for four of the sixteen, four are copied. The address array is compared by
        // pointer, so an entry must refer to the caller's array.
        bad += rt_linked_modules(out, 4) != 4 || out[3].count != 2 || out[3].addrs != addrs;
        bad += rt_layout()[2].base != 0x7100200000;
        _exit(bad);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(LdrTables, EmptyUntilFilled)
{
    // Runs in the test process itself, and so holds only while no case fills the tables outside a
    // child.
    RtModule out[16];
    EXPECT_EQ(ldr_count(), 0);
    EXPECT_EQ(ldr_module(0), nullptr);
    EXPECT_EQ(rt_linked_modules(out, 16), 0);
    EXPECT_EQ(describe(0x7100000000), "0x7100000000");
}

TEST(LdrSymbols, TheFirstOfANameWinsAndTheTableHolds4096)
{
    ChildResult r = run_in_child([] {
        EXPECT_EQ(ldr_symbol("nnMain"), 0u);
        EXPECT_TRUE(ldr_symbol_add("nnMain", 0x7100001000));
        EXPECT_TRUE(ldr_symbol_add("nnMain", 0x7100002000));
        EXPECT_TRUE(ldr_symbol_add("nninitStartup", 0x7100003000));
        EXPECT_EQ(ldr_symbol("nnMain"), 0x7100001000u);
        EXPECT_EQ(ldr_symbol("nninitStartup"), 0x7100003000u);
        EXPECT_EQ(ldr_symbol("nnMai"), 0u);
        // Three adds came before, the repeated nnMain among them: a duplicate is accepted and
        // takes a slot although lookups never return it. The repeated filler name relies on the
        // same rule to fill the table.
        int added = 3;
        while (ldr_symbol_add("filler", 0x7100004000))
            added++;
        EXPECT_EQ(added, LDR_SYMBOLS_MAX);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
