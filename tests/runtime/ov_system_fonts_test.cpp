// The shared font overrides, called through the host-function window on BFTTF files made here
// from Debian's DejaVu fonts: the image handed to the game and its size, one load per font, the
// font folder's three sources, the header check, and the fatal ends for a missing font, a file
// that is not a BFTTF font and an invalid font type.
//
// The window seals the registry and the loaded fonts are process state, so every case runs in a
// child.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/host.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "tests/support/bfttf.h"
#include "tests/support/child_checks.h"
#include "tests/support/override_window.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// Itanium-mangled names of three nn::pl functions, each taking one SharedFontType. The number
// before a name is its length, as in 22 for GetSharedFontLoadState, so a renamed function needs a
// new count as well as new letters.
static const char LOAD_STATE[] = "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE";
static const char ADDRESS[] = "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE";
static const char SIZE[] = "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE";

// Two different fonts, so that a mix-up between font types shows as a wrong size.
static const char SANS[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
static const char MONO[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Callers build the window inside the run_case lambda, which leaves the registry of the parent
// test process unsealed for the cases that follow.
static OverrideWindow font_window(void)
{
    return OverrideWindow{LOAD_STATE, ADDRESS, SIZE};
}

// The bytes are copied by iterator range, not as a C string, because font files contain zero bytes
// that would cut the text short.
static std::vector<uint8_t> file_bytes(const char *path)
{
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

static void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // A failed ASSERT returns from this helper only. The calling test records the failure but runs
    // on with a missing or incomplete file.
    ASSERT_EQ(plat_file_write(path.c_str(), bytes.data(), bytes.size()), 1) << path;
}

TEST(OvFonts, TheImageIsTheFileInKernelMemoryAndTheAddressIsPastItsHeader)
{
    TempDir t;
    std::vector<uint8_t> sans = file_bytes(SANS), mono = file_bytes(MONO);
    ASSERT_GT(sans.size(), 100000u) << "fonts-dejavu-core is in the build root";
    // Type 0 and type 4 get files of their own, so the checks below can tell one font's size and
    // address from the other's.
    std::vector<uint8_t> standard = bfttf_of(sans), korean = bfttf_of(mono, 0x12345678);
    write_bytes(t / "0-standard.bfttf", standard);
    write_bytes(t / "4-korean.bfttf", korean);
    ChildResult r = run_case({{"ZYQ_SHARED_FONTS", t.path().c_str()}}, [&] {
        OverrideWindow w = font_window();
        EXPECT_EQ(w.call(LOAD_STATE, {0}), 1u);
        // The size is asked for first, so this call has to load the font by itself, and the
        // address call then has to find it loaded.
        uint64_t size = w.call(SIZE, {0}), address = w.call(ADDRESS, {0});
        EXPECT_EQ(size, sans.size());
        ASSERT_NE(address, 0u);
        // The address given to the game points at the font data, so the file image starts 8 bytes
        // earlier, at the container's header.
        const uint8_t *image = (const uint8_t *)(uintptr_t)(address - 8);
        // The comparison covers the whole file, header included: the data must still be in its
        // masked form, since the game gets the container and not a plain TrueType font.
        EXPECT_EQ(memcmp(image, standard.data(), standard.size()), 0) << "passed on as read";
        EXPECT_EQ(ov_bfttf_size(image, size + 8), size);
        EXPECT_EQ(address % 8, 0u);
        RtGuestLayout g = mem_layout();
        // The lower bound is tested from the header and the upper one from the end of the font
        // data, so the whole image has to lie inside the kernel region.
        EXPECT_GE(address - 8, g.kernel.base) << "guest-reachable kernel memory";
        EXPECT_LE(address + size, g.kernel.base + g.kernel.size);
        EXPECT_EQ(w.call(ADDRESS, {0}), address) << "loaded once";
        EXPECT_EQ(w.call(SIZE, {0}), size);
        EXPECT_EQ(w.call(SIZE, {4}), mono.size());
        EXPECT_NE(w.call(ADDRESS, {4}), address);
    });
    expect_child_passed(r);
    std::string line = "[host] pl: shared font 0 (standard.bfttf): " + std::to_string(sans.size()) +
                       " bytes from " + t / "0-standard.bfttf" + "\n";
    // When the line is absent, find gives npos and at + 1 wraps to 0. The second search then finds
    // nothing either, so only the first expectation fails.
    size_t at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos);
    EXPECT_NE(r.err.find("pl: shared font 4 (korean.bfttf): "), std::string::npos);
}

TEST(OvFonts, AMissingFontEndsTheProcessWhenTheGameFirstNeedsIt)
{
    TempDir t;
    // Each operation needs its own child, because the first call that needs the font ends the
    // process.
    for (const char *op : {"GetSharedFontAddress", "GetSharedFontSize"}) {
        ChildResult r = run_case({{"ZYQ_SHARED_FONTS", t.path().c_str()}}, [&] {
            OverrideWindow w = font_window();
            printf("load state %llu\n", (unsigned long long)w.call(LOAD_STATE, {0}));
            // The next call ends the process, and text still in the stdio buffer could be lost
            // with it. The check of r.out below relies on this flush.
            fflush(stdout);
            // strcmp gives 0 only for GetSharedFontSize, which picks SIZE. The other name gives a
            // nonzero value and picks ADDRESS.
            w.call(strcmp(op, "GetSharedFontSize") ? ADDRESS : SIZE, {0});
        });
        EXPECT_NE(r.out.find("load state 1\n"), std::string::npos) << "the state loads nothing";
        expect_child_fatal(r, std::string("nn::pl::") + op + "(0) from ");
        EXPECT_NE(r.err.find(": no shared font " + t / "0-standard.bfttf" +
                             " (the game asked for a Switch system font); run "
                             "tools/extract_fonts.py --firmware <firmware NCA dir> or set "
                             "ZYQ_SHARED_FONTS\n"),
                  std::string::npos)
            << r.err;
    }
}

// Three operations with two types make six children. 0xFFFFFFFF must be reported as -1, which
// shows that the type is read as a signed 32-bit number.
TEST(OvFonts, AnInvalidTypeEndsTheProcessInEachOperation)
{
    for (const char *op : {"GetSharedFontLoadState", "GetSharedFontAddress", "GetSharedFontSize"})
        for (uint64_t type : {6ull, 0xFFFFFFFFull}) {
            const char *symbol = !strcmp(op, "GetSharedFontLoadState") ? LOAD_STATE
                                 : !strcmp(op, "GetSharedFontSize")    ? SIZE
                                                                       : ADDRESS;
            expect_child_fatal(run_case({}, [&] { font_window().call(symbol, {type}); }),
                               std::string("nn::pl::") + op + ": invalid shared font type " +
                                   (type == 6 ? "6" : "-1"));
        }
}

TEST(OvFonts, FilesThatAreNoBfttfFontEndTheProcess)
{
    // The first case is the bare TrueType file without its container. The second is a proper
    // container cut to 11 bytes, which is the 8-byte header and 3 bytes of font data. The third is
    // an empty file.
    std::vector<uint8_t> sans = file_bytes(SANS), masked = bfttf_of(sans);
    const struct {
        std::vector<uint8_t> bytes;
        const char *message; // after the path
    } cases[] = {
        {sans, " is not a BFTTF font"},
        {std::vector<uint8_t>(masked.begin(), masked.begin() + 11), ": size 11"},
        {{}, ": size 0"},
    };
    for (const auto &c : cases) {
        TempDir t;
        std::string path = t / "0-standard.bfttf";
        // data() of an empty vector may be null, so the empty file is written from an empty string
        // instead.
        if (c.bytes.empty())
            write_text(path, "");
        else
            write_bytes(path, c.bytes);
        expect_child_fatal(run_case({{"ZYQ_SHARED_FONTS", t.path().c_str()}},
                                    [] { font_window().call(SIZE, {0}); }),
                           "nn::pl: shared font " + path + c.message);
    }
}

TEST(OvFonts, TheHeaderCheckOfTheContainer)
{
    // The check accepts font data that starts with 00 01 00 00 or with OTTO and returns its length
    // without the header, here 6 and 4. Data starting with ttcf gives 0, the value for a refused
    // file.
    std::vector<uint8_t> truetype = bfttf_of({0x00, 0x01, 0x00, 0x00, 'a', 'b'});
    std::vector<uint8_t> opentype = bfttf_of({'O', 'T', 'T', 'O'}, 0xCAFEF00D);
    std::vector<uint8_t> other = bfttf_of({'t', 't', 'c', 'f'});
    // One byte too many: the header still states 6 bytes of font data, but 7 follow it.
    std::vector<uint8_t> short_size = truetype;
    short_size.push_back(0);
    EXPECT_EQ(ov_bfttf_size(truetype.data(), truetype.size()), 6u);
    EXPECT_EQ(ov_bfttf_size(opentype.data(), opentype.size()), 4u);
    EXPECT_EQ(ov_bfttf_size(other.data(), other.size()), 0u);
    EXPECT_EQ(ov_bfttf_size(short_size.data(), short_size.size()), 0u) << "size and length differ";
    EXPECT_EQ(ov_bfttf_size(truetype.data(), 11), 0u);
    // Written out by hand, so this case does not depend on bfttf_of: an 8-byte header and 4 bytes
    // of font data, 12 bytes in all.
    std::vector<uint8_t> unmasked = {0x18, 0x02, 0x9A, 0x7F, 0, 0, 0, 4, 0, 1, 0, 0};
    EXPECT_EQ(ov_bfttf_size(unmasked.data(), unmasked.size()), 4u) << "a key of 0";
}

TEST(OvFonts, TheFolderComesFromTheKeyElseBesideTheProgramElseBesideTheRomfs)
{
    expect_child_passed(run_case({{"ZYQ_SHARED_FONTS", "/opt/fonts"}}, [] {
        char dir[1024];
        EXPECT_STREQ(ov_shared_font_dir(dir, sizeof dir), "/opt/fonts");
        // Five bytes hold "/opt" and the terminator, so a path that is too long is cut and still
        // ends in a zero byte.
        char small[5];
        EXPECT_STREQ(ov_shared_font_dir(small, sizeof small), "/opt");
    }));
    expect_child_passed(run_case({}, [] {
        // The edit happens in the child's configuration, so later cases do not see this romfs
        // path.
        rt_config_edit()->romfs = "/games/zyq/romfs";
        char dir[1024];
        EXPECT_STREQ(ov_shared_font_dir(dir, sizeof dir),
                     "/games/zyq/romfs/../../firmware/shared-fonts");
    }));
    TempDir t(true);
    plat_file_mkdir_p((t / "shared-fonts").c_str());
    write_bytes(t / "shared-fonts/0-standard.bfttf", bfttf_of(file_bytes(SANS)));
    // The case is started from the temporary folder, which puts the shared-fonts folder made above
    // beside the running program.
    ChildResult r = run_test_case_from(t.path(), "OvFontsBesideTheProgram.DISABLED_Child_Folder");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("font folder " + t / "shared-fonts" + "\n"), std::string::npos) << r.out;
    // The size can only be right if the font was really loaded from that folder, not just the path
    // worked out.
    EXPECT_NE(r.out.find("size " + std::to_string(file_bytes(SANS).size()) + "\n"),
              std::string::npos)
        << r.out;
}

// Run from a hard link of the test program in a folder that holds "shared-fonts".
TEST(OvFontsBesideTheProgram, DISABLED_Child_Folder)
{
    ChildResult r = run_case({}, [] {
        char dir[1024];
        printf("font folder %s\n", ov_shared_font_dir(dir, sizeof dir));
        printf("size %llu\n", (unsigned long long)font_window().call(SIZE, {0}));
        fflush(stdout);
    });
    // The checks ran one process further down. Its output is passed on here because the test that
    // started this program searches it for the folder and size lines.
    fputs(r.out.c_str(), stdout);
    fputs(r.err.c_str(), stderr);
    EXPECT_EQ(r.status, 0);
}

TEST(OvFontsThreads, GuestThreadsAskingAtOnceShareOneLoad)
{
    TempDir t;
    write_bytes(t / "0-standard.bfttf", bfttf_of(file_bytes(SANS)));
    ChildResult r = run_case({{"ZYQ_SHARED_FONTS", t.path().c_str()}}, [] {
        OverrideWindow w = font_window();
        uint64_t addresses[6] = {};
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes i while threads start. Each
        // thread writes its own element, so the array needs no lock. Even indexes ask for the
        // address, odd ones for the size.
        for (int i = 0; i < 6; i++)
            threads.emplace_back([&, i] { addresses[i] = w.call(i % 2 ? SIZE : ADDRESS, {0}); });
        // The results are read only after every thread has ended.
        for (std::thread &th : threads)
            th.join();
        for (int i = 2; i < 6; i += 2)
            EXPECT_EQ(addresses[i], addresses[0]);
        EXPECT_EQ(addresses[1], file_bytes(SANS).size());
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "pl: shared font 0 (standard.bfttf)"), 1u) << r.err;
}
