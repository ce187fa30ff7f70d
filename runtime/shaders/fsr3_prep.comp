// The FSR 3 upscaler's depth and motion inputs from the game's scene pass: the depth texture's
// value as a 32-bit float, and the packed motion texture as motion in render pixels. The game
// stores each motion component as the square root of its magnitude, with the two signs in the
// alpha bits.
#version 450

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D depth_in;
layout(binding = 1) uniform sampler2D motion_in;
layout(binding = 2, r32f) uniform writeonly image2D depth_out;
layout(binding = 3, rgba16f) uniform writeonly image2D motion_out;

layout(push_constant) uniform Push {
    int width; // render size
    int height;
    vec2 scale; // from the game's motion values to render pixels
} pc;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.width || p.y >= pc.height)
        return;
    vec4 m = texelFetch(motion_in, p, 0);
    int signs = int(m.a * 3.01);
    float sign_x = (signs & 1) != 0 ? 1.0 : -1.0;
    float sign_y = (signs & 2) != 0 ? 1.0 : -1.0;
    float mx = sign_x * m.r * m.r;
    float my = sign_y * m.g * m.g;
    imageStore(depth_out, p, vec4(texelFetch(depth_in, p, 0).r, 0.0, 0.0, 0.0));
    // The game's x axis points the other way round from the upscaler's.
    imageStore(motion_out, p, vec4(-mx * pc.scale.x, my * pc.scale.y, 0.0, 0.0));
}
