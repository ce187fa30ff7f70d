// Building, caching and loading the mods' code. The builder is third-party code run as a child
// process with an argument vector (never through a shell). Right after it succeeds, the
// SHA-256 of the library it made is recorded as a third line of "current.txt"; only a library
// whose bytes still have that digest is loaded.
#include "runtime/modcode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/dispatch.h"
#include "core/entry.h"
#include "core/mods.h"
#include "core/rt_core.h"
#include "core/svc.h"
#include "runtime/crash.h"
#include "runtime/fnhook.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/sha256.h"
#include "runtime/ticks.h"

enum { ARGS_MAX = 56, ERROR_CAP = 256, BAR_CELLS = 24, DIGEST_HEX = 64 };
static const uint32_t TOOL_TIMEOUT_MS = 300000;
static const int BAR_WIDTH = 76;
static const char DIGEST_TAG[] = "sha256 ";

typedef struct ToolOut {
    char line[1024];
    char last[256]; // the last ordinary line
    size_t n;
    int bar; // a progress bar is on screen
} ToolOut;

static char g_dir[RT_PATH_CAP]; // the executable's folder with its separator
static void *g_lib;
static const ModLib *g_modlib;
static uint8_t *g_used;
static int g_discarded;
static char g_error[ERROR_CAP];

// --- cache files -------------------------------------------------------------------------------

static int find_dir(void)
{
    if (g_dir[0])
        return 1;
    char exe_dir[RT_PATH_CAP - 1];
    if (!plat_exe_dir(exe_dir, sizeof exe_dir))
        return 0;
    snprintf(g_dir, sizeof g_dir, "%s/", exe_dir);
    return 1;
}

// The non-empty lines of a text (final carriage returns removed), at most max, cut in place.
static int text_lines(char *text, char **lines, int max)
{
    int n = 0;
    for (char *p = text; *p && n < max;) {
        char *end = strchr(p, '\n');
        if (end)
            *end = 0;
        size_t len = strlen(p);
        if (len && p[len - 1] == '\r')
            p[--len] = 0;
        if (len)
            lines[n++] = p;
        if (!end)
            break;
        p = end + 1;
    }
    return n;
}

typedef struct Build {
    char lib[RT_PATH_CAP + 320]; // the library's path; empty for a build without one ("-")
    char name[256];              // its file name
    char digest[DIGEST_HEX + 1]; // recorded digest in hexadecimal; empty when none is
} Build;

// 1 when "current.txt" describes a build for this program: its key, then "-" or the file name
// of an existing library in the cache folder.
static int current(Build *b)
{
    if (!rt_mod_abi || !find_dir())
        return 0;
    char path[RT_PATH_CAP + 64];
    snprintf(path, sizeof path, "%sbuild-cache/mods/current.txt", g_dir);
    size_t size;
    char *text = (char *)plat_file_read(path, &size);
    if (!text)
        return 0;
    char *lines[3];
    int n = text_lines(text, lines, 3);
    int ok = n >= 2 && !strcmp(lines[0], rt_mod_abi) && strlen(lines[1]) < sizeof b->name &&
             !strpbrk(lines[1], "/\\");
    if (ok) {
        snprintf(b->name, sizeof b->name, "%s", lines[1]);
        b->lib[0] = b->digest[0] = 0;
        if (n == 3 && !strncmp(lines[2], DIGEST_TAG, sizeof DIGEST_TAG - 1))
            snprintf(b->digest, sizeof b->digest, "%s", lines[2] + sizeof DIGEST_TAG - 1);
        if (strcmp(b->name, "-")) {
            snprintf(b->lib, sizeof b->lib, "%sbuild-cache/mods/%s", g_dir, b->name);
            ok = plat_file_exists(b->lib);
        }
    }
    free(text);
    return ok;
}

// The SHA-256 of bytes in hexadecimal.
static void digest_of(const void *data, size_t size, char hex[DIGEST_HEX + 1])
{
    uint8_t d[32];
    rt_sha256(data, size, d);
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
}

// The SHA-256 of a whole file in hexadecimal; 0 when it cannot be read.
static int file_digest(const char *path, char hex[DIGEST_HEX + 1])
{
    size_t size;
    void *data = plat_file_read(path, &size);
    if (!data)
        return 0;
    digest_of(data, size, hex);
    free(data);
    return 1;
}

// Records the digest of the library the builder just made in "current.txt".
static void record_digest(void)
{
    Build b;
    if (!current(&b) || !b.lib[0])
        return;
    char hex[DIGEST_HEX + 1];
    if (!file_digest(b.lib, hex)) {
        snprintf(g_error, sizeof g_error, "the library %.200s cannot be read", b.name);
        return;
    }
    char text[512], path[RT_PATH_CAP + 64];
    int n = snprintf(text, sizeof text, "%s\n%s\n%s%s\n", rt_mod_abi, b.name, DIGEST_TAG, hex);
    snprintf(path, sizeof path, "%sbuild-cache/mods/current.txt", g_dir);
    if (n < 0 || (size_t)n >= sizeof text || !plat_file_write_atomic(path, text, (size_t)n))
        snprintf(g_error, sizeof g_error, "cannot record the digest of %.200s", b.name);
}

int modcode_current(void)
{
    Build b;
    return !g_discarded && current(&b);
}

void modcode_discard(const char *why)
{
    snprintf(g_error, sizeof g_error, "%s", why);
    g_discarded = 1;
    Build b;
    if (current(&b) && b.lib[0])
        plat_file_delete(b.lib);
    if (find_dir()) {
        char path[RT_PATH_CAP + 64];
        snprintf(path, sizeof path, "%sbuild-cache/mods/current.txt", g_dir);
        plat_file_delete(path);
    }
}

// --- builder output ----------------------------------------------------------------------------

static void bar_draw(ToolOut *t, int percent, const char *text)
{
    if (!plat_stderr_console())
        return;
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    char bar[BAR_CELLS + 1];
    int filled = percent * BAR_CELLS / 100;
    for (int i = 0; i < BAR_CELLS; i++)
        bar[i] = i < filled ? '#' : '-';
    bar[BAR_CELLS] = 0;
    char line[128];
    snprintf(line, sizeof line, "Preparing mods [%s] %3d %%  %s", bar, percent, text);
    line[BAR_WIDTH] = 0;
    fprintf(stderr, "\r%-*s", BAR_WIDTH, line);
    t->bar = 1;
}

static void bar_erase(ToolOut *t)
{
    if (t->bar)
        fprintf(stderr, "\r%*s\r", BAR_WIDTH, "");
    t->bar = 0;
}

static void tool_line(ToolOut *t)
{
    t->line[t->n] = 0;
    t->n = 0;
    const char *line = t->line;
    if (!line[0])
        return;
    if (!strncmp(line, "progress ", 9)) {
        char *end;
        long percent = strtol(line + 9, &end, 10);
        if (end != line + 9 && *end == ' ') {
            bar_draw(t, (int)percent, end + 1);
            return;
        }
    }
    bar_erase(t);
    rt_log("  %s", line);
    snprintf(t->last, sizeof t->last, "%.255s", line);
}

static void tool_output(void *ctx, const char *data, size_t n)
{
    ToolOut *t = (ToolOut *)ctx;
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '\n')
            tool_line(t);
        else if (data[i] != '\r' && t->n < sizeof t->line - 1)
            t->line[t->n++] = data[i];
    }
}

// --- building ----------------------------------------------------------------------------------

// Runs the builder named by "build-cache/modcode.txt"; its exit status, or 1 with the error set
// when there is none.
static int run_builder(void)
{
    char path[RT_PATH_CAP + 64];
    snprintf(path, sizeof path, "%sbuild-cache/modcode.txt", g_dir);
    size_t size;
    char *text = (char *)plat_file_read(path, &size);
    char *lines[ARGS_MAX];
    int n = text ? text_lines(text, lines, ARGS_MAX) : 0;
    if (!n) {
        free(text);
        snprintf(g_error, sizeof g_error, "no build-cache/modcode.txt");
        return 1;
    }
    char first[RT_PATH_CAP + 256], exefs[RT_PATH_CAP];
    if (lines[0][0] != '/') {
        snprintf(first, sizeof first, "%s%s", g_dir, lines[0]);
        lines[0] = first;
    }
    const char *e = rt_config()->exefs;
    if (!plat_full_path(e, exefs, sizeof exefs))
        snprintf(exefs, sizeof exefs, "%s", e);
    const char *argv[ARGS_MAX + 8];
    int argc = 0;
    for (int i = 0; i < n; i++)
        argv[argc++] = lines[i];
    const char *tail[] = {"--exefs", exefs,      "--mods",    mods_dir(),
                          "--abi",   rt_mod_abi, "--progress"};
    for (const char *a : tail)
        argv[argc++] = a;
    argv[argc] = NULL;

    char command[4096];
    size_t used = 0;
    command[0] = 0;
    for (int i = 0; i < argc && used < sizeof command; i++)
        used +=
            (size_t)snprintf(command + used, sizeof command - used, "%s%s", i ? " " : "", argv[i]);

    ToolOut t = {};
    bar_draw(&t, 0, "starting");
    uint64_t t0 = plat_now_ns();
    int status = plat_run(argv, g_dir, tool_output, &t, TOOL_TIMEOUT_MS);
    tool_line(&t);
    bar_erase(&t);
    rt_log("modcode: %s: exit code %d, %llu ms%s", command, status,
           (unsigned long long)((plat_now_ns() - t0) / 1000000),
           status ? "; the game starts without the code it could not make" : "");
    free(text);
    if (status == -1)
        snprintf(g_error, sizeof g_error, "tools/mod_code.py did not start");
    else if (status && t.last[0])
        snprintf(g_error, sizeof g_error, "%s", t.last);
    else if (status)
        snprintf(g_error, sizeof g_error, "tools/mod_code.py: exit code %d", status);
    else
        g_error[0] = 0;
    return status;
}

void modcode_prepare(void)
{
    if (!rt_mod_abi || !find_dir() || modcode_off())
        return;
    mods_scan();
    int files = mods_exefs_files() + cheats_files();
    int pending = mods_exefs_pending() + cheats_pending();
    const char *mode = cfg_get("ZYQ_MODS_BUILD");
    int always = mode && !strcmp(mode, "always");
    int cur = modcode_current();
    if (!pending && !always && (cur || files == 0))
        return;
    rt_log("modcode: %d patch files and cheats of mods are new or changed%s", pending,
           cur ? "" : "; the mods' code was made for another build");
    int size_before = mods_status_replaces("zyqsize");
    if (run_builder() == 0)
        record_digest();
    else if (modcode_current())
        return;
    mods_probe_cache();
    mods_rescan();
    mods_scan();
    char restarted[8];
    if (mods_status_replaces("zyqsize") != size_before &&
        !plat_getenv("ZYQ_RESTARTED", restarted, sizeof restarted)) {
        rt_log("modcode: a mod changes the size of the game's memory: starting again");
        plat_restart("ZYQ_RESTARTED", "1");
    }
}

// --- loading -----------------------------------------------------------------------------------

static void refuse(const char *lib, const char *why)
{
    if (g_lib)
        plat_lib_close(g_lib);
    g_lib = NULL;
    g_modlib = NULL;
    modcode_discard(why);
    rt_log("modcode: %s: %s", lib, why);
    mods_rescan();
}

// The library is read once: the bytes whose digest matches are the bytes loaded, so a file
// swapped in after the check is never run.
void modcode_load(void)
{
    Build b;
    if (g_discarded || !current(&b) || !b.lib[0])
        return;
    size_t size;
    void *bytes = plat_file_read(b.lib, &size);
    char hex[DIGEST_HEX + 1] = "";
    if (bytes)
        digest_of(bytes, size, hex);
    if (!b.digest[0] || !bytes || strcmp(hex, b.digest)) {
        free(bytes);
        refuse(b.lib, "the library does not match the digest recorded when it was built");
        return;
    }
    g_lib = plat_lib_open_bytes(bytes, size);
    free(bytes);
    ModEntry entry = g_lib ? (ModEntry)plat_lib_sym(g_lib, "zyq_mod_lib") : NULL;
    const ModLib *m = entry ? entry() : NULL;
    if (!m) {
        refuse(b.lib, "the library did not load");
        return;
    }
    if (m->version != MOD_LIB_VERSION || !m->key || strcmp(m->key, rt_mod_abi) ||
        !rt_patches_add(m->first_set, m->sets, m->nsets)) {
        refuse(b.lib, "the library is of another build");
        return;
    }
    g_used = (uint8_t *)calloc((size_t)m->nsets + 1, 1);
    if (!g_used)
        rt_fatal("modcode: out of memory");
    g_modlib = m;
}

void modcode_use(int index)
{
    if (g_modlib && index >= g_modlib->first_set && index < g_modlib->first_set + g_modlib->nsets)
        g_used[index - g_modlib->first_set] = 1;
}

// --- hooking -----------------------------------------------------------------------------------

enum { IMPORT_MODULES_MAX = 12 };

// The library's own function for a guest address, by binary search in each part.
static GuestFn lib_fn(const ModLib *m, uint64_t addr)
{
    for (int p = 0; p < m->nparts; p++) {
        const ModPart *part = m->parts[p];
        int lo = 0, hi = part->nfns;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (part->fns[mid].addr < addr)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < part->nfns && part->fns[lo].addr == addr)
            return part->fns[lo].fn;
    }
    return NULL;
}

// The lifted game function at a guest address, by binary search in each module.
static GuestFn module_fn(const RtModule *mods, int n, uint64_t addr)
{
    for (int i = 0; i < n; i++) {
        uint64_t lo = 0, hi = mods[i].count;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (mods[i].addrs[mid] < addr)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < mods[i].count && mods[i].addrs[lo] == addr)
            return mods[i].fns[lo];
    }
    return NULL;
}

// A function is used when it belongs to no patch set, or to one of the game's own sets (below
// the library's) or a library set that was marked used.
static int fn_used(const ModLib *m, const ModFn *f)
{
    if (!f->nsets)
        return 1;
    for (int i = 0; i < f->nsets; i++) {
        int s = f->sets[i];
        if (s < m->first_set || (s < m->first_set + m->nsets && g_used[s - m->first_set]))
            return 1;
    }
    return 0;
}

void modcode_hook(void)
{
    const ModLib *m = g_modlib;
    if (!m)
        return;
    for (int i = 0; i < m->nsets; i++)
        if (!g_used[i])
            rt_patch_disable(m->first_set + i);
    if (m->rt)
        *m->rt = ModRt{rt_dispatch, rt_spin_gate, rt_svc, rt_brk, rt_udf, rt_ticks, rt_patch_on};
    RtModule mods[IMPORT_MODULES_MAX];
    int nmods = rt_linked_modules(mods, IMPORT_MODULES_MAX);
    int fns = 0, used = 0;
    for (int p = 0; p < m->nparts; p++) {
        ModPart *part = m->parts[p];
        for (int k = 0; k < part->nimports; k++) {
            uint64_t addr = part->import_addrs[k];
            GuestFn fn = lib_fn(m, addr);
            if (!fn)
                fn = module_fn(mods, nmods, addr);
            if (!fn)
                rt_fatal("modcode: no function at %#llx", (unsigned long long)addr);
            part->imports[k] = fn;
        }
        for (int i = 0; i < part->nfns; i++, fns++) {
            if (!fn_used(m, &part->fns[i]))
                continue;
            fnhook_replace(part->fns[i].addr, part->fns[i].fn);
            used++;
        }
    }
    rt_log("modcode: %d functions and %d patch sets of mods loaded, %d functions in use", fns,
           m->nsets, used);
}

const ModLib *modcode_lib(void)
{
    return g_modlib;
}

// --- state for the overlay ---------------------------------------------------------------------

int modcode_off(void)
{
    const char *mode = cfg_get("ZYQ_MODS_BUILD");
    return rt_mod_abi && mode && !strcmp(mode, "off");
}

int modcode_unbuilt(void)
{
    return mods_exefs_pending() + cheats_pending();
}

const char *modcode_error(void)
{
    if (g_error[0])
        return g_error;
    return rt_mod_abi ? "new since the game started" : "a build without mod code";
}
