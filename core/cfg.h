// The configuration store: every setting of the runtime program is a key "ZYQ_" + an upper-case
// name. A value comes from the first of these layers that holds one:
//   1. the environment variable of the full name ("ZYQ_FPS60"),
//   2. the legacy environment variable ("JYV_FPS60"),
//   3. a value given with cfg_set while the program runs,
//   4. the settings file ("zyq.ini" beside the executable, or the file of the last cfg_load),
//   5. the default of the store's key table (only for cfg_value, cfg_bool, cfg_int and
//      cfg_double).
// An empty value counts as unset. Lookups take the full name; the "ZYQ_" prefix may be left out.
// Every function may be called from any thread. Texts returned stay valid, unchanged, for the
// life of the process, also after the key's value changes.
#pragma once

// A row of the settings overlay: the key without its prefix, the default text, the allowed
// values (choices joined by "|", or a range "low..high"; NULL for free text) and whether a
// change applies at once (1) or after a restart (0).
typedef struct CfgMeta {
    const char *key;
    const char *def;
    const char *values;
    int live;
} CfgMeta;

// The key's value, or NULL when no layer holds a non-empty value.
const char *cfg_get(const char *key);
// The key's value, else the table default; NULL only for a key the table lacks.
const char *cfg_value(const char *key);
// Non-zero when some layer holds a value for the key (a table default does not count).
int cfg_is_set(const char *key);
// Non-zero when the environment supplies the key (under "ZYQ_" or "JYV_").
int cfg_from_env(const char *key);

// Typed lookups: the key's value parsed; when it is unset or does not parse, the table default
// parsed; when that fails too, def. Switches read "0", "off", "false", "no" as 0 and "1", "on",
// "true", "yes" or any other integer but 0 as 1. A value that does not parse is told with
// cfg_refused.
int cfg_bool(const char *key, int def = 0);
int cfg_int(const char *key, int def = 0);
double cfg_double(const char *key, double def = 0.0);

// Logs, once per key and value, that the key's value is not what it must be (wanted, such as "a
// number") and what the caller uses instead (used): "cfg: ZYQ_<name>=<value> is not <wanted>;
// using <used>". For callers that parse a setting themselves.
void cfg_refused(const char *key, const char *value, const char *wanted, const char *used);

// Gives the key a value at run time (NULL or "" makes it unset); moves cfg_version by one.
void cfg_set(const char *key, const char *value);
// Drops the run-time and file values of the keys (full or bare names), skipping keys that the
// environment sets; the next save removes their lines. Returns how many values were dropped and
// moves cfg_version when that is not 0.
int cfg_reset(const char *const *keys, int count);
// A number that moves with every cfg_set, every cfg_reset that drops a value and every cfg_load;
// readers of live settings read them again when it has moved. Changes of the environment made
// while the program runs are seen by every lookup but do not move it.
unsigned cfg_version(void);

// Replaces the file values with those of path and forgets the cfg_set values; later saves go
// to path. 1 when the file was read, 0 when it is missing or cannot be read (then no file
// values remain). Lines that are not settings are reported once and skipped.
int cfg_load(const char *path);
// Write the keys set or reset since the last load or save into the settings file (cfg_save)
// or into path, editing the file in place: other lines stay as they are, new keys go after
// their commented example or into their section, and the file is replaced atomically.
// 1 on success; 0 on failure, with every value kept in memory.
int cfg_save(void);
int cfg_save_to(const char *path);
// 1 unless the last save failed.
int cfg_last_save_ok(void);

// The overlay row of a key (with or without the prefix, in any case); NULL for keys the
// overlay does not show.
const CfgMeta *cfg_meta(const char *name);
// The overlay rows in order; NULL past the last one.
const CfgMeta *cfg_meta_at(int index);

// Reads a whole text as a decimal integer; 0 when it is NULL or not one.
int cfg_parse_int(const char *text, int *out);
