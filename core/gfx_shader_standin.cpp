// A stand-in for the host facts of the shader manager (core/, not built yet): nothing translates
// shaders in this build, so the device's facts have no reader. The shader manager replaces this
// file.
#include "runtime/gfx.h"

void gfx_shader_set_host(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
