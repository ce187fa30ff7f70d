// A stand-in for the capture statistics (runtime/vk_capture), which are not built yet: no frame
// is ever chosen for a capture, so vk_capture_on stays 0, neither a note nor a sampled texture
// is collected and a present ends no capture. The capture statistics unit replaces this file.
#include "runtime/vk.h"

volatile int vk_capture_on;

void vk_capture_note(uint64_t, uint64_t) {}

void vk_capture_texture(const VkTexImage *) {}

void vk_capture_frame(uint64_t) {}
