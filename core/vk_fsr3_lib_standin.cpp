// A stand-in for the FSR 3 upscaler provider and its status (runtime/vk_fsr3_lib), which is not
// built yet: AMD's FidelityFX API library is never found, so start-up enables none of the
// extensions it needs and the built-in effects are the only provider; the menu's check finds
// nothing and no status is kept. The provider unit replaces this file.
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_internal.h"

#include <string.h>

int check_up, check_four, check_fg;
static PlatMutex ffx_lock;

int vk_fsr3_libraries(void)
{
    return 0;
}

int vk_fsr3_state(void)
{
    return 1;
}

void vk_fsr3_lib_lock(void)
{
    plat_mutex_lock(&ffx_lock);
}

void vk_fsr3_lib_unlock(void)
{
    plat_mutex_unlock(&ffx_lock);
}

int fsr3_load_library(VkCtx *, Lib *)
{
    return 0;
}

int fsr3_make_context(uint32_t w, uint32_t h, const char *)
{
    if (F.l.api != API_BUILTIN)
        return 0;
    F.builtin_ctx = vk_ffx_up_create(vk_ctx(), F.w, F.h, w, h);
    strcpy(F.version, "3.1.4");
    return F.builtin_ctx;
}

int fsr3_device_fits(VkCtx *c)
{
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(c->phys, VK_FORMAT_R8G8B8A8_UNORM, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
           vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
}

void fsr3_check_main(VkCtx *)
{
    check_up = check_four = check_fg = 0;
}

void fsr3_check_reset(void) {}

void fsr3_went_off(void) {}

void fsr3_no_version4(void) {}

void fsr3_status_recorded(const char *) {}

void fsr3_status_clear(void) {}
