// The configuration store: the layers of values, lookups, changes, and loading and saving the
// settings file.
#include "core/cfg.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/cfg_internal.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

static const char SETTINGS_FILE[] = "zyq.ini";
static const size_t SETTINGS_PATH_CAP = 4096;

namespace
{

struct FileValue {
    const char *value; // interned
    int legacy;        // written with the "JYV_" prefix, so a later plain line replaces it
};

typedef std::unordered_map<std::string, FileValue> FileValues;

// The layers the store owns; the environment is read on every lookup.
struct Layers {
    std::unordered_map<std::string, const char *> set; // cfg_set values, interned
    FileValues file;                                   // the settings file's values
    std::set<std::string> dirty; // keys set or reset since the last load or save
    std::string path;            // the settings file cfg_save writes
};

struct Change {
    std::string name;
    const char *value; // NULL: the key has no value and loses its lines
};

struct BadLines {
    int count;
    int first; // line number, from 1
};

} // namespace

static PlatMutex g_lock; // guards the layers
static std::atomic<int> g_loaded;
static std::atomic<unsigned> g_version;
static std::atomic<int> g_last_save_ok{1};

// Allocated once and never freed, so that no thread sees them destroyed while the process ends.
static Layers *layers(void)
{
    static Layers *l = new Layers;
    return l;
}

// Every text the store hands out lives here, once per distinct text, for the whole process: a
// caller's pointer stays valid and unchanged whatever happens to the key afterwards, and equal
// texts have equal pointers.
static const char *intern(const char *text)
{
    static PlatMutex lock;
    static std::unordered_set<std::string> *pool = new std::unordered_set<std::string>;
    plat_mutex_lock(&lock);
    const char *s = pool->insert(text).first->c_str();
    plat_mutex_unlock(&lock);
    return s;
}

static int name_of(const char *key, char name[CFG_NAME_MAX])
{
    return key && cfg_name_of(key, strlen(key), name, NULL);
}

static const char *env_value(const char *name)
{
    static const char *const prefixes[] = {"ZYQ_", "JYV_"};
    char var[CFG_KEY_MAX];
    for (const char *prefix : prefixes) {
        snprintf(var, sizeof var, "%s%s", prefix, name);
        const char *v = getenv(var);
        if (v && v[0])
            return v;
    }
    return NULL;
}

// The run-time value, else the file's; an empty run-time value hides the file's.
static const char *stored_locked(const char *name)
{
    Layers *l = layers();
    auto set = l->set.find(name);
    if (set != l->set.end())
        return set->second[0] ? set->second : NULL;
    auto file = l->file.find(name);
    if (file != l->file.end())
        return file->second.value[0] ? file->second.value : NULL;
    return NULL;
}

// --- reading the settings file -----------------------------------------------------------------

enum { FILE_UNREADABLE = -1, FILE_MISSING = 0, FILE_READ = 1 };

// An empty settings file loads; something else of size 0 (a FIFO, a device) cannot be read.
static int regular_and_empty(const char *path)
{
    PlatFile f = plat_fs_open(path, 0, NULL);
    int empty = f && plat_file_size(path) == 0;
    plat_file_close(f);
    return empty;
}

static int read_ini(const char *path, CfgIni *ini)
{
    ini->bom = 0;
    ini->lines.clear();
    if (plat_dir_exists(path))
        return FILE_UNREADABLE;
    if (!plat_file_exists(path))
        return FILE_MISSING;
    size_t n = 0;
    char *data = (char *)plat_file_read(path, &n);
    if (!data)
        return regular_and_empty(path) ? FILE_READ : FILE_UNREADABLE;
    cfg_ini_split(data, n, ini);
    free(data);
    return FILE_READ;
}

// Of two lines of one key the later wins, except that a legacy "JYV_" line never replaces one
// written without it.
static void read_values(const CfgIni *ini, FileValues *values, BadLines *bad)
{
    for (size_t i = 0; i < ini->lines.size(); i++) {
        CfgLineInfo info = cfg_ini_line(ini->lines[i].text);
        if (info.kind == CFG_LINE_BAD && bad->count++ == 0)
            bad->first = (int)i + 1;
        if (info.kind != CFG_LINE_SETTING)
            continue;
        auto old = values->find(info.name);
        if (old == values->end() || old->second.legacy || !info.legacy)
            (*values)[info.name] = FileValue{intern(info.value.c_str()), info.legacy};
    }
}

// Reads path and makes it the settings file. With first_only the file is taken only when no file
// was loaded yet: the default file is loaded on first use, and never over an explicit load.
static int load(const char *path, int first_only)
{
    CfgIni ini;
    int got = read_ini(path, &ini);
    FileValues values;
    BadLines bad = {0, 0};
    if (got == FILE_READ)
        read_values(&ini, &values, &bad);
    Layers *l = layers();
    plat_mutex_lock(&g_lock);
    int take = !first_only || !g_loaded.load();
    if (take) {
        l->file.swap(values);
        l->set.clear();
        l->dirty.clear();
        l->path = path;
        g_loaded.store(1, std::memory_order_release);
    }
    plat_mutex_unlock(&g_lock);
    if (!take)
        return got == FILE_READ;
    g_version.fetch_add(1);
    if (got == FILE_UNREADABLE)
        rt_log("cfg: cannot read %s; its settings are ignored", path);
    if (bad.count)
        rt_log("cfg: %s line %d is not a setting (key = value), a [section] or a comment; %d such "
               "line%s skipped",
               path, bad.first, bad.count, bad.count == 1 ? "" : "s");
    return got == FILE_READ;
}

// The default settings file is "zyq.ini" beside the executable; without a known executable
// folder there is none.
static void ensure_loaded(void)
{
    if (g_loaded.load(std::memory_order_acquire))
        return;
    char exe_dir[2048];
    std::string path;
    if (plat_exe_dir(exe_dir, sizeof exe_dir))
        path = std::string(exe_dir) + "/" + SETTINGS_FILE;
    load(path.c_str(), 1);
}

// --- lookups -----------------------------------------------------------------------------------

const char *cfg_get(const char *key)
{
    char name[CFG_NAME_MAX];
    if (!name_of(key, name))
        return NULL;
    const char *env = env_value(name);
    if (env)
        return intern(env);
    ensure_loaded();
    plat_mutex_lock_shared(&g_lock);
    const char *v = stored_locked(name);
    plat_mutex_unlock_shared(&g_lock);
    return v;
}

int cfg_is_set(const char *key)
{
    return cfg_get(key) != NULL;
}

int cfg_from_env(const char *key)
{
    char name[CFG_NAME_MAX];
    return name_of(key, name) && env_value(name) != NULL;
}

static const char *table_default(const char *key)
{
    char name[CFG_NAME_MAX];
    const CfgRow *row = name_of(key, name) ? cfg_row(name) : NULL;
    return row ? row->meta.def : NULL;
}

const char *cfg_value(const char *key)
{
    const char *v = cfg_get(key);
    return v ? v : table_default(key);
}

int cfg_parse_int(const char *text, int *out)
{
    if (!text || !text[0])
        return 0;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end || errno || v < INT_MIN || v > INT_MAX)
        return 0;
    *out = (int)v;
    return 1;
}

static int parse_double(const char *text, double *out)
{
    if (!text || !text[0])
        return 0;
    char *end;
    double v = strtod(text, &end);
    if (*end || !isfinite(v))
        return 0;
    *out = v;
    return 1;
}

static int parse_bool(const char *text, int *out)
{
    static const char *const off[] = {"off", "false", "no"}, *const on[] = {"on", "true", "yes"};
    int v;
    if (cfg_parse_int(text, &v)) {
        *out = v != 0;
        return 1;
    }
    for (int i = 0; text && i < 3; i++) {
        if (strcasecmp(text, off[i]) == 0 || strcasecmp(text, on[i]) == 0) {
            *out = strcasecmp(text, on[i]) == 0;
            return 1;
        }
    }
    return 0;
}

// The refusals told so far, as "NAME=value"; under told_lock.
static PlatMutex told_lock;

static std::set<std::string> *told_set(void)
{
    static std::set<std::string> *told = new std::set<std::string>;
    return told;
}

void cfg_refusals_forget(void)
{
    plat_mutex_lock(&told_lock);
    told_set()->clear();
    plat_mutex_unlock(&told_lock);
}

void cfg_refused(const char *key, const char *value, const char *wanted, const char *used)
{
    char name[CFG_NAME_MAX];
    if (!name_of(key, name) || !value)
        return;
    plat_mutex_lock(&told_lock);
    bool fresh = told_set()->insert(std::string(name) + '=' + value).second;
    plat_mutex_unlock(&told_lock);
    if (fresh)
        rt_log("cfg: ZYQ_%s=%s is not %s; using %s", name, value, wanted, used);
}

// A typed lookup: the key's value parsed, else the table default parsed, else def; a value that
// does not parse is told with what is used instead.
template <typename T>
static T typed(const char *key, T def, int (*parse)(const char *, T *), const char *wanted,
               std::string (*shown)(T))
{
    const char *text = cfg_get(key);
    T v;
    if (parse(text, &v))
        return v;
    if (!parse(table_default(key), &v))
        v = def;
    if (text)
        cfg_refused(key, text, wanted, shown(v).c_str());
    return v;
}

static std::string shown_int(int v)
{
    return std::to_string(v);
}

static std::string shown_double(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

int cfg_bool(const char *key, int def)
{
    return typed(key, def, parse_bool, "a switch (0, 1, on, off, true, false, yes, no)", shown_int);
}

int cfg_int(const char *key, int def)
{
    return typed(key, def, cfg_parse_int, "a whole decimal number", shown_int);
}

double cfg_double(const char *key, double def)
{
    return typed(key, def, parse_double, "a number", shown_double);
}

unsigned cfg_version(void)
{
    return g_version.load();
}

int cfg_last_save_ok(void)
{
    return g_last_save_ok.load();
}

// --- changes -----------------------------------------------------------------------------------

void cfg_set(const char *key, const char *value)
{
    char name[CFG_NAME_MAX];
    if (!name_of(key, name)) {
        rt_log("cfg: '%s' is not a setting name; nothing set", key ? key : "(null)");
        return;
    }
    ensure_loaded();
    const char *v = intern(value ? value : "");
    Layers *l = layers();
    plat_mutex_lock(&g_lock);
    l->set[name] = v;
    l->dirty.insert(name);
    plat_mutex_unlock(&g_lock);
    g_version.fetch_add(1);
}

int cfg_reset(const char *const *keys, int count)
{
    ensure_loaded();
    Layers *l = layers();
    int dropped = 0;
    plat_mutex_lock(&g_lock);
    for (int i = 0; i < count; i++) {
        char name[CFG_NAME_MAX];
        if (!name_of(keys[i], name) || env_value(name))
            continue;
        auto set = l->set.find(name);
        auto file = l->file.find(name);
        if (set == l->set.end() && file == l->file.end())
            continue;
        dropped += (set != l->set.end() && set->second[0]) ||
                   (file != l->file.end() && file->second.value[0]);
        if (set != l->set.end())
            l->set.erase(set);
        if (file != l->file.end())
            l->file.erase(file);
        l->dirty.insert(name);
    }
    plat_mutex_unlock(&g_lock);
    if (dropped)
        g_version.fetch_add(1);
    return dropped;
}

int cfg_load(const char *path)
{
    return load(path ? path : "", 0);
}

// --- saving ------------------------------------------------------------------------------------

// The changed keys with the values they have now, in the table's order (other keys after them,
// by name), so that new lines always come out in the same order.
static std::vector<Change> changes_to_save(void)
{
    std::vector<Change> changes;
    plat_mutex_lock_shared(&g_lock);
    for (const std::string &name : layers()->dirty)
        changes.push_back(Change{name, stored_locked(name.c_str())});
    plat_mutex_unlock_shared(&g_lock);
    std::stable_sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
        return cfg_row_index(a.name.c_str()) < cfg_row_index(b.name.c_str());
    });
    return changes;
}

// A key changed again while the file was written stays due for the next save.
static void mark_saved(const std::vector<const Change *> &saved)
{
    Layers *l = layers();
    plat_mutex_lock(&g_lock);
    for (const Change *c : saved)
        if (stored_locked(c->name.c_str()) == c->value)
            l->dirty.erase(c->name);
    plat_mutex_unlock(&g_lock);
}

// Edits the file as it is on disk now, so that lines written by hand while the program ran stay.
// The file is not touched while nothing in it changes.
static int write_changes(const char *path)
{
    std::vector<Change> changes = changes_to_save();
    if (changes.empty())
        return 1;
    if (!path[0]) {
        rt_log("cfg: there is no settings file (the executable's folder is unknown); the changed "
               "settings hold for this session");
        return 0;
    }
    // A settings file that is a link (into a folder of dotfiles, say) stays one: the file it
    // leads to is edited, and replaced in its own folder.
    char target[SETTINGS_PATH_CAP];
    if (!plat_fs_target(path, target, sizeof target)) {
        rt_log("cfg: cannot follow the link %s; the changed settings are not saved and hold for "
               "this session",
               path);
        return 0;
    }
    path = target;
    CfgIni ini;
    int got = read_ini(path, &ini);
    if (got == FILE_UNREADABLE) {
        rt_log("cfg: cannot read %s; the changed settings are not saved and hold for this session",
               path);
        return 0;
    }
    std::string before = cfg_ini_join(&ini);
    std::vector<const Change *> saved;
    int all = 1;
    for (const Change &c : changes) {
        if (c.value && !cfg_ini_writable(c.value)) {
            rt_log("cfg: the value of ZYQ_%s holds a line break; it holds for this session but is "
                   "not saved",
                   c.name.c_str());
            all = 0;
            continue;
        }
        const CfgRow *row = cfg_row(c.name.c_str());
        cfg_ini_put(&ini, c.name.c_str(), c.value, row ? row->section : NULL);
        saved.push_back(&c);
    }
    std::string after = cfg_ini_join(&ini);
    if (after != before && !plat_file_write_atomic(path, after.data(), after.size())) {
        rt_log("cfg: cannot write %s; the changed settings hold for this session", path);
        return 0;
    }
    mark_saved(saved);
    return all;
}

int cfg_save_to(const char *path)
{
    static PlatMutex save_lock; // one save at a time, so that two cannot mix their edits
    ensure_loaded();
    plat_mutex_lock(&save_lock);
    int ok = write_changes(path ? path : "");
    g_last_save_ok.store(ok);
    plat_mutex_unlock(&save_lock);
    return ok;
}

int cfg_save(void)
{
    ensure_loaded();
    plat_mutex_lock_shared(&g_lock);
    std::string path = layers()->path;
    plat_mutex_unlock_shared(&g_lock);
    return cfg_save_to(path.c_str());
}
