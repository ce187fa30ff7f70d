// The RomFS layer: images made by the packer read back file by file, the path rule, lookups of
// files and folders, reads at and past the end, read-only opens, the mounts, images it refuses
// with the reason, and the files mods lay over the image.
//
// The layer reads its image once per process, so every case that reads one runs in a child.
#include <filesystem>
#include <stdint.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/mods.h"
#include "core/romfs.h"
#include "runtime/host.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/romfs_image.h"
#include "tests/support/temp_dir.h"

namespace fsys = std::filesystem;

// Builds small RomFS images and checks how the layer packs, indexes, mounts, reads and refuses
// them. One list of files serves as both the packer's input and the expected result, while
// malformed images are assembled byte by byte with a known layout. A case first sets the
// configured folder and registers its mods, then starts the layer through fs_init or a guest call,
// so that order must be kept. Checks inside a child reach the parent as an exit status and
// captured error text, which is why the parent tests both.
static std::string random_bytes(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// The fixture's files, by their path in the image, in byte order.
static const std::vector<std::pair<std::string, std::string>> &fixture_files()
{
    // Index i here is also the expected entry index in the packed image, so a new file must be
    // inserted at its byte-order place. The list covers nested folders, a file of zero bytes, a
    // name outside ASCII and a file much larger than the rest.
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"a/b.bin", random_bytes(1000, 1)},
        {"a/deep/c.bin", random_bytes(300, 2)},
        {"empty.bin", ""},
        {"top.txt", "hi\n"},
        {"z/\xc3\xa9t\xc3\xa9.bin", random_bytes(70000, 3)},
    };
    return files;
}

// Packs the fixture into root/romfs/romfs.bin and points the process's RomFS folder there.
static void fixture_image(const TempDir &root)
{
    for (const auto &[path, data] : fixture_files()) {
        // The parent folders have to exist before the write; for a/deep/c.bin this makes
        // src/a/deep.
        fsys::create_directories(fsys::path(root / ("src/" + path)).parent_path());
        write_text(root / ("src/" + path), data);
    }
    fsys::create_directories(root / "romfs");
    romfs_pack(root / "romfs/romfs.bin", root / "src");
    // The configuration stores a bare char pointer, so the string behind it must outlive this
    // function. A local string would leave the pointer dangling before the layer reads it.
    static std::string romfs;
    romfs = root / "romfs";
    rt_config_edit()->romfs = romfs.c_str();
}

TEST(RomfsImage, ThePackedFolderReadsBackInPathOrder)
{
    ChildResult r = run_in_child([] {
        TempDir root;
        fixture_image(root);
        ASSERT_EQ(fs_init(), 1);
        const auto &files = fixture_files();
        ASSERT_EQ(romfs_file_count(), files.size());
        std::string image = read_text(root / "romfs/romfs.bin");
        EXPECT_EQ(image.substr(0, 8), "ZYQROMFS");
        // Each entry's offset and size are used to cut the bytes straight out of the image file,
        // which checks the index against the raw file without going through the layer's own reads.
        for (uint64_t i = 0; i < files.size(); i++) {
            uint64_t offset = 0, size = 0;
            const char *name = romfs_entry(i, &offset, &size);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name, files[i].first);
            EXPECT_EQ(offset % 16, 0u) << name;
            EXPECT_EQ(image.substr(offset, size), files[i].second) << name;
        }
        uint64_t offset, size;
        // The valid indexes are 0 to count - 1; an index equal to the count gives a null name.
        EXPECT_EQ(romfs_entry(files.size(), &offset, &size), nullptr);
        EXPECT_EQ(romfs_overlay_count(), 0u);
        EXPECT_EQ(std::string(romfs_image_path()), root / "romfs/romfs.bin");
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(RomfsImage, LookupsReadsAndOpensThroughTheMount)
{
    ChildResult r = run_in_child([] {
        TempDir root;
        fixture_image(root);
        FsGuest g;
        // Ownership depends on the mount, not on the image being configured: the same path is
        // owned once MOUNT_ROM has succeeded below.
        EXPECT_FALSE(romfs_owns("rom:/a/b.bin")) << "nothing is mounted yet";
        g.call(fs_sym::INITIALIZE);
        uint64_t cache = g.alloc(8);
        EXPECT_EQ(g.result(fs_sym::QUERY_ROM_CACHE, {cache}), FS_R_OK);
        EXPECT_EQ(*g.at<uint64_t>(cache), 4096u);
        EXPECT_EQ(g.result(fs_sym::QUERY_ROM_CACHE, {0}), FS_R_BAD_ARGUMENT);
        // A mount name has to be a plain single component, so separators, a colon, dot names and
        // the empty name are turned down before the valid mount is tried.
        for (const char *bad : {"../x", "", "a:b", "a/b", "."})
            EXPECT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text(bad), 0, 0}), FS_R_OUT_OF_RANGE) << bad;
        EXPECT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0}), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0}), FS_R_OK) << "again";
        EXPECT_TRUE(romfs_owns("rom:/a/b.bin"));
        // The bare mount name with its colon counts as owned although it names no entry. The match
        // covers the whole name, so "ro" is not taken for "rom".
        EXPECT_TRUE(romfs_owns("rom:"));
        EXPECT_FALSE(romfs_owns("ro:/a"));

        // Type 0 is a folder and 1 a file; 9 is the value put in the output beforehand, so
        // expecting 9 shows that a failed lookup leaves it alone. "rom:/a/b" fails although
        // a/b.bin starts with it, since components match whole, and "rom:/a/../top.txt" fails
        // because ".." is not resolved.
        const struct {
            const char *path;
            uint32_t result, type;
        } types[] = {
            {"rom:/a", FS_R_OK, 0},
            {"rom://a/deep", FS_R_OK, 0},
            {"rom:/a/b.bin", FS_R_OK, 1},
            {"rom:/empty.bin", FS_R_OK, 1},
            {"rom:/a/b", FS_R_NOT_FOUND, 9},
            {"rom:/a/b.bin/x", FS_R_NOT_FOUND, 9},
            {"rom:/absent", FS_R_NOT_FOUND, 9},
            {"rom:/a/../top.txt", FS_R_NOT_FOUND, 9},
        };
        for (const auto &t : types) {
            // Four little-endian bytes that read back as 9, written afresh for each path so that
            // one lookup's answer cannot pass for the next one's.
            uint64_t out = g.bytes("\x09\0\0\0", 4);
            EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {out, g.text(t.path)}), t.result) << t.path;
            EXPECT_EQ(*g.at<uint32_t>(out), t.type) << t.path;
        }

        for (const auto &[path, data] : fixture_files())
            EXPECT_EQ(g.get("rom:/" + path), data) << path;
        uint64_t h = 0;
        ASSERT_EQ(g.open("rom:/a/b.bin", 1, &h), FS_R_OK);
        EXPECT_TRUE(romfs_handle(h));
        EXPECT_FALSE(h >= 0x200000000 && h < 0x200000400) << "outside the host file handles";
        std::string part;
        // The file has 1000 bytes, so a read of 100 at 990 succeeds with the 10 that are left. An
        // offset equal to the size still succeeds with nothing, and one past it, 1001, is an
        // error.
        EXPECT_EQ(g.read(h, 990, 100, &part), FS_R_OK);
        EXPECT_EQ(part, fixture_files()[0].second.substr(990));
        EXPECT_EQ(g.read(h, 1000, 1, &part), FS_R_OK);
        EXPECT_EQ(part, "") << "a read at the end reads nothing";
        EXPECT_EQ(g.read(h, 1001, 1, &part), FS_R_OUT_OF_RANGE);
        uint64_t buf = g.alloc(16);
        // Unlike the plain read, the exact read reports no count, so a short result has to be an
        // error: 996 + 8 is 1004, past the 1000 bytes.
        EXPECT_EQ(g.result(fs_sym::READ_FILE_EXACT, {h, 996, buf, 8}), FS_R_BAD_ARGUMENT)
            << "four bytes where eight were asked";
        // An offset of all one bits is -1 when taken as signed, and it gets a different error from
        // a merely too large offset such as 1001.
        EXPECT_EQ(g.result(fs_sym::READ_FILE, {g.alloc(8), h, (uint64_t)-1, buf, 1}),
                  FS_R_BAD_ARGUMENT);
        g.close(h);
        EXPECT_FALSE(romfs_handle(h));

        // Each of these modes has bit 2 or bit 4 set, and mode 3 shows that adding the read bit 1
        // does not help. Mode 0, with no bit set, is a bad argument instead.
        for (int mode : {2, 3, 4, 6})
            EXPECT_EQ(g.open("rom:/a/b.bin", mode, &h), FS_R_READ_ONLY) << mode;
        EXPECT_EQ(g.open("rom:/absent", 2, &h), FS_R_READ_ONLY) << "refused before the lookup";
        EXPECT_EQ(g.open("rom:/a/b.bin", 0, &h), FS_R_BAD_ARGUMENT);
        // GET_ENTRY_TYPE finds this same path as a folder, but opening it as a file reports it as
        // not found.
        EXPECT_EQ(g.open("rom:/a", 1, &h), FS_R_NOT_FOUND) << "a folder";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(RomfsImage, ClosingAHandleTwiceEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        TempDir root;
        fixture_image(root);
        FsGuest g;
        g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0});
        uint64_t h = 0;
        g.open("rom:/top.txt", 1, &h);
        g.close(h);
        // The second close is expected to end the child with status 70, so no test result is
        // reported after it. The number in the expected message is the handle of the first file
        // opened in this process; opening another file earlier could change it.
        g.close(h);
    });
    EXPECT_EQ(r.status, 70);
    EXPECT_NE(r.err.find("FATAL: fs: close of invalid file handle 0x100000000\n"),
              std::string::npos)
        << r.err;
}

// --- images it refuses ---------------------------------------------------------------------------

// An image written by hand, for images the packer would never make: rows in the order given,
// each file's bytes at a 16-byte boundary.
static std::string hand_image(const std::vector<std::pair<std::string, std::string>> &files)
{
    // The layout is a 32-byte header, the file bytes, the rows of 24 bytes each, then the names.
    // Rows and names are gathered apart because their place is known once all file bytes are in.
    std::string data(32, 0), rows, names;
    for (const auto &[path, bytes] : files) {
        // Rounds the end up to the next multiple of 16 and fills the gap with zeros: after a
        // 3-byte file at 32 the size is 35, and (35 + 15) & ~15 gives 48 for the next file.
        data.resize((data.size() + 15) & ~(size_t)15, 0);
        uint64_t row[2] = {data.size(), bytes.size()};
        // Names are stored back to back with no terminator, so a row keeps a start and a length:
        // "a/b" and "c" become "a/bc" with the pairs (0, 3) and (3, 1).
        uint32_t name[2] = {(uint32_t)names.size(), (uint32_t)path.size()};
        rows.append((const char *)row, sizeof row).append((const char *)name, sizeof name);
        data += bytes;
        names += path;
    }
    // The index starts right after the last file's bytes with no padding, and the header is filled
    // in last because it needs this offset.
    uint64_t index = data.size(), names_size = names.size();
    uint32_t version = 1, count = (uint32_t)files.size();
    data.replace(0, 8, "ZYQROMFS");
    memcpy(&data[8], &version, 4);
    memcpy(&data[12], &count, 4);
    memcpy(&data[16], &index, 8);
    memcpy(&data[24], &names_size, 8);
    return data + rows + names;
}

// Takes the image by value, so the caller's good image stays unchanged for the next case. The
// first width bytes of value are copied, which on a little-endian host are its low ones.
static std::string patched(std::string image, size_t at, uint64_t value, size_t width)
{
    memcpy(&image[at], &value, width);
    return image;
}

TEST(RomfsImage, ImagesThatCannotBeTrustedAreRefusedWithTheReason)
{
    const std::string good = hand_image({{"a/b", "xyz"}, {"c", "1"}});
    // Counts back from the end over two 24-byte rows and 4 bytes of names: the good image has 101
    // bytes, so the index is at 49. In the first row, index + 8 is the file size and index + 16
    // the start of the name.
    const uint64_t index = good.size() - 2 * 24 - 4;
    // A null reason means the image must be accepted. That first case shows the hand-made layout
    // itself is valid, so the later refusals come from the one thing each changes. In the last
    // case "a!" sorts between "a" and "a/b" because '!' is below '/', so comparing neighbouring
    // rows alone would not notice that "a" is both a file and a folder.
    const struct {
        const char *what;
        std::string image;
        const char *reason;
    } cases[] = {
        {"the good one", good, nullptr},
        {"too short", good.substr(0, 31), "shorter than its header"},
        {"magic", "ZYQROMFX" + good.substr(8), "no \"ZYQROMFS\" magic"},
        {"version", patched(good, 8, 2, 4), "an unknown version"},
        {"index past the end", patched(good, 16, good.size(), 8), "an index outside the image"},
        {"count too large", patched(good, 12, 1000, 4), "an index outside the image"},
        {"file past the end", patched(good, index + 8, good.size(), 8), "a file outside the image"},
        {"name past the table", patched(good, index + 16, 100, 4), "a bad path"},
        {"empty component", hand_image({{"a//b", "x"}}), "a bad path"},
        {"dot dot", hand_image({{"../x", "x"}}), "a bad path"},
        {"backslash", hand_image({{"a\\b", "x"}}), "a bad path"},
        {"out of order", hand_image({{"c", "1"}, {"a/b", "x"}}), "paths out of order"},
        {"twice", hand_image({{"c", "1"}, {"c", "2"}}), "paths out of order"},
        {"file and folder", hand_image({{"a", "1"}, {"a!", "2"}, {"a/b", "x"}}),
         "a path that is also a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ChildResult r = run_in_child([&c] {
            TempDir root;
            fsys::create_directories(root / "romfs");
            write_text(root / "romfs/romfs.bin", c.image);
            static std::string romfs;
            romfs = root / "romfs";
            rt_config_edit()->romfs = romfs.c_str();
            FsGuest g;
            // A refused image makes fs_init return 0, and the guest then sees a failed mount as
            // not found rather than a special error.
            EXPECT_EQ(fs_init(), c.reason ? 0 : 1);
            EXPECT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0}),
                      c.reason ? FS_R_NOT_FOUND : FS_R_OK);
            if (!c.reason) {
                EXPECT_EQ(g.get("rom:/a/b"), "xyz");
            }
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (c.reason) {
            // The specific reason is matched, not just the refusal, so an image turned down by the
            // wrong check fails the case.
            EXPECT_NE(r.err.find(std::string("is not a usable RomFS image: ") + c.reason),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST(RomfsImage, AMissingImageIsToldAndNothingMounts)
{
    ChildResult r = run_in_child([] {
        TempDir root;
        static std::string romfs;
        romfs = root / "romfs";
        rt_config_edit()->romfs = romfs.c_str();
        FsGuest g;
        // The configured folder was never created, so opening the image fails; the guest gets an
        // ordinary error and the process goes on with a file count of zero.
        EXPECT_EQ(g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0}), FS_R_NOT_FOUND);
        EXPECT_EQ(romfs_file_count(), 0u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("romfs: cannot open "), std::string::npos) << r.err;
}

TEST(RomfsPack, LinksAndSpecialEntriesAreRefused)
{
    TempDir root;
    fsys::create_directories(root / "src/a");
    write_text(root / "src/a/file", "x");
    // The link points to the regular file beside it, so its target would be packable; the entry is
    // refused for being a link.
    fsys::create_symlink("file", root / "src/a/link");
    std::string err;
    EXPECT_EQ(romfs_pack_status(root / "romfs.bin", root / "src", &err), 1);
    EXPECT_NE(err.find("link is neither a folder nor a regular file"), std::string::npos) << err;
    EXPECT_EQ(romfs_pack_status(root / "romfs.bin", root / "absent", &err), 1);
    EXPECT_NE(err.find("is not a folder"), std::string::npos) << err;
}

// --- the path rule -------------------------------------------------------------------------------

// The probe's list of 22 paths (runtime/fs_probe.cpp, run by the ProbeFs tests) covers the
// slashes, "." and ".." components, "\" and other mount names; these are the cases beside it.
TEST(RomfsPaths, TheRelativePathOfAMountedPath)
{
    // Repeated slashes collapse and trailing ones go, so "////deep///er//" becomes "deep/er". Dots
    // are refused just when they make up a whole component: ".c" and "..d" are ordinary names.
    const struct {
        const char *mount, *path;
        const char *relative; // NULL: refused
    } cases[] = {
        {"rom", "rom:/a.b/.c/..d", "a.b/.c/..d"},
        {"rom", "rom:////deep///er//", "deep/er"},
        {"rom", "rom:/a b/\xc3\xa9", "a b/\xc3\xa9"},
        {"data", "data:/x", "x"},
        {"data", "rom:/x", nullptr},
        {"rom", "rom:/a/..", nullptr},
        {"rom", "rom:/./a", nullptr},
        {"rom", "rom:", nullptr},
        {"rom", "", nullptr},
    };
    for (const auto &c : cases) {
        char out[64] = "untouched";
        int ok = romfs_path_relative(c.mount, c.path, out, sizeof out);
        // The result is compared with a bool, so success has to be exactly 1 and refusal exactly
        // 0.
        EXPECT_EQ(ok, c.relative != nullptr) << c.path;
        if (ok && c.relative) {
            EXPECT_STREQ(out, c.relative) << c.path;
        }
    }
    char small[8];
    // The text before the colon equals the empty mount name here, yet an empty mount is still
    // refused.
    EXPECT_FALSE(romfs_path_relative("", ":/a", small, sizeof small));
    EXPECT_FALSE(romfs_path_relative(nullptr, "rom:/a", small, sizeof small));
    EXPECT_FALSE(romfs_path_relative("rom", nullptr, small, sizeof small));
    EXPECT_FALSE(romfs_path_relative("rom", "rom:/a", small, 1)) << "no room for the NUL";
    // "a/b" needs 3 bytes and its NUL, exactly the 4 given. "a/bc" needs 5 and is refused rather
    // than cut short, since a shortened path could name another file.
    EXPECT_TRUE(romfs_path_relative("rom", "rom:/a/b", small, 4));
    EXPECT_STREQ(small, "a/b");
    EXPECT_FALSE(romfs_path_relative("rom", "rom:/a/bc", small, 4));
}

// --- files of the mods ---------------------------------------------------------------------------

TEST(RomfsOverlay, ModsReplaceFilesAndAddFilesAndFolders)
{
    ChildResult r = run_in_child([] {
        TempDir root;
        fixture_image(root);
        fsys::create_directories(root / "mods/romfs/a");
        fsys::create_directories(root / "mods/romfs/new/deeper");
        // An empty folder whose name begins with that of an image file: it adds no overlay entry
        // and must not disturb top.txt.
        fsys::create_directories(root / "mods/romfs/top.txt.d");
        write_text(root / "mods/romfs/a/b.bin", "replaced");
        write_text(root / "mods/romfs/new/deeper/d.txt", "added");
        // The image has a folder at a/deep, so this file would hide a/deep/c.bin; it is expected
        // to be skipped with a message while the mod's other files still apply.
        write_text(root / "mods/romfs/a/deep", "a folder of the image");
        ModInfo mod = {};
        snprintf(mod.name, sizeof mod.name, "overlay");
        snprintf(mod.romfs, sizeof mod.romfs, "%s", (root / "mods/romfs").c_str());
        // Mods are registered before the mount, as the overlay is expected to be in place once it
        // returns. The order of registration matters too: for a/b.bin, which both mods hold, the
        // one added first is used.
        mods_test_add(&mod, 1);
        ModInfo later = {};
        snprintf(later.name, sizeof later.name, "later");
        snprintf(later.romfs, sizeof later.romfs, "%s", (root / "later").c_str());
        fsys::create_directories(root / "later/a");
        write_text(root / "later/a/b.bin", "the first mod wins");
        mods_test_add(&later, 1);
        FsGuest g;
        g.result(fs_sym::MOUNT_ROM, {g.text("rom"), 0, 0});
        // Four files are laid out in the mods but two count: a/deep is left out, and the later
        // mod's a/b.bin loses to the first.
        ASSERT_EQ(romfs_overlay_count(), 2u) << "the file over a folder is left out";
        int replaced = 0, added = 0;
        // The entries are recognised by name, so the check does not depend on the order in which
        // the overlay lists them.
        for (size_t i = 0; i < 2; i++) {
            const char *host = nullptr;
            uint64_t size = 0;
            // Starts at -1, which is neither answer: if the call left it unset, the replaced file
            // would not be counted and the sum below would fall short.
            int is_added = -1;
            std::string name = romfs_overlay(i, &host, &size, &is_added);
            EXPECT_EQ(size, read_text(host).size());
            replaced += name == "a/b.bin" && !is_added;
            added += name == "new/deeper/d.txt" && is_added;
        }
        EXPECT_EQ(replaced + added, 2);
        EXPECT_EQ(g.get("rom:/a/b.bin"), "replaced");
        EXPECT_EQ(g.get("rom:/new/deeper/d.txt"), "added");
        EXPECT_EQ(g.get("rom:/top.txt"), "hi\n") << "what no mod replaces stays";
        uint64_t type = g.alloc(4);
        // The first two folders exist just because an added file lies beneath them, and a/deep
        // must still be the image's folder after the mod's file of that name was skipped.
        for (const char *folder : {"rom:/new", "rom:/new/deeper", "rom:/a/deep"}) {
            EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text(folder)}), FS_R_OK) << folder;
            EXPECT_EQ(*g.at<uint32_t>(type), 0u) << folder;
        }
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("romfs: the mods' file a/deep cannot lie over the RomFS: left out"),
              std::string::npos)
        << r.err;
}
