// A stand-in for GPU ASTC decoding (runtime/vk_astc), which is not built yet: a device that
// samples an ASTC format natively does so, others get the format table's decoded RGBA8 images;
// there is no decoder to release. The ASTC unit replaces this file.
#include "runtime/vk.h"

int vk_astc_native(VkFormat format)
{
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    VkCtx *c = vk_ctx();
    if (!c || !c->has_astc_ldr)
        return 0;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(c->phys, format, &p);
    return (p.optimalTilingFeatures & need) == need;
}

void vk_astc_release(void) {}
