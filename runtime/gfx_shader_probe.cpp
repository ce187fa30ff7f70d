// The shader service probe (--probe-shader): 32 shaders of the shader census translated three
// times through the shader manager (by the translator, from its disk cache after its memory was
// dropped, and from memory), then malformed and valid raw lines sent to the translator, which
// must refuse the former and survive them. It needs no window and no GPU, and stops at the first
// failure.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/gfx.h"
#include "runtime/gfx_census.h"
#include "runtime/host.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"

enum {
    ENTRIES_MAX = 20000,
    PICKS = 32,
    ROOT_CAP = 2048,
    C1_MAX = 8192,
    REPLY_CAP = 4096,
};

static const char CENSUS[] = GFX_CENSUS;
static const char CODE_DIR[] = "build/v301/shaders/code/";
static const char FAILED[] = "probe-shader: FAILED: ";

// One census shader.
typedef struct Entry {
    char key[65];
    int stage;      // GFX_STAGE_
    const char *c1; // hexadecimal text in the census
    size_t c1_len;  // bytes
    uint32_t local[3];
} Entry;

typedef struct Probe {
    char root[ROOT_CAP];
    std::vector<Entry> entries; // the picked ones
    std::string cache;          // the disk cache folder, empty until set
} Probe;

static int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static int fail(const char *fmt, ...)
{
    fputs(FAILED, stdout);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    return 1;
}

// --- the census --------------------------------------------------------------------------------

// The census's usable entries, in its order: jobs with a key of 64 characters, a stage and a
// constant buffer 1, found as text between each job's mark and its source mark.
static std::vector<Entry> read_entries(const char *text)
{
    std::vector<Entry> found;
    static const char job_mark[] = "\"job\": {", source_mark[] = "\"source\": ";
    for (const char *at = text; found.size() < ENTRIES_MAX;) {
        const char *job = strstr(at, job_mark);
        const char *end = job ? strstr(job, source_mark) : NULL;
        if (!end)
            break;
        at = end;
        size_t key_len, stage_len, c1_len;
        const char *key = gfx_census_field(job, end, "key", &key_len);
        const char *stage = gfx_census_field(job, end, "stage", &stage_len);
        const char *c1 = gfx_census_field(job, end, "c1", &c1_len);
        if (!key || !stage || !c1 || key_len != 64)
            continue;
        Entry e = {};
        memcpy(e.key, key, 64);
        e.stage = gfx_census_stage(stage, stage_len);
        e.c1 = c1;
        e.c1_len = c1_len / 2;
        gfx_census_local(job, end, e.local);
        found.push_back(e);
    }
    return found;
}

static int stage_index(int stage)
{
    return stage == GFX_STAGE_VS ? 0 : stage == GFX_STAGE_FS ? 1 : 2;
}

static std::string code_path(const Probe *p, const Entry &e)
{
    return std::string(p->root) + "/" + CODE_DIR + e.key + ".code";
}

static uint64_t fnv1a(const uint8_t *data, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ data[i]) * 0x100000001B3ull;
    return h ? h : 1;
}

// 32 entries spread evenly over each stage's entries (11 vertex, 11 fragment, 10 compute when
// there are so many), none with the code of one picked before.
static void pick_entries(Probe *p, const std::vector<Entry> &kept)
{
    int wanted[3] = {11, 11, 10}, taken[3] = {}, seen[3] = {}, count[3] = {};
    for (const Entry &e : kept)
        count[stage_index(e.stage)]++;
    std::vector<uint64_t> hashes;
    for (const Entry &e : kept) {
        int s = stage_index(e.stage);
        if (wanted[s] > count[s])
            wanted[s] = count[s];
        int spread = taken[s] < wanted[s] && seen[s] >= count[s] * taken[s] / wanted[s];
        seen[s]++;
        if (!spread)
            continue;
        size_t size = 0;
        uint8_t *code = (uint8_t *)plat_file_read(code_path(p, e).c_str(), &size);
        if (!code)
            continue;
        uint64_t h = fnv1a(code, size);
        free(code);
        int again = 0;
        for (uint64_t other : hashes)
            again |= other == h;
        if (again)
            continue;
        hashes.push_back(h);
        p->entries.push_back(e);
        taken[s]++;
    }
}

// --- translating an entry ----------------------------------------------------------------------

// The entry's shader as a program's stage asks for it; NULL when its code or constants are
// unreadable, or it does not translate.
static GfxShader *translate(const Probe *p, const Entry &e)
{
    static uint8_t c1[C1_MAX];
    if (e.c1_len > C1_MAX || !gfx_census_c1(e.c1, e.c1_len, c1))
        return NULL;
    size_t size = 0;
    uint8_t *file = (uint8_t *)plat_file_read(code_path(p, e).c_str(), &size);
    if (!file)
        return NULL;
    GfxShader *sh = gfx_census_shader(e.stage, file, size, c1, e.c1_len, e.local);
    free(file);
    return sh;
}

static int magic_ok(const GfxShader *sh)
{
    uint32_t words = 0;
    const uint32_t *spirv = gfx_shader_spirv(sh, &words);
    return spirv && words > 4 && spirv[0] == 0x07230203;
}

// --- the passes --------------------------------------------------------------------------------

static int pass_translate(const Probe *p)
{
    uint64_t requests = gfx_shader_requests();
    for (const Entry &e : p->entries) {
        GfxShader *sh = translate(p, e);
        if (!sh)
            return fail("shader %s did not translate", e.key);
        if (!magic_ok(sh))
            return fail("shader %s: bad SPIR-V magic", e.key);
    }
    uint64_t sent = gfx_shader_requests() - requests;
    if (sent != PICKS)
        return fail("pass 1 sent %llu requests, expected %d", (unsigned long long)sent, PICKS);
    return 0;
}

static int pass_disk(const Probe *p, std::vector<GfxShader *> &handles)
{
    gfx_shader_drop_memory();
    uint64_t requests = gfx_shader_requests(), hits = gfx_shader_cache_hits();
    for (const Entry &e : p->entries) {
        GfxShader *sh = translate(p, e);
        if (!sh)
            return fail("shader %s missing from the disk cache", e.key);
        if (!magic_ok(sh))
            return fail("shader %s: bad SPIR-V magic from disk", e.key);
        handles.push_back(sh);
    }
    if (gfx_shader_requests() != requests)
        return fail("pass 2 contacted the service");
    int grown = (int)(gfx_shader_cache_hits() - hits);
    if (grown != PICKS)
        return fail("pass 2 had %d cache hits", grown);
    return 0;
}

static int pass_memory(const Probe *p, const std::vector<GfxShader *> &handles)
{
    uint64_t requests = gfx_shader_requests();
    for (size_t i = 0; i < p->entries.size(); i++)
        if (translate(p, p->entries[i]) != handles[i])
            return fail("repeat call for %s returned another pointer", p->entries[i].key);
    if (gfx_shader_requests() != requests)
        return fail("pass 3 contacted the service");
    if (gfx_shader_failures())
        return fail("%llu translation failures", (unsigned long long)gfx_shader_failures());
    return 0;
}

// The text as the inside of a JSON string.
static std::string json_text(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if ((unsigned char)c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// A request for the first picked entry under a key no cached result answers.
static std::string valid_line(const Probe *p)
{
    const Entry &e = p->entries[0];
    const char *stage = e.stage == GFX_STAGE_VS ? "vs" : e.stage == GFX_STAGE_FS ? "ps" : "cs";
    return "{\"job\":{\"key\":\"" + std::string(e.key) + "a\",\"stage\":\"" + stage +
           "\",\"debug\":false,\"c1\":\"" + std::string(e.c1, 2 * e.c1_len) + "\",\"code\":\"" +
           json_text(code_path(p, e)) + "\"},\"out\":\"" + json_text(p->cache) + "\"}";
}

static int pass_raw_lines(const Probe *p)
{
    char reply[REPLY_CAP];
    if (!gfx_shader_raw_request("this is not json", reply, sizeof reply))
        return fail("service gone after the malformed line");
    if (strncmp(reply, "fail ", 5))
        return fail("malformed line answered with \"%s\"", reply);
    // The translator makes the job's output folder before it finds the job has no code; a
    // folder it made for that stays no longer than the check.
    int had_folder = plat_dir_exists("x");
    int answered =
        gfx_shader_raw_request("{\"job\":{\"stage\":\"ps\"},\"out\":\"x\"}", reply, sizeof reply);
    if (!had_folder)
        plat_fs_rmdir("x");
    if (!answered || strncmp(reply, "fail ", 5))
        return fail("job without key not rejected");
    if (!gfx_shader_raw_request(valid_line(p).c_str(), reply, sizeof reply))
        return fail("service did not answer a valid request after the malformed one");
    if (strncmp(reply, "ok ", 3))
        return fail("valid request after the malformed one answered \"%s\"", reply);
    return 0;
}

static int unlink_file(const char *name, int kind, uint64_t, void *ctx)
{
    if (kind == PLAT_FS_FILE)
        plat_fs_unlink((*(const std::string *)ctx + "/" + name).c_str());
    return 1;
}

static void remove_dir(const std::string &dir)
{
    plat_fs_list(dir.c_str(), unlink_file, (void *)&dir);
    plat_fs_rmdir(dir.c_str());
}

static int run_passes(const Probe *p)
{
    std::vector<GfxShader *> handles;
    return pass_translate(p) || pass_disk(p, handles) || pass_memory(p, handles) ||
           pass_raw_lines(p);
}

static int use_own_cache(Probe *p)
{
    char temp[ROOT_CAP];
    std::string dir = plat_temp_dir(temp, sizeof temp) ? temp : ".";
    p->cache = dir + "/zyq-shader-probe-" + std::to_string(plat_process_id());
    return plat_setenv("ZYQ_SHADER_CACHE", p->cache.c_str());
}

int probe_shader(void)
{
    Probe p;
    if (!gfx_census_root(p.root, ROOT_CAP, ROOT_CAP - 1))
        return fail("%s not found (run tools/shader_census.py)", CENSUS);
    std::string census = std::string(p.root) + "/" + CENSUS;
    size_t size = 0;
    char *text = (char *)plat_file_read(census.c_str(), &size);
    if (!text)
        return fail("cannot read %s", census.c_str());
    pick_entries(&p, read_entries(text));
    if (p.entries.size() < PICKS) {
        free(text);
        return fail("only %d census shaders usable", (int)p.entries.size());
    }
    int failed = !use_own_cache(&p) ? fail("cannot set ZYQ_SHADER_CACHE") : run_passes(&p);
    remove_dir(p.cache);
    free(text);
    if (!failed)
        printf("probe-shader: passed (%d shaders, %d cache hits, service survived malformed "
               "request)\n",
               PICKS, PICKS);
    return failed;
}
