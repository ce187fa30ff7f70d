// Our FidelityFX stand-in's upscale for devices with 16-bit floats: the same filter, its
// arithmetic allowed at half precision.
#version 450
#extension GL_GOOGLE_include_directive : require
precision mediump float;
#include "ffx_scale.glsl"
