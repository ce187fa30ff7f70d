// Samplers: the game's sampler slots, and the VkSamplers behind them, created on demand and shared
// by every slot with byte-identical parameters. The mipmapped anisotropic samplers of the scene
// get the upscaler's LOD bias added; those are kept apart and released once the bias changes, so
// that a bias that moves every frame never piles samplers up to the driver's limit. Everything
// here lives under the texture registry lock.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/nvn_hmap.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk.h"
#include "runtime/vk_texture_internal.h"

// Turns the game's sampler parameters into Vulkan samplers and hands them out by slot or by
// parameters. Registering stores a slot's parameters and clears its handles; the first lookup
// fills them through cached_sampler, which builds a sampler only on a map miss. The maps own the
// samplers and the slots merely borrow them, so a slot can be overwritten without destroying
// anything. Registrations and bias changes advance a generation counter, by which a holder of a
// handle can tell that it must look it up again. Functions ending in _locked expect the caller to
// hold the registry lock.
enum : uint8_t { NVN_MAG_FILTER_LINEAR = 1 };

enum : uint8_t {
    NVN_MIN_FILTER_NEAREST = 0,
    NVN_MIN_FILTER_LINEAR = 1,
    NVN_MIN_FILTER_NEAREST_MIPMAP_NEAREST = 2,
    NVN_MIN_FILTER_LINEAR_MIPMAP_NEAREST = 3,
    NVN_MIN_FILTER_NEAREST_MIPMAP_LINEAR = 4,
    NVN_MIN_FILTER_LINEAR_MIPMAP_LINEAR = 5,
};

enum : uint8_t {
    NVN_WRAP_MODE_CLAMP = 0,
    NVN_WRAP_MODE_REPEAT = 1,
    NVN_WRAP_MODE_MIRROR_CLAMP = 2,
    NVN_WRAP_MODE_MIRROR_CLAMP_TO_EDGE = 3,
    NVN_WRAP_MODE_MIRROR_CLAMP_TO_BORDER = 4,
    NVN_WRAP_MODE_CLAMP_TO_BORDER = 5,
    NVN_WRAP_MODE_MIRRORED_REPEAT = 6,
    NVN_WRAP_MODE_CLAMP_TO_EDGE = 7,
};

enum : int { SAMP_SLOTS_MAX = 4096, SAMP_SLOTS_FIRST = 256 };

typedef struct SampSlot {
    samp_par p;
    // Null until the first lookup, and again after a re-registration or, on an anisotropic slot, a
    // change of bias.
    VkSampler s;  // with the scene bias applied where it applies
    VkSampler sp; // point-filtered variant
    uint8_t used;
} SampSlot;

// Growth may move this array, so a pointer to a slot holds only as long as the lock does.
static SampSlot *sslots;
static int nsslots;
static nvn_hmap samplers; // samp_par -> VkSampler, kept until shutdown
static nvn_hmap biased;   // samp_par with the scene bias added -> VkSampler, for this bias only
static float scene_bias;
static uint32_t samp_gen = 1;

// Device features, queried by the first make_sampler; address_mode and border_color rely on them
// being filled in.
static struct {
    int init;
    int mirror_clamp_edge, minmax, border_no_format;
} sf;

static void sampler_features(const VkCtx *c)
{
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    VkPhysicalDeviceVulkan12Features v12 = {};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    // The struct may be chained only when the device has the extension; otherwise cb stays zeroed.
    v12.pNext = c->has_custom_border_color ? &cb : NULL;
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = &v12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f);
    sf.mirror_clamp_edge = v12.samplerMirrorClampToEdge;
    sf.minmax = v12.samplerFilterMinmax;
    // border_color passes VK_FORMAT_UNDEFINED, which Vulkan allows only with
    // customBorderColorWithoutFormat, so custom colours alone are not enough.
    sf.border_no_format =
        c->has_custom_border_color && cb.customBorderColors && cb.customBorderColorWithoutFormat;
    sf.init = 1;
}

static VkSamplerAddressMode address_mode(uint8_t wrap)
{
    switch (wrap) {
    case NVN_WRAP_MODE_CLAMP:
    case NVN_WRAP_MODE_CLAMP_TO_EDGE:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case NVN_WRAP_MODE_MIRROR_CLAMP:
    case NVN_WRAP_MODE_MIRROR_CLAMP_TO_EDGE:
        // Mirrored repeat gives the same result for coordinates from -1 to 1; beyond that it goes
        // on repeating instead of holding the edge.
        return sf.mirror_clamp_edge ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                    : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    // Vulkan has no mirrored clamp to border, so that mode gives up its mirroring.
    case NVN_WRAP_MODE_MIRROR_CLAMP_TO_BORDER:
    case NVN_WRAP_MODE_CLAMP_TO_BORDER:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case NVN_WRAP_MODE_MIRRORED_REPEAT:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

static int mipmapped(uint8_t minf)
{
    return minf != NVN_MIN_FILTER_NEAREST && minf != NVN_MIN_FILTER_LINEAR;
}

static int border_is(const float b[4], float r, float g, float bl, float a)
{
    return b[0] == r && b[1] == g && b[2] == bl && b[3] == a;
}

// The border colour, and the custom-colour record to chain when it needs one.
static VkBorderColor border_color(const samp_par *p, VkSamplerCustomBorderColorCreateInfoEXT *cc)
{
    if (border_is(p->border, 0, 0, 0, 0))
        return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (border_is(p->border, 0, 0, 0, 1))
        return VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    if (border_is(p->border, 1, 1, 1, 1))
        return VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    // Without the feature, any colour but the three above falls back to transparent black. cc is
    // then left zeroed, which tells make_sampler to chain nothing.
    if (!sf.border_no_format)
        return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    cc->sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
    memcpy(cc->customBorderColor.float32, p->border, sizeof p->border);
    cc->format = VK_FORMAT_UNDEFINED;
    return VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
}

static void set_lod(const samp_par *p, const VkPhysicalDeviceLimits *lim, VkSamplerCreateInfo *si)
{
    si->minLod = p->lod_min;
    // Vulkan has no filter that ignores mipmaps, so a narrow LOD range stands in for one. With
    // lod_min 0 the LOD stays within 0 to 0.25, which rounds to level 0 yet can still exceed 0, so
    // that minification uses minFilter; a maximum of 0 would leave only magFilter.
    si->maxLod = mipmapped(p->minf) ? fminf(p->lod_max, 1000.0f) : p->lod_min + 0.25f;
    // Vulkan requires maxLod to be at least minLod: a range of 5 to 2 becomes 5 to 5.
    if (!(si->maxLod >= si->minLod))
        si->maxLod = si->minLod;
    float b = lim->maxSamplerLodBias;
    // Vulkan rejects a bias beyond the device limit; with a limit of 15, -20 becomes -15.
    si->mipLodBias = p->lod_bias < -b ? -b : p->lod_bias > b ? b : p->lod_bias;
    if (p->aniso > 1.0f) {
        si->anisotropyEnable = VK_TRUE;
        si->maxAnisotropy = fminf(p->aniso, lim->maxSamplerAnisotropy);
    }
}

static VkSampler make_sampler(const VkCtx *c, const samp_par *p)
{
    if (!sf.init)
        sampler_features(c);
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = p->magf == NVN_MAG_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    int min_linear = p->minf == NVN_MIN_FILTER_LINEAR ||
                     p->minf == NVN_MIN_FILTER_LINEAR_MIPMAP_NEAREST ||
                     p->minf == NVN_MIN_FILTER_LINEAR_MIPMAP_LINEAR;
    si.minFilter = min_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    int mip_linear = p->minf == NVN_MIN_FILTER_NEAREST_MIPMAP_LINEAR ||
                     p->minf == NVN_MIN_FILTER_LINEAR_MIPMAP_LINEAR;
    si.mipmapMode = mip_linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = address_mode(p->ws);
    si.addressModeV = address_mode(p->wt);
    si.addressModeW = address_mode(p->wr);
    set_lod(p, &c->props.limits, &si);
    if (p->cmp_mode) {
        si.compareEnable = VK_TRUE;
        int f = p->cmp_func;
        // The game's functions 1 to 7 sit one above Vulkan's: 1 becomes NEVER (0) and 4 becomes
        // LESS_OR_EQUAL (3). Any other value, 0 and 8 included, compares as ALWAYS.
        si.compareOp = f >= 1 && f <= 7 ? (VkCompareOp)(f - 1) : VK_COMPARE_OP_ALWAYS;
    }
    // Declared at function level, like rm below, because si.pNext may point at it until
    // vkCreateSampler returns.
    VkSamplerCustomBorderColorCreateInfoEXT cc = {};
    if (si.addressModeU == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
        si.addressModeV == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
        si.addressModeW == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER) {
        si.borderColor = border_color(p, &cc);
        if (cc.sType)
            si.pNext = &cc;
    }
    VkSamplerReductionModeCreateInfo rm = {};
    // Vulkan forbids a min or max reduction together with depth comparison, so comparison wins.
    // The record goes in front of the chain and keeps any border colour record behind it.
    if (!p->cmp_mode && (p->reduction == 1 || p->reduction == 2) && sf.minmax) {
        rm.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
        rm.pNext = si.pNext;
        rm.reductionMode =
            p->reduction == 1 ? VK_SAMPLER_REDUCTION_MODE_MIN : VK_SAMPLER_REDUCTION_MODE_MAX;
        si.pNext = &rm;
    }
    VkSampler s = VK_NULL_HANDLE;
    VkResult r = vkCreateSampler(c->device, &si, NULL, &s);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkCreateSampler failed (%d)", (int)r);
    return s;
}

static VkSampler cached_sampler(nvn_hmap *m, const VkCtx *c, const samp_par *p)
{
    // A key length of 0 marks a map that has not been set up yet.
    if (!m->klen)
        nvn_hm_init(m, sizeof *p);
    VkSampler s = (VkSampler)nvn_hm_get(m, p);
    if (!s) {
        s = make_sampler(c, p);
        nvn_hm_put(m, p, (void *)s);
    }
    return s;
}

void vk_sampler_register(int id, const samp_par *s)
{
    if (id < 0 || id >= SAMP_SLOTS_MAX)
        rt_fatal("vk: sampler slot %d out of range", id);
    vk_texture_lock();
    if (id >= nsslots) {
        int n = nsslots ? nsslots : SAMP_SLOTS_FIRST;
        // Doubles until the id fits: id 1000 in an empty table goes 256, 512, 1024. The range
        // check above keeps the result within SAMP_SLOTS_MAX.
        while (n <= id)
            n *= 2;
        SampSlot *grown = (SampSlot *)realloc(sslots, (size_t)n * sizeof *grown);
        if (!grown)
            rt_fatal("vk: out of memory for sampler slots");
        // Only the new tail is zeroed, which makes those slots unused with null handles; the old
        // ones keep their contents.
        memset(grown + nsslots, 0, (size_t)(n - nsslots) * sizeof *grown);
        sslots = grown;
        nsslots = n;
    }
    SampSlot *slot = &sslots[id];
    slot->p = *s;
    // The old handles are dropped, not destroyed: their map still owns them and other slots may
    // share them.
    slot->s = slot->sp = VK_NULL_HANDLE;
    slot->used = 1;
    __atomic_add_fetch(&samp_gen, 1, __ATOMIC_RELEASE);
    vk_texture_unlock();
}

// Looks up by parameters alone and never adds the scene bias.
VkSampler vk_sampler_for(const samp_par *s)
{
    VkCtx *c = vk_ctx();
    if (!c || !s)
        return VK_NULL_HANDLE;
    vk_texture_lock();
    VkSampler r = cached_sampler(&samplers, c, s);
    vk_texture_unlock();
    return r;
}

static SampSlot *used_slot(int id)
{
    return id >= 0 && id < nsslots && sslots[id].used ? &sslots[id] : NULL;
}

static int takes_scene_bias(const samp_par *p)
{
    // Relies on the enum order, in which the mipmapped filters all come after LINEAR.
    return p->aniso > 1.0f && p->minf > NVN_MIN_FILTER_LINEAR;
}

VkSampler vk_sampler_by_id_locked(int id)
{
    VkCtx *c = vk_ctx();
    SampSlot *slot = used_slot(id);
    if (!c || !slot)
        return VK_NULL_HANDLE;
    if (!slot->s) {
        // The bias goes into a copy, so successive biases never add up in the slot. A registered
        // bias of -0.5 under a scene bias of -1 gives a key with -1.5.
        samp_par p = slot->p;
        if (takes_scene_bias(&p))
            p.lod_bias += scene_bias;
        // Only a bias that changes the parameters makes a sampler of this bias alone; with none
        // the slot shares the sampler of its own parameters with every other user of them.
        slot->s = memcmp(&p, &slot->p, sizeof p) ? cached_sampler(&biased, c, &p)
                                                 : cached_sampler(&samplers, c, &slot->p);
    }
    return slot->s;
}

VkSampler vk_sampler_by_id(int id)
{
    vk_texture_lock();
    VkSampler s = vk_sampler_by_id_locked(id);
    vk_texture_unlock();
    return s;
}

VkSampler vk_sampler_point_by_id_locked(int id)
{
    VkCtx *c = vk_ctx();
    SampSlot *slot = used_slot(id);
    if (!c || !slot)
        return VK_NULL_HANDLE;
    if (!slot->sp) {
        // The scene bias is left out, so this handle comes from the lasting map and survives bias
        // changes. Filter 5 becomes 2, keeping its mip levels, and 1 becomes 0.
        samp_par p = slot->p;
        p.magf = 0;
        p.minf = mipmapped(p.minf) ? NVN_MIN_FILTER_NEAREST_MIPMAP_NEAREST : NVN_MIN_FILTER_NEAREST;
        p.aniso = 1.0f;
        slot->sp = cached_sampler(&samplers, c, &p);
    }
    return slot->sp;
}

static void defer_sampler(void *s)
{
    vk_defer_sampler((VkSampler)s);
}

void vk_sampler_scene_bias(float bias)
{
    vk_texture_lock();
    if (bias != scene_bias || isnan(bias) || isnan(scene_bias)) {
        scene_bias = bias;
        // Handles are cleared before the map is emptied, so no later lookup returns a retired one.
        // This test also catches slots without mipmaps, which simply find their sampler again in
        // the lasting map.
        for (int i = 0; i < nsslots; i++)
            if (sslots[i].p.aniso > 1.0f)
                sslots[i].s = VK_NULL_HANDLE;
        // No slot refers to a sampler of the old bias any more; the GPU may still.
        nvn_hm_clear(&biased, defer_sampler);
        __atomic_add_fetch(&samp_gen, 1, __ATOMIC_RELEASE);
    }
    vk_texture_unlock();
}

// Gives the parameters as registered, without the scene bias; for an unused id it returns 0 and
// leaves out untouched.
int vk_sampler_params(int id, samp_par *out)
{
    vk_texture_lock();
    SampSlot *slot = used_slot(id);
    if (slot)
        *out = slot->p;
    vk_texture_unlock();
    return slot != NULL;
}

uint32_t vk_sampler_gen(void)
{
    // Needs no lock: the acquire pairs with the release increments.
    return __atomic_load_n(&samp_gen, __ATOMIC_ACQUIRE);
}

// Carries the device to destroy_sampler, whose callback signature has room only for the sampler.
static VkDevice dying_device;

static void destroy_sampler(void *s)
{
    vkDestroySampler(dying_device, (VkSampler)s, NULL);
}

static void free_map(nvn_hmap *m)
{
    // Without a context there is no device to destroy with, so only the map's own memory is freed.
    if (vk_ctx()) {
        dying_device = vk_ctx()->device;
        nvn_hm_clear(m, destroy_sampler);
    }
    free(m->keys);
    free(m->vals);
    nvn_hm_init(m, sizeof(samp_par));
}

// Destroys at once instead of deferring, so the GPU must have finished with every sampler first.
void vk_sampler_shutdown_locked(void)
{
    free_map(&samplers);
    free_map(&biased);
    free(sslots);
    sslots = NULL;
    nsslots = 0;
    scene_bias = 0;
    // Makes the next make_sampler query the features again, as the device may differ.
    sf.init = 0;
}
