// The configuration store probe (--probe-cfg): the store's layers and their order, the settings
// file's syntax, what a save does to a file, reset, save status, the overlay's key metadata and
// the defaults table, and the input helpers that turn settings into pad input (the rumble curve,
// the binding map with its mouse and stick helpers). Every failed check prints one "FAIL cfg: "
// line to standard error; the run always goes to the end.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/cfg.h"
#include "core/input_poll.h"
#include "runtime/host.h"
#include "runtime/input_map.h"
#include "runtime/platform/platform.h"

// The checks share one settings store, one probe file, the process environment and the input map
// in effect, so probe_cfg runs them in a fixed order and several start from what the one before
// left behind. Each one writes a file or sets variables, calls the store or the input helpers, and
// passes the compared result to check, which counts failures in fails. That count decides the
// printed verdict and the return value. Pure helper functions are called directly with numbers
// whose results can be worked out by hand.
enum { PATH_CAP = 1024, HELD_MAX = 5, KEYS_OUT = 8, LINE_CAP = 256 };

// A child that cannot give its answer in this time is stuck.
static const uint32_t CHILD_TIME_LIMIT_MS = 10000;

// Raised by check and directly by check_defaults_table; probe_cfg zeroes it before the first check
// and turns it into the result.
static int fails;
// Filled by probe_paths, which has to succeed before any check uses either path.
static char probe_ini[PATH_CAP];  // "cfg-probe.ini" beside the executable
static char unwritable[PATH_CAP]; // the same name in a folder that does not exist
// The probe does not create this file, so loading it empties the store and leaves the environment
// and the defaults table as the sources of a value.
static const char MISSING_INI[] = "cfg-probe-missing.ini";

// The probe's settings files, byte for byte: what a player wrote by hand (a byte-order mark,
// CR LF line ends, a last line without one), a file to edit and what editing it must give, and
// the two files of the reset rows.
#define BOM "\xEF\xBB\xBF"
// The lines pair up with the rows of check_reading. The two trace lines show that the later one
// wins, while the upscaler pair puts the legacy name last to show that there the prefix decides
// and not the order.
static const char READ_INI[] = BOM "# comment\r\n"
                                   "; another comment\r\n"
                                   "[frame rate]\r\n"
                                   "  fps60 = 0  \r\n"
                                   "Realtime=0\r\n"
                                   "[Display]\r\n"
                                   "GPU_name = \"My GPU 1\"\r\n"
                                   "ZYQ_Locale = de-DE\r\n"
                                   "JYV_Gpu_index = 2\r\n"
                                   "ZYQ_Upscaler = fsr\r\n"
                                   "JYV_Upscaler = bilinear\r\n"
                                   "lang =\r\n"
                                   "trace = a\r\n"
                                   "trace = b\r\n"
                                   "no_such_setting = 1\r\n"
                                   "no equals sign\r\n"
                                   "last = no newline at the end";
// Each key that check_saving changes meets a different case here: FPS60 has an active line, motion
// has a commented example, rumble_strength has just its section, and volume has no section at all.
static const char BEFORE_INI[] =
    BOM "# my settings\r\n"
        "[frame rate]\r\n"
        "  FPS60 = 1\r\n"
        "; keep this\r\n"
        "\r\n"
        "[input]\r\n"
        "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n"
        "# motion = 1\r\n"
        "# rumble = 1\r\n"
        "rumble_curve = 0.6\r\n"
        "\r\n"
        "[files]\r\n"
        "romfs_mods = C:\\mods";
// The replaced line keeps its indent and its upper-case key, motion goes right below its commented
// example, and rumble_strength goes after the last filled line of [input], before the blank one.
// The old last line gains its CR LF before the new [audio] section is added.
static const char AFTER_INI[] =
    BOM "# my settings\r\n"
        "[frame rate]\r\n"
        "  FPS60 = 0\r\n"
        "; keep this\r\n"
        "\r\n"
        "[input]\r\n"
        "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n"
        "# motion = 1\r\n"
        "motion = 0\r\n"
        "# rumble = 1\r\n"
        "rumble_curve = 0.6\r\n"
        "rumble_strength = 80\r\n"
        "\r\n"
        "[files]\r\n"
        "romfs_mods = C:\\mods\r\n"
        "\r\n"
        "[audio]\r\n"
        "volume = 40\r\n";
#undef BOM
// Both reset files use bare LF line ends, unlike the files above, so the line searches in
// check_reset look for "\n" on each side.
static const char RESET_BASE_INI[] = "[audio]\n# volume = 100\n[input]\nmotion = 0\n";
// The same as the base file plus an active line with no value; saving after a reset must turn it
// back into the base text exactly.
static const char RESET_EMPTY_INI[] = "[audio]\n# volume = 100\nvolume =\n[input]\nmotion = 0\n";

// The condition is evaluated by the caller before this runs, so in "save() == 1 &&
// cfg_last_save_ok() == 1" the save comes first and the status read after it belongs to that save.
static void check(int ok, const char *text)
{
    if (ok)
        return;
    fails++;
    fprintf(stderr, "FAIL cfg: %s\n", text);
}

// The value is the text, or, for want NULL, the key is unset.
static int is(const char *value, const char *want)
{
    // An empty text is not the same as unset: for want NULL a pointer to "" fails, so a row that
    // expects NULL also proves that no empty text is handed out.
    return want ? value && !strcmp(value, want) : !value;
}

static int value_is(const char *key, const char *want)
{
    return is(cfg_get(key), want);
}

static void env(const char *name, const char *value)
{
    plat_setenv(name, value);
}

static void write_ini(const char *text, const char *what)
{
    check(plat_file_write(probe_ini, text, strlen(text)), what);
}

// 1 when the probe file holds exactly the text (with exact set) or contains it.
static int ini_matches(const char *text, int exact)
{
    // A failed read leaves data NULL, which gives 0, and free accepts NULL. For the exact match
    // the lengths are compared first, so memcmp never runs past the shorter text.
    size_t n = 0;
    char *data = (char *)plat_file_read(probe_ini, &n);
    int ok = data && (exact ? n == strlen(text) && !memcmp(data, text, n) : !!strstr(data, text));
    free(data);
    return ok;
}

static int ini_is(const char *text)
{
    return ini_matches(text, 1);
}

static int ini_has(const char *text)
{
    return ini_matches(text, 0);
}

// A saved file that differs from what it must be is shown whole.
static void check_saved(const char *want, const char *text)
{
    if (ini_is(want))
        return;
    // The failure is counted through check before the file is read a second time for display; a
    // file that cannot be read is shown as empty.
    check(0, text);
    size_t n = 0;
    char *data = (char *)plat_file_read(probe_ini, &n);
    fprintf(stderr, "---- saved:\n%s\n----\n", data ? data : "");
    free(data);
}

// The probe's files beside the executable; 0 when the executable's path cannot be read or has
// no folder part.
static int probe_paths(void)
{
    return plat_exe_beside("cfg-probe.ini", probe_ini, sizeof probe_ini) &&
           plat_exe_beside("no-such-dir/cfg-probe.ini", unwritable, sizeof unwritable);
}

// --- the store ---------------------------------------------------------------------------------

static void check_reading(void)
{
    // A want of NULL means the key must read as unset. The keys are asked for by their full ZYQ_
    // name although most of the file's lines have no prefix and vary in case.
    static const struct {
        const char *key, *want, *text;
    } rows[] = {
        {"ZYQ_FPS60", "0", "value read, whitespace trimmed, lower-case key"},
        {"ZYQ_REALTIME", "0", "key without spaces, mixed case"},
        {"ZYQ_GPU_NAME", "My GPU 1", "quoted value, section ignored"},
        {"ZYQ_LOCALE", "de-DE", "ZYQ_ prefix accepted in the file"},
        {"ZYQ_GPU_INDEX", "2", "legacy JYV_ prefix accepted in the file"},
        {"ZYQ_UPSCALER", "fsr", "an ZYQ_ line in the file beats a later JYV_ line"},
        {"ZYQ_LANG", NULL, "empty value is unset"},
        {"ZYQ_TRACE", "b", "later line wins"},
        {"ZYQ_CLOTH_REALTIME", NULL, "absent key is NULL"},
        {"ZYQ_comment", NULL, "comment is not a key"},
        {"ZYQ_NO_SUCH_SETTING", "1", "unknown key is still readable"},
    };
    // The environment beats the file, so a variable left set by the user would hide the file's
    // value and fail these rows.
    env("ZYQ_LOCALE", NULL);
    env("ZYQ_FPS60", NULL);
    write_ini(READ_INI, "write the probe ini");
    check(cfg_load(probe_ini) == 1, "load the probe ini");
    for (const auto &r : rows)
        check(value_is(r.key, r.want), r.text);
}

// Each step sets one variable (NULL unsets it), may unset a second, and then reads ZYQ_FPS60,
// whose file value is "0".
static void check_environment(void)
{
    // The steps build on each other and must stay in order. In the fourth, JYV_FPS60 is still "1"
    // from the third, so reading "0" proves that the ZYQ_ name wins; the fifth then has both to
    // remove.
    static const struct {
        const char *name, *value, *also_unset, *want, *text;
    } steps[] = {
        {"ZYQ_FPS60", "1", NULL, "1", "environment overrides the file"},
        {"ZYQ_FPS60", NULL, NULL, "0", "file value returns when the variable is removed"},
        {"JYV_FPS60", "1", NULL, "1", "legacy JYV_ environment variable is read"},
        {"ZYQ_FPS60", "0", NULL, "0", "ZYQ_ environment variable wins over JYV_"},
        {"ZYQ_FPS60", NULL, "JYV_FPS60", "0",
         "both environment variables removed: the file value returns"},
    };
    // The store is not reloaded between steps, so each changed variable has to be seen by the very
    // next cfg_get.
    for (const auto &s : steps) {
        env(s.name, s.value);
        if (s.also_unset)
            env(s.also_unset, NULL);
        check(value_is("ZYQ_FPS60", s.want), s.text);
    }
    // The store still holds the keys of check_reading at this point. Loading a deleted file must
    // return 0 and also drop those keys, not merely leave them as they were.
    plat_file_delete(probe_ini);
    check(cfg_load(probe_ini) == 0, "missing file is not an error");
    check(value_is("ZYQ_FPS60", NULL), "missing file leaves no keys");
}

static void check_saving(void)
{
    // Variables with these names would win over the cfg_set values that are read back below.
    env("ZYQ_MOTION", NULL);
    env("ZYQ_VOLUME", NULL);
    env("ZYQ_RUMBLE_STRENGTH", NULL);
    write_ini(BEFORE_INI, "write the save ini");
    check(cfg_load(probe_ini) == 1, "load the save ini");

    // All four sets below give their key a new value, so the version must rise by exactly 4. The
    // unsigned difference holds even if the counter wraps.
    unsigned version = cfg_version();
    cfg_set("ZYQ_FPS60", "0");
    cfg_set("ZYQ_MOTION", "0");
    cfg_set("ZYQ_RUMBLE_STRENGTH", "80");
    cfg_set("ZYQ_VOLUME", "40");
    check(cfg_version() - version == 4, "cfg_set bumps the version");
    check(value_is("ZYQ_FPS60", "0") && value_is("ZYQ_VOLUME", "40"),
          "cfg_set values are read back at once");

    check(cfg_save_to(probe_ini) == 1, "cfg_save_to writes");
    check_saved(AFTER_INI, "saved file: changed line replaced, comments kept, missing keys under "
                           "their sections");
    // The first save has already put the changes into the file; a repeat must not insert motion,
    // rumble_strength or volume a second time.
    check(cfg_save_to(probe_ini) == 1, "a save with nothing changed");
    check(ini_is(AFTER_INI), "a save with nothing changed keeps the file");

    // Loading again makes the values come from the file's text and not from the memory that
    // cfg_set filled. The romfs_mods path also shows that a backslash is kept as it is.
    check(cfg_load(probe_ini) == 1 && value_is("ZYQ_FPS60", "0") && value_is("ZYQ_MOTION", "0") &&
              value_is("ZYQ_RUMBLE_STRENGTH", "80") && value_is("ZYQ_VOLUME", "40") &&
              value_is("ZYQ_ROMFS_MODS", "C:\\mods"),
          "the saved file reads back");

    // Taken while the value is "40". It must still read "40" after the key has been set to "90",
    // so cfg_set may not overwrite or free the text a caller holds.
    const char *kept = cfg_get("ZYQ_VOLUME");
    env("ZYQ_VOLUME", "70");
    // This set happens while the variable hides the key: cfg_get keeps answering "70", and the
    // stored "90" shows up once the variable is gone.
    cfg_set("ZYQ_VOLUME", "90");
    check(cfg_from_env("ZYQ_VOLUME") && value_is("ZYQ_VOLUME", "70"),
          "environment wins over cfg_set");
    check(is(kept, "40"), "a pointer cfg_get handed out stays valid after cfg_set");
    env("ZYQ_VOLUME", NULL);
    check(!cfg_from_env("ZYQ_VOLUME") && value_is("ZYQ_VOLUME", "90"),
          "cfg_set value returns without the variable");

    // Volume is the one key changed since the last load, so the new file holds that key and its
    // section and none of the other loaded settings. It is written with bare LF line ends.
    plat_file_delete(probe_ini);
    check(cfg_save_to(probe_ini) == 1, "cfg_save_to creates a missing file");
    check(ini_is("[audio]\nvolume = 90\n"), "new file: the section and the key");
}

// The row of the name; a NULL want or a negative live is not compared.
static int meta_is(const char *name, const char *key, const char *def, const char *values, int live)
{
    // An unknown name gives a NULL row, which counts as a mismatch. A field can be skipped but its
    // absence cannot be asked for: a NULL argument means "do not compare".
    const CfgMeta *m = cfg_meta(name);
    return m && (!key || is(m->key, key)) && (!def || is(m->def, def)) &&
           (!values || is(m->values, values)) && (live < 0 || m->live == live);
}

static void check_metadata(void)
{
    check(meta_is("FPS60", NULL, "1", NULL, 1), "meta: fps60 defaults to 1 and is live");
    check(meta_is("ASYNC_PREEMPT", NULL, NULL, "0|1|2", 0),
          "meta: async_preempt takes 0|1|2 and needs a restart");
    check(meta_is("zyq_vk_present", "VK_PRESENT", NULL, "mailbox|fifo|immediate", 1),
          "meta: prefix and case are accepted");
    check(meta_is("RUMBLE_STRENGTH", NULL, "130", "0..300", -1),
          "meta: rumble strength 130 in 0..300");
    check(meta_is("PERF_OVERLAY", NULL, "off", "off|fps|full", 1),
          "meta: perf_overlay is live, off by default");
    // These names must have no row at all, which is why cfg_meta is called directly instead of
    // through meta_is.
    check(!cfg_meta("BIND_A") && !cfg_meta("FPS_COUNTER") && !cfg_meta("NO_SUCH"),
          "meta: keys the menu does not show are NULL");
}

// cfg_reset is given names without the ZYQ_ prefix, while cfg_set and cfg_get are called with it.
static const char *const VOLUME_KEY[] = {"VOLUME"};

// Gives the number of keys that were really reset: 1 when volume had a value to drop, 0 when it
// had none or when the environment sets it.
static int reset_volume(void)
{
    return cfg_reset(VOLUME_KEY, 1);
}

static int save(void)
{
    return cfg_save_to(probe_ini);
}

static void check_reset(void)
{
    env("ZYQ_VOLUME", NULL);
    write_ini(RESET_BASE_INI, "write the reset ini");
    check(cfg_load(probe_ini) == 1, "load the reset ini");

    cfg_set("ZYQ_VOLUME", "40");
    check(save() == 1 && cfg_last_save_ok() == 1, "reset: volume saved");
    // The newline in front makes this match a whole active line; a commented "# volume = 40" would
    // not satisfy it.
    check(ini_has("\nvolume = 40\n"), "reset: the active line is in the file");

    unsigned version = cfg_version();
    check(reset_volume() == 1, "reset: one key reset");
    check(cfg_version() != version && value_is("ZYQ_VOLUME", NULL),
          "reset: the value is gone in memory, the version moved");
    // The first reset has not been saved yet, so the 0 shows that the count follows the value in
    // memory and not the line still in the file.
    check(reset_volume() == 0, "reset: a key already reset counts 0");
    check(save() == 1, "reset: save");
    // The file must equal its starting text byte for byte, so the save has to take out the whole
    // line, its line end included, and leave the commented example.
    check_saved(RESET_BASE_INI,
                "reset: no active volume line, the commented example and the other keys stay");

    cfg_set("ZYQ_VOLUME", "55");
    check(reset_volume() == 1 && value_is("ZYQ_VOLUME", NULL),
          "reset: a value set after a save resets too");
    // The reset just before has a removal waiting for the next save. This newer value must cancel
    // it, or the save would drop the key instead of writing 60.
    cfg_set("ZYQ_VOLUME", "60");
    check(save() == 1 && value_is("ZYQ_VOLUME", "60"),
          "reset then set before the save: the set wins");
    check(ini_has("\nvolume = 60\n"), "reset then set: the new line is written");

    write_ini(RESET_EMPTY_INI, "write the reset ini");
    cfg_load(probe_ini);
    check(value_is("ZYQ_VOLUME", NULL), "reset: load an ini with an empty value");
    // The count is 0 because an empty value already reads as unset, yet the reset must still mark
    // the line for removal; the exact comparison below finds out whether the save took it away.
    check(reset_volume() == 0 && save() == 1, "reset: an empty-valued key saves");
    check(ini_is(RESET_BASE_INI), "reset: the empty-valued line is gone");

    cfg_set("ZYQ_VOLUME", "60");
    check(save() == 1, "reset: volume 60 again for the environment case");
    // Loading again makes 60 a value that came from the file, with no change pending, before the
    // environment is brought in.
    check(cfg_load(probe_ini) == 1 && value_is("ZYQ_VOLUME", "60"), "reset: reload");

    env("ZYQ_VOLUME", "70");
    // A skipped key must be left alone completely. Once the variable is removed, memory still has
    // 60, and the save that follows must not delete the file's line.
    check(reset_volume() == 0, "reset: an environment-set key is skipped");
    env("ZYQ_VOLUME", NULL);
    check(value_is("ZYQ_VOLUME", "60"), "reset: the skipped key keeps its value");
    check(save() == 1, "reset: save after a skip");
    check(ini_has("\nvolume = 60\n"), "reset: the skipped key keeps its file line");
    check(cfg_last_save_ok() == 1, "save status: ok after a good save");
}

// The save into the read-only probe file, in a child that runs as an unprivileged user: root
// may write a read-only file. Exit status 0 when the save failed and kept the value.
static int readonly_save_fails(void *)
{
    // Inverted because 0 is the success status the parent looks for. The save comes first so that
    // the status and the kept value are those after the failure.
    return !(save() == 0 && cfg_last_save_ok() == 0 && value_is("ZYQ_VOLUME", "21"));
}

static void check_save_status(void)
{
    cfg_set("ZYQ_VOLUME", "20");
    // The folder in this path does not exist, so the save fails whatever rights the user has, root
    // included.
    check(cfg_save_to(unwritable) == 0 && cfg_last_save_ok() == 0 && value_is("ZYQ_VOLUME", "20"),
          "save status: an unwritable path fails, the value stays");

    cfg_set("ZYQ_VOLUME", "21");
    // This file has no active volume line, so finding "volume = 21" in it later can only be the
    // work of the retried save.
    write_ini(RESET_BASE_INI, "write the read-only ini");
    check(plat_file_set_readonly(probe_ini, 1), "set the file read-only");
    check(plat_run_unprivileged(readonly_save_fails, NULL, CHILD_TIME_LIMIT_MS) == 0,
          "save status: a read-only file fails, cfg_get returns the new value");

    // Write access has to return before the retry. The retry sets nothing again, so it works only
    // if the failed attempts left the change pending.
    plat_file_set_readonly(probe_ini, 0);
    check(save() == 1 && cfg_last_save_ok() == 1, "save status: the retry after the failure works");
    check(ini_has("\nvolume = 21\n"), "save status: the retried save wrote the value");
    // Removes the probe's file and loads the missing path, so the volume value does not stay in
    // the store for the checks that follow.
    plat_file_delete(probe_ini);
    cfg_load(probe_ini);
}

// --- input -------------------------------------------------------------------------------------

static void check_rumble(void)
{
    // The arguments are the amplitude, the curve and the strength, where 1.3 means 130%.
    check(rumble_motor(0, 0.6f, 1.3f) == 0 && rumble_motor(0.5f, 0.6f, 0) == 0,
          "rumble: zero amplitude or strength is silent");
    // Amplitude 1 at strength 3 would be 3 x 65535 = 196605, which does not fit the 16-bit result,
    // so it has to be limited and not wrap. An amplitude of 5 is limited too.
    check(rumble_motor(1, 0.6f, 3) == 65535 && rumble_motor(5, 1, 1) == 65535,
          "rumble: saturates at 65535");
    uint16_t linear = rumble_motor(0.25f, 1, 1);
    // A quarter of 65535 is about 16384; the range allows some 400 either way for rounding.
    check(linear >= 16001 && linear <= 16799, "rumble: curve 1, strength 100% is linear");
    check(rumble_motor(0.1f, 0.6f, 1.3f) > rumble_motor(0.1f, 1, 1.3f),
          "rumble: curve lifts weak values");
    check(rumble_motor(0.3f, 0.6f, 1.3f) > rumble_motor(0.3f, 0.6f, 1), "rumble: strength scales");
}

// A held-key array with the listed keys (ended by KEY_NONE) down.
typedef struct Held {
    uint8_t down[KEY_COUNT];
} Held;

static Held held_keys(const uint8_t *keys)
{
    Held h = {};
    // The list ends at KEY_NONE or after HELD_MAX entries. The bound is needed because a row with
    // five keys fills its array and has no end mark.
    for (int i = 0; i < HELD_MAX && keys[i]; i++)
        h.down[keys[i]] = 1;
    return h;
}

static uint64_t keys_buttons(const uint8_t *keys)
{
    Held h = held_keys(keys);
    return input_map_buttons(h.down);
}

static int keys_stick_is(const uint8_t *keys, int stick, int32_t x, int32_t y)
{
    Held h = held_keys(keys);
    // Starts away from 0, so a call that writes nothing cannot pass for a centred stick.
    int32_t out[2] = {1, 1};
    input_map_stick(h.down, stick, out);
    return out[0] == x && out[1] == y;
}

static void check_keyboard(void)
{
    // stick -1 compares the buttons.
    static const struct {
        // Unlisted entries are zero, which ends the list. The buttons column is compared for stick
        // -1 and x and y for stick 0 (left) or 1 (right); the other columns are ignored.
        uint8_t keys[HELD_MAX];
        int stick;
        uint64_t buttons;
        int32_t x, y;
        const char *text;
    } rows[] = {
        {{0}, -1, 0, 0, 0, "keys: nothing held, no buttons"},
        {{KEY_MOUSE_L}, -1, 0x8, 0, 0, "keys: left mouse button is Y"},
        {{KEY_MOUSE_L, KEY_Z, KEY_MOUSE_R},
         -1,
         0x108,
         0,
         0,
         "keys: right mouse button and Z both press ZL"},
        {{KEY_3, KEY_LCTRL, KEY_M, KEY_TAB, KEY_X},
         -1,
         0x4E10,
         0,
         0,
         "keys: X ZR, Tab Plus, M Minus, Left Ctrl stick click, 3 D-pad right"},
        {{KEY_W}, 0, 0, 0, INPUT_STICK_MAX, "keys: W is left stick up"},
        {{KEY_W, KEY_A},
         0,
         0,
         -INPUT_STICK_DIAGONAL,
         INPUT_STICK_DIAGONAL,
         "keys: W A is a diagonal on the unit circle"},
        {{KEY_W, KEY_A, KEY_S, KEY_D}, 0, 0, 0, 0, "keys: opposite keys cancel"},
        {{KEY_LEFT}, 1, 0, -INPUT_STICK_MAX, 0, "keys: left arrow is right stick left"},
        {{KEY_LEFT}, 0, 0, 0, 0, "keys: arrows leave the left stick alone"},
    };
    for (const auto &r : rows)
        check(r.stick < 0 ? keys_buttons(r.keys) == r.buttons
                          : keys_stick_is(r.keys, r.stick, r.x, r.y),
              r.text);
}

static double mouse(int32_t dx, int32_t dy, double dt, float sens, int32_t out[2])
{
    // A value no mouse check expects, so an output that was not written shows up as a failure.
    out[0] = out[1] = 12345;
    return input_mouse_stick(dx, dy, dt, sens, out);
}

static int64_t length_squared(const int32_t v[2])
{
    // Widened to 64 bits before multiplying: two axes at 32768 give 2^31, one more than a signed
    // 32-bit integer holds.
    return (int64_t)v[0] * v[0] + (int64_t)v[1] * v[1];
}

static void check_mouse(void)
{
    int32_t s[2];
    mouse(30, 0, 1.0 / 60, 1, s);
    // 30 counts in 1/60 s are 1800 counts a second. 60% of 32767 is 19660.2, cut to 19660, which
    // puts full deflection at 3000 counts a second for sensitivity 1.
    check(s[0] == 19660 && s[1] == 0, "mouse: 30 counts in 1/60 s is 60% right");
    mouse(0, -10, 1.0 / 60, 1, s);
    check(s[0] == 0 && s[1] >= 1, "mouse: moving up is stick up");
    mouse(30, 0, 1.0 / 30, 1, s);
    check(s[0] == 9830, "mouse: the same counts over twice the time are half the deflection");
    mouse(15, 0, 1.0 / 60, 2, s);
    check(s[0] == 19660,
          "mouse: doubling sensitivity halves the counts needed (15 counts at 2 = 30 at 1)");
    // 1000 counts in 1/60 s are 60000 a second, 20 times full on each axis, so the length asked
    // for is 20 x 1.414 = 28.28. The stick is cut to the unit circle while the return value keeps
    // the uncut length.
    double asked = mouse(1000, 1000, 1.0 / 60, 1, s);
    check(length_squared(s) <= 1ll << 30, "mouse: clamped to the unit circle");
    check(asked > 28 && asked < 29, "mouse: the deflection asked for before the clamp comes back");
    // 100 counts in 1/60 s are 2 times full at sensitivity 1 and 4 times at 2. Both sticks end at
    // the edge, so only the returned value can tell them apart.
    double at2 = mouse(100, 0, 1.0 / 60, 2, s);
    double at1 = mouse(100, 0, 1.0 / 60, 1, s);
    check(at2 == 2 * at1, "mouse: it follows the sensitivity past full deflection");
    mouse(30, 0, 1.0 / 60, 0, s);
    check(s[0] == 0 && s[1] == 0, "mouse: sensitivity 0 is off");
}

static void pad_stick(int32_t x, int32_t y, float dead, int32_t out[2])
{
    out[0] = out[1] = 12345;
    input_pad_stick(x, y, dead, out);
}

static int near(double value, double want, double within)
{
    return fabs(value - want) <= within;
}

static void check_pad_stick(void)
{
    int32_t s[2];
    // The length of (3000, -2000) is about 3606, which is 11% of 32767. The dead zone is measured
    // on that length and not on each axis alone.
    pad_stick(3000, -2000, 0.15f, s);
    check(s[0] == 0 && s[1] == 0, "pad stick: an 11% drift inside a 15% dead zone reads centred");
    pad_stick(4000, -3000, 0, s);
    check(s[0] == 4000 && s[1] == -3000, "pad stick: dead zone 0 passes the stick unchanged");
    pad_stick(32767, 0, 0.15f, s);
    check(s[0] == 32767 && s[1] == 0, "pad stick: full deflection still reaches full");
    // -32768 is one step further out than the positive end. The result must come back inside
    // -32767 and keep both signs.
    pad_stick(-32768, -32768, 0.15f, s);
    check(s[0] >= -32767 && s[0] < 0 && s[1] < 0 && length_squared(s) <= 1ll << 30,
          "pad stick: a square gate's corner stays on the unit circle");
    // 16384 is half deflection: (0.5 - 0.2) / 0.8 = 0.375, and 0.375 x 32767 is about 12288, in
    // the middle of the accepted range. What is left past the zone is stretched so that full stays
    // full.
    pad_stick(0, 16384, 0.2f, s);
    check(s[1] >= 12284 && s[1] <= 12290,
          "pad stick: half deflection past a 20% zone is (0.5 - 0.2) / 0.8 of full");

    env("ZYQ_STICK_DEADZONE", "12");
    env("ZYQ_LSTICK_DEADZONE", NULL);
    env("ZYQ_RSTICK_DEADZONE", NULL);
    // The setting is in percent and the result is a fraction, compared with a small tolerance.
    // Index 0 is the left stick and 1 the right.
    check(near(input_pad_deadzone(0), 0.12, 1e-6) && near(input_pad_deadzone(1), 0.12, 1e-6),
          "pad dead zone: both sticks follow stick_deadzone while lstick/rstick are unset");
    env("ZYQ_RSTICK_DEADZONE", "20");
    check(near(input_pad_deadzone(0), 0.12, 1e-6) && near(input_pad_deadzone(1), 0.20, 1e-6),
          "pad dead zone: rstick_deadzone sets the right stick alone");
    // The common value is still 12 here, so 0.5 shows both that the left stick's own setting wins
    // and that 80% is cut to the limit.
    env("ZYQ_LSTICK_DEADZONE", "80");
    check(near(input_pad_deadzone(0), 0.5, 1e-6), "pad dead zone: clamped to 50%");
    env("ZYQ_STICK_DEADZONE", NULL);
    env("ZYQ_LSTICK_DEADZONE", NULL);
    env("ZYQ_RSTICK_DEADZONE", NULL);
    check(near(input_pad_deadzone(0), 0.08, 1e-6), "pad dead zone: 8% by default");

    double full = input_stick_percent(32767, 0);
    // (3000, -4000) has length 5000, and 5000 / 32767 is 15.259%. No dead zone is applied.
    check(full >= 99.99 && full <= 100.01 && input_stick_percent(0, 0) == 0 &&
              near(input_stick_percent(3000, -4000), 15.259254737998596, 1e-9),
          "stick percent: an axis's end is 100%, the centre 0%, round in between");
}

// The console buttons of the held pad buttons in the layout.
static uint64_t pads_buttons(std::initializer_list<uint8_t> pads, int layout)
{
    uint8_t down[PAD_COUNT] = {};
    for (uint8_t p : pads)
        down[p] = 1;
    return input_map_pad_buttons(down, layout);
}

static uint64_t key_buttons(uint8_t key)
{
    // The entries after the first are zero, which is KEY_NONE, so held_keys stops after this one
    // key.
    const uint8_t keys[HELD_MAX] = {key};
    return keys_buttons(keys);
}

static int key_left_stick_y_is(uint8_t key, int32_t y)
{
    Held h = {};
    h.down[key] = 1;
    int32_t out[2] = {1, 1};
    input_map_stick(h.down, 0, out);
    return out[1] == y;
}

static void check_pad_layouts(void)
{
    const int N = PAD_LAYOUT_NINTENDO, X = PAD_LAYOUT_XBOX;
    check(input_pad_layout_pick("auto", 1) == N && input_pad_layout_pick(NULL, 0) == X,
          "pad layout: automatic is Nintendo for an east button labelled A, Xbox otherwise");
    check(input_pad_layout_pick("Xbox", 1) == X && input_pad_layout_pick("nintendo", 0) == N,
          "pad layout: a set layout wins over the labels");
    // The same two physical buttons give 0x2 + 0x4 (B and X) in the Nintendo layout and 0x1 + 0x8
    // (A and Y) in the Xbox one.
    check(pads_buttons({PAD_SOUTH, PAD_NORTH}, N) == 0x6 &&
              pads_buttons({PAD_SOUTH, PAD_NORTH}, X) == 0x9,
          "pad layout: south and north are B and X by position, A and Y on Xbox");
    check(pads_buttons({PAD_ZR, PAD_START}, X) == 0x600,
          "pad layout: Xbox keeps the other buttons");
    // West is X (0x4) in the Xbox layout and now A (0x1) as well, so one press gives 0x5. The line
    // has no pad:default, so A loses its own south button, as the next check shows.
    check(input_map_bind("A", "pad:west") && pads_buttons({PAD_WEST}, X) == 0x5,
          "pad layout: a bind line adds its physical button in every layout");
    check(pads_buttons({PAD_SOUTH}, X) == 0, "pad layout: a bind line replaces the layout's own "
                                             "button");
    // Bindings stay in the shared map until this call; without it A would still sit on west in the
    // checks below.
    input_map_reset();
    check(pads_buttons({PAD_RPADDLE1}, X) == 0, "pad layout: a back paddle is unbound by default");
    check(input_map_bind("ZL", "pad:default, pad:rpaddle1") &&
              pads_buttons({PAD_RPADDLE1}, N) == 0x100 && pads_buttons({PAD_ZL}, N) == 0x100,
          "bind: pad:rpaddle1 adds a back paddle, pad:default keeps the trigger");

    input_map_reset();
    // The result is 1 although pad:south is of no use to a stick direction: such an entry is
    // passed over and does not make the whole line fail.
    check(input_map_bind("LSTICK_UP", "key:i, pad:south") == 1,
          "bind: a stick direction takes keys, skips pad entries");
    check(key_left_stick_y_is(KEY_I, INPUT_STICK_MAX),
          "bind: I moves forward after bind_LSTICK_UP = key:i");
    check(key_left_stick_y_is(KEY_W, 0), "bind: W no longer moves forward");
    check(input_map_bind("A", "key:default, pad:north") == 1, "bind: key:default with a pad entry");
    // North is Y (0x8) in the Xbox layout and the added entry gives A (0x1), together 0x9.
    check(key_buttons(KEY_E) == 0x1 && pads_buttons({PAD_NORTH}, X) == 0x9,
          "bind: key:default keeps E, pad:north adds the top button in every layout");
    // pad:default is looked up in the layout in use, not fixed when the line is read: the same
    // line puts B on east for Xbox and on south for Nintendo.
    check(input_map_bind("B", "key:j, pad:default") == 1 && pads_buttons({PAD_EAST}, X) == 0x2 &&
              pads_buttons({PAD_SOUTH}, N) == 0x2,
          "bind: pad:default keeps each layout's own button");
}

// The action's keys (or pad buttons in the layout, for layout >= 0) are exactly the list.
static int bound_exactly(const InputMap *m, int action, int layout,
                         std::initializer_list<uint8_t> want)
{
    uint8_t got[KEYS_OUT];
    int n = layout < 0 ? input_map_keys_of(m, action, got, KEYS_OUT)
                       : input_map_pads_of(m, action, layout, got, KEYS_OUT);
    // The count must agree first, then the entries one by one in order, so {KEY_MOUSE_R, KEY_Z}
    // also states which key is the first and which the alternate.
    if (n != (int)want.size())
        return 0;
    int i = 0;
    for (uint8_t w : want)
        if (got[i++] != w)
            return 0;
    return 1;
}

static int keys_are(const InputMap *m, int action, std::initializer_list<uint8_t> want)
{
    return bound_exactly(m, action, -1, want);
}

static int pads_are(const InputMap *m, int action, int layout, std::initializer_list<uint8_t> want)
{
    return bound_exactly(m, action, layout, want);
}

static int line_is(const InputMap *m, int action, const char *want)
{
    char line[LINE_CAP];
    // An empty line means that the action is at its defaults; "none" means that it has nothing
    // bound.
    input_map_line(m, action, line, sizeof line);
    return !strcmp(line, want);
}

static void check_loading(void)
{
    static InputMap loaded;
    // Clears the bindings check_pad_layouts left in the map in effect; the check that A there is
    // still on E relies on it.
    input_map_reset();
    // The legacy names are read when the ZYQ_ ones are unset, so they would get in the way of the
    // second load, which expects the defaults.
    env("JYV_BIND_A", NULL);
    env("JYV_BIND_LSTICK_LEFT", NULL);
    env("ZYQ_BIND_A", "key:f, pad:default");
    env("ZYQ_BIND_LSTICK_LEFT", "key:q");
    input_map_load(&loaded);
    check(keys_are(&loaded, B_A, {KEY_F}) && keys_are(&loaded, B_SL_LEFT, {KEY_Q}) &&
              keys_are(&input_map, B_A, {KEY_E}),
          "load: the bind_ lines into a table of its own, the one in effect unchanged");
    env("ZYQ_BIND_A", NULL);
    env("ZYQ_BIND_LSTICK_LEFT", NULL);
    // The table still holds F and Q from the first load, so loading has to start from the defaults
    // and not just lay the bind_ lines over what is there.
    input_map_load(&loaded);
    check(keys_are(&loaded, B_A, {KEY_E}) && keys_are(&loaded, B_SL_LEFT, {KEY_A}),
          "load: without the bind_ lines, the default keys");
}

static void check_editing(void)
{
    const int N = PAD_LAYOUT_NINTENDO, X = PAD_LAYOUT_XBOX;
    static InputMap m;
    // A copy by value: the edits below change m and leave the map in effect as it was. Each later
    // copy starts a case afresh.
    m = input_map;
    check(line_is(&m, B_ZR, ""), "edit: an action at its defaults needs no line");
    // The result is the action that lost the key, or -1 when none did. F goes into A's first slot
    // and replaces E there, and ZR is left with X.
    check(input_map_set_key(&m, B_A, 0, KEY_F) == B_ZR, "edit: F taken from ZR");
    check(line_is(&m, B_A, "key:f, pad:default"), "edit: A's line is key:f, pad:default");
    check(line_is(&m, B_ZR, "key:x, pad:default"), "edit: ZR keeps X");
    // Slot 1 is the alternate. ZL starts with the right mouse button and Z, so clearing it leaves
    // the mouse button.
    check(input_map_set_key(&m, B_ZL, 1, KEY_NONE) == -1, "edit: clearing a key takes from no one");
    check(keys_are(&m, B_ZL, {KEY_MOUSE_R}), "edit: ZL keeps its first key only");

    m = input_map;
    // Unlike a key, a pad button is swapped: X takes south from A, and A gets the west button that
    // X had, so neither is left without one.
    check(input_map_set_pad(&m, B_X, X, PAD_SOUTH) == B_A,
          "edit: south swaps X with A (Xbox layout)");
    check(pads_are(&m, B_A, X, {PAD_WEST}), "edit: A takes X's west button");
    // Nintendo's own defaults would have A on east and B on south. After the edit both follow the
    // Xbox positions in either layout, B included although it was not part of the swap.
    check(pads_are(&m, B_A, N, {PAD_WEST}) && pads_are(&m, B_B, N, {PAD_EAST}),
          "edit: the face buttons are pinned in every layout after a gamepad edit");
    check(line_is(&m, B_X, "key:default, pad:south"), "edit: X's line is key:default, pad:south");
    input_map_set_pad(&m, B_X, X, PAD_WEST);
    // With the Xbox positions complete again the pinned buttons count as defaults: the line is
    // empty and Nintendo's A is back on east.
    check(line_is(&m, B_A, "") && pads_are(&m, B_A, N, {PAD_EAST}),
          "edit: swapping back restores every layout's defaults");

    m = input_map;
    input_map_set_key(&m, B_SL_UP, 0, KEY_NONE);
    // This cannot be an empty line, since that would mean the default keys and W would be back
    // after the next load.
    check(line_is(&m, B_SL_UP, "none"), "edit: a stick direction without keys is none");

    m = input_map;
    check(input_map_set_key(&m, B_ZL, 0, KEY_MOUSE_R) == -1 &&
              keys_are(&m, B_ZL, {KEY_MOUSE_R, KEY_Z}),
          "edit: choosing the current first key keeps its alternate");

    // These go into the map in effect and give U to three actions at once, which is why the copy
    // is taken after them.
    input_map_bind("A", "key:u, key:e, pad:default");
    input_map_bind("B", "key:u, key:lshift, pad:default");
    input_map_bind("X", "key:u, key:space, pad:default");
    m = input_map;
    check(input_map_set_key(&m, B_Y, 0, KEY_U) == B_X,
          "edit: a shared key reports the last action that lost it");
    // key_buttons reads the map in effect and not m, so the edited copy has to be put in place.
    // The result 0x8 is Y alone; a leftover U on A, B or X would add its bit.
    input_map = m;
    check(key_buttons(KEY_U) == 0x8,
          "edit: moving a shared key takes it from every previous action");
    check(keys_are(&m, B_A, {KEY_E}) && keys_are(&m, B_B, {KEY_LSHIFT}) &&
              keys_are(&m, B_X, {KEY_SPACE}),
          "edit: previous actions keep their other keys");
    // Takes the edited map out of effect again, so the default bindings are back when the input
    // checks end.
    input_map_reset();
}

// --- defaults ------------------------------------------------------------------------------------

static void check_typed_defaults(void)
{
    // Empties the store, so that what is read below comes from the environment, from a cfg_set or
    // from the defaults table.
    cfg_load(MISSING_INI);
    env("ZYQ_FPS60", NULL);
    env("ZYQ_MOUSE_SENS", NULL);
    env("ZYQ_FREE_CORES", NULL);
    // The fallback passed in is 0 while the expected answer is 1, so the check fails if the
    // table's row is missing. The other reads in this function pass 0 for the same effect.
    check(cfg_bool("ZYQ_FPS60", 0) == 1, "default: unset FPS60 is on");
    check(is(cfg_value("ZYQ_VK_PRESENT"), "mailbox") && cfg_int("ZYQ_SPLIT_DRAWS", 0) == 64,
          "default: text and integer");
    env("ZYQ_MOUSE_SENS", "2.5");
    check(cfg_double("ZYQ_MOUSE_SENS", 0) == 2.5, "double: the environment value");
    env("ZYQ_MOUSE_SENS", "fast");
    // Text that is no number must give the table's 1.0, neither the 0 passed in nor the 0 a plain
    // conversion would yield.
    check(cfg_double("ZYQ_MOUSE_SENS", 0) == 1.0,
          "double: a value that does not parse gives the default");
    env("ZYQ_MOUSE_SENS", NULL);
    // Works only with the variable removed just before, since the environment would win over the
    // set value.
    cfg_set("ZYQ_MOUSE_SENS", "3");
    check(cfg_double("ZYQ_MOUSE_SENS", 0) == 3.0 && cfg_int("ZYQ_MOUSE_SENS", 0) == 3,
          "a cfg_set value beats the default");
    check(cfg_bool("ZYQ_FREE_CORES", 0) == 0, "free_cores unset: off");
    env("ZYQ_FREE_CORES", "0");
    check(cfg_bool("ZYQ_FREE_CORES", 0) == 0, "free_cores 0 gives the same as unset");
    env("ZYQ_FREE_CORES", "1");
    check(cfg_bool("ZYQ_FREE_CORES", 0) == 1, "free_cores 1: on");
    env("ZYQ_FREE_CORES", NULL);
    env("ZYQ_CORE_FLOAT", NULL);
    check(cfg_bool("ZYQ_CORE_FLOAT", 0) == 1, "core_float unset: on");
    env("ZYQ_STG_LAZY", NULL);
    check(cfg_bool("ZYQ_STG_LAZY", 0) == 1,
          "stg_lazy unset: on (a missing row would be fatal on an integrated GPU)");
}

// The default is one of the row's choices, or inside its range.
static int default_allowed(const CfgMeta *m)
{
    const char *values = m->values ? m->values : "";
    const char *dots = strstr(values, "..");
    if (dots) {
        // atof stops where the number ends, so "0..300" gives 0 for the low end, and the text
        // after the dots gives 300. Both ends are allowed; a default of 130 passes.
        double low = atof(values), high = atof(dots + 2), def = atof(m->def);
        return def >= low && def <= high;
    }
    size_t n = strlen(m->def);
    for (const char *p = values; *p;) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? (size_t)(bar - p) : strlen(p);
        // The lengths are compared as well as the text, so a default that is just the beginning of
        // a choice, such as "f" for "fps", does not match.
        if (len == n && !strncmp(p, m->def, n))
            return 1;
        if (!bar)
            break;
        p = bar + 1;
    }
    // Also reached for an empty list of values, where the loop does not run; the caller leaves out
    // rows without one.
    return 0;
}

static void check_defaults_table(void)
{
    enum { ROWS_MIN = 30 };
    cfg_load(MISSING_INI);
    int rows = 0;
    const CfgMeta *m;
    for (int i = 0; (m = cfg_meta_at(i)); i++) {
        // A row without a default has nothing to compare and does not count towards ROWS_MIN.
        if (!m->def || !*m->def)
            continue;
        rows++;
        char name[LINE_CAP];
        snprintf(name, sizeof name, "ZYQ_%s", m->key);
        // Replaces whatever the environment held for this key, so a user's own setting cannot
        // stand in for the default in the comparison.
        env(name, "");
        check(is(cfg_value(name), m->def), "cfg_value returns the table default");
        if (m->values && !default_allowed(m)) {
            // Counted by hand instead of through check, because the message has to name the key,
            // its default and its values.
            fails++;
            fprintf(stderr, "FAIL cfg: default '%s' of %s is not one of its values '%s'\n", m->def,
                    m->key, m->values);
        }
    }
    // If the walk ended at once, no row would be checked and nothing would fail; the lower limit
    // catches that.
    check(rows >= ROWS_MIN, "the defaults table was walked");
}

int probe_cfg(void)
{
    // Without the two paths no check can run, so this returns 1 at once, without the closing line.
    if (!probe_paths())
        return 1;
    fails = 0;
    // Has to come before check_environment, which expects the file it loaded, with fps60 at "0",
    // to be in the store still.
    check_reading();
    check_environment();
    check_saving();
    check_metadata();
    check_reset();
    check_save_status();
    check_rumble();
    check_keyboard();
    check_mouse();
    check_pad_stick();
    check_pad_layouts();
    // Has to come before check_editing, which copies the map in effect and expects the defaults
    // that check_loading puts back.
    check_loading();
    check_editing();
    check_typed_defaults();
    check_defaults_table();
    printf("probe-cfg: %s\n", fails ? "FAIL" : "ok");
    return fails ? 1 : 0;
}
