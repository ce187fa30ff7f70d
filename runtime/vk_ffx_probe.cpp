// The fault-injection sweep of the built-in effects for --probe-fsr: every creation call of the
// upscaler's and of frame generation's check is made to fail in turn, and each failed creation
// must leave no Vulkan object behind.
#include <stdio.h>

#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"

enum { ATTEMPTS_MAX = 4096 };

int ffx_probe_sweep(VkCtx *c, const char *name, int (*check)(VkCtx *))
{
    int errors = 0, stopped = 0, n = 0;
    const int start = vk_ffx_live();
    for (; n < ATTEMPTS_MAX; n++) {
        ffx_fail_in(n);
        int ok = check(c);
        int missed = ffx_fail_pending();
        ffx_fail_in(-1);
        if (missed && !ok) {
            printf("probe-fsr: the built-in %s could not be set up\n", name);
            errors++;
        }
        int left = vk_ffx_live() - start;
        if (left) {
            printf("probe-fsr: creation %d of the %s's failed: %d objects left\n", n, name, left);
            errors++;
        }
        if (missed)
            break;
        stopped += !ok;
    }
    printf("probe-fsr: the built-in %s: %d of %d creations failed in turn stop it\n", name, stopped,
           n);
    return errors;
}

int vk_ffx_probe(VkCtx *c)
{
    return ffx_probe_sweep(c, "upscaler", vk_ffx_up_check) +
           ffx_probe_sweep(c, "frame generation", vk_ffx_fg_check);
}
