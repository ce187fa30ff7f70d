// The mods store's list: the scan of the mods folder, how each folder is recognised (RomFS, ExeFS
// patches and code, cheats, add-on content under title-id folders), the order and switches from
// the settings, and the add-on content files of the mods in effect.
//
// A mod's parts may lie directly in its folder ("romfs", "exefs", "cheats") or in a folder named
// by a title id, directly, under "contents" or under "atmosphere/contents": the game's title id
// holds its RomFS and ExeFS, the title id of add-on content pack n (the game's + 0x1000 + n) the
// pack's files in its "romfs". ExeFS patches for main may also lie in
// "atmosphere/exefs_patches/<any>/". Title ids and file paths match in any case.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <unordered_map>

#include "core/cfg.h"
#include "core/ldr.h"
#include "core/mods_internal.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { AOC_PACKS = 255, NAMES_CAP = 64 * MODS_NAME_CAP, AOC_SERVED_MAX = 256 };

static const uint64_t AOC_TITLE_OFFSET = 0x1000;
static const char NSO_ID_TAG[] = "@nsobid-";

PlatMutex mods_lock;
Mod mods_listed[MODS_LISTED_MAX];
int mods_listed_n;

static int scanned, changed;
static Mod scan_buffer[MODS_LISTED_MAX];

// The add-on content roots of the mods in effect, in the order of the scan.
static ModAoc served[AOC_SERVED_MAX];
static int served_n;

uint32_t mods_fnv1a(const void *data, size_t n)
{
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ ((const uint8_t *)data)[i]) * 0x01000193u;
    return h;
}

// --- folders ---------------------------------------------------------------------------------

static int join(char *out, const char *dir, const char *name)
{
    int n = snprintf(out, MODS_PATH_CAP, "%s/%s", dir, name);
    return n > 0 && n < MODS_PATH_CAP;
}

typedef struct ChildFind {
    const char *want;
    size_t want_len;
    int kind;
    char found[MODS_NAME_CAP];
} ChildFind;

static int child_entry(const char *name, int kind, uint64_t, void *ctx)
{
    ChildFind *f = (ChildFind *)ctx;
    if (strlen(name) != f->want_len || strcasecmp(name, f->want))
        return 1;
    snprintf(f->found, sizeof f->found, "%s", name);
    f->kind = kind;
    return 0;
}

// The entry of dir named name in any case into out; its kind, or PLAT_FS_MISSING.
static int find_child(const char *dir, const char *name, size_t len, char *out)
{
    char want[MODS_NAME_CAP];
    if (len >= sizeof want)
        return PLAT_FS_MISSING;
    memcpy(want, name, len);
    want[len] = 0;
    ChildFind f = {want, len, PLAT_FS_MISSING, {0}};
    plat_fs_list(dir, child_entry, &f);
    if (f.kind == PLAT_FS_MISSING || !join(out, dir, f.found))
        return PLAT_FS_MISSING;
    return f.kind;
}

// The folder dir/name (any case) into out; 1 when it is one.
static int find_dir(const char *dir, const char *name, char *out)
{
    return find_child(dir, name, strlen(name), out) == PLAT_FS_DIR;
}

// Resolves a "/"-separated relative path under root, each part in any case.
static int resolve(const char *root, const char *relative, char *out, int *kind)
{
    char at[MODS_PATH_CAP];
    snprintf(at, sizeof at, "%s", root);
    *kind = PLAT_FS_DIR;
    for (const char *p = relative; *p;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len) {
            if (*kind != PLAT_FS_DIR)
                return 0;
            char next[MODS_PATH_CAP];
            *kind = find_child(at, p, len, next);
            if (*kind != PLAT_FS_DIR && *kind != PLAT_FS_FILE)
                return 0;
            memcpy(at, next, sizeof at);
        }
        p += len + (slash ? 1 : 0);
    }
    snprintf(out, MODS_PATH_CAP, "%s", at);
    return 1;
}

typedef struct NameList {
    char names[MODS_LISTED_MAX][MODS_NAME_CAP];
    int kinds[MODS_LISTED_MAX];
    int n;
} NameList;

static int name_entry(const char *name, int kind, uint64_t, void *ctx)
{
    NameList *l = (NameList *)ctx;
    if (l->n < MODS_LISTED_MAX && strlen(name) < MODS_NAME_CAP) {
        snprintf(l->names[l->n], MODS_NAME_CAP, "%s", name);
        l->kinds[l->n++] = kind;
    }
    return 1;
}

static void list_dir(const char *dir, NameList *l)
{
    l->n = 0;
    plat_fs_list(dir, name_entry, l);
}

static int dir_is_empty(const char *dir)
{
    NameList *l = (NameList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("mods: %s", "out of memory");
    list_dir(dir, l);
    int empty = l->n == 0;
    free(l);
    return empty;
}

// A title-id folder name: 16 hexadecimal digits in any case.
static int title_of(const char *name, uint64_t *id)
{
    if (strlen(name) != 16 || strspn(name, "0123456789abcdefABCDEF") != 16)
        return 0;
    *id = strtoull(name, NULL, 16);
    return 1;
}

// --- what a mod brings ------------------------------------------------------------------------

const char *mods_main_build_id(void)
{
    return ldr_main_build_id();
}

// Build ids name patch files with their trailing zeros left out, so those do not count.
static int build_id_is_main(const char *id, size_t len)
{
    const char *main_id = mods_main_build_id();
    size_t main_len = strlen(main_id);
    while (len && id[len - 1] == '0')
        len--;
    while (main_len && main_id[main_len - 1] == '0')
        main_len--;
    return len == main_len && !strncasecmp(id, main_id, len);
}

static int ends_with(const char *name, const char *suffix)
{
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && !strcasecmp(name + n - s, suffix);
}

// The build id an IPS text file names ("@nsobid-" and the digits), into id.
static int pchtxt_build_id(const char *path, char *id, size_t cap)
{
    size_t n = 0;
    char *text = (char *)plat_file_read(path, &n);
    const char *tag = text ? strstr(text, NSO_ID_TAG) : NULL;
    size_t len = 0;
    if (tag) {
        tag += sizeof NSO_ID_TAG - 1;
        while (len + 1 < cap && strchr("0123456789abcdefABCDEF", tag[len]) && tag[len])
            len++;
        memcpy(id, tag, len);
    }
    id[len] = 0;
    free(text);
    return len > 0;
}

typedef struct Scan {
    Mod *mod;
    const char *dir; // the mods folder
    int unsupported; // ExeFS files that are neither patches nor code
    int romfs_empty;
} Scan;

static void add_patch(Scan *s, const char *path)
{
    Mod *m = s->mod;
    size_t n = 0;
    char *data = (char *)plat_file_read(path, &n);
    size_t skip = strlen(s->dir) + 1;
    const char *relative = strlen(path) > skip ? path + skip : path;
    if (m->npatches < MODS_PATCHES_MAX)
        m->patches[m->npatches++] = {mods_fnv1a(relative, strlen(relative)),
                                     mods_fnv1a(data ? data : "", data ? n : 0), 0};
    free(data);
}

// One file of an ExeFS folder: a patch for main or another version, code, the program's
// description (no code), or something this runtime cannot apply.
static void exefs_file(Scan *s, const char *dir, const char *name)
{
    char path[MODS_PATH_CAP];
    if (!join(path, dir, name))
        return;
    if (!strcasecmp(name, "main") || !strncasecmp(name, "subsdk", 6)) {
        s->mod->info.kind |= MOD_SUBSDK;
    } else if (ends_with(name, ".npdm")) {
        return;
    } else if (ends_with(name, ".ips") || ends_with(name, ".pchtxt")) {
        s->mod->info.kind |= MOD_EXEFS;
        char id[128];
        int named = ends_with(name, ".ips")
                        ? (snprintf(id, sizeof id, "%.*s", (int)(strlen(name) - 4), name), 1)
                        : pchtxt_build_id(path, id, sizeof id);
        if (named && build_id_is_main(id, strlen(id)))
            add_patch(s, path);
        else
            s->mod->info.other_version++;
    } else {
        s->unsupported++;
    }
}

static void exefs_dir(Scan *s, const char *dir)
{
    NameList *l = (NameList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("mods: %s", "out of memory");
    list_dir(dir, l);
    for (int i = 0; i < l->n; i++)
        if (l->kinds[i] == PLAT_FS_FILE)
            exefs_file(s, dir, l->names[i]);
    free(l);
    if (!s->mod->info.exefs[0])
        snprintf(s->mod->info.exefs, MODS_PATH_CAP, "%s", dir);
}

// The parts a folder holds directly: "romfs", "exefs", "cheats".
static void parts_of(Scan *s, const char *folder)
{
    ModInfo *info = &s->mod->info;
    char path[MODS_PATH_CAP];
    if (!info->romfs[0] && find_dir(folder, "romfs", path)) {
        snprintf(info->romfs, sizeof info->romfs, "%s", path);
        info->kind |= MOD_ROMFS;
        s->romfs_empty = dir_is_empty(path);
    }
    if (find_dir(folder, "exefs", path))
        exefs_dir(s, path);
    if (!info->cheats[0] && find_dir(folder, "cheats", path)) {
        snprintf(info->cheats, sizeof info->cheats, "%s", path);
        info->kind |= MOD_CHEATS;
    }
}

// Title-id folders in base: the game's parts, and add-on content packs with a "romfs".
static void titles_in(Scan *s, const char *base)
{
    NameList *l = (NameList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("mods: %s", "out of memory");
    list_dir(base, l);
    uint64_t game = rt_title_id();
    ModInfo *info = &s->mod->info;
    for (int i = 0; i < l->n; i++) {
        uint64_t id;
        char folder[MODS_PATH_CAP], romfs[MODS_PATH_CAP];
        if (l->kinds[i] != PLAT_FS_DIR || !title_of(l->names[i], &id) ||
            !join(folder, base, l->names[i]))
            continue;
        if (id == game) {
            parts_of(s, folder);
        } else if (id - game > AOC_TITLE_OFFSET && id - game <= AOC_TITLE_OFFSET + AOC_PACKS &&
                   info->naoc < MODS_AOC_MAX && find_dir(folder, "romfs", romfs)) {
            ModAoc *a = &info->aoc[info->naoc++];
            a->index = (int)(id - game - AOC_TITLE_OFFSET);
            snprintf(a->root, sizeof a->root, "%s", romfs);
            info->kind |= MOD_AOC;
        }
    }
    free(l);
}

static void exefs_patch_folders(Scan *s, const char *folder)
{
    char patches[MODS_PATH_CAP], atmosphere[MODS_PATH_CAP];
    if (!find_dir(folder, "atmosphere", atmosphere) ||
        !find_dir(atmosphere, "exefs_patches", patches))
        return;
    NameList *l = (NameList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("mods: %s", "out of memory");
    list_dir(patches, l);
    for (int i = 0; i < l->n; i++) {
        char dir[MODS_PATH_CAP];
        if (l->kinds[i] == PLAT_FS_DIR && join(dir, patches, l->names[i]))
            exefs_dir(s, dir);
    }
    free(l);
}

static int aoc_by_index(const void *a, const void *b)
{
    return ((const ModAoc *)a)->index - ((const ModAoc *)b)->index;
}

static ModProblem problem_of(const Scan *s)
{
    const ModInfo *info = &s->mod->info;
    if (strchr(info->name, '|'))
        return MOD_BAD_NAME;
    if (info->kind & MOD_SUBSDK)
        return MOD_PLUGIN;
    if (!info->kind)
        return s->unsupported ? MOD_EXEFS_UNSUPPORTED : MOD_EMPTY;
    if (info->kind == MOD_ROMFS && s->romfs_empty)
        return MOD_EMPTY;
    if (info->kind != MOD_EXEFS)
        return MOD_OK;
    if (info->pending)
        return MOD_EXEFS_LATER;
    return s->mod->npatches ? MOD_OK : MOD_EXEFS_OTHER;
}

static void classify(Mod *m, const char *dir, const char *name)
{
    memset(m, 0, sizeof *m);
    snprintf(m->info.name, sizeof m->info.name, "%s", name);
    char folder[MODS_PATH_CAP], sub[MODS_PATH_CAP], contents[MODS_PATH_CAP];
    if (!join(folder, dir, name))
        return;
    Scan s = {m, dir, 0, 0};
    parts_of(&s, folder);
    titles_in(&s, folder);
    if (find_dir(folder, "contents", contents))
        titles_in(&s, contents);
    if (find_dir(folder, "atmosphere", sub) && find_dir(sub, "contents", contents))
        titles_in(&s, contents);
    exefs_patch_folders(&s, folder);
    qsort(m->info.aoc, (size_t)m->info.naoc, sizeof m->info.aoc[0], aoc_by_index);
    m->info.problem = problem_of(&s);
}

// --- order and switches -----------------------------------------------------------------------

// 1 when name is one of the "|"-separated names of list.
static int listed_in(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = list ? list : ""; *p;) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? (size_t)(bar - p) : strlen(p);
        if (len == n && !strncmp(p, name, n))
            return 1;
        p += len + (bar ? 1 : 0);
    }
    return 0;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(((const Mod *)a)->info.name, ((const Mod *)b)->info.name);
}

// The scanned mods into mods_listed: those ZYQ_MODS_ORDER names first, in its order, then the
// rest by name.
static int order_locked(Mod *found, int n)
{
    qsort(found, (size_t)n, sizeof *found, by_name);
    const char *order = cfg_get("ZYQ_MODS_ORDER");
    int out = 0;
    for (const char *p = order ? order : ""; *p;) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? (size_t)(bar - p) : strlen(p);
        for (int i = 0; i < n; i++)
            if (found[i].info.name[0] && strlen(found[i].info.name) == len &&
                !strncmp(found[i].info.name, p, len)) {
                mods_listed[out++] = found[i];
                found[i].info.name[0] = 0;
            }
        p += len + (bar ? 1 : 0);
    }
    for (int i = 0; i < n; i++)
        if (found[i].info.name[0])
            mods_listed[out++] = found[i];
    return out;
}

static void write_names_locked(const char *key, int disabled_only)
{
    static char names[NAMES_CAP];
    size_t at = 0;
    names[0] = 0;
    for (int i = 0; i < mods_listed_n; i++) {
        if (disabled_only && mods_listed[i].info.enabled)
            continue;
        int n = snprintf(names + at, sizeof names - at, "%s%s", at ? "|" : "",
                         mods_listed[i].info.name);
        if (n < 0 || (size_t)n >= sizeof names - at)
            break;
        at += (size_t)n;
    }
    cfg_set(key, names);
}

// Files that a mod in effect higher in the order supplies too count as overridden: each file's
// key (its part, then its path in lower case) is owned by the first mod that lists it.
typedef struct Claims {
    std::unordered_map<std::string, int> owner;
    int index; // the mod walked
} Claims;

typedef struct ClaimWalk {
    Claims *claims;
    const char *host;
    const std::string *key;
} ClaimWalk;

static void claim_walk(Claims *c, const char *host, const std::string &key);

static void claim_file(Claims *c, const std::string &key)
{
    int owner = c->owner.emplace(key, c->index).first->second;
    ModInfo *info = &mods_listed[c->index].info;
    // Both names are MODS_NAME_CAP arrays of another record.
    if (owner != c->index && !info->overridden++)
        memcpy(info->overridden_by, mods_listed[owner].info.name, sizeof info->overridden_by);
}

static int claim_entry(const char *name, int kind, uint64_t, void *ctx)
{
    const ClaimWalk *w = (const ClaimWalk *)ctx;
    char path[MODS_PATH_CAP];
    if (!join(path, w->host, name))
        return 1;
    std::string key = *w->key + "/" + name;
    for (char &ch : key)
        ch = (char)(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (kind == PLAT_FS_DIR)
        claim_walk(w->claims, path, key);
    else if (kind == PLAT_FS_FILE)
        claim_file(w->claims, key);
    return 1;
}

static void claim_walk(Claims *c, const char *host, const std::string &key)
{
    ClaimWalk w = {c, host, &key};
    plat_fs_list(host, claim_entry, &w);
}

static void count_overrides_locked(void)
{
    Claims c;
    for (int i = 0; i < mods_listed_n; i++) {
        Mod *m = &mods_listed[i];
        if (!m->started)
            continue;
        c.index = i;
        if (m->info.romfs[0])
            claim_walk(&c, m->info.romfs, "romfs");
        for (int a = 0; a < m->info.naoc; a++)
            claim_walk(&c, m->info.aoc[a].root, "aoc" + std::to_string(m->info.aoc[a].index));
    }
}

static void scan_locked(void)
{
    NameList *l = (NameList *)calloc(1, sizeof *l);
    if (!l)
        rt_fatal("mods: %s", "out of memory");
    const char *dir = mods_dir();
    list_dir(dir, l);
    int n = 0;
    for (int i = 0; i < l->n; i++) {
        if (l->kinds[i] == PLAT_FS_DIR)
            classify(&scan_buffer[n++], dir, l->names[i]);
        else if (l->kinds[i] == PLAT_FS_LINK)
            rt_log("mods: %s/%s is a symbolic link; a mod is a folder of the mods folder itself, "
                   "so it is skipped",
                   dir, l->names[i]);
    }
    free(l);
    mods_listed_n = order_locked(scan_buffer, n);
    mods_status_read_locked();
    const char *disabled = cfg_get("ZYQ_MODS_DISABLED");
    served_n = 0;
    for (int i = 0; i < mods_listed_n; i++) {
        Mod *m = &mods_listed[i];
        m->info.enabled = !listed_in(disabled, m->info.name);
        if (m->info.problem == MOD_OK && m->info.kind == MOD_EXEFS && m->info.pending)
            m->info.problem = MOD_EXEFS_LATER;
        m->started = m->info.enabled && m->info.problem == MOD_OK;
        for (int a = 0; m->started && a < m->info.naoc && served_n < AOC_SERVED_MAX; a++)
            served[served_n++] = m->info.aoc[a];
    }
    count_overrides_locked();
    scanned = 1;
    changed = 0;
}

// The mods tests added stay listed after the scanned ones.
static Mod tests_added[MODS_LISTED_MAX];
static int tests_added_n;

static void scan_if_needed_locked(void)
{
    if (scanned)
        return;
    scan_locked();
    for (int i = 0; i < tests_added_n && mods_listed_n < MODS_LISTED_MAX; i++)
        mods_listed[mods_listed_n++] = tests_added[i];
}

void mods_scan(void)
{
    plat_mutex_lock(&mods_lock);
    scan_if_needed_locked();
    plat_mutex_unlock(&mods_lock);
}

void mods_rescan(void)
{
    plat_mutex_lock(&mods_lock);
    scanned = 0;
    plat_mutex_unlock(&mods_lock);
}

int mods_count(void)
{
    plat_mutex_lock(&mods_lock);
    scan_if_needed_locked();
    int n = mods_listed_n;
    plat_mutex_unlock(&mods_lock);
    return n;
}

// Records move only through mods_move, which the overlay calls from the thread that reads them.
const ModInfo *mods_at(int index)
{
    plat_mutex_lock(&mods_lock);
    scan_if_needed_locked();
    const ModInfo *m = index >= 0 && index < mods_listed_n ? &mods_listed[index].info : NULL;
    plat_mutex_unlock(&mods_lock);
    return m;
}

int mods_started(int index)
{
    plat_mutex_lock(&mods_lock);
    int started = index >= 0 && index < mods_listed_n && mods_listed[index].started;
    plat_mutex_unlock(&mods_lock);
    return started;
}

int mods_changed(void)
{
    plat_mutex_lock(&mods_lock);
    int c = changed;
    plat_mutex_unlock(&mods_lock);
    return c;
}

void mods_move(int index, int delta)
{
    plat_mutex_lock(&mods_lock);
    int to = index + delta;
    if (delta && index >= 0 && index < mods_listed_n && to >= 0 && to < mods_listed_n) {
        Mod moved = mods_listed[index];
        int step = delta > 0 ? 1 : -1;
        for (int i = index; i != to; i += step)
            mods_listed[i] = mods_listed[i + step];
        mods_listed[to] = moved;
        changed = 1;
        write_names_locked("ZYQ_MODS_ORDER", 0);
    }
    plat_mutex_unlock(&mods_lock);
}

void mods_set_enabled(int index, int on)
{
    plat_mutex_lock(&mods_lock);
    if (index >= 0 && index < mods_listed_n && mods_listed[index].info.enabled != !!on) {
        mods_listed[index].info.enabled = !!on;
        changed = 1;
        write_names_locked("ZYQ_MODS_DISABLED", 1);
    }
    plat_mutex_unlock(&mods_lock);
}

int mods_aoc_file(int index, const char *relative, char *out, size_t cap, int *is_folder)
{
    while (*relative == '/')
        relative++;
    plat_mutex_lock(&mods_lock);
    scan_if_needed_locked();
    int found = 0;
    for (int i = 0; i < served_n && !found; i++) {
        char path[MODS_PATH_CAP];
        int kind;
        if (served[i].index != index || !resolve(served[i].root, relative, path, &kind))
            continue;
        int n = snprintf(out, cap, "%s", path);
        found = n > 0 && (size_t)n < cap;
        *is_folder = kind == PLAT_FS_DIR;
    }
    plat_mutex_unlock(&mods_lock);
    return found;
}

void mods_test_add(const ModInfo *mod, int started)
{
    plat_mutex_lock(&mods_lock);
    if (tests_added_n == MODS_LISTED_MAX || mods_listed_n == MODS_LISTED_MAX)
        rt_fatal("mods: more than %d listed mods", MODS_LISTED_MAX);
    scan_if_needed_locked();
    Mod m = {};
    m.info = *mod;
    m.started = started;
    tests_added[tests_added_n++] = m;
    mods_listed[mods_listed_n++] = m;
    plat_mutex_unlock(&mods_lock);
}
