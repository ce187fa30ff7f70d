// The mods store beyond what the mods probe checks: patch files named by main's build id, the
// mod-code build's files read from the mods folder, folder names the order cannot hold, the
// counts the mod-code build reads, and the mods tests add staying listed.
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ldr.h"
#include "core/mods.h"
#include "tests/support/child_checks.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

namespace fsys = std::filesystem;

// Lays out small mods folders in temporary directories and checks how the mods store lists and
// judges them. put() writes the files, making their parent folders first; then a child process
// runs with ZYQ_MODS_DIR set to that folder and questions the store, by index or through named().
// The child ends with exit_with_test_result, and the parent takes over its outcome with
// expect_child_passed.
static void put(const TempDir &mods, const std::string &relative, const std::string &text = "x")
{
    fsys::create_directories(fsys::path(mods / relative).parent_path());
    write_text(mods / relative, text);
}

// Walks the list until mods_at gives null, and returns null itself when no mod has the name.
static const ModInfo *named(const char *name)
{
    for (int i = 0; const ModInfo *m = mods_at(i); i++)
        if (!strcmp(m->name, name))
            return m;
    return nullptr;
}

// 32-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^32. Reading
// the bytes as unsigned char keeps those from 0x80 up from being sign-extended into the hash.
static uint32_t fnv1a(const std::string &text)
{
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : text)
        h = (h ^ c) * 0x01000193u;
    return h;
}

TEST(Mods, PatchFilesAreMainsWhenTheyNameItsBuildIdWithoutTrailingZeros)
{
    TempDir mods;
    put(mods, "ips/exefs/ABCDEF12.ips");
    // The same id as ABCDEF12.ips, in lower case and padded with zeros. The child sets main's id
    // as abcdef120000, so the three agree only once letter case and trailing zeros are set aside.
    put(mods, "text/exefs/patch.pchtxt", "@nsobid-abcdef1200000000\n@flag offset_shift 0\n");
    put(mods, "old/exefs/patch.pchtxt", "@nsobid-0123\n");
    put(mods, "odd/exefs/notes.bin");
    put(mods, "a|b/romfs/file.bin");
    ChildResult r = run_with_settings({{"ZYQ_MODS_DIR", mods.path().c_str()}}, [] {
        ldr_main_build_id_set("abcdef120000");
        mods_scan();
        ASSERT_EQ(mods_count(), 5);
        for (const char *name : {"ips", "text"}) {
            SCOPED_TRACE(name);
            const ModInfo *m = named(name);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->kind, MOD_EXEFS);
            EXPECT_EQ(m->pending, 1u) << "the build has not made it yet";
            EXPECT_EQ(m->problem, MOD_EXEFS_LATER);
            EXPECT_EQ(m->other_version, 0u);
        }
        EXPECT_EQ(named("old")->problem, MOD_EXEFS_OTHER);
        EXPECT_EQ(named("old")->other_version, 1u);
        EXPECT_EQ(named("odd")->problem, MOD_EXEFS_UNSUPPORTED);
        EXPECT_EQ(named("a|b")->problem, MOD_BAD_NAME) << "the order setting cannot hold it";
        // Only "ips" and "text" count: "old" names another build, "odd" holds no patch of a
        // supported kind and "a|b" has no exefs folder.
        EXPECT_EQ(mods_exefs_pending(), 2) << "the enabled mods whose patches wait";
        for (int i = 0; i < mods_count(); i++)
            EXPECT_FALSE(mods_started(i)) << mods_at(i)->name;
        exit_with_test_result();
    });
    expect_child_passed(r);
}

TEST(Mods, TheBuildsStatusAndDataFilesLieInTheModsFolder)
{
    TempDir mods;
    put(mods, "patch/exefs/0.ips", "probe");
    // The build's lines name a patch by two hashes, of its path inside the mods folder and of its
    // bytes, so both strings must match what put() wrote above.
    const uint32_t file = fnv1a("patch/exefs/0.ips"), content = fnv1a("probe");
    char line[128];
    snprintf(line, sizeof line, "%08X\t%08X\tdata\t-\tdata 2\n", file, content);
    put(mods, "modcode-status.tsv", line);
    // The offset is hexadecimal: 10 with the bytes BEEF puts 0xBE at main_image[0x10] and 0xEF at
    // main_image[0x11], as checked below.
    snprintf(line, sizeof line, "%08X\t%08X\t10\tBEEF\n", file, content);
    put(mods, "modcode-data.tsv", line);
    ChildResult r = run_with_settings({{"ZYQ_MODS_DIR", mods.path().c_str()}}, [] {
        ASSERT_EQ(mods_count(), 1) << "the build's files are no mods";
        const ModInfo *m = mods_at(0);
        EXPECT_EQ(m->problem, MOD_OK);
        EXPECT_EQ(m->ndata, 1);
        EXPECT_EQ(m->data_bytes, 2u);
        EXPECT_TRUE(mods_started(0));
        EXPECT_EQ(mods_exefs_files(), 1);
        EXPECT_EQ(mods_exefs_pending(), 0);
        static uint8_t main_image[32];
        // The array stands in for main's image; being ordinary writable memory, it lets the
        // callback copy straight to the address it is given.
        EXPECT_EQ(mods_exefs_apply((uint64_t)main_image, sizeof main_image, 8,
                                   [](uint64_t dest, const void *src, size_t n) {
                                       memcpy((void *)dest, src, n);
                                       return 1;
                                   }),
                  1);
        EXPECT_EQ(main_image[0x10], 0xBE);
        EXPECT_EQ(main_image[0x11], 0xEF);
        exit_with_test_result();
    });
    expect_child_passed(r);
}

TEST(Mods, AddOnContentIsServedWithoutAScanFirstAndTestModsStayListed)
{
    TempDir mods;
    put(mods, "pack/0000000000001003/romfs/Data/File.bin");
    ChildResult r = run_with_settings({{"ZYQ_MODS_DIR", mods.path().c_str()}}, [&] {
        char out[2048];
        int folder = -1;
        // Number 3 is answered from the folder 0000000000001003, and the lower-case request finds
        // Data/File.bin; out receives the spelling on disk.
        ASSERT_TRUE(mods_aoc_file(3, "data/file.bin", out, sizeof out, &folder))
            << "the first question scans";
        EXPECT_EQ(std::string(out), mods / "pack/0000000000001003/romfs/Data/File.bin");
        EXPECT_EQ(folder, 0);
        // With only 10 bytes for the full path the call must fail, not hand back a shortened name.
        EXPECT_FALSE(mods_aoc_file(3, "data/file.bin", out, 10, &folder)) << "too long for out";
        ModInfo added = {};
        snprintf(added.name, sizeof added.name, "added");
        // The added mod has a name and no folder, so a rescan that rebuilt the list from the disk
        // alone would lose it. It is expected after the folder's own mod, at index 1.
        mods_test_add(&added, 1);
        mods_rescan();
        ASSERT_EQ(mods_count(), 2);
        EXPECT_STREQ(mods_at(0)->name, "pack");
        EXPECT_STREQ(mods_at(1)->name, "added");
        EXPECT_TRUE(mods_started(1));
        exit_with_test_result();
    });
    expect_child_passed(r);
}

// A mod is a folder of the mods folder itself: a link to one elsewhere is not followed, and the
// log says so, naming the link.
TEST(Mods, ALinkedModFolderIsSkippedAndTold)
{
    TempDir mods, elsewhere;
    put(mods, "real/romfs/a.bin");
    // The link's target is laid out like a proper mod, so the link is the only reason to leave it
    // out.
    put(elsewhere, "linked/romfs/b.bin");
    ASSERT_EQ(symlink((elsewhere / "linked").c_str(), (mods / "linked").c_str()), 0);
    ChildResult r = run_with_settings({{"ZYQ_MODS_DIR", mods.path().c_str()}}, [] {
        ASSERT_EQ(mods_count(), 1);
        EXPECT_STREQ(mods_at(0)->name, "real");
        exit_with_test_result();
    });
    expect_child_passed(r);
    // The / binds before the +, so the link's full path is built first and then joined to the
    // text.
    EXPECT_NE(r.err.find("[host] mods: " + mods / "linked" +
                         " is a symbolic link; a mod is a folder of the mods folder itself, so it "
                         "is skipped\n"),
              std::string::npos)
        << r.err;
}
