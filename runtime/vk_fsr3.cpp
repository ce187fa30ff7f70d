// The FSR 3 scene hooks: the replayed draws are watched for the game's TAA, tone-map and stretch
// passes, which are recognised by their target formats and by the guest addresses that chain
// them; the camera values come from the game's uniform blocks. A recognised TAA pass is armed for
// the upscaler's inputs (or, with the game's TAA off, for a plain copy of the unresolved scene),
// a recognised stretch pass for the upscale. Also the frame record's hand-over from the replay to
// presentation, the camera-jitter patch page and the texture LOD bias of the upscale ratio.
#include <math.h>
#include <string.h>

#include "core/cfg.h"
#include "core/patch.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_fsr3_internal.h"
#include "runtime/vk_usnap.h"

FsrState F;
VkFsrFrame FR;
VkFsrFrame FR_shown;
uint32_t images_gen;
int scene_aa_off;
FsrUnfiltered unfiltered;

static uint64_t scene_size; // width << 32 | height; 0 until a scene pass was seen
static uint64_t *jitter_word;
static int bypass_logs;

enum { STAGE_FRAGMENT = 1, STAGE_VERTEX = 0 };
enum { SCENE_TARGETS = 5, SCENE_OUTPUT = 4, MAX_MISSES = 7, BYPASS_LOGS = 4 };
enum { TEX_SCENE = 0, TEX_MOTION = 4, TEX_DEPTH = 7 };
enum { FRAGMENT_BLOCK = 96, VERTEX_BLOCK = 48 };
enum { JITTER_WORD_AT = 0xC00, JITTER_PAIRS_AT = 0xC08, JITTER_PAIRS = 80 };

static const VkFormat scene_formats[SCENE_TARGETS] = {
    VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_B10G11R11_UFLOAT_PACK32,
    VK_FORMAT_R8G8B8A8_UNORM,          VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
};

static const float QUARTER_PI = 0.7853982f;

// --- the game's state ----------------------------------------------------------------------------

// The host bytes of n bytes of a uniform binding: the submit-time snapshot, else guest memory;
// null when the binding cannot give them.
static const float *block_words(const VkExecRange *b, uint64_t n)
{
    if (!b->addr || (b->size && b->size < n))
        return nullptr;
    const void *snap = vk_usnap_host(b->addr, n);
    if (snap)
        return (const float *)snap;
    VkMemSpan span;
    if (vk_mem_resolve(b->addr, n, &span))
        return (const float *)(uintptr_t)b->addr;
    return nullptr;
}

static const float *fragment_block(const VkExec *ex)
{
    return block_words(&ex->ubo[STAGE_FRAGMENT][1], FRAGMENT_BLOCK);
}

// The fragment stage's texture in slot, with the view record that applies to it.
static const VkTexImage *fragment_texture(const VkExec *ex, int slot, view_t *view, int *has_view)
{
    uint64_t h = ex->tex[STAGE_FRAGMENT][slot];
    if (!h)
        return nullptr;
    const VkTexImage *img = vk_texture_by_id((int)(h & 0xFFFFF), view, has_view);
    return img && img->image ? img : nullptr;
}

static int is_scene_colour(const VkTexImage *img)
{
    return img && img->format == VK_FORMAT_B10G11R11_UFLOAT_PACK32;
}

// A view of level 0, layer 0 of the fragment texture in slot with that aspect, for the upscaler's
// inputs; format VK_FORMAT_UNDEFINED takes any format.
static VkImageView input_view(const VkExec *ex, int slot, VkImageAspectFlags aspect,
                              VkFormat format)
{
    view_t v;
    int has_view = 0;
    const VkTexImage *img = fragment_texture(ex, slot, &v, &has_view);
    if (!img || img->samples > 1 || !(img->aspect & aspect))
        return VK_NULL_HANDLE;
    if (format != VK_FORMAT_UNDEFINED && img->format != format)
        return VK_NULL_HANDLE;
    return vk_exec_target_view(img, img->format, VK_IMAGE_VIEW_TYPE_2D, aspect, 0, 0, 1, 0);
}

static uint32_t size_word(float word, uint32_t limit)
{
    return word >= (float)limit ? limit : (uint32_t)word;
}

// 1 <= word <= limit.
static int size_within(float word, uint32_t limit)
{
    return word >= 1.0f && word <= (float)limit;
}

static int is_scene_pass(const VkExec *ex)
{
    if (ex->pass_ncolor != SCENE_TARGETS || ex->depth.image)
        return 0;
    for (int i = 0; i < SCENE_TARGETS; i++)
        if (ex->pass_color[i] != scene_formats[i])
            return 0;
    return 1;
}

static int is_picture_pass(const VkExec *ex)
{
    return ex->pass_ncolor == 1 && ex->pass_color[0] == VK_FORMAT_R8G8B8A8_UNORM &&
           ex->color[0].img;
}

// --- the game-TAA-off bypass ---------------------------------------------------------------------

static int bypass_source_fits(const VkTexImage *scene, const view_t *v, int has_view)
{
    if (!is_scene_colour(scene) || scene->type != VK_IMAGE_TYPE_2D || scene->samples > 1 ||
        scene->layers != 1 || !(scene->usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT))
        return 0;
    if (!has_view)
        return 1;
    return !v->set_format && (!v->set_levels || v->base_level == 0) &&
           (!v->set_layers || v->min_layer == 0);
}

static int bypass_target_fits(const VkExec *ex, VkImage scene)
{
    const VkExecTarget *t = &ex->color[SCENE_OUTPUT];
    if (!t->img || !t->image || t->samples > 1 || t->is3d || t->layers != 1 ||
        !(t->img->usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) || t->image == scene)
        return 0;
    if (ex->fbl_mask & (1u << SCENE_OUTPUT))
        return 0;
    for (uint32_t i = 0; i < ex->pass_ncolor; i++)
        if ((ex->fbl_mask & (1u << i)) && ex->color[i].image == scene)
            return 0;
    return 1;
}

static void bypass_check_locked(VkExec *ex)
{
    view_t v;
    int has_view = 0;
    const VkTexImage *scene = fragment_texture(ex, TEX_SCENE, &v, &has_view);
    if (!bypass_source_fits(scene, &v, has_view))
        return;
    if (!input_view(ex, TEX_DEPTH, VK_IMAGE_ASPECT_DEPTH_BIT, VK_FORMAT_UNDEFINED) ||
        !input_view(ex, TEX_MOTION, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_A2B10G10R10_UNORM_PACK32))
        return;
    const float *w = fragment_block(ex);
    if (!w || !bypass_target_fits(ex, scene->image))
        return;
    const VkExecTarget *t = &ex->color[SCENE_OUTPUT];
    uint32_t most_w = ex->pass_w < t->width ? ex->pass_w : t->width;
    uint32_t most_h = ex->pass_h < t->height ? ex->pass_h : t->height;
    most_w = most_w < scene->width ? most_w : scene->width;
    most_h = most_h < scene->height ? most_h : scene->height;
    if (!size_within(w[12], most_w) || !size_within(w[13], most_h))
        return;
    uint32_t rw = (uint32_t)w[12], rh = (uint32_t)w[13];
    if (bypass_logs < BYPASS_LOGS) {
        bypass_logs++;
        rt_log("vk: game TAA bypass %ux%u, camera jitter %.9g %.9g", rw, rh, w[8], w[9]);
    }
    unfiltered.image = scene->image;
    unfiltered.w = rw;
    unfiltered.h = rh;
    ex->fsr3_armed = VK_FSR3_BYPASS;
}

static void bypass_check(VkExec *ex)
{
    vk_texture_lock();
    bypass_check_locked(ex);
    vk_texture_unlock();
}

// --- the three passes ----------------------------------------------------------------------------

static void skip_once(uint32_t flag, const char *why)
{
    if (F.warned & flag)
        return;
    F.warned |= flag;
    rt_log("vk: FSR skipped, the game's own picture stays: %s", why);
}

static void note_scene_size(const VkExec *ex)
{
    vk_texture_lock();
    int scene = is_scene_colour(fragment_texture(ex, TEX_SCENE, nullptr, nullptr));
    vk_texture_unlock();
    const float *w = fragment_block(ex);
    if (!scene || !ex->color[SCENE_OUTPUT].img || !w || !size_within(w[12], ex->pass_w) ||
        !size_within(w[13], ex->pass_h))
        return;
    __atomic_store_n(&scene_size, (uint64_t)(uint32_t)w[12] << 32 | (uint32_t)w[13],
                     __ATOMIC_RELAXED);
}

// Setup on the first scene pass with FSR 3 on; 1 while FSR 3 may run.
static int ready_to_run(void)
{
    if (!F.tried && !fsr3_init(vk_ctx())) {
        F.ok = 0;
        fsr3_went_off();
    }
    return F.ok;
}

// The camera values of the scene pass, from the fragment block w and the vertex block vw (may be
// null); 0 when the scene texture (scene_w x scene_h) cannot fill the render size.
static int take_camera(const float *w, const float *vw, uint32_t scene_w, uint32_t scene_h)
{
    uint32_t rw = size_word(w[12], F.w), rh = size_word(w[13], F.h);
    if (rw > scene_w || rh > scene_h)
        return 0;
    F.par ^= 1;
    F.rw = rw;
    F.rh = rh;
    F.jitter[0] = (float)rw * -w[8];
    F.jitter[1] = (float)rh * w[9];
    F.to_pixels[0] = w[16];
    F.to_pixels[1] = w[17];
    F.far_z = w[22];
    F.near_z = w[21] / w[22];
    F.fov = vw && vw[9] > 0.0f ? 2.0f * atanf(vw[9]) : QUARTER_PI;
    return 1;
}

// What the armed scene pass takes of the registry's entries, read under the registry lock.
typedef struct SceneInputs {
    VkImage image;
    uint32_t w, h;
    uint64_t out_addr;
} SceneInputs;

// The textures and the output target of the scene pass, and the input views; 0 when the pass
// is left to the game.
static int scene_inputs(const VkExec *ex, SceneInputs *s)
{
    vk_texture_lock();
    const VkTexImage *scene = fragment_texture(ex, TEX_SCENE, nullptr, nullptr);
    F.in[0] = input_view(ex, TEX_DEPTH, VK_IMAGE_ASPECT_DEPTH_BIT, VK_FORMAT_UNDEFINED);
    F.in[1] =
        input_view(ex, TEX_MOTION, VK_IMAGE_ASPECT_COLOR_BIT, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    const VkExecTarget *out = &ex->color[SCENE_OUTPUT];
    int ok = is_scene_colour(scene) && F.in[0] && F.in[1] && out->img;
    if (ok)
        *s = {scene->image, scene->width, scene->height, out->img->addr};
    vk_texture_unlock();
    return ok;
}

static void scene_pass(VkExec *ex)
{
    int previous = F.stage;
    F.stage = STAGE_NONE;
    note_scene_size(ex);
    if (scene_aa_off) {
        bypass_check(ex);
        return;
    }
    if (!cfg_bool("ZYQ_FSR3") || !ready_to_run())
        return;
    SceneInputs s;
    if (!scene_inputs(ex, &s))
        return;
    if (previous != STAGE_NONE && F.misses++ >= MAX_MISSES) {
        rt_log("vk: FSR off: the tone map or the stretch to the output size was not found");
        F.ok = 0;
        fsr3_went_off();
        return;
    }
    const float *w = fragment_block(ex);
    const float *vw = block_words(&ex->ubo[STAGE_VERTEX][0], VERTEX_BLOCK);
    if (!w || !(w[12] >= 1.0f) || !(w[13] >= 1.0f) || !(w[22] > 0.0f)) {
        skip_once(WARN_UNIFORMS, "the resolve's uniform block is not readable");
        return;
    }
    if (!fsr3_ensure_input(vk_ctx(), ex->pass_w, ex->pass_h)) {
        skip_once(WARN_IMAGES, "its images could not be created");
        return;
    }
    if (!take_camera(w, vw, s.w, s.h))
        return;
    F.scene = s.image;
    F.scene_addr = s.out_addr;
    F.stage = STAGE_RESOLVED;
    ex->fsr3_armed = VK_FSR3_RESOLVE;
}

static void tone_pass(const VkExec *ex, uint64_t tex_addr)
{
    // The upscale copies the render size out of the tone map's target.
    if (tex_addr != F.scene_addr || ex->color[0].width < F.rw || ex->color[0].height < F.rh)
        return;
    F.tone = ex->color[0].image;
    F.tone_addr = ex->color[0].img->addr;
    F.stage = STAGE_TONED;
}

static void stretch_pass(VkExec *ex, uint64_t tex_addr)
{
    if (tex_addr != F.tone_addr)
        return;
    F.stage = STAGE_NONE;
    F.misses = 0;
    if (fsr3_ensure_output(vk_ctx(), ex->pass_w, ex->pass_h))
        ex->fsr3_armed = VK_FSR3_UPSCALE;
    else
        skip_once(WARN_OUTPUT, "its output could not be created");
}

void vk_fsr3_note(VkExec *ex)
{
    if (is_scene_pass(ex)) {
        scene_pass(ex);
        return;
    }
    if (F.stage == STAGE_NONE || !is_picture_pass(ex))
        return;
    vk_texture_lock();
    const VkTexImage *tex = fragment_texture(ex, 0, nullptr, nullptr);
    uint64_t addr = tex ? tex->addr : 0;
    vk_texture_unlock();
    if (!tex)
        return;
    if (F.stage == STAGE_RESOLVED)
        tone_pass(ex, addr);
    else
        stretch_pass(ex, addr);
}

int vk_scene_aa_off(void)
{
    return scene_aa_off;
}

int vk_scene_size(unsigned out[2])
{
    uint64_t s = __atomic_load_n(&scene_size, __ATOMIC_RELAXED);
    if (!s)
        return 0;
    out[0] = (unsigned)(s >> 32);
    out[1] = (unsigned)(s & 0xFFFFFFFFu);
    return 1;
}

// --- the camera-jitter patch ---------------------------------------------------------------------

float fsr3_halton(uint32_t index, uint32_t base)
{
    float f = 1.0f, r = 0.0f;
    for (uint32_t i = index; i > 0; i /= base) {
        f /= (float)base;
        r += f * (float)(i % base);
    }
    return r;
}

void vk_fsr3_jitter_init(void)
{
    int game_taa = cfg_bool("ZYQ_GAME_TAA");
    uint8_t *page = rt_patch_page();
    int set = rt_patch_set("zyqjit");
    if (!page || set < 0 || !rt_patch_enabled(set)) {
        if (!game_taa)
            rt_log("vk: game TAA stays on: its camera jitter patch is unavailable");
        return;
    }
    scene_aa_off = !game_taa;
    float pairs[JITTER_PAIRS][2];
    for (uint32_t i = 0; i < JITTER_PAIRS; i++) {
        pairs[i][0] = game_taa ? fsr3_halton(i + 1, 2) : 0.5f;
        pairs[i][1] = game_taa ? fsr3_halton(i + 1, 3) : 0.5f;
    }
    if (scene_aa_off)
        rt_log("vk: game temporal AA off; centered camera samples, AMD FSR temporal upscaling "
               "disabled");
    memcpy(page + JITTER_PAIRS_AT, pairs, sizeof pairs);
    jitter_word = (uint64_t *)(void *)(page + JITTER_WORD_AT);
}

// --- the frame record ----------------------------------------------------------------------------

float fsr3_lod_bias(uint32_t rw, uint32_t ow, int key)
{
    if (!key || !rw || !ow)
        return 0.0f;
    double x = log2((double)rw / (double)ow);
    if (key >= 2)
        x -= 1.0;
    return (float)(round(x * 4.0) / 4.0);
}

uint64_t fsr3_jitter_control(uint32_t rw, uint32_t ow, int live)
{
    if (!live || !rw || !ow)
        return 0;
    double ratio = (double)ow / (double)rw;
    double phases = ceil(8.0 * ratio * ratio - 0.01);
    phases = phases < 8.0 ? 8.0 : phases > 72.0 ? 72.0 : phases;
    return (uint64_t)phases << 32 | 0xFFFFFFFFu;
}

void vk_fsr3_frame_take(VkFsrFrame *out)
{
    int live = FR.valid && FR.fresh;
    int key = live ? cfg_int("ZYQ_FSR_MIP_BIAS") : 0;
    vk_sampler_scene_bias(live ? fsr3_lod_bias(FR.rw, FR.ow, key) : 0.0f);
    if (jitter_word)
        __atomic_store_n(jitter_word, fsr3_jitter_control(FR.rw, FR.ow, live), __ATOMIC_RELAXED);
    *out = FR;
    FR.fresh = 0;
}

void vk_fsr3_frame_show(const VkFsrFrame *fr)
{
    FR_shown = *fr;
    if (fr->gen != __atomic_load_n(&images_gen, __ATOMIC_ACQUIRE))
        FR_shown.valid = 0;
}

int vk_fsr3_frame_get(VkFsrFrame *out)
{
    // The images may have been rebuilt since the present thread showed the record.
    if (!FR_shown.valid || FR_shown.gen != __atomic_load_n(&images_gen, __ATOMIC_ACQUIRE))
        return 0;
    *out = FR_shown;
    return 1;
}
