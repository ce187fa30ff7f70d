// The debug console on a fake guest image of the build "ZYQ 3.0.1": the command file's rhythm and
// its echo, memory dumps and searches, pokes that refuse pages they must not write, the game
// objects, battle characters and data tables, game calls run on a game thread (and refused for
// addresses that are no function), screenshots, held buttons and the lines it drops.
//
// The console keeps its state for the process, so every case runs in a child of its own, with
// the image mapped at a fixed guest address through the platform's page map.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "runtime/dbgcon.h"
#include "runtime/fnhook.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"
#include "tests/support/guest_arena.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// The names of this file, apart from those of the other test files of its batch.
namespace dbgcon_test
{

// The main module's image: 32 MiB, followed by 64 KiB that are reserved but never readable.
static const uint64_t MAIN = 0x10000000, MAIN_SIZE = 0x2000000, GUARD = 0x10000;
// The build check looks at the first 8 bytes of CALL_GATE and LEVEL. ADD is a function of the
// tests' own; game calls name it by its offset in the image, as in "gcall 20000".
static const uint64_t CALL_GATE = MAIN + 0x5474B8, LEVEL = MAIN + 0x12904, ADD = MAIN + 0x20000;
// Fixed places inside the image for the objects the console follows, spaced so that they do not
// overlap. For example, 4096 entries of 1056 bytes take 0x420000 bytes, so they end at MAIN +
// 0x1120000, before BM.
static const uint64_t OM = MAIN + 0x100000, OM_HOLDER = MAIN + 0xC00000, BITS = MAIN + 0xC01000,
                      ENTRIES = MAIN + 0xD00000, BM_HOLDER = MAIN + 0xC00100, BM = MAIN + 0x1300000,
                      HEAP_OBJECTS = MAIN + 0x1500000;

// Guest addresses are used directly as host addresses, so the memory must already be mapped and
// writable. Copying the bytes works for unaligned addresses too.
template <typename T>
static void put(uint64_t addr, T v)
{
    memcpy((void *)(uintptr_t)addr, &v, sizeof v);
}

template <typename T>
static T get(uint64_t addr)
{
    T v;
    memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}

// Written by the game thread that runs the call and read by the test's thread, hence atomic.
static std::atomic<uint64_t> add_thread{0};

// The level function: the handle's low byte.
static void level_of(Cpu *c)
{
    c->x[0] &= 0xFF;
}

// x0 + 2 x1 + 7, noting the thread that ran it.
static void add_twice(Cpu *c)
{
    add_thread = (uint64_t)plat_thread_id();
    c->x[0] = c->x[0] + 2 * c->x[1] + 7;
    c->x[19] = 0xDEAD; // a callee-saved register the caller must get back
}

// The two tables are paired by position, and image_map passes their length as 2, so a new function
// needs an entry in both and a higher count.
static const uint64_t MAIN_FUNCTION_ADDRS[] = {LEVEL, ADD};
static const GuestFn MAIN_FUNCTIONS[] = {level_of, add_twice};

// Maps the image, fills the build checks (or other code bytes) and links the module "main" with
// its two functions.
static void image_map(bool zyq301)
{
    // The reservation is larger than the commit: the last 64 KiB stay unreadable, which the peek
    // test relies on. The function must return void, because a failing ASSERT_TRUE leaves it with
    // a plain return.
    ASSERT_TRUE(plat_mem_reserve(MAIN, MAIN_SIZE + GUARD, 0));
    ASSERT_TRUE(plat_mem_commit(MAIN, MAIN_SIZE));
    // The two builds differ just here; LEVEL gets the same bytes in both. The other build's value
    // is easy to recognise in the mismatch message, which prints the low word first: 12345678
    // 9abcdef0.
    put<uint64_t>(CALL_GATE, zyq301 ? 0xB100041FAA1F03E8 : 0x9abcdef012345678);
    put<uint64_t>(LEVEL, 0xA9017BFDF81E0FF3);
    ASSERT_TRUE(rt_layout_add("main", MAIN, MAIN_SIZE));
    RtModule m = {"main", MAIN, MAIN_SIZE, MAIN_FUNCTION_ADDRS, MAIN_FUNCTIONS, 2};
    ASSERT_TRUE(rt_link_module(&m));
    rt_register_host(LEVEL, level_of);
    rt_register_host(ADD, add_twice);
}

// --- the game's objects ------------------------------------------------------------------------

static uint64_t bump = HEAP_OBJECTS;

// Hands out image memory from HEAP_OBJECTS upwards and takes none of it back. Sizes are rounded up
// to 16, so 20 bytes use 32 and the next object stays aligned. There is no check against the end
// of the image.
static uint64_t image_alloc(uint64_t n)
{
    uint64_t at = bump;
    bump += (n + 15) & ~15ull;
    return at;
}

// Entries are 1056 bytes apart, so slot 5 starts 5280 bytes after ENTRIES.
static uint64_t entry_at(unsigned slot)
{
    return ENTRIES + (uint64_t)slot * 1056;
}

// Builds the chain of pointers the console follows: a fixed place in the image leads to the
// holder, the holder to OM, and OM to the live bits and the entries. It must run before the
// console's object commands, and the slots stay empty until object_add fills them.
static void objects_map(void)
{
    put<uint64_t>(MAIN + 0xB8B048, OM_HOLDER);
    put<uint64_t>(OM_HOLDER, OM);
    put<uint64_t>(OM + 0x420228, BITS);
    put<uint64_t>(OM + 0x420230, ENTRIES);
}

// An object in a slot: its handle, name and body position; live unless said otherwise.
static uint64_t object_add(unsigned slot, uint64_t handle, const char *name, float x, float y,
                           float z, bool live = true)
{
    // The position is three pointers away from the entry: entry + 24 leads to a, a + 56 to b, and
    // b + 16 to the body, which holds x, y and z from byte 64. The sizes leave room for those
    // offsets.
    uint64_t e = entry_at(slot), a = image_alloc(64), b = image_alloc(32), body = image_alloc(96);
    put<uint64_t>(e + 8, handle);
    // The name field holds 12 bytes and needs no terminator when full, so "en_slime_long" is
    // stored as "en_slime_lon".
    memcpy((void *)(uintptr_t)(e + 1028), name, strnlen(name, 12));
    put<uint64_t>(e + 24, a);
    put<uint64_t>(a + 56, b);
    put<uint64_t>(b + 16, body);
    float pos[3] = {x, y, z};
    memcpy((void *)(uintptr_t)(body + 64), pos, sizeof pos);
    // One bit for each slot, in 32-bit words: slot 11 is bit 11 of the first word, slot 33 would
    // be bit 1 of the second. The word is read first so that the bits of other slots survive.
    if (live)
        put<uint32_t>(BITS + slot / 32 * 4,
                      get<uint32_t>(BITS + slot / 32 * 4) | 1u << (slot % 32));
    // The caller gets the body so that it can check where a teleport writes.
    return body;
}

// A pair is a record's index and its handle. The list at BM + 0x64340 holds the indexes as single
// bytes in the order given, which need not be the order of the records. It must stay within 96
// entries, or it would run into the count at 0x643A0. arranges needs at least as many elements as
// records.
static void battle_map(const std::vector<std::pair<uint8_t, uint64_t>> &records,
                       const std::vector<uint16_t> &arranges)
{
    put<uint64_t>(MAIN + 0xB83538, BM_HOLDER);
    put<uint64_t>(BM_HOLDER, BM);
    put<uint64_t>(BM + 0x643A0, records.size());
    for (size_t i = 0; i < records.size(); i++) {
        // Records are 4560 bytes apart, so index 2 lies 9120 bytes after BM.
        uint64_t rec = BM + (uint64_t)records[i].first * 4560;
        put<uint8_t>(BM + 0x64340 + i, records[i].first);
        put<uint64_t>(rec + 312, records[i].second);
        put<uint16_t>(rec + 3336, arranges[i]);
    }
}

// --- data tables -------------------------------------------------------------------------------

struct KmetColumn {
    std::string name;
    uint8_t type; // 1..7
    // Columns of kind 1 read back as stored. The data table test has one column of kind 2, where a
    // stored 1 prints as -1.
    uint8_t kind;
};

// A table in the heap: columns, rows of int values (texts as strings), ids from first_id.
static void kmet_put(uint64_t at, const std::string &name, uint16_t first_id,
                     const std::vector<KmetColumn> &columns,
                     const std::vector<std::vector<std::string>> &rows)
{
    // The table is built in a zeroed buffer with fixed areas: name at 40, column list at 256,
    // column descriptions at 384, rows at 512, labels at 1536 and texts at 2048. The labels leave
    // room for 16 columns with names of up to 31 characters, and the rows for 1024 bytes in total.
    // Nothing checks these limits.
    std::vector<uint8_t> t(4096, 0);
    auto u16 = [&](size_t off, uint16_t v) { memcpy(t.data() + off, &v, 2); };
    auto u32 = [&](size_t off, uint32_t v) { memcpy(t.data() + off, &v, 4); };
    memcpy(t.data(), "KMET", 4);
    u16(6, 40);
    memcpy(t.data() + 40, name.c_str(), name.size() + 1);
    // Cells take 4 bytes whatever the column's type, so the offset of a cell depends just on its
    // row and column.
    uint16_t row_bytes = (uint16_t)(4 * columns.size());
    u16(8, row_bytes);
    u16(14, 512);
    u16(16, (uint16_t)rows.size());
    u16(18, first_id);
    u16(32, 256);
    u16(34, (uint16_t)columns.size());
    size_t strings = 2048;
    for (size_t c = 0; c < columns.size(); c++) {
        uint16_t desc = (uint16_t)(384 + 4 * c), label = (uint16_t)(1536 + 32 * c);
        // A column's entry is 6 bytes: the offset of its description, two bytes left at zero, and
        // the offset of its label. Offsets count from the start of the table.
        u16(256 + 6 * c, desc);
        u16(256 + 6 * c + 4, label);
        t[desc] = columns[c].kind;
        t[desc + 1] = columns[c].type;
        u16(desc + 2, (uint16_t)(4 * c));
        memcpy(t.data() + label, columns[c].name.c_str(), columns[c].name.size() + 1);
    }
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c = 0; c < columns.size(); c++) {
            // With four columns, row 1 and column 2 give 512 + 16 + 8 = 536.
            size_t at_value = 512 + r * row_bytes + 4 * c;
            // A text cell holds the offset of its text. The texts follow one another with their
            // terminators, so the position moves on by the length plus one.
            if (columns[c].type == 7) {
                memcpy(t.data() + strings, rows[r][c].c_str(), rows[r][c].size() + 1);
                u32(at_value, (uint32_t)strings);
                strings += rows[r][c].size() + 1;
            } else {
                // Base 0 accepts decimal and 0x numbers alike. A negative value wraps into 32
                // bits: "-2" is stored as 0xFFFFFFFE.
                u32(at_value, (uint32_t)strtol(rows[r][c].c_str(), NULL, 0));
            }
        }
    // The whole 4096 bytes are copied, unused parts included, so two tables in the heap must lie
    // at least that far apart.
    memcpy((void *)(uintptr_t)at, t.data(), t.size());
}

// Gives the process a guest heap of 2 MiB and returns its start. The offsets used by the tests
// must stay below 0x200000.
static uint64_t heap_map(void)
{
    uint64_t base = 0;
    EXPECT_EQ(mem_set_heap_size(2u << 20, &base), MEM_OK);
    return base;
}

// --- running commands --------------------------------------------------------------------------

struct Console {
    std::string dir;
    // The time of the last run, in milliseconds; 0 means that no command has run yet, so the first
    // run does not wait.
    uint64_t last_ms = 0;

    explicit Console(const std::string &d) : dir(d) {}
    std::string out() const { return read_text(dir + "/out.txt"); }

    // Runs the commands at the next frame the console takes them and returns what it appended.
    std::string run(const std::string &commands, uint64_t frame = 1, char *shot = nullptr,
                    size_t len = 0, int *result = nullptr)
    {
        uint64_t now = plat_now_ns() / 1000000;
        // The console takes the file at most every 200 ms, so a run that comes too early sleeps
        // until 210 ms have passed. If the last run was 50 ms ago, it sleeps 160.
        if (last_ms && now - last_ms < 210)
            plat_sleep_ms((uint32_t)(210 - (now - last_ms)));
        // Answers are appended to one file, so the length before the run marks where the new
        // answer begins.
        size_t before = out().size();
        write_text(dir + "/cmd.txt", commands);
        int r = dbgcon_frame(frame, shot, len);
        last_ms = plat_now_ns() / 1000000;
        if (result)
            *result = r;
        // A file still there would mean that the console did not take it at this frame, and the
        // text returned would then be no answer to these commands.
        EXPECT_FALSE(std::filesystem::exists(dir + "/cmd.txt"));
        return out().substr(before);
    }
};

// Runs body in a child whose console folder is dir.
static ChildResult with_console(const std::string &dir, const std::function<void()> &body)
{
    return run_with_settings({{"ZYQ_DEBUG_CONSOLE", dir.c_str()}}, [&] {
        body();
        exit_with_test_result();
    });
}

enum Image { NO_IMAGE, OTHER_BUILD, ZYQ_301 };

// Runs body in a child whose console folder is a new temporary folder, after mapping the image
// and starting the console; the child's standard error.
static std::string console_case(Image image, const std::function<void(Console &con)> &body)
{
    TempDir tmp;
    ChildResult r = with_console(tmp.path(), [&] {
        // The image has to be mapped before dbgcon_init, which checks the build by reading it.
        if (image != NO_IMAGE)
            image_map(image == ZYQ_301);
        dbgcon_init();
        Console con(tmp.path());
        body(con);
    });
    // The child's failed checks show up here as a status other than 0; the log is returned for
    // callers that check messages.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.err;
}

// Lower-case digits without a prefix, as the console prints addresses and reads them. 32 bytes are
// ample for the 16 digits of the largest value.
static std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

// A thread that enters the observed function every millisecond, as the game's threads do, and
// checks that the registers it sees are its own afterwards.
struct GameThread {
    // The flags are declared before the thread because members are initialised in that order; the
    // thread reads them as soon as it starts.
    std::atomic<bool> stop{false};
    std::atomic<int> clobbered{0};
    std::thread t;

    GameThread()
        : t([this] {
              Cpu c = {};
              while (!stop) {
                  c.x[0] = 0x1234;
                  c.x[19] = 0x5678;
                  // This call is where the console can borrow the thread for a game call. The
                  // registers are set again before it in each round, so a change made by one call
                  // is not mistaken for another's.
                  rt_fn_hook(&c, CALL_GATE);
                  // add_twice overwrites x0 with its result and x19 with 0xDEAD, so either would
                  // differ here if the registers were not put back. The thread just counts; the
                  // destructor makes the check.
                  clobbered += c.x[0] != 0x1234 || c.x[19] != 0x5678;
                  plat_sleep_ms(1);
              }
          })
    {
    }
    ~GameThread()
    {
        // The flag must be set before the join, or the loop would never end. The join comes before
        // the count is read, so the last round is included.
        stop = true;
        t.join();
        EXPECT_EQ(clobbered.load(), 0);
    }
};

// --- off and on --------------------------------------------------------------------------------

TEST(DbgCon, WithoutTheSettingEveryEntryReturnsAtOnce)
{
    TempDir tmp;
    // An unset variable and an empty one must both leave the console off.
    for (const char *value : {(const char *)nullptr, ""}) {
        std::vector<Setting> s;
        if (value)
            s.push_back({"ZYQ_DEBUG_CONSOLE", value});
        ChildResult r = run_with_settings(s, [&] {
            dbgcon_init();
            write_text(tmp / "cmd.txt", "peek 0 10\n");
            char shot[64], buttons[64];
            EXPECT_EQ(dbgcon_frame(1, shot, sizeof shot), 0);
            EXPECT_EQ(dbgcon_hold(buttons, sizeof buttons), 0);
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // The command file survives, which shows that the frame did not even look for commands.
        EXPECT_TRUE(std::filesystem::exists(tmp / "cmd.txt"));
    }
}

TEST(DbgCon, StartUpMakesTheFolderAndChecksTheBuild)
{
    const struct {
        int image; // 0 none, 1 "ZYQ 3.0.1", 2 another build
        std::string log;
    } cases[] = {
        {0, " (not ZYQ 3.0.1: memory commands only)\n"},
        {1, "\n"},
        {2, " (not ZYQ 3.0.1: memory commands only)\n"},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        // None of these three levels exists beforehand, so the console has to create them all.
        std::string dir = tmp / "a/b/console";
        ChildResult r = with_console(dir, [&] {
            if (c.image)
                image_map(c.image == 1);
            dbgcon_init();
            EXPECT_TRUE(std::filesystem::is_directory(dir));
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The differing bytes are quoted when an image is mapped but does not match. Without an
        // image there is nothing to quote, and just the shorter note appears.
        std::string mismatch =
            c.image == 2 ? "[host] debug console: main+0x5474b8 starts 12345678 9abcdef0\n" : "";
        EXPECT_EQ(r.err, mismatch + "[host] debug console: " + dir + "/cmd.txt" + c.log);
    }
}

TEST(DbgCon, WithoutALoadedMainModuleTheBuildIsCheckedAtTheConsolesPlace)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the console's main module address lies in ASan's shadow";
#endif
    TempDir tmp;
    ChildResult r = with_console(tmp.path(), [&] {
        // No module is registered here, so the console falls back to its own base, 0x7000000000.
        // The two pages cover the offsets that are checked: 0x12904 lies in the page at 0x12000,
        // and 0x5474B8 in the one at 0x547000.
        GuestArena low(0x7000012000, 0x1000), high(0x7000547000, 0x1000);
        put<uint64_t>(0x7000012904, 0xA9017BFDF81E0FF3);
        put<uint64_t>(0x70005474B8, 0xB100041FAA1F03E8);
        dbgcon_init();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "[host] debug console: " + tmp.path() + "/cmd.txt\n");
}

TEST(DbgCon, AFolderTooLongForItsFilesLeavesTheConsoleOff)
{
    TempDir tmp;
    // The folder's path plus a slash plus the filler comes to 4091 characters whatever the length
    // of the temporary path, which is the number the message gives.
    std::string dir = tmp.path() + "/" + std::string(4090 - tmp.path().size(), 'c');
    ChildResult r = with_console(dir, [&] {
        dbgcon_init();
        char shot[64];
        EXPECT_EQ(dbgcon_frame(1, shot, sizeof shot), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[host] debug console: off: the folder's path is too long for its files "
                         "(4091 characters): "),
              std::string::npos)
        << r.err;
}

// --- the command file --------------------------------------------------------------------------

TEST(DbgCon, TheCommandFileRunsAtMostEvery200MsAndIsDeletedAfterwards)
{
    console_case(ZYQ_301, [&](Console &con) {
        float f[4] = {1, 2.5f, -3, 0};
        memcpy((void *)(uintptr_t)(MAIN + 0x40000), f, sizeof f);
        std::string a = hex(MAIN + 0x40000);
        // Lengths are in hexadecimal, so 10 asks for 16 bytes, which fill one line as four words
        // and the same four as floats.
        EXPECT_EQ(con.run("peek " + a + " 10\n"),
                  "> peek " + a + " 10\n  " + a +
                      ": 3f800000 40200000 c0400000 00000000 |            1          2.5        "
                      "   -3            0\n= done\n");
        // Too soon: the file waits for the next run.
        write_text(con.dir + "/cmd.txt", "peek " + a + " 10\n");
        EXPECT_EQ(dbgcon_frame(2, nullptr, 0), 0);
        EXPECT_TRUE(std::filesystem::exists(con.dir + "/cmd.txt"));
        plat_sleep_ms(210);
        EXPECT_EQ(dbgcon_frame(3, nullptr, 0), 0);
        EXPECT_FALSE(std::filesystem::exists(con.dir + "/cmd.txt"));
        std::string all = con.out();
        // The same command ran twice, so an appended file consists of two equal halves; an
        // overwritten one would not.
        EXPECT_EQ(all.substr(all.size() / 2), all.substr(0, all.size() / 2)) << "appended";
    });
}

TEST(DbgCon, LinesAreEchoedCutAndNeverRunTwice)
{
    console_case(ZYQ_301, [&](Console &con) {
        uint64_t a = MAIN + 0x50000, b = MAIN + 0x50008;
        // 600 characters: the second command lies past character 511 of the same line.
        std::string first = "poke64 " + hex(a) + " 11";
        // The padding puts the second poke64 at index 511, the first character past those that are
        // kept. If the rest were taken as a line of its own, b would be written.
        std::string longline = first + std::string(511 - first.size(), ' ') + "poke64 " + hex(b) +
                               " 22" + std::string(50, 'x');
        // Blank lines leave no trace in the answer, and the carriage return is cut from the echo.
        // The word of 40 letters checks that an overlong command name is just unknown. A peek of 8
        // bytes still prints a full line of 16.
        std::string got = con.run("\n   \t\r\n" + longline + "\n" + std::string(40, 'w') +
                                  " 1\npeek " + hex(b) + " 8\r\nfrobnicate\n");
        EXPECT_EQ(get<uint64_t>(a), 0x11u);
        EXPECT_EQ(get<uint64_t>(b), 0u) << "the rest of an over-long line is dropped";
        EXPECT_EQ(got, "> " + longline.substr(0, 511) + "\n> " + std::string(40, 'w') +
                           " 1\n  unknown command\n> peek " + hex(b) + " 8\n  " + hex(b) +
                           ": 00000000 00000000 00000000 00000000 |            0            0  "
                           "          0            0\n> frobnicate\n  unknown command\n= done\n");
    });
}

TEST(DbgCon, WithoutAnAnswerFileTheCommandsAreDropped)
{
    std::string err = console_case(NO_IMAGE, [&](Console &con) {
        // A folder under the answer file's name prevents the file from being opened, even for a
        // privileged user.
        std::filesystem::create_directory(con.dir + "/out.txt");
        write_text(con.dir + "/cmd.txt", "shot\n");
        char shot[256];
        // The command asks for a screenshot, so a result of 0 shows that it was not run.
        EXPECT_EQ(dbgcon_frame(1, shot, sizeof shot), 0);
        EXPECT_FALSE(std::filesystem::exists(con.dir + "/cmd.txt"));
    });
    EXPECT_NE(err.find("/out.txt; the commands of "), std::string::npos) << err;
}

// --- memory ------------------------------------------------------------------------------------

TEST(DbgCon, PeekDumpsAtMost16KiBAndStopsAtUnreadableMemory)
{
    console_case(OTHER_BUILD, [&](Console &con) {
        // The request is for 64 KiB. The dump stops at 16 KiB, which is 1024 lines of 16 bytes,
        // and the echo and the closing line add two.
        std::string got = con.run("peek " + hex(MAIN) + " 10000\n");
        size_t lines = 0;
        for (char c : got)
            lines += c == '\n';
        EXPECT_EQ(lines, 1024u + 2);
        EXPECT_EQ(con.run("peek 1000 40\npeek " + hex(MAIN) + " 0\n"),
                  "> peek 1000 40\n  1000: unreadable\n> peek " + hex(MAIN) + " 0\n= done\n");
        // The last line of the image, then the guard.
        got = con.run("peek " + hex(MAIN + MAIN_SIZE - 16) + " 30\n");
        // The request covers three lines. The first is the end of the image, the second lies in
        // the guard, and the dump stops there without trying the third.
        EXPECT_NE(got.find("\n  " + hex(MAIN + MAIN_SIZE) + ": unreadable\n= done\n"),
                  std::string::npos)
            << got;
    });
}

TEST(DbgCon, PokesWriteOnlyWhereThePageIsWritable)
{
    console_case(OTHER_BUILD, [&](Console &con) {
        uint64_t ro = MAIN + 0x60000;
        put<uint64_t>(ro, 0x77);
        // Just one page becomes read-only, so ro - 8 still lies in a writable page. The pokef of
        // four floats crosses the border: two are written and two refused, as the page is checked
        // for each value.
        ASSERT_TRUE(plat_mem_protect(ro, 4096, PLAT_PROT_READ));
        std::string got = con.run("pokef " + hex(ro - 8) + " 1.5 -2 3 4\npoke64 " + hex(ro) +
                                  " 99\npoke64 1000 5\npoke64 " + hex(ro - 16) + " abc\n");
        EXPECT_EQ(get<float>(ro - 8), 1.5f);
        EXPECT_EQ(get<float>(ro - 4), -2.0f);
        EXPECT_EQ(get<uint64_t>(ro), 0x77u) << "a read-only page stays as it is";
        EXPECT_EQ(get<uint64_t>(ro - 16), 0xABCu);
        EXPECT_EQ(got, "> pokef " + hex(ro - 8) + " 1.5 -2 3 4\n  " + hex(ro) +
                           ": not writable\n  " + hex(ro + 4) + ": not writable\n> poke64 " +
                           hex(ro) + " 99\n  " + hex(ro) +
                           ": not writable\n> poke64 1000 5\n"
                           "  1000: not writable\n> poke64 " +
                           hex(ro - 16) + " abc\n= done\n");
        // A frozen region reads as read-only; the console's write thaws it like any other.
        uint64_t heap = heap_map();
        // The frozen case is tried just where freezing succeeds.
        if (mem_freeze(heap)) {
            con.run("poke64 " + hex(heap + 64) + " 42\n");
            EXPECT_EQ(get<uint64_t>(heap + 64), 0x42u);
            EXPECT_FALSE(mem_frozen(heap));
        }
    });
}

TEST(DbgCon, SearchesWalkTheHeapInChunks)
{
    console_case(NO_IMAGE, [&](Console &con) {
        uint64_t heap = heap_map();
        // Zeroed memory matches 0 everywhere: the list stops at 300.
        std::string got = con.run("findq 0\n");
        EXPECT_NE(got.find("\n  300 hits\n= done\n"), std::string::npos);
        EXPECT_NE(got.find("\n  " + hex(heap) + "  0.00 0.00 0.00\n"), std::string::npos);
        // Two letters are searched in 12-byte windows: not within a chunk's last 11 bytes.
        memcpy((void *)(uintptr_t)(heap + 0x10000 - 12), "zq", 2);
        // The window of 12 bytes would reach one byte into the next chunk, so this copy is not
        // found. The one before it ends exactly at its chunk's end and is found.
        memcpy((void *)(uintptr_t)(heap + 0x20000 - 11), "zq", 2);
        memcpy((void *)(uintptr_t)(heap + 0x30001), "zq", 2);
        EXPECT_EQ(con.run("finds zq\n"), "> finds zq\n  " + hex(heap + 0x10000 - 12) +
                                             "  0.00 0.00 0.00\n  " + hex(heap + 0x30001) +
                                             "  0.00 0.00 0.00\n  2 hits\n= done\n");
        // "findp 1000 10" accepts values from 0x1000 - 0x10 up to 0x1000, both included. 0x1000
        // and 0xFF0 match, while 0xFEF is one too low and 0x1001 one too high.
        put<uint64_t>(heap + 0x40000, 0x1000);
        put<uint64_t>(heap + 0x40008, 0x0FF0);
        put<uint64_t>(heap + 0x40010, 0x0FEF);
        put<uint64_t>(heap + 0x40018, 0x1001);
        got = con.run("findp 1000 10\n");
        EXPECT_NE(got.find(hex(heap + 0x40000) + " "), std::string::npos);
        EXPECT_NE(got.find(hex(heap + 0x40008) + " "), std::string::npos);
        EXPECT_NE(got.find("  2 hits\n"), std::string::npos) << got;
        // The search compares the first and third float and ignores the middle one. near is 0.25
        // away in both and matches; edge is exactly 0.5 away in the first and does not, so the
        // tolerance is exclusive.
        float near[3] = {1.25f, 7, 2.75f}, edge[3] = {1.5f, 7, 2.5f};
        memcpy((void *)(uintptr_t)(heap + 0x50000), near, sizeof near);
        memcpy((void *)(uintptr_t)(heap + 0x50100), edge, sizeof edge);
        EXPECT_EQ(con.run("findf 1 2.5 0.5\n"), "> findf 1 2.5 0.5\n  " + hex(heap + 0x50000) +
                                                    "  1.25 7.00 2.75\n  1 hits\n= done\n");
    });
}

// --- game commands -----------------------------------------------------------------------------

TEST(DbgCon, GameCommandsNeedTheBuild)
{
    console_case(OTHER_BUILD, [&](Console &con) {
        std::string got = con.run("objs\nkmet a 1\ngcall 20000\npeek " + hex(MAIN) + " 1\n");
        // The answer is cut before the peek, whose output is checked separately: memory commands
        // keep working on another build.
        EXPECT_EQ(got.substr(0, got.find("> peek")),
                  "> objs\n  needs ZYQ 3.0.1\n> kmet a 1\n  needs ZYQ 3.0.1\n> gcall 20000\n"
                  "  needs ZYQ 3.0.1\n");
        EXPECT_NE(got.find("  " + hex(MAIN) + ": "), std::string::npos);
    });
}

TEST(DbgCon, ObjectsAndTeleports)
{
    console_case(ZYQ_301, [&](Console &con) {
        objects_map();
        uint64_t player = object_add(0, 0x100, "player", 1, 2, 3);
        object_add(5, 0x105, "en_slime_long", 10, 20, 30);
        // The unprintable byte in the name must come out as a dot.
        object_add(7, 0x107, "a\x01z", -1, 0, 0.5f);
        object_add(9, 0x109, "hidden", 0, 0, 0, false);
        object_add(11, 0x10B, "broken", 0, 0, 0);
        // With this pointer the position cannot be reached, so a live object is left out of the
        // list.
        put<uint64_t>(entry_at(11) + 24, 0x8000); // below the least pointer followed
        EXPECT_EQ(con.run("objs\n"), "> objs\n"
                                     "     0 h 100 player       pos 1.00 2.00 3.00\n"
                                     "     5 h 105 en_slime_lon pos 10.00 20.00 30.00\n"
                                     "     7 h 107 a.z          pos -1.00 0.00 0.50\n"
                                     "= done\n");
        // The teleport moves the object in slot 0. With two numbers instead of three the command
        // does nothing beyond its echo.
        EXPECT_EQ(con.run("tp 4 5 6\ntp 1 2\n"), "> tp 4 5 6\n  to 4.00 5.00 6.00\n> tp 1 2\n"
                                                 "= done\n");
        // The body holds the position twice, at 32 and at 64, and a teleport has to change both.
        for (uint64_t at : {player + 32, player + 64}) {
            EXPECT_EQ(get<float>(at), 4.0f);
            EXPECT_EQ(get<float>(at + 8), 6.0f);
        }
        // Without a distance the player lands 8 beside the target in x and 2 above it in y: 10,
        // 20, 30 gives 18, 22, 30. A distance of 1.5 gives 11.5 instead. Slot 9 is not live, 4096
        // is past the last slot, and x is no number.
        EXPECT_EQ(con.run("tpto 5\ntpto 5 1.5\ntpto 9\ntpto 4096\ntpto x\n"),
                  "> tpto 5\n  to 18.00 22.00 30.00\n> tpto 5 1.5\n  to 11.50 22.00 30.00\n"
                  "> tpto 9\n  slot 9 has no position\n> tpto 4096\n> tpto x\n= done\n");
        EXPECT_EQ(get<float>(player + 64), 11.5f);
    });
}

TEST(DbgCon, BattleCharacters)
{
    console_case(ZYQ_301, [&](Console &con) {
        // The records are listed in the order of the index list, 2, 0, 5, and not by their place
        // in memory.
        battle_map({{2, 0x202}, {0, 0x200}, {5, 0x205}}, {11, 0, 7});
        EXPECT_EQ(con.run("bchars\n"), "> bchars\n  count 3\n"
                                       "   0 record  2 at " +
                                           hex(BM + 2 * 4560) +
                                           " h 202 arrange 11\n"
                                           "   1 record  0 at " +
                                           hex(BM) +
                                           " h 200 arrange 0\n"
                                           "   2 record  5 at " +
                                           hex(BM + 5 * 4560) + " h 205 arrange 7\n= done\n");
    });
}

TEST(DbgCon, DataTablesAreFoundInTheHeapAndQueried)
{
    console_case(ZYQ_301, [&](Console &con) {
        uint64_t heap = heap_map();
        // The table starts at a multiple of 16 that is no page start, so the search has to look
        // within pages. Its rows have the ids 10 to 12.
        kmet_put(heap + 0x12340, "CHR_EnArrange", 10,
                 {{"Name", 2, 1}, {"Lv", 4, 1}, {"Text", 7, 1}, {"Odd", 2, 2}},
                 {{"3", "-2", "slime", "1"}, {"4", "5", "hello", "1"}, {"3", "1", "hello", "1"}});
        // Values in a condition may be decimal, hexadecimal or text, and more than one row can
        // match. A command without a condition or id gives just its echo.
        EXPECT_EQ(con.run("kmet CHR_EnArrange 11\nkmet CHR_EnArrange 20\nkmet nosuch 1\n"
                          "kmet CHR_EnArrange Name = 3\nkmet CHR_EnArrange Name = 0x4\n"
                          "kmet CHR_EnArrange Text = hello\nkmet CHR_EnArrange\n"),
                  "> kmet CHR_EnArrange 11\n  Name = 4\n  Lv = 5\n  Text = \"hello\"\n"
                  "  Odd = -1\n> kmet CHR_EnArrange 20\n  no row 20 (10..12)\n"
                  "> kmet nosuch 1\n  no table nosuch\n> kmet CHR_EnArrange Name = 3\n"
                  "  row 10\n  row 12\n> kmet CHR_EnArrange Name = 0x4\n  row 11\n"
                  "> kmet CHR_EnArrange Text = hello\n  row 11\n  row 12\n"
                  "> kmet CHR_EnArrange\n= done\n");
        // A table missing once is searched for again.
        kmet_put(heap + 0x30000, "nosuch", 1, {{"v", 3, 1}}, {{"77"}});
        EXPECT_EQ(con.run("kmet nosuch 1\n"), "> kmet nosuch 1\n  v = 77\n= done\n");
    });
}

// The world of "near": the player at the origin, enemies around, one of them a battle character
// with an arrange id whose name the tables give.
static void near_world(void)
{
    // Slot 3 is 10 away from the player and slot 4 is 5 away, since 3 and 4 are the sides of a
    // right angle. The name "npc" does not start with "en_", and slot 8 is 400 away; neither may
    // be listed.
    objects_map();
    object_add(0, 0x100, "player", 0, 0, 0);
    object_add(3, 0x133, "en_a", 0, 10, 0);
    object_add(4, 0x144, "en_b", 3, 0, 4);
    object_add(6, 0x166, "npc", 1, 0, 0);
    object_add(8, 0x188, "en_far", 400, 0, 0);
    // The handle ties this record to the object in slot 4 and gives it arrange id 11. Row 11 of
    // CHR_EnArrange has the name number 2, and row 2 of fld_enemyname is "Goblin".
    battle_map({{1, 0x144}}, {11});
    uint64_t heap = heap_map();
    kmet_put(heap + 0x1000, "CHR_EnArrange", 10, {{"Name", 2, 1}}, {{"0"}, {"2"}});
    kmet_put(heap + 0x3000, "fld_enemyname", 1, {{"name", 7, 1}}, {{"Bat"}, {"Goblin"}});
}

TEST(DbgConThreads, NearListsEnemiesByDistanceWithTheirLevels)
{
    console_case(ZYQ_301, [&](Console &con) {
        near_world();
        // The levels come from a call to the level function, which needs a thread to run on, so it
        // must exist before the command.
        GameThread game;
        // The level is the low byte of the handle: 0x144 gives 0x44, which is 68, and 0x133 gives
        // 51. The enemy in slot 3 has no battle record and shows "?" and arrange 0. A range of 7
        // leaves it out, as it is 10 away.
        EXPECT_EQ(con.run("near\nnear 7\n"),
                  "> near\n  player 0.00 0.00 0.00\n"
                  "  slot    4 Goblin                   Lv  68  en_b         arrange   11     "
                  "5.0 away  pos 3.00 0.00 4.00\n"
                  "  slot    3 ?                        Lv  51  en_a         arrange    0    "
                  "10.0 away  pos 0.00 10.00 0.00\n"
                  "> near 7\n  player 0.00 0.00 0.00\n"
                  "  slot    4 Goblin                   Lv  68  en_b         arrange   11     "
                  "5.0 away  pos 3.00 0.00 4.00\n= done\n");
    });
}

TEST(DbgCon, NearWithoutAGameThreadPrintsNoLevels)
{
    console_case(ZYQ_301, [&](Console &con) {
        near_world();
        std::string got = con.run("near 7\n");
        // The name is still found, because it comes from tables in memory; just the level needs a
        // call and falls back to -1.
        EXPECT_NE(got.find(" Goblin                   Lv  -1  en_b "), std::string::npos) << got;
    });
}

TEST(DbgConThreads, GameCallsRunOnAGameThreadAndOnlyForFunctionsOfTheMainModule)
{
    console_case(ZYQ_301, [&](Console &con) {
        {
            GameThread game;
            // Arguments are hexadecimal: 5 + 2 * 7 + 7 is 26, or 1a. Without arguments the
            // thread's own registers are used, so 0x1234 + 0 + 7 gives 123b. 20004 is inside the
            // image but no function's start, and 1ffffff0 lies past the image's end.
            EXPECT_EQ(con.run("gcall 20000 5 7\ngcall 20000\ngcall 20004 1\ngcall 1ffffff0\n"
                              "gcall zz\n"),
                      "> gcall 20000 5 7\n  = 1a\n> gcall 20000\n  = 123b\n> gcall 20004 1\n  " +
                          hex(ADD + 4) +
                          " is no function of the main module\n> gcall 1ffffff0\n"
                          "  " +
                          hex(MAIN + 0x1ffffff0) +
                          " is no function of the main module\n"
                          "> gcall zz\n= done\n");
            EXPECT_NE(add_thread.load(), (uint64_t)plat_thread_id());
        }
        // The block above has ended the game thread, so this call finds nobody to run it and must
        // give up, after at least one second.
        uint64_t t0 = plat_now_ns();
        EXPECT_EQ(con.run("gcall 20000 1 1\n"),
                  "> gcall 20000 1 1\n  no game thread took the call\n= done\n");
        EXPECT_GE(plat_now_ns() - t0, 1000000000ull);
        // A game thread that comes late finds nothing to do.
        GameThread late;
        plat_sleep_ms(20);
    });
}

// --- screenshots and held buttons --------------------------------------------------------------

TEST(DbgCon, ShotAsksForAScreenshotAtTheFramesPath)
{
    console_case(NO_IMAGE, [&](Console &con) {
        char shot[512];
        int result = 0;
        // The frame number is padded to five digits in the file's name.
        EXPECT_EQ(con.run("shot\n", 42, shot, sizeof shot, &result),
                  "> shot\n  " + con.dir + "/f00042.png" + "\n= done\n");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(std::string(shot), con.dir + "/f00042.png");
        // Too small for the path, so the command reports it and the frame's result stays 0 rather
        // than handing out a shortened path.
        char small[10];
        EXPECT_EQ(con.run("shot\n", 43, small, sizeof small, &result),
                  "> shot\n  the screenshot's path does not fit in 10 bytes\n= done\n");
        EXPECT_EQ(result, 0);
        con.run("peek 0 0\n", 44, shot, sizeof shot, &result);
        EXPECT_EQ(result, 0);
    });
}

TEST(DbgConThreads, HeldButtonsLastTheirTime)
{
    std::string err = console_case(NO_IMAGE, [&](Console &con) {
        char buttons[256], small[4];
        EXPECT_EQ(dbgcon_hold(buttons, sizeof buttons), 0);
        // The second line has no valid time and must leave the first hold in place, as the reader
        // then checks.
        EXPECT_EQ(con.run("hold 500 A ZR\nhold x A\n"), "> hold 500 A ZR\n> hold x A\n= done\n");
        uint64_t t0 = plat_now_ns();
        // Another thread reads the held buttons, as the input path does.
        std::thread reader([&] {
            EXPECT_EQ(dbgcon_hold(buttons, sizeof buttons), 1);
            EXPECT_EQ(std::string(buttons), " A ZR");
            // The text is 5 characters and a terminator, which do not fit in 4 bytes. The call
            // then returns 0, as if nothing were held, and logs the reason.
            EXPECT_EQ(dbgcon_hold(small, sizeof small), 0) << "does not fit";
        });
        // The buffer is shared with the reader, so it may be used again just after the join.
        reader.join();
        uint64_t waited = (plat_now_ns() - t0) / 1000000;
        // t0 was taken after the command ran, so 520 ms from there is past the end of a 500 ms
        // hold.
        if (waited < 520)
            plat_sleep_ms((uint32_t)(520 - waited));
        EXPECT_EQ(dbgcon_hold(buttons, sizeof buttons), 0);
    });
    EXPECT_NE(err.find("debug console: the held buttons do not fit in 4 bytes"), std::string::npos);
}

} // namespace dbgcon_test
