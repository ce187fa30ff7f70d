// What the mod-code build made of the mods' patches for main: its status file (one line per patch
// file: file hash, content hash, kind, "-", a summary such as "data 11") and its data file (one
// line per data write: file hash, content hash, offset in main, bytes, and "base" for a word
// that is rebased by main's load address), both tab-separated with hexadecimal numbers, and the
// data writes stored into main's data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/mods_internal.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { FIELDS_MAX = 6, WRITE_MAX = 4096 };

static const char STATUS_FILE[] = "modcode-status.tsv";
static const char DATA_FILE[] = "modcode-data.tsv";
static const char KIND_DATA[] = "data";
static const char BASE_MARK[] = "base";

static PlatMutex hook_lock;
static int hooked;
static std::string hook_status, hook_data;

void mods_probe_cache(void)
{
    mods_rescan();
}

void mods_probe_cache(const char *status, const char *data)
{
    plat_mutex_lock(&hook_lock);
    hooked = status || data;
    hook_status = status ? status : "";
    hook_data = data ? data : "";
    plat_mutex_unlock(&hook_lock);
    mods_rescan();
}

// The hook's text, else the build's file in the mods folder ("" when there is none).
static std::string cache_text(const std::string &hooked_text, const char *file)
{
    plat_mutex_lock(&hook_lock);
    int use_hook = hooked;
    std::string text = hooked_text;
    plat_mutex_unlock(&hook_lock);
    if (use_hook)
        return text;
    char path[MODS_PATH_CAP];
    snprintf(path, sizeof path, "%s/%s", mods_dir(), file);
    size_t n = 0;
    char *data = (char *)plat_file_read(path, &n);
    text = data ? std::string(data, n) : "";
    free(data);
    return text;
}

// Splits each line (CR LF or LF; "#" lines are comments) into its tab-separated fields.
static std::vector<std::vector<std::string>> lines_of(const std::string &text)
{
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        for (size_t f = 0; fields.size() < FIELDS_MAX;) {
            size_t tab = line.find('\t', f);
            fields.push_back(
                line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
            if (tab == std::string::npos)
                break;
            f = tab + 1;
        }
        lines.push_back(fields);
    }
    return lines;
}

// A whole hexadecimal number of at most 64 bits.
static int hex_of(const std::string &text, uint64_t *out)
{
    if (text.empty() || text.size() > 16)
        return 0;
    char *end;
    *out = strtoull(text.c_str(), &end, 16);
    return *end == 0;
}

// The patch of m that the line's two hashes name, or NULL.
static ModPatch *patch_of(Mod *m, const std::vector<std::string> &f)
{
    uint64_t file, content;
    if (f.size() < 2 || !hex_of(f[0], &file) || !hex_of(f[1], &content))
        return NULL;
    for (int i = 0; i < m->npatches; i++)
        if (m->patches[i].file_hash == file && m->patches[i].content_hash == content)
            return &m->patches[i];
    return NULL;
}

void mods_status_read_locked(void)
{
    auto lines = lines_of(cache_text(hook_status, STATUS_FILE));
    for (int i = 0; i < mods_listed_n; i++) {
        Mod *m = &mods_listed[i];
        for (const auto &f : lines) {
            ModPatch *p = patch_of(m, f);
            if (!p || p->made || f.size() < 3)
                continue;
            p->made = 1;
            if (f[2] != KIND_DATA) {
                m->info.nsets++;
                continue;
            }
            m->info.ndata++;
            unsigned bytes = 0;
            if (f.size() >= 5 && sscanf(f[4].c_str(), "data %u", &bytes) == 1)
                m->info.data_bytes += bytes;
        }
        for (int p = 0; p < m->npatches; p++)
            m->info.pending += !m->patches[p].made;
    }
}

typedef struct DataWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
} DataWrite;

// The line's write into w; 0 when it does not parse, falls outside [data_start, size) or marks a
// word for rebasing that is not 8 bytes.
static int write_of(const std::vector<std::string> &f, uint64_t base, uint64_t size,
                    uint64_t data_start, DataWrite *w)
{
    if (f.size() < 4 || !hex_of(f[2], &w->offset) || f[3].empty() || f[3].size() % 2 ||
        f[3].size() / 2 > WRITE_MAX)
        return 0;
    w->bytes.clear();
    for (size_t i = 0; i < f[3].size(); i += 2) {
        uint64_t byte;
        if (!hex_of(f[3].substr(i, 2), &byte))
            return 0;
        w->bytes.push_back((uint8_t)byte);
    }
    uint64_t n = w->bytes.size();
    if (w->offset < data_start || w->offset > size || n > size - w->offset)
        return 0;
    if (f.size() >= 5 && f[4] == BASE_MARK) {
        if (n != 8)
            return 0;
        uint64_t word;
        memcpy(&word, w->bytes.data(), 8);
        word += base;
        memcpy(w->bytes.data(), &word, 8);
    }
    return 1;
}

static int exefs_data_locked(Mod *m, uint64_t base, uint64_t size, uint64_t data_start,
                             ModsStoreFn store)
{
    std::vector<DataWrite> writes;
    uint64_t total = 0;
    for (const auto &f : lines_of(cache_text(hook_data, DATA_FILE))) {
        if (!patch_of(m, f))
            continue;
        DataWrite w;
        if (!write_of(f, base, size, data_start, &w))
            return -1;
        total += w.bytes.size();
        writes.push_back(std::move(w));
    }
    if (total != m->info.data_bytes)
        return -1;
    for (const DataWrite &w : writes)
        if (!store(base + w.offset, w.bytes.data(), w.bytes.size()))
            return -1;
    return (int)total;
}

int mods_exefs_data(int index, uint64_t base, uint64_t size, uint64_t data_start, ModsStoreFn store)
{
    plat_mutex_lock(&mods_lock);
    int r = index >= 0 && index < mods_listed_n
                ? exefs_data_locked(&mods_listed[index], base, size, data_start, store)
                : -1;
    plat_mutex_unlock(&mods_lock);
    return r;
}

int mods_exefs_apply(uint64_t base, uint64_t size, uint64_t data_start, ModsStoreFn store)
{
    plat_mutex_lock(&mods_lock);
    int wrote = 0;
    for (int i = mods_listed_n - 1; i >= 0; i--) {
        Mod *m = &mods_listed[i];
        if (!m->started || !m->info.ndata)
            continue;
        if (exefs_data_locked(m, base, size, data_start, store) < 0) {
            m->started = 0;
            m->info.problem = MOD_EXEFS_LATER;
            rt_log("mods: %s: its data writes do not fit main; the mod is off", m->info.name);
        } else {
            wrote++;
        }
    }
    plat_mutex_unlock(&mods_lock);
    return wrote;
}
