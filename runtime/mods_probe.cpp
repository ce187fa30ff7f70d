// The mods probe (--probe-mods): the mods store against trees of mod folders the probe builds
// beside the executable: how folders are recognised and classified, their order and switching
// from the settings, the add-on content files mods supply, and the ExeFS data writes the
// mod-code build prepared. Every failed check prints one "FAIL mods: " line to standard error;
// the run always goes to the end.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/cfg.h"
#include "core/mods.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"

// Runs two rounds, each of which empties and rebuilds the same folder, points the mods settings at
// it, rescans, and compares the resulting list with fixed expectations. The tree path and build id
// are worked out once in probe_mods and shared by the builders and the checks, so they must be set
// before either round starts. The first round ends with the switching checks, because those
// rewrite the order and enabled settings the earlier ones depend on. The second hands made-up
// build results to the store before scanning, then lets it write into a small buffer that takes
// the place of main's memory.
enum { PATH_CAP = 2048, TEXT_CAP = 1024, DATA_BUFFER = 64, DATA_START = 8 };

// Pack n has the game's title id plus 0x1000 plus n, so pack 1 is at +0x1001 and pack 99 at
// +0x1063.
static const uint64_t AOC_TITLE_OFFSET = 0x1000;
// Files get these five bytes without the terminating zero, the same bytes fnv1a hashes for the
// content hash in hand_over_cache. The two must stay in step.
static const char PROBE_BYTES[] = "probe";

// Raised by check alone and turned into the exit status at the end of probe_mods.
static int fails;
static char tree[PATH_CAP];     // "mods-probe" beside the executable
static char build_id[TEXT_CAP]; // main's build id, "0" when it has none

static void check(int ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Counts a failure and returns, so a caller whose later steps depend on the condition has to test
// it again itself, as probe_first_tree does with the mod count.
static void check(int ok, const char *fmt, ...)
{
    if (ok)
        return;
    fails++;
    va_list ap;
    va_start(ap, fmt);
    fputs("FAIL mods: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// The title id of the game (pack 0) or of add-on content pack n, as 16 hexadecimal digits.
static const char *title(int pack, int lower)
{
    // Four buffers are used in turn, so a result lasts until the fourth call after it.
    // build_first_tree takes exactly four ids while holding the first two; a fifth call there
    // would overwrite t.
    static char ids[4][17];
    static int next;
    char *id = ids[next++ % 4];
    uint64_t value = rt_title_id() + (pack ? AOC_TITLE_OFFSET + (uint64_t)pack : 0);
    snprintf(id, sizeof ids[0], lower ? "%016llx" : "%016llX", (unsigned long long)value);
    return id;
}

// --- the tree ----------------------------------------------------------------------------------

static int tree_path(void)
{
    return plat_exe_beside("mods-probe", tree, sizeof tree);
}

// Makes the folders of the relative path and, when a name follows the last "/", the file with
// the probe's five bytes.
static void build(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void build(const char *fmt, ...)
{
    // Tree and relative path hold at most 2047 characters each, so with the slash and the
    // terminator the joined path just fits 4096 bytes.
    char relative[PATH_CAP], path[PATH_CAP * 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(relative, sizeof relative, fmt, ap);
    va_end(ap);
    snprintf(path, sizeof path, "%s/%s", tree, relative);
    // The format above puts in a slash, so the search cannot fail. The path is cut there to make
    // the parent folders and then restored: "A/romfs/x.bin" makes A/romfs and writes x.bin, while
    // "F/romfs/" leaves nothing after the slash and stays an empty folder.
    char *slash = strrchr(path, '/');
    *slash = 0;
    plat_file_mkdir_p(path);
    *slash = '/';
    if (slash[1])
        plat_file_write(path, PROBE_BYTES, sizeof PROBE_BYTES - 1);
}

// Declared ahead because remove_entry and remove_dir call each other.
static void remove_dir(const char *dir);

// Links are removed themselves, never followed: a link in the tree may point anywhere.
static int remove_entry(const char *name, int kind, uint64_t, void *ctx)
{
    char path[PATH_CAP * 2];
    snprintf(path, sizeof path, "%s/%s", (const char *)ctx, name);
    if (kind == PLAT_FS_DIR)
        remove_dir(path);
    else if (kind == PLAT_FS_LINK)
        plat_fs_rmdir(path);
    else
        plat_fs_unlink(path);
    return 1;
}

// Depth first: the contents go before the folder, since a folder that still holds entries cannot
// be removed. The folder's own path travels as the context so that remove_entry can build full
// paths; the cast drops const, but the callback just reads it.
static void remove_dir(const char *dir)
{
    plat_fs_list(dir, remove_entry, (void *)dir);
    plat_fs_rmdir(dir);
}

// The root gets the same treatment as the entries: if "mods-probe" is itself a link, the link goes
// and its target is left alone. When nothing is there, nothing happens.
static void remove_tree(void)
{
    int kind = plat_fs_kind(tree);
    if (kind == PLAT_FS_DIR)
        remove_dir(tree);
    else if (kind == PLAT_FS_LINK)
        plat_fs_rmdir(tree);
    else if (kind == PLAT_FS_FILE)
        plat_fs_unlink(tree);
}

// Leftovers of an interrupted run or of the first round would show up as extra mods and upset the
// counts and indices, so the old tree goes first.
static void new_tree(void)
{
    remove_tree();
    plat_file_mkdir_p(tree);
}

// Fourteen top-level folders, each a case of its own. A new one also needs an entry in
// probe_first_tree's order table, and check_switching's written-out order and last index 13 must
// follow.
static void build_first_tree(void)
{
    const char *t = title(0, 0), *a1 = title(1, 0);
    build("A/romfs/x.bin");
    // K below supplies the same file for pack 1, which lets check_aoc see one mod override
    // another.
    build("A/%s/romfs/kmet/common.kmet", a1);
    build("B/atmosphere/contents/%s/romfs/x.bin", t);
    build("C/contents/%s/romfs/y.bin", t);
    // No other mod has c.kmet, so once C is disabled a request for it must find nothing.
    build("C/contents/%s/romfs/kmet/c.kmet", a1);
    build("D/exefs/main.pchtxt");
    build("E/exefs/subsdk9");
    build("F/romfs/");
    build("G/romfs/z.bin");
    build("G/exefs/1234.ips");
    build("Ultra Ж/romfs/u.bin");
    build("H/romfs/h.bin");
    build("H/exefs/subsdk9");
    build("I/romfs/i.bin");
    build("I/exefs/main");
    build("J/cheats/0123456789ABCDEF.txt");
    build("K/atmosphere/contents/%s/romfs/kmet/common.kmet", a1);
    build("K/atmosphere/contents/%s/romfs/kmet/gb/common_ms.kmet", a1);
    build("K/%s/romfs/stream/a.wav", title(99, 1));
    // A title folder without a romfs folder inside; K must still count two packs, not three.
    build("K/contents/%s/notromfs/x.bin", title(9, 0));
    build("L/romfs/l.bin");
    build("L/cheats/0123456789ABCDEF.txt");
    build("L/exefs/main.npdm");
    // Named after main's own build id, unlike G's patch, so it counts as meant for this version
    // but not yet built.
    build("M/atmosphere/exefs_patches/x/%s.ips", build_id);
}

// --- the mods as listed ----------------------------------------------------------------------

static int index_of(const char *name)
{
    // mods_at gives NULL past the last mod, which ends the loop.
    for (int i = 0; const ModInfo *m = mods_at(i); i++)
        if (!strcmp(m->name, name))
            return i;
    return -1;
}

static const ModInfo *mod(const char *name)
{
    // An unknown name yields this zeroed record instead of NULL, so checks can read fields
    // directly and simply fail when a mod is missing.
    static const ModInfo none = {};
    int i = index_of(name);
    return i < 0 ? &none : mods_at(i);
}

// The path ends with the suffix, "\" read as "/".
static int ends_with(const char *path, const char *suffix)
{
    size_t n = strlen(path), s = strlen(suffix);
    if (n < s)
        return 0;
    // Compares the last s characters, case included. For "mods\A\romfs" and "A/romfs" n is 12 and
    // s is 7, so the comparison starts at index 5, the "A". Nothing requires a separator before
    // the suffix.
    for (size_t i = 0; i < s; i++) {
        char p = path[n - s + i] == '\\' ? '/' : path[n - s + i];
        char q = suffix[i] == '\\' ? '/' : suffix[i];
        if (p != q)
            return 0;
    }
    return 1;
}

// The format is passed on at run time, so the compiler does not check it here: it must hold
// exactly one %s.
static int ends_fmt(const char *path, const char *fmt, const char *id)
{
    char suffix[PATH_CAP];
    snprintf(suffix, sizeof suffix, fmt, id);
    return ends_with(path, suffix);
}

// The kind is compared as a whole, not as a mask, so an unexpected extra flag fails the check too.
static int kind_problem(const char *name, int kind, int problem)
{
    const ModInfo *m = mod(name);
    return m->kind == kind && (int)m->problem == problem;
}

// The file (or, for an empty want, the folder) mods serve for the path of the pack; for want
// NULL, nothing is served.
static int aoc_is(int pack, const char *path, const char *want)
{
    char out[PATH_CAP];
    // Starts at neither 0 nor 1, so a call that reports success without setting it fails both the
    // file and the folder test.
    int folder = -1;
    int served = mods_aoc_file(pack, path, out, sizeof out, &folder);
    if (!want)
        return !served;
    if (!*want)
        return served && folder == 1;
    return served && folder == 0 && ends_with(out, want);
}

static int aoc_is_fmt(int pack, const char *path, const char *fmt, const char *id)
{
    char want[PATH_CAP];
    snprintf(want, sizeof want, fmt, id);
    return aoc_is(pack, path, want);
}

// Looks at the first n entries and ignores any after them; the caller compares the count
// separately.
static int order_is(const char *const *names, int n)
{
    for (int i = 0; i < n; i++)
        if (!mods_at(i) || strcmp(mods_at(i)->name, names[i]))
            return 0;
    return 1;
}

static void check_classes(void)
{
    const char *t = title(0, 0), *a1 = title(1, 0), *a99 = title(99, 0);
    // The kind still lists the RomFS although the plugin makes the mod unusable: kind tells what
    // was found, problem whether it can be used.
    check(kind_problem("H", MOD_ROMFS | MOD_SUBSDK, MOD_PLUGIN), "RomFS + subsdk plugin: unusable");
    check(kind_problem("I", MOD_ROMFS | MOD_SUBSDK, MOD_PLUGIN), "RomFS + replaced exefs/main");
    check(ends_fmt(mod("B")->romfs, "B/atmosphere/contents/%s/romfs", t), "Atmosphere RomFS root");
    check(ends_fmt(mod("C")->romfs, "C/contents/%s/romfs", t), "contents RomFS root");
    check(ends_with(mod("A")->romfs, "A/romfs") && kind_problem("A", MOD_ROMFS | MOD_AOC, MOD_OK),
          "plain RomFS mod with an add-on content folder");
    check(!mod("C")->enabled && mod("A")->enabled && mod("B")->enabled && mod("G")->enabled &&
              mod("Ultra Ж")->enabled,
          "mods_disabled switches C off");
    check(kind_problem("D", MOD_EXEFS, MOD_EXEFS_OTHER) && mod("D")->other_version == 1,
          "ExeFS patch mod without a build id: another version's");
    check(mod("E")->problem == MOD_PLUGIN, "subsdk-only mod is a plugin mod");
    check(mod("F")->problem == MOD_EMPTY, "empty RomFS folder");
    check(kind_problem("G", MOD_ROMFS | MOD_EXEFS, MOD_OK) && mod("G")->other_version == 1,
          "RomFS + another version's ExeFS patch: the RomFS is used");
    check(kind_problem("M", MOD_EXEFS, MOD_EXEFS_LATER) && mod("M")->pending == 1,
          "an ExeFS patch for main the build lacks waits for the setup");
    check(kind_problem("J", MOD_CHEATS, MOD_OK) && ends_with(mod("J")->cheats, "J/cheats"),
          "cheats-only mod");
    const ModInfo *k = mod("K");
    check(kind_problem("K", MOD_AOC, MOD_OK) && k->naoc == 2 && !k->romfs[0],
          "add-on content only mod: packs 1 and 99, a title folder without romfs left out");
    // Finds which slot holds pack 1, so the order of the two packs does not matter. The other slot
    // is 1 - pack1, which makes sense only with two packs; the check below tests naoc again before
    // reading either slot.
    int pack1 = k->naoc == 2 && k->aoc[0].index == 1 ? 0 : 1;
    check(k->naoc == 2 && k->aoc[pack1].index == 1 &&
              ends_fmt(k->aoc[pack1].root, "K/atmosphere/contents/%s/romfs", a1) &&
              k->aoc[1 - pack1].index == 99 && ends_fmt(k->aoc[1 - pack1].root, "K/%s/romfs", a99),
          "add-on content roots by title id, any case");
    check(kind_problem("L", MOD_ROMFS | MOD_CHEATS, MOD_OK),
          "RomFS + cheats, main.npdm is no code");
    check(mod("Ultra Ж")->kind == MOD_ROMFS && ends_with(mod("Ultra Ж")->romfs, "Ultra Ж/romfs"),
          "Unicode folder name");
}

static void check_aoc(void)
{
    const char *a1 = title(1, 0), *a99 = title(99, 1);
    check(aoc_is_fmt(1, "kmet/common.kmet", "A/%s/romfs/kmet/common.kmet", a1),
          "add-on content file: the higher mod wins");
    // K also holds common_ms.kmet, which A lacks, so the count is 1 and not 2.
    check(mod("K")->overridden == 1 && !strcmp(mod("K")->overridden_by, "A"),
          "the lower mod's file is counted as overridden");
    check(aoc_is_fmt(1, "/KMET/GB/Common_MS.kmet",
                     "K/atmosphere/contents/%s/romfs/kmet/gb/common_ms.kmet", a1),
          "add-on content path in another case, with a leading slash");
    check(aoc_is(1, "kmet", "") && aoc_is(1, "kmet/gb", ""), "add-on content folders");
    check(aoc_is_fmt(99, "stream/a.wav", "K/%s/romfs/stream/a.wav", a99),
          "add-on content file of pack 99 (%s)", a99 + 12);
    // "kme" is a mere prefix of the folder "kmet", so a lookup that compared beginnings instead of
    // whole path parts would be caught here.
    check(aoc_is(2, "kmet/common.kmet", NULL) && aoc_is(1, "kmet/missing.kmet", NULL) &&
              aoc_is(1, "kme", NULL),
          "no file for another pack, a missing path or a part of a folder name");
    check(aoc_is(1, "kmet/c.kmet", NULL), "a disabled mod's add-on content files are not served");
}

static void check_switching(void)
{
    check(!mods_changed(), "nothing changed after the scan");
    // The list starts as B, A, C and so on; moving index 1 up puts A on top. The indices below
    // count from this new order.
    mods_move(1, -1);
    check(!strcmp(mods_at(0)->name, "A") && !strcmp(mods_at(1)->name, "B"), "move up");
    const char *order = cfg_get("ZYQ_MODS_ORDER");
    // The setting held "B|A|Gone"; after one move it names all fourteen folders, and "Gone", which
    // has no folder, has dropped out.
    check(order && !strcmp(order, "A|B|C|D|E|F|G|H|I|J|K|L|M|Ultra Ж"),
          "order written without the gone name");
    mods_move(0, -1);
    check(!strcmp(mods_at(0)->name, "A"), "move up at the top does nothing");
    mods_move(13, 1);
    check(!strcmp(mods_at(13)->name, "Ultra Ж"), "move down at the bottom does nothing");
    mods_set_enabled(2, 1);
    // An unset value and an empty one both count as nothing disabled.
    const char *disabled = cfg_get("ZYQ_MODS_DISABLED");
    check(mods_at(2)->enabled && (!disabled || !*disabled), "switching C on empties mods_disabled");
    mods_set_enabled(0, 0);
    disabled = cfg_get("ZYQ_MODS_DISABLED");
    check(disabled && !strcmp(disabled, "A"), "switching A off writes it");
    check(mods_changed() != 0, "changes seen");
    // A was just switched off, yet its file is still served: the files in use follow the scan, not
    // later changes to the list.
    check(aoc_is_fmt(1, "kmet/common.kmet", "A/%s/romfs/kmet/common.kmet", title(1, 0)),
          "menu changes apply at the next start");
}

static void probe_first_tree(void)
{
    static const char *const order[] = {"B", "A", "C", "D", "E", "F", "G",
                                        "H", "I", "J", "K", "L", "M", "Ultra Ж"};
    const int n = (int)(sizeof order / sizeof order[0]);
    new_tree();
    build_first_tree();
    cfg_set("ZYQ_MODS_DIR", tree);
    // "Gone" matches no folder, so the expected order is B, A, then the remaining twelve by name.
    cfg_set("ZYQ_MODS_ORDER", "B|A|Gone");
    cfg_set("ZYQ_MODS_DISABLED", "C");
    mods_rescan();
    mods_scan();
    check(mods_count() == n, "fourteen mod folders");
    // The checks further on use fixed positions and would report misleading failures on a list of
    // another length.
    if (mods_count() != n)
        return;
    check(order_is(order, n), "order: mods_order first, the rest by name");
    if (!order_is(order, n))
        return;
    check_classes();
    check_aoc();
    check_switching();
}

// --- ExeFS data writes -------------------------------------------------------------------------

static uint32_t fnv1a(const char *text)
{
    uint32_t h = 0x811C9DC5u;
    // The cast keeps bytes above 0x7F from being sign-extended before the exclusive or; the
    // product wraps modulo 2^32.
    for (const char *p = text; *p; p++)
        h = (h ^ (uint8_t)*p) * 0x01000193u;
    return h;
}

// Hashes the file's path relative to the mods folder, with forward slashes, not its contents. The
// pattern must match the one probe_second_tree builds the files with.
static uint32_t file_hash(const char *mod_name)
{
    char relative[PATH_CAP];
    snprintf(relative, sizeof relative, "%s/exefs/%s.ips", mod_name, build_id);
    return fnv1a(relative);
}

static int store_buffer(uint64_t dest, const void *src, size_t n)
{
    memcpy((void *)dest, src, n);
    return 1;
}

static void hand_over_cache(void)
{
    // One content hash serves all five mods because build writes the same bytes to each file.
    const uint32_t c = fnv1a(PROBE_BYTES);
    uint32_t hn = file_hash("N"), hp = file_hash("P"), hq = file_hash("Q"), hx = file_hash("X"),
             hy = file_hash("Y");
    char status[512], data[768];
    snprintf(status, sizeof status,
             "%08X\t%08X\tdata\t-\tdata 11\n%08X\t%08X\tdata\t-\tdata 1\n%08X\t%08X\tdata\t-\tdata "
             "4\n%08X\t%08X\tdata\t-\tdata 1\n%08X\t%08X\tdata\t-\tdata 1\n",
             hn, c, hp, c, hq, c, hx, c, hy, c);
    // Offsets and bytes are hexadecimal. N has 3 + 8 = 11 bytes, as its status says; P's line at 4
    // lies below DATA_START, 8; Q's status promises 4 bytes but one is given; X and Y both write
    // 0x28. The DEADBEEF line belongs to none of the mods, and one line ends in CR LF to try that
    // ending as well.
    snprintf(data, sizeof data,
             "# file hash, content hash, offset in main, bytes[, base]\n%08X\t%08X\t10\t414243\n"
             "%08X\t%08X\t18\t0800000000000000\tbase\r\nDEADBEEF\t%08X\t20\t99\n%08X\t%08X\t4\t77\n"
             "%08X\t%08X\t30\t66\n%08X\t%08X\t28\tBB\n%08X\t%08X\t28\tAA\n",
             hn, c, hn, c, c, hp, c, hq, c, hx, c, hy, c);
    mods_probe_cache(status, data);
}

static int all_bytes(const uint8_t *b, uint8_t value)
{
    for (int i = 0; i < DATA_BUFFER; i++)
        if (b[i] != value)
            return 0;
    return 1;
}

static void check_data_writes(void)
{
    static uint8_t b[DATA_BUFFER];
    // The buffer's host address is passed as main's base, so offset 0x10 lands in b[0x10] and
    // store_buffer can copy straight to the address it is given.
    const uint64_t at = (uint64_t)b;
    int n = index_of("N"), p = index_of("P"), q = index_of("Q");
    check(kind_problem("N", MOD_EXEFS, MOD_OK) && mod("N")->ndata == 1 && mod("N")->nsets == 0,
          "an ExeFS patch file with data writes only makes a usable mod");

    memset(b, 0, sizeof b);
    int stored = mods_exefs_data(n, at, DATA_BUFFER, DATA_START, store_buffer);
    uint64_t word;
    memcpy(&word, b + 0x18, sizeof word);
    // The word's bytes 08 00 ... are the little-endian value 8, and the line's "base" mark adds
    // the load address, giving at + 8. b[0x20] would be 0x99 had the foreign line been applied.
    check(stored == 11 && !memcmp(b + 0x10, "ABC", 3) && word == at + 8 && b[0x20] == 0,
          "data writes: bytes as they are, a DT_RELR word rebased, other files' lines left");

    // A fill that none of the lines contain makes any stray store visible. It stays in place over
    // both refused calls, so one look at the buffer afterwards covers P and Q.
    memset(b, 0x5A, sizeof b);
    check(mods_exefs_data(p, at, DATA_BUFFER, DATA_START, store_buffer) == -1,
          "a line below main's data keeps all out");
    check(mod("N")->data_bytes == 11 && mod("Q")->data_bytes == 4,
          "the status lines count the data bytes");
    check(mods_exefs_data(q, at, DATA_BUFFER, DATA_START, store_buffer) == -1,
          "a data file holding fewer bytes than the status counts keeps all out");
    check(all_bytes(b, 0x5A), "nothing stored when a line does not fit or bytes are missing");

    memset(b, 0, sizeof b);
    // Y comes first from the setting; N, P, Q and X follow by name, which puts X last at index 4.
    check(index_of("Y") == 0 && index_of("X") == 4, "mods_order puts Y on top and X at the bottom");
    mods_exefs_apply(at, DATA_BUFFER, DATA_START, store_buffer);
    check(b[0x28] == 0xAA, "two mods write the same byte: the top mod's byte stays");
    // Q's byte 0x66 at 0x30 is in range by itself, but must stay out because the mod is refused as
    // a whole.
    check(!memcmp(b + 0x10, "ABC", 3) && b[0x30] == 0,
          "the other mods' data as each one stores it alone");
    int started = 0;
    for (int i = 0; i < mods_count(); i++)
        started += mods_started(i) != 0;
    // N, X and Y make up the three; X counts as started even though its one byte lost to Y's.
    check(started == 3 && mod("P")->problem == MOD_EXEFS_LATER &&
              mod("Q")->problem == MOD_EXEFS_LATER,
          "a mod whose data cannot be stored is off as a whole");
}

static void probe_second_tree(void)
{
    new_tree();
    for (const char *name : {"N", "P", "Q", "X", "Y"})
        build("%s/exefs/%s.ips", name, build_id);
    // Comes before the scan because N's state and byte counts are expected to follow from these
    // lines.
    hand_over_cache();
    cfg_set("ZYQ_MODS_DIR", tree);
    cfg_set("ZYQ_MODS_ORDER", "Y");
    // Clears the "A" that check_switching left in the setting.
    cfg_set("ZYQ_MODS_DISABLED", "");
    mods_rescan();
    mods_scan();
    int present = 1;
    for (const char *name : {"N", "P", "Q", "X", "Y"})
        present &= index_of(name) >= 0;
    check(present, "second scan: five mods");
    // These three indices go straight to mods_exefs_data, so they must not be -1. X and Y are
    // looked up by name, and a missing one merely fails its check.
    if (index_of("N") >= 0 && index_of("P") >= 0 && index_of("Q") >= 0)
        check_data_writes();
    mods_probe_cache(NULL, NULL);
}

int probe_mods(void)
{
    // Without a path nothing has been built, so there is nothing to clean up and no result line is
    // printed.
    if (!tree_path())
        return 1;
    fails = 0;
    const char *id = mods_main_build_id();
    // The id becomes part of file names, so an absent or empty one is replaced by "0" to keep
    // names such as "N/exefs/0.ips" valid.
    snprintf(build_id, sizeof build_id, "%s", id && *id ? id : "0");
    probe_first_tree();
    probe_second_tree();
    remove_tree();
    printf("mods: %s\n", fails ? "FAIL" : "ok");
    return fails ? 1 : 0;
}
