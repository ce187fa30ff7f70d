// Presentation: everything between the replayed game picture and the window. So far it holds
// the queue lock, which every Vulkan queue user in the runtime takes.
#include "core/plat_rmutex.h"
#include "runtime/vk.h"

// Held around every queue submission, present and device wait of the process. Lock order: the
// presentation lock, then this one; nothing takes the presentation lock while holding it.
static PlatRMutex g_ql;

void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
}

void vk_queue_unlock(void)
{
    plat_rmutex_unlock(&g_ql);
}
