// The profile folder: the choice between the build-time and the portable folder with its
// migration, the storage start's layout, and the tree operations the save commit shares.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

// The names of this file, apart from those of the other test files of its batch.
namespace fs_profile_test
{

namespace fsys = std::filesystem;

// The one-byte default serves the cases where only the presence of data matters.
static void file_at(const std::string &path, const std::string &text = "x")
{
    fsys::create_directories(fsys::path(path).parent_path());
    write_text(path, text);
}

// Every file below dir by its relative path, with its bytes.
static std::vector<std::pair<std::string, std::string>> tree_of(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> files;
    // With the error code a missing folder gives an empty list instead of an exception. Folders
    // are not listed, so a test that cares about an empty one has to look for it separately.
    std::error_code ec;
    for (auto &e : fsys::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            files.push_back({fsys::relative(e.path(), dir).string(), read_text(e.path())});
    // Directory order is unspecified; sorting lets two snapshots be compared with ==.
    std::sort(files.begin(), files.end());
    return files;
}

// --- the choice ----------------------------------------------------------------------------------

// One choice in a child, so that its log lines can be read.
static ChildResult select_in_child(const std::string &baked, const std::string &portable, int *out)
{
    // The page is shared with the forked child, which stores its answer there. It is preset to 99,
    // which is no valid answer, so a child that ends before it stores one is noticed.
    int *answer = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *answer = 99;
    // An empty baked path is passed on as a null pointer, which stands for no build-time folder.
    ChildResult r = run_in_child([&] {
        *answer = fs_profile_select(baked.empty() ? nullptr : baked.c_str(), portable.c_str());
    });
    *out = *answer;
    munmap(answer, sizeof(int));
    return r;
}

TEST(FsProfileSelect, PathsThatNameTheSameFolder)
{
    const struct {
        const char *baked, *portable;
        // 1 takes the portable folder, 0 stays with the build-time one and -1 refuses to choose.
        int answer;
    } cases[] = {
        {"/x/profile", "/x/profile/", 1},
        {"/x/profile//", "/x/profile", 1},
        {"\\x\\profile", "/x/profile", 1},
        {"C:\\", "C:/", 1},
        {"/", "//", 1},
        {"C:/p/", "C:\\p", 1},
    };
    // Trailing and doubled slashes and backslashes do not make a path different. The "/" case also
    // fixes the order of the steps: both names hold data, which would give -1 if the contents were
    // looked at before the names were compared.
    for (const auto &c : cases)
        EXPECT_EQ(fs_profile_select(c.baked, c.portable), c.answer) << c.baked << " " << c.portable;
    // With either path null or empty there is nothing to switch between, and the answer is 0.
    EXPECT_EQ(fs_profile_select(nullptr, "/x"), 0);
    EXPECT_EQ(fs_profile_select("/x", nullptr), 0);
    EXPECT_EQ(fs_profile_select("", "/x"), 0);
    EXPECT_EQ(fs_profile_select("/x", ""), 0);
}

TEST(FsProfileSelect, WhatTheFoldersHoldDecides)
{
    // The kinds of thing that can stand at either path; MISSING creates nothing, and DATA is a
    // folder with one file in it.
    enum { MISSING, EMPTY, DATA, FILE, LINK };
    const struct {
        const char *what;
        int baked, portable;
        int answer;
        // A null line means that the choice must log nothing at all.
        const char *line; // with %B for the build-time and %P for the portable path
    } cases[] = {
        {"neither exists", MISSING, MISSING, 1, nullptr},
        {"only the portable folder", MISSING, EMPTY, 1, nullptr},
        {"only the portable folder, with data", MISSING, DATA, 1, nullptr},
        {"the portable path a file", MISSING, FILE, -1, nullptr},
        {"the portable path a link", MISSING, LINK, -1, nullptr},
        {"an empty build-time folder", EMPTY, MISSING, 1, nullptr},
        {"both empty", EMPTY, EMPTY, 1, nullptr},
        {"data only in the portable folder", EMPTY, DATA, 1, nullptr},
        {"an empty build-time folder, the portable path a file", EMPTY, FILE, 0,
         "profile: portable profile path %P is not a directory"},
        {"data beside a portable file", DATA, FILE, -1,
         "profile: portable profile path %P is not a directory"},
        {"data in both", DATA, DATA, -1,
         "profile: both %B and %P contain data; refusing to switch profiles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string baked = dir / "baked", portable = dir / "portable";
        // The link points to the test's own folder, which exists. The refusal therefore comes from
        // the path being a link, not from a dangling target.
        for (auto [kind, path] : {std::pair{c.baked, baked}, std::pair{c.portable, portable}}) {
            if (kind == EMPTY)
                fsys::create_directories(path);
            else if (kind == DATA)
                file_at(path + "/settings.dat");
            else if (kind == FILE)
                write_text(path, "x");
            else if (kind == LINK)
                fsys::create_directory_symlink(dir.path(), path);
        }
        auto before = tree_of(dir.path());
        int answer = 99;
        ChildResult r = select_in_child(baked, portable, &answer);
        EXPECT_EQ(answer, c.answer) << r.err;
        EXPECT_EQ(tree_of(dir.path()), before) << "neither folder changed";
        if (c.line) {
            std::string line = c.line;
            // %B is optional, but each line in the table has a %P: replacing at npos would throw.
            if (line.find("%B") != std::string::npos)
                line.replace(line.find("%B"), 2, baked);
            line.replace(line.find("%P"), 2, portable);
            EXPECT_TRUE(has(r.err, "[host] " + line + "\n")) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Data in both folders is normally refused with -1; the marker in the portable folder is what
// lifts that, provided it names this build-time folder.
TEST(FsProfileSelect, AMigratedFolderIsChosenAgainWithoutCopying)
{
    TempDir dir;
    std::string baked = dir / "baked", portable = dir / "portable";
    file_at(baked + "/save.dat", "old");
    file_at(portable + "/save.dat", "new");
    // The marker holds the build-time path as plain text, the same content that a migration
    // writes.
    write_text(portable + "/.zyq-profile-migrated-from", baked);
    int answer = 0;
    ChildResult r = select_in_child(baked, portable, &answer);
    EXPECT_EQ(answer, 1);
    // "old" here would mean that the build-time save had been copied over newer progress.
    EXPECT_EQ(read_text(portable + "/save.dat"), "new");
    // A marker of another folder counts as data.
    write_text(portable + "/.zyq-profile-migrated-from", baked + "/");
    r = select_in_child(baked, portable, &answer);
    // The marker is matched more strictly than the two paths are: a trailing slash, which the path
    // comparison ignores, is enough to make it a foreign one, and then both folders hold data.
    EXPECT_EQ(answer, -1);
}

TEST(FsProfileSelect, TheBuildTimeFolderMovesToAnEmptyOrMissingPortableFolder)
{
    for (bool portable_exists : {false, true}) {
        SCOPED_TRACE(portable_exists ? "an empty portable folder" : "no portable folder");
        TempDir dir;
        std::string baked = dir / "baked", portable = dir / "portable";
        // The three files hold 16, 3000 and 0 bytes, 3016 together, which the log line rounds to
        // 0.0 MiB. The empty blob still counts as a file.
        file_at(baked + "/account.uid", std::string(16, '\1'));
        file_at(baked + "/save/0123/progress.bin", std::string(3000, 'p'));
        file_at(baked + "/cache/3/blob", "");
        // tree_of does not show this empty folder, so the copy of it is checked on its own below.
        fsys::create_directories(baked + "/temp");
        if (portable_exists)
            fsys::create_directories(portable);
        auto baked_before = tree_of(baked);
        int answer = 0;
        ChildResult r = select_in_child(baked, portable, &answer);
        EXPECT_EQ(answer, 1) << r.err;
        EXPECT_EQ(tree_of(baked), baked_before) << "the build-time folder is never changed";
        auto copied = tree_of(portable);
        // The portable folder must equal the old one plus the marker. The list is sorted again
        // because tree_of returns its entries sorted and the marker's leading dot puts it first.
        auto want = baked_before;
        want.push_back({".zyq-profile-migrated-from", baked});
        std::sort(want.begin(), want.end());
        EXPECT_EQ(copied, want);
        EXPECT_TRUE(fsys::is_directory(portable + "/temp")) << "empty folders come along";
        EXPECT_TRUE(has(r.err, "[host] profile: migrated 3 files (0.0 MiB) from " + baked + " to " +
                                   portable + "\n"))
            << r.err;
        // The copy is built in a staging folder beside the two profiles. The marker's name does
        // not contain the searched text, and it lies a level deeper anyway.
        int left = 0;
        for (auto &e : fsys::directory_iterator(dir.path()))
            left += has(e.path().filename().string(), ".zyq-migrate-");
        EXPECT_EQ(left, 0) << "no staging folder stays";
        // The next start chooses the migrated folder again.
        r = select_in_child(baked, portable, &answer);
        EXPECT_EQ(answer, 1);
        // An empty log shows that the marker was recognised: a second migration would have logged
        // its files.
        EXPECT_EQ(r.err, "");
    }
}

// The two failures end differently. A link refuses the choice with -1, while an entry that fails
// during the copy gives 0, so the build-time profile stays in use.
TEST(FsProfileSelect, ATreeThatCannotBeCopiedSafelyIsNotMoved)
{
    const struct {
        const char *what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*make)(const std::string &baked);
        int answer;
        const char *line;
    } cases[] = {
        {"a link deep inside",
         [](const std::string &b) { fsys::create_symlink("/etc", b + "/save/deep/link"); }, -1,
         "profile: cannot safely copy links or unreadable entries from %B"},
        {"a pipe, which cannot be read as a file",
         [](const std::string &b) { mkfifo((b + "/save/deep/pipe").c_str(), 0644); }, 0,
         "profile: could not copy %B to %P; keeping the build-time profile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string baked = dir / "baked", portable = dir / "portable";
        // This also creates save/deep, where the link or the pipe is then put.
        file_at(baked + "/save/deep/a.bin");
        c.make(baked);
        int answer = 99;
        ChildResult r = select_in_child(baked, portable, &answer);
        EXPECT_EQ(answer, c.answer);
        std::string line = c.line;
        line.replace(line.find("%B"), 2, baked);
        if (line.find("%P") != std::string::npos)
            line.replace(line.find("%P"), 2, portable);
        EXPECT_TRUE(has(r.err, "[host] " + line + "\n")) << r.err;
        EXPECT_FALSE(fsys::exists(portable));
        std::vector<std::string> entries;
        for (auto &e : fsys::directory_iterator(dir.path()))
            entries.push_back(e.path().filename());
        // The exact list rules out a half-made portable folder as well as a staging folder under
        // any name.
        EXPECT_EQ(entries, std::vector<std::string>{"baked"}) << "the staging folder is removed";
    }
}

// --- the storage start ---------------------------------------------------------------------------

TEST(FsStorageThreads, TheStartLaysOutTheProfileAndEmptiesTheTemporaryFolder)
{
    TempDir root;
    file_at(root / "profile/temp/left.bin", "from the last run");
    ChildResult r = run_in_child([&] {
        fs_guest_folders(root.path());
        FsGuest g;
        // Mounting is the first use of the storage, and that use lays out the profile and clears
        // temp.
        EXPECT_EQ(g.result(fs_sym::MOUNT_TEMP, {g.text("temp")}), FS_R_OK);
        // The guest's get returns a failed result as text in angle brackets, so a missing file can
        // be compared like content.
        EXPECT_EQ(g.get("temp:/left.bin"), "<0x202>");
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string uid = read_text(root / "profile/account.uid");
    // An assertion, because the memcpy below reads all 16 bytes.
    ASSERT_EQ(uid.size(), 16u);
    uint64_t words[2];
    memcpy(words, uid.data(), 16);
    char user[40];
    // The save folder is named after the user id with its second word first. On a little-endian
    // host the id bytes 00 to 0f give 0f0e0d0c0b0a09080706050403020100: 32 digits, which fit user
    // with the ending zero.
    snprintf(user, sizeof user, "%016llx%016llx", (unsigned long long)words[1],
             (unsigned long long)words[0]);
    std::string save = root / ("profile/save/" + std::string(user));
    for (const char *sub : {"save-tx", "save-backup", "temp", "cache"})
        EXPECT_TRUE(fsys::is_directory(root / ("profile/" + std::string(sub)))) << sub;
    EXPECT_TRUE(fsys::is_directory(save));
    EXPECT_TRUE(fsys::is_empty(root / "profile/temp"));
    EXPECT_TRUE(has(r.err, "[host] host save recovery: nothing to recover\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[host] host save storage: " + save + "\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[host] fs mount temp: -> " + root / "profile/temp\n")) << r.err;
}

// Each case runs in a child because the refusal ends the process with status 70.
TEST(FsStorageThreads, TheProfileIsFixedOnceTheStorageStarted)
{
    const struct {
        const char *what;
        std::string path; // "" for NULL
        bool after_start;
        const char *fatal;
    } cases[] = {
        {"after the start", "/elsewhere", true, "fs_host_set_profile after the first storage use"},
        {"no path", "", false, "fs: profile path"},
        {"1024 characters", std::string(1024, 'p'), false, "fs: profile path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        ChildResult r = run_in_child([&] {
            fs_guest_folders(root.path());
            // The mount starts the storage, after which even a well-formed path must be refused.
            if (c.after_start) {
                FsGuest g;
                g.result(fs_sym::MOUNT_TEMP, {g.text("temp")});
            }
            fs_host_set_profile(c.path.empty() ? nullptr : c.path.c_str());
        });
        EXPECT_EQ(r.status, 70);
        EXPECT_TRUE(has(r.err, std::string("FATAL: ") + c.fatal + "\n")) << r.err;
    }
}

// Under the old truncation a long profile's working copy would have been cut to some other folder;
// every root of the layout fits its buffers whole.
TEST(FsStorageThreads, ALongProfileKeepsItsWholeFolders)
{
    TempDir root;
    std::string profile = root.path();
    // Folder names stay at 200 characters or fewer, below the usual limit of 255 for one name. The
    // slash is not counted in the remainder, so the path ends at 1000 or 1001 characters: from
    // 824, 176 letters and a slash make 1001.
    while (profile.size() < 1000)
        profile += "/" + std::string(std::min<size_t>(200, 1000 - profile.size()), 'd');
    ASSERT_LT(profile.size(), 1024u);
    fsys::create_directories(profile);
    ChildResult r = run_in_child([&] {
        rt_config_edit()->profile = profile.c_str();
        fs_host_set_profile(profile.c_str());
        FsGuest g;
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.put("save:/f", "data"), FS_R_OK);
        // Before the commit the data is read from the host side, which proves that the working
        // copy lies under the full path and not under a shortened one.
        EXPECT_EQ(read_text(profile + "/save-tx/work/f"), "data");
        EXPECT_EQ(g.commit(), FS_R_OK);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- tree operations -----------------------------------------------------------------------------

TEST(FsTree, ACopyLinksWhatEqualsTheBaseAndSkipsLinks)
{
    TempDir dir;
    file_at(dir / "base/same.bin", std::string(3000000, 's'));
    file_at(dir / "base/sub/same.txt", "inner");
    // Old and new bytes are both 9 long, so the size alone cannot tell them apart and the contents
    // have to be compared. longer.bin is the opposite case, where the base holds only a prefix.
    file_at(dir / "base/changed.bin", "old bytes");
    file_at(dir / "base/longer.bin", "abc");
    file_at(dir / "src/same.bin", std::string(3000000, 's'));
    file_at(dir / "src/sub/same.txt", "inner");
    file_at(dir / "src/changed.bin", "new bytes");
    file_at(dir / "src/longer.bin", "abcd");
    file_at(dir / "src/new.bin", "new");
    fsys::create_symlink("same.bin", dir / "src/link");
    // Both modes must give the same tree and the same counts.
    for (int durable : {0, 1}) {
        SCOPED_TRACE(durable ? "durable" : "plain");
        std::string dst = dir / ("dst" + std::to_string(durable));
        TreeCount count;
        ASSERT_EQ(copy_tree((dir / "src").c_str(), dst.c_str(), (dir / "base").c_str(), durable,
                            nullptr, &count),
                  0);
        // The five files are the two equal ones, the changed, the longer and the new one; the
        // symbolic link is not counted.
        EXPECT_EQ(count.files, 5);
        EXPECT_EQ(count.linked, 2);
        // Only copied bytes count: 9 for changed.bin, 4 for longer.bin and 3 for new.bin. The
        // 3000000 bytes of same.bin are linked and add nothing.
        EXPECT_EQ(count.bytes, 9u + 4u + 3u);
        // More than one rather than exactly two, because the second pass links the same base file
        // again.
        EXPECT_GT(plat_fs_links((dst + "/same.bin").c_str()), 1u);
        EXPECT_GT(plat_fs_links((dst + "/sub/same.txt").c_str()), 1u);
        // A file that differs gets its own data, so a later write to it cannot reach the base.
        EXPECT_EQ(plat_fs_links((dst + "/changed.bin").c_str()), 1u);
        EXPECT_EQ(read_text(dst + "/changed.bin"), "new bytes");
        EXPECT_EQ(plat_fs_kind((dst + "/link").c_str()), PLAT_FS_MISSING);
    }
    TreeCount count;
    // dst0 is left from the loop above, and a copy into an existing folder must fail instead of
    // merging with it.
    EXPECT_EQ(copy_tree((dir / "src").c_str(), (dir / "dst0").c_str(), nullptr, 0, nullptr, &count),
              -1)
        << "the target must be new";
    EXPECT_EQ(
        copy_tree((dir / "absent").c_str(), (dir / "dst9").c_str(), nullptr, 0, nullptr, &count),
        -1);
}

TEST(FsTree, RemovalNeverFollowsALinkAndMovesNeverReplace)
{
    TempDir dir;
    file_at(dir / "keep/precious.bin");
    file_at(dir / "gone/a/b/c.bin");
    // Removal has to delete this link itself and leave the folder it points to alone.
    fsys::create_directory_symlink(dir / "keep", dir / "gone/a/to-keep");
    EXPECT_EQ(remove_tree((dir / "gone").c_str()), 0);
    EXPECT_FALSE(fsys::exists(dir / "gone"));
    EXPECT_TRUE(fsys::exists(dir / "keep/precious.bin"));
    EXPECT_EQ(remove_tree((dir / "gone").c_str()), 0) << "a missing path is removed already";
    file_at(dir / "one/x");
    file_at(dir / "two/y");
    // The refused move must leave both folders as they were; the same source then moves to a free
    // name.
    EXPECT_EQ(move_dir((dir / "one").c_str(), (dir / "two").c_str(), 1), -1);
    EXPECT_TRUE(fsys::exists(dir / "one/x"));
    EXPECT_TRUE(fsys::exists(dir / "two/y"));
    EXPECT_EQ(move_dir((dir / "one").c_str(), (dir / "three").c_str(), 1), 0);
    EXPECT_TRUE(fsys::exists(dir / "three/x"));
}

} // namespace fs_profile_test
