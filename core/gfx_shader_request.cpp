// Shader requests: the canonical form of one stage's code and the guest state it is translated
// under, whose hash is the request id; the translator's job for it; and the host facts that
// take part in every translation.
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "core/entry.h"
#include "core/gfx_shader_internal.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"

using Json = nlohmann::ordered_json;

// The CTL_ values are byte offsets into the control section. They are read with no length check,
// so a non-null section must have at least 1800 readable bytes (0x704 + 4).
enum : uint32_t {
    // Vertex and fragment code begins with a prefix that is not part of the program.
    GRAPHICS_PREFIX = 48,
    // Where the control section says the embedded constants begin, and how long the code is.
    CTL_CONSTANTS = 0x700,
    CTL_CODE_SIZE = 0x704,
    // Transform feedback of a vertex stage's control section: the attribute of each output
    // (one byte each), its component count (one byte each), the record's size and the outputs.
    CTL_XFB_ATTRS = 220,
    CTL_XFB_COMPS = 1244,
    CTL_XFB_STRIDE = 1756,
    CTL_XFB_OUTPUTS = 1768,
    XFB_OUTPUTS_MAX = 4,
    // A constant buffer holds at most 64 KiB.
    C1_MAX = 65536,
};

// Generic attribute 0 of the attribute space, whose words the record lists.
enum : uint32_t { XFB_GENERIC0 = 0x20, XFB_GENERICS = 32 };

static const char REQUEST_MAGIC[4] = {'Z', 'S', 'R', 'Q'};

// The host facts: all zero (the translator's defaults) until the device reports them.
typedef struct HostFacts {
    // Zero until gfx_shader_set_host runs; add_host_facts then leaves every host fact out of the
    // job.
    int32_t told;
    int32_t float64;
    uint32_t sbuf_align;
    uint32_t subgroup[3]; // vertex, fragment, compute
    uint32_t gather_bias;
} HostFacts;

// Guards host. Readers copy the whole struct under it, so they never mix old and new facts.
static PlatMutex host_lock;
static HostFacts host;

// Copies the bytes because base + offset need not be aligned for a uint32_t.
static uint32_t read32(const void *base, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)base + offset, 4);
    return v;
}

// Returns the record's stride, or 0 when there is no layout to use. Outputs are packed in order,
// four bytes per component: attribute 0x21 with 3 components gives the words 0x24, 0x25, 0x26 and
// needs a stride of 12.
uint32_t gfx_shader_xfb(const void *ctl, uint8_t words[128])
{
    memset(words, 0, 128);
    if (!ctl)
        return 0;
    const uint8_t *c = (const uint8_t *)ctl;
    uint32_t outputs = read32(c, CTL_XFB_OUTPUTS), stride = read32(c, CTL_XFB_STRIDE);
    if (outputs == 0 || outputs > XFB_OUTPUTS_MAX)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < outputs; i++) {
        uint32_t attr = c[CTL_XFB_ATTRS + i], comps = c[CTL_XFB_COMPS + i];
        if (attr < XFB_GENERIC0 || attr >= XFB_GENERIC0 + XFB_GENERICS || comps < 1 || comps > 4)
            return 0;
        // At most 4 outputs of 4 components make 16 words, well inside the 128. No word is below
        // 0x20, so a zero byte can end the list in add_graphics_answers.
        for (uint32_t k = 0; k < comps; k++)
            words[n++] = (uint8_t)(XFB_GENERIC0 + 4 * (attr - XFB_GENERIC0) + k);
    }
    // Records that leave gaps or overlap are not a layout the replay can reproduce.
    if (stride != 4 * n) {
        memset(words, 0, 128);
        return 0;
    }
    return stride;
}

// Builds the blob as head, program without its prefix, then constants, and hashes it into the id.
// Fails only when there is no code or nothing follows the prefix; out is then untouched.
int sh_request_make(int stage, const void *ctl, const void *code, uint32_t len, const void *c1,
                    const GfxShaderAnswers *a, ShRequest *out)
{
    uint32_t prefix = stage == GFX_STAGE_CS ? 0u : (uint32_t)GRAPHICS_PREFIX;
    if (!code || len <= prefix)
        return 0;
    uint32_t end = len, c1_len = 0;
    if (ctl) {
        uint32_t constants = read32(ctl, CTL_CONSTANTS), total = read32(ctl, CTL_CODE_SIZE);
        // The order matters: constants <= total keeps the unsigned subtraction from wrapping, and
        // constants > prefix keeps prog_len above zero, which sh_request_parse demands. For a
        // vertex stage with constants 0xC00, total 0xD00 and len 0x1000, the program is 0xBD0
        // bytes and the constants 0x100. When a test fails, all of len counts as program and there
        // are no constants.
        if (constants > prefix && constants <= total && total <= len &&
            total - constants <= C1_MAX) {
            end = constants;
            c1_len = total - constants;
        }
    }
    // The caller's c1 replaces the embedded constants but must hold c1_len bytes, the size the
    // control section gives.
    const uint8_t *constants = c1 ? (const uint8_t *)c1 : (const uint8_t *)code + end;
    ShReqHead head;
    // Every byte of the head is hashed, so unset fields and padding must be zero for equal
    // requests to get equal ids.
    memset(&head, 0, sizeof head);
    memcpy(head.magic, REQUEST_MAGIC, 4);
    head.stage = (uint32_t)stage;
    head.prog_len = end - prefix;
    head.c1_len = c1_len;
    if (stage == GFX_STAGE_VS)
        head.xfb_stride = gfx_shader_xfb(ctl, head.xfb_words);
    if (a)
        head.a = *a;
    out->blob.assign((const char *)&head, sizeof head);
    out->blob.append((const char *)code + prefix, head.prog_len);
    out->blob.append((const char *)constants, c1_len);
    sha256(out->blob.data(), out->blob.size(), out->iid);
    return 1;
}

// Rebuilds a request from stored bytes. The id is computed afresh, which lets load_locked compare
// it with the stored one. The lengths are summed in 64 bits so that large values cannot wrap round
// to match n.
int sh_request_parse(const void *blob, size_t n, ShRequest *out)
{
    ShReqHead head;
    if (n < sizeof head)
        return 0;
    memcpy(&head, blob, sizeof head);
    if (memcmp(head.magic, REQUEST_MAGIC, 4) || head.prog_len == 0 ||
        n != sizeof head + (uint64_t)head.prog_len + head.c1_len)
        return 0;
    out->blob.assign((const char *)blob, n);
    sha256(out->blob.data(), out->blob.size(), out->iid);
    return 1;
}

// Points into the request's blob, so it holds only while that blob is neither changed nor
// destroyed.
const ShReqHead *sh_request_head(const ShRequest *r)
{
    return (const ShReqHead *)r->blob.data();
}

static std::string hex_of(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

// The first 8 bytes of the id as 16 hex digits.
std::string sh_request_short(const uint8_t iid[32])
{
    return hex_of(iid, 8);
}

// The translator's names of the texture kinds GFX_TEX_1D to GFX_TEX_CUBE_ARRAY.
static const char *const KIND_NAMES[] = {
    "", "1d", "1darray", "buffer", "2d", "2darray", "2dms", "2dmsarray", "3d", "cube", "cubearray"};

static const char *component_name(uint32_t type)
{
    return type == GFX_TYPE_SINT ? "sint" : type == GFX_TYPE_UINT ? "uint" : NULL;
}

// The component type is a flag beside the kind in the same byte; kind_name masks it off. NULL
// means no entry in the job.
static const char *kind_component_name(uint8_t kind)
{
    return (kind & GFX_TEX_SINT) ? "sint" : (kind & GFX_TEX_UINT) ? "uint" : NULL;
}

static const char *kind_name(uint8_t kind)
{
    uint32_t k = kind & GFX_TEX_KIND_MASK;
    return k >= 1 && k <= GFX_TEX_CUBE_ARRAY ? KIND_NAMES[k] : NULL;
}

// The kinds, formats and component types of the bound textures and images.
static void add_texture_answers(Json &job, const GfxShaderAnswers *a)
{
    Json tex = Json::object(), img = Json::object(), texint = Json::object(),
         imgint = Json::object();
    for (int i = 0; i < 32; i++) {
        std::string slot = std::to_string(i);
        if (const char *kind = kind_name(a->tex_type[i]))
            tex[slot] = kind;
        if (const char *comp = kind_component_name(a->tex_type[i]))
            texint[slot] = comp;
        Json image = Json::object();
        if (const char *kind = kind_name(a->img_type[i]))
            image["type"] = kind;
        if (a->img_format[i])
            image["fmt"] = std::to_string(a->img_format[i]);
        // An image slot is listed when either its kind or its format is known.
        if (!image.empty())
            img[slot] = image;
        if (const char *comp = kind_component_name(a->img_type[i]))
            imgint[slot] = comp;
    }
    const std::pair<const char *, Json *> tables[] = {
        {"tex", &tex}, {"img", &img}, {"texint", &texint}, {"imgint", &imgint}};
    for (const auto &[name, table] : tables)
        if (!table->empty())
            job[name] = *table;
}

// Attribute and output types, the alpha test and alpha-to-coverage dithering.
static void add_graphics_answers(Json &job, const ShReqHead *h)
{
    const GfxShaderAnswers *a = &h->a;
    Json attr = Json::object(), fout = Json::object();
    for (int i = 0; i < 32; i++)
        if (const char *comp = component_name(a->attr_type[i]))
            attr[std::to_string(i)] = comp;
    for (int i = 0; i < 8; i++)
        if (const char *comp = component_name(a->frag_out_type[i]))
            fout[std::to_string(i)] = comp;
    if (!attr.empty())
        job["attr"] = attr;
    if (!fout.empty())
        job["fout"] = fout;
    if (a->a2c_dither)
        job["a2c_dither"] = true;
    // Other function values leave the alpha test out of the job.
    if (a->alpha_func >= 1 && a->alpha_func <= 7)
        job["alpha_test"] = {{"op", a->alpha_func}, {"ref", a->alpha_ref}};
    if (h->xfb_stride) {
        Json words = Json::array();
        for (int i = 0; i < 128 && h->xfb_words[i]; i++)
            words.push_back(h->xfb_words[i]);
        job["xfb"] = {{"words", words}, {"stride", h->xfb_stride}};
    }
}

static void add_compute_answers(Json &job, const GfxShaderAnswers *a)
{
    Json local = Json::array();
    // A local size of zero is sent as 1.
    for (int i = 0; i < 3; i++)
        local.push_back(a->local[i] ? a->local[i] : 1);
    job["local"] = local;
    if (a->shared_bytes)
        job["shared"] = a->shared_bytes;
}

static void add_host_facts(Json &job, int stage)
{
    plat_mutex_lock(&host_lock);
    HostFacts h = host;
    plat_mutex_unlock(&host_lock);
    if (!h.told)
        return;
    uint32_t subgroup = h.subgroup[stage == GFX_STAGE_VS ? 0 : stage == GFX_STAGE_FS ? 1 : 2];
    if (!h.float64)
        job["softfloat64"] = true;
    if (h.sbuf_align)
        job["sbuf_align"] = h.sbuf_align;
    if (subgroup)
        job["subgroup"] = subgroup;
    if (h.gather_bias)
        job["gather_bias"] = h.gather_bias;
}

// The program is only named, as stem.code in folder, while the constants travel in the line as
// hex. The dump has no indentation, so the final newline is the only one and ends the request.
// Invalid UTF-8, as a path may hold, is replaced instead of throwing.
std::string sh_request_line(const ShRequest *r, const std::string &folder, const std::string &stem)
{
    const ShReqHead *h = sh_request_head(r);
    int stage = (int)h->stage;
    Json job = Json::object();
    job["key"] = stem;
    job["stage"] = stage == GFX_STAGE_VS ? "vs" : stage == GFX_STAGE_FS ? "ps" : "cs";
    job["debug"] = false;
    job["code"] = folder + "/" + stem + ".code";
    if (h->c1_len)
        job["c1"] = hex_of((const uint8_t *)r->blob.data() + sizeof *h + h->prog_len, h->c1_len);
    add_texture_answers(job, &h->a);
    if (stage == GFX_STAGE_CS)
        add_compute_answers(job, &h->a);
    else
        add_graphics_answers(job, h);
    add_host_facts(job, stage);
    Json request = {{"job", job}, {"out", folder}};
    return request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Hashes the id, the host facts and the translator's identity together, so a change in any of them
// leads to another cache entry.
std::string sh_request_cache_name(const uint8_t iid[32])
{
    plat_mutex_lock(&host_lock);
    HostFacts h = host;
    plat_mutex_unlock(&host_lock);
    std::string identity((const char *)iid, 32);
    // HostFacts is hashed here and compared in gfx_shader_set_host as raw bytes. Its fields are
    // all 4 bytes wide and leave no padding; a new field must keep that so.
    identity.append((const char *)&h, sizeof h);
    identity += sh_service_identity();
    uint8_t name[32];
    sha256(identity.data(), identity.size(), name);
    return hex_of(name, 32);
}

void gfx_shader_set_host(int float64, uint32_t sbuf_align, uint32_t sg_vs, uint32_t sg_fs,
                         uint32_t sg_cs, uint32_t gather_bias)
{
    // float64 is reduced to 0 or 1 so that equal facts compare equal. With told set, the first
    // report always differs from the zeroed start.
    HostFacts h = {1, float64 ? 1 : 0, sbuf_align, {sg_vs, sg_fs, sg_cs}, gather_bias};
    plat_mutex_lock(&host_lock);
    int changed = memcmp(&h, &host, sizeof h) != 0;
    host = h;
    plat_mutex_unlock(&host_lock);
    // Called after the unlock, so code reached from it can take host_lock, as
    // sh_request_cache_name does.
    if (changed)
        sh_memory_host_changed();
}
