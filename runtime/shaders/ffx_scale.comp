// Our FidelityFX stand-in's upscale in 32-bit floats.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "ffx_scale.glsl"
