// The nn::fs overrides as the game calls them, through the host-function window: path rules,
// files and their modes, directories, the save, read-only, temporary and cache mounts, add-on
// content with the prompts' and the mods' files, and the misuses that end the process.
//
// The overrides keep their tables for the process, so every case runs in a child with a profile
// of its own.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mods.h"
#include "core/prompts.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/romfs_image.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fsys = std::filesystem;

// Runs body in a child with the profile, RomFS and add-on content folders under a new folder.
static ChildResult in_profile(const std::function<void(FsGuest &, const TempDir &)> &body)
{
    // The folders are set up before the FsGuest is made. A failed ASSERT returns from body alone,
    // and the exit call after it still reports the failure to the parent. Cases that expect a
    // fatal error rely on never getting that far.
    return run_in_child([&] {
        TempDir root;
        fs_guest_folders(root.path());
        FsGuest g;
        body(g, root);
        exit_with_test_result();
    });
}

// A RomFS image of one file, for cases that mount the RomFS.
static void small_romfs(const TempDir &root)
{
    // Only the packed image matters to the mount; the src folder merely feeds romfs_pack. Any case
    // that mounts the RomFS has to call this first.
    fsys::create_directories(root / "src");
    fsys::create_directories(root / "romfs");
    write_text(root / "src/x.bin", "x");
    romfs_pack(root / "romfs/romfs.bin", root / "src");
}

// Host path of a file written through a save mount. Writes land in this working copy and reach the
// committed save only with a commit.
static std::string work(const TempDir &root, const std::string &rel)
{
    return root / ("profile/save-tx/work/" + rel);
}

TEST(FsHostPaths, HowAGuestPathResolves)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/dir")}), FS_R_OK);
        // The cases run in order on one save, and /dir exists beforehand because missing parents
        // are not created. Doubled and trailing slashes are dropped, while "." and ".." components
        // are refused, not resolved. A leading dot is fine, a trailing dot or space is not. Mount
        // names must match in full, so neither "sav" nor "saves" finds "save".
        const struct {
            // A std::string and not a pointer, because the overlong path is put together at run
            // time.
            std::string path;
            uint32_t result;
            const char *lands; // where the file is made, under the working copy
        } cases[] = {
            {"save:/plain.sav", FS_R_OK, "plain.sav"},
            {"save://probe.sav", FS_R_OK, "probe.sav"},
            {"save://dir//inner.bin", FS_R_OK, "dir/inner.bin"},
            {"save:/dir/trailing/", FS_R_OK, "dir/trailing"},
            {"save:/\xc3\xa9t\xc3\xa9", FS_R_OK, "\xc3\xa9t\xc3\xa9"},
            {"save:/.hidden", FS_R_OK, ".hidden"},
            {"save:/", FS_R_EXISTS, nullptr},
            {"save:/../x", FS_R_BAD_PATH, nullptr},
            {"save:/a/./b", FS_R_BAD_PATH, nullptr},
            {"save:/a\\b", FS_R_BAD_PATH, nullptr},
            {"save:/a:b", FS_R_BAD_PATH, nullptr},
            {"save:/a.", FS_R_BAD_PATH, nullptr},
            {"save:/a ", FS_R_BAD_PATH, nullptr},
            {"save:/a*b", FS_R_BAD_PATH, nullptr},
            {"save:/a?b", FS_R_BAD_PATH, nullptr},
            {"save:/a\"b", FS_R_BAD_PATH, nullptr},
            {"save:/a<b", FS_R_BAD_PATH, nullptr},
            {"save:/a|b", FS_R_BAD_PATH, nullptr},
            {"save:/a\x1f", FS_R_BAD_PATH, nullptr},
            {"save:x", FS_R_BAD_PATH, nullptr},
            {"save", FS_R_BAD_PATH, nullptr},
            {"save:/" + std::string(1100, 'n'), FS_R_BAD_PATH, nullptr},
            {"nomount:/x", FS_R_NOT_FOUND, nullptr},
            {"sav:/x", FS_R_NOT_FOUND, nullptr},
            {"saves:/x", FS_R_NOT_FOUND, nullptr},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(g.result(fs_sym::CREATE_FILE, {g.text(c.path), 0}), c.result) << c.path;
            // Checking the host file as well proves where the name ended up, which the result code
            // alone would not show.
            if (c.lands) {
                EXPECT_TRUE(fsys::is_regular_file(work(root, c.lands))) << c.path;
            }
        }
        EXPECT_EQ(g.result(fs_sym::CREATE_FILE, {0, 0}), FS_R_BAD_PATH) << "no path";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FsHostFiles, ModesSizesAndShortReads)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &) {
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        const std::string f = "save:/file.bin";
        uint64_t h = 0, h2 = 0;
        ASSERT_EQ(g.result(fs_sym::CREATE_FILE, {g.text(f), 0}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::CREATE_FILE, {g.text(f), 0}), FS_R_EXISTS);
        // The size is signed, so all bits set means -1 and is refused.
        EXPECT_EQ(g.result(fs_sym::CREATE_FILE, {g.text("save:/neg"), (uint64_t)-1}),
                  FS_R_BAD_ARGUMENT);
        // Bit 1 is read, 2 is write and 4 is append. Append without read or write (4) is refused,
        // as are no bits at all and unknown bits.
        for (int mode : {0, 4, 8, -1})
            EXPECT_EQ(g.open(f, mode, &h), FS_R_BAD_ARGUMENT) << mode;
        EXPECT_EQ(g.result(fs_sym::OPEN_FILE, {0, g.text(f), 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.open("save:/absent", 1, &h), FS_R_NOT_FOUND);
        EXPECT_EQ(g.open("save:/", 1, &h), FS_R_NOT_FOUND) << "a folder";

        ASSERT_EQ(g.open(f, 2, &h), FS_R_OK);
        // A file handle is 0x200000000 plus its slot number; directories use 0x300000000 and cache
        // lists 0x400000000 in the same way.
        EXPECT_EQ(h, 0x200000000u) << "the lowest slot";
        // The file is still empty, so writing 16 bytes would have to extend it, which a handle
        // opened with 2 may not do.
        EXPECT_EQ(g.write(h, 0, std::string(16, 'w')), FS_R_GROW) << "no append bit";
        std::string data;
        EXPECT_EQ(g.read(h, 0, 16, &data), FS_R_WRONG_MODE);
        g.close(h);
        ASSERT_EQ(g.open(f, 6, &h), FS_R_OK);
        std::string pattern(0x10000, 0);
        // 7 * i alone repeats every 256 bytes. Adding i >> 8 shifts each block by one (byte 0 is
        // 0, byte 256 is 1), so data misplaced by a multiple of 256 is noticed too.
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = (char)((7 * i + (i >> 8)) % 256);
        EXPECT_EQ(g.write(h, 0, pattern.substr(0, 0x8000)), FS_R_OK);
        // Starts exactly at the end left by the first half, so both writes grow the file and need
        // the append bit in mode 6.
        EXPECT_EQ(g.write(h, 0x8000, pattern.substr(0x8000), 1), FS_R_OK);
        EXPECT_EQ(g.write(h, 0, ""), FS_R_OK) << "nothing to write";
        EXPECT_EQ(g.result(fs_sym::WRITE_FILE, {h, (uint64_t)-1, g.alloc(1), 1, 0}),
                  FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::WRITE_FILE, {h, 0, 0, 1, 0}), FS_R_BAD_ARGUMENT);
        // Offset 1 plus INT64_MAX overflows a signed 64-bit end position. The request must be
        // refused before the one-byte buffer is read.
        EXPECT_EQ(g.result(fs_sym::WRITE_FILE, {h, 1, g.alloc(1), (uint64_t)INT64_MAX, 0}),
                  FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::FLUSH_FILE, {h}), FS_R_OK);
        g.close(h);

        ASSERT_EQ(g.open(f, 1, &h), FS_R_OK);
        uint64_t size = g.alloc(8);
        EXPECT_EQ(g.result(fs_sym::GET_FILE_SIZE, {size, h}), FS_R_OK);
        EXPECT_EQ(*g.at<int64_t>(size), 0x10000);
        EXPECT_EQ(g.result(fs_sym::GET_FILE_SIZE, {0, h}), FS_R_BAD_ARGUMENT);
        // Only 0x10000 - 0xFFF6 = 10 bytes remain, so a request for 100 succeeds with those 10.
        // The call reports the amount read instead of failing.
        EXPECT_EQ(g.read(h, 0xFFF6, 100, &data), FS_R_OK);
        EXPECT_EQ(data, pattern.substr(0xFFF6));
        EXPECT_EQ(g.read(h, 0x20000, 100, &data), FS_R_OK);
        EXPECT_EQ(data, "") << "past the end reads nothing";
        uint64_t buf = g.alloc(100), got = g.alloc(8), option = g.alloc(8);
        // This form has no place to report a short read, so a range that passes the end is an
        // error. 0xFF9C + 100 is exactly 0x10000, the last offset at which 100 bytes still fit.
        EXPECT_EQ(g.result(fs_sym::READ_FILE_EXACT, {h, 0xFFF6, buf, 100}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_FILE_EXACT, {h, 0xFF9C, buf, 100}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::READ_FILE_OPTION, {got, h, 16, buf, 32, option}), FS_R_OK);
        EXPECT_EQ(std::string(g.at<char>(buf), 32), pattern.substr(16, 32));
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {got, h, (uint64_t)-1, buf, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {0, h, 0, buf, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {got, h, 0, 0, 1}), FS_R_BAD_ARGUMENT);
        // The prefix marks a file handle, but the low part names slot 1024, where no file is open.
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {got, 0x200000400, 0, buf, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {got, 0x200000001, 0, buf, 1}), FS_R_BAD_ARGUMENT)
            << "a free slot";
        EXPECT_EQ(g.write(h, 0, "x"), FS_R_WRONG_MODE);
        EXPECT_EQ(g.result(fs_sym::SET_FILE_SIZE, {h, 5}), FS_R_WRONG_MODE);
        // Both handles refer to the same file, so cutting it to 100 bytes through h2 must show in
        // the size read through h, without reopening it.
        ASSERT_EQ(g.open(f, 3, &h2), FS_R_OK) << "a second handle on one file";
        EXPECT_EQ(g.result(fs_sym::SET_FILE_SIZE, {h2, (uint64_t)-1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::SET_FILE_SIZE, {h2, 100}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::GET_FILE_SIZE, {size, h}), FS_R_OK);
        EXPECT_EQ(*g.at<int64_t>(size), 100);
        EXPECT_EQ(g.result(fs_sym::FLUSH_FILE, {0x2000003FF}), FS_R_BAD_ARGUMENT);
        g.close(h2);
        g.close(h);
        // The second close of h is the point of the case: it ends the process with status 70, so
        // nothing may follow it in this body.
        g.close(h);
    });
    EXPECT_EQ(r.status, 70) << "closing a closed handle ends the process";
    EXPECT_TRUE(has(r.err, "FATAL: fs: close of invalid file handle 0x200000000\n")) << r.err;
    // The status is 70 whether or not an expectation failed before the fatal close, so failures
    // inside the child have to be looked for in its output.
    EXPECT_FALSE(has(r.out, "Failure")) << r.out;
}

TEST(FsHostFiles, CreateDeleteAndRenameOnOneMountOnly)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        ASSERT_EQ(g.put("save:/a.sav", "a"), FS_R_OK);
        ASSERT_EQ(g.put("save:/b.sav", "b"), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/dir")}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/dir")}), FS_R_EXISTS);
        EXPECT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/x/y")}), FS_R_NOT_FOUND)
            << "parents are not made";
        ASSERT_EQ(g.result(fs_sym::MOUNT_TEMP, {g.text("temp")}), FS_R_OK);
        // The order matters: the refused renames must leave a.sav where it is for the last one to
        // succeed. An existing target, file or folder, is never replaced. Two different mounts
        // give a bad path, whereas an unknown mount name is reported as not found.
        const struct {
            const char *from, *to;
            uint32_t result;
        } renames[] = {
            {"save:/a.sav", "save:/b.sav", FS_R_EXISTS},
            {"save:/a.sav", "save:/dir", FS_R_EXISTS},
            {"save:/a.sav", "temp:/a.sav", FS_R_BAD_PATH},
            {"save:/a.sav", "nomount:/a.sav", FS_R_NOT_FOUND},
            {"save:/absent", "save:/c.sav", FS_R_NOT_FOUND},
            {"save:/a.sav", "save:/dir/a.sav", FS_R_OK},
        };
        for (const auto &c : renames)
            EXPECT_EQ(g.result(fs_sym::RENAME_FILE, {g.text(c.from), g.text(c.to)}), c.result)
                << c.from << " -> " << c.to;
        EXPECT_EQ(g.get("save:/dir/a.sav"), "a");
        // Deleting a folder as a file is a bad argument and leaves the folder in place, as the
        // recursive delete further down needs it.
        EXPECT_EQ(g.result(fs_sym::DELETE_FILE, {g.text("save:/dir")}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::DELETE_FILE, {g.text("save:/b.sav")}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::DELETE_FILE, {g.text("save:/b.sav")}), FS_R_NOT_FOUND);
        EXPECT_EQ(g.result(fs_sym::DELETE_RECURSIVELY, {g.text("save:/b.sav")}), FS_R_NOT_FOUND)
            << "not a folder";
        // The folder still holds the renamed a.sav, so this also shows that contents are removed
        // along with it.
        EXPECT_EQ(g.result(fs_sym::DELETE_RECURSIVELY, {g.text("save:/dir")}), FS_R_OK);
        EXPECT_FALSE(fsys::exists(work(root, "dir")));
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FsHostDirectories, EntriesByModeAndTheGuestRecord)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &) {
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/dir")}), FS_R_OK);
        ASSERT_EQ(g.put("save:/probe.sav", std::string(0x10000, 'p')), FS_R_OK);
        // Room for eight guest records of 784 bytes: the name from 0, the type byte at 772, three
        // reserved bytes and the 64-bit size at 776.
        uint64_t h = g.alloc(8), count = g.alloc(8), entries = g.alloc(8 * 784);
        // The fill pattern makes any byte that the override leaves unwritten show up in the checks
        // for zero.
        memset(g.at<char>(entries), 0x55, 8 * 784);
        // Mode bit 1 asks for folders and bit 2 for files, so 3 lists both.
        ASSERT_EQ(g.result(fs_sym::OPEN_DIRECTORY, {h, g.text("save:/"), 3}), FS_R_OK);
        uint64_t dir = *g.at<uint64_t>(h);
        EXPECT_EQ(dir, 0x300000000u);
        ASSERT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, entries, dir, 8}), FS_R_OK);
        ASSERT_EQ(*g.at<int64_t>(count), 2);
        // The host gives no fixed order for a listing, so each record is judged by its name and
        // not by its position.
        for (int i = 0; i < 2; i++) {
            const uint8_t *e = g.at<uint8_t>(entries + 784 * i);
            std::string name = (const char *)e;
            int64_t size;
            memcpy(&size, e + 776, 8);
            EXPECT_EQ(e[772], name == "dir" ? 0 : 1) << name;
            EXPECT_EQ(size, name == "dir" ? 0 : 0x10000) << name;
            for (size_t b = name.size(); b < 772; b++)
                ASSERT_EQ(e[b], 0) << name << " byte " << b << ": the record is zeroed first";
            EXPECT_EQ(e[773] | e[774] | e[775], 0);
        }
        // A directory handle keeps its position between reads. Reaching the end is a success with
        // a count of 0, not an error.
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, entries, dir, 8}), FS_R_OK);
        EXPECT_EQ(*g.at<int64_t>(count), 0) << "the end of the listing";
        g.call(fs_sym::CLOSE_DIRECTORY, {dir});

        ASSERT_EQ(g.result(fs_sym::OPEN_DIRECTORY, {h, g.text("save:/"), 2}), FS_R_OK);
        // The handle is fetched again, as the one from the first listing has been closed.
        dir = *g.at<uint64_t>(h);
        EXPECT_EQ(g.result(fs_sym::DIRECTORY_COUNT, {count, dir}), FS_R_OK);
        EXPECT_EQ(*g.at<int64_t>(count), 2) << "the count ignores the mode";
        ASSERT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, entries, dir, 8}), FS_R_OK);
        ASSERT_EQ(*g.at<int64_t>(count), 1);
        EXPECT_STREQ(g.at<char>(entries), "probe.sav");
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, entries, dir, (uint64_t)-1}),
                  FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {0, entries, dir, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, 0, dir, 1}), FS_R_BAD_ARGUMENT);
        // A null buffer is accepted when zero entries are requested, since nothing would be stored
        // in it.
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, 0, dir, 0}), FS_R_OK);
        // dir + 1 has the right prefix but names a slot that was never opened.
        EXPECT_EQ(g.result(fs_sym::READ_DIRECTORY, {count, entries, dir + 1, 1}),
                  FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::DIRECTORY_COUNT, {count, dir + 1}), FS_R_BAD_ARGUMENT);
        g.call(fs_sym::CLOSE_DIRECTORY, {dir});

        for (int mode : {0, 4, -1})
            EXPECT_EQ(g.result(fs_sym::OPEN_DIRECTORY, {h, g.text("save:/"), (uint64_t)mode}),
                      FS_R_BAD_ARGUMENT)
                << mode;
        EXPECT_EQ(g.result(fs_sym::OPEN_DIRECTORY, {h, g.text("save:/probe.sav"), 3}),
                  FS_R_NOT_FOUND);
        EXPECT_EQ(g.result(fs_sym::OPEN_DIRECTORY, {h, g.text("save:/absent"), 3}), FS_R_NOT_FOUND);
        uint64_t type = g.alloc(4);
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("save:/dir")}), FS_R_OK);
        EXPECT_EQ(*g.at<uint32_t>(type), 0u);
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("save:/probe.sav")}), FS_R_OK);
        EXPECT_EQ(*g.at<uint32_t>(type), 1u);
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {0, g.text("save:/dir")}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("save:/no")}), FS_R_NOT_FOUND);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FsHostMountsThreads, SaveMountsOfOneUserAndTitle)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &) {
        rt_title_id_set(0x0100000000abc000);
        uint64_t other = g.uid();
        // Flips one bit to make a different user. The case relies on g.uid() handing out a
        // separate copy per call; otherwise the later calls meant for the right user would carry
        // the changed id too.
        g.at<uint8_t>(other)[0] ^= 1;
        EXPECT_EQ(g.result(fs_sym::MOUNT_SAVE, {g.text("save"), other}), FS_R_NO_SUCH_DATA);
        EXPECT_EQ(g.result(fs_sym::MOUNT_SAVE, {g.text("save"), 0}), FS_R_NO_SUCH_DATA);
        EXPECT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.mount_save(), FS_R_EXISTS);
        // Only the mount name must be unique. A second name for the same save is allowed, and both
        // see each other's files before any commit.
        EXPECT_EQ(g.mount_save("second"), FS_R_OK) << "one working copy under two names";
        EXPECT_EQ(g.put("save:/x", "one"), FS_R_OK);
        EXPECT_EQ(g.get("second:/x"), "one");
        // A name may be neither empty nor 32 characters long, and it may not contain the
        // characters that separate a mount from its path.
        for (const std::string &bad :
             std::vector<std::string>{"", std::string(32, 'n'), "a:b", "a/b"})
            EXPECT_EQ(g.mount_save(bad.c_str()), FS_R_BAD_ARGUMENT) << bad;
        // Arguments are the title and the user, and both must match: abd000 is a different title,
        // and other a different user.
        EXPECT_EQ(g.result(fs_sym::SAVE_EXISTS, {0x0100000000abc000, g.uid()}), 1u);
        EXPECT_EQ(g.result(fs_sym::SAVE_EXISTS, {0x0100000000abd000, g.uid()}), 0u);
        EXPECT_EQ(g.result(fs_sym::SAVE_EXISTS, {0x0100000000abc000, other}), 0u);
        EXPECT_EQ(g.result(fs_sym::SAVE_EXISTS_OWN, {g.uid()}), 1u);
        EXPECT_EQ(g.result(fs_sym::SAVE_EXISTS_OWN, {other}), 0u);
        EXPECT_EQ(g.result(fs_sym::ENSURE_SAVE, {g.uid()}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::ENSURE_SAVE, {other}), FS_R_NO_SUCH_DATA);
        EXPECT_EQ(g.result(fs_sym::MOUNT_SAVE_RO, {g.text("ro"), 0x0100000000abd000, g.uid()}),
                  FS_R_NO_SUCH_DATA);
        ASSERT_EQ(g.result(fs_sym::MOUNT_SAVE_RO, {g.text("ro"), 0x0100000000abc000, g.uid()}),
                  FS_R_OK);
        // FsGuest::get returns the result code as text when it cannot open the file, here 0x202,
        // not found.
        EXPECT_EQ(g.get("ro:/x"), "<0x202>") << "the committed save, not the working copy";
        EXPECT_EQ(g.commit(), FS_R_OK);
        // The read-only mount was made before the commit and still sees the new file, so it need
        // not be mounted again.
        EXPECT_EQ(g.get("ro:/x"), "one");
        uint64_t h = 0;
        EXPECT_EQ(g.open("ro:/x", 2, &h), FS_R_READ_ONLY);
        // The read-only check comes first: /x exists by now, yet creating it answers read-only and
        // not that it exists. The second argument is the size that CREATE_FILE takes.
        for (const char *sym : {fs_sym::CREATE_FILE, fs_sym::DELETE_FILE, fs_sym::CREATE_DIRECTORY,
                                fs_sym::DELETE_RECURSIVELY})
            EXPECT_EQ(g.result(sym, {g.text("ro:/x"), 0}), FS_R_READ_ONLY) << sym;
        EXPECT_EQ(g.result(fs_sym::RENAME_FILE, {g.text("ro:/x"), g.text("ro:/y")}),
                  FS_R_READ_ONLY);
        // Crossing from one mount to another is rejected as a bad path even when the target is
        // read-only, so the mounts are compared before the read-only rule applies.
        EXPECT_EQ(g.result(fs_sym::RENAME_FILE, {g.text("save:/x"), g.text("ro:/y")}),
                  FS_R_BAD_PATH);
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("nomount")}), FS_R_NOT_FOUND);
        EXPECT_EQ(g.result(fs_sym::COMMIT_SAVE, {g.text("ro")}), FS_R_OK)
            << "flushes, commits none";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FsHostMountsThreads, UnmountKeepsOpenHandlesAndRefusesUnknownNames)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        small_romfs(root);
        ASSERT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0}), FS_R_OK);
        // Names are shared by all kinds of mounts, so temporary storage cannot take one that the
        // RomFS already holds.
        EXPECT_EQ(g.result(fs_sym::MOUNT_TEMP, {g.text("rom")}), FS_R_EXISTS)
            << "the RomFS holds that name";
        ASSERT_EQ(g.result(fs_sym::MOUNT_TEMP, {g.text("temp")}), FS_R_OK);
        ASSERT_EQ(g.put("temp:/t.bin", "temporary"), FS_R_OK);
        EXPECT_FALSE(fs_save_busy()) << "temporary storage is no save data";
        uint64_t h = 0;
        ASSERT_EQ(g.open("temp:/t.bin", 1, &h), FS_R_OK);
        // Unmounting removes the name, so new opens fail, but h stays readable until it is closed:
        // the read below still returns the 9 bytes of "temporary".
        g.call(fs_sym::UNMOUNT, {g.text("temp")});
        EXPECT_EQ(g.get("temp:/t.bin"), "<0x202>");
        std::string data;
        EXPECT_EQ(g.read(h, 0, 100, &data), FS_R_OK);
        EXPECT_EQ(data, "temporary");
        g.close(h);
        g.call(fs_sym::UNMOUNT, {g.text("rom")});
        // Getting the first argument back shows that the override leaves the register untouched.
        EXPECT_EQ(g.call(fs_sym::SET_PRIORITY, {77}), 77u) << "x0 is left alone";
        EXPECT_EQ(g.call(fs_sym::SET_ALLOCATOR, {78, 79}), 78u);
        // Ends the process, so this has to be the last call. The child's output is searched for
        // failures below, as the status cannot show them.
        g.call(fs_sym::UNMOUNT, {g.text("never")});
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(has(r.err, "[host] fs unmount temp\n")) << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: fs: unmount of unknown mount never\n")) << r.err;
    EXPECT_FALSE(has(r.out, "Failure")) << r.out;
}

TEST(FsHostMountsThreads, MisusesThatEndTheProcess)
{
    const struct {
        const char *what;
        // A plain function pointer suffices because the lambdas capture nothing; whatever a case
        // needs it sets up through g.
        void (*call)(FsGuest &g);
        std::string fatal;
    } cases[] = {
        {"unmount of no name", [](FsGuest &g) { g.call(fs_sym::UNMOUNT, {0}); },
         "fs: unmount of unknown mount (null)"},
        {"close of a directory never opened",
         [](FsGuest &g) { g.call(fs_sym::CLOSE_DIRECTORY, {0x300000005}); },
         "fs: close of invalid directory handle 0x300000005"},
        {"close of a host address as a file",
         [](FsGuest &g) { g.call(fs_sym::CLOSE_FILE, {0x1234}); },
         "fs: close of invalid file handle 0x1234"},
        {"a directory of the RomFS",
         [](FsGuest &g) {
             g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0});
             // The RomFS must be mounted first, or the path would fail on its mount name and never
             // reach the unsupported operation.
             g.call(fs_sym::OPEN_DIRECTORY, {g.alloc(8), g.text("rom:/x"), 3});
         },
         "fs: OpenDirectory on the RomFS (rom:/x) is not implemented"},
        {"a cache list handle taken from a host address",
         [](FsGuest &g) {
             uint64_t list = g.alloc(8);
             g.result(fs_sym::OPEN_CACHE_LIST, {list});
             // Passes the address at which the handle was stored instead of the handle itself.
             // Such a value lacks the 0x400000000 prefix of a list handle.
             g.call(fs_sym::CLOSE_CACHE_LIST, {list});
         },
         // The list is the arena's first allocation.
         "fs: close of invalid cache storage list handle " + hex(GUEST_ARENA) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A child per case, since each one ends its process. Nothing may allocate guest memory
        // before c.call, or the address expected by the last case would change.
        ChildResult r = in_profile([&c](FsGuest &g, const TempDir &root) {
            small_romfs(root);
            c.call(g);
        });
        // If the misuse were let through, the child would go on to exit_with_test_result and end
        // without the fatal status.
        EXPECT_EQ(r.status, 70);
        EXPECT_TRUE(has(r.err, "FATAL: " + c.fatal)) << r.err;
    }
}

// --- cache storage -------------------------------------------------------------------------------

TEST(FsHostCache, StoragesByIndexAndTheirListBySlot)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        // Mounting does not create a storage; index 3 has to be created first.
        EXPECT_EQ(g.result(fs_sym::MOUNT_CACHE, {g.text("cache"), 3}), FS_R_NO_SUCH_DATA);
        EXPECT_EQ(g.result(fs_sym::CREATE_CACHE, {3, 0x100000, 0x100000}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::CREATE_CACHE, {3, 0x100000, 0x100000}), FS_R_EXISTS);
        // The index and the two sizes are signed, and each is tried as -1 in turn while the others
        // are valid.
        for (auto bad : {std::initializer_list<uint64_t>{(uint64_t)-1, 0, 0},
                         {4, (uint64_t)-1, 0},
                         {4, 0, (uint64_t)-1}})
            EXPECT_EQ(g.result(fs_sym::CREATE_CACHE, bad), FS_R_BAD_ARGUMENT);
        // Zero sizes are accepted. The second storage gives the list more than one entry, so it
        // can be read in parts.
        ASSERT_EQ(g.result(fs_sym::CREATE_CACHE, {12, 0, 0}), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::MOUNT_CACHE, {g.text("cache"), 3}), FS_R_OK);
        EXPECT_EQ(g.put("cache:/blob", "cached"), FS_R_OK);
        EXPECT_EQ(read_text(root / "profile/cache/3/blob"), "cached");
        // None of these may be listed: the last name is all digits but exceeds a 32-bit index. The
        // entry 7 below has a valid name but is a file.
        for (const char *odd : {"x", "-1", "12a", "99999999999"})
            fsys::create_directories(root / ("profile/cache/" + std::string(odd)));
        write_text(root / "profile/cache/7", "a file");
        uint64_t list = g.alloc(8), count = g.alloc(4), infos = g.alloc(8 * 32);
        ASSERT_EQ(g.result(fs_sym::OPEN_CACHE_LIST, {list}), FS_R_OK);
        uint64_t handle = *g.at<uint64_t>(list);
        EXPECT_EQ(handle, 0x400000000u) << "a slot of the list table";
        memset(g.at<char>(infos), 0x55, 8 * 32);
        // Asks for one of the two storages, and the next read asks for eight and gets the
        // remaining one, so the list keeps its position between reads.
        ASSERT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, handle, 1}), FS_R_OK);
        ASSERT_EQ(*g.at<int32_t>(count), 1);
        ASSERT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos + 32, handle, 8}), FS_R_OK);
        ASSERT_EQ(*g.at<int32_t>(count), 1);
        // Collected in a set because the folders can come in either order.
        std::set<int32_t> seen = {*g.at<int32_t>(infos), *g.at<int32_t>(infos + 32)};
        EXPECT_EQ(seen, (std::set<int32_t>{3, 12})) << "only folders with decimal names";
        // A record is 32 bytes with the index in the first four. The rest was filled with 0x55 and
        // must have been cleared.
        for (int b = 4; b < 32; b++)
            ASSERT_EQ(g.at<uint8_t>(infos)[b], 0) << "reserved bytes are zero";
        ASSERT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, handle, 8}), FS_R_OK);
        EXPECT_EQ(*g.at<int32_t>(count), 0);
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, handle, (uint64_t)-1}),
                  FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {0, infos, handle, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, 0, handle, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, list, 1}), FS_R_BAD_ARGUMENT)
            << "a guest address is no list";
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, handle + 1, 1}),
                  FS_R_BAD_ARGUMENT)
            << "a slot not in use";
        g.call(fs_sym::CLOSE_CACHE_LIST, {handle});
        // Closing frees the slot, so the old handle is refused like one that was never opened.
        EXPECT_EQ(g.result(fs_sym::READ_CACHE_LIST, {count, infos, handle, 1}), FS_R_BAD_ARGUMENT);
        EXPECT_EQ(g.result(fs_sym::OPEN_CACHE_LIST, {0}), FS_R_BAD_ARGUMENT);
        // The storage is unmounted before its folder is deleted from the profile.
        g.call(fs_sym::UNMOUNT, {g.text("cache")});
        EXPECT_EQ(g.result(fs_sym::DELETE_CACHE, {3}), FS_R_OK);
        EXPECT_FALSE(fsys::exists(root / "profile/cache/3"));
        EXPECT_EQ(g.result(fs_sym::DELETE_CACHE, {3}), FS_R_OK) << "already gone";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- add-on content ------------------------------------------------------------------------------

TEST(FsHostAoc, WhichPacksAreListedAndWhenThePortsPackIsOffered)
{
    // Pack 98 appears without a folder when the prompts folder exists, as with {5} giving {5, 98}.
    // Pack 1 being present suppresses this: {1, 5} stays as it is. A real folder 98 is listed as
    // an ordinary pack.
    const struct {
        std::vector<int> folders;
        bool prompts;
        std::vector<int> listed;
    } cases[] = {
        {{}, false, {}},        {{}, true, {98}},   {{5}, true, {5, 98}},        {{5}, false, {5}},
        {{1, 5}, true, {1, 5}}, {{98}, true, {98}}, {{3, 200}, false, {3, 200}},
    };
    for (const auto &c : cases) {
        ChildResult r = in_profile([&c](FsGuest &g, const TempDir &root) {
            for (int i : c.folders)
                fsys::create_directories(root / ("aoc/" + std::to_string(i)));
            fsys::create_directories(root / "romfs");
            std::string prompts = root / "prompts";
            if (c.prompts)
                fsys::create_directories(prompts);
            // Set even when the folder was not made, so that the cases without prompts look at
            // this missing path.
            prompts_test_dir(prompts.c_str());
            int32_t out[8] = {};
            int n = fs_aoc_list(out, 0, 8);
            EXPECT_EQ(std::vector<int>(out, out + n), c.listed);
            // With no buffer and a limit of 0 the call returns the total, while with a limit above
            // 0 it returns the number of entries written.
            EXPECT_EQ(fs_aoc_list(nullptr, 0, 0), (int)c.listed.size());
            if (c.listed.size() > 1) {
                // The second argument skips entries: from {5, 98}, offset 1 leaves one entry, and
                // 98 comes first in the buffer.
                EXPECT_EQ(fs_aoc_list(out, 1, 8), (int)c.listed.size() - 1);
                EXPECT_EQ(out[0], c.listed[1]);
                EXPECT_EQ(fs_aoc_list(out, 0, 1), 1);
            }
            // The port's own pack is the one offered if 98 is listed without a folder behind it.
            // Testing the last entry works because lists are ascending and no case with prompts
            // has a pack above 98.
            bool port = !c.listed.empty() && c.listed.back() == 98 &&
                        std::find(c.folders.begin(), c.folders.end(), 98) == c.folders.end();
            EXPECT_EQ(fs_aoc_port_pack() != 0, port);
            // Pack 98 can be mounted exactly when it is listed, so a game that mounts what it was
            // shown never fails here.
            EXPECT_EQ(g.result(fs_sym::MOUNT_AOC, {g.text("aoc"), 98, 0, 0}),
                      c.listed.empty() || c.listed.back() != 98 ? FS_R_NO_SUCH_DATA : FS_R_OK);
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// The title id of add-on content pack n as a mod's folder names it.
static std::string aoc_title(int n)
{
    // Sixteen upper-case digits and the terminator. For title 0x0100000000abc000, pack 5 becomes
    // 0100000000ABD005.
    char id[17];
    snprintf(id, sizeof id, "%016llX", (unsigned long long)(rt_title_id() + 0x1000 + n));
    return id;
}

TEST(FsHostAoc, PacksAreReadOnlyAndServeThePromptsAndTheModsFiles)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        fsys::create_directories(root / "aoc/5/data");
        fsys::create_directories(root / "romfs");
        write_text(root / "aoc/5/data/own.bin", "from the pack");
        fsys::create_directories(root / "prompts/menu/image");
        write_text(root / "prompts/menu/image/button.vrell", "the prompts' layout");
        write_text(root / "prompts/menu/image/icons.bin", "the prompts' icons");
        // Mods bring a pack's files in a folder named by the pack's title id.
        const std::string pack5 = "mods/extra/" + aoc_title(5) + "/romfs";
        // Pack 7 has no folder under aoc, only this mod. Its icons.bin is still used further down,
        // where the port's pack asks the mods of other packs for a prompt file.
        const std::string pack7 = "mods/icons/contents/" + aoc_title(7) + "/romfs";
        fsys::create_directories(root / (pack5 + "/data/extra"));
        write_text(root / (pack5 + "/data/own.bin"), "from a mod");
        fsys::create_directories(root / (pack7 + "/menu/image"));
        write_text(root / (pack7 + "/menu/image/icons.bin"), "a mod's icons");
        prompts_test_dir((root / "prompts").c_str());
        mods_test_dir((root / "mods").c_str());

        uint64_t size = g.alloc(8);
        EXPECT_EQ(g.result(fs_sym::QUERY_AOC_CACHE, {size, 5}), FS_R_OK);
        EXPECT_EQ(*g.at<uint64_t>(size), 4096u);
        EXPECT_EQ(g.result(fs_sym::QUERY_AOC_CACHE, {0, 5}), FS_R_BAD_ARGUMENT);
        // Pack 0 is no valid number, 6 has no folder, and 256 and -1 lie outside the range; the
        // game gets the same answer for all four.
        for (uint64_t bad : {(uint64_t)0, (uint64_t)6, (uint64_t)256, (uint64_t)-1})
            EXPECT_EQ(g.result(fs_sym::MOUNT_AOC, {g.text("bad"), bad, 0, 0}), FS_R_NO_SUCH_DATA)
                << bad;
        ASSERT_EQ(g.result(fs_sym::MOUNT_AOC, {g.text("pack"), 5, 0, 0}), FS_R_OK);
        EXPECT_EQ(g.get("pack:/data/own.bin"), "from a mod") << "a mod's file wins";
        uint64_t type = g.alloc(4), h = 0;
        // This folder exists in the mod alone and not in the pack, so lookups of entries have to
        // consult the mods as well as opens.
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("pack:/data/extra")}), FS_R_OK);
        EXPECT_EQ(*g.at<uint32_t>(type), 0u) << "a mod's folder";
        EXPECT_EQ(g.open("pack:/data/own.bin", 2, &h), FS_R_READ_ONLY);
        // It can be seen as an entry but not opened as a file.
        EXPECT_EQ(g.open("pack:/data/extra", 1, &h), FS_R_NOT_FOUND);
        EXPECT_EQ(g.result(fs_sym::CREATE_FILE, {g.text("pack:/new"), 0}), FS_R_READ_ONLY);

        ASSERT_EQ(g.result(fs_sym::MOUNT_AOC, {g.text("port"), 98, 0, 0}), FS_R_OK)
            << "offered beside pack 5 with no folder of its own";
        // No mod supplies this file, so it comes from the prompts folder.
        EXPECT_EQ(g.get("port:/menu/image/button.vrell"), "the prompts' layout");
        EXPECT_EQ(g.get("port:/menu/image/icons.bin"), "a mod's icons")
            << "the first pack whose mod supplies a prompt file";
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("port:/menu/image/button.vrell")}),
                  FS_R_OK);
        EXPECT_EQ(*g.at<uint32_t>(type), 1u);
        // Files that the prompts folder does not have are absent from the port's pack, which
        // answers not found instead of falling back to another pack.
        EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text("port:/key.bin")}),
                  FS_R_NOT_FOUND);
        EXPECT_EQ(g.open("port:/kmet/common.kmet", 1, &h), FS_R_NOT_FOUND);
        EXPECT_EQ(g.open("port:/menu/image/button.vrell", 2, &h), FS_R_READ_ONLY);
        // Resolved, this would be the button file served above. The path is refused for its ".."
        // component before any lookup, just as on a save mount.
        EXPECT_EQ(g.get("port:/menu/../menu/image/button.vrell"), "<0x2ee602>");
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A pack folder whose path cannot be built whole is not mounted as some other folder.
TEST(FsHostAoc, APackFolderThatDoesNotFitIsNotMounted)
{
    ChildResult r = in_profile([](FsGuest &g, const TempDir &root) {
        // Static so that the characters behind c_str() outlive this body, and not changed again
        // after the pointer is handed over.
        static std::string romfs;
        romfs = root.path() + "/" + std::string(200, 'r');
        // Builds the length from components of 200 characters, because a single name is limited to
        // 255 bytes on common file systems. The path ends up at least 1090 characters long.
        while (romfs.size() < 1090)
            romfs += "/" + std::string(200, 'r');
        rt_config_edit()->romfs = romfs.c_str();
        // Pack 100 shows the danger of a shortened path: without its last digit it would name pack
        // 10.
        EXPECT_EQ(g.result(fs_sym::MOUNT_AOC, {g.text("pack"), 100, 0, 0}), FS_R_NO_SUCH_DATA);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The result is the same as for a pack that is not there, so the log line is what tells this
    // refusal apart.
    EXPECT_TRUE(
        has(r.err, "[host] fs: the folder of add-on content pack 100 does not fit a path\n"))
        << r.err;
}
