// What the parts of the texture registry (runtime/vk_texture) share among themselves.
#pragma once

// Destroys every cached sampler and forgets the sampler slots; the device is idle. The caller
// holds the registry lock.
void vk_sampler_shutdown_locked(void);
