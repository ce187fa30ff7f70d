// The store's key table: every key of the runtime program with its default, its allowed values,
// whether a change applies at once, the settings file's section it belongs to, and whether the
// settings overlay shows it. An empty default means that the reading module decides when the key
// is unset (often from the device it runs on).
#include <string.h>

#include "core/cfg_internal.h"

// Holds the fixed list of configuration keys and answers lookups in it, by name or by number.
// Everything rests on one constant array, so nothing needs setting up first and the row pointers
// handed out stay good for the whole run. Two lookups take a canonical name and see every row. The
// other two give out only the rows marked for the overlay: one first turns whatever spelling it
// gets into the canonical name, the other counts the marked rows in table order. Row order
// therefore matters: moving a row changes both its position and the numbering of the overlay's
// keys.
static const char DISPLAY[] = "display";
// The space inside is part of the name: reading a header trims blanks only at the ends between the
// brackets, so "[ Frame Rate ]" still compares equal to this text.
static const char FRAME_RATE[] = "frame rate";
static const char GRAPHICS[] = "graphics";
// Section names here must stay in lower case. cfg_ini_line lowers the header it reads and
// anchor_of then compares exactly, so "[Input]" in the file matches "input", while a name spelled
// "Input" here would match no header, and a new key without a commented example would get a second
// section at the end of the file.
static const char INPUT[] = "input";
static const char AUDIO[] = "audio";
static const char SYSTEM[] = "system";
// These texts are also written as they stand between brackets when the file lacks the section, so
// a rename here leaves the old section in existing files and starts a new one beside it. Keys
// already in the old section still read the same, because reading ignores sections.
static const char FILES[] = "files";
static const char DEBUG[] = "debug";

// Fourth value of a row's meta part. The numbers matter as truth values: 1 marks a key whose
// change applies at once, 0 one that is read again only after a restart.
enum { RESTART = 0, LIVE = 1 };
// Last value of a row. cfg_meta and cfg_meta_at test it as a plain truth value, so HIDDEN has to
// stay 0 and MENU nonzero.
enum { HIDDEN = 0, MENU = 1 };

// The allowed values shared by the on/off keys. The rows use two notations: choices parted by '|',
// as in "fit|stretch", and a range with "..", as in "0..100", whose ends may be fractions
// ("0.2..1.5"). NULL stands where a row names no set, as for WINDOW_SIZE. A default that is given
// should itself be one of the choices or lie in the range, as 130 does in "0..300".
static const char SWITCH[] = "0|1";

// clang-format off
static const CfgRow ROWS[] = {
    // The window and the picture.
    {{"FULLSCREEN", "0", SWITCH, LIVE}, DISPLAY, MENU},
    {{"WINDOW_SIZE", "1280x720", NULL, LIVE}, DISPLAY, MENU},
    {{"VK_PRESENT", "mailbox", "mailbox|fifo|immediate", LIVE}, DISPLAY, MENU},
    {{"PICTURE_FIT", "fit", "fit|stretch", LIVE}, DISPLAY, MENU},
    {{"UPSCALER", "fsr", "fsr|bilinear", LIVE}, DISPLAY, MENU},
    {{"SHARPNESS", "90", "0..100", LIVE}, DISPLAY, MENU},
    {{"FSR3", "0", SWITCH, LIVE}, DISPLAY, MENU},
    {{"FRAME_GEN", "0", SWITCH, LIVE}, DISPLAY, MENU},
    {{"GAME_TAA", "1", SWITCH, RESTART}, DISPLAY, MENU},
    {{"FSR_MIP_BIAS", "1", "0|1|2", LIVE}, DISPLAY, MENU},
    {{"FSR_VERSION", "auto", "auto|3|4", LIVE}, DISPLAY, MENU},
    {{"FSR_BUILTIN", "0", SWITCH, RESTART}, DISPLAY, MENU},
    {{"PERF_OVERLAY", "off", "off|fps|full", LIVE}, DISPLAY, MENU},
    {{"FRAME_GEN_TEST", "0", SWITCH, LIVE}, DISPLAY, HIDDEN},
    {{"GPU", "", "null|vulkan", RESTART}, DISPLAY, HIDDEN},
    {{"GPU_INDEX", "", NULL, RESTART}, DISPLAY, HIDDEN},
    {{"GPU_NAME", "", NULL, RESTART}, DISPLAY, HIDDEN},
    {{"BACKGROUND_WINDOW", "", NULL, RESTART}, DISPLAY, HIDDEN},

    // Frame rate and pacing.
    {{"FPS60", "1", SWITCH, LIVE}, FRAME_RATE, MENU},
    {{"FPS_LIMIT", "", NULL, LIVE}, FRAME_RATE, MENU},
    {{"CUTSCENE_30", "1", "1|mixed|0", RESTART}, FRAME_RATE, MENU},
    {{"REALTIME", "1", SWITCH, RESTART}, FRAME_RATE, MENU},
    {{"PACE", "buffer", "buffer|off", RESTART}, FRAME_RATE, MENU},
    {{"FRAME_GUARD", "auto", "auto|0|1", RESTART}, FRAME_RATE, MENU},
    {{"SPEED_PROBE", "0", SWITCH, RESTART}, FRAME_RATE, HIDDEN},

    // Graphics back end, memory and pipelines.
    {{"ASTC", "auto", "auto|native|gpu|cpu|check", RESTART}, GRAPHICS, MENU},
    {{"MEMORY", "auto", "auto|import|mirror|verify", RESTART}, GRAPHICS, MENU},
    {{"PIPE_PREBUILD", "1", SWITCH, RESTART}, GRAPHICS, MENU},
    {{"LIB_PREBUILD", "1", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"LIB_PREBUILD_KEEP", "0", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"LIB_PREBUILD_THREADS", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"PREWARM_XLATE", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"PIPE_WAIT", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"PIPE_SYNC", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"PIPE_SKIP", "1", "0|1|2|strict|fullscreen", RESTART}, GRAPHICS, HIDDEN},
    {{"PIPE_MEMO", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"PIPELINE_CACHE", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"GPL", "", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"GPL_DRAW_BUILD", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"DESC_TEMPLATE", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"PUSH_STAGE", "", "fs", RESTART}, GRAPHICS, HIDDEN},
    {{"PUSH_SKIP", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VS_OUTS", "", "all", RESTART}, GRAPHICS, HIDDEN},
    {{"VK_DYN_A2C", "", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_DYN_VERTEX", "", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_HIDE_EXT", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_NO_FLOAT64", "0", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_SSBO_ALIGN", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_SUBGROUP", "32", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_SUBGROUP_PIN", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VK_VALIDATION", "0", "0|1|sync", RESTART}, GRAPHICS, HIDDEN},
    {{"VK_RECORDER", "", "0|1|2", RESTART}, GRAPHICS, HIDDEN},
    {{"REC_END", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"REC_SPIN", "4096", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"REC_SPIN_IDLE", "4096", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"REPLAY_ASYNC", "", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"FRAME_BOUND", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"PROG_COPY", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"FLIGHT_MAX", "6", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"SUBMIT_WAIT", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"LOD_GUARD", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"SPLIT_DRAWS", "64", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"SPLIT_US", "0", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"UBO_SNAPSHOT", "1", "0|1|2", RESTART}, GRAPHICS, HIDDEN},
    {{"FEEDBACK", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"FEEDBACK_SNAP", "", "0|1|2", RESTART}, GRAPHICS, HIDDEN},
    {{"SNAP_SYNC", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"FIX_C0", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"FIX_ZERO", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"GATHER_BIAS", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"QUAD_SPLIT", "0", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"GLOW_ORTHO", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"GLOW_FULL", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"GLOW_AUDIT", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"BIND_SKIP", "1", "0|1|check", RESTART}, GRAPHICS, HIDDEN},
    {{"SHADER_MEMO", "1", "0|1|check", RESTART}, GRAPHICS, HIDDEN},
    {{"TEX_MEMO", "1", "0|1|check", RESTART}, GRAPHICS, HIDDEN},
    {{"TEX_ALIAS", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"TEX_ASYNC", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"BLOCK_VIEWS_3D", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"MINIMAL_LAYOUT", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"COPY_CACHE", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"SHADOW", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"SHADOW_CAPTURE", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"SHADOW_WB", "", "full", RESTART}, GRAPHICS, HIDDEN},
    {{"SHADOW_DIAG", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"SHADOW_WB_SKIP_CPU", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"MIRROR_GAP", "2", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"MIRROR_STAGE", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"MIRROR_LAZY", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"FREEZE_IDLE", "60", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"STG_LAZY", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VRAM_HEADROOM", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"VRAM_LIMIT", "", NULL, RESTART}, GRAPHICS, HIDDEN},
    {{"OQ_GPU", "1", SWITCH, RESTART}, GRAPHICS, HIDDEN},
    {{"OQ_VISIBLE", "0", SWITCH, RESTART}, GRAPHICS, HIDDEN},

    // Pads, keyboard and mouse.
    {{"RUMBLE", "1", SWITCH, LIVE}, INPUT, MENU},
    {{"RUMBLE_STRENGTH", "130", "0..300", LIVE}, INPUT, MENU},
    {{"RUMBLE_CURVE", "0.6", "0.2..1.5", LIVE}, INPUT, MENU},
    {{"MOTION", "1", SWITCH, LIVE}, INPUT, MENU},
    {{"STICK_DEADZONE", "8", "0..50", LIVE}, INPUT, MENU},
    {{"LSTICK_DEADZONE", "", "0..50", LIVE}, INPUT, MENU},
    {{"RSTICK_DEADZONE", "", "0..50", LIVE}, INPUT, MENU},
    {{"MOUSE_SENS", "1", "0..10", LIVE}, INPUT, MENU},
    {{"PAD_LAYOUT", "auto", "auto|nintendo|xbox", LIVE}, INPUT, MENU},
    {{"HID_TRACE", "0", SWITCH, RESTART}, INPUT, HIDDEN},
    {{"BIND_A", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_B", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_X", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_Y", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LCLICK", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RCLICK", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_L", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_R", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_ZL", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_ZR", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_PLUS", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_MINUS", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LEFT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_UP", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RIGHT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_DOWN", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LSTICK_LEFT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LSTICK_UP", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LSTICK_RIGHT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_LSTICK_DOWN", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RSTICK_LEFT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RSTICK_UP", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RSTICK_RIGHT", "", NULL, LIVE}, INPUT, HIDDEN},
    {{"BIND_RSTICK_DOWN", "", NULL, LIVE}, INPUT, HIDDEN},

    // Sound.
    {{"VOLUME", "100", "0..100", LIVE}, AUDIO, MENU},

    // The console: mode, language, cores, services.
    {{"OPERATION_MODE", "docked", "docked|handheld", RESTART}, SYSTEM, MENU},
    {{"LANG", "", NULL, RESTART}, SYSTEM, MENU},
    {{"LOCALE", "", NULL, RESTART}, SYSTEM, HIDDEN},
    {{"GAME_LANGS", "", NULL, RESTART}, SYSTEM, HIDDEN},
    {{"MENU_LANG", "", "en|zh-Hans|zh-Hant", LIVE}, SYSTEM, MENU},
    {{"ASSUME_FOCUS", "1", SWITCH, RESTART}, SYSTEM, MENU},
    {{"ASYNC_PREEMPT", "1", "0|1|2", RESTART}, SYSTEM, MENU},
    {{"FREE_CORES", "0", SWITCH, RESTART}, SYSTEM, MENU},
    {{"CORE_FLOAT", "1", SWITCH, RESTART}, SYSTEM, MENU},
    {{"TIMER_1MS", "1", SWITCH, RESTART}, SYSTEM, MENU},
    {{"POWER_THROTTLING", "0", SWITCH, RESTART}, SYSTEM, HIDDEN},
    {{"JIGGLE_GUARD", "1", SWITCH, RESTART}, SYSTEM, MENU},
    {{"MOVIE_HOST", "1", SWITCH, RESTART}, SYSTEM, MENU},
    {{"MOVIE_PACE", "1", SWITCH, RESTART}, SYSTEM, HIDDEN},
    {{"SHARED_FONTS", "", NULL, RESTART}, SYSTEM, HIDDEN},
    {{"SWKBD_TEST", "", "cancel", RESTART}, SYSTEM, HIDDEN},
    {{"SWKBD_ANSWER", "", NULL, RESTART}, SYSTEM, HIDDEN},
    {{"DEBUG_CONSOLE", "", NULL, RESTART}, SYSTEM, HIDDEN},
    {{"AB", "", NULL, RESTART}, SYSTEM, HIDDEN},

    // Folders, files and mods.
    {{"EXEFS", "", NULL, RESTART}, FILES, HIDDEN},
    {{"ROMFS", "", NULL, RESTART}, FILES, HIDDEN},
    {{"PROFILE_DIR", "", NULL, RESTART}, FILES, HIDDEN},
    {{"ROMFS_MODS", "", NULL, RESTART}, FILES, HIDDEN},
    {{"MODS_DIR", "", NULL, RESTART}, FILES, HIDDEN},
    {{"MODS_ORDER", "", NULL, RESTART}, FILES, HIDDEN},
    {{"MODS_DISABLED", "", NULL, RESTART}, FILES, HIDDEN},
    {{"MODS_BUILD", "auto", "auto|always|off", RESTART}, FILES, MENU},

    // Diagnostics: logs, dumps, captures and probes.
    {{"TRACE", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"STOP_FRAME", "0", NULL, RESTART}, DEBUG, HIDDEN},
    {{"FNPROF", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"CALLCAP", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"CALLCAP_MS", "10", NULL, RESTART}, DEBUG, HIDDEN},
    {{"CALLCAP_MB", "256", NULL, RESTART}, DEBUG, HIDDEN},
    {{"CALLCAP_FILES", "300", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DRAW_CALLERS", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"BIND_STATS", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"ASTC_TIME", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"RESOLVE_CHECK", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"REPLAY_CHECK", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"WAIT_SITES", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"CAPTURE", "0", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_DIR", "dump", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_LOG", "0", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_PASS", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_PASS_ONLY", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_SKIP_RUNS", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_ONLY", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_TEX", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_UBO", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_BUF", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_RAWF", "0", SWITCH, RESTART}, DEBUG, HIDDEN},
    {{"DUMP_MESH", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"ONLY_PROG", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RECORD", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RECORD_FROM", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RECORD_FRAMES", "0", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RECORD_ARM_FILE", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RECORD_SHOTS", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"REC_TRACE", "", NULL, LIVE}, DEBUG, HIDDEN},
    {{"RDOC", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RDOC_DIR", "build/captures", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RDOC_DLL", "librenderdoc.so", NULL, RESTART}, DEBUG, HIDDEN},
    {{"SHADER_CACHE", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"XLATE", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"XLATE_TIMEOUT", "60", NULL, RESTART}, DEBUG, HIDDEN},
    {{"RESTARTED", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"PROBE_SERVICES_CHILD", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"PROBE_NVN_CHILD", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"PROBE_MOVIE", "", NULL, RESTART}, DEBUG, HIDDEN},
    {{"PROBE_MOVIE_SHOT", "", NULL, RESTART}, DEBUG, HIDDEN},
};
// clang-format on

enum { ROW_COUNT = sizeof ROWS / sizeof ROWS[0] };

// Compares exactly, with case, so the name must already be canonical and not NULL: "VOLUME" is
// found, while "volume" and "ZYQ_VOLUME" are not. Callers with a key as a user wrote it pass it
// through cfg_name_of first, as cfg_meta does.
int cfg_row_index(const char *name)
{
    // The first match wins, so a key listed twice would be served by its upper row alone.
    // FULLSCREEN gives 0 and WINDOW_SIZE 1.
    for (int i = 0; i < ROW_COUNT; i++)
        if (strcmp(ROWS[i].meta.key, name) == 0)
            return i;
    // One past the last row: it sorts an unknown key after every known one, but it is no valid
    // index into ROWS and must be checked before use as one.
    return ROW_COUNT;
}

// Finds hidden rows as well as those of the overlay, unlike cfg_meta. The name has to be
// canonical, as for cfg_row_index.
const CfgRow *cfg_row(const char *name)
{
    // The search reports a miss as ROW_COUNT and never as a negative number, so the one upper
    // bound below is the whole check.
    int i = cfg_row_index(name);
    // The pointer leads into the constant table: the caller neither frees nor changes it.
    return i < ROW_COUNT ? &ROWS[i] : NULL;
}

// Takes a key in any spelling that cfg_name_of accepts: "volume", "ZYQ_Volume" and "jyv_volume"
// all lead to the VOLUME row. NULL comes back for a NULL or malformed name, for an unknown key,
// and also for a known key that the overlay does not show, such as GPU. A caller that has to tell
// the last two apart needs cfg_row.
const CfgMeta *cfg_meta(const char *name)
{
    // Large enough for every name that cfg_name_of accepts: it refuses 64 characters or more after
    // the prefix, which leaves at most 63 and the closing zero.
    char canon[CFG_NAME_MAX];
    if (!name || !cfg_name_of(name, strlen(name), canon, NULL))
        return NULL;
    // The lookup must use canon and not name, since the table holds keys in upper case without a
    // prefix.
    const CfgRow *row = cfg_row(canon);
    // The row is tested before its menu mark because cfg_row gives NULL for a key the table lacks.
    return row && row->menu ? &row->meta : NULL;
}

// Numbers the overlay's keys from 0 without gaps, skipping hidden rows, so a caller can count up
// until NULL to visit them all. The index is not the position that cfg_row_index gives: FPS60 is
// number 13 here but stands at position 18, because five hidden display rows come before it.
const CfgMeta *cfg_meta_at(int index)
{
    // The count goes down only on rows with the menu mark, since && skips the decrement on hidden
    // ones. For index 1, FULLSCREEN compares 1 with 0 and leaves 0, then WINDOW_SIZE matches.
    for (int i = 0; i < ROW_COUNT; i++)
        if (ROWS[i].menu && index-- == 0)
            return &ROWS[i].meta;
    // Reached when the index is at or past the number of overlay keys, and also for one like -1,
    // which only moves further away from 0.
    return NULL;
}
