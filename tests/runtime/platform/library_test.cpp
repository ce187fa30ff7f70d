// Libraries loaded by path, the loaded modules, and the executable's unwind table.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"

// Checks the platform layer's library loading, its lookup of the module behind an address, and its
// listing of function ranges from exception-frame data. The loading tests open a small test
// library by path or from memory and call into it. The listing tests hand note_range a Walk, which
// gathers ranges in the order they arrive: one walks the running executable, the other a table
// built byte by byte with Frames. That table is appended first and its pointers are patched once
// the offsets are known.
typedef int (*AnswerFn)(void);

TEST(PlatLib, LoadsALibraryByPathAndFindsItsSymbols)
{
    void *lib = plat_lib_open(test_answer_lib());
    ASSERT_NE(lib, nullptr) << dlerror();
    AnswerFn answer = (AnswerFn)plat_lib_sym(lib, "zyq_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(plat_lib_sym(lib, "zyq_no_such_symbol"), nullptr);
    // dlsym itself takes a null handle as RTLD_DEFAULT with glibc and searches the whole global
    // scope; here null must find nothing.
    EXPECT_EQ(plat_lib_sym(NULL, "zyq_test_answer"), nullptr);

    char name[256];
    uint64_t base = 0;
    ASSERT_EQ(plat_module_of((uint64_t)(uintptr_t)answer, name, sizeof name, &base), 1);
    EXPECT_STREQ(name, "libzyq_test_answer.so");
    Dl_info info;
    ASSERT_NE(dladdr((void *)answer, &info), 0);
    EXPECT_EQ(base, (uint64_t)(uintptr_t)info.dli_fbase);
    plat_lib_close(lib);
    plat_lib_close(NULL);
}

// A library loaded from bytes runs those bytes: the file they came from may change or go away.
// Two such libraries loaded at once stay apart, and bytes that are no library give NULL.
TEST(PlatLib, LoadsALibraryFromItsBytes)
{
    size_t n = 0;
    void *bytes = plat_file_read(test_answer_lib(), &n);
    ASSERT_NE(bytes, nullptr);
    void *a = plat_lib_open_bytes(bytes, n);
    void *b = plat_lib_open_bytes(bytes, n);
    // Freed before any symbol is called, so neither library may lean on the caller's buffer.
    free(bytes);
    ASSERT_NE(a, nullptr) << dlerror();
    ASSERT_NE(b, nullptr) << dlerror();
    EXPECT_NE(a, b) << "two copies, not one library found again by its name";
    AnswerFn answer = (AnswerFn)plat_lib_sym(a, "zyq_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    plat_lib_close(a);
    void *c = plat_lib_open_bytes("not a library", 13);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(plat_lib_sym(b, "zyq_test_answer"), nullptr) << "b stays loaded";
    plat_lib_close(b);
}

TEST(PlatLib, MissingLibrariesAreNull)
{
    EXPECT_EQ(plat_lib_open("/no/such/library.so"), nullptr);
}

// noinline keeps a body of its own in the executable, so its address can be looked up both as a
// module address and in the unwind table.
__attribute__((noinline)) static int marker_function(int x)
{
    return x * 3 + 1;
}

TEST(PlatExe, ModuleOfTheExecutableIsTheTestProgram)
{
    uint64_t exe = plat_exe_base();
    ASSERT_NE(exe, 0u);
    char name[256];
    uint64_t base = 0;
    ASSERT_EQ(plat_module_of((uint64_t)(uintptr_t)marker_function, name, sizeof name, &base), 1);
    // Only the file name is compared. Without a slash rfind gives npos, and npos + 1 wraps to 0,
    // which keeps the whole path.
    std::string self = test_program_path();
    EXPECT_EQ(name, self.substr(self.rfind('/') + 1));
    EXPECT_EQ(base, exe);
    EXPECT_EQ(plat_module_of((uint64_t)(uintptr_t)marker_function, name, 4, &base), 0)
        << "a name that does not fit";
    EXPECT_EQ(plat_module_of(16, name, sizeof name, &base), 0) << "no module there";
}

namespace
{
struct Walk {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};
} // namespace

static void note_range(void *ctx, uint32_t lo, uint32_t hi)
{
    ((Walk *)ctx)->ranges.push_back({lo, hi});
}

TEST(PlatExe, UnwindTableListsEveryFunctionInOrder)
{
    Walk w;
    size_t n = plat_exe_functions(note_range, &w);
    EXPECT_EQ(n, w.ranges.size());
    EXPECT_GT(n, 1000u);
    uint32_t at = (uint32_t)((uintptr_t)marker_function - plat_exe_base());
    size_t holding = 0, bad = 0;
    uint32_t last = 0;
    for (auto [lo, hi] : w.ranges) {
        // Counts ranges that are empty or begin before the previous one ended. Ranges are
        // half-open, so 0x10-0x20 followed by 0x20-0x30 is fine, while a follower at 0x18 is bad.
        bad += hi <= lo || lo < last;
        holding += lo <= at && at < hi;
        last = hi;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(holding, 1u);
    EXPECT_EQ(marker_function(2), 7);
}

namespace
{
// A hand-made exception-frame header with its frame section, laid out as a linker would.
class Frames
{
  public:
    size_t u8(uint8_t v)
    {
        buf_[n_] = v;
        return n_++;
    }
    size_t u32(uint32_t v)
    {
        memcpy(buf_ + n_, &v, 4);
        n_ += 4;
        return n_ - 4;
    }
    // Keeps the low 32 bits, so a backward distance becomes a negative signed 4-byte value: -0x10
    // is stored as 0xFFFFFFF0.
    void put32(size_t at, uint64_t v)
    {
        uint32_t w = (uint32_t)v;
        memcpy(buf_ + at, &w, 4);
    }
    uint64_t addr(size_t at) const { return (uint64_t)(uintptr_t)(buf_ + at); }
    uint8_t *data() { return buf_; }

    // A common entry with the augmentation and its data; returns its offset.
    size_t cie(const char *aug, std::vector<uint8_t> aug_data)
    {
        size_t at = u32(0);
        u32(0);
        u8(1);
        for (const char *c = aug; *c; c++)
            u8((uint8_t)*c);
        u8(0);
        u8(1);    // code alignment
        u8(0x78); // data alignment -8
        u8(16);   // return address column
        u8((uint8_t)aug_data.size());
        for (uint8_t b : aug_data)
            u8(b);
        return end_entry(at);
    }

    // A description entry of [loc, loc + len) under the common entry at cie_at.
    size_t fde(size_t cie_at, uint64_t loc, uint32_t len, bool lsda)
    {
        size_t at = u32(0);
        size_t cie_ptr = u32(0);
        // The distance runs back from this field, not from the entry's start: a field at 80 and a
        // common entry at 28 give 52.
        put32(cie_ptr, cie_ptr - cie_at);
        size_t pc = u32(0);
        put32(pc, loc - addr(pc));
        u32(len);
        // The length of the augmentation data: the 4-byte LSDA pointer or nothing. It has to agree
        // with whether the common entry's string has an L.
        u8(lsda ? 4 : 0);
        if (lsda)
            u32(0);
        return end_entry(at);
    }

  private:
    // Pads with zero bytes, which read as no-operation instructions, then stores the length
    // without its own 4 bytes. The "zR" entry takes 17 bytes, is padded to 20 and gets length 16.
    size_t end_entry(size_t at)
    {
        while ((n_ - at) % 4)
            u8(0);
        put32(at, n_ - at - 4);
        return at;
    }

    alignas(8) uint8_t buf_[512] = {};
    size_t n_ = 0;
};
} // namespace

TEST(PlatEhFrame, WalksAHandMadeTableWithItsEncodings)
{
    Frames f;
    uint64_t base = f.addr(0) - 0x100000;
    f.u8(1);
    f.u8(0x1B); // frame section pointer: pc-relative signed 4 bytes
    f.u8(0x03); // count: unsigned 4 bytes
    f.u8(0x3B); // table: relative to the header, signed 4 bytes
    size_t frame_ptr = f.u32(0);
    f.u32(2);
    size_t table = f.u32(0);
    f.u32(0);
    f.u32(0);
    f.u32(0);
    size_t plain = f.cie("zR", {0x1B});
    // The data follows the letters after z: P has an encoding and a 4-byte pointer, L and R one
    // encoding each. A reader has to step over the first two to reach R's.
    size_t with_personality = f.cie("zPLR", {0x9B, 0, 0, 0, 0, 0x1B, 0x1B});
    size_t first = f.fde(plain, base + 0x1000, 0x20, false);
    size_t second = f.fde(with_personality, base + 0x2000, 0x300, true);
    // A zero length ends the frame section.
    f.u32(0);
    f.put32(frame_ptr, f.addr(plain) - f.addr(frame_ptr));
    f.put32(table, base + 0x1000 - f.addr(0));
    f.put32(table + 4, f.addr(first) - f.addr(0));
    f.put32(table + 8, base + 0x2000 - f.addr(0));
    f.put32(table + 12, f.addr(second) - f.addr(0));

    Walk w;
    EXPECT_EQ(plat_eh_frame_functions(f.data(), base, note_range, &w), 2u);
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x1000, 0x1020}, {0x2000, 0x2300}};
    EXPECT_EQ(w.ranges, want);

    const struct {
        size_t at;
        uint8_t value;
        const char *why;
    } broken[] = {
        {0, 2, "an unknown version"},
        {3, 0xFF, "no table"},
        {2, 0xFF, "no count"},
    };
    for (const auto &b : broken) {
        uint8_t keep = f.data()[b.at];
        f.data()[b.at] = b.value;
        Walk none;
        EXPECT_EQ(plat_eh_frame_functions(f.data(), base, note_range, &none), 0u) << b.why;
        EXPECT_TRUE(none.ranges.empty());
        f.data()[b.at] = keep;
    }
}
