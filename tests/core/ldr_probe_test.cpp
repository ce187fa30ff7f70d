// The loader's probe as the real program runs it, and on modules with an import that nothing
// defines.
#include <gtest/gtest.h>

#include "core/ldr.h"
#include "core/mem_window.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ldr_probe_test
{

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

TEST(ProbeLoader, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({ZYQ, "--probe-loader"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL"), 0u) << r.out;
    // The game stand-in: the game's start-up and memory calls observed, its SDK calls bound, its
    // graphics start-up calls overridden.
    EXPECT_TRUE(has(r.out, "\nmodule main: ")) << r.out;
    EXPECT_TRUE(has(r.out, " 15 imports (8 to overrides, 5 to observers, 2 to modules, 0 "
                           "unresolved)\nmodule sdk: "))
        << r.out;
    EXPECT_TRUE(has(r.out, " 1 imports (0 to overrides, 1 to observers, 0 to modules, 0 "
                           "unresolved)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-loader: passed\n")) << r.out;
}

static void lib_fn(Cpu *cpu)
{
    cpu->x[0] = 1;
}

TEST(ProbeLoader, AnImportThatNothingDefinesFails)
{
    static const char *const imports[] = {"lib_fn", "missing"};
    static const uint64_t addrs[] = {MEM_MODULE_BASE + 0x200100};
    static const GuestFn fns[] = {lib_fn};
    static const LdrExport exports[] = {{"lib_fn", MEM_MODULE_BASE + 0x200100}};
    static const LdrImage images[] = {
        {{"game", MEM_MODULE_BASE + 0x100000, 0x10000, NULL, NULL, 0},
         NULL,
         0,
         imports,
         2,
         MEM_MODULE_BASE + 0x108000},
        {{"lib", MEM_MODULE_BASE + 0x200000, 0x10000, addrs, fns, 1},
         exports,
         1,
         NULL,
         0,
         MEM_MODULE_BASE + 0x208000},
    };
    ChildResult r = run_in_child([] {
        ldr_load_images("exefs", images, 2);
        int status = probe_loader();
        _exit(status);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.out, "\n  FAIL: game imports missing, which nothing defines\nmodule game: "))
        << r.out;
    EXPECT_TRUE(has(r.out, "2 imports (0 to overrides, 0 to observers, 1 to modules, 1 "
                           "unresolved)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-loader: FAILED (1 of ")) << r.out;
}

} // namespace ldr_probe_test
