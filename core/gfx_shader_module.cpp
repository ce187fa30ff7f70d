// Translated modules: a shader from the translator's two result files (the SPIR-V module and
// its JSON report), with what the pipelines need of it read out once; and the disk cache, one
// file per shader holding both results.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "core/cfg.h"
#include "core/entry.h"
#include "core/gfx_shader_internal.h"
#include "core/plat_once.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

using Json = nlohmann::json;

// --- SPIR-V ------------------------------------------------------------------------------------

enum : uint32_t {
    SPV_MAGIC = 0x07230203,
    SPV_HEADER_WORDS = 5,
    SPV_MIN_WORDS = 6,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_POINTER = 32,
    OP_VARIABLE = 59,
    OP_DECORATE = 71,
    DECORATION_BUILTIN = 11,
    DECORATION_LOCATION = 30,
    DECORATION_COMPONENT = 31,
    STORAGE_INPUT = 1,
    STORAGE_OUTPUT = 3,
    NO_VALUE = 0xFFFFFFFF,
};

// What the module's instructions say of one result id.
typedef struct SpvId {
    uint32_t op;   // the instruction that made it, 0 for none
    uint32_t a, b; // its operands after the result: type operands, or pointer class and type
    uint32_t location, component;
    int builtin;
} SpvId;

// The component type and count of a variable's type, arrays (per-vertex inputs) looked
// through; 0 when it is not a scalar or vector of 32-bit numbers.
static int io_type(const std::vector<SpvId> &ids, uint32_t type, GfxShaderIo *io)
{
    for (int depth = 0; depth < 4 && type < ids.size(); depth++) {
        const SpvId &t = ids[type];
        if (t.op == OP_TYPE_ARRAY) {
            type = t.a;
            continue;
        }
        io->comps = 1;
        if (t.op == OP_TYPE_VECTOR) {
            io->comps = (uint8_t)(t.b >= 1 && t.b <= 4 ? t.b : 4);
            type = t.a;
            if (type >= ids.size())
                return 0;
        }
        const SpvId &scalar = ids[type];
        if (scalar.op == OP_TYPE_FLOAT)
            io->type = GFX_TYPE_FLOAT;
        else if (scalar.op == OP_TYPE_INT)
            io->type = scalar.b ? GFX_TYPE_SINT : GFX_TYPE_UINT;
        else
            return 0;
        return 1;
    }
    return 0;
}

// Reads the ids and decorations of a module; 0 when its instructions do not fit its words.
static int spv_ids(const uint32_t *w, uint32_t n, std::vector<SpvId> &ids)
{
    ids.assign(w[3], SpvId{0, 0, 0, NO_VALUE, NO_VALUE, 0});
    for (uint32_t at = SPV_HEADER_WORDS; at < n;) {
        uint32_t op = w[at] & 0xFFFF, len = w[at] >> 16;
        if (len == 0 || at + len > n)
            return 0;
        const uint32_t *o = w + at + 1;
        if (op == OP_DECORATE && len >= 3 && o[0] < ids.size()) {
            SpvId &t = ids[o[0]];
            if (o[1] == DECORATION_BUILTIN)
                t.builtin = 1;
            else if (o[1] == DECORATION_LOCATION && len >= 4)
                t.location = o[2];
            else if (o[1] == DECORATION_COMPONENT && len >= 4)
                t.component = o[2];
        } else if ((op == OP_TYPE_INT || op == OP_TYPE_FLOAT || op == OP_TYPE_VECTOR ||
                    op == OP_TYPE_ARRAY || op == OP_TYPE_POINTER) &&
                   len >= 3 && o[0] < ids.size()) {
            ids[o[0]] = SpvId{op,
                              o[1],
                              len >= 4 ? o[2] : 0,
                              ids[o[0]].location,
                              ids[o[0]].component,
                              ids[o[0]].builtin};
        } else if (op == OP_VARIABLE && len >= 4 && o[1] < ids.size()) {
            SpvId &v = ids[o[1]];
            v.op = OP_VARIABLE;
            v.a = o[0]; // the pointer type
            v.b = o[2]; // the storage class
        }
        at += len;
    }
    return 1;
}

// One interface variable into the shader's input or output locations.
static void note_io(GfxShader *sh, const std::vector<SpvId> &ids, const SpvId &v)
{
    if (v.builtin) {
        if (v.b == STORAGE_INPUT)
            sh->builtin_in = 1;
        return;
    }
    if (v.location >= 32 || v.a >= ids.size() || ids[v.a].op != OP_TYPE_POINTER)
        return;
    GfxShaderIo io = {};
    if (!io_type(ids, ids[v.a].b, &io))
        return;
    GfxShaderIo *table = v.b == STORAGE_INPUT ? sh->in : sh->out;
    uint32_t *mask = v.b == STORAGE_INPUT ? &sh->in_mask : &sh->out_mask;
    GfxShaderIo &slot = table[v.location];
    if (v.component != NO_VALUE) {
        // Components declared one by one: the location is as wide as its widest piece.
        uint32_t end = v.component + io.comps;
        io.comps = (uint8_t)(end > 4 ? 4 : end);
        if (slot.comps > io.comps)
            io.comps = slot.comps;
        io.packed = 1;
    }
    slot = io;
    *mask |= 1u << v.location;
}

static int spv_reflect(GfxShader *sh)
{
    std::vector<SpvId> ids;
    if (sh->spirv[3] > (1u << 22) || !spv_ids(sh->spirv, sh->words, ids))
        return 0;
    for (const SpvId &v : ids)
        if (v.op == OP_VARIABLE && (v.b == STORAGE_INPUT || v.b == STORAGE_OUTPUT))
            note_io(sh, ids, v);
    return 1;
}

// --- the report --------------------------------------------------------------------------------

// The translator's texture format names, in the order of its codes (Unknown is 0).
static const char *const FORMAT_NAMES[] = {
    "Unknown",          "R8Unorm",           "R8Snorm",           "R8Uint",
    "R8Sint",           "R16Float",          "R16Unorm",          "R16Snorm",
    "R16Uint",          "R16Sint",           "R32Float",          "R32Uint",
    "R32Sint",          "R8G8Unorm",         "R8G8Snorm",         "R8G8Uint",
    "R8G8Sint",         "R16G16Float",       "R16G16Unorm",       "R16G16Snorm",
    "R16G16Uint",       "R16G16Sint",        "R32G32Float",       "R32G32Uint",
    "R32G32Sint",       "R8G8B8A8Unorm",     "R8G8B8A8Snorm",     "R8G8B8A8Uint",
    "R8G8B8A8Sint",     "R16G16B16A16Float", "R16G16B16A16Unorm", "R16G16B16A16Snorm",
    "R16G16B16A16Uint", "R16G16B16A16Sint",  "R32G32B32A32Float", "R32G32B32A32Uint",
    "R32G32B32A32Sint", "R10G10B10A2Unorm",  "R10G10B10A2Uint",   "R11G11B10Float",
};

static uint8_t format_code(const Json &name)
{
    if (!name.is_string())
        return 0;
    const std::string &text = name.get_ref<const std::string &>();
    for (size_t i = 0; i < sizeof FORMAT_NAMES / sizeof FORMAT_NAMES[0]; i++)
        if (!strcasecmp(text.c_str(), FORMAT_NAMES[i]))
            return (uint8_t)i;
    return 0;
}

// The slot of a texture or image handle: its place among the bound handles of the texture
// constant buffer, which the guest writes 8 bytes apart from byte 360; -1 for a handle that
// lies elsewhere.
static int16_t texture_slot(int64_t handle, int64_t cbuf_slot)
{
    if (cbuf_slot >= 0 && (cbuf_slot & 0xFFFF) != 2)
        return -1;
    int64_t o = (handle & 0x3FFF) * 4 - 360;
    return o >= 0 && o <= 1023 && o % 8 == 0 ? (int16_t)(o / 8) : -1;
}

// A pipeline binds at most 128 resources, so a longer list is no shader's.
enum { RES_LIST_MAX = 128 };

// One resource of the report being read: where it is, for the line that refuses it.
typedef struct ResReader {
    const Json *o;
    const char *list;
    size_t index;
    std::string *why; // set at the first value that its field cannot hold
} ResReader;

// The first value of the report that its field cannot hold, with what the field takes.
static void refuse(const ResReader *rd, const char *key, const Json &value,
                   const std::string &takes)
{
    if (rd->why->empty())
        *rd->why = std::string(rd->list) + "[" + std::to_string(rd->index) + "]." + key + " = " +
                   value.dump().substr(0, 40) + ", not " + takes;
}

// The integer at key (def when the report leaves it out), when it lies in lo..hi; otherwise
// why the report is refused goes to rd->why and the answer is def.
static int64_t field(const ResReader *rd, const char *key, int64_t lo, int64_t hi, int64_t def)
{
    auto it = rd->o->find(key);
    if (it == rd->o->end())
        return def;
    if (it->is_number_integer()) {
        // Integers above INT64_MAX arrive unsigned, larger ones as floating-point numbers.
        int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > (uint64_t)INT64_MAX
                        ? INT64_MAX
                        : it->get<int64_t>();
        if (v >= lo && v <= hi)
            return v;
    }
    refuse(rd, key, *it, "in " + std::to_string(lo) + ".." + std::to_string(hi));
    return def;
}

static GfxShaderRes buffer_res(const ResReader *rd)
{
    GfxShaderRes r = {};
    r.binding = (uint16_t)field(rd, "binding", 1, UINT16_MAX, 0);
    r.slot = (int16_t)field(rd, "slot", 0, INT16_MAX, 0);
    r.cbuf_slot = (int8_t)field(rd, "cb_slot", -1, INT8_MAX, -1);
    r.handle = (uint16_t)field(rd, "cb_offset", 0, UINT16_MAX, 0);
    r.flags = (uint8_t)field(rd, "flags", 0, UINT8_MAX, 0);
    return r;
}

static GfxShaderRes texture_res(const ResReader *rd)
{
    const Json &o = *rd->o;
    GfxShaderRes r = {};
    r.binding = (uint16_t)field(rd, "binding", 1, UINT16_MAX, 0);
    r.type = (uint16_t)field(rd, "type", 0, UINT16_MAX, 0);
    auto format = o.find("format");
    r.format = format == o.end() ? 0 : format_code(*format);
    r.flags = (uint8_t)field(rd, "flags", 0, UINT8_MAX, 0);
    // The translator packs a separate sampler's constant buffer and offset into the handle's
    // words, so they take every 32-bit value; only the texture slot is read out of them.
    int64_t cbuf_slot = field(rd, "cbuf_slot", INT32_MIN, INT32_MAX, -1);
    int64_t handle = field(rd, "handle", INT32_MIN, INT32_MAX, 0);
    r.cbuf_slot = (int8_t)cbuf_slot;
    r.handle = (uint16_t)handle;
    r.slot = texture_slot(handle, cbuf_slot);
    // 0 is an array without a fixed length.
    int64_t count = field(rd, "array", 0, UINT16_MAX, 1);
    r.count = (uint16_t)(count > 1 ? count : 1);
    auto separate = o.find("separate");
    if (separate != o.end() && !separate->is_boolean())
        refuse(rd, "separate", *separate, "true or false");
    r.separate = separate != o.end() && separate->is_boolean() && separate->get<bool>();
    return r;
}

// The four resource lists; 0 when one is missing, too long or holds a value its field cannot
// hold (why then says which, when it can).
static int read_resources(GfxShader *sh, const Json &report, std::string *why)
{
    static const char *const LISTS[4] = {"cbufs", "sbufs", "textures", "images"};
    for (int kind = 0; kind < 4; kind++) {
        auto list = report.find(LISTS[kind]);
        if (list == report.end() || !list->is_array())
            return 0;
        if (list->size() > RES_LIST_MAX) {
            *why = std::string(LISTS[kind]) + " lists " + std::to_string(list->size()) +
                   " resources, more than " + std::to_string(RES_LIST_MAX);
            return 0;
        }
        sh->nres[kind] = (int)list->size();
        sh->res[kind] = (GfxShaderRes *)calloc(list->size() + 1, sizeof(GfxShaderRes));
        if (!sh->res[kind])
            return 0;
        ResReader rd = {NULL, LISTS[kind], 0, why};
        for (const Json &o : *list) {
            if (!o.is_object())
                return 0;
            rd.o = &o;
            sh->res[kind][rd.index] = kind < 2 ? buffer_res(&rd) : texture_res(&rd);
            rd.index++;
            if (!why->empty())
                return 0;
        }
    }
    return 1;
}

// The slots below 32 of a list of slot numbers.
static uint32_t slot_bits(const Json &report, const char *key)
{
    uint32_t bits = 0;
    auto list = report.find(key);
    if (list != report.end() && list->is_array())
        for (const Json &slot : *list)
            if (slot.is_number_integer() && slot.get<int64_t>() >= 0 && slot.get<int64_t>() < 32)
                bits |= 1u << slot.get<int64_t>();
    return bits;
}

// The slots that a kind's resources bind: whose component types the translation may read.
static uint32_t bound_slots(const GfxShader *sh, int kind)
{
    uint32_t bits = 0;
    for (int i = 0; i < sh->nres[kind]; i++) {
        const GfxShaderRes &r = sh->res[kind][i];
        for (int j = 0; j < (r.count ? r.count : 1); j++)
            if (r.slot >= 0 && r.slot + j < 32)
                bits |= 1u << (r.slot + j);
    }
    return bits;
}

static void log_notes(const Json &report, const std::string &name)
{
    auto notes = report.find("notes");
    if (notes == report.end() || !notes->is_array())
        return;
    for (const Json &note : *notes)
        if (note.is_string())
            rt_log("shader: %s: %s", name.c_str(), note.get_ref<const std::string &>().c_str());
}

void sh_module_free(GfxShader *sh)
{
    if (!sh)
        return;
    for (int kind = 0; kind < 4; kind++)
        free(sh->res[kind]);
    free(sh->spirv);
    free(sh);
}

GfxShader *sh_module_build(const uint8_t iid[32], int stage, const std::string &spirv,
                           const std::string &report_text, const std::string &name, int with_notes)
{
    uint32_t words = (uint32_t)(spirv.size() / 4);
    uint32_t magic = 0;
    if (spirv.size() >= 4)
        memcpy(&magic, spirv.data(), 4);
    if (spirv.size() % 4 || words < SPV_MIN_WORDS || magic != SPV_MAGIC) {
        rt_log("shader: %s: the translator's module is no SPIR-V (%zu bytes)", name.c_str(),
               spirv.size());
        return NULL;
    }
    Json report = Json::parse(report_text, nullptr, false);
    if (!report.is_object()) {
        rt_log("shader: %s: the translator's report is no JSON object", name.c_str());
        return NULL;
    }
    if (with_notes)
        log_notes(report, name);
    GfxShader *sh = (GfxShader *)calloc(1, sizeof *sh);
    if (!sh)
        return NULL;
    memcpy(sh->iid, iid, 32);
    sh->stage = stage;
    sh->words = words;
    sh->spirv = (uint32_t *)malloc(spirv.size());
    if (sh->spirv)
        memcpy(sh->spirv, spirv.data(), spirv.size());
    std::string why;
    if (!sh->spirv || !read_resources(sh, report, &why) || !spv_reflect(sh)) {
        if (why.empty())
            rt_log("shader: %s: the translator's results do not describe a module", name.c_str());
        else
            rt_log("shader: %s: the translator's report is refused: %s", name.c_str(), why.c_str());
        sh_module_free(sh);
        return NULL;
    }
    sh->slot_m = slot_bits(report, "tex_queried") | slot_bits(report, "img_queried");
    sh->slot_texs = bound_slots(sh, GFX_RES_TEXTURE);
    sh->slot_imgs = bound_slots(sh, GFX_RES_IMAGE);
    return sh;
}

// --- the disk cache ----------------------------------------------------------------------------

static const char CACHE_MAGIC[8] = {'Z', 'Y', 'Q', 'S', 'H', 'D', '0', '2'};
static const char CACHE_EXT[] = ".zsh";

// One cache file: this head, the SPIR-V, the report. The digest covers every byte after it, so
// an entry that was changed in place (a flipped bit of the module, another stage, a digit of the
// report) is known as damaged instead of served.
typedef struct CacheHead {
    char magic[8];
    uint8_t digest[32]; // SHA-256 of the rest of the file
    uint8_t iid[32];
    uint32_t stage;
    uint32_t spirv_bytes;
    uint32_t report_bytes;
    uint32_t zero;
} CacheHead;

enum : size_t { CACHE_HASHED = offsetof(CacheHead, iid) };

static PlatOnce cache_once;
static std::string cache_dir;

// ZYQ_SHADER_CACHE, else "shader-cache" beside the executable, else one in the temporary folder.
static void choose_cache_dir(void)
{
    char buf[4096];
    const char *set = cfg_get("ZYQ_SHADER_CACHE");
    if (set) {
        cache_dir = set;
    } else if (plat_exe_beside("shader-cache", buf, sizeof buf)) {
        cache_dir = buf;
    } else {
        cache_dir = (plat_temp_dir(buf, sizeof buf) > 0 ? std::string(buf) : std::string(".")) +
                    "/zyq-shader-cache";
    }
    while (cache_dir.size() > 1 && cache_dir.back() == '/')
        cache_dir.pop_back();
    plat_file_mkdir_p(cache_dir.c_str());
    if (!plat_dir_exists(cache_dir.c_str()))
        rt_log("shader: cannot make the shader cache %s: shaders do not translate",
               cache_dir.c_str());
}

const std::string &sh_cache_dir(void)
{
    plat_once(&cache_once, choose_cache_dir);
    return cache_dir;
}

static int known_stage(uint32_t stage)
{
    return stage == GFX_STAGE_VS || stage == GFX_STAGE_FS || stage == GFX_STAGE_CS;
}

// Why the file's bytes are no entry for request iid of the stage (-1: not known); NULL when they
// are one.
static const char *cache_damage(const char *data, size_t size, const uint8_t iid[32], int stage)
{
    CacheHead head;
    if (size < sizeof head)
        return "shorter than its head";
    memcpy(&head, data, sizeof head);
    if (memcmp(head.magic, CACHE_MAGIC, 8))
        return "not of this cache's format";
    if (size != sizeof head + (uint64_t)head.spirv_bytes + head.report_bytes || head.zero)
        return "its sizes do not match the file";
    uint8_t digest[32];
    sha256(data + CACHE_HASHED, size - CACHE_HASHED, digest);
    if (memcmp(digest, head.digest, 32))
        return "its checksum does not match its contents";
    if (memcmp(head.iid, iid, 32))
        return "it holds another request";
    if (!known_stage(head.stage) || (stage >= 0 && head.stage != (uint32_t)stage))
        return "it holds another stage";
    return NULL;
}

GfxShader *sh_cache_load(const std::string &name, const uint8_t iid[32], int stage)
{
    std::string path = sh_cache_dir() + "/" + name + CACHE_EXT;
    size_t size = 0;
    char *data = (char *)plat_file_read(path.c_str(), &size);
    if (!data)
        return NULL;
    GfxShader *sh = NULL;
    if (const char *why = cache_damage(data, size, iid, stage)) {
        rt_log("shader: %s: the disk cache entry is damaged (%s); %s", name.c_str(), why,
               stage >= 0 ? "it is translated again" : "it is not used");
    } else {
        CacheHead head;
        memcpy(&head, data, sizeof head);
        sh = sh_module_build(
            iid, (int)head.stage, std::string(data + sizeof head, head.spirv_bytes),
            std::string(data + sizeof head + head.spirv_bytes, head.report_bytes), name, 0);
    }
    free(data);
    return sh;
}

void sh_cache_store(const std::string &name, const uint8_t iid[32], int stage,
                    const std::string &spirv, const std::string &report)
{
    CacheHead head = {};
    memcpy(head.magic, CACHE_MAGIC, 8);
    memcpy(head.iid, iid, 32);
    head.stage = (uint32_t)stage;
    head.spirv_bytes = (uint32_t)spirv.size();
    head.report_bytes = (uint32_t)report.size();
    std::string hashed((const char *)&head + CACHE_HASHED, sizeof head - CACHE_HASHED);
    hashed += spirv;
    hashed += report;
    sha256(hashed.data(), hashed.size(), head.digest);
    const PlatBytes parts[] = {{&head, CACHE_HASHED}, {hashed.data(), hashed.size()}};
    std::string path = sh_cache_dir() + "/" + name + CACHE_EXT;
    if (!plat_file_write_atomic_parts(path.c_str(), parts, 2))
        rt_log("shader: cannot write %s: the shader is translated again next time", path.c_str());
}
