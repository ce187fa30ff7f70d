// The file-system probe (--probe-fs): calls the nn::fs overrides as the game calls them, through
// the host-function window on a guest CPU state of its own, against the RomFS image and in a
// throw-away profile folder: the RomFS mounts, paths and contents, save data with its commits,
// restarts and injected crashes, temporary and cache storage, and add-on content. A check that
// holds prints nothing; a failed one prints a line beginning "  FAIL: ".
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/kern.h"
#include "core/mem.h"
#include "core/prompts.h"
#include "core/romfs.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/hostfn.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"

// The probe is one fixed sequence, started by probe_fs on the guest main thread, and its groups
// lean on each other. The overrides are registered before the guest CPU state exists to call them,
// the RomFS group allocates the two big buffers that the storage group uses again, and the save
// groups each start from the files the previous group left. Calls go through fs(), which fills the
// guest registers, enters the override by its registered address and hands back the low 32 bits of
// x0. Checks add to one shared tally, which probe_end turns into the result; trouble in the set-up
// goes to rt_fatal instead.
enum : uint32_t {
    SAMPLES = 64,
    PATH_CASES = 22,
    CPU_BYTES = 1024,
    CPU_ALIGN = 64,
    STACK_BYTES = 64 << 10,
    PROBE_BUFFER = 8u << 20,
    // The tail is read into the same buffers as the head, so TAIL must not exceed PROBE_BUFFER.
    TAIL = 64 << 10,
    HEAD_BYTES = 256,
    PATTERN_BYTES = 65536,
    TX_BYTES = 4096,
    TEMP_CAP = 3072,
    // tx_write stores a generation as a single byte value, so generations have to stay below 256
    // to be told apart; this cap also ends the crash loop if the injected crash keeps firing.
    LAST_GENERATION = 67,
    AOC_SLOTS = 255,
};

static const uint64_t GARBAGE = 0xdead0000;
static const uint64_t CALLEE_SAVED = 6419; // x19 holds this, x20 one more, ... x29
// Offsets from here on do not fit in 32 bits, so a sampled file beyond this point shows that the
// whole 64-bit offset is used.
static const uint64_t FOUR_GIB = 4ull << 30;

// --- the probed symbols --------------------------------------------------------------------------

enum Sym {
    OPEN_FILE,
    GET_FILE_SIZE,
    CLOSE_FILE,
    GET_ENTRY_TYPE,
    READ_FILE,
    READ_FILE_OPTION,
    READ_FILE_EXACT,
    WRITE_FILE,
    SET_FILE_SIZE,
    FLUSH_FILE,
    CREATE_FILE,
    DELETE_FILE,
    RENAME_FILE,
    CREATE_DIRECTORY,
    DELETE_RECURSIVELY,
    OPEN_DIRECTORY,
    READ_DIRECTORY,
    CLOSE_DIRECTORY,
    MOUNT_SAVE,
    MOUNT_SAVE_RO,
    SAVE_EXISTS,
    MOUNT_TEMP,
    UNMOUNT,
    COMMIT,
    CREATE_CACHE,
    DELETE_CACHE,
    MOUNT_CACHE,
    OPEN_CACHE_LIST,
    READ_CACHE_LIST,
    CLOSE_CACHE_LIST,
    SET_PRIORITY,
    MOUNT_ROM,
    QUERY_ROM_CACHE,
    INITIALIZE,
    MOUNT_AOC,
    // Has to stay last: it is the size of probe_symbols and probe_addr and the end of the loops
    // over them.
    SYMBOLS,
};

// Indexed by Sym, so the order here must match the enum line for line. RENAME_FILE is 12, for
// example, and entry 12 is RenameFile; swapping two entries would call the wrong override with the
// other one's arguments.
static const char *const probe_symbols[SYMBOLS] = {
    "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci",
    "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE",
    "_ZN2nn2fs9CloseFileENS0_10FileHandleE",
    "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc",
    "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm",
    "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvmRKNS0_10ReadOptionE",
    "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm",
    "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE",
    "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl",
    "_ZN2nn2fs9FlushFileENS0_10FileHandleE",
    "_ZN2nn2fs10CreateFileEPKcl",
    "_ZN2nn2fs10DeleteFileEPKc",
    "_ZN2nn2fs10RenameFileEPKcS2_",
    "_ZN2nn2fs15CreateDirectoryEPKc",
    "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc",
    "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci",
    "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl",
    "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE",
    "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE",
    "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE",
    "_ZN2nn2fs18IsSaveDataExistingENS_13ApplicationIdERKNS_7account3UidE",
    "_ZN2nn2fs21MountTemporaryStorageEPKc",
    "_ZN2nn2fs7UnmountEPKc",
    "_ZN2nn2fs6CommitEPKc",
    "_ZN2nn2fs18CreateCacheStorageEill",
    "_ZN2nn2fs18DeleteCacheStorageEi",
    "_ZN2nn2fs17MountCacheStorageEPKci",
    "_ZN2nn2fs20OpenCacheStorageListEPNS0_22CacheStorageListHandleE",
    "_ZN2nn2fs20ReadCacheStorageListEPiPNS0_16CacheStorageInfoENS0_22CacheStorageListHandleEi",
    "_ZN2nn2fs21CloseCacheStorageListENS0_22CacheStorageListHandleE",
    "_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE",
    "_ZN2nn2fs8MountRomEPKcPvm",
    "_ZN2nn2fs22QueryMountRomCacheSizeEPm",
    "_ZN2nn2fs24InitializeForApplicationEv",
    "_ZN2nn2fs17MountAddOnContentEPKciPvm",
};

// The address of each override as rt_call takes it, in Sym order. overrides_register fills it, so
// no fs() call may come before that.
static uint64_t probe_addr[SYMBOLS];

// --- state ---------------------------------------------------------------------------------------

static Cpu *pcpu;
// The lowest address of the guest stack, kept because both the final stack pointer check and the
// release need it.
static uint8_t *pstack;
static ProbeTally tally;
static uint64_t n_files;
static uint8_t *buf_a, *buf_b; // PROBE_BUFFER bytes each
static PlatFile image;
// The contents of save:/probe.sav. probe_storage fills it before the groups that write it and
// compare against it.
static uint8_t pattern[PATTERN_BYTES];
// other_uid is uid with one bit of its first byte flipped, so it is sure to differ from the user
// whose save data is mounted.
static uint64_t uid[2], other_uid[2];
static uint64_t title, other_title;
static int result;

// Host addresses go into guest registers unchanged, so the overrides read and write the probe's
// own variables and buffers directly.
static uint64_t A(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Looks the symbol up by name, so the cost is a short linear search per call. An unknown name ends
// in rt_fatal, because probe_addr[SYMBOLS] would lie past the table.
static uint64_t fs_call(const char *symbol, const uint64_t args[6])
{
    int i = 0;
    while (i < SYMBOLS && strcmp(probe_symbols[i], symbol))
        i++;
    if (i == SYMBOLS)
        rt_fatal("probe-fs: %s is not a probed symbol", symbol);
    // x0 to x18 are the registers a callee may change freely. Refilling them before each call (x7
    // gets 0xdead0007, for example) keeps a leftover from the previous call from passing as a
    // valid argument in this one.
    for (int r = 0; r <= 18; r++)
        pcpu->x[r] = GARBAGE + (uint64_t)r;
    return rt_call(pcpu, probe_addr[i], 6, args[0], args[1], args[2], args[3], args[4], args[5]);
}

// The guest's view: results are 32-bit codes in x0.
static uint32_t fs(Sym s, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                   uint64_t a4 = 0, uint64_t a5 = 0)
{
    const uint64_t args[6] = {a0, a1, a2, a3, a4, a5};
    // The cast matters: a 32-bit result leaves the upper half of x0 unspecified, so comparing all
    // 64 bits could fail on a correct code.
    return (uint32_t)fs_call(probe_symbols[s], args);
}

// With a string literal the std::string is a temporary of the calling expression, so the pointer
// in x0 is good for this call only.
static uint32_t fs_text(Sym s, const std::string &text, uint64_t a1 = 0, uint64_t a2 = 0,
                        uint64_t a3 = 0)
{
    return fs(s, A(text.c_str()), a1, a2, a3);
}

static int busy(void)
{
    return fs_save_busy();
}

// --- set-up --------------------------------------------------------------------------------------

static void overrides_register(void)
{
    fs_init();
    // Each symbol needs a HOST_OVERRIDE. One without is fatal rather than a failed check, since
    // later groups would otherwise call address 0.
    for (int i = 0; i < SYMBOLS; i++) {
        GuestFn fn = hostfn_override(probe_symbols[i]);
        if (!fn)
            rt_fatal("probe-fs: no HOST_OVERRIDE for %s", probe_symbols[i]);
        probe_addr[i] = hostfn_register(probe_symbols[i], fn);
    }
    printf("overrides: %d nn::fs overrides registered\n", (int)SYMBOLS);
}

static void cpu_make(void)
{
    // CPU_BYTES is what gets allocated and cleared, not sizeof(Cpu), so it has to be raised if Cpu
    // ever grows beyond it.
    pcpu = (Cpu *)plat_aligned_alloc(CPU_BYTES, CPU_ALIGN);
    if (!pcpu)
        rt_fatal("fs: %s", "probe Cpu");
    memset(pcpu, 0, CPU_BYTES);
    pstack = (uint8_t *)mem_kernel_alloc(STACK_BYTES, 16);
    // The AArch64 stack grows downwards, so the stack pointer starts one past the highest byte.
    pcpu->sp = A(pstack + STACK_BYTES);
    pcpu->excl_addr = ~0ull;
    // Marks the registers a callee must preserve: x19 gets 6419, x20 gets 6420, up to x29 with
    // 6429. They are set once and not refreshed, so probe_end can tell from them whether any call
    // in the run failed to restore one.
    for (int r = 19; r <= 29; r++)
        pcpu->x[r] = CALLEE_SAVED + (uint64_t)(r - 19);
}

// --- RomFS mounts and paths ----------------------------------------------------------------------

static void probe_rom_mounts(void)
{
    uint64_t size = 0;
    probe_check(&tally, fs(QUERY_ROM_CACHE, A(&size)) == 0 && size == 4096,
                "  FAIL: QueryMountRomCacheSize");
    // fs_text leaves the cache buffer and its size at 0, so the mount has to work without a buffer
    // from the caller.
    probe_check(&tally, fs_text(MOUNT_ROM, "rom") == 0, "  FAIL: MountRom(\"rom\")");
    // Mounting the RomFS under a name already in use succeeds, unlike save data, where the second
    // mount gives FS_EXISTS.
    probe_check(&tally, fs_text(MOUNT_ROM, "rom") == 0, "  FAIL: MountRom(\"rom\") again");
    probe_check(&tally, fs_text(MOUNT_ROM, "../x") == 0xE402, "  FAIL: MountRom with a bad name");
}

// Runs of slashes count as one and a trailing slash is dropped, so "rom:/a///b/" gives "a/b". A
// "." or ".." component is refused wherever it stands, even in "rom:/a/../b", which would not
// leave the mount. The mount name must match exactly, including case, and a path with nothing
// after the slashes is refused.
static const struct {
    const char *path;
    const char *expected; // NULL: refused
} path_cases[PATH_CASES] = {
    {"rom:/a/b.bin", "a/b.bin"},
    {"rom://a/b.bin", "a/b.bin"},
    {"rom:///a/b.bin", "a/b.bin"},
    {"rom:/a", "a"},
    {"rom:/a//b", "a/b"},
    {"rom:/a///b/", "a/b"},
    {"rom:/stream//bgm/m58.nop", "stream/bgm/m58.nop"},
    {"rom:/../main", NULL},
    {"rom://../a", NULL},
    {"rom:/a/../b", NULL},
    {"rom:/a/./b", NULL},
    {"rom:/a//../b", NULL},
    {"rom:/a//./b", NULL},
    {"rom:/a\\b", NULL},
    {"rom:/", NULL},
    {"rom://", NULL},
    {"rom:a", NULL},
    {"ro:/a", NULL},
    {"romx:/a", NULL},
    {"rom:/.", NULL},
    {"rom:/..", NULL},
    {"ROM:/a", NULL},
};

static void probe_paths(void)
{
    int mismatches = 0;
    for (const auto &c : path_cases) {
        char out[64];
        int ok = romfs_path_relative("rom", c.path, out, sizeof out);
        // A case holds when acceptance agrees with expected and, if accepted, the text is the
        // same. The !ok test comes before strcmp because out need not hold a string after a
        // refusal, and expected is NULL there.
        if (ok == (c.expected != NULL) && (!ok || !strcmp(out, c.expected)))
            continue;
        mismatches++;
        printf("  FAIL: romfs_path_relative(\"rom\", \"%s\") = %s%s%s\n", c.path, ok ? "\"" : "",
               ok ? out : "NULL", ok ? "\"" : "");
    }
    // The table is tallied by hand as one check with at most one failure, however many of its rows
    // mismatch; each row still prints its own line.
    tally.checks++;
    tally.failures += mismatches > 0;
    char small[8];
    // The second call gives room for one byte, while "a" needs two with its terminator, so the
    // path must be refused rather than cut short.
    probe_check(
        &tally,
        !romfs_path_relative("", ":/a", small, sizeof small) &&
            !romfs_path_relative("rom", "rom:/a", small, 1),
        "  FAIL: romfs_path_relative accepts an empty mount or path, or writes past a short "
        "buffer");
    printf("paths: %u romfs_path normalisation cases: %s\n", (unsigned)PATH_CASES,
           mismatches ? "FAIL" : "ok");
}

// --- RomFS contents ------------------------------------------------------------------------------

// One read through the read form (0 with a count, 1 with a read option, 2 all or nothing); 1 when
// it gave 0 and all n bytes.
static int read_form(int form, uint64_t h, uint64_t off, uint8_t *buf, uint64_t n)
{
    uint64_t got = 0, option = 0;
    uint32_t r;
    if (form == 0)
        r = fs(READ_FILE, A(&got), h, off, A(buf), n);
    else if (form == 1)
        r = fs(READ_FILE_OPTION, A(&got), h, off, A(buf), n, A(&option));
    else
        r = fs(READ_FILE_EXACT, h, off, A(buf), n), got = n;
    // The all-or-nothing form returns no count, so got was set to n above and its result code
    // alone decides.
    return r == 0 && got == n;
}

// One pread may deliver fewer bytes than asked, so the loop continues from where it stopped. An
// end of file or an error before n bytes makes the whole read fail. Callers stay within
// PROBE_BUFFER, so the 32-bit length does not overflow.
static int image_read(uint64_t off, uint8_t *buf, uint64_t n)
{
    for (uint64_t done = 0; done < n;) {
        int64_t k = plat_file_pread(image, buf + done, (uint32_t)(n - done), off + done);
        if (k <= 0)
            return 0;
        done += (uint64_t)k;
    }
    return 1;
}

// Reads n bytes at off of the open file through the overrides and compares them with the image.
static int range_equal(int form, uint64_t h, uint64_t base, uint64_t off, uint64_t n)
{
    // The override's bytes go to buf_a and the image's to buf_b, so n may not exceed PROBE_BUFFER.
    // off counts from the start of the file, and base + off is the same byte's position in the
    // image.
    return read_form(form, h, off, buf_a, n) && image_read(base + off, buf_b, n) &&
           !memcmp(buf_a, buf_b, n);
}

// passed, far and large count the 64 evenly spaced samples only; mib also includes the extra pass
// over the largest file.
typedef struct RomStats {
    uint64_t passed, far, large;
    double mib;
} RomStats;

// The first sampled file of at least 256 bytes inside a folder, and its offset in the image.
typedef struct FolderFile {
    std::string name;
    uint64_t offset;
} FolderFile;

// Checks one index row through "rom:/" + its path; 1 when every step held.
static int rom_row(uint64_t number, uint64_t row, RomStats *st, FolderFile *folder_file)
{
    uint64_t offset = 0, size = 0;
    const char *name = romfs_entry(row, &offset, &size);
    if (!name)
        return 0;
    std::string path = std::string("rom:/") + name;
    // Recorded before the row is checked, so the later path checks have a file to work with even
    // if this row fails. The minimum size guarantees that HEAD_BYTES can be read from it.
    if (folder_file->name.empty() && strchr(name, '/') && size >= HEAD_BYTES)
        *folder_file = {name, offset};
    // 9 is neither a folder (0) nor a file (1), so an override that reports success without
    // storing a type is caught.
    uint32_t type = 9;
    uint64_t h = 0;
    int64_t got_size = -1;
    int ok = fs(GET_ENTRY_TYPE, A(&type), A(path.c_str())) == 0 && type == 1;
    if (!ok || fs(OPEN_FILE, A(&h), A(path.c_str()), 1) != 0)
        return 0;
    // Besides giving the right size, the handle must be one that the RomFS side recognises as its
    // own.
    ok = romfs_handle(h) && fs(GET_FILE_SIZE, A(&got_size), h) == 0 && (uint64_t)got_size == size;
    uint64_t head = size < PROBE_BUFFER ? size : (uint64_t)PROBE_BUFFER;
    // The sample number picks the read form, so neighbouring samples go through different
    // overrides: sample 0 reads with a count, 1 with a read option, 2 all or nothing, 3 with a
    // count again.
    ok = ok && range_equal((int)(number % 3), h, offset, 0, head);
    st->mib += (double)head / (1 << 20);
    // A file larger than the buffer is compared in two pieces: a 20 MiB file has its first 8 MiB
    // and its last 64 KiB checked, and the middle is not read. The tail uses the next read form,
    // so one file exercises two of them.
    if (ok && size > PROBE_BUFFER) {
        ok = range_equal((int)((number + 1) % 3), h, offset, size - TAIL, TAIL);
        st->mib += (double)TAIL / (1 << 20);
    }
    if (ok) {
        // The end of the file itself is a valid offset that yields 0 bytes, while one byte further
        // is an error, 0xE402. got starts at 9 so that the 0 must really have been stored.
        uint64_t got = 9;
        ok = fs(READ_FILE, A(&got), h, size, A(buf_a), 1) == 0 && got == 0 &&
             fs(READ_FILE, A(&got), h, size + 1, A(buf_a), 1) == 0xE402;
    }
    // Reached after failed checks too, because from the successful open onwards the handle has to
    // be given back.
    fs(CLOSE_FILE, h);
    if (ok && number < SAMPLES) {
        st->passed++;
        st->far += offset >= FOUR_GIB;
        st->large += size > PROBE_BUFFER;
    }
    return ok;
}

// The strict comparison keeps the first of several equally large files. With no files, or only
// empty ones, the answer is row 0.
static uint64_t largest_row(void)
{
    uint64_t best = 0, best_size = 0;
    for (uint64_t i = 0; i < n_files; i++) {
        uint64_t offset, size;
        if (romfs_entry(i, &offset, &size) && size > best_size)
            best = i, best_size = size;
    }
    return best;
}

// The folder file's first bytes through "rom:/", "rom://" and "rom:///".
static int same_file_three_ways(const FolderFile &file)
{
    const std::string &name = file.name;
    // Reads the expected bytes straight from the image once; each of the three spellings is then
    // compared with this one copy in buf_b.
    if (!image_read(file.offset, buf_b, HEAD_BYTES))
        return 0;
    int ok = 1;
    for (const char *prefix : {"rom:/", "rom://", "rom:///"}) {
        std::string path = prefix + name;
        uint32_t type = 9;
        uint64_t h = 0, got = 0;
        ok = ok && fs(GET_ENTRY_TYPE, A(&type), A(path.c_str())) == 0 && type == 1 &&
             fs(OPEN_FILE, A(&h), A(path.c_str()), 1) == 0;
        // Leaving here skips the close, which is right because this round has no open handle.
        if (!ok)
            break;
        ok = fs(READ_FILE, A(&got), h, 0, A(buf_a), HEAD_BYTES) == 0 && got == HEAD_BYTES &&
             !memcmp(buf_a, buf_b, HEAD_BYTES);
        fs(CLOSE_FILE, h);
    }
    return ok;
}

// The result of an open that should fail; a handle it gave anyway is closed.
static uint32_t open_refused(const std::string &path, int mode)
{
    uint64_t h = 0;
    uint32_t r = fs(OPEN_FILE, A(&h), A(path.c_str()), (uint64_t)mode);
    if (r == 0)
        fs(CLOSE_FILE, h);
    return r;
}

static int overlay_served(const char *name, const char *host, uint64_t size, int added)
{
    std::string path = std::string("rom:/") + name;
    uint32_t type = 9;
    int ok = fs(GET_ENTRY_TYPE, A(&type), A(path.c_str())) == 0 && type == 1;
    const char *slash = strrchr(name, '/');
    // An added file may sit in a folder that the image does not have, so the folder itself must
    // also be reported as one.
    if (ok && added && slash) {
        // Cuts the last component off the full path: "rom:/a/b.bin" has 12 characters and "/b.bin"
        // has 6, which leaves "rom:/a".
        std::string folder = path.substr(0, path.size() - strlen(slash));
        ok = fs(GET_ENTRY_TYPE, A(&type), A(folder.c_str())) == 0 && type == 0;
    }
    uint64_t h = 0;
    if (!ok || fs(OPEN_FILE, A(&h), A(path.c_str()), 1) != 0)
        return 0;
    int64_t got_size = -1;
    // Only the first 8 MiB are compared with the host file; the reported size has to match in
    // full.
    uint64_t n = size < PROBE_BUFFER ? size : (uint64_t)PROBE_BUFFER;
    ok = fs(GET_FILE_SIZE, A(&got_size), h) == 0 && (uint64_t)got_size == size &&
         read_form(0, h, 0, buf_a, n);
    fs(CLOSE_FILE, h);
    PlatFile f = ok ? plat_file_open(host) : NULL;
    ok = f && plat_file_pread(f, buf_b, (uint32_t)n, 0) == (int64_t)n && !memcmp(buf_a, buf_b, n);
    plat_file_close(f);
    return ok;
}

static void probe_rom_overlays(void)
{
    // Without overlays the loop runs no check and no line is printed.
    size_t n = romfs_overlay_count(), served = 0;
    for (size_t i = 0; i < n; i++) {
        const char *host = NULL;
        uint64_t size = 0;
        int added = 0;
        const char *name = romfs_overlay(i, &host, &size, &added);
        int ok = name && overlay_served(name, host, size, added);
        served += ok;
        probe_check(&tally, ok, "  FAIL: overlay %zu (%s)", i, added ? "added" : "replacement");
    }
    if (n)
        printf("romfs: %zu of %zu overlay files served from their overlay\n", served, n);
}

static void probe_rom_contents(void)
{
    image = plat_file_open(romfs_image_path());
    if (!image)
        rt_fatal("probe-fs: cannot open the RomFS image");
    buf_a = (uint8_t *)malloc(PROBE_BUFFER);
    buf_b = (uint8_t *)malloc(PROBE_BUFFER);
    if (!buf_a || !buf_b)
        rt_fatal("fs: %s", "probe buffers");
    RomStats st = {};
    FolderFile folder = {};
    // Spreads the samples over the index: 10000 files give a step of 156 and rows 0, 156, up to
    // 9828. The loop runs once more with number 64, which takes the largest file instead of
    // another step.
    uint64_t step = n_files / SAMPLES, largest = largest_row(), largest_size = 0, offset;
    for (uint64_t number = 0; n_files && number <= SAMPLES; number++) {
        uint64_t row = number < SAMPLES ? number * step : largest;
        probe_check(&tally, rom_row(number, row, &st, &folder),
                    "  FAIL: sampled RomFS file %llu (index row %llu)", (unsigned long long)number,
                    (unsigned long long)row);
    }
    romfs_entry(largest, &offset, &largest_size);
    printf("romfs: %llu of %d sampled files equal romfs.bin at their index offset (%llu at "
           "offsets past 4 GiB, %llu over 8 MiB compared by head and tail, %.1f MiB compared), "
           "EOF reads ok\n",
           (unsigned long long)st.passed, (int)SAMPLES, (unsigned long long)st.far,
           (unsigned long long)st.large, st.mib);
    printf("romfs: largest file (%.1f MiB): head and tail equal romfs.bin\n",
           (double)largest_size / (1 << 20));
    // The remaining checks need a name with a folder in it: the rfind below relies on finding a
    // slash.
    if (folder.name.empty())
        rt_fatal("fs: %s", "no sampled file in a folder");

    const std::string &folder_file = folder.name;
    int same = same_file_three_ways(folder);
    probe_check(&tally, same, "  FAIL: rom:/, rom:// and rom:/// do not open the same file");
    std::string parent = "rom:/" + folder_file.substr(0, folder_file.rfind('/'));
    uint32_t type = 9;
    probe_check(&tally, fs(GET_ENTRY_TYPE, A(&type), A(parent.c_str())) == 0 && type == 0,
                "  FAIL: a sampled file's folder");
    // A path that climbs out gets the same code as a missing file, 0x202.
    probe_check(&tally, open_refused("rom://../" + folder_file, 1) == 0x202,
                "  FAIL: rom://../<file> opens");
    probe_check(&tally, open_refused("rom:/" + folder_file + ".absent", 1) == 0x202,
                "  FAIL: an absent file opens");
    // Mode 2 asks to write and mode 3 to read and write. The first names a file that does not
    // exist and still has to give FS_READ_ONLY, so the mode must be refused before the file is
    // looked up.
    uint32_t up = open_refused("rom:/../main", 1), absent = open_refused("rom:/absent", 2),
             both = open_refused("rom:/" + folder_file, 3);
    printf("romfs: rom:/, rom://, rom:/// same file: %s; rom:/../main -> %#x; write open -> %#x, "
           "%#x\n",
           same ? "ok" : "FAIL", up, absent, both);
    probe_check(&tally, up == 0x202, "  FAIL: rom:/../main -> %#x, expected 0x202", up);
    probe_check(&tally, absent == FS_READ_ONLY && both == FS_READ_ONLY,
                "  FAIL: write open -> %#x/%#x, expected 0x6402", absent, both);
    probe_rom_overlays();
}

// --- save data through the overrides -------------------------------------------------------------

static const char SAVE[] = "save";

static uint32_t mount_save(const uint64_t *user)
{
    return fs(MOUNT_SAVE, A(SAVE), A(user));
}

// mode is a set of bits: 1 reads, 2 writes, 4 lets a write extend the file. So 3 opens for both,
// and 6 writes and may grow.
static uint32_t open_file(const std::string &path, int mode, uint64_t *h)
{
    return fs(OPEN_FILE, A(h), A(path.c_str()), (uint64_t)mode);
}

// The guest function takes its option by reference, hence the address of opt, which lives until
// the call has returned.
static uint32_t write_file(uint64_t h, uint64_t off, const void *data, uint64_t n, uint32_t opt)
{
    return fs(WRITE_FILE, h, off, A(data), n, A(&opt));
}

// Commit("save") and then the wait for the commit to finish.
static uint32_t tx_commit(void)
{
    // r is the code the game would get from Commit itself; the wait that follows adds nothing to
    // it.
    uint32_t r = fs_text(COMMIT, SAVE);
    fs_save_flush();
    return r;
}

// Fills a 4096-byte file with the value g, without committing it. The file is created at its full
// size, so mode 2 is enough and the write does not need to grow it; a file left by an earlier
// generation is simply overwritten.
static int tx_write(const std::string &path, int g)
{
    uint8_t data[TX_BYTES];
    memset(data, g, sizeof data);
    uint32_t created = fs_text(CREATE_FILE, path, TX_BYTES);
    uint64_t h = 0;
    if ((created != 0 && created != FS_EXISTS) || open_file(path, 2, &h) != 0)
        return 0;
    uint32_t r = write_file(h, 0, data, TX_BYTES, 0);
    fs(CLOSE_FILE, h);
    return r == 0;
}

// The byte value of all 4096 bytes: -1 when the file does not open, -2 when it is not one value.
static int tx_read(const std::string &path)
{
    uint64_t h = 0, got = 0;
    if (open_file(path, 1, &h) != 0)
        return -1;
    uint8_t data[TX_BYTES];
    uint32_t r = fs(READ_FILE, A(&got), h, 0, A(data), TX_BYTES);
    fs(CLOSE_FILE, h);
    if (r != 0 || got != TX_BYTES)
        return -2;
    for (uint8_t b : data)
        if (b != data[0])
            return -2;
    return data[0];
}

// Reads the host file under the save root and bypasses the overrides, so it shows what has been
// committed while tx_read shows what the game sees. It gives -1 when the file is absent and -2
// when its size is wrong or its bytes differ.
static int tx_read_committed(const char *name)
{
    char path[FS_PATH_CAP];
    if (!fs_path(path, "%s/%s", save_root_path(), name) || !plat_file_exists(path))
        return -1;
    size_t size = 0;
    uint8_t *data = (uint8_t *)plat_file_read(path, &size);
    int value = data && size == TX_BYTES ? data[0] : -2;
    // The test on value comes first in the loop condition, so data is not touched when the read
    // failed, and the loop ends at the first differing byte.
    for (size_t i = 0; value >= 0 && i < size; i++)
        if (data[i] != data[0])
            value = -2;
    free(data);
    return value;
}

// The number of hard links of a committed file; more than one means that its data is shared with
// another name, such as a copy in a backup.
static uint32_t links_of(const char *name)
{
    char path[FS_PATH_CAP];
    return fs_path(path, "%s/%s", save_root_path(), name) ? plat_fs_links(path) : 0;
}

// As a new process would find the profile: no save mount, no crash injection, recovery run.
static void probe_restart(void)
{
    // Dropping the mount without a commit is what discards pending writes, and recovery then works
    // on a profile nobody has mounted. The save is mounted again at the end because the callers go
    // straight on to read save:/ paths.
    fs_mounts_drop_save();
    save_restart_state();
    save_recover();
    probe_check(&tally, mount_save(uid) == 0, "  FAIL: MountSaveData after a restart");
}

// --- storage group -------------------------------------------------------------------------------

static char profile_dir[TEMP_CAP + 64];

static void profile_make(void)
{
    char tmp[TEMP_CAP];
    if (!plat_temp_dir(tmp, sizeof tmp))
        rt_fatal("fs: %s", "temporary directory");
    // The process id keeps two probes running at once out of each other's folder.
    snprintf(profile_dir, sizeof profile_dir, "%s/zyq-probe-fs-%u", tmp,
             (unsigned)plat_process_id());
    // A process id can come round again, so a folder left by an earlier run is removed before the
    // profile is pointed at it; old save files would make the first CreateFile fail.
    remove_tree(profile_dir);
    fs_host_set_profile(profile_dir);
}

static void probe_save_mounts(void)
{
    probe_check(&tally, mount_save(other_uid) == FS_NO_SUCH_DATA,
                "  FAIL: MountSaveData for another user");
    probe_check(&tally, mount_save(uid) == 0, "  FAIL: MountSaveData");
    probe_check(&tally, mount_save(uid) == FS_EXISTS, "  FAIL: MountSaveData twice");
    // This override answers with a truth value, not a result code: 1 means the save data exists.
    probe_check(&tally,
                fs(SAVE_EXISTS, title, A(uid)) == 1 && fs(SAVE_EXISTS, other_title, A(uid)) == 0,
                "  FAIL: IsSaveDataExisting");
    probe_check(&tally, fs(MOUNT_SAVE_RO, A("other"), other_title, A(uid)) == FS_NO_SUCH_DATA,
                "  FAIL: MountSaveDataReadOnly of another title");
    // Mounting alone must not count as a save in progress; the busy checks that follow start from
    // this idle state.
    probe_check(&tally, !busy(), "  FAIL: idle at start");
}

static void probe_save_writes(void)
{
    const std::string file = "save:/probe.sav";
    uint64_t h = 0;
    int64_t size = 0;
    uint8_t small[16] = {};
    // Creating an empty file is already an uncommitted change, so the save counts as busy from
    // here until the commit.
    probe_check(&tally, fs_text(CREATE_FILE, file, 0) == 0 && busy(), "  FAIL: CreateFile");
    probe_check(&tally, fs_text(CREATE_FILE, file, 0) == FS_EXISTS, "  FAIL: CreateFile twice");
    probe_check(&tally, open_file(file, 2, &h) == 0, "  FAIL: OpenFile for writing");
    // The file is empty and mode 2 lacks the append bit, so even 16 bytes at offset 0 would extend
    // it and must be refused.
    probe_check(&tally, write_file(h, 0, small, sizeof small, 0) == FS_GROW_WITHOUT_APPEND,
                "  FAIL: a growing write without append");
    fs(CLOSE_FILE, h);
    probe_check(&tally, open_file(file, 6, &h) == 0, "  FAIL: OpenFile for append");
    // Two halves of 32 KiB: the second starts exactly at the end of the first, at 0x8000, and
    // grows the file to 0x10000. The second also passes a nonzero write option, so both option
    // values are used.
    probe_check(&tally,
                write_file(h, 0, pattern, 0x8000, 0) == 0 &&
                    write_file(h, 0x8000, pattern + 0x8000, 0x8000, 1) == 0,
                "  FAIL: WriteFile");
    probe_check(&tally, fs(GET_FILE_SIZE, A(&size), h) == 0 && size == 0x10000,
                "  FAIL: GetFileSize after writing");
    uint64_t got = 0;
    probe_check(&tally, fs(READ_FILE, A(&got), h, 0, A(small), sizeof small) == FS_WRONG_MODE,
                "  FAIL: ReadFile on a write-only handle");
    probe_check(&tally, fs(FLUSH_FILE, h) == 0, "  FAIL: FlushFile");
    probe_check(&tally, busy(),
                "  FAIL: a save file open for writing does not count as a save in progress");
    fs(CLOSE_FILE, h);
    probe_check(&tally, busy(),
                "  FAIL: closed but uncommitted save data does not count as a save in progress");
    probe_check(&tally, tx_commit() == 0 && !busy(), "  FAIL: Commit");
    probe_check(&tally, fs_text(COMMIT, "nomount") == FS_NOT_FOUND,
                "  FAIL: Commit of an unknown mount");
    // A parent step, a backslash, a colon and a trailing dot. Windows gives the last three a
    // meaning of their own in file names, so such a name would not lead to the same file on every
    // host.
    for (const char *bad : {"save:/../x", "save:/a\\b", "save:/a:b", "save:/a."})
        probe_check(&tally, fs_text(CREATE_FILE, bad, 0) == FS_BAD_PATH, "  FAIL: %s", bad);
    // Repeated slashes are folded in save paths as well, as they are for the RomFS.
    int ok = open_file("save://probe.sav", 1, &h) == 0;
    if (ok)
        fs(CLOSE_FILE, h);
    probe_check(&tally, ok, "  FAIL: save://probe.sav");
    probe_check(&tally, fs_text(CREATE_FILE, "nomount:/x", 0) == FS_NOT_FOUND,
                "  FAIL: a path on no mount");
}

// Reads up to 8 entries of an open directory; the count, -1 on a failure.
static int64_t dir_read(uint64_t h, uint8_t *entries)
{
    int64_t count = -1;
    return fs(READ_DIRECTORY, A(&count), A(entries), h, 8) == 0 ? count : -1;
}

// An entry takes 784 bytes: the name from offset 0, the type byte at 772 and the 64-bit size at
// 776. The size is copied out with memcpy, so the byte buffer is not read through a pointer of
// another type.
static int entry_is(const uint8_t *e, const char *name, int type, int64_t size)
{
    int64_t got;
    memcpy(&got, e + 776, sizeof got);
    return !strcmp((const char *)e, name) && e[772] == type && got == size;
}

static void probe_save_directories(void)
{
    uint64_t h = 0;
    probe_check(&tally,
                fs_text(CREATE_DIRECTORY, "save:/dir") == 0 &&
                    fs_text(CREATE_FILE, "save:/dir/inner.bin", 8) == 0,
                "  FAIL: CreateDirectory");
    int ok = open_file("save://dir//inner.bin", 1, &h) == 0;
    if (ok)
        fs(CLOSE_FILE, h);
    probe_check(&tally, ok, "  FAIL: save://dir//inner.bin");
    uint32_t type = 9;
    probe_check(&tally, fs(GET_ENTRY_TYPE, A(&type), A("save:/dir")) == 0 && type == 0,
                "  FAIL: GetEntryType (directory)");
    static uint8_t entries[8 * 784];
    // Mode 3 lists folders and files together, while mode 2, used further down, lists files only.
    if (probe_check(&tally, fs(OPEN_DIRECTORY, A(&h), A("save:/"), 3) == 0,
                    "  FAIL: OpenDirectory")) {
        int64_t n = dir_read(h, entries);
        probe_check(&tally, n == 2, "  FAIL: ReadDirectory count %lld", (long long)n);
        const uint8_t *e0 = entries, *e1 = entries + 784;
        // The order of a directory listing is not fixed, so both orders of the two entries pass.
        probe_check(&tally,
                    n == 2 &&
                        ((entry_is(e0, "dir", 0, 0) && entry_is(e1, "probe.sav", 1, 0x10000)) ||
                         (entry_is(e1, "dir", 0, 0) && entry_is(e0, "probe.sav", 1, 0x10000))),
                    "  FAIL: ReadDirectory entries");
        // The first read took both entries, so the handle is at its end; that is a success with a
        // count of 0, not an error.
        probe_check(&tally, dir_read(h, entries) == 0, "  FAIL: ReadDirectory at the end");
        fs(CLOSE_DIRECTORY, h);
    }
    ok = fs(OPEN_DIRECTORY, A(&h), A("save:/"), 2) == 0;
    if (ok) {
        ok = dir_read(h, entries) == 1 && entries[772] == 1;
        fs(CLOSE_DIRECTORY, h);
    }
    probe_check(&tally, ok, "  FAIL: ReadDirectory, files only");
    // The next group unmounts first, which would drop the new folder if it were not committed
    // here.
    probe_check(&tally, tx_commit() == 0, "  FAIL: Commit of the directories");
}

static void probe_save_reopen(void)
{
    const std::string file = "save:/probe.sav";
    uint64_t h = 0, h2 = 0, got = 0;
    int64_t size = 0;
    fs_text(UNMOUNT, SAVE);
    probe_check(&tally, open_refused(file, 1) == FS_NOT_FOUND, "  FAIL: open after Unmount");
    probe_check(&tally, mount_save(uid) == 0, "  FAIL: MountSaveData again");
    if (probe_check(&tally, open_file(file, 1, &h) == 0, "  FAIL: reopen")) {
        // Cleared so that the comparison cannot succeed on bytes left in the buffer by an earlier
        // read. The buffer comes from probe_rom_contents, which therefore has to run first.
        memset(buf_a, 0, PATTERN_BYTES);
        probe_check(&tally,
                    fs(GET_FILE_SIZE, A(&size), h) == 0 && size == 0x10000 &&
                        fs(READ_FILE_EXACT, h, 0, A(buf_a), PATTERN_BYTES) == 0 &&
                        !memcmp(buf_a, pattern, PATTERN_BYTES),
                    "  FAIL: reopened bytes");
        // 0xFFF6 is 65526, ten bytes before the end at 65536, so asking for 100 bytes must give 10
        // and still succeed.
        probe_check(&tally, fs(READ_FILE, A(&got), h, 0xFFF6, A(buf_a), 100) == 0 && got == 10,
                    "  FAIL: short read at the end");
        probe_check(&tally, write_file(h, 0, pattern, 1, 0) == FS_WRONG_MODE,
                    "  FAIL: WriteFile on a read-only handle");
        fs(CLOSE_FILE, h);
    }
    char host[FS_PATH_CAP];
    size_t n = 0;
    // Reads the file from the host folder, past the overrides, to show that the commit really put
    // the bytes there.
    uint8_t *disk = fs_path(host, "%s/probe.sav", save_root_path())
                        ? (uint8_t *)plat_file_read(host, &n)
                        : NULL;
    probe_check(&tally, disk && n == PATTERN_BYTES && !memcmp(disk, pattern, n),
                "  FAIL: the save file on disk");
    free(disk);
    int ok = open_file(file, 3, &h) == 0;
    probe_check(&tally,
                ok && fs(SET_FILE_SIZE, h, 100) == 0 && fs(GET_FILE_SIZE, A(&size), h) == 0 &&
                    size == 100,
                "  FAIL: SetFileSize");
    // Opened for reading while the first handle, which may write, is still open; both must be
    // allowed at once.
    int second = open_file(file, 1, &h2) == 0;
    probe_check(&tally, second, "  FAIL: a second handle on one file");
    if (second)
        fs(CLOSE_FILE, h2);
    if (ok)
        fs(CLOSE_FILE, h);
}

static void probe_save_renames(void)
{
    uint32_t type = 9;
    // The target comes from the directory group. A rename must not replace it, and the source has
    // to stay where it was for the next rename to work.
    probe_check(&tally,
                fs(RENAME_FILE, A("save:/probe.sav"), A("save:/dir/inner.bin")) == FS_EXISTS,
                "  FAIL: RenameFile over an existing file");
    probe_check(&tally,
                fs(RENAME_FILE, A("save:/probe.sav"), A("save:/renamed.sav")) == 0 &&
                    fs(GET_ENTRY_TYPE, A(&type), A("save:/renamed.sav")) == 0 && type == 1 &&
                    fs(GET_ENTRY_TYPE, A(&type), A("save:/probe.sav")) == FS_NOT_FOUND,
                "  FAIL: RenameFile");
    probe_check(&tally,
                fs_text(DELETE_FILE, "save:/renamed.sav") == 0 &&
                    fs_text(DELETE_FILE, "save:/renamed.sav") == FS_NOT_FOUND,
                "  FAIL: DeleteFile");
    probe_check(&tally,
                fs_text(DELETE_RECURSIVELY, "save:/dir") == 0 &&
                    fs(GET_ENTRY_TYPE, A(&type), A("save:/dir")) == FS_NOT_FOUND,
                "  FAIL: DeleteDirectoryRecursively");
    // At this point the file and the folder are gone, so the transaction group starts on an empty
    // save with nothing pending.
    probe_check(&tally, tx_commit() == 0 && !busy(), "  FAIL: Commit after the changes");
}

// --- save transactions ---------------------------------------------------------------------------

static const char TX_A[] = "save:/tx_a.sav", TX_B[] = "save:/tx_b.sav", TX_C[] = "save:/tx_c.sav";

// points is the number of steps at which the crash fired, or 0 when the loop ran into its cap.
// Each crash is then counted once, by whether both files held the old generation, both the new
// one, or anything else.
typedef struct CrashStats {
    int points, olds, news, mixed;
} CrashStats;

// Walks through four generations: 1 is committed, 2 is lost in a restart, 3 is committed and
// survives one, and 4 is dropped by Unmount. It leaves generation 3 committed, which is the value
// probe_tx_crashes starts from.
static void probe_tx_generations(void)
{
    // The single & is deliberate in effect: both files are written even if the first write fails,
    // which && would not do.
    probe_check(&tally,
                tx_write(TX_A, 1) & tx_write(TX_B, 1) && tx_commit() == 0 &&
                    tx_read_committed("tx_a.sav") == 1,
                "  FAIL: Commit of generation 1");
    probe_check(&tally, tx_write(TX_A, 2) & tx_write(TX_C, 2), "  FAIL: uncommitted writes");
    probe_check(&tally, tx_read(TX_A) == 2 && tx_read(TX_C) == 2,
                "  FAIL: reads do not see the game's uncommitted writes");
    probe_check(&tally, tx_read_committed("tx_a.sav") == 1 && tx_read_committed("tx_c.sav") == -1,
                "  FAIL: an uncommitted write reached the committed save");
    probe_restart();
    probe_check(&tally, tx_read(TX_A) == 1 && tx_read(TX_C) == -1,
                "  FAIL: an uncommitted write survived a restart");
    probe_check(&tally, tx_write(TX_A, 3) & tx_write(TX_B, 3) && tx_commit() == 0,
                "  FAIL: Commit of generation 3");
    probe_restart();
    probe_check(&tally, tx_read(TX_A) == 3 && tx_read(TX_B) == 3,
                "  FAIL: a commit lost in a restart");
    probe_check(&tally, tx_write(TX_A, 4), "  FAIL: write before Unmount");
    fs_text(UNMOUNT, SAVE);
    probe_check(&tally, mount_save(uid) == 0 && tx_read(TX_A) == 3,
                "  FAIL: Unmount without Commit kept the change");
}

// A crash injected at each step of a commit in turn; returns the generation last committed.
static int probe_tx_crashes(CrashStats *cs)
{
    // Must match the generation that probe_tx_generations left behind.
    int old = 3;
    for (int step = 1, g = 5;; g++, step++) {
        // Step and generation advance together, step 1 writing 5 and step 63 writing 67. If the
        // crash still fires then, the loop gives up, and the 0 in points makes the check in
        // probe_tx fail.
        if (g > (int)LAST_GENERATION) {
            cs->points = 0;
            return old;
        }
        int wrote = tx_write(TX_A, g) & tx_write(TX_B, g);
        // The crash is armed after the writes, so only the commit can meet it. tx_commit waits for
        // the commit to finish, so disarming afterwards does not come too early.
        save_crash_inject(step);
        uint32_t r = tx_commit();
        save_crash_inject(0);
        // No crash fired, so the commit has fewer steps than asked for and ran to its end. If that
        // first happens at step 8, there were 7 crash points and generation 12 is now committed.
        if (!save_crash_fired()) {
            probe_check(&tally,
                        r == 0 && wrote && tx_read_committed("tx_a.sav") == g &&
                            tx_read_committed("tx_b.sav") == g,
                        "  FAIL: Commit after the crash points");
            cs->points = step - 1;
            return g;
        }
        probe_restart();
        // was keeps the previous generation for the message, because old moves on below when the
        // new one was recovered.
        int a = tx_read(TX_A), b = tx_read(TX_B), was = old;
        if (a == old && b == old) {
            cs->olds++;
        } else if (a == g && b == g) {
            cs->news++;
            // The recovered generation becomes the one that the next crash may fall back to.
            old = g;
        } else {
            cs->mixed++;
        }
        // old has already been updated here, so this accepts a full recovery to either generation
        // and fails on a mixture.
        probe_check(&tally, wrote && a == old && b == old,
                    "  FAIL: crash at commit step %d: tx_a %d, tx_b %d (old %d, new %d)", step, a,
                    b, was, g);
        char tx_new[FS_PATH_CAP], tx_old[FS_PATH_CAP];
        fs_path(tx_new, "%s/save-tx/new", profile_dir);
        fs_path(tx_old, "%s/save-tx/old", profile_dir);
        // Recovery must clear both staging folders whichever way it went, or the next commit would
        // start on leftovers.
        probe_check(&tally,
                    plat_fs_kind(tx_new) == PLAT_FS_MISSING &&
                        plat_fs_kind(tx_old) == PLAT_FS_MISSING,
                    "  FAIL: crash at commit step %d: staging left after recovery", step);
    }
}

// Counts folders whose name does not begin with a dot. A backup folder that is missing or cannot
// be listed counts as 0.
static int backups_count(void)
{
    char dir[FS_PATH_CAP];
    Listing l;
    if (!fs_path(dir, "%s/save-backup", profile_dir) || listing_read(dir, &l) != PLAT_FS_OK)
        return 0;
    int n = 0;
    for (int i = 0; i < l.n; i++)
        n += l.e[i].kind == PLAT_FS_DIR && l.e[i].name[0] != '.';
    listing_free(&l);
    return n;
}

static void probe_tx_after_crashes(int g)
{
    int next = g + 1;
    // Only tx_a changes, so tx_b must keep generation g. Its link count above 1 shows that the
    // unchanged file was linked rather than copied, while the rewritten tx_a has a single name.
    probe_check(&tally,
                tx_write(TX_A, next) && tx_commit() == 0 && tx_read_committed("tx_a.sav") == next &&
                    tx_read_committed("tx_b.sav") == g && links_of("tx_b.sav") > 1 &&
                    links_of("tx_a.sav") == 1,
                "  FAIL: Commit of one changed file: tx_a %d links, tx_b %d links",
                (int)links_of("tx_a.sav"), (int)links_of("tx_b.sav"));
    int G = next + 1;
    int w1 = tx_write(TX_A, G);
    // Calls Commit without the wait in tx_commit, so the next write comes while the commit may
    // still be running. With g at 12, generation 14 is committed and 15 written straight after:
    // the game must read 15 while the committed file holds exactly 14.
    uint32_t r = fs_text(COMMIT, SAVE);
    int w2 = tx_write(TX_A, G + 1);
    int committed = tx_read_committed("tx_a.sav");
    probe_check(&tally, w1 && w2 && r == 0 && tx_read(TX_A) == G + 1 && committed == G,
                "  FAIL: a write right after Commit: committed tx_a %d, expected %d", committed, G);
    // There is no wait here either: the Unmount has to let the commit finish instead of dropping
    // it as it drops uncommitted writes.
    probe_check(&tally, fs_text(COMMIT, SAVE) == 0, "  FAIL: Commit before Unmount");
    fs_text(UNMOUNT, SAVE);
    probe_check(&tally,
                tx_read_committed("tx_a.sav") == G + 1 && mount_save(uid) == 0 &&
                    tx_read(TX_A) == G + 1,
                "  FAIL: an Unmount right after Commit lost it");
    // 99 stays uncommitted, so the read-only mount must still show the committed generation.
    // Writing through that mount is refused, and so is a rename from one mount to another.
    int wrote = tx_write(TX_A, 99);
    int mounted = fs(MOUNT_SAVE_RO, A("ro"), title, A(uid)) == 0;
    int ok = wrote && mounted && tx_read("ro:/tx_a.sav") == G + 1 &&
             open_refused("ro:/tx_a.sav", 2) == FS_READ_ONLY &&
             fs_text(CREATE_FILE, "ro:/x", 0) == FS_READ_ONLY &&
             fs(RENAME_FILE, A("save:/tx_a.sav"), A("ro:/y")) == FS_BAD_PATH;
    if (mounted)
        fs_text(UNMOUNT, "ro");
    probe_check(&tally, ok, "  FAIL: MountSaveDataReadOnly");
    // Deletions are pending changes like writes and reach the committed save only with the Commit.
    // They also get rid of the uncommitted 99.
    probe_check(&tally,
                fs_text(DELETE_FILE, TX_A) == 0 && fs_text(DELETE_FILE, TX_B) == 0 &&
                    tx_commit() == 0 && tx_read_committed("tx_a.sav") == -1,
                "  FAIL: Commit of deletions");
}

static void probe_tx(void)
{
    probe_tx_generations();
    CrashStats cs = {};
    int g = probe_tx_crashes(&cs);
    // At least one recovery of each kind is required, which shows that the crashes fell on both
    // sides of the point where a commit takes effect.
    probe_check(&tally, cs.points >= 4 && cs.olds >= 1 && cs.news >= 1 && cs.mixed == 0,
                "  FAIL: crash points: %d (%d old, %d new, %d mixed)", cs.points, cs.olds, cs.news,
                cs.mixed);
    int backups = backups_count();
    // Far more than three commits have run by now, so exactly 3 means that older backups are being
    // removed.
    probe_check(&tally, backups == 3, "  FAIL: save-backup holds %d saves", backups);
    probe_tx_after_crashes(g);
    printf("save tx: uncommitted writes visible to the game and dropped by a restart and by "
           "Unmount, commits kept; a crash at each of %d commit steps recovers to the old save %d "
           "times, the new one %d times, mixed %d times; %d backups\n",
           cs.points, cs.olds, cs.news, cs.mixed, backups);
}

// --- temporary and cache storage -----------------------------------------------------------------

static void probe_other_storage(void)
{
    // Unlike save data, a new file in temporary storage must not count as a save in progress.
    probe_check(&tally,
                fs_text(MOUNT_TEMP, "temp") == 0 && fs_text(CREATE_FILE, "temp:/t.bin", 4) == 0 &&
                    !busy(),
                "  FAIL: temporary storage");
    probe_check(&tally,
                fs(CREATE_CACHE, 3, 0x100000, 0x100000) == 0 &&
                    fs(CREATE_CACHE, 3, 0x100000, 0x100000) == FS_EXISTS,
                "  FAIL: CreateCacheStorage");
    // Index 3 was just created and index 9 was not, so mounting 9 must report missing data rather
    // than create it.
    probe_check(&tally,
                fs_text(MOUNT_CACHE, "cache", 3) == 0 &&
                    fs_text(MOUNT_CACHE, "cache9", 9) == FS_NO_SUCH_DATA,
                "  FAIL: MountCacheStorage");
    uint64_t list = 0;
    int32_t count = -1;
    // Room for the four records of 32 bytes that the read below asks for; the index is the first
    // field of a record.
    uint8_t infos[4 * 32];
    int ok = fs(OPEN_CACHE_LIST, A(&list)) == 0;
    if (ok) {
        int32_t index = -1;
        ok = fs(READ_CACHE_LIST, A(&count), A(infos), list, 4) == 0 && count == 1;
        memcpy(&index, infos, sizeof index);
        ok = ok && index == 3;
        fs(CLOSE_CACHE_LIST, list);
    }
    probe_check(&tally, ok, "  FAIL: cache storage list");
    fs(SET_PRIORITY, 1);
    // The mounts are released before their data is deleted, so neither the cache deletion nor the
    // removal of the profile works under a live mount.
    fs_text(UNMOUNT, "cache");
    fs_text(UNMOUNT, "temp");
    probe_check(&tally, fs(DELETE_CACHE, 3) == 0, "  FAIL: DeleteCacheStorage");
    fs_text(UNMOUNT, SAVE);
    int removed = remove_tree(profile_dir) == 0 && plat_fs_kind(profile_dir) == PLAT_FS_MISSING;
    probe_check(&tally, removed, "  FAIL: the temporary profile was not deleted");
    // The verdict looks at the failures of the whole run so far, so an earlier RomFS failure also
    // turns it into "see FAIL lines".
    printf("storage: save create/write/commit/reopen, directories, rename/delete, temporary and "
           "cache storage in a temporary profile: %s; profile deleted: %s\n",
           tally.failures ? "see FAIL lines" : "ok", removed ? "yes" : "no");
}

static void probe_storage(void)
{
    profile_make();
    account_uid(uid);
    memcpy(other_uid, uid, sizeof uid);
    ((uint8_t *)other_uid)[0] ^= 1;
    title = rt_title_id();
    other_title = title + 4096;
    // Each 256-byte block begins with its own number: byte 0 is 0, byte 1 is 7 and byte 256 is
    // 1793 % 256 = 1. All 256 blocks therefore differ, and a block read from or written to the
    // wrong place does not compare equal.
    for (uint32_t i = 0; i < PATTERN_BYTES; i++)
        pattern[i] = (uint8_t)((7 * i + (i >> 8)) % 256);
    probe_save_mounts();
    probe_save_writes();
    probe_save_directories();
    probe_save_reopen();
    probe_save_renames();
    probe_tx();
    probe_other_storage();
}

// --- add-on content ------------------------------------------------------------------------------

static const char AOC[] = "aocprobe";
static const char LAYOUT[] = "menu/image/button.vrell";

// The prompts' layout through the port's pack; 1 when the prompts serve it.
static int probe_aoc_layout(void)
{
    char host[FS_PATH_CAP];
    // When the prompts do not provide this layout there is nothing to compare, so the function
    // returns 0 without running a check.
    if (!prompts_file(LAYOUT, host, sizeof host))
        return 0;
    int64_t host_size = plat_file_size(host), size = -1;
    PlatFile f = plat_file_open(host);
    probe_check(&tally, f && host_size >= 0, "  FAIL: the prompts' layout opens");
    plat_file_close(f);
    std::string path = std::string(AOC) + ":/" + LAYOUT;
    uint32_t type = 9;
    uint64_t h = 0;
    probe_check(&tally, fs(GET_ENTRY_TYPE, A(&type), A(path.c_str())) == 0 && type == 1,
                "  FAIL: the port's pack lists the layout");
    int ok = open_file(path, 1, &h) == 0;
    // The size reported through the pack is compared with that of the host file; the contents are
    // not read.
    probe_check(&tally, ok && fs(GET_FILE_SIZE, A(&size), h) == 0 && size == host_size,
                "  FAIL: the port's pack serves the layout");
    if (ok)
        fs(CLOSE_FILE, h);
    probe_check(&tally, open_refused(path, 2) == FS_READ_ONLY,
                "  FAIL: the port's pack opens for writing");
    return 1;
}

static void probe_aoc(void)
{
    int32_t packs[AOC_SLOTS];
    int n = fs_aoc_list(packs, 0, AOC_SLOTS), port = fs_aoc_port_pack();
    // Testing n first keeps packs[-1] from being read when the list is empty. The port's pack, 98,
    // must come last, and the loop then allows nothing beside it but 5.
    int only_ours = n > 0 && packs[n - 1] == 98;
    for (int i = 0; i < n; i++)
        only_ours = only_ours && (packs[i] == 5 || packs[i] == 98);
    probe_check(&tally, !port || only_ours, "  FAIL: the port's pack beside a searched pack");
    // Mounted before the branch because both cases test the outcome: a listed pack must mount, and
    // an unlisted one must give FS_NO_SUCH_DATA.
    uint32_t mounted = fs_text(MOUNT_AOC, AOC, 98);
    if (!port) {
        probe_check(&tally, mounted == FS_NO_SUCH_DATA,
                    "  FAIL: the port's pack mounts while it is not listed");
        if (mounted == 0)
            fs_text(UNMOUNT, AOC);
        printf("add-on content: %d packs, no port pack\n", n);
        return;
    }
    probe_check(&tally, mounted == 0, "  FAIL: mount of the port's pack: %#x", mounted);
    uint32_t type = 9;
    // The pack answers only for prompt files, so other names must come back as not found even
    // while it is mounted.
    probe_check(&tally, fs(GET_ENTRY_TYPE, A(&type), A("aocprobe:/key.bin")) == FS_NOT_FOUND,
                "  FAIL: the port's pack has a key.bin");
    probe_check(&tally, open_refused("aocprobe:/kmet/common.kmet", 1) == FS_NOT_FOUND,
                "  FAIL: the port's pack answers for a file that is no prompt");
    int served = probe_aoc_layout();
    if (mounted == 0)
        fs_text(UNMOUNT, AOC);
    printf("add-on content: %d packs with the port's, prompts %s\n", n,
           served ? "served" : "not chosen");
}

// --- the run -------------------------------------------------------------------------------------

static void probe_end(void)
{
    // Checked once after all the calls, so it covers the whole run but does not say which override
    // was at fault. It has to come before the stack and the CPU state are released.
    int kept = pcpu->sp == A(pstack + STACK_BYTES);
    for (int r = 19; r <= 29; r++)
        kept = kept && pcpu->x[r] == CALLEE_SAVED + (uint64_t)(r - 19);
    probe_check(&tally, kept, "  FAIL: an override lost a callee-saved register");
    mem_kernel_free(pstack, STACK_BYTES);
    plat_aligned_free(pcpu);
    plat_file_close(image);
    free(buf_a);
    free(buf_b);
    if (tally.failures) {
        printf("probe-fs: FAILED (%u of %u checks)\n", tally.failures, tally.checks);
        // A failed check only adds to the tally and lets the run go on; this is where the failures
        // become the result.
        result = 1;
        return;
    }
    printf("probe-fs: passed (%llu files, %d sampled)\n", (unsigned long long)n_files,
           (int)SAMPLES);
    result = 0;
}

static void probe_main(Cpu *)
{
    overrides_register();
    cpu_make();
    fs(INITIALIZE);
    n_files = romfs_file_count();
    probe_rom_mounts();
    probe_paths();
    probe_rom_contents();
    probe_storage();
    probe_aoc();
    probe_end();
}

int probe_fs(void)
{
    // result is read right after this call, so probe_main must have finished by the time it
    // returns. The value is 0 when the checks held and 1 otherwise.
    kern_run_on_guest_main(probe_main);
    return result;
}
